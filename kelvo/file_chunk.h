#ifndef KELVO_FILE_CHUNK_H_
#define KELVO_FILE_CHUNK_H_

#include <stdint.h>
#include <sys/types.h>

#include "kelvo/bigvector.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/shortstring.h"

// One byte range of a chunked file, stored as its own content object.
class FileChunk {
 public:
  FileChunk() : content_hash_(shash::Any(shash::kAny)), offset_(0), size_(0) {}
  FileChunk(const shash::Any &hash, off_t offset, size_t size)
      : content_hash_(hash), offset_(offset), size_(size) {}
  const shash::Any &content_hash() const { return content_hash_; }
  off_t offset() const { return offset_; }
  size_t size() const { return size_; }

 protected:
  shash::Any content_hash_;
  off_t offset_;
  size_t size_;
};

typedef BigVector<FileChunk> FileChunkList;

// One file's chunk list with what is needed to fetch its chunks; the list
// itself belongs to whoever keeps the reflist.
struct FileChunkReflist {
  FileChunkReflist()
      : list(NULL), compression_alg(zlib::kZlibDefault), external_data(false) {}
  FileChunkReflist(FileChunkList *l, const PathString &p, zlib::Algorithms alg,
                   bool external)
      : list(l), path(p), compression_alg(alg), external_data(external) {}

  // Index of the chunk that holds the offset; the list must not be empty.
  unsigned FindChunkIdx(const uint64_t offset);
  // One digest over the digests of all chunks, in list order.
  shash::Any HashChunkList();

  FileChunkList *list;
  PathString path;
  zlib::Algorithms compression_alg;
  bool external_data;
};

#endif  // KELVO_FILE_CHUNK_H_
