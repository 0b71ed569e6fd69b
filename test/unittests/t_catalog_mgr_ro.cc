#include <gtest/gtest.h>

#include <string>

#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/common/catalog_test_tool.h"

using catalog::DirectoryEntry;
using catalog::SimpleCatalogManager;

namespace {

const char *kHashA = "b026324c6904b2a9cb4b88d6d61c81d100000000";
const char *kHashB = "26ab0db90d72e28ad0ba1e22ee51051000000000";

}  // anonymous namespace

// A repository with /dir/file at the root and a nested catalog at /n that
// holds /n/inner.
class T_CatalogMgrRo : public ::testing::Test {
 protected:
  virtual void SetUp() {
    tester_ = new CatalogTestTool("catalog_mgr_ro");
    ASSERT_TRUE(tester_->Init());
    temp_dir_ = tester_->repo_name() + "/ro_tmp";
    ASSERT_TRUE(MkdirDeep(temp_dir_, 0755));
    DirSpec spec;
    ASSERT_TRUE(spec.AddDirectory("dir", "", 4096));
    ASSERT_TRUE(spec.AddFile("file", "dir", kHashA, 10));
    ASSERT_TRUE(spec.AddDirectory("n", "", 4096));
    ASSERT_TRUE(spec.AddFile("inner", "n", kHashB, 10));
    ASSERT_TRUE(spec.AddNestedCatalog("n"));
    ASSERT_TRUE(tester_->Apply("first", spec));
    root_ = tester_->history().back().second;
    // a missing object is missing on the first try
    tester_->download_manager()->SetRetryParameters(0, 0, 0);
  }

  // Each manager registers its counters in statistics of its own; with a
  // cache folder, fetched catalogs are kept there (as in the receiver).
  SimpleCatalogManager *NewManager(const shash::Any &root,
                                   perf::Statistics *statistics,
                                   const std::string &dir_cache = "") {
    return new SimpleCatalogManager(root, "file://" + tester_->repo_name(),
                                    temp_dir_, tester_->download_manager(),
                                    statistics, true, dir_cache);
  }

  UniquePtr<CatalogTestTool> tester_;
  std::string temp_dir_;
  shash::Any root_;
};

// A catalog that can't be fetched fails the lookups that need it; the rest
// of the tree still reads. With a cache folder, the failed download must not
// be moved into the cache.
TEST_F(T_CatalogMgrRo, MissingNestedCatalogFailsItsLookups) {
  char *nested_text = NULL;
  ASSERT_TRUE(tester_->LookupNestedCatalogHash(root_, "/n", &nested_text));
  const shash::Any nested =
      shash::MkFromHexPtr(shash::HexPtr(nested_text), shash::kSuffixCatalog);
  free(nested_text);
  ASSERT_EQ(0, unlink((tester_->repo_name() + "/data/" + nested.MakePath())
                          .c_str()));

  const std::string cache_dirs[] = {"", tester_->repo_name() + "/ro_cache"};
  for (unsigned i = 0; i < sizeof(cache_dirs) / sizeof(cache_dirs[0]); ++i) {
    SCOPED_TRACE("cache folder: '" + cache_dirs[i] + "'");
    perf::Statistics statistics;
    UniquePtr<SimpleCatalogManager> mgr(
        NewManager(root_, &statistics, cache_dirs[i]));
    ASSERT_TRUE(mgr->Init());
    DirectoryEntry entry;
    EXPECT_FALSE(mgr->LookupPath("/n/inner", catalog::kLookupDefault, &entry));
    catalog::DirectoryEntryList listing;
    EXPECT_FALSE(mgr->Listing("/n", &listing));
    // asked again, it fails again instead of finding a half-mounted tree
    EXPECT_FALSE(mgr->LookupPath("/n/inner", catalog::kLookupDefault, &entry));

    EXPECT_TRUE(mgr->LookupPath("/dir/file", catalog::kLookupDefault, &entry));
    EXPECT_EQ("file", entry.name().ToString());
    EXPECT_TRUE(mgr->Listing("/dir", &listing));
    EXPECT_EQ(1u, listing.size());
    if (!cache_dirs[i].empty()) {
      EXPECT_TRUE(
          FileExists(cache_dirs[i] + "/" + root_.MakePathWithoutSuffix()));
      EXPECT_FALSE(
          FileExists(cache_dirs[i] + "/" + nested.MakePathWithoutSuffix()));
    }
  }
}

TEST_F(T_CatalogMgrRo, MissingRootCatalogFailsInit) {
  shash::Any missing(shash::kSha1, shash::kSuffixCatalog);
  missing.Randomize(7);
  perf::Statistics statistics_missing, statistics;
  UniquePtr<SimpleCatalogManager> missing_mgr(
      NewManager(missing, &statistics_missing));
  EXPECT_FALSE(missing_mgr->Init());

  // a manager over the repository's own root is unaffected
  UniquePtr<SimpleCatalogManager> mgr(NewManager(root_, &statistics));
  ASSERT_TRUE(mgr->Init());
  DirectoryEntry entry;
  EXPECT_TRUE(mgr->LookupPath("/n/inner", catalog::kLookupDefault, &entry));
}
