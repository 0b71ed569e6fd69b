/*
 * Checks that an activity message survives the trip to JSON text and back, with the manifest bytes
 * carried as base64, and that parsing refuses incomplete or malformed text.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/json_document.h"
#include "kelvo/notify/messages.h"
#include "kelvo/util/pointer.h"

class T_Messages : public ::testing::Test {};

TEST_F(T_Messages, kPackUnpackActivity) {
  notify::msg::Activity msg;
  msg.version_ = 1;
  msg.timestamp_ = "now";
  msg.repository_ = "repo.kelvo.example";
  msg.manifest_ = "XSCXSCXXSZZZXSCXSC";

  std::string json;
  msg.ToJSONString(&json);
  // Base64 turns three bytes into four characters, so XSC becomes WFND and the 18 manifest bytes
  // become 24 characters without padding. The text is compared exactly, so key order and spacing
  // count too.
  EXPECT_EQ(
      "{ \"version\" : 1, \"timestamp\" : \"now\", \"type\" : \"activity\", "
      "\"repository\" : \"repo.kelvo.example\", \"manifest\" : "
      "\"WFNDWFNDWFhTWlpaWFNDWFND\"}",
      json);
  notify::msg::Activity msg2;
  EXPECT_TRUE(msg2.FromJSONString(json));
  EXPECT_TRUE(msg == msg2);

  // Arbitrary manifest bytes and names that would break a naive document.
  msg.manifest_ = std::string("\0\x01\xff\n", 4);
  // Written without escaping, the quote would end the string early and add an expiry key.
  msg.repository_ = "repo\", \"expiry\" : \"x\\\n";
  msg.ToJSONString(&json);
  const UniquePtr<JsonDocument> doc(JsonDocument::Create(json));
  ASSERT_TRUE(doc.IsValid()) << json;
  notify::msg::Activity msg3;
  EXPECT_TRUE(msg3.FromJSONString(json));
  EXPECT_TRUE(msg == msg3);
  EXPECT_EQ(msg.repository_, msg3.repository_);
}

TEST_F(T_Messages, kIncompleteJSON) {
  // In order: no timestamp, a foreign type, a manifest that is not base64, and text that is not
  // JSON.
  const char *rejected[] = {
    "{ \"version\" : 1, \"type\" : \"activity\", \"repository\" : "
    "\"repo.kelvo.example\", \"manifest\" : \"WFNDWFND\"}",
    "{ \"version\" : 1, \"timestamp\" : \"now\", \"type\" : \"other\", "
    "\"repository\" : \"r\", \"manifest\" : \"WFNDWFND\"}",
    "{ \"version\" : 1, \"timestamp\" : \"now\", \"type\" : \"activity\", "
    "\"repository\" : \"r\", \"manifest\" : \"not base64!\"}",
    "not json at all",
  };
  for (unsigned i = 0; i < sizeof(rejected) / sizeof(rejected[0]); ++i) {
    notify::msg::Activity msg;
    EXPECT_FALSE(msg.FromJSONString(rejected[i])) << rejected[i];
  }
}
