#ifndef KELVO_INGESTION_ITEM_H_
#define KELVO_INGESTION_ITEM_H_

#include <pthread.h>
#include <stdint.h>

#include <cassert>
#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/file_chunk.h"
#include "kelvo/ingestion/chunk_detector.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

namespace upload {
struct UploadStreamHandle;
}

class ItemAllocator;

// One file in flight through the pipeline, with the chunks registered so
// far and, once stored, its whole-file ("bulk") hash.
class FileItem : SingleCopy {
 public:
  static const uint64_t kSizeUnknown = uint64_t(-1);

  explicit FileItem(
      IngestionSource *source, uint64_t min_chunk_size = 4 * 1024 * 1024,
      uint64_t avg_chunk_size = 8 * 1024 * 1024,
      uint64_t max_chunk_size = 16 * 1024 * 1024,
      zlib::Algorithms compression_algorithm = zlib::kZlibDefault,
      shash::Algorithms hash_algorithm = shash::kSha1,
      shash::Suffix hash_suffix = shash::kSuffixNone,
      bool may_have_chunks = true, bool has_legacy_bulk_chunk = false);
  ~FileItem();

  static FileItem *CreateQuitBeacon() {
    std::string quit_marker = std::string(1, kQuitBeaconMarker);
    return new FileItem(new FileIngestionSource(quit_marker));
  }
  bool IsQuitBeacon() {
    return (path().length() == 1) && (path()[0] == kQuitBeaconMarker);
  }

  std::string path() { return source_->GetPath(); }
  IngestionSource *source() { return source_; }
  zlib::Algorithms compression_algorithm() const {
    return compression_algorithm_;
  }
  shash::Algorithms hash_algorithm() const { return hash_algorithm_; }
  shash::Suffix hash_suffix() const { return hash_suffix_; }
  bool has_legacy_bulk_chunk() const { return has_legacy_bulk_chunk_; }

  uint64_t size() const { return size_; }
  void set_size(uint64_t val) { size_ = val; }
  bool may_have_chunks() const { return may_have_chunks_; }
  void set_may_have_chunks(bool val) { may_have_chunks_ = val; }
  Xor32Detector *chunk_detector() { return &chunk_detector_; }

  shash::Any bulk_hash();
  const FileChunkList *GetChunksPtr() const { return &chunks_; }
  unsigned GetNumChunks();
  // Chunks are copied under the lock; the bulk object sets the bulk hash.
  void RegisterChunk(const FileChunk &file_chunk);
  FileChunkList GetChunks();

  void IncNchunksInFly() { atomic_inc64(&nchunks_in_fly_); }
  int64_t nchunks_in_fly() { return atomic_read64(&nchunks_in_fly_); }
  void set_is_fully_chunked() { atomic_inc32(&is_fully_chunked_); }
  bool is_fully_chunked() { return atomic_read32(&is_fully_chunked_) != 0; }
  bool IsProcessed() { return is_fully_chunked() && (nchunks_in_fly() == 0); }

  // The errno of a source that could not be read in full, 0 otherwise. Set
  // by the read stage before it ends the file's stream, read after it.
  int read_error() const { return read_error_; }
  void set_read_error(int val) { read_error_ = val; }

 private:
  static const char kQuitBeaconMarker = '\0';

  IngestionSource *source_;
  const zlib::Algorithms compression_algorithm_;
  const shash::Algorithms hash_algorithm_;
  const shash::Suffix hash_suffix_;
  const bool has_legacy_bulk_chunk_;
  uint64_t size_;
  bool may_have_chunks_;
  Xor32Detector chunk_detector_;
  shash::Any bulk_hash_;
  FileChunkList chunks_;
  atomic_int64 nchunks_in_fly_;
  atomic_int32 is_fully_chunked_;
  int read_error_;
  pthread_mutex_t lock_;
};


// One object in production: a piece of a file or its bulk object.
class ChunkItem : SingleCopy {
 public:
  ChunkItem(FileItem *file_item, uint64_t offset);

  void MakeBulkChunk();
  bool IsSolePiece() {
    return !is_bulk_chunk_ && (offset_ == 0) &&
           (size_ == file_item_->size());
  }

  bool is_bulk_chunk() const { return is_bulk_chunk_; }
  FileItem *file_item() { return file_item_; }
  uint64_t offset() const { return offset_; }
  uint64_t size() const { return size_; }
  shash::ContextPtr hash_ctx() { return hash_ctx_; }
  shash::Any *hash_ptr() { return &hash_value_; }
  upload::UploadStreamHandle *upload_handle() { return upload_handle_; }

  void set_size(uint64_t val) {
    assert(size_ == 0);
    size_ = val;
  }
  void set_upload_handle(upload::UploadStreamHandle *val) {
    assert((upload_handle_ == NULL) && (val != NULL));
    upload_handle_ = val;
  }

  zlib::Compressor *GetCompressor();
  void ReleaseCompressor();
  // Lets the chunk use a compressor in its initial state instead of making
  // one (only before the first GetCompressor), and hands it back once the
  // stream is complete; NULL if there was none.
  void AdoptCompressor(zlib::Compressor *compressor);
  zlib::Compressor *TakeCompressor() { return compressor_.Release(); }
  bool HasCompressor() const { return compressor_.IsValid(); }

 private:
  FileItem *file_item_;
  uint64_t offset_;
  uint64_t size_;
  bool is_bulk_chunk_;
  upload::UploadStreamHandle *upload_handle_;
  UniquePtr<zlib::Compressor> compressor_;
  shash::ContextPtr hash_ctx_;
  char hash_ctx_buffer_[shash::kMaxContextSize];
  shash::Any hash_value_;
};


// A piece of a chunk's byte stream between two stages, or the stream's
// end. The bytes come from the pipeline's allocator.
class BlockItem : SingleCopy {
 public:
  enum BlockType {
    kBlockHollow = 0,
    kBlockData,
    kBlockStop,
  };

  explicit BlockItem(ItemAllocator *allocator);
  BlockItem(int64_t tag, ItemAllocator *allocator);
  ~BlockItem();

  static BlockItem *CreateQuitBeacon() { return new BlockItem(NULL); }
  bool IsQuitBeacon() { return type_ == kBlockHollow; }

  void MakeStop();
  void MakeData(uint32_t capacity);
  void MakeDataMove(BlockItem *other);
  void MakeDataCopy(const unsigned char *data, uint32_t size);
  void SetFileItem(FileItem *value);
  void SetChunkItem(ChunkItem *value);
  // Appends up to the free capacity; returns the bytes taken.
  uint32_t Write(void *buf, uint32_t count);
  // Back to hollow; frees the bytes.
  void Reset();
  // Forgets the bytes without freeing them.
  void Discharge();

  bool IsEmpty() { return size_ == 0; }
  bool IsFull() { return size_ == capacity_; }

  unsigned char *data() { return data_; }
  uint32_t capacity() { return capacity_; }
  uint32_t size() { return size_; }
  void set_size(uint32_t val) {
    assert(val <= capacity_);
    size_ = val;
  }

  BlockType type() { return type_; }
  int64_t tag() { return tag_; }
  FileItem *file_item() { return file_item_; }
  ChunkItem *chunk_item() { return chunk_item_; }
  static uint64_t managed_bytes() { return atomic_read64(&managed_bytes_); }

 private:
  // The capacities of all blocks that hold data; the readers throttle on it.
  static atomic_int64 managed_bytes_;

  ItemAllocator *allocator_;
  BlockType type_;
  int64_t tag_;
  FileItem *file_item_;
  ChunkItem *chunk_item_;
  unsigned char *data_;
  uint32_t capacity_;
  uint32_t size_;
};

#endif  // KELVO_INGESTION_ITEM_H_
