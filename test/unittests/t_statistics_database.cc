/*
 * Tests the database that stores publish and garbage collection statistics for a repository, from
 * finding its file to uploading it. The fixture redirects the configuration and spool directories
 * into a scratch tree, so that opening by repository name works on test files only. The tests then
 * store rows from registered counters and read them back with plain SQL as one joined string. The
 * rest covers pruning, an upgrade that fails midway, and uploads through both a spooler and a bare
 * upload facility. Several tests depend on static state of the database class, which has to be put
 * back before the next test.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <ctime>
#include <string>

#include "kelvo/sql.h"
#include "kelvo/statistics.h"
#include "kelvo/statistics_database.h"
#include "kelvo/upload.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/process_state_check.h"

namespace {

const char *kRepoName = "test.stats.example";

// Columns of the first row of a query, joined by "|"; "NULL" for a NULL.
std::string FirstRow(StatisticsDatabase *db, const std::string &query) {
  // A failed query or an empty result comes back as a marker text, so the comparison in the caller
  // fails with a readable value.
  sqlite3_stmt *stmt = NULL;
  if (sqlite3_prepare_v2(db->sqlite_db(), query.c_str(), -1, &stmt, NULL) !=
      SQLITE_OK) {
    return "ERROR";
  }
  std::string result = "NO ROW";
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    result.clear();
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) result += "|";
      const unsigned char *text = sqlite3_column_text(stmt, i);
      // SQLite returns a null pointer for an SQL NULL, and appending that to a string would be
      // undefined, so it is replaced by a word first.
      result += (text == NULL) ? "NULL" : reinterpret_cast<const char *>(text);
    }
  }
  sqlite3_finalize(stmt);
  return result;
}

// Produces the same layout as the literal start times in these tests. Every field has a fixed
// width, largest unit first, so text order is time order.
std::string UtcTime(const time_t seconds) {
  struct tm parts;
  gmtime_r(&seconds, &parts);
  char buffer[32];
  strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &parts);
  return buffer;
}

std::string ReadWhole(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  // A missing file and an empty one both give an empty string. A caller that compares contents
  // must first check that its reference is not empty.
  if (f == NULL) return "";
  std::string result;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) result.append(buffer, n);
  fclose(f);
  return result;
}

}  // anonymous namespace

// Gives each test an empty scratch tree with the configuration and spool directories of one
// repository. The root prefix is static, so it applies to every database opened in the process
// until TearDown resets it.
class T_StatisticsDatabase : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  virtual void SetUp() {
    root_ = GetCurrentWorkingDirectory() + "/kelvo_ut_statistics_database";
    ASSERT_TRUE(MkdirDeep(root_, 0700));
    // Must come before the two directory lookups below, because their results start with this
    // prefix.
    StatisticsDatabase::SetRootPrefixForTesting(root_);
    config_dir_ = StatisticsDatabase::RepositoryConfigDir() + "/" + kRepoName;
    spool_dir_ = StatisticsDatabase::SpoolDir() + "/" + kRepoName;
    ASSERT_TRUE(MkdirDeep(config_dir_, 0700));
    ASSERT_TRUE(MkdirDeep(spool_dir_, 0700));
    db_path_ = spool_dir_ + "/stats.db";
  }

  virtual void TearDown() {
    StatisticsDatabase::SetRootPrefixForTesting("");
    EXPECT_TRUE(RemoveTree(root_));
  }

  // Writes the whole server.conf of the test repository, so settings from an earlier call do not
  // remain.
  void WriteConfig(const std::string &content) {
    ASSERT_TRUE(SafeWriteToFile(content, config_dir_ + "/server.conf", 0600));
  }

  std::string root_;
  std::string config_dir_;
  std::string spool_dir_;
  std::string db_path_;
};

TEST_F(T_StatisticsDatabase, ScratchRoots) {
  EXPECT_EQ(root_ + "/etc/kelvo/repositories.d",
            StatisticsDatabase::RepositoryConfigDir());
  EXPECT_EQ(root_ + "/var/spool/kelvo", StatisticsDatabase::SpoolDir());

  // No server.conf exists yet, so both values must be the defaults: the file in the spool
  // directory and the default number of days.
  std::string path;
  uint32_t days = 0;
  StatisticsDatabase::GetDBParams(kRepoName, &path, &days);
  EXPECT_EQ(db_path_, path);
  EXPECT_EQ(StatisticsDatabase::kDefaultDaysToKeep, days);

  // The directories of this path do not exist beforehand. Asking for the parameters creates them,
  // as the last check shows.
  const std::string configured = root_ + "/elsewhere/deeper/stats.db";
  WriteConfig("KELVO_STATISTICS_DB=" + configured +
              "\nKELVO_STATS_DB_DAYS_TO_KEEP=7\n");
  StatisticsDatabase::GetDBParams(kRepoName, &path, &days);
  EXPECT_EQ(configured, path);
  EXPECT_EQ(7u, days);
  EXPECT_TRUE(DirectoryExists(root_ + "/elsewhere/deeper"));
}

TEST_F(T_StatisticsDatabase, OpenStandardDB) {
  {
    // The inner block closes the database before the next open, which therefore has to find the
    // repository name in the file and not in memory.
    UniquePtr<StatisticsDatabase> db(
        StatisticsDatabase::OpenStandardDB(kRepoName));
    ASSERT_TRUE(db.IsValid());
    EXPECT_EQ(kRepoName, db->GetProperty<std::string>("repo_name"));
    EXPECT_EQ(1u, db->create_empty_db_calls);
  }
  EXPECT_TRUE(FileExists(db_path_));
  {
    UniquePtr<StatisticsDatabase> db(
        StatisticsDatabase::OpenStandardDB(kRepoName));
    ASSERT_TRUE(db.IsValid());
    // The call counters belong to the object and not to the file. This one opens an existing file,
    // so nothing is created, but the upgrade check runs even when the revision is current.
    EXPECT_EQ(0u, db->create_empty_db_calls);
    EXPECT_EQ(1u, db->live_upgrade_calls);
    // The file was pruned and compacted on opening
    EXPECT_EQ(1u, db->compact_calls);
    // Changes the stored owner so that the next open finds a name other than the one it was asked
    // for.
    EXPECT_TRUE(db->SetProperty("repo_name", std::string("other.repo.example")));
  }
  // Another repository's file is refused, not reused
  EXPECT_EQ(static_cast<StatisticsDatabase *>(NULL),
            StatisticsDatabase::OpenStandardDB(kRepoName));

  // A repository name becomes a path component, so an empty name, dot names and names with a slash
  // must be refused before they can lead out of the repository's own directory.
  const char *bad_names[] = {"", ".", "..", "../escape", "a/b"};
  for (unsigned i = 0; i < 5; ++i) {
    EXPECT_EQ(static_cast<StatisticsDatabase *>(NULL),
              StatisticsDatabase::OpenStandardDB(bad_names[i]))
        << bad_names[i];
  }
  // Counts the live objects of the class. Zero means that the closed databases and all the refused
  // opens left none behind.
  EXPECT_EQ(0u, StatisticsDatabase::instances);
}

TEST_F(T_StatisticsDatabase, StorePublishStatistics) {
  UniquePtr<StatisticsDatabase> db(
      StatisticsDatabase::OpenStandardDB(kRepoName));
  ASSERT_TRUE(db.IsValid());
  perf::Statistics statistics;
  // Only three counters are registered. The row must still be complete, with 0 for a counter that
  // does not exist, as the chunks_added column below shows.
  statistics.Register("publish.revision", "")->Set(17);
  statistics.Register("publish.n_files_added", "")->Set(3);
  statistics.Register("publish.sz_uploaded_catalog_bytes", "")->Set(4096);

  // Values are bound, never part of the statement text
  const std::string quoted_start = "2024-01-01 00:00:00'); DROP TABLE x; --";
  const struct {
    std::string start_time;
    bool success;
    const char *success_column;
  } cases[] = {
      {"2024-01-01 00:00:00", true, "1"},
      {"2024-01-01 00:00:00", false, "0"},
      {quoted_start, true, "1"},
  };
  for (unsigned c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    // The finish time is set while storing, so it can only be bounded: it must lie between the two
    // timestamps taken around the call. Comparing them as text works because all three share one
    // format.
    const std::string before = GetGMTimestamp();
    ASSERT_TRUE(db->StorePublishStatistics(&statistics, cases[c].start_time,
                                           cases[c].success));
    const std::string after = GetGMTimestamp();
    // The table starts out empty and ids count from 1, so case 0 is stored as row 1.
    const std::string id = StringifyInt(c + 1);
    EXPECT_EQ(cases[c].start_time + "|17|3|0|4096|" + cases[c].success_column,
              FirstRow(db.weak_ref(),
                       "SELECT start_time, revision, files_added, "
                       "chunks_added, sz_catalog_bytes_uploaded, success "
                       "FROM publish_statistics WHERE publish_id = " + id));
    const std::string finish = FirstRow(
        db.weak_ref(),
        "SELECT finish_time FROM publish_statistics WHERE publish_id = " + id);
    EXPECT_LE(before, finish);
    EXPECT_GE(after, finish);
  }
}

TEST_F(T_StatisticsDatabase, StoreGCStatistics) {
  // The size of condemned objects is stored only when extended statistics are switched on.
  // Otherwise the column is NULL and not 0, which keeps "not measured" apart from "nothing
  // removed".
  const struct {
    const char *config;
    const char *condemned_bytes;
  } cases[] = {
      {"", "NULL"},
      {"KELVO_EXTENDED_GC_STATS=no\n", "NULL"},
      {"KELVO_EXTENDED_GC_STATS=yes\n", "1000"},
  };
  perf::Statistics statistics;
  statistics.Register("gc.n_preserved_catalogs", "")->Set(5);
  statistics.Register("gc.sz_condemned_bytes", "")->Set(1000);

  for (unsigned c = 0; c < 3; ++c) {
    SCOPED_TRACE(c);
    WriteConfig(cases[c].config);
    // Opened anew after each configuration change, so the result does not depend on when the
    // setting is read. The file itself stays, and rows add up over the cases, which is why the
    // query picks the highest gc_id.
    UniquePtr<StatisticsDatabase> db(
        StatisticsDatabase::OpenStandardDB(kRepoName));
    ASSERT_TRUE(db.IsValid());
    ASSERT_TRUE(db->StoreGCStatistics(&statistics, "2024-01-01 00:00:00",
                                      false));
    EXPECT_EQ(std::string("5|0|0|") + cases[c].condemned_bytes + "|0|0",
              FirstRow(db.weak_ref(),
                       "SELECT n_preserved_catalogs, n_condemned_catalogs, "
                       "n_condemned_objects, sz_condemned_bytes, "
                       "n_duplicate_delete_requests, success "
                       "FROM gc_statistics ORDER BY gc_id DESC LIMIT 1;"));
  }
}

TEST_F(T_StatisticsDatabase, Prune) {
  UniquePtr<StatisticsDatabase> db(
      StatisticsDatabase::OpenStandardDB(kRepoName));
  ASSERT_TRUE(db.IsValid());
  perf::Statistics statistics;
  const time_t now = time(NULL);
  const std::string today = UtcTime(now);
  // One day more than the 365 passed to Prune below, so this row is clearly too old while the one
  // from today is clearly not.
  const std::string old = UtcTime(now - 366 * 86400);
  ASSERT_TRUE(db->StorePublishStatistics(&statistics, old, true));
  ASSERT_TRUE(db->StorePublishStatistics(&statistics, today, true));
  ASSERT_TRUE(db->StoreGCStatistics(&statistics, old, true));
  ASSERT_TRUE(db->StoreGCStatistics(&statistics, today, true));

  const std::string count_query =
      "SELECT (SELECT count(*) FROM publish_statistics), "
      "(SELECT count(*) FROM gc_statistics);";
  // Zero days means no limit: nothing is deleted, and both tables keep their two rows.
  EXPECT_TRUE(db->Prune(0));
  EXPECT_EQ("2|2", FirstRow(db.weak_ref(), count_query));
  EXPECT_TRUE(db->Prune(365));
  EXPECT_EQ("1|1", FirstRow(db.weak_ref(), count_query));
  EXPECT_EQ(today, FirstRow(db.weak_ref(),
                            "SELECT start_time FROM publish_statistics;"));
  EXPECT_EQ(today,
            FirstRow(db.weak_ref(), "SELECT start_time FROM gc_statistics;"));

  // Prune reports a failed compaction even when no row was left to delete. The flag is static and
  // would make later tests fail if it were not cleared again.
  StatisticsDatabase::compacting_fails = true;
  EXPECT_FALSE(db->Prune(365));
  StatisticsDatabase::compacting_fails = false;
}

// A failed upgrade step is undone as a whole: the file keeps its revision
// and its tables.
TEST_F(T_StatisticsDatabase, FailedUpgradeKeepsRevision) {
  {
    // Create makes a file of the latest revision, which is then turned into a damaged older one.
    // The block ends before the next open so that the changes are on disk and the file is closed.
    UniquePtr<StatisticsDatabase> db(StatisticsDatabase::Create(db_path_));
    ASSERT_TRUE(db.IsValid());
    ASSERT_TRUE(sqlite::Sql(db->sqlite_db(), "DROP TABLE publish_statistics;")
                    .Execute());
    // The publication table is a sound revision-1 table; the GC table lacks
    // the column that the step renames.
    ASSERT_TRUE(sqlite::Sql(db->sqlite_db(),
                            "CREATE TABLE publish_statistics (publish_id "
                            "INTEGER PRIMARY KEY,start_time TEXT,"
                            "finished_time TEXT,duplicated_files INTEGER);")
                    .Execute());
    // Marks the file as old. Without this the open below would see a current revision and run no
    // upgrade step.
    ASSERT_TRUE(db->SetProperty("schema_revision", 1));
  }
  EXPECT_EQ(static_cast<StatisticsDatabase *>(NULL),
            StatisticsDatabase::Open(db_path_,
                                     StatisticsDatabase::kOpenReadWrite));

  // Opening read-only changes nothing, so this shows the file as the failed upgrade left it.
  UniquePtr<StatisticsDatabase> db(
      StatisticsDatabase::Open(db_path_, StatisticsDatabase::kOpenReadOnly));
  ASSERT_TRUE(db.IsValid());
  EXPECT_EQ(1u, db->schema_revision());
  // Names the two columns that the upgrade replaces. If the change to the publication table had
  // been kept while the other table failed, this statement could not be prepared.
  EXPECT_TRUE(sqlite::Sql(db->sqlite_db(),
                          "SELECT finished_time, duplicated_files "
                          "FROM publish_statistics;")
                  .Execute());
}

TEST_F(T_StatisticsDatabase, UploadStatistics) {
  UniquePtr<StatisticsDatabase> db(StatisticsDatabase::OpenStandardDB(kRepoName));
  ASSERT_TRUE(db.IsValid());
  perf::Statistics statistics;
  const char *counters[] = {
      "revision", "n_files_added", "n_files_removed", "n_files_changed",
      "n_chunks_added", "n_chunks_duplicated", "n_catalogs_added",
      "n_directories_added", "n_directories_removed",
      "n_directories_changed", "n_symlinks_added", "n_symlinks_removed",
      "n_symlinks_changed", "sz_added_bytes", "sz_removed_bytes",
      "sz_uploaded_bytes", "sz_uploaded_catalog_bytes"};
  for (unsigned i = 0; i < sizeof(counters) / sizeof(counters[0]); ++i)
    statistics.Register(std::string("publish.") + counters[i], "");
  ASSERT_TRUE(db->StorePublishStatistics(&statistics, UtcTime(time(NULL)),
                                         true));
  // The reference for every upload below. It stays valid because nothing is written to the
  // database after this point.
  const std::string db_content = ReadWhole(db->filename());
  ASSERT_FALSE(db_content.empty());

  const std::string tmp_dir = root_ + "/upload_tmp";
  const std::string storage = root_ + "/storage";
  ASSERT_TRUE(MkdirDeep(tmp_dir, 0700));
  ASSERT_TRUE(MkdirDeep(storage, 0700));
  // The fields are the storage type, a directory for temporary files and the target directory.
  // With "local" the uploaded file can be read straight from disk.
  const upload::SpoolerDefinition definition(
      "local," + tmp_dir + "," + storage, shash::kSha1);

  // Through a spooler, which also makes the directory
  {
    UniquePtr<upload::Spooler> spooler(upload::Spooler::Construct(definition));
    ASSERT_TRUE(spooler.IsValid());
    EXPECT_TRUE(db->UploadStatistics(spooler.weak_ref()));
    EXPECT_EQ(db_content, ReadWhole(storage + "/stats/stats.db"));
  }
  // Removes the file but leaves the "stats" directory, which the direct write of the old content
  // below needs.
  ASSERT_EQ(0, unlink((storage + "/stats/stats.db").c_str()));

  // Straight through an upload facility, replacing what is there
  upload::AbstractUploader *uploader =
      upload::AbstractUploader::Construct(definition);
  ASSERT_TRUE(uploader != NULL);
  ASSERT_TRUE(SafeWriteToFile("old", storage + "/stats/stats.db", 0600));
  EXPECT_TRUE(db->UploadStatistics(uploader));
  EXPECT_EQ(db_content, ReadWhole(storage + "/stats/stats.db"));

  // A file that cannot be read counts an error at the facility
  EXPECT_FALSE(db->UploadStatistics(uploader, root_ + "/missing.db"));
  // The uploader is owned by this test, and it has to be torn down before it is deleted.
  uploader->TearDown();
  delete uploader;

  // The spooler's error count: "stats" is a plain file, nothing fits below it
  ASSERT_TRUE(RemoveTree(storage + "/stats"));
  ASSERT_TRUE(SafeWriteToFile("x", storage + "/stats", 0600));
  UniquePtr<upload::Spooler> spooler(upload::Spooler::Construct(definition));
  ASSERT_TRUE(spooler.IsValid());
  EXPECT_FALSE(db->UploadStatistics(spooler.weak_ref()));
}
