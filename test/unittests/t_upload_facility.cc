#include <gtest/gtest.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "kelvo/upload_facility.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/smalloc.h"
#include "test/common/testutil.h"
#include "test/common/wait.h"

namespace upload {

struct UF_MockStreamHandle : public UploadStreamHandle {
  explicit UF_MockStreamHandle(const UploaderCallback *commit_callback)
      : UploadStreamHandle(commit_callback) {
    ++instances;
  }
  ~UF_MockStreamHandle() { --instances; }
  static int instances;
};
int UF_MockStreamHandle::instances = 0;

// Records the last buffer it was given and answers every job at once.
class UF_MockUploader : public AbstractMockUploader<UF_MockUploader> {
 public:
  explicit UF_MockUploader(const SpoolerDefinition &spooler_definition)
      : AbstractMockUploader<UF_MockUploader>(spooler_definition),
        initialize_called(false) {}

  virtual bool Initialize() {
    AbstractUploader::Initialize();
    initialize_called = true;
    return true;
  }
  virtual std::string name() const { return "UFMock"; }
  virtual bool Create() { return true; }

  virtual UploadStreamHandle *InitStreamedUpload(const CallbackTN *callback) {
    last_offset = 0;
    return new UF_MockStreamHandle(callback);
  }

  virtual void StreamedUpload(UploadStreamHandle * /* handle */,
                              UploadBuffer buffer,
                              const CallbackTN *callback) {
    last_buffer = buffer;
    Respond(callback, UploaderResults(UploaderResults::kBufferUpload, 0));
    last_offset += buffer.size;
  }

  virtual void FinalizeStreamedUpload(UploadStreamHandle *handle,
                                      const shash::Any & /* content_hash */) {
    const CallbackTN *callback = handle->commit_callback;
    delete handle;
    Respond(callback, UploaderResults(UploaderResults::kChunkCommit, 0));
  }

  virtual int64_t DoGetObjectSize(const std::string & /* file_name */) {
    return 0;
  }

  bool initialize_called;
  static UploadBuffer last_buffer;
  static uint32_t last_offset;
};
AbstractUploader::UploadBuffer UF_MockUploader::last_buffer;
uint32_t UF_MockUploader::last_offset = 0;


// Written on the upload thread, read by the test after a sleep.
static atomic_int32 chunk_upload_complete_callback_calls = 0;
static atomic_int32 buffer_upload_complete_callback_calls = 0;
static size_t overall_size_ordering = 0;
static bool ordering_test_done = false;

static void BufferUploadCompleteCallback_T_Ordering(
    const UploaderResults &results) {
  EXPECT_EQ(UploaderResults::kBufferUpload, results.type);
  ASSERT_TRUE(UF_MockUploader::last_buffer.data != NULL);
  EXPECT_GT(UF_MockUploader::last_buffer.size, 0u);
  EXPECT_EQ(static_cast<int64_t>(overall_size_ordering),
            static_cast<int64_t>(UF_MockUploader::last_offset));
  overall_size_ordering += UF_MockUploader::last_buffer.size;
}

static void ChunkUploadCompleteCallback_T_Ordering(
    const UploaderResults & /* results */) {
  ordering_test_done = true;
}

static void BufferUploadCompleteCallback_T_Callbacks(
    const UploaderResults &results) {
  EXPECT_EQ(UploaderResults::kBufferUpload, results.type);
  EXPECT_EQ(0, results.return_code);
  EXPECT_EQ("", results.local_path);
  atomic_inc32(&buffer_upload_complete_callback_calls);
}

static void ChunkUploadCompleteCallback_T_Callbacks(
    const UploaderResults &results) {
  EXPECT_EQ(UploaderResults::kChunkCommit, results.type);
  EXPECT_EQ(0, results.return_code);
  EXPECT_EQ("", results.local_path);
  atomic_inc32(&chunk_upload_complete_callback_calls);
}


class T_UploadFacility : public ::testing::Test {
 protected:
  virtual void SetUp() {
    atomic_init32(&chunk_upload_complete_callback_calls);
    atomic_init32(&buffer_upload_complete_callback_calls);
    overall_size_ordering = 0;
    ordering_test_done = false;
    UF_MockUploader::last_buffer = AbstractUploader::UploadBuffer();
    UF_MockUploader::last_offset = 0;
    UF_MockStreamHandle::instances = 0;
    uploader_ = AbstractMockUploader<UF_MockUploader>::MockConstruct();
    ASSERT_TRUE(uploader_ != NULL);
    EXPECT_TRUE(uploader_->initialize_called);
  }

  virtual void TearDown() {
    if (uploader_ == NULL) return;
    uploader_->TearDown();
    delete uploader_;
  }

  UF_MockUploader *uploader_;
};


TEST_F(T_UploadFacility, InitializeAndTearDown) {
  EXPECT_EQ("UFMock", uploader_->name());
  EXPECT_EQ(1u, uploader_->GetNumTasks());
  const SpoolerDefinition &sd = uploader_->spooler_definition();
  EXPECT_EQ(SpoolerDefinition::Mock, sd.driver_type);
  EXPECT_EQ(MockUploaderSandboxPath(), sd.temporary_path);
  EXPECT_EQ(MockUploaderSandboxPath() + "/tmp", sd.spooler_configuration);

  // The mock leaves the registry to the real back ends again
  SpoolerDefinition local("local," + MockUploaderSandboxPath() + "," +
                              MockUploaderSandboxPath(),
                          shash::kSha1);
  AbstractUploader *real = AbstractUploader::Construct(local);
  ASSERT_TRUE(real != NULL);
  EXPECT_EQ("Local", real->name());
  real->TearDown();
  delete real;
  EXPECT_TRUE(AbstractUploader::Construct(MockSpoolerDefinition()) == NULL);
}


namespace {

std::set<std::string> Threads() {
  const std::vector<std::string> tasks = FindDirectories("/proc/self/task");
  return std::set<std::string>(tasks.begin(), tasks.end());
}

// The threads now running that were not in before: threads of earlier
// tests that are still ending do not count.
unsigned CountNewThreads(const std::set<std::string> &before) {
  const std::set<std::string> now = Threads();
  unsigned count = 0;
  for (std::set<std::string>::const_iterator i = now.begin(); i != now.end();
       ++i) {
    count += before.count(*i) == 0;
  }
  return count;
}

// A joined thread can still be listed for a moment after the join: waits
// until the new ones are gone, a minute at most, far above any load.
unsigned CountNewThreadsSettled(const std::set<std::string> &before) {
  unsigned count = CountNewThreads(before);
  for (unsigned i = 0; (i < 6000) && (count > 0); ++i) {
    SafeSleepMs(10);
    count = CountNewThreads(before);
  }
  return count;
}

}  // anonymous namespace

// Uploaders that go right after they started stop their upload threads
// first; waiting with nothing scheduled returns at once.
TEST_F(T_UploadFacility, InitDtorRace) {
  const std::set<std::string> threads_before = Threads();
  for (unsigned i = 0; i < 50; ++i) {
    const std::set<std::string> threads_now = Threads();
    UF_MockUploader *uploader =
        AbstractMockUploader<UF_MockUploader>::MockConstruct();
    ASSERT_TRUE(uploader != NULL);
    ASSERT_GT(uploader->GetNumTasks(), 0u);
    EXPECT_GE(CountNewThreads(threads_now), uploader->GetNumTasks());
    uploader->WaitForUpload();
    uploader->TearDown();
    delete uploader;
  }
  EXPECT_EQ(0u, CountNewThreadsSettled(threads_before));
}


TEST_F(T_UploadFacility, CallbacksSlow) {
  EXPECT_EQ(0, atomic_read32(&chunk_upload_complete_callback_calls));
  EXPECT_EQ(0, atomic_read32(&buffer_upload_complete_callback_calls));
  EXPECT_EQ(0, UF_MockStreamHandle::instances);

  UploadStreamHandle *handle = uploader_->InitStreamedUpload(
      AbstractUploader::MakeCallback(&ChunkUploadCompleteCallback_T_Callbacks));
  ASSERT_TRUE(handle != NULL);
  EXPECT_EQ(1, UF_MockStreamHandle::instances);

  sleep(1);
  EXPECT_EQ(0, atomic_read32(&chunk_upload_complete_callback_calls));
  EXPECT_EQ(0, atomic_read32(&buffer_upload_complete_callback_calls));

  char buffer1[1000] = {0};
  uploader_->ScheduleUpload(
      handle, AbstractUploader::UploadBuffer(sizeof(buffer1), buffer1),
      AbstractUploader::MakeCallback(&BufferUploadCompleteCallback_T_Callbacks));
  // The sleeps are windows for callbacks that must not come; those that must
  // can come later than that on a loaded machine.
  sleep(1);
  EXPECT_TRUE(test_wait::WaitUntil([] {
    return atomic_read32(&buffer_upload_complete_callback_calls) >= 1;
  }));
  EXPECT_EQ(0, atomic_read32(&chunk_upload_complete_callback_calls));
  EXPECT_EQ(1, atomic_read32(&buffer_upload_complete_callback_calls));

  char buffer2[1000] = {0};
  uploader_->ScheduleUpload(
      handle, AbstractUploader::UploadBuffer(sizeof(buffer2), buffer2),
      AbstractUploader::MakeCallback(&BufferUploadCompleteCallback_T_Callbacks));
  sleep(1);
  EXPECT_TRUE(test_wait::WaitUntil([] {
    return atomic_read32(&buffer_upload_complete_callback_calls) >= 2;
  }));
  EXPECT_EQ(0, atomic_read32(&chunk_upload_complete_callback_calls));
  EXPECT_EQ(2, atomic_read32(&buffer_upload_complete_callback_calls));

  uploader_->ScheduleCommit(handle, shash::Any());
  uploader_->WaitForUpload();
  EXPECT_EQ(1, atomic_read32(&chunk_upload_complete_callback_calls));
  EXPECT_EQ(2, atomic_read32(&buffer_upload_complete_callback_calls));
  EXPECT_EQ(0, UF_MockStreamHandle::instances);
}


TEST_F(T_UploadFacility, DataBlockBasicOrdering) {
  UploadStreamHandle *handle = uploader_->InitStreamedUpload(
      AbstractUploader::MakeCallback(&ChunkUploadCompleteCallback_T_Ordering));
  ASSERT_TRUE(handle != NULL);

  const size_t sizes[] = {384, 1024, 4096, 6172, 128, 1921, 9999, 10, 128,
                          1950};
  const unsigned nbuffers = sizeof(sizes) / sizeof(sizes[0]);
  std::vector<void *> buffers;
  size_t sum = 0;
  for (unsigned i = 0; i < nbuffers; ++i) {
    buffers.push_back(smalloc(sizes[i]));
    sum += sizes[i];
  }
  ASSERT_EQ(25812u, sum);

  for (unsigned i = 0; i < nbuffers; ++i) {
    uploader_->ScheduleUpload(
        handle, AbstractUploader::UploadBuffer(sizes[i], buffers[i]),
        AbstractUploader::MakeCallback(
            &BufferUploadCompleteCallback_T_Ordering));
  }
  uploader_->ScheduleCommit(handle, shash::Any());
  uploader_->WaitForUpload();

  EXPECT_EQ(sum, overall_size_ordering);
  EXPECT_TRUE(ordering_test_done);
  for (unsigned i = 0; i < nbuffers; ++i) free(buffers[i]);
}

}  // namespace upload
