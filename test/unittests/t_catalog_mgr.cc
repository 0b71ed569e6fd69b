#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "kelvo/catalog_balancer.h"
#include "kelvo/catalog_mgr.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "test/common/catalog_mocks.h"

namespace catalog {

class T_CatalogManager : public ::testing::Test {
 public:
  static const char *const hashes[];

  T_CatalogManager() : catalog_mgr_(&statistics_) {
    MockCatalog::ResetGlobalState();
  }

  ~T_CatalogManager() {
    // The manager frees every catalog it was handed; the rest are ours.
    const std::vector<MockCatalog *> unused =
        catalog_mgr_.GetCatalogsNeverHandedOut();
    for (unsigned i = 0; i < unused.size(); ++i) delete unused[i];
    // What is left alive is exactly what the manager still has attached
    EXPECT_EQ(catalog_mgr_.GetNumCatalogs(), MockCatalog::instances.load());
  }

  static shash::Any TableHash(const unsigned i) {
    return shash::Any(shash::kSha1,
                      reinterpret_cast<const unsigned char *>(hashes[i]),
                      static_cast<shash::Suffix>(1));
  }

  void AddTree() {
    MockCatalog *root = catalog_mgr_.RetrieveRootCatalog();
    ASSERT_TRUE(root != NULL);
    root->AddFile(shash::Any(), 4096, "", "");
    root->AddFile(shash::Any(), 4096, "", "dir");
    root->AddFile(TableHash(0), 4096, "", "file1");
    root->AddFile(shash::Any(), 4096, "/dir", "dir");
    root->AddFile(TableHash(1), 4096, "/dir/dir", "file2");
    root->AddFile(shash::Any(), 4096, "/dir/dir", "dir");

    MockCatalog *n1 = new MockCatalog("/dir/dir/dir", TableHash(5), 4096, 1,
                                      0, false, root, NULL);
    ASSERT_TRUE(n1 != NULL);
    n1->AddFile(TableHash(2), 4096, "/dir/dir/dir", "file3");
    n1->AddFile(TableHash(3), 4096, "/dir/dir/dir", "file4");
    n1->AddFile(shash::Any(), 4096, "/dir/dir/dir", "dir");
    n1->AddFile(shash::Any(), 4096, "/dir/dir/dir/dir", "dir");
    ASSERT_EQ(1, catalog_mgr_.GetNumCatalogs());

    MockCatalog *n2 = new MockCatalog("/dir/dir/dir/dir/dir", shash::Any(),
                                      4096, 1, 0, false, n1, NULL);
    n2->AddFile(TableHash(4), 4096, "/dir/dir/dir/dir/dir", "file5");
    ASSERT_EQ(1, catalog_mgr_.GetNumCatalogs());

    root->AddFile(shash::Any(), 4096, "", "nested");
    MockCatalog *n3 = new MockCatalog("/nested", shash::Any(), 4096, 1, 0,
                                      false, root, NULL);
    ASSERT_TRUE(n3 != NULL);
    n3->AddFile(TableHash(6), 4096, "/nested", "file6");

    catalog_mgr_.RegisterNewCatalog(n1);
    catalog_mgr_.RegisterNewCatalog(n2);
    catalog_mgr_.RegisterNewCatalog(n3);
  }

 protected:
  perf::Statistics statistics_;
  MockCatalogManager catalog_mgr_;
};

const char *const T_CatalogManager::hashes[] = {
    "b026324c6904b2a9cb4b88d6d61c81d1000000",
    "26ab0db90d72e28ad0ba1e22ee510510000000",
    "6d7fce9fee471194aa8b5b6e47267f03000000",
    "48a24b70a0b376535542b996af517398000000",
    "1dcca23355272056f04fe8bf20edfce0000000",
    "11111111111111111111111111111111111111",
    "11111111111111111111111111111111111000"};

TEST_F(T_CatalogManager, InitialConfiguration) {
  EXPECT_TRUE(catalog_mgr_.Init());
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());
  EXPECT_EQ(1u, catalog_mgr_.GetRevision());
  EXPECT_FALSE(catalog_mgr_.volatile_flag());
  EXPECT_EQ(0u, catalog_mgr_.GetTTL());
  EXPECT_EQ(256u, catalog_mgr_.GetRootInode());
  EXPECT_EQ(1, catalog_mgr_.statistics().catalog_revision->Get());
}

TEST_F(T_CatalogManager, Statistics) {
  EXPECT_TRUE(catalog_mgr_.Init());
  const Statistics st = catalog_mgr_.statistics();
  EXPECT_EQ(0, st.n_listing->Get());
  EXPECT_EQ(0, st.n_lookup_inode->Get());
  EXPECT_EQ(0, st.n_lookup_path->Get());
  EXPECT_EQ(0, st.n_lookup_path_negative->Get());
  EXPECT_EQ(0, st.n_lookup_xattrs->Get());
  EXPECT_EQ(0, st.n_nested_listing->Get());
}

TEST_F(T_CatalogManager, InodeConfiguration) {
  InodeGenerationAnnotation inode_annotation;
  inode_annotation.IncGeneration(1000);
  catalog_mgr_.SetInodeAnnotation(&inode_annotation);
  EXPECT_TRUE(catalog_mgr_.Init());
  EXPECT_EQ(1000u + 1 + AbstractCatalogManager<MockCatalog>::kInodeOffset,
            catalog_mgr_.GetRootInode());
}

TEST_F(T_CatalogManager, Lookup) {
  DirectoryEntry dirent;
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();

  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir", kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsDirectory());
  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir", kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsDirectory());
  EXPECT_TRUE(catalog_mgr_.LookupPath("/file1", kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsRegular());
  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir/dir/file4", kLookupDefault,
                                      &dirent));
  EXPECT_EQ(2, catalog_mgr_.GetNumCatalogs());

  // The mock has no raw symlink text for the entry it just found
  EXPECT_DEATH(catalog_mgr_.LookupPath("/dir/dir/dir/file4",
                                       kLookupRawSymlink, &dirent),
               ".*");

  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir/dir/dir/dir/file5",
                                      kLookupDefault, &dirent));
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
  EXPECT_FALSE(catalog_mgr_.LookupPath("/nested_not_available",
                                       kLookupDefault, &dirent));
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
  EXPECT_TRUE(catalog_mgr_.LookupPath("/nested", kLookupDefault, &dirent));
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
  EXPECT_TRUE(catalog_mgr_.LookupPath("/nested/file6", kLookupDefault,
                                      &dirent));
  EXPECT_EQ(4, catalog_mgr_.GetNumCatalogs());
}

TEST_F(T_CatalogManager, LongLookup) {
  DirectoryEntry dirent;
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir/dir/dir/dir/file5",
                                      kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsRegular());
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
}

TEST_F(T_CatalogManager, Listing) {
  DirectoryEntryList del;
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();

  EXPECT_FALSE(catalog_mgr_.Listing("/fakepath", &del));
  EXPECT_EQ(0u, del.size());
  del.clear();
  EXPECT_TRUE(catalog_mgr_.Listing("/dir/dir", &del));
  EXPECT_EQ(2u, del.size());
  del.clear();
  EXPECT_TRUE(catalog_mgr_.Listing("/dir/dir/dir", &del));
  EXPECT_EQ(3u, del.size());
  EXPECT_EQ(2, catalog_mgr_.GetNumCatalogs());
  del.clear();
  EXPECT_TRUE(catalog_mgr_.Listing("/dir/dir/dir/dir/dir", &del));
  EXPECT_EQ(1u, del.size());
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());

  EXPECT_EQ(shash::Any(),
            catalog_mgr_.GetNestedCatalogHash(PathString("/file1")));
  // Content-hash equality ignores the suffix: 'C' here, 1 when registered
  const shash::Any hash_nested(
      shash::kSha1, reinterpret_cast<const unsigned char *>(hashes[5]), 'C');
  EXPECT_EQ(hash_nested,
            catalog_mgr_.GetNestedCatalogHash(PathString("/dir/dir/dir")));

  del.clear();
  EXPECT_TRUE(catalog_mgr_.Listing("/nested", &del));
  EXPECT_EQ(1u, del.size());
  EXPECT_EQ(4, catalog_mgr_.GetNumCatalogs());
}

TEST_F(T_CatalogManager, LongListing) {
  DirectoryEntryList del;
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  EXPECT_TRUE(catalog_mgr_.Listing("/dir/dir/dir/dir/dir", &del));
  EXPECT_EQ(1u, del.size());
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
}

TEST_F(T_CatalogManager, FailListing) {
  DirectoryEntryList del;
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());
  EXPECT_FALSE(catalog_mgr_.Listing("/dir/dir/dir/fakedir", &del));
  EXPECT_EQ(0u, del.size());
  EXPECT_EQ(2, catalog_mgr_.GetNumCatalogs());
  EXPECT_FALSE(catalog_mgr_.Listing("/dir/dir/dir/dir/dir/fakedir", &del));
  EXPECT_EQ(0u, del.size());
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
}

TEST_F(T_CatalogManager, Balance) {
  DirectoryEntry dirent;
  ASSERT_TRUE(catalog_mgr_.Init());
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());
  AddTree();
  EXPECT_EQ(0u, catalog_mgr_.GetNumAutogeneratedCatalogs());
  CatalogBalancer<MockCatalogManager> balancer(&catalog_mgr_);
  SetLogVerbosity(kLogLevel0);
  balancer.Balance(NULL);
  SetLogVerbosity(kLogNormal);
  EXPECT_EQ(1u, catalog_mgr_.GetNumAutogeneratedCatalogs());
  // Both marker files of the one new catalog
  EXPECT_EQ(2u, catalog_mgr_.GetNumAddedFiles());
  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir/dir/dir/dir/file5",
                                      kLookupDefault, &dirent));
}

TEST_F(T_CatalogManager, Remount) {
  EXPECT_TRUE(catalog_mgr_.Init());
  const LoadReturn dryrun = catalog_mgr_.RemountDryrun();
  EXPECT_EQ(kLoadUp2Date, dryrun);
  EXPECT_EQ(kLoadUp2Date, catalog_mgr_.Remount());
}

TEST_F(T_CatalogManager, Watermark) {
  DirectoryEntryList ls;
  ASSERT_TRUE(catalog_mgr_.Init());
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());
  AddTree();
  catalog_mgr_.SetCatalogWatermark(2);
  EXPECT_EQ(0, catalog_mgr_.statistics().n_detach_siblings->Get());

  struct {
    const char *path;
    int catalogs;  // -1: not compared
    int detach_passes;
  } const steps[] = {{"/dir/dir/dir", 2, 1},
                     {"/dir/dir/dir/dir/dir", 3, 2},
                     {"/nested", 2, 3},
                     {"/nested", -1, 3}};
  for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    SCOPED_TRACE(steps[i].path);
    EXPECT_TRUE(catalog_mgr_.Listing(steps[i].path, &ls));
    if (steps[i].catalogs >= 0)
      EXPECT_EQ(steps[i].catalogs, catalog_mgr_.GetNumCatalogs());
    EXPECT_EQ(steps[i].detach_passes,
              catalog_mgr_.statistics().n_detach_siblings->Get());
  }
}

}  // namespace catalog
