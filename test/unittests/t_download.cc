#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/prng.h"
#include "kelvo/statistics.h"
#include "kelvo/util/file_guard.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/file_sandbox.h"
#include "test/common/nginx_server.h"
#include "test/unittests/c_http_server.h"
#include "test/common/process_state_check.h"
#include "test/common/testutil.h"
#include "test/common/wait.h"

namespace download {

// Reaches the callbacks that libcurl normally calls.
class DownloadManagerTestPeer {
 public:
  static size_t Header(const std::string &line, JobInfo *info) {
    return DownloadManager::CallbackCurlHeader(
        const_cast<char *>(line.data()), 1, line.size(), info);
  }
  static void Backoff(DownloadManager *mgr, JobInfo *info) {
    mgr->Backoff(info);
  }
  static unsigned NumProxies(DownloadManager *mgr) {
    return mgr->opt_num_proxies_;
  }
  static void SetTransferLoops(DownloadManager *mgr, unsigned num_loops) {
    mgr->CreateTransferLoops(num_loops);
  }
  static unsigned NumTransferLoops(DownloadManager *mgr) {
    return mgr->loops_.size();
  }
  // Jobs that a loop counts as given to it and not yet finished.
  static int32_t NumOpenJobs(DownloadManager *mgr, unsigned loop) {
    return atomic_read32(&mgr->loops_[loop]->num_jobs);
  }
  // Only in the loop's own thread while it runs a job.
  static bool OnLoopThread(DownloadManager *mgr, unsigned loop) {
    return pthread_equal(pthread_self(), mgr->loops_[loop]->thread);
  }
  static size_t NumHandlesInUse(DownloadManager *mgr, unsigned loop) {
    return mgr->loops_[loop]->pool_handles_inuse.size();
  }
  static unsigned LoopShare(DownloadManager *mgr, unsigned loop) {
    return mgr->loops_[loop]->max_handles;
  }
  static pthread_t LoopThread(DownloadManager *mgr, unsigned loop) {
    return mgr->loops_[loop]->thread;
  }
  // Easy handles of all loops, idle and in use.  Only while no job runs.
  static size_t NumHandles(DownloadManager *mgr) {
    size_t n = 0;
    for (unsigned i = 0; i < mgr->loops_.size(); ++i) {
      n += mgr->loops_[i]->pool_handles_idle.size() +
           mgr->loops_[i]->pool_handles_inuse.size();
    }
    return n;
  }
};

namespace {

const int kFilePort = 8082;
const int kPort2 = 8083;
const int kPort3 = 8084;
const char *kFileUrl = "http://127.0.0.1:8082";
const char *kUrl2 = "http://127.0.0.1:8083";
const char *kUrl3 = "http://127.0.0.1:8084";

class TestInterruptCue : public InterruptCue {
 public:
  virtual bool IsCanceled() { return true; }
};

// Runs inside the network namespace of scripts/run_unit_tests, whose name
// servers the DNS rows need.
bool HaveTestDns() { return getenv("KELVO_TEST_NETNS") != NULL; }

// Lines come from the I/O thread and from the threads that wait in Fetch.
pthread_mutex_t g_log_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<std::string> *g_log_lines = NULL;
void CollectLog(const LogSource /* source */, const int /* mask */,
                const char *msg) {
  MutexLockGuard guard(&g_log_lock);
  if (g_log_lines) g_log_lines->push_back(msg);
}

class LogCapture {
 public:
  LogCapture() {
    g_log_lines = &lines;
    SetAltLogFunc(CollectLog);
  }
  ~LogCapture() {
    SetAltLogFunc(NULL);
    g_log_lines = NULL;
  }
  bool Contains(const std::string &needle) const {
    MutexLockGuard guard(&g_log_lock);
    for (unsigned i = 0; i < lines.size(); ++i)
      if (lines[i].find(needle) != std::string::npos) return true;
    return false;
  }
  std::vector<std::string> lines;
};

HTTPResponse Raw(const std::string &text) {
  HTTPResponse response;
  response.raw = true;
  response.body = text;
  return response;
}

bool HasHeader(const HTTPRequest &req, const std::string &key,
               const std::string &value) {
  for (unsigned i = 0; i < req.headers.size(); ++i) {
    if (req.headers[i].first == key && req.headers[i].second == value)
      return true;
  }
  return false;
}

}  // anonymous namespace

class TestSink : public kelvo::Sink {
 public:
  TestSink() : Sink(true), fd(-1) {
    FILE *f = CreateTempFile("./kelvo_ut_download", 0600, "w+", &path);
    if (f != NULL) {
      fd = dup(fileno(f));
      fclose(f);
    }
  }
  virtual ~TestSink() {
    if (fd >= 0) close(fd);
    if (!path.empty()) unlink(path.c_str());
  }
  virtual int64_t Write(const void *buf, uint64_t sz) {
    return write(fd, buf, sz);
  }
  virtual int Reset() { return (ftruncate(fd, 0) == 0) ? 0 : -errno; }
  virtual int Purge() { return Reset(); }
  virtual bool IsValid() { return fd >= 0; }
  virtual int Flush() { return 0; }
  virtual bool Reserve(size_t /* size */) { return true; }
  virtual bool RequiresReserve() { return false; }
  virtual std::string Describe() {
    return "Test Sink for path " + path + " and " + StringifyInt(fd);
  }

  int fd;
  std::string path;
};

class T_Download : public FileSandbox {
  // The first member, so that it restores last: secure downloads ignore
  // SIGPIPE for the whole process.
  ProcessStateGuard process_state_guard_;

 public:
  T_Download()
      : FileSandbox(std::string(tmp_path) + "/server_dir"),
        download_mgr(8, perf::StatisticsTemplate("test", &statistics),
                     "standard") {}

 protected:
  static const char *tmp_path;

  virtual void SetUp() { CreateSandbox(""); }
  virtual void TearDown() { RemoveSandbox(""); }

  FILE *CreateTemporaryFile(std::string *final_path) const {
    return CreateTempFile(GetCurrentWorkingDirectory() + "/kelvo_ut_download",
                          0600, "w+", final_path);
  }

  int64_t Counter(const std::string &name) {
    return statistics.Lookup("test." + name)->Get();
  }

  perf::Statistics statistics;
  DownloadManager download_mgr;
};

const char *T_Download::tmp_path = "./kelvo_ut_download";

#define EXPECT_CONTENT(info, memsink, content)                               \
  do {                                                                       \
    ASSERT_EQ(kFailOk, (info).error_code()) << Code2Ascii((info).error_code()); \
    ASSERT_EQ((content).length(), (memsink).pos());                          \
    EXPECT_EQ(0, memcmp((memsink).data(), (content).data(),                  \
                        (content).length()));                                \
  } while (0)

//------------------------------------------------------------------------------
// The sink double itself

TEST_F(T_Download, TestSink) {
  TestSink sink;
  ASSERT_TRUE(sink.IsValid());
  EXPECT_TRUE(sink.Reserve(1 << 30));
  EXPECT_FALSE(sink.RequiresReserve());
  EXPECT_EQ("Test Sink for path " + sink.path + " and " + StringifyInt(sink.fd),
            sink.Describe());
  ASSERT_EQ(5, sink.Write("hello", 5));
  EXPECT_EQ(0, sink.Reset());
  EXPECT_EQ(0, GetFileSize(sink.path));
  EXPECT_EQ(5, lseek(sink.fd, 0, SEEK_CUR));
  ASSERT_EQ(2, sink.Write("xy", 2));
  EXPECT_EQ(0, sink.Purge());
  EXPECT_EQ(0, GetFileSize(sink.path));

  // Without a descriptor the sink is not valid and truncation fails.
  TestSink broken;
  close(broken.fd);
  broken.fd = -1;
  EXPECT_FALSE(broken.IsValid());
  EXPECT_EQ(-EBADF, broken.Reset());

  TestInterruptCue tci;
  EXPECT_TRUE(tci.IsCanceled());
}

//------------------------------------------------------------------------------
// Transfers from files and from the loopback servers

TEST_F(T_Download, LocalFile) {
  std::string dest_path;
  FILE *fdest = CreateTemporaryFile(&dest_path);
  ASSERT_TRUE(fdest != NULL);
  UnlinkGuard unlink_guard(dest_path);
  const std::string url = "file://" + GetAbsolutePath(GetSmallFile());
  kelvo::FileSink filesink(fdest);
  JobInfo info(&url, false, false, NULL, &filesink);
  download_mgr.Fetch(&info);
  EXPECT_EQ(kFailOk, info.error_code());
  // file:// transfers carry no HTTP code
  EXPECT_EQ(-1, info.http_code());
  fclose(fdest);
  EXPECT_EQ(GetFileContents(GetSmallFile()), GetFileContents(dest_path));
}

TEST_F(T_Download, RemoteFile) {
  std::string dest_path;
  FILE *fdest = CreateTemporaryFile(&dest_path);
  ASSERT_TRUE(fdest != NULL);
  UnlinkGuard unlink_guard(dest_path);
  MockFileServer file_server(kFilePort, sandbox_path_);
  const std::string url =
      std::string(kFileUrl) + "/" + GetFileName(GetSmallFile());
  kelvo::FileSink filesink(fdest);
  JobInfo info(&url, false, false, NULL, &filesink);
  download_mgr.Fetch(&info);
  EXPECT_EQ(1, file_server.num_processed_requests());
  EXPECT_EQ(kFailOk, info.error_code());
  EXPECT_EQ(200, info.http_code());
  fclose(fdest);
  EXPECT_EQ(GetFileContents(GetSmallFile()), GetFileContents(dest_path));
}

TEST_F(T_Download, Clone) {
  DownloadManager *download_mgr_cloned = download_mgr.Clone(
      perf::StatisticsTemplate("x", &statistics), "cloned");
  std::string dest_path;
  FILE *fdest = CreateTemporaryFile(&dest_path);
  ASSERT_TRUE(fdest != NULL);
  UnlinkGuard unlink_guard(dest_path);
  fputc('1', fdest);
  fclose(fdest);
  const std::string url = "file://" + dest_path;
  kelvo::MemSink memsink;
  JobInfo info(&url, false, false, NULL, &memsink);
  download_mgr_cloned->Fetch(&info);
  delete download_mgr_cloned;
  ASSERT_EQ(kFailOk, info.error_code());
  ASSERT_EQ(1U, memsink.pos());
  EXPECT_EQ('1', memsink.data()[0]);

  // A clone outlives the manager it was made from.
  DownloadManager *dm =
      new DownloadManager(1, perf::StatisticsTemplate("h", &statistics));
  DownloadManager *clone2 =
      dm->Clone(perf::StatisticsTemplate("y", &statistics), "cloned");
  delete dm;
  kelvo::MemSink memsink2;
  JobInfo info2(&url, false, false, NULL, &memsink2);
  EXPECT_EQ(kFailOk, clone2->Fetch(&info2));
  delete clone2;
}

TEST_F(T_Download, CloneChains) {
  MockFileServer file_server(kFilePort, sandbox_path_);
  download_mgr.SetHostChain(std::string(kUrl2) + ";" + kFileUrl);
  download_mgr.SetMetalinkChain(kUrl3);
  download_mgr.SwitchHost();
  UniquePtr<DownloadManager> clone(download_mgr.Clone(
      perf::StatisticsTemplate("x", &statistics), "cloned"));
  std::vector<std::string> chain;
  std::vector<int> rtt;
  unsigned current = 99;
  clone->GetHostInfo(&chain, &rtt, &current);
  ASSERT_EQ(2U, chain.size());
  EXPECT_EQ(0U, current);
  EXPECT_EQ(0U, clone->num_metalinks());

  const std::string url = "/" + GetFileName(GetSmallFile());
  const std::string src_content = GetFileContents(GetSmallFile());
  kelvo::MemSink memsink;
  JobInfo info(&url, false, true, NULL, &memsink);
  clone->Fetch(&info);
  EXPECT_CONTENT(info, memsink, src_content);
  EXPECT_EQ(2, info.num_used_hosts());
}

TEST_F(T_Download, Multiple) {
  std::string dest_path;
  FILE *fdest = CreateTemporaryFile(&dest_path);
  ASSERT_TRUE(fdest != NULL);
  UnlinkGuard unlink_guard(dest_path);
  const std::string url = "file://" + GetAbsolutePath(GetSmallFile());
  DownloadManager second_mgr(8, perf::StatisticsTemplate("second", &statistics),
                             "standard");
  kelvo::FileSink filesink(fdest);
  JobInfo info(&url, false, false, NULL, &filesink);
  JobInfo info2(&url, false, false, NULL, &filesink);
  download_mgr.Fetch(&info);
  second_mgr.Fetch(&info2);
  EXPECT_EQ(kFailOk, info.error_code());
  EXPECT_EQ(kFailOk, info2.error_code());
  fclose(fdest);
}

// One row per memory-sink transfer: which servers run, how the manager is
// set up, and what every server must have seen.
struct MemCase {
  const char *name;
  bool redirect_on_port2;  // a redirect server on 8083
  const char *redirect_target;
  bool proxy_on_port2;  // a proxy on 8083
  bool proxy_on_port3;  // a proxy on 8084
  const char *proxy_chain;
  const char *host_chain;
  bool redirects;
  const char *url;  // with probe_hosts when it starts with "/"
  int file_requests;
  int redirect_requests;
  int proxy_requests;  // summed over both proxies
  int used_hosts;
  int used_proxies;
};

TEST_F(T_Download, RemoteFile2Mem) {
  const MemCase cases[] = {
      {"plain", false, "", false, false, "", "", false,
       "http://127.0.0.1:8082/", 1, 0, 0, 1, 1},
      {"redirect", true, kFileUrl, false, false, "", "", true,
       "http://127.0.0.1:8083/", 1, 1, 0, 1, 1},
      {"simple proxy", false, "", true, false, kUrl2, "", false,
       "http://127.0.0.1:8082/", 1, 0, 1, 1, 1},
      // A redirect through a proxy costs two proxy requests.
      {"proxy redirect", true, kFileUrl, false, true, kUrl3, "", true,
       "http://127.0.0.1:8083/", 1, 1, 2, 1, 1},
      // The first host refuses connections.
      {"switch hosts", false, "", false, false, "",
       "http://127.0.0.1:8083;http://127.0.0.1:8082", false, "/", 1, 0, 0, 2,
       1},
      // The first host redirects to a dead address.
      {"switch hosts after redirect", true, kUrl3, false, false, "",
       "http://127.0.0.1:8083;http://127.0.0.1:8082", true, "/", 1, 1, 0, 2,
       1},
      // The first proxy group is dead.
      {"switch proxies", false, "", true, false,
       "http://127.0.0.1:8084;http://127.0.0.1:8083", "", false,
       "http://127.0.0.1:8082/", 1, 0, 1, 1, 2},
  };
  const std::string file_name = GetFileName(GetSmallFile());
  const std::string src_content = GetFileContents(GetSmallFile());
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const MemCase &c = cases[i];
    SCOPED_TRACE(c.name);
    DownloadManager mgr(8,
                        perf::StatisticsTemplate("m" + StringifyInt(i),
                                                 &statistics));
    MockFileServer file_server(kFilePort, sandbox_path_);
    UniquePtr<MockRedirectServer> redirect_server;
    UniquePtr<MockProxyServer> proxy2;
    UniquePtr<MockProxyServer> proxy3;
    if (c.redirect_on_port2)
      redirect_server = new MockRedirectServer(kPort2, c.redirect_target);
    if (c.proxy_on_port2) proxy2 = new MockProxyServer(kPort2);
    if (c.proxy_on_port3) proxy3 = new MockProxyServer(kPort3);
    if (c.redirects) mgr.EnableRedirects();
    if (strlen(c.proxy_chain) > 0)
      mgr.SetProxyChain(c.proxy_chain, "", DownloadManager::kSetProxyRegular);
    if (strlen(c.host_chain) > 0) mgr.SetHostChain(c.host_chain);

    const std::string url = std::string(c.url) + file_name;
    kelvo::MemSink memsink;
    JobInfo info(&url, false, c.url[0] == '/', NULL, &memsink);
    mgr.Fetch(&info);
    EXPECT_CONTENT(info, memsink, src_content);
    EXPECT_EQ(c.file_requests, file_server.num_processed_requests());
    if (redirect_server.IsValid()) {
      EXPECT_EQ(c.redirect_requests, redirect_server->num_processed_requests());
    }
    int proxy_requests = 0;
    if (proxy2.IsValid()) proxy_requests += proxy2->num_processed_requests();
    if (proxy3.IsValid()) proxy_requests += proxy3->num_processed_requests();
    EXPECT_EQ(c.proxy_requests, proxy_requests);
    EXPECT_EQ(c.used_hosts, info.num_used_hosts());
    EXPECT_EQ(c.used_proxies, info.num_used_proxies());
  }
}

TEST_F(T_Download, LocalFile2Mem) {
  const std::string src_content = GetFileContents(GetSmallFile());
  const std::string url = "file://" + GetAbsolutePath(GetSmallFile());
  kelvo::MemSink memsink;
  JobInfo info(&url, false, false, NULL, &memsink);
  download_mgr.Fetch(&info);
  EXPECT_CONTENT(info, memsink, src_content);
  // The file's size was reserved before the body arrived.
  EXPECT_EQ(src_content.length(), memsink.size());
}

TEST_F(T_Download, CancelRequest) {
  MockFileServer file_server(kFilePort, sandbox_path_);
  download_mgr.SetHostChain(std::string(kUrl2) + ";" + kFileUrl);
  const std::string url = "/" + GetFileName(GetSmallFile());
  kelvo::MemSink memsink;
  JobInfo info(&url, false, true, NULL, &memsink);
  TestInterruptCue tci;
  info.SetInterruptCue(&tci);
  download_mgr.Fetch(&info);
  ASSERT_EQ(1, info.num_used_hosts());
  ASSERT_EQ(kFailCanceled, info.error_code());
  EXPECT_TRUE(memsink.data() == NULL);
  EXPECT_EQ(0, file_server.num_processed_requests());
}

TEST_F(T_Download, RemoteFileEmpty) {
  MockFileServer file_server(kFilePort, sandbox_path_);
  const std::string url =
      std::string(kFileUrl) + "/" + GetFileName(GetEmptyFile());
  kelvo::MemSink memsink;
  JobInfo info(&url, false, false, NULL, &memsink);
  download_mgr.Fetch(&info);
  EXPECT_EQ(1, file_server.num_processed_requests());
  EXPECT_EQ(kFailOk, info.error_code());
  EXPECT_EQ(0U, memsink.pos());
}

TEST_F(T_Download, LocalFile2Sink) {
  std::string dest_path;
  FILE *fdest = CreateTemporaryFile(&dest_path);
  ASSERT_TRUE(fdest != NULL);
  UnlinkGuard unlink_guard(dest_path);
  char buf = '1';
  fwrite(&buf, 1, 1, fdest);
  fflush(fdest);

  TestSink test_sink;
  const std::string url = "file://" + dest_path;
  JobInfo info(&url, false, false, NULL, &test_sink);
  download_mgr.Fetch(&info);
  EXPECT_EQ(kFailOk, info.error_code());
  EXPECT_EQ(1, pread(test_sink.fd, &buf, 1, 0));
  EXPECT_EQ('1', buf);

  rewind(fdest);
  Prng prng;
  prng.InitLocaltime();
  const unsigned N = 16384;
  const unsigned size = 65536;
  uint32_t rnd_buf[N];
  for (unsigned i = 0; i < N; ++i) rnd_buf[i] = prng.Next(2147483647);
  shash::Any checksum(shash::kMd5);
  EXPECT_TRUE(zlib::CompressMem2File(reinterpret_cast<unsigned char *>(rnd_buf),
                                     size, fdest, &checksum));
  fclose(fdest);

  TestSink test_sink2;
  JobInfo info2(&url, true, false, &checksum, &test_sink2);
  download_mgr.Fetch(&info2);
  EXPECT_EQ(kFailOk, info2.error_code());
  EXPECT_EQ(static_cast<int64_t>(size), GetFileSize(test_sink2.path));
  std::vector<char> validation(size);
  EXPECT_EQ(static_cast<int>(size),
            pread(test_sink2.fd, &validation[0], size, 0));
  EXPECT_EQ(0, memcmp(&validation[0], rnd_buf, size));
}

TEST_F(T_Download, InvalidSinks) {
  MockGateway gateway(kFilePort);
  const std::string url = std::string(kFileUrl) + "/x";
  kelvo::PathSink path_sink("/no/such/dir/file");
  JobInfo info(&url, false, false, NULL, &path_sink);
  EXPECT_EQ(kFailLocalIO, download_mgr.Fetch(&info));
  TestSink test_sink;
  close(test_sink.fd);
  test_sink.fd = -1;
  JobInfo info2(&url, false, false, NULL, &test_sink);
  EXPECT_EQ(kFailOther, download_mgr.Fetch(&info2));
  EXPECT_EQ(0, gateway.num_requests());
}

TEST_F(T_Download, FailedDownloadPurgesFileSink) {
  std::string dest_path;
  FILE *fdest = CreateTemporaryFile(&dest_path);
  ASSERT_TRUE(fdest != NULL);
  UnlinkGuard unlink_guard(dest_path);
  MockGateway gateway(kFilePort);
  gateway.SetNextResponse(
      Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"));
  const std::string url = std::string(kFileUrl) + "/x";
  kelvo::FileSink filesink(fdest);
  JobInfo info(&url, false, false, NULL, &filesink);
  EXPECT_EQ(kFailHostShortTransfer, download_mgr.Fetch(&info));
  fclose(fdest);
  EXPECT_EQ(0, GetFileSize(dest_path));
}

//------------------------------------------------------------------------------
// Answers of a prepared server, direct and through the mock proxy

TEST_F(T_Download, GatewayReplies) {
  struct Case {
    const char *reply;
    Failures direct;
    Failures proxied;
  } cases[] = {
      {"HTTP/1.1 429 Too Many Requests\r\n\r\n", kFailHostConnection,
       kFailHostConnection},
      {"HTTP/1.1 418 I'm a teapot\r\n\r\n", kFailHostHttp, kFailProxyHttp},
      {"HTTP/1.1 301 Moved Permanently\r\nLocation: /y\r\n\r\n", kFailHostHttp,
       kFailHostHttp},
      {"HTTP/1.1 503 Service Unavailable\r\nX-Squid-Error: ERR_DNS_FAIL 0\r\n"
       "\r\n",
       kFailProxyHttp, kFailProxyHttp},
      {"HTTP/1.1 503 Service Unavailable\r\nProxy-Status: px; "
       "error=destination_unavailable\r\n\r\n",
       kFailProxyHttp, kFailProxyHttp},
      {"HTTP/1.1 503 Service Unavailable\r\nProxy-Status: px\r\n\r\n",
       kFailHostHttp, kFailHostHttp},
      {"HTTP/1.1 404 Not Found\r\n\r\n", kFailHostHttp, kFailHostHttp},
      // More than an empty memory sink may take
      {"HTTP/1.1 200 OK\r\nContent-Length: 2097152\r\n\r\nabc", kFailTooBig,
       kFailTooBig},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", kFailOk, kFailOk},
  };
  MockGateway gateway(kFilePort);
  MockProxyServer proxy(kPort2);
  const std::string url = std::string(kFileUrl) + "/x";
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    for (unsigned proxied = 0; proxied < 2; ++proxied) {
      SCOPED_TRACE(std::string(cases[i].reply) + (proxied ? " (proxy)" : ""));
      DownloadManager mgr(
          8, perf::StatisticsTemplate("g" + StringifyInt(2 * i + proxied),
                                      &statistics));
      if (proxied)
        mgr.SetProxyChain(kUrl2, "", DownloadManager::kSetProxyRegular);
      gateway.SetNextResponse(Raw(cases[i].reply));
      kelvo::MemSink memsink;
      JobInfo info(&url, false, false, NULL, &memsink);
      EXPECT_EQ(proxied ? cases[i].proxied : cases[i].direct, mgr.Fetch(&info));
      EXPECT_EQ(0U, memsink.pos());
    }
  }
}

TEST_F(T_Download, ShortStatusLine) {
  // libcurl may reject such a line itself; either way it is no success.
  MockGateway gateway(kFilePort);
  gateway.SetNextResponse(Raw("HTTP/1.1\n\r\nbody"));
  const std::string url = std::string(kFileUrl) + "/x";
  kelvo::MemSink memsink;
  JobInfo info(&url, false, false, NULL, &memsink);
  EXPECT_NE(kFailOk, download_mgr.Fetch(&info));

  const struct {
    const char *proxy;
    Failures expected;
  } rows[] = {{"DIRECT", kFailHostHttp}, {"http://127.0.0.1:3128",
                                          kFailProxyHttp}};
  for (unsigned i = 0; i < 2; ++i) {
    JobInfo job(&url, false, false, NULL, &memsink);
    job.SetProxy(rows[i].proxy);
    job.SetErrorCode(kFailOk);
    EXPECT_EQ(0U, DownloadManagerTestPeer::Header("HTTP/1.1\n", &job));
    EXPECT_EQ(rows[i].expected, job.error_code());
  }
  JobInfo job(&url, false, false, NULL, &memsink);
  job.SetProxy("DIRECT");
  job.SetErrorCode(kFailOk);
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  EXPECT_EQ(ok.size(), DownloadManagerTestPeer::Header(ok, &job));
  EXPECT_EQ(200, job.http_code());
  EXPECT_EQ(kFailOk, job.error_code());
}

// HTTP/2 and HTTP/3 status lines carry no minor version ("HTTP/2 404").
TEST_F(T_Download, StatusLineVersions) {
  const struct {
    const char *line;
    int http_code;
    Failures direct;
    Failures proxied;
  } rows[] = {
      {"HTTP/1.0 200 OK\r\n", 200, kFailOk, kFailOk},
      {"HTTP/2 200\r\n", 200, kFailOk, kFailOk},
      {"HTTP/3 200\r\n", 200, kFailOk, kFailOk},
      {"HTTP/2 404\r\n", 404, kFailHostHttp, kFailHostHttp},
      {"HTTP/2 503\r\n", 503, kFailHostHttp, kFailHostHttp},
      {"HTTP/2 429\r\n", 429, kFailHostConnection, kFailHostConnection},
      {"HTTP/2 403\r\n", 403, kFailHostHttp, kFailProxyHttp},
      {"HTTP/2  502\r\n", 502, kFailHostHttp, kFailHostHttp},
  };
  kelvo::MemSink memsink;
  const std::string url = "/x";
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    for (unsigned proxied = 0; proxied < 2; ++proxied) {
      SCOPED_TRACE(std::string(rows[i].line) + (proxied ? " proxied" : ""));
      JobInfo job(&url, false, false, NULL, &memsink);
      job.SetProxy(proxied ? "http://127.0.0.1:3128" : "DIRECT");
      job.SetErrorCode(kFailOk);
      const std::string line = rows[i].line;
      EXPECT_EQ(line.size(), DownloadManagerTestPeer::Header(line, &job));
      EXPECT_EQ(rows[i].http_code, job.http_code());
      EXPECT_EQ(proxied ? rows[i].proxied : rows[i].direct, job.error_code());
    }
  }
}

TEST_F(T_Download, LinkHeaders) {
  kelvo::MemSink memsink;
  const std::string url = "/x";
  JobInfo job(&url, false, false, NULL, &memsink);
  job.SetProxy("DIRECT");
  job.SetErrorCode(kFailOk);
  DownloadManagerTestPeer::Header("Link: <http://a/x>; rel=duplicate\r\n", &job);
  DownloadManagerTestPeer::Header("LINK: <http://b/x>; rel=duplicate\r\n", &job);
  EXPECT_EQ("<http://a/x>; rel=duplicate, <http://b/x>; rel=duplicate",
            job.link());
}

//------------------------------------------------------------------------------
// Verification, retries and failover

TEST_F(T_Download, HashMismatch) {
  MockGateway gateway(kPort2);
  MockFileServer file_server(kFilePort, sandbox_path_);
  const std::string file_name = GetFileName(GetSmallFile());
  const std::string src_content = GetFileContents(GetSmallFile());
  shash::Any expected(shash::kSha1);
  shash::HashString(src_content, &expected);
  HTTPResponse wrong;
  wrong.body = "not the content";
  gateway.SetNextResponse(wrong);

  const std::string url = std::string(kUrl2) + "/" + file_name;
  kelvo::MemSink memsink;
  JobInfo info(&url, false, false, &expected, &memsink);
  EXPECT_EQ(kFailHostHttp, download_mgr.Fetch(&info));
  EXPECT_EQ(2, gateway.num_requests());
  const HTTPRequest second = gateway.last_request();
  EXPECT_TRUE(HasHeader(second, "Pragma", "no-cache"));
  EXPECT_TRUE(HasHeader(second, "Cache-Control", "no-cache"));

  // A second host delivers the right bytes.
  download_mgr.SetHostChain(std::string(kUrl2) + ";" + kFileUrl);
  const std::string path = "/" + file_name;
  kelvo::MemSink memsink2;
  JobInfo info2(&path, false, true, &expected, &memsink2);
  download_mgr.Fetch(&info2);
  EXPECT_CONTENT(info2, memsink2, src_content);
  EXPECT_EQ(2, info2.num_used_hosts());

  DownloadManager lax(8, perf::StatisticsTemplate("lax", &statistics));
  lax.EnableIgnoreSignatureFailures();
  kelvo::MemSink memsink3;
  JobInfo info3(&url, false, false, &expected, &memsink3);
  EXPECT_EQ(kFailOk, lax.Fetch(&info3));
  EXPECT_EQ(wrong.body.size(), memsink3.pos());
}

TEST_F(T_Download, RetryShortBody) {
  MockGateway gateway(kFilePort);
  gateway.SetNextResponse(
      Raw("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789"));
  download_mgr.SetRetryParameters(3, 1, 3);
  const std::string url = std::string(kFileUrl) + "/x";
  kelvo::MemSink memsink;
  JobInfo info(&url, false, false, NULL, &memsink);
  EXPECT_EQ(kFailHostShortTransfer, download_mgr.Fetch(&info));
  EXPECT_EQ(4, gateway.num_requests());
  EXPECT_EQ(3, info.num_retries());
  EXPECT_EQ(3, Counter("n_retries"));
  EXPECT_EQ(4, Counter("n_requests"));
  // 1, doubled to 2, doubled to 4 and capped at 3
  EXPECT_EQ(3U, info.backoff_ms());
}

TEST_F(T_Download, BackoffStartsAboveZero) {
  download_mgr.SetRetryParameters(5, 1, 100);
  const std::string url = "/x";
  JobInfo info(&url, false);
  DownloadManagerTestPeer::Backoff(&download_mgr, &info);
  EXPECT_EQ(1U, info.backoff_ms());
  DownloadManagerTestPeer::Backoff(&download_mgr, &info);
  EXPECT_EQ(2U, info.backoff_ms());
}

namespace {

struct ThreadJob {
  DownloadManager *mgr;
  std::string url;
  std::string expected;
  bool ok;
  // Seen by the sink when the transfer loop stored a body itself.
  unsigned loop_writes = 0;
  unsigned other_writes = 0;
  size_t max_handles_over_share = 0;
};

// A memory sink that, when the transfer loop stores a small body itself,
// notes how many handles the loop has in use meanwhile, this transfer's
// among them.
class HandleCountingSink : public kelvo::MemSink {
 public:
  HandleCountingSink(ThreadJob *job, const JobInfo *info)
      : job_(job), info_(info) {}
  virtual int64_t Write(const void *buf, uint64_t sz) {
    const unsigned loop = info_->transfer_loop();
    if (DownloadManagerTestPeer::OnLoopThread(job_->mgr, loop)) {
      job_->loop_writes++;
      const size_t in_use =
          DownloadManagerTestPeer::NumHandlesInUse(job_->mgr, loop);
      const size_t share = DownloadManagerTestPeer::LoopShare(job_->mgr, loop);
      if (in_use > share) {
        job_->max_handles_over_share =
            std::max(job_->max_handles_over_share, in_use - share);
      }
    } else {
      job_->other_writes++;
    }
    return MemSink::Write(buf, sz);
  }

 private:
  ThreadJob *job_;
  const JobInfo *info_;
};

void *FetchThread(void *data) {
  ThreadJob *job = static_cast<ThreadJob *>(data);
  for (unsigned i = 0; i < 5; ++i) {
    JobInfo info(&job->url, false, false, NULL, NULL);
    HandleCountingSink memsink(job, &info);
    info.SetSink(&memsink);
    if (job->mgr->Fetch(&info) != kFailOk ||
        std::string(reinterpret_cast<char *>(memsink.data()), memsink.pos()) !=
            job->expected) {
      job->ok = false;
      return NULL;
    }
  }
  job->ok = true;
  return NULL;
}

// Runs FetchThread once for every job, side by side, and expects each to
// have read its object.
void RunFetchThreads(std::vector<ThreadJob> *jobs) {
  std::vector<pthread_t> threads(jobs->size());
  unsigned started = 0;
  for (; started < jobs->size(); ++started) {
    if (pthread_create(&threads[started], NULL, FetchThread,
                       &(*jobs)[started]) != 0)
      break;
  }
  for (unsigned i = 0; i < started; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_TRUE((*jobs)[i].ok) << i;
  }
  ASSERT_EQ(jobs->size(), started) << "cannot start a fetch thread";
}

}  // anonymous namespace

TEST_F(T_Download, SpawnedParallel) {
  const std::string small = GetSmallFile();
  const std::string big = GetSmallZeroFile();
  DownloadManager *mgr =
      new DownloadManager(8, perf::StatisticsTemplate("spawned", &statistics));
  mgr->Spawn();
  const unsigned kThreads = 8;
  std::vector<ThreadJob> jobs(kThreads);
  for (unsigned i = 0; i < kThreads; ++i) {
    const std::string &file = (i % 2) ? small : big;
    jobs[i].mgr = mgr;
    jobs[i].url = "file://" + GetAbsolutePath(file);
    jobs[i].expected = GetFileContents(file);
    jobs[i].ok = false;
  }
  RunFetchThreads(&jobs);
  const uint64_t start = platform_monotonic_time_ns() / 1000000;
  delete mgr;
  EXPECT_LT(platform_monotonic_time_ns() / 1000000 - start, 1000U);
}

TEST_F(T_Download, SpawnedHttp) {
  MockFileServer file_server(kFilePort, sandbox_path_);
  const std::string src_content = GetFileContents(GetSmallFile());
  DownloadManager mgr(8, perf::StatisticsTemplate("spawned", &statistics));
  mgr.SetHostChain(std::string(kUrl2) + ";" + kFileUrl);
  mgr.Spawn();
  const std::string url = "/" + GetFileName(GetSmallFile());
  kelvo::MemSink memsink;
  JobInfo info(&url, false, true, NULL, &memsink);
  mgr.Fetch(&info);
  EXPECT_CONTENT(info, memsink, src_content);
  EXPECT_EQ(2, info.num_used_hosts());
}

namespace {

const unsigned kSlowReplyMs = 150;

// A body too large for the I/O thread to keep: it reaches the fetching
// thread through the data tube.
HTTPResponse SlowLargeReply(const HTTPRequest & /* req */, void *data) {
  SafeSleepMs(kSlowReplyMs);
  HTTPResponse response;
  response.body = *static_cast<const std::string *>(data);
  return response;
}

}  // anonymous namespace

// The transfer time counts each busy period of a loop once, also when the
// fetching thread checks the body after the transfer ended, and a loop
// without work sleeps rather than polls on.
TEST_F(T_Download, SpawnedTransferTimeAndIdleLoops) {
  const std::string body(256 * 1024, 'b');
  MockHTTPServer server(kFilePort);
  ASSERT_TRUE(server.SetResponseCallback(SlowLargeReply,
                                         const_cast<std::string *>(&body)));
  ASSERT_TRUE(server.Start());
  DownloadManager mgr(8, perf::StatisticsTemplate("idle", &statistics));
  mgr.SetHostChain(kFileUrl);
  mgr.Spawn();
  const std::string url = "/large";
  JobInfo info;
  const unsigned kNumFetches = 3;
  const uint64_t start_ms = platform_monotonic_time_ns() / 1000000;
  for (unsigned i = 0; i < kNumFetches; ++i) {
    SCOPED_TRACE(i);
    kelvo::MemSink memsink;
    info.Init();
    info.SetProbeHosts(true);
    info.SetUrl(&url);
    info.SetSink(&memsink);
    EXPECT_EQ(kFailOk, mgr.Fetch(&info));
    EXPECT_EQ(body.size(), memsink.pos());
  }
  const uint64_t elapsed_ms =
      platform_monotonic_time_ns() / 1000000 - start_ms;
  const int64_t transfer_ms =
      statistics.Lookup("idle.sz_transfer_time")->Get();
  EXPECT_GE(transfer_ms, static_cast<int64_t>(kNumFetches * kSlowReplyMs));
  EXPECT_LE(transfer_ms, static_cast<int64_t>(elapsed_ms));

  struct timespec cpu_before, cpu_after;
  ASSERT_EQ(0, clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_before));
  const unsigned kIdleMs = 300;
  SafeSleepMs(kIdleMs);
  ASSERT_EQ(0, clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &cpu_after));
  const int64_t cpu_ms =
      (cpu_after.tv_sec - cpu_before.tv_sec) * 1000 +
      (cpu_after.tv_nsec - cpu_before.tv_nsec) / 1000000;
  EXPECT_LT(cpu_ms, static_cast<int64_t>(kIdleMs / 3));
}

namespace {

int64_t ThreadCpuNs(clockid_t clock) {
  struct timespec ts;
  if (clock_gettime(clock, &ts) != 0) return -1;
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

}  // anonymous namespace

// A reader that pauses between its reads: the loop does not stay awake for
// its next job after each one, it sleeps through the pauses.
TEST_F(T_Download, LoopSleepsThroughReaderPauses) {
  DownloadManager mgr(8, perf::StatisticsTemplate("pauses", &statistics));
  DownloadManagerTestPeer::SetTransferLoops(&mgr, 1);
  mgr.Spawn();
  clockid_t loop_clock;
  ASSERT_EQ(0, pthread_getcpuclockid(
                   DownloadManagerTestPeer::LoopThread(&mgr, 0), &loop_clock));
  const std::string url = "file://" + GetAbsolutePath(GetSmallFile());
  const unsigned kReads = 40;
  const unsigned kPauseMs = 5;
  int64_t paused_cpu_ns = 0;
  JobInfo info;
  for (unsigned i = 0; i < kReads; ++i) {
    kelvo::MemSink memsink;
    info.Init();
    info.SetUrl(&url);
    info.SetSink(&memsink);
    ASSERT_EQ(kFailOk, mgr.Fetch(&info));
    const int64_t before_ns = ThreadCpuNs(loop_clock);
    SafeSleepMs(kPauseMs);
    const int64_t after_ns = ThreadCpuNs(loop_clock);
    ASSERT_GE(before_ns, 0);
    ASSERT_GE(after_ns, before_ns);
    paused_cpu_ns += after_ns - before_ns;
  }
  // A loop that stayed awake after every job would poll through most of
  // the quarter millisecond it waits for a reader that keeps up, in each
  // pause; a sleeping one takes a few microseconds to finish the job.
  const int64_t kLingerNs = 250 * 1000;
  EXPECT_LT(paused_cpu_ns, static_cast<int64_t>(kReads) * kLingerNs / 4);
}

// A job used again (as a fetcher's per-thread job is) gets the result of
// each of its own transfers, and no transfer leaves a descriptor behind or
// needs new ones.  Local files: no connection opens or closes meanwhile.
TEST_F(T_Download, SpawnedJobReusedWithoutNewDescriptors) {
  const std::string src_content = GetFileContents(GetSmallFile());
  DownloadManager mgr(8, perf::StatisticsTemplate("reused", &statistics));
  mgr.Spawn();
  const std::string url_file = "file://" + GetAbsolutePath(GetSmallFile());
  const std::string url_missing =
      "file://" + GetAbsolutePath(sandbox_path_) + "/missing";
  const struct {
    const std::string *url;
    Failures result;
  } rows[] = {
      {&url_file, kFailOk},
      {&url_missing, kFailHostConnection},
      {&url_file, kFailOk},
      {&url_missing, kFailHostConnection},
  };
  JobInfo info;
  unsigned num_fds = 0;
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(i);
    kelvo::MemSink memsink;
    info.Init();
    info.SetUrl(rows[i].url);
    info.SetSink(&memsink);
    EXPECT_EQ(rows[i].result, mgr.Fetch(&info));
    EXPECT_EQ(rows[i].result, info.error_code());
    if (rows[i].result == kFailOk) EXPECT_CONTENT(info, memsink, src_content);
    if (i == 0) num_fds = GetNoUsedFds();
    EXPECT_EQ(num_fds, GetNoUsedFds());
  }
}

namespace {

// One object of the many-readers test and what every reader must get.
struct SharedObject {
  std::string url;
  bool probe_hosts;
  bool compressed;
  bool to_memory;
  shash::Any hash;
  std::string content;  // when result is kFailOk
  Failures result;
  int http_code;  // of the last attempt; 0: not checked
};

struct SharedReader {
  DownloadManager *mgr;
  const std::vector<SharedObject> *objects;
  std::string scratch;  // of this reader alone
  unsigned first;
  unsigned rounds;
  std::vector<std::string> faults;
  std::set<unsigned> transfer_loops;  // that ran this reader's jobs
};

void *ReadShared(void *data) {
  SharedReader *reader = static_cast<SharedReader *>(data);
  const std::vector<SharedObject> &objects = *reader->objects;
  // One job for all fetches of the thread, as the fetcher keeps it.
  JobInfo info;
  for (unsigned r = 0; r < reader->rounds; ++r) {
    for (unsigned n = 0; n < objects.size(); ++n) {
      const unsigned i = (reader->first + n) % objects.size();
      const SharedObject &obj = objects[i];
      const std::string path =
          reader->scratch + "/" + StringifyInt(i) + "-" + StringifyInt(r);
      UniquePtr<kelvo::Sink> sink;
      if (obj.to_memory) {
        sink = new kelvo::MemSink();
      } else {
        sink = new kelvo::PathSink(path);
      }
      info.Init();
      info.SetUrl(&obj.url);
      info.SetProbeHosts(obj.probe_hosts);
      info.SetCompressed(obj.compressed);
      info.SetExpectedHash(&obj.hash);
      info.SetSink(sink.weak_ref());
      const Failures result = reader->mgr->Fetch(&info);
      reader->transfer_loops.insert(info.transfer_loop());
      std::string got;
      if (result == kFailOk) {
        if (obj.to_memory) {
          kelvo::MemSink *mem = static_cast<kelvo::MemSink *>(sink.weak_ref());
          got.assign(reinterpret_cast<char *>(mem->data()), mem->pos());
        } else {
          sink.Destroy();
          const int fd = open(path.c_str(), O_RDONLY);
          if (fd >= 0) {
            SafeReadToString(fd, &got);
            close(fd);
          }
        }
      }
      const std::string where = obj.url + " round " + StringifyInt(r) + ": ";
      if (result != obj.result) {
        reader->faults.push_back(where + Code2Ascii(result));
      } else if ((result == kFailOk) && (got != obj.content)) {
        reader->faults.push_back(where + "wrong bytes (" +
                                 StringifyInt(got.size()) + ")");
      } else if ((obj.http_code != 0) && (info.http_code() != obj.http_code)) {
        reader->faults.push_back(where + "HTTP " +
                                 StringifyInt(info.http_code()));
      }
      unlink(path.c_str());
    }
  }
  return NULL;
}

// Compressible bytes that differ from object to object.
std::string MakeContent(size_t size, uint64_t seed) {
  Prng prng;
  prng.InitSeed(seed);
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i)
    content[i] = static_cast<char>('a' + prng.Next(8));
  return content;
}

std::string Compress(const std::string &content) {
  void *buf;
  uint64_t size;
  EXPECT_TRUE(zlib::CompressMem2Mem(content.data(), content.size(), &buf,
                                    &size));
  const std::string compressed(static_cast<char *>(buf), size);
  free(buf);
  return compressed;
}

}  // anonymous namespace

// Many readers of one spawned manager fetch the same and different objects
// at once: each gets the right bytes, or the right failure for a corrupt,
// an undecodable or a missing object, without disturbing the others; a
// copy corrupt on the first host is fetched from the second.
TEST_F(T_Download, ManyReadersOfGoodAndBrokenObjects) {
  NginxServer nginx(std::string(tmp_path) + "/nginx");
  const std::string dir = nginx.work_dir();
  const int kPortA = 8091;
  const int kPortB = 8092;
  nginx.AddHttpConfig(
      "  server {\n"
      "    listen 127.0.0.1:" + StringifyInt(kPortA) + ";\n"
      "    root " + dir + "/a;\n"
      "  }\n"
      "  server {\n"
      "    listen 127.0.0.1:" + StringifyInt(kPortB) + ";\n"
      "    root " + dir + "/b;\n"
      "  }\n");
  ASSERT_TRUE(nginx.Start()) << "nginx did not start";
  ASSERT_TRUE(MkdirDeep(dir + "/a", 0700));
  ASSERT_TRUE(MkdirDeep(dir + "/b", 0700));
  const std::string host_a = "http://127.0.0.1:" + StringifyInt(kPortA);
  const std::string host_b = "http://127.0.0.1:" + StringifyInt(kPortB);

  // Stored bytes on hosts a and b, and what a reader must get.
  struct Row {
    const char *name;
    size_t size;
    bool compressed;
    bool to_memory;
    enum { kGood, kCorrupt, kUndecodable, kMissing, kGoodOnlyOnB } kind;
  };
  const Row rows[] = {
      {"tiny", 10, true, true, Row::kGood},
      {"small", 20 * 1024, true, true, Row::kGood},
      {"medium", 700 * 1024, true, false, Row::kGood},
      // Many pieces through the data tube.
      {"large", 16 * 1024 * 1024, true, false, Row::kGood},
      {"plain", 3 * 1024 * 1024 + 17, false, false, Row::kGood},
      {"corrupt", 300 * 1024, true, false, Row::kCorrupt},
      {"undecodable", 200 * 1024, true, true, Row::kUndecodable},
      {"missing", 0, true, true, Row::kMissing},
      {"healed", 500 * 1024, true, false, Row::kGoodOnlyOnB},
  };
  std::vector<SharedObject> objects;
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row &row = rows[i];
    SharedObject obj;
    obj.probe_hosts = (row.kind == Row::kGoodOnlyOnB);
    obj.url = obj.probe_hosts ? std::string("/") + row.name
                              : host_a + "/" + row.name;
    obj.compressed = row.compressed;
    obj.to_memory = row.to_memory;
    obj.content = MakeContent(row.size, i + 1);
    std::string stored = row.compressed ? Compress(obj.content) : obj.content;
    if (row.kind == Row::kUndecodable) stored = MakeContent(row.size, 99);
    obj.hash = shash::Any(shash::kSha1);
    shash::HashString(stored, &obj.hash);
    obj.result = kFailOk;
    obj.http_code = 200;
    if (row.kind == Row::kCorrupt) stored[stored.size() / 2] ^= 1;
    if ((row.kind == Row::kCorrupt) || (row.kind == Row::kUndecodable)) {
      // Retried once without caches, then given up as a host failure.
      obj.result = kFailHostHttp;
    }
    if (row.kind == Row::kMissing) {
      obj.result = kFailHostHttp;
      obj.http_code = 404;
    }
    if (row.kind != Row::kMissing) {
      std::string on_a = stored;
      if (row.kind == Row::kGoodOnlyOnB) on_a[on_a.size() / 3] ^= 1;
      ASSERT_TRUE(SafeWriteToFile(on_a, dir + "/a/" + row.name, 0600));
      ASSERT_TRUE(SafeWriteToFile(stored, dir + "/b/" + row.name, 0600));
    }
    objects.push_back(obj);
  }

  // One transfer loop, and several that share the host chain: a job keeps
  // its loop for all attempts, a fail-over by one loop holds for the others.
  const unsigned kLoopCounts[] = {1, 3};
  for (unsigned c = 0; c < sizeof(kLoopCounts) / sizeof(kLoopCounts[0]); ++c) {
    const unsigned num_loops = kLoopCounts[c];
    SCOPED_TRACE("transfer loops: " + StringifyInt(num_loops));
    const std::string stats_name = "shared" + StringifyInt(num_loops);
    LogCapture log;
    DownloadManager mgr(8, perf::StatisticsTemplate(stats_name, &statistics));
    DownloadManagerTestPeer::SetTransferLoops(&mgr, num_loops);
    mgr.SetHostChain(host_a + ";" + host_b);
    mgr.Spawn();
    const unsigned kReaders = 8;
    std::vector<SharedReader> readers(kReaders);
    std::vector<pthread_t> threads(kReaders);
    for (unsigned t = 0; t < kReaders; ++t) {
      readers[t].mgr = &mgr;
      readers[t].objects = &objects;
      readers[t].scratch = sandbox_path_ + "/reader" + StringifyInt(t) + "-" +
                           StringifyInt(num_loops);
      ASSERT_TRUE(MkdirDeep(readers[t].scratch, 0700));
      // Half of the readers start on the same object, the others spread.
      readers[t].first = (t % 2) ? 0 : t;
      readers[t].rounds = 2;
    }
    for (unsigned t = 0; t < kReaders; ++t)
      ASSERT_EQ(0, pthread_create(&threads[t], NULL, ReadShared, &readers[t]));
    std::set<unsigned> loops_used;
    for (unsigned t = 0; t < kReaders; ++t) {
      pthread_join(threads[t], NULL);
      for (unsigned f = 0; f < readers[t].faults.size(); ++f)
        ADD_FAILURE() << "reader " << t << ": " << readers[t].faults[f];
      loops_used.insert(readers[t].transfer_loops.begin(),
                        readers[t].transfer_loops.end());
    }
    // Concurrent readers are spread over all loops.
    EXPECT_EQ(num_loops, loops_used.size());
    EXPECT_LT(*loops_used.rbegin(), num_loops);
    // The failed inflate is reported as such; the corrupt copy on host a
    // made exactly one reader switch the whole manager to host b.
    EXPECT_TRUE(log.Contains("failed to decompress " + host_a + "/undecodable"));
    EXPECT_EQ(1, statistics.Lookup(stats_name + ".n_host_failover")->Get());
    std::vector<std::string> hosts;
    unsigned current_host = 0;
    mgr.GetHostInfo(&hosts, NULL, &current_host);
    EXPECT_EQ(1U, current_host);
  }
  EXPECT_TRUE(nginx.Stop());
  RemoveTree(std::string(tmp_path) + "/nginx");
}

// A compressed body counts only when it reaches the end of its zlib stream.
// One that stops short of it, or brings nothing at all, is bad data (asked
// for once more without caches, then given up), also when its bytes match
// the expected hash (an object stored truncated); in the caller's thread and
// through the I/O thread, from a single piece or through the data tube.
TEST_F(T_Download, CompressedBodyMustEndItsStream) {
  const std::string small_content = "hello world!";
  const std::string small = Compress(small_content);
  const std::string large_content = MakeContent(512 * 1024, 7);
  const std::string large = Compress(large_content);
  const size_t chunk = JobInfo::kDataTubeChunk;
  ASSERT_GT(large.size(), 2 * chunk);
  const struct {
    const char *name;
    std::string body;
    const std::string *content;  // NULL: the download must fail
  } rows[] = {
      {"whole small", small, &small_content},
      // Inflates to all 12 bytes, but the stream's checksum is missing.
      {"small without its end", small.substr(0, small.size() - 3), NULL},
      {"empty", "", NULL},
      {"whole large", large, &large_content},
      {"large without its end", large.substr(0, large.size() - 2), NULL},
      {"half of large", large.substr(0, large.size() / 2), NULL},
  };
  MockGateway gateway(kFilePort);
  const std::string url = std::string(kFileUrl) + "/x";
  unsigned n = 0;
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    shash::Any hash(shash::kSha1);
    shash::HashString(rows[i].body, &hash);
    HTTPResponse response;
    response.body = rows[i].body;
    gateway.SetNextResponse(response);
    for (unsigned spawned = 0; spawned < 2; ++spawned) {
      for (unsigned with_hash = 0; with_hash < 2; ++with_hash) {
        SCOPED_TRACE(std::string(rows[i].name) +
                     (spawned ? ", spawned" : ", synchronous") +
                     (with_hash ? ", with hash" : ", without hash"));
        DownloadManager mgr(
            8, perf::StatisticsTemplate("z" + StringifyInt(n++), &statistics));
        if (spawned) mgr.Spawn();
        const int requests_before = gateway.num_requests();
        kelvo::MemSink memsink;
        JobInfo info(&url, true, false, with_hash ? &hash : NULL, &memsink);
        const Failures result = mgr.Fetch(&info);
        if (rows[i].content != NULL) {
          EXPECT_CONTENT(info, memsink, *rows[i].content);
          EXPECT_EQ(1, gateway.num_requests() - requests_before);
        } else {
          EXPECT_EQ(kFailHostHttp, result) << Code2Ascii(result);
          EXPECT_EQ(2, gateway.num_requests() - requests_before);
          EXPECT_TRUE(HasHeader(gateway.last_request(), "Pragma", "no-cache"));
          EXPECT_EQ(0U, memsink.pos());
        }
      }
    }
  }
}

namespace {

// A sink that takes nothing, as its disk is full: it says so, or it
// reports a short write.
class FullSink : public kelvo::Sink {
 public:
  explicit FullSink(bool short_count)
      : Sink(true), short_count(short_count), writes(0) {}
  virtual int64_t Write(const void * /* buf */, uint64_t sz) {
    writes++;
    if (short_count) return static_cast<int64_t>(sz) - 1;
    return -ENOSPC;
  }
  virtual int Reset() { return 0; }
  virtual int Purge() { return 0; }
  virtual bool IsValid() { return true; }
  virtual int Flush() { return 0; }
  virtual bool Reserve(size_t /* size */) { return true; }
  virtual bool RequiresReserve() { return false; }
  virtual std::string Describe() { return "full sink"; }
  bool short_count;
  int writes;
};

}  // anonymous namespace

// A sink that cannot store the body, plain or inflated, in one piece or in
// many, whether it fails the write or stores less than it was given: a
// local I/O failure, never success and never bad data, so neither a retry
// without caches nor a switch to the next host; in the caller's thread and
// through the I/O thread.
TEST_F(T_Download, SinkWriteFailureIsLocal) {
  const std::string plain = MakeContent(40 * 1024, 3);
  const std::string compressed = Compress(MakeContent(120 * 1024, 4));
  const std::string many_pieces = MakeContent(300 * 1024, 5);
  ASSERT_GT(compressed.size(), 16U * 1024);
  const size_t chunk = JobInfo::kDataTubeChunk;
  ASSERT_LT(compressed.size(), chunk);
  const struct {
    const char *name;
    const std::string *body;
    bool compressed;
  } rows[] = {
      {"plain", &plain, false},
      {"compressed", &compressed, true},
      {"many pieces", &many_pieces, false},
  };
  MockGateway gateway(kFilePort);
  const std::string url = "/x";
  unsigned n = 0;
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    shash::Any hash(shash::kSha1);
    shash::HashString(*rows[i].body, &hash);
    HTTPResponse response;
    response.body = *rows[i].body;
    gateway.SetNextResponse(response);
    for (unsigned variant = 0; variant < 8; ++variant) {
      const bool with_hash = variant & 1;
      const bool spawned = variant & 2;
      const bool short_count = variant & 4;
      SCOPED_TRACE(std::string(rows[i].name) +
                   (with_hash ? ", with hash" : ", without hash") +
                   (spawned ? ", spawned" : ", synchronous") +
                   (short_count ? ", short count" : ", error"));
      const std::string stats_name = "full" + StringifyInt(n++);
      DownloadManager mgr(8, perf::StatisticsTemplate(stats_name, &statistics));
      mgr.SetHostChain(std::string(kFileUrl) + ";" + kUrl2);
      if (spawned) mgr.Spawn();
      const int requests_before = gateway.num_requests();
      FullSink sink(short_count);
      JobInfo info(&url, rows[i].compressed, true, with_hash ? &hash : NULL,
                   &sink);
      const Failures result = mgr.Fetch(&info);
      EXPECT_EQ(kFailLocalIO, result) << Code2Ascii(result);
      EXPECT_GT(sink.writes, 0);
      EXPECT_EQ(1, gateway.num_requests() - requests_before);
      EXPECT_EQ(0, statistics.Lookup(stats_name + ".n_host_failover")->Get());
      unsigned current_host = 99;
      mgr.GetHostInfo(NULL, NULL, &current_host);
      EXPECT_EQ(0U, current_host);
    }
  }
}

// Each transfer loop counts the jobs given to it until they end, whether
// they succeed or fail: the counts guide the choice of loop and lingering,
// and are back at 0 once one reader or many are done.
TEST_F(T_Download, SpawnedOpenJobsFallBackToZero) {
  DownloadManager mgr(8, perf::StatisticsTemplate("open", &statistics));
  DownloadManagerTestPeer::SetTransferLoops(&mgr, 3);
  mgr.Spawn();
  const unsigned num_loops = DownloadManagerTestPeer::NumTransferLoops(&mgr);
  ASSERT_EQ(3U, num_loops);
  const std::string url_file = "file://" + GetAbsolutePath(GetSmallFile());
  const std::string url_missing =
      "file://" + GetAbsolutePath(sandbox_path_) + "/missing";
  for (unsigned i = 0; i < 4; ++i) {
    kelvo::MemSink memsink;
    JobInfo info((i % 2) ? &url_missing : &url_file, false, false, NULL,
                 &memsink);
    EXPECT_EQ((i % 2) ? kFailHostConnection : kFailOk, mgr.Fetch(&info));
    for (unsigned l = 0; l < num_loops; ++l)
      EXPECT_EQ(0, DownloadManagerTestPeer::NumOpenJobs(&mgr, l)) << l;
  }

  const unsigned kThreads = 8;
  std::vector<ThreadJob> jobs(kThreads);
  for (unsigned i = 0; i < kThreads; ++i) {
    jobs[i].mgr = &mgr;
    jobs[i].url = url_file;
    jobs[i].expected = GetFileContents(GetSmallFile());
    jobs[i].ok = false;
  }
  RunFetchThreads(&jobs);
  for (unsigned l = 0; l < num_loops; ++l)
    EXPECT_EQ(0, DownloadManagerTestPeer::NumOpenJobs(&mgr, l)) << l;
}

namespace {

// Waits until cond() holds or the deadline passes.
template <typename F>
bool WaitFor(F cond, uint64_t deadline_ns) {
  while (!cond()) {
    if (platform_monotonic_time_ns() > deadline_ns) return false;
    SafeSleepMs(1);
  }
  return true;
}

// The next connection on listen_fd, or -1 once stop_fd is readable.
int AcceptUnlessStopped(int listen_fd, int stop_fd) {
  struct pollfd fds[2];
  fds[0].fd = listen_fd;
  fds[0].events = POLLIN;
  fds[1].fd = stop_fd;
  fds[1].events = POLLIN;
  while (true) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return -1;
    if (!fds[0].revents) continue;
    const int fd = accept4(listen_fd, NULL, NULL, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
  }
}

// An HTTP/1.1 server that keeps every connection open, answers each request
// after a pause with the same body, one thread per connection, and counts
// the connections that are open at the same time.
class ConnectionCountingServer : SingleCopy {
 public:
  ConnectionCountingServer(int port, unsigned delay_ms, const std::string &body)
      : port_(port), delay_ms_(delay_ms), body_(body), listen_fd_(-1),
        num_open_(0), peak_open_(0), num_accepted_(0) {
    pthread_mutex_init(&lock_, NULL);
    stop_pipe_[0] = stop_pipe_[1] = -1;
  }
  ~ConnectionCountingServer() {
    Stop();
    pthread_mutex_destroy(&lock_);
  }

  bool Start() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listen_fd_ < 0) return false;
    const int on = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if ((bind(listen_fd_, reinterpret_cast<struct sockaddr *>(&addr),
              sizeof(addr)) != 0) ||
        (listen(listen_fd_, 128) != 0)) {
      close(listen_fd_);
      listen_fd_ = -1;
      return false;
    }
    MakePipe(stop_pipe_);
    return pthread_create(&accept_thread_, NULL, AcceptMain, this) == 0;
  }

  void Stop() {
    if (listen_fd_ < 0) return;
    const char quit = 'q';
    WritePipe(stop_pipe_[1], &quit, 1);
    pthread_join(accept_thread_, NULL);
    {
      MutexLockGuard guard(&lock_);
      for (std::set<int>::iterator i = open_fds_.begin();
           i != open_fds_.end(); ++i) {
        shutdown(*i, SHUT_RDWR);
      }
    }
    for (unsigned i = 0; i < threads_.size(); ++i)
      pthread_join(threads_[i], NULL);
    threads_.clear();
    close(listen_fd_);
    listen_fd_ = -1;
    ClosePipe(stop_pipe_);
  }

  unsigned num_open() {
    MutexLockGuard guard(&lock_);
    return num_open_;
  }
  unsigned peak_open() {
    MutexLockGuard guard(&lock_);
    return peak_open_;
  }
  unsigned num_accepted() {
    MutexLockGuard guard(&lock_);
    return num_accepted_;
  }

 private:
  struct Connection {
    ConnectionCountingServer *server;
    int fd;
  };

  static void *AcceptMain(void *data) {
    ConnectionCountingServer *self =
        static_cast<ConnectionCountingServer *>(data);
    while (true) {
      const int fd = AcceptUnlessStopped(self->listen_fd_, self->stop_pipe_[0]);
      if (fd < 0) break;
      Connection *connection = new Connection();
      connection->server = self;
      connection->fd = fd;
      {
        MutexLockGuard guard(&self->lock_);
        // A connection that the client closed counts no more, also while
        // its thread has not yet seen the close (a loaded machine wakes it
        // late): the client closes one before it opens another.
        unsigned live = 1;
        for (std::set<int>::const_iterator i = self->open_fds_.begin();
             i != self->open_fds_.end(); ++i) {
          struct pollfd peer = {*i, POLLRDHUP, 0};
          const bool closed =
              (poll(&peer, 1, 0) == 1) &&
              ((peer.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0);
          if (!closed) ++live;
        }
        self->open_fds_.insert(fd);
        self->num_open_++;
        self->num_accepted_++;
        self->peak_open_ = std::max(self->peak_open_, live);
      }
      pthread_t thread;
      if (pthread_create(&thread, NULL, ServeMain, connection) == 0) {
        self->threads_.push_back(thread);
      } else {
        ServeMain(connection);
      }
    }
    return NULL;
  }

  static void *ServeMain(void *data) {
    Connection *connection = static_cast<Connection *>(data);
    ConnectionCountingServer *self = connection->server;
    const int fd = connection->fd;
    delete connection;
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " +
                              StringifyUint(self->body_.size()) + "\r\n\r\n" +
                              self->body_;
    std::string received;
    char buf[4096];
    bool open = true;
    while (open) {
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) break;
      received.append(buf, n);
      size_t end;
      while (open && (end = received.find("\r\n\r\n")) != std::string::npos) {
        received.erase(0, end + 4);
        SafeSleepMs(self->delay_ms_);
        size_t sent = 0;
        while (sent < reply.size()) {
          const ssize_t m = send(fd, reply.data() + sent, reply.size() - sent,
                                 MSG_NOSIGNAL);
          if (m <= 0) {
            open = false;
            break;
          }
          sent += m;
        }
      }
    }
    MutexLockGuard guard(&self->lock_);
    self->open_fds_.erase(fd);
    self->num_open_--;
    close(fd);
    return NULL;
  }

  int port_;
  unsigned delay_ms_;
  std::string body_;
  int listen_fd_;
  int stop_pipe_[2];
  pthread_t accept_thread_;
  std::vector<pthread_t> threads_;  // touched by the accept thread and Stop
  pthread_mutex_t lock_;
  std::set<int> open_fds_;
  unsigned num_open_;
  unsigned peak_open_;
  unsigned num_accepted_;
};

}  // anonymous namespace

// More readers than the connection limit, over one or several transfer
// loops (more loops than the limit allows, too), each reader of one of
// three servers: no server ever sees more connections at once than the
// limit, no loop has more handles in use than its share of it while the
// readers run, and once they are done the manager keeps no more handles
// than the limit, nor more idle connections: a loop that went from one
// server to another closed what exceeded its share.
TEST_F(T_Download, ConnectionLimitHoldsForAllTransferLoops) {
  const unsigned kLimit = 4;
  const unsigned kReaders = 12;
  const unsigned kLoopCounts[] = {1, 3, 6};
  const int kPorts[] = {kFilePort, kPort2, kPort3};
  const char *kUrls[] = {kFileUrl, kUrl2, kUrl3};
  const unsigned kServers = sizeof(kPorts) / sizeof(kPorts[0]);
  const std::string body = "limited";
  for (unsigned c = 0; c < sizeof(kLoopCounts) / sizeof(kLoopCounts[0]); ++c) {
    SCOPED_TRACE("transfer loops: " + StringifyInt(kLoopCounts[c]));
    std::vector<UniquePtr<ConnectionCountingServer> > servers(kServers);
    for (unsigned s = 0; s < kServers; ++s) {
      servers[s] = new ConnectionCountingServer(kPorts[s], 20, body);
      ASSERT_TRUE(servers[s]->Start()) << kPorts[s];
    }
    DownloadManager mgr(
        kLimit, perf::StatisticsTemplate("limit" + StringifyInt(c),
                                         &statistics));
    DownloadManagerTestPeer::SetTransferLoops(&mgr, kLoopCounts[c]);
    mgr.Spawn();
    EXPECT_LE(DownloadManagerTestPeer::NumTransferLoops(&mgr), kLimit);
    std::vector<ThreadJob> jobs(kReaders);
    for (unsigned i = 0; i < kReaders; ++i) {
      jobs[i].mgr = &mgr;
      jobs[i].url = std::string(kUrls[i % kServers]) + "/f" + StringifyInt(i);
      jobs[i].expected = body;
      jobs[i].ok = false;
    }
    RunFetchThreads(&jobs);
    unsigned max_peak = 0;
    for (unsigned s = 0; s < kServers; ++s) {
      EXPECT_LE(servers[s]->peak_open(), kLimit)
          << servers[s]->num_accepted() << " connections in all to "
          << kUrls[s];
      max_peak = std::max(max_peak, servers[s]->peak_open());
    }
    EXPECT_GE(max_peak, 2U);
    for (unsigned i = 0; i < kReaders; ++i) {
      SCOPED_TRACE(i);
      // The loop stores the small body itself, which is where the handles
      // are counted.
      EXPECT_EQ(0U, jobs[i].other_writes);
      EXPECT_GT(jobs[i].loop_writes, 0U);
      // libcurl queues a handle beyond the connection limit without a word
      // to the server: only the loop's own count shows it.
      EXPECT_EQ(0U, jobs[i].max_handles_over_share);
    }
    EXPECT_LE(DownloadManagerTestPeer::NumHandles(&mgr), kLimit);
    // The servers learn of a closed connection a little later.
    unsigned num_idle = 0;
    const bool within_limit = WaitFor(
        [&] {
          num_idle = 0;
          for (unsigned s = 0; s < kServers; ++s)
            num_idle += servers[s]->num_open();
          return num_idle <= kLimit;
        },
        platform_monotonic_time_ns() +
            test_wait::kMustHappenMs * 1000000ULL);
    EXPECT_TRUE(within_limit) << num_idle << " connections kept open";
  }
}

namespace {

// How long a held reply or sink waits for the test to let it go: far above
// what the test's waits before that take on a loaded machine, so that only a
// test that never lets go reaches it.
const unsigned kHoldMs = 3 * test_wait::kMustHappenMs;

// Answers a request only once the test lets it (or after a long while).
struct HeldReplies {
  HeldReplies() {
    atomic_init32(&num_held);
    atomic_init32(&released);
  }
  atomic_int32 num_held;
  atomic_int32 released;
};

HTTPResponse HeldReply(const HTTPRequest & /* req */, void *data) {
  HeldReplies *held = static_cast<HeldReplies *>(data);
  atomic_inc32(&held->num_held);
  test_wait::WaitUntil([held] { return atomic_read32(&held->released) != 0; },
                       kHoldMs, 1);
  HTTPResponse response;
  response.body = "late";
  return response;
}

// Takes the first piece of a body only once the test lets it.  While a
// piece is being written the sink is its writer's alone: any other call
// meanwhile is noted.
class HeldSink : public kelvo::MemSink {
 public:
  HeldSink() {
    atomic_init32(&entered);
    atomic_init32(&released);
    atomic_init32(&writing);
    atomic_init32(&used_while_writing);
  }
  virtual int64_t Write(const void *buf, uint64_t sz) {
    atomic_write32(&writing, 1);
    atomic_write32(&entered, 1);
    test_wait::WaitUntil([this] { return atomic_read32(&released) != 0; },
                         kHoldMs, 1);
    const int64_t result = MemSink::Write(buf, sz);
    atomic_write32(&writing, 0);
    return result;
  }
  virtual int Reset() {
    NoteUse();
    return MemSink::Reset();
  }
  virtual int Purge() {
    NoteUse();
    return MemSink::Purge();
  }
  virtual int Flush() {
    NoteUse();
    return MemSink::Flush();
  }
  virtual bool Reserve(size_t size) {
    NoteUse();
    return MemSink::Reserve(size);
  }
  atomic_int32 entered;
  atomic_int32 released;
  atomic_int32 writing;
  atomic_int32 used_while_writing;

 private:
  void NoteUse() {
    if (atomic_read32(&writing)) atomic_write32(&used_while_writing, 1);
  }
};

// Where the signal handler below notes that this thread took its signal.
__thread atomic_int32 *t_held_on_signal = NULL;

// One Fetch on a thread of its own, whose end the test awaits with a
// deadline.  On the heap: a fetch that never returns keeps it.
struct BackgroundFetch {
  BackgroundFetch(DownloadManager *m, const std::string &u, bool hold_sink)
      : mgr(m), url(u), info(&url, false, false, NULL, &sink),
        result(kFailOk), started(false) {
    if (!hold_sink) atomic_write32(&sink.released, 1);
    atomic_init32(&held_on_signal);
  }
  static void *Main(void *data) {
    BackgroundFetch *self = static_cast<BackgroundFetch *>(data);
    t_held_on_signal = &self->held_on_signal;
    self->result = self->mgr->Fetch(&self->info);
    return NULL;
  }
  bool Start() {
    started = (pthread_create(&thread, NULL, Main, this) == 0);
    return started;
  }
  // False if the thread is still running at the deadline; it is then left
  // to itself, with this object.
  bool Join(uint64_t deadline_ns) {
    if (!started) return false;
    const uint64_t now_ns = platform_monotonic_time_ns();
    struct timespec until;
    clock_gettime(CLOCK_REALTIME, &until);
    const uint64_t wait_ns = (deadline_ns > now_ns) ? deadline_ns - now_ns : 0;
    until.tv_sec += wait_ns / 1000000000;
    until.tv_nsec += wait_ns % 1000000000;
    if (until.tv_nsec >= 1000000000) {
      until.tv_sec++;
      until.tv_nsec -= 1000000000;
    }
    if (pthread_timedjoin_np(thread, NULL, &until) != 0) {
      pthread_detach(thread);
      started = false;
      return false;
    }
    started = false;
    return true;
  }
  DownloadManager *mgr;
  std::string url;
  HeldSink sink;
  JobInfo info;
  Failures result;
  bool started;
  pthread_t thread;
  atomic_int32 held_on_signal;  // set once the thread took SIGUSR1
};

void *DeleteManager(void *data) {
  delete static_cast<DownloadManager *>(data);
  return NULL;
}

}  // anonymous namespace

// A manager torn down while its loop is full ends every job it holds as
// canceled: the job waiting for a handle, the transfer that waits for its
// server and the one whose body its caller is storing; the last is taken
// back only once the caller is done with the sink.
TEST_F(T_Download, TeardownCancelsWaitingAndRunningJobs) {
  HeldReplies replies;
  MockHTTPServer held_server(kFilePort);
  ASSERT_TRUE(held_server.SetResponseCallback(HeldReply, &replies));
  ASSERT_TRUE(held_server.Start());
  MockGateway body_server(kPort2);
  HTTPResponse response;
  response.body = std::string(512 * 1024, 'b');
  body_server.SetNextResponse(response);

  DownloadManager *mgr =
      new DownloadManager(2, perf::StatisticsTemplate("teardown", &statistics));
  DownloadManagerTestPeer::SetTransferLoops(mgr, 1);
  // Only the teardown may end the transfers.
  mgr->SetTimeout(120, 120);
  mgr->Spawn();
  BackgroundFetch *storing =
      new BackgroundFetch(mgr, std::string(kUrl2) + "/big", true);
  BackgroundFetch *held =
      new BackgroundFetch(mgr, std::string(kFileUrl) + "/held", false);
  BackgroundFetch *waiting =
      new BackgroundFetch(mgr, std::string(kFileUrl) + "/next", false);

  uint64_t deadline =
      platform_monotonic_time_ns() + test_wait::kMustHappenMs * 1000000ULL;
  ASSERT_TRUE(storing->Start());
  ASSERT_TRUE(WaitFor(
      [&] { return atomic_read32(&storing->sink.entered) == 1; }, deadline));
  ASSERT_TRUE(held->Start());
  ASSERT_TRUE(WaitFor(
      [&] { return atomic_read32(&replies.num_held) == 1; }, deadline));
  ASSERT_TRUE(waiting->Start());
  ASSERT_TRUE(WaitFor(
      [&] { return DownloadManagerTestPeer::NumOpenJobs(mgr, 0) == 3; },
      deadline));
  // Both handles are taken: the third job must wait for one.
  SafeSleepMs(20);

  pthread_t teardown;
  ASSERT_EQ(0, pthread_create(&teardown, NULL, DeleteManager, mgr));
  // Well within the transfers' own time-outs.
  deadline =
      platform_monotonic_time_ns() + test_wait::kMustHappenMs * 1000000ULL;
  const bool waiting_ended = waiting->Join(deadline);
  const bool held_ended = held->Join(deadline);
  // The body's caller still holds the sink: the loop waits for it.
  atomic_write32(&storing->sink.released, 1);
  const bool storing_ended = storing->Join(deadline);
  atomic_write32(&replies.released, 1);
  EXPECT_TRUE(waiting_ended);
  EXPECT_TRUE(held_ended);
  EXPECT_TRUE(storing_ended);
  if (waiting_ended) {
    EXPECT_EQ(kFailCanceled, waiting->result) << Code2Ascii(waiting->result);
    delete waiting;
  }
  if (held_ended) {
    EXPECT_EQ(kFailCanceled, held->result) << Code2Ascii(held->result);
    delete held;
  }
  if (storing_ended) {
    EXPECT_EQ(kFailCanceled, storing->result) << Code2Ascii(storing->result);
    EXPECT_EQ(0U, storing->sink.pos());
    delete storing;
  }
  pthread_join(teardown, NULL);
  EXPECT_TRUE(held_server.Stop());
}

namespace {

// A loopback server on a port of the system's choice that never finishes a
// reply.  A silent one (no head) takes no connection itself: the kernel
// accepts them and nobody answers.  Otherwise it reads each request and
// answers at once with the head of a reply: the status line, the length of
// a body that never comes whole and the first head_bytes of that body; the
// connection then stays open until the server ends.
class StallingServer : SingleCopy {
 public:
  explicit StallingServer(size_t head_bytes)
      : head_bytes_(head_bytes), fd_(-1), port_(0), serving_(false) {
    stop_pipe_[0] = stop_pipe_[1] = -1;
  }
  ~StallingServer() {
    if (serving_) {
      const char quit = 'q';
      WritePipe(stop_pipe_[1], &quit, 1);
      pthread_join(thread_, NULL);
      ClosePipe(stop_pipe_);
    }
    for (unsigned i = 0; i < connections_.size(); ++i) close(connections_[i]);
    if (fd_ >= 0) close(fd_);
  }
  bool Start() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if ((bind(fd_, reinterpret_cast<struct sockaddr *>(&addr),
              sizeof(addr)) != 0) ||
        (listen(fd_, 128) != 0) ||
        (getsockname(fd_, reinterpret_cast<struct sockaddr *>(&addr), &len) !=
         0)) {
      return false;
    }
    port_ = ntohs(addr.sin_port);
    if (head_bytes_ == 0) return true;
    MakePipe(stop_pipe_);
    serving_ = pthread_create(&thread_, NULL, ServeMain, this) == 0;
    if (!serving_) ClosePipe(stop_pipe_);
    return serving_;
  }
  std::string url() const {
    return "http://127.0.0.1:" + StringifyInt(port_);
  }

 private:
  static void *ServeMain(void *data) {
    StallingServer *self = static_cast<StallingServer *>(data);
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Length: " +
        StringifyUint(4 * self->head_bytes_) + "\r\n\r\n" +
        std::string(self->head_bytes_, 'h');
    while (true) {
      const int fd = AcceptUnlessStopped(self->fd_, self->stop_pipe_[0]);
      if (fd < 0) break;
      self->connections_.push_back(fd);
      if (ReadRequest(fd)) SendAll(fd, head);
    }
    return NULL;
  }
  // Up to the blank line that ends the request's header
  static bool ReadRequest(int fd) {
    std::string received;
    char buf[4096];
    while (received.find("\r\n\r\n") == std::string::npos) {
      struct pollfd pfd = {fd, POLLIN, 0};
      if (poll(&pfd, 1, test_wait::kMustHappenMs) <= 0) return false;
      const ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return false;
      received.append(buf, n);
    }
    return true;
  }
  static void SendAll(int fd, const std::string &data) {
    size_t sent = 0;
    while (sent < data.size()) {
      const ssize_t n =
          send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += n;
    }
  }

  size_t head_bytes_;
  int fd_;
  int port_;
  bool serving_;
  int stop_pipe_[2];
  pthread_t thread_;
  std::vector<int> connections_;  // the serving thread's until it ends
};

// A thread that takes SIGUSR1 stays in the handler until the test lets the
// held threads go on (the test always does; ten minutes bound it only in
// case): a caller held there while it waits for its job has not taken the
// job's end yet, whatever the transfer thread does meanwhile.
atomic_int32 g_num_held_on_signal;
atomic_int32 g_go_on_after_signal;
void HoldOnSignal(int /* sig */) {
  const int saved_errno = errno;
  atomic_inc32(&g_num_held_on_signal);
  if (t_held_on_signal != NULL) atomic_write32(t_held_on_signal, 1);
  const struct timespec pause = {0, 1000 * 1000};
  for (unsigned i = 0; (i < 600000) && !atomic_read32(&g_go_on_after_signal);
       ++i) {
    nanosleep(&pause, NULL);
  }
  atomic_dec32(&g_num_held_on_signal);
  errno = saved_errno;
}

}  // anonymous namespace

// Torn down while many callers wait in Fetch, the manager cancels every job,
// in every loop, whether it runs, waits for a handle or is still on its way
// into its loop, and it ends only once every caller is done with its loop:
// the waiting callers are held (on a signal) as the teardown begins, and the
// teardown must not end before they go on.  In the storing rows some callers
// also have pieces of their reply's body in hand, one of them being written
// into the sink as the teardown begins: the transfer thread takes such a job
// back from its caller before it ends the job, which flushes the sink and
// ends the hash and the inflate stream, so that no two threads use them at
// once.  Every row tears down several managers.
// The normal build shows a caller that does not end canceled, a caller or a
// teardown that never ends, a teardown that ends while callers are still in
// Fetch, and a sink that the transfer thread finishes while its caller still
// writes into it.  Only the address-sanitizer build shows what such a
// caller then does: it touches its loop, which the teardown has freed.
TEST_F(T_Download, TeardownWhileManyCallersWait) {
  const uint64_t kSecondNs = 1000000000ULL;
  // Every wait below ends with what it waits for; this bounds it only for
  // a fault, far above what any load (or a sanitizer) makes of it.
  const unsigned kBoundS = 120;
  const unsigned kCallers = 32;
  const unsigned kRounds = 3;
  // Two pieces of the data tube, and more of the body with the loop
  const size_t kHeadBytes = 2 * JobInfo::kDataTubeChunk + 32 * 1024;
  // How long a teardown that does not wait is given to end (or to finish
  // the jobs of the storing callers) before the callers go on.
  const unsigned kWindowMs = 200;
  const struct {
    unsigned loops;
    unsigned storing;  // callers held in their sink with a piece of body
  } kCases[] = {{1, 0}, {4, 0}, {1, 3}, {4, 6}};
  atomic_init32(&g_num_held_on_signal);
  atomic_init32(&g_go_on_after_signal);
  struct sigaction hold_action, old_action;
  memset(&hold_action, 0, sizeof(hold_action));
  hold_action.sa_handler = HoldOnSignal;
  hold_action.sa_flags = SA_RESTART;
  ASSERT_EQ(0, sigaction(SIGUSR1, &hold_action, &old_action));
  // Put back however the test ends, once no thread is held any longer.
  struct ActionGuard {
    ~ActionGuard() {
      atomic_write32(&g_go_on_after_signal, 1);
      while (atomic_read32(&g_num_held_on_signal) > 0) SafeSleepMs(1);
      sigaction(SIGUSR1, old, NULL);
    }
    const struct sigaction *old;
  } action_guard = {&old_action};
  for (unsigned c = 0; c < sizeof(kCases) / sizeof(kCases[0]); ++c) {
    for (unsigned round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("transfer loops: " + StringifyUint(kCases[c].loops) +
                   ", storing callers: " + StringifyUint(kCases[c].storing) +
                   ", round " + StringifyUint(round));
      const unsigned num_storing = kCases[c].storing;
      // New servers for every round: a silent one takes no connection, and
      // its backlog would fill up over the rounds.
      StallingServer silent(0);
      ASSERT_TRUE(silent.Start());
      StallingServer stalling(kHeadBytes);
      ASSERT_TRUE(stalling.Start());
      atomic_write32(&g_go_on_after_signal, 0);
      DownloadManager *mgr = new DownloadManager(
          8, perf::StatisticsTemplate("teardown" + StringifyUint(c) + "_" +
                                          StringifyUint(round),
                                      &statistics));
      DownloadManagerTestPeer::SetTransferLoops(mgr, kCases[c].loops);
      // Only the teardown may end the transfers.
      mgr->SetTimeout(120, 120);
      mgr->Spawn();
      const unsigned num_loops =
          DownloadManagerTestPeer::NumTransferLoops(mgr);

      std::vector<BackgroundFetch *> fetches;
      // First and one after the other, so that each gets a handle: callers
      // that come at once may choose the same loop.
      for (unsigned i = 0; i < num_storing; ++i) {
        fetches.push_back(new BackgroundFetch(
            mgr, stalling.url() + "/body" + StringifyInt(i), true));
        ASSERT_TRUE(fetches.back()->Start()) << i;
        EXPECT_TRUE(WaitFor(
            [&] { return atomic_read32(&fetches.back()->sink.entered) == 1; },
            platform_monotonic_time_ns() + kBoundS * kSecondNs))
            << i;
      }
      for (unsigned i = num_storing; i < kCallers; ++i) {
        fetches.push_back(new BackgroundFetch(
            mgr, silent.url() + "/object" + StringifyInt(i), false));
        ASSERT_TRUE(fetches.back()->Start()) << i;
      }
      // At once when every job is counted: some callers may still be on
      // their way into their loop.
      const bool all_sent = WaitFor(
          [&] {
            int32_t n = 0;
            for (unsigned l = 0; l < num_loops; ++l)
              n += DownloadManagerTestPeer::NumOpenJobs(mgr, l);
            return n == static_cast<int32_t>(kCallers);
          },
          platform_monotonic_time_ns() + kBoundS * kSecondNs);
      EXPECT_TRUE(all_sent);
      // Under the thread sanitizer, a signal that comes as its caller goes
      // to sleep can stay pending for as long as the caller sleeps: who has
      // not taken it after a second gets it again.
      const auto not_held = [&] {
        std::vector<unsigned> callers;
        for (unsigned i = num_storing; i < kCallers; ++i) {
          if (atomic_read32(&fetches[i]->held_on_signal) == 0)
            callers.push_back(i);
        }
        return callers;
      };
      const uint64_t held_deadline =
          platform_monotonic_time_ns() + kBoundS * kSecondNs;
      std::vector<unsigned> to_hold = not_held();
      while (!to_hold.empty() &&
             (platform_monotonic_time_ns() < held_deadline)) {
        for (unsigned i = 0; i < to_hold.size(); ++i) {
          ASSERT_EQ(0, pthread_kill(fetches[to_hold[i]]->thread, SIGUSR1))
              << to_hold[i];
        }
        WaitFor([&] { return not_held().empty(); },
                std::min(held_deadline,
                         platform_monotonic_time_ns() + kSecondNs));
        to_hold = not_held();
      }
      EXPECT_TRUE(to_hold.empty()) << to_hold.size() << " callers not held";

      struct TeardownThread {
        static void *Main(void *data) {
          TeardownThread *self = static_cast<TeardownThread *>(data);
          delete self->mgr;
          atomic_write32(&self->ended, 1);
          return NULL;
        }
        DownloadManager *mgr;
        atomic_int32 ended;
      };
      // On the heap: a teardown that never ends keeps it.
      TeardownThread *teardown_thread = new TeardownThread();
      teardown_thread->mgr = mgr;
      atomic_init32(&teardown_thread->ended);
      pthread_t teardown;
      ASSERT_EQ(0, pthread_create(&teardown, NULL, TeardownThread::Main,
                                  teardown_thread));
      const auto teardown_ended = [&] {
        return atomic_read32(&teardown_thread->ended) == 1;
      };
      // Whether fetch i ended by the deadline; it must end canceled.
      const auto ended_canceled = [&](unsigned i, uint64_t deadline) {
        if (!fetches[i]->Join(deadline)) {
          ADD_FAILURE() << "still in Fetch " << kBoundS
                        << " s after the teardown began";
          return false;
        }
        EXPECT_EQ(kFailCanceled, fetches[i]->result)
            << Code2Ascii(fetches[i]->result);
        return true;
      };
      uint64_t deadline = platform_monotonic_time_ns() + kBoundS * kSecondNs;
      if (num_storing > 0) {
        SafeSleepMs(kWindowMs);
        for (unsigned i = 0; i < num_storing; ++i)
          atomic_write32(&fetches[i]->sink.released, 1);
      }
      for (unsigned i = 0; i < num_storing; ++i) {
        SCOPED_TRACE(i);
        if (!ended_canceled(i, deadline)) continue;
        EXPECT_EQ(0, atomic_read32(&fetches[i]->sink.used_while_writing))
            << "sink finished while its caller wrote into it";
        EXPECT_EQ(0U, fetches[i]->sink.pos());
        delete fetches[i];
      }
      EXPECT_FALSE(WaitFor(teardown_ended,
                           platform_monotonic_time_ns() +
                               kWindowMs * 1000ULL * 1000ULL))
          << "the teardown ended while callers were still in Fetch";
      atomic_write32(&g_go_on_after_signal, 1);

      deadline = platform_monotonic_time_ns() + kBoundS * kSecondNs;
      for (unsigned i = num_storing; i < kCallers; ++i) {
        SCOPED_TRACE(i);
        if (ended_canceled(i, deadline)) delete fetches[i];
      }
      struct timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_sec += kBoundS;
      const bool torn_down =
          pthread_timedjoin_np(teardown, NULL, &until) == 0;
      if (!torn_down) pthread_detach(teardown);
      ASSERT_TRUE(torn_down);
      delete teardown_thread;
    }
  }
}

//------------------------------------------------------------------------------
// Helper functions

TEST_F(T_Download, StripDirect) {
  const struct {
    const char *list;
    bool result;
    const char *cleaned;
  } cases[] = {
      {"", false, ""},
      {"DIRECT", true, ""},
      {"DIRECT;DIRECT", true, ""},
      {"DIRECT;DIRECT|DIRECT", true, ""},
      {"DIRECT;DIRECT|", true, ""},
      {";", true, ""},
      {";||;;;|||", true, ""},
      {"A|B", false, "A|B"},
      {"A|B;C|D;E|F|G", false, "A|B;C|D;E|F|G"},
      {"A|DIRECT;C|D;E|F;DIRECT", true, "A;C|D;E|F"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    std::string cleaned = "FALSE";
    EXPECT_EQ(cases[i].result, download_mgr.StripDirect(cases[i].list, &cleaned))
        << cases[i].list;
    EXPECT_EQ(cases[i].cleaned, cleaned) << cases[i].list;
  }
}

TEST_F(T_Download, ValidateGeoReply) {
  const struct {
    unsigned grow;
    const char *reply;
    bool result;
    std::vector<uint64_t> order;
  } rows[] = {
      {0, "", false, {}},
      {1, "a", false, {0}},
      {0, "1,1", false, {0}},
      {0, "1,3", false, {0}},
      {0, "2,3", false, {0}},
      {0, "2", false, {0}},
      {0, "1", true, {0}},
      {1, ",", false, {0, 0}},
      {0, "2,", false, {0, 0}},
      {0, "1", false, {0, 0}},
      {0, "3,2,1", false, {0, 0}},
      {0, "2,1", true, {1, 0}},
      {0, "2,1\n", true, {1, 0}},
      {2, "4,3,1,2\n", true, {3, 2, 0, 1}},
  };
  std::vector<uint64_t> geo_order;
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    for (unsigned j = 0; j < rows[i].grow; ++j) geo_order.push_back(0);
    EXPECT_EQ(rows[i].result,
              download_mgr.ValidateGeoReply(rows[i].reply, geo_order.size(),
                                            &geo_order))
        << i;
    EXPECT_EQ(rows[i].order, geo_order) << i;
  }
}

TEST_F(T_Download, ParseHttpCode) {
  const struct {
    char digits[3];
    int result;
  } rows[] = {{{'0', '0', 'a'}, -1}, {{'0', '0', '0'}, 0},
              {{'0', '0', '1'}, 1},  {{'1', '0', '1'}, 101},
              {{'9', '9', '9'}, 999}, {{'4', '0', '4'}, 404}};
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
    EXPECT_EQ(rows[i].result, DownloadManager::ParseHttpCode(rows[i].digits));
}

TEST_F(T_Download, EscapeUrl) {
  const struct {
    std::string url;
    std::string escaped;
  } rows[] = {
      {"http://ab12cd.\xC2\xA1\xC3\xBF\xCF\xA6\xEB\x9E\x9D",
       "http://ab12cd.%C2%A1%C3%BF%CF%A6%EB%9E%9D"},
      {"http://h/a b", "http://h/a%20b"},
      {"http://h/100%", "http://h/100%25"},
      {"http://h/x?y", "http://h/x%3Fy"},
      {"http://h/\xFF", "http://h/%FF"},
      {"http://u@[::1]:80/A-Z_a.z~+,", "http://u@[::1]:80/A-Z_a.z~+,"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
    EXPECT_EQ(rows[i].escaped, download_mgr.EscapeUrl(0, rows[i].url));
}

TEST_F(T_Download, RedactUrl) {
  const struct {
    const char *url;
    const char *shown;
  } rows[] = {
      {"http://user:secret@proxy:3128", "http://***@proxy:3128"},
      {"https://u@h/p@q", "https://***@h/p@q"},
      {"http://h/p@q", "http://h/p@q"},
      {"http://h:80", "http://h:80"},
      {"DIRECT", "DIRECT"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i)
    EXPECT_EQ(rows[i].shown, RedactUrl(rows[i].url));
}

TEST_F(T_Download, ConfigurationBasics) {
  std::vector<std::string> chain;
  std::vector<int> rtt;
  unsigned current = 7;
  download_mgr.SetHostChain("");
  download_mgr.GetHostInfo(&chain, &rtt, &current);
  EXPECT_TRUE(chain.empty());
  EXPECT_EQ(7U, current);
  EXPECT_EQ(0U, download_mgr.num_hosts());

  download_mgr.SetHostChain("http://a;http://b;http://c");
  download_mgr.GetHostInfo(&chain, &rtt, &current);
  EXPECT_EQ(3U, chain.size());
  EXPECT_EQ(std::vector<int>(3, DownloadManager::kProbeUnprobed), rtt);
  EXPECT_EQ(0U, current);

  unsigned tp, td;
  download_mgr.GetTimeout(&tp, &td);
  EXPECT_EQ(5U, tp);
  EXPECT_EQ(10U, td);

  {
    LogCapture log;
    EXPECT_FALSE(download_mgr.SetShardingPolicy(kShardingPolicyExternal));
    EXPECT_TRUE(log.Contains("Proposed sharding policy does not exist"));
  }

  // Nothing to probe without a chain, and no chain is made up.
  DownloadManager empty(1, perf::StatisticsTemplate("empty", &statistics));
  empty.ProbeHosts();
  EXPECT_EQ(0U, empty.num_hosts());
}

//------------------------------------------------------------------------------
// Proxies

namespace {

// Sets an environment variable for the lifetime of the object.
class EnvGuard {
 public:
  EnvGuard(const char *name, const std::string &value) : name_(name) {
    const char *old = getenv(name);
    had_ = (old != NULL);
    if (had_) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char *name_;
  bool had_;
  std::string old_;
};

}  // anonymous namespace

TEST_F(T_Download, ProxyLists) {
  MockFileServer file_server(kFilePort, sandbox_path_);
  MockProxyServer proxy(kPort2);
  const std::string src_content = GetFileContents(GetSmallFile());
  const std::string url =
      std::string(kFileUrl) + "/" + GetFileName(GetSmallFile());
  const struct {
    const char *regular;
    const char *fallback;
    int proxy_requests;
    const char *log;
  } rows[] = {
      {"DIRECT", "", 0, ""},
      {"DIRECT", kUrl2, 1, "skipping DIRECT proxy to use fallback proxy"},
      {"", "DIRECT|http://127.0.0.1:8083", 1,
       "fallback proxies do not support DIRECT, removing"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(i);
    DownloadManager mgr(8,
                        perf::StatisticsTemplate("p" + StringifyInt(i),
                                                 &statistics));
    const int before = proxy.num_processed_requests();
    LogCapture log;
    mgr.SetProxyChain(rows[i].regular, rows[i].fallback,
                      DownloadManager::kSetProxyBoth);
    kelvo::MemSink memsink;
    JobInfo info(&url, false, false, NULL, &memsink);
    mgr.Fetch(&info);
    EXPECT_CONTENT(info, memsink, src_content);
    EXPECT_EQ(rows[i].proxy_requests, proxy.num_processed_requests() - before);
    if (strlen(rows[i].log) > 0) {
      EXPECT_TRUE(log.Contains(rows[i].log));
    }
    EXPECT_EQ(rows[i].regular, mgr.GetProxyList());
    EXPECT_EQ(rows[i].fallback, mgr.GetFallbackProxyList());
  }
}

TEST_F(T_Download, ProxyNameWithTwoAddresses) {
  const std::string hosts = GetCurrentWorkingDirectory() + "/kelvo_ut_download/hosts";
  ASSERT_TRUE(SafeWriteToFile("127.0.0.2 twoproxy.test\n"
                              "127.0.0.1 twoproxy.test\n",
                              hosts, 0600));
  EnvGuard env("HOST_ALIASES", hosts);
  DownloadManager mgr(8, perf::StatisticsTemplate("two", &statistics));
  MockFileServer file_server(kFilePort, sandbox_path_);
  MockProxyServer proxy(kPort2);
  mgr.SetProxyChain("http://twoproxy.test:8083", "",
                    DownloadManager::kSetProxyRegular);
  std::vector<std::vector<DownloadManager::ProxyInfo> > groups;
  mgr.GetProxyInfo(&groups, NULL, NULL);
  ASSERT_EQ(1U, groups.size());
  ASSERT_EQ(2U, groups[0].size());
  EXPECT_EQ(2U, DownloadManagerTestPeer::NumProxies(&mgr));
  EXPECT_EQ("http://127.0.0.1:8083", groups[0][0].url);
  EXPECT_EQ("http://127.0.0.2:8083", groups[0][1].url);

  // The random start proxy is sometimes the dead address: then the other
  // one takes over.
  const std::string src_content = GetFileContents(GetSmallFile());
  const std::string url =
      std::string(kFileUrl) + "/" + GetFileName(GetSmallFile());
  bool failed_over = false;
  for (unsigned i = 0; i < 32 && !failed_over; ++i) {
    mgr.RebalanceProxies();
    kelvo::MemSink memsink;
    JobInfo info(&url, false, false, NULL, &memsink);
    mgr.Fetch(&info);
    EXPECT_CONTENT(info, memsink, src_content);
    failed_over = (info.num_used_proxies() == 2);
  }
  EXPECT_TRUE(failed_over);
  unlink(hosts.c_str());
}

TEST_F(T_Download, ProxySharding) {
  MockFileServer file_server(kFilePort, sandbox_path_);
  MockProxyServer proxy2(kPort2);
  MockProxyServer proxy3(kPort3);
  download_mgr.SetProxyChain("http://127.0.0.1:8083|http://127.0.0.1:8084", "",
                             DownloadManager::kSetProxyRegular);
  download_mgr.ShardProxies();
  for (unsigned i = 0; i < 6; ++i) {
    const std::string name = "shard" + StringifyInt(i);
    const std::string content = "content of " + name;
    ASSERT_TRUE(SafeWriteToFile(content, sandbox_path_ + "/" + name, 0600));
    shash::Any hash(shash::kSha1);
    shash::HashString(content, &hash);
    const std::string url = std::string(kFileUrl) + "/" + name;
    const int before2 = proxy2.num_processed_requests();
    const int before3 = proxy3.num_processed_requests();
    for (unsigned j = 0; j < 3; ++j) {
      kelvo::MemSink memsink;
      JobInfo info(&url, false, false, &hash, &memsink);
      download_mgr.Fetch(&info);
      EXPECT_CONTENT(info, memsink, content);
    }
    const int d2 = proxy2.num_processed_requests() - before2;
    const int d3 = proxy3.num_processed_requests() - before3;
    EXPECT_TRUE((d2 == 3 && d3 == 0) || (d2 == 0 && d3 == 3)) << d2 << d3;
  }
}

TEST_F(T_Download, DeadProxyGroupsWrap) {
  MockGateway upstream(kFilePort);
  download_mgr.SetProxyChain("http://127.0.0.1:8083;http://127.0.0.1:8084",
                             "", DownloadManager::kSetProxyRegular);
  const std::string url = std::string(kFileUrl) + "/x";
  // The first job leaves the second group active, the next one fails it and
  // wraps around to the first.
  for (unsigned i = 0; i < 2; ++i) {
    kelvo::MemSink memsink;
    JobInfo info(&url, false, false, NULL, &memsink);
    EXPECT_EQ(kFailProxyConnection, download_mgr.Fetch(&info));
    EXPECT_EQ(2, info.num_used_proxies());
    std::vector<std::vector<DownloadManager::ProxyInfo> > groups;
    unsigned current = 99;
    download_mgr.GetProxyInfo(&groups, &current, NULL);
    EXPECT_EQ(2U, groups.size());
    EXPECT_EQ(1 - i, current);
    EXPECT_EQ(i + 1, Counter("n_proxy_failover"));
  }
  EXPECT_EQ(0, upstream.num_requests());
}

TEST_F(T_Download, UnresolvedProxy) {
  if (!HaveTestDns()) GTEST_SKIP() << "needs the DNS server of scripts/test";
  // Where an attempt through "0.0.0.0" would end up
  MockGateway local_socks(1080);
  MockFileServer file_server(kFilePort, sandbox_path_);
  download_mgr.SetProxyChain("http://no-such-proxy.invalid:3128", "",
                             DownloadManager::kSetProxyRegular);
  const std::string url =
      std::string(kFileUrl) + "/" + GetFileName(GetSmallFile());
  kelvo::MemSink memsink;
  JobInfo info(&url, false, false, NULL, &memsink);
  EXPECT_EQ(kFailProxyConnection, download_mgr.Fetch(&info));
  EXPECT_EQ(0, local_socks.num_requests());
  EXPECT_EQ(0, file_server.num_processed_requests());
}

TEST_F(T_Download, EnvironmentProxiesIgnored) {
  MockFileServer file_server(kFilePort, sandbox_path_);
  MockProxyServer proxy(kPort2);
  MockGateway env_proxy(kPort3);
  env_proxy.SetNextResponse(Raw("HTTP/1.1 418 No\r\n\r\n"));
  const std::string src_content = GetFileContents(GetSmallFile());
  const std::string url =
      std::string(kFileUrl) + "/" + GetFileName(GetSmallFile());
  EnvGuard e1("http_proxy", kUrl3);
  EnvGuard e2("no_proxy", "127.0.0.1,localhost");
  EnvGuard e3("NO_PROXY", "*");
  {
    // Direct stays direct: http_proxy is not used.
    kelvo::MemSink memsink;
    JobInfo info(&url, false, false, NULL, &memsink);
    download_mgr.Fetch(&info);
    EXPECT_CONTENT(info, memsink, src_content);
    EXPECT_EQ(0, env_proxy.num_requests());
  }
  {
    // A configured proxy is not bypassed by no_proxy.
    download_mgr.SetProxyChain(kUrl2, "", DownloadManager::kSetProxyRegular);
    kelvo::MemSink memsink;
    JobInfo info(&url, false, false, NULL, &memsink);
    download_mgr.Fetch(&info);
    EXPECT_CONTENT(info, memsink, src_content);
    EXPECT_EQ(1, proxy.num_processed_requests());
  }
}

TEST_F(T_Download, ProxyInfoPrint) {
  UniquePtr<dns::NormalResolver> resolver(
      dns::NormalResolver::Create(false, 1, 1000));
  ASSERT_TRUE(resolver.IsValid());
  const dns::Host resolved = resolver->Resolve("127.0.0.1");
  ASSERT_EQ(dns::kFailOk, resolved.status());
  const struct {
    DownloadManager::ProxyInfo info;
    std::string printed;
  } rows[] = {
      {DownloadManager::ProxyInfo("DIRECT"), "DIRECT"},
      {DownloadManager::ProxyInfo(dns::Host::ExtendDeadline(resolved, 90),
                                  "http://127.0.0.1:3128"),
       "http://127.0.0.1:3128 (127.0.0.1, +1m)"},
      {DownloadManager::ProxyInfo(dns::Host::ExtendDeadline(resolved, 7300),
                                  "http://u:pw@127.0.0.1:3128"),
       "http://***@127.0.0.1:3128 (127.0.0.1, +2h)"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    DownloadManager::ProxyInfo info = rows[i].info;
    EXPECT_EQ(rows[i].printed, info.Print());
  }
  DownloadManager::ProxyInfo unresolved(dns::Host(), "http://p:3128");
  EXPECT_TRUE(HasPrefix(unresolved.Print(), "http://p:3128 (:unresolved:, -",
                        false))
      << unresolved.Print();
}

TEST_F(T_Download, CredentialsInLogsAreHidden) {
  LogCapture log;
  download_mgr.SetProxyChain("http://alice:s3cret@127.0.0.1:8083", "",
                             DownloadManager::kSetProxyRegular);
  download_mgr.SetHostChain("http://bob:pw2@127.0.0.1:8084;http://127.0.0.1:1");
  download_mgr.SwitchHost();
  for (unsigned i = 0; i < log.lines.size(); ++i) {
    EXPECT_EQ(std::string::npos, log.lines[i].find("s3cret")) << log.lines[i];
    EXPECT_EQ(std::string::npos, log.lines[i].find("pw2")) << log.lines[i];
  }
  EXPECT_TRUE(log.Contains("***@127.0.0.1:8083"));
  EXPECT_TRUE(log.Contains("switching host from http://***@127.0.0.1:8084"));
}

//------------------------------------------------------------------------------
// Host chains

TEST_F(T_Download, HostResetDelay) {
  MockFileServer file_server(kFilePort, sandbox_path_);
  download_mgr.SetHostChain(std::string(kUrl2) + ";" + kFileUrl);
  download_mgr.SetHostResetDelay(1);
  const std::string url = "/" + GetFileName(GetSmallFile());
  const std::string src_content = GetFileContents(GetSmallFile());
  for (unsigned round = 0; round < 2; ++round) {
    LogCapture log;
    kelvo::MemSink memsink;
    JobInfo info(&url, false, true, NULL, &memsink);
    download_mgr.Fetch(&info);
    EXPECT_CONTENT(info, memsink, src_content);
    // Both rounds start on the dead first host: the second after the reset.
    EXPECT_EQ(2, info.num_used_hosts());
    EXPECT_EQ(round == 1, log.Contains("(reset host)"));
    if (round == 0) SafeSleepMs(2100);
  }
  // Without the delay the chain stays on the second host.
  download_mgr.SetHostResetDelay(0);
  kelvo::MemSink memsink;
  JobInfo info(&url, false, true, NULL, &memsink);
  download_mgr.Fetch(&info);
  EXPECT_CONTENT(info, memsink, src_content);
  EXPECT_EQ(1, info.num_used_hosts());
}

TEST_F(T_Download, MetalinkReordersHostChain) {
  MockGateway metalink(kPort3);
  HTTPResponse links;
  links.body = "x";
  links.AddHeader("Link", "<http://127.0.0.1:8083/data/x>; rel=duplicate; pri=2");
  links.AddHeader("Link", "<http://127.0.0.1:8082/data/x>; rel=duplicate; pri=1");
  metalink.SetNextResponse(links);
  download_mgr.SetMetalinkChain(kUrl3);
  download_mgr.SetHostChain("http://127.0.0.1:1");
  const std::string url = "/data/x";
  kelvo::MemSink memsink;
  JobInfo info(&url, false, true, NULL, &memsink);
  EXPECT_EQ(kFailOk, download_mgr.Fetch(&info));
  std::vector<std::string> chain;
  std::vector<int> rtt;
  download_mgr.GetHostInfo(&chain, &rtt, NULL);
  ASSERT_EQ(2U, chain.size());
  EXPECT_EQ(kFileUrl, chain[0]);
  EXPECT_EQ(kUrl2, chain[1]);
  EXPECT_EQ(std::vector<int>(2, DownloadManager::kProbeUnprobed), rtt);
}

TEST_F(T_Download, ProbeHosts) {
  MockFileServer file_server(kFilePort, sandbox_path_);
  ASSERT_TRUE(SafeWriteToFile("x", sandbox_path_ + "/.kelvopublished", 0600));
  download_mgr.SetHostChain(std::string(kUrl2) + ";" + kFileUrl);
  download_mgr.SwitchHost();
  download_mgr.ProbeHosts();
  std::vector<std::string> chain;
  std::vector<int> rtt;
  unsigned current = 99;
  download_mgr.GetHostInfo(&chain, &rtt, &current);
  ASSERT_EQ(2U, chain.size());
  EXPECT_EQ(kFileUrl, chain[0]);
  EXPECT_EQ(kUrl2, chain[1]);
  EXPECT_GE(rtt[0], 0);
  EXPECT_EQ(DownloadManager::kProbeDown, rtt[1]);
  EXPECT_EQ(0U, current);
  EXPECT_EQ(2, file_server.num_processed_requests());
}

TEST_F(T_Download, ProbeGeo) {
  MockGateway geo(kFilePort);
  HTTPResponse reply;
  reply.body = "2,1";
  geo.SetNextResponse(reply);
  download_mgr.SetProxyTemplates("direct", "");
  download_mgr.SetHostChain("http://localhost:8082;http://127.0.0.1:8082");
  EXPECT_TRUE(download_mgr.ProbeGeo());
  EXPECT_EQ("/api/v1.0/geo/direct/127.0.0.1,localhost", geo.last_request().path);
  std::vector<std::string> chain;
  std::vector<int> rtt;
  download_mgr.GetHostInfo(&chain, &rtt, NULL);
  ASSERT_EQ(2U, chain.size());
  EXPECT_EQ("http://localhost:8082", chain[0]);
  EXPECT_EQ("http://127.0.0.1:8082", chain[1]);
  EXPECT_EQ(std::vector<int>(2, DownloadManager::kProbeGeo), rtt);

  // With only a fallback group, its proxy is ordered too, after a separator.
  reply.body = "1,2,3,4";
  geo.SetNextResponse(reply);
  download_mgr.SetProxyChain("", "http://127.0.0.1:8083",
                             DownloadManager::kSetProxyBoth);
  EXPECT_TRUE(download_mgr.ProbeGeo());
  EXPECT_EQ("/api/v1.0/geo/direct/127.0.0.1,localhost,+PXYSEP+,127.0.0.1",
            geo.last_request().path);

  // An invalid answer changes nothing.
  reply.body = "1,1,3,4";
  geo.SetNextResponse(reply);
  EXPECT_FALSE(download_mgr.ProbeGeo());
  download_mgr.GetHostInfo(&chain, NULL, NULL);
  EXPECT_EQ("http://127.0.0.1:8082", chain[0]);
}

TEST_F(T_Download, FailoverIndefinitelyEndsOnAllowFailure) {
  download_mgr.SetFailoverIndefinitely();
  download_mgr.SetHostChain(std::string(kUrl2) + ";" + kUrl3);
  const std::string url = "/x";
  kelvo::MemSink memsink;
  JobInfo info(&url, false, true, NULL, &memsink);
  info.SetAllowFailure(true);
  EXPECT_EQ(kFailHostConnection, download_mgr.Fetch(&info));
  EXPECT_EQ(2, info.num_used_hosts());
}

TEST_F(T_Download, LocalHostChain) {
  const std::string first = GetCurrentWorkingDirectory() + "/kelvo_ut_download/first";
  ASSERT_TRUE(MkdirDeep(first, 0700, true));
  const std::string second = GetAbsolutePath(sandbox_path_);
  download_mgr.SetHostChain("file://" + first + ";file://" + second);
  const std::string url = "/" + GetFileName(GetSmallFile());
  const std::string src_content = GetFileContents(GetSmallFile());
  kelvo::MemSink memsink;
  JobInfo info(&url, false, true, NULL, &memsink);
  download_mgr.Fetch(&info);
  EXPECT_CONTENT(info, memsink, src_content);
  EXPECT_EQ(2, info.num_used_hosts());
  EXPECT_EQ(-1, info.http_code());
  EXPECT_EQ(1, Counter("n_host_failover"));
  RemoveTree(first);
}

// With N hosts that all fail, each is asked once: N-1 switches, then the
// download gives up with the last host's answer.
TEST_F(T_Download, HostFailoverGivesUpAfterEveryHost) {
  MockFileServer host1(kFilePort, sandbox_path_);
  MockFileServer host2(kPort2, sandbox_path_);
  MockFileServer host3(kPort3, sandbox_path_);
  download_mgr.SetHostChain(std::string(kFileUrl) + ";" + kUrl2 + ";" + kUrl3);
  const std::string url = "/no_such_file";
  kelvo::MemSink memsink;
  JobInfo info(&url, false, true, NULL, &memsink);
  EXPECT_EQ(kFailHostHttp, download_mgr.Fetch(&info));
  EXPECT_EQ(404, info.http_code());
  EXPECT_EQ(1, host1.num_processed_requests());
  EXPECT_EQ(1, host2.num_processed_requests());
  EXPECT_EQ(1, host3.num_processed_requests());
  EXPECT_EQ(3, info.num_used_hosts());
  EXPECT_EQ(2, Counter("n_host_failover"));
}

//------------------------------------------------------------------------------
// Name servers

TEST_F(T_Download, DnsServer) {
  if (!HaveTestDns()) GTEST_SKIP() << "needs the DNS servers of scripts/test";
  const char *server = getenv("KELVO_TEST_DNS3_SERVER");
  const char *name = getenv("KELVO_TEST_DNS3_NAME");
  ASSERT_TRUE(server != NULL && name != NULL);
  MockFileServer file_server(kFilePort, sandbox_path_);
  const std::string src_content = GetFileContents(GetSmallFile());
  const std::string url = std::string("http://") + name + ":8082/" +
                          GetFileName(GetSmallFile());
  {
    kelvo::MemSink memsink;
    JobInfo info(&url, false, false, NULL, &memsink);
    EXPECT_EQ(kFailHostResolve, download_mgr.Fetch(&info));
  }
  ASSERT_TRUE(download_mgr.SetDnsServer(server));
  EXPECT_EQ(server, download_mgr.GetDnsServer());
  for (unsigned round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    kelvo::MemSink memsink;
    JobInfo info(&url, false, false, NULL, &memsink);
    download_mgr.Fetch(&info);
    EXPECT_CONTENT(info, memsink, src_content);
    // A new resolver keeps the configured server.
    download_mgr.SetDnsParameters(2, 2000);
  }
  EXPECT_EQ(2, file_server.num_processed_requests());

  EXPECT_FALSE(download_mgr.SetDnsServer("a.b.c.d"));
  EXPECT_EQ(server, download_mgr.GetDnsServer());
  {
    kelvo::MemSink memsink;
    JobInfo info(&url, false, false, NULL, &memsink);
    download_mgr.Fetch(&info);
    EXPECT_CONTENT(info, memsink, src_content);
  }

  // A server that does not know the name: no connection is attempted.
  DownloadManager other(8, perf::StatisticsTemplate("other", &statistics));
  ASSERT_TRUE(other.SetDnsServer(getenv("KELVO_TEST_DNS_SERVER")));
  kelvo::MemSink memsink;
  JobInfo info(&url, false, false, NULL, &memsink);
  EXPECT_EQ(kFailHostResolve, other.Fetch(&info));
  EXPECT_EQ(3, file_server.num_processed_requests());
}

//------------------------------------------------------------------------------
// HTTPS against a real server

namespace {

class CountingAttachment : public CredentialsAttachment {
 public:
  CountingAttachment() : configured(0), released(0), last_pid(0) {}
  virtual bool ConfigureCurlHandle(CURL * /* handle */, pid_t pid,
                                   void **info_data) {
    configured++;
    last_pid = pid;
    *info_data = this;
    return true;
  }
  virtual void ReleaseCurlHandle(CURL * /* handle */, void *info_data) {
    if (info_data == this) released++;
  }
  int configured;
  int released;
  pid_t last_pid;
};

}  // anonymous namespace

TEST_F(T_Download, Https) {
  NginxServer nginx(std::string(tmp_path) + "/nginx");
  ASSERT_TRUE(nginx.Start()) << "nginx did not start";
  ASSERT_TRUE(SafeWriteToFile("secure content", nginx.docroot() + "/f", 0600));
  const std::string url_file = nginx.base_url() + "/f";
  const std::string url_missing = nginx.base_url() + "/missing";

  {
    EnvGuard bundle("X509_CERT_BUNDLE", nginx.ca_bundle());
    DownloadManager mgr(8, perf::StatisticsTemplate("https", &statistics));
    CountingAttachment attachment;
    mgr.SetCredentialsAttachment(&attachment);
    const struct {
      const std::string *url;
      pid_t pid;
      Failures result;
      int configured;
    } rows[] = {
        {&url_file, -1, kFailOk, 0},
        {&url_missing, -1, kFailHostHttp, 0},
        {&url_file, getpid(), kFailOk, 1},
        {&url_missing, getpid(), kFailHostHttp, 2},
    };
    for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
      SCOPED_TRACE(i);
      kelvo::MemSink memsink;
      JobInfo info(rows[i].url, false, false, NULL, &memsink);
      info.SetPid(rows[i].pid);
      EXPECT_EQ(rows[i].result, mgr.Fetch(&info));
      EXPECT_EQ(rows[i].result == kFailOk ? 14U : 0U, memsink.pos());
      EXPECT_EQ(rows[i].configured, attachment.configured);
      EXPECT_EQ(attachment.configured, attachment.released);
    }
    EXPECT_EQ(getpid(), attachment.last_pid);

    // Plain HTTP never carries the credentials.
    MockFileServer file_server(kFilePort, sandbox_path_);
    const std::string http_url =
        std::string(kFileUrl) + "/" + GetFileName(GetSmallFile());
    kelvo::MemSink memsink;
    JobInfo info(&http_url, false, false, NULL, &memsink);
    info.SetPid(getpid());
    EXPECT_EQ(kFailOk, mgr.Fetch(&info));
    EXPECT_EQ(2, attachment.configured);
  }

  // Without the test CA the server is not trusted.
  DownloadManager no_ca(8, perf::StatisticsTemplate("no_ca", &statistics));
  kelvo::MemSink memsink;
  JobInfo info(&url_file, false, false, NULL, &memsink);
  EXPECT_EQ(kFailHostConnection, no_ca.Fetch(&info));
  EXPECT_TRUE(nginx.Stop());
  RemoveTree(std::string(tmp_path) + "/nginx");
}

// The manager speaks HTTP/1.1 to an nginx that offers HTTP/2 over TLS, and
// over plain HTTP; either way every status reaches the caller as the same
// failure, and no error page passes for content.
TEST_F(T_Download, StatusLinesOverTlsAndPlainHttp) {
  NginxServer nginx(std::string(tmp_path) + "/nginx");
  const std::string dir = nginx.work_dir();
  const int kTlsPort = 8445;
  const int kPlainPort = 8089;
  const std::string locations =
      "    root " + nginx.docroot() + ";\n"
      "    location = /busy { return 429; }\n"
      "    location = /broken { return 503; }\n";
  // Start makes the certificates before it writes the configuration.
  nginx.AddHttpConfig(
      "  log_format protocol '$server_protocol $status';\n"
      "  server {\n"
      "    listen 127.0.0.1:" + StringifyInt(kTlsPort) + " ssl http2;\n"
      "    ssl_certificate " + dir + "/server.crt;\n"
      "    ssl_certificate_key " + dir + "/server.key;\n"
      "    access_log " + dir + "/tls.log protocol;\n" + locations +
      "  }\n"
      "  server {\n"
      "    listen 127.0.0.1:" + StringifyInt(kPlainPort) + ";\n"
      "    access_log " + dir + "/plain.log protocol;\n" + locations +
      "  }\n");
  ASSERT_TRUE(nginx.Start()) << "nginx did not start";
  ASSERT_TRUE(SafeWriteToFile("content", nginx.docroot() + "/f", 0600));

  EnvGuard bundle("X509_CERT_BUNDLE", nginx.ca_bundle());
  DownloadManager mgr(8, perf::StatisticsTemplate("versions", &statistics));
  const struct {
    std::string base;
    const char *log;
    const char *protocol;
  } servers[] = {
      {"https://127.0.0.1:" + StringifyInt(kTlsPort), "/tls.log", "HTTP/1.1"},
      {"http://127.0.0.1:" + StringifyInt(kPlainPort), "/plain.log",
       "HTTP/1.1"},
  };
  const struct {
    const char *path;
    Failures result;
    int http_code;
  } requests[] = {
      {"/f", kFailOk, 200},
      {"/missing", kFailHostHttp, 404},
      {"/broken", kFailHostHttp, 503},
      {"/busy", kFailHostConnection, 429},
  };
  const unsigned num_requests = sizeof(requests) / sizeof(requests[0]);
  for (unsigned s = 0; s < sizeof(servers) / sizeof(servers[0]); ++s) {
    for (unsigned r = 0; r < num_requests; ++r) {
      const std::string url = servers[s].base + requests[r].path;
      SCOPED_TRACE(url);
      kelvo::MemSink memsink;
      JobInfo info(&url, false, false, NULL, &memsink);
      EXPECT_EQ(requests[r].result, mgr.Fetch(&info));
      EXPECT_EQ(requests[r].http_code, info.http_code());
      EXPECT_EQ(requests[r].result == kFailOk ? 7U : 0U, memsink.pos());
    }
    // What the server saw: every request, in the expected protocol. nginx
    // logs a request after its reply has gone out, so the last line can
    // arrive a moment after the reply did.
    std::string expected;
    for (unsigned r = 0; r < num_requests; ++r) {
      expected += std::string(servers[s].protocol) + " " +
                  StringifyInt(requests[r].http_code) + "\n";
    }
    std::string log;
    const test_wait::Deadline deadline(test_wait::kMustHappenMs);
    do {
      FILE *f = fopen((dir + servers[s].log).c_str(), "r");
      ASSERT_TRUE(f != NULL);
      log.clear();
      char line[256];
      while (fgets(line, sizeof(line), f) != NULL) log += line;
      fclose(f);
      if (log.size() >= expected.size()) break;
      SafeSleepMs(50);
    } while (!deadline.Passed());
    EXPECT_EQ(expected, log);
  }
  EXPECT_TRUE(nginx.Stop());
  RemoveTree(std::string(tmp_path) + "/nginx");
}

}  // namespace download
