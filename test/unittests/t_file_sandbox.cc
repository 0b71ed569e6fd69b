#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/prng.h"
#include "kelvo/util/posix.h"
#include "test/common/file_sandbox.h"

class T_FileSandbox : public FileSandbox {
 public:
  static const std::string sandbox_path;

  T_FileSandbox() : FileSandbox(sandbox_path) {}

 protected:
  virtual void SetUp() { CreateSandbox(sandbox_path); }
  virtual void TearDown() { RemoveSandbox(sandbox_path); }

  shash::Any HashFile(const std::string &path) const {
    shash::Any hash(shash::kSha1);
    HashFileInternal(path, &hash);
    return hash;
  }

  void CheckFile(const std::string &path, const int64_t size,
                 const char *sha1) {
    EXPECT_EQ(size, GetFileSize(path));
    EXPECT_EQ(sha1, HashFile(path).ToString());
  }

 private:
  void HashFileInternal(const std::string &path, shash::Any *hash) const {
    ASSERT_TRUE(shash::HashFile(path, hash)) << "failed to hash file: " << path;
  }
};

const std::string T_FileSandbox::sandbox_path = "./kelvo_ut_filesandbox";

TEST_F(T_FileSandbox, SandboxCreation) {
  EXPECT_TRUE(DirectoryExists(T_FileSandbox::sandbox_path));
}

TEST_F(T_FileSandbox, CreateRandomBufferMethod) {
  const size_t size = 10485760;
  unsigned char *buffer = static_cast<unsigned char *>(malloc(size));
  ASSERT_TRUE(buffer != NULL);
  memset(buffer, 0, size);
  Prng prng;
  prng.InitSeed(27);
  CreateRandomBuffer(size, buffer, &prng);
  size_t zeros = 0;
  for (size_t i = 0; i < size; ++i) zeros += (buffer[i] == 0);
  free(buffer);
  EXPECT_EQ(41207U, zeros);
}

TEST_F(T_FileSandbox, EmptyFile) {
  const std::string path = GetEmptyFile();
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(0, GetFileSize(path)) << "empty file was not empty";
}

TEST_F(T_FileSandbox, SmallFile) {
  const std::string path = GetSmallFile();
  EXPECT_EQ(51200, GetFileSize(path)) << "small file size does not match";
  EXPECT_EQ("e86f148ca3a9a1ad9cf19979548e61c38bfa1384",
            HashFile(path).ToString());
}

TEST_F(T_FileSandbox, SmallZeroFile) {
  CheckFile(GetSmallZeroFile(), 51200,
            "7188972f71aee4c62669330ff7776e48094b4d9d");
}

TEST_F(T_FileSandbox, BigFile) {
  const std::string path = GetBigFile();
  EXPECT_EQ(4194304, GetFileSize(path)) << "big file size does not match";
  EXPECT_EQ("59107e4c69e7687499423d3d85154fdba9cd8161",
            HashFile(path).ToString());
}

TEST_F(T_FileSandbox, BigZeroFile) {
  CheckFile(GetBigZeroFile(), 4194304,
            "2bccbd2f38f15c13eb7d5a89fd9d85f595e23bc3");
}

TEST_F(T_FileSandbox, HugeFileSlow) {
  const std::string path = GetHugeFile();
  EXPECT_EQ(104857600, GetFileSize(path)) << "huge file size does not match";
  EXPECT_EQ("e09bdb4354db2ac46309130ee91ad7c4131f29ea",
            HashFile(path).ToString());
}

TEST_F(T_FileSandbox, HugeZeroFileSlow) {
  CheckFile(GetHugeZeroFile(), 104857600,
            "2c2ceccb5ec5574f791d45b63c940cff20550f9a");
}

// A second request hands out the same file without writing it again.
TEST_F(T_FileSandbox, DummyFilesAreMadeOnce) {
  const std::string path = GetSmallFile();
  ASSERT_TRUE(SafeWriteToFile("changed", path, 0600));
  EXPECT_EQ(path, GetSmallFile());
  EXPECT_EQ("changed", GetFileContents(path));
  EXPECT_NE(path, GetSmallZeroFile());

  const std::string zeros = GetFileContents(GetBigZeroFile());
  EXPECT_EQ(std::string(4194304, '\0'), zeros);
  EXPECT_EQ("", GetFileContents(sandbox_path_ + "/no_such_file"));
}
