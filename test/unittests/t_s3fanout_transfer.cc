/*
 * Drives whole jobs through a started manager against a scripted HTTP server in the same process.
 * A test sets the replies, pushes a job, waits for it to come back, and then compares three views:
 * the finished job, the manager's statistics and the requests the server recorded. This covers
 * request headers, retries, throttling, the limit on waiting jobs, and log output. A few tests go
 * around that server: one passes status lines straight to the header callback, one uses the
 * completion queue alone, and one talks to nginx over HTTPS.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kelvo/network/s3fanout.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/log_capture.h"
#include "test/common/nginx_server.h"
#include "test/common/s3fanout_fixtures.h"
#include "test/common/wait.h"
#include "test/unittests/c_http_server.h"

namespace s3fanout {

namespace {

// The Host headers expected in RequestTypes and DnsStyleBucket contain this number as text and
// have to change with it.
const int kPort = 8082;

// A complete reply without a body: the zero length tells the client not to wait for one, and the
// connection is not kept for the next request.
HTTPResponse Reply(int code, const std::string &reason) {
  HTTPResponse response;
  response.code = code;
  response.reason = reason;
  response.AddHeader("Content-Length", "0");
  response.AddHeader("Connection", "close");
  return response;
}

// The text is the whole reply, status line included, which allows malformed, empty or doubled
// replies that the structured form cannot express.
HTTPResponse RawReply(const std::string &text) {
  HTTPResponse response;
  response.raw = true;
  response.body = text;
  return response;
}

// Prefix and equal length together make a full match of the name, so "Accept-Encoding" is not
// taken for "Accept". The flag separates a missing header from an empty one, as both return an
// empty string.
std::string HeaderValue(const HTTPRequest &request, const std::string &key,
                        bool *present) {
  *present = false;
  for (unsigned i = 0; i < request.headers.size(); ++i) {
    if (HasPrefix(request.headers[i].first, key, true) &&
        request.headers[i].first.length() == key.length()) {
      *present = true;
      return Trim(request.headers[i].second, true);
    }
  }
  return "";
}

std::string HeaderValue(const HTTPRequest &request, const std::string &key) {
  bool present;
  return HeaderValue(request, key, &present);
}

// Records every request and answers from a script: reply i for request i,
// the last reply for all further ones. While held, a request waits in the
// server until it is released.
class ScriptedServer {
 public:
  ScriptedServer() : server_(kPort), held_(false), waiting_(0) {
    pthread_mutex_init(&lock_, NULL);
    pthread_cond_init(&released_, NULL);
    // Set before Start, so no request can arrive without a handler.
    server_.SetResponseCallback(Handle, this);
  }
  ~ScriptedServer() {
    // Handlers still held are let go first, so that none stays blocked on the condition while the
    // server stops. The condition and the mutex go last because handlers use them until then.
    Release();
    server_.Stop();
    pthread_cond_destroy(&released_);
    pthread_mutex_destroy(&lock_);
  }
  bool Start() { return server_.Start(); }

  // Clearing the record under the same lock starts the count again, so the next request gets the
  // first reply of the new script.
  void SetScript(const std::vector<HTTPResponse> &replies) {
    MutexLockGuard guard(&lock_);
    replies_ = replies;
    requests_.clear();
  }
  void SetScript(const HTTPResponse &reply) {
    SetScript(std::vector<HTTPResponse>(1, reply));
  }
  // Returns a copy made under the lock, so the caller can read it while the server goes on
  // recording.
  std::vector<HTTPRequest> requests() {
    MutexLockGuard guard(&lock_);
    return requests_;
  }
  void Hold() {
    MutexLockGuard guard(&lock_);
    held_ = true;
  }
  void Release() {
    MutexLockGuard guard(&lock_);
    held_ = false;
    // Wakes all held requests, not just one.
    pthread_cond_broadcast(&released_);
  }
  int waiting() {
    MutexLockGuard guard(&lock_);
    return waiting_;
  }

 private:
  static HTTPResponse Handle(const HTTPRequest &request, void *data) {
    ScriptedServer *self = static_cast<ScriptedServer *>(data);
    MutexLockGuard guard(&self->lock_);
    // Counted while held, so a test can see that a request has arrived. The wait gives up the
    // lock, which lets Release and waiting run in the meantime; the loop covers wake-ups without a
    // release.
    self->waiting_++;
    while (self->held_) pthread_cond_wait(&self->released_, &self->lock_);
    self->waiting_--;
    // Recorded after the wait: a held request shows in waiting() but not yet in requests().
    self->requests_.push_back(request);
    if (self->replies_.empty()) return Reply(200, "OK");
    // With three replies, request 1 gets index 0, and request 5 gets min(5, 3) - 1 = 2, the last.
    // The request was just added and the script is not empty, so the smaller size is at least 1
    // and the subtraction cannot wrap.
    const unsigned i =
        std::min(self->requests_.size(), self->replies_.size()) - 1;
    return self->replies_[i];
  }

  MockHTTPServer server_;
  pthread_mutex_t lock_;
  pthread_cond_t released_;
  std::vector<HTTPResponse> replies_;
  std::vector<HTTPRequest> requests_;
  bool held_;
  int waiting_;
};


}  // anonymous namespace

class T_S3FanoutTransfer : public ::testing::Test {
 protected:
  virtual void SetUp() { ASSERT_TRUE(server_.Start()); }

  static S3FanoutManager::S3Config Config() {
    S3FanoutManager::S3Config config;
    config.access_key = "AKIDTRANSFER";
    config.secret_key = "transfer-secret";
    config.hostname_port = "127.0.0.1:" + StringifyInt(kPort);
    config.authz_method = kAuthzAwsV4;
    config.region = "us-east-1";
    config.bucket = "testbucket";
    config.dns_buckets = false;
    config.pool_max_handles = 2;
    // A loaded machine can hold the server up; no test here waits for the
    // time-out.
    config.opt_timeout_sec = test_wait::kMustHappenMs / 1000;
    config.opt_max_retries = 3;
    // Short waits between attempts, since several tests use up their retries.
    config.opt_backoff_init_ms = 20;
    config.opt_backoff_max_ms = 50;
    return config;
  }

  // Calls the header callback the way libcurl does, with an item size of 1 and the line length as
  // the count. The line is copied because the callback takes a pointer to writable characters.
  static size_t HeaderCallback(const std::string &line, JobInfo *info) {
    std::string copy = line;
    return S3FanoutManager::CallbackCurlHeader(&copy[0], 1, copy.size(), info);
  }

  ScriptedServer server_;
};

TEST_F(T_S3FanoutTransfer, RequestTypes) {
  struct Row {
    JobInfo::RequestType request;
    std::string method;
    std::string body;
    std::string content_type;
    std::string cache_control;
  };
  // Empty header fields mean that the header is missing or empty; the body is what the server
  // should receive.
  const Row rows[] = {
    {JobInfo::kReqPutCas, "PUT", "cas object", "application/octet-stream",
     "max-age=259200"},
    {JobInfo::kReqPutDotKelvo, "PUT", "manifest", "application/x-kelvo",
     "max-age=61"},
    {JobInfo::kReqPutHtml, "PUT", "<html></html>", "text/html", ""},
    {JobInfo::kReqPutBucket, "PUT", "<bucket/>", "text/xml", ""},
    {JobInfo::kReqHeadOnly, "HEAD", "", "", ""},
    {JobInfo::kReqDelete, "DELETE", "", "", ""},
  };
  // One manager serves all rows, so settings left on a curl handle by one request type would show
  // up in the next.
  S3FanoutManager manager(Config());
  manager.Spawn();
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.method + " " + row.content_type);
    server_.SetScript(Reply(200, "OK"));
    // HEAD and DELETE jobs carry "x" although their rows expect an empty body, which proves that
    // the content is not sent.
    UniquePtr<JobInfo> done(RunS3Job(
        &manager, MakeS3Job("data/ab/" + StringifyInt(i),
                            row.method == "PUT" ? row.body : "x",
                            row.request)));
    EXPECT_EQ(kFailOk, done->error_code);
    EXPECT_EQ(row.request, done->request);
    EXPECT_FALSE(done->origin.IsValid());

    const std::vector<HTTPRequest> requests = server_.requests();
    // Setting the script also emptied the record, so this counts the requests of this row.
    ASSERT_EQ(1u, requests.size());
    const HTTPRequest &request = requests[0];
    EXPECT_EQ(row.method, request.method);
    EXPECT_EQ("/testbucket/data/ab/" + StringifyInt(i), request.path);
    EXPECT_EQ(row.body, request.body);
    EXPECT_EQ(row.content_type, HeaderValue(request, "Content-Type"));
    EXPECT_EQ(row.cache_control, HeaderValue(request, "Cache-Control"));
    // Contains a version number, so the text has to follow the manager's agent string.
    EXPECT_EQ("kelvo 2.13.0", HeaderValue(request, "User-Agent"));
    EXPECT_EQ("127.0.0.1:8082", HeaderValue(request, "Host"));
    bool present;
    HeaderValue(request, "Expect", &present);
    EXPECT_FALSE(present);
    HeaderValue(request, "Accept", &present);
    EXPECT_FALSE(present);
    HeaderValue(request, "Pragma", &present);
    EXPECT_FALSE(present);
    // Just the start is compared, as the rest of the value changes with the signing time.
    EXPECT_TRUE(HasPrefix(HeaderValue(request, "Authorization"),
                          "AWS4-HMAC-SHA256 Credential=AKIDTRANSFER/", false));
  }
}

TEST_F(T_S3FanoutTransfer, Replies) {
  HTTPResponse throttled = Reply(429, "Too Many Requests");
  // One second for each throttled attempt, so the row with two of them expects 2000 ms in the
  // statistics.
  throttled.AddHeader("Retry-After", "1");
  // The two retry counts differ on purpose: job_retries is what counts against the limit,
  // stat_retries also includes throttled repeats. The row "429 twice" has 0 and 2.
  struct Row {
    std::string name;
    std::vector<HTTPResponse> replies;
    JobInfo::RequestType request;
    unsigned max_retries;
    Failures code;
    int http_error;
    unsigned requests_seen;
    unsigned job_retries;
    uint64_t stat_retries;
    uint64_t ms_throttled;
  };
  // The number of requests is one more than stat_retries in every row: the 503 row with a limit of
  // 3 expects 4 requests.
  std::vector<Row> rows;
  rows.push_back({"200", {Reply(200, "OK")}, JobInfo::kReqPutCas, 3, kFailOk,
                  0, 1, 0, 0, 0});
  rows.push_back({"400", {Reply(400, "Bad Request")}, JobInfo::kReqPutCas, 3,
                  kFailBadRequest, 400, 1, 0, 0, 0});
  rows.push_back({"403", {Reply(403, "Forbidden")}, JobInfo::kReqPutCas, 3,
                  kFailForbidden, 403, 1, 0, 0, 0});
  rows.push_back({"404 HEAD", {Reply(404, "Not Found")}, JobInfo::kReqHeadOnly,
                  3, kFailNotFound, 404, 1, 0, 0, 0});
  // Throttled attempts do not count against the retry limit.
  rows.push_back({"429 twice", {throttled, throttled, Reply(200, "OK")},
                  JobInfo::kReqPutCas, 1, kFailOk, 0, 3, 0, 2, 2000});
  rows.push_back({"503 no retries", {Reply(503, "Service Unavailable")},
                  JobInfo::kReqPutCas, 0, kFailServiceUnavailable, 503, 1, 0,
                  0, 0});
  rows.push_back({"503 three retries", {Reply(503, "Service Unavailable")},
                  JobInfo::kReqPutCas, 3, kFailServiceUnavailable, 503, 4, 3,
                  3, 0});
  rows.push_back({"503 then 200", {Reply(503, "Service Unavailable"),
                                   Reply(200, "OK")},
                  JobInfo::kReqPutCas, 3, kFailOk, 0, 2, 1, 1, 0});
  // Never a success; libcurl itself refuses a status line this short
  // (the header callback's own check is in StatusLines).
  rows.push_back({"short status line", {RawReply("HTTP/1.\r\n\r\n")},
                  JobInfo::kReqPutCas, 3, kFailBadRequest, 0, 1, 0, 0, 0});
  // An empty reply (the connection closed before a status line) is a
  // failed receive: retried like one, the PUT sent again.
  rows.push_back({"empty reply then 200", {RawReply(""), Reply(200, "OK")},
                  JobInfo::kReqPutCas, 3, kFailOk, 0, 2, 1, 1, 0});
  rows.push_back({"empty replies", {RawReply("")}, JobInfo::kReqPutCas, 2,
                  kFailHostConnection, 0, 3, 2, 2, 0});
  rows.push_back({"100 then 200",
                  {RawReply("HTTP/1.1 100 Continue\r\n\r\n"
                            "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n"
                            "Connection: close\r\n\r\n")},
                  JobInfo::kReqPutCas, 3, kFailOk, 0, 1, 0, 0, 0});

  for (unsigned i = 0; i < rows.size(); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE(row.name);
    S3FanoutManager::S3Config config = Config();
    config.opt_max_retries = row.max_retries;
    // A new manager per row, so the statistics start at zero and the row's own retry limit
    // applies.
    S3FanoutManager manager(config);
    manager.Spawn();
    server_.SetScript(row.replies);
    // Created before the job is pushed, so that messages from its processing are captured.
    LogCapture log;
    UniquePtr<JobInfo> done(
        RunS3Job(&manager, MakeS3Job("data/ab/cdef", "body", row.request)));
    EXPECT_EQ(row.code, done->error_code) << Code2Ascii(done->error_code);
    EXPECT_EQ(row.http_error, done->http_error);
    EXPECT_EQ(row.requests_seen, server_.requests().size());
    EXPECT_EQ(row.job_retries, done->num_retries);
    EXPECT_EQ(row.stat_retries, manager.GetStatistics().num_retries);
    EXPECT_EQ(row.ms_throttled, manager.GetStatistics().ms_throttled);
    // The manager's own count has to agree with what the server saw, including replies that
    // libcurl could not parse.
    EXPECT_EQ(row.requests_seen, manager.GetStatistics().num_requests);
    EXPECT_LE(done->backoff_ms, config.opt_backoff_max_ms);
    const bool http_failure_logged =
        log.Contains(kLogS3Fanout, "S3: HTTP failure");
    // A 404 is a normal answer to a HEAD and must not be logged as a failure. Rows without a final
    // HTTP error must not log one either, even if a retry came before.
    EXPECT_EQ(row.http_error != 0 && row.http_error != 404 &&
                  row.code != kFailOk,
              http_failure_logged);
    // Every attempt sent the whole body.
    const std::vector<HTTPRequest> requests = server_.requests();
    // A retry that did not rewind the body would show here as a short or empty one; HEAD requests
    // expect none.
    for (unsigned j = 0; j < requests.size(); ++j) {
      const std::string expected_body =
          (row.request == JobInfo::kReqPutCas) ? "body" : "";
      EXPECT_EQ(expected_body, requests[j].body) << "attempt " << j;
    }
  }
}

// The retry counter of a job has 8 bits: a larger limit must still end.
TEST_F(T_S3FanoutTransfer, RetryLimitAbove255) {
  S3FanoutManager::S3Config config = Config();
  config.opt_max_retries = 1000;
  // No waiting between attempts, as there are 256 of them.
  config.opt_backoff_init_ms = 0;
  config.opt_backoff_max_ms = 0;
  S3FanoutManager manager(config);
  manager.Spawn();
  server_.SetScript(Reply(503, "Service Unavailable"));
  UniquePtr<JobInfo> done(
      RunS3Job(&manager, MakeS3Job("data/ab/cd", "x", JobInfo::kReqPutCas)));
  EXPECT_EQ(kFailServiceUnavailable, done->error_code);
  // The limit of 1000 cannot be reached by an 8-bit counter; it stops at 255. If it wrapped to 0
  // instead, the job would never come back.
  EXPECT_EQ(255u, done->num_retries);
  // The first attempt and 255 retries.
  EXPECT_EQ(256u, server_.requests().size());
}

TEST_F(T_S3FanoutTransfer, StatusLines) {
  struct Row {
    std::string line;
    bool accepted;
    Failures code;
    int http_error;
  };
  // Accepted means that the transfer may go on, not that it succeeded: a 404 is accepted and still
  // sets kFailNotFound. Extra blanks before the code are skipped. The "HTTP/2" line and a
  // Retry-After without a 429 leave the job without an error.
  const Row rows[] = {
    {"HTTP/1.1 200 OK\r\n", true, kFailOk, 0},
    {"HTTP/1.1 100 Continue\r\n", true, kFailOk, 0},
    {"HTTP/1.0\r\n", false, kFailOther, 0},
    {"HTTP/1.1 \r\n", false, kFailOther, 0},
    {"HTTP/1.1   404 Not Found\r\n", true, kFailNotFound, 404},
    {"HTTP/1.1 501 Not Implemented\r\n", false, kFailBadRequest, 501},
    {"HTTP/1.1 502 Bad Gateway\r\n", false, kFailServiceUnavailable, 502},
    {"HTTP/1.1 301 Moved\r\n", false, kFailOther, 301},
    {"HTTP/2 404\r\n", true, kFailOk, 0},
    {"Retry-After: 3\r\n", true, kFailOk, 0},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    // A new job per row, because the callback leaves its verdict in the job.
    JobInfo info("key", NULL, NULL);
    const size_t result = HeaderCallback(rows[i].line, &info);
    // The full length tells libcurl to continue; any other count, here 0, makes it abort the
    // transfer.
    EXPECT_EQ(rows[i].accepted ? rows[i].line.size() : 0u, result)
        << rows[i].line;
    EXPECT_EQ(rows[i].code, info.error_code) << rows[i].line;
    EXPECT_EQ(rows[i].http_error, info.http_error) << rows[i].line;
  }

  // Throttling hints count only after a 429.
  JobInfo info("key", NULL, NULL);
  // Both lines go to the same job: the 429 sets the retry state and a default delay, and the hint
  // that follows replaces that delay with its own 40 ms.
  HeaderCallback("HTTP/1.1 429 Too Many Requests\r\n", &info);
  EXPECT_EQ(kFailRetry, info.error_code);
  EXPECT_EQ(S3FanoutManager::kDefault429ThrottleMs, info.throttle_ms);
  HeaderCallback("X-Retry-In: 40ms\r\n", &info);
  EXPECT_EQ(40u, info.throttle_ms);
}

TEST_F(T_S3FanoutTransfer, HeadThenPut) {
  S3FanoutManager manager(Config());
  manager.Spawn();

  // The first reply answers the HEAD, the second the PUT that follows within the same job.
  std::vector<HTTPResponse> absent;
  absent.push_back(Reply(404, "Not Found"));
  absent.push_back(Reply(200, "OK"));
  server_.SetScript(absent);
  UniquePtr<JobInfo> done(RunS3Job(
      &manager, MakeS3Job("data/ab/new", "new object", JobInfo::kReqHeadPut)));
  EXPECT_EQ(kFailOk, done->error_code);
  // The job itself was turned into a PUT when the HEAD found nothing, so the caller gets it back
  // with a different request type.
  EXPECT_EQ(JobInfo::kReqPutCas, done->request);
  std::vector<HTTPRequest> requests = server_.requests();
  ASSERT_EQ(2u, requests.size());
  EXPECT_EQ("HEAD", requests[0].method);
  EXPECT_EQ("PUT", requests[1].method);
  EXPECT_EQ("new object", requests[1].body);
  EXPECT_EQ("max-age=259200", HeaderValue(requests[1], "Cache-Control"));

  server_.SetScript(Reply(200, "OK"));
  done = RunS3Job(&manager,
                  MakeS3Job("data/ab/old", "old object", JobInfo::kReqHeadPut));
  EXPECT_EQ(kFailOk, done->error_code);
  // The object was there, so the type stays as pushed and one HEAD is all the server sees.
  EXPECT_EQ(JobInfo::kReqHeadPut, done->request);
  requests = server_.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("HEAD", requests[0].method);
}

namespace {

struct PushArgs {
  S3FanoutManager *manager;
  JobInfo *job;
  // Atomic, as the pushing thread writes it while the test reads it.
  atomic_int32 pushed;
};

// The counter goes up after PushNewJob has returned, so 0 means that the push has not finished.
void *PushInThread(void *data) {
  PushArgs *args = static_cast<PushArgs *>(data);
  args->manager->PushNewJob(args->job);
  atomic_inc32(&args->pushed);
  return NULL;
}

}  // anonymous namespace

// Shows that pushing blocks when too many jobs are pending: with one handle, four jobs are
// accepted at once and the fifth has to wait until the server answers.
TEST_F(T_S3FanoutTransfer, BacklogOfOneHandle) {
  S3FanoutManager::S3Config config = Config();
  config.pool_max_handles = 1;
  S3FanoutManager manager(config);
  manager.Spawn();
  server_.SetScript(Reply(200, "OK"));
  // Held before the first push, so no job can finish and make room early.
  server_.Hold();

  for (unsigned i = 0; i < 4; ++i) {
    manager.PushNewJob(
        MakeS3Job("data/ab/" + StringifyInt(i), "x", JobInfo::kReqPutCas));
  }
  PushArgs args;
  args.manager = &manager;
  args.job = MakeS3Job("data/ab/4", "x", JobInfo::kReqPutCas);
  atomic_init32(&args.pushed);
  pthread_t thread;
  // The fifth push needs its own thread; on this one it would block the test before it could
  // release the server.
  ASSERT_EQ(0, pthread_create(&thread, NULL, PushInThread, &args));

  EXPECT_TRUE(test_wait::WaitUntil([this] { return server_.waiting() > 0; }));
  // The single handle allows one request at a time, however many jobs are queued.
  EXPECT_EQ(1, server_.waiting());
  // Gives a push that wrongly does not block time to return. A slow machine can hide such an error
  // here, but cannot cause a false failure.
  SafeSleepMs(300);
  EXPECT_EQ(0, atomic_read32(&args.pushed));

  // Has to come before the join: the thread ends when its push returns, and that needs a finished
  // request.
  server_.Release();
  pthread_join(thread, NULL);
  EXPECT_EQ(1, atomic_read32(&args.pushed));
  // Four jobs from the loop and one from the thread; popping hands each back to the test, which
  // frees it.
  for (unsigned i = 0; i < 5; ++i) {
    UniquePtr<JobInfo> done(manager.PopCompletedJob());
    EXPECT_EQ(kFailOk, done->error_code);
  }
  EXPECT_EQ(5u, server_.requests().size());
}

TEST_F(T_S3FanoutTransfer, NoListener) {
  S3FanoutManager::S3Config config = Config();
  // A port where nothing is expected to listen, so that connecting fails.
  config.hostname_port = "127.0.0.1:1";
  config.opt_max_retries = 2;
  S3FanoutManager manager(config);
  manager.Spawn();
  UniquePtr<JobInfo> done(
      RunS3Job(&manager, MakeS3Job("data/ab/cd", "x", JobInfo::kReqPutCas)));
  EXPECT_EQ(kFailHostConnection, done->error_code);
  EXPECT_EQ(2u, done->num_retries);
  // Failed connection attempts count as requests: the first one and two retries.
  EXPECT_EQ(3u, manager.GetStatistics().num_requests);
}

TEST_F(T_S3FanoutTransfer, BadAzureKey) {
  S3FanoutManager::S3Config config = Config();
  config.authz_method = kAuthzAzure;
  // Not valid base64, so signing fails before anything is sent.
  config.secret_key = "not*base64";
  S3FanoutManager manager(config);
  manager.Spawn();
  // A job that cannot be signed comes back with the reason; the manager
  // goes on with the next one.
  UniquePtr<JobInfo> done(
      RunS3Job(&manager, MakeS3Job("data/ab/cd", "x", JobInfo::kReqPutCas)));
  EXPECT_EQ(kFailLocalIO, done->error_code);
  EXPECT_FALSE(done->origin.IsValid());
  // A second job on the same manager shows that the failure did not end its processing.
  done = RunS3Job(&manager,
                  MakeS3Job("data/ab/ef", "", JobInfo::kReqHeadOnly));
  EXPECT_EQ(kFailLocalIO, done->error_code);
  EXPECT_EQ(0u, server_.requests().size());
}

TEST_F(T_S3FanoutTransfer, DebugOutputHidesAuthorization) {
  const AuthzMethods methods[] = {kAuthzAwsV2, kAuthzAwsV4, kAuthzAzure};
  for (unsigned m = 0; m < sizeof(methods) / sizeof(methods[0]); ++m) {
    S3FanoutManager::S3Config config = Config();
    config.authz_method = methods[m];
    // Azure keys have to be base64, which the common secret with its hyphen is not.
    if (methods[m] == kAuthzAzure) config.secret_key = "c2EagyO6ZUrhjF==";
    // Set around the constructor alone, which is enough: the manager picks the switch up there and
    // keeps it after the variable is gone.
    setenv("_KELVO_CURL_DEBUG", "1", 1);
    UniquePtr<S3FanoutManager> manager(new S3FanoutManager(config));
    unsetenv("_KELVO_CURL_DEBUG");
    manager->Spawn();
    server_.SetScript(Reply(200, "OK"));

    LogCapture log;
    UniquePtr<JobInfo> done(RunS3Job(
        manager.weak_ref(), MakeS3Job("data/ab/cd", "x", JobInfo::kReqPutCas)));
    EXPECT_EQ(kFailOk, done->error_code);
    // Destroyed before the log is read, so no further messages from this manager can arrive.
    manager.Destroy();

    // The value the server really received is the text that must not turn up in the log.
    const std::string sent = HeaderValue(server_.requests()[0], "Authorization");
    // Searching for an empty string would match every message, and the tail below needs at least
    // 12 characters.
    ASSERT_FALSE(sent.empty());
    const std::vector<std::string> debug = log.Messages(kLogCurl);
    bool saw_request = false;
    bool saw_redacted = false;
    for (unsigned i = 0; i < debug.size(); ++i) {
      if (debug[i].find("PUT /testbucket/data/ab/cd") != std::string::npos)
        saw_request = true;
      if (debug[i].find("Authorization: (redacted)") != std::string::npos)
        saw_redacted = true;
      EXPECT_EQ(std::string::npos, debug[i].find(sent)) << debug[i];
      // Not even a part of the value.
      const std::string tail = sent.substr(sent.length() - 12);
      EXPECT_EQ(std::string::npos, debug[i].find(tail)) << debug[i];
    }
    // Without these two checks, an empty log would pass the test.
    EXPECT_TRUE(saw_request) << methods[m];
    EXPECT_TRUE(saw_redacted) << methods[m];
  }
}

TEST_F(T_S3FanoutTransfer, CompletionQueue) {
  S3FanoutManager manager(Config());
  manager.Spawn();
  JobInfo *job = MakeS3Job("data/ab/cd", "x", JobInfo::kReqPutCas);
  // Goes straight into the completion queue without a transfer. NULL passes through like a job,
  // and the order is kept.
  manager.PushCompletedJob(job);
  manager.PushCompletedJob(NULL);
  EXPECT_EQ(job, manager.PopCompletedJob());
  EXPECT_EQ(NULL, manager.PopCompletedJob());
  // The popped job belongs to the caller, so the test frees it.
  delete job;
}

// Needs the "kelvo.test" zone of the DNS server in scripts/test's network
// namespace: every name below s3.kelvo.test is the local host.
TEST_F(T_S3FanoutTransfer, DnsStyleBucket) {
  if (getenv("KELVO_TEST_NETNS") == NULL)
    GTEST_SKIP() << "needs the local DNS server that scripts/test starts";
  S3FanoutManager::S3Config config = Config();
  config.hostname_port = "s3.kelvo.test:" + StringifyInt(kPort);
  config.dns_buckets = true;
  S3FanoutManager manager(config);
  manager.Spawn();
  server_.SetScript(Reply(200, "OK"));
  UniquePtr<JobInfo> done(
      RunS3Job(&manager, MakeS3Job("data/ab/cd", "x", JobInfo::kReqPutCas)));
  EXPECT_EQ(kFailOk, done->error_code);
  const std::vector<HTTPRequest> requests = server_.requests();
  ASSERT_EQ(1u, requests.size());
  // The bucket has moved from the path into the host name; with path-style buckets this would
  // start with /testbucket.
  EXPECT_EQ("/data/ab/cd", requests[0].path);
  EXPECT_EQ("testbucket.s3.kelvo.test:8082", HeaderValue(requests[0], "Host"));
}

TEST_F(T_S3FanoutTransfer, Https) {
  const std::string work_dir =
      GetCurrentWorkingDirectory() + "/kelvo_ut_s3fanout_nginx";
  NginxServer nginx(work_dir);
  ASSERT_TRUE(nginx.Start()) << "nginx did not start";
  // The bucket is the first part of the path, so for nginx it is a plain directory below the
  // document root.
  ASSERT_TRUE(MkdirDeep(nginx.docroot() + "/testbucket", 0700));
  ASSERT_TRUE(SafeWriteToFile("present", nginx.docroot() + "/testbucket/there",
                              0600));
  S3FanoutManager::S3Config config = Config();
  config.hostname_port = "127.0.0.1:" + StringifyInt(nginx.port());
  config.protocol = "https";

  struct Row {
    std::string key;
    JobInfo::RequestType request;
    Failures code;
    int http_error;
  };
  // A 405 has no error code of its own and ends as kFailOther, with the status kept in http_error.
  const Row rows[] = {
    {"there", JobInfo::kReqHeadOnly, kFailOk, 0},
    {"absent", JobInfo::kReqHeadOnly, kFailNotFound, 404},
    // A static server does not take uploads.
    {"upload", JobInfo::kReqPutCas, kFailOther, 405},
  };
  const char *old_bundle = getenv("X509_CERT_BUNDLE");
  // Copied, because the pointer from getenv may no longer be valid once setenv has changed the
  // variable.
  const std::string saved_bundle = old_bundle ? old_bundle : "";
  setenv("X509_CERT_BUNDLE", nginx.ca_bundle().c_str(), 1);
  {
    // The inner scope ends this manager before the environment is put back.
    S3FanoutManager manager(config);
    manager.Spawn();
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
      UniquePtr<JobInfo> done(
          RunS3Job(&manager, MakeS3Job(rows[i].key, "x", rows[i].request)));
      EXPECT_EQ(rows[i].code, done->error_code) << rows[i].key;
      EXPECT_EQ(rows[i].http_error, done->http_error) << rows[i].key;
    }
  }
  // Tests the pointer and not the copy, so a variable that was unset before is unset again instead
  // of left empty.
  if (old_bundle != NULL) {
    setenv("X509_CERT_BUNDLE", saved_bundle.c_str(), 1);
  } else {
    unsetenv("X509_CERT_BUNDLE");
  }

  // Without the test CA the server is not trusted, and trying again would
  // not change that.
  {
    // A new manager, created after the variable was restored, so it does not work with the test's
    // bundle.
    S3FanoutManager manager(config);
    manager.Spawn();
    UniquePtr<JobInfo> done(
        RunS3Job(&manager, MakeS3Job("there", "", JobInfo::kReqHeadOnly)));
    EXPECT_EQ(kFailOther, done->error_code);
    EXPECT_EQ(0u, done->num_retries);
    // The attempt counts as a request although it failed, and none follows it even though the
    // configuration allows three retries.
    EXPECT_EQ(1u, manager.GetStatistics().num_requests);
  }
  // Stopped before its working directory is removed.
  EXPECT_TRUE(nginx.Stop());
  RemoveTree(work_dir);
}

}  // namespace s3fanout
