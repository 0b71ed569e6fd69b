#ifndef KELVO_SYNC_MEDIATOR_H_
#define KELVO_SYNC_MEDIATOR_H_

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <stack>
#include <string>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/diff_listener.h"
#include "kelvo/file_chunk.h"
#include "kelvo/statistics.h"
#include "kelvo/sync_item.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/upload_spooler_result.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/shared_ptr.h"
#include "kelvo/xattr.h"

namespace catalog {
class WritableCatalogManager;
}
namespace manifest {
class Manifest;
}

namespace publish {

class SyncUnion;

// The links of one inode found in one directory; the master's content is
// uploaded once for all of them.
struct HardlinkGroup {
  explicit HardlinkGroup(const SharedPtr<SyncItem> &entry)
      : master(entry), file_chunks(16) {
    hardlinks[master->GetRelativePath()] = master;
  }
  void AddHardlink(const SharedPtr<SyncItem> &entry) {
    hardlinks[entry->GetRelativePath()] = entry;
  }

  SharedPtr<SyncItem> master;
  SyncItemList hardlinks;
  FileChunkList file_chunks;
};

typedef std::map<uint64_t, HardlinkGroup> HardlinkGroupMap;
typedef std::stack<HardlinkGroupMap> HardlinkGroupMapStack;
typedef std::vector<HardlinkGroup> HardlinkGroupList;


// What a sync engine calls.
class AbstractSyncMediator {
 public:
  virtual ~AbstractSyncMediator() {}
  virtual void RegisterUnionEngine(SyncUnion *engine) = 0;
  virtual void Add(SharedPtr<SyncItem> entry) = 0;
  virtual void Touch(SharedPtr<SyncItem> entry) = 0;
  virtual void Remove(SharedPtr<SyncItem> entry) = 0;
  virtual void Replace(SharedPtr<SyncItem> entry) = 0;
  // The entry at from becomes a copy of the file entry at to.
  virtual void Clone(const std::string from, const std::string to) = 0;
  virtual void AddUnmaterializedDirectory(SharedPtr<SyncItem> entry) = 0;
  virtual void EnterDirectory(SharedPtr<SyncItem> entry) = 0;
  virtual void LeaveDirectory(SharedPtr<SyncItem> entry) = 0;
  virtual bool Commit(manifest::Manifest *manifest) = 0;
  virtual bool IsExternalData() const = 0;
  virtual bool IsDirectIo() const = 0;
  virtual zlib::Algorithms GetCompressionAlgorithm() const = 0;
};


// Prints the change set of a sync run, or a dot per hundred changes.
class SyncDiffReporter : public DiffListener {
 public:
  enum PrintAction {
    kPrintDots = 0,
    kPrintChanges,
  };

  explicit SyncDiffReporter(const PrintAction print_action = kPrintChanges,
                            const unsigned processing_dot_interval = 100)
      : print_action_(print_action),
        processing_dot_interval_(processing_dot_interval),
        changed_items_(0) {}
  virtual ~SyncDiffReporter() {}

  virtual void OnInit(const history::History::Tag & /* from_tag */,
                      const history::History::Tag & /* to_tag */) {}
  virtual void OnStats(const catalog::DeltaCounters & /* delta */) {}
  virtual void OnAdd(const std::string &path,
                     const catalog::DirectoryEntry &entry);
  virtual void OnRemove(const std::string &path,
                        const catalog::DirectoryEntry &entry);
  virtual void OnModify(const std::string &path,
                        const catalog::DirectoryEntry &entry_from,
                        const catalog::DirectoryEntry &entry_to);
  // Ends the line of dots.
  void CommitReport();

  unsigned changed_items() const { return changed_items_; }

 private:
  void PrintDots();
  void AddItem(const std::string &path, const char *prefix,
               const char *cross_catalog_prefix);

  const PrintAction print_action_;
  const unsigned processing_dot_interval_;
  unsigned changed_items_;
};


// Turns what an engine reports into catalog edits and uploads. Regular
// files enter the catalogs when the spooler reports their content; all
// other entries enter at once. Engine calls arrive on one thread; spooler
// results on the spooler's threads.
class SyncMediator : public virtual AbstractSyncMediator {
 public:
  static const unsigned int processing_dot_interval = 100;

  SyncMediator(catalog::WritableCatalogManager *catalog_manager,
               const SyncParameters *params,
               perf::StatisticsTemplate statistics);
  virtual ~SyncMediator();

  virtual void RegisterUnionEngine(SyncUnion *engine);
  virtual void Add(SharedPtr<SyncItem> entry);
  virtual void Touch(SharedPtr<SyncItem> entry);
  virtual void Remove(SharedPtr<SyncItem> entry);
  virtual void Replace(SharedPtr<SyncItem> entry);
  virtual void Clone(const std::string from, const std::string to);
  virtual void AddUnmaterializedDirectory(SharedPtr<SyncItem> entry);
  virtual void EnterDirectory(SharedPtr<SyncItem> entry);
  virtual void LeaveDirectory(SharedPtr<SyncItem> entry);
  virtual bool Commit(manifest::Manifest *manifest);
  virtual bool IsExternalData() const { return params_->external_data; }
  virtual bool IsDirectIo() const { return params_->direct_io; }
  virtual zlib::Algorithms GetCompressionAlgorithm() const {
    return params_->compression_alg;
  }

  perf::FsCounters *counters() const { return counters_.weak_ref(); }

 private:
  // Stops the run for anything in the reserved virtual directory.
  void EnsureAllowed(const std::string &relative_path) const;
  // In a dry run, directories added in this run are not in the catalogs.
  bool IsTransitionPoint(const std::string &relative_path);

  // A panic on a spooler thread is kept and raised on the sync thread.
  void RecordCallbackFailure(const std::string &what);
  void RaiseCallbackFailure();

  // Called by the recursive walks of added and removed directories.
  void AddDirectoryRecursively(SharedPtr<SyncItem> entry);
  bool AddDirectoryCallback(const std::string &parent_dir,
                            const std::string &dir_name);
  void AddFileCallback(const std::string &parent_dir,
                       const std::string &file_name);
  void AddSymlinkCallback(const std::string &parent_dir,
                          const std::string &link_name);
  void AddCharacterDeviceCallback(const std::string &parent_dir,
                                  const std::string &file_name);
  void AddBlockDeviceCallback(const std::string &parent_dir,
                              const std::string &file_name);
  void AddFifoCallback(const std::string &parent_dir,
                       const std::string &file_name);
  void AddSocketCallback(const std::string &parent_dir,
                         const std::string &file_name);
  void EnterAddedDirectoryCallback(const std::string &parent_dir,
                                   const std::string &dir_name);
  void LeaveAddedDirectoryCallback(const std::string &parent_dir,
                                   const std::string &dir_name);
  bool IgnoreFileCallback(const std::string &parent_dir,
                          const std::string &file_name);

  void RemoveDirectoryRecursively(SharedPtr<SyncItem> entry);
  void RemoveFileCallback(const std::string &parent_dir,
                          const std::string &file_name);
  void RemoveSymlinkCallback(const std::string &parent_dir,
                             const std::string &link_name);
  void RemoveCharacterDeviceCallback(const std::string &parent_dir,
                                     const std::string &file_name);
  void RemoveBlockDeviceCallback(const std::string &parent_dir,
                                 const std::string &file_name);
  void RemoveFifoCallback(const std::string &parent_dir,
                          const std::string &file_name);
  void RemoveSocketCallback(const std::string &parent_dir,
                            const std::string &file_name);
  void RemoveDirectoryCallback(const std::string &parent_dir,
                               const std::string &dir_name);

  void AddFile(SharedPtr<SyncItem> entry);
  void RemoveFile(SharedPtr<SyncItem> entry);
  void AddDirectory(SharedPtr<SyncItem> entry);
  void RemoveDirectory(SharedPtr<SyncItem> entry);
  void TouchDirectory(SharedPtr<SyncItem> entry);
  void CreateNestedCatalog(SharedPtr<SyncItem> directory);
  void RemoveNestedCatalog(SharedPtr<SyncItem> directory);

  // Extended attributes of the entry, from its union path when they are
  // asked for and the entry has a file there; the caller frees a result
  // other than &default_xattrs_.
  const XattrList *GetXattrs(const SyncItem &entry, const std::string &path);
  void FreeXattrs(const XattrList *xattrs) const;

  void PublishFilesCallback(const upload::SpoolerResult &result);
  void PublishHardlinksCallback(const upload::SpoolerResult &result);

  void InsertHardlink(SharedPtr<SyncItem> entry);
  void InsertLegacyHardlink(SharedPtr<SyncItem> entry);
  void CompleteHardlinks(SharedPtr<SyncItem> entry);
  void AddLocalHardlinkGroups(const HardlinkGroupMap &hardlinks);
  void AddHardlinkGroup(const HardlinkGroup &group);
  HardlinkGroupMap &GetHardlinkMap() { return hardlink_stack_.top(); }
  void LegacyRegularHardlinkCallback(const std::string &parent_dir,
                                     const std::string &file_name);
  void LegacySymlinkHardlinkCallback(const std::string &parent_dir,
                                     const std::string &file_name);
  void LegacyCharacterDeviceHardlinkCallback(const std::string &parent_dir,
                                             const std::string &file_name);
  void LegacyBlockDeviceHardlinkCallback(const std::string &parent_dir,
                                         const std::string &file_name);
  void LegacyFifoHardlinkCallback(const std::string &parent_dir,
                                  const std::string &file_name);
  void LegacySocketHardlinkCallback(const std::string &parent_dir,
                                    const std::string &file_name);

  catalog::WritableCatalogManager *catalog_manager_;
  SyncUnion *union_engine_;
  bool handle_hardlinks_;
  HardlinkGroupMapStack hardlink_stack_;
  pthread_mutex_t lock_file_queue_;
  SyncItemList file_queue_;
  HardlinkGroupList hardlink_queue_;
  const SyncParameters *params_;
  XattrList default_xattrs_;
  UniquePtr<perf::FsCounters> counters_;
  UniquePtr<SyncDiffReporter> reporter_;
  // Our listener (files, then hard-link groups) while it is registered.
  Observable<upload::SpoolerResult>::CallbackPtr spooler_callback_;
  // Guarded by lock_file_queue_.
  std::string callback_failure_;
};

}  // namespace publish

#endif  // KELVO_SYNC_MEDIATOR_H_
