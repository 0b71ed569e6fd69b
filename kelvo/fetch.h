/*
 * Declares the fetcher that fills the cache on demand and the sink that connects a download to a
 * cache transaction. The download manager pushes bytes into the sink, which forwards them to the
 * cache manager, while the fetcher starts, commits or aborts the transaction around it. Each
 * thread that misses the cache keeps a block with a reusable download job and a pipe for waiting
 * on other threads. The cache manager, download manager and throttle are borrowed and have to
 * outlive their use here.
 */
#ifndef KELVO_FETCH_H_
#define KELVO_FETCH_H_

#include <pthread.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo/backoff.h"
#include "kelvo/cache.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/network/download.h"
#include "kelvo/network/jobinfo.h"
#include "kelvo/network/sink.h"
#include "kelvo/statistics.h"

namespace kelvo {

// Writes downloaded bytes into an open cache transaction; owns neither.
class TransactionSink : public Sink {
 public:
  TransactionSink(CacheManager *cache_mgr, void *open_txn)
      : Sink(false), cache_mgr_(cache_mgr), open_txn_(open_txn) {}
  virtual ~TransactionSink() {}

  virtual int64_t Write(const void *buf, uint64_t sz) {
    return cache_mgr_->Write(buf, sz, open_txn_);
  }
  virtual int Reset() { return cache_mgr_->Reset(open_txn_); }
  // Purging just empties the transaction; it stays open until the fetcher aborts it.
  virtual int Purge() { return Reset(); }
  virtual bool IsValid() { return (cache_mgr_ != NULL) && (open_txn_ != NULL); }
  // Nothing is buffered here, and committing is up to the fetcher.
  virtual int Flush() { return 0; }
  // No space needs reserving, as the fetcher passes the object's size to StartTxn beforehand.
  virtual bool Reserve(size_t /* size */) { return true; }
  virtual bool RequiresReserve() { return false; }
  virtual std::string Describe() {
    return std::string("Transaction sink that is ") +
           (IsValid() ? "valid" : "invalid");
  }

 private:
  CacheManager *cache_mgr_;
  void *open_txn_;
};

// Gets content-addressed objects into the cache and opens them. Concurrent
// requests for one object result in a single download; the other threads
// wait and receive a duplicate of the downloader's descriptor or its error.
class Fetcher : SingleCopy {
  friend class T_Fetcher;
  friend void *TestGetTls(void *data);
  friend void *TestFetchCollapse(void *data);
  friend void *TestFetchCollapse2(void *data);

 public:
  Fetcher(CacheManager *cache_mgr, download::DownloadManager *download_mgr,
          BackoffThrottle *backoff_throttle,
          perf::StatisticsTemplate statistics);
  ~Fetcher();

  // A descriptor of the object in the cache or a negative errno.
  int Fetch(const CacheManager::LabeledObject &object,
            const std::string &alt_url = "");

  // A plain assignment without a lock: no Fetch may be running, or a transaction begun with the
  // old manager would continue on the new one. The old manager is not deleted.
  void ReplaceCacheManager(CacheManager *new_cache_mgr) {
    cache_mgr_ = new_cache_mgr;
  }
  CacheManager *cache_mgr() { return cache_mgr_; }
  download::DownloadManager *download_mgr() { return download_mgr_; }

 private:
  struct ThreadLocalStorage {
    ThreadLocalStorage() : fetcher(NULL) {
      pipe_wait[0] = -1;
      pipe_wait[1] = -1;
    }
    Fetcher *fetcher;
    // The owning thread reads from [0]; the thread that downloads the awaited object writes one
    // int to [1].
    int pipe_wait[2];
    // Write ends of the threads waiting for this thread's current download. Other threads append
    // to it, so it is touched only under lock_queues_download_.
    std::vector<int> other_pipes_waiting;
    download::JobInfo download_job;
  };

  // Holds a hash exactly while some thread downloads it. The value points to other_pipes_waiting
  // in that thread's block and is not owned by the map.
  typedef std::map<shash::Any, std::vector<int> *> ThreadQueues;

  class SignalGuard;

  static void TLSDestructor(void *data);
  static void CloseTls(ThreadLocalStorage *tls);

  ThreadLocalStorage *GetTls();
  int OpenSelect(const CacheManager::LabeledObject &object);
  int DownloadObject(const CacheManager::LabeledObject &object,
                     const std::string &alt_url, ThreadLocalStorage *tls);
  void SignalWaitingThreads(const int fd, const shash::Any &id,
                            ThreadLocalStorage *tls);

  pthread_key_t thread_local_storage_;
  ThreadQueues queues_download_;
  pthread_mutex_t *lock_queues_download_;
  // All live blocks, so that ~Fetcher can free those of threads that have not exited.
  std::vector<ThreadLocalStorage *> tls_blocks_;
  pthread_mutex_t *lock_tls_blocks_;
  CacheManager *cache_mgr_;
  download::DownloadManager *download_mgr_;
  BackoffThrottle *backoff_throttle_;
  // Counts downloads started, failed ones included.
  perf::Counter *n_downloads;
  // Counts every call of Fetch, cache hits included.
  perf::Counter *n_invocations;
};

}  // namespace kelvo

#endif  // KELVO_FETCH_H_
