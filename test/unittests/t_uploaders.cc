#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/prng.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_local.h"
#include "kelvo/upload_s3.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/file_sandbox.h"
#include "test/unittests/c_http_server.h"
#include "test/common/process_state_check.h"

namespace upload {

class UploadCallbacks {
 public:
  UploadCallbacks() {
    atomic_init32(&simple_upload_invocations);
    atomic_init32(&streamed_upload_complete_invocations);
    atomic_init32(&buffer_upload_complete_invocations);
  }

  void SimpleUploadClosure(const UploaderResults &results,
                           UploaderResults expected) {
    EXPECT_EQ(UploaderResults::kFileUpload, results.type);
    EXPECT_EQ(expected.return_code, results.return_code);
    EXPECT_EQ(expected.local_path, results.local_path);
    atomic_inc32(&simple_upload_invocations);
  }

  void StreamedUploadComplete(const UploaderResults &results,
                              int return_code) {
    EXPECT_EQ(UploaderResults::kChunkCommit, results.type);
    EXPECT_EQ("", results.local_path);
    EXPECT_EQ(return_code, results.return_code);
    atomic_inc32(&streamed_upload_complete_invocations);
  }

  void BufferUploadComplete(const UploaderResults &results,
                            UploaderResults expected) {
    EXPECT_EQ(UploaderResults::kBufferUpload, results.type);
    EXPECT_EQ("", results.local_path);
    EXPECT_EQ(expected.return_code, results.return_code);
    atomic_inc32(&buffer_upload_complete_invocations);
  }

  atomic_int32 simple_upload_invocations;
  atomic_int32 streamed_upload_complete_invocations;
  atomic_int32 buffer_upload_complete_invocations;
};


// An S3 bucket "testbucket" on the mock HTTP server, kept in a directory:
// PUT stores, HEAD and GET read, DELETE removes. Keys that could leave the
// directory are refused with 400 and nothing is written. The first
// kTotal429Replies requests for a key ending in "RETRY" are throttled with
// 429 and a "Retry-After" of k429ThrottleSec.
class S3MockupRequestHandler {
 public:
  static const int kPort = 8082;
  static const int kTotal429Replies = 4;
  static const int k429ThrottleSec = 1;

  explicit S3MockupRequestHandler(const std::string &root)
      : root_(root), server_(kPort), remaining_429_replies_(kTotal429Replies) {
    server_.SetResponseCallback(Handle, this);
  }
  bool Start() { return server_.Start(); }
  void Stop() { server_.Stop(); }

  static bool IsSafeKey(const std::string &key) {
    if (key.empty() || key[0] == '/') return false;
    const std::vector<std::string> parts = SplitString(key, '/');
    for (unsigned i = 0; i < parts.size(); ++i) {
      if (parts[i].empty() || parts[i] == "." || parts[i] == "..")
        return false;
    }
    return true;
  }

 private:
  static HTTPResponse Reply(int code, const std::string &reason) {
    HTTPResponse response;
    response.code = code;
    response.reason = reason;
    return response;
  }

  static HTTPResponse Handle(const HTTPRequest &req, void *data) {
    S3MockupRequestHandler *self = static_cast<S3MockupRequestHandler *>(data);
    const std::string prefix = "/testbucket/";
    if (!HasPrefix(req.path, prefix, false)) return Reply(400, "Bad Request");
    const std::string key = req.path.substr(prefix.size());
    if (!IsSafeKey(key)) return Reply(400, "Bad Request");
    const std::string path = self->root_ + "/" + key;

    // The handler runs on the server's one thread: no lock for the counter.
    if ((self->remaining_429_replies_ > 0) && HasSuffix(key, "RETRY", false)) {
      --self->remaining_429_replies_;
      HTTPResponse response = Reply(429, "Too Many Requests");
      response.AddHeader("Retry-After", StringifyInt(k429ThrottleSec));
      return response;
    }

    if (req.method == "PUT") {
      if (!MkdirDeep(GetParentPath(path), 0700) ||
          !SafeWriteToFile(req.body, path, 0600)) {
        return Reply(500, "Internal Server Error");
      }
      return Reply(200, "OK");
    }
    if (req.method == "HEAD" || req.method == "GET") {
      if (!FileExists(path)) return Reply(404, "Not Found");
      HTTPResponse response = Reply(200, "OK");
      if (req.method == "GET") {
        const int fd = open(path.c_str(), O_RDONLY);
        if (fd >= 0) {
          SafeReadToString(fd, &response.body);
          close(fd);
        }
      }
      return response;
    }
    if (req.method == "DELETE") {
      unlink(path.c_str());
      return Reply(204, "No Content");
    }
    return Reply(405, "Method Not Allowed");
  }

  const std::string root_;
  MockHTTPServer server_;
  int remaining_429_replies_;
};


// The contract of the upload facility, run against every back end.
template <class UploadersT>
class T_Uploaders : public FileSandbox {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 public:
  static const char sandbox_path[];
  static const std::string tmp_dir;
  static const std::string dest_dir;
  static atomic_int64 gSeed;

  typedef std::vector<std::string *> Buffers;
  struct StreamHandle {
    StreamHandle() : handle(NULL), content_hash(shash::kMd5) {}
    UploadStreamHandle *handle;
    shash::Any content_hash;
  };
  typedef std::vector<std::pair<Buffers, StreamHandle> > BufferStreams;

  T_Uploaders() : FileSandbox(sandbox_path), uploader_(NULL) {}

 protected:
  virtual void SetUp() {
    CreateSandbox(tmp_dir);
    ASSERT_TRUE(MkdirDeep(dest_dir, 0700))
        << "Failed to create uploader destination dir";
    InitializeStorageBackend();
    uploader_ = AbstractUploader::Construct(GetSpoolerDefinition());
    ASSERT_TRUE(uploader_ != NULL);
  }

  virtual void TearDown() {
    if (uploader_ != NULL) {
      uploader_->TearDown();
      delete uploader_;
      uploader_ = NULL;
    }
    RemoveSandbox(tmp_dir);
  }

  SpoolerDefinition GetSpoolerDefinition() const {
    const std::string definition = "local," + tmp_dir + "," + dest_dir;
    return SpoolerDefinition(definition, shash::kSha1, zlib::kZlibDefault,
                             true, true, 0, 1, 2, "", "");
  }

  void InitializeStorageBackend() const {
    const std::string base = dest_dir + "/data";
    ASSERT_TRUE(MkdirDeep(base + "/txn", 0700))
        << "Failed to create transaction tmp dir";
    for (unsigned i = 0; i < 256; ++i) {
      char hex[3];
      snprintf(hex, sizeof(hex), "%02x", i);
      ASSERT_TRUE(MkdirDeep(base + "/" + hex, 0700));
    }
  }

  std::string AbsoluteDestinationPath(const std::string &remote_path) const {
    return dest_dir + "/" + remote_path;
  }

  bool CheckFile(const std::string &remote_path) const {
    return FileExists(AbsoluteDestinationPath(remote_path));
  }

  Buffers MakeRandomizedBuffers(unsigned buffer_count, int rng_seed) const {
    Buffers result;
    Prng rng;
    rng.InitSeed(static_cast<int64_t>(rng_seed));
    for (unsigned i = 0; i < buffer_count; ++i) {
      const uint32_t a = rng.Next(1048576);
      const uint32_t b = rng.Next(a + 10);
      std::string *buffer = new std::string(b + 5, '\0');
      for (unsigned j = 0; j < buffer->size(); ++j)
        (*buffer)[j] = static_cast<char>(rng.Next(256) & 0xff);
      result.push_back(buffer);
    }
    return result;
  }

  void FreeBuffers(Buffers *buffers) const {
    for (unsigned i = 0; i < buffers->size(); ++i) delete (*buffers)[i];
    buffers->clear();
  }

  BufferStreams MakeRandomizedBufferStreams(unsigned stream_count,
                                            unsigned max_buffers_per_stream,
                                            int rng_seed) const {
    BufferStreams result;
    Prng rng;
    rng.InitSeed(rng_seed);
    for (unsigned i = 0; i < stream_count; ++i) {
      const unsigned n = rng.Next(max_buffers_per_stream);
      StreamHandle handle;
      handle.content_hash.Randomize(atomic_xadd64(&gSeed, 1));
      const int s = rng.Next(1234567);
      result.push_back(std::make_pair(MakeRandomizedBuffers(n + 1, s), handle));
    }
    return result;
  }

  void FreeBufferStreams(BufferStreams *streams) const {
    for (unsigned i = 0; i < streams->size(); ++i)
      FreeBuffers(&(*streams)[i].first);
    streams->clear();
  }

  shash::Any HashFile(const std::string &path) const {
    shash::Any result(shash::kMd5);
    EXPECT_TRUE(shash::HashFile(path, &result)) << path;
    return result;
  }

  shash::Any HashBuffers(const Buffers &buffers) const {
    shash::Any result(shash::kMd5);
    shash::ContextPtr ctx(shash::kMd5);
    ctx.buffer = alloca(ctx.size);
    shash::Init(ctx);
    for (unsigned i = 0; i < buffers.size(); ++i) {
      shash::Update(reinterpret_cast<const unsigned char *>(buffers[i]->data()),
                    buffers[i]->size(), ctx);
    }
    shash::Final(ctx, &result);
    return result;
  }

  void CompareFileContents(const std::string &testee_path,
                           const std::string &reference_path) const {
    EXPECT_EQ(GetFileSize(testee_path), GetFileSize(reference_path));
    EXPECT_EQ(HashFile(testee_path), HashFile(reference_path));
  }

  void CompareBuffersAndFileContents(const Buffers &buffers,
                                     const std::string &file_path) const {
    int64_t total = 0;
    for (unsigned i = 0; i < buffers.size(); ++i) total += buffers[i]->size();
    EXPECT_EQ(total, GetFileSize(file_path));
    EXPECT_EQ(HashBuffers(buffers), HashFile(file_path));
  }

  void UploadAndCheck(const std::string &local_path,
                      const std::string &remote_path) {
    uploader_->UploadFile(
        local_path, remote_path,
        AbstractUploader::MakeClosure(&UploadCallbacks::SimpleUploadClosure,
                                      &delegate_,
                                      UploaderResults(0, local_path)));
    uploader_->WaitForUpload();
    EXPECT_TRUE(CheckFile(remote_path));
    EXPECT_EQ(1, atomic_read32(&delegate_.simple_upload_invocations));
    CompareFileContents(local_path, AbsoluteDestinationPath(remote_path));
  }

  // The facility's name and whether it offers bootstrapping shortcuts.
  std::string ExpectedName() const { return "Local"; }
  bool HasShortcuts() const { return true; }
  bool IsS3() const { return false; }
  std::string CreateTempS3ConfigFile() const;

  AbstractUploader *uploader_;
  UploadCallbacks delegate_;
  UniquePtr<S3MockupRequestHandler> s3_mockup_;
};

// The S3 facility writes through the mockup bucket into dest_dir, below
// the key prefix of the repository alias "repo".
template <>
std::string T_Uploaders<S3Uploader>::CreateTempS3ConfigFile() const {
  const std::string path = tmp_dir + "/s3.conf";
  const std::string content =
      "KELVO_S3_HOST=127.0.0.1\n"
      "KELVO_S3_PORT=" + StringifyInt(S3MockupRequestHandler::kPort) + "\n"
      "KELVO_S3_ACCESS_KEY=access\n"
      "KELVO_S3_SECRET_KEY=secret\n"
      "KELVO_S3_BUCKET=testbucket\n"
      "KELVO_S3_DNS_BUCKETS=false\n"
      "KELVO_S3_MAX_NUMBER_OF_PARALLEL_CONNECTIONS=4\n";
  EXPECT_TRUE(SafeWriteToFile(content, path, 0600));
  return path;
}

template <>
SpoolerDefinition T_Uploaders<S3Uploader>::GetSpoolerDefinition() const {
  const std::string definition =
      "S3," + tmp_dir + ",repo@" + CreateTempS3ConfigFile();
  return SpoolerDefinition(definition, shash::kSha1, zlib::kZlibDefault,
                           true, true, 0, 1, 2, "", "");
}

template <>
void T_Uploaders<S3Uploader>::SetUp() {
  CreateSandbox(tmp_dir);
  ASSERT_TRUE(MkdirDeep(dest_dir, 0700));
  s3_mockup_ = new S3MockupRequestHandler(dest_dir);
  ASSERT_TRUE(s3_mockup_->Start());
  uploader_ = AbstractUploader::Construct(GetSpoolerDefinition());
  ASSERT_TRUE(uploader_ != NULL);
}

template <>
void T_Uploaders<S3Uploader>::TearDown() {
  if (uploader_ != NULL) {
    uploader_->TearDown();
    delete uploader_;
    uploader_ = NULL;
  }
  if (s3_mockup_.IsValid()) s3_mockup_->Stop();
  RemoveSandbox(tmp_dir);
}

template <>
std::string T_Uploaders<S3Uploader>::AbsoluteDestinationPath(
    const std::string &remote_path) const {
  return dest_dir + "/repo/" + remote_path;
}

template <>
std::string T_Uploaders<S3Uploader>::ExpectedName() const { return "S3"; }
template <>
bool T_Uploaders<S3Uploader>::HasShortcuts() const { return false; }
template <>
bool T_Uploaders<S3Uploader>::IsS3() const { return true; }

template <class UploadersT>
const char T_Uploaders<UploadersT>::sandbox_path[] = "./kelvo_ut_uploader";
template <class UploadersT>
const std::string T_Uploaders<UploadersT>::tmp_dir =
    std::string(T_Uploaders<UploadersT>::sandbox_path) + "/tmp";
template <class UploadersT>
const std::string T_Uploaders<UploadersT>::dest_dir =
    std::string(T_Uploaders<UploadersT>::sandbox_path) + "/dest";
template <class UploadersT>
atomic_int64 T_Uploaders<UploadersT>::gSeed = 0;

typedef ::testing::Types<upload::S3Uploader, upload::LocalUploader>
    UploadTypes;
TYPED_TEST_SUITE(T_Uploaders, UploadTypes);


// Keeps the throttling warnings out of the test output.
void LogSupress(const LogSource /* source */, const int /* mask */,
                const char * /* msg */) {}

// Throttling replies are waited out for as long as the server asks, and the
// upload still succeeds.
TYPED_TEST(T_Uploaders, RetrySlow) {
  if (!this->IsS3()) GTEST_SKIP() << "throttling replies come from S3 only";
  S3Uploader *s3 = static_cast<S3Uploader *>(this->uploader_);
  const s3fanout::Statistics &statistics =
      s3->GetS3FanoutManager()->GetStatistics();
  EXPECT_EQ(0u, statistics.num_retries);

  const std::string small_file = this->GetSmallFile();
  const uint64_t started = platform_monotonic_time_ns();
  SetAltLogFunc(LogSupress);
  this->uploader_->UploadFile(
      small_file, "RETRY",
      AbstractUploader::MakeClosure(&UploadCallbacks::SimpleUploadClosure,
                                    &this->delegate_,
                                    UploaderResults(0, small_file)));
  this->uploader_->WaitForUpload();
  SetAltLogFunc(NULL);
  const uint64_t elapsed_ms = (platform_monotonic_time_ns() - started) / 1000000;

  EXPECT_TRUE(this->CheckFile("RETRY"));
  EXPECT_EQ(1, atomic_read32(&this->delegate_.simple_upload_invocations));
  this->CompareFileContents(small_file, this->AbsoluteDestinationPath("RETRY"));
  const unsigned kReplies = S3MockupRequestHandler::kTotal429Replies;
  EXPECT_EQ(kReplies, statistics.num_retries);
  EXPECT_EQ(kReplies * S3MockupRequestHandler::k429ThrottleSec * 1000,
            statistics.ms_throttled);
  EXPECT_GE(elapsed_ms, kReplies * S3MockupRequestHandler::k429ThrottleSec * 1000);
  EXPECT_EQ(0u, this->uploader_->GetNumberOfErrors());
}


TYPED_TEST(T_Uploaders, Initialize) {
  EXPECT_EQ(this->ExpectedName(), this->uploader_->name());
}


TYPED_TEST(T_Uploaders, SimpleFileUpload) {
  this->UploadAndCheck(this->GetBigFile(), "big_file");
}


TYPED_TEST(T_Uploaders, IngestionSource) {
  const std::string small_file_path = this->GetSmallFile();
  const int fd = open(small_file_path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string content;
  EXPECT_TRUE(SafeReadToString(fd, &content));
  close(fd);

  StringIngestionSource source(content);
  this->uploader_->UploadIngestionSource(
      "string", &source,
      AbstractUploader::MakeClosure(&UploadCallbacks::SimpleUploadClosure,
                                    &this->delegate_,
                                    UploaderResults(0, "MEM")));
  this->uploader_->WaitForUpload();
  EXPECT_TRUE(this->uploader_->Peek("string"));
  EXPECT_TRUE(this->CheckFile("string"));
  this->CompareFileContents(small_file_path,
                            this->AbsoluteDestinationPath("string"));
}


TYPED_TEST(T_Uploaders, PeekIntoStorage) {
  this->UploadAndCheck(this->GetSmallFile(), "small_file");
  EXPECT_TRUE(this->uploader_->Peek("small_file"));
  EXPECT_FALSE(this->uploader_->Peek("alien"));
}


TYPED_TEST(T_Uploaders, RemoveFromStorage) {
  this->UploadAndCheck(this->GetSmallFile(), "also_small_file");
  EXPECT_TRUE(this->uploader_->Peek("also_small_file"));
  this->uploader_->RemoveAsync("also_small_file");
  this->uploader_->WaitForUpload();
  EXPECT_EQ(0u, this->uploader_->GetNumberOfErrors());
  EXPECT_FALSE(this->CheckFile("also_small_file"));
  EXPECT_FALSE(this->uploader_->Peek("also_small_file"));
}


TYPED_TEST(T_Uploaders, UploadEmptyFile) {
  this->UploadAndCheck(this->GetEmptyFile(), "empty_file");
  EXPECT_EQ(0, GetFileSize(this->AbsoluteDestinationPath("empty_file")));
}


TYPED_TEST(T_Uploaders, UploadHugeFileSlow) {
  this->UploadAndCheck(this->GetHugeFile(), "huge_file");
}


TYPED_TEST(T_Uploaders, UploadManyFilesSlow) {
  const unsigned kNumFiles = 500;
  std::vector<std::pair<std::string, std::string> > files;
  for (unsigned i = 0; i < kNumFiles; ++i) {
    const std::string remote = "file" + StringifyInt(i);
    std::string local;
    switch (i % 3) {
      case 0: local = this->GetEmptyFile(); break;
      case 1: local = this->GetSmallFile(); break;
      default: local = this->GetBigFile(); break;
    }
    files.push_back(std::make_pair(local, remote));
  }
  for (unsigned i = 0; i < kNumFiles; ++i) {
    this->uploader_->UploadFile(
        files[i].first, files[i].second,
        AbstractUploader::MakeClosure(&UploadCallbacks::SimpleUploadClosure,
                                      &this->delegate_,
                                      UploaderResults(0, files[i].first)));
  }
  this->uploader_->WaitForUpload();
  EXPECT_EQ(static_cast<int>(kNumFiles),
            atomic_read32(&this->delegate_.simple_upload_invocations));
  for (unsigned i = 0; i < kNumFiles; ++i) {
    EXPECT_TRUE(this->CheckFile(files[i].second));
    this->CompareFileContents(files[i].first,
                              this->AbsoluteDestinationPath(files[i].second));
  }
}


TYPED_TEST(T_Uploaders, SingleStreamedUpload) {
  typename TestFixture::Buffers buffers = this->MakeRandomizedBuffers(10, 1337);
  EXPECT_EQ(0, atomic_read32(&this->delegate_.buffer_upload_complete_invocations));
  EXPECT_EQ(0,
            atomic_read32(&this->delegate_.streamed_upload_complete_invocations));

  UploadStreamHandle *handle = this->uploader_->InitStreamedUpload(
      AbstractUploader::MakeClosure(&UploadCallbacks::StreamedUploadComplete,
                                    &this->delegate_, 0));
  ASSERT_TRUE(handle != NULL);
  EXPECT_EQ(0, atomic_read32(&this->delegate_.buffer_upload_complete_invocations));

  for (unsigned i = 0; i < buffers.size(); ++i) {
    this->uploader_->ScheduleUpload(
        handle,
        AbstractUploader::UploadBuffer(buffers[i]->size(), buffers[i]->data()),
        AbstractUploader::MakeClosure(
            &UploadCallbacks::BufferUploadComplete, &this->delegate_,
            UploaderResults(UploaderResults::kBufferUpload, 0)));
  }
  this->uploader_->WaitForUpload();
  EXPECT_EQ(10,
            atomic_read32(&this->delegate_.buffer_upload_complete_invocations));
  EXPECT_EQ(0,
            atomic_read32(&this->delegate_.streamed_upload_complete_invocations));

  shash::Any content_hash(shash::kSha1, 'A');
  content_hash.Randomize(42);
  this->uploader_->ScheduleCommit(handle, content_hash);
  this->uploader_->WaitForUpload();
  EXPECT_EQ(10,
            atomic_read32(&this->delegate_.buffer_upload_complete_invocations));
  EXPECT_EQ(1,
            atomic_read32(&this->delegate_.streamed_upload_complete_invocations));

  const std::string remote = "data/" + content_hash.MakePath();
  EXPECT_TRUE(this->CheckFile(remote));
  this->CompareBuffersAndFileContents(buffers,
                                      this->AbsoluteDestinationPath(remote));
  this->FreeBuffers(&buffers);
}


TYPED_TEST(T_Uploaders, MultipleStreamedUploadSlow) {
  typename TestFixture::BufferStreams streams =
      this->MakeRandomizedBufferStreams(100, 15, 42);
  EXPECT_EQ(0, atomic_read32(&this->delegate_.buffer_upload_complete_invocations));
  EXPECT_EQ(0,
            atomic_read32(&this->delegate_.streamed_upload_complete_invocations));

  for (unsigned i = 0; i < streams.size(); ++i) {
    UploadStreamHandle *handle = this->uploader_->InitStreamedUpload(
        AbstractUploader::MakeClosure(&UploadCallbacks::StreamedUploadComplete,
                                      &this->delegate_, 0));
    ASSERT_TRUE(handle != NULL);
    streams[i].second.handle = handle;
  }
  EXPECT_EQ(0, atomic_read32(&this->delegate_.buffer_upload_complete_invocations));

  typename TestFixture::BufferStreams pending = streams;
  int number_of_buffers = 0;
  while (!pending.empty()) {
    typename TestFixture::Buffers &buffers = pending.front().first;
    UploadStreamHandle *handle = pending.front().second.handle;
    if (buffers.empty()) {
      this->uploader_->ScheduleCommit(handle,
                                      pending.front().second.content_hash);
      pending.erase(pending.begin());
      continue;
    }
    std::string *buffer = buffers.front();
    ASSERT_FALSE(buffer->empty());
    ++number_of_buffers;
    this->uploader_->ScheduleUpload(
        handle, AbstractUploader::UploadBuffer(buffer->size(), buffer->data()),
        AbstractUploader::MakeClosure(
            &UploadCallbacks::BufferUploadComplete, &this->delegate_,
            UploaderResults(UploaderResults::kBufferUpload, 0)));
    buffers.erase(buffers.begin());
  }
  this->uploader_->WaitForUpload();
  EXPECT_EQ(number_of_buffers,
            atomic_read32(&this->delegate_.buffer_upload_complete_invocations));
  EXPECT_EQ(100,
            atomic_read32(&this->delegate_.streamed_upload_complete_invocations));

  for (unsigned i = 0; i < streams.size(); ++i) {
    const std::string remote =
        "data/" + streams[i].second.content_hash.MakePath();
    EXPECT_TRUE(this->CheckFile(remote));
    this->CompareBuffersAndFileContents(streams[i].first,
                                        this->AbsoluteDestinationPath(remote));
  }
  this->FreeBufferStreams(&streams);
}


TYPED_TEST(T_Uploaders, PlaceBootstrappingShortcut) {
  const std::string big_file_path = this->GetBigFile();
  shash::Any digest(shash::kSha1);
  ASSERT_TRUE(shash::HashFile(big_file_path, &digest));
  const std::string remote = "data/" + digest.MakePath();
  this->UploadAndCheck(big_file_path, remote);
  if (!this->HasShortcuts()) {
    EXPECT_FALSE(this->uploader_->PlaceBootstrappingShortcut(digest));
    return;
  }
  ASSERT_TRUE(this->uploader_->PlaceBootstrappingShortcut(digest));
  this->CompareFileContents(
      big_file_path, this->AbsoluteDestinationPath(digest.MakeAlternativePath()));
}

}  // namespace upload
