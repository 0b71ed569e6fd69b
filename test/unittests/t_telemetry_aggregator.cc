/*
 * Tests the Influx telemetry aggregator from the text of its payloads to the UDP datagrams it
 * sends. The fixture holds a complete set of options and three counters; tests change the counters
 * and snapshot them into the aggregator's own map. The payload tests then call the builders
 * directly, with no thread running, while two further tests read real datagrams from a loopback
 * socket, one pushed by hand and one sent after Spawn. A delta payload compares the current
 * snapshot with the one in old_counters_, so the order of swap, snapshot, build and push matters.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelvo/options.h"
#include "kelvo/statistics.h"
#include "kelvo/telemetry_aggregator.h"
#include "kelvo/telemetry_aggregator_influx.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/string.h"
#include "test/common/wait.h"

namespace perf {

class T_TelemetryAggregator : public ::testing::Test {
 protected:
  // The options form a complete, valid Influx setup, so a test that wants a failure only has to
  // spoil one key. All counters start at zero, which keeps them out of the payload until a test
  // changes them.
  virtual void SetUp() {
    options_manager_.set_taint_environment(false);
    options_manager_.SetValue("KELVO_TELEMETRY_SEND", "ON");
    options_manager_.SetValue("KELVO_TELEMETRY_RATE", "5");
    options_manager_.SetValue("KELVO_INFLUX_HOST", "localhost");
    options_manager_.SetValue("KELVO_INFLUX_PORT", "8092");
    options_manager_.SetValue("KELVO_INFLUX_METRIC_NAME", "influx_test");
    options_manager_.SetValue("KELVO_TELEMETRY_SEND", "ON");
    c1_ = statistics_.Register("test.c1", "test counter 1");
    ASSERT_TRUE(c1_ != NULL);
    c2_ = statistics_.Register("test.c2", "test counter 2");
    ASSERT_TRUE(c2_ != NULL);
    c3_ = statistics_.Register("test.c3", "test counter 3");
    ASSERT_TRUE(c3_ != NULL);
    fqrn_ = "mytestrepo";
  }

  // Drops the empty tokens that repeated blanks leave behind. erase() returns the element after
  // the removed one, so the iterator moves on only when a token is kept; advancing after an erase
  // too would skip a neighbour.
  void RemoveWhitespace(std::vector<std::string> *tokens) {
    for (std::vector<std::string>::iterator i = tokens->begin();
         i != tokens->end();) {
      if (Trim(*i).empty())
        i = tokens->erase(i);
      else
        ++i;
    }
  }

  // Checks a payload of header, optional fields and time stamp.
  void CheckPayload(const std::string &payload, const std::string &header,
                    const std::string &fields) {
    std::vector<std::string> tokens = SplitString(payload, ' ');
    RemoveWhitespace(&tokens);
    // Header and time stamp make two tokens, a field set makes a third. This works only while
    // header and fields contain no blanks themselves.
    const unsigned expected = fields.empty() ? 2 : 3;
    // Guards the token accesses below. A failed ASSERT_ returns from this helper only, so the
    // calling test carries on.
    ASSERT_EQ(expected, tokens.size()) << payload;
    EXPECT_EQ(header, tokens[0]);
    if (!fields.empty()) {
      EXPECT_EQ(fields, tokens[1]);
    }
    uint64_t stamp = 0;
    EXPECT_TRUE(String2Uint64Parse(tokens.back(), &stamp)) << payload;
    EXPECT_GT(stamp, 0U);
  }

  SimpleOptionsParser options_manager_;
  std::string fqrn_;
  Statistics statistics_;
  // Handed out by statistics_.Register(); the tests never delete them.
  Counter *c1_;
  Counter *c2_;
  Counter *c3_;
};


// With every counter at zero the field set disappears completely, and only header and time stamp
// remain.
TEST_F(T_TelemetryAggregator, EmptyCounters) {
  TelemetryAggregatorInflux aggregator(&statistics_, 10, &options_manager_,
                                       NULL, fqrn_);
  EXPECT_FALSE(aggregator.is_zombie_);
  statistics_.SnapshotCounters(&aggregator.counters_, &aggregator.timestamp_);
  CheckPayload(aggregator.MakePayload(),
               "influx_test_absolute,repo=" + fqrn_, "");
  EXPECT_EQ(0U, aggregator.old_counters_.size());
}


TEST_F(T_TelemetryAggregator, FailCreate) {
  struct Case {
    const char *key;
    const char *value;  // NULL: the key is removed
  };
  // Each case spoils one key of the valid setup. The ports 0 and 65536 lie just outside the usable
  // range 1 to 65535, "80x" has text after the number, and names under .invalid are reserved so
  // that they never resolve.
  const Case cases[] = {
      {"KELVO_INFLUX_HOST", NULL},
      {"KELVO_INFLUX_HOST", "h"},
      {"KELVO_INFLUX_PORT", NULL},
      {"KELVO_INFLUX_PORT", "0"},
      {"KELVO_INFLUX_PORT", "65536"},
      {"KELVO_INFLUX_PORT", "80x"},
      {"KELVO_INFLUX_METRIC_NAME", NULL},
      {"KELVO_INFLUX_HOST", "no-such-host.invalid"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // A fresh copy for each case keeps the damage from adding up and leaves options_manager_
    // intact for the successful Create() at the end.
    SimpleOptionsParser options(options_manager_);
    if (cases[i].value == NULL)
      options.UnsetValue(cases[i].key);
    else
      options.SetValue(cases[i].key, cases[i].value);
    // The same bad setup shows in two ways: a directly built object is marked as a zombie, while
    // the factory returns NULL.
    TelemetryAggregatorInflux aggregator(&statistics_, 10, &options, NULL,
                                         fqrn_);
    EXPECT_TRUE(aggregator.is_zombie_) << cases[i].key;
    EXPECT_TRUE(TelemetryAggregator::Create(&statistics_, 10, &options, NULL,
                                            fqrn_, kTelemetryInflux) == NULL)
        << cases[i].key;
  }
  // The unspoiled options must work; otherwise the failures above would prove nothing about the
  // single keys.
  UniquePtr<TelemetryAggregator> aggregator(TelemetryAggregator::Create(
      &statistics_, 10, &options_manager_, NULL, fqrn_, kTelemetryInflux));
  EXPECT_TRUE(aggregator.IsValid());
}


// Extra tags are appended to the header after the repo tag, extra fields go into the field set. As
// the counters are all zero, the extra field stands there alone.
TEST_F(T_TelemetryAggregator, ExtraFields_Tags) {
  options_manager_.SetValue("KELVO_INFLUX_EXTRA_TAGS", "test_tag=1");
  options_manager_.SetValue("KELVO_INFLUX_EXTRA_FIELDS", "test_field=5");
  TelemetryAggregatorInflux aggregator(&statistics_, 10, &options_manager_,
                                       NULL, fqrn_);
  EXPECT_FALSE(aggregator.is_zombie_);
  statistics_.SnapshotCounters(&aggregator.counters_, &aggregator.timestamp_);
  CheckPayload(aggregator.MakePayload(),
               "influx_test_absolute,repo=" + fqrn_ + ",test_tag=1",
               "test_field=5");
  EXPECT_EQ(0U, aggregator.old_counters_.size());
}


TEST_F(T_TelemetryAggregator, UpdateCounters_WithExtraFields_Tags) {
  options_manager_.SetValue("KELVO_INFLUX_EXTRA_TAGS", "test_tag=1");
  options_manager_.SetValue("KELVO_INFLUX_EXTRA_FIELDS", "test_field=5");
  TelemetryAggregatorInflux aggregator(&statistics_, 10, &options_manager_,
                                       NULL, fqrn_);
  EXPECT_FALSE(aggregator.is_zombie_);
  const std::string header_abs =
      "influx_test_absolute,repo=" + fqrn_ + ",test_tag=1";
  const std::string header_delta =
      "influx_test_delta,repo=" + fqrn_ + ",test_tag=1";

  statistics_.SnapshotCounters(&aggregator.counters_, &aggregator.timestamp_);
  CheckPayload(aggregator.MakePayload(), header_abs, "test_field=5");
  EXPECT_EQ(0U, aggregator.old_counters_.size());

  struct Stage {
    int64_t add1, add2, add3;
    const char *absolute;
    const char *delta;
  };
  // Additions accumulate, so test.c3 runs through 10, 15 and 0. A counter that is zero now is left
  // out of both payloads even if it has changed, hence the empty delta of the last stage. A
  // nonzero counter without a change is kept, as test.c1=0 in the second stage. Extra fields
  // appear only in the absolute payload.
  const Stage stages[] = {
      {1, 0, 10, "test.c1=1,test.c3=10,test_field=5", "test.c1=1,test.c3=10"},
      {0, 1, 5, "test.c1=1,test.c2=1,test.c3=15,test_field=5",
       "test.c1=0,test.c2=1,test.c3=5"},
      {-1, -1, -15, "test_field=5", ""},
  };
  for (unsigned i = 0; i < sizeof(stages) / sizeof(stages[0]); ++i) {
    c1_->Xadd(stages[i].add1);
    c2_->Xadd(stages[i].add2);
    c3_->Xadd(stages[i].add3);
    // The previous snapshot becomes the baseline before the new one is taken; in the other order
    // the payloads would treat old values as current. The all-zero snapshot from above serves the
    // first stage, the second gives 15 - 10 = 5 for test.c3.
    aggregator.counters_.swap(aggregator.old_counters_);
    statistics_.SnapshotCounters(&aggregator.counters_,
                                 &aggregator.timestamp_);
    CheckPayload(aggregator.MakePayload(), header_abs, stages[i].absolute);
    CheckPayload(aggregator.MakeDeltaPayload(), header_delta,
                 stages[i].delta);
  }
}


namespace {

// A UDP socket on 127.0.0.1 with a port of the kernel's choice.
class UdpReceiver {
 public:
  // If bind() fails, port_ stays 0, which the tests check before they use the receiver.
  UdpReceiver() : fd_(socket(AF_INET, SOCK_DGRAM, 0)), port_(0) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
      return;
    socklen_t len = sizeof(addr);
    // Port 0 lets the kernel choose, so the real number has to be read back after bind(), in
    // network byte order.
    getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~UdpReceiver() { close(fd_); }
  int port() const { return port_; }

  // One datagram, or false after timeout_ms without one.
  bool Receive(unsigned timeout_ms, std::string *datagram) {
    struct pollfd pfd;
    pfd.fd = fd_;
    pfd.events = POLLIN;
    // poll() gives 0 on a timeout and -1 on an error; both count as no datagram.
    if (poll(&pfd, 1, timeout_ms) != 1) return false;
    // Larger than any UDP payload over IPv4, so a datagram is never cut off.
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n < 0) return false;
    // The buffer has no terminating zero, the length comes from recv().
    datagram->assign(buf, n);
    return true;
  }

 private:
  int fd_;
  int port_;
};

}  // anonymous namespace


TEST_F(T_TelemetryAggregator, PushMetrics) {
  UdpReceiver receiver;
  ASSERT_GT(receiver.port(), 0);
  // The receiver is bound to the IPv4 loopback address only, whereas the name localhost may also
  // resolve to IPv6.
  options_manager_.SetValue("KELVO_INFLUX_HOST", "127.0.0.1");
  options_manager_.SetValue("KELVO_INFLUX_PORT",
                            StringifyInt(receiver.port()));
  TelemetryAggregatorInflux aggregator(&statistics_, 10, &options_manager_,
                                       NULL, fqrn_);
  ASSERT_FALSE(aggregator.is_zombie_);

  c1_->Set(3);
  statistics_.SnapshotCounters(&aggregator.counters_, &aggregator.timestamp_);
  // Built before the push from the same snapshot and time stamp, so the text must match what is
  // sent.
  const std::string first = aggregator.MakePayload();
  aggregator.PushMetrics();
  std::string datagram;
  ASSERT_TRUE(receiver.Receive(test_wait::kMustHappenMs, &datagram));
  // The first push has no earlier snapshot to compare with and therefore carries no delta line.
  EXPECT_EQ(first + "\n", datagram);

  c1_->Set(5);
  statistics_.SnapshotCounters(&aggregator.counters_, &aggregator.timestamp_);
  const std::string absolute = aggregator.MakePayload();
  const std::string delta = aggregator.MakeDeltaPayload();
  // The first push left its snapshot as the baseline, so the delta is 5 - 3 = 2. The blanks on
  // both sides show that it is the only field.
  EXPECT_NE(std::string::npos, delta.find(" test.c1=2 "));
  aggregator.PushMetrics();
  ASSERT_TRUE(receiver.Receive(test_wait::kMustHappenMs, &datagram));
  // Both payloads travel in one datagram, each ended by a newline; the short wait below confirms
  // that no second one follows.
  EXPECT_EQ(absolute + "\n" + delta + "\n", datagram);
  EXPECT_FALSE(receiver.Receive(100, &datagram));
}


TEST_F(T_TelemetryAggregator, Spawn) {
  UdpReceiver receiver;
  ASSERT_GT(receiver.port(), 0);
  options_manager_.SetValue("KELVO_INFLUX_HOST", "127.0.0.1");
  options_manager_.SetValue("KELVO_INFLUX_PORT",
                            StringifyInt(receiver.port()));
  // Without a mount point the tracker counters are left alone
  Counter *tracker = statistics_.Register("inode_tracker.n_insert", "inserts");
  tracker->Set(42);
  c2_->Set(7);

  TelemetryAggregator *aggregator = TelemetryAggregator::Create(
      &statistics_, 1, &options_manager_, NULL, fqrn_, kTelemetryInflux);
  ASSERT_TRUE(aggregator != NULL);
  aggregator->Spawn();
  std::string datagram;
  // Does not abort the test on failure, so that the delete below still ends the aggregator before
  // the objects it uses go away.
  EXPECT_TRUE(receiver.Receive(test_wait::kMustHappenMs, &datagram));
  // Position 0 makes this a prefix check. Fields come sorted by name, and the blank after the 7
  // rules out further ones: test.c1 and test.c3 are zero.
  EXPECT_EQ(0U, datagram.find("influx_test_absolute,repo=" + fqrn_ +
                              " inode_tracker.n_insert=42,test.c2=7 "))
      << datagram;
  const uint64_t start = platform_monotonic_time_ns();
  delete aggregator;
  // Nanoseconds: the destructor of a spawned aggregator has to return within half a second.
  EXPECT_LT(platform_monotonic_time_ns() - start, 500U * 1000 * 1000);
  EXPECT_EQ(42, tracker->Get());
}


TEST_F(T_TelemetryAggregator, NeverSpawned) {
  // Destroying an unstarted aggregator touches no thread and no pipe
  UniquePtr<TelemetryAggregator> aggregator(TelemetryAggregator::Create(
      &statistics_, 1, &options_manager_, NULL, fqrn_, kTelemetryInflux));
  ASSERT_TRUE(aggregator.IsValid());
}

}  // namespace perf
