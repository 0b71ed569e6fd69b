/*
 * Tests two Env functions that depend on the state of the process and the system. The session
 * directory is found by resolving a marker link, whose path the test redirects into a temporary
 * directory. Capabilities are dropped in a forked child, which reports by exit code, and are read
 * back from /proc.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelvo/publish/except.h"
#include "kelvo/publish/repository_env.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

// The hex value of a "Cap...:" line of /proc/self/status; -1 if missing.
long long ReadCapabilityMask(const std::string &name) {
  FILE *f = fopen("/proc/self/status", "r");
  if (f == NULL) return -1;
  long long result = -1;
  std::string line;
  while (GetLineFile(f, &line)) {
    // The colon belongs to the match, so the number starts at name.size() + 1; strtoll skips the
    // blank space before it.
    if (HasPrefix(line, name + ":", false)) {
      result = strtoll(line.c_str() + name.size() + 1, NULL, 16);
      break;
    }
  }
  fclose(f);
  return result;
}

}  // anonymous namespace

TEST(T_Env, GetEnterSessionDir) {
  // The test environment is no enter session.
  EXPECT_EQ("", Env::GetEnterSessionDir());

  const std::string base =
      CreateTempDir(GetCurrentWorkingDirectory() + "/enter");
  ASSERT_FALSE(base.empty());
  const std::string marker = base + "/.kelvoenter";
  SystemPathsGuard guard;
  GetSystemPaths()->enter_marker = marker;
  EXPECT_EQ("", Env::GetEnterSessionDir());

  // The marker links, through another link, to the session directory.
  ASSERT_EQ(0, mkdir((base + "/session").c_str(), 0700));
  ASSERT_EQ(0, mkdir((base + "/session/root").c_str(), 0700));
  ASSERT_EQ(0, symlink("session", (base + "/via").c_str()));
  ASSERT_EQ(0, symlink((base + "/via/root").c_str(), marker.c_str()));
  // The result has both links resolved, so "via" is gone. The base is resolved as well, since the
  // working directory may itself be reached through a link.
  EXPECT_EQ(ResolvePath(base) + "/session/root", Env::GetEnterSessionDir());

  // A regular file is no marker.
  ASSERT_EQ(0, unlink(marker.c_str()));
  CreateFile(marker, 0600);
  EXPECT_EQ("", Env::GetEnterSessionDir());
}

TEST(T_Env, DropCapabilities) {
  const bool had_capabilities = ReadCapabilityMask("CapPrm") > 0;
  // Dropping is done in a child because it lasts for the life of a process and would affect the
  // tests that follow.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    try {
      Env::DropCapabilities();
    } catch (const EPublish &e) {
      fprintf(stderr, "%s\n", e.msg().c_str());
      _exit(2);
    }
    const bool cleared = (ReadCapabilityMask("CapEff") == 0) &&
                         (ReadCapabilityMask("CapPrm") == 0);
    // Exit code 0 means both masks are empty, 1 that one is not, 2 that the call threw. _exit
    // keeps the child from running the exit handlers inherited from the test program.
    _exit(cleared ? 0 : 1);
  }
  EXPECT_EQ(0, WaitForChild(pid));
  // The parent keeps what it had.
  EXPECT_EQ(had_capabilities, ReadCapabilityMask("CapPrm") > 0);
}

}  // namespace publish
