/*
 * Opens an object from the cache and, if that fails, downloads it through a cache transaction. The
 * first thread to miss enters the hash in queues_download_ and downloads; later ones add the write
 * end of their pipe to its list and block on the read end. The downloader commits the object
 * before SignalWaitingThreads removes the queue entry, so a thread that finds no entry can rely on
 * a second look into the cache. The queue and all waiter lists are guarded by
 * lock_queues_download_.
 */
#include "kelvo/fetch.h"

#include <alloca.h>
#include <errno.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>

#include "kelvo/client_ctx.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix_pipe.h"

namespace kelvo {

// Signals the waiting threads and drops the hash from the download queue on
// every way out of a download, an exception included, so that no thread
// waits forever for an object nobody downloads any more.
class Fetcher::SignalGuard {
 public:
  // Starts out with -EIO, which is what the waiters get if an exception leaves the download before
  // Set is called. The id is kept by reference and has to outlive the guard.
  SignalGuard(Fetcher *fetcher, const shash::Any &id, ThreadLocalStorage *tls)
      : fetcher_(fetcher), id_(id), tls_(tls), result_(-EIO) {}
  ~SignalGuard() { fetcher_->SignalWaitingThreads(result_, id_, tls_); }
  int Set(int result) {
    result_ = result;
    return result;
  }

 private:
  Fetcher *fetcher_;
  const shash::Any &id_;
  ThreadLocalStorage *tls_;
  int result_;
};

static pthread_mutex_t *NewMutex() {
  pthread_mutex_t *m =
      static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t)));
  assert(m != NULL);
  const int retval = pthread_mutex_init(m, NULL);
  assert(retval == 0);
  return m;
}

static void DeleteMutex(pthread_mutex_t *m) {
  pthread_mutex_destroy(m);
  free(m);
}

Fetcher::Fetcher(CacheManager *cache_mgr,
                 download::DownloadManager *download_mgr,
                 BackoffThrottle *backoff_throttle,
                 perf::StatisticsTemplate statistics)
    : lock_queues_download_(NewMutex()),
      lock_tls_blocks_(NewMutex()),
      cache_mgr_(cache_mgr),
      download_mgr_(download_mgr),
      backoff_throttle_(backoff_throttle) {
  // The destructor registered here receives only the block's pointer, which is why each block
  // points back to its fetcher.
  const int retval = pthread_key_create(&thread_local_storage_, TLSDestructor);
  assert(retval == 0);
  n_downloads = statistics.RegisterTemplated(
      "n_downloads", "overall number of downloaded files (incl. catalogs, "
                     "chunks)");
  n_invocations = statistics.RegisterTemplated(
      "n_invocations", "overall number of object requests (incl. catalogs, "
                       "chunks)");
  // Every fetch counts, on every reader thread: spread, they do not all
  // write one cache line.
  n_invocations->Spread();
  n_downloads->Spread();
}

// Frees the blocks of threads that are still running too, because deleting the key calls no
// destructors. No thread may be inside Fetch at this point or use the fetcher afterwards.
Fetcher::~Fetcher() {
  pthread_mutex_lock(lock_tls_blocks_);
  for (unsigned i = 0; i < tls_blocks_.size(); ++i) CloseTls(tls_blocks_[i]);
  tls_blocks_.clear();
  pthread_mutex_unlock(lock_tls_blocks_);
  pthread_key_delete(thread_local_storage_);
  DeleteMutex(lock_queues_download_);
  DeleteMutex(lock_tls_blocks_);
}

void Fetcher::CloseTls(ThreadLocalStorage *tls) {
  ClosePipe(tls->pipe_wait);
  delete tls;
}

// Runs when a thread that has a block exits. The block leaves the list before it is freed,
// otherwise ~Fetcher would free it a second time.
void Fetcher::TLSDestructor(void *data) {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(data);
  Fetcher *fetcher = tls->fetcher;
  pthread_mutex_lock(fetcher->lock_tls_blocks_);
  for (std::vector<ThreadLocalStorage *>::iterator i =
           fetcher->tls_blocks_.begin();
       i != fetcher->tls_blocks_.end(); ++i) {
    if (*i == tls) {
      fetcher->tls_blocks_.erase(i);
      break;
    }
  }
  pthread_mutex_unlock(fetcher->lock_tls_blocks_);
  CloseTls(tls);
}

// Creates the block on a thread's first cache miss; threads that only hit the cache never own a
// pipe.
Fetcher::ThreadLocalStorage *Fetcher::GetTls() {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  if (tls != NULL) return tls;

  tls = new ThreadLocalStorage();
  tls->download_job.SetCompressed(true);
  tls->download_job.SetProbeHosts(true);
  MakePipe(tls->pipe_wait);
  tls->fetcher = this;
  const int retval = pthread_setspecific(thread_local_storage_, tls);
  assert(retval == 0);
  pthread_mutex_lock(lock_tls_blocks_);
  tls_blocks_.push_back(tls);
  pthread_mutex_unlock(lock_tls_blocks_);
  return tls;
}

// Both lookups in Fetch go through here, so that a catalog or pinned object gets pinned whether it
// is found at once or on the second look.
int Fetcher::OpenSelect(const CacheManager::LabeledObject &object) {
  if (object.label.IsCatalog() || object.label.IsPinned())
    return cache_mgr_->OpenPinned(object);
  return cache_mgr_->Open(object);
}

int Fetcher::Fetch(const CacheManager::LabeledObject &object,
                   const std::string &alt_url) {
  n_invocations->Inc();

  int fd_return = OpenSelect(object);
  if (fd_return >= 0) return fd_return;

  // Neither the null hash nor one of no known algorithm (a damaged catalog
  // entry) names an object that a download could be checked against.
  if (!object.id.IsValid()) return -EIO;

  ThreadLocalStorage *tls = GetTls();

  pthread_mutex_lock(lock_queues_download_);
  ThreadQueues::iterator iter = queues_download_.find(object.id);
  if (iter != queues_download_.end()) {
    // Another thread downloads the object; wait for its result
    iter->second->push_back(tls->pipe_wait[1]);
    // Released before blocking, since the downloader needs this lock to send the result. The pipe
    // belongs to this thread, which waits for one object at a time, so the next int in it is the
    // answer to this request.
    pthread_mutex_unlock(lock_queues_download_);
    ReadPipe(tls->pipe_wait[0], &fd_return, sizeof(int));
    return fd_return;
  }

  // Another thread may have finished the download between the first look and taking the lock.
  // Looking again under the lock avoids fetching the object twice.
  fd_return = OpenSelect(object);
  if (fd_return >= 0) {
    pthread_mutex_unlock(lock_queues_download_);
    return fd_return;
  }

  // From here on other threads queue up behind this one, so every path has to end in
  // SignalWaitingThreads; the guard in DownloadObject sees to that.
  queues_download_[object.id] = &tls->other_pipes_waiting;
  pthread_mutex_unlock(lock_queues_download_);
  n_downloads->Inc();

  return DownloadObject(object, alt_url, tls);
}

int Fetcher::DownloadObject(const CacheManager::LabeledObject &object,
                            const std::string &alt_url,
                            ThreadLocalStorage *tls) {
  // Declared first and thus destroyed last, after the result is set but before the caller gets the
  // descriptor. The descriptor is therefore still open when it is duplicated for the waiters.
  SignalGuard guard(this, object.id, tls);

  std::string url;
  if (object.label.IsExternal()) {
    url = !alt_url.empty() ? alt_url : object.label.path;
  } else {
    // An alternative URL replaces the hash path but still gets the leading slash: "x" becomes
    // "/x", while an empty one gives "/data/" followed by the path made from the hash. External
    // objects above use their URL or path unchanged.
    url = "/" + (alt_url.empty() ? "data/" + object.id.MakePath() : alt_url);
  }

  // The transaction buffer lives on this thread's stack.
  char *txn = static_cast<char *>(alloca(cache_mgr_->SizeOfTxn()));
  int retval = cache_mgr_->StartTxn(object.id, object.label.size, txn);
  if (retval < 0) return guard.Set(retval);
  cache_mgr_->CtrlTxn(object.label, 0, txn);

  TransactionSink sink(cache_mgr_, txn);
  download::JobInfo *job = &tls->download_job;
  job->Init();
  job->SetProbeHosts(true);
  job->SetUrl(&url);
  job->SetSink(&sink);
  job->SetExpectedHash(&object.id);
  job->SetExtraInfo(&object.label.path);
  ClientCtx *ctx = ClientCtx::GetInstance();
  if (ctx->IsSet()) {
    ctx->Get(job->GetUidPtr(), job->GetGidPtr(), job->GetPidPtr(),
             job->GetInterruptCuePtr());
  }
  job->SetCompressed(object.label.zip_algorithm == zlib::kZlibDefault);
  job->SetRangeOffset(object.label.range_offset);
  job->SetRangeSize(static_cast<off_t>(object.label.size));

  download::Failures result;
  try {
    result = download_mgr_->Fetch(job);
  } catch (...) {
    // Ends the transaction while its stack buffer still exists; the rethrow then lets the guard
    // answer the waiters.
    cache_mgr_->AbortTxn(txn);
    throw;
  }
  // The job refers to locals of this call; detach them before returning.
  job->SetUrl(NULL);
  job->SetSink(NULL);
  job->SetExpectedHash(NULL);
  job->SetExtraInfo(NULL);

  if (result == download::kFailOk) {
    // The descriptor is taken before the commit, so a failure here can still abort the
    // transaction. Once it is open, a failed commit has to close it again.
    const int fd = cache_mgr_->OpenFromTxn(txn);
    if (fd < 0) {
      cache_mgr_->AbortTxn(txn);
      return guard.Set(fd);
    }
    retval = cache_mgr_->CommitTxn(txn);
    if (retval < 0) {
      cache_mgr_->Close(fd);
      return guard.Set(retval);
    }
    return guard.Set(fd);
  }

  // Callers and waiters see only -EIO; the download's own error code survives just in this
  // message.
  LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
           "failed to fetch %s (hash: %s, error %d [%s])",
           object.label.path.c_str(), object.id.ToString().c_str(), result,
           download::Code2Ascii(result));
  cache_mgr_->AbortTxn(txn);
  // Only failed downloads are throttled, not cache errors. The guard is still alive, so the hash
  // stays queued meanwhile and further requests for it wait instead of starting another attempt.
  backoff_throttle_->Throttle();
  return guard.Set(-EIO);
}

// Runs after each download, even without waiters, because the queue entry has to go. Clearing the
// list and erasing the entry under one lock leaves no moment in which a thread could join a queue
// that has already been answered.
void Fetcher::SignalWaitingThreads(const int fd, const shash::Any &id,
                                   ThreadLocalStorage *tls) {
  pthread_mutex_lock(lock_queues_download_);
  for (unsigned i = 0; i < tls->other_pipes_waiting.size(); ++i) {
    // Each waiter gets a reference of its own to close. If Dup fails, its result is passed on as
    // that waiter's error; a negative fd goes to all of them unchanged.
    const int fd_dup = (fd >= 0) ? cache_mgr_->Dup(fd) : fd;
    WritePipe(tls->other_pipes_waiting[i], &fd_dup, sizeof(int));
  }
  tls->other_pipes_waiting.clear();
  queues_download_.erase(id);
  pthread_mutex_unlock(lock_queues_download_);
}

}  // namespace kelvo
