/*
 * Maps directory entries, file chunks, nested catalog references and statistics counters to rows
 * of an SQLite catalog and back. The CatalogDatabase methods create, fill, upgrade and compact the
 * file. In the statement classes the constructor sets the SQL text, often chosen by schema version
 * and revision, Bind methods fill parameters by number, and getters decode the fetched row; text,
 * numbers and getters must therefore change together. What SqlDirent packs into the flags and
 * hardlinks columns is unpacked again by SqlLookup and the hash listings. The g_ variables change
 * how entries are read, not what is stored.
 */
#include "kelvo/catalog_sql.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kelvo/catalog.h"
#include "kelvo/catalog_counters.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace catalog {

const float CatalogDatabase::kLatestSchema = 2.5;
const float CatalogDatabase::kLatestSupportedSchema = 2.5;
// Has to match both the last entry of kUpgradeSteps and the tables in kCreateTables.
const unsigned CatalogDatabase::kLatestSchemaRevision = 7;

namespace {

// Gives a new file the tables of revision 7 directly: the size column of step 1, xattr of step 2,
// bind_mountpoints of step 4 and mtimens of step 7 are already here. A new column needs a change
// here and an upgrade step, or new and upgraded files differ. Column order does differ, since
// ALTER TABLE appends at the end, so inserts and selects should name their columns.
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

// Rows that exist before the step get NULL as size, which SQLite converts to 0 when it is read as
// an integer.
const char *kUpgradeTo1[] = {
    "ALTER TABLE nested_catalogs ADD size INTEGER;",
};
// The counter rows have to be created because SqlUpdateCounter changes existing rows and adds
// none. A plain INSERT fails on a counter that is already there, so this step cannot run twice on
// one file; UpgradeStep's transaction keeps that from happening after a partial run.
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
// Existing rows get NULL here, which GetDirent reports as -1, meaning that no nanoseconds are
// known.
const char *kUpgradeTo7[] = {
    "ALTER TABLE catalog ADD mtimens INTEGER;",
};

// Describes the move from to_revision - 1 to to_revision. With num_statements 0 the statements
// pointer is not read and may be NULL.
struct UpgradeStepSpec {
  unsigned to_revision;
  const char *const *statements;
  unsigned num_statements;
};

// Must stay in ascending order without gaps, because LiveSchemaUpgradeIfNecessary walks the table
// once and applies a step when the file is exactly one revision behind it. Revision 6 changes no
// table; its step just stores the new number.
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

// The statement object lives for this one expression, so it is gone before the next statement of a
// sequence runs.
bool CatalogDatabase::ExecuteOneOff(const char *statement) const {
  return SqlCatalog(*this, statement).Execute();
}

// Runs the statements in array order, as the index needs the catalog table to exist. It opens no
// transaction of its own: tables made before a failure remain unless the caller rolls them back.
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

// Accepts versions below 2.0, 2.4 and 2.5, and refuses those between, such as 2.1. The margin of
// 0.0005 is there because the version is a float, which cannot hold most decimal fractions
// exactly.
bool CatalogDatabase::CheckSchemaCompatibility() {
  const double version = schema_version();
  return (version < 2.0 - 0.0005f) ||
         IsEqualSchema(schema_version(), kLatestSupportedSchema) ||
         IsEqualSchema(schema_version(), 2.4f);
}

// Runs one step as a unit: table changes and the new revision number are committed together, so
// the file cannot end up with the new columns under the old number or the reverse. SQLite can roll
// back ALTER TABLE and CREATE TABLE like ordinary writes.
bool CatalogDatabase::UpgradeStep(const unsigned to_revision,
                                  const char *const *statements,
                                  const unsigned num_statements) {
  const unsigned from_revision = schema_revision();
  // Nothing has changed yet at this point, so there is nothing to roll back.
  if (!BeginTransaction()) return false;

  bool success = true;
  // Stops at the first statement that fails; the remaining ones are skipped.
  for (unsigned i = 0; success && (i < num_statements); ++i)
    success = ExecuteOneOff(statements[i]);
  if (success) {
    // Set in memory first, because StoreSchemaRevision takes no argument and works from this
    // value.
    set_schema_revision(to_revision);
    success = StoreSchemaRevision() && CommitTransaction();
  }
  if (!success) {
    // Undo the half-done step, so that the next read-write open starts it
    // again from the revision stored in the file.
    ExecuteOneOff("ROLLBACK;");
    // The revision in memory has to go back as well: ChooseText and ChooseNestedText pick their
    // SQL by it and would otherwise name columns that the rollback removed.
    set_schema_revision(from_revision);
    LogKelvo(kLogCatalog, kLogDebug,
             "failed to upgrade catalog %s from revision %u to %u: %s",
             filename().c_str(), from_revision, to_revision,
             GetLastErrorMsg().c_str());
  }
  return success;
}

// Brings a 2.5 file to revision 7 in one pass. From revision 4, steps 1 to 4 are skipped, step 5
// matches as 5 - 1 = 4 and raises the revision to 5, which makes step 6 match, and then step 7. If
// a step fails, the earlier ones stay committed and a later call goes on from there.
bool CatalogDatabase::LiveSchemaUpgradeIfNecessary() {
  assert(read_write());
  // Files of another version are left as they are, which counts as success.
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

// Renumbers row ids without holes: the rows are parked in a temporary table, deleted and inserted
// again in their old order, so ids 1, 5, 9 become 1, 2, 3. Since GetDirent derives inodes from the
// row id, inodes change as well. SELECT * is fine here because the temporary table takes its
// column order from this very file.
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

// Measures the share of row ids that are unused: 75 rows with a highest id of 100 give 1 - 75/100
// = 0.25. In an empty table MAX is NULL, which makes the ratio NULL, and that reads as 0.0. A
// failed query also returns 0.0, so it looks the same as a file without waste.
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

// Reads a binary digest whose algorithm the caller must supply, as the blob does not name it. NULL
// or an empty blob gives a hash built from the algorithm alone, without hash_suffix.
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
  // Takes the smaller of the two lengths: a short blob is not read past its end, and a long one is
  // cut at the digest size.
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

// Files before 2.4 are not asked for statistics: a constant query takes the place of the real one,
// so callers can bind, fetch and read in the same way for old and new files.
SqlGetCounter::SqlGetCounter(const CatalogDatabase &database) {
  static const char *stmt_ge_2_4 =
      "SELECT value from statistics WHERE counter = :counter;";
  static const char *stmt_lt_2_4 = "SELECT 0;";

  compat_ = static_cast<double>(database.schema_version()) < 2.4 - 0.0005f;
  DeferredInit(database.sqlite_db(), compat_ ? stmt_lt_2_4 : stmt_ge_2_4);
}

bool SqlGetCounter::BindCounter(const std::string &counter) {
  // The constant query has no parameter, so binding to it would fail.
  if (compat_) return true;
  return BindText(1, counter);
}

uint64_t SqlGetCounter::GetCounter() const {
  if (compat_) return 0;
  return static_cast<uint64_t>(RetrieveInt64(0));
}

SqlListCounters::SqlListCounters(const CatalogDatabase &database) {
  static const char *stmt = "SELECT counter, value FROM statistics;";
  compat_ = static_cast<double>(database.schema_version()) < 2.4 - 0.0005f;
  if (!compat_) DeferredInit(database.sqlite_db(), stmt);
}

std::string SqlListCounters::GetName() const { return RetrieveString(0); }

uint64_t SqlListCounters::GetCounter() const {
  return static_cast<uint64_t>(RetrieveInt64(1));
}

// Adds a signed delta to the stored value instead of replacing it. A counter without a row matches
// nothing, and the statement still succeeds without storing the delta, so the row must have been
// created before.
SqlUpdateCounter::SqlUpdateCounter(const CatalogDatabase &database) {
  static const char *stmt =
      "UPDATE statistics SET value=value+:val WHERE counter=:counter;";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlUpdateCounter::BindCounter(const std::string &counter) {
  // The name is parameter 2 although it is the key, because :val comes first in the text.
  return BindText(2, counter);
}

bool SqlUpdateCounter::BindDelta(const int64_t delta) {
  return BindInt64(1, delta);
}

// Sets an absolute value, replacing the row if the counter already exists, whereas
// SqlUpdateCounter adds to it.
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

namespace catalog {

// When set, GetDirent reports g_uid and g_gid and skips MapUid and MapGid. Legacy rows have no
// owner columns and get these two values in either case.
bool g_claim_ownership = false;
uid_t g_uid = 0;
gid_t g_gid = 0;
// Makes GetDirent add read bits to the reported mode; the stored mode is unchanged.
bool g_world_readable = false;
// Overrides the expand_symlink argument of GetDirent, so variables in link targets stay
// unexpanded.
bool g_raw_symlinks = false;

// Fills a newly created file with its first properties, the root entry and the counters in one
// transaction. A negative root_entry means that no root row is written, and then the directory
// counter stays 0.
bool CatalogDatabase::InsertInitialValues(const std::string &root_path,
                                          const bool volatile_content,
                                          const std::string &voms_authz,
                                          const DirectoryEntry &root_entry) {
  assert(read_write());
  const shash::Md5 root_path_hash = shash::Md5(shash::AsciiPtr(root_path));
  const std::string parent_path =
      root_path.empty() ? std::string() : GetParentPath(root_path);
  // An empty root path gets the null hash as parent. Hashing an empty parent path would give the
  // root's own path hash, and SqlListing would then return the root as its own child.
  const shash::Md5 root_parent_hash =
      root_path.empty() ? shash::Md5() : shash::Md5(shash::AsciiPtr(parent_path));

  if (!BeginTransaction()) {
    PrintSqlError("failed to enter initial filling transaction");
    return false;
  }
  // Nothing half-filled stays behind a failure.
  bool success = false;
  // Runs once; break serves as the jump to the shared rollback below, so a new step must leave
  // through break and not through return.
  do {
    if (!SetProperty("revision", 0)) {
      PrintSqlError(
          "failed to insert default initial values into the newly created "
          "catalog tables.");
      break;
    }
    if (volatile_content && !SetProperty("volatile", 1)) {
      PrintSqlError(
          "failed to insert volatile flag into the newly created catalog "
          "tables.");
      break;
    }
    if (!voms_authz.empty() && !SetVOMSAuthz(voms_authz)) {
      PrintSqlError(
          "failed to insert VOMS authz flag into the newly created catalog "
          "tables.");
      break;
    }

    Counters counters;
    if (!root_entry.IsNegative()) {
      // The :xattr parameter is not bound here, and SQLite stores an unbound parameter as NULL, so
      // the root starts without extended attributes. The block scope ends the statement before the
      // commit.
      SqlDirentInsert sql_insert(*this);
      const bool retval = sql_insert.BindPathHash(root_path_hash) &&
                          sql_insert.BindParentPathHash(root_parent_hash) &&
                          sql_insert.BindDirent(root_entry) &&
                          sql_insert.Execute();
      if (!retval) {
        PrintSqlError("failed to insert root entry into newly created catalog.");
        break;
      }
      // Counts the row just inserted, so that the statistics agree with the table from the start.
      counters.self.directories = 1;
    }
    if (!counters.InsertIntoDatabase(*this)) {
      PrintSqlError("failed to insert initial catalog statistics counters.");
      break;
    }
    if (!root_path.empty() && !SetProperty("root_prefix", root_path)) {
      PrintSqlError("failed to store root prefix in the newly created catalog.");
      break;
    }
    if (!SetProperty("last_modified", static_cast<uint64_t>(time(NULL)))) {
      PrintSqlError("failed to store creation timestamp in the new catalog.");
      break;
    }
    if (!CommitTransaction()) {
      PrintSqlError("failed to commit initial filling transaction");
      break;
    }
    success = true;
  } while (false);

  // Also reached when the commit itself fails, so the connection is not left inside an open
  // transaction.
  if (!success) ExecuteOneOff("ROLLBACK;");
  return success;
}

// Packs an entry's type and properties into the flags column; GetDirent and the hash listings take
// them apart again.
unsigned SqlDirent::CreateDatabaseFlags(const DirectoryEntry &entry) const {
  unsigned database_flags = 0;

  // The three roles exclude one another: an entry for which several of the tests hold gets the
  // flag of the first.
  if (entry.IsNestedCatalogRoot())
    database_flags |= kFlagDirNestedRoot;
  else if (entry.IsNestedCatalogMountpoint())
    database_flags |= kFlagDirNestedMountpoint;
  else if (entry.IsBindMountpoint())
    database_flags |= kFlagDirBindMountpoint;

  if (entry.IsDirectory()) {
    database_flags |= kFlagDir;
  } else if (entry.IsLink()) {
    // Links and special files carry kFlagFile as well, so a test for that bit alone also matches
    // them. Regular files are what is left after the other tests, and just they store compression,
    // chunk, external and direct I/O bits.
    database_flags |= kFlagFile | kFlagLink;
  } else if (entry.IsSpecial()) {
    database_flags |= kFlagFile | kFlagFileSpecial;
  } else {
    database_flags |= entry.compression_algorithm() << kFlagPosCompression;
    database_flags |= kFlagFile;
    if (entry.IsChunkedFile()) database_flags |= kFlagFileChunk;
    if (entry.IsExternalFile()) database_flags |= kFlagFileExternal;
    if (entry.IsDirectIo()) database_flags |= kFlagDirectIo;
  }

  // A chunked file records its algorithm even when it has no checksum for the whole file, because
  // the chunks table has no algorithm column: SqlAllChunks and SqlListContentHashes take it from
  // these flags.
  if (!entry.checksum_ptr()->IsNull() || entry.IsChunkedFile())
    StoreHashAlgorithm(entry.checksum_ptr()->algorithm, &database_flags);

  if (entry.IsHidden()) database_flags |= kFlagHidden;
  return database_flags;
}

// ORs into the word without clearing the three bits first, so they must still be 0 when this is
// called.
void SqlDirent::StoreHashAlgorithm(const shash::Algorithms algo,
                                   unsigned *flags) const {
  assert(algo != shash::kAny);
  // The three bits hold algorithm - 1: MD5 has no place there.
  assert(algo != shash::kMd5);
  *flags |= (static_cast<unsigned>(algo) - 1) << kFlagPosHash;
}

shash::Algorithms SqlDirent::RetrieveHashAlgorithm(
    const unsigned flags) const {
  // Reverses StoreHashAlgorithm: stored bits 2 mean algorithm number 3. Three bits allow results
  // from 1 to 8, more than there may be algorithms, so numbers from kAny upwards become kAny
  // before the cast.
  const unsigned in_flags = ((flags >> kFlagPosHash) & 7) + 1;
  if (in_flags >= static_cast<unsigned>(shash::kAny)) return shash::kAny;
  return static_cast<shash::Algorithms>(in_flags);
}

zlib::Algorithms SqlDirent::RetrieveCompressionAlgorithm(
    const unsigned flags) const {
  return static_cast<zlib::Algorithms>((flags >> kFlagPosCompression) & 7);
}

// Keeps the group in the upper and the link count in the lower 32 bits: group 5 with 3 links gives
// 5 * 4294967296 + 3 = 21474836483. Adding to this number changes the link count, which
// SqlIncLinkcount relies on.
uint64_t SqlDirent::MakeHardlinks(const uint32_t hardlink_group,
                                  const uint32_t linkcount) const {
  assert(linkcount > 0);
  return (static_cast<uint64_t>(hardlink_group) << 32) | linkcount;
}

uint32_t SqlDirent::Hardlinks2Linkcount(const uint64_t hardlinks) const {
  return static_cast<uint32_t>(hardlinks & 0xFFFFFFFF);
}

uint32_t SqlDirent::Hardlinks2HardlinkGroup(const uint64_t hardlinks) const {
  return static_cast<uint32_t>(hardlinks >> 32);
}

// Replaces $(NAME) and $(NAME:-default) in a link target by environment variables. With ARCH
// unset, "/opt/$(ARCH:-x86)/lib" becomes "/opt/x86/lib"; with ARCH set to "arm" it becomes
// "/opt/arm/lib". An unset variable without a default disappears. Inserted values are not scanned
// again, so a variable whose value contains $(...) is not expanded further.
void SqlDirent::ExpandSymlink(LinkString *raw_symlink) const {
  const char *c = raw_symlink->GetChars();
  const char *cEnd = c + raw_symlink->GetLength();
  for (; c < cEnd; ++c) {
    if (*c == '$') break;
  }
  // Targets without a dollar sign are returned untouched, without building a second string.
  if (c == cEnd) return;

  LinkString result;
  for (c = raw_symlink->GetChars(); c < cEnd; ++c) {
    // Requires at least one character after "$(", so a target ending in "$(" is copied as plain
    // text.
    if ((*c == '$') && (c < cEnd - 2) && (*(c + 1) == '(')) {
      c += 2;
      const char *rpar = c;
      while (rpar < cEnd) {
        if (*rpar == ')') break;
        ++rpar;
      }
      if (rpar == cEnd) {
        // No closing parenthesis: the rest is ordinary text.
        result.Append("$(", 2);
        result.Append(c, 1);
        continue;
      }
      const std::string spec(c, rpar - c);
      std::string name = spec;
      std::string default_value;
      const size_t pos_default = spec.find(":-");
      if (pos_default != std::string::npos) {
        name = spec.substr(0, pos_default);
        default_value = spec.substr(pos_default + 2);
      }
      // The default applies when the variable is unset. A variable set to an empty value counts as
      // set and yields nothing, unlike ":-" in a shell.
      const char *value = getenv(name.c_str());
      if (value != NULL)
        result.Append(value, strlen(value));
      else
        result.Append(default_value.data(), default_value.length());
      // Leaves c on the closing parenthesis; the loop's own increment then moves past it.
      c = rpar;
      continue;
    }
    result.Append(c, 1);
  }
  raw_symlink->Assign(result);
}

// Shared by insert and update, whose texts number the same columns differently, hence the index
// arguments. Name and symlink are bound with SQLITE_STATIC, so SQLite keeps pointers into the
// entry: it must stay alive and unchanged until the statement has been executed.
bool SqlDirentWrite::BindDirentFields(
    const int hash_idx, const int hardlinks_idx, const int size_idx,
    const int mode_idx, const int mtime_idx, const int mtimens_idx,
    const int flags_idx, const int name_idx, const int symlink_idx,
    const int uid_idx, const int gid_idx, const DirectoryEntry &entry) {
  const uint64_t hardlinks =
      MakeHardlinks(entry.hardlink_group_, entry.linkcount_);

  // User and group ids go through uint32_t into a 64-bit integer, so an id such as 4294967294 is
  // stored as a positive number and not as -2.
  bool result =
      BindHashBlob(hash_idx, entry.checksum_) &&
      BindInt64(hardlinks_idx, static_cast<sqlite3_int64>(hardlinks)) &&
      BindInt64(size_idx, static_cast<sqlite3_int64>(entry.size_)) &&
      BindInt(mode_idx, entry.mode_) &&
      BindInt64(uid_idx, static_cast<uint32_t>(entry.uid_)) &&
      BindInt64(gid_idx, static_cast<uint32_t>(entry.gid_)) &&
      BindInt64(mtime_idx, entry.mtime_) &&
      BindInt(flags_idx, CreateDatabaseFlags(entry)) &&
      BindText(name_idx, entry.name_.GetChars(), entry.name_.GetLength(),
               SQLITE_STATIC) &&
      BindText(symlink_idx, entry.symlink_.GetChars(),
               entry.symlink_.GetLength(), SQLITE_STATIC);

  // A negative value means unknown and is stored as NULL; GetDirent turns NULL back into -1.
  const bool result_mtimens = (entry.mtime_ns_ < 0)
                                  ? BindNull(mtimens_idx)
                                  : BindInt(mtimens_idx, entry.mtime_ns_);
  return result && result_mtimens;
}

namespace {

// Packs the list into a blob copied by SQLite; NULL for an empty list.
bool BindXattrBlob(sqlite::Sql *sql, const int index, const XattrList &xattrs) {
  unsigned char *packed_xattrs;
  unsigned size;
  if (!xattrs.Serialize(&packed_xattrs, &size)) return false;
  if (packed_xattrs == NULL) return sql->BindNull(index);
  const bool result = sql->BindBlobTransient(index, packed_xattrs, size);
  free(packed_xattrs);
  return result;
}

}  // anonymous namespace

// Index 15 is the place of :xattr in the insert text. The update text has 13 parameters and none
// for xattr.
bool SqlDirentWrite::BindXattr(const XattrList &xattrs) {
  return BindXattrBlob(this, 15, xattrs);
}

bool SqlDirentWrite::BindXattrEmpty() { return BindNull(15); }

// SQLite numbers named parameters by first appearance: :md5_1 is 1, :hash is 5, :xattr is 15 and
// :mtimens is 16. Moving a name in the text shifts the numbers used by the Bind methods below. A
// path that already has a row makes the statement fail on the primary key.
SqlDirentInsert::SqlDirentInsert(const CatalogDatabase &database) {
  static const char *stmt =
      "INSERT INTO catalog "
      "(md5path_1, md5path_2, parent_1, parent_2, hash, hardlinks, size, mode,"
      "mtime, flags, name, symlink, uid, gid, xattr, mtimens) "
      "VALUES (:md5_1, :md5_2, :p_1, :p_2, :hash, :links, :size, :mode, :mtime,"
      " :flags, :name, :symlink, :uid, :gid, :xattr, :mtimens);";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlDirentInsert::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(1, 2, hash);
}

bool SqlDirentInsert::BindParentPathHash(const shash::Md5 &hash) {
  return BindMd5(3, 4, hash);
}

bool SqlDirentInsert::BindDirent(const DirectoryEntry &entry) {
  // The arguments follow the order hash, hardlinks, size, mode, mtime, mtimens and so on, which is
  // why 16 stands between 9 and 10.
  return BindDirentFields(5, 6, 7, 8, 9, 16, 10, 11, 12, 13, 14, entry);
}

// Rewrites a row except for its path hash, parent hash and xattr. A path without a row is no
// error: the statement succeeds and changes nothing.
SqlDirentUpdate::SqlDirentUpdate(const CatalogDatabase &database) {
  static const char *stmt =
      "UPDATE catalog "
      "SET hash = :hash, size = :size, mode = :mode, mtime = :mtime, "
      "flags = :flags, name = :name, symlink = :symlink, hardlinks = :hardlinks, "
      "uid = :uid, gid = :gid, mtimens = :mtimens "
      "WHERE (md5path_1 = :md5_1) AND (md5path_2 = :md5_2);";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlDirentUpdate::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(12, 13, hash);
}

bool SqlDirentUpdate::BindDirent(const DirectoryEntry &entry) {
  return BindDirentFields(1, 8, 2, 3, 4, 11, 5, 6, 7, 9, 10, entry);
}

// Leaves flags and hardlinks out, so the file type, chunk and hash algorithm bits stay as stored.
// The checksum written here is later decoded with those old algorithm bits and therefore has to
// use the same algorithm.
SqlDirentTouch::SqlDirentTouch(const CatalogDatabase &database) {
  static const char *stmt =
      "UPDATE catalog SET hash = :hash, size = :size, mode = :mode, "
      "mtime = :mtime, name = :name, symlink = :symlink, uid = :uid, "
      "gid = :gid, xattr = :xattr, mtimens = :mtimens "
      "WHERE (md5path_1 = :md5_1) AND (md5path_2 = :md5_2);";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlDirentTouch::BindDirentBase(const DirectoryEntryBase &entry) {
  const bool result =
      BindHashBlob(1, entry.checksum_) &&
      BindInt64(2, static_cast<sqlite3_int64>(entry.size_)) &&
      BindInt(3, entry.mode_) && BindInt64(4, entry.mtime_) &&
      BindText(5, entry.name_.GetChars(), entry.name_.GetLength(),
               SQLITE_STATIC) &&
      BindText(6, entry.symlink_.GetChars(), entry.symlink_.GetLength(),
               SQLITE_STATIC) &&
      BindInt64(7, static_cast<uint32_t>(entry.uid_)) &&
      BindInt64(8, static_cast<uint32_t>(entry.gid_));
  const bool result_mtimens = (entry.mtime_ns_ < 0)
                                  ? BindNull(10)
                                  : BindInt(10, entry.mtime_ns_);
  return result && result_mtimens;
}

bool SqlDirentTouch::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(11, 12, hash);
}

bool SqlDirentTouch::BindXattr(const XattrList &xattrs) {
  return BindXattrBlob(this, 9, xattrs);
}

bool SqlDirentTouch::BindXattrEmpty() { return BindNull(9); }

// Deletes the catalog row alone. While foreign keys are enforced, SQLite refuses this for a path
// that still has chunks, so SqlChunksRemove has to run first.
SqlDirentUnlink::SqlDirentUnlink(const CatalogDatabase &database) {
  static const char *stmt =
      "DELETE FROM catalog "
      "WHERE (md5path_1 = :md5_1) AND (md5path_2 = :md5_2);";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlDirentUnlink::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(1, 2, hash);
}

// Finds the members of a hardlink group by their equal hardlinks value, as group and link count
// are the same in each. For group 3 with 2 links the value is 12884901890, and a delta of 1 makes
// it 12884901891 in each matching row. The path must belong to a real group: in group 0, unrelated
// files with the same link count share one value and would change too.
SqlIncLinkcount::SqlIncLinkcount(const CatalogDatabase &database) {
  static const char *stmt =
      "UPDATE catalog SET hardlinks = hardlinks + :delta "
      "WHERE hardlinks = (SELECT hardlinks from catalog "
      "WHERE md5path_1 = :md5_1 AND md5path_2 = :md5_2);";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlIncLinkcount::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(2, 3, hash);
}

bool SqlIncLinkcount::BindDelta(const int delta) { return BindInt(1, delta); }

// The group sits in the upper half of the number, so the largest hardlinks value also holds the
// largest group. An empty table gives NULL, which reads as 0.
SqlMaxHardlinkGroup::SqlMaxHardlinkGroup(const CatalogDatabase &database) {
  DeferredInit(database.sqlite_db(), "SELECT max(hardlinks) FROM catalog;");
}

uint32_t SqlMaxHardlinkGroup::GetMaxGroupId() const {
  return static_cast<uint32_t>(static_cast<uint64_t>(RetrieveInt64(0)) >> 32);
}

SqlLookupXattrs::SqlLookupXattrs(const CatalogDatabase &database) {
  static const char *stmt =
      "SELECT xattr FROM catalog "
      "WHERE (md5path_1 = :md5_1) AND (md5path_2 = :md5_2);";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlLookupXattrs::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(1, 2, hash);
}

// Returns an empty list both for a row without attributes and for a blob that cannot be unpacked,
// so callers cannot tell the two apart. The result is a copy, as the unpacked list is freed on
// return.
XattrList SqlLookupXattrs::GetXattrs() {
  if (RetrieveType(0) == SQLITE_NULL) return XattrList();
  const unsigned char *packed =
      static_cast<const unsigned char *>(RetrieveBlob(0));
  const int size = RetrieveBytes(0);
  assert(size >= 0);
  UniquePtr<XattrList> xattrs(XattrList::Deserialize(packed, size));
  if (!xattrs.IsValid()) return XattrList();
  return *xattrs;
}

}  // namespace catalog

namespace catalog {

namespace {

// The values index the texts arrays of the three nested catalog statements, so those arrays must
// keep this order.
enum NestedTextKind {
  kNestedRev4 = 0,  // 2.5 revision 4 and above: with bind mountpoints
  kNestedRev1,      // 2.5 revisions 1 to 3: with sizes
  kNestedRev0,      // 2.5 revision 0, and every other version: no sizes
  kNestedV09,       // 0.9: neither paths nor hashes
};

// Each limit matches an upgrade step: size arrives with revision 1 and bind_mountpoints with
// revision 4. A query naming them on an older file would fail to compile. A 2.5 file at revision 2
// gets kNestedRev1, and a 2.4 file gets kNestedRev0 whatever its revision is.
NestedTextKind ChooseNestedText(const CatalogDatabase &database) {
  const float version = database.schema_version();
  if (database.IsEqualSchema(version, 2.5f)) {
    if (database.schema_revision() >= 4) return kNestedRev4;
    if (database.schema_revision() >= 1) return kNestedRev1;
    return kNestedRev0;
  }
  if ((version <= 2.4995f) && database.IsEqualSchema(version, 0.9f))
    return kNestedV09;
  return kNestedRev0;
}

// Damaged files may hold NULL where a hash is expected: read as no hash.
shash::Any NestedHash(const SqlCatalog &sql, const int idx_column) {
  if (sql.RetrieveType(idx_column) == SQLITE_NULL) return shash::Any();
  return sql.RetrieveHashHex(idx_column, shash::kSuffixCatalog);
}

PathString ColumnPath(const SqlCatalog &sql, const int idx_column) {
  const char *text = reinterpret_cast<const char *>(sql.RetrieveText(idx_column));
  if (text == NULL) return PathString();
  return PathString(text, strlen(text));
}

}  // anonymous namespace

// In the first text :path occurs twice but is one parameter to SQLite, so a single bind to index 1
// serves both halves. Where the file has no sizes, a constant 0 keeps the column count equal for
// GetSize.
SqlNestedCatalogLookup::SqlNestedCatalogLookup(
    const CatalogDatabase &database) {
  static const char *texts[] = {
      "SELECT sha1, size FROM nested_catalogs WHERE path=:path "
      "UNION ALL SELECT sha1, size FROM bind_mountpoints WHERE path=:path;",
      "SELECT sha1, size FROM nested_catalogs WHERE path=:path;",
      "SELECT sha1, 0 FROM nested_catalogs WHERE path=:path;",
      "SELECT '', 0 FROM nested_catalogs;",
  };
  DeferredInit(database.sqlite_db(), texts[ChooseNestedText(database)]);
}

// The characters are not copied, so path has to outlive the execution of the statement.
bool SqlNestedCatalogLookup::BindSearchPath(const PathString &path) {
  return BindText(1, path.GetChars(), path.GetLength(), SQLITE_STATIC);
}

shash::Any SqlNestedCatalogLookup::GetContentHash() const {
  return NestedHash(*this, 0);
}

uint64_t SqlNestedCatalogLookup::GetSize() const {
  return static_cast<uint64_t>(RetrieveInt64(1));
}

// From revision 4 on, lists bind mountpoints together with nested catalogs, and nothing in the row
// tells the two apart.
SqlNestedCatalogListing::SqlNestedCatalogListing(
    const CatalogDatabase &database) {
  static const char *texts[] = {
      "SELECT path, sha1, size FROM nested_catalogs "
      "UNION ALL SELECT path, sha1, size FROM bind_mountpoints;",
      "SELECT path, sha1, size FROM nested_catalogs;",
      "SELECT path, sha1, 0 FROM nested_catalogs;",
      "SELECT '', '', 0 FROM nested_catalogs;",
  };
  DeferredInit(database.sqlite_db(), texts[ChooseNestedText(database)]);
}

PathString SqlNestedCatalogListing::GetPath() const {
  return ColumnPath(*this, 0);
}

shash::Any SqlNestedCatalogListing::GetContentHash() const {
  return NestedHash(*this, 1);
}

uint64_t SqlNestedCatalogListing::GetSize() const {
  return static_cast<uint64_t>(RetrieveInt64(2));
}

// Leaves bind mountpoints out at each revision, so the first two texts are equal; both are kept so
// that NestedTextKind still works as index.
SqlOwnNestedCatalogListing::SqlOwnNestedCatalogListing(
    const CatalogDatabase &database) {
  static const char *texts[] = {
      "SELECT path, sha1, size FROM nested_catalogs;",
      "SELECT path, sha1, size FROM nested_catalogs;",
      "SELECT path, sha1, 0 FROM nested_catalogs;",
      "SELECT '', '', 0 FROM nested_catalogs;",
  };
  DeferredInit(database.sqlite_db(), texts[ChooseNestedText(database)]);
}

PathString SqlOwnNestedCatalogListing::GetPath() const {
  return ColumnPath(*this, 0);
}

shash::Any SqlOwnNestedCatalogListing::GetContentHash() const {
  return NestedHash(*this, 1);
}

uint64_t SqlOwnNestedCatalogListing::GetSize() const {
  return static_cast<uint64_t>(RetrieveInt64(2));
}

// The primary key covers path, offset and size, so inserting the same piece of a file twice fails.
SqlChunkInsert::SqlChunkInsert(const CatalogDatabase &database) {
  static const char *stmt =
      "INSERT INTO chunks (md5path_1, md5path_2, offset, size, hash) "
      "VALUES (:md5_1, :md5_2, :offset, :size, :hash);";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlChunkInsert::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(1, 2, hash);
}

bool SqlChunkInsert::BindFileChunk(const FileChunk &chunk) {
  return BindInt64(3, chunk.offset()) &&
         BindInt64(4, static_cast<sqlite3_int64>(chunk.size())) &&
         BindHashBlob(5, chunk.content_hash());
}

SqlChunksRemove::SqlChunksRemove(const CatalogDatabase &database) {
  static const char *stmt =
      "DELETE FROM chunks "
      "WHERE (md5path_1 = :md5_1) AND (md5path_2 = :md5_2);";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlChunksRemove::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(1, 2, hash);
}

// Sorted by offset, so that the chunks come in the order in which they make up the file.
SqlChunksListing::SqlChunksListing(const CatalogDatabase &database) {
  static const char *stmt =
      "SELECT offset, size, hash FROM chunks "
      "WHERE (md5path_1 = :md5_1) AND (md5path_2 = :md5_2) "
      "ORDER BY offset ASC;";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlChunksListing::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(1, 2, hash);
}

// The caller passes the algorithm because a chunk row does not store it; it comes from the flags
// of the file's catalog row.
FileChunk SqlChunksListing::GetFileChunk(
    const shash::Algorithms interpret_hash_as) const {
  return FileChunk(
      RetrieveHashBlob(2, interpret_hash_as, shash::kSuffixPartial),
      RetrieveInt64(0), static_cast<size_t>(RetrieveInt64(1)));
}

// An aggregate query yields one row even for a path without chunks, and the count is then 0.
SqlChunksCount::SqlChunksCount(const CatalogDatabase &database) {
  static const char *stmt =
      "SELECT count(*) FROM chunks "
      "WHERE (md5path_1 = :md5_1) AND (md5path_2 = :md5_2)";
  DeferredInit(database.sqlite_db(), stmt);
}

bool SqlChunksCount::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(1, 2, hash);
}

int SqlChunksCount::GetChunkCount() const {
  return static_cast<int>(RetrieveInt64(0));
}

// Lists the stored objects the catalog refers to, leaving out external files. The flag arithmetic
// of SqlDirent is repeated in SQL so that DISTINCT can work on the decoded values; a change to the
// bit layout has to be made in both places. The + 1 mirrors RetrieveHashAlgorithm.
SqlAllChunks::SqlAllChunks(const CatalogDatabase &database) {
  const unsigned int hash_mask = 7 << SqlDirent::kFlagPosHash;
  const std::string flags2hash =
      " ((flags&" + StringifyInt(hash_mask) + ") >> " +
      StringifyInt(SqlDirent::kFlagPosHash) + ")+1 AS hash_algorithm ";
  const unsigned int compression_mask = 7 << SqlDirent::kFlagPosCompression;
  const std::string flags2compression =
      " ((flags&" + StringifyInt(compression_mask) + ") >> " +
      StringifyInt(SqlDirent::kFlagPosCompression) + ") " +
      "AS compression_algorithm ";

  // The columns are hash, suffix, hash algorithm and compression algorithm, in the order that Next
  // reads them. A directory's hash gets the micro catalog suffix, while files get none.
  std::string sql =
      "SELECT DISTINCT hash, "
      "CASE WHEN flags & " + StringifyInt(SqlDirent::kFlagFile) + " THEN " +
      StringifyInt(shash::kSuffixNone) + " " +
      "WHEN flags & " + StringifyInt(SqlDirent::kFlagDir) + " THEN " +
      StringifyInt(shash::kSuffixMicroCatalog) + " END " +
      "AS chunk_type, " + flags2hash + "," + flags2compression +
      "FROM catalog WHERE (hash IS NOT NULL) AND "
      "(flags & " + StringifyInt(SqlDirent::kFlagFileExternal) + " = 0)";
  // Chunk rows are joined to their file because the algorithm and external bits are in its flags.
  // UNION also removes duplicates across both halves, so a chunk shared by several files with the
  // same settings appears once.
  if (static_cast<double>(database.schema_version()) >= 2.4 - 0.0005f) {
    sql += " UNION SELECT DISTINCT chunks.hash, " +
           StringifyInt(shash::kSuffixPartial) + ", " + flags2hash + "," +
           flags2compression +
           "FROM chunks, catalog WHERE "
           "chunks.md5path_1=catalog.md5path_1 AND "
           "chunks.md5path_2=catalog.md5path_2 AND "
           "(catalog.flags & " + StringifyInt(SqlDirent::kFlagFileExternal) +
           " = 0)";
  }
  // The composed text is kept in a member, so the pointer given to DeferredInit stays valid while
  // this object lives.
  text_ = sql + ";";
  DeferredInit(database.sqlite_db(), text_.c_str());
}

// Steps to the next object and fills both outputs. When it returns false, which covers the end of
// the list as well as an error in the fetch, the outputs are untouched.
bool SqlAllChunks::Next(shash::Any *hash, zlib::Algorithms *compression_alg) {
  if (!FetchRow()) return false;
  const int algo = RetrieveInt(2);
  // A damaged flag word names no algorithm: read the bytes as kAny.
  const shash::Algorithms hash_algo =
      ((algo >= shash::kMd5) && (algo < shash::kAny))
          ? static_cast<shash::Algorithms>(algo)
          : shash::kAny;
  *hash = RetrieveHashBlob(0, hash_algo,
                           static_cast<shash::Suffix>(RetrieveInt(1)));
  *compression_alg = static_cast<zlib::Algorithms>(RetrieveInt(3));
  return true;
}

// The third column tells GetHash where a hash comes from: 0 for the entry itself, 1 for a chunk.
// Files before 2.4 are listed without chunks.
SqlListContentHashes::SqlListContentHashes(const CatalogDatabase &database) {
  static const char *stmt_lt_2_4 =
      "SELECT hash, flags, 0 "
      "  FROM catalog "
      "  WHERE length(hash) > 0;";
  static const char *stmt_ge_2_4 =
      "SELECT hash, flags, 0 "
      "  FROM catalog "
      "  WHERE (length(catalog.hash) > 0) AND "
      "        ((flags & 128) = 0) "
      "UNION "
      "SELECT chunks.hash, catalog.flags, 1 "
      "  FROM catalog "
      "  LEFT JOIN chunks "
      "  ON catalog.md5path_1 = chunks.md5path_1 AND "
      "     catalog.md5path_2 = chunks.md5path_2 "
      "  WHERE (catalog.flags & 128) = 0;";
  const bool old_schema =
      static_cast<double>(database.schema_version()) < 2.4 - 0.0005f;
  DeferredInit(database.sqlite_db(), old_schema ? stmt_lt_2_4 : stmt_ge_2_4);
}

shash::Any SqlListContentHashes::GetHash() const {
  // For a chunk these are the flags of the file it belongs to, which hold the algorithm for both.
  const unsigned int db_flags = RetrieveInt(1);
  const shash::Algorithms hash_algorithm = RetrieveHashAlgorithm(db_flags);
  shash::Any hash = RetrieveHashBlob(0, hash_algorithm);
  if (RetrieveInt(2) == 1) hash.suffix = shash::kSuffixPartial;
  return hash;
}

}  // namespace catalog

namespace catalog {

namespace {

// The result columns of every lookup, by schema generation. Legacy rows have
// only the first thirteen.
const char *kFieldsLtV21 =
    "catalog.hash,       catalog.inode,      catalog.size, "
    "catalog.mode,       catalog.mtime,      catalog.flags, "
    "catalog.name,       catalog.symlink,    catalog.md5path_1, "
    "catalog.md5path_2,  catalog.parent_1,   catalog.parent_2, "
    "catalog.rowid";
// The constants 0 and NULL fill the places of xattr and mtimens, which files of these revisions
// lack, so GetDirent can read columns 15 and 16 in the same way for non-legacy rows.
const char *kFieldsGeV21LtR2 =
    "catalog.hash,       catalog.hardlinks,  catalog.size, "
    "catalog.mode,       catalog.mtime,      catalog.flags, "
    "catalog.name,       catalog.symlink,    catalog.md5path_1, "
    "catalog.md5path_2,  catalog.parent_1,   catalog.parent_2, "
    "catalog.rowid,      catalog.uid,        catalog.gid, "
    "0, NULL";
// Reports whether attributes exist as 0 or 1 and does not return them; the list itself is read
// with SqlLookupXattrs.
const char *kFieldsGeV21LtR7 =
    "catalog.hash,       catalog.hardlinks,  catalog.size, "
    "catalog.mode,       catalog.mtime,      catalog.flags, "
    "catalog.name,       catalog.symlink,    catalog.md5path_1, "
    "catalog.md5path_2,  catalog.parent_1,   catalog.parent_2, "
    "catalog.rowid,      catalog.uid,        catalog.gid, "
    "catalog.xattr IS NOT NULL, NULL";
const char *kFieldsGeV21GeR7 =
    "catalog.hash,       catalog.hardlinks,  catalog.size, "
    "catalog.mode,       catalog.mtime,      catalog.flags, "
    "catalog.name,       catalog.symlink,    catalog.md5path_1, "
    "catalog.md5path_2,  catalog.parent_1,   catalog.parent_2, "
    "catalog.rowid,      catalog.uid,        catalog.gid, "
    "catalog.xattr IS NOT NULL, catalog.mtimens";

bool IsLegacyVersion(const float version) {
  // The margin is needed because 2.1 as a float is about 2.0999999, which is below the double 2.1.
  // Without it a 2.1 file would be taken for a legacy one.
  return static_cast<double>(version) < 2.1 - 0.0005f;
}

}  // anonymous namespace

// Writes four strings, so texts must have room for them. Their order, from oldest to newest
// schema, is what ChooseText expects.
void SqlLookup::ComposeTexts(const char *statement_template,
                             std::string *texts) {
  const char *fields[] = {kFieldsLtV21, kFieldsGeV21LtR2, kFieldsGeV21LtR7,
                          kFieldsGeV21GeR7};
  for (unsigned i = 0; i < 4; ++i)
    texts[i] = ReplaceAll(statement_template, "@DB_FIELDS@", fields[i]);
}

// Picks by version first and then by revision: a legacy file gets text 0, a 2.5 file at revision 4
// gets text 2, and one at revision 7 gets text 3. The result points into texts, which has to
// outlive the statement.
const char *SqlLookup::ChooseText(const CatalogDatabase &database,
                                  const std::string *texts) {
  if (IsLegacyVersion(database.schema_version())) return texts[0].c_str();
  if (database.schema_revision() < 2) return texts[1].c_str();
  if (database.schema_revision() < 7) return texts[2].c_str();
  return texts[3].c_str();
}

// Builds an entry from the current row, so a row must have been fetched. The column numbers follow
// the kFields lists, and the catalog passed in must be the one the statement runs on, because its
// schema decides whether columns 13 to 16 may be read.
DirectoryEntry SqlLookup::GetDirent(const Catalog *catalog,
                                    const bool expand_symlink) const {
  DirectoryEntry result;

  const unsigned database_flags = static_cast<unsigned>(RetrieveInt(5));
  result.is_nested_catalog_root_ = (database_flags & kFlagDirNestedRoot);
  result.is_nested_catalog_mountpoint_ =
      (database_flags & kFlagDirNestedMountpoint);
  // Valid until the statement steps or resets.
  const char *name = reinterpret_cast<const char *>(RetrieveText(6));
  const char *symlink = reinterpret_cast<const char *>(RetrieveText(7));

  // Legacy rows have no link counts, owners or attributes, so fixed values stand in: one link, no
  // group, and a checksum read as SHA-1 without looking at the flags.
  if (IsLegacyVersion(catalog->schema())) {
    result.linkcount_ = 1;
    result.hardlink_group_ = 0;
    result.inode_ = catalog->GetMangledInode(RetrieveInt64(12), 0);
    result.is_chunked_file_ = false;
    result.has_xattrs_ = false;
    result.checksum_ = RetrieveHashBlob(0, shash::kSha1);
    result.uid_ = g_uid;
    result.gid_ = g_gid;
  } else {
    const uint64_t hardlinks = static_cast<uint64_t>(RetrieveInt64(1));
    result.linkcount_ = Hardlinks2Linkcount(hardlinks);
    result.hardlink_group_ = Hardlinks2HardlinkGroup(hardlinks);
    result.inode_ =
        catalog->GetMangledInode(RetrieveInt64(12), result.hardlink_group_);
    result.is_bind_mountpoint_ = (database_flags & kFlagDirBindMountpoint);
    result.is_chunked_file_ = (database_flags & kFlagFileChunk);
    result.is_hidden_ = (database_flags & kFlagHidden);
    result.is_direct_io_ = (database_flags & kFlagDirectIo);
    result.is_external_file_ = (database_flags & kFlagFileExternal);
    result.has_xattrs_ = RetrieveInt(15) != 0;
    result.mtime_ns_ =
        (RetrieveType(16) == SQLITE_NULL) ? -1 : RetrieveInt(16);
    result.checksum_ =
        RetrieveHashBlob(0, RetrieveHashAlgorithm(database_flags));
    result.compression_algorithm_ =
        RetrieveCompressionAlgorithm(database_flags);

    // Claimed ownership takes precedence over the stored ids and over the catalog's id maps.
    if (g_claim_ownership) {
      result.uid_ = g_uid;
      result.gid_ = g_gid;
    } else {
      result.uid_ = static_cast<uid_t>(
          catalog->MapUid(static_cast<uint64_t>(RetrieveInt64(13))));
      result.gid_ = static_cast<gid_t>(
          catalog->MapGid(static_cast<uint64_t>(RetrieveInt64(14))));
    }
  }

  result.mode_ = static_cast<unsigned>(RetrieveInt(3));
  result.size_ = static_cast<uint64_t>(RetrieveInt64(2));
  result.mtime_ = static_cast<time_t>(RetrieveInt64(4));
  if (name != NULL) result.name_.Assign(name, strlen(name));
  if (symlink != NULL) result.symlink_.Assign(symlink, strlen(symlink));
  if (expand_symlink && !g_raw_symlinks) ExpandSymlink(&result.symlink_);

  if (g_world_readable) {
    // Directories also get the execute bits, without which they could be listed but not entered.
    // The bits are added, so 0700 becomes 0755 and a file with 0600 becomes 0644.
    if (S_ISDIR(result.mode_))
      result.mode_ |= 0555;
    else
      result.mode_ |= 0444;
  }
  return result;
}

shash::Md5 SqlLookup::GetPathHash() const { return RetrieveMd5(8, 9); }

shash::Md5 SqlLookup::GetParentPathHash() const { return RetrieveMd5(10, 11); }

SqlListing::SqlListing(const CatalogDatabase &database) {
  // The lambda runs once, on first use, and C++ makes that initialization thread-safe. The array
  // is not freed, so pointers from ChooseText stay valid for the rest of the process. The lookups
  // below use the same scheme.
  static const std::string *texts = [] {
    std::string *t = new std::string[4];
    ComposeTexts(
        "SELECT @DB_FIELDS@ FROM catalog "
        "WHERE (parent_1 = :p_1) AND (parent_2 = :p_2);",
        t);
    return t;
  }();
  DeferredInit(database.sqlite_db(), ChooseText(database, texts));
}

bool SqlListing::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(1, 2, hash);
}

SqlLookupPathHash::SqlLookupPathHash(const CatalogDatabase &database) {
  static const std::string *texts = [] {
    std::string *t = new std::string[4];
    ComposeTexts(
        "SELECT @DB_FIELDS@ FROM catalog "
        "WHERE (md5path_1 = :md5_1) AND (md5path_2 = :md5_2);",
        t);
    return t;
  }();
  DeferredInit(database.sqlite_db(), ChooseText(database, texts));
}

bool SqlLookupPathHash::BindPathHash(const shash::Md5 &hash) {
  return BindMd5(1, 2, hash);
}

SqlLookupInode::SqlLookupInode(const CatalogDatabase &database) {
  static const std::string *texts = [] {
    std::string *t = new std::string[4];
    ComposeTexts("SELECT @DB_FIELDS@ FROM catalog WHERE rowid = :rowid;", t);
    return t;
  }();
  DeferredInit(database.sqlite_db(), ChooseText(database, texts));
}

// Takes the row id as stored in the file, not the value that GetMangledInode returns for it.
bool SqlLookupInode::BindRowId(const uint64_t inode) {
  return BindInt64(1, static_cast<sqlite3_int64>(inode));
}

// Finds nested catalog mountpoints that still have children in this same catalog, by joining each
// flagged row with the rows that name it as parent. DISTINCT reduces a mountpoint with many
// children to one result row.
SqlLookupDanglingMountpoints::SqlLookupDanglingMountpoints(
    const CatalogDatabase &database) {
  static const std::string *texts = [] {
    std::string *t = new std::string[4];
    ComposeTexts(
        "SELECT DISTINCT @DB_FIELDS@ FROM catalog "
        "JOIN catalog AS c2 "
        "ON catalog.md5path_1 = c2.parent_1 AND "
        "   catalog.md5path_2 = c2.parent_2 "
        "WHERE catalog.flags & :nested_mountpoint_flag",
        t);
    return t;
  }();
  DeferredInit(database.sqlite_db(), ChooseText(database, texts));

  // Bound once in the constructor, as the flag does not vary; SQLite keeps bindings when a
  // statement is reset, so the query can run again without a new bind.
  const bool success = BindInt64(1, SqlDirent::kFlagDirNestedMountpoint);
  assert(success);
  (void)success;
}

}  // namespace catalog
