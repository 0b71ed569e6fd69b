/*
 * Drives publishers through opening, syncing, publishing and aborting transactions, on local
 * storage and through a gateway on kPort. RecordingGateway gives canned replies and suits tests of
 * the lease requests alone, while ReceiverGateway carries publications into the storage. The
 * fixture keeps two settings for the same repository: tests publish with gateway_ and read the
 * result back with a fresh publisher on local_. An open transaction is visible on disk as a flag
 * file and, with a gateway, a session token file. Tests therefore fake one by writing these files,
 * and a second publisher can take over where the first one stopped.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cassert>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/manifest.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/repository_session.h"
#include "kelvo/publish/repository_util.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"
#include "test/common/log_capture.h"
#include "test/unittests/c_http_server.h"
#include "test/unittests/publish/publisher_fixture.h"
#include "test/unittests/publish/receiver_gateway.h"
#include "test/unittests/publish/sync_util.h"
#include "test/unittests/publish/test_util.h"

namespace publish {

namespace {

const int kPort = 4999;

// A gateway that answers lease requests by method and records every
// request as "METHOD path".
class RecordingGateway {
 public:
  RecordingGateway() : server_(kPort) {
    // The token granted here comes back in the path of the request that drops the lease, "DELETE
    // /api/v1/leases/QXJ".
    acquire_reply_ = "{\"status\": \"ok\", \"session_token\": \"QXJ\"}";
    drop_reply_ = "{\"status\": \"ok\"}";
    // The replies and the callback are in place before the server starts, because a request may
    // arrive as soon as it listens.
    server_.SetResponseCallback(Handle, this);
    const bool started = server_.Start();
    assert(started);
  }
  // Stops the server while the members still exist, since Handle reaches them through the pointer
  // registered in the constructor.
  ~RecordingGateway() { server_.Stop(); }

  void SetReplies(const std::string &acquire, const std::string &drop) {
    // Handle copies a reply under the same lock, so a change cannot land in the middle of that
    // copy.
    MutexLockGuard guard(&lock_);
    acquire_reply_ = acquire;
    drop_reply_ = drop;
  }
  // Returns a copy, which the caller can walk through and index while further requests are being
  // recorded.
  std::vector<std::string> requests() {
    MutexLockGuard guard(&lock_);
    return requests_;
  }

 private:
  static HTTPResponse Handle(const HTTPRequest &request, void *data) {
    RecordingGateway *self = static_cast<RecordingGateway *>(data);
    MutexLockGuard guard(&self->lock_);
    // Recorded before the response is returned: once a client has its answer, the request is
    // already in the list.
    self->requests_.push_back(request.method + " " + request.path);
    HTTPResponse response;
    // Only the method decides. Anything other than DELETE gets the acquire reply, whatever its
    // path.
    response.body = (request.method == "DELETE") ? self->drop_reply_
                                                 : self->acquire_reply_;
    return response;
  }

  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  std::string acquire_reply_;
  std::string drop_reply_;
  std::vector<std::string> requests_;
  MockHTTPServer server_;
};

// Plays the read-only mount's side of the talk socket for one command.
class TalkRecorder {
 public:
  // The socket listens before the constructor returns. A client can connect right away, and its
  // connection waits in the backlog until the thread reaches accept.
  explicit TalkRecorder(const std::string &path) : path_(path) {
    fd_ = MakeSocket(path_, 0600);
    assert(fd_ >= 0);
    assert(listen(fd_, 1) == 0);
    assert(pthread_create(&thread_, NULL, Main, this) == 0);
  }
  ~TalkRecorder() {
    // Wakes the thread if nobody connected.
    shutdown(fd_, SHUT_RDWR);
    // The thread uses fd_ and received_, so it has to end before the descriptor is closed and the
    // members go away.
    pthread_join(thread_, NULL);
    close(fd_);
    unlink(path_.c_str());
  }
  // Takes no lock. The thread appends its last byte before it answers "ok", so read this only
  // after the code under test has had that answer.
  std::string received() const { return received_; }

 private:
  static void *Main(void *data) {
    TalkRecorder *self = static_cast<TalkRecorder *>(data);
    const int connection = accept(self->fd_, NULL, NULL);
    if (connection < 0) return NULL;
    char c;
    // Reads up to and including the newline, which therefore stays in received_. The end of the
    // stream or a read error ends the command as well.
    while (read(connection, &c, 1) == 1) {
      self->received_.push_back(c);
      if (c == '\n') break;
    }
    // Without MSG_NOSIGNAL, a peer that has already closed its end would raise SIGPIPE and could
    // kill the whole test process.
    send(connection, "ok", 2, MSG_NOSIGNAL);
    close(connection);
    return NULL;
  }

  std::string path_;
  int fd_;
  pthread_t thread_;
  std::string received_;
};

// The kind and the message of what f throws.
template <typename F>
std::pair<EPublish::EFailures, std::string> FailureOf(F f) {
  try {
    f();
  } catch (const EPublish &e) {
    return std::make_pair(e.failure(), e.msg());
  }
  return std::make_pair(EPublish::kFailUnspecified, std::string("<none>"));
}

}  // anonymous namespace

// Gives the tests a published repository and two ways to reach it. gateway_ starts as a copy of
// local_ and differs in its storage, so both name the same spool area and with it the same token
// and flag files. The helpers derive publishers from these settings, fill the scratch area and
// look at what has reached the storage.
class T_Transaction : public ::testing::Test {
 protected:
  // A repository that holds "file" and "dir/inner", and the settings of a
  // publisher that reaches it through the gateway.
  virtual void SetUp() {
    local_ = MakePlainSyncSettings();
    {
      // The inner scope destroys this publisher before a test opens its own on the same
      // repository.
      UniquePtr<Publisher> publisher(new Publisher(local_));
      std::map<std::string, std::string> files;
      files["file"] = "a file";
      files["dir/inner"] = "in a directory";
      PublishPlainFiles(publisher.weak_ref(), files);
    }
    gateway_ = local_;
    gateway_.GetStorage()->MakeGateway(
        "127.0.0.1", kPort, local_.transaction().spool_area().tmp_dir());
    ASSERT_TRUE(SafeWriteToFile("plain_text id kobalt\n",
                                gateway_.keychain().gw_key_path(), 0600));
  }

  // A negative timeout leaves the setting at its default. The settings are copied first, so one
  // call does not affect the next. The caller owns the returned publisher.
  Publisher *GatewayPublisher(const std::string &lease_path, int timeout) {
    SettingsPublisher settings = gateway_;
    settings.GetTransaction()->SetLeasePath(lease_path);
    if (timeout >= 0) settings.GetTransaction()->SetTimeout(timeout);
    return new Publisher(settings);
  }
  std::string token_path() const {
    return gateway_.transaction().spool_area().gw_session_token();
  }
  // Replaces what the scratch area holds by the files (path -> content).
  void SetScratch(const std::map<std::string, std::string> &files) {
    const std::string scratch =
        gateway_.transaction().spool_area().scratch_dir();
    // Files of an earlier call must go, or the next sync would pick them up again. A failing
    // ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE(RemoveTree(scratch));
    ASSERT_TRUE(MkdirDeep(scratch, 0755, true));
    for (const auto &file : files) {
      const std::string path = scratch + "/" + file.first;
      // For "new/file" this creates "new" below the scratch directory; the write that follows does
      // not have to.
      ASSERT_TRUE(MkdirDeep(GetParentPath(path), 0755, true));
      ASSERT_TRUE(SafeWriteToFile(file.second, path, 0644));
    }
  }
  // The repository as a client finds it in the storage.
  const manifest::Manifest *Published() {
    // Opens the repository anew to see the latest state. The manifest belongs to published_, which
    // the next call replaces, so callers copy the hash or revision out instead of keeping the
    // pointer.
    published_ = new Publisher(local_);
    return published_->manifest();
  }
  // The state is in the file, not in the object: a flag set through one temporary is seen by the
  // next.
  ServerFlagFile flag() const {
    return ServerFlagFile(gateway_.transaction().spool_area().transaction_lock());
  }

  SettingsPublisher local_ = SettingsPublisher("sample.repo.test");
  SettingsPublisher gateway_ = SettingsPublisher("sample.repo.test");
  UniquePtr<Publisher> published_;
};

TEST_F(T_Transaction, BasicTransaction) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  EXPECT_FALSE(publisher->in_transaction().IsSet());
  publisher->Transaction();
  EXPECT_TRUE(publisher->in_transaction().IsSet());
  // Destroys the publisher while its transaction is still open, which has to work without an abort
  // or a publication.
  publisher.Destroy();
}

TEST_F(T_Transaction, AlreadyOpen) {
  RecordingGateway gateway;
  // An open transaction: its lease and its flag.
  ASSERT_TRUE(SafeWriteToFile("QXJ", token_path(), 0600));
  flag().Set();
  // -1 keeps the default, which is expected to give up at once. With 2 the publisher keeps trying
  // for two seconds before it reports the same failure.
  const int timeouts[] = {-1, 2};
  for (const int timeout : timeouts) {
    SCOPED_TRACE(timeout);
    UniquePtr<Publisher> publisher(GatewayPublisher("", timeout));
    const uint64_t start = platform_monotonic_time_ns();
    const std::pair<EPublish::EFailures, std::string> failure =
        FailureOf([&]() { publisher->Transaction(); });
    // Nanoseconds to seconds: a difference of 2000000000 gives 2.0.
    const double seconds = (platform_monotonic_time_ns() - start) / 1e9;
    EXPECT_EQ(EPublish::kFailTransactionState, failure.first);
    EXPECT_EQ("another transaction is already open", failure.second);
    if (timeout < 0) {
      EXPECT_LT(seconds, 0.5);
    } else {
      EXPECT_GE(seconds, 2.0);
      EXPECT_LT(seconds, 8.0);
    }
    // The open transaction stays as it was.
    EXPECT_TRUE(flag().IsSet());
    EXPECT_TRUE(FileExists(token_path()));
  }
  // The local flag alone settles the matter. Neither the immediate refusal nor the two seconds of
  // waiting may ask the gateway for a lease.
  EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(T_Transaction, LeasePath) {
  RecordingGateway gateway;
  // The check concerns the parent of the lease path, and the message names that parent:
  // "missing/sub" is refused because of "/missing". The last component itself may be absent, as
  // "dir/sub" in LeaseOutlivesPublisher shows.
  struct Row {
    std::string lease_path;
    std::string drop_reply;
    EPublish::EFailures failure;
    std::string message;
  };
  const std::string ok = "{\"status\": \"ok\"}";
  // The last row's lease cannot be dropped: the refusal of the path is
  // still what the caller sees, and the transaction is not left open.
  const Row rows[] = {
      {"missing/sub", ok, EPublish::kFailLeaseNoEntry,
       "cannot open transaction on non-existing path /missing"},
      {"file/sub", ok, EPublish::kFailLeaseNoDir,
       "cannot open transaction on /file, which is not a directory"},
      {"missing/sub", "{\"status\": \"error\"}", EPublish::kFailLeaseNoEntry,
       "cannot open transaction on non-existing path /missing"},
  };
  // The row whose lease cannot be dropped leaves its token file behind. It has to stay last, or
  // the row after it would not start without a token.
  for (const Row &row : rows) {
    SCOPED_TRACE(row.lease_path + " " + row.drop_reply);
    gateway.SetReplies("{\"status\": \"ok\", \"session_token\": \"QXJ\"}",
                       row.drop_reply);
    // The gateway keeps recording across the rows, so each row looks only at what was added since
    // this count.
    const size_t n_before = gateway.requests().size();
    UniquePtr<Publisher> publisher(GatewayPublisher(row.lease_path, -1));
    const std::pair<EPublish::EFailures, std::string> failure =
        FailureOf([&]() { publisher->Transaction(); });
    EXPECT_EQ(row.failure, failure.first);
    EXPECT_EQ(row.message, failure.second);
    EXPECT_FALSE(publisher->in_transaction().IsSet());
    EXPECT_FALSE(flag().IsSet());
    // A lease that the gateway would not drop keeps its token for later.
    EXPECT_EQ(row.drop_reply != ok, FileExists(token_path()));
    const std::vector<std::string> requests = gateway.requests();
    // The lease is acquired before the path is checked and given back after the refusal, hence
    // exactly two new requests. ASSERT, because the next lines index into them.
    ASSERT_EQ(n_before + 2, requests.size());
    EXPECT_EQ("POST /api/v1/leases", requests[n_before]);
    EXPECT_EQ("DELETE /api/v1/leases/QXJ", requests[n_before + 1]);
  }
}

TEST_F(T_Transaction, BusyLease) {
  RecordingGateway gateway;
  // The gateway reports nine seconds left on the other lease, while the publisher below waits for
  // two at most.
  gateway.SetReplies("{\"status\": \"path_busy\", \"time_remaining\": 9}",
                     "{\"status\": \"ok\"}");
  UniquePtr<Publisher> publisher(GatewayPublisher("dir", 2));
  const uint64_t start = platform_monotonic_time_ns();
  const std::pair<EPublish::EFailures, std::string> failure =
      FailureOf([&]() { publisher->Transaction(); });
  const double seconds = (platform_monotonic_time_ns() - start) / 1e9;
  EXPECT_EQ(EPublish::kFailLeaseBusy, failure.first);
  // At least the full timeout passes, yet the call returns before the nine seconds are over: the
  // publisher's own timeout ends the wait, not the remaining time of the lease.
  EXPECT_GE(seconds, 2.0);
  EXPECT_LT(seconds, 9.0);
  const std::vector<std::string> requests = gateway.requests();
  // Two requests are the least that proves a retry. No DELETE may follow, since no lease was ever
  // granted.
  EXPECT_GE(requests.size(), 2U);
  for (const std::string &request : requests)
    EXPECT_EQ("POST /api/v1/leases", request);
  EXPECT_FALSE(publisher->in_transaction().IsSet());
}

TEST_F(T_Transaction, LeaseOutlivesPublisher) {
  RecordingGateway gateway;
  {
    UniquePtr<Publisher> publisher(GatewayPublisher("dir/sub", -1));
    publisher->Transaction();
    EXPECT_TRUE(publisher->in_transaction().IsSet());
  }
  // Destroying the publisher sends nothing: the acquisition remains the only request, and token
  // and flag stay on disk.
  EXPECT_EQ(std::vector<std::string>(1, "POST /api/v1/leases"),
            gateway.requests());
  EXPECT_TRUE(FileExists(token_path()));
  EXPECT_TRUE(flag().IsSet());

  // This publisher never opened the transaction itself. It finds the token of the first one in the
  // file and drops the lease with it.
  UniquePtr<Publisher> publisher(GatewayPublisher("dir/sub", -1));
  publisher->Abort();
  EXPECT_FALSE(FileExists(token_path()));
  EXPECT_FALSE(flag().IsSet());
  ASSERT_EQ(2U, gateway.requests().size());
  EXPECT_EQ("DELETE /api/v1/leases/QXJ", gateway.requests()[1]);
}

// A publication through the gateway: the receiver merges and signs when
// the lease is committed, the publisher only ends its transaction, and the
// next transaction opens on the published revision.
TEST_F(T_Transaction, GatewayPublication) {
  ReceiverGateway gateway(kPort, local_);
  ASSERT_TRUE(gateway.IsValid());
  // Revision and root are taken by value before the transaction, as the reference for the
  // comparisons below.
  const uint64_t revision = Published()->revision();
  const shash::Any root = Published()->catalog_hash();
  const std::string storage = local_.url().substr(strlen("file://"));

  UniquePtr<Publisher> publisher(GatewayPublisher("", -1));
  SetScratch({{"new/file", "through the gateway"}});
  publisher->Transaction();
  // A named object: it must arrive under its name.
  publisher->MarkReplicatible(true);
  publisher->Sync();
  publisher->Publish();
  EXPECT_FALSE(publisher->in_transaction().IsSet());
  EXPECT_FALSE(FileExists(token_path()));
  EXPECT_EQ(0u, gateway.open_leases());

  EXPECT_EQ(revision + 1, Published()->revision());
  const shash::Any second_root = Published()->catalog_hash();
  // The directory "new" did not exist before, so it is reported along with the file inside it.
  EXPECT_EQ(std::set<std::string>({"+/new", "+/new/file"}),
            DiffRoots(*published_, root, second_root));
  EXPECT_TRUE(FileExists(storage + "/.kelvo_master_replica"));
  EXPECT_TRUE(published_->IsMasterReplica());
  // The publisher itself follows the published revision.
  EXPECT_EQ(second_root, publisher->manifest()->catalog_hash());

  // The scratch area no longer holds "new/file". That is not a deletion: the diff of the second
  // transaction lists "/other" alone.
  SetScratch({{"other", "second transaction"}});
  // The same publisher object opens a second transaction. It must build on second_root, or the
  // first publication would show up as removed in the next diff.
  publisher->Transaction();
  EXPECT_TRUE(publisher->in_transaction().IsSet());
  publisher->Sync();
  publisher->Publish();
  EXPECT_EQ(revision + 2, Published()->revision());
  EXPECT_EQ(std::set<std::string>({"+/other"}),
            DiffRoots(*published_, second_root, Published()->catalog_hash()));
  EXPECT_EQ(0u, gateway.open_leases());
}

// The gateway ends a lease with its commit: a second sync of the same
// transaction sends its objects under a lease of its own.
TEST_F(T_Transaction, GatewaySyncTwice) {
  ReceiverGateway gateway(kPort, local_);
  ASSERT_TRUE(gateway.IsValid());
  const uint64_t revision = Published()->revision();
  const shash::Any root = Published()->catalog_hash();

  // Each sync adds what the scratch area holds: the names are new ones.
  UniquePtr<Publisher> publisher(GatewayPublisher("", -1));
  SetScratch({{"first", "first sync"}});
  publisher->Transaction();
  publisher->Sync();
  // The sync has already committed through the gateway, so the new revision is visible before
  // Publish is called.
  EXPECT_EQ(revision + 1, Published()->revision());
  SetScratch({{"second", "second sync"}});
  publisher->Sync();
  EXPECT_EQ(revision + 2, Published()->revision());
  // A process that takes over the transaction finds it without a lease;
  // its base is the root that the read-only mount shows.
  SettingsPublisher settings = gateway_;
  settings.GetTransaction()->SetBaseHash(Published()->catalog_hash());
  // Replaces the publisher in the middle of the transaction. The flag file is still set, and that
  // is how the new one knows a transaction is open.
  publisher = new Publisher(settings);
  SetScratch({{"third", "third sync"}});
  publisher->Sync();
  publisher->Publish();
  EXPECT_FALSE(flag().IsSet());
  EXPECT_EQ(0u, gateway.open_leases());

  // Three syncs make three revisions; the final Publish adds none of its own.
  EXPECT_EQ(revision + 3, Published()->revision());
  // Compared with the root from before the transaction, so the additions of all three syncs appear
  // together.
  EXPECT_EQ(std::set<std::string>({"+/first", "+/second", "+/third"}),
            DiffRoots(*published_, root, Published()->catalog_hash()));
  std::vector<std::string> acquires;
  for (const std::string &request : gateway.requests()) {
    if (request == "POST /api/v1/leases") acquires.push_back(request);
  }
  // The first lease comes from Transaction and ends with the first sync. The second and third sync
  // acquire one each, and Publish needs none.
  EXPECT_EQ(3u, acquires.size());
}

// A gateway sync whose file objects or catalogs the receiver refuses
// commits nothing: the published revision, the publisher's manifest and its
// base stay where they were, and the lease sees no commit. Publish then
// ends the transaction on the revision published before.
TEST_F(T_Transaction, GatewaySyncRefusedPayload) {
  ReceiverGateway gateway(kPort, local_);
  ASSERT_TRUE(gateway.IsValid());
  // The payload member counts from the moment RefusePayload is called: 1 is the first payload
  // after it, 2 the second.
  struct Row {
    std::string refused;
    unsigned payload;
  };
  // The file objects go out when their spooler's session ends, the
  // catalogs after them, then the commit.
  const Row rows[] = {{"files", 1}, {"catalogs", 2}};
  for (const Row &row : rows) {
    SCOPED_TRACE(row.refused);
    const uint64_t revision = Published()->revision();
    const shash::Any root = Published()->catalog_hash();
    UniquePtr<Publisher> publisher(GatewayPublisher("", -1));
    SetScratch({{"refused_" + row.refused, "never published"}});
    publisher->Transaction();
    // Counted after Transaction, so the lease acquisition is not among the requests checked below.
    const size_t n_before = gateway.requests().size();
    gateway.RefusePayload(row.payload);
    std::pair<EPublish::EFailures, std::string> failure;
    {
      LogCapture quiet;
      failure = FailureOf([&]() { publisher->Sync(); });
    }
    EXPECT_EQ("failed to commit transaction", failure.second);
    EXPECT_EQ(root, publisher->manifest()->catalog_hash());
    EXPECT_EQ(revision, publisher->manifest()->revision());
    // The base must not move either, since it is the root that the transaction builds on.
    EXPECT_EQ(root, publisher->settings().transaction().base_hash());
    EXPECT_EQ(revision, Published()->revision());
    // Payloads only: what the spoolers still held went out without a
    // commit when they were released.
    const std::vector<std::string> requests = gateway.requests();
    // A commit would appear here as a request with another path and fail the comparison.
    for (size_t i = n_before; i < requests.size(); ++i)
      EXPECT_EQ("POST /api/v1/payloads", requests[i]);

    // The lease is dropped unused; nothing new is signed.
    publisher->Publish();
    EXPECT_FALSE(publisher->in_transaction().IsSet());
    EXPECT_EQ(0u, gateway.open_leases());
    EXPECT_EQ(revision, Published()->revision());
    EXPECT_EQ(root, Published()->catalog_hash());
    EXPECT_EQ(root, publisher->manifest()->catalog_hash());
  }
}

TEST_F(T_Transaction, AbortInvalidLease) {
  RecordingGateway gateway;
  // The acquire reply is empty because Abort is expected to send nothing but the drop request.
  gateway.SetReplies("", "{\"status\": \"invalid_token\"}");
  const bool ignore[] = {false, true};
  for (const bool ignore_invalid_lease : ignore) {
    SCOPED_TRACE(ignore_invalid_lease);
    // Token and flag are written again in both passes, because the test expects an abort that
    // ignores the invalid lease to remove them.
    ASSERT_TRUE(SafeWriteToFile("QXJ", token_path(), 0600));
    flag().Set();
    SettingsPublisher settings = gateway_;
    settings.SetIgnoreInvalidLease(ignore_invalid_lease);
    UniquePtr<Publisher> publisher(new Publisher(settings));
    const std::pair<EPublish::EFailures, std::string> failure =
        FailureOf([&]() { publisher->Abort(); });
    if (ignore_invalid_lease) {
      EXPECT_EQ("<none>", failure.second);
      EXPECT_FALSE(FileExists(token_path()));
      EXPECT_FALSE(flag().IsSet());
    } else {
      // Without the setting, the gateway's answer stops the abort, and the transaction stays open
      // on disk with its token.
      EXPECT_EQ(EPublish::kFailLeaseBody, failure.first);
      EXPECT_TRUE(FileExists(token_path()));
      EXPECT_TRUE(flag().IsSet());
    }
  }
  // One request per abort: the refused drop is not tried again in either case.
  EXPECT_EQ(2U, gateway.requests().size());
}

TEST_F(T_Transaction, AbortOutsideTransaction) {
  RecordingGateway gateway;
  const std::string message =
      "Repository sample.repo.test is not in a transaction";

  // A local session always holds its "lease": nothing to clean up.
  {
    UniquePtr<Publisher> publisher(new Publisher(local_));
    const std::pair<EPublish::EFailures, std::string> failure =
        FailureOf([&]() { publisher->Abort(); });
    EXPECT_EQ(EPublish::kFailTransactionState, failure.first);
    EXPECT_EQ(message, failure.second);
  }

  // A stale gateway lease is dropped before the refusal.
  ASSERT_TRUE(SafeWriteToFile("QXJ", token_path(), 0600));
  // The token file exists but the flag is not set. Abort still fails, yet the lease must be gone
  // from both the gateway and the disk afterwards.
  UniquePtr<Publisher> publisher(GatewayPublisher("", -1));
  const std::pair<EPublish::EFailures, std::string> failure =
      FailureOf([&]() { publisher->Abort(); });
  EXPECT_EQ(EPublish::kFailTransactionState, failure.first);
  EXPECT_EQ(message, failure.second);
  EXPECT_FALSE(FileExists(token_path()));
  EXPECT_EQ(std::vector<std::string>(1, "DELETE /api/v1/leases/QXJ"),
            gateway.requests());
}

TEST_F(T_Transaction, Template) {
  // The temporary publisher lives until the end of this statement, long enough for the hash to be
  // copied out of its manifest.
  const shash::Any old_root = UniquePtr<Publisher>(new Publisher(local_))
                                  ->manifest()->catalog_hash();
  const std::string socket =
      local_.transaction().spool_area().readonly_talk_socket();

  SettingsPublisher settings = local_;
  settings.GetTransaction()->SetTemplate("/dir", "/copy");
  UniquePtr<Publisher> publisher(new Publisher(settings));
  std::string received;
  {
    // Has to listen before Transaction, which sends the new root to this socket. The command is
    // copied out because the recorder ends with the scope, and its destructor also removes the
    // socket that the second clone must not find.
    TalkRecorder talk(socket);
    publisher->Transaction();
    received = talk.received();
  }
  // The clone is complete when Transaction returns: manifest and base hash already name the new
  // root before Publish is called.
  const shash::Any new_root = publisher->settings().transaction().base_hash();
  EXPECT_EQ(new_root, publisher->manifest()->catalog_hash());
  EXPECT_NE(old_root, new_root);
  EXPECT_EQ("chroot " + new_root.ToString(false) + "\n", received);
  publisher->Publish();
  // "/dir" holds the single file "inner", so its clone adds one directory and one file.
  const std::string expected_add[] = {"+/copy", "+/copy/inner"};
  EXPECT_EQ(std::set<std::string>(expected_add, expected_add + 2),
            DiffRoots(*publisher, old_root, new_root));

  // Without a read-only mount there is nobody to tell: the clone stands.
  settings.GetTransaction()->SetTemplate("/dir", "/second");
  publisher = new Publisher(settings);
  publisher->Transaction();
  EXPECT_TRUE(publisher->in_transaction().IsSet());
  // Read before Publish as well, for the same reason as new_root above.
  const shash::Any third_root = publisher->manifest()->catalog_hash();
  publisher->Publish();
  const std::string expected_second[] = {"+/second", "+/second/inner"};
  EXPECT_EQ(std::set<std::string>(expected_second, expected_second + 2),
            DiffRoots(*publisher, new_root, third_root));

  // A clone into itself is bad input; the transaction is not open.
  settings.GetTransaction()->SetTemplate("/dir", "/dir");
  publisher = new Publisher(settings);
  const std::pair<EPublish::EFailures, std::string> failure =
      FailureOf([&]() { publisher->Transaction(); });
  EXPECT_EQ(EPublish::kFailInput, failure.first);
  // Only the beginning of the message is fixed here; the full text is printed if the check fails.
  EXPECT_TRUE(HasPrefix(failure.second, "cannot clone directory tree. ",
                        false))
      << failure.second;
  EXPECT_FALSE(publisher->in_transaction().IsSet());
  // The failed clone leaves the publisher on the root of the previous publication.
  EXPECT_EQ(third_root, publisher->manifest()->catalog_hash());
}

TEST_F(T_Transaction, ExitShell) {
  SystemPathsGuard paths_guard;
  GetSystemPaths()->enter_marker =
      GetCurrentWorkingDirectory() + "/exit_shell_marker";
  // A marker left by an earlier run would make symlink() below fail and would get in the way of
  // the check that no session is found.
  unlink(GetSystemPaths()->enter_marker.c_str());
  UniquePtr<Publisher> publisher(new Publisher(local_));
  EXPECT_EQ("Session pid cannot be retrieved",
            RefusalOf([&]() { publisher->ExitShell(); }));

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must not return into the test framework, so it waits here until a signal ends it.
  if (child == 0) {
    // Ends only by the signal.
    while (true) pause();
  }
  const std::string session = GetCurrentWorkingDirectory() + "/exit_shell";
  ASSERT_TRUE(MkdirDeep(session, 0755, true));
  ASSERT_TRUE(SafeWriteToFile(StringifyInt(child) + "\n",
                              session + "/session_pid", 0644));
  // The marker is a link to the session directory, and ExitShell finds the pid to signal in the
  // session_pid file behind it.
  ASSERT_EQ(0, symlink(session.c_str(),
                       GetSystemPaths()->enter_marker.c_str()));
  publisher->ExitShell();
  int status;
  // Collects the child so that no zombie remains. If ExitShell sent no signal, this call would
  // block, as the child never exits by itself.
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_TRUE(WIFSIGNALED(status));
  // WTERMSIG has a meaning only for a child ended by a signal, which the line before checks. The
  // default action of SIGUSR1 is to terminate the process.
  EXPECT_EQ(SIGUSR1, WTERMSIG(status));
  unlink(GetSystemPaths()->enter_marker.c_str());
}

TEST_F(T_Transaction, TemplateSettings) {
  SettingsTransaction settings("sample.repo.test");
  EXPECT_FALSE(settings.HasTemplate());

  try {
    settings.SetTemplate("", "/foo");
    // Reached only if SetTemplate did not throw; without it, a missing refusal would pass
    // unnoticed.
    ADD_FAILURE() << "empty source accepted";
  } catch (const EPublish &e) {
    EXPECT_EQ("template transaction's 'from' path must not be empty", e.msg());
  }
  try {
    settings.SetTemplate("/foo", "");
    ADD_FAILURE() << "empty destination accepted";
  } catch (const EPublish &e) {
    EXPECT_EQ("template transaction's 'to' path must not be empty", e.msg());
  }
  // Both empty: the source is checked first.
  try {
    settings.SetTemplate("", "");
    ADD_FAILURE() << "empty paths accepted";
  } catch (const EPublish &e) {
    EXPECT_EQ("template transaction's 'from' path must not be empty", e.msg());
  }
  // The three refused calls must not leave half a template behind, even where one of the two paths
  // was valid.
  EXPECT_FALSE(settings.HasTemplate());

  // The paths are kept without their leading slash, so "/foo" is read back as "foo".
  settings.SetTemplate("/foo", "/bar");
  EXPECT_TRUE(settings.HasTemplate());
  EXPECT_EQ("foo", settings.template_from());
  EXPECT_EQ("bar", settings.template_to());

  // One leading slash goes, nothing else changes.
  settings.SetTemplate("//a/b/", "c");
  EXPECT_EQ("/a/b/", settings.template_from());
  EXPECT_EQ("c", settings.template_to());
}

}  // namespace publish
