/*
 * Implements the units that travel through the ingestion pipeline: files, the chunks made from
 * them and the blocks that carry chunk bytes. A chunk counts itself as in flight on its file when
 * constructed, and registering the finished chunk takes that count back, which is how a file
 * learns that it is processed. Blocks start hollow, become data or stop once, and account for
 * their capacity in a counter shared by all blocks. File results are guarded by the file's lock,
 * whereas chunks and blocks have none of their own.
 */
#include "kelvo/ingestion/item.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/ingestion/item_mem.h"
#include "kelvo/util/mutex.h"

FileItem::FileItem(IngestionSource *source, uint64_t min_chunk_size,
                   uint64_t avg_chunk_size, uint64_t max_chunk_size,
                   zlib::Algorithms compression_algorithm,
                   shash::Algorithms hash_algorithm,
                   shash::Suffix hash_suffix, bool may_have_chunks,
                   bool has_legacy_bulk_chunk)
    : source_(source),
      compression_algorithm_(compression_algorithm),
      hash_algorithm_(hash_algorithm),
      hash_suffix_(hash_suffix),
      has_legacy_bulk_chunk_(has_legacy_bulk_chunk),
      size_(kSizeUnknown),
      may_have_chunks_(may_have_chunks),
      chunk_detector_(min_chunk_size, avg_chunk_size, max_chunk_size),
      bulk_hash_(hash_algorithm, hash_suffix),
      chunks_(1),
      read_error_(0) {
  int retval = pthread_mutex_init(&lock_, NULL);
  assert(retval == 0);
  (void)retval;
  atomic_init64(&nchunks_in_fly_);
  atomic_init32(&is_fully_chunked_);
}

FileItem::~FileItem() {
  pthread_mutex_destroy(&lock_);
  // The file item owns its source, so the source must be heap-allocated and not shared.
  delete source_;
}

shash::Any FileItem::bulk_hash() {
  MutexLockGuard guard(lock_);
  return bulk_hash_;
}

unsigned FileItem::GetNumChunks() {
  MutexLockGuard guard(lock_);
  return chunks_.size();
}

FileChunkList FileItem::GetChunks() {
  MutexLockGuard guard(lock_);
  FileChunkList copy;
  for (unsigned i = 0; i < chunks_.size(); ++i) copy.PushBack(chunks_.At(i));
  return copy;
}

void FileItem::RegisterChunk(const FileChunk &file_chunk) {
  MutexLockGuard guard(lock_);
  // The suffix alone tells a piece from the bulk object, so a file's own hash suffix must not be
  // the partial one.
  if (file_chunk.content_hash().suffix == shash::kSuffixPartial) {
    chunks_.PushBack(file_chunk);
  } else {
    assert(file_chunk.offset() == 0);
    assert(file_chunk.size() == size_);
    bulk_hash_ = file_chunk.content_hash();
  }
  // Comes after the result is stored: whoever sees the count reach zero through IsProcessed must
  // find every chunk registered.
  atomic_dec64(&nchunks_in_fly_);
}


ChunkItem::ChunkItem(FileItem *file_item, uint64_t offset)
    : file_item_(file_item),
      offset_(offset),
      size_(0),
      is_bulk_chunk_(false),
      upload_handle_(NULL),
      hash_ctx_(file_item->hash_algorithm()),
      hash_value_(file_item->hash_algorithm(), shash::kSuffixPartial) {
  // The context points into this very object, which therefore must not be copied or moved.
  hash_ctx_.buffer = hash_ctx_buffer_;
  hash_ctx_.size = shash::GetContextSize(file_item->hash_algorithm());
  assert(hash_ctx_.size <= sizeof(hash_ctx_buffer_));
  shash::Init(hash_ctx_);
  // Balanced by the decrement in RegisterChunk. The file may be marked fully chunked only after
  // its last chunk is constructed, or IsProcessed could turn true too early.
  file_item_->IncNchunksInFly();
}

void ChunkItem::MakeBulkChunk() {
  is_bulk_chunk_ = true;
  // Without this the finished object would keep the partial suffix and be registered as a piece.
  hash_value_.suffix = file_item_->hash_suffix();
}

// Creates the compressor on first use. The item keeps ownership, so the pointer is invalid after
// ReleaseCompressor.
zlib::Compressor *ChunkItem::GetCompressor() {
  if (!compressor_.IsValid()) {
    compressor_ =
        zlib::Compressor::Construct(file_item_->compression_algorithm());
  }
  return compressor_.weak_ref();
}

void ChunkItem::ReleaseCompressor() { compressor_.Destroy(); }

void ChunkItem::AdoptCompressor(zlib::Compressor *compressor) {
  assert(!compressor_.IsValid() && (compressor != NULL));
  compressor_ = compressor;
}


atomic_int64 BlockItem::managed_bytes_ = 0;

// A block left hollow reads as a quit beacon, so it must be made data or stop before it is passed
// on as anything else.
BlockItem::BlockItem(ItemAllocator *allocator)
    : allocator_(allocator),
      type_(kBlockHollow),
      tag_(-1),
      file_item_(NULL),
      chunk_item_(NULL),
      data_(NULL),
      capacity_(0),
      size_(0) {}

BlockItem::BlockItem(int64_t tag, ItemAllocator *allocator)
    : allocator_(allocator),
      type_(kBlockHollow),
      tag_(tag),
      file_item_(NULL),
      chunk_item_(NULL),
      data_(NULL),
      capacity_(0),
      size_(0) {
  assert(tag_ >= 0);
}

BlockItem::~BlockItem() {
  if (data_) allocator_->Free(data_);
  // The capacity is 0 after Reset or Discharge, so nothing is subtracted twice.
  atomic_xadd64(&managed_bytes_, -static_cast<int64_t>(capacity_));
}

// Leaves managed_bytes_ unchanged: whoever takes over the bytes also takes over the duty to
// subtract them. The type stays data, though the pointer is now null.
void BlockItem::Discharge() {
  data_ = NULL;
  size_ = capacity_ = 0;
}

void BlockItem::MakeStop() {
  assert(type_ == kBlockHollow);
  type_ = kBlockStop;
}

void BlockItem::MakeData(uint32_t capacity) {
  assert(type_ == kBlockHollow);
  assert(allocator_ != NULL);
  assert(capacity > 0);

  type_ = kBlockData;
  capacity_ = capacity;
  data_ = reinterpret_cast<unsigned char *>(allocator_->Malloc(capacity_));
  atomic_xadd64(&managed_bytes_, static_cast<int64_t>(capacity_));
}

void BlockItem::MakeDataMove(BlockItem *other) {
  assert(type_ == kBlockHollow);
  assert(other->type_ == kBlockData);
  assert(other->size_ > 0);

  type_ = kBlockData;
  capacity_ = other->capacity_;
  size_ = other->size_;
  data_ = other->data_;
  // The bytes must go back to the allocator they came from. The counter is not touched, since the
  // same capacity merely changes its owner.
  allocator_ = other->allocator_;

  other->Discharge();
}

void BlockItem::MakeDataCopy(const unsigned char *data, uint32_t size) {
  assert(type_ == kBlockHollow);
  assert(allocator_ != NULL);
  assert(size > 0);

  type_ = kBlockData;
  // The block is born full, so a later Write takes nothing.
  capacity_ = size_ = size;
  data_ = reinterpret_cast<unsigned char *>(allocator_->Malloc(capacity_));
  memcpy(data_, data, size);
  atomic_xadd64(&managed_bytes_, static_cast<int64_t>(capacity_));
}

// Tag, file item and chunk item survive, and the setters refuse a second value, so a reused block
// stays with its file and chunk.
void BlockItem::Reset() {
  assert(type_ == kBlockData);

  // Has to precede the clearing of capacity_, which it reads.
  atomic_xadd64(&managed_bytes_, -static_cast<int64_t>(capacity_));
  allocator_->Free(data_);
  data_ = NULL;
  size_ = capacity_ = 0;
  type_ = kBlockHollow;
}

void BlockItem::SetChunkItem(ChunkItem *value) {
  assert(value != NULL);
  assert(chunk_item_ == NULL);
  chunk_item_ = value;
}

void BlockItem::SetFileItem(FileItem *value) {
  assert(value != NULL);
  assert(file_item_ == NULL);
  file_item_ = value;
}

uint32_t BlockItem::Write(void *buf, uint32_t count) {
  assert(type_ == kBlockData);

  const uint32_t remaining = capacity_ - size_;
  // With capacity 100 and 90 bytes used, a request for 25 copies and returns 10; the caller has to
  // place the other 15 in another block.
  const uint32_t nbytes = (remaining < count) ? remaining : count;
  memcpy(data_ + size_, buf, nbytes);
  size_ += nbytes;
  return nbytes;
}
