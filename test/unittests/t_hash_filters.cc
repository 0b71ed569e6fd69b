/*
 * Runs one set of tests against SimpleHashFilter and SmallhashFilter, which must behave alike.
 * Fixed digests are wrapped as shash::Any values by small helpers, filled in, and then looked up
 * beside digests that were not filled. Together the tests establish that algorithm and digest
 * identify a member while the suffix is ignored, so Count() grows only for a new pair of the two.
 * Every lookup here follows Freeze(), after which nothing more is filled; Count() is also read
 * earlier.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/garbage_collection/hash_filter.h"
#include "kelvo/prng.h"

namespace {

// The digits go in unchanged, so one 40-digit string can be given to sha() and rmd() to get two
// hashes that differ in algorithm alone. md5() is given 32 digits.
shash::Any sha(const std::string &hex,
               const shash::Suffix suffix = shash::kSuffixNone) {
  return shash::Any(shash::kSha1, shash::HexPtr(hex), suffix);
}
shash::Any rmd(const std::string &hex,
               const shash::Suffix suffix = shash::kSuffixNone) {
  return shash::Any(shash::kRmd160, shash::HexPtr(hex), suffix);
}
shash::Any md5(const std::string &hex,
               const shash::Suffix suffix = shash::kSuffixNone) {
  return shash::Any(shash::kMd5, shash::HexPtr(hex), suffix);
}

const shash::Suffix C = shash::kSuffixCatalog;
const shash::Suffix H = shash::kSuffixHistory;
const shash::Suffix P = shash::kSuffixPartial;
const shash::Suffix X = shash::kSuffixCertificate;

// The groups must stay disjoint, since the tests fill one and expect another to be missing: A
// against B for SHA-1 and RIPEMD-160, C1 to C8 against D for MD5, and D against E in the mixed
// sets. A and B strings have 40 digits, the others 32.
const char *A1 = "451afd372792933f4dbad535413346bfe7e7cc08";
const char *A2 = "2579075d95e9c7abfbedb78de5307a7f27aa7109";
const char *A3 = "40e938a032915acb48da226792d394905321fb9e";
const char *A4 = "ed737e36b7b881184cddb78d73e99d11ea2e948a";
const char *A5 = "8773f6f313e91c7727fe9502dc3e926b4b70f065";
const char *A6 = "c5aba768b5d33a7875e70a05e72e87bfdfb98933";
const char *A7 = "b2fa258840f9d665922e09e3825caa5783fdb6a4";
const char *A8 = "b9ca3169cbeb32229097bdd8d42849b6144e2e92";
const char *B1 = "8271640616eb764f5b87dcb5a4c3d9a2aadcd816";
const char *B2 = "7d988a2f0539bcd5c9cce8ba349f0e15ae2da92e";
const char *B3 = "50e2e699ca7e5edfb81de5a92a6555ba9852c3a7";
const char *C1 = "e57c8f2414e88dc0818a4aa1525bad80";
const char *C2 = "0707c6df7f700f1f7c8fcdbdc5442ab9";
const char *C3 = "890c770aa0c0047e196e7425cf47b3b0";
const char *C4 = "a66fe32270201b9ef8af419a36bb56d3";
const char *C5 = "78f14c618130d70e3a80828450cf4365";
const char *C6 = "03ac3abaa667a3f2727864eedaf47559";
const char *C7 = "bd14ae8288fad1b24c3bcec7e91296cf";
const char *C8 = "b67539c4ef2a4f8b5251a9472a613b1b";
const char *D1 = "9731b9b024f890dd1ce81e54a5f9bfe7";
const char *D2 = "eb8a956c0a1164b84262505a629e8a1f";
const char *D3 = "b35a73d2b0cfe44018e9068f81abbb99";
const char *E1 = "148dd83c24e8de4377d1ecfa17d10617";
const char *E2 = "ed70ca83dc1aac21ce26355fd1bb9325";
const char *E3 = "f60447901653b1ddcc698d644b9675c8";
// kX and kY have 40 digits because DoubleInsert uses each under both 20-byte algorithms; kZ has 32
// for MD5.
const char *kX = "2e19e3667a617f9381357e580f935ee783a98025";
const char *kY = "dd240ad846f9610d577778caed9410fdc3e385fa";
const char *kZ = "d985d0ea551c1253c2305140c583d11f";

// The nine digests of the heterogeneous tests and nine that are absent:
// the same hex digits under the other 20-byte algorithm, and other MD5s.
std::vector<shash::Any> Heterogeneous(shash::Suffix s = shash::kSuffixNone) {
  const shash::Any h[] = {sha(A1, s), sha(A2, s), sha(A3, s),
                          rmd(A5, s), rmd(A6, s), rmd(A4, s),
                          md5(D1, s), md5(D2, s), md5(D3, s)};
  // The 9 must match the initialisers above: a larger number would read past the array, a smaller
  // one would drop hashes. The tests also expect a Count() of 9.
  return std::vector<shash::Any>(h, h + 9);
}
std::vector<shash::Any> HeterogeneousAbsent(
    shash::Suffix s = shash::kSuffixNone) {
  // Position by position this mirrors Heterogeneous(): A1 is SHA-1 there and RIPEMD-160 here, A5
  // the reverse. A filter that compared digits alone would wrongly report the first six as
  // present.
  const shash::Any h[] = {rmd(A1, s), rmd(A2, s), rmd(A3, s),
                          sha(A5, s), sha(A6, s), sha(A4, s),
                          md5(E1, s), md5(E2, s), md5(E3, s)};
  return std::vector<shash::Any>(h, h + 9);
}

class RandomHashGenerator {
 public:
  // std::generate takes its functor by value, so a reference is kept: copies draw from the
  // caller's one generator, which must outlive them.
  explicit RandomHashGenerator(Prng &rng) : rng_(rng) {}
  shash::Any operator()() {
    // The drawn number is cast without a check, so this relies on the wanted algorithms having the
    // numbers that Next(3) can return.
    const shash::Algorithms algorithm =
        static_cast<shash::Algorithms>(rng_.Next(3));
    shash::Any hash(algorithm);
    hash.Randomize(&rng_);
    return hash;
  }

 private:
  Prng &rng_;
};

}  // anonymous namespace

template <typename HashFilterT>
class T_HashFilter : public ::testing::Test {
 protected:
  // Adapts Fill() for std::for_each, which takes its functor by value; through the pointer a copy
  // still acts on the test's own filter, which is not owned here.
  class FillWrapper {
   public:
    explicit FillWrapper(HashFilterT *filter) : filter_(filter) {}
    void operator()(const shash::Any &hash) { filter_->Fill(hash); }

   private:
    HashFilterT *filter_;
  };

  class ContainsWrapper {
   public:
    explicit ContainsWrapper(HashFilterT *filter) : filter_(filter) {}
    // EXPECT_TRUE does not end the run, so a missing hash is reported and the remaining ones are
    // still looked up.
    void operator()(const shash::Any &hash) {
      EXPECT_TRUE(filter_->Contains(hash));
    }

   private:
    HashFilterT *filter_;
  };
};

typedef ::testing::Types<SimpleHashFilter, SmallhashFilter> HashFilterTypes;
TYPED_TEST_SUITE(T_HashFilter, HashFilterTypes);

TYPED_TEST(T_HashFilter, Initialize) {
  TypeParam filter;
  EXPECT_EQ(0u, filter.Count());
}

TYPED_TEST(T_HashFilter, EmptyFilter) {
  TypeParam filter;
  // Freezing with nothing filled must be accepted, and the lookups then miss for all three
  // algorithms, with and without a suffix.
  filter.Freeze();
  EXPECT_EQ(0u, filter.Count());
  EXPECT_FALSE(filter.Contains(sha("ac1ddc9c4283f5bb8db64c2e5771eeb44803399f")));
  EXPECT_FALSE(filter.Contains(rmd("da39a3ee5e6b4b0d3255bfef95601890afd80709")));
  EXPECT_FALSE(filter.Contains(md5(D2)));
  EXPECT_FALSE(
      filter.Contains(sha("ed0e0b2c3590bb9e72f849ed6bebb97f06371abf", C)));
  EXPECT_FALSE(
      filter.Contains(rmd("f66853b7a7731719f3babb59623b00b3e02a4a4f", H)));
  EXPECT_FALSE(filter.Contains(md5("c70ac2b76b5c25b07ae80ea572bb8265", C)));
}

TYPED_TEST(T_HashFilter, FillSha1) {
  TypeParam filter;
  const char *filled[] = {A1, A2, A3, A4, A5, A6, A7, A8};
  for (unsigned i = 0; i < 8; ++i) filter.Fill(sha(filled[i]));
  filter.Freeze();
  EXPECT_EQ(8u, filter.Count());
  const char *lookups[] = {A1, A2, A3, A5, A6, A4, A7, A8};
  for (unsigned i = 0; i < 8; ++i)
    EXPECT_TRUE(filter.Contains(sha(lookups[i]))) << lookups[i];
  EXPECT_FALSE(filter.Contains(sha(B1)));
  EXPECT_FALSE(filter.Contains(sha(B2)));
  EXPECT_FALSE(filter.Contains(sha(B3)));
}

TYPED_TEST(T_HashFilter, FillRmd160) {
  TypeParam filter;
  const char *filled[] = {A1, A2, A3, A4, A5, A6, A7, A8};
  for (unsigned i = 0; i < 8; ++i) filter.Fill(rmd(filled[i]));
  filter.Freeze();
  EXPECT_EQ(8u, filter.Count());
  const char *lookups[] = {A1, A2, A3, A5, A6, A4, A7, A8};
  for (unsigned i = 0; i < 8; ++i)
    EXPECT_TRUE(filter.Contains(rmd(lookups[i]))) << lookups[i];
  EXPECT_FALSE(filter.Contains(rmd(B1)));
  EXPECT_FALSE(filter.Contains(rmd(B2)));
  EXPECT_FALSE(filter.Contains(rmd(B3)));
}

TYPED_TEST(T_HashFilter, FillMd5) {
  TypeParam filter;
  const char *filled[] = {C1, C2, C3, C4, C5, C6, C7, C8};
  for (unsigned i = 0; i < 8; ++i) filter.Fill(md5(filled[i]));
  filter.Freeze();
  EXPECT_EQ(8u, filter.Count());
  for (unsigned i = 0; i < 8; ++i)
    EXPECT_TRUE(filter.Contains(md5(filled[i]))) << filled[i];
  EXPECT_FALSE(filter.Contains(md5(D1)));
  EXPECT_FALSE(filter.Contains(md5(D2)));
  EXPECT_FALSE(filter.Contains(md5(D3)));
}

TYPED_TEST(T_HashFilter, FillHeterogeneous) {
  TypeParam filter;
  const std::vector<shash::Any> filled = Heterogeneous();
  for (unsigned i = 0; i < filled.size(); ++i) filter.Fill(filled[i]);
  filter.Freeze();
  EXPECT_EQ(9u, filter.Count());
  for (unsigned i = 0; i < filled.size(); ++i)
    EXPECT_TRUE(filter.Contains(filled[i])) << filled[i].ToString();
  const std::vector<shash::Any> absent = HeterogeneousAbsent();
  for (unsigned i = 0; i < absent.size(); ++i)
    EXPECT_FALSE(filter.Contains(absent[i])) << absent[i].ToString();
}

// Count() is read before Freeze() so that each Fill() can be judged at once: the total goes 1, 1,
// 2, 2, 3, 3, stays at 3 for the suffixed repeats, and reaches 5 when kX and kY come in under the
// other algorithm.
TYPED_TEST(T_HashFilter, DoubleInsert) {
  TypeParam filter;
  filter.Fill(sha(kX));
  EXPECT_EQ(1u, filter.Count());
  filter.Fill(sha(kX));
  EXPECT_EQ(1u, filter.Count());
  filter.Fill(rmd(kY));
  EXPECT_EQ(2u, filter.Count());
  filter.Fill(rmd(kY));
  EXPECT_EQ(2u, filter.Count());
  filter.Fill(md5(kZ));
  EXPECT_EQ(3u, filter.Count());
  filter.Fill(md5(kZ));
  EXPECT_EQ(3u, filter.Count());
  filter.Fill(sha(kX, P));
  filter.Fill(rmd(kY, P));
  filter.Fill(md5(kZ, P));
  EXPECT_EQ(3u, filter.Count());
  filter.Fill(rmd(kX));
  filter.Fill(sha(kY));
  EXPECT_EQ(5u, filter.Count());

  filter.Freeze();
  const shash::Suffix suffixes[] = {shash::kSuffixNone, P, C};
  // Three suffixes times five members give 15 lookups, and all must hit, although C was never
  // filled and P only for three of the members.
  for (unsigned i = 0; i < 3; ++i) {
    const shash::Suffix s = suffixes[i];
    EXPECT_TRUE(filter.Contains(sha(kX, s))) << s;
    EXPECT_TRUE(filter.Contains(rmd(kX, s))) << s;
    EXPECT_TRUE(filter.Contains(sha(kY, s))) << s;
    EXPECT_TRUE(filter.Contains(rmd(kY, s))) << s;
    EXPECT_TRUE(filter.Contains(md5(kZ, s))) << s;
  }
}

TYPED_TEST(T_HashFilter, FillHeterogeneousWithSuffixes) {
  TypeParam filter;
  const std::vector<shash::Any> plain = Heterogeneous();
  const std::vector<shash::Any> partial = Heterogeneous(P);
  // Eighteen fills leave nine members, since each partial hash repeats the plain one before it in
  // algorithm and digest.
  for (unsigned i = 0; i < plain.size(); ++i) {
    filter.Fill(plain[i]);
    filter.Fill(partial[i]);
  }
  filter.Freeze();
  EXPECT_EQ(9u, filter.Count());
  const std::vector<shash::Any> catalog = Heterogeneous(C);
  for (unsigned i = 0; i < plain.size(); ++i) {
    EXPECT_TRUE(filter.Contains(plain[i])) << plain[i].ToString();
    EXPECT_TRUE(filter.Contains(catalog[i])) << catalog[i].ToString();
  }
  const std::vector<shash::Any> absent = HeterogeneousAbsent();
  const std::vector<shash::Any> absent_x = HeterogeneousAbsent(X);
  for (unsigned i = 0; i < absent.size(); ++i) {
    EXPECT_FALSE(filter.Contains(absent[i])) << absent[i].ToString();
    EXPECT_FALSE(filter.Contains(absent_x[i])) << absent_x[i].ToString();
  }
}

TYPED_TEST(T_HashFilter, FillManyRandomHashesSlow) {
  TypeParam filter;
  Prng prng;
  // The fixed seed gives the same million hashes on each run. Count() can equal hash_count only if
  // no two of them are equal, so changing the seed or the order of draws changes what that check
  // rests on.
  prng.InitSeed(78475);
  const size_t hash_count = 1000000;
  std::vector<shash::Any> hashes(hash_count);
  std::generate(hashes.begin(), hashes.end(), RandomHashGenerator(prng));
  std::for_each(hashes.begin(), hashes.end(),
                typename TestFixture::FillWrapper(&filter));
  filter.Freeze();
  EXPECT_EQ(hash_count, filter.Count());
  const std::vector<shash::Any> absent = HeterogeneousAbsent();
  for (unsigned i = 0; i < absent.size(); ++i)
    EXPECT_FALSE(filter.Contains(absent[i])) << absent[i].ToString();
  std::for_each(hashes.begin(), hashes.end(),
                typename TestFixture::ContainsWrapper(&filter));
}
