#ifndef KELVO_COMPRESSION_COMPRESSION_H_
#define KELVO_COMPRESSION_COMPRESSION_H_

// zlib-format compression between files, paths, descriptors, memory and
// sinks. Content-addressed objects are named by the hash of their
// compressed form, so the hashing helpers hash the compressed bytes.

#include <stdint.h>
#include <stdio.h>
#include <zlib.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/util/plugin.h"

namespace kelvo {
class Sink;
}

// Plain copies, no compression.
bool CopyPath2File(const std::string &src, FILE *fdest);
bool CopyPath2Path(const std::string &src, const std::string &dest);
bool CopyMem2File(const unsigned char *buffer, const unsigned buffer_size,
                  FILE *fdest);
bool CopyMem2Path(const unsigned char *buffer, const unsigned buffer_size,
                  const std::string &path);
// The caller frees *buffer after success.
bool CopyPath2Mem(const std::string &path, unsigned char **buffer,
                  unsigned *buffer_size);

namespace zlib {

const unsigned kZChunk = 16384;
const unsigned kBufferSize = 32768;

enum StreamStates {
  kStreamDataError = 0,
  kStreamIOError,
  kStreamContinue,
  kStreamEnd,
};

enum Algorithms {
  kZlibDefault = 0,
  kNoCompression,
};

// An incremental compressor, chosen by algorithm through the plugin
// registry.
class Compressor : public PolymorphicConstruction<Compressor, Algorithms> {
 public:
  explicit Compressor(const Algorithms & /* alg */) {}
  virtual ~Compressor() {}
  // Consumes input from *inbuf and writes at most *outbufsize bytes to
  // *outbuf; afterwards *inbuf and *inbufsize describe the input left and
  // *outbufsize the bytes written. Without flush, true once all input is
  // consumed; with flush, true once the stream is complete. False: the
  // output buffer is full, call again with a fresh one.
  virtual bool Deflate(const bool flush, unsigned char **inbuf,
                       size_t *inbufsize, unsigned char **outbuf,
                       size_t *outbufsize) = 0;
  virtual size_t DeflateBound(const size_t bytes) = 0;
  // A new compressor of the same kind in the same state.
  virtual Compressor *Clone() = 0;
  // Starts a new stream with the same settings, as a new compressor would,
  // but keeps the buffers: for callers that compress many small objects.
  virtual void Reset() = 0;

  static void RegisterPlugins();
};

class ZlibCompressor : public Compressor {
 public:
  explicit ZlibCompressor(const Algorithms &alg);
  virtual ~ZlibCompressor();

  virtual bool Deflate(const bool flush, unsigned char **inbuf,
                       size_t *inbufsize, unsigned char **outbuf,
                       size_t *outbufsize);
  virtual size_t DeflateBound(const size_t bytes);
  virtual Compressor *Clone();
  virtual void Reset();

  static bool WillHandle(const Algorithms &alg);

 private:
  z_stream stream_;
};

// Passes the bytes through unchanged.
class EchoCompressor : public Compressor {
 public:
  explicit EchoCompressor(const Algorithms &alg);

  virtual bool Deflate(const bool flush, unsigned char **inbuf,
                       size_t *inbufsize, unsigned char **outbuf,
                       size_t *outbufsize);
  virtual size_t DeflateBound(const size_t bytes);
  virtual Compressor *Clone();
  virtual void Reset() {}

  static bool WillHandle(const Algorithms &alg);
};

// "default" and "zlib" give kZlibDefault, "none" kNoCompression; anything
// else is fatal.
Algorithms ParseCompressionAlgorithm(const std::string &algorithm_option);
std::string AlgorithmName(const zlib::Algorithms alg);

void CompressInit(z_stream *strm);
void DecompressInit(z_stream *strm);
void CompressFini(z_stream *strm);
void DecompressFini(z_stream *strm);

StreamStates CompressZStream2Null(const void *buf, const int64_t size,
                                  const bool eof, z_stream *strm,
                                  shash::ContextPtr *hash_context);
StreamStates DecompressZStream2File(const void *buf, const int64_t size,
                                    z_stream *strm, FILE *f);
StreamStates DecompressZStream2Sink(const void *buf, const int64_t size,
                                    z_stream *strm, kelvo::Sink *sink);

// The hash algorithm is the one preset in *compressed_hash; its digest is
// written only on success.
bool CompressFile2Null(FILE *fsrc, shash::Any *compressed_hash);
bool CompressFd2Null(int fd_src, shash::Any *compressed_hash,
                     uint64_t *processed_bytes = NULL);
bool CompressPath2Null(const std::string &src, shash::Any *compressed_hash);
bool CompressFile2File(FILE *fsrc, FILE *fdest);
bool CompressFile2File(FILE *fsrc, FILE *fdest, shash::Any *compressed_hash);
bool CompressPath2Path(const std::string &src, const std::string &dest);
// Also gives dest the permission bits of src.
bool CompressPath2Path(const std::string &src, const std::string &dest,
                       shash::Any *compressed_hash);
bool CompressPath2File(const std::string &src, FILE *fdest,
                       shash::Any *compressed_hash);
bool CompressMem2File(const unsigned char *buf, const size_t size,
                      FILE *fdest, shash::Any *compressed_hash);
// *out_buf is the caller's, to be released with free; on failure it is NULL
// and *out_size 0.
bool CompressMem2Mem(const void *buf, const int64_t size, void **out_buf,
                     uint64_t *out_size);

bool DecompressFile2File(FILE *fsrc, FILE *fdest);
bool DecompressPath2Path(const std::string &src, const std::string &dest);
bool DecompressPath2File(const std::string &src, FILE *fdest);
bool DecompressMem2Mem(const void *buf, const int64_t size, void **out_buf,
                       uint64_t *out_size);

}  // namespace zlib

#endif  // KELVO_COMPRESSION_COMPRESSION_H_
