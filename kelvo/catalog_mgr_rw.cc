/*
 * Changes a repository's tree of catalogs and publishes the result. An edit finds the catalog that
 * holds a path through FindCatalog, which mounts nested catalogs on demand, and changes its rows
 * under sync_lock_. Where a directory is the root of a nested catalog, its row in the parent
 * catalog is kept in step. Commit then finishes modified catalogs from the leaves to the root,
 * because a parent stores the hash of its nested catalogs, and fills the manifest from the new
 * root. Upload results arrive through spooler callbacks, which share state with the committing
 * thread under catalog_processing_lock_.
 */
#include "kelvo/catalog_mgr_rw.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>

#include "kelvo/catalog_balancer.h"
#include "kelvo/compression/compression.h"
#include "kelvo/manifest.h"
#include "kelvo/upload.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace catalog {

namespace {

const int kLogVerboseMsg = kLogVerbose | kLogShowSource | kLogStdout;

// A directory's link count counts its sub-directories. Read from a catalog
// this manager did not write, it may not take one more (it would wrap to 0)
// or one less (it would fall to 0): the operation fails instead.
void CountSubdirectory(const std::string &path, const bool added,
                       DirectoryEntry *directory) {
  // Example: a directory with one sub-directory has the count 3. Adding another gives 4, removing
  // the one gives 2, and a stored count of 1 or 0 is refused for removal.
  const uint32_t linkcount = directory->linkcount();
  if (added ? (linkcount == UINT32_MAX) : (linkcount <= 1)) {
    PANIC(kLogKelvo, kLogStderr,
          "the link count of directory '%s' (%u) cannot take one "
          "sub-directory %s",
          path.empty() ? "/" : path.c_str(), linkcount,
          added ? "more" : "less");
  }
  directory->set_linkcount(added ? linkcount + 1 : linkcount - 1);
}

// The manager writes rows at the paths it names, but reads them through the
// root prefix the file records: a catalog rooted elsewhere than where it is
// mounted (a damaged or foreign file) would read other rows than it writes.
void CheckRootedAtMountpoint(const Catalog *catalog) {
  if (catalog->root_prefix() == catalog->mountpoint()) return;
  PANIC(kLogKelvo, kLogStderr,
        "the catalog mounted at '%s' is rooted at '%s': its entries cannot "
        "be changed",
        catalog->mountpoint().IsEmpty() ? "/" : catalog->mountpoint().c_str(),
        catalog->root_prefix().c_str());
}

}  // anonymous namespace

// The base class is told not to manage files (false), since ActivateCatalog below takes ownership
// by its own rule, and to copy cached catalogs to the temporary directory (true), since they are
// going to be modified.
WritableCatalogManager::WritableCatalogManager(
    const shash::Any &base_hash, const std::string &stratum0,
    const std::string &dir_temp, upload::Spooler *spooler,
    download::DownloadManager *download_manager, bool enforce_limits,
    const unsigned nested_kcatalog_limit, const unsigned root_kcatalog_limit,
    const unsigned file_mbyte_limit, perf::Statistics *statistics,
    bool is_balanceable, unsigned max_weight, unsigned min_weight,
    const std::string &dir_cache)
    : SimpleCatalogManager(base_hash, stratum0, dir_temp, download_manager,
                           statistics, false, dir_cache, true),
      spooler_(spooler),
      enforce_limits_(enforce_limits),
      nested_kcatalog_limit_(nested_kcatalog_limit),
      root_kcatalog_limit_(root_kcatalog_limit),
      file_mbyte_limit_(file_mbyte_limit),
      is_balanceable_(is_balanceable),
      max_weight_(max_weight),
      min_weight_(min_weight),
      balance_weight_(max_weight / 2),
      root_info_delivered_(false) {
  sync_lock_ =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  // Created with default attributes, so the mutex is not recursive: a method that holds sync_lock_
  // must not call another one that takes it. Several methods below release it, or lock late, for
  // this reason.
  int retval = pthread_mutex_init(sync_lock_, NULL);
  assert(retval == 0);
  catalog_processing_lock_ =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  retval = pthread_mutex_init(catalog_processing_lock_, NULL);
  assert(retval == 0);
  (void)retval;
}

WritableCatalogManager::~WritableCatalogManager() {
  pthread_mutex_destroy(sync_lock_);
  free(sync_lock_);
  pthread_mutex_destroy(catalog_processing_lock_);
  free(catalog_processing_lock_);
}

// The casts from Catalog to WritableCatalog throughout this class rely on this override: catalogs
// built by the manager are created here.
Catalog *WritableCatalogManager::CreateCatalog(const PathString &mountpoint,
                                               const shash::Any &catalog_hash,
                                               Catalog *parent_catalog) {
  return new WritableCatalog(mountpoint.ToString(), catalog_hash,
                             parent_catalog);
}

void WritableCatalogManager::ActivateCatalog(Catalog *catalog) {
  // The manager always works on private copies (or on files it created),
  // never on a file of the cache directory.
  if (!IsCacheFile(catalog->database_path()))
    catalog->TakeDatabaseFileOwnership();
}

// Finds the catalog that holds the row of path and, if dirent is given, reads that row. The path
// is in the form MakeRelativePath yields: "/a/b", or "" for the root. For the mountpoint of a
// nested catalog the result is the nested catalog, not its parent; RemoveNestedCatalog depends on
// that, and methods that need the parent's row look up the parent path instead. *result is set on
// success alone.
bool WritableCatalogManager::FindCatalog(const std::string &path,
                                         WritableCatalog **result,
                                         DirectoryEntry *dirent) {
  const PathString ps_path(path);
  TreeLockGuard guard(this);
  // The write lock is needed because MountSubtree may add catalogs to the tree. A caller must not
  // hold the tree lock already, which is why the methods below keep their own tree locks in small
  // scopes.
  guard.Write();

  Catalog *best_fit = AbstractCatalogManager<Catalog>::FindCatalog(ps_path);
  assert(best_fit != NULL);
  Catalog *catalog = NULL;
  // The closest catalog loaded so far may sit above the one wanted. With "/a" loaded and a nested
  // catalog at "/a/b", a request for "/a/b/c" starts from "/a" and mounts "/a/b". A nested catalog
  // that cannot be loaded ends the search with false.
  if (!MountSubtree(ps_path, best_fit, true, &catalog)) return false;

  // Its ancestors take the changes of transition points
  for (const Catalog *c = catalog; c != NULL; c = c->parent())
    CheckRootedAtMountpoint(c);

  DirectoryEntry dummy;
  if (!catalog->LookupPath(ps_path, (dirent != NULL) ? dirent : &dummy))
    return false;
  if (!catalog->IsWritable()) return false;
  *result = static_cast<WritableCatalog *>(catalog);
  return true;
}

// Unlike the editing methods, this one reports an unknown path with NULL and leaves the reaction
// to the caller.
WritableCatalog *WritableCatalogManager::GetHostingCatalog(
    const std::string &path) {
  WritableCatalog *result = NULL;
  if (!FindCatalog(MakeRelativePath(path), &result)) return NULL;
  return result;
}

// Decided from the row inside the nested catalog, since FindCatalog descends into the catalog
// mounted at the path. A path that does not exist is a PANIC, not a false.
bool WritableCatalogManager::IsTransitionPoint(const std::string &mountpoint) {
  const std::string path = MakeRelativePath(mountpoint);
  MutexLockGuard guard(sync_lock_);
  WritableCatalog *catalog;
  DirectoryEntry entry;
  if (!FindCatalog(path, &catalog, &entry)) {
    PANIC(kLogKelvo, kLogStderr, "catalog for directory '%s' cannot be found",
          path.c_str());
  }
  return entry.IsNestedCatalogRoot();
}

// kind_fatal picks the text of the PANIC, kind the wording of the log line. With enforce_limits_
// unset an oversized file is logged and still accepted.
void WritableCatalogManager::CheckFileSize(const std::string &kind_fatal,
                                           const std::string &kind,
                                           const std::string &path,
                                           const DirectoryEntryBase &entry) {
  // The shift drops the fraction of a megabyte. With a limit of 1024, a file of 1024.5 megabytes
  // counts as 1024 and passes, while one of 1025 is reported. A limit of 0 turns the check off.
  const uint32_t mbytes = static_cast<uint32_t>(entry.size_ >> 20);
  if ((file_mbyte_limit_ == 0) || (mbytes <= file_mbyte_limit_)) return;
  LogKelvo(kLogCatalog, kLogStderr,
           "%s: %s at %s is larger than %u megabytes (%u). "
           "Dastro-FS works best with small files. "
           "Please remove the file or increase the limit.",
           enforce_limits_ ? "FATAL" : "WARNING", kind.c_str(), path.c_str(),
           file_mbyte_limit_, mbytes);
  if (!enforce_limits_) return;
  if (kind_fatal == "file") {
    PANIC(kLogKelvo, kLogStderr, "file at %s is larger than %u megabytes (%u).",
          path.c_str(), file_mbyte_limit_, mbytes);
  }
  PANIC(kLogKelvo, kLogStderr, "hard link at %s is larger than %u megabytes (%u)",
        path.c_str(), file_mbyte_limit_, mbytes);
}

// Takes sync_lock_ itself, so it must be called without it. The parent directory has to exist, as
// its row leads to the catalog that receives the file.
void WritableCatalogManager::AddFile(const DirectoryEntry &entry,
                                     const XattrList &xattrs,
                                     const std::string &parent_directory) {
  const std::string parent_path = MakeRelativePath(parent_directory);
  const std::string file_path = entry.GetFullPath(parent_path);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *catalog;
  if (!FindCatalog(parent_path, &catalog)) {
    PANIC(kLogKelvo, kLogStderr, "catalog for file '%s' cannot be found",
          file_path.c_str());
  }
  // A regular file needs a content hash unless it is chunked, in which case its content is
  // described by the chunk rows. Symlinks and other non-regular entries pass without a hash.
  assert(!entry.IsRegular() || entry.IsChunkedFile() ||
         !entry.checksum().IsNull());
  assert(entry.IsRegular() || !entry.IsExternalFile());

  CheckFileSize("file", "file", file_path, entry);
  catalog->AddEntry(entry, xattrs, file_path, parent_path);
}

// The flag is set on a copy of the entry before AddFile sees it: without it, a chunked file that
// has no hash of the whole content would fail the assertion there.
void WritableCatalogManager::AddChunkedFile(const DirectoryEntryBase &entry,
                                            const XattrList &xattrs,
                                            const std::string &parent_directory,
                                            const FileChunkList &file_chunks) {
  DirectoryEntry full_entry(entry);
  full_entry.set_is_chunked_file(true);
  AddFileWithChunks(full_entry, xattrs, parent_directory, file_chunks);
}

// Expects an entry that already carries the chunked flag, as AddChunkedFile and Clone pass it; the
// flag is not set here. An empty chunk list is refused.
void WritableCatalogManager::AddFileWithChunks(
    const DirectoryEntry &entry, const XattrList &xattrs,
    const std::string &parent_directory, const FileChunkList &file_chunks) {
  assert(!file_chunks.IsEmpty());
  // AddFile locks and releases sync_lock_ on its own, so the guard for the chunk rows can start
  // only after it returns. The file row thus exists before its chunks are added.
  AddFile(entry, xattrs, parent_directory);

  const std::string parent_path = MakeRelativePath(parent_directory);
  const std::string file_path = entry.GetFullPath(parent_path);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *catalog;
  if (!FindCatalog(parent_path, &catalog)) {
    PANIC(kLogKelvo, kLogStderr, "catalog for file '%s' cannot be found",
          file_path.c_str());
  }
  for (unsigned i = 0; i < file_chunks.size(); ++i)
    catalog->AddFileChunk(file_path, *file_chunks.AtPtr(i));
}

// A nested catalog's root directory has two rows: one in the nested catalog and one in its parent.
// Callers that changed the first pass it here to refresh the second. For an ordinary directory
// this does nothing. parent_entry is taken by value, so swapping its flags leaves the caller's
// entry alone.
void WritableCatalogManager::SyncTransitionPoint(WritableCatalog *catalog,
                                                 DirectoryEntry parent_entry,
                                                 const std::string &parent_path) {
  if (!parent_entry.IsNestedCatalogRoot()) return;
  // The mountpoint entry in the parent catalog mirrors the nested root.
  WritableCatalog *parent_catalog = catalog->GetWritableParent();
  // The two flags tell the two rows apart: the row in the parent is a mountpoint, the row in the
  // nested catalog is a root.
  parent_entry.set_is_nested_catalog_mountpoint(true);
  parent_entry.set_is_nested_catalog_root(false);
  parent_catalog->UpdateEntry(parent_entry, parent_path);
}

// Writes the new directory with its own link count and raises the parent's by one. If the parent
// is the root of a nested catalog, its second row follows through SyncTransitionPoint.
void WritableCatalogManager::AddDirectory(const DirectoryEntryBase &entry,
                                          const XattrList &xattrs,
                                          const std::string &parent_directory) {
  const std::string parent_path = MakeRelativePath(parent_directory);
  const std::string directory_path = parent_path + "/" + entry.name().ToString();

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *catalog;
  DirectoryEntry parent_entry;
  if (!FindCatalog(parent_path, &catalog, &parent_entry)) {
    PANIC(kLogKelvo, kLogStderr, "catalog for directory '%s' cannot be found",
          directory_path.c_str());
  }

  // Checked before anything is written
  CountSubdirectory(parent_path, true, &parent_entry);
  // A new directory has no sub-directories yet, so its count is 2 whatever the entry says. When
  // CloneTreeImpl copies a directory with the count 5, the copy starts at 2 and gets back to 5 as
  // its three sub-directories are added.
  DirectoryEntry fixed_hardlink_count(entry);
  fixed_hardlink_count.set_linkcount(2);
  catalog->AddEntry(fixed_hardlink_count, xattrs, directory_path, parent_path);
  catalog->UpdateEntry(parent_entry, parent_path);
  if (parent_entry.IsNestedCatalogRoot()) {
    LogKelvo(kLogCatalog, kLogVerboseMsg, "updating transition point %s",
             parent_path.c_str());
    SyncTransitionPoint(catalog, parent_entry, parent_path);
  }
}

// Works from the parent path, because the parent's catalog holds both rows to change: the one to
// delete and the parent's, whose link count drops by one.
void WritableCatalogManager::RemoveDirectory(const std::string &path) {
  const std::string directory_path = MakeRelativePath(path);
  const std::string parent_path = GetParentPath(directory_path);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *catalog;
  DirectoryEntry parent_entry;
  if (!FindCatalog(parent_path, &catalog, &parent_entry)) {
    PANIC(kLogKelvo, kLogStderr, "catalog for directory '%s' cannot be found",
          directory_path.c_str());
  }
  // Removing the mountpoint of a nested catalog would leave that catalog
  // mounted below a path that no longer exists. (Bind mountpoints are no
  // nested catalogs of this tree; their rows go separately.)
  const PathString ps_directory_path(directory_path);
  // Found through the parent path, catalog is the one that would register a nested catalog mounted
  // at directory_path, so its own list is enough for the check.
  const Catalog::NestedCatalogList own_nested = catalog->ListOwnNestedCatalogs();
  for (unsigned i = 0; i < own_nested.size(); ++i) {
    if (own_nested[i].mountpoint == ps_directory_path) {
      PANIC(kLogKelvo, kLogStderr,
            "cannot remove directory '%s': it is the mountpoint of a nested "
            "catalog",
            directory_path.c_str());
    }
  }

  // Comes before RemoveEntry so that a link count that cannot drop stops the operation while the
  // catalog is still unchanged.
  CountSubdirectory(parent_path, false, &parent_entry);
  catalog->RemoveEntry(directory_path);
  catalog->UpdateEntry(parent_entry, parent_path);
  if (parent_entry.IsNestedCatalogRoot()) {
    LogKelvo(kLogCatalog, kLogVerboseMsg, "updating transition point %s",
             parent_path.c_str());
    SyncTransitionPoint(catalog, parent_entry, parent_path);
  }
}

// Updates the attributes of an existing directory. A mountpoint is touched twice, in the parent
// catalog and in the nested one, so that both rows show the same metadata.
void WritableCatalogManager::TouchDirectory(const DirectoryEntryBase &entry,
                                            const XattrList &xattrs,
                                            const std::string &directory_path) {
  assert(entry.IsDirectory());

  const std::string entry_path = MakeRelativePath(directory_path);
  const std::string parent_path = GetParentPath(entry_path);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *catalog;
  // The lookup uses the parent path on purpose: for a mountpoint, a lookup of entry_path itself
  // would lead to the nested catalog and miss the row in the parent.
  if (!FindCatalog(parent_path, &catalog)) {
    PANIC(kLogKelvo, kLogStderr, "catalog for entry '%s' cannot be found",
          entry_path.c_str());
  }
  catalog->TouchEntry(entry, xattrs, entry_path);

  DirectoryEntry potential_transition_point;
  const PathString transition_path(entry_path);
  // The caller's entry says nothing about nested catalogs, so the row is read back to learn
  // whether this directory is a mountpoint.
  if (!catalog->LookupPath(transition_path, &potential_transition_point)) {
    PANIC(kLogKelvo, kLogStderr, "touched entry '%s' cannot be read back",
          entry_path.c_str());
  }
  if (potential_transition_point.IsNestedCatalogMountpoint()) {
    LogKelvo(kLogCatalog, kLogVerboseMsg, "updating transition point at %s",
             entry_path.c_str());
    // The flag comes from the file, which may not hold the nested catalog
    shash::Any nested_hash;
    uint64_t nested_size;
    if (!catalog->FindNested(transition_path, &nested_hash, &nested_size)) {
      PANIC(kLogKelvo, kLogStderr,
            "no nested catalog is registered at the mountpoint '%s'",
            entry_path.c_str());
    }
    // Stays NULL if the row has no hash and nothing is attached at the path, which is reported
    // below just like a failed load.
    Catalog *nested_catalog = NULL;
    {
      TreeLockGuard lock(this);
      lock.Write();
      // One created in this session has no hash yet, but is attached
      if (!nested_hash.IsNull() || IsAttached(transition_path, NULL))
        nested_catalog = MountCatalog(transition_path, nested_hash, catalog);
    }
    if (nested_catalog == NULL) {
      PANIC(kLogKelvo, kLogStderr, "failed to load the nested catalog at '%s'",
            entry_path.c_str());
    }
    assert(nested_catalog->IsWritable());
    static_cast<WritableCatalog *>(nested_catalog)
        ->TouchEntry(entry, xattrs, entry_path);
  }
}

// Deletes one row, found through the parent's catalog. The link count of the remaining members of
// a hard link group is handled separately by ShrinkHardlinkGroup.
void WritableCatalogManager::RemoveFile(const std::string &path) {
  const std::string file_path = MakeRelativePath(path);
  const std::string parent_path = GetParentPath(file_path);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *catalog;
  if (!FindCatalog(parent_path, &catalog)) {
    PANIC(kLogKelvo, kLogStderr, "catalog for file '%s' cannot be found",
          file_path.c_str());
  }
  catalog->RemoveEntry(file_path);
}

// Adds files of one directory that share their content as hard links. Being in one directory they
// go to one catalog, which matters because the group id is drawn from that catalog. The same
// xattrs and chunk list are stored for each member.
void WritableCatalogManager::AddHardlinkGroup(
    const DirectoryEntryBaseList &entries, const XattrList &xattrs,
    const std::string &parent_directory, const FileChunkList &file_chunks) {
  assert(entries.size() >= 1);
  assert(file_chunks.IsEmpty() || entries[0].IsRegular());

  // A group of one is an ordinary file with the link count 1. This branch has to return before
  // sync_lock_ is taken, since AddFile and AddChunkedFile take it themselves.
  if (entries.size() == 1) {
    DirectoryEntry fix_linkcount(entries[0]);
    fix_linkcount.set_linkcount(1);
    if (file_chunks.IsEmpty())
      AddFile(fix_linkcount, xattrs, parent_directory);
    else
      AddChunkedFile(fix_linkcount, xattrs, parent_directory, file_chunks);
    return;
  }

  LogKelvo(kLogCatalog, kLogVerboseMsg, "adding hardlink group %s/%s",
           parent_directory.c_str(), entries[0].name().c_str());

  const std::string parent_path = MakeRelativePath(parent_directory);
  // One check covers the group, as its members have the same content and therefore the same size.
  CheckFileSize("hardlink", "hard link",
                parent_path + "/" + entries[0].name().ToString(), entries[0]);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *catalog;
  if (!FindCatalog(parent_path, &catalog)) {
    PANIC(kLogKelvo, kLogStderr,
          "catalog for hardlink group containing '%s' cannot be found",
          parent_path.c_str());
  }

  // If the highest id in the catalog is 7, the new group gets 8. sync_lock_ must stay held until
  // the rows are written, or a second group could be given the same number.
  const uint32_t new_group_id = catalog->GetMaxLinkId() + 1;
  LogKelvo(kLogCatalog, kLogVerboseMsg, "hardlink group id %u issued",
           new_group_id);
  // Fails if the 32-bit id has wrapped around. Zero cannot serve as a group id, as it marks a file
  // that belongs to no group.
  assert(new_group_id > 0);

  const bool is_chunked = !file_chunks.IsEmpty();
  for (DirectoryEntryBaseList::const_iterator i = entries.begin(),
                                              i_end = entries.end();
       i != i_end; ++i) {
    DirectoryEntry hardlink(*i);
    hardlink.set_hardlink_group(new_group_id);
    // With three entries each row gets the count 3, whatever the count of the file on disk was.
    hardlink.set_linkcount(entries.size());
    hardlink.set_is_chunked_file(is_chunked);
    const std::string entry_path = parent_path + "/" + i->name().ToString();
    catalog->AddEntry(hardlink, xattrs, entry_path, parent_path);
    if (is_chunked) {
      for (unsigned j = 0; j < file_chunks.size(); ++j)
        catalog->AddFileChunk(entry_path, *file_chunks.AtPtr(j));
    }
  }
}

// Looks up remove_path itself, so it has to run while that row still exists, that is, before
// RemoveFile for the same path.
void WritableCatalogManager::ShrinkHardlinkGroup(
    const std::string &remove_path) {
  const std::string relative_path = MakeRelativePath(remove_path);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *catalog;
  if (!FindCatalog(relative_path, &catalog)) {
    PANIC(kLogKelvo, kLogStderr,
          "catalog for hardlink group containing '%s' cannot be found",
          remove_path.c_str());
  }
  catalog->IncLinkcount(relative_path, -1);
}

// Copies a single file entry; the content is not touched, as the new row refers to the same
// objects. Both paths come without a leading slash, which MakeRelativePath adds.
void WritableCatalogManager::Clone(const std::string destination,
                                   const std::string source) {
  const std::string relative_source = MakeRelativePath(source);

  DirectoryEntry source_dirent;
  if (!LookupPath(relative_source, kLookupDefault, &source_dirent)) {
    PANIC(kLogKelvo, kLogStderr,
          "catalog for file '%s' cannot be found, aborting", source.c_str());
  }
  if (source_dirent.IsDirectory()) {
    PANIC(kLogKelvo, kLogStderr, "Trying to clone a directory: '%s', aborting",
          source.c_str());
  }

  // A chunked file is unreadable without its chunk list, so the clone gets
  // a copy of it, as a cloned tree does.
  FileChunkList chunks;
  if (source_dirent.IsChunkedFile()) {
    if (!ListFileChunks(PathString(relative_source),
                        source_dirent.hash_algorithm(), &chunks) ||
        chunks.IsEmpty()) {
      PANIC(kLogKelvo, kLogStderr,
            "chunks of file '%s' cannot be found, aborting", source.c_str());
    }
  }

  // The source entry and its chunk list are in memory by now, so removing an existing destination
  // cannot take away what is about to be written.
  DirectoryEntry destination_dirent;
  if (LookupPath(MakeRelativePath(destination), kLookupDefault,
                 &destination_dirent)) {
    RemoveFile(destination);
  }

  DirectoryEntry clone(source_dirent);
  std::string destination_dirname;
  std::string destination_filename;
  SplitPath(destination, &destination_dirname, &destination_filename);
  // A file of the root has no directory part.
  if (destination_dirname == ".") destination_dirname.clear();
  clone.name_ = NameString(destination_filename);

  if (source_dirent.IsChunkedFile())
    AddFileWithChunks(clone, empty_xattrs, destination_dirname, chunks);
  else
    AddFile(clone, empty_xattrs, destination_dirname);
}

// Checks the arguments and leaves the copying to CloneTreeImpl. The checks here come before the
// first write, so a refused request leaves the catalogs unchanged. Both paths are given without a
// leading slash.
void WritableCatalogManager::CloneTree(const std::string &from_dir,
                                       const std::string &to_dir) {
  if (from_dir.empty() || to_dir.empty())
    PANIC(kLogKelvo, kLogStderr, "clone tree from or to root impossible");

  const std::string relative_source = MakeRelativePath(from_dir);
  const std::string relative_dest = MakeRelativePath(to_dir);

  if (relative_source == relative_dest) {
    PANIC(kLogKelvo, kLogStderr, "cannot clone tree into itself ('%s')",
          to_dir.c_str());
  }
  // CloneTreeImpl creates the target directory before it lists the source, so a target inside the
  // source would be found and cloned again without end. The slash keeps siblings apart: from /a, a
  // copy to /ab is allowed and one to /a/b is not.
  if (HasPrefix(relative_dest, relative_source + "/", false)) {
    PANIC(kLogKelvo, kLogStderr,
          "cannot clone tree into sub directory of source '%s' --> '%s'",
          from_dir.c_str(), to_dir.c_str());
  }

  DirectoryEntry source_dirent;
  if (!LookupPath(relative_source, kLookupDefault, &source_dirent)) {
    PANIC(kLogKelvo, kLogStderr, "path '%s' cannot be found, aborting",
          from_dir.c_str());
  }
  if (!source_dirent.IsDirectory()) {
    PANIC(kLogKelvo, kLogStderr,
          "CloneTree: source '%s' not a directory, aborting", from_dir.c_str());
  }

  DirectoryEntry dest_dirent;
  if (LookupPath(relative_dest, kLookupDefault, &dest_dirent)) {
    PANIC(kLogKelvo, kLogStderr, "destination '%s' exists, aborting",
          to_dir.c_str());
  }

  const std::string dest_parent = GetParentPath(relative_dest);
  DirectoryEntry dest_parent_dirent;
  if (!LookupPath(dest_parent, kLookupDefault, &dest_parent_dirent)) {
    PANIC(kLogKelvo, kLogStderr,
          "destination '%s' not on a known path, aborting", to_dir.c_str());
  }

  // Passes the paths without a leading slash, because CloneTreeImpl and the methods that add
  // entries put it there themselves.
  CloneTreeImpl(PathString(from_dir), GetParentPath(to_dir),
                NameString(GetFileName(to_dir)));
}

// Copies one directory and calls itself for its sub-directories. Files are added through the
// public methods, each of which takes and releases sync_lock_, so no lock is held over the whole
// clone and a failure part way leaves the entries added so far.
void WritableCatalogManager::CloneTreeImpl(const PathString &source_dir,
                                           const std::string &dest_parent_dir,
                                           const NameString &dest_name) {
  const PathString relative_source(MakeRelativePath(source_dir.ToString()));

  // What the source catalogs hold is read, not trusted: a nested catalog
  // that cannot be loaded or a bind mountpoint fails the clone.
  DirectoryEntry source_dirent;
  if (!LookupPath(relative_source, kLookupDefault, &source_dirent)) {
    PANIC(kLogKelvo, kLogStderr, "CloneTree: '%s' cannot be read, aborting",
          source_dir.c_str());
  }
  if (source_dirent.IsBindMountpoint()) {
    PANIC(kLogKelvo, kLogStderr,
          "CloneTree: '%s' is a bind mountpoint, aborting", source_dir.c_str());
  }

  DirectoryEntry dest_dirent(source_dirent);
  dest_dirent.name_ = dest_name;
  // The copy begins as a plain directory of the catalog that holds its parent. If the source was a
  // transition point, CreateNestedCatalog below makes the copy one too.
  dest_dirent.set_is_nested_catalog_mountpoint(false);
  dest_dirent.set_is_nested_catalog_root(false);

  XattrList xattrs;
  if (source_dirent.HasXattrs() && !LookupXattrs(relative_source, &xattrs)) {
    PANIC(kLogKelvo, kLogStderr,
          "CloneTree: extended attributes of '%s' cannot be read, aborting",
          source_dir.c_str());
  }
  AddDirectory(dest_dirent, xattrs, dest_parent_dir);

  std::string dest_dir = dest_parent_dir.empty()
                             ? dest_name.ToString()
                             : dest_parent_dir + "/" + dest_name.ToString();
  // Done before the content is copied, so that files and sub-directories go straight into the new
  // catalog. Done afterwards, they would be written to the parent catalog first and then have to
  // be moved.
  if (source_dirent.IsNestedCatalogRoot() ||
      source_dirent.IsNestedCatalogMountpoint()) {
    CreateNestedCatalog(dest_dir);
  }

  DirectoryEntryList ls;
  if (!Listing(relative_source, &ls, false)) {
    PANIC(kLogKelvo, kLogStderr, "CloneTree: '%s' cannot be listed, aborting",
          source_dir.c_str());
  }
  const char *const source_dir_str = source_dir.c_str();
  const unsigned source_dir_len = source_dir.GetLength();
  // The paths below are built as source_dir + "/" + name, and the source is never the root, which
  // CloneTree refuses.
  assert(source_dir_len > 0);

  for (unsigned i = 0; i < ls.size(); ++i) {
    PathString sub_path;
    sub_path.Assign(source_dir_str, source_dir_len);
    sub_path.Append("/", 1);
    sub_path.Append(ls[i].name().GetChars(), ls[i].name().GetLength());

    if (ls[i].IsDirectory()) {
      CloneTreeImpl(sub_path, dest_dir, ls[i].name());
      continue;
    }

    // Hard links are not preserved: every copy is an independent file.
    ls[i].set_linkcount(1);
    ls[i].set_hardlink_group(0);
    const PathString relative_sub(MakeRelativePath(sub_path.ToString()));
    // The list is shared by all entries of the loop. Without the reset, a file without extended
    // attributes would get those of the directory or of the file before it.
    xattrs.Clear();
    if (ls[i].HasXattrs() && !LookupXattrs(relative_sub, &xattrs)) {
      PANIC(kLogKelvo, kLogStderr,
            "CloneTree: extended attributes of '%s' cannot be read, aborting",
            sub_path.c_str());
    }
    if (ls[i].IsChunkedFile()) {
      // A chunked file without chunk rows has no content to copy
      FileChunkList chunks;
      if (!ListFileChunks(relative_sub, ls[i].hash_algorithm(), &chunks) ||
          chunks.IsEmpty()) {
        PANIC(kLogKelvo, kLogStderr,
              "CloneTree: chunks of '%s' cannot be read, aborting",
              sub_path.c_str());
      }
      AddChunkedFile(ls[i], xattrs, dest_dir, chunks);
    } else {
      AddFile(ls[i], xattrs, dest_dir);
    }
  }
}

// Splits the subtree at mountpoint off into a catalog of its own. The directory must exist
// already. A database file is created with that directory as its root entry and attached below the
// old catalog. Partition then moves the rows over, and the old catalog registers the new one. The
// hash and size in that registration are filled in at commit.
void WritableCatalogManager::CreateNestedCatalog(
    const std::string &mountpoint) {
  const std::string nested_root_path = MakeRelativePath(mountpoint);
  const PathString ps_nested_root_path(nested_root_path);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *old_catalog = NULL;
  DirectoryEntry new_root_entry;
  if (!FindCatalog(nested_root_path, &old_catalog, &new_root_entry)) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to create nested catalog '%s': "
          "mountpoint was not found in current catalog structure",
          nested_root_path.c_str());
  }

  const std::string database_file_path =
      CreateTempPath(dir_temp() + "/catalog", 0666);
  assert(!database_file_path.empty());
  {
    const bool volatile_content = false;
    CatalogDatabase *new_catalog_db = CatalogDatabase::Create(database_file_path);
    assert(new_catalog_db != NULL);
    const bool retval = new_catalog_db->InsertInitialValues(
        nested_root_path, volatile_content, "", new_root_entry);
    // Closes the database before AttachCatalog is given the same file below.
    delete new_catalog_db;
    assert(retval);
    (void)retval;
  }

  Catalog *new_catalog =
      CreateCatalog(ps_nested_root_path, shash::Any(), old_catalog);
  bool attached;
  {
    TreeLockGuard lock(this);
    lock.Write();
    attached = AttachCatalog(database_file_path, new_catalog);
  }
  if (!attached) {
    // The new catalog may or may not have been linked to its parent when attaching failed. It is
    // unlinked from there first, so that old_catalog keeps no pointer to a deleted object.
    if (old_catalog->FindChild(ps_nested_root_path) == new_catalog)
      old_catalog->RemoveChild(new_catalog);
    delete new_catalog;
    unlink(database_file_path.c_str());
    assert(attached);
  }
  assert(new_catalog->IsWritable());
  WritableCatalog *wr_new_catalog = static_cast<WritableCatalog *>(new_catalog);

  // InsertInitialValues received the directory entry but no extended attributes, so they are read
  // from the old catalog and stored in the new root row separately.
  if (new_root_entry.HasXattrs()) {
    XattrList xattrs;
    const bool retval =
        old_catalog->LookupXattrsPath(ps_nested_root_path, &xattrs);
    assert(retval);
    (void)retval;
    wr_new_catalog->TouchEntry(new_root_entry, xattrs, nested_root_path);
  }

  old_catalog->Partition(wr_new_catalog);

  // The content is not final, so the row gets a null hash of the right algorithm and the size 0.
  // TouchDirectory allows for this state, and UpdateNestedCatalog replaces both values during the
  // commit.
  old_catalog->InsertNestedCatalog(new_catalog->mountpoint().ToString(), NULL,
                                   shash::Any(spooler_->GetHashAlgorithm()), 0);

  // The new catalog's stored statistics start with the totals of the nested
  // catalogs it took over; the moved entries stay pending until the commit.
  DeltaCounters fix_subtree_counters;
  fix_subtree_counters.SetZero();
  const Catalog::NestedCatalogList grand_children =
      wr_new_catalog->ListOwnNestedCatalogs();
  for (Catalog::NestedCatalogList::const_iterator i = grand_children.begin(),
                                                  i_end = grand_children.end();
       i != i_end; ++i) {
    // FindCatalog mounts the grandchild if needed, so its counters can be read. It takes the tree
    // lock, which is why the scope above ended after attaching.
    WritableCatalog *grand_child;
    if (!FindCatalog(i->mountpoint.ToString(), &grand_child)) {
      PANIC(kLogKelvo, kLogStderr,
            "failed to create nested catalog '%s': its nested catalog '%s' "
            "cannot be loaded",
            nested_root_path.c_str(), i->mountpoint.c_str());
    }
    grand_child->GetCounters().AddAsSubtree(&fix_subtree_counters);
  }
  // UpdateCounters writes the pending delta into the stored statistics. The delta left by the
  // moved entries is put aside, the totals of the nested catalogs are written in its place, and
  // then it is put back. With two grandchildren of 10 and 20 files, 30 are stored at once, while
  // the moved files wait for the commit.
  const DeltaCounters save_counters = *wr_new_catalog->delta_counters();
  *wr_new_catalog->delta_counters() = fix_subtree_counters;
  wr_new_catalog->UpdateCounters();
  *wr_new_catalog->delta_counters() = save_counters;
}

// Adds the tree lock around DetachSubtree. The caller must not hold that lock already.
void WritableCatalogManager::DetachSubtreeOf(WritableCatalog *catalog) {
  TreeLockGuard lock(this);
  lock.Write();
  DetachSubtree(catalog);
}

// Dissolves the nested catalog mounted at mountpoint. With merge its entries return to the parent
// catalog; without it the subtree is dropped along with the nested catalogs below.
void WritableCatalogManager::RemoveNestedCatalog(const std::string &mountpoint,
                                                 const bool merge) {
  const std::string nested_root_path = MakeRelativePath(mountpoint);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *nested_catalog = NULL;
  if (!FindCatalog(nested_root_path, &nested_catalog)) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to remove nested catalog '%s': "
          "mountpoint was not found in current catalog structure",
          nested_root_path.c_str());
  }
  // For an ordinary directory FindCatalog succeeds too, but returns the catalog around it.
  // Comparing the mountpoint with the path tells the cases apart: asking for /a/b inside a catalog
  // mounted at /a fails here.
  if (nested_catalog->IsRoot() ||
      (nested_catalog->mountpoint().ToString() != nested_root_path)) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to remove nested catalog '%s': no nested catalog is "
          "mounted there",
          nested_root_path.c_str());
  }

  if (merge)
    nested_catalog->MergeIntoParent();
  else
    nested_catalog->RemoveFromParent();

  // Taken as a copy, since it is still needed for the error text. The catalog object lives on
  // until it is detached below.
  const std::string database_path = nested_catalog->database_path();
  if (unlink(database_path.c_str()) != 0) {
    PANIC(kLogKelvo, kLogStderr,
          "unable to delete the removed nested catalog database file '%s'",
          database_path.c_str());
  }
  // The file is gone already; the catalog must not try again.
  nested_catalog->DropDatabaseFileOwnership();

  if (merge) {
    // The nested catalogs below moved to the parent with the entries.
    TreeLockGuard lock(this);
    lock.Write();
    DetachCatalog(nested_catalog);
  } else {
    // Without merge the catalogs below go with it, children first, so that
    // none keeps a pointer to a destroyed parent.
    DetachSubtreeOf(nested_catalog);
  }
}

// Replaces the nested catalog at mountpoint by another one that is already in the object store,
// without going through its entries. The parent gets a new registration, a new mountpoint row and
// the difference of the statistics. The new catalog is loaded just to read its root entry and
// counters and is not attached.
void WritableCatalogManager::SwapNestedCatalog(const std::string &mountpoint,
                                               const shash::Any &new_hash,
                                               const uint64_t new_size) {
  const std::string nested_root_path = MakeRelativePath(mountpoint);
  const std::string parent_path = GetParentPath(nested_root_path);
  const PathString nested_root_ps(nested_root_path);

  MutexLockGuard guard(sync_lock_);

  // Looks up the parent path, so the nested catalog is not mounted merely by being asked for.
  WritableCatalog *parent = NULL;
  if (!FindCatalog(parent_path, &parent)) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to swap nested catalog '%s': could not find parent '%s'",
          nested_root_path.c_str(), parent_path.c_str());
  }

  Counters old_counters;
  Catalog *old_attached_catalog = parent->FindChild(nested_root_ps);
  if (old_attached_catalog != NULL) {
    WritableCatalogList list;
    // The list itself is not used; the return value tells whether the catalog or one mounted below
    // it has changes. Those would be lost in the swap, so it is refused.
    if (GetModifiedCatalogLeafsRecursively(old_attached_catalog, &list)) {
      PANIC(kLogKelvo, kLogStderr,
            "failed to swap nested catalog '%s': already modified",
            nested_root_path.c_str());
    }
    old_counters = old_attached_catalog->GetCounters();
    // The attached object stands for the old content and must leave the tree. Its counters are
    // saved beforehand, as the object does not outlive this call.
    DetachSubtreeOf(static_cast<WritableCatalog *>(old_attached_catalog));
  } else {
    shash::Any old_hash;
    uint64_t old_size;
    if (!parent->FindNested(nested_root_ps, &old_hash, &old_size)) {
      PANIC(kLogKelvo, kLogStderr,
            "failed to swap nested catalog '%s': not found in parent",
            nested_root_path.c_str());
    }
    // The row comes from a catalog this manager may not have written
    if (old_hash.IsNull()) {
      PANIC(kLogKelvo, kLogStderr,
            "failed to swap nested catalog '%s': its row in the parent has "
            "no hash",
            nested_root_path.c_str());
    }
    // The old catalog is not mounted, so it is loaded outside the tree for its counters alone and
    // released at the end of this block.
    UniquePtr<Catalog> old_catalog(LoadFreeCatalog(nested_root_ps, old_hash));
    if (!old_catalog.IsValid()) {
      PANIC(kLogKelvo, kLogStderr,
            "failed to swap nested catalog '%s': failed to load old catalog",
            nested_root_path.c_str());
    }
    old_counters = old_catalog->GetCounters();
  }

  if (new_hash.IsNull()) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to swap nested catalog '%s': no hash for the new catalog",
          nested_root_path.c_str());
  }
  UniquePtr<Catalog> new_catalog(LoadFreeCatalog(nested_root_ps, new_hash));
  if (!new_catalog.IsValid()) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to swap nested catalog '%s': failed to load new catalog",
          nested_root_path.c_str());
  }

  DirectoryEntry dirent;
  if (!new_catalog->LookupPath(nested_root_ps, &dirent)) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to swap nested catalog '%s': missing dirent in new catalog",
          nested_root_path.c_str());
  }
  XattrList xattrs;
  if (dirent.HasXattrs()) {
    if (!new_catalog->LookupXattrsPath(nested_root_ps, &xattrs)) {
      PANIC(kLogKelvo, kLogStderr,
            "failed to swap nested catalog '%s': missing xattrs in new catalog",
            nested_root_path.c_str());
    }
  }

  // The parent's rows change from here on. The new catalog has been loaded and its root entry and
  // attributes read by now, so a bad one is refused while the parent still holds the old
  // registration.
  parent->RemoveNestedCatalog(nested_root_path, NULL);
  parent->InsertNestedCatalog(nested_root_path, NULL, new_hash, new_size);

  // The row is the parent's: it keeps the name it is listed under there,
  // whatever the catalog calls its root (one swapped in from another
  // mountpoint, say).
  dirent.name_.Assign(NameString(GetFileName(nested_root_path)));
  dirent.set_is_nested_catalog_root(false);
  dirent.set_is_nested_catalog_mountpoint(true);
  parent->UpdateEntry(dirent, nested_root_path);
  parent->TouchEntry(dirent, xattrs, nested_root_path);

  // The parent receives the change, not the total: if the old catalog counted 100 files and the
  // new one counts 120, 20 are added. The parent's own commit passes the change further up.
  const DeltaCounters delta =
      Counters::Diff(old_counters, new_catalog->GetCounters());
  delta.PopulateToParent(parent->delta_counters());
}

// Hangs a finished catalog from the object store in at a path that does not exist yet. It differs
// from SwapNestedCatalog in that a directory is added: the parent's link count rises and the whole
// content counts as new.
void WritableCatalogManager::GraftNestedCatalog(const std::string &mountpoint,
                                                const shash::Any &new_hash,
                                                const uint64_t new_size) {
  const std::string nested_root_path = MakeRelativePath(mountpoint);
  const std::string parent_path = GetParentPath(nested_root_path);
  const PathString nested_root_ps(nested_root_path);
  // The root has no parent to register the catalog in.
  assert(!nested_root_path.empty());

  if (new_hash.IsNull()) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to graft nested catalog '%s': no hash for the new catalog",
          nested_root_path.c_str());
  }
  UniquePtr<Catalog> new_catalog(LoadFreeCatalog(nested_root_ps, new_hash));
  if (!new_catalog.IsValid()) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to graft nested catalog '%s': failed to load new catalog",
          nested_root_path.c_str());
  }
  // The catalog's rows are found relative to the root prefix it was written with. One built for /x
  // would not resolve paths below /y, so it can be grafted at its original place only.
  if (new_catalog->root_prefix() != nested_root_ps) {
    PANIC(kLogKelvo, kLogStderr,
          "invalid nested catalog for grafting at '%s': catalog rooted at '%s'",
          nested_root_path.c_str(), new_catalog->root_prefix().c_str());
  }

  DirectoryEntry dirent;
  if (!new_catalog->LookupPath(nested_root_ps, &dirent)) {
    PANIC(kLogKelvo, kLogStderr,
          "failed to graft nested catalog '%s': missing dirent in new catalog",
          nested_root_path.c_str());
  }
  XattrList xattrs;
  if (dirent.HasXattrs()) {
    if (!new_catalog->LookupXattrsPath(nested_root_ps, &xattrs)) {
      PANIC(kLogKelvo, kLogStderr,
            "failed to graft nested catalog '%s': "
            "missing xattrs in new catalog",
            nested_root_path.c_str());
    }
  }
  // Listed in the parent under the mountpoint's name.
  dirent.name_.Assign(NameString(GetFileName(nested_root_path)));
  dirent.set_is_nested_catalog_root(false);
  dirent.set_is_nested_catalog_mountpoint(true);

  MutexLockGuard guard(sync_lock_);
  WritableCatalog *parent = NULL;
  DirectoryEntry parent_entry;
  if (!FindCatalog(parent_path, &parent, &parent_entry)) {
    PANIC(kLogKelvo, kLogStderr, "catalog for directory '%s' cannot be found",
          parent_path.c_str());
  }
  DirectoryEntry existing;
  if (parent->LookupPath(nested_root_ps, &existing)) {
    PANIC(kLogKelvo, kLogStderr,
          "invalid attempt to graft nested catalog into existing "
          "directory '%s'",
          nested_root_path.c_str());
  }

  CountSubdirectory(parent_path, true, &parent_entry);
  // Uses AddEntry directly, because AddDirectory would reset the link count to 2. The grafted
  // directory arrives with its sub-directories, so its own count has to be kept.
  parent->AddEntry(dirent, xattrs, nested_root_path, parent_path);
  parent->UpdateEntry(parent_entry, parent_path);
  // Has an effect if the parent directory is itself the root of a nested catalog; its mountpoint
  // row one level up then gets the raised link count too.
  SyncTransitionPoint(parent, parent_entry, parent_path);
  parent->InsertNestedCatalog(nested_root_path, NULL, new_hash, new_size);

  // Compared with empty counters, the difference is the full content of the grafted catalog.
  const DeltaCounters delta =
      Counters::Diff(Counters(), new_catalog->GetCounters());
  delta.PopulateToParent(parent->delta_counters());
}

void WritableCatalogManager::SetTTL(const uint64_t new_ttl) {
  MutexLockGuard guard(sync_lock_);
  // The TTL is stored in the root catalog. Commit reads it from there through the snapshot and
  // puts it into the manifest.
  static_cast<WritableCatalog *>(GetRootCatalog())->SetTTL(new_ttl);
}

bool WritableCatalogManager::SetVOMSAuthz(const std::string &voms_authz) {
  MutexLockGuard guard(sync_lock_);
  return static_cast<WritableCatalog *>(GetRootCatalog())
      ->SetVOMSAuthz(voms_authz);
}

//------------------------------------------------------------------------------

int WritableCatalogManager::GetModifiedCatalogsRecursively(
    const Catalog *catalog, WritableCatalogList *result) const {
  const WritableCatalog *wr_catalog =
      static_cast<const WritableCatalog *>(catalog);
  // Counts the catalogs that have changes themselves, here and below. result may grow by more than
  // that, as it also takes unchanged catalogs on the way to a changed one.
  int dirty_catalogs = wr_catalog->IsDirty() ? 1 : 0;

  const Catalog::CatalogList children = catalog->GetChildren();
  for (Catalog::CatalogList::const_iterator i = children.begin(),
                                            i_end = children.end();
       i != i_end; ++i) {
    dirty_catalogs += GetModifiedCatalogsRecursively(*i, result);
  }
  // Appended after the recursion, so children stand before their parents, the order in which
  // SnapshotCatalogsSerialized has to finish them. An unchanged parent is included, since the new
  // hash of its child changes it.
  if (dirty_catalogs > 0)
    result->push_back(const_cast<WritableCatalog *>(wr_catalog));
  return dirty_catalogs;
}

void WritableCatalogManager::GetModifiedCatalogs(
    WritableCatalogList *result) const {
  const int dirty_catalogs =
      GetModifiedCatalogsRecursively(GetRootCatalog(), result);
  // Example: a changed root, an unchanged child and a changed grandchild give a count of 2 and a
  // list of 3.
  assert(dirty_catalogs <= static_cast<int>(result->size()));
  (void)dirty_catalogs;
}

// Collects the places where a parallel commit can start: catalogs that need writing and have no
// child that does. Returns whether this catalog or one below it needs writing.
bool WritableCatalogManager::GetModifiedCatalogLeafsRecursively(
    Catalog *catalog, WritableCatalogList *result) const {
  WritableCatalog *wr_catalog = static_cast<WritableCatalog *>(catalog);

  int dirty_children = 0;
  const Catalog::CatalogList children = wr_catalog->GetChildren();
  for (Catalog::CatalogList::const_iterator i = children.begin(),
                                            i_end = children.end();
       i != i_end; ++i) {
    if (GetModifiedCatalogLeafsRecursively(*i, result)) ++dirty_children;
  }
  // This count drives the commit: it falls by one as each child is uploaded, and the parent is
  // finished at zero. If the root has children A and B, and C below A and B itself have changed, C
  // and B are returned, A waits for 1 and the root for 2.
  wr_catalog->set_dirty_children(dirty_children);

  const bool is_dirty = wr_catalog->IsDirty() || (dirty_children > 0);
  if (is_dirty && (dirty_children == 0)) result->push_back(wr_catalog);
  return is_dirty;
}

void WritableCatalogManager::GetModifiedCatalogLeafs(
    WritableCatalogList *result) const {
  const bool dirty = GetModifiedCatalogLeafsRecursively(GetRootCatalog(), result);
  // Holds because Commit marks the root dirty first. An empty list would leave SnapshotCatalogs
  // waiting for a root that is never uploaded.
  assert(dirty);
  (void)dirty;
}

//------------------------------------------------------------------------------

void WritableCatalogManager::DoBalance() {
  // Children are mounted after their parents: reversed, every catalog comes
  // before its parent.
  CatalogList catalog_list = GetCatalogs();
  std::reverse(catalog_list.begin(), catalog_list.end());
  // catalog_list is a list of its own, so FixWeight may remove a catalog from the tree or create
  // new ones during the loop. Catalogs created here are not visited in this run.
  for (unsigned i = 0; i < catalog_list.size(); ++i)
    FixWeight(static_cast<WritableCatalog *>(catalog_list[i]));
}

void WritableCatalogManager::FixWeight(WritableCatalog *catalog) {
  const uint64_t num_entries = catalog->GetNumEntries();
  if ((num_entries < min_weight_) && !catalog->IsRoot() &&
      catalog->IsAutogenerated()) {
    const std::string mountpoint = catalog->mountpoint().ToString();
    LogKelvo(kLogCatalog, kLogStdout, "Deleting an autogenerated catalog in '%s'",
             mountpoint.c_str());
    // The two marker files go first; otherwise the merge would carry them into the parent catalog
    // as ordinary entries.
    catalog->RemoveEntry(mountpoint + "/.kelvocatalog");
    catalog->RemoveEntry(mountpoint + "/.kelvoautocatalog");
    // RemoveNestedCatalog adds the leading slash again, so it is cut off here: /a/b is passed as
    // a/b. A mountpoint is at least one character long at this point, as the root was excluded.
    RemoveNestedCatalog(mountpoint.substr(1), true);
  } else if (num_entries > max_weight_) {
    CatalogBalancer<WritableCatalogManager> catalog_balancer(this);
    catalog_balancer.Balance(catalog);
  }
}

//------------------------------------------------------------------------------

manifest::Manifest *WritableCatalogManager::CreateRepository(
    const std::string &dir_temp, const bool volatile_content,
    const std::string &voms_authz, upload::Spooler *spooler) {
  // Builds an empty root catalog, uploads it and returns a manifest that names it. The caller owns
  // the manifest; NULL means failure. The file name is fixed, so two calls must not share dir_temp
  // at the same time.
  const std::string file_path = dir_temp + "/new_root_catalog";

  DirectoryEntry root_entry;
  root_entry.inode_ = DirectoryEntry::kInvalidInode;
  root_entry.mode_ = 16877;
  root_entry.size_ = 4096;
  root_entry.mtime_ = time(NULL);
  root_entry.uid_ = getuid();
  root_entry.gid_ = getgid();
  root_entry.checksum_ = shash::Any(spooler->GetHashAlgorithm());
  root_entry.linkcount_ = 2;
  const std::string root_path = "";

  uint64_t last_modified = 0;
  {
    UniquePtr<CatalogDatabase> new_clg_db(CatalogDatabase::Create(file_path));
    if (!new_clg_db.IsValid() ||
        !new_clg_db->InsertInitialValues(root_path, volatile_content,
                                         voms_authz, root_entry)) {
      LogKelvo(kLogCatalog, kLogStderr, "creation of catalog '%s' failed",
               file_path.c_str());
      unlink(file_path.c_str());
      return NULL;
    }
    // Read from the new catalog, not from the clock again, so that the manifest is stamped with
    // the time stored in the catalog.
    last_modified =
        new_clg_db->GetPropertyDefault<uint64_t>("last_modified", 0);
  }

  // This is the size before compression, which goes into the manifest. The block above has closed
  // the database, and the file is deleted once it is compressed.
  const int64_t catalog_size = GetFileSize(file_path);
  if (catalog_size < 0) {
    unlink(file_path.c_str());
    return NULL;
  }

  const std::string file_path_compressed = file_path + ".compressed";
  // Algorithm and suffix are set beforehand; the compression step fills in the digest, from which
  // the upload path below is made.
  shash::Any hash_catalog(spooler->GetHashAlgorithm(), shash::kSuffixCatalog);
  const bool retval =
      zlib::CompressPath2Path(file_path, file_path_compressed, &hash_catalog);
  if (!retval) {
    LogKelvo(kLogCatalog, kLogStderr, "compression of catalog '%s' failed",
             file_path.c_str());
    unlink(file_path.c_str());
    unlink(file_path_compressed.c_str());
    return NULL;
  }
  unlink(file_path.c_str());

  manifest::Manifest *manifest =
      new manifest::Manifest(hash_catalog, catalog_size, "");
  if (!voms_authz.empty()) manifest->set_has_alt_catalog_path(true);
  manifest->StampPublication(last_modified);

  spooler->Upload(file_path_compressed, "data/" + hash_catalog.MakePath());
  // The compressed file must stay until the upload is through, so the wait has to precede the
  // unlink, and the error count is meaningful only after it.
  spooler->WaitForUpload();
  unlink(file_path_compressed.c_str());
  if (spooler->GetNumberOfErrors() > 0) {
    LogKelvo(kLogCatalog, kLogStderr, "failed to commit catalog %s",
             file_path_compressed.c_str());
    delete manifest;
    return NULL;
  }
  return manifest;
}

// Writes and uploads the modified catalogs and enters the new root into manifest. Returns false on
// spooler errors and raises failures recorded by the callbacks; in both cases base_hash() and the
// manifest keep their old values.
bool WritableCatalogManager::Commit(const bool stop_for_tweaks,
                                    const uint64_t manual_revision,
                                    manifest::Manifest *manifest) {
  WritableCatalog *root_catalog =
      static_cast<WritableCatalog *>(GetRootCatalog());
  // Makes sure a new root is written even if nothing else changed; the snapshot methods count on
  // finding a dirty catalog.
  root_catalog->SetDirty();
  // Clients hold the root this commit replaces and refuse a manifest older
  // than its time.  The new root takes this publisher's clock, which may be
  // behind that time, and the manifest may carry no time of its own (or an
  // older one): the stamp must not fall below the time of the root it
  // replaces either.
  const uint64_t replaced_last_modified = root_catalog->GetLastModified();

  // FinalizeCatalog adds one to the revision, so one less is set here: with revision 7 and a
  // manual 10, the root is set to 9 and published as 10. A manual value of 7 or less is skipped
  // with a message.
  if (manual_revision > 0) {
    const uint64_t revision = root_catalog->GetRevision();
    if (revision < manual_revision) {
      root_catalog->SetRevision(manual_revision - 1);
    } else {
      LogKelvo(kLogCatalog, kLogStderr,
               "Manual revision (%" PRIu64 ") must not be "
               "smaller than the current root catalog's (%" PRIu64
               "). Skipped!",
               manual_revision, revision);
    }
  }

  {
    // Forgets a failure of an earlier commit, which would otherwise fail this one as well.
    MutexLockGuard guard(catalog_processing_lock_);
    callback_failure_.clear();
  }
  CatalogInfo root_catalog_info;
  if (getenv("_KELVO_SERIALIZED_CATALOG_PROCESSING_") == NULL)
    root_catalog_info = SnapshotCatalogs(stop_for_tweaks);
  else
    root_catalog_info = SnapshotCatalogsSerialized(stop_for_tweaks);

  std::string failure;
  {
    MutexLockGuard guard(catalog_processing_lock_);
    failure = callback_failure_;
  }
  // Checked before root_catalog_info is used: after a failed callback it may be an empty
  // CatalogInfo that was delivered just to end the wait.
  if (!failure.empty()) {
    PANIC(kLogKelvo, kLogStderr, "commit of catalogs failed: %s",
          failure.c_str());
  }

  if (spooler_->GetNumberOfErrors() > 0) {
    LogKelvo(kLogCatalog, kLogStderr, "failed to commit catalogs");
    return false;
  }

  LogKelvo(kLogCatalog, kLogVerboseMsg, "Committing repository manifest");
  // The new root becomes the base, so a further commit by this manager records it as the previous
  // revision.
  set_base_hash(root_catalog_info.content_hash);

  manifest->set_catalog_hash(root_catalog_info.content_hash);
  manifest->set_catalog_size(root_catalog_info.size);
  manifest->set_root_path(shash::Md5(shash::AsciiPtr("")));
  manifest->set_ttl(static_cast<uint32_t>(root_catalog_info.ttl));
  manifest->set_revision(root_catalog_info.revision);
  // Example: if the replaced root carries the time 1000 and this machine's clock gives 990, 1000
  // is passed on.
  manifest->StampPublication(
      std::max(replaced_last_modified, root_catalog_info.last_modified));
  return true;
}

// Brings one catalog into its final state on disk: statistics, time, revision and link to its
// predecessor. Catalogs below it must be uploaded and entered before this call, since later
// changes to the file would not be part of what is hashed. Must be called without sync_lock_,
// which it takes for nested catalogs.
void WritableCatalogManager::FinalizeCatalog(WritableCatalog *catalog,
                                             const bool stop_for_tweaks) {
  LogKelvo(kLogCatalog, kLogVerboseMsg, "creating snapshot of catalog '%s'",
           catalog->mountpoint().c_str());

  catalog->UpdateCounters();
  // The root hands its changes to no parent: once they are written, a later
  // commit of this manager must not add them again
  if (catalog->IsRoot()) catalog->delta_counters()->SetZero();
  catalog->UpdateLastModified();
  catalog->IncrementRevision();

  if (catalog->IsRoot()) {
    LogKelvo(kLogCatalog, kLogVerboseMsg,
             "setting '%s' as previous revision for root catalog",
             base_hash().ToStringWithSuffix().c_str());
    catalog->SetPreviousRevision(base_hash());
  } else {
    // The parent's row still names the version last published, because it is updated only after
    // this catalog has been processed. For a catalog created in this session the hash found is
    // null.
    shash::Any hash_previous;
    uint64_t size_previous;
    {
      // Callbacks for sibling catalogs may be updating rows of the same parent on another thread.
      MutexLockGuard guard(sync_lock_);
      const bool retval = catalog->parent()->FindNested(
          catalog->mountpoint(), &hash_previous, &size_previous);
      assert(retval);
      (void)retval;
    }
    LogKelvo(kLogCatalog, kLogVerboseMsg,
             "found '%s' as previous revision for nested catalog '%s'",
             hash_previous.ToStringWithSuffix().c_str(),
             catalog->mountpoint().c_str());
    catalog->SetPreviousRevision(hash_previous);
  }
  catalog->Commit();

  // The limits are given in thousands of entries, so 200 allows 200000; 0 means no limit. The
  // product is formed in 64 bits, as a limit of 5000000 would already exceed 32.
  const uint64_t catalog_limit =
      uint64_t(1000) *
      uint64_t(catalog->IsRoot() ? root_kcatalog_limit_ : nested_kcatalog_limit_);
  const uint64_t self_entries = catalog->GetCounters().GetSelfEntries();
  if ((catalog_limit > 0) && (self_entries > catalog_limit)) {
    const std::string where =
        catalog->IsRoot() ? "/" : catalog->mountpoint().ToString();
    LogKelvo(kLogCatalog, kLogStderr,
             "%s: catalog at %s has more than %" PRIu64 " entries (%" PRIu64
             "). Large catalogs stress the Dastro-FS transport infrastructure. "
             "Please split it into nested catalogs or increase the limit.",
             enforce_limits_ ? "FATAL" : "WARNING", where.c_str(),
             catalog_limit, self_entries);
    if (enforce_limits_) {
      PANIC(kLogKelvo, kLogStderr,
            "catalog at %s has more than %u entries (%u). ", where.c_str(),
            static_cast<unsigned>(catalog_limit),
            static_cast<unsigned>(self_entries));
    }
  }

  // The pause comes before the file is handed to the spooler, so edits made by hand are part of
  // the upload. It needs a terminal or other open input: end of file fails the assertion.
  if (stop_for_tweaks) {
    LogKelvo(kLogCatalog, kLogStdout,
             "Allowing for tweaks in %s at %s (hit return to continue)",
             catalog->database_path().c_str(), catalog->mountpoint().c_str());
    const int read_char = getchar();
    assert(read_char != EOF);
    (void)read_char;
  }

  // Rewrites the database file, so it has to happen before the file is hashed and its size is
  // taken.
  catalog->VacuumDatabaseIfNecessary();
}

// Parallel commit. This thread finishes just the leaves; the upload callback finishes each parent
// once its last modified child is done, up to the root. The root's data come back through a
// future, on which this thread waits.
WritableCatalogManager::CatalogInfo WritableCatalogManager::SnapshotCatalogs(
    const bool stop_for_tweaks) {
  Future<CatalogInfo> root_catalog_info_future;
  CatalogUploadContext upload_context;
  upload_context.root_catalog_info = &root_catalog_info_future;
  upload_context.stop_for_tweaks = stop_for_tweaks;
  // Reset before the listener is registered, while no callback of this snapshot can run yet.
  root_info_delivered_ = false;

  upload::Spooler::CallbackPtr callback = spooler_->RegisterListener(
      &WritableCatalogManager::CatalogUploadCallback, this, upload_context);

  WritableCatalogList catalogs_to_snapshot;
  GetModifiedCatalogLeafs(&catalogs_to_snapshot);
  try {
    for (WritableCatalogList::const_iterator i = catalogs_to_snapshot.begin(),
                                             i_end = catalogs_to_snapshot.end();
         i != i_end; ++i) {
      FinalizeCatalog(*i, stop_for_tweaks);
      ScheduleCatalogProcessing(*i);
    }
  } catch (...) {
    // Catalogs handed over already must not call back into a commit that
    // has ended.
    spooler_->WaitForUpload();
    spooler_->UnregisterListener(callback);
    throw;
  }

  LogKelvo(kLogCatalog, kLogVerboseMsg, "waiting for upload of catalogs");
  // Returns when the root has been uploaded or a callback has failed. After a failure other
  // uploads may still be running, so the spooler is drained before the listener and the future go
  // away.
  const CatalogInfo root_catalog_info = root_catalog_info_future.Get();
  spooler_->WaitForUpload();
  spooler_->UnregisterListener(callback);
  return root_catalog_info;
}

// The catalog must be in the map before the spooler gets the file: the callback can run on another
// thread at once and finds the catalog by its path. The lock is released first, as the callback
// takes it too.
void WritableCatalogManager::ScheduleCatalogProcessing(
    WritableCatalog *catalog) {
  {
    MutexLockGuard guard(catalog_processing_lock_);
    catalog_processing_map_[catalog->database_path()] = catalog;
  }
  spooler_->ProcessCatalog(catalog->database_path());
}

// Keeps the first failure for Commit and drops later ones, which are often its consequences. The
// future may be set once, so root_info_delivered_ is tested and set under the lock, and Set itself
// runs after the lock is released.
void WritableCatalogManager::RecordCallbackFailure(const std::string &what,
                                                   const CatalogUploadContext &context) {
  bool deliver = false;
  {
    MutexLockGuard guard(catalog_processing_lock_);
    if (callback_failure_.empty()) callback_failure_ = what;
    // The serialized commit passes no future. Its thread does not wait for one, and Commit finds
    // the recorded text after the spooler has been drained.
    if ((context.root_catalog_info != NULL) && !root_info_delivered_) {
      root_info_delivered_ = true;
      deliver = true;
    }
  }
  // Wakes the committing thread, which raises the failure.
  if (deliver) context.root_catalog_info->Set(CatalogInfo());
}

void WritableCatalogManager::CatalogUploadCallback(
    const upload::SpoolerResult &result, const CatalogUploadContext context) {
  // An exception must not travel into the spooler that made the call. It is turned into a recorded
  // failure and raised again by Commit in its own thread.
  try {
    CatalogUploadCallbackImpl(result, context);
  } catch (const std::exception &e) {
    RecordCallbackFailure(e.what(), context);
  }
}

void WritableCatalogManager::CatalogUploadCallbackImpl(
    const upload::SpoolerResult &result, const CatalogUploadContext &context) {
  if (result.return_code != 0) {
    PANIC(kLogKelvo, kLogStderr, "failed to upload '%s' (retval: %d)",
          result.local_path.c_str(), result.return_code);
  }

  // The spooler's result names just the file, so the path leads back to the catalog object that
  // was handed over.
  WritableCatalog *catalog = NULL;
  {
    MutexLockGuard guard(catalog_processing_lock_);
    CatalogProcessingMap::iterator c =
        catalog_processing_map_.find(result.local_path);
    assert(c != catalog_processing_map_.end());
    catalog = c->second;
  }

  // A failed size query (negative) is as wrong as an empty file.
  const int64_t catalog_size = GetFileSize(result.local_path);
  assert(catalog_size > 0);

  // Done before sync_lock_ is taken, so copying a file does not hold up other callbacks.
  if (UseLocalCache()) CopyCatalogToLocalCache(result);

  WritableCatalog *parent_to_finish = NULL;
  {
    MutexLockGuard guard(sync_lock_);
    if (catalog->HasParent()) {
      LogKelvo(kLogCatalog, kLogVerboseMsg, "updating nested catalog link");
      WritableCatalog *parent = catalog->GetWritableParent();
      // Gives the parent the new hash and size together with the changed statistics. The delta is
      // zeroed after that, so a later commit cannot hand the same changes up twice.
      parent->UpdateNestedCatalog(catalog->mountpoint().ToString(),
                                  result.content_hash, catalog_size,
                                  *catalog->delta_counters());
      catalog->delta_counters()->SetZero();
      // Siblings may finish at the same time. As the count is lowered under sync_lock_, exactly
      // one callback sees it reach zero, and that one finishes the parent.
      if (parent->DecrementDirtyChildren() == 0) parent_to_finish = parent;
    } else if (catalog->IsRoot()) {
      CatalogInfo root_catalog_info;
      root_catalog_info.size = catalog_size;
      root_catalog_info.ttl = catalog->GetTTL();
      root_catalog_info.content_hash = result.content_hash;
      root_catalog_info.revision = catalog->GetRevision();
      root_catalog_info.last_modified = catalog->GetLastModified();
      bool deliver = false;
      {
        // Taken while sync_lock_ is held. Code that needs both locks has to keep this order to
        // avoid a deadlock.
        MutexLockGuard info_guard(catalog_processing_lock_);
        if (!root_info_delivered_) {
          root_info_delivered_ = true;
          deliver = true;
        }
      }
      if (deliver) context.root_catalog_info->Set(root_catalog_info);
    } else {
      PANIC(kLogKelvo, kLogStderr, "inconsistent state detected");
    }
  }

  // Runs after sync_lock_ has been released, because FinalizeCatalog takes it for nested catalogs.
  // The upload of the parent then leads to this callback again, one level further up.
  if (parent_to_finish != NULL) {
    FinalizeCatalog(parent_to_finish, context.stop_for_tweaks);
    ScheduleCatalogProcessing(parent_to_finish);
  }
}

// The alternative to SnapshotCatalogs that finishes catalogs one after another in the calling
// thread, children first. Callbacks merely tidy up and record failures; links between catalogs are
// made here.
WritableCatalogManager::CatalogInfo
WritableCatalogManager::SnapshotCatalogsSerialized(const bool stop_for_tweaks) {
  LogKelvo(kLogKelvo, kLogStdout, "Serialized committing of file catalogs...");
  static_cast<WritableCatalog *>(GetRootCatalog())->SetDirty();
  WritableCatalogList catalogs_to_snapshot;
  GetModifiedCatalogs(&catalogs_to_snapshot);
  CatalogUploadContext unused;
  // There is no future to deliver: the root's data are collected in root_catalog_info below.
  unused.root_catalog_info = NULL;
  unused.stop_for_tweaks = false;
  upload::Spooler::CallbackPtr callback = spooler_->RegisterListener(
      &WritableCatalogManager::CatalogUploadSerializedCallback, this, unused);

  CatalogInfo root_catalog_info;
  try {
    for (WritableCatalogList::const_iterator i = catalogs_to_snapshot.begin(),
                                             i_end = catalogs_to_snapshot.end();
         i != i_end; ++i) {
      FinalizeCatalog(*i, stop_for_tweaks);

      // The hash is computed here so that the parent can be finished before
      // the child's upload completes.
      shash::Any hash_catalog(spooler_->GetHashAlgorithm(),
                              shash::kSuffixCatalog);
      // The compressed output is thrown away; the hash is what counts. The parent stores it before
      // the spooler has processed the file, so the file must not change between this step and
      // ProcessCatalog.
      if (!zlib::CompressPath2Null((*i)->database_path(), &hash_catalog)) {
        PANIC(kLogKelvo, kLogStderr, "could not compress catalog %s",
              (*i)->mountpoint().ToString().c_str());
      }

      const int64_t catalog_size = GetFileSize((*i)->database_path());
      assert(catalog_size > 0);

      if ((*i)->HasParent()) {
        LogKelvo(kLogCatalog, kLogVerboseMsg, "updating nested catalog link");
        WritableCatalog *parent = (*i)->GetWritableParent();
        // The parent comes later in the list, so it is finished with this row already in place.
        parent->UpdateNestedCatalog((*i)->mountpoint().ToString(),
                                    hash_catalog, catalog_size,
                                    *(*i)->delta_counters());
        (*i)->delta_counters()->SetZero();
      } else if ((*i)->IsRoot()) {
        root_catalog_info.size = catalog_size;
        root_catalog_info.ttl = (*i)->GetTTL();
        root_catalog_info.content_hash = hash_catalog;
        root_catalog_info.revision = (*i)->GetRevision();
        root_catalog_info.last_modified = (*i)->GetLastModified();
      } else {
        PANIC(kLogKelvo, kLogStderr, "inconsistent state detected");
      }

      spooler_->ProcessCatalog((*i)->database_path());
    }
  } catch (...) {
    // As in SnapshotCatalogs, files handed over must be through before the listener goes and the
    // exception continues.
    spooler_->WaitForUpload();
    spooler_->UnregisterListener(callback);
    throw;
  }
  spooler_->WaitForUpload();
  spooler_->UnregisterListener(callback);
  return root_catalog_info;
}

void WritableCatalogManager::CatalogUploadSerializedCallback(
    const upload::SpoolerResult &result, const CatalogUploadContext context) {
  try {
    if (result.return_code != 0) {
      PANIC(kLogKelvo, kLogStderr, "failed to upload '%s' (retval: %d)",
            result.local_path.c_str(), result.return_code);
    }
    // The copy reads the local file, so it has to precede the unlink.
    if (UseLocalCache()) CopyCatalogToLocalCache(result);
    unlink(result.local_path.c_str());
  } catch (const std::exception &e) {
    RecordCallbackFailure(e.what(), context);
  }
}

// Stores an uploaded catalog in the cache under its content hash, where LoadCatalogByHash looks
// for it. The return value is true whenever it returns; failures end in a PANIC.
bool WritableCatalogManager::CopyCatalogToLocalCache(
    const upload::SpoolerResult &result) {
  std::string tmp_catalog_path;
  const std::string cache_catalog_path =
      dir_cache_ + "/" + result.content_hash.MakePathWithoutSuffix();
  // The temporary file lies within the cache directory, so the rename stays on one file system and
  // the catalog appears under its final name complete.
  FILE *fcatalog = CreateTempFile(dir_cache_ + "/txn/catalog", 0666, "w",
                                  &tmp_catalog_path);
  if (fcatalog == NULL) {
    PANIC(kLogKelvo, kLogDebug | kLogStderr,
          "Creating file for temporary catalog failed: %s",
          tmp_catalog_path.c_str());
  }
  const bool copied = CopyPath2File(result.local_path, fcatalog);
  fclose(fcatalog);
  // A failed copy skips the rename, so a partial file does not get a hash name. Both failures
  // remove the temporary file.
  if (!copied ||
      rename(tmp_catalog_path.c_str(), cache_catalog_path.c_str()) != 0) {
    unlink(tmp_catalog_path.c_str());
    PANIC(kLogKelvo, kLogDebug | kLogStderr,
          "Failed to copy catalog from %s to cache %s",
          result.local_path.c_str(), cache_catalog_path.c_str());
  }
  return true;
}

}  // namespace catalog
