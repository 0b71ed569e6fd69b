#ifndef KELVO_SYNC_UNION_AUFS_H_
#define KELVO_SYNC_UNION_AUFS_H_

#include <set>
#include <string>

#include "kelvo/sync_union.h"

namespace publish {

class AbstractSyncMediator;

// The scratch layer of aufs: a file ".wh.N" deletes N, a file ".wh..wh..opq"
// makes its directory opaque, and aufs' own ".wh..wh.*" bookkeeping names
// are skipped. Hard links are published as such.
class SyncUnionAufs : public SyncUnion {
 public:
  SyncUnionAufs(AbstractSyncMediator *mediator, const std::string &rdonly_path,
                const std::string &union_path,
                const std::string &scratch_path);
  virtual ~SyncUnionAufs() {}

  virtual void Traverse();
  virtual std::string UnwindWhiteoutFilename(SharedPtr<SyncItem> entry) const;
  virtual bool IsOpaqueDirectory(SharedPtr<SyncItem> directory) const;
  virtual bool IsWhiteoutEntry(SharedPtr<SyncItem> entry) const;
  virtual bool IgnoreFilePredicate(const std::string &parent_dir,
                                   const std::string &filename);
  virtual bool SupportsHardlinks() const { return true; }

 private:
  std::set<std::string> ignore_filenames_;
  std::string whiteout_prefix_;
};

}  // namespace publish

#endif  // KELVO_SYNC_UNION_AUFS_H_
