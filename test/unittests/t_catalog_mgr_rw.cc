#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/compression/compression.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"

namespace catalog {

namespace {

const char *g_hashes[] = {
    "b026324c6904b2a9cb4b88d6d61c81d100000000",
    "26ab0db90d72e28ad0ba1e22ee51051000000000",
    "6d7fce9fee471194aa8b5b6e47267f0300000000",
    "48a24b70a0b376535542b996af51739800000000",
    "1dcca23355272056f04fe8bf20edfce000000000",
    "e4f6c0c1bd3b6ffd0b2a5d74cf7bf80200000000",
    "a34b51ff1b544f7f8d14e0fa5141830f00000000",
    "6521257477da480594743cb7b24535ff00000000",
};
const size_t g_file_size = 4096;

DirSpec MakeBaseSpec() {
  DirSpec spec;
  EXPECT_TRUE(spec.AddDirectory("dir", "", g_file_size));
  EXPECT_TRUE(spec.AddFile("file1", "dir", g_hashes[0], g_file_size));
  EXPECT_TRUE(spec.AddDirectory("dir", "dir", g_file_size));
  EXPECT_TRUE(spec.AddDirectory("dir2", "dir", g_file_size));
  EXPECT_TRUE(spec.AddDirectory("dir3", "dir", g_file_size));
  EXPECT_TRUE(spec.AddFile("file3", "", g_hashes[2], g_file_size));
  EXPECT_TRUE(spec.AddFile("file2", "dir/dir", g_hashes[1], g_file_size));
  EXPECT_TRUE(spec.AddFile("file2", "dir/dir2", g_hashes[3], g_file_size));
  EXPECT_TRUE(spec.AddFile("file2", "dir/dir3", g_hashes[4], g_file_size));
  EXPECT_TRUE(spec.AddDirectory("dir", "dir/dir", g_file_size));
  EXPECT_TRUE(spec.AddDirectory("dir", "dir/dir/dir", g_file_size));
  EXPECT_TRUE(spec.AddFile("file1", "dir/dir/dir/dir", g_hashes[0], g_file_size));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir/dir"));
  EXPECT_TRUE(spec.AddDirectory("sub1", "dir/dir/dir", g_file_size));
  EXPECT_TRUE(spec.AddFile("file1", "dir/dir/dir/sub1", g_hashes[6], g_file_size));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir/dir/sub1"));
  EXPECT_TRUE(spec.AddDirectory("sub2", "dir/dir/dir", g_file_size));
  EXPECT_TRUE(spec.AddFile("file2", "dir/dir/dir/sub2", g_hashes[7], g_file_size));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir/dir/sub2"));
  return spec;
}

std::vector<std::string> *g_log_lines = NULL;
void CollectLog(const LogSource /*source*/, const int /*mask*/,
                const char *msg) {
  if (g_log_lines != NULL) g_log_lines->push_back(msg);
}

// Records every log line while it lives.
class LogCapture {
 public:
  LogCapture() {
    g_log_lines = &lines_;
    SetAltLogFunc(CollectLog);
  }
  ~LogCapture() {
    SetAltLogFunc(NULL);
    g_log_lines = NULL;
  }
  bool Contains(const std::string &part) const {
    for (unsigned i = 0; i < lines_.size(); ++i)
      if (lines_[i].find(part) != std::string::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> lines_;
};

DirectoryEntryBase MakeFile(const std::string &name, uint64_t size,
                            unsigned seed) {
  shash::Any hash(shash::kSha1);
  hash.Randomize(seed);
  return DirectoryEntryTestFactory::RegularFile(name, size, hash);
}

DirectoryEntryBase MakeDir(const std::string &name) {
  return DirectoryEntryTestFactory::Directory(name, 4096);
}

}  // anonymous namespace

class T_CatalogMgrRw : public ::testing::Test {
 protected:
  virtual void SetUp() {}
  virtual void TearDown() {}
};

TEST_F(T_CatalogMgrRw, CloneTreeFailSlow) {
  CatalogTestTool tester("clone_tree_fail_slow");
  EXPECT_TRUE(tester.Init());
  const DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(tester.ApplyAtRootHash(tester.manifest()->catalog_hash(), spec));
  WritableCatalogManager *catalog_mgr = tester.catalog_mgr();

  const struct {
    const char *from;
    const char *to;
  } refused[] = {
      {"", ""},          {"", "clone"},          {"dir", ""},
      {"dir", "dir"},    {"dir", "dir/clone"},   {"void", "clone"},
      {"dir/file1", "clone"}, {"dir", "void/clone"}, {"dir/dir", "dir/dir2"},
  };
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
    EXPECT_ANY_THROW(catalog_mgr->CloneTree(refused[i].from, refused[i].to))
        << refused[i].from << " -> " << refused[i].to;
  }
  // Nothing of the refused requests reached the tree.
  DirectoryEntry dirent;
  EXPECT_FALSE(catalog_mgr->LookupPath("/clone", kLookupDefault, &dirent));
  EXPECT_FALSE(catalog_mgr->LookupPath("/dir/clone", kLookupDefault, &dirent));
  EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir2/file2", kLookupDefault, &dirent));
  EXPECT_EQ(g_hashes[3], dirent.checksum().ToString());
}

TEST_F(T_CatalogMgrRw, CloneTree) {
  CatalogTestTool tester("clone_tree");
  EXPECT_TRUE(tester.Init());
  const DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(tester.ApplyAtRootHash(tester.manifest()->catalog_hash(), spec));
  WritableCatalogManager *catalog_mgr = tester.catalog_mgr();

  catalog_mgr->CloneTree("dir", "clone");

  DirectoryEntry dirent;
  EXPECT_TRUE(catalog_mgr->LookupPath("/clone/dir/dir/dir/file1",
                                      kLookupDefault, &dirent));
  EXPECT_EQ(g_hashes[0], dirent.checksum().ToString());
  EXPECT_EQ(g_file_size, dirent.size());

  EXPECT_TRUE(catalog_mgr->LookupPath("/clone/dir/dir", kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsNestedCatalogRoot());
  EXPECT_TRUE(catalog_mgr->LookupPath("/clone/dir/dir/sub1/file1",
                                      kLookupDefault, &dirent));
  EXPECT_EQ(g_hashes[6], dirent.checksum().ToString());
  EXPECT_TRUE(catalog_mgr->IsTransitionPoint("clone/dir/dir/sub2"));
  // The source is unchanged.
  EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir/dir/dir/file1", kLookupDefault,
                                      &dirent));
}

TEST_F(T_CatalogMgrRw, SwapNestedCatalog) {
  CatalogTestTool tester("swap_nested_catalog");
  EXPECT_TRUE(tester.Init());
  const DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(tester.ApplyAtRootHash(tester.manifest()->catalog_hash(), spec));
  WritableCatalogManager *catalog_mgr = tester.catalog_mgr();

  PathString path;
  shash::Any sub1_hash, sub2_hash;
  uint64_t sub1_size = 0, sub2_size = 0;
  EXPECT_TRUE(catalog_mgr->LookupNested(PathString("/dir/dir/dir/sub1"), &path,
                                        &sub1_hash, &sub1_size));
  EXPECT_TRUE(catalog_mgr->LookupNested(PathString("/dir/dir/dir/sub2"), &path,
                                        &sub2_hash, &sub2_size));

  catalog_mgr->DetachNested();
  catalog_mgr->SwapNestedCatalog("dir/dir/dir/sub1", sub1_hash, sub1_size);
  DirectoryEntry dirent;
  EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir/dir/sub1/file1", kLookupDefault,
                                      &dirent));
  EXPECT_EQ(g_hashes[6], dirent.checksum().ToString());

  catalog_mgr->DetachNested();
  catalog_mgr->SwapNestedCatalog("dir/dir/dir/sub1", sub2_hash, sub2_size);
  catalog_mgr->SwapNestedCatalog("dir/dir/dir/sub2", sub1_hash, sub1_size);
  EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir/dir/sub1/file2", kLookupDefault,
                                      &dirent));
  EXPECT_EQ(g_hashes[7], dirent.checksum().ToString());
  EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir/dir/sub2/file1", kLookupDefault,
                                      &dirent));
  EXPECT_EQ(g_hashes[6], dirent.checksum().ToString());
}

TEST_F(T_CatalogMgrRw, SwapNestedCatalogFailSlow) {
  CatalogTestTool tester("swap_nested_catalog_fail_slow");
  EXPECT_TRUE(tester.Init());
  const DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(tester.ApplyAtRootHash(tester.manifest()->catalog_hash(), spec));
  WritableCatalogManager *catalog_mgr = tester.catalog_mgr();

  PathString path;
  shash::Any sub1_hash, sub2_hash;
  uint64_t sub1_size = 0, sub2_size = 0;
  EXPECT_TRUE(catalog_mgr->LookupNested(PathString("/dir/dir/dir/sub1"), &path,
                                        &sub1_hash, &sub1_size));
  EXPECT_TRUE(catalog_mgr->LookupNested(PathString("/dir/dir/dir/sub2"), &path,
                                        &sub2_hash, &sub2_size));
  const shash::Any subX_hash(
      shash::kMd5, shash::HexPtr("3e25960a79dbc69b674cd4ec67a72c62"),
      shash::kSuffixCatalog);

  catalog_mgr->DetachNested();
  EXPECT_ANY_THROW(
      catalog_mgr->SwapNestedCatalog("no/such/dir/sub1", sub1_hash, sub1_size));
  catalog_mgr->DetachNested();
  EXPECT_ANY_THROW(
      catalog_mgr->SwapNestedCatalog("dir/dir", sub1_hash, sub1_size));

  EXPECT_TRUE(catalog_mgr->LookupNested(PathString("/dir/dir/dir/sub1"), &path,
                                        &sub1_hash, &sub1_size));
  catalog_mgr->RemoveFile("dir/dir/dir/sub1/file1");
  EXPECT_ANY_THROW(
      catalog_mgr->SwapNestedCatalog("dir/dir/dir/sub1", sub1_hash, sub1_size));

  catalog_mgr->DetachNested();
  EXPECT_ANY_THROW(
      catalog_mgr->SwapNestedCatalog("dir/dir/dir/sub1", subX_hash, 42));

  // Every refusal released the sync lock: the manager still edits.
  catalog_mgr->SwapNestedCatalog("dir/dir/dir/sub1", sub2_hash, sub2_size);
  DirectoryEntry dirent;
  EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir/dir/sub1/file2", kLookupDefault,
                                      &dirent));
}

TEST_F(T_CatalogMgrRw, GraftNestedCatalog) {
  CatalogTestTool tester("graft_nested_catalog");
  EXPECT_TRUE(tester.Init());
  const DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(tester.ApplyAtRootHash(tester.manifest()->catalog_hash(), spec));
  WritableCatalogManager *catalog_mgr = tester.catalog_mgr();

  PathString path;
  shash::Any sub1_hash, check_hash;
  uint64_t sub1_size = 0, check_size = 0;
  EXPECT_TRUE(catalog_mgr->LookupNested(PathString("/dir/dir/dir/sub1"), &path,
                                        &sub1_hash, &sub1_size));
  catalog_mgr->RemoveNestedCatalog("dir/dir/dir/sub1", true);
  catalog_mgr->RemoveDirectory("dir/dir/dir/sub1");
  catalog_mgr->GraftNestedCatalog("dir/dir/dir/sub1", sub1_hash, sub1_size);

  DirectoryEntry dirent;
  EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir/dir/sub1/file1", kLookupDefault,
                                      &dirent));
  EXPECT_EQ(g_hashes[6], dirent.checksum().ToString());
  EXPECT_TRUE(catalog_mgr->LookupNested(PathString("/dir/dir/dir/sub1"), &path,
                                        &check_hash, &check_size));
  EXPECT_EQ(sub1_hash, check_hash);
  EXPECT_EQ(sub1_size, check_size);
}

TEST_F(T_CatalogMgrRw, GraftNestedCatalogFail) {
  CatalogTestTool tester("graft_nested_catalog_fail_slow");
  EXPECT_TRUE(tester.Init());
  const DirSpec spec = MakeBaseSpec();
  EXPECT_TRUE(tester.ApplyAtRootHash(tester.manifest()->catalog_hash(), spec));
  WritableCatalogManager *catalog_mgr = tester.catalog_mgr();

  PathString path;
  shash::Any sub1_hash, sub2_hash;
  uint64_t sub1_size = 0, sub2_size = 0;
  EXPECT_TRUE(catalog_mgr->LookupNested(PathString("/dir/dir/dir/sub1"), &path,
                                        &sub1_hash, &sub1_size));
  EXPECT_TRUE(catalog_mgr->LookupNested(PathString("/dir/dir/dir/sub2"), &path,
                                        &sub2_hash, &sub2_size));

  EXPECT_ANY_THROW(
      catalog_mgr->GraftNestedCatalog("dir/dir/dir/sub1", sub1_hash, sub1_size));
  catalog_mgr->RemoveNestedCatalog("dir/dir/dir/sub1", true);
  catalog_mgr->RemoveDirectory("dir/dir/dir/sub1");
  EXPECT_ANY_THROW(
      catalog_mgr->GraftNestedCatalog("dir/dir/dir/sub1", sub2_hash, sub2_size));

  // Still the mountpoint of a nested catalog: refused, nothing changes.
  EXPECT_ANY_THROW(catalog_mgr->RemoveDirectory("dir/dir/dir"));
  EXPECT_TRUE(catalog_mgr->IsTransitionPoint("dir/dir/dir"));

  catalog_mgr->RemoveNestedCatalog("dir/dir/dir", false);
  catalog_mgr->RemoveDirectory("dir/dir/dir");
  EXPECT_ANY_THROW(
      catalog_mgr->GraftNestedCatalog("dir/dir/dir/sub1", sub1_hash, sub1_size));
  DirectoryEntry dirent;
  EXPECT_FALSE(catalog_mgr->LookupPath("/dir/dir/dir", kLookupDefault, &dirent));
  EXPECT_FALSE(
      catalog_mgr->LookupPath("/dir/dir/dir/sub2/file2", kLookupDefault, &dirent));
}

}  // namespace catalog
