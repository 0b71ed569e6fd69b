#include <gtest/gtest.h>

#include <string>

#include "kelvo/json_document.h"
#include "kelvo/util/pointer.h"
#include "kelvo/zidevezori_lease_curl.h"
#include "kelvo/zidevezori_lease_json.h"

class T_ZidevezoriLeaseJson : public ::testing::Test {
 protected:
  CurlBuffer buffer_;
  std::string session_token_;
};

namespace {

struct ReplyCase {
  const char *name;
  std::string reply;
  LeaseReply expected;
};

const char *kNotJson = "-----------------------------";

}  // anonymous namespace

TEST_F(T_ZidevezoriLeaseJson, ParseAcquireOk) {
  buffer_.data = "{ \"status\" : \"ok\", \"session_token\" : \"QXZW\"}";
  EXPECT_EQ(kLeaseReplySuccess, ParseAcquireReply(buffer_, &session_token_));
  EXPECT_EQ("QXZW", session_token_);
}

TEST_F(T_ZidevezoriLeaseJson, ParseAcquireReplies) {
  const ReplyCase cases[] = {
      {"busy", "{ \"status\" : \"path_busy\", \"time_remaining\" : 1234 }",
       kLeaseReplyBusy},
      {"error", "{ \"status\" : \"error\", \"reason\" : \"reason_for_failure\" }",
       kLeaseReplyFailure},
      {"not JSON", kNotJson, kLeaseReplyFailure},
      {"empty", "", kLeaseReplyFailure},
      {"ok without token", "{ \"status\" : \"ok\" }", kLeaseReplyFailure},
      {"busy without time", "{ \"status\" : \"path_busy\" }",
       kLeaseReplyFailure},
      {"no status", "{ \"session_token\" : \"QXZW\" }", kLeaseReplyFailure},
      {"unknown status", "{ \"status\" : \"maybe\" }", kLeaseReplyFailure},
      {"array", "[ \"ok\" ]", kLeaseReplyFailure},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    CurlBuffer buffer;
    buffer.data = cases[i].reply;
    std::string token = "untouched";
    EXPECT_EQ(cases[i].expected, ParseAcquireReply(buffer, &token))
        << cases[i].name;
    EXPECT_EQ("untouched", token) << cases[i].name;
  }
}

TEST_F(T_ZidevezoriLeaseJson, ParseAcquireNullPtr) {
  EXPECT_EQ(kLeaseReplyFailure, ParseAcquireReply(buffer_, NULL));
  buffer_.data = "{ \"status\" : \"ok\", \"session_token\" : \"QXZW\"}";
  EXPECT_EQ(kLeaseReplyFailure, ParseAcquireReply(buffer_, NULL));
}

TEST_F(T_ZidevezoriLeaseJson, ParseDropReplies) {
  const ReplyCase cases[] = {
      {"ok", "{ \"status\" : \"ok\" }", kLeaseReplySuccess},
      {"invalid token", "{ \"status\" : \"invalid_token\" }",
       kLeaseReplyFailure},
      {"error", "{ \"status\" : \"error\", \"reason\" : \"reason_for_failure\" }",
       kLeaseReplyFailure},
      {"not JSON", kNotJson, kLeaseReplyFailure},
      {"empty", "", kLeaseReplyFailure},
      {"unknown status", "{ \"status\" : \"maybe\" }", kLeaseReplyFailure},
  };
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    CurlBuffer buffer;
    buffer.data = cases[i].reply;
    EXPECT_EQ(cases[i].expected, ParseDropReply(buffer)) << cases[i].name;
  }
}

TEST_F(T_ZidevezoriLeaseJson, AcquireRequestBody) {
  EXPECT_EQ(
      "{\"path\" : \"repo.example.org/sub/dir\", \"api_version\" : \"2\", "
      "\"hostname\" : \"node-1.example.org\"}",
      MakeAcquireRequestBody("repo.example.org/sub/dir", "node-1.example.org"));

  // A hostile path stays one string value: the body keeps three members and
  // reads back exactly what went in.
  const std::string path = "repo/a\", \"api_version\" : \"99\\";
  const std::string body = MakeAcquireRequestBody(path, "host");
  UniquePtr<JsonDocument> json(JsonDocument::Create(body));
  ASSERT_TRUE(json.IsValid());
  std::string value;
  ASSERT_TRUE(JsonDocument::GetFromJSON(json->root(), "path", &value));
  EXPECT_EQ(path, value);
  ASSERT_TRUE(JsonDocument::GetFromJSON(json->root(), "api_version", &value));
  EXPECT_EQ("2", value);
  int members = 0;
  for (JSON *c = json->root()->first_child; c != NULL; c = c->next_sibling)
    ++members;
  EXPECT_EQ(3, members);
}
