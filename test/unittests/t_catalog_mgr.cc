/*
 * Checks how a catalog manager serves paths from a tree of nested catalogs that it attaches on
 * demand. The tests take a manager through Init, then look-ups, listings and remounts, and compare
 * the number of attached catalogs after a step to tell what that step mounted or detached. The
 * first fixture builds its tree from mock catalogs and settles ownership by a global instance
 * count; the second writes real catalog files into a sandbox and maps hashes to file paths. Small
 * manager subclasses replace the root, load and create steps to bring about new roots, failures,
 * exceptions and load counts. A separate test damages a repository through a test tool and runs
 * write operations on it.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/catalog.h"
#include "kelvo/catalog_balancer.h"
#include "kelvo/catalog_mgr.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_mocks.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"

namespace catalog {

// Holds one mock manager and the tree that AddTree registers with it. A test has to call Init
// itself before AddTree, because AddTree fetches the root catalog first. Tests that need a manager
// of another class create it locally and leave catalog_mgr_ without Init.
class T_CatalogManager : public ::testing::Test {
 public:
  // AddTree uses entries 0 to 4 as content hashes of file1 to file5, entry 5 as the hash of the
  // catalog at /dir/dir/dir and entry 6 for file6.
  static const char *const hashes[];

  T_CatalogManager()
      : catalog_mgr_(&statistics_), n1_(NULL), n2_(NULL), n3_(NULL) {
    // The mock's static state, such as the instance count that the destructor compares, is shared
    // by the tests of one process, so it has to be reset before a test creates its first catalog.
    MockCatalog::ResetGlobalState();
  }

  // Runs while catalog_mgr_ is still alive, since members are destroyed after this body. If a test
  // attached just the root and n1_, then n2_ and n3_ are deleted here and the instance count must
  // be 2, the same as GetNumCatalogs. A higher count means that a detached or failed catalog was
  // not freed.
  ~T_CatalogManager() {
    // The manager frees every catalog it was handed; the rest are ours.
    const std::vector<MockCatalog *> unused =
        catalog_mgr_.GetCatalogsNeverHandedOut();
    for (unsigned i = 0; i < unused.size(); ++i) delete unused[i];
    // What is left alive is exactly what the manager still has attached
    EXPECT_EQ(catalog_mgr_.GetNumCatalogs(), MockCatalog::instances.load());
  }

  // Passes the characters of the string as the digest bytes; they are not parsed as hexadecimal
  // digits. A SHA-1 digest has 20 bytes, so two entries that differ only behind their 20th
  // character would not give different hashes.
  static shash::Any TableHash(const unsigned i) {
    return shash::Any(shash::kSha1,
                      reinterpret_cast<const unsigned char *>(hashes[i]),
                      static_cast<shash::Suffix>(1));
  }

  void AddTree() { AddTree(&catalog_mgr_); }

  // Creates three nested catalogs in the shape root > n1 (/dir/dir/dir) > n2
  // (/dir/dir/dir/dir/dir) and root > n3 (/nested). It registers them but attaches none, so the
  // manager still counts one catalog afterwards. A failing ASSERT in here leaves just this helper,
  // and the calling test goes on.
  void AddTree(MockCatalogManager *catalog_mgr) {
    MockCatalog *root = catalog_mgr->RetrieveRootCatalog();
    ASSERT_TRUE(root != NULL);
    // The arguments end with parent path and name, so this is the entry of the root directory
    // itself. Entries added with a null hash act as directories and those with a TableHash as
    // regular files, which the Lookup test relies on.
    root->AddFile(shash::Any(), 4096, "", "");
    root->AddFile(shash::Any(), 4096, "", "dir");
    root->AddFile(TableHash(0), 4096, "", "file1");
    root->AddFile(shash::Any(), 4096, "/dir", "dir");
    root->AddFile(TableHash(1), 4096, "/dir/dir", "file2");
    // The place where n1 is mounted needs an entry in the parent catalog too. It makes the listing
    // of /dir/dir two entries long: file2 and this directory.
    root->AddFile(shash::Any(), 4096, "/dir/dir", "dir");

    // The fourth argument is the revision, and the flag before the parent is true for root
    // catalogs. Size 4096 and TableHash(5) come back later from LookupNested and
    // GetNestedCatalogHash.
    MockCatalog *n1 = new MockCatalog("/dir/dir/dir", TableHash(5), 4096, 1,
                                      0, false, root, NULL);
    ASSERT_TRUE(n1 != NULL);
    n1->AddFile(TableHash(2), 4096, "/dir/dir/dir", "file3");
    n1->AddFile(TableHash(3), 4096, "/dir/dir/dir", "file4");
    n1->AddFile(shash::Any(), 4096, "/dir/dir/dir", "dir");
    n1->AddFile(shash::Any(), 4096, "/dir/dir/dir/dir", "dir");
    // Constructing a catalog with a parent pointer does not attach it; the manager still knows
    // just the root.
    ASSERT_EQ(1, catalog_mgr->GetNumCatalogs());

    // The parent is n1, not the root, so reaching file5 takes two mounts, first n1 and then this
    // one.
    MockCatalog *n2 = new MockCatalog("/dir/dir/dir/dir/dir", shash::Any(),
                                      4096, 1, 0, false, n1, NULL);
    n2->AddFile(TableHash(4), 4096, "/dir/dir/dir/dir/dir", "file5");
    ASSERT_EQ(1, catalog_mgr->GetNumCatalogs());

    root->AddFile(shash::Any(), 4096, "", "nested");
    MockCatalog *n3 = new MockCatalog("/nested", shash::Any(), 4096, 1, 0,
                                      false, root, NULL);
    ASSERT_TRUE(n3 != NULL);
    n3->AddFile(TableHash(6), 4096, "/nested", "file6");

    // Registration makes the catalogs available for a later mount. The objects belong to the
    // manager once it has handed them out for mounting; until then the test has to free them, as
    // the destructor does.
    catalog_mgr->RegisterNewCatalog(n1);
    catalog_mgr->RegisterNewCatalog(n2);
    catalog_mgr->RegisterNewCatalog(n3);
    n1_ = n1;
    n2_ = n2;
    n3_ = n3;
  }

 protected:
  // Declared ahead of catalog_mgr_, which gets its address in the constructor: members are built
  // in this order and destroyed in reverse, so the counters outlive the manager.
  perf::Statistics statistics_;
  MockCatalogManager catalog_mgr_;
  // The nested catalogs of the last AddTree
  MockCatalog *n1_;
  MockCatalog *n2_;
  MockCatalog *n3_;
};

// The order is fixed by the indices in AddTree and in the Listing test, which builds its expected
// hash from entry 5. New entries belong at the end.
const char *const T_CatalogManager::hashes[] = {
    "b026324c6904b2a9cb4b88d6d61c81d1000000",
    "26ab0db90d72e28ad0ba1e22ee510510000000",
    "6d7fce9fee471194aa8b5b6e47267f03000000",
    "48a24b70a0b376535542b996af517398000000",
    "1dcca23355272056f04fe8bf20edfce0000000",
    "11111111111111111111111111111111111111",
    "11111111111111111111111111111111111000"};

// State right after Init, with just the mock root attached: revision 1, and the revision counter
// in the statistics agrees with GetRevision.
TEST_F(T_CatalogManager, InitialConfiguration) {
  EXPECT_TRUE(catalog_mgr_.Init());
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());
  EXPECT_EQ(1u, catalog_mgr_.GetRevision());
  EXPECT_FALSE(catalog_mgr_.volatile_flag());
  EXPECT_EQ(0u, catalog_mgr_.GetTTL());
  // Without an annotation no generation is added. By the sum that InodeConfiguration checks,
  // generation + 1 + kInodeOffset, a root inode of 256 means an offset of 255.
  EXPECT_EQ(256u, catalog_mgr_.GetRootInode());
  EXPECT_EQ(1, catalog_mgr_.statistics().catalog_revision->Get());
}

// Attaching the root during Init must not count as a look-up or a listing, so that the counters
// reflect requests alone.
TEST_F(T_CatalogManager, Statistics) {
  EXPECT_TRUE(catalog_mgr_.Init());
  // This copies a set of pointers to counters, not their values. A copy taken early therefore
  // still reads the current numbers later, which LookupCounters makes use of.
  const Statistics st = catalog_mgr_.statistics();
  EXPECT_EQ(0, st.n_listing->Get());
  EXPECT_EQ(0, st.n_lookup_inode->Get());
  EXPECT_EQ(0, st.n_lookup_path->Get());
  EXPECT_EQ(0, st.n_lookup_path_negative->Get());
  EXPECT_EQ(0, st.n_lookup_xattrs->Get());
  EXPECT_EQ(0, st.n_nested_listing->Get());
}

// The annotation has to be set before Init, because the root gets its inodes there. With
// generation 1000 the root inode moves up by exactly 1000 compared to InitialConfiguration.
TEST_F(T_CatalogManager, InodeConfiguration) {
  InodeGenerationAnnotation inode_annotation;
  inode_annotation.IncGeneration(1000);
  catalog_mgr_.SetInodeAnnotation(&inode_annotation);
  EXPECT_TRUE(catalog_mgr_.Init());
  EXPECT_EQ(1000u + 1 + AbstractCatalogManager<MockCatalog>::kInodeOffset,
            catalog_mgr_.GetRootInode());
}

// Follows the number of attached catalogs through a series of look-ups. The steps build on each
// other: a catalog mounted by one look-up stays attached for the next, so moving a line changes
// the expected counts.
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
  // The paths before file4 were answered by the root. file4 lies in n1, so this look-up attached
  // one catalog.
  EXPECT_EQ(2, catalog_mgr_.GetNumCatalogs());

  // The mock has no raw symlink text for the entry it just found
  EXPECT_DEATH(catalog_mgr_.LookupPath("/dir/dir/dir/file4",
                                       kLookupRawSymlink, &dirent),
               ".*");

  // The death test above runs its statement in a child process, so it leaves this manager as it
  // was. The step from 2 to 3 catalogs comes from mounting n2 here.
  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir/dir/dir/dir/file5",
                                      kLookupDefault, &dirent));
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
  // The path begins with the text /nested but is a different name. Mountpoints have to match whole
  // path components; a plain prefix comparison would mount n3 here and raise the count to 4.
  EXPECT_FALSE(catalog_mgr_.LookupPath("/nested_not_available",
                                       kLookupDefault, &dirent));
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
  // The mountpoint has an entry in the root catalog, which is enough to answer a default look-up.
  // The nested catalog stays unmounted until something below it is asked for.
  EXPECT_TRUE(catalog_mgr_.LookupPath("/nested", kLookupDefault, &dirent));
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
  EXPECT_TRUE(catalog_mgr_.LookupPath("/nested/file6", kLookupDefault,
                                      &dirent));
  EXPECT_EQ(4, catalog_mgr_.GetNumCatalogs());
}

// The first request already goes to the deepest catalog. One call has to mount n1 and then n2,
// since n2 is known only to n1, and the count goes from 1 to 3.
TEST_F(T_CatalogManager, LongLookup) {
  DirectoryEntry dirent;
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir/dir/dir/dir/file5",
                                      kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsRegular());
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
}

// Listing a mountpoint needs the content of the nested catalog, so unlike a look-up of the same
// path it mounts that catalog. The expected sizes count direct children.
TEST_F(T_CatalogManager, Listing) {
  DirectoryEntryList del;
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();

  // The mock catalog reports an unknown directory as a failed listing. Real catalog files behave
  // differently: in NestedRowsOutsideTheirCatalog the same kind of request succeeds with an empty
  // list.
  EXPECT_FALSE(catalog_mgr_.Listing("/fakepath", &del));
  EXPECT_EQ(0u, del.size());
  del.clear();
  EXPECT_TRUE(catalog_mgr_.Listing("/dir/dir", &del));
  EXPECT_EQ(2u, del.size());
  del.clear();
  EXPECT_TRUE(catalog_mgr_.Listing("/dir/dir/dir", &del));
  // file3, file4 and dir. The directory one level further down belongs to the listing of
  // /dir/dir/dir/dir.
  EXPECT_EQ(3u, del.size());
  EXPECT_EQ(2, catalog_mgr_.GetNumCatalogs());
  del.clear();
  EXPECT_TRUE(catalog_mgr_.Listing("/dir/dir/dir/dir/dir", &del));
  EXPECT_EQ(1u, del.size());
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());

  // A path that is no nested catalog mountpoint yields the null hash instead of an error.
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

// Listing counterpart of LongLookup: one call on a tree with just the root attached mounts both
// catalogs on the way down.
TEST_F(T_CatalogManager, LongListing) {
  DirectoryEntryList del;
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  EXPECT_TRUE(catalog_mgr_.Listing("/dir/dir/dir/dir/dir", &del));
  EXPECT_EQ(1u, del.size());
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
}

// A listing that fails in the end still attaches the catalogs it passes on its way. The missing
// directory below n1 takes the count to 2, and the one below n2 takes it to 3.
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

// Lets the balancer split the tree and checks the outcome through the mock's records: one
// generated catalog and the two marker files added with it.
TEST_F(T_CatalogManager, Balance) {
  DirectoryEntry dirent;
  ASSERT_TRUE(catalog_mgr_.Init());
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());
  AddTree();
  EXPECT_EQ(0u, catalog_mgr_.GetNumAutogeneratedCatalogs());
  CatalogBalancer<MockCatalogManager> balancer(&catalog_mgr_);
  // Log verbosity is global to the process, so the normal level has to come back right after
  // Balance; otherwise later tests would run with the reduced level.
  SetLogVerbosity(kLogLevel0);
  balancer.Balance(NULL);
  SetLogVerbosity(kLogNormal);
  EXPECT_EQ(1u, catalog_mgr_.GetNumAutogeneratedCatalogs());
  // Both marker files of the one new catalog
  EXPECT_EQ(2u, catalog_mgr_.GetNumAddedFiles());
  // Balancing moves entries between catalogs but must keep paths valid, also those below a nested
  // catalog that existed before.
  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir/dir/dir/dir/file5",
                                      kLookupDefault, &dirent));
}

// The mock offers no new root by itself. The dry run and the real remount must agree that the
// attached revision is current.
TEST_F(T_CatalogManager, Remount) {
  EXPECT_TRUE(catalog_mgr_.Init());
  const LoadReturn dryrun = catalog_mgr_.RemountDryrun();
  EXPECT_EQ(kLoadUp2Date, dryrun);
  EXPECT_EQ(kLoadUp2Date, catalog_mgr_.Remount());
}

// Checks when the manager gives up catalogs to stay near its watermark, and that a pass never
// detaches a catalog that the requested path still needs.
TEST_F(T_CatalogManager, Watermark) {
  DirectoryEntryList ls;
  ASSERT_TRUE(catalog_mgr_.Init());
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());
  AddTree();
  // Set after Init and before the first nested mount, so the three mounts below are each checked
  // against a limit of 2.
  catalog_mgr_.SetCatalogWatermark(2);
  EXPECT_EQ(0, catalog_mgr_.statistics().n_detach_siblings->Get());

  // Step by step: n1 brings the count to 2 and causes a pass that finds nothing to detach. n2
  // brings it to 3, and n1 has to stay as its parent. n3 is a sibling of n1, so n1 goes together
  // with n2, which leaves the root and n3. The last step finds n3 attached, mounts nothing and
  // causes no further pass.
  struct {
    const char *path;
    int catalogs;  // -1: not compared
    int detach_passes;
  } const steps[] = {{"/dir/dir/dir", 2, 1},
                     {"/dir/dir/dir/dir/dir", 3, 2},
                     {"/nested", 2, 3},
                     {"/nested", -1, 3}};
  // The trace names the path in a failure message, since the expectations share the same source
  // lines for the four steps.
  for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    SCOPED_TRACE(steps[i].path);
    EXPECT_TRUE(catalog_mgr_.Listing(steps[i].path, &ls));
    if (steps[i].catalogs >= 0) {
      EXPECT_EQ(steps[i].catalogs, catalog_mgr_.GetNumCatalogs());
    }
    EXPECT_EQ(steps[i].detach_passes,
              catalog_mgr_.statistics().n_detach_siblings->Get());
  }
}

}  // namespace catalog

namespace catalog {

namespace {

// Offers a new root revision on demand; its catalog can be made unopenable.
class RemountingCatalogManager : public MockCatalogManager {
 public:
  // Starts with kLoadUp2Date, for which the class behaves like its base. Init therefore gets the
  // normal mock root, and a test changes the answer afterwards.
  explicit RemountingCatalogManager(perf::Statistics *statistics)
      : MockCatalogManager(statistics),
        root_answer_(kLoadUp2Date),
        new_root_fails_open_(false) {}

  // Takes effect with the next RemountDryrun or Remount. With fails_open the new root can still be
  // announced and loaded, and the failure comes when the manager opens it.
  void OfferNewRoot(const bool fails_open) {
    root_answer_ = kLoadNew;
    new_root_fails_open_ = fails_open;
    new_root_hash_ = shash::Any(shash::kSha1);
    // The seed is fixed, so the hash is the same in each run. It has to differ from the hash of
    // the attached root, because IsNewRoot tells the two apart by it.
    new_root_hash_.Randomize(42);
  }
  // Suited to failure codes. It leaves new_root_hash_ alone, so kLoadNew needs OfferNewRoot
  // instead, which also sets the hash.
  void AnswerRootContext(const LoadReturn answer) { root_answer_ = answer; }

  // For answers other than kLoadUp2Date the context is filled with the root mountpoint and the new
  // hash, then the chosen code is returned, so failure codes arrive with a filled context as well.
  virtual LoadReturn GetNewRootCatalogContext(CatalogContext *result) {
    if (root_answer_ == kLoadUp2Date)
      return MockCatalogManager::GetNewRootCatalogContext(result);
    result->SetMountpoint(PathString("", 0));
    result->SetHash(new_root_hash_);
    return root_answer_;
  }
  // No file stands behind the new root. The load step just reports success, and CreateCatalog
  // supplies the object. Other catalogs take the base class's way.
  virtual LoadReturn LoadCatalogByHash(CatalogContext *ctx) {
    if (IsNewRoot(ctx->mountpoint(), ctx->hash())) return kLoadNew;
    return MockCatalogManager::LoadCatalogByHash(ctx);
  }
  // Builds the new root at the moment the manager asks for it. The object passes to the manager,
  // which also has to free it when opening fails; RemountKeepsTreeWhenNewRootFails counts
  // instances to prove that.
  virtual MockCatalog *CreateCatalog(const PathString &mountpoint,
                                     const shash::Any &catalog_hash,
                                     MockCatalog *parent_catalog) {
    if (!IsNewRoot(mountpoint, catalog_hash)) {
      return MockCatalogManager::CreateCatalog(mountpoint, catalog_hash,
                                               parent_catalog);
    }
    // Revision 2 sets it apart from the mock's first root, which has revision 1. As a root it has
    // no parent.
    MockCatalog *new_root =
        new MockCatalog("", catalog_hash, 4096, 2, 0, true, NULL, NULL);
    new_root->set_fail_open(new_root_fails_open_);
    return new_root;
  }

 private:
  // Three conditions together: an offer is active, the place is the root, and the hash is the
  // offered one. Nested catalogs have a non-empty mountpoint, and the old root has another hash,
  // so both stay with the base class.
  bool IsNewRoot(const PathString &mountpoint, const shash::Any &hash) const {
    return (root_answer_ == kLoadNew) && mountpoint.IsEmpty() &&
           (hash == new_root_hash_);
  }

  LoadReturn root_answer_;
  bool new_root_fails_open_;
  shash::Any new_root_hash_;
};

// Frees what the fixture would free for its own manager.
void FreeNeverHandedOut(const MockCatalogManager &catalog_mgr) {
  // Has to run while the manager exists, since it is the one that knows which registered catalogs
  // were not used. The attached ones are freed by the manager's own destructor afterwards.
  const std::vector<MockCatalog *> unused =
      catalog_mgr.GetCatalogsNeverHandedOut();
  for (unsigned i = 0; i < unused.size(); ++i) delete unused[i];
}

}  // anonymous namespace

// Replaces a tree of two attached catalogs by a new root and checks that inodes handed out before
// cannot come up again with another meaning.
TEST_F(T_CatalogManager, RemountNewRoot) {
  // Declared outside the block, because the manager keeps using the annotation and must be gone
  // before it.
  InodeGenerationAnnotation annotation;
  {
    perf::Statistics statistics;
    RemountingCatalogManager catalog_mgr(&statistics);
    catalog_mgr.SetInodeAnnotation(&annotation);
    ASSERT_TRUE(catalog_mgr.Init());
    AddTree(&catalog_mgr);
    DirectoryEntry dirent;
    EXPECT_TRUE(catalog_mgr.LookupPath("/dir/dir/dir/file4", kLookupDefault,
                                       &dirent));
    EXPECT_EQ(2, catalog_mgr.GetNumCatalogs());
    // The gauge marks how far inodes were handed out for the old tree, here for the root and n1.
    // Read it before the remount, which starts the count over.
    const uint64_t old_gauge = catalog_mgr.inode_gauge();

    catalog_mgr.OfferNewRoot(false);
    EXPECT_EQ(kLoadNew, catalog_mgr.RemountDryrun());
    EXPECT_EQ(kLoadNew, catalog_mgr.Remount());
    // The nested catalog mounted from the old root is detached with it; the new root starts
    // without nested catalogs.
    EXPECT_EQ(1, catalog_mgr.GetNumCatalogs());
    EXPECT_EQ(2u, catalog_mgr.GetRevision());
    EXPECT_EQ(2, catalog_mgr.statistics().catalog_revision->Get());
    // Inodes of the new generation lie above all earlier ones
    EXPECT_EQ(old_gauge, annotation.GetGeneration());
    // The gauge itself begins again at the offset plus the rows of the new root. The old range is
    // not lost, as it went into the generation of the annotation, which is added to new inodes.
    EXPECT_EQ(AbstractCatalogManager<MockCatalog>::kInodeOffset +
                  catalog_mgr.RetrieveRootCatalog()->max_row_id(),
              catalog_mgr.inode_gauge());
    FreeNeverHandedOut(catalog_mgr);
  }
  // The manager is destroyed at this point, so the old root, the replaced tree and the new root
  // must all be freed. The fixture's own manager had no Init and contributes no catalogs.
  EXPECT_EQ(0, MockCatalog::instances.load());
}

// The new root can be loaded but not opened. Remount has to try it before it gives up the old
// tree; detaching first would leave the manager without a root in this case.
TEST_F(T_CatalogManager, RemountKeepsTreeWhenNewRootFails) {
  InodeGenerationAnnotation annotation;
  annotation.IncGeneration(1000);
  {
    perf::Statistics statistics;
    RemountingCatalogManager catalog_mgr(&statistics);
    catalog_mgr.SetInodeAnnotation(&annotation);
    ASSERT_TRUE(catalog_mgr.Init());
    AddTree(&catalog_mgr);
    DirectoryEntry dirent;
    EXPECT_TRUE(catalog_mgr.LookupPath("/dir/dir/dir/file4", kLookupDefault,
                                       &dirent));
    // Kept to compare addresses: the same object must still be attached, not a reloaded copy of
    // the same revision.
    const MockCatalog *old_root = catalog_mgr.RetrieveRootCatalog();
    const uint64_t old_gauge = catalog_mgr.inode_gauge();

    catalog_mgr.OfferNewRoot(true);
    EXPECT_EQ(kLoadFail, catalog_mgr.Remount());
    EXPECT_EQ(2, catalog_mgr.GetNumCatalogs());
    EXPECT_EQ(old_root, catalog_mgr.RetrieveRootCatalog());
    EXPECT_EQ(1u, catalog_mgr.GetRevision());
    EXPECT_EQ(old_gauge, catalog_mgr.inode_gauge());
    // The generation may move on only together with a successful remount. Had it been raised here,
    // the kept tree would show other inodes than before.
    EXPECT_EQ(1000u, annotation.GetGeneration());
    // The old tree still answers, nested catalogs included
    EXPECT_TRUE(catalog_mgr.LookupPath("/dir/dir/dir/dir/dir/file5",
                                       kLookupDefault, &dirent));
    EXPECT_EQ(3, catalog_mgr.GetNumCatalogs());
    // The discarded root is freed, the rest still alive: 3 attached + N3
    EXPECT_EQ(4, MockCatalog::instances.load());
    FreeNeverHandedOut(catalog_mgr);
  }
  EXPECT_EQ(0, MockCatalog::instances.load());
}

// Both failure codes of the context step come out of Remount as kLoadFail, so a caller cannot tell
// lack of space from other failures by the return value.
TEST_F(T_CatalogManager, RemountWithoutRootContext) {
  const LoadReturn answers[] = {kLoadFail, kLoadNoSpace};
  for (unsigned i = 0; i < sizeof(answers) / sizeof(answers[0]); ++i) {
    perf::Statistics statistics;
    RemountingCatalogManager catalog_mgr(&statistics);
    ASSERT_TRUE(catalog_mgr.Init());
    catalog_mgr.AnswerRootContext(answers[i]);
    // Read after Init, so only locks taken by Remount itself would make a difference. An unchanged
    // count shows that Remount gives up before it takes the exclusive lock, and readers are not
    // held up.
    const int64_t write_locks =
        catalog_mgr.statistics().n_write_lock->Get();
    EXPECT_EQ(kLoadFail, catalog_mgr.Remount()) << answers[i];
    EXPECT_EQ(write_locks, catalog_mgr.statistics().n_write_lock->Get());
    EXPECT_EQ(1, catalog_mgr.GetNumCatalogs());
  }
  EXPECT_EQ(0, MockCatalog::instances.load());
}

// Relates the two look-up counters to what a request costs. A request is counted per catalog
// look-up made for it, not once per call.
TEST_F(T_CatalogManager, LookupCounters) {
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  const Statistics st = catalog_mgr_.statistics();
  DirectoryEntry dirent;

  // Not covered by any nested catalog: a provable miss
  EXPECT_FALSE(catalog_mgr_.LookupPath("/missing", kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsNegative());
  EXPECT_EQ(1, st.n_lookup_path->Get());
  EXPECT_EQ(1, st.n_lookup_path_negative->Get());

  // Found in a catalog mounted on the way
  EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir/dir/file3", kLookupDefault,
                                      &dirent));
  EXPECT_FALSE(dirent.IsNegative());
  // From 1 to 4: this one successful call needed several look-ups, because n1 had to be found and
  // mounted first. The negative counter stays at 1, since the path exists in the end.
  EXPECT_EQ(4, st.n_lookup_path->Get());
  EXPECT_EQ(1, st.n_lookup_path_negative->Get());

  // Missing inside a mounted nested catalog
  EXPECT_FALSE(catalog_mgr_.LookupPath("/dir/dir/dir/nothing", kLookupDefault,
                                       &dirent));
  EXPECT_TRUE(dirent.IsNegative());
  // n1 is attached by now and covers the path, so its answer is final. The entry is marked
  // negative and the counter follows.
  EXPECT_EQ(2, st.n_lookup_path_negative->Get());
}

// Makes two registered catalogs fail when opened. The manager must report an error and must not
// claim that the path is absent, since a cached negative answer would hide existing files.
TEST_F(T_CatalogManager, MountFailures) {
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  n3_->set_fail_open(true);
  n1_->set_fail_open(true);

  // A catalog that cannot be mounted is an error, not a missing path
  DirectoryEntry dirent;
  EXPECT_FALSE(catalog_mgr_.LookupPath("/nested/file6", kLookupDefault,
                                       &dirent));
  EXPECT_FALSE(dirent.IsNegative());
  // The counter goes up although the entry is not negative. It is therefore no count of proven
  // misses; code that needs the difference has to ask the entry.
  EXPECT_EQ(1, catalog_mgr_.statistics().n_lookup_path_negative->Get());
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());

  std::string subcatalog_path;
  shash::Any hash(shash::kSha1);
  // Filled with a non-null value so that the IsNull check below shows that the call cleared it,
  // and does not merely pass on an untouched default.
  hash.Randomize(7);
  const Counters counters = catalog_mgr_.LookupCounters(
      PathString("/dir/dir/dir/dir"), &subcatalog_path, &hash);
  // The failure is reported as text in the path argument, together with a null hash and zero
  // counters. The hash is the easier value to test, as the text stands where a path is expected.
  EXPECT_EQ("error: failed to load catalog!", subcatalog_path);
  EXPECT_TRUE(hash.IsNull());
  EXPECT_EQ(0u, counters.GetAllEntries());
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());
  // Both failed catalogs were handed out and freed by the manager; the
  // fixture checks that exactly the root and N2 remain.
}

// Queries about the catalog that serves a path rather than about the path's entry. They mount
// catalogs on the way just like look-ups, which the counts between the blocks follow.
TEST_F(T_CatalogManager, NestedQueries) {
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  const shash::Any root_hash = catalog_mgr_.RetrieveRootCatalog()->hash();

  // The output arguments start with values that are wrong for the root, so the checks below show
  // that LookupNested overwrites them.
  PathString mountpoint("x");
  shash::Any hash;
  uint64_t size = 1;
  EXPECT_TRUE(
      catalog_mgr_.LookupNested(PathString("/dir"), &mountpoint, &hash, &size));
  EXPECT_TRUE(mountpoint.IsEmpty());
  EXPECT_EQ(root_hash, hash);
  // The size of a nested catalog comes from its parent's record. The root has no parent, so its
  // size is reported as 0.
  EXPECT_EQ(0u, size);
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());

  // A mountpoint itself counts as inside its nested catalog
  EXPECT_TRUE(catalog_mgr_.LookupNested(PathString("/dir/dir/dir"),
                                        &mountpoint, &hash, &size));
  EXPECT_EQ("/dir/dir/dir", mountpoint.ToString());
  EXPECT_EQ(TableHash(5), hash);
  EXPECT_EQ(4096u, size);
  EXPECT_EQ(2, catalog_mgr_.GetNumCatalogs());

  // A skein holds the catalogs from the root down to the one serving the path, followed by that
  // catalog's direct children. /dir is served by the root, hence the root and its two children.
  // The last path is served by n2, which has no children, so the result ends with n2 itself.
  struct {
    const char *path;
    std::vector<std::string> skein;
  } const skeins[] = {
      {"/dir", {"", "/dir/dir/dir", "/nested"}},
      {"/dir/dir/dir", {"", "/dir/dir/dir", "/dir/dir/dir/dir/dir"}},
      {"/dir/dir/dir/dir/dir/x", {"", "/dir/dir/dir", "/dir/dir/dir/dir/dir"}},
  };
  for (unsigned i = 0; i < sizeof(skeins) / sizeof(skeins[0]); ++i) {
    std::vector<PathString> result;
    EXPECT_TRUE(
        catalog_mgr_.ListCatalogSkein(PathString(skeins[i].path), &result));
    std::vector<std::string> texts;
    for (unsigned j = 0; j < result.size(); ++j)
      texts.push_back(result[j].ToString());
    EXPECT_EQ(skeins[i].skein, texts) << skeins[i].path;
  }
  // /nested was named in the first skein but not mounted for it: children are listed from the
  // parent's records alone.
  EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());

  std::string subcatalog_path;
  // The mountpoint is enough here to mount n3, and the call names the catalog that served the
  // path.
  catalog_mgr_.LookupCounters(
      PathString("/nested"), &subcatalog_path, &hash);
  EXPECT_EQ("/nested", subcatalog_path);
  EXPECT_EQ(n3_->hash(), hash);
  EXPECT_EQ(4, catalog_mgr_.GetNumCatalogs());
}

// Alternates look-ups and listings on the deepest catalog. The count must stay at 3 after the
// first round, so an attached catalog is found again and not mounted a second time.
TEST_F(T_CatalogManager, RepeatedDeepAccessMountsOnce) {
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  DirectoryEntry dirent;
  DirectoryEntryList listing;
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_TRUE(catalog_mgr_.LookupPath("/dir/dir/dir/dir/dir/file5",
                                        kLookupDefault, &dirent));
    EXPECT_TRUE(catalog_mgr_.Listing("/dir/dir/dir/dir/dir", &listing));
    EXPECT_EQ(3, catalog_mgr_.GetNumCatalogs());
  }
  // Compares the object, not just the path: the attached catalog is the very one that AddTree
  // registered.
  EXPECT_EQ(n2_, catalog_mgr_.FindCatalog(
                     PathString("/dir/dir/dir/dir/dir/file5")));

  // Detaching frees the nested catalogs, as the instance count in the fixture's destructor
  // demands. n1_ and n2_ must not be used after this line.
  catalog_mgr_.DetachNested();
  EXPECT_EQ(1, catalog_mgr_.GetNumCatalogs());
  EXPECT_TRUE(catalog_mgr_.LookupPath("/file1", kLookupDefault, &dirent));
}

namespace {

// One per thread. The miss counter has a single writer and is read after the join, so it needs no
// lock.
struct LookupWorker {
  MockCatalogManager *catalog_mgr;
  unsigned misses;
};

// Goes round four paths, 50 times each in 200 steps. Every thread begins with the deepest file, so
// at the start they compete for mounting n1 and n2, then n3. Later rounds are reads of the
// attached tree.
void *LookupMany(void *data) {
  LookupWorker *worker = static_cast<LookupWorker *>(data);
  const char *paths[] = {"/dir/dir/dir/dir/dir/file5", "/nested/file6",
                         "/dir/dir/dir/file3", "/file1"};
  for (unsigned i = 0; i < 200; ++i) {
    DirectoryEntry dirent;
    if (!worker->catalog_mgr->LookupPath(paths[i % 4], kLookupDefault,
                                         &dirent))
      ++worker->misses;
  }
  return NULL;
}

}  // anonymous namespace

// Eight threads share one manager whose tree is not mounted yet. No look-up may miss while another
// thread is still mounting the catalog it needs.
TEST_F(T_CatalogManager, ConcurrentLookups) {
  ASSERT_TRUE(catalog_mgr_.Init());
  AddTree();
  const unsigned kThreads = 8;
  pthread_t threads[kThreads];
  LookupWorker workers[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    workers[i].catalog_mgr = &catalog_mgr_;
    workers[i].misses = 0;
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, LookupMany, &workers[i]));
  }
  // The workers live on this stack frame, so the threads have to be joined before the test returns
  // and before the miss counters are read.
  for (unsigned i = 0; i < kThreads; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_EQ(0u, workers[i].misses);
  }
  // Every nested catalog mounted exactly once despite the races
  EXPECT_EQ(4, catalog_mgr_.GetNumCatalogs());
}

namespace {

// The log callback has no argument for user data, so the collecting vector is reached through this
// global. NULL means that messages are dropped.
std::vector<std::string> *g_logged = NULL;

void CollectLog(const LogSource /*source*/, const int /*mask*/,
                const char *msg) {
  if (g_logged) g_logged->push_back(msg);
}

}  // anonymous namespace

// Pushes the inodes beyond 32 bits and counts the warnings. Two catalogs get inodes in that range,
// the root and n3, yet the log must hold a single warning.
TEST_F(T_CatalogManager, InodeWatermarkWarnsOnce) {
  InodeGenerationAnnotation annotation;
  // This is 4294967295, the largest 32-bit value. Since the generation is added to the inodes,
  // already the root inode needs more than 32 bits.
  annotation.IncGeneration(0xFFFFFFFFull);
  catalog_mgr_.SetInodeAnnotation(&annotation);
  std::vector<std::string> logged;
  g_logged = &logged;
  SetAltLogFunc(CollectLog);
  // The result is kept and asserted further down. An ASSERT at this place could leave the test
  // with the log still redirected and g_logged pointing to a destroyed local vector.
  const bool init = catalog_mgr_.Init();
  AddTree();
  DirectoryEntry dirent;
  catalog_mgr_.LookupPath("/nested/file6", kLookupDefault, &dirent);
  // The callback is taken out first and the pointer cleared after it, both before the vector goes
  // out of scope.
  SetAltLogFunc(NULL);
  g_logged = NULL;
  ASSERT_TRUE(init);
  EXPECT_EQ(2, catalog_mgr_.GetNumCatalogs());
  unsigned warnings = 0;
  for (unsigned i = 0; i < logged.size(); ++i)
    if (logged[i].find("inodes exceed 32bit") != std::string::npos)
      ++warnings;
  EXPECT_EQ(1u, warnings);
}

}  // namespace catalog

namespace catalog {

namespace {

// Gives the tests a public way to LoadFreeCatalog of the base class, which loads a catalog without
// attaching it to the tree.
class FreeLoadingCatalogManager : public MockCatalogManager {
 public:
  explicit FreeLoadingCatalogManager(perf::Statistics *statistics)
      : MockCatalogManager(statistics) {}
  MockCatalog *LoadFree(const std::string &mountpoint,
                        const shash::Any &hash) {
    return LoadFreeCatalog(PathString(mountpoint), hash);
  }
};

}  // anonymous namespace

// A free catalog belongs to the caller and has no place in the tree. The manager needs no Init for
// it, and its catalog count stays at 0.
TEST_F(T_CatalogManager, LoadFreeCatalog) {
  shash::Any hash(shash::kSha1, shash::kSuffixCatalog);
  hash.Randomize(3);
  // Stored by hash in static state of the mock, so the manager created below finds it without a
  // registration of its own. Revision 7 identifies it when it comes back.
  MockCatalog::RegisterObject(
      hash, new MockCatalog("", hash, 4096, 7, 0, true, NULL, NULL));
  {
    perf::Statistics statistics;
    FreeLoadingCatalogManager catalog_mgr(&statistics);
    MockCatalog *catalog = catalog_mgr.LoadFree("/free", hash);
    ASSERT_TRUE(catalog != NULL);
    EXPECT_EQ(hash, catalog->hash());
    EXPECT_EQ(7u, catalog->GetRevision());
    EXPECT_TRUE(catalog->OwnsDatabaseFile());
    EXPECT_FALSE(catalog->IsInitialized());  // no inodes for a free catalog
    EXPECT_EQ(0, catalog_mgr.GetNumCatalogs());
    // Ownership went to the caller with the return, and the manager would not free it. The
    // instance count at the end of the test covers this.
    delete catalog;

    // The mock reports the second load of a mountpoint as up to date, which
    // gives no file to open freely
    EXPECT_EQ(NULL, catalog_mgr.LoadFree("/free", hash));
    shash::Any unknown(shash::kSha1);
    // Another seed gives a hash that nothing was registered for. The load fails, which comes back
    // as NULL and not as a failed assertion.
    unknown.Randomize(4);
    EXPECT_EQ(NULL, catalog_mgr.LoadFree("/other", unknown));
    EXPECT_DEATH(catalog_mgr.LoadFree("/x", shash::Any()), "!hash.IsNull()");
    FreeNeverHandedOut(catalog_mgr);
  }
  // The static registry outlives the manager, so it has to be emptied before the instance count
  // can reach 0.
  MockCatalog::UnregisterObjects();
  EXPECT_EQ(0, MockCatalog::instances.load());
}

}  // namespace catalog

namespace catalog {

namespace {

// A manager over real catalog files of a sandbox; a catalog's hash is only
// the name of its file here.
class LocalFileCatalogManager : public AbstractCatalogManager<Catalog> {
 public:
  // The root hash is fixed for the life of the manager; the file for it still has to be added
  // before Init.
  LocalFileCatalogManager(perf::Statistics *statistics,
                          const shash::Any &root_hash)
      : AbstractCatalogManager<Catalog>(statistics), root_hash_(root_hash) {}
  // A hash without a file makes the load fail with kLoadFail, which is how the fixture below gets
  // its catalog that cannot be loaded. Adding the same hash again replaces the path.
  void AddCatalogFile(const shash::Any &hash, const std::string &path) {
    files_[hash] = path;
  }
  // Loading the catalog throws, as a failed download does in the managers
  // of the server tools.
  void AddThrowingCatalog(const shash::Any &hash) { throwing_.insert(hash); }

 protected:
  // Reports kLoadNew even when the root is unchanged. A Remount on this manager therefore goes
  // through a full replacement of the tree, which tests use to mount the same files a second time.
  virtual LoadReturn GetNewRootCatalogContext(CatalogContext *result) {
    result->SetHash(root_hash_);
    result->SetMountpoint(PathString("", 0));
    result->SetRootCtlgLocation(kCtlgLocationServer);
    return kLoadNew;
  }
  // The throwing set is asked first, so a hash that also has a file still throws. Success just
  // names the existing file; nothing is copied, and the same hash can be loaded again after a
  // detach or remount.
  virtual LoadReturn LoadCatalogByHash(CatalogContext *ctx) {
    if (throwing_.count(ctx->hash()) > 0)
      throw std::runtime_error("cannot fetch " + ctx->hash().ToString());
    const std::map<shash::Any, std::string>::const_iterator i =
        files_.find(ctx->hash());
    if (i == files_.end()) return kLoadFail;
    ctx->SetSqlitePath(i->second);
    return kLoadNew;
  }
  // Builds the object with its place in the tree and its parent. The mountpoint can differ from
  // the root prefix stored in the file, which several tests below depend on.
  virtual Catalog *CreateCatalog(const PathString &mountpoint,
                                 const shash::Any &catalog_hash,
                                 Catalog *parent_catalog) {
    return new Catalog(mountpoint, catalog_hash, parent_catalog);
  }

 private:
  shash::Any root_hash_;
  std::map<shash::Any, std::string> files_;
  std::set<shash::Any> throwing_;
};

}  // anonymous namespace

// A root catalog whose nested catalogs are a garbage file (/broken), a file
// of a newer schema (/newer), a file that cannot be loaded at all (/gone), a
// root catalog bound without root prefix (/snap, as a snapshot is) and a
// nested catalog of /elsewhere bound at /moved. /snap binds another catalog
// without root prefix at its own /n, so that it shows up at /snap/n.
class T_CatalogManagerFiles : public ::testing::Test {
 protected:
  // Writes the six files first and starts the manager last. Each writable catalog lives in its own
  // block and is committed and closed before the manager opens the file. If an ASSERT fails here,
  // the test body is skipped but TearDown still runs.
  virtual void SetUp() {
    sandbox_ = CreateTempDir("./kelvo_ut_catalog_manager_files");
    ASSERT_FALSE(sandbox_.empty());
    root_hash_ = MakeHash(1);

    const std::string snap_db = sandbox_ + "/snap";
    {
      UniquePtr<WritableCatalog> snap(MakeCatalog(snap_db, ""));
      ASSERT_TRUE(snap.IsValid());
      // The root of this catalog ends up with four children, a, d, l and n, and /d with one.
      // ListingWithoutRootPrefix expects just these numbers.
      snap->AddEntry(DirectoryEntryTestFactory::RegularFile("a", 1, MakeHash(10)),
                     XattrList(), "/a", "");
      snap->AddEntry(DirectoryEntryTestFactory::Directory("d"), XattrList(),
                     "/d", "");
      snap->AddEntry(DirectoryEntryTestFactory::RegularFile("b", 2, MakeHash(11)),
                     XattrList(), "/d/b", "/d");
      snap->AddEntry(DirectoryEntryTestFactory::Symlink("l", 1, "a"),
                     XattrList(), "/l", "");
      snap->AddEntry(DirectoryEntryTestFactory::Directory("n"), XattrList(),
                     "/n", "");
      // The row uses the path within this file, /n. Mounted at /snap, the manager has to present
      // the same catalog as /snap/n.
      snap->InsertNestedCatalog("/n", NULL, MakeHash(6), kInnerSize);
      snap->Commit();
    }

    const std::string inner_db = sandbox_ + "/inner";
    {
      UniquePtr<WritableCatalog> inner(MakeCatalog(inner_db, ""));
      ASSERT_TRUE(inner.IsValid());
      inner->AddEntry(
          DirectoryEntryTestFactory::RegularFile("f", 3, MakeHash(12)),
          XattrList(), "/f", "");
      inner->Commit();
    }

    const std::string moved_db = sandbox_ + "/moved";
    {
      UniquePtr<WritableCatalog> moved(MakeCatalog(moved_db, "/elsewhere"));
      ASSERT_TRUE(moved.IsValid());
      moved->AddEntry(DirectoryEntryTestFactory::RegularFile("file", 1),
                      XattrList(), "/elsewhere/file", "/elsewhere");
      // Within the nested catalog its top entry has to be marked as nested root, while the
      // mountpoint mark belongs to the entry in the parent. The two exclude each other, so one is
      // cleared and the other set.
      DirectoryEntry root_entry;
      ASSERT_TRUE(moved->LookupPath(PathString("/elsewhere"), &root_entry));
      root_entry.set_is_nested_catalog_mountpoint(false);
      root_entry.set_is_nested_catalog_root(true);
      moved->UpdateEntry(root_entry, "/elsewhere");
      moved->Commit();
    }

    const std::string newer_db = sandbox_ + "/newer";
    {
      UniquePtr<WritableCatalog> newer(MakeCatalog(newer_db, "/newer"));
      ASSERT_TRUE(newer.IsValid());
      newer->AddEntry(DirectoryEntryTestFactory::RegularFile("file", 1),
                      XattrList(), "/newer/file", "/newer");
      newer->Commit();
      // Changed after the commit, so the file is complete and readable apart from its schema
      // number; opening it is refused for that reason alone.
      ASSERT_TRUE(newer->database().SetProperty("schema", 2.6));
    }

    const std::string broken_db = sandbox_ + "/broken";
    ASSERT_TRUE(SafeWriteToFile("this is no catalog file\n", broken_db, 0644));

    const std::string root_db = sandbox_ + "/root";
    {
      UniquePtr<WritableCatalog> root(MakeCatalog(root_db, ""));
      ASSERT_TRUE(root.IsValid());
      root->AddEntry(DirectoryEntryTestFactory::RegularFile("file", 1),
                     XattrList(), "/file", "");
      // The recorded sizes tell the references apart.
      const struct {
        const char *name;
        unsigned hash_seed;
      } nested[] = {
        {"broken", 2}, {"newer", 3}, {"gone", 4}, {"snap", 5}, {"moved", 7},
      };
      for (unsigned i = 0; i < sizeof(nested) / sizeof(nested[0]); ++i) {
        const std::string path = std::string("/") + nested[i].name;
        root->AddEntry(DirectoryEntryTestFactory::Directory(nested[i].name),
                       XattrList(), path, "");
        // The recorded size is 100 plus the seed, for example 105 for /snap and 107 for /moved.
        // Tests read it back to see which row answered.
        root->InsertNestedCatalog(path, NULL, MakeHash(nested[i].hash_seed),
                                  100 + nested[i].hash_seed);
      }
      root->Commit();
    }

    catalog_mgr_ = new LocalFileCatalogManager(&statistics_, root_hash_);
    catalog_mgr_->AddCatalogFile(root_hash_, root_db);
    catalog_mgr_->AddCatalogFile(MakeHash(2), broken_db);
    catalog_mgr_->AddCatalogFile(MakeHash(3), newer_db);
    catalog_mgr_->AddCatalogFile(MakeHash(5), snap_db);
    catalog_mgr_->AddCatalogFile(MakeHash(6), inner_db);
    catalog_mgr_->AddCatalogFile(MakeHash(7), moved_db);
    ASSERT_TRUE(catalog_mgr_->Init());
  }

  // The manager has catalog files of the sandbox open, so it goes first and the directory after
  // it. The sandbox path is empty if creating it failed.
  virtual void TearDown() {
    catalog_mgr_.Destroy();
    if (!sandbox_.empty()) RemoveTree(sandbox_);
  }

  // The same seed yields the same hash, so tests can name a catalog by its seed. The fixture uses
  // 1 to 7 for catalogs; a test that adds its own needs other seeds, as the manager looks files up
  // by hash.
  static shash::Any MakeHash(unsigned seed) {
    shash::Any hash(shash::kSha1, shash::kSuffixCatalog);
    hash.Randomize(seed);
    return hash;
  }

  // Creates a catalog file with just its root entry and opens it for writing. The database object
  // is closed at the end of the inner block, before the file is attached again. Returns NULL when
  // a step fails, so callers check IsValid; the result is theirs to free. A non-empty root path
  // marks the catalog as nested.
  static WritableCatalog *MakeCatalog(const std::string &path,
                                      const std::string &root_path) {
    {
      UniquePtr<CatalogDatabase> db(CatalogDatabase::Create(path));
      if (!db.IsValid()) return NULL;
      // The entry is named after the last path component: for /elsewhere it is elsewhere, and for
      // a root catalog the name is empty.
      const DirectoryEntry root_entry = DirectoryEntryTestFactory::Directory(
          GetFileName(root_path), 4096, shash::Any(), !root_path.empty());
      if (!db->InsertInitialValues(root_path, false, "", root_entry))
        return NULL;
    }
    return WritableCatalog::AttachFreely(root_path, path, shash::Any(), NULL,
                                         !root_path.empty());
  }

  // Size recorded for /n in the catalog at /snap. It lies outside the 100 + seed values of the
  // root's rows, so the two parents' records cannot be mixed up.
  static const uint64_t kInnerSize = 7;

  perf::Statistics statistics_;
  std::string sandbox_;
  shash::Any root_hash_;
  UniquePtr<LocalFileCatalogManager> catalog_mgr_;
};

// Three reasons for a failed mount, one outcome: the request fails, nothing gets attached, and the
// rest of the tree keeps working. The failure must not be taken for a missing path.
TEST_F(T_CatalogManagerFiles, UnattachableNestedCatalogs) {
  const char *mountpoints[] = {"/broken", "/newer", "/gone"};
  for (unsigned i = 0; i < 3; ++i) {
    const std::string mountpoint = mountpoints[i];
    // The look-up fails as an error, which the entry tells from a missing path
    DirectoryEntry dirent;
    EXPECT_FALSE(catalog_mgr_->LookupPath(mountpoint + "/file", kLookupDefault,
                                          &dirent))
        << mountpoint;
    EXPECT_FALSE(dirent.IsNegative()) << mountpoint;
    DirectoryEntryList listing;
    EXPECT_FALSE(catalog_mgr_->Listing(mountpoint, &listing)) << mountpoint;
    XattrList xattrs;
    EXPECT_FALSE(catalog_mgr_->LookupXattrs(PathString(mountpoint + "/file"),
                                            &xattrs))
        << mountpoint;
    EXPECT_EQ(1, catalog_mgr_->GetNumCatalogs()) << mountpoint;
    // A catalog object that failed to open must not stay behind as a child of the root, where
    // later requests would be sent to it.
    EXPECT_TRUE(catalog_mgr_->GetRootCatalog()->GetChildren().empty());
    // The mountpoint itself is the root catalog's to answer
    EXPECT_TRUE(
        catalog_mgr_->LookupPath(mountpoint, kLookupDefault, &dirent))
        << mountpoint;
  }

  DirectoryEntry dirent;
  EXPECT_FALSE(catalog_mgr_->LookupPath("/missing", kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsNegative());
  // A good neighbour still mounts after three failures, which brings the count to 2.
  EXPECT_TRUE(catalog_mgr_->LookupPath("/snap/a", kLookupDefault, &dirent));
  EXPECT_EQ(2, catalog_mgr_->GetNumCatalogs());
}

// A load that throws leaves the tree lock free: the thread that saw the
// throw takes it again (a lock it still held would stop it with "retval == 0").
TEST_F(T_CatalogManagerFiles, ThrowingLoadReleasesLock) {
  // Until now seed 4 had no file and its load returned a failure. From here the same load throws,
  // so the exception passes through the manager while it is mounting.
  catalog_mgr_->AddThrowingCatalog(MakeHash(4));
  DirectoryEntry dirent;
  EXPECT_THROW(catalog_mgr_->LookupPath("/gone/file", kLookupDefault, &dirent),
               std::runtime_error);
  DirectoryEntryList listing;
  EXPECT_THROW(catalog_mgr_->Listing("/gone", &listing), std::runtime_error);
  EXPECT_EQ(1, catalog_mgr_->GetNumCatalogs());
  EXPECT_TRUE(catalog_mgr_->LookupPath("/snap/a", kLookupDefault, &dirent));

  perf::Statistics statistics;
  // Covers the same for the root. The second Init has to reach the load and throw again, which
  // shows that the first one left neither a held lock nor a half attached root.
  LocalFileCatalogManager throwing_root(&statistics, root_hash_);
  throwing_root.AddThrowingCatalog(root_hash_);
  EXPECT_THROW(throwing_root.Init(), std::runtime_error);
  EXPECT_EQ(0, throwing_root.GetNumCatalogs());
  EXPECT_THROW(throwing_root.Init(), std::runtime_error);
}

// The file bound at /snap knows its paths without the /snap part. Listing, ListingStat and
// LookupPath each translate paths, and their inodes must agree for every child.
TEST_F(T_CatalogManagerFiles, ListingWithoutRootPrefix) {
  DirectoryEntryList root_listing;
  ASSERT_TRUE(catalog_mgr_->Listing("", &root_listing));
  inode_t mountpoint_inode = 0;
  for (unsigned i = 0; i < root_listing.size(); ++i) {
    if (root_listing[i].name() == NameString("snap"))
      mountpoint_inode = root_listing[i].inode();
  }
  // Zero means the name was not in the listing; without this check the comparisons below would say
  // nothing.
  ASSERT_NE(0u, mountpoint_inode);

  // Only the bound catalog's root entry takes the mountpoint's inode
  DirectoryEntry dirent;
  ASSERT_TRUE(catalog_mgr_->LookupPath("/snap", kLookupDefault, &dirent));
  EXPECT_EQ(mountpoint_inode, dirent.inode());

  const char *directories[] = {"/snap", "/snap/d"};
  // /snap has a, d, l and n; /snap/d has just b.
  const unsigned sizes[] = {4, 1};
  for (unsigned d = 0; d < 2; ++d) {
    const std::string directory = directories[d];
    DirectoryEntryList listing;
    ASSERT_TRUE(catalog_mgr_->Listing(directory, &listing));
    StatEntryList stat_listing;
    // The two kinds of listing are compared by index below, so they must return the entries in the
    // same order.
    ASSERT_TRUE(catalog_mgr_->ListingStat(PathString(directory), &stat_listing));
    ASSERT_EQ(sizes[d], listing.size()) << directory;
    ASSERT_EQ(sizes[d], stat_listing.size()) << directory;
    for (unsigned i = 0; i < listing.size(); ++i) {
      const std::string path = directory + "/" + listing[i].name().ToString();
      ASSERT_TRUE(catalog_mgr_->LookupPath(path, kLookupDefault, &dirent));
      EXPECT_EQ(dirent.inode(), listing[i].inode()) << path;
      // If a child were mistaken for the root of the bound catalog, it would get the mountpoint's
      // inode, and two different paths would look like one file.
      EXPECT_NE(mountpoint_inode, listing[i].inode()) << path;
      EXPECT_EQ(listing[i].name(), stat_listing.At(i).name) << path;
      EXPECT_EQ(dirent.inode(), stat_listing.At(i).info.st_ino) << path;
    }
  }
}

// The publisher's catalog manager reads catalogs it did not write. An entry
// flagged as a nested catalog's mountpoint that its catalog does not list, a
// bind mountpoint inside a tree to clone, a directory to remove as a nested
// catalog that is none, a nested catalog without hash below a new one, and
// link counts that cannot take one sub-directory less (1) or more (the
// largest) fail the operation (Panic) instead of stopping the process; the
// rest of the tree still reads.  So do a chunked file to clone whose chunks
// cannot be read (they lie below a nested catalog that cannot be loaded) or
// that has none, a mountpoint to touch whose nested catalog has no hash or
// is no catalog file, and a transition point whose parent catalog is rooted
// elsewhere than where it is mounted; the same operation on sound entries
// then succeeds.
TEST(T_CatalogManagerWritableFiles, DamagedEntriesFailTheOperation) {
  CatalogTestTool tester("kelvo_ut_catalog_manager_writable");
  ASSERT_TRUE(tester.Init());
  // The tree is first built sound by the normal publishing steps. The damage is written into the
  // catalogs afterwards, since those steps would not produce it.
  DirSpec spec;
  ASSERT_TRUE(spec.AddDirectory("dir", "", 4096));
  ASSERT_TRUE(spec.AddDirectory("sub", "dir", 4096));
  ASSERT_TRUE(spec.AddDirectory("flagged", "", 4096));
  ASSERT_TRUE(spec.AddDirectory("nested", "", 4096));
  ASSERT_TRUE(spec.AddDirectory("below", "nested", 4096));
  ASSERT_TRUE(spec.AddNestedCatalog("nested/below"));
  ASSERT_TRUE(spec.AddDirectory("full", "", 4096));
  ASSERT_TRUE(spec.AddDirectory("chunks", "", 4096));
  ASSERT_TRUE(spec.AddDirectory("unchunked", "", 4096));
  ASSERT_TRUE(spec.AddDirectory("whole", "", 4096));
  ASSERT_TRUE(spec.AddDirectory("touch", "", 4096));
  const char *const mountpoints[] = {"null", "gone", "sound"};
  for (const char *name : mountpoints) {
    ASSERT_TRUE(spec.AddDirectory(name, "touch", 4096));
    ASSERT_TRUE(spec.AddNestedCatalog(std::string("touch/") + name));
  }
  ASSERT_TRUE(spec.AddDirectory("p", "", 4096));
  ASSERT_TRUE(spec.AddNestedCatalog("p"));
  ASSERT_TRUE(spec.AddDirectory("n", "p", 4096));
  ASSERT_TRUE(spec.AddNestedCatalog("p/n"));
  // Publishes the directories and nested catalogs on top of the tester's present root. The edits
  // below start from the root hash this leaves in the manifest.
  ASSERT_TRUE(
      tester.ApplyAtRootHash(tester.manifest()->catalog_hash(), spec));
  // The catalog at /p is rooted at /q, and so is its row of /p/n, which it
  // thus still lists at /p/n; the catalog there is rooted where it is
  // mounted.
  const shash::Any elsewhere = tester.EditNestedCatalog(
      tester.manifest()->catalog_hash(), "/p",
      "UPDATE properties SET value = '/q' WHERE key = 'root_prefix';"
      "UPDATE nested_catalogs SET path = '/q/n' WHERE path = '/p/n';");
  ASSERT_FALSE(elsewhere.IsNull());
  // An object that is no catalog file: it fails at once, where a missing
  // one would take the download's retries first
  const std::string garbage = tester.temp_dir() + "/no_catalog";
  ASSERT_TRUE(SafeWriteToFile("this is no catalog file\n", garbage, 0644));
  const shash::Any unknown =
      tester.CompressAndStore(garbage, shash::kSuffixCatalog);
  ASSERT_FALSE(unknown.IsNull());
  // Two different hashes, so that the check of the cloned file can tell the order of its chunks.
  shash::Any chunk_hashes[2] = {shash::Any(shash::kSha1),
                                shash::Any(shash::kSha1)};
  chunk_hashes[0].Randomize(78);
  chunk_hashes[1].Randomize(79);
  // Edits the root catalog of the revision just made and stores the result under a new root hash.
  // An ASSERT inside the function ends just that function, so the returned hash is checked as
  // well.
  const shash::Any damaged = tester.StoreEditedCatalog(
      elsewhere, [&](WritableCatalog *catalog) {
        // Chunked files: /chunks lists one named "a/b", whose chunks lie
        // below a nested catalog at /chunks/a that cannot be loaded;
        // /unchunked/file has no chunk rows at all.
        const struct {
          const char *name;
          const char *parent;
          bool with_chunks;
        } chunked[] = {
            {"a/b", "/chunks", true},
            {"file", "/unchunked", false},
            {"file", "/whole", true},
        };
        // The files are 150 bytes long, in chunks of 100 bytes at offset 0 and 50 bytes at offset
        // 100. /unchunked/file carries the chunked mark but no rows.
        for (const auto &c : chunked) {
          const std::string path = std::string(c.parent) + "/" + c.name;
          DirectoryEntry file = DirectoryEntryTestFactory::RegularFile(
              c.name, 150, chunk_hashes[0]);
          file.set_is_chunked_file(true);
          catalog->AddEntry(file, XattrList(), path, c.parent);
          if (!c.with_chunks) continue;
          catalog->AddFileChunk(path, FileChunk(chunk_hashes[0], 0, 100));
          catalog->AddFileChunk(path, FileChunk(chunk_hashes[1], 100, 50));
        }
        // The name a/b makes the full path /chunks/a/b, which lies below the mountpoint /chunks/a.
        // Reading its chunks therefore sends the manager to this nested catalog, which cannot be
        // opened.
        catalog->InsertNestedCatalog("/chunks/a", NULL, unknown, 1);
        catalog->UpdateNestedCatalog("/touch/null", shash::Any(shash::kSha1),
                                     0, DeltaCounters());
        catalog->UpdateNestedCatalog("/touch/gone", unknown, 1,
                                     DeltaCounters());
        // The nested catalog at /nested/below loses its hash
        catalog->UpdateNestedCatalog("/nested/below", shash::Any(shash::kSha1),
                                     0, DeltaCounters());
        DirectoryEntry entry;
        ASSERT_TRUE(catalog->LookupPath(PathString("/flagged"), &entry));
        // The entry now claims a nested catalog, but no row in the list of nested catalogs belongs
        // to it.
        entry.set_is_nested_catalog_mountpoint(true);
        catalog->UpdateEntry(entry, "/flagged");
        ASSERT_TRUE(catalog->LookupPath(PathString("/dir/sub"), &entry));
        entry.set_is_bind_mountpoint(true);
        catalog->UpdateEntry(entry, "/dir/sub");
        // /dir has a sub-directory all the same
        ASSERT_TRUE(catalog->LookupPath(PathString("/dir"), &entry));
        // Removing /dir/sub would take the count from 1 to 0, which no existing directory may
        // have.
        entry.set_linkcount(1);
        catalog->UpdateEntry(entry, "/dir");
        ASSERT_TRUE(catalog->LookupPath(PathString("/full"), &entry));
        // One more sub-directory would make the 32-bit count wrap round to 0.
        entry.set_linkcount(UINT32_MAX);
        catalog->UpdateEntry(entry, "/full");
      });
  ASSERT_FALSE(damaged.IsNull());
  // An empty specification changes no entries. It moves the tester to the damaged root, so that
  // the manager fetched next works on it.
  ASSERT_TRUE(tester.ApplyAtRootHash(damaged, DirSpec()));

  WritableCatalogManager *catalog_mgr = tester.catalog_mgr();
  DirectoryEntry flagged;
  ASSERT_TRUE(catalog_mgr->LookupPath("/flagged", kLookupDefault, &flagged));
  // The six calls meet the damage in this order: mark without row, bind mountpoint in the cloned
  // tree, no nested catalog at dir, a row without hash below the new catalog, link count 1, and
  // the largest link count.
  EXPECT_THROW(catalog_mgr->TouchDirectory(flagged, XattrList(), "flagged"),
               std::runtime_error);
  EXPECT_THROW(catalog_mgr->CloneTree("dir", "copy"), std::runtime_error);
  EXPECT_THROW(catalog_mgr->RemoveNestedCatalog("dir", true),
               std::runtime_error);
  EXPECT_THROW(catalog_mgr->CreateNestedCatalog("nested"), std::runtime_error);
  EXPECT_THROW(catalog_mgr->RemoveDirectory("dir/sub"), std::runtime_error);
  EXPECT_THROW(catalog_mgr->AddDirectory(DirectoryEntryTestFactory::Directory(
                                             "new"),
                                         XattrList(), "full"),
               std::runtime_error);
  DirectoryEntry dirent;
  // Refused operations must leave their targets as they were: the directory is still there, the
  // new one does not show, and the link count has not moved.
  EXPECT_TRUE(catalog_mgr->LookupPath("/dir/sub", kLookupDefault, &dirent));
  EXPECT_FALSE(catalog_mgr->LookupPath("/full/new", kLookupDefault, &dirent));
  ASSERT_TRUE(catalog_mgr->LookupPath("/full", kLookupDefault, &dirent));
  EXPECT_EQ(UINT32_MAX, dirent.linkcount());

  // Mode, size, time and link count for the touched directories. The time of 12345 is looked for
  // afterwards, and the link count of 2 is the base for the count of 3 further down.
  DirectoryEntryTestFactory::Metadata touched_metadata;
  touched_metadata.mode = S_IFDIR | 0750;
  touched_metadata.size = 4096;
  touched_metadata.mtime = 12345;
  touched_metadata.linkcount = 2;
  // Changes the shared record and returns an entry made from it, so the name fits the directory
  // that is touched.
  const auto touched = [&](const char *name) {
    touched_metadata.name = name;
    return DirectoryEntryTestFactory::Make(touched_metadata);
  };
  // Asked directly, the root catalog returns its own mountpoint entry. The manager would answer
  // the same path from the nested catalog. Tests need both to see that the pair is kept in step.
  const Catalog *root = catalog_mgr->GetRootCatalog();
  // The refused call must throw. Where a sound call is given, the same kind of operation on an
  // intact entry follows, and check looks at its result. The rows share one tree and run in order,
  // so a later row sees what earlier ones changed.
  const struct {
    const char *what;
    std::function<void()> refused;
    std::function<void()> sound;
    std::function<void()> check;  // of what the sound operation did
  } rows[] = {
      {"clone of a chunked file without chunks",
       [&]() { catalog_mgr->CloneTree("unchunked", "unchunked_copy"); },
       nullptr, nullptr},
      {"clone of chunks that cannot be read",
       [&]() { catalog_mgr->CloneTree("chunks", "chunks_copy"); },
       [&]() { catalog_mgr->CloneTree("whole", "whole_copy"); },
       [&]() {
         FileChunkList chunks;
         ASSERT_TRUE(catalog_mgr->ListFileChunks(
             PathString("/whole_copy/file"), shash::kSha1, &chunks));
         ASSERT_EQ(2u, chunks.size());
         EXPECT_EQ(chunk_hashes[0], chunks.AtPtr(0)->content_hash());
         EXPECT_EQ(chunk_hashes[1], chunks.AtPtr(1)->content_hash());
         EXPECT_EQ(100, chunks.AtPtr(1)->offset());
       }},
      {"touch of a nested catalog without hash",
       [&]() {
         catalog_mgr->TouchDirectory(touched("null"), XattrList(),
                                     "touch/null");
       },
       nullptr, nullptr},
      {"touch of a nested catalog that is no catalog file",
       [&]() {
         catalog_mgr->TouchDirectory(touched("gone"), XattrList(),
                                     "touch/gone");
       },
       [&]() {
         catalog_mgr->TouchDirectory(touched("sound"), XattrList(),
                                     "touch/sound");
       },
       [&]() {
         // The nested root and the mountpoint entry above it
         DirectoryEntry nested_root, mountpoint;
         ASSERT_TRUE(catalog_mgr->LookupPath("/touch/sound", kLookupDefault,
                                             &nested_root));
         ASSERT_TRUE(root->LookupPath(PathString("/touch/sound"), &mountpoint));
         EXPECT_TRUE(nested_root.IsNestedCatalogRoot());
         EXPECT_TRUE(mountpoint.IsNestedCatalogMountpoint());
         // A touch has to reach both copies of the directory's entry, the root of the nested
         // catalog and the mountpoint in its parent.
         EXPECT_EQ(12345, nested_root.mtime());
         EXPECT_EQ(12345, mountpoint.mtime());
       }},
      {"transition point below a catalog rooted elsewhere",
       [&]() {
         catalog_mgr->AddDirectory(DirectoryEntryTestFactory::Directory("x"),
                                   XattrList(), "p/n");
       },
       [&]() {
         catalog_mgr->AddDirectory(DirectoryEntryTestFactory::Directory("x"),
                                   XattrList(), "touch/sound");
       },
       [&]() {
         DirectoryEntry mountpoint;
         ASSERT_TRUE(root->LookupPath(PathString("/touch/sound"), &mountpoint));
         // The touch in the row before set the link count to 2, and the new sub-directory x adds
         // one. The mountpoint entry in the parent must follow and keep its mountpoint mark.
         EXPECT_EQ(3u, mountpoint.linkcount());
         EXPECT_TRUE(mountpoint.IsNestedCatalogMountpoint());
         EXPECT_FALSE(mountpoint.IsNestedCatalogRoot());
         DirectoryEntry dirent;
         EXPECT_TRUE(catalog_mgr->LookupPath("/touch/sound/x", kLookupDefault,
                                             &dirent));
       }},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_THROW(row.refused(), std::runtime_error);
    // An empty function stands for a row without a sound counterpart; check is empty then too.
    if (row.sound) {
      row.sound();
      row.check();
    }
  }
  // The refused AddDirectory below the catalog rooted elsewhere must not have left its entry
  // behind.
  EXPECT_FALSE(catalog_mgr->LookupPath("/p/n/x", kLookupDefault, &dirent));
  // The manager has catalogs of the repository open, so it is shut down before the directory tree
  // is removed.
  tester.DestroyCatalogManager();
  EXPECT_TRUE(RemoveTree(tester.repo_name()));
}

// Nested catalog rows that do not lie strictly below the root of the
// catalog listing them are no nested catalogs: a row at the catalog's own
// place or above it, and for a catalog rooted elsewhere (at /d, or a root
// catalog with a root prefix) a row shorter than its root prefix, beside it,
// at it or elsewhere, and a row with a trailing slash. Each names a catalog
// that holds /secret, /x/secret and /d/secret; none of them shows anywhere,
// and the rest of the tree reads.
TEST_F(T_CatalogManagerFiles, NestedRowsOutsideTheirCatalog) {
  // The decoy is a valid catalog that can be loaded without trouble. If a stray row were followed,
  // one of the secret files would turn up instead of an error, so a mistake cannot hide behind a
  // failed load.
  const std::string decoy_db = sandbox_ + "/decoy";
  {
    UniquePtr<WritableCatalog> decoy(MakeCatalog(decoy_db, ""));
    ASSERT_TRUE(decoy.IsValid());
    const char *directories[] = {"/x", "/d"};
    for (unsigned i = 0; i < 2; ++i) {
      // Skips the leading slash, as an entry takes the bare name and the path is given separately.
      decoy->AddEntry(DirectoryEntryTestFactory::Directory(directories[i] + 1),
                      XattrList(), directories[i], "");
    }
    const char *files[] = {"", "/x", "/d"};
    for (unsigned i = 0; i < 3; ++i) {
      decoy->AddEntry(DirectoryEntryTestFactory::RegularFile("secret", 9),
                      XattrList(), std::string(files[i]) + "/secret",
                      files[i]);
    }
    decoy->Commit();
  }
  const shash::Any decoy_hash = MakeHash(90);
  const shash::Any d_hash = MakeHash(91);
  const shash::Any root_hash = MakeHash(92);

  // Each case describes a root and the catalog mounted at /d: their stored root prefixes and the
  // stray rows each of them lists. The checks are the same for all cases, since the stray rows
  // must make no difference.
  const struct Case {
    const char *name;
    const char *root_prefix;
    std::vector<std::string> root_rows;
    const char *d_prefix;
    std::vector<std::string> d_rows;
  } cases[] = {
    {"root lists its own place", "", {""}, "/d", {}},
    {"/d lists its own place", "", {}, "/d", {"/d", "/d/"}},
    {"/d lists the root", "", {}, "/d", {"", "/"}},
    {"relocated /d, row shorter than its prefix", "", {},
     "/victim_dir/deeper", {"/x"}},
    {"relocated /d, rows beside and at its prefix", "", {},
     "/victim_dir/deeper",
     {"/victim_dir/deeperx/y", "/victim_dir/deeper", "/victim_dir/deeper/"}},
    // As long as the prefix, with a slash where the prefix ends
    {"relocated /d, row elsewhere", "", {}, "/victim_dir/deeper",
     {"/elsewhere_dir_xyz/x"}},
    {"rows with a trailing slash", "", {"/x/"}, "/d", {"/d/x/"}},
    {"relocated /d, row with a trailing slash", "", {}, "/victim_dir/deeper",
     {"/victim_dir/deeper/x/"}},
    {"root with a root prefix of its own", "/victim_dir/deeper",
     {"/x", "", "/victim_dir/deeper"}, "/d", {}},
    // The rows below /d are /d's to list, not the root's
    {"root lists rows below its nested /d", "", {"/d/x", "/d/x/y"}, "/d", {}},
    {"root with a root prefix lists a row below its nested /d",
     "/victim_dir/deeper", {"/victim_dir/deeper/d/x"}, "/d", {}},
  };
  // A directory per case keeps the file names apart, and a manager per case starts with nothing
  // mounted.
  for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    const Case &test_case = cases[c];
    SCOPED_TRACE(test_case.name);
    const std::string case_dir = sandbox_ + "/case" + StringifyInt(c);
    ASSERT_TRUE(MkdirDeep(case_dir, 0700));

    const std::string d_db = case_dir + "/d";
    {
      const std::string prefix = test_case.d_prefix;
      UniquePtr<WritableCatalog> d(MakeCatalog(d_db, prefix));
      ASSERT_TRUE(d.IsValid());
      d->AddEntry(DirectoryEntryTestFactory::RegularFile("f", 2), XattrList(),
                  prefix + "/f", prefix);
      // Stray rows carry the decoy's hash and size 1, the genuine row of /d has size 50, so a
      // result shows which row it came from.
      for (unsigned i = 0; i < test_case.d_rows.size(); ++i)
        d->InsertNestedCatalog(test_case.d_rows[i], NULL, decoy_hash, 1);
      d->Commit();
    }
    const std::string root_db = case_dir + "/root";
    {
      const std::string prefix = test_case.root_prefix;
      UniquePtr<WritableCatalog> root(MakeCatalog(root_db, prefix));
      ASSERT_TRUE(root.IsValid());
      root->AddEntry(DirectoryEntryTestFactory::RegularFile("file", 1),
                     XattrList(), prefix + "/file", prefix);
      root->AddEntry(DirectoryEntryTestFactory::Directory("d"), XattrList(),
                     prefix + "/d", prefix);
      // Before the row of /d, so that a row below /d is read first
      for (unsigned i = 0; i < test_case.root_rows.size(); ++i)
        root->InsertNestedCatalog(test_case.root_rows[i], NULL, decoy_hash, 1);
      root->InsertNestedCatalog(prefix + "/d", NULL, d_hash, 50);
      root->Commit();
    }

    perf::Statistics statistics;
    LocalFileCatalogManager catalog_mgr(&statistics, root_hash);
    catalog_mgr.AddCatalogFile(root_hash, root_db);
    catalog_mgr.AddCatalogFile(d_hash, d_db);
    catalog_mgr.AddCatalogFile(decoy_hash, decoy_db);
    ASSERT_TRUE(catalog_mgr.Init());

    // Paths below /d first: /d is not attached yet
    const auto check_lookups = [&catalog_mgr]() {
      DirectoryEntry dirent;
      // Places where a row could make the decoy appear, as its own files or shifted below /d.
      // /dx/y shares the text /d with the mountpoint but is no path below it.
      const char *missing[] = {"/d/x/secret", "/d/x/y/secret", "/secret",
                               "/x/secret",   "/d/secret",     "/d/d/secret",
                               "/dx/y"};
      for (unsigned i = 0; i < sizeof(missing) / sizeof(missing[0]); ++i) {
        EXPECT_FALSE(
            catalog_mgr.LookupPath(missing[i], kLookupDefault, &dirent))
            << missing[i];
        // Negative means the attached catalogs gave a definite answer. An attempt to mount through
        // a stray row and its failure would leave this mark unset.
        EXPECT_TRUE(dirent.IsNegative()) << missing[i];
        XattrList xattrs;
        EXPECT_FALSE(catalog_mgr.LookupXattrs(PathString(missing[i]), &xattrs))
            << missing[i];
      }
      EXPECT_TRUE(catalog_mgr.LookupPath("/file", kLookupDefault, &dirent));
      // Sizes identify the files: 1 in the root and 2 in /d, while those of the decoy have 9.
      EXPECT_EQ(1U, dirent.size());
      EXPECT_TRUE(catalog_mgr.LookupPath("/d/f", kLookupDefault, &dirent));
      EXPECT_EQ(2U, dirent.size());
    };
    check_lookups();

    // Paths that name no directory, among them those with a trailing slash, give a successful and
    // empty listing. So the slash forms must not be treated as the root or as /d.
    const struct {
      const char *path;
      std::vector<std::string> names;
    } listings[] = {
      {"", {"d", "file"}}, {"/", {}}, {"/d", {"f"}}, {"/d/", {}},
      {"/d/x", {}}, {"/x", {}},
    };
    for (unsigned i = 0; i < sizeof(listings) / sizeof(listings[0]); ++i) {
      DirectoryEntryList listing;
      EXPECT_TRUE(catalog_mgr.Listing(listings[i].path, &listing))
          << listings[i].path;
      StatEntryList stat_listing;
      EXPECT_TRUE(catalog_mgr.ListingStat(PathString(listings[i].path),
                                          &stat_listing))
          << listings[i].path;
      std::vector<std::string> names;
      for (unsigned j = 0; j < listing.size(); ++j)
        names.push_back(listing[j].name().ToString());
      // Sorted, so the comparison does not depend on the order in which the catalog returns its
      // entries.
      std::sort(names.begin(), names.end());
      EXPECT_EQ(listings[i].names, names) << listings[i].path;
      EXPECT_EQ(listings[i].names.size(), stat_listing.size())
          << listings[i].path;
    }

    // Served by the root or by /d, which nest nothing
    const struct {
      const char *path;
      const char *mountpoint;
    } nested_cases[] = {
      {"", ""}, {"/", ""}, {"/x", ""}, {"/d", "/d"}, {"/d/x", "/d"},
    };
    for (unsigned i = 0; i < sizeof(nested_cases) / sizeof(nested_cases[0]);
         ++i) {
      const std::string mountpoint = nested_cases[i].mountpoint;
      PathString nested_mountpoint;
      shash::Any hash;
      // Starts at 1, so that the 0 expected for the root is a value the call has written.
      uint64_t size = 1;
      EXPECT_TRUE(catalog_mgr.LookupNested(PathString(nested_cases[i].path),
                                           &nested_mountpoint, &hash, &size))
          << nested_cases[i].path;
      EXPECT_EQ(mountpoint, nested_mountpoint.ToString())
          << nested_cases[i].path;
      EXPECT_EQ(mountpoint.empty() ? root_hash : d_hash, hash)
          << nested_cases[i].path;
      EXPECT_EQ(mountpoint.empty() ? 0U : 50U, size) << nested_cases[i].path;
      std::vector<PathString> skein;
      EXPECT_TRUE(catalog_mgr.ListCatalogSkein(
          PathString(nested_cases[i].path), &skein));
      std::vector<std::string> listed;
      for (unsigned j = 0; j < skein.size(); ++j)
        listed.push_back(skein[j].ToString());
      // One result fits all the paths: for those served by the root it is the root and its single
      // child, and for those served by /d it is the way down to /d, which has no children to add.
      const std::vector<std::string> expected_skein = {"", "/d"};
      EXPECT_EQ(expected_skein, listed) << nested_cases[i].path;
    }
    EXPECT_EQ(2, catalog_mgr.GetNumCatalogs());

    // The same after the tree is detached and mounted again
    catalog_mgr.DetachNested();
    EXPECT_EQ(1, catalog_mgr.GetNumCatalogs());
    check_lookups();
    EXPECT_EQ(kLoadNew, catalog_mgr.Remount());
    check_lookups();
    EXPECT_EQ(2, catalog_mgr.GetNumCatalogs());
  }
}

// The root lists /d/x besides /d, and /d lists its own /d/x: only the one
// of /d is attached, whichever path is looked up first, and no place gets
// two catalogs.
TEST_F(T_CatalogManagerFiles, NestedRowBelowAnotherNestedRow) {
  // Seeds outside the range of the fixture, since this test uses its own manager with four files.
  // One of them, the stray catalog, has a file and would load if it were asked for.
  const shash::Any root_hash = MakeHash(95);
  const shash::Any d_hash = MakeHash(96);
  const shash::Any x_hash = MakeHash(97);
  const shash::Any stray_hash = MakeHash(98);
  const struct {
    const char *name;
    const char *file;
    std::vector<std::pair<std::string, shash::Any> > rows;
  } catalogs[] = {
    {"root", "file", {{"/d/x", stray_hash}, {"/d", d_hash}}},
    {"d", "f", {{"/d/x", x_hash}}},
    {"x", "own", {}},
    {"stray", "stray", {}},
  };
  // The stray catalog is rooted at /d/x just like the right one. Its stored place fits the
  // mountpoint, so the sole reason to leave it out is that the root's row lies below the nested
  // /d.
  const std::string places[] = {"", "/d", "/d/x", "/d/x"};
  const shash::Any hashes[] = {root_hash, d_hash, x_hash, stray_hash};
  perf::Statistics statistics;
  LocalFileCatalogManager catalog_mgr(&statistics, root_hash);
  for (unsigned i = 0; i < 4; ++i) {
    const std::string db = sandbox_ + "/overlap_" + catalogs[i].name;
    UniquePtr<WritableCatalog> catalog(MakeCatalog(db, places[i]));
    ASSERT_TRUE(catalog.IsValid());
    // The root needs an entry for the mountpoint /d. No catalog gets a directory entry for /d/x,
    // so that place is known by the nested rows alone.
    if (i == 0) {
      catalog->AddEntry(DirectoryEntryTestFactory::Directory("d"), XattrList(),
                        "/d", "");
    }
    catalog->AddEntry(DirectoryEntryTestFactory::RegularFile(catalogs[i].file),
                      XattrList(), places[i] + "/" + catalogs[i].file,
                      places[i]);
    // Rows are written in the given order, which puts the root's stray /d/x ahead of /d, the order
    // in which a search that takes the first match would go wrong.
    for (const auto &row : catalogs[i].rows)
      catalog->InsertNestedCatalog(row.first, NULL, row.second, 1);
    catalog->Commit();
    catalog_mgr.AddCatalogFile(hashes[i], db);
  }
  ASSERT_TRUE(catalog_mgr.Init());

  for (unsigned round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first mount" : "after a remount");
    DirectoryEntry dirent;
    // Comes first in each round, while just the root is attached, and goes straight for the stray
    // catalog. The miss has to be definite, so /d and its own /d/x must have been mounted to
    // decide it.
    EXPECT_FALSE(catalog_mgr.LookupPath("/d/x/stray", kLookupDefault, &dirent));
    EXPECT_TRUE(dirent.IsNegative());
    EXPECT_TRUE(catalog_mgr.LookupPath("/d/f", kLookupDefault, &dirent));
    EXPECT_TRUE(catalog_mgr.LookupPath("/d/x/own", kLookupDefault, &dirent));
    DirectoryEntryList listing;
    EXPECT_TRUE(catalog_mgr.Listing("/d/x", &listing));
    ASSERT_EQ(1U, listing.size());
    EXPECT_EQ("own", listing[0].name().ToString());
    PathString mountpoint;
    shash::Any hash;
    uint64_t size = 0;
    EXPECT_TRUE(catalog_mgr.LookupNested(PathString("/d/x/own"), &mountpoint,
                                         &hash, &size));
    EXPECT_EQ("/d/x", mountpoint.ToString());
    EXPECT_EQ(x_hash, hash);

    // The mountpoints of the attached catalogs, compared as a sorted list and not as a set, so
    // that a second catalog at /d/x would show up as a duplicate.
    std::vector<std::string> attached;
    for (const Catalog *catalog : catalog_mgr.GetCatalogs())
      attached.push_back(catalog->mountpoint().ToString());
    std::sort(attached.begin(), attached.end());
    EXPECT_EQ(std::vector<std::string>({"", "/d", "/d/x"}), attached);
    // The manager offers its root as new again, so this detaches the tree, and the second round
    // begins with nothing mounted.
    EXPECT_EQ(kLoadNew, catalog_mgr.Remount());
  }
}

// A catalog attached away from its own place answers by where it is
// attached: its nested attributes, the skein and its transition point. A
// path it cannot translate is not found there.
TEST_F(T_CatalogManagerFiles, CatalogsAttachedAwayFromTheirPlace) {
  // The expected sizes come from the parents' rows: 105 is 100 plus seed 5 in the root, and 7 is
  // the row for /n in the catalog at /snap. The root has no row and reports 0.
  struct NestedCase {
    const char *path;
    const char *mountpoint;
    shash::Any hash;
    uint64_t size;
  } nested_cases[] = {
    {"", "", root_hash_, 0},
    {"/snap", "/snap", MakeHash(5), 105},
    {"/snap/d", "/snap", MakeHash(5), 105},
    {"/snap/n", "/snap/n", MakeHash(6), kInnerSize},
  };
  for (unsigned i = 0; i < sizeof(nested_cases) / sizeof(nested_cases[0]);
       ++i) {
    SCOPED_TRACE(nested_cases[i].path);
    PathString mountpoint;
    shash::Any hash;
    uint64_t size = 1;
    EXPECT_TRUE(catalog_mgr_->LookupNested(PathString(nested_cases[i].path),
                                           &mountpoint, &hash, &size));
    EXPECT_EQ(nested_cases[i].mountpoint, mountpoint.ToString());
    EXPECT_EQ(nested_cases[i].hash.ToString(), hash.ToString());
    EXPECT_EQ(nested_cases[i].size, size);
  }
  DirectoryEntry dirent;
  EXPECT_TRUE(catalog_mgr_->LookupPath("/snap/n/f", kLookupDefault, &dirent));
  // The path goes through two translations, /snap/n/f to /n/f and then to /f, the name the
  // innermost file uses. Size 3 belongs to that file.
  EXPECT_EQ(3U, dirent.size());

  // The child appears as /snap/n in the skein of both paths, once as a child of /snap and once as
  // the serving catalog. Its recorded name /n must not come through.
  const char *skein_paths[] = {"/snap", "/snap/n"};
  for (unsigned i = 0; i < 2; ++i) {
    std::vector<PathString> skein;
    EXPECT_TRUE(catalog_mgr_->ListCatalogSkein(PathString(skein_paths[i]),
                                               &skein));
    std::vector<std::string> listed;
    for (unsigned j = 0; j < skein.size(); ++j)
      listed.push_back(skein[j].ToString());
    const std::vector<std::string> expected = {"", "/snap", "/snap/n"};
    EXPECT_EQ(expected, listed) << skein_paths[i];
  }

  // Paths of the file's own namespace, or translated by cutting off as many
  // characters as the mountpoint has, name nothing of the catalog at /snap
  const Catalog *snap =
      catalog_mgr_->GetRootCatalog()->FindChild(PathString("/snap"));
  // The child is found because the look-ups above have mounted it. The two checks after this one
  // show that the catalog answers to its attached paths, so the refusals below mean something.
  ASSERT_TRUE(snap != NULL);
  ASSERT_TRUE(snap->LookupPath(PathString("/snap/a"), &dirent));
  ASSERT_TRUE(snap->FindNested(PathString("/snap/n"), NULL, NULL));
  // The mountpoint /snap has five characters. Cutting five off /xxxx/n would leave /n, a path this
  // file does have, so a translation by length alone would find it. /snapx/n starts with the same
  // text but is another directory, and the empty path lies above the catalog.
  const char *foreign_paths[] = {"/n", "/xxxx/n", "/snapx/n", ""};
  for (unsigned i = 0; i < sizeof(foreign_paths) / sizeof(foreign_paths[0]);
       ++i) {
    const PathString path(foreign_paths[i]);
    EXPECT_FALSE(snap->FindNested(path, NULL, NULL)) << foreign_paths[i];
    EXPECT_FALSE(snap->LookupPath(path, &dirent)) << foreign_paths[i];
    DirectoryEntryList listing;
    // A path that cannot be translated lists as an empty directory, not as an error, in line with
    // other unknown paths in real catalogs.
    EXPECT_TRUE(snap->ListingPath(path, &listing)) << foreign_paths[i];
    EXPECT_TRUE(listing.empty()) << foreign_paths[i];
  }

  // The root entry of the catalog bound at /moved carries the inode of the
  // root catalog's /moved, though the file knows it as /elsewhere
  DirectoryEntryList root_listing;
  ASSERT_TRUE(catalog_mgr_->Listing("", &root_listing));
  inode_t mountpoint_inode = 0;
  for (unsigned i = 0; i < root_listing.size(); ++i) {
    if (root_listing[i].name() == NameString("moved"))
      mountpoint_inode = root_listing[i].inode();
  }
  ASSERT_NE(0u, mountpoint_inode);
  EXPECT_TRUE(
      catalog_mgr_->LookupPath("/moved/file", kLookupDefault, &dirent));
  // The look-up of /moved/file has attached the catalog, so its own root entry answers now and has
  // to take the inode over from the parent's entry.
  ASSERT_TRUE(catalog_mgr_->LookupPath("/moved", kLookupDefault, &dirent));
  EXPECT_EQ(mountpoint_inode, dirent.inode());
  PathString mountpoint;
  shash::Any hash;
  uint64_t size = 0;
  EXPECT_TRUE(catalog_mgr_->LookupNested(PathString("/moved"), &mountpoint,
                                         &hash, &size));
  EXPECT_EQ("/moved", mountpoint.ToString());
  EXPECT_EQ(MakeHash(7).ToString(), hash.ToString());
  // 100 plus seed 7, from the root's row for /moved.
  EXPECT_EQ(107U, size);
}

}  // namespace catalog

namespace catalog {

// Once the catalog without root prefix is attached, it answers for its own
// root entry: that entry shows the inode of the mountpoint in the parent's
// listing, at /snap and at /snap/n one level further down.
TEST_F(T_CatalogManagerFiles, AttachedRootWithoutPrefixShowsMountpointInode) {
  // The order counts: the second case lies below the catalog that the first one attaches, and the
  // expected number of catalogs grows with the index.
  const struct {
    const char *attach;  // a look-up that attaches the catalog
    const char *parent;
    const char *name;
  } cases[] = {
      {"/snap/a", "", "snap"},
      {"/snap/n/f", "/snap", "n"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    DirectoryEntry dirent;
    ASSERT_TRUE(
        catalog_mgr_->LookupPath(cases[i].attach, kLookupDefault, &dirent));
    // The root and one more for each case so far: 2 after /snap/a, 3 after /snap/n/f.
    ASSERT_EQ(static_cast<int>(i) + 2, catalog_mgr_->GetNumCatalogs());

    DirectoryEntryList listing;
    ASSERT_TRUE(catalog_mgr_->Listing(cases[i].parent, &listing));
    inode_t listed_inode = 0;
    for (unsigned j = 0; j < listing.size(); ++j) {
      if (listing[j].name() == NameString(cases[i].name))
        listed_inode = listing[j].inode();
    }
    ASSERT_NE(0u, listed_inode);

    // An empty parent gives /snap, since the separator is added here.
    const std::string path =
        std::string(cases[i].parent) + "/" + cases[i].name;
    // The same path could be answered by the parent's mountpoint entry or by the nested root
    // entry. Both must show one inode, or a directory would seem to change once its catalog is
    // mounted.
    ASSERT_TRUE(catalog_mgr_->LookupPath(path, kLookupDefault, &dirent));
    EXPECT_EQ(listed_inode, dirent.inode());
    // the nested catalog's own listing doesn't contain its root
    DirectoryEntryList own_listing;
    ASSERT_TRUE(catalog_mgr_->Listing(path, &own_listing));
    for (unsigned j = 0; j < own_listing.size(); ++j)
      EXPECT_NE(listed_inode, own_listing[j].inode());
  }
}

namespace {

// Counts the loads of each catalog: a catalog attached twice is loaded twice.
class CountingFileCatalogManager : public LocalFileCatalogManager {
 public:
  CountingFileCatalogManager(perf::Statistics *statistics,
                             const shash::Any &root_hash)
      : LocalFileCatalogManager(statistics, root_hash) {
    // LoadCatalogByHash can run in several threads at once, and the map of counts has no
    // protection of its own.
    pthread_mutex_init(&lock_, NULL);
  }
  ~CountingFileCatalogManager() { pthread_mutex_destroy(&lock_); }
  // Reading an unknown hash inserts a zero into the map, so this needs the lock as well and cannot
  // be const.
  unsigned loads(const shash::Any &hash) {
    pthread_mutex_lock(&lock_);
    const unsigned result = loads_[hash];
    pthread_mutex_unlock(&lock_);
    return result;
  }

 protected:
  // Counts before the load, so an attempt that fails is included. The lock is given back before
  // the base class works, so it does not put the loads in sequence and hide a race.
  virtual LoadReturn LoadCatalogByHash(CatalogContext *ctx) {
    pthread_mutex_lock(&lock_);
    ++loads_[ctx->hash()];
    pthread_mutex_unlock(&lock_);
    return LocalFileCatalogManager::LoadCatalogByHash(ctx);
  }

 private:
  pthread_mutex_t lock_;
  std::map<shash::Any, unsigned> loads_;
};

// Work order of one thread. The manager and the barrier are shared, while the count of wrong
// answers belongs to the thread and is read after the join.
struct FirstLookups {
  CountingFileCatalogManager *catalog_mgr;
  pthread_barrier_t *start;
  unsigned num_catalogs;
  unsigned first;  // the catalog this thread begins with
  unsigned wrong;
};

// Every thread looks up a file in each nested catalog, while the others
// mount the same catalogs.
void *LookupFirstTime(void *data) {
  FirstLookups *work = static_cast<FirstLookups *>(data);
  // Holds the threads back until the last one has arrived, so that their first look-ups fall
  // together. Without it the early threads could have mounted everything before the others start.
  pthread_barrier_wait(work->start);
  for (unsigned i = 0; i < work->num_catalogs; ++i) {
    // Starts at the thread's own catalog and wraps round: with 12 catalogs and first 7 the order
    // is 7 to 11, then 0 to 6. Each thread visits every catalog once.
    const unsigned c = (work->first + i) % work->num_catalogs;
    DirectoryEntry dirent;
    // A miss and a file from the wrong catalog both count as wrong. The size 1000 + c tells the
    // catalogs apart, though the file has the same name f in each.
    if (!work->catalog_mgr->LookupPath("/c" + StringifyInt(c) + "/f",
                                       kLookupDefault, &dirent) ||
        dirent.size() != 1000 + c) {
      ++work->wrong;
    }
  }
  return NULL;
}

}  // anonymous namespace

// Mounting a nested catalog changes the tree under the exclusive lock:
// threads making their first look-ups into the same nested catalogs at
// once attach each of them once and find the right entries.
TEST_F(T_CatalogManagerFiles, ConcurrentFirstLookupsAttachOnce) {
  // Pairs of the 16 threads begin at catalogs 0 to 7, so two threads race for the same first mount
  // while others change the tree beside them. Ten rounds give the timing more chances to differ.
  const unsigned kCatalogs = 12;
  const unsigned kThreads = 16;
  const unsigned kRounds = 10;
  const shash::Any root_hash = MakeHash(100);
  const std::string root_db = sandbox_ + "/many_root";
  std::vector<shash::Any> nested_hashes;
  std::vector<std::string> nested_dbs;
  {
    // The files are written once and used by all rounds; only the managers are created anew.
    UniquePtr<WritableCatalog> root(MakeCatalog(root_db, ""));
    ASSERT_TRUE(root.IsValid());
    for (unsigned c = 0; c < kCatalogs; ++c) {
      const std::string name = "c" + StringifyInt(c);
      const std::string path = "/" + name;
      // Catalog hashes use seeds 101 to 112, next to 100 for the root. The content hashes below
      // come from small seeds, which does no harm, as they are not used to load catalogs.
      nested_hashes.push_back(MakeHash(101 + c));
      nested_dbs.push_back(sandbox_ + "/many_" + name);
      UniquePtr<WritableCatalog> nested(MakeCatalog(nested_dbs.back(), path));
      ASSERT_TRUE(nested.IsValid());
      nested->AddEntry(
          DirectoryEntryTestFactory::RegularFile("f", 1000 + c, MakeHash(c)),
          XattrList(), path + "/f", path);
      nested->Commit();
      root->AddEntry(DirectoryEntryTestFactory::Directory(name), XattrList(),
                     path, "");
      root->InsertNestedCatalog(path, NULL, nested_hashes.back(), 1);
    }
    root->Commit();
  }

  for (unsigned round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    perf::Statistics statistics;
    // A new manager has just its root attached after Init and starts its load counts at zero, so
    // each round is a first mount again.
    CountingFileCatalogManager catalog_mgr(&statistics, root_hash);
    catalog_mgr.AddCatalogFile(root_hash, root_db);
    for (unsigned c = 0; c < kCatalogs; ++c)
      catalog_mgr.AddCatalogFile(nested_hashes[c], nested_dbs[c]);
    ASSERT_TRUE(catalog_mgr.Init());

    pthread_barrier_t start;
    // The number must equal the threads started below; with fewer arriving, those waiting would
    // not be released.
    ASSERT_EQ(0, pthread_barrier_init(&start, NULL, kThreads));
    pthread_t threads[kThreads];
    FirstLookups work[kThreads];
    for (unsigned t = 0; t < kThreads; ++t) {
      // pairs of threads begin with the same catalog
      work[t] = {&catalog_mgr, &start, kCatalogs, t / 2, 0};
      ASSERT_EQ(0, pthread_create(&threads[t], NULL, LookupFirstTime, &work[t]));
    }
    unsigned wrong = 0;
    for (unsigned t = 0; t < kThreads; ++t) {
      // After the joins no thread can still be inside the barrier or write to its work item, so
      // both may be read or destroyed.
      pthread_join(threads[t], NULL);
      wrong += work[t].wrong;
    }
    pthread_barrier_destroy(&start);

    EXPECT_EQ(0u, wrong);
    // 12 nested catalogs and the root make 13. A catalog attached twice would raise this number or
    // the children of the root.
    EXPECT_EQ(static_cast<int>(kCatalogs) + 1, catalog_mgr.GetNumCatalogs());
    EXPECT_EQ(kCatalogs, catalog_mgr.GetRootCatalog()->GetChildren().size());
    // The totals could still be right if a surplus catalog was loaded and thrown away. One load
    // per hash shows that a thread which lost the race used the catalog of the winner.
    for (unsigned c = 0; c < kCatalogs; ++c)
      EXPECT_EQ(1u, catalog_mgr.loads(nested_hashes[c])) << "c" << c;
    // Further rounds would repeat the same messages, so the first failing one ends the loop.
    if (HasFailure()) break;
  }
}

}  // namespace catalog
