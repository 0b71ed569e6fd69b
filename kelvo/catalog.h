#ifndef KELVO_CATALOG_H_
#define KELVO_CATALOG_H_

#include <pthread.h>
#include <stdint.h>

#include <cassert>
#include <map>
#include <string>
#include <vector>

#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/inode_range.h"
#include "kelvo/shortstring.h"
#include "kelvo/uid_map.h"
#include "kelvo/util/single_copy.h"
#include "kelvo/xattr.h"

namespace catalog {

class InodeAnnotation;
class T_Catalog;
class T_Catalog_NormalizePath_Test;
class T_Catalog_PlantPath_Test;

// The read side of one catalog file, attached at a mountpoint of the
// namespace. Its manager owns it and its children; the tree links do not own.
class Catalog : SingleCopy {
  friend class T_Catalog;
  friend class T_Catalog_NormalizePath_Test;
  friend class T_Catalog_PlantPath_Test;

 public:
  static const uint64_t kDefaultTTL = 240;
  static const shash::Md5 kMd5PathEmpty;

  enum VomsAuthzStatus {
    kVomsUnknown = 0,
    kVomsNone,
    kVomsPresent,
  };

  struct NestedCatalog {
    NestedCatalog() : size(0) {}
    PathString mountpoint;
    shash::Any hash;
    uint64_t size;
  };
  typedef std::vector<NestedCatalog> NestedCatalogList;

  typedef std::vector<shash::Any> HashVector;
  typedef std::map<uint64_t, inode_t> HardlinkGroupMap;
  typedef std::map<PathString, Catalog *> NestedCatalogMap;
  typedef std::vector<Catalog *> CatalogList;

  Catalog(const PathString &mountpoint, const shash::Any &catalog_hash,
          Catalog *parent, const bool is_nested = false);
  virtual ~Catalog();

  // A standalone catalog with a dummy inode range; NULL on failure.
  static Catalog *AttachFreely(const std::string &imaginary_mountpoint,
                               const std::string &file,
                               const shash::Any &catalog_hash,
                               Catalog *parent = NULL,
                               const bool is_nested = false);

  // A standalone catalog read from an inflated image instead of a file,
  // for readers that drop it afterwards; database_path() is empty.
  static Catalog *AttachImage(const std::string &imaginary_mountpoint,
                              const sqlite::DatabaseImage &image,
                              const shash::Any &catalog_hash,
                              Catalog *parent = NULL,
                              const bool is_nested = false);

  bool OpenDatabase(const std::string &db_path);

  // The path-based queries find nothing for a path outside the mountpoint:
  // a listing or chunk list stays empty, a look-up gives false.
  bool LookupPath(const PathString &path, DirectoryEntry *dirent) const {
    return HoldsPath(path) && LookupMd5Path(NormalizePath(path), dirent);
  }
  bool LookupMd5Path(const shash::Md5 &md5path, DirectoryEntry *dirent) const {
    return LookupEntry(md5path, true, dirent);
  }
  bool LookupRawSymlink(const PathString &path, LinkString *raw_symlink) const;
  bool LookupXattrsPath(const PathString &path, XattrList *xattrs) const {
    return HoldsPath(path) && LookupXattrsMd5Path(NormalizePath(path), xattrs);
  }
  bool LookupXattrsMd5Path(const shash::Md5 &md5path, XattrList *xattrs) const;

  bool ListingPath(const PathString &path, DirectoryEntryList *listing,
                   const bool expand_symlink = true) const {
    return !HoldsPath(path) ||
           ListingMd5Path(NormalizePath(path), listing, expand_symlink);
  }
  bool ListingPathStat(const PathString &path, StatEntryList *listing) const {
    return !HoldsPath(path) || ListingMd5PathStat(NormalizePath(path), listing);
  }
  bool ListingMd5Path(const shash::Md5 &md5path, DirectoryEntryList *listing,
                      const bool expand_symlink = true) const;
  bool ListingMd5PathStat(const shash::Md5 &md5path,
                          StatEntryList *listing) const;

  bool ListPathChunks(const PathString &path,
                      const shash::Algorithms interpret_hashes_as,
                      FileChunkList *chunks) const {
    return !HoldsPath(path) ||
           ListMd5PathChunks(NormalizePath(path), interpret_hashes_as, chunks);
  }
  bool ListMd5PathChunks(const shash::Md5 &md5path,
                         const shash::Algorithms interpret_hashes_as,
                         FileChunkList *chunks) const;

  bool AllChunksBegin();
  bool AllChunksNext(shash::Any *hash, zlib::Algorithms *compression_alg);
  bool AllChunksEnd();

  const NestedCatalogList &ListNestedCatalogs() const;
  const NestedCatalogList ListOwnNestedCatalogs() const;
  // mountpoint is a path of the namespace this catalog is attached to.
  bool FindNested(const PathString &mountpoint, shash::Any *hash,
                  uint64_t *size) const;

  CatalogList GetChildren() const;
  Catalog *FindChild(const PathString &mountpoint) const;
  Catalog *FindSubtree(const PathString &path) const;
  void AddChild(Catalog *child);
  void RemoveChild(Catalog *child);

  uint64_t GetTTL() const;
  bool HasExplicitTTL() const;
  uint64_t GetRevision() const;
  uint64_t revision() const { return GetRevision(); }
  uint64_t GetLastModified() const;
  shash::Any GetPreviousRevision() const;
  bool GetVOMSAuthz(std::string *authz) const;
  uint64_t GetNumEntries() const;
  uint64_t GetNumChunks() const;
  const HashVector &GetReferencedObjects() const;
  std::string PrintMemStatistics() const;
  bool IsAutogenerated() const;

  inode_t GetMangledInode(const uint64_t row_id,
                          const uint64_t hardlink_group) const;
  void SetInodeAnnotation(InodeAnnotation *new_annotation);
  void SetOwnerMaps(const OwnerMap *uid_map, const OwnerMap *gid_map);
  uint64_t MapUid(const uint64_t uid) const {
    return (uid_map_ != NULL) ? uid_map_->Map(uid) : uid;
  }
  uint64_t MapGid(const uint64_t gid) const {
    return (gid_map_ != NULL) ? gid_map_->Map(gid) : gid;
  }

  void TakeDatabaseFileOwnership();
  void DropDatabaseFileOwnership();
  bool OwnsDatabaseFile() const;

  virtual bool IsWritable() const { return false; }

  PathString mountpoint() const { return mountpoint_; }
  PathString root_prefix() const { return root_prefix_; }
  shash::Any hash() const { return catalog_hash_; }
  Catalog *parent() const { return parent_; }
  void set_parent(Catalog *parent) { parent_ = parent; }
  bool HasParent() const { return parent_ != NULL; }
  bool IsRoot() const { return is_root_; }
  bool IsInitialized() const {
    return inode_range_.IsInitialized() && initialized_;
  }
  bool volatile_flag() const { return volatile_flag_; }
  uint64_t max_row_id() const { return max_row_id_; }
  InodeRange inode_range() const { return inode_range_; }
  void set_inode_range(const InodeRange value) { inode_range_ = value; }
  float schema() const { return database().schema_version(); }
  const CatalogDatabase &database() const { return *database_; }
  CatalogDatabase &database() { return *database_; }
  std::string database_path() const { return database_->filename(); }
  const Counters &GetCounters() const { return counters_; }

  // Translate between the attached namespace and the file's own; a path
  // handed to the first two lies at or below the mountpoint (HoldsPath),
  // one handed to PlantPath at or below the root prefix.
  shash::Md5 NormalizePath(const PathString &path) const;
  PathString NormalizePath2(const PathString &path) const;
  PathString PlantPath(const PathString &path) const;
  // Whether path can name an entry of this catalog. A catalog at its own
  // place answers every path as it stands; one attached elsewhere only
  // those at or below the mountpoint, which are the ones it can translate.
  bool HoldsPath(const PathString &path) const;

 protected:
  virtual sqlite::Database<CatalogDatabase>::OpenMode DatabaseOpenMode() const {
    return sqlite::Database<CatalogDatabase>::kOpenReadOnly;
  }
  virtual void InitPreparedStatements();
  // Also run before a catalog whose open failed half-way opens again.
  virtual void FinalizePreparedStatements();

  bool InitStandalone(const std::string &database_file);
  // The common part of opening: database_ is already set (or NULL when its
  // open failed); "what" names the source in log messages.
  bool InitDatabase(const std::string &what);
  bool ReadCatalogCounters();
  // The caller holds lock_.
  void ResetNestedCatalogCacheUnprotected();

  bool LookupEntry(const shash::Md5 &md5path, const bool expand_symlink,
                   DirectoryEntry *dirent) const;

  pthread_mutex_t *lock_;
  Counters counters_;

 private:
  void FixTransitionPoint(const shash::Md5 &md5path,
                          DirectoryEntry *dirent) const;

  // Filled lazily by const look-ups that decode hard-linked rows.
  mutable HardlinkGroupMap hardlink_groups_;
  CatalogDatabase *database_;
  const shash::Any catalog_hash_;
  PathString root_prefix_;
  PathString mountpoint_;
  bool is_regular_mountpoint_;
  bool volatile_flag_;
  const bool is_root_;
  bool managed_database_;
  Catalog *parent_;
  NestedCatalogMap children_;
  mutable NestedCatalogList nested_catalog_cache_;
  mutable bool nested_catalog_cache_dirty_;
  mutable VomsAuthzStatus voms_authz_status_;
  mutable std::string voms_authz_;
  bool initialized_;
  InodeRange inode_range_;
  uint64_t max_row_id_;
  InodeAnnotation *inode_annotation_;
  const OwnerMap *uid_map_;
  const OwnerMap *gid_map_;

  // A statement prepared on its first use, under the same guard as its
  // uses: most who open a catalog (a traversal reading the nested catalogs,
  // say) need one or two of them, and preparing costs more than the query.
  template <class StatementT>
  class LazyStatement : SingleCopy {
   public:
    LazyStatement() : database_(NULL), statement_(NULL) {}
    ~LazyStatement() { Finalize(); }
    void Init(const CatalogDatabase *database) {
      Finalize();
      database_ = database;
    }
    void Finalize() {
      delete statement_;
      statement_ = NULL;
      database_ = NULL;
    }
    StatementT *operator->() const {
      if (statement_ == NULL) {
        assert(database_ != NULL);
        statement_ = new StatementT(*database_);
      }
      return statement_;
    }

   private:
    const CatalogDatabase *database_;
    mutable StatementT *statement_;
  };

  LazyStatement<SqlListing> sql_listing_;
  LazyStatement<SqlLookupPathHash> sql_lookup_md5path_;
  LazyStatement<SqlNestedCatalogLookup> sql_lookup_nested_;
  LazyStatement<SqlNestedCatalogListing> sql_list_nested_;
  LazyStatement<SqlOwnNestedCatalogListing> sql_own_list_nested_;
  LazyStatement<SqlAllChunks> sql_all_chunks_;
  LazyStatement<SqlChunksListing> sql_chunks_listing_;
  LazyStatement<SqlLookupXattrs> sql_lookup_xattrs_;

  // The place in the attached namespace of a nested catalog row of the
  // file; false (and logged) for a row that lies not strictly below the
  // catalog's root or ends with a slash.
  bool PlantNestedRow(const PathString &row_path,
                      PathString *mountpoint) const;
  // Appends the nested catalogs of the statement's rows; the caller holds
  // lock_.
  template <class StatementT>
  void ReadNestedRows(const LazyStatement<StatementT> &sql,
                      NestedCatalogList *list) const;

  mutable HashVector referenced_hashes_;
};

}  // namespace catalog

#endif  // KELVO_CATALOG_H_
