/*
 * Gives tests a directory with dummy files that are made on first request. Each getter hands its
 * own path member to LazilyCreateDummyFile, which fills it once; later calls return the stored
 * path. CreateSandbox has to run before the first getter, because the files are created inside the
 * sandbox directory. Failures are recorded through GoogleTest assertions, which leave only the
 * function they stand in.
 */
#include "test/common/file_sandbox.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

const std::string &FileSandbox::GetEmptyFile() {
  // Size 0 means the write loop never runs, so the seed has no effect on this file.
  LazilyCreateDummyFile(sandbox_path_, 0, &empty_file_, 42);
  return empty_file_;
}

std::string FileSandbox::GetSmallFile() {
  LazilyCreateDummyFile(sandbox_path_, 50, &small_file_, 314);
  return small_file_;
}

std::string FileSandbox::GetSmallZeroFile() {
  LazilyCreateDummyFile(sandbox_path_, 50, &small_zero_file_, kZeroSeed);
  return small_zero_file_;
}

std::string FileSandbox::GetBigFile() {
  // Sizes are in KiB: 4 * 1024 of them make 4 MiB.
  LazilyCreateDummyFile(sandbox_path_, 4 * 1024, &big_file_, 1337);
  return big_file_;
}

std::string FileSandbox::GetBigZeroFile() {
  LazilyCreateDummyFile(sandbox_path_, 4 * 1024, &big_zero_file_, kZeroSeed);
  return big_zero_file_;
}

std::string FileSandbox::GetHugeFile() {
  LazilyCreateDummyFile(sandbox_path_, 100 * 1024, &huge_file_, 1);
  return huge_file_;
}

std::string FileSandbox::GetHugeZeroFile() {
  LazilyCreateDummyFile(sandbox_path_, 100 * 1024, &huge_zero_file_,
                        kZeroSeed);
  return huge_zero_file_;
}

// A missing file, a read error and an empty file all give an empty string. Zero bytes in the
// content are kept.
std::string FileSandbox::GetFileContents(const std::string &path) {
  FILE *file = fopen(path.c_str(), "r");
  if (file == NULL) return "";
  std::string result;
  char buffer[64 * 1024];
  size_t nbytes;
  while ((nbytes = fread(buffer, 1, sizeof(buffer), file)) > 0)
    result.append(buffer, nbytes);
  // fread returns 0 both at the end and on an error; the stream must be asked which it was before
  // it is closed.
  const bool failed = ferror(file);
  fclose(file);
  return failed ? "" : result;
}

void FileSandbox::CreateSandbox(const std::string &tmp_dir) {
  ASSERT_TRUE(MkdirDeep(sandbox_path_, 0700, true))
      << "failed to create sandbox in '" << sandbox_path_ << "' (" << errno
      << ")";
  if (!tmp_dir.empty()) {
    ASSERT_TRUE(MkdirDeep(tmp_dir, 0700, true))
        << "failed to create sandbox tmp directory";
  }
}

// If removing tmp_dir fails, the assertion returns at once and the sandbox itself stays in place.
void FileSandbox::RemoveSandbox(const std::string &tmp_dir) {
  if (!tmp_dir.empty()) {
    ASSERT_TRUE(RemoveTree(tmp_dir)) << "failed to remove sandbox tmp directory";
  }
  ASSERT_TRUE(RemoveTree(sandbox_path_)) << "failed to remove sandbox";
}

void FileSandbox::CreateRandomBuffer(const size_t size, unsigned char *buffer,
                                     Prng *prng) {
  for (size_t i = 0; i < size; ++i)
    buffer[i] = static_cast<unsigned char>(prng->Next(256));
}

// Returns void because the fatal assertions require it, so the path goes out through file_path. If
// no file can be created, file_path stays empty and the next call tries again.
void FileSandbox::LazilyCreateDummyFile(const std::string &sandbox,
                                        const size_t file_size_kb,
                                        std::string *file_path,
                                        const uint64_t seed) {
  if (!file_path->empty()) return;

  std::string path;
  FILE *file = CreateTempFile(sandbox + "/dummy", 0600, "w+", &path);
  ASSERT_TRUE(file != NULL) << "failed to create tmp file";
  *file_path = path;

  const size_t kBlockSize = 1024;
  unsigned char block[kBlockSize];
  // One generator runs on over all blocks, so the content does not repeat
  // every KiB.
  Prng prng;
  prng.InitSeed(seed);
  // kZeroSeed selects zero content; one cleared block is then written over and over.
  if (seed == kZeroSeed) memset(block, 0, kBlockSize);
  for (size_t i = 0; i < file_size_kb; ++i) {
    if (seed == kZeroSeed) {
      const size_t written = fwrite(block, 1, kBlockSize, file);
      // The assertion below returns on a short write, so the file is closed first.
      if (written != kBlockSize) fclose(file);
      ASSERT_EQ(kBlockSize, written);
    } else {
      CreateRandomBuffer(kBlockSize, block, &prng);
      const size_t written = fwrite(block, 1, kBlockSize, file);
      if (written != kBlockSize) {
        // fclose may overwrite errno, so the value is saved for the message.
        const int error = errno;
        fclose(file);
        FAIL() << "failed to write to tmp (errno: " << error << ")";
      }
    }
  }
  // Closing flushes buffered data, so a write error such as a full disk may show up only here.
  ASSERT_EQ(0, fclose(file)) << "failed to close tmp file";
}
