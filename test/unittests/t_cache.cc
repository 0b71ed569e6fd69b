/*
 * Tests the object cache on disk: objects go in through a transaction that is started, written and
 * then committed or aborted, and come back through descriptors that are opened, read and closed.
 * Two doubles steer the paths around it: one records the last quota command and can refuse a pin,
 * the other fails reads and writes so that the generic helpers of the cache base class meet
 * errors. The fixture puts two managers on one temporary directory and stores three small objects
 * there. After a test it compares the number of open descriptors with the number at the start, so
 * a test must close or abort what it opens.
 */
#include <alloca.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cassert>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/cache_posix.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/prng.h"
#include "kelvo/quota.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"
#include "test/common/testutil.h"
#include "test/common/wait.h"

namespace {

// Records the last command it received.
class TestQuotaManager : public QuotaManager {
 public:
  // kCmdUnknown is the state before the first command; tests compare with it to prove that an
  // operation did not reach the quota manager.
  enum Command {
    kCmdUnknown = 0,
    kCmdInsert,
    kCmdInsertVolatile,
    kCmdPin,
    kCmdUnpin,
    kCmdTouch,
    kCmdRemove,
    kCmdCleanup,
  };

  // One recorded call. A field for which the call has no value keeps a neutral one: Touch records
  // size 0 and an empty description, and Cleanup puts the size to leave into size next to a
  // default hash.
  struct LastCommand {
    LastCommand() : cmd(kCmdUnknown), size(0), is_catalog(false) {}
    Command cmd;
    shash::Any hash;
    uint64_t size;
    std::string description;
    bool is_catalog;
  };

  // The capacity is 100 MiB (100 * 1024 * 1024), twice the 50 MiB that GetMaxFileSize answers, and
  // the cache starts out as empty.
  TestQuotaManager() : size(0), capacity(104857600) {}

  virtual bool HasCapability(Capabilities /* capability */) { return true; }
  virtual void Insert(const shash::Any &hash, const uint64_t size,
                      const std::string &description) {
    Record(kCmdInsert, hash, size, description, false);
  }
  virtual void InsertVolatile(const shash::Any &hash, const uint64_t size,
                              const std::string &description) {
    Record(kCmdInsertVolatile, hash, size, description, false);
  }
  // Refuses a description that ends in "fail", with case respected. Testing the end rather than
  // the whole text lets a catalog be refused too: the path "fail" arrives as "file catalog at
  // fail". The call is recorded before the answer is formed, so a refused pin still shows in
  // last_cmd.
  virtual bool Pin(const shash::Any &hash, const uint64_t size,
                   const std::string &description, const bool is_catalog) {
    Record(kCmdPin, hash, size, description, is_catalog);
    return !HasSuffix(description, "fail", false);
  }
  virtual void Unpin(const shash::Any &hash) {
    Record(kCmdUnpin, hash, 0, "", false);
  }
  virtual void Touch(const shash::Any &hash) {
    Record(kCmdTouch, hash, 0, "", false);
  }
  virtual void Remove(const shash::Any &hash) {
    Record(kCmdRemove, hash, 0, "", false);
  }
  // Claims success but leaves size as it is; what a test can see is the recorded leave_size.
  virtual bool Cleanup(const uint64_t leave_size) {
    Record(kCmdCleanup, shash::Any(), leave_size, "", false);
    return true;
  }
  virtual std::vector<std::string> List() {
    return std::vector<std::string>();
  }
  virtual std::vector<std::string> ListPinned() {
    return std::vector<std::string>();
  }
  virtual std::vector<std::string> ListCatalogs() {
    return std::vector<std::string>();
  }
  virtual std::vector<std::string> ListVolatile() {
    return std::vector<std::string>();
  }
  virtual uint64_t GetMaxFileSize() { return 52428800; }
  virtual uint64_t GetCapacity() { return capacity; }
  virtual uint64_t GetSize() { return size; }
  virtual uint64_t GetSizePinned() { return 0; }
  virtual bool SetLimit(uint64_t /* limit */) { return false; }
  virtual uint64_t GetCleanupRate(uint64_t /* period_s */) { return 0; }
  virtual void Spawn() {}
  virtual pid_t GetPid() { return getpid(); }
  virtual uint32_t GetProtocolRevision() { return 0; }
  virtual void RegisterBackChannel(int /* back_channel */[2],
                                   const std::string & /* channel_id */) {}
  virtual void UnregisterBackChannel(int /* back_channel */[2],
                                     const std::string & /* channel_id */) {}

  LastCommand last_cmd;
  // Fill level and capacity that the getters answer. They are public so that a test can pretend
  // the cache is nearly full or tiny without storing anything.
  uint64_t size;
  uint64_t capacity;

 private:
  // Overwrites the whole record, so nothing of the previous command shows through. The parameter
  // size hides the member of that name: recording a command does not change the pretended fill
  // level.
  void Record(Command cmd, const shash::Any &hash, uint64_t size,
              const std::string &description, bool is_catalog) {
    last_cmd = LastCommand();
    last_cmd.cmd = cmd;
    last_cmd.hash = hash;
    last_cmd.size = size;
    last_cmd.description = description;
    last_cmd.is_catalog = is_catalog;
  }
};


// A cache that cannot store or deliver a byte.
class TestCacheManager : public CacheManager {
 public:
  // The defaults lead Open2Mem into its read error: a size of 1 makes it ask for a byte, which
  // Pread then denies. A NULL state is what makes SaveState end the process in the SaveState test.
  TestCacheManager()
      : state(NULL), type(kUnknownCacheManager), size_result(1),
        n_close(0) {
    // The old quota manager is deleted before its pointer is overwritten; otherwise it would leak.
    delete quota_mgr_;
    quota_mgr_ = new TestQuotaManager();
  }
  virtual CacheManagerIds id() { return type; }
  virtual std::string Describe() { return "test\n"; }
  virtual bool AcquireQuotaManager(QuotaManager * /* quota_mgr */) {
    return false;
  }
  // A real descriptor, so that a caller which forgets to close it after an error changes the
  // descriptor count checked in the fixture's TearDown.
  virtual int Open(const LabeledObject & /* object */) {
    return open("/dev/null", O_RDONLY);
  }
  virtual int64_t GetSize(int /* fd */) { return size_result; }
  virtual int Close(int fd) {
    ++n_close;
    return close(fd);
  }
  virtual int64_t Pread(int /* fd */, void * /* buf */, uint64_t /* size */,
                        uint64_t /* offset */) {
    return -EIO;
  }
  virtual int Dup(int fd) { return fd; }
  virtual int Readahead(int /* fd */) { return 0; }
  // A transaction is a single int in the caller's memory: StartTxn stores the descriptor there and
  // AbortTxn closes it. The caller has to provide at least this many bytes.
  virtual uint32_t SizeOfTxn() { return sizeof(int); }
  virtual int StartTxn(const shash::Any & /* id */, uint64_t /* size */,
                       void *txn) {
    const int fd = open("/dev/null", O_RDONLY);
    assert(fd >= 0);
    *static_cast<int *>(txn) = fd;
    return 0;
  }
  virtual int CtrlTxn(const Label & /* label */, const int /* flags */,
                      void * /* txn */) {
    return 0;
  }
  // Makes CommitFromMem fail after the transaction has started, so the helper has to clean up
  // through AbortTxn.
  virtual int64_t Write(const void * /* buf */, uint64_t /* sz */,
                        void * /* txn */) {
    return -EIO;
  }
  virtual int Reset(void * /* txn */) { return 0; }
  virtual int AbortTxn(void *txn) { return close(*static_cast<int *>(txn)); }
  virtual int OpenFromTxn(void * /* txn */) {
    return open("/dev/null", O_RDONLY);
  }
  virtual int CommitTxn(void * /* txn */) { return 0; }
  virtual void Spawn() {}

  // Handed out by DoSaveState as the saved state. The SaveState test sets it to the manager's own
  // address, which DoRestoreState and DoFreeState recognise.
  void *state;
  CacheManagerIds type;
  // What GetSize answers
  int64_t size_result;
  // Counts the calls to Close, so that a test can tell one close from none or two.
  unsigned n_close;

 protected:
  virtual void *DoSaveState() { return state; }
  // The two negative answers are told apart by the caller: -1 means that the pointer from
  // DoSaveState came back unchanged, -2 that some other pointer arrived.
  virtual int DoRestoreState(void *data) { return (data == this) ? -1 : -2; }
  virtual bool DoFreeState(void *data) { return data == this; }
};

}  // anonymous namespace


class T_CacheManager : public ::testing::Test {
 protected:
  T_CacheManager() : cache_mgr_(NULL), alien_cache_mgr_(NULL), used_fds_(0) {}

  // The descriptor count is taken before anything is opened, as it is the reference for TearDown.
  // Both managers work on the same directory; the last argument turns on reference counting of
  // descriptors, on which the Dup and SaveState tests rest.
  virtual void SetUp() {
    used_fds_ = GetNoUsedFds();
    tmp_path_ = CreateTempDir("./kelvo_ut_cache_manager");
    ASSERT_FALSE(tmp_path_.empty());
    cache_mgr_ = PosixCacheManager::Create(
        tmp_path_, false, PosixCacheManager::kRenameNormal, true);
    ASSERT_TRUE(cache_mgr_ != NULL);
    alien_cache_mgr_ = PosixCacheManager::Create(
        tmp_path_, true, PosixCacheManager::kRenameNormal, true);
    ASSERT_TRUE(alien_cache_mgr_ != NULL);

    ASSERT_TRUE(cache_mgr_->CommitFromMem(
        CacheManager::LabeledObject(hash_null_), NULL, 0));
    const unsigned char buf = 'A';
    // The ids are picked by hand and are not digests of the content, so a test can name an object
    // without computing anything. They differ in the first digest byte.
    hash_one_.digest[0] = 1;
    ASSERT_TRUE(cache_mgr_->CommitFromMem(
        CacheManager::LabeledObject(hash_one_), &buf, 1));
    hash_page_.digest[0] = 2;
    unsigned char *page = static_cast<unsigned char *>(scalloc(4096, 1));
    const bool retval = cache_mgr_->CommitFromMem(
        CacheManager::LabeledObject(hash_page_), page, 4096);
    // Freed before the result is asserted, because a failing ASSERT returns from SetUp at once and
    // would leak the page.
    free(page);
    ASSERT_TRUE(retval);
  }

  // The managers go first, so that descriptors they hold themselves are closed before the count is
  // compared with the one from SetUp.
  virtual void TearDown() {
    delete cache_mgr_;
    delete alien_cache_mgr_;
    struct stat info;
    // The txn directory must exist at the end, so tests that remove it create it again. A link
    // count of 2 stands for the name in the parent and the directory's own dot entry: no
    // subdirectory is left. Plain files do not raise this count, which is why NumTxnFiles exists.
    EXPECT_EQ(0, stat((tmp_path_ + "/txn").c_str(), &info));
    EXPECT_EQ(2U, info.st_nlink);
    if (!tmp_path_.empty()) RemoveTree(tmp_path_);
    EXPECT_EQ(used_fds_, GetNoUsedFds());
  }

  // The manager owns the double afterwards.
  static TestQuotaManager *InstallTestQuota(CacheManager *mgr) {
    TestQuotaManager *quota_mgr = new TestQuotaManager();
    // The previous quota manager dies here. A pointer from an earlier call for the same manager
    // dangles from now on and has to be replaced by the new return value.
    delete mgr->quota_mgr_;
    mgr->quota_mgr_ = quota_mgr;
    return quota_mgr;
  }
  // Changes how a live manager moves files in place, so one test can compare the ways on the same
  // stored objects. Transactions should be started after the switch: where the temporary file lies
  // depends on it.
  static void SetRenameWorkaround(PosixCacheManager *mgr,
                                  PosixCacheManager::RenameWorkarounds w) {
    mgr->rename_workaround_ = w;
  }
  // Used to take a manager back to read-write after TearDown2ReadOnly, so that one test can run
  // several switches.
  static void SetCacheMode(PosixCacheManager *mgr,
                           PosixCacheManager::CacheModes mode) {
    mgr->cache_mode_ = mode;
  }
  static int Rename(PosixCacheManager *mgr, const std::string &from,
                    const std::string &to) {
    return mgr->Rename(from.c_str(), to.c_str());
  }
  // Gives a view of the transaction inside the caller's raw buffer. It is meaningful between
  // StartTxn and the commit or abort.
  static PosixCacheManager::Transaction *GetTxn(void *txn) {
    return static_cast<PosixCacheManager::Transaction *>(txn);
  }

  // Shared between a test's stack frame and the thread running MainTearDown. The frame must not be
  // left before the thread is joined, as the thread writes finished last. The flag is atomic
  // because it is polled while the thread runs.
  struct TearDownCb {
    explicit TearDownCb(PosixCacheManager *m) : mgr(m), finished(false) {}
    PosixCacheManager *mgr;
    std::atomic<bool> finished;
  };

  static void *MainTearDown(void *data) {
    TearDownCb *cb = static_cast<TearDownCb *>(data);
    cb->mgr->TearDown2ReadOnly();
    cb->finished = true;
    return NULL;
  }

  // True if the switch did not finish within timeout ms; the thread is
  // then cancelled and joined, so that it never writes the record late.
  static bool TearDownTimedOut(PosixCacheManager *cache_mgr,
                               unsigned timeout) {
    TearDownCb cb(cache_mgr);
    pthread_t thread;
    int retval = pthread_create(&thread, NULL, MainTearDown, &cb);
    assert(retval == 0);
    // Polls in steps of 50 ms. With a timeout of 500 the loop gives up when elapsed reaches 550,
    // after eleven sleeps, so elapsed alone tells both exits apart below. A switch that completes
    // during the last sleep counts as timed out.
    unsigned elapsed = 0;
    while (!cb.finished) {
      SafeSleepMs(50);
      elapsed += 50;
      if (elapsed > timeout) break;
    }
    if (elapsed <= timeout) {
      pthread_join(thread, NULL);
      return false;
    }
    // Cancellation is deferred by default: the thread stops at its next cancellation point, and
    // the join waits for that. Without the join, cb would leave scope while the thread may still
    // use it.
    retval = pthread_cancel(thread);
    assert(retval == 0);
    pthread_join(thread, NULL);
    return true;
  }

  // Number of entries in the txn directory, where transactions keep their files before the commit
  // in normal rename mode.
  unsigned NumTxnFiles() {
    std::vector<std::string> names;
    std::vector<mode_t> modes;
    EXPECT_TRUE(ListDirectory(tmp_path_ + "/txn", &names, &modes));
    return names.size();
  }

  std::string CachePath(const shash::Any &id) {
    return tmp_path_ + "/" + id.MakePath();
  }

  PosixCacheManager *cache_mgr_;
  // Created with the second argument true on the same directory as cache_mgr_. Its commits leave
  // files with mode 0660 where those of cache_mgr_ have 0600.
  PosixCacheManager *alien_cache_mgr_;
  std::string tmp_path_;
  shash::Any hash_null_;
  shash::Any hash_one_;
  shash::Any hash_page_;
  unsigned used_fds_;
};


TEST_F(T_CacheManager, TestQuotaManagerDouble) {
  // The double's own rules, on which the other tests rest
  TestQuotaManager quota_mgr;
  // "catalog fail" is refused since just the end counts, "failx" passes since the word is not at
  // the end, and "FAIL" passes since case counts.
  const struct {
    const char *description;
    bool expected;
  } cases[] = {
      {"fail", false}, {"catalog fail", false}, {"FAIL", true},
      {"failx", true}, {"", true},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].expected,
              quota_mgr.Pin(hash_one_, 1, cases[i].description, true))
        << cases[i].description;
  }
  // The pins before this one recorded is_catalog as true and had descriptions; the checks below
  // show that a later command wipes both.
  quota_mgr.Touch(hash_null_);
  EXPECT_EQ(TestQuotaManager::kCmdTouch, quota_mgr.last_cmd.cmd);
  EXPECT_EQ("", quota_mgr.last_cmd.description);
  EXPECT_FALSE(quota_mgr.last_cmd.is_catalog);
}

TEST_F(T_CacheManager, ChecksumFd) {
  shash::Any hash(shash::kSha1);
  // A number far above what the test process has open, so the read fails with EBADF and no hash is
  // computed.
  EXPECT_EQ(-EBADF, cache_mgr_->ChecksumFd(1000000, &hash));

  // The expected values depend on the stored bytes, not on the ids. The variable hash is reused as
  // output in each round; being of type SHA-1 it selects the algorithm.
  const struct {
    shash::Any id;
    const char *checksum;
  } cases[] = {
      {hash_null_, "e8ec3d88b62ebf526e4e5a4ff6162a3aa48a6b78"},
      {hash_one_, "0bbd725a1003cd41b89b209f70e514f12f2a1062"},
      // An exact multiple of the block size reads one more, empty block
      {hash_page_, "54b34b84872a06a373967f68726e29353d3fe7b2"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const int fd = cache_mgr_->Open(CacheManager::LabeledObject(cases[i].id));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, cache_mgr_->ChecksumFd(fd, &hash));
    EXPECT_EQ(cases[i].checksum, hash.ToString());
    cache_mgr_->Close(fd);
  }
}

TEST_F(T_CacheManager, CommitFromMem) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  const unsigned char buf = '1';
  EXPECT_TRUE(
      cache_mgr_->CommitFromMem(CacheManager::LabeledObject(rnd_hash), &buf, 1));
  // Open2Mem allocates the buffer and hands it over; the caller frees it.
  unsigned char *retrieve_buf;
  uint64_t retrieve_size;
  EXPECT_TRUE(cache_mgr_->Open2Mem(CacheManager::LabeledObject(rnd_hash),
                                   &retrieve_buf, &retrieve_size));
  EXPECT_EQ(1U, retrieve_size);
  EXPECT_EQ('1', retrieve_buf[0]);
  free(retrieve_buf);

  // Its StartTxn succeeds and its Write answers -EIO, so the failure hits with a descriptor open.
  // A cleanup left out would show in TearDown.
  TestCacheManager faulty_cache;
  EXPECT_FALSE(faulty_cache.CommitFromMem(CacheManager::LabeledObject(rnd_hash),
                                          &buf, 1));

  // Without the object's directory the commit cannot move the file in place
  const std::string final_dir = CachePath(rnd_hash);
  // The random id can fall into the same two-digit directory as one of the fixture's objects, and
  // rmdir takes nothing but an empty directory. Hence the three objects go first, then the one
  // committed above, then the directory.
  EXPECT_EQ(0, unlink(CachePath(hash_null_).c_str()));
  EXPECT_EQ(0, unlink(CachePath(hash_one_).c_str()));
  EXPECT_EQ(0, unlink(CachePath(hash_page_).c_str()));
  EXPECT_EQ(0, unlink(final_dir.c_str()));
  EXPECT_EQ(0, rmdir(GetParentPath(final_dir).c_str()));
  EXPECT_FALSE(
      cache_mgr_->CommitFromMem(CacheManager::LabeledObject(rnd_hash), &buf, 1));
}

TEST_F(T_CacheManager, Open2Mem) {
  unsigned char *retrieve_buf;
  uint64_t retrieve_size;
  // An id under which nothing was stored: the open fails before the outputs matter.
  EXPECT_FALSE(
      cache_mgr_->Open2Mem(CacheManager::LabeledObject(shash::Any(shash::kMd5)),
                           &retrieve_buf, &retrieve_size));
  // An empty object is a success with a NULL buffer. A caller must go by the return value and not
  // take NULL for an error; there is nothing to free.
  EXPECT_TRUE(cache_mgr_->Open2Mem(CacheManager::LabeledObject(hash_null_),
                                   &retrieve_buf, &retrieve_size));
  EXPECT_EQ(0U, retrieve_size);
  EXPECT_TRUE(retrieve_buf == NULL);
  EXPECT_TRUE(cache_mgr_->Open2Mem(CacheManager::LabeledObject(hash_one_),
                                   &retrieve_buf, &retrieve_size));
  EXPECT_EQ(1U, retrieve_size);
  EXPECT_EQ('A', retrieve_buf[0]);
  free(retrieve_buf);

  // The read fails: the buffer goes, both outputs are reset, the descriptor
  // is closed (the fixture counts descriptors)
  TestCacheManager faulty_cache;
  EXPECT_FALSE(faulty_cache.Open2Mem(CacheManager::LabeledObject(hash_one_),
                                     &retrieve_buf, &retrieve_size));
  EXPECT_EQ(0U, retrieve_size);
  EXPECT_TRUE(retrieve_buf == NULL);

  // The size cannot be told: a failure, not the end of the process
  faulty_cache.size_result = -EIO;
  // The failed read above went through Close as well, so the counter starts over to isolate the
  // next call.
  faulty_cache.n_close = 0;
  EXPECT_FALSE(faulty_cache.Open2Mem(CacheManager::LabeledObject(hash_one_),
                                     &retrieve_buf, &retrieve_size));
  EXPECT_EQ(0U, retrieve_size);
  EXPECT_TRUE(retrieve_buf == NULL);
  EXPECT_EQ(1U, faulty_cache.n_close);
}

TEST_F(T_CacheManager, OpenPinned) {
  shash::Any rnd_hash(shash::kSha1);
  rnd_hash.Randomize();
  CacheManager::Label label;
  // The pinned flag alone adds no prefix to the description, so the path "fail" set further down
  // reaches the quota double unchanged and is refused.
  label.flags |= CacheManager::kLabelPinned;
  EXPECT_EQ(-ENOENT,
            cache_mgr_->OpenPinned(CacheManager::LabeledObject(rnd_hash, label)));

  // Installed after the lookup of the absent object, so last_cmd starts from kCmdUnknown and the
  // pin seen below comes from the successful open.
  TestQuotaManager *quota_mgr = InstallTestQuota(cache_mgr_);
  int fd =
      cache_mgr_->OpenPinned(CacheManager::LabeledObject(hash_null_, label));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(TestQuotaManager::kCmdPin, quota_mgr->last_cmd.cmd);
  EXPECT_EQ(hash_null_, quota_mgr->last_cmd.hash);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  quota_mgr->Unpin(hash_null_);

  // A refused pin closes the descriptor it had opened
  label.path = "fail";
  EXPECT_EQ(-ENOSPC, cache_mgr_->OpenPinned(
                         CacheManager::LabeledObject(hash_null_, label)));
}

TEST_F(T_CacheManager, AbortTxn) {
  // The buffer lies on the test's stack and is released when the test returns. StartTxn sets it up
  // anew, so it can serve one transaction after another once the previous one was committed or
  // aborted, but not two at a time; those need two buffers.
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  EXPECT_GE(cache_mgr_->StartTxn(hash_null_, 0, txn), 0);
  EXPECT_EQ(0, cache_mgr_->AbortTxn(txn));

  EXPECT_GE(cache_mgr_->StartTxn(hash_one_, 0, txn), 0);
  // Takes the transaction's file away behind the manager's back, which is why the abort reports
  // ENOENT. The directory is made again because TearDown looks at it.
  EXPECT_TRUE(RemoveTree(tmp_path_ + "/txn"));
  EXPECT_EQ(0, mkdir((tmp_path_ + "/txn").c_str(), 0700));
  // Still closes the descriptor
  EXPECT_EQ(-ENOENT, cache_mgr_->AbortTxn(txn));
}

TEST_F(T_CacheManager, Close) {
  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(hash_null_));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  // A descriptor that was closed is no longer accepted, so a double close is reported instead of
  // passing as a success.
  EXPECT_EQ(-EBADF, cache_mgr_->Close(fd));
}

TEST_F(T_CacheManager, CommitTxn) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  ASSERT_EQ(-ENOENT, cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash)));

  // A transaction that writes nothing is valid when size 0 was announced, and yields an empty
  // object.
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 0, txn), 0);
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
  int fd = cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->GetSize(fd));
  EXPECT_EQ(0, cache_mgr_->Close(fd));

  // A second commit under the same id replaces the object
  unsigned char buf = 'A';
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 1, txn), 0);
  EXPECT_EQ(1, cache_mgr_->Write(&buf, 1, txn));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
  fd = cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(1, cache_mgr_->GetSize(fd));
  // Cleared so that the 'A' compared below can come from nowhere but the read. The same is done
  // before other reads that reuse the write buffer.
  buf = 0;
  EXPECT_EQ(1, cache_mgr_->Pread(fd, &buf, 1, 0));
  EXPECT_EQ('A', buf);
  EXPECT_EQ(0, cache_mgr_->Close(fd));

  struct stat info;
  EXPECT_EQ(0, stat(CachePath(rnd_hash).c_str(), &info));
  // The mask 01777 keeps the permission and sticky bits and drops the file type, which st_mode
  // also carries.
  EXPECT_EQ(0600U, info.st_mode & 01777);

  // Replaces the object in the shared directory: the mode belongs to the manager that commits, not
  // to the file that was there before.
  EXPECT_GE(alien_cache_mgr_->StartTxn(rnd_hash, 0, txn), 0);
  EXPECT_EQ(0, alien_cache_mgr_->CommitTxn(txn));
  EXPECT_EQ(0, stat(CachePath(rnd_hash).c_str(), &info));
  EXPECT_EQ(0660U, info.st_mode & 01777);
}

TEST_F(T_CacheManager, CommitTxnSizeMismatch) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  ASSERT_EQ(-ENOENT, cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash)));

  const unsigned char content = 'x';
  // Two bytes are announced and one is written. Write cannot object, as more might follow; the
  // commit compares both numbers, answers -EIO and moves the file to the quarantaine directory
  // under the id's text instead of storing it.
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 2, txn), 0);
  EXPECT_EQ(1, cache_mgr_->Write(&content, 1, txn));
  EXPECT_EQ(-EIO, cache_mgr_->CommitTxn(txn));
  EXPECT_EQ(-ENOENT, cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash)));

  unsigned char *buf;
  unsigned buf_size;
  EXPECT_TRUE(CopyPath2Mem(tmp_path_ + "/quarantaine/" + rnd_hash.ToString(),
                           &buf, &buf_size));
  EXPECT_EQ(1U, buf_size);
  EXPECT_EQ(content, buf[0]);
  free(buf);

  // An unknown size is never checked
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, CacheManager::kSizeUnknown, txn),
            0);
  EXPECT_EQ(1, cache_mgr_->Write(&content, 1, txn));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
}

TEST_F(T_CacheManager, CommitTxnQuotaNotifications) {
  TestQuotaManager *quota_mgr = InstallTestQuota(cache_mgr_);
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  const unsigned char buf[3] = {'x', 'x', 'x'};

  // The rows run in order under one id, so a successful row replaces the object of the previous
  // one; after the fourth it is 3 bytes long. Flags of -1 mean that CtrlTxn is not called, and the
  // default label gives a plain insert without a description. In the last row the double sees
  // "file catalog at fail", refuses the pin and the commit ends with ENOSPC. Sizes must not exceed
  // the three bytes of buf.
  const struct {
    uint64_t size;
    int flags;
    const char *path;
    int commit_result;
    TestQuotaManager::Command cmd;
    std::string description;
    bool is_catalog;
  } cases[] = {
      {1, -1, "", 0, TestQuotaManager::kCmdInsert, "", false},
      {1, CacheManager::kLabelVolatile, "desc0", 0,
       TestQuotaManager::kCmdInsertVolatile, "desc0", false},
      {2, CacheManager::kLabelPinned, "desc1", 0, TestQuotaManager::kCmdPin,
       "desc1", false},
      {3, CacheManager::kLabelCatalog, "desc2", 0, TestQuotaManager::kCmdPin,
       "file catalog at desc2", true},
      // The pin is refused before anything is moved in place
      {0, CacheManager::kLabelCatalog, "fail", -ENOSPC,
       TestQuotaManager::kCmdPin, "file catalog at fail", true},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, cases[i].size, txn), 0);
    if (cases[i].flags >= 0) {
      CacheManager::Label label;
      label.flags = cases[i].flags;
      label.path = cases[i].path;
      cache_mgr_->CtrlTxn(label, 0, txn);
    }
    EXPECT_EQ(static_cast<int64_t>(cases[i].size),
              cache_mgr_->Write(buf, cases[i].size, txn));
    EXPECT_EQ(cases[i].commit_result, cache_mgr_->CommitTxn(txn)) << i;
    EXPECT_EQ(cases[i].cmd, quota_mgr->last_cmd.cmd) << i;
    EXPECT_EQ(rnd_hash, quota_mgr->last_cmd.hash) << i;
    EXPECT_EQ(cases[i].size, quota_mgr->last_cmd.size) << i;
    EXPECT_EQ(cases[i].description, quota_mgr->last_cmd.description) << i;
    EXPECT_EQ(cases[i].is_catalog, quota_mgr->last_cmd.is_catalog) << i;
  }
  // The refused catalog did not replace the stored object
  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash));
  EXPECT_EQ(3, cache_mgr_->GetSize(fd));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_CacheManager, CommitTxnRenameFail) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  ASSERT_EQ(-ENOENT, cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash)));
  TestQuotaManager *quota_mgr = InstallTestQuota(cache_mgr_);

  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 0, txn), 0);
  CacheManager::Label label;
  label.flags = CacheManager::kLabelCatalog;
  label.path = "desc";
  cache_mgr_->CtrlTxn(label, 0, txn);
  // The transaction is already started, with its file in the txn directory, so removing the target
  // directory hits just the final move. The fixture's objects go first because the random id may
  // share its directory with one of them, and rmdir needs it empty.
  const std::string final_dir = GetParentPath(CachePath(rnd_hash));
  EXPECT_EQ(0, unlink(CachePath(hash_null_).c_str()));
  EXPECT_EQ(0, unlink(CachePath(hash_one_).c_str()));
  EXPECT_EQ(0, unlink(CachePath(hash_page_).c_str()));
  EXPECT_EQ(0, rmdir(final_dir.c_str()));

  // The pin is undone after the failed move
  EXPECT_EQ(-ENOENT, cache_mgr_->CommitTxn(txn));
  // Catalogs are pinned before the move. If that entry stayed, the quota manager would account for
  // an object that is not in the cache.
  EXPECT_EQ(TestQuotaManager::kCmdRemove, quota_mgr->last_cmd.cmd);
  EXPECT_EQ(rnd_hash, quota_mgr->last_cmd.hash);
  // A failed move also removes the transaction's file; otherwise it would take up space with
  // nobody to claim it.
  EXPECT_EQ(0U, NumTxnFiles());
}

TEST_F(T_CacheManager, CommitTxnFlushFail) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  ASSERT_EQ(-ENOENT, cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash)));

  const int fd = cache_mgr_->StartTxn(rnd_hash, 1, txn);
  EXPECT_GE(fd, 0);
  const unsigned char buf = 'A';
  EXPECT_EQ(1, cache_mgr_->Write(&buf, 1, txn));
  // StartTxn returns the transaction's own descriptor. Write has accepted the byte but still holds
  // it in its buffer, so the closed descriptor is noticed when the commit flushes.
  EXPECT_EQ(0, close(fd));
  EXPECT_EQ(-EBADF, cache_mgr_->CommitTxn(txn));
  EXPECT_EQ(-ENOENT, cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash)));
}

TEST_F(T_CacheManager, Create) {
  const std::string path = tmp_path_ + "/test";
  MkdirDeep(path, 0700, true);
  // The path exists but is not a directory, so no cache tree can be made below it, with either
  // value of the second argument.
  EXPECT_TRUE(PosixCacheManager::Create("/dev/null", false) == NULL);
  EXPECT_TRUE(PosixCacheManager::Create("/dev/null", true) == NULL);

  PosixCacheManager *mgr = PosixCacheManager::Create(path, false);
  EXPECT_TRUE(mgr != NULL);
  struct stat info;
  // The object directories are named by two hex digits, and ff is the highest of them. The mask
  // 0x03FF is 01777 in octal, the permission and sticky bits.
  EXPECT_EQ(0, stat((path + "/ff").c_str(), &info));
  EXPECT_EQ(0700U, info.st_mode & 0x03FF);
  delete mgr;

  // The umask would take bits such as group write from the created directories and make the 0770
  // below depend on the environment. It applies to the whole process, so it is put back
  // afterwards.
  const mode_t mask_save = umask(0);
  const std::string path2 = path + "2";
  MkdirDeep(path2, 0700, true);
  mgr = PosixCacheManager::Create(path2, true);
  EXPECT_TRUE(mgr != NULL);
  EXPECT_EQ(0, stat((path2 + "/ff").c_str(), &info));
  EXPECT_EQ(0770U, info.st_mode & 0x03FF);
  delete mgr;
  umask(mask_save);

  // A cache of the old layout is refused although its tree is complete
  CopyPath2Path(CachePath(hash_null_), path + "/kelvocatalog.cache");
  EXPECT_TRUE(PosixCacheManager::Create(path, false) == NULL);
}

// Every algorithm's objects live at "<cache>/ab/cdef...<identifier>", the
// object's suffix left out, whatever the length of the cache directory's
// path: short, filling the buffer of an open exactly, one over, and far
// longer.  Commits put them there and opens find them.
TEST_F(T_CacheManager, ObjectPaths) {
  const shash::Algorithms algorithms[] = {shash::kMd5, shash::kSha1,
                                          shash::kRmd160, shash::kShake128};
  const shash::Suffix suffixes[] = {shash::kSuffixNone, shash::kSuffixCatalog,
                                    shash::kSuffixPartial,
                                    shash::kSuffixMicroCatalog};
  // An open needs the directory, a slash, the longest digest text with its
  // extra slash, and the terminator.
  const unsigned kOpenBuffer = 256;
  // Comes to 253 - kMaxHexSize characters for the directory. This length fills the buffer to the
  // last byte, and kFits + 1 is the first that does not fit.
  const unsigned kFits = kOpenBuffer - 1 - (shash::kMaxHexSize + 1) - 1;
  const unsigned lengths[] = {0, kFits, kFits + 1, 600};
  Prng prng;
  // A fixed seed, so that the ids are the same in each run and a failure can be repeated.
  prng.InitSeed(7);
  for (const unsigned length : lengths) {
    std::string dir = tmp_path_ + "/d";
    // Grows the path to exactly the wanted length with names short enough for the file system.
    // While more than 100 characters are open it adds 99, which leaves at least 2, enough for a
    // slash and one letter. From 50 to 600, for example: five times 99 leave 55, filled by a slash
    // and 54 letters. Just one open character at the start is added to the last name, as a slash
    // alone would not make a name.
    while (dir.length() < length) {
      const unsigned room = length - dir.length();
      dir += (room > 100) ? "/" + std::string(98, 'p')
                          : ((room > 1) ? "/" + std::string(room - 1, 'q')
                                        : std::string("r"));
    }
    // Length 0 stands for the path as it is. For the other lengths this fails when the sandbox
    // path is longer than wanted from the outset, so a case cannot run with the wrong length
    // unnoticed.
    ASSERT_TRUE(length == 0 || dir.length() == length);
    ASSERT_TRUE(MkdirDeep(dir, 0700, true));
    UniquePtr<PosixCacheManager> mgr(PosixCacheManager::Create(dir, false));
    ASSERT_TRUE(mgr.IsValid()) << dir.length();
    for (const shash::Algorithms algorithm : algorithms) {
      for (const shash::Suffix suffix : suffixes) {
        shash::Any id(algorithm, suffix);
        id.Randomize(&prng);
        // The suffix is part of the id but not of the path. The content written there names the
        // length and the id with its suffix, so reading a file left by another combination would
        // not pass the comparison.
        const std::string where = dir + "/" + id.MakePathWithoutSuffix();
        const std::string what = StringifyUint(dir.length()) + " " +
                                 id.ToStringWithSuffix();
        // Placed by hand, found by an open
        ASSERT_TRUE(SafeWriteToFile(what, where, 0600)) << what;
        const int fd = mgr->Open(CacheManager::LabeledObject(id));
        ASSERT_GE(fd, 0) << what;
        char buf[128];
        EXPECT_EQ(static_cast<int64_t>(what.length()),
                  mgr->Pread(fd, buf, sizeof(buf), 0)) << what;
        EXPECT_EQ(what, std::string(buf, what.length()));
        EXPECT_EQ(0, mgr->Close(fd));
        // Clears the place, so that the file read next must come from the commit and not from the
        // one placed by hand.
        ASSERT_EQ(0, unlink(where.c_str()));
        // Committed, found by hand
        ASSERT_TRUE(mgr->CommitFromMem(
            CacheManager::LabeledObject(id),
            reinterpret_cast<const unsigned char *>(what.data()),
            what.length())) << what;
        std::string stored;
        const int fd_stored = open(where.c_str(), O_RDONLY);
        EXPECT_GE(fd_stored, 0) << what;
        EXPECT_TRUE(SafeReadToString(fd_stored, &stored));
        close(fd_stored);
        EXPECT_EQ(what, stored);
      }
    }
  }
}

TEST_F(T_CacheManager, Dup) {
  EXPECT_EQ(-EBADF, cache_mgr_->Dup(-1));
  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(hash_null_));
  EXPECT_GE(fd, 0);
  // With reference counting a duplicate is the same number with one more reference. The first
  // close therefore leaves it usable, and the second one really closes it.
  const int fd_dup = cache_mgr_->Dup(fd);
  EXPECT_EQ(fd, fd_dup);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(0, cache_mgr_->GetSize(fd_dup));
  EXPECT_EQ(0, cache_mgr_->Close(fd_dup));
  EXPECT_EQ(-EBADF, cache_mgr_->GetSize(fd_dup));
}

TEST_F(T_CacheManager, GetSize) {
  int fd = cache_mgr_->Open(CacheManager::LabeledObject(hash_null_));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->GetSize(fd));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  fd = cache_mgr_->Open(CacheManager::LabeledObject(hash_one_));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(1, cache_mgr_->GetSize(fd));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(-EBADF, cache_mgr_->GetSize(fd));
}

TEST_F(T_CacheManager, Open) {
  TestQuotaManager *quota_mgr = InstallTestQuota(cache_mgr_);
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  EXPECT_EQ(-ENOENT, cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash)));
  // The open failed, so there is no use to report. A touch for an absent object would tell the
  // quota manager about something it cannot hold.
  EXPECT_EQ(TestQuotaManager::kCmdUnknown, quota_mgr->last_cmd.cmd);
  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(hash_null_));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(TestQuotaManager::kCmdTouch, quota_mgr->last_cmd.cmd);
  EXPECT_EQ(hash_null_, quota_mgr->last_cmd.hash);
}

TEST_F(T_CacheManager, OpenFromTxn) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  ASSERT_EQ(-ENOENT, cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash)));

  unsigned char buf = 'A';
  // Announces 2 bytes but writes 1 for now. The other one is used further down, where a second
  // write must still fit.
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 2, txn), 0);
  EXPECT_EQ(1, cache_mgr_->Write(&buf, 1, txn));
  int fd = cache_mgr_->OpenFromTxn(txn);
  EXPECT_GE(fd, 0);
  // The buffered byte was written out first
  EXPECT_EQ(1, cache_mgr_->GetSize(fd));
  buf = 0;
  EXPECT_EQ(1, cache_mgr_->Pread(fd, &buf, 1, 0));
  EXPECT_EQ('A', buf);
  EXPECT_EQ(0, cache_mgr_->Close(fd));

  // Reaches into the transaction to break it in two steps. Without its file the reopen by path
  // gives ENOENT. The byte written after that sits in the buffer, so with the descriptor closed
  // the next call fails at the flush, with EBADF, before it looks for the file.
  auto transaction = GetTxn(txn);
  EXPECT_EQ(0, unlink(transaction->tmp_path.c_str()));
  EXPECT_EQ(-ENOENT, cache_mgr_->OpenFromTxn(txn));
  EXPECT_EQ(1, cache_mgr_->Write(&buf, 1, txn));
  EXPECT_EQ(0, close(transaction->fd));
  EXPECT_EQ(-EBADF, cache_mgr_->OpenFromTxn(txn));
  // The result is ignored: file and descriptor are both gone, so the abort has errors to report.
  // It still has to be called to end the transaction.
  cache_mgr_->AbortTxn(txn);

  // Next to the final path, the same
  SetRenameWorkaround(cache_mgr_, PosixCacheManager::kRenameSamedir);
  buf = 'A';
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 1, txn), 0);
  EXPECT_EQ(1, cache_mgr_->Write(&buf, 1, txn));
  fd = cache_mgr_->OpenFromTxn(txn);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(1, cache_mgr_->GetSize(fd));
  buf = 0;
  EXPECT_EQ(1, cache_mgr_->Pread(fd, &buf, 1, 0));
  EXPECT_EQ('A', buf);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  cache_mgr_->AbortTxn(txn);

  // A handle from the transaction outlives the commit
  SetRenameWorkaround(cache_mgr_, PosixCacheManager::kRenameNormal);
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 1, txn), 0);
  buf = 'B';
  EXPECT_EQ(1, cache_mgr_->Write(&buf, 1, txn));
  fd = cache_mgr_->OpenFromTxn(txn);
  EXPECT_GE(fd, 0);
  // The commit moves the file to another name, but an open descriptor refers to the file itself,
  // so fd keeps reading the same data.
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
  buf = 0;
  EXPECT_EQ(1, cache_mgr_->Pread(fd, &buf, 1, 0));
  EXPECT_EQ('B', buf);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_CacheManager, Pread) {
  char buf[1024];
  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(hash_one_));
  EXPECT_GE(fd, 0);
  // Asking for more than there is gives what is there, here 1 of 1024 bytes. Reading from behind
  // the end gives 0 and not an error, and with size 0 the buffer may be NULL.
  EXPECT_EQ(1, cache_mgr_->Pread(fd, buf, 1024, 0));
  EXPECT_EQ('A', buf[0]);
  EXPECT_EQ(0, cache_mgr_->Pread(fd, buf, 1024, 1024));
  EXPECT_EQ(0, cache_mgr_->Pread(fd, buf, 0, 0));
  EXPECT_EQ(0, cache_mgr_->Pread(fd, NULL, 0, 0));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(-EBADF, cache_mgr_->Pread(fd, buf, 1, 0));
}

TEST_F(T_CacheManager, Readahead) {
  // Reads the whole object, also across several blocks. On tmpfs the
  // objects are in memory already: nothing is read, not even the
  // descriptor is looked at.
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  // 12295 bytes: three whole blocks and a short one of 7, so that a loop over blocks also meets an
  // incomplete last read.
  std::vector<unsigned char> data(3 * 4096 + 7, 'r');
  EXPECT_TRUE(cache_mgr_->CommitFromMem(CacheManager::LabeledObject(rnd_hash),
                                        &data[0], data.size()));
  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Readahead(fd));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  if (cache_mgr_->is_tmpfs()) {
    EXPECT_EQ(0, cache_mgr_->Readahead(fd));
    // The default sandbox is on disk: only one chosen by hand may be in
    // memory, and then the disk path is visibly left out.
    ASSERT_TRUE(getenv("KELVO_TEST_SCRATCH") != NULL)
        << "the default sandbox is on tmpfs: the disk path is not run";
    GTEST_SKIP() << "KELVO_TEST_SCRATCH is on tmpfs: the disk path is not run";
  }
  EXPECT_EQ(-EBADF, cache_mgr_->Readahead(fd));
}

TEST_F(T_CacheManager, Rename) {
  const std::string path_null = CachePath(hash_null_);
  const std::string path_one = CachePath(hash_one_);
  EXPECT_EQ(0, Rename(cache_mgr_, path_null, path_one));
  EXPECT_FALSE(FileExists(path_null));
  EXPECT_TRUE(FileExists(path_one));
  // Moving a file onto itself succeeds and must not remove it.
  EXPECT_EQ(0, Rename(cache_mgr_, path_one, path_one));
  EXPECT_TRUE(FileExists(path_one));
  EXPECT_EQ(-ENOENT, Rename(cache_mgr_, path_null, path_one));

  // The first move used up path_null. The copy makes both names exist again, which the link
  // variant needs to meet an existing target.
  EXPECT_TRUE(CopyPath2Path(path_one, path_null));
  SetRenameWorkaround(cache_mgr_, PosixCacheManager::kRenameLink);
  // An existing target is kept
  EXPECT_EQ(0, Rename(cache_mgr_, path_null, path_one));
  EXPECT_FALSE(FileExists(path_null));
  EXPECT_TRUE(FileExists(path_one));
  // With the target free, the link variant ends as a plain move does: the new name is there, the
  // old one gone.
  EXPECT_EQ(0, Rename(cache_mgr_, path_one, path_null));
  EXPECT_TRUE(FileExists(path_null));
  EXPECT_FALSE(FileExists(path_one));
  EXPECT_EQ(-ENOENT, Rename(cache_mgr_, path_one, path_null));
}

TEST_F(T_CacheManager, Reset) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  char large_buf[5000];
  memset(large_buf, 'x', sizeof(large_buf));
  large_buf[0] = 'A';

  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 5000, txn), 0);
  EXPECT_EQ(5000, cache_mgr_->Write(large_buf, 5000, txn));
  // 5000 bytes are more than one 4096-byte buffer, so part of them is already in the file. Reset
  // has to empty file and buffer and set the written count back to 0; otherwise the second 5000
  // would exceed the announced size and be refused.
  EXPECT_EQ(0, cache_mgr_->Reset(txn));
  EXPECT_EQ(5000, cache_mgr_->Write(large_buf, 5000, txn));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
  int fd = cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(5000, cache_mgr_->GetSize(fd));
  large_buf[0] = 0;
  EXPECT_EQ(1, cache_mgr_->Pread(fd, large_buf, 1, 0));
  EXPECT_EQ('A', large_buf[0]);
  cache_mgr_->Close(fd);

  // A retry that is shorter than the first attempt leaves no stale tail
  const char retry[] = "retried";
  // The size is left open because the two attempts differ in length; with a fixed one either the
  // first write or the commit would fail.
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, CacheManager::kSizeUnknown, txn),
            0);
  EXPECT_EQ(5000, cache_mgr_->Write(large_buf, 5000, txn));
  EXPECT_EQ(0, cache_mgr_->Reset(txn));
  EXPECT_EQ(7, cache_mgr_->Write(retry, 7, txn));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
  fd = cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(7, cache_mgr_->GetSize(fd));
  char read_back[16];
  EXPECT_EQ(7, cache_mgr_->Pread(fd, read_back, sizeof(read_back), 0));
  EXPECT_EQ("retried", std::string(read_back, 7));
  cache_mgr_->Close(fd);

  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 0, txn), 0);
  EXPECT_EQ(0, cache_mgr_->Reset(txn));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
  fd = cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->GetSize(fd));
  cache_mgr_->Close(fd);

  fd = cache_mgr_->StartTxn(rnd_hash, 0, txn);
  // Reset works on the file through the descriptor, so closing it makes the error visible even
  // with nothing written. The abort after it just ends the transaction.
  EXPECT_EQ(0, close(fd));
  EXPECT_EQ(-EBADF, cache_mgr_->Reset(txn));
  cache_mgr_->AbortTxn(txn);
}

TEST_F(T_CacheManager, StartTxn) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());

  int fd = cache_mgr_->StartTxn(rnd_hash, 0, txn);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->GetSize(fd));
  cache_mgr_->AbortTxn(txn);

  TestQuotaManager *quota_mgr = InstallTestQuota(cache_mgr_);
  // One byte above the largest file the quota manager takes, 52428801: refused before any data
  // arrives.
  EXPECT_EQ(-ENOSPC,
            cache_mgr_->StartTxn(rnd_hash, quota_mgr->GetMaxFileSize() + 1, txn));

  // A big object in a nearly full cache makes room first
  quota_mgr->size = quota_mgr->GetCapacity() - 1;
  fd = cache_mgr_->StartTxn(rnd_hash, PosixCacheManager::kBigFile + 1, txn);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(TestQuotaManager::kCmdCleanup, quota_mgr->last_cmd.cmd);
  EXPECT_EQ(quota_mgr->GetCapacity() / 2, quota_mgr->last_cmd.size);
  cache_mgr_->AbortTxn(txn);

  quota_mgr->size = 0;
  fd = cache_mgr_->StartTxn(rnd_hash, CacheManager::kSizeUnknown, txn);
  EXPECT_GE(fd, 0);
  cache_mgr_->AbortTxn(txn);

  // The rmdir succeeds because the aborts above left no file behind. In normal mode a start needs
  // this directory. With kRenameSamedir the file is created next to its final path, so the same
  // call works without it. The directory is restored at the end for TearDown.
  EXPECT_EQ(0, rmdir((tmp_path_ + "/txn").c_str()));
  EXPECT_EQ(-ENOENT, cache_mgr_->StartTxn(rnd_hash, 0, txn));
  SetRenameWorkaround(cache_mgr_, PosixCacheManager::kRenameSamedir);
  fd = cache_mgr_->StartTxn(rnd_hash, 0, txn);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->AbortTxn(txn));
  MkdirDeep(tmp_path_ + "/txn", 0700, true);
}

TEST_F(T_CacheManager, StartTxnCapacity) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  TestQuotaManager *quota_mgr = InstallTestQuota(cache_mgr_);

  // A capacity below a big announced object, as an unlimited quota on a
  // nearly full disk reports it: refused, nothing left in flight
  quota_mgr->capacity = PosixCacheManager::kBigFile;
  EXPECT_EQ(-ENOSPC,
            cache_mgr_->StartTxn(rnd_hash, PosixCacheManager::kBigFile + 1, txn));
  // No cleanup was asked for: emptying the cache could not make room for an object larger than the
  // whole capacity.
  EXPECT_EQ(TestQuotaManager::kCmdUnknown, quota_mgr->last_cmd.cmd);
  // The switch waits for running transactions. If the refused start were still counted as one, it
  // would not finish and this would time out.
  EXPECT_FALSE(TearDownTimedOut(cache_mgr_, test_wait::kMustHappenMs));

  // Small objects are not compared with the capacity
  SetCacheMode(cache_mgr_, PosixCacheManager::kCacheReadWrite);
  quota_mgr = InstallTestQuota(cache_mgr_);
  quota_mgr->capacity = 1;
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 2, txn), 0);
  EXPECT_EQ(0, cache_mgr_->AbortTxn(txn));
}

TEST_F(T_CacheManager, TearDown2ReadOnly) {
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  // With no transaction running the switch has nothing to wait for. From then on new ones are
  // refused.
  EXPECT_FALSE(TearDownTimedOut(cache_mgr_, test_wait::kMustHappenMs));
  EXPECT_EQ(-EROFS, cache_mgr_->StartTxn(hash_null_, 0, txn));

  SetCacheMode(cache_mgr_, PosixCacheManager::kCacheReadWrite);
  void *txn1 = alloca(cache_mgr_->SizeOfTxn());
  void *txn2 = alloca(cache_mgr_->SizeOfTxn());
  // Two transactions at once need two buffers. One is ended by an abort and the other by a commit:
  // both must lower the count the switch waits for, or it would hang here.
  EXPECT_GE(cache_mgr_->StartTxn(hash_null_, 0, txn1), 0);
  EXPECT_GE(cache_mgr_->StartTxn(hash_one_, 0, txn2), 0);
  EXPECT_EQ(0, cache_mgr_->AbortTxn(txn1));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn2));
  EXPECT_FALSE(TearDownTimedOut(cache_mgr_, test_wait::kMustHappenMs));

  SetCacheMode(cache_mgr_, PosixCacheManager::kCacheReadWrite);
  EXPECT_GE(cache_mgr_->StartTxn(hash_null_, 0, txn1), 0);
  EXPECT_GE(cache_mgr_->StartTxn(hash_one_, 0, txn2), 0);
  // The helper TearDownTimedOut is of no use here, since the test itself must end a transaction
  // while the switch is waiting. The thread is therefore handled by hand, and cb must stay alive
  // until the join.
  TearDownCb cb(cache_mgr_);
  pthread_t thread;
  const int retval = pthread_create(&thread, NULL, MainTearDown, &cb);
  assert(retval == 0);
  (void)retval;
  EXPECT_EQ(0, cache_mgr_->AbortTxn(txn1));
  // Time for the thread to reach the wait, and to finish wrongly if one ended transaction were
  // enough. The second is still open, so finished must be false.
  SafeSleepMs(100);
  EXPECT_FALSE(cb.finished);
  // Started before the switch, so it still commits
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn2));
  EXPECT_TRUE(test_wait::WaitUntil([&cb] { return cb.finished.load(); }));
  // If the wait gave up, the thread would not end by itself and the join would block; the cancel
  // lets the test fail instead of hang.
  if (!cb.finished) pthread_cancel(thread);
  pthread_join(thread, NULL);
}

TEST_F(T_CacheManager, TearDown2ReadOnlyTimeout) {
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  cache_mgr_->StartTxn(hash_null_, 0, txn);
  // The transaction stays open, so the switch cannot finish within 500 ms. The helper has
  // cancelled and joined its thread before the abort below lets the count drop.
  EXPECT_TRUE(TearDownTimedOut(cache_mgr_, 500));
  cache_mgr_->AbortTxn(txn);
}

TEST_F(T_CacheManager, Write) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  char page_buf[4096];
  char large_buf[10000];
  memset(page_buf, 'p', sizeof(page_buf));
  memset(large_buf, 'l', sizeof(large_buf));

  // 4096 + 10000 = 14096. One write fills a block exactly and the other spans several blocks and
  // ends within one. Writes of size 0 in between must leave the count alone, or the commit would
  // find a mismatch.
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 14096, txn), 0);
  EXPECT_EQ(4096, cache_mgr_->Write(page_buf, 4096, txn));
  EXPECT_EQ(10000, cache_mgr_->Write(large_buf, 10000, txn));
  EXPECT_EQ(0, cache_mgr_->Write(large_buf, 0, txn));
  EXPECT_EQ(0, cache_mgr_->Write(NULL, 0, txn));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
  int fd = cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(14096, cache_mgr_->GetSize(fd));
  char c;
  // Offset 4095 is the last byte of the first write and 4096 the first of the second, so a byte
  // lost or doubled at the seam shows here.
  EXPECT_EQ(1, cache_mgr_->Pread(fd, &c, 1, 4095));
  EXPECT_EQ('p', c);
  EXPECT_EQ(1, cache_mgr_->Pread(fd, &c, 1, 4096));
  EXPECT_EQ('l', c);
  cache_mgr_->Close(fd);

  fd = cache_mgr_->StartTxn(rnd_hash, 10000, txn);
  close(fd);
  // The data exceeds the buffer, so it has to go to the file during this call and the error is
  // reported here. A single byte would be accepted and fail later, as in CommitTxnFlushFail.
  EXPECT_EQ(-EBADF, cache_mgr_->Write(large_buf, 10000, txn));
  cache_mgr_->AbortTxn(txn);

  // Past the announced size by one byte; a write that fits still works
  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, 2, txn), 0);
  // With 2 announced: 1 is fine, 1 + 2 = 3 is refused, 1 + 1 = 2 is fine, 2 + 1 = 3 is refused. A
  // refused write stores and counts nothing, which is why the commit finds exactly 2 bytes.
  EXPECT_EQ(1, cache_mgr_->Write(large_buf, 1, txn));
  EXPECT_EQ(-EFBIG, cache_mgr_->Write(large_buf, 2, txn));
  EXPECT_EQ(1, cache_mgr_->Write(large_buf, 1, txn));
  EXPECT_EQ(-EFBIG, cache_mgr_->Write(large_buf, 1, txn));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
}

TEST_F(T_CacheManager, FlushShortWrite) {
  // A write that the file takes only in part (here: a file size limit)
  // keeps exactly the bytes not yet written of the buffer it stopped in and
  // writes them next time, whether the bytes went through the buffer or,
  // several buffers' worth at once, directly to the file
  const struct {
    // First case: the first 4096-byte buffer is flushed, the file takes 3096 and 1000 stay
    // buffered; the later flush brings the file to 4096. Second case: the file takes 6000, which
    // is within the second block; the remaining 8192 - 6000 = 2192 bytes of that block are kept,
    // and the flush brings it to 8192. Data after the block is not taken over.
    unsigned size;
    unsigned limit;
    unsigned on_disk;
  } cases[] = {{5000, 3096, 4096}, {13000, 6000, 8192}};
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    shash::Any rnd_hash;
    rnd_hash.Randomize();
    EXPECT_GE(
        cache_mgr_->StartTxn(rnd_hash, CacheManager::kSizeUnknown, txn), 0);
    std::vector<unsigned char> data(cases[c].size);
    // The period 253 does not divide 4096, so a block written twice, left out or put at a wrong
    // offset does not compare equal.
    for (unsigned i = 0; i < data.size(); ++i) data[i] = i % 253;

    struct rlimit saved_limit;
    ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &saved_limit));
    // Writing at the size limit raises SIGXFSZ, which ends the process by default. Ignored, it
    // turns into an ordinary error from the write.
    void (*saved_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = saved_limit;
    // Just the soft limit is lowered; the hard one stays, so an ordinary process may raise it
    // again.
    limit.rlim_cur = cases[c].limit;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &limit));
    const int64_t retval = cache_mgr_->Write(&data[0], data.size(), txn);
    // Limit and handler apply to the whole process, including a log file the test output may go
    // to. Both are put back before the first check that could print, and before the flush that has
    // to succeed.
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    signal(SIGXFSZ, saved_handler);
    EXPECT_EQ(-EIO, retval) << c;

    // Opening from the transaction flushes first. With the limit lifted this writes the bytes kept
    // back by the short write, and the file must then hold the exact start of data.
    const int fd = cache_mgr_->OpenFromTxn(txn);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(cases[c].on_disk, cache_mgr_->GetSize(fd)) << c;
    std::vector<unsigned char> out(cases[c].on_disk);
    EXPECT_EQ(cases[c].on_disk,
              cache_mgr_->Pread(fd, &out[0], out.size(), 0)) << c;
    EXPECT_EQ(0, memcmp(&data[0], &out[0], out.size())) << c;
    EXPECT_EQ(0, cache_mgr_->Close(fd));
    cache_mgr_->AbortTxn(txn);
  }
}

TEST_F(T_CacheManager, WriteCompare) {
  shash::Any rnd_hash;
  rnd_hash.Randomize();
  void *txn = alloca(cache_mgr_->SizeOfTxn());
  // 24 blocks of 4096 and a rest of 1696 bytes, so the data goes through both whole blocks and a
  // tail.
  const unsigned N = 100000;
  std::vector<unsigned char> large_buf(N);
  std::vector<unsigned char> receive_buf(N);
  Prng prng;
  prng.InitLocaltime();
  for (unsigned i = 0; i < N; ++i) large_buf[i] = prng.Next(128);

  EXPECT_GE(cache_mgr_->StartTxn(rnd_hash, N, txn), 0);
  EXPECT_EQ(static_cast<int64_t>(N), cache_mgr_->Write(&large_buf[0], N, txn));
  EXPECT_EQ(0, cache_mgr_->CommitTxn(txn));
  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(rnd_hash));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(static_cast<int64_t>(N), cache_mgr_->GetSize(fd));
  EXPECT_EQ(static_cast<int64_t>(N),
            cache_mgr_->Pread(fd, &receive_buf[0], N, 0));
  EXPECT_EQ(0, memcmp(&large_buf[0], &receive_buf[0], N));
  cache_mgr_->Close(fd);
}

TEST_F(T_CacheManager, SaveState) {
  TestCacheManager test_cache;
  const int fd_progress = open("/dev/null", O_WRONLY);
  ASSERT_GE(fd_progress, 0);
  // The state is still NULL here, which SaveState does not accept. The death happens in a child
  // process, so test_cache can be used further.
  ASSERT_DEATH(test_cache.SaveState(fd_progress), ".*");

  test_cache.state = &test_cache;
  void *data = test_cache.SaveState(fd_progress);
  EXPECT_TRUE(data != NULL);
  // The -1 is the answer of DoRestoreState for its own address: the pointer has passed through
  // save and restore unchanged.
  EXPECT_EQ(-1, test_cache.RestoreState(fd_progress, data));

  // Saved state carries the type of the manager that made it. Restoring or freeing it as another
  // type ends the process. The type is set back below because the real FreeState must match it
  // again.
  test_cache.type = kPosixCacheManager;
  ASSERT_DEATH(test_cache.RestoreState(fd_progress, data), ".*");
  ASSERT_DEATH(test_cache.FreeState(fd_progress, data), ".*");
  test_cache.type = kUnknownCacheManager;
  test_cache.FreeState(fd_progress, data);

  // With reference counting the table of open descriptors travels along
  // into the manager of the reloaded client
  const int fd = cache_mgr_->Open(CacheManager::LabeledObject(hash_one_));
  EXPECT_GE(fd, 0);
  data = cache_mgr_->SaveState(fd_progress);
  // Created without reference counting on purpose: when do_refcount() is true after the restore,
  // that came from the saved state.
  PosixCacheManager *new_mgr =
      PosixCacheManager::Create(tmp_path_, false,
                                PosixCacheManager::kRenameNormal, false);
  ASSERT_TRUE(new_mgr != NULL);
  EXPECT_EQ(-1, new_mgr->RestoreState(fd_progress, data));
  EXPECT_TRUE(new_mgr->do_refcount());
  // The old manager frees the state it made and is then deleted, while the new one goes on with
  // the restored table, so it must not depend on either. Afterwards it takes the place in
  // cache_mgr_ and is deleted by TearDown.
  cache_mgr_->FreeState(fd_progress, data);
  delete cache_mgr_;
  cache_mgr_ = new_mgr;
  // The same descriptor; of the two references one close keeps it open
  EXPECT_EQ(fd, cache_mgr_->Open(CacheManager::LabeledObject(hash_one_)));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(1, cache_mgr_->GetSize(fd));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(-EBADF, cache_mgr_->GetSize(fd));

  // Without reference counting, restored into one with it: it stays on,
  // with empty tables
  PosixCacheManager *plain_mgr =
      PosixCacheManager::Create(tmp_path_, false,
                                PosixCacheManager::kRenameNormal, false);
  ASSERT_TRUE(plain_mgr != NULL);
  data = plain_mgr->SaveState(fd_progress);
  EXPECT_EQ(-1, cache_mgr_->RestoreState(fd_progress, data));
  EXPECT_TRUE(cache_mgr_->do_refcount());
  // Getting the same descriptor twice proves that counting works from the empty table. Both
  // references are given back, so the descriptor is closed.
  const int fd1 = cache_mgr_->Open(CacheManager::LabeledObject(hash_one_));
  const int fd2 = cache_mgr_->Open(CacheManager::LabeledObject(hash_one_));
  EXPECT_EQ(fd1, fd2);
  EXPECT_EQ(0, cache_mgr_->Close(fd1));
  EXPECT_EQ(0, cache_mgr_->Close(fd2));
  plain_mgr->FreeState(fd_progress, data);
  delete plain_mgr;
  close(fd_progress);
}

TEST_F(T_CacheManager, LabelDescription) {
  // The rows with two flags fix which one decides: certificate before metainfo, metainfo before
  // history, history before chunked. Pinned and volatile alone change nothing, and a catalog that
  // is also pinned is still described as a catalog.
  const struct {
    int flags;
    const char *description;
  } cases[] = {
      {0, "p"},
      {CacheManager::kLabelPinned, "p"},
      {CacheManager::kLabelVolatile, "p"},
      {CacheManager::kLabelCatalog | CacheManager::kLabelPinned,
       "file catalog at p"},
      {CacheManager::kLabelCertificate | CacheManager::kLabelMetainfo,
       "certificate for p"},
      {CacheManager::kLabelMetainfo | CacheManager::kLabelHistory,
       "metainfo for p"},
      {CacheManager::kLabelHistory | CacheManager::kLabelChunked,
       "tag database for p"},
      {CacheManager::kLabelChunked, "Part of p"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    CacheManager::Label label;
    label.flags = cases[i].flags;
    label.path = "p";
    EXPECT_EQ(cases[i].description, label.GetDescription()) << i;
  }
}

TEST_F(T_CacheManager, BackChannels) {
  // Unlike the double it accepts the description "fail", and its capacity is the largest uint64_t,
  // so a comparison with it refuses no size.
  NoopQuotaManager noop;
  EXPECT_TRUE(noop.Pin(hash_one_, 1, "fail", true));
  EXPECT_EQ(uint64_t(-1), noop.GetCapacity());

  // A channel whose reader is gone goes; a full one stays; the rest are
  // closed with the quota manager
  class ChannelQuotaManager : public TestQuotaManager {
   public:
    // Writes straight into the inherited table, as RegisterBackChannel is overridden with an empty
    // body in the double. The quota manager owns the descriptor from here on.
    void Add(const std::string &name, int fd) {
      back_channels_[shash::Md5(shash::AsciiPtr(name))] = fd;
    }
    size_t NumChannels() { return back_channels_.size(); }
  };
  ChannelQuotaManager *quota_mgr = new ChannelQuotaManager();
  int pipe_gone[2];
  int pipe_full[2];
  ASSERT_EQ(0, pipe(pipe_gone));
  ASSERT_EQ(0, pipe(pipe_full));
  // With its read end closed, a write to this pipe fails with EPIPE.
  close(pipe_gone[0]);
  // Without O_NONBLOCK the filling loop below would block for good once the pipe is full. With it
  // the last write returns -1 and the loop ends, and the broadcast later gets EAGAIN instead of
  // waiting for a reader.
  fcntl(pipe_full[1], F_SETFL, O_NONBLOCK);
  std::vector<char> filler(1 << 16, 'F');
  while (write(pipe_full[1], &filler[0], filler.size()) > 0) {
  }
  quota_mgr->Add("gone", pipe_gone[1]);
  quota_mgr->Add("full", pipe_full[1]);
  // The write to the pipe without a reader also raises SIGPIPE, which would end the test process
  // by default.
  void (*saved_handler)(int) = signal(SIGPIPE, SIG_IGN);
  quota_mgr->BroadcastBackchannels("R");
  signal(SIGPIPE, saved_handler);
  // "gone" was dropped from the table and "full" kept: a reader that is slow is still there and
  // must hear the next message.
  EXPECT_EQ(1U, quota_mgr->NumChannels());
  delete quota_mgr;
  // The write end was closed: the reader sees the end after the filler
  fcntl(pipe_full[0], F_SETFL, O_NONBLOCK);
  // Drains the filler. The read end is non-blocking so that a write end left open would give -1 in
  // the check below instead of a hang; 0 means that the last writer has closed.
  while (read(pipe_full[0], &filler[0], filler.size()) > 0) {
  }
  EXPECT_EQ(0, read(pipe_full[0], &filler[0], 1));
  close(pipe_full[0]);
}
