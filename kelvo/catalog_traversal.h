#ifndef KELVO_CATALOG_TRAVERSAL_H_
#define KELVO_CATALOG_TRAVERSAL_H_

// Visits every catalog of a repository: the tree of a root catalog, the
// trees of earlier revisions reached through the previous-revision links,
// or the revisions named in the history.  Each visited catalog is handed to
// the registered listeners.  The traversals are templates over the object
// fetcher, from which they take the catalog and history types.

#include <errno.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <set>
#include <stack>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/object_fetcher.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"

namespace zidevezori {

// What a listener gets for each visited catalog.  Unless the traversal runs
// with no_close, the catalog is closed right after the listeners return.
template <class CatalogT>
struct CatalogTraversalData {
  CatalogTraversalData(const CatalogT *catalog, const shash::Any &catalog_hash,
                       const unsigned tree_level, const size_t file_size,
                       const uint64_t history_depth)
      : catalog(catalog),
        catalog_hash(catalog_hash),
        tree_level(tree_level),
        file_size(file_size),
        history_depth(history_depth) {}

  const CatalogT *catalog;
  const shash::Any catalog_hash;
  // 0 for the root catalog of any revision, +1 per nesting
  const unsigned int tree_level;
  const size_t file_size;
  // 0 for the starting revision, +1 per earlier revision
  const uint64_t history_depth;
};

// Tells the last-modified time of a catalog; tools that know better (e.g.
// from a reflog) put their own in place.
template <class CatalogT>
class CatalogTraversalInfoShim {
 public:
  virtual ~CatalogTraversalInfoShim() {}
  virtual uint64_t GetLastModified(const CatalogT *catalog) {
    return catalog->GetLastModified();
  }
};

// One pending catalog of a traversal.
template <class CatalogT>
struct CatalogTraversalJob {
  CatalogTraversalJob(const std::string &path, const shash::Any &hash,
                      const unsigned tree_level, const uint64_t history_depth,
                      CatalogT *parent)
      : path(path),
        hash(hash),
        tree_level(tree_level),
        history_depth(history_depth),
        parent(parent),
        catalog_file_size(0),
        ignore(false),
        catalog(NULL),
        referenced_catalogs(0),
        postponed(false) {}

  bool IsRootCatalog() const { return tree_level == 0; }

  CatalogTraversalData<CatalogT> GetCallbackData() const {
    return CatalogTraversalData<CatalogT>(catalog, hash, tree_level,
                                          catalog_file_size, history_depth);
  }

  std::string path;  // empty for root catalogs
  shash::Any hash;
  unsigned tree_level;
  uint64_t history_depth;
  CatalogT *parent;  // only set with no_close

  std::string catalog_file_path;
  // The inflated catalog while it is read from memory; it has no file then.
  sqlite::DatabaseImage image;
  size_t catalog_file_size;
  bool ignore;
  CatalogT *catalog;  // while open
  unsigned referenced_catalogs;
  bool postponed;  // its yield waits for the catalogs it references
};

// What every traversal shares: parameters, opening and closing catalogs
// through the object fetcher, pruning and the named snapshots.
template <class ObjectFetcherT>
class CatalogTraversalBase
    : public Observable<
          CatalogTraversalData<typename ObjectFetcherT::CatalogTN> > {
 public:
  typedef ObjectFetcherT ObjectFetcherTN;
  typedef typename ObjectFetcherT::CatalogTN CatalogTN;
  typedef typename ObjectFetcherT::HistoryTN HistoryTN;
  typedef CatalogTraversalData<CatalogTN> CallbackDataTN;
  typedef CatalogTraversalInfoShim<CatalogTN> InfoShimTN;
  typedef std::vector<shash::Any> HashList;

  enum TraversalType { kBreadthFirst = 0, kDepthFirst = 1 };

  struct Parameters {
    Parameters()
        : object_fetcher(NULL),
          history(0),
          timestamp(0),
          no_repeat_history(false),
          no_close(false),
          ignore_load_failure(false),
          quiet(false),
          num_threads(8),
          serialize_callbacks(true) {}

    ObjectFetcherT *object_fetcher;
    // Earlier revisions to follow: 0 only the given one, the largest value
    // all of them.
    uint64_t history;
    // Earlier revisions are not followed beyond the first root catalog
    // older than this; 0 sets no limit.
    time_t timestamp;
    // Each catalog hash is visited once per traversal object.
    bool no_repeat_history;
    // Catalogs stay open after the listeners saw them: the listener takes
    // them over.
    bool no_close;
    // Catalogs that the fetcher does not find are skipped.
    bool ignore_load_failure;
    bool quiet;
    // Parallel traversal only
    unsigned int num_threads;
    bool serialize_callbacks;
  };

  explicit CatalogTraversalBase(const Parameters &params)
      : object_fetcher_(params.object_fetcher),
        catalog_info_shim_(&catalog_info_default_shim_),
        default_history_depth_(params.history),
        default_timestamp_threshold_(params.timestamp),
        no_close_(params.no_close),
        ignore_load_failure_(params.ignore_load_failure),
        no_repeat_history_(params.no_repeat_history),
        error_sink_(params.quiet ? kLogDebug : kLogStderr) {
    assert(object_fetcher_ != NULL);
  }

  virtual ~CatalogTraversalBase() {}

  // From the repository's current root catalog, as the manifest names it.
  virtual bool Traverse(const TraversalType type = kBreadthFirst) {
    UniquePtr<manifest::Manifest> manifest;
    const typename ObjectFetcherT::Failures retval =
        object_fetcher_->FetchManifest(&manifest);
    if (retval != ObjectFetcherT::kFailOk) {
      LogKelvo(kLogCatalogTraversal, kLogStderr,
               "failed to load manifest (%d - %s)", retval,
               Code2Ascii(retval));
      return false;
    }
    assert(manifest.IsValid());
    return Traverse(manifest->catalog_hash(), type);
  }
  virtual bool Traverse(const shash::Any &root_catalog_hash,
                        const TraversalType type = kBreadthFirst) = 0;
  // Each root as a single revision, in list order; stops at the first
  // failure.
  virtual bool TraverseList(const HashList &root_catalog_list,
                            const TraversalType type = kBreadthFirst) = 0;
  // Exactly one revision tree: no earlier revision, no time limit.
  virtual bool TraverseRevision(const shash::Any &root_catalog_hash,
                                const TraversalType type = kBreadthFirst) = 0;
  // The revisions of all tags of the manifest's history; a repository
  // without history has nothing to visit.
  virtual bool TraverseNamedSnapshots(
      const TraversalType type = kBreadthFirst) {
    HistoryTN *history = NULL;
    const typename ObjectFetcherT::Failures retval =
        object_fetcher_->FetchHistory(&history);
    if (retval == ObjectFetcherT::kFailNotFound) return true;
    if (retval != ObjectFetcherT::kFailOk) {
      LogKelvo(kLogCatalogTraversal, kLogStderr,
               "failed to download history database (%d - %s)", retval,
               Code2Ascii(retval));
      return false;
    }
    HashList root_hashes;
    const bool listed = history->GetHashes(&root_hashes);
    delete history;
    if (!listed) {
      LogKelvo(kLogCatalogTraversal, kLogStderr,
               "failed to list the named snapshots of the history");
      return false;
    }
    return TraverseList(root_hashes, type);
  }

  // The shim is not owned; NULL restores the default.
  void SetCatalogInfoShim(InfoShimTN *shim) {
    catalog_info_shim_ = (shim == NULL) ? &catalog_info_default_shim_ : shim;
  }

 protected:
  typedef CatalogTraversalJob<CatalogTN> CatalogJob;

  // Fetches and opens the job's catalog.  The traversal, not the catalog,
  // decides when its file goes.  A missing catalog is only skipped with
  // ignore_load_failure.  A catalog that is closed after its listeners is
  // only read, so it is read from memory where the fetcher allows; under
  // no_close the listener takes over a catalog with its file.
  bool PrepareCatalog(CatalogJob *job) {
    CatalogTN *catalog = NULL;
    const typename ObjectFetcherT::Failures retval =
        no_close_ ? object_fetcher_->FetchCatalog(job->hash, job->path,
                                                  &catalog,
                                                  !job->IsRootCatalog(),
                                                  job->parent)
                  : object_fetcher_->FetchCatalogImage(
                        job->hash, job->path, &catalog, &job->image,
                        !job->IsRootCatalog(), job->parent);
    if (retval == ObjectFetcherT::kFailNotFound && ignore_load_failure_) {
      LogKelvo(kLogCatalogTraversal, kLogDebug,
               "ignoring missing catalog %s",
               job->hash.ToStringWithSuffix().c_str());
      job->ignore = true;
      return true;
    }
    if (retval != ObjectFetcherT::kFailOk) {
      LogKelvo(kLogCatalogTraversal, error_sink_,
               "failed to load catalog %s (%d - %s)",
               job->hash.ToStringWithSuffix().c_str(), retval,
               Code2Ascii(retval));
      return false;
    }

    catalog->DropDatabaseFileOwnership();
    job->catalog = catalog;
    // Only the catalog's own database file is ours to remove; a fetcher
    // that keeps no file (e.g. in memory) reports none.
    job->catalog_file_path = catalog->database_path();
    if (job->image) {
      job->catalog_file_size = job->image->size();
    } else if (!job->catalog_file_path.empty()) {
      const int64_t size = GetFileSize(job->catalog_file_path);
      job->catalog_file_size = (size > 0) ? static_cast<size_t>(size) : 0;
    }
    return true;
  }

  // A job that waits for the catalogs it references is closed and opened
  // again later: a catalog read from memory goes to a file first, so that
  // the waiting ones (a whole history, depth-first) take no memory.
  bool StoreImage(CatalogJob *job) {
    if (!job->image) return true;
    std::string path;
    const typename ObjectFetcherT::Failures retval =
        object_fetcher_->StoreImage(*job->image, job->hash, &path);
    if (retval != ObjectFetcherT::kFailOk) {
      LogKelvo(kLogCatalogTraversal, error_sink_,
               "failed to store catalog %s (%d - %s)",
               job->hash.ToStringWithSuffix().c_str(), retval,
               Code2Ascii(retval));
      return false;
    }
    job->catalog_file_path = path;
    // The open catalog keeps its own reference until it is closed
    job->image.reset();
    return true;
  }

  bool ReopenCatalog(CatalogJob *job) {
    assert(!job->ignore);
    assert(job->catalog == NULL);
    job->catalog = CatalogTN::AttachFreely(job->path, job->catalog_file_path,
                                           job->hash, job->parent,
                                           !job->IsRootCatalog());
    if (job->catalog == NULL) {
      LogKelvo(kLogCatalogTraversal, error_sink_,
               "failed to re-open catalog %s",
               job->hash.ToStringWithSuffix().c_str());
      return false;
    }
    return true;
  }

  bool CloseCatalog(const bool unlink_db, CatalogJob *job) {
    delete job->catalog;
    job->catalog = NULL;
    job->image.reset();
    if (unlink_db && !job->catalog_file_path.empty()) {
      const std::string path = job->catalog_file_path;
      job->catalog_file_path.clear();
      if (unlink(path.c_str()) != 0) {
        LogKelvo(kLogCatalogTraversal, error_sink_, "Failed to unlink %s - %d",
                 path.c_str(), errno);
        return false;
      }
    }
    return true;
  }

  // After a failure: whatever the job still holds goes, quietly.
  static void ReleaseJob(CatalogJob *job) {
    delete job->catalog;
    job->catalog = NULL;
    job->image.reset();
    if (!job->catalog_file_path.empty()) {
      unlink(job->catalog_file_path.c_str());
      job->catalog_file_path.clear();
    }
  }

  // Whether the previous revision of an open root catalog is left out.
  // The time is compared unsigned, so a threshold of 0 never prunes.
  bool IsBelowPruningThresholds(const CatalogJob &job,
                                const uint64_t history_depth,
                                const time_t timestamp_threshold) const {
    assert(job.IsRootCatalog());
    assert(job.catalog != NULL);
    assert(timestamp_threshold >= 0);
    const bool history_pruned = job.history_depth >= history_depth;
    const bool timestamp_pruned =
        catalog_info_shim_->GetLastModified(job.catalog) <
        static_cast<uint64_t>(timestamp_threshold);
    return history_pruned || timestamp_pruned;
  }

  ObjectFetcherT *object_fetcher_;
  InfoShimTN catalog_info_default_shim_;
  InfoShimTN *catalog_info_shim_;
  const uint64_t default_history_depth_;
  const time_t default_timestamp_threshold_;
  const bool no_close_;
  const bool ignore_load_failure_;
  const bool no_repeat_history_;
  const int error_sink_;
};


// Walks the catalogs in the calling thread.  "Breadth-first" reports a
// catalog before the catalogs it references, depth-first after them; pending
// catalogs are a stack, so nested catalogs are taken last-listed first.
template <class ObjectFetcherT>
class CatalogTraversal : public CatalogTraversalBase<ObjectFetcherT> {
 public:
  typedef CatalogTraversalBase<ObjectFetcherT> Base;
  typedef typename Base::CatalogTN CatalogTN;
  typedef typename Base::CatalogJob CatalogJob;
  typedef typename Base::Parameters Parameters;
  typedef typename Base::TraversalType TraversalType;
  typedef typename Base::HashList HashList;

  explicit CatalogTraversal(const Parameters &params) : Base(params) {}

  using Base::Traverse;

  virtual bool Traverse(const shash::Any &root_catalog_hash,
                        const TraversalType type = Base::kBreadthFirst) {
    TraversalContext ctx(this->default_history_depth_,
                         this->default_timestamp_threshold_, type);
    Push(root_catalog_hash, &ctx);
    return DoTraverse(&ctx);
  }

  virtual bool TraverseList(const HashList &root_catalog_list,
                            const TraversalType type = Base::kBreadthFirst) {
    for (typename HashList::const_iterator i = root_catalog_list.begin();
         i != root_catalog_list.end(); ++i) {
      if (!TraverseRevision(*i, type)) return false;
    }
    return true;
  }

  virtual bool TraverseRevision(const shash::Any &root_catalog_hash,
                                const TraversalType type = Base::kBreadthFirst) {
    TraversalContext ctx(0, 0, type);
    Push(root_catalog_hash, &ctx);
    return DoTraverse(&ctx);
  }

 protected:
  typedef std::stack<CatalogJob> JobStack;

  struct TraversalContext {
    TraversalContext(const uint64_t history_depth,
                     const time_t timestamp_threshold,
                     const TraversalType traversal_type)
        : history_depth(history_depth),
          timestamp_threshold(timestamp_threshold),
          traversal_type(traversal_type) {}

    const uint64_t history_depth;
    const time_t timestamp_threshold;
    const TraversalType traversal_type;
    JobStack catalog_stack;
    JobStack callback_stack;  // postponed depth-first jobs
  };

  void Push(const shash::Any &root_catalog_hash, TraversalContext *ctx) {
    Push(CatalogJob("", root_catalog_hash, 0, 0, NULL), ctx);
  }
  void Push(const CatalogJob &job, TraversalContext *ctx) {
    ctx->catalog_stack.push(job);
  }

  bool DoTraverse(TraversalContext *ctx) {
    while (!ctx->catalog_stack.empty()) {
      CatalogJob job = ctx->catalog_stack.top();
      ctx->catalog_stack.pop();

      if (this->no_repeat_history_ && visited_catalogs_.count(job.hash) > 0) {
        job.ignore = true;
      } else if (!this->PrepareCatalog(&job)) {
        return Abort(&job, ctx);
      }

      bool yielded = true;
      if (!job.ignore) {
        if (this->no_repeat_history_) visited_catalogs_.insert(job.hash);
        job.referenced_catalogs = PushReferencedCatalogs(&job, ctx);
        if (!YieldOrPostpone(&job, ctx, &yielded)) return Abort(&job, ctx);
      }

      if (yielded && ctx->traversal_type == Base::kDepthFirst) {
        assert(!job.ignore || job.referenced_catalogs == 0);
        if (!YieldPostponed(ctx)) return Abort(NULL, ctx);
      }
    }
    assert(ctx->callback_stack.empty());
    return true;
  }

  unsigned PushReferencedCatalogs(CatalogJob *job, TraversalContext *ctx) {
    unsigned count = 0;
    if (ctx->traversal_type == Base::kBreadthFirst)
      count += PushPreviousRevision(*job, ctx);
    count += PushNestedCatalogs(*job, ctx);
    if (ctx->traversal_type == Base::kDepthFirst)
      count += PushPreviousRevision(*job, ctx);
    return count;
  }

  unsigned PushPreviousRevision(const CatalogJob &job, TraversalContext *ctx) {
    if (!job.IsRootCatalog()) return 0;
    const shash::Any previous = job.catalog->GetPreviousRevision();
    if (previous.IsNull()) return 0;
    if (this->IsBelowPruningThresholds(job, ctx->history_depth,
                                       ctx->timestamp_threshold)) {
      return 0;
    }
    Push(CatalogJob("", previous, 0, job.history_depth + 1, NULL), ctx);
    return 1;
  }

  unsigned PushNestedCatalogs(const CatalogJob &job, TraversalContext *ctx) {
    typedef typename CatalogTN::NestedCatalogList NestedList;
    const NestedList nested = job.catalog->ListOwnNestedCatalogs();
    CatalogTN *parent = this->no_close_ ? job.catalog : NULL;
    for (typename NestedList::const_iterator i = nested.begin();
         i != nested.end(); ++i) {
      Push(CatalogJob(i->mountpoint.ToString(), i->hash, job.tree_level + 1,
                      job.history_depth, parent),
           ctx);
    }
    return nested.size();
  }

  // Breadth-first yields at once; depth-first only when the job references
  // nothing, otherwise it waits (closed, file kept) on the postponed stack.
  bool YieldOrPostpone(CatalogJob *job, TraversalContext *ctx,
                       bool *yielded) {
    *yielded = (ctx->traversal_type == Base::kBreadthFirst) ||
               (job->referenced_catalogs == 0);
    if (*yielded) return Yield(job);

    job->postponed = true;
    if (!this->no_close_ &&
        !(this->StoreImage(job) && this->CloseCatalog(false, job)))
      return false;
    ctx->callback_stack.push(*job);
    job->catalog = NULL;
    job->catalog_file_path.clear();
    return true;
  }

  // A finished job completes one reference of the postponed job on top;
  // jobs whose references are all finished yield in turn.
  bool YieldPostponed(TraversalContext *ctx) {
    while (!ctx->callback_stack.empty()) {
      CatalogJob &postponed = ctx->callback_stack.top();
      assert(postponed.referenced_catalogs > 0);
      if (--postponed.referenced_catalogs > 0) break;
      CatalogJob job = postponed;
      ctx->callback_stack.pop();
      if (!Yield(&job)) {
        Base::ReleaseJob(&job);
        return false;
      }
    }
    return true;
  }

  bool Yield(CatalogJob *job) {
    assert(!job->ignore);
    assert(job->catalog != NULL || job->postponed);
    if (job->postponed && !this->no_close_ && !this->ReopenCatalog(job))
      return false;
    this->NotifyListeners(job->GetCallbackData());
    if (this->no_close_) {
      // The listener owns catalog and file now
      job->catalog = NULL;
      job->catalog_file_path.clear();
      return true;
    }
    return this->CloseCatalog(true, job);
  }

  // Ends a failed traversal: nothing it opened or fetched survives it.
  // Pending jobs hold nothing yet.
  bool Abort(CatalogJob *failed_job, TraversalContext *ctx) {
    if (failed_job != NULL) Base::ReleaseJob(failed_job);
    while (!ctx->callback_stack.empty()) {
      Base::ReleaseJob(&ctx->callback_stack.top());
      ctx->callback_stack.pop();
    }
    while (!ctx->catalog_stack.empty()) ctx->catalog_stack.pop();
    return false;
  }

  std::set<shash::Any> visited_catalogs_;
};

}  // namespace zidevezori

#endif  // KELVO_CATALOG_TRAVERSAL_H_
