/*
 * Checks how the manager binds curl handles to the addresses of its host name. The pinning tests
 * skip the job queue: they create curl handles, run the DNS setup on them directly and read the
 * resolve line stored for each handle, so no request is sent. The last test starts the manager and
 * sends a job through it to see how a failed lookup is reported. Curl handles made by a test must
 * be cleaned up before their manager is destroyed.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "kelvo/network/s3fanout.h"
#include "kelvo/util/pointer.h"
#include "test/common/s3fanout_fixtures.h"

namespace s3fanout {

// Names of the "kelvo.test" zone that the DNS server of scripts/test's
// network namespace serves: one name with two addresses, and every name
// below s3.kelvo.test at the local host.
class T_S3FanoutDns : public ::testing::Test {
 protected:
  static const char *kTwoAddresses;

  virtual void SetUp() {
    // A skip in SetUp also keeps the test body from running.
    if (getenv("KELVO_TEST_NETNS") == NULL)
      GTEST_SKIP() << "needs the local DNS server that scripts/test starts";
  }

  static S3FanoutManager::S3Config Config(const std::string &host,
                                          const std::string &protocol) {
    S3FanoutManager::S3Config config;
    config.access_key = "AKID";
    config.secret_key = "secret";
    config.hostname_port = host;
    config.bucket = "testbucket";
    config.dns_buckets = false;
    config.protocol = protocol;
    config.pool_max_handles = 4;
    config.opt_max_retries = 1;
    // Back-offs of 10 to 20 ms keep the one retry in UnknownName short.
    config.opt_backoff_init_ms = 10;
    config.opt_backoff_max_ms = 20;
    return config;
  }

  // Pins n fresh handles the way request preparation does; returns the
  // resolve line each handle got.
  static std::vector<std::string> PinHandles(S3FanoutManager *manager,
                                             unsigned n,
                                             std::vector<CURL *> *handles) {
    std::vector<std::string> lines;
    for (unsigned i = 0; i < n; ++i) {
      CURL *handle = curl_easy_init();
      // Stored before the checks, so Cleanup also frees a handle whose pinning failed.
      handles->push_back(handle);
      EXPECT_TRUE(
          manager->InitializeDnsSettings(handle, manager->complete_hostname_));
      std::map<CURL *, S3FanOutDnsEntry *>::const_iterator it =
          manager->curl_sharehandles_->find(handle);
      if (it == manager->curl_sharehandles_->end()) {
        ADD_FAILURE() << "handle " << i << " not pinned";
        // The result is then shorter than n, which callers notice when they compare sizes or
        // counts.
        continue;
      }
      // The first string of the list has the form host:port:address.
      lines.push_back(it->second->clist->data);
    }
    return lines;
  }

  static bool Pin(S3FanoutManager *manager, CURL *handle) {
    return manager->InitializeDnsSettings(handle, manager->complete_hostname_);
  }

  static unsigned NumEntries(const S3FanoutManager &manager) {
    return manager.sharehandles_->size();
  }

  // Handles go before their manager: its share handles must be unused when
  // it cleans them up.
  static void Cleanup(std::vector<CURL *> *handles) {
    for (unsigned i = 0; i < handles->size(); ++i)
      curl_easy_cleanup((*handles)[i]);
    // Emptied so that a second call cannot free the same handles again.
    handles->clear();
  }
};

const char *T_S3FanoutDns::kTwoAddresses = "two-a.kelvo.test";

TEST_F(T_S3FanoutDns, PinningSpreadsHandles) {
  UniquePtr<S3FanoutManager> manager(
      new S3FanoutManager(Config(kTwoAddresses, "http")));
  std::vector<CURL *> handles;
  std::vector<std::string> lines = PinHandles(manager.weak_ref(), 4, &handles);
  EXPECT_EQ(2u, NumEntries(*manager));
  std::map<std::string, unsigned> per_line;
  // Counting per line leaves open which handle got which address; four handles on two addresses
  // must give two each.
  for (unsigned i = 0; i < lines.size(); ++i) per_line[lines[i]]++;
  std::map<std::string, unsigned> expected;
  expected["two-a.kelvo.test:80:127.0.0.1"] = 2;
  expected["two-a.kelvo.test:80:127.0.0.4"] = 2;
  EXPECT_EQ(expected, per_line);

  // A handle pinned before keeps its address; nothing is looked up again.
  EXPECT_TRUE(Pin(manager.weak_ref(), handles[0]));
  EXPECT_EQ(2u, NumEntries(*manager));
  Cleanup(&handles);
}

TEST_F(T_S3FanoutDns, PinningPort) {
  struct Row {
    std::string host;
    std::string protocol;
    std::string expected_prefix;
  };
  // Without a port in the host, the protocol decides between 80 and 443; an explicit 9000 wins
  // even with https.
  const Row rows[] = {
    {kTwoAddresses, "http", "two-a.kelvo.test:80:"},
    {kTwoAddresses, "https", "two-a.kelvo.test:443:"},
    {std::string(kTwoAddresses) + ":9000", "https", "two-a.kelvo.test:9000:"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    UniquePtr<S3FanoutManager> manager(
        new S3FanoutManager(Config(rows[i].host, rows[i].protocol)));
    std::vector<CURL *> handles;
    std::vector<std::string> lines =
        PinHandles(manager.weak_ref(), 1, &handles);
    // Fatal on a mismatch, because the next check reads the first element.
    ASSERT_EQ(1u, lines.size());
    // Position 0 means a prefix match; the address is left open, since either of the two may be
    // picked.
    EXPECT_EQ(0u, lines[0].find(rows[i].expected_prefix)) << lines[0];
    Cleanup(&handles);
  }
}

TEST_F(T_S3FanoutDns, UnknownName) {
  S3FanoutManager manager(Config("nothing-here.kelvo.test", "http"));
  manager.Spawn();
  UniquePtr<JobInfo> done(RunS3Job(
      &manager, MakeS3Job("data/ab/cd", "x", JobInfo::kReqPutCas)));
  EXPECT_EQ(kFailHostResolve, done->error_code);
  // Tried again once, then delivered.
  EXPECT_EQ(1u, done->num_retries);
  EXPECT_FALSE(done->origin.IsValid());
  // A job that fails at name lookup does not count as a request, not even with its retry.
  EXPECT_EQ(0u, manager.GetStatistics().num_requests);
}

}  // namespace s3fanout
