#ifndef KELVO_INGESTION_CHUNK_DETECTOR_H_
#define KELVO_INGESTION_CHUNK_DETECTOR_H_

#include <stdint.h>

#include "kelvo/util/single_copy.h"

class BlockItem;

// Fed the blocks of one file in order; reports where chunks end as
// absolute file positions. Cut positions decide which objects a file is
// stored as, so they must never change for the same content.
class ChunkDetector : SingleCopy {
 public:
  ChunkDetector() : last_cut_(0), offset_(0) {}
  virtual ~ChunkDetector() {}

  // The next cut inside the block, or 0 when the block holds no further
  // cut; then the detector moves on to the next block. After a cut, call
  // again with the same block.
  uint64_t FindNextCutMark(BlockItem *block);

  virtual bool MightFindChunks(const uint64_t size) const = 0;

 protected:
  virtual uint64_t DoFindNextCutMark(BlockItem *block) = 0;

  virtual uint64_t DoCut(const uint64_t offset) {
    last_cut_ = offset;
    return offset;
  }
  virtual uint64_t NoCut(const uint64_t offset) {
    (void)offset;
    return 0;
  }

  uint64_t last_cut_;
  uint64_t offset_;
};


// Cuts at fixed distances.
class StaticOffsetDetector : public ChunkDetector {
 public:
  explicit StaticOffsetDetector(uint64_t s) : chunk_size_(s) {}
  virtual bool MightFindChunks(const uint64_t size) const {
    return size > chunk_size_;
  }

 protected:
  virtual uint64_t DoFindNextCutMark(BlockItem *block);

 private:
  const uint64_t chunk_size_;
};


// Content-defined cuts from a rolling value over the bytes seen since the
// last cut: a byte is folded in by shifting the value left and xor-ing the
// byte. No chunk but the last is shorter than the minimal size and none is
// longer than the maximal size.
class Xor32Detector : public ChunkDetector {
 public:
  Xor32Detector(const uint64_t minimal_chunk_size,
                const uint64_t average_chunk_size,
                const uint64_t maximal_chunk_size);

  virtual bool MightFindChunks(const uint64_t size) const {
    return size > minimal_chunk_size_;
  }

  inline void xor32(const unsigned char byte) {
    xor32_ = (xor32_ << 1) ^ byte;
  }

  // Public for the tests that check the rolling value.
  uint32_t xor32_;

 protected:
  virtual uint64_t DoCut(const uint64_t offset) {
    xor32_ptr_ = offset;
    xor32_ = 0;
    return ChunkDetector::DoCut(offset);
  }
  virtual uint64_t NoCut(const uint64_t offset) {
    xor32_ptr_ = offset;
    return ChunkDetector::NoCut(offset);
  }
  virtual uint64_t DoFindNextCutMark(BlockItem *block);

 private:
  static const int32_t kMagicNumber;
  static const unsigned kXor32Window;

  const uint64_t minimal_chunk_size_;
  const uint64_t average_chunk_size_;
  const uint64_t maximal_chunk_size_;
  const int32_t threshold_;
  uint64_t xor32_ptr_;
};

#endif  // KELVO_INGESTION_CHUNK_DETECTOR_H_
