/*
 * Declares the editing side of a catalog: changes to entries, link counts, file chunks, nested
 * catalogs, bind mountpoints and catalog properties, on top of what Catalog offers for reading.
 * Row changes go through the statement objects from catalog_sql.h that the private pointers hold.
 * The dirty flag and the delta counters describe this catalog's own edits, while an atomic counter
 * for the children can be lowered from several threads. Splitting and merging work on two writable
 * catalogs at once, so their private helpers take the target catalog or reach for the parent.
 */
#ifndef KELVO_CATALOG_RW_H_
#define KELVO_CATALOG_RW_H_

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/xattr.h"

namespace catalog {

// A catalog opened read-write: the unit of editing of the publisher. Every
// edit runs in one transaction per catalog, opened by the first edit and
// closed by Commit; statistics changes collect in the delta counters until
// UpdateCounters writes them. Conditions an edit cannot continue from panic.
class WritableCatalog : public Catalog {
  // The manager can reach the protected and private members too, so a change to SetDirty or to the
  // copy helpers can break code outside this class.
  friend class WritableCatalogManager;

 public:
  static const double kMaximalFreePageRatio;
  static const double kMaximalRowIdWasteRatio;

  WritableCatalog(const std::string &path, const shash::Any &catalog_hash,
                  Catalog *parent, const bool is_not_root = false);
  virtual ~WritableCatalog();

  // NULL when the file cannot be opened; the caller owns the result.
  static WritableCatalog *AttachFreely(const std::string &root_path,
                                       const std::string &file,
                                       const shash::Any &catalog_hash,
                                       Catalog *parent = NULL,
                                       const bool is_not_root = false);

  void Transaction();
  void Commit();
  bool IsDirty() const { return dirty_; }
  virtual bool IsWritable() const { return true; }

  int32_t dirty_children() const { return dirty_children_.load(); }
  // This is a plain atomic store: running alongside DecrementDirtyChildren it could wipe out a
  // decrement, so the count has to be set before other threads start to lower it.
  void set_dirty_children(const int32_t count) { dirty_children_ = count; }
  // Returns the value after this call's own step. With a count of 2 and two threads finishing
  // together, one gets 1 and the other gets 0, so exactly one of them learns that it was last.
  // Decrementing and then calling dirty_children() would lose that guarantee.
  int32_t DecrementDirtyChildren() { return --dirty_children_; }

  WritableCatalog *GetWritableParent() const;

  void AddEntry(const DirectoryEntry &entry, const XattrList &xattrs,
                const std::string &entry_path, const std::string &parent_path);
  void AddEntry(const DirectoryEntry &entry, const XattrList &xattrs,
                const std::string &path);
  // The base entry type matches what SqlDirentTouch writes: it sets the xattr column but leaves
  // flags and hardlinks as stored.
  void TouchEntry(const DirectoryEntryBase &entry, const XattrList &xattrs,
                  const shash::Md5 &path_hash);
  void TouchEntry(const DirectoryEntryBase &entry, const XattrList &xattrs,
                  const std::string &path);
  // The counterpart to TouchEntry: SqlDirentUpdate rewrites flags and hardlinks, but has no xattr
  // parameter and so leaves stored attributes alone.
  void UpdateEntry(const DirectoryEntry &entry, const shash::Md5 &path_hash);
  void UpdateEntry(const DirectoryEntry &entry, const std::string &path);
  void RemoveEntry(const std::string &path);
  // One member's path stands for its group: SqlIncLinkcount finds the other rows by their equal
  // hardlinks value. A negative delta lowers the count.
  void IncLinkcount(const std::string &path_within_group, const int32_t delta);

  void AddFileChunk(const std::string &entry_path, const FileChunk &chunk);
  void RemoveFileChunks(const std::string &entry_path);
  uint32_t GetMaxLinkId();

  void InsertNestedCatalog(const std::string &mountpoint,
                           Catalog *attached_reference,
                           const shash::Any &content_hash,
                           const uint64_t size);
  void UpdateNestedCatalog(const std::string &path, const shash::Any &hash,
                           const uint64_t size,
                           const DeltaCounters &child_counters);
  void RemoveNestedCatalog(const std::string &mountpoint,
                           Catalog **attached_reference);
  void InsertBindMountpoint(const std::string &mountpoint,
                            const shash::Any &content_hash,
                            const uint64_t size);
  void RemoveBindMountpoint(const std::string &mountpoint);

  void Partition(WritableCatalog *new_nested_catalog);
  void MakeTransitionPoint(const std::string &mountpoint);
  void MakeNestedRoot();
  void MergeIntoParent();
  void RemoveFromParent();

  void UpdateLastModified();
  void SetRevision(const uint64_t revision);
  void IncrementRevision();
  void SetBranch(const std::string &branch_name);
  void SetTTL(const uint64_t ttl);
  bool SetVOMSAuthz(const std::string &voms_authz);
  void SetPreviousRevision(const shash::Any &hash);
  void UpdateCounters();
  void VacuumDatabaseIfNecessary();

  // Points at the member itself, so changes made through it count at once; the pointer is valid as
  // long as this catalog lives.
  DeltaCounters *delta_counters() { return &delta_counters_; }

 protected:
  // CatalogDatabase asserts read_write() before it creates tables, upgrades the schema or
  // compacts, so those steps need this mode.
  virtual CatalogDatabase::OpenMode DatabaseOpenMode() const {
    return CatalogDatabase::kOpenReadWrite;
  }
  virtual void InitPreparedStatements();
  virtual void FinalizePreparedStatements();

  void SetDirty();

 private:
  void MoveToNestedRecursively(const std::string &directory,
                               WritableCatalog *new_nested_catalog,
                               std::vector<std::string> *grand_child_mountpoints);
  void MoveCatalogsToNested(const std::vector<std::string> &nested_catalogs,
                            WritableCatalog *new_nested_catalog);
  void MoveFileChunksToNested(const std::string &full_path,
                              const shash::Algorithms algorithm,
                              WritableCatalog *new_nested_catalog);
  void CopyToParent();
  void CopyCatalogsToParent();

  SqlDirentInsert *sql_insert_;
  SqlDirentUnlink *sql_unlink_;
  SqlDirentTouch *sql_touch_;
  SqlDirentUpdate *sql_update_;
  SqlChunkInsert *sql_chunk_insert_;
  SqlChunksRemove *sql_chunks_remove_;
  SqlChunksCount *sql_chunks_count_;
  SqlMaxHardlinkGroup *sql_max_link_id_;
  SqlIncLinkcount *sql_inc_linkcount_;

  bool dirty_;
  DeltaCounters delta_counters_;
  std::atomic<int32_t> dirty_children_;
};

}  // namespace catalog

#endif  // KELVO_CATALOG_RW_H_
