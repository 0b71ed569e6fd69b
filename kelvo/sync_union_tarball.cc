/*
 * Feeds a tar stream into the publishing process, one sync item per archive entry, placed below
 * the base directory. Traverse handles the deletions first, then alternates between waiting on the
 * signal, reading one header and passing it to ProcessArchiveEntry, which checks the entry against
 * earlier ones and the read-only branch before handing it on. Headers and file contents come from
 * the same archive handle, so the signal keeps the loop from moving on while content is still
 * being read. Nested catalogs are marked at the end of the archive. Hard links are only recorded
 * on the way and become clones in PostUpload, which therefore has to run after Traverse.
 */
#include "kelvo/sync_union_tarball.h"

#include <archive.h>
#include <archive_entry.h>

#include <errno.h>
#include <sys/stat.h>

#include <cassert>
#include <vector>

#include "kelvo/sync_item_dummy.h"
#include "kelvo/sync_item_tar.h"
#include "kelvo/sync_mediator.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/util/wait_signal.h"

namespace publish {

namespace {

// Compared with the bare file name, so it counts at any depth except the repository root, where
// ProcessArchiveEntry refuses it.
const char kCatalogMarker[] = ".kelvocatalog";

// Parent and name; the parent of an entry of the root is empty.
void SplitParent(const std::string &path, std::string *parent,
                 std::string *name) {
  SplitPath(path, parent, name);
  // FindNonDirectory ends its recursion on an empty path, and the check for a marker in the root
  // tests for an empty parent, so "." must not get through.
  if (*parent == ".") parent->clear();
}

}  // anonymous namespace

// Only stores the arguments. src stays NULL until Initialize opens an archive, and Traverse takes
// a NULL src to mean that there is nothing to import after the deletions.
SyncUnionTarball::SyncUnionTarball(AbstractSyncMediator *mediator,
                                   const std::string &rdonly_path,
                                   const std::string &tarball_path,
                                   const std::string &base_directory,
                                   const uid_t uid, const gid_t gid,
                                   const std::string &to_delete,
                                   const bool create_catalog_on_root,
                                   const std::string &path_delimiter)
    : SyncUnion(mediator, rdonly_path, "", ""),
      src(NULL),
      tarball_path_(tarball_path),
      base_directory_(base_directory),
      uid_(uid),
      gid_(gid),
      to_delete_(to_delete),
      create_catalog_on_root_(create_catalog_on_root),
      path_delimiter_(path_delimiter),
      read_archive_signal_(new Signal()),
      entry_(NULL) {}

// src is set in Initialize and entry_ in Traverse, so either can still be NULL. The tar items were
// given both raw pointers and must not use them once this object is gone.
SyncUnionTarball::~SyncUnionTarball() {
  if (entry_ != NULL) archive_entry_free(entry_);
  if (src != NULL) archive_read_free(src);
}

bool SyncUnionTarball::Initialize() {
  // Without a tarball the run only deletes paths, so no archive handle is created.
  if (tarball_path_.empty()) {
    assert(NULL == src);
    return SyncUnion::Initialize();
  }

  src = archive_read_new();
  int retval = archive_read_support_format_tar(src);
  assert(ARCHIVE_OK == retval);
  // The empty format lets a stream of zero bytes open as an archive without entries instead of
  // failing as an unknown format. No decompression filter is enabled, so the stream has to be
  // plain tar.
  retval = archive_read_support_format_empty(src);
  assert(ARCHIVE_OK == retval);

  if (tarball_path_ == "-") {
    // A null name is standard input.
    retval = archive_read_open_filename(src, NULL, kBlockSize);
  } else {
    const std::string tarball_absolute_path = GetAbsolutePath(tarball_path_);
    retval = archive_read_open_filename(src, tarball_absolute_path.c_str(),
                                        kBlockSize);
  }
  if (retval != ARCHIVE_OK) {
    // libarchive may have no message to give, and a NULL must not reach the %s below. The handle
    // stays in src for the destructor to free.
    const char *error = archive_error_string(src);
    LogKelvo(kLogUnionFs, kLogStderr, "Impossible to open the archive: %s",
             (error == NULL) ? "unknown error" : error);
    return false;
  }
  return SyncUnion::Initialize();
}

void SyncUnionTarball::Traverse() {
  // The loop waits before every header, the first one included, and no earlier entry exists to
  // release that first wait.
  read_archive_signal_->Wakeup();
  assert(this->IsInitialized());

  // The end of the archive turns the base into a directory with a catalog
  // marker: it must be one (or be missing) before anything is changed, as
  // the parent of every entry must.
  if (create_catalog_on_root_ && (base_directory_ != "/")) {
    const std::string non_directory = FindNonDirectory(base_directory_);
    if (!non_directory.empty()) {
      PANIC(kLogKelvo, kLogStderr,
            "Refusing to place a nested catalog at the base directory '%s': "
            "'%s' is not a directory",
            base_directory_.c_str(), non_directory.c_str());
    }
  }

  if (!to_delete_.empty()) {
    const std::vector<std::string> to_eliminate_vec =
        SplitStringMultiChar(to_delete_, path_delimiter_);
    // With the delimiter ":" the list "a/b:c" yields the two paths "a/b" and "c".
    for (unsigned i = 0; i < to_eliminate_vec.size(); ++i) {
      std::string parent_path;
      std::string filename;
      SplitParent(to_eliminate_vec[i], &parent_path, &filename);
      // Only the parent is checked. The listed path itself may be a file, a link or a directory.
      const std::string non_directory = FindNonDirectory(parent_path);
      if (!non_directory.empty()) {
        PANIC(kLogKelvo, kLogStderr,
              "Refusing to delete '%s': its parent '%s' is not a directory",
              to_eliminate_vec[i].c_str(), non_directory.c_str());
      }
      mediator_->Remove(CreateSyncItem(parent_path, filename, kItemDir));
    }
  }

  if (src == NULL) return;

  // One entry object serves all headers and is overwritten by each read, which is another reason
  // to wait until the current item is done with it.
  entry_ = archive_entry_new();
  bool wait = true;
  while (true) {
    // The previous entry's content must have been consumed first.
    if (wait) read_archive_signal_->Wait();
    wait = true;
    const int result = archive_read_next_header2(src, entry_);
    switch (result) {
      case ARCHIVE_OK:
        ProcessArchiveEntry(entry_);
        break;
      // A warning still delivers a usable entry. Skipping it would also leave the next Wait
      // without a matching wakeup.
      case ARCHIVE_WARN:
        LogKelvo(kLogUnionFs, kLogStderr,
                 "Warning in uncompression reading, going on.\n %s",
                 archive_error_string(src));
        ProcessArchiveEntry(entry_);
        break;
      case ARCHIVE_RETRY:
        LogKelvo(kLogUnionFs, kLogStdout,
                 "Error in reading the header, retrying.\n%s\n",
                 archive_error_string(src));
        // No entry was handed out, so nobody will wake the signal; waiting again before the retry
        // would hang.
        wait = false;
        break;
      case ARCHIVE_FATAL:
        PANIC(kLogKelvo, kLogStderr, "Fatal error in reading the archive.\n%s\n",
              archive_error_string(src));
      // Catalogs are marked only now because "d/.kelvocatalog" may come before the entry for "d"
      // itself, which replaces the item in dirs_. The Wait at the top of this round has already
      // held the end back until the last file was read.
      case ARCHIVE_EOF: {
        if (create_catalog_on_root_ && (base_directory_ != "/")) {
          // Gives the base an item in dirs_ even if the archive was empty or never listed it; the
          // assertion in the loop below depends on that.
          CreateDirectories(base_directory_);
          SharedPtr<SyncItem> catalog(new SyncItemDummyCatalog(
              base_directory_, kCatalogMarker, this, kItemFile));
          ProcessFile(catalog);
          to_create_catalog_dirs_.insert(base_directory_);
        }
        for (std::set<std::string>::const_iterator dir =
                 to_create_catalog_dirs_.begin();
             dir != to_create_catalog_dirs_.end(); ++dir) {
          // Holds because each insertion into the set comes after CreateDirectories for the same
          // path, and dirs_ and know_directories_ are always filled together.
          assert(dirs_.find(*dir) != dirs_.end());
          SharedPtr<SyncItem> to_mark = dirs_[*dir];
          assert(to_mark->IsDirectory());
          to_mark->SetCatalogMarker();
          // The directory was handed on once before, so it goes out as a placeholder, like a
          // directory met again in ProcessArchiveEntry.
          to_mark->MakePlaceholderDirectory();
          ProcessDirectory(to_mark);
        }
        return;
      }
      default:
        PANIC(kLogKelvo, kLogStderr,
              "Enter in unknown state. Aborting.\nError: %s\n",
              archive_error_string(src));
    }
  }
}

// "./a/b" and "/a/b" both become "a/b", while "./" and "/" become empty, which stands for the base
// directory. Only one prefix is cut: "//a" becomes "/a", and "../a" stays as it is, so the result
// still has to pass IsContainedPath.
std::string SyncUnionTarball::SanitizePath(const std::string &path) {
  if (path.length() >= 2 && path[0] == '.' && path[1] == '/')
    return path.substr(2);
  if (path.length() >= 1 && path[0] == '/') return path.substr(1);
  return path;
}

// Compares whole components, so "a..b" passes but "a/../b" is refused, even though it would
// resolve to a place inside the base. A single trailing slash, as tar writes it after directory
// names, is accepted only if the caller allows it.
bool SyncUnionTarball::IsContainedPath(const std::string &path,
                                       const bool allow_trailing_slash) {
  std::string checked = path;
  if (allow_trailing_slash && !checked.empty() &&
      checked[checked.length() - 1] == '/') {
    checked.erase(checked.length() - 1);
  }
  const std::vector<std::string> components = SplitString(checked, '/');
  for (unsigned i = 0; i < components.size(); ++i) {
    if (components[i].empty() || components[i] == "." || components[i] == "..")
      return false;
  }
  return true;
}

// Brings a hard link target into the same form as an entry's complete path, so that the two can be
// compared and used as map keys. With the base "sw", "bin/x" becomes "sw/bin/x".
std::string SyncUnionTarball::PrefixBaseDirectory(
    const std::string &path) const {
  if (base_directory_ == "/") return path;
  return base_directory_ + "/" + path;
}

// Checks come first, then the bookkeeping, then the item is handed on. Every way out that returns
// must lead to exactly one wakeup, or Traverse blocks before the next header: all branches wake
// the signal themselves except the one for regular files, where the reader of the content does it.
void SyncUnionTarball::ProcessArchiveEntry(struct archive_entry *entry) {
  const char *raw_name = archive_entry_pathname(entry);
  // A missing name is treated as an empty one, which the check below accepts only for a directory
  // that is not a hard link.
  const std::string archive_name = (raw_name == NULL) ? "" : raw_name;
  const std::string path = SanitizePath(archive_name);
  const bool is_directory = (archive_entry_filetype(entry) == AE_IFDIR);
  // A target makes the entry a hard link whatever file type the header reports, so the conditions
  // below test both.
  const char *raw_target = archive_entry_hardlink(entry);

  // Names come from outside: nothing may land beside or above the base
  // directory. An empty name is the base directory itself.
  if (path.empty() ? (!is_directory || raw_target != NULL)
                   : !IsContainedPath(path, is_directory && raw_target == NULL)) {
    PANIC(kLogKelvo, kLogStderr,
          "Refusing archive entry '%s': its path leaves the base directory",
          archive_name.c_str());
  }
  std::string hardlink_target;
  if (raw_target != NULL) {
    // Targets are written like entry names, relative to the top of the archive, and get the same
    // stripping and the same check.
    hardlink_target = SanitizePath(raw_target);
    if (hardlink_target.empty() || !IsContainedPath(hardlink_target, false)) {
      PANIC(kLogKelvo, kLogStderr,
            "Refusing archive entry '%s': its hard link target '%s' leaves "
            "the base directory",
            archive_name.c_str(), raw_target);
    }
  }

  // Paths are kept relative to the repository root: the entry "bin/x" becomes "sw/bin/x" below the
  // base "sw" and stays "bin/x" below "/".
  const std::string complete_path =
      (base_directory_ == "/")
          ? MakeCanonicalPath(path)
          : MakeCanonicalPath(base_directory_ + "/" + path);
  if (complete_path.empty()) {
    // The repository root, which is always there.
    read_archive_signal_->Wakeup();
    return;
  }

  std::string parent_path;
  std::string filename;
  SplitParent(complete_path, &parent_path, &filename);
  // The root never gets an item in dirs_, so a marker there would fail the assertion at the end of
  // the archive.
  if (filename == kCatalogMarker && parent_path.empty()) {
    PANIC(kLogKelvo, kLogStderr,
          "Error: nested catalog marker in root directory");
  }

  // Nothing below a symbolic link or a file: the catalog would hold entries
  // that no client can reach, and the read-only branch would be looked up
  // through the link.
  const std::string non_directory = FindNonDirectory(parent_path);
  if (!non_directory.empty()) {
    PANIC(kLogKelvo, kLogStderr,
          "Refusing archive entry '%s': its parent '%s' is not a directory",
          archive_name.c_str(), non_directory.c_str());
  }
  const std::string link_target =
      (raw_target == NULL) ? "" : PrefixBaseDirectory(hardlink_target);
  // Has to come before CheckNewName, which refuses any second entry for a path that is not a
  // directory.
  if ((raw_target != NULL) && RepeatsEarlierEntry(complete_path, link_target)) {
    // GNU tar archives a name it meets a second time (given twice, or given
    // and met again inside a directory also given) as a hard link to its
    // first copy; extracting it changes nothing.
    read_archive_signal_->Wakeup();
    return;
  }
  CheckNewName(archive_name, complete_path, is_directory && raw_target == NULL);

  CreateDirectories(parent_path);

  // The item borrows the archive handle, the reused entry and the signal; all three belong to this
  // object.
  SharedPtr<SyncItem> sync_entry(new SyncItemTar(parent_path, filename, src,
                                                 entry, read_archive_signal_.weak_ref(),
                                                 this, uid_, gid_));

  if (raw_target != NULL) {
    // Grouped by target for PostUpload. The map by link path below serves RepeatsEarlierEntry.
    hardlinks_[link_target].push_back(complete_path);
    link_targets_[complete_path] = link_target;
    // A marker stored as a hard link to another marker still asks for a catalog here.
    if (filename == kCatalogMarker) to_create_catalog_dirs_.insert(parent_path);
    read_archive_signal_->Wakeup();
    return;
  }

  if (sync_entry->IsDirectory()) {
    // The directory may be known because CreateDirectories made it up for an earlier entry or
    // because the archive listed it before.
    if (know_directories_.find(complete_path) != know_directories_.end())
      sync_entry->MakePlaceholderDirectory();
    ProcessUnmaterializedDirectory(sync_entry);
    // Replaces a made-up item, so that marking the catalog at the end uses the attributes from the
    // archive.
    dirs_[complete_path] = sync_entry;
    know_directories_.insert(complete_path);
    read_archive_signal_->Wakeup();
  } else if (sync_entry->IsRegularFile()) {
    // The ingestion source wakes the signal once it has read the content.
    ProcessFile(sync_entry);
    if (filename == kCatalogMarker) to_create_catalog_dirs_.insert(parent_path);
  } else if (sync_entry->IsSymlink() || sync_entry->IsFifo() ||
             sync_entry->IsSocket() || sync_entry->IsCharacterDevice() ||
             sync_entry->IsBlockDevice()) {
    // Tested before ProcessFile, so that a link or special file with the marker's name is never
    // handed on.
    if (filename == kCatalogMarker) {
      PANIC(kLogKelvo, kLogStderr,
            "Found entity called as a catalog marker '%s' that however is "
            "not a regular file, abort",
            complete_path.c_str());
    }
    ProcessFile(sync_entry);
    // These kinds have no content to read, so nothing else would wake the signal.
    read_archive_signal_->Wakeup();
  } else {
    PANIC(kLogKelvo, kLogStderr, "Fatal error found unexpected file: \n%s\n",
          filename.c_str());
  }
}

// Recurses to the top before testing the path itself: for "a/b/c" it tests "a", "a/b" and "a/b/c"
// in that order and returns "a/b" if that is a link. Only good results are remembered, since the
// callers abort on the others.
std::string SyncUnionTarball::FindNonDirectory(const std::string &path) {
  if (path.empty() || checked_directories_.count(path) > 0) return "";
  std::string parent_path;
  std::string name;
  SplitParent(path, &parent_path, &name);
  const std::string above = FindNonDirectory(parent_path);
  if (!above.empty()) return above;

  std::map<std::string, bool>::const_iterator entry =
      archive_entries_.find(path);
  if ((entry != archive_entries_.end()) && !entry->second) return path;
  // Every component above is a directory or missing in the read-only
  // branch, so this lookup follows no link.
  struct stat info;
  // lstat reports a link to a directory as a link, which is then refused. A path that does not
  // exist is fine because it can still be created; any other error leaves its kind unknown and
  // ends the run.
  if (lstat((rdonly_path() + "/" + path).c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return path;
  } else if ((errno != ENOENT) && (errno != ENOTDIR)) {
    PANIC(kLogKelvo, kLogStderr, "cannot look up '%s' in the read-only "
          "branch (errno %d)", path.c_str(), errno);
  }
  checked_directories_.insert(path);
  return "";
}

// After a file "bin/x", a hard link from "bin/x" to itself is a repeat. So is a second link
// "lib/y" to "bin/x", but "lib/y" to another target is not, and CheckNewName then refuses it. A
// path not seen before gives false.
bool SyncUnionTarball::RepeatsEarlierEntry(const std::string &complete_path,
                                           const std::string &link_target) {
  std::map<std::string, bool>::const_iterator entry =
      archive_entries_.find(complete_path);
  if ((entry == archive_entries_.end()) || entry->second) return false;
  if (link_target == complete_path) return true;
  std::map<std::string, std::string>::const_iterator earlier_link =
      link_targets_.find(complete_path);
  return (earlier_link != link_targets_.end()) &&
         (earlier_link->second == link_target);
}

// Also records the path, which later calls, FindNonDirectory and RepeatsEarlierEntry rely on. It
// must therefore run once for each entry that is going to be processed.
void SyncUnionTarball::CheckNewName(const std::string &archive_name,
                                    const std::string &complete_path,
                                    const bool is_directory) {
  std::map<std::string, bool>::const_iterator entry =
      archive_entries_.find(complete_path);
  if (entry != archive_entries_.end()) {
    // A directory listed again only sets its attributes again.
    if (is_directory && entry->second) return;
    // Appended copies (tar -r) would have to replace content that is
    // already on its way to the storage: refused rather than half taken.
    PANIC(kLogKelvo, kLogStderr,
          "Refusing archive entry '%s': the archive names '%s' twice",
          archive_name.c_str(), complete_path.c_str());
  }
  // Reached when the path was only made up as a parent: after "a/b", a file or link named "a" is
  // refused here.
  if (!is_directory &&
      (know_directories_.find(complete_path) != know_directories_.end())) {
    PANIC(kLogKelvo, kLogStderr,
          "Refusing archive entry '%s': earlier entries lie below '%s', "
          "which is no directory here",
          archive_name.c_str(), complete_path.c_str());
  }
  archive_entries_[complete_path] = is_directory;
}

// Works from the top down, so "a/b/c" creates "a", then "a/b", then "a/b/c". It can stop at the
// first known directory, because a path becomes known only after its parents have.
void SyncUnionTarball::CreateDirectories(const std::string &target) {
  // The root is always there.
  if (target.empty() || target == ".") return;
  if (know_directories_.find(target) != know_directories_.end()) return;

  std::string parent_path;
  std::string dirname;
  SplitParent(target, &parent_path, &dirname);
  CreateDirectories(parent_path);

  SharedPtr<SyncItem> dummy(
      new SyncItemDummyDir(parent_path, dirname, this, kItemDir, uid_, gid_));
  ProcessUnmaterializedDirectory(dummy);
  dirs_[target] = dummy;
  know_directories_.insert(target);
}

// Goes through the targets in sorted order and, for each target, through its links in archive
// order. Clone takes the new link first and the existing target second.
void SyncUnionTarball::PostUpload() {
  for (std::map<std::string, std::list<std::string> >::const_iterator target =
           hardlinks_.begin();
       target != hardlinks_.end(); ++target) {
    for (std::list<std::string>::const_iterator from = target->second.begin();
         from != target->second.end(); ++from) {
      mediator_->Clone(*from, target->first);
    }
  }
}

// Names in a tar stream are taken literally. Removals come from the list of paths to delete, so
// the two checks below always answer no.
std::string SyncUnionTarball::UnwindWhiteoutFilename(
    SharedPtr<SyncItem> entry) const {
  return entry->filename();
}

bool SyncUnionTarball::IsOpaqueDirectory(
    SharedPtr<SyncItem> /* directory */) const {
  return false;
}

bool SyncUnionTarball::IsWhiteoutEntry(SharedPtr<SyncItem> /* entry */) const {
  return false;
}

}  // namespace publish
