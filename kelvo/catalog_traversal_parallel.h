#ifndef KELVO_CATALOG_TRAVERSAL_PARALLEL_H_
#define KELVO_CATALOG_TRAVERSAL_PARALLEL_H_

// The catalog traversal on a fixed number of worker threads.  It visits the
// same catalogs as the serial one; listeners see them in no fixed order,
// except that depth-first still reports a catalog only after every catalog
// it references.  With one worker the order is the serial one.

#include <pthread.h>
#include <stdint.h>
#include <string.h>

#include <atomic>
#include <cassert>
#include <string>
#include <vector>

#include "kelvo/catalog_traversal.h"
#include "kelvo/smallhash.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/tube.h"

namespace zidevezori {

template <class ObjectFetcherT>
class CatalogTraversalParallel : public CatalogTraversalBase<ObjectFetcherT> {
 public:
  typedef CatalogTraversalBase<ObjectFetcherT> Base;
  typedef typename Base::CatalogTN CatalogTN;
  typedef typename Base::Parameters Parameters;
  typedef typename Base::TraversalType TraversalType;
  typedef typename Base::HashList HashList;
  typedef typename CatalogTN::NestedCatalogList NestedList;

  explicit CatalogTraversalParallel(const Parameters &params)
      : Base(params),
        // Without a worker nothing would ever be taken from the queue
        num_threads_((params.num_threads > 0) ? params.num_threads : 1),
        serialize_callbacks_(params.serialize_callbacks),
        effective_history_depth_(this->default_history_depth_),
        effective_timestamp_threshold_(this->default_timestamp_threshold_),
        effective_traversal_type_(Base::kBreadthFirst),
        num_errors_(0),
        live_jobs_(NULL) {
    catalogs_processing_.Init(1024, shash::Any(), HashKey);
    catalogs_done_.Init(1024, shash::Any(), HashKey);
    int retval = pthread_mutex_init(&catalogs_lock_, NULL);
    assert(retval == 0);
    retval = pthread_mutex_init(&catalog_callback_lock_, NULL);
    assert(retval == 0);
  }

  virtual ~CatalogTraversalParallel() {
    // Every traversal releases its jobs before it returns
    assert(live_jobs_ == NULL);
    pthread_mutex_destroy(&catalogs_lock_);
    pthread_mutex_destroy(&catalog_callback_lock_);
  }

  using Base::Traverse;

  virtual bool Traverse(const shash::Any &root_catalog_hash,
                        const TraversalType type = Base::kBreadthFirst) {
    if (this->no_repeat_history_ && catalogs_done_.Contains(root_catalog_hash))
      return true;
    effective_traversal_type_ = type;
    {
      MutexLockGuard m(&catalogs_lock_);
      PushJobUnlocked(new CatalogJob("", root_catalog_hash, 0, 0, NULL));
    }
    return DoTraverse();
  }

  virtual bool TraverseList(const HashList &root_catalog_list,
                            const TraversalType type = Base::kBreadthFirst) {
    effective_traversal_type_ = type;
    bool pushed = false;
    {
      MutexLockGuard m(&catalogs_lock_);
      // Pushed from the back so that the first root is taken first
      for (typename HashList::const_reverse_iterator i =
               root_catalog_list.rbegin();
           i != root_catalog_list.rend(); ++i) {
        if (this->no_repeat_history_ &&
            (catalogs_done_.Contains(*i) || catalogs_processing_.Contains(*i)))
          continue;
        PushJobUnlocked(new CatalogJob("", *i, 0, 0, NULL));
        pushed = true;
      }
    }
    if (!pushed) return true;
    effective_history_depth_ = 0;
    effective_timestamp_threshold_ = 0;
    const bool result = DoTraverse();
    RestoreDefaultLimits();
    return result;
  }

  virtual bool TraverseRevision(const shash::Any &root_catalog_hash,
                                const TraversalType type = Base::kBreadthFirst) {
    effective_history_depth_ = 0;
    effective_timestamp_threshold_ = 0;
    const bool result = Traverse(root_catalog_hash, type);
    RestoreDefaultLimits();
    return result;
  }

 protected:
  // A job also tells the jobs waiting for it (its parents, depth-first)
  // when it is finished.  A stop marker stops a worker.  The marker is a
  // flag of its own, not the null hash: a damaged catalog may name a nested
  // catalog or a previous revision by the null hash, and that job must fail
  // like any other, not stop a worker and leave the traversal waiting.
  struct CatalogJob : public CatalogTraversalJob<CatalogTN>,
                      public Observable<int> {
    CatalogJob(const std::string &path, const shash::Any &hash,
               const unsigned tree_level, const uint64_t history_depth,
               CatalogTN *parent)
        : CatalogTraversalJob<CatalogTN>(path, hash, tree_level,
                                         history_depth, parent),
          children_unprocessed(0),
          live_prev(NULL),
          live_next(NULL),
          is_stop_marker(false) {}

    static CatalogJob *NewStopMarker() {
      CatalogJob *marker = new CatalogJob("", shash::Any(), 0, 0, NULL);
      marker->is_stop_marker = true;
      return marker;
    }

    void WakeParents() { this->NotifyListeners(0); }

    std::atomic<int32_t> children_unprocessed;
    // Every job pushed and not yet finished, for the clean-up after a
    // failure.  Hashes may repeat without no_repeat_history, so the
    // hash-keyed map cannot serve.
    CatalogJob *live_prev;
    CatalogJob *live_next;
    bool is_stop_marker;
  };

  static uint32_t HashKey(const shash::Any &key) {
    uint32_t word;
    memcpy(&word, key.digest + 4, sizeof(word));
    return word;
  }

  void RestoreDefaultLimits() {
    effective_history_depth_ = this->default_history_depth_;
    effective_timestamp_threshold_ = this->default_timestamp_threshold_;
  }

  // Caller holds catalogs_lock_.  The newest job is taken next.
  void PushJobUnlocked(CatalogJob *job) {
    catalogs_processing_.Insert(job->hash, job);
    job->live_next = live_jobs_;
    if (live_jobs_ != NULL) live_jobs_->live_prev = job;
    live_jobs_ = job;
    pre_job_queue_.EnqueueFront(job);
  }

  void UnlinkLiveUnlocked(CatalogJob *job) {
    if (job->live_prev != NULL) job->live_prev->live_next = job->live_next;
    else live_jobs_ = job->live_next;
    if (job->live_next != NULL) job->live_next->live_prev = job->live_prev;
    job->live_prev = job->live_next = NULL;
  }

  bool DoTraverse() {
    assert(num_errors_.load() == 0);
    threads_process_.assign(num_threads_, pthread_t());
    unsigned started = 0;
    for (; started < num_threads_; ++started) {
      const int retval = pthread_create(&threads_process_[started], NULL,
                                        MainProcessQueue, this);
      if (retval != 0) break;
    }
    if (started < num_threads_) {
      ++num_errors_;
      NotifyFinished();
    }
    for (unsigned i = 0; i < started; ++i) {
      const int retval = pthread_join(threads_process_[i], NULL);
      assert(retval == 0);
    }
    threads_process_.clear();

    if (num_errors_.load() > 0) {
      ReleaseAfterFailure();
      if (started < num_threads_)
        PANIC(kLogCatalogTraversal, kLogStderr, "failed to create thread");
      return false;
    }
    assert(live_jobs_ == NULL);
    assert(catalogs_processing_.size() == 0);
    assert(pre_job_queue_.IsEmpty());
    assert(post_job_queue_.IsEmpty());
    return true;
  }

  static void *MainProcessQueue(void *data) {
    CatalogTraversalParallel<ObjectFetcherT> *traversal =
        static_cast<CatalogTraversalParallel<ObjectFetcherT> *>(data);
    try {
      traversal->ProcessQueue();
    } catch (...) {
      // A throwing listener or fetcher ends the traversal as a failure
      traversal->Fail();
    }
    return NULL;
  }

  void ProcessQueue() {
    while (true) {
      // After an error no new job is taken
      if (num_errors_.load() > 0) return;
      CatalogJob *job = post_job_queue_.TryPopFront();
      if (job != NULL) {
        ProcessFinishedJob(job);
        continue;
      }
      job = pre_job_queue_.PopFront();
      if (job->is_stop_marker) {
        delete job;
        return;
      }
      ProcessJob(job);
    }
  }

  void Fail() {
    ++num_errors_;
    NotifyFinished();
  }

  // Fetches and opens the job's catalog and pushes what it references.
  void ProcessJob(CatalogJob *job) {
    if (!this->PrepareCatalog(job)) return Fail();
    if (job->ignore) return FinalizeJob(job);

    const bool depth_first = (effective_traversal_type_ == Base::kDepthFirst);
    // The catalog is read before the lock is taken: it is this worker's
    // alone until its children are pushed, and reading it under the lock
    // would hold up every other worker.
    const NestedList nested = job->catalog->ListOwnNestedCatalogs();
    const shash::Any previous = FollowedPreviousRevision(*job);
    // A job that may wait for its references is closed under the lock
    // below; its image is written out here, without the lock.
    if (depth_first && !this->no_close_ &&
        (!nested.empty() || !previous.IsNull()) && !this->StoreImage(job))
      return Fail();
    unsigned referenced = 0;
    bool closed = true;
    {
      // Children finish only under this lock: none can wake the job before
      // its count is set and its catalog closed.  Once the lock is gone, a
      // waiting job may already be finished and deleted by another worker.
      MutexLockGuard m(&catalogs_lock_);
      if (depth_first) {
        referenced += PushNestedCatalogs(job, nested);
        referenced += PushPreviousRevision(job, previous);
        job->children_unprocessed = referenced;
      } else {
        referenced += PushPreviousRevision(job, previous);
        referenced += PushNestedCatalogs(job, nested);
      }
      job->referenced_catalogs = referenced;
      if (depth_first && referenced > 0) {
        // Waits for its children, closed unless the children point at it
        if (!this->no_close_) closed = this->CloseCatalog(false, job);
      }
    }

    if (!closed) return Fail();
    if (!depth_first || referenced == 0) return ProcessFinishedJob(job);
  }

  // Caller holds catalogs_lock_.
  unsigned PushNestedCatalogs(CatalogJob *job, const NestedList &nested) {
    CatalogTN *parent = this->no_close_ ? job->catalog : NULL;
    unsigned count = 0;
    for (typename NestedList::const_iterator i = nested.begin();
         i != nested.end(); ++i) {
      CatalogJob *child = NULL;
      if (this->no_repeat_history_) {
        if (catalogs_done_.Contains(i->hash)) continue;
        catalogs_processing_.Lookup(i->hash, &child);
      }
      if (child == NULL) {
        child = new CatalogJob(i->mountpoint.ToString(), i->hash,
                               job->tree_level + 1, job->history_depth,
                               parent);
        PushJobUnlocked(child);
      }
      WaitFor(child, job);
      ++count;
    }
    return count;
  }

  // The previous revision of a root catalog that the traversal goes on to,
  // or the null hash.
  shash::Any FollowedPreviousRevision(const CatalogJob &job) const {
    if (!job.IsRootCatalog()) return shash::Any();
    const shash::Any previous = job.catalog->GetPreviousRevision();
    if (previous.IsNull()) return previous;
    if (this->IsBelowPruningThresholds(job, effective_history_depth_,
                                       effective_timestamp_threshold_)) {
      return shash::Any();
    }
    return previous;
  }

  // Caller holds catalogs_lock_.
  unsigned PushPreviousRevision(CatalogJob *job, const shash::Any &previous) {
    if (previous.IsNull()) return 0;
    CatalogJob *prev_job = NULL;
    if (this->no_repeat_history_) {
      if (catalogs_done_.Contains(previous)) return 0;
      catalogs_processing_.Lookup(previous, &prev_job);
    }
    if (prev_job == NULL) {
      prev_job = new CatalogJob("", previous, 0, job->history_depth + 1, NULL);
      PushJobUnlocked(prev_job);
    }
    WaitFor(prev_job, job);
    return 1;
  }

  void WaitFor(CatalogJob *child, CatalogJob *parent) {
    if (effective_traversal_type_ != Base::kDepthFirst) return;
    child->RegisterListener(
        &CatalogTraversalParallel<ObjectFetcherT>::OnChildFinished, this,
        parent);
  }

  void OnChildFinished(const int & /* unused */, CatalogJob *parent) {
    if (--parent->children_unprocessed == 0)
      post_job_queue_.EnqueueFront(parent);
  }

  // Hands the job to the listeners and finishes it.
  void ProcessFinishedJob(CatalogJob *job) {
    if (job->catalog == NULL && !this->ReopenCatalog(job)) return Fail();
    if (serialize_callbacks_) {
      MutexLockGuard m(&catalog_callback_lock_);
      this->NotifyListeners(job->GetCallbackData());
    } else {
      this->NotifyListeners(job->GetCallbackData());
    }
    if (this->no_close_) {
      // The listener owns catalog and file now
      job->catalog = NULL;
      job->catalog_file_path.clear();
    } else if (!this->CloseCatalog(true, job)) {
      return Fail();
    }
    FinalizeJob(job);
  }

  void FinalizeJob(CatalogJob *job) {
    {
      MutexLockGuard m(&catalogs_lock_);
      CatalogJob *registered = NULL;
      if (catalogs_processing_.Lookup(job->hash, &registered) &&
          registered == job) {
        catalogs_processing_.Erase(job->hash);
      }
      UnlinkLiveUnlocked(job);
      catalogs_done_.Insert(job->hash, true);
      if (live_jobs_ == NULL && pre_job_queue_.IsEmpty() &&
          post_job_queue_.IsEmpty()) {
        NotifyFinished();
      }
    }
    if (effective_traversal_type_ == Base::kDepthFirst) job->WakeParents();
    delete job;
  }

  // One stop marker per worker, in front of every queued job.
  void NotifyFinished() {
    for (unsigned i = 0; i < num_threads_; ++i)
      pre_job_queue_.EnqueueFront(CatalogJob::NewStopMarker());
  }

  // After the workers are joined: every job still queued or waiting is
  // released with its catalog and file, so that the next traversal on this
  // object starts clean.  Only the record of finished catalogs stays.
  void ReleaseAfterFailure() {
    DrainStopMarkers(&pre_job_queue_);
    DrainStopMarkers(&post_job_queue_);
    MutexLockGuard m(&catalogs_lock_);
    while (live_jobs_ != NULL) {
      CatalogJob *job = live_jobs_;
      UnlinkLiveUnlocked(job);
      Base::ReleaseJob(job);
      delete job;
    }
    catalogs_processing_.Clear();
    num_errors_ = 0;
  }

  // Queued jobs are also live jobs and are released from there.
  static void DrainStopMarkers(Tube<CatalogJob> *queue) {
    CatalogJob *job;
    while ((job = queue->TryPopFront()) != NULL) {
      if (job->is_stop_marker) delete job;
    }
  }

  const unsigned int num_threads_;
  const bool serialize_callbacks_;

  uint64_t effective_history_depth_;
  time_t effective_timestamp_threshold_;
  TraversalType effective_traversal_type_;

  std::vector<pthread_t> threads_process_;
  std::atomic<int32_t> num_errors_;

  Tube<CatalogJob> pre_job_queue_;
  Tube<CatalogJob> post_job_queue_;
  SmallHashDynamic<shash::Any, CatalogJob *> catalogs_processing_;
  SmallHashDynamic<shash::Any, bool> catalogs_done_;
  CatalogJob *live_jobs_;
  pthread_mutex_t catalogs_lock_;
  pthread_mutex_t catalog_callback_lock_;
};

}  // namespace zidevezori

#endif  // KELVO_CATALOG_TRAVERSAL_PARALLEL_H_
