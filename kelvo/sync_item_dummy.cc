/*
 * Makes up catalog entries for directories and a catalog marker that a tar run needs but that have
 * no file behind them. No stat call is made for them here: mode, size and time are set by hand,
 * and the owner is either passed in or that of the running process.
 */
#include "kelvo/sync_item_dummy.h"

#include <unistd.h>

#include <cassert>
#include <ctime>

#include "kelvo/ingestion/ingestion_source.h"

namespace publish {

SyncItemDummyDir::SyncItemDummyDir(const std::string &relative_parent_path,
                                   const std::string &filename,
                                   const SyncUnion *union_engine,
                                   const SyncItemType entry_type,
                                   const uid_t uid, const gid_t gid)
    // Its union path names a directory of this machine, not of the stream:
    // no marker is looked for there.
    : SyncItemNative(relative_parent_path, filename, union_engine, entry_type,
                     false) {
  // Marking the stat as obtained keeps a later StatScratch(false) from looking at a scratch path
  // that has nothing to do with the stream.
  scratch_stat_.obtained = true;
  scratch_stat_.error_code = 0;
  scratch_stat_.stat.st_mode = kPermision;
  scratch_stat_.stat.st_nlink = 1;
  scratch_stat_.stat.st_uid = (uid == static_cast<uid_t>(-1)) ? getuid() : uid;
  scratch_stat_.stat.st_gid = (gid == static_cast<gid_t>(-1)) ? getgid() : gid;
}

catalog::DirectoryEntryBase SyncItemDummyDir::CreateBasicCatalogDirent(
    bool /* enable_mtime_ns */) const {
  catalog::DirectoryEntryBase dirent = EmptyDirent();
  platform_stat64 info = scratch_stat_.stat;
  info.st_mode = kPermision;
  info.st_size = 4096;
  info.st_mtime = time(NULL);
  // Nanoseconds are switched off whatever the caller asks for, as time() yields whole seconds
  // only.
  SetDirentStat(info, false, &dirent);
  FillDirentFromItem(&dirent);
  assert(dirent.IsDirectory());
  return dirent;
}


catalog::DirectoryEntryBase SyncItemDummyCatalog::CreateBasicCatalogDirent(
    bool /* enable_mtime_ns */) const {
  catalog::DirectoryEntryBase dirent = EmptyDirent();
  platform_stat64 info;
  memset(&info, 0, sizeof(info));
  info.st_mode = 33204;  // rw-rw-r-- regular file
  info.st_uid = getuid();
  info.st_gid = getgid();
  info.st_size = 0;
  info.st_mtime = time(NULL);
  SetDirentStat(info, false, &dirent);
  FillDirentFromItem(&dirent);
  // Set last, so that this name stays whatever FillDirentFromItem took from the item.
  SetDirentName(".kelvocatalog", &dirent);
  return dirent;
}

IngestionSource *SyncItemDummyCatalog::CreateIngestionSource() const {
  // AddFile queues the item under this same union path, which is how the upload result finds it
  // again.
  return new StringIngestionSource("", GetUnionPath());
}

}  // namespace publish
