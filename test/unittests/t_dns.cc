/*
 * Checks the URL helpers, the host records and the resolvers built on a common base class.
 * DummyResolver feeds canned answers into that base class, so address filtering, TTL limits and
 * throttling are tested without a network. The fixture makes two c-ares resolvers and one
 * hosts-file resolver for each test; hosts-file tests first rewrite the fixture's temporary file
 * with CreateHostfile and then resolve. Tests that need a name server begin with REQUIRE_TEST_DNS
 * and take their expected addresses from the root hints file through R(). Log messages are
 * collected in a static vector while the alternative log function is installed.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "kelvo/network/dns.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace dns {

namespace {

// The tests that query real name servers run inside the private network
// namespace of scripts/test, whose DNS server serves the root-server zone
// from the root hints file and answers NXDOMAIN for everything else.
bool HaveTestDns() { return getenv("KELVO_TEST_NETNS") != NULL; }

// This has to be a macro: GTEST_SKIP and ASSERT_FALSE return from the function they stand in, and
// from a helper function the test body would simply go on. Without the test network the test is
// skipped, but with it an unreadable hints file is a failure, seen by the empty name of the first
// record.
#define REQUIRE_TEST_DNS()                                                   \
  do {                                                                       \
    if (!HaveTestDns())                                                      \
      GTEST_SKIP() << "needs the local DNS server that scripts/test starts"; \
    ASSERT_FALSE(R(1).name.empty()) << "root hints file unreadable";         \
  } while (0)

// Empty strings mean that the hints file gave no such value.
struct RootServer {
  std::string name;
  std::string ipv4;
  std::string ipv6;  // in brackets
};

// The thirteen root servers, a to m, with their addresses from the hints file
// that the test DNS server also serves.
const std::vector<RootServer> &RootServers() {
  // Filled on the first call and kept until the process ends, so the references handed out stay
  // valid. A file that could not be opened is not tried again.
  static std::vector<RootServer> *servers = NULL;
  if (servers != NULL) return *servers;
  // The thirteen records exist before the file is opened, so R() can index them even if reading
  // fails; their names are then empty.
  servers = new std::vector<RootServer>(13);
  const char *env = getenv("KELVO_TEST_ROOT_HINTS");
  const std::string path = (env != NULL) ? env : "/usr/share/dns/root.hints";
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) return *servers;
  std::string line;
  while (GetLineFile(f, &line)) {
    if (line.empty() || line[0] == ';') continue;
    std::vector<std::string> fields;
    // Columns may be padded with several blanks, which yield empty pieces when splitting at each
    // one. Dropping these leaves the real columns at fixed positions.
    std::vector<std::string> raw = SplitString(line, ' ');
    for (unsigned i = 0; i < raw.size(); ++i) {
      const std::string field = Trim(raw[i], true);
      if (!field.empty()) fields.push_back(field);
    }
    // An address line has four columns: name, TTL, record type and address. The NS lines of the
    // root zone have four as well, but their name is a single dot and fails the length check
    // below.
    if (fields.size() != 4) continue;
    std::string name = fields[0];
    // The hints file may spell names in upper case; the index below and the later comparisons with
    // resolved names need lower case.
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    if (name.size() < 3 || name[1] != '.') continue;
    // The letter selects the record: a gives 0 and m gives 12, while anything outside that range
    // is passed over.
    const int index = name[0] - 'a';
    if (index < 0 || index >= 13) continue;
    // Resolved host names are reported without the final dot, so it is dropped here to make them
    // comparable.
    if (name[name.size() - 1] == '.') name.resize(name.size() - 1);
    (*servers)[index].name = name;
    // The A and AAAA records of a server are separate lines that end up in the same record. IPv6
    // addresses get brackets because the resolvers return them that way.
    if (fields[2] == "A") (*servers)[index].ipv4 = fields[3];
    if (fields[2] == "AAAA") (*servers)[index].ipv6 = "[" + fields[3] + "]";
  }
  fclose(f);
  return *servers;
}

// Counts from 1, so R(1) is server a and R(13) is server m; i must stay within that range.
const RootServer &R(unsigned i) { return RootServers()[i - 1]; }
// The test server knows the names in the first domain and denies those in the second, so together
// they make a search list with a miss and a hit.
const char *kRootDomain = "root-servers.net";
const char *kExampleDomain = "example.com";
const char *kAbsentName = "does-not-exist.example.com";
const char *kAbsentRootName = "zz.root-servers.net";

}  // anonymous namespace

class T_Dns : public ::testing::Test {
 protected:
  // Keeps its own copy of the text, so a record stays usable after the logger's buffer is gone.
  struct LogMessage {
    LogMessage(LogSource s, int m, std::string msg)
        : source(s), mask(m), message(msg) {}
    bool operator==(const LogMessage &other) const {
      return source == other.source && mask == other.mask &&
             message == other.message;
    }
    LogSource source;
    int mask;
    std::string message;
  };

  // Static because the logger takes a plain function without an object, which is also why the
  // message list is static.
  static void TDnsAltLogFunc(const LogSource source, const int mask,
                             const char *msg) {
    g_log_messages.push_back(LogMessage(source, mask, msg));
  }

  // Source, mask and text must all be equal. A message logged with kLogDebug | kLogSyslogWarn is
  // not found when asking for kLogSyslogWarn alone.
  static bool Logged(LogSource source, int mask, const std::string &msg) {
    return std::find(g_log_messages.begin(), g_log_messages.end(),
                     LogMessage(source, mask, msg)) != g_log_messages.end();
  }

  // A failed ASSERT leaves SetUp early, so the members need defined values for the destructor to
  // work on.
  T_Dns()
      : default_resolver(NULL),
        ipv4_resolver(NULL),
        hostfile_resolver(NULL),
        fhostfile(NULL) {}

  virtual ~T_Dns() {
    delete default_resolver;
    delete ipv4_resolver;
    delete hostfile_resolver;
    if (fhostfile) fclose(fhostfile);
    if (!hostfile.empty()) unlink(hostfile.c_str());
  }

  // The arguments of Create are the IPv4-only switch, the number of retries and the timeout in
  // milliseconds.
  virtual void SetUp() {
    default_resolver = CaresResolver::Create(false, 1, 2000);
    ASSERT_TRUE(default_resolver);
    ipv4_resolver = CaresResolver::Create(true, 1, 2000);
    ASSERT_TRUE(ipv4_resolver);
    // The file has to exist before the hosts-file resolver is made, since Create returns NULL for
    // a file it cannot read. It is still empty at that point.
    fhostfile = CreateTempFile("./kelvo_ut_dns", 0600, "w", &hostfile);
    ASSERT_TRUE(fhostfile);
    hostfile_resolver = HostfileResolver::Create(hostfile, false);
    ASSERT_TRUE(hostfile_resolver);
  }

  // Keeps the variable from leaking into the next test. TearDown also runs after a failed ASSERT
  // in the test body, and removing a variable that is not set succeeds.
  virtual void TearDown() { ASSERT_EQ(0, unsetenv("HOST_ALIASES")); }

  // Replaces the content of the file in place, so the resolver made in SetUp keeps looking at the
  // same file. It can be called several times in a test.
  void CreateHostfile(const std::string &content) {
    ASSERT_EQ(0, ftruncate(fileno(fhostfile), 0));
    // Truncating does not move the stream position; without this, a second call would write at the
    // old offset and leave a gap of zero bytes in front.
    rewind(fhostfile);
    // Goes by the length of the string, so embedded zero bytes reach the file too.
    for (unsigned i = 0; i < content.size(); ++i)
      ASSERT_EQ(1U, fwrite(&content[i], 1, 1, fhostfile));
    // The stream stays open, so the text must be pushed out of its buffer before the resolver can
    // read it.
    fflush(fhostfile);
  }

  // Nothing empties this list between tests of the same process, so a check should look for text
  // specific to its own test.
  static std::vector<LogMessage> g_log_messages;

  CaresResolver *default_resolver;
  CaresResolver *ipv4_resolver;
  HostfileResolver *hostfile_resolver;
  FILE *fhostfile;
  std::string hostfile;
};

std::vector<T_Dns::LogMessage> T_Dns::g_log_messages;

// The host resolved to fqdn with at most the given address per family; an
// empty address stands for none of that family.
static void ExpectResolvedName(const Host &host, const std::string &fqdn,
                               const std::string &ipv4,
                               const std::string &ipv6) {
  std::set<std::string> ipv4_addresses = host.ipv4_addresses();
  if (!ipv4.empty()) {
    EXPECT_TRUE(host.HasIpv4());
    // Has to be an ASSERT: the next line dereferences begin(), which is not allowed for an empty
    // set.
    ASSERT_EQ(1U, ipv4_addresses.size());
    EXPECT_EQ(ipv4, *ipv4_addresses.begin());
  } else {
    EXPECT_FALSE(host.HasIpv4());
    EXPECT_EQ(0U, ipv4_addresses.size());
  }
  if (!ipv6.empty()) {
    EXPECT_TRUE(host.HasIpv6());
    std::set<std::string> ipv6_addresses = host.ipv6_addresses();
    ASSERT_EQ(1U, ipv6_addresses.size());
    EXPECT_EQ(ipv6, *ipv6_addresses.begin());
  } else {
    EXPECT_FALSE(host.HasIpv6());
    EXPECT_EQ(0U, host.ipv6_addresses().size());
  }
  // The name is the completed one. After a lookup of a short label through a search domain it
  // differs from what was asked.
  EXPECT_EQ(fqdn, host.name());
}

// Canned raw answers in place of a name server.
class DummyResolver : public Resolver {
 public:
  DummyResolver() : Resolver(false, 0, 2000) {}
  virtual ~DummyResolver() {}
  virtual bool SetResolvers(const std::vector<std::string> &) { return false; }
  virtual bool SetSearchDomains(const std::vector<std::string> &) {
    return false;
  }
  virtual void SetSystemResolvers() {}
  virtual void SetSystemSearchDomains() {}

 protected:
  // The vectors run parallel to names and already have their full length, so results are assigned
  // by index. Entries marked in skip are settled elsewhere and must not be touched. A name without
  // a branch of its own, such as "empty", reports kFailOk with no addresses, which the base class
  // has to turn into a failure.
  virtual void DoResolve(const std::vector<std::string> &names,
                         const std::vector<bool> &skip,
                         std::vector<std::vector<std::string> > *ipv4_addresses,
                         std::vector<std::vector<std::string> > *ipv6_addresses,
                         std::vector<Failures> *failures,
                         std::vector<unsigned> *ttls,
                         std::vector<std::string> *fqdns) {
    for (unsigned i = 0; i < names.size(); ++i) {
      if (skip[i]) continue;
      (*ttls)[i] = 600;
      (*fqdns)[i] = names[i];
      std::vector<std::string> *v4 = &(*ipv4_addresses)[i];
      std::vector<std::string> *v6 = &(*ipv6_addresses)[i];
      const std::string &name = names[i];
      // Raw IPv6 answers carry no brackets; the base class adds them.
      const std::string l1 = "0000:0000:0000:0000:0000:0000:0000:0001";
      if (name == "normal" || name == "ipv4") {
        v4->push_back("127.0.0.1");
        v4->push_back("127.0.0.2");
      }
      if (name == "normal" || name == "ipv6") {
        v6->push_back(l1);
        // The mix of a lower-case and an upper-case hex digit must be accepted.
        v6->push_back("0000:0000:0000:0000:0000:0000:0000:a00F");
      }
      if (name == "bad-ipv4") {
        // Only the last of the five is a well-formed address, so one of them has to survive the
        // filter in the base class.
        const char *bad[] = {"127.0.0.a", "127.0.0.12345", "127.0.0",
                             "abc127.0.0.1", "127.0.0.1"};
        v4->assign(bad, bad + 5);
      }
      if (name == "bad-ipv6") {
        // G is not a hex digit, so this one must be dropped while the next is kept.
        v6->push_back("0000:0000:0000:0000:0000:0000:0000:000G");
        v6->push_back(l1);
      }
      // 4294967295 is the largest value of a 32-bit unsigned number; together with 1 it tests both
      // ends of the allowed TTL range.
      if (name == "large-ttl" || name == "small-ttl") {
        v4->push_back("127.0.0.1");
        (*ttls)[i] = (name == "large-ttl") ? 4294967295U : 1;
      }
      if (name == "many") {
        for (unsigned j = 1; j <= 4; ++j) {
          v4->push_back("127.0.0." + StringifyInt(j));
          v6->push_back("0000:0000:0000:0000:0000:0000:0000:000" +
                        StringifyInt(j));
        }
      }
      (*failures)[i] = (name == "timeout") ? kFailTimeout : kFailOk;
    }
  }
};

//------------------------------------------------------------------------------
// URL helpers

TEST_F(T_Dns, ExtractHost) {
  // A host is found only after "://", so a bare "localhost" gives an empty string. Brackets stay
  // part of the host, and an unclosed one gives no host. User and password end at the @ before the
  // path; the one in /p@th belongs to the path.
  const char *cases[][2] = {
    {"http://localhost:3128", "localhost"},
    {"http://abc.xyz:3128", "abc.xyz"},
    {"http://localhost/foo", "localhost"},
    {"http://abc.xyz/foo", "abc.xyz"},
    {"http://abc.xyz/", "abc.xyz"},
    {"http://abc.xyz:3128/", "abc.xyz"},
    {"http://abc.xyz:3128/foo/bar", "abc.xyz"},
    {"http://localhost", "localhost"},
    {"http://127.0.0.1", "127.0.0.1"},
    {"http://[::1]", "[::1]"},
    {"http://[::1]:3128", "[::1]"},
    {"http://[::1]:3128/", "[::1]"},
    {"http://[::1]/foo", "[::1]"},
    {"http://[::1]/", "[::1]"},
    {"", ""},
    {"localhost", ""},
    {"http:/", ""},
    {"http://", ""},
    {"http://:", ""},
    {"http://[", ""},
    {"http://[]", "[]"},
    {"http://user:pw@localhost:3128", "localhost"},
    {"http://user:pw@[::1]:3128", "[::1]"},
    {"http://user:pw@localhost/path", "localhost"},
    {"http://user:pw@localhost/p@th", "localhost"},
    {"http://user:pw@", ""},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(std::string(cases[i][1]), ExtractHost(cases[i][0])) << cases[i][0];
}

TEST_F(T_Dns, ExtractPort) {
  // Each of the 5 prefixes is combined with each of the 8 suffixes. The last two prefixes lack a
  // scheme or a host, so no suffix can give them a port.
  const char *prefixes[] = {"http://localhost", "http://127.0.0.1",
                            "http://[::1]", "localhost", "http://"};
  const char *suffixes[] = {":8", ":3128", ":80/foo", "/foo:80", "",
                            ":", ":/", ":port"};
  // Expected ports for the first three prefixes, in the order of the suffixes. A number after the
  // path, as in /foo:80, is no port, nor is a text such as "port".
  const char *with_host[] = {"8", "3128", "80", "", "", "", "", ""};
  for (unsigned p = 0; p < 5; ++p) {
    for (unsigned s = 0; s < 8; ++s) {
      const std::string url = std::string(prefixes[p]) + suffixes[s];
      const std::string expected = (p < 3) ? with_host[s] : "";
      EXPECT_EQ(expected, ExtractPort(url)) << url;
    }
  }
  // Empty brackets count as a host and allow a port, whereas an unclosed bracket does not.
  const char *cases[][2] = {
    {"", ""}, {"http:/", ""}, {"http:/:80", ""}, {"http://[", ""},
    {"http://[:80", ""}, {"http://[]", ""}, {"http://[]:80", "80"},
    {"http://[]:port", ""},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(std::string(cases[i][1]), ExtractPort(cases[i][0])) << cases[i][0];
}

TEST_F(T_Dns, RewriteUrl) {
  const char *cases[][3] = {
    {"http://localhost:3128", "127.0.0.1", "http://127.0.0.1:3128"},
    {"http://localhost:3128", "[::1]", "http://[::1]:3128"},
    {"http://localhost/foo", "127.0.0.1", "http://127.0.0.1/foo"},
    {"http://localhost", "127.0.0.1", "http://127.0.0.1"},
    {"http://127.0.0.1", "127.0.0.1", "http://127.0.0.1"},
    {"http://[::1]", "127.0.0.1", "http://127.0.0.1"},
    {"http://[::1]:3128", "127.0.0.1", "http://127.0.0.1:3128"},
    {"http://[::1:3128", "127.0.0.1", "http://[::1:3128"},
    {"http://[::1", "127.0.0.1", "http://[::1"},
    {"", "127.0.0.1", ""},
    {"", "", ""},
    {"http://localhost:3128", "", "http://:3128"},
    {"http", "127.0.0.1", "http"},
    {"http:/", "127.0.0.1", "http:/"},
    {"http://", "127.0.0.1", "http://"},
    {"http://:", "127.0.0.1", "http://:"},
    {"http:///", "127.0.0.1", "http:///"},
    {"http://[", "127.0.0.1", "http://["},
    {"http://[]", "127.0.0.1", "http://127.0.0.1"},
    {"file:///foo/bar", "127.0.0.1", "file:///foo/bar"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(std::string(cases[i][2]), RewriteUrl(cases[i][0], cases[i][1]))
        << cases[i][0] << " with " << cases[i][1];
  }
}

TEST_F(T_Dns, StripIp) {
  // The brackets are removed only as a pair; a string with just one of them is left as it is.
  const char *cases[][2] = {
    {"[::1]", "::1"}, {"127.0.0.1", "127.0.0.1"}, {"[]", ""}, {"", ""},
    {"[", "["}, {"]", "]"}, {"[::1", "[::1"}, {"::1", "::1"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(std::string(cases[i][1]), StripIp(cases[i][0])) << cases[i][0];
}

TEST_F(T_Dns, AddDefaultScheme) {
  const char *cases[][2] = {
    {"[::1]", "http://[::1]"},
    {"http:/", "http://http:/"},
    {"http://localhost", "http://localhost"},
    {"https://abc.def.xyz:3128", "https://abc.def.xyz:3128"},
    {"", ""},
    {"DIRECT", "DIRECT"},
    {"direct", "http://direct"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i)
    EXPECT_EQ(std::string(cases[i][1]), AddDefaultScheme(cases[i][0]));
}

//------------------------------------------------------------------------------
// Host records and the generic part of the resolver

TEST_F(T_Dns, Host) {
  Host host;
  Host host2;
  // A copy keeps the id of its source, while each newly made host gets one of its own.
  Host host3(host);
  EXPECT_EQ(host.id(), host3.id());
  EXPECT_NE(host.id(), host2.id());
  EXPECT_EQ(kFailNotYetResolved, host.status());
  EXPECT_FALSE(host.IsValid());
  EXPECT_FALSE(host.IsEquivalent(host2));
  // Hosts that are not yet resolved are not equivalent, not even to their own copy.
  EXPECT_FALSE(host.IsEquivalent(host3));
}

TEST_F(T_Dns, HostEquivalent) {
  Host host;
  Host host2;
  // From here on the fields are set directly. Equivalence covers name, status and both address
  // sets but not the deadline, which differs on purpose of the check: 1 against 2. Each comparison
  // is made in both directions to show that it is symmetric.
  host.name_ = host2.name_ = "name";
  host.status_ = host2.status_ = kFailOk;
  host.deadline_ = 1;
  host2.deadline_ = 2;
  EXPECT_TRUE(host.IsEquivalent(host2));
  EXPECT_TRUE(host2.IsEquivalent(host));

  host2.status_ = kFailOther;
  EXPECT_FALSE(host.IsEquivalent(host2));
  EXPECT_FALSE(host2.IsEquivalent(host));

  host2.status_ = kFailOk;
  host.ipv4_addresses_.insert("10.0.0.1");
  host.ipv4_addresses_.insert("10.0.0.2");
  // Inserted in reverse order, which must not matter.
  host2.ipv4_addresses_.insert("10.0.0.2");
  host2.ipv4_addresses_.insert("10.0.0.1");
  EXPECT_TRUE(host.IsEquivalent(host2));
  EXPECT_TRUE(host2.IsEquivalent(host));

  host.ipv4_addresses_.insert("10.0.0.3");
  EXPECT_FALSE(host.IsEquivalent(host2));
  EXPECT_FALSE(host2.IsEquivalent(host));
  host2.ipv4_addresses_.insert("10.0.0.3");
  EXPECT_TRUE(host.IsEquivalent(host2));
  EXPECT_TRUE(host2.IsEquivalent(host));

  EXPECT_FALSE(host.HasIpv6());
  EXPECT_FALSE(host2.HasIpv6());
  host.ipv6_addresses_.insert("[::1]");
  EXPECT_FALSE(host.IsEquivalent(host2));
  EXPECT_FALSE(host2.IsEquivalent(host));
  host2.ipv6_addresses_.insert("[::1]");
  EXPECT_TRUE(host.IsEquivalent(host2));
  EXPECT_TRUE(host2.IsEquivalent(host));

  // Both sets now hold two addresses, so comparing sizes alone would miss the difference.
  host.ipv6_addresses_.insert("[::2]");
  host2.ipv6_addresses_.insert("[::3]");
  EXPECT_FALSE(host.IsEquivalent(host2));
  EXPECT_FALSE(host2.IsEquivalent(host));
}

TEST_F(T_Dns, HostExpired) {
  Host host;
  host.name_ = "name";
  // Expiry goes by the deadline alone: a failed and a successful host behave the same, expired
  // with deadline 0 and not expired ten seconds ahead.
  host.status_ = kFailOther;
  host.deadline_ = 0;
  EXPECT_TRUE(host.IsExpired());
  host.deadline_ = time(NULL) + 10;
  EXPECT_FALSE(host.IsExpired());
  host.ipv4_addresses_.insert("10.0.0.1");
  host.status_ = kFailOk;
  EXPECT_FALSE(host.IsExpired());
  host.deadline_ = 0;
  EXPECT_TRUE(host.IsExpired());
}

TEST_F(T_Dns, HostValid) {
  Host host;
  EXPECT_FALSE(host.IsValid());
  host.name_ = "name";
  host.status_ = kFailOther;
  EXPECT_FALSE(host.IsValid());
  host.ipv4_addresses_.insert("10.0.0.1");
  // An address and a good status are not enough; the host becomes valid only when the deadline
  // lies ahead.
  host.deadline_ = 0;
  host.status_ = kFailOk;
  EXPECT_FALSE(host.IsValid());
  host.deadline_ = time(NULL) + 10;
  EXPECT_TRUE(host.IsValid());
}

TEST_F(T_Dns, HostBestAddresses) {
  Host host;
  host.name_ = "name";
  host.status_ = kFailOk;
  host.deadline_ = time(NULL) + 10;
  host.ipv4_addresses_.insert("10.0.0.1");
  EXPECT_TRUE(host.IsValid());
  const IpPreference prefs[] = {kIpPreferSystem, kIpPreferV4, kIpPreferV6};
  // Rows are the states set up in the loop: IPv4 only, both families, IPv6 only. Columns follow
  // prefs. With both families present the system preference gives IPv4, and a preferred family
  // without addresses falls back to the other one.
  const char *expected[3][3] = {
    {"10.0.0.1", "10.0.0.1", "10.0.0.1"},
    {"10.0.0.1", "10.0.0.1", "[::1]"},
    {"[::1]", "[::1]", "[::1]"},
  };
  // The states build on each other: 1 adds an IPv6 address and 2 then removes the IPv4 ones, so
  // the order must be kept.
  for (unsigned state = 0; state < 3; ++state) {
    if (state == 1) host.ipv6_addresses_.insert("[::1]");
    if (state == 2) host.ipv4_addresses_.clear();
    for (unsigned p = 0; p < 3; ++p) {
      EXPECT_EQ(std::string(expected[state][p]),
                *host.ViewBestAddresses(prefs[p]).begin())
          << "state " << state << " preference " << p;
    }
  }
}

TEST_F(T_Dns, HostExtendDeadline) {
  Host host;
  host.name_ = "name";
  host.deadline_ = 10000;
  host.ipv4_addresses_.insert("10.0.0.1");
  host.ipv6_addresses_.insert("[::2]");
  host.status_ = kFailOk;
  // The result is a copy with a new id. Its deadline counts from the present, not from the old
  // value: now + 10 rather than 10000 + 10.
  Host host2 = Host::ExtendDeadline(host, 10);
  EXPECT_TRUE(host.IsEquivalent(host2));
  EXPECT_TRUE(host2.IsEquivalent(host));
  EXPECT_NE(host.id(), host2.id());
  // One second of leeway on each side covers a clock tick between the call and the check.
  EXPECT_GE(host2.deadline(), time(NULL) + 9);
  EXPECT_LE(host2.deadline(), time(NULL) + 11);
}

TEST_F(T_Dns, Resolver) {
  DummyResolver resolver;
  // Expected outcome after the base class has processed the raw answers. The malformed addresses
  // are left out of the counts, and "empty" becomes kFailNoAddress although DoResolve reported
  // success.
  struct {
    const char *name;
    Failures status;
    bool valid;
    unsigned n_ipv4;
    unsigned n_ipv6;
  } cases[] = {
    {"normal", kFailOk, true, 2, 2},
    {"ipv4", kFailOk, true, 2, 0},
    {"ipv6", kFailOk, true, 0, 2},
    {"bad-ipv4", kFailOk, true, 1, 0},
    {"bad-ipv6", kFailOk, true, 0, 1},
    {"timeout", kFailTimeout, false, 0, 0},
    {"empty", kFailNoAddress, false, 0, 0},
  };
  Host host;
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    host = resolver.Resolve(cases[i].name);
    EXPECT_EQ(cases[i].name, host.name());
    EXPECT_EQ(cases[i].status, host.status()) << cases[i].name;
    EXPECT_EQ(cases[i].valid, host.IsValid()) << cases[i].name;
    // Addresses are compared only for hosts that resolved.
    if (!cases[i].valid) continue;
    EXPECT_EQ(cases[i].n_ipv4 > 0, host.HasIpv4()) << cases[i].name;
    EXPECT_EQ(cases[i].n_ipv6 > 0, host.HasIpv6()) << cases[i].name;
    EXPECT_EQ(cases[i].n_ipv4, host.ipv4_addresses().size()) << cases[i].name;
    EXPECT_EQ(cases[i].n_ipv6, host.ipv6_addresses().size()) << cases[i].name;
  }
  // The counts do not show which address survived, so this looks at the one that is left. For IPv6
  // it also shows the added brackets.
  host = resolver.Resolve("bad-ipv4");
  EXPECT_EQ("127.0.0.1", *host.ipv4_addresses().begin());
  host = resolver.Resolve("bad-ipv6");
  EXPECT_EQ("[0000:0000:0000:0000:0000:0000:0000:0001]",
            *host.ipv6_addresses().begin());
}

TEST_F(T_Dns, ResolverTtlRange) {
  DummyResolver resolver;
  // For a lower bound the time is taken before the lookup and for an upper bound after it. The
  // other way round, a clock tick in between could fail a correct deadline.
  time_t now = time(NULL);
  Host host = resolver.Resolve("small-ttl");
  EXPECT_GE(host.deadline(), now + static_cast<time_t>(Resolver::kDefaultMinTtl));
  host = resolver.Resolve("large-ttl");
  now = time(NULL);
  EXPECT_LE(host.deadline(), now + static_cast<time_t>(Resolver::kDefaultMaxTtl));

  // With the range 3 to 17, a TTL of 1 is raised to 3 and one of 4294967295 is cut to 17.
  resolver.set_min_ttl(3);
  resolver.set_max_ttl(17);
  now = time(NULL);
  host = resolver.Resolve("small-ttl");
  EXPECT_GE(host.deadline(), now + 3);
  host = resolver.Resolve("large-ttl");
  now = time(NULL);
  EXPECT_LE(host.deadline(), now + 17);
}

TEST_F(T_Dns, ResolverIpAddresses) {
  DummyResolver resolver;
  // DummyResolver has no answer for literal addresses, so the result must come from the base
  // class, which uses the literal as name and as address.
  Host host = resolver.Resolve("127.0.0.1");
  ExpectResolvedName(host, "127.0.0.1", "127.0.0.1", "");
  host = resolver.Resolve("[::1]");
  ExpectResolvedName(host, "[::1]", "", "[::1]");
  // Brackets with nothing inside are not an address.
  host = resolver.Resolve("[]");
  EXPECT_FALSE(host.IsValid());
}

TEST_F(T_Dns, ResolverEmpty) {
  DummyResolver resolver;
  Host host = resolver.Resolve("");
  EXPECT_EQ(kFailInvalidHost, host.status());
}

TEST_F(T_Dns, ResolverManySlow) {
  DummyResolver resolver;
  // Without a throttle all four addresses of each family are kept. The limit of 2 applies to each
  // family separately, which leaves two and two.
  Host host = resolver.Resolve("many");
  EXPECT_TRUE(host.IsValid());
  EXPECT_EQ(4U, host.ipv4_addresses().size());
  EXPECT_EQ(4U, host.ipv6_addresses().size());
  resolver.set_throttle(2);
  Host host2 = resolver.Resolve("many");
  EXPECT_TRUE(host2.IsValid());
  EXPECT_EQ(2U, host2.ipv4_addresses().size());
  EXPECT_EQ(2U, host2.ipv6_addresses().size());
}

//------------------------------------------------------------------------------
// c-ares resolver

TEST_F(T_Dns, CaresResolverConstruct) {
  CaresResolver *resolver = CaresResolver::Create(false, 2, 2000);
  ASSERT_TRUE(resolver != NULL);
  EXPECT_EQ(2U, resolver->retries());
  delete resolver;
}

TEST_F(T_Dns, CaresResolverSimple) {
  REQUIRE_TEST_DNS();
  Host host = default_resolver->Resolve(R(1).name);
  ExpectResolvedName(host, R(1).name, R(1).ipv4, R(1).ipv6);
}

TEST_F(T_Dns, CaresResolverMany) {
  REQUIRE_TEST_DNS();
  std::vector<std::string> names;
  for (unsigned i = 1; i <= 13; ++i) names.push_back(R(i).name);
  // The literal address lands at index 13 and the absent name at index 14, behind the thirteen
  // servers at 0 to 12. Results must keep the order of the names, even when answers arrive in a
  // different order.
  names.push_back("127.0.0.1");
  names.push_back(kAbsentName);
  std::vector<Host> hosts;
  default_resolver->ResolveMany(names, &hosts);
  ASSERT_EQ(names.size(), hosts.size());
  for (unsigned i = 1; i <= 13; ++i)
    ExpectResolvedName(hosts[i - 1], R(i).name, R(i).ipv4, R(i).ipv6);
  ExpectResolvedName(hosts[13], "127.0.0.1", "127.0.0.1", "");
  EXPECT_TRUE(hosts[14].status() == kFailUnknownHost ||
              hosts[14].status() == kFailTimeout);
}

TEST_F(T_Dns, CaresResolverIpv4) {
  REQUIRE_TEST_DNS();
  Host host = ipv4_resolver->Resolve(R(1).name);
  // The server also has an IPv6 address in the hints file, but this resolver must not return it.
  ExpectResolvedName(host, R(1).name, R(1).ipv4, "");
}

TEST_F(T_Dns, CaresResolverSameResult) {
  REQUIRE_TEST_DNS();
  Host host = default_resolver->Resolve(R(1).name);
  Host host2 = default_resolver->Resolve(R(1).name);
  EXPECT_TRUE(host.IsEquivalent(host2));
  EXPECT_TRUE(host2.IsEquivalent(host));
}

TEST_F(T_Dns, CaresResolverFinalDot) {
  REQUIRE_TEST_DNS();
  Host host = default_resolver->Resolve(R(1).name);
  Host host2 = default_resolver->Resolve(R(1).name + ".");
  // Only the addresses are compared, which leaves open how the name with the dot is reported.
  EXPECT_EQ(host.ipv4_addresses(), host2.ipv4_addresses());
  EXPECT_EQ(host.ipv6_addresses(), host2.ipv6_addresses());
  // Two failed lookups would have equal, empty sets, so this makes sure that there was something
  // to compare.
  EXPECT_FALSE(host.ipv4_addresses().empty());
}

// A name that cannot be found may end in different ways depending on the configured servers, so
// each of these three counts as a failure.
static bool IsLookupFailure(Failures status) {
  return status == kFailUnknownHost || status == kFailTimeout ||
         status == kFailInvalidResolvers;
}

TEST_F(T_Dns, CaresResolverSearchDomainSlow) {
  REQUIRE_TEST_DNS();
  // The bare letters a and g, which resolve only when a search domain completes them.
  const std::string label1 = R(1).name.substr(0, 1);
  const std::string label7 = R(7).name.substr(0, 1);
  Host host = default_resolver->Resolve(label1);
  EXPECT_TRUE(IsLookupFailure(host.status())) << Code2Ascii(host.status());

  std::vector<std::string> domains;
  // The first domain has no such host, so the search must go on to the second one after a miss.
  domains.push_back(kExampleDomain);
  domains.push_back(kRootDomain);
  EXPECT_TRUE(default_resolver->SetSearchDomains(domains));
  host = default_resolver->Resolve(label1);
  ExpectResolvedName(host, R(1).name, R(1).ipv4, R(1).ipv6);
  host = default_resolver->Resolve(label7);
  ExpectResolvedName(host, R(7).name, R(7).ipv4, R(7).ipv6);

  // An empty list switches the search off again, and the label must fail as it did at first.
  domains.clear();
  EXPECT_TRUE(default_resolver->SetSearchDomains(domains));
  host = default_resolver->Resolve(label1);
  EXPECT_TRUE(IsLookupFailure(host.status())) << Code2Ascii(host.status());
}

// Compares settings only and sends no query, so it runs without the test network. It does need a
// nameserver line in the system configuration.
TEST_F(T_Dns, CaresResolverReadConfig) {
  FILE *f = fopen("/etc/resolv.conf", "r");
  ASSERT_TRUE(f != NULL);
  std::vector<std::string> expected;
  std::string line;
  while (GetLineFile(f, &line)) {
    std::vector<std::string> fields = SplitString(line, ' ');
    if (fields[0] != "nameserver" || fields.size() < 2) continue;
    // Builds the form that resolvers() uses: address, colon and port 53, with brackets around IPv6
    // addresses so that their own colons stay apart from the port.
    if (fields[1].find(':') != std::string::npos) {
      expected.push_back("[" + fields[1] + "]:53");
    } else {
      expected.push_back(fields[1] + ":53");
    }
  }
  fclose(f);
  const std::vector<std::string> resolvers = default_resolver->resolvers();
  EXPECT_FALSE(expected.empty());
  bool found = false;
  // One common entry is enough; the resolver need not have taken over every line.
  for (unsigned i = 0; i < expected.size() && !found; ++i) {
    found = std::find(resolvers.begin(), resolvers.end(), expected[i]) !=
            resolvers.end();
  }
  EXPECT_TRUE(found);
}

TEST_F(T_Dns, CaresResolverBadResolver) {
  REQUIRE_TEST_DNS();
  // The pointer owns the resolver, so it is freed even if one of the ASSERTs below ends the test
  // early.
  UniquePtr<CaresResolver> quick_resolver(CaresResolver::Create(false, 0, 100));
  ASSERT_TRUE(quick_resolver.IsValid());
  std::vector<std::string> bad;
  // A loopback address at which no answer is expected, so the lookup has to give up by itself.
  bad.push_back("127.0.0.2");
  ASSERT_TRUE(quick_resolver->SetResolvers(bad));
  const time_t before = time(NULL);
  Host host = quick_resolver->Resolve(R(1).name);
  const time_t after = time(NULL);
  EXPECT_TRUE(host.status() == kFailInvalidResolvers ||
              host.status() == kFailTimeout);
  // With no retries and 100 ms the lookup ends quickly. time() counts whole seconds, so even a
  // short wait can show up as a difference of 1.
  EXPECT_LE(after - before, 1);
}

TEST_F(T_Dns, CaresResolverTimeout) {
  REQUIRE_TEST_DNS();
  UniquePtr<CaresResolver> quick_resolver(CaresResolver::Create(false, 3, 256));
  ASSERT_TRUE(quick_resolver.IsValid());
  std::vector<std::string> bad;
  bad.push_back("127.0.0.2");
  ASSERT_TRUE(quick_resolver->SetResolvers(bad));
  // A monotonic clock is not affected when the system time is set during the wait.
  const uint64_t before = platform_monotonic_time();
  Host host = quick_resolver->Resolve(R(1).name);
  const uint64_t after = platform_monotonic_time();
  // With retries the timeout has to be the final result, so other failures are not accepted here.
  EXPECT_EQ(kFailTimeout, host.status());
  EXPECT_LE(after - before, 4U);
}

//------------------------------------------------------------------------------
// Hosts-file resolver

TEST_F(T_Dns, HostfileResolverConstruct) {
  // An empty path is valid and selects a default file; an explicit path that cannot be read gives
  // NULL.
  Resolver *resolver = HostfileResolver::Create("", false);
  ASSERT_TRUE(resolver != NULL);
  delete resolver;
  resolver = HostfileResolver::Create("/no/readable/file", false);
  EXPECT_EQ(NULL, resolver);
  delete resolver;
}

TEST_F(T_Dns, HostfileResolverSimple) {
  // The two lines for localhost add up to one host with an address of each family.
  CreateHostfile("127.0.0.1 localhost localhost.alias\n::1 localhost");
  Host host = hostfile_resolver->Resolve("localhost");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "localhost", "127.0.0.1", "[::1]");
  host = hostfile_resolver->Resolve("unknown");
  EXPECT_EQ(kFailUnknownHost, host.status());
}

TEST_F(T_Dns, HostfileResolverIpv4only) {
  // localhost has its IPv4 line first and localhost2 its IPv6 line, so the result must not depend
  // on which comes first.
  CreateHostfile(
      "127.0.0.1 localhost\n::1 localhost\n::2 localhost2\n"
      "127.0.0.2 localhost2\n");
  // The fixture's resolver handles both families, so this test needs its own one on the same file.
  Resolver *resolver = HostfileResolver::Create(hostfile, true);
  ASSERT_TRUE(resolver != NULL);
  Host host = resolver->Resolve("localhost");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "localhost", "127.0.0.1", "");
  host = resolver->Resolve("localhost2");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "localhost2", "127.0.0.2", "");
  delete resolver;
}

TEST_F(T_Dns, HostfileResolverHostaliasEnv) {
  CreateHostfile("127.0.0.1 kelvotestalias\n");
  // With no path and no HOST_ALIASES the resolver does not use the fixture's file: it knows
  // localhost but not the alias that only that file contains.
  Resolver *resolver = HostfileResolver::Create("", false);
  ASSERT_TRUE(resolver != NULL);
  EXPECT_EQ(kFailUnknownHost, resolver->Resolve("kelvotestalias").status());
  EXPECT_EQ(kFailOk, resolver->Resolve("localhost").status());
  delete resolver;

  ASSERT_EQ(0, setenv("HOST_ALIASES", hostfile.c_str(), 1));
  // The resolver is made again after the variable is set, and its empty path now leads to the
  // fixture's file.
  resolver = HostfileResolver::Create("", false);
  ASSERT_TRUE(resolver != NULL);
  Host host = resolver->Resolve("kelvotestalias");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "kelvotestalias", "127.0.0.1", "");
  delete resolver;
}

TEST_F(T_Dns, HostfileResolverRefreshedFile) {
  CreateHostfile("127.0.0.1 localhost\n");
  Host host = hostfile_resolver->Resolve("localhost");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "localhost", "127.0.0.1", "");

  // The existing resolver has to notice the new content on the next lookup. The old address must
  // be gone, not merged with the new one.
  CreateHostfile("127.0.0.2 localhost\n127.0.0.3 more\n");
  host = hostfile_resolver->Resolve("localhost");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "localhost", "127.0.0.2", "");
  host = hostfile_resolver->Resolve("more");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "more", "127.0.0.3", "");
}

TEST_F(T_Dns, HostfileResolverSkip) {
  CreateHostfile("127.0.0.1 localhost\n");
  // Mixes literals, duplicates, a known and an unknown name. The file has no entry for the
  // literals, so they must succeed without it, and the results must still line up with the names:
  // only index 5 fails.
  const char *names_raw[] = {"[::1]", "localhost", "127.0.0.1", "127.0.0.1",
                             "localhost", "unknown", "[::1]"};
  std::vector<std::string> names(names_raw, names_raw + 7);
  std::vector<Host> hosts;
  hostfile_resolver->ResolveMany(names, &hosts);
  ASSERT_EQ(7U, hosts.size());
  for (unsigned i = 0; i < 7; ++i) {
    EXPECT_EQ((i == 5) ? kFailUnknownHost : kFailOk, hosts[i].status())
        << names[i];
  }
}

TEST_F(T_Dns, HostfileResolverSearchDomains) {
  CreateHostfile(
      "127.0.0.1 localhost\n"
      "127.0.0.2 server.dom1127.0.0.3 server.dom server.dom2");
  Host host = hostfile_resolver->Resolve("localhost");
  ExpectResolvedName(host, "localhost", "127.0.0.1", "");
  // The final dot is accepted but does not show up in the reported name.
  host = hostfile_resolver->Resolve("localhost.");
  ExpectResolvedName(host, "localhost", "127.0.0.1", "");

  std::vector<std::string> domains;
  domains.push_back("dom0");
  domains.push_back("dom1");
  domains.push_back("dom2");
  EXPECT_TRUE(hostfile_resolver->SetSearchDomains(domains));
  // A final dot marks the name as complete, so no search domain is tried and it stays unknown.
  host = hostfile_resolver->Resolve("server.");
  EXPECT_EQ(kFailUnknownHost, host.status());
  // The file has neither server.dom0 nor server.dom1, so the search goes on to dom2, and the host
  // carries the completed name.
  host = hostfile_resolver->Resolve("server");
  ExpectResolvedName(host, "server.dom2", "127.0.0.2", "");
}

TEST_F(T_Dns, HostfileResolverEmptyFile) {
  // Nothing has been written since SetUp made the file, so an empty file must give an unknown host
  // rather than an error of its own.
  Host host = hostfile_resolver->Resolve("localhost");
  EXPECT_EQ(kFailUnknownHost, host.status());
}

TEST_F(T_Dns, HostfileResolverComment) {
  // A hash sign ends the line wherever it stands, even inside a word: "localh#ost" defines localh,
  // and "localhost2#" defines localhost2.
  CreateHostfile(
      "#127.0.0.1 localhost\n127.0.0.2 localhost\n127.0.0.3 localh#ost\n"
      "127.0.0.4 localhost2#\n");
  Host host = hostfile_resolver->Resolve("localhost");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "localhost", "127.0.0.2", "");
  host = hostfile_resolver->Resolve("localh");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "localh", "127.0.0.3", "");
  host = hostfile_resolver->Resolve("localhost2");
  EXPECT_EQ(kFailOk, host.status());
  ExpectResolvedName(host, "localhost2", "127.0.0.4", "");
}

TEST_F(T_Dns, HostfileResolverWhitespace) {
  // Covers blank lines, leading blanks, tabs as separators, trailing white space and a last line
  // without a newline.
  CreateHostfile(
      "127.0.0.1 localhost\n\n\n  127.0.0.2\tlocalhost2\n"
      "127.0.0.3   \tlocalhost3\t   ");
  const char *cases[][2] = {{"localhost", "127.0.0.1"},
                            {"localhost2", "127.0.0.2"},
                            {"localhost3", "127.0.0.3"}};
  for (unsigned i = 0; i < 3; ++i) {
    Host host = hostfile_resolver->Resolve(cases[i][0]);
    EXPECT_EQ(kFailOk, host.status());
    ExpectResolvedName(host, cases[i][0], cases[i][1], "");
  }
}

TEST_F(T_Dns, HostfileResolverMultipleAddresses) {
  CreateHostfile(
      "127.0.0.1 localhost\n127.0.0.2 localhost\n::1 localhost\n"
      "::2 localhost\n");
  Host host = hostfile_resolver->Resolve("localhost");
  EXPECT_EQ(kFailOk, host.status());
  // Several lines for one name add up. The sets are compared as a whole, so neither a missing nor
  // an additional address goes unnoticed, while the order in the file plays no role.
  std::set<std::string> ipv4;
  ipv4.insert("127.0.0.1");
  ipv4.insert("127.0.0.2");
  std::set<std::string> ipv6;
  ipv6.insert("[::1]");
  ipv6.insert("[::2]");
  EXPECT_EQ(ipv4, host.ipv4_addresses());
  EXPECT_EQ(ipv6, host.ipv6_addresses());
}

TEST_F(T_Dns, HostfileResolverBlankLines) {
  // Lines with blanks only or an indented comment must not stop the reading before the real entry.
  CreateHostfile("   \n  #comment\n\n\n127.0.0.1 localhost\n\n");
  Host host = hostfile_resolver->Resolve("localhost");
  EXPECT_EQ(kFailOk, host.status());
  std::set<std::string> ipv4;
  ipv4.insert("127.0.0.1");
  EXPECT_EQ(ipv4, host.ipv4_addresses());
}

TEST_F(T_Dns, HostfileResolverTooLong) {
  // From here on log messages go to the list that Logged() searches.
  SetAltLogFunc(TDnsAltLogFunc);
  std::string long_name = "localhost";
  // 9 characters plus 28 times 10 make 289, more than the 253 that a DNS name may have.
  for (unsigned i = 1; i < 29; ++i) long_name += ".localhost";
  ASSERT_EQ(289U, long_name.size());
  // The address is malformed, so the whole line is skipped and localhost stays unknown.
  const std::string bad_line =
      "ABCD:ABCD:ABCD:ABCD:ABCD:ABCD:192.168.158.1901 localhost";
  CreateHostfile(bad_line + "\n127.0.0.2 " + long_name + "\n");

  Host host = hostfile_resolver->Resolve("localhost");
  EXPECT_EQ(kFailUnknownHost, host.status());
  EXPECT_EQ(0U, host.ipv4_addresses().size());
  EXPECT_EQ(0U, host.ipv6_addresses().size());
  // The address on this line is fine, but the name is too long to be accepted and cannot be looked
  // up afterwards.
  host = hostfile_resolver->Resolve(long_name);
  EXPECT_EQ(kFailUnknownHost, host.status());
  EXPECT_EQ(0U, host.ipv4_addresses().size());
  EXPECT_EQ(0U, host.ipv6_addresses().size());

  // The message quotes the complete line, which is why bad_line and long_name are part of the
  // expected text.
  EXPECT_TRUE(Logged(kLogDns, kLogSyslogWarn,
                     "Skipping line in hosts file due to invalid IP address "
                     "format: " + bad_line));
  EXPECT_TRUE(Logged(kLogDns, kLogSyslogWarn,
                     "Skipping invalid (too long) hostname in hosts file on "
                     "line: 127.0.0.2 " + long_name));
  // Returns to the normal log output for the tests that follow.
  SetAltLogFunc(NULL);
}

TEST_F(T_Dns, HostfileResolverBadFormat) {
  SetAltLogFunc(TDnsAltLogFunc);
  // The length is given because the string would otherwise end at the zero byte after "abc".
  const std::string with_nul("abc\0def", 7);
  // The first line has an address but no name. On the second line "localhost" stands in the place
  // of the address and localhost2 is its name. The last name contains a zero byte.
  CreateHostfile("127.0.0.1\nlocalhost localhost2\n127.0.0.2 " + with_nul);
  EXPECT_EQ(kFailUnknownHost, hostfile_resolver->Resolve("localhost").status());
  // The name is found, but its address is rejected later by the base class, so the failure is a
  // missing address and not an unknown host.
  EXPECT_EQ(kFailNoAddress, hostfile_resolver->Resolve("localhost2").status());
  // The name in the file ends at the zero byte: the full string is unknown, while "abc" resolves.
  EXPECT_EQ(kFailUnknownHost, hostfile_resolver->Resolve(with_nul).status());
  EXPECT_EQ(kFailOk, hostfile_resolver->Resolve("abc").status());
  EXPECT_TRUE(Logged(kLogDns, kLogDebug | kLogSyslogWarn,
                     "host name localhost2 resolves to invalid IPv6 address "
                     "localhost"));
  SetAltLogFunc(NULL);
}

//------------------------------------------------------------------------------
// Hosts file and DNS combined

TEST_F(T_Dns, NormalResolverConstruct) {
  UniquePtr<NormalResolver> resolver(NormalResolver::Create(false, 2, 2000));
  ASSERT_TRUE(resolver.IsValid());
  // The combined resolver must report the same settings as the c-ares resolver inside it, or
  // callers would see values that are not in use.
  ASSERT_EQ(resolver->domains(), resolver->cares_resolver_->domains());
  ASSERT_EQ(resolver->resolvers(), resolver->cares_resolver_->resolvers());
  ASSERT_EQ(resolver->timeout_ms(), resolver->cares_resolver_->timeout_ms());
  ASSERT_EQ(resolver->retries(), resolver->cares_resolver_->retries());

  // The hosts file named here does not exist, so its part cannot be set up and the creation fails
  // as a whole. TearDown removes the variable again.
  ASSERT_EQ(0, setenv("HOST_ALIASES", "/no/such/file", 1));
  UniquePtr<NormalResolver> resolver2(NormalResolver::Create(false, 2, 2000));
  ASSERT_FALSE(resolver2.IsValid());
}

TEST_F(T_Dns, NormalResolverSimple) {
  REQUIRE_TEST_DNS();
  UniquePtr<NormalResolver> resolver(NormalResolver::Create(false, 2, 2000));
  ASSERT_TRUE(resolver.IsValid());
  // localhost comes from the hosts file and the root server from DNS, through the same object.
  EXPECT_EQ(kFailOk, resolver->Resolve("localhost").status());
  Host host = resolver->Resolve(R(1).name);
  ExpectResolvedName(host, R(1).name, R(1).ipv4, R(1).ipv6);
}

TEST_F(T_Dns, NormalResolverLocalonly) {
  REQUIRE_TEST_DNS();
  UniquePtr<NormalResolver> resolver(NormalResolver::Create(false, 2, 2000));
  ASSERT_TRUE(resolver.IsValid());
  std::vector<std::string> silent;
  // With a name server that does not answer, localhost can only succeed if the hosts file settles
  // it.
  silent.push_back("127.0.0.2");
  resolver->SetResolvers(silent);
  EXPECT_EQ(kFailOk, resolver->Resolve("localhost").status());
}

TEST_F(T_Dns, NormalResolverCombinedSlow) {
  REQUIRE_TEST_DNS();
  UniquePtr<NormalResolver> resolver(NormalResolver::Create(false, 2, 2000));
  ASSERT_TRUE(resolver.IsValid());
  std::vector<std::string> names;
  // One call that combines names for DNS, a name from the hosts file, literals of both families
  // and a name that does not exist. Whichever part answers, the result must stand at the index of
  // its name.
  names.push_back(R(1).name);
  names.push_back(R(2).name);
  names.push_back("localhost");
  names.push_back("127.0.0.1");
  names.push_back("[::1]");
  names.push_back(kAbsentRootName);
  std::vector<Host> hosts;
  resolver->ResolveMany(names, &hosts);
  ASSERT_EQ(names.size(), hosts.size());
  ExpectResolvedName(hosts[0], R(1).name, R(1).ipv4, R(1).ipv6);
  ExpectResolvedName(hosts[1], R(2).name, R(2).ipv4, R(2).ipv6);
  // Only the status is checked, as the system's hosts file decides which addresses localhost has.
  EXPECT_EQ(kFailOk, hosts[2].status());
  ExpectResolvedName(hosts[3], "127.0.0.1", "127.0.0.1", "");
  ExpectResolvedName(hosts[4], "[::1]", "", "[::1]");
  // The absent name must fail on its own without spoiling the other results.
  EXPECT_TRUE(hosts[5].status() == kFailUnknownHost ||
              hosts[5].status() == kFailTimeout);
}

}  // namespace dns
