#ifndef KELVO_INGESTION_TASK_UTIL_H_
#define KELVO_INGESTION_TASK_UTIL_H_

#include <stdint.h>

#include "kelvo/ingestion/item.h"
#include "kelvo/murmur.h"

// The stages' maps from stream tag to per-stream state.
static inline uint32_t hasher_int64t(const int64_t &value) {
  return MurmurHash2(&value, sizeof(value), 0x07387a4f);
}

// A hollow block of the stream, bound to its file and object.
static inline BlockItem *NewStreamBlock(int64_t tag, ItemAllocator *allocator,
                                        FileItem *file_item,
                                        ChunkItem *chunk_item) {
  BlockItem *block = new BlockItem(tag, allocator);
  block->SetFileItem(file_item);
  block->SetChunkItem(chunk_item);
  return block;
}

#endif  // KELVO_INGESTION_TASK_UTIL_H_
