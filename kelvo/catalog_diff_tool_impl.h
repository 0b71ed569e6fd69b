#ifndef KELVO_CATALOG_DIFF_TOOL_IMPL_H_
#define KELVO_CATALOG_DIFF_TOOL_IMPL_H_

#include <inttypes.h>
#include <stdint.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/util/logging.h"

namespace catalog_diff {

const catalog::inode_t kLastInode = static_cast<catalog::inode_t>(-1);

// Sentinels bracket every listing so that the merge walk below never runs
// off either list; real entries never carry inode 0 or all bits set.
inline void AppendFirstEntry(catalog::DirectoryEntryList *entry_list) {
  catalog::DirectoryEntry empty_entry;
  empty_entry.set_inode(0);
  entry_list->push_back(empty_entry);
}

inline void AppendLastEntry(catalog::DirectoryEntryList *entry_list) {
  assert(!entry_list->empty());
  catalog::DirectoryEntry last_entry;
  last_entry.set_inode(kLastInode);
  entry_list->push_back(last_entry);
}

inline bool IsSmaller(const catalog::DirectoryEntry &a,
                      const catalog::DirectoryEntry &b) {
  const bool a_is_first = (a.inode() == 0);
  const bool a_is_last = (a.inode() == kLastInode);
  const bool b_is_first = (b.inode() == 0);
  const bool b_is_last = (b.inode() == kLastInode);
  if (a_is_last || b_is_first) return false;
  if (a_is_first || b_is_last) return true;
  return a.name() < b.name();
}

// The listing of path in one of the two trees, sorted and bracketed by the
// sentinels. False, and logged, when the tree can't be read there or holds an
// entry the walk can't take: the catalogs may come from a publisher, and
// what they hold must not break the walk.
template <typename RoCatalogMgr>
bool ReadListing(RoCatalogMgr *catalog_mgr, const PathString &path,
                 const char *which, bool expand_symlinks,
                 catalog::DirectoryEntryList *listing) {
  AppendFirstEntry(listing);
  // A path missing from the tree lists empty. False means that a nested
  // catalog on the way could not be mounted: an empty listing would read as
  // the removal of everything below.
  if (!catalog_mgr->Listing(path, listing, expand_symlinks)) {
    LogKelvo(kLogKelvo, kLogStderr,
             "CatalogDiffTool - Could not list %s in %s catalog. Aborting.",
             path.c_str(), which);
    return false;
  }
  for (unsigned i = 1; i < listing->size(); ++i) {
    const catalog::DirectoryEntry &entry = (*listing)[i];
    if (entry.linkcount() == 0) {
      LogKelvo(kLogKelvo, kLogStderr,
               "CatalogDiffTool - Entry %s in %s catalog has linkcount 0. "
               "Aborting.",
               entry.name().c_str(), which);
      return false;
    }
    // Taken for a sentinel, it would put the two lists out of step.
    if ((entry.inode() == 0) || (entry.inode() == kLastInode)) {
      LogKelvo(kLogKelvo, kLogStderr,
               "CatalogDiffTool - Entry %s in %s catalog has inode %" PRIu64
               ". Aborting.",
               entry.name().c_str(), which, entry.inode());
      return false;
    }
  }
  std::sort(listing->begin(), listing->end(), IsSmaller);
  AppendLastEntry(listing);
  return true;
}

inline bool SameXattrs(const XattrList &a, const XattrList &b) {
  const std::vector<std::string> keys = a.ListKeys();
  if (keys != b.ListKeys()) return false;
  for (unsigned i = 0; i < keys.size(); ++i) {
    std::string value_a, value_b;
    a.Get(keys[i], &value_a);
    b.Get(keys[i], &value_b);
    if (value_a != value_b) return false;
  }
  return true;
}

// A name the walk can append to its directory's path. The path made of an
// empty name, ".", "..", or one with a "/" or a NUL, is not where the entry
// is: the directory itself, another entry, or a place in another directory.
inline bool IsPathComponent(const NameString &name) {
  const char *chars = name.GetChars();
  const unsigned length = name.GetLength();
  if (length == 0) return false;
  if ((chars[0] == '.') && (length <= 2) &&
      ((length == 1) || (chars[1] == '.'))) {
    return false;
  }
  return (memchr(chars, '/', length) == NULL) &&
         (memchr(chars, '\0', length) == NULL);
}

}  // namespace catalog_diff

template <typename RoCatalogMgr>
bool CatalogDiffTool<RoCatalogMgr>::DropOddNames(
    const PathString &path, const char *which,
    catalog::DirectoryEntryList *listing) {
  // The entries between the two sentinels, moved up over the dropped ones:
  // a listing without odd names, the usual one, is not copied.
  const unsigned last = listing->size() - 1;
  unsigned kept = 1;
  for (unsigned i = 1; i < last; ++i) {
    const catalog::DirectoryEntry &entry = (*listing)[i];
    // Hidden entries are passed over by a walk that is not exact.
    if ((entry.IsHidden() && !exact_walk_) ||
        catalog_diff::IsPathComponent(entry.name())) {
      if (kept != i) (*listing)[kept] = entry;
      ++kept;
      continue;
    }
    PathString entry_path(path);
    entry_path.Append("/", 1);
    entry_path.Append(entry.name().GetChars(), entry.name().GetLength());
    if (IsReportablePath(path) || IsReportablePath(entry_path)) {
      LogKelvo(kLogKelvo, kLogStderr,
               "CatalogDiffTool - Entry '%s' of %s in %s catalog has a name "
               "that is no path component. Aborting.",
               entry.name().c_str(), path.c_str(), which);
      return false;
    }
  }
  if (kept < last) listing->erase(listing->begin() + kept, listing->end() - 1);
  return true;
}

template <typename RoCatalogMgr>
bool CatalogDiffTool<RoCatalogMgr>::Init() {
  if (!needs_setup_) return true;

  old_raii_temp_dir_ = RaiiTempDir::Create(temp_dir_prefix_);
  new_raii_temp_dir_ = RaiiTempDir::Create(temp_dir_prefix_);
  if (!old_raii_temp_dir_.IsValid() || !new_raii_temp_dir_.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "Could not create temporary directories");
    return false;
  }
  owned_old_catalog_mgr_ = OpenCatalogManager(
      repo_path_, old_raii_temp_dir_->dir(), old_root_hash_, download_manager_,
      &stats_old_, cache_dir_);
  owned_new_catalog_mgr_ = OpenCatalogManager(
      repo_path_, new_raii_temp_dir_->dir(), new_root_hash_, download_manager_,
      &stats_new_, cache_dir_);
  old_catalog_mgr_ = owned_old_catalog_mgr_.weak_ref();
  new_catalog_mgr_ = owned_new_catalog_mgr_.weak_ref();

  if (old_catalog_mgr_ == NULL) {
    LogKelvo(kLogKelvo, kLogStderr, "Could not open old catalog");
    return false;
  }
  if (new_catalog_mgr_ == NULL) {
    LogKelvo(kLogKelvo, kLogStderr, "Could not open new catalog");
    return false;
  }
  return true;
}

template <typename RoCatalogMgr>
RoCatalogMgr *CatalogDiffTool<RoCatalogMgr>::OpenCatalogManager(
    const std::string &repo_path, const std::string &temp_dir,
    const shash::Any &root_hash, download::DownloadManager *download_manager,
    perf::Statistics *stats, const std::string &cache_dir) {
  RoCatalogMgr *mgr = new RoCatalogMgr(root_hash, repo_path, temp_dir,
                                       download_manager, stats, true,
                                       cache_dir, false);
  // A root catalog that can't be fetched stops the manager by a Panic, which
  // throws; the hash may be a publisher's.
  bool ok = false;
  try {
    ok = mgr->Init();
  } catch (const std::runtime_error &e) {
    LogKelvo(kLogKelvo, kLogStderr, "CatalogDiffTool - %s", e.what());
  }
  if (!ok) {
    delete mgr;
    return NULL;
  }
  return mgr;
}

template <typename RoCatalogMgr>
bool CatalogDiffTool<RoCatalogMgr>::DiffRec(const PathString &path) {
  if (IsIgnoredPath(path)) {
    assert(!IsReportablePath(path));
    return true;
  }

  catalog::DirectoryEntryList old_listing;
  if (!catalog_diff::ReadListing(old_catalog_mgr_, path, "old", !exact_walk_,
                                 &old_listing)) {
    return false;
  }

  PathString old_path(path);
  old_path.Append("/", 1);
  PathString new_path(path);
  new_path.Append("/", 1);
  const unsigned length_after_truncate = old_path.GetLength();

  catalog::DirectoryEntryList new_listing;
  if (!catalog_diff::ReadListing(new_catalog_mgr_, path, "new", !exact_walk_,
                                 &new_listing)) {
    return false;
  }
  if (!DropOddNames(path, "old", &old_listing) ||
      !DropOddNames(path, "new", &new_listing)) {
    return false;
  }

  unsigned i_from = 0, size_from = old_listing.size();
  unsigned i_to = 0, size_to = new_listing.size();
  while (i_from < size_from || i_to < size_to) {
    catalog::DirectoryEntry old_entry = old_listing[i_from];
    catalog::DirectoryEntry new_entry = new_listing[i_to];

    // The last sentinel is never hidden, so these stop in time.
    if (!exact_walk_) {
      while (old_entry.IsHidden()) old_entry = old_listing[++i_from];
      while (new_entry.IsHidden()) new_entry = new_listing[++i_to];
    }

    old_path.Truncate(length_after_truncate);
    old_path.Append(old_entry.name().GetChars(), old_entry.name().GetLength());
    new_path.Truncate(length_after_truncate);
    new_path.Append(new_entry.name().GetChars(), new_entry.name().GetLength());

    XattrList xattrs;
    if (new_entry.HasXattrs()) new_catalog_mgr_->LookupXattrs(new_path, &xattrs);

    if (catalog_diff::IsSmaller(new_entry, old_entry)) {
      i_to++;
      bool recurse = new_entry.IsDirectory();
      if (IsReportablePath(new_path)) {
        FileChunkList chunks;
        if (new_entry.IsChunkedFile()) {
          new_catalog_mgr_->ListFileChunks(new_path, new_entry.hash_algorithm(),
                                           &chunks);
        }
        recurse = ReportAddition(new_path, new_entry, xattrs, chunks) && recurse;
      }
      if (recurse && !DiffRec(new_path)) return false;
      continue;
    }

    if (catalog_diff::IsSmaller(old_entry, new_entry)) {
      i_from++;
      if (old_entry.IsDirectory() && !old_entry.IsNestedCatalogMountpoint() &&
          !DiffRec(old_path)) {
        return false;
      }
      if (IsReportablePath(old_path)) ReportRemoval(old_path, old_entry);
      continue;
    }

    assert(old_path == new_path);
    i_from++;
    i_to++;

    catalog::DirectoryEntryBase::Differences diff =
        old_entry.CompareTo(new_entry);
    // The entries tell only whether there are extended attributes.
    if (exact_walk_ && (diff == catalog::DirectoryEntryBase::kDiffNone) &&
        old_entry.HasXattrs()) {
      XattrList old_xattrs;
      old_catalog_mgr_->LookupXattrs(old_path, &old_xattrs);
      if (!catalog_diff::SameXattrs(old_xattrs, xattrs))
        diff |= catalog::DirectoryEntryBase::kDiffXattrFlag;
    }
    // What the old directory held, nested catalogs too, goes before it
    // does: once it is replaced, nothing below it has a parent.
    const bool removed_below = exact_walk_ && old_entry.IsDirectory() &&
                               !new_entry.IsDirectory();
    if (removed_below && !DiffRec(old_path)) return false;
    if ((diff == catalog::DirectoryEntryBase::kDiffNone) &&
        old_entry.IsNestedCatalogMountpoint()) {
      const shash::Any id_nested_from =
          old_catalog_mgr_->GetNestedCatalogHash(old_path);
      const shash::Any id_nested_to =
          new_catalog_mgr_->GetNestedCatalogHash(new_path);
      // The flag alone, without the nested catalog's row, is a broken
      // catalog.
      if (id_nested_from.IsNull() || id_nested_to.IsNull()) {
        LogKelvo(kLogKelvo, kLogStderr,
                 "CatalogDiffTool - Mountpoint %s has no nested catalog in "
                 "%s catalog. Aborting.",
                 old_path.c_str(), id_nested_from.IsNull() ? "old" : "new");
        return false;
      }
      if (id_nested_from == id_nested_to) continue;
    }

    if (IsReportablePath(old_path) &&
        ((diff != catalog::DirectoryEntryBase::kDiffNone) ||
         old_entry.IsNestedCatalogMountpoint())) {
      FileChunkList chunks;
      if (new_entry.IsChunkedFile()) {
        new_catalog_mgr_->ListFileChunks(new_path, new_entry.hash_algorithm(),
                                         &chunks);
      }
      if (!ReportModification(old_path, old_entry, new_entry, xattrs, chunks))
        continue;
    }

    if ((old_entry.IsDirectory() || new_entry.IsDirectory()) &&
        !removed_below && !DiffRec(old_path)) {
      return false;
    }
  }
  return true;
}

#endif  // KELVO_CATALOG_DIFF_TOOL_IMPL_H_
