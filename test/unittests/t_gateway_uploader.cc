/*
 * Tests the gateway uploader at three levels: turning a spooler definition into a config, building
 * an uploader from token and key files on disk, and calling its operations directly. The direct
 * calls go through a subclass whose readers return fixed values, so Initialize needs no files
 * there. Failed uploads are observed twice, through a recorded callback and through the uploader's
 * error counter. Each initialized uploader is finalized and then torn down before it goes away.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/repository_tag.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_gateway.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"

namespace upload {

namespace {

// Three comma-separated fields; the config test expects the third one back unchanged as api_url.
const char kDefinition[] = "gw,/local/temp/dir,http://127.0.0.1:4929/api/v1";

// Opens, then fails its first read.
class FailingSource : public IngestionSource {
 public:
  virtual std::string GetPath() const { return "failing"; }
  virtual bool IsRealFile() const { return false; }
  virtual bool Open() { return true; }
  virtual ssize_t Read(void *buffer, size_t nbyte) { return -1; }
  virtual bool Close() { return true; }
  virtual bool GetSize(uint64_t *size) { return false; }
};

// Collects the results of several uploads. One recorder is bound to more than one callback, so
// calls adds up across them, and it has to outlive the uploads that report to it.
struct ResultRecorder {
  // The code starts at -1 so that a callback that never ran can't pass for a result of 0 or 1.
  ResultRecorder() : calls(0), last_code(-1) {}
  void OnResult(const UploaderResults &results) {
    ++calls;
    last_code = results.return_code;
  }
  int calls;
  int last_code;
};

// Fixed token and key instead of the files.
class GatewayUploaderDouble : public GatewayUploader {
 public:
  explicit GatewayUploaderDouble(const SpoolerDefinition &definition)
      : GatewayUploader(definition) {}

 protected:
  // Both overrides ignore the file name they get, so the names in the definition need not exist on
  // disk.
  virtual bool ReadSessionTokenFile(const std::string &token_file_name,
                                    std::string *token) {
    *token = "token";
    return true;
  }
  virtual bool ReadKey(const std::string &key_file, std::string *key_id,
                       std::string *secret) {
    *key_id = "key_id";
    *secret = "secret";
    return true;
  }
};

SpoolerDefinition Definition(const std::string &token_file,
                             const std::string &key_file) {
  // The two paths go last and come back as session_token_file and key_file of the parsed config.
  return SpoolerDefinition(kDefinition, shash::kSha1, zlib::kZlibDefault,
                           false, false, 0, 0, 0, token_file, key_file);
}

}  // anonymous namespace


TEST(T_GatewayUploaderConfig, ParseSpoolerDefinition) {
  GatewayUploader::Config config;
  EXPECT_TRUE(GatewayUploader::ParseSpoolerDefinition(
      Definition("/path/to/token", "/path/to/key"), &config));
  EXPECT_EQ("http://127.0.0.1:4929/api/v1", config.api_url);
  EXPECT_EQ("/path/to/token", config.session_token_file);
  EXPECT_EQ("/path/to/key", config.key_file);

  // An empty token path, an empty key path and a NULL config are each refused on their own, with
  // the other arguments left valid.
  EXPECT_FALSE(GatewayUploader::ParseSpoolerDefinition(
      Definition("", "/path/to/key"), &config));
  EXPECT_FALSE(GatewayUploader::ParseSpoolerDefinition(
      Definition("/path/to/token", ""), &config));
  EXPECT_FALSE(GatewayUploader::ParseSpoolerDefinition(
      Definition("/path/to/token", "/path/to/key"), NULL));
}


class T_GatewayUploader : public ::testing::Test {
 protected:
  virtual void SetUp() {
    base_ = GetCurrentWorkingDirectory() + "/kelvo_ut_gateway_uploader";
    // A fatal failure in SetUp skips the test body, but TearDown still runs and removes the tree.
    ASSERT_TRUE(MkdirDeep(base_, 0700));
    key_file_ = base_ + "/key";
    ASSERT_TRUE(SafeWriteToFile("plain_text key_id secret\n", key_file_, 0600));
  }
  virtual void TearDown() { RemoveTree(base_); }

  // A facility of the real readers; NULL when Initialize failed.
  AbstractUploader *Construct(const std::string &token_file) {
    // The caller owns a non-NULL result and has to call TearDown on it before deleting it.
    return AbstractUploader::Construct(Definition(token_file, key_file_));
  }

  std::string base_;
  std::string key_file_;
};

TEST_F(T_GatewayUploader, TokenFileMustHoldAToken) {
  const std::string token_file = base_ + "/token";
  // Missing file, then an empty one.
  EXPECT_TRUE(Construct(token_file) == NULL);
  ASSERT_TRUE(SafeWriteToFile("", token_file, 0600));
  EXPECT_TRUE(Construct(token_file) == NULL);

  // The key file from SetUp is the same in all three attempts, so the content of the token file
  // alone decides whether construction works.
  ASSERT_TRUE(SafeWriteToFile("the_token\n", token_file, 0600));
  AbstractUploader *uploader = Construct(token_file);
  ASSERT_TRUE(uploader != NULL);
  EXPECT_EQ("HTTP", uploader->name());
  EXPECT_TRUE(uploader->FinalizeSession(false, "", "", RepositoryTag()));
  uploader->TearDown();
  delete uploader;
}

TEST_F(T_GatewayUploader, FixedReadersAndPlainOperations) {
  GatewayUploaderDouble uploader(Definition("token", "key"));
  ASSERT_TRUE(uploader.Initialize());
  EXPECT_FALSE(uploader.Create());
  EXPECT_FALSE(uploader.Peek("any/path"));
  EXPECT_TRUE(uploader.Mkdir("any/path"));
  shash::Any hash(shash::kSha1);
  EXPECT_FALSE(uploader.PlaceBootstrappingShortcut(hash));
  EXPECT_EQ(-95, uploader.GetObjectSize(hash));

  // Removal is not offered by the gateway: counted as an error.
  uploader.RemoveAsync("some/file");
  EXPECT_EQ(1u, uploader.GetNumberOfErrors());

  EXPECT_TRUE(uploader.FinalizeSession(false, "", "",
                                       RepositoryTag("tag", "description")));
  uploader.TearDown();
}

TEST_F(T_GatewayUploader, UnreadableSourcesLeaveNoBucket) {
  GatewayUploaderDouble uploader(Definition("token", "key"));
  ASSERT_TRUE(uploader.Initialize());
  ResultRecorder recorder;

  // The recorder is checked right after the call with no wait, so the callback must have run
  // before UploadFile returns.
  uploader.UploadFile(
      base_ + "/missing", "remote",
      AbstractUploader::MakeCallback(&ResultRecorder::OnResult, &recorder));
  EXPECT_EQ(1, recorder.calls);
  EXPECT_EQ(1, recorder.last_code);

  FailingSource failing;
  uploader.UploadIngestionSource(
      "remote", &failing,
      AbstractUploader::MakeCallback(&ResultRecorder::OnResult, &recorder));
  EXPECT_EQ(2, recorder.calls);
  EXPECT_EQ(1, recorder.last_code);
  // One error for the file that can't be opened and one for the source whose read returns -1.
  EXPECT_EQ(2u, uploader.GetNumberOfErrors());

  // No active bucket is left behind and nothing was sent.
  EXPECT_TRUE(uploader.FinalizeSession(false, "", "", RepositoryTag()));
  uploader.TearDown();
}

}  // namespace upload
