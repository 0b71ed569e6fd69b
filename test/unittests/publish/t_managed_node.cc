/*
 * Drives Publisher::ManagedNode, which checks, repairs and changes the two mounts of a publisher
 * node, against a shell script in place of the privileged helper. The script makes real bind
 * mounts and logs its verbs, so each test compares both the state of the mounts and the exact
 * order of calls. SoundNode brings the mounts into a known state and empties the log; from there a
 * test breaks one thing, or lets chosen verbs fail, and calls the node. The mounts need a private
 * namespace, without which the tests are skipped.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/repository_util.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "test/unittests/publish/publisher_fixture.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

typedef Publisher::ManagedNode Node;

// Well-formed, but unlike the hash in the publisher's manifest; it serves as the revision that
// should not be mounted.
const char kOtherHash[] = "0123456789abcdef0123456789abcdef01234567";

std::string ReadFile(const std::string &path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY);
  // Calls() relies on this text to tell that the helper has not run since the log was removed.
  if (fd < 0) return "<missing>";
  SafeReadToString(fd, &content);
  close(fd);
  return content;
}

}  // anonymous namespace

// The privileged helper is a script in the sandbox. It records "verb fqrn",
// fails the verbs listed in its fail file and otherwise bind-mounts: the
// read-only mount shows a directory whose "user.root_hash" is the
// KELVO_ROOT_HASH of client.local, the union a directory mounted read-only
// until "open".
class T_ManagedNode : public ::testing::Test {
 protected:
  virtual void SetUp() {
    // The skip leaves SetUp at once, with settings_ still holding its empty name; TearDown
    // recognises a skipped test by that.
    if (getenv("KELVO_TEST_NETNS") == NULL)
      GTEST_SKIP() << "needs the private mount namespace of run_unit_tests";
    settings_ = MakeTestPublisherSettings();
    delete Publisher::Create(settings_);
    // Set after the repository was created, so creation does not need the helper, which is written
    // further down.
    settings_.SetIsManaged(true);
    const SettingsSpoolArea &spool_area = settings_.transaction().spool_area();
    dir_ = spool_area.workspace() + "/helper";
    ASSERT_TRUE(MkdirDeep(dir_ + "/rdonly_src", 0755, true));
    ASSERT_TRUE(MkdirDeep(dir_ + "/union_src", 0755, true));
    log_ = dir_ + "/calls";
    fails_ = dir_ + "/fails";
    WriteHelper(spool_area);
    paths_guard_ = new SystemPathsGuard();
    GetSystemPaths()->suid_helper = dir_ + "/helper.sh";
  }
  virtual void TearDown() {
    // After a skipped SetUp there are no paths and no mounts to take care of.
    if (settings_.fqrn().empty()) return;
    UnmountAll();
    paths_guard_.Destroy();
  }

  void UnmountAll() {
    const SettingsSpoolArea &spool_area = settings_.transaction().spool_area();
    // Mounts can lie on top of each other and each call removes the uppermost, so the loop runs
    // until nothing is left to unmount. Detaching also works on a mount that is in use.
    while (umount2(spool_area.union_mnt().c_str(), MNT_DETACH) == 0) {}
    while (umount2(spool_area.readonly_mnt().c_str(), MNT_DETACH) == 0) {}
  }

  void WriteHelper(const SettingsSpoolArea &spool_area) {
    const std::string rdonly = spool_area.readonly_mnt();
    const std::string union_mnt = spool_area.union_mnt();
    // The paths are written into the script as fixed text. A verb is logged before the fail file
    // is consulted, so refused calls show up in Calls() too. Planned failures exit with 1, broken
    // mount commands with 2 to 9 and unknown verbs with 10. The lazy verbs ignore the result of
    // umount and succeed unless listed as failing.
    const std::string script =
        "#!/bin/sh\n"
        "echo \"$1 $2\" >> '" + log_ + "'\n"
        "if [ -f '" + fails_ + "' ] && /bin/grep -qx \"$1\" '" + fails_ +
        "'; then exit 1; fi\n"
        "case \"$1\" in\n"
        "  rdonly_mount)\n"
        "    hash=$(/bin/sed -n 's/^KELVO_ROOT_HASH=//p' '" +
        spool_area.client_lconfig() + "')\n"
        "    /usr/bin/setfattr -n user.root_hash -v \"$hash\" '" + dir_ +
        "/rdonly_src' || exit 2\n"
        "    /bin/mount --bind '" + dir_ + "/rdonly_src' '" + rdonly +
        "' || exit 3 ;;\n"
        "  rdonly_umount) /bin/umount '" + rdonly + "' || exit 4 ;;\n"
        "  kill_kelvo) ;;\n"
        "  rdonly_lazy_umount) /bin/umount -l '" + rdonly + "' ;;\n"
        "  rw_mount)\n"
        "    /bin/mount --bind '" + dir_ + "/union_src' '" + union_mnt +
        "' || exit 5\n"
        "    /bin/mount -o remount,bind,ro '" + union_mnt + "' || exit 6 ;;\n"
        "  rw_umount) /bin/umount '" + union_mnt + "' || exit 7 ;;\n"
        "  rw_lazy_umount) /bin/umount -l '" + union_mnt + "' ;;\n"
        "  open) /bin/mount -o remount,bind,rw '" + union_mnt +
        "' || exit 8 ;;\n"
        "  lock) /bin/mount -o remount,bind,ro '" + union_mnt +
        "' || exit 9 ;;\n"
        "  clear_scratch_async) /bin/rm -rf '" +
        spool_area.scratch_wastebin() + "'/* ;;\n"
        "  *) exit 10 ;;\n"
        "esac\n"
        "exit 0\n";
    ASSERT_TRUE(SafeWriteToFile(script, dir_ + "/helper.sh", 0755));
  }

  // A publisher whose mounts show hash (its own manifest's when null) and
  // an empty call log.
  Publisher *SoundNode(EUnionMountRepairMode mode,
                       const shash::Any &shown = shash::Any()) {
    // The mode goes into settings_ before the publisher is built from them.
    settings_.GetTransaction()->GetSpoolArea()->SetRepairMode(mode);
    Publisher *publisher = new Publisher(settings_);
    const shash::Any hash =
        shown.IsNull() ? publisher->manifest()->catalog_hash() : shown;
    // Must precede Mount: the script reads this value while serving rdonly_mount and puts it on
    // the mounted directory as the attribute that names the revision.
    SetInConfig(client_local(), "KELVO_ROOT_HASH", hash.ToString(false));
    // An earlier block of the same test may have left its mounts behind; Mount is to start from
    // none.
    UnmountAll();
    publisher->managed_node()->Mount();
    // Drops the calls of the Mount above, so the log holds only what the test itself causes.
    ClearCalls();
    return publisher;
  }
  std::string client_local() const {
    return settings_.transaction().spool_area().client_lconfig();
  }
  void ClearCalls() { unlink(log_.c_str()); }
  // Takes one verb per line and replaces the former list. An empty text makes all verbs work
  // again, since grep finds no line in an empty file.
  void FailVerbs(const std::string &verbs) {
    ASSERT_TRUE(SafeWriteToFile(verbs, fails_, 0644));
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> verbs;
    const std::string content = ReadFile(log_);
    if (content == "<missing>") return verbs;
    const std::vector<std::string> lines = SplitString(content, '\n');
    for (const std::string &line : lines) {
      // The log ends in a line end, which leaves an empty piece after the split.
      if (line.empty()) continue;
      EXPECT_TRUE(HasSuffix(line, " sample.repo.test", false)) << line;
      // A line "open sample.repo.test" yields "open"; the repository name was checked just above.
      verbs.push_back(line.substr(0, line.find(' ')));
    }
    return verbs;
  }

  SettingsPublisher settings_ = SettingsPublisher("");
  UniquePtr<SystemPathsGuard> paths_guard_;
  std::string dir_;
  std::string log_;
  std::string fails_;
};

TEST_F(T_ManagedNode, Check) {
  {
    UniquePtr<Publisher> publisher(SoundNode(kUnionMountRepairAlways));
    EXPECT_EQ(Node::kFailOk, publisher->managed_node()->Check(false));
    EXPECT_TRUE(Calls().empty());
  }

  // Repair mode never: the unmounted union is reported, not mended.
  {
    UniquePtr<Publisher> publisher(SoundNode(kUnionMountRepairNever));
    // Unmounted by a direct system call, so the damage itself leaves no trace in the helper's log.
    ASSERT_EQ(0, umount(settings_.transaction().spool_area().union_mnt()
                            .c_str()));
    EXPECT_EQ(Node::kFailUnionBroken, publisher->managed_node()->Check(true));
    EXPECT_TRUE(Calls().empty());
    publisher->managed_node()->Mount();
  }

  // A checkout marker names the expected revision instead.
  {
    UniquePtr<Publisher> publisher(SoundNode(kUnionMountRepairNever));
    // The mount still shows the manifest's hash, but the marker demands kOtherHash. With repair
    // switched off the mismatch is reported, although Check is called with true.
    CheckoutMarker marker("tag", "branch",
                          shash::MkFromHexPtr(shash::HexPtr(kOtherHash),
                                              shash::kSuffixCatalog),
                          "");
    marker.SaveAs(settings_.transaction().spool_area().checkout_marker());
    EXPECT_EQ(Node::kFailRdOnlyWrongRevision,
              publisher->managed_node()->Check(true));
    unlink(settings_.transaction().spool_area().checkout_marker().c_str());
    // With the marker gone the manifest's hash is the expected one again, and the unchanged mount
    // is in order.
    EXPECT_EQ(Node::kFailOk, publisher->managed_node()->Check(true));
    publisher->managed_node()->Unmount();
  }
}

TEST_F(T_ManagedNode, RepairOutdated) {
  const shash::Any old_hash =
      shash::MkFromHexPtr(shash::HexPtr(kOtherHash), shash::kSuffixCatalog);
  // The read-only mount shows kOtherHash while the manifest names another root: the state of a
  // node whose mount has not followed the latest publication.
  UniquePtr<Publisher> publisher(SoundNode(kUnionMountRepairSafe, old_hash));
  const std::string expected = publisher->manifest()->catalog_hash()
                                   .ToString(false);

  // Safe mode leaves a node alone that another process is publishing on.
  int pipe_ready[2];
  int pipe_done[2];
  // One pipe tells the parent that the child holds the lock, the other tells the child to let go.
  // Without the first, Check could run before the lock is taken.
  ASSERT_EQ(0, pipe(pipe_ready));
  ASSERT_EQ(0, pipe(pipe_done));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ServerLockFile lock(settings_.transaction().spool_area().publishing_lock());
    const char ready = lock.TryLock() ? 'y' : 'n';
    WritePipe(pipe_ready[1], &ready, 1);
    char done;
    ReadPipe(pipe_done[0], &done, 1);
    // Leaves without running the rest of the test in the child. The parent counts on the lock
    // being free once the child is gone.
    _exit(0);
  }
  char ready;
  ReadPipe(pipe_ready[0], &ready, 1);
  ASSERT_EQ('y', ready);
  EXPECT_EQ(Node::kFailRdOnlyOutdated, publisher->managed_node()->Check(true));
  EXPECT_TRUE(Calls().empty());
  // A refused repair must not touch the client configuration either.
  EXPECT_EQ("KELVO_ROOT_HASH=" + std::string(kOtherHash) + "\n",
            ReadFile(client_local()));
  // The value does not matter; the child waits for one byte to arrive.
  WritePipe(pipe_done[1], &ready, 1);
  // Waiting here, and not just sending the byte, makes sure that the next Check does not meet the
  // lock.
  ASSERT_EQ(0, WaitForChild(child));
  for (int fd : {pipe_ready[0], pipe_ready[1], pipe_done[0], pipe_done[1]})
    close(fd);

  // Now it repairs, in order, and does not open the union.
  EXPECT_EQ(Node::kFailOk, publisher->managed_node()->Check(true));
  // The union comes down before the read-only mount and goes up after it. There is no "open",
  // because no transaction is running.
  const std::vector<std::string> repair = {"rw_umount", "rdonly_umount",
                                           "rdonly_mount", "rw_mount"};
  EXPECT_EQ(repair, Calls());
  // The new hash has to be in the file before rdonly_mount, since the helper labels the mount with
  // what it reads there.
  EXPECT_EQ("KELVO_ROOT_HASH=" + expected + "\n", ReadFile(client_local()));
  ClearCalls();
  // A second check has nothing left to do, so the repair reached a state that Check itself
  // accepts.
  EXPECT_EQ(Node::kFailOk, publisher->managed_node()->Check(true));
  EXPECT_TRUE(Calls().empty());
}

TEST_F(T_ManagedNode, LockedUnionInTransaction) {
  UniquePtr<Publisher> publisher(SoundNode(kUnionMountRepairAlways));
  // The flag is set directly, not through Transaction(), which would have opened the union. That
  // leaves a read-only union inside a transaction.
  ServerFlagFile(settings_.transaction().spool_area().transaction_lock()).Set();
  EXPECT_EQ(Node::kFailOk, publisher->managed_node()->Check(true));
  EXPECT_EQ(std::vector<std::string>(1, "open"), Calls());
  ClearCalls();
  // The union is writable now and the flag still set, so no further call is made.
  EXPECT_EQ(Node::kFailOk, publisher->managed_node()->Check(true));
  EXPECT_TRUE(Calls().empty());

  // Out of the transaction the writable union is locked again.
  ServerFlagFile(settings_.transaction().spool_area().transaction_lock())
      .Clear();
  EXPECT_EQ(Node::kFailOk, publisher->managed_node()->Check(true));
  EXPECT_EQ(std::vector<std::string>(1, "lock"), Calls());
}

TEST_F(T_ManagedNode, Alterations) {
  UniquePtr<Publisher> publisher(SoundNode(kUnionMountRepairAlways));
  Node *node = publisher->managed_node();
  const SettingsSpoolArea &spool_area = settings_.transaction().spool_area();

  FailVerbs("open\n");
  // When the helper refuses, Open throws, and the message names the mount point and the intended
  // state.
  EXPECT_EQ("Trying to remount " + spool_area.union_mnt() +
                " read/write... fail",
            RefusalOf([&]() { node->Open(); }));

  FailVerbs("rw_umount\n");
  ClearCalls();
  node->Unmount();
  // A union that cannot be unmounted normally is detached, and from then on the read-only mount is
  // given the forced way too: rdonly_umount is never tried.
  const std::vector<std::string> union_failed = {
      "rw_umount", "rw_lazy_umount", "kill_kelvo", "rdonly_lazy_umount"};
  EXPECT_EQ(union_failed, Calls());
  EXPECT_FALSE(IsMountPoint(spool_area.union_mnt()));
  EXPECT_FALSE(IsMountPoint(spool_area.readonly_mnt()));

  // The list must be emptied before Mount, and the next failure set only afterwards, so that
  // mounting itself is not disturbed.
  FailVerbs("");
  node->Mount();
  FailVerbs("rdonly_umount\n");
  ClearCalls();
  node->Unmount();
  // Here the union goes down normally and the forced steps begin only at the read-only mount.
  const std::vector<std::string> rdonly_failed = {
      "rw_umount", "rdonly_umount", "kill_kelvo", "rdonly_lazy_umount"};
  EXPECT_EQ(rdonly_failed, Calls());

  // A failing fall-back is not swallowed.
  FailVerbs("");
  node->Mount();
  // With both the normal and the lazy way failing, nothing is left to try, and Unmount has to
  // throw.
  FailVerbs("rw_umount\nrw_lazy_umount\n");
  EXPECT_EQ("Trying to lazily unmount " + spool_area.union_mnt() + "... fail",
            RefusalOf([&]() { node->Unmount(); }));
}

TEST_F(T_ManagedNode, ClearScratch) {
  UniquePtr<Publisher> publisher(SoundNode(kUnionMountRepairAlways));
  const SettingsSpoolArea &spool_area = settings_.transaction().spool_area();
  ASSERT_TRUE(SafeWriteToFile("x", spool_area.scratch_dir() + "/junk", 0644));
  // Four kinds of leftovers: a file in the scratch area, and in the temporary directory a
  // "receiver" file, an ordinary file and a directory. Of these, the first and the third have to
  // go.
  ASSERT_TRUE(SafeWriteToFile("x", spool_area.tmp_dir() + "/receiver.keep",
                              0644));
  ASSERT_TRUE(SafeWriteToFile("x", spool_area.tmp_dir() + "/stale", 0644));
  ASSERT_TRUE(MkdirDeep(spool_area.tmp_dir() + "/a_directory", 0755, true));

  publisher->managed_node()->ClearScratch();
  EXPECT_EQ(std::vector<std::string>(1, "clear_scratch_async"), Calls());
  EXPECT_TRUE(DirectoryExists(spool_area.scratch_dir()));
  // The script empties the wastebin only, so the file can have left the scratch directory only
  // through ClearScratch itself.
  EXPECT_FALSE(FileExists(spool_area.scratch_dir() + "/junk"));
  EXPECT_TRUE(FileExists(spool_area.tmp_dir() + "/receiver.keep"));
  EXPECT_FALSE(FileExists(spool_area.tmp_dir() + "/stale"));
  EXPECT_TRUE(DirectoryExists(spool_area.tmp_dir() + "/a_directory"));
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  ASSERT_TRUE(ListDirectory(spool_area.scratch_wastebin(), &names, &modes));
  EXPECT_TRUE(names.empty());

  // The publisher's own tag database stays: it is stored afterwards.
  publisher->Transaction();
  history::History::Tag tag;
  tag.name = "after-clear";
  tag.root_hash = publisher->manifest()->catalog_hash();
  publisher->EditTags(std::vector<history::History::Tag>(1, tag),
                      std::vector<std::string>());
  // The edit went into the history database after the clean-up, which shows that ClearScratch left
  // it usable.
  EXPECT_TRUE(publisher->history()->Exists("after-clear"));
}

TEST_F(T_ManagedNode, TransactionAndAbort) {
  UniquePtr<Publisher> publisher(SoundNode(kUnionMountRepairSafe));
  publisher->Transaction();
  EXPECT_EQ(std::vector<std::string>(1, "open"), Calls());
  // Asks the mounted file system itself, since the log alone would not show that the remount took
  // effect.
  EXPECT_FALSE(GetFileSystemInfo(settings_.transaction().spool_area()
                                     .union_mnt()).is_rdonly);
  ClearCalls();
  publisher->Abort();
  // Both mounts are down while the scratch area is cleared, and they come back in the order of a
  // repair. The union is mounted read-only again, without an "open".
  const std::vector<std::string> abort = {"rw_umount", "rdonly_umount",
                                          "clear_scratch_async",
                                          "rdonly_mount", "rw_mount"};
  EXPECT_EQ(abort, Calls());
  EXPECT_FALSE(publisher->in_transaction().IsSet());
  // The safe mode was switched for the abort only.
  EXPECT_EQ(kUnionMountRepairSafe,
            publisher->settings().transaction().spool_area().repair_mode());
}

}  // namespace publish
