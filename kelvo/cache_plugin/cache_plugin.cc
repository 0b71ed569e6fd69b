/*
 * Serves the cache protocol from one I/O thread, which polls a control pipe, a listening socket
 * and the client connections. HandleRequest receives a frame and picks a handler by message type;
 * the handler calls a cache operation such as Pread or CommitTxn and sends the reply. A user calls
 * Listen, then ProcessRequests, and ends with Terminate or WaitFor. Because handlers run one after
 * another on that thread, they use sessions_ and txn_ids_ without a lock. Around the cache
 * operations, SessionCtx keeps the requesting session in thread-local storage.
 */
#include "kelvo/cache_plugin/cache_plugin.h"

#include <alloca.h>
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "kelvo/murmur.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/file_lock.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"

SessionCtx *SessionCtx::instance_ = NULL;

// Creation takes no lock, so the first call has to happen before several threads can race for it.
// The key is created with TlsDestructor, which frees the block of a thread that exits.
SessionCtx *SessionCtx::GetInstance() {
  if (instance_ == NULL) {
    instance_ = new SessionCtx();
    const int retval =
        pthread_key_create(&instance_->thread_local_storage_, TlsDestructor);
    assert(retval == 0);
  }
  return instance_;
}

void SessionCtx::CleanupInstance() {
  delete instance_;
  instance_ = NULL;
}

SessionCtx::SessionCtx() {
  lock_tls_blocks_ =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  const int retval = pthread_mutex_init(lock_tls_blocks_, NULL);
  assert(retval == 0);
}

SessionCtx::~SessionCtx() {
  // Deleting a pthread key does not run the destructors of threads that are still alive, so their
  // blocks are freed here through the list. No thread may use its session context from this point
  // on.
  pthread_mutex_lock(lock_tls_blocks_);
  for (unsigned i = 0; i < tls_blocks_.size(); ++i) delete tls_blocks_[i];
  tls_blocks_.clear();
  pthread_mutex_unlock(lock_tls_blocks_);
  pthread_mutex_destroy(lock_tls_blocks_);
  free(lock_tls_blocks_);
  const int retval = pthread_key_delete(thread_local_storage_);
  assert(retval == 0);
}

// Runs at the exit of a thread that has a block. Taking the block off the list keeps the
// SessionCtx destructor from freeing it a second time. The instance must still exist, since the
// list and its lock belong to it.
void SessionCtx::TlsDestructor(void *data) {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(data);
  delete tls;
  assert(instance_);
  pthread_mutex_lock(instance_->lock_tls_blocks_);
  std::vector<ThreadLocalStorage *> *blocks = &instance_->tls_blocks_;
  blocks->erase(std::remove(blocks->begin(), blocks->end(), tls),
                blocks->end());
  pthread_mutex_unlock(instance_->lock_tls_blocks_);
}

// The first call on a thread allocates its block and registers it; later calls overwrite the same
// block. Only the list is shared between threads, so only the push needs the lock. The block
// stores the two string pointers as they are, so the strings have to stay alive until Unset or the
// next Set.
void SessionCtx::Set(uint64_t id, char *reponame, char *client_instance) {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  if (tls == NULL) {
    tls = new ThreadLocalStorage(id, reponame, client_instance);
    const int retval = pthread_setspecific(thread_local_storage_, tls);
    assert(retval == 0);
    pthread_mutex_lock(lock_tls_blocks_);
    tls_blocks_.push_back(tls);
    pthread_mutex_unlock(lock_tls_blocks_);
  } else {
    tls->id = id;
    tls->reponame = reponame;
    tls->client_instance = client_instance;
    tls->is_set = true;
  }
}

// Clears the block but keeps it allocated, so that the next request on this thread can reuse it. A
// thread that never called Set has nothing to clear.
void SessionCtx::Unset() {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  if (tls == NULL) return;
  tls->id = 0;
  tls->reponame = NULL;
  tls->client_instance = NULL;
  tls->is_set = false;
}

// Without a current session the outputs become 0 and NULL. NULL strings can also come with a set
// session, when the id is unknown or the client gave no instance name; IsSet tells the two apart.
void SessionCtx::Get(uint64_t *id, char **reponame, char **client_instance) {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  if ((tls == NULL) || !tls->is_set) {
    *id = 0;
    *reponame = NULL;
    *client_instance = NULL;
    return;
  }
  *id = tls->id;
  *reponame = tls->reponame;
  *client_instance = tls->client_instance;
}

bool SessionCtx::IsSet() {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  return (tls != NULL) && tls->is_set;
}

//------------------------------------------------------------------------------

namespace {

// Used for log lines only. The default branch also covers numbers outside the enum, which can
// arrive as a status from a cache operation.
const char *Status2Text(kelvo::EnumStatus status) {
  switch (status) {
    case kelvo::STATUS_UNKNOWN: return "unknown cache protocol error";
    case kelvo::STATUS_OK: return "OK";
    case kelvo::STATUS_NOSUPPORT:
      return "operation not implemented by cache plugin";
    case kelvo::STATUS_FORBIDDEN: return "cache plugin denied the operation";
    case kelvo::STATUS_NOSPACE: return "no space in cache";
    case kelvo::STATUS_NOENTRY: return "object not found in cache";
    case kelvo::STATUS_MALFORMED: return "malformed cache protocol message";
    case kelvo::STATUS_IOERR: return "I/O error";
    case kelvo::STATUS_CORRUPTED: return "corrupted data detected";
    case kelvo::STATUS_TIMEOUT: return "multipart request timed out";
    case kelvo::STATUS_BADCOUNT:
      return "invalid attempt to set negative reference count";
    case kelvo::STATUS_OUTOFBOUNDS: return "out of bounds";
    case kelvo::STATUS_PARTIAL:
      return "cache could not be cleaned up to the given limit";
    default: return "unexpected cache protocol error";
  }
}

// An attachment of size 0 is left off the frame, so a read of zero bytes is answered by the
// message alone. The result of SendFrame is not looked at: a broken connection shows up when the
// I/O thread next receives from it.
void SendReply(google::protobuf::MessageLite *msg, CacheTransport *transport,
               void *attachment = NULL, uint32_t att_size = 0) {
  CacheTransport::Frame frame(msg);
  if (att_size > 0) frame.set_attachment(attachment, att_size);
  transport->SendFrame(&frame);
}

}  // anonymous namespace

// Splits a name of the form "repo:instance". For example, "data.repo:mount1" gives reponame
// "data.repo" and client_instance "mount1", while plain "data.repo" leaves client_instance NULL.
// The full text stays in name for the logs. The strings come from strdup and are released with
// free by whatever removes the session from sessions_, which is HandleQuit or the plugin's
// destructor.
CachePlugin::SessionInfo::SessionInfo(uint64_t id, const std::string &name)
    : id(id), name(name), reponame(NULL), client_instance(NULL) {
  const std::vector<std::string> pieces = SplitString(name, ':');
  reponame = strdup(pieces[0].c_str());
  if (pieces.size() >= 2) client_instance = strdup(pieces[1].c_str());
}

// Makes the session current for the lifetime of the guard. An unknown session id is still set, but
// with NULL names. The names belong to the entry in sessions_; they stay valid because a quit is
// handled on the same thread and so cannot run during another handler.
CachePlugin::SessionCtxGuard::SessionCtxGuard(uint64_t session_id,
                                              CachePlugin *plugin) {
  SessionCtx *session_ctx = SessionCtx::GetInstance();
  assert(session_ctx);
  char *reponame = NULL;
  char *client_instance = NULL;
  const std::map<uint64_t, SessionInfo>::const_iterator iter =
      plugin->sessions_.find(session_id);
  if (iter != plugin->sessions_.end()) {
    reponame = iter->second.reponame;
    client_instance = iter->second.client_instance;
  }
  session_ctx->Set(session_id, reponame, client_instance);
}

CachePlugin::SessionCtxGuard::~SessionCtxGuard() {
  SessionCtx::GetInstance()->Unset();
}

// Listing ids start at 1 because HandleList takes a listing id of 0 as the request to begin a new
// listing.
CachePlugin::CachePlugin(uint64_t capabilities)
    : max_object_size_(kDefaultMaxObjectSize),
      is_local_(false),
      capabilities_(capabilities),
      fd_socket_(-1),
      fd_socket_lock_(-1),
      running_(0),
      num_workers_(0),
      num_inlimbo_clients_(0),
      next_session_id_(0),
      next_txn_id_(0),
      next_lst_id_(1) {
  txn_ids_.Init(128, UniqueRequest(), HashUniqueRequest);
  MakePipe(pipe_ctrl_);
  // The session context is created before any thread can ask for it.
  SessionCtx::GetInstance();
}

CachePlugin::~CachePlugin() {
  // Comes first because the I/O thread polls the pipe and the socket that are closed below.
  Terminate();
  ClosePipe(pipe_ctrl_);
  if (fd_socket_ >= 0) close(fd_socket_);
  // The lock is given up after the socket is closed, so that the next plugin to get the lock does
  // not meet a socket that is still open here.
  if (fd_socket_lock_ >= 0) UnlockFile(fd_socket_lock_);
  // Sessions whose client went away without a quit are still recorded.
  for (std::map<uint64_t, SessionInfo>::iterator i = sessions_.begin(),
                                                 i_end = sessions_.end();
       i != i_end; ++i) {
    free(i->second.reponame);
    free(i->second.client_instance);
  }
}

// Packs the two ids into 16 bytes without gaps, so that equal requests give equal hashes whatever
// padding the struct may have.
uint32_t CachePlugin::HashUniqueRequest(const UniqueRequest &req) {
  unsigned char key[2 * sizeof(int64_t)];
  memcpy(key, &req.session_id, sizeof(int64_t));
  memcpy(key + sizeof(int64_t), &req.req_id, sizeof(int64_t));
  return MurmurHash2(key, sizeof(key), 0x07387a4f);
}

// Writes one byte to the pipe whose descriptor number the starting process left in the
// environment. Without that variable nobody waits for the byte, and the call does nothing.
void CachePlugin::NotifySupervisor(char signal) {
  const char *pipe_ready = getenv(CacheTransport::kEnvReadyNotifyFd);
  if (pipe_ready == NULL) return;
  const int fd_pipe_ready = static_cast<int>(String2Uint64(pipe_ready));
  WritePipe(fd_pipe_ready, &signal, 1);
}

// Accepts "unix=<path>" and "tcp=<host>:<port>". When it returns false, a process waiting for the
// plugin has still been told the outcome: ready if another server already holds the endpoint,
// failure otherwise. Has to succeed before ProcessRequests, whose thread accepts clients on
// fd_socket_.
bool CachePlugin::Listen(const std::string &locator) {
  const std::vector<std::string> tokens = SplitString(locator, '=');
  if (tokens[0] == "unix") {
    if (tokens.size() < 2) {
      LogKelvo(kLogCache, kLogDebug | kLogSyslogErr, "invalid locator: %s",
               locator.c_str());
      NotifySupervisor(CacheTransport::kFailureNotification);
      return false;
    }
    const std::string lock_path = tokens[1] + ".lock";
    // The lock is taken before the socket is made, so two plugins started at the same time for one
    // path cannot both go on to create it. A result of -1 is an error, and -2 means that another
    // process holds the lock.
    fd_socket_lock_ = TryLockFile(lock_path);
    if (fd_socket_lock_ == -1) {
      LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
               "failed to acquire lock file %s (%d)", lock_path.c_str(),
               errno);
      NotifySupervisor(CacheTransport::kFailureNotification);
      return false;
    } else if (fd_socket_lock_ == -2) {
      fd_socket_lock_ = -1;
      // Another plugin serves this endpoint: the client can connect to it.
      NotifySupervisor(CacheTransport::kReadyNotification);
      if (getenv(CacheTransport::kEnvReadyNotifyFd) == NULL) {
        LogKelvo(kLogCache, kLogDebug | kLogStderr | kLogSyslogErr,
                 "failed to lock on %s, file is busy", lock_path.c_str());
      }
      return false;
    }
    fd_socket_ = MakeSocket(tokens[1], 0600);
    is_local_ = true;
  } else if (tokens[0] == "tcp") {
    std::vector<std::string> tcp_address;
    if (tokens.size() >= 2) tcp_address = SplitString(tokens[1], ':');
    if (tcp_address.size() != 2) {
      LogKelvo(kLogCache, kLogDebug | kLogSyslogErr, "invalid locator: %s",
               locator.c_str());
      NotifySupervisor(CacheTransport::kFailureNotification);
      return false;
    }
    // Clients are not authenticated: without a host the endpoint stays on
    // the loopback interface instead of listening on all of them.
    const std::string host =
        tcp_address[0].empty() ? "127.0.0.1" : tcp_address[0];
    fd_socket_ = MakeTcpEndpoint(
        host, static_cast<int>(String2Uint64(tcp_address[1])));
  } else {
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "unknown endpoint in locator: %s", locator.c_str());
    NotifySupervisor(CacheTransport::kFailureNotification);
    return false;
  }

  if (fd_socket_ < 0) {
    // Saved at once, because later calls, logging included, may overwrite errno.
    const int save_errno = errno;
    fd_socket_ = -1;
    is_local_ = false;
    // The address is already served by somebody else, so the waiting process is told to go ahead
    // and connect, as with a busy lock file.
    if (save_errno == EADDRINUSE) {
      NotifySupervisor(CacheTransport::kReadyNotification);
    } else {
      LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
               "failed to create endpoint %s (%d)", locator.c_str(),
               save_errno);
      NotifySupervisor(CacheTransport::kFailureNotification);
    }
    return false;
  }
  const int retval = listen(fd_socket_, 32);
  assert(retval == 0);
  return true;
}

void CachePlugin::ProcessRequests(unsigned num_workers) {
  num_workers_ = num_workers;
  const int retval =
      pthread_create(&thread_io_, NULL, MainProcessRequests, this);
  assert(retval == 0);
  // Clients may connect from here on. The socket has been listening since Listen, so a connection
  // made before the thread reaches poll waits in the backlog.
  NotifySupervisor(CacheTransport::kReadyNotification);
  int32_t expected = 0;
  // Set only after the thread exists, so that Terminate and WaitFor never join a thread that was
  // not created. The assertion stops a second ProcessRequests on a running plugin.
  const bool swapped = running_.compare_exchange_strong(expected, 1);
  assert(swapped);
}

// Swapping running_ from 1 to 0 lets a single caller do the join, and makes the call harmless
// before ProcessRequests or when repeated. The byte in the pipe wakes the thread, which otherwise
// sits in poll without a timeout.
void CachePlugin::Terminate() {
  int32_t expected = 1;
  if (running_.compare_exchange_strong(expected, 0)) {
    const char terminate = kSignalTerminate;
    WritePipe(pipe_ctrl_[1], &terminate, 1);
    pthread_join(thread_io_, NULL);
  }
}

// Blocks until the I/O thread ends by itself, which it does when the last client of a plugin
// started by a client has gone.
void CachePlugin::WaitFor() {
  // Marks the thread stopped as well, so that a later Terminate does not
  // join it a second time.
  int32_t expected = 1;
  if (running_.compare_exchange_strong(expected, 0))
    pthread_join(thread_io_, NULL);
}

// Only queues the wish. The detach messages are sent by the I/O thread, which owns the
// connections.
void CachePlugin::AskToDetach() {
  const char detach = kSignalDetach;
  WritePipe(pipe_ctrl_[1], &detach, 1);
}

// Slot 0 of watch_fds is the control pipe and slot 1 the listening socket; connections start at
// slot 2. Each round looks at the pipe first, then accepts at most one client, then serves one
// request from each connection that is ready.
void *CachePlugin::MainProcessRequests(void *data) {
  CachePlugin *plugin = reinterpret_cast<CachePlugin *>(data);

  struct sigaction sa_ignore, sa_old;
  memset(&sa_ignore, 0, sizeof(sa_ignore));
  sa_ignore.sa_handler = SIG_IGN;
  sigemptyset(&sa_ignore.sa_mask);
  // Writing to a client that has gone away would otherwise kill the process with SIGPIPE. The old
  // setting is restored when the loop ends.
  sigaction(SIGPIPE, &sa_ignore, &sa_old);

  std::vector<struct pollfd> watch_fds;
  struct pollfd watch_ctrl;
  watch_ctrl.fd = plugin->pipe_ctrl_[0];
  watch_ctrl.events = POLLIN | POLLPRI;
  watch_fds.push_back(watch_ctrl);
  struct pollfd watch_socket;
  watch_socket.fd = plugin->fd_socket_;
  watch_socket.events = POLLIN | POLLPRI;
  watch_fds.push_back(watch_socket);

  // A plugin started by a client stops with its last client. One started on its own keeps serving
  // without any.
  const bool started_by_client =
      getenv(CacheTransport::kEnvReadyNotifyFd) != NULL;
  bool terminated = false;
  while (!terminated) {
    for (unsigned i = 0; i < watch_fds.size(); ++i) watch_fds[i].revents = 0;
    const int retval = poll(&watch_fds[0], watch_fds.size(), -1);
    if (retval < 0) {
      if (errno == EINTR) continue;
      // Nobody could take an exception of this thread.
      LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
               "cache plugin connection failure (%d)", errno);
      abort();
    }

    if (watch_fds[0].revents) {
      char signal;
      ReadPipe(watch_fds[0].fd, &signal, 1);
      if (signal == kSignalDetach) {
        plugin->SendDetachRequests();
        // Connections that were ready in this round are not lost: poll reports them again for as
        // long as their data is unread.
        continue;
      }
      if (plugin->connections_.size() > 0) {
        LogKelvo(kLogCache, kLogDebug | kLogSyslogWarn,
                 "terminating external cache manager with pending "
                 "connections");
      }
      break;
    }

    if (watch_fds[1].revents) {
      const int fd_con = accept(watch_fds[1].fd, NULL, NULL);
      if (fd_con < 0) {
        LogKelvo(kLogCache, kLogDebug | kLogSyslogWarn,
                 "failed to establish connection (%d)", errno);
        continue;
      }
      struct pollfd watch_con;
      watch_con.fd = fd_con;
      watch_con.events = POLLIN | POLLPRI;
      // The new connection was not part of the last poll, so it must not look ready in the loop
      // below, where a receive could block the thread.
      watch_con.revents = 0;
      watch_fds.push_back(watch_con);
      plugin->connections_.insert(fd_con);
    }

    bool closed_connection = false;
    // There is no increment in the loop header because erasing moves the next entry into the freed
    // slot. If slot 2 of 2, 3 and 4 is closed, the old slot 3 becomes slot 2 and is looked at
    // next.
    for (unsigned i = 2; i < watch_fds.size();) {
      if (watch_fds[i].revents) {
        if (!plugin->HandleRequest(watch_fds[i].fd)) {
          close(watch_fds[i].fd);
          plugin->connections_.erase(watch_fds[i].fd);
          watch_fds.erase(watch_fds.begin() + i);
          closed_connection = true;
          continue;
        }
      }
      i++;
    }
    // Checked only after a connection closed, so a freshly started plugin does not stop before its
    // first client arrives. Clients counted through HandleIoctl keep the plugin alive while they
    // have no connection, for instance between letting go of one and opening the next.
    if (closed_connection && started_by_client &&
        plugin->connections_.empty() &&
        (plugin->num_inlimbo_clients_ == 0)) {
      LogKelvo(kLogCache, kLogDebug | kLogSyslog,
               "stopping cache plugin, no more active clients");
      terminated = true;
    }
  }

  // Reached with connections still open when the stop came through the pipe. Running store
  // transactions are forgotten here without a call to AbortTxn.
  for (unsigned i = 2; i < watch_fds.size(); ++i) close(watch_fds[i].fd);
  plugin->connections_.clear();
  plugin->txn_ids_.Clear();
  sigaction(SIGPIPE, &sa_old, NULL);
  return NULL;
}

// Receives one frame and dispatches it. The return value tells the loop whether to keep the
// connection: false after a failed receive, a quit or an unknown message type. An error inside a
// handler goes to the client as a status and leaves the connection open.
bool CachePlugin::HandleRequest(int fd_con) {
  CacheTransport transport(fd_con, CacheTransport::kFlagSendIgnoreFailure);
  // The stack buffer takes an attachment of at most max_object_size_ bytes and is gone when this
  // call returns. WriteTxn gets a pointer into it and therefore has to be done with the data
  // before it returns.
  unsigned char *buffer =
      reinterpret_cast<unsigned char *>(alloca(max_object_size_));
  CacheTransport::Frame frame_recv;
  frame_recv.set_attachment(buffer, max_object_size_);
  if (!transport.RecvFrame(&frame_recv)) {
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "failed to receive request from connection (%d)", errno);
    return false;
  }
  google::protobuf::MessageLite *msg_typed = frame_recv.GetMsgTyped();
  const std::string type = msg_typed->GetTypeName();
  // The casts are unchecked, so in each branch the type name and the cast type have to agree.
  if (type == "kelvo.MsgHandshake") {
    HandleHandshake(reinterpret_cast<kelvo::MsgHandshake *>(msg_typed),
                    &transport);
  } else if (type == "kelvo.MsgQuit") {
    HandleQuit(reinterpret_cast<kelvo::MsgQuit *>(msg_typed));
    return false;
  } else if (type == "kelvo.MsgIoctl") {
    HandleIoctl(reinterpret_cast<kelvo::MsgIoctl *>(msg_typed));
  } else if (type == "kelvo.MsgRefcountReq") {
    HandleRefcount(reinterpret_cast<kelvo::MsgRefcountReq *>(msg_typed),
                   &transport);
  } else if (type == "kelvo.MsgObjectInfoReq") {
    HandleObjectInfo(reinterpret_cast<kelvo::MsgObjectInfoReq *>(msg_typed),
                     &transport);
  } else if (type == "kelvo.MsgReadReq") {
    HandleRead(reinterpret_cast<kelvo::MsgReadReq *>(msg_typed), &transport);
  } else if (type == "kelvo.MsgStoreReq") {
    HandleStore(reinterpret_cast<kelvo::MsgStoreReq *>(msg_typed),
                &frame_recv, &transport);
  } else if (type == "kelvo.MsgStoreAbortReq") {
    HandleStoreAbort(reinterpret_cast<kelvo::MsgStoreAbortReq *>(msg_typed),
                     &transport);
  } else if (type == "kelvo.MsgInfoReq") {
    HandleInfo(reinterpret_cast<kelvo::MsgInfoReq *>(msg_typed), &transport);
  } else if (type == "kelvo.MsgShrinkReq") {
    HandleShrink(reinterpret_cast<kelvo::MsgShrinkReq *>(msg_typed),
                 &transport);
  } else if (type == "kelvo.MsgListReq") {
    HandleList(reinterpret_cast<kelvo::MsgListReq *>(msg_typed), &transport);
  } else if (type == "kelvo.MsgBreadcrumbStoreReq") {
    HandleBreadcrumbStore(
        reinterpret_cast<kelvo::MsgBreadcrumbStoreReq *>(msg_typed),
        &transport);
  } else if (type == "kelvo.MsgBreadcrumbLoadReq") {
    HandleBreadcrumbLoad(
        reinterpret_cast<kelvo::MsgBreadcrumbLoadReq *>(msg_typed),
        &transport);
  } else {
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "unexpected message from client: %s", type.c_str());
    return false;
  }
  return true;
}

void CachePlugin::HandleQuit(kelvo::MsgQuit *msg_req) {
  // A quit that names no known session only ends its connection.
  const std::map<uint64_t, SessionInfo>::iterator iter =
      sessions_.find(msg_req->session_id());
  if (iter == sessions_.end()) return;
  // The strings are freed before the entry goes, because erasing it drops the only record of them.
  free(iter->second.reponame);
  free(iter->second.client_instance);
  sessions_.erase(iter);
}

void CachePlugin::SendDetachRequests() {
  for (std::set<int>::const_iterator i = connections_.begin(),
                                     i_end = connections_.end();
       i != i_end; ++i) {
    // Sends without blocking, so that a client that does not read its socket cannot hold up the
    // I/O thread and with it the other clients.
    CacheTransport transport(*i, CacheTransport::kFlagSendIgnoreFailure |
                                     CacheTransport::kFlagSendNonBlocking);
    kelvo::MsgDetach msg_detach;
    CacheTransport::Frame frame_send(&msg_detach);
    transport.SendFrame(&frame_send);
  }
}

// Gives a usable text for the log even when the id is unknown, for example when a client sends a
// request without a handshake.
std::string CachePlugin::SessionName(uint64_t session_id) {
  const std::map<uint64_t, SessionInfo>::const_iterator iter =
      sessions_.find(session_id);
  if (iter == sessions_.end())
    return "unidentified client (" + StringifyInt(session_id) + ")";
  return iter->second.name;
}

void CachePlugin::LogSessionInfo(uint64_t session_id,
                                 const std::string &msg) {
  LogKelvo(kLogCache, kLogDebug | kLogSyslog, "session '%s': %s",
           SessionName(session_id).c_str(), msg.c_str());
}

// Logs both the numeric status and its text. It only reports; setting the status in the reply
// remains the handler's job.
void CachePlugin::LogSessionError(uint64_t session_id,
                                  kelvo::EnumStatus status,
                                  const std::string &msg) {
  LogKelvo(kLogCache, kLogDebug | kLogSyslogErr, "session '%s': %s (%d - %s)",
           SessionName(session_id).c_str(), msg.c_str(), status,
           Status2Text(status));
}

//------------------------------------------------------------------------------
// Request handlers, all on the I/O thread.

bool CachePlugin::ParseObjectId(uint64_t session_id,
                                const kelvo::MsgHash &msg_hash,
                                shash::Any *id) {
  // On failure the error is already logged here. The caller still has to answer with
  // STATUS_MALFORMED, because the client waits for a reply under its request id.
  if (CacheTransport::ParseMsgHash(msg_hash, id)) return true;
  LogSessionError(session_id, kelvo::STATUS_MALFORMED,
                  "malformed hash received from client");
  return false;
}

void CachePlugin::HandleHandshake(kelvo::MsgHandshake *msg_req,
                                  CacheTransport *transport) {
  // The id is drawn first because a client without a name is called after it.
  const uint64_t session_id = NextSessionId();
  const std::string name =
      msg_req->has_name()
          ? msg_req->name()
          : "anonymous client (" + StringifyInt(session_id) + ")";
  sessions_[session_id] = SessionInfo(session_id, name);

  kelvo::MsgHandshakeAck msg_ack;
  msg_ack.set_status(kelvo::STATUS_OK);
  msg_ack.set_name(name_);
  msg_ack.set_protocol_version(kPbProtocolVersion);
  msg_ack.set_session_id(session_id);
  // The client has to cut stored objects into parts of exactly this size, since HandleStore
  // refuses a shorter part unless it is the last.
  msg_ack.set_max_object_size(max_object_size_);
  msg_ack.set_capabilities(capabilities_);
  // A pid means something only on the same machine, so it is sent for a unix socket and left out
  // for tcp.
  if (is_local_) msg_ack.set_pid(getpid());
  SendReply(&msg_ack, transport);
}

// There is no reply, so a refused change shows up in the log alone.
void CachePlugin::HandleIoctl(kelvo::MsgIoctl *msg_req) {
  if (!msg_req->has_conncnt_change_by()) return;
  const int32_t change_by = msg_req->conncnt_change_by();
  // Keeps the counter from dropping below zero: with one absent client, a change of -2 is refused
  // because 2 is greater than 1. Widening to 64 bits before the negation matters for the smallest
  // 32-bit value, which has no positive counterpart in 32 bits.
  if ((change_by < 0) &&
      (static_cast<uint64_t>(-static_cast<int64_t>(change_by)) >
       num_inlimbo_clients_)) {
    LogSessionError(msg_req->session_id(), kelvo::STATUS_MALFORMED,
                    "invalid request to drop connection counter below zero");
    return;
  }
  if (change_by > 0) {
    LogSessionInfo(msg_req->session_id(), "lock session beyond lifetime");
  } else {
    LogSessionInfo(msg_req->session_id(), "release session lock");
  }
  num_inlimbo_clients_ += change_by;
}

void CachePlugin::HandleRefcount(kelvo::MsgRefcountReq *msg_req,
                                 CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  kelvo::MsgRefcountReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  shash::Any object_id;
  if (!ParseObjectId(msg_req->session_id(), msg_req->object_id(),
                     &object_id)) {
    msg_reply.set_status(kelvo::STATUS_MALFORMED);
  } else {
    const kelvo::EnumStatus status =
        ChangeRefcount(object_id, msg_req->change_by());
    msg_reply.set_status(status);
    // A missing object is an ordinary cache miss. It goes to the client in the status but not into
    // the error log.
    if ((status != kelvo::STATUS_OK) && (status != kelvo::STATUS_NOENTRY)) {
      LogSessionError(msg_req->session_id(), status,
                      "failed to open/close object " + object_id.ToString());
    }
  }
  SendReply(&msg_reply, transport);
}

void CachePlugin::HandleObjectInfo(kelvo::MsgObjectInfoReq *msg_req,
                                   CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  kelvo::MsgObjectInfoReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  shash::Any object_id;
  if (!ParseObjectId(msg_req->session_id(), msg_req->object_id(),
                     &object_id)) {
    msg_reply.set_status(kelvo::STATUS_MALFORMED);
  } else {
    ObjectInfo info;
    const kelvo::EnumStatus status = GetObjectInfo(object_id, &info);
    msg_reply.set_status(status);
    // Type and size are filled in on success only, so a client must look at the status before
    // reading them.
    if (status == kelvo::STATUS_OK) {
      msg_reply.set_object_type(info.object_type);
      msg_reply.set_size(info.size);
    } else if (status != kelvo::STATUS_NOENTRY) {
      LogSessionError(msg_req->session_id(), status,
                      "failed retrieving object details");
    }
  }
  SendReply(&msg_reply, transport);
}

void CachePlugin::HandleRead(kelvo::MsgReadReq *msg_req,
                             CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  kelvo::MsgReadReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  shash::Any object_id;
  const bool retval =
      CacheTransport::ParseMsgHash(msg_req->object_id(), &object_id);
  // The size limit is checked before the size is used for alloca, as the value comes straight from
  // the client and would otherwise decide how much stack is taken. An oversized read is reported
  // under the same log text as a bad hash.
  if (!retval || (msg_req->size() > max_object_size_)) {
    LogSessionError(msg_req->session_id(), kelvo::STATUS_MALFORMED,
                    "malformed hash received from client");
    msg_reply.set_status(kelvo::STATUS_MALFORMED);
    SendReply(&msg_reply, transport);
    return;
  }
  // In and out value: Pread receives the wanted length and returns the length read, which may be
  // shorter, as at the end of an object.
  uint32_t size = msg_req->size();
  unsigned char *buffer = reinterpret_cast<unsigned char *>(alloca(size));
  const kelvo::EnumStatus status =
      Pread(object_id, msg_req->offset(), &size, buffer);
  msg_reply.set_status(status);
  if (status == kelvo::STATUS_OK) {
    // A larger length would mean that Pread wrote past the buffer.
    assert(size <= msg_req->size());
    SendReply(&msg_reply, transport, buffer, size);
    return;
  }
  LogSessionError(msg_req->session_id(), status, "failed to read from object");
  SendReply(&msg_reply, transport);
}

// Takes one part of an object. Part 1 starts a transaction and records it under session and
// request id, later parts look it up there, and the last part commits it. A small object can do
// all of this in a single request that is both part 1 and last part.
void CachePlugin::HandleStore(kelvo::MsgStoreReq *msg_req,
                              CacheTransport::Frame *frame,
                              CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  kelvo::MsgStoreReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  msg_reply.set_part_nr(msg_req->part_nr());
  shash::Any object_id;
  const bool retval =
      CacheTransport::ParseMsgHash(msg_req->object_id(), &object_id);
  // Each part but the last must be exactly full. With a max_object_size_ of 4096, an object of
  // 10000 bytes arrives as parts of 4096, 4096 and 1808 bytes.
  if (!retval || (frame->att_size() > max_object_size_) ||
      ((frame->att_size() < max_object_size_) && !msg_req->last_part())) {
    LogSessionError(msg_req->session_id(), kelvo::STATUS_MALFORMED,
                    "malformed hash or bad object size received from client");
    msg_reply.set_status(kelvo::STATUS_MALFORMED);
    SendReply(&msg_reply, transport);
    return;
  }

  // Request ids are chosen by each client on its own, so two clients may use the same one. The
  // session id keeps their transactions apart.
  const UniqueRequest uniq_req(msg_req->session_id(), msg_req->req_id());
  uint64_t txn_id = 0;
  kelvo::EnumStatus status = kelvo::STATUS_OK;
  if (msg_req->part_nr() == 1) {
    // A second part 1 under the same ids would replace the recorded transaction id, and nothing
    // could reach the first transaction any more.
    if (txn_ids_.Contains(uniq_req)) {
      LogSessionError(msg_req->session_id(), kelvo::STATUS_MALFORMED,
                      "invalid attempt to restart running transaction");
      msg_reply.set_status(kelvo::STATUS_MALFORMED);
      SendReply(&msg_reply, transport);
      return;
    }
    txn_id = NextTxnId();
    ObjectInfo info;
    info.id = object_id;
    if (msg_req->has_expected_size()) info.size = msg_req->expected_size();
    if (msg_req->has_object_type()) info.object_type = msg_req->object_type();
    if (msg_req->has_description())
      info.description = msg_req->description();
    status = StartTxn(object_id, txn_id, info);
    if (status != kelvo::STATUS_OK) {
      LogSessionError(msg_req->session_id(), status,
                      "failed to start transaction");
      msg_reply.set_status(status);
      SendReply(&msg_reply, transport);
      return;
    }
    // Recorded only after StartTxn succeeded. If the start fails there is no entry, and further
    // parts or an abort for this request are answered as malformed.
    txn_ids_.Insert(uniq_req, txn_id);
  } else {
    if (!txn_ids_.Lookup(uniq_req, &txn_id)) {
      LogSessionError(msg_req->session_id(), kelvo::STATUS_MALFORMED,
                      "invalid transaction received from client");
      msg_reply.set_status(kelvo::STATUS_MALFORMED);
      SendReply(&msg_reply, transport);
      return;
    }
  }

  // An empty last part is allowed and goes straight to the commit, which is how an empty object is
  // stored.
  if (frame->att_size() > 0) {
    status = WriteTxn(txn_id, reinterpret_cast<unsigned char *>(
                                  frame->attachment()),
                      frame->att_size());
    if (status != kelvo::STATUS_OK) {
      LogSessionError(msg_req->session_id(), status, "failure writing object");
      msg_reply.set_status(status);
      SendReply(&msg_reply, transport);
      // The entry stays in txn_ids_ after a failed write, so that the client can still send an
      // abort for the same request id.
      return;
    }
  }

  if (msg_req->last_part()) {
    status = CommitTxn(txn_id);
    if (status != kelvo::STATUS_OK) {
      LogSessionError(msg_req->session_id(), status,
                      "failure committing object");
    }
    // Erased even if the commit failed, so an abort sent afterwards no longer finds the
    // transaction and is answered as malformed.
    txn_ids_.Erase(uniq_req);
    msg_reply.set_status(status);
  } else {
    msg_reply.set_status(kelvo::STATUS_OK);
  }
  SendReply(&msg_reply, transport);
}

void CachePlugin::HandleStoreAbort(kelvo::MsgStoreAbortReq *msg_req,
                                   CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  kelvo::MsgStoreReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  // An abort concerns the whole object, so it carries part number 0, which the client's RpcJob for
  // an abort expects.
  msg_reply.set_part_nr(0);
  const UniqueRequest uniq_req(msg_req->session_id(), msg_req->req_id());
  uint64_t txn_id;
  if (txn_ids_.Lookup(uniq_req, &txn_id)) {
    const kelvo::EnumStatus status = AbortTxn(txn_id);
    msg_reply.set_status(status);
    if (status != kelvo::STATUS_OK) {
      LogSessionError(msg_req->session_id(), status,
                      "failed to abort transaction");
    }
    // The entry goes whatever AbortTxn returned, so an abort cannot be retried, but the request id
    // becomes free for a new part 1.
    txn_ids_.Erase(uniq_req);
  } else {
    LogSessionError(msg_req->session_id(), kelvo::STATUS_MALFORMED,
                    "malformed transaction id received from client");
    msg_reply.set_status(kelvo::STATUS_MALFORMED);
  }
  SendReply(&msg_reply, transport);
}

void CachePlugin::HandleInfo(kelvo::MsgInfoReq *msg_req,
                             CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  Info info;
  const kelvo::EnumStatus status = GetInfo(&info);
  if (status != kelvo::STATUS_OK) {
    LogSessionError(msg_req->session_id(), status,
                    "failed to query cache status");
  }
  kelvo::MsgInfoReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  msg_reply.set_size_bytes(info.size_bytes);
  msg_reply.set_used_bytes(info.used_bytes);
  msg_reply.set_pinned_bytes(info.pinned_bytes);
  msg_reply.set_no_shrink(info.no_shrink);
  // The figures are sent even when GetInfo failed. They are then whatever info holds at that
  // point, and the client has to go by the status.
  msg_reply.set_status(status);
  SendReply(&msg_reply, transport);
}

void CachePlugin::HandleShrink(kelvo::MsgShrinkReq *msg_req,
                               CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  uint64_t used_bytes = 0;
  const kelvo::EnumStatus status = Shrink(msg_req->shrink_to(), &used_bytes);
  // A partial result means that the cache could not shrink to the limit, for instance because
  // objects are in use. The client learns this from the status and used_bytes, so it is not logged
  // as an error.
  if ((status != kelvo::STATUS_OK) && (status != kelvo::STATUS_PARTIAL))
    LogSessionError(msg_req->session_id(), status, "failed to cleanup cache");
  kelvo::MsgShrinkReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  msg_reply.set_used_bytes(used_bytes);
  msg_reply.set_status(status);
  SendReply(&msg_reply, transport);
}

// Returns one chunk of a listing. A listing id of 0 begins a listing, and the id in the reply has
// to be sent with the next request to go on from there. This repeats until a reply has
// is_last_part set.
void CachePlugin::HandleList(kelvo::MsgListReq *msg_req,
                             CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  kelvo::MsgListReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  uint64_t listing_id = msg_req->listing_id();
  msg_reply.set_listing_id(listing_id);
  // Preset for the early return below: a listing that could not begin has no further parts. The
  // branches at the end overwrite it.
  msg_reply.set_is_last_part(true);

  kelvo::EnumStatus status;
  if (listing_id == 0) {
    listing_id = NextLstId();
    status = ListingBegin(listing_id, msg_req->object_type());
    if (status != kelvo::STATUS_OK) {
      LogSessionError(msg_req->session_id(), status,
                      "failed to start enumeration of objects");
      msg_reply.set_status(status);
      SendReply(&msg_reply, transport);
      return;
    }
    msg_reply.set_listing_id(listing_id);
  }
  assert(listing_id != 0);

  ObjectInfo item;
  unsigned total_size = 0;
  while ((status = ListingNext(listing_id, &item)) == kelvo::STATUS_OK) {
    kelvo::MsgListRecord *msg_list_record = msg_reply.add_list_record();
    CacheTransport::FillMsgHash(item.id, msg_list_record->mutable_hash());
    msg_list_record->set_pinned(item.pinned);
    msg_list_record->set_description(item.description);
    // The fixed amount per record covers the hash and the framing.
    total_size += item.description.length() + 80;
    // Checked after the record was added, so a chunk may exceed kListingSize by one record, and
    // even a record with a huge description gets through instead of stalling the listing.
    if (total_size > kListingSize) break;
  }
  // STATUS_OUTOFBOUNDS from ListingNext is the normal end of the enumeration, so the client sees
  // it as OK. This is also where the listing is closed.
  if (status == kelvo::STATUS_OUTOFBOUNDS) {
    ListingEnd(listing_id);
    msg_reply.set_is_last_part(true);
    msg_reply.set_status(kelvo::STATUS_OK);
  } else if (status == kelvo::STATUS_OK) {
    msg_reply.set_is_last_part(false);
    msg_reply.set_status(kelvo::STATUS_OK);
  } else {
    LogSessionError(msg_req->session_id(), status,
                    "failed enumerate objects");
    msg_reply.set_is_last_part(false);
    msg_reply.set_status(status);
  }
  SendReply(&msg_reply, transport);
}

void CachePlugin::HandleBreadcrumbStore(kelvo::MsgBreadcrumbStoreReq *msg_req,
                                        CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  kelvo::MsgBreadcrumbReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  manifest::Breadcrumb breadcrumb;
  // Fills the hash directly in the breadcrumb. On failure nothing is stored, and the reply carries
  // the malformed status.
  if (!ParseObjectId(msg_req->session_id(), msg_req->breadcrumb().hash(),
                     &breadcrumb.catalog_hash)) {
    msg_reply.set_status(kelvo::STATUS_MALFORMED);
    SendReply(&msg_reply, transport);
    return;
  }
  breadcrumb.timestamp = msg_req->breadcrumb().timestamp();
  // The revision is optional in the message, and 0 stands for a breadcrumb without one.
  breadcrumb.revision = msg_req->breadcrumb().has_revision()
                            ? msg_req->breadcrumb().revision()
                            : 0;
  // A breadcrumb that is not valid could never be handed out again: loading
  // it would end the plugin for every client.
  if (!breadcrumb.IsValid()) {
    LogSessionError(msg_req->session_id(), kelvo::STATUS_MALFORMED,
                    "invalid breadcrumb received from client");
    msg_reply.set_status(kelvo::STATUS_MALFORMED);
    SendReply(&msg_reply, transport);
    return;
  }
  const kelvo::EnumStatus status =
      StoreBreadcrumb(msg_req->breadcrumb().fqrn(), breadcrumb);
  msg_reply.set_status(status);
  SendReply(&msg_reply, transport);
}

// Status and breadcrumb travel in one reply: the breadcrumb is filled in only if one was found, so
// the client has to check the status first. Failures are not logged here.
void CachePlugin::HandleBreadcrumbLoad(kelvo::MsgBreadcrumbLoadReq *msg_req,
                                       CacheTransport *transport) {
  SessionCtxGuard session_guard(msg_req->session_id(), this);
  kelvo::MsgBreadcrumbReply msg_reply;
  msg_reply.set_req_id(msg_req->req_id());
  manifest::Breadcrumb breadcrumb;
  const kelvo::EnumStatus status =
      LoadBreadcrumb(msg_req->fqrn(), &breadcrumb);
  msg_reply.set_status(status);
  if (status == kelvo::STATUS_OK) {
    // Holds as long as LoadBreadcrumb returns OK only for breadcrumbs that are valid. An
    // implementation that finds none has to return another status, not OK with an empty
    // breadcrumb.
    assert(breadcrumb.IsValid());
    kelvo::MsgBreadcrumb *msg_breadcrumb = msg_reply.mutable_breadcrumb();
    msg_breadcrumb->set_fqrn(msg_req->fqrn());
    CacheTransport::FillMsgHash(breadcrumb.catalog_hash,
                                msg_breadcrumb->mutable_hash());
    msg_breadcrumb->set_timestamp(breadcrumb.timestamp);
    msg_breadcrumb->set_revision(breadcrumb.revision);
  }
  SendReply(&msg_reply, transport);
}
