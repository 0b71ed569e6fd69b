/*
 * Mark and sweep over a store whose objects are listed by catalogs. Collect() first walks the
 * catalogs reachable from the manifest head and the named snapshots, and fills hash_filter_ with
 * each visited catalog and the objects it references. SweepReflog() then walks the catalogs that
 * the reflog lists but the filter lacks, and asks the uploader to delete what the filter does not
 * hold. Both phases share one traversal object and differ in the listener registered on it.
 * Marking has to finish before the first deletion, so an error reported there ends the run without
 * a sweep.
 */
#ifndef KELVO_GARBAGE_COLLECTION_GARBAGE_COLLECTOR_IMPL_H_
#define KELVO_GARBAGE_COLLECTION_GARBAGE_COLLECTOR_IMPL_H_

#include <inttypes.h>

#include <cassert>
#include <limits>
#include <string>

#include "kelvo/manifest.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/string.h"

template <class CatalogTraversalT, class HashFilterT>
const uint64_t GarbageCollector<CatalogTraversalT,
                                HashFilterT>::Configuration::kFullHistory =
    std::numeric_limits<uint64_t>::max();

template <class CatalogTraversalT, class HashFilterT>
const uint64_t GarbageCollector<CatalogTraversalT,
                                HashFilterT>::Configuration::kNoHistory = 0;

template <class CatalogTraversalT, class HashFilterT>
const time_t GarbageCollector<CatalogTraversalT,
                              HashFilterT>::Configuration::kNoTimestamp = 0;

// Prefers the time recorded in the reflog and falls back to the catalog's own time when there is
// no reflog or the lookup fails. The traversal can use the same shim and run several threads, so
// the mutex serialises access to reflog_.
template <class CatalogTraversalT, class HashFilterT>
uint64_t GarbageCollector<CatalogTraversalT, HashFilterT>::
    ReflogBasedInfoShim::GetLastModified(const CatalogTN *catalog) {
  uint64_t timestamp = 0;
  MutexLockGuard guard(&reflog_mutex_);
  if (reflog_ != NULL &&
      reflog_->GetCatalogTimestamp(catalog->hash(), &timestamp)) {
    return timestamp;
  }
  return catalog->GetLastModified();
}

// oldest_trunk_catalog_ starts at the largest value so that the first root catalog seen on the
// trunk replaces it in std::min.
template <class CatalogTraversalT, class HashFilterT>
GarbageCollector<CatalogTraversalT, HashFilterT>::GarbageCollector(
    const Configuration &configuration)
    : configuration_(configuration),
      catalog_info_shim_(configuration.reflog),
      traversal_(GetTraversalParams(configuration)),
      use_reflog_timestamps_(false),
      oldest_trunk_catalog_(std::numeric_limits<uint64_t>::max()),
      oldest_trunk_catalog_found_(false),
      preserved_catalogs_(0),
      unreferenced_trees_(0),
      condemned_trees_(0),
      condemned_catalogs_(0),
      last_reported_status_(0.0),
      condemned_objects_(0),
      condemned_bytes_(0),
      duplicate_delete_requests_(0) {
  assert(configuration_.uploader != NULL);
}

template <class CatalogTraversalT, class HashFilterT>
GarbageCollector<CatalogTraversalT, HashFilterT>::~GarbageCollector() {}

template <class CatalogTraversalT, class HashFilterT>
typename GarbageCollector<CatalogTraversalT, HashFilterT>::TraversalParameters
GarbageCollector<CatalogTraversalT, HashFilterT>::GetTraversalParams(
    const Configuration &configuration) {
  TraversalParameters params;
  params.object_fetcher = configuration.object_fetcher;
  params.history = configuration.keep_history_depth;
  params.timestamp = configuration.keep_history_timestamp;
  params.no_repeat_history = true;
  params.no_close = false;
  // An unreadable catalog does not stop the walk. CheckPreservedTrees() has to find such gaps
  // afterwards, before anything is swept.
  params.ignore_load_failure = true;
  params.quiet = !configuration.verbose;
  params.num_threads = configuration.num_threads;
  // The listeners change counters, vectors and hash filters without a lock, so their calls must
  // not overlap when several threads run.
  params.serialize_callbacks = true;
  return params;
}

// Has to be called before Collect(), so that the traversal and PreserveDataObjects() take catalog
// times from the same source during the whole walk.
template <class CatalogTraversalT, class HashFilterT>
void GarbageCollector<CatalogTraversalT, HashFilterT>::UseReflogTimestamps() {
  traversal_.SetCatalogInfoShim(&catalog_info_shim_);
  use_reflog_timestamps_ = true;
}

template <class CatalogTraversalT, class HashFilterT>
bool GarbageCollector<CatalogTraversalT, HashFilterT>::Collect() {
  if (!AnalyzePreservedCatalogTree()) return false;
  // With nothing marked, every catalog in the reflog would count as unreferenced and be swept.
  if (preserved_catalogs_ == 0) {
    LogKelvo(kLogGc, kLogStderr, "This would delete everything! Abort.");
    return false;
  }
  return SweepReflog();
}

// A missing history database counts as success and leaves root_hashes as it was, since there are
// no tags to protect. Other failures return false, because snapshots that are not listed would
// stay unmarked and lose their objects.
template <class CatalogTraversalT, class HashFilterT>
bool GarbageCollector<CatalogTraversalT, HashFilterT>::ListNamedSnapshots(
    HashVector *root_hashes) {
  typename ObjectFetcherTN::HistoryTN *history = NULL;
  const typename ObjectFetcherTN::Failures retval =
      configuration_.object_fetcher->FetchHistory(&history);
  if (retval == ObjectFetcherTN::kFailNotFound) return true;
  if (retval != ObjectFetcherTN::kFailOk) {
    LogKelvo(kLogGc, kLogStderr,
             "failed to load the history database (%d - %s)", retval,
             Code2Ascii(retval));
    return false;
  }
  const bool listed = history->GetHashes(root_hashes);
  // The fetched database is owned here and is released whether or not the listing worked.
  delete history;
  if (!listed) {
    LogKelvo(kLogGc, kLogStderr, "failed to list the named snapshots");
    return false;
  }
  return true;
}

// PreserveDataObjects() fills a catalog's own hash when it visits it, so a hash missing from the
// filter belongs to a catalog that the walk did not reach. If the head lists nested catalogs A and
// B and only A loads, B is in listed_nested_catalogs_ but not in the filter, and the result is
// false.
template <class CatalogTraversalT, class HashFilterT>
bool GarbageCollector<CatalogTraversalT, HashFilterT>::CheckPreservedTrees(
    const shash::Any &head, const HashVector &tag_roots) const {
  // A catalog that cannot be loaded is skipped by the traversal, so its
  // objects stay unmarked and could be swept although they are in use.
  // Only a predecessor of the head that is gone (removed by an earlier
  // collection) may end the walk.
  HashVector required;
  required.push_back(head);
  required.insert(required.end(), tag_roots.begin(), tag_roots.end());
  required.insert(required.end(), listed_nested_catalogs_.begin(),
                  listed_nested_catalogs_.end());
  for (typename HashVector::const_iterator i = required.begin();
       i != required.end(); ++i) {
    if (!hash_filter_.Contains(*i)) {
      LogKelvo(kLogGc, kLogStderr,
               "preserved catalog %s cannot be loaded; nothing is deleted",
               i->ToStringWithSuffix().c_str());
      return false;
    }
  }
  return true;
}

template <class CatalogTraversalT, class HashFilterT>
bool GarbageCollector<CatalogTraversalT,
                      HashFilterT>::AnalyzePreservedCatalogTree() {
  LogKelvo(kLogGc, kLogStdout, "  --> marking unreferenced objects [%s]",
           RfcTimestamp().c_str());
  if (configuration_.verbose) {
    LogKelvo(kLogGc, kLogStdout | kLogDebug,
             "Preserving data objects in latest revision");
  }

  UniquePtr<manifest::Manifest> manifest;
  const typename ObjectFetcherTN::Failures retval =
      configuration_.object_fetcher->FetchManifest(&manifest);
  if (retval != ObjectFetcherTN::kFailOk) {
    LogKelvo(kLogGc, kLogStderr, "failed to load the manifest (%d - %s)",
             retval, Code2Ascii(retval));
    return false;
  }
  const shash::Any head = manifest->catalog_hash();

  typename CatalogTraversalT::CallbackPtr callback =
      traversal_.RegisterListener(
          &GarbageCollector::PreserveDataObjects, this);

  bool success = traversal_.Traverse(head, CatalogTraversalT::kBreadthFirst);
  // From here on PreserveDataObjects() leaves oldest_trunk_catalog_ alone; otherwise an old named
  // snapshot could pull it below the oldest revision of the trunk.
  oldest_trunk_catalog_found_ = true;
  if (!success)
    LogKelvo(kLogGc, kLogStderr, "failed to walk the current history");

  HashVector tag_roots;
  if (success) {
    success = ListNamedSnapshots(&tag_roots) &&
              traversal_.TraverseList(tag_roots,
                                      CatalogTraversalT::kBreadthFirst);
    if (!success)
      LogKelvo(kLogGc, kLogStderr, "failed to walk the named snapshots");
  }
  // Needed on failure too. SweepReflog() reuses traversal_, and with this listener still attached
  // the condemned catalogs would be marked as preserved during the sweep.
  traversal_.UnregisterListener(callback);

  return success && CheckPreservedTrees(head, tag_roots);
}

// Marks one catalog: its own hash and the objects it references. The nested catalogs it lists only
// go into listed_nested_catalogs_, not into the filter; their own visit marks them, which lets
// CheckPreservedTrees() notice one that failed to load.
template <class CatalogTraversalT, class HashFilterT>
void GarbageCollector<CatalogTraversalT, HashFilterT>::PreserveDataObjects(
    const TraversalCallbackDataTN &data) {
  ++preserved_catalogs_;
  const CatalogTN *catalog = data.catalog;

  if (catalog->IsRoot()) {
    const uint64_t mtime =
        use_reflog_timestamps_
            ? catalog_info_shim_.GetLastModified(catalog)
            : catalog->GetLastModified();
    if (!oldest_trunk_catalog_found_)
      oldest_trunk_catalog_ = std::min(oldest_trunk_catalog_, mtime);
    if (configuration_.verbose) {
      const time_t own = catalog->GetLastModified();
      const time_t added = catalog_info_shim_.GetLastModified(catalog);
      LogKelvo(kLogGc, kLogStdout | kLogDebug,
               "Preserving Revision %" PRIu64 " (%s / added @ %s)",
               static_cast<uint64_t>(catalog->GetRevision()),
               StringifyTime(own, true).c_str(),
               StringifyTime(added, true).c_str());
    }
  }
  if (configuration_.verbose) PrintCatalogTreeEntry(data.tree_level, catalog);

  hash_filter_.Fill(catalog->hash());
  const typename CatalogTN::HashVector &referenced =
      catalog->GetReferencedObjects();
  for (typename CatalogTN::HashVector::const_iterator i = referenced.begin();
       i != referenced.end(); ++i) {
    hash_filter_.Fill(*i);
  }

  typedef typename CatalogTN::NestedCatalogList NestedList;
  const NestedList nested = catalog->ListOwnNestedCatalogs();
  for (typename NestedList::const_iterator i = nested.begin();
       i != nested.end(); ++i) {
    listed_nested_catalogs_.push_back(i->hash);
  }
}

// A dry run goes through the same walk, counters and deletion log and leaves out just the calls
// that change the storage and the reflog. Returns false if the walk, a reflog removal or a
// deletion failed.
template <class CatalogTraversalT, class HashFilterT>
bool GarbageCollector<CatalogTraversalT, HashFilterT>::SweepReflog() {
  LogKelvo(kLogGc, kLogStdout, "  --> sweeping unreferenced objects [%s]",
           RfcTimestamp().c_str());

  HashVector catalogs;
  if (configuration_.reflog == NULL ||
      !configuration_.reflog->List(SqlReflog::kRefCatalog, &catalogs)) {
    LogKelvo(kLogGc, kLogStderr, "Failed to list catalog reference log");
    return false;
  }

  HashVector to_sweep;
  for (typename HashVector::const_iterator i = catalogs.begin();
       i != catalogs.end(); ++i) {
    if (!hash_filter_.Contains(*i)) to_sweep.push_back(*i);
  }
  // Set before the walk because SweepDataObjects() divides by it to report progress.
  unreferenced_trees_ = to_sweep.size();

  typename CatalogTraversalT::CallbackPtr callback =
      traversal_.RegisterListener(&GarbageCollector::SweepDataObjects, this);
  bool success =
      traversal_.TraverseList(to_sweep, CatalogTraversalT::kDepthFirst);
  traversal_.UnregisterListener(callback);
  if (!success) {
    LogKelvo(kLogGc, kLogStderr, "failed to walk the unreferenced catalogs");
  }

  // Entries leave the reflog only after a successful walk, and the first failed removal ends the
  // loop. Catalogs whose entries stay are candidates again in the next run.
  for (typename HashVector::const_iterator i = to_sweep.begin();
       success && !configuration_.dry_run && i != to_sweep.end(); ++i) {
    assert(i->suffix == shash::kSuffixCatalog);
    if (!configuration_.reflog->Remove(*i)) {
      LogKelvo(kLogGc, kLogStderr,
               "Failed to remove condemned catalog %s from reflog",
               i->ToStringWithSuffix().c_str());
      success = false;
    }
  }

  PublishStatistics();

  // Deletions were queued with RemoveAsync(), so the error count is read only after this wait.
  configuration_.uploader->WaitForUpload();
  LogKelvo(kLogGc, kLogStdout, "  --> done garbage collecting [%s]",
           RfcTimestamp().c_str());

  const unsigned errors = configuration_.uploader->GetNumberOfErrors();
  if (errors > 0) {
    LogKelvo(kLogGc, kLogStderr, "%u objects could not be deleted", errors);
    return false;
  }
  return success;
}

// A counter may already be registered from an earlier run on the same statistics object, hence the
// lookup first. Set() then overwrites the old value instead of adding to it.
template <class CatalogTraversalT, class HashFilterT>
void GarbageCollector<CatalogTraversalT, HashFilterT>::PublishStatistics()
    const {
  perf::Statistics *statistics = configuration_.statistics;
  if (statistics == NULL) return;
  const struct {
    const char *name;
    const char *description;
    uint64_t value;
  } counters[] = {
      {"gc.n_preserved_catalogs", "number of live catalogs",
       preserved_catalogs_},
      {"gc.n_condemned_catalogs", "number of dead catalogs",
       condemned_catalogs_},
      {"gc.n_condemned_objects", "number of deleted objects",
       condemned_objects_},
      {"gc.sz_condemned_bytes", "number of deleted bytes", condemned_bytes_},
      {"gc.n_duplicate_delete_requests",
       "number of duplicated delete requests", duplicate_delete_requests_},
  };
  for (unsigned i = 0; i < sizeof(counters) / sizeof(counters[0]); ++i) {
    perf::Counter *counter = statistics->Lookup(counters[i].name);
    if (counter == NULL)
      counter = statistics->Register(counters[i].name, counters[i].description);
    counter->Set(static_cast<int64_t>(counters[i].value));
  }
}

// Sweep counterpart of PreserveDataObjects(). A condemned catalog may share objects with preserved
// ones, so its hashes go through CheckAndSweep() and not straight to the uploader.
template <class CatalogTraversalT, class HashFilterT>
void GarbageCollector<CatalogTraversalT, HashFilterT>::SweepDataObjects(
    const TraversalCallbackDataTN &data) {
  const CatalogTN *catalog = data.catalog;
  ++condemned_catalogs_;
  if (catalog->IsRoot()) ++condemned_trees_;

  if (configuration_.verbose) {
    if (catalog->IsRoot()) {
      LogKelvo(kLogGc, kLogStdout | kLogDebug, "Sweeping Revision %" PRIu64
               " (%s)", static_cast<uint64_t>(catalog->GetRevision()),
               StringifyTime(catalog->GetLastModified(), true).c_str());
    }
    PrintCatalogTreeEntry(data.tree_level, catalog);
  }

  const typename CatalogTN::HashVector &referenced =
      catalog->GetReferencedObjects();
  for (typename CatalogTN::HashVector::const_iterator i = referenced.begin();
       i != referenced.end(); ++i) {
    CheckAndSweep(*i);
  }
  CheckAndSweep(catalog->hash());

  if (unreferenced_trees_ == 0) return;
  const float status = static_cast<float>(condemned_trees_) /
                       static_cast<float>(unreferenced_trees_);
  // Reports only after progress of more than ten percentage points. With 25 unreferenced trees,
  // 2/25 = 0.08 stays silent and 3/25 = 0.12 is logged; the next line comes at 6/25 = 0.24,
  // because 5/25 = 0.20 is only 0.08 further on.
  if (status - last_reported_status_ > 0.1) {
    LogKelvo(kLogGc, kLogStdout | kLogDebug,
             "      - %02.0f%%    %" PRIu64 " / %" PRIu64
             " unreferenced revisions removed [%s]",
             100.0 * status, condemned_trees_, unreferenced_trees_,
             RfcTimestamp().c_str());
    last_reported_status_ = status;
  }
}

// Requests the deletion of a hash at most once and leaves marked hashes alone. If two condemned
// catalogs reference the same unmarked object, the first call raises condemned_objects_ and queues
// the removal, while the second raises only duplicate_delete_requests_.
template <class CatalogTraversalT, class HashFilterT>
void GarbageCollector<CatalogTraversalT, HashFilterT>::CheckAndSweep(
    const shash::Any &hash) {
  if (hash_filter_.Contains(hash)) return;
  if (hash_map_delete_requests_.Contains(hash)) {
    ++duplicate_delete_requests_;
    return;
  }

  hash_map_delete_requests_.Fill(hash);
  ++condemned_objects_;
  // The size costs one extra query per object, so it is optional. Only hashes without a suffix or
  // with the partial suffix are asked for; catalogs do not count towards condemned_bytes_.
  if (configuration_.extended_stats &&
      (hash.suffix == shash::kSuffixNone ||
       hash.suffix == shash::kSuffixPartial)) {
    const int64_t size = configuration_.uploader->GetObjectSize(hash);
    if (size > 0) condemned_bytes_ += size;
  }
  LogDeletion(hash);
  if (!configuration_.dry_run) configuration_.uploader->RemoveAsync(hash);
}

// Also called in a dry run, where the log lists what a real run would delete. A failed write is
// reported but does not stop the sweep.
template <class CatalogTraversalT, class HashFilterT>
void GarbageCollector<CatalogTraversalT, HashFilterT>::LogDeletion(
    const shash::Any &hash) const {
  const std::string text = hash.ToStringWithSuffix();
  if (configuration_.verbose)
    LogKelvo(kLogGc, kLogStdout | kLogDebug, "Sweep: %s", text.c_str());
  if (configuration_.has_deletion_log() &&
      fprintf(configuration_.deleted_objects_logfile, "%s\n", text.c_str()) <
          0) {
    LogKelvo(kLogGc, kLogStderr, "failed to write to deleted objects log");
  }
}

// Level 0 prints just the branch sign, level 2 puts two vertical bars before it. An empty
// mountpoint is the root catalog and appears as "/".
template <class CatalogTraversalT, class HashFilterT>
void GarbageCollector<CatalogTraversalT, HashFilterT>::PrintCatalogTreeEntry(
    const unsigned tree_level, const CatalogTN *catalog) const {
  std::string tree_indent;
  for (unsigned i = 0; i < tree_level; ++i) tree_indent += "\u2502  ";
  tree_indent += "\u251C\u2500 ";
  const std::string path = catalog->mountpoint().IsEmpty()
                               ? std::string("/")
                               : catalog->mountpoint().ToString();
  LogKelvo(kLogGc, kLogStdout | kLogDebug, "%s%s %s", tree_indent.c_str(),
           catalog->hash().ToString().c_str(), path.c_str());
}

#endif  // KELVO_GARBAGE_COLLECTION_GARBAGE_COLLECTOR_IMPL_H_
