#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/libkelvo.h"
#include "kelvo/shrinkwrap/fs_traversal.h"
#include "kelvo/shrinkwrap/fs_traversal_libkelvo.h"
#include "kelvo/shrinkwrap/posix/interface.h"
#include "kelvo/statistics.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"
#include "test/common/log_capture.h"
#include "test/unittests/shrinkwrap/testutil_dir_source.h"
#include "test/unittests/shrinkwrap/testutil_shrinkwrap.h"

namespace {

std::string ReadWhole(const std::string &path) {
  std::string content;
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) return "<missing>";
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), f)) > 0)
    content.append(buffer, n);
  fclose(f);
  return content;
}

struct stat Lstat(const std::string &path) {
  struct stat info;
  memset(&info, 0, sizeof(info));
  EXPECT_EQ(0, lstat(path.c_str(), &info)) << path;
  return info;
}

bool Exists(const std::string &path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

int FailingTouch(struct fs_traversal_context * /* ctx */,
                 const struct kelvo_attr * /* stat */) {
  errno = EIO;
  return -1;
}

}  // anonymous namespace

// The destination's data store, with its 65,536 directories, is made once
// for all tests; every test has its own source and destination tree, and
// its file contents carry the test's name so no two tests share objects.
class T_Sync : public ::testing::TestWithParam<unsigned> {
 protected:
  static void SetUpTestSuite() {
    suite_dir_ = GetCurrentWorkingDirectory() + "/kelvo_ut_sync";
    store_ = suite_dir_ + "/data";
    ASSERT_TRUE(MkdirDeep(suite_dir_, 0755, false));
    struct fs_traversal_context *ctx = posix_initialize(
        "init", (suite_dir_ + "/").c_str(), store_.c_str(), NULL, 4);
    ASSERT_TRUE(ctx != NULL);
    posix_finalize(ctx);
    xattrs_ = SupportsXattrs(suite_dir_);
  }

  static void TearDownTestSuite() { RemoveTreeParallel(suite_dir_); }

  virtual void SetUp() {
    std::string name =
        ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (unsigned i = 0; i < name.length(); ++i) {
      if (name[i] == '/') name[i] = '_';
    }
    name_ = name;
    src_root_ = suite_dir_ + "/src_" + name;
    repo_ = "dst_" + name;
    ASSERT_TRUE(MkdirDeep(src_root_ + "/top", 0755, false));
    src_ = dir_source_get_interface();
    src_->context_ = src_->initialize(src_root_.c_str(), NULL, NULL, NULL, 0);
    ASSERT_TRUE(src_->context_ != NULL);
    dest_ = posix_get_interface();
    OpenDest(repo_);
  }

  virtual void TearDown() {
    CloseDest();
    delete dest_;
    src_->finalize(src_->context_);
    delete src_;
  }

  void OpenDest(const std::string &repo) {
    dest_root_ = suite_dir_ + "/" + repo;
    dest_->context_ = dest_->initialize(
        repo.c_str(), (suite_dir_ + "/").c_str(), store_.c_str(), NULL, 4);
    ASSERT_TRUE(dest_->context_ != NULL);
  }

  void CloseDest() {
    if (dest_->context_ != NULL) dest_->finalize(dest_->context_);
    dest_->context_ = NULL;
  }

  // Runs an export of the whole source; keeps its log and final counters.
  int Run(const char *spec = NULL, struct fs_traversal *dest = NULL) {
    LogCapture capture;
    const int result = shrinkwrap::SyncInit(
        src_, dest ? dest : dest_, "", spec, GetParam(), 0);
    log_ = capture.Messages(kLogKelvo);
    counters_ = SyncCounters(log_);
    return result;
  }

  bool Logged(const std::string &needle) const {
    for (unsigned i = 0; i < log_.size(); ++i) {
      if (log_[i].find(needle) != std::string::npos) return true;
    }
    return false;
  }

  int64_t Counter(const std::string &name) {
    EXPECT_EQ(1U, counters_.count(name)) << name;
    return counters_[name];
  }

  std::string Src(const std::string &path) const { return src_root_ + path; }
  std::string Dst(const std::string &path) const { return dest_root_ + path; }

  // Content is made unique to the test, so data objects are never shared
  // with another test through the common store.
  std::string Content(const std::string &text) const {
    return name_ + ": " + text;
  }

  void WriteSrc(const std::string &path, const std::string &text,
                mode_t mode = 0644) {
    ASSERT_TRUE(MkdirDeep(GetParentPath(Src(path)), 0755, false));
    ASSERT_TRUE(SafeWriteToFile(Content(text), Src(path), mode));
    ASSERT_EQ(0, chmod(Src(path).c_str(), mode));
  }

  // The data object the destination would hold for a source file.
  std::string Identifier(const std::string &path) {
    struct kelvo_attr *attr = kelvo_attr_init();
    EXPECT_EQ(0, src_->get_stat(src_->context_, path.c_str(), attr, true));
    char *ident = dest_->get_identifier(dest_->context_, attr);
    const std::string result = ident;
    free(ident);
    kelvo_attr_free(attr);
    return result;
  }

  bool HasObject(const std::string &ident) {
    return dest_->has_file(dest_->context_, ident.c_str());
  }

  void ExpectSameFile(const std::string &path) {
    EXPECT_EQ(ReadWhole(Src(path)), ReadWhole(Dst(path))) << path;
    const struct stat src_info = Lstat(Src(path));
    const struct stat dst_info = Lstat(Dst(path));
    EXPECT_EQ(src_info.st_mode, dst_info.st_mode) << path;
    EXPECT_EQ(src_info.st_uid, dst_info.st_uid) << path;
    EXPECT_EQ(src_info.st_gid, dst_info.st_gid) << path;
    EXPECT_EQ(src_info.st_mtime, dst_info.st_mtime) << path;
    // The tree path is a hard link into the data store.
    EXPECT_LE(2U, dst_info.st_nlink) << path;
  }

  // Gives a source path a modification time far from the test's own.
  void AgeSrc(const std::string &path) {
    struct utimbuf times;
    times.actime = kOldTime;
    times.modtime = kOldTime;
    ASSERT_EQ(0, utime(Src(path).c_str(), &times)) << path;
  }
  static const time_t kOldTime = 1234567890;

  DirSourceFaults *Faults() { return DirSourceFaultsOf(src_->context_); }

  static std::string suite_dir_;
  static std::string store_;
  static bool xattrs_;

  std::string name_;
  std::string src_root_;
  std::string dest_root_;
  std::string repo_;
  struct fs_traversal *src_;
  struct fs_traversal *dest_;
  std::vector<std::string> log_;
  std::map<std::string, int64_t> counters_;
};

const time_t T_Sync::kOldTime;
std::string T_Sync::suite_dir_;
std::string T_Sync::store_;
bool T_Sync::xattrs_ = false;

INSTANTIATE_TEST_SUITE_P(Workers, T_Sync, ::testing::Values(0U, 4U));

TEST_P(T_Sync, FullCopy) {
  WriteSrc("/top/a.txt", "alpha");
  WriteSrc("/top/exec.sh", "#!/bin/sh\n", 0755);
  WriteSrc("/top/secret", "beta", 0600);
  // Truly empty, so its content is the same in every test; an owner of
  // its own keeps its data object apart all the same.
  ASSERT_TRUE(SafeWriteToFile("", Src("/top/empty"), 0644));
  ASSERT_EQ(0, chown(Src("/top/empty").c_str(), 4000 + GetParam(),
                     4000 + GetParam()));
  WriteSrc("/top/block", std::string(4096 - Content("").length(), 'b'));
  WriteSrc("/top/big.bin", std::string(10000, 'x'));
  WriteSrc("/top/c2.txt", "same");
  WriteSrc("/top/sub/deeper/c.txt", "same");
  ASSERT_EQ(0, chmod(Src("/top/sub").c_str(), 0750));
  ASSERT_TRUE(MkdirDeep(Src("/top/emptydir"), 0755, false));
  ASSERT_EQ(0, symlink("a.txt", Src("/top/link").c_str()));
  ASSERT_EQ(0, symlink("../nowhere", Src("/top/sub/dangling").c_str()));
  if (xattrs_) {
    ASSERT_EQ(0, setxattr(Src("/top/a.txt").c_str(), "user.kelvo", "v1", 2,
                          0));
  }
  const char *files[] = {"/top/a.txt",  "/top/exec.sh", "/top/secret",
                         "/top/empty",  "/top/block",   "/top/big.bin",
                         "/top/c2.txt", "/top/sub/deeper/c.txt"};
  for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); ++i)
    AgeSrc(files[i]);

  ASSERT_EQ(0, Run());
  EXPECT_TRUE(DiffTree(Src("/top"), Dst("/top")));
  for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); ++i)
    ExpectSameFile(files[i]);
  EXPECT_EQ(4096, Lstat(Dst("/top/block")).st_size);
  EXPECT_EQ(0750U, Lstat(Dst("/top/sub")).st_mode & 07777);
  EXPECT_EQ("a.txt", ReadSymlink(Dst("/top/link")));
  if (xattrs_) {
    char value[16];
    const ssize_t n =
        getxattr(Dst("/top/a.txt").c_str(), "user.kelvo", value, sizeof(value));
    EXPECT_EQ("v1", std::string(value, n > 0 ? n : 0));
  }
  // Equal content and metadata share one data object.
  EXPECT_EQ(Lstat(Dst("/top/c2.txt")).st_ino,
            Lstat(Dst("/top/sub/deeper/c.txt")).st_ino);

  EXPECT_EQ(8, Counter("cntFile"));
  EXPECT_EQ(4, Counter("cntDir"));  // top, sub, deeper, emptydir
  EXPECT_EQ(2, Counter("cntSymlink"));
  EXPECT_EQ(14, Counter("entriesSrc"));
  EXPECT_EQ(7, Counter("dataFiles"));
  EXPECT_EQ(1, Counter("dataFilesDeduped"));
  EXPECT_EQ(static_cast<int64_t>(Content("same").length()),
            Counter("dataBytesDeduped"));
  EXPECT_EQ(Counter("cntByte") - Counter("dataBytesDeduped"),
            Counter("dataBytes"));
}

// Files below, at and beyond the piece a copy moves at once arrive whole and
// in order.
TEST_P(T_Sync, LargeFilesArriveWhole) {
  const size_t kPiece = 1024 * 1024;
  const size_t sizes[] = {kPiece - 1, kPiece, kPiece + 1, 2 * kPiece + 4099};
  const unsigned num_files = sizeof(sizes) / sizeof(sizes[0]);
  for (unsigned i = 0; i < num_files; ++i) {
    std::string text(sizes[i] - Content("").length(), ' ');
    // No two 4 KiB blocks alike, so a piece out of place shows.
    for (size_t j = 0; j < text.length(); ++j)
      text[j] = static_cast<char>('a' + (j + j / 4093 + i) % 26);
    WriteSrc("/top/f" + StringifyUint(i), text);
  }
  ASSERT_EQ(0, Run());
  for (unsigned i = 0; i < num_files; ++i) {
    const std::string path = "/top/f" + StringifyUint(i);
    ExpectSameFile(path);
    EXPECT_EQ(static_cast<off_t>(sizes[i]), Lstat(Dst(path)).st_size);
  }
}

// A file is linked into the tree while a worker may still copy its data,
// and a second file of the same content and metadata is linked to the
// object that is being written: the copy's own write time must not end up
// on either. Without workers nothing overlaps; with them the overlap is a
// matter of timing, hence the many pairs.
TEST_P(T_Sync, TimesOfFilesInCopy) {
  const unsigned kNumPairs = 1000;
  for (unsigned i = 0; i < kNumPairs; ++i) {
    const std::string content(8 * 1024 + 97 * i, 'a' + i % 26);
    const std::string dir = "/top/d" + StringifyUint(i % 4) + "/";
    WriteSrc(dir + "a" + StringifyUint(i), content);
    WriteSrc(dir + "b" + StringifyUint(i), content);
    AgeSrc(dir + "a" + StringifyUint(i));
    AgeSrc(dir + "b" + StringifyUint(i));
    // What the tree holds at b's place is cleared away inside the link, so
    // that the link spans the end of more copies.
    const std::string old_dir = Dst(dir + "b" + StringifyUint(i));
    ASSERT_TRUE(MkdirDeep(old_dir, 0755, true));
    for (unsigned k = 0; k < 4; ++k) {
      ASSERT_TRUE(
          SafeWriteToFile("", old_dir + "/old" + StringifyUint(k), 0644));
    }
  }
  ASSERT_EQ(0, Run());
  std::vector<std::string> wrong;
  for (unsigned i = 0; i < kNumPairs; ++i) {
    const std::string dir = "/top/d" + StringifyUint(i % 4) + "/";
    const std::string names[] = {dir + "a" + StringifyUint(i),
                                 dir + "b" + StringifyUint(i)};
    for (unsigned j = 0; j < 2; ++j) {
      if (Lstat(Dst(names[j])).st_mtime != kOldTime) wrong.push_back(names[j]);
    }
  }
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << 2 * kNumPairs
                             << ", first " << (wrong.empty() ? "" : wrong[0]);
}

TEST_P(T_Sync, RerunsCopyNothing) {
  WriteSrc("/top/a.txt", "alpha");
  WriteSrc("/top/sub/b.txt", std::string(5000, 'b'));
  ASSERT_EQ(0, symlink("a.txt", Src("/top/link").c_str()));
  ASSERT_EQ(0, Run());
  const ino_t inode = Lstat(Dst("/top/sub/b.txt")).st_ino;

  // Into the same tree: nothing is written, every entry is visited once.
  ASSERT_EQ(0, Run());
  EXPECT_EQ(0, Counter("dataFiles"));
  EXPECT_EQ(0, Counter("dataFilesDeduped"));
  EXPECT_EQ(5, Counter("entriesSrc"));
  EXPECT_EQ(5, Counter("entriesDest"));
  EXPECT_EQ(inode, Lstat(Dst("/top/sub/b.txt")).st_ino);

  // Into a new tree over the same store: only links.
  CloseDest();
  OpenDest(repo_ + "_again");
  ASSERT_EQ(0, Run());
  EXPECT_TRUE(DiffTree(Src("/top"), Dst("/top")));
  EXPECT_EQ(0, Counter("dataFiles"));
  EXPECT_EQ(0, Counter("dataBytes"));
  EXPECT_EQ(2, Counter("dataFilesDeduped"));
  EXPECT_EQ(Counter("cntByte"), Counter("dataBytesDeduped"));
  EXPECT_EQ(inode, Lstat(Dst("/top/sub/b.txt")).st_ino);
}

// After a run its workers are gone: a direct SyncFull copies by itself.
TEST_P(T_Sync, SyncFullAfterRun) {
  WriteSrc("/top/a.txt", "alpha");
  ASSERT_EQ(0, Run());
  WriteSrc("/top/b.txt", "beta");
  perf::Statistics *stats = shrinkwrap::GetSyncStatTemplate();
  {
    LogCapture capture;
    EXPECT_TRUE(shrinkwrap::SyncFull(src_, dest_, stats, 0));
  }
  EXPECT_EQ(1, stats->Lookup("dataFiles")->Get());
  delete stats;
  ExpectSameFile("/top/b.txt");
}

TEST_P(T_Sync, ModeChangeRelinks) {
  WriteSrc("/top/a.txt", "alpha");
  ASSERT_EQ(0, Run());
  const ino_t before = Lstat(Dst("/top/a.txt")).st_ino;
  ASSERT_EQ(0, chmod(Src("/top/a.txt").c_str(), 0600));
  ASSERT_EQ(0, Run());
  ExpectSameFile("/top/a.txt");
  EXPECT_NE(before, Lstat(Dst("/top/a.txt")).st_ino);
  EXPECT_EQ(1, Counter("dataFiles"));
}

// Changing the owner clears the set-user-id and set-group-id bits, also for
// root and also to the same owner; and a plain file of the same content
// must not share the data object of a privileged one.
TEST_P(T_Sync, SetUidAndSetGidKept) {
  WriteSrc("/top/suid", "tool", 04755);
  WriteSrc("/top/sgid", "tool", 02755);
  WriteSrc("/top/both", "tool", 06755);
  WriteSrc("/top/plain", "tool", 0755);
  ASSERT_EQ(0, Run());
  const char *files[] = {"/top/suid", "/top/sgid", "/top/both", "/top/plain"};
  for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); ++i)
    ExpectSameFile(files[i]);
  EXPECT_EQ(04755U, Lstat(Dst("/top/suid")).st_mode & 07777);
  EXPECT_EQ(02755U, Lstat(Dst("/top/sgid")).st_mode & 07777);
  EXPECT_EQ(4, Counter("dataFiles"));
}

TEST_P(T_Sync, FileToDirectoryAndBack) {
  WriteSrc("/top/x", "a file");
  ASSERT_EQ(0, Run());
  ASSERT_TRUE(S_ISREG(Lstat(Dst("/top/x")).st_mode));

  ASSERT_EQ(0, unlink(Src("/top/x").c_str()));
  WriteSrc("/top/x/inner", "inside");
  ASSERT_EQ(0, Run());
  EXPECT_TRUE(S_ISDIR(Lstat(Dst("/top/x")).st_mode));
  ExpectSameFile("/top/x/inner");

  ASSERT_TRUE(RemoveTree(Src("/top/x")));
  WriteSrc("/top/x", "a file again");
  ASSERT_EQ(0, Run());
  ExpectSameFile("/top/x");
  EXPECT_TRUE(DiffTree(Src("/top"), Dst("/top")));
}

TEST_P(T_Sync, ExtraDestinationEntriesRemoved) {
  WriteSrc("/top/a.txt", "alpha");
  WriteSrc("/top/gone/deep/f.txt", "going");
  ASSERT_EQ(0, Run());

  ASSERT_TRUE(RemoveTree(Src("/top/gone")));
  ASSERT_TRUE(MkdirDeep(Dst("/top/extra/deep"), 0755, false));
  ASSERT_TRUE(SafeWriteToFile("stray", Dst("/top/extra/deep/f"), 0644));
  ASSERT_EQ(0, symlink("nowhere", Dst("/top/extra/l").c_str()));
  ASSERT_TRUE(SafeWriteToFile("stray", Dst("/top/stray.txt"), 0644));
  ASSERT_EQ(0, Run());
  EXPECT_FALSE(Exists(Dst("/top/gone")));
  EXPECT_FALSE(Exists(Dst("/top/extra")));
  EXPECT_FALSE(Exists(Dst("/top/stray.txt")));
  EXPECT_TRUE(DiffTree(Src("/top"), Dst("/top")));
}

TEST_P(T_Sync, DirectoryWithoutOwnerWrite) {
  WriteSrc("/top/ro/f.txt", "read only dir");
  ASSERT_EQ(0, chmod(Src("/top/ro").c_str(), 0555));
  ASSERT_EQ(0, Run());
  EXPECT_EQ(0755U, Lstat(Dst("/top/ro")).st_mode & 07777);
  ExpectSameFile("/top/ro/f.txt");

  // The copy never equals the source, so it is made again and refilled.
  ASSERT_EQ(0, Run());
  ExpectSameFile("/top/ro/f.txt");
  EXPECT_EQ(0, Counter("dataFiles"));
  EXPECT_EQ(1, Counter("dataFilesDeduped"));
  chmod(Src("/top/ro").c_str(), 0755);
}

TEST_P(T_Sync, DestinationSocketFails) {
  WriteSrc("/top/a.txt", "alpha");
  ASSERT_EQ(0, Run());
  // (MakeSocket reaches a path longer than a socket address holds.)
  const std::string sock = Dst("/top/sock");
  const int fd = MakeSocket(sock, 0600);
  ASSERT_GE(fd, 0);
  close(fd);

  EXPECT_EQ(1, Run());
  EXPECT_TRUE(Logged(
      "Encountered unknown file type '49152' for destination file /top/sock"));
  unlink(sock.c_str());
}

TEST_P(T_Sync, FifoSkipped) {
  WriteSrc("/top/a.txt", "alpha");
  ASSERT_EQ(0, mkfifo(Src("/top/fifo").c_str(), 0644));
  EXPECT_EQ(0, Run());
  EXPECT_TRUE(Logged("Skipping pipe: /top/fifo"));
  EXPECT_FALSE(Exists(Dst("/top/fifo")));
  ExpectSameFile("/top/a.txt");
}

TEST_P(T_Sync, SpecificationSelectsForOneRunOnly) {
  WriteSrc("/top/f.txt", "f");
  WriteSrc("/top/keep/k.txt", "k");
  WriteSrc("/top/drop/d.txt", "d");
  ASSERT_EQ(0, Run());
  ASSERT_TRUE(Exists(Dst("/top/drop/d.txt")));

  const std::string spec = suite_dir_ + "/spec_" + name_;
  ASSERT_TRUE(SafeWriteToFile("/top/*\n!/top/drop\n", spec, 0644));
  ASSERT_EQ(0, Run(spec.c_str()));
  EXPECT_FALSE(Exists(Dst("/top/drop")));
  ExpectSameFile("/top/keep/k.txt");
  ExpectSameFile("/top/f.txt");
  // top, f.txt, keep, keep/k.txt; the excluded directory is not counted.
  EXPECT_EQ(4, Counter("entriesSrc"));

  // The next run without a specification selects everything again.
  ASSERT_EQ(0, Run());
  ExpectSameFile("/top/drop/d.txt");
  EXPECT_TRUE(DiffTree(Src("/top"), Dst("/top")));

  // A specification that cannot be read stops the run before it starts.
  WriteSrc("/top/new.txt", "new");
  EXPECT_EQ(1, Run((spec + ".missing").c_str()));
  EXPECT_FALSE(Exists(Dst("/top/new.txt")));
  EXPECT_TRUE(Logged("Cannot find specfile at"));
  ASSERT_EQ(0, Run());
  ExpectSameFile("/top/new.txt");
}

TEST_P(T_Sync, HostileNamesChangeNothing) {
  WriteSrc("/top/a.txt", "alpha");
  WriteSrc("/top/d/x/y", "why");
  const std::string victim = "victim_" + name_;
  ASSERT_TRUE(SafeWriteToFile(Content("victim"), suite_dir_ + "/" + victim,
                              0644));
  const ino_t victim_inode = Lstat(suite_dir_ + "/" + victim).st_ino;
  ASSERT_EQ(0, Run());

  const char *names[] = {"", ".", "..", "x/y", "../../../"};
  for (unsigned i = 0; i < sizeof(names) / sizeof(names[0]); ++i) {
    std::string name = names[i];
    if (name == "../../../") name += victim;
    Faults()->extra_names["/top/d"] = std::vector<std::string>(1, name);
    EXPECT_EQ(1, Run()) << name;
    EXPECT_TRUE(Logged("Invalid name '" + name + "' in directory /top/d"))
        << name;
    EXPECT_TRUE(DiffTree(Src("/top"), Dst("/top"))) << name;
    EXPECT_EQ(victim_inode, Lstat(suite_dir_ + "/" + victim).st_ino) << name;
  }
  Faults()->extra_names.clear();

  // The specification's own listing is checked the same way.
  const std::string spec = suite_dir_ + "/spec_" + name_;
  ASSERT_TRUE(SafeWriteToFile("/top/../top\n", spec, 0644));
  EXPECT_EQ(1, Run(spec.c_str()));
  EXPECT_TRUE(Logged("Invalid name '..' in directory /top"));
  EXPECT_TRUE(DiffTree(Src("/top"), Dst("/top")));
}

// A source entry that cannot be stated or a directory that cannot be
// listed fails the run; the destination keeps what it had there.
TEST_P(T_Sync, SourceFaultsFailTheirDirectory) {
  WriteSrc("/top/a.txt", "alpha");
  WriteSrc("/top/b.txt", "beta");
  WriteSrc("/top/sub/c.txt", "gamma");
  WriteSrc("/top/other/d.txt", "delta");
  ASSERT_EQ(0, Run());

  struct {
    std::set<std::string> DirSourceFaults::*fault;
    const char *path;
    const char *message;
    const char *kept;
  } cases[] = {
      {&DirSourceFaults::stat, "/top/b.txt", "Failed to stat /top/b.txt : 5 : ",
       "/top/b.txt"},
      {&DirSourceFaults::list, "/top/sub", "Failed to list directory /top/sub",
       "/top/sub/c.txt"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    (Faults()->*cases[i].fault).insert(cases[i].path);
    EXPECT_EQ(1, Run()) << cases[i].path;
    EXPECT_TRUE(Logged(cases[i].message)) << cases[i].path;
    ExpectSameFile(cases[i].kept);
    (Faults()->*cases[i].fault).clear();
  }

  // A directory that lists empty does empty its copy.
  ASSERT_EQ(0, unlink(Src("/top/other/d.txt").c_str()));
  ASSERT_EQ(0, Run());
  EXPECT_TRUE(DirectoryExists(Dst("/top/other")));
  EXPECT_FALSE(Exists(Dst("/top/other/d.txt")));
  ExpectSameFile("/top/b.txt");
}

TEST_P(T_Sync, FailedCopyLeavesNoObjectNorLink) {
  struct {
    const char *dir;
    std::set<std::string> DirSourceFaults::*fault;
  } kinds[] = {
      {"/top/read", &DirSourceFaults::read},
      {"/top/short", &DirSourceFaults::short_read},
  };
  for (unsigned i = 0; i < sizeof(kinds) / sizeof(kinds[0]); ++i) {
    const std::string a = std::string(kinds[i].dir) + "/a.dat";
    const std::string b = std::string(kinds[i].dir) + "/b.dat";
    // Two equal files: the second is deduplicated onto the first's object.
    WriteSrc(a, std::string(6000, 'a') + kinds[i].dir);
    WriteSrc(b, std::string(6000, 'a') + kinds[i].dir);
    // And of one time: linked to one object, they share its modification
    // time, which must not depend on whether the two writes straddle a
    // second.
    AgeSrc(a);
    AgeSrc(b);
    const std::string ident = Identifier(a);
    ASSERT_EQ(ident, Identifier(b));
    (Faults()->*kinds[i].fault).insert(a);
    (Faults()->*kinds[i].fault).insert(b);
    // Workers fail late, after the second file was linked to the object.
    Faults()->fault_delay_ms = 200;

    EXPECT_EQ(1, Run()) << kinds[i].dir;
    EXPECT_FALSE(Exists(Dst(a))) << kinds[i].dir;
    EXPECT_FALSE(Exists(Dst(b))) << kinds[i].dir;
    EXPECT_FALSE(HasObject(ident)) << kinds[i].dir;

    (Faults()->*kinds[i].fault).clear();
    Faults()->fault_delay_ms = 0;
    EXPECT_EQ(0, Run()) << kinds[i].dir;
    EXPECT_EQ(1, Counter("dataFiles")) << kinds[i].dir;
    ExpectSameFile(a);
    ExpectSameFile(b);
    EXPECT_EQ(Lstat(Dst(a)).st_ino, Lstat(Dst(b)).st_ino);
  }
}

TEST_P(T_Sync, TouchFailureFailsTheEntry) {
  WriteSrc("/top/a.txt", "alpha");
  struct fs_traversal failing = *dest_;
  failing.touch = FailingTouch;
  EXPECT_EQ(1, Run(NULL, &failing));
  EXPECT_TRUE(Logged("Failed to touch /top/a.txt->"));
  EXPECT_FALSE(Exists(Dst("/top/a.txt")));
  EXPECT_EQ(0, Counter("dataFilesDeduped"));

  ASSERT_EQ(0, Run());
  ExpectSameFile("/top/a.txt");
}

TEST_P(T_Sync, RemoveDataDropsObjectAndFlag) {
  WriteSrc("/top/a.txt", "alpha");
  ASSERT_EQ(0, Run());
  const std::string ident = Identifier("/top/a.txt");
  const ino_t inode = Lstat(Dst("/top/a.txt")).st_ino;
  // The last tree link goes: the object is flagged for collection.
  ASSERT_EQ(0, dest_->do_unlink(dest_->context_, "/top/a.txt"));
  ASSERT_EQ(0, dest_->remove_data(dest_->context_, ident.c_str()));
  EXPECT_FALSE(HasObject(ident));
  EXPECT_EQ(-1, dest_->remove_data(dest_->context_, ident.c_str()));
  EXPECT_EQ(ENOENT, errno);

  CloseDest();
  const std::string flagged = ReadWhole(store_ + "/.garbage/flagged");
  ASSERT_EQ(0U, flagged.length() % 8);
  for (unsigned i = 0; i < flagged.length(); i += 8) {
    uint64_t flagged_inode;
    memcpy(&flagged_inode, flagged.data() + i, 8);
    EXPECT_NE(static_cast<uint64_t>(inode), flagged_inode);
  }
  OpenDest(repo_);
}

TEST_P(T_Sync, GarbageCollectAfterRemoval) {
  WriteSrc("/top/a.txt", "alpha");
  WriteSrc("/top/b.txt", "beta");
  ASSERT_EQ(0, Run());
  const std::string ident = Identifier("/top/a.txt");
  ASSERT_EQ(0, unlink(Src("/top/a.txt").c_str()));
  ASSERT_EQ(0, Run());
  EXPECT_FALSE(Exists(Dst("/top/a.txt")));
  EXPECT_TRUE(HasObject(ident));

  LogCapture capture;
  EXPECT_EQ(0, shrinkwrap::GarbageCollect(dest_));
  EXPECT_TRUE(capture.Contains(kLogKelvo, "Performing garbage collection..."));
  EXPECT_TRUE(capture.Contains(kLogKelvo, "Garbage collection took "));
  EXPECT_FALSE(HasObject(ident));
  ExpectSameFile("/top/b.txt");
}

TEST_P(T_Sync, FindInterface) {
  struct fs_traversal *posix = shrinkwrap::FindInterface("posix");
  ASSERT_TRUE(posix != NULL);
  EXPECT_EQ(&posix_initialize, posix->initialize);
  EXPECT_EQ(&posix_remove_data, posix->remove_data);
  delete posix;

  struct fs_traversal *kelvo = shrinkwrap::FindInterface("kelvo");
  struct fs_traversal *expected = libkelvo_get_interface();
  ASSERT_TRUE(kelvo != NULL);
  EXPECT_EQ(expected->initialize, kelvo->initialize);
  EXPECT_TRUE(kelvo->remove_data == NULL);
  delete expected;
  delete kelvo;

  LogCapture capture;
  EXPECT_TRUE(shrinkwrap::FindInterface("nfs") == NULL);
  const std::vector<std::string> messages = capture.Messages(kLogKelvo);
  ASSERT_EQ(1U, messages.size());
  EXPECT_EQ("Unknown File System Interface : nfs", messages[0]);
}
