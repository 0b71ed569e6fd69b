/*
 * Tests the database base class sqlite::Database and the statement class sqlite::Sql, the first
 * against files in a sandbox directory and the second on in-memory connections. DummyDatabase
 * supplies the hooks that the base calls, counts those calls per object, and lets a test choose
 * through statics which schema a new file is stamped with or whether compaction fails. Many
 * database tests create a file, delete the object to close it, then open the same path again and
 * check what persisted, which hooks ran and how many rows changed. The statics are shared by the
 * whole process, so SetUp resets them before each database test, and tests that alter the schema
 * statics put them back before reopening.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo/sql.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

// Revisions a test can stamp into a file. The live upgrade hook accepts 1 as it is, raises 2 to 3
// and refuses everything else, so a read-write open of a file already at 3 or 4 fails.
struct RevisionFlags {
  enum T {
    kInitialRevision = 1,
    kUpdatableRevision = 2,
    kUpdatedRevision = 3,
    kFailingRevision = 4,
  };
};

// Counts how often the base calls its hooks; the statics steer them.
class DummyDatabase : public sqlite::Database<DummyDatabase> {
 private:
  typedef sqlite::Database<DummyDatabase> Base;
  // Create() and Open() live in the base and construct the derived object, whose constructor is
  // protected, so the base needs this access.
  friend class sqlite::Database<DummyDatabase>;

 public:
  // Not const despite its name: Create() stamps the current value into the new file, so a test
  // sets it before creating.
  static float kLatestSchema;
  static unsigned kLatestSchemaRevision;
  // Stays at 1.0 whatever kLatestSchema is set to, so a file created with schema 2.0 is refused
  // when it is opened.
  static const float kLatestCompatibleSchema;
  static bool compacting_fails;
  // Live objects: the constructor adds one and the destructor takes one away. Zero after a failed
  // Create() or Open() shows that the base deleted the object it had built.
  static unsigned instances;

  ~DummyDatabase() { --instances; }

  // Called by Create() and not by Open(). The primary key on foo means that inserting the same key
  // twice fails.
  bool CreateEmptyDatabase() {
    ++create_empty_db_calls;
    return sqlite::Sql(sqlite_db(),
                       "CREATE TABLE foobar (foo TEXT, bar TEXT, "
                       "  CONSTRAINT pk_foo PRIMARY KEY (foo))")
        .Execute();
  }

  // Called by Open() in both modes, but not by Create(). The version is a floating point number,
  // so it is matched against a window: for 1.0 anything strictly between about 0.9 and 1.1 passes,
  // and 2.0 does not.
  bool CheckSchemaCompatibility() {
    ++check_compatibility_calls;
    const double version = schema_version();
    return (version > kLatestCompatibleSchema - 0.1) &&
           (version < kLatestCompatibleSchema + 0.1);
  }

  // Called on read-write opens alone, because an upgrade has to write. Returning false makes
  // Open() return NULL.
  bool LiveSchemaUpgradeIfNecessary() {
    ++live_upgrade_calls;
    switch (schema_revision()) {
      case RevisionFlags::kInitialRevision:
        return true;
      case RevisionFlags::kUpdatableRevision:
        // StoreSchemaRevision() takes no argument, so the new revision has to be set on the object
        // before it is stored.
        set_schema_revision(RevisionFlags::kUpdatedRevision);
        StoreSchemaRevision();
        return true;
      // Reached by kFailingRevision, but also by kUpdatedRevision and by revision 0, which is what
      // a file without a stored revision reports.
      default:
        return false;
    }
  }

  // Called by Vacuum(), which fails and leaves the file uncompacted when this returns false.
  bool CompactDatabase() const {
    ++compact_calls;
    return !compacting_fails;
  }

  // The counters belong to the object, so they start at zero again whenever a file is reopened.
  unsigned create_empty_db_calls;
  unsigned check_compatibility_calls;
  unsigned live_upgrade_calls;
  // Mutable because CompactDatabase() is const and still has to count its calls.
  mutable unsigned compact_calls;

 protected:
  DummyDatabase(const std::string &filename, const OpenMode open_mode)
      : Base(filename, open_mode),
        create_empty_db_calls(0),
        check_compatibility_calls(0),
        live_upgrade_calls(0),
        compact_calls(0) {
    ++instances;
  }
};

// These initial values match what SetUp restores, so the first test starts from the same state as
// later ones.
float DummyDatabase::kLatestSchema = 1.0;
unsigned DummyDatabase::kLatestSchemaRevision = RevisionFlags::kInitialRevision;
const float DummyDatabase::kLatestCompatibleSchema = 1.0;
bool DummyDatabase::compacting_fails = false;
unsigned DummyDatabase::instances = 0;

namespace {

const char *kUselessText = "this is a very useless text!!";

// Global because the log callback is a plain function and has no object to write to.
std::vector<std::string> captured_log;
// Keeps messages from the SQL source that carry the stderr flag and drops the rest, so the size of
// captured_log counts just those. The text is copied into a std::string, so msg need not outlive
// the call.
void CaptureLog(const LogSource source, const int mask, const char *msg) {
  if ((source == kLogSql) && (mask & kLogStderr)) captured_log.push_back(msg);
}

// An aggregate, so tests can write the expected counts in field order: {0, 1, 1, 0} is a
// read-write open, with one compatibility check and one upgrade call.
struct HookCalls {
  unsigned create_empty_db;
  unsigned check_compatibility;
  unsigned live_upgrade;
  unsigned compact;
};

void ExpectHookCalls(const HookCalls &expected, const DummyDatabase &db) {
  EXPECT_EQ(expected.create_empty_db, db.create_empty_db_calls);
  EXPECT_EQ(expected.check_compatibility, db.check_compatibility_calls);
  EXPECT_EQ(expected.live_upgrade, db.live_upgrade_calls);
  EXPECT_EQ(expected.compact, db.compact_calls);
}

// The stored schema is exactly the declared one, not merely close to it.
void ExpectLatestSchema(const DummyDatabase &db) {
  // Compares with the statics as they are now, so this holds only while they still have the values
  // the file was created with.
  EXPECT_EQ(DummyDatabase::kLatestSchemaRevision, db.schema_revision());
  EXPECT_TRUE(db.IsEqualSchema(db.schema_version(),
                               DummyDatabase::kLatestSchema));
  // The 0.1 step lies far outside the tolerance of IsEqualSchema(), which already tells 2.5006
  // from 2.5.
  EXPECT_FALSE(db.IsEqualSchema(db.schema_version(),
                                DummyDatabase::kLatestSchema + 0.1));
}

// Deleting closes the database and, if the object owns its file, removes the file. The count must
// then be zero, so a test may hold just one database at a time. A NULL argument is fine for delete
// and leaves only the count check.
void Delete(DummyDatabase *db) {
  delete db;
  EXPECT_EQ(0u, DummyDatabase::instances);
}

// Rows "foobar!<i>" for i in [first, last], in one transaction.
void FillTable(DummyDatabase *db, const int first, const int last) {
  sqlite::Sql insert(db->sqlite_db(),
                     "INSERT INTO foobar (foo, bar) VALUES (:f, :b);");
  // Declared outside the loop so that the text stays alive while it is bound. The key below is a
  // temporary and therefore uses the transient bind, for which SQLite keeps its own copy.
  const std::string bar = kUselessText;
  // Without the enclosing transaction each INSERT would commit separately, which is very slow for
  // the 50000 rows some tests write.
  EXPECT_TRUE(db->BeginTransaction());
  // Both bounds are inclusive: 0 to 49999 gives 50000 rows, 1 to 49999 gives one fewer.
  for (int i = first; i <= last; ++i) {
    EXPECT_TRUE(insert.BindTextTransient(1, "foobar!" + StringifyInt(i)));
    EXPECT_TRUE(insert.BindText(2, bar));
    EXPECT_TRUE(insert.Execute());
    // A statement that has run refuses new bindings until it is reset, so the next round depends
    // on this.
    EXPECT_TRUE(insert.Reset());
  }
  EXPECT_TRUE(db->CommitTransaction());
}

// Empties the table without shrinking the file: the pages go to SQLite's free list and stay there
// until Vacuum().
void DeleteAllRows(DummyDatabase *db) {
  sqlite::Sql remove(db->sqlite_db(), "DELETE FROM foobar;");
  EXPECT_TRUE(remove.Execute());
}

const char *ModeName(const DummyDatabase::OpenMode mode) {
  return (mode == DummyDatabase::kOpenReadOnly) ? "read-only" : "read-write";
}

}  // anonymous namespace

class T_SQLite_Wrapper : public ::testing::Test {
 protected:
  static const std::string sandbox;

  virtual void SetUp() {
    // An earlier test that stopped at a failed ASSERT may have left the statics changed or an
    // object undeleted, so nothing is assumed about their values.
    DummyDatabase::compacting_fails = false;
    DummyDatabase::kLatestSchema = 1.0;
    DummyDatabase::kLatestSchemaRevision = RevisionFlags::kInitialRevision;
    DummyDatabase::instances = 0;
    ASSERT_TRUE(MkdirDeep(sandbox, 0700, true)) << "failed to create sandbox";
  }

  virtual void TearDown() {
    ASSERT_TRUE(RemoveTree(sandbox)) << "failed to remove sandbox";
  }

  // The file exists when this returns, with no content yet. SQLite treats a zero-length file as a
  // new database, which is why Create() works on the path.
  std::string GetDatabaseFilename() const {
    const std::string path = CreateTempPath(sandbox + "/catalog", 0600);
    CheckEmpty(path);
    return path;
  }

  // The properties every property test writes, and checks for.
  void WriteProperties(DummyDatabase *db, const std::string &path) {
    EXPECT_TRUE(db->SetProperty("foo", std::string("bar")));
    EXPECT_TRUE(db->SetProperty("file", path));
    EXPECT_TRUE(db->SetProperty("int", 1337));
    EXPECT_TRUE(db->SetProperty("float", 13.37));
  }

  // The absent names include "integer" and "double", close relatives of stored keys, so a loose
  // match would show up. 13.37 has no exact binary form, hence the bounds 13.36 and 13.38 in place
  // of equality.
  void ExpectProperties(const DummyDatabase &db, const std::string &path) {
    EXPECT_TRUE(db.HasProperty("foo"));
    EXPECT_TRUE(db.HasProperty("file"));
    EXPECT_TRUE(db.HasProperty("int"));
    EXPECT_TRUE(db.HasProperty("float"));
    EXPECT_FALSE(db.HasProperty("mooh"));
    EXPECT_FALSE(db.HasProperty("test"));
    EXPECT_FALSE(db.HasProperty("integer"));
    EXPECT_FALSE(db.HasProperty("double"));

    EXPECT_EQ("bar", db.GetProperty<std::string>("foo"));
    EXPECT_EQ(path, db.GetProperty<std::string>("file"));
    EXPECT_EQ(1337, db.GetProperty<int>("int"));
    EXPECT_GT(static_cast<double>(db.GetProperty<float>("float")), 13.36);
    EXPECT_LT(db.GetProperty<double>("float"), 13.38);
  }

  // Taking ownership changes nothing on disk by itself; the file goes when an owner is deleted.
  // With drop_after_take the object ends up as it was before the call.
  void TakeOwnership(DummyDatabase *db, const bool drop_after_take) {
    db->TakeFileOwnership();
    EXPECT_TRUE(db->OwnsFile());
    if (drop_after_take) {
      db->DropFileOwnership();
      EXPECT_FALSE(db->OwnsFile());
    }
  }
  void RunOwnershipSequence(const bool drop_after_take);

  // A file whose header is not SQLite's.
  std::string WriteGarbageFile() const {
    const std::string path = GetDatabaseFilename();
    FILE *f = fopen(path.c_str(), "w");
    // The ASSERT macros return without a value and cannot be used in a function that returns a
    // string, hence EXPECT with an explicit return.
    EXPECT_TRUE(f != NULL);
    if (f == NULL) return path;
    // Writes 512 times 18 characters, 9216 bytes. That is well over SQLite's 100-byte header, so
    // the file is rejected for its content and not taken for an empty database.
    for (unsigned i = 0; i < 512; ++i) fputs("no database here. ", f);
    fclose(f);
    return path;
  }

 private:
  // A void helper because ASSERT needs one. On failure it returns from here alone: the test is
  // marked as failed, but GetDatabaseFilename() still hands back the path.
  void CheckEmpty(const std::string &str) const {
    ASSERT_FALSE(str.empty());
  }
};

// Relative to the working directory, which therefore has to be writable.
const std::string T_SQLite_Wrapper::sandbox = "./kelvo_ut_sqlite_wrapper";

TEST_F(T_SQLite_Wrapper, CreateEmptyDatabase) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db != NULL);

  EXPECT_EQ(1u, DummyDatabase::instances);
  // Creating runs the table hook and neither the compatibility check nor the upgrade.
  ExpectHookCalls({1, 0, 0, 0}, *db);
  ExpectLatestSchema(*db);
  EXPECT_TRUE(db->read_write());
  EXPECT_EQ(dbp, db->filename());
  EXPECT_FALSE(db->OwnsFile());
  // Create() stores the schema version and revision as ordinary properties. They are the two
  // modified rows that CountModifiedRows finds on a new database.
  EXPECT_TRUE(db->HasProperty(DummyDatabase::kSchemaVersionKey));
  EXPECT_TRUE(db->HasProperty(DummyDatabase::kSchemaRevisionKey));

  Delete(db);
  EXPECT_TRUE(FileExists(dbp));
}

TEST_F(T_SQLite_Wrapper, CreateFailures) {
  const std::string dbp = GetDatabaseFilename();
  // Leaves a complete database behind, so that the next Create() on this path collides with its
  // tables.
  Delete(DummyDatabase::Create(dbp));
  const std::string garbage = WriteGarbageFile();

  // The log hook is global. Up to the matching reset only EXPECT is used, since a failed ASSERT
  // would return and leave CaptureLog installed for later tests.
  SetAltLogFunc(CaptureLog);
  captured_log.clear();
  // The properties table exists already.
  EXPECT_TRUE(DummyDatabase::Create(dbp) == NULL);
  EXPECT_EQ(0u, DummyDatabase::instances);
  // No directory to create the file in: fails without a message.
  EXPECT_TRUE(DummyDatabase::Create(sandbox + "/none/db") == NULL);
  EXPECT_EQ(0u, DummyDatabase::instances);
  EXPECT_TRUE(DummyDatabase::Create(garbage) == NULL);
  EXPECT_EQ(0u, DummyDatabase::instances);
  SetAltLogFunc(NULL);

  // An ASSERT, because the lines below index both entries. Three creations failed but the one with
  // the missing directory logged nothing, so entry 0 belongs to the existing database and entry 1
  // to the garbage file.
  ASSERT_EQ(2u, captured_log.size());
  EXPECT_EQ("Failed to create common properties table\n"
            "SQLite said: 'table properties already exists'",
            captured_log[0]);
  EXPECT_EQ("Failed to create common properties table\n"
            "SQLite said: 'file is not a database'",
            captured_log[1]);
}

TEST_F(T_SQLite_Wrapper, OpenDatabase) {
  const DummyDatabase::OpenMode modes[] = {DummyDatabase::kOpenReadOnly,
                                           DummyDatabase::kOpenReadWrite};
  for (const DummyDatabase::OpenMode mode : modes) {
    SCOPED_TRACE(ModeName(mode));
    // Each mode gets a file of its own, so the read-write pass cannot be influenced by the
    // read-only one.
    const std::string dbp = GetDatabaseFilename();
    DummyDatabase *db1 = DummyDatabase::Create(dbp);
    ASSERT_TRUE(db1 != NULL);
    Delete(db1);

    DummyDatabase *db2 = DummyDatabase::Open(dbp, mode);
    ASSERT_TRUE(db2 != NULL);
    EXPECT_EQ(1u, DummyDatabase::instances);
    const bool rw = (mode == DummyDatabase::kOpenReadWrite);
    // The compatibility check runs in both modes, the upgrade hook just for read-write: {0, 1, 0,
    // 0} against {0, 1, 1, 0}.
    ExpectHookCalls({0, 1, rw ? 1u : 0u, 0}, *db2);
    ExpectLatestSchema(*db2);
    EXPECT_EQ(dbp, db2->filename());
    EXPECT_EQ(rw, db2->read_write());
    EXPECT_FALSE(db2->OwnsFile());
    // Opening at the latest revision changes nothing.
    EXPECT_EQ(0u, db2->GetModifiedRowCount());
    Delete(db2);
  }
}

TEST_F(T_SQLite_Wrapper, OpenFailures) {
  const std::string missing = sandbox + "/missing.db";
  const std::string garbage = WriteGarbageFile();

  // A valid SQLite file without the properties table.
  const std::string no_properties = GetDatabaseFilename();
  {
    // Uses the SQLite API directly, because DummyDatabase::Create() would add the properties
    // table.
    sqlite3 *raw = NULL;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(no_properties.c_str(), &raw));
    // sqlite3_open() alone writes nothing. Creating a table is what turns the empty file into a
    // real database.
    EXPECT_EQ(SQLITE_OK,
              sqlite3_exec(raw, "CREATE TABLE t (x);", NULL, NULL, NULL));
    sqlite3_close(raw);
  }

  const DummyDatabase::OpenMode modes[] = {DummyDatabase::kOpenReadOnly,
                                           DummyDatabase::kOpenReadWrite};
  for (const DummyDatabase::OpenMode mode : modes) {
    SCOPED_TRACE(ModeName(mode));
    EXPECT_TRUE(DummyDatabase::Open(missing, mode) == NULL);
    EXPECT_TRUE(DummyDatabase::Open(garbage, mode) == NULL);
    EXPECT_TRUE(DummyDatabase::Open(no_properties, mode) == NULL);
    EXPECT_EQ(0u, DummyDatabase::instances);
  }
  // Opening never creates.
  EXPECT_FALSE(FileExists(missing));
}

// Transaction and property-write statements are prepared at first use; a
// read-only connection refuses the write without touching the file.
TEST_F(T_SQLite_Wrapper, WritesByOpenMode) {
  const DummyDatabase::OpenMode modes[] = {DummyDatabase::kOpenReadOnly,
                                           DummyDatabase::kOpenReadWrite};
  for (const DummyDatabase::OpenMode mode : modes) {
    SCOPED_TRACE(ModeName(mode));
    const std::string dbp = GetDatabaseFilename();
    DummyDatabase *created = DummyDatabase::Create(dbp);
    ASSERT_TRUE(created != NULL);
    EXPECT_TRUE(created->SetProperty("foo", std::string("bar")));
    Delete(created);

    const bool rw = (mode == DummyDatabase::kOpenReadWrite);
    DummyDatabase *db = DummyDatabase::Open(dbp, mode);
    ASSERT_TRUE(db != NULL);
    // Beginning and committing succeed in both modes; only the write between them depends on the
    // mode. The refused write does not end the transaction, so the commit still has one to close.
    EXPECT_TRUE(db->BeginTransaction());
    EXPECT_EQ(rw, db->SetProperty("foo", std::string("baz")));
    EXPECT_TRUE(db->CommitTransaction());
    // Both statements can run again after their first use.
    EXPECT_TRUE(db->BeginTransaction());
    EXPECT_EQ(rw, db->SetProperty("other", 1));
    EXPECT_TRUE(db->CommitTransaction());
    Delete(db);

    // A new connection, so the values checked come from the file and not from state kept by the
    // one that wrote them.
    DummyDatabase *reopened = DummyDatabase::Open(dbp, mode);
    ASSERT_TRUE(reopened != NULL);
    EXPECT_EQ(rw ? "baz" : "bar", reopened->GetProperty<std::string>("foo"));
    EXPECT_EQ(rw, reopened->HasProperty("other"));
    Delete(reopened);
  }
}

TEST_F(T_SQLite_Wrapper, PropertyWithoutReopen) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  WriteProperties(db1, dbp);
  ExpectProperties(*db1, dbp);
  Delete(db1);
}

TEST_F(T_SQLite_Wrapper, GetDefaultPropertyWithoutReopen) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  WriteProperties(db1, dbp);

  // The defaults passed here differ from the stored values, so returning a default by mistake
  // would be noticed.
  EXPECT_EQ("bar", db1->GetPropertyDefault<std::string>("foo", "0"));
  EXPECT_EQ(dbp, db1->GetPropertyDefault<std::string>("file", "1"));
  EXPECT_EQ(1337, db1->GetPropertyDefault<int>("int", 2));
  EXPECT_GT(static_cast<double>(db1->GetPropertyDefault<float>("float", 3)),
            13.36);
  EXPECT_LT(db1->GetPropertyDefault<double>("float", 4), 13.38);
  EXPECT_NE(42, db1->GetPropertyDefault<int>("int", 42));

  EXPECT_FALSE(db1->HasProperty("moep"));
  EXPECT_FALSE(db1->HasProperty("baz"));
  // Taken after the writes above, so that any row written by the lookups below shows up as a
  // difference.
  const unsigned rows_before = db1->GetModifiedRowCount();
  EXPECT_EQ("tok!", db1->GetPropertyDefault<std::string>("moep", "tok!"));
  // Asks for the same missing key again with another type. Had "tok!" been stored by the lookup
  // before, this would no longer return 1337.
  EXPECT_EQ(1337, db1->GetPropertyDefault<int>("moep", 1337));
  EXPECT_GT(db1->GetPropertyDefault<double>("moep", 13.37), 13.36);
  EXPECT_LT(db1->GetPropertyDefault<float>("moep", 13.37f), 13.38f);
  EXPECT_EQ(0.0, db1->GetPropertyDefault<double>("baz", 0));
  // Defaults are not written back.
  EXPECT_FALSE(db1->HasProperty("moep"));
  EXPECT_EQ(rows_before, db1->GetModifiedRowCount());

  Delete(db1);
}

TEST_F(T_SQLite_Wrapper, PropertyWithReopen) {
  const DummyDatabase::OpenMode modes[] = {DummyDatabase::kOpenReadOnly,
                                           DummyDatabase::kOpenReadWrite};
  for (const DummyDatabase::OpenMode mode : modes) {
    SCOPED_TRACE(ModeName(mode));
    const std::string dbp = GetDatabaseFilename();
    DummyDatabase *db1 = DummyDatabase::Create(dbp);
    ASSERT_TRUE(db1 != NULL);
    WriteProperties(db1, dbp);
    Delete(db1);

    DummyDatabase *db2 = DummyDatabase::Open(dbp, mode);
    ASSERT_TRUE(db2 != NULL);
    ExpectProperties(*db2, dbp);
    Delete(db2);
  }
}

TEST_F(T_SQLite_Wrapper, PropertyValueTypes) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db != NULL);

  // Unsigned 32-bit values travel as their signed bit pattern.
  EXPECT_TRUE(db->SetProperty("unsigned", 4294967295u));
  // 4294967295 has all 32 bits set, which read as a signed int is -1.
  EXPECT_EQ(-1, db->GetProperty<int>("unsigned"));
  // The top bit is set, so the value exceeds SQLite's signed 64-bit integers and survives only if
  // the bit pattern is kept both ways.
  const uint64_t big = 0xFEDCBA9876543210ull;
  EXPECT_TRUE(db->SetProperty("uint64", big));
  EXPECT_EQ(big, db->GetProperty<uint64_t>("uint64"));
  // Below the 32-bit minimum of -2147483648, so narrowing anywhere on the way would change it.
  EXPECT_TRUE(db->SetProperty("int64", int64_t(-5000000000ll)));
  EXPECT_EQ(-5000000000ll, db->GetProperty<int64_t>("int64"));
  // 2.5 is exact in binary, so plain equality works here, unlike for 13.37.
  EXPECT_TRUE(db->SetProperty("float", 2.5f));
  EXPECT_EQ(2.5f, db->GetProperty<float>("float"));

  // Replacing keeps one row, the last value wins.
  EXPECT_TRUE(db->SetProperty("key", std::string("first")));
  EXPECT_TRUE(db->SetProperty("key", std::string("second")));
  EXPECT_EQ("second", db->GetProperty<std::string>("key"));
  {
    // The block destroys the statement before Delete() closes the connection it belongs to.
    sqlite::Sql count(db->sqlite_db(),
                      "SELECT count(*) FROM properties WHERE key = 'key';");
    EXPECT_TRUE(count.FetchRow());
    EXPECT_EQ(1, count.RetrieveInt(0));
  }

  // A string value is copied: changing the source afterwards is harmless.
  std::string value = "original";
  EXPECT_TRUE(db->SetProperty("copied", value));
  // The new text has the same eight characters in length, so the string can reuse its buffer; a
  // property that merely pointed at it would read "changed!".
  value.assign("changed!");
  EXPECT_EQ("original", db->GetProperty<std::string>("copied"));

  Delete(db);
}

// Removes the schema rows but keeps the properties table. Such a file still opens, whereas
// OpenFailures shows that one without the table does not.
TEST_F(T_SQLite_Wrapper, MissingSchemaProperties) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  {
    sqlite::Sql remove(db1->sqlite_db(), "DELETE FROM properties;");
    EXPECT_TRUE(remove.Execute());
  }
  Delete(db1);

  // Read-only, so that the upgrade hook does not reject revision 0.
  DummyDatabase *db2 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadOnly);
  ASSERT_TRUE(db2 != NULL);
  // A missing version is read as 1.0, which passes the compatibility hook, and a missing revision
  // is read as 0.
  EXPECT_TRUE(db2->IsEqualSchema(db2->schema_version(), 1.0));
  EXPECT_EQ(0u, db2->schema_revision());
  Delete(db2);
}

TEST_F(T_SQLite_Wrapper, IsEqualSchema) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db != NULL);
  // The cases place the tolerance between 0.0004, which is still equal, and 0.0006, which is not,
  // and check the accepted side both above and below 2.5.
  const struct {
    float value;
    float compare;
    bool equal;
  } cases[] = {
      {2.5f, 2.5f, true},     {2.5004f, 2.5f, true}, {2.4996f, 2.5f, true},
      {2.5006f, 2.5f, false}, {2.4f, 2.5f, false},   {1.0f, 1.1f, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.equal, db->IsEqualSchema(c.value, c.compare))
        << c.value << " vs. " << c.compare;
  }
  Delete(db);
}

TEST_F(T_SQLite_Wrapper, IncompatibleSchema) {
  const std::string dbp = GetDatabaseFilename();
  // Set before Create(), which stamps 2.0 into the file. The compatibility hook does not run on
  // creation, so this succeeds.
  DummyDatabase::kLatestSchema = 2.0;
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  EXPECT_LT(1.9, db1->schema_version());
  EXPECT_GT(2.1, db1->schema_version());
  EXPECT_EQ(0u, db1->check_compatibility_calls);
  EXPECT_EQ(0u, db1->live_upgrade_calls);
  DummyDatabase::kLatestSchema = 1.0;
  Delete(db1);

  // The stored 2.0 lies outside the window around kLatestCompatibleSchema. Both modes fail, since
  // the compatibility check does not depend on write access.
  EXPECT_TRUE(DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite) == NULL);
  EXPECT_EQ(0u, DummyDatabase::instances);
  EXPECT_TRUE(DummyDatabase::Open(dbp, DummyDatabase::kOpenReadOnly) == NULL);
  EXPECT_EQ(0u, DummyDatabase::instances);
}

TEST_F(T_SQLite_Wrapper, SuccessfulSchemaUpdate) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase::kLatestSchemaRevision = RevisionFlags::kUpdatableRevision;
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  EXPECT_EQ(unsigned(RevisionFlags::kUpdatableRevision), db1->schema_revision());
  EXPECT_EQ(0u, db1->check_compatibility_calls);
  EXPECT_EQ(0u, db1->live_upgrade_calls);
  // Restoring the static does not touch the file: it keeps revision 2, and the upgrade hook goes
  // by what the file holds.
  DummyDatabase::kLatestSchemaRevision = RevisionFlags::kInitialRevision;
  Delete(db1);

  DummyDatabase *db2 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite);
  ASSERT_TRUE(db2 != NULL);
  EXPECT_EQ(1u, db2->check_compatibility_calls);
  EXPECT_EQ(1u, db2->live_upgrade_calls);
  // The hook has moved the object from 2 to 3. The read-only open below then confirms that 3
  // reached the file.
  EXPECT_EQ(unsigned(RevisionFlags::kUpdatedRevision), db2->schema_revision());
  EXPECT_EQ(1u, DummyDatabase::instances);
  Delete(db2);

  // Read-only skips the upgrade hook, which has no case for revision 3 and would refuse it.
  DummyDatabase *db3 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadOnly);
  ASSERT_TRUE(db3 != NULL);
  EXPECT_EQ(1u, db3->check_compatibility_calls);
  EXPECT_EQ(0u, db3->live_upgrade_calls);
  EXPECT_EQ(unsigned(RevisionFlags::kUpdatedRevision), db3->schema_revision());
  EXPECT_EQ(1u, DummyDatabase::instances);
  Delete(db3);
}

TEST_F(T_SQLite_Wrapper, FailingSchemaUpdate) {
  const std::string dbp = GetDatabaseFilename();
  // Revision 4 falls into the default branch of the upgrade hook.
  DummyDatabase::kLatestSchemaRevision = RevisionFlags::kFailingRevision;
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  EXPECT_EQ(unsigned(RevisionFlags::kFailingRevision), db1->schema_revision());
  EXPECT_EQ(0u, db1->check_compatibility_calls);
  EXPECT_EQ(0u, db1->live_upgrade_calls);
  DummyDatabase::kLatestSchemaRevision = RevisionFlags::kInitialRevision;
  Delete(db1);

  // The hook is not consulted for a read-only open, so a file that cannot be upgraded is still
  // readable. The read-write open below is refused.
  DummyDatabase *db2 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadOnly);
  ASSERT_TRUE(db2 != NULL);
  EXPECT_EQ(1u, db2->check_compatibility_calls);
  EXPECT_EQ(0u, db2->live_upgrade_calls);
  EXPECT_EQ(unsigned(RevisionFlags::kFailingRevision), db2->schema_revision());
  EXPECT_EQ(1u, DummyDatabase::instances);
  Delete(db2);

  EXPECT_TRUE(DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite) == NULL);
  EXPECT_EQ(0u, DummyDatabase::instances);
}

// The life of three files under changing owners. With drop_after_take every
// taken ownership is given up at once, and no delete may remove a file.
void T_SQLite_Wrapper::RunOwnershipSequence(const bool drop_after_take) {
  const std::string file_name1 = GetDatabaseFilename();
  // The temporary path comes with an empty file, so Create() fills an existing file here.
  ASSERT_TRUE(FileExists(file_name1));
  DummyDatabase *db1 = DummyDatabase::Create(file_name1);
  ASSERT_TRUE(db1 != NULL);
  EXPECT_FALSE(db1->OwnsFile());
  Delete(db1);
  EXPECT_TRUE(FileExists(file_name1));

  const DummyDatabase::OpenMode modes[] = {DummyDatabase::kOpenReadOnly,
                                           DummyDatabase::kOpenReadWrite};
  // Opening and closing without taking ownership keeps the file in either mode.
  for (const DummyDatabase::OpenMode mode : modes) {
    DummyDatabase *db = DummyDatabase::Open(file_name1, mode);
    ASSERT_TRUE(db != NULL);
    EXPECT_FALSE(db->OwnsFile());
    Delete(db);
    EXPECT_TRUE(FileExists(file_name1));
  }

  // A read-only owner removes the file as well, but only once it is closed.
  DummyDatabase *db4 =
      DummyDatabase::Open(file_name1, DummyDatabase::kOpenReadOnly);
  ASSERT_TRUE(db4 != NULL);
  TakeOwnership(db4, drop_after_take);
  EXPECT_TRUE(FileExists(file_name1));
  Delete(db4);
  // The flag doubles as the expected result: true means that ownership was dropped and the file
  // stays, false that the owner has removed it.
  EXPECT_EQ(drop_after_take, FileExists(file_name1));

  // When ownership was kept the first file is gone by now, so the next step needs a new one.
  const std::string file_name2 = GetDatabaseFilename();
  DummyDatabase *db5 = DummyDatabase::Create(file_name2);
  ASSERT_TRUE(db5 != NULL);
  EXPECT_FALSE(db5->OwnsFile());
  TakeOwnership(db5, drop_after_take);
  Delete(db5);
  EXPECT_EQ(drop_after_take, FileExists(file_name2));

  // Ownership is not stored in the file.
  const std::string file_name3 = GetDatabaseFilename();
  DummyDatabase *db6 = DummyDatabase::Create(file_name3);
  ASSERT_TRUE(db6 != NULL);
  Delete(db6);
  EXPECT_TRUE(FileExists(file_name3));
  DummyDatabase *db7 =
      DummyDatabase::Open(file_name3, DummyDatabase::kOpenReadWrite);
  ASSERT_TRUE(db7 != NULL);
  EXPECT_FALSE(db7->OwnsFile());
  TakeOwnership(db7, drop_after_take);
  EXPECT_TRUE(FileExists(file_name3));
  Delete(db7);
  EXPECT_EQ(drop_after_take, FileExists(file_name3));
}

// A failed ASSERT inside the sequence returns only from the helper, which is enough because
// nothing follows it in the test body.
TEST_F(T_SQLite_Wrapper, TakeFileOwnership) { RunOwnershipSequence(false); }

TEST_F(T_SQLite_Wrapper, DropFileOwnership) { RunOwnershipSequence(true); }

TEST_F(T_SQLite_Wrapper, CompactDatabase) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  ExpectHookCalls({1, 0, 0, 0}, *db1);
  Delete(db1);

  DummyDatabase *db2 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite);
  ASSERT_TRUE(db2 != NULL);
  ExpectHookCalls({0, 1, 1, 0}, *db2);
  // Nothing to compact, still one hook call.
  EXPECT_TRUE(db2->Vacuum());
  // The counts add up over the object's life, so the two calls made by Open() are still included.
  ExpectHookCalls({0, 1, 1, 1}, *db2);
  ExpectLatestSchema(*db2);
  EXPECT_EQ(dbp, db2->filename());
  EXPECT_TRUE(db2->read_write());
  Delete(db2);
}

TEST_F(T_SQLite_Wrapper, VacuumDatabaseSlow) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  // A row takes roughly 53 bytes: 29 for the text, and up to 12 for the key, stored once in the
  // table and once in the primary key index. Times 50000 that is about 2.6 million, above the
  // 2000000 checked below.
  FillTable(db1, 0, 49999);
  EXPECT_LT(db1->GetFreePageRatio(), 0.1);
  EXPECT_EQ(0u, db1->compact_calls);
  Delete(db1);
  // Measured after the database is closed, when its pages have been written to the file.
  EXPECT_GT(GetFileSize(dbp), 2000000);

  DummyDatabase *db2 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite);
  ASSERT_TRUE(db2 != NULL);
  DeleteAllRows(db2);
  // Deleting the rows frees nearly all pages inside the file, but the size check after closing
  // shows that the file itself has not shrunk.
  EXPECT_GT(db2->GetFreePageRatio(), 0.9);
  EXPECT_EQ(0u, db2->compact_calls);
  Delete(db2);
  EXPECT_GT(GetFileSize(dbp), 2000000);

  DummyDatabase *db3 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite);
  ASSERT_TRUE(db3 != NULL);
  // The free pages are recorded in the file, so a new connection sees the same ratio.
  EXPECT_GT(db3->GetFreePageRatio(), 0.9);
  EXPECT_EQ(0u, db3->compact_calls);
  EXPECT_TRUE(db3->Vacuum());
  EXPECT_LT(db3->GetFreePageRatio(), 0.1);
  EXPECT_EQ(1u, db3->compact_calls);
  Delete(db3);
  EXPECT_LT(GetFileSize(dbp), 150000);

  DummyDatabase *db4 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite);
  ASSERT_TRUE(db4 != NULL);
  EXPECT_LT(db4->GetFreePageRatio(), 0.1);
  // Vacuuming an already compact file succeeds and still calls the hook each time, so the count
  // follows i.
  for (unsigned i = 1; i <= 2; ++i) {
    EXPECT_TRUE(db4->Vacuum());
    EXPECT_LT(db4->GetFreePageRatio(), 0.1);
    EXPECT_EQ(i, db4->compact_calls);
  }
  Delete(db4);
  EXPECT_LT(GetFileSize(dbp), 150000);
}

TEST_F(T_SQLite_Wrapper, FailingCompaction) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  FillTable(db1, 1, 49999);
  Delete(db1);
  EXPECT_GT(GetFileSize(dbp), 2000000);

  DummyDatabase *db2 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite);
  ASSERT_TRUE(db2 != NULL);
  DeleteAllRows(db2);
  EXPECT_GT(db2->GetFreePageRatio(), 0.9);

  DummyDatabase::compacting_fails = true;
  // The hook runs before the file is rebuilt: when it fails, Vacuum() returns false and the free
  // pages are still there.
  EXPECT_FALSE(db2->Vacuum());
  EXPECT_GT(db2->GetFreePageRatio(), 0.9);
  EXPECT_EQ(1u, db2->compact_calls);

  DummyDatabase::compacting_fails = false;
  // The failed attempt leaves the connection usable, so the same object can try again; the hook
  // has then run twice.
  EXPECT_TRUE(db2->Vacuum());
  EXPECT_LT(db2->GetFreePageRatio(), 0.1);
  EXPECT_EQ(2u, db2->compact_calls);
  Delete(db2);
  EXPECT_LT(GetFileSize(dbp), 150000);
}

TEST_F(T_SQLite_Wrapper, DataAccessSlow) {
  const std::string dbp = GetDatabaseFilename();
  const int entry_count = 50000;
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  // The last bound is inclusive, hence the minus one for 50000 rows.
  FillTable(db1, 0, entry_count - 1);
  Delete(db1);

  DummyDatabase *db2 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadOnly);
  ASSERT_TRUE(db2 != NULL);
  {
    sqlite::Sql count(db2->sqlite_db(), "SELECT count(*) FROM foobar;");
    EXPECT_TRUE(count.FetchRow());
    EXPECT_EQ(entry_count, count.Retrieve<int>(0));
  }
  {
    sqlite::Sql row(db2->sqlite_db(),
                    "SELECT bar FROM foobar WHERE foo = :f;");
    // 31337 lies within the filled range of 0 to 49999, so exactly one row matches.
    EXPECT_TRUE(row.BindTextTransient(1, "foobar!" + StringifyInt(31337)));
    EXPECT_TRUE(row.FetchRow());
    EXPECT_EQ(kUselessText, row.Retrieve<std::string>(0));
  }
  Delete(db2);
}

TEST_F(T_SQLite_Wrapper, CountModifiedRows) {
  const std::string dbp = GetDatabaseFilename();
  DummyDatabase *db1 = DummyDatabase::Create(dbp);
  ASSERT_TRUE(db1 != NULL);
  // The schema version and revision written by Create(). Creating the tables does not count as
  // modified rows.
  EXPECT_EQ(2u, db1->GetModifiedRowCount());
  Delete(db1);

  DummyDatabase *db2 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite);
  ASSERT_TRUE(db2 != NULL);
  // The count belongs to the connection and starts at zero on every open.
  EXPECT_EQ(0u, db2->GetModifiedRowCount());
  EXPECT_TRUE(db2->SetProperty("foo", 1337));
  EXPECT_TRUE(db2->SetProperty("bar", 42));
  EXPECT_EQ(2u, db2->GetModifiedRowCount());
  EXPECT_EQ(1337, db2->GetProperty<int>("foo"));
  EXPECT_EQ(2u, db2->GetModifiedRowCount());
  const unsigned entries = 30;
  FillTable(db2, 0, entries - 1);
  // Two properties plus 30 inserted rows make 32; the property read in between added nothing.
  EXPECT_EQ(2 + entries, db2->GetModifiedRowCount());
  Delete(db2);

  DummyDatabase *db3 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadOnly);
  ASSERT_TRUE(db3 != NULL);
  EXPECT_EQ(0u, db3->GetModifiedRowCount());
  {
    sqlite::Sql select(db3->sqlite_db(), "SELECT * FROM foobar;");
    unsigned rows = 0;
    while (select.FetchRow()) {
      ++rows;
      EXPECT_EQ(kUselessText, select.RetrieveString(1));
    }
    EXPECT_EQ(entries, rows);
  }
  EXPECT_EQ(0u, db3->GetModifiedRowCount());
  Delete(db3);

  DummyDatabase *db4 = DummyDatabase::Open(dbp, DummyDatabase::kOpenReadWrite);
  ASSERT_TRUE(db4 != NULL);
  EXPECT_EQ(0u, db4->GetModifiedRowCount());
  EXPECT_TRUE(db4->SetProperty("foo", 27));
  // Replacing the existing "foo" counts as one row, not as a removal plus an insertion.
  EXPECT_EQ(1u, db4->GetModifiedRowCount());
  {
    sqlite::Sql update(db4->sqlite_db(),
                       "UPDATE foobar SET bar = 'moep!' WHERE foo = 'foobar!5';");
    EXPECT_TRUE(db4->BeginTransaction());
    EXPECT_TRUE(update.Execute());
    EXPECT_TRUE(db4->CommitTransaction());
  }
  // The key matches a single row, so the update adds one to the property write.
  EXPECT_EQ(2u, db4->GetModifiedRowCount());
  {
    sqlite::Sql remove(db4->sqlite_db(), "DELETE FROM foobar;");
    EXPECT_TRUE(db4->BeginTransaction());
    EXPECT_TRUE(remove.Execute());
    EXPECT_TRUE(db4->CommitTransaction());
  }
  // A DELETE without a WHERE clause still counts its rows: 2 + 30 = 32.
  EXPECT_EQ(2 + entries, db4->GetModifiedRowCount());
  Delete(db4);
}

// The statement class on its own, on an in-memory connection.
class T_SQLite_Statement : public ::testing::Test {
 protected:
  // An in-memory database is private to its connection and vanishes on closing, so these tests
  // need no sandbox and do not see each other's rows.
  virtual void SetUp() {
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db_));
    ASSERT_EQ(SQLITE_OK,
              sqlite3_exec(db_,
                           "CREATE TABLE t (i INTEGER, r REAL, s TEXT, b BLOB);",
                           NULL, NULL, NULL));
  }
  // sqlite3_close() returns SQLITE_BUSY while a statement is still open, so this also checks that
  // the Sql objects of the test body finalized theirs.
  virtual void TearDown() { EXPECT_EQ(SQLITE_OK, sqlite3_close(db_)); }

  sqlite3 *db_;
};

// Defers preparation like the statement classes of the databases do.
class DeferredStatement : public sqlite::Sql {
 public:
  DeferredStatement(sqlite3 *db, const char *text) { DeferredInit(db, text); }
  // False until a first bind or execute has prepared the text, and it stays false if that
  // preparation fails.
  bool prepared() const { return IsInitialized(); }
};

TEST_F(T_SQLite_Statement, PreparationFailureIsReported) {
  sqlite::Sql bad(db_, "SELECT * FROM no_such_table;");
  // A plain Sql object prepares in its constructor, which cannot return a result, so the error is
  // kept and read from the object.
  EXPECT_EQ(SQLITE_ERROR, bad.GetLastError());
  EXPECT_NE(std::string::npos, bad.GetLastErrorMsg().find("no_such_table"));
  EXPECT_FALSE(bad.BindInt(1, 1));
  EXPECT_FALSE(bad.Execute());
  EXPECT_FALSE(bad.FetchRow());
  EXPECT_FALSE(bad.Reset());
  // The refused calls in between have not replaced the original error code.
  EXPECT_EQ(SQLITE_ERROR, bad.GetLastError());

  DeferredStatement deferred_bad(db_, "SELEC 1;");
  // The misspelled text has not been looked at yet, so there is no error, and resetting an
  // unprepared statement succeeds. Execute() is the first use and brings the failure out.
  EXPECT_EQ(0, deferred_bad.GetLastError());
  EXPECT_TRUE(deferred_bad.Reset());
  EXPECT_FALSE(deferred_bad.Execute());
  EXPECT_EQ(SQLITE_ERROR, deferred_bad.GetLastError());
  EXPECT_FALSE(deferred_bad.prepared());
}

TEST_F(T_SQLite_Statement, DeferredPreparation) {
  DeferredStatement insert(db_, "INSERT INTO t (i, s) VALUES (:i, :s);");
  EXPECT_FALSE(insert.prepared());
  // The table is created after the statement was set up: only first use
  // prepares it.
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db_, "CREATE TABLE late (x);", NULL, NULL,
                                    NULL));
  DeferredStatement late(db_, "INSERT INTO late (x) VALUES (7);");
  EXPECT_TRUE(late.Execute());
  EXPECT_TRUE(late.prepared());

  // Binding also needs a prepared statement, so it triggers the preparation just as executing
  // does. Indexes start at 1 and follow the order in which the parameters appear, so :i is 1 and
  // :s is 2.
  EXPECT_TRUE(insert.BindInt64(1, 5));
  EXPECT_TRUE(insert.prepared());
  EXPECT_TRUE(insert.BindTextTransient(2, std::string("five")));
  EXPECT_TRUE(insert.Execute());
  // An INSERT yields no rows, so SQLITE_DONE is its success code.
  EXPECT_EQ(SQLITE_DONE, insert.GetLastError());
  EXPECT_TRUE(insert.Reset());
  // Bindings stay in place over a reset.
  EXPECT_TRUE(insert.Execute());

  sqlite::Sql count(db_, "SELECT count(*) FROM t WHERE s = 'five' AND i = 5;");
  ASSERT_TRUE(count.FetchRow());
  // The statement ran twice with the same bindings, and the table has no unique key to reject the
  // second row.
  EXPECT_EQ(2, count.RetrieveInt(0));
}

TEST_F(T_SQLite_Statement, BindAndRetrieveTypes) {
  sqlite::Sql insert(db_, "INSERT INTO t (i, r, s, b) VALUES (:i, :r, :s, :b);");
  const unsigned char blob[] = {0x00, 0x01, 0xFE, 0xFF};
  // The explicit length keeps the zero byte in the middle; without it the string would end after
  // "a".
  const std::string text("a\0b", 3);
  EXPECT_TRUE(insert.BindInt64(1, -5000000000ll));
  EXPECT_TRUE(insert.BindDouble(2, 0.25));
  EXPECT_TRUE(insert.BindText(3, text));
  EXPECT_TRUE(insert.BindBlob(4, blob, sizeof(blob)));
  EXPECT_TRUE(insert.Execute());
  // Needed before the second row can be bound.
  EXPECT_TRUE(insert.Reset());
  EXPECT_TRUE(insert.BindNull(1));
  EXPECT_TRUE(insert.BindNull(2));
  // The length cuts the text to "xy", which the second row is checked for below.
  EXPECT_TRUE(insert.BindTextTransient(3, "xyz", 2));
  EXPECT_TRUE(insert.BindBlobTransient(4, blob, 2));
  // An index out of range is an error, not a crash.
  EXPECT_FALSE(insert.BindInt(9, 1));
  // The statement has four parameters, so index 9 is out of range. The bindings already made are
  // untouched, and the execute below still inserts the second row.
  EXPECT_EQ(SQLITE_RANGE, insert.GetLastError());
  EXPECT_TRUE(insert.Execute());
  // Binding to a statement that ran but was not reset is refused.
  EXPECT_FALSE(insert.BindInt(1, 1));

  // Ordering by rowid returns the rows in the order they were inserted.
  sqlite::Sql select(db_, "SELECT i, r, s, b FROM t ORDER BY rowid;");
  ASSERT_TRUE(select.FetchRow());
  EXPECT_EQ(SQLITE_INTEGER, select.RetrieveType(0));
  EXPECT_EQ(-5000000000ll, select.RetrieveInt64(0));
  EXPECT_EQ(-5000000000ll, select.Retrieve<int64_t>(0));
  // 0.25 is exact in binary, so equality works; the integer read of the same column further down
  // truncates it to 0.
  EXPECT_EQ(0.25, select.RetrieveDouble(1));
  // Matches only if the string is built from its byte length, since a C string would stop at the
  // zero byte.
  EXPECT_EQ(text, select.RetrieveString(2));
  ASSERT_EQ(4, select.RetrieveBytes(3));
  EXPECT_EQ(0, memcmp(blob, select.RetrieveBlob(3), sizeof(blob)));
  // A value that is not NULL is returned, not the replacement.
  EXPECT_EQ(0, select.RetrieveNullableInt(1, 3));

  ASSERT_TRUE(select.FetchRow());
  EXPECT_EQ(SQLITE_NULL, select.RetrieveType(0));
  EXPECT_EQ(-1, select.RetrieveNullableInt(0, -1));
  EXPECT_EQ("xy", select.RetrieveString(2));
  EXPECT_EQ(2, select.RetrieveBytes(3));
  // NULL reads back as an empty string rather than a crash.
  EXPECT_EQ("", select.RetrieveString(1));

  EXPECT_FALSE(select.FetchRow());
  // FetchRow() returns false both at the end and on errors; the last error tells them apart.
  EXPECT_EQ(SQLITE_DONE, select.GetLastError());
}

TEST_F(T_SQLite_Statement, DebugResultTable) {
  sqlite::Sql empty(db_, "SELECT * FROM t;");
  // Without rows the column header is left out and just the row count remains.
  EXPECT_EQ("Retrieved Rows: 0", empty.DebugResultTable());

  ASSERT_EQ(SQLITE_OK,
            sqlite3_exec(db_,
                         "INSERT INTO t VALUES (1, 1.5, 'one', x'00');"
                         "INSERT INTO t VALUES (NULL, NULL, NULL, NULL);",
                         NULL, NULL, NULL));
  sqlite::Sql all(db_, "SELECT * FROM t ORDER BY rowid;");
  // The table is built by stepping through the statement. Reals are printed with three decimals,
  // so 1.5 becomes 1.500, and blobs show a placeholder in place of their bytes.
  EXPECT_EQ(
      "i | r | s | b\n"
      "1 | 1.500 | one | [BLOB data]\n"
      "[NULL] | [NULL] | [NULL] | [NULL]\n"
      "Retrieved Rows: 2",
      all.DebugResultTable());
}
