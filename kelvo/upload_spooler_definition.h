#ifndef KELVO_UPLOAD_SPOOLER_DEFINITION_H_
#define KELVO_UPLOAD_SPOOLER_DEFINITION_H_

#include <stdint.h>

#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"

namespace upload {

// The parsed form of a spooler definition string
// "<driver>,<temporary directory>,<driver configuration>", together with
// the object settings of the repository. A value type: every owner keeps
// its own copy.
struct SpoolerDefinition {
  static const unsigned kDefaultMaxConcurrentUploads = 512;
  static const unsigned kDefaultNumUploadTasks = 1;

  enum DriverType { S3 = 0, Local, Gateway, Mock, Unknown };
  // Indexed by DriverType; the first field of a definition string.
  static const char *const kDriverNames[];

  SpoolerDefinition(const std::string &definition_string,
                    const shash::Algorithms hash_algorithm,
                    const zlib::Algorithms compression_algorithm =
                        zlib::kZlibDefault,
                    const bool generate_legacy_bulk_chunks = false,
                    const bool use_file_chunking = false,
                    const uint64_t min_file_chunk_size = 0,
                    const uint64_t avg_file_chunk_size = 0,
                    const uint64_t max_file_chunk_size = 0,
                    const std::string &session_token_file = "",
                    const std::string &key_file = "");

  bool IsValid() const { return valid_; }
  // A copy that compresses with the default algorithm.
  SpoolerDefinition Dup2DefaultCompression() const;

  DriverType driver_type;
  std::string temporary_path;
  std::string spooler_configuration;

  shash::Algorithms hash_algorithm;
  zlib::Algorithms compression_alg;
  bool generate_legacy_bulk_chunks;
  bool use_file_chunking;
  uint64_t min_file_chunk_size;
  uint64_t avg_file_chunk_size;
  uint64_t max_file_chunk_size;

  unsigned number_of_concurrent_uploads;
  unsigned num_upload_tasks;

  // Gateway facility only
  std::string session_token_file;
  std::string key_file;

 private:
  bool valid_;
};

}  // namespace upload

#endif  // KELVO_UPLOAD_SPOOLER_DEFINITION_H_
