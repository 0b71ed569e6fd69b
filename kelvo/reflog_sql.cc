/*
 * Defines the table of the reference log and the SQL that reads and changes it. The constructors
 * fix the statement text, the Bind methods fill its parameters by position counted from 1, and the
 * Retrieve methods read result columns counted from 0. Reordering a query therefore means changing
 * the matching indexes too. The numbers of ReferenceType are written to the file, so existing ones
 * must keep their meaning.
 */
#include "kelvo/reflog_sql.h"

#include <stdint.h>
#include <time.h>

#include <cassert>
#include <limits>
#include <string>

#include "kelvo/util/string.h"

const float ReflogDatabase::kLatestSchema = 1.0f;
const float ReflogDatabase::kLatestSupportedSchema = 1.0f;
const unsigned ReflogDatabase::kLatestSchemaRevision = 0;
const std::string ReflogDatabase::kFqrnKey = "fqrn";

// The hash alone is the primary key, so a hash has at most one row whatever its type. The
// replacing insert and the check in RetrieveAnswer both depend on this.
bool ReflogDatabase::CreateEmptyDatabase() {
  assert(read_write());
  return sqlite::Sql(sqlite_db(),
                     "CREATE TABLE refs (hash TEXT, type INTEGER, "
                     "timestamp INTEGER, "
                     "CONSTRAINT pk_refs PRIMARY KEY (hash));")
      .Execute();
}

bool ReflogDatabase::CheckSchemaCompatibility() {
  // No revision but 0 exists; a later one would need an upgrade path that
  // this code does not know, so it is refused like a foreign schema.
  return IsEqualSchema(schema_version(), kLatestSupportedSchema) &&
         (schema_revision() == kLatestSchemaRevision);
}

// Changes nothing in the file; it reports whether the revision is already the current one.
bool ReflogDatabase::LiveSchemaUpgradeIfNecessary() {
  return schema_revision() == kLatestSchemaRevision;
}

bool ReflogDatabase::InsertInitialValues(const std::string &repo_name) {
  assert(read_write());
  return SetProperty(kFqrnKey, repo_name);
}

// The switch has no default, so compilers can warn when a new enumerator is not handled. A value
// outside the enum reaches the assert, or yields kSuffixNone where asserts are compiled out.
shash::Suffix SqlReflog::ToSuffix(const ReferenceType type) {
  switch (type) {
    case kRefCatalog:
      return shash::kSuffixCatalog;
    case kRefCertificate:
      return shash::kSuffixCertificate;
    case kRefHistory:
      return shash::kSuffixHistory;
    case kRefMetainfo:
      return shash::kSuffixMetainfo;
  }
  assert(false && "unknown reference type");
  return shash::kSuffixNone;
}

namespace {

// Expands to "INSERT OR REPLACE INTO refs (hash, type, timestamp) VALUES (:hash, :type,
// :timestamp);". The field list and the placeholders must keep the same order, which is also the
// order of the indexes in BindReference.
std::string ExpandInsert() {
  const std::string tmpl =
      "INSERT OR REPLACE INTO refs (@DB_FIELDS@) VALUES (@DB_PLACEHOLDERS@);";
  return ReplaceAll(ReplaceAll(tmpl, "@DB_FIELDS@", "hash, type, timestamp"),
                    "@DB_PLACEHOLDERS@", ":hash, :type, :timestamp");
}

}  // anonymous namespace

SqlInsertReference::SqlInsertReference(const ReflogDatabase *database) {
  // Expanded once and kept until the program ends, so the text is still there when the statement
  // is compiled at its first use.
  static const std::string kStatement = ExpandInsert();
  DeferredInit(database, kStatement.c_str());
}

bool SqlInsertReference::BindReference(const shash::Any &reference_hash,
                                       const ReferenceType type) {
  // ToString returns a temporary that is gone before the statement executes, hence the transient
  // binding, for which SQLite keeps its own copy.
  return BindTextTransient(1, reference_hash.ToString()) &&
         BindInt64(2, static_cast<sqlite3_int64>(type)) &&
         BindInt64(3, static_cast<sqlite3_int64>(time(NULL)));
}

SqlCountReferences::SqlCountReferences(const ReflogDatabase *database) {
  DeferredInit(database, "SELECT count(*) as count FROM refs;");
}

uint64_t SqlCountReferences::RetrieveCount() {
  return static_cast<uint64_t>(RetrieveInt64(0));
}

// The comparison is strict: with rows stamped 100, 200 and 300, a bound of 300 lists 200 and then
// 100. Stamps are whole seconds, and the order of rows with equal stamps is not defined.
SqlListReferences::SqlListReferences(const ReflogDatabase *database) {
  DeferredInit(database,
               "SELECT hash, type FROM refs WHERE type = :type AND "
               "timestamp < :timestamp ORDER BY timestamp DESC;");
}

bool SqlListReferences::BindType(const ReferenceType type) {
  return BindInt64(1, static_cast<sqlite3_int64>(type));
}

bool SqlListReferences::BindOlderThan(const uint64_t timestamp) {
  // SQLite integers are signed. Cast directly, the largest unsigned value would become -1, and no
  // row with a normal time stamp is below that, so Reflog::List would come back empty.
  const uint64_t kMaxSigned =
      static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  const int64_t bound =
      (timestamp > kMaxSigned) ? std::numeric_limits<int64_t>::max()
                               : static_cast<int64_t>(timestamp);
  return BindInt64(2, bound);
}

shash::Any SqlListReferences::RetrieveHash() const {
  const std::string hash_text = RetrieveString(0);
  // The suffix is rebuilt from the type column, so the query must select the type although it also
  // filters by it.
  const ReferenceType type = static_cast<ReferenceType>(RetrieveInt64(1));
  return shash::MkFromHexPtr(shash::HexPtr(hash_text), ToSuffix(type));
}

SqlRemoveReference::SqlRemoveReference(const ReflogDatabase *database) {
  DeferredInit(database, "DELETE FROM refs WHERE hash = :hash AND type = :type;");
}

bool SqlRemoveReference::BindReference(const shash::Any &reference_hash,
                                       const ReferenceType type) {
  return BindTextTransient(1, reference_hash.ToString()) &&
         BindInt64(2, static_cast<sqlite3_int64>(type));
}

// Here the type is parameter 1 and the hash parameter 2, the reverse of the insert and remove
// statements, and BindReference follows that order.
SqlContainsReference::SqlContainsReference(const ReflogDatabase *database) {
  DeferredInit(database,
               "SELECT count(*) as answer FROM refs WHERE type = :type "
               "  AND hash = :hash");
}

bool SqlContainsReference::BindReference(const shash::Any &reference_hash,
                                         const ReferenceType type) {
  return BindInt64(1, static_cast<sqlite3_int64>(type)) &&
         BindTextTransient(2, reference_hash.ToString());
}

bool SqlContainsReference::RetrieveAnswer() {
  const int64_t count = RetrieveInt64(0);
  // More than one match is impossible while the hash is the primary key.
  assert(count == 0 || count == 1);
  return count == 1;
}

SqlGetTimestamp::SqlGetTimestamp(const ReflogDatabase *database) {
  DeferredInit(database,
               "SELECT timestamp FROM refs WHERE type = :type "
               "  AND hash = :hash");
}

bool SqlGetTimestamp::BindReference(const shash::Any &reference_hash,
                                    const ReferenceType type) {
  return BindInt64(1, static_cast<sqlite3_int64>(type)) &&
         BindTextTransient(2, reference_hash.ToString());
}

// Valid only after FetchRow returned true, since an unknown hash gives no row to read.
uint64_t SqlGetTimestamp::RetrieveTimestamp() {
  return static_cast<uint64_t>(RetrieveInt64(0));
}
