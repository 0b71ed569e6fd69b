/*
 * Turns the changes that a union engine finds into catalog edits and content uploads. Entries
 * without content to upload go to the catalogs directly; a regular file is queued under its union
 * path, handed to the spooler and catalogued by the callback. Hard links are gathered per
 * directory on a stack, and those of regular files wait in a queue until Commit uploads them. The
 * engine has to be registered before directories are added. Commit comes last: it waits for the
 * uploads, raises failures that callbacks recorded and writes the catalogs. A dry run reports and
 * counts without editing catalogs.
 */
#include "kelvo/sync_mediator.h"

#include <fcntl.h>
#include <inttypes.h>
#include <unistd.h>

#include <cassert>
#include <exception>

#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/catalog_virtual.h"
#include "kelvo/fs_traversal.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/manifest.h"
#include "kelvo/sync_union.h"
#include "kelvo/upload.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace publish {

namespace {

// AddDirectory refuses a directory of this name, and Add accepts a file of this name only in the
// repository root and without hard links.
const char kBundlesFile[] = ".kelvobundles";
const char kCatalogMarker[] = ".kelvocatalog";
const int kVerboseMask = kLogVerbose | kLogShowSource | kLogStdout;

}  // anonymous namespace

// ---------------------------------------------------------------------------
// Change report

void SyncDiffReporter::OnAdd(const std::string &path,
                             const catalog::DirectoryEntry & /* entry */) {
  // Counted before AddItem runs, so that PrintDots sees a total that includes this change.
  changed_items_++;
  AddItem(path, "[add]", "[x-catalog-add]");
}

void SyncDiffReporter::OnRemove(const std::string &path,
                                const catalog::DirectoryEntry & /* entry */) {
  changed_items_++;
  AddItem(path, "[rem]", "[x-catalog-rem]");
}

void SyncDiffReporter::OnModify(
    const std::string &path, const catalog::DirectoryEntry & /* entry_from */,
    const catalog::DirectoryEntry & /* entry_to */) {
  changed_items_++;
  if (print_action_ == kPrintChanges) {
    LogKelvo(kLogPublish, kLogStdout, "[mod] %s", path.c_str());
  } else {
    PrintDots();
  }
}

// An entry such as "/repo/a" is printed with the plain prefix, while "Nested catalog at /repo/a"
// starts with a letter and gets the cross-catalog one.
void SyncDiffReporter::AddItem(const std::string &path, const char *prefix,
                               const char *cross_catalog_prefix) {
  if (print_action_ == kPrintChanges) {
    // Changes of entries carry their path; nested catalogs a description.
    const bool is_path = !path.empty() && (path[0] == '/');
    LogKelvo(kLogPublish, kLogStdout, "%s %s",
             is_path ? prefix : cross_catalog_prefix, path.c_str());
  } else {
    PrintDots();
  }
}

// With an interval of 100, a dot appears at the 100th and the 200th change and none before. The
// interval is a divisor and must not be zero.
void SyncDiffReporter::PrintDots() {
  if (changed_items_ % processing_dot_interval_ == 0)
    LogKelvo(kLogPublish, kLogStdout | kLogNoLinebreak, ".");
}

void SyncDiffReporter::CommitReport() {
  // Below the interval no dot has been printed and there is no open line to end: with an interval
  // of 100, 99 changes print nothing, 100 print a dot and this line break.
  if ((print_action_ == kPrintDots) &&
      (changed_items_ >= processing_dot_interval_)) {
    LogKelvo(kLogPublish, kLogStdout | kLogNoLinebreak, "\n");
  }
}

// ---------------------------------------------------------------------------
// Set-up

SyncMediator::SyncMediator(catalog::WritableCatalogManager *catalog_manager,
                           const SyncParameters *params,
                           perf::StatisticsTemplate statistics)
    : catalog_manager_(catalog_manager),
      union_engine_(NULL),
      handle_hardlinks_(false),
      params_(params),
      reporter_(new SyncDiffReporter(params->print_changeset
                                         ? SyncDiffReporter::kPrintChanges
                                         : SyncDiffReporter::kPrintDots,
                                     processing_dot_interval)),
      spooler_callback_(NULL) {
  // The mutex has to exist before the listener is registered, because the callback locks it.
  const int retval = pthread_mutex_init(&lock_file_queue_, NULL);
  assert(retval == 0);
  spooler_callback_ = params->spooler->RegisterListener(
      &SyncMediator::PublishFilesCallback, this);
  counters_ = new perf::FsCounters(statistics);
}

SyncMediator::~SyncMediator() {
  // A run that never committed leaves no callback into a dead mediator.
  if (spooler_callback_ != NULL)
    params_->spooler->UnregisterListener(spooler_callback_);
  // Comes after the listener is gone, for the same reason that the constructor creates it first.
  pthread_mutex_destroy(&lock_file_queue_);
}

// Hard-link support is read once, here; until then handle_hardlinks_ is false and linked names are
// added as separate files. The directory walks and the .kelvobundles check dereference the engine,
// whereas Commit also runs without one.
void SyncMediator::RegisterUnionEngine(SyncUnion *engine) {
  union_engine_ = engine;
  handle_hardlinks_ = engine->SupportsHardlinks();
}

// The slash in the prefix test keeps similar names usable: if the virtual path were "v", then "v"
// and "v/a" would panic and "va" would pass. Add, Touch and Remove run this check before they
// change a catalog or a counter.
void SyncMediator::EnsureAllowed(const std::string &relative_path) const {
  const std::string virtual_path = catalog::VirtualCatalog::kVirtualPath;
  if ((relative_path == virtual_path) ||
      HasPrefix(relative_path, virtual_path + "/", false)) {
    PANIC(kLogKelvo, kLogStderr, "[ERROR] invalid attempt to modify %s",
          relative_path.c_str());
  }
}

// Tells whether a nested catalog starts at this directory. In a dry run an unknown path answers
// false, so a new directory with a marker is still reported as a new nested catalog.
bool SyncMediator::IsTransitionPoint(const std::string &relative_path) {
  if (params_->dry_run) {
    // A directory added in a dry run is not in the catalogs.
    catalog::DirectoryEntry dirent;
    if (!catalog_manager_->LookupPath(relative_path, catalog::kLookupDefault,
                                      &dirent)) {
      return false;
    }
  }
  return catalog_manager_->IsTransitionPoint(relative_path);
}

// ---------------------------------------------------------------------------
// Engine calls

void SyncMediator::Add(SharedPtr<SyncItem> entry) {
  EnsureAllowed(entry->GetRelativePath());

  // Directories branch off first, because their contents have to be walked too. One that is named
  // .kelvobundles is therefore refused in AddDirectory and not by the checks below.
  if (entry->IsDirectory()) {
    AddDirectoryRecursively(entry);
    return;
  }

  if (entry->filename() == kBundlesFile) {
    PrintWarning(
        ".kelvobundles file encountered. Bundles is currently an "
        "experimental feature.");
    if (!entry->IsRegularFile()) {
      PANIC(kLogKelvo, kLogStderr,
            "Error: .kelvobundles file must be a regular file");
    }
    if (entry->HasHardlinks()) {
      PANIC(kLogKelvo, kLogStderr,
            "Error: .kelvobundles file must not be a hard link");
    }
    // With the union at /u, the file /u/.kelvobundles has the parent /u and passes, while
    // /u/a/.kelvobundles has the parent /u/a and panics.
    const std::string parent_path = GetParentPath(entry->GetUnionPath());
    if (parent_path != union_engine_->union_path()) {
      PANIC(kLogKelvo, kLogStderr,
            "Error: .kelvobundles file must be in the root directory of the "
            "repository. Found in %s",
            parent_path.c_str());
    }
    // A stream's entry has nothing to read on this machine.
    if (entry->HasUnionFile()) {
      const int fd = open(entry->GetUnionPath().c_str(), O_RDONLY);
      if (fd < 0) {
        PANIC(kLogKelvo, kLogStderr, "Could not open file: %s",
              entry->GetUnionPath().c_str());
      }
      std::string bundles_spec;
      const bool read_ok = SafeReadToString(fd, &bundles_spec);
      // Closed before the result is looked at, because PANIC leaves the function and the
      // descriptor would stay open.
      close(fd);
      if (!read_ok) {
        PANIC(kLogKelvo, kLogStderr, "Could not read contents of file: %s",
              entry->GetUnionPath().c_str());
      }
    }
    AddFile(entry);
    return;
  }

  if (entry->IsRegularFile() || entry->IsSymlink()) {
    // A name with further links is only collected here; its catalog entry is written together with
    // the whole group, after the directory has been left. Without hard-link support the name
    // becomes a file of its own.
    if (handle_hardlinks_ && entry->HasHardlinks()) {
      InsertHardlink(entry);
    } else {
      AddFile(entry);
    }
    return;
  }

  // The graft file itself is not published. The item of the file it describes has picked it up and
  // goes through the graft branch of AddFile.
  if (entry->IsGraftMarker()) return;

  // Overlayfs, for one, marks a deletion with a character device, which must not be published as a
  // device. A whiteout that gets this far ends in the warning below.
  if (entry->IsSpecialFile() && !entry->IsWhiteout()) {
    if (params_->ignore_special_files) {
      PrintWarning("'" + entry->GetRelativePath() +
                   "' is a special file, ignoring.");
    } else if (handle_hardlinks_ && entry->HasHardlinks()) {
      InsertHardlink(entry);
    } else {
      AddFile(entry);
    }
    return;
  }

  PrintWarning("'" + entry->GetRelativePath() +
               "' cannot be added. Unrecognized file type.");
}

void SyncMediator::Touch(SharedPtr<SyncItem> entry) {
  EnsureAllowed(entry->GetRelativePath());

  if (entry->IsGraftMarker()) return;

  // Only the directory's own entry and its nested catalog are brought up to date; nothing below it
  // is walked.
  if (entry->IsDirectory()) {
    TouchDirectory(entry);
    counters_->n_directories_changed->Inc();
    return;
  }

  if (entry->IsRegularFile() || entry->IsSymlink() || entry->IsSpecialFile()) {
    // Removal and addition rebuild hard-link groups; the counters are then
    // corrected to describe a single change.
    Replace(entry);

    // RemoveFile booked the old size as removed, and this takes it back. A file that grows from
    // 100 to 150 bytes then gives -100 + 150 = 50 added bytes; one that shrinks from 100 to 40
    // gives -60, booked as 60 removed bytes.
    counters_->sz_removed_bytes->Xadd(-entry->GetRdOnlySize());
    int64_t diff_bytes = 0;
    // The removal that RemoveFile counted is undone first. If the kind stays the same, a single
    // change is counted instead; if a symlink becomes a file or the reverse, the removal is put
    // back and an addition of the new kind joins it. The addition itself has counted nothing so
    // far, because AddFile and InsertHardlink count new entries only.
    if (entry->WasSymlink()) {
      counters_->n_symlinks_removed->Dec();
      if (entry->IsSymlink()) {
        counters_->n_symlinks_changed->Inc();
      } else {
        counters_->n_symlinks_removed->Inc();
        counters_->n_files_added->Inc();
        diff_bytes = entry->GetScratchSize();
      }
    } else {
      counters_->n_files_removed->Dec();
      diff_bytes = -entry->GetRdOnlySize();
      if (entry->IsSymlink()) {
        counters_->n_files_removed->Inc();
        counters_->n_symlinks_added->Inc();
      } else {
        counters_->n_files_changed->Inc();
        diff_bytes += entry->GetScratchSize();
      }
    }
    if (diff_bytes > 0) {
      counters_->sz_added_bytes->Xadd(diff_bytes);
    } else {
      counters_->sz_removed_bytes->Xadd(-diff_bytes);
    }
    return;
  }

  PrintWarning("'" + entry->GetRelativePath() +
               "' cannot be touched. Unrecognized file type.");
}

void SyncMediator::Remove(SharedPtr<SyncItem> entry) {
  EnsureAllowed(entry->GetRelativePath());

  // The old kind decides, as recorded in the read-only branch: the path may hold something else by
  // now, or nothing at all.
  if (entry->WasDirectory()) {
    RemoveDirectoryRecursively(entry);
    return;
  }

  if ((entry->filename() == kBundlesFile) || entry->WasRegularFile() ||
      entry->WasSymlink() || entry->WasSpecialFile()) {
    RemoveFile(entry);
    return;
  }

  PrintWarning("'" + entry->GetRelativePath() +
               "' cannot be deleted. Unrecognized file type.");
}

// The order matters, since both steps work on the same path: run after Add, the removal would hit
// the new entry instead of the old one.
void SyncMediator::Replace(SharedPtr<SyncItem> entry) {
  Remove(entry);
  Add(entry);
}

// The source has to be in the catalogs already. A regular file gets there only in
// PublishFilesCallback, so its upload has to be through before it is cloned. Neither the reporter
// nor the counters take note of a clone.
void SyncMediator::Clone(const std::string from, const std::string to) {
  EnsureAllowed(from);
  // The source was never added in a dry run.
  if (params_->dry_run) return;
  catalog_manager_->Clone(from, to);
}

// Skips the walk that Add would start, because there is no scratch directory to read. Entries
// below this one need calls of their own.
void SyncMediator::AddUnmaterializedDirectory(SharedPtr<SyncItem> entry) {
  EnsureAllowed(entry->GetRelativePath());
  AddDirectory(entry);
}

// ---------------------------------------------------------------------------
// Catalog edits

const XattrList *SyncMediator::GetXattrs(const SyncItem &entry,
                                         const std::string &path) {
  // The result is either the shared default list or one allocated for this call, so callers hand
  // it to FreeXattrs after the catalog call. Entries of a stream take the default: a file of this
  // machine that happens to have the same path must not lend them its attributes.
  if (!params_->include_xattrs || !entry.HasUnionFile())
    return &default_xattrs_;
  const XattrList *xattrs = XattrList::CreateFromFile(path);
  assert(xattrs != NULL);
  return xattrs;
}

// Tells the two cases apart by address, since the default list is a member and must not be
// deleted.
void SyncMediator::FreeXattrs(const XattrList *xattrs) const {
  if (xattrs != &default_xattrs_) delete xattrs;
}

// Routes an entry by the source of its content: symlinks and special files have none to upload, a
// graft describes content that is already stored, and other files go to the spooler. A dry run
// passes over the first two branches, so a grafted file ends in the last one like a plain file.
void SyncMediator::AddFile(SharedPtr<SyncItem> entry) {
  reporter_->OnAdd(entry->GetUnionPath(), catalog::DirectoryEntry());

  if ((entry->IsSymlink() || entry->IsSpecialFile()) && !params_->dry_run) {
    assert(!entry->HasGraftMarker());
    const XattrList *xattrs = GetXattrs(*entry, entry->GetUnionPath());
    catalog_manager_->AddFile(
        entry->CreateBasicCatalogDirent(params_->enable_mtime_ns), *xattrs,
        entry->relative_parent_path());
    FreeXattrs(xattrs);
  } else if (entry->HasGraftMarker() && !params_->dry_run) {
    if (!entry->IsValidGraft()) {
      PANIC(kLogKelvo, kLogStderr,
            "Encountered a grafted file (%s) with invalid grafting "
            "information; check contents of .kelvograft-* file.  Aborting "
            "publish.",
            entry->GetRelativePath().c_str());
    }
    // The content is in the repository already.
    const catalog::DirectoryEntryBase dirent =
        entry->CreateBasicCatalogDirent(params_->enable_mtime_ns);
    // NULL means that the graft has no chunk list and the entry alone describes the content.
    if (entry->GetGraftChunks() != NULL) {
      catalog_manager_->AddChunkedFile(dirent, default_xattrs_,
                                       entry->relative_parent_path(),
                                       *entry->GetGraftChunks());
    } else {
      catalog_manager_->AddFile(dirent, default_xattrs_,
                                entry->relative_parent_path());
    }
  } else if (entry->relative_parent_path().empty() &&
             (entry->filename() == kCatalogMarker)) {
    PANIC(kLogKelvo, kLogStderr,
          "Error: nested catalog marker in root directory");
  } else if (!params_->dry_run) {
    {
      // Queued before Process is called, because the callback may run on another thread right away
      // and asserts that it finds this path. The map shares ownership of the item and so keeps it
      // alive until the result arrives.
      MutexLockGuard guard(&lock_file_queue_);
      file_queue_[entry->GetUnionPath()] = entry;
    }
    // The catalog entry is written when the spooler reports the content.
    params_->spooler->Process(entry->CreateIngestionSource(), true);
  } else if (entry->IsRegularFile()) {
    // Nothing is read in a dry run, but closing the source hands a tar
    // stream back to its engine.
    IngestionSource *source = entry->CreateIngestionSource();
    source->Close();
    delete source;
  }

  // An entry that replaces an older one is not new; Touch books it as a change. Special files
  // count as files.
  if (entry->IsNew()) {
    if (entry->IsSymlink()) {
      counters_->n_symlinks_added->Inc();
    } else {
      counters_->n_files_added->Inc();
      counters_->sz_added_bytes->Xadd(entry->GetScratchSize());
    }
  }
}

void SyncMediator::RemoveFile(SharedPtr<SyncItem> entry) {
  reporter_->OnRemove(entry->GetUnionPath(), catalog::DirectoryEntry());

  if (!params_->dry_run) {
    // The link count is that of the read-only branch. With a count of 1 there is no other name to
    // correct; with more, the group is shrunk while this path is still in the catalogs.
    if (handle_hardlinks_ && entry->GetRdOnlyLinkcount() > 1) {
      LogKelvo(kLogPublish, kVerboseMask, "remove %s from hardlink group",
               entry->GetUnionPath().c_str());
      catalog_manager_->ShrinkHardlinkGroup(entry->GetRelativePath());
    }
    catalog_manager_->RemoveFile(entry->GetRelativePath());
  }

  // Touch relies on this choice of counter when it turns a removal and an addition into one
  // change.
  if (entry->WasSymlink()) {
    counters_->n_symlinks_removed->Inc();
  } else {
    counters_->n_files_removed->Inc();
  }
  counters_->sz_removed_bytes->Xadd(entry->GetRdOnlySize());
}

// Adds this one directory and nothing below it; the walk in AddDirectoryRecursively supplies the
// contents.
void SyncMediator::AddDirectory(SharedPtr<SyncItem> entry) {
  if (entry->filename() == kBundlesFile) {
    PANIC(kLogKelvo, kLogStderr,
          "Illegal directory name: .kelvobundles (%s). .kelvobundles is "
          "reserved for bundles specification files",
          entry->GetUnionPath().c_str());
  }

  reporter_->OnAdd(entry->GetUnionPath(), catalog::DirectoryEntry());
  counters_->n_directories_added->Inc();
  assert(!entry->HasGraftMarker());

  if (!params_->dry_run) {
    const XattrList *xattrs = GetXattrs(*entry, entry->GetUnionPath());
    catalog_manager_->AddDirectory(
        entry->CreateBasicCatalogDirent(params_->enable_mtime_ns), *xattrs,
        entry->relative_parent_path());
    FreeXattrs(xattrs);
  }

  // Comes after the directory has been added, because the nested catalog is created at its path.
  // The check for a transition point avoids creating a second one at the same place.
  if (entry->HasCatalogMarker() &&
      !IsTransitionPoint(entry->GetRelativePath())) {
    CreateNestedCatalog(entry);
  }
}

void SyncMediator::TouchDirectory(SharedPtr<SyncItem> entry) {
  reporter_->OnModify(entry->GetUnionPath(), catalog::DirectoryEntry(),
                      catalog::DirectoryEntry());

  const std::string directory_path = entry->GetRelativePath();
  if (!params_->dry_run) {
    const XattrList *xattrs = GetXattrs(*entry, entry->GetUnionPath());
    catalog_manager_->TouchDirectory(
        entry->CreateBasicCatalogDirent(params_->enable_mtime_ns), *xattrs,
        directory_path);
    FreeXattrs(xattrs);
  }

  // The marker says what is wanted, the transition point what the catalogs have. A marker without
  // a nested catalog creates one, a nested catalog without a marker is removed, and if both agree
  // nothing happens.
  const bool is_transition_point = IsTransitionPoint(directory_path);
  if (entry->HasCatalogMarker() && !is_transition_point) {
    CreateNestedCatalog(entry);
  } else if (!entry->HasCatalogMarker() && is_transition_point) {
    RemoveNestedCatalog(entry);
  }
}

void SyncMediator::RemoveDirectory(SharedPtr<SyncItem> entry) {
  const std::string directory_path = entry->GetRelativePath();
  // The nested catalog goes first, while its directory is still in the catalogs.
  if (IsTransitionPoint(directory_path)) RemoveNestedCatalog(entry);

  reporter_->OnRemove(entry->GetUnionPath(), catalog::DirectoryEntry());
  if (!params_->dry_run) catalog_manager_->RemoveDirectory(directory_path);
  counters_->n_directories_removed->Inc();
}

void SyncMediator::CreateNestedCatalog(SharedPtr<SyncItem> directory) {
  reporter_->OnAdd("Nested catalog at " + directory->GetUnionPath(),
                   catalog::DirectoryEntry());
  if (!params_->dry_run)
    catalog_manager_->CreateNestedCatalog(directory->GetRelativePath());
}

void SyncMediator::RemoveNestedCatalog(SharedPtr<SyncItem> directory) {
  reporter_->OnRemove("Nested catalog at " + directory->GetUnionPath(),
                      catalog::DirectoryEntry());
  if (!params_->dry_run)
    catalog_manager_->RemoveNestedCatalog(directory->GetRelativePath(), true);
}

// ---------------------------------------------------------------------------
// Walks of added and removed directories

void SyncMediator::AddDirectoryRecursively(SharedPtr<SyncItem> entry) {
  // The directory precedes its contents, which are added below its path.
  AddDirectory(entry);

  FileSystemTraversal<SyncMediator> traversal(
      this, union_engine_->scratch_path(), true);
  // Entering and leaving give each walked directory a hard-link map of its own. Without this pair
  // InsertHardlink would fail its assertion on an empty stack or mix the links of several
  // directories.
  traversal.fn_enter_dir = &SyncMediator::EnterAddedDirectoryCallback;
  traversal.fn_leave_dir = &SyncMediator::LeaveAddedDirectoryCallback;
  traversal.fn_new_file = &SyncMediator::AddFileCallback;
  traversal.fn_new_symlink = &SyncMediator::AddSymlinkCallback;
  traversal.fn_new_dir_prefix = &SyncMediator::AddDirectoryCallback;
  traversal.fn_ignore_file = &SyncMediator::IgnoreFileCallback;
  traversal.fn_new_character_dev = &SyncMediator::AddCharacterDeviceCallback;
  traversal.fn_new_block_dev = &SyncMediator::AddBlockDeviceCallback;
  traversal.fn_new_fifo = &SyncMediator::AddFifoCallback;
  traversal.fn_new_socket = &SyncMediator::AddSocketCallback;
  traversal.Recurse(entry->GetScratchPath());
}

// Calls AddDirectory and not Add, which would start a second walk below the same directory.
bool SyncMediator::AddDirectoryCallback(const std::string &parent_dir,
                                        const std::string &dir_name) {
  AddDirectory(union_engine_->CreateSyncItem(parent_dir, dir_name, kItemDir));
  return true;
}

// Goes through Add and not AddFile, so that the rules for .kelvobundles, grafts and hard links
// also hold inside new directories. The callbacks for symlinks and special files do the same with
// their own type.
void SyncMediator::AddFileCallback(const std::string &parent_dir,
                                   const std::string &file_name) {
  Add(union_engine_->CreateSyncItem(parent_dir, file_name, kItemFile));
}

void SyncMediator::AddSymlinkCallback(const std::string &parent_dir,
                                      const std::string &link_name) {
  Add(union_engine_->CreateSyncItem(parent_dir, link_name, kItemSymlink));
}

void SyncMediator::AddCharacterDeviceCallback(const std::string &parent_dir,
                                              const std::string &file_name) {
  Add(union_engine_->CreateSyncItem(parent_dir, file_name,
                                    kItemCharacterDevice));
}

void SyncMediator::AddBlockDeviceCallback(const std::string &parent_dir,
                                          const std::string &file_name) {
  Add(union_engine_->CreateSyncItem(parent_dir, file_name, kItemBlockDevice));
}

void SyncMediator::AddFifoCallback(const std::string &parent_dir,
                                   const std::string &file_name) {
  Add(union_engine_->CreateSyncItem(parent_dir, file_name, kItemFifo));
}

void SyncMediator::AddSocketCallback(const std::string &parent_dir,
                                     const std::string &file_name) {
  Add(union_engine_->CreateSyncItem(parent_dir, file_name, kItemSocket));
}

// Entering and leaving create separate items for the same directory. They need not share one,
// because the hard-link map belongs to the position on the stack and not to the item.
void SyncMediator::EnterAddedDirectoryCallback(const std::string &parent_dir,
                                               const std::string &dir_name) {
  EnterDirectory(union_engine_->CreateSyncItem(parent_dir, dir_name, kItemDir));
}

void SyncMediator::LeaveAddedDirectoryCallback(const std::string &parent_dir,
                                               const std::string &dir_name) {
  LeaveDirectory(union_engine_->CreateSyncItem(parent_dir, dir_name, kItemDir));
}

// Returns true for entries that the walk is to leave out. Besides what the engine itself ignores,
// these are whiteouts: they stand for a deletion and have nothing to add. The item starts as
// kItemUnknown because only the name is known here.
bool SyncMediator::IgnoreFileCallback(const std::string &parent_dir,
                                      const std::string &file_name) {
  if (union_engine_->IgnoreFilePredicate(parent_dir, file_name)) return true;
  SharedPtr<SyncItem> entry =
      union_engine_->CreateSyncItem(parent_dir, file_name, kItemUnknown);
  return entry->IsWhiteout();
}

// Works from the bottom up: the walk removes the contents, RemoveDirectoryCallback comes back here
// for each subdirectory, and the directory itself goes last. The read-only branch is walked
// because it still shows what the directory held before the change. The recursion gets as deep as
// the tree.
void SyncMediator::RemoveDirectoryRecursively(SharedPtr<SyncItem> entry) {
  FileSystemTraversal<SyncMediator> traversal(
      this, union_engine_->rdonly_path(), false);
  traversal.fn_new_file = &SyncMediator::RemoveFileCallback;
  traversal.fn_new_dir_postfix = &SyncMediator::RemoveDirectoryCallback;
  traversal.fn_new_symlink = &SyncMediator::RemoveSymlinkCallback;
  traversal.fn_new_character_dev =
      &SyncMediator::RemoveCharacterDeviceCallback;
  traversal.fn_new_block_dev = &SyncMediator::RemoveBlockDeviceCallback;
  traversal.fn_new_fifo = &SyncMediator::RemoveFifoCallback;
  traversal.fn_new_socket = &SyncMediator::RemoveSocketCallback;
  traversal.Recurse(entry->GetRdOnlyPath());

  RemoveDirectory(entry);
}

// Passes through Remove, so that hard-link groups and counters are kept up to date for files
// inside a removed directory just as for single ones.
void SyncMediator::RemoveFileCallback(const std::string &parent_dir,
                                      const std::string &file_name) {
  Remove(union_engine_->CreateSyncItem(parent_dir, file_name, kItemFile));
}

void SyncMediator::RemoveSymlinkCallback(const std::string &parent_dir,
                                         const std::string &link_name) {
  Remove(union_engine_->CreateSyncItem(parent_dir, link_name, kItemSymlink));
}

void SyncMediator::RemoveCharacterDeviceCallback(
    const std::string &parent_dir, const std::string &file_name) {
  Remove(union_engine_->CreateSyncItem(parent_dir, file_name,
                                       kItemCharacterDevice));
}

void SyncMediator::RemoveBlockDeviceCallback(const std::string &parent_dir,
                                             const std::string &file_name) {
  Remove(
      union_engine_->CreateSyncItem(parent_dir, file_name, kItemBlockDevice));
}

void SyncMediator::RemoveFifoCallback(const std::string &parent_dir,
                                      const std::string &file_name) {
  Remove(union_engine_->CreateSyncItem(parent_dir, file_name, kItemFifo));
}

void SyncMediator::RemoveSocketCallback(const std::string &parent_dir,
                                        const std::string &file_name) {
  Remove(union_engine_->CreateSyncItem(parent_dir, file_name, kItemSocket));
}

void SyncMediator::RemoveDirectoryCallback(const std::string &parent_dir,
                                           const std::string &dir_name) {
  RemoveDirectoryRecursively(
      union_engine_->CreateSyncItem(parent_dir, dir_name, kItemDir));
}

// ---------------------------------------------------------------------------
// Spooler results

void SyncMediator::RecordCallbackFailure(const std::string &what) {
  // Called from the spooler callbacks. Only the first failure is kept; later ones are dropped.
  MutexLockGuard guard(&lock_file_queue_);
  if (callback_failure_.empty()) callback_failure_ = what;
}

// Commit calls this after each wait for uploads, when the callbacks of that round have left their
// message. The message is not cleared, so a further call would raise it again.
void SyncMediator::RaiseCallbackFailure() {
  std::string failure;
  {
    MutexLockGuard guard(&lock_file_queue_);
    failure = callback_failure_;
  }
  if (!failure.empty()) PANIC(kLogKelvo, kLogStderr, "%s", failure.c_str());
}

// Finishes what AddFile began for an uploaded file: the result brings the hash and the compression
// that the catalog entry needs. Item and result are matched by local_path, which is the union path
// that the source was created with.
void SyncMediator::PublishFilesCallback(const upload::SpoolerResult &result) {
  // A panic must not escape a spooler thread; the committing thread raises
  // it.
  try {
    LogKelvo(kLogPublish, kVerboseMask,
             "Spooler callback for %s, digest %s, produced %lu chunks, "
             "retval %d",
             result.local_path.c_str(), result.content_hash.ToString().c_str(),
             static_cast<unsigned long>(result.file_chunks.size()),  // NOLINT
             result.return_code);
    if (result.return_code != 0) {
      PANIC(kLogKelvo, kLogStderr, "Spool failure for %s (%d)",
            result.local_path.c_str(), result.return_code);
    }

    SharedPtr<SyncItem> item;
    {
      // The lock covers the lookup only, since AddFile may be inserting into the map at the same
      // time. The shared pointer keeps the item usable after the lock is released.
      MutexLockGuard guard(&lock_file_queue_);
      SyncItemList::iterator itr = file_queue_.find(result.local_path);
      assert(itr != file_queue_.end());
      item = itr->second;
    }
    // Both are set before CreateBasicCatalogDirent is called, because that builds the catalog
    // entry from the state of the item.
    item->SetContentHash(result.content_hash);
    item->SetCompressionAlgorithm(result.compression_alg);

    const XattrList *xattrs = GetXattrs(*item, result.local_path);
    // A file that was uploaded in pieces needs its chunk list stored along with the entry.
    if (result.IsChunked()) {
      catalog_manager_->AddChunkedFile(
          item->CreateBasicCatalogDirent(params_->enable_mtime_ns), *xattrs,
          item->relative_parent_path(), result.file_chunks);
    } else {
      catalog_manager_->AddFile(
          item->CreateBasicCatalogDirent(params_->enable_mtime_ns), *xattrs,
          item->relative_parent_path());
    }
    FreeXattrs(xattrs);
  } catch (const std::exception &e) {
    RecordCallbackFailure(e.what());
  }
}

// ---------------------------------------------------------------------------
// Commit

bool SyncMediator::Commit(manifest::Manifest *manifest) {
  reporter_->CommitReport();

  if (!params_->dry_run) {
    LogKelvo(kLogPublish, kLogStdout,
             "Waiting for upload of files before committing...");
    params_->spooler->WaitForUpload();
  }
  // Placed after the wait, so that a failed file stops the run before hard links are uploaded or
  // catalogs are committed.
  RaiseCallbackFailure();

  if (!hardlink_queue_.empty()) {
    assert(handle_hardlinks_);
    LogKelvo(kLogPublish, kLogStdout, "Processing hardlinks...");
    // The listener is exchanged because hard links are not in file_queue_, and
    // PublishFilesCallback would fail its assertion on their results. This can be done only now
    // that the results of the first round are in. The new handle is kept for the destructor, in
    // case a failure leaves this method early.
    params_->spooler->UnregisterListeners();
    spooler_callback_ = params_->spooler->RegisterListener(
        &SyncMediator::PublishHardlinksCallback, this);
    // One upload per group is enough: its names share an inode, so the master's content is that of
    // all of them.
    for (HardlinkGroupList::const_iterator i = hardlink_queue_.begin();
         i != hardlink_queue_.end(); ++i) {
      LogKelvo(kLogPublish, kVerboseMask, "Spooling hardlink group %s",
               i->master->GetUnionPath().c_str());
      params_->spooler->Process(
          new FileIngestionSource(i->master->GetUnionPath()), true);
    }
    params_->spooler->WaitForUpload();
    RaiseCallbackFailure();
    // A second loop is needed because the hash and the chunks of a group are known only when its
    // upload has been reported.
    for (HardlinkGroupList::const_iterator i = hardlink_queue_.begin();
         i != hardlink_queue_.end(); ++i) {
      LogKelvo(kLogPublish, kVerboseMask, "Processing hardlink group %s",
               i->master->GetUnionPath().c_str());
      AddHardlinkGroup(*i);
    }
  }

  if (union_engine_ != NULL) union_engine_->PostUpload();

  // The upload of the empty file further down must not reach a callback: its path is in neither
  // queue, and both callbacks would fail their assertion. With the handle cleared, the destructor
  // does not unregister it again.
  params_->spooler->UnregisterListeners();
  spooler_callback_ = NULL;

  if (params_->dry_run) return true;

  LogKelvo(kLogPublish, kLogStdout, "Committing file catalogs...");
  // Errors that the spooler has counted make Commit return false, whereas failures recorded by a
  // callback have already raised a panic above.
  if (params_->spooler->GetNumberOfErrors() > 0) {
    LogKelvo(kLogPublish, kLogStderr, "failed to commit files");
    return false;
  }

  // The marker content is needed for either reason, while balancing depends on the catalog manager
  // alone.
  if (catalog_manager_->IsBalanceable() ||
      (params_->virtual_dir_actions != catalog::VirtualCatalog::kActionNone)) {
    if (catalog_manager_->IsBalanceable()) catalog_manager_->Balance();
    // The content of automatically made catalog markers.
    const std::string empty_file =
        CreateTempPath(params_->dir_temp + "/empty", 0600);
    if (empty_file.empty()) {
      LogKelvo(kLogPublish, kLogStderr,
               "failed to commit auto catalog marker");
      return false;
    }
    params_->spooler->Process(new FileIngestionSource(empty_file), true);
    // The wait precedes unlink, because the spooler may not have read the file yet.
    params_->spooler->WaitForUpload();
    unlink(empty_file.c_str());
    if (params_->spooler->GetNumberOfErrors() > 0) {
      LogKelvo(kLogPublish, kLogStderr,
               "failed to commit auto catalog marker");
      return false;
    }
  }

  catalog_manager_->PrecalculateListings();
  return catalog_manager_->Commit(params_->stop_for_catalog_tweaks,
                                  params_->manual_revision, manifest);
}

// ---------------------------------------------------------------------------
// Hard links

void SyncMediator::EnterDirectory(SharedPtr<SyncItem> /* entry */) {
  if (!handle_hardlinks_) return;
  // A subdirectory gets a fresh map on top of its parent's, so that links are grouped within one
  // directory at a time.
  hardlink_stack_.push(HardlinkGroupMap());
}

// The order is fixed: CompleteHardlinks adds the names that were not changed,
// AddLocalHardlinkGroups checks and passes on the full groups, and then the map is dropped. Each
// call needs a matching EnterDirectory; after one pop too many, GetHardlinkMap would have the
// wrong map or none.
void SyncMediator::LeaveDirectory(SharedPtr<SyncItem> entry) {
  if (!handle_hardlinks_) return;
  CompleteHardlinks(entry);
  AddLocalHardlinkGroups(GetHardlinkMap());
  hardlink_stack_.pop();
}

// Names belong together if they have the same inode in the union view. The first one to turn up
// opens the group and becomes its master, whose path, link count and attributes later stand for
// the group. EnterDirectory has to have been called for the directory before.
void SyncMediator::InsertHardlink(SharedPtr<SyncItem> entry) {
  assert(handle_hardlinks_);
  assert(!hardlink_stack_.empty());

  const uint64_t inode = entry->GetUnionInode();
  LogKelvo(kLogPublish, kVerboseMask, "found hardlink %" PRIu64 " at %s",
           inode, entry->GetUnionPath().c_str());

  HardlinkGroupMap &hardlinks = GetHardlinkMap();
  HardlinkGroupMap::iterator group = hardlinks.find(inode);
  if (group == hardlinks.end()) {
    hardlinks.insert(std::make_pair(inode, HardlinkGroup(entry)));
  } else {
    group->second.AddHardlink(entry);
  }

  // Linked names do not pass through AddFile and are therefore counted here, once per name: three
  // new links to a 10-byte file give 3 files and 30 bytes.
  if (entry->IsNew()) {
    counters_->n_files_added->Inc();
    counters_->sz_added_bytes->Xadd(entry->GetScratchSize());
  }
}

// Draws unchanged names into a group that has changed. Suppose a, b and c are links to one inode
// and only a was collected: the walk then meets b and c, removes their old catalog entries and
// adds them, so that the group has all 3 names. Inodes without a group in this directory were not
// changed and stay as they are.
void SyncMediator::InsertLegacyHardlink(SharedPtr<SyncItem> entry) {
  assert(handle_hardlinks_);
  if (entry->GetUnionLinkcount() < 2) return;

  HardlinkGroupMap &hardlinks = GetHardlinkMap();
  HardlinkGroupMap::iterator group = hardlinks.find(entry->GetUnionInode());
  if (group == hardlinks.end()) return;
  // The walk covers the whole directory and so also meets names that were collected before; those
  // must not be removed.
  if (group->second.hardlinks.find(entry->GetRelativePath()) !=
      group->second.hardlinks.end()) {
    return;
  }

  LogKelvo(kLogPublish, kVerboseMask, "Picked up legacy hardlink %s",
           entry->GetUnionPath().c_str());
  // The old entry has to go, because AddHardlinkGroup writes all names of the group anew.
  Remove(entry);
  group->second.AddHardlink(entry);
}

void SyncMediator::CompleteHardlinks(SharedPtr<SyncItem> entry) {
  assert(handle_hardlinks_);
  // Without a changed hard link in this directory there is nothing to complete, which saves the
  // walk.
  if (GetHardlinkMap().empty()) return;

  LogKelvo(kLogPublish, kVerboseMask, "Post-processing hard links in %s",
           entry->GetUnionPath().c_str());
  // The union view is walked because it shows unchanged names beside changed ones, with the inodes
  // by which the groups are keyed.
  FileSystemTraversal<SyncMediator> traversal(
      this, union_engine_->union_path(), false);
  // There is a callback for each kind of entry that can have several links; directories cannot and
  // are left out.
  traversal.fn_new_file = &SyncMediator::LegacyRegularHardlinkCallback;
  traversal.fn_new_symlink = &SyncMediator::LegacySymlinkHardlinkCallback;
  traversal.fn_new_character_dev =
      &SyncMediator::LegacyCharacterDeviceHardlinkCallback;
  traversal.fn_new_block_dev = &SyncMediator::LegacyBlockDeviceHardlinkCallback;
  traversal.fn_new_fifo = &SyncMediator::LegacyFifoHardlinkCallback;
  traversal.fn_new_socket = &SyncMediator::LegacySocketHardlinkCallback;
  traversal.Recurse(entry->GetUnionPath());
}

void SyncMediator::LegacyRegularHardlinkCallback(const std::string &parent_dir,
                                                 const std::string &file_name) {
  InsertLegacyHardlink(
      union_engine_->CreateSyncItem(parent_dir, file_name, kItemFile));
}

void SyncMediator::LegacySymlinkHardlinkCallback(const std::string &parent_dir,
                                                 const std::string &file_name) {
  InsertLegacyHardlink(
      union_engine_->CreateSyncItem(parent_dir, file_name, kItemSymlink));
}

void SyncMediator::LegacyCharacterDeviceHardlinkCallback(
    const std::string &parent_dir, const std::string &file_name) {
  InsertLegacyHardlink(union_engine_->CreateSyncItem(parent_dir, file_name,
                                                     kItemCharacterDevice));
}

void SyncMediator::LegacyBlockDeviceHardlinkCallback(
    const std::string &parent_dir, const std::string &file_name) {
  InsertLegacyHardlink(
      union_engine_->CreateSyncItem(parent_dir, file_name, kItemBlockDevice));
}

void SyncMediator::LegacyFifoHardlinkCallback(const std::string &parent_dir,
                                              const std::string &file_name) {
  InsertLegacyHardlink(
      union_engine_->CreateSyncItem(parent_dir, file_name, kItemFifo));
}

void SyncMediator::LegacySocketHardlinkCallback(const std::string &parent_dir,
                                                const std::string &file_name) {
  InsertLegacyHardlink(
      union_engine_->CreateSyncItem(parent_dir, file_name, kItemSocket));
}

// A group is complete when it has as many names as its inode has links. With a link count of 3 and
// only 2 names, the third lies outside this directory and the run stops, unless
// ignore_xdir_hardlinks is set; then the 2 names form a group by themselves.
void SyncMediator::AddLocalHardlinkGroups(const HardlinkGroupMap &hardlinks) {
  assert(handle_hardlinks_);
  for (HardlinkGroupMap::const_iterator i = hardlinks.begin();
       i != hardlinks.end(); ++i) {
    const HardlinkGroup &group = i->second;
    if ((group.hardlinks.size() != group.master->GetUnionLinkcount()) &&
        !params_->ignore_xdir_hardlinks) {
      PANIC(kLogKelvo, kLogSyslogErr | kLogDebug,
            "Hardlinks across directories (%s)",
            group.master->GetUnionPath().c_str());
    }

    // Linked names were not reported when they were collected. They all lie in the master's
    // directory, so its parent path serves for each of them.
    if (params_->print_changeset) {
      const std::string parent = GetParentPath(group.master->GetUnionPath());
      for (SyncItemList::const_iterator j = group.hardlinks.begin();
           j != group.hardlinks.end(); ++j) {
        reporter_->OnAdd(parent + "/" + j->second->filename(),
                         catalog::DirectoryEntry());
      }
    }

    if (params_->dry_run) continue;

    // These have no content to upload and can go to the catalogs at once. Groups of regular files
    // are copied into the queue, because LeaveDirectory drops the map right after this.
    if (group.master->IsSymlink() || group.master->IsSpecialFile()) {
      AddHardlinkGroup(group);
    } else {
      hardlink_queue_.push_back(group);
    }
  }
}

// Finds the group by the path of its master, the only one of its names that was uploaded. Each
// result searches the queue from the start. The queue does not change its size during this phase,
// so the reference to the group stays valid.
void SyncMediator::PublishHardlinksCallback(
    const upload::SpoolerResult &result) {
  try {
    LogKelvo(kLogPublish, kVerboseMask,
             "Spooler callback for hardlink %s, digest %s, retval %d",
             result.local_path.c_str(), result.content_hash.ToString().c_str(),
             result.return_code);
    if (result.return_code != 0) {
      PANIC(kLogKelvo, kLogStderr, "Spool failure for %s (%d)",
            result.local_path.c_str(), result.return_code);
    }

    bool found = false;
    for (unsigned i = 0; i < hardlink_queue_.size(); ++i) {
      HardlinkGroup &group = hardlink_queue_[i];
      if (group.master->GetUnionPath() != result.local_path) continue;
      found = true;
      group.master->SetContentHash(result.content_hash);
      // Each name gets the hash, because AddHardlinkGroup builds one catalog entry per name from
      // that name's own item.
      for (SyncItemList::iterator j = group.hardlinks.begin();
           j != group.hardlinks.end(); ++j) {
        j->second->SetContentHash(result.content_hash);
        j->second->SetCompressionAlgorithm(result.compression_alg);
      }
      if (result.IsChunked()) group.file_chunks = result.file_chunks;
      break;
    }
    assert(found);
  } catch (const std::exception &e) {
    RecordCallbackFailure(e.what());
  }
}

// Writes all names of a group with one catalog call. The attributes are read once, from the
// master, since links to the same inode share them. For regular files the hash and the chunks have
// to be filled in before, which PublishHardlinksCallback does; symlinks and special files come
// straight from AddLocalHardlinkGroups.
void SyncMediator::AddHardlinkGroup(const HardlinkGroup &group) {
  assert(handle_hardlinks_);

  catalog::DirectoryEntryBaseList entries;
  for (SyncItemList::const_iterator i = group.hardlinks.begin();
       i != group.hardlinks.end(); ++i) {
    entries.push_back(
        i->second->CreateBasicCatalogDirent(params_->enable_mtime_ns));
  }
  const XattrList *xattrs =
      GetXattrs(*group.master, group.master->GetUnionPath());
  catalog_manager_->AddHardlinkGroup(entries, *xattrs,
                                     group.master->relative_parent_path(),
                                     group.file_chunks);
  FreeXattrs(xattrs);
}

}  // namespace publish
