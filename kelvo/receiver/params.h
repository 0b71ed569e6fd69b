#ifndef KELVO_RECEIVER_PARAMS_H_
#define KELVO_RECEIVER_PARAMS_H_

#include <stdint.h>

#include <sys/types.h>

#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/upload_spooler_definition.h"

namespace receiver {

// What the receiver knows of one repository, read from its server.conf.
struct Params {
  Params();

  std::string stratum0;
  std::string proxy;
  std::string spooler_configuration;
  bool use_local_cache;
  shash::Algorithms hash_alg;
  std::string hash_alg_str;
  zlib::Algorithms compression_alg;
  bool generate_legacy_bulk_chunks;
  bool use_file_chunking;
  uint64_t min_chunk_size;
  uint64_t avg_chunk_size;
  uint64_t max_chunk_size;
  bool enforce_limits;
  uint64_t nested_kcatalog_limit;
  uint64_t root_kcatalog_limit;
  uint64_t file_mbyte_limit;
  bool garbage_collection;
  bool use_autocatalogs;
  uint64_t max_weight;
  uint64_t min_weight;
  bool upload_stats_db;
};

// A repository name is the first component of a lease path. Only names
// that can safely become a path component are accepted: the repository
// name alphabet, at most 60 characters, and neither "." nor "..".
bool IsValidRepositoryName(const std::string &repo_name);

// The lease path up to its first "/" (the whole path when it has none).
std::string GetRepositoryName(const std::string &lease_path);

// The locations that belong to one repository; they all follow the roots of
// the statistics database, which tests move into their sandbox. Only valid
// names may be given.
std::string GetServerConfigPath(const std::string &repo_name);
std::string GetKeyPath(const std::string &repo_name,
                       const std::string &extension);
std::string GetSpoolPath(const std::string &repo_name,
                         const std::string &file_name);

// False on the first problem: a refused repository name, an unreadable file
// or a missing required key, each logged.
bool GetParamsFromFile(const std::string &repo_name, Params *params);

// The temporary directory of a spooler definition ("driver,tmp,config");
// empty when the definition does not have exactly these three fields.
std::string GetSpoolerTempDir(const std::string &spooler_config);

// The repository's storage with its hashing and chunking settings; the
// receiver needs no session token or gateway key of its own.
upload::SpoolerDefinition MakeSpoolerDefinition(const Params &params);

// The temporary directory of the repository's storage, with its "receiver"
// sub-directory created with the mode; empty (and logged) when the
// definition has none or the directory can't be made.
std::string PrepareReceiverTempDir(const Params &params, mode_t mode);

}  // namespace receiver

#endif  // KELVO_RECEIVER_PARAMS_H_
