/*
 * Finds the positions at which a file is cut into chunks while its blocks pass by one at a time.
 * The base class tracks where the current block starts and where the last cut was; one detector
 * then cuts by distance alone, the other by a rolling value over the content. State carries over
 * between blocks, so they must arrive complete and in order.
 */
#include "kelvo/ingestion/chunk_detector.h"

#include <cassert>
#include <cstdlib>
#include <limits>

#include "kelvo/ingestion/item.h"

uint64_t ChunkDetector::FindNextCutMark(BlockItem *block) {
  assert(block->type() == BlockItem::kBlockData);
  const uint64_t result = DoFindNextCutMark(block);
  // After a cut offset_ stays, because the same block is searched again for the next one.
  if (result == 0) offset_ += block->size();
  return result;
}


uint64_t StaticOffsetDetector::DoFindNextCutMark(BlockItem *block) {
  assert(block->type() == BlockItem::kBlockData);
  const uint64_t beginning = offset_;
  const uint64_t end = offset_ + block->size();
  const uint64_t next_cut = last_cut_ + chunk_size_;
  // A cut that falls on the block's end is left to the next block, where it equals the beginning.
  // With chunk size 10 and a first block of 25 bytes, the calls return 10, 20 and 0; the next
  // block yields 30.
  if (next_cut >= beginning && next_cut < end) return DoCut(next_cut);
  return NoCut(next_cut);
}


const int32_t Xor32Detector::kMagicNumber = std::numeric_limits<int32_t>::max();
// Each step shifts the value left by one bit, so a byte has left the 32-bit value after 32 more
// steps. The value therefore depends on the last 32 bytes alone, and warming up over that many is
// enough.
const unsigned Xor32Detector::kXor32Window = 32;

// An average of 8 MiB gives the threshold 511, which 1,022 of the 2^32 possible rolling values
// pass.
Xor32Detector::Xor32Detector(const uint64_t minimal_chunk_size,
                             const uint64_t average_chunk_size,
                             const uint64_t maximal_chunk_size)
    : xor32_(0),
      minimal_chunk_size_(minimal_chunk_size),
      average_chunk_size_(average_chunk_size),
      maximal_chunk_size_(maximal_chunk_size),
      threshold_(average_chunk_size
                     ? static_cast<int32_t>(
                           static_cast<uint32_t>(0xFFFFFFFFu /
                                                 average_chunk_size))
                     : 0),
      xor32_ptr_(0) {
  assert((average_chunk_size_ == 0) || (minimal_chunk_size_ > 0));
  if (minimal_chunk_size_ > 0) {
    assert(minimal_chunk_size_ >= kXor32Window);
    assert(minimal_chunk_size_ < average_chunk_size_);
    assert(average_chunk_size_ < maximal_chunk_size_);
  }
}

uint64_t Xor32Detector::DoFindNextCutMark(BlockItem *block) {
  assert(minimal_chunk_size_ > 0);
  const unsigned char *data = block->data();
  const int64_t offset = static_cast<int64_t>(offset_);
  const int64_t size = block->size();

  const uint64_t pos_minimal = last_cut_ + minimal_chunk_size_;
  uint64_t pos_start = pos_minimal - kXor32Window;
  // Resume where the previous block stopped, so that no byte is folded in twice.
  if (xor32_ptr_ > pos_start) pos_start = xor32_ptr_;
  if (pos_start >= offset_ + block->size()) return NoCut(pos_start);

  const int64_t i_start = static_cast<int64_t>(pos_start) - offset;
  // Negative when the minimal size was reached in an earlier block; testing then begins at
  // i_start.
  int64_t i_minimal = static_cast<int64_t>(pos_minimal) - offset;
  if (i_minimal > size) i_minimal = size;

  // Warm up: the window before the minimal size is folded in untested.
  for (int64_t i = i_start; i < i_minimal; ++i) xor32(data[i]);

  const int64_t i_forced =
      static_cast<int64_t>(last_cut_ + maximal_chunk_size_) - offset;
  const int64_t i_end = (i_forced < size) ? i_forced : size;
  int64_t i = (i_start > i_minimal) ? i_start : i_minimal;
  for (; i < i_end; ++i) {
    xor32(data[i]);
    // The difference, read as a signed number; its magnitude wraps at the
    // most negative value, which therefore always passes the test.
    const int32_t diff =
        static_cast<int32_t>(xor32_ - static_cast<uint32_t>(kMagicNumber));
    const int32_t magnitude =
        (diff < 0) ? static_cast<int32_t>(0u - static_cast<uint32_t>(diff))
                   : diff;
    if (magnitude < threshold_) return DoCut(offset_ + i);
  }

  // The maximal size is reached without a match. This cut may lie exactly at the block's end; the
  // next call with the block then returns 0.
  if (i == i_forced) return DoCut(offset_ + i);
  return NoCut(offset_ + i);
}
