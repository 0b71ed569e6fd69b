#ifndef KELVO_SYNC_ITEM_TAR_H_
#define KELVO_SYNC_ITEM_TAR_H_

#include <stdint.h>

#include <string>

#include "kelvo/sync_item.h"
#include "kelvo/util/platform_linux.h"

struct archive;
struct archive_entry;
class Signal;

namespace publish {

// The current entry of a tar stream. Its content is read from the archive
// handle, which the tar engine lends to the ingestion source through the
// signal. Tar streams carry no link counts: hard links become clones.
class SyncItemTar : public SyncItem {
 public:
  // An owner of -1 keeps the one recorded in the archive.
  SyncItemTar(const std::string &relative_parent_path,
              const std::string &filename, struct archive *archive,
              struct archive_entry *entry, Signal *read_archive_signal,
              const SyncUnion *union_engine, const uid_t uid,
              const gid_t gid);
  SyncItemTar(const std::string &relative_parent_path,
              const std::string &filename, struct archive *archive,
              struct archive_entry *entry, Signal *read_archive_signal,
              const SyncUnion *union_engine);

  virtual catalog::DirectoryEntryBase CreateBasicCatalogDirent(
      bool enable_mtime_ns) const;
  virtual IngestionSource *CreateIngestionSource() const;
  virtual void MakePlaceholderDirectory() const { rdonly_type_ = kItemDir; }
  virtual SyncItemType GetScratchFiletype() const;
  virtual bool IsType(const SyncItemType expected_type) const;
  virtual void StatScratch(const bool refresh) const;
  virtual bool HasUnionFile() const { return false; }

  platform_stat64 GetStatFromTar() const;

 private:
  struct archive *archive_;
  struct archive_entry *archive_entry_;
  mutable platform_stat64 tar_stat_;
  mutable bool obtained_tar_stat_;
  Signal *read_archive_signal_;
  const uid_t uid_;
  const gid_t gid_;
};

}  // namespace publish

#endif  // KELVO_SYNC_ITEM_TAR_H_
