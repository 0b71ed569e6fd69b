/*
 * Runs the aufs and overlayfs engines over hand-made scratch directories and checks which changes
 * they report. Each test fills a read-only and a scratch tree, initialises an engine and lets it
 * traverse; a recording mediator collects the resulting events for comparison. No union file
 * system is mounted, so whiteouts and opaque directories are imitated with the names, device
 * nodes, links and attributes the engines look for. The failure tests make sure that an engine
 * throws, or refuses to initialise, before it has reported anything. Several overlayfs steps need
 * root privileges.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/capability.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <set>
#include <stdexcept>
#include <string>

#include "kelvo/sync_mediator.h"
#include "kelvo/sync_union_aufs.h"
#include "kelvo/sync_union_overlayfs.h"
#include "kelvo/util/posix.h"
#include "test/common/log_capture.h"

namespace publish {

namespace {

// Records what an engine reports as "verb relative/path".
class RecordingMediator : public AbstractSyncMediator {
 public:
  RecordingMediator() : n_register(0) {}
  virtual void RegisterUnionEngine(SyncUnion * /* engine */) { n_register++; }
  virtual void Add(SharedPtr<SyncItem> entry) { Record("add", entry); }
  virtual void Touch(SharedPtr<SyncItem> entry) { Record("touch", entry); }
  virtual void Remove(SharedPtr<SyncItem> entry) { Record("remove", entry); }
  virtual void Replace(SharedPtr<SyncItem> entry) { Record("replace", entry); }
  virtual void Clone(const std::string /* from */,
                     const std::string /* to */) {}
  virtual void AddUnmaterializedDirectory(SharedPtr<SyncItem> entry) {
    Record("unmaterialized", entry);
  }
  virtual void EnterDirectory(SharedPtr<SyncItem> /* entry */) {}
  virtual void LeaveDirectory(SharedPtr<SyncItem> /* entry */) {}
  virtual bool Commit(manifest::Manifest * /* manifest */) { return true; }
  virtual bool IsExternalData() const { return false; }
  virtual bool IsDirectIo() const { return false; }
  virtual zlib::Algorithms GetCompressionAlgorithm() const {
    return zlib::kZlibDefault;
  }

  int n_register;
  std::set<std::string> events;
  // Files with several union links that are published as independent files.
  std::set<std::string> masked;

 private:
  void Record(const std::string &verb, SharedPtr<SyncItem> entry) {
    events.insert(verb + " " + entry->GetRelativePath());
    // Directories are left out because their link count normally exceeds 1 without hard links, and
    // whiteouts because they stand for a removal. What remains are files with several names that
    // the engine does not treat as hard links.
    if (!entry->IsDirectory() && !entry->IsWhiteout() &&
        entry->GetUnionLinkcount() > 1 && !entry->HasHardlinks()) {
      masked.insert(entry->GetRelativePath());
    }
  }
};

void MakeFile(const std::string &path) {
  ASSERT_TRUE(SafeWriteToFile("x", path, 0644)) << path;
}

void MakeDir(const std::string &path) {
  ASSERT_TRUE(MkdirDeep(path, 0755, true)) << path;
}

}  // anonymous namespace

// The union view of these tests is the scratch area itself: the engines
// decide on names, types and attributes only.
class T_SyncUnion : public ::testing::Test {
 protected:
  virtual void SetUp() {
    base_ = CreateTempDir(GetCurrentWorkingDirectory() + "/sync_union");
    ASSERT_FALSE(base_.empty());
    rdonly_ = base_ + "/rdonly";
    scratch_ = base_ + "/scratch";
    MakeDir(rdonly_);
    MakeDir(scratch_);
  }
  virtual void TearDown() {
    // The unmount has to come first: a directory in use as a mount point cannot be removed. tmpfs_
    // is empty in tests that mounted nothing.
    if (!tmpfs_.empty()) umount(tmpfs_.c_str());
    RemoveTree(base_);
  }

  std::string base_;
  std::string rdonly_;
  std::string scratch_;
  std::string tmpfs_;
};

// aufs marks deletions by file name. The prefix is matched with its exact case, so .wh.foo removes
// foo while .WH.foo is an ordinary new file.
TEST_F(T_SyncUnion, Aufs) {
  MakeFile(rdonly_ + "/foo");
  MakeDir(rdonly_ + "/opq");
  MakeFile(rdonly_ + "/opq/old");
  MakeDir(rdonly_ + "/plain");

  MakeFile(scratch_ + "/.wh.foo");
  MakeFile(scratch_ + "/.WH.foo");
  MakeDir(scratch_ + "/opq");
  // This marker makes the directory opaque: its old content is hidden, so it is reported as
  // replaced. The file fresh then gets no event of its own.
  MakeFile(scratch_ + "/opq/.wh..wh..opq");
  MakeFile(scratch_ + "/opq/fresh");
  // Internal files of aufs must produce no event, neither at the top nor in a subdirectory such as
  // plain.
  const char *bookkeeping[] = {".wh..wh..tmp", ".wh..wh.plnk", ".wh..wh.aufs",
                               ".wh..wh.orph", ".wh..wh..opq"};
  for (const char *name : bookkeeping) MakeFile(scratch_ + "/" + name);
  MakeDir(scratch_ + "/plain");
  MakeFile(scratch_ + "/plain/new");
  MakeFile(scratch_ + "/plain/.wh..wh.plnk");
  MakeDir(scratch_ + "/newdir");
  MakeFile(scratch_ + "/newdir/inside");
  MakeFile(scratch_ + "/linked");
  ASSERT_EQ(0, link((scratch_ + "/linked").c_str(),
                    (scratch_ + "/plain/also_linked").c_str()));

  RecordingMediator mediator;
  SyncUnionAufs engine(&mediator, rdonly_, scratch_, scratch_);
  EXPECT_TRUE(engine.SupportsHardlinks());
  ASSERT_TRUE(engine.Initialize());
  EXPECT_EQ(1, mediator.n_register);
  engine.Traverse();

  // plain exists below, so it is touched and its entries are reported one by one. newdir is new,
  // so a single add stands for the whole tree and newdir/inside does not appear.
  const std::string expected[] = {
      "remove foo",      "add .WH.foo", "replace opq",
      "touch plain",     "add plain/new", "add newdir",
      "add linked",      "add plain/also_linked"};
  EXPECT_EQ(std::set<std::string>(expected, expected + 8), mediator.events);
  // aufs keeps hard links: nothing is broken up.
  EXPECT_TRUE(mediator.masked.empty());
}

// Covers the forms in which overlayfs expresses deletions and opaque directories, each next to a
// near miss that must count as normal content.
TEST_F(T_SyncUnion, Overlayfs) {
  const char *lower[] = {"foo", "bar", "baz"};
  for (const char *name : lower) MakeFile(rdonly_ + "/" + name);
  MakeDir(rdonly_ + "/opq");
  MakeFile(rdonly_ + "/opq/old");
  MakeDir(rdonly_ + "/opq_empty_value");
  MakeDir(rdonly_ + "/plain");

  // A character device is a whiteout only with device number 0/0. The device 1/3 next to it is a
  // real node and gets added.
  ASSERT_EQ(0, mknod((scratch_ + "/bar").c_str(), S_IFCHR | 0600, makedev(0, 0)));
  ASSERT_EQ(0, mknod((scratch_ + "/null").c_str(), S_IFCHR | 0600, makedev(1, 3)));
  // A link target has to match in full: one character more or less makes it an ordinary link. In
  // contrast to aufs, the .Wh. prefix further down is recognised whatever its case.
  ASSERT_EQ(0, symlink("(overlay-whiteout)", (scratch_ + "/baz").c_str()));
  ASSERT_EQ(0, symlink("(overlay-whiteout)x", (scratch_ + "/longer").c_str()));
  ASSERT_EQ(0, symlink("(overlay-whiteou", (scratch_ + "/shorter").c_str()));
  ASSERT_EQ(0, symlink("target", (scratch_ + "/link").c_str()));
  MakeFile(scratch_ + "/.Wh.foo");
  MakeDir(scratch_ + "/opq");
  MakeFile(scratch_ + "/opq/fresh");
  ASSERT_EQ(0, setxattr((scratch_ + "/opq").c_str(), "trusted.overlay.opaque",
                        "y", 1, 0));
  MakeDir(scratch_ + "/opq_empty_value");
  // An empty value marks the directory as opaque just like "y" does, so it is expected as replaced
  // and not as touched.
  ASSERT_EQ(0, setxattr((scratch_ + "/opq_empty_value").c_str(),
                        "trusted.overlay.opaque", "", 0, 0));
  MakeDir(scratch_ + "/plain");
  ASSERT_EQ(0, setxattr((scratch_ + "/plain").c_str(), "user.other", "y", 1,
                        0));
  // Both names share one inode with link count 2. As this engine does not support hard links, they
  // are added as two independent files, and a warning is logged.
  MakeFile(scratch_ + "/plain/a");
  ASSERT_EQ(0, link((scratch_ + "/plain/a").c_str(),
                    (scratch_ + "/plain/b").c_str()));

  RecordingMediator mediator;
  SyncUnionOverlayfs engine(&mediator, rdonly_, scratch_, scratch_);
  EXPECT_FALSE(engine.SupportsHardlinks());
  // We run with CAP_SYS_ADMIN effective already.
  ASSERT_TRUE(engine.Initialize());
  EXPECT_EQ(1, mediator.n_register);
  LogCapture log;
  engine.Traverse();

  const std::string expected[] = {
      "remove bar",    "add null",     "remove baz",  "add longer",
      "add shorter",   "add link",     "remove foo",  "replace opq",
      "replace opq_empty_value",       "touch plain", "add plain/a",
      "add plain/b"};
  EXPECT_EQ(std::set<std::string>(expected, expected + 12), mediator.events);
  const std::string masked[] = {"plain/a", "plain/b"};
  EXPECT_EQ(std::set<std::string>(masked, masked + 2), mediator.masked);
  EXPECT_TRUE(log.Contains("Warning: Found file with linkcount > 1 (" +
                           scratch_ + "/plain/a)"));
}

// The lower file has two names, but only x was copied up. The copy has link count 1, so the engine
// must look at the lower file to notice that x and y have come apart. It throws instead of
// publishing.
TEST_F(T_SyncUnion, OverlayfsCopiedUpHardlink) {
  MakeFile(rdonly_ + "/x");
  ASSERT_EQ(0, link((rdonly_ + "/x").c_str(), (rdonly_ + "/y").c_str()));
  MakeFile(scratch_ + "/x");

  RecordingMediator mediator;
  SyncUnionOverlayfs engine(&mediator, rdonly_, scratch_, scratch_);
  ASSERT_TRUE(engine.Initialize());
  try {
    engine.Traverse();
    ADD_FAILURE() << "copied-up hard link accepted";
  } catch (const std::runtime_error &e) {
    const std::string what = e.what();
    EXPECT_NE(std::string::npos,
              what.find("OverlayFS has copied-up a file (" + scratch_ +
                        "/x) with existing hardlinks in lowerdir (linkcount 2)"))
        << what;
  }
  EXPECT_TRUE(mediator.events.empty());
}

// More than 64 KiB of attribute names cannot be listed: whether such a
// directory is opaque is unknown, and the sync must not guess.
TEST_F(T_SyncUnion, OverlayfsUnreadableAttributes) {
  if (getenv("KELVO_TEST_NETNS") == NULL)
    GTEST_SKIP() << "needs the private mount namespace of run_unit_tests";
  // Set before mounting so that TearDown unmounts it, and cleared again if the mount fails. The
  // mount hides what scratch_ held before, so the directory can only be made afterwards.
  tmpfs_ = scratch_;
  if (mount("none", tmpfs_.c_str(), "tmpfs", 0, NULL) != 0) {
    tmpfs_.clear();
    GTEST_SKIP() << "cannot mount a tmpfs (errno " << errno << ")";
  }
  const std::string dir = scratch_ + "/crowded";
  MakeDir(dir);
  MakeDir(rdonly_ + "/crowded");
  // A name takes 5 + 240 characters, 1 to 3 digits and a zero byte. All 300 add up to 74590 bytes,
  // above the 65536 that can be listed. The number keeps names distinct, since the letter repeats
  // after 26 rounds.
  for (unsigned i = 0; i < 300; ++i) {
    std::string name = "user.";
    name.append(240, 'a' + (i % 26));
    name += std::to_string(i);
    ASSERT_EQ(0, setxattr(dir.c_str(), name.c_str(), "", 0, 0)) << i;
  }

  RecordingMediator mediator;
  SyncUnionOverlayfs engine(&mediator, rdonly_, scratch_, scratch_);
  ASSERT_TRUE(engine.Initialize());
  try {
    engine.Traverse();
    ADD_FAILURE() << "unreadable attributes taken as not opaque";
  } catch (const std::runtime_error &e) {
    EXPECT_NE(std::string::npos,
              std::string(e.what()).find("extended attributes of " + dir))
        << e.what();
  }
  EXPECT_TRUE(mediator.events.empty());
}

TEST_F(T_SyncUnion, OverlayfsWithoutSysAdmin) {
  // Runs in a child because a capability dropped from the permitted set cannot be regained, and
  // other tests still need it. Failures recorded by gtest in the child would be lost to the
  // parent, so the result travels in the exit status.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cap_t caps = cap_get_proc();
    const cap_value_t sys_admin = CAP_SYS_ADMIN;
    if (caps == NULL ||
        cap_set_flag(caps, CAP_EFFECTIVE, 1, &sys_admin, CAP_CLEAR) != 0 ||
        cap_set_flag(caps, CAP_PERMITTED, 1, &sys_admin, CAP_CLEAR) != 0 ||
        cap_set_proc(caps) != 0) {
      _exit(10);
    }
    cap_free(caps);
    int rv = 0;
    {
      LogCapture log;
      RecordingMediator mediator;
      SyncUnionOverlayfs engine(&mediator, rdonly_, scratch_, scratch_);
      if (engine.Initialize()) rv |= 1;
      if (mediator.n_register != 0) rv |= 2;
      if (engine.IsInitialized()) rv |= 4;
      if (!log.Contains("CAP_SYS_ADMIN cannot be obtained. It's not in the "
                        "process's permitted-set."))
        rv |= 8;
    }
    _exit(rv);
  }
  int status;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  // A child killed by a signal has no exit status to decode, so this is checked first.
  ASSERT_TRUE(WIFEXITED(status));
  // 1: initialised, 2: registered, 4: marked initialised, 8: no message,
  // 10: could not drop the capability.
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace publish
