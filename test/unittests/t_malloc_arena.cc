/*
 * Drives MallocArena with a plain fill-and-drain test and with randomized allocation traces. The
 * Monte Carlo tests share SimulateMalloc, which keeps a schedule of pending frees, stamps each
 * block when it is allocated and verifies the stamp right before freeing it. The traces vary in
 * arena size, step count, block size and lifetime.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <cstring>
#include <list>
#include <map>
#include <vector>

#include "kelvo/malloc_arena.h"
#include "kelvo/murmur.h"
#include "kelvo/prng.h"
#include "kelvo/util/pointer.h"

class T_MallocArena : public ::testing::Test {
 protected:
  static constexpr uint32_t kSmallArena = 8 * 1024 * 1024;
  static constexpr uint32_t kBigArena = 512 * 1024 * 1024;

  // Depends only on where the block is and how large it is.
  static uint32_t MemChecksum(void *p, uint32_t size) {
    // Zeroed because only 12 of the 16 bytes are set below; the hash covers all of them, so
    // leftover stack bytes in the last four could give one block two different checksums.
    unsigned char record[16] = {0};
    const uint64_t address = reinterpret_cast<uintptr_t>(p);
    memcpy(record, &address, sizeof(address));
    memcpy(record + 8, &size, sizeof(size));
    return MurmurHash2(record, sizeof(record), 0x07387a4f);
  }

  // Random allocations with random lifetimes.  Every block carries its
  // checksum in its first and last word; a block that overlapped another or
  // a corrupted control word shows up as a changed checksum.
  static uint32_t SimulateMalloc(uint32_t arena_size, uint32_t N,
                                 uint32_t S_max, uint32_t T_max) {
    UniquePtr<MallocArena> M(new MallocArena(arena_size));
    Prng prng;
    prng.InitLocaltime();
    std::map<uint32_t, std::list<char *> > death_row;
    uint32_t num_allocations = 0;

    for (uint32_t t = 1; t <= N; ++t) {
      std::map<uint32_t, std::list<char *> >::iterator due =
          death_row.find(t);
      if (due != death_row.end()) {
        for (std::list<char *>::const_iterator i = due->second.begin();
             i != due->second.end(); ++i) {
          char *p = *i;
          const uint32_t p_size = M->GetSize(p);
          const uint32_t checksum = MemChecksum(p, p_size);
          // The last word need not be aligned
          uint32_t first, last;
          memcpy(&first, p, sizeof(first));
          memcpy(&last, p + p_size - sizeof(last), sizeof(last));
          EXPECT_EQ(checksum, first);
          EXPECT_EQ(checksum, last);
          M->Free(p);
        }
        death_row.erase(due);
      }

      // At least 8 bytes, so that the 4-byte stamps at both ends of the block do not overlap.
      const uint32_t S = prng.Next(S_max) + 8;
      const uint32_t r = prng.Next(T_max);
      char *p = static_cast<char *>(M->Malloc(S));
      if (p == NULL) continue;
      num_allocations++;
      EXPECT_EQ(0, reinterpret_cast<intptr_t>(p) % 8) << "S is " << S;
      const uint32_t p_size = M->GetSize(p);
      EXPECT_LE(S, p_size);
      // Uses the usable size, not S, because GetSize is all the freeing side has to find the last
      // word again.
      const uint32_t checksum = MemChecksum(p, p_size);
      memcpy(p, &checksum, sizeof(checksum));
      memcpy(p + p_size - sizeof(checksum), &checksum, sizeof(checksum));
      // The earliest release is the next step, since the list for t has already been handled: t =
      // 5 and r = 0 gives step 6. Blocks due after step N stay allocated until the arena is
      // destroyed.
      death_row[t + 1 + r].push_back(p);
    }
    return num_allocations;
  }
};

TEST_F(T_MallocArena, Basic) {
  UniquePtr<MallocArena> M(new MallocArena(kSmallArena));
  EXPECT_TRUE(M->IsEmpty());
  std::vector<void *> ptrs;
  do {
    ptrs.push_back(M->Malloc(8192));
  } while (ptrs.back() != NULL);
  // Counts the closing NULL too, hence num - 1 in the loop that frees. The lower bound is 1024 *
  // 90 / 100 = 921.
  const uint32_t num = ptrs.size();
  EXPECT_GE(num, (kSmallArena / 8192) * 90 / 100);
  EXPECT_FALSE(M->IsEmpty());
  for (unsigned i = 0; i < num - 1; ++i) M->Free(ptrs[i]);
  EXPECT_TRUE(M->IsEmpty());

  ptrs.clear();
  do {
    ptrs.push_back(M->Malloc(8192));
  } while (ptrs.back() != NULL);
  // Reaching the same count again requires that the freed blocks became fully usable space.
  EXPECT_EQ(num, ptrs.size());
  EXPECT_FALSE(M->IsEmpty());
}

TEST_F(T_MallocArena, MonteCarlo) {
  SimulateMalloc(kSmallArena, 10000, 12800, 100);
  SimulateMalloc(kSmallArena, 10000, 128000, 1000);
  SimulateMalloc(kSmallArena, 10000, 1280000, 10000);
  SimulateMalloc(kSmallArena, 10000, 12800000, 1000);
  SimulateMalloc(kSmallArena, 10000, 128000, 10000);
  SimulateMalloc(kSmallArena, 10000, 256000, 20000);
}

TEST_F(T_MallocArena, MCBigArena) {
  SimulateMalloc(kBigArena, 10000, 200, 100);
  SimulateMalloc(kBigArena, 10000, 2000, 1000);
  SimulateMalloc(kBigArena, 10000, 20000, 10000);
  SimulateMalloc(kBigArena, 10000, 200000, 1000);
  SimulateMalloc(kBigArena, 10000, 2000, 10000);
  SimulateMalloc(kBigArena, 10000, 4000, 20000);
}

TEST_F(T_MallocArena, MonteCarloSlow) {
  SimulateMalloc(kSmallArena, 1000000, 200, 100);
  SimulateMalloc(kSmallArena, 1000000, 2000, 1000);
  SimulateMalloc(kSmallArena, 1000000, 20000, 10000);
  SimulateMalloc(kSmallArena, 1000000, 200000, 1000);
  SimulateMalloc(kSmallArena, 1000000, 2000, 10000);
  // About 10000 live blocks of some 2000 bytes would need 20 MB, so the 8 MiB arena runs full and
  // many requests fail.
  SimulateMalloc(kSmallArena, 1000000, 4000, 20000);
}
