/*
 * The tests drive MemoryKvStore through its public calls and check after most steps that GetUsed
 * equals the summed sizes of the stored objects. The fixture supplies one store on libc memory,
 * one reusable block and two ids, and a test changes the block's id or reference count before
 * handing it to Commit. Tests of a full table or of the store's own heap build a smaller or
 * differently configured store with separate statistics. Sizes, read counts and reference counts
 * come back signed, so that a negative errno can report a missing id.
 */
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/kvstore.h"
#include "kelvo/statistics.h"

namespace kvstore {

static const size_t malloc_size = 16;

class T_MemoryKvStore : public ::testing::Test {
 public:
  T_MemoryKvStore()
      : store_(1024, MemoryKvStore::kMallocLibc, 2048,
               perf::StatisticsTemplate("test", &statistics_)),
        m1_(shash::AsciiPtr("!")),
        a1_(m1_.algorithm, m1_.digest, m1_.suffix),
        m2_(shash::AsciiPtr("i")),
        a2_(m2_.algorithm, m2_.digest, m2_.suffix) {}

 protected:
  virtual void SetUp() {
    buf_.address = malloc(malloc_size);
    buf_.size = malloc_size;
    buf_.refcount = 0;
    buf_.object_flags = 0;
  }

  virtual void TearDown() { free(buf_.address); }

  // The store keeps its own copy: the test may reuse its block
  void NewBlock() {
    // The new block keeps the old size but its bytes are not set, so it suits tests that check
    // only sizes and counts.
    free(buf_.address);
    buf_.address = malloc(malloc_size);
  }

  static void *AddressOf(MemoryKvStore *store, const shash::Any &id) {
    MemoryBuffer mem;
    // Reads the address from the store's entry table, which is how HeapCompaction notices that an
    // object moved. A missing id records a failure but does not stop the caller.
    EXPECT_TRUE(store->entries_.Lookup(id, &mem, false));
    return mem.address;
  }

  // Members are initialised in declaration order: statistics_ has to precede store_, which is
  // built with a pointer to it, and each Md5 has to precede the Any made from its digest.
  perf::Statistics statistics_;
  MemoryKvStore store_;
  MemoryBuffer buf_;
  shash::Md5 m1_;
  shash::Any a1_;
  shash::Md5 m2_;
  shash::Any a2_;
};


TEST_F(T_MemoryKvStore, Commit) {
  EXPECT_EQ(-ENOENT, store_.GetSize(a1_));
  EXPECT_EQ(0, static_cast<int64_t>(store_.GetUsed()));
  buf_.id = a1_;
  EXPECT_EQ(0, store_.Commit(buf_));
  EXPECT_EQ(static_cast<int64_t>(malloc_size), store_.GetSize(a1_));
  // A second commit under the same id replaces the object, so usage stays at 16 bytes instead of
  // growing to 32.
  EXPECT_EQ(0, store_.Commit(buf_));
  EXPECT_EQ(malloc_size, store_.GetUsed());
}

TEST_F(T_MemoryKvStore, CommitLimits) {
  // A full entry table refuses new ids but still takes a replace, which
  // keeps the reference count
  perf::Statistics statistics;
  MemoryKvStore store(128, MemoryKvStore::kMallocLibc, 0,
                      perf::StatisticsTemplate("small", &statistics));
  buf_.id = a1_;
  EXPECT_EQ(0, store.Commit(buf_));
  EXPECT_TRUE(store.IncRef(a1_));
  shash::Any other = a2_;
  // Together with a1_, the 127 ids made here fill all 128 entries; only the first digest byte
  // varies.
  for (unsigned i = 1; i < 128; ++i) {
    other.digest[0] = i;
    buf_.id = other;
    EXPECT_EQ(0, store.Commit(buf_));
  }
  other.digest[0] = 128;
  buf_.id = other;
  EXPECT_EQ(-ENFILE, store.Commit(buf_));
  EXPECT_FALSE(store.Contains(other));
  buf_.id = a1_;
  // The 5 must not reach the store: a replace keeps the count of 1 that IncRef left on the stored
  // entry.
  buf_.refcount = 5;
  EXPECT_EQ(0, store.Commit(buf_));
  EXPECT_EQ(1, store.GetRefcount(a1_));
  EXPECT_EQ(128 * malloc_size, store.GetUsed());
  // Frees one entry, since the empty object needs a slot although it takes no memory. That leaves
  // 127 blocks in the final usage.
  other.digest[0] = 1;
  EXPECT_TRUE(store.Delete(other));

  // An empty object has no memory and reads as nothing
  MemoryBuffer empty;
  empty.id = shash::Any(shash::kSha1);
  EXPECT_EQ(0, store.Commit(empty));
  EXPECT_EQ(0, store.GetSize(empty.id));
  char out[4];
  EXPECT_EQ(0, store.Read(empty.id, out, sizeof(out), 0));
  EXPECT_EQ(127 * malloc_size, store.GetUsed());
}

TEST_F(T_MemoryKvStore, Delete) {
  EXPECT_EQ(0, static_cast<int64_t>(store_.GetUsed()));
  buf_.id = a1_;
  EXPECT_EQ(0, store_.Commit(buf_));
  EXPECT_EQ(malloc_size, store_.GetUsed());
  EXPECT_FALSE(store_.Delete(a2_));
  NewBlock();
  buf_.id = a2_;
  EXPECT_EQ(0, store_.Commit(buf_));
  EXPECT_EQ(2 * malloc_size, store_.GetUsed());
  EXPECT_TRUE(store_.Delete(a1_));
  EXPECT_FALSE(store_.Delete(a1_));
  EXPECT_EQ(malloc_size, store_.GetUsed());
  EXPECT_TRUE(store_.IncRef(a2_));
  // A referenced object cannot be deleted; after the matching Unref the same call succeeds.
  EXPECT_FALSE(store_.Delete(a2_));
  EXPECT_TRUE(store_.Unref(a2_));
  EXPECT_TRUE(store_.Delete(a2_));
  EXPECT_EQ(0, static_cast<int64_t>(store_.GetUsed()));
}

TEST_F(T_MemoryKvStore, Read) {
  char out[malloc_size];
  char correct[malloc_size];
  memset(buf_.address, 42, malloc_size);
  memset(correct, 24, malloc_size);
  memset(out, 0, malloc_size);
  EXPECT_EQ(0, static_cast<int64_t>(store_.GetUsed()));
  buf_.id = a1_;
  EXPECT_EQ(0, store_.Commit(buf_));
  EXPECT_EQ(malloc_size, store_.GetUsed());
  EXPECT_EQ(static_cast<int64_t>(malloc_size),
            store_.Read(a1_, out, malloc_size, 0));
  // The stored 42 exceeds 24 at the first byte, so the result is positive. Had the read left out
  // at zero, it would be negative.
  EXPECT_GT(strncmp(out, correct, malloc_size), 0);

  memset(out, 0, malloc_size);
  memset(correct, 42, malloc_size);
  EXPECT_EQ(4, store_.Read(a1_, &out[2], 4, 3));
  EXPECT_EQ(0, strncmp(&out[2], &correct[2], 4));
  memset(out, 0, malloc_size);
  // The read is cut at the object's end: 16 - 3 = 13 bytes. The call relies on that, as out holds
  // far less than the 1111 bytes asked for.
  EXPECT_EQ(static_cast<int64_t>(malloc_size - 3),
            store_.Read(a1_, out, 1111, 3));
  EXPECT_EQ(0, strncmp(out, correct, malloc_size - 3));
  // An offset at or past the end reads 0 bytes and is no error, unlike an unknown id.
  EXPECT_EQ(0, store_.Read(a1_, out, 1, malloc_size));
  EXPECT_EQ(0, store_.Read(a1_, out, 1, malloc_size + 1));
  EXPECT_EQ(-ENOENT, store_.Read(a2_, out, 1, 0));
  EXPECT_TRUE(store_.Delete(a1_));
  EXPECT_EQ(0, static_cast<int64_t>(store_.GetUsed()));
}

TEST_F(T_MemoryKvStore, Refcount) {
  EXPECT_FALSE(store_.IncRef(a1_));
  EXPECT_FALSE(store_.Unref(a1_));
  EXPECT_EQ(-ENOENT, store_.GetRefcount(a1_));
  EXPECT_EQ(0, static_cast<int64_t>(store_.GetUsed()));
  buf_.id = a1_;
  EXPECT_EQ(0, store_.Commit(buf_));
  EXPECT_EQ(malloc_size, store_.GetUsed());
  EXPECT_EQ(0, store_.GetRefcount(a1_));
  EXPECT_TRUE(store_.IncRef(a1_));
  EXPECT_EQ(1, store_.GetRefcount(a1_));
  EXPECT_TRUE(store_.IncRef(a1_));
  EXPECT_TRUE(store_.IncRef(a1_));
  EXPECT_EQ(3, store_.GetRefcount(a1_));
  EXPECT_TRUE(store_.Unref(a1_));
  EXPECT_TRUE(store_.Unref(a1_));
  EXPECT_EQ(1, store_.GetRefcount(a1_));
  EXPECT_TRUE(store_.Unref(a1_));
  // Dropping the last reference leaves the object stored; it takes Delete to remove it.
  EXPECT_EQ(0, store_.GetRefcount(a1_));
  EXPECT_TRUE(store_.Delete(a1_));
  EXPECT_EQ(0, static_cast<int64_t>(store_.GetUsed()));
}

TEST_F(T_MemoryKvStore, ShrinkTo) {
  // A new entry takes its reference count from the buffer, so a1_ starts out pinned while the 99
  // objects after it do not.
  buf_.refcount = 1;
  EXPECT_EQ(0, static_cast<int64_t>(store_.GetUsed()));
  buf_.id = a1_;
  EXPECT_EQ(0, store_.Commit(buf_));
  EXPECT_EQ(malloc_size, store_.GetUsed());
  buf_.refcount = 0;
  for (unsigned i = 0; i < 99; ++i) {
    uint32_t counter;
    // Counts up in digest bytes 1 to 4 to get 99 distinct ids; memcpy avoids a misaligned access.
    memcpy(&counter, buf_.id.digest + 1, sizeof(counter));
    ++counter;
    memcpy(buf_.id.digest + 1, &counter, sizeof(counter));
    NewBlock();
    store_.Commit(buf_);
  }
  EXPECT_EQ(100 * malloc_size, store_.GetUsed());
  EXPECT_TRUE(store_.ShrinkTo(1000 * malloc_size));
  EXPECT_TRUE(store_.ShrinkTo(100 * malloc_size));
  EXPECT_EQ(100 * malloc_size, store_.GetUsed());
  EXPECT_TRUE(store_.ShrinkTo(94 * malloc_size));
  EXPECT_EQ(94 * malloc_size, store_.GetUsed());
  // Whole objects are evicted until the rest fits: the limit is 959 bytes, 60 objects need 960, so
  // 59 remain.
  EXPECT_TRUE(store_.ShrinkTo(60 * malloc_size - 1));
  EXPECT_EQ(59 * malloc_size, store_.GetUsed());
  EXPECT_TRUE(store_.ShrinkTo(90));
  EXPECT_EQ((90 / malloc_size) * malloc_size, store_.GetUsed());
  // The pinned a1_ cannot go, so the limit is missed and the call returns false, yet the
  // unreferenced objects are evicted all the same.
  EXPECT_FALSE(store_.ShrinkTo(0));
  EXPECT_EQ(malloc_size, store_.GetUsed());
  EXPECT_TRUE(store_.Contains(a1_));
}

TEST_F(T_MemoryKvStore, HeapCompaction) {
  perf::Statistics statistics;
  MemoryKvStore store(1024, MemoryKvStore::kMallocHeap, 64 * 1024,
                      perf::StatisticsTemplate("heap", &statistics));
  // Objects of varying sizes, each filled with its own byte
  std::map<unsigned, std::vector<unsigned char> > contents;
  bool moved = false;
  void *first_survivor = NULL;
  // Never the null hash, which marks free slots
  shash::Any id;
  id.digest[2] = 1;
  unsigned next = 0;
  for (unsigned round = 0; round < 20; ++round) {
    for (unsigned i = 0; i < 8; ++i, ++next) {
      // Sizes run from 100 to at most 799 bytes, for example 103 for object 19. The 160 objects
      // add up to 69440 bytes, more than the 65536 the store is given, so space freed by deletes
      // has to be used again.
      std::vector<unsigned char> data(100 + (next * 37) % 700,
                                      static_cast<unsigned char>(next));
      MemoryBuffer buf;
      buf.address = &data[0];
      buf.size = data.size();
      id.digest[0] = next & 0xff;
      id.digest[1] = next >> 8;
      buf.id = id;
      ASSERT_EQ(0, store.Commit(buf)) << next;
      contents[next] = data;
    }
    // Free the odd ones of this round: holes between survivors
    for (unsigned k = next - 8; k < next; ++k) {
      if ((k % 2) == 0) continue;
      id.digest[0] = k & 0xff;
      id.digest[1] = k >> 8;
      EXPECT_TRUE(store.Delete(id));
      contents.erase(k);
    }
    // Object 2 sits behind the hole of object 1 until a compaction
    id.digest[0] = 2;
    id.digest[1] = 0;
    // The address is taken once, in the first round; moved then stays true after any later change.
    if (first_survivor == NULL) first_survivor = AddressOf(&store, id);
    if (AddressOf(&store, id) != first_survivor) moved = true;
  }
  EXPECT_TRUE(moved);

  size_t total = 0;
  for (std::map<unsigned, std::vector<unsigned char> >::iterator
           i = contents.begin(); i != contents.end(); ++i) {
    id.digest[0] = i->first & 0xff;
    id.digest[1] = i->first >> 8;
    // One spare byte lets a read that returns too much show up in the count.
    std::vector<unsigned char> out(i->second.size() + 1);
    EXPECT_EQ(static_cast<int64_t>(i->second.size()),
              store.Read(id, &out[0], out.size(), 0));
    out.resize(i->second.size());
    EXPECT_EQ(i->second, out) << i->first;
    total += i->second.size();
  }
  EXPECT_EQ(total, store.GetUsed());
}

TEST_F(T_MemoryKvStore, HeapReplaceFails) {
  // Room for one copy only: the replace cannot be made, and the stored
  // object must stay as it was
  perf::Statistics statistics;
  // One copy of 1200 bytes fits into 2048, but the old and the new together would need 2400.
  MemoryKvStore store(128, MemoryKvStore::kMallocHeap, 2048,
                      perf::StatisticsTemplate("heap", &statistics));
  std::vector<unsigned char> old_data(1200, 'o');
  std::vector<unsigned char> new_data(1200, 'n');
  MemoryBuffer buf;
  buf.id = a1_;
  buf.address = &old_data[0];
  buf.size = old_data.size();
  EXPECT_EQ(0, store.Commit(buf));
  EXPECT_TRUE(store.IncRef(a1_));

  buf.address = &new_data[0];
  EXPECT_EQ(-EIO, store.Commit(buf));
  EXPECT_EQ(1, store.GetRefcount(a1_));
  EXPECT_EQ(old_data.size(), store.GetUsed());
  std::vector<unsigned char> out(old_data.size());
  EXPECT_EQ(static_cast<int64_t>(out.size()),
            store.Read(a1_, &out[0], out.size(), 0));
  EXPECT_EQ(old_data, out);
  EXPECT_TRUE(store.Unref(a1_));
  EXPECT_FALSE(store.Unref(a2_));
}

}  // namespace kvstore
