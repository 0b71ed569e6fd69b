/*
 * Holds the SQL behind a history file: table definitions, the upgrade from older revisions, and
 * the statement classes that bind parameters and read rows. Tag statements start as templates;
 * Texts expands them per revision and Pick chooses by the revision of the opened database. The
 * field lists pad missing columns with literals, so a tag row keeps the same eight positions.
 * Parameters are bound by position, which ties the SQL text to the bind methods. An upgrade must
 * finish before statements are constructed, because the constructors read the revision.
 */
#include "kelvo/history_sql.h"

#include <cassert>
#include <string>

#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace history {

const float HistoryDatabase::kLatestSchema = 1.0f;
const float HistoryDatabase::kLatestSupportedSchema = 1.0f;
const unsigned HistoryDatabase::kLatestSchemaRevision = 3;
const std::string HistoryDatabase::kFqrnKey = "fqrn";

namespace {

// The two checks tie the empty branch name to a NULL parent: ('', NULL) and ('a', '') pass, while
// ('', 'a') and ('a', NULL) are refused. The tree thus has a single root, the trunk.
const char *kCreateBranchesTable =
    "CREATE TABLE branches (branch TEXT, parent TEXT, initial_revision "
    "INTEGER,  CONSTRAINT pk_branch PRIMARY KEY (branch),   FOREIGN KEY "
    "(parent) REFERENCES branches (branch),   CHECK ((branch <> '') OR "
    "(parent IS NULL)),   CHECK ((branch = '') OR (parent IS NOT NULL)));";
const char *kInsertTrunk =
    "INSERT INTO branches (branch, parent, initial_revision) "
    "VALUES ('', NULL, 0);";
const char *kCreateTagsTable =
    "CREATE TABLE tags (name TEXT, hash TEXT, revision INTEGER,   timestamp "
    "INTEGER, channel INTEGER, description TEXT, size INTEGER,   branch "
    "TEXT, CONSTRAINT pk_tags PRIMARY KEY (name),   FOREIGN KEY (branch) "
    "REFERENCES branches (branch));";
const char *kCreateRecycleBinTable =
    "CREATE TABLE recycle_bin (hash TEXT, flags INTEGER,   CONSTRAINT "
    "pk_hash PRIMARY KEY (hash))";

// Revision 0 lacks the size and branch columns; the literals fill positions 6 and 7, where
// RetrieveTag reads them. Such a list suits a SELECT, while an INSERT needs the real columns of
// revision 3.
const char *kFieldsRevision0 =
    "name, hash, revision, timestamp, channel, description, 0, ''";
const char *kFieldsRevision1 =
    "name, hash, revision, timestamp, channel, description, size, ''";
const char *kFieldsRevision3 =
    "name, hash, revision, timestamp, channel, description, size, branch";
// Must keep the order of kFieldsRevision3. SQLite numbers named parameters by first appearance, so
// :name is 1 and :branch is 8, the indexes that BindTag uses.
const char *kPlaceholders =
    ":name, :hash, :revision, :timestamp, :channel, :description, :size, "
    ":branch";
// The parentheses matter, as AND binds tighter than OR: without them the branch test would not
// cover the revision part. With target 'x' at revision 5 on the trunk, 'x' and trunk tags from
// revision 6 on match, but another tag at revision 5 does not.
const char *kRollbackCondition =
    "(revision > :target_rev  OR  name = :target_name) AND branch = ''";

std::string Expand(const char *statement_template, const char *fields) {
  std::string result = ReplaceAll(statement_template, "@DB_FIELDS@", fields);
  result = ReplaceAll(result, "@DB_PLACEHOLDERS@", kPlaceholders);
  return ReplaceAll(result, "@ROLLBACK_COND@", kRollbackCondition);
}

}  // anonymous namespace

bool HistoryDatabase::ExecuteOneOff(const char *statement) const {
  return sqlite::Sql(sqlite_db(), statement).Execute();
}

bool HistoryDatabase::CreateEmptyDatabase() {
  assert(read_write());
  return ExecuteOneOff("PRAGMA foreign_keys = ON;") &&
         ExecuteOneOff(kCreateBranchesTable) && ExecuteOneOff(kInsertTrunk) &&
         ExecuteOneOff(kCreateTagsTable) &&
         ExecuteOneOff(kCreateRecycleBinTable);
}

bool HistoryDatabase::InsertInitialValues(const std::string &repository_name) {
  assert(read_write());
  return SetProperty(kFqrnKey, repository_name);
}

// The version is a float and needs a tolerance: 1.0003 passes, 1.001 does not. The revision plays
// no part here.
bool HistoryDatabase::CheckSchemaCompatibility() {
  const float version = schema_version();
  return (version >= kLatestSupportedSchema - 0.0005f) &&
         (version <= kLatestSupportedSchema + 0.0005f);
}

bool HistoryDatabase::ContainsRecycleBin() const {
  return (schema_version() >= 1.0f - 0.0005f) && (schema_revision() >= 2);
}

// Each step raises the revision in memory, which lets the next condition hold: a file at revision
// 0 runs through 1 and 2 to 3, one at revision 2 enters at the last block. After a failure the
// revision may be partly raised; the caller restores it.
bool HistoryDatabase::UpgradeSteps() {
  if (schema_revision() == 0) {
    if (!ExecuteOneOff("ALTER TABLE tags ADD size INTEGER;")) {
      LogKelvo(kLogHistory, kLogStderr, "failed to upgrade tags table");
      return false;
    }
    set_schema_revision(1);
  }

  if (schema_revision() <= 1) {
    if (!ExecuteOneOff(kCreateRecycleBinTable)) {
      LogKelvo(kLogHistory, kLogStderr, "failed to upgrade history database");
      return false;
    }
    set_schema_revision(2);
  }

  if (schema_revision() <= 2) {
    // The trunk row has to exist before the tags are pointed at it below; with foreign keys
    // enforced, the UPDATE would be refused otherwise.
    if (!ExecuteOneOff(kCreateBranchesTable) || !ExecuteOneOff(kInsertTrunk)) {
      LogKelvo(kLogHistory, kLogStderr, "failed to create branches table");
      return false;
    }
    // With foreign keys on, SQLite accepts an added REFERENCES column only with a NULL default,
    // hence the separate UPDATE that follows.
    if (!ExecuteOneOff(
            "ALTER TABLE tags ADD branch TEXT REFERENCES branches (branch);")) {
      LogKelvo(kLogHistory, kLogStderr, "failed to upgrade tags table");
      return false;
    }
    // A NULL branch would fail the test branch = '' and so hide old tags from date look-ups and
    // rollbacks.
    if (!ExecuteOneOff("UPDATE tags SET branch = '';")) {
      LogKelvo(kLogHistory, kLogStderr, "failed to set branch default value");
      return false;
    }
    // Compaction cannot run inside the upgrade's transaction; the file keeps
    // its size until the next vacuum.
    if (!ExecuteOneOff("DELETE FROM recycle_bin;")) {
      LogKelvo(kLogHistory, kLogStderr, "failed to flush recycle bin table");
      return false;
    }
    set_schema_revision(3);
  }
  return true;
}

bool HistoryDatabase::LiveSchemaUpgradeIfNecessary() {
  assert(read_write());
  assert(CheckSchemaCompatibility());

  // Has no effect inside a transaction, so it comes first.
  if (!ExecuteOneOff("PRAGMA foreign_keys = ON;")) return false;
  if (schema_revision() >= kLatestSchemaRevision) return true;

  // All steps and the stored revision form one transaction: a file is either
  // upgraded completely or left as it was.
  const unsigned from_revision = schema_revision();
  if (!BeginTransaction()) return false;
  if (UpgradeSteps() && StoreSchemaRevision() && CommitTransaction())
    return true;

  ExecuteOneOff("ROLLBACK;");
  // UpgradeSteps may have raised the number already, say from 0 to 2 before the last step failed;
  // the tables are back at 0, so the number has to follow.
  set_schema_revision(from_revision);
  LogKelvo(kLogHistory, kLogDebug,
           "failed to upgrade history %s from revision %u: %s",
           filename().c_str(), from_revision, GetLastErrorMsg().c_str());
  return false;
}

SqlHistory::Texts::Texts(const char *statement_template)
    : revision0(Expand(statement_template, kFieldsRevision0)),
      revision1(Expand(statement_template, kFieldsRevision1)),
      revision3(Expand(statement_template, kFieldsRevision3)) {}

// Revisions 1 and 2 share a text. The reference points into this object, which must outlive its
// use; the statement constructors keep theirs static.
const std::string &SqlHistory::Texts::Pick(
    const HistoryDatabase *database) const {
  const unsigned revision = database->schema_revision();
  if (database->IsEqualSchema(database->schema_version(), 1.0f) &&
      (revision == 0)) {
    return revision0;
  }
  return (revision < 3) ? revision1 : revision3;
}

SqlInsertTag::SqlInsertTag(const HistoryDatabase *database) {
  static const Texts texts(
      "INSERT INTO tags (@DB_FIELDS@) VALUES (@DB_PLACEHOLDERS@);");
  DeferredInit(database, texts);
}

bool SqlInsertTag::BindTag(const History::Tag &tag) {
  return BindTextTransient(1, tag.name) &&
         BindTextTransient(2, tag.root_hash.ToString()) &&
         BindInt64(3, static_cast<sqlite3_int64>(tag.revision)) &&
         BindInt64(4, static_cast<sqlite3_int64>(tag.timestamp)) &&
         BindInt64(5, 0) && BindTextTransient(6, tag.description) &&
         BindInt64(7, static_cast<sqlite3_int64>(tag.size)) &&
         BindTextTransient(8, tag.branch);
}

SqlRemoveTag::SqlRemoveTag(const HistoryDatabase *database) {
  DeferredInit(database, "DELETE FROM tags WHERE name = :name;");
}

bool SqlRemoveTag::BindName(const std::string &name) {
  return BindTextTransient(1, name);
}

SqlFindTag::SqlFindTag(const HistoryDatabase *database) {
  static const Texts texts("SELECT @DB_FIELDS@ FROM tags WHERE name = :name;");
  DeferredInit(database, texts);
}

bool SqlFindTag::BindName(const std::string &name) {
  return BindTextTransient(1, name);
}

// Looks at the trunk alone and ranks by revision, not by time. With revision 4 at time 100 and
// revision 5 at 200, time 150 finds revision 4 and time 200 finds 5, as the bound is inclusive.
SqlFindTagByDate::SqlFindTagByDate(const HistoryDatabase *database) {
  static const Texts texts(
      "SELECT @DB_FIELDS@ FROM tags "
      "WHERE (branch = '') AND (timestamp <= :timestamp) "
      "ORDER BY revision DESC LIMIT 1;");
  DeferredInit(database, texts);
}

bool SqlFindTagByDate::BindTimestamp(const time_t timestamp) {
  return BindInt64(1, static_cast<sqlite3_int64>(timestamp));
}

SqlFindBranchHead::SqlFindBranchHead(const HistoryDatabase *database) {
  static const Texts texts(
      "SELECT @DB_FIELDS@ FROM tags WHERE (branch = :branch) "
      "ORDER BY revision DESC LIMIT 1;");
  DeferredInit(database, texts);
}

bool SqlFindBranchHead::BindBranchName(const std::string &branch_name) {
  return BindTextTransient(1, branch_name);
}

SqlCountTags::SqlCountTags(const HistoryDatabase *database) {
  DeferredInit(database, "SELECT count(*) FROM tags;");
}

// An empty table still yields a row for count(*), so a successful FetchRow must come before this
// call.
unsigned SqlCountTags::RetrieveCount() const {
  const int64_t count = RetrieveInt64(0);
  assert(count >= 0);
  return static_cast<unsigned>(count);
}

SqlListTags::SqlListTags(const HistoryDatabase *database) {
  static const Texts texts(
      "SELECT @DB_FIELDS@ FROM tags ORDER BY timestamp DESC, revision DESC;");
  DeferredInit(database, texts);
}

SqlGetHashes::SqlGetHashes(const HistoryDatabase *database) {
  DeferredInit(database,
               "SELECT DISTINCT hash FROM tags ORDER BY timestamp, revision "
               "ASC");
}

shash::Any SqlGetHashes::RetrieveHash() const {
  const std::string hash_text = RetrieveString(0);
  return shash::MkFromHexPtr(shash::HexPtr(hash_text), shash::kSuffixCatalog);
}

SqlRollbackTag::SqlRollbackTag(const HistoryDatabase *database) {
  static const Texts texts("DELETE FROM tags WHERE @ROLLBACK_COND@;");
  DeferredInit(database, texts);
}

// Shares its condition with SqlRollbackTag, so listing and deletion pick the same tags for the
// same target.
SqlListRollbackTags::SqlListRollbackTags(const HistoryDatabase *database) {
  static const Texts texts(
      "SELECT @DB_FIELDS@ FROM tags WHERE @ROLLBACK_COND@ "
      "ORDER BY revision DESC;");
  DeferredInit(database, texts);
}

SqlListBranches::SqlListBranches(const HistoryDatabase *database) {
  // Before revision 3 there is no branches table. The constant row equals the one kInsertTrunk
  // writes, so readers see the trunk instead of an error.
  if (database->schema_revision() < 3) {
    DeferredInit(database, "SELECT '', NULL, 0;");
  } else {
    DeferredInit(database,
                 "SELECT branch, parent, initial_revision FROM branches;");
  }
}

// The trunk's NULL parent becomes an empty string, which is also the parent of branches directly
// below the trunk; the branch name tells the two apart.
History::Branch SqlListBranches::RetrieveBranch() const {
  const std::string parent =
      (RetrieveType(1) == SQLITE_NULL) ? "" : RetrieveString(1);
  return History::Branch(RetrieveString(0), parent,
                         static_cast<uint64_t>(RetrieveInt64(2)));
}

SqlInsertBranch::SqlInsertBranch(const HistoryDatabase *database) {
  DeferredInit(database,
               "INSERT INTO branches (branch, parent, initial_revision) "
               "VALUES (:branch, :parent, :initial_revision);");
}

// The parent is bound as text and not as NULL, so the table's checks refuse a second root; an
// empty parent means the trunk.
bool SqlInsertBranch::BindBranch(const History::Branch &branch) {
  return BindTextTransient(1, branch.branch) &&
         BindTextTransient(2, branch.parent) &&
         BindInt64(3, static_cast<sqlite3_int64>(branch.initial_revision));
}

bool SqlRecycleBin::CheckSchema(const HistoryDatabase *database) const {
  return database->IsEqualSchema(database->schema_version(), 1.0f) &&
         (database->schema_revision() >= 2);
}

SqlRecycleBinList::SqlRecycleBinList(const HistoryDatabase *database) {
  assert(CheckSchema(database));
  DeferredInit(database, "SELECT hash, flags FROM recycle_bin;");
}

shash::Any SqlRecycleBinList::RetrieveHash() const {
  const std::string hash_text = RetrieveString(0);
  const unsigned flags = static_cast<unsigned>(RetrieveInt64(1));
  // Tests bit 0 alone: flags 1 and 3 give a catalog hash, 0 and 2 one without a suffix.
  const shash::Suffix suffix =
      (flags & kFlagCatalog) ? shash::kSuffixCatalog : shash::kSuffixNone;
  return shash::MkFromHexPtr(shash::HexPtr(hash_text), suffix);
}

SqlRecycleBinFlush::SqlRecycleBinFlush(const HistoryDatabase *database) {
  assert(CheckSchema(database));
  DeferredInit(database, "DELETE FROM recycle_bin;");
}

}  // namespace history
