/*
 * Checks the client side of the lease protocol: how replies are parsed, how request bodies are
 * built and signed, and what goes over the wire. The parser tests fill a CurlBuffer by hand. The
 * request tests let the client talk to a small HTTP server in a thread of the same process, then
 * compare the bytes that arrived with the expected request. A server answers a single connection,
 * so each request needs a new one, and its destructor waits for the thread to finish.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/json_document.h"
#include "kelvo/util/pointer.h"
#include "kelvo/zidevezori_lease_curl.h"
#include "kelvo/zidevezori_lease_json.h"
#include "test/common/process_state_check.h"
#include "test/common/wait.h"

class T_ZidevezoriLeaseJson : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  CurlBuffer buffer_;
  std::string session_token_;
};

namespace {

// The name only labels a failed expectation, since the loops would otherwise not tell which row
// broke.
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
  // Missing fields count as much as a wrong status: "ok" without a token and "path_busy" without a
  // time are both failures, not success or busy.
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
    // A non-empty start value shows that a reply without success leaves the token alone; an empty
    // one would hide a parser that clears it.
    std::string token = "untouched";
    EXPECT_EQ(cases[i].expected, ParseAcquireReply(buffer, &token))
        << cases[i].name;
    EXPECT_EQ("untouched", token) << cases[i].name;
  }
}

TEST_F(T_ZidevezoriLeaseJson, ParseAcquireNullPtr) {
  EXPECT_EQ(kLeaseReplyFailure, ParseAcquireReply(buffer_, NULL));
  // With a well-formed reply the null pointer is the only reason left to fail.
  buffer_.data = "{ \"status\" : \"ok\", \"session_token\" : \"QXZW\"}";
  EXPECT_EQ(kLeaseReplyFailure, ParseAcquireReply(buffer_, NULL));
}

TEST_F(T_ZidevezoriLeaseJson, ParseDropReplies) {
  // A bare "ok" is enough here, while the acquire parser rejects the same reply for its missing
  // token.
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
  // Copied in unescaped, the quote after repo/a would end the string early, and the final
  // backslash would swallow the closing quote.
  const std::string body = MakeAcquireRequestBody(path, "host");
  UniquePtr<JsonDocument> json(JsonDocument::Create(body));
  ASSERT_TRUE(json.IsValid());
  std::string value;
  ASSERT_TRUE(JsonDocument::GetFromJSON(json->root(), "path", &value));
  EXPECT_EQ(path, value);
  ASSERT_TRUE(JsonDocument::GetFromJSON(json->root(), "api_version", &value));
  EXPECT_EQ("2", value);
  int members = 0;
  // Counting the top-level members catches a duplicate api_version, which a lookup by name could
  // miss.
  for (JSON *c = json->root()->first_child; c != NULL; c = c->next_sibling)
    ++members;
  EXPECT_EQ(3, members);
}

// The Base64 step encodes the hex text, not the raw digest: 20 bytes give 40 hex digits and so 56
// characters, where the raw digest would give 28.
TEST_F(T_ZidevezoriLeaseJson, SignRequest) {
  // RFC 2104 HMAC-SHA-1 as lower-case hex, then Base64
  EXPECT_EQ("ZGU3YzliODViOGI3OGFhNmJjOGE3YTM2ZjcwYTkwNzAxYzlkYjRkOQ==",
            SignRequest("key", "The quick brown fox jumps over the lazy dog"));
}

namespace {

// Answers one HTTP request on a loopback port with a fixed reply and keeps
// what it received.
class OneShotServer {
 public:
  // The socket listens before the constructor returns, so a client can connect at once and waits
  // in the backlog until the thread accepts it.
  explicit OneShotServer(const std::string &reply_body)
      : reply_body_(reply_body), listen_fd_(-1), port_(0) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below writes the chosen one back into
    // addr.
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (listen_fd_ < 0 ||
        bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        listen(listen_fd_, 1) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) !=
            0) {
      abort();
    }
    port_ = ntohs(addr.sin_port);
    // Comes last because the thread reads the descriptor and the reply through this pointer.
    pthread_create(&thread_, NULL, Serve, this);
  }
  // Joins before closing, as the thread may still poll or accept on the descriptor. If no client
  // came, this waits for the poll timeout.
  ~OneShotServer() {
    pthread_join(thread_, NULL);
    close(listen_fd_);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/api/v1";
  }
  // Valid after the client has its reply.
  const std::string &request() const { return request_; }

  // Matches the name with its exact case and returns an empty string when the header is missing.
  // The 4 skips the line break before the name and the ": " after it: for Content-Length the value
  // starts at pos + 14 + 4.
  std::string Header(const std::string &name) const {
    const size_t pos = request_.find("\r\n" + name + ": ");
    if (pos == std::string::npos) return "";
    const size_t begin = pos + name.size() + 4;
    return request_.substr(begin, request_.find("\r\n", begin) - begin);
  }
  std::string Body() const {
    const size_t pos = request_.find("\r\n\r\n");
    return (pos == std::string::npos) ? "" : request_.substr(pos + 4);
  }

 private:
  static void *Serve(void *data) {
    OneShotServer *self = static_cast<OneShotServer *>(data);
    // Give up when no client comes, so that a failed test cannot hang.
    struct pollfd pfd = {self->listen_fd_, POLLIN, 0};
    // On a timeout poll returns 0 and request_ stays empty, which the checks of the test then
    // show.
    if (poll(&pfd, 1, test_wait::kMustHappenMs) != 1) return NULL;
    const int fd = accept(self->listen_fd_, NULL, NULL);
    if (fd < 0) return NULL;
    char buf[4096];
    // The largest size_t keeps the loop reading until the end of the headers is known. With that
    // end at 150 and a Content-Length of 71, the total becomes 150 + 4 + 71 = 225.
    size_t expected_total = std::string::npos;
    while (self->request_.size() < expected_total) {
      const ssize_t n = read(fd, buf, sizeof(buf));
      // Zero means that the client closed its side, a negative value an error; the reply is
      // attempted in both cases.
      if (n <= 0) break;
      self->request_.append(buf, n);
      const size_t end = self->request_.find("\r\n\r\n");
      if (end != std::string::npos && expected_total == std::string::npos) {
        const std::string length = self->Header("Content-Length");
        // Without a Content-Length the request ends at the blank line.
        expected_total = end + 4 + (length.empty() ? 0 : atoi(length.c_str()));
      }
    }
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(self->reply_body_.size()) +
                              "\r\nConnection: close\r\n\r\n" +
                              self->reply_body_;
    if (write(fd, reply.data(), reply.size()) < 0) {
      // the client reports the failed transfer
    }
    close(fd);
    return NULL;
  }

  std::string reply_body_;
  int listen_fd_;
  int port_;
  pthread_t thread_;
  std::string request_;
};

}  // anonymous namespace

TEST_F(T_ZidevezoriLeaseJson, AcquireRequest) {
  // Keeps libcurl from sending the loopback request to a proxy set in the environment.
  setenv("no_proxy", "127.0.0.1", 1);
  const std::string reply = "{\"status\" : \"ok\", \"session_token\" : \"T\"}";
  std::string first_auth;
  // Two rounds with equal input, to show that the signature does not change from one request to
  // the next.
  for (int i = 0; i < 2; ++i) {
    CurlBuffer buffer;
    {
      OneShotServer server(reply);
      ASSERT_TRUE(MakeAcquireRequest("key_id", "secret", "repo/sub/dir",
                                     server.url(), &buffer));
      EXPECT_EQ(0u, server.request().find("POST /api/v1/leases HTTP/1.1\r\n"));
      const std::string body = server.Body();
      // Compares only the beginning, because the host name depends on the machine.
      EXPECT_EQ(0u, body.find("{\"path\" : \"repo/sub/dir\", "
                              "\"api_version\" : \"2\", \"hostname\" : \""));
      // Signs the body as received, so the check fails if the client signed other bytes than it
      // sent.
      EXPECT_EQ("key_id " + SignRequest("secret", body),
                server.Header("Authorization"));
      EXPECT_EQ("kelvo/2.13.0", server.Header("User-Agent"));
      if (i == 0) first_auth = server.Header("Authorization");
      else EXPECT_EQ(first_auth, server.Header("Authorization"));
    }
    EXPECT_EQ(reply, buffer.data);
    std::string token;
    EXPECT_EQ(kLeaseReplySuccess, ParseAcquireReply(buffer, &token));
    EXPECT_EQ("T", token);
  }
}

TEST_F(T_ZidevezoriLeaseJson, EndRequest) {
  setenv("no_proxy", "127.0.0.1", 1);
  {
    CurlBuffer buffer;
    OneShotServer server("{\"status\" : \"ok\"}");
    EXPECT_TRUE(MakeEndRequest("POST", "key_id", "secret", "TOKEN",
                               server.url(), "", &buffer));
    EXPECT_EQ(0u,
              server.request().find("POST /api/v1/leases/TOKEN HTTP/1.1\r\n"));
    // Here the signature covers the session token, whereas an acquire request signs its body.
    EXPECT_EQ("key_id " + SignRequest("secret", "TOKEN"),
              server.Header("Authorization"));
    EXPECT_EQ("", server.Body());
  }
  {
    CurlBuffer buffer;
    OneShotServer server("{\"status\" : \"error\", \"reason\" : \"no\"}");
    // The server answers with HTTP status 200 here too, so the false result comes from the status
    // in the JSON reply.
    EXPECT_FALSE(MakeEndRequest("DELETE", "key_id", "secret", "TOKEN",
                                server.url(), "{\"tag\" : \"x\"}", &buffer));
    EXPECT_EQ(0u, server.request().find("DELETE /api/v1/leases/TOKEN "));
    EXPECT_EQ("{\"tag\" : \"x\"}", server.Body());
  }
}
