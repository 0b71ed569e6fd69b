#ifndef TEST_UNITTESTS_C_HTTP_SERVER_H_
#define TEST_UNITTESTS_C_HTTP_SERVER_H_

// Small HTTP/1.1 servers inside the test process, on 127.0.0.1 only: one
// connection at a time, one request per connection.

#include <pthread.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "kelvo/util/atomic.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

struct HTTPRequest {
  HTTPRequest() : content_length(0) {}
  std::string method;
  std::string path;  // as sent; an absolute URL in proxy requests
  std::string protocol;
  uint64_t content_length;
  std::vector<std::pair<std::string, std::string> > headers;
  std::string body;
};

struct HTTPResponse {
  HTTPResponse() : protocol("HTTP/1.1"), code(200), reason("OK"), raw(false) {}
  void AddHeader(const std::string &key, const std::string &value) {
    headers.push_back(std::make_pair(key, value));
  }
  std::string ToString() const;

  std::string protocol;
  int code;
  std::string reason;
  std::vector<std::pair<std::string, std::string> > headers;
  std::string body;
  bool raw;  // the body is the whole reply
};

class HTTPRequestParser {
 public:
  enum State {
    kBegin = 0,
    kMethod,
    kPath,
    kProtocol,
    kHeaderKey,
    kSpacePreHeaderVal,
    kHeaderVal,
    kCRFirst,
    kCRLFFirst,
    kCRSecond,
    kCRLFSecond,
    kLFFirst,
    kLFSecond,
    kBody,
    kFinished,
  };

  HTTPRequestParser() : state_(kBegin), body_bytes_read_(0) {}
  // True exactly when c completed the request.
  bool Parse(char c);
  HTTPRequest GetParsedRequest();
  State state() const { return state_; }

 private:
  bool EndOfHeaders();

  State state_;
  std::string buffer_;
  std::string headerKeyBuffer_;
  uint64_t body_bytes_read_;
  HTTPRequest request_;
};

typedef HTTPResponse (*HTTPCallback)(const HTTPRequest &req, void *data);

class MockHTTPServer : SingleCopy {
 public:
  // Connections that send nothing for this long are dropped.
  static const unsigned kIdleTimeoutMs = 3000;

  explicit MockHTTPServer(int port);
  ~MockHTTPServer();
  bool SetResponseCallback(HTTPCallback callback, void *data);
  // Returns once the thread listens.
  bool Start();
  bool Stop();

 private:
  static void *Main(void *data);
  void Serve(int fd);

  atomic_int32 running_;
  atomic_int32 server_thread_ready_;
  int server_port_;
  void *callback_data_;
  HTTPCallback callback_func_;
  pthread_t server_thread_;
};

class MockFileServer : SingleCopy {
 public:
  MockFileServer(int port, const std::string &root_dir);
  ~MockFileServer();
  int num_processed_requests() const;

 private:
  static HTTPResponse Handle(const HTTPRequest &req, void *data);

  std::string root_dir_;
  int port_;
  UniquePtr<MockHTTPServer> server_;
  atomic_int32 num_processed_requests_;
};

// Sends the request on to url (headers and body as they came) and returns
// the reply as it came back, status line and headers included.
HTTPResponse ForwardHTTPRequest(const HTTPRequest &req,
                                const std::string &url);

// Forwards to loopback addresses only; anything else gets 403.
class MockProxyServer : SingleCopy {
 public:
  explicit MockProxyServer(int port);
  ~MockProxyServer();
  int num_processed_requests() const;
  int num_refused_requests() const;

  static bool IsLoopbackUrl(const std::string &url);

 private:
  static HTTPResponse Handle(const HTTPRequest &req, void *data);

  int port_;
  UniquePtr<MockHTTPServer> server_;
  atomic_int32 num_processed_requests_;
  atomic_int32 num_refused_requests_;
};

class MockRedirectServer : SingleCopy {
 public:
  MockRedirectServer(int port, const std::string &redirect_destination);
  ~MockRedirectServer();
  int num_processed_requests() const;

 private:
  static HTTPResponse Handle(const HTTPRequest &req, void *data);

  int port_;
  std::string redirect_destination_;
  UniquePtr<MockHTTPServer> server_;
  atomic_int32 num_processed_requests_;
};

// Answers every request with the response the test prepared.
class MockGateway : SingleCopy {
 public:
  explicit MockGateway(int port);
  ~MockGateway();
  void SetNextResponse(const HTTPResponse &response);
  HTTPRequest last_request();
  int num_requests();

 private:
  static HTTPResponse Handle(const HTTPRequest &req, void *data);

  HTTPResponse next_response_;
  HTTPRequest last_request_;
  int num_requests_;
  pthread_mutex_t lock_;
  UniquePtr<MockHTTPServer> server_;
};

#endif  // TEST_UNITTESTS_C_HTTP_SERVER_H_
