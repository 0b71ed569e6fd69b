#include <gtest/gtest.h>

#include <string>

#include "kelvo/network/jobinfo.h"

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
