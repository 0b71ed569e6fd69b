/*
 * Checks how a virtual catalog turns repository tags into bind mountpoints below
 * /.kelvo/snapshots, updates them when tags move or vanish, and takes the hidden tree away again.
 * Tags travel through the manifest: a helper writes them into a history database, stores that file
 * and puts its hash into the tester's manifest, so a new history has to be published before the
 * Generate call that should see it. Results are read back through the catalog manager, both as a
 * directory listing and as the hashes bound in the hosting catalog. Action parsing and an
 * unavailable history are tested separately.
 */
#include <gtest/gtest.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/catalog_virtual.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/log_capture.h"

namespace catalog {

class T_VirtualCatalog : public ::testing::Test {
 protected:
  virtual void SetUp() {}
  virtual void TearDown() {}
};

// Flags of a comma-separated list are ORed together, so a repeated word changes nothing:
// "snapshots,remove,remove" gives the same mask as "snapshots,remove". One unknown word rejects
// the whole string, even after a valid one.
TEST_F(T_VirtualCatalog, ParseActions) {
  const struct {
    const char *desc;
    bool valid;
    int actions;
  } cases[] = {
      {"", true, VirtualCatalog::kActionNone},
      {"abc", false, 0},
      {"remove", true, VirtualCatalog::kActionRemove},
      {"snapshots", true, VirtualCatalog::kActionGenerateSnapshots},
      {"snapshots,remove", true,
       VirtualCatalog::kActionGenerateSnapshots | VirtualCatalog::kActionRemove},
      {"snapshots,remove,remove", true,
       VirtualCatalog::kActionGenerateSnapshots | VirtualCatalog::kActionRemove},
      {"snapshots,abc", false, 0},
  };
  // Each call starts from nothing: "snapshots" after "remove" is 1, not 3.
  int actions = 0x7f;
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].valid, VirtualCatalog::ParseActions(cases[i].desc, &actions))
        << cases[i].desc;
    // The value left in actions by a rejected string is not checked; the 0 in the invalid rows is
    // a filler.
    if (cases[i].valid) {
      EXPECT_EQ(cases[i].actions, actions) << cases[i].desc;
    }
  }
}

namespace {

typedef std::map<std::string, shash::Any> TagMap;

// A history with the given tags, stored in the repository and named by the
// manifest.
void PublishHistory(CatalogTestTool *tester, const TagMap &tags) {
  const std::string path =
      CreateTempPath(tester->temp_dir() + "/test_history", 0600);
  // A fatal assertion returns from the function it stands in, which is why this helper has to
  // return void.
  ASSERT_FALSE(path.empty());
  {
    // The inner block ends the life of the history object before the database file is compressed
    // and stored below.
    UniquePtr<history::SqliteHistory> history(history::SqliteHistory::Create(
        path, tester->manifest()->repository_name()));
    ASSERT_TRUE(history.IsValid());
    unsigned revision = 1;
    // The map iterates in name order, so revisions follow the names and not the age of the tags:
    // in the first history snapshot gets 1, trunk 2, trunk-previous 3, v1 4 and zz-after-all 5.
    for (TagMap::const_iterator i = tags.begin(); i != tags.end(); ++i) {
      ASSERT_TRUE(history->Insert(history::History::Tag(
          i->first, i->second, 0, revision++, time(NULL), "", "")));
    }
  }
  const shash::Any hash = tester->CompressAndStore(path, shash::kSuffixHistory);
  ASSERT_FALSE(hash.IsNull());
  // Changes the manifest object in place. A VirtualCatalog built earlier on the same pointer can
  // thus work from the new tags without being created again.
  tester->manifest()->set_history(hash);
  unlink(path.c_str());
}

// Snapshot name -> bound root catalog hash, from the virtual catalog.
TagMap BoundSnapshots(WritableCatalogManager *mgr) {
  TagMap result;
  WritableCatalog *virtual_catalog = mgr->GetHostingCatalog(".kelvo");
  if (virtual_catalog == NULL) return result;
  const Catalog::NestedCatalogList nested = virtual_catalog->ListNestedCatalogs();
  // The last path component becomes the key, so /.kelvo/snapshots/v1 is found as "v1".
  for (unsigned i = 0; i < nested.size(); ++i)
    result[GetFileName(nested[i].mountpoint).ToString()] = nested[i].hash;
  return result;
}

std::vector<std::string> ListSnapshotDir(WritableCatalogManager *mgr) {
  std::vector<std::string> names;
  DirectoryEntryList listing;
  // A failed listing looks like an empty directory to the caller, whose comparison with the
  // expected names then fails.
  if (!mgr->Listing(PathString("/.kelvo/snapshots"), &listing)) return names;
  for (unsigned i = 0; i < listing.size(); ++i) {
    EXPECT_TRUE(listing[i].IsBindMountpoint()) << listing[i].name().c_str();
    names.push_back(listing[i].name().ToString());
  }
  // Sorting makes the result independent of the listing order; the expected vectors are kept in
  // the same order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // anonymous namespace

TEST_F(T_VirtualCatalog, GenerateAndRemove) {
  CatalogTestTool tester("virtual_catalog");
  ASSERT_TRUE(tester.Init());
  // Taken before the first Apply, because the root catalog hash changes with each revision that
  // follows.
  const shash::Any initial = tester.manifest()->catalog_hash();
  DirSpec spec1;
  ASSERT_TRUE(spec1.AddDirectory("one", "", 4096));
  ASSERT_TRUE(tester.Apply("rev1", spec1));
  const shash::Any rev1 = tester.history().back().second;
  DirSpec spec2;
  ASSERT_TRUE(spec2.AddDirectory("two", "", 4096));
  ASSERT_TRUE(tester.Apply("rev2", spec2));
  const shash::Any rev2 = tester.history().back().second;

  // Three different roots are spread over five tags, so two tags may share a hash. The names place
  // the head tags trunk and trunk-previous between ordinary ones, which shows that skipping them
  // does not lose v1 or zz-after-all.
  TagMap tags;
  tags["snapshot"] = initial;
  tags["v1"] = rev1;
  tags["trunk"] = rev2;
  tags["trunk-previous"] = rev1;
  tags["zz-after-all"] = rev2;
  PublishHistory(&tester, tags);

  WritableCatalogManager *mgr = tester.catalog_mgr();
  SyncParameters params;
  params.stratum0 = "file://" + tester.repo_name();
  params.dir_temp = tester.temp_dir();
  // Takes pointers to params and to objects of the tester; both are declared earlier and therefore
  // outlive it.
  VirtualCatalog virtual_catalog(tester.manifest(), tester.download_manager(),
                                 mgr, &params);
  virtual_catalog.Generate(VirtualCatalog::kActionGenerateSnapshots);

  DirectoryEntry dirent;
  ASSERT_TRUE(mgr->LookupPath("/.kelvo", kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsHidden());
  // The mask drops the file type bits and leaves the permission bits for the comparison.
  EXPECT_EQ(0555u, dirent.mode() & 07777);
  // Asks the root catalog directly, so that the entry on the parent's side of the transition point
  // is checked as well.
  EXPECT_TRUE(mgr->GetRootCatalog()->LookupPath(PathString("/.kelvo"), &dirent));
  EXPECT_TRUE(dirent.IsHidden());
  EXPECT_TRUE(dirent.IsNestedCatalogMountpoint());
  EXPECT_TRUE(mgr->IsTransitionPoint(".kelvo"));
  EXPECT_TRUE(mgr->LookupPath("/.kelvo/.kelvocatalog", kLookupDefault, &dirent));
  EXPECT_TRUE(dirent.IsRegular());

  // One bind mountpoint per tag but the head tags, each with the tagged
  // root's entries below it.
  std::vector<std::string> expected;
  expected.push_back("snapshot");
  expected.push_back("v1");
  expected.push_back("zz-after-all");
  EXPECT_EQ(expected, ListSnapshotDir(mgr));
  TagMap bound = BoundSnapshots(mgr);
  // Has to come before the lookups below, since operator[] would insert a missing name and change
  // the size.
  EXPECT_EQ(3u, bound.size());
  EXPECT_EQ(initial, bound["snapshot"]);
  EXPECT_EQ(rev1, bound["v1"]);
  EXPECT_EQ(rev2, bound["zz-after-all"]);
  WritableCatalog *hosting = mgr->GetHostingCatalog(".kelvo");
  ASSERT_TRUE(hosting != NULL);
  shash::Any bound_hash;
  uint64_t bound_size = 0;
  ASSERT_TRUE(hosting->FindNested(PathString("/.kelvo/snapshots/v1"),
                                  &bound_hash, &bound_size));
  EXPECT_GT(bound_size, 0u);

  // Commit is handed a copy, not the manifest object on which virtual_catalog was built.
  manifest::Manifest manifest(*tester.manifest());
  ASSERT_TRUE(mgr->Commit(false, 0, &manifest));

  // The tag v1 moved, snapshot went; only those two change.
  tags.erase("snapshot");
  tags["v1"] = rev2;
  PublishHistory(&tester, tags);
  {
    LogCapture log;
    virtual_catalog.Generate(VirtualCatalog::kActionGenerateSnapshots);
    // A moved tag is replaced, not edited: v1 is logged both as removed and as added, while the
    // unchanged zz-after-all must not show up in the log.
    EXPECT_TRUE(log.Contains(kLogKelvo, "Remove snapshot v1"));
    EXPECT_TRUE(log.Contains(kLogKelvo, "Add snapshot v1"));
    EXPECT_TRUE(log.Contains(kLogKelvo, "Remove snapshot snapshot"));
    EXPECT_FALSE(log.Contains(kLogKelvo, "zz-after-all"));
  }
  // Drops "snapshot", the first element, and leaves v1 and zz-after-all.
  expected.erase(expected.begin());
  EXPECT_EQ(expected, ListSnapshotDir(mgr));
  bound = BoundSnapshots(mgr);
  EXPECT_EQ(2u, bound.size());
  EXPECT_EQ(rev2, bound["v1"]);
  ASSERT_TRUE(mgr->Commit(false, 0, &manifest));

  // Remove takes the hidden directory and its catalog away; a second one
  // finds nothing to do.
  const int catalogs_before = mgr->GetNumCatalogs();
  virtual_catalog.Generate(VirtualCatalog::kActionRemove);
  EXPECT_FALSE(mgr->LookupPath("/.kelvo", kLookupDefault, &dirent));
  // One catalog fewer, the one at /.kelvo; the two snapshots still bound in it do not lower the
  // count further.
  EXPECT_EQ(catalogs_before - 1, mgr->GetNumCatalogs());
  shash::Any hash;
  uint64_t size;
  EXPECT_FALSE(
      mgr->GetRootCatalog()->FindNested(PathString("/.kelvo"), &hash, &size));
  virtual_catalog.Generate(VirtualCatalog::kActionRemove);
  ASSERT_TRUE(mgr->Commit(false, 0, &manifest));
  // Regular content outside the hidden directory has to survive the removal and the commit.
  EXPECT_TRUE(mgr->LookupPath("/two", kLookupDefault, &dirent));
}

TEST_F(T_VirtualCatalog, HistoryMissing) {
  CatalogTestTool tester("virtual_catalog_no_history");
  ASSERT_TRUE(tester.Init());
  ASSERT_TRUE(tester.Apply("rev1", DirSpec()));
  shash::Any absent(shash::kSha1, shash::kSuffixHistory);
  // The fixed seed gives the same hash in each run. Nothing is stored under it, so the manifest
  // names a history that cannot be fetched, and Generate has to throw instead of treating this as
  // an empty tag list.
  absent.Randomize(42);
  tester.manifest()->set_history(absent);

  SyncParameters params;
  params.stratum0 = "file://" + tester.repo_name();
  params.dir_temp = tester.temp_dir();
  VirtualCatalog virtual_catalog(tester.manifest(), tester.download_manager(),
                                 tester.catalog_mgr(), &params);
  EXPECT_ANY_THROW(
      virtual_catalog.Generate(VirtualCatalog::kActionGenerateSnapshots));
}

}  // namespace catalog
