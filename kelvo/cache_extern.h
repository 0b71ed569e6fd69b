/**
 * A cache manager whose objects live in a cache plugin, a separate process
 * reached over a socket.
 */
#ifndef KELVO_CACHE_EXTERN_H_
#define KELVO_CACHE_EXTERN_H_

#include <stdint.h>
#include <sys/types.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/cache_plugin/cache_transport.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/fd_table.h"
#include "kelvo/manifest.h"

class Signal;

class ExternalCacheManager : public CacheManager {
  friend class ExternalQuotaManager;

 public:
  static const unsigned kPbProtocolVersion = 1;
  static const uint32_t kMinSupportedObjectSize = 4096;
  static const uint32_t kMaxSupportedObjectSize = 512 * 1024;

  // The connection to a plugin, or why there is none.
  class PluginHandle {
   public:
    // A handle starts out invalid, and ExternalCacheManager, as a friend, is what can give it a
    // descriptor or an error text. Descriptor 0 counts as valid. There is no destructor that
    // closes the descriptor, so its user has to see to that.
    PluginHandle() : fd_connection_(-1) {}
    bool IsValid() const { return fd_connection_ >= 0; }
    int fd_connection() const { return fd_connection_; }
    std::string error_msg() const { return error_msg_; }

   private:
    friend class ExternalCacheManager;
    int fd_connection_;
    std::string error_msg_;
  };

  // One request and its reply.  The reply frame receives into the caller's
  // buffer for reads.
  class RpcJob {
   public:
    // The ids are copied out of the message at construction, here and in the other constructors.
    // The request id has to be set on the message before the job is built, or the job will wait
    // under the wrong id.
    explicit RpcJob(kelvo::MsgRefcountReq *msg)
        : req_id_(msg->req_id()), part_nr_(0), msg_req_(msg),
          reply_type_("kelvo.MsgRefcountReply"), frame_send_(msg) {}
    explicit RpcJob(kelvo::MsgObjectInfoReq *msg)
        : req_id_(msg->req_id()), part_nr_(0), msg_req_(msg),
          reply_type_("kelvo.MsgObjectInfoReply"), frame_send_(msg) {}
    explicit RpcJob(kelvo::MsgReadReq *msg)
        : req_id_(msg->req_id()), part_nr_(0), msg_req_(msg),
          reply_type_("kelvo.MsgReadReply"), frame_send_(msg) {}
    // The parts of one stored object share a request id, since the plugin finds the running
    // transaction by session and request id. The part number is therefore needed to tell their
    // replies apart, and it too must be set before the job is built.
    explicit RpcJob(kelvo::MsgStoreReq *msg)
        : req_id_(msg->req_id()), part_nr_(msg->part_nr()), msg_req_(msg),
          reply_type_("kelvo.MsgStoreReply"), frame_send_(msg) {}
    // An abort is answered with the same message type as a store. Part number 0 matches what the
    // plugin's HandleStoreAbort puts into its reply, while stored parts count from 1.
    explicit RpcJob(kelvo::MsgStoreAbortReq *msg)
        : req_id_(msg->req_id()), part_nr_(0), msg_req_(msg),
          reply_type_("kelvo.MsgStoreReply"), frame_send_(msg) {}
    explicit RpcJob(kelvo::MsgInfoReq *msg)
        : req_id_(msg->req_id()), part_nr_(0), msg_req_(msg),
          reply_type_("kelvo.MsgInfoReply"), frame_send_(msg) {}
    explicit RpcJob(kelvo::MsgShrinkReq *msg)
        : req_id_(msg->req_id()), part_nr_(0), msg_req_(msg),
          reply_type_("kelvo.MsgShrinkReply"), frame_send_(msg) {}
    explicit RpcJob(kelvo::MsgListReq *msg)
        : req_id_(msg->req_id()), part_nr_(0), msg_req_(msg),
          reply_type_("kelvo.MsgListReply"), frame_send_(msg) {}
    explicit RpcJob(kelvo::MsgBreadcrumbLoadReq *msg)
        : req_id_(msg->req_id()), part_nr_(0), msg_req_(msg),
          reply_type_("kelvo.MsgBreadcrumbReply"), frame_send_(msg) {}
    explicit RpcJob(kelvo::MsgBreadcrumbStoreReq *msg)
        : req_id_(msg->req_id()), part_nr_(0), msg_req_(msg),
          reply_type_("kelvo.MsgBreadcrumbReply"), frame_send_(msg) {}

    void set_attachment_send(void *data, uint32_t size) {
      frame_send_.set_attachment(data, size);
    }
    // The size is the capacity of the buffer. What arrives can be shorter, so take the real length
    // from the frame's att_size() after the call.
    void set_attachment_recv(void *data, uint32_t size) {
      frame_recv_.set_attachment(data, size);
    }

    kelvo::MsgRefcountReply *msg_refcount_reply();
    kelvo::MsgObjectInfoReply *msg_object_info_reply();
    kelvo::MsgReadReply *msg_read_reply();
    kelvo::MsgStoreReply *msg_store_reply();
    kelvo::MsgInfoReply *msg_info_reply();
    kelvo::MsgShrinkReply *msg_shrink_reply();
    kelvo::MsgListReply *msg_list_reply();
    kelvo::MsgBreadcrumbReply *msg_breadcrumb_reply();

    uint64_t req_id() const { return req_id_; }
    uint64_t part_nr() const { return part_nr_; }
    // The type name of the only reply that answers this request.
    const char *reply_type() const { return reply_type_; }
    CacheTransport::Frame *frame_send() { return &frame_send_; }
    CacheTransport::Frame *frame_recv() { return &frame_recv_; }

   private:
    template <class T> T *Reply();
    uint64_t req_id_;
    uint64_t part_nr_;
    // Borrowed from the caller: the job has no destructor that frees it, so the message has to
    // outlive the job.
    google::protobuf::MessageLite *msg_req_;
    const char *reply_type_;
    CacheTransport::Frame frame_send_;
    CacheTransport::Frame frame_recv_;
  };

  static PluginHandle *CreatePlugin(const std::string &locator,
                                    const std::vector<std::string> &cmd_line);
  static ExternalCacheManager *Create(int fd_connection, unsigned max_open_fds,
                                      const std::string &ident);
  virtual ~ExternalCacheManager();

  virtual CacheManagerIds id() { return kExternalCacheManager; }
  virtual std::string Describe() { return "External cache manager\n"; }
  virtual bool AcquireQuotaManager(QuotaManager *quota_mgr);

  virtual int Open(const LabeledObject &object);
  virtual int64_t GetSize(int fd);
  virtual int Close(int fd);
  virtual int64_t Pread(int fd, void *buf, uint64_t size, uint64_t offset);
  virtual int Dup(int fd);
  virtual int Readahead(int fd);

  // Callers allocate this many bytes and pass them as txn. The room after the struct is the write
  // buffer: with a max_object_size_ of 4096 it holds 4096 bytes, one full part. The value must not
  // change between that allocation and the use of the transaction, or the buffer would be too
  // small.
  virtual uint32_t SizeOfTxn() {
    return sizeof(Transaction) + max_object_size_;
  }
  virtual int StartTxn(const shash::Any &id, uint64_t size, void *txn);
  virtual int CtrlTxn(const Label &label, const int flags, void *txn);
  virtual int64_t Write(const void *buf, uint64_t size, void *txn);
  virtual int Reset(void *txn);
  virtual int AbortTxn(void *txn);
  virtual int OpenFromTxn(void *txn);
  virtual int CommitTxn(void *txn);

  virtual manifest::Breadcrumb LoadBreadcrumb(const std::string &fqrn);
  virtual bool StoreBreadcrumb(const manifest::Manifest &manifest);

  virtual void Spawn();

  int ChangeRefcount(const shash::Any &id, int change_by);
  shash::Any GetHandle(int fd);
  // False when the plugin answered with a message that is not the reply to
  // this request: the call fails, the reply must not be read.
  bool CallRemotely(RpcJob *rpc_job);

  int64_t session_id() const { return session_id_; }
  uint32_t max_object_size() const { return max_object_size_; }
  uint64_t capabilities() const { return capabilities_; }
  pid_t pid_plugin() const { return pid_plugin_; }

  static int Ack2Errno(kelvo::EnumStatus status);

 protected:
  virtual void *DoSaveState();
  virtual int DoRestoreState(void *data);
  virtual bool DoFreeState(void *data);

 private:
  // Holds nothing but the object's hash, so the handles of two descriptors open on the same object
  // compare equal.
  struct ReadOnlyHandle {
    ReadOnlyHandle() : id() {}
    explicit ReadOnlyHandle(const shash::Any &h) : id(h) {}
    bool operator==(const ReadOnlyHandle &other) const {
      return id == other.id;
    }
    bool operator!=(const ReadOnlyHandle &other) const {
      return id != other.id;
    }
    shash::Any id;
  };

  struct Transaction {
    // Has to be constructed in place, in memory of at least SizeOfTxn() bytes, because buffer
    // points just past the struct itself. A copied or moved Transaction would still point into the
    // old memory.
    explicit Transaction(const shash::Any &id)
        : buffer(reinterpret_cast<unsigned char *>(this) +
                 sizeof(Transaction)),
          buf_pos(0), size(0), expected_size(kSizeUnknown), open_fds(0),
          flushed(false), committed(false), label_modified(false),
          transaction_id(0), id(id) {}
    unsigned char *buffer;
    uint32_t buf_pos;
    uint64_t size;
    uint64_t expected_size;
    Label label;
    int open_fds;
    bool flushed;
    bool committed;
    bool label_modified;
    uint64_t transaction_id;
    shash::Any id;
  };

  // An entry only borrows its three pointers. The job, the signal and the flag have to stay alive
  // until the entry has left inflight_rpcs_ and the waiting caller has been woken.
  struct RpcInFlight {
    RpcInFlight(RpcJob *j, Signal *s, bool *r)
        : rpc_job(j), signal(s), refused(r) {}
    RpcJob *rpc_job;
    Signal *signal;
    // Set before the wake-up when the answer was no reply to the request.
    bool *refused;
  };

  static const shash::Any kInvalidHandle;

  ExternalCacheManager(int fd_connection, unsigned max_open_fds);
  static int ConnectLocator(const std::string &locator, bool print_error);
  // Request id and part number (0 where the type has none) of a reply;
  // false for a message that is no reply.
  static bool ReadReplyIds(google::protobuf::MessageLite *msg,
                           uint64_t *req_id, uint64_t *part_nr);
  static bool SpawnPlugin(const std::vector<std::string> &cmd_line);
  // The atomic increment gives concurrent callers different ids without a lock.
  int64_t NextRequestId() { return next_request_id_++; }
  int DoOpen(const shash::Any &id);
  int Flush(bool do_commit, Transaction *transaction);
  void MainRead();
  void SendQuit();
  // The plugin's HandleIoctl adds such a change to its count of absent clients. A plugin started
  // by a client does not stop itself while that count is above zero, even with no connection left.
  void SendIoctl(int change_by);

  pid_t pid_plugin_;
  FdTable<ReadOnlyHandle> fd_table_;
  CacheTransport transport_;
  int64_t session_id_;
  uint32_t max_object_size_;
  bool spawned_;
  std::atomic<bool> terminated_;
  std::shared_mutex rwlock_fd_table_;
  std::atomic<int64_t> next_request_id_;
  std::mutex lock_send_fd_;
  std::vector<RpcInFlight> inflight_rpcs_;
  std::mutex lock_inflight_rpcs_;
  // Must be joined or detached before this object is destroyed, because destroying a joinable
  // std::thread ends the process.
  std::thread thread_read_;
  uint64_t capabilities_;
};

#endif  // KELVO_CACHE_EXTERN_H_
