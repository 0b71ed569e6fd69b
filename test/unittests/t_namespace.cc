#include <gtest/gtest.h>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "kelvo/util/namespace.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

class T_Namespace : public ::testing::Test {
 protected:
  virtual void SetUp() { ns_features_ = CheckNamespaceFeatures(); }
  virtual void TearDown() {}

  int WaitForChild(pid_t pid) {
    int status;
    int retval;
    do {
      retval = waitpid(pid, &status, 0);
    } while (retval < 0 && errno == EINTR);
    assert(retval >= 0);
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return -1;
  }

  bool Has(int features) const {
    return (ns_features_ & features) == features;
  }

  int ns_features_;
};

// Each reported feature is one that a child can use, and each one a child
// can use is reported. As in the check itself, a user namespace comes first
// where there is one, so that an unprivileged process may try the others.
TEST_F(T_Namespace, Check) {
  EXPECT_EQ(access("/proc/self/ns/user", F_OK) == 0,
            Has(kNsFeatureUserAvailable));
  if (!Has(kNsFeatureUserAvailable)) EXPECT_FALSE(Has(kNsFeatureUserEnabled));

  const int features[] = {kNsFeatureUserEnabled, kNsFeatureMount,
                          kNsFeaturePid};
  for (unsigned i = 0; i < sizeof(features) / sizeof(features[0]); ++i) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      const bool in_user_ns = Has(kNsFeatureUserEnabled) &&
                              (CreateUserNamespace(0, 0) == kFailNsOk);
      bool usable = false;
      if (features[i] == kNsFeatureUserEnabled) usable = in_user_ns;
      if (features[i] == kNsFeatureMount) usable = CreateMountNamespace();
      if (features[i] == kNsFeaturePid) usable = (unshare(CLONE_NEWPID) == 0);
      _exit(usable ? 0 : 1);
    }
    const int status = WaitForChild(pid);
    ASSERT_GE(status, 0);
    EXPECT_EQ(Has(features[i]), status == 0) << "feature " << features[i];
  }
  // The answer does not change from one call to the next.
  EXPECT_EQ(ns_features_, CheckNamespaceFeatures());
}

TEST_F(T_Namespace, User) {
  if (!Has(kNsFeatureUserEnabled)) return;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    EXPECT_EQ(kFailNsOk, CreateUserNamespace(0, 0));
    EXPECT_EQ(uid_t(0), geteuid());
    EXPECT_EQ(uid_t(0), getuid());
    EXPECT_EQ(gid_t(0), getegid());
    EXPECT_EQ(gid_t(0), getgid());
    EXPECT_EQ(kFailNsOk, CreateUserNamespace(uid, gid));
    EXPECT_EQ(uid, geteuid());
    EXPECT_EQ(gid, getegid());
    // No exit(): the static destructors of this forked copy of a
    // multi-threaded program must not run.
    fflush(NULL);
    _exit(::testing::Test::HasFailure());
  }
  EXPECT_EQ(0, WaitForChild(pid));
}

// As root every mapping is allowed; an ordinary user may only map itself,
// which is the case that matters for unprivileged callers.
TEST_F(T_Namespace, UserUnprivileged) {
  if (!Has(kNsFeatureUserEnabled) || geteuid() != 0) return;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    // As a program started by that user would be; a uid change leaves the
    // process's /proc entries owned by root.
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (CreateUserNamespace(0, 0) != kFailNsOk) _exit(3);
    if (geteuid() != 0 || getegid() != 0) _exit(4);
    if (CreateUserNamespace(1000, 1000) != kFailNsOk) _exit(5);
    if (geteuid() != 1000 || getegid() != 1000) _exit(6);
    _exit(0);
  }
  EXPECT_EQ(0, WaitForChild(pid));
}

TEST_F(T_Namespace, UserMount) {
  if (!Has(kNsFeatureMount | kNsFeatureUserEnabled)) return;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string cwd = GetCurrentWorkingDirectory();
    EXPECT_EQ(kFailNsOk, CreateUserNamespace(0, 0));
    EXPECT_TRUE(CreateMountNamespace());
    EXPECT_EQ(cwd, GetCurrentWorkingDirectory());
    EXPECT_TRUE(MkdirDeep("A/foo", kPrivateDirMode));
    EXPECT_TRUE(MkdirDeep("B", kPrivateDirMode));
    EXPECT_FALSE(DirectoryExists("B/foo"));
    EXPECT_TRUE(BindMount("A", "B"));
    EXPECT_TRUE(DirectoryExists("B/foo"));
    // No exit(): the static destructors of this forked copy of a
    // multi-threaded program must not run.
    fflush(NULL);
    _exit(::testing::Test::HasFailure());
  }
  EXPECT_EQ(0, WaitForChild(pid));
  // The bind mount stays inside the child's namespace.
  EXPECT_FALSE(DirectoryExists("B/foo"));
}

TEST_F(T_Namespace, UserMountPid) {
  if (!Has(kNsFeatureMount | kNsFeatureUserEnabled | kNsFeaturePid)) return;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd_parent = -1;
    EXPECT_EQ(kFailNsOk, CreateUserNamespace(0, 0));
    EXPECT_TRUE(CreateMountNamespace());
    EXPECT_TRUE(CreatePidNamespace(&fd_parent));
    char procpid[128];
    const ssize_t len = readlink("/proc/self", procpid, sizeof(procpid) - 1);
    procpid[(len < 0) ? 0 : len] = '\0';
    EXPECT_EQ(StringifyInt(getpid()), std::string(procpid));
    EXPECT_EQ(1, getpid());
    pid_t anchor_pid = 0, init_pid = 0;
    EXPECT_EQ(4, SafeRead(fd_parent, &anchor_pid, sizeof(pid_t)));
    EXPECT_EQ(4, SafeRead(fd_parent, &init_pid, sizeof(pid_t)));
    close(fd_parent);
    EXPECT_GT(anchor_pid, 1);
    EXPECT_GT(init_pid, 1);
    // No exit(): the static destructors of this forked copy of a
    // multi-threaded program must not run.
    fflush(NULL);
    _exit(::testing::Test::HasFailure());
  }
  EXPECT_EQ(0, WaitForChild(pid));

  // The exit status of process 1 reaches the forking parent.
  const pid_t pid_fail = fork();
  ASSERT_GE(pid_fail, 0);
  if (pid_fail == 0) {
    int fd_parent = -1;
    if (CreateUserNamespace(0, 0) != kFailNsOk) _exit(2);
    if (!CreateMountNamespace()) _exit(3);
    if (!CreatePidNamespace(&fd_parent)) _exit(4);
    _exit(getpid() == 1 ? 42 : 5);
  }
  EXPECT_EQ(42, WaitForChild(pid_fail));
}
