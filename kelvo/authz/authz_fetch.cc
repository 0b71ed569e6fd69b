/*
 * Asks an external helper process whether the process behind a request belongs to a membership,
 * and collects the credential that comes with the answer. Under lock_, Fetch starts a helper if
 * none is connected (FindHelper, ExecHelper, Handshake), then sends one verify request and waits
 * for one permit reply. Messages are JSON in a frame of version and length, carried over two
 * pipes. A failure to start, talk or parse ends in EnterFailState, which drops the helper and
 * holds back queries until next_start_ has passed; the next Fetch then starts over.
 */
#include "kelvo/authz/authz_fetch.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvo/json.h"
#include "kelvo/json_document.h"
#include "kelvo/options.h"
#include "kelvo/sanitizer.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace {

// The signals whose handlers the watchdog installs; a helper gets them
// back in their default state.
const int kResetSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,  SIGABRT,
                             SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV, SIGUSR2,
                             SIGTERM, SIGXCPU, SIGXFSZ};

// Reads until nbyte bytes arrived, the stream ended or an error other
// than EINTR occurred.
ssize_t ReadFully(int fd, void *buf, size_t nbyte) {
  // A result below nbyte means that the stream ended early, so callers compare it with the size
  // they asked for.
  size_t total = 0;
  while (total < nbyte) {
    const ssize_t n =
        read(fd, static_cast<char *>(buf) + total, nbyte - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(total);
}

}  // anonymous namespace

const uint32_t AuthzExternalFetcher::kProtocolVersion;
const uint32_t AuthzExternalFetcher::kMaxMsgSize;

// Starts no process yet: fd_send_ at -1 makes the first Fetch do so.
AuthzExternalFetcher::AuthzExternalFetcher(const std::string &fqrn,
                                           const std::string &progname,
                                           const std::string &search_path,
                                           OptionsManager *options_manager)
    : fqrn_(fqrn),
      progname_(progname),
      search_path_(search_path),
      fd_send_(-1),
      fd_recv_(-1),
      pid_(-1),
      fail_state_(false),
      next_start_(0),
      options_manager_(options_manager) {
  InitLock();
}

// Talks over descriptors that are already connected: Fetch finds fd_send_ set and skips launch and
// handshake. The fetcher closes both descriptors itself, but with pid_ at -1 it waits for no
// process.
AuthzExternalFetcher::AuthzExternalFetcher(const std::string &fqrn,
                                           const int fd_send,
                                           const int fd_recv)
    : fqrn_(fqrn),
      fd_send_(fd_send),
      fd_recv_(fd_recv),
      pid_(-1),
      fail_state_(false),
      next_start_(0),
      options_manager_(NULL) {
  InitLock();
}

void AuthzExternalFetcher::InitLock() {
  const int retval = pthread_mutex_init(&lock_, NULL);
  assert(retval == 0);
}

// Does not take lock_, so no Fetch may still be running.
AuthzExternalFetcher::~AuthzExternalFetcher() {
  // The helper may be gone already; a failed quit changes nothing here.
  if ((fd_send_ >= 0) && !fail_state_) {
    const std::string quit = "{\"kelvo_authz_v1\":{\"msgid\":" +
                             StringifyInt(kAuthzMsgQuit) +
                             ",\"revision\":0}}";
    Send(quit);
  }
  // If the quit failed, Send has already been through here by way of EnterFailState, and this
  // second call finds nothing left to close or reap.
  ReapHelper();
  const int retval = pthread_mutex_destroy(&lock_);
  assert(retval == 0);
}

// Splits at the first '%': "a%b%c" gives schema "a" and membership "b%c". Without a '%' the whole
// string is the schema and the membership is empty.
void AuthzExternalFetcher::StripAuthzSchema(const std::string &membership,
                                            std::string *schema,
                                            std::string *pure_membership) {
  assert(schema != NULL);
  assert(pure_membership != NULL);
  const std::string::size_type pos = membership.find('%');
  *schema = membership.substr(0, pos);
  if (pos == std::string::npos)
    pure_membership->clear();
  else
    *pure_membership = membership.substr(pos + 1);
}

// The schema becomes part of a path that gets executed, so it has to pass the sanitizer first; an
// empty result means it did not. With search path "/opt" and schema "x509" the result is
// "/opt/kelvo_x509_helper". A missing file is only logged: the path is returned all the same and
// ExecHelper reports the failed exec.
std::string AuthzExternalFetcher::FindHelper(const std::string &membership) {
  std::string schema;
  std::string pure_membership;
  StripAuthzSchema(membership, &schema, &pure_membership);
  sanitizer::AuthzSchemaSanitizer sanitizer;
  if (!sanitizer.IsValid(schema)) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr, "invalid authz schema: %s",
             schema.c_str());
    return "";
  }
  const std::string exe_path = search_path_ + "/kelvo_" + schema + "_helper";
  if (!FileExists(exe_path)) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr, "authz helper %s missing",
             exe_path.c_str());
  }
  return exe_path;
}

// Forks and executes progname_ with its standard input and output connected to two pipes. Returns
// true once the exec has succeeded, which says nothing yet about the helper speaking the protocol;
// Handshake finds that out.
bool AuthzExternalFetcher::ExecHelper() {
  int pipe_send[2];
  int pipe_recv[2];
  MakePipe(pipe_send);
  MakePipe(pipe_recv);
  // Carries the errno of a failed exec back; closed by a successful one.
  int pipe_errno[2];
  const int retval_pipe = pipe2(pipe_errno, O_CLOEXEC);
  assert(retval_pipe == 0);

  // Everything the child needs is prepared here: between fork and exec it
  // may only use async-signal-safe calls.
  std::vector<std::string> env_strings;
  if (options_manager_ != NULL) {
    env_strings =
        options_manager_->GetEnvironmentSubset("KELVO_AUTHZ_", true);
  }
  env_strings.push_back("KELVO_AUTHZ_HELPER=yes");
  // The pointers are taken after the last push_back, as a growing vector would move its strings.
  // execve replaces the whole environment, so the helper sees these entries and no others.
  std::vector<char *> envp;
  for (unsigned i = 0; i < env_strings.size(); ++i)
    envp.push_back(const_cast<char *>(env_strings[i].c_str()));
  envp.push_back(NULL);
  std::vector<char *> argv;
  argv.push_back(const_cast<char *>(progname_.c_str()));
  argv.push_back(NULL);

  std::vector<int> open_fds;
  // Listed before the fork because opendir and the vector may allocate memory. Left out are 0 and
  // 1, which become the helper's pipes, the directory's own descriptor, which closedir ends, and
  // the write end of pipe_errno, which the child needs until exec.
  DIR *dirp = opendir("/proc/self/fd");
  assert(dirp);
  const int dir_fd = dirfd(dirp);
  struct dirent *dirent;
  while ((dirent = readdir(dirp)) != NULL) {
    const std::string name(dirent->d_name);
    uint64_t fd;
    if (!String2Uint64Parse(name, &fd)) continue;
    if ((fd < 2) || (static_cast<int>(fd) == dir_fd)) continue;
    if (static_cast<int>(fd) == pipe_errno[1]) continue;
    open_fds.push_back(static_cast<int>(fd));
  }
  closedir(dirp);

  LogKelvo(kLogAuthz, kLogDebug | kLogSyslog, "starting authz helper %s",
           progname_.c_str());

  const pid_t pid = fork();
  assert(pid >= 0);
  if (pid == 0) {
    // Child
    int child_errno = 0;
    // Must come before the closing loop: the original pipe ends are in open_fds too, and only
    // their duplicates at 0 and 1 are to survive.
    if (dup2(pipe_send[0], 0) != 0 || dup2(pipe_recv[1], 1) != 1) {
      child_errno = errno;
    } else {
      for (unsigned i = 0; i < open_fds.size(); ++i) close(open_fds[i]);
      // execve resets caught signals by itself but leaves ignored ones ignored; SIG_DFL covers
      // both.
      struct sigaction sa;
      memset(&sa, 0, sizeof(sa));
      sa.sa_handler = SIG_DFL;
      for (unsigned i = 0; i < sizeof(kResetSignals) / sizeof(int); ++i)
        sigaction(kResetSignals[i], &sa, NULL);
      execve(argv[0], &argv[0], &envp[0]);
      child_errno = errno;
    }
    // Reached only when dup2 or execve failed, as a successful execve does not return.
    ssize_t ignored = write(pipe_errno[1], &child_errno, sizeof(child_errno));
    (void)ignored;
    // Unlike exit, _exit runs no exit handlers and flushes no stdio buffers inherited from the
    // parent.
    _exit(1);
  }

  // Parent
  close(pipe_errno[1]);
  // While the parent held the write end of pipe_recv, it would never see the end of the stream
  // after the helper died.
  close(pipe_send[0]);
  close(pipe_recv[1]);
  // Writing to a helper that has gone now fails with EPIPE instead of ending this process.
  signal(SIGPIPE, SIG_IGN);
  // Stored before the outcome of the exec is known, so that EnterFailState below can close the
  // pipes and reap the child.
  pid_ = pid;
  fd_send_ = pipe_send[1];
  fd_recv_ = pipe_recv[0];

  int child_errno = 0;
  // Blocks until the child has either executed or given up. A successful exec closes the last
  // write end and the read returns 0 bytes; a failed one delivers a whole int.
  const ssize_t nbytes =
      ReadFully(pipe_errno[0], &child_errno, sizeof(child_errno));
  close(pipe_errno[0]);
  if (nbytes == static_cast<ssize_t>(sizeof(child_errno))) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "failed to start authz helper %s (%d)", progname_.c_str(),
             child_errno);
    EnterFailState();
    return false;
  }
  return true;
}

// Builds the frame in one buffer: 4 bytes of version, 4 bytes of length, then the JSON, so a
// message of 20 bytes makes a frame of 28. The numbers are in the machine's own byte order, which
// both ends share as processes on one host. On false the fail state has been entered already and
// callers just return.
bool AuthzExternalFetcher::Send(const std::string &msg) {
  const uint32_t version = kProtocolVersion;
  const uint32_t length = static_cast<uint32_t>(msg.length());
  std::string frame(8 + msg.length(), '\0');
  memcpy(&frame[0], &version, sizeof(version));
  memcpy(&frame[4], &length, sizeof(length));
  if (!msg.empty()) memcpy(&frame[8], msg.data(), msg.length());
  if (!SafeWrite(fd_send_, frame.data(), frame.length())) {
    EnterFailState();
    return false;
  }
  return true;
}

// Reads one frame in the layout that Send writes. After a failure the position in the stream is
// unknown, so the helper is dropped rather than read from again.
bool AuthzExternalFetcher::Recv(std::string *msg) {
  assert(msg != NULL);
  msg->clear();
  uint32_t version;
  if (ReadFully(fd_recv_, &version, sizeof(version)) !=
      static_cast<ssize_t>(sizeof(version))) {
    EnterFailState();
    return false;
  }
  if (version != kProtocolVersion) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "authz helper uses unknown protocol version %u", version);
    EnterFailState();
    return false;
  }
  uint32_t length;
  if (ReadFully(fd_recv_, &length, sizeof(length)) !=
      static_cast<ssize_t>(sizeof(length))) {
    EnterFailState();
    return false;
  }
  // Checked before the buffer is resized: the number comes from the other process and 32 bits
  // could ask for almost 4 GiB.
  if (length > kMaxMsgSize) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "authz helper %s announces a message of %u bytes, limit is %u",
             progname_.c_str(), length, kMaxMsgSize);
    EnterFailState();
    return false;
  }

  msg->resize(length);
  uint32_t nbytes = 0;
  // Each read asks for at most kReadChunk bytes and continues where the last one stopped. The end
  // of the stream counts as a failure, since more bytes were announced. A length of 0 skips the
  // loop and yields an empty message.
  while (nbytes < length) {
    const uint32_t remaining = length - nbytes;
    const size_t chunk = (remaining < kReadChunk) ? remaining : kReadChunk;
    const ssize_t n = read(fd_recv_, &(*msg)[nbytes], chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
               "read failure from authz helper %s", progname_.c_str());
      msg->clear();
      EnterFailState();
      return false;
    }
    nbytes += static_cast<uint32_t>(n);
  }
  return true;
}

// Checks the parts common to all replies, then leaves those of a permit to ParsePermit. Each
// rejection enters the fail state, so a caller that gets false has no helper any more.
bool AuthzExternalFetcher::ParseMsg(const std::string &json_msg,
                                    const AuthzExternalMsgIds expected_msgid,
                                    AuthzExternalMsg *binary_msg) {
  assert(binary_msg != NULL);
  const char *helper = progname_.c_str();
  const unsigned nbytes = static_cast<unsigned>(json_msg.length());

  UniquePtr<JsonDocument> json_document(JsonDocument::Create(json_msg));
  if (!json_document.IsValid()) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "invalid json from authz helper %s (%u bytes)", helper, nbytes);
    EnterFailState();
    return false;
  }

  JSON *json_authz = JsonDocument::SearchInObject(
      json_document->root(), "kelvo_authz_v1", JSON_OBJECT);
  if (json_authz == NULL) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "\"kelvo_authz_v1\" not found in json from authz helper %s "
             "(%u bytes)", helper, nbytes);
    EnterFailState();
    return false;
  }

  int msgid;
  if (!JsonDocument::GetFromJSON<int>(json_authz, "msgid", &msgid)) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "\"msgid\" not found in json from authz helper %s", helper);
    EnterFailState();
    return false;
  }
  // The range is checked on the int, before the cast to the enum; kAuthzMsgInvalid itself is
  // already out of range.
  if ((msgid < 0) || (msgid >= kAuthzMsgInvalid)) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "invalid \"msgid\" in json from authz helper %s: %d", helper,
             msgid);
    EnterFailState();
    return false;
  }
  binary_msg->msgid = static_cast<AuthzExternalMsgIds>(msgid);
  // Requests and replies alternate, so a valid but different id means that the two sides are out
  // of step.
  if (binary_msg->msgid != expected_msgid) {
    EnterFailState();
    return false;
  }

  int revision;
  if (!JsonDocument::GetFromJSON<int>(json_authz, "revision", &revision)) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "\"revision\" not found in json from authz helper %s", helper);
    EnterFailState();
    return false;
  }
  if (revision < 0) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "invalid \"revision\" in json from authz helper %s: %d", helper,
             revision);
    EnterFailState();
    return false;
  }
  binary_msg->protocol_revision = revision;

  if (binary_msg->msgid == kAuthzMsgPermit) {
    if (!ParsePermit(json_authz, binary_msg)) {
      EnterFailState();
      return false;
    }
  }
  return true;
}

// Leaves the fail state to ParseMsg. Only a missing status or broken Base64 makes it return false,
// and at both points no token bytes have been allocated, so the caller has nothing to free.
bool AuthzExternalFetcher::ParsePermit(const JSON *json_authz,
                                       AuthzExternalMsg *binary_msg) {
  const char *helper = progname_.c_str();
  int status;
  if (!JsonDocument::GetFromJSON<int>(json_authz, "status", &status)) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "\"status\" not found in json from authz helper %s", helper);
    return false;
  }
  // kAuthzUnknown is the last enumerator with value 5: 0 to 5 are taken over, while 7 or -1 turn
  // into kAuthzUnknown.
  binary_msg->permit.status = ((status >= 0) && (status <= kAuthzUnknown))
                                  ? static_cast<AuthzStatus>(status)
                                  : kAuthzUnknown;

  // A missing ttl gives kDefaultTtl and a negative one kMinTtl. The sign is tested before the
  // cast, which would turn -5 into 4294967291.
  int ttl;
  if (!JsonDocument::GetFromJSON<int>(json_authz, "ttl", &ttl)) {
    binary_msg->permit.ttl = kDefaultTtl;
  } else {
    binary_msg->permit.ttl = (ttl < 0) ? kMinTtl : static_cast<uint32_t>(ttl);
  }

  // From here on data is either NULL or malloc'ed, so the free() in the bearer branch works with
  // or without a proxy before it.
  AuthzToken *token = &binary_msg->permit.token;
  token->data = NULL;
  token->size = 0;
  bool has_token = false;
  std::string x509_proxy;
  if (JsonDocument::GetFromJSON<std::string>(json_authz, "x509_proxy",
                                             &x509_proxy)) {
    std::string proxy;
    if (!Debase64(x509_proxy, &proxy)) {
      LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
               "invalid Base64 in 'x509_proxy' from authz helper %s", helper);
      return false;
    }
    token->type = kTokenX509;
    token->size = static_cast<uint32_t>(proxy.size());
    if (token->size > 0) {
      token->data = smalloc(token->size);
      memcpy(token->data, proxy.data(), token->size);
    }
    has_token = true;
  }

  std::string bearer_token;
  if (JsonDocument::GetFromJSON<std::string>(json_authz, "bearer_token",
                                             &bearer_token)) {
    // A bearer token wins over an X.509 credential of the same message
    free(token->data);
    token->data = NULL;
    token->size = 0;
    token->type = kTokenBearer;
    // An empty string still makes this a bearer token, with NULL data and size 0;
    // AuthzAttachment::ConfigureBearer refuses such a token.
    if (bearer_token.empty()) {
      LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
               "bearer_token was in returned JSON from Authz helper, but of "
               "size 0 from authz helper %s", helper);
    } else {
      token->size = static_cast<uint32_t>(bearer_token.size());
      token->data = smalloc(token->size);
      memcpy(token->data, bearer_token.data(), token->size);
    }
    has_token = true;
  }

  // Logged but accepted: the status stands on its own, and the token simply carries no bytes.
  if (!has_token) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
             "No auth token found in returned JSON from Authz helper %s",
             helper);
  }
  return true;
}

// Has to be the first exchange with a new helper: introduces the repository name and the log
// settings and expects a ready message back. A false result means that the helper has already been
// dropped.
bool AuthzExternalFetcher::Handshake() {
  std::string msg = "{\"kelvo_authz_v1\":{\"msgid\":" +
                    StringifyInt(kAuthzMsgHandshake) + ",\"revision\":0," +
                    "\"fqrn\":\"" + JsonDocument::EscapeString(fqrn_) +
                    "\",\"syslog_facility\":" +
                    StringifyInt(GetLogSyslogFacility()) +
                    ",\"syslog_level\":" + StringifyInt(GetLogSyslogLevel());
  const std::string debug_log = GetLogDebugFile();
  if (!debug_log.empty()) {
    msg += ",\"debug_log\":\"" + JsonDocument::EscapeString(debug_log) + "\"";
  }
  // Closes both objects only now, because the optional debug_log member belongs inside the inner
  // one.
  msg += "}}";
  if (!Send(msg)) return false;

  std::string reply;
  if (!Recv(&reply)) return false;
  AuthzExternalMsg binary_msg;
  return ParseMsg(reply, kAuthzMsgReady, &binary_msg);
}

// Holds lock_ from request to reply, so one query is under way at a time and a reply cannot reach
// the wrong caller. *ttl is set on each path, to kDefaultTtl unless a permit was parsed;
// *authz_token is written only for kAuthzOk.
AuthzStatus AuthzExternalFetcher::Fetch(const QueryInfo &query_info,
                                        AuthzToken *authz_token,
                                        unsigned *ttl) {
  assert(authz_token != NULL);
  assert(ttl != NULL);
  *ttl = kDefaultTtl;

  MutexLockGuard lock_guard(&lock_);
  if (fail_state_) {
    // With next_start_ at 100, a query at second 100 is still turned away and one at 101 tries a
    // new helper.
    const uint64_t now = platform_monotonic_time();
    if (now <= next_start_) {
      LogKelvo(kLogAuthz, kLogDebug, "authz helper %s in fail state",
               progname_.c_str());
      return kAuthzNoHelper;
    }
    fail_state_ = false;
  }

  if (fd_send_ < 0) {
    // A name once found is kept for later launches, so the schema of the first accepted membership
    // settles which helper runs.
    if (progname_.empty()) progname_ = FindHelper(query_info.membership);
    if (progname_.empty()) {
      EnterFailState();
      return kAuthzNoHelper;
    }
    if (!ExecHelper()) return kAuthzNoHelper;
    if (!Handshake()) return kAuthzNoHelper;
  }
  assert((fd_send_ >= 0) && (fd_recv_ >= 0));

  std::string schema;
  std::string pure_membership;
  StripAuthzSchema(query_info.membership, &schema, &pure_membership);
  // Base64 leaves no quote or backslash in the membership, so it needs no escaping inside the JSON
  // string.
  const std::string msg =
      "{\"kelvo_authz_v1\":{\"msgid\":" + StringifyInt(kAuthzMsgVerify) +
      ",\"revision\":0,\"uid\":" + StringifyInt(query_info.uid) +
      ",\"gid\":" + StringifyInt(query_info.gid) +
      ",\"pid\":" + StringifyInt(query_info.pid) + ",\"membership\":\"" +
      Base64(pure_membership) + "\"}}";
  if (!Send(msg)) return kAuthzNoHelper;

  std::string reply;
  if (!Recv(&reply)) return kAuthzNoHelper;
  AuthzExternalMsg binary_msg;
  if (!ParseMsg(reply, kAuthzMsgPermit, &binary_msg)) return kAuthzNoHelper;

  *ttl = binary_msg.permit.ttl;
  // AuthzToken has no destructor, so the plain assignment hands the malloc'ed bytes to the caller,
  // who must free them.
  if (binary_msg.permit.status == kAuthzOk) {
    *authz_token = binary_msg.permit.token;
  } else {
    // A denial hands nothing over, not even a credential that came with it
    free(binary_msg.permit.token.data);
  }
  return binary_msg.permit.status;
}

// May be entered with a helper that is running, has died or was never started; ReapHelper copes
// with each.
void AuthzExternalFetcher::EnterFailState() {
  LogKelvo(kLogAuthz, kLogDebug | kLogSyslogErr,
           "authz helper %s enters fail state, no more authorization",
           progname_.c_str());
  ReapHelper();
  fail_state_ = true;
  // Taken after ReapHelper, which can itself wait for about kChildTimeout, so the pause is not
  // shortened by that wait.
  next_start_ = platform_monotonic_time() + kChildTimeout;
}

// Closes the pipes first, so a helper waiting for input sees the end of its stream and can exit by
// itself. Then polls for its exit and kills it once the deadline has passed. Fetch holds lock_
// meanwhile, so other queries wait too.
void AuthzExternalFetcher::ReapHelper() {
  if (fd_send_ >= 0) {
    close(fd_send_);
    fd_send_ = -1;
  }
  if (fd_recv_ >= 0) {
    close(fd_recv_);
    fd_recv_ = -1;
  }
  // Also guards the calls below: waitpid with -1 would collect any child of this process, and kill
  // with -1 would signal every process it may reach.
  if (pid_ <= 0) return;

  const uint64_t deadline = platform_monotonic_time() + kChildTimeout;
  int status;
  while (true) {
    const pid_t retval = waitpid(pid_, &status, WNOHANG);
    if (retval == pid_) break;
    if (retval < 0 && errno != EINTR) break;  // not our child (any more)
    if (platform_monotonic_time() > deadline) {
      LogKelvo(kLogAuthz, kLogDebug | kLogSyslogWarn,
               "authz helper %s unresponsive, killing", progname_.c_str());
      if (kill(pid_, SIGKILL) == 0) {
        // SIGKILL cannot be caught, so a blocking wait is acceptable here; it is repeated only
        // when a signal interrupts it.
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
      } else {
        waitpid(pid_, &status, WNOHANG);
      }
      break;
    }
    SafeSleepMs(10);
  }
  // Marks the process as collected, since the system may give its number to another one.
  pid_ = -1;
}
