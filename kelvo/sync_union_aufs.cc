/*
 * Reads changes from an aufs scratch layer, where deletions and opaque directories are expressed
 * through specially named files. Traverse walks that layer and feeds the operations inherited from
 * SyncUnion, which call back into the name tests here.
 */
#include "kelvo/sync_union_aufs.h"

#include <cassert>
#include <string>

#include "kelvo/fs_traversal.h"
#include "kelvo/sync_mediator.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"

namespace publish {

SyncUnionAufs::SyncUnionAufs(AbstractSyncMediator *mediator,
                             const std::string &rdonly_path,
                             const std::string &union_path,
                             const std::string &scratch_path)
    : SyncUnion(mediator, rdonly_path, union_path, scratch_path),
      whiteout_prefix_(".wh.") {
  // aufs' own bookkeeping in the scratch layer; never repository content.
  ignore_filenames_.insert(".wh..wh..tmp");
  ignore_filenames_.insert(".wh..wh.plnk");
  ignore_filenames_.insert(".wh..wh.aufs");
  ignore_filenames_.insert(".wh..wh.orph");
  // The walker skips this marker, yet IsOpaqueDirectory still finds it on disk. Unskipped, it
  // would pass for a whiteout of ".wh..opq".
  ignore_filenames_.insert(".wh..wh..opq");
}

void SyncUnionAufs::Traverse() {
  assert(this->IsInitialized());

  FileSystemTraversal<SyncUnionAufs> traversal(this, scratch_path(), true);
  BindUnionCallbacks(&traversal);
  LogKelvo(kLogUnionFs, kLogStdout | kLogShowSource | kLogVerbose,
           "Aufs starting traversal recursion for scratch_path=[%s] with "
           "external data set to %d",
           scratch_path().c_str(), mediator_->IsExternalData() ? 1 : 0);
  traversal.Recurse(scratch_path());
}

bool SyncUnionAufs::IsWhiteoutEntry(SharedPtr<SyncItem> entry) const {
  // The match is case-sensitive and needs all four characters: ".wh.a" matches, ".wh" and ".WH.a"
  // do not.
  return entry->filename().compare(0, whiteout_prefix_.length(),
                                   whiteout_prefix_) == 0;
}

std::string SyncUnionAufs::UnwindWhiteoutFilename(
    SharedPtr<SyncItem> entry) const {
  // Call this only after IsWhiteoutEntry returned true, as PreprocessSyncItem does; substr throws
  // std::out_of_range for a name shorter than the prefix.
  return entry->filename().substr(whiteout_prefix_.length());
}

bool SyncUnionAufs::IsOpaqueDirectory(SharedPtr<SyncItem> directory) const {
  return FileExists(directory->GetScratchPath() + "/.wh..wh..opq");
}

bool SyncUnionAufs::IgnoreFilePredicate(const std::string &parent_dir,
                                        const std::string &filename) {
  return SyncUnion::IgnoreFilePredicate(parent_dir, filename) ||
         (ignore_filenames_.find(filename) != ignore_filenames_.end());
}

}  // namespace publish
