#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/compression/compression.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/log_capture.h"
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
  EXPECT_TRUE(AddSampleTree(g_hashes, g_file_size, &spec));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir/dir"));
  EXPECT_TRUE(spec.AddDirectory("sub1", "dir/dir/dir", g_file_size));
  EXPECT_TRUE(spec.AddFile("file1", "dir/dir/dir/sub1", g_hashes[6], g_file_size));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir/dir/sub1"));
  EXPECT_TRUE(spec.AddDirectory("sub2", "dir/dir/dir", g_file_size));
  EXPECT_TRUE(spec.AddFile("file2", "dir/dir/dir/sub2", g_hashes[7], g_file_size));
  EXPECT_TRUE(spec.AddNestedCatalog("dir/dir/dir/sub2"));
  return spec;
}

// A signed repository holding the base tree.
bool ApplyBaseSpec(CatalogTestTool *tester) {
  return tester->Init() &&
         tester->ApplyAtRootHash(tester->manifest()->catalog_hash(),
                                 MakeBaseSpec());
}

// Creates the signed repository, publishes the base tree on top of its empty
// first revision and returns the writable manager that published it; the
// tool keeps it open.
WritableCatalogManager *StartWithBaseSpec(CatalogTestTool *tester) {
  EXPECT_TRUE(ApplyBaseSpec(tester));
  return tester->catalog_mgr();
}

// The references of sub1 and sub2 as their parent catalog records them.
void LookupSubs(WritableCatalogManager *mgr, shash::Any *sub1_hash,
                uint64_t *sub1_size, shash::Any *sub2_hash,
                uint64_t *sub2_size) {
  PathString path;
  EXPECT_TRUE(mgr->LookupNested(PathString("/dir/dir/dir/sub1"), &path,
                                sub1_hash, sub1_size));
  EXPECT_TRUE(mgr->LookupNested(PathString("/dir/dir/dir/sub2"), &path,
                                sub2_hash, sub2_size));
}

// The names the manager lists in path, sorted, joined by spaces.
std::string ListedNames(WritableCatalogManager *mgr, const std::string &path) {
  DirectoryEntryList listing;
  if (!mgr->Listing(path, &listing)) return "<no listing>";
  std::vector<std::string> names;
  for (unsigned i = 0; i < listing.size(); ++i)
    names.push_back(listing[i].name().ToString());
  std::sort(names.begin(), names.end());
  return JoinStrings(names, " ");
}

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
  WritableCatalogManager *catalog_mgr = StartWithBaseSpec(&tester);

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
  WritableCatalogManager *catalog_mgr = StartWithBaseSpec(&tester);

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
  WritableCatalogManager *catalog_mgr = StartWithBaseSpec(&tester);

  PathString path;
  shash::Any sub1_hash, sub2_hash;
  uint64_t sub1_size = 0, sub2_size = 0;
  LookupSubs(catalog_mgr, &sub1_hash, &sub1_size, &sub2_hash, &sub2_size);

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
  WritableCatalogManager *catalog_mgr = StartWithBaseSpec(&tester);

  PathString path;
  shash::Any sub1_hash, sub2_hash;
  uint64_t sub1_size = 0, sub2_size = 0;
  LookupSubs(catalog_mgr, &sub1_hash, &sub1_size, &sub2_hash, &sub2_size);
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
  catalog_mgr->DetachNested();
  EXPECT_ANY_THROW(
      catalog_mgr->SwapNestedCatalog("dir/dir/dir/sub1", shash::Any(), 42));
  // A root entry with link count 0 is not written into the parent
  const shash::Any unlinked = tester.EditCatalog(
      sub2_hash, "UPDATE catalog SET hardlinks = 0 WHERE name = 'sub2';");
  ASSERT_FALSE(unlinked.IsNull());
  catalog_mgr->DetachNested();
  EXPECT_ANY_THROW(
      catalog_mgr->SwapNestedCatalog("dir/dir/dir/sub1", unlinked, sub2_size));

  // Every refusal released the sync lock: the manager still edits.
  catalog_mgr->SwapNestedCatalog("dir/dir/dir/sub1", sub2_hash, sub2_size);
  DirectoryEntry dirent;
  EXPECT_TRUE(catalog_mgr->LookupPath("/dir/dir/dir/sub1/file2", kLookupDefault,
                                      &dirent));
  // The catalog of sub2 names its root so; the parent still lists sub1.
  EXPECT_EQ(".kelvocatalog dir sub1 sub2",
            ListedNames(catalog_mgr, "/dir/dir/dir"));
}

TEST_F(T_CatalogMgrRw, GraftNestedCatalog) {
  CatalogTestTool tester("graft_nested_catalog");
  WritableCatalogManager *catalog_mgr = StartWithBaseSpec(&tester);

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

  // A catalog whose root entry has another name is listed under the
  // mountpoint's.
  const shash::Any renamed = tester.EditCatalog(
      sub1_hash, "UPDATE catalog SET name = 'zz' WHERE name = 'sub1';");
  ASSERT_FALSE(renamed.IsNull());
  catalog_mgr->RemoveNestedCatalog("dir/dir/dir/sub1", false);
  catalog_mgr->RemoveDirectory("dir/dir/dir/sub1");
  catalog_mgr->GraftNestedCatalog("dir/dir/dir/sub1", renamed, sub1_size);
  EXPECT_EQ(".kelvocatalog dir sub1 sub2",
            ListedNames(catalog_mgr, "/dir/dir/dir"));
}

TEST_F(T_CatalogMgrRw, GraftNestedCatalogFail) {
  CatalogTestTool tester("graft_nested_catalog_fail_slow");
  WritableCatalogManager *catalog_mgr = StartWithBaseSpec(&tester);

  PathString path;
  shash::Any sub1_hash, sub2_hash;
  uint64_t sub1_size = 0, sub2_size = 0;
  LookupSubs(catalog_mgr, &sub1_hash, &sub1_size, &sub2_hash, &sub2_size);

  EXPECT_ANY_THROW(
      catalog_mgr->GraftNestedCatalog("dir/dir/dir/sub1", sub1_hash, sub1_size));
  catalog_mgr->RemoveNestedCatalog("dir/dir/dir/sub1", true);
  catalog_mgr->RemoveDirectory("dir/dir/dir/sub1");
  EXPECT_ANY_THROW(
      catalog_mgr->GraftNestedCatalog("dir/dir/dir/sub1", sub2_hash, sub2_size));
  EXPECT_ANY_THROW(
      catalog_mgr->GraftNestedCatalog("dir/dir/dir/sub1", shash::Any(), 42));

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


namespace {

// A manager with its own limits and balancing over the tool's repository.
WritableCatalogManager *MakeManager(CatalogTestTool *tester,
                                    perf::Statistics *statistics,
                                    const shash::Any &root_hash,
                                    bool enforce_limits, unsigned nested_limit,
                                    unsigned root_limit, unsigned file_limit,
                                    bool balanced = false,
                                    unsigned max_weight = 100000,
                                    unsigned min_weight = 1000) {
  WritableCatalogManager *mgr = new WritableCatalogManager(
      root_hash, "file://" + tester->repo_name(), tester->temp_dir(),
      tester->spooler(), tester->download_manager(), enforce_limits,
      nested_limit, root_limit, file_limit, statistics, balanced, max_weight,
      min_weight);
  EXPECT_TRUE(mgr->Init());
  return mgr;
}

// A manager over the newest root with a counter registry of its own.
struct TestManager {
  TestManager(CatalogTestTool *tester, const shash::Any &root_hash)
      : mgr(MakeManager(tester, &statistics, root_hash, false, 0, 0, 0)) {}
  perf::Statistics statistics;
  UniquePtr<WritableCatalogManager> mgr;
};

// Sets the serialized commit mode for its lifetime.
class CommitMode {
 public:
  explicit CommitMode(bool serialized) {
    if (serialized)
      setenv("_KELVO_SERIALIZED_CATALOG_PROCESSING_", "1", 1);
    else
      unsetenv("_KELVO_SERIALIZED_CATALOG_PROCESSING_");
  }
  ~CommitMode() { unsetenv("_KELVO_SERIALIZED_CATALOG_PROCESSING_"); }
};

std::string ObjectPath(CatalogTestTool *tester, const shash::Any &hash) {
  return tester->repo_name() + "/data/" +
         hash.MakePathExplicit(1, 2, shash::kSuffixCatalog);
}

}  // anonymous namespace

class T_CatalogMgrRwCommit : public ::testing::TestWithParam<bool> {};

TEST_P(T_CatalogMgrRwCommit, RevisionsAndRows) {
  const bool serialized = GetParam();
  CatalogTestTool tester(serialized ? "commit_serialized" : "commit_parallel");
  ASSERT_TRUE(ApplyBaseSpec(&tester));
  manifest::Manifest *manifest = tester.manifest();
  CommitMode mode(serialized);
  // A serialized commit deletes the catalog files it uploaded, so every step
  // starts with a manager of its own on the newest root.
  UniquePtr<TestManager> m(new TestManager(&tester, manifest->catalog_hash()));
  WritableCatalogManager *mgr = m->mgr.weak_ref();

  // Without any edit the root still gets a new revision.
  const shash::Any root_before = manifest->catalog_hash();
  const uint64_t revision_before = manifest->revision();
  ASSERT_TRUE(mgr->Commit(false, 0, manifest));
  EXPECT_EQ(revision_before + 1, manifest->revision());
  EXPECT_NE(root_before, manifest->catalog_hash());
  EXPECT_EQ(root_before, mgr->GetRootCatalog()->GetPreviousRevision());
  EXPECT_EQ(manifest->catalog_hash(), mgr->base_hash());
  EXPECT_TRUE(FileExists(ObjectPath(&tester, manifest->catalog_hash())));

  // An edit in the third catalog level: leaf, parent and root change, and
  // the parent's row names what was stored for the leaf.
  m = new TestManager(&tester, manifest->catalog_hash());
  mgr = m->mgr.weak_ref();
  PathString mp;
  shash::Any sub1_before, sub2_before, dir_before;
  uint64_t size;
  ASSERT_TRUE(mgr->LookupNested(PathString("/dir/dir/dir/sub1"), &mp,
                                &sub1_before, &size));
  ASSERT_TRUE(mgr->LookupNested(PathString("/dir/dir/dir/sub2"), &mp,
                                &sub2_before, &size));
  ASSERT_TRUE(
      mgr->LookupNested(PathString("/dir/dir/dir"), &mp, &dir_before, &size));
  mgr->AddFile(MakeFile("new", 10, 7), XattrList(), "dir/dir/dir/sub1");
  ASSERT_TRUE(mgr->Commit(false, 0, manifest));
  EXPECT_EQ(revision_before + 2, manifest->revision());

  // Serialized mode deletes the local files once they are uploaded; the
  // parallel mode leaves them to the catalogs. The unchanged sub2 was not
  // part of the commit.
  const std::vector<Catalog *> &catalogs = mgr->GetCatalogs();
  ASSERT_EQ(4u, catalogs.size());
  for (unsigned i = 0; i < catalogs.size(); ++i) {
    const std::string mountpoint = catalogs[i]->mountpoint().ToString();
    const bool committed = (mountpoint != "/dir/dir/dir/sub2");
    EXPECT_EQ(!(serialized && committed),
              FileExists(catalogs[i]->database_path()))
        << mountpoint;
  }

  m = new TestManager(&tester, manifest->catalog_hash());
  mgr = m->mgr.weak_ref();
  shash::Any sub1_after, sub2_after, dir_after;
  uint64_t sub1_size = 0;
  ASSERT_TRUE(mgr->LookupNested(PathString("/dir/dir/dir/sub1"), &mp,
                                &sub1_after, &sub1_size));
  ASSERT_TRUE(mgr->LookupNested(PathString("/dir/dir/dir/sub2"), &mp,
                                &sub2_after, &size));
  ASSERT_TRUE(
      mgr->LookupNested(PathString("/dir/dir/dir"), &mp, &dir_after, &size));
  EXPECT_NE(sub1_before, sub1_after);
  EXPECT_NE(dir_before, dir_after);
  EXPECT_EQ(sub2_before, sub2_after);

  const std::string stored = ObjectPath(&tester, sub1_after);
  shash::Any stored_hash(shash::kSha1);
  ASSERT_TRUE(shash::HashFile(stored, &stored_hash));
  EXPECT_EQ(sub1_after, stored_hash);
  const std::string plain = tester.temp_dir() + "/sub1.plain";
  ASSERT_TRUE(zlib::DecompressPath2Path(stored, plain));
  EXPECT_EQ(static_cast<int64_t>(sub1_size), GetFileSize(plain));
  unlink(plain.c_str());
  DirectoryEntry dirent;
  EXPECT_TRUE(mgr->LookupPath("/dir/dir/dir/sub1/new", kLookupDefault, &dirent));

  // Manual revisions: one above the current is taken, others are not.
  const uint64_t current = manifest->revision();
  ASSERT_TRUE(mgr->Commit(false, current + 10, manifest));
  EXPECT_EQ(current + 10, manifest->revision());
  m = new TestManager(&tester, manifest->catalog_hash());
  mgr = m->mgr.weak_ref();
  {
    LogCapture log;
    ASSERT_TRUE(mgr->Commit(false, current + 10, manifest));
    EXPECT_TRUE(log.Contains(kLogCatalog, "must not be smaller than the current root"));
  }
  EXPECT_EQ(current + 11, manifest->revision());
}

// An upload error that the spooler counted stops the commit: neither the
// manifest nor the base hash may name catalogs of this commit.
TEST_P(T_CatalogMgrRwCommit, CountedUploadErrorKeepsManifest) {
  const bool serialized = GetParam();
  CatalogTestTool tester(serialized ? "upload_error_serialized"
                                    : "upload_error_parallel");
  ASSERT_TRUE(ApplyBaseSpec(&tester));
  manifest::Manifest *manifest = tester.manifest();
  CommitMode mode(serialized);
  TestManager m(&tester, manifest->catalog_hash());
  m.mgr->AddFile(MakeFile("new", 10, 7), XattrList(), "dir/dir/dir/sub1");

  // A file upload of the same spooler failed
  tester.spooler()->Upload(tester.temp_dir() + "/missing", "data/missing");
  tester.spooler()->WaitForUpload();
  ASSERT_GT(tester.spooler()->GetNumberOfErrors(), 0u);

  const shash::Any root_before = manifest->catalog_hash();
  const uint64_t revision_before = manifest->revision();
  const shash::Any base_before = m.mgr->base_hash();
  EXPECT_FALSE(m.mgr->Commit(false, 0, manifest));
  EXPECT_EQ(root_before, manifest->catalog_hash());
  EXPECT_EQ(revision_before, manifest->revision());
  EXPECT_EQ(base_before, m.mgr->base_hash());
}

namespace {

// Sets the last-modified time of a catalog file through a connection of its
// own, as an operator's tweak does.
bool SetLastModified(const std::string &db_path, const uint64_t time_stamp) {
  sqlite3 *db = NULL;
  bool done = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE,
                              NULL) == SQLITE_OK;
  const std::string sql = "UPDATE properties SET value = " +
                          StringifyUint(time_stamp) +
                          " WHERE key = 'last_modified';";
  done = done && (sqlite3_exec(db, sql.c_str(), NULL, NULL, NULL) == SQLITE_OK) &&
         (sqlite3_changes(db) == 1);
  sqlite3_close(db);
  return done;
}

// The operator of a commit that stops for tweaks: standard input is a pipe
// while the object lives.  Once the log shows the stop, the tweak runs and
// the operator hits return, once.
class TweakingOperator {
 public:
  TweakingOperator(const LogCapture *log, const std::string &stop_line,
                   const std::function<bool()> &tweak)
      : log_(log), stop_line_(stop_line), tweak_(tweak), tweaked_(false) {
    pipe_[0] = pipe_[1] = -1;
    saved_stdin_ = dup(0);
    if ((pipe(pipe_) != 0) || (dup2(pipe_[0], 0) != 0)) {
      ADD_FAILURE() << "cannot put a pipe on standard input";
      return;
    }
    // A standard input that reached its end before stays there otherwise
    clearerr(stdin);
    thread_ = std::thread([this]() { Run(); });
  }
  ~TweakingOperator() {
    Finish();
    if (saved_stdin_ >= 0) {
      dup2(saved_stdin_, 0);
      close(saved_stdin_);
    } else {
      close(0);
    }
    clearerr(stdin);
    if (pipe_[0] >= 0) close(pipe_[0]);
    if (pipe_[1] >= 0) close(pipe_[1]);
  }
  // Whether the stop came and the tweak succeeded.
  bool Finish() {
    if (thread_.joinable()) thread_.join();
    return tweaked_;
  }

 private:
  void Run() {
    for (unsigned i = 0; (i < 6000) && !log_->Contains(stop_line_); ++i)
      usleep(10000);
    tweaked_ = log_->Contains(stop_line_) && tweak_();
    // The commit goes on in any case: one that waits forever tells nothing
    const ssize_t written = write(pipe_[1], "\n", 1);
    (void)written;
  }

  const LogCapture *log_;
  const std::string stop_line_;
  const std::function<bool()> tweak_;
  bool tweaked_;
  int pipe_[2];
  int saved_stdin_;
  std::thread thread_;
};

}  // anonymous namespace

// Clients refuse a manifest older than the root catalog they hold.  Here the
// root catalog's time lies ahead of the clock: the time of the root that the
// commit replaces (its publisher's clock was ahead), and the time an operator
// set at the stop for tweaks.  The manifest carries no time of its own, as
// one stored before manifests were stamped, so only the root's time keeps
// the stamp from falling behind.
TEST_P(T_CatalogMgrRwCommit, StampNotBelowRootTime) {
  const bool serialized = GetParam();
  CatalogTestTool tester(serialized ? "stamp_serialized" : "stamp_parallel");
  ASSERT_TRUE(ApplyBaseSpec(&tester));
  manifest::Manifest *manifest = tester.manifest();
  CommitMode mode(serialized);
  const uint64_t ahead = static_cast<uint64_t>(time(NULL)) + 100000;

  {
    SCOPED_TRACE("replaced root ahead");
    const shash::Any root = tester.EditCatalog(
        manifest->catalog_hash(), "UPDATE properties SET value = " +
                                      StringifyUint(ahead) +
                                      " WHERE key = 'last_modified';");
    ASSERT_FALSE(root.IsNull());
    TestManager m(&tester, root);
    manifest->set_publish_timestamp(0);
    ASSERT_TRUE(m.mgr->Commit(false, 0, manifest));
    EXPECT_EQ(ahead, manifest->publish_timestamp());
  }

  {
    SCOPED_TRACE("new root tweaked ahead");
    // The root it replaces has the time of the clock again
    TestManager m(&tester, manifest->catalog_hash());
    manifest->set_publish_timestamp(0);
    const std::string db_path = m.mgr->GetRootCatalog()->database_path();
    bool committed = false;
    {
      LogCapture log;
      TweakingOperator tweaker(&log, "Allowing for tweaks in " + db_path,
                               [&]() {
                                 return SetLastModified(db_path, ahead + 1);
                               });
      committed = m.mgr->Commit(true, 0, manifest);
      EXPECT_TRUE(tweaker.Finish());
    }
    ASSERT_TRUE(committed);
    EXPECT_EQ(ahead + 1, manifest->publish_timestamp());
  }
}

INSTANTIATE_TEST_SUITE_P(BothModes, T_CatalogMgrRwCommit,
                         ::testing::Values(false, true));

namespace {

struct RegularFiles {
  int64_t sub1_self;
  int64_t dir_subtree;
  int64_t root_subtree;
};

// Counters of /dir/dir/dir/sub1, its parent /dir/dir/dir and the root.
RegularFiles CountRegularFiles(WritableCatalogManager *mgr) {
  RegularFiles result = {-1, -1, -1};
  DirectoryEntry dirent;
  EXPECT_TRUE(
      mgr->LookupPath("/dir/dir/dir/sub1/file1", kLookupDefault, &dirent));
  const std::vector<Catalog *> &catalogs = mgr->GetCatalogs();
  for (unsigned i = 0; i < catalogs.size(); ++i) {
    const Counters &counters = catalogs[i]->GetCounters();
    const std::string mountpoint = catalogs[i]->mountpoint().ToString();
    if (mountpoint == "/dir/dir/dir/sub1")
      result.sub1_self = counters.self.regular_files;
    else if (mountpoint == "/dir/dir/dir")
      result.dir_subtree = counters.subtree.regular_files;
    else if (mountpoint.empty())
      result.root_subtree = counters.subtree.regular_files;
  }
  return result;
}

}  // anonymous namespace

// A nested catalog hands its changes to its parent once: two commits of
// one manager, one new file each, count two files everywhere up the tree.
TEST_F(T_CatalogMgrRw, NestedCountersPropagateOnce) {
  CatalogTestTool tester("nested_counters_once");
  ASSERT_TRUE(ApplyBaseSpec(&tester));
  manifest::Manifest *manifest = tester.manifest();
  CommitMode mode(false);
  TestManager m(&tester, manifest->catalog_hash());
  const RegularFiles before = CountRegularFiles(m.mgr.weak_ref());

  m.mgr->AddFile(MakeFile("new1", 10, 7), XattrList(), "dir/dir/dir/sub1");
  ASSERT_TRUE(m.mgr->Commit(false, 0, manifest));
  m.mgr->AddFile(MakeFile("new2", 10, 8), XattrList(), "dir/dir/dir/sub1");
  ASSERT_TRUE(m.mgr->Commit(false, 0, manifest));

  TestManager fresh(&tester, manifest->catalog_hash());
  const RegularFiles after = CountRegularFiles(fresh.mgr.weak_ref());
  EXPECT_EQ(before.sub1_self + 2, after.sub1_self);
  EXPECT_EQ(before.dir_subtree + 2, after.dir_subtree);
  EXPECT_EQ(before.root_subtree + 2, after.root_subtree);
}

TEST_F(T_CatalogMgrRw, Limits) {
  CatalogTestTool tester("limits");
  ASSERT_TRUE(tester.Init());
  const shash::Any root = tester.manifest()->catalog_hash();

  // Files: a limit of 1 MiB against a 2 MiB file, warned or enforced; no
  // limit never warns.
  const struct {
    bool enforce;
    unsigned limit;
    bool warns;
    bool throws;
  } file_cases[] = {
      {false, 1, true, false},
      {true, 1, true, true},
      {true, 0, false, false},
      {true, 2, false, false},
  };
  for (unsigned i = 0; i < sizeof(file_cases) / sizeof(file_cases[0]); ++i) {
    perf::Statistics statistics;
    UniquePtr<WritableCatalogManager> mgr(MakeManager(
        &tester, &statistics, root, file_cases[i].enforce, 0, 0,
        file_cases[i].limit));
    LogCapture log;
    bool thrown = false;
    try {
      mgr->AddFile(MakeFile("big", 2 * 1024 * 1024, 1), XattrList(), "");
    } catch (const std::runtime_error &) {
      thrown = true;
    }
    EXPECT_EQ(file_cases[i].throws, thrown) << i;
    EXPECT_EQ(file_cases[i].warns, log.Contains(kLogCatalog, "is larger than")) << i;
    DirectoryEntry dirent;
    EXPECT_EQ(!file_cases[i].throws,
              mgr->LookupPath("/big", kLookupDefault, &dirent))
        << i;

    // Hard links go through the same check.
    DirectoryEntryBaseList group;
    group.push_back(MakeFile("h1", 2 * 1024 * 1024, 2));
    group.push_back(MakeFile("h2", 2 * 1024 * 1024, 2));
    thrown = false;
    try {
      mgr->AddHardlinkGroup(group, XattrList(), "", FileChunkList());
    } catch (const std::runtime_error &) {
      thrown = true;
    }
    EXPECT_EQ(file_cases[i].throws, thrown) << i;
    EXPECT_EQ(file_cases[i].warns, log.Contains(kLogCatalog, "hard link at /h1")) << i;
  }

  // Entries: 1001 own entries in a root limited to one thousand.
  for (unsigned enforce = 0; enforce < 2; ++enforce) {
    perf::Statistics statistics;
    UniquePtr<WritableCatalogManager> mgr(
        MakeManager(&tester, &statistics, root, enforce, 0, 1, 0));
    for (unsigned i = 0; i < 1001; ++i)
      mgr->AddFile(MakeFile("f" + StringifyUint(i), 1, 3), XattrList(), "");
    LogCapture log;
    manifest::Manifest manifest(*tester.manifest());
    if (enforce) {
      EXPECT_ANY_THROW(mgr->Commit(false, 0, &manifest));
    } else {
      EXPECT_TRUE(mgr->Commit(false, 0, &manifest));
    }
    EXPECT_TRUE(log.Contains(kLogCatalog, "has more than 1000 entries (1002)"));
    EXPECT_TRUE(log.Contains(kLogCatalog, enforce ? "FATAL" : "WARNING"));
  }

  // With a changed nested catalog the root is finished on the spooler's
  // thread; its refusal still reaches the caller as an exception.
  ASSERT_TRUE(tester.ApplyAtRootHash(root, MakeBaseSpec()));
  {
    perf::Statistics statistics;
    UniquePtr<WritableCatalogManager> mgr(MakeManager(
        &tester, &statistics, tester.manifest()->catalog_hash(), true, 0, 1, 0));
    for (unsigned i = 0; i < 1001; ++i)
      mgr->AddFile(MakeFile("f" + StringifyUint(i), 1, 3), XattrList(), "");
    mgr->AddFile(MakeFile("g", 1, 4), XattrList(), "dir/dir/dir/sub1");
    manifest::Manifest manifest(*tester.manifest());
    LogCapture log;
    EXPECT_ANY_THROW(mgr->Commit(false, 0, &manifest));
    EXPECT_TRUE(log.Contains(kLogCatalog, "FATAL: catalog at / has more"));
    EXPECT_EQ(tester.manifest()->catalog_hash(), manifest.catalog_hash());
  }
}

TEST_F(T_CatalogMgrRw, LinkCounts) {
  CatalogTestTool tester("link_counts");
  WritableCatalogManager *mgr = StartWithBaseSpec(&tester);

  // A directory below a transition point raises the count of the nested
  // root and of the mountpoint in the parent catalog.
  DirectoryEntry nested_root, mountpoint;
  ASSERT_TRUE(mgr->LookupPath("/dir/dir/dir", kLookupDefault, &nested_root));
  ASSERT_TRUE(mgr->GetRootCatalog()->LookupPath(PathString("/dir/dir/dir"),
                                                &mountpoint));
  const uint32_t before = nested_root.linkcount();
  EXPECT_EQ(before, mountpoint.linkcount());

  DirectoryEntryBase odd_dir = MakeDir("new");
  odd_dir.set_linkcount(7);
  mgr->AddDirectory(odd_dir, XattrList(), "dir/dir/dir");

  ASSERT_TRUE(mgr->LookupPath("/dir/dir/dir", kLookupDefault, &nested_root));
  ASSERT_TRUE(mgr->GetRootCatalog()->LookupPath(PathString("/dir/dir/dir"),
                                                &mountpoint));
  EXPECT_EQ(before + 1, nested_root.linkcount());
  EXPECT_TRUE(nested_root.IsNestedCatalogRoot());
  EXPECT_EQ(before + 1, mountpoint.linkcount());
  EXPECT_TRUE(mountpoint.IsNestedCatalogMountpoint());
  EXPECT_FALSE(mountpoint.IsNestedCatalogRoot());

  DirectoryEntry added;
  ASSERT_TRUE(mgr->LookupPath("/dir/dir/dir/new", kLookupDefault, &added));
  EXPECT_EQ(2u, added.linkcount());

  mgr->RemoveDirectory("dir/dir/dir/new");
  ASSERT_TRUE(mgr->GetRootCatalog()->LookupPath(PathString("/dir/dir/dir"),
                                                &mountpoint));
  EXPECT_EQ(before, mountpoint.linkcount());
}

TEST_F(T_CatalogMgrRw, HardlinkGroups) {
  CatalogTestTool tester("hardlink_groups");
  WritableCatalogManager *mgr = StartWithBaseSpec(&tester);

  DirectoryEntryBaseList single;
  single.push_back(MakeFile("single", 10, 4));
  single[0].set_linkcount(5);
  mgr->AddHardlinkGroup(single, XattrList(), "dir", FileChunkList());
  DirectoryEntry dirent;
  ASSERT_TRUE(mgr->LookupPath("/dir/single", kLookupDefault, &dirent));
  EXPECT_EQ(1u, dirent.linkcount());
  EXPECT_EQ(0u, dirent.hardlink_group());

  const char *names[] = {"a", "b", "c"};
  for (unsigned round = 1; round <= 2; ++round) {
    DirectoryEntryBaseList group;
    for (unsigned i = 0; i < 3; ++i)
      group.push_back(MakeFile(std::string(names[i]) + StringifyUint(round),
                               10, 5));
    mgr->AddHardlinkGroup(group, XattrList(), "dir", FileChunkList());
    for (unsigned i = 0; i < 3; ++i) {
      const std::string path =
          "/dir/" + std::string(names[i]) + StringifyUint(round);
      ASSERT_TRUE(mgr->LookupPath(path, kLookupDefault, &dirent)) << path;
      EXPECT_EQ(3u, dirent.linkcount()) << path;
      EXPECT_EQ(round, dirent.hardlink_group()) << path;
    }
  }

  mgr->ShrinkHardlinkGroup("dir/a1");
  mgr->RemoveFile("dir/a1");
  ASSERT_TRUE(mgr->LookupPath("/dir/b1", kLookupDefault, &dirent));
  EXPECT_EQ(2u, dirent.linkcount());
  ASSERT_TRUE(mgr->LookupPath("/dir/a2", kLookupDefault, &dirent));
  EXPECT_EQ(3u, dirent.linkcount());
}

TEST_F(T_CatalogMgrRw, RemoveNestedCatalogWithoutMerge) {
  CatalogTestTool tester("remove_nested_no_merge");
  WritableCatalogManager *mgr = StartWithBaseSpec(&tester);

  DirectoryEntry dirent;
  // Mounts /dir/dir/dir and both of its nested catalogs.
  ASSERT_TRUE(mgr->LookupPath("/dir/dir/dir/sub1/file1", kLookupDefault, &dirent));
  ASSERT_TRUE(mgr->LookupPath("/dir/dir/dir/sub2/file2", kLookupDefault, &dirent));
  ASSERT_EQ(4, mgr->GetNumCatalogs());

  mgr->RemoveNestedCatalog("dir/dir/dir", false);
  // The catalogs below went with it; none is left with a dead parent.
  EXPECT_EQ(1, mgr->GetNumCatalogs());
  EXPECT_FALSE(mgr->LookupPath("/dir/dir/dir/sub1/file1", kLookupDefault, &dirent));
  EXPECT_FALSE(mgr->LookupPath("/dir/dir/dir/dir", kLookupDefault, &dirent));
  EXPECT_TRUE(mgr->LookupPath("/dir/dir/file2", kLookupDefault, &dirent));

  // Merging keeps the entries in the parent and the catalogs below attached.
  ASSERT_TRUE(
      tester.ApplyAtRootHash(tester.history().front().second, MakeBaseSpec()));
  mgr = tester.catalog_mgr();
  ASSERT_TRUE(mgr->LookupPath("/dir/dir/dir/sub1/file1", kLookupDefault, &dirent));
  const std::string nested_file = mgr->GetCatalogs()[1]->database_path();
  mgr->RemoveNestedCatalog("dir/dir/dir", true);
  EXPECT_FALSE(FileExists(nested_file));
  EXPECT_TRUE(mgr->LookupPath("/dir/dir/dir/dir/file1", kLookupDefault, &dirent));
  EXPECT_TRUE(mgr->LookupPath("/dir/dir/dir/sub1/file1", kLookupDefault, &dirent));
  EXPECT_TRUE(mgr->IsTransitionPoint("dir/dir/dir/sub1"));
  EXPECT_FALSE(mgr->IsTransitionPoint("dir/dir/dir"));
  manifest::Manifest manifest(*tester.manifest());
  EXPECT_TRUE(mgr->Commit(false, 0, &manifest));
}

TEST_F(T_CatalogMgrRw, RemoveDirectoryOfMountpoint) {
  CatalogTestTool tester("remove_dir_mountpoint");
  WritableCatalogManager *mgr = StartWithBaseSpec(&tester);

  DirectoryEntry parent_before, parent_after, dirent;
  ASSERT_TRUE(mgr->LookupPath("/dir/dir/dir", kLookupDefault, &parent_before));
  // sub1 is a mountpoint in the catalog of /dir/dir/dir, itself nested.
  EXPECT_ANY_THROW(mgr->RemoveDirectory("dir/dir/dir/sub1"));
  ASSERT_TRUE(mgr->LookupPath("/dir/dir/dir", kLookupDefault, &parent_after));
  EXPECT_EQ(parent_before.linkcount(), parent_after.linkcount());
  EXPECT_TRUE(mgr->LookupPath("/dir/dir/dir/sub1/file1", kLookupDefault, &dirent));

  mgr->RemoveNestedCatalog("dir/dir/dir/sub1", true);
  mgr->RemoveFile("dir/dir/dir/sub1/file1");
  mgr->RemoveFile("dir/dir/dir/sub1/.kelvocatalog");
  mgr->RemoveDirectory("dir/dir/dir/sub1");
  EXPECT_FALSE(mgr->LookupPath("/dir/dir/dir/sub1", kLookupDefault, &dirent));
  ASSERT_TRUE(mgr->LookupPath("/dir/dir/dir", kLookupDefault, &parent_after));
  EXPECT_EQ(parent_before.linkcount() - 1, parent_after.linkcount());
}

TEST_F(T_CatalogMgrRw, CloneChunkedFile) {
  CatalogTestTool tester("clone_chunked");
  WritableCatalogManager *mgr = StartWithBaseSpec(&tester);

  FileChunkList chunks;
  shash::Any h1(shash::kSha1), h2(shash::kSha1);
  h1.Randomize(11);
  h2.Randomize(12);
  chunks.PushBack(FileChunk(h1, 0, 100));
  chunks.PushBack(FileChunk(h2, 100, 50));
  mgr->AddChunkedFile(MakeFile("chunked", 150, 10), XattrList(), "dir", chunks);

  // Into another catalog, and over an existing file.
  mgr->Clone("dir/dir/dir/copy", "dir/chunked");
  mgr->Clone("dir/file1", "dir/chunked");
  const char *copies[] = {"/dir/dir/dir/copy", "/dir/file1"};
  for (unsigned i = 0; i < 2; ++i) {
    DirectoryEntry dirent;
    ASSERT_TRUE(mgr->LookupPath(copies[i], kLookupDefault, &dirent)) << copies[i];
    EXPECT_TRUE(dirent.IsChunkedFile());
    FileChunkList copied;
    ASSERT_TRUE(
        mgr->ListFileChunks(PathString(copies[i]), shash::kSha1, &copied));
    ASSERT_EQ(2u, copied.size()) << copies[i];
    EXPECT_EQ(h1, copied.AtPtr(0)->content_hash());
    EXPECT_EQ(h2, copied.AtPtr(1)->content_hash());
    EXPECT_EQ(100, copied.AtPtr(1)->offset());
  }
  EXPECT_ANY_THROW(mgr->Clone("dir/x", "dir/dir"));
  EXPECT_ANY_THROW(mgr->Clone("dir/x", "dir/void"));
}

TEST_F(T_CatalogMgrRw, Balance) {
  CatalogTestTool tester("balance");
  ASSERT_TRUE(tester.Init());
  manifest::Manifest manifest(*tester.manifest());

  {
    perf::Statistics statistics;
    UniquePtr<WritableCatalogManager> mgr(
        MakeManager(&tester, &statistics, manifest.catalog_hash(), false, 0, 0,
                    0, true, 10, 2));
    mgr->AddDirectory(MakeDir("big"), XattrList(), "");
    for (unsigned i = 0; i < 20; ++i)
      mgr->AddFile(MakeFile("f" + StringifyUint(i), 1, i), XattrList(), "big");
    mgr->Balance();
    EXPECT_TRUE(mgr->IsTransitionPoint("big"));
    DirectoryEntry dirent;
    EXPECT_TRUE(mgr->LookupPath("/big/.kelvocatalog", kLookupDefault, &dirent));
    EXPECT_TRUE(
        mgr->LookupPath("/big/.kelvoautocatalog", kLookupDefault, &dirent));
    EXPECT_EQ(2, mgr->GetNumCatalogs());
    EXPECT_TRUE(mgr->GetCatalogs()[1]->IsAutogenerated());

    // A hand-made catalog of the same small size stays later.
    mgr->AddDirectory(MakeDir("small"), XattrList(), "");
    mgr->AddFile(MakeFile(".kelvocatalog", 0, 30), XattrList(), "small");
    mgr->AddFile(MakeFile("s", 1, 31), XattrList(), "small");
    mgr->CreateNestedCatalog("small");
    ASSERT_TRUE(mgr->Commit(false, 0, &manifest));
  }

  // Shrunk below the minimum weight, the automatic catalog goes back into
  // its parent; the root and the hand-made one stay.
  perf::Statistics statistics;
  UniquePtr<WritableCatalogManager> mgr(
      MakeManager(&tester, &statistics, manifest.catalog_hash(), false, 0, 0,
                  0, true, 10, 5));
  for (unsigned i = 1; i < 20; ++i) mgr->RemoveFile("big/f" + StringifyUint(i));
  DirectoryEntry dirent;
  ASSERT_TRUE(mgr->LookupPath("/small/s", kLookupDefault, &dirent));
  ASSERT_EQ(3, mgr->GetNumCatalogs());
  mgr->Balance();
  EXPECT_EQ(2, mgr->GetNumCatalogs());
  EXPECT_FALSE(mgr->IsTransitionPoint("big"));
  EXPECT_TRUE(mgr->IsTransitionPoint("small"));
  EXPECT_TRUE(mgr->LookupPath("/big/f0", kLookupDefault, &dirent));
  EXPECT_FALSE(mgr->LookupPath("/big/.kelvocatalog", kLookupDefault, &dirent));
  EXPECT_FALSE(
      mgr->LookupPath("/big/.kelvoautocatalog", kLookupDefault, &dirent));
  ASSERT_TRUE(mgr->Commit(false, 0, &manifest));
}

}  // namespace catalog

namespace catalog {

namespace {

// The counters of the root catalog and of /dir/dir/dir as stored in the
// catalogs that the manifest names now.
struct StoredCounters {
  Counters root;
  Counters nested;
};

StoredCounters ReadStoredCounters(CatalogTestTool *tester) {
  StoredCounters result;
  TestManager m(tester, tester->manifest()->catalog_hash());
  result.root = m.mgr->GetRootCatalog()->GetCounters();
  std::string mountpoint;
  shash::Any hash;
  result.nested =
      m.mgr->LookupCounters(PathString("/dir/dir/dir"), &mountpoint, &hash);
  EXPECT_EQ("/dir/dir/dir", mountpoint);
  return result;
}

bool IsZero(const DeltaCounters &delta) {
  const DeltaCounters::FieldsMap fields = delta.GetFieldsMap();
  for (DeltaCounters::FieldsMap::const_iterator i = fields.begin();
       i != fields.end(); ++i) {
    if (*i->second != 0) return false;
  }
  return true;
}

}  // anonymous namespace

// Every commit writes what changed since the one before: the root's changes
// must not be added again by the next commit of the same manager.
TEST_P(T_CatalogMgrRwCommit, CountersOverSeveralCommits) {
  const bool serialized = GetParam();
  CatalogTestTool tester(serialized ? "counters_serialized"
                                    : "counters_parallel");
  ASSERT_TRUE(ApplyBaseSpec(&tester));
  manifest::Manifest *manifest = tester.manifest();
  CommitMode mode(serialized);
  TestManager m(&tester, manifest->catalog_hash());
  WritableCatalogManager *mgr = m.mgr.weak_ref();

  // Regular files of the base tree: five in the root catalog; in the nested
  // catalogs one each plus their ".kelvocatalog" markers. Each file holds
  // 4096 bytes, the markers none.
  const struct {
    const char *edit_parent;  // NULL: a commit without edit
    const char *edit_name;
    unsigned edit_size;
    uint64_t root_self_files;
    uint64_t root_self_size;
    uint64_t root_subtree_files;
    uint64_t root_subtree_size;
    uint64_t nested_self_files;
    uint64_t nested_subtree_files;
  } steps[] = {
      {NULL, NULL, 0, 5, 20480, 6, 12288, 2, 4},
      {"", "new1", 10, 6, 20490, 6, 12288, 2, 4},
      {"dir/dir/dir/sub1", "new2", 20, 6, 20490, 7, 12308, 2, 5},
      {NULL, NULL, 0, 6, 20490, 7, 12308, 2, 5},
  };
  for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    if (i > 0) {
      if (steps[i].edit_parent != NULL) {
        mgr->AddFile(MakeFile(steps[i].edit_name, steps[i].edit_size, i),
                     XattrList(), steps[i].edit_parent);
      }
      ASSERT_TRUE(mgr->Commit(false, 0, manifest)) << "step " << i;
      EXPECT_TRUE(IsZero(*static_cast<WritableCatalog *>(
                             mgr->GetRootCatalog())->delta_counters()))
          << "step " << i;
    }
    const StoredCounters c = ReadStoredCounters(&tester);
    EXPECT_EQ(steps[i].root_self_files, c.root.self.regular_files) << i;
    EXPECT_EQ(steps[i].root_self_size, c.root.self.file_size) << i;
    EXPECT_EQ(6u, c.root.self.directories) << i;
    EXPECT_EQ(1u, c.root.self.nested_catalogs) << i;
    EXPECT_EQ(2u, c.root.subtree.nested_catalogs) << i;
    EXPECT_EQ(steps[i].root_subtree_files, c.root.subtree.regular_files) << i;
    EXPECT_EQ(steps[i].root_subtree_size, c.root.subtree.file_size) << i;
    EXPECT_EQ(steps[i].nested_self_files, c.nested.self.regular_files) << i;
    EXPECT_EQ(steps[i].nested_subtree_files, c.nested.subtree.regular_files)
        << i;
    // A serialized commit deletes the catalog files it uploaded, so its
    // manager commits once.
    if (serialized && (i == 1)) break;
  }
}

}  // namespace catalog
