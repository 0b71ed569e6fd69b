/*
 * Checks how receiver::GetParamsFromFile() turns a repository's server.conf into receiver::Params,
 * and how two string helpers cut up a spooler definition and a repository path. A parsing test
 * starts from the complete settings of the fixture, adds or removes keys, writes the result under
 * the roots held by the fixture and then parses it by repository name. The file must therefore be
 * written before the call that reads it. Failures are checked twice, by the return value and by
 * the captured log text.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/receiver/params.h"
#include "kelvo/statistics_database.h"
#include "kelvo/util/posix.h"
#include "test/common/log_capture.h"
#include "test/common/receiver_testutil.h"

namespace {

const char *kRepo = "test.repo.org";

}  // anonymous namespace

// gtest builds a new fixture object for each test, so a server.conf is written through that test's
// own roots_. A fatal failure in SetUp() skips the test body, so no test runs on invalid roots.
class T_ReceiverParams : public ::testing::Test {
 protected:
  T_ReceiverParams() : roots_("receiver_params") {}

  virtual void SetUp() { ASSERT_TRUE(roots_.IsValid()); }

  // Returns a fresh list by value, so a test can append or strip keys without affecting another
  // call. It holds the required keys and none of the optional ones whose defaults are tested
  // below.
  ReceiverRoots::Settings Complete() const {
    return ReceiverRoots::CompleteSettings(
        "http://localhost/kelvo/test.repo.org",
        "local,/srv/kelvo/test.repo.org/data/txn,/srv/kelvo/test.repo.org");
  }

  ReceiverRoots roots_;
};

TEST_F(T_ReceiverParams, CompleteFile) {
  ReceiverRoots::Settings settings = Complete();
  settings.push_back(std::make_pair("KELVO_SERVER_PROXY", "http://proxy:3128"));
  // Ends up in use_local_cache. The switches in this test are deliberately spelled "true", "yes"
  // and "on", and each spelling has to read as enabled.
  settings.push_back(std::make_pair("KELVO_SERVER_USE_CATALOG_CACHE", "true"));
  settings.push_back(std::make_pair("KELVO_ENFORCE_LIMITS", "yes"));
  settings.push_back(std::make_pair("KELVO_NESTED_KCATALOG_LIMIT", "500"));
  settings.push_back(std::make_pair("KELVO_ROOT_KCATALOG_LIMIT", "200"));
  settings.push_back(std::make_pair("KELVO_FILE_MBYTE_LIMIT", "1024"));
  settings.push_back(std::make_pair("KELVO_AUTOCATALOGS_MAX_WEIGHT", "5000"));
  settings.push_back(std::make_pair("KELVO_AUTOCATALOGS_MIN_WEIGHT", "50"));
  settings.push_back(std::make_pair("KELVO_UPLOAD_STATS_DB", "on"));
  // Complete() already holds a line for this required key, so this one is a duplicate further down
  // the file.
  settings.push_back(std::make_pair("KELVO_GARBAGE_COLLECTION", "true"));
  ASSERT_TRUE(roots_.WriteServerConf(kRepo, settings));

  receiver::Params params;
  ASSERT_TRUE(receiver::GetParamsFromFile(kRepo, &params));
  EXPECT_EQ("http://localhost/kelvo/test.repo.org", params.stratum0);
  EXPECT_EQ("http://proxy:3128", params.proxy);
  EXPECT_EQ("local,/srv/kelvo/test.repo.org/data/txn,/srv/kelvo/test.repo.org",
            params.spooler_configuration);
  EXPECT_TRUE(params.use_local_cache);
  EXPECT_EQ(shash::kSha1, params.hash_alg);
  EXPECT_EQ("sha1", params.hash_alg_str);
  EXPECT_EQ(zlib::kZlibDefault, params.compression_alg);
  EXPECT_FALSE(params.generate_legacy_bulk_chunks);
  EXPECT_TRUE(params.use_file_chunking);
  // The chunk sizes come from Complete(), not from the lines added above: 4, 8 and 16 MiB in
  // bytes, for example 4 * 1024 * 1024 = 4194304.
  EXPECT_EQ(4194304U, params.min_chunk_size);
  EXPECT_EQ(8388608U, params.avg_chunk_size);
  EXPECT_EQ(16777216U, params.max_chunk_size);
  EXPECT_TRUE(params.enforce_limits);
  EXPECT_EQ(500U, params.nested_kcatalog_limit);
  EXPECT_EQ(200U, params.root_kcatalog_limit);
  // Stays in the unit of the setting; 1024 is not converted to bytes.
  EXPECT_EQ(1024U, params.file_mbyte_limit);
  // the later line of a key wins
  EXPECT_TRUE(params.garbage_collection);
  // The weights below are filled in from the file even though autocatalogs are switched off.
  EXPECT_FALSE(params.use_autocatalogs);
  EXPECT_EQ(5000U, params.max_weight);
  EXPECT_EQ(50U, params.min_weight);
  EXPECT_TRUE(params.upload_stats_db);
}

TEST_F(T_ReceiverParams, AbsentOptionalKeysGiveDefaults) {
  ASSERT_TRUE(roots_.WriteServerConf(kRepo, Complete()));
  receiver::Params params;
  ASSERT_TRUE(receiver::GetParamsFromFile(kRepo, &params));
  EXPECT_EQ("", params.proxy);
  EXPECT_FALSE(params.use_local_cache);
  EXPECT_FALSE(params.enforce_limits);
  EXPECT_EQ(0U, params.nested_kcatalog_limit);
  EXPECT_EQ(0U, params.root_kcatalog_limit);
  EXPECT_EQ(0U, params.file_mbyte_limit);
  // The weights have non-zero defaults, unlike the three limits above, which fall back to 0.
  EXPECT_EQ(100000U, params.max_weight);
  EXPECT_EQ(1000U, params.min_weight);
  EXPECT_FALSE(params.upload_stats_db);
}

TEST_F(T_ReceiverParams, MissingRequiredKey) {
  const char *required[] = {
      "KELVO_STRATUM0",          "KELVO_UPSTREAM_STORAGE",
      "KELVO_HASH_ALGORITHM",    "KELVO_USE_FILE_CHUNKING",
      "KELVO_MIN_CHUNK_SIZE",    "KELVO_AVG_CHUNK_SIZE",
      "KELVO_MAX_CHUNK_SIZE",    "KELVO_GARBAGE_COLLECTION",
      "KELVO_AUTOCATALOGS"};
  // Each round rewrites the file with exactly one key left out, so a refusal can only come from
  // that key.
  for (unsigned i = 0; i < sizeof(required) / sizeof(required[0]); ++i) {
    SCOPED_TRACE(required[i]);
    ASSERT_TRUE(roots_.WriteServerConf(
        kRepo, ReceiverRoots::Without(Complete(), required[i])));
    LogCapture log;
    receiver::Params params;
    EXPECT_FALSE(receiver::GetParamsFromFile(kRepo, &params));
    // The message has to name the key, which rules out a failure for some other reason.
    EXPECT_TRUE(log.Contains(kLogReceiver, std::string("Missing parameter ") +
                                               required[i] + " in repository"));
  }
}

TEST_F(T_ReceiverParams, MissingFile) {
  LogCapture log;
  receiver::Params params;
  // The name itself is well formed, so the call gets past the name check and fails on the
  // configuration that was never written.
  EXPECT_FALSE(receiver::GetParamsFromFile("no.such.repo", &params));
  EXPECT_TRUE(log.Contains(kLogReceiver, "Could not parse repository "
                                         "configuration"));
}

TEST_F(T_ReceiverParams, TestUpstreamWins) {
  ReceiverRoots::Settings settings = Complete();
  // Both upstream keys are now present with different values. They are different keys, so this is
  // about precedence and not about a repeated line.
  settings.push_back(std::make_pair("TEST_KELVO_RECEIVER_UPSTREAM_STORAGE",
                                    "local,/tmp/test_tmp,/tmp/test_storage"));
  ASSERT_TRUE(roots_.WriteServerConf(kRepo, settings));
  receiver::Params params;
  ASSERT_TRUE(receiver::GetParamsFromFile(kRepo, &params));
  EXPECT_EQ("local,/tmp/test_tmp,/tmp/test_storage",
            params.spooler_configuration);

  // The test key alone is enough.
  ASSERT_TRUE(roots_.WriteServerConf(
      kRepo, ReceiverRoots::Without(settings, "KELVO_UPSTREAM_STORAGE")));
  // A fresh object, so that the value from the first parse cannot make the second check pass.
  receiver::Params params2;
  ASSERT_TRUE(receiver::GetParamsFromFile(kRepo, &params2));
  EXPECT_EQ("local,/tmp/test_tmp,/tmp/test_storage",
            params2.spooler_configuration);
}

// Each refused name points at a complete server.conf somewhere below the
// roots: only the name check keeps it from being read.
TEST_F(T_ReceiverParams, RefusedRepositoryNames) {
  // One character over the accepted length of 60. The string must outlive the array below, which
  // keeps only its c_str() pointer.
  const std::string long_name(61, 'a');
  const char *names[] = {"..", ".", "a/b", "", "x y", long_name.c_str()};
  const std::string config_dir = StatisticsDatabase::RepositoryConfigDir();
  for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    SCOPED_TRACE(std::string("name: '") + names[i] + "'");
    ASSERT_TRUE(roots_.WriteServerConf(names[i], Complete()));
    // Guards the test itself: without an existing file the refusal could just mean "not found".
    // For ".." the path leads to the parent of the configuration directory.
    ASSERT_TRUE(FileExists(config_dir + "/" + names[i] + "/server.conf"));
    LogCapture log;
    receiver::Params params;
    EXPECT_FALSE(receiver::GetParamsFromFile(names[i], &params));
    // A refused name must leave the output without a stratum 0 URL.
    EXPECT_EQ("", params.stratum0);
    EXPECT_TRUE(log.Contains(kLogReceiver, "Refusing invalid repository name"));
  }

  // The longest name still accepted.
  const std::string name60(60, 'a');
  ASSERT_TRUE(roots_.WriteServerConf(name60, Complete()));
  receiver::Params params;
  EXPECT_TRUE(receiver::GetParamsFromFile(name60, &params));
}

// The directory is the second of exactly three comma-separated fields, whatever the first field
// says. Two fields, four fields or an empty string give an empty result.
TEST_F(T_ReceiverParams, SpoolerTempDir) {
  EXPECT_EQ("/srv/tmp",
            receiver::GetSpoolerTempDir("local,/srv/tmp,/srv/repo"));
  EXPECT_EQ("/tmp/s3", receiver::GetSpoolerTempDir("S3,/tmp/s3,/etc/s3.conf"));
  LogCapture log;
  EXPECT_EQ("", receiver::GetSpoolerTempDir("local,/srv/tmp"));
  EXPECT_EQ("", receiver::GetSpoolerTempDir("local,/srv/tmp,/srv/repo,x"));
  EXPECT_EQ("", receiver::GetSpoolerTempDir(""));
}

// The name is everything before the first slash, or the whole string if there is none:
// "repo.org/a/b" gives "repo.org".
TEST_F(T_ReceiverParams, RepositoryName) {
  EXPECT_EQ("repo.org", receiver::GetRepositoryName("repo.org"));
  EXPECT_EQ("repo.org", receiver::GetRepositoryName("repo.org/"));
  EXPECT_EQ("repo.org", receiver::GetRepositoryName("repo.org/a/b"));
}
