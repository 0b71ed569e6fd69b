/*
 * Runs the HTTP servers of the unit tests on real loopback sockets and checks what a client gets
 * back. Most tests start a server on a fixed port, send raw request text through Exchange and
 * compare the reply text and the server's request counters. Exchange reads up to the end of the
 * stream, so these tests rely on the server closing the connection after its reply. The parser and
 * the response formatting are also tested without a socket. The tests share the fixture's scratch
 * tree and the two port numbers, so two runs on one machine would compete for the ports.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"
#include "test/unittests/c_http_server.h"

namespace {

// The request texts of the proxy tests spell out 8082, so a change of this number has to be made
// there too.
const int kPort = 8082;
// A second port, because the proxy tests need the proxy and the server behind it listening at the
// same time.
const int kPort2 = 8083;

// One request over a fresh connection; the whole reply up to the close.
std::string Exchange(const std::string &request, int port = kPort,
                     const std::string &address = "127.0.0.1") {
  const int fd = ConnectTcpEndpoint(address, port);
  // No HTTP reply starts with this text, so a refused connection can't be mistaken for an empty
  // reply.
  if (fd < 0) return "(no connection)";
  std::string reply;
  if (SafeWrite(fd, request.data(), request.size())) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) reply.append(buf, n);
  }
  // Reached after a failed write as well; the reply is then empty and the descriptor is still
  // released.
  close(fd);
  return reply;
}

HTTPResponse Echo(const HTTPRequest &req, void * /* data */) {
  HTTPResponse response;
  // Joins what the parser saw with bars. "PUT /p HTTP/1.0" with one header and no body comes back
  // as "PUT|/p|HTTP/1.0|1|", so one suffix check covers all five parts.
  response.body = req.method + "|" + req.path + "|" + req.protocol + "|" +
                  StringifyUint(req.headers.size()) + "|" + req.body;
  return response;
}

HTTPResponse Teapot(const HTTPRequest & /* req */, void * /* data */) {
  HTTPResponse response;
  response.code = 418;
  response.reason = "Teapot";
  return response;
}

}  // anonymous namespace

class T_MockHttpServer : public ::testing::Test {
 protected:
  virtual void SetUp() {
    root_ = GetCurrentWorkingDirectory() + "/kelvo_ut_mockhttp";
    ASSERT_TRUE(MkdirDeep(root_ + "/www/sub", 0700, true));
    ASSERT_TRUE(SafeWriteToFile("0123456789", root_ + "/www/file", 0600));
    // Lies next to www, not in it: a server that followed ".." out of its root would return this
    // text instead of 404.
    ASSERT_TRUE(SafeWriteToFile("secret", root_ + "/outside", 0600));
  }
  virtual void TearDown() { RemoveTree(root_); }

  std::string root_;
};

TEST_F(T_MockHttpServer, Parser) {
  const struct {
    const char *name;
    std::string text;
    unsigned headers;
    std::string body;
  } rows[] = {
      {"CR LF", "GET /a HTTP/1.1\r\nHost: x\r\nA: b\r\n\r\n", 2, ""},
      {"LF only", "GET /a HTTP/1.1\nHost: x\nA: b\n\n", 2, ""},
      {"no headers", "GET /a HTTP/1.1\r\n\r\n", 0, ""},
      {"body", "POST /a HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", 1,
       "hello"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].name);
    HTTPRequestParser parser;
    // Stays 0 if the parser never reports completion. No row has an empty text, so the size check
    // below then fails.
    unsigned done_at = 0;
    for (unsigned j = 0; j < rows[i].text.size(); ++j) {
      if (parser.Parse(rows[i].text[j])) {
        done_at = j + 1;
        break;
      }
    }
    // Complete exactly at the empty line, or after the last body byte.
    ASSERT_EQ(rows[i].text.size(), done_at);
    const HTTPRequest req = parser.GetParsedRequest();
    EXPECT_EQ("/a", req.path);
    EXPECT_EQ("HTTP/1.1", req.protocol);
    EXPECT_EQ(rows[i].headers, req.headers.size());
    EXPECT_EQ(rows[i].body, req.body);
    // Headers keep the order of the request, so "A" comes second, after "Host".
    if (rows[i].headers == 2) {
      EXPECT_EQ("A", req.headers[1].first);
      EXPECT_EQ("b", req.headers[1].second);
    }
  }
}

TEST_F(T_MockHttpServer, ResponseText) {
  HTTPResponse response;
  response.AddHeader("X", "1");
  EXPECT_EQ("HTTP/1.1 200 OK\r\nX: 1\r\n\r\n", response.ToString());
  // The length header appears once there is a body, behind the headers added by hand. A raw
  // response, below, is the body alone, without status line or headers.
  response.body = "abc";
  EXPECT_EQ("HTTP/1.1 200 OK\r\nX: 1\r\nContent-Length: 3\r\n\r\nabc",
            response.ToString());
  response.raw = true;
  EXPECT_EQ("abc", response.ToString());
}

TEST_F(T_MockHttpServer, FileServer) {
  ASSERT_TRUE(SafeWriteToFile("locked", root_ + "/www/locked", 0000));
  MockFileServer server(kPort, root_ + "/www");
  const struct {
    const char *request;
    const char *status;
    const char *body;
  } rows[] = {
      {"GET /file HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n",
       "0123456789"},
      {"GET /missing HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
       ""},
      {"GET /../outside HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\n", ""},
      {"GET /sub/../../outside HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
       ""},
      {"GET /sub HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 Not Found\r\n",
       ""},
      {"HEAD /file HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n", ""},
      {"POST /file HTTP/1.1\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 200 OK\r\n", ""},
  };
  // Also the expected request count: 7 rows, and one more for the locked file below, gives 8.
  unsigned n = sizeof(rows) / sizeof(rows[0]);
  for (unsigned i = 0; i < n; ++i) {
    SCOPED_TRACE(rows[i].request);
    const std::string reply = Exchange(rows[i].request);
    EXPECT_TRUE(HasPrefix(reply, rows[i].status, false)) << reply;
    EXPECT_NE(std::string::npos, reply.find("Connection: close\r\n"));
    const std::string body = rows[i].body;
    // Rows without a body must end at the empty line and carry no length header. That covers the
    // errors as well as HEAD and POST on a file that exists.
    if (body.empty()) {
      EXPECT_EQ(std::string::npos, reply.find("Content-Length"));
      EXPECT_TRUE(HasSuffix(reply, "\r\n\r\n", false));
    } else {
      EXPECT_NE(std::string::npos,
                reply.find("Content-Length: " + StringifyUint(body.size())));
      EXPECT_TRUE(HasSuffix(reply, "\r\n\r\n" + body, false));
    }
  }
  // An unreadable file is not found rather than fatal; root reads anything,
  // so only check that the server survives it.
  const std::string locked = Exchange("GET /locked HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(HasPrefix(locked, "HTTP/1.1 ", false));
  n++;
  EXPECT_EQ(static_cast<int>(n), server.num_processed_requests());
}

TEST_F(T_MockHttpServer, RedirectAndCallbacks) {
  {
    // The inner block ends this server before the next one takes the same port.
    MockRedirectServer redirect(kPort, "http://127.0.0.1:9999");
    const std::string reply = Exchange("GET /x/y HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(HasPrefix(reply, "HTTP/1.1 301 Moved Permanently\r\n", false));
    EXPECT_NE(std::string::npos,
              reply.find("Location: http://127.0.0.1:9999/x/y\r\n"));
    EXPECT_EQ(1, redirect.num_processed_requests());
  }

  MockHTTPServer server(kPort);
  // The refused calls fix the order of use: Stop fails before Start, and while the server runs
  // both a second Start and a change of callback fail.
  EXPECT_FALSE(server.Stop());
  ASSERT_TRUE(server.SetResponseCallback(Echo, NULL));
  ASSERT_TRUE(server.Start());
  EXPECT_FALSE(server.Start());
  EXPECT_FALSE(server.SetResponseCallback(Teapot, NULL));
  EXPECT_TRUE(HasSuffix(Exchange("PUT /p HTTP/1.0\r\nA: b\r\n\r\n"),
                        "PUT|/p|HTTP/1.0|1|", false));
  ASSERT_TRUE(server.Stop());
  // Restarted, it again listens before Start returns.
  ASSERT_TRUE(server.SetResponseCallback(Teapot, NULL));
  ASSERT_TRUE(server.Start());
  EXPECT_TRUE(HasPrefix(Exchange("GET / HTTP/1.1\r\n\r\n"),
                        "HTTP/1.1 418 Teapot", false));
}

TEST_F(T_MockHttpServer, LoopbackOnly) {
  MockFileServer server(kPort, root_ + "/www");
  EXPECT_EQ("(no connection)", Exchange("GET /file HTTP/1.1\r\n\r\n", kPort,
                                        "127.0.0.2"));
  EXPECT_EQ(0, server.num_processed_requests());

  MockProxyServer proxy(kPort2);
  // A foreign address, a host name, a name that merely begins like a loopback address, and a
  // scheme other than HTTP.
  const char *refused[] = {"http://192.0.2.1/file", "http://example.org/",
                           "http://127.0.0.1.example.org/", "ftp://127.0.0.1/"};
  for (unsigned i = 0; i < 4; ++i) {
    const std::string reply = Exchange(
        std::string("GET ") + refused[i] + " HTTP/1.1\r\n\r\n", kPort2);
    EXPECT_TRUE(HasPrefix(reply, "HTTP/1.1 403 Forbidden\r\n", false))
        << refused[i];
  }
  EXPECT_EQ(4, proxy.num_refused_requests());
  EXPECT_EQ(0, server.num_processed_requests());

  const std::string reply = Exchange(
      "GET http://127.0.0.1:8082/file HTTP/1.1\r\nHost: 127.0.0.1:8082\r\n\r\n",
      kPort2);
  EXPECT_TRUE(HasPrefix(reply, "HTTP/1.1 200 OK\r\n", false)) << reply;
  EXPECT_TRUE(HasSuffix(reply, "0123456789", false));
  EXPECT_EQ(1, server.num_processed_requests());
  // The 4 refused requests count as processed too, together with the one that was forwarded.
  EXPECT_EQ(5, proxy.num_processed_requests());

  EXPECT_TRUE(MockProxyServer::IsLoopbackUrl("http://localhost:80/"));
  EXPECT_TRUE(MockProxyServer::IsLoopbackUrl("https://[::1]/"));
  EXPECT_TRUE(MockProxyServer::IsLoopbackUrl("http://127.255.0.1/"));
  // 256 does not fit into one part of an IPv4 address, so the text is no loopback address despite
  // its prefix.
  EXPECT_FALSE(MockProxyServer::IsLoopbackUrl("http://127.0.0.256/"));
}

TEST_F(T_MockHttpServer, ProxyForwardsBody) {
  MockGateway gateway(kPort);
  HTTPResponse created;
  created.code = 201;
  created.reason = "Created";
  created.body = "done";
  // Set before the proxy forwards anything, since this is the reply the proxy has to hand back
  // unchanged in status.
  gateway.SetNextResponse(created);
  MockProxyServer proxy(kPort2);
  const uint64_t start = platform_monotonic_time_ns();
  const std::string reply = Exchange(
      "POST http://127.0.0.1:8082/up HTTP/1.1\r\nHost: 127.0.0.1:8082\r\n"
      "Content-Length: 5\r\n\r\nhello",
      kPort2);
  // No 100-continue round: that would stall for a second.
  EXPECT_LT(platform_monotonic_time_ns() - start, 900000000U);
  EXPECT_TRUE(HasPrefix(reply, "HTTP/1.1 201 Created\r\n", false)) << reply;
  EXPECT_EQ("hello", gateway.last_request().body);
  EXPECT_EQ("POST", gateway.last_request().method);
}

TEST_F(T_MockHttpServer, IdleClientDoesNotBlockStop) {
  // On the heap, so that the test can end the server before its last connection attempt.
  MockHTTPServer *server = new MockHTTPServer(kPort);
  ASSERT_TRUE(server->SetResponseCallback(Echo, NULL));
  ASSERT_TRUE(server->Start());
  const int fd = ConnectTcpEndpoint("127.0.0.1", kPort);
  ASSERT_GE(fd, 0);
  // Five bytes without a line end: the request stays incomplete and the server is left waiting on
  // this connection.
  ASSERT_TRUE(SafeWrite(fd, "GET /", 5));
  // A client that gives up before the reply must not take the process down.
  const int fd2 = ConnectTcpEndpoint("127.0.0.1", kPort);
  // Gives the server 100 ms to pick up the idle client before that client goes away.
  usleep(100000);
  close(fd);
  ASSERT_GE(fd2, 0);
  ASSERT_TRUE(SafeWrite(fd2, "GET / HTTP/1.1\r\n\r\n", 18));
  close(fd2);
  usleep(100000);
  // Has to return although clients came and went without reading a reply. Afterwards nobody
  // listens on the port, so the next connect must fail.
  delete server;
  const int fd3 = ConnectTcpEndpoint("127.0.0.1", kPort);
  EXPECT_LT(fd3, 0);
  if (fd3 >= 0) close(fd3);
}
