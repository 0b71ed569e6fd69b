/*
 * Pins down how MockCatalog and its manager behave, so that tests built on them can rely on it.
 * Catalogs are registered by hash or by path in static state, which the fixture resets around each
 * test. The tests go from the registry and its set of deleted hashes to directory records, lookup
 * of nested catalogs, free copies and loading through the manager. Catalogs that are not
 * registered stay with the test, which destroys them before the final count of instances.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "kelvo/catalog_mgr_types.h"
#include "kelvo/statistics.h"
#include "test/common/catalog_mocks.h"

namespace {

// The same seed gives the same hash again, which the double registration test uses to rebuild its
// key.
shash::Any MakeHash(const uint64_t seed) {
  shash::Any hash(shash::kSha1, shash::kSuffixCatalog);
  hash.Randomize(seed);
  return hash;
}

}  // anonymous namespace

class T_MockCatalog : public ::testing::Test {
 protected:
  virtual void SetUp() { MockCatalog::Reset(); }
  virtual void TearDown() {
    MockCatalog::Reset();
    // Read after Reset, since tests may leave registered catalogs behind, as AttachFreely does
    // with root and nested.
    EXPECT_EQ(0, MockCatalog::instances.load());
  }
};

// The deleted set hides an object from lookups by hash, while lookups by path still find it.
TEST_F(T_MockCatalog, RegistryHonoursDeletedSet) {
  const shash::Any hash = MakeHash(1);
  MockCatalog *catalog =
      new MockCatalog("", hash, 4096, 1, 0, true, NULL, NULL);
  MockCatalog::RegisterObject(hash, catalog);
  MockCatalog::RegisterPath("/by/path", catalog);
  EXPECT_TRUE(MockCatalog::Exists(hash));
  EXPECT_EQ(catalog, MockCatalog::Get(hash));

  std::set<shash::Any> deleted;
  deleted.insert(hash);
  // Just the address of a local set is stored, so the pointer is cleared further down while the
  // set still exists.
  MockCatalog::s_deleted_objects = &deleted;
  EXPECT_TRUE(MockCatalog::IsDeleted(hash));
  EXPECT_FALSE(MockCatalog::Exists(hash));
  EXPECT_EQ(NULL, MockCatalog::Get(hash));
  // The explicit std::string selects the lookup by path instead of the one by hash.
  EXPECT_TRUE(MockCatalog::Exists(std::string("/by/path")));
  EXPECT_EQ(catalog, MockCatalog::Get(std::string("/by/path")));

  // A deleted hash may come back; the object in both maps is freed once
  MockCatalog *again = new MockCatalog("", hash, 4096, 2, 0, true, NULL, NULL);
  MockCatalog::RegisterObject(hash, again);
  // With the set gone, the hash leads to the newer catalog and not back to the first one.
  MockCatalog::s_deleted_objects = NULL;
  EXPECT_EQ(again, MockCatalog::Get(hash));
  MockCatalog::UnregisterObjects();
  // Three registrations were made for two catalogs; zero means that both are destroyed.
  EXPECT_EQ(0, MockCatalog::instances.load());
  EXPECT_FALSE(MockCatalog::Exists(hash));
}

namespace {
// Globals, because EXPECT_FATAL_FAILURE runs its statement in a static function that cannot see
// the local variables of the test. The hash is rebuilt by MakeHash(2) for the same reason.
MockCatalog *g_first = NULL;
MockCatalog *g_second = NULL;
}  // anonymous namespace

TEST_F(T_MockCatalog, DoubleRegistrationFails) {
  const shash::Any hash = MakeHash(2);
  g_first = new MockCatalog("", hash, 4096, 1, 0, true, NULL, NULL);
  g_second = new MockCatalog("", hash, 4096, 1, 0, true, NULL, NULL);
  MockCatalog::RegisterObject(MakeHash(2), g_first);
  EXPECT_FATAL_FAILURE(MockCatalog::RegisterObject(MakeHash(2), g_second),
                       "exists already: ");
  EXPECT_EQ(g_first, MockCatalog::Get(hash));
  MockCatalog::RegisterPath("p", g_first);
  EXPECT_FATAL_FAILURE(MockCatalog::RegisterPath("p", g_second),
                       "exists already: p");
  // Both registrations of this catalog were refused, so the registry does not hold it and the test
  // frees it.
  delete g_second;
}

TEST_F(T_MockCatalog, RecordsAndLookups) {
  MockCatalog root("", shash::Any(), 4096, 1, 0, true, NULL, NULL);
  // A null hash given to the constructor is replaced by another value.
  EXPECT_FALSE(root.hash().IsNull());
  MockCatalog nested("/a/b", MakeHash(3), 4096, 1, 0, false, &root, NULL);

  catalog::DirectoryEntry dirent;
  ASSERT_TRUE(nested.LookupPath(PathString("/a/b"), &dirent));
  EXPECT_TRUE(dirent.IsDirectory());
  // The directory bit 040000 plus the permissions 0775.
  EXPECT_EQ(040775u, dirent.mode());
  EXPECT_EQ(4096u, dirent.size());

  catalog::DirectoryEntryList listing;
  // One entry is put in beforehand to show that a listing appends: it stays at 1 when nothing is
  // found and grows to 2 with the file.
  listing.push_back(dirent);
  EXPECT_FALSE(nested.ListingPath(PathString("/a/b"), &listing));
  EXPECT_EQ(1u, listing.size());
  nested.AddFile(MakeHash(4), 10, "/a/b", "f");
  EXPECT_TRUE(nested.ListingPath(PathString("/a/b"), &listing));
  EXPECT_EQ(2u, listing.size());
  EXPECT_TRUE(listing[1].IsRegular());

  shash::Any hash;
  uint64_t size = 0;
  EXPECT_TRUE(root.FindNested(PathString("/a/b"), &hash, &size));
  EXPECT_EQ(nested.hash(), hash);
  EXPECT_EQ(4096u, size);
  // A directory above the mountpoint is not a match; the path has to be the mountpoint itself.
  EXPECT_FALSE(root.FindNested(PathString("/a"), &hash, &size));

  // Referenced objects are cached at the first call
  EXPECT_EQ(2u, nested.GetReferencedObjects().size());
  // The chunk comes after that first call and is not counted, so a test adds its content before
  // asking.
  nested.AddChunk(MakeHash(5), 1);
  EXPECT_EQ(2u, nested.GetReferencedObjects().size());
}

TEST_F(T_MockCatalog, FindSubtreeByWholeComponents) {
  MockCatalog root("", MakeHash(6), 4096, 1, 0, true, NULL, NULL);
  MockCatalog child("/a/b", MakeHash(7), 4096, 1, 0, false, &root, NULL);
  EXPECT_EQ(NULL, root.FindSubtree(PathString("/a/b")));  // not attached
  // Naming a parent in the constructor is not enough for FindSubtree; opening the database
  // attaches the child.
  ASSERT_TRUE(child.OpenDatabase(""));

  // "/a/bc" starts with the characters of "/a/b" but is a sibling of it, so comparing plain
  // prefixes would give a wrong hit.
  const struct {
    const char *path;
    const MockCatalog *expected;
  } cases[] = {{"/a/b", &child}, {"/a/b/c", &child}, {"/a/bc", NULL},
               {"/a", NULL}, {"", NULL}};
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].expected, root.FindSubtree(PathString(cases[i].path)))
        << cases[i].path;
  }
  root.RemoveChild(&child);
  EXPECT_EQ(NULL, root.FindSubtree(PathString("/a/b/c")));
}

TEST_F(T_MockCatalog, AttachFreely) {
  const shash::Any root_hash = MakeHash(8);
  const shash::Any nested_hash = MakeHash(9);
  MockCatalog *root = new MockCatalog("", root_hash, 4096, 1, 0, true);
  MockCatalog *nested =
      new MockCatalog("/n", nested_hash, 4096, 1, 0, false, root);
  MockCatalog::RegisterObject(root_hash, root);
  MockCatalog::RegisterObject(nested_hash, nested);

  // An unregistered hash gives NULL instead of a new catalog.
  EXPECT_EQ(NULL, MockCatalog::AttachFreely("", "", MakeHash(10)));
  MockCatalog *copy = MockCatalog::AttachFreely("", "", root_hash);
  ASSERT_TRUE(copy != NULL);
  EXPECT_NE(root, copy);
  // The registered root, the nested catalog and the copy. The copy is not registered and is
  // deleted by the caller.
  EXPECT_EQ(3, MockCatalog::instances.load());
  EXPECT_EQ(root_hash, copy->hash());
  EXPECT_EQ(1u, copy->ListNestedCatalogs().size());
  EXPECT_FALSE(copy->OwnsDatabaseFile());
  delete copy;

  MockCatalog *nested_copy =
      MockCatalog::AttachFreely("/n", "", nested_hash, root, true);
  ASSERT_TRUE(nested_copy != NULL);
  EXPECT_EQ(root, nested_copy->parent());
  delete nested_copy;
  EXPECT_DEATH(MockCatalog::AttachFreely("/n", "", nested_hash),
               "catalog->IsRoot\\(\\) \\|\\| is_not_root");
}

TEST_F(T_MockCatalog, ManagerLoadsEachMountpointOnce) {
  perf::Statistics statistics;
  catalog::MockCatalogManager catalog_mgr(&statistics);
  catalog::CatalogContext ctx(MakeHash(11), PathString("/x"));
  EXPECT_EQ(catalog::kLoadNew, catalog_mgr.LoadCatalogByHash(&ctx));
  // The second load of the same mountpoint reports the catalog as current and creates no further
  // instance.
  EXPECT_EQ(catalog::kLoadUp2Date, catalog_mgr.LoadCatalogByHash(&ctx));
  EXPECT_EQ(1, MockCatalog::instances.load());
  ASSERT_EQ(1u, catalog_mgr.GetCatalogsNeverHandedOut().size());
  // Nothing took over the loaded catalog, so the test destroys it.
  delete catalog_mgr.GetCatalogsNeverHandedOut()[0];
}
