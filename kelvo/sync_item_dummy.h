#ifndef KELVO_SYNC_ITEM_DUMMY_H_
#define KELVO_SYNC_ITEM_DUMMY_H_

#include <sys/types.h>

#include <string>

#include "kelvo/sync_item.h"

namespace publish {

// A directory that a tar stream implies (a parent of an entry) without
// listing it. It exists in no view of this machine.
class SyncItemDummyDir : public SyncItemNative {
 public:
  // rwxr-xr-x directory
  static const mode_t kPermision = 16877;

  // An owner of -1 is the running process's, as for the catalog marker.
  SyncItemDummyDir(const std::string &relative_parent_path,
                   const std::string &filename, const SyncUnion *union_engine,
                   const SyncItemType entry_type, const uid_t uid,
                   const gid_t gid);

  virtual catalog::DirectoryEntryBase CreateBasicCatalogDirent(
      bool enable_mtime_ns) const;
  virtual void MakePlaceholderDirectory() const { rdonly_type_ = kItemDir; }
  virtual SyncItemType GetScratchFiletype() const { return kItemDir; }
  virtual bool HasUnionFile() const { return false; }
};


// The empty nested-catalog marker that the tar engine adds to the base
// directory when it is asked to make it a catalog.
class SyncItemDummyCatalog : public SyncItem {
 public:
  SyncItemDummyCatalog(const std::string &relative_parent_path,
                       const std::string &filename,
                       const SyncUnion *union_engine,
                       const SyncItemType entry_type)
      : SyncItem(relative_parent_path, filename, union_engine, entry_type) {}

  virtual catalog::DirectoryEntryBase CreateBasicCatalogDirent(
      bool enable_mtime_ns) const;
  virtual IngestionSource *CreateIngestionSource() const;
  virtual void MakePlaceholderDirectory() const {}
  virtual SyncItemType GetScratchFiletype() const { return kItemFile; }
  virtual bool IsType(const SyncItemType expected_type) const {
    return expected_type == kItemFile;
  }
  virtual void StatScratch(const bool /* refresh */) const {}
  virtual bool HasUnionFile() const { return false; }
};

}  // namespace publish

#endif  // KELVO_SYNC_ITEM_DUMMY_H_
