/*
 * Turns the entries met on a walk into calls on the mediator. The Process operations that take a
 * path and a name first build an item through CreateSyncItem, which lets the concrete engine
 * recognise whiteouts and opaque directories. ProcessFile and ProcessDirectory then choose the
 * mediator call from the state of that item alone. Initialize has to run before a walk, since it
 * makes the engine known to the mediator.
 */
#include "kelvo/sync_union.h"

#include <cassert>

#include "kelvo/sync_mediator.h"
#include "kelvo/util/logging.h"

namespace publish {

// Only stores its arguments. Registration waits for Initialize, when the derived object is
// complete and virtual calls reach its overrides. The mediator is not owned and has to outlive its
// use here.
SyncUnion::SyncUnion(AbstractSyncMediator *mediator,
                     const std::string &rdonly_path,
                     const std::string &union_path,
                     const std::string &scratch_path)
    : rdonly_path_(rdonly_path),
      scratch_path_(scratch_path),
      union_path_(union_path),
      mediator_(mediator),
      initialized_(false) {}

bool SyncUnion::Initialize() {
  mediator_->RegisterUnionEngine(this);
  initialized_ = true;
  return true;
}

// The base class excludes nothing; engines add their own names on top of this answer.
bool SyncUnion::IgnoreFilePredicate(const std::string & /* parent_dir */,
                                    const std::string & /* filename */) {
  return false;
}

void SyncUnion::ApplyMediatorSettings(SyncItem *entry) const {
  entry->SetExternalData(mediator_->IsExternalData());
  entry->SetDirectIo(mediator_->IsDirectIo());
  // A graft that names its compression keeps it.
  if (!(entry->IsValidGraft() && entry->HasCompressionAlgorithm()))
    entry->SetCompressionAlgorithm(mediator_->GetCompressionAlgorithm());
}

SharedPtr<SyncItem> SyncUnion::CreateSyncItem(
    const std::string &relative_parent_path, const std::string &filename,
    const SyncItemType entry_type) const {
  // Without a scratch area (a tar stream) the item's paths there are host
  // paths: no marker files are looked for.
  const bool check_markers = !scratch_path_.empty();
  SharedPtr<SyncItem> entry(new SyncItemNative(
      relative_parent_path, filename, this, entry_type, check_markers));
  // This call is virtual, so an engine's extra checks run for every item created here, including
  // those built only to enter or leave a directory.
  PreprocessSyncItem(entry);
  // Symbolic links, devices, fifos and sockets skip the mediator's settings.
  if (entry_type == kItemFile) ApplyMediatorSettings(entry.Get());
  return entry;
}

void SyncUnion::PreprocessSyncItem(SharedPtr<SyncItem> entry) const {
  // The item is marked with the name to delete, not the marker's own name: under aufs ".wh.foo" is
  // passed on as "foo".
  if (IsWhiteoutEntry(entry)) entry->MarkAsWhiteout(UnwindWhiteoutFilename(entry));
  if (entry->IsDirectory() && IsOpaqueDirectory(entry))
    entry->MarkAsOpaqueDirectory();
}

bool SyncUnion::ProcessDirectory(const std::string &parent_dir,
                                 const std::string &dir_name) {
  return ProcessDirectory(CreateSyncItem(parent_dir, dir_name, kItemDir));
}

// The result steers the walker: false for a new or opaque directory, which the mediator gets as a
// whole, true for one whose changes still have to be found inside. Newness is tested first, so a
// new directory that is also marked opaque is added, not replaced.
bool SyncUnion::ProcessDirectory(SharedPtr<SyncItem> entry) {
  if (entry->IsNew()) {
    mediator_->Add(entry);
    return false;
  }
  if (entry->IsOpaqueDirectory()) {
    mediator_->Replace(entry);
    return false;
  }
  mediator_->Touch(entry);
  return true;
}

// Unlike ProcessDirectory, this returns true for new directories as well, so the caller goes on to
// their contents.
bool SyncUnion::ProcessUnmaterializedDirectory(SharedPtr<SyncItem> entry) {
  if (entry->IsNew()) mediator_->AddUnmaterializedDirectory(entry);
  return true;
}

void SyncUnion::ProcessRegularFile(const std::string &parent_dir,
                                   const std::string &filename) {
  ProcessFile(CreateSyncItem(parent_dir, filename, kItemFile));
}

void SyncUnion::ProcessSymlink(const std::string &parent_dir,
                               const std::string &link_name) {
  ProcessFile(CreateSyncItem(parent_dir, link_name, kItemSymlink));
}

// Overlayfs whiteouts can arrive here as devices 0/0; ProcessFile then removes the name instead of
// adding a device.
void SyncUnion::ProcessCharacterDevice(const std::string &parent_dir,
                                       const std::string &filename) {
  ProcessFile(CreateSyncItem(parent_dir, filename, kItemCharacterDevice));
}

void SyncUnion::ProcessBlockDevice(const std::string &parent_dir,
                                   const std::string &filename) {
  ProcessFile(CreateSyncItem(parent_dir, filename, kItemBlockDevice));
}

void SyncUnion::ProcessFifo(const std::string &parent_dir,
                            const std::string &filename) {
  ProcessFile(CreateSyncItem(parent_dir, filename, kItemFifo));
}

void SyncUnion::ProcessSocket(const std::string &parent_dir,
                              const std::string &filename) {
  ProcessFile(CreateSyncItem(parent_dir, filename, kItemSocket));
}

void SyncUnion::ProcessFile(SharedPtr<SyncItem> entry) {
  const int mask = kLogVerbose | kLogShowSource | kLogStdout;
  // The whiteout test comes first because a marker stands for a deletion and must not reach Add or
  // Touch as content.
  if (entry->IsWhiteout()) {
    mediator_->Remove(entry);
  } else if (entry->IsNew()) {
    LogKelvo(kLogUnionFs, mask, "processing file [%s] as new (add)",
             entry->filename().c_str());
    mediator_->Add(entry);
  } else {
    LogKelvo(kLogUnionFs, mask, "processing file [%s] as existing (touch)",
             entry->filename().c_str());
    mediator_->Touch(entry);
  }
}

// Builds a fresh item, as LeaveDirectory does, so the two calls for one directory carry different
// objects.
void SyncUnion::EnterDirectory(const std::string &parent_dir,
                               const std::string &dir_name) {
  mediator_->EnterDirectory(CreateSyncItem(parent_dir, dir_name, kItemDir));
}

void SyncUnion::LeaveDirectory(const std::string &parent_dir,
                               const std::string &dir_name) {
  mediator_->LeaveDirectory(CreateSyncItem(parent_dir, dir_name, kItemDir));
}

}  // namespace publish
