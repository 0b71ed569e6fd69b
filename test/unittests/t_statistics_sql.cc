/*
 * Checks that statistics databases of older revisions are brought up to date when opened
 * read-write. The helpers turn a fresh file of the latest revision back into an older one by
 * replacing its tables and lowering the stored revision number. The test then opens the file
 * twice: once read-write to run the upgrade, and once read-only to see that the result was saved.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kelvo/sql.h"
#include "kelvo/statistics_database.h"
#include "kelvo/util/file_guard.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"

namespace {

// Rebuilds both tables without the success column, and the GC table also without
// n_duplicate_delete_requests. Dropping the tables loses their rows, which is fine for a file just
// created.
void RevertToRevision2(StatisticsDatabase *db) {
  ASSERT_TRUE(sqlite::Sql(db->sqlite_db(), "DROP TABLE publish_statistics;")
                  .Execute());
  ASSERT_TRUE(
      sqlite::Sql(db->sqlite_db(),
                  "CREATE TABLE publish_statistics (publish_id INTEGER "
                  "PRIMARY KEY,start_time TEXT,finish_time TEXT,revision "
                  "INTEGER,files_added INTEGER,files_removed INTEGER,"
                  "files_changed INTEGER,chunks_added INTEGER,"
                  "chunks_duplicated INTEGER,catalogs_added INTEGER,"
                  "directories_added INTEGER,directories_removed INTEGER,"
                  "directories_changed INTEGER,symlinks_added INTEGER,"
                  "symlinks_removed INTEGER,symlinks_changed INTEGER,"
                  "sz_bytes_added INTEGER,sz_bytes_removed INTEGER,"
                  "sz_bytes_uploaded INTEGER,sz_catalog_bytes_uploaded "
                  "INTEGER);")
          .Execute());
  ASSERT_TRUE(
      sqlite::Sql(db->sqlite_db(), "DROP TABLE gc_statistics;").Execute());
  ASSERT_TRUE(sqlite::Sql(db->sqlite_db(),
                          "CREATE TABLE gc_statistics (gc_id INTEGER PRIMARY "
                          "KEY,start_time TEXT,finish_time TEXT,"
                          "n_preserved_catalogs INTEGER,n_condemned_catalogs "
                          "INTEGER,n_condemned_objects INTEGER,"
                          "sz_condemned_bytes INTEGER);")
                  .Execute());
  // The open decides by this number, not by the table layout, whether to upgrade. Tables and
  // number must therefore always be changed together.
  db->SetProperty("schema_revision", 2);
}

// Builds on the step to revision 2, which already removes the newer GC columns. What is left is to
// replace the publication table and rename one GC column.
void RevertToRevision1(StatisticsDatabase *db) {
  RevertToRevision2(db);
  ASSERT_TRUE(sqlite::Sql(db->sqlite_db(), "DROP TABLE publish_statistics;")
                  .Execute());
  // Here the end time is still called finished_time, duplicated_files takes the place of
  // chunks_duplicated, and the columns for revision, added chunks, catalogs and symlinks are
  // absent.
  ASSERT_TRUE(
      sqlite::Sql(db->sqlite_db(),
                  "CREATE TABLE publish_statistics (publish_id INTEGER "
                  "PRIMARY KEY,start_time TEXT,finished_time TEXT,"
                  "files_added INTEGER,files_removed INTEGER,files_changed "
                  "INTEGER,duplicated_files INTEGER,directories_added "
                  "INTEGER,directories_removed INTEGER,directories_changed "
                  "INTEGER,sz_bytes_added INTEGER,sz_bytes_removed INTEGER,"
                  "sz_bytes_uploaded INTEGER);")
          .Execute());
  ASSERT_TRUE(sqlite::Sql(db->sqlite_db(),
                          "ALTER TABLE gc_statistics RENAME COLUMN "
                          "finish_time TO finished_time;")
                  .Execute());
  db->SetProperty("schema_revision", 1);
}

}  // anonymous namespace

// A file of an older revision is upgraded in one read-write open, across
// every step up to the latest revision.
TEST(T_StatisticsSql, SchemaMigration) {
  // Each query names columns that its old revision lacks or calls differently. The tables are
  // empty, so a query that executes proves that the columns exist and says nothing about converted
  // values.
  const struct {
    void (*revert)(StatisticsDatabase *db);
    const char *queries[2];
  } cases[] = {
      {RevertToRevision1,
       {"SELECT revision, finish_time, chunks_added, chunks_duplicated, "
        "symlinks_added, symlinks_removed, symlinks_changed, catalogs_added, "
        "sz_catalog_bytes_uploaded, success FROM publish_statistics;",
        "SELECT finish_time, success, n_duplicate_delete_requests "
        "FROM gc_statistics;"}},
      {RevertToRevision2,
       {"SELECT success FROM publish_statistics;",
        "SELECT success, n_duplicate_delete_requests FROM gc_statistics;"}},
  };

  for (unsigned c = 0; c < 2; ++c) {
    SCOPED_TRACE(c);
    std::string db_file;
    // Only the unique name is needed, so the handle is closed at once and the database is created
    // over the empty file.
    FILE *f = CreateTempFile("./kelvo_stats.db", 0600, "w+", &db_file);
    ASSERT_NE(static_cast<FILE *>(NULL), f);
    fclose(f);
    // Declared outside the blocks below, so the file is removed at the end of each round, after
    // every database object using it has been destroyed.
    UnlinkGuard guard(db_file);
    {
      UniquePtr<StatisticsDatabase> db(StatisticsDatabase::Create(db_file));
      ASSERT_TRUE(db.IsValid());
      cases[c].revert(db.weak_ref());
    }
    {
      UniquePtr<StatisticsDatabase> db(StatisticsDatabase::Open(
          db_file, StatisticsDatabase::kOpenReadWrite));
      ASSERT_TRUE(db.IsValid());
      EXPECT_EQ(StatisticsDatabase::kLatestSchemaRevision,
                db->schema_revision());
      // One upgrade call has to cover all steps: a file of revision 1 passes through revision 2
      // within the same open.
      EXPECT_EQ(1u, db->live_upgrade_calls);
      for (unsigned i = 0; i < 2; ++i) {
        sqlite::Sql query(db->sqlite_db(), cases[c].queries[i]);
        EXPECT_TRUE(query.Execute()) << cases[c].queries[i];
      }
    }
    {
      // The stored revision is the latest: a second open upgrades nothing
      UniquePtr<StatisticsDatabase> db(StatisticsDatabase::Open(
          db_file, StatisticsDatabase::kOpenReadOnly));
      ASSERT_TRUE(db.IsValid());
      EXPECT_EQ(StatisticsDatabase::kLatestSchemaRevision,
                db->schema_revision());
    }
  }
}
