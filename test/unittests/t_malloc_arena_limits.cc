/*
 * Checks the exact limits of MallocArena: block rounding, alignment, the largest request, merging
 * of neighbours and the calls that must abort. The expected numbers follow from one layout: a
 * block takes the request plus 5 bytes, rounded up to 8 and at least 24, and 32 bytes of the arena
 * are not available for blocks. Several tests ask for the arena size minus 37, which succeeds only
 * when everything freed has merged into a single block.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <cstring>
#include <vector>

#include "kelvo/malloc_arena.h"
#include "kelvo/prng.h"
#include "kelvo/util/pointer.h"

namespace {
const uint32_t kTwoMiB = 2 * 1024 * 1024;
const uint32_t kEightMiB = 8 * 1024 * 1024;

// Valid only for arena sizes that are powers of two, with the arena aligned to its size. The cast
// to uintptr_t comes before the complement; a 32-bit mask would clear the upper half of a 64-bit
// address.
char *ArenaBase(void *p, uint32_t arena_size) {
  return reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(p) &
                                  ~(uintptr_t(arena_size) - 1));
}
}  // anonymous namespace

// 8192 bytes take 8200-byte blocks, carved from the top of the arena down.
TEST(T_MallocArenaLimits, ExactFill) {
  UniquePtr<MallocArena> M(new MallocArena(kEightMiB));
  for (unsigned round = 0; round < 2; ++round) {
    std::vector<char *> ptrs;
    char *p;
    while ((p = static_cast<char *>(M->Malloc(8192))) != NULL)
      ptrs.push_back(p);
    // 1023 blocks of 8200 bytes would take 8388600 of the 8388608 bytes, leaving 8 where 32 are
    // needed.
    ASSERT_EQ(1022U, ptrs.size());
    EXPECT_EQ(ArenaBase(ptrs[0], kEightMiB) + kEightMiB - 8200, ptrs[0]);
    for (unsigned i = 0; i < ptrs.size(); ++i) {
      EXPECT_EQ(M.weak_ref(), MallocArena::GetMallocArena(ptrs[i], kEightMiB));
      ASSERT_EQ(8195U, M->GetSize(ptrs[i]));
      if (i > 0) {
        ASSERT_EQ(ptrs[i - 1] - 8200, ptrs[i]);
      }
    }
    // Free in an order that merges on both sides
    for (unsigned i = 0; i < ptrs.size(); i += 2) M->Free(ptrs[i]);
    // The even blocks are free by now, so freeing block 1 joins it with 0 and 2.
    for (unsigned i = 1; i < ptrs.size(); i += 2) M->Free(ptrs[i]);
    EXPECT_TRUE(M->IsEmpty());
    // One free block again
    p = static_cast<char *>(M->Malloc(kEightMiB - 37));
    ASSERT_TRUE(p != NULL);
    M->Free(p);
  }
}

TEST(T_MallocArenaLimits, BlockSizes) {
  UniquePtr<MallocArena> M(new MallocArena(kTwoMiB));
  // Usable size is the block size minus 5: 20 + 5 = 25 rounds up to 32 and gives 27, while 1 + 5
  // rounds to 8, is raised to 24 and gives 19.
  const struct {
    uint32_t request;
    uint32_t usable;
  } cases[] = {
    {1, 19}, {8, 19}, {19, 19}, {20, 27}, {27, 27}, {28, 35}, {1000, 1003},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    void *p = M->Malloc(cases[i].request);
    ASSERT_TRUE(p != NULL);
    EXPECT_EQ(0U, reinterpret_cast<uintptr_t>(p) % 8);
    EXPECT_EQ(cases[i].usable, M->GetSize(p)) << cases[i].request;
    M->Free(p);
  }
  EXPECT_TRUE(M->IsEmpty());
}

// Requests the arena cannot hold return null and leave it intact, also
// near 2^32 where a 32-bit block size computation would wrap around.
TEST(T_MallocArenaLimits, OversizedRequests) {
  UniquePtr<MallocArena> M(new MallocArena(kTwoMiB));
  // The first entry is one byte above the largest request. For 0xFFFFFFF4, adding 5 and rounding
  // up to 8 gives 2^32, which is 0 in 32 bits and would pass for a tiny block.
  const uint32_t too_big[] = {
    kTwoMiB - 36, kTwoMiB, 0x7FFFFFFFu, 0x80000000u,
    0xFFFFFFF0u, 0xFFFFFFF4u, 0xFFFFFFF8u, 0xFFFFFFFFu,
  };
  for (unsigned i = 0; i < sizeof(too_big) / sizeof(too_big[0]); ++i)
    EXPECT_EQ(NULL, M->Malloc(too_big[i])) << too_big[i];
  EXPECT_TRUE(M->IsEmpty());

  void *whole = M->Malloc(kTwoMiB - 37);
  ASSERT_TRUE(whole != NULL);
  EXPECT_EQ(kTwoMiB - 37, M->GetSize(whole));
  memset(whole, 0x5A, kTwoMiB - 37);
  EXPECT_EQ(NULL, M->Malloc(1));
  M->Free(whole);
  EXPECT_TRUE(M->IsEmpty());
  EXPECT_TRUE(M->Malloc(1) != NULL);
}

// The bytes of a block survive whatever happens to its neighbours.
TEST(T_MallocArenaLimits, ContentSurvives) {
  UniquePtr<MallocArena> M(new MallocArena(kEightMiB));
  Prng prng;
  prng.InitSeed(42);
  std::vector<unsigned char *> live;
  std::vector<uint32_t> sizes;
  for (unsigned step = 0; step < 5000; ++step) {
    if (!live.empty() && prng.Next(2) == 0) {
      const unsigned victim = prng.Next(live.size());
      unsigned char *p = live[victim];
      // The fill byte is the low byte of the size, so no copy of the contents is needed: 300 gives
      // 0x2C.
      const unsigned char fill = static_cast<unsigned char>(sizes[victim]);
      uint32_t intact = 0;
      while ((intact < sizes[victim]) && (p[intact] == fill)) ++intact;
      ASSERT_EQ(sizes[victim], intact) << "first changed byte";
      M->Free(p);
      // Fills the gap with the last entry; both vectors must change alike so that one index keeps
      // naming the same block in each.
      live[victim] = live.back();
      live.pop_back();
      sizes[victim] = sizes.back();
      sizes.pop_back();
      continue;
    }
    const uint32_t size = prng.Next(300000) + 8;
    unsigned char *p = static_cast<unsigned char *>(M->Malloc(size));
    if (p == NULL) continue;
    ASSERT_LE(size, M->GetSize(p));
    memset(p, static_cast<unsigned char>(size), size);
    live.push_back(p);
    sizes.push_back(size);
  }
  for (unsigned i = 0; i < live.size(); ++i) M->Free(live[i]);
  EXPECT_TRUE(M->IsEmpty());
  EXPECT_TRUE(M->Malloc(kEightMiB - 37) != NULL);
}

// The splitting tags sit in the last usable bytes of a block carved from
// the top, everything before them keeps the pattern.
TEST(T_MallocArenaLimits, CreateInitialized) {
  UniquePtr<MallocArena> M(MallocArena::CreateInitialized(kEightMiB, 0xFF));
  unsigned char *p = static_cast<unsigned char *>(M->Malloc(1024));
  ASSERT_TRUE(p != NULL);
  for (unsigned i = 0; i < 1016; ++i) ASSERT_EQ(0xFF, p[i]) << i;
}

// Arena sizes need only be multiples of 2 MiB, not powers of two.
TEST(T_MallocArenaLimits, OddArenaSize) {
  const uint32_t kSixMiB = 6 * 1024 * 1024;
  UniquePtr<MallocArena> M(new MallocArena(kSixMiB));
  std::vector<void *> ptrs;
  void *p;
  while ((p = M->Malloc(100000)) != NULL) ptrs.push_back(p);
  // 100000 + 5 rounds up to 100008, and 6291424 / 100008 gives 62 blocks.
  EXPECT_EQ((kSixMiB - 32) / 100008, ptrs.size());
  for (unsigned i = 0; i < ptrs.size(); ++i) {
    ASSERT_EQ(M.weak_ref(), MallocArena::GetMallocArena(ptrs[i], kSixMiB));
    ASSERT_TRUE(M->Contains(ptrs[i]));
  }
  for (unsigned i = 0; i < ptrs.size(); ++i) M->Free(ptrs[i]);
  EXPECT_TRUE(M->IsEmpty());
}

TEST(T_MallocArenaLimits, ForeignPointer) {
  UniquePtr<MallocArena> A(new MallocArena(kTwoMiB));
  UniquePtr<MallocArena> B(new MallocArena(kTwoMiB));
  void *p = A->Malloc(100);
  EXPECT_TRUE(A->Contains(p));
  EXPECT_FALSE(B->Contains(p));
  // Death tests run the statement in a child process, so A and B stay intact here. The patterns
  // are regular expressions, hence the escaped parentheses.
  EXPECT_DEATH(B->Free(p), "Contains\\(ptr\\)");
  EXPECT_DEATH(A->Malloc(0), "size > 0");
  EXPECT_DEATH(MallocArena(3 * 1024 * 1024), "% \\(2 \\* 1024 \\* 1024\\)");
}
