// The low-level OpenSSL digests keep their whole state in a small plain
// struct and run OpenSSL's assembly; EVP contexts live on the heap, which
// the caller-owned context buffers cannot hold.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "kelvo/crypto/hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>
#include <stdint.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "kelvo/crypto/keccak.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"

namespace shash {

// Hashes memory, strings and files with the algorithm chosen at run time, and parses the text form
// of digests back into values. Incremental hashing runs Init, then Update any number of times,
// then Final; the state lives in the buffer that ContextPtr points to, so the handle can be passed
// by value. HashMem, HashFile and Hmac drive that sequence on a stack buffer, taking the algorithm
// from the digest they are to fill. The SHA-256 functions stand apart: they use OpenSSL's EVP and
// HMAC calls and return strings. This table is indexed by Algorithms, and its string lengths must
// match kAlgorithmIdSizes.
const char *kAlgorithmIds[] = {"", "", "-rmd160", "-shake128", ""};

// These checks let one buffer of kMaxContextSize bytes serve whichever algorithm is picked at run
// time; a larger context would otherwise write past it.
static_assert(sizeof(MD5_CTX) <= kMaxContextSize, "MD5 context too large");
static_assert(sizeof(SHA_CTX) <= kMaxContextSize, "SHA-1 context too large");
static_assert(sizeof(RIPEMD160_CTX) <= kMaxContextSize,
              "RIPEMD-160 context too large");
static_assert(sizeof(keccak::Shake128Context) <= kMaxContextSize,
              "SHAKE-128 context too large");

namespace {

// Upper case is refused because the hex constructor of Digest computes c - 'a' + 10 for anything
// above '9', which gives wrong values for 'A' to 'F'.
inline bool IsLowerHex(const char c) {
  return ((c >= '0') && (c <= '9')) || ((c >= 'a') && (c <= 'f'));
}

// The high nibble comes first, so the byte 0x3c becomes "3c"; the result has two characters for
// each byte.
std::string HexOf(const unsigned char *bytes, const unsigned length) {
  static const char kHex[] = "0123456789abcdef";
  std::string result(2 * length, '0');
  for (unsigned i = 0; i < length; ++i) {
    result[2 * i] = kHex[bytes[i] >> 4];
    result[2 * i + 1] = kHex[bytes[i] & 0x0F];
  }
  return result;
}

// A context on the stack, aligned as the contexts' integer fields need.
struct StackContext {
  alignas(16) unsigned char buffer[kMaxContextSize];
};

// The algorithm is tested first because GetContextSize panics for kAny. These are asserts, so a
// build with NDEBUG checks nothing here.
void CheckContext(const ContextPtr &context) {
  assert(context.algorithm < kAny);
  assert(context.buffer != NULL);
  assert(context.size >= GetContextSize(context.algorithm));
  assert(reinterpret_cast<uintptr_t>(context.buffer) % alignof(uint64_t) == 0);
}

}  // anonymous namespace

// The ContextPtr constructors that take an algorithm call this, so hashing into a digest still set
// to kAny ends in the panic before any state is touched.
unsigned GetContextSize(const Algorithms algorithm) {
  switch (algorithm) {
    case kMd5:
      return sizeof(MD5_CTX);
    case kSha1:
      return sizeof(SHA_CTX);
    case kRmd160:
      return sizeof(RIPEMD160_CTX);
    case kShake128:
      return sizeof(keccak::Shake128Context);
    default:
      PANIC(kLogHash, "no hash context for an unspecified algorithm");
  }
}

// Starts a fresh hash in the caller's buffer and overwrites what was there, so the same buffer can
// be used again after Final, as Hmac does.
void Init(ContextPtr context) {
  CheckContext(context);
  int retval = 1;
  switch (context.algorithm) {
    case kMd5:
      retval = MD5_Init(reinterpret_cast<MD5_CTX *>(context.buffer));
      break;
    case kSha1:
      retval = SHA1_Init(reinterpret_cast<SHA_CTX *>(context.buffer));
      break;
    case kRmd160:
      retval =
          RIPEMD160_Init(reinterpret_cast<RIPEMD160_CTX *>(context.buffer));
      break;
    // The Keccak calls report no status, so retval keeps its initial 1 and passes the check at the
    // end.
    case kShake128:
      keccak::Shake128Init(
          reinterpret_cast<keccak::Shake128Context *>(context.buffer));
      break;
    default:
      PANIC(kLogHash, "unknown hash algorithm");
  }
  assert(retval == 1);
  (void)retval;
}

// The hot path: every downloaded and published byte passes here, often in
// small pieces, so the context was checked once in Init.
void Update(const unsigned char *buffer, const unsigned buffer_size,
            ContextPtr context) {
  // A null buffer of length 0 is an empty piece and is never read.
  if (buffer_size == 0) return;
  int retval = 1;
  switch (context.algorithm) {
    case kMd5:
      retval = MD5_Update(reinterpret_cast<MD5_CTX *>(context.buffer), buffer,
                          buffer_size);
      break;
    case kSha1:
      retval = SHA1_Update(reinterpret_cast<SHA_CTX *>(context.buffer), buffer,
                           buffer_size);
      break;
    case kRmd160:
      retval = RIPEMD160_Update(
          reinterpret_cast<RIPEMD160_CTX *>(context.buffer), buffer,
          buffer_size);
      break;
    case kShake128:
      keccak::Shake128Update(
          reinterpret_cast<keccak::Shake128Context *>(context.buffer), buffer,
          buffer_size);
      break;
    default:
      PANIC(kLogHash, "unknown hash algorithm");
  }
  assert(retval == 1);
  (void)retval;
}

// Writes only as many bytes as the algorithm's digest has: for MD5, the last 4 of the 20 bytes in
// Any keep their old content, which comparisons ignore. The suffix is left alone as well.
void Final(ContextPtr context, Any *any_digest) {
  CheckContext(context);
  int retval = 1;
  unsigned char *out = any_digest->digest;
  switch (context.algorithm) {
    case kMd5:
      retval = MD5_Final(out, reinterpret_cast<MD5_CTX *>(context.buffer));
      break;
    case kSha1:
      retval = SHA1_Final(out, reinterpret_cast<SHA_CTX *>(context.buffer));
      break;
    case kRmd160:
      retval = RIPEMD160_Final(
          out, reinterpret_cast<RIPEMD160_CTX *>(context.buffer));
      break;
    case kShake128:
      // SHAKE-128 can produce output of any length, so the wanted size, 20 bytes, is passed
      // explicitly.
      keccak::Shake128Final(
          reinterpret_cast<keccak::Shake128Context *>(context.buffer), out,
          kDigestSizes[kShake128]);
      break;
    default:
      PANIC(kLogHash, "unknown hash algorithm");
  }
  assert(retval == 1);
  (void)retval;
  any_digest->algorithm = context.algorithm;
}

// The caller selects the algorithm by constructing any_digest with it; the other fields are not
// read.
void HashMem(const unsigned char *buffer, const unsigned buffer_size,
             Any *any_digest) {
  StackContext stack;
  ContextPtr context(any_digest->algorithm, stack.buffer);
  Init(context);
  Update(buffer, buffer_size, context);
  Final(context, any_digest);
}

void HashString(const std::string &content, Any *any_digest) {
  HashMem(reinterpret_cast<const unsigned char *>(content.data()),
          content.length(), any_digest);
}

// Reads the file in pieces, so its size does not affect memory use. An empty file is a success and
// yields the digest of no data.
bool HashFile(const std::string &filename, Any *any_digest) {
  const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  StackContext stack;
  ContextPtr context(any_digest->algorithm, stack.buffer);
  Init(context);
  unsigned char io_buffer[64 * 1024];
  bool result = true;
  while (true) {
    const ssize_t nbytes = read(fd, io_buffer, sizeof(io_buffer));
    if (nbytes == 0) break;
    if (nbytes < 0) {
      // A signal that interrupts the read is no failure; the same read is tried again and the hash
      // state is unaffected.
      if (errno == EINTR) continue;
      result = false;
      break;
    }
    Update(io_buffer, static_cast<unsigned>(nbytes), context);
  }
  close(fd);
  // After a read error the digest is not written, so the caller's value stays as it was.
  if (result) Final(context, any_digest);
  return result;
}

// Computes H(outer pad + H(inner pad + message)), where each pad is the block-sized key XORed with
// a constant byte.
void Hmac(const std::string &key, const unsigned char *buffer,
          const unsigned buffer_size, Any *any_digest) {
  const Algorithms algorithm = any_digest->algorithm;
  assert(algorithm < kAny);
  const unsigned block_size = kBlockSizes[algorithm];
  const unsigned digest_size = kDigestSizes[algorithm];

  // Keys longer than a block are replaced by their digest, shorter ones are
  // padded with zeros (RFC 2104).
  unsigned char key_block[kMaxContextSize];
  memset(key_block, 0, block_size);
  // With SHA-1 and its 64-byte block, a 65-byte key shrinks to its 20-byte digest followed by 44
  // zeros, while a key of exactly 64 bytes is used unchanged.
  if (key.length() > block_size) {
    Any hashed_key(algorithm);
    HashString(key, &hashed_key);
    memcpy(key_block, hashed_key.digest, digest_size);
  } else {
    memcpy(key_block, key.data(), key.length());
  }

  unsigned char pad[kMaxContextSize];
  StackContext stack;
  ContextPtr context(algorithm, stack.buffer);

  for (unsigned i = 0; i < block_size; ++i) pad[i] = key_block[i] ^ 0x36;
  Any inner(algorithm);
  Init(context);
  Update(pad, block_size, context);
  Update(buffer, buffer_size, context);
  Final(context, &inner);

  for (unsigned i = 0; i < block_size; ++i) pad[i] = key_block[i] ^ 0x5c;
  // The inner digest has already been copied out by Final, so the context buffer can be restarted
  // for the outer hash.
  Init(context);
  Update(pad, block_size, context);
  Update(inner.digest, digest_size, context);
  Final(context, any_digest);

  // These buffers hold key material or state derived from it. OPENSSL_cleanse is used because a
  // compiler may drop a plain memset on memory that is not read again.
  OPENSSL_cleanse(key_block, sizeof(key_block));
  OPENSSL_cleanse(pad, sizeof(pad));
  OPENSSL_cleanse(stack.buffer, sizeof(stack.buffer));
}

std::string Hmac256(const std::string &key, const std::string &content,
                    bool raw_output) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_length = 0;
  const unsigned char *result = HMAC(
      EVP_sha256(), key.data(), static_cast<int>(key.length()),
      reinterpret_cast<const unsigned char *>(content.data()), content.length(),
      md, &md_length);
  assert(result != NULL);
  (void)result;
  // Raw output can contain zero bytes, so the string is built with an explicit length.
  if (raw_output)
    return std::string(reinterpret_cast<const char *>(md), md_length);
  return HexOf(md, md_length);
}

std::string Sha256Mem(const unsigned char *buffer,
                      const unsigned buffer_size) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  assert(ctx != NULL);
  int retval = EVP_DigestInit_ex(ctx, EVP_sha256(), NULL);
  // Each step runs only if the one before succeeded, so the context is freed on a single path
  // before the result is asserted.
  if ((retval == 1) && (buffer_size > 0))
    retval = EVP_DigestUpdate(ctx, buffer, buffer_size);
  if (retval == 1) retval = EVP_DigestFinal_ex(ctx, md, NULL);
  EVP_MD_CTX_free(ctx);
  assert(retval == 1);
  return HexOf(md, SHA256_DIGEST_LENGTH);
}

std::string Sha256String(const std::string &content) {
  return Sha256Mem(reinterpret_cast<const unsigned char *>(content.data()),
                   content.length());
}

// Returns an empty string if the file cannot be opened or read. An empty file still gives 64 hex
// digits, so the two cases can be told apart.
std::string Sha256File(const std::string &filename) {
  const int fd = open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  assert(ctx != NULL);
  bool ok = EVP_DigestInit_ex(ctx, EVP_sha256(), NULL) == 1;
  unsigned char io_buffer[64 * 1024];
  while (ok) {
    const ssize_t nbytes = read(fd, io_buffer, sizeof(io_buffer));
    if (nbytes == 0) break;
    if (nbytes < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    ok = EVP_DigestUpdate(ctx, io_buffer, nbytes) == 1;
  }
  close(fd);
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (ok) ok = EVP_DigestFinal_ex(ctx, md, NULL) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  return HexOf(md, SHA256_DIGEST_LENGTH);
}

// Counts the leading hex digits, then looks at the rest. Bare text must have 32 digits (MD5) or 40
// (SHA-1); the other algorithms also have 40 digits and are recognized only by their identifier,
// as in 40 digits plus "-rmd160", 47 characters in all.
bool HexPtr::IsValid() const {
  const std::string &text = *str;
  const unsigned length = text.length();
  unsigned digits = 0;
  while ((digits < length) && IsLowerHex(text[digits])) ++digits;
  if (digits == length) {
    return (digits == 2 * kDigestSizes[kMd5]) ||
           (digits == 2 * kDigestSizes[kSha1]);
  }
  for (unsigned a = 0; a < kAny; ++a) {
    if (kAlgorithmIdSizes[a] == 0) continue;
    if ((digits == 2 * kDigestSizes[a]) &&
        (length - digits == kAlgorithmIdSizes[a]) &&
        (text.compare(digits, std::string::npos, kAlgorithmIds[a]) == 0)) {
      return true;
    }
  }
  return false;
}

// Once IsValid has passed, the length separates the cases: 32 is MD5, 40 is SHA-1, and longer text
// is matched by its identifier. Invalid text gives the null Any, whose algorithm is kAny.
Any MkFromHexPtr(const HexPtr hex, const Suffix suffix) {
  if (!hex.IsValid()) return Any();
  const std::string &text = *hex.str;
  Algorithms algorithm = kAny;
  if (text.length() == 2 * kDigestSizes[kMd5]) {
    algorithm = kMd5;
  } else if (text.length() == 2 * kDigestSizes[kSha1]) {
    algorithm = kSha1;
  } else {
    for (unsigned a = 0; a < kAny; ++a) {
      if ((kAlgorithmIdSizes[a] > 0) &&
          (text.length() == 2 * kDigestSizes[a] + kAlgorithmIdSizes[a]) &&
          (text.compare(2 * kDigestSizes[a], std::string::npos,
                        kAlgorithmIds[a]) == 0)) {
        algorithm = static_cast<Algorithms>(a);
      }
    }
  }
  assert(algorithm != kAny);
  return Any(algorithm, hex, suffix);
}

// The whole text is tried first, so a digest without suffix is not cut short. Otherwise the last
// character is split off: 40 digits plus 'C' become a SHA-1 digest with suffix 'C'.
Any MkFromSuffixedHexPtr(const HexPtr hex) {
  if (hex.IsValid()) return MkFromHexPtr(hex);
  const std::string &text = *hex.str;
  if (text.empty()) return Any();
  // A hex digit or a dash at the end belongs to the digest or its id, never
  // to a suffix.
  const char last = text[text.length() - 1];
  if (IsLowerHex(last) || (last == '-')) return Any();
  // HexPtr keeps only a pointer, so the shortened text needs a named string that lives through the
  // call.
  const std::string digest_text = text.substr(0, text.length() - 1);
  return MkFromHexPtr(HexPtr(digest_text), last);
}

// The match is exact and case-sensitive. Callers must handle kAny before hashing, since it has no
// context.
Algorithms ParseHashAlgorithm(const std::string &algorithm_option) {
  if (algorithm_option == "md5") return kMd5;
  if (algorithm_option == "sha1") return kSha1;
  if (algorithm_option == "rmd160") return kRmd160;
  if (algorithm_option == "shake128") return kShake128;
  return kAny;
}

// HashString fills an Any, so the 16 bytes are copied over from there; the base constructor has
// already set the algorithm and an empty suffix.
Md5::Md5(const AsciiPtr ascii) {
  Any md5(kMd5);
  HashString(*ascii.str, &md5);
  memcpy(digest, md5.digest, kDigestSizes[kMd5]);
}

Md5::Md5(const char *chars, const unsigned length) {
  Any md5(kMd5);
  HashMem(reinterpret_cast<const unsigned char *>(chars), length, &md5);
  memcpy(digest, md5.digest, kDigestSizes[kMd5]);
}

// Shifts place the low byte first whatever the machine's byte order: lo = 0x0102 gives digest[0] =
// 0x02 and digest[1] = 0x01.
Md5::Md5(const uint64_t lo, const uint64_t hi) {
  for (unsigned i = 0; i < 8; ++i) {
    digest[i] = static_cast<unsigned char>(lo >> (8 * i));
    digest[8 + i] = static_cast<unsigned char>(hi >> (8 * i));
  }
}

std::pair<uint64_t, uint64_t> Md5::ToIntPair() const {
  uint64_t lo = 0;
  uint64_t hi = 0;
  for (unsigned i = 0; i < 8; ++i) {
    // The cast must come before the shift, because a byte would otherwise be promoted to int, too
    // narrow for shifts of up to 56 bits.
    lo |= static_cast<uint64_t>(digest[i]) << (8 * i);
    hi |= static_cast<uint64_t>(digest[8 + i]) << (8 * i);
  }
  return std::make_pair(lo, hi);
}

// Only the digest bytes are carried over; a suffix on this object is not passed to the result.
Md5 Any::CastToMd5() {
  assert(algorithm == kMd5);
  Md5 result;
  memcpy(result.digest, digest, kDigestSizes[kMd5]);
  return result;
}

}  // namespace shash
