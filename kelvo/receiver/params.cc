/*
 * Reads a repository's server configuration into Params and derives the paths and storage settings
 * the commit and payload processors work with. GetParamsFromFile validates the name, parses the
 * file and fills the fields, with small helpers separating required keys, which abort when absent,
 * from optional ones, which keep the value already there. The path helpers only join strings and
 * rely on a name validated earlier. PrepareReceiverTempDir and MakeSpoolerDefinition then work
 * from the filled Params.
 */
#include "kelvo/receiver/params.h"

#include <vector>

#include "kelvo/options.h"
#include "kelvo/sanitizer.h"
#include "kelvo/statistics_database.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace receiver {

namespace {

// The publisher's own defaults for the automatic catalog weights.
const uint64_t kDefaultMaxWeight = 100000;
const uint64_t kDefaultMinWeight = 1000;

bool GetRequired(const SimpleOptionsParser &parser, const std::string &key,
                 std::string *value) {
  if (parser.GetValue(key, value)) return true;
  LogKelvo(kLogReceiver, kLogSyslogErr,
           "Missing parameter %s in repository configuration file.",
           key.c_str());
  return false;
}

bool GetRequiredUint64(const SimpleOptionsParser &parser,
                       const std::string &key, uint64_t *value) {
  std::string text;
  if (!GetRequired(parser, key, &text)) return false;
  *value = String2Uint64(text);
  return true;
}

bool GetRequiredFlag(const SimpleOptionsParser &parser, const std::string &key,
                     bool *value) {
  std::string text;
  if (!GetRequired(parser, key, &text)) return false;
  *value = parser.IsOn(text);
  return true;
}

// Absent optional numbers leave the default in place.
void GetOptionalUint64(const SimpleOptionsParser &parser,
                       const std::string &key, uint64_t *value) {
  std::string text;
  if (parser.GetValue(key, &text)) *value = String2Uint64(text);
}

// Works on a local string, so a missing key leaves *value alone; a present key can switch a flag
// off as well as on.
void GetOptionalFlag(const SimpleOptionsParser &parser, const std::string &key,
                     bool *value) {
  std::string text;
  if (parser.GetValue(key, &text)) *value = parser.IsOn(text);
}

}  // anonymous namespace

// Every number and flag needs a value here, because the optional readers write only when the key
// is present. Without that, an absent KELVO_NESTED_KCATALOG_LIMIT, for instance, would leave an
// indeterminate integer.
Params::Params()
    : use_local_cache(false),
      hash_alg(shash::kSha1),
      compression_alg(zlib::kZlibDefault),
      generate_legacy_bulk_chunks(false),
      use_file_chunking(false),
      min_chunk_size(0),
      avg_chunk_size(0),
      max_chunk_size(0),
      enforce_limits(false),
      nested_kcatalog_limit(0),
      root_kcatalog_limit(0),
      file_mbyte_limit(0),
      garbage_collection(false),
      use_autocatalogs(false),
      max_weight(kDefaultMaxWeight),
      min_weight(kDefaultMinWeight),
      upload_stats_db(false) {}

bool IsValidRepositoryName(const std::string &repo_name) {
  // "." and ".." are refused by name, since as a path component they would lead to the directory
  // itself or its parent instead of a repository's own directory.
  if (repo_name.empty() || repo_name == "." || repo_name == "..") return false;
  return sanitizer::RepositorySanitizer().IsValid(repo_name);
}

// With no slash, find returns npos and substr keeps the whole string. "repo/sub" gives "repo";
// "/sub" gives an empty name, which IsValidRepositoryName refuses.
std::string GetRepositoryName(const std::string &lease_path) {
  return lease_path.substr(0, lease_path.find('/'));
}

std::string GetServerConfigPath(const std::string &repo_name) {
  return StatisticsDatabase::RepositoryConfigDir() + "/" + repo_name +
         "/server.conf";
}

// The extension carries its own dot: "repo" and ".pub" give "repo.pub" in the keys directory.
std::string GetKeyPath(const std::string &repo_name,
                       const std::string &extension) {
  return StatisticsDatabase::KeysDir() + "/" + repo_name + extension;
}

std::string GetSpoolPath(const std::string &repo_name,
                         const std::string &file_name) {
  return StatisticsDatabase::SpoolDir() + "/" + repo_name + "/" + file_name;
}

// On failure params may be partly filled, since fields are written as the keys are read; callers
// must not use it after false.
bool GetParamsFromFile(const std::string &repo_name, Params *params) {
  // The name arrives with a request: checked before it becomes a path.
  if (!IsValidRepositoryName(repo_name)) {
    // only printable name characters reach the log
    const std::string shown =
        sanitizer::InputSanitizer("az AZ 09 - _ . /").Filter(repo_name);
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "Refusing invalid repository name '%s'.", shown.c_str());
    return false;
  }

  const std::string repo_config_file = GetServerConfigPath(repo_name);
  SimpleOptionsParser parser(new DefaultOptionsTemplateManager(repo_name));
  // The receiver serves many repositories: their settings stay out of the
  // process environment.
  parser.set_taint_environment(false);
  if (!parser.TryParsePath(repo_config_file)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "Could not parse repository configuration: %s.",
             repo_config_file.c_str());
    return false;
  }

  if (!GetRequired(parser, "KELVO_STRATUM0", &params->stratum0)) return false;
  // The result is ignored: without the key, proxy stays as it was.
  parser.GetValue("KELVO_SERVER_PROXY", &params->proxy);

  // The test key takes precedence. KELVO_UPSTREAM_STORAGE is looked up, and required, only when
  // the test key is absent.
  if (!parser.GetValue("TEST_KELVO_RECEIVER_UPSTREAM_STORAGE",
                       &params->spooler_configuration) &&
      !GetRequired(parser, "KELVO_UPSTREAM_STORAGE",
                   &params->spooler_configuration)) {
    return false;
  }

  GetOptionalFlag(parser, "KELVO_SERVER_USE_CATALOG_CACHE",
                  &params->use_local_cache);

  if (!GetRequired(parser, "KELVO_HASH_ALGORITHM", &params->hash_alg_str))
    return false;
  // Both forms are kept: the text goes to the tag command as an option, the parsed value into the
  // spooler definition.
  params->hash_alg = shash::ParseHashAlgorithm(params->hash_alg_str);
  // These two do not come from the configuration file; they are set to the same values for every
  // repository.
  params->compression_alg = zlib::kZlibDefault;
  params->generate_legacy_bulk_chunks = false;

  // The chain stops at the first missing key, so the log names just that one even if more are
  // absent.
  if (!GetRequiredFlag(parser, "KELVO_USE_FILE_CHUNKING",
                       &params->use_file_chunking) ||
      !GetRequiredUint64(parser, "KELVO_MIN_CHUNK_SIZE",
                         &params->min_chunk_size) ||
      !GetRequiredUint64(parser, "KELVO_AVG_CHUNK_SIZE",
                         &params->avg_chunk_size) ||
      !GetRequiredUint64(parser, "KELVO_MAX_CHUNK_SIZE",
                         &params->max_chunk_size) ||
      !GetRequiredFlag(parser, "KELVO_GARBAGE_COLLECTION",
                       &params->garbage_collection) ||
      !GetRequiredFlag(parser, "KELVO_AUTOCATALOGS",
                       &params->use_autocatalogs)) {
    return false;
  }

  GetOptionalUint64(parser, "KELVO_AUTOCATALOGS_MAX_WEIGHT",
                    &params->max_weight);
  GetOptionalUint64(parser, "KELVO_AUTOCATALOGS_MIN_WEIGHT",
                    &params->min_weight);
  GetOptionalFlag(parser, "KELVO_ENFORCE_LIMITS", &params->enforce_limits);
  GetOptionalUint64(parser, "KELVO_NESTED_KCATALOG_LIMIT",
                    &params->nested_kcatalog_limit);
  GetOptionalUint64(parser, "KELVO_ROOT_KCATALOG_LIMIT",
                    &params->root_kcatalog_limit);
  GetOptionalUint64(parser, "KELVO_FILE_MBYTE_LIMIT",
                    &params->file_mbyte_limit);
  GetOptionalFlag(parser, "KELVO_UPLOAD_STATS_DB", &params->upload_stats_db);
  return true;
}

std::string GetSpoolerTempDir(const std::string &spooler_config) {
  const std::vector<std::string> tokens = SplitString(spooler_config, ',');
  // "local,/srv/tmp,/srv/data" splits into three fields and yields "/srv/tmp"; two or four fields
  // are refused. An empty middle field yields an empty string, which PrepareReceiverTempDir treats
  // as a missing directory.
  if (tokens.size() != 3) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "Malformed upstream storage definition: %s",
             spooler_config.c_str());
    return "";
  }
  return tokens[1];
}

upload::SpoolerDefinition MakeSpoolerDefinition(const Params &params) {
  return upload::SpoolerDefinition(
      params.spooler_configuration, params.hash_alg, params.compression_alg,
      params.generate_legacy_bulk_chunks, params.use_file_chunking,
      params.min_chunk_size, params.avg_chunk_size, params.max_chunk_size,
      "dummy_token", "dummy_key");
}

// An operator's typo in the storage definition fails one request only.
std::string PrepareReceiverTempDir(const Params &params, mode_t mode) {
  const std::string spooler_temp_dir =
      GetSpoolerTempDir(params.spooler_configuration);
  if (spooler_temp_dir.empty()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "no temporary directory in the upstream storage definition");
    return "";
  }
  if (!MkdirDeep(spooler_temp_dir + "/receiver", mode, true)) {
    LogKelvo(kLogReceiver, kLogSyslogErr, "could not create %s/receiver",
             spooler_temp_dir.c_str());
    return "";
  }
  // Returns the parent, not the "receiver" directory just created; callers append "/receiver/..."
  // themselves.
  return spooler_temp_dir;
}

}  // namespace receiver
