/*
 * Compares the parent process lookup with getppid() and checks that the executable search finds
 * common tools but gives an empty path for an unknown name, a relative path or an empty string.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "test/common/testutil.h"

TEST(T_TestUtilities, GetParentPid) {
  const pid_t pid = getpid();
  const pid_t ppid = getppid();
  ASSERT_GT(pid, 1);
  ASSERT_GT(ppid, 0);
  EXPECT_EQ(ppid, GetParentPid(pid));
}

TEST(T_TestUtilities, GetExecutablePath) {
  EXPECT_FALSE(GetExecutablePath("cat").empty());
  EXPECT_FALSE(GetExecutablePath("grep").empty());
  EXPECT_FALSE(GetExecutablePath("ls").empty());
  EXPECT_TRUE(GetExecutablePath("foobar1234renem").empty());
  EXPECT_TRUE(GetExecutablePath("test/foo").empty());
  EXPECT_TRUE(GetExecutablePath("../foo/bar").empty());
  EXPECT_TRUE(GetExecutablePath("").empty());
}
