/*
 * Runs two edge cases against both filter types: filling once frozen, and storing a digest that
 * the table reserves for itself.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/garbage_collection/hash_filter.h"

template <typename HashFilterT>
class T_HashFilterLimits : public ::testing::Test {};

typedef ::testing::Types<SimpleHashFilter, SmallhashFilter> FilterTypes;
TYPED_TEST_SUITE(T_HashFilterLimits, FilterTypes);

TYPED_TEST(T_HashFilterLimits, FillAfterFreeze) {
  TypeParam filter;
  const std::string hex = "451afd372792933f4dbad535413346bfe7e7cc08";
  const shash::Any hash(shash::kSha1, shash::HexPtr(hex));
  filter.Fill(hash);
  filter.Freeze();
  // The death check runs the call in a child process, so the filter here still holds one hash for
  // the checks below. Even a duplicate is refused once frozen.
  EXPECT_DEATH(filter.Fill(hash), "!frozen_");
  EXPECT_TRUE(filter.Contains(hash));
  EXPECT_EQ(1u, filter.Count());
}

// The MD5 value the table reserves for empty slots is an ordinary member.
TYPED_TEST(T_HashFilterLimits, ReservedDigest) {
  TypeParam filter;
  const std::string hex = "d61f853acc5a39e01f3906f73e31d256";
  const shash::Any reserved(shash::kMd5, shash::HexPtr(hex));
  // Looked up before any Fill(), the digest must not pass for present just because empty slots
  // carry it.
  EXPECT_FALSE(filter.Contains(reserved));
  filter.Fill(reserved);
  filter.Fill(shash::Any(shash::kMd5, shash::HexPtr(hex),
                         shash::kSuffixCatalog));
  EXPECT_EQ(1u, filter.Count());
  EXPECT_TRUE(filter.Contains(reserved));
  // Same digits under another algorithm are another member
  const std::string hex20 = hex + "00000000";
  // Eight zeros bring the 32 digits to the 40 that SHA-1 needs.
  EXPECT_FALSE(filter.Contains(shash::Any(shash::kSha1, shash::HexPtr(hex20))));
}
