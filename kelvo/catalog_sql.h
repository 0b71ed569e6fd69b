#ifndef KELVO_CATALOG_SQL_H_
#define KELVO_CATALOG_SQL_H_

#include <stdint.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/file_chunk.h"
#include "kelvo/shortstring.h"
#include "kelvo/sql.h"
#include "kelvo/xattr.h"

namespace catalog {

// Set by the client at start: owner and permissions presented for every entry
// read, and whether variables in symbolic links stay as they are.
extern bool g_claim_ownership;
extern uid_t g_uid;
extern gid_t g_gid;
extern bool g_world_readable;
extern bool g_raw_symlinks;

class DeltaCounters;
class Catalog;

// One catalog file: entries, chunks, nested catalogs, bind mountpoints and
// statistics of one subtree of the repository.
class CatalogDatabase : public sqlite::Database<CatalogDatabase> {
  friend class sqlite::Database<CatalogDatabase>;

 public:
  static const float kLatestSchema;
  static const float kLatestSupportedSchema;
  static const unsigned kLatestSchemaRevision;

  // Hooks of the database template.
  bool CreateEmptyDatabase();
  bool CheckSchemaCompatibility();
  bool LiveSchemaUpgradeIfNecessary();
  bool CompactDatabase() const;

  // Fills a freshly created catalog: revision, flags, root entry, counters,
  // creation time. A negative root entry adds no row.
  bool InsertInitialValues(const std::string &root_path,
                           const bool volatile_content,
                           const std::string &voms_authz,
                           const DirectoryEntry &root_entry);

  // Share of row ids without a row; 0.0 when it cannot be determined.
  double GetRowIdWasteRatio() const;
  bool SetVOMSAuthz(const std::string &voms_authz);

  // Overrides what the file says, for generations told apart by their tables.
  void EnforceSchema(const float version, const unsigned revision) {
    set_schema_version(version);
    set_schema_revision(revision);
  }

 protected:
  CatalogDatabase(const std::string &filename, const OpenMode open_mode)
      : sqlite::Database<CatalogDatabase>(filename, open_mode) {}

 private:
  // Runs the statements of one upgrade step and stores the new revision in
  // one transaction; on failure nothing of the step remains.
  bool UpgradeStep(const unsigned to_revision, const char *const *statements,
                   const unsigned num_statements);
  bool ExecuteOneOff(const char *statement) const;
};

// Base of the catalog statements: binding and reading of content hashes and
// path hashes.
class SqlCatalog : public sqlite::Sql {
 public:
  SqlCatalog(const CatalogDatabase &database, const std::string &statement) {
    Init(database.sqlite_db(), statement);
  }

  bool BindMd5(const int idx_high, const int idx_low, const shash::Md5 &hash) {
    const std::pair<uint64_t, uint64_t> words = hash.ToIntPair();
    return BindInt64(idx_high, static_cast<sqlite3_int64>(words.first)) &&
           BindInt64(idx_low, static_cast<sqlite3_int64>(words.second));
  }

  shash::Md5 RetrieveMd5(const int idx_high, const int idx_low) const {
    return shash::Md5(static_cast<uint64_t>(RetrieveInt64(idx_high)),
                      static_cast<uint64_t>(RetrieveInt64(idx_low)));
  }

  // Bound in place: the hash must outlive the execution.
  bool BindHashBlob(const int idx_column, const shash::Any &hash) {
    if (hash.IsNull()) return BindNull(idx_column);
    return BindBlob(idx_column, hash.digest, hash.GetDigestSize());
  }

  shash::Any RetrieveHashBlob(const int idx_column,
                              const shash::Algorithms hash_algo,
                              const shash::Suffix hash_suffix =
                                  shash::kSuffixNone) const;
  shash::Any RetrieveHashHex(const int idx_column,
                             const shash::Suffix hash_suffix =
                                 shash::kSuffixNone) const;

 protected:
  SqlCatalog() : sqlite::Sql() {}
};

// The statistics counters.
class SqlGetCounter : public SqlCatalog {
 public:
  explicit SqlGetCounter(const CatalogDatabase &database);
  bool BindCounter(const std::string &counter);
  uint64_t GetCounter() const;

 private:
  // Files before the statistics table read every counter as 0.
  bool compat_;
};

// Every stored counter in one pass, as name and value.
class SqlListCounters : public SqlCatalog {
 public:
  explicit SqlListCounters(const CatalogDatabase &database);
  // Files before the statistics table store none.
  bool HasTable() const { return !compat_; }
  std::string GetName() const;
  uint64_t GetCounter() const;

 private:
  bool compat_;
};

class SqlUpdateCounter : public SqlCatalog {
 public:
  explicit SqlUpdateCounter(const CatalogDatabase &database);
  bool BindCounter(const std::string &counter);
  bool BindDelta(const int64_t delta);
};

class SqlCreateCounter : public SqlCatalog {
 public:
  explicit SqlCreateCounter(const CatalogDatabase &database);
  bool BindCounter(const std::string &counter);
  bool BindInitialValue(const int64_t value);
};

// Flag constants and conversions between entries and row values.
class SqlDirent : public SqlCatalog {
 public:
  static const int kFlagDir = 1;
  static const int kFlagDirNestedMountpoint = 2;
  static const int kFlagFile = 4;
  static const int kFlagLink = 8;
  static const int kFlagFileSpecial = 16;
  static const int kFlagDirNestedRoot = 32;
  static const int kFlagFileChunk = 64;
  static const int kFlagFileExternal = 128;
  // Bits 8-10: content-hash algorithm minus 1; bits 11-13: compression.
  static const int kFlagPosHash = 8;
  static const int kFlagPosCompression = 11;
  static const int kFlagDirBindMountpoint = 0x4000;
  static const int kFlagHidden = 0x8000;
  static const int kFlagDirectIo = 0x10000;

  unsigned CreateDatabaseFlags(const DirectoryEntry &entry) const;
  void StoreHashAlgorithm(const shash::Algorithms algo, unsigned *flags) const;
  // kAny for a field that names no algorithm (a damaged row).
  shash::Algorithms RetrieveHashAlgorithm(const unsigned flags) const;
  zlib::Algorithms RetrieveCompressionAlgorithm(const unsigned flags) const;

  uint64_t MakeHardlinks(const uint32_t hardlink_group,
                         const uint32_t linkcount) const;
  uint32_t Hardlinks2Linkcount(const uint64_t hardlinks) const;
  uint32_t Hardlinks2HardlinkGroup(const uint64_t hardlinks) const;

  // Replaces $(NAME) and $(NAME:-default) by the environment's values.
  void ExpandSymlink(LinkString *raw_symlink) const;

 protected:
  SqlDirent() {}
};

// Writes whole entries; hash, name and symlink are bound in place, so the
// entry must outlive the execution.
class SqlDirentWrite : public SqlDirent {
 public:
  virtual ~SqlDirentWrite() {}
  virtual bool BindDirent(const DirectoryEntry &entry) = 0;

  // False when the list is beyond what the packed form can hold.
  bool BindXattr(const XattrList &xattrs);
  bool BindXattrEmpty();

 protected:
  SqlDirentWrite() {}
  bool BindDirentFields(const int hash_idx, const int hardlinks_idx,
                        const int size_idx, const int mode_idx,
                        const int mtime_idx, const int mtimens_idx,
                        const int flags_idx, const int name_idx,
                        const int symlink_idx, const int uid_idx,
                        const int gid_idx, const DirectoryEntry &entry);
};

class SqlDirentInsert : public SqlDirentWrite {
 public:
  explicit SqlDirentInsert(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
  bool BindParentPathHash(const shash::Md5 &hash);
  virtual bool BindDirent(const DirectoryEntry &entry);
};

class SqlDirentUpdate : public SqlDirentWrite {
 public:
  explicit SqlDirentUpdate(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
  virtual bool BindDirent(const DirectoryEntry &entry);
};

// Base of the statements that return whole entries; the column set follows
// the schema of the file.
class SqlLookup : public SqlDirent {
 public:
  // The entry of the current row; valid after a successful FetchRow.
  DirectoryEntry GetDirent(const Catalog *catalog,
                           const bool expand_symlink = true) const;
  shash::Md5 GetPathHash() const;
  shash::Md5 GetParentPathHash() const;

 protected:
  SqlLookup() {}
  // The template's text for the database's schema, composed once per
  // process; the four statics belong to the caller.
  static const char *ChooseText(const CatalogDatabase &database,
                                const std::string *texts);
  static void ComposeTexts(const char *statement_template,
                           std::string *texts);
};

class SqlListing : public SqlLookup {
 public:
  explicit SqlListing(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
};

class SqlLookupPathHash : public SqlLookup {
 public:
  explicit SqlLookupPathHash(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
};

class SqlLookupInode : public SqlLookup {
 public:
  explicit SqlLookupInode(const CatalogDatabase &database);
  bool BindRowId(const uint64_t inode);
};

// Nested-catalog mountpoints that still have children in this catalog.
class SqlLookupDanglingMountpoints : public SqlLookup {
 public:
  explicit SqlLookupDanglingMountpoints(const CatalogDatabase &database);
};

// Rewrites the metadata of a row, keeping its flags and hard links.
class SqlDirentTouch : public SqlCatalog {
 public:
  explicit SqlDirentTouch(const CatalogDatabase &database);
  bool BindDirentBase(const DirectoryEntryBase &entry);
  bool BindPathHash(const shash::Md5 &hash);
  bool BindXattr(const XattrList &xattrs);
  bool BindXattrEmpty();
};

class SqlDirentUnlink : public SqlCatalog {
 public:
  explicit SqlDirentUnlink(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
};

// Changes the link count of every member of a hard-link group.
class SqlIncLinkcount : public SqlCatalog {
 public:
  explicit SqlIncLinkcount(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
  bool BindDelta(const int delta);
};

class SqlMaxHardlinkGroup : public SqlCatalog {
 public:
  explicit SqlMaxHardlinkGroup(const CatalogDatabase &database);
  uint32_t GetMaxGroupId() const;
};

class SqlLookupXattrs : public SqlCatalog {
 public:
  explicit SqlLookupXattrs(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
  // An empty list for NULL or for a blob that cannot be unpacked.
  XattrList GetXattrs();
};

// Nested catalogs and bind mountpoints; the texts follow the schema.
class SqlNestedCatalogLookup : public SqlCatalog {
 public:
  explicit SqlNestedCatalogLookup(const CatalogDatabase &database);
  // In place: the path must outlive the execution.
  bool BindSearchPath(const PathString &path);
  shash::Any GetContentHash() const;
  uint64_t GetSize() const;
};

class SqlNestedCatalogListing : public SqlCatalog {
 public:
  explicit SqlNestedCatalogListing(const CatalogDatabase &database);
  PathString GetPath() const;
  shash::Any GetContentHash() const;
  uint64_t GetSize() const;
};

class SqlOwnNestedCatalogListing : public SqlCatalog {
 public:
  explicit SqlOwnNestedCatalogListing(const CatalogDatabase &database);
  PathString GetPath() const;
  shash::Any GetContentHash() const;
  uint64_t GetSize() const;
};

class SqlChunkInsert : public SqlCatalog {
 public:
  explicit SqlChunkInsert(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
  // The chunk's hash is bound in place.
  bool BindFileChunk(const FileChunk &chunk);
};

class SqlChunksRemove : public SqlCatalog {
 public:
  explicit SqlChunksRemove(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
};

class SqlChunksListing : public SqlCatalog {
 public:
  explicit SqlChunksListing(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
  // The chunk table keeps no algorithm: the file's entry tells it.
  FileChunk GetFileChunk(const shash::Algorithms interpret_hash_as) const;
};

class SqlChunksCount : public SqlCatalog {
 public:
  explicit SqlChunksCount(const CatalogDatabase &database);
  bool BindPathHash(const shash::Md5 &hash);
  int GetChunkCount() const;
};

// Every distinct content object that is not external data.
class SqlAllChunks : public SqlCatalog {
 public:
  explicit SqlAllChunks(const CatalogDatabase &database);
  // Prepared here rather than with the catalog: few catalogs are ever
  // listed, and this statement is the dearest one to prepare.
  bool Open() {
    LazyInit();
    return true;
  }
  bool Next(shash::Any *hash, zlib::Algorithms *compression_alg);
  bool Close() { return Reset(); }

 private:
  std::string text_;
};

class SqlListContentHashes : public SqlDirent {
 public:
  explicit SqlListContentHashes(const CatalogDatabase &database);
  shash::Any GetHash() const;
};

}  // namespace catalog

#endif  // KELVO_CATALOG_SQL_H_
