#include "kelvo/catalog_sql.h"

#include <cassert>
#include <cstring>

#include "kelvo/util/logging.h"

namespace catalog {

const float CatalogDatabase::kLatestSchema = 2.5;
const float CatalogDatabase::kLatestSupportedSchema = 2.5;
const unsigned CatalogDatabase::kLatestSchemaRevision = 7;

namespace {

const char *kCreateTables[] = {
    "CREATE TABLE catalog (md5path_1 INTEGER, md5path_2 INTEGER, "
    "parent_1 INTEGER, parent_2 INTEGER, hardlinks INTEGER, hash BLOB, "
    "size INTEGER, mode INTEGER, mtime INTEGER, mtimens INTEGER, "
    "flags INTEGER, name TEXT, symlink TEXT, uid INTEGER, gid INTEGER, "
    "xattr BLOB,  CONSTRAINT pk_catalog PRIMARY KEY (md5path_1, md5path_2));",

    "CREATE INDEX idx_catalog_parent ON catalog (parent_1, parent_2);",

    "CREATE TABLE chunks (md5path_1 INTEGER, md5path_2 INTEGER, "
    "offset INTEGER, size INTEGER,  hash BLOB,  CONSTRAINT pk_chunks "
    "PRIMARY KEY (md5path_1, md5path_2, offset, size),  "
    "FOREIGN KEY (md5path_1, md5path_2) REFERENCES    "
    "catalog(md5path_1, md5path_2));",

    "CREATE TABLE nested_catalogs (path TEXT, sha1 TEXT, size INTEGER, "
    "CONSTRAINT pk_nested_catalogs PRIMARY KEY (path));",

    "CREATE TABLE bind_mountpoints (path TEXT, sha1 TEXT, size INTEGER, "
    "CONSTRAINT pk_bind_mountpoints PRIMARY KEY (path));",

    "CREATE TABLE statistics (counter TEXT, value INTEGER, "
    "CONSTRAINT pk_statistics PRIMARY KEY (counter));",
};

const char *kUpgradeTo1[] = {
    "ALTER TABLE nested_catalogs ADD size INTEGER;",
};
const char *kUpgradeTo2[] = {
    "ALTER TABLE catalog ADD xattr BLOB;",
    "INSERT INTO statistics (counter, value) VALUES ('self_xattr', 0);",
    "INSERT INTO statistics (counter, value) VALUES ('subtree_xattr', 0);",
};
const char *kUpgradeTo3[] = {
    "INSERT INTO statistics (counter, value) VALUES ('self_external', 0);",
    "INSERT INTO statistics (counter, value) VALUES "
    "('self_external_file_size', 0);",
    "INSERT INTO statistics (counter, value) VALUES ('subtree_external', 0);",
    "INSERT INTO statistics (counter, value) VALUES "
    "('subtree_external_file_size', 0);",
};
const char *kUpgradeTo4[] = {
    "CREATE TABLE bind_mountpoints (path TEXT, sha1 TEXT, size INTEGER, "
    "CONSTRAINT pk_bind_mountpoints PRIMARY KEY (path));",
};
const char *kUpgradeTo5[] = {
    "INSERT INTO statistics (counter, value) VALUES ('self_special', 0);",
    "INSERT INTO statistics (counter, value) VALUES ('subtree_special', 0);",
};
const char *kUpgradeTo7[] = {
    "ALTER TABLE catalog ADD mtimens INTEGER;",
};

struct UpgradeStepSpec {
  unsigned to_revision;
  const char *const *statements;
  unsigned num_statements;
};

const UpgradeStepSpec kUpgradeSteps[] = {
    {1, kUpgradeTo1, sizeof(kUpgradeTo1) / sizeof(kUpgradeTo1[0])},
    {2, kUpgradeTo2, sizeof(kUpgradeTo2) / sizeof(kUpgradeTo2[0])},
    {3, kUpgradeTo3, sizeof(kUpgradeTo3) / sizeof(kUpgradeTo3[0])},
    {4, kUpgradeTo4, sizeof(kUpgradeTo4) / sizeof(kUpgradeTo4[0])},
    {5, kUpgradeTo5, sizeof(kUpgradeTo5) / sizeof(kUpgradeTo5[0])},
    {6, NULL, 0},
    {7, kUpgradeTo7, sizeof(kUpgradeTo7) / sizeof(kUpgradeTo7[0])},
};

}  // anonymous namespace

bool CatalogDatabase::ExecuteOneOff(const char *statement) const {
  return SqlCatalog(*this, statement).Execute();
}

bool CatalogDatabase::CreateEmptyDatabase() {
  assert(read_write());
  for (unsigned i = 0; i < sizeof(kCreateTables) / sizeof(kCreateTables[0]);
       ++i) {
    if (!ExecuteOneOff(kCreateTables[i])) {
      PrintSqlError("failed to create catalog database tables.");
      return false;
    }
  }
  return true;
}

bool CatalogDatabase::CheckSchemaCompatibility() {
  const double version = schema_version();
  return (version < 2.0 - 0.0005f) ||
         IsEqualSchema(schema_version(), kLatestSupportedSchema) ||
         IsEqualSchema(schema_version(), 2.4f);
}

bool CatalogDatabase::UpgradeStep(const unsigned to_revision,
                                  const char *const *statements,
                                  const unsigned num_statements) {
  const unsigned from_revision = schema_revision();
  if (!BeginTransaction()) return false;

  bool success = true;
  for (unsigned i = 0; success && (i < num_statements); ++i)
    success = ExecuteOneOff(statements[i]);
  if (success) {
    set_schema_revision(to_revision);
    success = StoreSchemaRevision() && CommitTransaction();
  }
  if (!success) {
    // Undo the half-done step, so that the next read-write open starts it
    // again from the revision stored in the file.
    ExecuteOneOff("ROLLBACK;");
    set_schema_revision(from_revision);
    LogKelvo(kLogCatalog, kLogDebug,
             "failed to upgrade catalog %s from revision %u to %u: %s",
             filename().c_str(), from_revision, to_revision,
             GetLastErrorMsg().c_str());
  }
  return success;
}

bool CatalogDatabase::LiveSchemaUpgradeIfNecessary() {
  assert(read_write());
  if (!IsEqualSchema(schema_version(), 2.5f)) return true;

  for (unsigned i = 0; i < sizeof(kUpgradeSteps) / sizeof(kUpgradeSteps[0]);
       ++i) {
    const UpgradeStepSpec &step = kUpgradeSteps[i];
    if (schema_revision() != step.to_revision - 1) continue;
    if (!UpgradeStep(step.to_revision, step.statements, step.num_statements))
      return false;
  }
  return true;
}

bool CatalogDatabase::CompactDatabase() const {
  assert(read_write());
  const bool success =
      ExecuteOneOff("PRAGMA foreign_keys = OFF;") && BeginTransaction() &&
      ExecuteOneOff("CREATE TEMPORARY TABLE duplicate AS "
                    "  SELECT * FROM catalog "
                    "  ORDER BY rowid ASC;") &&
      ExecuteOneOff("DELETE FROM catalog;") &&
      ExecuteOneOff("INSERT INTO catalog "
                    "  SELECT * FROM duplicate "
                    "  ORDER BY rowid") &&
      ExecuteOneOff("DROP TABLE duplicate;") && CommitTransaction() &&
      ExecuteOneOff("PRAGMA foreign_keys = ON;");
  if (!success) {
    // Leave the file as it was, with foreign keys back on. Without an open
    // transaction the rollback fails harmlessly.
    ExecuteOneOff("ROLLBACK;");
    ExecuteOneOff("DROP TABLE IF EXISTS temp.duplicate;");
    ExecuteOneOff("PRAGMA foreign_keys = ON;");
  }
  return success;
}

double CatalogDatabase::GetRowIdWasteRatio() const {
  SqlCatalog rowid_waste_ratio_query(
      *this,
      "SELECT 1.0 - CAST(COUNT(*) AS DOUBLE) / MAX(rowid) "
      "AS ratio FROM catalog;");
  if (!rowid_waste_ratio_query.FetchRow()) {
    LogKelvo(kLogCatalog, kLogDebug, "failed to read row id waste of %s: %s",
             filename().c_str(), GetLastErrorMsg().c_str());
    return 0.0;
  }
  return rowid_waste_ratio_query.RetrieveDouble(0);
}

bool CatalogDatabase::SetVOMSAuthz(const std::string &voms_authz) {
  return SetProperty("voms_authz", voms_authz);
}

shash::Any SqlCatalog::RetrieveHashBlob(const int idx_column,
                                        const shash::Algorithms hash_algo,
                                        const shash::Suffix hash_suffix) const {
  const unsigned char *buffer =
      static_cast<const unsigned char *>(RetrieveBlob(idx_column));
  const int byte_count = RetrieveBytes(idx_column);
  if ((buffer == NULL) || (byte_count <= 0)) return shash::Any(hash_algo);
  // A blob shorter than the digest is damaged: the remaining bytes stay 0.
  unsigned char digest[shash::kMaxDigestSize] = {0};
  const unsigned size = shash::kDigestSizes[hash_algo];
  memcpy(digest, buffer,
         (static_cast<unsigned>(byte_count) < size) ? byte_count : size);
  return shash::Any(hash_algo, digest, hash_suffix);
}

shash::Any SqlCatalog::RetrieveHashHex(const int idx_column,
                                       const shash::Suffix hash_suffix) const {
  const std::string hash_string = RetrieveString(idx_column);
  if (hash_string.empty()) return shash::Any();
  return shash::MkFromHexPtr(shash::HexPtr(hash_string), hash_suffix);
}

SqlGetCounter::SqlGetCounter(const CatalogDatabase &database) {
  static const char *stmt_ge_2_4 =
      "SELECT value from statistics WHERE counter = :counter;";
  static const char *stmt_lt_2_4 = "SELECT 0;";

  compat_ = static_cast<double>(database.schema_version()) < 2.4 - 0.0005f;
  DeferredInit(database.sqlite_db(), compat_ ? stmt_lt_2_4 : stmt_ge_2_4);
}

bool SqlGetCounter::BindCounter(const std::string &counter) {
  if (compat_) return true;
  return BindText(1, counter);
}

uint64_t SqlGetCounter::GetCounter() const {
  if (compat_) return 0;
  return static_cast<uint64_t>(RetrieveInt64(0));
}

SqlUpdateCounter::SqlUpdateCounter(const CatalogDatabase &database) {
  static const char *stmt =
      "UPDATE statistics SET value=value+:val WHERE counter=:counter;";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlUpdateCounter::BindCounter(const std::string &counter) {
  return BindText(2, counter);
}

bool SqlUpdateCounter::BindDelta(const int64_t delta) {
  return BindInt64(1, delta);
}

SqlCreateCounter::SqlCreateCounter(const CatalogDatabase &database) {
  static const char *stmt =
      "INSERT OR REPLACE INTO statistics (counter, value) "
      "VALUES (:counter, :value);";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlCreateCounter::BindCounter(const std::string &counter) {
  return BindText(1, counter);
}

bool SqlCreateCounter::BindInitialValue(const int64_t value) {
  return BindInt64(2, value);
}

}  // namespace catalog
