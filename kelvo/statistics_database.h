#ifndef KELVO_STATISTICS_DATABASE_H_
#define KELVO_STATISTICS_DATABASE_H_

#include <stdint.h>

#include <string>

#include "kelvo/sql.h"
#include "kelvo/statistics.h"

namespace upload {
class AbstractUploader;
class Spooler;
}

// Per repository, one row per publication and one per garbage collection.
class StatisticsDatabase : public sqlite::Database<StatisticsDatabase> {
  friend class sqlite::Database<StatisticsDatabase>;

 public:
  static float kLatestSchema;
  static unsigned kLatestSchemaRevision;
  static const float kLatestCompatibleSchema;
  static const unsigned kDefaultDaysToKeep;
  static bool compacting_fails;
  static unsigned int instances;

  // The repository's database, opened (and pruned) or created; NULL when it
  // cannot be, with the reason logged. Owned by the caller.
  static StatisticsDatabase *OpenStandardDB(const std::string &repo_name);
  static void GetDBParams(const std::string &repo_name, std::string *path,
                          uint32_t *days_to_keep);
  static bool GcExtendedStats(const std::string &repo_name);

  // Repository configurations live in "/etc/kelvo/repositories.d", their
  // keys in "/etc/kelvo/keys" and the databases and spool files in
  // "/var/spool/kelvo"; a prefix set here moves all of them below it. Only
  // tests set one.
  static void SetRootPrefixForTesting(const std::string &prefix);
  static const std::string &root_prefix();
  static std::string RepositoryConfigDir();
  static std::string SpoolDir();
  static std::string KeysDir();

  // The finish time is now; the start time is the caller's text.
  bool StorePublishStatistics(const perf::Statistics *statistics,
                              const std::string &start_time,
                              const bool success);
  bool StoreGCStatistics(const perf::Statistics *statistics,
                         const std::string &start_time, const bool success);
  // Runs the prepared, bound insertion once.
  bool StoreEntry(sqlite::Sql *insert);

  // Deletes rows started more than days_to_keep days before the start of
  // today (UTC) and compacts the file; 0 keeps everything.
  bool Prune(const uint32_t days_to_keep);

  // Places a copy of the file (this database's own for an empty path) in
  // the repository's storage as "stats/stats.db"; false if the storage
  // counted an error meanwhile.
  bool UploadStatistics(upload::Spooler *spooler,
                        std::string local_path = "");
  bool UploadStatistics(upload::AbstractUploader *uploader,
                        std::string local_path = "");

  // Hooks of the database template.
  bool CreateEmptyDatabase();
  bool CheckSchemaCompatibility();
  bool LiveSchemaUpgradeIfNecessary();
  bool CompactDatabase() const;

  ~StatisticsDatabase();

  unsigned int create_empty_db_calls;
  unsigned int check_compatibility_calls;
  unsigned int live_upgrade_calls;
  mutable unsigned int compact_calls;

 protected:
  StatisticsDatabase(const std::string &filename, const OpenMode open_mode);

 private:
  bool ExecuteOneOff(const char *statement) const;
  bool StoreBoundEntry(const bool bound, sqlite::Sql *insert);
  // One upgrade step and its stored revision, in one transaction.
  bool UpgradeStep(const unsigned to_revision,
                   const char *const *publish_statements,
                   const unsigned num_publish_statements,
                   const char *const *gc_statements,
                   const unsigned num_gc_statements);

  std::string repo_name_;
};

#endif  // KELVO_STATISTICS_DATABASE_H_
