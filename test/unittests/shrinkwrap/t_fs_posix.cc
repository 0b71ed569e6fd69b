/*
 * Checks a file system back end that stores each object by content hash and metadata in a hidden
 * data directory and shows it in a visible tree as hard links. Most tests follow the same path: an
 * attribute record gives an identifier, touching it creates the object, a handle fills it, and
 * linking and unlinking change its link count until the collector may delete it. Trees are
 * separate per test, but the data directory is shared by the suite, so a test that damages it has
 * to repair it, and object hashes must not clash between tests. Two checks need an unprivileged
 * user and run in a forked child that reports through its exit code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/libkelvo.h"
#include "kelvo/shrinkwrap/posix/garbage_collector.h"
#include "kelvo/shrinkwrap/posix/helpers.h"
#include "kelvo/shrinkwrap/posix/interface.h"
#include "kelvo/util/posix.h"
#include "kelvo/xattr.h"
#include "test/common/log_capture.h"
#include "test/unittests/shrinkwrap/testutil_shrinkwrap.h"

namespace {

// A file that cannot be opened gives false and leaves *content as it was. Otherwise the old
// content is dropped and the bytes are appended by count, so NUL bytes survive.
bool ReadWhole(const std::string &path, std::string *content) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) return false;
  content->clear();
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0) content->append(buffer, n);
  fclose(f);
  return true;
}

std::string Sha1Of(const std::string &content) {
  shash::Any hash(shash::kSha1);
  shash::HashString(content, &hash);
  return hash.ToString();
}

// A missing file gives -1, which lets a caller tell it from an existing empty file with size 0.
off_t FileSize(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return info.st_size;
}

// Uses lstat so that a symbolic link reports its own time; the link in DirectoryTimesAreKept has a
// target that does not exist.
time_t Mtime(const std::string &path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return -1;
  return info.st_mtime;
}

// Runs body in a child process as uid/gid 65534 inside dir, which the
// child owns; the child's exit code is body's result.
int RunAsNobody(const std::string &dir, int (*body)()) {
  EXPECT_TRUE(MkdirDeep(dir, 0700, false));
  // Giving the directory to another user needs privileges, so the tests that come through here
  // have to be started as root.
  EXPECT_EQ(0, chown(dir.c_str(), 65534, 65534));
  const pid_t pid = fork();
  if (pid == 0) {
    // The order matters: the directory is entered while the process can still reach it, and the
    // group is changed before the user, because after setuid the process may no longer change its
    // group. Exit code 100 lies outside the codes 0 to 9 that the bodies return.
    if (chdir(dir.c_str()) != 0 || setgid(65534) != 0 || setuid(65534) != 0)
      _exit(100);
    // _exit skips the exit handlers and stdio buffers inherited from the parent, so the child
    // neither repeats pending output nor runs the test framework's shutdown.
    _exit(body());
  }
  int status = 0;
  // The child must be reaped before its status is read. One killed by a signal fails the WIFEXITED
  // check, as it has no exit code of its own.
  EXPECT_EQ(pid, waitpid(pid, &status, 0));
  EXPECT_TRUE(WIFEXITED(status));
  return WEXITSTATUS(status);
}

}  // anonymous namespace

// Gives each test its own base directory and an open context on the shared data directory.
class T_FsPosix : public ::testing::Test {
 protected:
  T_FsPosix() : ctx_(NULL) {}

  virtual void SetUp() {
    const ::testing::TestInfo *info =
        ::testing::UnitTest::GetInstance()->current_test_info();
    // The test name keeps the trees apart, so files left by one test are not seen by the next.
    base_ = GetCurrentWorkingDirectory() + "/posix_" + info->name() + "/";
    tree_ = base_ + "myrepo";
    // The 65,536 data directories are made once: this suite works on the
    // store that the interface suite left in the sandbox (or makes it).
    // Every test starts with an empty flagged list.
    data_ = GetCurrentWorkingDirectory() + "/data";
    // Has to happen before posix_initialize, which loads this list into gc_flagged. The result is
    // ignored because the file does not exist in a new store.
    unlink((data_ + "/.garbage/flagged").c_str());
    ctx_ = posix_initialize("myrepo", base_.c_str(), data_.c_str(), NULL, 4);
    ASSERT_TRUE(ctx_ != NULL);
  }

  // The check covers a set-up that failed as well as tests that finalize the context themselves
  // and leave NULL behind.
  virtual void TearDown() {
    if (ctx_ != NULL) posix_finalize(ctx_);
  }

  // The shared store and the one of the unprivileged children.
  static void TearDownTestSuite() {
    // Done once after the last test rather than in TearDown, since each removal would force the
    // next set-up to make all directories again.
    EXPECT_TRUE(RemoveTreeParallel(GetCurrentWorkingDirectory() + "/data"));
    EXPECT_TRUE(RemoveTreeParallel(GetCurrentWorkingDirectory() + "/nobody"));
  }

  // A record of a regular file whose content hash is given as text.
  struct kelvo_attr *FileRecord(const std::string &checksum,
                                mode_t mode = 0644) {
    // No hash object is passed, so the checksum can be set as plain text and tests can choose the
    // directory an object falls into. The caller releases the record with kelvo_attr_free.
    struct kelvo_attr *attr =
        CreateSampleStat("file", 0, mode, 0, NULL, NULL, NULL);
    attr->dtro_checksum = strdup(checksum.c_str());
    return attr;
  }

  // Touches the data object of the record and returns its identifier.
  std::string MakeObject(struct kelvo_attr *attr, const std::string &data) {
    // The touch must create the object. A second touch of the same checksum and metadata fails
    // with EEXIST, and objects outlive a test in the shared store, so each caller needs a
    // combination no other test has left there.
    EXPECT_EQ(0, posix_touch(ctx_, attr));
    // The identifier is a heap string that the caller frees; it is copied first.
    char *ident = posix_get_identifier(ctx_, attr);
    const std::string result = ident;
    free(ident);
    // With empty data the object stays as posix_touch made it.
    if (!data.empty()) {
      void *handle = posix_get_handle(ctx_, result.c_str());
      EXPECT_EQ(0, posix_do_fopen(handle, fs_open_write));
      EXPECT_EQ(0, posix_do_fwrite(handle, data.data(), data.length()));
      // The handle is released without a separate posix_do_fclose, so the byte total expected from
      // the collector depends on this call getting the written data into the file.
      posix_do_ffree(handle);
    }
    return result;
  }

  std::string ReadFlagged() {
    std::string content;
    EXPECT_TRUE(ReadWhole(data_ + "/.garbage/flagged", &content));
    return content;
  }

  // Ends with a slash, unlike tree_ and data_, so names are appended to it directly and to the
  // other two with a leading slash.
  std::string base_;
  std::string tree_;
  std::string data_;
  // Owned by the fixture and finalized in TearDown unless NULL. A test that finalizes it has to
  // store a new context or NULL here, or it would be finalized twice.
  struct fs_traversal_context *ctx_;
};

TEST_F(T_FsPosix, Layout) {
  struct fs_traversal_context fake;
  // The path helpers need no initialized context: base, repo and data are enough, and the other
  // members stay zero.
  memset(&fake, 0, sizeof(fake));
  char base[] = "/export/";
  char repo[] = "myrepo";
  char data[] = "/export/.data";
  fake.base = base;
  fake.repo = repo;
  fake.data = data;
  // The parts are joined as "/export/" + "myrepo" + "/" + "a/b". A leading slash in the path is
  // not doubled, and an empty path gives the root of the tree with its slash.
  EXPECT_EQ("/export/myrepo/a/b", BuildPath(&fake, "a/b"));
  EXPECT_EQ("/export/myrepo/a/b", BuildPath(&fake, "/a/b"));
  EXPECT_EQ("/export/myrepo/", BuildPath(&fake, ""));
  // An identifier brings its own leading slash and is put directly behind the data directory,
  // without the repository name.
  EXPECT_EQ("/export/.data/00/11/rest", BuildHiddenPath(&fake, "/00/11/rest"));

  // The default store is next to the tree.
  posix_finalize(ctx_);
  // ff/ff is the last directory of a set-up and marks a store as complete. Making it by hand
  // spares this test the creation of a second full store.
  ASSERT_TRUE(MkdirDeep(base_ + ".data/ff/ff", 0700, false));
  ctx_ = posix_initialize("myrepo", base_.c_str(), NULL, NULL, 1);
  ASSERT_TRUE(ctx_ != NULL);
  EXPECT_EQ(base_ + ".data", std::string(ctx_->data));
  posix_finalize(ctx_);
  // Back to the shared store, where the first and the last data directory can be checked as well
  // as the one for the garbage list.
  ctx_ = posix_initialize("myrepo", base_.c_str(), data_.c_str(), NULL, 1);
  ASSERT_TRUE(ctx_ != NULL);
  EXPECT_TRUE(DirectoryExists(data_ + "/00/00"));
  EXPECT_TRUE(DirectoryExists(data_ + "/ff/ff"));
  EXPECT_TRUE(DirectoryExists(data_ + "/.garbage"));
  std::string warning;
  EXPECT_TRUE(ReadWhole(
      tree_ + "/DO_NOT_MODIFY_THIS_IS_AN_AUTOGENERATED_DIRECTORY", &warning));
  EXPECT_EQ("DO_NOT_MODIFY_THIS_IS_AN_AUTOGENERATED_DIRECTORY", warning);
}

// Several threads make a new store: an interrupted earlier set-up is
// completed, and one directory that cannot be made fails the set-up without
// the last directory, so that the next set-up does not take the store as
// complete.
TEST_F(T_FsPosix, DataStoreSetUpWithThreads) {
  const std::string store = base_ + "store";
  // These three directories stand for an interrupted set-up: two complete paths and one top-level
  // directory without its children.
  ASSERT_TRUE(MkdirDeep(store + "/00/00", 0700, false));
  ASSERT_TRUE(MkdirDeep(store + "/3e/7f", 0700, false));
  ASSERT_TRUE(MkdirDeep(store + "/c3", 0700, false));
  // A regular file blocks the directory c3/5a for root too, whom missing permissions would not
  // stop.
  ASSERT_TRUE(SafeWriteToFile("in the way", store + "/c3/5a", 0600));
  {
    LogCapture log;
    struct fs_traversal_context *ctx =
        posix_initialize("myrepo", base_.c_str(), store.c_str(), NULL, 8);
    EXPECT_TRUE(ctx == NULL);
    if (ctx != NULL) posix_finalize(ctx);
    EXPECT_TRUE(log.Contains(store + "/c3/5a"));
  }
  // Not even the top-level ff may exist, so the failed store cannot pass for a complete one.
  EXPECT_FALSE(DirectoryExists(store + "/ff"));

  // With the obstacle gone, the same call has to fill the gaps and accept the directories that are
  // already there.
  ASSERT_EQ(0, unlink((store + "/c3/5a").c_str()));
  struct fs_traversal_context *ctx =
      posix_initialize("myrepo", base_.c_str(), store.c_str(), NULL, 8);
  ASSERT_TRUE(ctx != NULL);
  posix_finalize(ctx);
  // Gaps are counted, so a broken set-up gives one failure with a number instead of up to 65,536
  // separate ones.
  unsigned missing = 0;
  for (unsigned i = 0; i <= 0xff; ++i) {
    for (unsigned j = 0; j <= 0xff; ++j) {
      // A name such as "/3e/7f" takes six characters and the terminating NUL, which fits into
      // eight bytes.
      char name[8];
      snprintf(name, sizeof(name), "/%02x/%02x", i, j);
      if (!DirectoryExists(store + name)) ++missing;
    }
  }
  EXPECT_EQ(0u, missing);
  // The clean-up of the suite does not know this store, so the test removes it itself.
  EXPECT_TRUE(RemoveTreeParallel(store));
}

TEST_F(T_FsPosix, MetadataHash) {
  struct kelvo_attr *attr = CreateSampleStat("f", 0, 0644, 0, NULL);
  attr->st_uid = 1000;
  attr->st_gid = 1000;
  // The hashed bytes are written out so that a change in their order or width shows up here. Such
  // a change would alter the identifier of every object, because the metadata hash is its last
  // part, and existing stores would no longer match.
  const unsigned char expected_bytes[15] = {0xA4, 0x01, 0, 0, 0, 0xE8, 0x03, 0,
                                            0,    0,    0xE8, 0x03, 0, 0, 0};
  shash::Any expected(shash::kMd5);
  shash::HashMem(expected_bytes, 15, &expected);
  EXPECT_EQ(expected.ToString(), HashMeta(attr).ToString());

  // The file type does not count.
  attr->st_mode = S_IFLNK | 0644;
  EXPECT_EQ(expected.ToString(), HashMeta(attr).ToString());
  attr->st_mode = 0755;
  EXPECT_NE(expected.ToString(), HashMeta(attr).ToString());
  // Set-user-id and the like count as well.
  const std::string plain = HashMeta(attr).ToString();
  // Each value is 0755 plus one of the three special bits. A hash over the lowest nine bits alone
  // would give the same result as plain for all of them.
  const mode_t special[] = {04755, 02755, 01755};
  for (unsigned i = 0; i < sizeof(special) / sizeof(special[0]); ++i) {
    attr->st_mode = special[i];
    EXPECT_NE(plain, HashMeta(attr).ToString()) << std::oct << special[i];
  }
  // Back to the mode of the expected hash, so that the attributes are the only difference in the
  // checks below.
  attr->st_mode = 0644;

  XattrList *xattrs = new XattrList();
  xattrs->Set("security.selinux", "system_u:object_r:etc_t:s0");
  // The record and the local pointer share one list, so the attribute added below through xattrs
  // is seen by HashMeta.
  attr->dtro_xattrs = xattrs;
  // security.selinux leaves the hash unchanged, while the user attribute set next changes it. Two
  // files that differ only in their SELinux label therefore share an object.
  EXPECT_EQ(expected.ToString(), HashMeta(attr).ToString());
  xattrs->Set("user.foo", "bar");
  EXPECT_NE(expected.ToString(), HashMeta(attr).ToString());
  kelvo_attr_free(attr);
}

TEST_F(T_FsPosix, Identifiers) {
  struct {
    shash::Algorithms algorithm;
    const char *suffix;
  } cases[] = {{shash::kSha1, ""}, {shash::kRmd160, "-rmd160"}};
  for (unsigned i = 0; i < 2; ++i) {
    shash::Any hash(cases[i].algorithm);
    shash::HashString("content", &hash);
    const std::string text = hash.ToString();
    struct kelvo_attr *attr = FileRecord(text);
    char *ident = posix_get_identifier(ctx_, attr);
    // The first two pairs of hash digits become directories: a hash starting with 01234567 gives
    // /01/23/4567 and so on, then a dot and the metadata hash. An algorithm suffix is part of the
    // hash text and so ends up right before the dot.
    const std::string expected = "/" + text.substr(0, 2) + "/" +
                                 text.substr(2, 2) + "/" + text.substr(4) +
                                 "." + HashMeta(attr).ToString();
    EXPECT_EQ(expected, std::string(ident));
    EXPECT_NE(std::string::npos, expected.find(std::string(cases[i].suffix) +
                                               "."));

    EXPECT_FALSE(posix_has_file(ctx_, ident));
    EXPECT_EQ(0, posix_touch(ctx_, attr));
    EXPECT_TRUE(posix_has_file(ctx_, ident));
    // The whole name has to match; an existing object is not found by a longer name that starts
    // the same way.
    EXPECT_FALSE(posix_has_file(ctx_, (std::string(ident) + "x").c_str()));
    // errno is cleared first because successful calls need not reset it, and an old value could
    // pass for the expected error.
    errno = 0;
    EXPECT_EQ(-1, posix_touch(ctx_, attr));
    EXPECT_EQ(EEXIST, errno);
    free(ident);
    kelvo_attr_free(attr);
  }
}

TEST_F(T_FsPosix, UnlinkFlagsLastLinkAndCollectorRemovesIt) {
  struct kelvo_attr *attr = FileRecord(Sha1Of("a"));
  // Five bytes here and two in the other object make up the seven that the collector reports
  // below.
  const std::string ident = MakeObject(attr, "12345");
  ASSERT_EQ(0, posix_do_link(ctx_, "/one", ident.c_str()));
  ASSERT_EQ(0, posix_do_link(ctx_, "/two", ident.c_str()));
  struct kelvo_attr *other = FileRecord(Sha1Of("b"));
  const std::string other_ident = MakeObject(other, "xy");
  ASSERT_EQ(0, posix_do_link(ctx_, "/three", other_ident.c_str()));

  fs_traversal_posix_context *posix_ctx =
      static_cast<fs_traversal_posix_context *>(ctx_->ctx);
  // The object still has the link /two, so it must not be flagged yet. Only the removal of the
  // last tree link makes it a candidate.
  EXPECT_EQ(0, posix_do_unlink(ctx_, "/one"));
  EXPECT_TRUE(posix_ctx->gc_flagged.empty());
  EXPECT_EQ(0, posix_do_unlink(ctx_, "/two"));
  EXPECT_EQ(1U, posix_ctx->gc_flagged.size());
  EXPECT_EQ(0, posix_do_unlink(ctx_, "/three"));
  EXPECT_EQ(2U, posix_ctx->gc_flagged.size());
  errno = 0;
  EXPECT_EQ(-1, posix_do_unlink(ctx_, "/three"));
  EXPECT_EQ(ENOENT, errno);

  // The flagged set survives finalize and initialize.
  const std::map<uint64_t, bool> before = posix_ctx->gc_flagged;
  // posix_ctx belongs to this context and must not be used after the call, hence the copy of the
  // map above and the new cast below.
  posix_finalize(ctx_);
  // The file holds just the 64-bit keys of the map: two entries of eight bytes each. The failed
  // second unlink of /three has added nothing.
  EXPECT_EQ(16, FileSize(data_ + "/.garbage/flagged"));
  ctx_ = posix_initialize("myrepo", base_.c_str(), data_.c_str(), NULL, 1);
  ASSERT_TRUE(ctx_ != NULL);
  posix_ctx = static_cast<fs_traversal_posix_context *>(ctx_->ctx);
  EXPECT_EQ(before, posix_ctx->gc_flagged);

  {
    LogCapture log;
    // The collector runs in the new context, which knows the two objects only from the loaded
    // list.
    EXPECT_EQ(0, posix_garbage_collector(ctx_));
    EXPECT_TRUE(log.Contains("Files removed|2|"));
    EXPECT_TRUE(log.Contains("Bytes removed|7|"));
  }
  EXPECT_FALSE(posix_has_file(ctx_, ident.c_str()));
  EXPECT_FALSE(posix_has_file(ctx_, other_ident.c_str()));
  posix_finalize(ctx_);
  ctx_ = NULL;
  // Size 0 rather than -1: after a full collection finalize leaves an empty list file, and no old
  // entries come back at the next start.
  EXPECT_EQ(0, FileSize(data_ + "/.garbage/flagged"));
  kelvo_attr_free(attr);
  kelvo_attr_free(other);
}

TEST_F(T_FsPosix, ParallelCollection) {
  // Objects in top-level directories of different workers.
  const char *prefixes[] = {"0000", "0100", "7f00", "ff00"};
  std::vector<std::string> idents;
  for (unsigned i = 0; i < 4; ++i) {
    // Four chosen digits and 36 filler digits give the 40 of a SHA-1 hash, so "7f00" puts the
    // object into /7f/00.
    struct kelvo_attr *attr =
        FileRecord(std::string(prefixes[i]) + std::string(36, 'a'));
    idents.push_back(MakeObject(attr, "data"));
    const std::string path = "/f" + std::string(1, '0' + i);
    ASSERT_EQ(0, posix_do_link(ctx_, path.c_str(), idents[i].c_str()));
    // Removing the only link flags the object, which is what the collector looks for.
    ASSERT_EQ(0, posix_do_unlink(ctx_, path.c_str()));
    kelvo_attr_free(attr);
  }
  // Linked again before the collection: it stays.
  struct kelvo_attr *kept = FileRecord(std::string("8000") + std::string(36, 'b'));
  const std::string kept_ident = MakeObject(kept, "keep");
  ASSERT_EQ(0, posix_do_link(ctx_, "/kept", kept_ident.c_str()));
  ASSERT_EQ(0, posix_do_unlink(ctx_, "/kept"));
  // The object was flagged by the unlink above but has a tree link again. Deleting it on the
  // strength of the flag alone would lose the stored copy of a file in use.
  ASSERT_EQ(0, posix_do_link(ctx_, "/kept", kept_ident.c_str()));

  {
    LogCapture log;
    EXPECT_EQ(0, posix_garbage_collector(ctx_));
    // Four of the five objects that were flagged at some time; the relinked one is not counted.
    EXPECT_TRUE(log.Contains("Files removed|4|"));
  }
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_FALSE(posix_has_file(ctx_, idents[i].c_str())) << idents[i];
  EXPECT_TRUE(posix_has_file(ctx_, kept_ident.c_str()));
  {
    // A second run starts its counts at zero and does not report the objects of the first run
    // again.
    LogCapture log;
    EXPECT_EQ(0, posix_garbage_collector(ctx_));
    EXPECT_TRUE(log.Contains("Files removed|0|"));
    EXPECT_TRUE(log.Contains("Bytes removed|0|"));
  }
  kelvo_attr_free(kept);
}

TEST_F(T_FsPosix, DamagedStoreStopsTheCollection) {
  struct kelvo_attr *attr = FileRecord(std::string("ff00") + std::string(36, 'c'));
  const std::string ident = MakeObject(attr, "data");
  ASSERT_EQ(0, posix_do_link(ctx_, "/f", ident.c_str()));
  ASSERT_EQ(0, posix_do_unlink(ctx_, "/f"));
  // rmdir works on an empty directory only, so no test may leave an object whose hash starts with
  // 0000.
  ASSERT_EQ(0, rmdir((data_ + "/00/00").c_str()));
  fs_traversal_posix_context *posix_ctx =
      static_cast<fs_traversal_posix_context *>(ctx_->ctx);
  // A single worker meets the missing 00/00 before it gets to the object in ff/00. With several,
  // another worker could delete the object before the failure is noticed.
  posix_ctx->num_threads = 1;
  {
    LogCapture log;
    EXPECT_EQ(-1, posix_garbage_collector(ctx_));
    EXPECT_TRUE(log.Contains(data_ + "/00/00/"));
  }
  // Later tests share this store, and since ff/ff still exists a new set-up would take it as
  // complete and not make the directory again.
  EXPECT_EQ(0, mkdir((data_ + "/00/00").c_str(), 0700));
  // Nothing was deleted after the failure.
  EXPECT_TRUE(posix_has_file(ctx_, ident.c_str()));
  kelvo_attr_free(attr);
}

TEST_F(T_FsPosix, DirectoryTimesAreKept) {
  struct kelvo_attr *dir_attr = CreateSampleStat("d", 0, 0755, 0, NULL);
  // A time far in the past, so a directory whose time was updated by the system is easy to tell
  // from one whose time was put back.
  dir_attr->mtime = 1000;
  ASSERT_EQ(0, posix_do_mkdir(ctx_, "/d", dir_attr));
  EXPECT_EQ(1000, Mtime(tree_ + "/d"));
  struct kelvo_attr *attr = FileRecord(Sha1Of("t"));
  const std::string ident = MakeObject(attr, "t");

  // Adding or removing an entry makes the system set a new modification time on the directory. The
  // old one has to be restored after each of the operations below.
  EXPECT_EQ(0, posix_do_link(ctx_, "/d/file", ident.c_str()));
  EXPECT_EQ(1000, Mtime(tree_ + "/d"));
  EXPECT_EQ(0, posix_do_unlink(ctx_, "/d/file"));
  EXPECT_EQ(1000, Mtime(tree_ + "/d"));
  EXPECT_EQ(0, posix_do_mkdir(ctx_, "/d/sub", dir_attr));
  EXPECT_EQ(1000, Mtime(tree_ + "/d"));
  EXPECT_EQ(0, posix_do_symlink(ctx_, "/d/link", "target", dir_attr));
  EXPECT_EQ(1000, Mtime(tree_ + "/d"));
  // The link itself carries the time of its record, too.
  EXPECT_EQ(1000, Mtime(tree_ + "/d/link"));
  kelvo_attr_free(dir_attr);
  kelvo_attr_free(attr);
}

TEST_F(T_FsPosix, LinkReplacesDirectory) {
  struct kelvo_attr *dir_attr = CreateSampleStat("d", 0, 0755, 0, NULL);
  ASSERT_EQ(0, posix_do_mkdir(ctx_, "/d", dir_attr));
  ASSERT_EQ(0, posix_do_mkdir(ctx_, "/d/sub", dir_attr));
  struct kelvo_attr *attr = FileRecord(Sha1Of("r"));
  const std::string ident = MakeObject(attr, "r");
  ASSERT_EQ(0, posix_do_link(ctx_, "/d/sub/file", ident.c_str()));

  errno = 0;
  // The object is missing, and this has to be noticed before the directory in the way is removed.
  // Otherwise a failed link would cost the whole subtree.
  EXPECT_EQ(-1, posix_do_link(ctx_, "/d", "/00/00/missing"));
  EXPECT_EQ(ENOENT, errno);
  EXPECT_TRUE(DirectoryExists(tree_ + "/d/sub"));

  // With an existing object the directory is replaced although it is not empty.
  EXPECT_EQ(0, posix_do_link(ctx_, "/d", ident.c_str()));
  EXPECT_TRUE(FileExists(tree_ + "/d"));
  // Parent and name of the record have to lead to the new link: an empty parent and the name "d"
  // stand for /d in the tree.
  attr->dtro_parent[0] = '\0';
  free(attr->dtro_name);
  attr->dtro_name = strdup("d");
  EXPECT_TRUE(posix_is_hash_consistent(ctx_, attr));
  kelvo_attr_free(dir_attr);
  kelvo_attr_free(attr);
}

namespace {

// Runs in the child, where a failed test expectation would not reach the parent, so each step has
// its own return code. Early returns skip the clean-up because the process ends right after.
int WriteReadOnlyObject() {
  struct fs_traversal_context *ctx =
      posix_initialize("repo", "./", NULL, NULL, 1);
  if (ctx == NULL) return 1;
  // The mode denies writing even to the owner. Root ignores this, which is why the check needs an
  // ordinary user.
  struct kelvo_attr *attr = CreateSampleStat("f", 0, 0444, 0, NULL);
  attr->mtime = 5000;
  attr->dtro_checksum = strdup(std::string(40, 'd').c_str());
  if (posix_touch(ctx, attr) != 0) return 2;
  char *ident = posix_get_identifier(ctx, attr);
  const std::string path = BuildHiddenPath(ctx, ident);
  void *handle = posix_get_handle(ctx, ident);
  free(ident);
  if (posix_do_fopen(handle, fs_open_write) != 0) return 3;
  if (posix_do_fwrite(handle, "abc", 3) != 0) return 4;
  // Closed before the file is examined, so the checks below see the final state of the object.
  if (posix_do_fclose(handle) != 0) return 5;
  posix_do_ffree(handle);
  std::string content;
  if (!ReadWhole(path, &content) || content != "abc") return 6;
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return 7;
  // Opening for writing must not leave the object writable, and the modification time has to be
  // the one of the record, not that of the write.
  if ((info.st_mode & 07777) != 0444) return 8;
  if (info.st_mtime != 5000) return 9;
  kelvo_attr_free(attr);
  posix_finalize(ctx);
  return 0;
}

int TouchForeignOwner() {
  struct fs_traversal_context *ctx =
      posix_initialize("repo", "./", NULL, NULL, 1);
  if (ctx == NULL) return 1;
  struct kelvo_attr *attr = CreateSampleStat("f", 0, 0644, 0, NULL);
  // An ordinary user may not give a file to root, so setting the owner fails with EPERM after the
  // touch has begun.
  attr->st_uid = 0;
  attr->st_gid = 0;
  attr->dtro_checksum = strdup(std::string(40, 'e').c_str());
  errno = 0;
  if (posix_touch(ctx, attr) != -1) return 2;
  if (errno != EPERM) return 3;
  char *ident = posix_get_identifier(ctx, attr);
  // An object left behind with the wrong owner would make the next touch report EEXIST and pass
  // for a finished one.
  const bool left = posix_has_file(ctx, ident);
  free(ident);
  kelvo_attr_free(attr);
  posix_finalize(ctx);
  return left ? 4 : 0;
}

}  // anonymous namespace

TEST_F(T_FsPosix, ReadOnlyObjectOpenedForWriting) {
  // Both child tests use this directory and the default store in it, so they need different
  // checksums: 40 times 'd' here and 40 times 'e' in the other.
  EXPECT_EQ(0, RunAsNobody(GetCurrentWorkingDirectory() + "/nobody",
                           WriteReadOnlyObject));
}

TEST_F(T_FsPosix, FailedTouchLeavesNoObject) {
  EXPECT_EQ(0, RunAsNobody(GetCurrentWorkingDirectory() + "/nobody",
                           TouchForeignOwner));
}

TEST_F(T_FsPosix, Provenance) {
  ASSERT_TRUE(SafeWriteToFile("first\n", base_ + "a.conf", 0600));
  ASSERT_TRUE(SafeWriteToFile("second\n", base_ + "b.conf", 0600));
  struct fs_traversal_context src;
  memset(&src, 0, sizeof(src));
  char repo[] = "source.repo";
  char version[] = "2.0";
  std::string config = base_ + "a.conf:" + base_ + "b.conf";
  src.repo = repo;
  src.lib_version = version;
  // The member is a writable char pointer, so it points into the string itself. config must stay
  // alive and unchanged in length while src is used.
  src.config = &config[0];
  // Both descriptions are written below the base of the destination, in a directory named after
  // its repository.
  posix_archive_provenance(&src, ctx_);

  const std::string dir = base_ + ".provenance/myrepo/";
  std::string content;
  EXPECT_TRUE(ReadWhole(dir + "src.info", &content));
  // Members that are NULL in the source appear as empty values; their lines are not left out.
  EXPECT_EQ("repo : source.repo\nversion : 2.0\nbase : \ncache : \nconfig : " +
                config,
            content);
  EXPECT_TRUE(ReadWhole(dir + "src.config", &content));
  // The files of the colon-separated list are joined in the order of the list.
  EXPECT_EQ("first\nsecond\n", content);
  EXPECT_TRUE(ReadWhole(dir + "dest.info", &content));
  // The data directory of a context is recorded as its cache. This context has no configuration,
  // so no dest.config is made either.
  EXPECT_EQ("repo : myrepo\nversion : 1.0\nbase : " + base_ + "\ncache : " +
                data_ + "\nconfig : ",
            content);
  EXPECT_FALSE(FileExists(dir + "dest.config"));

  std::string missing = base_ + "a.conf:" + base_ + "missing.conf";
  src.config = &missing[0];
  LogCapture log;
  posix_archive_provenance(&src, ctx_);
  // The messages name the whole list and not just the file that is missing.
  EXPECT_TRUE(log.Contains("Archive config: failed to open : " + missing));
  EXPECT_TRUE(log.Contains("Failed to archive source config '" + missing));
}

TEST_F(T_FsPosix, Initialization) {
  {
    LogCapture log;
    EXPECT_EQ(NULL, posix_initialize(NULL, base_.c_str(), NULL, NULL, 1));
    EXPECT_TRUE(log.Contains("Repository name must be specified"));
  }
  {
    LogCapture log;
    EXPECT_EQ(NULL, posix_initialize("r", base_.c_str(), NULL, "a:b", 1));
    EXPECT_TRUE(log.Contains(
        "Configuration file is not supported in POSIX interface 'a:b'"));
  }
  // A base without a trailing slash gets one; a given data directory is
  // taken as it is.
  const std::string other = GetCurrentWorkingDirectory() + "/posix_other";
  // This context is open together with ctx_ on the same data directory but has its own base and
  // tree.
  struct fs_traversal_context *ctx =
      posix_initialize("r", other.c_str(), data_.c_str(), "", 1);
  ASSERT_TRUE(ctx != NULL);
  EXPECT_EQ(other + "/", std::string(ctx->base));
  EXPECT_EQ(data_, std::string(ctx->data));
  EXPECT_EQ(NULL, ctx->config);
  EXPECT_TRUE(DirectoryExists(other + "/r"));
  posix_finalize(ctx);

  // A second initialisation keeps the store.
  struct kelvo_attr *attr = FileRecord(Sha1Of("keep"));
  const std::string ident = MakeObject(attr, "keep");
  // The old context is closed first; the object must then be found through the new one, as a
  // set-up may not empty an existing store.
  posix_finalize(ctx_);
  ctx_ = posix_initialize("myrepo", base_.c_str(), data_.c_str(), NULL, 1);
  ASSERT_TRUE(ctx_ != NULL);
  EXPECT_TRUE(posix_has_file(ctx_, ident.c_str()));
  kelvo_attr_free(attr);
}

TEST_F(T_FsPosix, DamagedStoreRefused) {
  // A data directory below a regular file cannot be created.
  ASSERT_TRUE(SafeWriteToFile("", base_ + "blocker", 0600));
  {
    LogCapture log;
    // Nothing can be created below a regular file, whatever the privileges, so the failure also
    // occurs for root.
    EXPECT_EQ(NULL, posix_initialize("myrepo", base_.c_str(),
                                     (base_ + "blocker/data").c_str(), NULL,
                                     1));
    EXPECT_TRUE(log.Contains(base_ + "blocker/data"));
  }
  // A cut flagged list.
  posix_finalize(ctx_);
  // The next set-up is meant to fail, so TearDown must find no context. The damaged list is
  // written after finalize because finalize writes the list itself.
  ctx_ = NULL;
  // Eleven bytes are one whole entry of eight and a rest of three, so the length alone shows that
  // the list is cut.
  ASSERT_TRUE(SafeWriteToFile("12345678abc", data_ + "/.garbage/flagged",
                              0600));
  LogCapture log;
  EXPECT_EQ(NULL,
            posix_initialize("myrepo", base_.c_str(), data_.c_str(), NULL, 1));
  EXPECT_TRUE(log.Contains(data_ + "/.garbage/flagged"));
  unlink((data_ + "/.garbage/flagged").c_str());
}

namespace {

// Copies the names before FreeList releases the array. The array has to end with a NULL after *len
// entries, and this also holds for an empty result, where list[0] is read.
std::vector<std::string> ListOf(struct fs_traversal_context *ctx,
                                const char *dir, size_t *len) {
  char **list = NULL;
  posix_list_dir(ctx, dir, &list, len);
  std::vector<std::string> names;
  for (size_t i = 0; i < *len; ++i) names.push_back(list[i]);
  EXPECT_EQ(NULL, list[*len]);
  FreeList(list, *len);
  return names;
}

}  // anonymous namespace

TEST_F(T_FsPosix, ListDir) {
  ASSERT_TRUE(MkdirDeep(tree_ + "/testdir", 0700, false));
  ASSERT_TRUE(SafeWriteToFile("", tree_ + "/testfile1.txt", 0700));
  ASSERT_TRUE(SafeWriteToFile("", tree_ + "/testdir/testfile2.txt", 0700));
  ASSERT_TRUE(SafeWriteToFile("", tree_ + "/testdir/testfile3.txt", 0700));

  // The warning file in the root is not listed, nor are "." and "..".
  size_t len = 0;
  std::vector<std::string> names = ListOf(ctx_, "", &len);
  // A directory is read in no particular order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(2U, len);
  EXPECT_EQ("testdir", names.at(0));
  EXPECT_EQ("testfile1.txt", names.at(1));

  names = ListOf(ctx_, "testdir", &len);
  std::sort(names.begin(), names.end());
  ASSERT_EQ(2U, len);
  EXPECT_EQ("testfile2.txt", names[0]);
  EXPECT_EQ("testfile3.txt", names[1]);

  // Starts at a wrong value, so the expected 0 has to come from the call itself.
  len = 1;
  ListOf(ctx_, "idontexist", &len);
  EXPECT_EQ(0U, len);
}

TEST_F(T_FsPosix, Stat) {
  ASSERT_TRUE(MkdirDeep(tree_ + "/abc", 0744, false));
  ASSERT_TRUE(SafeWriteToFile("", tree_ + "/abc/testfile1.txt", 0744));
  struct stat reference;
  // The expected values are read from the file because the umask may have removed bits from the
  // requested mode.
  ASSERT_EQ(0, stat((tree_ + "/abc/testfile1.txt").c_str(), &reference));

  // This back end computes no content hashes.
  struct kelvo_attr *attr = kelvo_attr_init();
  EXPECT_EQ(-1, posix_get_stat(ctx_, "/abc/testfile1.txt", attr, true));
  kelvo_attr_free(attr);

  attr = kelvo_attr_init();
  EXPECT_EQ(0, posix_get_stat(ctx_, "/abc/testfile1.txt", attr, false));
  EXPECT_EQ(NULL, attr->dtro_checksum);
  EXPECT_EQ(reference.st_mode, attr->st_mode);
  EXPECT_EQ(0, attr->st_size);
  EXPECT_EQ(reference.st_uid, attr->st_uid);
  EXPECT_EQ(reference.st_gid, attr->st_gid);
  // The path is split at its last slash into the name and the parent directory.
  EXPECT_STREQ("testfile1.txt", attr->dtro_name);
  EXPECT_STREQ("/abc", attr->dtro_parent);
  kelvo_attr_free(attr);

  // A missing entry is reported before the hash request is looked at.
  attr = kelvo_attr_init();
  errno = 0;
  EXPECT_EQ(-1, posix_get_stat(ctx_, "/abc/idontexist.txt", attr, true));
  EXPECT_EQ(ENOENT, errno);
  kelvo_attr_free(attr);
}

TEST_F(T_FsPosix, SetMetaData) {
  ASSERT_TRUE(MkdirDeep(tree_ + "/abc", 0700, false));
  const bool supports_xattrs = SupportsXattrs(tree_ + "/abc");
  if (!supports_xattrs) {
    printf("User extended attributes are not supported here: the attribute "
           "row is left out\n");
  }
  ASSERT_TRUE(SafeWriteToFile("", tree_ + "/abc/foo", 0644));
  struct kelvo_attr *attr = kelvo_attr_init();
  // Starting from the current record keeps owner and times as they are, so that only the mode and
  // the attributes change.
  ASSERT_EQ(0, posix_get_stat(ctx_, "/abc/foo", attr, false));
  attr->st_mode = 0600;
  if (supports_xattrs) {
    // The record holds its list as a void pointer. The cast is needed for the destructor to run,
    // and the old list would leak if it were just overwritten.
    delete static_cast<XattrList *>(attr->dtro_xattrs);
    XattrList *xattrs = new XattrList();
    xattrs->Set("user.test", "bar");
    attr->dtro_xattrs = xattrs;
  }
  EXPECT_EQ(0, posix_set_meta(ctx_, "/abc/foo", attr));
  kelvo_attr_free(attr);

  // A fresh record is filled from the file, so the checks do not see values left from the one that
  // was written.
  attr = kelvo_attr_init();
  EXPECT_EQ(0, posix_get_stat(ctx_, "/abc/foo", attr, false));
  EXPECT_EQ(0600U, attr->st_mode & ~S_IFMT);
  if (supports_xattrs) {
    std::string value;
    const XattrList *xattrs = static_cast<XattrList *>(attr->dtro_xattrs);
    ASSERT_TRUE(xattrs != NULL);
    EXPECT_TRUE(xattrs->Get("user.test", &value));
    EXPECT_EQ("bar", value);
  }
  kelvo_attr_free(attr);
}

TEST_F(T_FsPosix, TouchLinkUnlink) {
  ASSERT_TRUE(MkdirDeep(tree_ + "/def", 0744, false));
  struct kelvo_attr *attr = FileRecord(std::string(39, 'd') + "a", 0700);
  char *ident = posix_get_identifier(ctx_, attr);
  const std::string ident1 = ident;
  free(ident);

  // Result and errno are saved right after each call, before an expectation or another call can
  // change errno.
  struct {
    int result;
    int error;
  } before[4];
  errno = 0;
  // The identifier is known but the object has not been touched yet, so a link to it has to fail.
  before[0].result = posix_do_link(ctx_, "/foo.txt", ident1.c_str());
  before[0].error = errno;
  errno = 0;
  before[1].result = posix_do_link(ctx_, "/abc/foo.txt", ident1.c_str());
  before[1].error = errno;
  errno = 0;
  before[2].result = posix_do_unlink(ctx_, "/foo.txt");
  before[2].error = errno;
  errno = 0;
  before[3].result = posix_do_unlink(ctx_, "/def");
  before[3].error = errno;
  const int expected_errors[4] = {ENOENT, ENOENT, ENOENT, EISDIR};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(-1, before[i].result) << i;
    EXPECT_EQ(expected_errors[i], before[i].error) << i;
  }

  EXPECT_EQ(0, posix_touch(ctx_, attr));
  EXPECT_EQ(-1, posix_touch(ctx_, attr));
  EXPECT_EQ(0, posix_do_link(ctx_, "/foo.txt", ident1.c_str()));
  struct stat object_info, file_info;
  EXPECT_EQ(0, lstat((data_ + ident1).c_str(), &object_info));
  EXPECT_EQ(0, lstat((tree_ + "/foo.txt").c_str(), &file_info));
  // Equal inode numbers prove a hard link to the object rather than a copy of it.
  EXPECT_EQ(object_info.st_ino, file_info.st_ino);

  // The mode is part of the metadata: another object.
  attr->st_mode = 0770;
  ident = posix_get_identifier(ctx_, attr);
  const std::string ident2 = ident;
  free(ident);
  EXPECT_NE(ident1, ident2);
  EXPECT_EQ(0, posix_touch(ctx_, attr));
  // The name is already taken by a link to the first object and must now lead to the second.
  EXPECT_EQ(0, posix_do_link(ctx_, "/foo.txt", ident2.c_str()));
  EXPECT_EQ(0, lstat((data_ + ident2).c_str(), &object_info));
  EXPECT_EQ(0, lstat((tree_ + "/foo.txt").c_str(), &file_info));
  EXPECT_EQ(object_info.st_ino, file_info.st_ino);

  EXPECT_EQ(0, posix_do_unlink(ctx_, "/foo.txt"));
  EXPECT_EQ(-1, lstat((tree_ + "/foo.txt").c_str(), &file_info));

  // A directory where the object belongs is no object to deduplicate onto.
  attr->st_mode = 0750;
  ident = posix_get_identifier(ctx_, attr);
  const std::string ident3 = ident;
  free(ident);
  ASSERT_EQ(0, mkdir((data_ + ident3).c_str(), 0700));
  errno = 0;
  // EISDIR and not EEXIST: a caller that takes EEXIST as "already stored" would otherwise go on to
  // link to something that is no file.
  EXPECT_EQ(-1, posix_touch(ctx_, attr));
  EXPECT_EQ(EISDIR, errno);
  errno = 0;
  EXPECT_EQ(-1, posix_do_link(ctx_, "/foo.txt", ident3.c_str()));
  EXPECT_EQ(ENOENT, errno);
  // The directory sits in the shared store in place of an object and has to go before other tests
  // use it.
  EXPECT_EQ(0, rmdir((data_ + ident3).c_str()));
  kelvo_attr_free(attr);
}

TEST_F(T_FsPosix, Symlink) {
  struct kelvo_attr *attr = kelvo_attr_init();
  const char *targets[] = {"somedestination", "anotherdestinat"};
  // The second link replaces the first.
  for (unsigned i = 0; i < 2; ++i) {
    EXPECT_EQ(0, posix_do_symlink(ctx_, "/asymlink", targets[i], attr));
    struct stat info;
    EXPECT_EQ(0, lstat((tree_ + "/asymlink").c_str(), &info));
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    // Both targets have 15 characters. readlink writes no terminating NUL, so the string is built
    // from the returned length.
    char buffer[16];
    const ssize_t n =
        readlink((tree_ + "/asymlink").c_str(), buffer, sizeof(buffer));
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(targets[i]), std::string(buffer, n));
  }
  kelvo_attr_free(attr);
}

TEST_F(T_FsPosix, ReadWrite) {
  const std::string ident = "/ff/ff/test.txt";
  ASSERT_TRUE(SafeWriteToFile("", data_ + ident, 0744));
  // One handle serves all the rounds below; it is opened and closed anew for each mode and freed
  // once at the end.
  void *handle = posix_get_handle(ctx_, ident.c_str());
  ASSERT_TRUE(handle != NULL);
  char buffer[16];
  size_t read_len = 0;

  EXPECT_EQ(0, posix_do_fopen(handle, fs_open_write));
  // The open mode is binding: a handle opened for writing or appending refuses to read, and one
  // opened for reading refuses to write.
  EXPECT_EQ(-1, posix_do_fread(handle, buffer, 1, &read_len));
  EXPECT_EQ(0, posix_do_fwrite(handle, "foo", 3));
  EXPECT_EQ(0, posix_do_fclose(handle));
  std::string content;
  EXPECT_TRUE(ReadWhole(data_ + ident, &content));
  EXPECT_EQ("foo", content);
  ASSERT_TRUE(SafeWriteToFile("foobar", data_ + ident, 0744));

  EXPECT_EQ(0, posix_do_fopen(handle, fs_open_read));
  EXPECT_EQ(-1, posix_do_fwrite(handle, "foo", 3));
  EXPECT_EQ(0, posix_do_fread(handle, buffer, 6, &read_len));
  // read_len holds the number of bytes read; the buffer is not terminated.
  EXPECT_EQ("foobar", std::string(buffer, read_len));
  EXPECT_EQ(0, posix_do_fclose(handle));

  // Appending keeps the content and writes at its end.
  EXPECT_EQ(0, posix_do_fopen(handle, fs_open_append));
  EXPECT_EQ(-1, posix_do_fread(handle, buffer, 1, &read_len));
  EXPECT_EQ(0, posix_do_fwrite(handle, "bar", 3));
  EXPECT_EQ(0, posix_do_fclose(handle));
  EXPECT_TRUE(ReadWhole(data_ + ident, &content));
  EXPECT_EQ("foobarbar", content);
  // Writing anew empties an object that holds data.
  EXPECT_EQ(0, posix_do_fopen(handle, fs_open_write));
  EXPECT_EQ(0, posix_do_fwrite(handle, "ab", 2));
  EXPECT_EQ(0, posix_do_fclose(handle));
  EXPECT_TRUE(ReadWhole(data_ + ident, &content));
  EXPECT_EQ("ab", content);
  posix_do_ffree(handle);
  // The object was made by hand and is in no list, so the collector would not be told of it.
  unlink((data_ + ident).c_str());
}

TEST_F(T_FsPosix, MkDirRmDir) {
  ASSERT_TRUE(MkdirDeep(tree_ + "/abc/def", 0744, false));
  struct kelvo_attr *attr = CreateSampleStat("abc", 0, 0700, 0, NULL);

  errno = 0;
  EXPECT_EQ(-1, posix_do_mkdir(ctx_, "/def/ghi", attr));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, posix_do_rmdir(ctx_, "/def"));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  // Removing a directory is not recursive, whereas making one over it, as done below, discards its
  // content.
  EXPECT_EQ(-1, posix_do_rmdir(ctx_, "/abc"));
  EXPECT_EQ(ENOTEMPTY, errno);

  // Making a directory where one exists replaces it by an empty one.
  struct stat info;
  EXPECT_EQ(0, posix_do_mkdir(ctx_, "/abc", attr));
  EXPECT_EQ(0, lstat((tree_ + "/abc").c_str(), &info));
  // The old directory was made with 0744, so 0700 shows that the mode comes from the record.
  EXPECT_EQ(0700U, info.st_mode & ~S_IFMT);
  EXPECT_EQ(-1, lstat((tree_ + "/abc/def").c_str(), &info));

  EXPECT_EQ(0, posix_do_mkdir(ctx_, "/abc/def", attr));
  EXPECT_EQ(0, posix_do_rmdir(ctx_, "/abc/def"));
  EXPECT_EQ(-1, lstat((tree_ + "/abc/def").c_str(), &info));
  EXPECT_EQ(0, posix_do_rmdir(ctx_, "/abc"));
  EXPECT_EQ(-1, lstat((tree_ + "/abc").c_str(), &info));
  kelvo_attr_free(attr);
}

TEST_F(T_FsPosix, GarbageCollection) {
  const bool supports_xattrs = SupportsXattrs(".");
  if (!supports_xattrs) {
    printf("User extended attributes are not supported here: the objects "
           "that differ only in them are not compared\n");
  }
  shash::Any hash_a(shash::kSha1);
  shash::Any hash_b(shash::kSha1);
  shash::HashString("a", &hash_a);
  shash::HashString("b", &hash_b);
  struct {
    shash::Any *hash;
    const char *xattr_value;
    const char *path;
  } rows[] = {{&hash_a, "TestGarbageCollection1", "file1.txt"},
              {&hash_b, "TestGarbageCollection1", "file1.txt"},
              {&hash_a, "TestGarbageCollection2", "file3.txt"},
              {&hash_b, "TestGarbageCollection2", "file4.txt"}};
  // Row 1 takes file1.txt from row 0, and file3.txt is unlinked after the loop. Objects 0 and 2
  // thus lose their last link, while 1 and 3 keep theirs.
  std::vector<std::string> idents;
  for (unsigned i = 0; i < 4; ++i) {
    XattrList *xattrs =
        supports_xattrs ? CreateSampleXattrlist(rows[i].xattr_value) : NULL;
    struct kelvo_attr *attr =
        CreateSampleStat("foo", 0, 0777, 0, xattrs, rows[i].hash);
    // Without attributes the third object is the first one again.
    const int touched = posix_touch(ctx_, attr);
    char *ident = posix_get_identifier(ctx_, attr);
    idents.push_back(ident);
    free(ident);
    // The second row replaces the link of the first.
    const int linked = posix_do_link(ctx_, rows[i].path, idents[i].c_str());
    // Without attribute support rows 2 and 3 repeat the first two objects and their touch reports
    // EEXIST, so only the first two results are the same everywhere.
    if (i < 2) {
      EXPECT_EQ(0, touched) << i;
      EXPECT_EQ(0, linked) << i;
    }
    kelvo_attr_free(attr);
  }
  EXPECT_EQ(0, posix_do_unlink(ctx_, "file3.txt"));

  // What lost its last link is still known to a new context.
  posix_finalize(ctx_);
  ctx_ = posix_initialize("myrepo", base_.c_str(), data_.c_str(), NULL, 4);
  ASSERT_TRUE(ctx_ != NULL);
  EXPECT_EQ(0, posix_garbage_collector(ctx_));

  if (supports_xattrs) {
    EXPECT_NE(idents[0], idents[2]);
    EXPECT_NE(idents[1], idents[3]);
  }
  EXPECT_NE(idents[0], idents[1]);
  EXPECT_NE(idents[0], idents[3]);
  EXPECT_NE(idents[1], idents[2]);
  EXPECT_NE(idents[2], idents[3]);
  // The table holds with and without attributes: if objects 0 and 2 are one, it loses its link
  // with file3.txt, and if 1 and 3 are one, it has two links left.
  const bool kept[4] = {false, true, false, true};
  for (unsigned i = 0; i < 4; ++i)
    EXPECT_EQ(kept[i], FileExists(data_ + idents[i])) << idents[i];
}
