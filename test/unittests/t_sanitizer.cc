/*
 * Checks which characters the input sanitizers accept and what filtering leaves of a string.
 * IsValid judges the whole input, while Filter drops the characters that do not belong and returns
 * the rest. InputSanitizer reads its whitelist from text, where az means the range from a to z and
 * a lone character stands for itself. The fixture holds no state, so each test builds the
 * sanitizers it needs.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/sanitizer.h"

class T_Sanitizer : public ::testing::Test {
 protected:
  virtual void SetUp() {}
};

TEST_F(T_Sanitizer, AlphaNum) {
  sanitizer::AlphaNumSanitizer test_sanitizer;
  EXPECT_TRUE(test_sanitizer.IsValid("abcABC012"));
  EXPECT_FALSE(test_sanitizer.IsValid("abcABC-012"));
  EXPECT_EQ("abcABC012", test_sanitizer.Filter("abcABC-012"));
}

TEST_F(T_Sanitizer, Empty) {
  sanitizer::InputSanitizer test_sanitizer("");
  EXPECT_FALSE(test_sanitizer.IsValid("abc"));
  EXPECT_EQ("", test_sanitizer.Filter("abc"));
  EXPECT_TRUE(test_sanitizer.IsValid(""));
}

TEST_F(T_Sanitizer, Single) {
  sanitizer::InputSanitizer test_sanitizer("-");
  EXPECT_FALSE(test_sanitizer.IsValid("a-b"));
  EXPECT_EQ("-", test_sanitizer.Filter("a-b"));
}

TEST_F(T_Sanitizer, Space) {
  // The leading pair of spaces admits the space itself; the later space separates the ranges az
  // and AZ.
  sanitizer::InputSanitizer test_sanitizer("  az AZ");
  EXPECT_TRUE(test_sanitizer.IsValid("abc ABC"));
  EXPECT_FALSE(test_sanitizer.IsValid("abc_ABC"));
}

TEST_F(T_Sanitizer, HighBytes) {
  // bytes above 0x7F are negative as signed chars and never in "az"
  sanitizer::InputSanitizer test_sanitizer("az");
  // The escape stops before z because z is not a hex digit; a letter from a to f there would be
  // read as part of it.
  EXPECT_FALSE(test_sanitizer.IsValid("a\xe9z"));
  EXPECT_EQ("az", test_sanitizer.Filter("a\xe9z"));
}

TEST_F(T_Sanitizer, PositiveIntegerSanitizer) {
  sanitizer::PositiveIntegerSanitizer test_sanitizer;
  EXPECT_TRUE(test_sanitizer.IsValid("123"));
  EXPECT_TRUE(test_sanitizer.IsValid("0"));
  EXPECT_FALSE(test_sanitizer.IsValid("a"));
  // Empty input fails here, although a plain InputSanitizer accepts it even with an empty
  // whitelist.
  EXPECT_FALSE(test_sanitizer.IsValid(""));
  EXPECT_FALSE(test_sanitizer.IsValid("?"));
  EXPECT_FALSE(test_sanitizer.IsValid("5-0"));
  EXPECT_FALSE(test_sanitizer.IsValid("-50"));
  EXPECT_FALSE(test_sanitizer.IsValid("-"));
  EXPECT_EQ("12", test_sanitizer.Filter("1+2"));
  EXPECT_EQ("01243", test_sanitizer.Filter("0abc1243"));
  EXPECT_EQ("41243", test_sanitizer.Filter("-4-1243"));
}

TEST_F(T_Sanitizer, IntegerSanitizer) {
  sanitizer::IntegerSanitizer test_sanitizer;
  EXPECT_TRUE(test_sanitizer.IsValid("123"));
  EXPECT_TRUE(test_sanitizer.IsValid("0"));
  EXPECT_TRUE(test_sanitizer.IsValid("-50"));
  // A lone minus passes, so a valid result does not guarantee a digit.
  EXPECT_TRUE(test_sanitizer.IsValid("-"));
  EXPECT_FALSE(test_sanitizer.IsValid("a"));
  EXPECT_FALSE(test_sanitizer.IsValid(""));
  EXPECT_FALSE(test_sanitizer.IsValid("?"));
  EXPECT_FALSE(test_sanitizer.IsValid("5-0"));
  EXPECT_FALSE(test_sanitizer.IsValid("--5"));
  EXPECT_EQ("12", test_sanitizer.Filter("1+2"));
  EXPECT_EQ("01243", test_sanitizer.Filter("0abc1243"));
  // A minus survives in first position only, so the second one is dropped.
  EXPECT_EQ("-41243", test_sanitizer.Filter("-4-1243"));
}

TEST_F(T_Sanitizer, Base64) {
  sanitizer::Base64Sanitizer test_sanitizer;
  EXPECT_TRUE(test_sanitizer.IsValid("abcABC012"));
  EXPECT_TRUE(test_sanitizer.IsValid("abcABC-012/+_"));
  EXPECT_TRUE(test_sanitizer.IsValid("abcABC-012/+_="));
  EXPECT_FALSE(test_sanitizer.IsValid("abcABC-012 /+_"));
}

TEST_F(T_Sanitizer, Uuid) {
  sanitizer::UuidSanitizer test_sanitizer;
  // Characters are checked, not grouping: a string without dashes passes.
  EXPECT_TRUE(test_sanitizer.IsValid("abcABC012"));
  EXPECT_TRUE(test_sanitizer.IsValid("abcABC-012"));
  EXPECT_FALSE(test_sanitizer.IsValid("abcABC-012/+_"));
  EXPECT_FALSE(test_sanitizer.IsValid("abcABCXYZ"));
}

TEST_F(T_Sanitizer, Length) {
  sanitizer::InputSanitizer length0_sanitizer("az", 0);
  EXPECT_TRUE(length0_sanitizer.IsValid(""));
  EXPECT_FALSE(length0_sanitizer.IsValid("a"));
  EXPECT_EQ("", length0_sanitizer.Filter("a"));

  sanitizer::InputSanitizer length3_sanitizer("az", 3);
  EXPECT_TRUE(length3_sanitizer.IsValid(""));
  EXPECT_TRUE(length3_sanitizer.IsValid("abc"));
  EXPECT_FALSE(length3_sanitizer.IsValid("abca"));
  // The limit counts kept characters, not input read: aZXbc has five characters but leaves three.
  // In aZXbcYa the last a is dropped because abc already fills the limit.
  EXPECT_EQ("abc", length3_sanitizer.Filter("aZXbc"));
  EXPECT_EQ("abc", length3_sanitizer.Filter("aZXbcYa"));
}

TEST_F(T_Sanitizer, Repository) {
  sanitizer::RepositorySanitizer test_sanitizer;
  EXPECT_TRUE(test_sanitizer.IsValid(std::string(60, 'a')));
  EXPECT_FALSE(test_sanitizer.IsValid(std::string(61, 'a')));
  EXPECT_TRUE(test_sanitizer.IsValid("repo-1_a.example.org"));
  EXPECT_FALSE(test_sanitizer.IsValid("repo/../etc"));
  sanitizer::CacheInstanceSanitizer instance_sanitizer;
  EXPECT_TRUE(instance_sanitizer.IsValid("cache_1"));
  EXPECT_FALSE(instance_sanitizer.IsValid("cache-1"));
}
