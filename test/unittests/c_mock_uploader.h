#ifndef TEST_UNITTESTS_C_MOCK_UPLOADER_H_
#define TEST_UNITTESTS_C_MOCK_UPLOADER_H_

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/upload_facility.h"
#include "kelvo/util/mutex.h"
#include "test/common/testutil.h"

// Collects streamed uploads in memory and checks that the content hash the
// caller reports matches the bytes it received.
class IngestionMockUploader
    : public AbstractMockUploader<IngestionMockUploader> {
 public:
  struct Result {
    explicit Result(const shash::Any &hash) : computed_hash(hash) {}
    shash::Any computed_hash;
  };

  // The bytes grow geometrically: growing by one block per call copies the
  // whole object each time under the sanitizers, whose realloc always moves.
  struct MockStreamHandle : public upload::UploadStreamHandle {
    explicit MockStreamHandle(const upload::UploaderCallback *commit_callback)
        : upload::UploadStreamHandle(commit_callback) {}

    std::vector<unsigned char> data;
  };

  explicit IngestionMockUploader(
      const upload::SpoolerDefinition &spooler_definition)
      : AbstractMockUploader<IngestionMockUploader>(spooler_definition),
        keep_results(true) {
    pthread_mutex_init(&results_lock_, NULL);
  }
  ~IngestionMockUploader() { pthread_mutex_destroy(&results_lock_); }

  virtual std::string name() const { return "IngestionMockUploader"; }
  virtual bool Create() { return true; }
  virtual int64_t DoGetObjectSize(const std::string & /* file_name */) {
    return 0;
  }

  virtual upload::UploadStreamHandle *InitStreamedUpload(
      const CallbackTN *callback) {
    return new MockStreamHandle(callback);
  }

  virtual void StreamedUpload(upload::UploadStreamHandle *handle,
                              UploadBuffer buffer,
                              const CallbackTN *callback) {
    MockStreamHandle *local_handle = dynamic_cast<MockStreamHandle *>(handle);
    assert(local_handle != NULL);
    const unsigned char *bytes =
        reinterpret_cast<const unsigned char *>(buffer.data);
    local_handle->data.insert(local_handle->data.end(), bytes,
                              bytes + buffer.size);
    Respond(callback, upload::UploaderResults(
                          upload::UploaderResults::kBufferUpload, 0));
  }

  virtual void FinalizeStreamedUpload(upload::UploadStreamHandle *handle,
                                      const shash::Any &content_hash) {
    MockStreamHandle *local_handle = dynamic_cast<MockStreamHandle *>(handle);
    assert(local_handle != NULL);
    if (keep_results) {
      shash::Any recomputed(content_hash.algorithm);
      shash::HashMem(local_handle->data.data(), local_handle->data.size(),
                     &recomputed);
      EXPECT_EQ(content_hash, recomputed)
          << "returned content hash differs from recomputed content hash";
      MutexLockGuard guard(results_lock_);
      results.push_back(Result(content_hash));
    }
    const CallbackTN *callback = local_handle->commit_callback;
    delete local_handle;
    Respond(callback, upload::UploaderResults(
                          upload::UploaderResults::kChunkCommit, 0));
  }

  // Only while no upload runs.
  void ClearResults() {
    MutexLockGuard guard(results_lock_);
    results.clear();
  }

  std::vector<Result> results;
  bool keep_results;

 private:
  pthread_mutex_t results_lock_;
};

#endif  // TEST_UNITTESTS_C_MOCK_UPLOADER_H_
