#ifndef KELVO_SYNC_UNION_H_
#define KELVO_SYNC_UNION_H_

#include <string>

#include "kelvo/sync_item.h"
#include "kelvo/util/shared_ptr.h"

template <class T>
class FileSystemTraversal;

namespace publish {

class AbstractSyncMediator;

// Base of the sync engines. An engine walks a source of changes (the
// scratch area of a union file system, or a tar stream) and tells the
// mediator what to add, touch, replace or remove. Parent paths handed to
// the Process* operations are relative to the repository root.
class SyncUnion {
 public:
  SyncUnion(AbstractSyncMediator *mediator, const std::string &rdonly_path,
            const std::string &union_path, const std::string &scratch_path);
  virtual ~SyncUnion() {}

  // Registers the engine with its mediator.
  virtual bool Initialize();
  virtual void Traverse() = 0;
  // Called by the mediator's commit after every file was uploaded.
  virtual void PostUpload() {}

  virtual std::string UnwindWhiteoutFilename(
      SharedPtr<SyncItem> entry) const = 0;
  virtual bool IsOpaqueDirectory(SharedPtr<SyncItem> directory) const = 0;
  virtual bool IsWhiteoutEntry(SharedPtr<SyncItem> entry) const = 0;
  // True excludes the entry from the mediator's own walks.
  virtual bool IgnoreFilePredicate(const std::string &parent_dir,
                                   const std::string &filename);
  virtual bool SupportsHardlinks() const { return false; }
  virtual void PreprocessSyncItem(SharedPtr<SyncItem> entry) const;

  virtual void ProcessRegularFile(const std::string &parent_dir,
                                  const std::string &filename);
  // True: descend into the directory.
  virtual bool ProcessDirectory(const std::string &parent_dir,
                                const std::string &dir_name);
  virtual bool ProcessDirectory(SharedPtr<SyncItem> entry);
  virtual bool ProcessUnmaterializedDirectory(SharedPtr<SyncItem> entry);
  virtual void ProcessSymlink(const std::string &parent_dir,
                              const std::string &link_name);
  virtual void EnterDirectory(const std::string &parent_dir,
                              const std::string &dir_name);
  virtual void LeaveDirectory(const std::string &parent_dir,
                              const std::string &dir_name);

  SharedPtr<SyncItem> CreateSyncItem(const std::string &relative_parent_path,
                                     const std::string &filename,
                                     const SyncItemType entry_type) const;
  void ProcessCharacterDevice(const std::string &parent_dir,
                              const std::string &filename);
  void ProcessBlockDevice(const std::string &parent_dir,
                          const std::string &filename);
  void ProcessFifo(const std::string &parent_dir, const std::string &filename);
  void ProcessSocket(const std::string &parent_dir,
                     const std::string &filename);
  void ProcessFile(SharedPtr<SyncItem> entry);

  const std::string &rdonly_path() const { return rdonly_path_; }
  const std::string &union_path() const { return union_path_; }
  const std::string &scratch_path() const { return scratch_path_; }
  bool IsInitialized() const { return initialized_; }

 protected:
  // Imposes the mediator's settings on a new regular file.
  void ApplyMediatorSettings(SyncItem *entry) const;

  std::string rdonly_path_;
  std::string scratch_path_;
  std::string union_path_;
  AbstractSyncMediator *mediator_;
  bool initialized_;

 private:
  SyncUnion(const SyncUnion &);
  SyncUnion &operator=(const SyncUnion &);
};

// Binds a walker over a scratch area to the engine's operations. The
// virtual ones dispatch to the engine's own overrides. Needs
// kelvo/fs_traversal.h where it is used.
template <class EngineT>
void BindUnionCallbacks(FileSystemTraversal<EngineT> *traversal) {
  traversal->fn_enter_dir = &EngineT::EnterDirectory;
  traversal->fn_leave_dir = &EngineT::LeaveDirectory;
  traversal->fn_new_file = &EngineT::ProcessRegularFile;
  traversal->fn_new_dir_prefix = &EngineT::ProcessDirectory;
  traversal->fn_new_symlink = &EngineT::ProcessSymlink;
  traversal->fn_new_character_dev = &EngineT::ProcessCharacterDevice;
  traversal->fn_new_block_dev = &EngineT::ProcessBlockDevice;
  traversal->fn_new_fifo = &EngineT::ProcessFifo;
  traversal->fn_new_socket = &EngineT::ProcessSocket;
  traversal->fn_ignore_file = &EngineT::IgnoreFilePredicate;
}

}  // namespace publish

#endif  // KELVO_SYNC_UNION_H_
