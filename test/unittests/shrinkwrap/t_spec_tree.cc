#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/shrinkwrap/spec_tree.h"
#include "kelvo/util/posix.h"
#include "test/common/log_capture.h"
#include "test/common/resource_probe.h"
#include "test/unittests/shrinkwrap/testutil_shrinkwrap.h"

namespace {

const char *kSpecPath = "./kelvo-spec-tree-test.spec.txt";

// The listing ListDir gives for dir, or the result code with an empty
// vector when it does not answer from the tree.
int ListingOf(const SpecTree *tree, const char *dir,
              std::vector<std::string> *names) {
  char **list = NULL;
  size_t len = 0;
  names->clear();
  const int retval = tree->ListDir(dir, &list, &len);
  if (retval == SPEC_READ_TREE) {
    for (size_t i = 0; i < len; ++i) names->push_back(list[i]);
    EXPECT_EQ(NULL, list[len]) << dir;
    FreeList(list, len);
  } else {
    EXPECT_EQ(NULL, list) << dir;
    EXPECT_EQ(0U, len) << dir;
  }
  return retval;
}

// A tree of the given specification text, written to a scratch file.
SpecTree *TreeOf(const std::string &content) {
  const std::string path = "./kelvo-spec-tree-case.spec.txt";
  EXPECT_TRUE(SafeWriteToFile(content, path, 0600));
  SpecTree *tree = SpecTree::Create(path);
  unlink(path.c_str());
  return tree;
}

}  // anonymous namespace

class T_SpecTree : public ::testing::Test {
 protected:
  T_SpecTree() : specs_(NULL) {}

  virtual void SetUp() {
    const std::string content =
        "^/*\n"
        "/foo/bar\n"
        "/foo/bar/abc/*\n"
        "!/foo/bar/abc/def/hij\n"
        "^/bar\n"
        "^/bar/abc/def/*\n"
        "!/bar/abc/def/ghj\n";
    ASSERT_TRUE(SafeWriteToFile(content, "./kelvo-spec-tree-test.spec.txt",
                                0600));
    specs_ = SpecTree::Create(kSpecPath);
    ASSERT_TRUE(specs_ != NULL);
  }

  virtual void TearDown() {
    unlink("kelvo-spec-tree-test.spec.txt");
    delete specs_;
  }

  SpecTree *specs_;
};

TEST_F(T_SpecTree, BasicMatchTest) {
  struct { const char *path; bool expected; } cases[] = {
    {"", true},
    {"/", true},
    {"/asdf", true},
    {"/foo/", true},
    {"/foo/bar", true},
    {"/foo/bar/abc/foo/foo/foo.txt", true},
    {"/bar", true},
    {"/bar/abc/def/def", true},
    {"/bar/abc/def", true},
    {"/bar/abc/def/ghj", false},
    {"/bar/abc/def/ghj/def/def", false},
    {"/bar/def", false},
    {"/bar/abc/abc", false},
    {"/foobar/bar", false},
    {"/foo/bar/def", false},
    {"/foo/bar/abc/def/hij", false},
    {"/foo/bar/abc/def/hij/def.txt", false},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].expected, specs_->IsMatching(cases[i].path))
        << "'" << cases[i].path << "'";
  }
}

TEST_F(T_SpecTree, CheckListings) {
  struct { const char *dir; int result; const char *name; } cases[] = {
    {"/", SPEC_READ_FS, NULL},
    {"", SPEC_READ_FS, NULL},
    {"/foo", 0, "bar"},
    {"/foo/bar", 0, "abc"},
    {"/foo/bar/abc", SPEC_READ_FS, NULL},
    {"/foo/bar/abc/def", SPEC_READ_FS, NULL},
    {"/foo/bar/abc/def/hij", -1, NULL},
    {"/bar", 0, "abc"},
    {"/bar/abc", 0, "def"},
    {"/foo/bar/abc/def", SPEC_READ_FS, NULL},
    {"/bar/abc/def/foo", -1, NULL},
    {"/bar/abc/def/foo/foo", -1, NULL},
    {"/bar/abc/def/ghj", -1, NULL},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    char **list = NULL;
    size_t len = 0;
    EXPECT_EQ(cases[i].result, specs_->ListDir(cases[i].dir, &list, &len))
        << "'" << cases[i].dir << "'";
    if (cases[i].name != NULL) {
      ASSERT_TRUE(list != NULL) << cases[i].dir;
      EXPECT_EQ(1U, len) << cases[i].dir;
      ExpectListHas(cases[i].name, list);
      FreeList(list, len);
    } else {
      EXPECT_EQ(NULL, list) << cases[i].dir;
      EXPECT_EQ(0U, len) << cases[i].dir;
    }
  }
}

TEST_F(T_SpecTree, EmptySpecificationSelectsTheRootOnly) {
  // Comments, blank lines and blanks before a comment select nothing.
  SpecTree *tree = TreeOf("\n   \n# a comment\n \t # indented comment\n");
  ASSERT_TRUE(tree != NULL);
  EXPECT_TRUE(tree->IsMatching("/"));
  EXPECT_TRUE(tree->IsMatching(""));
  EXPECT_FALSE(tree->IsMatching("/a"));
  EXPECT_FALSE(tree->IsMatching("/a/b"));
  std::vector<std::string> names;
  EXPECT_EQ(SPEC_READ_TREE, ListingOf(tree, "/", &names));
  EXPECT_TRUE(names.empty());
  delete tree;

  tree = TreeOf("");
  ASSERT_TRUE(tree != NULL);
  EXPECT_TRUE(tree->IsMatching("/"));
  EXPECT_FALSE(tree->IsMatching("/x"));
  delete tree;
}

TEST_F(T_SpecTree, InclusionBelowExclusionListsItsParents) {
  struct {
    const char *spec;
    bool a_listed;
  } cases[] = {
    // The inclusion anchors at the excluded area: a and b become listed.
    {"!/a/b/c\n/a/b/d\n", true},
    // Anchored at the root: a and b stay pass-through exclusions.
    {"!/a/b/c\n/x\n/a/b/d\n", false},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].spec);
    SpecTree *tree = TreeOf(cases[i].spec);
    ASSERT_TRUE(tree != NULL);
    EXPECT_EQ(cases[i].a_listed, tree->IsMatching("/a"));
    EXPECT_EQ(cases[i].a_listed, tree->IsMatching("/a/b"));
    EXPECT_TRUE(tree->IsMatching("/a/b/d"));
    EXPECT_FALSE(tree->IsMatching("/a/b/c"));
    EXPECT_FALSE(tree->IsMatching("/a/b/c/e"));

    std::vector<std::string> names;
    EXPECT_EQ(SPEC_READ_TREE, ListingOf(tree, "/", &names));
    const bool has_a =
        std::find(names.begin(), names.end(), "a") != names.end();
    EXPECT_EQ(cases[i].a_listed, has_a);
    EXPECT_EQ(SPEC_READ_TREE, ListingOf(tree, "/a/b", &names));
    EXPECT_EQ(std::vector<std::string>(1, "d"), names);
    EXPECT_EQ(-1, ListingOf(tree, "/a/b/c", &names));
    delete tree;
  }
}

// A rule anchors at the deepest node of the rule before it that is a
// whole-component prefix of its own path, never at a node that merely shares
// the beginning of a name or hangs beside the earlier rule.
TEST_F(T_SpecTree, RulesAnchorAtTheirOwnPath) {
  struct {
    const char *spec;
    std::vector<std::string> selected;
    std::vector<std::string> not_selected;
  } cases[] = {
    // Back up to /a for the second rule, then down again through /a/b/c.
    {"/a/b/c\n/a/d\n/a/b/c/d/e\n",
     {"/a/b/c/d/e", "/a/b/c/d", "/a/d"},
     {"/a/d/e", "/a/d/b/c/d/e"}},
    // /a/bc is no prefix of /a/b/x.
    {"/a/bc\n/a/b/x\n", {"/a/b/x", "/a/bc"}, {"/a/bc/x", "/a/bc/b/x"}},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].spec);
    SpecTree *tree = TreeOf(cases[i].spec);
    ASSERT_TRUE(tree != NULL);
    for (const std::string &path : cases[i].selected)
      EXPECT_TRUE(tree->IsMatching(path)) << path;
    for (const std::string &path : cases[i].not_selected)
      EXPECT_FALSE(tree->IsMatching(path)) << path;
    delete tree;
  }
}

TEST_F(T_SpecTree, InvalidRulesAreRefused) {
  const char *lines[] = {"*", "^", "^*", "foo", "x/y", "  foo  ", "!",
                         "!*", "^foo"};
  for (unsigned i = 0; i < sizeof(lines) / sizeof(lines[0]); ++i) {
    SCOPED_TRACE(lines[i]);
    LogCapture log;
    // A valid rule before the bad one leaves no partial tree either.
    SpecTree *tree = TreeOf(std::string("/ok\n") + lines[i] + "\n/later\n");
    EXPECT_EQ(NULL, tree);
    delete tree;
    EXPECT_TRUE(log.Contains(kLogKelvo, std::string("Invalid specification: ") +
                                            lines[i]));
  }
}

TEST_F(T_SpecTree, BlanksAndLineEnds) {
  // Trailing blanks are trimmed, a carriage return is part of the name.
  SpecTree *tree = TreeOf("/a   \n/b\r\n\t/c/d\t\n");
  ASSERT_TRUE(tree != NULL);
  EXPECT_TRUE(tree->IsMatching("/a"));
  EXPECT_FALSE(tree->IsMatching("/b"));
  EXPECT_TRUE(tree->IsMatching("/b\r"));
  EXPECT_TRUE(tree->IsMatching("/c/d"));
  std::vector<std::string> names;
  EXPECT_EQ(SPEC_READ_TREE, ListingOf(tree, "/", &names));
  std::vector<std::string> expected;
  expected.push_back("a");
  expected.push_back("b\r");
  expected.push_back("c");
  EXPECT_EQ(expected, names);
  delete tree;
}

TEST_F(T_SpecTree, LaterRuleOverridesMode) {
  SpecTree *tree = TreeOf("/a/*\n!/a\n");
  ASSERT_TRUE(tree != NULL);
  EXPECT_FALSE(tree->IsMatching("/a"));
  EXPECT_FALSE(tree->IsMatching("/a/x"));
  delete tree;

  tree = TreeOf("!/a\n/a/*\n");
  ASSERT_TRUE(tree != NULL);
  EXPECT_TRUE(tree->IsMatching("/a"));
  EXPECT_TRUE(tree->IsMatching("/a/x/y"));
  std::vector<std::string> names;
  EXPECT_EQ(SPEC_READ_FS, ListingOf(tree, "/a", &names));
  delete tree;
}

TEST_F(T_SpecTree, RootRules) {
  SpecTree *tree = TreeOf("/*\n!/tmp\n");
  ASSERT_TRUE(tree != NULL);
  EXPECT_TRUE(tree->IsMatching("/any/deep/path"));
  EXPECT_FALSE(tree->IsMatching("/tmp/x"));
  std::vector<std::string> names;
  EXPECT_EQ(SPEC_READ_FS, ListingOf(tree, "/", &names));
  delete tree;

  tree = TreeOf("!/*\n");
  ASSERT_TRUE(tree != NULL);
  EXPECT_FALSE(tree->IsMatching("/"));
  EXPECT_EQ(-1, ListingOf(tree, "/", &names));
  delete tree;
}

// A rule of 20,000 components, and a second rule that extends it: the
// parse must take memory in proportion to the rules, not to the square of
// their length (that would be some 400 MB here).
TEST_F(T_SpecTree, LongRuleTakesLinearMemory) {
  std::string deep;
  for (unsigned i = 0; i < 20000; ++i) deep += "/d";
  const BoundedRun run = RunBoundedInChild(
      [&deep]() -> std::string {
        SpecTree *tree = TreeOf(deep + "/*\n!" + deep + "/x\n");
        if (tree == NULL) return "no tree";
        std::string answers;
        answers += tree->IsMatching(deep + "/y") ? "y" : "-";
        answers += tree->IsMatching(deep + "/x") ? "x" : "-";
        answers += tree->IsMatching("/e") ? "e" : "-";
        delete tree;
        return answers;
      },
      60 * 1000, 1024 * 1024 * 1024);
  ASSERT_TRUE(run.finished);
  ASSERT_TRUE(run.exited_ok);
  EXPECT_EQ("y--", run.result);
  EXPECT_LT(run.peak_growth_bytes, 64u * 1024 * 1024);
}

TEST_F(T_SpecTree, MissingFile) {
  LogCapture log;
  EXPECT_EQ(NULL, SpecTree::Create("./no-such.spec.txt"));
  EXPECT_TRUE(
      log.Contains(kLogKelvo, "Cannot find specfile at './no-such.spec.txt'"));
}
