#include "test/unittests/c_s3_front.h"

#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace {

// The front serves one request per connection: a client that kept the
// connection for the next request would find it reset, which a client
// cannot get over when the request has a body to send again. The reply
// (status line and headers as they came) says that the connection closes.
std::string WithConnectionClose(const std::string &reply) {
  const std::string::size_type end = reply.find("\r\n\r\n");
  if (end == std::string::npos) return reply;
  std::string result;
  std::string::size_type line = 0;
  while (line <= end) {
    const std::string::size_type next = reply.find("\r\n", line) + 2;
    if (!HasPrefix(reply.substr(line, next - line), "connection:",
                   true /* ignore_case */)) {
      result += reply.substr(line, next - line);
    }
    line = next;
  }
  return result + "Connection: close\r\n" + reply.substr(end + 2);
}

}  // anonymous namespace

S3Front::S3Front(int server_port)
    : server_port_(server_port), num_answered_(0), http_(kPort) {
  pthread_mutex_init(&lock_, NULL);
  http_.SetResponseCallback(Handle, this);
}

S3Front::~S3Front() {
  // The server thread reads the rules until it stops.
  http_.Stop();
  pthread_mutex_destroy(&lock_);
}

bool S3Front::Start() { return http_.Start(); }

void S3Front::Answer(const std::string &method,
                     const std::string &path_end, int status) {
  MutexLockGuard guard(&lock_);
  for (unsigned i = 0; i < rules_.size(); ++i) {
    if ((rules_[i].method == method) &&
        (rules_[i].path_end == path_end)) {
      rules_[i].status = status;
      return;
    }
  }
  Rule rule;
  rule.method = method;
  rule.path_end = path_end;
  rule.status = status;
  rules_.push_back(rule);
}

void S3Front::ClearRules() {
  MutexLockGuard guard(&lock_);
  rules_.clear();
}

unsigned S3Front::num_answered() {
  MutexLockGuard guard(&lock_);
  return num_answered_;
}

HTTPResponse S3Front::Handle(const HTTPRequest &req, void *data) {
  S3Front *front = static_cast<S3Front *>(data);
  bool matched = false;
  int status = 0;
  {
    MutexLockGuard guard(&front->lock_);
    for (unsigned i = 0; i < front->rules_.size(); ++i) {
      const Rule &rule = front->rules_[i];
      if ((req.method == rule.method) &&
          ((req.path == rule.path_end) ||
           HasSuffix(req.path, "/" + rule.path_end, false))) {
        matched = true;
        status = rule.status;
        ++front->num_answered_;
        break;
      }
    }
  }
  if (!matched) {
    HTTPResponse forwarded = ForwardHTTPRequest(
        req, "http://127.0.0.1:" + StringifyInt(front->server_port_) +
                 req.path);
    forwarded.body = WithConnectionClose(forwarded.body);
    return forwarded;
  }
  HTTPResponse response;
  if (status == 0) {
    SafeSleepMs(kSilenceMs);
    response.raw = true;
    return response;
  }
  response.code = status;
  response.reason = "From The Front";
  response.AddHeader("Content-Length", "0");
  response.AddHeader("Connection", "close");
  return response;
}
