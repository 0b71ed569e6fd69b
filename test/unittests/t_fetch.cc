#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/backoff.h"
#include "kelvo/cache.h"
#include "kelvo/cache_posix.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/fetch.h"
#include "kelvo/network/download.h"
#include "kelvo/statistics.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/testutil.h"

namespace kelvo {

// A cache manager whose answers the tests switch between success and failure.
class BuggyCacheManager : public CacheManager {
 public:
  BuggyCacheManager()
      : open_2nd_try(false),
        allow_open(false),
        stall_in_ctrltxn(false),
        waiting_in_ctrltxn(0),
        continue_ctrltxn(0),
        allow_open_from_txn(false) {}
  virtual CacheManagerIds id() { return kUnknownCacheManager; }
  virtual std::string Describe() { return "test\n"; }
  virtual bool AcquireQuotaManager(QuotaManager *) { return false; }
  virtual ~BuggyCacheManager() {}
  // With open_2nd_try set, the first call misses and turns allow_open on, so the next call
  // succeeds. This imitates an object that arrives in the cache between two lookups of the same
  // fetch.
  virtual int Open(const LabeledObject &) {
    if (allow_open) return open("/dev/null", O_RDONLY);
    if (open_2nd_try) allow_open = true;
    return -ENOENT;
  }
  virtual int64_t GetSize(int) { return 0; }
  virtual int Close(int fd) { return close(fd); }
  virtual int64_t Pread(int, void *, uint64_t, uint64_t) { return -EIO; }
  // The error codes differ on purpose between the calls: -ENOENT comes from Open, -EROFS from Dup
  // and -EBADF from OpenFromTxn. A test can thus tell from the result of Fetch which path was
  // taken, so keep them distinct.
  virtual int Dup(int) { return -EROFS; }
  virtual int Readahead(int) { return 0; }
  // The caller provides this much memory per transaction. It holds nothing but the descriptor that
  // StartTxn opens and that CommitTxn or AbortTxn closes.
  virtual uint32_t SizeOfTxn() { return sizeof(int); }
  virtual int StartTxn(const shash::Any &, uint64_t, void *txn) {
    const int fd = open("/dev/null", O_RDONLY);
    assert(fd >= 0);
    *static_cast<int *>(txn) = fd;
    return 0;
  }
  virtual int CtrlTxn(const Label &, const int, void *) {
    // Counts itself as waiting, then spins until a test thread raises continue_ctrltxn. The main
    // thread watches the waiting counter to know that a download is in progress.
    if (stall_in_ctrltxn) {
      atomic_inc32(&waiting_in_ctrltxn);
      while (atomic_read32(&continue_ctrltxn) == 0) {
      }
      atomic_dec32(&waiting_in_ctrltxn);
    }
    return 0;
  }
  virtual int64_t Write(const void *, uint64_t sz, void *) {
    // The data is dropped, but the full size is reported, because a smaller number would look like
    // a failed write.
    return static_cast<int64_t>(sz);
  }
  virtual int Reset(void *) { return 0; }
  virtual int AbortTxn(void *txn) { return close(*static_cast<int *>(txn)); }
  virtual int OpenFromTxn(void *txn) {
    // Hands out a duplicate, so the result stays open when CommitTxn closes the transaction's own
    // descriptor.
    if (allow_open_from_txn) return dup(*static_cast<int *>(txn));
    return -EBADF;
  }
  virtual int CommitTxn(void *txn) { return close(*static_cast<int *>(txn)); }
  virtual void Spawn() {}

  bool open_2nd_try;
  bool allow_open;
  bool stall_in_ctrltxn;
  atomic_int32 waiting_in_ctrltxn;
  atomic_int32 continue_ctrltxn;
  bool allow_open_from_txn;
};

class T_Fetcher : public ::testing::Test {
 public:
  // These aliases and the static functions below are public because the thread functions, which
  // are not members of the fixture, use them too.
  typedef Fetcher::ThreadLocalStorage Tls;
  typedef Fetcher::ThreadQueues QueueMap;

  T_Fetcher()
      : fetcher_(NULL),
        external_fetcher_(NULL),
        cache_mgr_(NULL),
        download_mgr_(NULL),
        used_fds_(0),
        backoff_throttle_(32, 2000, 10000) {}

  // Access to the fetcher's internals for the tests and their threads.
  static Tls *GetTls(Fetcher *f) { return f->GetTls(); }
  static size_t NumTlsBlocks(Fetcher *f) { return f->tls_blocks_.size(); }
  static QueueMap *Queues(Fetcher *f) {
    return &f->queues_download_;
  }
  static pthread_mutex_t *QueuesLock(Fetcher *f) {
    return f->lock_queues_download_;
  }
  static CacheManager *CacheMgr(Fetcher *f) { return f->cache_mgr_; }
  static void Signal(Fetcher *f, int fd, const shash::Any &id,
                     Tls *tls) {
    f->SignalWaitingThreads(fd, id, tls);
  }

 protected:
  // Puts an object below the host's data directory, at the path made from its hash. The hash
  // covers the bytes as stored, so with compress set it is the hash of the compressed form, and
  // the same content gets different hashes with and without compression. The caller sets the
  // algorithm in hash beforehand.
  void StoreObject(const std::string &content, shash::Any *hash,
                   bool compress) {
    void *zbuf = NULL;
    uint64_t zsize = 0;
    const unsigned char *data =
        reinterpret_cast<const unsigned char *>(content.data());
    uint64_t size = content.size();
    if (compress) {
      ASSERT_TRUE(zlib::CompressMem2Mem(content.data(), content.size(), &zbuf,
                                        &zsize));
      data = static_cast<unsigned char *>(zbuf);
      size = zsize;
    }
    shash::HashMem(data, size, hash);
    const std::string path = src_path_ + "/" + hash->MakePath();
    EXPECT_TRUE(MkdirDeep(GetParentPath(path), 0700, true));
    EXPECT_TRUE(CopyMem2Path(data, size, path));
    // Without compression zbuf is still NULL, and freeing that does nothing.
    free(zbuf);
  }

  virtual void SetUp() {
    // Taken before the managers exist, so that TearDown can compare with it after they are
    // destroyed.
    used_fds_ = GetNoUsedFds();
    tmp_path_ = CreateTempDir(GetCurrentWorkingDirectory() + "/kelvo_ut_fetch");
    src_path_ = tmp_path_ + "/data";
    hash_regular_ = shash::Any(shash::kSha1);
    hash_uncompressed_ = shash::Any(shash::kSha1);
    hash_catalog_ = shash::Any(shash::kSha1, shash::kSuffixCatalog);
    hash_cert_ = shash::Any(shash::kSha1, shash::kSuffixCertificate);

    StoreObject("x", &hash_regular_, true);
    StoreObject("x", &hash_uncompressed_, false);
    void *zbuf = NULL;
    uint64_t zsize = 0;
    EXPECT_TRUE(zlib::CompressMem2Mem("x", 1, &zbuf, &zsize));
    const unsigned char *zdata = static_cast<unsigned char *>(zbuf);
    // Both files hold the same bytes that hash_regular_ was computed from, but lie outside the
    // data directory. They are reachable by an explicit path and not by hash.
    EXPECT_TRUE(CopyMem2Path(zdata, zsize, tmp_path_ + "/reg"));
    EXPECT_TRUE(CopyMem2Path(zdata, zsize, tmp_path_ + "/altpath"));
    free(zbuf);
    StoreObject("y", &hash_catalog_, true);
    StoreObject("z", &hash_cert_, true);

    cache_mgr_ = PosixCacheManager::Create(tmp_path_, false,
                                           PosixCacheManager::kRenameNormal,
                                           true);
    ASSERT_TRUE(cache_mgr_ != NULL);
    download_mgr_ = new download::DownloadManager(
        8, perf::StatisticsTemplate("test", &statistics_));
    download_mgr_->SetHostChain("file://" + tmp_path_);
    fetcher_ = new Fetcher(cache_mgr_, download_mgr_, &backoff_throttle_,
                           perf::StatisticsTemplate("fetch", &statistics_));
    // Shares the cache and the download manager with fetcher_, but counts under a prefix of its
    // own, so the two sets of counters stay apart.
    external_fetcher_ = new Fetcher(
        cache_mgr_, download_mgr_, &backoff_throttle_,
        perf::StatisticsTemplate("fetch-external", &statistics_));
  }

  virtual void TearDown() {
    // The fetchers go first because they point to the managers. If SetUp stopped at a failed
    // assertion, the pointers not yet set are NULL and deleting them has no effect. The descriptor
    // count has to come last, once everything that holds descriptors is gone.
    delete fetcher_;
    delete external_fetcher_;
    delete download_mgr_;
    delete cache_mgr_;
    if (!tmp_path_.empty()) RemoveTree(tmp_path_);
    EXPECT_EQ(used_fds_, GetNoUsedFds());
  }

  Fetcher *fetcher_;
  Fetcher *external_fetcher_;
  PosixCacheManager *cache_mgr_;
  perf::Statistics statistics_;
  download::DownloadManager *download_mgr_;
  unsigned used_fds_;
  shash::Any hash_regular_;
  shash::Any hash_uncompressed_;
  shash::Any hash_catalog_;
  shash::Any hash_cert_;
  std::string tmp_path_;
  std::string src_path_;
  BackoffThrottle backoff_throttle_;
};

typedef CacheManager::Label Label;
typedef CacheManager::LabeledObject LabeledObject;

void *TestGetTls(void *data) {
  Fetcher *f = static_cast<Fetcher *>(data);
  T_Fetcher::Tls *tls = T_Fetcher::GetTls(f);
  EXPECT_TRUE(tls != NULL);
  EXPECT_EQ(tls, T_Fetcher::GetTls(f));
  // One block belongs to the main thread, which called GetTls before starting this thread, and one
  // to this thread.
  EXPECT_EQ(2U, T_Fetcher::NumTlsBlocks(f));
  // The caller may compare this pointer but not follow it, since the block is released when the
  // thread exits.
  return tls;
}

// Lives on the stack of the test, which therefore joins the thread before it returns.
struct TestFetchCollapseInfo {
  Fetcher *f;
  shash::Any hash;
};

// Plays the downloading thread. Its Fetch misses in the cache, stalls in CtrlTxn until
// TestFetchCollapse2 lets it go on, and then gets its descriptor from OpenFromTxn. The cast
// requires a fetcher that was built with a BuggyCacheManager.
void *TestFetchCollapse(void *data) {
  TestFetchCollapseInfo *info = static_cast<TestFetchCollapseInfo *>(data);
  BuggyCacheManager *cache =
      static_cast<BuggyCacheManager *>(T_Fetcher::CacheMgr(info->f));
  Label lbl;
  lbl.path = "cat";
  lbl.flags = CacheManager::kLabelCatalog;
  const int fd = info->f->Fetch(LabeledObject(info->hash, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache->Close(fd));
  return NULL;
}

// Releases the stalled download, but not before another thread waits for it. It polls the
// fetcher's queues under their lock, because the other threads change them at the same time.
// Releasing earlier could let the download finish before the main thread has queued up, and the
// test would then miss the case it is for.
void *TestFetchCollapse2(void *data) {
  Fetcher *f = static_cast<Fetcher *>(data);
  BuggyCacheManager *cache =
      static_cast<BuggyCacheManager *>(T_Fetcher::CacheMgr(f));
  while (atomic_read32(&cache->continue_ctrltxn) == 0) {
    pthread_mutex_lock(T_Fetcher::QueuesLock(f));
    T_Fetcher::QueueMap *queues = T_Fetcher::Queues(f);
    for (T_Fetcher::QueueMap::iterator i = queues->begin();
         i != queues->end(); ++i) {
      // An entry for a hash does not yet mean that somebody waits, so the list must exist and have
      // an element.
      if (i->second && !i->second->empty()) {
        cache->stall_in_ctrltxn = false;
        atomic_inc32(&cache->continue_ctrltxn);
      }
    }
    pthread_mutex_unlock(T_Fetcher::QueuesLock(f));
  }
  return NULL;
}

TEST_F(T_Fetcher, GetTls) {
  T_Fetcher::Tls *this_tls = GetTls(fetcher_);
  EXPECT_TRUE(this_tls != NULL);
  EXPECT_EQ(this_tls, GetTls(fetcher_));
  EXPECT_EQ(1U, NumTlsBlocks(fetcher_));

  pthread_t thread;
  EXPECT_EQ(0, pthread_create(&thread, NULL, TestGetTls, fetcher_));
  void *other_thread_tls = NULL;
  pthread_join(thread, &other_thread_tls);
  EXPECT_TRUE(other_thread_tls != NULL);
  EXPECT_NE(this_tls, other_thread_tls);
  // The exiting thread released its block
  EXPECT_EQ(1U, NumTlsBlocks(fetcher_));
}

TEST_F(T_Fetcher, ExternalFetch) {
  // With the object gone from its hash path, a successful fetch below has to come from the path in
  // the label.
  EXPECT_EQ(0, unlink((src_path_ + "/" + hash_regular_.MakePath()).c_str()));
  Label lbl;
  lbl.flags = CacheManager::kLabelExternal;
  lbl.path = "/reg-fail";
  EXPECT_EQ(-EIO, external_fetcher_->Fetch(LabeledObject(hash_regular_, lbl)));
  lbl.path = "/reg";
  int fd = external_fetcher_->Fetch(LabeledObject(hash_regular_, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  // Opening by hash without a label shows that the external object was cached under its hash like
  // any other.
  fd = cache_mgr_->Open(LabeledObject(hash_regular_));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));

  shash::Any rnd_hash(shash::kSha1);
  rnd_hash.Randomize();
  // No stored object has this random hash, so the fetch fails even though a file exists at the
  // label's path.
  EXPECT_EQ(-EIO, fetcher_->Fetch(LabeledObject(rnd_hash, lbl)));
}

TEST_F(T_Fetcher, Fetch) {
  shash::Any hash_avail(shash::kSha1);
  const unsigned char x = 'x';
  EXPECT_TRUE(cache_mgr_->CommitFromMem(LabeledObject(hash_avail), &x, 1));
  Label lbl;
  lbl.size = 1;
  int fd = fetcher_->Fetch(LabeledObject(hash_avail, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  lbl.flags = CacheManager::kLabelCatalog;
  fd = fetcher_->Fetch(LabeledObject(hash_avail, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  // Both fetches were answered from the cache, so there are two invocations and no download; the
  // catalog flag makes no difference to a hit.
  EXPECT_EQ(0, statistics_.Lookup("fetch.n_downloads")->Get());
  EXPECT_EQ(2, statistics_.Lookup("fetch.n_invocations")->Get());

  lbl.flags = 0;
  lbl.path = "reg";
  lbl.size = CacheManager::kSizeUnknown;
  fd = fetcher_->Fetch(LabeledObject(hash_regular_, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  EXPECT_EQ(1, statistics_.Lookup("fetch.n_downloads")->Get());
  fd = cache_mgr_->Open(LabeledObject(hash_regular_, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));

  lbl.path = "rnd";
  shash::Any rnd_hash(shash::kSha1);
  rnd_hash.Randomize();
  EXPECT_EQ(-EIO, fetcher_->Fetch(LabeledObject(rnd_hash, lbl)));
  // A null hash is never downloaded, nor is one of no known algorithm, as a
  // damaged catalog entry reads
  const int64_t downloads = statistics_.Lookup("fetch.n_downloads")->Get();
  EXPECT_EQ(-EIO, fetcher_->Fetch(LabeledObject(shash::Any(shash::kMd5))));
  // Reuses the random digest, so that the missing algorithm is the reason for the refusal and not
  // a null digest.
  const shash::Any no_algorithm(shash::kAny, rnd_hash.digest);
  EXPECT_EQ(-EIO, fetcher_->Fetch(LabeledObject(no_algorithm, lbl)));
  EXPECT_EQ(downloads, statistics_.Lookup("fetch.n_downloads")->Get());

  lbl.path = "cat";
  lbl.flags = CacheManager::kLabelCatalog;
  fd = fetcher_->Fetch(LabeledObject(hash_catalog_, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  fd = cache_mgr_->Open(LabeledObject(hash_catalog_));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_Fetcher, FetchUncompressed) {
  EXPECT_EQ(-ENOENT, cache_mgr_->Open(LabeledObject(hash_uncompressed_)));
  Label lbl;
  lbl.size = 1;
  lbl.path = "x";
  // The label expects compressed data by default, and the stored byte is not a valid compressed
  // stream. Changing nothing but the algorithm makes the next fetch succeed, which also shows that
  // the failure left nothing behind.
  EXPECT_EQ(-EIO, fetcher_->Fetch(LabeledObject(hash_uncompressed_, lbl)));
  lbl.zip_algorithm = zlib::kNoCompression;
  int fd = fetcher_->Fetch(LabeledObject(hash_uncompressed_, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
  fd = cache_mgr_->Open(LabeledObject(hash_uncompressed_));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_Fetcher, FetchAltPath) {
  unlink((src_path_ + "/" + hash_regular_.MakePath()).c_str());
  // The object is missing at its hash path. The next call finds it through the alternative path
  // given as second argument.
  EXPECT_LT(fetcher_->Fetch(LabeledObject(hash_regular_)), 0);
  const int fd = fetcher_->Fetch(LabeledObject(hash_regular_), "altpath");
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_Fetcher, FetchTransactionFailures) {
  perf::Statistics statistics;
  BuggyCacheManager *bcm = new BuggyCacheManager();
  Fetcher *f = new Fetcher(bcm, download_mgr_, &backoff_throttle_,
                           perf::StatisticsTemplate("fetch", &statistics));
  Label lbl;
  lbl.path = "cat";
  lbl.flags = CacheManager::kLabelCatalog;
  // All switches of the double are off: the lookup misses, the download runs through, and the
  // error of OpenFromTxn becomes the result of Fetch.
  EXPECT_EQ(-EBADF, f->Fetch(LabeledObject(hash_catalog_, lbl)));

  // The object unpacks to the single byte "z", so a size of 2 cannot match. The fetch fails and
  // the file ends up in the quarantaine directory; with the right size the same object can be
  // fetched afterwards.
  lbl.size = 2;
  EXPECT_EQ(-EIO, fetcher_->Fetch(LabeledObject(hash_cert_, lbl)));
  EXPECT_TRUE(FileExists(tmp_path_ + "/quarantaine/" + hash_cert_.ToString()));
  lbl.flags = 0;
  lbl.size = 1;
  const int fd = fetcher_->Fetch(LabeledObject(hash_cert_, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, cache_mgr_->Close(fd));

  // Without this directory the cache cannot take in a new object. The caller sees -ENOENT here,
  // unlike the -EIO of a failed download.
  RemoveTree(tmp_path_ + "/txn");
  lbl.path = "reg";
  lbl.size = CacheManager::kSizeUnknown;
  EXPECT_EQ(-ENOENT, fetcher_->Fetch(LabeledObject(hash_regular_, lbl)));
  // The fetcher goes before the cache it points to. The download manager belongs to the fixture
  // and stays.
  delete f;
  delete bcm;
}

TEST_F(T_Fetcher, FetchCollapse) {
  perf::Statistics statistics;
  BuggyCacheManager *bcm = new BuggyCacheManager();
  bcm->open_2nd_try = true;
  Fetcher *f = new Fetcher(bcm, download_mgr_, &backoff_throttle_,
                           perf::StatisticsTemplate("fetch", &statistics));
  Label lbl;
  lbl.path = "cat";
  lbl.flags = CacheManager::kLabelCatalog;
  // OpenFromTxn and Dup both fail at this point, so a valid descriptor proves that Fetch looked
  // into the cache a second time after the first miss. The following fetch succeeds at its first
  // lookup, because allow_open is on by then.
  int fd = f->Fetch(LabeledObject(hash_catalog_, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, bcm->Close(fd));
  fd = f->Fetch(LabeledObject(hash_catalog_, lbl));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, bcm->Close(fd));

  // From here lookups always miss and the descriptor has to come from the transaction, which
  // forces a download that stalls in CtrlTxn.
  bcm->allow_open_from_txn = true;
  bcm->allow_open = false;
  bcm->open_2nd_try = false;
  bcm->stall_in_ctrltxn = true;
  TestFetchCollapseInfo info;
  info.f = f;
  info.hash = hash_catalog_;
  pthread_t thread_collapse, thread_release;
  EXPECT_EQ(0, pthread_create(&thread_collapse, NULL, TestFetchCollapse,
                              &info));
  EXPECT_EQ(0, pthread_create(&thread_release, NULL, TestFetchCollapse2, f));
  // Without this wait the main thread could get to the download first and become the downloader
  // itself instead of a waiter.
  while (atomic_read32(&bcm->waiting_in_ctrltxn) == 0) {
  }
  // Dup alone returns -EROFS, so this result proves that the main thread did not download but
  // waited and was handed the outcome of duplicating the downloader's descriptor.
  EXPECT_EQ(-EROFS, f->Fetch(LabeledObject(hash_catalog_, lbl)));
  pthread_join(thread_collapse, NULL);
  pthread_join(thread_release, NULL);
  delete f;
  delete bcm;
}

TEST_F(T_Fetcher, SignalWaitingThreads) {
  const unsigned char x = 'x';
  EXPECT_TRUE(cache_mgr_->CommitFromMem(LabeledObject(hash_regular_), &x, 1));
  const int fd = cache_mgr_->Open(LabeledObject(hash_regular_));
  EXPECT_GE(fd, 0);
  int pipe_wait[2];
  MakePipe(pipe_wait);
  // Stands in for three running downloads, so that there is an entry to remove for each hash.
  T_Fetcher::QueueMap *queues = Queues(fetcher_);
  (*queues)[hash_regular_] = NULL;
  (*queues)[hash_catalog_] = NULL;
  (*queues)[hash_cert_] = NULL;
  T_Fetcher::Tls *tls = GetTls(fetcher_);

  // A failed download, a descriptor that can be duplicated, and a number that is not open. The
  // waiters should read -1, fd and -EBADF, in this order.
  const struct { int result; const shash::Any *hash; } cases[] = {
    {-1, &hash_regular_}, {fd, &hash_catalog_}, {1000000, &hash_cert_}};
  for (const auto &c : cases) {
    // This thread both signals and waits. That works without blocking because three ints fit
    // easily into the pipe's buffer before they are read.
    tls->other_pipes_waiting.push_back(pipe_wait[1]);
    Signal(fetcher_, c.result, *c.hash, tls);
    EXPECT_EQ(0U, queues->count(*c.hash));
    EXPECT_TRUE(tls->other_pipes_waiting.empty());
  }

  int result;
  ReadPipe(pipe_wait[0], &result, sizeof(result));
  EXPECT_EQ(-1, result);
  ReadPipe(pipe_wait[0], &result, sizeof(result));
  EXPECT_EQ(fd, result);
  // The waiter's descriptor has the same number as fd and yet needs a close of its own; the last
  // close of fd below still succeeds.
  EXPECT_EQ(0, cache_mgr_->Close(result));
  ReadPipe(pipe_wait[0], &result, sizeof(result));
  EXPECT_EQ(-EBADF, result);
  ClosePipe(pipe_wait);
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

// A cache that throws out of the download after stalling like the double.
class ThrowingCacheManager : public BuggyCacheManager {
 public:
  virtual int CtrlTxn(const Label &label, const int flags, void *txn) {
    BuggyCacheManager::CtrlTxn(label, flags, txn);
    // After the exception the download does not reach CommitTxn, which would close this
    // descriptor, and TearDown compares the number of open ones.
    close(*static_cast<int *>(txn));
    throw std::runtime_error("control failed");
  }
};

void *TestFetchThrows(void *data) {
  TestFetchCollapseInfo *info = static_cast<TestFetchCollapseInfo *>(data);
  Label lbl;
  lbl.path = "cat";
  // The exception has to pass through Fetch to its caller. It is caught here because one that
  // leaves a thread function ends the process.
  EXPECT_THROW(info->f->Fetch(LabeledObject(info->hash, lbl)),
               std::runtime_error);
  return NULL;
}

// A thread waiting for a download whose downloader leaves by an exception
// gets an error instead of blocking forever, and the hash is free again.
TEST_F(T_Fetcher, ThrowingDownloadSignalsWaiters) {
  perf::Statistics statistics;
  ThrowingCacheManager tcm;
  tcm.stall_in_ctrltxn = true;
  // Declared after the cache, so it is destroyed before it.
  Fetcher f(&tcm, download_mgr_, &backoff_throttle_,
            perf::StatisticsTemplate("fetch", &statistics));
  TestFetchCollapseInfo info;
  info.f = &f;
  info.hash = hash_catalog_;
  pthread_t thread_download, thread_release;
  EXPECT_EQ(0, pthread_create(&thread_download, NULL, TestFetchThrows, &info));
  EXPECT_EQ(0, pthread_create(&thread_release, NULL, TestFetchCollapse2, &f));
  while (atomic_read32(&tcm.waiting_in_ctrltxn) == 0) {
  }
  Label lbl;
  lbl.path = "cat";
  // The waiter gets a plain error code; the exception itself stays in the downloading thread.
  EXPECT_EQ(-EIO, f.Fetch(LabeledObject(hash_catalog_, lbl)));
  pthread_join(thread_download, NULL);
  pthread_join(thread_release, NULL);
  EXPECT_EQ(0U, Queues(&f)->count(hash_catalog_));
}

namespace {

// Each thread has its own copy, so the counters need no lock and are read after the join. The two
// vectors are shared and run in parallel by index; they must not change while threads are running.
struct ReaderArgs {
  Fetcher *fetcher;
  CacheManager *cache_mgr;
  const std::vector<LabeledObject> *objects;
  const std::vector<std::string> *contents;  // empty: must fail
  unsigned first;
  unsigned rounds;
  unsigned fetches;
  unsigned wrong;
};

// Fetches every object, starting at a different one per thread, and checks
// the bytes or the error.
void *FetchAndRead(void *data) {
  ReaderArgs *args = static_cast<ReaderArgs *>(data);
  const unsigned n = args->objects->size();
  for (unsigned r = 0; r < args->rounds; ++r) {
    for (unsigned k = 0; k < n; ++k) {
      // Wraps around at the end: with 24 objects and a start of 21, the fourth fetch is (21 + 3) %
      // 24 = 0. A start beyond the end works as well, such as 35 with 25 objects, which begins at
      // 10.
      const unsigned i = (args->first + k) % n;
      const std::string &expected = (*args->contents)[i];
      const int fd = args->fetcher->Fetch((*args->objects)[i]);
      args->fetches++;
      if (expected.empty()) {
        if (fd != -EIO) args->wrong++;
        // An unexpected success still has to be closed, or it would also show up as a leak in
        // TearDown.
        if (fd >= 0) args->cache_mgr->Close(fd);
        continue;
      }
      if (fd < 0) {
        args->wrong++;
        continue;
      }
      char buf[64];
      // Asks for more bytes than any content has, so that an object that is too long fails the
      // size comparison.
      const int64_t nbytes =
          args->cache_mgr->Pread(fd, buf, sizeof(buf), 0);
      if ((nbytes != static_cast<int64_t>(expected.size())) ||
          (memcmp(buf, expected.data(), expected.size()) != 0)) {
        args->wrong++;
      }
      if (args->cache_mgr->Close(fd) != 0) args->wrong++;
    }
  }
  return NULL;
}

}  // anonymous namespace

// Many threads fetch the same and different objects, first from the server
// and then from the cache, with a corrupt object among them: each gets the
// right bytes or the error, every object is downloaded once, and the
// counters hold the exact totals.
TEST_F(T_Fetcher, ConcurrentFetchesCountExactly) {
  // Failed downloads back off: briefly here.
  BackoffThrottle backoff(1, 1, 1000);
  perf::Statistics statistics;
  Fetcher fetcher(cache_mgr_, download_mgr_, &backoff,
                  perf::StatisticsTemplate("fetch", &statistics));
  std::vector<LabeledObject> objects;
  std::vector<std::string> contents;
  const unsigned kObjects = 24;
  for (unsigned i = 0; i < kObjects; ++i) {
    shash::Any hash(shash::kSha1);
    const std::string content = "object " + StringifyUint(i);
    StoreObject(content, &hash, true);
    Label lbl;
    lbl.path = "object" + StringifyUint(i);
    // The size in the label is that of the unpacked content, whereas the hash is that of the
    // compressed bytes.
    lbl.size = content.size();
    objects.push_back(LabeledObject(hash, lbl));
    contents.push_back(content);
  }

  const unsigned kThreads = 8;
  pthread_t threads[kThreads];
  ReaderArgs args[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    ReaderArgs a = {&fetcher, cache_mgr_, &objects, &contents, 3 * i, 1, 0, 0};
    args[i] = a;
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, FetchAndRead, &args[i]));
  }
  for (unsigned i = 0; i < kThreads; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_EQ(0U, args[i].wrong) << "thread " << i;
  }
  // The 8 threads make 8 * 24 = 192 requests, but a thread that comes second either waits for the
  // running download or finds the object in the cache.
  EXPECT_EQ(static_cast<int64_t>(kObjects),
            statistics.Lookup("fetch.n_downloads")->Get());
  EXPECT_EQ(static_cast<int64_t>(kThreads * kObjects),
            statistics.Lookup("fetch.n_invocations")->Get());

  // Stored under a hash that its bytes do not have: never cached.
  shash::Any hash_corrupt(shash::kSha1);
  StoreObject("corrupt", &hash_corrupt, true);
  const std::string corrupt_path = src_path_ + "/" + hash_corrupt.MakePath();
  void *zbuf = NULL;
  uint64_t zsize = 0;
  // The replacement is compressed properly, so it unpacks without error and the hash is what gives
  // it away.
  ASSERT_TRUE(zlib::CompressMem2Mem("tampered", 8, &zbuf, &zsize));
  EXPECT_TRUE(CopyMem2Path(static_cast<unsigned char *>(zbuf), zsize,
                           corrupt_path));
  free(zbuf);
  Label lbl;
  lbl.path = "corrupt";
  // The vectors may grow now because all threads of the first round have been joined.
  objects.push_back(LabeledObject(hash_corrupt, lbl));
  // The empty string tells FetchAndRead to expect -EIO for this object.
  contents.push_back("");

  const unsigned kRounds = 50;
  for (unsigned i = 0; i < kThreads; ++i) {
    ReaderArgs a = {&fetcher, cache_mgr_, &objects, &contents, 5 * i,
                    kRounds, 0, 0};
    args[i] = a;
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, FetchAndRead, &args[i]));
  }
  for (unsigned i = 0; i < kThreads; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_EQ(0U, args[i].wrong) << "thread " << i;
  }
  // 192 requests from the first round plus 8 * 50 * 25 = 10000 from this one, 10192 in total.
  // Failed fetches count as invocations too.
  EXPECT_EQ(static_cast<int64_t>(kThreads * kObjects +
                                 kThreads * kRounds * (kObjects + 1)),
            statistics.Lookup("fetch.n_invocations")->Get());
  // Only the corrupt object is downloaded again, at least once and at most
  // on every request for it.
  const int64_t corrupt_downloads =
      statistics.Lookup("fetch.n_downloads")->Get() - kObjects;
  EXPECT_LE(1, corrupt_downloads);
  EXPECT_GE(static_cast<int64_t>(kThreads * kRounds), corrupt_downloads);
  EXPECT_EQ(-ENOENT, cache_mgr_->Open(LabeledObject(hash_corrupt)));
}

}  // namespace kelvo
