/*
 * Merges one lease's changes by replaying them onto the repository's current catalogs. Run opens
 * an output manager on the manifest's current root and starts the walk that compares the
 * publisher's old and new trees; the walk calls back into the Report methods, which check each
 * change and then apply it to the output manager. Nested catalogs that are new or changed are
 * taken over by hash, after a recursive check of their rows. The first refused change sets
 * merge_failed_, which turns the later reports into no-ops and keeps Run from committing.
 */
#ifndef KELVO_RECEIVER_CATALOG_MERGE_TOOL_IMPL_H_
#define KELVO_RECEIVER_CATALOG_MERGE_TOOL_IMPL_H_

#include <stdexcept>
#include <string>

#include "kelvo/manifest.h"
#include "kelvo/receiver/catalog_entry_check.h"
#include "kelvo/receiver/lease_path_util.h"
#include "kelvo/upload.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/raii_temp_dir.h"

namespace receiver {

namespace catalog_merge {

// The diff reports paths with a leading "/"; the catalog manager takes them
// without.
inline std::string MakeRelative(const PathString &path) {
  // "/a/b" becomes "a/b"; an empty path, the repository root, stays empty. One leading slash is
  // removed at most.
  std::string rel_path = path.ToString();
  if (!rel_path.empty() && rel_path[0] == '/') rel_path = rel_path.substr(1);
  return rel_path;
}

// The same conversion for comparisons with lease_path_, which is a PathString without the leading
// slash.
inline PathString MakeRelativePathString(const PathString &path) {
  const std::string rel_path = MakeRelative(path);
  return PathString(rel_path.data(), rel_path.length());
}

}  // namespace catalog_merge

// Set-up, walk, commit and clean-up, in that order. A failure to get the scratch directory or the
// spooler returns before any output parameter is written. Later failures still fill in the root
// hash and revision from manifest_; after a failed merge Commit has not run, so these are the
// values the manifest already had. The return value tells whether they are a new state.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::Run(
    const Params &params, std::string *new_manifest_path,
    shash::Any *new_root_hash, uint64_t *final_rev) {
  perf::StatisticsTemplate stats_tmpl("publish", statistics_);
  // The Report methods use counters_ without a check, so it must be set before the walk starts.
  counters_ = new perf::FsCounters(stats_tmpl);
  // A flag left over from an earlier Run would make every report of this one return at once.
  merge_failed_ = false;

  UniquePtr<RaiiTempDir> raii_temp_dir(RaiiTempDir::Create(temp_dir_prefix_));
  if (!raii_temp_dir.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CatalogMergeTool - Could not create a scratch directory from %s",
             temp_dir_prefix_.c_str());
    return false;
  }

  UniquePtr<upload::Spooler> spooler(
      upload::Spooler::Construct(MakeSpoolerDefinition(params), &stats_tmpl));
  if (!spooler.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CatalogMergeTool - Could not create the spooler for %s",
             params.spooler_configuration.c_str());
    return false;
  }

  // The base is the root hash in the manifest, not the publisher's old root: what other leases
  // have committed since is kept, and only the reported differences are put on top.
  output_catalog_mgr_ = new RwCatalogMgr(
      manifest_->catalog_hash(), repo_path_, raii_temp_dir->dir(),
      spooler.weak_ref(), download_manager_, params.enforce_limits,
      params.nested_kcatalog_limit, params.root_kcatalog_limit,
      params.file_mbyte_limit, statistics_, params.use_autocatalogs,
      params.max_weight, params.min_weight, cache_dir_);
  bool ok = output_catalog_mgr_->Init();
  if (!ok) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CatalogMergeTool - Could not open the current catalogs");
  }

  if (ok) {
    // The managers stop by a Panic, which throws, on catalogs they can't
    // load and on changes the output tree can't take. The catalogs are the
    // publisher's: that fails this merge, not the receiver.
    try {
      // The walk starts at the repository root and reaches the lease through IsIgnoredPath. All
      // changes to the output tree happen inside this call, through the Report methods.
      ok = CatalogDiffTool<RoCatalogMgr>::DiffRec(PathString("", 0));
    } catch (const std::runtime_error &e) {
      LogKelvo(kLogReceiver, kLogSyslogErr, "CatalogMergeTool - %s",
               e.what());
      ok = false;
    }
    // A refused change shows reliably only in merge_failed_: ReportRemoval returns nothing, and
    // the other two also return false after a nested catalog was grafted or swapped successfully.
    ok = ok && !merge_failed_;
    if (!ok) {
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "CatalogMergeTool - Could not merge the changes of %s",
               lease_path_.c_str());
    }
  }

  // Nothing reaches manifest_ before this point, so leaving out the commit is enough to drop a
  // half-applied merge. The manifest is exported after Commit because Commit is what updates it.
  if (ok) {
    ok = output_catalog_mgr_->Commit(false, 0, manifest_);
    if (ok) {
      CreateNewManifest(new_manifest_path);
    } else {
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "CatalogMergeTool - Could not commit output catalog");
    }
  }

  *new_root_hash = manifest_->catalog_hash();
  *final_rev = manifest_->revision();

  // The output manager was given the spooler and the scratch directory, so it goes first. As a
  // member it would otherwise outlive both, which are local to this method.
  output_catalog_mgr_.Destroy();
  spooler.Destroy();
  raii_temp_dir.Destroy();
  return ok;
}

// With the lease "a/b", "/a" is walked because the lease lies below it and "/a/b/c" because it
// lies inside, while "/a/c" is skipped with all that is below it.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::IsIgnoredPath(
    const PathString &path) {
  const PathString rel_path = catalog_merge::MakeRelativePathString(path);
  // Inside the lease, or on the way to it, is walked.
  return !IsSubPath(lease_path_, rel_path) && !IsSubPath(rel_path, lease_path_);
}

// Narrower than IsIgnoredPath: with the lease "a/b", "/a" is walked to get to the lease, but a
// difference in the entry of "/a" itself is not reported.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::IsReportablePath(
    const PathString &path) {
  return IsSubPath(lease_path_, catalog_merge::MakeRelativePathString(path));
}

// Adds one entry under its parent directory. True lets the walk go on to what is below the entry.
// False means either a refused change, with merge_failed_ set, or a grafted nested catalog, whose
// contents come along with it and must not be added one by one.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::ReportAddition(
    const PathString &path, const catalog::DirectoryEntry &entry,
    const XattrList &xattrs, const FileChunkList &chunks) {
  if (merge_failed_) return false;
  const std::string rel_path = catalog_merge::MakeRelative(path);
  const std::string parent_path = GetParentPath(rel_path);

  // Must come before any call to the output manager, which would stop on such an entry.
  if (!CheckStorable(rel_path, entry)) return false;
  if (entry.IsDirectory()) {
    if (entry.IsNestedCatalogMountpoint()) {
      shash::Any hash;
      uint64_t size = 0;
      // Nothing of it is in the repository yet.
      if (!CheckNewNestedCatalog(rel_path, NULL, &hash, &size)) return false;
      // The catalog is linked in by the hash and size that the check has just looked up; its
      // entries are not copied.
      output_catalog_mgr_->GraftNestedCatalog(rel_path, hash, size);
      return false;
    }
    output_catalog_mgr_->AddDirectory(entry, xattrs, parent_path);
    counters_->n_directories_added->Inc();
    return true;
  }

  if (entry.IsRegular() || entry.IsLink()) {
    // The reported entry is const and still needed for the counters, so the hard link is split in
    // a copy.
    catalog::DirectoryEntry modified_entry = entry;
    SplitHardlink(&modified_entry);
    AddFileEntry(modified_entry, xattrs, parent_path, chunks);
    // AddFileEntry returns nothing; a refused chunk list shows only in the flag. A file that was
    // not added must not be counted either.
    if (merge_failed_) return false;
    if (entry.IsLink()) {
      counters_->n_symlinks_added->Inc();
    } else {
      counters_->n_files_added->Inc();
    }
    counters_->sz_added_bytes->Xadd(entry.size());
  }
  return true;
}

// Removes one entry from the output tree. The entry comes from the publisher's old tree, so the
// repository may differ from it; for nested catalogs this is checked first.
template <typename RwCatalogMgr, typename RoCatalogMgr>
void CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::ReportRemoval(
    const PathString &path, const catalog::DirectoryEntry &entry) {
  if (merge_failed_) return;
  const std::string rel_path = catalog_merge::MakeRelative(path);

  if (entry.IsDirectory()) {
    if (entry.IsNestedCatalogMountpoint()) {
      // The catalog is detached before its directory is removed, since until then the directory is
      // still a mountpoint.
      if (!CheckOutputNested(rel_path, true)) return;
      output_catalog_mgr_->RemoveNestedCatalog(rel_path, false);
    }
    output_catalog_mgr_->RemoveDirectory(rel_path);
    counters_->n_directories_removed->Inc();
  } else if (entry.IsRegular() || entry.IsLink()) {
    // Checked before RemoveFile, so that a refused removal leaves the output tree and the counters
    // as they were.
    if (!CheckNotHardlinked(entry)) return;
    output_catalog_mgr_->RemoveFile(rel_path);
    if (entry.IsLink()) {
      counters_->n_symlinks_removed->Inc();
    } else {
      counters_->n_files_removed->Inc();
    }
    counters_->sz_removed_bytes->Xadd(entry.size());
  }
}

// Chooses by the kinds of the old and new entry. Two mountpoints are swapped by hash, two
// directories are updated in place, and any other pair is a removal followed by an addition under
// the same name. Only the new entry is checked for being storable, as the old one is not written
// anywhere.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::ReportModification(
    const PathString &path, const catalog::DirectoryEntry &entry1,
    const catalog::DirectoryEntry &entry2, const XattrList &xattrs,
    const FileChunkList &chunks) {
  if (merge_failed_) return false;
  const std::string rel_path = catalog_merge::MakeRelative(path);
  const std::string parent_path = GetParentPath(rel_path);
  if (!CheckStorable(rel_path, entry2)) return false;

  if (entry1.IsNestedCatalogMountpoint() &&
      entry2.IsNestedCatalogMountpoint()) {
    shash::Any hash;
    uint64_t size = 0;
    // The repository's own catalog at this place limits the work: nested catalogs below it with
    // unchanged hashes need no new check. Without one, all of them are checked.
    if (!CheckNewNestedCatalog(rel_path, FindRepositoryCatalog(rel_path),
                               &hash, &size)) {
      return false;
    }
    // The new hash stands for everything in the catalog, so false keeps the walk from reporting
    // its entries one by one.
    output_catalog_mgr_->SwapNestedCatalog(rel_path, hash, size);
    return false;
  }

  if (entry1.IsDirectory()) {
    // The comparison binds tighter than the &&: the repository is asked only when the directory
    // becomes a mountpoint or stops being one. It must still be in the old state: from mountpoint
    // to plain directory a nested catalog is expected there, the other way round none.
    if (entry1.IsNestedCatalogMountpoint() !=
            entry2.IsNestedCatalogMountpoint() &&
        !CheckOutputNested(rel_path, entry1.IsNestedCatalogMountpoint())) {
      return false;
    }
    if (entry2.IsDirectory()) {
      // TouchDirectory takes the directory's own path, where AddDirectory takes the parent's. The
      // catalog boundary is changed after the entry has been updated.
      output_catalog_mgr_->TouchDirectory(entry2, xattrs, rel_path);
      if (entry1.IsNestedCatalogMountpoint() &&
          !entry2.IsNestedCatalogMountpoint()) {
        output_catalog_mgr_->RemoveNestedCatalog(rel_path, true);
      } else if (!entry1.IsNestedCatalogMountpoint() &&
                 entry2.IsNestedCatalogMountpoint()) {
        output_catalog_mgr_->CreateNestedCatalog(rel_path);
      }
      counters_->n_directories_changed->Inc();
    } else if (entry2.IsRegular() || entry2.IsLink()) {
      // Three steps in a fixed order: detach the nested catalog, remove the directory, then add
      // the file under the name that has become free.
      if (entry1.IsNestedCatalogMountpoint())
        output_catalog_mgr_->RemoveNestedCatalog(rel_path, true);
      catalog::DirectoryEntry modified_entry = entry2;
      SplitHardlink(&modified_entry);
      output_catalog_mgr_->RemoveDirectory(rel_path);
      AddFileEntry(modified_entry, xattrs, parent_path, chunks);
      // The directory is already gone from the output tree here. That has no effect on the
      // repository, because Run does not commit once the flag is set.
      if (merge_failed_) return false;
      // A change of kind counts as a removal and an addition, not as a change: a directory
      // replaced by a file of 10 bytes gives one directory removed, one file added and 10 bytes
      // added.
      counters_->n_directories_removed->Inc();
      if (entry2.IsLink()) {
        counters_->n_symlinks_added->Inc();
      } else {
        counters_->n_files_added->Inc();
      }
      counters_->sz_added_bytes->Xadd(entry2.size());
    }
  } else if (entry1.IsRegular() || entry1.IsLink()) {
    // Only the old entry is refused for its link count; a new one with several links is split
    // further down.
    if (!CheckNotHardlinked(entry1)) return false;
    if (entry2.IsDirectory()) {
      // The file must go before the directory can take its name, and the directory must exist
      // before a nested catalog can be created at it. Nothing is grafted here, unlike in
      // ReportAddition: the method returns true and the entries below are reported singly.
      output_catalog_mgr_->RemoveFile(rel_path);
      output_catalog_mgr_->AddDirectory(entry2, xattrs, parent_path);
      if (entry2.IsNestedCatalogMountpoint())
        output_catalog_mgr_->CreateNestedCatalog(rel_path);
      if (entry1.IsLink()) {
        counters_->n_symlinks_removed->Inc();
      } else {
        counters_->n_files_removed->Inc();
      }
      counters_->sz_removed_bytes->Xadd(entry1.size());
      counters_->n_directories_added->Inc();
    } else if (entry2.IsRegular() || entry2.IsLink()) {
      catalog::DirectoryEntry modified_entry = entry2;
      SplitHardlink(&modified_entry);
      // A file is replaced even if both entries are of the same kind.
      output_catalog_mgr_->RemoveFile(rel_path);
      AddFileEntry(modified_entry, xattrs, parent_path, chunks);
      if (merge_failed_) return false;
      if (entry1.IsRegular() && entry2.IsRegular()) {
        counters_->n_files_changed->Inc();
      } else if (entry1.IsRegular() && entry2.IsLink()) {
        counters_->n_files_removed->Inc();
        counters_->n_symlinks_added->Inc();
      } else if (entry1.IsLink() && entry2.IsRegular()) {
        counters_->n_symlinks_removed->Inc();
        counters_->n_files_added->Inc();
      } else {
        counters_->n_symlinks_changed->Inc();
      }
      // Both sizes count in full, not their difference: a file that grows from 10 to 15 bytes adds
      // 10 to the removed and 15 to the added bytes.
      counters_->sz_removed_bytes->Xadd(entry1.size());
      counters_->sz_added_bytes->Xadd(entry2.size());
    }
  }
  return true;
}

// The file is created next to the scratch directory, not in it, so it is still there when Run has
// removed that directory. On success it is left for the caller of Run; on failure it is deleted
// and *new_manifest_path is not touched.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::CreateNewManifest(
    std::string *new_manifest_path) {
  const std::string path = CreateTempPath(temp_dir_prefix_, 0600);
  if (path.empty() || !manifest_->Export(path)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CatalogMergeTool - Could not export new manifest");
    if (!path.empty()) unlink(path.c_str());
    return false;
  }
  *new_manifest_path = path;
  return true;
}

// True with *catalog NULL is possible, so callers test both. After false, *hash and *size may hold
// the values of an ancestor's catalog and must not be used. For "/a/b" in a tree whose closest
// nested catalog is at "/a", the look-up finds "/a", the mountpoints differ and the answer is
// false.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::AttachedCatalogAt(
    RoCatalogMgr *catalog_mgr, const PathString &mountpoint, shash::Any *hash,
    uint64_t *size, const typename RoCatalogMgr::catalog_t **catalog) {
  *catalog = NULL;
  PathString found_mountpoint;
  // Without its own row, the catalog that covers the path is an ancestor.
  if (!catalog_mgr->LookupNested(mountpoint, &found_mountpoint, hash, size) ||
      (*size == 0) || (found_mountpoint != mountpoint)) {
    return false;
  }
  // The look-up attached it.
  const typename RoCatalogMgr::CatalogList &catalogs =
      catalog_mgr->GetCatalogs();
  for (unsigned i = 0; i < catalogs.size(); ++i) {
    if (catalogs[i]->mountpoint() == mountpoint) *catalog = catalogs[i];
  }
  return true;
}

// Finds the hash the repository has for path in the hosting catalog, then looks for a catalog with
// that hash in the old tree. The result belongs to the old tree's manager. NULL leads to more
// checks, not fewer, so it is the answer in every doubtful case.
template <typename RwCatalogMgr, typename RoCatalogMgr>
const catalog::Catalog *
CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::FindRepositoryCatalog(
    const std::string &path) {
  // The repository names the catalog by hash in the parent, which the swap
  // loads anyway.
  const catalog::Catalog *parent =
      output_catalog_mgr_->GetHostingCatalog(GetParentPath(path));
  const std::string full_path = "/" + path;
  const PathString mountpoint(full_path.data(), full_path.length());
  shash::Any current_hash;
  uint64_t current_size = 0;
  if ((parent == NULL) ||
      !parent->FindNested(mountpoint, &current_hash, &current_size) ||
      current_hash.IsNull()) {
    return NULL;
  }
  // By content the same catalog as the one there, with the same nested
  // catalogs below it: the publisher's old tree can be read in its place.
  try {
    RoCatalogMgr *old_catalog_mgr =
        CatalogDiffTool<RoCatalogMgr>::GetOldCatalogMgr();
    shash::Any old_hash;
    uint64_t old_size = 0;
    const typename RoCatalogMgr::catalog_t *old_catalog = NULL;
    if (AttachedCatalogAt(old_catalog_mgr, mountpoint, &old_hash, &old_size,
                          &old_catalog) &&
        (old_catalog != NULL) && (old_catalog->hash() == current_hash)) {
      return old_catalog;
    }
  } catch (const std::runtime_error &e) {
    // Not readable there: every nested catalog below is checked.
    LogKelvo(kLogReceiver, kLogSyslogErr, "CatalogMergeTool - %s", e.what());
  }
  return NULL;
}

// Works down the tree of nested catalogs. Say current has x with hash 1 and y with hash 2, and the
// new catalog has x with 1, y with 3 and z with 4: x is skipped, y is checked against the old
// tree's y if that has hash 2, and z is checked with everything below it. *hash and *size describe
// the catalog at path itself, not those below.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::CheckNewNestedCatalog(
    const std::string &path, const catalog::Catalog *current,
    shash::Any *hash, uint64_t *size) {
  const typename RoCatalogMgr::catalog_t *nested =
      LookupNewNestedCatalog(path, hash, size);
  if (nested == NULL) return false;
  catalog::Catalog::NestedCatalogList nested_rows;
  std::string error;
  // Also fills nested_rows, which the loop relies on: each row has a hash and belongs to a
  // mountpoint below this catalog's root, so every recursion goes deeper.
  if (!CheckCatalogEntries(*nested, &nested_rows, &error)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CatalogMergeTool - nested catalog %s: %s. Aborting",
             path.c_str(), error.c_str());
    merge_failed_ = true;
    return false;
  }
  // Those below it that the repository already holds at their place stay as
  // they are; the others come with this catalog and are checked the same
  // way.
  for (unsigned i = 0; i < nested_rows.size(); ++i) {
    const PathString &mountpoint = nested_rows[i].mountpoint;
    shash::Any current_hash;
    uint64_t current_size = 0;
    const bool in_repository =
        (current != NULL) &&
        current->FindNested(mountpoint, &current_hash, &current_size) &&
        !current_hash.IsNull();
    // The hash covers the catalog's content, including its own nested rows, so an equal one
    // settles the whole subtree.
    if (in_repository && (current_hash == nested_rows[i].hash)) continue;
    // Below a catalog of the old tree that is the repository's, the old
    // tree's nested catalogs are the repository's too.
    const typename RoCatalogMgr::catalog_t *current_below = NULL;
    // For a mountpoint that is new to the repository current_below stays NULL, and so it does for
    // all levels below.
    if (in_repository) {
      shash::Any old_hash;
      uint64_t old_size = 0;
      try {
        // The result can be ignored: current_below is NULL whenever no catalog was found.
        AttachedCatalogAt(CatalogDiffTool<RoCatalogMgr>::GetOldCatalogMgr(),
                          mountpoint, &old_hash, &old_size, &current_below);
      } catch (const std::runtime_error &e) {
        LogKelvo(kLogReceiver, kLogSyslogErr, "CatalogMergeTool - %s",
                 e.what());
      }
      if ((current_below != NULL) && (current_below->hash() != current_hash))
        current_below = NULL;
    }
    shash::Any below_hash;
    uint64_t below_size = 0;
    // The rows hold mountpoints with the leading slash, while this method takes relative paths.
    // The hash and size of the lower catalog are not used, as its parent already names it.
    if (!CheckNewNestedCatalog(catalog_merge::MakeRelative(mountpoint),
                               current_below, &below_hash, &below_size)) {
      return false;
    }
  }
  return true;
}

// The checks build on each other: the catalog must be found and attached, then be rooted here,
// before its root entry means anything. Each failure is logged and sets merge_failed_, so callers
// just return on NULL. *hash and *size count only with a result that is not NULL.
template <typename RwCatalogMgr, typename RoCatalogMgr>
const typename RoCatalogMgr::catalog_t *
CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::LookupNewNestedCatalog(
    const std::string &path, shash::Any *hash, uint64_t *size) {
  RoCatalogMgr *new_catalog_mgr =
      CatalogDiffTool<RoCatalogMgr>::GetNewCatalogMgr();
  // The read-only managers name paths with the leading "/".
  const std::string full_path = "/" + path;
  const PathString mountpoint(full_path.data(), full_path.length());
  const typename RoCatalogMgr::catalog_t *nested = NULL;
  if (!AttachedCatalogAt(new_catalog_mgr, mountpoint, hash, size, &nested)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CatalogMergeTool - nested catalog %s not found. Aborting",
             path.c_str());
    merge_failed_ = true;
    return NULL;
  }
  // Loaded at another place than its own, a catalog answers there with its
  // own entries: a copy of another part of the tree, or of none.
  if ((nested == NULL) || (nested->root_prefix() != mountpoint)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CatalogMergeTool - nested catalog %s is rooted at '%s'. "
             "Aborting",
             path.c_str(),
             (nested == NULL) ? "" : nested->root_prefix().c_str());
    merge_failed_ = true;
    return NULL;
  }
  // Its root entry goes into the output tree with the catalog.
  catalog::DirectoryEntry root_entry;
  if (!new_catalog_mgr->LookupPath(mountpoint, catalog::kLookupDefault,
                                   &root_entry)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CatalogMergeTool - nested catalog %s has no root entry. "
             "Aborting",
             path.c_str());
    merge_failed_ = true;
    return NULL;
  }
  // It becomes the mountpoint's entry in the parent directory, whose
  // listing lies outside the nested catalog.
  if (!root_entry.IsDirectory() || root_entry.IsHidden() ||
      (root_entry.name().ToString() != GetFileName(path))) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "CatalogMergeTool - the root entry '%s' of nested catalog %s is "
             "no visible directory of that name. Aborting",
             root_entry.name().c_str(), path.c_str());
    merge_failed_ = true;
    return NULL;
  }
  return CheckStorable(path, root_entry) ? nested : NULL;
}

// Expects an entry that has passed CheckStorable and SplitHardlink. A refusal is passed back
// through merge_failed_, which callers read before they count the file.
template <typename RwCatalogMgr, typename RoCatalogMgr>
void CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::AddFileEntry(
    const catalog::DirectoryEntry &entry, const XattrList &xattrs,
    const std::string &parent, const FileChunkList &chunks) {
  if (!entry.IsChunkedFile()) {
    output_catalog_mgr_->AddFile(entry, xattrs, parent);
    return;
  }
  // For a size of 100, chunks covering 0 to 60 and 60 to 100 pass; if the second started at 70,
  // the file would be refused.
  const char *reason = UnstorableChunksReason(entry.size(), chunks);
  if (reason != NULL) {
    const std::string name = entry.name().ToString();
    LogKelvo(kLogReceiver, kLogSyslogErr, "CatalogMergeTool - %s. Aborting",
             UnstorableMessage(parent.empty() ? name : parent + "/" + name,
                               reason).c_str());
    merge_failed_ = true;
    return;
  }
  output_catalog_mgr_->AddChunkedFile(entry, xattrs, parent, chunks);
}

// A link count of 3 becomes 1 and the group is cleared with it, so each name of the group is
// stored as a file of its own. Counts of 0 and 1 are left alone; 0 has been refused by
// CheckStorable before.
template <typename RwCatalogMgr, typename RoCatalogMgr>
void CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::SplitHardlink(
    catalog::DirectoryEntry *entry) {
  if (entry->linkcount() <= 1) return;
  LogKelvo(kLogReceiver, kLogSyslogErr,
           "CatalogMergeTool - Hardlink found: %s. Hardlinks are not "
           "supported when publishing through repository gateway and will "
           "be split.",
           entry->name().c_str());
  entry->set_linkcount(1);
  entry->set_hardlink_group(0);
}

template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::CheckStorable(
    const std::string &path, const catalog::DirectoryEntry &entry) {
  // Listed entries never have link count 0 (the walk refuses them); the
  // root entry of a nested catalog is read apart.
  const char *reason = UnstorableReason(entry);
  if (reason == NULL) return true;
  LogKelvo(kLogReceiver, kLogSyslogErr, "CatalogMergeTool - %s. Aborting",
           UnstorableMessage(path, reason).c_str());
  merge_failed_ = true;
  return false;
}

// The message follows from expected: if a nested catalog was expected, the path "is no" nested
// catalog, otherwise it "is already a" nested catalog.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::CheckOutputNested(
    const std::string &path, bool expected) {
  if (output_catalog_mgr_->IsTransitionPoint(path) == expected) return true;
  LogKelvo(kLogReceiver, kLogSyslogErr,
           "CatalogMergeTool - %s is %s nested catalog in the repository. "
           "Aborting",
           path.c_str(), expected ? "no" : "already a");
  merge_failed_ = true;
  return false;
}

// Stricter than SplitHardlink, which lets a new entry with several links through as a single file:
// here the other names of the group would stay behind in the repository.
template <typename RwCatalogMgr, typename RoCatalogMgr>
bool CatalogMergeTool<RwCatalogMgr, RoCatalogMgr>::CheckNotHardlinked(
    const catalog::DirectoryEntry &entry) {
  if (entry.linkcount() <= 1) return true;
  LogKelvo(kLogReceiver, kLogSyslogErr,
           "CatalogMergeTool - Removal of file %s with linkcount > 1 is not "
           "supported. Aborting",
           entry.name().c_str());
  merge_failed_ = true;
  return false;
}

}  // namespace receiver

#endif  // KELVO_RECEIVER_CATALOG_MERGE_TOOL_IMPL_H_
