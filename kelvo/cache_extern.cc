/*
 * Talks to a cache plugin, a separate process reached over a socket, and offers its objects
 * through the cache manager interface. Create performs the handshake that fixes session,
 * capabilities and part size, and must succeed before other requests. Requests are built as
 * messages, wrapped in an RpcJob and passed to CallRemotely, which reads the reply itself until
 * Spawn, and afterwards waits for the MainRead thread to match it by request id and part number.
 * The local descriptor table only maps small integers to hashes, while the plugin keeps a
 * reference count per object that opens and closes adjust. Separate locks cover the table, sending
 * and the list of waiting requests.
 */
#include "kelvo/cache_extern.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <map>
#include <memory>
#include <set>

#include "kelvo/quota.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"
#include "kelvo/util/wait_signal.h"

// Marks a free slot in the descriptor table. The methods that take a descriptor compare against it
// to answer -EBADF, so no real object may be opened under this value.
const shash::Any ExternalCacheManager::kInvalidHandle;

// Gives the received message its concrete type without checking that type. This holds only after
// CallRemotely returned true, because that call has compared the type name with reply_type()
// first. The assert then confirms that the answer belongs to this request.
template <class T>
T *ExternalCacheManager::RpcJob::Reply() {
  T *m = reinterpret_cast<T *>(frame_recv_.GetMsgTyped());
  assert(m->req_id() == req_id_);
  return m;
}
kelvo::MsgRefcountReply *ExternalCacheManager::RpcJob::msg_refcount_reply() {
  return Reply<kelvo::MsgRefcountReply>();
}
kelvo::MsgObjectInfoReply *
ExternalCacheManager::RpcJob::msg_object_info_reply() {
  return Reply<kelvo::MsgObjectInfoReply>();
}
kelvo::MsgReadReply *ExternalCacheManager::RpcJob::msg_read_reply() {
  return Reply<kelvo::MsgReadReply>();
}
// The parts of one transaction share a request id, so the id alone does not tell their replies
// apart and the part number is checked too. The reply to an abort request is read through this
// method as well.
kelvo::MsgStoreReply *ExternalCacheManager::RpcJob::msg_store_reply() {
  kelvo::MsgStoreReply *m = Reply<kelvo::MsgStoreReply>();
  assert(m->part_nr() == part_nr_);
  return m;
}
kelvo::MsgInfoReply *ExternalCacheManager::RpcJob::msg_info_reply() {
  return Reply<kelvo::MsgInfoReply>();
}
kelvo::MsgShrinkReply *ExternalCacheManager::RpcJob::msg_shrink_reply() {
  return Reply<kelvo::MsgShrinkReply>();
}
kelvo::MsgListReply *ExternalCacheManager::RpcJob::msg_list_reply() {
  return Reply<kelvo::MsgListReply>();
}
kelvo::MsgBreadcrumbReply *
ExternalCacheManager::RpcJob::msg_breadcrumb_reply() {
  return Reply<kelvo::MsgBreadcrumbReply>();
}

// Translates a plugin status into 0 or a negative errno. Several statuses share one value: a
// corrupted object and a timeout both come out as -EIO, so callers cannot separate them. A status
// unknown to this switch also becomes -EIO rather than success.
int ExternalCacheManager::Ack2Errno(kelvo::EnumStatus status) {
  switch (status) {
    case kelvo::STATUS_OK: return 0;
    case kelvo::STATUS_NOSUPPORT: return -EOPNOTSUPP;
    case kelvo::STATUS_FORBIDDEN: return -EPERM;
    case kelvo::STATUS_NOSPACE: return -ENOSPC;
    case kelvo::STATUS_NOENTRY: return -ENOENT;
    case kelvo::STATUS_MALFORMED: return -EINVAL;
    case kelvo::STATUS_IOERR: return -EIO;
    case kelvo::STATUS_CORRUPTED: return -EIO;
    case kelvo::STATUS_TIMEOUT: return -EIO;
    case kelvo::STATUS_BADCOUNT: return -EINVAL;
    case kelvo::STATUS_OUTOFBOUNDS: return -EINVAL;
    default: return -EIO;
  }
}

// Leaves the object incomplete: max_object_size_ is 0 until Create has read the handshake reply,
// and Flush divides by it. The session id of -1 tells the destructor that there is no session to
// quit. The descriptor now belongs to this object, which closes it on destruction.
ExternalCacheManager::ExternalCacheManager(int fd_connection,
                                           unsigned max_open_fds)
    : pid_plugin_(0),
      fd_table_(max_open_fds, ReadOnlyHandle(kInvalidHandle)),
      transport_(fd_connection),
      session_id_(-1),
      max_object_size_(0),
      spawned_(false),
      terminated_(false),
      next_request_id_(0),
      capabilities_(kelvo::CAP_NONE) {}

// The order matters. terminated_ is set first so that MainRead takes the failing receive as a
// normal end and not as a broken connection. The shutdown wakes that thread from its blocking
// receive, and the descriptor is closed only after the join, so the thread cannot read from a
// reused descriptor number.
ExternalCacheManager::~ExternalCacheManager() {
  terminated_ = true;
  if (session_id_ >= 0) SendQuit();
  shutdown(transport_.fd_connection(), SHUT_RDWR);
  if (spawned_) thread_read_.join();
  close(transport_.fd_connection());
}

// Sends without waiting for a reply. The send lock keeps the frame from mixing with one that
// another thread is sending over the same socket.
void ExternalCacheManager::SendQuit() {
  kelvo::MsgQuit msg_quit;
  msg_quit.set_session_id(session_id_);
  CacheTransport::Frame frame(&msg_quit);
  std::lock_guard<std::mutex> guard(lock_send_fd_);
  transport_.SendFrame(&frame);
}

// One-way message like the one in SendQuit, with no reply and no request id. DoSaveState sends +1
// and DoRestoreState sends -1, so over a complete reload the changes add up to 0.
void ExternalCacheManager::SendIoctl(int change_by) {
  kelvo::MsgIoctl msg_ioctl;
  msg_ioctl.set_session_id(session_id_);
  msg_ioctl.set_conncnt_change_by(change_by);
  CacheTransport::Frame frame(&msg_ioctl);
  std::lock_guard<std::mutex> guard(lock_send_fd_);
  transport_.SendFrame(&frame);
}

// The pointer must differ from the one already held, which is deleted before the new one is
// stored. MainRead uses quota_mgr_ without a lock, so the exchange belongs before Spawn.
bool ExternalCacheManager::AcquireQuotaManager(QuotaManager *quota_mgr) {
  assert(quota_mgr != NULL);
  delete quota_mgr_;
  quota_mgr_ = quota_mgr;
  return true;
}

// Accepts "unix=" followed by a socket path, or "tcp=" followed by host:port. Returns the
// connected descriptor, -EINVAL when the locator cannot be parsed, or -EIO when the connection
// fails. CreatePlugin depends on the difference: it gives up on the first error and starts the
// plugin on the second.
int ExternalCacheManager::ConnectLocator(const std::string &locator,
                                         bool print_error) {
  const std::vector<std::string> tokens = SplitString(locator, '=');
  int result = -1;
  if (tokens[0] == "unix") {
    if (tokens.size() < 2) return -EINVAL;
    result = ConnectSocket(tokens[1]);
  } else if (tokens[0] == "tcp") {
    if (tokens.size() < 2) return -EINVAL;
    const std::vector<std::string> tcp_address = SplitString(tokens[1], ':');
    if (tcp_address.size() != 2) return -EINVAL;
    uint64_t port;
    // The range is checked on the 64-bit value, before the cast to int: 65535 passes, 65536 is
    // refused.
    if (!String2Uint64Parse(tcp_address[1], &port) || (port > 65535))
      return -EINVAL;
    result = ConnectTcpEndpoint(tcp_address[0], static_cast<int>(port));
  } else {
    return -EINVAL;
  }
  if (result < 0) {
    if (print_error) {
      if (errno != 0) {
        LogKelvo(kLogCache, kLogDebug | kLogStderr,
                 "Failed to connect to socket: %s", strerror(errno));
      } else {
        LogKelvo(kLogCache, kLogDebug | kLogStderr,
                 "Failed to connect to socket (unknown error)");
      }
    }
    return -EIO;
  }
  LogKelvo(kLogCache, kLogDebug | kLogSyslog, "connected to cache plugin at %s",
           locator.c_str());
  return result;
}

// Tries to connect first and starts the plugin only if that fails, so an already running plugin is
// reused. The loop continues as long as SpawnPlugin reports a ready plugin; with an empty command
// line there is a single attempt. The caller owns the returned handle, which is never null, and
// has to ask IsValid() whether a connection exists.
ExternalCacheManager::PluginHandle *ExternalCacheManager::CreatePlugin(
    const std::string &locator, const std::vector<std::string> &cmd_line) {
  PluginHandle *plugin_handle = new PluginHandle();
  unsigned num_attempts = 0;
  bool try_again = false;
  do {
    num_attempts++;
    // The first attempt and the one right after the first start run without delay. From the third
    // on, a second passes between attempts, so a plugin that starts but cannot be reached is not
    // restarted in a tight loop.
    if (num_attempts > 2) usleep(1000 * 1000);
    // A failure of the first attempt is not printed, since it is the normal case when no plugin is
    // running yet.
    plugin_handle->fd_connection_ =
        ConnectLocator(locator, num_attempts > 1);
    if (plugin_handle->IsValid()) break;
    if (plugin_handle->fd_connection_ == -EINVAL) {
      LogKelvo(kLogCache, kLogDebug | kLogSyslog, "Invalid locator: %s",
               locator.c_str());
      plugin_handle->error_msg_ = "Invalid locator: " + locator;
      break;
    }
    if (num_attempts > 1) {
      LogKelvo(kLogCache, kLogDebug | kLogStderr,
               "Failed to connect to external cache manager: %d",
               plugin_handle->fd_connection_);
    }
    plugin_handle->error_msg_ = "Failed to connect to external cache manager";
    try_again = SpawnPlugin(cmd_line);
  } while (try_again);
  return plugin_handle;
}

// Starts the plugin and blocks until it reports through a pipe that it is ready. Returns true only
// if the ready byte arrived, which lets CreatePlugin connect again. An empty command line means
// there is nothing to start.
bool ExternalCacheManager::SpawnPlugin(
    const std::vector<std::string> &cmd_line) {
  if (cmd_line.empty()) return false;

  int pipe_ready[2];
  if (pipe(pipe_ready) != 0) return false;
  std::set<int> preserve_filedes;
  // The child needs the write end to report readiness, so it is exempted from the closing of
  // descriptors.
  preserve_filedes.insert(pipe_ready[1]);

  const int fd_null_read = open("/dev/null", O_RDONLY);
  const int fd_null_write = open("/dev/null", O_WRONLY);
  assert((fd_null_read >= 0) && (fd_null_write >= 0));
  std::map<int, int> map_fildes;
  // One source descriptor per target: stderr gets its own copy.
  const int fd_null_write2 = dup(fd_null_write);
  assert(fd_null_write2 >= 0);
  // The map goes from source descriptor to target and holds one target per key. Using
  // fd_null_write for both 1 and 2 would keep only the last entry.
  map_fildes[fd_null_read] = 0;
  map_fildes[fd_null_write] = 1;
  map_fildes[fd_null_write2] = 2;

  std::string joined;
  for (unsigned i = 0; i < cmd_line.size(); ++i)
    joined += (i > 0 ? " " : "") + cmd_line[i];
  pid_t child_pid;
  // The plugin learns the number of the pipe's write end from its environment, which it inherits
  // because clear_env is false below. The variable is removed again right after the start so that
  // later children do not inherit a stale number.
  int retval = setenv(CacheTransport::kEnvReadyNotifyFd,
                      std::to_string(pipe_ready[1]).c_str(), 1);
  assert(retval == 0);
  // With the double fork the plugin is not a direct child of this process, so nobody here has to
  // wait for its exit status.
  const bool status = ManagedExec(cmd_line, preserve_filedes, map_fildes,
                                  false /* drop_credentials */,
                                  false /* clear_env */,
                                  true /* double_fork */, &child_pid);
  unsetenv(CacheTransport::kEnvReadyNotifyFd);
  close(fd_null_read);
  close(fd_null_write);
  close(fd_null_write2);
  if (!status) {
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "failed to start cache plugin '%s'", joined.c_str());
    close(pipe_ready[0]);
    close(pipe_ready[1]);
    return false;
  }

  LogKelvo(kLogCache, kLogDebug | kLogSyslog,
           "started cache plugin '%s' (pid %d), waiting for it to become ready",
           joined.c_str(), child_pid);
  // Must happen before the read. As long as this process holds a write end itself, a plugin that
  // dies without a word would not produce end-of-file and the read would block forever.
  close(pipe_ready[1]);
  char buf;
  const ssize_t nbytes = SafeRead(pipe_ready[0], &buf, 1);
  close(pipe_ready[0]);
  // Three outcomes: the ready byte means success, another byte means the plugin runs but reports a
  // failure, and no byte means it closed the pipe or exited before reporting.
  if (nbytes == 1) {
    if (buf == CacheTransport::kReadyNotification) return true;
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "cache plugin failed to create an endpoint");
    return false;
  }
  LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
           "cache plugin did not start properly");
  return false;
}

// Performs the handshake and returns a manager owned by the caller, or null. The manager takes
// over fd_connection at once, so on failure the descriptor is already closed and the caller must
// not close it again. Spawn has to be called separately.
ExternalCacheManager *ExternalCacheManager::Create(int fd_connection,
                                                   unsigned max_open_fds,
                                                   const std::string &ident) {
  std::unique_ptr<ExternalCacheManager> cache_mgr(
      new ExternalCacheManager(fd_connection, max_open_fds));

  kelvo::MsgHandshake msg_handshake;
  msg_handshake.set_protocol_version(kPbProtocolVersion);
  msg_handshake.set_name(ident);
  CacheTransport::Frame frame_send(&msg_handshake);
  cache_mgr->transport_.SendFrame(&frame_send);

  CacheTransport::Frame frame_recv;
  if (!cache_mgr->transport_.RecvFrame(&frame_recv)) return NULL;
  google::protobuf::MessageLite *msg_typed = frame_recv.GetMsgTyped();
  if (msg_typed->GetTypeName() != "kelvo.MsgHandshakeAck") return NULL;
  kelvo::MsgHandshakeAck *msg_ack =
      reinterpret_cast<kelvo::MsgHandshakeAck *>(msg_typed);
  // Stored before the size checks, so that a refusal below still makes the destructor send a quit
  // message for the session.
  cache_mgr->session_id_ = msg_ack->session_id();
  cache_mgr->capabilities_ = msg_ack->capabilities();
  cache_mgr->max_object_size_ = msg_ack->max_object_size();
  // The plugin chooses the part size. It sets the length of the receive buffer in MainRead and the
  // batch size of Pread and Write, hence a limit at both ends.
  if (cache_mgr->max_object_size_ > kMaxSupportedObjectSize) {
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "external cache manager object size too large (%u)",
             cache_mgr->max_object_size_);
    return NULL;
  }
  if (cache_mgr->max_object_size_ < kMinSupportedObjectSize) {
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "external cache manager object size too small (%u)",
             cache_mgr->max_object_size_);
    return NULL;
  }
  if (msg_ack->has_pid()) cache_mgr->pid_plugin_ = msg_ack->pid();
  return cache_mgr.release();
}

// From here on MainRead is the only reader of the socket, and CallRemotely switches to waiting for
// it. Call it once, after Create, and while no request is under way, because a direct read in
// CallRemotely would compete with the thread for frames.
void ExternalCacheManager::Spawn() {
  thread_read_ = std::thread(&ExternalCacheManager::MainRead, this);
  spawned_ = true;
}

// Sends a request and returns once its reply is in the job's receive frame. False means that the
// answer did not fit the request, in which case the reply accessors must not be used. Callers turn
// it into -EIO or an empty result.
bool ExternalCacheManager::CallRemotely(RpcJob *rpc_job) {
  if (!spawned_) {
    transport_.SendFrame(rpc_job->frame_send());
    // A detach message may arrive ahead of the reply, and receiving it overwrites the attachment
    // size. The saved value is put back before the next receive, so that the reply finds the full
    // buffer size again.
    const uint32_t save_att_size = rpc_job->frame_recv()->att_size();
    bool again;
    do {
      again = false;
      const bool retval = transport_.RecvFrame(rpc_job->frame_recv());
      assert(retval);
      if (rpc_job->frame_recv()->IsMsgOutOfBand()) {
        assert(rpc_job->frame_recv()->GetMsgTyped()->GetTypeName() ==
               "kelvo.MsgDetach");
        if (quota_mgr_ != NULL) quota_mgr_->BroadcastBackchannels("R");
        rpc_job->frame_recv()->Reset(save_att_size);
        again = true;
      }
    } while (again);
    google::protobuf::MessageLite *msg = rpc_job->frame_recv()->GetMsgTyped();
    const std::string type = msg->GetTypeName();
    uint64_t req_id;
    uint64_t part_nr;
    if ((type != rpc_job->reply_type()) ||
        !ReadReplyIds(msg, &req_id, &part_nr) ||
        (req_id != rpc_job->req_id()) || (part_nr != rpc_job->part_nr())) {
      LogKelvo(kLogCache, kLogDebug | kLogSyslogErr, "unexpected message %s",
               type.c_str());
      return false;
    }
    return true;
  }

  // The signal and the flag live on this stack frame, and the list holds pointers to them. That
  // works because this method does not return before MainRead has removed the entry and woken it.
  Signal signal;
  bool refused = false;
  {
    // The request is registered before it is sent. In the other order a fast reply could reach
    // MainRead before the entry exists, would be dropped as unmatched, and this thread would wait
    // forever.
    std::lock_guard<std::mutex> guard(lock_inflight_rpcs_);
    inflight_rpcs_.push_back(RpcInFlight(rpc_job, &signal, &refused));
  }
  {
    std::lock_guard<std::mutex> guard(lock_send_fd_);
    transport_.SendFrame(rpc_job->frame_send());
  }
  signal.Wait();
  return !refused;
}

// Picks the ids out of a reply by comparing type names, as the common base class offers no access
// to the fields. Only store replies carry a part number; the others report 0. Returns false for
// any other type and then leaves *req_id unset. A new reply type must be added here, or MainRead
// ends the process on receiving it.
bool ExternalCacheManager::ReadReplyIds(google::protobuf::MessageLite *msg,
                                        uint64_t *req_id, uint64_t *part_nr) {
  const std::string type = msg->GetTypeName();
  *part_nr = 0;
  if (type == "kelvo.MsgRefcountReply") {
    *req_id = static_cast<kelvo::MsgRefcountReply *>(msg)->req_id();
  } else if (type == "kelvo.MsgObjectInfoReply") {
    *req_id = static_cast<kelvo::MsgObjectInfoReply *>(msg)->req_id();
  } else if (type == "kelvo.MsgReadReply") {
    *req_id = static_cast<kelvo::MsgReadReply *>(msg)->req_id();
  } else if (type == "kelvo.MsgInfoReply") {
    *req_id = static_cast<kelvo::MsgInfoReply *>(msg)->req_id();
  } else if (type == "kelvo.MsgShrinkReply") {
    *req_id = static_cast<kelvo::MsgShrinkReply *>(msg)->req_id();
  } else if (type == "kelvo.MsgListReply") {
    *req_id = static_cast<kelvo::MsgListReply *>(msg)->req_id();
  } else if (type == "kelvo.MsgBreadcrumbReply") {
    *req_id = static_cast<kelvo::MsgBreadcrumbReply *>(msg)->req_id();
  } else if (type == "kelvo.MsgStoreReply") {
    *req_id = static_cast<kelvo::MsgStoreReply *>(msg)->req_id();
    *part_nr = static_cast<kelvo::MsgStoreReply *>(msg)->part_nr();
  } else {
    return false;
  }
  return true;
}

// Body of the read thread: receives frames and hands each reply to the request waiting for it.
// Replies may come in any order, since they are matched by id and not by position. It returns only
// when the destructor has set terminated_.
void ExternalCacheManager::MainRead() {
  // One buffer serves all frames, so an attachment has to be merged into the waiting job's frame
  // before the next receive overwrites it. Its size comes from the handshake.
  std::vector<unsigned char> buffer(max_object_size_);
  while (true) {
    CacheTransport::Frame frame_recv;
    frame_recv.set_attachment(buffer.data(), max_object_size_);
    if (!transport_.RecvFrame(&frame_recv)) {
      if (terminated_) return;
      // Nobody can take the exception of this thread: end the program.
      LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
               "connection to external cache manager broken (%d)", errno);
      abort();
    }
    google::protobuf::MessageLite *msg = frame_recv.GetMsgTyped();
    const std::string type = msg->GetTypeName();
    if (type == "kelvo.MsgDetach") {
      if (quota_mgr_ != NULL) quota_mgr_->BroadcastBackchannels("R");
      continue;
    }
    uint64_t req_id;
    uint64_t part_nr;
    if (!ReadReplyIds(msg, &req_id, &part_nr)) {
      LogKelvo(kLogCache, kLogDebug | kLogSyslogErr, "unexpected message %s",
               type.c_str());
      abort();
    }

    // A reply of another type than the request asks for fails that request
    // instead of being read as its answer.
    RpcInFlight rpc_inflight(NULL, NULL, NULL);
    bool type_matches = true;
    {
      std::lock_guard<std::mutex> guard(lock_inflight_rpcs_);
      for (unsigned i = 0; i < inflight_rpcs_.size(); ++i) {
        RpcJob *job = inflight_rpcs_[i].rpc_job;
        // The type is compared before the part number, because a reply of the wrong type has no
        // comparable part number. With a matching type, a differing part number means another part
        // of the same transaction, and the search goes on.
        if (job->req_id() != req_id) continue;
        type_matches = (type == job->reply_type());
        if (type_matches && (job->part_nr() != part_nr)) continue;
        rpc_inflight = inflight_rpcs_[i];
        inflight_rpcs_.erase(inflight_rpcs_.begin() + i);
        break;
      }
    }
    if (rpc_inflight.rpc_job == NULL) {
      LogKelvo(kLogCache, kLogDebug | kLogSyslogWarn,
               "got unmatched rpc reply");
      continue;
    }
    if (type_matches) {
      rpc_inflight.rpc_job->frame_recv()->MergeFrom(frame_recv);
    } else {
      LogKelvo(kLogCache, kLogDebug | kLogSyslogErr, "unexpected message %s",
               type.c_str());
      *rpc_inflight.refused = true;
    }
    // Has to come last. Once woken, the caller may return, and the job, the flag and the signal on
    // its stack are gone.
    rpc_inflight.signal->Wakeup();
  }
}

// Returns a copy of the hash, so the table lock is not held during the remote call that usually
// follows.
shash::Any ExternalCacheManager::GetHandle(int fd) {
  std::shared_lock<std::shared_mutex> guard(rwlock_fd_table_);
  return fd_table_.GetHandle(fd).id;
}

// Asks the plugin to change the number of references to the object, +1 for an open and -1 for a
// close. Returns 0 or a negative errno.
int ExternalCacheManager::ChangeRefcount(const shash::Any &id, int change_by) {
  kelvo::MsgRefcountReq msg_refcount;
  msg_refcount.set_session_id(session_id_);
  msg_refcount.set_req_id(NextRequestId());
  CacheTransport::FillMsgHash(id, msg_refcount.mutable_object_id());
  msg_refcount.set_change_by(change_by);
  RpcJob rpc_job(&msg_refcount);
  if (!CallRemotely(&rpc_job)) return -EIO;
  return Ack2Errno(rpc_job.msg_refcount_reply()->status());
}

int ExternalCacheManager::Open(const LabeledObject &object) {
  return DoOpen(object.id);
}

// Reserves the local descriptor first, so a full table fails without a remote call. If the plugin
// then refuses the reference, for instance with -ENOENT for a missing object, the descriptor is
// given back. The lock is released during the remote call so that other threads can use the table
// meanwhile.
int ExternalCacheManager::DoOpen(const shash::Any &id) {
  int fd;
  {
    std::unique_lock<std::shared_mutex> guard(rwlock_fd_table_);
    fd = fd_table_.OpenFd(ReadOnlyHandle(id));
  }
  if (fd < 0) return fd;
  const int status_refcnt = ChangeRefcount(id, 1);
  if (status_refcnt == 0) return fd;
  std::unique_lock<std::shared_mutex> guard(rwlock_fd_table_);
  const int retval = fd_table_.CloseFd(fd);
  assert(retval == 0);
  return status_refcnt;
}

// The descriptor is freed before the plugin is told. Even if this returns an error from the remote
// call, the number may already be in use again and must not be closed a second time.
int ExternalCacheManager::Close(int fd) {
  ReadOnlyHandle handle;
  {
    std::unique_lock<std::shared_mutex> guard(rwlock_fd_table_);
    handle = fd_table_.GetHandle(fd);
    if (handle.id == kInvalidHandle) return -EBADF;
    const int retval = fd_table_.CloseFd(fd);
    assert(retval == 0);
  }
  return ChangeRefcount(handle.id, -1);
}

// The copy is an independent open of the same hash with its own reference in the plugin, so the
// two descriptors can be closed in any order.
int ExternalCacheManager::Dup(int fd) {
  const shash::Any id = GetHandle(fd);
  if (id == kInvalidHandle) return -EBADF;
  return DoOpen(id);
}

// Only checks the descriptor; nothing is fetched ahead.
int ExternalCacheManager::Readahead(int fd) {
  if (GetHandle(fd) == kInvalidHandle) return -EBADF;
  return 0;
}

int64_t ExternalCacheManager::GetSize(int fd) {
  const shash::Any id = GetHandle(fd);
  if (id == kInvalidHandle) return -EBADF;
  kelvo::MsgObjectInfoReq msg_info;
  msg_info.set_session_id(session_id_);
  msg_info.set_req_id(NextRequestId());
  CacheTransport::FillMsgHash(id, msg_info.mutable_object_id());
  RpcJob rpc_job(&msg_info);
  if (!CallRemotely(&rpc_job)) return -EIO;
  kelvo::MsgObjectInfoReply *msg_reply = rpc_job.msg_object_info_reply();
  if (msg_reply->status() != kelvo::STATUS_OK)
    return Ack2Errno(msg_reply->status());
  assert(msg_reply->has_size());
  return msg_reply->size();
}

// Splits the read into requests of at most max_object_size_ bytes. With a limit of 1000, reading
// 2500 bytes sends requests for 1000, 1000 and 500. An error in a later request discards the count
// of bytes already read and returns the error alone.
int64_t ExternalCacheManager::Pread(int fd, void *buf, uint64_t size,
                                    uint64_t offset) {
  const shash::Any id = GetHandle(fd);
  if (id == kInvalidHandle) return -EBADF;
  uint64_t nbytes = 0;
  while (nbytes < size) {
    const uint32_t batch_size = static_cast<uint32_t>(
        std::min(size - nbytes, static_cast<uint64_t>(max_object_size_)));
    kelvo::MsgReadReq msg_read;
    msg_read.set_session_id(session_id_);
    msg_read.set_req_id(NextRequestId());
    CacheTransport::FillMsgHash(id, msg_read.mutable_object_id());
    msg_read.set_offset(offset + nbytes);
    msg_read.set_size(batch_size);
    RpcJob rpc_job(&msg_read);
    // The reply's data goes directly behind the bytes already read in the caller's buffer.
    rpc_job.set_attachment_recv(reinterpret_cast<char *>(buf) + nbytes,
                                batch_size);
    if (!CallRemotely(&rpc_job)) return -EIO;
    kelvo::MsgReadReply *msg_reply = rpc_job.msg_read_reply();
    if (msg_reply->status() != kelvo::STATUS_OK)
      return Ack2Errno(msg_reply->status());
    nbytes += rpc_job.frame_recv()->att_size();
    // Fewer bytes than requested mean the end of the object, so the short count is returned as a
    // success.
    if (rpc_job.frame_recv()->att_size() < batch_size) break;
  }
  return nbytes;
}

// Sends nothing to the plugin; the first contact is made by Flush. With -EROFS no record has been
// constructed in txn, so the other transaction methods must not be called on it. The transaction
// id serves as request id for all parts.
int ExternalCacheManager::StartTxn(const shash::Any &id, uint64_t size,
                                   void *txn) {
  if (!(capabilities_ & kelvo::CAP_WRITE)) return -EROFS;
  Transaction *transaction = new (txn) Transaction(id);
  transaction->expected_size = size;
  transaction->transaction_id = NextRequestId();
  return 0;
}

// Only stores the label. Flush attaches it to every part sent from then on.
int ExternalCacheManager::CtrlTxn(const Label &label, const int /* flags */,
                                  void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  transaction->label = label;
  transaction->label_modified = true;
  return 0;
}

// Sends the buffered bytes as one part and, with do_commit, marks it as the last. It leaves size
// and buf_pos alone, so Write advances them itself. Once the transaction is committed, further
// calls do nothing, which lets CommitTxn follow OpenFromTxn.
int ExternalCacheManager::Flush(bool do_commit, Transaction *transaction) {
  if (transaction->committed) return 0;
  kelvo::MsgStoreReq msg_store;
  msg_store.set_session_id(session_id_);
  msg_store.set_req_id(transaction->transaction_id);
  CacheTransport::FillMsgHash(transaction->id, msg_store.mutable_object_id());
  // Parts count from 1, and size holds only the bytes of earlier full parts. With a limit of 1000
  // and 2000 bytes already sent, this is part 2000 / 1000 + 1 = 3. An empty object is sent as part
  // 1 without data.
  msg_store.set_part_nr((transaction->size / max_object_size_) + 1);
  msg_store.set_last_part(do_commit);
  msg_store.set_expected_size(transaction->expected_size);
  if (transaction->label_modified) {
    kelvo::EnumObjectType object_type;
    CacheTransport::FillObjectType(transaction->label.flags, &object_type);
    msg_store.set_object_type(object_type);
    msg_store.set_description(transaction->label.GetDescription());
  }
  RpcJob rpc_job(&msg_store);
  rpc_job.set_attachment_send(transaction->buffer, transaction->buf_pos);
  if (!CallRemotely(&rpc_job)) return -EIO;
  kelvo::MsgStoreReply *msg_reply = rpc_job.msg_store_reply();
  if (msg_reply->status() == kelvo::STATUS_OK) {
    // Records that the plugin holds data of this transaction, which Reset then has to revoke.
    transaction->flushed = true;
    transaction->committed = do_commit;
  }
  return Ack2Errno(msg_reply->status());
}

// Collects data in the transaction's buffer and sends a part whenever the buffer is full. Data
// beyond the expected size is refused with -EFBIG before anything is copied. If sending fails
// midway, some of buf may already have been taken, so the same call cannot simply be repeated.
int64_t ExternalCacheManager::Write(const void *buf, uint64_t size,
                                    void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  assert(!transaction->committed);
  if ((transaction->expected_size != kSizeUnknown) &&
      (transaction->size + transaction->buf_pos + size >
       transaction->expected_size)) {
    return -EFBIG;
  }
  uint64_t written = 0;
  const unsigned char *read_pos = reinterpret_cast<const unsigned char *>(buf);
  while (written < size) {
    // A full buffer is sent only when more data follows. With a limit of 1000, writing exactly
    // 1000 bytes sends nothing yet, and the commit can still mark that part as the last one.
    if (transaction->buf_pos == max_object_size_) {
      const bool do_commit =
          (transaction->expected_size != kSizeUnknown) &&
          (transaction->size + transaction->buf_pos ==
           transaction->expected_size);
      const int retval = Flush(do_commit, transaction);
      if (retval != 0) return retval;
      transaction->size += transaction->buf_pos;
      transaction->buf_pos = 0;
    }
    const uint64_t remaining = size - written;
    const uint64_t space = max_object_size_ - transaction->buf_pos;
    const uint64_t batch_size = std::min(remaining, space);
    memcpy(transaction->buffer + transaction->buf_pos, read_pos, batch_size);
    transaction->buf_pos += batch_size;
    written += batch_size;
    read_pos += batch_size;
  }
  return size;
}

// Empties the transaction for a fresh start but keeps its hash, expected size and label. The
// plugin is contacted only if it has accepted a part before.
int ExternalCacheManager::Reset(void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  transaction->buf_pos = 0;
  transaction->size = 0;
  transaction->open_fds = 0;
  transaction->committed = false;
  transaction->label_modified = true;
  if (!transaction->flushed) return 0;

  kelvo::MsgStoreAbortReq msg_abort;
  msg_abort.set_session_id(session_id_);
  msg_abort.set_req_id(transaction->transaction_id);
  CacheTransport::FillMsgHash(transaction->id, msg_abort.mutable_object_id());
  RpcJob rpc_job(&msg_abort);
  const bool answered = CallRemotely(&rpc_job);
  // Part numbers start at 1 again, so the new data needs a new id to stay apart from the aborted
  // parts. The id changes even if the abort was not answered properly.
  transaction->transaction_id = NextRequestId();
  transaction->flushed = false;
  if (!answered) return -EIO;
  return Ack2Errno(rpc_job.msg_store_reply()->status());
}

// Commits the object in the plugin before handing out a descriptor, so no Write may follow. No
// reference is requested here; open_fds counts the descriptors and CommitTxn settles the
// difference.
int ExternalCacheManager::OpenFromTxn(void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  const int retval = Flush(true, transaction);
  if (retval != 0) return retval;
  int fd;
  {
    std::unique_lock<std::shared_mutex> guard(rwlock_fd_table_);
    fd = fd_table_.OpenFd(ReadOnlyHandle(transaction->id));
  }
  if (fd >= 0) transaction->open_fds++;
  return fd;
}

int ExternalCacheManager::AbortTxn(void *txn) {
  const int retval = Reset(txn);
  // The transaction lives in the caller's memory: its label is released
  // here, when the transaction ends.
  reinterpret_cast<Transaction *>(txn)->~Transaction();
  return retval;
}

int ExternalCacheManager::CommitTxn(void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  int retval = Flush(true, transaction);
  if (retval == 0) {
    // The stored object already carries one reference. Without open descriptors it is dropped (0 -
    // 1 = -1), one descriptor takes it over (1 - 1 = 0, no call), and three descriptors need two
    // more (3 - 1 = 2).
    const int refcount = transaction->open_fds - 1;
    if (refcount != 0) retval = ChangeRefcount(transaction->id, refcount);
  }
  transaction->~Transaction();
  return retval;
}

// Returns a default breadcrumb when the plugin lacks the capability, the call fails or nothing is
// stored. A successful reply must be for the requested repository.
manifest::Breadcrumb ExternalCacheManager::LoadBreadcrumb(
    const std::string &fqrn) {
  if (!(capabilities_ & kelvo::CAP_BREADCRUMB)) return manifest::Breadcrumb();
  kelvo::MsgBreadcrumbLoadReq msg_load;
  msg_load.set_session_id(session_id_);
  msg_load.set_req_id(NextRequestId());
  msg_load.set_fqrn(fqrn);
  RpcJob rpc_job(&msg_load);
  if (!CallRemotely(&rpc_job)) return manifest::Breadcrumb();
  kelvo::MsgBreadcrumbReply *msg_reply = rpc_job.msg_breadcrumb_reply();
  manifest::Breadcrumb breadcrumb;
  if (msg_reply->status() == kelvo::STATUS_OK) {
    assert(msg_reply->has_breadcrumb());
    assert(msg_reply->breadcrumb().fqrn() == fqrn);
    const bool rv = CacheTransport::ParseMsgHash(
        msg_reply->breadcrumb().hash(), &breadcrumb.catalog_hash);
    assert(rv);
    // The suffix is set by hand because the hash always names a catalog here.
    breadcrumb.catalog_hash.suffix = shash::kSuffixCatalog;
    breadcrumb.timestamp = msg_reply->breadcrumb().timestamp();
    breadcrumb.revision = msg_reply->breadcrumb().has_revision()
                              ? msg_reply->breadcrumb().revision()
                              : 0;
  }
  return breadcrumb;
}

bool ExternalCacheManager::StoreBreadcrumb(const manifest::Manifest &manifest) {
  if (!(capabilities_ & kelvo::CAP_BREADCRUMB)) return false;
  kelvo::MsgBreadcrumb *breadcrumb = new kelvo::MsgBreadcrumb();
  breadcrumb->set_fqrn(manifest.repository_name());
  CacheTransport::FillMsgHash(manifest.catalog_hash(), breadcrumb->mutable_hash());
  breadcrumb->set_timestamp(manifest.publish_timestamp());
  breadcrumb->set_revision(manifest.revision());
  kelvo::MsgBreadcrumbStoreReq msg_store;
  msg_store.set_session_id(session_id_);
  msg_store.set_req_id(NextRequestId());
  // The message takes ownership of the breadcrumb and deletes it with itself, so there is no
  // delete for the allocation above.
  msg_store.set_allocated_breadcrumb(breadcrumb);
  RpcJob rpc_job(&msg_store);
  if (!CallRemotely(&rpc_job)) return false;
  return rpc_job.msg_breadcrumb_reply()->status() == kelvo::STATUS_OK;
}

// Hands out a copy of the descriptor table, which is released later through DoFreeState. The
// references in the plugin are left as they are, since the descriptors stay open across the
// reload.
void *ExternalCacheManager::DoSaveState() {
  SendIoctl(1);
  std::shared_lock<std::shared_mutex> guard(rwlock_fd_table_);
  return fd_table_.Clone();
}

// Replaces the table with the saved one, so that descriptors handed out before the reload keep
// their numbers. At this point only descriptor 0 may be in use, holding the root; any other would
// be lost by the replacement, hence the asserts.
int ExternalCacheManager::DoRestoreState(void *data) {
  FdTable<ReadOnlyHandle> *other =
      reinterpret_cast<FdTable<ReadOnlyHandle> *>(data);
  ReadOnlyHandle handle_root;
  {
    std::unique_lock<std::shared_mutex> guard(rwlock_fd_table_);
    for (unsigned i = 1; i < fd_table_.GetMaxFds(); ++i) {
      assert(fd_table_.GetHandle(i) == ReadOnlyHandle(kInvalidHandle));
    }
    handle_root = fd_table_.GetHandle(0);
    fd_table_.AssignFrom(*other);
  }
  SendIoctl(-1);
  if (handle_root.id == kInvalidHandle) return -1;
  std::unique_lock<std::shared_mutex> guard(rwlock_fd_table_);
  // The saved table may use number 0 for something else, so the root gets a new number. Its
  // reference in the plugin was taken when it was first opened and simply moves along. A saved
  // table without a free slot ends the process here.
  const int new_root_fd = fd_table_.OpenFd(handle_root);
  assert(new_root_fd >= 0);
  return new_root_fd;
}

// The cast restores the type that DoSaveState gave away as void, which the delete needs to run the
// right destructor.
bool ExternalCacheManager::DoFreeState(void *data) {
  delete reinterpret_cast<FdTable<ReadOnlyHandle> *>(data);
  return true;
}
