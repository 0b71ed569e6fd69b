/*
 * These tests run FileSystemTraversal over a directory tree that the fixture builds in a temporary
 * directory. While building, the fixture notes for each entry in reference_ which callbacks a full
 * walk owes it. A delegate copies that map, sets a flag per callback during Recurse, and its Check
 * compares the flags with the expectation afterwards. Derived delegates change what is expected
 * when recursion is off, names are ignored or a directory is refused. Callbacks have to be
 * attached before Recurse is called. Other tests walk /dev, record the callback order, or provoke
 * errors.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <ftw.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "kelvo/fs_traversal.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"
#include "test/common/testutil.h"

namespace {


}  // anonymous namespace

class T_FsTraversal : public ::testing::Test {
 public:
  // Record for one path of the tree: the kind of entry it is and one flag for each callback that
  // reported it. The flags start false and are set by the delegates.
  struct Checklist {
    // The values serve both as the kind of an entry and as the expectation passed to Check.
    // NonTraversedDirectory and Untouched describe the outcome of a walk, so no entry is created
    // with them.
    enum Type {
      RootDirectory = 0,
      NonTraversedDirectory,
      Directory,
      File,
      Symlink,
      Untouched,
      Unspecified,
      Socket,
      BlockDevice,
      CharacterDevice,
      FIFO,
    };

    // std::map::operator[] needs a default constructor to create an entry before it is assigned. A
    // record left in this state has no kind, and Check reports it as a failure.
    Checklist() : type(Unspecified) { Clear(); }
    Checklist(const std::string &p, const Type t) : type(t), path(p) {
      Clear();
    }

    void Clear() {
      enter_dir = leave_dir = file_found = symlink_found = false;
      dir_prefix = dir_postfix = socket_found = block_dev_found = false;
      chr_dev_found = fifo_found = false;
    }

    // Without an argument the entry is held to its own kind; an argument overrides that for walks
    // that skip parts of the tree. For example, "a" is a Directory, but with recursion off it is
    // checked as NonTraversedDirectory. The leaf kinds look at their own flag and ignore the
    // others.
    void Check(Type expected = Unspecified) const {
      if (expected == Unspecified) expected = type;
      switch (expected) {
        // The root is entered and left but has no parent directory that could announce it, hence
        // no prefix and no postfix call.
        case RootDirectory:
          EXPECT_TRUE(enter_dir) << path;
          EXPECT_TRUE(leave_dir) << path;
          EXPECT_FALSE(dir_prefix) << path;
          EXPECT_FALSE(dir_postfix) << path;
          break;
        // A directory that is not descended into still gets both the prefix and the postfix call;
        // just the enter and leave calls are missing.
        case NonTraversedDirectory:
          EXPECT_TRUE(dir_prefix) << path;
          EXPECT_TRUE(dir_postfix) << path;
          EXPECT_FALSE(enter_dir) << path;
          EXPECT_FALSE(leave_dir) << path;
          break;
        case Directory:
          EXPECT_TRUE(enter_dir) << path;
          EXPECT_TRUE(leave_dir) << path;
          EXPECT_TRUE(dir_prefix) << path;
          EXPECT_TRUE(dir_postfix) << path;
          break;
        case File:
          EXPECT_TRUE(file_found) << path;
          break;
        case Symlink:
          EXPECT_TRUE(symlink_found) << path;
          break;
        case Untouched:
          EXPECT_FALSE(enter_dir) << path;
          EXPECT_FALSE(leave_dir) << path;
          EXPECT_FALSE(file_found) << path;
          EXPECT_FALSE(symlink_found) << path;
          EXPECT_FALSE(dir_prefix) << path;
          EXPECT_FALSE(dir_postfix) << path;
          break;
        case Socket:
          EXPECT_TRUE(socket_found) << path;
          break;
        case BlockDevice:
          EXPECT_TRUE(block_dev_found) << path;
          break;
        case CharacterDevice:
          EXPECT_TRUE(chr_dev_found) << path;
          break;
        case FIFO:
          EXPECT_TRUE(fifo_found) << path;
          break;
        default:
          FAIL() << "Encountered an unexpected file type";
      }
    }

    Type type;
    std::string path;
    bool enter_dir;
    bool leave_dir;
    bool file_found;
    bool symlink_found;
    bool dir_prefix;
    bool dir_postfix;
    bool socket_found;
    bool block_dev_found;
    bool chr_dev_found;
    bool fifo_found;
  };
  typedef std::map<std::string, Checklist> ChecklistMap;

 protected:
  // The testbed is created below the current working directory, so testbed_path_ is a relative
  // path.
  T_FsTraversal() : tmp_path_(".") {}

  virtual void SetUp() {
    std::string templ = tmp_path_ + "/kelvo_T_FsTraversal_testbed_XXXXXX";
    // mkdtemp replaces the trailing XXXXXX in place, so it gets a writable copy, and templ stays
    // intact for the error message.
    std::string buffer = templ;
    char *result = mkdtemp(&buffer[0]);
    ASSERT_TRUE(result != NULL) << "can't create testbed from '" << templ
                                << "' (errno: " << errno << ")";
    // The result points into buffer, which ends with this method, so the path is copied into a
    // member.
    testbed_path_ = result;
    ASSERT_FALSE(testbed_path_.empty());
    // The walk reports the root with an empty path and an empty name, and CombinePath turns these
    // into this key.
    reference_[""] = Checklist("", Checklist::RootDirectory);
    GenerateReferenceDirectoryStructure();
  }

  virtual void TearDown() {
    // GoogleTest calls TearDown even after a fatal failure in SetUp. If mkdtemp failed, there is
    // no directory to remove.
    if (testbed_path_.empty()) return;
    // FTW_DEPTH visits the content of a directory before the directory itself, which rmdir needs.
    // FTW_PHYS reports symlinks as such and does not follow them, so the links are removed and not
    // their targets. At most 50 directories are held open at a time.
    const int retval =
        nftw(testbed_path_.c_str(), delete_entry, 50, FTW_DEPTH | FTW_PHYS);
    EXPECT_EQ(0, retval) << "Failed to delete testbed directory '"
                         << testbed_path_ << "' (errno: " << errno << ")";
  }

  // Callback of nftw. A return value other than zero stops the walk and becomes the result of
  // nftw, so a failed unlink or rmdir surfaces in TearDown. Sockets and FIFOs arrive as FTW_F like
  // regular files, and directories as FTW_DP because of the depth-first order.
  static int delete_entry(const char *fpath, const struct stat * /* sb */,
                          int typeflag, struct FTW * /* ftwbuf */) {
    switch (typeflag) {
      case FTW_F:
      case FTW_SL:
        return unlink(fpath);
      case FTW_DP:
        return rmdir(fpath);
      default:
        fail_entry_flag(typeflag);
        return -1;
    }
  }

  // A separate method because FAIL() returns without a value, which does not compile inside a
  // function that returns int.
  static void fail_entry_flag(int flag) {
    FAIL() << "unexpected directory entry type: " << flag;
  }

  std::string FullPath(const std::string &relative) const {
    return testbed_path_ + "/" + relative;
  }

  // As in the other creation helpers, the reference entry is added after the system call
  // succeeded, so reference_ lists entries that exist. The key is the path relative to the testbed
  // without a leading slash, the same form the delegates build. The parent has to exist already.
  void MakeDirectory(const std::string &relative) {
    const std::string path = FullPath(relative);
    ASSERT_EQ(0, mkdir(path.c_str(), 0755)) << path << "errno: " << errno;
    reference_[relative] = Checklist(relative, Checklist::Directory);
  }

  void MakeFile(const std::string &relative) {
    FILE *f = fopen(FullPath(relative).c_str(), "w+");
    ASSERT_TRUE(f != NULL);
    ASSERT_EQ(0, fclose(f));
    reference_[relative] = Checklist(relative, Checklist::File);
  }

  // The target is stored as plain text, relative to the directory of the link, and need not exist
  // yet.
  void MakeSymlink(const std::string &relative, const std::string &dest) {
    ASSERT_EQ(0, symlink(dest.c_str(), FullPath(relative).c_str()))
        << "errno: " << errno;
    reference_[relative] = Checklist(relative, Checklist::Symlink);
  }

  void MakeFifo(const std::string &relative) {
    ASSERT_EQ(0, mkfifo(FullPath(relative).c_str(), 0755))
        << "errno: " << errno;
    reference_[relative] = Checklist(relative, Checklist::FIFO);
  }

  // The socket file stays in the file system when the descriptor is closed; closing it here keeps
  // the fixture from holding descriptors during the tests.
  void CreateSocket(const std::string &relative) {
    const int fd = MakeSocket(FullPath(relative), 0755);
    ASSERT_GE(fd, 0) << "errno: " << errno;
    reference_[relative] = Checklist(relative, Checklist::Socket);
    close(fd);
  }

  // Each call adds one entry, and parents come before their children. These 78 entries plus the
  // root make the 79 that FullTraversal expects, so adding or removing one means changing that
  // number. The ignoring and steering delegates list paths of this tree by hand and have to be
  // adapted as well.
  void GenerateReferenceDirectoryStructure() {
    MakeDirectory("a");
    MakeDirectory("a/a");
    MakeFile("a/a/foo");
    MakeFile("a/a/bar");
    CreateSocket("a/a/socket1");
    CreateSocket("a/a/socket2");
    MakeFifo("a/a/fifo1");
    MakeFifo("a/a/fifo2");
    MakeDirectory("a/b");
    MakeFile("a/b/foo");
    MakeFile("a/b/bar");
    MakeDirectory("a/c");
    MakeDirectory("a/c/a");
    MakeFile("a/c/a/foo");
    MakeFile("a/c/a/bar");
    MakeFile("a/c/a/baz");
    CreateSocket("a/c/a/socket");
    MakeFifo("a/c/a/fifo");
    MakeDirectory("a/c/b");
    MakeDirectory("a/c/c");
    MakeDirectory("a/c/d");
    MakeFile("a/c/foo");
    MakeFile("a/c/bar");
    MakeFile("a/c/baz");
    MakeSymlink("a/c/lnk", "baz");
    CreateSocket("a/c/socket");
    MakeFifo("a/c/fifo");
    MakeDirectory("a/d");
    MakeDirectory("b");
    MakeDirectory("b/a");
    MakeDirectory("b/b");
    MakeDirectory("b/b/a");
    MakeDirectory("b/b/a/a");
    MakeDirectory("b/b/a/b");
    MakeDirectory("b/b/a/c");
    MakeDirectory("b/b/a/c/a");
    MakeDirectory("b/b/a/c/b");
    MakeDirectory("b/b/a/c/c");
    MakeFile("b/b/a/c/c/foo");
    MakeFile("b/b/a/c/c/bar");
    MakeFile("b/b/a/c/c/baz");
    CreateSocket("b/b/a/c/c/socket");
    MakeFifo("b/b/a/c/c/fifo");
    // A link to a directory: the walk is expected to report it as a symlink.
    MakeSymlink("b/b/a/c/c/2b", "../b");
    MakeDirectory("b/b/a/c/d");
    MakeDirectory("b/b/a/c/e");
    MakeDirectory("b/b/a/d");
    MakeDirectory("b/b/a/d/a");
    MakeDirectory("b/b/a/d/b");
    MakeDirectory("b/b/a/d/c");
    MakeDirectory("b/b/a/d/d");
    MakeDirectory("b/b/a/d/e");
    MakeDirectory("b/b/b");
    MakeDirectory("b/b/b/e");
    MakeDirectory("b/b/c");
    MakeDirectory("b/c");
    MakeDirectory("b/d");
    MakeDirectory("b/e");
    MakeDirectory("c");
    MakeDirectory("c/a");
    MakeFile("c/a/foo");
    CreateSocket("c/a/socket");
    MakeFifo("c/a/fifo");
    // Points to c/b/foo, which is created a few lines further down; until then the link dangles,
    // which symlink() allows.
    MakeSymlink("c/a/bfoo", "../b/foo");
    MakeDirectory("c/b");
    MakeFile("c/b/foo");
    MakeDirectory("c/c");
    MakeFile("c/c/foo");
    MakeDirectory("c/d");
    MakeFile("c/d/foo");
    MakeFifo("c/d/fifo");
    MakeDirectory("c/e");
    MakeFile("c/e/foo");
    MakeDirectory("c/f");
    MakeFile("c/f/foo");
    MakeFile("c/foo");
    CreateSocket("c/socket");
    MakeFifo("c/fifo");
  }

  // The member pointers refer to virtual methods, so calls through them reach the overrides of a
  // derived delegate even if DelegateT is the base class. The character device and ignore
  // callbacks are not attached here; tests that need them set them on their own.
  template <class DelegateT>
  void RegisterDelegate(FileSystemTraversal<DelegateT> *traversal) {
    traversal->fn_enter_dir = &DelegateT::EnterDir;
    traversal->fn_leave_dir = &DelegateT::LeaveDir;
    traversal->fn_new_file = &DelegateT::File;
    traversal->fn_new_symlink = &DelegateT::Symlink;
    traversal->fn_new_dir_prefix = &DelegateT::DirPrefix;
    traversal->fn_new_dir_postfix = &DelegateT::DirPostfix;
    traversal->fn_new_socket = &DelegateT::Socket;
    traversal->fn_new_block_dev = &DelegateT::BlockDevice;
    traversal->fn_new_fifo = &DelegateT::Fifo;
  }

  const std::string tmp_path_;
  std::string testbed_path_;
  ChecklistMap reference_;
};

typedef T_FsTraversal::Checklist Checklist;
typedef T_FsTraversal::ChecklistMap ChecklistMap;
typedef std::set<std::string> PathSet;

// Turns callbacks into flags. It works on its own copy of the reference map, so marks do not reach
// the fixture. Derived classes adapt Check, and where needed DirPrefix, to the walk they expect.
class BaseTraversalDelegate {
 public:
  explicit BaseTraversalDelegate(const ChecklistMap &reference)
      : reference_(reference) {}
  virtual ~BaseTraversalDelegate() {}

  virtual void EnterDir(const std::string &path, const std::string &name) {
    Mark(path, name, &Checklist::enter_dir);
  }
  virtual void LeaveDir(const std::string &path, const std::string &name) {
    Mark(path, name, &Checklist::leave_dir);
  }
  virtual void File(const std::string &path, const std::string &name) {
    Mark(path, name, &Checklist::file_found);
  }
  virtual void Symlink(const std::string &path, const std::string &name) {
    Mark(path, name, &Checklist::symlink_found);
  }
  // The return value steers the walk: true lets it descend into the directory, while false leaves
  // the content out, as SteeringTraversalDelegate uses it.
  virtual bool DirPrefix(const std::string &path, const std::string &name) {
    Mark(path, name, &Checklist::dir_prefix);
    return true;
  }
  virtual void DirPostfix(const std::string &path, const std::string &name) {
    Mark(path, name, &Checklist::dir_postfix);
  }
  virtual void Socket(const std::string &path, const std::string &name) {
    Mark(path, name, &Checklist::socket_found);
  }
  virtual void Fifo(const std::string &path, const std::string &name) {
    Mark(path, name, &Checklist::fifo_found);
  }
  virtual void BlockDevice(const std::string &path, const std::string &name) {
    Mark(path, name, &Checklist::block_dev_found);
  }

  // Goes through the reference and not through the callbacks received, so an entry the walk missed
  // is found by its unset flags.
  virtual void Check() const {
    for (ChecklistMap::const_iterator i = reference_.begin(),
                                      i_end = reference_.end();
         i != i_end; ++i) {
      i->second.Check();
    }
  }

 protected:
  // Builds the key used in reference_: "a/c" and "foo" give "a/c/foo". Entries directly below the
  // root come with an empty path and must not get a leading slash, so "a" stays "a".
  static std::string CombinePath(const std::string &path,
                                 const std::string &name) {
    return path.empty() ? name : (path + "/" + name);
  }

  // Holds the listed paths to one expectation; with Unspecified each is held to its own kind. A
  // path unknown to the reference is a fatal failure, which catches a misspelt entry in the
  // hand-written lists and avoids dereferencing end().
  void CheckPathes(const PathSet &paths, Checklist::Type type) const {
    for (PathSet::const_iterator i = paths.begin(), i_end = paths.end();
         i != i_end; ++i) {
      ChecklistMap::const_iterator found = reference_.find(*i);
      ASSERT_TRUE(found != reference_.end())
          << "Did not find traversed path '" << *i << "'";
      found->second.Check(type);
    }
  }

  // Counterpart of CheckPathes for the rest of the tree. Paths excluded here are normally passed
  // to CheckPathes with a different expectation, so that no entry goes unexamined.
  void CheckAllExcept(const PathSet &paths, Checklist::Type type) const {
    for (ChecklistMap::const_iterator i = reference_.begin(),
                                      i_end = reference_.end();
         i != i_end; ++i) {
      if (paths.count(i->first) == 0) i->second.Check(type);
    }
  }

  // Common body of the callbacks; the pointer to member selects the flag to set. A path that is
  // not in the reference is reported as a failure, so the walk cannot invent entries unnoticed.
  // Flags are not counted: a second call for the same entry leaves no trace.
  void Mark(const std::string &path, const std::string &name,
            bool Checklist::*flag) {
    const std::string combined = CombinePath(path, name);
    ChecklistMap::iterator found = reference_.find(combined);
    ASSERT_TRUE(found != reference_.end())
        << "Did not find traversed path '" << combined << "'";
    found->second.*flag = true;
  }

  ChecklistMap reference_;
};

class RootTraversalDelegate : public BaseTraversalDelegate {
 public:
  explicit RootTraversalDelegate(const ChecklistMap &reference)
      : BaseTraversalDelegate(reference) {}

  // Splits the tree into three groups: the root follows its own kind, the three top-level
  // directories are announced but not entered, and the remaining entries are untouched.
  virtual void Check() const {
    CheckPathes(PathSet{""}, Checklist::Unspecified);
    const PathSet top_level = {"a", "b", "c"};
    CheckPathes(top_level, Checklist::NonTraversedDirectory);
    PathSet except = top_level;
    except.insert("");
    CheckAllExcept(except, Checklist::Untouched);
  }
};

class IgnoringTraversalDelegate : public BaseTraversalDelegate {
 public:
  explicit IgnoringTraversalDelegate(const ChecklistMap &reference)
      : BaseTraversalDelegate(reference) {}

  void SetIgnoreNames(const PathSet &names) { ignore_names_ = names; }
  // Looks at the name alone, so one name applies at any depth: "d" hits a/d as well as b/b/a/d.
  // Returning true makes the walk skip the entry.
  bool IgnoreFilePredicate(const std::string & /* path */,
                           const std::string &name) {
    return ignore_names_.count(name) > 0;
  }

  virtual void Check() const {
    // An ignored directory takes its content with it: b/b/a/d is listed together with its five
    // children, and c/d with foo and fifo.
    const PathSet ignored = {
        "a/c/a/baz",   "a/c/baz",   "b/b/a/c/c/baz", "b/b/a/c/c/fifo",
        "b/b/a/c/c/socket", "a/d",  "a/c/d",         "b/b/a/c/d",
        "b/b/a/d",     "b/b/a/d/a", "b/b/a/d/b",     "b/b/a/d/c",
        "b/b/a/d/d",   "b/b/a/d/e", "b/d",           "c/d",
        "c/d/fifo",    "c/d/foo"};
    CheckAllExcept(ignored, Checklist::Unspecified);
    CheckPathes(ignored, Checklist::Untouched);
  }

 private:
  PathSet ignore_names_;
};

class SteeringTraversalDelegate : public BaseTraversalDelegate {
 public:
  explicit SteeringTraversalDelegate(const ChecklistMap &reference)
      : BaseTraversalDelegate(reference) {}

  virtual bool DirPrefix(const std::string &path, const std::string &name) {
    // The prefix is marked before the decision, because a refused directory is still expected to
    // have been announced.
    BaseTraversalDelegate::DirPrefix(path, name);
    const std::string combined = CombinePath(path, name);
    return (combined != "a/c/a") && (combined != "b/b/a/c");
  }

  virtual void Check() const {
    // The content of the two refused directories, five entries below a/c/a and eleven below
    // b/b/a/c.
    const PathSet untouched = {
        "a/c/a/foo",        "a/c/a/bar",        "a/c/a/baz",
        "a/c/a/fifo",       "a/c/a/socket",     "b/b/a/c/a",
        "b/b/a/c/b",        "b/b/a/c/c",        "b/b/a/c/c/foo",
        "b/b/a/c/c/bar",    "b/b/a/c/c/baz",    "b/b/a/c/c/fifo",
        "b/b/a/c/c/socket", "b/b/a/c/c/2b",     "b/b/a/c/d",
        "b/b/a/c/e"};
    const PathSet refused = {"a/c/a", "b/b/a/c"};
    // The refused directories are of kind Directory in the reference and would fail the general
    // check for the missing enter and leave calls, so they are excluded too and examined on their
    // own.
    PathSet except = untouched;
    except.insert(refused.begin(), refused.end());
    CheckAllExcept(except, Checklist::Unspecified);
    CheckPathes(untouched, Checklist::Untouched);
    CheckPathes(refused, Checklist::NonTraversedDirectory);
  }
};

// Delegate for walks over /dev, whose content is not known in advance. It has no reference map and
// verifies each reported node with lstat instead.
class CustomDelegate {
 public:
  explicit CustomDelegate(const std::string &root)
      : num_block_dev(0), num_character_dev(0), root_path(root) {}

  bool GetStat(const std::string &path, const std::string &name,
               struct stat *info) {
    const std::string full = root_path + "/" + path + "/" + name;
    // lstat describes the entry itself. With stat, a symlink would take on the type of its target
    // and the device checks would no longer test what the walk saw.
    const int retval = lstat(full.c_str(), info);
    EXPECT_EQ(0, retval) << "cannot stat '" << full << "' (" << errno << ")";
    return retval == 0;
  }

  // Used as the ignore callback, so true means skip. It tests the owner bits: a directory needs
  // read and execute, anything else needs read. A directory with mode 0600 is skipped, while a
  // device with mode 0600 is kept. An entry that lstat cannot read is skipped as well, after the
  // expectation in GetStat has failed.
  bool CheckPermissions(const std::string &path, const std::string &name) {
    struct stat info;
    if (!GetStat(path, name, &info)) return true;
    if (S_ISDIR(info.st_mode))
      return !((info.st_mode & S_IRUSR) && (info.st_mode & S_IXUSR));
    return !(info.st_mode & S_IRUSR);
  }

  void BlockDevice(const std::string &path, const std::string &name) {
    struct stat info;
    if (!GetStat(path, name, &info)) return;
    EXPECT_TRUE(S_ISBLK(info.st_mode));
    ++num_block_dev;
  }

  void CharacterDevice(const std::string &path, const std::string &name) {
    struct stat info;
    if (!GetStat(path, name, &info)) return;
    EXPECT_TRUE(S_ISCHR(info.st_mode));
    ++num_character_dev;
  }

  int num_block_dev;
  int num_character_dev;
  const std::string root_path;
};

TEST_F(T_FsTraversal, FullTraversal) {
  EXPECT_EQ(79u, reference_.size());
  BaseTraversalDelegate delegate(reference_);
  FileSystemTraversal<BaseTraversalDelegate> traversal(&delegate,
                                                       testbed_path_, true);
  RegisterDelegate(&traversal);
  traversal.Recurse(testbed_path_);
  delegate.Check();
}

TEST_F(T_FsTraversal, RootTraversal) {
  RootTraversalDelegate delegate(reference_);
  // Instantiated for the base class although the delegate is derived; virtual dispatch still
  // reaches the derived overrides.
  FileSystemTraversal<BaseTraversalDelegate> traversal(&delegate,
                                                       testbed_path_, false);
  RegisterDelegate(&traversal);
  traversal.Recurse(testbed_path_);
  delegate.Check();
}

TEST_F(T_FsTraversal, IgnoringTraversal) {
  IgnoringTraversalDelegate delegate(reference_);
  delegate.SetIgnoreNames(PathSet{"baz", "d"});
  // Uses the derived type, unlike the root and steered tests, because IgnoreFilePredicate does not
  // exist in the base class and its member pointer would not fit.
  FileSystemTraversal<IgnoringTraversalDelegate> traversal(
      &delegate, testbed_path_, true);
  RegisterDelegate(&traversal);
  traversal.fn_ignore_file = &IgnoringTraversalDelegate::IgnoreFilePredicate;
  traversal.Recurse(testbed_path_);
  delegate.Check();
}

TEST_F(T_FsTraversal, SteeredTraversal) {
  SteeringTraversalDelegate delegate(reference_);
  FileSystemTraversal<BaseTraversalDelegate> traversal(&delegate,
                                                       testbed_path_, true);
  RegisterDelegate(&traversal);
  traversal.Recurse(testbed_path_);
  delegate.Check();
}

TEST_F(T_FsTraversal, BlockDevice) {
  CustomDelegate delegate("/dev");
  FileSystemTraversal<CustomDelegate> traversal(&delegate, "/dev", false);
  // Two callbacks are enough; kinds without a callback are not counted.
  traversal.fn_new_block_dev = &CustomDelegate::BlockDevice;
  traversal.fn_ignore_file = &CustomDelegate::CheckPermissions;
  traversal.Recurse("/dev");
  // The number of devices depends on the machine, so the test asks for at least one and fails on a
  // system without block devices in /dev.
  EXPECT_GT(delegate.num_block_dev, 0);
}

TEST_F(T_FsTraversal, CharacterDevice) {
  CustomDelegate delegate("/dev");
  FileSystemTraversal<CustomDelegate> traversal(&delegate, "/dev", false);
  traversal.fn_new_character_dev = &CustomDelegate::CharacterDevice;
  traversal.fn_ignore_file = &CustomDelegate::CheckPermissions;
  traversal.Recurse("/dev");
  EXPECT_GT(delegate.num_character_dev, 0);
}

// Records the callbacks of a walk in order.
class OrderDelegate {
 public:
  void EnterDir(const std::string &p, const std::string &n) {
    Log("enter", p, n);
  }
  void LeaveDir(const std::string &p, const std::string &n) {
    Log("leave", p, n);
  }
  void File(const std::string &p, const std::string &n) { Log("file", p, n); }
  bool DirPrefix(const std::string &p, const std::string &n) {
    Log("prefix", p, n);
    return true;
  }
  void DirPostfix(const std::string &p, const std::string &n) {
    Log("postfix", p, n);
  }
  std::string calls;

 private:
  // Appends one call in the form "file(d,g) ", with a trailing space so that the expected strings
  // can be joined from parts.
  void Log(const char *what, const std::string &p, const std::string &n) {
    calls += std::string(what) + "(" + p + "," + n + ") ";
  }
};

TEST_F(T_FsTraversal, CallbackOrder) {
  const std::string base = testbed_path_ + "/a/b";
  // Together with the removal of bar below, this leaves a/b with one file and one directory. The
  // entries are changed directly and not through the helpers, as reference_ plays no part in this
  // test.
  ASSERT_EQ(0, mkdir((base + "/d").c_str(), 0755));
  FILE *f = fopen((base + "/d/g").c_str(), "w");
  ASSERT_TRUE(f != NULL);
  fclose(f);
  ASSERT_EQ(0, unlink((base + "/bar").c_str()));

  OrderDelegate delegate;
  FileSystemTraversal<OrderDelegate> traversal(&delegate, base, true);
  traversal.fn_enter_dir = &OrderDelegate::EnterDir;
  traversal.fn_leave_dir = &OrderDelegate::LeaveDir;
  traversal.fn_new_file = &OrderDelegate::File;
  traversal.fn_new_dir_prefix = &OrderDelegate::DirPrefix;
  traversal.fn_new_dir_postfix = &OrderDelegate::DirPostfix;
  traversal.Recurse(base);
  // Inside the directory the order is fixed: the prefix precedes entering, and the postfix follows
  // leaving. Paths are relative to base, so g is reported with path "d" and not "a/b/d".
  const std::string dir_part =
      "prefix(,d) enter(,d) file(d,g) leave(,d) postfix(,d) ";
  // Directory entries are read in no particular order, so foo may come before or after d. With two
  // entries there are two valid sequences.
  const std::string expected1 = "enter(,) file(,foo) " + dir_part + "leave(,) ";
  const std::string expected2 = "enter(,) " + dir_part + "file(,foo) leave(,) ";
  EXPECT_TRUE(delegate.calls == expected1 || delegate.calls == expected2)
      << delegate.calls;
}

TEST_F(T_FsTraversal, GetRelativePath) {
  BaseTraversalDelegate delegate(reference_);
  struct Case {
    const char *base;
    const char *absolute;
    const char *relative;
  };
  // The separator goes with the base, whether or not the base ends in one: "/" and "/etc/kelvo"
  // give "etc/kelvo", and "/etc" gives "kelvo".
  const Case cases[] = {
      {"/", "/etc/kelvo", "etc/kelvo"}, {"", "/etc/kelvo", "/etc/kelvo"},
      {"/etc", "/etc/kelvo", "kelvo"},  {"/etc", "/etc", ""},
      {"x", "/etc", ""},                {"/etc/kelvo", "/etc", ""},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    FileSystemTraversal<BaseTraversalDelegate> traversal(&delegate,
                                                         cases[i].base, true);
    EXPECT_EQ(cases[i].relative, traversal.GetRelativePath(cases[i].absolute))
        << cases[i].base << " " << cases[i].absolute;
  }
}

TEST_F(T_FsTraversal, MissingDirectoryPanics) {
  BaseTraversalDelegate delegate(reference_);
  FileSystemTraversal<BaseTraversalDelegate> traversal(&delegate, "", true);
  // One callback has to be attached, as a walk without any ends the process (see CallerErrors)
  // before the missing directory could raise the exception.
  traversal.fn_new_file = &BaseTraversalDelegate::File;
  EXPECT_THROW(traversal.Recurse(testbed_path_ + "/no_such_dir"),
               std::runtime_error);
}

TEST_F(T_FsTraversal, CallerErrors) {
  BaseTraversalDelegate delegate(reference_);
  FileSystemTraversal<BaseTraversalDelegate> no_callbacks(&delegate,
                                                          testbed_path_, true);
  // EXPECT_DEATH runs the statement in a child process, so this process continues and can test the
  // second error. The pattern accepts any message.
  EXPECT_DEATH(no_callbacks.Recurse(testbed_path_), ".*");
  FileSystemTraversal<BaseTraversalDelegate> outside(&delegate, "/nowhere",
                                                     true);
  // With a callback attached, the remaining error is the start directory, which does not lie below
  // the base "/nowhere".
  outside.fn_new_file = &BaseTraversalDelegate::File;
  EXPECT_DEATH(outside.Recurse(testbed_path_), ".*");
}

// The descriptor helpers of the test utilities walk /proc/self/fd.
TEST_F(T_FsTraversal, OpenDescriptors) {
  // The checks compare against this value and not a fixed number, since the test process may
  // already hold other descriptors.
  const unsigned before = GetNoUsedFds();
  const std::string path = testbed_path_ + "/a/b/foo";
  const int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(before + 1, GetNoUsedFds());
  char resolved[PATH_MAX];
  // The testbed path is relative, whereas the listing is searched for the absolute name, so the
  // path has to be resolved first. The newline added in the search makes the match end at the end
  // of the line, so a longer name starting with foo would not count.
  ASSERT_TRUE(realpath(path.c_str(), resolved) != NULL);
  EXPECT_NE(std::string::npos,
            ShowOpenFiles().find(std::string(resolved) + "\n"));
  close(fd);
  // The count has to return to its exact starting value, which also shows that the helpers do not
  // keep descriptors open themselves.
  EXPECT_EQ(before, GetNoUsedFds());
  EXPECT_EQ(std::string::npos,
            ShowOpenFiles().find(std::string(resolved) + "\n"));
}
