/*
 * Feeds header lines one after another to the throttle detection and compares the delay in
 * milliseconds that it leaves in a single shared job.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/network/s3fanout.h"
#include "kelvo/util/file_backed_buffer.h"

namespace s3fanout {

TEST(T_S3Fanout, DetectThrottleIndicator) {
  JobInfo info("", NULL, FileBackedBuffer::Create(1024, "/tmp/"));
  // Not a value that a whole number of seconds could give, so the first four rows show an
  // untouched field.
  info.throttle_ms = 1;

  struct Row {
    std::string header;
    uint32_t expected_ms;
  };
  // One job throughout: a line that changes nothing keeps the value of the
  // row before it.
  const Row rows[] = {
    {"", 1},
    {"retry-after", 1},
    {"retry-after:", 1},
    {"x-retry-in:", 1},
    {"retry-after: 1", 1000},
    {"retry-after:5", 5000},
    {"retry-after:42", 10000},
    {"x-retry-in:2", 2000},
    {"x-retry-in:0", 2000},
    {"retry-after:13ms", 13},
    {"retry-after:27Ms", 27},
    {"retry-after:12000ms", 10000},
    {"X-Retry-In: 10ms\n", 10},
    {"X-Retry-In: 12ms\r\n", 12},
  };
  // Bare numbers are seconds, so 5 gives 5000; 42 seconds and 12000ms both end at the cap of
  // 10000.
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    S3FanoutManager::DetectThrottleIndicator(rows[i].header, &info);
    EXPECT_EQ(rows[i].expected_ms, info.throttle_ms)
        << "row " << i + 1 << ": '" << rows[i].header << "'";
  }
}

}  // namespace s3fanout
