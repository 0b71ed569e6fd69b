/*
 * Exercises the catalog database and its prepared statements against real SQLite files below the
 * working directory. The upgrade tests build an old file by undoing revisions on a new one;
 * closing it and opening it read-write then starts the upgrade, so the order create, revert,
 * close, reopen matters. Later fixtures keep their files in a sandbox directory made and removed
 * around each test, and the statement tests share one open catalog between the statement classes
 * and plain SQL that checks the stored rows. A new schema revision needs a revert step here as
 * well as new expected revision and counter numbers.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/sql.h"
#include "kelvo/util/file_guard.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/directory_entry_factory.h"

using catalog::CatalogDatabase;

namespace {

// Returns NULL when no path could be made, leaving final_path empty, or when fopen fails on it.
// The caller closes the stream and removes the file.
FILE *CreateScratchFile(const std::string &prefix, const int mode,
                        const char *open_flags, std::string *final_path) {
  *final_path = CreateTempPath(prefix, mode);
  if (final_path->empty()) return NULL;
  return fopen(final_path->c_str(), open_flags);
}

// ASSERT_TRUE returns from this helper alone. A failed statement marks the test as failed, but the
// calling function goes on with its next step.
void Execute(CatalogDatabase *db, const std::string &statement) {
  sqlite::Sql sql(db->sqlite_db(), statement);
  ASSERT_TRUE(sql.Execute()) << statement << ": " << sql.GetLastErrorMsg();
}

// Re-creates the empty table without one column definition, and its
// indexes with it.
void RebuildTableWithout(CatalogDatabase *db, const std::string &table,
                         const std::string &column, const std::string &tmp) {
  std::string definition;
  std::string index_script;
  {
    // Matching on tbl_name yields the table and its indexes. The first row is taken as the table's
    // own definition because SQLite records a table before the indexes made on it.
    sqlite::Sql schema(db->sqlite_db(),
                       "SELECT sql FROM sqlite_master WHERE tbl_name='" +
                           table + "';");
    ASSERT_TRUE(schema.FetchRow());
    definition = schema.RetrieveString(0);
    while (schema.FetchRow()) {
      // Indexes that SQLite makes itself for UNIQUE or PRIMARY KEY have NULL here instead of text.
      // They come back with the new table definition, so they need no script.
      if (schema.RetrieveType(0) == SQLITE_TEXT)
        index_script += schema.RetrieveString(0) + "; ";
    }
  }
  // This is a literal text replacement: the column must be given exactly as in the stored
  // definition, with its trailing comma, as in "xattr BLOB,". Without a match the next check
  // returns before anything is dropped.
  std::string new_definition = ReplaceAll(definition, column, "");
  ASSERT_NE(definition, new_definition) << column << " not in " << definition;
  new_definition = ReplaceAll(new_definition, "CREATE TABLE " + table + " ",
                              "CREATE TABLE " + tmp + " ");
  // SQLite stores the name in quotes once a table has been renamed. The catalog table goes through
  // here twice on the way to revision 1, first for mtimens and then for xattr, and the second pass
  // finds CREATE TABLE "catalog" instead of the plain spelling.
  new_definition =
      ReplaceAll(new_definition, "CREATE TABLE \"" + table + "\" ",
                 "CREATE TABLE " + tmp + " ");
  Execute(db, new_definition);
  // No rows are copied to the new table, so whatever the old one held is lost here. Its indexes go
  // with it, which frees their names for the script below.
  Execute(db, "DROP TABLE " + table + ";");
  Execute(db, "ALTER TABLE " + tmp + " RENAME TO " + table + ";");
  // The script has to wait for the rename, because the saved index definitions refer to the table
  // by its final name.
  if (!index_script.empty()) Execute(db, index_script);
}

// Changes the number in the file and nothing else about the schema. An UPDATE that matches no row
// also succeeds, so the schema_revision row must still exist.
void SetStoredRevision(CatalogDatabase *db, const unsigned revision) {
  Execute(db, "UPDATE properties SET value=" + StringifyInt(revision) +
                  " WHERE key='schema_revision';");
}

// Deleting a counter that has no row is no error, so the revert functions also work on a catalog
// whose statistics were not filled in.
void DeleteCounter(CatalogDatabase *db, const std::string &name) {
  Execute(db, "DELETE FROM statistics WHERE counter='" + name + "';");
}

// Start of the revert chain, which expects a file at revision 7. Each older revert function first
// calls the one for the next newer revision, so the changes are undone in reverse order.
void RevertToRevision6(CatalogDatabase *db) {
  RebuildTableWithout(db, "catalog", "mtimens INTEGER,", "catalog_r1");
  SetStoredRevision(db, 6);
}

// There is no table, column or counter to undo between 6 and 5; the two files differ in the stored
// number alone.
void RevertToRevision5(CatalogDatabase *db) {
  RevertToRevision6(db);
  SetStoredRevision(db, 5);
}

void RevertToRevision4(CatalogDatabase *db) {
  RevertToRevision5(db);
  DeleteCounter(db, "self_special");
  DeleteCounter(db, "subtree_special");
  SetStoredRevision(db, 4);
}

// The table must be gone and not just ignored, so that the upgrade to revision 4 can be seen to
// create it.
void RevertToRevision3(CatalogDatabase *db) {
  RevertToRevision4(db);
  Execute(db, "DROP TABLE bind_mountpoints;");
  SetStoredRevision(db, 3);
}

void RevertToRevision2(CatalogDatabase *db) {
  RevertToRevision3(db);
  DeleteCounter(db, "self_external");
  DeleteCounter(db, "self_external_file_size");
  DeleteCounter(db, "subtree_external");
  DeleteCounter(db, "subtree_external_file_size");
  SetStoredRevision(db, 2);
}

// Rebuilds catalog a second time. The temporary name catalog_r1 is free again because the first
// rebuild renamed that table back to catalog.
void RevertToRevision1(CatalogDatabase *db) {
  RevertToRevision2(db);
  RebuildTableWithout(db, "catalog", "xattr BLOB,", "catalog_r1");
  DeleteCounter(db, "self_xattr");
  DeleteCounter(db, "subtree_xattr");
  SetStoredRevision(db, 1);
}

// Revision 0 is marked by the absence of the property: a file without a schema_revision row is
// expected to report 0. SetStoredRevision can't be used afterwards, since it updates an existing
// row.
void RevertToRevision0(CatalogDatabase *db) {
  RevertToRevision1(db);
  RebuildTableWithout(db, "nested_catalogs", "size INTEGER,",
                      "nested_catalogs_r0");
  Execute(db, "DELETE FROM properties WHERE key='schema_revision';");
}

// One check: the first column of the first row of the query must equal the expected value.
struct IntQuery {
  const char *query;
  int64_t expected;
};

// A query without a row ends the loop, while a wrong value is recorded and the rest still run.
// Expecting 0 for a counter therefore also proves that its row exists, because a deleted counter
// returns no row.
void ExpectQueries(CatalogDatabase *db, const IntQuery *queries,
                   const unsigned num_queries) {
  for (unsigned i = 0; i < num_queries; ++i) {
    sqlite::Sql sql(db->sqlite_db(), queries[i].query);
    ASSERT_TRUE(sql.FetchRow()) << queries[i].query;
    EXPECT_EQ(queries[i].expected, sql.RetrieveInt64(0)) << queries[i].query;
  }
}

// The count is 0 for an unknown table as well as for an unknown column, and a query that fails
// also gives false.
bool HasColumn(CatalogDatabase *db, const std::string &table,
               const std::string &column) {
  sqlite::Sql sql(db->sqlite_db(),
                  "SELECT count(*) FROM pragma_table_info('" + table +
                      "') WHERE name = '" + column + "';");
  return sql.FetchRow() && (sql.RetrieveInt(0) == 1);
}

bool HasTable(CatalogDatabase *db, const std::string &table) {
  sqlite::Sql sql(db->sqlite_db(),
                  "SELECT count(*) FROM sqlite_master WHERE type='table' AND "
                  "name = '" + table + "';");
  return sql.FetchRow() && (sql.RetrieveInt(0) == 1);
}

}  // anonymous namespace

class T_CatalogSql : public ::testing::Test {};

// Takes one file through two upgrades, from revision 1 and then from revision 0, with a read-only
// open before the second. Each block closes its database before the next one opens the file.
TEST_F(T_CatalogSql, SchemaMigration) {
  std::string path;
  FILE *f = CreateScratchFile("./kelvo_ut_catalog_sql", 0600, "w+", &path);
  ASSERT_TRUE(f != NULL);
  // Close the stream before SQLite opens the file. POSIX drops all locks a process holds on a file
  // as soon as it closes any descriptor for it, so a later fclose could take SQLite's locks away.
  fclose(f);
  // Declared ahead of the database blocks, so it is destroyed after the databases in them.
  UnlinkGuard unlink_guard(path);

  {
    UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
    ASSERT_TRUE(db.IsValid());
    catalog::Counters counters;
    // Fills the statistics table, so that the revert has counter rows to delete and the upgrade
    // can be checked for putting them back.
    EXPECT_TRUE(counters.InsertIntoDatabase(*db));
    RevertToRevision1(db.weak_ref());
  }
  {
    UniquePtr<CatalogDatabase> db(
        CatalogDatabase::Open(path, CatalogDatabase::kOpenReadWrite));
    ASSERT_TRUE(db.IsValid());
    EXPECT_EQ(7u, db->schema_revision());
    // On an empty table COUNT(column) gives 0 if the column exists and is an SQL error if it does
    // not. The zero results for xattr and mtimens thus prove that the columns were added; COUNT(*)
    // does the same for the bind_mountpoints table.
    const IntQuery queries[] = {
        {"SELECT COUNT(xattr) FROM catalog;", 0},
        {"SELECT value FROM properties WHERE key='schema_revision'", 7},
        {"SELECT value FROM statistics WHERE counter='self_xattr'", 0},
        {"SELECT value FROM statistics WHERE counter='subtree_xattr'", 0},
        {"SELECT COUNT(*) FROM bind_mountpoints", 0},
        {"SELECT value FROM statistics WHERE counter='self_special'", 0},
        {"SELECT value FROM statistics WHERE counter='subtree_special'", 0},
        {"SELECT COUNT(mtimens) FROM catalog;", 0},
    };
    ExpectQueries(db.weak_ref(), queries, sizeof(queries) / sizeof(queries[0]));
  }
  {
    UniquePtr<CatalogDatabase> db(
        CatalogDatabase::Open(path, CatalogDatabase::kOpenReadWrite));
    ASSERT_TRUE(db.IsValid());
    // The read-write open above brought the file to revision 7, which is the state the revert
    // chain has to start from.
    RevertToRevision0(db.weak_ref());
  }
  {
    UniquePtr<CatalogDatabase> db(
        CatalogDatabase::Open(path, CatalogDatabase::kOpenReadOnly));
    ASSERT_TRUE(db.IsValid());
    // Read-only opens never upgrade.
    EXPECT_EQ(0u, db->schema_revision());
    EXPECT_FALSE(HasColumn(db.weak_ref(), "nested_catalogs", "size"));
  }
  {
    UniquePtr<CatalogDatabase> db(
        CatalogDatabase::Open(path, CatalogDatabase::kOpenReadWrite));
    ASSERT_TRUE(db.IsValid());
    EXPECT_EQ(7u, db->schema_revision());
    // The revert removed 2 special, 4 external and 2 xattr counters, 8 in all. The total of 24 is
    // reached when the upgrade adds these eight to the 16 left over; a missing or doubled counter
    // would change it.
    const IntQuery queries[] = {
        {"SELECT COUNT(xattr) FROM catalog", 0},
        {"SELECT COUNT(size) FROM nested_catalogs", 0},
        {"SELECT value FROM properties WHERE key='schema_revision'", 7},
        {"SELECT value FROM statistics WHERE counter='self_xattr'", 0},
        {"SELECT value FROM statistics WHERE counter='subtree_xattr'", 0},
        {"SELECT value FROM statistics WHERE counter='self_external'", 0},
        {"SELECT value FROM statistics WHERE counter='self_external_file_size'",
         0},
        {"SELECT value FROM statistics WHERE counter='subtree_external'", 0},
        {"SELECT value FROM statistics WHERE "
         "counter='subtree_external_file_size'",
         0},
        {"SELECT value FROM statistics WHERE counter='self_special'", 0},
        {"SELECT value FROM statistics WHERE counter='subtree_special'", 0},
        {"SELECT COUNT(mtimens) FROM catalog;", 0},
        {"SELECT COUNT(*) FROM statistics", 24},
    };
    ExpectQueries(db.weak_ref(), queries, sizeof(queries) / sizeof(queries[0]));
  }
}

// An upgrade step that fails leaves nothing of itself behind, and the next
// read-write open resumes at the revision stored last.
TEST_F(T_CatalogSql, InterruptedUpgradeResumes) {
  std::string path;
  FILE *f = CreateScratchFile("./kelvo_ut_catalog_sql", 0600, "w+", &path);
  ASSERT_TRUE(f != NULL);
  fclose(f);
  UnlinkGuard unlink_guard(path);

  {
    UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
    ASSERT_TRUE(db.IsValid());
    // No counters were inserted here, so the deletes of the revert match nothing and the row
    // planted next can't clash with an existing one.
    RevertToRevision1(db.weak_ref());
    // Makes the second statement of the step to revision 2 fail, after its
    // first one added the xattr column.
    Execute(db.weak_ref(),
            "INSERT INTO statistics (counter, value) VALUES "
            "('subtree_xattr', 5);");
  }
  {
    UniquePtr<CatalogDatabase> db(
        CatalogDatabase::Open(path, CatalogDatabase::kOpenReadWrite));
    // A failed upgrade makes Open fail as a whole; the caller gets no half-upgraded database.
    EXPECT_FALSE(db.IsValid());
  }
  {
    // A read-only open does not upgrade, so it shows the file just as the failed attempt left it.
    UniquePtr<CatalogDatabase> db(
        CatalogDatabase::Open(path, CatalogDatabase::kOpenReadOnly));
    ASSERT_TRUE(db.IsValid());
    EXPECT_EQ(1u, db->schema_revision());
    // The failed step had already added this column before its second statement hit the planted
    // row. Its absence shows that the step was rolled back as a unit, with the revision still at
    // 1.
    EXPECT_FALSE(HasColumn(db.weak_ref(), "catalog", "xattr"));
    // self_xattr must not have been left behind, and the planted row must keep its value 5 instead
    // of being overwritten or removed.
    const IntQuery queries[] = {
        {"SELECT COUNT(*) FROM statistics WHERE counter='self_xattr'", 0},
        {"SELECT value FROM statistics WHERE counter='subtree_xattr'", 5},
    };
    ExpectQueries(db.weak_ref(), queries, sizeof(queries) / sizeof(queries[0]));
  }
  {
    // The obstacle is still in place, so trying again fails in the same way; the first failure did
    // not move the file past the step.
    UniquePtr<CatalogDatabase> db(
        CatalogDatabase::Open(path, CatalogDatabase::kOpenReadWrite));
    ASSERT_FALSE(db.IsValid());
  }
  {
    // Remove the obstacle: the upgrade runs from revision 1 to the end.
    sqlite3 *raw = NULL;
    // Uses SQLite directly, because a read-write open of the catalog fails while the row exists
    // and a read-only one can't delete it.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &raw));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw,
                                      "DELETE FROM statistics WHERE "
                                      "counter='subtree_xattr';",
                                      NULL, NULL, NULL));
    sqlite3_close(raw);
  }
  {
    UniquePtr<CatalogDatabase> db(
        CatalogDatabase::Open(path, CatalogDatabase::kOpenReadWrite));
    ASSERT_TRUE(db.IsValid());
    EXPECT_EQ(7u, db->schema_revision());
    // These three come from different steps: xattr from the one to revision 2, bind_mountpoints
    // from the one to 4 and mtimens from the one to 7. Together they show that the upgrade did not
    // stop after the step that had failed.
    EXPECT_TRUE(HasColumn(db.weak_ref(), "catalog", "xattr"));
    EXPECT_TRUE(HasColumn(db.weak_ref(), "catalog", "mtimens"));
    EXPECT_TRUE(HasTable(db.weak_ref(), "bind_mountpoints"));
  }
}

// Gives each test an empty directory of its own for database files. The directory name is fixed,
// so two runs at once in the same working directory would get in each other's way.
class T_CatalogDatabase : public ::testing::Test {
 protected:
  virtual void SetUp() {
    ASSERT_TRUE(MkdirDeep(sandbox_, 0700, true));
  }
  virtual void TearDown() { EXPECT_TRUE(RemoveTree(sandbox_)); }

  // Names a new file without creating it. The number is raised first, so a test gets catalog1.db,
  // then catalog2.db. GoogleTest builds a new fixture object for each test, which restarts the
  // count, and TearDown has removed the earlier files by then.
  std::string NewPath() {
    return sandbox_ + "/catalog" + StringifyInt(++files_) + ".db";
  }

  static const std::string sandbox_;
  int files_ = 0;
};

const std::string T_CatalogDatabase::sandbox_ = "./kelvo_ut_catalog_database";

TEST_F(T_CatalogDatabase, CreatedSchema) {
  const std::string path = NewPath();
  UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
  ASSERT_TRUE(db.IsValid());
  EXPECT_TRUE(db->IsEqualSchema(db->schema_version(), 2.5));
  EXPECT_EQ(7u, db->schema_revision());

  const char *tables[] = {"catalog", "chunks", "nested_catalogs",
                          "bind_mountpoints", "statistics", "properties"};
  for (const char *table : tables) EXPECT_TRUE(HasTable(db.weak_ref(), table));
  // Leaves out the indexes SQLite makes itself, which have no SQL text. What remains must be
  // exactly one row.
  sqlite::Sql index(db->sqlite_db(),
                    "SELECT sql FROM sqlite_master WHERE type='index' AND "
                    "tbl_name='catalog' AND sql IS NOT NULL;");
  ASSERT_TRUE(index.FetchRow());
  EXPECT_EQ("CREATE INDEX idx_catalog_parent ON catalog (parent_1, parent_2)",
            index.RetrieveString(0));
  EXPECT_FALSE(index.FetchRow());

  sqlite::Sql table(db->sqlite_db(),
                    "SELECT sql FROM sqlite_master WHERE name='catalog';");
  ASSERT_TRUE(table.FetchRow());
  // RebuildTableWithout edits this text by literal match. The checks below pin the spelling it
  // depends on: the unquoted name followed by a space, and both column definitions with their
  // commas.
  const std::string definition = table.RetrieveString(0);
  EXPECT_EQ(0u, definition.find("CREATE TABLE catalog "));
  EXPECT_NE(std::string::npos, definition.find("mtimens INTEGER,"));
  EXPECT_NE(std::string::npos, definition.find("xattr BLOB,"));
  EXPECT_TRUE(db->SetVOMSAuthz("/atlas/Role=x"));
  EXPECT_EQ("/atlas/Role=x", db->GetProperty<std::string>("voms_authz"));
}

TEST_F(T_CatalogDatabase, SchemaCompatibility) {
  // Versions below 2.0 are accepted, 2.0 to 2.3 are refused, and 2.4 and 2.5 are accepted again.
  // 2.6 is refused as newer than the 2.5 that Create writes. 1.9994 lies just under the lower edge
  // of the refused range.
  const struct {
    float version;
    bool accepted;
  } cases[] = {{0.9f, true},  {1.0f, true},  {1.9994f, true}, {2.0f, false},
               {2.1f, false}, {2.2f, false}, {2.3f, false},   {2.4f, true},
               {2.5f, true},  {2.6f, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.version);
    const std::string path = NewPath();
    {
      UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
      ASSERT_TRUE(db.IsValid());
      // Changes the version number alone; the tables keep the 2.5 layout. What is tested is the
      // decision by number, not the reading of an old layout.
      EXPECT_TRUE(db->SetProperty("schema", c.version));
    }
    const CatalogDatabase::OpenMode modes[] = {CatalogDatabase::kOpenReadOnly,
                                               CatalogDatabase::kOpenReadWrite};
    // Both modes open the same file and must agree. The read-only open comes first, so it sees the
    // file before a read-write open could change it.
    for (const CatalogDatabase::OpenMode mode : modes) {
      UniquePtr<CatalogDatabase> db(CatalogDatabase::Open(path, mode));
      EXPECT_EQ(c.accepted, db.IsValid()) << "mode " << mode;
    }
  }
}

// A file of schema 2.4 can be opened read-write, but the revision steps don't apply to it. It
// stays at revision 1, and the modified row count of 0 shows that opening it wrote no rows.
TEST_F(T_CatalogDatabase, OlderVersionsAreNotUpgraded) {
  const std::string path = NewPath();
  {
    UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
    ASSERT_TRUE(db.IsValid());
    EXPECT_TRUE(db->SetProperty("schema", 2.4f));
    EXPECT_TRUE(db->SetProperty("schema_revision", 1));
  }
  UniquePtr<CatalogDatabase> db(
      CatalogDatabase::Open(path, CatalogDatabase::kOpenReadWrite));
  ASSERT_TRUE(db.IsValid());
  EXPECT_EQ(1u, db->schema_revision());
  EXPECT_EQ(0u, db->GetModifiedRowCount());
}

TEST_F(T_CatalogDatabase, RowIdWasteAndCompaction) {
  const std::string path = NewPath();
  UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
  ASSERT_TRUE(db.IsValid());
  // Nothing in the table: no waste.
  EXPECT_EQ(0.0, db->GetRowIdWasteRatio());

  {
    // The block ends both statements before the compaction below, since SQLite refuses a VACUUM
    // while other statements on the connection are in progress.
    sqlite::Sql insert(db->sqlite_db(),
                       "INSERT INTO catalog (md5path_1, md5path_2, name) "
                       "VALUES (:a, 0, :n);");
    for (int i = 1; i <= 20; ++i) {
      EXPECT_TRUE(insert.BindInt64(1, i));
      // The string is a temporary that is gone before Execute reads the binding, so the transient
      // form of the bind is needed.
      EXPECT_TRUE(insert.BindTextTransient(2, "entry" + StringifyInt(i)));
      EXPECT_TRUE(insert.Execute());
      // A statement that has run must be reset before SQLite accepts new bindings for the next
      // round.
      EXPECT_TRUE(insert.Reset());
    }
    sqlite::Sql remove(db->sqlite_db(),
                       "DELETE FROM catalog WHERE rowid <= 10;");
    EXPECT_TRUE(remove.Execute());
  }
  // Ten rows remain while the highest row id is still 20, so half of the id range is unused: 1 -
  // 10 / 20 = 0.5.
  EXPECT_DOUBLE_EQ(0.5, db->GetRowIdWasteRatio());

  EXPECT_TRUE(db->Vacuum());
  EXPECT_DOUBLE_EQ(0.0, db->GetRowIdWasteRatio());
  // Rows keep their order and content under new, dense row ids.
  sqlite::Sql rows(db->sqlite_db(),
                   "SELECT rowid, name FROM catalog ORDER BY rowid;");
  // Rows 11 to 20 survived the delete and now have the ids 1 to 10. Row 1 must be entry11 and row
  // 10 entry20.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_TRUE(rows.FetchRow());
    EXPECT_EQ(i, rows.RetrieveInt(0));
    EXPECT_EQ("entry" + StringifyInt(i + 10), rows.RetrieveString(1));
  }
  EXPECT_FALSE(rows.FetchRow());
  // Foreign keys are back on after compaction.
  sqlite::Sql fk(db->sqlite_db(), "PRAGMA foreign_keys;");
  ASSERT_TRUE(fk.FetchRow());
  EXPECT_EQ(1, fk.RetrieveInt(0));
}

// The entry statements and the initial contents, on one new catalog.
class T_CatalogStatements : public T_CatalogDatabase {
 protected:
  // The base class has to run first, because the database is created inside the sandbox directory.
  virtual void SetUp() {
    T_CatalogDatabase::SetUp();
    db_ = CatalogDatabase::Create(NewPath());
    ASSERT_TRUE(db_.IsValid());
  }
  virtual void TearDown() {
    // Closes the database before the base class removes the directory it lies in.
    db_.Destroy();
    T_CatalogDatabase::TearDown();
  }

  // Returns the first column of the first row. ASSERT can't be used in a function that returns a
  // value, so a missing row is recorded as a failure and execution goes on; pass queries that
  // yield a row.
  int64_t QueryInt(const std::string &query) {
    sqlite::Sql sql(db_->sqlite_db(), query);
    EXPECT_TRUE(sql.FetchRow()) << query;
    return sql.RetrieveInt64(0);
  }

  UniquePtr<CatalogDatabase> db_;
};

namespace {

// Builds a new entry from the name, mode, chunked flag and hidden flag of the given one, plus a
// checksum. Size, times, link data and other flags are not carried over, so a case that needs them
// must extend this list.
catalog::DirectoryEntry WithChecksum(catalog::DirectoryEntry entry,
                                     const shash::Algorithms algo) {
  const unsigned char bytes[20] = {0xAB, 0xCD};
  catalog::DirectoryEntryTestFactory::Metadata m;
  m.name = entry.name().ToString();
  m.mode = entry.mode();
  m.checksum = shash::Any(algo, bytes);
  catalog::DirectoryEntry result = catalog::DirectoryEntryTestFactory::Make(m);
  result.set_is_chunked_file(entry.IsChunkedFile());
  result.set_is_hidden(entry.IsHidden());
  return result;
}

}  // anonymous namespace

TEST_F(T_CatalogStatements, DatabaseFlags) {
  using catalog::DirectoryEntry;
  using catalog::DirectoryEntryTestFactory;
  catalog::SqlDirentInsert sql(*db_);

  DirectoryEntry nested_root = DirectoryEntryTestFactory::Directory("d");
  nested_root.set_is_nested_catalog_root(true);
  DirectoryEntry bind = DirectoryEntryTestFactory::Directory("d");
  bind.set_is_bind_mountpoint(true);
  DirectoryEntry chunked = DirectoryEntryTestFactory::ChunkedFile();
  DirectoryEntry hidden = DirectoryEntryTestFactory::RegularFile("f");
  hidden.set_is_hidden(true);

  // The expected values are sums of single bits. A nested root is 1 + 32 = 33, the directory bit
  // plus its own, and a symlink is 4 + 8 = 12, the file bit plus its own. The hash algorithm is a
  // number stored from bit 8 upwards: 0x104 is a file with algorithm 1, and 0x244 is 4 + 0x40 for
  // chunked + 0x200 for algorithm 2.
  const struct {
    const char *what;
    DirectoryEntry entry;
    unsigned flags;
  } cases[] = {
      {"directory", DirectoryEntryTestFactory::Directory("d"), 1},
      {"mountpoint",
       DirectoryEntryTestFactory::Directory("d", 0, shash::Any(), true), 3},
      {"nested root", nested_root, 33},
      {"bind mountpoint", bind, 0x4001},
      {"symlink", DirectoryEntryTestFactory::Symlink("l", 0, "t"), 12},
      {"fifo", DirectoryEntryTestFactory::SpecialFile(), 20},
      {"sha1 file",
       WithChecksum(DirectoryEntryTestFactory::RegularFile("f"), shash::kSha1),
       4},
      {"rmd160 file",
       WithChecksum(DirectoryEntryTestFactory::RegularFile("f"),
                    shash::kRmd160),
       0x104},
      {"hidden sha1 file", WithChecksum(hidden, shash::kSha1), 0x8004},
      {"chunked shake128 file", WithChecksum(chunked, shash::kShake128), 0x244},
  };
  for (const auto &c : cases)
    EXPECT_EQ(c.flags, sql.CreateDatabaseFlags(c.entry)) << c.what;

  // The way back: 0x104 shifted right by 8 gives 1, RIPEMD-160, and a field of 0 gives SHA-1. The
  // damaged value 0x700 below gives 7, which has no algorithm.
  EXPECT_EQ(shash::kRmd160, sql.RetrieveHashAlgorithm(0x104));
  EXPECT_EQ(shash::kSha1, sql.RetrieveHashAlgorithm(0));
  // A damaged field is reported, not fatal.
  EXPECT_EQ(shash::kAny, sql.RetrieveHashAlgorithm(0x700));
  EXPECT_EQ(zlib::kNoCompression, sql.RetrieveCompressionAlgorithm(0x800));
  // One 64-bit integer holds both numbers, the hardlink group in the upper 32 bits and the link
  // count in the lower 32. Group 3 with 2 links is 3 * 4294967296 + 2 = 12884901890.
  const uint64_t hardlinks = sql.MakeHardlinks(3, 2);
  EXPECT_EQ((uint64_t(3) << 32) + 2, hardlinks);
  EXPECT_EQ(2u, sql.Hardlinks2Linkcount(hardlinks));
  EXPECT_EQ(3u, sql.Hardlinks2HardlinkGroup(hardlinks));
}

TEST_F(T_CatalogStatements, ExpandSymlink) {
  catalog::SqlDirentInsert sql(*db_);
  setenv("KELVO_UT_ARCH", "x86_64", 1);
  // The variable could be set in the environment the test was started from, which would spoil the
  // cases that need it unset.
  unsetenv("KELVO_UT_UNSET");
  // The text after ":-" is used when the variable is unset and ignored when it is set. An unset
  // variable without a default expands to nothing. A dollar sign without a complete $(...) stays
  // as it is.
  const struct {
    const char *raw;
    const char *expanded;
  } cases[] = {
      {"$(KELVO_UT_ARCH)/lib", "x86_64/lib"},
      {"$(KELVO_UT_UNSET:-generic)/lib", "generic/lib"},
      {"$(KELVO_UT_ARCH:-generic)/lib", "x86_64/lib"},
      {"$(KELVO_UT_UNSET)/lib", "/lib"},
      {"a$(b", "a$(b"},
      {"cost$5", "cost$5"},
      {"end$(", "end$("},
      {"plain", "plain"},
  };
  for (const auto &c : cases) {
    LinkString link(std::string(c.raw));
    sql.ExpandSymlink(&link);
    EXPECT_EQ(c.expanded, link.ToString()) << c.raw;
  }
  // The environment belongs to the whole process, so the variable is taken out again before other
  // tests run.
  unsetenv("KELVO_UT_ARCH");
}

TEST_F(T_CatalogStatements, InsertInitialValues) {
  const catalog::DirectoryEntry root =
      catalog::DirectoryEntryTestFactory::Directory("");
  ASSERT_TRUE(db_->InsertInitialValues("", false, "", root));
  EXPECT_EQ(0, db_->GetProperty<int>("revision"));
  EXPECT_TRUE(db_->HasProperty("last_modified"));
  EXPECT_FALSE(db_->HasProperty("volatile"));
  EXPECT_FALSE(db_->HasProperty("voms_authz"));
  EXPECT_FALSE(db_->HasProperty("root_prefix"));
  EXPECT_EQ(1, QueryInt("SELECT count(*) FROM catalog;"));
  EXPECT_EQ(24, QueryInt("SELECT count(*) FROM statistics;"));
  // The sum of 1 and the self_dir value of 1 belong together: the root directory is counted once
  // and the other 23 counters add up to 0.
  EXPECT_EQ(1, QueryInt("SELECT sum(value) FROM statistics;"));
  EXPECT_EQ(1, QueryInt("SELECT value FROM statistics WHERE counter='self_dir';"));
  // The root has no parent directory in this catalog, so both halves of its parent hash are stored
  // as 0.
  EXPECT_EQ(0, QueryInt("SELECT parent_1 FROM catalog;"));
  EXPECT_EQ(0, QueryInt("SELECT parent_2 FROM catalog;"));
  // A path hash is stored as two 64-bit halves. SQLite integers are signed, hence the casts: a
  // half with its top bit set reads back as a negative number.
  const std::pair<uint64_t, uint64_t> md5 =
      shash::Md5(shash::AsciiPtr("")).ToIntPair();
  EXPECT_EQ(static_cast<int64_t>(md5.first),
            QueryInt("SELECT md5path_1 FROM catalog;"));
  EXPECT_EQ(static_cast<int64_t>(md5.second),
            QueryInt("SELECT md5path_2 FROM catalog;"));
  EXPECT_EQ(1, QueryInt("SELECT xattr IS NULL FROM catalog;"));

  UniquePtr<CatalogDatabase> nested(CatalogDatabase::Create(NewPath()));
  ASSERT_TRUE(nested.IsValid());
  // With a root path and the options given, the properties that were absent above must now exist.
  ASSERT_TRUE(nested->InsertInitialValues("/a/b", true, "/vo", root));
  EXPECT_EQ("/a/b", nested->GetProperty<std::string>("root_prefix"));
  EXPECT_EQ(1, nested->GetProperty<int>("volatile"));
  EXPECT_EQ("/vo", nested->GetProperty<std::string>("voms_authz"));
  {
    sqlite::Sql parent(nested->sqlite_db(),
                       "SELECT parent_1, parent_2 FROM catalog;");
    ASSERT_TRUE(parent.FetchRow());
    // For a nested catalog the parent hash is that of the directory above its root, so /a/b must
    // refer to /a.
    const std::pair<uint64_t, uint64_t> parent_md5 =
        shash::Md5(shash::AsciiPtr("/a")).ToIntPair();
    EXPECT_EQ(static_cast<int64_t>(parent_md5.first), parent.RetrieveInt64(0));
    EXPECT_EQ(static_cast<int64_t>(parent_md5.second), parent.RetrieveInt64(1));
  }

  // A negative entry stands for no root entry: the catalog table stays empty and self_dir is not
  // raised, so the counters add up to 0.
  UniquePtr<CatalogDatabase> negative(CatalogDatabase::Create(NewPath()));
  ASSERT_TRUE(negative.IsValid());
  ASSERT_TRUE(negative->InsertInitialValues(
      "", false, "", catalog::DirectoryEntry(catalog::kDirentNegative)));
  sqlite::Sql rows(negative->sqlite_db(),
                   "SELECT (SELECT count(*) FROM catalog), "
                   "(SELECT sum(value) FROM statistics);");
  ASSERT_TRUE(rows.FetchRow());
  EXPECT_EQ(0, rows.RetrieveInt(0));
  EXPECT_EQ(0, rows.RetrieveInt(1));
}

TEST_F(T_CatalogStatements, WriteEntries) {
  using catalog::DirectoryEntryTestFactory;
  const shash::Md5 path_a(shash::AsciiPtr("/a"));
  const shash::Md5 path_b(shash::AsciiPtr("/b"));
  const shash::Md5 parent(shash::AsciiPtr(""));
  catalog::DirectoryEntry a = DirectoryEntryTestFactory::RegularFile("a", 10);
  // Both entries are in hardlink group 5 with 3 links, so the link count update below can be
  // checked on more than the row it names.
  a.set_linkcount(3);
  a.set_hardlink_group(5);
  catalog::DirectoryEntry b = DirectoryEntryTestFactory::RegularFile("b", 20);
  b.set_linkcount(3);
  b.set_hardlink_group(5);

  XattrList xattrs;
  ASSERT_TRUE(xattrs.Set("user.k", "v"));
  {
    catalog::SqlDirentInsert insert(*db_);
    EXPECT_TRUE(insert.BindPathHash(path_a) &&
                insert.BindParentPathHash(parent) && insert.BindDirent(a) &&
                insert.BindXattr(xattrs));
    EXPECT_TRUE(insert.Execute());
    EXPECT_TRUE(insert.Reset());
    EXPECT_TRUE(insert.BindPathHash(path_b) &&
                insert.BindParentPathHash(parent) && insert.BindDirent(b) &&
                insert.BindXattr(XattrList()));
    EXPECT_TRUE(insert.Execute());

    // Beyond what the packed form holds: refused, not cut.
    XattrList too_large;
    // The name has 5 + 251 = 256 characters, one more than an eight-bit length can express. The
    // list itself accepts it; the refusal comes from the bind.
    ASSERT_TRUE(too_large.Set("user." + std::string(251, 'x'), "v"));
    // Without the reset the next bind could fail just because the statement has already run, which
    // SQLite rejects as misuse, and would say nothing about the size.
    EXPECT_TRUE(insert.Reset());
    EXPECT_FALSE(insert.BindXattr(too_large));
  }
  // An empty attribute list is stored as NULL, so b counts here and a does not.
  EXPECT_EQ(1, QueryInt("SELECT count(*) FROM catalog WHERE xattr IS NULL;"));
  EXPECT_EQ(2, QueryInt("SELECT count(*) FROM catalog WHERE mtimens IS NULL;"));

  {
    catalog::SqlLookupXattrs lookup(*db_);
    EXPECT_TRUE(lookup.BindPathHash(path_a));
    ASSERT_TRUE(lookup.FetchRow());
    std::string value;
    EXPECT_TRUE(lookup.GetXattrs().Get("user.k", &value));
    EXPECT_EQ("v", value);
    EXPECT_TRUE(lookup.Reset());
    EXPECT_TRUE(lookup.BindPathHash(path_b));
    ASSERT_TRUE(lookup.FetchRow());
    EXPECT_TRUE(lookup.GetXattrs().IsEmpty());
  }

  {
    // The path names a alone, but the change applies to its whole hardlink group. Both rows go
    // from 5 * 4294967296 + 3 to the same value ending in + 2.
    catalog::SqlIncLinkcount inc(*db_);
    EXPECT_TRUE(inc.BindPathHash(path_a) && inc.BindDelta(-1));
    EXPECT_TRUE(inc.Execute());
  }
  EXPECT_EQ(2, QueryInt("SELECT count(*) FROM catalog WHERE "
                        "hardlinks = 5 * 4294967296 + 2;"));
  {
    catalog::SqlMaxHardlinkGroup max_group(*db_);
    ASSERT_TRUE(max_group.FetchRow());
    EXPECT_EQ(5u, max_group.GetMaxGroupId());
  }

  // Takes b out of the group. With group 0 and one link the packed value is plainly 1, as checked
  // below.
  b.set_linkcount(1);
  b.set_hardlink_group(0);
  {
    catalog::SqlDirentUpdate update(*db_);
    EXPECT_TRUE(update.BindPathHash(path_b) && update.BindDirent(b));
    EXPECT_TRUE(update.Execute());
    catalog::SqlDirentUnlink unlink(*db_);
    EXPECT_TRUE(unlink.BindPathHash(path_a));
    EXPECT_TRUE(unlink.Execute());
  }
  // From here on b is the one row in the table, so the queries without a WHERE clause read its
  // columns.
  EXPECT_EQ(1, QueryInt("SELECT count(*) FROM catalog;"));
  EXPECT_EQ(1, QueryInt("SELECT hardlinks FROM catalog;"));

  // Touching rewrites metadata and attributes but keeps flags and links.
  const int64_t flags_before = QueryInt("SELECT flags FROM catalog;");
  catalog::DirectoryEntryTestFactory::Metadata m;
  m.name = "b";
  m.mode = 0100600;
  m.size = 30;
  m.mtime = 4242;
  const catalog::DirectoryEntry touched = DirectoryEntryTestFactory::Make(m);
  {
    catalog::SqlDirentTouch touch(*db_);
    // Binds the plain metadata and the attributes. The stored flags and hardlinks are read back
    // below to show that the statement leaves them alone.
    EXPECT_TRUE(touch.BindDirentBase(touched) && touch.BindXattr(xattrs) &&
                touch.BindPathHash(path_b));
    EXPECT_TRUE(touch.Execute());
  }
  EXPECT_EQ(4242, QueryInt("SELECT mtime FROM catalog;"));
  EXPECT_EQ(30, QueryInt("SELECT size FROM catalog;"));
  EXPECT_EQ(0100600, QueryInt("SELECT mode FROM catalog;"));
  EXPECT_EQ(flags_before, QueryInt("SELECT flags FROM catalog;"));
  EXPECT_EQ(1, QueryInt("SELECT hardlinks FROM catalog;"));
  // The row was inserted with an empty attribute list and so held NULL until the touch wrote a
  // value.
  EXPECT_EQ(1, QueryInt("SELECT xattr IS NOT NULL FROM catalog;"));
  {
    catalog::SqlMaxHardlinkGroup max_group(*db_);
    ASSERT_TRUE(max_group.FetchRow());
    // No row belongs to a group any more: a was removed and b moved to group 0, so the maximum
    // falls from 5 to 0.
    EXPECT_EQ(0u, max_group.GetMaxGroupId());
  }
}

TEST_F(T_CatalogStatements, NestedCatalogs) {
  const std::string sha1 = "0123456789abcdef0123456789abcdef01234567";
  {
    // The values go in by column position: path, hash, size. A change of the column order in the
    // schema has to be followed here.
    sqlite::Sql insert(db_->sqlite_db(),
                       "INSERT INTO nested_catalogs VALUES ('/n', :h, 10);");
    EXPECT_TRUE(insert.BindText(1, sha1));
    EXPECT_TRUE(insert.Execute());
    sqlite::Sql bind(db_->sqlite_db(),
                     "INSERT INTO bind_mountpoints VALUES ('/b', '', 20);");
    EXPECT_TRUE(bind.Execute());
    sqlite::Sql damaged(db_->sqlite_db(),
                        "INSERT INTO nested_catalogs VALUES ('/x', NULL, 1);");
    EXPECT_TRUE(damaged.Execute());
  }
  {
    catalog::SqlNestedCatalogLookup lookup(*db_);
    const PathString n("/n", 2);
    EXPECT_TRUE(lookup.BindSearchPath(n));
    ASSERT_TRUE(lookup.FetchRow());
    EXPECT_EQ(sha1, lookup.GetContentHash().ToString());
    // The stored text has no suffix; the lookup adds the catalog suffix to the hash it returns.
    EXPECT_EQ(shash::kSuffixCatalog, lookup.GetContentHash().suffix);
    EXPECT_EQ(10u, lookup.GetSize());
    EXPECT_TRUE(lookup.Reset());
    const PathString b("/b", 2);
    // This path is in bind_mountpoints and not in nested_catalogs; one lookup covers both tables.
    EXPECT_TRUE(lookup.BindSearchPath(b));
    ASSERT_TRUE(lookup.FetchRow());
    EXPECT_TRUE(lookup.GetContentHash().IsNull());
    EXPECT_EQ(shash::kAny, lookup.GetContentHash().algorithm);
    EXPECT_EQ(20u, lookup.GetSize());
    EXPECT_TRUE(lookup.Reset());
    const PathString x("/x", 2);
    EXPECT_TRUE(lookup.BindSearchPath(x));
    ASSERT_TRUE(lookup.FetchRow());
    // A NULL hash in the table is returned as a null hash. The row itself is still found, so
    // callers have to check the hash.
    EXPECT_TRUE(lookup.GetContentHash().IsNull());
  }
  {
    catalog::SqlNestedCatalogListing all(*db_);
    unsigned rows = 0;
    while (all.FetchRow()) ++rows;
    // The full listing has the two nested catalogs and the bind mountpoint, 2 + 1 = 3. The listing
    // of own nested catalogs leaves the bind mountpoint out and gives 2.
    EXPECT_EQ(3u, rows);
    catalog::SqlOwnNestedCatalogListing own(*db_);
    rows = 0;
    while (own.FetchRow()) {
      EXPECT_NE("/b", own.GetPath().ToString());
      ++rows;
    }
    EXPECT_EQ(2u, rows);
  }
  // Revision 3 knows no bind mountpoints; revision 0 no sizes.
  const std::string path = db_->filename();
  // Lowers the number while the tables stay as they are. The statements are thus shown to choose
  // their SQL by the stored revision and not by looking for the table.
  EXPECT_TRUE(db_->SetProperty("schema_revision", 3));
  db_ = CatalogDatabase::Open(path, CatalogDatabase::kOpenReadOnly);
  ASSERT_TRUE(db_.IsValid());
  {
    catalog::SqlNestedCatalogLookup lookup(*db_);
    const PathString b("/b", 2);
    EXPECT_TRUE(lookup.BindSearchPath(b));
    // The /b row is still in bind_mountpoints, but a lookup for revision 3 does not read that
    // table.
    EXPECT_FALSE(lookup.FetchRow());
  }
  // Closes the read-only database before the file is changed through another connection. The
  // member is empty until the next open below.
  db_.Destroy();
  {
    // Not through a read-write catalog: that one would upgrade the file.
    sqlite3 *raw = NULL;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(path.c_str(), &raw));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(raw,
                                      "UPDATE properties SET value=0 WHERE "
                                      "key='schema_revision';",
                                      NULL, NULL, NULL));
    sqlite3_close(raw);
  }
  db_ = CatalogDatabase::Open(path, CatalogDatabase::kOpenReadOnly);
  ASSERT_TRUE(db_.IsValid());
  EXPECT_EQ(0u, db_->schema_revision());
  {
    catalog::SqlNestedCatalogListing all(*db_);
    ASSERT_TRUE(all.FetchRow());
    // The rows do hold sizes, 10 and 1, but at revision 0 the column counts as unknown and the
    // size is reported as 0.
    EXPECT_EQ(0u, all.GetSize());
  }
}

TEST_F(T_CatalogStatements, Chunks) {
  const shash::Md5 file(shash::AsciiPtr("/file"));
  const unsigned char bytes[3][20] = {{1}, {2}, {3}};
  // Inserted out of order on purpose of the check below: the chunks cover 0 to 299 in pieces of
  // 100, and the listing has to sort them by offset.
  const off_t offsets[3] = {200, 0, 100};
  {
    catalog::SqlChunkInsert insert(*db_);
    for (unsigned i = 0; i < 3; ++i) {
      const FileChunk chunk(shash::Any(shash::kSha1, bytes[i]), offsets[i], 100);
      EXPECT_TRUE(insert.BindPathHash(file) && insert.BindFileChunk(chunk));
      EXPECT_TRUE(insert.Execute());
      EXPECT_TRUE(insert.Reset());
    }
  }
  FileChunkList chunks;
  {
    catalog::SqlChunksListing listing(*db_);
    EXPECT_TRUE(listing.BindPathHash(file));
    // The caller names the hash algorithm for the chunks it reads.
    while (listing.FetchRow())
      chunks.PushBack(listing.GetFileChunk(shash::kSha1));
  }
  ASSERT_EQ(3u, chunks.size());
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_EQ(off_t(i * 100), chunks.AtPtr(i)->offset());
    // The hashes were inserted without a suffix; the listing marks them as partial content.
    EXPECT_EQ(shash::kSuffixPartial, chunks.AtPtr(i)->content_hash().suffix);
    EXPECT_EQ(shash::kSha1, chunks.AtPtr(i)->content_hash().algorithm);
  }
  // The chunk at offset 0 was inserted second, with the first digest byte 2, so the hash has moved
  // together with its offset.
  EXPECT_EQ(2, chunks.AtPtr(0)->content_hash().digest[0]);

  // Takes a pointer to the list, which therefore has to outlive it.
  FileChunkReflist reflist(&chunks, PathString("/file", 5), zlib::kZlibDefault,
                           false);
  // A chunk starts at its offset: 99 still lies in chunk 0 and 100 is in chunk 1. An offset past
  // the end at 300 gives the last chunk instead of an error.
  const struct {
    uint64_t offset;
    unsigned idx;
  } cases[] = {{0, 0}, {99, 0}, {100, 1}, {199, 1}, {200, 2}, {10000, 2}};
  for (const auto &c : cases)
    EXPECT_EQ(c.idx, reflist.FindChunkIdx(c.offset)) << c.offset;
  // The digest over the chunk digests, in list order.
  shash::Any expected(shash::kSha1);
  std::string concatenated;
  for (unsigned i = 0; i < 3; ++i) {
    // The raw 20 bytes of each SHA-1 digest go in, not the hex text and not the suffix, which
    // makes 60 bytes for three chunks.
    concatenated.append(
        reinterpret_cast<const char *>(chunks.AtPtr(i)->content_hash().digest),
        20);
  }
  shash::HashString(concatenated, &expected);
  EXPECT_EQ(expected, reflist.HashChunkList());

  {
    catalog::SqlChunksCount count(*db_);
    EXPECT_TRUE(count.BindPathHash(file));
    ASSERT_TRUE(count.FetchRow());
    EXPECT_EQ(3, count.GetChunkCount());
    catalog::SqlChunksRemove remove(*db_);
    EXPECT_TRUE(remove.BindPathHash(file));
    EXPECT_TRUE(remove.Execute());
    // SQLite keeps bindings over a reset, so the count runs again for the same file without a new
    // bind.
    EXPECT_TRUE(count.Reset());
    ASSERT_TRUE(count.FetchRow());
    EXPECT_EQ(0, count.GetChunkCount());
  }
}

TEST_F(T_CatalogStatements, AllContentObjects) {
  using catalog::DirectoryEntryTestFactory;
  const unsigned char bytes[3][20] = {{1}, {2}, {3}};
  catalog::DirectoryEntry file_a = DirectoryEntryTestFactory::RegularFile(
      "a", 1, shash::Any(shash::kSha1, bytes[0]));
  // Has the same content hash as a, so the two files must yield one object in the listing.
  catalog::DirectoryEntry file_b = DirectoryEntryTestFactory::RegularFile(
      "b", 1, shash::Any(shash::kSha1, bytes[0]));
  // A directory with a content hash is listed too, and comes out with the micro catalog suffix.
  catalog::DirectoryEntry dir = DirectoryEntryTestFactory::Directory(
      "d", 4096, shash::Any(shash::kSha1, bytes[1]));
  catalog::DirectoryEntry link = DirectoryEntryTestFactory::Symlink("l", 0, "a");
  {
    catalog::SqlDirentInsert insert(*db_);
    const catalog::DirectoryEntry *entries[] = {&file_a, &file_b, &dir, &link};
    for (unsigned i = 0; i < 4; ++i) {
      // The index makes the path hashes differ, /0 to /3, so that the four entries become separate
      // rows.
      const shash::Md5 path(shash::AsciiPtr("/" + StringifyInt(i)));
      EXPECT_TRUE(insert.BindPathHash(path) &&
                  insert.BindParentPathHash(shash::Md5()) &&
                  insert.BindDirent(*entries[i]));
      EXPECT_TRUE(insert.Execute());
      EXPECT_TRUE(insert.Reset());
    }
  }
  {
    // An external file's content is not ours to list.
    sqlite::Sql ext(db_->sqlite_db(),
                    "INSERT INTO catalog (md5path_1, md5path_2, hash, flags) "
                    "VALUES (99, 99, x'0300000000000000000000000000000000000000',"
                    " 4 | 128);");
    EXPECT_TRUE(ext.Execute());
  }
  catalog::SqlAllChunks all(*db_);
  EXPECT_TRUE(all.Open());
  shash::Any hash;
  zlib::Algorithms compression;
  std::vector<shash::Any> listed;
  while (all.Next(&hash, &compression)) {
    listed.push_back(hash);
    EXPECT_EQ(zlib::kZlibDefault, compression);
  }
  EXPECT_TRUE(all.Close());
  // Two of the five rows' worth of content remain: the hash shared by a and b, then the
  // directory's. The symlink has no content object and the external file is left out.
  ASSERT_EQ(2u, listed.size());
  EXPECT_EQ(shash::kSuffixNone, listed[0].suffix);
  EXPECT_EQ(1, listed[0].digest[0]);
  EXPECT_EQ(shash::kSuffixMicroCatalog, listed[1].suffix);
  EXPECT_EQ(2, listed[1].digest[0]);
}

TEST_F(T_CatalogStatements, AllContentObjectsOfBrokenFile) {
  // The listing is prepared when it starts: a file whose chunk table is gone
  // lists nothing and reports the failure when the listing ends.
  sqlite::Sql drop(db_->sqlite_db(), "DROP TABLE chunks;");
  ASSERT_TRUE(drop.Execute());
  catalog::SqlAllChunks all(*db_);
  EXPECT_TRUE(all.Open());
  shash::Any hash;
  zlib::Algorithms compression;
  EXPECT_FALSE(all.Next(&hash, &compression));
  // Next returns false both at the end of the listing and on an error. The error code and the
  // result of Close tell the two apart, so a caller must check one of them before trusting an
  // empty listing.
  EXPECT_NE(SQLITE_OK, all.GetLastError());
  EXPECT_FALSE(all.Close());
}
