/*
 * Checks a cache built from an upper and a lower layer. An open looks in the upper layer first and
 * on a miss copies the object up from the lower one, while a commit goes to both layers unless the
 * lower one is read-only. The tests place objects directly in one layer, act through the tier, and
 * then look into each layer on its own. The fixture uses two RAM caches; one test uses caches on
 * disk to cover copies in several pieces and breadcrumbs.
 */
#include <alloca.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/cache_posix.h"
#include "kelvo/cache_ram.h"
#include "kelvo/cache_tiered.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/kvstore.h"
#include "kelvo/manifest.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"

class T_TieredCacheManager : public ::testing::Test {
 protected:
  T_TieredCacheManager()
      : tiered_cache_(NULL), upper_cache_(NULL), lower_cache_(NULL),
        buf_(0) {}

  virtual void SetUp() {
    // Both layers register their counters under the prefix "test", which works because each has
    // its own statistics object.
    upper_cache_ = new RamCacheManager(
        1024, 128, MemoryKvStore::kMallocLibc,
        perf::StatisticsTemplate("test", &stats_upper_));
    lower_cache_ = new RamCacheManager(
        1024, 128, MemoryKvStore::kMallocLibc,
        perf::StatisticsTemplate("test", &stats_lower_));
    // The tier takes both layers over. The two layer pointers are kept just for looking inside and
    // must not be deleted separately.
    tiered_cache_ = TieredCacheManager::Create(upper_cache_, lower_cache_);
    EXPECT_FALSE(tiered_cache_->LoadBreadcrumb("test").IsValid());
    buf_ = 'x';
    hash_one_.digest[1] = 1;
  }

  virtual void TearDown() { delete tiered_cache_; }

  // The fixture holds the tier by its base class, which is why the cast is needed. It is valid
  // only for a pointer that came from TieredCacheManager::Create.
  static void SetLowerReadOnly(CacheManager *tiered) {
    static_cast<TieredCacheManager *>(tiered)->SetLowerReadOnly();
  }

  // Closes what it opens, so the check leaves no reference that would keep the object from being
  // replaced or evicted later. The open does show up in the layer's counters.
  void ExpectHolds(CacheManager *cache, const shash::Any &id) {
    const int fd = cache->Open(CacheManager::LabeledObject(id));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(0, cache->Close(fd));
  }

  perf::Statistics stats_upper_;
  perf::Statistics stats_lower_;
  CacheManager *tiered_cache_;
  RamCacheManager *upper_cache_;
  RamCacheManager *lower_cache_;
  unsigned char buf_;
  shash::Any hash_one_;
};


TEST_F(T_TieredCacheManager, OpenUpper) {
  EXPECT_EQ(-ENOENT,
            tiered_cache_->Open(CacheManager::LabeledObject(hash_one_)));
  // Stored in the upper layer directly, past the tier, which would have written to both.
  EXPECT_TRUE(upper_cache_->CommitFromMem(
      CacheManager::LabeledObject(hash_one_), &buf_, 1));
  const int fd = tiered_cache_->Open(CacheManager::LabeledObject(hash_one_));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(1, tiered_cache_->GetSize(fd));
  unsigned char buf = 0;
  EXPECT_EQ(1, tiered_cache_->Pread(fd, &buf, 1, 0));
  EXPECT_EQ(buf_, buf);
  EXPECT_EQ(0, tiered_cache_->Close(fd));
  // A hit in the upper layer is not copied down.
  EXPECT_EQ(-ENOENT, lower_cache_->Open(CacheManager::LabeledObject(hash_one_)));
}

TEST_F(T_TieredCacheManager, CopyUp) {
  EXPECT_EQ(-ENOENT,
            tiered_cache_->Open(CacheManager::LabeledObject(hash_one_)));
  // Only the lower layer has the object, so the open through the tier must copy it up first.
  EXPECT_TRUE(lower_cache_->CommitFromMem(
      CacheManager::LabeledObject(hash_one_), &buf_, 1));
  CacheManager::Label label;
  label.flags = CacheManager::kLabelVolatile;
  const int fd =
      tiered_cache_->Open(CacheManager::LabeledObject(hash_one_, label));
  EXPECT_GE(fd, 0);
  // Committed into the upper volatile store with the caller's label
  EXPECT_EQ(1, stats_upper_.Lookup("test.n_openvolatile")->Get());
  ExpectHolds(upper_cache_, hash_one_);
  EXPECT_EQ(1, tiered_cache_->GetSize(fd));
  unsigned char buf = 0;
  EXPECT_EQ(1, tiered_cache_->Pread(fd, &buf, 1, 0));
  EXPECT_EQ(buf_, buf);
  EXPECT_EQ(0, tiered_cache_->Close(fd));
  // No lower descriptor is left open: the lower object is unreferenced
  EXPECT_TRUE(lower_cache_->CommitFromMem(
      CacheManager::LabeledObject(hash_one_), &buf_, 1));
}

TEST_F(T_TieredCacheManager, Transaction) {
  EXPECT_EQ(-ENOENT,
            tiered_cache_->Open(CacheManager::LabeledObject(hash_one_)));
  // A single commit through the tier runs one transaction in each layer; both must hold the object
  // afterwards.
  EXPECT_TRUE(tiered_cache_->CommitFromMem(
      CacheManager::LabeledObject(hash_one_), &buf_, 1));
  ExpectHolds(upper_cache_, hash_one_);
  ExpectHolds(lower_cache_, hash_one_);
}

// A layer that cannot take the object fails the commit, whichever it is.
TEST_F(T_TieredCacheManager, CommitFailsWhenOneLayerFails) {
  // The object has 2000 bytes: it fits into 64 KiB but not into 1024 bytes. Each row of sizes
  // gives the upper and then the lower capacity, so the first round fails below and the second
  // above.
  const uint64_t kRoom = 64 * 1024;
  const uint64_t kCramped = 1024;
  const uint64_t sizes[][2] = {{kRoom, kCramped}, {kCramped, kRoom}};
  std::vector<char> object(2000, 'y');
  for (unsigned i = 0; i < 2; ++i) {
    // Declared before the caches that count into it, so it is destroyed after them.
    perf::Statistics stats;
    RamCacheManager *upper = new RamCacheManager(
        sizes[i][0], 128, MemoryKvStore::kMallocLibc,
        perf::StatisticsTemplate("upper", &stats));
    RamCacheManager *lower = new RamCacheManager(
        sizes[i][1], 128, MemoryKvStore::kMallocLibc,
        perf::StatisticsTemplate("lower", &stats));
    UniquePtr<CacheManager> tiered(TieredCacheManager::Create(upper, lower));
    void *txn = alloca(tiered->SizeOfTxn());
    // The size is left open on purpose. An announced 2000 bytes would already be refused by
    // StartTxn in the small layer, and the commit would never be reached.
    ASSERT_EQ(0, tiered->StartTxn(hash_one_, CacheManager::kSizeUnknown, txn));
    ASSERT_EQ(static_cast<int64_t>(object.size()),
              tiered->Write(&object[0], object.size(), txn));
    // The caller sees the same error whichever layer ran out of room, even if the other one could
    // store the object.
    EXPECT_EQ(-ENOSPC, tiered->CommitTxn(txn)) << i;
  }
}

TEST_F(T_TieredCacheManager, ReadOnly) {
  // Set before the commit, because from here on the tier must leave the lower layer alone.
  SetLowerReadOnly(tiered_cache_);
  EXPECT_EQ(-ENOENT,
            tiered_cache_->Open(CacheManager::LabeledObject(hash_one_)));
  // The commit counts as successful although just the upper layer received the object.
  EXPECT_TRUE(tiered_cache_->CommitFromMem(
      CacheManager::LabeledObject(hash_one_), &buf_, 1));
  ExpectHolds(upper_cache_, hash_one_);
  EXPECT_EQ(-ENOENT, lower_cache_->Open(CacheManager::LabeledObject(hash_one_)));

  // With a read-only lower layer, Reset and AbortTxn must also work with the upper transaction
  // alone, as the lower one was not started.
  void *txn = alloca(tiered_cache_->SizeOfTxn());
  EXPECT_EQ(0, tiered_cache_->StartTxn(hash_one_, 1, txn));
  EXPECT_EQ(0, tiered_cache_->Reset(txn));
  EXPECT_EQ(0, tiered_cache_->AbortTxn(txn));
}

TEST_F(T_TieredCacheManager, PosixLayers) {
  const std::string sandbox = CreateTempDir("./kelvo_ut_cache_tiered");
  ASSERT_FALSE(sandbox.empty());
  PosixCacheManager *upper = PosixCacheManager::Create(sandbox + "/upper",
                                                       false);
  PosixCacheManager *lower = PosixCacheManager::Create(sandbox + "/lower",
                                                       false);
  ASSERT_TRUE((upper != NULL) && (lower != NULL));
  CacheManager *tiered = TieredCacheManager::Create(upper, lower);
  // Quota is handled by the layer that is asked first, so the tier exposes the upper manager.
  EXPECT_EQ(upper->quota_mgr(), tiered->quota_mgr());
  // The lower record starts aligned behind the upper one
  EXPECT_EQ(0U, (tiered->SizeOfTxn() - lower->SizeOfTxn()) %
                    alignof(std::max_align_t));

  // Several copy pieces, the last one short
  std::vector<unsigned char> data(200000);
  // The second term shifts the pattern from one 256-byte block to the next: byte 256 is 1, where i
  // * 7 alone would give 0 again. A piece misplaced by one block is therefore noticed.
  for (unsigned i = 0; i < data.size(); ++i) data[i] = (i * 7 + i / 256) % 256;
  shash::Any id(shash::kSha1);
  // The id is random and not the hash of the data; the cache stores the bytes under the name it is
  // given.
  id.Randomize();
  EXPECT_TRUE(lower->CommitFromMem(CacheManager::LabeledObject(id), &data[0],
                                   data.size()));
  unsigned char *copy;
  uint64_t copy_size;
  // The tier copies the object up and then returns it in an allocated buffer, which the caller has
  // to free.
  EXPECT_TRUE(tiered->Open2Mem(CacheManager::LabeledObject(id), &copy,
                               &copy_size));
  // Ends the test on a mismatch, since the comparison below would otherwise read past the shorter
  // buffer.
  ASSERT_EQ(data.size(), copy_size);
  EXPECT_EQ(0, memcmp(&data[0], copy, copy_size));
  free(copy);
  // Reading from the upper layer itself shows that the copy there is complete, down to the short
  // last piece.
  EXPECT_TRUE(upper->Open2Mem(CacheManager::LabeledObject(id), &copy,
                              &copy_size));
  ASSERT_EQ(data.size(), copy_size);
  EXPECT_EQ(0, memcmp(&data[0], copy, copy_size));
  free(copy);

  // A breadcrumb only in the lower layer is found through the tier
  shash::Any catalog_hash(shash::kSha1, shash::kSuffixCatalog);
  catalog_hash.Randomize();
  const manifest::Breadcrumb breadcrumb(catalog_hash, 1000, 42);
  EXPECT_TRUE(lower->StoreBreadcrumb("test.repo", breadcrumb));
  EXPECT_FALSE(upper->LoadBreadcrumb("test.repo").IsValid());
  manifest::Breadcrumb loaded = tiered->LoadBreadcrumb("test.repo");
  EXPECT_TRUE(loaded.IsValid());
  EXPECT_EQ(catalog_hash, loaded.catalog_hash);
  EXPECT_EQ(1000U, loaded.timestamp);
  EXPECT_EQ(42U, loaded.revision);

  // Stored through the tier it lands in both layers; the upper one wins
  manifest::Manifest manifest(catalog_hash, 10, shash::Md5(), 240, 43,
                              shash::Any(), "test.repo", shash::Any(),
                              shash::Any(), 2000, false, false, shash::Any(),
                              shash::Any());
  EXPECT_TRUE(tiered->StoreBreadcrumb(manifest));
  // The lower layer still had the breadcrumb with timestamp 1000, so a value of 2000 in both shows
  // that the old one was replaced.
  EXPECT_EQ(2000U, upper->LoadBreadcrumb("test.repo").timestamp);
  EXPECT_EQ(2000U, lower->LoadBreadcrumb("test.repo").timestamp);
  EXPECT_EQ(43U, tiered->LoadBreadcrumb("test.repo").revision);

  // The caches have to be gone before the directories they work in are removed.
  delete tiered;
  EXPECT_TRUE(RemoveTree(sandbox));
}
