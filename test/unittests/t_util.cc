/*
 * Tests the utility library against the real system: files, locks, pipes, sockets, signals and
 * child processes are created for real, with helper threads or forked children playing the other
 * side where one is needed. The fixture makes a scratch directory before a test body, removes it
 * afterwards and supplies the sample text that recurs in the pipe and socket tests. Tables of
 * inputs and expected results drive many of the string and path tests. Misuse is checked with
 * death tests, which run the statement in a child process and so leave the state of the test
 * itself unchanged. The signal mask, umask and locale outlive a single test, so tests that change
 * them undo the change before they end.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <clocale>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/prng.h"
#include "kelvo/shortstring.h"
#include "kelvo/util/algorithm.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/file_guard.h"
#include "kelvo/util/file_lock.h"
#include "kelvo/util/mmap_file.h"
#include "kelvo/util/pipe.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/stopwatch.h"
#include "kelvo/util/string.h"
#include "test/common/testutil.h"
#include "test/common/wait.h"

// Googletest builds a new fixture object for each TEST_F, so the strings and the scratch directory
// are set up afresh and no test sees another's sandbox. The static helpers need no fixture state;
// CreateFileWithContent does, as it writes below sandbox.
class T_Util : public ::testing::Test {
 public:
  T_Util() {}
  virtual ~T_Util() {}

 protected:
  virtual void SetUp() {
    empty = "";
    path_with_slash = "/my/path/";
    path_without_slash = "/my/path";
    fake_path = "mypath";
    // These 14 bytes are the record of the pipe and socket tests, which compare with the literal
    // 14. The loop appends the text while the length is at most 0xFFFFF (1048575): 74898 copies
    // make 1048572 bytes, so one more is added and it ends at 74899 copies, 1048586 bytes, just
    // over 1 MiB.
    to_write = "Hello, world!\n";
    while (to_write_large.length() <= 0xFFFFF) to_write_large += to_write;

    sandbox = CreateTempDir(GetCurrentWorkingDirectory() + "/kelvo_ut_util");
    // Relative to the working directory (the run's sandbox), so that it
    // fits a socket address whatever the scratch folder's path.
    socket_address = GetFileName(sandbox) + "/mysocket";

    // The directory name is 26 words of 4 letters with 25 underscores, 129 characters, which alone
    // exceeds the 108 bytes that sun_path has on Linux. long_path ends in the short name
    // "deepsocket", whereas the last component of too_long_path, 18 * 6 + 17 = 125 characters,
    // does not fit either.
    std::vector<std::string> path_words(26, "path");
    const std::string long_dir = sandbox + "/" + JoinStrings(path_words, "_");
    const int retval = mkdir(long_dir.c_str(), 0700);
    // A fatal failure in SetUp makes googletest skip the test body but still run TearDown.
    ASSERT_EQ(0, retval);
    long_path = long_dir + "/deepsocket";
    std::vector<std::string> socket_words(18, "socket");
    too_long_path = long_dir + "/" + JoinStrings(socket_words, "_");

    struct sockaddr_un sock_addr;
    // The comparison is strict because sun_path must also hold the terminating zero.
    EXPECT_GT(sizeof(sock_addr.sun_path), socket_address.length())
        << "Socket path '" << socket_address << "' seems to be bogus";
  }

  virtual void TearDown() {
    // Only what lies below sandbox goes away here. Files that a test creates by a relative name,
    // such as "kelvo_test_link", are in the working directory and are not covered.
    const bool retval = RemoveTree(sandbox);
    ASSERT_TRUE(retval) << "failed to remove sandbox";
  }

  // Prefers gdb and falls back to lldb. The result can be empty, so callers assert on it before
  // they start the program.
  static std::string GetDebugger() {
    const std::string gdb = GetExecutablePath("gdb");
    if (!gdb.empty()) return gdb;
    return GetExecutablePath("lldb");
  }

  // The filename may contain directories, as in "a/d/f", but these must exist already. An existing
  // file is truncated, which the DiffTree test uses to change a file's size. If the file can't be
  // opened, the path is returned all the same and the caller notices only when it uses it. The
  // content is written as a C string and so ends at its first zero byte.
  std::string CreateFileWithContent(const std::string &filename,
                                    const std::string &content) {
    const std::string path = sandbox + "/" + filename;
    FILE *f = fopen(path.c_str(), "w");
    if (f != NULL) {
      fputs(content.c_str(), f);
      fclose(f);
    }
    return path;
  }

  // Serves as an independent reference for StringifyTime. "%-d" is a glibc form that prints the
  // day without padding. A result such as "15 Jan 1970 15:04:03" has 20 characters, so 32 bytes
  // leave room.
  static std::string GetTimeString(time_t seconds, bool utc) {
    struct tm time_info;
    if (utc) {
      gmtime_r(&seconds, &time_info);
    } else {
      localtime_r(&seconds, &time_info);
    }
    char buffer[32];
    strftime(buffer, sizeof(buffer), "%-d %b %Y %H:%M:%S", &time_info);
    return std::string(buffer);
  }

  // The microseconds are stored as given and not carried into the seconds. StringifyTimeval is
  // tested with such a value, 12 s and 3123123 us.
  static timeval CreateTimeval(int64_t tv_sec, int64_t tv_usec) {
    timeval value;
    value.tv_sec = tv_sec;
    value.tv_usec = tv_usec;
    return value;
  }

  // Changes the mask of the calling thread only. The calls stand outside the assert, so that they
  // still run when NDEBUG removes the checks; the cast of retval then avoids a warning about an
  // unused variable. Unblocking a signal that is still pending delivers it at once, so the signal
  // tests consume it first.
  static void UnBlockSignal(int signum) {
    sigset_t sigset;
    int retval = sigemptyset(&sigset);
    assert(retval == 0);
    retval = sigaddset(&sigset, signum);
    assert(retval == 0);
    retval = pthread_sigmask(SIG_UNBLOCK, &sigset, NULL);
    assert(retval == 0);
    (void)retval;
  }

  std::string sandbox;
  std::string socket_address;
  // MakeSocket and ConnectSocket must cope with this path although it does not fit a socket
  // address as a whole. For too_long_path both must return -1.
  std::string long_path;
  std::string too_long_path;
  std::string empty;
  std::string path_with_slash;
  std::string path_without_slash;
  std::string fake_path;
  std::string to_write;
  std::string to_write_large;
};

namespace {

const char *kSampleSentence =
    "Man is distinguished, not only by his reason, but by this singular "
    "passion from other animals, which is a lust of the mind, that by a "
    "perseverance of delight in the continued and indefatigable generation "
    "of knowledge, exceeds the short vehemence of any carnal pleasure.";
// The single "=" at the end means that the last group encodes two bytes instead of three, so the
// pair of samples covers padding too. The encoded text is one string without line breaks.
const char *kSampleSentenceBase64 =
    "TWFuIGlzIGRpc3Rpbmd1aXNoZWQsIG5vdCBvbmx5IGJ5IGhpcyByZWFzb24sIGJ1dCBieSB0"
    "aGlzIHNpbmd1bGFyIHBhc3Npb24gZnJvbSBvdGhlciBhbmltYWxzLCB3aGljaCBpcyBhIGx1"
    "c3Qgb2YgdGhlIG1pbmQsIHRoYXQgYnkgYSBwZXJzZXZlcmFuY2Ugb2YgZGVsaWdodCBpbiB0"
    "aGUgY29udGludWVkIGFuZCBpbmRlZmF0aWdhYmxlIGdlbmVyYXRpb24gb2Yga25vd2xlZGdl"
    "LCBleGNlZWRzIHRoZSBzaG9ydCB2ZWhlbWVuY2Ugb2YgYW55IGNhcm5hbCBwbGVhc3VyZS4=";

// Each line is a one-letter key followed directly by its value, up to the line "--", which ends
// the part that is parsed. Z and N appear twice to show how repeated keys are treated, and the E
// line after the separator must never turn up in a result.
const char *kKeyvalText =
    "Cf3bc68897a32278da5b5b0e4b5e4711a9102dde5\n"
    "B75834368\n"
    "Zfirst\n"
    "Zsecond\n"
    "Rd41d8cd98f00b204e9800998ecf8427e\n"
    "D900\n"
    "S8418\n"
    "Nalpha.example.org\n"
    "Nbeta.example.org\n"
    "X0b457ac12225018e0a15330364c20529e15012ab\n"
    "H70a5de156ee5eaf4f8e191591b6ade378f1120bd\n"
    "T1431669806\n"
    "--\n"
    "EEXTRA-CONTENT\n";

}  // anonymous namespace

TEST_F(T_Util, FixtureSetUp) {
  EXPECT_EQ(74899U * 14U, to_write_large.size());
  EXPECT_EQ(1048586U, to_write_large.size());
  EXPECT_TRUE(DirectoryExists(sandbox));
  EXPECT_EQ(sandbox + "/mysocket",
            GetCurrentWorkingDirectory() + "/" + socket_address);
  // The slash, the directory name of 129 characters and "/deepsocket" with 11 make 141. For the
  // longer path it is 1 + 129 + 1 + 125 = 256.
  EXPECT_EQ(sandbox.size() + 141, long_path.size());
  EXPECT_EQ(sandbox.size() + 256, too_long_path.size());
  EXPECT_TRUE(DirectoryExists(GetParentPath(long_path)));
  // 1263843 seconds are 14 days (1209600) plus 54243 seconds, which is 15 hours, 4 minutes and 3
  // seconds, hence the 15th of January. The time conversion tests below use the same moment.
  EXPECT_EQ(GetTimeString(1263843, true), "15 Jan 1970 15:04:03");
  const timeval tv = CreateTimeval(1, 2000000);
  EXPECT_EQ(1, tv.tv_sec);
  EXPECT_EQ(2000000, tv.tv_usec);
}

// An empty suffix matches any of the strings tried, even the empty one. In the row "foo" with
// "-foo" the suffix is longer than the string, so the lengths must be compared before any
// characters are.
TEST_F(T_Util, HasSuffix) {
  struct Case {
    const char *str;
    const char *suffix;
    bool ignore_case;
    bool expected;
  } cases[] = {
      {"abc-foo", "-foo", false, true},  {"abc-foo", "-FOO", false, false},
      {"abc-foo", "-FOO", true, true},   {"", "", false, true},
      {"abc", "", false, true},          {"-foo", "-foo", false, true},
      {"abc+foo", "-foo", false, false}, {"foo", "-foo", false, false},
      {"foo", "-FOO", true, false},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.expected, HasSuffix(c.str, c.suffix, c.ignore_case))
        << c.str << " / " << c.suffix;
  }
}

TEST_F(T_Util, IsHttpUrl) {
  const char *urls[] = {
      "http://kelvo.example.org/data/repo", "https://kelvo.example.org/data",
      "http://", "https://", "http://foobar", "https://foobar",
      "HTTP://kelvo.example.org", "HTTPS://kelvo.example.org",
      "HTtP://kelvo.example.org/ot/repo", "HTtPs://kelvo.example.org/ot/repo",
  };
  for (const char *url : urls) EXPECT_TRUE(IsHttpUrl(url)) << url;
  const char *not_urls[] = {
      "http:/foobar", "https:/foobar", "http", "https",
      "/srv/kelvo/repo.example.org", "srv/kelvo/repo.example.org",
      "http//foobar", "https//foobar", "",
  };
  for (const char *path : not_urls) EXPECT_FALSE(IsHttpUrl(path)) << path;
}

// The rows with "longprefix" cover a prefix longer than the string, which must give false whether
// or not case is ignored.
TEST_F(T_Util, HasPrefix) {
  struct Case {
    const char *str;
    const char *prefix;
    bool ignore_case;
    bool expected;
  } cases[] = {
      {"str", "longprefix", true, false}, {"str", "longprefix", false, false},
      {"hasprefix", "has", false, true},  {"hasprefix", "has", true, true},
      {"hasprefix", "HAs", false, false}, {"hasprefix", "HAs", true, true},
      {"HAsprefix", "HAs", true, true},   {"HAsprefix", "", true, true},
      {"", "", false, true},              {"X", "X", false, true},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.expected, HasPrefix(c.str, c.prefix, c.ignore_case))
        << c.str << " / " << c.prefix;
  }
}

TEST_F(T_Util, JoinStrings) {
  std::vector<std::string> elements;
  elements.push_back("my");
  elements.push_back("beautiful");
  elements.push_back("string");
  EXPECT_EQ("mybeautifulstring", JoinStrings(elements, ""));
  EXPECT_EQ("my beautiful string", JoinStrings(elements, " "));
  EXPECT_EQ("my;beautiful;string", JoinStrings(elements, ";"));
  // An empty element still counts, so the joined text now ends in a separator. Joining no elements
  // at all gives an empty string without a separator.
  elements.push_back("");
  EXPECT_EQ("mybeautifulstring", JoinStrings(elements, ""));
  EXPECT_EQ("my beautiful string ", JoinStrings(elements, " "));
  EXPECT_EQ("my;beautiful;string;", JoinStrings(elements, ";"));
  EXPECT_EQ("", JoinStrings(std::vector<std::string>(), ";"));
}

TEST_F(T_Util, ToUpper) {
  const char *cases[][2] = {
      {"", ""},
      {"hello", "HELLO"},
      {"Hello", "HELLO"},
      {"hElLo HOW are yOu?", "HELLO HOW ARE YOU?"},
      {" 123 ", " 123 "},
      {"hEllo123 456", "HELLO123 456"},
  };
  for (const auto &c : cases) EXPECT_EQ(c[1], ToUpper(c[0]));
}

// An empty search text must return the input unchanged; it would otherwise match at each position
// without ever moving on. An empty replacement simply deletes, as in "a@remove@a" becoming "aa".
TEST_F(T_Util, ReplaceAll) {
  const char *cases[][4] = {
      {"@repo@.example.org", "@repo@", "atlas", "atlas.example.org"},
      {"a@remove@a", "@remove@", "", "aa"},
      {"mystring", "", "", "mystring"},
      {"... ...my.string...", ".", "?", "??? ???my?string???"},
      {"it's for @replace@ or for @not-replace@", "@replace@", "REPLACED",
       "it's for REPLACED or for @not-replace@"},
      // the replacement is not searched again
      {"aaa", "a", "aa", "aaaaaa"},
  };
  for (const auto &c : cases) EXPECT_EQ(c[3], ReplaceAll(c[0], c[1], c[2]));
}

// Non-zero integers, negative ones included, count as true.
TEST_F(T_Util, StringifyBool) {
  EXPECT_EQ("yes", StringifyBool(34));
  EXPECT_EQ("yes", StringifyBool(19000));
  EXPECT_EQ("yes", StringifyBool(-10));
  EXPECT_EQ("yes", StringifyBool(true));
  EXPECT_EQ("no", StringifyBool(false));
  EXPECT_EQ("no", StringifyBool(0));
}

TEST_F(T_Util, StringifyInt) {
  EXPECT_EQ("34", StringifyInt(34));
  EXPECT_EQ("19000", StringifyInt(19000));
  EXPECT_EQ("-10", StringifyInt(-10));
  EXPECT_EQ("0", StringifyInt(0));
  // The most negative value has no positive counterpart in 64 bits, so it can't be formatted by
  // negating it first. The unsigned maximum needs its own function, as it does not fit into
  // int64_t.
  EXPECT_EQ("-9223372036854775808", StringifyInt(INT64_MIN));
  EXPECT_EQ("18446744073709551615", StringifyUint(UINT64_MAX));
}

TEST_F(T_Util, StringifyByteAsHex) {
  EXPECT_EQ("aa", StringifyByteAsHex(0xaa));
  EXPECT_EQ("10", StringifyByteAsHex(0x10));
  EXPECT_EQ("00", StringifyByteAsHex(0x00));
  EXPECT_EQ("ff", StringifyByteAsHex(0xff));
}

// Three decimals are printed, padded with zeros and rounded, not cut: 3.1415 gives 3.142 and
// -904567.8956 gives -904567.896.
TEST_F(T_Util, StringifyDouble) {
  EXPECT_EQ("3.140", StringifyDouble(3.14));
  EXPECT_EQ("3.142", StringifyDouble(3.1415));
  EXPECT_EQ("0.000", StringifyDouble(0.0));
  EXPECT_EQ("-904567.896", StringifyDouble(-904567.8956023455));
  EXPECT_EQ("inf", StringifyDouble(1.0 / 0.0));
}

TEST_F(T_Util, StringifyTime) {
  // The time is read once and passed to both sides, so a second that passes in between can't make
  // them differ.
  const time_t now = time(NULL);
  const time_t other = 1263843;
  EXPECT_EQ(GetTimeString(now, true), StringifyTime(now, true));
  EXPECT_EQ(GetTimeString(now, false), StringifyTime(now, false));
  EXPECT_EQ(GetTimeString(other, true), StringifyTime(other, true));
  EXPECT_EQ(GetTimeString(other, false), StringifyTime(other, false));
}

TEST_F(T_Util, StringifyLocalTime) {
  struct stat info;
  if (stat("/usr/share/zoneinfo", &info) != 0 ||
      stat("/usr/share/zoneinfo/America/Los_Angeles", &info) != 0) {
    printf("Skipping test, no tzdata available.\n");
    return;
  }
  // 1263843 is 15:04:03 UTC and Los Angeles is eight hours behind in January, hence 07:04:03 PST.
  // tzset is needed after each change of TZ for the C library to take it up, and the variable is
  // removed again so that later tests don't run in this zone.
  setenv("TZ", "America/Los_Angeles", 1);
  tzset();
  EXPECT_EQ("15 Jan 1970 07:04:03 PST", StringifyLocalTime(1263843));
  unsetenv("TZ");
  tzset();
}

TEST_F(T_Util, RfcTimestamp) {
  // setlocale returns a pointer to storage that a later call may overwrite, so the name is copied
  // before the locale changes. strptime matches day and month names by LC_TIME, which is why the
  // "C" locale is set for the English names.
  const std::string old_locale = setlocale(LC_TIME, NULL);
  setlocale(LC_TIME, "C");
  const time_t time1 = time(NULL);
  const std::string timestamp = RfcTimestamp();
  struct tm tm_parsed;
  memset(&tm_parsed, 0, sizeof(tm_parsed));
  ASSERT_TRUE(strptime(timestamp.c_str(), "%a, %e %h %Y %H:%M:%S %Z",
                       &tm_parsed) != NULL)
      << timestamp;
  // mktime takes the parsed fields as local time although they are GMT, and subtracting timezone,
  // the seconds west of UTC, corrects this. In winter in a zone five hours west, 12:00 is taken
  // for 17:00 UTC, and taking off 18000 seconds gives 12:00 again.
  time_t time2 = mktime(&tm_parsed) - timezone;
  if (tm_parsed.tm_isdst > 0) time2 += 3600;
  // Together with the next check this allows a difference of 0 or 1, as the clock may tick between
  // time() and the call that makes the timestamp.
  EXPECT_GT(2, time2 - time1) << timestamp;
  EXPECT_LE(0, time2 - time1) << timestamp;
  EXPECT_TRUE(HasSuffix(timestamp, " GMT", false)) << timestamp;
  setlocale(LC_TIME, old_locale.c_str());
}

TEST_F(T_Util, IsoTimestamp) {
  const time_t now = time(NULL);
  const std::string iso = IsoTimestamp();
  // The basic form has 8 digits of date, a "T", 6 digits of time and a "Z". The assertion is fatal
  // because the indexing and the substr calls below rely on this length.
  ASSERT_EQ(16U, iso.size()) << iso;
  EXPECT_EQ('T', iso[8]);
  EXPECT_EQ('Z', iso[15]);
  // IsoTimestamp2UtcTime is tested with the extended form, so the dashes and colons are put in
  // before converting back. The five seconds allowed on either side cover a slow run.
  const std::string extended = iso.substr(0, 4) + "-" + iso.substr(4, 2) +
                               "-" + iso.substr(6, 2) + "T" +
                               iso.substr(9, 2) + ":" + iso.substr(11, 2) +
                               ":" + iso.substr(13, 2) + "Z";
  const time_t converted = IsoTimestamp2UtcTime(extended);
  EXPECT_GT(converted, 0);
  EXPECT_GE(converted, now - 5);
  EXPECT_LE(converted, now + 5);
}

TEST_F(T_Util, WhitelistTimestamp) {
  EXPECT_STREQ("19700101000000", WhitelistTimestamp(0).c_str());
  // The same moment as "1995-12-23T23:01:05Z" in the IsoTimestamp2UtcTime test, so the two
  // conversions check each other.
  EXPECT_EQ("19951223230105", WhitelistTimestamp(819759665));
}

TEST_F(T_Util, StringifyTimeval) {
  // The result is in milliseconds, with the microseconds as three decimals. 12 s are 12000 ms and
  // 3123123 us are 3123.123 ms, which add up to 15123.123. In the last case 9001 us add 9.001 ms,
  // so the zeros of the fraction must be kept.
  EXPECT_EQ("15123.123", StringifyTimeval(CreateTimeval(12, 3123123)));
  EXPECT_EQ("0.000", StringifyTimeval(CreateTimeval(0, 0)));
  EXPECT_EQ("1461826009.001", StringifyTimeval(CreateTimeval(1461826, 9001)));
}

// Zero stands for failure: a wrong separator, month 13 and trailing text all give it. So does the
// well-formed date of 1789, which lies before the epoch, so a caller can't tell these cases apart.
TEST_F(T_Util, IsoTimestamp2UtcTime) {
  struct Case {
    const char *text;
    time_t expected;
  } cases[] = {
      {"", 0},
      {"1995/12/23T23:01:05", 0},
      {"1789-07-11T05:32:59Z", 0},
      {"1995-12-23T23:01:05Z", 819759665},
      {"1999-07-11T05:32:59Z", 931671179},
      {"1995-12-23T23:01:05Z trailing", 0},
      {"1995-13-23T23:01:05Z", 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.expected, IsoTimestamp2UtcTime(c.text)) << c.text;
  }
}

// Parsing stops at the first character that doesn't belong to an integer, so "234.999" is cut to
// 234 and not rounded. "0234" is read as decimal, not as octal 156, and a number that is too large
// ends at INT64_MAX.
TEST_F(T_Util, String2Int64) {
  struct Case {
    const char *text;
    int64_t expected;
  } cases[] = {
      {"-0", 0},          {"0", 0},     {"-234", -234},
      {"234", 234},       {"234.034", 234}, {"-234.034", -234},
      {"234.999", 234},   {"0234", 234},
      {"99999999999999999999", INT64_MAX},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.expected, String2Int64(c.text)) << c.text;
  }
}

// SortTeam sorts the first vector and applies the same moves to the second, so that pairs stay
// together. Both are passed empty first, then already sorted, then in reverse, and finally with
// equal keys.
TEST_F(T_Util, SortTeam) {
  std::vector<int> tractor;
  std::vector<std::string> towed;
  SortTeam(&tractor, &towed);
  EXPECT_TRUE(tractor.empty());
  EXPECT_TRUE(towed.empty());

  const char *names[] = {"one", "two", "three"};
  // The vectors are sorted again after each appended pair, so sorting what is already in order
  // must change nothing.
  for (int i = 1; i <= 3; ++i) {
    tractor.push_back(i);
    towed.push_back(names[i - 1]);
    SortTeam(&tractor, &towed);
    ASSERT_EQ(tractor.size(), towed.size());
    ASSERT_EQ(static_cast<unsigned>(i), tractor.size());
    for (int j = 0; j < i; ++j) {
      EXPECT_EQ(j + 1, tractor[j]);
      EXPECT_EQ(names[j], towed[j]);
    }
  }

  tractor.clear();
  towed.clear();
  for (int i = 3; i >= 1; --i) {
    tractor.push_back(i);
    towed.push_back(names[i - 1]);
  }
  SortTeam(&tractor, &towed);
  ASSERT_EQ(tractor.size(), towed.size());
  ASSERT_EQ(3U, tractor.size());
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(j + 1, tractor[j]);
    EXPECT_EQ(names[j], towed[j]);
  }

  // equal keys keep their order
  const int keys[] = {2, 1, 2, 1};
  const char *partners[] = {"a", "b", "c", "d"};
  tractor.assign(keys, keys + 4);
  towed.assign(partners, partners + 4);
  SortTeam(&tractor, &towed);
  // The keys are 2, 1, 2, 1. The two ones belong to "b" and "d", the two twos to "a" and "c", and
  // each pair stays in the order in which it stood.
  const char *stable[] = {"b", "d", "a", "c"};
  for (int j = 0; j < 4; ++j) EXPECT_EQ(stable[j], towed[j]);
}

// The lenient conversion: "1a" gives 1, a value that is too large gives UINT64_MAX, and "-1" wraps
// round to UINT64_MAX as well. String2Uint64Parse, tested next, refuses all three kinds of input.
TEST_F(T_Util, String2Uint64) {
  struct Case {
    const char *text;
    uint64_t expected;
  } cases[] = {
      {"0", 0},
      {"10", 10},
      {"18446744073709551615000", UINT64_MAX},
      {"1a", 1},
      {"-0", 0},
      {"234", 234},
      {"234.034", 234},
      {"234.999", 234},
      {"0234", 234},
      {"-1", UINT64_MAX},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.expected, String2Uint64(c.text)) << c.text;
  }
}

TEST_F(T_Util, String2Uint64Parse) {
  uint64_t result = 42;
  // The result pointer may be NULL when the caller only wants to know whether the text is a valid
  // number.
  EXPECT_TRUE(String2Uint64Parse("0", NULL));
  EXPECT_TRUE(String2Uint64Parse("0", &result));
  EXPECT_EQ(0U, result);
  result = 42;
  EXPECT_TRUE(String2Uint64Parse("-0", &result));
  EXPECT_EQ(0U, result);
  EXPECT_TRUE(String2Uint64Parse("1234567890", &result));
  EXPECT_EQ(1234567890U, result);
  EXPECT_TRUE(String2Uint64Parse("18446744073709551615", &result));
  EXPECT_EQ(UINT64_MAX, result);
  // Rejected text must leave the caller's value alone, which is why the 7 set before each call is
  // checked afterwards. "-1" is refused although "-0" passes above, and the last entry is 2 to the
  // power of 64, one more than fits.
  const char *invalid[] = {"", "1a", "a1", "-1", " 1", "+1", "-",
                           "18446744073709551616"};
  for (const char *text : invalid) {
    result = 7;
    EXPECT_FALSE(String2Uint64Parse(text, &result)) << text;
    EXPECT_EQ(7U, result) << text;
  }
}

TEST_F(T_Util, String2Uint64Pair) {
  uint64_t a = 0;
  uint64_t b = 0;
  String2Uint64Pair("00060 8", &a, &b);
  EXPECT_EQ(60U, a);
  EXPECT_EQ(8U, b);
  String2Uint64Pair("4000 0", &a, &b);
  EXPECT_EQ(4000U, a);
  EXPECT_EQ(0U, b);
  // Only a space separates the two numbers. With another separator the first number is still read
  // up to it, but the second must not be taken from what follows the separator.
  String2Uint64Pair("1;2", &a, &b);
  EXPECT_EQ(1U, a);
  EXPECT_NE(2U, b);
  String2Uint64Pair("1-2 6", &a, &b);
  EXPECT_EQ(1U, a);
  EXPECT_NE(2U, b);
  EXPECT_NE(6U, b);
}

TEST_F(T_Util, SplitString) {
  const std::string str1 = "the string that will be cut in peaces";
  const std::string str2 = "my::string:by:colons";
  // The first argument limits the number of pieces, and the last piece keeps the rest of the text
  // unsplit. A limit of 1 therefore returns the whole string, and a limit of 2 cuts once at the
  // first space.
  std::vector<std::string> result = SplitStringBounded(1, str1, ' ');
  ASSERT_EQ(1U, result.size());
  EXPECT_EQ(str1, result[0]);
  result = SplitStringBounded(2, str1, ' ');
  ASSERT_EQ(2U, result.size());
  EXPECT_EQ("the", result[0]);
  EXPECT_EQ("string that will be cut in peaces", result[1]);
  result = SplitStringBounded(200, str1, ';');
  ASSERT_EQ(1U, result.size());
  EXPECT_EQ(str1, result[0]);
  // The double colon encloses an empty piece: "my", "", "string", "by", "colons". With five pieces
  // in total, limits of 5 and 5000 must agree.
  result = SplitStringBounded(200, str2, ':');
  ASSERT_EQ(5U, result.size());
  EXPECT_EQ("", result[1]);
  EXPECT_EQ(SplitStringBounded(5, str2, ':'),
            SplitStringBounded(5000, str2, ':'));

  // the unbounded form keeps empty pieces at both ends
  const std::vector<std::string> pieces = SplitString(":a::b:", ':');
  const char *expected[] = {"", "a", "", "b", ""};
  ASSERT_EQ(5U, pieces.size());
  for (unsigned i = 0; i < 5; ++i) EXPECT_EQ(expected[i], pieces[i]);
  // Splitting an empty string gives one empty piece, not an empty vector.
  EXPECT_EQ(std::vector<std::string>(1, ""), SplitString("", ':'));
}

TEST_F(T_Util, SplitStringMultiChar) {
  const std::string str1 = "the string that will be cut in pieces";
  const std::string str2 = "my///////string///by///colons";
  std::vector<std::string> result = SplitStringMultiChar(str1, " ");
  ASSERT_EQ(8U, result.size());
  EXPECT_EQ("the", result[0]);
  EXPECT_EQ("string", result[1]);
  result = SplitStringMultiChar(str1, ";");
  ASSERT_EQ(1U, result.size());
  EXPECT_EQ(str1, result[0]);
  // The separator is matched as a whole from left to right. Of the seven slashes after "my", six
  // form two separators with an empty piece between them, and the seventh stays at the front of
  // "/string".
  result = SplitStringMultiChar(str2, "///");
  ASSERT_EQ(5U, result.size());
  EXPECT_EQ("my", result[0]);
  EXPECT_EQ("", result[1]);
  EXPECT_EQ("/string", result[2]);
  EXPECT_EQ("colons", result[4]);
}

TEST_F(T_Util, ParseKeyvalMem) {
  std::map<char, std::string> content;
  ParseKeyvalMem(reinterpret_cast<const unsigned char *>(kKeyvalText),
                 strlen(kKeyvalText), &content);
  // There are twelve lines before the separator but ten keys, as Z and N come twice. The values of
  // Z are joined with "|", while for N the later line replaces the earlier one.
  EXPECT_EQ(10U, content.size());
  EXPECT_EQ("f3bc68897a32278da5b5b0e4b5e4711a9102dde5", content['C']);
  EXPECT_EQ("75834368", content['B']);
  EXPECT_EQ("first|second", content['Z']);
  EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", content['R']);
  EXPECT_EQ("900", content['D']);
  EXPECT_EQ("8418", content['S']);
  EXPECT_EQ("beta.example.org", content['N']);
  EXPECT_EQ("0b457ac12225018e0a15330364c20529e15012ab", content['X']);
  EXPECT_EQ("70a5de156ee5eaf4f8e191591b6ade378f1120bd", content['H']);
  EXPECT_EQ("1431669806", content['T']);
  EXPECT_EQ(0U, content.count('E'));

  // the last line needs no line end
  content.clear();
  const char *unterminated = "Afoo\nBbar";
  ParseKeyvalMem(reinterpret_cast<const unsigned char *>(unterminated),
                 strlen(unterminated), &content);
  EXPECT_EQ(2U, content.size());
  EXPECT_EQ("bar", content['B']);
}

TEST_F(T_Util, ParseKeyvalPath) {
  std::map<char, std::string> content;
  // The buffer holds only zeros, so it converts to an empty string and the file gets no bytes.
  // ParseKeyvalPath returns false for such a file as it does for a missing one, and in both cases
  // leaves the map empty.
  char *big_buffer = static_cast<char *>(scalloc(8000, 1));
  CreateFileWithContent("bigfile.txt", big_buffer);
  free(big_buffer);
  CreateFileWithContent("contentfile.txt", kKeyvalText);
  EXPECT_FALSE(ParseKeyvalPath("/path/that/does/not/exists.txt", &content));
  EXPECT_FALSE(ParseKeyvalPath(sandbox + "/bigfile.txt", &content));
  EXPECT_TRUE(content.empty());
  EXPECT_TRUE(ParseKeyvalPath(sandbox + "/contentfile.txt", &content));
  EXPECT_EQ("first|second", content['Z']);
  EXPECT_EQ(0U, content.count('E'));
}

TEST_F(T_Util, GetLineMem) {
  const char *cases[][2] = {
      {"first\nsecond\nthird\n", "first"},
      {"\ncontent\ncontent2\n", ""},
      {"mycompletestring", "mycompletestring"},
      {"", ""},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c[1], GetLineMem(c[0], strlen(c[0])));
  }
  // the length bounds the read, not a terminating zero
  EXPECT_EQ("abc", GetLineMem("abcdef", 3));
}

namespace {

struct LineFile {
  const char *name;
  const char *content;
  bool result;
  const char *line;
};
const LineFile kLineFiles[] = {
    {"file1.txt", "first\nsecond\nthird\n", true, "first"},
    {"file2.txt", "\ncontent\ncontent2\n", true, ""},
    {"file3.txt", "mycompletestring", true, "mycompletestring"},
    {"file4.txt", "", false, ""},
};

}  // anonymous namespace

TEST_F(T_Util, GetLineFile) {
  FILE *files[4];
  for (unsigned i = 0; i < 4; ++i) {
    files[i] = fopen(
        CreateFileWithContent(kLineFiles[i].name, kLineFiles[i].content)
            .c_str(),
        "r");
    ASSERT_TRUE(files[i] != NULL);
  }
  std::string line;
  // The call dies in a child process, so the streams opened above are still at their start when
  // the loop reads them.
  EXPECT_DEATH(GetLineFile(NULL, &line), ".*");
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(kLineFiles[i].result, GetLineFile(files[i], &line))
        << kLineFiles[i].name;
    EXPECT_EQ(kLineFiles[i].line, line) << kLineFiles[i].name;
  }
  // reading on to the end: every line in turn, then false and empty
  EXPECT_TRUE(GetLineFile(files[0], &line));
  EXPECT_EQ("second", line);
  EXPECT_TRUE(GetLineFile(files[0], &line));
  EXPECT_EQ("third", line);
  EXPECT_FALSE(GetLineFile(files[0], &line));
  EXPECT_EQ("", line);
  for (unsigned i = 0; i < 4; ++i) fclose(files[i]);
}

TEST_F(T_Util, GetLineFd) {
  int fds[4];
  for (unsigned i = 0; i < 4; ++i) {
    fds[i] = open(
        CreateFileWithContent(kLineFiles[i].name, kLineFiles[i].content)
            .c_str(),
        O_RDONLY);
  }
  // The guards take the descriptors before the assertions are made, since a failed ASSERT returns
  // from the test at once.
  FdGuard guard0(fds[0]), guard1(fds[1]), guard2(fds[2]), guard3(fds[3]);
  for (unsigned i = 0; i < 4; ++i) ASSERT_GE(fds[i], 0);
  std::string line;
  for (unsigned i = 0; i < 4; ++i) {
    EXPECT_EQ(kLineFiles[i].result, GetLineFd(fds[i], &line))
        << kLineFiles[i].name;
    EXPECT_EQ(kLineFiles[i].line, line) << kLineFiles[i].name;
  }
  // the descriptor stands right behind the line read
  EXPECT_TRUE(GetLineFd(fds[0], &line));
  EXPECT_EQ("second", line);
  EXPECT_TRUE(GetLineFd(fds[0], &line));
  EXPECT_FALSE(GetLineFd(fds[0], &line));
  EXPECT_EQ("", line);
}

// A final line end closes the last line and does not begin another one: the last 2 lines of
// "a\nb\nc\n" are "b\nc\n". Whether the text ends in a line end is preserved, and asking for more
// lines than there are returns everything.
TEST_F(T_Util, Tail) {
  struct Case {
    const char *text;
    unsigned n;
    const char *expected;
  } cases[] = {
      {"", 0, ""},           {"", 1, ""},
      {"abc", 0, ""},        {"abc", 1, "abc"},
      {"abc\n", 1, "abc\n"}, {"abc\n", 2, "abc\n"},
      {"a\nb\nc\n", 2, "b\nc\n"}, {"a\nb\nc", 2, "b\nc"},
      {"\n\n", 1, "\n"},     {"a\nb\nc\n", 3, "a\nb\nc\n"},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.expected, Tail(c.text, c.n)) << c.text << " / " << c.n;
  }
}

TEST_F(T_Util, Base64) {
  EXPECT_EQ(kSampleSentenceBase64, Base64(kSampleSentence));
}

TEST_F(T_Util, Debase64) {
  std::string decoded;
  EXPECT_TRUE(Debase64(kSampleSentenceBase64, &decoded));
  EXPECT_EQ(kSampleSentence, decoded);
}

TEST_F(T_Util, Trim) {
  EXPECT_EQ("", Trim(empty));
  EXPECT_EQ("hello", Trim("  hello"));
  EXPECT_EQ("hello", Trim("        hello    "));
  EXPECT_EQ("he llo how are you", Trim("    he llo how are you   "));
  EXPECT_EQ("hell o", Trim("  hell o"));
  // Without the second argument only spaces are cut, so the line end stays. With true, "\r" and
  // "\n" go as well, even when they are mixed with spaces as in the next line, but characters
  // inside the text are kept.
  EXPECT_EQ("hell o\n", Trim("  hell o\n"));
  EXPECT_EQ("hell o", Trim(" \r  hell o   \n", true));
  EXPECT_EQ("", Trim("   ", false));
}

TEST_F(T_Util, IsAbsolutePath) {
  EXPECT_FALSE(IsAbsolutePath("")) << "empty path string treated as absolute";
  EXPECT_FALSE(IsAbsolutePath("foo.bar"))
      << "relative path treated as absolute";
  EXPECT_TRUE(IsAbsolutePath("/tmp/foo.bar")) << "absolute path not recognized";
}

TEST_F(T_Util, MakeCannonicalPath) {
  EXPECT_EQ("", MakeCanonicalPath(empty));
  EXPECT_EQ(path_without_slash, MakeCanonicalPath(path_with_slash));
  EXPECT_EQ(path_without_slash, MakeCanonicalPath(path_without_slash));
}

// An empty result stands both for a path that is no link and for one that doesn't exist. The
// target is returned as stored in the link, here ".", without being resolved.
TEST_F(T_Util, ReadSymlink) {
  EXPECT_EQ("", ReadSymlink("."));
  EXPECT_EQ("", ReadSymlink("/no/such/link"));
  ASSERT_EQ(0, symlink(".", "kelvo_read_symlink_test"));
  EXPECT_EQ(".", ReadSymlink("kelvo_read_symlink_test"));
}

// Paths need not exist to be resolved: "/no/such/../path" becomes "/no/path" from the text alone.
// An empty path gives "/", and links that do exist are followed even if their target is missing.
TEST_F(T_Util, ResolvePath) {
  const char *cases[][2] = {
      {"/", "/"},
      {"", "/"},
      {"/no/such/path", "/no/such/path"},
      {"/.//././.", "/"},
      {"/usr/..", "/"},
      {"/usr/../usr/./", "/usr"},
      {"/no/such/../path", "/no/path"},
  };
  for (const auto &c : cases) EXPECT_EQ(c[1], ResolvePath(c[0])) << c[0];

  ASSERT_EQ(0, symlink(".", "kelvo_test_link"));
  EXPECT_EQ(GetCurrentWorkingDirectory(), ResolvePath("kelvo_test_link"));
  ASSERT_EQ(0, symlink("/no/such/path", "kelvo_test_link_dangling"));
  EXPECT_EQ("/no/such/path", ResolvePath("kelvo_test_link_dangling"));

  // a relative dangling target is taken relative to the link's directory
  const std::string relative_link = sandbox + "/relative_dangling";
  ASSERT_EQ(0, symlink("missing/file", relative_link.c_str()));
  // The sandbox path is resolved too, as one of its own directories may be a link.
  EXPECT_EQ(ResolvePath(sandbox) + "/missing/file",
            ResolvePath(relative_link));
  // a loop of links must end
  const std::string loop_a = sandbox + "/loop_a";
  const std::string loop_b = sandbox + "/loop_b";
  ASSERT_EQ(0, symlink(loop_b.c_str(), loop_a.c_str()));
  ASSERT_EQ(0, symlink(loop_a.c_str(), loop_b.c_str()));
  // The links point at each other, so no real target exists. The test asks only that the call
  // returns with some path.
  EXPECT_FALSE(ResolvePath(loop_a).empty());
}

TEST_F(T_Util, SplitPath) {
  const char *cases[][3] = {
      {"/a/b/c", "/a/b", "c"}, {"a/b/c", "a/b", "c"}, {"a/b", "a", "b"},
      {"b", ".", "b"},         {"a//b", "a/", "b"},   {"/a", "", "a"},
      {"/", "", ""},           {"", ".", ""},
  };
  // The outputs start with a value that no case expects, so an output that was not written would
  // show, also where the expected text is empty.
  std::string dirname = "stale";
  std::string filename = "stale";
  // The cut is made at the last slash, which belongs to neither part. That is why "a//b" gives
  // "a/" and "b", and "/a" gives an empty directory. A path without a slash has "." as its
  // directory.
  for (const auto &c : cases) {
    SplitPath(c[0], &dirname, &filename);
    EXPECT_EQ(c[1], dirname) << c[0];
    EXPECT_EQ(c[2], filename) << c[0];
  }
}

TEST_F(T_Util, GetAbsolutePath) {
  EXPECT_EQ("/xxx", GetAbsolutePath("/xxx"));
  const std::string absolute = GetAbsolutePath("xxx");
  EXPECT_NE("xxx", absolute);
  // A relative path is put behind the working directory whether or not the file exists; here it is
  // created only afterwards.
  EXPECT_EQ(GetCurrentWorkingDirectory() + "/xxx", absolute);
  EXPECT_FALSE(FileExists(absolute));
  CreateFile("xxx", 0600);
  EXPECT_TRUE(FileExists(GetAbsolutePath("xxx")));
}

TEST_F(T_Util, GetParentPath) {
  PathString pstr_path_with_slash(path_with_slash);
  PathString pstr_path_without_slash(path_without_slash);
  PathString pstr_empty(std::string(""));
  PathString pstr_fake_path(fake_path);
  EXPECT_EQ(empty, GetParentPath(fake_path));
  // The path is cut at its last slash, so a trailing slash costs only that slash and "/my/path/"
  // gives "/my/path", not "/my".
  EXPECT_EQ(path_without_slash, GetParentPath(path_with_slash));
  EXPECT_EQ("/my", GetParentPath(path_without_slash));
  EXPECT_EQ(pstr_empty, GetParentPath(pstr_empty));
  EXPECT_EQ(PathString(std::string("/my")),
            GetParentPath(pstr_path_without_slash));
  EXPECT_EQ(pstr_path_without_slash, GetParentPath(pstr_path_with_slash));
  // The two overloads differ for a path without a slash: the one for PathString returns the name
  // itself, whereas the one for std::string returns an empty string, as checked above.
  EXPECT_EQ(pstr_fake_path, GetParentPath(pstr_fake_path));
}

TEST_F(T_Util, GetFileName) {
  // Nothing follows the trailing slash, so the name is empty. The overload for PathString returns
  // a NameString and must give the same results.
  EXPECT_EQ(empty, GetFileName(path_with_slash));
  EXPECT_EQ("path", GetFileName(path_without_slash));
  EXPECT_EQ(fake_path, GetFileName(fake_path));
  EXPECT_EQ(NameString(empty), GetFileName(PathString(path_with_slash)));
  EXPECT_EQ(NameString(std::string("path")),
            GetFileName(PathString(path_without_slash)));
  EXPECT_EQ(NameString(fake_path), GetFileName(PathString(fake_path)));
}

TEST_F(T_Util, GetFileSystemInfo) {
  if (!DirectoryExists("/proc")) {
    printf("Skipping\n");
    return;
  }
  FileSystemInfo fs_info = GetFileSystemInfo("/proc");
  EXPECT_EQ(kFsTypeProc, fs_info.type);
  fs_info = GetFileSystemInfo("/");
  EXPECT_EQ(kFsTypeUnknown, fs_info.type);
  // A missing path has the same type as a file system that isn't recognized, so kFsTypeUnknown
  // can't be used to tell whether a path exists.
  fs_info = GetFileSystemInfo("/no/such/path");
  EXPECT_EQ(kFsTypeUnknown, fs_info.type);
}

TEST_F(T_Util, FindFilesBySuffix) {
  std::vector<std::string> files;
  files.push_back("file1.txt");
  files.push_back("file2.txt");
  files.push_back("file3.conf");
  for (unsigned i = 0; i < files.size(); ++i)
    CreateFileWithContent(files[i], files[i]);
  std::vector<std::string> result =
      FindFilesBySuffix("/fakepath/fakedir", "");
  EXPECT_TRUE(result.empty());
  result = FindFilesBySuffix(sandbox, "");
  // Besides the files the listing holds ".", ".." and the long directory made in SetUp, which
  // accounts for the 3. The results are sorted, so the dot entries come first, the files start at
  // index 2 and the long directory, which begins with "p", comes last. A new entry in SetUp would
  // change this count.
  ASSERT_EQ(files.size() + 3, result.size());
  EXPECT_EQ(sandbox + "/.", result[0]);
  EXPECT_EQ(sandbox + "/..", result[1]);
  for (unsigned i = 0; i < files.size(); ++i)
    EXPECT_EQ(sandbox + "/" + files[i], result[i + 2]);
  EXPECT_EQ(0U, FindFilesBySuffix(sandbox, ".fake").size());
  result = FindFilesBySuffix(sandbox, ".conf");
  ASSERT_EQ(1U, result.size());
  EXPECT_EQ(sandbox + "/" + files[2], result[0]);
  result = FindFilesBySuffix(sandbox, ".txt");
  ASSERT_EQ(2U, result.size());
  EXPECT_EQ(sandbox + "/" + files[0], result[0]);
  EXPECT_EQ(sandbox + "/" + files[1], result[1]);
}

TEST_F(T_Util, FindFilesByPrefix) {
  std::vector<std::string> files;
  files.push_back("file.txt");
  files.push_back("file.conf");
  files.push_back("foo.conf");
  for (unsigned i = 0; i < files.size(); ++i)
    CreateFileWithContent(files[i], files[i]);
  EXPECT_TRUE(FindFilesByPrefix("/fakepath/fakedir", "").empty());
  std::vector<std::string> result = FindFilesByPrefix(sandbox, "");
  ASSERT_EQ(files.size() + 3, result.size());
  // The results come in sorted order and not in the order of creation: "file.conf" stands before
  // "file.txt", and "foo.conf" follows. The first two places are taken by "." and "..".
  EXPECT_EQ(sandbox + "/" + files[1], result[2]);
  EXPECT_EQ(sandbox + "/" + files[0], result[3]);
  EXPECT_EQ(sandbox + "/" + files[2], result[4]);
  EXPECT_EQ(0U, FindFilesByPrefix(sandbox, "none").size());
  result = FindFilesByPrefix(sandbox, "file.");
  ASSERT_EQ(2U, result.size());
  EXPECT_EQ(sandbox + "/" + files[1], result[0]);
  EXPECT_EQ(sandbox + "/" + files[0], result[1]);
  result = FindFilesByPrefix(sandbox, "f");
  ASSERT_EQ(3U, result.size());
  EXPECT_EQ(sandbox + "/" + files[1], result[0]);
  EXPECT_EQ(sandbox + "/" + files[0], result[1]);
  EXPECT_EQ(sandbox + "/" + files[2], result[2]);
}

TEST_F(T_Util, FindDirectories) {
  const std::string parent = sandbox + "/test-find-directories";
  ASSERT_TRUE(MkdirDeep(parent, 0700));
  // The dot entries are left out here, unlike in FindFilesBySuffix. Only direct children are
  // listed, so "dir1/sub" never appears below.
  EXPECT_TRUE(FindDirectories(parent).empty());
  ASSERT_TRUE(MkdirDeep(parent + "/dir1/sub", 0700));
  ASSERT_TRUE(MkdirDeep(parent + "/dir2", 0700));
  std::vector<std::string> result = FindDirectories(parent);
  ASSERT_EQ(2U, result.size());
  EXPECT_EQ(parent + "/dir1", result[0]);
  EXPECT_EQ(parent + "/dir2", result[1]);
  const std::string temp_file = CreateTempPath(parent + "/tempfile", 0600);
  EXPECT_FALSE(temp_file.empty());
  result = FindDirectories(parent);
  ASSERT_EQ(2U, result.size());
  EXPECT_EQ(parent + "/dir1", result[0]);
  EXPECT_EQ(parent + "/dir2", result[1]);
  // A link to a directory counts as a directory, so dirX joins the list.
  EXPECT_TRUE(SymlinkForced(parent + "/dir1", parent + "/dirX"));
  // a link to a file is no directory
  EXPECT_TRUE(SymlinkForced(temp_file, parent + "/fileX"));
  result = FindDirectories(parent);
  ASSERT_EQ(3U, result.size());
  EXPECT_EQ(parent + "/dir1", result[0]);
  EXPECT_EQ(parent + "/dir2", result[1]);
  EXPECT_EQ(parent + "/dirX", result[2]);
  EXPECT_TRUE(FindDirectories("/no/such/dir").empty());
}

TEST_F(T_Util, ListDirectory) {
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  EXPECT_FALSE(ListDirectory("/no/such/dir", &names, &modes));
  const std::string dir = sandbox + "/test-listdir";
  ASSERT_TRUE(MkdirDeep(dir, 0700));
  EXPECT_TRUE(ListDirectory(dir, &names, &modes));
  EXPECT_TRUE(names.empty());
  EXPECT_TRUE(modes.empty());
  ASSERT_TRUE(MkdirDeep(dir + "/dir1/sub", 0700));
  ASSERT_TRUE(MkdirDeep(dir + "/dir2", 0700));
  EXPECT_TRUE(SymlinkForced(dir + "/dir1", dir + "/dirX"));
  const std::string temp_file = CreateTempPath(dir + "/tempfile", 0600);
  ASSERT_FALSE(temp_file.empty());
  EXPECT_TRUE(ListDirectory(dir, &names, &modes));
  // The two vectors run in parallel, with modes[i] belonging to names[i], and the names are sorted
  // without "." and "..". The last name has to be taken from temp_file, since CreateTempPath
  // chooses the ending.
  ASSERT_EQ(4U, names.size());
  ASSERT_EQ(names.size(), modes.size());
  EXPECT_EQ("dir1", names[0]);
  EXPECT_EQ("dir2", names[1]);
  EXPECT_EQ("dirX", names[2]);
  EXPECT_EQ(GetFileName(temp_file), names[3]);
  EXPECT_TRUE(S_ISDIR(modes[0]));
  EXPECT_TRUE(S_ISDIR(modes[1]));
  // The mode describes the link itself, not the directory it points to. FindDirectories, by
  // contrast, follows the link and treats it as a directory.
  EXPECT_TRUE(S_ISLNK(modes[2]));
  EXPECT_TRUE(S_ISREG(modes[3]));
  // a second listing replaces the first one
  EXPECT_TRUE(ListDirectory(dir + "/dir1", &names, &modes));
  ASSERT_EQ(1U, names.size());
  EXPECT_EQ("sub", names[0]);
  EXPECT_EQ(1U, modes.size());
}

TEST_F(T_Util, FindExecutable) {
  const std::string ls = FindExecutable("ls");
  ASSERT_FALSE(ls.empty());
  EXPECT_EQ('/', ls[0]);
  // A path that already points to an executable comes back unchanged. The empty result for names
  // that can't be found is the only sign of failure.
  const std::string ls_abs = FindExecutable(ls);
  EXPECT_EQ(ls, ls_abs);
  EXPECT_EQ("", FindExecutable("no-such-exe"));
  EXPECT_EQ("", FindExecutable(""));
  // a plain file is not executable, a directory neither
  const std::string plain = CreateFileWithContent("plain", "data");
  EXPECT_EQ("", FindExecutable(plain));
  EXPECT_EQ("", FindExecutable(sandbox));
}

TEST_F(T_Util, RemoveTree) {
  std::string path = CreateTempDir(sandbox + "/kelvo_test");
  ASSERT_FALSE(path.empty());
  ASSERT_TRUE(DirectoryExists(path));
  EXPECT_TRUE(RemoveTree(path));
  EXPECT_FALSE(DirectoryExists(path));
  path = CreateTempDir(sandbox + "/kelvo_test");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(MkdirDeep(path + "/subdir", 0700));
  const int fd = open((path + "/subdir/file").c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // a link to a directory outside the tree: the link goes, the target stays
  const std::string outside = sandbox + "/outside";
  ASSERT_TRUE(MkdirDeep(outside, 0700));
  CreateFileWithContent("outside/keep", "keep");
  ASSERT_EQ(0, symlink(outside.c_str(), (path + "/link").c_str()));
  EXPECT_TRUE(RemoveTree(path));
  EXPECT_FALSE(DirectoryExists(path));
  // Removing a tree that is already gone counts as success.
  EXPECT_TRUE(RemoveTree(path));
  EXPECT_TRUE(FileExists(outside + "/keep"));
}

TEST_F(T_Util, IsMountPoint) {
  // The empty path is treated like "/". A path that doesn't exist, by contrast, is no mount point
  // rather than an error.
  EXPECT_TRUE(IsMountPoint(""));
  EXPECT_TRUE(IsMountPoint("/"));
  EXPECT_FALSE(IsMountPoint("/no/such/file"));
  EXPECT_FALSE(IsMountPoint(sandbox));
  if (DirectoryExists("/proc")) {
    EXPECT_TRUE(IsMountPoint("/proc"));
  }
}

TEST_F(T_Util, FileExists) {
  const std::string path = sandbox + "/fileexists.txt";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f != NULL);
  fclose(f);
  EXPECT_FALSE(FileExists("/my/fake/path/to/file.txt"));
  EXPECT_TRUE(FileExists(path));
  // A directory exists but is not a file in this sense; DirectoryExists is the test for that.
  EXPECT_FALSE(FileExists(sandbox));
}

TEST_F(T_Util, GetFileSize) {
  const std::string path = CreateFileWithContent("filesize.txt", to_write);
  EXPECT_EQ(-1, GetFileSize("/my/fake/path/to/file.txt"));
  // The size is signed because -1 reports a failure, hence the cast for the comparison.
  EXPECT_EQ(static_cast<int64_t>(to_write.size()), GetFileSize(path));
}

TEST_F(T_Util, DirectoryExists) {
  EXPECT_TRUE(DirectoryExists("/usr"));
  EXPECT_FALSE(DirectoryExists("/fakepath/myfakepath"));
}

TEST_F(T_Util, SymlinkExists) {
  const std::string target = CreateFileWithContent("mysymlinkfile.txt",
                                                   to_write);
  const std::string link = sandbox + "/mysymlink";
  ASSERT_EQ(0, symlink(target.c_str(), link.c_str()));
  EXPECT_TRUE(SymlinkExists(link));
  EXPECT_FALSE(SymlinkExists("/fakepath/myfakepath"));
  EXPECT_FALSE(SymlinkExists(target));
}

TEST_F(T_Util, SymlinkForced) {
  const std::string target = CreateFileWithContent("mysymlinkfile.txt",
                                                   to_write);
  const std::string link = sandbox + "/myfile";
  EXPECT_TRUE(SymlinkForced(target, link));
  EXPECT_TRUE(SymlinkExists(link));
  // symlink() itself fails with EEXIST when the name is taken, so the second call shows that the
  // old link is removed first.
  EXPECT_TRUE(SymlinkForced(target, link));
  EXPECT_TRUE(SymlinkExists(link));
  EXPECT_FALSE(SymlinkForced(target, "/no/such/directory"));
  // an existing link is replaced by the new target
  EXPECT_TRUE(SymlinkForced("elsewhere", link));
  EXPECT_EQ("elsewhere", ReadSymlink(link));
}

TEST_F(T_Util, MkdirDeep) {
  const std::string file = CreateFileWithContent("myfile.txt", to_write);
  EXPECT_FALSE(MkdirDeep(empty, 0777, true));
  EXPECT_TRUE(MkdirDeep(sandbox + "/mydirectory", 0777, true));
  EXPECT_TRUE(MkdirDeep(sandbox + "/another/another/mydirectory", 0777, true));
  EXPECT_TRUE(DirectoryExists(sandbox + "/another/another/mydirectory"));
  // A directory that exists already counts as success. A regular file in its place, or further up
  // in the path, does not.
  EXPECT_TRUE(MkdirDeep(sandbox + "/mydirectory", 0777, true));
  EXPECT_FALSE(MkdirDeep(file, 0777, true));
  EXPECT_FALSE(MkdirDeep(file + "/below", 0777, true));
}

TEST_F(T_Util, MakeCacheDirectories) {
  const std::string path = sandbox + "/cache";
  EXPECT_TRUE(MakeCacheDirectories(path, 0777));
  EXPECT_TRUE(DirectoryExists(path + "/txn"));
  EXPECT_TRUE(DirectoryExists(path + "/quarantaine"));
  // The cache has one directory for each value of a byte, "00" to "ff", so 256 of them. "%02x"
  // keeps the leading zero and uses lower case; two digits and the terminating zero fit into the 4
  // bytes.
  for (unsigned i = 0; i <= 0xff; ++i) {
    char hex[4];
    snprintf(hex, sizeof(hex), "%02x", i);
    ASSERT_TRUE(DirectoryExists(path + "/" + hex)) << hex;
  }
  // again over the existing tree
  EXPECT_TRUE(MakeCacheDirectories(path, 0777));
  const std::string file = CreateFileWithContent("plainfile", "x");
  EXPECT_FALSE(MakeCacheDirectories(file, 0777));
}

TEST_F(T_Util, DiffTree) {
  MkdirDeep("./subdir", 0600, true);
  MkdirDeep("./subdir2", 0600, true);
  CreateFile("./file", 0600);
  // The result is true when no difference was found, so true means equal trees here.
  EXPECT_TRUE(DiffTree(".", "."));
  EXPECT_TRUE(DiffTree("./.", "."));
  EXPECT_FALSE(DiffTree(".", "/"));

  // two copies that differ in one file's size, then in a link's target
  const std::string a = sandbox + "/a";
  const std::string b = sandbox + "/b";
  ASSERT_TRUE(MkdirDeep(a + "/d", 0700));
  ASSERT_TRUE(MkdirDeep(b + "/d", 0700));
  CreateFileWithContent("a/d/f", "12");
  CreateFileWithContent("b/d/f", "12");
  ASSERT_TRUE(SymlinkForced("t", a + "/l"));
  ASSERT_TRUE(SymlinkForced("t", b + "/l"));
  EXPECT_TRUE(DiffTree(a, b));
  // The file grows from 2 to 3 bytes. It is written back to "12" afterwards, so that the link's
  // target is the only difference left for the last check.
  CreateFileWithContent("b/d/f", "123");
  EXPECT_FALSE(DiffTree(a, b));
  CreateFileWithContent("b/d/f", "12");
  ASSERT_TRUE(SymlinkForced("u", b + "/l"));
  EXPECT_FALSE(DiffTree(a, b));
}

TEST_F(T_Util, CreateFile) {
  // Without the third argument a missing parent directory is an error, reported by an exception
  // and not by a return value. The next line makes sure that the failed call has not created the
  // directory, which the call with true then does.
  EXPECT_THROW(CreateFile("myfakepath/otherfakepath.txt", 0777),
               std::runtime_error);
  EXPECT_FALSE(DirectoryExists("myfakepath"));
  CreateFile("myfakepath/otherfakepath.txt", 0777, true);
  const std::string path = sandbox + "/createfile.txt";
  CreateFile(path, 0600);
  FILE *f = fopen(path.c_str(), "w");
  EXPECT_TRUE(f != NULL);
  if (f != NULL) fclose(f);
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  // st_mode also holds the file type, so the comparison is limited to the permission bits.
  EXPECT_EQ(0600U, info.st_mode & 0777);
}

TEST_F(T_Util, CreateTempFile) {
  std::string final_path;
  // The call returns an open stream and stores the name it chose in final_path. That name begins
  // with the given path, as the HasPrefix check shows, but need not equal it.
  FILE *f = CreateTempFile("/fakepath/fakefile.txt", 0600, "w+", &final_path);
  EXPECT_TRUE(f == NULL);
  EXPECT_FALSE(FileExists(final_path));
  f = CreateTempFile(sandbox + "/mytempfile.txt", 0600, "w+", &final_path);
  EXPECT_TRUE(f != NULL);
  EXPECT_TRUE(FileExists(final_path));
  EXPECT_TRUE(HasPrefix(final_path, sandbox + "/mytempfile.txt", false));
  if (f != NULL) {
    // the stream writes to the file it names
    fputs("abc", f);
    fclose(f);
    EXPECT_EQ(3, GetFileSize(final_path));
  }
  // a bad open mode leaves no file behind
  std::vector<std::string> before = FindFilesByPrefix(sandbox, "bad");
  // "q" is no valid mode for a stream, so the call fails only once it comes to opening one.
  // Comparing the listings before and after shows that the temporary file does not stay behind.
  f = CreateTempFile(sandbox + "/bad", 0600, "q", &final_path);
  EXPECT_TRUE(f == NULL);
  EXPECT_EQ(before, FindFilesByPrefix(sandbox, "bad"));
}

TEST_F(T_Util, CreateTempPath) {
  std::string path = CreateTempPath("/fakepath/myfakefile.txt", 0600);
  EXPECT_EQ("", path);
  EXPECT_FALSE(FileExists(path));
  path = CreateTempPath(sandbox + "/createmppath.txt", 0640);
  EXPECT_FALSE(path.empty());
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(0, GetFileSize(path));
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  EXPECT_EQ(0640U, info.st_mode & 0777);
  // A second call with the same prefix finds the first file in place and must choose another name.
  EXPECT_NE(path, CreateTempPath(sandbox + "/createmppath.txt", 0600));
}

TEST_F(T_Util, CreateTempDir) {
  std::string directory = CreateTempDir("/fakepath/myfakedirectory");
  EXPECT_EQ("", directory) << "errno: " << errno;
  EXPECT_FALSE(DirectoryExists(directory));
  directory = CreateTempDir(sandbox + "/creatempdirectory");
  EXPECT_FALSE(directory.empty()) << "errno: " << errno;
  EXPECT_TRUE(DirectoryExists(directory)) << "errno: " << errno;
}

TEST_F(T_Util, SafeWriteToFile) {
  const std::string path = sandbox + "/safe_write";
  EXPECT_TRUE(SafeWriteToFile(to_write_large, path, 0600));
  EXPECT_EQ(static_cast<int64_t>(to_write_large.size()), GetFileSize(path));
  struct stat before;
  ASSERT_EQ(0, stat(path.c_str(), &before));
  // rewritten in place: same inode, shorter content, no leftovers
  EXPECT_TRUE(SafeWriteToFile("abc", path, 0600));
  struct stat after;
  ASSERT_EQ(0, stat(path.c_str(), &after));
  // The same inode means that the content was overwritten in the existing file and not moved there
  // from a temporary one, so hard links and descriptors that are open on the file see the new
  // content.
  EXPECT_EQ(before.st_ino, after.st_ino);
  FILE *f = fopen(path.c_str(), "r");
  ASSERT_TRUE(f != NULL);
  std::string line;
  EXPECT_TRUE(GetLineFile(f, &line));
  fclose(f);
  // Without truncation the first line would read "abclo, world!", the new bytes followed by the
  // rest of the old text.
  EXPECT_EQ("abc", line);
  EXPECT_EQ(0600U, after.st_mode & 0777);
  EXPECT_FALSE(SafeWriteToFile("abc", "/no/such/dir/file", 0600));
}

TEST_F(T_Util, MemoryMappedFile) {
  const std::string path =
      CreateFileWithContent("mappedfile.txt", "some dummy content\n");
  // The constructor only notes the path; the file is opened and mapped by Map. Unmapping without a
  // mapping is a programming error and ends the process, as the death test below shows.
  MemoryMappedFile mmf(path);
  EXPECT_FALSE(mmf.IsMapped());
  EXPECT_DEATH(mmf.Unmap(), ".*");
  ASSERT_TRUE(mmf.Map());
  EXPECT_TRUE(mmf.IsMapped());
  ASSERT_EQ(19U, mmf.size());
  // A mapping has no terminating zero, so the string must be built with the explicit size of 19
  // bytes.
  EXPECT_EQ("some dummy content\n",
            std::string(reinterpret_cast<char *>(mmf.buffer()), mmf.size()));
  mmf.Unmap();
  EXPECT_FALSE(mmf.IsMapped());

  MemoryMappedFile missing(sandbox + "/no_such_file");
  EXPECT_FALSE(missing.Map());
  EXPECT_FALSE(missing.IsMapped());
  MemoryMappedFile empty_file(CreateFileWithContent("empty", ""));
  // mmap refuses a length of zero, so an empty file can't be mapped the usual way and still has to
  // count as a success with size 0.
  EXPECT_TRUE(empty_file.Map());
  EXPECT_EQ(0U, empty_file.size());
}

TEST_F(T_Util, Shuffle) {
  std::vector<int> v;
  Prng prng;
  EXPECT_EQ(v, Shuffle(v, &prng));
  // the empty shuffle drew nothing: the next draw is the first one
  Prng fresh;
  // The probe is a copy, so drawing from it does not advance prng. The shuffle below depends on
  // prng still being in its initial state.
  Prng probe = prng;
  EXPECT_EQ(fresh.Next(1000), probe.Next(1000));

  v.push_back(2);
  v.push_back(3);
  v.push_back(5);
  v.push_back(7);
  const std::vector<int> shuffled = Shuffle(v, &prng);
  ASSERT_EQ(v.size(), shuffled.size());
  EXPECT_NE(v, shuffled);
  int product = 1;
  // The elements are distinct primes, so with four elements a product of 2 * 3 * 5 * 7 = 210 shows
  // that each is still there exactly once, whatever the order.
  for (unsigned i = 0; i < shuffled.size(); ++i) product *= shuffled[i];
  EXPECT_EQ(210, product);
  // A default-constructed Prng gives the same sequence each time, which makes the order
  // predictable. A change to the generator, its default seed or the way Shuffle draws numbers can
  // change this expected order.
  const int expected[] = {2, 3, 7, 5};
  EXPECT_EQ(std::vector<int>(expected, expected + 4), shuffled);
}

TEST_F(T_Util, Bitfields) {
  int field = 0;
  SetBit(0, &field);
  EXPECT_EQ(1, field);
  EXPECT_TRUE(TestBit(0, field));
  ClearBit(0, &field);
  EXPECT_EQ(0, field);
  EXPECT_FALSE(TestBit(0, field));
  SetBit(1, &field);
  SetBit(2, &field);
  // Bits 1 and 2 stand for 2 + 4 = 6. The value is compared once more after the two TestBit calls,
  // which must not modify it.
  EXPECT_EQ(6, field);
  EXPECT_TRUE(TestBit(1, field));
  EXPECT_FALSE(TestBit(0, field));
  EXPECT_EQ(6, field);
  ClearBit(1, &field);
  EXPECT_EQ(4, field);

  int64_t long_field = 0;
  // Bit 63 is the sign bit, so the value turns negative. Bits 63 and 40 can only be reached if the
  // mask is built in the width of the field; with a 32-bit mask a shift by 63 could end up at bit
  // 31, which is checked to be clear.
  SetBit(63, &long_field);
  EXPECT_LT(long_field, 0);
  EXPECT_TRUE(TestBit(63, long_field));
  EXPECT_FALSE(TestBit(31, long_field));
  SetBit(40, &long_field);
  EXPECT_TRUE(TestBit(40, long_field));
  ClearBit(40, &long_field);
  ClearBit(63, &long_field);
  EXPECT_EQ(0, long_field);
}

namespace {

// Copies the counters out as plain integers so that a test can compare them with a vector. Element
// 0 counts the values too large for the histogram, and the regular bins follow from 1, so a
// histogram of n bins gives n + 1 numbers.
std::vector<int> GetCounters(const Log2Histogram &h) {
  UTLog2Histogram access;
  std::vector<atomic_int32> bins = access.GetBins(h);
  std::vector<int> result;
  for (unsigned i = 0; i < bins.size(); ++i)
    result.push_back(atomic_read32(&bins[i]));
  return result;
}

}  // anonymous namespace

TEST(Log2Histogram, 2BinEmpty) {
  Log2Histogram log2hist(2);
  log2hist.Add(10);
  log2hist.Add(11);
  log2hist.Add(12);
  // Two bins cover the values below 4, so 10, 11 and 12 are all counted in the overflow element.
  // The quantile can then say no more than the lower bound of that range, 4.
  const int expected[] = {3, 0, 0};
  EXPECT_EQ(std::vector<int>(expected, expected + 3), GetCounters(log2hist));
  EXPECT_EQ(4U, log2hist.GetQuantile(0.5));
  EXPECT_EQ(3U, log2hist.N());
}

TEST(Log2Histogram, 2Bins) {
  Log2Histogram log2hist(2);
  const uint64_t values[] = {0, 1, 1, 2, 3, 4};
  for (uint64_t v : values) log2hist.Add(v);
  // Bin 1 takes 0 and 1, and bin 2 takes 2 and 3, so 0, 1, 1 make three, and 2, 3 make two. The
  // value 4 is the first to overflow.
  const int expected[] = {1, 3, 2};
  EXPECT_EQ(std::vector<int>(expected, expected + 3), GetCounters(log2hist));
}

TEST(Log2Histogram, 3Bins) {
  Log2Histogram log2hist(3);
  log2hist.Add(0);
  log2hist.Add(0);
  log2hist.Add(1);
  for (unsigned i = 0; i < 3; ++i) {
    log2hist.Add(2 * i + 1);
    log2hist.Add(3 * i + 1);
    log2hist.Add(3 * i + 2);
  }
  // The loop adds 1, 1, 2, then 3, 4, 5, then 5, 7, 8. With 0, 0 and 1 from before, bin 1 (0 to 1)
  // gets 5 values, bin 2 (2 to 3) gets 2, bin 3 (4 to 7) gets 4, and the 8 overflows, 12 in total.
  const int expected[] = {1, 5, 2, 4};
  EXPECT_EQ(std::vector<int>(expected, expected + 4), GetCounters(log2hist));
  EXPECT_EQ(12U, log2hist.N());
  // one line per bin and the total
  const std::vector<std::string> lines =
      SplitString(log2hist.ToString(), '\n');
  EXPECT_EQ(6U, lines.size());
}

TEST(Log2Histogram, Quantiles) {
  const unsigned N = 16;
  const unsigned max = 1 << N;
  const float tolerance = 0.05;
  // The values drawn stay below 65536, which 16 bins would cover already, so nothing lands in the
  // overflow element.
  Log2Histogram log2hist(N + 1);
  Prng prng;
  // The seed comes from the clock, so the numbers differ from run to run. The million draws and
  // the tolerance of 5 percent are there to keep the result steady.
  prng.InitLocaltime();
  for (unsigned i = 0; i < (1 << 20) + 1; ++i) log2hist.Add(prng.Next(max));
  const float fractions[] = {0.15, 0.2,   0.3,    0.5,   0.75,   0.9,
                             0.95, 0.99, 0.995, 0.999, 0.9995, 0.9999};
  for (float p : fractions) {
    const unsigned q = log2hist.GetQuantile(p);
    // The draws are spread evenly, so the quantile p should lie near p * 65536, for example 49152
    // for 0.75. That lies inside the bin from 32768 to 65535, so a bin's bound would miss the
    // tolerance and GetQuantile has to estimate a position within the bin.
    const double expected = static_cast<float>(max * p);
    EXPECT_NEAR(expected, q, expected * tolerance) << p;
  }
}

//------------------------------------------------------------------------------
// File locks and pid files

namespace {

// Written by the locking thread while the test thread polls it.
atomic_int32 g_test_lock_file_retval;

// Thread entry point. LockFile blocks while another descriptor holds the lock, so the result is
// stored only after the lock has been obtained or the call has failed.
void *MainTestLockFile(void *data) {
  const char *path = static_cast<const char *>(data);
  atomic_write32(&g_test_lock_file_retval, LockFile(path));
  return NULL;
}

}  // anonymous namespace

TEST_F(T_Util, TryLockFile) {
  // Two errors are kept apart: -1 when the file can't be opened, and -2 when it is locked already.
  // WritePidFile uses the same codes.
  EXPECT_EQ(-1, TryLockFile("/fakepath/fakefile.txt"));
  const std::string path = sandbox + "/trylockfile.txt";
  const int fd = TryLockFile(path);
  EXPECT_GE(fd, 0);
  // Another descriptor of this very process conflicts as well.
  EXPECT_EQ(-2, TryLockFile(path));
  close(fd);
  // Closing the descriptor releases the lock.
  const int fd2 = TryLockFile(path);
  EXPECT_GE(fd2, 0);
  if (fd2 >= 0) close(fd2);
}

TEST_F(T_Util, WritePidFile) {
  EXPECT_EQ(-1, WritePidFile("/fakepath/fakefile.txt"));
  const std::string path = sandbox + "/pid";
  // A stale, longer pid file is overwritten, not just patched.
  ASSERT_TRUE(SafeWriteToFile("123456789012345\n", path, 0600));
  const int fd = WritePidFile(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(-2, WritePidFile(path));
  UnlockFile(fd);

  const int fd2 = WritePidFile(path);
  EXPECT_GE(fd2, 0);
  FILE *f = fopen(path.c_str(), "r");
  ASSERT_TRUE(f != NULL);
  std::string line;
  EXPECT_TRUE(GetLineFile(f, &line));
  EXPECT_EQ(getpid(), String2Int64(line));
  // The stale text must be cut off first. If "4321\n" were written over it without truncating,
  // "6789012345" would follow as a second line.
  EXPECT_FALSE(GetLineFile(f, &line));
  fclose(f);
  UnlockFile(fd2);
}

TEST_F(T_Util, LockFile) {
  EXPECT_EQ(-1, LockFile("/fakepath/fakefile.txt"));
  const std::string path = sandbox + "/lockfile.txt";
  const int fd = LockFile(path);
  EXPECT_GE(fd, 0);

  // -1 marks that the thread has not got the lock yet. It must be written before the thread
  // starts, or it could overwrite the thread's result.
  atomic_write32(&g_test_lock_file_retval, -1);
  pthread_t thread;
  const int retval = pthread_create(&thread, NULL, MainTestLockFile,
                                    const_cast<char *>(path.c_str()));
  assert(retval == 0);
  // Gives the thread time to start and to block in LockFile before the value is checked.
  SafeSleepMs(100);
  // The other thread waits on its own descriptor.
  EXPECT_EQ(-1, atomic_read32(&g_test_lock_file_retval));
  // Closing the descriptor releases the lock and lets the thread go on. The result is read only
  // after the join, when it has certainly been stored.
  close(fd);
  pthread_join(thread, NULL);
  const int fd_thread = atomic_read32(&g_test_lock_file_retval);
  EXPECT_GE(fd_thread, 0);
  // The thread opened the file while fd was still open, so it can't have been given the same
  // number.
  EXPECT_NE(fd, fd_thread);
  close(fd_thread);
}

TEST_F(T_Util, UnlockFile) {
  const std::string path = sandbox + "/unlockfile.txt";
  const int fd1 = TryLockFile(path);
  // A failed attempt on a different path must not disturb the lock held through fd1, which the
  // next TryLockFile confirms.
  EXPECT_EQ(-1, LockFile("/fakepath/fakefile.txt"));
  EXPECT_GE(fd1, 0);
  EXPECT_EQ(-2, TryLockFile(path));
  UnlockFile(fd1);
  const int fd2 = TryLockFile(path);
  EXPECT_GE(fd2, 0);
  if (fd2 >= 0) close(fd2);
}

//------------------------------------------------------------------------------
// Pipes

namespace {

// The descriptor, length and destination are set before the thread starts, and the bytes are
// looked at after the join. Only the time-out counter is used by both threads at the same time, so
// it alone is atomic.
struct ReadHalfPipeInfo {
  int fd;
  int length;
  unsigned char *dst;
  atomic_int32 timeouts;
};

// ReadHalfPipe returns false when its 10 ms pass without data, and each such round is counted. The
// loop ends once the whole record has arrived.
void *MainReadHalfPipe(void *data) {
  ReadHalfPipeInfo *info = static_cast<ReadHalfPipeInfo *>(data);
  while (!ReadHalfPipe(info->fd, info->dst, info->length, 10))
    atomic_inc32(&info->timeouts);
  return NULL;
}

}  // anonymous namespace

TEST_F(T_Util, MakePipe) {
  // scalloc returns zeroed memory, so the bytes read are followed by a zero and can be compared as
  // a C string.
  char *buffer = static_cast<char *>(scalloc(100, 1));
  int fd[2];
  MakePipe(fd);
  // 14 bytes fit easily into the buffer of a pipe, so one thread can write and then read without
  // blocking.
  EXPECT_EQ(14, write(fd[1], to_write.data(), to_write.length()));
  EXPECT_EQ(14, read(fd[0], buffer, to_write.length()));
  EXPECT_STREQ("Hello, world!\n", buffer);
  ASSERT_DEATH(MakePipe(NULL), ".*");
  free(buffer);
  ClosePipe(fd);
}

TEST_F(T_Util, WritePipe) {
  char *buffer = static_cast<char *>(scalloc(20, 1));
  int fd[2];
  MakePipe(fd);
  WritePipe(fd[1], to_write.data(), to_write.length());
  EXPECT_EQ(14, read(fd[0], buffer, to_write.length()));
  EXPECT_EQ(to_write, buffer);
  ASSERT_DEATH(WritePipe(-1, to_write.data(), to_write.length()), ".*");
  free(buffer);
  ClosePipe(fd);
}

TEST_F(T_Util, ReadPipe) {
  char *buffer = static_cast<char *>(scalloc(20, 1));
  int fd[2];
  MakePipe(fd);
  EXPECT_EQ(14, write(fd[1], to_write.data(), to_write.length()));
  ReadPipe(fd[0], buffer, to_write.length());
  EXPECT_EQ(to_write, buffer);
  ASSERT_DEATH(ReadPipe(-1, buffer, to_write.length()), ".*");
  // A short record is the library's fatal error, not a bad descriptor.
  EXPECT_EQ(3, write(fd[1], "abc", 3));
  // Closing the only write end brings the end of file after 3 bytes. With it open, ReadPipe would
  // go on waiting for the fourth byte.
  close(fd[1]);
  EXPECT_THROW(ReadPipe(fd[0], buffer, 4), std::runtime_error);
  free(buffer);
  close(fd[0]);
}

TEST_F(T_Util, ReadHalfPipe) {
  char *buffer = static_cast<char *>(scalloc(20, 1));
  int fd[2];
  MakePipe(fd);
  EXPECT_EQ(14, write(fd[1], to_write.data(), to_write.length()));
  // The record is in the pipe already, so the call finds it at once.
  ReadHalfPipe(fd[0], buffer, to_write.length(), 0);
  EXPECT_EQ(0, memcmp(buffer, to_write.data(), to_write.length()));
  ASSERT_DEATH(ReadHalfPipe(-1, buffer, to_write.length(), 0), ".*");
  free(buffer);
  ClosePipe(fd);
}

TEST_F(T_Util, ReadHalfPipeTimeout) {
  unsigned char *buffer = static_cast<unsigned char *>(scalloc(20, 1));
  int fd[2];
  MakePipe(fd);
  ReadHalfPipeInfo info;
  info.fd = fd[0];
  info.length = to_write.length();
  info.dst = buffer;
  atomic_init32(&info.timeouts);
  pthread_t thread;
  const int retval = pthread_create(&thread, NULL, MainReadHalfPipe, &info);
  assert(retval == 0);
  // The reader must really time out while the pipe is empty; a loaded
  // machine can be slow to run it.
  EXPECT_TRUE(test_wait::WaitUntil(
      [&info] { return atomic_read32(&info.timeouts) > 5; }));
  // The record is sent only after several time-outs, which shows that an unsuccessful round
  // neither loses data nor ends the reader.
  EXPECT_EQ(14, write(fd[1], to_write.data(), to_write.length()));
  pthread_join(thread, NULL);
  EXPECT_EQ(0, memcmp(buffer, to_write.data(), to_write.length()));
  free(buffer);
  ClosePipe(fd);
}

namespace {

struct DelayedWrite {
  int fd;
  std::string data;
};

void *MainDelayedWrite(void *data) {
  DelayedWrite *info = static_cast<DelayedWrite *>(data);
  // Ten times the reader's time-out of 10 ms, so the reader would give up in between if the
  // time-out still counted after the first bytes.
  SafeSleepMs(100);
  WritePipe(info->fd, info->data.data(), info->data.length());
  return NULL;
}

}  // anonymous namespace

// Once a record has started to arrive, the time-out no longer applies:
// giving up halfway would lose the bytes already read.
TEST_F(T_Util, ReadHalfPipeSplitRecord) {
  char buffer[20];
  memset(buffer, 0, sizeof(buffer));
  int fd[2];
  MakePipe(fd);
  WritePipe(fd[1], to_write.data(), 5);
  DelayedWrite rest;
  rest.fd = fd[1];
  rest.data = to_write.substr(5);
  pthread_t thread;
  const int retval = pthread_create(&thread, NULL, MainDelayedWrite, &rest);
  assert(retval == 0);
  // "Hello" is in the pipe already and the other 9 bytes follow about 100 ms later, yet a single
  // call must return the full 14. The join below also keeps rest alive for as long as the thread
  // uses it.
  EXPECT_TRUE(ReadHalfPipe(fd[0], buffer, to_write.length(), 10));
  pthread_join(thread, NULL);
  EXPECT_EQ(to_write, buffer);

  // An end of file in the middle of a record is the fatal error.
  WritePipe(fd[1], to_write.data(), 5);
  // With the writer gone, the 5 bytes just written can never become a full record.
  close(fd[1]);
  EXPECT_THROW(ReadHalfPipe(fd[0], buffer, to_write.length(), 10),
               std::runtime_error);
  close(fd[0]);
}

TEST_F(T_Util, ClosePipe) {
  UniquePtr<void> buffer(scalloc(20, 1));
  int fd[2];
  MakePipe(fd);
  ClosePipe(fd);
  ASSERT_DEATH(WritePipe(fd[1], to_write.data(), to_write.length()), ".*");
  ASSERT_DEATH(ReadPipe(fd[0], buffer.weak_ref(), to_write.length()), ".*");
}

TEST_F(T_Util, Nonblock2Block) {
  int fd[2];
  MakePipe(fd);
  // The pipe is in blocking mode already, so the first call shows that setting it again does no
  // harm. The later pair of calls tests the real change back.
  Nonblock2Block(fd[1]);
  EXPECT_EQ(0, fcntl(fd[1], F_GETFL) & O_NONBLOCK);
  Block2Nonblock(fd[1]);
  Nonblock2Block(fd[1]);
  EXPECT_EQ(0, fcntl(fd[1], F_GETFL) & O_NONBLOCK);
  ASSERT_DEATH(Nonblock2Block(-1), ".*");
  ClosePipe(fd);
}

TEST_F(T_Util, Block2Nonblock) {
  int fd[2];
  MakePipe(fd);
  Block2Nonblock(fd[1]);
  // F_GETFL returns further flags as well, such as the access mode, so only the O_NONBLOCK bit is
  // compared.
  EXPECT_EQ(O_NONBLOCK, fcntl(fd[1], F_GETFL) & O_NONBLOCK);
  ASSERT_DEATH(Block2Nonblock(-1), ".*");
  ClosePipe(fd);
}

//------------------------------------------------------------------------------
// Safe reads and writes

namespace {

// Arguments for MainWritePipe. The thread closes the descriptor, so whoever starts it must not
// close it again, and the data must stay valid until the join.
struct write_pipe_data {
  int fd;
  const char *data;
  size_t dlen;
};

// Drains the pipe byte by byte up to the stop byte; returns the count.
void *MainReadPipe(void *data) {
  int *fd = static_cast<int *>(data);
  uintptr_t count = 0;
  char c = 0;
  do {
    ReadPipe(fd[0], &c, 1);
    ++count;
  } while (c != 's');
  // The count travels inside the pointer value itself and is read back from pthread_join, so
  // nothing has to be allocated or freed. It includes the stop byte.
  return reinterpret_cast<void *>(count);
}

void *MainWritePipe(void *data) {
  write_pipe_data *pipe_data = static_cast<write_pipe_data *>(data);
  EXPECT_TRUE(SafeWrite(pipe_data->fd, pipe_data->data, pipe_data->dlen));
  // The close is what tells the reader that no more data follows; SafeRead would otherwise keep
  // waiting to fill its larger buffer.
  close(pipe_data->fd);
  return NULL;
}

}  // anonymous namespace

TEST_F(T_Util, SafeWrite) {
  char *buffer = static_cast<char *>(scalloc(20, 1));
  int fd[2];
  MakePipe(fd);
  SafeWrite(fd[1], to_write.data(), to_write.length());
  EXPECT_EQ(14, read(fd[0], buffer, to_write.length()));
  EXPECT_STREQ("Hello, world!\n", buffer);
  free(buffer);

  // 1 MiB is far more than a pipe holds by default on Linux, so the write can't finish without a
  // reader at work. The buffer contains zeros only, so the reader does not meet its stop byte 's'
  // too early.
  const int size = 1024 * 1024;
  char *big_buf = static_cast<char *>(scalloc(size, 1));
  pthread_t thread;
  EXPECT_EQ(0, pthread_create(&thread, NULL, MainReadPipe, fd));
  EXPECT_TRUE(SafeWrite(fd[1], big_buf, size));
  const char stop = 's';
  WritePipe(fd[1], &stop, 1);
  void *count;
  pthread_join(thread, &count);
  // The additional one is the stop byte.
  EXPECT_EQ(static_cast<uintptr_t>(size) + 1,
            reinterpret_cast<uintptr_t>(count));
  free(big_buf);
  ClosePipe(fd);

  EXPECT_FALSE(SafeWrite(-1, &stop, 1));

  const std::string path = sandbox + "/new_file";
  EXPECT_TRUE(SafeWriteToFile("abc", path, 0600));
  const int fd_file = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd_file, 0);
  std::string content;
  EXPECT_TRUE(SafeReadToString(fd_file, &content));
  close(fd_file);
  EXPECT_EQ("abc", content);
}

TEST_F(T_Util, SafeWriteV) {
  char *buffer = static_cast<char *>(scalloc(20, 1));
  int fd[2];
  MakePipe(fd);
  struct iovec iov[3];
  iov[0].iov_base = const_cast<char *>(to_write.data());
  iov[0].iov_len = to_write.length();
  SafeWriteV(fd[1], iov, 1);
  EXPECT_EQ(14, read(fd[0], buffer, to_write.length()));
  EXPECT_EQ(to_write, buffer);
  free(buffer);

  buffer = static_cast<char *>(scalloc(60, 1));
  // The three entries describe the same 14 bytes, so the reader must get the text three times in a
  // row, 42 bytes.
  iov[1] = iov[0];
  iov[2] = iov[0];
  SafeWriteV(fd[1], iov, 3);
  EXPECT_EQ(static_cast<ssize_t>(3 * to_write.length()),
            read(fd[0], buffer, 3 * to_write.length()));
  EXPECT_EQ(to_write + to_write + to_write, buffer);
  free(buffer);

  const int size = 1024 * 1024;
  char *big_buf = static_cast<char *>(scalloc(size, 1));
  pthread_t thread;
  EXPECT_EQ(0, pthread_create(&thread, NULL, MainReadPipe, fd));
  // The entries can share one buffer because it is only read. With 3 MiB in total the kernel may
  // accept part of an entry, and SafeWriteV must then go on from the middle of it; the count at
  // the end shows that no byte was lost or sent twice.
  for (unsigned i = 0; i < 3; ++i) {
    iov[i].iov_base = big_buf;
    iov[i].iov_len = size;
  }
  EXPECT_TRUE(SafeWriteV(fd[1], iov, 3));
  // The caller's entries are left as they were.
  EXPECT_EQ(big_buf, iov[0].iov_base);
  EXPECT_EQ(static_cast<size_t>(size), iov[2].iov_len);
  const char stop = 's';
  WritePipe(fd[1], &stop, 1);
  void *count;
  pthread_join(thread, &count);
  EXPECT_EQ(3 * static_cast<uintptr_t>(size) + 1,
            reinterpret_cast<uintptr_t>(count));
  free(big_buf);
  ClosePipe(fd);

  EXPECT_FALSE(SafeWriteV(-1, iov, 1));
}

TEST_F(T_Util, SafeRead) {
  char *buffer = static_cast<char *>(scalloc(40, 1));
  int fd[2];
  MakePipe(fd);
  SafeWrite(fd[1], to_write.data(), to_write.length());
  close(fd[1]);
  // 28 bytes are asked for but only 14 were written. SafeRead goes on until the buffer is full or
  // the end of file is reached, so the write end had to be closed first.
  EXPECT_EQ(14, SafeRead(fd[0], buffer, 2 * to_write.length()));
  EXPECT_EQ(to_write, buffer);
  free(buffer);
  close(fd[0]);

  // The buffer is 1024 bytes larger than the data, so the read is ended by the thread closing its
  // end of the pipe and not by a full buffer. The data itself is more than a pipe holds, so it
  // arrives in several parts.
  const size_t size = to_write_large.length() + 1024;
  EXPECT_GE(size, 1024U * 1024U);
  MakePipe(fd);
  char *big_buf = static_cast<char *>(scalloc(size, 1));
  write_pipe_data pipe_data;
  pipe_data.fd = fd[1];
  pipe_data.data = to_write_large.data();
  pipe_data.dlen = to_write_large.length();
  pthread_t thread;
  EXPECT_EQ(0, pthread_create(&thread, NULL, MainWritePipe, &pipe_data));
  EXPECT_EQ(static_cast<ssize_t>(to_write_large.length()),
            SafeRead(fd[0], big_buf, size));
  pthread_join(thread, NULL);
  EXPECT_EQ(0, memcmp(big_buf, to_write_large.data(), to_write_large.size()));
  free(big_buf);
  close(fd[0]);

  MakePipe(fd);
  SafeWrite(fd[1], to_write.data(), to_write.length());
  close(fd[1]);
  std::string result;
  EXPECT_TRUE(SafeReadToString(fd[0], &result));
  EXPECT_EQ(to_write, result);
  close(fd[0]);

  char c;
  // SafeRead reports an error as -1, which can't be mistaken for the 0 that an immediate end of
  // file would give.
  EXPECT_EQ(-1, SafeRead(-1, &c, 1));
  EXPECT_FALSE(SafeReadToString(-1, &result));
}

//------------------------------------------------------------------------------
// Sockets

TEST_F(T_Util, MakeSocket) {
  EXPECT_EQ(-1, MakeSocket(too_long_path, 0600));
  const int fd_long = MakeSocket(long_path, 0600);
  EXPECT_GE(fd_long, 0);
  const int fd1 = MakeSocket(socket_address, 0777);
  EXPECT_NE(-1, fd1);
  // The socket file of the first call is still there, and bind() alone would fail with EADDRINUSE.
  // MakeSocket has to replace the file, even though fd1 is still open.
  const int fd2 = MakeSocket(socket_address, 0777);
  EXPECT_NE(-1, fd2);
  struct stat info;
  ASSERT_EQ(0, stat(long_path.c_str(), &info));
  EXPECT_TRUE(S_ISSOCK(info.st_mode));
  EXPECT_EQ(0600U, info.st_mode & 0777);
  close(fd_long);
  close(fd1);
  close(fd2);

  // Only a stale socket is replaced: any other file stays.
  const std::string regular = CreateFileWithContent("regular", "data");
  EXPECT_EQ(-1, MakeSocket(regular, 0600));
  EXPECT_EQ(4, GetFileSize(regular));
}

TEST_F(T_Util, ConnectSocket) {
  const std::string cwd = GetCurrentWorkingDirectory();
  const int server1 = MakeSocket(socket_address, 0777);
  const int server2 = MakeSocket(long_path, 0777);
  EXPECT_GE(server1, 0);
  EXPECT_GE(server2, 0);
  // With a listening socket the connection is completed by the kernel, so the clients can connect
  // although accept is never called here.
  EXPECT_EQ(0, listen(server1, 1));
  EXPECT_EQ(0, listen(server2, 1));
  const int client1 = ConnectSocket(socket_address);
  const int client2 = ConnectSocket(long_path);
  EXPECT_GE(client1, 0);
  EXPECT_GE(client2, 0);
  // Long paths are reached without moving the process.
  EXPECT_EQ(cwd, GetCurrentWorkingDirectory());
  close(client1);
  close(client2);
  close(server1);
  close(server2);
  EXPECT_EQ(-1, ConnectSocket(too_long_path));
  EXPECT_EQ(-1, ConnectSocket(sandbox + "/fake_socket"));
}

TEST_F(T_Util, SendMes2Socket) {
  char buffer[20];
  memset(buffer, 0, sizeof(buffer));
  const int server = MakeSocket(socket_address, 0777);
  ASSERT_GT(server, 0);
  FdGuard guard_server(server);
  listen(server, 1);
  const int client = ConnectSocket(socket_address);
  ASSERT_GE(client, 0);
  FdGuard guard_client(client);
  // The message is sent before the server accepts. It waits in the queue of the connection, so one
  // thread can play both sides.
  SendMsg2Socket(client, to_write);
  const int accepted = accept(server, NULL, NULL);
  ASSERT_GE(accepted, 0);
  FdGuard guard_accepted(accepted);
  EXPECT_EQ(14, read(accepted, buffer, to_write.length()));
  EXPECT_STREQ("Hello, world!\n", buffer);
}

TEST_F(T_Util, SendRecvFd) {
  const int server = MakeSocket(socket_address, 0700);
  ASSERT_GE(server, 0);
  FdGuard guard_server(server);
  // The socket listens before the fork, so the parent's connect can't come too early, however late
  // the child gets to accept.
  listen(server, 1);

  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child receives and the parent sends. The child leaves through _exit so that it doesn't run
  // on in the test program or flush output it inherited, and its exit code tells which step
  // failed; a result of -1 from RecvFdFromSocket, for example, gives 11.
  if (pid == 0) {
    const int connection = accept(server, NULL, NULL);
    if (connection < 0) _exit(1);
    const int fd = RecvFdFromSocket(connection);
    if (fd < 0) _exit(10 - fd);
    // Starts as something other than zero, so a zero afterwards must have come from /dev/zero
    // through the descriptor received.
    char c = '*';
    if (read(fd, &c, 1) != 1) _exit(3);
    if (c != 0) _exit(4);
    _exit(0);
  }

  const int client = ConnectSocket(socket_address);
  ASSERT_GE(client, 0);
  FdGuard guard_client(client);
  const int fd_zero = open("/dev/zero", O_RDONLY);
  ASSERT_GE(fd_zero, 0);
  EXPECT_TRUE(SendFd2Socket(client, fd_zero));
  // The descriptor that was sent has a reference of its own to the open file, so closing the local
  // one does not affect the receiver.
  close(fd_zero);
  EXPECT_EQ(0, WaitForChild(pid));
}

TEST_F(T_Util, TcpEndpoints) {
  EXPECT_EQ(-1, MakeTcpEndpoint("foobar", 0));
  int fd = MakeTcpEndpoint("", 12345);
  EXPECT_GE(fd, 0);
  close(fd);

  const int server = MakeTcpEndpoint("127.0.0.1", 12345);
  EXPECT_GE(server, 0);
  EXPECT_EQ(0, listen(server, 1));
  // The port is in use by the listening server, so the second endpoint must fail. The negative
  // result is no descriptor, which is why listen on it fails as well.
  fd = MakeTcpEndpoint("127.0.0.1", 12345);
  EXPECT_LT(fd, 0);
  EXPECT_NE(0, listen(fd, 1));

  EXPECT_EQ(-1, ConnectTcpEndpoint("foobar", 12345));
  // Nothing is expected to listen on port 12346, and a refused connection is reported like an
  // address that can't be parsed. The test needs both fixed ports to be free on the machine.
  EXPECT_EQ(-1, ConnectTcpEndpoint("127.0.0.1", 12346));
  const int client = ConnectTcpEndpoint("127.0.0.1", 12345);
  EXPECT_GE(client, 0);
  SendMsg2Socket(client, to_write);
  const int accepted = accept(server, NULL, NULL);
  EXPECT_GE(accepted, 0);
  char buffer[20];
  memset(buffer, 0, sizeof(buffer));
  EXPECT_EQ(14, read(accepted, buffer, to_write.length()));
  EXPECT_STREQ(to_write.c_str(), buffer);
  close(accepted);
  close(client);
  close(server);
}

//------------------------------------------------------------------------------
// Users, groups, hosts, limits

TEST_F(T_Util, GetUserName) {
  EXPECT_FALSE(GetUserName().empty());
  const char *user = getenv("USER");
  // USER need not be set, for instance in a container, so the comparison is made only when it is.
  if (user != NULL) {
    EXPECT_EQ(std::string(user), GetUserName());
  }
}

TEST_F(T_Util, GetShell) {
  const char *shell = getenv("SHELL");
  if (shell != NULL) {
    EXPECT_EQ(std::string(shell), GetShell());
  }
}

TEST_F(T_Util, GetUserNameOf) {
  std::string name;
  EXPECT_TRUE(GetUserNameOf(0, &name));
  EXPECT_EQ("root", name);
}

TEST_F(T_Util, GetUidOf) {
  // Both ids start at 1, so the zeros checked below must have been written by the call.
  uid_t uid = 1;
  gid_t gid = 1;
  EXPECT_TRUE(GetUidOf("root", &uid, &gid));
  EXPECT_EQ(0U, uid);
  EXPECT_EQ(0U, gid);
  EXPECT_FALSE(GetUidOf("no-such-user", &uid, &gid));
}

TEST_F(T_Util, GetHomeDirectory) {
  const std::string home = GetHomeDirectory();
  EXPECT_FALSE(home.empty());
  EXPECT_TRUE(DirectoryExists(home));
}

TEST_F(T_Util, GetArch) {
  int fd_stdin, fd_stdout, fd_stderr;
  ASSERT_TRUE(Shell(&fd_stdin, &fd_stdout, &fd_stderr));
  const std::string command = "uname -m\n";
  ASSERT_TRUE(SafeWrite(fd_stdin, command.data(), command.length()));
  // The end of its input makes the shell exit, which closes its output. SafeRead asks for 256
  // bytes and returns with fewer only when it sees that end of file.
  close(fd_stdin);
  char buffer[257];
  const ssize_t nbytes = SafeRead(fd_stdout, buffer, 256);
  close(fd_stdout);
  close(fd_stderr);
  ASSERT_GT(nbytes, 0);
  ASSERT_LT(nbytes, 257);
  // At most 256 bytes were read, so this index is within the 257 bytes of the buffer. Trim with
  // true then removes the line end that uname prints.
  buffer[nbytes] = '\0';
  EXPECT_EQ(Trim(buffer, true), GetArch());
}

TEST_F(T_Util, GetGidOf) {
  gid_t gid = 1;
  EXPECT_TRUE(GetGidOf("root", &gid));
  EXPECT_EQ(0U, gid);
  EXPECT_FALSE(GetGidOf("no-such-group", &gid));
}

TEST_F(T_Util, GetHostname) { EXPECT_FALSE(GetHostname().empty()); }

TEST_F(T_Util, GetUmask) {
  // The umask can be learned through umask() only by setting it, so GetUmask has to put it back.
  // The last check of the test would show a mask that was not restored.
  const mode_t old_mask = umask(0755);
  EXPECT_EQ(0755U, GetUmask());
  umask(old_mask);
  EXPECT_EQ(old_mask, GetUmask());
}

TEST_F(T_Util, SetLimitNoFile) {
  // More than the hard limit allows; the GetLimitNoFile test checks that the hard limit is below
  // this number.
  EXPECT_EQ(-1, SetLimitNoFile(3000000000U));
  struct rlimit rpl;
  memset(&rpl, 0, sizeof(rpl));
  getrlimit(RLIMIT_NOFILE, &rpl);
  // Setting the soft limit to its present value must succeed without special rights and must leave
  // the hard limit alone, which could not be raised again by an ordinary user.
  EXPECT_EQ(0, SetLimitNoFile(rpl.rlim_cur));
  struct rlimit after;
  getrlimit(RLIMIT_NOFILE, &after);
  EXPECT_EQ(rpl.rlim_cur, after.rlim_cur);
  EXPECT_EQ(rpl.rlim_max, after.rlim_max);
}

//------------------------------------------------------------------------------
// Processes and signals

TEST_F(T_Util, ProcessExists) {
  EXPECT_TRUE(ProcessExists(getpid()));
  // Process 1 normally belongs to root, so lacking the right to signal it must not be taken for
  // its absence.
  EXPECT_TRUE(ProcessExists(1));
  EXPECT_FALSE(ProcessExists(999999999));
  // For kill() a pid of 0 means the caller's whole process group and not a process, so it is
  // refused as a programming error.
  EXPECT_DEATH(ProcessExists(0), ".*");
}

namespace {

// A thread that runs with this thread's signal mask of the moment (SIGUSR1
// not blocked) until the object goes: a signal sent to the whole process
// while only the test's thread blocks it ends up there, as in a run where
// an earlier suite left threads behind. So the signal tests signal their
// own thread.
class BystanderThread {
 public:
  // The constructor waits until the thread has reported itself as running. The thread then sleeps
  // in wait, which gives up the mutex, so that the destructor can take it.
  BystanderThread() : running_(false), stop_(false), thread_([this]() {
    std::unique_lock<std::mutex> lock(mutex_);
    running_ = true;
    wakeup_.notify_all();
    while (!stop_) wakeup_.wait(lock);
  }) {
    // A new thread has every signal blocked until it runs.
    std::unique_lock<std::mutex> lock(mutex_);
    while (!running_) wakeup_.wait(lock);
  }
  ~BystanderThread() {
    {
      // stop_ is changed under the mutex, so the thread can't miss the notification between
      // checking the flag and going to sleep. The lock is given up before the join, because the
      // thread needs the mutex to wake up and finish.
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wakeup_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wakeup_;
  bool running_;
  bool stop_;
  // Declared last because members are initialized in the order of declaration: the thread uses the
  // mutex, the condition variable and both flags as soon as it starts.
  std::thread thread_;
};

}  // anonymous namespace

TEST_F(T_Util, BlockSignal) {
  // The default action of SIGUSR1 ends the process, so this must run before the signal is blocked;
  // the child of a death test inherits the mask.
  EXPECT_DEATH(raise(SIGUSR1), ".*");
  BystanderThread bystander;
  // The bystander was created first on purpose, as a new thread inherits the mask of its creator
  // and would otherwise block the signal too.
  BlockSignal(SIGUSR1);
  // raise directs the signal to the calling thread, so it stays pending here instead of being
  // delivered to the bystander.
  raise(SIGUSR1);
  EXPECT_DEATH(BlockSignal(-2000), ".*");
  // Take the pending signal before unblocking it, so that neither later
  // tests nor death-test children inherit the mask.
  WaitForSignal(SIGUSR1);
  UnBlockSignal(SIGUSR1);
}

TEST_F(T_Util, WaitForSignal) {
  BystanderThread bystander;
  BlockSignal(SIGUSR1);
  raise(SIGUSR1);
  WaitForSignal(SIGUSR1);
  // If WaitForSignal had not consumed the signal, it would be delivered at this point and end the
  // test program.
  UnBlockSignal(SIGUSR1);
  sigset_t pending;
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGUSR1));
}

TEST_F(T_Util, WaitForChild) {
  ASSERT_DEATH(WaitForChild(0), ".*");
  // The process is not its own child, so there is nothing to wait for. This gives an exception,
  // while the invalid pid 0 ends the process.
  EXPECT_THROW(WaitForChild(getpid()), std::runtime_error);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    while (true) {
    }
  }
  // The child loops for ever, so SIGTERM is what ends it. Without a list of accepted signals, such
  // an end is reported as -1 and not as an exit code.
  kill(pid, SIGTERM);
  EXPECT_EQ(-1, WaitForChild(pid));

  // A signal named as acceptable counts as a clean end.
  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    while (true) {
    }
  }
  kill(pid, SIGTERM);
  EXPECT_EQ(0, WaitForChild(pid, std::vector<int>(1, SIGTERM)));

  const int codes[] = {0, 1, 42};
  for (unsigned i = 0; i < sizeof(codes) / sizeof(codes[0]); ++i) {
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) _exit(codes[i]);
    EXPECT_EQ(codes[i], WaitForChild(pid));
  }

  pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child closes its descriptors up to the limit, the standard streams included, and starts
    // a program with an empty argument list. The exit code must come through even so; exit(1) is
    // reached only if the program can't be started.
    const long max_fd = sysconf(_SC_OPEN_MAX);
    for (long fd = 0; fd < max_fd; ++fd) close(fd);
    char *argv[] = {NULL};
    execvp("/bin/true", argv);
    exit(1);
  }
  EXPECT_EQ(0, WaitForChild(pid));
}

TEST_F(T_Util, Daemonize) {
  int fd[2];
  MakePipe(fd);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    Daemonize();
    const pid_t me = getpid();
    WritePipe(fd[1], &me, sizeof(me));
    _exit(0);
  }
  int status;
  // Collects the first child. The daemon is a different process that the test can't wait for, so
  // it reports its pid through the pipe and ReadPipe blocks until that has arrived.
  waitpid(pid, &status, 0);
  pid_t daemon_pid;
  ReadPipe(fd[0], &daemon_pid, sizeof(daemon_pid));
  EXPECT_NE(getpid(), daemon_pid);
  // A pid different from that of the first child shows that Daemonize has forked again.
  EXPECT_NE(pid, daemon_pid);
  ClosePipe(fd);
}

//------------------------------------------------------------------------------
// Starting programs

TEST_F(T_Util, ExecuteBinary) {
  int fd_stdin, fd_stdout, fd_stderr;
  const std::string message = "KELVO";
  // The arguments do not include the program's name; echo receives just the message.
  std::vector<std::string> argv(1, message);
  pid_t pid;
  EXPECT_TRUE(ExecuteBinary(&fd_stdin, &fd_stdout, &fd_stderr, "/bin/echo",
                            argv, false, &pid));
  char buffer[20];
  // Five bytes are the message, and the line end that echo adds is left in the pipe.
  EXPECT_EQ(5, read(fd_stdout, buffer, message.length()));
  EXPECT_EQ(0, memcmp(buffer, message.data(), message.length()));
  close(fd_stdin);
  close(fd_stdout);
  close(fd_stderr);
  EXPECT_EQ(0, WaitForChild(pid));

  // A program that doesn't exist must be reported to the caller as a failed start, and not merely
  // by the exit code of a child.
  EXPECT_FALSE(ExecuteBinary(&fd_stdin, &fd_stdout, &fd_stderr,
                             sandbox + "/no_such_program", argv, false,
                             &pid));
}

TEST_F(T_Util, Shell) {
  int fd_stdin, fd_stdout, fd_stderr;
  EXPECT_TRUE(Shell(&fd_stdin, &fd_stdout, &fd_stderr));
  const std::string path = sandbox + "/newfolder";
  const std::string command =
      "mkdir -p " + path + " && cd " + path + " && pwd\n";
  // Sized from the path: a deep scratch directory does not fit 100 bytes.
  char *buffer = static_cast<char *>(scalloc(path.length() + 1, 1));
  WritePipe(fd_stdin, command.data(), command.length());
  // Reads exactly as many bytes as the path has and leaves the line end of pwd unread. The one
  // extra byte of the buffer stays zero and ends the string.
  ReadPipe(fd_stdout, buffer, path.length());
  EXPECT_EQ(path, buffer);
  close(fd_stdin);
  close(fd_stdout);
  close(fd_stderr);
  free(buffer);
}

TEST_F(T_Util, ManagedExecCommandLine) {
  UniquePtr<unsigned char> buffer(
      static_cast<unsigned char *>(scalloc(100, 1)));
  int fd[2];
  MakePipe(fd);
  const std::string message = "KELVO";
  std::vector<std::string> command_line;
  command_line.push_back("/bin/echo");
  command_line.push_back(message);
  std::set<int> preserve_fildes;
  preserve_fildes.insert(1);
  std::map<int, int> map_fildes;
  // The write end of the pipe becomes descriptor 1 in the program, so what echo prints arrives at
  // fd[0].
  map_fildes[fd[1]] = 1;
  pid_t pid;
  const bool retval = ManagedExec(command_line, preserve_fildes, map_fildes,
                                  true, false, true, &pid);
  ASSERT_TRUE(retval);
  close(fd[1]);
  EXPECT_EQ(5, read(fd[0], buffer.weak_ref(), message.length()));
  ASSERT_STREQ(message.c_str(), reinterpret_cast<char *>(buffer.weak_ref()));
  close(fd[0]);
}

TEST_F(T_Util, ManagedExecClearEnv) {
  UniquePtr<unsigned char> buffer(
      static_cast<unsigned char *>(scalloc(100, 1)));
  int fd[2];
  MakePipe(fd);
  std::vector<std::string> command_line(1, "/usr/bin/env");
  std::set<int> preserve_fildes;
  preserve_fildes.insert(1);
  std::map<int, int> map_fildes;
  map_fildes[fd[1]] = 1;
  pid_t pid;
  // Only the fifth argument differs from the call in the previous test, and here it is true.
  const bool retval = ManagedExec(command_line, preserve_fildes, map_fildes,
                                  true, true, true, &pid);
  close(fd[1]);
  ASSERT_TRUE(retval);
  // The program prints its environment. An inherited one would usually be far longer than 30
  // bytes, and up to 64 are asked for so that the excess would be noticed.
  EXPECT_LE(read(fd[0], buffer.weak_ref(), 64), 30);
  close(fd[0]);
}

// Descriptors the caller did not name stay closed in the program, even
// ones without close-on-exec.
TEST_F(T_Util, ManagedExecClosesOtherFildes) {
  // Opened without O_CLOEXEC, so exec itself would pass it on, and ManagedExec has to close it. It
  // stays open here until the output has been read.
  const int fd_leak = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd_leak, 0);
  int fd[2];
  MakePipe(fd);
  std::vector<std::string> command_line;
  command_line.push_back("/bin/sh");
  command_line.push_back("-c");
  command_line.push_back("ls /proc/self/fd");
  std::set<int> preserve_fildes;
  std::map<int, int> map_fildes;
  map_fildes[fd[1]] = 1;
  pid_t pid;
  ASSERT_TRUE(ManagedExec(command_line, preserve_fildes, map_fildes, false,
                          false, false, &pid));
  // SafeReadToString reads to the end of file, which comes only when the last write end is closed,
  // and that includes this one.
  close(fd[1]);
  std::string output;
  EXPECT_TRUE(SafeReadToString(fd[0], &output));
  close(fd[0]);
  close(fd_leak);
  EXPECT_EQ(0, WaitForChild(pid));
  // ls itself holds stdout and the directory it lists.
  const std::vector<std::string> fds = SplitString(Trim(output, true), '\n');
  EXPECT_LE(fds.size(), 2U) << output;
  for (unsigned i = 0; i < fds.size(); ++i)
    EXPECT_NE(StringifyInt(fd_leak), fds[i]) << output;
}

TEST_F(T_Util, ExecAsDaemon) {
  // The program reports its standard descriptors, session and working
  // directory into a file named relative to the working directory it got,
  // and greets through the descriptor it was asked to keep.
  int fd_kept[2];
  MakePipe(fd_kept);
  // The pid in the name keeps runs that share a working directory apart.
  const std::string result_name = "exec_as_daemon." + StringifyInt(getpid());
  // Within $(...) the variable $$ is still the pid of the script's shell, so its own descriptors
  // are inspected. Field 6 of the stat file is the session id. The text goes to a temporary name
  // that is then renamed, and the greeting is printed last, so whoever has read the greeting finds
  // a complete file.
  const std::string script =
      "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); "
      "c=$(readlink /proc/$$/fd/2); d=$(cut -d' ' -f6 /proc/$$/stat); "
      "printf '%s\\n' \"$a\" \"$b\" \"$c\" \"$d\" \"$(pwd)\" > " +
      result_name + ".tmp && mv " + result_name + ".tmp " +
      result_name + "; printf kept >&" + StringifyInt(fd_kept[1]);
  std::vector<std::string> command_line;
  command_line.push_back("/bin/sh");
  command_line.push_back("-c");
  command_line.push_back(script);

  std::set<int> preserve_fildes;
  preserve_fildes.insert(fd_kept[1]);
  pid_t pid = 0;
  ASSERT_TRUE(ExecAsDaemon(command_line, preserve_fildes, &pid));
  EXPECT_GT(pid, 0);
  // With the test's own write end closed, the read below ends even if the program dies without a
  // greeting.
  close(fd_kept[1]);

  char greeting[5] = {0};
  EXPECT_EQ(4, SafeRead(fd_kept[0], greeting, 4));
  EXPECT_STREQ("kept", greeting);
  close(fd_kept[0]);

  const std::string result_path =
      GetCurrentWorkingDirectory() + "/" + result_name;
  std::string line;
  std::vector<std::string> lines;
  FILE *f = fopen(result_path.c_str(), "r");
  ASSERT_TRUE(f != NULL);
  while (GetLineFile(f, &line)) lines.push_back(line);
  fclose(f);
  unlink(result_path.c_str());
  // Three descriptors, the session id and the working directory, in this order. The check is fatal
  // because the lines are indexed below.
  ASSERT_EQ(5U, lines.size());
  EXPECT_EQ("/dev/null", lines[0]);
  EXPECT_EQ("/dev/null", lines[1]);
  EXPECT_EQ("/dev/null", lines[2]);
  // Detached from our session
  EXPECT_NE(StringifyInt(getsid(0)), lines[3]);
  EXPECT_EQ(GetCurrentWorkingDirectory(), lines[4]);
}

TEST_F(T_Util, ManagedExecRunShell) {
  int fd_stdin, fd_stdout, fd_stderr;
  EXPECT_TRUE(Shell(&fd_stdin, &fd_stdout, &fd_stderr));
  // The read side comes first: the test reads from the shell's output and writes to its input.
  Pipe<kPipeTest> pipe(fd_stdout, fd_stdin);
  const std::string command = "echo \"Hello World\"\n";
  EXPECT_TRUE(pipe.Write(command.data(), command.length()));
  char buffer[20];
  // "Hello World" has 11 characters; the line end of echo stays unread, and the terminating zero
  // is added by hand.
  EXPECT_TRUE(pipe.Read(buffer, 11));
  buffer[11] = '\0';
  EXPECT_STREQ("Hello World", buffer);
  close(fd_stderr);
}

TEST_F(T_Util, ManagedExecExecuteBinaryAsChild) {
  const pid_t my_pid = getpid();
  const std::string gdb = GetDebugger();
  // A debugger suits this test because it waits for commands on its input, so it stays alive while
  // its parent is examined.
  ASSERT_FALSE(gdb.empty()) << "no debugger found, but needed by this test "
                               "case";
  int fd_stdin, fd_stdout, fd_stderr;
  pid_t child_pid;
  ASSERT_TRUE(ExecuteBinary(&fd_stdin, &fd_stdout, &fd_stderr, gdb,
                            std::vector<std::string>(), false, &child_pid));
  // Signal 0 delivers nothing and only checks that the process exists. Without the double fork it
  // is a direct child of this process, so it can be collected with waitpid at the end.
  EXPECT_EQ(0, kill(child_pid, 0));
  EXPECT_EQ(my_pid, GetParentPid(child_pid));
  Pipe<kPipeTest> pipe(fd_stdout, fd_stdin);
  EXPECT_TRUE(pipe.Write("quit\n", 5));
  pipe.Close();
  close(fd_stderr);
  int status;
  EXPECT_NE(-1, waitpid(child_pid, &status, 0));
}

//------------------------------------------------------------------------------
// Credentials, time, open files

TEST_F(T_Util, SwitchCredentials) {
  if (getuid() == 0) {
    // The third argument makes the switch temporary. Root can be regained by the second call,
    // which must run so that later tests have their rights back.
    SwitchCredentials(1, 1, true);
    EXPECT_EQ(1U, geteuid());
    EXPECT_EQ(1U, getegid());
    SwitchCredentials(0, 0, false);
    EXPECT_EQ(0U, geteuid());
    EXPECT_EQ(0U, getegid());
  } else {
    // Without root rights the switch can't succeed, and the effective ids must not have become
    // those of root.
    SwitchCredentials(0, 0, false);
    EXPECT_NE(0U, geteuid());
    EXPECT_NE(0U, getegid());
  }
}

// A permanent switch can't be undone, so it runs in a child.
TEST_F(T_Util, SwitchCredentialsPermanent) {
  if (getuid() != 0) return;
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The checks run in the child and report through exit codes, so the number that WaitForChild
  // returns names the step that failed.
  if (pid == 0) {
    if (!SwitchCredentials(65534, 65534, false)) _exit(1);
    if (getuid() != 65534 || geteuid() != 65534) _exit(2);
    if (getgid() != 65534 || getegid() != 65534) _exit(3);
    gid_t groups[16];
    // The supplementary groups must be replaced as well, leaving only the new one; otherwise the
    // process would keep the access rights of root's groups.
    const int ngroups = getgroups(16, groups);
    if (ngroups != 1 || groups[0] != 65534) _exit(4);
    // No way back.
    if (SwitchCredentials(0, 0, false) || geteuid() == 0) _exit(5);
    _exit(0);
  }
  EXPECT_EQ(0, WaitForChild(pid));
}

// The result is the distance between the two times and never negative, so the order of the
// arguments doesn't matter: 8.4 and 1.8 seconds give 6.6. In the first row the microseconds have
// to borrow from the seconds, 3.2 - 2.9 = 0.3.
TEST_F(T_Util, DiffTimeSeconds) {
  struct Case {
    long start_s, start_us, end_s, end_us;
    double expected;
  };
  const Case cases[] = {
      {2, 900000, 3, 200000, 0.3},
      {0, 0, 4, 0, 4.0},
      {8, 400000, 1, 800000, 6.6},  // the end before the start
      {5, 0, 5, 0, 0.0},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    EXPECT_DOUBLE_EQ(c.expected,
                     DiffTimeSeconds(CreateTimeval(c.start_s, c.start_us),
                                     CreateTimeval(c.end_s, c.end_us)))
        << "case " << i;
  }
  EXPECT_GT(DiffTimeSeconds(CreateTimeval(8, 400000), CreateTimeval(1, 800000)),
            0.0);
}

TEST_F(T_Util, ManagedExecExecuteBinaryDoubleFork) {
  const std::string gdb = GetDebugger();
  ASSERT_FALSE(gdb.empty()) << "no debugger found, but needed by this test "
                               "case";
  int fd_stdin, fd_stdout, fd_stderr;
  pid_t child_pid;
  const bool double_fork = true;
  bool retval = ExecuteBinary(&fd_stdin, &fd_stdout, &fd_stderr, gdb,
                              std::vector<std::string>(), double_fork,
                              &child_pid);
  ASSERT_TRUE(retval);
  EXPECT_EQ(0, kill(child_pid, 0));
  const pid_t child_parent_pid = GetParentPid(child_pid);
  // With the double fork the process in between has ended, so the debugger has been adopted by
  // another parent. That is process 1 or, where a systemd user instance collects orphans, a
  // process named "systemd".
  if (child_parent_pid == 1) {
    EXPECT_EQ(1, child_parent_pid);
  } else {
    const std::string name = GetProcessname(child_parent_pid);
    EXPECT_STREQ("systemd", name.c_str());
  }
  Pipe<kPipeTest> shell_pipe(fd_stdout, fd_stdin);
  const std::string quit = "quit\n";
  retval = shell_pipe.Write(quit.data(), quit.length());
  EXPECT_TRUE(retval);
  shell_pipe.Close();
  close(fd_stderr);

  const unsigned timeout = 120000;
  unsigned counter = 0;
  // The debugger is no child of this process, so waitpid can't be used and its pid is polled every
  // 50 ms instead. The limit of 120000 ms is a multiple of 50, which the comparison with != relies
  // on; it is reached after 2400 rounds.
  while (counter != timeout && kill(child_pid, 0) == 0) {
    SafeSleepMs(50);
    counter += 50;
  }
  EXPECT_LT(counter, timeout) << "detached process did not terminate in time";
}

TEST_F(T_Util, StopWatch) {
  StopWatch sw;
  // Stop is allowed only while the watch runs and Start only while it doesn't. The forbidden calls
  // happen in a child process, so the watch in this process keeps its state and the sequence can
  // go on.
  ASSERT_DEATH(sw.Stop(), ".*");
  sw.Start();
  ASSERT_DEATH(sw.Start(), ".*");
  sw.Stop();
  ASSERT_GT(sw.GetTime(), 0.0);
  ASSERT_DEATH(sw.Stop(), ".*");
  sw.Reset();
  ASSERT_DOUBLE_EQ(0.0, sw.GetTime());
}

TEST_F(T_Util, SafeSleepMs) {
  StopWatch sw;
  const unsigned time = 100;
  sw.Start();
  SafeSleepMs(time);
  sw.Stop();
  // The lower bound leaves 10 ms for the inaccuracy of the clock, and the upper one is generous so
  // that a busy machine passes.
  ASSERT_LE(0.09, sw.GetTime());
  ASSERT_GE(1.0, sw.GetTime());
}

TEST_F(T_Util, GetLimitNoFile) {
  unsigned soft_limit = 0;
  unsigned hard_limit = 0;
  EXPECT_TRUE(GetLimitNoFile(&soft_limit, &hard_limit));
  EXPECT_LT(0U, soft_limit);
  EXPECT_LE(soft_limit, hard_limit);
  // Keeps the number that SetLimitNoFile is tested with above the hard limit, so that it stays an
  // impossible request.
  EXPECT_GT(3000000000U, hard_limit);
}

TEST_F(T_Util, Lsof) {
  CreateFile("kelvo_test_lsof", 0600, false);
  // The file is opened twice, once for writing and once read-only, to show that each descriptor
  // gets an entry of its own with the right access mode. Both must stay open until the lists have
  // been taken.
  const int fd = open("kelvo_test_lsof", O_RDWR);
  EXPECT_GE(fd, 0);
  const int fd_ro = open("kelvo_test_lsof", O_RDONLY);
  EXPECT_GE(fd_ro, 0);
  const std::string cwd = GetCurrentWorkingDirectory();
  const std::vector<LsofEntry> list = Lsof(cwd);
  // A sibling whose name merely starts with the path is not below it.
  const std::vector<LsofEntry> list_prefix = Lsof(cwd + "/kelvo_test_ls");
  close(fd);
  close(fd_ro);
  EXPECT_GT(list.size(), 0U);

  const std::string file = cwd + "/kelvo_test_lsof";
  const std::string exe = ReadSymlink("/proc/self/exe");
  unsigned cwd_rows = 0, rw_rows = 0, ro_rows = 0;
  for (unsigned i = 0; i < list.size(); ++i) {
    // Other processes may have files open below the same directory, so only entries of this
    // process are judged.
    if (list[i].pid != getpid()) continue;
    EXPECT_EQ(geteuid(), list[i].owner);
    EXPECT_EQ(exe, list[i].executable);
    // The working directory is itself in use by the process and is therefore listed, as read-only,
    // although the test opened no descriptor for it.
    if (list[i].path == cwd) {
      EXPECT_TRUE(list[i].read_only);
      ++cwd_rows;
    } else if (list[i].path == file) {
      if (list[i].read_only) ++ro_rows; else ++rw_rows;
    }
  }
  // Exact counts, so an entry that is missing and one that is listed twice would both be noticed.
  EXPECT_EQ(1U, cwd_rows);
  EXPECT_EQ(1U, rw_rows);
  EXPECT_EQ(1U, ro_rows);
  EXPECT_TRUE(list_prefix.empty());
}
