/*
 * Copies data unchanged, or deflates and inflates it with zlib, between streams, paths,
 * descriptors, memory and sinks. The loops around zlib hand over a piece of input and then drain
 * output block by block until zlib leaves room in the output buffer; a stream counts as complete
 * only at Z_STREAM_END. Where a digest is wanted, the same output blocks are fed to a hash
 * context, which is finalised after the stream has ended. The path functions open and close files
 * around functions that work on open streams. Compressor objects do the work call by call and keep
 * their state in between.
 */
#include "kelvo/compression/compression.h"

#include <alloca.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/network/sink.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/smalloc.h"

namespace {

const mode_t kDefaultFileMode = 0644;

// Gives the destination the permission bits of the source.
bool CopyMode(FILE *fsrc, FILE *fdest) {
  struct stat info;
  if (fstat(fileno(fsrc), &info) != 0) return false;
  // st_mode also carries the file type, which fchmod does not apply; only the mode bits have an
  // effect.
  return fchmod(fileno(fdest), info.st_mode) == 0;
}

// Closes a stream that was written; buffered bytes that cannot be written
// make it fail.
bool CloseDest(FILE *fdest) { return fclose(fdest) == 0; }

// Opens the source for reading and the destination for writing; nothing is
// left open when either fails.
bool OpenPair(const std::string &src, const std::string &dest, FILE **fsrc,
              FILE **fdest) {
  *fsrc = fopen(src.c_str(), "r");
  // The source is opened first, so a missing source is noticed before the destination gets
  // truncated.
  if (*fsrc == NULL) return false;
  *fdest = fopen(dest.c_str(), "w");
  if (*fdest == NULL) {
    // Callers return at once on false and never see the source stream as theirs, so it has to be
    // closed here.
    fclose(*fsrc);
    return false;
  }
  return true;
}

}  // anonymous namespace

// Leaves fdest open. True means that fwrite accepted every byte, but some may still sit in the
// stdio buffer, so the caller has to check its own fclose, as CopyPath2Path does.
bool CopyPath2File(const std::string &src, FILE *fdest) {
  FILE *fsrc = fopen(src.c_str(), "r");
  if (fsrc == NULL) return false;

  bool result = false;
  unsigned char buffer[1024];
  rewind(fsrc);
  rewind(fdest);
  while (true) {
    const size_t num_bytes = fread(buffer, 1, sizeof(buffer), fsrc);
    if ((num_bytes > 0) && (fwrite(buffer, 1, num_bytes, fdest) != num_bytes))
      goto copy_end;
    // A short count means either end of file or a read error; the ferror test after the loop tells
    // them apart. A source of 2048 bytes takes three rounds: 1024, 1024 and 0 bytes.
    if (num_bytes < sizeof(buffer)) break;
  }
  // A read error is no end of file: the copy would be cut short.
  if (ferror(fsrc)) goto copy_end;
  result = CopyMode(fsrc, fdest);

copy_end:
  fclose(fsrc);
  return result;
}

bool CopyPath2Path(const std::string &src, const std::string &dest) {
  FILE *fdest = fopen(dest.c_str(), "w");
  if (fdest == NULL) return false;
  const bool result = CopyPath2File(src, fdest);
  // CloseDest stands on the left of && so that it also runs after a failed copy; the other way
  // round the stream would leak.
  return CloseDest(fdest) && result;
}

bool CopyMem2File(const unsigned char *buffer, const unsigned buffer_size,
                  FILE *fdest) {
  const size_t written = fwrite(buffer, 1, buffer_size, fdest);
  return written == buffer_size;
}

bool CopyMem2Path(const unsigned char *buffer, const unsigned buffer_size,
                  const std::string &path) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                      kDefaultFileMode);
  if (fd < 0) return false;
  const ssize_t written = write(fd, buffer, buffer_size);
  const int retval = close(fd);
  // A short write counts as a failure and is not resumed. The result of close matters too, because
  // some file systems report a delayed write error only there.
  return (written == static_cast<ssize_t>(buffer_size)) && (retval == 0);
}

// Reads until read returns 0 instead of asking for the file size first. The buffer may be larger
// than *buffer_size; an empty file gives the initial 512 byte buffer and size 0.
bool CopyPath2Mem(const std::string &path, unsigned char **buffer,
                  unsigned *buffer_size) {
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return false;

  unsigned capacity = 512;
  *buffer = static_cast<unsigned char *>(smalloc(capacity));
  unsigned total = 0;
  while (true) {
    // The buffer has to grow before the next read: a read of 0 bytes into a full buffer would
    // return 0 and look like end of file. A file of exactly 512 bytes therefore grows the buffer
    // to 1024 before its end is seen.
    if (total == capacity) {
      // Sizes are 32 bits wide: a file that would not fit is refused.
      if (capacity > UINT_MAX / 2) goto fail;
      // The capacity stays a power of two, from 512 up to 2^31 at most; doubling that once more
      // would wrap around to 0.
      capacity *= 2;
      *buffer = static_cast<unsigned char *>(srealloc(*buffer, capacity));
    }
    const ssize_t nbytes = read(fd, *buffer + total, capacity - total);
    if (nbytes < 0) goto fail;
    if (nbytes == 0) break;
    total += nbytes;
  }
  close(fd);
  *buffer_size = total;
  return true;

fail:
  close(fd);
  free(*buffer);
  *buffer = NULL;
  *buffer_size = 0;
  return false;
}

namespace zlib {

// A new compressor class has to be added here to be found by algorithm. The WillHandle tests
// exclude each other, so the order of registration does not decide which class is chosen.
void Compressor::RegisterPlugins() {
  RegisterPlugin<ZlibCompressor>();
  RegisterPlugin<EchoCompressor>();
}

bool ZlibCompressor::WillHandle(const Algorithms &alg) {
  return alg == kZlibDefault;
}

ZlibCompressor::ZlibCompressor(const Algorithms &alg) : Compressor(alg) {
  // deflateInit reads the allocator fields, so they are set before the call; Z_NULL selects the
  // default allocation of zlib.
  stream_.zalloc = Z_NULL;
  stream_.zfree = Z_NULL;
  stream_.opaque = Z_NULL;
  stream_.next_in = Z_NULL;
  stream_.avail_in = 0;
  const int zlib_retval = deflateInit(&stream_, Z_DEFAULT_COMPRESSION);
  assert(zlib_retval == 0);
  (void)zlib_retval;
}

ZlibCompressor::~ZlibCompressor() {
  // Z_DATA_ERROR: destroyed in the middle of a stream, e.g. after the
  // caller gave up on it; the pending data is simply dropped.
  const int retcode = deflateEnd(&stream_);
  assert(retcode == Z_OK || retcode == Z_DATA_ERROR);
  (void)retcode;
}

// Duplicates the whole deflate state, including output still pending inside zlib, so that both
// streams can continue independently from the same point.
Compressor *ZlibCompressor::Clone() {
  // Input left over from the last Deflate would still lie in a caller's buffer, and both streams
  // would point into it. Clone only after Deflate has consumed all its input.
  assert(stream_.avail_in == 0);
  ZlibCompressor *other = new ZlibCompressor(kZlibDefault);
  // The constructor has already allocated a deflate state. deflateCopy overwrites the stream
  // without freeing what it held, so that state would leak if it were not released first.
  int retcode = deflateEnd(&other->stream_);
  assert(retcode == Z_OK);
  retcode = deflateCopy(&other->stream_, &stream_);
  assert(retcode == Z_OK);
  (void)retcode;
  return other;
}

void ZlibCompressor::Reset() {
  const int retcode = deflateReset(&stream_);
  assert(retcode == Z_OK);
  (void)retcode;
}

// Makes a single deflate step. Without flush the result can be true although the output buffer is
// full as well: what zlib still holds back then comes out of later calls.
bool ZlibCompressor::Deflate(const bool flush, unsigned char **inbuf,
                             size_t *inbufsize, unsigned char **outbuf,
                             size_t *outbufsize) {
  if (!flush && (*inbufsize == 0)) {
    // Nothing to do; deflate would only report that it made no progress.
    *outbufsize = 0;
    return true;
  }
  stream_.avail_in = *inbufsize;
  stream_.next_in = *inbuf;
  // Once a caller has passed flush, it has to keep passing it until the stream is complete; zlib
  // does not expect a return from Z_FINISH to Z_NO_FLUSH.
  const int flush_int = flush ? Z_FINISH : Z_NO_FLUSH;
  stream_.avail_out = *outbufsize;
  stream_.next_out = *outbuf;

  const int retcode = deflate(&stream_, flush_int);
  assert(retcode == Z_OK || retcode == Z_STREAM_END);

  *outbufsize -= stream_.avail_out;
  *inbuf = stream_.next_in;
  *inbufsize = stream_.avail_in;

  // Under Z_FINISH, Z_OK only says that more output is waiting for space, so nothing but
  // Z_STREAM_END counts as done.
  return ((flush_int == Z_NO_FLUSH) && (retcode == Z_OK) &&
          (stream_.avail_in == 0)) ||
         ((flush_int == Z_FINISH) && (retcode == Z_STREAM_END));
}

// Upper limit for compressing that many bytes in one go: on a fresh stream, an output buffer of
// this size lets a single flushing Deflate call finish.
size_t ZlibCompressor::DeflateBound(const size_t bytes) {
  return deflateBound(&stream_, bytes);
}

bool EchoCompressor::WillHandle(const Algorithms &alg) {
  return alg == kNoCompression;
}

EchoCompressor::EchoCompressor(const Algorithms &alg) : Compressor(alg) {}

Compressor *EchoCompressor::Clone() {
  // There is no state to carry over, so a new object equals a copy.
  return new EchoCompressor(kNoCompression);
}

bool EchoCompressor::Deflate(const bool /* flush */, unsigned char **inbuf,
                             size_t *inbufsize, unsigned char **outbuf,
                             size_t *outbufsize) {
  // The smaller of input and space is copied. With 10 bytes of input and room for 4, three calls
  // copy 4, 4 and 2 bytes, and only the last returns true.
  const size_t bytes_to_copy =
      (*inbufsize < *outbufsize) ? *inbufsize : *outbufsize;
  // memcpy must not be given a null pointer even for a length of 0, which an empty input may come
  // with.
  if (bytes_to_copy > 0) memcpy(*outbuf, *inbuf, bytes_to_copy);
  *inbuf += bytes_to_copy;
  *outbufsize = bytes_to_copy;
  *inbufsize -= bytes_to_copy;
  return *inbufsize == 0;
}

size_t EchoCompressor::DeflateBound(const size_t bytes) {
  // Not 0 even for empty input, so that a caller allocating this many bytes gets a usable buffer.
  return (bytes == 0) ? 1 : bytes;
}

Algorithms ParseCompressionAlgorithm(const std::string &algorithm_option) {
  if ((algorithm_option == "default") || (algorithm_option == "zlib"))
    return kZlibDefault;
  if (algorithm_option == "none") return kNoCompression;
  // No value is returned on this path, so PANIC must not come back.
  PANIC(kLogKelvo, kLogStderr, "unknown compression algorithms: %s",
        algorithm_option.c_str());
}

// Reverses ParseCompressionAlgorithm, except that "default" comes back as "zlib". The name
// "unknown" is not accepted there and would end in its PANIC.
std::string AlgorithmName(const zlib::Algorithms alg) {
  switch (alg) {
    case kZlibDefault:
      return "zlib";
    case kNoCompression:
      return "none";
    default:
      return "unknown";
  }
}

// The stream owns memory from here on. Each CompressInit needs a CompressFini on every path out,
// and each DecompressInit a DecompressFini, which is why the functions below leave their loops
// through cleanup labels.
void CompressInit(z_stream *strm) {
  strm->zalloc = Z_NULL;
  strm->zfree = Z_NULL;
  strm->opaque = Z_NULL;
  strm->next_in = Z_NULL;
  strm->avail_in = 0;
  const int retval = deflateInit(strm, Z_DEFAULT_COMPRESSION);
  assert(retval == 0);
  (void)retval;
}

void DecompressInit(z_stream *strm) {
  strm->zalloc = Z_NULL;
  strm->zfree = Z_NULL;
  strm->opaque = Z_NULL;
  strm->next_in = Z_NULL;
  strm->avail_in = 0;
  const int retval = inflateInit(strm);
  assert(retval == 0);
  (void)retval;
}

// deflateEnd returns Z_DATA_ERROR when a stream is given up halfway. The error paths do just that,
// so the result is ignored.
void CompressFini(z_stream *strm) { (void)deflateEnd(strm); }

void DecompressFini(z_stream *strm) { (void)inflateEnd(strm); }

// Compresses one piece of a longer stream and keeps nothing but the hash. The caller holds strm
// and hash_context across calls, sets eof with the last piece and finalises the hash itself after
// kStreamEnd.
StreamStates CompressZStream2Null(const void *buf, const int64_t size,
                                  const bool eof, z_stream *strm,
                                  shash::ContextPtr *hash_context) {
  unsigned char out[kZChunk];
  int z_ret;

  strm->avail_in = size;
  strm->next_in =
      static_cast<unsigned char *>(const_cast<void *>(buf));
  const int flush = eof ? Z_FINISH : Z_NO_FLUSH;
  do {
    strm->avail_out = kZChunk;
    strm->next_out = out;
    z_ret = deflate(strm, flush);
    // Z_BUF_ERROR is tolerated: it is the answer when the round before filled the output buffer
    // exactly and nothing was left to write.
    if (z_ret == Z_STREAM_ERROR) return kStreamDataError;
    const size_t have = kZChunk - strm->avail_out;
    shash::Update(out, have, *hash_context);
  } while (strm->avail_out == 0);

  return (z_ret == Z_STREAM_END) ? kStreamEnd : kStreamContinue;
}

namespace {

// Inflates the given bytes piece by piece; write_out takes every produced
// block and reports whether it was stored completely.
template <typename WriterT>
StreamStates DecompressZStream(const void *buf, const int64_t size,
                               z_stream *strm, WriterT write_out) {
  unsigned char out[kZChunk];
  int z_ret = Z_OK;
  int64_t pos = 0;

  // The body runs at least once, even for size 0, so the returned state comes from a real inflate
  // call.
  do {
    const int64_t remaining = size - pos;
    // avail_in is narrower than size, so large buffers are fed in pieces: 40000 bytes go in as
    // 16384, 16384 and 7232.
    const unsigned piece =
        (remaining > kZChunk) ? kZChunk : static_cast<unsigned>(remaining);
    strm->avail_in = piece;
    strm->next_in = static_cast<unsigned char *>(const_cast<void *>(buf)) + pos;

    do {
      strm->avail_out = kZChunk;
      strm->next_out = out;
      z_ret = inflate(strm, Z_NO_FLUSH);
      // Z_BUF_ERROR is left out on purpose. It only says that this round could not make progress,
      // as happens when the previous one used up the input while filling the output buffer
      // exactly.
      switch (z_ret) {
        case Z_NEED_DICT:
        case Z_DATA_ERROR:
        case Z_STREAM_ERROR:
          return kStreamDataError;
        case Z_MEM_ERROR:
          return kStreamIOError;
      }
      const size_t have = kZChunk - strm->avail_out;
      if ((have > 0) && !write_out(out, have)) return kStreamIOError;
    } while (strm->avail_out == 0);

    pos += piece;
  } while (pos < size);

  // kStreamContinue asks for more input. A caller that has none left must take it as a truncated
  // stream.
  return (z_ret == Z_STREAM_END) ? kStreamEnd : kStreamContinue;
}

// Adapts a stdio stream to the write_out parameter of DecompressZStream. It borrows the stream and
// leaves closing to the caller.
struct FileWriter {
  explicit FileWriter(FILE *file) : f(file) {}
  bool operator()(const unsigned char *data, size_t size) const {
    return (fwrite(data, 1, size, f) == size) && !ferror(f);
  }
  FILE *f;
};

struct SinkWriter {
  explicit SinkWriter(kelvo::Sink *s) : sink(s) {}
  bool operator()(const unsigned char *data, size_t size) const {
    const int64_t written = sink->Write(data, size);
    // The sign is tested before the cast, since a negative result would otherwise turn into a huge
    // unsigned number.
    return (written >= 0) && (static_cast<uint64_t>(written) == size);
  }
  kelvo::Sink *sink;
};

// Allocates and initialises a hash context for the digest's algorithm in
// the caller's frame.
#define KELVO_HASH_CONTEXT_ON_STACK(name, algorithm) \
  shash::ContextPtr name(algorithm);                 \
  name.buffer = alloca(name.size);                   \
  shash::Init(name)

// The deflate loop shared by the stream compressors; hash_context may be
// NULL, fdest may be NULL (nothing is written).
bool CompressStream(FILE *fsrc, FILE *fdest, shash::ContextPtr *hash_context) {
  unsigned char in[kZChunk];
  unsigned char out[kZChunk];
  z_stream strm;
  int z_ret = Z_OK;
  int flush;
  bool result = false;

  CompressInit(&strm);
  do {
    strm.avail_in = fread(in, 1, kZChunk, fsrc);
    // Has to come before the feof test: after a read error feof may stay unset, and the loop would
    // carry on without ever reaching Z_FINISH.
    if (ferror(fsrc)) goto compress_stream_done;
    // feof is set only by a read that comes up short. A file of exactly 16384 bytes therefore
    // takes a second round with no input, and that round carries Z_FINISH.
    flush = feof(fsrc) ? Z_FINISH : Z_NO_FLUSH;
    strm.next_in = in;

    do {
      strm.avail_out = kZChunk;
      strm.next_out = out;
      z_ret = deflate(&strm, flush);
      if (z_ret == Z_STREAM_ERROR) goto compress_stream_done;
      const size_t have = kZChunk - strm.avail_out;
      if (fdest != NULL) {
        if ((fwrite(out, 1, have, fdest) != have) || ferror(fdest))
          goto compress_stream_done;
      }
      if (hash_context != NULL) shash::Update(out, have, *hash_context);
    } while (strm.avail_out == 0);
  } while (flush != Z_FINISH);

  result = (z_ret == Z_STREAM_END);

compress_stream_done:
  CompressFini(&strm);
  return result;
}

}  // anonymous namespace

StreamStates DecompressZStream2File(const void *buf, const int64_t size,
                                    z_stream *strm, FILE *f) {
  return DecompressZStream(buf, size, strm, FileWriter(f));
}

StreamStates DecompressZStream2Sink(const void *buf, const int64_t size,
                                    z_stream *strm, kelvo::Sink *sink) {
  return DecompressZStream(buf, size, strm, SinkWriter(sink));
}

bool CompressFile2Null(FILE *fsrc, shash::Any *compressed_hash) {
  // The context memory comes from alloca and vanishes when the allocating function returns. It
  // therefore has to be set up here, in the frame that also finalises the hash; CompressStream
  // merely borrows it.
  KELVO_HASH_CONTEXT_ON_STACK(hash_context, compressed_hash->algorithm);
  if (!CompressStream(fsrc, NULL, &hash_context)) return false;
  shash::Final(hash_context, compressed_hash);
  return true;
}

bool CompressFd2Null(int fd_src, shash::Any *compressed_hash,
                     uint64_t *processed_bytes) {
  unsigned char in[kZChunk];
  unsigned char out[kZChunk];
  z_stream strm;
  int z_ret = Z_OK;
  int flush;
  bool result = false;
  uint64_t total_bytes = 0;
  KELVO_HASH_CONTEXT_ON_STACK(hash_context, compressed_hash->algorithm);

  CompressInit(&strm);
  do {
    // A pipe or a socket may deliver less than asked before its end: only
    // a read of 0 bytes ends the input.
    size_t have_in = 0;
    bool at_end = false;
    // Collects a full chunk from as many reads as it takes: reads of 10000 and 6384 bytes make one
    // chunk of 16384.
    while (have_in < kZChunk) {
      const ssize_t bytes_read = read(fd_src, in + have_in, kZChunk - have_in);
      if (bytes_read < 0) {
        if (errno == EINTR) continue;
        goto compress_fd2null_done;
      }
      if (bytes_read == 0) {
        at_end = true;
        break;
      }
      have_in += bytes_read;
    }
    // Counts the bytes read, not the compressed ones.
    total_bytes += have_in;
    strm.avail_in = have_in;
    strm.next_in = in;
    // If the input ends exactly with a full chunk, at_end is still false here; the next round
    // reads 0 bytes and finishes the stream with empty input.
    flush = at_end ? Z_FINISH : Z_NO_FLUSH;

    do {
      strm.avail_out = kZChunk;
      strm.next_out = out;
      z_ret = deflate(&strm, flush);
      if (z_ret == Z_STREAM_ERROR) goto compress_fd2null_done;
      const size_t have = kZChunk - strm.avail_out;
      shash::Update(out, have, hash_context);
    } while (strm.avail_out == 0);
  } while (flush != Z_FINISH);

  if (z_ret == Z_STREAM_END) {
    shash::Final(hash_context, compressed_hash);
    if (processed_bytes != NULL) *processed_bytes = total_bytes;
    result = true;
  }

compress_fd2null_done:
  CompressFini(&strm);
  return result;
}

bool CompressPath2Null(const std::string &src, shash::Any *compressed_hash) {
  FILE *fsrc = fopen(src.c_str(), "r");
  if (fsrc == NULL) return false;
  const bool result = CompressFile2Null(fsrc, compressed_hash);
  fclose(fsrc);
  return result;
}

bool CompressFile2File(FILE *fsrc, FILE *fdest) {
  return CompressStream(fsrc, fdest, NULL);
}

bool CompressFile2File(FILE *fsrc, FILE *fdest, shash::Any *compressed_hash) {
  KELVO_HASH_CONTEXT_ON_STACK(hash_context, compressed_hash->algorithm);
  if (!CompressStream(fsrc, fdest, &hash_context)) return false;
  shash::Final(hash_context, compressed_hash);
  return true;
}

bool CompressPath2Path(const std::string &src, const std::string &dest) {
  FILE *fsrc;
  FILE *fdest;
  if (!OpenPair(src, dest, &fsrc, &fdest)) return false;
  const bool result = CompressFile2File(fsrc, fdest);
  fclose(fsrc);
  return CloseDest(fdest) && result;
}

bool CompressPath2Path(const std::string &src, const std::string &dest,
                       shash::Any *compressed_hash) {
  FILE *fsrc;
  FILE *fdest;
  if (!OpenPair(src, dest, &fsrc, &fdest)) return false;
  // The digest is only handed out once the whole file is on disk.
  shash::Any hash(compressed_hash->algorithm, compressed_hash->suffix);
  bool result = CompressFile2File(fsrc, fdest, &hash);
  // CopyMode needs both descriptors, so it has to run before the streams are closed.
  if (result) result = CopyMode(fsrc, fdest);
  fclose(fsrc);
  result = CloseDest(fdest) && result;
  if (result) *compressed_hash = hash;
  return result;
}

// The digest is handed out while fdest may still hold buffered bytes, so the caller has to check
// its own flush or close before relying on the file.
bool CompressPath2File(const std::string &src, FILE *fdest,
                       shash::Any *compressed_hash) {
  FILE *fsrc = fopen(src.c_str(), "r");
  if (fsrc == NULL) return false;
  const bool result = CompressFile2File(fsrc, fdest, compressed_hash);
  fclose(fsrc);
  return result;
}

bool CompressMem2File(const unsigned char *buf, const size_t size,
                      FILE *fdest, shash::Any *compressed_hash) {
  unsigned char out[kZChunk];
  z_stream strm;
  int z_ret = Z_OK;
  int flush;
  bool result = false;
  size_t offset = 0;
  KELVO_HASH_CONTEXT_ON_STACK(hash_context, compressed_hash->algorithm);

  CompressInit(&strm);
  do {
    // 20000 bytes give pieces of 16384 and 3616; 32768 bytes give 16384, 16384 and 0.
    const size_t remaining = size - offset;
    const size_t piece = (remaining > kZChunk) ? kZChunk : remaining;
    // A short piece is the last one; a size that is a multiple of the
    // chunk size ends with an empty piece.
    flush = (piece < kZChunk) ? Z_FINISH : Z_NO_FLUSH;
    strm.avail_in = piece;
    strm.next_in = const_cast<unsigned char *>(buf) + offset;

    do {
      strm.avail_out = kZChunk;
      strm.next_out = out;
      z_ret = deflate(&strm, flush);
      if (z_ret == Z_STREAM_ERROR) goto compress_mem2file_done;
      const size_t have = kZChunk - strm.avail_out;
      if ((fwrite(out, 1, have, fdest) != have) || ferror(fdest))
        goto compress_mem2file_done;
      shash::Update(out, have, hash_context);
    } while (strm.avail_out == 0);

    offset += piece;
  } while (flush != Z_FINISH);

  if (z_ret == Z_STREAM_END) {
    shash::Final(hash_context, compressed_hash);
    result = true;
  }

compress_mem2file_done:
  CompressFini(&strm);
  return result;
}

namespace {

// Appends a block to a growing heap buffer that doubles when full.
void AppendDoubling(const unsigned char *data, const size_t size,
                    void **out_buf, uint64_t *alloc_size, uint64_t *used) {
  // *alloc_size must not start at 0, or the doubling would never end; both callers start with
  // kZChunk. With 16000 bytes used, adding 10000 exceeds 16384, and the buffer grows once to
  // 32768.
  if (*used + size > *alloc_size) {
    while (*used + size > *alloc_size) *alloc_size *= 2;
    *out_buf = srealloc(*out_buf, *alloc_size);
  }
  memcpy(static_cast<unsigned char *>(*out_buf) + *used, data, size);
  *used += size;
}

}  // anonymous namespace

bool CompressMem2Mem(const void *buf, const int64_t size, void **out_buf,
                     uint64_t *out_size) {
  unsigned char out[kZChunk];
  z_stream strm;
  int z_ret = Z_OK;
  int flush;
  int64_t pos = 0;
  uint64_t alloc_size = kZChunk;
  uint64_t used = 0;

  *out_buf = smalloc(alloc_size);
  CompressInit(&strm);
  do {
    const int64_t remaining = size - pos;
    const unsigned piece =
        (remaining > kZChunk) ? kZChunk : static_cast<unsigned>(remaining);
    // The end is known from the position, so no empty last piece is needed: 16384 bytes finish in
    // the first round, and so does size 0.
    flush = (pos + piece == size) ? Z_FINISH : Z_NO_FLUSH;
    strm.avail_in = piece;
    strm.next_in =
        static_cast<unsigned char *>(const_cast<void *>(buf)) + pos;

    do {
      strm.avail_out = kZChunk;
      strm.next_out = out;
      z_ret = deflate(&strm, flush);
      if (z_ret == Z_STREAM_ERROR) goto compress_mem2mem_fail;
      AppendDoubling(out, kZChunk - strm.avail_out, out_buf, &alloc_size,
                     &used);
    } while (strm.avail_out == 0);

    pos += piece;
  } while (flush != Z_FINISH);

  CompressFini(&strm);
  // The stream is already released here, so this jump skips the CompressFini of the other failure
  // label.
  if (z_ret != Z_STREAM_END) goto compress_mem2mem_free;
  *out_size = used;
  return true;

compress_mem2mem_fail:
  CompressFini(&strm);
compress_mem2mem_free:
  free(*out_buf);
  *out_buf = NULL;
  *out_size = 0;
  return false;
}

bool DecompressMem2Mem(const void *buf, const int64_t size, void **out_buf,
                       uint64_t *out_size) {
  unsigned char out[kZChunk];
  z_stream strm;
  int z_ret = Z_OK;
  int64_t pos = 0;
  uint64_t alloc_size = kZChunk;
  uint64_t used = 0;

  *out_buf = smalloc(alloc_size);
  DecompressInit(&strm);
  do {
    const int64_t remaining = size - pos;
    const unsigned piece =
        (remaining > kZChunk) ? kZChunk : static_cast<unsigned>(remaining);
    strm.avail_in = piece;
    strm.next_in =
        static_cast<unsigned char *>(const_cast<void *>(buf)) + pos;

    do {
      strm.avail_out = kZChunk;
      strm.next_out = out;
      z_ret = inflate(&strm, Z_NO_FLUSH);
      switch (z_ret) {
        case Z_NEED_DICT:
        case Z_DATA_ERROR:
        case Z_STREAM_ERROR:
        case Z_MEM_ERROR:
          goto decompress_mem2mem_fail;
      }
      AppendDoubling(out, kZChunk - strm.avail_out, out_buf, &alloc_size,
                     &used);
    } while (strm.avail_out == 0);

    pos += piece;
  } while (pos < size);

  DecompressFini(&strm);
  // The input ran out before the end of the stream, which also covers empty input. The partial
  // output is thrown away.
  if (z_ret != Z_STREAM_END) goto decompress_mem2mem_free;
  *out_size = used;
  return true;

decompress_mem2mem_fail:
  DecompressFini(&strm);
decompress_mem2mem_free:
  free(*out_buf);
  *out_buf = NULL;
  *out_size = 0;
  return false;
}

bool DecompressFile2File(FILE *fsrc, FILE *fdest) {
  bool result = false;
  // This value survives when the source is empty, so an empty file is reported as a failure and
  // not as empty content.
  StreamStates stream_state = kStreamIOError;
  z_stream strm;
  size_t have;
  unsigned char buf[kBufferSize];

  DecompressInit(&strm);
  while ((have = fread(buf, 1, kBufferSize, fsrc)) > 0) {
    // strm carries the inflate state from one read to the next, so the read boundaries need not
    // match anything in the compressed data.
    stream_state = DecompressZStream2File(buf, have, &strm, fdest);
    if ((stream_state == kStreamDataError) || (stream_state == kStreamIOError))
      goto decompress_file2file_done;
  }
  // kStreamContinue after the last read means a truncated source; a read error ends the loop just
  // like end of file and is told apart by ferror.
  result = (stream_state == kStreamEnd) && !ferror(fsrc);

decompress_file2file_done:
  DecompressFini(&strm);
  return result;
}

bool DecompressPath2Path(const std::string &src, const std::string &dest) {
  FILE *fsrc;
  FILE *fdest;
  if (!OpenPair(src, dest, &fsrc, &fdest)) return false;
  const bool result = DecompressFile2File(fsrc, fdest);
  fclose(fsrc);
  return CloseDest(fdest) && result;
}

// fdest stays open, and its last bytes may still be buffered on return.
bool DecompressPath2File(const std::string &src, FILE *fdest) {
  FILE *fsrc = fopen(src.c_str(), "r");
  if (fsrc == NULL) return false;
  const bool result = DecompressFile2File(fsrc, fdest);
  fclose(fsrc);
  return result;
}

}  // namespace zlib
