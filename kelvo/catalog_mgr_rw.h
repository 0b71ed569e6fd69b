/*
 * Collects edits to a repository's directory tree and publishes them as new catalogs. Edits take
 * an entry or a path and change the mounted catalogs; Commit then turns the changed ones into
 * uploads through the spooler and describes the outcome in the caller's manifest. Upload results
 * return on spooler threads, so the snapshot code and the callbacks share the processing map, its
 * lock and a future that carries the root catalog's data back. An optional balancing step works on
 * the same catalogs through friend access.
 */
#ifndef KELVO_CATALOG_MGR_RW_H_
#define KELVO_CATALOG_MGR_RW_H_

#include <pthread.h>
#include <stdint.h>

#include <list>
#include <map>
#include <string>
#include <vector>

#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/file_chunk.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/xattr.h"

namespace manifest {
class Manifest;
}
namespace upload {
class Spooler;
struct SpoolerResult;
}

namespace catalog {

// Declared here only so that the friend line below can name it; the full definition is not needed
// for that.
template <class CatalogMgrT>
class CatalogBalancer;

// The publisher's catalog manager: every mounted catalog is writable, and
// the edits below change them under one sync lock. Callers pass paths
// relative to the repository root, without a leading slash.
class WritableCatalogManager : public SimpleCatalogManager {
  friend class CatalogBalancer<WritableCatalogManager>;

 public:
  // The result of a snapshot, passed from the upload callbacks to the committing thread through a
  // Future. The constructor zeroes the plain numbers, which would otherwise be indeterminate;
  // content_hash relies on its own default constructor.
  struct CatalogInfo {
    CatalogInfo() : ttl(0), size(0), revision(0), last_modified(0) {}
    uint64_t ttl;
    size_t size;
    shash::Any content_hash;
    uint64_t revision;
    uint64_t last_modified;
  };

  // max_weight comes before min_weight and both are unsigned, so swapped arguments compile without
  // a warning. The same holds for the three neighbouring limits.
  WritableCatalogManager(const shash::Any &base_hash,
                         const std::string &stratum0,
                         const std::string &dir_temp,
                         upload::Spooler *spooler,
                         download::DownloadManager *download_manager,
                         bool enforce_limits,
                         const unsigned nested_kcatalog_limit,
                         const unsigned root_kcatalog_limit,
                         const unsigned file_mbyte_limit,
                         perf::Statistics *statistics, bool is_balanceable,
                         unsigned max_weight, unsigned min_weight,
                         const std::string &dir_cache = "");
  virtual ~WritableCatalogManager();

  // The first, empty root catalog of a new repository; NULL on failure.
  static manifest::Manifest *CreateRepository(const std::string &dir_temp,
                                              const bool volatile_content,
                                              const std::string &voms_authz,
                                              upload::Spooler *spooler);

  void AddFile(const DirectoryEntry &entry, const XattrList &xattrs,
               const std::string &parent_directory);
  // The temporary is exactly a DirectoryEntry, so the call resolves to the overload above and does
  // not recurse. It lives only until that call returns, so the callee must not keep a reference to
  // it.
  void AddFile(const DirectoryEntryBase &entry, const XattrList &xattrs,
               const std::string &parent_directory) {
    AddFile(DirectoryEntry(entry), xattrs, parent_directory);
  }
  void AddChunkedFile(const DirectoryEntryBase &entry, const XattrList &xattrs,
                      const std::string &parent_directory,
                      const FileChunkList &file_chunks);
  void AddDirectory(const DirectoryEntryBase &entry, const XattrList &xattrs,
                    const std::string &parent_directory);
  // Takes the path of the directory itself, where AddDirectory takes its parent: for a/b,
  // AddDirectory gets "a" and this method gets "a/b".
  void TouchDirectory(const DirectoryEntryBase &entry, const XattrList &xattrs,
                      const std::string &directory_path);
  void RemoveFile(const std::string &file_path);
  void RemoveDirectory(const std::string &directory_path);
  // One attribute list and one chunk list serve the whole group, since hardlinks are names for the
  // same inode and cannot differ in either.
  void AddHardlinkGroup(const DirectoryEntryBaseList &entries,
                        const XattrList &xattrs,
                        const std::string &parent_directory,
                        const FileChunkList &file_chunks);
  void ShrinkHardlinkGroup(const std::string &remove_path);
  // The destination comes first here, but CloneTree takes the source first. Both arguments are
  // strings, so the compiler cannot catch a mix-up.
  void Clone(const std::string destination, const std::string source);
  void CloneTree(const std::string &from_dir, const std::string &to_dir);

  void CreateNestedCatalog(const std::string &mountpoint);
  void RemoveNestedCatalog(const std::string &mountpoint,
                           const bool merge = true);
  void SwapNestedCatalog(const std::string &mountpoint,
                         const shash::Any &new_hash, const uint64_t new_size);
  // Has the same signature as SwapNestedCatalog, so calling the wrong one of the two compiles
  // silently.
  void GraftNestedCatalog(const std::string &mountpoint,
                          const shash::Any &new_hash, const uint64_t new_size);
  bool IsTransitionPoint(const std::string &mountpoint);
  WritableCatalog *GetHostingCatalog(const std::string &path);

  void SetTTL(const uint64_t new_ttl);
  // Unlike SetTTL this can report failure, so callers need to check the result.
  bool SetVOMSAuthz(const std::string &voms_authz);

  bool IsBalanceable() const { return is_balanceable_; }
  void PrecalculateListings() {}
  // Forwards without testing is_balanceable_ here; IsBalanceable lets a caller ask first.
  void Balance() { DoBalance(); }

  bool Commit(const bool stop_for_tweaks, const uint64_t manual_revision,
              manifest::Manifest *manifest);

  // What the balancer needs of its manager.
  upload::Spooler *spooler() const { return spooler_; }
  unsigned balance_weight() const { return balance_weight_; }
  unsigned min_weight() const { return min_weight_; }
  unsigned max_weight() const { return max_weight_; }

 protected:
  virtual void EnforceSqliteMemLimit() {}
  // Returns the base type, while the private lists and FindCatalog deal in WritableCatalog. An
  // override therefore has to keep producing writable catalogs.
  virtual Catalog *CreateCatalog(const PathString &mountpoint,
                                 const shash::Any &catalog_hash,
                                 Catalog *parent_catalog);
  virtual void ActivateCatalog(Catalog *catalog);

  void DoBalance();
  void FixWeight(WritableCatalog *catalog);

 private:
  // Holds plain pointers: clearing the list deletes no catalog, and an entry dangles once its
  // catalog is destroyed.
  typedef std::vector<WritableCatalog *> WritableCatalogList;

  typedef std::map<std::string, WritableCatalog *> CatalogProcessingMap;

  // Travels by value with each upload callback. Copies share the one Future behind the pointer, so
  // it must outlive every callback that may still run.
  struct CatalogUploadContext {
    Future<CatalogInfo> *root_catalog_info;
    bool stop_for_tweaks;
  };

  // The catalog comes back through result, and the return value tells whether the lookup
  // succeeded, so test it before using the pointer. Callers that don't need the directory entry
  // leave dirent at NULL.
  bool FindCatalog(const std::string &path, WritableCatalog **result,
                   DirectoryEntry *dirent = NULL);
  void AddFileWithChunks(const DirectoryEntry &entry, const XattrList &xattrs,
                         const std::string &parent_directory,
                         const FileChunkList &file_chunks);
  // Writes a changed nested root entry to the mountpoint in the parent.
  void SyncTransitionPoint(WritableCatalog *catalog,
                           DirectoryEntry parent_entry,
                           const std::string &parent_path);
  void CheckFileSize(const std::string &kind_fatal, const std::string &kind,
                     const std::string &path, const DirectoryEntryBase &entry);
  void CloneTreeImpl(const PathString &source_dir,
                     const std::string &dest_parent_dir,
                     const NameString &dest_name);
  void DetachSubtreeOf(WritableCatalog *catalog);

  // The int goes back to the calling level of the recursion; GetModifiedCatalogs gives its own
  // caller only the list. The leaf variant below does the same with a bool.
  int GetModifiedCatalogsRecursively(const Catalog *catalog,
                                     WritableCatalogList *result) const;
  void GetModifiedCatalogs(WritableCatalogList *result) const;
  bool GetModifiedCatalogLeafsRecursively(Catalog *catalog,
                                          WritableCatalogList *result) const;
  void GetModifiedCatalogLeafs(WritableCatalogList *result) const;

  void FinalizeCatalog(WritableCatalog *catalog, const bool stop_for_tweaks);
  CatalogInfo SnapshotCatalogs(const bool stop_for_tweaks);
  CatalogInfo SnapshotCatalogsSerialized(const bool stop_for_tweaks);
  void ScheduleCatalogProcessing(WritableCatalog *catalog);
  // Exceptions must not escape from here: on a spooler thread no frame of the committing thread
  // could catch them, and an uncaught one ends the process.
  void CatalogUploadCallback(const upload::SpoolerResult &result,
                             const CatalogUploadContext context);
  void CatalogUploadCallbackImpl(const upload::SpoolerResult &result,
                                 const CatalogUploadContext &context);
  void CatalogUploadSerializedCallback(const upload::SpoolerResult &result,
                                       const CatalogUploadContext context);
  bool CopyCatalogToLocalCache(const upload::SpoolerResult &result);
  // Takes the context as well as the text because storing a message does not wake a thread that
  // waits on the Future. root_info_delivered_ tells whether that Future has already been used.
  void RecordCallbackFailure(const std::string &what,
                             const CatalogUploadContext &context);

  // Unless the mutex is initialised as recursive, a method that holds it must not call another
  // that locks it, or the thread deadlocks on itself.
  pthread_mutex_t *sync_lock_;
  upload::Spooler *spooler_;
  // Separate from sync_lock_, so callbacks can update the map while the committing thread waits
  // for them; with one shared lock held during that wait, neither side could proceed.
  pthread_mutex_t *catalog_processing_lock_;
  CatalogProcessingMap catalog_processing_map_;

  bool enforce_limits_;
  unsigned nested_kcatalog_limit_;
  unsigned root_kcatalog_limit_;
  unsigned file_mbyte_limit_;
  // Can be passed wherever a const XattrList reference is required but there are no attributes. It
  // isn't const itself, so nothing may add to it.
  XattrList empty_xattrs;

  // These four are const and so can only be set in the constructor's initialiser list, which runs
  // in declaration order. balance_weight_ has no constructor argument and stands last, so its
  // initialiser may read the two weights above it; moved ahead of them, it would read
  // indeterminate values.
  const bool is_balanceable_;
  const unsigned max_weight_;
  const unsigned min_weight_;
  const unsigned balance_weight_;

  // A panic on a spooler thread cannot reach the committing thread as an
  // exception; its text is kept here and raised there.
  std::string callback_failure_;
  // Whether the root catalog's result went to the committing thread.
  bool root_info_delivered_;
};

}  // namespace catalog

#endif  // KELVO_CATALOG_MGR_RW_H_
