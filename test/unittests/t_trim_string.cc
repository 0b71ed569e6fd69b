#include <gtest/gtest.h>

#include <string>

#include "kelvo/util/string.h"

namespace {
const std::string kTestPath = "///ala/bala//";
const std::string kTestPathTrimmedLeading = "ala/bala//";
const std::string kTestPathTrimmedTrailing = "///ala/bala";
const std::string kTestPathTrimmedAll = "ala/bala";
}  // anonymous namespace

class T_TrimString : public ::testing::Test {};

TEST_F(T_TrimString, TrimNone) {
  ASSERT_EQ(kTestPath, TrimString(kTestPath, "/", kTrimNone));
}

TEST_F(T_TrimString, TrimLeading) {
  ASSERT_EQ(kTestPathTrimmedLeading, TrimString(kTestPath, "/", kTrimLeading));
}

TEST_F(T_TrimString, TrimTrailing) {
  ASSERT_EQ(kTestPathTrimmedTrailing,
            TrimString(kTestPath, "/", kTrimTrailing));
}

TEST_F(T_TrimString, TrimAll) {
  ASSERT_EQ(kTestPathTrimmedAll, TrimString(kTestPath, "/", kTrimAll));
}

TEST_F(T_TrimString, OnlySetCharacters) {
  // a string made only of set characters trims to nothing in every mode but
  // kTrimNone; several set characters are removed in any mix
  EXPECT_EQ("", TrimString("////", "/", kTrimLeading));
  EXPECT_EQ("", TrimString("////", "/", kTrimTrailing));
  EXPECT_EQ("", TrimString("////", "/", kTrimAll));
  EXPECT_EQ("a b", TrimString(" /\t a b/ ", " /\t", kTrimAll));
}
