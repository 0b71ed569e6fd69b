/*
 * Feeds small tar archives to the tarball engine and compares the calls it makes on a mediator
 * with the expected ones, in most cases including their order. Tests lay out files under src/,
 * pack them with CreateTarFile() and let Import() run Initialize(), Traverse() and PostUpload() in
 * that order; tests that look at a single stage or at a failure drive the engine themselves. Calls
 * pile up in the recording mediator, which lives as long as the fixture's setup, so a test that
 * imports twice clears them in between. The read-only branch is a plain directory that tests fill
 * when the engine should find something already there.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/sync_union_tarball.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/common/log_capture.h"
#include "test/common/tar_util.h"
#include "test/unittests/mock/m_sync_mediator.h"

namespace {

// The mock's counters plus the repository paths of what it was told.
class RecordingMediator : public publish::MockSyncMediator {
 public:
  // Add() and AddUnmaterializedDirectory() pass the entry on so that the mock can count it. The
  // other overrides only record, so the mock does not hear of those calls.
  virtual void Add(SharedPtr<publish::SyncItem> entry) {
    calls.push_back("add " + entry->GetRelativePath());
    MockSyncMediator::Add(entry);
  }
  virtual void Touch(SharedPtr<publish::SyncItem> entry) {
    calls.push_back("touch " + entry->GetRelativePath());
  }
  virtual void Remove(SharedPtr<publish::SyncItem> entry) {
    calls.push_back("remove " + entry->GetRelativePath());
  }
  // The first argument is the new name and the second the file it takes its content from: a link
  // d/b to a, imported into base, is recorded as "clone base/d/b base/a".
  virtual void Clone(const std::string from, const std::string to) {
    calls.push_back("clone " + from + " " + to);
  }
  virtual void AddUnmaterializedDirectory(SharedPtr<publish::SyncItem> entry) {
    calls.push_back("dir " + entry->GetRelativePath());
    MockSyncMediator::AddUnmaterializedDirectory(entry);
  }

  std::vector<std::string> calls;
};

typedef std::vector<std::string> Strings;

// The list has to end with NULL, which is the only thing that stops the loop. An array holding
// just NULL gives an empty vector.
std::vector<std::string> Lines(const char *const *lines) {
  std::vector<std::string> result;
  for (; *lines != NULL; ++lines) result.push_back(*lines);
  return result;
}

}  // anonymous namespace

class T_SyncUnionTarball : public ::testing::Test {
 protected:
  // Counts also calls this by hand, once per case, so it must cope with what an earlier round left
  // behind. The new mediator starts with an empty list of calls.
  virtual void SetUp() {
    scratch_ = GetCurrentWorkingDirectory() + "/kelvo_ut_sync_union_tarball";
    RemoveTree(scratch_);
    ASSERT_TRUE(MkdirDeep(scratch_ + "/src", 0755, true));
    // The read-only branch: an empty tree, so every entry is new.
    rdonly_ = scratch_ + "/rdonly";
    ASSERT_TRUE(MkdirDeep(rdonly_, 0755, true));
    m_sync_mediator_ = new RecordingMediator();
  }

  virtual void TearDown() {
    m_sync_mediator_.Destroy();
    if (!tmp_tar_filename_.empty()) unlink(tmp_tar_filename_.c_str());
    RemoveTree(scratch_);
  }

  std::string Src(const std::string &path) const {
    return scratch_ + "/src/" + path;
  }

  // Archives the names from src/, which the caller has created.
  void CreateTarFile(const std::vector<std::string> &names,
                     const std::vector<std::string> &options =
                         std::vector<std::string>()) {
    // The path is the same at each call, so a test has one archive at a time and should be done
    // with an engine before it packs the next.
    tmp_tar_filename_ = scratch_ + "/test.tar";
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(
        MakeTarball(scratch_ + "/src", names, tmp_tar_filename_, options));
  }

  // Engine over the archive with base directory base; the archive must
  // open.
  publish::SyncUnionTarball *MakeEngine(const std::string &base,
                                        const bool catalog_on_root = false) {
    // The caller owns the engine. The seventh argument lists paths to delete and the last one is
    // the separator within that list; DeletionsOnly uses both.
    return new publish::SyncUnionTarball(
        m_sync_mediator_.weak_ref(), rdonly_, tmp_tar_filename_, base, -1, -1,
        "", catalog_on_root, ":");
  }

  void Import(const std::string &base, const bool catalog_on_root = false) {
    // Each import gets a new engine but reports to the same mediator, so the calls of a second
    // import follow those of the first. PostUpload() has to come last, as hard links are reported
    // only there.
    UniquePtr<publish::SyncUnionTarball> engine(
        MakeEngine(base, catalog_on_root));
    ASSERT_TRUE(engine->Initialize());
    engine->Traverse();
    engine->PostUpload();
  }

  std::string scratch_;
  std::string rdonly_;
  UniquePtr<RecordingMediator> m_sync_mediator_;
  std::string tmp_tar_filename_;
};

// The three small archives: a directory listed after its content, files
// only, and a mix with a symbolic link.
TEST_F(T_SyncUnionTarball, Counts) {
  struct Case {
    const char *name;
    const char *const *files;     // with content "content"
    const char *const *dirs;
    const char *const *archive;   // archive order
    int n_reg;
    int n_lnk;
    int n_dir;
  };
  const char *const simple_files[] = {"tar/aaa/joker", "tar/hero", NULL};
  const char *const simple_dirs[] = {"tar/aaa", NULL};
  const char *const simple[] = {"tar/aaa", "tar/aaa/joker", "tar",
                                "tar/hero", NULL};
  const char *const four_files[] = {"bar", "foo", "fuz", "baz", NULL};
  const char *const no_dirs[] = {NULL};
  const char *const complex_files[] = {"bar", "dir/inside_dir/foo", "foo",
                                       NULL};
  const char *const complex_dirs[] = {"dir/inside_dir", NULL};
  const char *const complex[] = {"bar", "dir", "foo_link",
                                 "dir/inside_dir/foo", "dir/inside_dir",
                                 "foo", NULL};
  // The base directory tmpsync counts among the directories. Simple has tmpsync, tar and tar/aaa,
  // which makes 3; FourEmptyFiles has tmpsync alone; Complex has tmpsync, dir and dir/inside_dir.
  const Case cases[] = {
      {"Simple", simple_files, simple_dirs, simple, 2, 0, 3},
      {"FourEmptyFiles", four_files, no_dirs, four_files, 4, 0, 1},
      {"Complex", complex_files, complex_dirs, complex, 3, 1, 3},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    // Starts each case with an empty src/ and a new mediator, since the counters would otherwise
    // add up over the cases. TearDown() comes first because the fixture has already been set up
    // once.
    TearDown();
    SetUp();
    for (const char *const *d = cases[i].dirs; *d != NULL; ++d)
      ASSERT_TRUE(MkdirDeep(Src(*d), 0775, true));
    for (const char *const *f = cases[i].files; *f != NULL; ++f)
      ASSERT_TRUE(WriteTestFile(Src(*f), "content"));
    // The target does not have to exist, as tar stores the link and not what it points to.
    if (std::string(cases[i].name) == "Complex")
      ASSERT_EQ(0, symlink("/tmp/workspace/foo", Src("foo_link").c_str()));
    CreateTarFile(Lines(cases[i].archive));

    UniquePtr<publish::SyncUnionTarball> engine(MakeEngine("tmpsync"));
    EXPECT_TRUE(engine->Initialize());
    // Initialize() registers the engine with the mediator, before any entry is read.
    EXPECT_EQ(1, m_sync_mediator_->n_register);
    engine->Traverse();
    EXPECT_EQ(cases[i].n_reg, m_sync_mediator_->n_reg);
    EXPECT_EQ(cases[i].n_lnk, m_sync_mediator_->n_lnk);
    EXPECT_EQ(cases[i].n_dir, m_sync_mediator_->n_dir);
  }
}

TEST_F(T_SyncUnionTarball, DirectoriesOnceAndTopDown) {
  ASSERT_TRUE(WriteTestFile(Src("a/b/c/f"), "x"));
  // The file comes before its parents, and a/b/c has no entry of its own. The engine therefore has
  // to report base, a, a/b and a/b/c when it meets the file, and must stay silent when a/b and a
  // turn up later.
  CreateTarFile(Strings{"a/b/c/f", "a/b", "a"});
  Import("base");
  const char *const expected[] = {"dir base", "dir base/a", "dir base/a/b",
                                  "dir base/a/b/c", "add base/a/b/c/f", NULL};
  EXPECT_EQ(Lines(expected), m_sync_mediator_->calls);
}

// An existing directory produces no call; one already in the read-only
// branch is touched only to become a nested catalog.
TEST_F(T_SyncUnionTarball, ExistingDirectoriesAndCatalogMarkers) {
  // Because old is already in the read-only branch, no "dir old" is expected, while new has to be
  // created before its marker is added.
  ASSERT_TRUE(MkdirDeep(rdonly_ + "/old", 0755, true));
  ASSERT_TRUE(WriteTestFile(Src("old/.kelvocatalog"), ""));
  ASSERT_TRUE(WriteTestFile(Src("new/.kelvocatalog"), ""));
  CreateTarFile(Strings{
      "old", "old/.kelvocatalog", "new", "new/.kelvocatalog"});
  Import("/");
  // The touches follow after all entries have been added, and new comes before old although the
  // archive has them the other way round.
  const char *const expected[] = {"add old/.kelvocatalog", "dir new",
                                  "add new/.kelvocatalog", "touch new",
                                  "touch old", NULL};
  EXPECT_EQ(Lines(expected), m_sync_mediator_->calls);
}

TEST_F(T_SyncUnionTarball, CatalogOnRoot) {
  ASSERT_TRUE(WriteTestFile(Src("f"), "x"));
  CreateTarFile(Strings{"f"});
  Import("tmpsync", true);
  // The archive holds no marker. The engine adds one to the base directory by itself and then
  // touches that directory, just as it does for a marker found in an archive.
  const char *const expected[] = {"dir tmpsync", "add tmpsync/f",
                                  "add tmpsync/.kelvocatalog",
                                  "touch tmpsync", NULL};
  EXPECT_EQ(Lines(expected), m_sync_mediator_->calls);

  // Nothing of this for the repository root.
  m_sync_mediator_->calls.clear();
  // With the repository root as base, the same flag adds neither a marker nor a touch, and the
  // root is not reported as a directory either.
  Import("/", true);
  const char *const at_root[] = {"add f", NULL};
  EXPECT_EQ(Lines(at_root), m_sync_mediator_->calls);
}

TEST_F(T_SyncUnionTarball, CatalogMarkerMustBeRegularOutsideTheRoot) {
  ASSERT_TRUE(MkdirDeep(Src("d"), 0755, true));
  // The marker has the right name and place but is a symbolic link, which is the one thing wrong
  // with the first archive.
  ASSERT_EQ(0, symlink("x", Src("d/.kelvocatalog").c_str()));
  ASSERT_TRUE(WriteTestFile(Src(".kelvocatalog"), ""));
  {
    // The block ends the first engine and its log capture before the archive is replaced at the
    // same path.
    CreateTarFile(Strings{"d", "d/.kelvocatalog"});
    UniquePtr<publish::SyncUnionTarball> engine(MakeEngine("/"));
    ASSERT_TRUE(engine->Initialize());
    LogCapture capture;
    EXPECT_THROW(engine->Traverse(), std::runtime_error);
    EXPECT_TRUE(capture.Contains("'d/.kelvocatalog' that however is not a "
                                 "regular file"));
  }
  {
    CreateTarFile(Strings{".kelvocatalog"});
    UniquePtr<publish::SyncUnionTarball> engine(MakeEngine("/"));
    ASSERT_TRUE(engine->Initialize());
    LogCapture capture;
    EXPECT_THROW(engine->Traverse(), std::runtime_error);
    EXPECT_TRUE(capture.Contains("nested catalog marker in root directory"));
  }
}

TEST_F(T_SyncUnionTarball, HardLinksBecomeClonesAfterUpload) {
  ASSERT_TRUE(WriteTestFile(Src("a"), "content"));
  ASSERT_TRUE(MkdirDeep(Src("d"), 0755, true));
  ASSERT_EQ(0, link(Src("a").c_str(), Src("d/b").c_str()));
  ASSERT_EQ(0, link(Src("a").c_str(), Src("c").c_str()));
  // As tar meets a first, it stores the content there and writes d/b and c as hard links to a.
  CreateTarFile(Strings{"a", "d", "d/b", "c"});

  UniquePtr<publish::SyncUnionTarball> engine(MakeEngine("base"));
  ASSERT_TRUE(engine->Initialize());
  engine->Traverse();
  // Traverse() reports the file and the directories but neither link.
  const char *const read[] = {"dir base", "add base/a", "dir base/d", NULL};
  EXPECT_EQ(Lines(read), m_sync_mediator_->calls);
  // The links come out in archive order, each with the base directory put before both names. The
  // list is not cleared, so the next expectation repeats the calls made so far.
  engine->PostUpload();
  const char *const cloned[] = {"dir base", "add base/a", "dir base/d",
                                "clone base/d/b base/a",
                                "clone base/c base/a", NULL};
  EXPECT_EQ(Lines(cloned), m_sync_mediator_->calls);
}

// "./" prefixes of tar -C dir -cf x.tar . and leading slashes are dropped;
// "./" itself is the base directory.
TEST_F(T_SyncUnionTarball, DotSlashArchive) {
  ASSERT_TRUE(WriteTestFile(Src("a"), "x"));
  ASSERT_TRUE(WriteTestFile(Src("d/f"), "y"));
  tmp_tar_filename_ = scratch_ + "/test.tar";
  ASSERT_TRUE(RunProgram(Strings{
      "tar", "--format=ustar", "-C", Src("").c_str(), "-cf",
      tmp_tar_filename_.c_str(), "."}));

  Import("tmpsync");
  std::vector<std::string> calls = m_sync_mediator_->calls;
  // Here tar walks the directory itself, in whatever order the file system lists it, so only the
  // set of calls can be compared.
  std::sort(calls.begin(), calls.end());
  const char *const in_base[] = {"add tmpsync/a", "add tmpsync/d/f",
                                 "dir tmpsync", "dir tmpsync/d", NULL};
  EXPECT_EQ(Lines(in_base), calls);

  m_sync_mediator_->calls.clear();
  Import("/");
  calls = m_sync_mediator_->calls;
  std::sort(calls.begin(), calls.end());
  // One call fewer than before: "./" now stands for the repository root, which is not reported.
  const char *const in_root[] = {"add a", "add d/f", "dir d", NULL};
  EXPECT_EQ(Lines(in_root), calls);

  ASSERT_TRUE(WriteTestFile(Src("x/y"), "z"));
  // The transformation puts a slash before the name, and -P keeps tar from taking it off again, so
  // the archive holds "/x/y". Only x/y is named, so a and d/f are not in this archive.
  CreateTarFile(Strings{"x/y"},
                Strings{"-P", "--transform=s,^,/,"});
  m_sync_mediator_->calls.clear();
  Import("/");
  const char *const absolute[] = {"dir x", "add x/y", NULL};
  EXPECT_EQ(Lines(absolute), m_sync_mediator_->calls);
}

TEST_F(T_SyncUnionTarball, LongNames) {
  // The path has 80 + 1 + 90 = 171 characters, more than the 100 that the name field of a tar
  // header holds. In GNU format tar puts such a name into a record of its own before the entry,
  // and the engine has to join the two.
  const std::string dir(80, 'd');
  const std::string name(90, 'f');
  ASSERT_TRUE(WriteTestFile(Src(dir + "/" + name), "x"));
  CreateTarFile(Strings{(dir + "/" + name).c_str()},
                Strings{"--format=gnu"});
  Import("base");
  // The calls are the base directory, the long directory and the file, which is why the file is at
  // index 2.
  ASSERT_EQ(3U, m_sync_mediator_->calls.size());
  EXPECT_EQ("add base/" + dir + "/" + name, m_sync_mediator_->calls[2]);
}

// Names from the stream never leave the base directory; the entry is
// refused before anything is reported for it.
TEST_F(T_SyncUnionTarball, HostileNames) {
  ASSERT_TRUE(WriteTestFile(Src("x"), "content"));
  // Archived after x, y becomes a hard link entry that names x. The last three cases rely on this
  // to change a link's target while its own name stays harmless.
  ASSERT_EQ(0, link(Src("x").c_str(), Src("y").c_str()));
  struct Case {
    const char *transform;
    const char *member;  // archived after x unless it is x
    const char *refused;
  };
  // The refusal quotes the name as it stands in the archive, before a leading "./" or "/" is
  // dropped: "./../x" is reported in full and not as "../x". For a bad link target the message
  // names the link, y, and not the target.
  const Case cases[] = {
      {"s,^x$,../x,", "x", "../x"},
      {"s,^x$,/../x,", "x", "/../x"},
      {"s,^x$,./../x,", "x", "./../x"},
      {"s,^x$,a/../../x,", "x", "a/../../x"},
      {"s,^x$,a/./x,", "x", "a/./x"},
      {"s,^x$,a//x,", "x", "a//x"},
      {"s,^x$,.,", "x", "."},
      {"s,^x$,..,", "x", ".."},
      // Only the target of the hard link y is changed.
      {"s,^x$,../x,Rh", "y", "y"},
      {"s,^x$,a/../../x,Rh", "y", "y"},
      {"s,^x$,/,Rh", "y", "y"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].transform);
    const std::string transform = std::string("--transform=") +
                                  cases[i].transform;
    std::vector<std::string> names;
    // Without x before it, y would be stored as a regular file and would have no target to
    // transform.
    if (std::string(cases[i].member) == "y") names.push_back("x");
    names.push_back(cases[i].member);
    // Without -P tar would itself strip leading slashes and "../" from the names, and the engine
    // would not get to see them.
    CreateTarFile(names, Strings{"-P", transform.c_str()});
    m_sync_mediator_->calls.clear();
    UniquePtr<publish::SyncUnionTarball> engine(MakeEngine("base"));
    ASSERT_TRUE(engine->Initialize());
    LogCapture capture;
    EXPECT_THROW(engine->Traverse(), std::runtime_error);
    EXPECT_TRUE(capture.Contains(std::string("Refusing archive entry '") +
                                 cases[i].refused + "'"));
    // A bad first entry is refused before even the base directory is reported, so nothing is
    // expected. Where x precedes y, the base and x are already reported when y is refused, and
    // they stay in the list.
    std::vector<std::string> expected;
    if (names.size() == 2) {
      expected.push_back("dir base");
      expected.push_back("add base/x");
    }
    EXPECT_EQ(expected, m_sync_mediator_->calls);
  }
}

// GNU tar archives a name it meets again as a hard link to its first copy,
// which extracting leaves as it is; a second copy with content of its own
// is refused.
TEST_F(T_SyncUnionTarball, NamesGivenTwice) {
  ASSERT_TRUE(WriteTestFile(Src("dup/x/y"), "content"));
  ASSERT_TRUE(WriteTestFile(Src("a"), "content"));
  // Two pairs of names share a file, a with b and e with f. The pairs differ in content, which the
  // case of a name linked to two files needs.
  ASSERT_EQ(0, link(Src("a").c_str(), Src("b").c_str()));
  ASSERT_EQ(0, symlink("a", Src("s").c_str()));
  ASSERT_TRUE(WriteTestFile(Src("e"), "other content"));
  ASSERT_EQ(0, link(Src("e").c_str(), Src("f").c_str()));
  struct Case {
    const char *name;
    Strings names;
    Strings options;
    Strings appended;  // archived again with tar -r
    Strings calls;     // after the upload
    const char *refused;
  };
  // Take the names b, a, a, b: the first b carries the content, a is a link to b, the second a
  // repeats that link, and the last b is a link to itself. What remains is "add b" and a single
  // "clone a b". In the case with two files, b and f are both renamed to x, so x links first to a
  // and then to e, and the second link is refused.
  const Case cases[] = {
      {"file given twice", {"dup/x/y", "dup/x/y"}, {}, {},
       {"dir dup", "dir dup/x", "add dup/x/y"}, NULL},
      {"directory and a file inside it", {"dup/x", "dup/x/y"},
       {"--recursion"}, {},
       {"dir dup", "dir dup/x", "add dup/x/y"}, NULL},
      {"symbolic link given twice", {"s", "s"}, {}, {}, {"add s"}, NULL},
      {"hard link given twice", {"a", "b", "b"}, {}, {},
       {"add a", "clone b a"}, NULL},
      {"first name of a hard link given twice", {"b", "a", "a", "b"}, {}, {},
       {"add b", "clone a b"}, NULL},
      {"appended copy", {"a"}, {}, {"a"}, {"add a"}, "a"},
      // x links to a, then to e: no repeat, and neither content may win
      // silently.
      {"name linked to two files", {"a", "e", "b", "f"},
       {"--transform=s,^[bf]$,x,"}, {}, {"add a", "add e"}, "x"},
      {"directory given twice", {"dup", "dup"}, {}, {}, {"dir dup"}, NULL},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    CreateTarFile(cases[i].names, cases[i].options);
    if (!cases[i].appended.empty()) {
      // A separate run of tar -r knows nothing of the first copy, so it stores the content again
      // instead of a hard link. That is what makes this second copy differ from the repeats in the
      // other cases.
      Strings argv = {"tar", "--format=ustar", "-C", Src(""), "-rf",
                      tmp_tar_filename_};
      argv.insert(argv.end(), cases[i].appended.begin(),
                  cases[i].appended.end());
      ASSERT_TRUE(RunProgram(argv));
    }
    m_sync_mediator_->calls.clear();
    UniquePtr<publish::SyncUnionTarball> engine(MakeEngine("/"));
    ASSERT_TRUE(engine->Initialize());
    LogCapture capture;
    if (cases[i].refused == NULL) {
      // PostUpload() belongs in the check, as the clones in the expected lists are made only
      // there.
      EXPECT_NO_THROW({
        engine->Traverse();
        engine->PostUpload();
      });
    } else {
      // The refusal comes during reading, so PostUpload() is not run and the calls contain no
      // clone, only what was added before the repeated name.
      EXPECT_THROW(engine->Traverse(), std::runtime_error);
      EXPECT_TRUE(capture.Contains(std::string("the archive names '") +
                                   cases[i].refused + "' twice"));
    }
    EXPECT_EQ(cases[i].calls, m_sync_mediator_->calls);
  }
}

// A base that is no directory in the read-only branch cannot take the
// nested catalog of the base, even when the archive is empty.
TEST_F(T_SyncUnionTarball, CatalogOnBaseThatIsNoDirectory) {
  ASSERT_TRUE(WriteTestFile(rdonly_ + "/file", "x"));
  // The link leads to a real directory and is refused all the same: the base must itself be a
  // directory and is not looked up through links.
  ASSERT_EQ(0, symlink("elsewhere", (rdonly_ + "/link").c_str()));
  ASSERT_TRUE(MkdirDeep(rdonly_ + "/elsewhere", 0755, true));
  CreateTarFile(Strings());
  // Each pair holds the base directory and the part of it that the message has to blame. For
  // "file/below" that is "file", the first component that is no directory.
  const char *const bases[][2] = {
      {"file", "file"}, {"link", "link"}, {"file/below", "file"},
      {"link/below", "link"}};
  for (unsigned i = 0; i < sizeof(bases) / sizeof(bases[0]); ++i) {
    SCOPED_TRACE(bases[i][0]);
    m_sync_mediator_->calls.clear();
    // The deletion list names elsewhere, which exists in the read-only branch, so a base checked
    // too late would show up as a "remove elsewhere" call.
    publish::SyncUnionTarball engine(m_sync_mediator_.weak_ref(), rdonly_,
                                     tmp_tar_filename_, bases[i][0], -1, -1,
                                     "elsewhere", true, ":");
    ASSERT_TRUE(engine.Initialize());
    LogCapture capture;
    EXPECT_THROW(engine.Traverse(), std::runtime_error);
    EXPECT_TRUE(capture.Contains(std::string("base directory '") +
                                 bases[i][0] + "': '" + bases[i][1] +
                                 "' is not a directory"));
    // Not even the listed deletion happened.
    EXPECT_EQ(Strings(), m_sync_mediator_->calls);
  }

  // A directory, or none yet, takes it.
  const char *const good[] = {"elsewhere", "new"};
  for (unsigned i = 0; i < 2; ++i) {
    SCOPED_TRACE(good[i]);
    m_sync_mediator_->calls.clear();
    Import(good[i], true);
    // Since elsewhere exists, only its marker and the touch are expected. The base new is missing
    // from the read-only branch and has to be created first.
    Strings expected;
    if (std::string(good[i]) == "new") expected.push_back("dir new");
    expected.push_back(std::string("add ") + good[i] + "/.kelvocatalog");
    expected.push_back(std::string("touch ") + good[i]);
    EXPECT_EQ(expected, m_sync_mediator_->calls);
  }
}

TEST_F(T_SyncUnionTarball, DeletionsOnly) {
  ASSERT_TRUE(WriteTestFile(rdonly_ + "/a", "x"));
  ASSERT_TRUE(WriteTestFile(rdonly_ + "/b/c", "x"));
  // No archive is named, so the deletion list is the only work. It is split at the two-character
  // separator, which turns "a::b/c" into a and b/c.
  publish::SyncUnionTarball engine(m_sync_mediator_.weak_ref(), rdonly_, "",
                                   "/", -1, -1, "a::b/c", false, "::");
  EXPECT_TRUE(engine.Initialize());
  EXPECT_EQ(1, m_sync_mediator_->n_register);
  engine.Traverse();
  const char *const expected[] = {"remove a", "remove b/c", NULL};
  EXPECT_EQ(Lines(expected), m_sync_mediator_->calls);
}

TEST_F(T_SyncUnionTarball, UnreadableArchive) {
  publish::SyncUnionTarball engine(m_sync_mediator_.weak_ref(), rdonly_,
                                   scratch_ + "/missing.tar", "/", -1, -1, "",
                                   false, ":");
  // The capture has to exist before Initialize(), which is where the archive is opened and the
  // message logged.
  LogCapture capture;
  EXPECT_FALSE(engine.Initialize());
  EXPECT_FALSE(engine.IsInitialized());
  // An engine that failed to open its archive must not be registered with the mediator.
  EXPECT_EQ(0, m_sync_mediator_->n_register);
  EXPECT_TRUE(capture.Contains("Impossible to open the archive"));
}

TEST_F(T_SyncUnionTarball, StandardInput) {
  ASSERT_TRUE(WriteTestFile(Src("d/f"), "x"));
  CreateTarFile(Strings{"d", "d/f"});
  // Keeps a second descriptor for the real standard input, because dup2() below closes descriptor
  // 0 when it replaces it.
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  const int fd = open(tmp_tar_filename_.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(0, dup2(fd, 0));
  // Descriptor 0 now refers to the archive on its own, so the first descriptor is no longer
  // needed.
  close(fd);
  {
    // The name "-" makes the engine read from standard input. The block ends its life before
    // descriptor 0 is given back.
    publish::SyncUnionTarball engine(m_sync_mediator_.weak_ref(), rdonly_,
                                     "-", "/", -1, -1, "", false, ":");
    EXPECT_TRUE(engine.Initialize());
    engine.Traverse();
  }
  dup2(saved_stdin, 0);
  close(saved_stdin);
  const char *const expected[] = {"dir d", "add d/f", NULL};
  EXPECT_EQ(Lines(expected), m_sync_mediator_->calls);
}

// At most one leading "./" or "/" is dropped: ".//a" loses "./" and "//a" loses one slash, so both
// give "/a". In ".a" the dot is part of the name and stays. The function is static, so the test
// needs neither the fixture nor an archive.
TEST(T_SyncUnionTarballStatic, SanitizePath) {
  const char *const cases[][2] = {
      {"", ""},         {"./a/b", "a/b"}, {"/a/b", "a/b"},
      {"a/b", "a/b"},   {"./", ""},       {".//a", "/a"},
      {"//a", "/a"},    {".a", ".a"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i][1], publish::SyncUnionTarball::SanitizePath(cases[i][0]))
        << cases[i][0];
  }
}
