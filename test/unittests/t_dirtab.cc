/*
 * Checks tables of path rules that are parsed from text, one rule per line, with a leading
 * exclamation mark for negative rules. A path matches if a positive rule fits and no negative rule
 * does; it is opposed if a negative rule fits, whatever the positive rules say. Most tests go
 * through the one table in the fixture: ExpectParsed fills it and checks the counts, then
 * ExpectMatching and ExpectOpposing query it, so parsing has to come first.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "kelvo/path_filters/dirtab.h"

namespace {

// Expected state of the whole table after a parse; rules is the sum of positive and negative.
struct ParseCase {
  const char *name;
  std::string text;
  bool valid;
  size_t rules;
  size_t positive;
  size_t negative;
};

}  // anonymous namespace

class T_Dirtab : public ::testing::Test {
 protected:
  // Parse adds to what the table already holds, so the counts in c must include the rules of
  // earlier calls in the same test.
  void ExpectParsed(const ParseCase &c) {
    dirtab.Parse(c.text);
    EXPECT_EQ(c.valid, dirtab.IsValid()) << c.name;
    EXPECT_EQ(c.rules, dirtab.RuleCount()) << c.name;
    EXPECT_EQ(c.positive, dirtab.PositiveRuleCount()) << c.name;
    EXPECT_EQ(c.negative, dirtab.NegativeRuleCount()) << c.name;
  }

  void ExpectMatching(const std::vector<std::string> &yes,
                      const std::vector<std::string> &no) {
    for (size_t i = 0; i < yes.size(); ++i)
      EXPECT_TRUE(dirtab.IsMatching(yes[i])) << yes[i];
    for (size_t i = 0; i < no.size(); ++i)
      EXPECT_FALSE(dirtab.IsMatching(no[i])) << no[i];
  }

  void ExpectOpposing(const std::vector<std::string> &yes,
                      const std::vector<std::string> &no) {
    for (size_t i = 0; i < yes.size(); ++i)
      EXPECT_TRUE(dirtab.IsOpposing(yes[i])) << yes[i];
    for (size_t i = 0; i < no.size(); ++i)
      EXPECT_FALSE(dirtab.IsOpposing(no[i])) << no[i];
  }

  // googletest builds a new fixture for each test, so each one starts with an empty table.
  catalog::Dirtab dirtab;
};

// Each row parses into a table of its own.
TEST_F(T_Dirtab, ParseRuleTexts) {
  // A negation without a pattern is ignored rather than an error. A bad line makes the table
  // invalid and is not counted, while good lines still are: a lone slash followed by /usr/local
  // leaves an invalid table with one positive rule.
  const ParseCase cases[] = {
      {"empty", "", true, 0, 0, 0},
      {"comments", "# this is a comment\n #this as well.\n # and this also\n",
       true, 0, 0, 0},
      {"blank lines", "  \n\n    \n", true, 0, 0, 0},
      {"lone negation", "!\n  !  \n", true, 0, 0, 0},
      {"simple", "/lib/rule/*\n /lib/elur\n/lib/rule/?? \n", true, 3, 3, 0},
      {"negative", "!/lib/rule/*\n !/lib/rule/.svn\n !  /lib/rule/??\n", true,
       3, 0, 3},
      {"mixed, no final newline",
       "# these are simple rules:\n/lib/rule/*\n/lib/elur\n\n"
       "# these as well:\n! /lib/rule/??\n ! */.git",
       true, 4, 2, 2},
      {"tabs around a pattern", "\t/usr/lib\t\n!\t*.o \t\n", true, 2, 1, 1},
      {"bad escape", "# escaping a non-special character...\n! /usr/\\bin\n",
       false, 0, 0, 0},
      {"relative positive",
       "# positive rules must be absolute!\n/usr/local\nhallo/welt.txt\n",
       false, 1, 1, 0},
      {"invalid line keeps later rules", "/\n/usr/local\n", false, 1, 1, 0},
      {"contradiction", "# positive:\n/usr/bin/*\n\n# negative:\n!/usr/bin/*",
       false, 2, 1, 1},
      {"contradiction up to a trailing slash", "/usr/bin\n!/usr/bin/\n", false,
       2, 1, 1},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // Hides the fixture's table; without a new one per row the counts would add up.
    catalog::Dirtab dirtab;
    EXPECT_EQ(cases[i].valid, dirtab.Parse(cases[i].text)) << cases[i].name;
    EXPECT_EQ(cases[i].valid, dirtab.IsValid()) << cases[i].name;
    EXPECT_EQ(cases[i].rules, dirtab.RuleCount()) << cases[i].name;
    EXPECT_EQ(cases[i].positive, dirtab.PositiveRuleCount()) << cases[i].name;
    EXPECT_EQ(cases[i].negative, dirtab.NegativeRuleCount()) << cases[i].name;
  }
}

TEST_F(T_Dirtab, Initialize) {
  EXPECT_TRUE(dirtab.IsValid());
  ExpectParsed({"empty", "", true, 0, 0, 0});
  EXPECT_FALSE(dirtab.IsMatching("/usr"));
  EXPECT_FALSE(dirtab.IsOpposing("/usr"));
}

TEST_F(T_Dirtab, MatchWithPositiveRulesOnly) {
  ExpectParsed({"positive",
                "# these are positive rules:\n/usr/*\n/usr/local/*\n\n", true,
                2, 2, 0});
  // A star stays within one path component here, so /usr/local/bin/x86 is one level too deep for
  // both rules.
  ExpectMatching({"/usr/local", "/usr/bin", "/usr/local/lib", "/usr/local/bin"},
                 {"/usr", "usr", "/usr/local/bin/x86", ""});
}

TEST_F(T_Dirtab, MatchWithNegativeRulesOnly) {
  ExpectParsed({"negative",
                "# these are negative rules:\n! /usr/*\n! /usr/local/*\n\n",
                true, 2, 0, 2});
  // Negative rules only take away from positive ones; alone they match nothing, not even paths
  // they do not name, such as /var/spool.
  ExpectMatching({}, {"/usr", "/usr/lib", "/usr/local", "/var/spool",
                      "/usr/local/lib"});
}

TEST_F(T_Dirtab, MatchWithPositiveAndNegativeRules) {
  ExpectParsed({"both",
                "# these are positive rules:\n/usr/*\n/usr/local/*\n\n"
                "# these are negative rules:\n! /usr/.svn\n! /usr/local/.git\n"
                "! /usr/local/.svn\n ! /usr/local/x86*\n",
                true, 6, 2, 4});
  // /usr/.git matches because the .git rule covers only the one below /usr/local. The pattern x86*
  // excludes both x86 and x86_64, since the star may stand for nothing.
  ExpectMatching({"/usr/local", "/usr/bin", "/usr/svn", "/usr/.git",
                  "/usr/local/lib", "/usr/local/bin", "/usr/local/git",
                  "/usr/local/svn"},
                 {"/usr", "usr", "/usr/local/bin/x86", "/usr/.svn",
                  "/usr/local/.svn", "/usr/local/.git", "/usr/local/x86",
                  "/usr/local/x86_64"});
}

TEST_F(T_Dirtab, OpposingMatches) {
  ExpectParsed({"opposing",
                "# positive:\n/usr/*\n/usr/local/*\n/foo/*\n\n"
                "# negative:\n!/usr/bi?\n!/foo/b*\n!/foo/.svn\n",
                true, 6, 3, 3});
  // A question mark needs exactly one character other than a slash: /usr/bin fits bi?, but
  // /usr/bi, /usr/binary and /usr/bi/ do not.
  ExpectOpposing({"/usr/bin", "/usr/bit", "/usr/bip", "/foo/bin", "/foo/b",
                  "/foo/bar", "/foo/ball", "/foo/.svn"},
                 {"usr/bin", "usr/bit", "/usr/bi", "/usr/binary", "/usr/bi/",
                  "/foo/hallo", "/foo/hallo/welt", "/foo/hallo.welt",
                  "/foo/.git"});
  EXPECT_FALSE(dirtab.IsMatching("/usr/bin"));
  EXPECT_TRUE(dirtab.IsMatching("/usr/local"));
}

TEST_F(T_Dirtab, MultiDirectoryWildcardsInNegativeRules) {
  ExpectParsed({"multi",
                "# positive:\n/usr/bin/*\n/usr/include/*\n\n"
                "# negative:\n! *.exe\n! */include/*.hpp\n",
                true, 4, 2, 2});
  // The pattern *.exe is anchored at the end and so does not catch quorb.exe.bak.
  ExpectMatching({"/usr/bin/bash", "/usr/include/stdio.h", "/usr/include/",
                  "/usr/bin/quorb.exe.bak"},
                 {"/usr/include/random.hpp", "/usr/bin/quorb.exe"});
  ExpectOpposing({"/usr/bin/bash.exe", "/usr/bin/foo.exe",
                  "/usr/local/include/bar.exe", "/usr/include/foo/bar.exe",
                  "/root/include/stdio.hpp", "/root/include/tr1/stdio.hpp"},
                 {"/usr/bin/sh", "/usr/include/stdio.h", "/var/log/messages",
                  "/usr/local/src/test.h", "/usr/local/src/test.hpp"});
}

TEST_F(T_Dirtab, ParseAppendsAndRevalidates) {
  ExpectParsed({"first", "/usr/*\n", true, 1, 1, 0});
  // A contradiction with a rule of an earlier parse counts as well.
  ExpectParsed({"second", "!/usr/*\n", false, 2, 1, 1});
}

TEST_F(T_Dirtab, ParseFromFile) {
  FILE *file = tmpfile();
  ASSERT_NE(static_cast<FILE *>(NULL), file);
  const std::string text = "# rules\n/usr/*\n! /usr/bi?";
  ASSERT_EQ(text.size(), fwrite(text.data(), 1, text.size(), file));
  // Writing left the position at the end of the file; reading has to start at the front.
  rewind(file);
  EXPECT_TRUE(dirtab.Parse(file));
  // Parse leaves the stream open; closing it is up to the caller and also removes the temporary
  // file.
  fclose(file);
  EXPECT_EQ(2u, dirtab.RuleCount());
  EXPECT_TRUE(dirtab.IsMatching("/usr/lib"));
  EXPECT_FALSE(dirtab.IsMatching("/usr/bin"));
}

TEST_F(T_Dirtab, CreateFromFile) {
  const std::string path = "./kelvo_ut_dirtab_rules";
  FILE *file = fopen(path.c_str(), "w");
  ASSERT_NE(static_cast<FILE *>(NULL), file);
  fprintf(file, "/usr/*\n! /usr/bi?\nrelative\n");
  fclose(file);

  catalog::Dirtab *from_file = catalog::Dirtab::Create(path);
  // Create has already read the file, so it can go before the checks; the same path then serves as
  // the missing file below.
  unlink(path.c_str());
  ASSERT_NE(static_cast<catalog::Dirtab *>(NULL), from_file);
  // the relative positive rule spoils the table but the others stay
  EXPECT_FALSE(from_file->IsValid());
  EXPECT_EQ(1u, from_file->PositiveRuleCount());
  EXPECT_EQ(1u, from_file->NegativeRuleCount());
  EXPECT_TRUE(from_file->IsMatching("/usr/lib"));
  EXPECT_FALSE(from_file->IsMatching("/usr/bin"));
  delete from_file;

  // A missing file gives an invalid, empty table instead of NULL, and the caller still has to
  // delete it.
  catalog::Dirtab *missing = catalog::Dirtab::Create(path);
  EXPECT_FALSE(missing->IsValid());
  EXPECT_EQ(0u, missing->RuleCount());
  delete missing;
}
