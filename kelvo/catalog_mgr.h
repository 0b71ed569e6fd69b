#ifndef KELVO_CATALOG_MGR_H_
#define KELVO_CATALOG_MGR_H_

#include <assert.h>
#include <pthread.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_mgr_types.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/inode_range.h"
#include "kelvo/shortstring.h"
#include "kelvo/statistics.h"
#include "kelvo/uid_map.h"
#include "kelvo/util/single_copy.h"
#include "kelvo/xattr.h"

namespace catalog {

// Presents the catalogs of one repository revision as one namespace. Nested
// catalogs are mounted on demand; derived managers say where files come from.
template <class CatalogT>
class AbstractCatalogManager : public SingleCopy {
 public:
  typedef std::vector<CatalogT *> CatalogList;
  typedef CatalogT catalog_t;

  static const inode_t kInodeOffset = 255;

  explicit AbstractCatalogManager(perf::Statistics *statistics);
  virtual ~AbstractCatalogManager();

  void SetInodeAnnotation(InodeAnnotation *new_annotation);
  virtual bool Init();
  // One asks for the newest root at a time, Init included: what the question
  // shares in a derived manager (its manifest fetch, signature check and the
  // state they leave) is used by one thread at a time, and a remount that
  // waited answers from the tree the other one left.
  LoadReturn RemountDryrun();
  LoadReturn Remount();
  void DetachNested();

  bool LookupPath(const PathString &path, const LookupOptions options,
                  DirectoryEntry *dirent);
  bool LookupPath(const std::string &path, const LookupOptions options,
                  DirectoryEntry *dirent) {
    PathString p;
    p.Assign(path.data(), path.length());
    return LookupPath(p, options, dirent);
  }
  bool LookupXattrs(const PathString &path, XattrList *xattrs);

  bool LookupNested(const PathString &path, PathString *mountpoint,
                    shash::Any *hash, uint64_t *size);
  bool ListCatalogSkein(const PathString &path,
                        std::vector<PathString> *result_list);

  bool Listing(const PathString &path, DirectoryEntryList *listing,
               const bool expand_symlink);
  bool Listing(const PathString &path, DirectoryEntryList *listing) {
    return Listing(path, listing, true);
  }
  bool Listing(const std::string &path, DirectoryEntryList *listing) {
    PathString p;
    p.Assign(path.data(), path.length());
    return Listing(p, listing);
  }
  bool ListingStat(const PathString &path, StatEntryList *listing);

  bool ListFileChunks(const PathString &path,
                      const shash::Algorithms interpret_hashes_as,
                      FileChunkList *chunks);
  void SetOwnerMaps(const OwnerMap &uid_map, const OwnerMap &gid_map);
  void SetCatalogWatermark(unsigned limit) { catalog_watermark_ = limit; }

  shash::Any GetNestedCatalogHash(const PathString &mountpoint);

  Statistics statistics() const { return statistics_; }
  uint64_t inode_gauge() const { return inode_gauge_; }
  bool volatile_flag() const { return volatile_flag_; }
  uint64_t GetRevision() const;
  uint64_t GetTimestamp() const;
  uint64_t GetTTL() const;
  bool GetVOMSAuthz(std::string *authz) const;
  int GetNumCatalogs() const;
  inode_t GetRootInode() const {
    return inode_annotation_ ? inode_annotation_->Annotate(kInodeOffset + 1)
                             : kInodeOffset + 1;
  }
  CatalogT *GetRootCatalog() const { return catalogs_.front(); }
  const CatalogList &GetCatalogs() const { return catalogs_; }

  // Counters of the catalog that serves the path.
  Counters LookupCounters(const PathString &path, std::string *subcatalog_path,
                          shash::Any *hash);

 protected:
  // Fills the context of the newest root catalog.
  virtual LoadReturn GetNewRootCatalogContext(CatalogContext *result) = 0;
  // Makes the file of ctx->hash() available and stores its local path.
  virtual LoadReturn LoadCatalogByHash(CatalogContext *ctx) = 0;
  virtual void UnloadCatalog(const CatalogT *catalog) { (void)catalog; }
  // Gives back what LoadCatalogByHash holds for a file that is not opened
  // after all: the root that a remount finds up to date.
  virtual void ReleaseCatalogFile(const CatalogContext & /*ctx*/) {}
  virtual void ActivateCatalog(CatalogT *catalog) { (void)catalog; }
  // Called without a lock, so that a download can happen ahead of mounting.
  virtual void StageNestedCatalogByHash(const shash::Any & /*hash*/,
                                        const PathString & /*mountpoint*/) {}
  virtual CatalogT *CreateCatalog(const PathString &mountpoint,
                                  const shash::Any &catalog_hash,
                                  CatalogT *parent_catalog) = 0;
  virtual void EnforceSqliteMemLimit();

  CatalogT *MountCatalog(const PathString &mountpoint, const shash::Any &hash,
                         CatalogT *parent_catalog);
  // Loads and attaches the catalog that ctx names (its hash is known).
  CatalogT *MountCatalogContext(CatalogContext *ctx, CatalogT *parent_catalog);
  bool MountSubtree(const PathString &path, const CatalogT *entry_point,
                    bool is_listable, CatalogT **leaf_catalog);
  // Holds the tree lock for one operation and releases whatever it holds
  // on every way out, exceptions included. An operation that has to mount
  // goes from the read lock through no lock to the write lock.
  class TreeLockGuard : SingleCopy {
   public:
    explicit TreeLockGuard(const AbstractCatalogManager *mgr)
        : mgr_(mgr), held_(false) {}
    ~TreeLockGuard() { Release(); }
    void Read() {
      assert(!held_);
      mgr_->ReadLock();
      held_ = true;
    }
    void Write() {
      assert(!held_);
      mgr_->WriteLock();
      held_ = true;
    }
    void Release() {
      if (!held_) return;
      held_ = false;
      mgr_->Unlock();
    }

   private:
    const AbstractCatalogManager *mgr_;
    bool held_;
  };

  CatalogT *LoadFreeCatalog(const PathString &mountpoint,
                            const shash::Any &hash);
  bool AttachCatalog(const std::string &db_path, CatalogT *new_catalog);
  void DetachCatalog(CatalogT *catalog);
  void DetachSubtree(CatalogT *catalog);
  void DetachSiblings(const PathString &current_tree);
  void DetachAll() {
    if (!catalogs_.empty()) DetachSubtree(GetRootCatalog());
  }
  bool IsAttached(const PathString &root_path,
                  CatalogT **attached_catalog) const;
  CatalogT *FindCatalog(const PathString &path) const;
  void StageNestedCatalogAndUnlock(const PathString &path,
                                   const CatalogT *parent, bool is_listable,
                                   TreeLockGuard *lock);
  CatalogT *FindAndMountCatalog(const PathString &stage_path,
                                const PathString &mount_path,
                                bool is_listable, TreeLockGuard *lock);

  uint64_t GetRevisionNoLock() const { return revision_cache_; }
  uint64_t GetTimestampNoLock() const { return timestamp_cache_; }
  void ReadLock() const;
  void WriteLock() const;
  void Unlock() const;

  InodeAnnotation *inode_annotation_;

 private:
  // The covering nested catalog of path in parent, or NULL (matching rule);
  // it lies deeper than parent.
  const typename CatalogT::NestedCatalog *FindCoveringNested(
      const PathString &path, const CatalogT *parent, bool is_listable) const;
  // Inodes, owner maps, annotation; false if the catalog is still unusable.
  bool PrepareOpenedCatalog(CatalogT *new_catalog);
  void RegisterAttachedCatalog(CatalogT *new_catalog);
  InodeRange AcquireInodes(uint64_t size);
  void ReleaseInodes(const InodeRange chunk);
  void CheckInodeWatermark();

  CatalogList catalogs_;
  int inode_watermark_status_;
  uint64_t inode_gauge_;
  uint64_t revision_cache_;
  uint64_t timestamp_cache_;
  unsigned catalog_watermark_;
  bool volatile_flag_;
  bool has_authz_cache_;
  std::string authz_cache_;
  uint64_t incarnation_;
  pthread_rwlock_t *rwlock_;
  // Taken before the tree lock, never inside it.
  pthread_mutex_t remount_mutex_;
  Statistics statistics_;
  pthread_key_t pkey_sqlitemem_;
  OwnerMap uid_map_;
  OwnerMap gid_map_;
};

}  // namespace catalog

#include "kelvo/catalog_mgr_impl.h"

#endif  // KELVO_CATALOG_MGR_H_
