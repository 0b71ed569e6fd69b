/*
 * Checks three sinks, one in memory, one over an open stream and one over a path, by writing a
 * shared 51200-byte sample and comparing what arrives with it. The fixture creates the sandbox and
 * loads the sample before a test body runs, and removes the directories afterwards. File contents
 * are read back through a separate stream, so buffered bytes have to be pushed out before a test
 * looks at them. Whether a sink owns its buffer or stream decides what resetting, purging and
 * destroying it do to that resource.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "kelvo/network/sink.h"
#include "kelvo/util/posix.h"
#include "test/common/file_sandbox.h"

namespace download {

class T_Sink : public FileSandbox {
 protected:
  static const char tmp_path[16];

  T_Sink() : FileSandbox(std::string(tmp_path) + "/server_dir") {}

  virtual void SetUp() {
    CreateSandbox("");
    src_content_ = GetFileContents(GetSmallFile());
    // MemSinkWrite compares against a literal text containing 51200, so the sample must have
    // exactly this size. A fatal failure in SetUp keeps the test body from running.
    ASSERT_EQ(51200u, src_content_.size());
    // The bytes must not be treated as a C string anywhere on the way.
    ASSERT_NE(std::string::npos, src_content_.find('\0'));
    sandbox_ = sandbox_path_;
  }

  virtual void TearDown() {
    RemoveSandbox("");
    // rmdir removes only an empty directory, so the sandbox below it has to be gone first.
    rmdir(tmp_path);
  }

  // A new scratch file opened "w+"; its path goes to dest_path.
  FILE *CreateScratchFile(std::string *dest_path) {
    // FileSinkAdopt calls this twice and needs two distinct files, so callers use the path handed
    // back, not the prefix given here.
    return CreateTempFile(sandbox_ + "/kelvo_ut_download", 0600, "w+",
                          dest_path);
  }

  // The file's bytes, read through a second stream.
  static std::string ReadBack(const std::string &path) {
    // Bytes still in the writing stream's buffer are invisible here; callers flush or close that
    // stream first.
    FILE *f = fopen(path.c_str(), "r");
    // The marker keeps a missing file distinct from an empty one, which tests expect after a
    // reset.
    if (f == NULL) return "<cannot open>";
    std::string content;
    // The sample takes thirteen reads, twelve of 4096 bytes and one of 2048. Appending by count
    // keeps its NUL bytes.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
    fclose(f);
    return content;
  }

  // Reads the sample's full length from data, so the buffer must hold at least that much; tests
  // assert pos() before their first call.
  bool MemEquals(const unsigned char *data) {
    return memcmp(data, src_content_.data(), src_content_.length()) == 0;
  }

  std::string sandbox_;
  std::string src_content_;
};

TEST_F(T_Sink, MemSinkWrite) {
  kelvo::MemSink sink;
  EXPECT_TRUE(sink.Reserve(src_content_.length()));
  // Write returns a signed value, the byte count or a negative errno, hence the cast of the
  // expected length.
  ASSERT_EQ(static_cast<int64_t>(src_content_.length()),
            sink.Write(src_content_.data(), src_content_.length()));
  ASSERT_EQ(src_content_.length(), sink.pos());
  EXPECT_TRUE(MemEquals(sink.data()));
  EXPECT_EQ("Memory sink with size: 51200 - current pos: 51200",
            sink.Describe());
  EXPECT_TRUE(sink.RequiresReserve());
  EXPECT_EQ(0, sink.Flush());
}

// An owning sink gives up its buffer on Reset yet stays valid, so the second Write has to allocate
// again. Purge ends in the same empty state.
TEST_F(T_Sink, MemSinkResetOrPurge) {
  kelvo::MemSink sink;
  sink.Reserve(src_content_.length());
  ASSERT_EQ(static_cast<int64_t>(src_content_.length()),
            sink.Write(src_content_.data(), src_content_.length()));
  ASSERT_TRUE(sink.IsValid());
  ASSERT_EQ(0, sink.Reset());
  ASSERT_TRUE(sink.IsValid());
  EXPECT_EQ(0u, sink.size());
  ASSERT_EQ(static_cast<int64_t>(src_content_.length()),
            sink.Write(src_content_.data(), src_content_.length()));
  ASSERT_GT(sink.size(), 0u);
  ASSERT_EQ(src_content_.length(), sink.pos());
  EXPECT_TRUE(MemEquals(sink.data()));
  ASSERT_EQ(0, sink.Purge());
  EXPECT_EQ(0u, sink.size());
  EXPECT_EQ(0u, sink.pos());
  EXPECT_TRUE(sink.data() == NULL);
}

TEST_F(T_Sink, MemSinkTooSmall) {
  const size_t length = src_content_.length();
  kelvo::MemSink sink;
  // Reserves 51190 bytes for a 51200-byte write, so the sink must grow on its own; the size check
  // below expects it to end up larger than needed.
  sink.Reserve(length - 10);
  ASSERT_EQ(static_cast<int64_t>(length),
            sink.Write(src_content_.data(), length));
  ASSERT_EQ(length, sink.pos());
  ASSERT_GT(sink.size(), length);
  EXPECT_TRUE(MemEquals(sink.data()));
  sink.Reset();
  EXPECT_EQ(0u, sink.size());
  // Without ownership the sink may not allocate. Its size is already 0, so both the reservation
  // and the write have to fail.
  sink.Release();
  EXPECT_FALSE(sink.Reserve(length - 10));
  ASSERT_LT(sink.Write(src_content_.data(), length), 0);
}

TEST_F(T_Sink, MemSinkUnprivAdopt) {
  const size_t length = src_content_.length();
  unsigned char *buffer = static_cast<unsigned char *>(malloc(length));
  memcpy(buffer, src_content_.data(), length);
  {
    kelvo::MemSink sink;
    // The position starts at the end of the buffer, so the sink is full at once. The inner scope
    // destroys the sink before the buffer is touched again below.
    sink.Adopt(length, length, buffer, false);
    ASSERT_EQ(length, sink.pos());
    EXPECT_TRUE(MemEquals(sink.data()));
    // Full: a non-owning sink refuses and keeps content and position.
    EXPECT_EQ(-ENOSPC, sink.Write("x", 1));
    EXPECT_EQ(length, sink.pos());
    EXPECT_TRUE(MemEquals(sink.data()));
    // Reset only rewinds a buffer it does not own.
    EXPECT_EQ(0, sink.Reset());
    EXPECT_EQ(length, sink.size());
    EXPECT_EQ(buffer, sink.data());
    EXPECT_EQ(0u, sink.pos());
    EXPECT_EQ(1, sink.Write("y", 1));
    EXPECT_EQ('y', buffer[0]);
  }
  // The sink did not free the buffer: it is still ours to use and free.
  buffer[1] = 'z';
  free(buffer);
}

// Size and pointer must agree: 10 bytes with a buffer or 0 bytes with NULL is valid, the two mixed
// pairs are not. No call passes ownership, so the test frees the buffer itself.
TEST_F(T_Sink, MemSinkNotValid) {
  unsigned char *buffer = static_cast<unsigned char *>(malloc(10));
  kelvo::MemSink sink;
  EXPECT_TRUE(sink.IsValid());
  sink.Adopt(10, 10, buffer, false);
  EXPECT_TRUE(sink.IsValid());
  sink.Adopt(10, 10, NULL, false);
  EXPECT_FALSE(sink.IsValid());
  sink.Adopt(0, 0, buffer, false);
  EXPECT_FALSE(sink.IsValid());
  sink.Adopt(0, 0, NULL, false);
  EXPECT_TRUE(sink.IsValid());
  free(buffer);
}

TEST_F(T_Sink, MemSinkReserve) {
  kelvo::MemSink sink;
  EXPECT_FALSE(sink.Reserve(kelvo::MemSink::kMaxMemSize + 1));
  EXPECT_EQ(0u, sink.size());
  ASSERT_TRUE(sink.Reserve(100));
  EXPECT_EQ(100u, sink.size());
  ASSERT_EQ(3, sink.Write("abc", 3));
  // Remembered to show that the smaller reservation keeps this very buffer and its 100 bytes.
  unsigned char *data = sink.data();
  // Not above the current size: same buffer, rewound.
  EXPECT_TRUE(sink.Reserve(50));
  EXPECT_EQ(data, sink.data());
  EXPECT_EQ(100u, sink.size());
  EXPECT_EQ(0u, sink.pos());

  kelvo::MemSink sized(16);
  EXPECT_EQ(16u, sized.size());
  EXPECT_TRUE(sized.IsValid());
}

TEST_F(T_Sink, MemSinkNeverGrowsPastMaxSize) {
  const size_t chunk = 100000;
  std::string data(chunk, 'a');
  kelvo::MemSink sink;
  size_t total = 0;
  // Stops while less than one chunk is left below the limit, so data is long enough for the final
  // partial write.
  while (total + chunk <= kelvo::MemSink::kMaxMemSize) {
    ASSERT_EQ(static_cast<int64_t>(chunk), sink.Write(data.data(), chunk));
    total += chunk;
    ASSERT_LE(sink.size(), kelvo::MemSink::kMaxMemSize);
  }
  // Fill up to the limit exactly, then one byte more fails.
  const size_t rest = kelvo::MemSink::kMaxMemSize - total;
  ASSERT_EQ(static_cast<int64_t>(rest), sink.Write(data.data(), rest));
  EXPECT_EQ(kelvo::MemSink::kMaxMemSize, sink.pos());
  EXPECT_EQ(-ENOSPC, sink.Write("x", 1));
  EXPECT_EQ(kelvo::MemSink::kMaxMemSize, sink.pos());
  EXPECT_LE(sink.size(), kelvo::MemSink::kMaxMemSize);

  kelvo::MemSink big;
  // A single write beyond the limit is refused as a whole: nothing is stored and nothing stays
  // allocated.
  std::string huge(kelvo::MemSink::kMaxMemSize + 1, 'b');
  EXPECT_EQ(-ENOSPC, big.Write(huge.data(), huge.size()));
  EXPECT_EQ(0u, big.pos());
  EXPECT_EQ(0u, big.size());
}

TEST_F(T_Sink, FileSinkWriteAndReset) {
  std::string dest_path;
  FILE *f = CreateScratchFile(&dest_path);
  ASSERT_TRUE(f != NULL);
  {
    kelvo::FileSink sink(f);
    ASSERT_TRUE(sink.IsValid());
    EXPECT_FALSE(sink.RequiresReserve());
    // A file sink needs no reservation, so even a request for 1 GiB succeeds.
    EXPECT_TRUE(sink.Reserve(1 << 30));
    // The double space is part of the expected text, and the invalid form has it too.
    EXPECT_EQ("File sink with  valid file pointer", sink.Describe());
    ASSERT_EQ(static_cast<int64_t>(src_content_.length()),
              sink.Write(src_content_.data(), src_content_.length()));
    ASSERT_EQ(0, sink.Flush());
    EXPECT_TRUE(ReadBack(dest_path) == src_content_);

    ASSERT_EQ(0, sink.Reset());
    // No flush comes before this read: Reset itself must have emptied the file on disk.
    EXPECT_EQ("", ReadBack(dest_path));
    // After a reset writing starts again at offset 0.
    ASSERT_EQ(5, sink.Write("fresh", 5));
    ASSERT_EQ(0, sink.Flush());
    EXPECT_EQ("fresh", ReadBack(dest_path));
    EXPECT_EQ(f, sink.file());
  }
  // The non-owning sink left the stream open.
  EXPECT_EQ(0, fclose(f));
}

TEST_F(T_Sink, FileSinkPurge) {
  std::string dest_path;
  FILE *f = CreateScratchFile(&dest_path);
  ASSERT_TRUE(f != NULL);
  // The sink owns the stream here, so the test must not call fclose on f; Purge does the closing.
  kelvo::FileSink sink(f, true);
  ASSERT_TRUE(sink.IsValid());
  ASSERT_EQ(static_cast<int64_t>(src_content_.length()),
            sink.Write(src_content_.data(), src_content_.length()));
  ASSERT_EQ(0, sink.Purge());
  ASSERT_FALSE(sink.IsValid());
  EXPECT_EQ("File sink with  invalid file pointer", sink.Describe());
  // The owning sink closed (and so flushed) the stream; the file stays.
  EXPECT_TRUE(ReadBack(dest_path) == src_content_);
  // Nothing is left to write to, and nothing crashes.
  EXPECT_EQ(-EBADF, sink.Write("x", 1));
  EXPECT_EQ(-EBADF, sink.Reset());
  EXPECT_EQ(-EBADF, sink.Flush());
  // Purging again is harmless and still reports success, unlike the other calls on a closed sink.
  EXPECT_EQ(0, sink.Purge());
}

TEST_F(T_Sink, FileSinkUnprivPurge) {
  std::string dest_path;
  FILE *f = CreateScratchFile(&dest_path);
  ASSERT_TRUE(f != NULL);
  {
    kelvo::FileSink sink(f, true);
    ASSERT_EQ(static_cast<int64_t>(src_content_.length()),
              sink.Write(src_content_.data(), src_content_.length()));
    // After Release a purge acts like a reset: it empties the file but leaves the stream open and
    // the sink valid, and the test closes the stream.
    sink.Release();
    ASSERT_EQ(0, sink.Purge());
    EXPECT_TRUE(sink.IsValid());
    EXPECT_EQ("", ReadBack(dest_path));
  }
  EXPECT_EQ(0, fclose(f));
}

TEST_F(T_Sink, FileSinkAdopt) {
  std::string path1, path2;
  FILE *f1 = CreateScratchFile(&path1);
  FILE *f2 = CreateScratchFile(&path2);
  ASSERT_TRUE(f1 != NULL && f2 != NULL);
  {
    kelvo::FileSink sink(f1, true);
    ASSERT_EQ(3, sink.Write("one", 3));
    // Adopting closes (and flushes) the owned stream.
    sink.Adopt(f2, false);
    EXPECT_EQ("one", ReadBack(path1));
    ASSERT_EQ(3, sink.Write("two", 3));
  }
  // Closing comes before reading, because the bytes of "two" may still sit in the stream's buffer.
  EXPECT_EQ(0, fclose(f2));
  EXPECT_EQ("two", ReadBack(path2));
}

TEST_F(T_Sink, FileSinkNotValid) {
  kelvo::FileSink sink(NULL);
  EXPECT_FALSE(sink.IsValid());
}

TEST_F(T_Sink, PathSinkWriteResetPurge) {
  std::string dest_path;
  FILE *f = CreateScratchFile(&dest_path);
  ASSERT_TRUE(f != NULL);
  // Only the path is needed; the sink opens the file itself.
  ASSERT_EQ(0, fclose(f));

  kelvo::PathSink sink(dest_path);
  ASSERT_TRUE(sink.IsValid());
  EXPECT_EQ(dest_path, sink.path());
  EXPECT_EQ("Path sink for path " + dest_path + " and  valid file pointer",
            sink.Describe());
  ASSERT_EQ(static_cast<int64_t>(src_content_.length()),
            sink.Write(src_content_.data(), src_content_.length()));
  ASSERT_EQ(0, sink.Flush());
  EXPECT_TRUE(ReadBack(dest_path) == src_content_);

  ASSERT_EQ(0, sink.Reset());
  EXPECT_EQ("", ReadBack(dest_path));

  ASSERT_EQ(static_cast<int64_t>(src_content_.length()),
            sink.Write(src_content_.data(), src_content_.length()));
  ASSERT_EQ(0, sink.Purge());
  ASSERT_FALSE(sink.IsValid());
  // Purge has already deleted the file, so unlink must fail with ENOENT. A purged FileSink, in
  // contrast, leaves its file in place.
  ASSERT_EQ(-1, unlink(dest_path.c_str()));
  ASSERT_EQ(ENOENT, errno);
}

// Destroying the sink writes out buffered bytes without an explicit Flush and, unlike Purge, does
// not delete the file.
TEST_F(T_Sink, PathSinkKeepsFileOnDestruction) {
  const std::string dest_path = sandbox_ + "/kept";
  {
    kelvo::PathSink sink(dest_path);
    ASSERT_TRUE(sink.IsValid());
    ASSERT_EQ(4, sink.Write("kept", 4));
  }
  EXPECT_EQ("kept", ReadBack(dest_path));
}

TEST_F(T_Sink, PathSinkNotValid) {
  kelvo::PathSink sink("");
  ASSERT_FALSE(sink.IsValid());
  kelvo::PathSink missing_dir(sandbox_ + "/no/such/dir/file");
  ASSERT_FALSE(missing_dir.IsValid());
  EXPECT_EQ(-EBADF, missing_dir.Write("x", 1));
  EXPECT_EQ(-EBADF, missing_dir.Reset());
  // Purging a sink that never opened its file does not crash.
  EXPECT_EQ(0, missing_dir.Purge());
}

// Exits with 0 if an unopened path sink left the file at path alone.
void PurgeUnopenedAndExit(const std::string &path) {
  // Out of descriptors: opening fails whatever the permissions.
  struct rlimit no_files;
  // Descriptors already open stay usable, but no new one can be created. The lowered limit lasts
  // as long as the process, so this must run in a child.
  no_files.rlim_cur = no_files.rlim_max = 0;
  setrlimit(RLIMIT_NOFILE, &no_files);
  kelvo::PathSink sink(path);
  const bool valid = sink.IsValid();
  sink.Purge();
  // _exit skips exit handlers and stream flushing inherited from the test program. The exit code
  // is the only result the parent sees.
  _exit((!valid && FileExists(path)) ? 0 : 1);
}

// A path sink that could not open its file leaves a file that is already
// there alone when it is purged.
TEST_F(T_Sink, PathSinkPurgeKeepsForeignFile) {
  const std::string path = sandbox_ + "/foreign";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f != NULL);
  fputs("precious", f);
  ASSERT_EQ(0, fclose(f));
  // The parent keeps its own descriptor limit, so it can still open the file afterwards and check
  // the contents.
  EXPECT_EXIT(PurgeUnopenedAndExit(path),
      ::testing::ExitedWithCode(0), "");
  EXPECT_TRUE(ReadBack(path) == "precious");
}

// Fifteen characters and the terminating NUL fill the array exactly; a longer path needs a larger
// bound here and in the class.
const char T_Sink::tmp_path[16] = "./kelvo_uT_Sink";

}  // namespace download
