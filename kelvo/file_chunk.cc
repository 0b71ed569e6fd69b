/*
 * Finds the chunk for a file offset by binary search and condenses a chunk list into one digest.
 */
#include "kelvo/file_chunk.h"

#include <cassert>
#include <vector>

// Needs chunks sorted by offset. With offsets 0, 100, 200, 300 and off 250, it probes index 1,
// then 2, and stops as 300 lies beyond. An offset past the end yields the last chunk.
unsigned FileChunkReflist::FindChunkIdx(const uint64_t off) {
  assert(list && (list->size() > 0));
  int64_t idx_low = 0;
  int64_t idx_high = static_cast<int64_t>(list->size()) - 1;
  int64_t chunk_idx = idx_high / 2;
  while (idx_low < idx_high) {
    if (static_cast<uint64_t>(list->AtPtr(chunk_idx)->offset()) > off) {
      // May become -1 if off lies before the first chunk, hence the signed indexes; the result is
      // then 0.
      idx_high = chunk_idx - 1;
    } else {
      if ((chunk_idx == static_cast<int64_t>(list->size()) - 1) ||
          (static_cast<uint64_t>(list->AtPtr(chunk_idx + 1)->offset()) > off)) {
        break;
      }
      idx_low = chunk_idx + 1;
    }
    chunk_idx = idx_low + (idx_high - idx_low) / 2;
  }
  return static_cast<unsigned>(chunk_idx);
}

// The first chunk's algorithm sets the digest length for all, so the chunks must share it.
shash::Any FileChunkReflist::HashChunkList() {
  assert(list && (list->size() > 0));
  const shash::Algorithms algo = list->AtPtr(0)->content_hash().algorithm;
  shash::ContextPtr ctx(algo);
  std::vector<unsigned char> buffer(ctx.size);
  ctx.buffer = &buffer[0];
  shash::Init(ctx);
  for (unsigned i = 0; i < list->size(); ++i) {
    shash::Update(list->AtPtr(i)->content_hash().digest,
                  shash::kDigestSizes[algo], ctx);
  }
  shash::Any result(algo);
  shash::Final(ctx, &result);
  return result;
}
