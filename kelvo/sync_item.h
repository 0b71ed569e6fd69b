#ifndef KELVO_SYNC_ITEM_H_
#define KELVO_SYNC_ITEM_H_

#include <stdint.h>
#include <sys/types.h>

#include <cstring>
#include <map>
#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/shared_ptr.h"

class IngestionSource;

namespace publish {

enum SyncItemType {
  kItemDir = 0,
  kItemFile,
  kItemSymlink,
  kItemCharacterDevice,
  kItemBlockDevice,
  kItemFifo,
  kItemSocket,
  kItemNew,      // absent from the read-only branch
  kItemMarker,   // a graft file
  kItemUnknown,  // not determined yet, or of no supported kind
};

class SyncUnion;

// One entry of a sync run, seen in the three views of the repository tree:
// the read-only branch, the scratch area and the union of both. Each view is
// stat'ed lazily and at most once unless a refresh is asked for. Paths are
// relative to the repository root, without a leading slash.
class SyncItem {
  // The engine imposes its mediator's data and compression settings.
  friend class SyncUnion;

 public:
  // The cached stat of one view; a failed lstat leaves the record zeroed.
  struct EntryStat {
    EntryStat() : obtained(false), error_code(0) {
      memset(&stat, 0, sizeof(stat));
    }
    SyncItemType GetSyncItemType() const;

    bool obtained;
    int error_code;
    platform_stat64 stat;
  };

  virtual ~SyncItem();

  virtual catalog::DirectoryEntryBase CreateBasicCatalogDirent(
      bool enable_mtime_ns) const = 0;
  // The caller owns the source.
  virtual IngestionSource *CreateIngestionSource() const = 0;
  virtual void MakePlaceholderDirectory() const = 0;
  virtual SyncItemType GetScratchFiletype() const = 0;
  virtual bool IsType(const SyncItemType expected_type) const = 0;
  virtual void StatScratch(const bool refresh) const = 0;
  // False when nothing of this entry exists behind its union path on this
  // machine: entries of a tar stream and what the tar engine makes up have
  // host paths there ("/" + repository path) that must not be looked at.
  virtual bool HasUnionFile() const { return true; }

  bool IsDirectory() const { return IsType(kItemDir); }
  bool IsRegularFile() const { return IsType(kItemFile); }
  bool IsSymlink() const { return IsType(kItemSymlink); }
  bool IsCharacterDevice() const { return IsType(kItemCharacterDevice); }
  bool IsBlockDevice() const { return IsType(kItemBlockDevice); }
  bool IsFifo() const { return IsType(kItemFifo); }
  bool IsSocket() const { return IsType(kItemSocket); }
  bool IsGraftMarker() const { return IsType(kItemMarker); }
  bool IsSpecialFile() const {
    return IsCharacterDevice() || IsBlockDevice() || IsFifo() || IsSocket();
  }

  bool WasType(const SyncItemType expected_type) const;
  bool IsNew() const { return WasType(kItemNew); }
  bool WasDirectory() const { return WasType(kItemDir); }
  bool WasRegularFile() const { return WasType(kItemFile); }
  bool WasSymlink() const { return WasType(kItemSymlink); }
  bool WasSpecialFile() const {
    return WasType(kItemCharacterDevice) || WasType(kItemBlockDevice) ||
           WasType(kItemFifo) || WasType(kItemSocket);
  }

  SyncItemType GetRdOnlyFiletype() const;
  SyncItemType GetUnionFiletype() const;

  uint64_t GetRdOnlyLinkcount() const;
  uint64_t GetRdOnlyInode() const;
  int64_t GetRdOnlySize() const;
  uint64_t GetUnionLinkcount() const;
  uint64_t GetUnionInode() const;
  int64_t GetScratchSize() const;
  unsigned int GetRdevMajor() const;
  unsigned int GetRdevMinor() const;

  bool HasHardlinks() const;
  void MaskHardlink() { masked_hardlink_ = true; }

  void StatRdOnly(const bool refresh = false) const {
    StatGeneric(GetRdOnlyPath(), &rdonly_stat_, refresh);
  }
  void StatUnion(const bool refresh = false) const {
    StatGeneric(GetUnionPath(), &union_stat_, refresh);
  }

  std::string GetRelativePath() const;
  std::string GetRdOnlyPath() const;
  std::string GetUnionPath() const;
  std::string GetScratchPath() const;
  std::string GetGraftMarkerPath() const;

  void MarkAsWhiteout(const std::string &actual_filename);
  void MarkAsOpaqueDirectory();

  const std::string &filename() const { return filename_; }
  const std::string &relative_parent_path() const {
    return relative_parent_path_;
  }
  bool IsWhiteout() const { return whiteout_; }
  bool IsOpaqueDirectory() const { return opaque_; }
  bool HasCatalogMarker() const { return has_catalog_marker_; }
  void SetCatalogMarker() { has_catalog_marker_ = true; }
  bool HasGraftMarker() const { return graft_marker_present_; }
  bool IsValidGraft() const { return valid_graft_; }
  const FileChunkList *GetGraftChunks() const { return graft_chunklist_; }
  int64_t GetGraftSize() const { return graft_size_; }
  shash::Any GetContentHash() const { return content_hash_; }
  void SetContentHash(const shash::Any &hash) { content_hash_ = hash; }
  bool IsExternalData() const { return external_data_; }
  void SetExternalData(const bool val) { external_data_ = val; }
  bool IsDirectIo() const { return direct_io_; }
  void SetDirectIo(const bool val) { direct_io_ = val; }
  zlib::Algorithms GetCompressionAlgorithm() const {
    return compression_algorithm_;
  }
  void SetCompressionAlgorithm(const zlib::Algorithms alg) {
    compression_algorithm_ = alg;
    has_compression_algorithm_ = true;
  }
  bool HasCompressionAlgorithm() const { return has_compression_algorithm_; }

 protected:
  SyncItem(const std::string &relative_parent_path,
           const std::string &filename, const SyncUnion *union_engine,
           const SyncItemType entry_type);

  static void StatGeneric(const std::string &path, EntryStat *info,
                          const bool refresh);
  SyncItemType GetGenericFiletype(const EntryStat &stat) const;
  // An entry with the fields every kind starts from.
  static catalog::DirectoryEntryBase EmptyDirent();
  static void SetDirentName(const std::string &name,
                            catalog::DirectoryEntryBase *dirent);
  // The fields every kind copies from the item itself.
  void FillDirentFromItem(catalog::DirectoryEntryBase *dirent) const;
  static void SetDirentStat(const platform_stat64 &info,
                            const bool enable_mtime_ns,
                            catalog::DirectoryEntryBase *dirent);
  static void SetDirentSymlink(const std::string &target,
                               catalog::DirectoryEntryBase *dirent);
  static void SetDirentDevice(const dev_t rdev,
                              catalog::DirectoryEntryBase *dirent);
  static void SetDirentSize(const uint64_t size,
                            catalog::DirectoryEntryBase *dirent);
  static void SetDirentDirectIo(const bool direct_io,
                                catalog::DirectoryEntryBase *dirent);
  static void SetDirentLinkcount(const uint32_t linkcount,
                                 catalog::DirectoryEntryBase *dirent);

  void CheckMarkerFiles();

  mutable SyncItemType rdonly_type_;
  mutable EntryStat scratch_stat_;
  int64_t graft_size_;
  shash::Any content_hash_;
  mutable SyncItemType scratch_type_;
  std::string filename_;
  const SyncUnion *union_engine_;
  mutable EntryStat rdonly_stat_;
  mutable EntryStat union_stat_;
  bool whiteout_;
  bool opaque_;
  bool masked_hardlink_;
  bool has_catalog_marker_;
  bool valid_graft_;
  bool graft_marker_present_;
  bool external_data_;
  bool direct_io_;
  std::string relative_parent_path_;
  FileChunkList *graft_chunklist_;
  zlib::Algorithms compression_algorithm_;
  bool has_compression_algorithm_;

 private:
  SyncItem(const SyncItem &);
  SyncItem &operator=(const SyncItem &);

  void CheckCatalogMarker();
  void CheckGraft();
};

typedef std::map<std::string, SharedPtr<SyncItem> > SyncItemList;


// An entry of a union file system: real files in all three views.
class SyncItemNative : public SyncItem {
 public:
  virtual catalog::DirectoryEntryBase CreateBasicCatalogDirent(
      bool enable_mtime_ns) const;
  virtual IngestionSource *CreateIngestionSource() const;
  virtual void MakePlaceholderDirectory() const;
  virtual SyncItemType GetScratchFiletype() const;
  virtual bool IsType(const SyncItemType expected_type) const;
  virtual void StatScratch(const bool refresh) const {
    StatGeneric(GetScratchPath(), &scratch_stat_, refresh);
  }

  // Looks for the item's graft file or nested-catalog marker.
  SyncItemNative(const std::string &relative_parent_path,
                 const std::string &filename, const SyncUnion *union_engine,
                 const SyncItemType entry_type);
  // Without check_markers nothing is looked up beside the entry: for
  // engines whose items have no scratch area or union view.
  SyncItemNative(const std::string &relative_parent_path,
                 const std::string &filename, const SyncUnion *union_engine,
                 const SyncItemType entry_type, const bool check_markers);
};

}  // namespace publish

#endif  // KELVO_SYNC_ITEM_H_
