/*
 * Checks how a publisher session takes a lease from a gateway over HTTP, gives it back, and
 * records it in a token file. A typical test points the session at a loopback port, queues a reply
 * in a mock gateway, calls Acquire or Drop, and compares the failure kind, the request sent and
 * the token file. That file outlives the session: a session that finds one at construction counts
 * as holding the lease. The tests share one port and the working directory, so a server must be
 * gone before the next one binds, and a leftover token file can change a result.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>

#include <string>
#include <vector>

#include "kelvo/json_document.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository_session.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"
#include "kelvo/zidevezori_lease_curl.h"
#include "test/common/log_capture.h"
#include "test/unittests/c_http_server.h"

namespace publish {

namespace {

// Used both by the session's endpoint and by the servers in this file. While no server object
// exists, a request to this port fails at the connection, which the tests use to provoke
// kFailLeaseHttp.
const int kPort = 4999;

// Both arguments are file paths. The token argument names the file that holds the session token,
// not the token itself, and relative names land in the working directory of the test.
Publisher::Session::Settings GetSessionSettings(const std::string &key_path,
                                                const std::string &token) {
  Publisher::Session::Settings settings;
  settings.service_endpoint =
      "http://127.0.0.1:" + StringifyInt(kPort) + "/api/v1";
  settings.repo_path = "sample.repo.test/lease_path";
  settings.gw_key_path = key_path;
  settings.token_path = token;
  settings.llvl = kLogNone;
  return settings;
}

// The kind of the EPublish that f throws; kFailUnspecified with a failed
// check when it throws nothing.
template <typename F>
EPublish::EFailures FailureOf(F f) {
  // Only EPublish is caught here. An exception of another type passes through and is reported by
  // gtest as a failure of the calling test.
  try {
    f();
  } catch (const EPublish &e) {
    return e.failure();
  }
  // ADD_FAILURE records the failure without leaving the function, so a value must still be
  // returned.
  ADD_FAILURE() << "no exception";
  return EPublish::kFailUnspecified;
}

HTTPResponse Reply(int code, const std::string &reason,
                   const std::string &body) {
  HTTPResponse response;
  response.code = code;
  response.reason = reason;
  response.body = body;
  return response;
}

// Collects each header whose name matches exactly, including case, in the order of arrival.
// Returning a list rather than the first match lets a test assert that a header was sent exactly
// once.
std::vector<std::string> HeaderValues(const HTTPRequest &request,
                                      const std::string &name) {
  std::vector<std::string> values;
  for (unsigned i = 0; i < request.headers.size(); ++i) {
    if (request.headers[i].first == name)
      values.push_back(request.headers[i].second);
  }
  return values;
}

std::string ReadToken(const std::string &path) {
  std::string token;
  const int fd = open(path.c_str(), O_RDONLY);
  // The marker keeps a file that cannot be opened apart from an empty one, which yields an empty
  // string.
  if (fd < 0) return "<missing>";
  SafeReadToString(fd, &token);
  close(fd);
  return token;
}

// A gateway that writes its reply in two pieces, 50 ms apart.
class SlowGateway {
 public:
  SlowGateway(const std::string &first, const std::string &second)
      : first_(first), second_(second),
        fd_(MakeTcpEndpoint("127.0.0.1", kPort)) {
    assert(fd_ >= 0);
    assert(listen(fd_, 1) == 0);
    assert(pthread_create(&thread_, NULL, Main, this) == 0);
  }
  ~SlowGateway() {
    // Joining comes before closing because the thread still uses fd_ and the two strings. The join
    // waits until a client has connected and been answered, so the scope of a SlowGateway has to
    // contain one request.
    pthread_join(thread_, NULL);
    close(fd_);
  }

 private:
  static void *Main(void *data) {
    SlowGateway *self = static_cast<SlowGateway *>(data);
    // A single connection is accepted per object, so each session operation needs a SlowGateway of
    // its own.
    const int connection = accept(self->fd_, NULL, NULL);
    if (connection < 0) return NULL;
    HTTPRequestParser parser;
    char c;
    // Reading one byte at a time stops exactly at the end of the request. A larger blocking read
    // could wait for data that the client, itself waiting for the reply, does not send.
    while (read(connection, &c, 1) == 1) {
      if (parser.Parse(c)) break;
    }
    // Content-Length announces both pieces together, so the client can tell that the body is
    // incomplete after the first. In ReplyInPieces, the acquire reply is 17 + 23 = 40 bytes.
    const std::string header =
        "HTTP/1.1 200 OK\r\nContent-Length: " +
        StringifyUint(self->first_.size() + self->second_.size()) +
        "\r\n\r\n" + self->first_;
    SafeWrite(connection, header.data(), header.size());
    SafeSleepMs(50);
    SafeWrite(connection, self->second_.data(), self->second_.size());
    close(connection);
    return NULL;
  }

  std::string first_;
  std::string second_;
  int fd_;
  pthread_t thread_;
};

}  // anonymous namespace

class T_Session : public ::testing::Test {
 protected:
  virtual void SetUp() {
    // Rewritten before each test. Requests shows how the fields are used: "id" is sent in the
    // clear in the Authorization header, and "kobalt" is the key passed to SignRequest.
    ASSERT_TRUE(SafeWriteToFile("plain_text id kobalt\n", "gw_key", 0600));
  }
};

TEST_F(T_Session, Acquire) {
  // A token file left by an earlier run would make the session start with a lease, and Acquire
  // would then send nothing.
  unlink("token");
  {
    Publisher::Session session(
        GetSessionSettings("gw_key_not_available", "token"));
    EXPECT_EQ(EPublish::kFailGatewayKey,
              FailureOf([&]() { session.Acquire(); }));
  }

  Publisher::Session session(GetSessionSettings("gw_key", "token"));
  EXPECT_EQ(EPublish::kFailLeaseHttp, FailureOf([&]() { session.Acquire(); }));

  // The same session now finds a listener. A 404 with an empty body is reported as a bad reply
  // (kFailLeaseBody), unlike the failed connection just before.
  MockGateway gateway(kPort);
  gateway.SetNextResponse(Reply(404, "Not Found", ""));
  EXPECT_EQ(EPublish::kFailLeaseBody, FailureOf([&]() { session.Acquire(); }));
  gateway.SetNextResponse(
      Reply(200, "OK", "{\"status\": \"error\", \"reason\": \"XXX\"}"));
  EXPECT_EQ(EPublish::kFailLeaseBody, FailureOf([&]() { session.Acquire(); }));
  gateway.SetNextResponse(
      Reply(200, "OK", "{\"status\": \"path_busy\", \"time_remaining\": 42}"));
  EXPECT_EQ(EPublish::kFailLeaseBusy, FailureOf([&]() { session.Acquire(); }));
  // Each failed attempt left no lease: every one was sent.
  EXPECT_FALSE(session.has_lease());
  EXPECT_EQ(3, gateway.num_requests());

  gateway.SetNextResponse(
      Reply(200, "OK", "{\"status\": \"ok\", \"session_token\": \"QXJ\"}"));
  try {
    session.Acquire();
  } catch (const EPublish &e) {
    ADD_FAILURE() << e.msg();
  }
  // Without keep-alive the session would try to return its lease on destruction. The gateway is
  // declared after the session and is therefore destroyed first, so that request would find no
  // server.
  session.SetKeepAlive(true);
  EXPECT_TRUE(session.has_lease());
  EXPECT_EQ("QXJ", ReadToken("token"));
}

TEST_F(T_Session, Drop) {
  unlink("token_drop");
  ASSERT_FALSE(FileExists("token_drop"));
  {
    Publisher::Session session(GetSessionSettings("gw_key", "token_drop"));
    EXPECT_FALSE(session.has_lease());
    // Dropping without a lease is a no-op: nothing listens on the port yet, and still no exception
    // is thrown.
    session.Drop();
  }

  CreateFile("token_drop", 0600);
  Publisher::Session session(GetSessionSettings("gw_key", "token_drop"));
  // The existence of the file decides, not its content: an empty one already counts as a lease.
  EXPECT_TRUE(session.has_lease());
  EXPECT_EQ(EPublish::kFailLeaseHttp, FailureOf([&]() { session.Drop(); }));

  MockGateway gateway(kPort);
  gateway.SetNextResponse(Reply(404, "Not Found", ""));
  EXPECT_EQ(EPublish::kFailLeaseBody, FailureOf([&]() { session.Drop(); }));
  gateway.SetNextResponse(
      Reply(200, "OK", "{\"status\": \"error\", \"reason\": \"XXX\"}"));
  EXPECT_EQ(EPublish::kFailLeaseBody, FailureOf([&]() { session.Drop(); }));
  // Neither the failed connection nor the two refusals cost the session its lease, so Drop can be
  // repeated until the gateway agrees.
  EXPECT_TRUE(session.has_lease());
  EXPECT_TRUE(FileExists("token_drop"));
  // The empty token leaves nothing behind the slash.
  EXPECT_EQ("/api/v1/leases/", gateway.last_request().path);

  gateway.SetNextResponse(Reply(200, "OK", "{\"status\": \"ok\"}"));
  session.Drop();
  EXPECT_FALSE(session.has_lease());
  EXPECT_FALSE(FileExists("token_drop"));
}

// What goes over the wire: one signed request per operation.
TEST_F(T_Session, Requests) {
  unlink("token_requests");
  Publisher::Session::Settings settings =
      GetSessionSettings("gw_key", "token_requests");
  // Quotes and a backslash need escaping in JSON. The body is parsed again below, so a path pasted
  // in unescaped would fail the comparison.
  settings.repo_path = "sample.repo.test/a \"quoted\" \\ path";
  Publisher::Session session(settings);

  MockGateway gateway(kPort);
  gateway.SetNextResponse(
      Reply(200, "OK", "{\"status\": \"ok\", \"session_token\": \"QXJ\"}"));
  session.Acquire();
  ASSERT_EQ(1, gateway.num_requests());
  const HTTPRequest acquire = gateway.last_request();
  EXPECT_EQ("POST", acquire.method);
  EXPECT_EQ("/api/v1/leases", acquire.path);
  const std::vector<std::string> auth = HeaderValues(acquire, "Authorization");
  ASSERT_EQ(1U, auth.size());
  // The header holds the key id, a space and a signature over the exact bytes of the body. Any
  // change to the body after signing would break the match.
  EXPECT_EQ("id " + SignRequest("kobalt", acquire.body), auth[0]);
  UniquePtr<JsonDocument> body(JsonDocument::Create(acquire.body));
  ASSERT_TRUE(body.IsValid()) << acquire.body;
  std::string path, api_version, hostname;
  EXPECT_TRUE(JsonDocument::GetFromJSON(body->root(), "path", &path));
  EXPECT_TRUE(
      JsonDocument::GetFromJSON(body->root(), "api_version", &api_version));
  EXPECT_TRUE(JsonDocument::GetFromJSON(body->root(), "hostname", &hostname));
  EXPECT_EQ(settings.repo_path, path);
  EXPECT_EQ("2", api_version);
  EXPECT_EQ(GetHostname(), hostname);
  EXPECT_EQ("QXJ", ReadToken("token_requests"));

  // Holding the lease, a second acquire asks nothing.
  session.Acquire();
  EXPECT_EQ(1, gateway.num_requests());

  gateway.SetNextResponse(Reply(200, "OK", "{\"status\": \"ok\"}"));
  session.Drop();
  ASSERT_EQ(2, gateway.num_requests());
  const HTTPRequest drop = gateway.last_request();
  EXPECT_EQ("DELETE", drop.method);
  EXPECT_EQ("/api/v1/leases/QXJ", drop.path);
  EXPECT_EQ("", drop.body);
  const std::vector<std::string> drop_auth =
      HeaderValues(drop, "Authorization");
  ASSERT_EQ(1U, drop_auth.size());
  // A DELETE has no body to sign, so the signature covers the token instead, the same string that
  // ends the path.
  EXPECT_EQ("id " + SignRequest("kobalt", "QXJ"), drop_auth[0]);
  EXPECT_FALSE(FileExists("token_requests"));
}

TEST_F(T_Session, ReplyInPieces) {
  unlink("token_pieces");
  Publisher::Session session(GetSessionSettings("gw_key", "token_pieces"));
  {
    // Neither piece is valid JSON by itself, so Acquire can succeed only after collecting both.
    // The inner block joins the server thread and frees the port before the next SlowGateway binds
    // it.
    SlowGateway gateway("{\"status\": \"ok\", ", "\"session_token\": \"XYZ\"}");
    session.Acquire();
  }
  EXPECT_TRUE(session.has_lease());
  EXPECT_EQ("XYZ", ReadToken("token_pieces"));
  {
    SlowGateway gateway("{\"stat", "us\": \"ok\"}");
    session.Drop();
  }
  EXPECT_FALSE(session.has_lease());
}

TEST_F(T_Session, AcquireReplies) {
  struct Row {
    std::string body;
    EPublish::EFailures failure;
    std::string log;
  };
  // The remaining time is printed only when it is a JSON string; the number 42 turns into UNKNOWN.
  // A status of "ok" without a session token is refused as well. The last two rows, a status that
  // is no string and a body that is no JSON, fail without a log message.
  const Row rows[] = {
      {"{\"status\": \"path_busy\", \"time_remaining\": \"30 s\"}",
       EPublish::kFailLeaseBusy, "Path busy. Time remaining = 30 s"},
      {"{\"status\": \"path_busy\", \"time_remaining\": 42}",
       EPublish::kFailLeaseBusy, "Path busy. Time remaining = UNKNOWN"},
      {"{\"status\": \"error\"}", EPublish::kFailLeaseBody, "Error: ''"},
      {"{\"status\": \"granted\"}", EPublish::kFailLeaseBody,
       "Unknown reply. Status: granted"},
      {"{\"status\": \"ok\"}", EPublish::kFailLeaseBody, "Gateway reply: ok"},
      {"{\"status\": 1}", EPublish::kFailLeaseBody, ""},
      {"status: ok", EPublish::kFailLeaseBody, ""},
  };
  MockGateway gateway(kPort);
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    unlink("token_replies");
    Publisher::Session session(GetSessionSettings("gw_key", "token_replies"));
    gateway.SetNextResponse(Reply(200, "OK", rows[i].body));
    LogCapture log;
    EXPECT_EQ(rows[i].failure, FailureOf([&]() { session.Acquire(); }))
        << rows[i].body;
    // An empty log column demands silence, while the other rows allow exactly one message. The
    // capture is created anew for each row, so messages do not add up across rows.
    EXPECT_EQ(rows[i].log.empty() ? 0U : 1U,
              log.Messages(kLogKelvo).size()) << rows[i].body;
    if (!rows[i].log.empty())
      EXPECT_TRUE(log.Contains(kLogKelvo, rows[i].log)) << rows[i].body;
    EXPECT_FALSE(session.has_lease());
    EXPECT_FALSE(FileExists("token_replies"));
  }
}

TEST_F(T_Session, TokenNotWritable) {
  // A regular file in place of the directory makes creating the token fail even for root, which
  // permission bits would not achieve.
  ASSERT_TRUE(SafeWriteToFile("", "regular_file", 0600));
  const std::string token_path = "regular_file/token";
  Publisher::Session session(GetSessionSettings("gw_key", token_path));
  MockGateway gateway(kPort);
  gateway.SetNextResponse(
      Reply(200, "OK", "{\"status\": \"ok\", \"session_token\": \"QXJ\"}"));
  try {
    session.Acquire();
    ADD_FAILURE() << "no exception";
  } catch (const EPublish &e) {
    EXPECT_EQ(EPublish::kFailUnspecified, e.failure());
    EXPECT_EQ("cannot write session token: " + token_path, e.msg());
  }
  // The gateway has granted the lease although its token could not be stored, so the session still
  // counts as the holder. Keep-alive then stops the destructor from contacting a gateway that is
  // already gone.
  EXPECT_TRUE(session.has_lease());
  session.SetKeepAlive(true);
}

TEST_F(T_Session, NotGateway) {
  SettingsPublisher settings("sample.repo.test");
  settings.GetStorage()->MakeLocal("srv_not_used");
  MockGateway gateway(kPort);
  {
    Publisher::Session session(settings, kLogNone);
    // With local storage there is no lease to negotiate: the session reports one from the start,
    // still does so after Drop, and sends no request.
    EXPECT_TRUE(session.has_lease());
    session.Acquire();
    session.Drop();
    EXPECT_TRUE(session.has_lease());
  }
  EXPECT_EQ(0, gateway.num_requests());
}

TEST_F(T_Session, GatewaySettings) {
  SettingsPublisher settings("sample.repo.test");
  settings.GetStorage()->MakeGateway("127.0.0.1", kPort, "gw_tmp");
  settings.GetTransaction()->SetLeasePath("some/path");
  settings.GetTransaction()->GetSpoolArea()->SetSpoolArea(
      GetCurrentWorkingDirectory() + "/gw_spool");
  // The session token lies inside the workspace, so this directory must exist before Acquire can
  // write the file.
  ASSERT_TRUE(MkdirDeep(settings.transaction().spool_area().workspace(), 0700,
                        true));
  settings.GetKeychain()->SetKeychainDir(GetCurrentWorkingDirectory());
  ASSERT_TRUE(SafeWriteToFile("plain_text id kobalt\n",
                              settings.keychain().gw_key_path(), 0600));
  const std::string token_path =
      settings.transaction().spool_area().gw_session_token();

  MockGateway gateway(kPort);
  gateway.SetNextResponse(
      Reply(200, "OK", "{\"status\": \"ok\", \"session_token\": \"QXJ\"}"));
  {
    Publisher::Session session(settings, kLogNone);
    EXPECT_FALSE(session.has_lease());
    EXPECT_EQ(token_path, session.token_path());
    session.Acquire();
    UniquePtr<JsonDocument> body(
        JsonDocument::Create(gateway.last_request().body));
    ASSERT_TRUE(body.IsValid());
    std::string path;
    EXPECT_TRUE(JsonDocument::GetFromJSON(body->root(), "path", &path));
    EXPECT_EQ("sample.repo.test/some/path", path);
    EXPECT_EQ("QXJ", ReadToken(token_path));
    // Queued before the block ends, because the destructor of the session sends the DELETE that
    // consumes this reply.
    gateway.SetNextResponse(Reply(200, "OK", "{\"status\": \"ok\"}"));
  }
  // Without keep-alive the lease went back with the session.
  ASSERT_EQ(2, gateway.num_requests());
  EXPECT_EQ("DELETE", gateway.last_request().method);
  EXPECT_FALSE(FileExists(token_path));

  // A session that finds a token file keeps that lease for a later process.
  ASSERT_TRUE(SafeWriteToFile("QXJ", token_path, 0600));
  {
    Publisher::Session session(settings, kLogNone);
    EXPECT_TRUE(session.has_lease());
  }
  EXPECT_EQ(2, gateway.num_requests());
  EXPECT_EQ("QXJ", ReadToken(token_path));
}

// No server listens here. A session that started from a token file must still be destroyed without
// an exception and leave the token untouched.
TEST_F(T_Session, DestroyedWithoutGateway) {
  ASSERT_TRUE(SafeWriteToFile("QXJ", "token_kept", 0600));
  {
    Publisher::Session session(GetSessionSettings("gw_key", "token_kept"));
    EXPECT_TRUE(session.has_lease());
  }
  EXPECT_EQ("QXJ", ReadToken("token_kept"));
}

}  // namespace publish
