#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "kelvo/catalog_diff_tool.h"
#include "kelvo/catalog_mgr_ro.h"
#include "kelvo/catalog_mgr_rw.h"
#include "kelvo/receiver/lease_path_util.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/directory_entry_factory.h"
#include "test/common/log_capture.h"
#include "test/common/process_state_check.h"

using catalog::DirectoryEntry;
using catalog::SimpleCatalogManager;

namespace {

const char *kHashA = "b026324c6904b2a9cb4b88d6d61c81d100000000";
const char *kHashB = "26ab0db90d72e28ad0ba1e22ee51051000000000";
const char *kHashC = "6d7fce9fee471194aa8b5b6e47267f0300000000";

// Records every report as "+path", "-path" or "~path" and every directory
// the walk asked about. With a lease, the walk keeps to it as the merge
// does: only what lies in the lease is reported, and what is neither in it
// nor on the way to it is ignored.
class RecordingDiffTool : public CatalogDiffTool<SimpleCatalogManager> {
 public:
  RecordingDiffTool(const std::string &repo_path, const shash::Any &old_hash,
                    const shash::Any &new_hash, const std::string &temp_dir,
                    download::DownloadManager *download_manager,
                    const std::string &cache_dir = "")
      : CatalogDiffTool<SimpleCatalogManager>(repo_path, old_hash, new_hash,
                                              temp_dir, download_manager,
                                              cache_dir) {}
  RecordingDiffTool(SimpleCatalogManager *old_mgr, SimpleCatalogManager *new_mgr)
      : CatalogDiffTool<SimpleCatalogManager>(old_mgr, new_mgr) {}

  void SetExactWalk() { set_exact_walk(true); }

  std::vector<std::string> reports;
  std::vector<std::string> walked;
  std::set<std::string> ignored;
  std::set<std::string> unreportable;
  std::set<std::string> refused;  // ReportAddition/Modification say false
  std::string lease;  // "a/b", relative to the root; empty: none

 protected:
  virtual bool IsIgnoredPath(const PathString &path) {
    walked.push_back(path.ToString());
    if (!lease.empty()) {
      const PathString rel = Relative(path);
      const PathString lease_path(lease);
      if (!receiver::IsSubPath(lease_path, rel) &&
          !receiver::IsSubPath(rel, lease_path)) {
        return true;
      }
    }
    return ignored.count(path.ToString()) > 0;
  }
  virtual bool IsReportablePath(const PathString &path) {
    if (!lease.empty() &&
        !receiver::IsSubPath(PathString(lease), Relative(path))) {
      return false;
    }
    return (unreportable.count(path.ToString()) == 0) &&
           (ignored.count(path.ToString()) == 0);
  }
  virtual bool ReportAddition(const PathString &path,
                              const DirectoryEntry & /*entry*/,
                              const XattrList & /*xattrs*/,
                              const FileChunkList & /*chunks*/) {
    reports.push_back("+" + path.ToString());
    return refused.count(path.ToString()) == 0;
  }
  virtual void ReportRemoval(const PathString &path,
                             const DirectoryEntry & /*entry*/) {
    reports.push_back("-" + path.ToString());
  }
  virtual bool ReportModification(const PathString &path,
                                  const DirectoryEntry &old_entry,
                                  const DirectoryEntry &new_entry,
                                  const XattrList & /*xattrs*/,
                                  const FileChunkList & /*chunks*/) {
    const bool differs = old_entry.CompareTo(new_entry) !=
                         catalog::DirectoryEntryBase::kDiffNone;
    reports.push_back((differs ? "~" : "=") + path.ToString());
    return refused.count(path.ToString()) == 0;
  }

 private:
  static PathString Relative(const PathString &path) {
    if ((path.GetLength() == 0) || (path.GetChars()[0] != '/')) return path;
    return PathString(path.GetChars() + 1, path.GetLength() - 1);
  }
};

// /a with two files, /b a nested catalog with one file, /file at the root.
DirSpec BaseSpec() {
  DirSpec spec;
  EXPECT_TRUE(spec.AddDirectory("a", "", 4096));
  EXPECT_TRUE(spec.AddFile("f1", "a", kHashA, 10));
  EXPECT_TRUE(spec.AddFile("f2", "a", kHashB, 10));
  EXPECT_TRUE(spec.AddDirectory("b", "", 4096));
  EXPECT_TRUE(spec.AddFile("g", "b", kHashA, 10));
  EXPECT_TRUE(spec.AddNestedCatalog("b"));
  EXPECT_TRUE(spec.AddFile("file", "", kHashC, 10));
  return spec;
}

std::string Join(const std::vector<std::string> &v) {
  std::string result;
  for (unsigned i = 0; i < v.size(); ++i) result += (i ? " " : "") + v[i];
  return result;
}

bool Contains(const std::vector<std::string> &v, const std::string &s) {
  for (unsigned i = 0; i < v.size(); ++i)
    if (v[i] == s) return true;
  return false;
}

}  // anonymous namespace

class T_CatalogDiffTool : public ::testing::Test {
 protected:
  virtual void SetUp() {
    tester_ = new CatalogTestTool("diff_tool");
    ASSERT_TRUE(tester_->Init());
    temp_dir_ = tester_->repo_name() + "/diff_tmp";
    ASSERT_TRUE(MkdirDeep(temp_dir_, 0755));
  }

  shash::Any MakeRevision(const std::string &id, const DirSpec &spec) {
    EXPECT_TRUE(tester_->Apply(id, spec));
    return tester_->history().back().second;
  }

  UniquePtr<CatalogTestTool> tester_;
  std::string temp_dir_;
};

namespace {

using catalog::DirectoryEntryTestFactory;
using catalog::WritableCatalogManager;

DirectoryEntry File(const std::string &name, const char *hash) {
  return DirectoryEntryTestFactory::RegularFile(
      name, 10, shash::MkFromHexPtr(shash::HexPtr(hash)));
}

void ReplaceF1(WritableCatalogManager *m) {
  m->RemoveFile("a/f1");
  m->AddFile(File("f1", kHashC), XattrList(), "a");
}
void AddDirN(WritableCatalogManager *m) {
  m->AddDirectory(DirectoryEntryTestFactory::Directory("n", 4096), XattrList(),
                  "a");
  m->AddFile(File("x", kHashA), XattrList(), "a/n");
}
void ReplaceG(WritableCatalogManager *m) {
  m->RemoveFile("b/g");
  m->AddFile(File("g", kHashB), XattrList(), "b");
}

}  // anonymous namespace

// Each case edits the base revision through the writable manager, so that
// catalogs it does not touch are shared by both revisions.
TEST_F(T_CatalogDiffTool, Reports) {
  struct Case {
    const char *name;
    void (*edit)(WritableCatalogManager *mgr);
    bool reverse;  // compare the edited revision to the base
    const char *ignored;
    const char *unreportable;
    const char *refused;
    const char *expected;
  };
  const Case cases[] = {
      {"identical", [](WritableCatalogManager *) {}, false, "", "", "", ""},
      {"content", ReplaceF1, false, "", "", "", "~/a/f1"},
      // A shorter name sorts first whatever its characters.
      {"rename", [](WritableCatalogManager *m) {
         m->RemoveFile("a/f2");
         m->AddFile(File("z", kHashB), XattrList(), "a");
       }, false, "", "", "", "+/a/z -/a/f2"},
      {"new dir", AddDirN, false, "", "", "", "~/a +/a/n +/a/n/x"},
      {"new dir refused", AddDirN, false, "", "", "/a/n", "~/a +/a/n"},
      {"removed dir", AddDirN, true, "", "", "", "~/a -/a/n/x -/a/n"},
      // The nested catalog changed: the mountpoint is reported without a
      // difference of its entry, then walked.
      {"nested changed", ReplaceG, false, "", "", "", "=/b ~/b/g"},
      {"nested refused", ReplaceG, false, "", "", "/b", "=/b"},
      {"removed mountpoint", [](WritableCatalogManager *m) {
         m->RemoveNestedCatalog("b", false);
         m->RemoveDirectory("b");
       }, false, "", "", "", "-/b"},
      {"ignored", ReplaceF1, false, "/a", "", "", ""},
      {"unreportable", [](WritableCatalogManager *m) {
         ReplaceF1(m);
         m->AddFile(File("f3", kHashC), XattrList(), "");
       }, false, "", "/a", "", "~/a/f1 +/f3"},
      {"hidden", [](WritableCatalogManager *m) {
         DirectoryEntry hidden = File("h", kHashA);
         hidden.set_is_hidden(true);
         m->AddFile(hidden, XattrList(), "a");
       }, false, "", "", "", ""},
  };

  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    const shash::Any base = MakeRevision(c.name, BaseSpec());
    c.edit(tester_->catalog_mgr());
    ASSERT_TRUE(tester_->catalog_mgr()->Commit(false, 0, tester_->manifest()))
        << c.name;
    const shash::Any changed = tester_->manifest()->catalog_hash();

    RecordingDiffTool tool("file://" + tester_->repo_name(),
                           c.reverse ? changed : base,
                           c.reverse ? base : changed, temp_dir_ + "/tmp",
                           tester_->download_manager());
    if (*c.ignored) tool.ignored.insert(c.ignored);
    if (*c.unreportable) tool.unreportable.insert(c.unreportable);
    if (*c.refused) tool.refused.insert(c.refused);
    ASSERT_TRUE(tool.Init()) << c.name;
    tool.Run(PathString(""));
    EXPECT_EQ(c.expected, Join(tool.reports)) << c.name;

    // An unchanged nested catalog is skipped with its subtree; ignored and
    // unreportable directories are still asked about.
    const bool nested = std::string(c.name).find("nested") != std::string::npos;
    EXPECT_EQ(nested && !*c.refused, Contains(tool.walked, "/b")) << c.name;
    if (*c.ignored) {
      EXPECT_TRUE(Contains(tool.walked, c.ignored)) << c.name;
    }
    if (*c.unreportable) {
      EXPECT_TRUE(Contains(tool.walked, c.unreportable)) << c.name;
    }
  }
}

TEST_F(T_CatalogDiffTool, SharedCacheSurvives) {
  const shash::Any base = MakeRevision("base", BaseSpec());
  tester_->catalog_mgr()->AddFile(File("more", kHashB), XattrList(), "a");
  ASSERT_TRUE(tester_->catalog_mgr()->Commit(false, 0, tester_->manifest()));
  const shash::Any changed = tester_->manifest()->catalog_hash();
  const std::string cache_dir = tester_->repo_name() + "/diff_cache";

  std::vector<std::string> cached;
  {
    RecordingDiffTool tool("file://" + tester_->repo_name(), base, changed,
                           temp_dir_ + "/tmp", tester_->download_manager(),
                           cache_dir);
    ASSERT_TRUE(tool.Init());
    tool.Run(PathString(""));
    EXPECT_EQ("+/a/more", Join(tool.reports));
    // The walk skips the nested catalog both revisions share; mount it in
    // both managers, which then open the same cached file.
    DirectoryEntry dirent;
    ASSERT_TRUE(tool.GetOldCatalogMgr()->LookupPath(
        "/b/g", catalog::kLookupDefault, &dirent));
    ASSERT_TRUE(tool.GetNewCatalogMgr()->LookupPath(
        "/b/g", catalog::kLookupDefault, &dirent));
    const shash::Any nested_old =
        tool.GetOldCatalogMgr()->GetNestedCatalogHash(PathString("/b"));
    EXPECT_EQ(nested_old,
              tool.GetNewCatalogMgr()->GetNestedCatalogHash(PathString("/b")));
    const shash::Any hashes[] = {base, changed, nested_old};
    for (unsigned i = 0; i < 3; ++i) {
      cached.push_back(cache_dir + "/" + hashes[i].MakePathWithoutSuffix());
      EXPECT_TRUE(FileExists(cached.back())) << cached.back();
    }
  }
  for (unsigned i = 0; i < cached.size(); ++i)
    EXPECT_TRUE(FileExists(cached[i])) << cached[i];
}

TEST_F(T_CatalogDiffTool, GivenManagersStayTheCallers) {
  const shash::Any base = MakeRevision("base", BaseSpec());
  tester_->catalog_mgr()->RemoveFile("a/f1");
  ASSERT_TRUE(tester_->catalog_mgr()->Commit(false, 0, tester_->manifest()));
  const shash::Any changed = tester_->manifest()->catalog_hash();

  perf::Statistics stats_old, stats_new;
  const std::string repo = "file://" + tester_->repo_name();
  SimpleCatalogManager old_mgr(base, repo, temp_dir_, tester_->download_manager(),
                               &stats_old, true);
  SimpleCatalogManager new_mgr(changed, repo, temp_dir_,
                               tester_->download_manager(), &stats_new, true);
  ASSERT_TRUE(old_mgr.Init());
  ASSERT_TRUE(new_mgr.Init());
  {
    RecordingDiffTool tool(&old_mgr, &new_mgr);
    ASSERT_TRUE(tool.Init());
    tool.Run(PathString(""));
    EXPECT_EQ("-/a/f1", Join(tool.reports));
  }
  DirectoryEntry dirent;
  EXPECT_TRUE(old_mgr.LookupPath("/a/f1", catalog::kLookupDefault, &dirent));
  EXPECT_FALSE(new_mgr.LookupPath("/a/f1", catalog::kLookupDefault, &dirent));
}

namespace {

// /a/f1 replaced, /a/n added with /a/n/x.
void ReplaceF1AddDirN(WritableCatalogManager *m) {
  ReplaceF1(m);
  AddDirN(m);
}

}  // anonymous namespace

// The catalogs may come from a publisher. Each case breaks the root catalog
// of the new revision the way a file can be broken; the walk stops with
// false and says why, instead of stopping the process or reading the broken
// part as a removal. The merge walks with a lease: there, and below an added
// directory, a failure must stop the walk too, or the merge applies a part.
TEST_F(T_CatalogDiffTool, BrokenCatalogsStopTheWalk) {
  const std::string garbage = tester_->repo_name() + "/garbage";
  ASSERT_TRUE(SafeWriteToFile("this is no catalog\n", garbage, 0600));
  const shash::Any garbage_hash =
      tester_->CompressAndStore(garbage, shash::kSuffixCatalog);
  ASSERT_FALSE(garbage_hash.IsNull());

  const struct {
    const char *name;
    std::string sql;
    const char *message;
    const char *lease;  // empty: none
  } cases[] = {
      {"mountpoint without nested catalog",
       "DELETE FROM nested_catalogs WHERE path = '/b';",
       "Mountpoint /b has no nested catalog in new catalog", ""},
      {"linkcount 0", "UPDATE catalog SET hardlinks = 0 WHERE name = 'file';",
       "Entry file in new catalog has linkcount 0", ""},
      // The root catalog's inodes begin after 255: these rows get the inodes
      // of the sentinels that bracket a listing.
      {"inode of the last sentinel",
       "UPDATE catalog SET rowid = -256 WHERE name = 'file';",
       "Entry file in new catalog has inode 18446744073709551615", ""},
      {"inode of the first sentinel",
       "UPDATE catalog SET rowid = -255 WHERE name = 'file';",
       "Entry file in new catalog has inode 0", ""},
      // downloaded, but no catalog: the listing below /b fails
      {"nested catalog that cannot be attached",
       "UPDATE nested_catalogs SET sha1 = '" + garbage_hash.ToString() +
           "' WHERE path = '/b';",
       "Could not list /b in new catalog", ""},
      {"damage below an added directory",
       "UPDATE catalog SET hardlinks = 0 WHERE name = 'x';",
       "Entry x in new catalog has linkcount 0", ""},
      // /a lies outside the lease, the path the name makes lies in it.
      {"name with a slash into the lease",
       "UPDATE catalog SET name = 'b/x' WHERE name = 'f2';",
       "Entry 'b/x' of /a in new catalog has a name that is no path component",
       "a/b"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    const shash::Any base = MakeRevision(cases[i].name, BaseSpec());
    ReplaceF1AddDirN(tester_->catalog_mgr());
    ASSERT_TRUE(tester_->catalog_mgr()->Commit(false, 0, tester_->manifest()));
    const shash::Any broken = tester_->EditCatalog(
        tester_->manifest()->catalog_hash(), cases[i].sql);
    ASSERT_FALSE(broken.IsNull());

    LogCapture log;
    RecordingDiffTool tool("file://" + tester_->repo_name(), base, broken,
                           temp_dir_ + "/tmp", tester_->download_manager());
    tool.lease = cases[i].lease;
    ASSERT_TRUE(tool.Init());
    EXPECT_FALSE(tool.Run(PathString("")));
    EXPECT_TRUE(log.Contains(kLogKelvo, cases[i].message));
    EXPECT_FALSE(Contains(tool.reports, "-/b/g")) << Join(tool.reports);
  }

  // The same revisions unbroken compare
  const shash::Any base = MakeRevision("sound", BaseSpec());
  ReplaceF1AddDirN(tester_->catalog_mgr());
  ASSERT_TRUE(tester_->catalog_mgr()->Commit(false, 0, tester_->manifest()));
  RecordingDiffTool tool("file://" + tester_->repo_name(), base,
                         tester_->manifest()->catalog_hash(),
                         temp_dir_ + "/tmp", tester_->download_manager());
  ASSERT_TRUE(tool.Init());
  EXPECT_TRUE(tool.Run(PathString("")));
  EXPECT_EQ("~/a +/a/n +/a/n/x ~/a/f1", Join(tool.reports));
}

// Under a lease, a name that is no path component is refused only where it
// could be reported. Elsewhere it is left out of the walk, which goes on
// and reports the changes in the lease.
TEST_F(T_CatalogDiffTool, OddNamesOutsideTheLeaseAreLeftOut) {
  const struct {
    const char *name;
    const char *renamed;  // the entry that gets the odd name
    const char *parent;   // of the lease's directory b
  } cases[] = {
      {"c/x", "f2", "a"},
      {"..", "f2", "a"},
      {"", "f2", "a"},
      // In the root, ahead of the lease's ancestor up, which lists last
      {"..", "file", "up"},
      {"", "file", "up"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const std::string parent = cases[i].parent;
    SCOPED_TRACE(std::string("'") + cases[i].name + "' in place of " +
                 cases[i].renamed);
    const shash::Any base =
        MakeRevision("odd" + StringifyInt(i), BaseSpec());
    WritableCatalogManager *mgr = tester_->catalog_mgr();
    if (parent != "a") {
      mgr->AddDirectory(DirectoryEntryTestFactory::Directory(parent, 4096),
                        XattrList(), "");
    }
    mgr->AddDirectory(DirectoryEntryTestFactory::Directory("b", 4096),
                      XattrList(), parent);
    mgr->AddFile(File("y", kHashA), XattrList(), parent + "/b");
    ASSERT_TRUE(mgr->Commit(false, 0, tester_->manifest()));
    const shash::Any odd = tester_->EditCatalog(
        tester_->manifest()->catalog_hash(),
        std::string("UPDATE catalog SET name = '") + cases[i].name +
            "' WHERE name = '" + cases[i].renamed + "';");
    ASSERT_FALSE(odd.IsNull());

    LogCapture log;
    RecordingDiffTool tool("file://" + tester_->repo_name(), base, odd,
                           temp_dir_ + "/tmp", tester_->download_manager());
    tool.lease = parent + "/b";
    ASSERT_TRUE(tool.Init());
    EXPECT_TRUE(tool.Run(PathString("")));
    EXPECT_EQ("+/" + parent + "/b +/" + parent + "/b/y", Join(tool.reports));
    EXPECT_FALSE(log.Contains(kLogKelvo, "no path component"));
  }
}

namespace {

XattrList OneXattr(const char *value) {
  XattrList xattrs;
  EXPECT_TRUE(xattrs.Set("user.k", value));
  return xattrs;
}

XattrList TwoXattrs(const char *value) {
  XattrList xattrs = OneXattr(value);
  EXPECT_TRUE(xattrs.Set("user.l", value));
  return xattrs;
}

}  // anonymous namespace

// The walk that rebuilds the new tree sees the entries as stored: links
// unexpanded in both trees (one that names a variable and one that holds
// the variable's text differ), hidden entries, a change of extended
// attributes alone (an "=" report: the entries themselves do not differ),
// also an attribute added to an entry that had one, and the removals
// below a directory before its change into a file. The walk for a client's
// view of the difference stays as it was.
TEST_F(T_CatalogDiffTool, ExactWalkReportsTheEntriesAsStored) {
  ProcessStateGuard process_state;
  ASSERT_EQ(0, unsetenv("KELVO_TEST_VARIANT_A"));
  ASSERT_EQ(0, unsetenv("KELVO_TEST_VARIANT_B"));
  // As long as the text that names it: the two links have the same size.
  const char *variant_text = "/walker/variant/value";
  ASSERT_EQ(strlen("$(KELVO_TEST_VARIANT)"), strlen(variant_text));
  ASSERT_EQ(0, setenv("KELVO_TEST_VARIANT", variant_text, 1));
  MakeRevision("base", BaseSpec());
  WritableCatalogManager *mgr = tester_->catalog_mgr();
  mgr->AddDirectory(DirectoryEntryTestFactory::Directory("x", 4096),
                    XattrList(), "a");
  mgr->AddDirectory(DirectoryEntryTestFactory::Directory("s", 4096),
                    XattrList(), "a/x");
  mgr->AddFile(File("g", kHashA), XattrList(), "a/x/s");
  DirectoryEntry hidden = File("h", kHashA);
  hidden.set_is_hidden(true);
  mgr->AddFile(hidden, XattrList(), "a");
  mgr->AddFile(DirectoryEntryTestFactory::Symlink("v", 23,
                                                  "$(KELVO_TEST_VARIANT_A)"),
               XattrList(), "a");
  mgr->AddFile(File("e", kHashA), OneXattr("1"), "a");
  mgr->AddFile(File("k", kHashA), OneXattr("1"), "a");
  mgr->AddFile(DirectoryEntryTestFactory::Symlink("w", 21,
                                                  "$(KELVO_TEST_VARIANT)"),
               XattrList(), "a");
  ASSERT_TRUE(mgr->Commit(false, 0, tester_->manifest()));
  const shash::Any old_root = tester_->manifest()->catalog_hash();

  mgr->RemoveFile("a/x/s/g");
  mgr->RemoveDirectory("a/x/s");
  mgr->RemoveDirectory("a/x");
  mgr->AddFile(File("x", kHashB), XattrList(), "a");
  mgr->RemoveFile("a/h");
  mgr->AddFile(File("h", kHashA), XattrList(), "a");
  mgr->RemoveFile("a/v");
  mgr->AddFile(DirectoryEntryTestFactory::Symlink("v", 23,
                                                  "$(KELVO_TEST_VARIANT_B)"),
               XattrList(), "a");
  mgr->RemoveFile("a/e");
  mgr->AddFile(File("e", kHashA), OneXattr("2"), "a");
  mgr->RemoveFile("a/k");
  mgr->AddFile(File("k", kHashA), TwoXattrs("1"), "a");
  mgr->RemoveFile("a/w");
  mgr->AddFile(DirectoryEntryTestFactory::Symlink("w", 21, variant_text),
               XattrList(), "a");
  ASSERT_TRUE(mgr->Commit(false, 0, tester_->manifest()));
  const shash::Any new_root = tester_->manifest()->catalog_hash();

  for (unsigned exact = 0; exact < 2; ++exact) {
    SCOPED_TRACE(exact ? "exact" : "client's view");
    RecordingDiffTool tool("file://" + tester_->repo_name(), old_root,
                           new_root, temp_dir_ + "/tmp",
                           tester_->download_manager());
    if (exact) tool.SetExactWalk();
    ASSERT_TRUE(tool.Init());
    EXPECT_TRUE(tool.Run(PathString("")));
    EXPECT_EQ(exact ? "~/a =/a/e ~/a/h =/a/k ~/a/v ~/a/w -/a/x/s/g -/a/x/s "
                      "~/a/x"
                    : "~/a +/a/h ~/a/x -/a/x/s/g -/a/x/s",
              Join(tool.reports));
  }
}
