/*
 * Feeds key lines to gateway::ParseKey as strings and then reads one from disk through
 * gateway::ReadGatewayKey. A table covers the accept and reject cases, while the separate tests
 * pin down repeated characters, a carriage return and file handling. The fixture holds no state,
 * so the tests don't depend on each other.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "kelvo/gateway_util.h"

class T_GatewayKeyParser : public ::testing::Test {
 protected:
  virtual void SetUp() {}
  virtual void TearDown() {}
};

namespace {

struct KeyCase {
  const char *name;
  std::string line;
  bool valid;
};

}  // anonymous namespace

TEST_F(T_GatewayKeyParser, Lines) {
  const KeyCase cases[] = {
      {"ValidIdeal", "plain_text id kobalt", true},
      {"ValidMultipleSpaces", "    plain_text   id   kobalt    ", true},
      {"ValidTabs", "\tplain_text\tid\tkobalt\t", true},
      {"ValidTabsSpacesAndNewlines",
       " \t   plain_text \t  id \t  kobalt \t \n  ", true},
      {"ValidSecondLineIgnored", "plain_text id kobalt\nplain_text x y", true},
      {"InvalidTypo", "plane_text id kobalt", false},
      {"InvalidCase", "Plain_text id kobalt", false},
      {"InvalidMissingSeparator", "plain_textid kobalt", false},
      {"InvalidTrailingGarbage", "plain_text id kobalt garbage", false},
      {"InvalidNoSecret", "plain_text id", false},
      // a secret on the next line is not the key's
      {"InvalidSecretOnNextLine", "plain_text id\nkobalt", false},
      {"InvalidEmpty", "", false},
      {"InvalidBlanksOnly", " \t \n", false},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // The sentinels show that a rejected line leaves both outputs unwritten, while an accepted one
    // has to overwrite them.
    std::string key_id = "untouched";
    std::string secret = "untouched";
    // ASSERT leaves the whole test at the first failing row, so the streamed name is what
    // identifies it.
    ASSERT_EQ(cases[i].valid, gateway::ParseKey(cases[i].line, &key_id, &secret))
        << cases[i].name;
    if (cases[i].valid) {
      ASSERT_EQ("id", key_id) << cases[i].name;
      ASSERT_EQ("kobalt", secret) << cases[i].name;
    } else {
      ASSERT_EQ("untouched", key_id) << cases[i].name;
      ASSERT_EQ("untouched", secret) << cases[i].name;
    }
  }
}

TEST_F(T_GatewayKeyParser, ValidRepeatingChars) {
  std::string key_id;
  std::string secret;
  ASSERT_TRUE(gateway::ParseKey("plain_text key111 hhiiddnnvvaa", &key_id,
                                &secret));
  ASSERT_EQ("key111", key_id);
  ASSERT_EQ("hhiiddnnvvaa", secret);
}

TEST_F(T_GatewayKeyParser, CarriageReturnStaysInSecret) {
  std::string key_id;
  std::string secret;
  ASSERT_TRUE(gateway::ParseKey("plain_text id kobalt\r\n", &key_id, &secret));
  // Only the newline ends the line; "\r" does not count as a blank, so the secret is seven
  // characters long here.
  ASSERT_EQ("kobalt\r", secret);
}

TEST_F(T_GatewayKeyParser, ReadKeyFile) {
  const std::string path = "./kelvo_ut_gateway_key";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_NE(static_cast<FILE *>(NULL), f);
  fprintf(f, "plain_text  the_id\tthe_secret\n");
  fclose(f);

  const gateway::GatewayKey key = gateway::ReadGatewayKey(path);
  // Removed before the assertions, because a failing ASSERT returns at once and would leave the
  // file behind. The reads below also need the path to be gone.
  unlink(path.c_str());
  ASSERT_TRUE(key.IsValid());
  ASSERT_EQ("the_id", key.id());
  ASSERT_EQ("the_secret", key.secret());

  ASSERT_FALSE(gateway::ReadGatewayKey(path).IsValid());
  // With the file missing, the NULL outputs do no harm and the call just reports failure.
  ASSERT_FALSE(gateway::ReadKeys(path, NULL, NULL));
  ASSERT_EQ(2, gateway::APIVersion());
}
