/*
 * Keeps a SQLite file of run statistics for a repository and copies it into the repository's
 * storage. OpenStandardDB takes path and retention time from the repository's server.conf, opens
 * and prunes an existing file or creates a new one, and remembers the repository name, which
 * StoreGCStatistics needs to read the configuration again. The store methods bind values by
 * position to fixed insert statements, so counter lists, column lists and table definitions have
 * to stay in step. The creation and upgrade hooks bring new and old files to the same set of
 * columns. The root prefix is shared by the whole process.
 */
#include "kelvo/statistics_database.h"

#include <cassert>
#include <string>
#include <vector>

#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/options.h"
#include "kelvo/upload.h"
#include "kelvo/upload_facility.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

float StatisticsDatabase::kLatestSchema = 1.0f;
// A new revision needs three changes together: this number, another step in
// LiveSchemaUpgradeIfNecessary and the new columns in CreateEmptyDatabase. The schema number
// itself stays at 1.0 through the steps from revision 1 to 4.
unsigned StatisticsDatabase::kLatestSchemaRevision = 4;
const float StatisticsDatabase::kLatestCompatibleSchema = 1.0f;
const unsigned StatisticsDatabase::kDefaultDaysToKeep = 365;
bool StatisticsDatabase::compacting_fails = false;
unsigned int StatisticsDatabase::instances = 0;

namespace {

std::string *g_root_prefix = NULL;

const char *kStatisticsDbKey = "KELVO_STATISTICS_DB";
const char *kDaysToKeepKey = "KELVO_STATS_DB_DAYS_TO_KEEP";
const char *kExtendedGcStatsKey = "KELVO_EXTENDED_GC_STATS";
const char *kRepoNameKey = "repo_name";

// Counter names of a publication row, in the order of its columns.
const char *kPublishCounters[] = {
    "publish.revision",
    "publish.n_files_added",
    "publish.n_files_removed",
    "publish.n_files_changed",
    "publish.n_chunks_added",
    "publish.n_chunks_duplicated",
    "publish.n_catalogs_added",
    "publish.n_directories_added",
    "publish.n_directories_removed",
    "publish.n_directories_changed",
    "publish.n_symlinks_added",
    "publish.n_symlinks_removed",
    "publish.n_symlinks_changed",
    "publish.sz_added_bytes",
    "publish.sz_removed_bytes",
    "publish.sz_uploaded_bytes",
    "publish.sz_uploaded_catalog_bytes",
};
// There are 17 counters. With two times before them and the success flag after them they fill the
// 20 columns of kInsertPublish: times at 1 and 2, counters at 3 to 19, success at 20.
const unsigned kNumPublishCounters =
    sizeof(kPublishCounters) / sizeof(kPublishCounters[0]);

// Naming the columns matters: a file upgraded by ALTER TABLE has its added columns at the end, in
// another order than a freshly created one.
const char *kInsertPublish =
    "INSERT INTO publish_statistics (start_time,finish_time,revision,"
    "files_added,files_removed,files_changed,chunks_added,chunks_duplicated,"
    "catalogs_added,directories_added,directories_removed,"
    "directories_changed,symlinks_added,symlinks_removed,symlinks_changed,"
    "sz_bytes_added,sz_bytes_removed,sz_bytes_uploaded,"
    "sz_catalog_bytes_uploaded,success) "
    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?);";
const char *kInsertGcExtended =
    "INSERT INTO gc_statistics (start_time,finish_time,n_preserved_catalogs,"
    "n_condemned_catalogs,n_condemned_objects,sz_condemned_bytes,"
    "n_duplicate_delete_requests,success) VALUES(?,?,?,?,?,?,?,?);";
// Leaves out sz_condemned_bytes, so that column is NULL in the row, which tells "not counted" from
// a counted 0.
const char *kInsertGc =
    "INSERT INTO gc_statistics (start_time,finish_time,n_preserved_catalogs,"
    "n_condemned_catalogs,n_condemned_objects,n_duplicate_delete_requests,"
    "success) VALUES(?,?,?,?,?,?,?);";

// UpgradeStep runs these in the given order. Renamed columns keep their values; added ones are
// NULL in rows written before the upgrade.
const char *kUpgradePublishTo2[] = {
    "ALTER TABLE publish_statistics RENAME COLUMN finished_time TO "
    "finish_time;",
    "ALTER TABLE publish_statistics ADD revision INTEGER;",
    "ALTER TABLE publish_statistics RENAME COLUMN duplicated_files TO "
    "chunks_duplicated;",
    "ALTER TABLE publish_statistics ADD chunks_added INTEGER;",
    "ALTER TABLE publish_statistics ADD symlinks_added INTEGER;",
    "ALTER TABLE publish_statistics ADD symlinks_removed INTEGER;",
    "ALTER TABLE publish_statistics ADD symlinks_changed INTEGER;",
    "ALTER TABLE publish_statistics ADD catalogs_added INTEGER;",
    "ALTER TABLE publish_statistics ADD sz_catalog_bytes_uploaded INTEGER;",
};
const char *kUpgradeGcTo2[] = {
    "ALTER TABLE gc_statistics RENAME COLUMN finished_time TO finish_time;",
};
const char *kUpgradePublishTo3[] = {
    "ALTER TABLE publish_statistics ADD success INTEGER;",
};
const char *kUpgradeGcTo3[] = {
    "ALTER TABLE gc_statistics ADD success INTEGER;",
};
const char *kUpgradeGcTo4[] = {
    "ALTER TABLE gc_statistics ADD n_duplicate_delete_requests INTEGER;",
};

// Needs a real array. UpgradeStep sees its lists as pointers, for which sizeof would give the
// pointer's size, so the lengths are taken at the call.
#define ARRAY_LEN(a) (sizeof(a) / sizeof((a)[0]))

int64_t CounterValue(const perf::Statistics *statistics,
                     const std::string &name) {
  perf::Counter *counter = statistics->Lookup(name);
  return (counter == NULL) ? 0 : counter->Get();
}

// A name that is a path of its own would move the files elsewhere.
bool IsValidRepositoryName(const std::string &repo_name) {
  // The dot names need tests of their own because they contain no slash: ".." would put the
  // default database one level above the repository's spool directory, while "a/b" is caught by
  // the search for '/'.
  return !repo_name.empty() && (repo_name != ".") && (repo_name != "..") &&
         (repo_name.find('/') == std::string::npos);
}

}  // anonymous namespace

// The repository's "server.conf"; false, logged, when it cannot be read.
static bool ParseRepositoryConfig(const std::string &repo_name,
                                  SimpleOptionsParser *parser) {
  const std::string config_file = StatisticsDatabase::RepositoryConfigDir() +
                                  "/" + repo_name + "/server.conf";
  if (parser->TryParsePath(config_file)) return true;
  LogKelvo(kLogKelvo, kLogSyslogErr,
           "Could not parse repository configuration: %s.",
           config_file.c_str());
  return false;
}

StatisticsDatabase::StatisticsDatabase(const std::string &filename,
                                       const OpenMode open_mode)
    : sqlite::Database<StatisticsDatabase>(filename, open_mode),
      create_empty_db_calls(0),
      check_compatibility_calls(0),
      live_upgrade_calls(0),
      compact_calls(0) {
  ++instances;
}

StatisticsDatabase::~StatisticsDatabase() { --instances; }

void StatisticsDatabase::SetRootPrefixForTesting(const std::string &prefix) {
  // A reference obtained from root_prefix() while a prefix was set becomes invalid here, since the
  // old string is deleted. An empty prefix goes back to none.
  delete g_root_prefix;
  g_root_prefix = prefix.empty() ? NULL : new std::string(prefix);
}

const std::string &StatisticsDatabase::root_prefix() {
  static const std::string kNoPrefix;
  return (g_root_prefix == NULL) ? kNoPrefix : *g_root_prefix;
}

std::string StatisticsDatabase::RepositoryConfigDir() {
  return root_prefix() + "/etc/kelvo/repositories.d";
}

std::string StatisticsDatabase::SpoolDir() {
  return root_prefix() + "/var/spool/kelvo";
}

std::string StatisticsDatabase::KeysDir() {
  return root_prefix() + "/etc/kelvo/keys";
}

// Both outputs are filled on each way out, with defaults where needed, so the caller has no error
// to handle.
void StatisticsDatabase::GetDBParams(const std::string &repo_name,
                                     std::string *path,
                                     uint32_t *days_to_keep) {
  const std::string default_path = SpoolDir() + "/" + repo_name + "/stats.db";
  SimpleOptionsParser parser;
  if (!ParseRepositoryConfig(repo_name, &parser)) {
    *path = default_path;
    *days_to_keep = kDefaultDaysToKeep;
    return;
  }

  std::string statistics_db;
  if (parser.GetValue(kStatisticsDbKey, &statistics_db)) {
    // For "/data/stats/repo.db" the directory "/data/stats" is made ready. If that fails the
    // default path is used, so an unusable setting moves the statistics but does not stop them.
    if (MkdirDeep(GetParentPath(statistics_db), 0755, true)) {
      *path = statistics_db;
    } else {
      LogKelvo(kLogKelvo, kLogSyslogErr,
               "Couldn't write statistics at the specified path %s.",
               statistics_db.c_str());
      *path = default_path;
    }
  } else {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslog,
             "Parameter %s was not set in the repository configuration file. "
             "Using default value: %s",
             kStatisticsDbKey, default_path.c_str());
    *path = default_path;
  }

  std::string days;
  // A configured 0 is passed on and makes Prune keep all rows; an unset value gives 365.
  if (parser.GetValue(kDaysToKeepKey, &days)) {
    *days_to_keep = static_cast<uint32_t>(String2Uint64(days));
  } else {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslog,
             "Parameter %s was not set in the repository configuration file. "
             "Using default value: %s",
             kDaysToKeepKey, StringifyUint(kDefaultDaysToKeep).c_str());
    *days_to_keep = kDefaultDaysToKeep;
  }
}

bool StatisticsDatabase::GcExtendedStats(const std::string &repo_name) {
  SimpleOptionsParser parser;
  if (!ParseRepositoryConfig(repo_name, &parser)) return false;
  std::string extended;
  if (!parser.GetValue(kExtendedGcStatsKey, &extended)) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslog,
             "Parameter %s was not set in the repository configuration file. "
             "condemned_bytes were not counted.",
             kExtendedGcStatsKey);
    return false;
  }
  return parser.IsOn(extended);
}

StatisticsDatabase *StatisticsDatabase::OpenStandardDB(
    const std::string &repo_name) {
  if (!IsValidRepositoryName(repo_name)) {
    LogKelvo(kLogKelvo, kLogSyslogErr,
             "Invalid repository name for the statistics database: '%s'",
             repo_name.c_str());
    return NULL;
  }

  std::string db_file_path;
  uint32_t days_to_keep;
  GetDBParams(repo_name, &db_file_path, &days_to_keep);

  // Deletes the object on the early returns below; Release() at the end hands it to the caller.
  UniquePtr<StatisticsDatabase> db;
  if (FileExists(db_file_path)) {
    db = StatisticsDatabase::Open(db_file_path, kOpenReadWrite);
    if (!db.IsValid()) {
      LogKelvo(kLogKelvo, kLogSyslogErr,
               "Couldn't create StatisticsDatabase object!");
      return NULL;
    }
    // Guards the Prune below: if two repositories were configured with the same file, opening it
    // for the second would otherwise delete old rows of the first. HasProperty is asked first so
    // that GetProperty is not called for a missing key.
    if (!db->HasProperty(kRepoNameKey) ||
        (db->GetProperty<std::string>(kRepoNameKey) != repo_name)) {
      LogKelvo(kLogKelvo, kLogSyslogErr,
               "'repo_name' property of the statistics database %s is "
               "incorrect. Please fix the database.",
               db_file_path.c_str());
      return NULL;
    }
    // A failed clean-up is logged and nothing more: new rows can still be added, so the database
    // is returned.
    if (!db->Prune(days_to_keep)) {
      LogKelvo(kLogKelvo, kLogSyslogErr, "Failed to prune statistics database");
    }
  } else {
    db = StatisticsDatabase::Create(db_file_path);
    if (!db.IsValid()) {
      LogKelvo(kLogKelvo, kLogSyslogErr,
               "Couldn't create StatisticsDatabase object!");
      return NULL;
    }
    if (!db->SetProperty(kRepoNameKey, repo_name)) {
      LogKelvo(kLogKelvo, kLogSyslogErr,
               "Couldn't insert repo_name into properties table!");
      return NULL;
    }
  }
  // StoreGCStatistics looks up the configuration by this name, so it has to be set before the
  // object is handed out.
  db->repo_name_ = repo_name;
  return db.Release();
}

bool StatisticsDatabase::StorePublishStatistics(
    const perf::Statistics *statistics, const std::string &start_time,
    const bool success) {
  sqlite::Sql insert(sqlite_db(), kInsertPublish);
  // The transient binding makes SQLite copy the text. The timestamp needs this: its string is a
  // temporary and is gone before the statement is executed.
  bool bound = insert.BindTextTransient(1, start_time) &&
               insert.BindTextTransient(2, GetGMTimestamp());
  for (unsigned i = 0; bound && (i < kNumPublishCounters); ++i) {
    bound = insert.BindInt64(3 + i, CounterValue(statistics,
                                                 kPublishCounters[i]));
  }
  bound = bound && insert.BindInt64(3 + kNumPublishCounters, success ? 1 : 0);
  return StoreBoundEntry(bound, &insert);
}

bool StatisticsDatabase::StoreGCStatistics(const perf::Statistics *statistics,
                                           const std::string &start_time,
                                           const bool success) {
  // Read once and used for both the statement and the value list, which must agree: with the
  // extended statement 6 values go to parameters 3 to 8, otherwise 5 values go to 3 to 7.
  const bool extended = GcExtendedStats(repo_name_);
  sqlite::Sql insert(sqlite_db(), extended ? kInsertGcExtended : kInsertGc);

  std::vector<int64_t> values;
  values.push_back(CounterValue(statistics, "gc.n_preserved_catalogs"));
  values.push_back(CounterValue(statistics, "gc.n_condemned_catalogs"));
  values.push_back(CounterValue(statistics, "gc.n_condemned_objects"));
  // Has to be pushed between the condemned objects and the duplicate requests, its place in the
  // column list.
  if (extended)
    values.push_back(CounterValue(statistics, "gc.sz_condemned_bytes"));
  values.push_back(CounterValue(statistics, "gc.n_duplicate_delete_requests"));
  values.push_back(success ? 1 : 0);

  bool bound = insert.BindTextTransient(1, start_time) &&
               insert.BindTextTransient(2, GetGMTimestamp());
  for (unsigned i = 0; bound && (i < values.size()); ++i)
    bound = insert.BindInt64(3 + i, values[i]);
  return StoreBoundEntry(bound, &insert);
}

// Common end of both store methods. An insertion with a failed binding is not run, because SQLite
// would store NULL for the unbound parameter.
bool StatisticsDatabase::StoreBoundEntry(const bool bound,
                                         sqlite::Sql *insert) {
  if (!bound) {
    LogKelvo(kLogKelvo, kLogSyslogErr, "Couldn't store statistics in %s: %s",
             filename().c_str(), GetLastErrorMsg().c_str());
    return false;
  }
  return StoreEntry(insert);
}

bool StatisticsDatabase::StoreEntry(sqlite::Sql *insert) {
  if (!insert->Execute()) {
    LogKelvo(kLogKelvo, kLogSyslogErr,
             "Couldn't store statistics in %s: insert.Execute failed!",
             filename().c_str());
    return false;
  }
  LogKelvo(kLogKelvo, kLogStdout, "Statistics stored at: %s",
           filename().c_str());
  return true;
}

bool StatisticsDatabase::Prune(const uint32_t days_to_keep) {
  if (days_to_keep == 0) return true;

  // Ages are counted back from midnight UTC today. With 1 day to keep, a row started yesterday at
  // 00:00 differs by exactly 1.0 and stays; one started a minute earlier differs by about 1.0007
  // and goes. If SQLite cannot parse start_time, the difference is NULL and the row stays.
  sqlite::Sql prune_publish(
      sqlite_db(),
      "DELETE FROM publish_statistics WHERE "
      "julianday('now','start of day')-julianday(start_time) > :days;");
  sqlite::Sql prune_gc(
      sqlite_db(),
      "DELETE FROM gc_statistics WHERE "
      "julianday('now','start of day')-julianday(start_time) > :days;");
  const bool success =
      prune_publish.BindInt64(1, days_to_keep) && prune_publish.Execute() &&
      prune_gc.BindInt64(1, days_to_keep) && prune_gc.Execute();
  if (!success) {
    LogKelvo(kLogKelvo, kLogSyslogErr,
             "Couldn't prune statistics DB %s: SQL Execute() failed!",
             filename().c_str());
    return false;
  }
  // Deleting rows just frees pages inside the file; this step is what makes it smaller. SQLite
  // refuses VACUUM inside a transaction, so Prune must not be called with one open.
  if (!Vacuum()) {
    LogKelvo(kLogKelvo, kLogSyslogErr,
             "Couldn't prune statistics DB %s: Vacuum() failed!",
             filename().c_str());
    return false;
  }
  return true;
}

bool StatisticsDatabase::ExecuteOneOff(const char *statement) const {
  return sqlite::Sql(sqlite_db(), statement).Execute();
}

bool StatisticsDatabase::CreateEmptyDatabase() {
  ++create_empty_db_calls;
  // Defines the columns that the upgrade steps lead to, since new and upgraded files share the
  // same insertions. Those leave out the integer primary keys, which SQLite numbers itself.
  const bool publish = ExecuteOneOff(
      "CREATE TABLE publish_statistics (publish_id INTEGER PRIMARY KEY,"
      "start_time TEXT,finish_time TEXT,revision INTEGER,files_added INTEGER,"
      "files_removed INTEGER,files_changed INTEGER,chunks_added INTEGER,"
      "chunks_duplicated INTEGER,catalogs_added INTEGER,"
      "directories_added INTEGER,directories_removed INTEGER,"
      "directories_changed INTEGER,symlinks_added INTEGER,"
      "symlinks_removed INTEGER,symlinks_changed INTEGER,"
      "sz_bytes_added INTEGER,sz_bytes_removed INTEGER,"
      "sz_bytes_uploaded INTEGER,sz_catalog_bytes_uploaded INTEGER,"
      "success INTEGER);");
  const bool gc = ExecuteOneOff(
      "CREATE TABLE gc_statistics (gc_id INTEGER PRIMARY KEY,"
      "start_time TEXT,finish_time TEXT,n_preserved_catalogs INTEGER,"
      "n_condemned_catalogs INTEGER,n_condemned_objects INTEGER,"
      "sz_condemned_bytes INTEGER,n_duplicate_delete_requests INTEGER,"
      "success INTEGER);");
  return publish && gc;
}

bool StatisticsDatabase::CheckSchemaCompatibility() {
  ++check_compatibility_calls;
  const double version = schema_version();
  // The window accepts 1.0 however it was rounded in storage. The revision plays no part here;
  // older ones are left to LiveSchemaUpgradeIfNecessary.
  return (version > 0.9) && (version < 1.1);
}

bool StatisticsDatabase::CompactDatabase() const {
  ++compact_calls;
  return !compacting_fails;
}

bool StatisticsDatabase::UpgradeStep(const unsigned to_revision,
                                     const char *const *publish_statements,
                                     const unsigned num_publish_statements,
                                     const char *const *gc_statements,
                                     const unsigned num_gc_statements) {
  const unsigned from_revision = schema_revision();
  if (!BeginTransaction()) return false;

  // Doubles as the success flag: once it is set, the remaining statements and the revision update
  // are skipped and the rollback below is reached.
  const char *failure = NULL;
  for (unsigned i = 0; (failure == NULL) && (i < num_publish_statements); ++i) {
    if (!ExecuteOneOff(publish_statements[i]))
      failure = "failed to upgrade publish_statistics table of statistics "
                "database";
  }
  for (unsigned i = 0; (failure == NULL) && (i < num_gc_statements); ++i) {
    if (!ExecuteOneOff(gc_statements[i]))
      failure = "failed to upgrade gc_statistics table of statistics database";
  }
  if (failure == NULL) {
    // The revision is written inside the same transaction. Otherwise an interruption could leave
    // new columns with the old number, and the next upgrade would try to add them again and fail.
    set_schema_revision(to_revision);
    if (!StoreSchemaRevision() || !CommitTransaction())
      failure = "failed to upgrade schema revision of statistics database";
  }
  if (failure == NULL) return true;

  // Nothing of the step stays: the file keeps its old tables and revision.
  ExecuteOneOff("ROLLBACK;");
  // The rollback restores the file but not this object's revision, which was already raised if the
  // failure came from storing or committing it.
  set_schema_revision(from_revision);
  LogKelvo(kLogKelvo, kLogSyslogErr, "%s", failure);
  return false;
}

bool StatisticsDatabase::LiveSchemaUpgradeIfNecessary() {
  ++live_upgrade_calls;
  if (!IsEqualSchema(schema_version(), kLatestSchema)) return true;

  // UpgradeStep moves schema_revision() on, so these tests form a chain: a file at revision 1
  // passes through all three steps in one call, one at revision 3 takes just the last. If a step
  // fails, those before it stay committed and a later call resumes from there.
  if ((schema_revision() == 1) &&
      !UpgradeStep(2, kUpgradePublishTo2, ARRAY_LEN(kUpgradePublishTo2),
                   kUpgradeGcTo2, ARRAY_LEN(kUpgradeGcTo2))) {
    return false;
  }
  if ((schema_revision() == 2) &&
      !UpgradeStep(3, kUpgradePublishTo3, ARRAY_LEN(kUpgradePublishTo3),
                   kUpgradeGcTo3, ARRAY_LEN(kUpgradeGcTo3))) {
    return false;
  }
  if ((schema_revision() == 3) &&
      !UpgradeStep(4, NULL, 0, kUpgradeGcTo4, ARRAY_LEN(kUpgradeGcTo4))) {
    return false;
  }
  return true;
}


bool StatisticsDatabase::UploadStatistics(upload::Spooler *spooler,
                                          std::string local_path) {
  if (local_path.empty()) local_path = filename();

  // Finishes earlier jobs first, so that their errors are already in errors_before and are not
  // blamed on this upload.
  spooler->WaitForUpload();
  const unsigned errors_before = spooler->GetNumberOfErrors();
  spooler->Mkdir("stats");
  spooler->RemoveAsync("stats/stats.db");
  // The removal is asynchronous; without this wait it could run after the upload and delete the
  // new file.
  spooler->WaitForUpload();
  spooler->Upload(local_path, "stats/stats.db");
  spooler->WaitForUpload();
  const unsigned errors_after = spooler->GetNumberOfErrors();

  if (errors_before != errors_after) {
    LogKelvo(kLogKelvo, kLogSyslogErr,
             "Could not upload statistics DB file into storage backend");
    return false;
  }
  return true;
}

bool StatisticsDatabase::UploadStatistics(upload::AbstractUploader *uploader,
                                          std::string local_path) {
  if (local_path.empty()) local_path = filename();

  uploader->WaitForUpload();
  const unsigned errors_before = uploader->GetNumberOfErrors();
  uploader->RemoveAsync("stats/stats.db");
  uploader->WaitForUpload();
  // Lives on the stack and is handed over by address, so the function must not return before the
  // last WaitForUpload().
  FileIngestionSource source(local_path);
  uploader->UploadIngestionSource("stats/stats.db", &source);
  uploader->WaitForUpload();
  const unsigned errors_after = uploader->GetNumberOfErrors();
  return errors_before == errors_after;
}
