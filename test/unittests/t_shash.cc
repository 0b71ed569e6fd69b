/*
 * Checks the digest library: plain hashing, HMAC, the text, fingerprint and path forms of a
 * digest, and comparison. A shash::Any joins an algorithm, up to 20 bytes and a one-letter suffix;
 * text is wrapped in a HexPtr, which can judge it, before a Mk function or a constructor turns it
 * into a digest. Many tests draw digests from a Prng with a fixed seed, so both the seed and the
 * order of draws decide the expected texts. Streamed hashing runs Init, Update and Final on one
 * context whose buffer the caller supplies.
 */
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/prng.h"
#include "kelvo/util/smalloc.h"

namespace {

// The order is part of the tests: the arrays of expected texts and the four-element digest arrays
// are indexed the same way.
const shash::Algorithms kHashAlgorithms[] = {shash::kMd5, shash::kSha1,
                                             shash::kRmd160, shash::kShake128};

}  // anonymous namespace

// Covers the enumerators from kMd5 up to but not including kAny, so a new algorithm is covered if
// it is placed before kAny. The constant must equal the largest context: smaller would overrun
// buffers of that size, larger would waste room.
TEST(T_Shash, ContextSize) {
  unsigned max_size = 0;
  for (unsigned a = shash::kMd5; a < shash::kAny; ++a) {
    max_size = std::max(
        max_size, shash::GetContextSize(static_cast<shash::Algorithms>(a)));
  }
  EXPECT_EQ(max_size, shash::kMaxContextSize);
}

TEST(T_Shash, TestVectors) {
  // MD5 and SHA-1 texts are bare hex, told apart by 32 and 40 digits. RIPEMD-160 and SHAKE128 also
  // have 40 digits here, so their texts end in an id. SHAKE128 can give any length and is cut to
  // 20 bytes.
  struct Vector {
    std::string input;
    const char *md5;
    const char *sha1;
    const char *rmd160;
    const char *shake128;
  };
  const Vector vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e",
       "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "9c1185a5c5e9fc54612808977ee8f548b2258d31-rmd160",
       "7f9c2ba4e88f827d616045507605853ed73b8093-shake128"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72",
       "a9993e364706816aba3e25717850c26c9cd0d89d",
       "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc-rmd160",
       "5881092dd818bf5cf8a3ddb793fbcba74097d5c5-shake128"},
      // 56 bytes: the padding no longer fits the last 64-byte block
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "8215ef0796a20bcaaae116d3876c664a",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
       "12a053384a9c0c88e405a06c27dcf49ada62eb2b-rmd160",
       "1a96182b50fb8c7e74e0a707788f55e98209b8d9-shake128"},
      {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno"
       "ijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
       "03dd8807a93175fb062dfb55dc7d359c",
       "a49b2446a02c645bf419f995b67091253a04a259",
       "6f3fa39b6b503c384f919a49a7aa5c2c08bdfb45-rmd160",
       "7b6df6ff181173b6d7898d7ff63fb07b7c237daf-shake128"},
      {"The quick brown fox jumps over the lazy dog",
       "9e107d9d372bb6826bd81d3542a419d6",
       "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12",
       "37f332f68db77bd9d7edd4969571ad671cf9dd3b-rmd160",
       "f4202e3c5852f9182a0430fd8144f0a74b95e741-shake128"},
  };
  // The same four digests are reused for all inputs, so each call has to replace the earlier
  // result completely.
  shash::Any md5(shash::kMd5);
  shash::Any sha1(shash::kSha1);
  shash::Any rmd160(shash::kRmd160);
  shash::Any shake128(shash::kShake128);
  for (const Vector &v : vectors) {
    SCOPED_TRACE("input: \"" + v.input + "\"");
    shash::HashString(v.input, &md5);
    shash::HashString(v.input, &sha1);
    shash::HashString(v.input, &rmd160);
    shash::HashString(v.input, &shake128);
    EXPECT_EQ(v.md5, md5.ToString());
    EXPECT_EQ(v.sha1, sha1.ToString());
    EXPECT_EQ(v.rmd160, rmd160.ToString());
    EXPECT_EQ(v.shake128, shake128.ToString());
  }

  // Several blocks, also of SHAKE-128's 168-byte rate
  unsigned char *a_1m = static_cast<unsigned char *>(smalloc(1000000));
  // 1000000 bytes are exactly 15625 blocks of 64, so the padding takes a block of its own; with
  // 168-byte blocks there are 5952 full ones and 64 bytes left.
  memset(a_1m, 'a', 1000000);
  shash::HashMem(a_1m, 1000000, &md5);
  EXPECT_EQ("7707d6ae4e027c70eea2a935c2296f21", md5.ToString());
  shash::HashMem(a_1m, 1000000, &sha1);
  EXPECT_EQ("34aa973cd4c4daa4f61eeb2bdbad27316534016f", sha1.ToString());
  shash::HashMem(a_1m, 1000000, &rmd160);
  EXPECT_EQ("52783243c1697bdbe16d37f97f68f08325dc1528-rmd160",
            rmd160.ToString());
  shash::HashMem(a_1m, 1000000, &shake128);
  EXPECT_EQ("9d222c79c4ff9d092cf6ca86143aa411e3699738-shake128",
            shake128.ToString());
  free(a_1m);
}

// 2^33 bits and more than 2^32 bytes: a message length kept in 32 bits
// gives other digests.  Reuses every context for the second message.
TEST(T_Shash, LongTestVectorsSlow) {
  const std::string s =
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmno";
  // 64 bytes * 2^24 = 2^30 bytes, which is 2^33 bits.
  const unsigned rep_s = 16777216;
  unsigned char zeros[1024];
  memset(zeros, 0, sizeof(zeros));
  // 1024 bytes * 6291456 = 6 * 2^30 bytes, past the 2^32 that a 32-bit byte count can hold.
  const unsigned rep_zeros = 6291456;

  const char *expected_s[] = {
      "d338139169d50f55526194c790ec0448",
      "7789f0c9ef7bfc40d93311143dfbe69e2017f592",
      "29b6df855772aa9a95442bf83b282b495f9f6541-rmd160",
      "f4e546891fa8bacea5a159301feebaa4b67c9dd8-shake128"};
  const char *expected_zeros[] = {
      "58cf638a733f919007b4287cf5396d0c",
      "d5e3c4896b59b3e5f59e8ad658a65f6253a75ce9",
      "c10dc655d66e1eddd503c4540579d3aa163123a0-rmd160",
      "89037f62987385ffd69f4b3c3a97c43ac72de761-shake128"};

  for (unsigned i = 0; i < 4; ++i) {
    const shash::Algorithms algorithm = kHashAlgorithms[i];
    shash::Any digest(algorithm);
    // This constructor leaves the buffer to the caller: it has to be allocated with context.size
    // before Init and freed after the last Final.
    shash::ContextPtr context(algorithm);
    context.buffer = smalloc(context.size);

    shash::Init(context);
    for (unsigned r = 0; r < rep_s; ++r) {
      shash::Update(reinterpret_cast<const unsigned char *>(s.data()),
                    s.length(), context);
    }
    shash::Final(context, &digest);
    EXPECT_EQ(expected_s[i], digest.ToString());

    // Init has to wipe the first message's state and length, or this digest would depend on it.
    shash::Init(context);
    for (unsigned r = 0; r < rep_zeros; ++r)
      shash::Update(zeros, sizeof(zeros), context);
    shash::Final(context, &digest);
    EXPECT_EQ(expected_zeros[i], digest.ToString());

    free(context.buffer);
  }
}

// HexPtr takes lower-case hex only, in exact lengths: 32 digits for MD5, 40 for SHA-1, or 40
// followed by the full id of another algorithm. One character too many or too few fails, and so
// does an unknown id such as "-rmd161". A 64-digit text fails even with a known id behind it.
TEST(T_Shash, VerifyHex) {
  struct Case {
    const char *text;
    bool valid;
  };
  const Case cases[] = {
      {"", false},
      {"012abc", false},
      {"A68b329da9893e34099c7d8ad5cb9c94", false},
      {"68b329da9893e34099c7d8ad5cb9c9400", false},
      {"8b329da9893e34099c7d8ad5cb9c940-", false},
      {"8b329da9893e34099c7d8ad5cb9c940-rmd160", false},
      {"68b329da9893e34099c7d8ad5cb9c940", true},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fcX", false},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-NO", false},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-longsuffix", false},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-rmd161", false},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fc", true},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-rmd160", true},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592f-rmd160", false},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-rmd1600", false},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-rmd16", false},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       false},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
       "-sha224",
       false},
      {"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
       "-rmd160",
       false},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-shake128", true},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-shake256", false},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592f-shake128", false},
      {"adc83b19e793491b1c6ea0fd8b46cd9f32e592fcc-shake128", false},
      // an id may not sit on an MD5 digest
      {"68b329da9893e34099c7d8ad5cb9c940-rmd160", false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.valid, shash::HexPtr(std::string(c.text)).IsValid())
        << "text: \"" << c.text << "\"";
  }
}

TEST(T_Shash, MkFromHexPtr) {
  // Empty text is not an error for the caller: it yields the default digest, which is null and of
  // algorithm kAny.
  EXPECT_EQ(shash::Any(), shash::MkFromHexPtr(shash::HexPtr(std::string())));

  shash::Any md5(shash::kMd5);
  shash::Any sha1(shash::kSha1);
  shash::Any rmd160(shash::kRmd160);
  shash::Any shake128(shash::kShake128);
  md5.Randomize();
  sha1.Randomize();
  rmd160.Randomize();
  shake128.Randomize();
  // A round trip through text has to bring back both bytes and algorithm, the latter from length
  // or id.
  EXPECT_EQ(md5, shash::MkFromHexPtr(shash::HexPtr(md5.ToString())));
  EXPECT_EQ(sha1, shash::MkFromHexPtr(shash::HexPtr(sha1.ToString())));
  EXPECT_EQ(rmd160, shash::MkFromHexPtr(shash::HexPtr(rmd160.ToString())));
  EXPECT_EQ(shake128, shash::MkFromHexPtr(shash::HexPtr(shake128.ToString())));

  // The suffix does not come from the text here: the caller names one as second argument, or gets
  // none.
  shash::Any constructed = shash::MkFromHexPtr(shash::HexPtr(sha1.ToString()));
  EXPECT_EQ(shash::kSuffixNone, constructed.suffix);
  constructed = shash::MkFromHexPtr(shash::HexPtr(sha1.ToString()),
                                    shash::kSuffixCatalog);
  EXPECT_EQ(shash::kSuffixCatalog, constructed.suffix);

  // Invalid text never yields a digest of some algorithm
  const std::string upper = "ADC83B19E793491B1C6EA0FD8B46CD9F32E592FC";
  EXPECT_EQ(shash::Any(), shash::MkFromHexPtr(shash::HexPtr(upper)));
  EXPECT_EQ(shash::kAny, shash::MkFromHexPtr(shash::HexPtr(upper)).algorithm);
}

// Here the suffix is read from the end of the text. A hex digit in that place belongs to the
// digest or its id, which is why "-rmd160" is not taken for "-rmd16" with suffix 0, and why
// suffixes have to be characters other than hex digits.
TEST(T_Shash, MkFromSuffixedHexPtr) {
  EXPECT_EQ(shash::Any(),
            shash::MkFromSuffixedHexPtr(shash::HexPtr(std::string())));

  shash::Any digests[8];
  const shash::Suffix suffixes[8] = {
      shash::kSuffixNone,    shash::kSuffixNone,    shash::kSuffixNone,
      shash::kSuffixNone,    shash::kSuffixCatalog, shash::kSuffixHistory,
      shash::kSuffixPartial, shash::kSuffixCertificate};
  // Digests 0 to 3 run through the algorithms without a suffix, 4 to 7 once more with one.
  for (unsigned i = 0; i < 8; ++i) {
    digests[i] = shash::Any(kHashAlgorithms[i % 4]);
    digests[i].Randomize();
    digests[i].suffix = suffixes[i];
  }
  shash::Any constructed;
  for (unsigned i = 0; i < 8; ++i) {
    const std::string text = digests[i].ToString(true);
    SCOPED_TRACE(text);
    constructed = shash::MkFromSuffixedHexPtr(shash::HexPtr(text));
    EXPECT_EQ(digests[i], constructed);
    // Equality ignores the suffix, so it needs a check of its own.
    EXPECT_EQ(digests[i].suffix, constructed.suffix);
  }

  // A trailing hex digit or dash is no suffix
  const char *invalid[] = {"68b329da9893e34099c7d8ad5cb9c9400",
                           "adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-rmd1600",
                           "adc83b19e793491b1c6ea0fd8b46cd9f32e592fc-"};
  for (const char *text : invalid) {
    EXPECT_EQ(shash::Any(),
              shash::MkFromSuffixedHexPtr(shash::HexPtr(std::string(text))))
        << text;
  }
}

TEST(T_Shash, IsNull) {
  struct Case {
    shash::Algorithms algorithm;
    const char *text;
  };
  const Case cases[] = {
      {shash::kMd5, "00000000000000000000000000000000"},
      {shash::kSha1, "0000000000000000000000000000000000000000"},
      {shash::kRmd160, "0000000000000000000000000000000000000000-rmd160"},
      {shash::kShake128, "0000000000000000000000000000000000000000-shake128"},
      {shash::kAny, "0000000000000000000000000000000000000000"},
  };
  // A digest built from just an algorithm is null. kAny prints as 40 zeros without an id, the same
  // text as a null SHA-1.
  for (const Case &c : cases) {
    shash::Any hash(c.algorithm);
    ASSERT_TRUE(hash.IsNull());
    EXPECT_EQ(c.text, hash.ToString());
  }
  EXPECT_TRUE(shash::Md5().IsNull());
  EXPECT_TRUE(shash::Shake128().IsNull());

  // Only the meaningful bytes count: an MD5 in an Any ignores the last four
  shash::Any md5(shash::kMd5);
  // MD5 uses bytes 0 to 15 of the 20: index 16 is the first ignored byte, index 15 the last that
  // counts.
  md5.digest[16] = 0xff;
  EXPECT_TRUE(md5.IsNull());
  md5.digest[15] = 1;
  EXPECT_FALSE(md5.IsNull());
}

// Only a digest of an algorithm we hash with, and not the null one, can name
// an object; the suffix plays no part.
TEST(T_Shash, IsValid) {
  EXPECT_FALSE(shash::Any().IsValid());
  for (const shash::Algorithms algorithm : kHashAlgorithms) {
    SCOPED_TRACE(algorithm);
    shash::Any hash(algorithm, shash::kSuffixCatalog);
    // A suffix alone does not make a null digest valid.
    EXPECT_FALSE(hash.IsValid());
    hash.Randomize(42);
    EXPECT_TRUE(hash.IsValid());
    hash.suffix = shash::kSuffixNone;
    EXPECT_TRUE(hash.IsValid());
    // The same bytes of no known algorithm, as a damaged entry reads
    hash.algorithm = shash::kAny;
    EXPECT_FALSE(hash.IsValid());
  }
}

TEST(T_Shash, SetNull) {
  shash::Any rnd;
  EXPECT_TRUE(rnd.IsNull());
  rnd.Randomize();
  EXPECT_FALSE(rnd.IsNull());
  rnd.suffix = shash::kSuffixCatalog;
  // SetNull clears the bytes only; algorithm and suffix stay as they were.
  rnd.SetNull();
  EXPECT_TRUE(rnd.IsNull());
  EXPECT_EQ(shash::kAny, rnd.algorithm);
  EXPECT_EQ(shash::kSuffixCatalog, rnd.suffix);
}

// One generator feeds all four digests in turn, so a changed order or digest size would alter the
// later expected texts.
TEST(T_Shash, ToString) {
  Prng prng;
  prng.InitSeed(1337);
  const char *expected[] = {
      "583525ddfde0ebe0b3afff68cde4d983",
      "efc0075d82e876211b66b4b0b91ce2ec217ee60a",
      "850b90946048b2760f4d50ce83249dad6317ef10-rmd160",
      "ea99bef923dd717df9309639b9480bbdf14f1d2a-shake128"};
  for (unsigned i = 0; i < 4; ++i) {
    shash::Any hash(kHashAlgorithms[i]);
    hash.Randomize(&prng);
    ASSERT_FALSE(hash.IsNull());
    EXPECT_EQ(expected[i], hash.ToString());
    // The hex size includes the id: 32 for MD5, 40 for SHA-1, 40 + 7 = 47 with "-rmd160" and 40 +
    // 9 = 49 with "-shake128".
    EXPECT_EQ(hash.GetHexSize(), hash.ToString().length());
  }
}

// The seed is the one of the ToString test, hence the same texts.
TEST(T_Shash, ToStringWithSuffix) {
  Prng prng;
  prng.InitSeed(1337);
  const shash::Suffix suffixes[] = {shash::kSuffixCatalog, 'A', 'Q',
                                    shash::kSuffixMicroCatalog};
  const char *expected[] = {
      "583525ddfde0ebe0b3afff68cde4d983",
      "efc0075d82e876211b66b4b0b91ce2ec217ee60a",
      "850b90946048b2760f4d50ce83249dad6317ef10-rmd160",
      "ea99bef923dd717df9309639b9480bbdf14f1d2a-shake128"};
  for (unsigned i = 0; i < 4; ++i) {
    shash::Any hash(kHashAlgorithms[i]);
    hash.Randomize(&prng);
    EXPECT_EQ(expected[i], hash.ToString(true)) << "no suffix set yet";
    hash.suffix = suffixes[i];
    ASSERT_FALSE(hash.IsNull());
    // The suffix goes behind the id, as in "-rmd160Q"; plain ToString leaves it out even when it
    // is set.
    EXPECT_EQ(std::string(expected[i]) + suffixes[i],
              hash.ToStringWithSuffix());
    EXPECT_EQ(expected[i], hash.ToString());
  }
}

namespace {

// The same 20 bytes under RIPEMD-160 and SHAKE128; the SHAKE128 text carries
// its id, which the constructor ignores.
void MakeTextDigests(shash::Any out[4]) {
  // The algorithm argument decides, not the text: the RIPEMD-160 digits below come without an id.
  // The array needs room for four digests.
  out[0] = shash::Any(shash::kMd5,
                      shash::HexPtr("9fd52a9f04d1ac6735403d16d755c94a"),
                      shash::kSuffixHistory);
  out[1] = shash::Any(
      shash::kSha1, shash::HexPtr("cf95c182bb9214bcb9a23fed6658c60d061b45b5"),
      'F');
  out[2] = shash::Any(
      shash::kRmd160,
      shash::HexPtr("5a6e43fe25f5988160a07ff1fb200b29e6c10ad0"),
      shash::kSuffixMetainfo);
  out[3] = shash::Any(
      shash::kShake128,
      shash::HexPtr("5a6e43fe25f5988160a07ff1fb200b29e6c10ad0-shake128"),
      shash::kSuffixMicroCatalog);
}

}  // anonymous namespace

TEST(T_Shash, ToFingerprint) {
  shash::Any digests[4];
  MakeTextDigests(digests);
  // Fingerprints are upper case, with a colon between bytes and the id in capitals too, but no
  // colon before the id. A suffix is added unchanged, and only on request.
  const char *expected[] = {
      "9F:D5:2A:9F:04:D1:AC:67:35:40:3D:16:D7:55:C9:4A",
      "CF:95:C1:82:BB:92:14:BC:B9:A2:3F:ED:66:58:C6:0D:06:1B:45:B5",
      "5A:6E:43:FE:25:F5:98:81:60:A0:7F:F1:FB:20:0B:29:E6:C1:0A:D0-RMD160",
      "5A:6E:43:FE:25:F5:98:81:60:A0:7F:F1:FB:20:0B:29:E6:C1:0A:D0-SHAKE128"};
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(expected[i], digests[i].ToFingerprint(false));
    EXPECT_EQ(std::string(expected[i]) + digests[i].suffix,
              digests[i].ToFingerprint(true));
  }
  digests[0].suffix = shash::kSuffixNone;
  EXPECT_EQ(expected[0], digests[0].ToFingerprint(true));
}

TEST(T_Shash, InitializeAnyWithSuffix) {
  shash::Any digests[4];
  MakeTextDigests(digests);
  const char *expected[] = {
      "9fd52a9f04d1ac6735403d16d755c94a",
      "cf95c182bb9214bcb9a23fed6658c60d061b45b5",
      "5a6e43fe25f5988160a07ff1fb200b29e6c10ad0-rmd160",
      "5a6e43fe25f5988160a07ff1fb200b29e6c10ad0-shake128"};
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_FALSE(digests[i].IsNull());
    EXPECT_EQ(kHashAlgorithms[i], digests[i].algorithm);
    EXPECT_EQ(std::string(expected[i]) + digests[i].suffix,
              digests[i].ToStringWithSuffix());
    EXPECT_EQ(expected[i], digests[i].ToString());
  }
  // From raw bytes: only the algorithm's digest size is copied
  const unsigned char bytes[20] = {0x9f, 0xd5, 0x2a, 0x9f, 0x04, 0xd1, 0xac,
                                   0x67, 0x35, 0x40, 0x3d, 0x16, 0xd7, 0x55,
                                   0xc9, 0x4a, 0xff, 0xff, 0xff, 0xff};
  // MD5 takes the first 16 of the 20 bytes, so the four 0xff bytes must not show up.
  shash::Any from_bytes(shash::kMd5, bytes, shash::kSuffixHistory);
  EXPECT_EQ(digests[0], from_bytes);
  EXPECT_EQ("9fd52a9f04d1ac6735403d16d755c94aH", from_bytes.ToString(true));
}

// 31 digits are one short for MD5. The constructor ends the process on an assertion instead of
// returning an error, so text from outside has to pass HexPtr::IsValid() first. EXPECT_DEATH runs
// the statement in a child process and searches its error output for the message.
TEST(T_Shash, InitializeFromShortHexDeathTest) {
  const std::string short_text = "9fd52a9f04d1ac6735403d16d755c94";
  EXPECT_DEATH(shash::Any(shash::kMd5, shash::HexPtr(short_text)),
               "length >= char_size");
}

TEST(T_Shash, MakePathExplicit) {
  Prng prng;
  prng.InitSeed(42);
  // levels is the number of directories and digits the number of hex digits each one takes. With 2
  // and 3, "913969a1..." becomes "913/969/a1...". The rest, including the id, is the file name,
  // and no digit is lost. With 0 levels there is no slash and digits has no effect.
  struct Case {
    unsigned levels;
    unsigned digits;
    const char *path[4];
  };
  const Case cases[] = {
      {1, 2,
       {"91/3969a1ae06052779065b87eb53cb64",
        "c9/116bb5576d69586386887c6a9eeeb569a406a1",
        "2e/5beea626f6ddef63d56405371f80732782086f-rmd160",
        "51/c00c437200dac16a2efcf04234ddde05e16655-shake128"}},
      {2, 3,
       {"913/969/a1ae06052779065b87eb53cb64",
        "c91/16b/b5576d69586386887c6a9eeeb569a406a1",
        "2e5/bee/a626f6ddef63d56405371f80732782086f-rmd160",
        "51c/00c/437200dac16a2efcf04234ddde05e16655-shake128"}},
      {0, 3,
       {"913969a1ae06052779065b87eb53cb64",
        "c9116bb5576d69586386887c6a9eeeb569a406a1",
        "2e5beea626f6ddef63d56405371f80732782086f-rmd160",
        "51c00c437200dac16a2efcf04234ddde05e16655-shake128"}},
      {3, 1,
       {"9/1/3/969a1ae06052779065b87eb53cb64",
        "c/9/1/16bb5576d69586386887c6a9eeeb569a406a1",
        "2/e/5/beea626f6ddef63d56405371f80732782086f-rmd160",
        "5/1/c/00c437200dac16a2efcf04234ddde05e16655-shake128"}},
  };
  for (unsigned i = 0; i < 4; ++i) {
    shash::Any hash(kHashAlgorithms[i]);
    hash.Randomize(&prng);
    ASSERT_FALSE(hash.IsNull());
    for (const Case &c : cases) {
      EXPECT_EQ(c.path[i], hash.MakePathExplicit(c.levels, c.digits))
          << c.levels << " levels of " << c.digits;
    }
    // An explicit suffix goes last, whatever the digest's own suffix
    EXPECT_EQ(std::string(cases[0].path[i]) + "X",
              hash.MakePathExplicit(1, 2, shash::kSuffixCertificate));
  }
}

namespace {

// The digests of seed 27111987 with the suffixes the path tests assign.
void MakePathDigests(shash::Any out[4]) {
  Prng prng;
  prng.InitSeed(27111987);
  for (unsigned i = 0; i < 4; ++i) {
    // The suffix is left unset, so tests can look at the path first without and then with one from
    // kPathSuffixes.
    out[i] = shash::Any(kHashAlgorithms[i]);
    out[i].Randomize(&prng);
  }
}
const shash::Suffix kPathSuffixes[] = {'Q', 'V', shash::kSuffixCatalog,
                                       shash::kSuffixMicroCatalog};
// One directory of two digits, then the rest: the default layout.
const char *kPaths[] = {"95/9a032bcfdd999742a321eb0daeddd5",
                        "cf/3e56cf3da37ad17cf1f2c2ff5d86497fc29068",
                        "aa/1deda59d5329553580d78fcd0b393157a5d28e-rmd160",
                        "01/52bb2ee41313d8d63b9274230f90379adf9201-shake128"};

}  // anonymous namespace

TEST(T_Shash, MakePathDefault) {
  shash::Any hashes[4];
  MakePathDigests(hashes);
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_FALSE(hashes[i].IsNull());
    EXPECT_EQ(kPaths[i], hashes[i].MakePath());
    hashes[i].suffix = kPathSuffixes[i];
    // Once set, the suffix becomes the last character of the file name, behind any id.
    EXPECT_EQ(std::string(kPaths[i]) + kPathSuffixes[i], hashes[i].MakePath());
  }
}

TEST(T_Shash, MakePathWithoutSuffix) {
  shash::Any hashes[4];
  MakePathDigests(hashes);
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_FALSE(hashes[i].IsNull());
    EXPECT_EQ(kPaths[i], hashes[i].MakePathWithoutSuffix());
    hashes[i].suffix = kPathSuffixes[i];
    // The suffix must have no influence here: both calls give the same path.
    EXPECT_EQ(kPaths[i], hashes[i].MakePathWithoutSuffix());
  }
}

TEST(T_Shash, MakeAlternativePath) {
  shash::Any hashes[4];
  MakePathDigests(hashes);
  // The alternative form is one flat name: a fixed prefix, the whole hex text without a slash,
  // then the id.
  const char *expected[] = {
      ".kelvoalt-959a032bcfdd999742a321eb0daeddd5",
      ".kelvoalt-cf3e56cf3da37ad17cf1f2c2ff5d86497fc29068",
      ".kelvoalt-aa1deda59d5329553580d78fcd0b393157a5d28e-rmd160",
      ".kelvoalt-0152bb2ee41313d8d63b9274230f90379adf9201-shake128"};
  for (unsigned i = 0; i < 4; ++i) {
    ASSERT_FALSE(hashes[i].IsNull());
    EXPECT_EQ(expected[i], hashes[i].MakeAlternativePath());
    hashes[i].suffix = kPathSuffixes[i];
    EXPECT_EQ(std::string(expected[i]) + kPathSuffixes[i],
              hashes[i].MakeAlternativePath());
  }
}

TEST(T_Shash, HashSuffix) {
  Prng prng;
  prng.InitSeed(9);
  struct Case {
    shash::Algorithms algorithm;
    shash::Suffix suffix;
    const char *text;
    const char *path;
  };
  // The rows depend on their order, as all three digests come from one generator with seed 9. A
  // and B are letters of hex, but digests print in lower case, so an upper-case one at the end can
  // still be told apart.
  const Case cases[] = {
      {shash::kMd5, 'A', "2ec5fe3c17045abdb136a5e6a913e32a",
       "2e/c5fe3c17045abdb136a5e6a913e32a"},
      {shash::kSha1, 'B', "b75ae68b53d2fc149b77e504132d37569b7e766b",
       "b7/5ae68b53d2fc149b77e504132d37569b7e766b"},
      {shash::kRmd160, shash::kSuffixCatalog,
       "a74a19bd6162343a21c8590aa9cebca9014c636d-rmd160",
       "a7/4a19bd6162343a21c8590aa9cebca9014c636d-rmd160"},
  };
  for (const Case &c : cases) {
    shash::Any hash(c.algorithm);
    hash.Randomize(&prng);
    hash.suffix = c.suffix;
    ASSERT_FALSE(hash.IsNull());
    ASSERT_TRUE(hash.HasSuffix());
    EXPECT_EQ(c.text, hash.ToString());
    EXPECT_EQ(std::string(c.text) + c.suffix, hash.ToStringWithSuffix());
    EXPECT_EQ(c.path, hash.MakePathWithoutSuffix());
    EXPECT_EQ(std::string(c.path) + c.suffix, hash.MakePath());
  }
}

TEST(T_Shash, Equality) {
  struct Block {
    shash::Algorithms algorithm;
    // Three seeds for pairs 1, 2 and 4 below; pairs 0 and 3 stay null.
    uint64_t seeds[3];
    shash::Suffix suffix;
  };
  const Block blocks[] = {
      {shash::kMd5, {1337, 42, 7}, 'A'},
      {shash::kSha1, {153, 8761, 1}, 'B'},
      {shash::kRmd160, {234, 883, 8}, 'C'},
  };
  for (const Block &b : blocks) {
    SCOPED_TRACE(b.algorithm);
    // Five pairs of equal content: null, seed 0, seed 1, null with suffix,
    // seed 2 with suffix.
    shash::Any h[5][2];
    for (unsigned p = 0; p < 5; ++p) {
      for (unsigned k = 0; k < 2; ++k) {
        // Both members of a pair are built separately in the same steps, so equality has to come
        // from their content.
        h[p][k] = shash::Any(b.algorithm);
        ASSERT_TRUE(h[p][k].IsNull());
        if (p == 1) h[p][k].Randomize(b.seeds[0]);
        if (p == 2) h[p][k].Randomize(b.seeds[1]);
        if (p == 4) h[p][k].Randomize(b.seeds[2]);
        if (p >= 3) h[p][k].suffix = b.suffix;
      }
    }
    for (unsigned p = 0; p < 5; ++p) {
      for (unsigned q = 0; q < 5; ++q) {
        // Content differs exactly when one pair is random and the other is a
        // different one; the null pairs 0 and 3 only differ in suffix.
        const bool same = (p == q) || (p + q == 3 && (p == 0 || p == 3));
        for (unsigned k = 0; k < 2; ++k) {
          for (unsigned l = 0; l < 2; ++l) {
            EXPECT_EQ(same, h[p][k] == h[q][l]) << p << k << " vs " << q << l;
            EXPECT_EQ(!same, h[p][k] != h[q][l]) << p << k << " vs " << q << l;
          }
        }
      }
    }
  }

  shash::Shake128 shake128_null;
  shash::Shake128 shake128_random;
  shake128_random.Randomize(42);
  EXPECT_EQ(shake128_random, shake128_random);
  EXPECT_NE(shake128_random, shake128_null);
  shash::Any hash_shake128_1(shash::kShake128);
  shash::Any hash_shake128_2(shash::kShake128);
  EXPECT_EQ(hash_shake128_1, hash_shake128_2);

  // Same bytes, different algorithm: not equal
  shash::Any rmd_null(shash::kRmd160);
  EXPECT_NE(hash_shake128_1, rmd_null);
  // Bytes beyond the digest size do not count
  shash::Any md5_a(shash::kMd5);
  shash::Any md5_b(shash::kMd5);
  md5_b.digest[19] = 0x42;
  EXPECT_EQ(md5_a, md5_b);
}

// The algorithm is a template argument so that each instantiation has the same signature and can
// be stored in OrderRow::make. The text must have at least the algorithm's number of hex digits,
// or the constructor aborts.
template <shash::Algorithms algo_>
shash::Any make_hash(const std::string &hash, const char suffix) {
  shash::Any any_hash(algo_, shash::HexPtr(hash), shash::kSuffixNone);
  any_hash.suffix = suffix;
  return any_hash;
}

namespace {

// Each row ascends: all zeros, L, M, H, all "f"; then a text for the
// suffix checks.  Bytes from 0x80 upward must rank above those below.
struct OrderRow {
  shash::Any (*make)(const std::string &, const char);
  std::vector<std::string> chain;
  std::string s;
};

std::vector<OrderRow> OrderRows() {
  std::vector<OrderRow> rows;
  rows.push_back({&make_hash<shash::kMd5>,
                  {std::string(32, '0'), "1de4351771a2485cf9f529c696404eaa",
                   "3a5ebf256415b7f4cce58505026c95f9",
                   "ae1332b41f2ec2e455eae5908fa8eca1", std::string(32, 'f')},
                  "9facbf452def2d7efc5b5c48cdb837fa"});
  // For SHA-1 the first bytes climb 0x00, 0x3c, 0x81, 0xda, 0xff. Compared as signed char, 0x81
  // would be -127 and rank below 0x3c.
  rows.push_back(
      {&make_hash<shash::kSha1>,
       {std::string(40, '0'), "3cc2a7bc3db3ce79ebcb75ca3f01680ec74e9fbd",
        "813cdb0163dcff260f1a0ca2647184a2877f1c7f",
        "da39a3ee5e6b4b0d3255bfef95601890afd80709", std::string(40, 'f')},
       "6c973e8803b3fbaabfb09dd916e295ed24da1d43"});
  rows.push_back(
      {&make_hash<shash::kRmd160>,
       {std::string(40, '0'), "7e1363cebb1e1f4584111343da5a2d84858a2349",
        "a7fcc792608978d3e6e01352e45a3a66e1488fcc",
        "d61c9a94f632a51b5920a91f5ad6ff6f0b36e968", std::string(40, 'f')},
       "980b67db08d3b02d87de6ac05bad34e725fe00f5"});
  // For SHAKE128 the chain holds just the two extremes; the loops use the chain's size, so rows
  // may differ in length.
  rows.push_back({&make_hash<shash::kShake128>,
                  {std::string(40, '0'), std::string(40, 'f')},
                  std::string(40, '0')});
  return rows;
}

}  // anonymous namespace

TEST(T_Shash, LowerThan) {
  for (const OrderRow &row : OrderRows()) {
    const std::vector<std::string> &c = row.chain;
    for (unsigned i = 0; i < c.size(); ++i) {
      // Runs over both directions and over i == j, where a digest must not be lower than itself.
      for (unsigned j = 0; j < c.size(); ++j) {
        EXPECT_EQ(i < j, row.make(c[i], shash::kSuffixNone) <
                             row.make(c[j], shash::kSuffixNone))
            << c[i] << " < " << c[j];
      }
    }
    // Digests that differ only in suffix are equal, and so neither may be lower than the other.
    // Ordered containers rely on that agreement; they would otherwise keep both as separate keys.
    const char letters[] = {'A', 'B', 'C', 'D'};
    for (char x : letters) {
      for (char y : letters) {
        EXPECT_EQ(row.make(row.s, x), row.make(row.s, y));
        EXPECT_FALSE(row.make(row.s, x) < row.make(row.s, y));
      }
    }
  }
  // The algorithm orders first, whatever the bytes
  EXPECT_LT(make_hash<shash::kMd5>(std::string(32, 'f'), shash::kSuffixNone),
            make_hash<shash::kSha1>(std::string(40, '0'), shash::kSuffixNone));
}

// The mirror image of LowerThan, checked on its own because > could disagree with <.
TEST(T_Shash, GreaterThan) {
  for (const OrderRow &row : OrderRows()) {
    const std::vector<std::string> &c = row.chain;
    for (unsigned i = 0; i < c.size(); ++i) {
      for (unsigned j = 0; j < c.size(); ++j) {
        EXPECT_EQ(i > j, row.make(c[i], shash::kSuffixNone) >
                             row.make(c[j], shash::kSuffixNone))
            << c[i] << " > " << c[j];
      }
    }
    EXPECT_FALSE(row.make(row.s, 'D') > row.make(row.s, 'A'));
    EXPECT_FALSE(row.make(row.s, 'A') > row.make(row.s, 'D'));
  }
  // SHA-1 ranks above MD5 although all its bytes are lower here.
  EXPECT_GT(make_hash<shash::kSha1>(std::string(40, '0'), shash::kSuffixNone),
            make_hash<shash::kMd5>(std::string(32, 'f'), shash::kSuffixNone));
}

TEST(T_Shash, Hmac) {
  const unsigned char *fox = reinterpret_cast<const unsigned char *>(
      "The quick brown fox jumps over the lazy dog");
  // 43 characters, not counting the zero that ends the literal.
  const unsigned len_fox = 43;
  shash::Any md5(shash::kMd5);
  shash::Any sha1(shash::kSha1);
  shash::Any rmd160(shash::kRmd160);

  // Key and message are both empty. NULL is fine for the data as long as the length is 0.
  shash::Hmac("", NULL, 0, &md5);
  EXPECT_EQ("74e6f7298a9c2d168935f58c001bad88", md5.ToString());
  shash::Hmac("", NULL, 0, &sha1);
  EXPECT_EQ("fbdb1d1b18aa6c08324b7d64b71fb76370690e1d", sha1.ToString());
  shash::Hmac("", NULL, 0, &rmd160);
  EXPECT_EQ("44d86b658a3e7cbc1a2010848b53e35c917720ca-rmd160",
            rmd160.ToString());

  shash::Hmac("qzv", fox, len_fox, &md5);
  EXPECT_EQ("ea5628e99eb35e61d63fa93e2c834705", md5.ToString());
  shash::Hmac("qzv", fox, len_fox, &sha1);
  EXPECT_EQ("74b58d47be85ecc804caea7a869297eff0c95f6f", sha1.ToString());
  shash::Hmac("qzv", fox, len_fox, &rmd160);
  EXPECT_EQ("9ca5e1fbde23b9b8618de0bbb3205ee3f99dfd3d-rmd160",
            rmd160.ToString());

  shash::Any sha1_hmacstring(shash::kSha1);
  shash::HmacString("qzv", "The quick brown fox jumps over the lazy dog",
                    &sha1_hmacstring);
  EXPECT_EQ(sha1_hmacstring, sha1);

  // A key longer than the block is hashed first (RFC 2202, case 6)
  shash::Any long_key(shash::kSha1);
  shash::HmacString(std::string(80, '\xaa'),
                    "Test Using Larger Than Block-Size Key - Hash Key First",
                    &long_key);
  EXPECT_EQ("aa4ae5e15272d00e95705637ce8a3b55ed402112", long_key.ToString());
}

// By default the result is 64 lower-case hex digits; a third argument of true gives the 32 raw
// bytes. The second key counts 66 characters, two more than the block size of 64, so it is hashed
// before use.
TEST(T_Shash, Hmac256) {
  const std::string message = "the message to hash here";
  std::string hash = shash::Hmac256("a private passphrase given", message);
  EXPECT_STREQ(
      "591d6ac60cd7c5462bdb52e3bb335d8b53e8677ba0fd9aabd600fab611b81b73",
      hash.c_str());
  // Longer than the SHA-256 block
  EXPECT_EQ(
      "8fc75310ff82bfe79aa88c708293f289314704df8929493ba9940528c36c5c69",
      shash::Hmac256(
          "one rather wordy hidden phrase: one rather wordy hidden phrase,,,,",
          message));

  // Signing-key derivation chains raw results as keys
  const std::string kdate = shash::Hmac256(
      "JAO5Tq8zHvR2mLs/0DoXpN4yc/WgK7eBuJf3hZ9QaVtE", "20130524", true);
  EXPECT_EQ(32U, kdate.length());
  // Each raw result is the key of the next step: date, region, service, request. A hex string
  // passed on instead would be a different key and change the final signature.
  const std::string kregion = shash::Hmac256(kdate, "us-east-1", true);
  const std::string kservice = shash::Hmac256(kregion, "s3", true);
  const std::string ksigning = shash::Hmac256(kservice, "aws4_request", true);
  const std::string signee =
      "JAO5-HMAC-SHA256\n20130524T000000Z\n"
      "20130524/us-east-1/s3/aws4_request\n"
      "7344ae5b7ee6c3e7e6b0fe0640412a37625d1fbfff95c48bbb2dc43964946972";
  EXPECT_EQ("cf65046f0d75cf459f9f238a6f324ef97c7be9dc21e3c50bd6ce2bd86fea2d38",
            shash::Hmac256(ksigning, signee));
}

TEST(T_Shash, Sha256) {
  const std::string dog = "The quick brown fox jumps over the lazy dog";
  std::string hash = shash::Sha256String(dog);
  EXPECT_STREQ(
      "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592",
      hash.c_str());
  // An empty file and an empty buffer have to give the same well-known digest of the empty
  // message.
  hash = shash::Sha256File("/dev/null");
  EXPECT_STREQ(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      hash.c_str());
  hash = shash::Sha256Mem(NULL, 0);
  EXPECT_STREQ(
      "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
      hash.c_str());
  // A file that cannot be opened gives an empty string, which no real digest can be.
  EXPECT_EQ("", shash::Sha256File("/no/such/file"));
}

namespace {

// Computes the digest with OpenSSL as an independent reference and returns it in the format of
// Any::ToString(), id included. An empty string means failure: an algorithm the switch does not
// handle, or one that the installed OpenSSL does not offer.
std::string OpenSslDigest(const shash::Algorithms algorithm,
                          const unsigned char *data, const size_t length) {
  const EVP_MD *md = NULL;
  switch (algorithm) {
    case shash::kMd5: md = EVP_md5(); break;
    case shash::kSha1: md = EVP_sha1(); break;
    case shash::kRmd160: md = EVP_ripemd160(); break;
    case shash::kShake128: md = EVP_shake128(); break;
    // Leaves before the context exists, so nothing has to be freed.
    default: return "";
  }
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char out[64];
  // The && chain skips later calls once one has failed; the context is freed below in either case.
  bool ok = (md != NULL) && (EVP_DigestInit_ex(ctx, md, NULL) == 1) &&
            (EVP_DigestUpdate(ctx, data, length) == 1);
  // SHAKE128 has no fixed output size, so the 20 bytes must be asked for through the XOF call.
  if (ok && algorithm == shash::kShake128)
    ok = EVP_DigestFinalXOF(ctx, out, 20) == 1;
  else if (ok)
    ok = EVP_DigestFinal_ex(ctx, out, NULL) == 1;
  EVP_MD_CTX_free(ctx);
  if (!ok) return "";
  return shash::Any(algorithm, out).ToString();
}

}  // anonymous namespace

// Every length around the block boundaries, fed at once and in random pieces,
// against OpenSSL's own digests.
TEST(T_Shash, AgreesWithOpenSsl) {
  Prng prng;
  prng.InitSeed(77);
  std::vector<unsigned char> data(2048);
  for (unsigned i = 0; i < data.size(); ++i) data[i] = prng.Next(256);

  // One buffer serves all algorithms because it has the size of the largest context. The alignment
  // has to be set by hand, as a plain char array promises none.
  unsigned char buffer[shash::kMaxContextSize] __attribute__((aligned(16)));
  for (shash::Algorithms algorithm : kHashAlgorithms) {
    // Single steps up to 520 pass 512 = 8 * 64 and 504 = 3 * 168, the ends of whole blocks for
    // both block sizes. From 520 on, steps of 97 lead to 617, 714 and at last 1975.
    for (unsigned length = 0; length <= data.size();
         length += (length < 520) ? 1 : 97) {
      const std::string expected =
          OpenSslDigest(algorithm, data.data(), length);
      ASSERT_FALSE(expected.empty());

      shash::Any one_shot(algorithm);
      shash::HashMem(data.data(), length, &one_shot);
      EXPECT_EQ(expected, one_shot.ToString()) << "length " << length;

      shash::ContextPtr context(algorithm, buffer);
      shash::Init(context);
      unsigned pos = 0;
      while (pos < length) {
        // Pieces have 0 to 199 bytes: an empty update must change nothing, and a long one can
        // reach across a block border. The last piece is cut to what is left, so with length 250
        // after 180 bytes at most 70 follow.
        unsigned piece = prng.Next(200);
        if (piece > length - pos) piece = length - pos;
        shash::Update(data.data() + pos, piece, context);
        pos += piece;
      }
      shash::Any pieces(algorithm);
      shash::Final(context, &pieces);
      EXPECT_EQ(expected, pieces.ToString()) << "length " << length;
    }
  }
}

TEST(T_Shash, HashFile) {
  const std::string path = "./kelvo_ut_shash_file";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f != NULL);
  std::string content;
  for (unsigned i = 0; i < 100000; ++i) content.push_back('a' + i % 26);
  ASSERT_EQ(content.length(), fwrite(content.data(), 1, content.length(), f));
  // Closing writes out what is still buffered; hashing before that could see a shorter file.
  fclose(f);
  for (shash::Algorithms algorithm : kHashAlgorithms) {
    shash::Any from_file(algorithm);
    shash::Any from_mem(algorithm);
    ASSERT_TRUE(shash::HashFile(path, &from_file));
    shash::HashString(content, &from_mem);
    EXPECT_EQ(from_mem, from_file);
  }
  unlink(path.c_str());
  shash::Any missing(shash::kSha1);
  // The file was removed above, so the same path now makes HashFile report failure.
  EXPECT_FALSE(shash::HashFile(path, &missing));
}

TEST(T_Shash, Md5) {
  const std::string abc = "abc";
  // The extra parentheses are needed: without them this line would declare a function. AsciiPtr
  // means that the text is hashed, while HexPtr below means that it is read as a finished digest.
  const shash::Md5 from_text((shash::AsciiPtr(abc)));
  EXPECT_EQ("900150983cd24fb0d6963f7d28e17f72", from_text.ToString());
  EXPECT_EQ(from_text, shash::Md5("abc", 3));
  // The cast selects the constructor for pointer and length; there is also one for two integers.
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e",
            shash::Md5(static_cast<const char *>(NULL), 0).ToString());
  EXPECT_EQ(from_text,
            shash::Md5(shash::HexPtr(std::string(
                "900150983cd24fb0d6963f7d28e17f72"))));

  // Little-endian halves, and back
  const std::pair<uint64_t, uint64_t> pair = from_text.ToIntPair();
  // The first eight bytes 90 01 50 98 3c d2 4f b0 are read with the lowest first, which gives
  // 0xb04fd23c98500190.
  EXPECT_EQ(0xb04fd23c98500190ULL, pair.first);
  EXPECT_EQ(0x727fe1287d3f96d6ULL, pair.second);
  EXPECT_EQ(from_text, shash::Md5(pair.first, pair.second));

  shash::Any any_md5(shash::kMd5);
  shash::HashString("abc", &any_md5);
  EXPECT_EQ(from_text, any_md5.CastToMd5());
}

// Names must match exactly in lower case. An unknown or empty name is reported as kAny, so callers
// have to test for it.
TEST(T_Shash, ParseHashAlgorithm) {
  EXPECT_EQ(shash::kSha1, shash::ParseHashAlgorithm("sha1"));
  EXPECT_EQ(shash::kRmd160, shash::ParseHashAlgorithm("rmd160"));
  EXPECT_EQ(shash::kShake128, shash::ParseHashAlgorithm("shake128"));
  EXPECT_EQ(shash::kMd5, shash::ParseHashAlgorithm("md5"));
  EXPECT_EQ(shash::kAny, shash::ParseHashAlgorithm("SHA1"));
  EXPECT_EQ(shash::kAny, shash::ParseHashAlgorithm(""));
}
