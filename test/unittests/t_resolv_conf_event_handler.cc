/*
 * Checks how name servers are read from resolv.conf-style text and handed to download managers.
 * The fixture writes the text to a file and parses it into a shared address list, which the tests
 * inspect or pass on to SetDnsAddress. A test that parses more than once clears the list before
 * each further call. The last test ends with the handler itself, which does both steps for a
 * changed file.
 */
#include <gtest/gtest.h>

#include <string>

#include "kelvo/network/download.h"
#include "kelvo/resolv_conf_event_handler.h"
#include "kelvo/statistics.h"
#include "kelvo/util/posix.h"

class T_ResolvConfEventHandler : public ::testing::Test {
 protected:
  virtual void SetUp() { addresses.clear(); }

  void TestWithContent(const std::string &content) {
    const std::string prefix = GetCurrentWorkingDirectory() + "/ip_input";
    const std::string input_file = CreateTempPath(prefix, 0600);
    ASSERT_FALSE(input_file.empty());
    ASSERT_TRUE(SafeWriteToFile(content, input_file, 0600));
    ResolvConfEventHandler::GetDnsAddresses(input_file, &addresses);
  }

  ResolvConfEventHandler::AddressList addresses;
};

namespace {
const char *kV6 = "2001:0db8:0000:0042:0000:8a2e:0370:7334";
}

TEST_F(T_ResolvConfEventHandler, IPv4_Only) {
  // Only the first line counts: memeserver is no keyword, and 192.168.01 has three parts instead
  // of four.
  TestWithContent(
      "nameserver 127.0.0.1\nmemeserver 10.0.0.7\nnameserver 192.168.01\n");
  ASSERT_EQ(1U, addresses.size());
  EXPECT_EQ(4, addresses[0].first);
  EXPECT_EQ("127.0.0.1", addresses[0].second);
}

TEST_F(T_ResolvConfEventHandler, IPv6_Only) {
  // The address after the memeserver line lacks a colon and so has seven groups; the short form
  // ::1 yields no entry either.
  TestWithContent(std::string("nameserver ") + kV6 + "\nmemeserver " + kV6 +
                  "\nnameserver 2001:0db8:0000:0042:0000:8a2e:03707334\n"
                  "nameserver ::1\n");
  ASSERT_EQ(1U, addresses.size());
  EXPECT_EQ(6, addresses[0].first);
  EXPECT_EQ(kV6, addresses[0].second);
}

TEST_F(T_ResolvConfEventHandler, IPv4_and_IPv6) {
  TestWithContent(std::string("nameserver 127.0.0.1\nnameserver ") + kV6 +
                  "\nnameserver 192.168.0.1\nmemeserver 10.0.0.7\n");
  EXPECT_EQ(3U, addresses.size());
}

TEST_F(T_ResolvConfEventHandler, Rubbish) {
  TestWithContent(
      "This is not supposedto be a proper resolv.confinstead I wrote a Haiku");
  EXPECT_TRUE(addresses.empty());
}

TEST_F(T_ResolvConfEventHandler, SetDnsAddress) {
  perf::Statistics statistics;
  download::DownloadManager v4(1, perf::StatisticsTemplate("v4", &statistics));
  download::DownloadManager v6(1, perf::StatisticsTemplate("v6", &statistics));
  v6.SetIpPreference(dns::kIpPreferV6);

  TestWithContent(std::string("nameserver ") + kV6 +
                  "\nnameserver 127.0.0.7\nnameserver 127.0.0.8\n");
  ResolvConfEventHandler::SetDnsAddress(&v4, addresses);
  ResolvConfEventHandler::SetDnsAddress(&v6, addresses);
  EXPECT_EQ("127.0.0.7", v4.GetDnsServer());
  EXPECT_EQ(kV6, v6.GetDnsServer());

  // Prose touches nothing.
  addresses.clear();
  TestWithContent("no servers here\n");
  ResolvConfEventHandler::SetDnsAddress(&v4, addresses);
  EXPECT_EQ("127.0.0.7", v4.GetDnsServer());

  // Four dot-separated parts that are no address: refused, old server kept.
  addresses.clear();
  TestWithContent("nameserver a.b.c.d\n");
  // The parser goes by shape and lets a.b.c.d through; the refusal comes later, when the address
  // is set.
  ASSERT_EQ(1U, addresses.size());
  ResolvConfEventHandler::SetDnsAddress(&v4, addresses);
  EXPECT_EQ("127.0.0.7", v4.GetDnsServer());

  // The handler applies the file to both managers and keeps watching.
  addresses.clear();
  const std::string path = GetCurrentWorkingDirectory() + "/resolv_handler";
  ASSERT_TRUE(SafeWriteToFile("nameserver 127.0.0.9\n", path, 0600));
  ResolvConfEventHandler handler(&v4, &v6);
  // Starts as true so that the false below proves Handle wrote it.
  bool clear_handler = true;
  EXPECT_TRUE(handler.Handle(path, file_watcher::kModified, &clear_handler));
  EXPECT_FALSE(clear_handler);
  EXPECT_EQ("127.0.0.9", v4.GetDnsServer());
  // The new file names no IPv6 server, so this manager keeps its earlier one.
  EXPECT_EQ(kV6, v6.GetDnsServer());
  unlink(path.c_str());
}
