/*
 * Filters stdin to stdout through zlib, compressing unless the decompress switch is given. Both
 * directions work in fixed chunks, so memory use does not grow with the input. They return a zlib
 * code, with Z_ERRNO standing for a failed read or write; Main turns a failure into a message on
 * stderr and returns the code. Output written before a failure stays written.
 */
#include "kelvo/publish/cmd_zpipe.h"

#include <zlib.h>

#include <cassert>
#include <cstdio>
#include <string>

namespace publish {

namespace {

// Size of the input and of the output buffer; both lie on the stack, 32768 bytes together.
const unsigned kChunkSize = 16384;

int Deflate(FILE *source, FILE *dest, int level) {
  z_stream strm;
  strm.zalloc = Z_NULL;
  strm.zfree = Z_NULL;
  strm.opaque = Z_NULL;
  int ret = deflateInit(&strm, level);
  if (ret != Z_OK) return ret;

  unsigned char in[kChunkSize];
  unsigned char out[kChunkSize];
  int flush;
  do {
    strm.avail_in = fread(in, 1, kChunkSize, source);
    if (ferror(source)) {
      (void)deflateEnd(&strm);
      return Z_ERRNO;
    }
    // Input of exactly 16384 bytes fills the first read without reaching the end of file. The next
    // read then gives 0 bytes, and deflate is called with Z_FINISH and no input, which still
    // completes the stream.
    flush = feof(source) ? Z_FINISH : Z_NO_FLUSH;
    strm.next_in = in;
    // A full output buffer may mean that more is pending, so deflate runs again on the same input
    // until it leaves room. If nothing was pending after all, that extra call yields 0 bytes,
    // which is harmless.
    do {
      strm.avail_out = kChunkSize;
      strm.next_out = out;
      ret = deflate(&strm, flush);
      assert(ret != Z_STREAM_ERROR);
      const unsigned have = kChunkSize - strm.avail_out;
      if (fwrite(out, 1, have, dest) != have || ferror(dest)) {
        (void)deflateEnd(&strm);
        return Z_ERRNO;
      }
    } while (strm.avail_out == 0);
    assert(strm.avail_in == 0);
  } while (flush != Z_FINISH);
  assert(ret == Z_STREAM_END);

  (void)deflateEnd(&strm);
  // A write error of the buffered tail shows only now.
  return (fflush(dest) == 0) ? Z_OK : Z_ERRNO;
}

int Inflate(FILE *source, FILE *dest) {
  z_stream strm;
  strm.zalloc = Z_NULL;
  strm.zfree = Z_NULL;
  strm.opaque = Z_NULL;
  // inflateInit may look at the input fields, so they have to be set before it.
  strm.avail_in = 0;
  strm.next_in = Z_NULL;
  int ret = inflateInit(&strm);
  if (ret != Z_OK) return ret;

  unsigned char in[kChunkSize];
  unsigned char out[kChunkSize];
  do {
    strm.avail_in = fread(in, 1, kChunkSize, source);
    if (ferror(source)) {
      (void)inflateEnd(&strm);
      return Z_ERRNO;
    }
    // The input ended before the stream did: ret is not Z_STREAM_END here, and the check after the
    // loop reports it. Empty input takes this way too, with the Z_OK of inflateInit.
    if (strm.avail_in == 0) break;
    strm.next_in = in;
    do {
      strm.avail_out = kChunkSize;
      strm.next_out = out;
      ret = inflate(&strm, Z_NO_FLUSH);
      assert(ret != Z_STREAM_ERROR);
      switch (ret) {
        case Z_NEED_DICT:
          // No preset dictionary is ever supplied, so a stream that asks for one counts as bad
          // data.
          ret = Z_DATA_ERROR;
          // fall through
        case Z_DATA_ERROR:
        case Z_MEM_ERROR:
          (void)inflateEnd(&strm);
          return ret;
      }
      const unsigned have = kChunkSize - strm.avail_out;
      if (fwrite(out, 1, have, dest) != have || ferror(dest)) {
        (void)inflateEnd(&strm);
        return Z_ERRNO;
      }
    } while (strm.avail_out == 0);
  } while (ret != Z_STREAM_END);

  (void)inflateEnd(&strm);
  if (ret != Z_STREAM_END) return Z_DATA_ERROR;
  return (fflush(dest) == 0) ? Z_OK : Z_ERRNO;
}

// Z_ERRNO does not tell reading from writing; the error flags of the two standard streams do. This
// fits only callers that work on stdin and stdout.
void ReportError(int ret) {
  fputs("zpipe: ", stderr);
  switch (ret) {
    case Z_ERRNO:
      if (ferror(stdin)) fputs("error reading stdin\n", stderr);
      if (ferror(stdout)) fputs("error writing stdout\n", stderr);
      break;
    case Z_STREAM_ERROR:
      fputs("invalid compression level\n", stderr);
      break;
    case Z_DATA_ERROR:
      fputs("invalid or incomplete deflate data\n", stderr);
      break;
    case Z_MEM_ERROR:
      fputs("out of memory\n", stderr);
      break;
    case Z_VERSION_ERROR:
      fputs("zlib version mismatch!\n", stderr);
      break;
  }
}

}  // anonymous namespace

Command::ParameterList CmdZpipe::GetParams() const {
  ParameterList result;
  result.push_back(Parameter::Switch(
      "decompress", 'd', "Decompress input data (default is compression)"));
  result.push_back(
      Parameter::Optional("input", 'i', "file", "Path to input file"));
  return result;
}

int CmdZpipe::Main(const Options &options) {
  const int ret = options.Has("decompress")
                      ? Inflate(stdin, stdout)
                      : Deflate(stdin, stdout, Z_DEFAULT_COMPRESSION);
  // Z_OK is 0, so success returns 0; the zlib error codes are negative, for instance -3 for
  // Z_DATA_ERROR.
  if (ret != Z_OK) ReportError(ret);
  return ret;
}

}  // namespace publish
