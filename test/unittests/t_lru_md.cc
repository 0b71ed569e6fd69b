#include <gtest/gtest.h>

#include "kelvo/lru_md.h"
#include "kelvo/statistics.h"
#include "test/common/directory_entry_factory.h"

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
