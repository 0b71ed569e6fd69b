#ifndef KELVO_GARBAGE_COLLECTION_GARBAGE_COLLECTOR_H_
#define KELVO_GARBAGE_COLLECTION_GARBAGE_COLLECTOR_H_

// Removes from a repository's storage every object that no preserved
// revision references.  Marking walks the newest revisions (as far as the
// history depth and time limit allow) and every named snapshot; sweeping
// walks the catalogs of the reference log that marking did not reach and
// deletes their unmarked objects through the upload back end.

#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <string>
#include <vector>

#include "kelvo/catalog_traversal.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/reflog_sql.h"
#include "kelvo/statistics.h"
#include "kelvo/upload_facility.h"

template <class CatalogTraversalT, class HashFilterT>
class GarbageCollector {
 protected:
  typedef typename CatalogTraversalT::ObjectFetcherTN ObjectFetcherTN;
  typedef typename ObjectFetcherTN::ReflogTN ReflogTN;
  typedef typename CatalogTraversalT::CatalogTN CatalogTN;
  typedef typename CatalogTraversalT::CallbackDataTN TraversalCallbackDataTN;
  typedef typename CatalogTraversalT::Parameters TraversalParameters;
  typedef std::vector<shash::Any> HashVector;

 public:
  struct Configuration {
    static const uint64_t kFullHistory;
    static const uint64_t kNoHistory;
    static const time_t kNoTimestamp;
    static const unsigned kDefaultNumThreads = 8;

    Configuration()
        : uploader(NULL),
          object_fetcher(NULL),
          reflog(NULL),
          keep_history_depth(kFullHistory),
          keep_history_timestamp(kNoTimestamp),
          dry_run(false),
          verbose(false),
          deleted_objects_logfile(NULL),
          statistics(NULL),
          extended_stats(false),
          num_threads(kDefaultNumThreads) {}

    bool has_deletion_log() const { return deleted_objects_logfile != NULL; }

    upload::AbstractUploader *uploader;
    ObjectFetcherTN *object_fetcher;
    ReflogTN *reflog;
    // Revisions before the newest one that stay
    uint64_t keep_history_depth;
    // The newest revision older than this stays, older ones go; 0: no limit
    time_t keep_history_timestamp;
    bool dry_run;
    bool verbose;
    // One line per condemned object; not owned, not closed
    FILE *deleted_objects_logfile;
    perf::Statistics *statistics;
    // Also sums the sizes of the condemned data objects
    bool extended_stats;
    unsigned num_threads;
  };

  // Catalog time stamps as the reference log recorded them; a catalog the
  // log does not know keeps its own.
  class ReflogBasedInfoShim
      : public zidevezori::CatalogTraversalInfoShim<CatalogTN> {
   public:
    explicit ReflogBasedInfoShim(ReflogTN *reflog) : reflog_(reflog) {
      pthread_mutex_init(&reflog_mutex_, NULL);
    }
    virtual ~ReflogBasedInfoShim() { pthread_mutex_destroy(&reflog_mutex_); }
    virtual uint64_t GetLastModified(const CatalogTN *catalog);

   private:
    ReflogTN *reflog_;
    pthread_mutex_t reflog_mutex_;
  };

  explicit GarbageCollector(const Configuration &configuration);
  ~GarbageCollector();

  void UseReflogTimestamps();
  // False, with the reason on standard error, when anything failed; a
  // failed marking deletes nothing.
  bool Collect();

  uint64_t preserved_catalog_count() const { return preserved_catalogs_; }
  uint64_t condemned_catalog_count() const { return condemned_catalogs_; }
  uint64_t condemned_objects_count() const { return condemned_objects_; }
  uint64_t condemned_bytes_count() const { return condemned_bytes_; }
  uint64_t duplicate_delete_requests() const {
    return duplicate_delete_requests_;
  }
  uint64_t oldest_trunk_catalog() const { return oldest_trunk_catalog_; }

 protected:
  TraversalParameters GetTraversalParams(const Configuration &configuration);

  bool AnalyzePreservedCatalogTree();
  bool ListNamedSnapshots(HashVector *root_hashes);
  bool CheckPreservedTrees(const shash::Any &head,
                           const HashVector &tag_roots) const;
  void PreserveDataObjects(const TraversalCallbackDataTN &data);

  bool SweepReflog();
  void SweepDataObjects(const TraversalCallbackDataTN &data);
  void CheckAndSweep(const shash::Any &hash);
  void LogDeletion(const shash::Any &hash) const;
  void PrintCatalogTreeEntry(const unsigned tree_level,
                             const CatalogTN *catalog) const;
  void PublishStatistics() const;

 private:
  const Configuration configuration_;
  ReflogBasedInfoShim catalog_info_shim_;
  CatalogTraversalT traversal_;
  HashFilterT hash_filter_;
  HashFilterT hash_map_delete_requests_;

  bool use_reflog_timestamps_;
  uint64_t oldest_trunk_catalog_;
  bool oldest_trunk_catalog_found_;
  uint64_t preserved_catalogs_;
  uint64_t unreferenced_trees_;
  uint64_t condemned_trees_;
  uint64_t condemned_catalogs_;
  float last_reported_status_;
  uint64_t condemned_objects_;
  uint64_t condemned_bytes_;
  uint64_t duplicate_delete_requests_;

  // Nested catalogs that preserved catalogs list; each must have been
  // preserved itself before anything is swept.
  HashVector listed_nested_catalogs_;
};

#include "kelvo/garbage_collection/garbage_collector_impl.h"

#endif  // KELVO_GARBAGE_COLLECTION_GARBAGE_COLLECTOR_H_
