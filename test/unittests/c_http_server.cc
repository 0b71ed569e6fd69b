#include "c_http_server.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "kelvo/network/dns.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"

namespace {

bool SendAll(int fd, const std::string &text) {
  size_t sent = 0;
  while (sent < text.size()) {
    const ssize_t n =
        send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += n;
  }
  return true;
}

}  // anonymous namespace

std::string HTTPResponse::ToString() const {
  if (raw) return body;
  std::string result =
      protocol + " " + StringifyInt(code) + " " + reason + "\r\n";
  for (unsigned i = 0; i < headers.size(); ++i)
    result += headers[i].first + ": " + headers[i].second + "\r\n";
  if (!body.empty())
    result += "Content-Length: " + StringifyUint(body.length()) + "\r\n";
  result += "\r\n";
  result += body;
  return result;
}

bool HTTPRequestParser::EndOfHeaders() {
  request_.content_length = 0;
  for (unsigned i = 0; i < request_.headers.size(); ++i) {
    if (request_.headers[i].first == "Content-Length") {
      request_.content_length = String2Uint64(request_.headers[i].second);
      break;
    }
  }
  if (request_.content_length > 0) {
    state_ = kBody;
    return false;
  }
  state_ = kFinished;
  return true;
}

bool HTTPRequestParser::Parse(char c) {
  switch (state_) {
    case kBegin:
      buffer_.push_back(c);
      state_ = kMethod;
      return false;
    case kMethod:
      if (c == ' ') {
        request_.method = buffer_;
        buffer_.clear();
        state_ = kPath;
      } else {
        buffer_.push_back(c);
      }
      return false;
    case kPath:
      if (c == ' ') {
        request_.path = buffer_;
        buffer_.clear();
        state_ = kProtocol;
      } else {
        buffer_.push_back(c);
      }
      return false;
    case kProtocol:
      if (c == '\r' || c == '\n') {
        request_.protocol = buffer_;
        buffer_.clear();
        state_ = (c == '\r') ? kCRFirst : kLFFirst;
      } else {
        buffer_.push_back(c);
      }
      return false;
    case kHeaderKey:
      if (c == ':') {
        state_ = kSpacePreHeaderVal;
      } else {
        headerKeyBuffer_.push_back(c);
      }
      return false;
    case kSpacePreHeaderVal:
      if (c == ' ') state_ = kHeaderVal;
      return false;
    case kHeaderVal:
      if (c == '\r' || c == '\n') {
        request_.headers.push_back(std::make_pair(headerKeyBuffer_, buffer_));
        headerKeyBuffer_.clear();
        buffer_.clear();
        state_ = (c == '\r') ? kCRFirst : kLFFirst;
      } else {
        buffer_.push_back(c);
      }
      return false;
    case kCRFirst:
      if (c == '\n') state_ = kCRLFFirst;
      return false;
    case kCRLFFirst:
      if (c == '\r') {
        state_ = kCRSecond;
      } else if (c != '\n') {
        headerKeyBuffer_.push_back(c);
        state_ = kHeaderKey;
      }
      return false;
    case kCRSecond:
      if (c == '\n') return EndOfHeaders();
      return false;
    case kLFFirst:
      if (c == '\n') return EndOfHeaders();
      if (c != '\r') {
        headerKeyBuffer_.push_back(c);
        state_ = kHeaderKey;
      }
      return false;
    case kBody:
      if (body_bytes_read_ < request_.content_length) {
        buffer_.push_back(c);
        body_bytes_read_++;
      }
      if (body_bytes_read_ == request_.content_length) {
        request_.body = buffer_;
        buffer_.clear();
        state_ = kFinished;
        return true;
      }
      return false;
    default:
      return false;
  }
}

HTTPRequest HTTPRequestParser::GetParsedRequest() {
  assert(state_ == kFinished);
  return request_;
}

//------------------------------------------------------------------------------

MockHTTPServer::MockHTTPServer(int port)
    : server_port_(port), callback_data_(NULL), callback_func_(NULL) {
  atomic_init32(&running_);
  atomic_init32(&server_thread_ready_);
  memset(&server_thread_, 0, sizeof(server_thread_));
}

MockHTTPServer::~MockHTTPServer() {
  if (atomic_read32(&running_)) Stop();
}

bool MockHTTPServer::SetResponseCallback(HTTPCallback callback, void *data) {
  if (atomic_read32(&running_)) return false;
  callback_func_ = callback;
  callback_data_ = data;
  return true;
}

bool MockHTTPServer::Start() {
  if (atomic_read32(&running_)) return false;
  atomic_write32(&server_thread_ready_, 0);
  atomic_write32(&running_, 1);
  const int retval = pthread_create(&server_thread_, NULL, Main, this);
  assert(retval == 0);
  (void)retval;
  while (!atomic_read32(&server_thread_ready_)) usleep(500);
  return true;
}

bool MockHTTPServer::Stop() {
  if (!atomic_read32(&running_)) return false;
  atomic_write32(&running_, 0);
  pthread_join(server_thread_, NULL);
  return true;
}

void MockHTTPServer::Serve(int fd) {
  HTTPRequestParser parser;
  char buf[1000];
  bool complete = false;
  while (!complete && atomic_read32(&running_)) {
    struct pollfd pfd;
    pfd.fd = fd;
    pfd.events = POLLIN;
    pfd.revents = 0;
    const int ready = poll(&pfd, 1, kIdleTimeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;  // idle client or error: drop it
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    for (ssize_t i = 0; i < n && !complete; ++i) complete = parser.Parse(buf[i]);
  }
  if (!complete) return;
  assert(callback_func_ != NULL);
  HTTPResponse response = callback_func_(parser.GetParsedRequest(),
                                         callback_data_);
  response.AddHeader("Connection", "close");
  SendAll(fd, response.ToString());
}

void *MockHTTPServer::Main(void *data) {
  MockHTTPServer *server = static_cast<MockHTTPServer *>(data);
  const int listen_sockfd = MakeTcpEndpoint("127.0.0.1", server->server_port_);
  assert(listen_sockfd >= 0);
  int retval = listen(listen_sockfd, 5);
  assert(retval == 0);
  atomic_write32(&server->server_thread_ready_, 1);

  while (atomic_read32(&server->running_)) {
    fd_set rfds;
    FD_ZERO(&rfds);
    FD_SET(listen_sockfd, &rfds);
    struct timeval timeout;
    timeout.tv_sec = 0;
    timeout.tv_usec = 2000;
    retval = select(listen_sockfd + 1, &rfds, NULL, NULL, &timeout);
    if (retval < 0 && errno == EINTR) continue;
    assert(retval >= 0);
    if (retval == 0) continue;
    const int fd = accept4(listen_sockfd, NULL, NULL, SOCK_CLOEXEC);
    if (fd < 0) continue;
    server->Serve(fd);
    close(fd);
  }
  close(listen_sockfd);
  return NULL;
}

//------------------------------------------------------------------------------

MockFileServer::MockFileServer(int port, const std::string &root_dir)
    : root_dir_(root_dir), port_(port), server_(new MockHTTPServer(port)) {
  atomic_init32(&num_processed_requests_);
  server_->SetResponseCallback(Handle, this);
  const bool started = server_->Start();
  assert(started);
  (void)started;
}

MockFileServer::~MockFileServer() { server_.Destroy(); }

int MockFileServer::num_processed_requests() const {
  return atomic_read32(const_cast<atomic_int32 *>(&num_processed_requests_));
}

HTTPResponse MockFileServer::Handle(const HTTPRequest &req, void *data) {
  MockFileServer *server = static_cast<MockFileServer *>(data);
  atomic_inc32(&server->num_processed_requests_);
  HTTPResponse response;
  if (req.method != "GET") return response;

  bool has_host = false;
  for (unsigned i = 0; i < req.headers.size(); ++i)
    if (req.headers[i].first == "Host") has_host = true;
  std::string rel_path = req.path;
  if (!has_host) {
    const size_t slash = req.path.find('/');
    rel_path = (slash == std::string::npos) ? "" : req.path.substr(slash + 1);
  }
  const size_t query = rel_path.find('?');
  if (query != std::string::npos) rel_path = rel_path.substr(0, query);

  response.code = 404;
  response.reason = "Not Found";
  // Nothing outside the root directory is ever served.
  const std::vector<std::string> components = SplitString(rel_path, '/');
  for (unsigned i = 0; i < components.size(); ++i) {
    if (components[i] == "..") return response;
  }
  const std::string path = server->root_dir_ + "/" + rel_path;
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
    return response;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return response;
  std::string content;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) content.append(buf, n);
  close(fd);
  if (n < 0) return response;
  response.code = 200;
  response.reason = "OK";
  response.body = content;
  return response;
}

//------------------------------------------------------------------------------

namespace {

size_t CollectProxyReply(void *ptr, size_t size, size_t nmemb, void *userp) {
  static_cast<std::string *>(userp)->append(static_cast<char *>(ptr),
                                            size * nmemb);
  return size * nmemb;
}

}  // anonymous namespace

HTTPResponse ForwardHTTPRequest(const HTTPRequest &req,
                                const std::string &url) {
  CURL *handle = curl_easy_init();
  assert(handle != NULL);
  std::string reply;
  curl_slist *headers = NULL;
  for (unsigned i = 0; i < req.headers.size(); ++i) {
    headers = curl_slist_append(
        headers, (req.headers[i].first + ": " + req.headers[i].second).c_str());
  }
  if (!req.body.empty()) headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  curl_easy_setopt(handle, CURLOPT_HEADER, 1L);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXY, "");
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, CollectProxyReply);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &reply);
  if (req.method == "HEAD") curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  if (!req.body.empty()) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_perform(handle);
  curl_slist_free_all(headers);
  curl_easy_cleanup(handle);

  HTTPResponse response;
  response.raw = true;
  response.body = reply;
  return response;
}

MockProxyServer::MockProxyServer(int port)
    : port_(port), server_(new MockHTTPServer(port)) {
  atomic_init32(&num_processed_requests_);
  atomic_init32(&num_refused_requests_);
  server_->SetResponseCallback(Handle, this);
  const bool started = server_->Start();
  assert(started);
  (void)started;
}

MockProxyServer::~MockProxyServer() { server_.Destroy(); }

int MockProxyServer::num_processed_requests() const {
  return atomic_read32(const_cast<atomic_int32 *>(&num_processed_requests_));
}

int MockProxyServer::num_refused_requests() const {
  return atomic_read32(const_cast<atomic_int32 *>(&num_refused_requests_));
}

bool MockProxyServer::IsLoopbackUrl(const std::string &url) {
  if (!HasPrefix(url, "http://", true) && !HasPrefix(url, "https://", true))
    return false;
  const std::string host = dns::ExtractHost(url);
  if (host == "localhost" || host == "[::1]") return true;
  const std::vector<std::string> octets = SplitString(host, '.');
  if (octets.size() != 4 || octets[0] != "127") return false;
  for (unsigned i = 1; i < 4; ++i) {
    if (octets[i].empty() || octets[i].size() > 3) return false;
    for (unsigned j = 0; j < octets[i].size(); ++j)
      if (octets[i][j] < '0' || octets[i][j] > '9') return false;
    if (String2Uint64(octets[i]) > 255) return false;
  }
  return true;
}

HTTPResponse MockProxyServer::Handle(const HTTPRequest &req, void *data) {
  MockProxyServer *server = static_cast<MockProxyServer *>(data);
  atomic_inc32(&server->num_processed_requests_);
  HTTPResponse response;
  if (!IsLoopbackUrl(req.path)) {
    atomic_inc32(&server->num_refused_requests_);
    response.code = 403;
    response.reason = "Forbidden";
    return response;
  }

  return ForwardHTTPRequest(req, req.path);
}

//------------------------------------------------------------------------------

MockRedirectServer::MockRedirectServer(int port,
                                       const std::string &redirect_destination)
    : port_(port),
      redirect_destination_(redirect_destination),
      server_(new MockHTTPServer(port)) {
  atomic_init32(&num_processed_requests_);
  server_->SetResponseCallback(Handle, this);
  const bool started = server_->Start();
  assert(started);
  (void)started;
}

MockRedirectServer::~MockRedirectServer() { server_.Destroy(); }

int MockRedirectServer::num_processed_requests() const {
  return atomic_read32(const_cast<atomic_int32 *>(&num_processed_requests_));
}

HTTPResponse MockRedirectServer::Handle(const HTTPRequest &req, void *data) {
  MockRedirectServer *server = static_cast<MockRedirectServer *>(data);
  atomic_inc32(&server->num_processed_requests_);
  HTTPResponse response;
  response.code = 301;
  response.reason = "Moved Permanently";
  std::string path = req.path;
  // A request through a proxy names the whole URL: keep only its path.
  if (HasPrefix(path, "http://", true) || HasPrefix(path, "https://", true)) {
    const size_t slash = path.find('/', path.find("://") + 3);
    path = (slash == std::string::npos) ? "/" : path.substr(slash);
  }
  response.AddHeader("Location", server->redirect_destination_ + path);
  return response;
}

//------------------------------------------------------------------------------

MockGateway::MockGateway(int port)
    : num_requests_(0), server_(new MockHTTPServer(port)) {
  const int retval = pthread_mutex_init(&lock_, NULL);
  assert(retval == 0);
  (void)retval;
  server_->SetResponseCallback(Handle, this);
  const bool started = server_->Start();
  assert(started);
  (void)started;
}

MockGateway::~MockGateway() {
  server_.Destroy();
  pthread_mutex_destroy(&lock_);
}

void MockGateway::SetNextResponse(const HTTPResponse &response) {
  MutexLockGuard m(&lock_);
  next_response_ = response;
}

HTTPRequest MockGateway::last_request() {
  MutexLockGuard m(&lock_);
  return last_request_;
}

int MockGateway::num_requests() {
  MutexLockGuard m(&lock_);
  return num_requests_;
}

HTTPResponse MockGateway::Handle(const HTTPRequest &req, void *data) {
  MockGateway *gateway = static_cast<MockGateway *>(data);
  MutexLockGuard m(&gateway->lock_);
  gateway->last_request_ = req;
  gateway->num_requests_++;
  return gateway->next_response_;
}
