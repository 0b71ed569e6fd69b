/*
 * Exercises the local storage backend through the AbstractUploader interface, on a scratch tree
 * below the working directory. The fixture prepares a staging directory, a storage directory and
 * one source file; a test builds the uploader itself with Construct, so that it can change process
 * state first. Results arrive in a Recorder through callbacks, so WaitForUpload has to return
 * before a test reads the recorder, the files on disk or the error count.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "kelvo/statistics.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_local.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/testutil.h"

namespace upload {

namespace {

// Keeps the latest result and the number of callbacks. The start values match no expected outcome:
// no test here expects kRemove or a return code of -1, so a callback that never fires cannot pass
// for a success.
struct Recorder {
  Recorder() : calls(0), last(UploaderResults::kRemove, -1) {}
  void OnResult(const UploaderResults &results) {
    ++calls;
    last = results;
  }
  int calls;
  UploaderResults last;
};

std::string GetFileContents(const std::string &path) {
  std::string result;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "";
  if (!SafeReadToString(fd, &result)) result = "";
  close(fd);
  return result;
}

// Lists every regular file and link below a directory.
void ListTree(const std::string &dir, std::vector<std::string> *result) {
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  // A directory that cannot be listed adds nothing to the result, so the caller cannot tell it
  // from one without files.
  if (!ListDirectory(dir, &names, &modes)) return;
  for (unsigned i = 0; i < names.size(); ++i) {
    const std::string path = dir + "/" + names[i];
    if (S_ISDIR(modes[i]))
      ListTree(path, result);
    else
      result->push_back(path);
  }
}

}  // anonymous namespace


// The fixture owns the uploader from Construct until Destroy. TearDown runs even after a failed
// ASSERT in SetUp, so it has to cope with an uploader that was never built.
class T_LocalUploader : public ::testing::Test {
 protected:
  static const char *kBase;

  T_LocalUploader() : uploader_(NULL) {}

  virtual void SetUp() {
    base_ = GetCurrentWorkingDirectory() + "/" + kBase;
    tmp_dir_ = base_ + "/tmp";
    dest_dir_ = base_ + "/storage/dest";
    ASSERT_TRUE(MkdirDeep(tmp_dir_, 0700));
    ASSERT_TRUE(MkdirDeep(dest_dir_, 0700));
    ASSERT_TRUE(SafeWriteToFile("0123456789", base_ + "/source", 0600));
  }

  virtual void TearDown() {
    // The uploader has to be gone before its staging and storage directories are removed.
    Destroy();
    RemoveTree(base_);
  }

  void Construct() {
    uploader_ = AbstractUploader::Construct(SpoolerDefinition(
        "local," + tmp_dir_ + "," + dest_dir_, shash::kSha1));
    ASSERT_TRUE(uploader_ != NULL);
  }

  void Destroy() {
    if (uploader_ == NULL) return;
    uploader_->TearDown();
    delete uploader_;
    uploader_ = NULL;
  }

  // Streams the bytes and commits them under the hash or the remote path.
  void Stream(const std::string &data, const shash::Any &hash,
              const std::string &remote_path, Recorder *recorder) {
    // The callback given here reports the commit, not the buffer: ScheduleUpload below gets none,
    // and callers see one kChunkCommit result per stream.
    UploadStreamHandle *handle = uploader_->InitStreamedUpload(
        AbstractUploader::MakeCallback(&Recorder::OnResult, recorder));
    ASSERT_TRUE(handle != NULL);
    handle->remote_path = remote_path;
    uploader_->ScheduleUpload(
        handle, AbstractUploader::UploadBuffer(data.size(), data.data()));
    uploader_->ScheduleCommit(handle, hash);
    // The recorder is a local variable of the test, so its callback must have run before this
    // method returns.
    uploader_->WaitForUpload();
  }

  std::vector<std::string> FilesBelow(const std::string &dir) {
    std::vector<std::string> result;
    ListTree(dir, &result);
    return result;
  }

  std::string base_;
  std::string tmp_dir_;
  std::string dest_dir_;
  AbstractUploader *uploader_;
};

const char *T_LocalUploader::kBase = "kelvo_ut_local_uploader";


TEST_F(T_LocalUploader, ModesFollowTheUmask) {
  // The mask is narrowed only while the uploader is constructed. Create and UploadFile run under
  // the old mask, yet the modes below must reflect 077: 0666 becomes 0600 for files and 0777
  // becomes 0700 for directories. The uploader therefore has to pick up the mask at construction.
  const mode_t old_umask = umask(077);
  Construct();
  umask(old_umask);

  EXPECT_TRUE(uploader_->Create());
  Recorder recorder;
  uploader_->UploadFile(
      base_ + "/source", "published",
      AbstractUploader::MakeCallback(&Recorder::OnResult, &recorder));
  uploader_->WaitForUpload();
  EXPECT_EQ(0, recorder.last.return_code);

  platform_stat64 info;
  ASSERT_EQ(0, platform_stat((dest_dir_ + "/published").c_str(), &info));
  EXPECT_EQ(0600u, info.st_mode & 07777);
  ASSERT_EQ(0, platform_stat((dest_dir_ + "/data/ab").c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 07777);
  ASSERT_EQ(0, platform_stat((dest_dir_ + "/stats").c_str(), &info));
  EXPECT_EQ(0700u, info.st_mode & 07777);
}


TEST_F(T_LocalUploader, RefusesPathsOutsideTheStorage) {
  Construct();
  // Covers parent references, an absolute path, doubled and trailing slashes, and single dots. In
  // "a/../../b" one step goes down and two go up, which ends one level above the storage.
  const char *refused[] = {"../x", "/abs", "a/../../b", "a//b", ".", "",
                           "a/./b", "x/"};
  const unsigned n = sizeof(refused) / sizeof(refused[0]);
  for (unsigned i = 0; i < n; ++i) {
    SCOPED_TRACE(std::string("'") + refused[i] + "'");
    const unsigned errors_before = uploader_->GetNumberOfErrors();
    Recorder whole_file;
    uploader_->UploadFile(
        base_ + "/source", refused[i],
        AbstractUploader::MakeCallback(&Recorder::OnResult, &whole_file));
    uploader_->WaitForUpload();
    EXPECT_EQ(1, whole_file.calls);
    EXPECT_EQ(EINVAL, whole_file.last.return_code);
    EXPECT_EQ(UploaderResults::kFileUpload, whole_file.last.type);

    // Without a remote path a stream is committed under its hash, as in CountersAndDuplicates, so
    // that entry is tried only as a whole file and adds one error. The other entries add two, one
    // per attempt.
    if (refused[i][0] != '\0') {
      Recorder streamed;
      Stream("payload", shash::Any(shash::kSha1), refused[i], &streamed);
      EXPECT_EQ(1, streamed.calls);
      EXPECT_EQ(EINVAL, streamed.last.return_code);
      EXPECT_EQ(UploaderResults::kChunkCommit, streamed.last.type);
      EXPECT_EQ(errors_before + 2, uploader_->GetNumberOfErrors());
    } else {
      EXPECT_EQ(errors_before + 1, uploader_->GetNumberOfErrors());
    }
  }
  // Nothing written anywhere, no staging file left behind
  std::vector<std::string> files = FilesBelow(base_);
  ASSERT_EQ(1u, files.size());
  EXPECT_EQ(base_ + "/source", files[0]);

  // A path that stays inside is accepted, also with subdirectories
  ASSERT_TRUE(uploader_->Mkdir("stats"));
  Recorder accepted;
  Stream("payload", shash::Any(shash::kSha1), "stats/stats.db", &accepted);
  EXPECT_EQ(0, accepted.last.return_code);
  EXPECT_EQ("payload", GetFileContents(dest_dir_ + "/stats/stats.db"));
}


TEST_F(T_LocalUploader, ShortReadsAreCopiedWhole) {
  Construct();
  std::string data;
  // The cast wraps around at 256, so the data holds each byte value, zero bytes included. A lost
  // piece of 777 bytes would also shift the pattern, as 777 is not a multiple of 256.
  for (unsigned i = 0; i < 10000; ++i) data.push_back(static_cast<char>(i));
  ShortReadIngestionSource source("short", data, 777);
  Recorder recorder;
  uploader_->UploadIngestionSource(
      "object", &source,
      AbstractUploader::MakeCallback(&Recorder::OnResult, &recorder));
  uploader_->WaitForUpload();
  EXPECT_EQ(0, recorder.last.return_code);
  EXPECT_EQ("short", recorder.last.local_path);
  EXPECT_EQ(data, GetFileContents(dest_dir_ + "/object"));
}


TEST_F(T_LocalUploader, FailedStreamIsNotCommitted) {
  Construct();
  ASSERT_TRUE(uploader_->Create());

  struct rlimit old_limit;
  ASSERT_EQ(0, getrlimit(RLIMIT_FSIZE, &old_limit));
  // By default a write beyond the file size limit kills the process with SIGXFSZ. With the signal
  // ignored, the write fails with EFBIG, the code that both callbacks must deliver.
  sighandler_t old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small_limit = old_limit;
  // Only the soft limit is lowered, because an unprivileged process could not raise the hard limit
  // again. The 4096 bytes of data exceed the 1024 allowed.
  small_limit.rlim_cur = 1024;
  ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small_limit));

  const std::string data(4096, 'x');
  shash::Any hash(shash::kSha1);
  shash::HashString(data, &hash);
  Recorder buffer_result;
  Recorder commit_result;
  UploadStreamHandle *handle = uploader_->InitStreamedUpload(
      AbstractUploader::MakeCallback(&Recorder::OnResult, &commit_result));
  ASSERT_TRUE(handle != NULL);
  uploader_->ScheduleUpload(
      handle, AbstractUploader::UploadBuffer(data.size(), data.data()),
      AbstractUploader::MakeCallback(&Recorder::OnResult, &buffer_result));
  uploader_->ScheduleCommit(handle, hash);
  uploader_->WaitForUpload();

  // The limit applies to the whole process and the writes are asynchronous, so it may be lifted
  // only after WaitForUpload.
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);

  EXPECT_EQ(UploaderResults::kBufferUpload, buffer_result.last.type);
  EXPECT_EQ(EFBIG, buffer_result.last.return_code);
  EXPECT_EQ(UploaderResults::kChunkCommit, commit_result.last.type);
  // The commit repeats the error of the failed buffer instead of publishing a truncated object.
  // Both failures count, hence two errors for one stream.
  EXPECT_EQ(EFBIG, commit_result.last.return_code);
  EXPECT_FALSE(uploader_->Peek("data/" + hash.MakePath()));
  EXPECT_TRUE(FilesBelow(tmp_dir_).empty());
  EXPECT_EQ(2u, uploader_->GetNumberOfErrors());
}


TEST_F(T_LocalUploader, CountersAndDuplicates) {
  Construct();
  ASSERT_TRUE(uploader_->Create());
  perf::Statistics statistics;
  perf::StatisticsTemplate publish("publish", &statistics);
  uploader_->InitCounters(&publish);

  shash::Any hash(shash::kSha1);
  shash::HashString("content", &hash);
  Recorder first, second;
  Stream("content", hash, "", &first);
  Stream("content", hash, "", &second);
  EXPECT_EQ(0, first.last.return_code);
  EXPECT_EQ(0, second.last.return_code);
  EXPECT_EQ("content", GetFileContents(dest_dir_ + "/data/" + hash.MakePath()));
  EXPECT_TRUE(FilesBelow(tmp_dir_).empty());

  shash::Any catalog_hash(shash::kSha1, shash::kSuffixCatalog);
  shash::HashString("catalog", &catalog_hash);
  Recorder catalog;
  Stream("catalog", catalog_hash, "", &catalog);

  EXPECT_EQ(1, statistics.Lookup("publish.n_chunks_added")->Get());
  EXPECT_EQ(1, statistics.Lookup("publish.n_chunks_duplicated")->Get());
  // Both "content" and "catalog" are 7 bytes long. A value of 14 here would mean that the
  // duplicate or the catalog had been added to the plain chunk bytes.
  EXPECT_EQ(7, statistics.Lookup("publish.sz_uploaded_bytes")->Get());
  EXPECT_EQ(1, statistics.Lookup("publish.n_catalogs_added")->Get());
  EXPECT_EQ(7, statistics.Lookup("publish.sz_uploaded_catalog_bytes")->Get());
  EXPECT_EQ(7, uploader_->GetObjectSize(catalog_hash));
  EXPECT_EQ(0u, uploader_->GetNumberOfErrors());
}


TEST_F(T_LocalUploader, RemovalErrors) {
  Construct();
  uploader_->RemoveAsync("never_stored");
  uploader_->WaitForUpload();
  EXPECT_EQ(0u, uploader_->GetNumberOfErrors());

  // A parent that is a regular file cannot hold the entry
  ASSERT_TRUE(SafeWriteToFile("x", dest_dir_ + "/plain", 0600));
  uploader_->RemoveAsync("plain/entry");
  uploader_->WaitForUpload();
  EXPECT_EQ(1u, uploader_->GetNumberOfErrors());
}


TEST_F(T_LocalUploader, ShortcutReplacesExistingLink) {
  Construct();
  shash::Any first(shash::kSha1), second(shash::kSha1);
  first.Randomize(1);
  second = first;
  second.suffix = shash::kSuffixCatalog;
  ASSERT_TRUE(uploader_->PlaceBootstrappingShortcut(second));
  // Creating a symlink fails with EEXIST if the name is taken, so the second call has to replace
  // the link left by the first.
  ASSERT_TRUE(uploader_->PlaceBootstrappingShortcut(second));
  EXPECT_EQ("data/" + second.MakePath(),
            ReadSymlink(dest_dir_ + "/" + second.MakeAlternativePath()));
}

}  // namespace upload
