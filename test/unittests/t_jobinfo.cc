#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

#include "kelvo/network/jobinfo.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"

namespace download {

TEST(T_JobInfo, FreshJob) {
  const std::string url = "http://localhost/data";
  JobInfo first(&url, false);
  JobInfo second(&url, false, true, NULL, NULL);
  EXPECT_EQ(first.id() + 1, second.id());
  EXPECT_TRUE(first.head_request());
  EXPECT_FALSE(second.head_request());
  EXPECT_TRUE(second.probe_hosts());
  EXPECT_EQ(kFailOther, second.error_code());
  EXPECT_EQ(-1, second.http_code());
  EXPECT_EQ(-1, second.range_offset());
  EXPECT_EQ(-1, second.current_host_chain_index());
  EXPECT_EQ(shash::kAny, second.hash_context().algorithm);

  // Reuse keeps the data tube and the result pipe.
  second.CreateDataTube();
  second.CreatePipeJobResults();
  second.SetHttpCode(200);
  const int64_t old_id = second.id();
  second.Init();
  EXPECT_NE(old_id, second.id());
  EXPECT_TRUE(second.IsValidDataTube());
  EXPECT_TRUE(second.IsValidPipeJobResults());
  EXPECT_EQ(-1, second.http_code());
  EXPECT_EQ(NULL, second.url());
}

namespace {

const unsigned kNumPieces = 3 * JobInfo::kDataTubeCapacity;
const unsigned kLateMs = 100;

// Gives the pieces 0, 1, ... as fast as the tube takes them, so that it
// fills up, then, after a pause, the stop element.
void *GivePieces(void *data) {
  JobInfo *job = static_cast<JobInfo *>(data);
  for (unsigned i = 0; i < kNumPieces; ++i)
    job->PushDataTube(new DataTubeElement(NULL, i, kActionContinue));
  SafeSleepMs(kLateMs);
  job->PushDataTube(new DataTubeElement(kActionStop));
  return NULL;
}

}  // anonymous namespace

// The taker gets every element once and in order, waits for an element not
// yet given, and a job used again starts with an empty tube.
TEST(T_JobInfo, DataTubeHandOver) {
  JobInfo job;
  job.CreateDataTube();
  for (unsigned round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    job.Init();
    pthread_t giver;
    ASSERT_EQ(0, pthread_create(&giver, NULL, GivePieces, &job));
    for (unsigned i = 0; i < kNumPieces; ++i) {
      DataTubeElement *ele = job.PopDataTube();
      ASSERT_TRUE(ele != NULL);
      EXPECT_EQ(kActionContinue, ele->action);
      EXPECT_EQ(i, ele->size);
      delete ele;
    }
    const uint64_t start_ms = platform_monotonic_time_ns() / 1000000;
    DataTubeElement *stop = job.PopDataTube();
    const uint64_t waited_ms = platform_monotonic_time_ns() / 1000000 - start_ms;
    ASSERT_TRUE(stop != NULL);
    EXPECT_EQ(kActionStop, stop->action);
    delete stop;
    // The giver paused before the stop; the taker saw none before it came.
    EXPECT_GE(waited_ms, kLateMs / 2);
    pthread_join(giver, NULL);
  }
}

TEST(T_JobInfo, IsFileNotFound) {
  const std::string file_url = "FILE:///no/such/file";
  const std::string http_url = "http://localhost/no/such/file";
  JobInfo file_job(&file_url, false);
  file_job.SetHttpCode(404);
  EXPECT_FALSE(file_job.IsFileNotFound());
  file_job.SetErrorCode(kFailHostConnection);
  EXPECT_TRUE(file_job.IsFileNotFound());

  JobInfo http_job(&http_url, false);
  http_job.SetErrorCode(kFailHostConnection);
  EXPECT_FALSE(http_job.IsFileNotFound());
  http_job.SetHttpCode(404);
  EXPECT_TRUE(http_job.IsFileNotFound());
}

TEST(T_JobInfo, Failures) {
  EXPECT_STREQ("OK", Code2Ascii(kFailOk));
  EXPECT_STREQ("request canceled", Code2Ascii(kFailCanceled));
  EXPECT_STREQ("no text", Code2Ascii(kFailNumEntries));
  for (int i = 0; i < kFailNumEntries; ++i) {
    const Failures code = static_cast<Failures>(i);
    const bool host = code == kFailHostConnection || code == kFailHostTooSlow ||
                      code == kFailHostShortTransfer;
    const bool proxy = code == kFailProxyConnection ||
                       code == kFailProxyTooSlow ||
                       code == kFailProxyShortTransfer;
    EXPECT_EQ(host, IsHostTransferError(code)) << Code2Ascii(code);
    EXPECT_EQ(proxy, IsProxyTransferError(code)) << Code2Ascii(code);
  }
}

}  // namespace download
