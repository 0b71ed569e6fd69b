/*
 * Tests the client side of the external cache protocol: requests leave a cache manager or its
 * quota manager, cross a Unix socket, and are answered by a plugin whose fields the test then
 * inspects. Three peers serve different needs: a mock built on the real plugin base class in the
 * same process, a separately started plugin process, and a small frame-level plugin that records
 * traffic and can answer with the wrong message type. Two fixtures hold the wiring. In both, the
 * plugin side must be running before the manager is created, because creation needs an answering
 * peer, and the manager is destroyed before the plugin it talks to.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/cache_extern.h"
#include "kelvo/cache_plugin/cache_plugin.h"
#include "kelvo/cache_plugin/cache_transport.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/quota_external.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/socket.h"
#include "test/common/log_capture.h"
#include "test/common/wait.h"

// An in-process plugin with one known object, the object of the latest
// transaction and fields that the tests read and set directly.
class MockCachePlugin : public CachePlugin {
 public:
  // Reported by GetInfo as the capacity, 10485760 bytes. It is a plain answer to the client; none
  // of the handlers below refuses data because of it.
  static constexpr uint32_t kMockCacheSize = 10 * 1024 * 1024;
  // ListingNext hands out the same record this many times. The 13 characters of its description
  // alone add up to 1.3 million bytes, so the listing is a long one.
  static constexpr uint32_t kMockListingNitems = 100000;

  // A read-only mock advertises the full capability set minus the write and breadcrumb bits.
  // Request processing starts before the fields are filled in, which works because the fixture
  // connects a client only after the constructor has returned. Keep that order if a client is ever
  // connected earlier.
  MockCachePlugin(const std::string &socket_path, bool read_only)
      : CachePlugin(read_only ? (kelvo::CAP_ALL_V2 & ~kelvo::CAP_WRITE &
                                 ~kelvo::CAP_BREADCRUMB)
                              : kelvo::CAP_ALL_V2) {
    const bool retval = Listen("unix=" + socket_path);
    assert(retval);
    ProcessRequests(0);
    known_object_content = "Hello, World";
    // The algorithm has to be set before hashing, since the id is the only argument that can tell
    // the hash function which digest to compute.
    known_object.algorithm = shash::kSha1;
    shash::HashString(known_object_content, &known_object);
    known_object_refcnt = 0;
    // Negative means that nothing is injected; the handlers take any value from zero upwards as
    // the status to return.
    next_status = -1;
    listing_nitems = 0;
    listing_type = kelvo::OBJECT_REGULAR;
    last_id = 0;
    last_reponame = NULL;
    last_client_instance = NULL;
  }

  // Reads the session that belongs to the calling context. Inside a handler that is the client
  // being served; the Connection test calls it outside any request and gets id 0 and two null
  // names.
  void GetSession(uint64_t *id, char **reponame, char **client_instance) {
    SessionCtx *session_ctx = SessionCtx::GetInstance();
    assert(session_ctx);
    session_ctx->Get(id, reponame, client_instance);
  }

  std::string known_object_content;
  shash::Any known_object;
  // There is one slot for written objects. StartTxn fills in the id, so the object can be found
  // from the start of its transaction, not just from its commit, and the next transaction replaces
  // it.
  shash::Any new_object;
  std::string new_object_content;
  // Sum of the reference changes for the known object. The tests use it to see whether descriptors
  // and references agree: 128 open descriptors must give 128 here, and zero must remain once they
  // are closed.
  int known_object_refcnt;
  // Despite its name this is not used up by one call: ChangeRefcount, GetObjectInfo and Pread keep
  // returning it until a test sets it back to -1.
  int next_status;
  uint32_t listing_nitems;
  kelvo::EnumObjectType listing_type;
  // The session fields are written by ChangeRefcount and Pread. A size request does not touch
  // them, so a test that wants fresh values must open, close or read something first.
  uint64_t last_id;
  char *last_reponame;
  char *last_client_instance;
  std::map<std::string, manifest::Breadcrumb> breadcrumbs;

 protected:
  // The session is recorded before anything can fail, so a request for an unknown id still updates
  // it, which OpenClose relies on. For the known object a change that would drop the count below
  // zero is refused and leaves the count alone: at count 0, a change of -1 gives STATUS_BADCOUNT
  // and the count stays 0.
  virtual kelvo::EnumStatus ChangeRefcount(const shash::Any &id,
                                           int32_t change_by) {
    GetSession(&last_id, &last_reponame, &last_client_instance);
    if (next_status >= 0) return static_cast<kelvo::EnumStatus>(next_status);
    // References to the written object are accepted without being counted, so opening and closing
    // it works but leaves no trace to check.
    if (id == new_object) return kelvo::STATUS_OK;
    if (id != known_object) return kelvo::STATUS_NOENTRY;
    if (known_object_refcnt + change_by < 0) return kelvo::STATUS_BADCOUNT;
    known_object_refcnt += change_by;
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus GetObjectInfo(const shash::Any &id,
                                          ObjectInfo *info) {
    if (next_status >= 0) return static_cast<kelvo::EnumStatus>(next_status);
    if (id == known_object) {
      info->size = known_object_content.length();
      return kelvo::STATUS_OK;
    }
    if (id == new_object) {
      info->size = new_object_content.length();
      return kelvo::STATUS_OK;
    }
    return kelvo::STATUS_NOENTRY;
  }

  // Serves a range of either object and shortens the request to what is there. With the 12 bytes
  // of the known object, offset 0 and size 64 yield 12 bytes, and offset 11 and size 1 yield the
  // last byte.
  virtual kelvo::EnumStatus Pread(const shash::Any &id, uint64_t offset,
                                  uint32_t *size, unsigned char *buffer) {
    GetSession(&last_id, &last_reponame, &last_client_instance);
    if (next_status >= 0) return static_cast<kelvo::EnumStatus>(next_status);
    const std::string *content;
    if (id == known_object) {
      content = &known_object_content;
    } else if (id == new_object) {
      content = &new_object_content;
    } else {
      return kelvo::STATUS_NOENTRY;
    }
    // An offset equal to the length passes and gives zero bytes; a larger one is refused. The
    // check must come first, because the unsigned subtraction below would otherwise wrap around to
    // a huge size.
    if (offset > content->length()) return kelvo::STATUS_OUTOFBOUNDS;
    *size = std::min(static_cast<uint64_t>(*size), content->length() - offset);
    memcpy(buffer, content->data() + offset, *size);
    return kelvo::STATUS_OK;
  }

  // The transaction number and the object info are ignored, and whatever the previous transaction
  // wrote is dropped. Tests therefore run one write transaction at a time against this mock.
  virtual kelvo::EnumStatus StartTxn(const shash::Any &id, const uint64_t,
                                     const ObjectInfo &) {
    new_object = id;
    new_object_content.clear();
    return kelvo::STATUS_OK;
  }

  // Parts are appended in the order of arrival without looking at a part number, so the content is
  // right only if the client sends them in sequence.
  virtual kelvo::EnumStatus WriteTxn(const uint64_t, unsigned char *buffer,
                                     uint32_t size) {
    new_object_content.append(reinterpret_cast<char *>(buffer), size);
    return kelvo::STATUS_OK;
  }

  // Drops the bytes but keeps the id: until the next StartTxn the aborted object still resolves,
  // with length zero.
  virtual kelvo::EnumStatus AbortTxn(const uint64_t) {
    new_object_content.clear();
    return kelvo::STATUS_OK;
  }

  // Nothing is left to do, since WriteTxn has already put the bytes where GetObjectInfo and Pread
  // look for them.
  virtual kelvo::EnumStatus CommitTxn(const uint64_t) {
    return kelvo::STATUS_OK;
  }

  // Usage covers the known object and leaves out the written one. Pinned bytes count the object
  // once however many references it has: 12 bytes for one reference and 12 bytes for 128.
  virtual kelvo::EnumStatus GetInfo(Info *info) {
    info->size_bytes = kMockCacheSize;
    info->used_bytes = known_object_content.length();
    info->pinned_bytes =
        (known_object_refcnt == 0) ? 0 : known_object_content.length();
    info->no_shrink = 0;
    return kelvo::STATUS_OK;
  }

  // A referenced object cannot be evicted, so the request succeeds in part as long as the known
  // object is open. The requested size plays no role.
  virtual kelvo::EnumStatus Shrink(uint64_t, uint64_t *) {
    return (known_object_refcnt == 0) ? kelvo::STATUS_OK
                                      : kelvo::STATUS_PARTIAL;
  }

  // Rewinds the counter that ListingNext advances. The listing id is ignored, so two listings at
  // once would disturb each other.
  virtual kelvo::EnumStatus ListingBegin(uint64_t,
                                         kelvo::EnumObjectType type) {
    listing_type = type;
    listing_nitems = 0;
    return kelvo::STATUS_OK;
  }

  // STATUS_OUTOFBOUNDS marks the end of the listing. Types other than OBJECT_REGULAR hit it on the
  // first call and so come out empty.
  virtual kelvo::EnumStatus ListingNext(uint64_t, ObjectInfo *item) {
    if ((listing_type != kelvo::OBJECT_REGULAR) ||
        (listing_nitems >= kMockListingNitems)) {
      return kelvo::STATUS_OUTOFBOUNDS;
    }
    item->id = known_object;
    item->size = known_object_content.length();
    item->object_type = kelvo::OBJECT_REGULAR;
    item->pinned = known_object_refcnt > 0;
    item->description = "/known_object";
    listing_nitems++;
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus ListingEnd(uint64_t) { return kelvo::STATUS_OK; }

  // Looks up with find instead of the index operator, so asking for an unknown name does not
  // create an entry that a later load would take for a stored one.
  virtual kelvo::EnumStatus LoadBreadcrumb(const std::string &fqrn,
                                           manifest::Breadcrumb *breadcrumb) {
    std::map<std::string, manifest::Breadcrumb>::const_iterator iter =
        breadcrumbs.find(fqrn);
    if (iter == breadcrumbs.end()) return kelvo::STATUS_NOENTRY;
    *breadcrumb = iter->second;
    return kelvo::STATUS_OK;
  }

  virtual kelvo::EnumStatus StoreBreadcrumb(
      const std::string &fqrn, const manifest::Breadcrumb &breadcrumb) {
    breadcrumbs[fqrn] = breadcrumb;
    return kelvo::STATUS_OK;
  }
};

// Connects a real cache manager and quota manager to the mock over a socket in the working
// directory. Since client and plugin share the process, tests read and change the mock's fields
// directly between calls.
class T_ExternalCacheManager : public ::testing::Test {
 protected:
  // Size of the manager's descriptor table. OpenClose and Dup fill it with 128 descriptors and
  // expect -ENFILE for the next one, so both follow this value if it changes.
  static const uint32_t nfiles = 128;

  T_ExternalCacheManager()
      : fd_client(-1), mock_plugin_(NULL), cache_mgr_(NULL), quota_mgr_(NULL) {}

  // The plugin must listen before the client connects. The mock is expected to report the instance
  // string as two parts, "test" as the repository name and "instance" as the client instance; see
  // OpenClose.
  virtual void SetUp() {
    socket_path_ = "kelvo_cache_plugin.socket";
    mock_plugin_ = new MockCachePlugin(socket_path_, false);
    Connect("test:instance");
  }

  // The manager goes first, while its peer still exists. The quota manager is cleared but not
  // deleted, because Connect handed it to the cache manager. Resetting the pointers allows a test
  // to call this itself and then build a second setup, as ReadOnly does.
  virtual void TearDown() {
    delete cache_mgr_;
    cache_mgr_ = NULL;
    quota_mgr_ = NULL;
    // The file of a bound Unix socket outlives the socket, and the next setup binds the same name
    // again.
    unlink(socket_path_.c_str());
    delete mock_plugin_;
    mock_plugin_ = NULL;
  }

  // A failed ASSERT leaves just this function, not the test that called it. Tests that reconnect
  // therefore wrap the call in ASSERT_NO_FATAL_FAILURE; without that they would go on with a null
  // manager.
  void Connect(const std::string &instance) {
    fd_client = ConnectSocket(socket_path_);
    ASSERT_GE(fd_client, 0);
    cache_mgr_ = ExternalCacheManager::Create(fd_client, nfiles, instance);
    ASSERT_TRUE(cache_mgr_ != NULL);
    quota_mgr_ = ExternalQuotaManager::Create(cache_mgr_);
    ASSERT_TRUE(quota_mgr_ != NULL);
    cache_mgr_->AcquireQuotaManager(quota_mgr_);
  }

  static CacheManager::LabeledObject LabelWithPath(const shash::Any &id,
                                                   const std::string &path) {
    CacheManager::Label label;
    label.path = path;
    return CacheManager::LabeledObject(id, label);
  }

  // Each success adds one reference at the mock, so the caller has to close the descriptor before
  // it can expect a count of zero.
  int OpenKnown() {
    return cache_mgr_->Open(
        CacheManager::LabeledObject(mock_plugin_->known_object));
  }

  int fd_client;
  std::string socket_path_;
  MockCachePlugin *mock_plugin_;
  ExternalCacheManager *cache_mgr_;
  ExternalQuotaManager *quota_mgr_;
};

namespace {

// Shared by a test and its back channel thread. The thread counts without a lock, so the test may
// read nfired only after it has joined the thread. channel[0] is the read end, channel[1] the
// write end.
struct BackchannelData {
  BackchannelData() : nfired(0) {}
  uint32_t nfired;
  int channel[2];
};

// Arguments of one worker thread. The pointers are borrowed: the manager, the mock and the
// expected content belong to the test, which must join the threads before any of them goes away.
// MainDetach uses just the mock.
struct ThreadData {
  ExternalCacheManager *cache_mgr;
  MockCachePlugin *mock_plugin;
  uint32_t large_size;
  unsigned char *large_buffer;
  shash::Any id;
};

// Takes one byte at a time from the pipe: 'R' is a detach notice and is counted, 'T' comes from
// the test and ends the thread. Any other byte aborts the whole program, as it means that
// something else writes to the channel.
void *MainBackchannel(void *data) {
  BackchannelData *bd = reinterpret_cast<BackchannelData *>(data);
  char buf;
  while (true) {
    ReadPipe(bd->channel[0], &buf, 1);
    if (buf == 'R') {
      bd->nfired++;
    } else if (buf == 'T') {
      return NULL;
    } else {
      abort();
    }
  }
}

// Reads the whole object into memory that Open2Mem allocates and this thread frees. The size is
// compared before the bytes, so a wrong size fails the test instead of making memcmp run past the
// shorter buffer.
void *MainMultiThread(void *data) {
  ThreadData *td = reinterpret_cast<ThreadData *>(data);
  CacheManager::Label label;
  label.path = "test";
  unsigned char *buffer = NULL;
  uint64_t size = 0;
  const bool retval = td->cache_mgr->Open2Mem(
      CacheManager::LabeledObject(td->id, label), &buffer, &size);
  EXPECT_TRUE(retval);
  EXPECT_EQ(td->large_size, size);
  EXPECT_TRUE((size == td->large_size) &&
              (memcmp(buffer, td->large_buffer, size) == 0));
  free(buffer);
  return NULL;
}

// Sends detach notices while other threads wait for replies on the same connection. The notices
// answer no request, so the client has to sort them out from the replies.
void *MainDetach(void *data) {
  ThreadData *td = reinterpret_cast<ThreadData *>(data);
  for (unsigned i = 0; i < 1000; ++i) td->mock_plugin->AskToDetach();
  return NULL;
}

shash::Any Sha1Of(const std::string &content) {
  shash::Any id(shash::kSha1);
  shash::HashString(content, &id);
  return id;
}

}  // anonymous namespace

// The plugin runs in this very process, so the pid it reports must be our own.
TEST_F(T_ExternalCacheManager, Connection) {
  EXPECT_GE(cache_mgr_->session_id(), 0);
  EXPECT_EQ(getpid(), cache_mgr_->quota_mgr()->GetPid());
  uint64_t id = 1;
  // The start values differ from the expected ones, so the checks below fail if GetSession leaves
  // its outputs untouched.
  char *reponame = reinterpret_cast<char *>(1);
  char *client_instance = reinterpret_cast<char *>(1);
  mock_plugin_->GetSession(&id, &reponame, &client_instance);
  EXPECT_EQ(0U, id);
  EXPECT_EQ(NULL, reponame);
  EXPECT_EQ(NULL, client_instance);
  EXPECT_EQ(kelvo::CAP_ALL_V2, cache_mgr_->capabilities());
}

// Checks the errors of closing and opening, then fills the descriptor table. The failing open of a
// random id is useful beyond its error code: it passes through the mock's ChangeRefcount, which
// records the session that the next lines examine.
TEST_F(T_ExternalCacheManager, OpenClose) {
  EXPECT_EQ(-EBADF, cache_mgr_->Close(0));
  shash::Any random_id(shash::kSha1);
  random_id.Randomize();
  EXPECT_EQ(-ENOENT, cache_mgr_->Open(CacheManager::LabeledObject(random_id)));
  const uint64_t session_id = mock_plugin_->last_id;
  ASSERT_TRUE(mock_plugin_->last_reponame != NULL);
  ASSERT_TRUE(mock_plugin_->last_client_instance != NULL);
  EXPECT_STREQ("test", mock_plugin_->last_reponame);
  EXPECT_STREQ("instance", mock_plugin_->last_client_instance);

  std::vector<int> fds;
  for (unsigned i = 0; i < nfiles; ++i) {
    fds.push_back(OpenKnown());
    EXPECT_GE(fds.back(), 0);
  }
  EXPECT_EQ(session_id, mock_plugin_->last_id);
  EXPECT_EQ(static_cast<int>(nfiles), mock_plugin_->known_object_refcnt);
  // The table is full, so one more open must fail, and it must not leave an extra reference at the
  // plugin: the count stays at 128.
  EXPECT_EQ(-ENFILE, OpenKnown());
  EXPECT_EQ(static_cast<int>(nfiles), mock_plugin_->known_object_refcnt);
  for (int fd : fds) EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(0, mock_plugin_->known_object_refcnt);

  mock_plugin_->next_status = kelvo::STATUS_MALFORMED;
  EXPECT_EQ(-EINVAL, OpenKnown());
  EXPECT_EQ(0, mock_plugin_->known_object_refcnt);
  mock_plugin_->next_status = -1;
}

// SetUp has already built a writable mock, so it is torn down and replaced by a read-only one on
// the same socket path. The framework's own TearDown then cleans up the second setup.
TEST_F(T_ExternalCacheManager, ReadOnly) {
  TearDown();
  mock_plugin_ = new MockCachePlugin(socket_path_, true);
  ASSERT_NO_FATAL_FAILURE(Connect("test"));
  EXPECT_GE(cache_mgr_->session_id(), 0);
  // The number that is left of CAP_ALL_V2 after the constructor has cleared the write and
  // breadcrumb bits. Extending CAP_ALL_V2 changes it, so this literal has to follow.
  EXPECT_EQ(62U, cache_mgr_->capabilities());
  const int fd = OpenKnown();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  // The caller provides the memory of a transaction, and the manager says how much it needs.
  std::vector<unsigned char> txn(cache_mgr_->SizeOfTxn());
  EXPECT_EQ(-EROFS, cache_mgr_->StartTxn(Sha1Of("foo"), 3, txn.data()));
  EXPECT_FALSE(cache_mgr_->CommitFromMem(
      LabelWithPath(Sha1Of("foo"), "test"),
      reinterpret_cast<const unsigned char *>("foo"), 3));
}

TEST_F(T_ExternalCacheManager, GetSize) {
  EXPECT_EQ(-EBADF, cache_mgr_->GetSize(0));
  const int fd = OpenKnown();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(12, cache_mgr_->GetSize(fd));
  // The size was fetched successfully a moment ago, yet the injected failure must show up now: the
  // size is asked from the plugin again, not remembered with the descriptor.
  mock_plugin_->next_status = kelvo::STATUS_MALFORMED;
  EXPECT_EQ(-EINVAL, cache_mgr_->GetSize(fd));
  // Must be cleared before Close, because giving back the reference goes through ChangeRefcount,
  // which would return the injected status as well.
  mock_plugin_->next_status = -1;
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

// A duplicate takes a reference of its own: one open and 127 duplicates give 128. Closing them in
// any order must therefore bring the count back to zero one by one.
TEST_F(T_ExternalCacheManager, Dup) {
  EXPECT_EQ(-EBADF, cache_mgr_->Dup(0));
  std::vector<int> fds;
  fds.push_back(OpenKnown());
  EXPECT_GE(fds[0], 0);
  for (unsigned i = 1; i < nfiles; ++i) {
    fds.push_back(cache_mgr_->Dup(fds[0]));
    EXPECT_GE(fds.back(), 0);
  }
  EXPECT_EQ(static_cast<int>(nfiles), mock_plugin_->known_object_refcnt);
  EXPECT_EQ(-ENFILE, cache_mgr_->Dup(fds[0]));
  EXPECT_EQ(static_cast<int>(nfiles), mock_plugin_->known_object_refcnt);
  for (int fd : fds) EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(0, mock_plugin_->known_object_refcnt);
}

TEST_F(T_ExternalCacheManager, Pread) {
  char buffer[64];
  EXPECT_EQ(-EBADF, cache_mgr_->Pread(0, buffer, 64, 0));
  const int fd = OpenKnown();
  EXPECT_GE(fd, 0);
  // Offset 64 lies beyond the 12 bytes; the mock's STATUS_OUTOFBOUNDS reaches the caller as
  // -EINVAL. A size that is too large, as in the next call, is no error and gives a short read.
  EXPECT_EQ(-EINVAL, cache_mgr_->Pread(fd, buffer, 1, 64));
  const int64_t len = cache_mgr_->Pread(fd, buffer, 64, 0);
  EXPECT_EQ(12, len);
  EXPECT_EQ(mock_plugin_->known_object_content, std::string(buffer, 12));
  EXPECT_EQ(1, cache_mgr_->Pread(fd, buffer, 1, len - 1));
  EXPECT_EQ(mock_plugin_->known_object_content[11], buffer[0]);
  // An injected failure reaches the caller and leaves the descriptor intact.
  mock_plugin_->next_status = kelvo::STATUS_IOERR;
  EXPECT_EQ(-EIO, cache_mgr_->Pread(fd, buffer, 1, 0));
  mock_plugin_->next_status = -1;
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

// The result depends on whether the descriptor is open: -EBADF for an unused one and 0 for a valid
// one.
TEST_F(T_ExternalCacheManager, Readahead) {
  EXPECT_EQ(-EBADF, cache_mgr_->Readahead(0));
  const int fd = OpenKnown();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Readahead(fd));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

// Writes and reads back objects of 3 bytes, 0 bytes and more than 50 million bytes. Open2Mem hands
// over memory that the caller frees.
TEST_F(T_ExternalCacheManager, Transaction) {
  shash::Any id = Sha1Of("foo");
  EXPECT_TRUE(cache_mgr_->CommitFromMem(
      LabelWithPath(id, "test"),
      reinterpret_cast<const unsigned char *>("foo"), 3));
  unsigned char *buffer = NULL;
  uint64_t size = 0;
  EXPECT_TRUE(cache_mgr_->Open2Mem(LabelWithPath(id, "test"), &buffer, &size));
  EXPECT_EQ("foo", std::string(reinterpret_cast<char *>(buffer), size));
  free(buffer);

  id = Sha1Of("");
  EXPECT_TRUE(cache_mgr_->CommitFromMem(LabelWithPath(id, "test"), NULL, 0));
  // For an empty object Open2Mem must set the buffer to null. Starting with a non-null value shows
  // that it really wrote the pointer.
  buffer = reinterpret_cast<unsigned char *>(1);
  EXPECT_TRUE(cache_mgr_->Open2Mem(LabelWithPath(id, "test"), &buffer, &size));
  EXPECT_EQ(0U, size);
  EXPECT_EQ(NULL, buffer);

  // Exactly 200 pieces, and one byte more.
  const uint64_t sizes[] = {52428800, 52428801};
  // The id is still the hash of the empty string although the content is now large. The commits
  // are expected to succeed all the same, so this path compares no content with its id. With 200
  // pieces in 52428800 bytes a piece has 262144 bytes; the second size needs a 201st piece that
  // holds a single byte.
  for (uint64_t large_size : sizes) {
    std::vector<unsigned char> large(large_size, 0);
    EXPECT_TRUE(cache_mgr_->CommitFromMem(LabelWithPath(id, "test"),
                                          large.data(), large_size));
    buffer = NULL;
    EXPECT_TRUE(
        cache_mgr_->Open2Mem(LabelWithPath(id, "test"), &buffer, &size));
    EXPECT_EQ(large_size, size);
    EXPECT_TRUE((size == large_size) &&
                (memcmp(buffer, large.data(), size) == 0));
    free(buffer);
  }
}

// Resets one transaction at three stages: with nothing written, after 2 bytes, and after two full
// parts. Each reset must forget the bytes on both sides. Otherwise the final write would exceed
// the announced size, or the mock, which just appends, would return more than write_size bytes.
TEST_F(T_ExternalCacheManager, TransactionAbort) {
  const uint64_t write_size = 4 * cache_mgr_->max_object_size();
  std::vector<unsigned char> write_buffer(write_size, 0xAA);
  shash::Any id(shash::kSha1);
  shash::HashMem(write_buffer.data(), write_size, &id);
  std::vector<unsigned char> txn(cache_mgr_->SizeOfTxn());
  EXPECT_EQ(0, cache_mgr_->StartTxn(id, write_size, txn.data()));
  EXPECT_EQ(0, cache_mgr_->Reset(txn.data()));
  EXPECT_EQ(2, cache_mgr_->Write(write_buffer.data(), 2, txn.data()));
  EXPECT_EQ(0, cache_mgr_->Reset(txn.data()));
  EXPECT_EQ(static_cast<int64_t>(write_size / 2),
            cache_mgr_->Write(write_buffer.data(), write_size / 2, txn.data()));
  EXPECT_EQ(0, cache_mgr_->Reset(txn.data()));
  EXPECT_EQ(static_cast<int64_t>(write_size),
            cache_mgr_->Write(write_buffer.data(), write_size, txn.data()));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn.data()));

  unsigned char *read_buffer = NULL;
  uint64_t read_size = 0;
  EXPECT_TRUE(cache_mgr_->Open2Mem(LabelWithPath(id, "test"), &read_buffer,
                                   &read_size));
  EXPECT_EQ(write_size, read_size);
  EXPECT_TRUE((read_size == write_size) &&
              (memcmp(read_buffer, write_buffer.data(), read_size) == 0));
  free(read_buffer);
}

// Sends one notice before a read and one after the last call. Spawn was not called, so there is no
// reader thread, and the first notice is met while Pread waits for its reply. The read must still
// return its data. The second notice finds no call that would receive it, so one is the expected
// count.
TEST_F(T_ExternalCacheManager, Detach) {
  const int fd = OpenKnown();
  EXPECT_GE(fd, 0);
  BackchannelData bd;
  quota_mgr_->RegisterBackChannel(bd.channel, "xyz");
  pthread_t thread_backchannel;
  ASSERT_EQ(0, pthread_create(&thread_backchannel, NULL, MainBackchannel, &bd));
  mock_plugin_->AskToDetach();
  char buffer[64];
  EXPECT_EQ(12, cache_mgr_->Pread(fd, buffer, 64, 0));
  EXPECT_EQ(mock_plugin_->known_object_content, std::string(buffer, 12));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  mock_plugin_->AskToDetach();
  // The terminator goes into the same pipe as the notices, and pipes keep their order, so the
  // thread counts earlier 'R' bytes before it stops. Joining makes nfired readable, and the
  // channel is unregistered once nobody reads from it.
  const char terminate = 'T';
  WritePipe(bd.channel[1], &terminate, 1);
  pthread_join(thread_backchannel, NULL);
  quota_mgr_->UnregisterBackChannel(bd.channel, "xyz");
  EXPECT_EQ(1U, bd.nfired);
}

// Figures come straight from the mock's GetInfo: 12 bytes in use from the start, and 12 bytes
// pinned as soon as one descriptor is open.
TEST_F(T_ExternalCacheManager, Info) {
  EXPECT_EQ(MockCachePlugin::kMockCacheSize, quota_mgr_->GetCapacity());
  EXPECT_EQ(12U, quota_mgr_->GetSize());
  EXPECT_EQ(0U, quota_mgr_->GetSizePinned());
  const int fd = OpenKnown();
  EXPECT_GE(fd, 0);
  EXPECT_EQ(12U, quota_mgr_->GetSizePinned());
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

// Cleanup succeeds while nothing is referenced. With an open descriptor the mock answers
// STATUS_PARTIAL, which the quota manager has to report as failure.
TEST_F(T_ExternalCacheManager, Shrink) {
  EXPECT_TRUE(quota_mgr_->Cleanup(0));
  const int fd = OpenKnown();
  EXPECT_GE(fd, 0);
  EXPECT_FALSE(quota_mgr_->Cleanup(0));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

// The long listing has to arrive complete, and reading it must not take references. The catalog
// and volatile lists are empty as the mock ends them at once; the pinned list is empty because the
// known object has no reference.
TEST_F(T_ExternalCacheManager, Listing) {
  const std::vector<std::string> expected(MockCachePlugin::kMockListingNitems,
                                          "/known_object");
  const std::vector<std::string> listing = quota_mgr_->List();
  EXPECT_EQ(expected.size(), listing.size());
  EXPECT_EQ(expected, listing);
  EXPECT_EQ(0, mock_plugin_->known_object_refcnt);
  EXPECT_TRUE(quota_mgr_->ListCatalogs().empty());
  EXPECT_TRUE(quota_mgr_->ListVolatile().empty());
  EXPECT_TRUE(quota_mgr_->ListPinned().empty());
}

// Loading before storing must give an invalid breadcrumb, not an error. The repository name in the
// manifest becomes the key of the later load, so it has to be set before storing.
TEST_F(T_ExternalCacheManager, Breadcrumbs) {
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

// Nine threads read the same 50 MiB object while a tenth floods the connection with detach
// notices. The object is committed before the threads start, so the mock's single slot no longer
// changes while they read.
TEST_F(T_ExternalCacheManager, MultiThreaded) {
  // Starts the reader thread that passes replies to their callers. It has to run before several
  // threads share the connection.
  cache_mgr_->Spawn();
  const uint32_t large_size = 50 * 1024 * 1024;
  std::vector<unsigned char> large(large_size, 0x01);
  shash::Any id(shash::kSha1);
  shash::HashMem(large.data(), large_size, &id);
  EXPECT_TRUE(cache_mgr_->CommitFromMem(LabelWithPath(id, "test"),
                                        large.data(), large_size));

  const unsigned kNumThreads = 10;
  ThreadData td[kNumThreads];
  pthread_t threads[kNumThreads];
  for (unsigned i = 0; i < kNumThreads; ++i) {
    td[i].cache_mgr = cache_mgr_;
    td[i].mock_plugin = mock_plugin_;
    td[i].large_size = large_size;
    td[i].large_buffer = large.data();
    td[i].id = id;
    // Threads 0 to 8 read and thread 9 sends notices. If all nine readers hold their copy at the
    // same time, that is 450 MiB on top of the original.
    const int retval =
        pthread_create(&threads[i], NULL,
                       (i + 1 < kNumThreads) ? MainMultiThread : MainDetach,
                       &td[i]);
    assert(retval == 0);
  }
  for (unsigned i = 0; i < kNumThreads; ++i) pthread_join(threads[i], NULL);
}

// Covers a save and restore with an empty table in the same manager, then one with an open
// descriptor across two connections to the same plugin.
TEST_F(T_ExternalCacheManager, SaveState) {
  void *state = cache_mgr_->SaveState(-1);
  cache_mgr_->RestoreState(-1, state);
  cache_mgr_->FreeState(-1, state);

  const int fd = OpenKnown();
  EXPECT_GE(fd, 0);
  const uint64_t old_session_id = mock_plugin_->last_id;
  state = cache_mgr_->SaveState(-1);
  // Deleting the manager must not give back the reference of the open descriptor, because the
  // saved state still stands for it: the count stays at 1. The quota manager pointer is stale from
  // here until Connect replaces it.
  delete cache_mgr_;
  cache_mgr_ = NULL;
  EXPECT_EQ(1, mock_plugin_->known_object_refcnt);

  ASSERT_NO_FATAL_FAILURE(Connect("test"));
  cache_mgr_->RestoreState(-1, state);
  cache_mgr_->FreeState(-1, state);
  // The descriptor number from before the reconnect must work on the new connection, and closing
  // it must release the reference taken on the old one. The session id differs since this is a new
  // connection, and "test" without a colon leaves the client instance null.
  char buffer[64];
  EXPECT_EQ(12, cache_mgr_->Pread(fd, buffer, 64, 0));
  EXPECT_EQ(mock_plugin_->known_object_content, std::string(buffer, 12));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(0, mock_plugin_->known_object_refcnt);
  EXPECT_NE(old_session_id, mock_plugin_->last_id);
  ASSERT_TRUE(mock_plugin_->last_reponame != NULL);
  EXPECT_STREQ("test", mock_plugin_->last_reponame);
  EXPECT_EQ(NULL, mock_plugin_->last_client_instance);
}

// One listener whose pipe is full must not block the thread that distributes notices. If it did,
// GetSize below would wait forever for a reply that the same thread has to deliver.
TEST_F(T_ExternalCacheManager, DetachWithFullBackChannel) {
  int channel_idle[2];
  int channel_full[2];
  quota_mgr_->RegisterBackChannel(channel_idle, "idle");
  quota_mgr_->RegisterBackChannel(channel_full, "full");
  // Nobody reads the second channel: fill it up.
  const int flags = fcntl(channel_full[1], F_GETFL);
  // Checked before filling the pipe: on a blocking descriptor the loop below would hang when the
  // pipe is full, whereas here write returns -1 and ends it.
  ASSERT_NE(0, flags & O_NONBLOCK);
  char junk[4096] = {0};
  while (write(channel_full[1], junk, sizeof(junk)) > 0) {
  }
  const int fd = OpenKnown();
  ASSERT_GE(fd, 0);
  // From here on the reader thread receives the frames, so the notice is handled without any call
  // from the test.
  cache_mgr_->Spawn();
  mock_plugin_->AskToDetach();
  // The reader passed the notice on and still serves replies.
  EXPECT_EQ(12, cache_mgr_->GetSize(fd));
  char notice = 0;
  EXPECT_EQ(1, read(channel_idle[0], &notice, 1));
  EXPECT_EQ('R', notice);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  quota_mgr_->UnregisterBackChannel(channel_idle, "idle");
  quota_mgr_->UnregisterBackChannel(channel_full, "full");
  // The id is free again.
  quota_mgr_->RegisterBackChannel(channel_idle, "idle");
  quota_mgr_->UnregisterBackChannel(channel_idle, "idle");
}

namespace {

// The in-memory test plugin is built next to this program.
std::string TestPluginPath() {
  char self[4096];
  // readlink does not terminate the string, so one byte is kept free and the terminator is written
  // by hand.
  const ssize_t len = readlink("/proc/self/exe", self, sizeof(self) - 1);
  assert(len > 0);
  self[len] = '\0';
  return GetParentPath(self) + "/test_cache_plugin";
}

// A plugin started by a client is not our child: it is gone once it no
// longer exists or only its zombie is left.
bool ProcessEnded(pid_t pid) {
  // Signal 0 delivers nothing and merely checks that the process exists. Other errors, such as a
  // lack of permission, still mean that it exists, so ESRCH alone counts as ended.
  if ((kill(pid, 0) != 0) && (errno == ESRCH)) return true;
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat_line;
  // The process may vanish between the two checks; a stat file that cannot be read therefore
  // counts as ended too.
  if (!std::getline(stat_file, stat_line)) return true;
  // The command name stands in parentheses and may contain blanks or parentheses itself, hence the
  // search for the last one. In "12 (a) b) Z 1" it finds the one after b, and two characters
  // further on is the state letter Z.
  const size_t pos = stat_line.rfind(')');
  return (pos != std::string::npos) && (pos + 2 < stat_line.size()) &&
         (stat_line[pos + 2] == 'Z');
}

// Polls, because waitpid works for our own children and the started plugin is not one of them.
bool WaitForEnd(pid_t pid) {
  return test_wait::WaitUntil([pid] { return ProcessEnded(pid); },
                              test_wait::kMustHappenMs, 50);
}

}  // anonymous namespace

// Checks both failure paths of CreatePlugin: no usable endpoint without a command to start, and a
// start command that does not lead to a plugin.
TEST_F(T_ExternalCacheManager, CreatePluginErrors) {
  struct Case {
    const char *locator;
    const char *error;
  } cases[] = {
      {"foo=bar", "Invalid locator: foo=bar"},
      {"tcp=127.0.0.1", "Invalid locator: tcp=127.0.0.1"},
      {"unix", "Invalid locator: unix"},
      {"unix=/nonexistent/kelvo_plugin.socket",
       "Failed to connect to external cache manager"},
  };
  // The command line is empty, so nothing can be started. The first three locators fail by their
  // form; the last one is well formed and fails on connecting.
  for (const Case &c : cases) {
    std::unique_ptr<ExternalCacheManager::PluginHandle> handle(
        ExternalCacheManager::CreatePlugin(c.locator,
                                           std::vector<std::string>()));
    EXPECT_FALSE(handle->IsValid()) << c.locator;
    EXPECT_EQ(c.error, handle->error_msg()) << c.locator;
  }
  // A plugin that cannot start, reports failure on its ready pipe, or ends
  // without a word: no further attempt, no valid handle.
  const std::vector<std::vector<std::string> > cmd_lines = {
      {"/nonexistent/kelvo_plugin"},
      {"/bin/bash", "-c", "printf F >&$__KELVO_CACHE_EXTERNAL_PIPE_READY__"},
      {"/bin/bash", "-c", "exit 0"},
      // The test plugin cannot create this endpoint and says so.
      {TestPluginPath(), "unix=/nonexistent/p.socket"},
  };
  // The socket path lies in a directory that does not exist, so no command can make the connection
  // succeed, and the four cases end with the same message.
  for (const std::vector<std::string> &cmd_line : cmd_lines) {
    std::unique_ptr<ExternalCacheManager::PluginHandle> handle(
        ExternalCacheManager::CreatePlugin("unix=/nonexistent/p.socket",
                                           cmd_line));
    EXPECT_FALSE(handle->IsValid()) << cmd_line.back();
    EXPECT_EQ("Failed to connect to external cache manager",
              handle->error_msg());
  }
}

// Lets CreatePlugin start a real plugin process, stores and reads an object through it, and checks
// that it leaves when its client does.
TEST_F(T_ExternalCacheManager, CreatePluginStartsTestPlugin) {
  // The same locator goes to CreatePlugin and to the plugin as its argument; both sides have to
  // name the same socket to meet.
  const std::string locator = "unix=" + GetCurrentWorkingDirectory() +
                              "/kelvo_started_plugin.socket";
  const std::vector<std::string> cmd_line = {TestPluginPath(), locator};
  std::unique_ptr<ExternalCacheManager::PluginHandle> handle(
      ExternalCacheManager::CreatePlugin(locator, cmd_line));
  ASSERT_TRUE(handle->IsValid()) << handle->error_msg();
  ExternalCacheManager *started =
      ExternalCacheManager::Create(handle->fd_connection(), nfiles, "test");
  ASSERT_TRUE(started != NULL);
  // Remembered now because the manager is deleted before the process is checked. Unlike the mock,
  // this plugin must have a pid other than ours.
  const pid_t pid = started->pid_plugin();
  EXPECT_GT(pid, 0);
  EXPECT_NE(getpid(), pid);
  EXPECT_TRUE(started->CommitFromMem(
      LabelWithPath(Sha1Of("started"), "test"),
      reinterpret_cast<const unsigned char *>("started"), 7));
  unsigned char *buffer = NULL;
  uint64_t size = 0;
  EXPECT_TRUE(
      started->Open2Mem(LabelWithPath(Sha1Of("started"), "test"), &buffer,
                        &size));
  EXPECT_EQ("started", std::string(reinterpret_cast<char *>(buffer), size));
  free(buffer);
  // The plugin's only client leaves: the plugin ends by itself.
  delete started;
  EXPECT_TRUE(WaitForEnd(pid));
  // Keeps a failing test from leaving a stray process behind.
  if (!ProcessEnded(pid)) kill(pid, SIGKILL);
  const std::string socket_path =
      GetCurrentWorkingDirectory() + "/kelvo_started_plugin.socket";
  unlink(socket_path.c_str());
  unlink((socket_path + ".lock").c_str());
}

//------------------------------------------------------------------------------
// Client behaviours that need a peer which records or bends the protocol: a
// plugin on a thread of the test, speaking raw frames over a socket pair.

namespace {

// A plugin on the other end of a socket pair: objects in memory, one
// reference count per object, parts collected per transaction.
class FakePlugin {
 public:
  // The descriptor is used but not closed here; the fixture closes it after the plugin thread has
  // ended. The object size and capabilities are merely announced in the handshake: requests that
  // go beyond them are not refused, so a refusal seen by a test comes from the client.
  FakePlugin(int fd, uint32_t max_object_size, uint64_t capabilities)
      : transport_(fd), max_object_size_(max_object_size),
        capabilities_(capabilities), num_store_reqs_(0), num_ioctl_(0) {}

  // Serves one request at a time until the connection ends, a quit message comes, or a type
  // arrives that it does not know. A request with a replaced reply is caught before the regular
  // branches, so it changes none of the maps.
  void Run() {
    std::vector<unsigned char> buffer(max_object_size_);
    while (true) {
      CacheTransport::Frame frame;
      // The receive buffer is reused for each frame, so an attachment is valid until the next
      // receive and has to be copied to be kept. Its size limits the attachment that can be taken
      // in.
      frame.set_attachment(buffer.data(), buffer.size());
      if (!transport_.RecvFrame(&frame)) return;
      google::protobuf::MessageLite *msg = frame.GetMsgTyped();
      const std::string type = msg->GetTypeName();
      if (SendWrongReply(type, msg)) continue;
      if (type == "kelvo.MsgHandshake") {
        kelvo::MsgHandshakeAck ack;
        ack.set_status(kelvo::STATUS_OK);
        ack.set_name("fake");
        ack.set_protocol_version(1);
        ack.set_session_id(17);
        ack.set_max_object_size(max_object_size_);
        ack.set_capabilities(capabilities_);
        Send(&ack);
      } else if (type == "kelvo.MsgQuit") {
        return;
      } else if (type == "kelvo.MsgIoctl") {
        // Adds up the connection count changes and sends no reply. A client that saves and
        // restores its state must end at zero.
        num_ioctl_ += static_cast<kelvo::MsgIoctl *>(msg)->conncnt_change_by();
      } else if (type == "kelvo.MsgRefcountReq") {
        kelvo::MsgRefcountReq *req = static_cast<kelvo::MsgRefcountReq *>(msg);
        kelvo::MsgRefcountReply reply;
        reply.set_req_id(req->req_id());
        const std::string key = req->object_id().digest();
        // Unknown ids are turned down before refcounts_ is indexed, so no entry appears for them.
        // A count that would become negative is refused and stays as it was.
        if (objects_.count(key) == 0) {
          reply.set_status(kelvo::STATUS_NOENTRY);
        } else if (refcounts_[key] + req->change_by() < 0) {
          reply.set_status(kelvo::STATUS_BADCOUNT);
        } else {
          refcounts_[key] += req->change_by();
          reply.set_status(kelvo::STATUS_OK);
        }
        Send(&reply);
      } else if (type == "kelvo.MsgObjectInfoReq") {
        kelvo::MsgObjectInfoReq *req =
            static_cast<kelvo::MsgObjectInfoReq *>(msg);
        kelvo::MsgObjectInfoReply reply;
        reply.set_req_id(req->req_id());
        const std::string key = req->object_id().digest();
        if (objects_.count(key) == 0) {
          reply.set_status(kelvo::STATUS_NOENTRY);
        } else {
          reply.set_status(kelvo::STATUS_OK);
          reply.set_size(objects_[key].size());
        }
        Send(&reply);
      } else if (type == "kelvo.MsgReadReq") {
        kelvo::MsgReadReq *req = static_cast<kelvo::MsgReadReq *>(msg);
        kelvo::MsgReadReply reply;
        reply.set_req_id(req->req_id());
        const std::string key = req->object_id().digest();
        std::string data;
        // An offset equal to the size is valid and yields an empty string, which Send transmits as
        // a reply without attachment. substr shortens a request that reaches past the end: 12
        // bytes, offset 1 and size 32 give 11 bytes.
        if (objects_.count(key) == 0) {
          reply.set_status(kelvo::STATUS_NOENTRY);
        } else if (req->offset() > objects_[key].size()) {
          reply.set_status(kelvo::STATUS_OUTOFBOUNDS);
        } else {
          reply.set_status(kelvo::STATUS_OK);
          data = objects_[key].substr(req->offset(), req->size());
        }
        Send(&reply, &data);
      } else if (type == "kelvo.MsgStoreReq") {
        kelvo::MsgStoreReq *req = static_cast<kelvo::MsgStoreReq *>(msg);
        num_store_reqs_++;
        parts_.push_back(req->part_nr());
        last_flags_.push_back(req->last_part());
        // The parts of a transaction share its request id, so transactions can be collected side
        // by side. The reference stays valid until the entry is erased, which is why the content
        // is copied into objects_ first.
        std::string &partial = partial_[req->req_id()];
        partial.append(reinterpret_cast<char *>(frame.attachment()),
                       frame.att_size());
        kelvo::MsgStoreReply reply;
        reply.set_req_id(req->req_id());
        reply.set_part_nr(req->part_nr());
        reply.set_status(kelvo::STATUS_OK);
        // Only now does the object exist for the other requests. Storing it also takes one
        // reference, which the client has to give back if it keeps no descriptor.
        if (req->last_part()) {
          objects_[req->object_id().digest()] = partial;
          refcounts_[req->object_id().digest()] += 1;
          partial_.erase(req->req_id());
        }
        Send(&reply);
      } else if (type == "kelvo.MsgStoreAbortReq") {
        kelvo::MsgStoreAbortReq *req =
            static_cast<kelvo::MsgStoreAbortReq *>(msg);
        // An abort is confirmed with a store reply, using part number 0. Erasing an id without
        // collected parts does no harm.
        partial_.erase(req->req_id());
        kelvo::MsgStoreReply reply;
        reply.set_req_id(req->req_id());
        reply.set_part_nr(0);
        reply.set_status(kelvo::STATUS_OK);
        Send(&reply);
      } else if (type == "kelvo.MsgBreadcrumbStoreReq") {
        kelvo::MsgBreadcrumbStoreReq *req =
            static_cast<kelvo::MsgBreadcrumbStoreReq *>(msg);
        breadcrumbs_[req->breadcrumb().fqrn()] = req->breadcrumb();
        kelvo::MsgBreadcrumbReply reply;
        reply.set_req_id(req->req_id());
        reply.set_status(kelvo::STATUS_OK);
        Send(&reply);
      } else if (type == "kelvo.MsgBreadcrumbLoadReq") {
        kelvo::MsgBreadcrumbLoadReq *req =
            static_cast<kelvo::MsgBreadcrumbLoadReq *>(msg);
        kelvo::MsgBreadcrumbReply reply;
        reply.set_req_id(req->req_id());
        if (breadcrumbs_.count(req->fqrn()) == 0) {
          reply.set_status(kelvo::STATUS_NOENTRY);
        } else {
          reply.set_status(kelvo::STATUS_OK);
          *reply.mutable_breadcrumb() = breadcrumbs_[req->fqrn()];
        }
        Send(&reply);
      } else if (type == "kelvo.MsgInfoReq") {
        kelvo::MsgInfoReply reply;
        reply.set_req_id(static_cast<kelvo::MsgInfoReq *>(msg)->req_id());
        reply.set_status(kelvo::STATUS_OK);
        // Fixed figures that QuotaForwarding and the last check of ReplyOfAnotherTypeFailsTheCall
        // compare with.
        reply.set_size_bytes(1000);
        reply.set_used_bytes(300);
        reply.set_pinned_bytes(100);
        reply.set_no_shrink(-1);
        Send(&reply);
      } else if (type == "kelvo.MsgShrinkReq") {
        kelvo::MsgShrinkReq *req = static_cast<kelvo::MsgShrinkReq *>(msg);
        kelvo::MsgShrinkReply reply;
        reply.set_req_id(req->req_id());
        // 300 bytes are in use, so shrinking to 500 is already fulfilled, while shrinking to 0 is
        // reported as partial.
        reply.set_status(req->shrink_to() >= 300 ? kelvo::STATUS_OK
                                                 : kelvo::STATUS_PARTIAL);
        reply.set_used_bytes(300);
        Send(&reply);
      } else if (type == "kelvo.MsgListReq") {
        // Two records per page; descriptions name type and position.
        kelvo::MsgListReq *req = static_cast<kelvo::MsgListReq *>(msg);
        kelvo::MsgListReply reply;
        reply.set_req_id(req->req_id());
        reply.set_status(kelvo::STATUS_OK);
        // The listing id doubles as the page number. Page 0 holds records 0 and 1, page 1 holds 2
        // and 3, and page 2 holds record 4 alone. The client must start with id 0 and send back
        // the id from the previous reply.
        const uint64_t page = req->listing_id();
        for (uint64_t i = 2 * page; i < std::min<uint64_t>(2 * page + 2, 5);
             ++i) {
          kelvo::MsgListRecord *record = reply.add_list_record();
          record->mutable_hash()->set_algorithm(kelvo::HASH_SHA1);
          record->mutable_hash()->set_digest(std::string(20, 'h'));
          record->set_pinned(i % 2 == 0);
          record->set_description(std::to_string(req->object_type()) + "/" +
                                  std::to_string(i));
        }
        reply.set_listing_id(page + 1);
        // Page 1 ends at 4, which is less than 5, so more follows; page 2 computes 6 and is the
        // last.
        reply.set_is_last_part(2 * page + 2 >= 5);
        Send(&reply);
      } else {
        return;
      }
    }
  }

  // An empty attachment is left out, so a read at the end of an object goes out as a plain
  // message.
  void Send(google::protobuf::MessageLite *msg, std::string *att = NULL) {
    CacheTransport::Frame frame(msg);
    if ((att != NULL) && !att->empty())
      frame.set_attachment(&(*att)[0], att->size());
    transport_.SendFrame(&frame);
  }

  void SendDetach() {
    kelvo::MsgDetach detach;
    Send(&detach);
  }

  // From now on requests of type request_type are answered by a reply of
  // type reply_type with the request's ids; an empty reply type ends that.
  void AnswerWith(const std::string &request_type,
                  const std::string &reply_type) {
    // The test thread sets the replies while the plugin thread looks them up, so the map needs the
    // lock.
    std::lock_guard<std::mutex> guard(lock_wrong_replies_);
    wrong_replies_[request_type] = reply_type;
  }

  // Answers with the reply set by AnswerWith, if there is one.
  bool SendWrongReply(const std::string &type,
                      google::protobuf::MessageLite *msg) {
    std::string reply_type;
    {
      // Holds the lock for the lookup alone. The type is copied out, so building and sending the
      // reply happen without it.
      std::lock_guard<std::mutex> guard(lock_wrong_replies_);
      if (wrong_replies_.count(type) == 0) return false;
      reply_type = wrong_replies_[type];
    }
    if (reply_type.empty()) return false;
    // Every request carries its id as field 2, after the session id.
    kelvo::MsgInfoReq ids;
    // Protocol buffers identify fields by number, so the bytes of any request can be read as this
    // small one to get at the id. The partial variants are needed because required fields may be
    // absent for the message type used here.
    ids.ParsePartialFromString(msg->SerializePartialAsString());
    const uint64_t part_nr =
        (type == "kelvo.MsgStoreReq")
            ? static_cast<kelvo::MsgStoreReq *>(msg)->part_nr()
            : 0;
    std::unique_ptr<google::protobuf::MessageLite> reply =
        ReplyOfType(reply_type, ids.req_id(), part_nr);
    Send(reply.get());
    return true;
  }

  // A well-formed reply of the given type, every required field set.
  static std::unique_ptr<google::protobuf::MessageLite> ReplyOfType(
      const std::string &type, uint64_t req_id, uint64_t part_nr) {
    // The replies carry STATUS_OK, so a client that fails the call must have looked at the type
    // and not at the status. The odd figures, such as a size of 123456789, would stand out if such
    // a reply were taken at face value.
    if (type == "kelvo.MsgRefcountReply") {
      kelvo::MsgRefcountReply *m = new kelvo::MsgRefcountReply();
      m->set_req_id(req_id);
      m->set_status(kelvo::STATUS_OK);
      return std::unique_ptr<google::protobuf::MessageLite>(m);
    } else if (type == "kelvo.MsgObjectInfoReply") {
      kelvo::MsgObjectInfoReply *m = new kelvo::MsgObjectInfoReply();
      m->set_req_id(req_id);
      m->set_status(kelvo::STATUS_OK);
      m->set_size(123456789);
      return std::unique_ptr<google::protobuf::MessageLite>(m);
    } else if (type == "kelvo.MsgReadReply") {
      kelvo::MsgReadReply *m = new kelvo::MsgReadReply();
      m->set_req_id(req_id);
      m->set_status(kelvo::STATUS_OK);
      return std::unique_ptr<google::protobuf::MessageLite>(m);
    } else if (type == "kelvo.MsgStoreReply") {
      kelvo::MsgStoreReply *m = new kelvo::MsgStoreReply();
      m->set_req_id(req_id);
      m->set_status(kelvo::STATUS_OK);
      m->set_part_nr(part_nr);
      return std::unique_ptr<google::protobuf::MessageLite>(m);
    } else if (type == "kelvo.MsgInfoReply") {
      kelvo::MsgInfoReply *m = new kelvo::MsgInfoReply();
      m->set_req_id(req_id);
      m->set_status(kelvo::STATUS_OK);
      m->set_size_bytes(7);
      m->set_used_bytes(7);
      m->set_pinned_bytes(7);
      m->set_no_shrink(7);
      return std::unique_ptr<google::protobuf::MessageLite>(m);
    } else if (type == "kelvo.MsgShrinkReply") {
      kelvo::MsgShrinkReply *m = new kelvo::MsgShrinkReply();
      m->set_req_id(req_id);
      m->set_status(kelvo::STATUS_OK);
      m->set_used_bytes(7);
      return std::unique_ptr<google::protobuf::MessageLite>(m);
    } else if (type == "kelvo.MsgListReply") {
      kelvo::MsgListReply *m = new kelvo::MsgListReply();
      m->set_req_id(req_id);
      m->set_status(kelvo::STATUS_OK);
      m->set_listing_id(1);
      m->set_is_last_part(true);
      return std::unique_ptr<google::protobuf::MessageLite>(m);
    }
    // Reached by any type name not listed above, so a misspelt name also ends up as a breadcrumb
    // reply.
    kelvo::MsgBreadcrumbReply *m = new kelvo::MsgBreadcrumbReply();
    m->set_req_id(req_id);
    m->set_status(kelvo::STATUS_OK);
    return std::unique_ptr<google::protobuf::MessageLite>(m);
  }

  CacheTransport transport_;
  uint32_t max_object_size_;
  uint64_t capabilities_;
  // Keyed by the raw digest bytes as they come in the request; algorithm and suffix are not part
  // of the key. refcounts_ uses the same keys.
  std::map<std::string, std::string> objects_;
  std::map<std::string, int> refcounts_;
  std::map<uint64_t, std::string> partial_;
  std::map<std::string, kelvo::MsgBreadcrumb> breadcrumbs_;
  // Part numbers and last flags in order of arrival, across transactions, until a test clears
  // them. They have no lock: they are written before the reply goes out, so a test may look at
  // them once its commit has returned.
  std::vector<uint64_t> parts_;
  std::vector<bool> last_flags_;
  unsigned num_store_reqs_;
  int num_ioctl_;
  // Guards wrong_replies_ alone. The other containers belong to the plugin thread while it is
  // serving a request.
  std::mutex lock_wrong_replies_;
  std::map<std::string, std::string> wrong_replies_;
};

}  // namespace

// Pairs a manager with a FakePlugin on its own thread. Each test chooses the object size and
// capabilities through Start, so SetUp does nothing and a test has to call Start first.
class T_ExternalCacheManagerWire : public ::testing::Test {
 protected:
  // HandshakeObjectSize accepts this size and refuses one byte less, so it splits content into
  // parts with as few bytes as possible.
  static const uint32_t kObjectSize = 4096;

  // Starts a plugin thread and connects a manager to it; the manager may be
  // null when the handshake is refused.
  void Start(uint32_t max_object_size, uint64_t capabilities) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    fd_plugin_ = fds[1];
    plugin_.reset(new FakePlugin(fds[1], max_object_size, capabilities));
    // The thread has to run before Create is called, because Create waits for the handshake answer
    // that the thread sends.
    thread_ = std::thread(&FakePlugin::Run, plugin_.get());
    mgr_.reset(ExternalCacheManager::Create(fds[0], 16, "test:instance"));
  }

  virtual void TearDown() {
    // Destroying the manager is what ends the plugin's receive loop, so joining first would wait
    // forever. The plugin's end of the socket is closed last, when its thread no longer uses it.
    mgr_.reset();
    if (thread_.joinable()) thread_.join();
    if (fd_plugin_ >= 0) close(fd_plugin_);
  }

  shash::Any Hash(const std::string &content) {
    shash::Any h(shash::kSha1);
    shash::HashString(content, &h);
    return h;
  }

  // Commits content through a transaction written in one call.
  int Commit(const std::string &content) {
    std::vector<char> txn(mgr_->SizeOfTxn());
    EXPECT_EQ(0, mgr_->StartTxn(Hash(content), content.size(), txn.data()));
    // Content smaller than one part is still held back after the write. That is why this
    // expectation holds even when the plugin answers store requests wrongly: the error shows in
    // the result of CommitTxn, which is returned and not checked here.
    EXPECT_EQ(static_cast<int64_t>(content.size()),
              mgr_->Write(content.data(), content.size(), txn.data()));
    return mgr_->CommitTxn(txn.data());
  }

  // Runs call on a thread of its own and waits for it at most
  // kCallTimeoutMs: a manager that waits for an answer that never comes
  // must fail the test, not stall the program. Nothing can end such a wait,
  // so after a time-out the manager, the plugin and their threads are left
  // as they are (still waiting, never freed) and the result is false.
  bool ReturnsInTime(const std::function<int64_t()> &call, int64_t *result) {
    struct State {
      std::mutex lock;
      std::condition_variable returned;
      bool done = false;
      int64_t result = 0;
    };
    // Owned by both threads, so a call that comes back long after the time-out still finds its
    // state alive.
    std::shared_ptr<State> state = std::make_shared<State>();
    std::thread caller([state, call]() {
      const int64_t r = call();
      std::lock_guard<std::mutex> guard(state->lock);
      state->result = r;
      state->done = true;
      state->returned.notify_all();
    });
    std::unique_lock<std::mutex> guard(state->lock);
    // The predicate covers a call that finished before the wait began, and it also absorbs
    // spurious wake-ups.
    const bool done = state->returned.wait_for(
        guard, std::chrono::milliseconds(kCallTimeoutMs),
        [&state]() { return state->done; });
    if (!done) {
      guard.unlock();
      caller.detach();
      // Giving up ownership and resetting the descriptor leaves TearDown with nothing to do, so it
      // neither frees objects nor closes a socket that the detached threads still use.
      mgr_.release();
      plugin_.release();
      if (thread_.joinable()) thread_.detach();
      fd_plugin_ = -1;
      return false;
    }
    *result = state->result;
    guard.unlock();
    caller.join();
    return true;
  }

  static constexpr unsigned kCallTimeoutMs = test_wait::kMustHappenMs;

  int fd_plugin_ = -1;
  std::unique_ptr<FakePlugin> plugin_;
  std::thread thread_;
  std::unique_ptr<ExternalCacheManager> mgr_;
};

// Walks around both limits: 4096 and 524288 are accepted, 4095 and 524289 are not. A refused
// handshake must give a null manager.
TEST_F(T_ExternalCacheManagerWire, HandshakeObjectSize) {
  struct Case {
    uint32_t size;
    bool accepted;
  } cases[] = {{262144, true}, {4096, true},  {524288, true},
               {524289, false}, {4095, false}, {0, false}};
  for (const Case &c : cases) {
    Start(c.size, kelvo::CAP_ALL_V2);
    EXPECT_EQ(c.accepted, mgr_.get() != NULL) << c.size;
    if (mgr_.get() != NULL) {
      EXPECT_EQ(17, mgr_->session_id());
      EXPECT_EQ(c.size, mgr_->max_object_size());
    }
    TearDown();
    // The framework calls TearDown once more after the test. Without the reset it would close the
    // same number again, which may by then belong to another open file.
    fd_plugin_ = -1;
  }
}

// An empty object still needs one part, as the last flag has to travel with something. 12288 bytes
// make exactly three parts, and the third must carry the flag instead of being followed by an
// empty one. 12289 bytes need a fourth part for a single byte.
TEST_F(T_ExternalCacheManagerWire, TransactionParts) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  struct Case {
    size_t size;
    std::vector<uint64_t> parts;
  } cases[] = {
      {0, {1}},
      {3 * kObjectSize, {1, 2, 3}},
      {3 * kObjectSize + 1, {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    std::string content(c.size, '\0');
    // The letters repeat every 26 bytes, which does not divide 4096, so the parts start
    // differently: part 1 with 'a', part 2 with 'u' and part 3 with 'o'. Swapped or repeated parts
    // therefore change the content.
    for (size_t i = 0; i < c.size; ++i) content[i] = 'a' + (i * 7) % 26;
    plugin_->parts_.clear();
    plugin_->last_flags_.clear();
    EXPECT_EQ(0, Commit(content)) << c.size;
    EXPECT_EQ(c.parts, plugin_->parts_) << c.size;
    ASSERT_FALSE(plugin_->last_flags_.empty());
    EXPECT_TRUE(plugin_->last_flags_.back());
    for (size_t i = 0; i + 1 < plugin_->last_flags_.size(); ++i)
      EXPECT_FALSE(plugin_->last_flags_[i]);

    // Reading the whole object with a larger destination gives its size,
    // also when the last read answers with no bytes.
    const int fd = mgr_->Open(CacheManager::LabeledObject(Hash(content)));
    ASSERT_GE(fd, 0);
    std::vector<char> buf(c.size + 100);
    EXPECT_EQ(static_cast<int64_t>(c.size),
              mgr_->Pread(fd, buf.data(), buf.size(), 0));
    EXPECT_EQ(content, std::string(buf.data(), c.size));
    EXPECT_EQ(0, mgr_->Close(fd));
  }
}

TEST_F(T_ExternalCacheManagerWire, ResetAndRetry) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  const uint64_t expected = 2 * kObjectSize;
  std::string final_content(expected, 'z');
  std::vector<char> txn(mgr_->SizeOfTxn());
  ASSERT_EQ(0, mgr_->StartTxn(Hash(final_content), expected, txn.data()));
  std::string junk(kObjectSize + 2, 'j');
  EXPECT_EQ(2, mgr_->Write(junk.data(), 2, txn.data()));
  EXPECT_EQ(static_cast<int64_t>(kObjectSize),
            mgr_->Write(junk.data(), kObjectSize, txn.data()));
  // 4098 of the 8192 announced bytes are taken, so another 8192 do not fit. The junk buffer holds
  // just 4098 bytes, so the manager must check the limit before it reads from the buffer.
  EXPECT_EQ(-EFBIG, mgr_->Write(junk.data(), expected, txn.data()));
  EXPECT_EQ(0, mgr_->Reset(txn.data()));
  // Fits only if the reset has set the count of written bytes back to zero; the read below shows
  // that no junk remained in front.
  EXPECT_EQ(static_cast<int64_t>(expected),
            mgr_->Write(final_content.data(), expected, txn.data()));
  // The plugin knows an object once its last part has arrived, so opening from the transaction
  // needs that part sent before CommitTxn is called. The descriptor must stay usable after the
  // commit.
  const int fd = mgr_->OpenFromTxn(txn.data());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, mgr_->CommitTxn(txn.data()));
  std::vector<char> buf(expected);
  EXPECT_EQ(static_cast<int64_t>(expected),
            mgr_->Pread(fd, buf.data(), buf.size(), 0));
  EXPECT_EQ(final_content, std::string(buf.data(), buf.size()));
  EXPECT_EQ(0, mgr_->Close(fd));
}

// FakePlugin would answer store and breadcrumb requests regardless of what it announced, so these
// refusals must come from the manager's own look at the capabilities.
TEST_F(T_ExternalCacheManagerWire, Capabilities) {
  Start(kObjectSize, kelvo::CAP_REFCOUNT);
  ASSERT_TRUE(mgr_.get() != NULL);
  std::vector<char> txn(mgr_->SizeOfTxn());
  EXPECT_EQ(-EROFS, mgr_->StartTxn(Hash("x"), 1, txn.data()));
  EXPECT_FALSE(mgr_->LoadBreadcrumb("test").IsValid());
  manifest::Manifest manifest(Hash("catalog"), 1, "");
  EXPECT_FALSE(mgr_->StoreBreadcrumb(manifest));
}

TEST_F(T_ExternalCacheManagerWire, Breadcrumbs) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  EXPECT_FALSE(mgr_->LoadBreadcrumb("test").IsValid());
  manifest::Manifest manifest(Hash("catalog"), 1, "");
  manifest.set_repository_name("test");
  manifest.set_publish_timestamp(42);
  manifest.set_revision(7);
  EXPECT_TRUE(mgr_->StoreBreadcrumb(manifest));
  const manifest::Breadcrumb breadcrumb = mgr_->LoadBreadcrumb("test");
  EXPECT_TRUE(breadcrumb.IsValid());
  shash::Any expected = Hash("catalog");
  // Hash() sets no suffix, but a loaded breadcrumb must carry the catalog suffix, so it is added
  // to the expected value and checked on its own as well.
  expected.suffix = shash::kSuffixCatalog;
  EXPECT_EQ(expected, breadcrumb.catalog_hash);
  EXPECT_EQ(expected.suffix, breadcrumb.catalog_hash.suffix);
  EXPECT_EQ(42U, breadcrumb.timestamp);
  EXPECT_EQ(7U, breadcrumb.revision);
}

TEST_F(T_ExternalCacheManagerWire, SpawnedCallsAndSaveState) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  const std::string content = "root catalog";
  ASSERT_EQ(0, Commit(content));
  const int fd_root = mgr_->Open(CacheManager::LabeledObject(Hash(content)));
  // Has to be 0, since the readers below use that descriptor number directly.
  ASSERT_EQ(0, fd_root);
  mgr_->Spawn();
  // Many threads share the connection; each reply reaches its caller.
  std::vector<std::thread> readers;
  std::vector<int> results(8, 0);
  for (unsigned i = 0; i < results.size(); ++i) {
    readers.emplace_back([this, i, &results, &content]() {
      for (unsigned j = 0; j < 20; ++j) {
        char buf[32];
        // Neighbouring threads read from different offsets, so a reply that reaches the wrong
        // caller shows. Thread 5 reads from offset 1 and expects the 11 bytes "oot catalog". The
        // threads just count successes in elements of their own, and the results are checked after
        // joining.
        const int64_t n = mgr_->Pread(0, buf, sizeof(buf), i % 4);
        if ((n == static_cast<int64_t>(content.size() - i % 4)) &&
            (std::string(buf, n) == content.substr(i % 4)))
          results[i]++;
      }
    });
  }
  for (auto &t : readers) t.join();
  for (unsigned i = 0; i < results.size(); ++i) EXPECT_EQ(20, results[i]);

  // Save and restore keep the plugin's references and its connection count.
  void *state = mgr_->SaveState(-1);
  // The reloaded instance opened the root catalog itself: one more reference
  // that the restored table carries over to its new descriptor.
  ASSERT_EQ(0, mgr_->ChangeRefcount(Hash(content), 1));
  // Descriptor 0 is still in use in this table, so the root catalog gets a new one. Both are valid
  // afterwards and have to be closed separately.
  const int fd_new_root = mgr_->RestoreState(-1, state);
  mgr_->FreeState(-1, state);
  ASSERT_GE(fd_new_root, 1);
  char buf[32];
  EXPECT_EQ(static_cast<int64_t>(content.size()),
            mgr_->Pread(fd_new_root, buf, sizeof(buf), 0));
  EXPECT_EQ(content, std::string(buf, content.size()));
  EXPECT_EQ(0, mgr_->Close(fd_new_root));
  EXPECT_EQ(0, mgr_->Close(0));
  // The plugin's fields are read without a lock below, so its thread must have ended first.
  mgr_.reset();
  thread_.join();
  EXPECT_EQ(0, plugin_->num_ioctl_);
  // Storing, opening and ChangeRefcount took one reference each, and the two closes gave back two.
  // Zero therefore also requires the manager to have returned the reference that came with the
  // store.
  EXPECT_EQ(0, plugin_->refcounts_[std::string(
                   reinterpret_cast<const char *>(Hash(content).digest), 20)]);
}

// Checks that quota calls turn into requests and that the plugin's fixed figures and pages come
// back unchanged.
TEST_F(T_ExternalCacheManagerWire, QuotaForwarding) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  ExternalQuotaManager *quota = ExternalQuotaManager::Create(mgr_.get());
  ASSERT_TRUE(mgr_->AcquireQuotaManager(quota));
  EXPECT_TRUE(quota->HasCapability(QuotaManager::kCapShrink));
  EXPECT_EQ(1000U, quota->GetCapacity());
  EXPECT_EQ(300U, quota->GetSize());
  EXPECT_EQ(100U, quota->GetSizePinned());
  EXPECT_TRUE(quota->Cleanup(500));
  EXPECT_FALSE(quota->Cleanup(0));  // a partial shrink is no success
  // Neither object is stored at the plugin, so the differing results cannot come from a lookup;
  // the calls differ in their last argument.
  EXPECT_TRUE(quota->Pin(Hash("c"), 1, "c", true));
  EXPECT_FALSE(quota->Pin(Hash("r"), 1, "r", false));

  const std::vector<std::string> expected = {"0/0", "0/1", "0/2", "0/3",
                                             "0/4"};
  EXPECT_EQ(expected, quota->List());
  EXPECT_EQ("1/4", quota->ListCatalogs().back());
  // The pinned list goes through the object types 0, 1 and 2 and keeps the records marked as
  // pinned, which FakePlugin does for the even positions 0, 2 and 4.
  const std::vector<std::string> pinned = {"0/0", "0/2", "0/4", "1/0",
                                           "1/2", "1/4", "2/0", "2/2",
                                           "2/4"};
  EXPECT_EQ(pinned, quota->ListPinned());
}

// The plugin would answer these requests, so the values must be the client's own defaults: the
// largest 64-bit number as capacity, zero size, failed cleanup and empty lists. Listener support
// is there regardless, as it is not among the announced capabilities.
TEST_F(T_ExternalCacheManagerWire, QuotaWithoutCapabilities) {
  Start(kObjectSize, kelvo::CAP_REFCOUNT);
  ASSERT_TRUE(mgr_.get() != NULL);
  ExternalQuotaManager *quota = ExternalQuotaManager::Create(mgr_.get());
  mgr_->AcquireQuotaManager(quota);
  EXPECT_EQ(uint64_t(-1), quota->GetCapacity());
  EXPECT_EQ(0U, quota->GetSize());
  EXPECT_FALSE(quota->Cleanup(0));
  EXPECT_TRUE(quota->List().empty());
  EXPECT_TRUE(quota->ListPinned().empty());
  EXPECT_TRUE(quota->HasCapability(QuotaManager::kCapListeners));
  EXPECT_FALSE(quota->HasCapability(QuotaManager::kCapList));
}


TEST_F(T_ExternalCacheManagerWire, LabelReleasedWithTransaction) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  // A path too long for the string's inline buffer: under the address
  // sanitizer a label that outlives its transaction is a leak.
  CacheManager::Label label;
  label.path = std::string(200, 'p');
  const std::string content = "labelled";
  EXPECT_TRUE(mgr_->CommitFromMem(
      CacheManager::LabeledObject(Hash(content), label),
      reinterpret_cast<const unsigned char *>(content.data()),
      content.size()));
  std::vector<char> txn(mgr_->SizeOfTxn());
  ASSERT_EQ(0, mgr_->StartTxn(Hash("aborted"), 7, txn.data()));
  // The commit above covers one way a transaction lets go of its label; this label is attached by
  // hand to cover the other, an abort.
  mgr_->CtrlTxn(label, 0, txn.data());
  EXPECT_EQ(7, mgr_->Write("aborted", 7, txn.data()));
  EXPECT_EQ(0, mgr_->AbortTxn(txn.data()));
  const int fd = mgr_->Open(CacheManager::LabeledObject(Hash(content)));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, mgr_->Close(fd));
}

// A plugin that answers a request with a reply of another type: the call
// fails, and the connection goes on serving the next calls. Before the
// reader thread runs and with it.
TEST_F(T_ExternalCacheManagerWire, ReplyOfAnotherTypeFailsTheCall) {
  const std::string content = "some content";
  // 4106 bytes, ten more than one part, so that writing it sends a part before the transaction
  // ends.
  const std::string big(kObjectSize + 10, 'b');
  typedef std::function<bool(ExternalCacheManager *, ExternalQuotaManager *,
                             int)>
      Call;
  // The methods signal failure in different ways: -EIO, false, an invalid breadcrumb, the largest
  // number or an empty list. Each call reduces this to one boolean. The chosen calls would succeed
  // with a regular reply, so a failure can be put down to the wrong type.
  const struct {
    const char *request;
    const char *wrong_reply;
    Call call;  // true when the call failed as it must
  } rows[] = {
      {"kelvo.MsgObjectInfoReq", "kelvo.MsgInfoReply",
       [](ExternalCacheManager *mgr, ExternalQuotaManager *, int fd) {
         return mgr->GetSize(fd) == -EIO;
       }},
      {"kelvo.MsgReadReq", "kelvo.MsgObjectInfoReply",
       [](ExternalCacheManager *mgr, ExternalQuotaManager *, int fd) {
         char buf[64];
         return mgr->Pread(fd, buf, sizeof(buf), 0) == -EIO;
       }},
      {"kelvo.MsgRefcountReq", "kelvo.MsgReadReply",
       [this, content](ExternalCacheManager *mgr, ExternalQuotaManager *,
                       int) {
         return mgr->Open(CacheManager::LabeledObject(Hash(content))) == -EIO;
       }},
      {"kelvo.MsgStoreReq", "kelvo.MsgRefcountReply",
       [this](ExternalCacheManager *, ExternalQuotaManager *, int) {
         return Commit("other content") == -EIO;
       }},
      {"kelvo.MsgStoreAbortReq", "kelvo.MsgListReply",
       [this, big](ExternalCacheManager *mgr, ExternalQuotaManager *, int) {
         // The first part goes out, so that the abort must reach the plugin.
         std::vector<char> txn(mgr->SizeOfTxn());
         // A failure before the abort returns false and fails the row; only the result of the
         // abort itself may count.
         if (mgr->StartTxn(Hash(big), big.size(), txn.data()) != 0)
           return false;
         if (mgr->Write(big.data(), big.size(), txn.data()) !=
             static_cast<int64_t>(big.size()))
           return false;
         return mgr->AbortTxn(txn.data()) == -EIO;
       }},
      {"kelvo.MsgBreadcrumbStoreReq", "kelvo.MsgStoreReply",
       [this](ExternalCacheManager *mgr, ExternalQuotaManager *, int) {
         manifest::Manifest manifest(Hash("catalog"), 1, "");
         manifest.set_repository_name("test");
         return !mgr->StoreBreadcrumb(manifest);
       }},
      {"kelvo.MsgBreadcrumbLoadReq", "kelvo.MsgShrinkReply",
       [](ExternalCacheManager *mgr, ExternalQuotaManager *, int) {
         // This breadcrumb is stored before the rows run, so an invalid result cannot mean that it
         // is absent.
         return !mgr->LoadBreadcrumb("stored").IsValid();
       }},
      {"kelvo.MsgInfoReq", "kelvo.MsgBreadcrumbReply",
       [](ExternalCacheManager *, ExternalQuotaManager *quota, int) {
         return quota->GetCapacity() == uint64_t(-1);
       }},
      {"kelvo.MsgShrinkReq", "kelvo.MsgObjectInfoReply",
       [](ExternalCacheManager *, ExternalQuotaManager *quota, int) {
         return !quota->Cleanup(500);
       }},
      {"kelvo.MsgListReq", "kelvo.MsgInfoReply",
       [](ExternalCacheManager *, ExternalQuotaManager *quota, int) {
         return quota->List().empty();
       }},
  };

  // The first round receives replies in the calling thread, the second through the reader thread
  // started by Spawn. These are two ways of matching a reply to its request, and each starts with
  // a fresh plugin.
  for (unsigned spawned = 0; spawned < 2; ++spawned) {
    Start(kObjectSize, kelvo::CAP_ALL_V2);
    ASSERT_TRUE(mgr_.get() != NULL);
    ExternalQuotaManager *quota = ExternalQuotaManager::Create(mgr_.get());
    ASSERT_TRUE(mgr_->AcquireQuotaManager(quota));
    ASSERT_EQ(0, Commit(content));
    manifest::Manifest stored(Hash("stored"), 1, "");
    stored.set_repository_name("stored");
    stored.set_publish_timestamp(42);
    ASSERT_TRUE(mgr_->StoreBreadcrumb(stored));
    const int fd = mgr_->Open(CacheManager::LabeledObject(Hash(content)));
    ASSERT_GE(fd, 0);
    if (spawned) mgr_->Spawn();

    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
      SCOPED_TRACE(std::string(rows[i].request) + " answered by " +
                   rows[i].wrong_reply + (spawned ? ", spawned" : ""));
      plugin_->AnswerWith(rows[i].request, rows[i].wrong_reply);
      // The plain pointer is captured instead of mgr_, because ReturnsInTime empties mgr_ on a
      // time-out while the detached thread still uses the manager.
      ExternalCacheManager *mgr = mgr_.get();
      {
        LogCapture log;
        // Copied, since a detached thread could outlive the table of rows.
        const Call call = rows[i].call;
        int64_t failed = 0;
        ASSERT_TRUE(ReturnsInTime(
            [call, mgr, quota, fd]() { return call(mgr, quota, fd); },
            &failed))
            << "the call still waits after a reply of another type";
        EXPECT_TRUE(failed);
        EXPECT_TRUE(log.Contains(kLogCache, std::string("unexpected message ") +
                                                rows[i].wrong_reply));
      }
      plugin_->AnswerWith(rows[i].request, "");
      // The connection is still in step.
      int64_t size = 0;
      ASSERT_TRUE(
          ReturnsInTime([mgr, fd]() { return mgr->GetSize(fd); }, &size));
      // A leftover or missing reply would shift later answers by one, and this call would then
      // fail or get a value other than 12.
      EXPECT_EQ(static_cast<int64_t>(content.size()), size);
    }
    // After the rows, regular answers must work again for the quota, breadcrumb and reference
    // requests. These calls use the time limit too, as a connection out of step could make them
    // wait forever.
    ExternalCacheManager *mgr = mgr_.get();
    int64_t capacity = 0;
    ASSERT_TRUE(ReturnsInTime(
        [quota]() { return static_cast<int64_t>(quota->GetCapacity()); },
        &capacity));
    EXPECT_EQ(1000, capacity);
    int64_t loaded = 0;
    ASSERT_TRUE(ReturnsInTime(
        [mgr]() { return int64_t(mgr->LoadBreadcrumb("stored").IsValid()); },
        &loaded));
    EXPECT_TRUE(loaded);
    int64_t closed = -1;
    ASSERT_TRUE(ReturnsInTime([mgr, fd]() { return mgr->Close(fd); }, &closed));
    EXPECT_EQ(0, closed);
    TearDown();
    fd_plugin_ = -1;
  }
}
