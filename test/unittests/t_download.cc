#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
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
#include "kelvo/util/string.h"
#include "test/common/file_sandbox.h"
#include "test/common/nginx_server.h"
#include "test/unittests/c_http_server.h"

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

std::vector<std::string> *g_log_lines = NULL;
void CollectLog(const LogSource /* source */, const int /* mask */,
                const char *msg) {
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
};

void *FetchThread(void *data) {
  ThreadJob *job = static_cast<ThreadJob *>(data);
  for (unsigned i = 0; i < 5; ++i) {
    kelvo::MemSink memsink;
    JobInfo info(&job->url, false, false, NULL, &memsink);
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

}  // anonymous namespace

TEST_F(T_Download, SpawnedParallel) {
  const std::string small = GetSmallFile();
  const std::string big = GetSmallZeroFile();
  DownloadManager *mgr =
      new DownloadManager(8, perf::StatisticsTemplate("spawned", &statistics));
  mgr->Spawn();
  const unsigned kThreads = 8;
  ThreadJob jobs[kThreads];
  pthread_t threads[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    const std::string &file = (i % 2) ? small : big;
    jobs[i].mgr = mgr;
    jobs[i].url = "file://" + GetAbsolutePath(file);
    jobs[i].expected = GetFileContents(file);
    jobs[i].ok = false;
  }
  for (unsigned i = 0; i < kThreads; ++i)
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, FetchThread, &jobs[i]));
  for (unsigned i = 0; i < kThreads; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_TRUE(jobs[i].ok) << i;
  }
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

}  // namespace download
