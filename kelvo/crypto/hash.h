#ifndef KELVO_CRYPTO_HASH_H_
#define KELVO_CRYPTO_HASH_H_

// Content-hash digests: the value types that name every stored object, and
// the hashing functions of libkelvo_crypto that fill them.

#include <stdint.h>

#include <cassert>
#include <cctype>
#include <cstring>
#include <string>
#include <utility>

#include "kelvo/prng.h"

namespace shash {

// Indexes every per-algorithm table below.
enum Algorithms {
  kMd5 = 0,
  kSha1,
  kRmd160,
  kShake128,  // cut to 160 bits
  kAny,
};

const unsigned kDigestSizes[] = {16, 20, 20, 20, 20};
const unsigned kMaxDigestSize = 20;
// Rendered after the hex digits ("-rmd160", "-shake128"); defined in hash.cc.
extern const char *kAlgorithmIds[];
const unsigned kAlgorithmIdSizes[] = {0, 0, 7, 9, 0};
const unsigned kMaxAlgorithmIdentifierSize = 9;
// Longest text form of a digest without suffix: hex digits and identifier.
const unsigned kMaxHexSize = 2 * kMaxDigestSize + kMaxAlgorithmIdentifierSize;
const unsigned kBlockSizes[] = {64, 64, 64, 168};
// Largest incremental context, so that a buffer of this size always fits.
const unsigned kMaxContextSize = 256;

// Marks the kind of a stored object; any other character is carried as is.
typedef char Suffix;
const char kSuffixNone = 0;
const char kSuffixCatalog = 'C';
const char kSuffixHistory = 'H';
const char kSuffixMicroCatalog = 'L';
const char kSuffixPartial = 'P';
const char kSuffixTemporary = 'T';
const char kSuffixCertificate = 'X';
const char kSuffixMetainfo = 'M';

// Hex text to be parsed (rather than text to be hashed).  Holds a pointer
// only: the string must outlive the HexPtr.
struct HexPtr {
  const std::string *str;
  explicit HexPtr(const std::string &s) : str(&s) {}
  // True for the exact text form of an MD5, SHA-1, RIPEMD-160 or SHAKE128
  // digest without object suffix.
  bool IsValid() const;
};

// Plain text to be hashed.
struct AsciiPtr {
  const std::string *str;
  explicit AsciiPtr(const std::string &s) : str(&s) {}
};

template <unsigned digest_size_, Algorithms algorithm_>
struct Digest {
  unsigned char digest[digest_size_];
  Algorithms algorithm;
  Suffix suffix;

  // Renders the text form one character at a time: hex digits, then the
  // algorithm identifier.
  class Hex {
   public:
    explicit Hex(const Digest<digest_size_, algorithm_> *digest)
        : digest_(*digest),
          hash_length_(2 * kDigestSizes[digest_.algorithm]),
          algo_id_length_(kAlgorithmIdSizes[digest_.algorithm]) {}

    unsigned int length() const { return hash_length_ + algo_id_length_; }

    char operator[](const unsigned int position) const {
      assert(position < length());
      return (position < hash_length_) ? GetHashChar(position)
                                       : GetAlgorithmIdentifierChar(position);
    }

   private:
    char GetHashChar(const unsigned int position) const {
      const unsigned char byte = digest_.digest[position / 2];
      const unsigned char nibble = (position % 2) ? (byte & 0x0F) : (byte >> 4);
      return ToHex(nibble);
    }

    char GetAlgorithmIdentifierChar(const unsigned int position) const {
      return kAlgorithmIds[digest_.algorithm][position - hash_length_];
    }

    static char ToHex(const unsigned char nibble) {
      return (nibble < 10) ? static_cast<char>('0' + nibble)
                           : static_cast<char>('a' + nibble - 10);
    }

    const Digest<digest_size_, algorithm_> &digest_;
    const unsigned int hash_length_;
    const unsigned int algo_id_length_;
  };

  Digest() : algorithm(algorithm_), suffix(kSuffixNone) { SetNull(); }

  Digest(const Algorithms a, const unsigned char *digest_buffer,
         const Suffix s = kSuffixNone)
      : algorithm(a), suffix(s) {
    assert(kDigestSizes[a] <= digest_size_);
    SetNull();
    memcpy(digest, digest_buffer, kDigestSizes[a]);
  }

  // Unvalidated: only lower-case hex gives the right bytes.  Untrusted text
  // goes through MkFromHexPtr.
  Digest(const Algorithms a, const HexPtr hex, const Suffix s = kSuffixNone)
      : algorithm(a), suffix(s) {
    assert(kDigestSizes[a] <= digest_size_);
    SetNull();
    const std::string *str = hex.str;
    const unsigned char_size = 2 * kDigestSizes[a];
    const unsigned length = str->length();
    assert(length >= char_size);
    (void)length;
    for (unsigned i = 0; i < char_size; i += 2) {
      const char c1 = (*str)[i];
      const char c2 = (*str)[i + 1];
      const unsigned char hi = (c1 <= '9') ? (c1 - '0') : (c1 - 'a' + 10);
      const unsigned char lo = (c2 <= '9') ? (c2 - '0') : (c2 - 'a' + 10);
      digest[i / 2] = static_cast<unsigned char>((hi << 4) | lo);
    }
  }

  unsigned GetDigestSize() const { return kDigestSizes[algorithm]; }
  unsigned GetHexSize() const {
    return 2 * kDigestSizes[algorithm] + kAlgorithmIdSizes[algorithm];
  }

  void set_suffix(const Suffix s) { suffix = s; }
  bool HasSuffix() const { return suffix != kSuffixNone; }

  bool IsNull() const {
    for (unsigned i = 0; i < kDigestSizes[algorithm]; ++i) {
      if (digest[i] != 0) return false;
    }
    return true;
  }

  void SetNull() { memset(digest, 0, digest_size_); }

  // Seeded from the microseconds of the wall clock.
  void Randomize() {
    Prng prng;
    prng.InitLocaltime();
    Randomize(&prng);
  }

  void Randomize(const uint64_t seed) {
    Prng prng;
    prng.InitSeed(seed);
    Randomize(&prng);
  }

  void Randomize(Prng *prng) {
    const unsigned bytes = GetDigestSize();
    for (unsigned i = 0; i < bytes; ++i) {
      digest[i] = static_cast<unsigned char>(prng->Next(256));
    }
  }

  // Writes the text form without suffix, the hex digits and then the
  // algorithm identifier, to out and returns its length, GetHexSize(); out
  // has room for kMaxHexSize characters.  No terminator is written.  Paths
  // of cached objects are built with it on every open, so it works a byte
  // at a time rather than a character at a time.
  unsigned WriteHex(char *out) const {
    static const char kHexDigits[] = "0123456789abcdef";
    const unsigned digest_size = kDigestSizes[algorithm];
    for (unsigned i = 0; i < digest_size; ++i) {
      out[2 * i] = kHexDigits[digest[i] >> 4];
      out[2 * i + 1] = kHexDigits[digest[i] & 0x0F];
    }
    const unsigned id_size = kAlgorithmIdSizes[algorithm];
    memcpy(out + 2 * digest_size, kAlgorithmIds[algorithm], id_size);
    return 2 * digest_size + id_size;
  }

  std::string ToString(const bool with_suffix = false) const {
    char hex[kMaxHexSize];
    const unsigned hex_length = WriteHex(hex);
    const bool use_suffix = with_suffix && HasSuffix();
    std::string result(hex, hex_length);
    if (use_suffix) result.push_back(suffix);
    return result;
  }

  std::string ToStringWithSuffix() const { return ToString(true); }

  // Upper-case hex pairs joined by colons, as certificates are shown.
  std::string ToFingerprint(const bool with_suffix = false) const {
    Hex hex(this);
    const unsigned hash_length = 2 * GetDigestSize();
    const unsigned id_length = hex.length() - hash_length;
    const bool use_suffix = with_suffix && HasSuffix();
    const unsigned string_length =
        3 * GetDigestSize() - 1 + id_length + (use_suffix ? 1 : 0);
    std::string result(string_length, '0');
    unsigned pos = 0;
    for (unsigned i = 0; i < hex.length(); ++i) {
      if ((i > 0) && (i < hash_length) && (i % 2 == 0)) result[pos++] = ':';
      result[pos++] = toupper(hex[i]);
    }
    if (use_suffix) result[pos++] = suffix;
    assert(result.length() == string_length);
    (void)pos;
    return result;
  }

  std::string MakePathExplicit(const unsigned dir_levels,
                               const unsigned digits_per_level,
                               const Suffix hash_suffix = kSuffixNone) const {
    char hex[kMaxHexSize];
    const unsigned hex_length = WriteHex(hex);
    const unsigned string_length =
        hex_length + dir_levels + ((hash_suffix != kSuffixNone) ? 1 : 0);
    std::string result(string_length, '0');
    unsigned pos = 0;
    for (unsigned i = 0; i < hex_length; ++i) {
      if ((dir_levels > 0) && (i > 0) && (i % digits_per_level == 0) &&
          (i / digits_per_level <= dir_levels)) {
        result[pos++] = '/';
      }
      result[pos++] = hex[i];
    }
    if (hash_suffix != kSuffixNone) result[pos++] = hash_suffix;
    assert(pos == string_length);
    return result;
  }

  // The object's place in content-addressed storage: "ab/cdef...-id" + suffix
  std::string MakePath() const { return MakePathExplicit(1, 2, suffix); }
  std::string MakePathWithoutSuffix() const {
    return MakePathExplicit(1, 2, kSuffixNone);
  }
  // A flat name for the object, used for bootstrapping shortcuts.
  std::string MakeAlternativePath() const {
    return ".kelvoalt-" + ToStringWithSuffix();
  }

  // The first four bytes, little-endian; cheap bucket index.
  uint32_t Partial32() const {
    return static_cast<uint32_t>(digest[0]) |
           (static_cast<uint32_t>(digest[1]) << 8) |
           (static_cast<uint32_t>(digest[2]) << 16) |
           (static_cast<uint32_t>(digest[3]) << 24);
  }

  // The suffix never takes part in comparisons.
  bool operator==(const Digest<digest_size_, algorithm_> &other) const {
    if (algorithm != other.algorithm) return false;
    return memcmp(digest, other.digest, kDigestSizes[algorithm]) == 0;
  }

  bool operator!=(const Digest<digest_size_, algorithm_> &other) const {
    return !(*this == other);
  }

  bool operator<(const Digest<digest_size_, algorithm_> &other) const {
    if (algorithm != other.algorithm) return algorithm < other.algorithm;
    // memcmp compares as unsigned char
    return memcmp(digest, other.digest, kDigestSizes[algorithm]) < 0;
  }

  bool operator>(const Digest<digest_size_, algorithm_> &other) const {
    if (algorithm != other.algorithm) return algorithm > other.algorithm;
    return memcmp(digest, other.digest, kDigestSizes[algorithm]) > 0;
  }
};

struct Md5 : public Digest<16, kMd5> {
  Md5() : Digest<16, kMd5>() {}
  // The MD5 of the text.
  explicit Md5(const AsciiPtr ascii);
  explicit Md5(const HexPtr hex) : Digest<16, kMd5>(kMd5, hex) {}
  // The MD5 of the bytes.
  Md5(const char *chars, const unsigned length);
  // Inverse of ToIntPair.
  Md5(const uint64_t lo, const uint64_t hi);

  // Bytes 0-7 and 8-15, each read little-endian: a lossless split for two
  // integer database columns.
  std::pair<uint64_t, uint64_t> ToIntPair() const;
};

struct Shake128 : public Digest<20, kShake128> {
  Shake128() : Digest<20, kShake128>() {}
};

// Holds a digest of any algorithm.
struct Any : public Digest<20, kAny> {
  Any() : Digest<20, kAny>() {}
  explicit Any(const Algorithms a, const Suffix s = kSuffixNone) {
    algorithm = a;
    suffix = s;
  }
  Any(const Algorithms a, const unsigned char *digest_buffer,
      const Suffix s = kSuffixNone)
      : Digest<20, kAny>(a, digest_buffer, s) {}
  Any(const Algorithms a, const HexPtr hex, const Suffix s = kSuffixNone)
      : Digest<20, kAny>(a, hex, s) {}

  // Whether the hash can name an object: an algorithm we hash with and not
  // the null hash.  A damaged catalog, manifest or history entry reads as
  // one or the other, and nothing could be checked against it.
  bool IsValid() const { return (algorithm != kAny) && !IsNull(); }

  // The MD5 digest held; the algorithm must be kMd5.
  Md5 CastToMd5();
};

// Bytes of caller memory an incremental context needs, at most
// kMaxContextSize.
unsigned GetContextSize(const Algorithms algorithm);

// Handle of an incremental hash.  The buffer belongs to the caller and holds
// the whole state; it must be aligned as malloc memory is.
struct ContextPtr {
  Algorithms algorithm;
  void *buffer;
  unsigned size;

  ContextPtr() : algorithm(kAny), buffer(NULL), size(0) {}
  explicit ContextPtr(const Algorithms a)
      : algorithm(a), buffer(NULL), size(GetContextSize(a)) {}
  ContextPtr(const Algorithms a, void *b)
      : algorithm(a), buffer(b), size(GetContextSize(a)) {}
};
void Init(ContextPtr context);
void Update(const unsigned char *buffer, const unsigned buffer_size,
            ContextPtr context);
// Writes the digest of the algorithm preset in any_digest.
void Final(ContextPtr context, Any *any_digest);

void HashMem(const unsigned char *buffer, const unsigned buffer_size,
             Any *any_digest);
void HashString(const std::string &content, Any *any_digest);
// False when the file cannot be read.
bool HashFile(const std::string &filename, Any *any_digest);

// RFC 2104 HMAC over the algorithm preset in any_digest.
void Hmac(const std::string &key, const unsigned char *buffer,
          const unsigned buffer_size, Any *any_digest);
inline void HmacString(const std::string &key, const std::string &content,
                       Any *any_digest) {
  Hmac(key, reinterpret_cast<const unsigned char *>(content.data()),
       content.length(), any_digest);
}
// HMAC-SHA256: lower-case hex, or the 32 raw bytes.
std::string Hmac256(const std::string &key, const std::string &content,
                    bool raw_output = false);

// SHA-256 as lower-case hex.
std::string Sha256Mem(const unsigned char *buffer, const unsigned buffer_size);
std::string Sha256String(const std::string &content);
std::string Sha256File(const std::string &filename);

// Validating parsers; the null Any() for text that is no digest.
Any MkFromHexPtr(const HexPtr hex, const Suffix suffix = kSuffixNone);
// The text may end in one object suffix character.
Any MkFromSuffixedHexPtr(const HexPtr hex);

// "md5", "sha1", "rmd160", "shake128"; kAny for anything else.
Algorithms ParseHashAlgorithm(const std::string &algorithm_option);

}  // namespace shash

#endif  // KELVO_CRYPTO_HASH_H_
