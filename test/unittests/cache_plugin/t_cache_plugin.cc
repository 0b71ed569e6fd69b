/*
 * Checks a running cache plugin from outside, through the client side classes ExternalCacheManager
 * and ExternalQuotaManager. The fixture connects to the plugin named by g_plugin_locator, opens a
 * new session before a test and drops it afterwards, so the tests share the stored objects of the
 * plugin but not a connection. Data goes in through CommitFromMem or through StartTxn, Write and
 * CommitTxn, and it is read back by content hash and compared. Tests of optional features ask for
 * the capability first and return early without it. Objects stay in the plugin between tests, so
 * sizes are compared relative to a value taken in the same test.
 */
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/cache_extern.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/prng.h"
#include "kelvo/quota_external.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"

// Set by main from the one argument that googletest leaves over, before the tests run.
extern std::string g_plugin_locator;

// The helpers name an object by the hash of its content, so storing the same string twice refers
// to the same object, also across tests.
class T_CachePlugin : public ::testing::Test {
 public:
  // List keeps 100 files open at the same time, which is fewer than this.
  static const int nfiles = 128;

  // Each test talks to the plugin through its own session.
  static int Connect() {
    // Two forms are understood: "unix=/tmp/plugin" gives the tokens "unix" and the socket path;
    // "tcp=localhost:5000" gives "tcp" and an address that is split again into host and port. A
    // locator of another form ends the whole test program, because no test could run without a
    // plugin. A failed connection is left to the caller, who checks the descriptor for being
    // negative.
    const std::vector<std::string> tokens = SplitString(g_plugin_locator, '=');
    if (tokens.size() >= 2) {
      if (tokens[0] == "unix") return ConnectSocket(tokens[1]);
      if (tokens[0] == "tcp") {
        const std::vector<std::string> address = SplitString(tokens[1], ':');
        if (address.size() == 2) {
          return ConnectTcpEndpoint(
              address[0], static_cast<int>(String2Uint64(address[1])));
        }
      }
    }
    printf("invalid locator: %s\n", g_plugin_locator.c_str());
    // abort() need not flush stdio buffers, so the message could get lost without this.
    fflush(stdout);
    abort();
  }

  static CacheManager::LabeledObject LabelWithPath(const shash::Any &id,
                                                   const std::string &path) {
    CacheManager::Label label;
    label.path = path;
    return CacheManager::LabeledObject(id, label);
  }

 protected:
  // The pointers start as NULL because googletest calls TearDown even if an assertion in SetUp
  // failed; deleting NULL then does nothing.
  T_CachePlugin() : cache_mgr_(NULL), quota_mgr_(NULL) {}

  virtual void SetUp() {
    const int fd_client = Connect();
    ASSERT_GE(fd_client, 0);
    cache_mgr_ = ExternalCacheManager::Create(fd_client, nfiles, "test");
    ASSERT_TRUE(cache_mgr_ != NULL);
    quota_mgr_ = ExternalQuotaManager::Create(cache_mgr_);
    ASSERT_TRUE(quota_mgr_ != NULL);
    // Hands the quota manager over to the cache manager, which is why TearDown deletes just the
    // latter.
    cache_mgr_->AcquireQuotaManager(quota_mgr_);
  }

  virtual void TearDown() { delete cache_mgr_; }

  // A caller that gets false returns from its test, which googletest then counts as passed; the
  // printed line is the sign that nothing was checked.
  bool HasCapability(uint64_t capability) {
    if (cache_mgr_->capabilities() & capability) return true;
    printf("Skipping\n");
    return false;
  }

  static shash::Any HashOf(const std::string &content,
                           shash::Algorithms algorithm = shash::kSha1) {
    // The algorithm has to be set before hashing, since HashString takes it from the id that it
    // fills.
    shash::Any id(algorithm);
    shash::HashString(content, &id);
    return id;
  }

  bool StoreString(const std::string &content, const std::string &path,
                   shash::Algorithms algorithm = shash::kSha1) {
    return cache_mgr_->CommitFromMem(
        LabelWithPath(HashOf(content, algorithm), path),
        reinterpret_cast<const unsigned char *>(content.data()),
        content.size());
  }

  // The whole object, or a note that it could not be read.
  std::string ReadString(const shash::Any &id) {
    unsigned char *buffer = NULL;
    uint64_t size = 0;
    if (!cache_mgr_->Open2Mem(LabelWithPath(id, "test"), &buffer, &size))
      return "<not readable>";
    // The buffer belongs to the caller after a successful Open2Mem, so it is copied into the
    // string and then released with free().
    const std::string result(reinterpret_cast<char *>(buffer), size);
    free(buffer);
    return result;
  }

  ExternalCacheManager *cache_mgr_;
  ExternalQuotaManager *quota_mgr_;
};

// Two sessions that are open at the same time must get different ids.
TEST_F(T_CachePlugin, Connection) {
  EXPECT_GE(cache_mgr_->session_id(), 0);
  const int fd_second = Connect();
  ASSERT_GE(fd_second, 0);
  ExternalCacheManager *second =
      ExternalCacheManager::Create(fd_second, nfiles, "test 2nd");
  ASSERT_TRUE(second != NULL);
  EXPECT_GE(second->session_id(), 0);
  EXPECT_NE(cache_mgr_->session_id(), second->session_id());
  delete second;
}

TEST_F(T_CachePlugin, OpenClose) {
  shash::Any random_id(shash::kSha1);
  random_id.Randomize();
  // -2 is -ENOENT: a random id stands for an object that was never stored.
  EXPECT_EQ(-2, cache_mgr_->Open(CacheManager::LabeledObject(random_id)));
  EXPECT_TRUE(StoreString("foo", "test"));
  EXPECT_EQ("foo", ReadString(HashOf("foo")));
}

TEST_F(T_CachePlugin, StoreEmpty) {
  const shash::Any id = HashOf("");
  EXPECT_TRUE(cache_mgr_->CommitFromMem(LabelWithPath(id, "enpty"), NULL, 0));
  // Both outputs start with wrong values, so the checks below fail if Open2Mem reports success
  // without setting them.
  unsigned char *buffer = reinterpret_cast<unsigned char *>(1);
  uint64_t size = 1;
  EXPECT_TRUE(
      cache_mgr_->Open2Mem(CacheManager::LabeledObject(id), &buffer, &size));
  EXPECT_EQ(0U, size);
  EXPECT_EQ(NULL, buffer);

  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(id));
  EXPECT_GE(fd, 0);
  unsigned char byte;
  // Offset 0 is the end of an empty object and reads 0 bytes. Offset 1 lies behind the end and
  // gives -22, which is -EINVAL.
  EXPECT_EQ(0, cache_mgr_->Pread(fd, &byte, 1, 0));
  EXPECT_EQ(-22, cache_mgr_->Pread(fd, &byte, 1, 1));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_CachePlugin, HashAlgorithms) {
  const struct {
    shash::Algorithms algorithm;
    const char *description;
  } algorithms[] = {{shash::kSha1, "sha1"},
                    {shash::kRmd160, "rmd160"},
                    {shash::kShake128, "shake128"}};
  // Everything is stored before anything is read: the same content under three algorithms must
  // make three objects that do not replace each other.
  for (const auto &a : algorithms)
    EXPECT_TRUE(StoreString("foo", a.description, a.algorithm))
        << a.description;
  for (const auto &a : algorithms)
    EXPECT_EQ("foo", ReadString(HashOf("foo", a.algorithm))) << a.description;
}

TEST_F(T_CachePlugin, Read) {
  // The even object has 25165824 bytes and the odd one a single byte more, so at least one of them
  // does not divide evenly into parts of any size above one byte.
  const uint32_t size_even = 24 * 1024 * 1024;
  const uint32_t size_odd = size_even + 1;
  std::vector<unsigned char> source(size_odd, 0x01);
  shash::Any id_even(shash::kSha1);
  shash::Any id_odd(shash::kSha1);
  shash::HashMem(source.data(), size_even, &id_even);
  shash::HashMem(source.data(), size_odd, &id_odd);
  EXPECT_TRUE(cache_mgr_->CommitFromMem(LabelWithPath(id_even, "even"),
                                        source.data(), size_even));
  EXPECT_TRUE(cache_mgr_->CommitFromMem(LabelWithPath(id_odd, "odd"),
                                        source.data(), size_odd));

  const struct {
    shash::Any id;
    uint32_t size;
  } objects[] = {{id_even, size_even}, {id_odd, size_odd}};
  for (const auto &o : objects) {
    unsigned char *buffer = NULL;
    uint64_t size = 0;
    EXPECT_TRUE(cache_mgr_->Open2Mem(LabelWithPath(o.id, "test"), &buffer,
                                     &size));
    EXPECT_EQ(o.size, size);
    // The size is compared again in front of memcmp because a failed EXPECT_EQ does not stop the
    // test, and a wrong size could read past a buffer.
    EXPECT_TRUE((size == o.size) &&
                (memcmp(buffer, source.data(), size) == 0));
    free(buffer);
  }

  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(id_odd));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Pread(fd, NULL, 0, 0));
  const uint32_t max_size = 2 * cache_mgr_->max_object_size();
  std::vector<unsigned char> buffer(max_size);
  // The borders of the object: at offset size_odd a read of 0 bytes succeeds, one byte further is
  // -EINVAL, and size_odd - 1 still gives the last byte.
  EXPECT_EQ(0, cache_mgr_->Pread(fd, buffer.data(), 0, size_odd));
  EXPECT_EQ(-22, cache_mgr_->Pread(fd, buffer.data(), 1, size_odd + 1));
  EXPECT_EQ(1, cache_mgr_->Pread(fd, buffer.data(), 1, size_odd - 1));
  EXPECT_EQ(0x01, buffer[0]);

  Prng prng;
  prng.InitLocaltime();
  uint64_t read_so_far = 0;
  while (read_so_far < size_odd) {
    // Adding 1 avoids a request for 0 bytes, which would make no progress. Requests may be larger
    // than max_object_size, so a read may need more than one message to the plugin.
    const uint64_t request = 1 + prng.Next(max_size - 1);
    const int64_t nbytes =
        cache_mgr_->Pread(fd, buffer.data(), request, read_so_far);
    EXPECT_GT(nbytes, 0) << "at offset " << read_so_far;
    // A plugin that stops giving bytes would keep this loop going forever.
    if (nbytes <= 0) break;
    // Comparing with the start of source is right at every offset, since all its bytes are 0x01.
    EXPECT_EQ(0, memcmp(buffer.data(), source.data(), nbytes));
    read_so_far += nbytes;
    // A short read is allowed just at the end: with 100 bytes left, a request for 500 returns 100
    // and finishes the loop. Before that, the full number of bytes must arrive.
    if (read_so_far < size_odd) {
      EXPECT_EQ(static_cast<int64_t>(request), nbytes)
          << request << " bytes requested, " << nbytes << " bytes received, "
          << "read so far: " << read_so_far << "/" << size_odd << " bytes";
    }
  }
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_CachePlugin, TransactionAbort) {
  const std::string content = "foo";
  std::vector<unsigned char> txn(cache_mgr_->SizeOfTxn());
  EXPECT_EQ(0, cache_mgr_->StartTxn(HashOf(content), 3, txn.data()));
  // Reset must work on a transaction without data as well as on one with data, and leave it open
  // for new writes. If the two bytes written next survived the second Reset, the content would be
  // "fofoo", 5 bytes instead of the announced 3.
  EXPECT_EQ(0, cache_mgr_->Reset(txn.data()));
  EXPECT_EQ(2, cache_mgr_->Write(content.data(), 2, txn.data()));
  EXPECT_EQ(0, cache_mgr_->Reset(txn.data()));
  EXPECT_EQ(3, cache_mgr_->Write(content.data(), 3, txn.data()));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn.data()));
  EXPECT_EQ("foo", ReadString(HashOf(content)));
}

TEST_F(T_CachePlugin, CommitHandover) {
  const std::string content = "handover";
  std::vector<unsigned char> txn(cache_mgr_->SizeOfTxn());
  EXPECT_EQ(0, cache_mgr_->StartTxn(HashOf(content), 8, txn.data()));
  EXPECT_EQ(8, cache_mgr_->Write(content.data(), 8, txn.data()));
  // The descriptor is taken before the commit and has to see the full content already. It is
  // closed after the commit, so it must also survive the change from transaction to stored object.
  const int fd = cache_mgr_->OpenFromTxn(txn.data());
  EXPECT_GE(fd, 0);
  EXPECT_EQ(8, cache_mgr_->GetSize(fd));
  char buffer[64];
  EXPECT_EQ(8, cache_mgr_->Pread(fd, buffer, sizeof(buffer), 0));
  EXPECT_EQ(content, std::string(buffer, 8));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn.data()));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(content, ReadString(HashOf(content)));
}

// Both transactions are open for the same id. The second commit finds the object already stored
// and must succeed nevertheless.
TEST_F(T_CachePlugin, CommitConcurrent) {
  const std::string content = "concurrent";
  std::vector<unsigned char> txn1(cache_mgr_->SizeOfTxn());
  std::vector<unsigned char> txn2(cache_mgr_->SizeOfTxn());
  EXPECT_EQ(0, cache_mgr_->StartTxn(HashOf(content), 10, txn1.data()));
  EXPECT_EQ(0, cache_mgr_->StartTxn(HashOf(content), 10, txn2.data()));
  EXPECT_EQ(10, cache_mgr_->Write(content.data(), 10, txn1.data()));
  EXPECT_EQ(10, cache_mgr_->Write(content.data(), 10, txn2.data()));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn1.data()));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn2.data()));
  EXPECT_EQ(content, ReadString(HashOf(content)));
}

TEST_F(T_CachePlugin, Info) {
  if (!HasCapability(kelvo::CAP_INFO)) return;
  EXPECT_GT(quota_mgr_->GetCapacity(), 0U);
  EXPECT_GE(quota_mgr_->GetCapacity(), quota_mgr_->GetSize());
  EXPECT_GE(quota_mgr_->GetSize(), quota_mgr_->GetSizePinned());
  // Taken before the file is opened: an open descriptor pins its object, so the pinned size must
  // grow by the 3 bytes of "foo" or more.
  const uint64_t pinned = quota_mgr_->GetSizePinned();
  EXPECT_TRUE(StoreString("foo", "test"));
  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(HashOf("foo")));
  EXPECT_GE(fd, 0);
  EXPECT_GT(quota_mgr_->GetSizePinned(), pinned);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_CachePlugin, Shrink) {
  if (!HasCapability(kelvo::CAP_SHRINK)) return;
  // Cleanup(0) empties the cache of what earlier tests left; otherwise the strings below might be
  // stored already and the size would not grow. The second call checks that shrinking an emptied
  // cache succeeds too.
  EXPECT_TRUE(quota_mgr_->Cleanup(0));
  EXPECT_TRUE(quota_mgr_->Cleanup(0));
  const uint64_t base_size = quota_mgr_->GetSize();
  EXPECT_TRUE(StoreString("volatile", ""));
  const uint64_t first_size = quota_mgr_->GetSize();
  EXPECT_GT(first_size, base_size);
  EXPECT_TRUE(StoreString("regular", ""));
  const uint64_t second_size = quota_mgr_->GetSize();
  EXPECT_GT(second_size, first_size);
  EXPECT_TRUE(StoreString("catalog", ""));
  const uint64_t third_size = quota_mgr_->GetSize();
  EXPECT_GT(third_size, second_size);

  const std::string content = "transaction";
  std::vector<unsigned char> txn(cache_mgr_->SizeOfTxn());
  EXPECT_EQ(0, cache_mgr_->StartTxn(HashOf(content), 11, txn.data()));
  EXPECT_EQ(11, cache_mgr_->Write(content.data(), 11, txn.data()));
  // Not a strict comparison: a plugin may or may not count the bytes of an open transaction.
  EXPECT_GE(quota_mgr_->GetSize(), third_size);

  const int fd_catalog =
      cache_mgr_->Open(CacheManager::LabeledObject(HashOf("catalog")));
  const int fd_volatile =
      cache_mgr_->Open(CacheManager::LabeledObject(HashOf("volatile")));
  EXPECT_GE(fd_catalog, 0);
  EXPECT_GE(fd_volatile, 0);
  // Two objects are held open, so the target of 0 cannot be reached and Cleanup reports false. It
  // must still remove "regular", which nobody holds.
  EXPECT_FALSE(quota_mgr_->Cleanup(0));
  EXPECT_EQ(-2,
            cache_mgr_->Open(CacheManager::LabeledObject(HashOf("regular"))));
  EXPECT_EQ(0, cache_mgr_->Close(fd_catalog));
  EXPECT_EQ(0, cache_mgr_->Close(fd_volatile));
  // With the descriptors closed the same call succeeds, although the transaction is still open.
  EXPECT_TRUE(quota_mgr_->Cleanup(0));
  EXPECT_EQ(-2,
            cache_mgr_->Open(CacheManager::LabeledObject(HashOf("volatile"))));
  EXPECT_EQ(-2,
            cache_mgr_->Open(CacheManager::LabeledObject(HashOf("catalog"))));

  // The cleanups must not have touched the data of the open transaction.
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn.data()));
  EXPECT_EQ(content, ReadString(HashOf(content)));
}

TEST_F(T_CachePlugin, List) {
  if (!HasCapability(kelvo::CAP_LIST)) return;
  std::set<std::string> expected;
  std::set<int> fds;
  for (uint32_t i = 0; i < 1000; ++i) {
    shash::Any id(shash::kSha1);
    shash::HashMem(reinterpret_cast<const unsigned char *>(&i), sizeof(i),
                   &id);
    // The hash as text is used as the path, so the descriptions that come back in the listings can
    // be matched with the expected set.
    const std::string description = id.ToString();
    expected.insert(description);
    EXPECT_TRUE(cache_mgr_->CommitFromMem(
        LabelWithPath(id, description),
        reinterpret_cast<const unsigned char *>(&i), sizeof(i)));
    // Every tenth object stays open, which makes 100 of the 1000 pinned while the listings are
    // taken.
    if (i % 10 == 0) {
      const int fd = cache_mgr_->Open(CacheManager::LabeledObject(id));
      EXPECT_GE(fd, 0);
      fds.insert(fd);
    }
  }

  // Without reference counts in the plugin there is no pinned listing to rely on. With them, 100
  // entries are expected and 900 remain in the set.
  if (cache_mgr_->capabilities() & kelvo::CAP_REFCOUNT) {
    const std::vector<std::string> pinned = quota_mgr_->ListPinned();
    EXPECT_EQ(fds.size(), pinned.size());
    for (const std::string &description : pinned) expected.erase(description);
    EXPECT_EQ(1000U - pinned.size(), expected.size());
  }
  // Objects of earlier tests may be listed too; erasing an unknown description does nothing, so
  // they do no harm.
  for (const std::string &description : quota_mgr_->List())
    expected.erase(description);
  EXPECT_TRUE(expected.empty()) << expected.size() << " objects not listed";

  for (int fd : fds) EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_CachePlugin, Breadcrumbs) {
  if (!HasCapability(kelvo::CAP_BREADCRUMB)) return;
  // Expects a plugin that has no breadcrumb for "test" yet, so a second run against the same
  // plugin fails here if it kept the one stored below.
  EXPECT_FALSE(cache_mgr_->LoadBreadcrumb("test").IsValid());
  shash::Any root_hash(shash::kShake128);
  root_hash.Randomize();
  manifest::Manifest manifest(root_hash, 1, "");
  manifest.set_repository_name("test");
  manifest.set_publish_timestamp(1);
  EXPECT_TRUE(cache_mgr_->StoreBreadcrumb(manifest));
  const manifest::Breadcrumb breadcrumb = cache_mgr_->LoadBreadcrumb("test");
  EXPECT_TRUE(breadcrumb.IsValid());
  EXPECT_EQ(root_hash, breadcrumb.catalog_hash);
  EXPECT_EQ(1U, breadcrumb.timestamp);
}
