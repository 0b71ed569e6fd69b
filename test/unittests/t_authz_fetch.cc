/*
 * Tests the exchange between AuthzExternalFetcher and its helper process: starting and ending the
 * helper, message frames, the handshake, the parsing of JSON replies and the results of Fetch. The
 * fixture's own fetcher has no process behind it; it talks over two pipes to a thread of the test
 * that plays the helper. Other tests start /bin/sh or the authz_helper program instead. A message
 * is a version, a length and a JSON body, and a failure on the way shows in the fetcher's
 * fail_state_, which many of the tests check.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/authz/authz_fetch.h"
#include "kelvo/options.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "test/common/log_capture.h"
#include "test/common/process_state_check.h"

namespace {

// Limits the requests read by RecvRequest. Replies may be longer: MainOneAuth sends 11011 bytes.
const unsigned kPageSize = 4096;
// Opens the outer JSON object, so a text built on it has to close two braces.
const char kPermitPrefix[] = "{\"kelvo_authz_v1\":";

}  // anonymous namespace

class T_AuthzFetch : public ::testing::Test {
  // The first member, so that it restores last: starting the helper makes
  // the process ignore SIGPIPE.
  ProcessStateGuard process_state_guard_;

 public:
  // Named from the helper's side: it reads requests from fd_stdin and writes replies to fd_stdout.
  struct HelperFds {
    int fd_stdin;
    int fd_stdout;
  };

  // What a helper thread sends back for one request, and what it saw.
  struct ScriptedReply {
    HelperFds fds;
    std::string reply;
    std::string request;
  };

 protected:
  virtual void SetUp() {
    MakePipe(pipe_send_);
    MakePipe(pipe_recv_);
    // The fetcher takes the write end of one pipe and the read end of the other. The two opposite
    // ends stay with the test as helper_fds_, and TearDown closes just those.
    fetcher_ = new AuthzExternalFetcher("X", pipe_send_[1], pipe_recv_[0]);
    helper_fds_.fd_stdin = pipe_send_[0];
    helper_fds_.fd_stdout = pipe_recv_[1];
  }

  virtual void TearDown() {
    // Deleted while the read end of its pipe is still open, so that a last message from the
    // fetcher would not hit a closed pipe.
    delete fetcher_;
    close(pipe_send_[0]);
    // OversizedFrame closes this end itself and marks that with -1, which avoids closing the
    // descriptor twice.
    if (pipe_recv_[1] >= 0) close(pipe_recv_[1]);
  }

  // A frame is two 32-bit integers in host byte order, the protocol version and the body length,
  // followed by the body without a terminating zero.
  static void WriteFrame(int fd, const std::string &body) {
    const uint32_t version = AuthzExternalFetcher::kProtocolVersion;
    const uint32_t length = body.size();
    EXPECT_TRUE(SafeWrite(fd, &version, sizeof(version)));
    EXPECT_TRUE(SafeWrite(fd, &length, sizeof(length)));
    EXPECT_TRUE(SafeWrite(fd, body.data(), body.size()));
  }

  // Reads one request frame and returns its body.
  static std::string RecvRequest(int fd) {
    uint32_t version = 0;
    uint32_t length = 0;
    EXPECT_EQ(4, SafeRead(fd, &version, sizeof(version)));
    EXPECT_EQ(AuthzExternalFetcher::kProtocolVersion, version);
    EXPECT_EQ(4, SafeRead(fd, &length, sizeof(length)));
    EXPECT_LE(length, kPageSize);
    char buf[kPageSize];
    // A failed EXPECT_LE does not end the function, so the length is cut to the buffer size here
    // as well.
    const size_t nbytes = (length <= kPageSize) ? length : kPageSize;
    const ssize_t got = SafeRead(fd, buf, nbytes);
    // A failed read returns a negative number and gives an empty body.
    return std::string(buf, (got > 0) ? got : 0);
  }

  static void RecvAndFind(int fd, const std::string &json_snippet) {
    const std::string msg = RecvRequest(fd);
    EXPECT_NE(std::string::npos, msg.find(json_snippet)) << msg;
  }

  // Plays the helper's part of the handshake: the fetcher opens with message 0 and expects message
  // 1 in return.
  static void MakeHandshake(int fd_stdin, int fd_stdout) {
    RecvAndFind(fd_stdin, "\"msgid\":0");
    WriteFrame(fd_stdout, "{\"kelvo_authz_v1\": {\"msgid\": 1, \"revision\": 0}}");
  }

  static void *MainSendHandshake(void *data) {
    HelperFds *fds = reinterpret_cast<HelperFds *>(data);
    MakeHandshake(fds->fd_stdin, fds->fd_stdout);
    return NULL;
  }

  static void *MainOneAuth(void *data) {
    HelperFds *fds = reinterpret_cast<HelperFds *>(data);
    RecvAndFind(fds->fd_stdin, "\"uid\":2");
    // Large enough that the reply does not fit into one page. Base64 turns 8192 bytes into 4 *
    // 2731 = 10924 characters, and 87 characters of JSON around them give the 11011 checked below.
    const std::string proxy(8192, 'P');
    const std::string reply =
        std::string(kPermitPrefix) +
        "{\"msgid\": 3, \"revision\": 0, \"status\": 0, \"ttl\": 60," +
        "\"x509_proxy\": \"" + Base64(proxy) + "\"}}";
    EXPECT_EQ(11011U, reply.size());
    WriteFrame(fds->fd_stdout, reply);
    return NULL;
  }

  // Answers one request with a given body.
  static void *MainScripted(void *data) {
    ScriptedReply *script = reinterpret_cast<ScriptedReply *>(data);
    // Kept in the script, so that the test can look at the request once it has joined the thread.
    script->request = RecvRequest(script->fds.fd_stdin);
    WriteFrame(script->fds.fd_stdout, script->reply);
    return NULL;
  }

  // Runs fetcher_->Fetch against a helper thread that answers with reply.
  AuthzStatus FetchWithReply(const std::string &reply, AuthzToken *token,
                             unsigned *ttl, std::string *request = NULL) {
    // The thread works on this local object, so it has to be joined before the function returns,
    // and the request is read only after that. One reply is enough, because a fetcher built on
    // pipes sends its query without a handshake.
    ScriptedReply script;
    script.fds = helper_fds_;
    script.reply = reply;
    pthread_t thread;
    EXPECT_EQ(0, pthread_create(&thread, NULL, MainScripted, &script));
    const AuthzStatus status =
        fetcher_->Fetch(AuthzFetcher::QueryInfo(1, 2, 3, "X"), token, ttl);
    pthread_join(thread, NULL);
    if (request != NULL) *request = script.request;
    return status;
  }

  // For the fetchers that start a program; the one made in SetUp does without options.
  SimpleOptionsParser options_mgr_;
  AuthzExternalFetcher *fetcher_;
  int pipe_send_[2];
  int pipe_recv_[2];
  HelperFds helper_fds_;
};


TEST_F(T_AuthzFetch, ExecHelper) {
  // Send puts a binary frame header in front of the text. The leading line break keeps those bytes
  // off the line with the echo command.
  const std::string shell_cmd = "\n/bin/echo hello\n";

  AuthzExternalFetcher *fetcher =
      new AuthzExternalFetcher("X", "/bin/sh", "", &options_mgr_);
  EXPECT_TRUE(fetcher->ExecHelper());
  EXPECT_TRUE(fetcher->Send(shell_cmd));
  std::string dummy;
  // The shell answers with plain text, which is not a valid frame.
  EXPECT_FALSE(fetcher->Recv(&dummy));
  EXPECT_TRUE(fetcher->fail_state_);
  delete fetcher;

  fetcher = new AuthzExternalFetcher("X", "/bin/sh", "", &options_mgr_);
  EXPECT_TRUE(fetcher->ExecHelper());
  EXPECT_EQ(0, kill(fetcher->pid_, SIGKILL));
  int status;
  EXPECT_EQ(fetcher->pid_, waitpid(fetcher->pid_, &status, 0));
  // The test has already reaped the child, so the fetcher must not signal or wait for this pid
  // again when it is deleted.
  fetcher->pid_ = -1;
  // Nobody reads from the pipe any more. With SIGPIPE ignored since the helper was started, the
  // write returns an error instead of ending the process.
  EXPECT_FALSE(fetcher->Send(shell_cmd));
  EXPECT_TRUE(fetcher->fail_state_);
  delete fetcher;

  // The failed exec comes back to the parent, which logs it with the errno
  LogCapture log;
  fetcher = new AuthzExternalFetcher("X", "/no/such/file", "", &options_mgr_);
  EXPECT_FALSE(fetcher->ExecHelper());
  EXPECT_EQ(-1, fetcher->pid_);
  fetcher->Send(shell_cmd);
  EXPECT_FALSE(fetcher->Recv(&dummy));
  EXPECT_TRUE(fetcher->fail_state_);
  delete fetcher;
  EXPECT_TRUE(log.Contains("failed to start authz helper /no/such/file (" +
                           StringifyInt(ENOENT) + ")"));
}


TEST_F(T_AuthzFetch, ExecHelperSlow) {
  AuthzExternalFetcher *fetcher =
      new AuthzExternalFetcher("X", "/bin/sh", "", &options_mgr_);
  ASSERT_TRUE(fetcher->ExecHelper());
  // Copied because the checks below run after the fetcher is gone.
  const pid_t pid = fetcher->pid_;
  const int fd_send = fetcher->fd_send_;
  const int fd_recv = fetcher->fd_recv_;
  // With the descriptors taken away, the destructor can neither send a message nor close the
  // shell's input, so the shell has no reason to exit.
  fetcher->fd_send_ = -1;
  fetcher->fd_recv_ = -1;
  const uint64_t start = platform_monotonic_time();
  // The shell still has its input open: only the kill ends it
  delete fetcher;
  // The elapsed time shows that the destructor gives the helper a few seconds to leave by itself
  // before it kills it.
  EXPECT_GE(platform_monotonic_time() - start, 4U);
  EXPECT_FALSE(ProcessExists(pid));
  // Closed only now, as an earlier close would have ended the shell through end of file.
  close(fd_send);
  close(fd_recv);
}


TEST_F(T_AuthzFetch, ParseMsg) {
  const std::string proxy_text = "XYZ";
  const std::string permit = kPermitPrefix;
  struct Case {
    std::string text;
    AuthzExternalMsgIds expected_id;
    bool result;
  };
  // A message passes only if its id is the expected one. The two texts with a stray null are the
  // same: message 1 is accepted where ready is expected and refused where the handshake is.
  // Unknown ids, a negative revision and a number in quotes are refused, and a permit needs a
  // status and a decodable proxy.
  const Case cases[] = {
      {"", kAuthzMsgReady, false},
      {"{{{", kAuthzMsgReady, false},
      {"{\"kelvo_authz_v2\": {}}", kAuthzMsgReady, false},
      {"{\"kelvo_authz_v1\": {}}", kAuthzMsgReady, false},
      {"{\"kelvo_authz_v1\": {\"msgid\": 0}}", kAuthzMsgReady, false},
      {"{\"kelvo_authz_v1\": {\"msgid\": 1, \"revision\": 0}}", kAuthzMsgReady,
       true},
      {"{\"kelvo_authz_v1\": {\"msgid\": 1, \"revision\": 0, null}}",
       kAuthzMsgReady, true},
      {"{\"kelvo_authz_v1\": {\"msgid\": 1, \"revision\": 0, null}}",
       kAuthzMsgHandshake, false},
      {"{\"kelvo_authz_v1\": {\"msgid\": 1000, \"revision\": 0}}",
       kAuthzMsgReady, false},
      {"{\"kelvo_authz_v1\": {\"msgid\": 5, \"revision\": 0}}", kAuthzMsgReady,
       false},
      {"{\"kelvo_authz_v1\": {\"msgid\": -1, \"revision\": 0}}",
       kAuthzMsgReady, false},
      {"{\"kelvo_authz_v1\": {\"msgid\": 1, \"revision\": -1}}",
       kAuthzMsgReady, false},
      {"{\"kelvo_authz_v1\": {\"msgid\": \"1\", \"revision\": 0}}",
       kAuthzMsgReady, false},
      {permit + "{\"msgid\": 3, \"revision\": 0, \"status\": 0}}",
       kAuthzMsgPermit, true},
      {permit + "{\"msgid\": 3, \"revision\": 0, \"ttl\": 120}}",
       kAuthzMsgPermit, false},
      {permit + "{\"msgid\": 3, \"revision\": 0, \"status\": 0, "
                "\"x509_proxy\": \"!!\"}}",
       kAuthzMsgPermit, false},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    // A new fetcher for each case, so that fail_state_ reflects this one text alone.
    AuthzExternalFetcher fetcher("X", "", "", NULL);
    AuthzExternalMsg binary_msg;
    EXPECT_EQ(cases[i].result,
              fetcher.ParseMsg(cases[i].text, cases[i].expected_id,
                               &binary_msg))
        << "case " << i << ": " << cases[i].text;
    EXPECT_EQ(!cases[i].result, fetcher.fail_state_) << "case " << i;
  }

  struct PermitCase {
    std::string fields;
    AuthzStatus status;
    unsigned ttl;
  };
  // A missing ttl becomes 120 and a negative one 0. Status numbers outside the known ones, such as
  // 17 or -2, do not fail the message but turn into kAuthzUnknown.
  const PermitCase permits[] = {
      {"\"status\": 0", kAuthzOk, 120},
      {"\"status\": 0, \"ttl\": 120", kAuthzOk, 120},
      {"\"status\": 3, \"ttl\": 120", kAuthzNotMember, 120},
      {"\"status\": 17", kAuthzUnknown, 120},
      {"\"status\": -2", kAuthzUnknown, 120},
      {"\"status\": 5, \"ttl\": -1", kAuthzUnknown, 0},
      {"\"status\": 4, \"ttl\": 7", kAuthzNoHelper, 7},
  };
  for (unsigned i = 0; i < sizeof(permits) / sizeof(permits[0]); ++i) {
    AuthzExternalMsg binary_msg;
    EXPECT_TRUE(fetcher_->ParseMsg(
        permit + "{\"msgid\": 3, \"revision\": 0, " + permits[i].fields + "}}",
        kAuthzMsgPermit, &binary_msg))
        << permits[i].fields;
    EXPECT_EQ(permits[i].status, binary_msg.permit.status)
        << permits[i].fields;
    EXPECT_EQ(permits[i].ttl, binary_msg.permit.ttl) << permits[i].fields;
    // Without a credential field the token has no type and no data, so there is nothing to free in
    // this loop.
    EXPECT_EQ(kTokenUnknown, binary_msg.permit.token.type);
    EXPECT_EQ(NULL, binary_msg.permit.token.data);
  }

  AuthzExternalMsg binary_msg;
  ASSERT_TRUE(fetcher_->ParseMsg(
      permit + "{\"msgid\": 3, \"revision\": 0, \"status\": 0, \"ttl\": 240, " +
          "\"x509_proxy\": \"" + Base64(proxy_text) + "\"}}",
      kAuthzMsgPermit, &binary_msg));
  EXPECT_EQ(kAuthzOk, binary_msg.permit.status);
  EXPECT_EQ(240U, binary_msg.permit.ttl);
  EXPECT_EQ(kTokenX509, binary_msg.permit.token.type);
  // The size counts the decoded bytes, not the four base64 characters in the message.
  ASSERT_EQ(3U, binary_msg.permit.token.size);
  EXPECT_EQ(proxy_text,
            std::string(static_cast<char *>(binary_msg.permit.token.data), 3));
  // The parsed token belongs to the caller, who releases its bytes with free.
  free(binary_msg.permit.token.data);
  // None of the permits parsed with the shared fetcher may have put it into the fail state, odd
  // status and ttl values included.
  EXPECT_FALSE(fetcher_->fail_state_);
}


// Run under the address sanitizer, these also show that a replaced
// credential is freed.
TEST_F(T_AuthzFetch, ParseMsgTokens) {
  const std::string permit =
      std::string(kPermitPrefix) + "{\"msgid\": 3, \"revision\": 0, "
      "\"status\": 0, ";

  AuthzExternalMsg msg;
  // With both credentials in one message, the bearer token replaces the proxy.
  ASSERT_TRUE(fetcher_->ParseMsg(
      permit + "\"x509_proxy\": \"" + Base64("PEM") +
          "\", \"bearer_token\": \"abc.def\"}}",
      kAuthzMsgPermit, &msg));
  EXPECT_EQ(kTokenBearer, msg.permit.token.type);
  ASSERT_EQ(7U, msg.permit.token.size);
  EXPECT_EQ("abc.def",
            std::string(static_cast<char *>(msg.permit.token.data), 7));
  free(msg.permit.token.data);

  // An empty bearer token still replaces the proxy. The type is set while the data stays NULL with
  // size 0, so there is nothing to free.
  AuthzExternalMsg empty_bearer;
  ASSERT_TRUE(fetcher_->ParseMsg(
      permit + "\"x509_proxy\": \"" + Base64("PEM") +
          "\", \"bearer_token\": \"\"}}",
      kAuthzMsgPermit, &empty_bearer));
  EXPECT_EQ(kTokenBearer, empty_bearer.permit.token.type);
  EXPECT_EQ(0U, empty_bearer.permit.token.size);
  EXPECT_EQ(NULL, empty_bearer.permit.token.data);

  AuthzExternalMsg empty_x509;
  ASSERT_TRUE(fetcher_->ParseMsg(permit + "\"x509_proxy\": \"\"}}",
                                 kAuthzMsgPermit, &empty_x509));
  EXPECT_EQ(kTokenX509, empty_x509.permit.token.type);
  EXPECT_EQ(0U, empty_x509.permit.token.size);
  EXPECT_EQ(NULL, empty_x509.permit.token.data);
}


TEST_F(T_AuthzFetch, ParseMsgFailures) {
  const std::string secret = "s3cr3t-b34r3r";
  // Three ways to fail with a token in the text: JSON that is cut off, a permit without a status
  // and an unknown name for the outer field.
  const std::string texts[] = {
      std::string(kPermitPrefix) + "{\"msgid\": 3, \"revision\": 0, " +
          "\"bearer_token\": \"" + secret + "\"",
      std::string(kPermitPrefix) + "{\"msgid\": 3, \"revision\": 0, " +
          "\"bearer_token\": \"" + secret + "\"}}",
      "{\"kelvo_authz_v2\": {\"bearer_token\": \"" + secret + "\"}}",
  };
  for (unsigned i = 0; i < sizeof(texts) / sizeof(texts[0]); ++i) {
    LogCapture log;
    AuthzExternalFetcher fetcher("X", "/path/helper", "", NULL);
    AuthzExternalMsg msg;
    EXPECT_FALSE(fetcher.ParseMsg(texts[i], kAuthzMsgPermit, &msg));
    // The message may carry a credential, so the log has to name the helper but must not quote the
    // text.
    EXPECT_FALSE(log.Contains(secret)) << texts[i];
    EXPECT_TRUE(log.Contains("/path/helper")) << texts[i];
  }
}


TEST_F(T_AuthzFetch, Handshake) {
  pthread_t thread_handshake;
  // The helper's side needs a thread of its own, because the fetcher waits for the reply inside
  // Handshake.
  ASSERT_EQ(0, pthread_create(&thread_handshake, NULL, MainSendHandshake,
                              &helper_fds_));
  EXPECT_TRUE(fetcher_->Handshake());
  pthread_join(thread_handshake, NULL);

  AuthzExternalFetcher *fetcher =
      new AuthzExternalFetcher("X", "/no/such/file", "", &options_mgr_);
  // No thread is needed here: the program cannot be started, so the handshake fails before any
  // exchange.
  EXPECT_FALSE(fetcher->Handshake());
  delete fetcher;
}


TEST_F(T_AuthzFetch, HandshakeDebugLog) {
  const std::string reply = "{\"kelvo_authz_v1\":{\"msgid\":1,\"revision\":0}}";
  ScriptedReply script;
  script.fds = helper_fds_;
  script.reply = reply;
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, NULL, MainScripted, &script));
  EXPECT_TRUE(fetcher_->Handshake());
  pthread_join(thread, NULL);
  // Compared as a whole, which also fixes the order of the fields. There is no debug_log field
  // while no debug log file is set.
  EXPECT_EQ("{\"kelvo_authz_v1\":{\"msgid\":0,\"revision\":0,\"fqrn\":\"X\","
            "\"syslog_facility\":" + StringifyInt(GetLogSyslogFacility()) +
            ",\"syslog_level\":" + StringifyInt(GetLogSyslogLevel()) + "}}",
            script.request);

  const std::string debug_log =
      GetCurrentWorkingDirectory() + "/kelvo_ut_authz_debug.log";
  SetLogDebugFile(debug_log);
  // The script is used a second time on the same pipes; the thread overwrites the request stored
  // by the first round.
  ASSERT_EQ(0, pthread_create(&thread, NULL, MainScripted, &script));
  EXPECT_TRUE(fetcher_->Handshake());
  pthread_join(thread, NULL);
  // The debug log is a setting of the whole process, so it is turned off before the check and
  // before its file is removed.
  SetLogDebugFile("");
  unlink(debug_log.c_str());
  EXPECT_NE(std::string::npos,
            script.request.find(",\"debug_log\":\"" + debug_log + "\"}}"))
      << script.request;
}


TEST_F(T_AuthzFetch, Fetch) {
  pthread_t thread_auth;
  ASSERT_EQ(0, pthread_create(&thread_auth, NULL, MainOneAuth, &helper_fds_));
  AuthzToken token;
  unsigned ttl;
  // QueryInfo takes pid, uid, gid and membership in this order, so the request carries the uid 2
  // that MainOneAuth looks for.
  EXPECT_EQ(kAuthzOk,
            fetcher_->Fetch(AuthzFetcher::QueryInfo(1, 2, 3, "X"), &token,
                            &ttl));
  pthread_join(thread_auth, NULL);
  EXPECT_EQ(60U, ttl);
  EXPECT_EQ(kTokenX509, token.type);
  EXPECT_EQ(8192U, token.size);
  EXPECT_TRUE(token.data != NULL);
  free(token.data);
}


TEST_F(T_AuthzFetch, FetchTokens) {
  const std::string permit = std::string(kPermitPrefix) +
                             "{\"msgid\":3,\"revision\":0,";

  // A bearer permit hands the token over
  AuthzToken token;
  unsigned ttl = 0;
  std::string request;
  EXPECT_EQ(kAuthzOk,
            FetchWithReply(permit + "\"status\":0,\"bearer_token\":\"tok\"}}",
                           &token, &ttl, &request));
  // The membership is empty because "X" has no '%': the whole string counts as the schema and
  // nothing is left to send.
  EXPECT_EQ("{\"kelvo_authz_v1\":{\"msgid\":2,\"revision\":0,\"uid\":2,"
            "\"gid\":3,\"pid\":1,\"membership\":\"\"}}", request);
  EXPECT_EQ(120U, ttl);
  EXPECT_EQ(kTokenBearer, token.type);
  ASSERT_EQ(3U, token.size);
  EXPECT_EQ("tok", std::string(static_cast<char *>(token.data), 3));
  free(token.data);

  // A denial keeps the credential to itself (and frees it)
  AuthzToken denied;
  // The ttl of a denial is still passed on, here 9, while the type, data and size of the token
  // stay at their initial values.
  EXPECT_EQ(kAuthzNotMember,
            FetchWithReply(permit + "\"status\":3,\"ttl\":9,\"x509_proxy\":\"" +
                               Base64(std::string(100, 'C')) + "\"}}",
                           &denied, &ttl));
  EXPECT_EQ(9U, ttl);
  EXPECT_EQ(kTokenUnknown, denied.type);
  EXPECT_EQ(NULL, denied.data);
  EXPECT_EQ(0U, denied.size);
  // A denial is a regular answer, so the fetcher stays usable.
  EXPECT_FALSE(fetcher_->fail_state_);
}


TEST_F(T_AuthzFetch, OversizedFrame) {
  // The header announces 2 * 1024 * 1024 = 2097152 bytes, but only two follow. Recv has to refuse
  // the length before it tries to read the body.
  const uint32_t header[2] = {AuthzExternalFetcher::kProtocolVersion,
                              2 * 1024 * 1024};
  // The array has the same layout as the two separate integers in WriteFrame. Both writes fit into
  // the pipe buffer, so no reader thread is needed.
  ASSERT_TRUE(SafeWrite(pipe_recv_[1], header, sizeof(header)));
  ASSERT_TRUE(SafeWrite(pipe_recv_[1], "{}", 2));
  // Without the limit the body read would end in a plain read failure
  close(pipe_recv_[1]);
  pipe_recv_[1] = -1;
  LogCapture log;
  std::string msg;
  EXPECT_FALSE(fetcher_->Recv(&msg));
  EXPECT_TRUE(log.Contains("2097152 bytes"));
  EXPECT_FALSE(log.Contains("read failure"));
  EXPECT_TRUE(fetcher_->fail_state_);
  EXPECT_TRUE(msg.empty());
}


TEST_F(T_AuthzFetch, FetchAfterFailure) {
  AuthzToken token;
  unsigned ttl = 0;
  // The reply is a valid ready message, but Fetch waits for a permit, so the mismatch alone causes
  // the failure.
  EXPECT_EQ(kAuthzNoHelper,
            FetchWithReply("{\"kelvo_authz_v1\":{\"msgid\":1,\"revision\":0}}",
                           &token, &ttl));
  EXPECT_TRUE(fetcher_->fail_state_);
  // A failed fetch also sets a ttl, the same 120 as for a permit without one.
  EXPECT_EQ(120U, ttl);

  LogCapture log;
  const uint64_t start = platform_monotonic_time();
  EXPECT_EQ(kAuthzNoHelper,
            fetcher_->Fetch(AuthzFetcher::QueryInfo(1, 2, 3, "X"), &token,
                            &ttl));
  // The fetcher holds back a new start only for some time after a failure. If the call returned
  // too late on a slow machine, a restart would be legitimate, so these two checks are skipped.
  if (platform_monotonic_time() <= start + 4) {
    EXPECT_FALSE(log.Contains("starting authz helper"));
    EXPECT_EQ(-1, fetcher_->pid_);
  }
  EXPECT_EQ(NULL, token.data);
}


TEST_F(T_AuthzFetch, HelperProgram) {
  const std::string search_path =
      CreateTempDir(GetCurrentWorkingDirectory() + "/kelvo_ut_authz_fetch");
  ASSERT_FALSE(search_path.empty());
  // The helper program is expected in the same directory as the test binary.
  const std::string helper =
      GetParentPath(platform_getexepath()) + "/authz_helper";
  ASSERT_TRUE(FileExists(helper)) << helper;
  // The fetcher looks in the search path for a name made from the schema: "test" from the
  // membership "test%m" leads to kelvo_test_helper.
  ASSERT_TRUE(SymlinkForced(helper, search_path + "/kelvo_test_helper"));

  SimpleOptionsParser options;
  options.set_taint_environment(false);
  // Options that start with KELVO_AUTHZ_ reach the helper without that prefix. KELVO_OTHER and the
  // bare KELVO_AUTHZ must not be passed on, and neither must the variable set directly in the
  // client's environment below.
  options.SetValue("KELVO_AUTHZ_TOKEN_DIR", "/tmp/x");
  options.SetValue("KELVO_AUTHZ_A", "1");
  options.SetValue("KELVO_OTHER", "no");
  options.SetValue("KELVO_AUTHZ", "no");
  setenv("KELVO_AUTHZ_FROM_CLIENT", "no", 1);

  AuthzExternalFetcher *fetcher =
      new AuthzExternalFetcher("X", "", search_path, &options);
  AuthzToken token;
  unsigned ttl = 0;
  EXPECT_EQ(kAuthzOk, fetcher->Fetch(AuthzFetcher::QueryInfo(
                                         getpid(), 0, 0, "test%m"),
                                     &token, &ttl));
  unsetenv("KELVO_AUTHZ_FROM_CLIENT");
  EXPECT_EQ(60U, ttl);
  EXPECT_EQ(search_path + "/kelvo_test_helper", fetcher->progname_);
  EXPECT_EQ(kTokenBearer, token.type);
  // The helper reports the variables it received as its bearer token: the two matching options,
  // and KELVO_AUTHZ_HELPER, which the test did not set.
  EXPECT_EQ("A=1;TOKEN_DIR=/tmp/x;KELVO_AUTHZ_HELPER=yes",
            std::string(static_cast<char *>(token.data), token.size));
  free(token.data);

  // The same helper answers the next query; it refuses other memberships
  const pid_t helper_pid = fetcher->pid_;
  AuthzToken denied;
  // The schema is still "test", so the query goes to the running helper and only the part after
  // '%' differs.
  EXPECT_EQ(kAuthzNotMember,
            fetcher->Fetch(AuthzFetcher::QueryInfo(getpid(), 0, 0, "test%n"),
                           &denied, &ttl));
  EXPECT_EQ(helper_pid, fetcher->pid_);
  EXPECT_EQ(NULL, denied.data);

  // The quit message ends the helper right away
  const uint64_t start = platform_monotonic_time();
  delete fetcher;
  // In ExecHelperSlow, where no message can be sent, the same delete takes at least 4.
  EXPECT_LE(platform_monotonic_time() - start, 2U);
  EXPECT_FALSE(ProcessExists(helper_pid));
  RemoveTree(search_path);
}


TEST_F(T_AuthzFetch, InvalidSchema) {
  struct StripCase {
    std::string membership;
    std::string schema;
    std::string pure;
  };
  // The split is at the first '%'; a later one stays in the second part, as in "/a/b%c". Without a
  // '%' the whole string is the schema.
  const StripCase strip_cases[] = {
      {"x509%/a/b%c", "x509", "/a/b%c"},
      {"plain", "plain", ""},
      {"%m", "", "m"},
      {"s%", "s", ""},
  };
  for (unsigned i = 0; i < sizeof(strip_cases) / sizeof(strip_cases[0]); ++i) {
    std::string schema, pure;
    AuthzExternalFetcher::StripAuthzSchema(strip_cases[i].membership, &schema,
                                           &pure);
    EXPECT_EQ(strip_cases[i].schema, schema) << strip_cases[i].membership;
    EXPECT_EQ(strip_cases[i].pure, pure) << strip_cases[i].membership;
  }

  AuthzExternalFetcher finder("X", "", "/search", NULL);
  EXPECT_EQ("/search/kelvo_x509_helper", finder.FindHelper("x509%/a/b%c"));

  // The schema becomes part of a file name, so one with a slash or a space is refused. In "../x%m"
  // that is the part "../x".
  const std::string memberships[] = {"../x", "a/b", "../x%m", "a b%m"};
  for (unsigned i = 0; i < sizeof(memberships) / sizeof(memberships[0]); ++i) {
    LogCapture log;
    AuthzExternalFetcher fetcher("X", "", "/search", NULL);
    AuthzToken token;
    unsigned ttl = 0;
    EXPECT_EQ(kAuthzNoHelper,
              fetcher.Fetch(AuthzFetcher::QueryInfo(1, 2, 3, memberships[i]),
                            &token, &ttl))
        << memberships[i];
    // The refusal has to come before any attempt to start a program, which the unset pid_
    // confirms.
    EXPECT_FALSE(log.Contains("starting authz helper")) << memberships[i];
    EXPECT_TRUE(log.Contains("invalid authz schema")) << memberships[i];
    EXPECT_EQ(-1, fetcher.pid_);
    EXPECT_TRUE(fetcher.fail_state_);
  }
}
