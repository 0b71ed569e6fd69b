#ifndef KELVO_SYNC_UNION_OVERLAYFS_H_
#define KELVO_SYNC_UNION_OVERLAYFS_H_

#include <stdint.h>

#include <set>
#include <string>

#include "kelvo/sync_union.h"

namespace publish {

class AbstractSyncMediator;

// The upper layer of overlayfs: a character device 0/0, a symbolic link to
// "(overlay-whiteout)" or a ".wh." name (any case) deletes a name, and
// "trusted.overlay.opaque" makes a directory opaque. overlayfs breaks hard
// links on copy-up, so a copied-up file with lower hard links stops the
// sync, and new hard links are published as independent files.
class SyncUnionOverlayfs : public SyncUnion {
 public:
  SyncUnionOverlayfs(AbstractSyncMediator *mediator,
                     const std::string &rdonly_path,
                     const std::string &union_path,
                     const std::string &scratch_path);
  virtual ~SyncUnionOverlayfs() {}

  // Needs CAP_SYS_ADMIN to read the trusted.* attributes; false, and not
  // registered with the mediator, without it.
  virtual bool Initialize();
  virtual void Traverse();

  virtual std::string UnwindWhiteoutFilename(SharedPtr<SyncItem> entry) const;
  virtual bool IsOpaqueDirectory(SharedPtr<SyncItem> directory) const;
  virtual bool IsWhiteoutEntry(SharedPtr<SyncItem> entry) const;
  virtual void PreprocessSyncItem(SharedPtr<SyncItem> entry) const;

  static bool ReadlinkEquals(const std::string &path,
                             const std::string &compare_value);
  static bool HasXattr(const std::string &path, const std::string &xattr_name);

 private:
  bool ObtainSysAdminCapability() const;
  void CheckForBrokenHardlink(SharedPtr<SyncItem> entry) const;
  void MaskFileHardlinks(SharedPtr<SyncItem> entry) const;
  bool IsWhiteoutSymlinkPath(const std::string &path) const;
  bool IsOpaqueDirPath(const std::string &path) const;

  std::set<std::string> hardlink_lower_files_;
  uint64_t hardlink_lower_inode_;
};

}  // namespace publish

#endif  // KELVO_SYNC_UNION_OVERLAYFS_H_
