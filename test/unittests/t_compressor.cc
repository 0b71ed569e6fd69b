/*
 * Tests the streaming Compressor interface, both with zlib and with the variant that merely
 * copies. Input goes through repeated Deflate() calls that move the input pointer, lower the
 * remaining count and report how much output they made. The collected output is then unpacked or
 * compared with the original. The fixture supplies a short string, 20 MiB of repeatable random
 * data and a 100-byte output buffer, small enough to force many calls. Further cases cover cloning
 * and destroying a compressor in the middle of a stream.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/prng.h"
#include "kelvo/util/pointer.h"

namespace zlib {

class T_Compressor : public ::testing::Test {
 protected:
  virtual void SetUp() {
    test_string = strdup("Hello World!");
    ptr_test_string = test_string;
    buf_size = 100;
    buf = static_cast<unsigned char *>(malloc(buf_size));
    // Counts the terminating zero, 12 + 1 = 13 bytes, so that the unpacked data can be compared as
    // a C string.
    size_input = strlen(test_string) + 1;
    long_size = 20971520;
    long_string = static_cast<unsigned char *>(malloc(long_size));
    Prng prng;
    prng.InitSeed(42);
    for (size_t i = 0; i < long_size; ++i)
      long_string[i] = static_cast<unsigned char>(prng.Next(256));
  }

  virtual void TearDown() {
    free(long_string);
    // Deflate() receives the address of buf, so this relies on the pointer still being the one
    // from malloc().
    free(buf);
    free(test_string);
  }

  // Feeds input with flush through the 100-byte buffer until done and
  // appends every output to out; returns the number of calls.
  unsigned DeflateAll(unsigned char *input, size_t input_size,
                      unsigned char *out, uint32_t *pos) {
    unsigned char *in = input;
    size_t remaining = input_size;
    unsigned calls = 0;
    bool done = false;
    while (!done) {
      // buf_size is the capacity on entry and the number of bytes produced on return. It is not
      // set back to 100, so each call before the last has to fill the buffer to leave the next one
      // its full room.
      done = compressor->Deflate(true, &in, &remaining, &buf, &buf_size);
      memcpy(out + *pos, buf, buf_size);
      *pos += buf_size;
      ++calls;
    }
    EXPECT_EQ(0u, remaining);
    return calls;
  }

  char *test_string;
  char *ptr_test_string;
  UniquePtr<Compressor> compressor;
  unsigned char *buf;
  size_t buf_size;
  size_t size_input;
  unsigned char *long_string;
  size_t long_size;
};

TEST_F(T_Compressor, Compression) {
  compressor = Compressor::Construct(kZlibDefault);
  unsigned char *in = reinterpret_cast<unsigned char *>(ptr_test_string);
  ASSERT_TRUE(compressor->Deflate(true, &in, &size_input, &buf, &buf_size));
  ASSERT_GT(buf_size, 0u);
  ASSERT_EQ(0u, size_input);

  void *out = NULL;
  uint64_t out_size = 0;
  ASSERT_TRUE(DecompressMem2Mem(buf, buf_size, &out, &out_size));
  ASSERT_EQ(13u, out_size);
  ASSERT_STREQ(test_string, static_cast<char *>(out));
  free(out);
}

TEST_F(T_Compressor, CompressionLong) {
  compressor = Compressor::Construct(kZlibDefault);
  const size_t bound = compressor->DeflateBound(long_size);
  unsigned char *compressed = static_cast<unsigned char *>(malloc(bound));

  unsigned char *in = long_string;
  size_t remaining = long_size;
  uint32_t pos = 0;
  unsigned calls = 0;
  bool done = false;
  while (!done) {
    done = compressor->Deflate(true, &in, &remaining, &buf, &buf_size);
    // Checked before copying, so output beyond the promised bound stops the test instead of
    // running past the allocation.
    ASSERT_LE(pos + buf_size, bound);
    memcpy(compressed + pos, buf, buf_size);
    pos += buf_size;
    ++calls;
  }
  EXPECT_GT(calls, 1u);
  EXPECT_GT(pos, 0u);
  ASSERT_EQ(0u, remaining);

  void *out = NULL;
  uint64_t out_size = 0;
  EXPECT_TRUE(DecompressMem2Mem(compressed, pos, &out, &out_size));
  EXPECT_EQ(long_size, out_size);
  EXPECT_EQ(0, memcmp(out, long_string, long_size));
  free(out);
  free(compressed);
}

TEST_F(T_Compressor, EchoCompression) {
  compressor = Compressor::Construct(kNoCompression);
  unsigned char *in = reinterpret_cast<unsigned char *>(ptr_test_string);
  ASSERT_TRUE(compressor->Deflate(true, &in, &size_input, &buf, &buf_size));
  ASSERT_GT(buf_size, 0u);
  ASSERT_EQ(0u, size_input);
  ASSERT_STREQ(test_string, reinterpret_cast<char *>(buf));
  // The copying variant needs exactly the input size, but at least 1, so a buffer allocated from
  // the bound is never of size zero.
  EXPECT_EQ(1u, compressor->DeflateBound(0));
  EXPECT_EQ(77u, compressor->DeflateBound(77));
}

TEST_F(T_Compressor, EchoCompressionLong) {
  compressor = Compressor::Construct(kNoCompression);
  unsigned char *compressed =
      static_cast<unsigned char *>(malloc(compressor->DeflateBound(long_size)));
  uint32_t pos = 0;
  const unsigned calls = DeflateAll(long_string, long_size, compressed, &pos);
  // 20971520 / 100 gives 209715 full buffers and 20 bytes left over, hence 209716 calls with 20
  // bytes in the last.
  EXPECT_EQ(209716u, calls);
  EXPECT_EQ(20u, buf_size);
  EXPECT_EQ(long_size, pos);
  EXPECT_EQ(0, memcmp(compressed, long_string, long_size));
  free(compressed);
}

// Input in pieces without flush, then a flushing call; a clone taken in
// between continues the same stream independently.
TEST_F(T_Compressor, IncrementalAndClone) {
  compressor = Compressor::Construct(kZlibDefault);
  const size_t half = 100000;
  std::string output;
  std::vector<unsigned char> big_buf(compressor->DeflateBound(long_size));

  unsigned char *in = long_string;
  size_t remaining = half;
  while (true) {
    unsigned char *out = &big_buf[0];
    size_t out_size = big_buf.size();
    // Without flush, true means that the input is used up, not that the stream is complete. The
    // compressor may still hold data back, so the output can be short or empty.
    const bool all_consumed =
        compressor->Deflate(false, &in, &remaining, &out, &out_size);
    output.append(reinterpret_cast<char *>(&big_buf[0]), out_size);
    if (all_consumed) break;
  }
  ASSERT_EQ(0u, remaining);

  UniquePtr<Compressor> clone(compressor->Clone());
  // The clone takes over only the compressor's state. What was already emitted must be copied as
  // well, or its stream would lack the beginning.
  std::string clone_output = output;
  // The original is finished before the clone starts, so state shared between them would spoil the
  // second result.
  for (unsigned k = 0; k < 2; ++k) {
    Compressor *c = (k == 0) ? compressor.weak_ref() : clone.weak_ref();
    std::string *o = (k == 0) ? &output : &clone_output;
    unsigned char *rest = long_string + half;
    size_t rest_size = half;
    bool done = false;
    while (!done) {
      unsigned char *out = &big_buf[0];
      size_t out_size = big_buf.size();
      done = c->Deflate(true, &rest, &rest_size, &out, &out_size);
      o->append(reinterpret_cast<char *>(&big_buf[0]), out_size);
    }
  }
  EXPECT_EQ(output, clone_output);

  void *plain = NULL;
  uint64_t plain_size = 0;
  ASSERT_TRUE(DecompressMem2Mem(output.data(), output.size(), &plain,
                                &plain_size));
  ASSERT_EQ(2 * half, plain_size);
  EXPECT_EQ(0, memcmp(plain, long_string, plain_size));
  free(plain);

  // Empty input without flush is a no-op.
  UniquePtr<Compressor> idle(Compressor::Construct(kZlibDefault));
  size_t zero = 0;
  // A copy serves as the capacity, because the call sets it to 0 and buf_size should keep
  // describing buf.
  size_t out_size = buf_size;
  unsigned char *in_ptr = long_string;
  EXPECT_TRUE(idle->Deflate(false, &in_ptr, &zero, &buf, &out_size));
  EXPECT_EQ(0u, out_size);
}

// A compressor dropped in the middle of a stream must not bring the
// process down.
TEST_F(T_Compressor, DestroyMidStream) {
  Compressor *c = Compressor::Construct(kZlibDefault);
  unsigned char *in = long_string;
  size_t remaining = 1000000;
  size_t out_size = buf_size;
  c->Deflate(true, &in, &remaining, &buf, &out_size);
  // Remaining input proves that the stream is unfinished: a million random bytes cannot pass
  // through 100 bytes of output in one call.
  EXPECT_GT(remaining, 0u);
  // zlib's deflateEnd() returns Z_DATA_ERROR for a stream that is dropped early, so a destructor
  // insisting on Z_OK would abort here.
  delete c;
}

}  // namespace zlib
