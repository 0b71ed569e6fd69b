/*
 * Checks the compression and copy helpers with stock zlib as an independent reference. Small local
 * helpers make repeatable input, read and write whole files and call zlib directly. The tests send
 * that input through the memory, path, stdio stream, descriptor and sink variants and compare the
 * resulting bytes, sizes and hashes. The compressing variants are expected to produce the same
 * zlib stream for the same input, which is why one reference hash can serve several of them. Files
 * live in a sandbox directory that the fixture creates before a test and removes after it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/network/sink.h"
#include "kelvo/prng.h"
#include "kelvo/util/posix.h"

namespace {

// The caller picks the seed, so a failing case can be repeated with the same bytes. Random content
// hardly shrinks under compression, which forces output about as large as the input.
std::string RandomBytes(const size_t size, const uint64_t seed) {
  Prng prng;
  prng.InitSeed(seed);
  std::string result(size, '\0');
  for (size_t i = 0; i < size; ++i) result[i] = static_cast<char>(prng.Next(256));
  return result;
}

// Text-like data that compresses well, unlike random bytes.
std::string TextBytes(const size_t size) {
  std::string result;
  unsigned i = 0;
  while (result.size() < size) result += "line " + std::to_string(i++) + "\n";
  // The loop stops only after reaching or passing size, so the last line is usually cut off in the
  // middle. For size 0 the loop does not run and the result is empty.
  result.resize(size);
  return result;
}

std::string ReadFile(const std::string &path) {
  FILE *f = fopen(path.c_str(), "r");
  // The marker text makes a missing file differ from an empty one, so a comparison with expected
  // content fails visibly.
  if (f == NULL) return "<missing>";
  std::string result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) result.append(buf, n);
  fclose(f);
  return result;
}

bool WriteFile(const std::string &path, const std::string &content) {
  FILE *f = fopen(path.c_str(), "w");
  if (f == NULL) return false;
  const bool ok = fwrite(content.data(), 1, content.size(), f) == content.size();
  // fclose() comes first in the expression so that the file is closed even after a short write.
  // Its result counts too, because buffered data may reach the disk only at that point.
  return (fclose(f) == 0) && ok;
}

std::string Sha1Hex(const std::string &data) {
  shash::Any hash(shash::kSha1);
  shash::HashString(data, &hash);
  return hash.ToString();
}

// Stock zlib, one shot.
bool StockUncompress(const std::string &compressed, const size_t plain_size,
                     std::string *plain) {
  // The spare byte keeps the buffer non-empty when plain_size is 0, so taking the address of its
  // first element is valid. It also exposes a stream that expands to one byte too many: the string
  // then ends up longer than expected.
  plain->assign(plain_size + 1, '\0');
  uLongf dest_len = plain->size();
  const int retval = uncompress(
      reinterpret_cast<Bytef *>(&(*plain)[0]), &dest_len,
      reinterpret_cast<const Bytef *>(compressed.data()), compressed.size());
  plain->resize(dest_len);
  return retval == Z_OK;
}

std::string StockCompress(const std::string &plain) {
  // compressBound() gives the worst-case size, so compress2() cannot run out of room. On return
  // dest_len holds the real size, to which the result is cut.
  uLongf dest_len = compressBound(plain.size());
  std::string result(dest_len, '\0');
  const int retval =
      compress2(reinterpret_cast<Bytef *>(&result[0]), &dest_len,
                reinterpret_cast<const Bytef *>(plain.data()), plain.size(),
                Z_DEFAULT_COMPRESSION);
  // A fatal ASSERT is not possible here, because googletest allows it only in functions returning
  // void.
  EXPECT_EQ(Z_OK, retval);
  result.resize(dest_len);
  return result;
}

// Copies the malloc'ed output into a string and releases it, so callers have nothing to free. On
// failure the result is empty and only ok tells that apart from a regular return.
std::string Mem2Mem(const std::string &plain, bool *ok) {
  void *out = NULL;
  uint64_t out_size = 0;
  *ok = zlib::CompressMem2Mem(plain.data(), plain.size(), &out, &out_size);
  std::string result;
  if (*ok) result.assign(static_cast<char *>(out), out_size);
  free(out);
  return result;
}

}  // anonymous namespace

class T_Compression : public ::testing::Test {
 protected:
  virtual void SetUp() {
    sandbox_ = CreateTempDir("./kelvo_ut_compression");
    // A fatal failure in SetUp() keeps googletest from running the test body, so no test builds
    // its paths from an empty sandbox name.
    ASSERT_FALSE(sandbox_.empty());
  }
  virtual void TearDown() { RemoveTree(sandbox_); }
  std::string sandbox_;
};

TEST_F(T_Compression, CompressFd2Null) {
  shash::Any hash(shash::kSha1);
  // Starts at a non-zero value to prove that the call stores the count, even when it is 0.
  uint64_t size = 42;
  int fd_null = open("/dev/null", O_RDONLY);
  EXPECT_GE(fd_null, 0);
  EXPECT_TRUE(zlib::CompressFd2Null(fd_null, &hash, &size));
  EXPECT_EQ(0U, size);
  // The hash covers the compressed stream, which has a header and a checksum even if there is no
  // input.
  EXPECT_EQ("e8ec3d88b62ebf526e4e5a4ff6162a3aa48a6b78", hash.ToString());
  close(fd_null);
  EXPECT_FALSE(zlib::CompressFd2Null(-1, &hash));
}

// Less than a chunk per read must not end the input early.
TEST_F(T_Compression, CompressFd2NullFromPipe) {
  const std::string plain = TextBytes(100000);
  int pipe_fds[2];
  ASSERT_EQ(0, pipe(pipe_fds));
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipe_fds[0]);
    // The child sends 100000 / 1000 = 100 pieces. The length of plain has to stay a multiple of
    // 1000, otherwise the last write would read beyond the string.
    for (size_t pos = 0; pos < plain.size(); pos += 1000) {
      if (write(pipe_fds[1], plain.data() + pos, 1000) != 1000) _exit(1);
      usleep(100);
    }
    // _exit() ends the child without returning into googletest and without flushing stdio buffers
    // inherited from the parent.
    _exit(0);
  }
  // The parent has to drop its own copy of the write end. While it is open, the reader gets no end
  // of file after the child is gone and would block.
  close(pipe_fds[1]);
  shash::Any hash(shash::kSha1);
  uint64_t processed = 0;
  EXPECT_TRUE(zlib::CompressFd2Null(pipe_fds[0], &hash, &processed));
  close(pipe_fds[0]);
  int status;
  // Reaps the child. Its exit status is not evaluated, but a child that stopped early shows up as
  // a processed count below 100000.
  waitpid(pid, &status, 0);
  EXPECT_EQ(plain.size(), processed);
  bool ok;
  EXPECT_EQ(Sha1Hex(Mem2Mem(plain, &ok)), hash.ToString());
}

TEST_F(T_Compression, Mem2MemRoundTrip) {
  const std::string inputs[] = {"", "Hello World!", TextBytes(16384),
                                RandomBytes(20 * 1024 * 1024, 7)};
  for (unsigned i = 0; i < sizeof(inputs) / sizeof(inputs[0]); ++i) {
    bool ok;
    const std::string compressed = Mem2Mem(inputs[i], &ok);
    ASSERT_TRUE(ok) << i;
    if (inputs[i].empty()) {
      // 78 9c 03 00 00 00 00 01: the stream of empty input.
      EXPECT_EQ(std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8), compressed);
    }
    void *out = NULL;
    uint64_t out_size = 0;
    ASSERT_TRUE(zlib::DecompressMem2Mem(compressed.data(), compressed.size(),
                                        &out, &out_size))
        << i;
    ASSERT_EQ(inputs[i].size(), out_size) << i;
    EXPECT_EQ(0, memcmp(out, inputs[i].data(), out_size)) << i;
    free(out);

    // Interoperates with stock zlib both ways.
    std::string plain;
    EXPECT_TRUE(StockUncompress(compressed, inputs[i].size(), &plain)) << i;
    // Comparing inside EXPECT_TRUE keeps up to 20 MiB of binary data out of the failure message.
    EXPECT_TRUE(plain == inputs[i]) << i;
    const std::string stock = StockCompress(inputs[i]);
    ASSERT_TRUE(zlib::DecompressMem2Mem(stock.data(), stock.size(), &out,
                                        &out_size));
    EXPECT_TRUE(std::string(static_cast<char *>(out), out_size) == inputs[i]);
    free(out);
  }
}

TEST_F(T_Compression, DecompressMem2MemBadInput) {
  bool ok;
  const std::string compressed = Mem2Mem(TextBytes(50000), &ok);
  ASSERT_TRUE(ok);
  std::string corrupted = compressed;
  // Damages the compressed data in the middle and also the last byte, which belongs to the
  // Adler-32 checksum closing a zlib stream.
  corrupted[corrupted.size() / 2] ^= 0x55;
  corrupted[corrupted.size() - 1] ^= 0x55;
  // Cutting five bytes removes the four checksum bytes and one byte of the compressed data before
  // them, so the stream has no proper end.
  const std::string bad_inputs[] = {
      compressed.substr(0, compressed.size() - 5), corrupted, "not zlib",
      ""};
  for (unsigned i = 0; i < sizeof(bad_inputs) / sizeof(bad_inputs[0]); ++i) {
    // Both outputs start with values that a failing call has to overwrite with NULL and 0. The
    // fake pointer is only compared, never dereferenced or freed.
    void *out = reinterpret_cast<void *>(1);
    uint64_t out_size = 99;
    EXPECT_FALSE(zlib::DecompressMem2Mem(bad_inputs[i].data(),
                                         bad_inputs[i].size(), &out,
                                         &out_size))
        << i;
    EXPECT_TRUE(out == NULL) << i;
    EXPECT_EQ(0u, out_size) << i;
  }
}

// Every helper reports the hash of exactly the compressed bytes it wrote.
TEST_F(T_Compression, HashesOfCompressedBytes) {
  const size_t sizes[] = {0, 100, 16384, 16385, 3 * 16384, 200000};
  for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
    // Even indexes use text and odd ones random bytes, so 16384 is tested with compressible and
    // 16385 with barely compressible data. The index is also the random seed.
    const std::string plain = (i % 2) ? RandomBytes(sizes[i], i) :
                                        TextBytes(sizes[i]);
    const std::string src = sandbox_ + "/src";
    ASSERT_TRUE(WriteFile(src, plain));
    bool ok;
    // The in-memory result is the yardstick for this size. A variant using another compression
    // level or flush pattern could still unpack correctly and yet fail the hash comparisons below.
    const std::string reference = Mem2Mem(plain, &ok);
    ASSERT_TRUE(ok);
    const std::string expected = Sha1Hex(reference);

    shash::Any h_null(shash::kSha1);
    EXPECT_TRUE(zlib::CompressPath2Null(src, &h_null));
    EXPECT_EQ(expected, h_null.ToString()) << sizes[i];

    // The caller's object suffix stays, as the stored object needs it
    shash::Any h_path(shash::kSha1, shash::kSuffixCatalog);
    const std::string dest = sandbox_ + "/dest";
    EXPECT_TRUE(zlib::CompressPath2Path(src, dest, &h_path));
    EXPECT_EQ(expected, h_path.ToString()) << sizes[i];
    // The suffix needs its own check, as the string comparison above matches a hash that was
    // created without one.
    EXPECT_EQ(shash::kSuffixCatalog, h_path.suffix);
    EXPECT_EQ(expected, Sha1Hex(ReadFile(dest))) << sizes[i];
    std::string unpacked;
    EXPECT_TRUE(StockUncompress(ReadFile(dest), plain.size(), &unpacked));
    EXPECT_TRUE(unpacked == plain) << sizes[i];

    shash::Any h_mem(shash::kSha1);
    const std::string dest_mem = sandbox_ + "/dest_mem";
    FILE *fdest = fopen(dest_mem.c_str(), "w");
    ASSERT_TRUE(fdest != NULL);
    EXPECT_TRUE(zlib::CompressMem2File(
        reinterpret_cast<const unsigned char *>(plain.data()), plain.size(),
        fdest, &h_mem));
    // Closing flushes the stdio buffer; reading the file back before that could miss the tail of
    // the stream.
    ASSERT_EQ(0, fclose(fdest));
    EXPECT_EQ(expected, h_mem.ToString()) << sizes[i];
    EXPECT_EQ(expected, Sha1Hex(ReadFile(dest_mem))) << sizes[i];

    shash::Any h_file(shash::kSha1);
    const std::string dest_file = sandbox_ + "/dest_file";
    fdest = fopen(dest_file.c_str(), "w");
    ASSERT_TRUE(fdest != NULL);
    EXPECT_TRUE(zlib::CompressPath2File(src, fdest, &h_file));
    ASSERT_EQ(0, fclose(fdest));
    EXPECT_EQ(expected, h_file.ToString()) << sizes[i];
    EXPECT_EQ(expected, Sha1Hex(ReadFile(dest_file))) << sizes[i];

    shash::Any h_fd(shash::kSha1);
    uint64_t processed = 0;
    const int fd = open(src.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(zlib::CompressFd2Null(fd, &h_fd, &processed));
    close(fd);
    EXPECT_EQ(plain.size(), processed);
    EXPECT_EQ(expected, h_fd.ToString()) << sizes[i];

    // The chunk step, fed in pieces, hashes the same stream.
    z_stream strm;
    zlib::CompressInit(&strm);
    shash::ContextPtr context(shash::kSha1);
    // Memory from alloca() lasts until the test function returns, so the context is still valid
    // when Final() reads it after the loop.
    context.buffer = alloca(context.size);
    shash::Init(context);
    zlib::StreamStates state = zlib::kStreamContinue;
    for (size_t pos = 0; pos <= plain.size(); pos += 7000) {
      const size_t piece = std::min<size_t>(7000, plain.size() - pos);
      // With 16384 bytes the pieces are 7000, 7000 and 2384, and the third has eof set as 14000 +
      // 7000 exceeds the size. An exact multiple of 7000 would end with an empty eof piece, which
      // is why the loop condition is <= and not <. Empty input takes a single call with piece 0
      // and eof set.
      const bool eof = (pos + 7000 > plain.size());
      state = zlib::CompressZStream2Null(plain.data() + pos, piece, eof, &strm,
                                         &context);
      if (eof) break;
      EXPECT_EQ(zlib::kStreamContinue, state);
    }
    zlib::CompressFini(&strm);
    // Only the call with eof may finish the stream; the pieces before it have to report
    // kStreamContinue.
    EXPECT_EQ(zlib::kStreamEnd, state);
    shash::Any h_chunks(shash::kSha1);
    shash::Final(context, &h_chunks);
    EXPECT_EQ(expected, h_chunks.ToString()) << sizes[i];
  }
}

TEST_F(T_Compression, FileHelpers) {
  const std::string plain = TextBytes(70000);
  const std::string src = sandbox_ + "/src";
  const std::string packed = sandbox_ + "/packed";
  const std::string unpacked = sandbox_ + "/unpacked";
  ASSERT_TRUE(WriteFile(src, plain));
  ASSERT_EQ(0, chmod(src.c_str(), 0640));

  ASSERT_TRUE(zlib::CompressPath2Path(src, packed));
  // Demands identical bytes, not just a stream that unpacks, so this variant is tied to zlib's
  // default compression level.
  EXPECT_EQ(StockCompress(plain), ReadFile(packed));
  ASSERT_TRUE(zlib::DecompressPath2Path(packed, unpacked));
  EXPECT_TRUE(ReadFile(unpacked) == plain);

  // The hashing variant copies the permission bits.
  shash::Any hash(shash::kSha1);
  ASSERT_TRUE(zlib::CompressPath2Path(src, packed, &hash));
  struct stat info;
  ASSERT_EQ(0, stat(packed.c_str(), &info));
  // The mask removes the file type bits from st_mode and leaves the permission bits, including
  // setuid, setgid and sticky.
  EXPECT_EQ(0640u, info.st_mode & 07777);

  // Stock zlib output decompresses through the file helpers too.
  ASSERT_TRUE(WriteFile(packed, StockCompress(plain)));
  FILE *fdest = fopen(unpacked.c_str(), "w");
  ASSERT_TRUE(fdest != NULL);
  EXPECT_TRUE(zlib::DecompressPath2File(packed, fdest));
  ASSERT_EQ(0, fclose(fdest));
  EXPECT_TRUE(ReadFile(unpacked) == plain);

  FILE *fsrc = fopen(src.c_str(), "r");
  fdest = fopen(packed.c_str(), "w");
  ASSERT_TRUE(fsrc != NULL && fdest != NULL);
  // Both streams stay the property of the caller, which closes them afterwards; the helper must
  // leave them open.
  EXPECT_TRUE(zlib::CompressFile2File(fsrc, fdest));
  fclose(fsrc);
  ASSERT_EQ(0, fclose(fdest));
  EXPECT_EQ(StockCompress(plain), ReadFile(packed));
}

TEST_F(T_Compression, DecompressFailures) {
  const std::string empty = sandbox_ + "/empty";
  const std::string garbage = sandbox_ + "/garbage";
  const std::string truncated = sandbox_ + "/truncated";
  const std::string out = sandbox_ + "/out";
  ASSERT_TRUE(WriteFile(empty, ""));
  ASSERT_TRUE(WriteFile(garbage, "this is no zlib stream"));
  const std::string stream = StockCompress(TextBytes(50000));
  // Half a stream starts with a valid header, so the error shows only when the input runs out
  // before the stream's end.
  ASSERT_TRUE(WriteFile(truncated, stream.substr(0, stream.size() / 2)));
  EXPECT_FALSE(zlib::DecompressPath2Path(empty, out));
  EXPECT_FALSE(zlib::DecompressPath2Path(garbage, out));
  EXPECT_FALSE(zlib::DecompressPath2Path(truncated, out));
  EXPECT_FALSE(zlib::DecompressPath2Path(sandbox_ + "/missing", out));
  EXPECT_FALSE(zlib::DecompressPath2Path(truncated, sandbox_ + "/no/dir"));
  EXPECT_FALSE(zlib::CompressPath2Path(sandbox_ + "/missing", out));
  shash::Any hash(shash::kSha1);
  // A copy of the fresh hash, used to show that neither failing call below changes the caller's
  // object.
  const shash::Any untouched = hash;
  // The source exists and is readable, so it is the missing destination directory that makes this
  // call fail.
  EXPECT_FALSE(zlib::CompressPath2Path(empty, sandbox_ + "/no/dir", &hash));
  EXPECT_FALSE(zlib::CompressPath2Null(sandbox_ + "/missing", &hash));
  EXPECT_TRUE(hash == untouched);
}

TEST_F(T_Compression, DecompressIntoSink) {
  const std::string plain = TextBytes(100000);
  const std::string stream = StockCompress(plain);

  kelvo::MemSink sink;
  z_stream strm;
  zlib::DecompressInit(&strm);
  // In two steps, as a download delivers it.
  const size_t half = stream.size() / 2;
  // The same strm has to be passed to both calls, since it carries the inflate state across the
  // cut in the input. The first half alone must not report the end.
  EXPECT_EQ(zlib::kStreamContinue,
            zlib::DecompressZStream2Sink(stream.data(), half, &strm, &sink));
  EXPECT_EQ(zlib::kStreamEnd,
            zlib::DecompressZStream2Sink(stream.data() + half,
                                         stream.size() - half, &strm, &sink));
  zlib::DecompressFini(&strm);
  ASSERT_EQ(plain.size(), sink.pos());
  EXPECT_EQ(0, memcmp(sink.data(), plain.data(), plain.size()));

  // A sink that cannot take the data.
  unsigned char small[100];
  kelvo::MemSink small_sink;
  // The sink gets a 100-byte stack array while the stream expands to 100000 bytes. The input is
  // valid, so the expected result is an I/O error and not a data error.
  small_sink.Adopt(sizeof(small), 0, small, false);
  zlib::DecompressInit(&strm);
  EXPECT_EQ(zlib::kStreamIOError,
            zlib::DecompressZStream2Sink(stream.data(), stream.size(), &strm,
                                         &small_sink));
  // Cleanup is due after a failed step as well; the stream object is initialized again right
  // below.
  zlib::DecompressFini(&strm);

  zlib::DecompressInit(&strm);
  // The first two bytes, 0x67 and 0x61, form 26465, which is no multiple of 31 as the zlib header
  // check requires.
  EXPECT_EQ(zlib::kStreamDataError,
            zlib::DecompressZStream2Sink("garbage!", 8, &strm, &sink));
  zlib::DecompressFini(&strm);
}

TEST_F(T_Compression, CopyHelpers) {
  const std::string src = sandbox_ + "/src";
  const std::string dest = sandbox_ + "/dest";
  const std::string plain = RandomBytes(5000, 3);
  ASSERT_TRUE(WriteFile(src, plain));
  ASSERT_EQ(0, chmod(src.c_str(), 0751));
  ASSERT_TRUE(CopyPath2Path(src, dest));
  EXPECT_TRUE(ReadFile(dest) == plain);
  struct stat info;
  ASSERT_EQ(0, stat(dest.c_str(), &info));
  // The mode 0751 is unlikely to arise from default creation rights, so finding it here means that
  // it was copied from the source.
  EXPECT_EQ(0751u, info.st_mode & 07777);
  EXPECT_FALSE(CopyPath2Path(sandbox_ + "/missing", dest));
  EXPECT_FALSE(CopyPath2Path(src, sandbox_ + "/no/dir"));

  ASSERT_TRUE(CopyMem2Path(reinterpret_cast<const unsigned char *>("abc"), 3,
                           dest));
  // The destination held 5000 bytes before, so this also shows that old content is replaced and
  // not just overwritten at the start.
  EXPECT_EQ("abc", ReadFile(dest));
  FILE *f = fopen(dest.c_str(), "w");
  ASSERT_TRUE(f != NULL);
  EXPECT_TRUE(CopyMem2File(reinterpret_cast<const unsigned char *>("xyz"), 3,
                           f));
  ASSERT_EQ(0, fclose(f));
  EXPECT_EQ("xyz", ReadFile(dest));
  EXPECT_FALSE(CopyMem2Path(reinterpret_cast<const unsigned char *>("a"), 1,
                            sandbox_ + "/no/dir"));

  const size_t sizes[] = {0, 1000, 512, 70000};
  for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
    const std::string content = RandomBytes(sizes[i], i);
    ASSERT_TRUE(WriteFile(src, content));
    unsigned char *buffer = NULL;
    unsigned buffer_size = 0;
    // On success the buffer belongs to the caller and is released with free().
    ASSERT_TRUE(CopyPath2Mem(src, &buffer, &buffer_size)) << sizes[i];
    ASSERT_EQ(sizes[i], buffer_size);
    EXPECT_EQ(0, memcmp(buffer, content.data(), buffer_size));
    free(buffer);
  }
  unsigned char *buffer = NULL;
  unsigned buffer_size = 0;
  EXPECT_FALSE(CopyPath2Mem(sandbox_ + "/missing", &buffer, &buffer_size));
  // A directory cannot be read: the buffer is released.
  buffer_size = 7;
  // The pointer and the size must both be reset, so that a caller who frees the buffer after a
  // failure does no harm.
  EXPECT_FALSE(CopyPath2Mem(sandbox_, &buffer, &buffer_size));
  EXPECT_TRUE(buffer == NULL);
  EXPECT_EQ(0u, buffer_size);
}

TEST_F(T_Compression, AlgorithmNames) {
  // Two names lead to the same algorithm, but the way back yields only "zlib", so "default" does
  // not survive a round trip.
  EXPECT_EQ(zlib::kZlibDefault, zlib::ParseCompressionAlgorithm("default"));
  EXPECT_EQ(zlib::kZlibDefault, zlib::ParseCompressionAlgorithm("zlib"));
  EXPECT_EQ(zlib::kNoCompression, zlib::ParseCompressionAlgorithm("none"));
  EXPECT_THROW(zlib::ParseCompressionAlgorithm("lz4"), std::runtime_error);
  EXPECT_EQ("zlib", zlib::AlgorithmName(zlib::kZlibDefault));
  EXPECT_EQ("none", zlib::AlgorithmName(zlib::kNoCompression));
  // Turning a value into a name tolerates unknown values, whereas parsing an unknown name throws.
  EXPECT_EQ("unknown", zlib::AlgorithmName(static_cast<zlib::Algorithms>(7)));
}
