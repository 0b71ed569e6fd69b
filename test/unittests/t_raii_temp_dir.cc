/*
 * Checks that a RaiiTempDir lives from Create until its owner destroys it, whether the directory
 * was filled or already removed in between, and that a failed Create shows up as an invalid
 * pointer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>

#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/raii_temp_dir.h"

static inline bool DirExists(const std::string &dir) {
  struct stat info;
  return stat(dir.c_str(), &info) == 0;
}

TEST(T_RaiiTempDir, Basic) {
  UniquePtr<RaiiTempDir> temp_dir(
      RaiiTempDir::Create(GetCurrentWorkingDirectory() + "/test_dir"));
  ASSERT_TRUE(temp_dir.IsValid());
  // A copy, because the path is still needed after Destroy has deleted the object.
  const std::string path = temp_dir->dir();
  ASSERT_TRUE(DirExists(path));
  // the destructor takes the content with it
  ASSERT_TRUE(MkdirDeep(path + "/sub/dir", 0700));
  CreateFile(path + "/sub/file", 0600);
  temp_dir.Destroy();
  ASSERT_FALSE(DirExists(path));
}

TEST(T_RaiiTempDir, DeletedExternally) {
  UniquePtr<RaiiTempDir> temp_dir(
      RaiiTempDir::Create(GetCurrentWorkingDirectory() + "/test_dir"));
  ASSERT_TRUE(temp_dir.IsValid());
  const std::string path = temp_dir->dir();
  // The destructor at the end of the test then meets a path that is gone.
  RemoveTree(path);
  ASSERT_FALSE(DirExists(path));
}

TEST(T_RaiiTempDir, CreateFails) {
  UniquePtr<RaiiTempDir> temp_dir(RaiiTempDir::Create("/no/such/dir/x"));
  ASSERT_FALSE(temp_dir.IsValid());
}
