/*
 * Tests MallocHeap, which only marks freed blocks and regains their space when Compact moves the
 * later blocks down. Because a move changes addresses, the heap reports it through a callback;
 * blocks begin with a 4-byte header, which IntMap uses as an id to find the moved block's record
 * and update its address. After a Compact that closed holes, only the addresses in that map are
 * current. Sizes are chosen with 8 bytes of overhead per block in mind, so 4088 bytes take exactly
 * 4096.
 */
#include <gtest/gtest.h>

#include <stdint.h>

#include <cstring>
#include <map>
#include <vector>

#include "kelvo/malloc_heap.h"
#include "kelvo/murmur.h"
#include "kelvo/prng.h"
#include "kelvo/util/async.h"
#include "kelvo/util/pointer.h"

class T_MallocHeap : public ::testing::Test {
 protected:
  static constexpr uint32_t kSmallArena = 8 * 1024 * 1024;
  static constexpr uint32_t kBigArena = 512 * 1024 * 1024;

  void SetUp() {}
  void TearDown() {}

  // Hashes the contents and not the address, so the value must stay the same when Compact moves
  // the block.
  static uint32_t MemChecksum(void *p, uint32_t size) {
    return MurmurHash2(p, size, 0x07387a4f);
  }

  // Starts behind the 4-byte id, which must survive because OnBlockMove looks blocks up by it. The
  // size has to be a multiple of 4, since the last write covers four bytes from its offset.
  static void FillRandomly(void *block, uint32_t size, Prng *prng) {
    unsigned char *words = static_cast<unsigned char *>(block);
    for (uint32_t offset = 4; offset < size; offset += 4) {
      const uint32_t value = prng->Next(4294967295U);
      memcpy(words + offset, &value, sizeof(value));
    }
  }

  class CallbackNull : public Callbackable<MallocHeap::BlockPtr> {
   public:
    void Ignore(const MallocHeap::BlockPtr &) {}
  };

  // The tests' model of the heap: block id (its 4-byte header) to address.
  class IntMap : public Callbackable<MallocHeap::BlockPtr> {
   public:
    struct Info {
      Info() : ptr(NULL), checksum(0) {}
      Info(void *p, uint32_t c) : ptr(p), checksum(c) {}
      void *ptr;
      uint32_t checksum;
    };

    IntMap() : num_moves(0) {}

    // Reads the id through the new address, so the contents must already be there when the heap
    // calls this. The checksum stays as recorded before the move, which lets Stress detect damage
    // done by it.
    void OnBlockMove(const MallocHeap::BlockPtr &ptr) {
      uint32_t id;
      memcpy(&id, ptr.pointer, sizeof(id));
      mem_digest[id].ptr = ptr.pointer;
      num_moves++;
    }

    uint32_t num_moves;
    std::map<uint32_t, Info> mem_digest;
  };
};

TEST_F(T_MallocHeap, Basic) {
  CallbackNull callback_obj;
  // The heap gets a bare pointer while this owner keeps the object; declared before M, it is
  // destroyed after it.
  UniquePtr<CallbackBase<MallocHeap::BlockPtr> > callback(
      callback_obj.MakeCallback(&CallbackNull::Ignore, &callback_obj));
  MallocHeap M(kSmallArena, callback.weak_ref());
  M.Compact();
  EXPECT_EQ(0U, M.compacted_bytes());

  const unsigned N = 1000;
  std::vector<void *> ptrs;
  for (unsigned size = 5; size < 5 + N; ++size) {
    unsigned header = size - 4;
    void *p = M.Allocate(size, &header, sizeof(header));
    EXPECT_TRUE(p != NULL);
    ptrs.push_back(p);
  }
  const uint64_t stored = M.stored_bytes();
  const uint64_t used = M.used_bytes();
  // The headers 1 to 1000 are the sizes minus 4, so the requests sum to 504500; the bound here is
  // 499500 + 4000 = 503500.
  EXPECT_GE(stored, (N * (N - 1) / 2) + (N * sizeof(unsigned)));
  EXPECT_GT(used, stored);

  M.Compact();
  EXPECT_EQ(stored, M.stored_bytes());
  EXPECT_EQ(used, M.used_bytes());
  EXPECT_LE(stored, M.compacted_bytes());
  EXPECT_LE(M.compacted_bytes(), used);

  // The old addresses still serve because the Compact above found no hole and had nothing to move.
  for (unsigned i = 0; i < N; ++i) M.MarkFree(ptrs[i]);
  EXPECT_EQ(0U, M.compacted_bytes());
  M.Compact();
  EXPECT_EQ(0U, M.used_bytes());
  EXPECT_EQ(0U, M.stored_bytes());
}

TEST_F(T_MallocHeap, FillToFull) {
  CallbackNull callback_obj;
  UniquePtr<CallbackBase<MallocHeap::BlockPtr> > callback(
      callback_obj.MakeCallback(&CallbackNull::Ignore, &callback_obj));
  MallocHeap M(kSmallArena, callback.weak_ref());
  unsigned header = 0;
  EXPECT_TRUE(M.Allocate(11, &header, sizeof(header)) != NULL);
  // The next block needs 8 bytes of overhead, so remaining_bytes - 8 fills the heap to the end and
  // one byte more must fail.
  const uint32_t remaining_bytes = M.capacity() - M.compacted_bytes();
  EXPECT_GT(remaining_bytes, 8 + sizeof(header));
  EXPECT_EQ(NULL, M.Allocate(remaining_bytes - 7, &header, sizeof(header)));
  EXPECT_TRUE(M.Allocate(remaining_bytes - 8, &header, sizeof(header)) !=
              NULL);
}

TEST_F(T_MallocHeap, Stress) {
  IntMap int_map;
  UniquePtr<CallbackBase<MallocHeap::BlockPtr> > callback(
      int_map.MakeCallback(&IntMap::OnBlockMove, &int_map));
  MallocHeap M(kBigArena, callback.weak_ref());
  const unsigned N = 100000;
  Prng prng;
  prng.InitLocaltime();
  for (uint32_t i = 0; i < N; ++i) {
    // Rounded up to a multiple of 8 so that GetSize later returns the same length the checksum was
    // taken over: 17 becomes 24. At no more than 4096 + 8 bytes each, N blocks need at most about
    // 410 MB and fit the arena.
    const uint32_t size = (prng.Next(4080) + 16 + 7) & ~7U;
    void *p = M.Allocate(size, &i, sizeof(i));
    ASSERT_TRUE(p != NULL);
    FillRandomly(p, size, &prng);
    int_map.mem_digest[i] = IntMap::Info(p, MemChecksum(p, size));
  }
  for (uint32_t i = 0; i < N; ++i) {
    if (prng.Next(512) >= 256) {
      M.MarkFree(int_map.mem_digest[i].ptr);
      int_map.mem_digest.erase(i);
    }
  }
  EXPECT_GT(M.num_blocks(), 0U);
  EXPECT_LT(M.num_blocks(), N);

  // An id outside 0 to N - 1, so the record cannot replace that of a surviving block.
  uint32_t id = N + 1;
  void *p = M.Allocate(4096, &id, sizeof(id));
  ASSERT_TRUE(p != NULL);
  int_map.mem_digest[id] = IntMap::Info(p, MemChecksum(p, 4096));

  M.Compact();
  EXPECT_EQ(int_map.mem_digest.size(), M.num_blocks());
  EXPECT_GT(int_map.num_moves, 0U);
  EXPECT_LE(int_map.num_moves, int_map.mem_digest.size());
  EXPECT_EQ(M.compacted_bytes(), M.used_bytes());
  unsigned corrupted = 0;
  for (std::map<uint32_t, IntMap::Info>::const_iterator i =
           int_map.mem_digest.begin();
       i != int_map.mem_digest.end(); ++i) {
    if (MemChecksum(i->second.ptr, M.GetSize(i->second.ptr)) !=
        i->second.checksum)
      ++corrupted;
  }
  EXPECT_EQ(0U, corrupted);
}

TEST_F(T_MallocHeap, Fill) {
  IntMap int_map;
  UniquePtr<CallbackBase<MallocHeap::BlockPtr> > callback(
      int_map.MakeCallback(&IntMap::OnBlockMove, &int_map));
  MallocHeap M(kSmallArena, callback.weak_ref());
  const uint32_t N = 2048;
  for (uint32_t i = 0; i < N; ++i) {
    void *p = M.Allocate(4088, &i, sizeof(i));
    ASSERT_TRUE(p != NULL);
    int_map.mem_digest[i] = IntMap::Info(p, 0);
  }
  // 2048 blocks of 4088 + 8 bytes are exactly 8 MiB.
  EXPECT_EQ(M.capacity(), M.used_bytes());
  uint32_t id = N;
  EXPECT_EQ(NULL, M.Allocate(4096, &id, sizeof(id)));

  // Half the heap is marked free after this loop, yet Allocate does not reuse the holes before a
  // Compact.
  for (uint32_t i = 0; i < N; i += 2) M.MarkFree(int_map.mem_digest[i].ptr);
  EXPECT_EQ(NULL, M.Allocate(4096, &id, sizeof(id)));

  M.Compact();
  // Every odd block lay above a hole and moved exactly once
  EXPECT_EQ(N / 2, int_map.num_moves);
  for (uint32_t i = 1; i < N; i += 2) {
    uint32_t header;
    memcpy(&header, int_map.mem_digest[i].ptr, sizeof(header));
    EXPECT_EQ(i, header);
  }
  for (uint32_t i = 0; i < N; i += 2) {
    void *p = M.Allocate(4088, &i, sizeof(i));
    ASSERT_TRUE(p != NULL);
    int_map.mem_digest[i] = IntMap::Info(p, 0);
  }
  EXPECT_EQ(NULL, M.Allocate(4096, &id, sizeof(id)));
}

TEST_F(T_MallocHeap, HasSpaceFor) {
  IntMap int_map;
  UniquePtr<CallbackBase<MallocHeap::BlockPtr> > callback(
      int_map.MakeCallback(&IntMap::OnBlockMove, &int_map));
  MallocHeap M(kSmallArena, callback.weak_ref());
  const uint32_t elem_size = 4088;
  EXPECT_TRUE(M.HasSpaceFor(1));
  EXPECT_FALSE(M.HasSpaceFor(kSmallArena));
  EXPECT_TRUE(M.HasSpaceFor(kSmallArena - 8));
  std::vector<void *> ptrs;
  for (uint32_t i = 0; i < 2048; ++i) {
    EXPECT_TRUE(M.HasSpaceFor(elem_size));
    void *p = M.Allocate(elem_size, &i, sizeof(i));
    ASSERT_TRUE(p != NULL);
    ptrs.push_back(p);
  }
  EXPECT_FALSE(M.HasSpaceFor(elem_size));
  M.MarkFree(ptrs[0]);
  EXPECT_FALSE(M.HasSpaceFor(elem_size));
  M.Compact();
  EXPECT_TRUE(M.HasSpaceFor(elem_size));
  // Freeing the first block leaves a hole below all others, so each of the 2047 remaining blocks
  // moves.
  EXPECT_EQ(2047U, int_map.num_moves);
}

TEST_F(T_MallocHeap, Expand) {
  IntMap int_map;
  UniquePtr<CallbackBase<MallocHeap::BlockPtr> > callback(
      int_map.MakeCallback(&IntMap::OnBlockMove, &int_map));
  MallocHeap M(kSmallArena, callback.weak_ref());
  unsigned header = 0;
  unsigned char *ptr =
      static_cast<unsigned char *>(M.Allocate(8, &header, sizeof(header)));
  ASSERT_TRUE(ptr != NULL);
  memcpy(ptr + 4, "abcd", 4);
  unsigned char *ptr2 = static_cast<unsigned char *>(M.Expand(ptr, 8));
  ASSERT_TRUE(ptr2 != NULL);
  EXPECT_NE(ptr, ptr2);
  // Reads the old block after Expand replaced it; this depends on no Compact having run in
  // between.
  EXPECT_EQ(0, memcmp(ptr, ptr2, 8));
  unsigned char *ptr3 = static_cast<unsigned char *>(M.Expand(ptr2, 16));
  ASSERT_TRUE(ptr3 != NULL);
  EXPECT_NE(ptr2, ptr3);
  EXPECT_EQ(0, memcmp(ptr2, ptr3, 8));
  EXPECT_EQ(1U, M.num_blocks());
  EXPECT_EQ(16U, M.GetSize(ptr3));
  EXPECT_DEATH(M.Expand(ptr, 4), ".*");
}
