#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "kelvo/lru_md.h"
#include "kelvo/statistics.h"
#include "test/common/directory_entry_factory.h"
#include "test/common/reader_relay.h"

using catalog::DirectoryEntry;
using catalog::DirectoryEntryTestFactory;

TEST(T_LruMd, InodeCacheHitAlwaysCountsAsUse) {
  perf::Statistics statistics;
  lru::InodeCache cache(128, &statistics);
  for (fuse_ino_t i = 1; i <= 128; ++i)
    EXPECT_TRUE(cache.Insert(i, DirectoryEntryTestFactory::RegularFile("f", i)));
  DirectoryEntry dirent;
  // The caller asks not to touch the order; the cache does it anyway.
  EXPECT_TRUE(cache.Lookup(1, &dirent, false));
  EXPECT_EQ(1u, dirent.size());
  EXPECT_TRUE(cache.Insert(129, DirectoryEntryTestFactory::RegularFile("f")));
  EXPECT_TRUE(cache.Lookup(1, &dirent));
  EXPECT_FALSE(cache.Lookup(2, &dirent));
  EXPECT_EQ(2, statistics.Lookup("inode_cache.n_hit")->Get());
}

TEST(T_LruMd, PathCache) {
  perf::Statistics statistics;
  lru::PathCache cache(128, &statistics);
  EXPECT_TRUE(cache.Insert(7, PathString("/a/b", 4)));
  PathString path;
  EXPECT_TRUE(cache.Lookup(7, &path));
  EXPECT_EQ("/a/b", path.ToString());
  cache.Drop();
  EXPECT_FALSE(cache.Lookup(7, &path));
  EXPECT_EQ(1, statistics.Lookup("path_cache.n_drop")->Get());
}

TEST(T_LruMd, Md5PathCacheNegativeEntries) {
  perf::Statistics statistics;
  lru::Md5PathCache cache(128, &statistics);
  const shash::Md5 present(shash::AsciiPtr("/present"));
  const shash::Md5 missing(shash::AsciiPtr("/missing"));
  perf::Counter *n_negative =
      statistics.Lookup("md5_path_cache.n_insert_negative");
  ASSERT_TRUE(n_negative != NULL);

  EXPECT_TRUE(cache.Insert(present, DirectoryEntryTestFactory::Directory("p")));
  EXPECT_TRUE(cache.InsertNegative(missing));
  EXPECT_EQ(1, n_negative->Get());
  DirectoryEntry dirent;
  EXPECT_TRUE(cache.Lookup(missing, &dirent));
  EXPECT_TRUE(dirent.IsNegative());

  // Replacing a cached entry is no new negative insert.
  EXPECT_FALSE(cache.InsertNegative(present));
  EXPECT_EQ(1, n_negative->Get());
  EXPECT_TRUE(cache.Lookup(present, &dirent));
  EXPECT_TRUE(dirent.IsNegative());

  EXPECT_TRUE(cache.Forget(missing));
  EXPECT_FALSE(cache.Lookup(missing, &dirent));

  cache.Pause();
  EXPECT_FALSE(cache.InsertNegative(shash::Md5(shash::AsciiPtr("/other"))));
  EXPECT_EQ(1, n_negative->Get());
}

TEST(T_LruMd, Md5HasherCollisions) {
  shash::Md5 a(shash::AsciiPtr("/x"));
  shash::Md5 b = a;
  b.digest[0] ^= 0xFF;
  b.digest[15] ^= 0xFF;
  EXPECT_EQ(lru::hasher_md5(a), lru::hasher_md5(b));
  perf::Statistics statistics;
  lru::Md5PathCache cache(128, &statistics);
  EXPECT_TRUE(cache.Insert(a, DirectoryEntryTestFactory::RegularFile("a")));
  EXPECT_TRUE(cache.Insert(b, DirectoryEntryTestFactory::RegularFile("b")));
  DirectoryEntry dirent;
  EXPECT_TRUE(cache.Lookup(a, &dirent));
  EXPECT_EQ("a", dirent.name().ToString());
  EXPECT_TRUE(cache.Lookup(b, &dirent));
  EXPECT_EQ("b", dirent.name().ToString());
}

namespace {

// A path cache whose insert, once a generation-checked insert let it
// through, starts a drop in a thread of its own, waits until the drop is
// under way and then up to half a second for it to end: a drop that does
// not wait for the insert ends in that time.
class DropDuringInsert : public lru::Md5PathCache {
 public:
  explicit DropDuringInsert(perf::Statistics *statistics)
      : lru::Md5PathCache(128, statistics), armed_(false), started_(false),
        dropping_(false), dropped_(false), dropped_during_insert_(false) {}

  using lru::Md5PathCache::Insert;
  virtual bool Insert(const shash::Md5 &hash, const DirectoryEntry &dirent) {
    if (armed_) {
      armed_ = false;
      started_ = true;
      EXPECT_EQ(0, pthread_create(&thread_, NULL, DropMain, this));
      std::unique_lock<std::mutex> lock(mutex_);
      // Only a failing test waits that long
      EXPECT_TRUE(cond_.wait_for(lock, std::chrono::seconds(60),
                                 [&] { return dropping_; }));
      dropped_during_insert_ = cond_.wait_for(
          lock, std::chrono::milliseconds(500), [&] { return dropped_; });
    }
    return lru::Md5PathCache::Insert(hash, dirent);
  }

  // The next insert starts the drop.
  void Arm() { armed_ = true; }
  // Joins the drop; whether it ended while the insert waited.
  bool JoinDrop() {
    EXPECT_TRUE(started_);
    if (started_) pthread_join(thread_, NULL);
    started_ = false;
    return dropped_during_insert_;
  }

 private:
  static void *DropMain(void *data) {
    DropDuringInsert *self = static_cast<DropDuringInsert *>(data);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->dropping_ = true;
      self->cond_.notify_all();
    }
    self->Drop();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->dropped_ = true;
    self->cond_.notify_all();
    return NULL;
  }

  bool armed_;
  bool started_;
  pthread_t thread_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool dropping_;
  bool dropped_;
  bool dropped_during_insert_;
};

}  // anonymous namespace

// A drop that begins while a look-up stores what it found, after the
// generation check let it through, waits for the insert and then removes
// it: once both are done the entry is gone, and the old generation is
// refused from then on.
TEST(T_LruMd, Md5PathCacheDropWaitsForInsert) {
  const struct {
    const char *what;
    bool negative;
  } rows[] = {
    {"entry", false},
    {"negative entry", true},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].what);
    perf::Statistics statistics;
    DropDuringInsert cache(&statistics);
    const shash::Md5 path(shash::AsciiPtr("/old/tree"));
    const DirectoryEntry dirent = DirectoryEntryTestFactory::RegularFile("f");
    const uint64_t generation = cache.generation();
    cache.Arm();
    if (rows[i].negative) {
      cache.InsertNegative(path, generation);
    } else {
      cache.Insert(path, dirent, generation);
    }
    EXPECT_FALSE(cache.JoinDrop()) << "the drop ended during the insert";
    EXPECT_LT(generation, cache.generation());
    DirectoryEntry found;
    EXPECT_FALSE(cache.Lookup(path, &found));
    EXPECT_FALSE(cache.Insert(path, dirent, generation));
    EXPECT_FALSE(cache.InsertNegative(path, generation));
    EXPECT_FALSE(cache.Lookup(path, &found));
  }
}

namespace {

// A path cache whose inserts, on a relay's reader threads, hold in the
// relay once the generation check let them through.
class RelayedInserts : public lru::Md5PathCache {
 public:
  explicit RelayedInserts(perf::Statistics *statistics)
      : lru::Md5PathCache(128, statistics) {}

  using lru::Md5PathCache::Insert;
  virtual bool Insert(const shash::Md5 &hash, const DirectoryEntry &dirent) {
    ReaderRelay::Hold();
    return lru::Md5PathCache::Insert(hash, dirent);
  }
};

}  // anonymous namespace

// Look-ups store what they found all the time; a drop still gets in
// between them.
TEST(T_LruMd, Md5PathCacheDropBehindInsertsThatNeverPause) {
  perf::Statistics statistics;
  RelayedInserts cache(&statistics);
  const shash::Md5 path(shash::AsciiPtr("/dir/f"));
  const DirectoryEntry dirent = DirectoryEntryTestFactory::RegularFile("f");
  const uint64_t generation = cache.generation();
  ReaderRelay relay([&] { cache.Insert(path, dirent, cache.generation()); });
  EXPECT_TRUE(relay.WriterGetsIn([&] { cache.Drop(); }))
      << "the drop waited behind the inserts";
  EXPECT_LT(generation, cache.generation());
}
