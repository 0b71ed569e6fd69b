/*
 * Presents the current entry of a tar archive as a sync item. The constructors copy the header's
 * stat into the item at once, and the scratch stat and the catalog entry are served from that
 * copy. The content is read later, by an ingestion source that works on the shared archive handle.
 */
#include "kelvo/sync_item_tar.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cassert>
#include <cstring>

#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/util/wait_signal.h"

namespace publish {

SyncItemTar::SyncItemTar(const std::string &relative_parent_path,
                         const std::string &filename, struct archive *archive,
                         struct archive_entry *entry,
                         Signal *read_archive_signal,
                         const SyncUnion *union_engine, const uid_t uid,
                         const gid_t gid)
    : SyncItem(relative_parent_path, filename, union_engine, kItemUnknown),
      archive_(archive),
      archive_entry_(entry),
      obtained_tar_stat_(false),
      read_archive_signal_(read_archive_signal),
      uid_(uid),
      gid_(gid) {
  memset(&tar_stat_, 0, sizeof(tar_stat_));
  GetStatFromTar();
}

// Without an owner both ids are -1, which as a 32-bit unsigned id is 4294967295; GetStatFromTar
// recognizes that value and takes the archive's owner instead.
SyncItemTar::SyncItemTar(const std::string &relative_parent_path,
                         const std::string &filename, struct archive *archive,
                         struct archive_entry *entry,
                         Signal *read_archive_signal,
                         const SyncUnion *union_engine)
    : SyncItem(relative_parent_path, filename, union_engine, kItemUnknown),
      archive_(archive),
      archive_entry_(entry),
      obtained_tar_stat_(false),
      read_archive_signal_(read_archive_signal),
      uid_(-1),
      gid_(-1) {
  memset(&tar_stat_, 0, sizeof(tar_stat_));
  GetStatFromTar();
}

// Reads the header on the first call only and returns the stored copy afterwards. Fields that are
// not copied, such as the inode, stay zero from the constructor's memset.
platform_stat64 SyncItemTar::GetStatFromTar() const {
  assert(archive_entry_);
  if (obtained_tar_stat_) return tar_stat_;

  const struct stat *entry_stat = archive_entry_stat(archive_entry_);
  assert(NULL != entry_stat);
  tar_stat_.st_mode = entry_stat->st_mode;
  tar_stat_.st_uid =
      (uid_ != static_cast<uid_t>(-1)) ? uid_ : entry_stat->st_uid;
  tar_stat_.st_gid =
      (gid_ != static_cast<gid_t>(-1)) ? gid_ : entry_stat->st_gid;
  tar_stat_.st_rdev = entry_stat->st_rdev;
  tar_stat_.st_size = entry_stat->st_size;
  tar_stat_.st_mtime = entry_stat->st_mtime;
  tar_stat_.st_mtim.tv_nsec = entry_stat->st_mtim.tv_nsec;
  // A pax header may carry the link count of the archived file; in the
  // repository a tar hard link is a clone, so every entry has one link.
  tar_stat_.st_nlink = 0;
  // Directories get a fixed size whatever the header says. The IsDirectory call also settles
  // scratch_type_ during construction.
  if (IsDirectory()) tar_stat_.st_size = 4096;
  obtained_tar_stat_ = true;
  return tar_stat_;
}

void SyncItemTar::StatScratch(const bool refresh) const {
  if (scratch_stat_.obtained && !refresh) return;
  // A refresh copies the stored stat again; it does not go back to the archive header.
  scratch_stat_.stat = GetStatFromTar();
  scratch_stat_.error_code = 0;
  scratch_stat_.obtained = true;
}

SyncItemType SyncItemTar::GetScratchFiletype() const {
  assert(archive_entry_);
  switch (archive_entry_filetype(archive_entry_)) {
    case AE_IFBLK:
      return kItemBlockDevice;
    case AE_IFLNK:
      return kItemSymlink;
    case AE_IFSOCK:
      return kItemSocket;
    case AE_IFREG:
      return kItemFile;
    case AE_IFCHR:
      return kItemCharacterDevice;
    case AE_IFDIR:
      return kItemDir;
    case AE_IFIFO:
      return kItemFifo;
    default:
      return kItemUnknown;
  }
}

bool SyncItemTar::IsType(const SyncItemType expected_type) const {
  // A kind that GetScratchFiletype does not know stays kItemUnknown and is therefore looked up
  // again on the next call.
  if (scratch_type_ == kItemUnknown) scratch_type_ = GetScratchFiletype();
  return expected_type == scratch_type_;
}

catalog::DirectoryEntryBase SyncItemTar::CreateBasicCatalogDirent(
    bool enable_mtime_ns) const {
  assert(obtained_tar_stat_);
  catalog::DirectoryEntryBase dirent = EmptyDirent();
  assert(this->tar_stat_.st_nlink == 0);
  SetDirentLinkcount(1, &dirent);
  SetDirentStat(tar_stat_, enable_mtime_ns, &dirent);
  FillDirentFromItem(&dirent);

  if (IsSymlink()) {
    const char *target = archive_entry_symlink(archive_entry_);
    SetDirentSymlink((target == NULL) ? "" : target, &dirent);
  }
  // Of the special files only devices have a device number; FIFOs and sockets go without.
  if (IsCharacterDevice() || IsBlockDevice()) {
    SetDirentDevice(tar_stat_.st_rdev, &dirent);
  }
  // An entry of unknown kind ends here, since no catalog entry can describe it.
  assert(dirent.IsRegular() || dirent.IsDirectory() || dirent.IsLink() ||
         dirent.IsSpecial());
  return dirent;
}

// The caller owns the source, but the archive handle and the signal are only lent to it. The union
// path serves as the name under which the mediator matches the upload result.
IngestionSource *SyncItemTar::CreateIngestionSource() const {
  return new TarIngestionSource(GetUnionPath(), archive_,
                                archive_entry_size(archive_entry_),
                                read_archive_signal_);
}

}  // namespace publish
