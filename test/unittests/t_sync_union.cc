/*
 * Checks what a sync writes to the catalog by running an overlay engine and a real mediator over
 * an actual overlay mount. Tests change files through the union directory; Sync() walks the
 * scratch layer that collected those changes, commits them, and Entry() and Counter() then read
 * the outcome. Republish() copies the union view into a new read-only tree and mounts a fresh
 * scratch layer over it, so that the next Sync() meets only later changes. The paths of the
 * current mount are shared through scratch_, rdonly_ and generation_. Where the mount cannot be
 * had, SetUp() leaves a reason in skip_reason_ and the tests skip themselves.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/directory_entry.h"
#include "kelvo/fs_traversal.h"
#include "kelvo/statistics.h"
#include "kelvo/sync_mediator.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/sync_union.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/log_capture.h"
#include "test/common/tar_util.h"

namespace {

typedef std::vector<std::string> Strings;

// An engine for an overlay mount: walks the scratch (upper) layer, groups
// hard links and takes overlay's character device 0/0 as a whiteout.
class OverlayTestUnion : public publish::SyncUnion {
 public:
  OverlayTestUnion(publish::AbstractSyncMediator *mediator,
                   const std::string &rdonly, const std::string &union_dir,
                   const std::string &scratch)
      : SyncUnion(mediator, rdonly, union_dir, scratch) {}

  virtual void Traverse() {
    assert(IsInitialized());
    FileSystemTraversal<OverlayTestUnion> traversal(this, scratch_path(),
                                                    true);
    // The walk reports entries through these pointers, so they have to be set before Recurse()
    // starts.
    traversal.fn_enter_dir = &OverlayTestUnion::EnterDirectory;
    traversal.fn_leave_dir = &OverlayTestUnion::LeaveDirectory;
    traversal.fn_new_file = &OverlayTestUnion::ProcessRegularFile;
    traversal.fn_new_dir_prefix = &OverlayTestUnion::ProcessDirectory;
    traversal.fn_new_symlink = &OverlayTestUnion::ProcessSymlink;
    traversal.fn_new_character_dev = &OverlayTestUnion::ProcessCharacterDevice;
    traversal.fn_new_block_dev = &OverlayTestUnion::ProcessBlockDevice;
    traversal.fn_new_fifo = &OverlayTestUnion::ProcessFifo;
    traversal.fn_new_socket = &OverlayTestUnion::ProcessSocket;
    traversal.Recurse(scratch_path());
  }

  // An overlay whiteout has the very name of the entry it hides, so there is no prefix to strip.
  virtual std::string UnwindWhiteoutFilename(
      SharedPtr<publish::SyncItem> entry) const {
    return entry->filename();
  }
  virtual bool IsOpaqueDirectory(SharedPtr<publish::SyncItem>) const {
    return false;
  }
  virtual bool IsWhiteoutEntry(SharedPtr<publish::SyncItem> entry) const {
    // lstat() judges the entry itself and not what a symbolic link points to. An entry that cannot
    // be examined counts as no whiteout.
    struct stat info;
    if (lstat(entry->GetScratchPath().c_str(), &info) != 0) return false;
    return S_ISCHR(info.st_mode) && (info.st_rdev == makedev(0, 0));
  }
  virtual bool SupportsHardlinks() const { return true; }

 private:
  // The walker wants these with the directory's name alone.
  bool ProcessDirectory(const std::string &parent_dir,
                        const std::string &dir_name) {
    return SyncUnion::ProcessDirectory(parent_dir, dir_name);
  }
};

}  // anonymous namespace

class T_SyncUnion : public ::testing::Test {
 protected:
  // Leaving early with skip_reason_ set is not a failure. In that case tool_ has not been created,
  // so a test must check the reason before it calls Sync() or Entry().
  virtual void SetUp() {
    mounted_ = false;
    sandbox_ = GetCurrentWorkingDirectory() + "/kelvo_ut_sync_union";
    RemoveTree(sandbox_);
    union_ = sandbox_ + "/union";
    ASSERT_TRUE(MkdirDeep(union_, 0755, true));
    generation_ = 0;
    // Only the presence of the variable counts, not its value.
    if (getenv("KELVO_TEST_NETNS") == NULL) {
      skip_reason_ =
          "needs the private mount namespace of scripts/run_unit_tests";
      return;
    }
    // A first, empty read-only tree.
    ASSERT_TRUE(MkdirDeep(sandbox_ + "/lower0", 0755, true));
    // This first mount raises generation_ to 1, which puts upper1 and work1 over lower0.
    if (!Mount(sandbox_ + "/lower0")) return;
    tool_ = new CatalogTestTool("kelvo_ut_sync_union/repo");
    ASSERT_TRUE(tool_->Init());
    // Even an empty revision gives the first Sync() a root hash to start from.
    ASSERT_TRUE(tool_->Apply("empty", DirSpec()));
  }

  virtual void TearDown() {
    // The mediator was built on the catalog manager and spooler of tool_, so it goes first. The
    // mount has to be gone before the tree is removed, or the removal would work through the
    // union.
    mediator_.Destroy();
    tool_.Destroy();
    Unmount();
    RemoveTree(sandbox_);
  }

  // Overlay of a fresh scratch area over lower at union_; false (and the
  // reason) when the system refuses it.
  bool Mount(const std::string &lower) {
    // Counting up first gives each mount an upper and a work directory of its own. Both lie in the
    // sandbox because overlay wants them on the same file system.
    ++generation_;
    scratch_ = sandbox_ + "/upper" + StringifyGeneration();
    const std::string work = sandbox_ + "/work" + StringifyGeneration();
    EXPECT_TRUE(MkdirDeep(scratch_, 0755, true));
    EXPECT_TRUE(MkdirDeep(work, 0755, true));
    // Copy-up keeps the hard links of the read-only tree with index=on.
    const std::string options = "lowerdir=" + lower + ",upperdir=" +
                                scratch_ + ",workdir=" + work + ",index=on";
    if (mount("overlay", union_.c_str(), "overlay", 0, options.c_str()) != 0) {
      skip_reason_ = std::string("overlay mount refused: ") + strerror(errno);
      return false;
    }
    mounted_ = true;
    rdonly_ = lower;
    return true;
  }

  void Unmount() {
    // MNT_DETACH takes the mount out of the tree at once, even if something still holds a file
    // open in it.
    if (mounted_) umount2(union_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

  std::string StringifyGeneration() const {
    // A 32-bit int needs at most 11 characters with its sign, plus the terminating zero.
    char buffer[16];
    snprintf(buffer, sizeof(buffer), "%d", generation_);
    return buffer;
  }

  // Makes what the union shows the new read-only tree and starts a fresh
  // scratch area over it.
  void Republish() {
    // The number is still that of the mount being replaced: after the first one this makes lower1,
    // and Mount() then goes on to upper2 and work2.
    const std::string lower = sandbox_ + "/lower" + StringifyGeneration();
    ASSERT_TRUE(MkdirDeep(lower, 0755, true));
    // The copy has to precede Unmount(), since only the mounted union shows both layers merged and
    // deleted files gone. With -a, names that are hard links of each other stay so, and the "/."
    // copies the content rather than the directory itself.
    ASSERT_TRUE(RunProgram(Strings{"cp", "-a", union_ + "/.", lower}));
    Unmount();
    ASSERT_TRUE(Mount(lower));
  }

  // One sync of the scratch area into the current revision.
  bool Sync(const bool ignore_xdir_hardlinks = false) {
    // RootHash() is read anew at each call, so a second sync builds on the revision that the first
    // one committed.
    EXPECT_TRUE(tool_->ApplyAtRootHash(RootHash(), DirSpec()));
    // The parameters are a member because the mediator gets a pointer to them and outlives this
    // call. Resetting them drops the settings of an earlier sync.
    params_ = SyncParameters();
    params_.spooler = tool_->spooler();
    params_.dir_temp = tool_->temp_dir();
    params_.ignore_xdir_hardlinks = ignore_xdir_hardlinks;
    statistics_ = new perf::Statistics();
    mediator_ = new publish::SyncMediator(
        tool_->catalog_mgr(), &params_,
        perf::StatisticsTemplate("publish", statistics_.weak_ref()));
    OverlayTestUnion engine(mediator_.weak_ref(), rdonly_, union_, scratch_);
    try {
      EXPECT_TRUE(engine.Initialize());
      engine.Traverse();
      return mediator_->Commit(tool_->manifest());
    } catch (...) {
      // Uploads may still be running when the walk or the commit throws. They are waited for here
      // because the caller may destroy the mediator next, as LinksAcrossDirectories does.
      params_.spooler->WaitForUpload();
      throw;
    }
  }

  // Sync() creates new statistics each time, so a counter covers the latest sync alone.
  int64_t Counter(const std::string &name) {
    return statistics_->Lookup("publish." + name)->Get();
  }
  shash::Any RootHash() const { return tool_->manifest()->catalog_hash(); }
  // A missing path fails the test but still returns a default entry; use Exists() where absence is
  // a valid answer.
  catalog::DirectoryEntry Entry(const std::string &path) {
    catalog::DirectoryEntry entry;
    EXPECT_TRUE(tool_->FindEntry(RootHash(), path, &entry)) << path;
    return entry;
  }
  bool Exists(const std::string &path) {
    LogCapture quiet;
    catalog::DirectoryEntry entry;
    return tool_->FindEntry(RootHash(), path, &entry);
  }
  std::string U(const std::string &path) const { return union_ + "/" + path; }

  std::string sandbox_;
  std::string union_;
  std::string scratch_;
  std::string rdonly_;
  int generation_;
  bool mounted_;
  std::string skip_reason_;
  UniquePtr<CatalogTestTool> tool_;
  SyncParameters params_;
  UniquePtr<perf::Statistics> statistics_;
  UniquePtr<publish::SyncMediator> mediator_;
};

// GTEST_SKIP() returns from the function it stands in, so this has to be a macro used directly in
// the test body.
#define SKIP_WITHOUT_OVERLAY()                         \
  do {                                                 \
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_; \
  } while (0)

TEST_F(T_SyncUnion, AddTouchRemove) {
  SKIP_WITHOUT_OVERLAY();
  ASSERT_TRUE(WriteTestFile(U("a"), "alpha"));
  ASSERT_TRUE(WriteTestFile(U("d/f"), "phi"));
  ASSERT_TRUE(WriteTestFile(U("x"), "ex"));
  ASSERT_TRUE(Sync());
  // The three files are a, d/f and x; the one directory is d, which came into being with d/f.
  EXPECT_EQ(3, Counter("n_files_added"));
  EXPECT_EQ(1, Counter("n_directories_added"));

  Republish();
  // Each change leaves its own trace in the new scratch layer: a copied-up file for a, a whiteout
  // for x, and a new file for d/g.
  ASSERT_TRUE(WriteTestFile(U("a"), "alphabet"));
  ASSERT_EQ(0, unlink(U("x").c_str()));
  ASSERT_TRUE(WriteTestFile(U("d/g"), "gamma"));
  ASSERT_TRUE(Sync());
  EXPECT_EQ(1, Counter("n_files_changed"));
  EXPECT_EQ(1, Counter("n_files_removed"));
  EXPECT_EQ(1, Counter("n_files_added"));
  // The directory d appears in the scratch layer only because g was put into it. It exists in the
  // read-only tree, so it counts as changed and not as added.
  EXPECT_EQ(1, Counter("n_directories_changed"));
  EXPECT_EQ(8U, Entry("/a").size());
  EXPECT_EQ(5U, Entry("/d/g").size());
  EXPECT_EQ(3U, Entry("/d/f").size());
  EXPECT_FALSE(Exists("/x"));
}

TEST_F(T_SyncUnion, NewLinksFormOneGroup) {
  SKIP_WITHOUT_OVERLAY();
  ASSERT_TRUE(WriteTestFile(U("h/a"), "content"));
  ASSERT_EQ(0, link(U("h/a").c_str(), U("h/b").c_str()));
  LogCapture capture;
  ASSERT_TRUE(Sync());
  EXPECT_EQ(2, Counter("n_files_added"));
  // The 7 bytes of "content" are counted for each of the two names, although the data is uploaded
  // once.
  EXPECT_EQ(2 * 7, Counter("sz_added_bytes"));
  // One upload for the group, none per link.
  unsigned spooled = 0;
  const std::vector<std::string> messages = capture.Messages(kLogPublish);
  for (unsigned i = 0; i < messages.size(); ++i) {
    if (messages[i].find("Spooling hardlink group") != std::string::npos)
      ++spooled;
    EXPECT_EQ(std::string::npos,
              messages[i].find("Spooler callback for " + U("h/")))
        << messages[i];
  }
  EXPECT_EQ(1U, spooled);
  const catalog::DirectoryEntry a = Entry("/h/a");
  const catalog::DirectoryEntry b = Entry("/h/b");
  EXPECT_EQ(2U, a.linkcount());
  EXPECT_EQ(2U, b.linkcount());
  // Two entries that were both left at 0 would also compare equal below, hence this check.
  EXPECT_NE(0U, a.hardlink_group());
  EXPECT_EQ(a.hardlink_group(), b.hardlink_group());
  EXPECT_EQ(a.checksum(), b.checksum());
  EXPECT_FALSE(a.checksum().IsNull());
}

TEST_F(T_SyncUnion, LinksAcrossDirectories) {
  SKIP_WITHOUT_OVERLAY();
  ASSERT_TRUE(WriteTestFile(U("h/a"), "content"));
  ASSERT_EQ(0, link(U("h/a").c_str(), U("h/b").c_str()));
  ASSERT_TRUE(MkdirDeep(U("k"), 0755, true));
  ASSERT_EQ(0, link(U("h/a").c_str(), U("k/c").c_str()));
  try {
    Sync();
    // Reached only if Sync() returns normally.
    ADD_FAILURE() << "links in two directories were accepted";
  } catch (const std::runtime_error &e) {
    // The expected text stops after the union directory, so it matches whether h or k is walked
    // first.
    EXPECT_NE(std::string::npos,
              // The directory walked first holds the master.
              std::string(e.what()).find("Hardlinks across directories (" +
                                         union_ + "/"))
        << e.what();
  }
  // The failed sync produced no new root hash, so the lookup still sees the revision without h.
  mediator_.Destroy();
  EXPECT_FALSE(Exists("/h/a"));

  // The scratch layer is unchanged, so the same three links are met again, this time with the
  // check turned off. Only the two names inside h are required to share a group; k/c has to match
  // in content.
  ASSERT_TRUE(Sync(true));
  EXPECT_EQ(Entry("/h/a").checksum(), Entry("/k/c").checksum());
  EXPECT_EQ(Entry("/h/a").hardlink_group(), Entry("/h/b").hardlink_group());
}

TEST_F(T_SyncUnion, HardlinkedSymlinks) {
  SKIP_WITHOUT_OVERLAY();
  ASSERT_TRUE(MkdirDeep(U("h"), 0755, true));
  ASSERT_EQ(0, symlink("target", U("h/s1").c_str()));
  // On Linux link() does not follow a symbolic link, so s2 becomes a second name of the link s1
  // itself.
  ASSERT_EQ(0, link(U("h/s1").c_str(), U("h/s2").c_str()));
  LogCapture capture;
  ASSERT_TRUE(Sync());
  // Entered when the directory was left, without an upload.
  EXPECT_FALSE(capture.Contains("Processing hardlinks..."));
  const catalog::DirectoryEntry s1 = Entry("/h/s1");
  const catalog::DirectoryEntry s2 = Entry("/h/s2");
  EXPECT_TRUE(s1.IsLink());
  EXPECT_EQ("target", s2.symlink().ToString());
  EXPECT_EQ(2U, s2.linkcount());
  EXPECT_EQ(s1.hardlink_group(), s2.hardlink_group());
  EXPECT_NE(0U, s1.hardlink_group());
}

// Writing one of two published links: the other one is found in the union
// view and joins the new group.
TEST_F(T_SyncUnion, ChangedLinkPicksUpItsSibling) {
  SKIP_WITHOUT_OVERLAY();
  ASSERT_TRUE(WriteTestFile(U("h/a"), "old"));
  ASSERT_EQ(0, link(U("h/a").c_str(), U("h/b").c_str()));
  ASSERT_TRUE(Sync());
  Republish();

  ASSERT_TRUE(WriteTestFile(U("h/a"), "new content"));
  struct stat info;
  ASSERT_EQ(0, stat(U("h/b").c_str(), &info));
  // A precondition of the test: without index=on the write would have separated h/a from h/b, and
  // there would be no sibling to pick up.
  ASSERT_EQ(2U, info.st_nlink) << "copy-up broke the hard link";
  LogCapture capture;
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(capture.Contains("Picked up legacy hardlink " + U("h/b")));
  const catalog::DirectoryEntry a = Entry("/h/a");
  const catalog::DirectoryEntry b = Entry("/h/b");
  // "new content" has 11 bytes and "old" had 3, so the size of h/b shows that it was entered anew
  // although only h/a was written.
  EXPECT_EQ(11U, a.size());
  EXPECT_EQ(11U, b.size());
  EXPECT_EQ(a.checksum(), b.checksum());
  EXPECT_EQ(2U, b.linkcount());
  EXPECT_EQ(a.hardlink_group(), b.hardlink_group());
}
