/*
 * Tests how AuthzAttachment puts a credential on curl handles, first on bare handles and then in
 * HTTPS downloads from a local nginx. The suite setup creates the certificates and keys with the
 * openssl tool and configures two TLS servers. A test stores its token in a fake fetcher; the
 * session manager is built on that fetcher and the attachment on the session manager. What the
 * server saw is read back from an access log, whose lines add up over the steps of the download
 * test.
 */
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo/authz/authz_curl.h"
#include "kelvo/authz/authz_fetch.h"
#include "kelvo/authz/authz_session.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/log_capture.h"
#include "test/common/nginx_server.h"
#include "test/common/process_state_check.h"
#include "test/common/wait.h"

namespace {

// Also searched for in the captured log, where it must not turn up.
const char kBearer[] = "b34r3r-t0k3n";
// The server on kLogPort asks for a client certificate but serves requests without one, and it
// logs them. The one on kVerifyPort insists on a certificate.
const int kLogPort = 8445;
const int kVerifyPort = 8446;

// Hands out the configured token, each time with bytes of its own.
class TokenFetcher : public AuthzFetcher {
 public:
  TokenFetcher() : status(kAuthzOk) {}
  // Gives the same answer for any query. When the status is not kAuthzOk, authz_token stays as the
  // caller passed it.
  virtual AuthzStatus Fetch(const QueryInfo & /* query_info */,
                            AuthzToken *authz_token, unsigned *ttl) {
    *ttl = 100;
    if (status == kAuthzOk) {
      // Only the AuthzToken object made by DeepCopy is deleted below; its bytes go to the caller
      // through the copied pointer. The configured token keeps its own bytes and can be handed out
      // again.
      AuthzToken *copy = token.DeepCopy();
      *authz_token = *copy;
      delete copy;
    }
    return status;
  }
  void Set(AuthzTokenType type, const std::string &bytes) {
    // The token points into value, so value has to be assigned first and must not change before
    // the next call. An empty string gives a null pointer and size 0.
    value = bytes;
    token.type = type;
    token.data = value.empty() ? NULL : const_cast<char *>(value.data());
    token.size = value.size();
  }

  AuthzStatus status;
  AuthzToken token;
  std::string value;
};

// Returns an empty string if the file cannot be opened, which lets AccessLog poll before the log
// exists.
std::string ReadFile(const std::string &path) {
  std::string content;
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) return "";
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) content.append(buf, n);
  fclose(f);
  return content;
}

}  // anonymous namespace

// The work directory, the nginx object and the PEM texts are shared by the suite, because creating
// them runs several external programs. The fetcher, the session manager and the attachment are
// made anew for each test.
class T_AuthzAttachment : public ::testing::Test {
  // The first member, so that it restores last: the options managers and
  // fetchers of the tests export variables and ignore SIGPIPE for the whole
  // process.
  ProcessStateGuard process_state_guard_;

 protected:
  // A failed openssl step returns early and leaves cert_ at NULL, which SetUp turns into a test
  // failure. The server is only configured here; the Https test starts it.
  static void SetUpTestSuite() {
    work_dir_ = new std::string(GetCurrentWorkingDirectory() +
                                "/kelvo_ut_authz_attachment");
    nginx_ = new NginxServer(*work_dir_, 8444);
    if (!nginx_->MakeCertificates()) return;
    const std::string d = *work_dir_ + "/";
    // The -nodes option leaves the key without a passphrase. The subject comes back in the access
    // log as "CN=kelvo client".
    const std::vector<std::string> make_request = {
        "openssl", "req", "-newkey", "ec", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "client.key",
        "-out", d + "client.csr", "-subj", "/CN=kelvo client"};
    // Signed with the CA that both servers name in ssl_client_certificate, so nginx accepts the
    // result as a client certificate.
    const std::vector<std::string> sign = {
        "openssl", "x509", "-req", "-in", d + "client.csr", "-CA",
        d + "ca.crt", "-CAkey", d + "ca.key", "-CAcreateserial", "-out",
        d + "client.crt", "-days", "2"};
    // A well-formed key that does not belong to client.crt, for the mismatched key case.
    const std::vector<std::string> other_key = {
        "openssl", "genpkey", "-algorithm", "EC", "-pkeyopt",
        "ec_paramgen_curve:prime256v1", "-out", d + "other.key"};
    // The client key once more, now under a passphrase that the tests do not give to the
    // attachment.
    const std::vector<std::string> encrypt_key = {
        "openssl", "pkey", "-in", d + "client.key", "-aes256", "-passout",
        "pass:secret", "-out", d + "client_enc.key"};
    if (!NginxServer::RunTool(make_request) || !NginxServer::RunTool(sign) ||
        !NginxServer::RunTool(other_key) || !NginxServer::RunTool(encrypt_key))
      return;
    // Filled only after all the tools have succeeded, since SetUp takes a non-null cert_ as the
    // sign of a complete setup.
    cert_ = new std::string(ReadFile(d + "client.crt"));
    key_ = new std::string(ReadFile(d + "client.key"));
    other_key_ = new std::string(ReadFile(d + "other.key"));
    encrypted_key_ = new std::string(ReadFile(d + "client_enc.key"));

    const std::string tls = "    ssl_certificate " + d + "server.crt;\n" +
                            "    ssl_certificate_key " + d + "server.key;\n" +
                            "    ssl_client_certificate " + d + "ca.crt;\n" +
                            "    root " + nginx_->docroot() + ";\n";
    nginx_->AddHttpConfig(
        "  log_format authz "
        "'$http_authorization|$http_user_agent|$ssl_client_s_dn|"
        "$http_pragma';\n"
        "  server {\n"
        "    listen 127.0.0.1:" + StringifyInt(kLogPort) + " ssl;\n" + tls +
        "    ssl_verify_client optional;\n"
        "    access_log " + d + "authz.log authz;\n"
        "  }\n"
        "  server {\n"
        "    listen 127.0.0.1:" + StringifyInt(kVerifyPort) + " ssl;\n" + tls +
        "    ssl_verify_client on;\n"
        "  }\n");
  }

  // After an early return from the setup the PEM strings are still NULL, and deleting NULL does
  // nothing.
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = NULL;
    RemoveTree(*work_dir_);
    delete work_dir_;
    delete cert_;
    delete key_;
    delete other_key_;
    delete encrypted_key_;
    cert_ = key_ = other_key_ = encrypted_key_ = NULL;
  }

  virtual void SetUp() {
    ASSERT_TRUE(cert_ != NULL) << "the openssl tool failed";
    session_mgr_ = AuthzSessionManager::Create(&fetcher_, &statistics_);
    attachment_ = new AuthzAttachment(session_mgr_);
    attachment_->set_membership("m");
  }

  // The attachment was given the session manager, so it goes first. The fetcher and the statistics
  // are plain members and outlive both.
  virtual void TearDown() {
    delete attachment_;
    delete session_mgr_;
  }

  // Without clearing the cache, a session fetched with the previous token could still answer the
  // next request, as the fetcher grants a ttl of 100.
  void SetToken(AuthzTokenType type, const std::string &bytes) {
    fetcher_.Set(type, bytes);
    session_mgr_->ClearSessionCache();
  }

  // Log lines of the logging server; nginx writes a line once the
  // response is out, so the expected number is waited for.
  std::vector<std::string> AccessLog(unsigned expected) {
    std::vector<std::string> lines;
    test_wait::WaitUntil([&] {
      lines = SplitString(ReadFile(*work_dir_ + "/authz.log"), '\n');
      // The line break at the end of the file can leave an empty last element, which would count
      // as a log line.
      if (!lines.empty() && lines.back().empty()) lines.pop_back();
      // More lines than expected end the wait too, and a timeout returns what is there. Callers
      // therefore compare the exact number.
      return lines.size() >= expected;
    });
    return lines;
  }

  static std::string *work_dir_;
  static NginxServer *nginx_;
  static std::string *cert_;
  static std::string *key_;
  static std::string *other_key_;
  static std::string *encrypted_key_;

  TokenFetcher fetcher_;
  perf::Statistics statistics_;
  AuthzSessionManager *session_mgr_;
  AuthzAttachment *attachment_;
};

std::string *T_AuthzAttachment::work_dir_ = NULL;
NginxServer *T_AuthzAttachment::nginx_ = NULL;
std::string *T_AuthzAttachment::cert_ = NULL;
std::string *T_AuthzAttachment::key_ = NULL;
std::string *T_AuthzAttachment::other_key_ = NULL;
std::string *T_AuthzAttachment::encrypted_key_ = NULL;


// Configures a handle for each case without any transfer, and checks the return value, the record
// passed back through info_data and the log.
TEST_F(T_AuthzAttachment, ConfigureBareHandle) {
  struct Case {
    const char *name;
    const char *membership;
    AuthzStatus status;
    AuthzTokenType type;
    std::string bytes;
    bool result;
    const char *log;  // a line expected in the log, or NULL
  };
  // An X.509 credential needs a certificate and an unencrypted key, in either order. A line break
  // in a bearer token has to be refused, because the text after it would become a header of its
  // own, here X-Injected.
  const Case cases[] = {
      {"no membership", "", kAuthzOk, kTokenBearer, kBearer, false, NULL},
      {"not a member", "m", kAuthzNotMember, kTokenBearer, kBearer, false,
       NULL},
      {"empty grant", "m", kAuthzOk, kTokenUnknown, "", false, NULL},
      {"certificate and key", "m", kAuthzOk, kTokenX509, *cert_ + *key_, true,
       NULL},
      {"key before certificate", "m", kAuthzOk, kTokenX509, *key_ + *cert_,
       true, NULL},
      {"encrypted key", "m", kAuthzOk, kTokenX509, *cert_ + *encrypted_key_,
       false, "credential did not contain a decrypted private key."},
      {"certificate only", "m", kAuthzOk, kTokenX509, *cert_, false,
       "credential did not contain a decrypted private key."},
      {"key only", "m", kAuthzOk, kTokenX509, *key_, false,
       "Credential file did not contain any actual credentials."},
      {"no PEM", "m", kAuthzOk, kTokenX509, "not a credential", false, NULL},
      {"empty X.509", "m", kAuthzOk, kTokenX509, "", false, NULL},
      {"bearer", "m", kAuthzOk, kTokenBearer, kBearer, true, NULL},
      {"bearer with a line break", "m", kAuthzOk, kTokenBearer,
       std::string(kBearer) + "\r\nX-Injected: 1", false, NULL},
  };

  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.name);
    // Made anew for each case, so that a line logged by an earlier case cannot satisfy or spoil
    // the checks.
    LogCapture log;
    attachment_->set_membership(c.membership);
    // Set before SetToken clears the session cache, so the next lookup sees the new status
    // together with the new token.
    fetcher_.status = c.status;
    SetToken(c.type, c.bytes);

    CURL *handle = curl_easy_init();
    ASSERT_TRUE(handle != NULL);
    void *info_data = NULL;
    EXPECT_EQ(c.result,
              attachment_->ConfigureCurlHandle(handle, getpid(), &info_data));
    if (c.result) {
      ASSERT_TRUE(info_data != NULL);
      // The record tells the type of the credential that was set. Its size is 0, so the token
      // bytes are not exposed through it.
      AuthzToken *record = reinterpret_cast<AuthzToken *>(info_data);
      EXPECT_EQ(c.type, record->type);
      EXPECT_EQ(0U, record->size);
      // A job configured again before its release keeps its record
      void *again = info_data;
      EXPECT_TRUE(attachment_->ConfigureCurlHandle(handle, getpid(), &again));
      EXPECT_EQ(info_data, again);
      // One release is enough for the two calls, since they share a record. It comes before the
      // cleanup because it still needs the handle.
      attachment_->ReleaseCurlHandle(handle, info_data);
    } else {
      EXPECT_EQ(NULL, info_data);
    }
    if (c.log != NULL) {
      EXPECT_TRUE(log.Contains(c.log));
    }
    // Neither the token nor key material shows up in the log
    EXPECT_FALSE(log.Contains(kBearer));
    // PEM blocks open with a BEGIN line, so this catches a logged certificate as well as a logged
    // key.
    EXPECT_FALSE(log.Contains("BEGIN"));
    curl_easy_cleanup(handle);
  }
}


// The order of the jobs matters, as the log is checked by line number: one line for the bearer
// job, two for the corrupted one with its retry, one for the anonymous job and one for the last
// X.509 case, five in total.
TEST_F(T_AuthzAttachment, Https) {
  ASSERT_TRUE(nginx_->Start()) << "nginx did not start";
  const std::string content = "secured content";
  ASSERT_TRUE(SafeWriteToFile(content, nginx_->docroot() + "/f", 0600));
  const std::string url_log =
      "https://127.0.0.1:" + StringifyInt(kLogPort) + "/f";
  const std::string url_verify =
      "https://127.0.0.1:" + StringifyInt(kVerifyPort) + "/f";

  // Read when the download manager is made
  setenv("X509_CERT_BUNDLE", nginx_->ca_bundle().c_str(), 1);
  download::DownloadManager mgr(4,
                                perf::StatisticsTemplate("authz", &statistics_));
  // Unset at once, so that the test CA does not stay in the environment for code that runs later.
  unsetenv("X509_CERT_BUNDLE");
  mgr.SetCredentialsAttachment(attachment_);

  // A bearer token comes on top of the job's own headers, once
  SetToken(kTokenBearer, kBearer);
  {
    kelvo::MemSink memsink;
    download::JobInfo info(&url_log, false, false, NULL, &memsink);
    // The pid ties the job to a process and so to a credential. The anonymous jobs further down
    // set no pid, or -1.
    info.SetPid(getpid());
    EXPECT_EQ(download::kFailOk, mgr.Fetch(&info))
        << download::Code2Ascii(info.error_code());
    EXPECT_EQ(content.size(), memsink.pos());
  }
  std::vector<std::string> lines = AccessLog(1);
  ASSERT_EQ(1U, lines.size());
  std::vector<std::string> fields = SplitString(lines[0], '|');
  ASSERT_EQ(4U, fields.size()) << lines[0];
  EXPECT_EQ(std::string("Bearer ") + kBearer, fields[0]);
  EXPECT_TRUE(HasPrefix(fields[1], "kelvo ", false)) << fields[1];
  EXPECT_EQ("-", fields[3]);

  // The retry with cache control after corrupted data keeps the token
  {
    // The job expects the hash of other data, so the file counts as corrupted on both attempts and
    // the fetch fails in the end.
    shash::Any wrong_hash(shash::kSha1);
    shash::HashString("something else", &wrong_hash);
    kelvo::MemSink memsink;
    download::JobInfo info(&url_log, false, false, &wrong_hash, &memsink);
    info.SetPid(getpid());
    EXPECT_NE(download::kFailOk, mgr.Fetch(&info));
  }
  // The first attempt and one retry take the log from one line to three.
  lines = AccessLog(3);
  ASSERT_EQ(3U, lines.size());
  for (unsigned i = 1; i < 3; ++i) {
    fields = SplitString(lines[i], '|');
    ASSERT_EQ(4U, fields.size()) << lines[i];
    EXPECT_EQ(std::string("Bearer ") + kBearer, fields[0]) << lines[i];
    EXPECT_TRUE(HasPrefix(fields[1], "kelvo ", false)) << lines[i];
  }
  EXPECT_EQ("no-cache", SplitString(lines[2], '|')[3]);

  // An anonymous job carries nothing
  {
    kelvo::MemSink memsink;
    download::JobInfo info(&url_log, false, false, NULL, &memsink);
    EXPECT_EQ(download::kFailOk, mgr.Fetch(&info));
  }
  lines = AccessLog(4);
  ASSERT_EQ(4U, lines.size());
  EXPECT_EQ("-", SplitString(lines[3], '|')[0]);

  // An X.509 credential is the client certificate of the connection
  SetToken(kTokenX509, *cert_ + *key_);
  struct Case {
    const char *name;
    const std::string *url;
    pid_t pid;
    std::string credential;
    bool ok;
  };
  // The anonymous job comes right after an accepted one to the same server, with a valid
  // credential in the fetcher. It would succeed if it reused that connection or if the pid were
  // ignored.
  const Case cases[] = {
      {"client certificate", &url_verify, getpid(), *cert_ + *key_, true},
      {"anonymous", &url_verify, -1, *cert_ + *key_, false},
      {"mismatched key", &url_verify, getpid(), *cert_ + *other_key_, false},
      {"logged subject", &url_log, getpid(), *cert_ + *key_, true},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    SetToken(kTokenX509, cases[i].credential);
    kelvo::MemSink memsink;
    download::JobInfo info(cases[i].url, false, false, NULL, &memsink);
    info.SetPid(cases[i].pid);
    const download::Failures result = mgr.Fetch(&info);
    if (cases[i].ok) {
      EXPECT_EQ(download::kFailOk, result) << download::Code2Ascii(result);
      EXPECT_EQ(content.size(), memsink.pos());
    } else {
      EXPECT_NE(download::kFailOk, result);
      // The error response of the server must not end up in the sink as if it were content.
      EXPECT_EQ(0U, memsink.pos());
    }
  }
  // Three of the four cases went to kVerifyPort, which does not write this log, so "logged
  // subject" adds the only new line.
  lines = AccessLog(5);
  ASSERT_EQ(5U, lines.size());
  fields = SplitString(lines[4], '|');
  ASSERT_EQ(4U, fields.size());
  // A certificate works on the level of the connection, so no authorization header is sent.
  EXPECT_EQ("-", fields[0]);
  // Earlier jobs talked to this server without a certificate. Over a connection kept from them,
  // the subject would be logged as "-".
  EXPECT_EQ("CN=kelvo client", fields[2]);

  EXPECT_TRUE(nginx_->Stop());
}
