/*
 * Checks Base64, Base64Url and Debase64 against known pairs, by round trips and with malformed
 * input. The fixture only supplies the enc and dec strings that the tests write to. Known pairs
 * pin the encoder first, and the decoder is then fed with the encoder's output.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/util/string.h"

namespace {

const char *kSentence =
    "Man is distinguished, not only by his reason, but by this singular "
    "passion from other animals, which is a lust of the mind, that by a "
    "perseverance of delight in the continued and indefatigable generation "
    "of knowledge, exceeds the short vehemence of any carnal pleasure.";
const char *kSentenceBase64 =
    "TWFuIGlzIGRpc3Rpbmd1aXNoZWQsIG5vdCBvbmx5IGJ5IGhpcyByZWFzb24sIGJ1dCBieSB0"
    "aGlzIHNpbmd1bGFyIHBhc3Npb24gZnJvbSBvdGhlciBhbmltYWxzLCB3aGljaCBpcyBhIGx1"
    "c3Qgb2YgdGhlIG1pbmQsIHRoYXQgYnkgYSBwZXJzZXZlcmFuY2Ugb2YgZGVsaWdodCBpbiB0"
    "aGUgY29udGludWVkIGFuZCBpbmRlZmF0aWdhYmxlIGdlbmVyYXRpb24gb2Yga25vd2xlZGdl"
    "LCBleGNlZWRzIHRoZSBzaG9ydCB2ZWhlbWVuY2Ugb2YgYW55IGNhcm5hbCBwbGVhc3VyZS4=";

// The lengths cover the three padding cases: 18 bytes fill whole groups of three, 20 and 17 leave
// two bytes and need one "=", 19 and 16 leave one byte and need two.
const char *kShortTexts[][2] = {
    {"Man", "TWFu"},
    {"any carnal pleasure.", "YW55IGNhcm5hbCBwbGVhc3VyZS4="},
    {"any carnal pleasure", "YW55IGNhcm5hbCBwbGVhc3VyZQ=="},
    {"any carnal pleasur", "YW55IGNhcm5hbCBwbGVhc3Vy"},
    {"any carnal pleasu", "YW55IGNhcm5hbCBwbGVhc3U="},
    {"any carnal pleas", "YW55IGNhcm5hbCBwbGVhcw=="},
};

// Holds the bytes 0 to 254, zero included, so it must be passed as a std::string. The 255 bytes
// make 85 full groups, hence no padding.
std::string AllChars() {
  std::string all_chars;
  for (unsigned i = 0; i < 255; ++i) all_chars.push_back(static_cast<char>(i));
  return all_chars;
}

}  // anonymous namespace

class T_Base64 : public ::testing::Test {
 protected:
  virtual void SetUp() {}

  std::string enc;
  std::string dec;
};

TEST_F(T_Base64, Basics) {
  for (const auto &text : kShortTexts) {
    enc = Base64(text[0]);
    EXPECT_EQ(text[1], enc);
  }
  EXPECT_EQ("", Base64(""));
}

TEST_F(T_Base64, MoreBasics) {
  enc = Base64(kSentence);
  // 269 bytes round up to 90 groups of three, and each becomes 4 characters: 360.
  EXPECT_EQ(360U, enc.size());
  EXPECT_EQ(kSentenceBase64, enc);
}

TEST_F(T_Base64, Decode) {
  EXPECT_TRUE(Debase64("", &dec));
  EXPECT_EQ("", dec);
  for (const auto &text : kShortTexts) {
    enc = Base64(text[0]);
    EXPECT_TRUE(Debase64(enc, &dec));
    EXPECT_EQ(text[0], dec);
  }
  enc = Base64(kSentence);
  EXPECT_TRUE(Debase64(enc, &dec));
  EXPECT_EQ(kSentence, dec);

  const std::string all_chars = AllChars();
  enc = Base64(all_chars);
  EXPECT_TRUE(Debase64(enc, &dec));
  EXPECT_EQ(all_chars, dec);
}

TEST_F(T_Base64, UrlSafe) {
  const std::string all_chars = AllChars();
  const std::string standard = Base64(all_chars);
  const std::string url_safe = Base64Url(all_chars);
  // Makes sure the input does produce "+" or "/", as the next check would otherwise prove nothing.
  EXPECT_NE(std::string::npos, standard.find_first_of("+/"));
  EXPECT_EQ(std::string::npos, url_safe.find_first_of("+/"));
  EXPECT_NE(std::string::npos, url_safe.find_first_of("-_"));
  EXPECT_TRUE(Debase64(url_safe, &dec));
  EXPECT_EQ(all_chars, dec);
}

// Covers lengths that are no multiple of four, characters outside the alphabet, "=" ahead of data
// and data after a padded group. A failed decode must leave the output string as it was.
TEST_F(T_Base64, Invalid) {
  dec = "untouched";
  const char *invalid[] = {"ABC", "ABCDE", "^&*A", "A=BC", "AB=C", "=AAA",
                           "AA==AAAA"};
  for (const char *text : invalid) {
    EXPECT_FALSE(Debase64(text, &dec)) << text;
    EXPECT_EQ("untouched", dec) << text;
  }
}
