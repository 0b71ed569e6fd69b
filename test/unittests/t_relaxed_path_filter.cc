/*
 * Checks how a relaxed path filter turns rule text into a yes or no for a path, with rules given
 * as strings to Parse or as files loaded by Create. The fixture's helper takes one list of paths
 * that must match and one that must not. The two tests for files that cannot be loaded also
 * inspect the log: they point a global at a local vector and install a capturing log function
 * before they call Create.
 */
#include <gtest/gtest.h>
#include <sys/capability.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/path_filters/relaxed_path_filter.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"

namespace {

// Borrowed pointer to the vector of the test that is capturing. While it is NULL, CaptureLog drops
// the message.
std::vector<std::string> *g_log_lines = NULL;

void CaptureLog(const LogSource /* source */, const int /* mask */,
                const char *msg) {
  if (g_log_lines != NULL) g_log_lines->push_back(msg);
}

}  // anonymous namespace

class T_RelaxedPathFilter : public ::testing::Test {
 protected:
  void ExpectMatching(const std::vector<std::string> &yes,
                      const std::vector<std::string> &no) {
    for (size_t i = 0; i < yes.size(); ++i)
      EXPECT_TRUE(path_filter.IsMatching(yes[i])) << yes[i];
    for (size_t i = 0; i < no.size(); ++i)
      EXPECT_FALSE(path_filter.IsMatching(no[i])) << no[i];
  }

  catalog::RelaxedPathFilter path_filter;
};

TEST_F(T_RelaxedPathFilter, RelaxedPathFilter) {
  path_filter.Parse(
      "# positive\n/usr/include/*\n/bin/bash\n# negatives\n"
      "! /usr/local/bin/*\n");
  EXPECT_TRUE(path_filter.IsValid());
  EXPECT_EQ(6u, path_filter.RuleCount());
  EXPECT_EQ(5u, path_filter.PositiveRuleCount());
  EXPECT_EQ(1u, path_filter.NegativeRuleCount());

  // An added parent matches only itself, so /bin is in but its other child /bin/foo is not.
  ExpectMatching({"/bin/bash", "/bin", "/usr/include/stdio.h", "/usr/include",
                  "/usr"},
                 {"/bin/foo", "/", ""});
  EXPECT_TRUE(path_filter.IsOpposing("/usr/local/bin/foo"));
  EXPECT_TRUE(path_filter.IsOpposing("/usr/local/bin/foo/bar"));
  EXPECT_FALSE(path_filter.IsOpposing("/usr/local/bin"));
  EXPECT_FALSE(path_filter.IsOpposing("/usr/local"));
}

TEST_F(T_RelaxedPathFilter, RelaxedPathFilterSubtrees) {
  path_filter.Parse(
      "# positive\n/software/releases\n/repo/sw/Zumo\n# negatives\n"
      "! /software/releases/misc\n! /software/releases/experimental/misc\n");
  EXPECT_TRUE(path_filter.IsValid());
  // A positive rule covers its subtree except where a negative rule cuts a part out: experimental
  // stays in although experimental/misc is out. Matches end at a path component, hence releasesX
  // fails.
  ExpectMatching(
      {"/software", "/software/releases", "/software/releases/v1",
       "/software/releases/experimental", "/repo/sw/Zumo",
       "/repo/sw/Zumo/Quillbox", "/repo", "/repo/sw"},
      {"/software/apps", "/software/releases/misc",
       "/software/releases/misc/external",
       "/software/releases/experimental/misc",
       "/software/releases/experimental/misc/foo", "/repo/sw/Other",
       "/software/releasesX"});
}

TEST_F(T_RelaxedPathFilter, RelaxedPathFilterTrailingSlash) {
  path_filter.Parse("# positive:\n/usr/bin/\n# negative:\n! *.exe/\n"
                    "! /usr/misc/\n");
  EXPECT_TRUE(path_filter.IsValid());
  // A rule's trailing slash does not count, so /usr/bin matches without it. The negative *.exe
  // needs no leading slash and also removes what lies below the file.
  ExpectMatching({"/usr/bin", "/usr/bin/bash"},
                 {"/usr/misc", "/usr/bin/zarnex.exe",
                  "/usr/bin/zarnex.exe/inside"});
}

TEST_F(T_RelaxedPathFilter, InvalidRules) {
  const char *texts[] = {"relative/rule\n", "/usr/\\bin\n",
                         "/usr/bin\n!/usr/bin\n",
                         // an ancestor added for a positive rule collides
                         "/usr/bin\n!/usr\n"};
  for (size_t i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i) {
    catalog::RelaxedPathFilter filter;
    EXPECT_FALSE(filter.Parse(texts[i])) << texts[i];
    EXPECT_FALSE(filter.IsValid()) << texts[i];
  }
}

TEST_F(T_RelaxedPathFilter, Parsing) {
  std::string path;
  FILE *file = CreateTempFile("./kelvo-filter", 0600, "w", &path);
  ASSERT_NE(static_cast<FILE *>(NULL), file);
  fprintf(file, "/sw/repo/Zumo\n");
  fclose(file);

  catalog::RelaxedPathFilter *filter =
      catalog::RelaxedPathFilter::Create(path);
  EXPECT_TRUE(filter->IsValid());
  // /sw/repo/Zumo plus its parents /sw/repo and /sw.
  EXPECT_EQ(3u, filter->PositiveRuleCount());
  EXPECT_TRUE(filter->IsMatching("/sw/repo/Zumo"));
  EXPECT_TRUE(filter->IsMatching("/sw/repo/Zumo/Quillbox"));
  EXPECT_TRUE(filter->IsMatching("/sw"));
  EXPECT_FALSE(filter->IsMatching("/usr/bin"));
  delete filter;
  unlink(path.c_str());
}

TEST_F(T_RelaxedPathFilter, MissingFile) {
  std::vector<std::string> lines;
  g_log_lines = &lines;
  SetAltLogFunc(CaptureLog);
  catalog::RelaxedPathFilter *missing =
      catalog::RelaxedPathFilter::Create("./kelvo_ut_no_such_dirtab");
  // Undo the capture before the first ASSERT: a failing one returns at once and would leave the
  // global pointing at a dead vector.
  SetAltLogFunc(NULL);
  g_log_lines = NULL;

  // Create returns an object even when the file is absent, so callers learn of the failure from
  // IsValid.
  ASSERT_NE(static_cast<catalog::RelaxedPathFilter *>(NULL), missing);
  EXPECT_FALSE(missing->IsValid());
  EXPECT_EQ(0u, missing->RuleCount());
  EXPECT_FALSE(missing->IsMatching("/usr"));
  delete missing;
  ASSERT_EQ(1u, lines.size());
  EXPECT_EQ("Cannot find dirtab at './kelvo_ut_no_such_dirtab'", lines[0]);
}

// Exit codes of the child in UnreadableFile.
enum { kChildOk = 0, kChildNoDrop, kChildValid, kChildLog };

TEST_F(T_RelaxedPathFilter, UnreadableFile) {
  const std::string path = "./kelvo_ut_unreadable_dirtab";
  FILE *file = fopen(path.c_str(), "w");
  ASSERT_NE(static_cast<FILE *>(NULL), file);
  fprintf(file, "/usr/bin\n");
  fclose(file);
  ASSERT_EQ(0, chmod(path.c_str(), 0));

  // Dropped capabilities stay dropped for the process, so this happens in a child and later tests
  // keep theirs.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Without capabilities even root must honour the file's mode.
    cap_t none = cap_init();
    // Failures recorded by gtest in the child would not reach the parent, so results travel as
    // exit codes. _exit also avoids flushing stdio buffers copied from the parent.
    if (none == NULL || cap_set_proc(none) != 0) _exit(kChildNoDrop);
    cap_free(none);
    std::vector<std::string> lines;
    g_log_lines = &lines;
    SetAltLogFunc(CaptureLog);
    catalog::RelaxedPathFilter *filter =
        catalog::RelaxedPathFilter::Create(path);
    SetAltLogFunc(NULL);
    if (filter->IsValid() || filter->RuleCount() != 0) _exit(kChildValid);
    const std::string expected =
        "Cannot open dirtab for reading at '" + path + "' (errno: " +
        std::to_string(EACCES) + ")";
    if (lines.size() != 1 || lines[0] != expected) _exit(kChildLog);
    delete filter;
    _exit(kChildOk);
  }
  int status = -1;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  unlink(path.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(kChildOk, WEXITSTATUS(status));
}
