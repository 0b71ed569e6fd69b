/*
 * Reads changes from an overlayfs upper layer. Initialize first secures CAP_SYS_ADMIN, then
 * Traverse walks the scratch area through the callbacks of the base class. Each item created on
 * the way passes through PreprocessSyncItem, which detects whiteouts and opaque directories and
 * then applies the hard link rules to what remains. Conditions that would publish wrong content
 * stop the process through PANIC instead of being reported to the caller.
 */
#include "kelvo/sync_union_overlayfs.h"

#include <errno.h>
#include <strings.h>
#include <sys/capability.h>
#include <unistd.h>

#include <cassert>
#include <string>
#include <vector>

#include "kelvo/fs_traversal.h"
#include "kelvo/sync_mediator.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/xattr.h"

namespace publish {

namespace {

const char kWhiteoutPrefix[] = ".wh.";
// Length without the terminating null; it has to change together with the prefix.
const size_t kWhiteoutPrefixLength = 4;

// Ignores case, so ".WH.foo" matches too. The comparison stops at the end of a shorter name, so
// ".wh" does not match.
bool HasWhiteoutPrefix(const std::string &name) {
  return strncasecmp(name.c_str(), kWhiteoutPrefix, kWhiteoutPrefixLength) ==
         0;
}

}  // anonymous namespace

SyncUnionOverlayfs::SyncUnionOverlayfs(AbstractSyncMediator *mediator,
                                       const std::string &rdonly_path,
                                       const std::string &union_path,
                                       const std::string &scratch_path)
    : SyncUnion(mediator, rdonly_path, union_path, scratch_path),
      hardlink_lower_inode_(0) {}

bool SyncUnionOverlayfs::Initialize() {
  if (!ObtainSysAdminCapability()) return false;
  return SyncUnion::Initialize();
}

// Succeeds at once if the capability is already effective; otherwise it is raised from the
// permitted set. The steps form one else-if chain so that each outcome reaches the single cap_free
// below.
bool SyncUnionOverlayfs::ObtainSysAdminCapability() const {
  // A negative result means the kernel does not know the capability. One that was merely dropped
  // from the bounding set gives 0 and goes on to the checks below.
  if (cap_get_bound(CAP_SYS_ADMIN) < 0) {
    LogKelvo(kLogUnionFs, kLogStderr, "System doesn't support CAP_SYS_ADMIN");
    return false;
  }

  cap_t caps = cap_get_proc();
  if (caps == NULL) {
    LogKelvo(kLogUnionFs, kLogStderr,
             "Failed to obtain capability state of current process "
             "(errno: %d)",
             errno);
    return false;
  }

  bool result = false;
  cap_flag_value_t flag;
  const cap_value_t capability = CAP_SYS_ADMIN;
  if (cap_get_flag(caps, CAP_SYS_ADMIN, CAP_EFFECTIVE, &flag) != 0) {
    LogKelvo(kLogUnionFs, kLogStderr,
             "Failed to check effective set for CAP_SYS_ADMIN (errno: %d)",
             errno);
  } else if (flag == CAP_SET) {
    result = true;
  } else if (cap_get_flag(caps, CAP_SYS_ADMIN, CAP_PERMITTED, &flag) != 0) {
    LogKelvo(kLogUnionFs, kLogStderr,
             "Failed to check permitted set for CAP_SYS_ADMIN (errno: %d)",
             errno);
  } else if (flag != CAP_SET) {
    LogKelvo(kLogUnionFs, kLogStderr,
             "CAP_SYS_ADMIN cannot be obtained. It's not in the process's "
             "permitted-set.");
  } else if (cap_set_flag(caps, CAP_EFFECTIVE, 1, &capability, CAP_SET) != 0) {
    LogKelvo(kLogUnionFs, kLogStderr,
             "Cannot set CAP_SYS_ADMIN as effective for the current process "
             "(errno: %d)",
             errno);
  } else if (cap_set_proc(caps) != 0) {
    LogKelvo(kLogUnionFs, kLogStderr,
             "Cannot reset capabilities for current process (errno: %d)",
             errno);
  } else {
    // Reached only once cap_set_proc has succeeded; cap_set_flag by itself changes just the copy
    // in caps, not the process.
    result = true;
  }

  cap_free(caps);
  return result;
}

void SyncUnionOverlayfs::Traverse() {
  assert(this->IsInitialized());

  FileSystemTraversal<SyncUnionOverlayfs> traversal(this, scratch_path(),
                                                    true);
  BindUnionCallbacks(&traversal);
  LogKelvo(kLogUnionFs, kLogStdout | kLogShowSource | kLogVerbose,
           "OverlayFS starting traversal recursion for scratch_path=[%s]",
           scratch_path().c_str());
  traversal.Recurse(scratch_path());
}

bool SyncUnionOverlayfs::ReadlinkEquals(const std::string &path,
                                        const std::string &compare_value) {
  // One byte more than expected tells a longer target apart.
  std::vector<char> buffer(compare_value.length() + 1);
  // readlink adds no terminating null, so the returned length delimits the target. For the 18
  // characters of "(overlay-whiteout)" the buffer holds 19: a longer target fills all 19 and
  // compares unequal.
  const ssize_t len = readlink(path.c_str(), &buffer[0], buffer.size());
  // A missing path or one that is not a symbolic link also ends here and counts as no match.
  if (len < 0) return false;
  return std::string(&buffer[0], len) == compare_value;
}

bool SyncUnionOverlayfs::HasXattr(const std::string &path,
                                  const std::string &xattr_name) {
  UniquePtr<XattrList> xattrs(XattrList::CreateFromFile(path));
  if (!xattrs.IsValid()) {
    // Guessing "not opaque" would publish the lower directory's hidden
    // content again.
    PANIC(kLogUnionFs, kLogStderr, "cannot read the extended attributes of %s",
          path.c_str());
  }
  return xattrs->Has(xattr_name);
}

bool SyncUnionOverlayfs::IsWhiteoutSymlinkPath(const std::string &path) const {
  return ReadlinkEquals(path, "(overlay-whiteout)");
}

bool SyncUnionOverlayfs::IsOpaqueDirPath(const std::string &path) const {
  // The presence of the attribute decides; its value is not looked at.
  return HasXattr(path, "trusted.overlay.opaque");
}

bool SyncUnionOverlayfs::IsWhiteoutEntry(SharedPtr<SyncItem> entry) const {
  if (entry->IsCharacterDevice() && entry->GetRdevMajor() == 0 &&
      entry->GetRdevMinor() == 0) {
    return true;
  }
  // The name test applies to every entry type. The link target is read last, and only for symbolic
  // links, because it costs a system call.
  if (HasWhiteoutPrefix(entry->filename())) return true;
  if (entry->IsSymlink()) return IsWhiteoutSymlinkPath(entry->GetScratchPath());
  return false;
}

std::string SyncUnionOverlayfs::UnwindWhiteoutFilename(
    SharedPtr<SyncItem> entry) const {
  const std::string &name = entry->filename();
  // Cuts by length, so the case of the prefix does not matter: ".WH.foo" gives "foo".
  if (HasWhiteoutPrefix(name)) return name.substr(kWhiteoutPrefixLength);
  // Device and symbolic-link whiteouts carry the deleted name itself.
  return name;
}

bool SyncUnionOverlayfs::IsOpaqueDirectory(
    SharedPtr<SyncItem> directory) const {
  const std::string path = directory->GetScratchPath();
  // The directory test has to come first: HasXattr panics when it cannot read a path, so an item
  // without a scratch directory would stop the sync.
  return DirectoryExists(path) && IsOpaqueDirPath(path);
}

void SyncUnionOverlayfs::PreprocessSyncItem(SharedPtr<SyncItem> entry) const {
  // The base class sets the whiteout mark that the next test relies on.
  SyncUnion::PreprocessSyncItem(entry);
  // Directories leave here because their link count normally reflects subdirectories, not hard
  // links, and MaskFileHardlinks asserts that it gets none.
  if (entry->IsGraftMarker() || entry->IsWhiteout() || entry->IsDirectory())
    return;
  CheckForBrokenHardlink(entry);
  MaskFileHardlinks(entry);
}

void SyncUnionOverlayfs::CheckForBrokenHardlink(
    SharedPtr<SyncItem> entry) const {
  // Looks at the read-only layer's link count, which matters only if a non-directory existed there
  // under this name. A count of 1 passes, 2 or more panics.
  if (!entry->IsNew() && !entry->WasDirectory() &&
      entry->GetRdOnlyLinkcount() > 1) {
    PANIC(kLogKelvo, kLogStderr,
          "OverlayFS has copied-up a file (%s) with existing hardlinks in "
          "lowerdir (linkcount %d). OverlayFS cannot handle hardlinks and "
          "would produce inconsistencies. \n\nConsider running this "
          "command: \n  kelvo_server eliminate-hardlinks\n\nAborting...",
          entry->GetUnionPath().c_str(),
          static_cast<int>(entry->GetRdOnlyLinkcount()));
  }
}

void SyncUnionOverlayfs::MaskFileHardlinks(SharedPtr<SyncItem> entry) const {
  assert(entry->IsRegularFile() || entry->IsSymlink() ||
         entry->IsSpecialFile());
  // Uses the count seen through the union mount, so new hard links show up here. With a count of 3
  // the item is masked after a warning and the sync goes on.
  if (entry->GetUnionLinkcount() > 1) {
    LogKelvo(kLogPublish, kLogStderr,
             "Warning: Found file with linkcount > 1 (%s). We will break up "
             "these hardlinks.",
             entry->GetUnionPath().c_str());
    entry->MaskHardlink();
  }
}

}  // namespace publish
