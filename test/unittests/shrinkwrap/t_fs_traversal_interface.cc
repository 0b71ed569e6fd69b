/*
 * Exercises the POSIX back end of the traversal interface through its table of function pointers,
 * in a real directory tree. The fixture opens a context on the current directory, and each test
 * first builds a tree under its own name prefix, reopens the context and then works on paths below
 * that prefix. Results are checked through the interface itself: records from get_stat, directory
 * listings, object presence and errno. The last test opens two further contexts on such a tree and
 * runs a full synchronisation between them.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/libkelvo.h"
#include "kelvo/shrinkwrap/fs_traversal.h"
#include "kelvo/shrinkwrap/fs_traversal_interface.h"
#include "kelvo/shrinkwrap/posix/interface.h"
#include "kelvo/statistics.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/xattr.h"
#include "test/common/log_capture.h"
#include "test/unittests/shrinkwrap/testutil_shrinkwrap.h"

namespace {

// Keeps the permission bits and drops the file type that st_mode also carries: 0100770 for a
// regular file becomes 0770.
const unsigned kModeBitmask = 0777;

// A back end under test, reached only through its operation table.
struct FsTest {
  // Deleted by the fixture's Fin; the two strings below are literals and are not freed.
  struct fs_traversal *interface;
  const char *repo;
  const char *data;
};

// Hashes the content in memory, so a test can name an object's hash before anything has been
// written.
shash::Any Sha1Of(const std::string &content) {
  shash::Any hash(shash::kSha1);
  shash::HashString(content, &hash);
  return hash;
}

// The value of "user.foo" of a record, or "" when there is none.
std::string UserFoo(const struct kelvo_attr *attr) {
  // Returning "" for both a missing list and a missing key lets tests compare against "" on file
  // systems without user attributes.
  std::string value;
  const XattrList *xattrs = static_cast<XattrList *>(attr->dtro_xattrs);
  if (xattrs == NULL || !xattrs->Get("user.foo", &value)) return "";
  return value;
}

}  // anonymous namespace

// Owns the operation table and one open context. Tests call MakeTestFiles first, which closes and
// reopens both, so pointers to the table or the context must not be kept across that call.
class T_FsInterface : public ::testing::Test {
 protected:
  T_FsInterface()
      : fs_instance_(NULL), context_(NULL), supports_xattrs_(false) {}

  virtual void SetUp() { Init(); }

  virtual void TearDown() { Fin(); }

  // Every test of the suite works in the sandbox directory itself, with one
  // shared data store below it; each test keeps to names of its own prefix.
  void Init() {
    if (fs_instance_ == NULL) {
      fs_instance_ = new FsTest;
      fs_instance_->interface = posix_get_interface();
      fs_instance_->repo = ".";
      fs_instance_->data = "./data";
    }
    struct fs_traversal *fs = fs_instance_->interface;
    context_ = fs->initialize(fs_instance_->repo, ".", fs_instance_->data,
                              NULL, 4);
    // A fatal failure here during SetUp makes gtest skip the test body but still run TearDown,
    // which is why Fin copes with a NULL context.
    ASSERT_TRUE(context_ != NULL);
    fs->context_ = context_;
    // Probed in the directory that holds the tree, since support for user attributes depends on
    // the file system and not only on the platform.
    supports_xattrs_ = SupportsXattrs(".");
  }

  void Fin() {
    // Makes a second call harmless. Resetting fs_instance_ at the end is also what makes the next
    // Init build a new table.
    if (fs_instance_ == NULL) return;
    // Must come before the table is deleted, because finalize is itself reached through that
    // table.
    if (context_ != NULL) fs_instance_->interface->finalize(context_);
    context_ = NULL;
    delete fs_instance_->interface;
    delete fs_instance_;
    fs_instance_ = NULL;
  }

  // Valid only between Init and Fin.
  struct fs_traversal *fs() { return fs_instance_->interface; }

  // A new record as the back end fills it through get_stat.
  struct kelvo_attr *Stat(const std::string &path, int *result) {
    // The record belongs to the caller, who has to free it even when get_stat reports an error
    // through result.
    struct kelvo_attr *attr = kelvo_attr_init();
    *result = fs()->get_stat(context_, path.c_str(), attr, false);
    return attr;
  }

  ino_t InodeOf(const std::string &path) {
    int result = -1;
    struct kelvo_attr *attr = Stat(path, &result);
    EXPECT_EQ(0, result) << path;
    // Copied out before the record is freed. Two paths with equal inodes are hard links to one
    // object, which is how the tests tell what a name is linked to.
    const ino_t inode = attr->st_ino;
    kelvo_attr_free(attr);
    return inode;
  }

  // Names of a directory; the back end's listing is released here.
  std::vector<std::string> List(const std::string &dir) {
    char **list = NULL;
    size_t len = 0;
    fs()->list_dir(context_, dir.c_str(), &list, &len);
    std::vector<std::string> names;
    for (size_t i = 0; i < len; ++i) names.push_back(list[i]);
    // The listing ends with a NULL entry that len does not count: two names give len 2 and a NULL
    // at list[2].
    EXPECT_EQ(NULL, list[len]);
    FreeList(list, len);
    return names;
  }

  // Checks that the expected names are present, not that they are the only ones. A count above 0
  // also pins the total; 0 means no check, so this cannot assert an empty directory. With {"test"}
  // and 2, a directory holding "foobar" and "test" passes.
  void ExpectListed(const std::string &dir,
                    const std::vector<std::string> &expected,
                    size_t expected_count = 0) {
    char **list = NULL;
    size_t len = 0;
    fs()->list_dir(context_, dir.c_str(), &list, &len);
    if (expected_count > 0) {
      EXPECT_EQ(expected_count, len) << dir;
    }
    for (size_t i = 0; i < expected.size(); ++i)
      ExpectListHas(expected[i].c_str(), list);
    FreeList(list, len);
  }

  // The object has to exist already, created by touch. The handle outlives fclose and is released
  // separately by do_ffree, so it could be opened again in between.
  void WriteObject(const std::string &ident, const std::string &content) {
    void *handle = fs()->get_handle(context_, ident.c_str());
    fs()->do_fopen(handle, fs_open_write);
    fs()->do_fwrite(handle, content.data(), content.length());
    fs()->do_fclose(handle);
    fs()->do_ffree(handle);
  }

  std::string Identifier(const struct kelvo_attr *attr) {
    // The back end returns a heap string that the caller frees, hence the copy into result first.
    char *ident = fs()->get_identifier(context_, attr);
    const std::string result = ident;
    free(ident);
    return result;
  }

  // Builds the tree of the prefix with two data objects and reopens the
  // back end on it, so that every test reads it through a new context.
  void MakeTestFiles(std::string prefix, std::string *ident1,
                     std::string *ident2) {
    // Both contents hold the same two lines in opposite order, so they have equal length but
    // different hashes.
    const std::string content1 = prefix + ": Hello world!\nHello traversal!";
    const std::string content2 = prefix + ": Hello traversal!\nHello world!";
    shash::Any hash1 = Sha1Of(content1);
    shash::Any hash2 = Sha1Of(content2);
    XattrList *xlist_dir = NULL;
    XattrList *xlist1 = NULL;
    XattrList *xlist2 = NULL;
    // Each record gets a list of its own, and the lists are never deleted here, only the records
    // are freed. The "-2" suffix makes the attribute value of the second object differ, for
    // instance "Stat" and "Stat-2".
    if (supports_xattrs_) {
      xlist_dir = CreateSampleXattrlist(prefix);
      xlist1 = CreateSampleXattrlist(prefix);
      xlist2 = CreateSampleXattrlist(prefix + "-2");
    }
    struct kelvo_attr *stat_values1 = CreateSampleStat(
        ("/" + prefix + "-foo.txt").c_str(), 10, 0770, 0, xlist1, &hash1);
    struct kelvo_attr *stat_values2 = CreateSampleStat(
        ("/" + prefix + "-bar.txt").c_str(), 10, 0777, 0, xlist2, &hash2);
    // Named like the second file on purpose: its hash and metadata name the
    // first object, so it is not consistent with the tree.
    struct kelvo_attr *stat_values_dir = CreateSampleStat(
        ("/" + prefix + "-bar.txt").c_str(), 10, 0770, 0, xlist_dir, &hash1);
    // The assertions sit in a separate function because a fatal one only leaves the function it is
    // in; the records below are freed either way.
    BuildTree(prefix, content1, content2, stat_values1, stat_values2,
              stat_values_dir, ident1, ident2);
    kelvo_attr_free(stat_values1);
    kelvo_attr_free(stat_values2);
    kelvo_attr_free(stat_values_dir);
    Fin();
    Init();
  }

  void BuildTree(const std::string &prefix, const std::string &content1,
                 const std::string &content2, struct kelvo_attr *stat_values1,
                 struct kelvo_attr *stat_values2,
                 struct kelvo_attr *stat_values_dir, std::string *ident1,
                 std::string *ident2) {
    *ident1 = Identifier(stat_values1);
    *ident2 = Identifier(stat_values2);
    // Touch creates the object and WriteObject fills it. Both come before the links, since do_link
    // fails with ENOENT when no object has the given identifier.
    ASSERT_EQ(0, fs()->touch(context_, stat_values1));
    WriteObject(*ident1, content1);
    ASSERT_EQ(0, fs()->touch(context_, stat_values2));
    WriteObject(*ident2, content2);

    const std::string p = "/" + prefix;
    // Parents stand before their children, as do_mkdir does not create missing parents:
    // "-bar/foobar" has to exist before "-bar/foobar/foobar".
    const char *dirs[] = {"-foo", "-bar", "-bar/test", "-foo/bar",
                          "-bar/foobar", "-bar/foobar/foobar"};
    for (unsigned i = 0; i < sizeof(dirs) / sizeof(dirs[0]); ++i) {
      ASSERT_EQ(0, fs()->do_mkdir(context_, (p + dirs[i]).c_str(),
                                  stat_values_dir))
          << dirs[i];
    }
    // Four names share the first object and one has the second. LinkUnlink and the transfer test
    // rely on the three foobar files having the same inode.
    struct {
      const char *path;
      const std::string *ident;
    } links[] = {{"-foo.txt", ident1},
                 {"-bar.txt", ident2},
                 {"-foo/bar/foobar1.txt", ident1},
                 {"-foo/bar/foobar2.txt", ident1},
                 {"-foo/bar/foobar3.txt", ident1}};
    for (unsigned i = 0; i < sizeof(links) / sizeof(links[0]); ++i) {
      ASSERT_EQ(0, fs()->do_link(context_, (p + links[i].path).c_str(),
                                 links[i].ident->c_str()))
          << links[i].path;
    }
    ASSERT_EQ(0, fs()->do_symlink(context_, (p + "-symlink1").c_str(),
                                  "./foo", stat_values1));
    ASSERT_EQ(0, fs()->do_symlink(context_, (p + "-foo/bar/symlink2").c_str(),
                                  "./foobar", stat_values1));

    // Consistency is judged by the path in the record: what is linked there has to be the object
    // that the record's hash and metadata identify.
    ASSERT_TRUE(fs()->is_hash_consistent(context_, stat_values1));
    ASSERT_TRUE(fs()->is_hash_consistent(context_, stat_values2));
    ASSERT_FALSE(fs()->is_hash_consistent(context_, stat_values_dir));

    // Linking over an existing link replaces it.
    ASSERT_EQ(0, fs()->do_link(context_, (p + "-foo.txt").c_str(),
                               ident2->c_str()));
    // "-foo.txt" now leads to the second object while the record still describes the first. The
    // next call restores the link, as the tests expect the original tree.
    ASSERT_FALSE(fs()->is_hash_consistent(context_, stat_values1));
    ASSERT_EQ(0, fs()->do_link(context_, (p + "-foo.txt").c_str(),
                               ident1->c_str()));
  }

  FsTest *fs_instance_;
  // Also stored in the table's own context_ field by Init; this copy is the one the fixture passes
  // to calls.
  struct fs_traversal_context *context_;
  bool supports_xattrs_;
};

TEST_F(T_FsInterface, Stat) {
  std::string ident1, ident2;
  MakeTestFiles("Stat", &ident1, &ident2);
  if (!supports_xattrs_) {
    printf("User extended attributes are not supported here: the attribute "
           "values are not compared\n");
  }

  int result = -1;
  struct kelvo_attr *attr = Stat("/Stat-foo.txt", &result);
  EXPECT_EQ(0, result);
  EXPECT_STREQ("Stat-foo.txt", attr->dtro_name);
  // The parent of an entry directly below the root is the empty string, not "/".
  EXPECT_STREQ("", attr->dtro_parent);
  EXPECT_EQ(0770U, attr->st_mode & kModeBitmask);
  EXPECT_EQ(getuid(), attr->st_uid);
  EXPECT_EQ(getgid(), attr->st_gid);
  kelvo_attr_free(attr);

  attr = Stat("/Stat-foo/bar/foobar1.txt", &result);
  EXPECT_EQ(0, result);
  EXPECT_STREQ("foobar1.txt", attr->dtro_name);
  EXPECT_STREQ("/Stat-foo/bar", attr->dtro_parent);
  EXPECT_TRUE(attr->dtro_xattrs != NULL);
  EXPECT_EQ(supports_xattrs_ ? "Stat" : "", UserFoo(attr));
  kelvo_attr_free(attr);

  attr = Stat("/Stat-bar.txt", &result);
  EXPECT_EQ(0, result);
  EXPECT_EQ(supports_xattrs_ ? "Stat-2" : "", UserFoo(attr));
  kelvo_attr_free(attr);

  // The target "./foo" is not part of the tree, so this succeeds only if get_stat examines the
  // link itself instead of following it.
  attr = Stat("/Stat-symlink1", &result);
  EXPECT_EQ(0, result);
  EXPECT_STREQ("./foo", attr->dtro_symlink);
  kelvo_attr_free(attr);
}

TEST_F(T_FsInterface, Touch) {
  std::string ident1, ident2;
  MakeTestFiles("Touch", &ident1, &ident2);
  const std::string content1 = "Touch: Hello world!\nHello traversal!";
  const std::string content2 = "Touch: Hello traversal!\nHello world!";
  // Ties the literal 36 given to the records below to the real length: 7 for "Touch: ", 12 for the
  // first line, 1 for the newline and 16 for the second line.
  ASSERT_EQ(36U, content1.length());
  shash::Any hash1 = Sha1Of(content1);
  shash::Any hash2 = Sha1Of(content2);
  XattrList *xlist3 = NULL;
  XattrList *xlist4 = NULL;
  XattrList *xlist5 = NULL;
  if (supports_xattrs_) {
    xlist3 = CreateSampleXattrlist("Touch: foo");
    xlist4 = CreateSampleXattrlist("Touch: foobarfoo");
    // A copy, because records 4 and 5 are freed separately. Record 5 thus differs from record 4
    // only in its hash.
    xlist5 = new XattrList(*xlist4);
  }
  struct kelvo_attr *stat_values3 =
      CreateSampleStat("hello.world", 10, 0700, 36, xlist3, &hash1);
  struct kelvo_attr *stat_values4 =
      CreateSampleStat("hello.world", 10, 0700, 36, xlist4, &hash1);
  struct kelvo_attr *stat_values5 =
      CreateSampleStat("hello.world", 10, 0700, 36, xlist5, &hash2);
  const std::string ident4 = Identifier(stat_values4);
  const std::string ident5 = Identifier(stat_values5);

  ExpectListed("/", {"Touch-foo.txt", "Touch-bar.txt"});
  // The trailing slash is deliberate input: the listing has to work with it as well.
  ExpectListed("/Touch-foo/bar/",
               {"foobar1.txt", "foobar2.txt", "foobar3.txt"});

  // Succeeds although the tree already holds an object with this hash, so the hash alone does not
  // identify an object. The second touch of the same record must then report EEXIST.
  EXPECT_EQ(0, fs()->touch(context_, stat_values3));
  errno = 0;
  EXPECT_EQ(-1, fs()->touch(context_, stat_values3));
  EXPECT_EQ(EEXIST, errno);
  EXPECT_TRUE(fs()->has_file(context_, ident1.c_str()));
  EXPECT_TRUE(fs()->has_file(context_, ident2.c_str()));
  if (supports_xattrs_) {
    // Only the attributes differ from the touched record: another object.
    EXPECT_FALSE(fs()->has_file(context_, ident4.c_str()));
  } else {
    printf("User extended attributes are not supported here: the object "
           "that differs only in them is not checked\n");
  }
  EXPECT_FALSE(fs()->has_file(context_, ident5.c_str()));
  kelvo_attr_free(stat_values3);
  kelvo_attr_free(stat_values4);
  kelvo_attr_free(stat_values5);
}

TEST_F(T_FsInterface, MkRmDir) {
  std::string ident1, ident2;
  MakeTestFiles("MkRmDir", &ident1, &ident2);
  XattrList *xlist =
      supports_xattrs_ ? CreateSampleXattrlist("MkRmDir: foo") : NULL;
  struct kelvo_attr *dir_attr =
      CreateSampleStat("MkRmDir-hello.world", 10, 0770, 0, xlist);

  errno = 0;
  // The parent "/MkRmDir-foo/foobar" does not exist. The listing afterwards confirms that the
  // neighbouring directory of the same name was not affected.
  EXPECT_EQ(-1,
            fs()->do_mkdir(context_, "/MkRmDir-foo/foobar/foobar", dir_attr));
  EXPECT_EQ(ENOENT, errno);
  ExpectListed("/MkRmDir-bar", {"foobar", "test"}, 2);

  errno = 0;
  EXPECT_EQ(-1, fs()->do_rmdir(context_, "/MkRmDir-foo/foobar/foobar"));
  EXPECT_EQ(ENOENT, errno);
  // Refused because the directory still contains "foobar". Removing the inner directory first
  // makes the same call succeed two lines further down.
  EXPECT_EQ(-1, fs()->do_rmdir(context_, "/MkRmDir-bar/foobar"));
  EXPECT_EQ(0, fs()->do_rmdir(context_, "/MkRmDir-bar/foobar/foobar"));
  EXPECT_EQ(0, fs()->do_rmdir(context_, "/MkRmDir-bar/foobar"));
  EXPECT_EQ(std::vector<std::string>(1, "test"), List("/MkRmDir-bar"));
  errno = 0;
  EXPECT_EQ(-1, fs()->do_rmdir(context_, "/MkRmDir-bar/foobar"));
  EXPECT_EQ(ENOENT, errno);
  kelvo_attr_free(dir_attr);
}

TEST_F(T_FsInterface, ListDir) {
  std::string ident1, ident2;
  MakeTestFiles("ListDir", &ident1, &ident2);
  // The root holds the other tests' trees as well.
  ExpectListed("/", {"ListDir-foo", "ListDir-bar", "ListDir-foo.txt",
                     "ListDir-bar.txt", "ListDir-symlink1"});
  ExpectListed("/ListDir-foo", {"bar"}, 1);
  ExpectListed("/ListDir-foo/bar",
               {"foobar1.txt", "foobar2.txt", "foobar3.txt", "symlink2"}, 4);
  // Names one entry but counts two; the other is "foobar", listed on its own below.
  ExpectListed("/ListDir-bar", {"test"}, 2);
  ExpectListed("/ListDir-bar/foobar", {"foobar"});
}

TEST_F(T_FsInterface, ReadWrite) {
  std::string ident1, ident2;
  MakeTestFiles("ReadWrite", &ident1, &ident2);
  const std::string text = "Lorem ipsum dolor sit amet.";
  ASSERT_EQ(27U, text.length());
  void *handle = fs()->get_handle(context_, ident1.c_str());
  ASSERT_TRUE(handle != NULL);
  char buffer[100];
  size_t read_len = 0;

  EXPECT_EQ(0, fs()->do_fopen(handle, fs_open_write));
  EXPECT_EQ(0, fs()->do_fwrite(handle, text.data(), text.length()));
  // A handle opened for writing refuses reads, and the reverse is checked after reopening. The
  // refused write must not disturb the read that follows it.
  EXPECT_EQ(-1, fs()->do_fread(handle, buffer, sizeof(buffer), &read_len));
  EXPECT_EQ(0, fs()->do_fclose(handle));

  EXPECT_EQ(0, fs()->do_fopen(handle, fs_open_read));
  EXPECT_EQ(-1, fs()->do_fwrite(handle, text.data(), text.length()));
  // The buffer of 100 bytes exceeds both the new text of 27 and the earlier content of 40 bytes,
  // so leftover old content would show up as a read_len of 40.
  EXPECT_EQ(0, fs()->do_fread(handle, buffer, sizeof(buffer), &read_len));
  // Opening for writing dropped the object's earlier content.
  EXPECT_EQ(text.length(), read_len);
  EXPECT_EQ(text, std::string(buffer, read_len));
  EXPECT_EQ(0, fs()->do_fclose(handle));
  fs()->do_ffree(handle);
}

TEST_F(T_FsInterface, LinkUnlink) {
  std::string ident1, ident2;
  MakeTestFiles("LinkUnlink", &ident1, &ident2);
  const ino_t foo_inode = InodeOf("/LinkUnlink-foo.txt");
  const ino_t bar_inode = InodeOf("/LinkUnlink-bar.txt");
  EXPECT_NE(foo_inode, bar_inode);
  const char *links[] = {"/LinkUnlink-foo/bar/foobar1.txt",
                         "/LinkUnlink-foo/bar/foobar2.txt",
                         "/LinkUnlink-foo/bar/foobar3.txt"};
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(foo_inode, InodeOf(links[i]));

  // Two distinct causes of ENOENT: the first entry has a valid object but no parent directory, the
  // second a valid directory but an identifier without an object.
  struct {
    const char *path;
    const char *ident;
  } missing[] = {{"/LinkUnlink-foobar/foofoobar/foofoofoobar", ident1.c_str()},
                 {"/LinkUnlink-foobar.txt", "foobarfoobar"}};
  for (unsigned i = 0; i < 2; ++i) {
    errno = 0;
    EXPECT_EQ(-1, fs()->do_link(context_, missing[i].path, missing[i].ident))
        << missing[i].path;
    EXPECT_EQ(ENOENT, errno) << missing[i].path;
  }

  // The name already exists and points to the first object; the inode check shows that it now
  // leads to the second.
  EXPECT_EQ(0, fs()->do_link(context_, "/LinkUnlink-foo/bar/foobar3.txt",
                             ident2.c_str()));
  EXPECT_EQ(bar_inode, InodeOf("/LinkUnlink-foo/bar/foobar3.txt"));

  errno = 0;
  EXPECT_EQ(-1, fs()->do_unlink(context_,
                                "/LinkUnlink-foobar/foofoobar/foofoofoobar"));
  EXPECT_EQ(ENOENT, errno);
  errno = 0;
  EXPECT_EQ(-1, fs()->do_unlink(context_, "/LinkUnlink-bar/foobar/foobar"));
  // Linux sets EISDIR when unlink is applied to a directory, whereas POSIX specifies EPERM, so
  // this expectation is tied to the platform.
  EXPECT_EQ(EISDIR, errno);
}

TEST_F(T_FsInterface, Symlink) {
  std::string ident1, ident2;
  MakeTestFiles("Symlink", &ident1, &ident2);
  // Neither target exists in the tree, so the stored text has to come back unchanged and
  // unresolved.
  struct {
    const char *path;
    const char *target;
  } cases[] = {{"/Symlink-symlink1", "./foo"},
               {"/Symlink-foo/bar/symlink2", "./foobar"}};
  for (unsigned i = 0; i < 2; ++i) {
    int result = -1;
    struct kelvo_attr *attr = Stat(cases[i].path, &result);
    EXPECT_EQ(0, result) << cases[i].path;
    EXPECT_STREQ(cases[i].target, attr->dtro_symlink);
    kelvo_attr_free(attr);
  }
}

// A POSIX tree holds no content hashes, so as a source it cannot hand over
// a regular file: the transfer fails at the first one, and no file of either
// tree is taken for an entry that has gone from the source.
TEST_F(T_FsInterface, TransferPosixToPosix) {
  std::string ident1, ident2;
  MakeTestFiles("SRC", &ident1, &ident2);
  const std::string cwd = GetCurrentWorkingDirectory();
  const char *files[] = {"/SRC-foo/bar/foobar1.txt", "/SRC-foo/bar/foobar2.txt",
                         "/SRC-foo/bar/foobar3.txt"};
  // Taken through the fixture's context before any transfer; the loop after both runs compares
  // against it.
  const ino_t inode = InodeOf(files[0]);

  struct fs_traversal *src = posix_get_interface();
  struct fs_traversal *dest = posix_get_interface();
  // SyncFull receives only the two tables, so each needs its context stored in context_
  // beforehand. For the first run, source and destination are the same directory, where a wrongly
  // deleted entry would be lost from the source too.
  src->context_ = src->initialize("/SRC-foo", cwd.c_str(), NULL, NULL, 4);
  dest->context_ = dest->initialize("/SRC-foo", cwd.c_str(), NULL, NULL, 4);
  ASSERT_TRUE(src->context_ != NULL);
  ASSERT_TRUE(dest->context_ != NULL);
  perf::Statistics *stats = shrinkwrap::GetSyncStatTemplate();
  {
    // Each run has a capture in its own scope, so the message of the first run cannot satisfy the
    // check of the second. The logged path is relative to the root "/SRC-foo".
    LogCapture capture;
    EXPECT_FALSE(shrinkwrap::SyncFull(src, dest, stats,
                                      platform_monotonic_time()));
    EXPECT_TRUE(capture.Contains(kLogKelvo, "Failed to stat /bar/foobar1.txt"));
  }

  // The old context is finalized before the table is reused for another destination, this time a
  // different directory with a data store of its own.
  dest->finalize(dest->context_);
  dest->context_ = dest->initialize("/SRC-bar", cwd.c_str(),
                                    (cwd + "/SRC-DDATA").c_str(), NULL, 4);
  ASSERT_TRUE(dest->context_ != NULL);
  {
    LogCapture capture;
    EXPECT_FALSE(shrinkwrap::SyncFull(src, dest, stats,
                                      platform_monotonic_time()));
    EXPECT_TRUE(capture.Contains(kLogKelvo, "Failed to stat /bar/foobar1.txt"));
  }

  // An unchanged inode shows that the file was not replaced by a new one, and access confirms the
  // name on disk independently of the back end.
  for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); ++i) {
    EXPECT_EQ(inode, InodeOf(files[i])) << files[i];
    EXPECT_EQ(0, access((cwd + files[i]).c_str(), F_OK)) << files[i];
  }
  EXPECT_FALSE(FileExists(cwd + "/SRC-bar/bar/foobar1.txt"));

  // Contexts go first, then the tables that hold their finalize functions; the data directories
  // are removed only once no context is open on them.
  src->finalize(src->context_);
  dest->finalize(dest->context_);
  delete stats;
  delete src;
  delete dest;
  EXPECT_TRUE(RemoveTreeParallel(cwd + "/.data"));
  EXPECT_TRUE(RemoveTreeParallel(cwd + "/SRC-DDATA"));
}
