/*
 * Feeds byte streams block by block to the chunk detectors and compares the reported cut marks
 * with computed positions or reference tables. A detector keeps its position across blocks, so
 * marks are offsets in the whole stream and blocks must arrive in order. For each block the tests
 * call FindNextCutMark until it returns 0, which means that this block has no further cut. The
 * fixture supplies 100 MiB streams, random or zero, divided into blocks of a chosen size, because
 * the division must not influence the cuts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kelvo/ingestion/chunk_detector.h"
#include "kelvo/ingestion/item.h"
#include "kelvo/ingestion/item_mem.h"
#include "kelvo/prng.h"

namespace {
#include "test/unittests/ingestion_reference_data.inc"
}

class T_ChunkDetectors : public ::testing::Test {
 protected:
  static const uint64_t data_size_ = 104857600;

  // Returns a copy, which the gtest macros can bind to a reference; binding data_size_ itself
  // would require a definition outside the class.
  uint64_t data_size() const { return data_size_; }

  // The vector holds raw pointers and frees no blocks itself. They are deleted here, while
  // item_allocator_ still exists, as members are destroyed only after TearDown.
  virtual void TearDown() { ClearBuffers(); }

  // Fills the stream with reproducible random bytes, replacing earlier buffers. The buffer size
  // must not be 0, or i would never shrink and the loop would not end.
  void CreateBuffers(const uint64_t buffer_size) {
    ClearBuffers();
    // Seeding anew on each call yields the same byte sequence for any buffer size, which lets one
    // table of cut marks serve them all.
    rng_.InitSeed(42);
    uint64_t i = data_size_;
    while (i > 0) {
      // The last block may be shorter: with 512000 bytes per block, 204 full blocks are followed
      // by one of 409600.
      const uint64_t size = std::min(buffer_size, i);
      BlockItem *b = new BlockItem(&item_allocator_);
      b->MakeData(size);
      for (uint64_t j = 0; j < size; ++j) b->data()[j] = rng_.Next(256);
      b->set_size(size);
      buffers_.push_back(b);
      i -= size;
    }
  }

  void CreateZeroBuffers(const uint64_t buffer_size) {
    ClearBuffers();
    uint64_t i = data_size_;
    while (i > 0) {
      const uint64_t size = std::min(buffer_size, i);
      BlockItem *b = new BlockItem(&item_allocator_);
      b->MakeData(size);
      memset(b->data(), 0, size);
      b->set_size(size);
      buffers_.push_back(b);
      i -= size;
    }
  }

  void ClearBuffers() {
    for (unsigned i = 0; i < buffers_.size(); ++i) delete buffers_[i];
    buffers_.clear();
  }

  std::vector<BlockItem *> buffers_;
  Prng rng_;
  ItemAllocator item_allocator_;
};


TEST_F(T_ChunkDetectors, StaticOffsetChunkDetectorSlow) {
  StaticOffsetDetector static_offset_chunk_detector(1024);
  // A stream of exactly one chunk size needs no cut; one byte more does.
  EXPECT_TRUE(static_offset_chunk_detector.MightFindChunks(1025));
  EXPECT_FALSE(static_offset_chunk_detector.MightFindChunks(1024));

  ItemAllocator allocator;
  unsigned char bytes[512] = {0};
  BlockItem block(&allocator);
  block.MakeDataCopy(bytes, sizeof(bytes));
  // Covers 0-511, 512-1023, then 1024-1535: the cut on its first byte is
  // reported with it, the next one lies beyond
  EXPECT_EQ(0u, static_offset_chunk_detector.FindNextCutMark(&block));
  EXPECT_EQ(0u, static_offset_chunk_detector.FindNextCutMark(&block));
  EXPECT_EQ(1024u, static_offset_chunk_detector.FindNextCutMark(&block));
  EXPECT_EQ(0u, static_offset_chunk_detector.FindNextCutMark(&block));

  CreateBuffers(1048576);
  // The detector has already consumed 3 * 512 = 1536 bytes and reported 1024, so the next cut is 2
  // * 1024 = 2048.
  uint64_t runs = 2;
  for (unsigned i = 0; i < buffers_.size(); ++i) {
    uint64_t next_cut = 0;
    while ((next_cut = static_offset_chunk_detector.FindNextCutMark(
                buffers_[i])) != 0) {
      EXPECT_EQ(1024 * runs, next_cut);
      ++runs;
    }
  }
  // The stream now ends at 1536 + 104857600 bytes, so the last cut inside it is number 102401.
  // Counting from 2 this makes 102400 cuts, which equals data_size_ / 1024.
  EXPECT_EQ(data_size_ / 1024, runs - 2);
}


TEST_F(T_ChunkDetectors, StaticOffsetBlockBoundaries) {
  ItemAllocator allocator;
  unsigned char bytes[100] = {0};
  StaticOffsetDetector detector(100);
  const unsigned block_sizes[] = {100, 100, 50};
  // Expected results per block: the cut at 100 comes with the second block,
  // the one at 200 with the third
  const std::vector<uint64_t> expected[] = {
      std::vector<uint64_t>(), std::vector<uint64_t>(1, 100),
      std::vector<uint64_t>(1, 200)};
  // Each block is new but the detector stays, so the cut at 200 is the first byte of the third
  // block. The stream ends at 250, before a cut at 300 could be due.
  for (unsigned i = 0; i < 3; ++i) {
    BlockItem block(&allocator);
    block.MakeDataCopy(bytes, block_sizes[i]);
    std::vector<uint64_t> cuts;
    uint64_t cut;
    while ((cut = detector.FindNextCutMark(&block)) != 0) cuts.push_back(cut);
    EXPECT_EQ(expected[i], cuts) << "block " << i;
  }
}


TEST_F(T_ChunkDetectors, Xor32) {
  // No cuts are searched here, so the sizes are of no interest; bytes go straight into the rolling
  // function and its state is compared after each one.
  Xor32Detector xor32_detector(32, 33, 34);
  for (unsigned i = 0; i < sizeof(kXor32Rolling) / sizeof(kXor32Rolling[0]);
       ++i) {
    xor32_detector.xor32(kXor32Rolling[i].byte);
    EXPECT_EQ(kXor32Rolling[i].value, xor32_detector.xor32_) << "step " << i;
  }
}


TEST_F(T_ChunkDetectors, Xor32SmallCases) {
  ItemAllocator allocator;
  struct Case {
    unsigned char byte;
    unsigned block_size;
  };
  // Zeros never meet the content condition and 0xFF settles far from it:
  // both are cut every 128 bytes, however they are fed
  const Case cases[] = {{0x00, 1000}, {0x00, 7}, {0xFF, 1000}, {0xFF, 13}};
  for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    SCOPED_TRACE(c);
    // A fresh detector per case restarts the stream at offset 0, so the expected marks are the
    // same for all cases.
    Xor32Detector detector(32, 64, 128);
    EXPECT_FALSE(detector.MightFindChunks(32));
    EXPECT_TRUE(detector.MightFindChunks(33));
    std::vector<unsigned char> bytes(1000, cases[c].byte);
    std::vector<uint64_t> cuts;
    for (unsigned pos = 0; pos < bytes.size(); pos += cases[c].block_size) {
      // The explicit template argument is needed because the operands differ in type. It also
      // shortens the last block: with 7 bytes per block, 142 full blocks leave 6 bytes.
      const unsigned n = std::min<unsigned>(cases[c].block_size,
                                            bytes.size() - pos);
      BlockItem block(&allocator);
      block.MakeDataCopy(&bytes[pos], n);
      uint64_t cut;
      while ((cut = detector.FindNextCutMark(&block)) != 0) cuts.push_back(cut);
    }
    std::vector<uint64_t> expected;
    // Gives the seven marks 128 to 896. With blocks of 7 bytes the first one falls inside the
    // block that starts at 126, so the distance since the last cut has to carry over between
    // blocks.
    for (uint64_t m = 128; m < 1000; m += 128) expected.push_back(m);
    EXPECT_EQ(expected, cuts);
  }
}


TEST_F(T_ChunkDetectors, Xor32ChunkDetectorSlow) {
  const uint64_t min_chk_size = 512000;
  const uint64_t avg_chk_size = 2 * min_chk_size;
  const uint64_t max_chk_size = 4 * min_chk_size;

  Xor32Detector detector(min_chk_size, avg_chk_size, max_chk_size);
  const uint64_t base = min_chk_size;
  EXPECT_FALSE(detector.MightFindChunks(base));
  EXPECT_TRUE(detector.MightFindChunks(base + 1));
  EXPECT_TRUE(detector.MightFindChunks(base * 2));
  EXPECT_TRUE(detector.MightFindChunks(base * 3));
  EXPECT_TRUE(detector.MightFindChunks(base * 3 + 1));

  const unsigned nmarks = sizeof(kXor32CutMarks) / sizeof(kXor32CutMarks[0]);
  // Covers blocks smaller than the minimum chunk, equal to the minimum, equal to the average, and
  // larger than the maximum, where one block must yield several cuts.
  const uint64_t buffer_sizes[] = {102400, 512000, 1024000, 10485760};
  for (unsigned s = 0; s < sizeof(buffer_sizes) / sizeof(buffer_sizes[0]);
       ++s) {
    const uint64_t buffer_size = buffer_sizes[s];
    CreateBuffers(buffer_size);
    Xor32Detector xor32_detector(min_chk_size, avg_chk_size, max_chk_size);
    uint64_t last_cut = 0;
    unsigned index = 0;
    bool failed = false;
    for (unsigned i = 0; (i < buffers_.size()) && !failed; ++i) {
      uint64_t cut_mark;
      while ((cut_mark = xor32_detector.FindNextCutMark(buffers_[i])) != 0) {
        // The subtraction is unsigned: a mark that went backwards would wrap to a huge value and
        // be reported as a too large chunk.
        const uint64_t chunk_size = cut_mark - last_cut;
        if (chunk_size > max_chk_size) {
          ADD_FAILURE() << "too large chunk with buffer size " << buffer_size
                        << " bytes...";
          // The break leaves only the inner loop; the flag also stops the loop over the blocks.
          // The next buffer size is still tested.
          failed = true;
          break;
        }
        if (chunk_size < min_chk_size) {
          ADD_FAILURE() << "too small chunk with buffer size " << buffer_size
                        << " bytes...";
          failed = true;
          break;
        }
        // The index is tested first, so a surplus cut mark does not read past the table.
        if ((index >= nmarks) || (cut_mark != kXor32CutMarks[index])) {
          ADD_FAILURE() << "unexpected cut mark with buffer size "
                        << buffer_size << " bytes...";
          failed = true;
          break;
        }
        last_cut = cut_mark;
        ++index;
      }
    }
    // Catches a detector that stops early with correct marks so far. After a failure the count
    // would be short anyway and merely repeat the report.
    if (!failed) {
      EXPECT_EQ(nmarks, index) << "missing cut marks with buffer size "
                               << buffer_size << " bytes...";
    }
  }
}


TEST_F(T_ChunkDetectors, Xor32ChunkDetectorZerosBufferPowerOfTwo) {
  ASSERT_EQ(0u, data_size() % 16);
  ASSERT_EQ(0u, data_size() % 32);
  ASSERT_EQ(0u, data_size() % 64);

  const uint64_t max_chunk_size = 6553600;
  Xor32Detector xor32_detector(1638400, 3276800, max_chunk_size);
  // The block size does not divide the maximum chunk size: 6553600 / 512000 = 12.8, so the first
  // forced cut lies inside the 13th block.
  CreateZeroBuffers(512000);
  unsigned ncuts = 0;
  for (unsigned i = 0; i < buffers_.size(); ++i) {
    int64_t cut_mark;
    while ((cut_mark = xor32_detector.FindNextCutMark(buffers_[i])) != 0) {
      ASSERT_GE(cut_mark, 0);
      // The cast keeps the modulo signed, matching the type of cut_mark.
      EXPECT_EQ(0, cut_mark % static_cast<int64_t>(max_chunk_size));
      // Equality is allowed because 16 * 6553600 is exactly the stream length of 104857600.
      EXPECT_LE(static_cast<uint64_t>(cut_mark), data_size());
      ++ncuts;
    }
  }
  // The last forced cut coincides with the end of the stream
  EXPECT_EQ(16u, ncuts);
}
