#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/network/download.h"
#include "kelvo/statistics.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "kelvo/wpad.h"
#include "test/common/log_capture.h"
#include "test/common/resource_probe.h"
#include "test/common/wait.h"
#include "test/unittests/c_http_server.h"

namespace download {

namespace {

const int kPort = 8082;

// How long one evaluation of a script may take.
const unsigned kEvaluationLimitMs = 3000;
// What a stopped evaluation may take beyond it, counted from the start of
// the evaluator: killing and reaping it, also on a busy machine. An
// evaluator that is not killed at the limit ends by its own alarm, two
// seconds after it at the earliest.
const unsigned kStopMarginMs = 1500;

// What the evaluation of a script may add to the resident memory: its bound
// of 256 MiB and some room. The thread sanitizer's shadow of that memory is
// resident as well, about twice the memory itself.
#if defined(__SANITIZE_THREAD__)
const uint64_t kPeakGrowthBound = 3 * 512ULL * 1024 * 1024;
#else
const uint64_t kPeakGrowthBound = 512ULL * 1024 * 1024;
#endif

const char *kLoopScript =
    "function FindProxyForURL(url, host) {\n"
    "  while (true) {}\n"
    "  return \"DIRECT\";\n"
    "}\n";

// Names do not resolve here, so the script looks only at its arguments.
const char *kHostScript =
    "function FindProxyForURL(url, host) {\n"
    "  if (shExpMatch(host, \"*.first.test\"))\n"
    "    return \"PROXY p1.first.test:3128; DIRECT\";\n"
    "  if (host == \"secure.test\" && shExpMatch(url, \"https://*\"))\n"
    "    return \"PROXY tls.proxy.test:3128\";\n"
    "  if (shExpMatch(host, \"socks.test\"))\n"
    "    return \"SOCKS socks.proxy.test:1080\";\n"
    "  return \"PROXY other.proxy.test:3128\";\n"
    "}\n";

std::string PacUrl(const std::string &name) {
  return "http://127.0.0.1:" + StringifyInt(kPort) + "/" + name;
}

std::string ReadFile(const std::string &path) {
  std::string content;
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return "(unreadable)";
  SafeReadToString(fd, &content);
  close(fd);
  return content;
}

uint64_t NowMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Milliseconds of the real-time clock, by which files are stamped.
uint64_t RealtimeMs() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A stand-in in dir that notes each start of an evaluator in dir/starts (a
// line each; the file's time is the last start) and runs the evaluator of
// the build. An evaluation is then timed from the evaluator's start: how
// long fetching the script and starting the evaluator take on a busy
// machine or in a sanitizer build stays out of its bound.
bool WriteTimingEvaluator(const std::string &dir) {
  const std::string evaluator =
      GetParentPath(platform_getexepath()) + "/kelvo_pac_evaluator";
  return MkdirDeep(dir, 0700) &&
         SafeWriteToFile("#!/bin/sh\necho >> '" + dir + "/starts'\nexec '" +
                             evaluator + "' \"$@\"\n",
                         dir + "/kelvo_pac_evaluator", 0700);
}

// "<evaluators started> <ms since the last one started>", from the notes of
// the stand-in in dir; the notes go.
std::string TakeEvaluatorStarts(const std::string &dir) {
  const std::string path = dir + "/starts";
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return "0 0";
  const uint64_t started_ms =
      static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000 +
      info.st_mtim.tv_nsec / 1000000;
  const uint64_t now_ms = RealtimeMs();
  const std::string notes = ReadFile(path);
  unlink(path.c_str());
  unsigned num_starts = 0;
  for (unsigned i = 0; i < notes.size(); ++i) num_starts += notes[i] == '\n';
  return StringifyUint(num_starts) + " " +
         StringifyUint((now_ms > started_ms) ? now_ms - started_ms : 0);
}

// The processes whose parent is pid, zombies included.
std::set<pid_t> ChildrenOf(pid_t pid) {
  std::set<pid_t> result;
  DIR *dirp = opendir("/proc");
  if (dirp == NULL) return result;
  struct dirent *d;
  while ((d = readdir(dirp)) != NULL) {
    if ((d->d_name[0] < '0') || (d->d_name[0] > '9')) continue;
    const std::string stat = ReadFile(std::string("/proc/") + d->d_name +
                                      "/stat");
    // The name in parentheses may hold blanks; the parent follows the state.
    const size_t end_comm = stat.rfind(')');
    if (end_comm == std::string::npos) continue;
    int ppid = 0;
    if (sscanf(stat.c_str() + end_comm + 1, " %*c %d", &ppid) != 1) continue;
    if (ppid == pid) result.insert(atoi(d->d_name));
  }
  closedir(dirp);
  return result;
}

std::string RealPath(const std::string &path) {
  char *resolved = realpath(path.c_str(), NULL);
  if (resolved == NULL) return "(unresolvable " + path + ")";
  const std::string result = resolved;
  free(resolved);
  return result;
}

// While it lives, the client looks for the evaluator in dir: next to a file
// there that is mapped into the process.
class EvaluatorAnchor {
 public:
  explicit EvaluatorAnchor(const std::string &dir) : mapped_(MAP_FAILED) {
    const std::string path = dir + "/anchor";
    if (!SafeWriteToFile("anchor", path, 0600)) return;
    const int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return;
    mapped_ = mmap(NULL, 1, PROT_READ, MAP_PRIVATE, fd, 0);
    close(fd);
    if (mapped_ != MAP_FAILED) SetPacEvaluatorAnchor(mapped_);
  }
  ~EvaluatorAnchor() {
    if (mapped_ == MAP_FAILED) return;
    SetPacEvaluatorAnchor(NULL);
    munmap(mapped_, 1);
  }
  bool ok() const { return mapped_ != MAP_FAILED; }

 private:
  void *mapped_;
};

// A record as the evaluator sends it: the tag, the length of the text as
// 32 bits in host order, the text.
std::string PacRecord(char tag, const std::string &text) {
  const uint32_t length = text.size();
  return std::string(1, tag) +
         std::string(reinterpret_cast<const char *>(&length),
                     sizeof(length)) +
         text;
}

// Every byte as an octal escape of printf's format.
std::string OctalEscaped(const std::string &bytes) {
  std::string result;
  for (unsigned i = 0; i < bytes.size(); ++i) {
    char escape[8];
    snprintf(escape, sizeof(escape), "\\%03o",
             static_cast<unsigned char>(bytes[i]));
    result += escape;
  }
  return result;
}

}  // anonymous namespace

class T_Wpad : public ::testing::Test {
 protected:
  virtual void SetUp() {
    scratch_ = GetCurrentWorkingDirectory() + "/kelvo_ut_wpad";
    ASSERT_TRUE(MkdirDeep(scratch_ + "/pac", 0700));
    ASSERT_TRUE(SafeWriteToFile(kHostScript, scratch_ + "/pac/hosts.pac",
                                0600));
    ASSERT_TRUE(SafeWriteToFile("this is { not javascript",
                                scratch_ + "/pac/garbage.pac", 0600));
    file_server_ = new MockFileServer(kPort, scratch_ + "/pac");
    unsetenv("http_proxy");
    unsetenv("KELVO_PAC_URLS");
    cache_ = scratch_ + "/proxies";
  }

  virtual void TearDown() {
    unsetenv("http_proxy");
    unsetenv("KELVO_PAC_URLS");
    file_server_.Destroy();
    RemoveTree(scratch_);
  }

  static DownloadManager *NewManager(perf::Statistics *statistics,
                                     const std::string &hosts) {
    DownloadManager *manager = new DownloadManager(
        1, perf::StatisticsTemplate("pac", statistics), "standard");
    manager->SetTimeout(2, 2);
    manager->SetHostChain(hosts);
    return manager;
  }

  std::string Resolve(const std::string &description, const std::string &cache,
                      const std::string &hosts) {
    perf::Statistics statistics;
    UniquePtr<DownloadManager> manager(NewManager(&statistics, hosts));
    return ResolveProxyDescription(description, cache, manager.weak_ref());
  }

  std::string scratch_;
  std::string cache_;
  UniquePtr<MockFileServer> file_server_;
};

TEST_F(T_Wpad, PacProxy2Kelvo) {
  struct Row {
    std::string answer;
    std::string expected;
    std::string logged;  // with reporting on
  };
  const Row rows[] = {
    {"", "DIRECT", ""},
    {"DIRECT", "DIRECT", ""},
    {"PROXY a.test:3128; SOCKS s.test:1080; DIRECT", "a.test:3128;DIRECT",
     "no support for SOCKS proxy, skipping s.test:1080"},
    {"PROXY a.test:1;PROXY\tb.test:2 ; DIRECT", "a.test:1;b.test:2;DIRECT",
     ""},
    {"SOCKS s.test:1080; SOCKS5 t.test:1080", "",
     "no support for SOCKS proxy, skipping s.test:1080"},
    {"HTTPS h.test:443; DIRECT", "DIRECT",
     "invalid proxy definition: HTTPSh.test:443"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    {
      LogCapture log;
      EXPECT_EQ(rows[i].expected, PacProxy2Kelvo(rows[i].answer, true))
          << rows[i].answer;
      if (!rows[i].logged.empty()) {
        EXPECT_TRUE(log.Contains(kLogDownload, rows[i].logged))
            << rows[i].answer;
      } else {
        EXPECT_TRUE(log.Messages(kLogDownload).empty()) << rows[i].answer;
      }
    }
    LogCapture quiet;
    EXPECT_EQ(rows[i].expected, PacProxy2Kelvo(rows[i].answer, false));
    EXPECT_TRUE(quiet.Messages(kLogDownload).empty()) << rows[i].answer;
  }
}

TEST_F(T_Wpad, PacFiles) {
  struct Row {
    std::string pac_urls;
    std::string hosts;
    std::string expected;
  };
  const std::string all_bad = PacUrl("missing.pac") + ";" +
                              PacUrl("garbage.pac") + ";";
  const Row rows[] = {
    // A missing and an unparsable file are skipped.
    {all_bad + PacUrl("hosts.pac"),
     "http://repo.first.test/kelvo/repo;http://second.test/repo",
     "p1.first.test:3128;DIRECT"},
    // The first host decides.
    {PacUrl("hosts.pac"),
     "http://second.test/repo;http://repo.first.test/kelvo/repo",
     "other.proxy.test:3128"},
    // The host name of an https URL.
    {PacUrl("hosts.pac"), "https://secure.test:8443/repo",
     "tls.proxy.test:3128"},
    // A SOCKS-only answer is no proxy; no other file is there.
    {PacUrl("hosts.pac"), "http://socks.test/repo", ""},
    {all_bad, "http://repo.first.test/repo", ""},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    setenv("KELVO_PAC_URLS", rows[i].pac_urls.c_str(), 1);
    LogCapture log;
    EXPECT_EQ(rows[i].expected, Resolve("auto", "", rows[i].hosts))
        << rows[i].hosts;
    if (rows[i].pac_urls.find("garbage") != std::string::npos) {
      EXPECT_TRUE(log.Contains(kLogDownload, "failed to parse pac file " +
                                                 PacUrl("garbage.pac")));
    }
  }
}

TEST_F(T_Wpad, HttpProxyFirst) {
  setenv("KELVO_PAC_URLS", PacUrl("hosts.pac").c_str(), 1);
  setenv("http_proxy", "http://env.proxy.test:3128", 1);
  EXPECT_EQ("http://fixed.test:3128;http://env.proxy.test:3128",
            Resolve("http://fixed.test:3128;auto", "",
                    "http://repo.first.test/repo"));
}

TEST_F(T_Wpad, Descriptions) {
  struct Row {
    std::string description;
    std::string pac_urls;
    std::string expected;
  };
  const Row rows[] = {
    {"", PacUrl("hosts.pac"), ""},
    {"DIRECT", PacUrl("hosts.pac"), "DIRECT"},
    {"http://a.test:3128;auto", PacUrl("hosts.pac"),
     "http://a.test:3128;p1.first.test:3128;DIRECT"},
    // Every failed "auto" group goes, wherever it stands.
    {"auto;auto;DIRECT", PacUrl("missing.pac"), "DIRECT"},
    {"auto;http://a.test:3128;auto", PacUrl("missing.pac"),
     "http://a.test:3128"},
    {"auto;auto", PacUrl("missing.pac"), ""},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    setenv("KELVO_PAC_URLS", rows[i].pac_urls.c_str(), 1);
    EXPECT_EQ(rows[i].expected,
              Resolve(rows[i].description, "", "http://repo.first.test/r"))
        << rows[i].description;
  }
}

TEST_F(T_Wpad, FallbackCache) {
  const std::string hosts = "http://repo.first.test/repo";

  // Success writes the cache, readable by the group only.
  setenv("KELVO_PAC_URLS", PacUrl("hosts.pac").c_str(), 1);
  EXPECT_EQ("p1.first.test:3128;DIRECT", Resolve("auto", cache_, hosts));
  EXPECT_EQ("p1.first.test:3128;DIRECT", ReadFile(cache_));
  struct stat info;
  ASSERT_EQ(0, stat(cache_.c_str(), &info));
  EXPECT_EQ(0660u, info.st_mode & 07777);

  // Every URL failing falls back to the cache.
  ASSERT_TRUE(SafeWriteToFile("cached.proxy.test:3128", cache_, 0660));
  setenv("KELVO_PAC_URLS", PacUrl("missing.pac").c_str(), 1);
  {
    LogCapture log;
    EXPECT_EQ("cached.proxy.test:3128", Resolve("auto", cache_, hosts));
    EXPECT_TRUE(log.Contains(kLogDownload,
                             "using cached proxy settings from " + cache_));
  }

  // Without "auto" the cache stays as it is.
  EXPECT_EQ("http://a.test:3128", Resolve("http://a.test:3128", cache_, hosts));
  EXPECT_EQ("cached.proxy.test:3128", ReadFile(cache_));

  // No cache file: nothing found.
  ASSERT_EQ(0, unlink(cache_.c_str()));
  EXPECT_EQ("", Resolve("auto", cache_, hosts));
  EXPECT_FALSE(FileExists(cache_));
}

// A reader that opened the cache file before it was rewritten goes on
// reading the whole old content: the file is replaced, not cut and
// rewritten, and no temporary file stays behind.
TEST_F(T_Wpad, CacheFileReplacedWhole) {
  const std::string hosts = "http://repo.first.test/repo";
  ASSERT_TRUE(SafeWriteToFile("old.proxy.test:3128", cache_, 0660));
  const int fd_reader = open(cache_.c_str(), O_RDONLY);
  ASSERT_GE(fd_reader, 0);
  setenv("KELVO_PAC_URLS", PacUrl("hosts.pac").c_str(), 1);
  EXPECT_EQ("p1.first.test:3128;DIRECT", Resolve("auto", cache_, hosts));
  std::string seen_by_reader;
  EXPECT_TRUE(SafeReadToString(fd_reader, &seen_by_reader));
  close(fd_reader);
  EXPECT_EQ("old.proxy.test:3128", seen_by_reader);
  EXPECT_EQ("p1.first.test:3128;DIRECT", ReadFile(cache_));
  struct stat info;
  ASSERT_EQ(0, stat(cache_.c_str(), &info));
  EXPECT_EQ(0660u, info.st_mode & 07777);
  EXPECT_EQ(std::vector<std::string>(1, cache_),
            FindFilesByPrefix(scratch_, "proxies"));
}

// Scripts that never end or grow without bound: each is evaluated once,
// stopped at the time limit or its memory bound, and counts as a failed
// auto-configuration (so the cache answers). Each runs in a child of the
// test, which bounds it also before the evaluation was bounded. An
// evaluator that starts slowly (a sanitizer build on a busy machine) may
// meet the time limit before a script meets its memory bound.
TEST_F(T_Wpad, RunawayScripts) {
  const char *kTimeLimit = "stopped after 3 seconds";
  const char *kMemoryBound = "out of memory";
  const struct {
    const char *name;
    const char *script;
    // What the log says about it; a script that can meet either bound first
    // may give either reason.
    const char *reason;
    const char *other_reason;
  } rows[] = {
      // Computing without allocating, they can only run out of time.
      {"loop.pac", kLoopScript, kTimeLimit, NULL},
      {"toplevel.pac",
       "while (true) {}\n"
       "function FindProxyForURL(url, host) { return \"DIRECT\"; }\n",
       kTimeLimit, NULL},
      // One allocation far beyond the memory bound, asked for before any
      // work: the script meets the bound as soon as it runs, as an error of
      // its own (also in sanitizer builds). Unbounded, it would sort for
      // long.
      {"sort.pac",
       "function FindProxyForURL(url, host) {\n"
       "  var a = [];\n"
       "  a.length = 100000000;\n"
       "  a.sort();\n"
       "  return \"DIRECT\";\n"
       "}\n",
       kMemoryBound, kTimeLimit},
      // Growing step by step, it meets the memory bound, or first the time
      // limit where copying is slow (a sanitizer build on a busy machine);
      // its resident memory stays bounded either way.
      {"doubling.pac",
       "function FindProxyForURL(url, host) {\n"
       "  var s = \"PROXY a.test:3128; \";\n"
       "  while (true) s = s + s;\n"
       "  return s;\n"
       "}\n",
       kMemoryBound, kTimeLimit},
  };
  const std::string hosts = "http://repo.first.test/repo";
  const std::string timing = scratch_ + "/timing";
  ASSERT_TRUE(WriteTimingEvaluator(timing));
  EvaluatorAnchor anchor(timing);
  ASSERT_TRUE(anchor.ok());
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].name);
    ASSERT_TRUE(SafeWriteToFile(rows[i].script,
                                scratch_ + "/pac/" + rows[i].name, 0600));
    ASSERT_TRUE(SafeWriteToFile("cached.proxy.test:3128", cache_, 0660));
    setenv("KELVO_PAC_URLS", PacUrl(rows[i].name).c_str(), 1);
    const std::string url = PacUrl(rows[i].name);
    const std::string reason = rows[i].reason;
    const std::string other_reason =
        (rows[i].other_reason != NULL) ? rows[i].other_reason : reason;
    const BoundedRun run = RunBoundedInChild(
        [this, &hosts, &url, &reason, &other_reason,
         &timing]() -> std::string {
          LogCapture log;
          const uint64_t start = NowMs();
          const std::string resolved = Resolve("auto", cache_, hosts);
          const uint64_t took = NowMs() - start;
          const bool logged =
              log.Contains(kLogDownload, "failed to parse pac file " + url);
          const bool explained = log.Contains(kLogDownload, reason) ||
                                 log.Contains(kLogDownload, other_reason);
          return StringifyUint(took) + " " + TakeEvaluatorStarts(timing) +
                 " " + resolved + (logged ? " (logged)" : "") +
                 (explained ? " (explained)" : "");
        },
        test_wait::kProgramStartMs, 2048ULL * 1024 * 1024);
    ASSERT_TRUE(run.finished) << "still running after "
                              << test_wait::kProgramStartMs / 1000 << " s";
    ASSERT_TRUE(run.exited_ok);
    // <resolve ms> <evaluators started> <ms since the last start> <result>
    const std::vector<std::string> fields =
        SplitStringBounded(4, run.result, ' ');
    ASSERT_EQ(4U, fields.size()) << run.result;
    EXPECT_EQ("cached.proxy.test:3128 (logged) (explained)", fields[3]);
    // Evaluated once, stopped at the limit and not later.
    EXPECT_EQ("1", fields[1]);
    EXPECT_LT(String2Uint64(fields[2]), kEvaluationLimitMs + kStopMarginMs);
    if (reason == kTimeLimit && other_reason == kTimeLimit) {
      EXPECT_GE(String2Uint64(fields[0]), kEvaluationLimitMs);
    }
    EXPECT_LT(run.peak_growth_bytes, kPeakGrowthBound);
  }
}

// However an evaluation ended (a script that does not parse, one stopped at
// the limit, one that answers), its evaluator is reaped: no child of the
// client is left, not even a zombie.
TEST_F(T_Wpad, NoEvaluatorLeft) {
  ASSERT_TRUE(SafeWriteToFile(kLoopScript, scratch_ + "/pac/loop.pac", 0600));
  setenv("KELVO_PAC_URLS",
         (PacUrl("garbage.pac") + ";" + PacUrl("loop.pac") + ";" +
          PacUrl("hosts.pac")).c_str(), 1);
  const BoundedRun run = RunBoundedInChild(
      [this]() -> std::string {
        const std::string resolved =
            Resolve("auto", "", "http://repo.first.test/repo");
        return resolved + ", children left: " +
               StringifyUint(ChildrenOf(getpid()).size());
      },
      test_wait::kProgramStartMs, 2048ULL * 1024 * 1024);
  ASSERT_TRUE(run.finished) << "still running after "
                            << test_wait::kProgramStartMs / 1000 << " s";
  ASSERT_TRUE(run.exited_ok);
  EXPECT_EQ("p1.first.test:3128;DIRECT, children left: 0", run.result);
}

// A script that waits on name lookups hardly computes; it is stopped at the
// time limit like one that computes, and not evaluated again. The lookups go
// to the silent name server of the test network, through a resolv.conf that
// only the test's child sees.
TEST_F(T_Wpad, SlowNameLookups) {
  if (getenv("KELVO_TEST_DNS_SERVER") == NULL)
    GTEST_SKIP() << "needs the silent name server of the test network";
  ASSERT_TRUE(SafeWriteToFile(
      "function FindProxyForURL(url, host) {\n"
      "  if (isResolvable(\"slow.kelvo.test\")) return \"DIRECT\";\n"
      "  return \"PROXY a.test:3128\";\n"
      "}\n",
      scratch_ + "/pac/lookup.pac", 0600));
  ASSERT_TRUE(SafeWriteToFile(
      "nameserver 127.0.0.2\noptions timeout:30 attempts:1\n",
      scratch_ + "/resolv.conf", 0644));
  ASSERT_TRUE(SafeWriteToFile("cached.proxy.test:3128", cache_, 0660));
  setenv("KELVO_PAC_URLS", PacUrl("lookup.pac").c_str(), 1);
  const std::string resolv_conf = scratch_ + "/resolv.conf";
  const std::string url = PacUrl("lookup.pac");
  const std::string timing = scratch_ + "/timing";
  ASSERT_TRUE(WriteTimingEvaluator(timing));
  EvaluatorAnchor anchor(timing);
  ASSERT_TRUE(anchor.ok());
  const BoundedRun run = RunBoundedInChild(
      [this, &resolv_conf, &url, &timing]() -> std::string {
        if ((unshare(CLONE_NEWNS) != 0) ||
            (mount("none", "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) ||
            (mount(resolv_conf.c_str(), "/etc/resolv.conf", NULL, MS_BIND,
                   NULL) != 0)) {
          return "(no mount namespace)";
        }
        LogCapture log;
        const uint64_t start = NowMs();
        const std::string resolved =
            Resolve("auto", cache_, "http://repo.first.test/repo");
        const uint64_t took = NowMs() - start;
        const bool logged =
            log.Contains(kLogDownload, "failed to parse pac file " + url);
        return StringifyUint(took) + " " + TakeEvaluatorStarts(timing) + " " +
               resolved + (logged ? " (logged)" : "");
      },
      test_wait::kProgramStartMs, 2048ULL * 1024 * 1024);
  ASSERT_TRUE(run.finished) << "still running after "
                            << test_wait::kProgramStartMs / 1000 << " s";
  ASSERT_TRUE(run.exited_ok);
  if (run.result == "(no mount namespace)")
    GTEST_SKIP() << "cannot mount a resolv.conf of our own";
  // <resolve ms> <evaluators started> <ms since the last start> <result>
  const std::vector<std::string> fields =
      SplitStringBounded(4, run.result, ' ');
  ASSERT_EQ(4U, fields.size()) << run.result;
  EXPECT_EQ("cached.proxy.test:3128 (logged)", fields[3]);
  EXPECT_EQ("1", fields[1]);
  EXPECT_GE(String2Uint64(fields[0]), kEvaluationLimitMs);
  EXPECT_LT(String2Uint64(fields[2]), kEvaluationLimitMs + kStopMarginMs);
}

namespace {

// What each open descriptor of a process refers to, e.g. "pipe:[1234]".
std::vector<std::pair<int, std::string> > DescriptorsOf(
    const std::string &proc_dir) {
  std::vector<std::pair<int, std::string> > result;
  DIR *dirp = opendir((proc_dir + "/fd").c_str());
  if (dirp == NULL) return result;
  struct dirent *d;
  while ((d = readdir(dirp)) != NULL) {
    if ((d->d_name[0] < '0') || (d->d_name[0] > '9')) continue;
    char target[512];
    const std::string link = proc_dir + "/fd/" + d->d_name;
    const ssize_t len = readlink(link.c_str(), target, sizeof(target) - 1);
    if (len <= 0) continue;
    result.push_back(
        std::make_pair(atoi(d->d_name), std::string(target, len)));
  }
  closedir(dirp);
  return result;
}

bool IsCloseOnExec(int fd) {
  const int flags = fcntl(fd, F_GETFD);
  return (flags >= 0) && (flags & FD_CLOEXEC);
}

}  // anonymous namespace

// The process that evaluates a script holds none of the descriptors of the
// client (a cache plugin's socket, a helper's pipe): their peers would wait
// for it. And every pipe it shares with the client is close-on-exec on the
// client's side, so that a program another thread starts meanwhile does not
// keep it open and make the client wait for its end.
TEST_F(T_Wpad, EvaluatorHoldsOnlyItsOwnPipe) {
  ASSERT_TRUE(SafeWriteToFile(kLoopScript, scratch_ + "/pac/loop.pac", 0600));
  setenv("KELVO_PAC_URLS", PacUrl("loop.pac").c_str(), 1);
  int other_pipe[2];
  ASSERT_EQ(0, pipe(other_pipe));
  std::string other_pipe_name;
  for (const auto &fd : DescriptorsOf("/proc/self")) {
    if (fd.first == other_pipe[1]) other_pipe_name = fd.second;
  }
  ASSERT_NE("", other_pipe_name);

  const std::set<pid_t> before = ChildrenOf(getpid());
  std::string resolved = "(not yet)";
  std::thread resolver([this, &resolved]() {
    resolved = Resolve("auto", "", "http://repo.first.test/repo");
  });
  pid_t evaluator = -1;
  test_wait::WaitUntil(
      [&before, &evaluator] {
        for (const pid_t pid : ChildrenOf(getpid())) {
          if (before.count(pid) == 0) evaluator = pid;
        }
        return evaluator > 0;
      },
      test_wait::kProgramStartMs);
  // Past its start, while the script still loops.
  SafeSleepMs(500);
  std::vector<std::pair<int, std::string> > held;
  if (evaluator > 0) held = DescriptorsOf("/proc/" + StringifyInt(evaluator));
  // What of ours a program started now would inherit.
  std::set<std::string> inheritable;
  for (const auto &fd : DescriptorsOf("/proc/self")) {
    if (!IsCloseOnExec(fd.first)) inheritable.insert(fd.second);
  }
  resolver.join();
  close(other_pipe[0]);
  close(other_pipe[1]);

  ASSERT_GT(evaluator, 0) << "no evaluating process seen";
  ASSERT_FALSE(held.empty());
  EXPECT_EQ("", resolved);
  for (const auto &fd : held) {
    EXPECT_NE(other_pipe_name, fd.second) << "descriptor " << fd.first;
    if (HasPrefix(fd.second, "pipe:", false)) {
      EXPECT_EQ(0u, inheritable.count(fd.second))
          << fd.second << " is inheritable on our side";
    }
  }
}

// A program that found the client library through a relative path (as with
// LD_LIBRARY_PATH=kelvo, or dlopen("./kelvo/...")) and changed its working
// directory since still finds the evaluator next to the library. The client
// code of the test program stands in for the library's own.
TEST_F(T_Wpad, EvaluatorNextToRelativeLibrary) {
  const std::string build_dir = GetParentPath(platform_getexepath());
  const std::string library = "./kelvo/libkelvo_client.so";
  ASSERT_TRUE(FileExists(build_dir + "/" + library))
      << "the client library is built along with the test programs";
  setenv("KELVO_PAC_URLS", PacUrl("hosts.pac").c_str(), 1);
  const BoundedRun run = RunBoundedInChild(
      [this, &build_dir, &library]() -> std::string {
        if (chdir(build_dir.c_str()) != 0) return "(no chdir)";
        void *handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == NULL) return dlerror();
        struct link_map *map = NULL;
        if ((dlinfo(handle, RTLD_DI_LINKMAP, &map) != 0) ||
            (std::string(map->l_name) != library)) {
          return "(the loader holds no relative name)";
        }
        void *code = dlsym(handle, "kelvo_init");
        if (code == NULL) return dlerror();
        if (chdir(scratch_.c_str()) != 0) return "(no chdir)";
        SetPacEvaluatorAnchor(code);
        LogCapture log;
        const std::string resolved =
            Resolve("auto", "", "http://repo.first.test/repo");
        return resolved + (log.Contains(kLogDownload, "pac evaluator")
                               ? " (evaluator not started)"
                               : "");
      },
      test_wait::kProgramStartMs, 2048ULL * 1024 * 1024);
  ASSERT_TRUE(run.finished) << "still running after "
                            << test_wait::kProgramStartMs / 1000 << " s";
  ASSERT_TRUE(run.exited_ok);
  EXPECT_EQ("p1.first.test:3128;DIRECT", run.result);
}

// An evaluator that cannot be started is named with the reason in words; it
// is no fault of the script, and the cache answers.
TEST_F(T_Wpad, EvaluatorCannotStart) {
  const struct {
    const char *dir;
    mode_t mode;  // of the evaluator there, 0 for none
    const char *reason;
  } rows[] = {
      {"missing", 0, "No such file or directory"},
      {"not_executable", 0644, "Permission denied"},
  };
  const std::string hosts = "http://repo.first.test/repo";
  // The second script is not tried: it would fail alike.
  setenv("KELVO_PAC_URLS",
         (PacUrl("hosts.pac") + ";" + PacUrl("hosts.pac")).c_str(), 1);
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].dir);
    const std::string dir = scratch_ + "/" + rows[i].dir;
    ASSERT_TRUE(MkdirDeep(dir, 0700));
    if (rows[i].mode != 0) {
      ASSERT_TRUE(SafeWriteToFile("#!/bin/sh\nexit 0\n",
                                  dir + "/kelvo_pac_evaluator", 0600));
      ASSERT_EQ(0, chmod((dir + "/kelvo_pac_evaluator").c_str(),
                         rows[i].mode));
    }
    ASSERT_TRUE(SafeWriteToFile("cached.proxy.test:3128", cache_, 0660));
    EvaluatorAnchor anchor(dir);
    ASSERT_TRUE(anchor.ok());
    LogCapture log;
    EXPECT_EQ("cached.proxy.test:3128", Resolve("auto", cache_, hosts));
    const std::string expected = "failed to start the pac evaluator " +
                                 RealPath(dir) + "/kelvo_pac_evaluator: " +
                                 rows[i].reason +
                                 "; proxy auto-configuration is not possible";
    unsigned num_failed = 0;
    for (const std::string &msg : log.Messages(kLogDownload)) {
      EXPECT_EQ(std::string::npos, msg.find("pac file")) << msg;
      if (msg.find("pac evaluator") != std::string::npos) {
        EXPECT_EQ(expected, msg);
        num_failed++;
      }
    }
    EXPECT_EQ(1u, num_failed);
  }
}

// Complete records are not enough: an evaluator that then fails (exits with
// an error, or is killed, as by the system when memory runs short) gives no
// proxy, and the failure is logged; the cache answers. The stand-in prints
// the record of an answer for the one host, then ends as the row says.
TEST_F(T_Wpad, EvaluatorFailsAfterItsRecords) {
  const struct {
    const char *dir;
    const char *end;  // of the stand-in's script
    const char *expected;
  } rows[] = {
      // The stand-in's records do make a proxy when it ends well.
      {"exits_0", "exit 0", "a.test:3128"},
      {"exits_3", "exit 3", "cached.proxy.test:3128"},
      {"killed", "kill -KILL $$", "cached.proxy.test:3128"},
  };
  const std::string hosts = "http://repo.first.test/repo";
  const std::string url = PacUrl("hosts.pac");
  setenv("KELVO_PAC_URLS", url.c_str(), 1);
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].dir);
    const std::string dir = scratch_ + "/" + rows[i].dir;
    ASSERT_TRUE(MkdirDeep(dir, 0700));
    ASSERT_TRUE(SafeWriteToFile(
        "#!/bin/sh\ncat >/dev/null\nprintf '" +
            OctalEscaped(PacRecord('A', "PROXY a.test:3128")) + "'\n" +
            rows[i].end + "\n",
        dir + "/kelvo_pac_evaluator", 0700));
    ASSERT_TRUE(SafeWriteToFile("cached.proxy.test:3128", cache_, 0660));
    EvaluatorAnchor anchor(dir);
    ASSERT_TRUE(anchor.ok());
    LogCapture log;
    EXPECT_EQ(rows[i].expected, Resolve("auto", cache_, hosts));
    const bool failed = std::string(rows[i].expected) != "a.test:3128";
    EXPECT_EQ(failed, log.Contains(kLogDownload, "evaluation of pac file " +
                                                     url + " failed"));
    EXPECT_EQ(failed,
              log.Contains(kLogDownload, "failed to parse pac file " + url));
  }
}

// "auto" without any script URL says what is missing.
TEST_F(T_Wpad, AutoWithoutUrl) {
  const char *values[] = {NULL, "", ";;"};
  for (unsigned i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
    SCOPED_TRACE(values[i] == NULL ? "(unset)" : values[i]);
    if (values[i] == NULL) {
      unsetenv("KELVO_PAC_URLS");
    } else {
      setenv("KELVO_PAC_URLS", values[i], 1);
    }
    LogCapture log;
    EXPECT_EQ("", Resolve("auto", "", "http://repo.first.test/repo"));
    EXPECT_TRUE(log.Contains(kLogDownload,
                             "no proxy auto-configuration URL is set (they "
                             "are read from KELVO_PAC_URLS)"));
  }
}

TEST_F(T_Wpad, MainResolveProxyDescription) {
  char arg0[] = "kelvo";
  char arg1[] = "__wpad__";
  char arg2[] = "DIRECT";
  char arg3[] = "http://repo.first.test/repo";
  char *argv[] = {arg0, arg1, arg2, arg3, NULL};

  testing::internal::CaptureStderr();
  EXPECT_EQ(1, MainResolveProxyDescription(3, argv));
  EXPECT_EQ("arguments missing\n", testing::internal::GetCapturedStderr());

  testing::internal::CaptureStdout();
  EXPECT_EQ(0, MainResolveProxyDescription(4, argv));
  EXPECT_EQ("DIRECT\n", testing::internal::GetCapturedStdout());
}

// Only the process that evaluates a script lets an allocation it cannot have
// return null (it meets its memory bound that way); in the client an
// impossible size stays a sanitizer report.
TEST(T_WpadDeathTest, ImpossibleAllocationReported) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "only the address sanitizer reports it";
#else
  volatile size_t size = static_cast<size_t>(-1) - 4096;
  EXPECT_DEATH(
      {
        void *p = malloc(size);
        fprintf(stderr, "malloc returned %p\n", p);
        free(p);
      },
      "requested allocation size");
#endif
}

namespace {

struct ThreadArgs {
  std::string hosts;
  std::string expected;
  unsigned mismatches;
};

void *ResolveRepeatedly(void *data) {
  ThreadArgs *args = static_cast<ThreadArgs *>(data);
  perf::Statistics statistics;
  UniquePtr<DownloadManager> manager(new DownloadManager(
      1, perf::StatisticsTemplate("pac", &statistics), "standard"));
  manager->SetHostChain(args->hosts);
  for (unsigned i = 0; i < 20; ++i) {
    if (AutoProxy(manager.weak_ref()) != args->expected) args->mismatches++;
  }
  return NULL;
}

}  // anonymous namespace

TEST_F(T_Wpad, TwoThreadsAtOnce) {
  setenv("KELVO_PAC_URLS", PacUrl("hosts.pac").c_str(), 1);
  ThreadArgs first = {"http://repo.first.test/repo",
                      "p1.first.test:3128;DIRECT", 0};
  ThreadArgs second = {"http://second.test/repo", "other.proxy.test:3128", 0};
  pthread_t thread_first, thread_second;
  ASSERT_EQ(0, pthread_create(&thread_first, NULL, ResolveRepeatedly, &first));
  ASSERT_EQ(0,
            pthread_create(&thread_second, NULL, ResolveRepeatedly, &second));
  pthread_join(thread_first, NULL);
  pthread_join(thread_second, NULL);
  EXPECT_EQ(0u, first.mismatches);
  EXPECT_EQ(0u, second.mismatches);
}

}  // namespace download
