/*
 * Turns entries into paths and stat records and computes what differs between two of them. The
 * comparison works in two layers: the base version covers the plain file properties, and the
 * catalog version starts from that result and adds bits for its own flags. Both read through the
 * accessors, so symbolic links and devices are compared by the size that size() reports, not by
 * the raw field.
 */
#include "kelvo/directory_entry.h"

namespace catalog {

std::string DirectoryEntryBase::GetFullPath(
    const std::string &parent_directory) const {
  std::string file_path = parent_directory + "/";
  file_path.append(name_.GetChars(), name_.GetLength());
  return file_path;
}

struct stat DirectoryEntryBase::GetStatStructure() const {
  struct stat s;
  memset(&s, 0, sizeof(s));
  s.st_dev = 1;
  s.st_ino = inode_;
  s.st_mode = mode_;
  s.st_nlink = linkcount_;
  s.st_uid = uid_;
  s.st_gid = gid_;
  s.st_rdev = rdev();
  s.st_size = static_cast<off_t>(size());
  s.st_blksize = 4096;
  // One block more than the whole 512-byte units, so never zero: size 0 gives 1, size 1000 gives 1
  // + 1 = 2.
  s.st_blocks = static_cast<blkcnt_t>(1 + size() / 512);
  s.st_atime = mtime_;
  s.st_mtime = mtime_;
  s.st_ctime = mtime_;
  // An unknown nanosecond part is stored as a negative number, which is no valid tv_nsec, so it
  // becomes 0.
  const long nsec = HasMtimeNs() ? mtime_ns_ : 0;  // NOLINT
  s.st_atim.tv_nsec = nsec;
  s.st_mtim.tv_nsec = nsec;
  s.st_ctim.tv_nsec = nsec;
  return s;
}

DirectoryEntryBase::Differences DirectoryEntryBase::CompareTo(
    const DirectoryEntryBase &other) const {
  Differences result = kDiffNone;

  if (name() != other.name()) result |= kDiffName;
  if (linkcount() != other.linkcount()) result |= kDiffLinkcount;
  if (size() != other.size()) result |= kDiffSize;
  if (mode() != other.mode()) result |= kDiffMode;
  // An unknown nanosecond part (-1) differs from a known 0 here, although both give the same stat
  // record.
  if ((mtime() != other.mtime()) || (mtime_ns() != other.mtime_ns()))
    result |= kDiffMtime;
  if (symlink() != other.symlink()) result |= kDiffSymlink;
  if (checksum() != other.checksum()) result |= kDiffChecksum;
  if (HasXattrs() != other.HasXattrs()) result |= kDiffXattrFlag;
  if (uid() != other.uid()) result |= kDiffUid;
  if (gid() != other.gid()) result |= kDiffGid;

  return result;
}

DirectoryEntryBase::Differences DirectoryEntry::CompareTo(
    const DirectoryEntry &other) const {
  // The qualified name is needed: a plain CompareTo(other) would call this method again without
  // end.
  Differences result = DirectoryEntryBase::CompareTo(other);

  if (hardlink_group() != other.hardlink_group())
    result |= kDiffHardlinkGroup;
  // Root and mountpoint share one bit, so the result does not tell which of them changed.
  if ((IsNestedCatalogRoot() != other.IsNestedCatalogRoot()) ||
      (IsNestedCatalogMountpoint() != other.IsNestedCatalogMountpoint())) {
    result |= kDiffNestedCatalogFlags;
  }
  if (IsChunkedFile() != other.IsChunkedFile())
    result |= kDiffChunkedFlag;
  if (IsExternalFile() != other.IsExternalFile())
    result |= kDiffExternalFlag;
  if (IsBindMountpoint() != other.IsBindMountpoint())
    result |= kDiffBindMountpointFlag;
  if (IsHidden() != other.IsHidden()) result |= kDiffHiddenFlag;
  if (IsDirectIo() != other.IsDirectIo()) result |= kDiffDirectIoFlag;

  return result;
}

}  // namespace catalog
