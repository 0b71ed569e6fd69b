/*
 * Runs the manager against an S3 server started for each test and looks at the result from
 * outside. Jobs go through the manager one at a time; an independent, unsigned curl GET then reads
 * the object back, so an upload is not judged by the manager's own word alone. Both AWS signing
 * methods take the same path. The bucket has to be created before objects are put into it, and the
 * server has to stop before its directory is removed.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <string>

#include "kelvo/network/s3fanout.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/s3fanout_fixtures.h"
#include "test/common/wait.h"

namespace s3fanout {

namespace {

// The code stays 0 if the transfer fails, so a comparison with 200 or 404 then fails as well.
struct HttpReply {
  HttpReply() : code(0) {}
  // A long, because libcurl writes the response code through a pointer to long.
  long code;
  std::string body;
  std::string content_type;
  std::string cache_control;
};

// Appends, since libcurl may deliver a body in several pieces. Returning less than the full size
// would make libcurl abort the transfer.
size_t CollectBody(char *ptr, size_t size, size_t nmemb, void *userdata) {
  static_cast<HttpReply *>(userdata)->body.append(ptr, size * nmemb);
  return size * nmemb;
}

// Gets one header line per call, the status line included; lines other than the two wanted are
// passed over. The offsets 13 and 14 are the lengths of the two prefixes with their colons.
size_t CollectHeader(char *ptr, size_t size, size_t nmemb, void *userdata) {
  HttpReply *reply = static_cast<HttpReply *>(userdata);
  const std::string line = Trim(std::string(ptr, size * nmemb), true);
  if (HasPrefix(line, "content-type:", true))
    reply->content_type = Trim(line.substr(13), true);
  if (HasPrefix(line, "cache-control:", true))
    reply->cache_control = Trim(line.substr(14), true);
  return size * nmemb;
}

// An anonymous GET, as a client of the repository would read an object.
HttpReply AnonymousGet(const std::string &url) {
  HttpReply reply;
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Ignores any proxy set in the environment, so the request goes straight to the local server.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.code);
  curl_easy_cleanup(curl);
  return reply;
}

}  // anonymous namespace

class T_S3FanoutS3rver : public ::testing::Test {
 protected:
  virtual void SetUp() {
    scratch_ = GetCurrentWorkingDirectory() + "/kelvo_ut_s3fanout_s3rver";
    // A fatal failure in SetUp skips the test body, but TearDown still runs and cleans up.
    ASSERT_TRUE(MkdirDeep(scratch_, 0700));
    std::string error;
    ASSERT_TRUE(server_.Start(scratch_ + "/data", &error)) << error;
  }

  virtual void TearDown() {
    // Stopped first, so the server no longer uses the tree while it is deleted.
    server_.Stop();
    RemoveTree(scratch_);
  }

  S3FanoutManager::S3Config Config(AuthzMethods method,
                                   const std::string &bucket) {
    S3FanoutManager::S3Config config;
    config.access_key = S3rver::kAccessKey;
    config.secret_key = S3rver::kSecretKey;
    config.hostname_port = server_.host_port();
    config.authz_method = method;
    config.region = "us-east-1";
    config.bucket = bucket;
    config.dns_buckets = false;
    config.pool_max_handles = 2;
    // Node can be slow to answer on a loaded machine; no test here waits for
    // the time-out.
    config.opt_timeout_sec = test_wait::kMustHappenMs / 1000;
    config.opt_max_retries = 1;
    config.opt_backoff_init_ms = 10;
    config.opt_backoff_max_ms = 50;
    return config;
  }

  // Sends one job through the manager and waits for it. The finished job is owned here and freed
  // on return, so callers get just its error code.
  Failures Run(S3FanoutManager *manager, const std::string &key,
               const std::string &body, JobInfo::RequestType request) {
    UniquePtr<JobInfo> done(
        RunS3Job(manager, MakeS3Job(key, body, request)));
    EXPECT_FALSE(done->origin.IsValid()) << "finished job keeps its buffer";
    return done->error_code;
  }

  // The bucket is part of the path, to match dns_buckets being false in Config.
  std::string ObjectUrl(const std::string &bucket, const std::string &key) {
    return "http://" + server_.host_port() + "/" + bucket + "/" + key;
  }

  std::string scratch_;
  S3rver server_;
};

TEST_F(T_S3FanoutS3rver, UploadProbeDelete) {
  struct Object {
    std::string key;
    JobInfo::RequestType request;
    std::string content_type;
    std::string cache_control;
  };
  // An empty cache_control expects that the server sends no such header, or an empty one.
  const Object objects[] = {
    {"data/ab/cdef", JobInfo::kReqPutCas, "application/octet-stream",
     "max-age=259200"},
    {".kelvopublished", JobInfo::kReqPutDotKelvo, "application/x-kelvo",
     "max-age=61"},
    {"index.html", JobInfo::kReqPutHtml, "text/html", ""},
  };
  const AuthzMethods methods[] = {kAuthzAwsV2, kAuthzAwsV4};

  for (unsigned m = 0; m < sizeof(methods) / sizeof(methods[0]); ++m) {
    // A bucket per signing method, kelvo-bucket-0 and kelvo-bucket-1, so the second round cannot
    // find objects of the first.
    const std::string bucket = "kelvo-bucket-" + StringifyInt(m);
    SCOPED_TRACE(bucket);
    S3FanoutManager manager(Config(methods[m], bucket));
    manager.Spawn();

    // Bucket creation takes an empty key, and it comes first because the uploads below need the
    // bucket.
    EXPECT_EQ(kFailOk, Run(&manager, "", "", JobInfo::kReqPutBucket));

    for (unsigned i = 0; i < sizeof(objects) / sizeof(objects[0]); ++i) {
      const Object &object = objects[i];
      const std::string body = "content of " + object.key + "\n";
      EXPECT_EQ(kFailOk, Run(&manager, object.key, body, object.request))
          << object.key;
      const HttpReply reply = AnonymousGet(ObjectUrl(bucket, object.key));
      EXPECT_EQ(200, reply.code) << object.key;
      EXPECT_EQ(body, reply.body) << object.key;
      EXPECT_EQ(object.content_type, reply.content_type) << object.key;
      EXPECT_EQ(object.cache_control, reply.cache_control) << object.key;
    }

    // HEAD-then-PUT uploads what is missing and leaves what is there.
    EXPECT_EQ(kFailOk,
              Run(&manager, "data/12/new", "fresh", JobInfo::kReqHeadPut));
    EXPECT_EQ("fresh", AnonymousGet(ObjectUrl(bucket, "data/12/new")).body);
    // This job also ends with kFailOk, so the error code cannot tell whether it uploaded; the body
    // read back does.
    EXPECT_EQ(kFailOk,
              Run(&manager, "data/12/new", "other", JobInfo::kReqHeadPut));
    EXPECT_EQ("fresh", AnonymousGet(ObjectUrl(bucket, "data/12/new")).body);

    EXPECT_EQ(kFailOk,
              Run(&manager, "data/ab/cdef", "", JobInfo::kReqHeadOnly));
    EXPECT_EQ(kFailNotFound,
              Run(&manager, "data/ab/absent", "", JobInfo::kReqHeadOnly));

    // Deletion is checked twice: by the anonymous client, which must get a 404, and by a HEAD
    // through the manager.
    EXPECT_EQ(kFailOk, Run(&manager, "data/ab/cdef", "", JobInfo::kReqDelete));
    EXPECT_EQ(404, AnonymousGet(ObjectUrl(bucket, "data/ab/cdef")).code);
    EXPECT_EQ(kFailNotFound,
              Run(&manager, "data/ab/cdef", "", JobInfo::kReqHeadOnly));
  }
}

TEST_F(T_S3FanoutS3rver, UnknownAccessKey) {
  const AuthzMethods methods[] = {kAuthzAwsV2, kAuthzAwsV4};
  for (unsigned m = 0; m < sizeof(methods) / sizeof(methods[0]); ++m) {
    S3FanoutManager::S3Config config = Config(methods[m], "kelvo-refused");
    config.access_key = "NOBODY";
    S3FanoutManager manager(config);
    manager.Spawn();
    // Creating a bucket needs nothing on the server beforehand, so the unknown key is what the
    // request fails on.
    UniquePtr<JobInfo> done(RunS3Job(
        &manager, MakeS3Job("", "", JobInfo::kReqPutBucket)));
    EXPECT_EQ(kFailForbidden, done->error_code) << methods[m];
    EXPECT_EQ(403, done->http_error);
    // A refusal is final: no retry, although the configuration allows one.
    EXPECT_EQ(0u, done->num_retries);
  }
}

}  // namespace s3fanout
