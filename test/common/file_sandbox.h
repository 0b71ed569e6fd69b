#ifndef TEST_COMMON_FILE_SANDBOX_H_
#define TEST_COMMON_FILE_SANDBOX_H_

#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "kelvo/prng.h"

// Fixture base for tests that need input files of known sizes.  The dummy
// files are made on first request inside the sandbox and reused; seeded
// content makes every file byte-identical from run to run.
class FileSandbox : public ::testing::Test {
 public:
  explicit FileSandbox(const std::string &sandbox_path)
      : sandbox_path_(sandbox_path) {}

  // Empty when the file cannot be read.
  static std::string GetFileContents(const std::string &path);

 protected:
  const std::string &GetEmptyFile();
  std::string GetSmallFile();
  std::string GetSmallZeroFile();
  std::string GetBigFile();
  std::string GetBigZeroFile();
  std::string GetHugeFile();
  std::string GetHugeZeroFile();

  // tmp_dir may be empty: then only the sandbox is made (or removed).
  void CreateSandbox(const std::string &tmp_dir);
  void RemoveSandbox(const std::string &tmp_dir);

  void CreateRandomBuffer(const size_t size, unsigned char *buffer,
                          Prng *prng);

  // Creates the file of file_size_kb KiB unless *file_path is already set.
  // The greatest seed means zero bytes.
  void LazilyCreateDummyFile(const std::string &sandbox,
                             const size_t file_size_kb,
                             std::string *file_path, const uint64_t seed);

  const std::string sandbox_path_;

 private:
  static const uint64_t kZeroSeed = ~uint64_t(0);

  std::string empty_file_;
  std::string small_file_;
  std::string small_zero_file_;
  std::string big_file_;
  std::string big_zero_file_;
  std::string huge_file_;
  std::string huge_zero_file_;
};

#endif  // TEST_COMMON_FILE_SANDBOX_H_
