/*
 * Tests the server side of a cache plugin by running one in the test process and talking to it
 * over a socket. An in-memory plugin supplies the storage callbacks, and a small client sends
 * either proper protocol frames or hand-built bytes. The fixture owns the scratch directory, the
 * log capture, the plugin and an optional readiness pipe. A typical test starts the plugin, does a
 * handshake to get a session id, sends requests, and then compares replies, storage counters and
 * log messages. The plugin works on its own thread, so tests look at counters and logs only after
 * a reply, a closed connection or an awaited log message.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kelvo/cache_plugin/cache_plugin.h"
#include "kelvo/cache_plugin/cache_transport.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/socket.h"
#include "test/common/log_capture.h"
#include "test/common/wait.h"

namespace {

// Keeps objects in memory and counts the storage calls the tests look at.
class RecordingPlugin : public CachePlugin {
 public:
  RecordingPlugin()
      : CachePlugin(kelvo::CAP_ALL_V2), num_write_txn(0), num_commit_txn(0),
        num_listing_end(0), num_store_breadcrumb(0), listing_items(0),
        listing_pos(0) {}

  std::map<shash::Any, std::string> objects;
  // Open transactions by transaction id: the target object id and the bytes appended so far. An
  // entry moves to objects on commit and is dropped on abort.
  std::map<uint64_t, std::pair<shash::Any, std::string> > txns;
  std::map<std::string, manifest::Breadcrumb> breadcrumbs;
  unsigned num_write_txn;
  unsigned num_commit_txn;
  unsigned num_listing_end;
  unsigned num_store_breadcrumb;
  // The listing yields this many identical items, each carrying listing_description, so a test
  // controls both the number and the size of the records.
  unsigned listing_items;
  std::string listing_description;
  // A single cursor shared by all listings, because the listing id is ignored; the class supports
  // one listing at a time.
  unsigned listing_pos;

 protected:
  // The amount of change is ignored: only the existence of the object decides the status.
  virtual kelvo::EnumStatus ChangeRefcount(const shash::Any &id, int32_t) {
    return objects.count(id) ? kelvo::STATUS_OK : kelvo::STATUS_NOENTRY;
  }
  virtual kelvo::EnumStatus GetObjectInfo(const shash::Any &id,
                                          ObjectInfo *info) {
    if (objects.count(id) == 0) return kelvo::STATUS_NOENTRY;
    info->size = objects[id].size();
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus Pread(const shash::Any &id, uint64_t offset,
                                  uint32_t *size, unsigned char *buffer) {
    if (objects.count(id) == 0) return kelvo::STATUS_NOENTRY;
    const std::string &content = objects[id];
    // An offset equal to the object size is still valid and yields zero bytes. On return size
    // holds what was really copied: for a 100 byte object, offset 90 and size 20 give 10 bytes,
    // while offset 101 is out of bounds.
    if (offset > content.size()) return kelvo::STATUS_OUTOFBOUNDS;
    *size = std::min<uint64_t>(*size, content.size() - offset);
    memcpy(buffer, content.data() + offset, *size);
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus StartTxn(const shash::Any &id,
                                     const uint64_t txn_id,
                                     const ObjectInfo &) {
    txns[txn_id] = std::make_pair(id, std::string());
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus WriteTxn(const uint64_t txn_id,
                                     unsigned char *buffer, uint32_t size) {
    num_write_txn++;
    // No check that the transaction exists: operator[] would silently create one with a null id.
    // The tests therefore expect bad part numbers to be refused before this call, which the write
    // counter shows.
    txns[txn_id].second.append(reinterpret_cast<char *>(buffer), size);
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus AbortTxn(const uint64_t txn_id) {
    txns.erase(txn_id);
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus CommitTxn(const uint64_t txn_id) {
    num_commit_txn++;
    // The content has to be copied before the entry is erased, since the entry is its only source.
    // An object with the same id is overwritten.
    objects[txns[txn_id].first] = txns[txn_id].second;
    txns.erase(txn_id);
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus GetInfo(Info *info) {
    info->size_bytes = 1000;
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus Shrink(uint64_t, uint64_t *) {
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus ListingBegin(uint64_t, kelvo::EnumObjectType) {
    listing_pos = 0;
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus ListingNext(uint64_t, ObjectInfo *item) {
    // Running past the last item is how the end of the listing is signalled; the cursor stays
    // where it is, so further calls give the same answer.
    if (listing_pos >= listing_items) return kelvo::STATUS_OUTOFBOUNDS;
    item->id = shash::Any(shash::kSha1);
    item->description = listing_description;
    listing_pos++;
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus ListingEnd(uint64_t) {
    num_listing_end++;
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus LoadBreadcrumb(const std::string &fqrn,
                                           manifest::Breadcrumb *breadcrumb) {
    if (breadcrumbs.count(fqrn) == 0) return kelvo::STATUS_NOENTRY;
    *breadcrumb = breadcrumbs[fqrn];
    return kelvo::STATUS_OK;
  }
  virtual kelvo::EnumStatus StoreBreadcrumb(
      const std::string &fqrn, const manifest::Breadcrumb &breadcrumb) {
    num_store_breadcrumb++;
    breadcrumbs[fqrn] = breadcrumb;
    return kelvo::STATUS_OK;
  }
};

// A client that speaks single frames to the plugin.
class RawClient {
 public:
  // A failed connect leaves a negative descriptor, which IsConnected() reports and the destructor
  // skips. The buffer takes attachments of up to 1 MiB.
  explicit RawClient(const std::string &socket_path)
      : fd_(ConnectSocket(socket_path)), session_id_(0), next_req_id_(0),
        buffer_(1024 * 1024) {}
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }

  bool IsConnected() const { return fd_ >= 0; }
  uint64_t session_id() const { return session_id_; }
  uint64_t NextReqId() { return next_req_id_++; }

  // Sends one frame and does not wait for an answer. An empty att sends the frame without any
  // attachment.
  void Send(google::protobuf::MessageLite *msg, const std::string &att = "") {
    CacheTransport transport(fd_);
    CacheTransport::Frame frame(msg);
    if (!att.empty())
      frame.set_attachment(const_cast<char *>(att.data()), att.size());
    transport.SendFrame(&frame);
  }

  // Bypasses the framing of CacheTransport so that malformed or oversized frames can be sent. The
  // assertion leaves only this helper; the calling test carries on after a failed write.
  void SendRaw(const std::string &bytes) {
    ASSERT_EQ(static_cast<ssize_t>(bytes.size()),
              write(fd_, bytes.data(), bytes.size()));
  }

  // False when nothing arrives in time or the plugin closed the connection.
  bool Recv(CacheTransport::Frame *frame,
            int timeout_ms = test_wait::kMustHappenMs) {
    struct pollfd pfd;
    pfd.fd = fd_;
    pfd.events = POLLIN;
    pfd.revents = 0;
    // poll() also wakes up when the peer has closed the stream; in that case it is RecvFrame()
    // that fails.
    if (poll(&pfd, 1, timeout_ms) != 1) return false;
    // The frame borrows buffer_ for its attachment, so attachment data must be used or copied
    // before the next Recv() overwrites it.
    frame->set_attachment(buffer_.data(), buffer_.size());
    CacheTransport transport(fd_);
    return transport.RecvFrame(frame);
  }

  template <class T>
  bool RecvReply(T *reply, std::string *att = NULL) {
    CacheTransport::Frame frame;
    if (!Recv(&frame)) return false;
    google::protobuf::MessageLite *msg = frame.GetMsgTyped();
    // The type is compared first because CheckTypeAndMergeFrom() aborts the process on a mismatch.
    // It merges rather than replaces, so callers pass a freshly constructed reply.
    if (msg->GetTypeName() != reply->GetTypeName()) return false;
    reply->CheckTypeAndMergeFrom(*msg);
    if (att != NULL)
      att->assign(reinterpret_cast<char *>(frame.attachment()),
                  frame.att_size());
    return true;
  }

  // The plugin closed this connection: the stream ends.
  bool IsClosedByPeer() {
    struct pollfd pfd;
    pfd.fd = fd_;
    pfd.events = POLLIN;
    pfd.revents = 0;
    if (poll(&pfd, 1, test_wait::kMustHappenMs) != 1) return false;
    char byte;
    // Only end of stream counts, where read() returns 0. If a reply is still waiting, this takes
    // one byte of it and returns false, so the method belongs at the end of a connection's use.
    return read(fd_, &byte, 1) == 0;
  }

  bool Handshake(const char *name) {
    kelvo::MsgHandshake handshake;
    handshake.set_protocol_version(1);
    if (name != NULL) handshake.set_name(name);
    Send(&handshake);
    kelvo::MsgHandshakeAck ack;
    if (!RecvReply(&ack)) return false;
    // The session id is kept even if the status is not OK. Before a handshake it is 0, and later
    // requests are then sent with session 0.
    session_id_ = ack.session_id();
    return ack.status() == kelvo::STATUS_OK;
  }

  // An info request answered.
  bool IsServed() {
    kelvo::MsgInfoReq req;
    req.set_session_id(session_id_);
    req.set_req_id(NextReqId());
    Send(&req);
    CacheTransport::Frame frame;
    if (!Recv(&frame)) return false;
    // Looks at the very next frame, so any other frame ahead of the reply makes this false. Tests
    // also use it as a barrier: after a message without a reply, such as an ioctl, an answered
    // info request shows that the plugin got past it.
    return frame.GetMsgTyped()->GetTypeName() == "kelvo.MsgInfoReply";
  }

  // No reply is read here, and the tests expect none; follow it with IsServed() before checking
  // its effect.
  void SendIoctl(int change_by) {
    kelvo::MsgIoctl ioctl;
    ioctl.set_session_id(session_id_);
    ioctl.set_conncnt_change_by(change_by);
    Send(&ioctl);
  }

 private:
  int fd_;
  uint64_t session_id_;
  uint64_t next_req_id_;
  std::vector<unsigned char> buffer_;
};

// Derives an object id from a label, so that tests can name objects by text and compute the same
// id again when they check the stored content.
shash::Any Sha1Of(const std::string &content) {
  shash::Any id(shash::kSha1);
  shash::HashString(content, &id);
  return id;
}

}  // anonymous namespace

// Shared set-up for the server tests. The plugin is created on demand, because some tests must set
// the readiness variable first or use local plugin instances.
class T_CachePluginServer : public ::testing::Test {
 protected:
  virtual void SetUp() {
    scratch_ = GetCurrentWorkingDirectory() + "/kelvo_ut_cacheplugin";
    ASSERT_TRUE(MkdirDeep(scratch_, 0700));
    socket_path_ = scratch_ + "/plugin.socket";
    // The value -1 means that no pipe is open, which lets UnsetReadyPipe() run in every
    // TearDown().
    pipe_ready_[0] = pipe_ready_[1] = -1;
    // One capture for the whole test: the plugin's thread may log at any
    // time while it runs.
    log_.reset(new LogCapture());
  }

  virtual void TearDown() {
    // The plugin goes first: its thread may still log, so the capture must outlive it. The pipe
    // and the scratch directory with the socket follow once nothing uses them.
    plugin_.reset();
    log_.reset();
    UnsetReadyPipe();
    RemoveTree(scratch_);
  }

  // The mark is the number of messages captured so far, which is also the index of the next one.
  // Searching from there keeps messages of earlier cases from satisfying a check.
  size_t LogMark() const { return log_->Messages(kLogCache).size(); }

  // A message that contains needle was logged after the mark.
  bool LoggedSince(size_t mark, const std::string &needle) const {
    const std::vector<std::string> messages = log_->Messages(kLogCache);
    for (size_t i = mark; i < messages.size(); ++i) {
      if (messages[i].find(needle) != std::string::npos) return true;
    }
    return false;
  }

  // For events that no reply announces, such as the plugin noticing a disconnect. LoggedSince()
  // alone looks just once.
  bool WaitForLogSince(size_t mark, const std::string &needle) const {
    return test_wait::WaitUntil(
        [this, mark, &needle] { return LoggedSince(mark, needle); });
  }

  void StartPlugin() {
    plugin_.reset(new RecordingPlugin());
    ASSERT_TRUE(plugin_->Listen("unix=" + socket_path_));
    // Needs the socket from Listen(). From here on the plugin's thread calls the storage methods
    // while the test goes on.
    plugin_->ProcessRequests(0);
  }

  // As if a client had started the plugin: readiness goes to a pipe.
  void SetReadyPipe() {
    // Must run before the plugin that should report is started. The environment variable carries
    // the number of the pipe's write end as decimal text.
    MakePipe(pipe_ready_);
    setenv(CacheTransport::kEnvReadyNotifyFd,
           std::to_string(pipe_ready_[1]).c_str(), 1);
  }

  void UnsetReadyPipe() {
    unsetenv(CacheTransport::kEnvReadyNotifyFd);
    if (pipe_ready_[0] >= 0) ClosePipe(pipe_ready_);
    // Resetting to -1 prevents a second close when TearDown() calls this again.
    pipe_ready_[0] = pipe_ready_[1] = -1;
  }

  // The character reported on the ready pipe, or 0 for none.
  char ReadyReport() {
    struct pollfd pfd;
    pfd.fd = pipe_ready_[0];
    pfd.events = POLLIN;
    pfd.revents = 0;
    // A timeout of 0 means no waiting, so the report must already have been written, for instance
    // by a Listen() that has returned or before a handshake was answered.
    if (poll(&pfd, 1, 0) != 1) return 0;
    char c = 0;
    if (read(pipe_ready_[0], &c, 1) != 1) return 0;
    return c;
  }

  // Builds only the message; the object data travels as the attachment given to Send(). Request id
  // and part number are free parameters so that tests can send parts in an invalid order.
  kelvo::MsgStoreReq StoreReq(const RawClient &client, uint64_t req_id,
                              const shash::Any &id, uint64_t part_nr,
                              bool last_part) {
    kelvo::MsgStoreReq req;
    req.set_session_id(client.session_id());
    req.set_req_id(req_id);
    CacheTransport::FillMsgHash(id, req.mutable_object_id());
    req.set_part_nr(part_nr);
    req.set_last_part(last_part);
    return req;
  }

  std::string scratch_;
  std::string socket_path_;
  int pipe_ready_[2];
  std::unique_ptr<LogCapture> log_;
  std::unique_ptr<RecordingPlugin> plugin_;
};

TEST_F(T_CachePluginServer, StoreRejections) {
  StartPlugin();
  // The limit comes from the running plugin, so the cases stay on the boundary if it changes: full
  // is a complete part, full + 1 is one byte too many.
  const uint32_t full = plugin_->max_object_size();
  struct Part {
    uint64_t req_id;
    uint64_t part_nr;
    uint32_t att_size;
    bool last_part;
    kelvo::EnumStatus status;
  };
  // The expected writes and commits cover the whole case. In "part 1 twice" the first part is
  // written and the repeat is refused before storage, giving 1 write and 0 commits. In "empty last
  // part" the second part adds no write but still commits, giving 1 and 1.
  struct Case {
    const char *what;
    std::vector<Part> parts;
    unsigned writes;
    unsigned commits;
    const char *log;
  } cases[] = {
      {"short part that is not the last", {{1, 1, 100, false,
        kelvo::STATUS_MALFORMED}}, 0, 0,
       "malformed hash or bad object size received from client"},
      {"short last part commits at once", {{1, 1, 100, true,
        kelvo::STATUS_OK}}, 1, 1, NULL},
      {"part 2 of an unknown transaction", {{1, 2, 100, true,
        kelvo::STATUS_MALFORMED}}, 0, 0,
       "invalid transaction received from client"},
      {"part 1 twice", {{1, 1, full, false, kelvo::STATUS_OK},
                        {1, 1, full, false, kelvo::STATUS_MALFORMED}}, 1, 0,
       "invalid attempt to restart running transaction"},
      {"empty last part", {{1, 1, full, false, kelvo::STATUS_OK},
                           {1, 2, 0, true, kelvo::STATUS_OK}}, 1, 1, NULL},
      {"attachment beyond the object size", {{1, 1, full + 1, true,
        kelvo::STATUS_MALFORMED}}, 0, 0, NULL},
  };
  for (const Case &c : cases) {
    // Each case gets its own connection and session, so the transaction left open by "part 1
    // twice" does not collide with request id 1 of the next case.
    RawClient client(socket_path_);
    ASSERT_TRUE(client.Handshake("test"));
    plugin_->num_write_txn = plugin_->num_commit_txn = 0;
    const size_t mark = LogMark();
    for (const Part &p : c.parts) {
      kelvo::MsgStoreReq req =
          StoreReq(client, p.req_id, Sha1Of(c.what), p.part_nr, p.last_part);
      const std::string att(p.att_size, 'x');
      if (p.att_size > full) {
        // The client side would never send this frame; the plugin gets it
        // from a raw writer.
        std::string payload;
        kelvo::MsgRpc rpc;
        *rpc.mutable_msg_store_req() = req;
        const std::string msg = rpc.SerializeAsString();
        // The frame size counts the two byte message length, the message and the attachment, but
        // not the four header bytes before them. It is sent low byte first in three bytes: 70000,
        // or 0x011170, becomes 0x70, 0x11, 0x01.
        const uint32_t size = 2 + msg.size() + att.size();
        payload += static_cast<char>(1 | CacheTransport::kFlagHasAttachment);
        payload += static_cast<char>(size & 0xFF);
        payload += static_cast<char>((size >> 8) & 0xFF);
        payload += static_cast<char>((size >> 16) & 0xFF);
        payload += static_cast<char>(msg.size() & 0xFF);
        payload += static_cast<char>((msg.size() >> 8) & 0xFF);
        client.SendRaw(payload + msg + att);
        // Too large for the plugin's receive buffer: the connection ends.
        EXPECT_TRUE(client.IsClosedByPeer()) << c.what;
        // No reply can follow on a closed connection; the counters below still verify that nothing
        // reached storage.
        continue;
      }
      client.Send(&req, att);
      kelvo::MsgStoreReply reply;
      ASSERT_TRUE(client.RecvReply(&reply)) << c.what;
      EXPECT_EQ(p.status, reply.status()) << c.what;
      EXPECT_EQ(p.req_id, reply.req_id()) << c.what;
      EXPECT_EQ(p.part_nr, reply.part_nr()) << c.what;
    }
    EXPECT_EQ(c.writes, plugin_->num_write_txn) << c.what;
    EXPECT_EQ(c.commits, plugin_->num_commit_txn) << c.what;
    if (c.log != NULL) {
      EXPECT_TRUE(LoggedSince(mark, c.log)) << c.what;
    }
  }
  EXPECT_EQ(std::string(100, 'x'),
            plugin_->objects[Sha1Of("short last part commits at once")]);
  EXPECT_EQ(std::string(full, 'x'),
            plugin_->objects[Sha1Of("empty last part")]);
}

TEST_F(T_CachePluginServer, RequestRejections) {
  StartPlugin();
  RawClient client(socket_path_);
  ASSERT_TRUE(client.Handshake("test"));
  kelvo::MsgHash bad_hash;
  bad_hash.set_algorithm(kelvo::HASH_SHA1);
  // Five bytes, where a SHA-1 digest has 20.
  bad_hash.set_digest("short");

  const size_t mark = LogMark();
  {
    kelvo::MsgReadReq req;
    req.set_session_id(client.session_id());
    req.set_req_id(7);
    CacheTransport::FillMsgHash(Sha1Of("x"), req.mutable_object_id());
    req.set_offset(0);
    // One byte above the largest read the plugin accepts. The object does not exist either, but
    // the expected status shows that the size is judged first.
    req.set_size(plugin_->max_object_size() + 1);
    client.Send(&req);
    kelvo::MsgReadReply reply;
    ASSERT_TRUE(client.RecvReply(&reply));
    EXPECT_EQ(kelvo::STATUS_MALFORMED, reply.status());
    EXPECT_EQ(7U, reply.req_id());
  }
  {
    // Aborts a transaction that was never started. The answer is an ordinary store reply, with
    // part number 0 because an abort concerns no single part.
    kelvo::MsgStoreAbortReq req;
    req.set_session_id(client.session_id());
    req.set_req_id(8);
    CacheTransport::FillMsgHash(Sha1Of("x"), req.mutable_object_id());
    client.Send(&req);
    kelvo::MsgStoreReply reply;
    ASSERT_TRUE(client.RecvReply(&reply));
    EXPECT_EQ(kelvo::STATUS_MALFORMED, reply.status());
    EXPECT_EQ(0U, reply.part_nr());
    EXPECT_TRUE(
        LoggedSince(mark, "malformed transaction id received from client"));
  }
  {
    kelvo::MsgRefcountReq req;
    req.set_session_id(client.session_id());
    req.set_req_id(9);
    *req.mutable_object_id() = bad_hash;
    req.set_change_by(1);
    client.Send(&req);
    kelvo::MsgRefcountReply reply;
    ASSERT_TRUE(client.RecvReply(&reply));
    EXPECT_EQ(kelvo::STATUS_MALFORMED, reply.status());
  }
  {
    kelvo::MsgObjectInfoReq req;
    req.set_session_id(client.session_id());
    req.set_req_id(10);
    *req.mutable_object_id() = bad_hash;
    client.Send(&req);
    kelvo::MsgObjectInfoReply reply;
    ASSERT_TRUE(client.RecvReply(&reply));
    EXPECT_EQ(kelvo::STATUS_MALFORMED, reply.status());
  }
  EXPECT_TRUE(LoggedSince(mark, "malformed hash received from client"));
  // Refused requests must not cost the client its connection.
  EXPECT_TRUE(client.IsServed());
}

TEST_F(T_CachePluginServer, ListingPages) {
  StartPlugin();
  // 920 characters: 1000 budget units per record, 4195 records per page.
  plugin_->listing_description = std::string(920, 'd');
  plugin_->listing_items = 10000;
  RawClient client(socket_path_);
  ASSERT_TRUE(client.Handshake("test"));
  std::vector<int> page_sizes;
  // Listing id 0 asks for a new listing; the plugin answers with a nonzero id that has to be sent
  // back to get the next page.
  uint64_t listing_id = 0;
  bool last = false;
  // The limit of 10 pages ends the test even if the plugin never marks a page as the last.
  while (!last && (page_sizes.size() < 10)) {
    kelvo::MsgListReq req;
    req.set_session_id(client.session_id());
    req.set_req_id(client.NextReqId());
    req.set_listing_id(listing_id);
    req.set_object_type(kelvo::OBJECT_REGULAR);
    client.Send(&req);
    kelvo::MsgListReply reply;
    ASSERT_TRUE(client.RecvReply(&reply));
    ASSERT_EQ(kelvo::STATUS_OK, reply.status());
    EXPECT_NE(0U, reply.listing_id());
    if (listing_id != 0) {
      EXPECT_EQ(listing_id, reply.listing_id());
    }
    listing_id = reply.listing_id();
    page_sizes.push_back(reply.list_record_size());
    last = reply.is_last_part();
  }
  // Two full pages and the rest: 10000 - 2 * 4195 = 1610. The listing must be closed exactly once,
  // after the final page and not per page.
  EXPECT_EQ(std::vector<int>({4195, 4195, 1610}), page_sizes);
  EXPECT_EQ(1U, plugin_->num_listing_end);
}

TEST_F(T_CachePluginServer, SessionNamesInLog) {
  StartPlugin();
  RawClient anonymous(socket_path_);
  ASSERT_TRUE(anonymous.Handshake(NULL));
  RawClient named(socket_path_);
  ASSERT_TRUE(named.Handshake("test:instance"));
  EXPECT_NE(anonymous.session_id(), named.session_id());

  const size_t mark = LogMark();
  anonymous.SendIoctl(-1);
  // The ioctl has no reply, so this round trip makes sure it was handled before the log is
  // searched. It also shows that the refused change leaves the connection open.
  EXPECT_TRUE(anonymous.IsServed());
  EXPECT_TRUE(LoggedSince(mark, "session 'anonymous client (" +
                     std::to_string(anonymous.session_id()) +
                     ")': invalid request to drop connection counter below "
                     "zero (6 - malformed cache protocol message)"));

  // A quit naming an unknown session only ends its own connection.
  RawClient stranger(socket_path_);
  kelvo::MsgQuit quit;
  quit.set_session_id(99);
  stranger.Send(&quit);
  EXPECT_TRUE(stranger.IsClosedByPeer());
  named.SendIoctl(-1);
  EXPECT_TRUE(named.IsServed());
  EXPECT_TRUE(LoggedSince(mark, "session 'test:instance': invalid"));

  // After its quit a session is no longer known by name.
  quit.set_session_id(named.session_id());
  named.Send(&quit);
  EXPECT_TRUE(named.IsClosedByPeer());
  RawClient later(socket_path_);
  kelvo::MsgIoctl ioctl;
  // The session id of the client that quit is reused on a connection without a handshake, so the
  // log can only fall back to the bare number.
  ioctl.set_session_id(named.session_id());
  ioctl.set_conncnt_change_by(-1);
  later.Send(&ioctl);
  EXPECT_TRUE(later.IsServed());
  EXPECT_TRUE(LoggedSince(mark, "session 'unidentified client (" +
                               std::to_string(named.session_id()) + ")'"));
}

TEST_F(T_CachePluginServer, UnknownMessageDisconnectsOnlyItsClient) {
  StartPlugin();
  RawClient bystander(socket_path_);
  ASSERT_TRUE(bystander.Handshake("bystander"));

  // A well-formed message of the protocol, but one that only the plugin sends, so it parses and is
  // then rejected by type.
  kelvo::MsgRpc reply_type;
  reply_type.mutable_msg_refcount_reply()->set_req_id(1);
  reply_type.mutable_msg_refcount_reply()->set_status(kelvo::STATUS_OK);
  // Field 30 is no message the protocol knows: the envelope parses empty.
  const std::string unknown_field("\xf0\x01\x01", 3);
  struct Case {
    std::string envelope;
    const char *log;
  } cases[] = {
      {reply_type.SerializeAsString(),
       "unexpected message from client: kelvo.MsgRefcountReply"},
      // Refused when received; the log line cannot be told apart from the
      // one of a client that leaves.
      {unknown_field, NULL},
  };
  for (const Case &c : cases) {
    RawClient client(socket_path_);
    ASSERT_TRUE(client.Handshake("stray"));
    const size_t mark = LogMark();
    std::string frame;
    frame += static_cast<char>(1);
    // One byte is enough for the size because both envelopes are far below 256 bytes; the two
    // higher size bytes are zero. Without the attachment flag there is no inner message length, so
    // the envelope follows directly.
    frame += static_cast<char>(c.envelope.size());
    frame += '\0';
    frame += '\0';
    client.SendRaw(frame + c.envelope);
    const std::string what = c.log ? c.log : "empty envelope";
    EXPECT_TRUE(client.IsClosedByPeer()) << what;
    if (c.log != NULL) {
      // Searched without waiting, so the message has to be logged before the connection is closed.
      EXPECT_TRUE(LoggedSince(mark, c.log)) << what;
    }
    EXPECT_TRUE(bystander.IsServed()) << what;
  }
}

TEST_F(T_CachePluginServer, DetachReachesEveryClient) {
  StartPlugin();
  std::vector<std::unique_ptr<RawClient> > clients;
  for (unsigned i = 0; i < 3; ++i) {
    clients.emplace_back(new RawClient(socket_path_));
    // The handshakes finish before the detach request, so the plugin knows all three clients by
    // then.
    ASSERT_TRUE(clients.back()->Handshake("test"));
  }
  plugin_->AskToDetach();
  for (auto &client : clients) {
    CacheTransport::Frame frame;
    ASSERT_TRUE(client->Recv(&frame));
    EXPECT_EQ("kelvo.MsgDetach", frame.GetMsgTyped()->GetTypeName());
    // The next frame is the reply, not a second notice.
    EXPECT_TRUE(client->IsServed());
  }
}

TEST_F(T_CachePluginServer, InvalidBreadcrumbRefused) {
  StartPlugin();
  RawClient client(socket_path_);
  ASSERT_TRUE(client.Handshake("test"));
  const uint64_t kInvalid = manifest::Breadcrumb::kInvalidRevision;
  shash::Any null_hash(shash::kSha1);
  // The first three cases each break one thing: a zero timestamp, the reserved invalid revision, a
  // null hash. Leaving the revision out altogether is accepted.
  struct Case {
    shash::Any hash;
    uint64_t timestamp;
    bool has_revision;
    uint64_t revision;
    kelvo::EnumStatus status;
  } cases[] = {
      {Sha1Of("catalog"), 0, true, 1, kelvo::STATUS_MALFORMED},
      {Sha1Of("catalog"), 1, true, kInvalid, kelvo::STATUS_MALFORMED},
      {null_hash, 1, true, 1, kelvo::STATUS_MALFORMED},
      {Sha1Of("catalog"), 1, false, 0, kelvo::STATUS_OK},
      {Sha1Of("catalog"), 2, true, 7, kelvo::STATUS_OK},
  };
  unsigned num_stored = 0;
  for (const Case &c : cases) {
    kelvo::MsgBreadcrumbStoreReq req;
    req.set_session_id(client.session_id());
    req.set_req_id(client.NextReqId());
    kelvo::MsgBreadcrumb *breadcrumb = req.mutable_breadcrumb();
    breadcrumb->set_fqrn("test");
    CacheTransport::FillMsgHash(c.hash, breadcrumb->mutable_hash());
    breadcrumb->set_timestamp(c.timestamp);
    if (c.has_revision) breadcrumb->set_revision(c.revision);
    client.Send(&req);
    kelvo::MsgBreadcrumbReply reply;
    ASSERT_TRUE(client.RecvReply(&reply));
    EXPECT_EQ(c.status, reply.status()) << c.timestamp << "/" << c.revision;
    if (c.status == kelvo::STATUS_OK) num_stored++;
    // Refused breadcrumbs must not reach storage, so the counter runs 0, 0, 0, 1, 2 over the
    // cases.
    EXPECT_EQ(num_stored, plugin_->num_store_breadcrumb);
  }
  // The plugin still serves and hands out the last valid breadcrumb.
  kelvo::MsgBreadcrumbLoadReq req;
  req.set_session_id(client.session_id());
  req.set_req_id(client.NextReqId());
  req.set_fqrn("test");
  client.Send(&req);
  kelvo::MsgBreadcrumbReply reply;
  ASSERT_TRUE(client.RecvReply(&reply));
  EXPECT_EQ(kelvo::STATUS_OK, reply.status());
  // Both accepted breadcrumbs used the name "test", so the later one, with timestamp 2 and
  // revision 7, has replaced the earlier.
  EXPECT_EQ(2U, reply.breadcrumb().timestamp());
  EXPECT_EQ(7U, reply.breadcrumb().revision());
}

TEST_F(T_CachePluginServer, ListenFailures) {
  // The locators fail for different reasons: no port, too many colons, an unknown scheme, no value
  // at all, and a socket in a directory that does not exist.
  struct Case {
    std::string locator;
    char report;
  } cases[] = {
      {"tcp=127.0.0.1", 'F'},
      {"tcp=127.0.0.1:1:2", 'F'},
      {"foo=bar", 'F'},
      {"unix", 'F'},
      {"unix=" + scratch_ + "/missing/plugin.socket", 'F'},
  };
  for (const Case &c : cases) {
    // A new pipe per case, so a report cannot be left over from the case before.
    SetReadyPipe();
    RecordingPlugin plugin;
    EXPECT_FALSE(plugin.Listen(c.locator)) << c.locator;
    EXPECT_EQ(c.report, ReadyReport()) << c.locator;
    UnsetReadyPipe();
  }

  // A second plugin on the same path finds the first one serving.
  RecordingPlugin first;
  ASSERT_TRUE(first.Listen("unix=" + socket_path_));
  // Set only after the first plugin listens, so the character read below comes from the second.
  // 'C' tells a starting client that it can connect, although this Listen() failed; 'F' above
  // means that nothing is there to connect to.
  SetReadyPipe();
  RecordingPlugin second;
  EXPECT_FALSE(second.Listen("unix=" + socket_path_));
  EXPECT_EQ('C', ReadyReport());
  UnsetReadyPipe();
  // Terminate of a plugin that never started its thread returns at once.
  first.Terminate();
  EXPECT_FALSE(first.IsRunning());
}

TEST_F(T_CachePluginServer, TcpWithoutHostListensOnLoopback) {
  if (getenv("KELVO_TEST_DNS_SERVER") == NULL) {
    printf("Skipping: needs the private network namespace of the test run\n");
    return;
  }
  const int port = 48712;
  RecordingPlugin plugin;
  ASSERT_TRUE(plugin.Listen("tcp=:" + std::to_string(port)));
  // Listening is enough for this: the kernel completes the connection, so no request thread has to
  // run.
  int fd = ConnectTcpEndpoint("127.0.0.1", port);
  EXPECT_GE(fd, 0);
  if (fd >= 0) close(fd);
  // Bound to all interfaces, the socket would answer here as well.
  fd = ConnectTcpEndpoint("127.0.0.2", port);
  EXPECT_LT(fd, 0);
  if (fd >= 0) close(fd);
  // The port is taken: a second plugin reports that one serves already.
  SetReadyPipe();
  RecordingPlugin second;
  EXPECT_FALSE(second.Listen("tcp=127.0.0.1:" + std::to_string(port)));
  EXPECT_EQ('C', ReadyReport());
}

// The readiness pipe makes the plugin act as started by a client, which lets it stop by itself.
// Closing the last connection ends it only if the connection counter is at zero: {1} leaves 1 and
// keeps it running, {1, -1} returns to 0 and stops it.
TEST_F(T_CachePluginServer, StartedByClientStopsWithLastClient) {
  struct Case {
    std::vector<int> ioctls;
    bool stops;
  } cases[] = {
      {{}, true},
      {{-1}, true},  // refused: the counter cannot drop below zero
      {{1}, false},
      {{1, -1}, true},
  };
  for (const Case &c : cases) {
    SetReadyPipe();
    StartPlugin();
    const size_t mark = LogMark();
    {
      RawClient client(socket_path_);
      ASSERT_TRUE(client.Handshake("test"));
      // The I/O thread has read the environment by now.
      EXPECT_EQ('C', ReadyReport());
      UnsetReadyPipe();
      for (int change_by : c.ioctls) client.SendIoctl(change_by);
      // Makes sure the ioctls were handled before the client disconnects at the end of this block.
      EXPECT_TRUE(client.IsServed());
    }
    // The plugin has seen the client go.
    ASSERT_TRUE(
        WaitForLogSince(mark, "failed to receive request from connection"));
    if (c.stops) {
      ASSERT_TRUE(WaitForLogSince(
          mark, "stopping cache plugin, no more active clients"))
          << c.ioctls.size();
      plugin_->WaitFor();
      EXPECT_FALSE(plugin_->IsRunning());
    } else {
      // A new handshake proves that the plugin still serves after its last client has left.
      RawClient probe(socket_path_);
      EXPECT_TRUE(probe.Handshake("probe")) << c.ioctls.size();
      EXPECT_FALSE(LoggedSince(mark, "stopping cache plugin"));
    }
    // The next case listens on the same socket path, so this plugin has to be gone first.
    plugin_.reset();
  }
}
