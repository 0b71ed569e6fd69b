/**
 * The plugin side of the cache plugin protocol.  A storage back end derives
 * from CachePlugin, implements the storage operations and gets the listening
 * endpoint, the request loop, sessions and transaction bookkeeping.
 */
#ifndef KELVO_CACHE_PLUGIN_CACHE_PLUGIN_H_
#define KELVO_CACHE_PLUGIN_CACHE_PLUGIN_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/cache_plugin/cache.pb.h"
#include "kelvo/cache_plugin/cache_transport.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/smallhash.h"

// Which client session the request being served belongs to, per thread.
class SessionCtx {
 public:
  // Describes the session one thread is serving. A new block counts as set from construction. The
  // struct keeps plain pointers and has no destructor, so deleting a block frees neither string.
  struct ThreadLocalStorage {
    ThreadLocalStorage(uint64_t i, char *r, char *c)
        : id(i), reponame(r), client_instance(c), is_set(true) {}
    uint64_t id;
    char *reponame;
    char *client_instance;
    bool is_set;
  };

  static SessionCtx *GetInstance();
  static void CleanupInstance();
  ~SessionCtx();

  void Set(uint64_t id, char *reponame, char *client_instance);
  void Unset();
  void Get(uint64_t *id, char **reponame, char **client_instance);
  bool IsSet();

 private:
  SessionCtx();
  // Private so that outside code cannot copy the object: a second one would hold the same lock
  // pointer and the same block pointers.
  SessionCtx(const SessionCtx &);
  SessionCtx &operator=(const SessionCtx &);
  // Static and taking void * because pthread_key_create accepts only a plain function of this form
  // as the destructor of a thread's value.
  static void TlsDestructor(void *data);

  static SessionCtx *instance_;
  pthread_key_t thread_local_storage_;
  pthread_mutex_t *lock_tls_blocks_;
  std::vector<ThreadLocalStorage *> tls_blocks_;
};

class CachePlugin {
 public:
  static const unsigned kPbProtocolVersion = 1;
  // All bits set, so that it differs from 0, which is a real size for an empty object.
  static const uint64_t kSizeUnknown = uint64_t(-1);
  // 262144 bytes. The limit in force is max_object_size_, which a derived class can change because
  // it is protected.
  static const unsigned kDefaultMaxObjectSize = 256 * 1024;
  static const unsigned kListingSize = 4 * 1024 * 1024;
  static const char kSignalTerminate = 'q';
  static const char kSignalDetach = 'd';

  // Goes into StartTxn as a description and comes back from GetObjectInfo and ListingNext. A field
  // the back end leaves alone keeps a defined value: unknown size, regular type, not pinned.
  struct ObjectInfo {
    ObjectInfo()
        : size(kSizeUnknown), object_type(kelvo::OBJECT_REGULAR),
          pinned(false) {}
    shash::Any id;
    uint64_t size;
    kelvo::EnumObjectType object_type;
    bool pinned;
    std::string description;
  };

  struct Info {
    Info() : size_bytes(0), used_bytes(0), pinned_bytes(0), no_shrink(-1) {}
    uint64_t size_bytes;
    uint64_t used_bytes;
    uint64_t pinned_bytes;
    int64_t no_shrink;
  };

  // Sets the calling thread's session context for the guard's lifetime.
  class SessionCtxGuard {
   public:
    // The guard has no fields, so it cannot remember a context that was set before it. Create and
    // destroy it on the same thread, since the context is per thread.
    SessionCtxGuard(uint64_t session_id, CachePlugin *plugin);
    ~SessionCtxGuard();
  };

  explicit CachePlugin(uint64_t capabilities);
  virtual ~CachePlugin();

  bool Listen(const std::string &locator);
  void ProcessRequests(unsigned num_workers);
  // Only the exact value 1 counts as running; other values of the counter read as not running.
  bool IsRunning() const { return running_.load() == 1; }
  void Terminate();
  void WaitFor();
  void AskToDetach();

  unsigned max_object_size() const { return max_object_size_; }
  uint64_t capabilities() const { return capabilities_; }

 protected:
  // Identifies a request by session and request number together. Both halves must match: (3, 7)
  // equals (3, 7) but not (4, 7), so sessions may reuse each other's request numbers. A default
  // value holds -1 in both.
  struct UniqueRequest {
    UniqueRequest() : session_id(-1), req_id(-1) {}
    UniqueRequest(int64_t s, int64_t r) : session_id(s), req_id(r) {}
    bool operator==(const UniqueRequest &other) const {
      return (session_id == other.session_id) && (req_id == other.req_id);
    }
    bool operator!=(const UniqueRequest &other) const {
      return !(*this == other);
    }
    int64_t session_id;
    int64_t req_id;
  };

  // The two char pointers are plain and start out NULL in a default entry. Copying an entry copies
  // the addresses and not the text, so copies share the same strings.
  struct SessionInfo {
    SessionInfo() : id(0), reponame(NULL), client_instance(NULL) {}
    SessionInfo(uint64_t id, const std::string &name);
    uint64_t id;
    std::string name;
    char *reponame;
    char *client_instance;
  };

  // Must depend on nothing but the two ids that operator== compares, or equal keys could hash
  // differently and a lookup would miss them.
  static uint32_t HashUniqueRequest(const UniqueRequest &req);

  virtual kelvo::EnumStatus ChangeRefcount(const shash::Any &id,
                                           int32_t change_by) = 0;
  virtual kelvo::EnumStatus GetObjectInfo(const shash::Any &id,
                                          ObjectInfo *info) = 0;
  virtual kelvo::EnumStatus Pread(const shash::Any &id, uint64_t offset,
                                  uint32_t *size, unsigned char *buffer) = 0;
  // Only this call receives the object id and its description. WriteTxn, AbortTxn and CommitTxn
  // get just txn_id, so the back end has to keep what it needs under that number.
  virtual kelvo::EnumStatus StartTxn(const shash::Any &id,
                                     const uint64_t txn_id,
                                     const ObjectInfo &info) = 0;
  virtual kelvo::EnumStatus WriteTxn(const uint64_t txn_id,
                                     unsigned char *buffer,
                                     uint32_t size) = 0;
  virtual kelvo::EnumStatus AbortTxn(const uint64_t txn_id) = 0;
  virtual kelvo::EnumStatus CommitTxn(const uint64_t txn_id) = 0;
  virtual kelvo::EnumStatus GetInfo(Info *info) = 0;
  virtual kelvo::EnumStatus Shrink(uint64_t shrink_to,
                                   uint64_t *used_bytes) = 0;
  // The type is given here alone; ListingNext and ListingEnd carry only lst_id, so the back end
  // must remember the type and its position per listing.
  virtual kelvo::EnumStatus ListingBegin(uint64_t lst_id,
                                         kelvo::EnumObjectType type) = 0;
  virtual kelvo::EnumStatus ListingNext(uint64_t lst_id, ObjectInfo *item) = 0;
  virtual kelvo::EnumStatus ListingEnd(uint64_t lst_id) = 0;
  virtual kelvo::EnumStatus LoadBreadcrumb(
      const std::string &fqrn, manifest::Breadcrumb *breadcrumb) = 0;
  virtual kelvo::EnumStatus StoreBreadcrumb(
      const std::string &fqrn, const manifest::Breadcrumb &breadcrumb) = 0;

  // The increment is atomic and yields the value from before it, so threads calling at the same
  // time get different numbers. The transaction and listing counters work alike.
  int64_t NextSessionId() { return next_session_id_++; }
  int64_t NextTxnId() { return next_txn_id_++; }
  int64_t NextLstId() { return next_lst_id_++; }

  bool HandleRequest(int fd_con);
  void SendDetachRequests();
  void NotifySupervisor(char signal);
  void LogSessionInfo(uint64_t session_id, const std::string &msg);
  void LogSessionError(uint64_t session_id, kelvo::EnumStatus status,
                       const std::string &msg);

  unsigned max_object_size_;
  std::string name_;

 private:
  CachePlugin(const CachePlugin &);
  CachePlugin &operator=(const CachePlugin &);

  // Static because pthread_create takes a plain function; there is no this pointer, so the object
  // has to arrive through data.
  static void *MainProcessRequests(void *data);
  std::string SessionName(uint64_t session_id);
  // Logs a hash that does not parse against the session.
  bool ParseObjectId(uint64_t session_id, const kelvo::MsgHash &msg_hash,
                     shash::Any *id);

  void HandleHandshake(kelvo::MsgHandshake *msg_req,
                       CacheTransport *transport);
  void HandleRefcount(kelvo::MsgRefcountReq *msg_req,
                      CacheTransport *transport);
  void HandleObjectInfo(kelvo::MsgObjectInfoReq *msg_req,
                        CacheTransport *transport);
  void HandleRead(kelvo::MsgReadReq *msg_req, CacheTransport *transport);
  // Also gets the frame, because attachment bytes are held by the frame and not by the protobuf
  // message.
  void HandleStore(kelvo::MsgStoreReq *msg_req,
                   CacheTransport::Frame *frame, CacheTransport *transport);
  void HandleStoreAbort(kelvo::MsgStoreAbortReq *msg_req,
                        CacheTransport *transport);
  void HandleInfo(kelvo::MsgInfoReq *msg_req, CacheTransport *transport);
  void HandleShrink(kelvo::MsgShrinkReq *msg_req, CacheTransport *transport);
  void HandleList(kelvo::MsgListReq *msg_req, CacheTransport *transport);
  void HandleBreadcrumbStore(kelvo::MsgBreadcrumbStoreReq *msg_req,
                             CacheTransport *transport);
  void HandleBreadcrumbLoad(kelvo::MsgBreadcrumbLoadReq *msg_req,
                            CacheTransport *transport);
  // Takes no transport, unlike the request handlers above, so it is given no channel for a reply.
  // The same holds for HandleQuit.
  void HandleIoctl(kelvo::MsgIoctl *msg_req);
  void HandleQuit(kelvo::MsgQuit *msg_req);

  bool is_local_;
  uint64_t capabilities_;
  int fd_socket_;
  int fd_socket_lock_;
  std::atomic<int32_t> running_;
  unsigned num_workers_;
  uint64_t num_inlimbo_clients_;
  std::atomic<int64_t> next_session_id_;
  std::atomic<int64_t> next_txn_id_;
  std::atomic<int64_t> next_lst_id_;
  // Leads from a client's request to a transaction number. The session half of the key keeps equal
  // request numbers of different clients apart.
  SmallHashDynamic<UniqueRequest, uint64_t> txn_ids_;
  std::set<int> connections_;
  std::map<uint64_t, SessionInfo> sessions_;
  pthread_t thread_io_;
  int pipe_ctrl_[2];
};

#endif  // KELVO_CACHE_PLUGIN_CACHE_PLUGIN_H_
