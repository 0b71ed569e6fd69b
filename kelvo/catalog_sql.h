#ifndef KELVO_CATALOG_SQL_H_
#define KELVO_CATALOG_SQL_H_

#include <stdint.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/sql.h"

namespace catalog {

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

  // Share of row ids without a row; 0.0 when it cannot be determined.
  double GetRowIdWasteRatio() const;
  bool SetVOMSAuthz(const std::string &voms_authz);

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

}  // namespace catalog

#endif  // KELVO_CATALOG_SQL_H_
