#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/network/s3fanout.h"
#include "kelvo/statistics.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_s3.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/s3fanout_fixtures.h"
#include "test/common/testutil.h"
#include "test/common/process_state_check.h"
#include "test/unittests/c_s3_front.h"

namespace upload {

namespace {

std::string WriteKeyFile(const std::string &path, const std::string &extra) {
  const std::string content =
      "KELVO_S3_HOST=127.0.0.1\n"
      "KELVO_S3_PORT=1\n"
      "KELVO_S3_ACCESS_KEY=ak\n"
      "KELVO_S3_SECRET_KEY=sk\n"
      "KELVO_S3_BUCKET=testbucket\n"
      "KELVO_S3_DNS_BUCKETS=false\n" + extra;
  EXPECT_TRUE(SafeWriteToFile(content, path, 0600));
  return path;
}

SpoolerDefinition S3Definition(const std::string &tmp_dir,
                               const std::string &configuration) {
  return SpoolerDefinition("S3," + tmp_dir + "," + configuration,
                           shash::kSha1);
}

struct ResultRecorder {
  ResultRecorder() : calls(0), last_code(-1) {}
  void OnResult(const UploaderResults &results) {
    ++calls;
    last_code = results.return_code;
    last_path = results.local_path;
  }
  int calls;
  int last_code;
  std::string last_path;
};

// The facility's key file for the tests' local S3 server at host:port and
// its bucket "testbucket", with extra lines behind.
std::string S3KeyFile(const std::string &host, int port, bool dns_buckets,
                      const std::string &extra) {
  return "KELVO_S3_HOST=" + host + "\n"
         "KELVO_S3_PORT=" + StringifyInt(port) + "\n"
         "KELVO_S3_ACCESS_KEY=" + S3rver::kAccessKey + "\n"
         "KELVO_S3_SECRET_KEY=" + S3rver::kSecretKey + "\n"
         "KELVO_S3_BUCKET=testbucket\n"
         "KELVO_S3_DNS_BUCKETS=" + (dns_buckets ? "true" : "false") + "\n" +
         extra;
}

// An S3 uploader for the key file, its counters under "publish"; null when
// it cannot be made.
AbstractUploader *ConstructCountedUploader(
    const std::string &tmp_dir, const std::string &key_file,
    UniquePtr<perf::Statistics> *statistics,
    UniquePtr<perf::StatisticsTemplate> *publish) {
  AbstractUploader *uploader =
      AbstractUploader::Construct(S3Definition(tmp_dir, "repo@" + key_file));
  if (uploader == NULL) return NULL;
  *statistics = new perf::Statistics();
  *publish = new perf::StatisticsTemplate("publish", (*statistics).weak_ref());
  uploader->InitCounters((*publish).weak_ref());
  return uploader;
}

void DestroyUploader(AbstractUploader *uploader) {
  if (uploader == NULL) return;
  uploader->TearDown();
  delete uploader;
}

// Uploads data under the remote name and waits until the upload ended.
void UploadStringWith(AbstractUploader *uploader, const std::string &remote,
                      const std::string &data, ResultRecorder *recorder) {
  StringIngestionSource source(data);
  uploader->UploadIngestionSource(
      remote, &source,
      AbstractUploader::MakeCallback(&ResultRecorder::OnResult, recorder));
  uploader->WaitForUpload();
}

// Delivers a first piece, then fails to read.
class BrokenIngestionSource : public IngestionSource {
 public:
  BrokenIngestionSource() : reads_(0) {}
  virtual std::string GetPath() const { return "broken"; }
  virtual bool IsRealFile() const { return false; }
  virtual bool Open() { return true; }
  virtual ssize_t Read(void *buffer, size_t nbyte) {
    if (reads_++ > 0) return -1;
    memset(buffer, 'b', nbyte);
    return nbyte;
  }
  virtual bool Close() { return true; }
  virtual bool GetSize(uint64_t *size) { return false; }

 private:
  unsigned reads_;
};

size_t CollectBody(char *ptr, size_t size, size_t nmemb, void *userdata) {
  static_cast<std::string *>(userdata)->append(ptr, size * nmemb);
  return size * nmemb;
}

// Anonymous GET as a repository client would read; the HTTP code.
long HttpGet(const std::string &url, std::string *body) {  // NOLINT
  long code = 0;  // NOLINT
  CURL *curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, body);
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  return code;
}

}  // anonymous namespace


class T_S3UploaderConfig : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  virtual void SetUp() {
    base_ = GetCurrentWorkingDirectory() + "/kelvo_ut_s3_uploader_config";
    ASSERT_TRUE(MkdirDeep(base_ + "/tmp", 0700));
  }
  virtual void TearDown() { RemoveTree(base_); }

  std::string ConstructError(const std::string &configuration) {
    try {
      S3Uploader uploader(S3Definition(base_ + "/tmp", configuration));
    } catch (const std::runtime_error &e) {
      return e.what();
    }
    return "";
  }

  std::string base_;
};

TEST_F(T_S3UploaderConfig, KeyFileSelectsMethodAndAcl) {
  struct Case {
    const char *extra;
    s3fanout::AuthzMethods method;
    const char *acl;
    bool peek;
  };
  const Case cases[] = {
      {"", s3fanout::kAuthzAwsV2, "public-read", true},
      {"KELVO_S3_REGION=eu-west-1\n", s3fanout::kAuthzAwsV4, "public-read",
       true},
      {"KELVO_S3_REGION=eu-west-1\nKELVO_S3_FLAVOR=awsv2\n",
       s3fanout::kAuthzAwsV2, "public-read", true},
      {"KELVO_S3_FLAVOR=awsv4\n", s3fanout::kAuthzAwsV4, "public-read", true},
      {"KELVO_S3_FLAVOR=azure\n", s3fanout::kAuthzAzure, "public-read", true},
      {"KELVO_S3_X_AMZ_ACL=\n", s3fanout::kAuthzAwsV2, "", true},
      {"KELVO_S3_X_AMZ_ACL=private\nKELVO_S3_PEEK_BEFORE_PUT=no\n",
       s3fanout::kAuthzAwsV2, "private", false},
      // Keys of other tools are ignored.
      {"KELVO_S3_ACCOUNTS=3\nKELVO_S3_BUCKETS_PER_ACCOUNT=2\n",
       s3fanout::kAuthzAwsV2, "public-read", true},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const std::string key_file =
        WriteKeyFile(base_ + "/s3.conf", cases[i].extra);
    S3Uploader uploader(S3Definition(base_ + "/tmp", "repo@" + key_file));
    EXPECT_EQ(cases[i].method, uploader.authz_method()) << cases[i].extra;
    EXPECT_EQ(cases[i].acl, uploader.x_amz_acl()) << cases[i].extra;
    EXPECT_EQ(cases[i].peek, uploader.peek_before_put()) << cases[i].extra;
    EXPECT_EQ("S3", uploader.name());
    // Without DNS buckets no bucket can be created.
    EXPECT_FALSE(uploader.Create());
  }
}

TEST_F(T_S3UploaderConfig, BadDefinitionsStop) {
  const std::string key_file = WriteKeyFile(base_ + "/s3.conf", "");
  const std::string bad_flavor =
      WriteKeyFile(base_ + "/flavor.conf", "KELVO_S3_FLAVOR=gcs\n");
  const std::string bad_acl =
      WriteKeyFile(base_ + "/acl.conf", "KELVO_S3_X_AMZ_ACL=everyone\n");
  ASSERT_TRUE(SafeWriteToFile("KELVO_S3_HOST=127.0.0.1\n",
                              base_ + "/nokeys.conf", 0600));
  const char *configurations[] = {
      "repo", "repo@a@", "repo@/nonexistent/s3.conf"};
  for (unsigned i = 0; i < 3; ++i) {
    EXPECT_NE(std::string::npos,
              ConstructError(configurations[i])
                  .find("Error in parsing the spooler definition"))
        << configurations[i];
  }
  EXPECT_NE(std::string::npos,
            ConstructError("repo@" + key_file + "@x").find("parsing"));
  EXPECT_NE("", ConstructError("repo@" + bad_flavor));
  EXPECT_NE("", ConstructError("repo@" + bad_acl));
  EXPECT_NE("", ConstructError("repo@" + base_ + "/nokeys.conf"));
  EXPECT_EQ("", ConstructError("repo@" + key_file));
}


// Against a local S3-compatible server, with path-style buckets on
// 127.0.0.1 or with DNS-style buckets: "testbucket.s3.kelvo.test", a name
// only the DNS server of scripts/test's network namespace knows.
struct S3rverCase {
  const char *extra;  // further lines of the key file
  bool dns_buckets;
};

std::ostream &operator<<(std::ostream &os, const S3rverCase &c) {
  return os << (c.dns_buckets ? "DNS buckets" : "path style") << ", '"
            << c.extra << "'";
}

class T_S3UploaderS3rver : public ::testing::TestWithParam<S3rverCase> {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  T_S3UploaderS3rver() : uploader_(NULL) {}

  virtual void SetUp() {
    const bool dns = GetParam().dns_buckets;
    if (dns && (getenv("KELVO_TEST_NETNS") == NULL))
      GTEST_SKIP() << "needs the local DNS server that scripts/test starts";
    base_ = GetCurrentWorkingDirectory() + "/kelvo_ut_s3_uploader_s3rver";
    ASSERT_TRUE(MkdirDeep(base_ + "/tmp", 0700));
    std::string error;
    ASSERT_TRUE(server_.Start(base_ + "/data", &error, dns ? "kelvo.test" : ""))
        << error;
    if (!dns) {
      ASSERT_TRUE(CreateS3rverBucket(server_, "testbucket"));
    }
    const std::string key_file = base_ + "/s3.conf";
    ASSERT_TRUE(SafeWriteToFile(
        S3KeyFile(dns ? "s3.kelvo.test" : "127.0.0.1", server_.port(), dns,
                  GetParam().extra),
        key_file, 0600));
    uploader_ = ConstructCountedUploader(base_ + "/tmp", key_file,
                                         &statistics_, &publish_);
    ASSERT_TRUE(uploader_ != NULL);
    // With DNS buckets the facility creates its bucket itself.
    if (dns) {
      ASSERT_TRUE(uploader_->Create());
      // The server took the bucket's name from the host name.
      ASSERT_TRUE(DirectoryExists(base_ + "/data/testbucket"));
    }
  }

  virtual void TearDown() {
    DestroyUploader(uploader_);
    server_.Stop();
    if (!base_.empty()) RemoveTree(base_);
  }

  // Read back the way a repository client addresses the bucket.
  std::string Url(const std::string &remote_path) const {
    const std::string port = StringifyInt(server_.port());
    if (GetParam().dns_buckets)
      return "http://testbucket.s3.kelvo.test:" + port + "/repo/" + remote_path;
    return "http://" + server_.host_port() + "/testbucket/repo/" + remote_path;
  }

  std::string Get(const std::string &remote_path) {
    std::string body;
    const long code = HttpGet(Url(remote_path), &body);  // NOLINT
    return (code == 200) ? body : "<" + StringifyInt(code) + ">";
  }

  int64_t Counter(const std::string &name) {
    return statistics_->Lookup("publish." + name)->Get();
  }

  void Stream(const std::string &data, const shash::Any &hash,
              ResultRecorder *recorder) {
    UploadStreamHandle *handle = uploader_->InitStreamedUpload(
        AbstractUploader::MakeCallback(&ResultRecorder::OnResult, recorder));
    ASSERT_TRUE(handle != NULL);
    uploader_->ScheduleUpload(
        handle, AbstractUploader::UploadBuffer(data.size(), data.data()));
    uploader_->ScheduleCommit(handle, hash);
    uploader_->WaitForUpload();
  }

  void UploadString(const std::string &remote, const std::string &data,
                    ResultRecorder *recorder) {
    UploadStringWith(uploader_, remote, data, recorder);
  }

  std::string base_;
  S3rver server_;
  AbstractUploader *uploader_;
  UniquePtr<perf::Statistics> statistics_;
  UniquePtr<perf::StatisticsTemplate> publish_;
};

TEST_P(T_S3UploaderS3rver, UploadPeekRemove) {
  const std::string file = base_ + "/local";
  ASSERT_TRUE(SafeWriteToFile("whole file\n", file, 0600));
  ResultRecorder recorder;
  uploader_->UploadFile(
      file, "some/file",
      AbstractUploader::MakeCallback(&ResultRecorder::OnResult, &recorder));
  uploader_->WaitForUpload();
  EXPECT_EQ(1, recorder.calls);
  EXPECT_EQ(0, recorder.last_code);
  EXPECT_EQ(file, recorder.last_path);
  EXPECT_EQ("whole file\n", Get("some/file"));

  EXPECT_TRUE(uploader_->Peek("some/file"));
  EXPECT_FALSE(uploader_->Peek("absent"));
  EXPECT_EQ(0u, uploader_->GetNumberOfErrors());

  uploader_->RemoveAsync("some/file");
  uploader_->WaitForUpload();
  EXPECT_FALSE(uploader_->Peek("some/file"));
  EXPECT_EQ(0u, uploader_->GetNumberOfErrors());

  // A source that does not open is answered without a request.
  uploader_->UploadFile(
      base_ + "/missing", "x",
      AbstractUploader::MakeCallback(&ResultRecorder::OnResult, &recorder));
  uploader_->WaitForUpload();
  EXPECT_EQ(100, recorder.last_code);
  EXPECT_EQ("<404>", Get("x"));
}

TEST_P(T_S3UploaderS3rver, StreamCommitsCountOnce) {
  shash::Any hash(shash::kSha1);
  hash.Randomize(7);
  ResultRecorder recorder;
  Stream("chunk content", hash, &recorder);
  EXPECT_EQ(1, recorder.calls);
  EXPECT_EQ(0, recorder.last_code);
  EXPECT_EQ("chunk content", Get("data/" + hash.MakePath()));
  EXPECT_EQ(1, Counter("n_chunks_added"));
  EXPECT_EQ(13, Counter("sz_uploaded_bytes"));
  EXPECT_EQ(0, Counter("n_chunks_duplicated"));

  // The same object again: the HEAD finds it, nothing more is counted.
  Stream("chunk content", hash, &recorder);
  EXPECT_EQ(2, recorder.calls);
  EXPECT_EQ(0, recorder.last_code);
  EXPECT_EQ(1, Counter("n_chunks_added"));
  EXPECT_EQ(13, Counter("sz_uploaded_bytes"));
  EXPECT_EQ(1, Counter("n_chunks_duplicated"));

  shash::Any catalog(shash::kSha1, shash::kSuffixCatalog);
  catalog.Randomize(8);
  Stream("catalog", catalog, &recorder);
  Stream("catalog", catalog, &recorder);
  EXPECT_EQ(1, Counter("n_catalogs_added"));
  EXPECT_EQ(7, Counter("sz_uploaded_catalog_bytes"));
  EXPECT_EQ(1, Counter("n_chunks_added"));
  EXPECT_EQ(2, Counter("n_chunks_duplicated"));
  EXPECT_EQ("catalog", Get("data/" + catalog.MakePath()));
  EXPECT_EQ(0u, uploader_->GetNumberOfErrors());
}

TEST_P(T_S3UploaderS3rver, WholeFileUploads) {
  ResultRecorder recorder;
  UploadString("named", "first", &recorder);
  UploadString("named", "first", &recorder);
  EXPECT_EQ(2, recorder.calls);
  EXPECT_EQ(0, recorder.last_code);
  // Whole-file uploads are not counted as chunks, repeated or not.
  EXPECT_EQ(0, Counter("n_chunks_added"));
  EXPECT_EQ("first", Get("named"));

  // A source that reads short before its end arrives whole.
  std::string data;
  for (unsigned i = 0; i < 10000; ++i) data += static_cast<char>('a' + i % 26);
  ShortReadIngestionSource short_source("short", data, 777);
  uploader_->UploadIngestionSource(
      "short", &short_source,
      AbstractUploader::MakeCallback(&ResultRecorder::OnResult, &recorder));
  uploader_->WaitForUpload();
  EXPECT_EQ(0, recorder.last_code);
  EXPECT_EQ(data, Get("short"));

  // The manifest changes with each publication: it is replaced, not kept.
  UploadString(".kelvopublished", "old manifest", &recorder);
  UploadString(".kelvopublished", "new manifest", &recorder);
  EXPECT_EQ("new manifest", Get(".kelvopublished"));
  UploadString("index.html", "old", &recorder);
  UploadString("index.html", "new", &recorder);
  EXPECT_EQ("new", Get("index.html"));
  EXPECT_EQ(0u, uploader_->GetNumberOfErrors());
}

TEST_P(T_S3UploaderS3rver, FailuresStoreNothing) {
  shash::Any hash(shash::kSha1);
  hash.Randomize(9);
  const std::string remote = "data/" + hash.MakePath();
  ResultRecorder recorder;
  BrokenIngestionSource broken;
  uploader_->UploadIngestionSource(
      remote, &broken,
      AbstractUploader::MakeCallback(&ResultRecorder::OnResult, &recorder));
  uploader_->WaitForUpload();
  EXPECT_EQ(1, recorder.calls);
  EXPECT_EQ(100, recorder.last_code);
  EXPECT_EQ("<404>", Get(remote));
  // The source's fault, not the storage's
  EXPECT_EQ(0u, uploader_->GetNumberOfErrors());

  // With the storage gone every request fails: each failed job is counted
  server_.Stop();
  UploadString("named", "content", &recorder);
  EXPECT_EQ(2, recorder.calls);
  EXPECT_EQ(99, recorder.last_code);
  EXPECT_EQ(1u, uploader_->GetNumberOfErrors());
  Stream("chunk content", hash, &recorder);
  EXPECT_EQ(3, recorder.calls);
  EXPECT_EQ(99, recorder.last_code);
  EXPECT_EQ(2u, uploader_->GetNumberOfErrors());
}

const S3rverCase kPathStyle[] = {{"", false},
                                  {"KELVO_S3_REGION=us-east-1\n", false}};
const S3rverCase kDnsBuckets[] = {{"", true},
                                  {"KELVO_S3_REGION=us-east-1\n", true}};
INSTANTIATE_TEST_SUITE_P(Signatures, T_S3UploaderS3rver,
                         ::testing::ValuesIn(kPathStyle));
INSTANTIATE_TEST_SUITE_P(DnsBuckets, T_S3UploaderS3rver,
                         ::testing::ValuesIn(kDnsBuckets));

// The facility talks to the local S3 server through a front that answers
// chosen requests with a status of its own. The bucket is addressed by name
// (so that the facility can create it) and the front has a fixed port:
// both need the network namespace and DNS server of run_unit_tests.
class T_S3UploaderFront : public ::testing::Test {
  // The first member, so that it restores last (see above).
  ProcessStateGuard process_state_guard_;

 protected:
  T_S3UploaderFront() : uploader_(NULL) {}

  virtual void SetUp() {
    if (getenv("KELVO_TEST_NETNS") == NULL)
      GTEST_SKIP() << "needs the network namespace that run_unit_tests makes";
    base_ = GetCurrentWorkingDirectory() + "/kelvo_ut_s3_uploader_front";
    ASSERT_TRUE(MkdirDeep(base_ + "/tmp", 0700));
    std::string error;
    ASSERT_TRUE(server_.Start(base_ + "/data", &error, "kelvo.test")) << error;
    front_ = new S3Front(server_.port());
    ASSERT_TRUE(front_->Start());
    const std::string key_file = base_ + "/s3.conf";
    ASSERT_TRUE(SafeWriteToFile(
        S3KeyFile("s3.kelvo.test", S3Front::kPort, true, ""), key_file, 0600));
    uploader_ = ConstructCountedUploader(base_ + "/tmp", key_file,
                                         &statistics_, &publish_);
    ASSERT_TRUE(uploader_ != NULL);
    // Passed on: the server creates the bucket.
    ASSERT_TRUE(uploader_->Create());
    ASSERT_TRUE(DirectoryExists(base_ + "/data/testbucket"));
  }

  virtual void TearDown() {
    DestroyUploader(uploader_);
    front_.Destroy();
    server_.Stop();
    if (!base_.empty()) RemoveTree(base_);
  }

  // What the server holds at the remote path, read past the front.
  std::string Get(const std::string &remote_path) {
    std::string body;
    const long code = HttpGet(  // NOLINT
        "http://testbucket.s3.kelvo.test:" + StringifyInt(server_.port()) +
            "/repo/" + remote_path,
        &body);
    return (code == 200) ? body : "<" + StringifyInt(code) + ">";
  }

  void UploadString(const std::string &remote, const std::string &data,
                    ResultRecorder *recorder) {
    UploadStringWith(uploader_, remote, data, recorder);
  }

  std::string base_;
  S3rver server_;
  UniquePtr<S3Front> front_;
  AbstractUploader *uploader_;
  UniquePtr<perf::Statistics> statistics_;
  UniquePtr<perf::StatisticsTemplate> publish_;
};

// A bucket that exists already is taken (S3 answers 409 for a bucket of
// one's own in most regions, 200 in the others); any other failure of the
// creation is one, also after the retries.
TEST_F(T_S3UploaderFront, BucketCreationTakesOnlyAnExistingBucket) {
  struct Row {
    int status;
    bool created;
  };
  // 401 is a failure without a class of its own, as 409 is.
  const Row rows[] = {{200, true},  {409, true},  {401, false},
                      {403, false}, {500, false}, {503, false}};
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE("bucket creation answered " + StringifyInt(rows[i].status));
    front_->Answer("PUT", "/", rows[i].status);
    const unsigned answered = front_->num_answered();
    const unsigned errors = uploader_->GetNumberOfErrors();
    EXPECT_EQ(rows[i].created, uploader_->Create());
    EXPECT_LT(answered, front_->num_answered());
    EXPECT_EQ(errors + (rows[i].created ? 0 : 1),
              uploader_->GetNumberOfErrors());
  }
}

// A conflict (409) on an object is a failure like any other: an upload, the
// commit of a stream or a removal so answered did not happen.
TEST_F(T_S3UploaderFront, ConflictOnAnObjectFails) {
  ResultRecorder recorder;
  front_->Answer("PUT", "repo/named", 409);
  UploadString("named", "content", &recorder);
  EXPECT_EQ(1, recorder.calls);
  EXPECT_EQ(99, recorder.last_code);
  EXPECT_EQ(1u, uploader_->GetNumberOfErrors());
  EXPECT_EQ("<404>", Get("named"));

  // The HEAD goes on (the object is not there), its PUT is answered 409.
  shash::Any hash(shash::kSha1);
  hash.Randomize(11);
  const std::string chunk = "data/" + hash.MakePath();
  front_->Answer("PUT", "repo/" + chunk, 409);
  UploadStreamHandle *handle = uploader_->InitStreamedUpload(
      AbstractUploader::MakeCallback(&ResultRecorder::OnResult, &recorder));
  ASSERT_TRUE(handle != NULL);
  const std::string data = "chunk content";
  uploader_->ScheduleUpload(
      handle, AbstractUploader::UploadBuffer(data.size(), data.data()));
  uploader_->ScheduleCommit(handle, hash);
  uploader_->WaitForUpload();
  EXPECT_EQ(2, recorder.calls);
  EXPECT_EQ(99, recorder.last_code);
  EXPECT_EQ(2u, uploader_->GetNumberOfErrors());
  EXPECT_EQ("<404>", Get(chunk));

  UploadString("kept", "kept content", &recorder);
  ASSERT_EQ(0, recorder.last_code);
  front_->Answer("DELETE", "repo/kept", 409);
  uploader_->RemoveAsync("kept");
  uploader_->WaitForUpload();
  EXPECT_EQ(3u, uploader_->GetNumberOfErrors());
  EXPECT_EQ("kept content", Get("kept"));
}

// Peek answers true only for an object that is there: a look-up that
// fails (after the retries) finds nothing, and counts an error, which a
// missing object does not. Probe tells the two apart.
TEST_F(T_S3UploaderFront, PeekFindsOnlyWhatIsThere) {
  struct Row {
    int status;
    bool found;
    AbstractUploader::ProbeResult probe;
  };
  const Row rows[] = {
      {200, true, AbstractUploader::kProbeFound},
      {404, false, AbstractUploader::kProbeAbsent},
      {403, false, AbstractUploader::kProbeFailed},
      {500, false, AbstractUploader::kProbeFailed},
      {503, false, AbstractUploader::kProbeFailed},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row &row = rows[i];
    SCOPED_TRACE("HEAD answered " + StringifyInt(row.status));
    front_->Answer("HEAD", "repo/looked/up", row.status);
    const unsigned failed = (row.probe == AbstractUploader::kProbeFailed);
    unsigned errors = uploader_->GetNumberOfErrors();
    EXPECT_EQ(row.found, uploader_->Peek("looked/up"));
    EXPECT_EQ(errors + failed, uploader_->GetNumberOfErrors());
    errors = uploader_->GetNumberOfErrors();
    std::string reason;
    EXPECT_EQ(row.probe, uploader_->Probe("looked/up", &reason));
    EXPECT_EQ(errors + failed, uploader_->GetNumberOfErrors());
    if (failed) {
      EXPECT_NE(std::string::npos,
                reason.find("HTTP " + StringifyInt(row.status)))
          << reason;
    }
  }
}

}  // namespace upload
