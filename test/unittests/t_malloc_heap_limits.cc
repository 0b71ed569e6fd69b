/*
 * Checks MallocHeap at its edges: which blocks Compact moves and in what order, an Expand without
 * room for a second copy, and sizes whose block size would overflow. MoveCounter collects the ids
 * of moved blocks as the heap reports them. The heaps created without a callback are never
 * compacted, so they have no move to report.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <cstring>
#include <vector>

#include "kelvo/malloc_heap.h"
#include "kelvo/util/async.h"
#include "kelvo/util/pointer.h"

namespace {

class MoveCounter : public Callbackable<MallocHeap::BlockPtr> {
 public:
  MoveCounter() : num_moves(0) {}
  void OnMove(const MallocHeap::BlockPtr &ptr) {
    uint32_t id;
    memcpy(&id, ptr.pointer, sizeof(id));
    moved.push_back(id);
    num_moves++;
  }
  unsigned num_moves;
  std::vector<uint32_t> moved;
};

const uint64_t kHeapSize = 1024 * 1024;

}  // anonymous namespace

TEST(T_MallocHeapLimits, CompactDropsTrailingHoles) {
  MoveCounter counter;
  UniquePtr<CallbackBase<MallocHeap::BlockPtr> > callback(
      counter.MakeCallback(&MoveCounter::OnMove, &counter));
  MallocHeap M(kHeapSize, callback.weak_ref());
  M.Compact();
  EXPECT_EQ(0U, counter.num_moves);

  std::vector<void *> blocks;
  for (uint32_t id = 0; id < 6; ++id)
    blocks.push_back(M.Allocate(100, &id, sizeof(id)));
  // 100 bytes round up to 104, plus 8 bytes of overhead per block.
  EXPECT_EQ(6U * (104 + 8), M.used_bytes());
  // Holes at the front, in the middle, and two at the end
  M.MarkFree(blocks[0]);
  M.MarkFree(blocks[2]);
  M.MarkFree(blocks[4]);
  M.MarkFree(blocks[5]);
  EXPECT_EQ(6U * (104 + 8), M.used_bytes());
  M.Compact();
  EXPECT_EQ(2U * (104 + 8), M.used_bytes());
  EXPECT_EQ(M.compacted_bytes(), M.used_bytes());
  // Only blocks 1 and 3 are left; their ids arrive in address order, lowest first.
  ASSERT_EQ(2U, counter.moved.size());
  EXPECT_EQ(1U, counter.moved[0]);
  EXPECT_EQ(3U, counter.moved[1]);
  EXPECT_DOUBLE_EQ(104.0 / 112.0, M.utilization());
}

TEST(T_MallocHeapLimits, ExpandFullHeap) {
  MallocHeap M(kHeapSize, NULL);
  uint32_t id = 7;
  char *block = static_cast<char *>(M.Allocate(kHeapSize / 2, &id, 4));
  ASSERT_TRUE(block != NULL);
  memset(block + 4, 'x', 100);
  // The old block stays in place while a new one is sought, so both would have to fit: 524296
  // bytes are used and 524280 are left.
  EXPECT_EQ(NULL, M.Expand(block, kHeapSize / 2 + 8));
  EXPECT_EQ(kHeapSize / 2, M.GetSize(block));
  EXPECT_EQ('x', block[103]);
  EXPECT_EQ(1U, M.num_blocks());
}

// Sizes near 2^64 must not wrap around the capacity check.
TEST(T_MallocHeapLimits, HugeRequests) {
  MallocHeap M(kHeapSize, NULL);
  // kHeapSize fails because of the 8 bytes of overhead. uint64_t(-8) plus those 8 is 0 in 64 bits,
  // which would look as if it fit.
  const uint64_t huge[] = {kHeapSize, uint64_t(-1), uint64_t(-8),
                           uint64_t(-16)};
  for (unsigned i = 0; i < sizeof(huge) / sizeof(huge[0]); ++i) {
    EXPECT_FALSE(M.HasSpaceFor(huge[i])) << huge[i];
    EXPECT_EQ(NULL, M.Allocate(huge[i], NULL, 0)) << huge[i];
  }
  EXPECT_EQ(0U, M.used_bytes());
  EXPECT_DEATH(M.Allocate(0, NULL, 0), "size > 0");
  uint64_t header = 0;
  EXPECT_DEATH(M.Allocate(4, &header, 8), "header_size <= size");
}
