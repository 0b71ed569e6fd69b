/*
 * Parses a spooler definition string into its driver, temporary directory and driver
 * configuration. The constructor does not throw on bad input but logs it and returns early, so
 * callers must check IsValid before they use the fields.
 */
#include "kelvo/upload_spooler_definition.h"

#include <vector>

#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace upload {

// The order must match DriverType, because the constructor looks names up by enum value.
const char *const SpoolerDefinition::kDriverNames[] = {"S3", "local", "gw",
                                                       "mock", "unknown"};

SpoolerDefinition::SpoolerDefinition(
    const std::string &definition_string,
    const shash::Algorithms hash_algorithm,
    const zlib::Algorithms compression_algorithm,
    const bool generate_legacy_bulk_chunks, const bool use_file_chunking,
    const uint64_t min_file_chunk_size, const uint64_t avg_file_chunk_size,
    const uint64_t max_file_chunk_size, const std::string &session_token_file,
    const std::string &key_file)
    : driver_type(Unknown),
      hash_algorithm(hash_algorithm),
      compression_alg(compression_algorithm),
      generate_legacy_bulk_chunks(generate_legacy_bulk_chunks),
      use_file_chunking(use_file_chunking),
      min_file_chunk_size(min_file_chunk_size),
      avg_file_chunk_size(avg_file_chunk_size),
      max_file_chunk_size(max_file_chunk_size),
      number_of_concurrent_uploads(kDefaultMaxConcurrentUploads),
      num_upload_tasks(kDefaultNumUploadTasks),
      session_token_file(session_token_file),
      key_file(key_file),
      valid_(false) {
  // Sizes must rise strictly: 4, 8, 16 passes and 8, 8, 16 does not. Without chunking they are not
  // checked, so the zero defaults are accepted.
  if (use_file_chunking &&
      (min_file_chunk_size >= avg_file_chunk_size ||
       avg_file_chunk_size >= max_file_chunk_size)) {
    LogKelvo(kLogSpooler, kLogStderr, "file chunk size values are not sane");
    return;
  }

  const std::vector<std::string> upstream =
      SplitString(definition_string, ',');
  // "local,/tmp,/srv/data" has the three fields needed.
  if (upstream.size() != 3) {
    LogKelvo(kLogSpooler, kLogStderr, "Invalid spooler driver");
    return;
  }

  const std::string &driver = upstream[0];
  // Names must match exactly, including case: "S3" is known, "s3" is not.
  if (driver == kDriverNames[Local]) {
    driver_type = Local;
  } else if (driver == kDriverNames[S3]) {
    driver_type = S3;
  } else if (driver == kDriverNames[Gateway]) {
    driver_type = Gateway;
  } else if (driver == kDriverNames[Mock]) {
    driver_type = Mock;
  } else {
    driver_type = Unknown;
    LogKelvo(kLogSpooler, kLogStderr, "unknown spooler driver: %s",
             driver.c_str());
    return;
  }

  temporary_path = upstream[1];
  spooler_configuration = upstream[2];
  // Set last, so an early return above leaves the definition invalid.
  valid_ = true;
}

// The copy also keeps the validity of the original.
SpoolerDefinition SpoolerDefinition::Dup2DefaultCompression() const {
  SpoolerDefinition result(*this);
  result.compression_alg = zlib::kZlibDefault;
  return result;
}

}  // namespace upload
