#ifndef KELVO_UPLOAD_SPOOLER_RESULT_H_
#define KELVO_UPLOAD_SPOOLER_RESULT_H_

#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/file_chunk.h"

namespace upload {

// What a spooler's listeners learn of one stored or uploaded file.
struct SpoolerResult {
  explicit SpoolerResult(
      const int return_code = -1, const std::string &local_path = "",
      const shash::Any &digest = shash::Any(shash::kAny),
      const FileChunkList &file_chunks = FileChunkList(),
      const zlib::Algorithms compression_alg = zlib::kZlibDefault)
      : return_code(return_code),
        local_path(local_path),
        content_hash(digest),
        file_chunks(file_chunks),
        compression_alg(compression_alg) {}

  // The pieces, in the order their commits completed.
  inline bool IsChunked() const { return !file_chunks.IsEmpty(); }

  int return_code;
  std::string local_path;
  // The whole-file hash; null for a file stored only in pieces.
  shash::Any content_hash;
  FileChunkList file_chunks;
  zlib::Algorithms compression_alg;
};

}  // namespace upload

#endif  // KELVO_UPLOAD_SPOOLER_RESULT_H_
