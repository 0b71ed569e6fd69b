#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "kelvo/util/file_guard.h"
#include "kelvo/util/posix.h"

class T_FileGuard : public ::testing::Test {
 protected:
  static const std::string sandbox;

  void SetUp() {
    ASSERT_TRUE(MkdirDeep(sandbox, 0700)) << "failed to create sandbox";
  }
  void TearDown() {
    ASSERT_TRUE(RemoveTree(sandbox)) << "failed to remove sandbox";
  }

  // Each call yields a new, existing, empty file.
  std::string GetFilename() const {
    const std::string path = CreateTempPath(sandbox + "/catalog", 0600);
    CheckEmpty(path);
    CheckExistence(path);
    return path;
  }

 private:
  void CheckEmpty(const std::string &path) const {
    ASSERT_FALSE(path.empty());
  }
  void CheckExistence(const std::string &path) const {
    ASSERT_TRUE(FileExists(path));
  }
};

const std::string T_FileGuard::sandbox = "./kelvo_ut_unlink_guard";

TEST_F(T_FileGuard, Initialize) {
  EXPECT_TRUE(DirectoryExists(sandbox));
}

TEST_F(T_FileGuard, SimpleUnlink) {
  const std::string path = GetFilename();
  {
    UnlinkGuard guard(path);
    EXPECT_EQ(path, guard.path());
    ASSERT_TRUE(FileExists(path));
    EXPECT_TRUE(guard.IsEnabled());
  }
  EXPECT_FALSE(FileExists(path));
}

TEST_F(T_FileGuard, UnlinkDisable) {
  const std::string path = GetFilename();
  {
    UnlinkGuard guard(path);
    EXPECT_EQ(path, guard.path());
    ASSERT_TRUE(FileExists(path));
    EXPECT_TRUE(guard.IsEnabled());
    guard.Disable();
    ASSERT_TRUE(FileExists(path));
    EXPECT_FALSE(guard.IsEnabled());
  }
  EXPECT_TRUE(FileExists(path));
  unlink(path.c_str());
  EXPECT_FALSE(FileExists(path));
}

TEST_F(T_FileGuard, UnlinkReenable) {
  const std::string path = GetFilename();
  {
    UnlinkGuard guard(path);
    EXPECT_EQ(path, guard.path());
    ASSERT_TRUE(FileExists(path));
    EXPECT_TRUE(guard.IsEnabled());
    guard.Disable();
    ASSERT_TRUE(FileExists(path));
    EXPECT_FALSE(guard.IsEnabled());
    guard.Enable();
    ASSERT_TRUE(FileExists(path));
    EXPECT_TRUE(guard.IsEnabled());
  }
  EXPECT_FALSE(FileExists(path));
}

TEST_F(T_FileGuard, MultipleUnlinkGuards) {
  const std::string p1 = GetFilename();
  const std::string p2 = GetFilename();
  const std::string p3 = GetFilename();
  const std::string p4 = GetFilename();
  const std::string p5 = GetFilename();
  ASSERT_TRUE(FileExists(p1));
  ASSERT_TRUE(FileExists(p2));
  ASSERT_TRUE(FileExists(p3));
  ASSERT_TRUE(FileExists(p4));
  ASSERT_TRUE(FileExists(p5));
  {
    UnlinkGuard g1(p1);
    UnlinkGuard g2(p2);
    {
      UnlinkGuard g4(p4);
      {
        UnlinkGuard g5(p5);
      }
      EXPECT_FALSE(FileExists(p5));
      EXPECT_TRUE(FileExists(p4));
    }
    EXPECT_FALSE(FileExists(p4));
    EXPECT_TRUE(FileExists(p1));
    EXPECT_TRUE(FileExists(p2));
    EXPECT_TRUE(FileExists(p3));

    UnlinkGuard g3(p3);
    EXPECT_TRUE(FileExists(p1));
    EXPECT_TRUE(FileExists(p2));
    EXPECT_TRUE(FileExists(p3));
  }
  EXPECT_FALSE(FileExists(p1));
  EXPECT_FALSE(FileExists(p2));
  EXPECT_FALSE(FileExists(p3));
}

TEST_F(T_FileGuard, UnlinkDeferredInit) {
  const std::string path = GetFilename();
  ASSERT_TRUE(FileExists(path));
  {
    UnlinkGuard guard;
    EXPECT_FALSE(guard.IsEnabled());
    EXPECT_EQ("", guard.path());
    EXPECT_TRUE(FileExists(path));
    guard.Set(path);
    EXPECT_TRUE(guard.IsEnabled());
    EXPECT_EQ(path, guard.path());
    EXPECT_TRUE(FileExists(path));
  }
  EXPECT_FALSE(FileExists(path));
}

TEST_F(T_FileGuard, UnlinkDisabledInit) {
  const std::string path = GetFilename();
  ASSERT_TRUE(FileExists(path));
  {
    UnlinkGuard guard(path, UnlinkGuard::kDisabled);
    EXPECT_FALSE(guard.IsEnabled());
    EXPECT_TRUE(FileExists(path));
  }
  EXPECT_TRUE(FileExists(path));
  ASSERT_TRUE(FileExists(path));
  {
    UnlinkGuard guard(path, UnlinkGuard::kDisabled);
    EXPECT_TRUE(FileExists(path));
    guard.Enable();
    EXPECT_TRUE(guard.IsEnabled());
    EXPECT_TRUE(FileExists(path));
  }
  EXPECT_FALSE(FileExists(path));
}

TEST_F(T_FileGuard, UnlinkExplicitEnabledInit) {
  const std::string path = GetFilename();
  ASSERT_TRUE(FileExists(path));
  {
    UnlinkGuard guard(path, UnlinkGuard::kEnabled);
    EXPECT_TRUE(guard.IsEnabled());
    EXPECT_TRUE(FileExists(path));
    guard.Disable();
    EXPECT_FALSE(guard.IsEnabled());
    EXPECT_TRUE(FileExists(path));
  }
  EXPECT_TRUE(FileExists(path));
  ASSERT_TRUE(FileExists(path));
  {
    UnlinkGuard guard(path, UnlinkGuard::kEnabled);
    EXPECT_TRUE(FileExists(path));
  }
  EXPECT_FALSE(FileExists(path));
}

TEST_F(T_FileGuard, FdGuard) {
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  {
    FdGuard guard(fd);
    EXPECT_EQ(fd, guard.fd());
    EXPECT_NE(-1, fcntl(fd, F_GETFD));
  }
  EXPECT_EQ(-1, fcntl(fd, F_GETFD));
  // An empty guard closes nothing.
  { FdGuard empty; EXPECT_EQ(-1, empty.fd()); }

  // FileGuard closes its stream the same way.
  const std::string path = GetFilename();
  int stream_fd = -1;
  {
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_TRUE(f != NULL);
    stream_fd = fileno(f);
    FileGuard guard(f);
    EXPECT_EQ(f, guard.file());
    EXPECT_NE(-1, fcntl(stream_fd, F_GETFD));
  }
  EXPECT_EQ(-1, fcntl(stream_fd, F_GETFD));
}
