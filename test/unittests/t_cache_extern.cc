#include <errno.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/cache_extern.h"
#include "kelvo/cache_plugin/cache_transport.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/quota_external.h"

namespace {

// A plugin on the other end of a socket pair: objects in memory, one
// reference count per object, parts collected per transaction.
class FakePlugin {
 public:
  FakePlugin(int fd, uint32_t max_object_size, uint64_t capabilities)
      : transport_(fd), max_object_size_(max_object_size),
        capabilities_(capabilities), num_store_reqs_(0), num_ioctl_(0) {}

  void Run() {
    std::vector<unsigned char> buffer(max_object_size_);
    while (true) {
      CacheTransport::Frame frame;
      frame.set_attachment(buffer.data(), buffer.size());
      if (!transport_.RecvFrame(&frame)) return;
      google::protobuf::MessageLite *msg = frame.GetMsgTyped();
      const std::string type = msg->GetTypeName();
      if (type == "kelvo.MsgHandshake") {
        kelvo::MsgHandshakeAck ack;
        ack.set_status(kelvo::STATUS_OK);
        ack.set_name("fake");
        ack.set_protocol_version(1);
        ack.set_session_id(17);
        ack.set_max_object_size(max_object_size_);
        ack.set_capabilities(capabilities_);
        Send(&ack);
      } else if (type == "kelvo.MsgQuit") {
        return;
      } else if (type == "kelvo.MsgIoctl") {
        num_ioctl_ += static_cast<kelvo::MsgIoctl *>(msg)->conncnt_change_by();
      } else if (type == "kelvo.MsgRefcountReq") {
        kelvo::MsgRefcountReq *req = static_cast<kelvo::MsgRefcountReq *>(msg);
        kelvo::MsgRefcountReply reply;
        reply.set_req_id(req->req_id());
        const std::string key = req->object_id().digest();
        if (objects_.count(key) == 0) {
          reply.set_status(kelvo::STATUS_NOENTRY);
        } else if (refcounts_[key] + req->change_by() < 0) {
          reply.set_status(kelvo::STATUS_BADCOUNT);
        } else {
          refcounts_[key] += req->change_by();
          reply.set_status(kelvo::STATUS_OK);
        }
        Send(&reply);
      } else if (type == "kelvo.MsgObjectInfoReq") {
        kelvo::MsgObjectInfoReq *req =
            static_cast<kelvo::MsgObjectInfoReq *>(msg);
        kelvo::MsgObjectInfoReply reply;
        reply.set_req_id(req->req_id());
        const std::string key = req->object_id().digest();
        if (objects_.count(key) == 0) {
          reply.set_status(kelvo::STATUS_NOENTRY);
        } else {
          reply.set_status(kelvo::STATUS_OK);
          reply.set_size(objects_[key].size());
        }
        Send(&reply);
      } else if (type == "kelvo.MsgReadReq") {
        kelvo::MsgReadReq *req = static_cast<kelvo::MsgReadReq *>(msg);
        kelvo::MsgReadReply reply;
        reply.set_req_id(req->req_id());
        const std::string key = req->object_id().digest();
        std::string data;
        if (objects_.count(key) == 0) {
          reply.set_status(kelvo::STATUS_NOENTRY);
        } else if (req->offset() > objects_[key].size()) {
          reply.set_status(kelvo::STATUS_OUTOFBOUNDS);
        } else {
          reply.set_status(kelvo::STATUS_OK);
          data = objects_[key].substr(req->offset(), req->size());
        }
        Send(&reply, &data);
      } else if (type == "kelvo.MsgStoreReq") {
        kelvo::MsgStoreReq *req = static_cast<kelvo::MsgStoreReq *>(msg);
        num_store_reqs_++;
        parts_.push_back(req->part_nr());
        last_flags_.push_back(req->last_part());
        std::string &partial = partial_[req->req_id()];
        partial.append(reinterpret_cast<char *>(frame.attachment()),
                       frame.att_size());
        kelvo::MsgStoreReply reply;
        reply.set_req_id(req->req_id());
        reply.set_part_nr(req->part_nr());
        reply.set_status(kelvo::STATUS_OK);
        if (req->last_part()) {
          objects_[req->object_id().digest()] = partial;
          refcounts_[req->object_id().digest()] += 1;
          partial_.erase(req->req_id());
        }
        Send(&reply);
      } else if (type == "kelvo.MsgStoreAbortReq") {
        kelvo::MsgStoreAbortReq *req =
            static_cast<kelvo::MsgStoreAbortReq *>(msg);
        partial_.erase(req->req_id());
        kelvo::MsgStoreReply reply;
        reply.set_req_id(req->req_id());
        reply.set_part_nr(0);
        reply.set_status(kelvo::STATUS_OK);
        Send(&reply);
      } else if (type == "kelvo.MsgBreadcrumbStoreReq") {
        kelvo::MsgBreadcrumbStoreReq *req =
            static_cast<kelvo::MsgBreadcrumbStoreReq *>(msg);
        breadcrumbs_[req->breadcrumb().fqrn()] = req->breadcrumb();
        kelvo::MsgBreadcrumbReply reply;
        reply.set_req_id(req->req_id());
        reply.set_status(kelvo::STATUS_OK);
        Send(&reply);
      } else if (type == "kelvo.MsgBreadcrumbLoadReq") {
        kelvo::MsgBreadcrumbLoadReq *req =
            static_cast<kelvo::MsgBreadcrumbLoadReq *>(msg);
        kelvo::MsgBreadcrumbReply reply;
        reply.set_req_id(req->req_id());
        if (breadcrumbs_.count(req->fqrn()) == 0) {
          reply.set_status(kelvo::STATUS_NOENTRY);
        } else {
          reply.set_status(kelvo::STATUS_OK);
          *reply.mutable_breadcrumb() = breadcrumbs_[req->fqrn()];
        }
        Send(&reply);
      } else if (type == "kelvo.MsgInfoReq") {
        kelvo::MsgInfoReply reply;
        reply.set_req_id(static_cast<kelvo::MsgInfoReq *>(msg)->req_id());
        reply.set_status(kelvo::STATUS_OK);
        reply.set_size_bytes(1000);
        reply.set_used_bytes(300);
        reply.set_pinned_bytes(100);
        reply.set_no_shrink(-1);
        Send(&reply);
      } else if (type == "kelvo.MsgShrinkReq") {
        kelvo::MsgShrinkReq *req = static_cast<kelvo::MsgShrinkReq *>(msg);
        kelvo::MsgShrinkReply reply;
        reply.set_req_id(req->req_id());
        reply.set_status(req->shrink_to() >= 300 ? kelvo::STATUS_OK
                                                 : kelvo::STATUS_PARTIAL);
        reply.set_used_bytes(300);
        Send(&reply);
      } else if (type == "kelvo.MsgListReq") {
        // Two records per page; descriptions name type and position.
        kelvo::MsgListReq *req = static_cast<kelvo::MsgListReq *>(msg);
        kelvo::MsgListReply reply;
        reply.set_req_id(req->req_id());
        reply.set_status(kelvo::STATUS_OK);
        const uint64_t page = req->listing_id();
        for (uint64_t i = 2 * page; i < std::min<uint64_t>(2 * page + 2, 5);
             ++i) {
          kelvo::MsgListRecord *record = reply.add_list_record();
          record->mutable_hash()->set_algorithm(kelvo::HASH_SHA1);
          record->mutable_hash()->set_digest(std::string(20, 'h'));
          record->set_pinned(i % 2 == 0);
          record->set_description(std::to_string(req->object_type()) + "/" +
                                  std::to_string(i));
        }
        reply.set_listing_id(page + 1);
        reply.set_is_last_part(2 * page + 2 >= 5);
        Send(&reply);
      } else {
        return;
      }
    }
  }

  void Send(google::protobuf::MessageLite *msg, std::string *att = NULL) {
    CacheTransport::Frame frame(msg);
    if ((att != NULL) && !att->empty())
      frame.set_attachment(&(*att)[0], att->size());
    transport_.SendFrame(&frame);
  }

  void SendDetach() {
    kelvo::MsgDetach detach;
    Send(&detach);
  }

  CacheTransport transport_;
  uint32_t max_object_size_;
  uint64_t capabilities_;
  std::map<std::string, std::string> objects_;
  std::map<std::string, int> refcounts_;
  std::map<uint64_t, std::string> partial_;
  std::map<std::string, kelvo::MsgBreadcrumb> breadcrumbs_;
  std::vector<uint64_t> parts_;
  std::vector<bool> last_flags_;
  unsigned num_store_reqs_;
  int num_ioctl_;
};

}  // namespace

class T_ExternalCacheManager : public ::testing::Test {
 protected:
  static const uint32_t kObjectSize = 4096;

  // Starts a plugin thread and connects a manager to it; the manager may be
  // null when the handshake is refused.
  void Start(uint32_t max_object_size, uint64_t capabilities) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    fd_plugin_ = fds[1];
    plugin_.reset(new FakePlugin(fds[1], max_object_size, capabilities));
    thread_ = std::thread(&FakePlugin::Run, plugin_.get());
    mgr_.reset(ExternalCacheManager::Create(fds[0], 16, "test:instance"));
  }

  virtual void TearDown() {
    mgr_.reset();
    if (thread_.joinable()) thread_.join();
    if (fd_plugin_ >= 0) close(fd_plugin_);
  }

  shash::Any Hash(const std::string &content) {
    shash::Any h(shash::kSha1);
    shash::HashString(content, &h);
    return h;
  }

  // Commits content through a transaction written in one call.
  int Commit(const std::string &content) {
    std::vector<char> txn(mgr_->SizeOfTxn());
    EXPECT_EQ(0, mgr_->StartTxn(Hash(content), content.size(), txn.data()));
    EXPECT_EQ(static_cast<int64_t>(content.size()),
              mgr_->Write(content.data(), content.size(), txn.data()));
    return mgr_->CommitTxn(txn.data());
  }

  int fd_plugin_ = -1;
  std::unique_ptr<FakePlugin> plugin_;
  std::thread thread_;
  std::unique_ptr<ExternalCacheManager> mgr_;
};

TEST_F(T_ExternalCacheManager, HandshakeObjectSize) {
  struct Case {
    uint32_t size;
    bool accepted;
  } cases[] = {{262144, true}, {4096, true},  {524288, true},
               {524289, false}, {4095, false}, {0, false}};
  for (const Case &c : cases) {
    Start(c.size, kelvo::CAP_ALL_V2);
    EXPECT_EQ(c.accepted, mgr_.get() != NULL) << c.size;
    if (mgr_.get() != NULL) {
      EXPECT_EQ(17, mgr_->session_id());
      EXPECT_EQ(c.size, mgr_->max_object_size());
    }
    TearDown();
    fd_plugin_ = -1;
  }
}

TEST_F(T_ExternalCacheManager, OpenReadClose) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  EXPECT_EQ(-ENOENT, mgr_->Open(CacheManager::LabeledObject(Hash("none"))));
  EXPECT_EQ(-EINVAL, mgr_->Open(CacheManager::LabeledObject(shash::Any())));
  EXPECT_EQ(-EBADF, mgr_->Close(0));

  const std::string content = "twelve bytes";
  // No descriptor from the transaction: its reference goes back.
  ASSERT_EQ(0, Commit(content));
  const std::string key(reinterpret_cast<const char *>(Hash(content).digest),
                        20);
  int fd = mgr_->Open(CacheManager::LabeledObject(Hash(content)));
  ASSERT_GE(fd, 0);
  EXPECT_EQ(12, mgr_->GetSize(fd));
  char buf[64];
  EXPECT_EQ(-EINVAL, mgr_->Pread(fd, buf, 1, 64));
  EXPECT_EQ(1, mgr_->Pread(fd, buf, 1, 11));
  EXPECT_EQ('s', buf[0]);
  EXPECT_EQ(12, mgr_->Pread(fd, buf, sizeof(buf), 0));
  EXPECT_EQ(content, std::string(buf, 12));

  const int fd2 = mgr_->Dup(fd);
  ASSERT_GE(fd2, 0);
  EXPECT_NE(fd, fd2);
  EXPECT_EQ(0, mgr_->Close(fd));
  EXPECT_EQ(0, mgr_->Close(fd2));
  EXPECT_EQ(-EBADF, mgr_->Close(fd2));
  EXPECT_EQ(-EBADF, mgr_->Pread(fd2, buf, 1, 0));
  mgr_.reset();
  thread_.join();
  EXPECT_EQ(0, plugin_->refcounts_[key]);
}

TEST_F(T_ExternalCacheManager, TransactionParts) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  struct Case {
    size_t size;
    std::vector<uint64_t> parts;
  } cases[] = {
      {0, {1}},
      {3 * kObjectSize, {1, 2, 3}},
      {3 * kObjectSize + 1, {1, 2, 3, 4}},
  };
  for (const Case &c : cases) {
    std::string content(c.size, '\0');
    for (size_t i = 0; i < c.size; ++i) content[i] = 'a' + (i * 7) % 26;
    plugin_->parts_.clear();
    plugin_->last_flags_.clear();
    EXPECT_EQ(0, Commit(content)) << c.size;
    EXPECT_EQ(c.parts, plugin_->parts_) << c.size;
    ASSERT_FALSE(plugin_->last_flags_.empty());
    EXPECT_TRUE(plugin_->last_flags_.back());
    for (size_t i = 0; i + 1 < plugin_->last_flags_.size(); ++i)
      EXPECT_FALSE(plugin_->last_flags_[i]);

    // Reading the whole object with a larger destination gives its size,
    // also when the last read answers with no bytes.
    const int fd = mgr_->Open(CacheManager::LabeledObject(Hash(content)));
    ASSERT_GE(fd, 0);
    std::vector<char> buf(c.size + 100);
    EXPECT_EQ(static_cast<int64_t>(c.size),
              mgr_->Pread(fd, buf.data(), buf.size(), 0));
    EXPECT_EQ(content, std::string(buf.data(), c.size));
    EXPECT_EQ(0, mgr_->Close(fd));
  }
}

TEST_F(T_ExternalCacheManager, ResetAndRetry) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  const uint64_t expected = 2 * kObjectSize;
  std::string final_content(expected, 'z');
  std::vector<char> txn(mgr_->SizeOfTxn());
  ASSERT_EQ(0, mgr_->StartTxn(Hash(final_content), expected, txn.data()));
  std::string junk(kObjectSize + 2, 'j');
  EXPECT_EQ(2, mgr_->Write(junk.data(), 2, txn.data()));
  EXPECT_EQ(static_cast<int64_t>(kObjectSize),
            mgr_->Write(junk.data(), kObjectSize, txn.data()));
  EXPECT_EQ(-EFBIG, mgr_->Write(junk.data(), expected, txn.data()));
  EXPECT_EQ(0, mgr_->Reset(txn.data()));
  EXPECT_EQ(static_cast<int64_t>(expected),
            mgr_->Write(final_content.data(), expected, txn.data()));
  const int fd = mgr_->OpenFromTxn(txn.data());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(0, mgr_->CommitTxn(txn.data()));
  std::vector<char> buf(expected);
  EXPECT_EQ(static_cast<int64_t>(expected),
            mgr_->Pread(fd, buf.data(), buf.size(), 0));
  EXPECT_EQ(final_content, std::string(buf.data(), buf.size()));
  EXPECT_EQ(0, mgr_->Close(fd));
}

TEST_F(T_ExternalCacheManager, Capabilities) {
  Start(kObjectSize, kelvo::CAP_REFCOUNT);
  ASSERT_TRUE(mgr_.get() != NULL);
  std::vector<char> txn(mgr_->SizeOfTxn());
  EXPECT_EQ(-EROFS, mgr_->StartTxn(Hash("x"), 1, txn.data()));
  EXPECT_FALSE(mgr_->LoadBreadcrumb("test").IsValid());
  manifest::Manifest manifest(Hash("catalog"), 1, "");
  EXPECT_FALSE(mgr_->StoreBreadcrumb(manifest));
}

TEST_F(T_ExternalCacheManager, Breadcrumbs) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  EXPECT_FALSE(mgr_->LoadBreadcrumb("test").IsValid());
  manifest::Manifest manifest(Hash("catalog"), 1, "");
  manifest.set_repository_name("test");
  manifest.set_publish_timestamp(42);
  manifest.set_revision(7);
  EXPECT_TRUE(mgr_->StoreBreadcrumb(manifest));
  const manifest::Breadcrumb breadcrumb = mgr_->LoadBreadcrumb("test");
  EXPECT_TRUE(breadcrumb.IsValid());
  shash::Any expected = Hash("catalog");
  expected.suffix = shash::kSuffixCatalog;
  EXPECT_EQ(expected, breadcrumb.catalog_hash);
  EXPECT_EQ(expected.suffix, breadcrumb.catalog_hash.suffix);
  EXPECT_EQ(42U, breadcrumb.timestamp);
  EXPECT_EQ(7U, breadcrumb.revision);
}

TEST_F(T_ExternalCacheManager, SpawnedCallsAndSaveState) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  const std::string content = "root catalog";
  ASSERT_EQ(0, Commit(content));
  const int fd_root = mgr_->Open(CacheManager::LabeledObject(Hash(content)));
  ASSERT_EQ(0, fd_root);
  mgr_->Spawn();
  // Many threads share the connection; each reply reaches its caller.
  std::vector<std::thread> readers;
  std::vector<int> results(8, 0);
  for (unsigned i = 0; i < results.size(); ++i) {
    readers.emplace_back([this, i, &results, &content]() {
      for (unsigned j = 0; j < 20; ++j) {
        char buf[32];
        const int64_t n = mgr_->Pread(0, buf, sizeof(buf), i % 4);
        if ((n == static_cast<int64_t>(content.size() - i % 4)) &&
            (std::string(buf, n) == content.substr(i % 4)))
          results[i]++;
      }
    });
  }
  for (auto &t : readers) t.join();
  for (unsigned i = 0; i < results.size(); ++i) EXPECT_EQ(20, results[i]);

  // Save and restore keep the plugin's references and its connection count.
  void *state = mgr_->SaveState(-1);
  // The reloaded instance opened the root catalog itself: one more reference
  // that the restored table carries over to its new descriptor.
  ASSERT_EQ(0, mgr_->ChangeRefcount(Hash(content), 1));
  const int fd_new_root = mgr_->RestoreState(-1, state);
  mgr_->FreeState(-1, state);
  ASSERT_GE(fd_new_root, 1);
  char buf[32];
  EXPECT_EQ(static_cast<int64_t>(content.size()),
            mgr_->Pread(fd_new_root, buf, sizeof(buf), 0));
  EXPECT_EQ(content, std::string(buf, content.size()));
  EXPECT_EQ(0, mgr_->Close(fd_new_root));
  EXPECT_EQ(0, mgr_->Close(0));
  mgr_.reset();
  thread_.join();
  EXPECT_EQ(0, plugin_->num_ioctl_);
  EXPECT_EQ(0, plugin_->refcounts_[std::string(
                   reinterpret_cast<const char *>(Hash(content).digest), 20)]);
}

TEST_F(T_ExternalCacheManager, DetachBeforeReply) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  const std::string content = "object";
  ASSERT_EQ(0, Commit(content));
  const int fd = mgr_->Open(CacheManager::LabeledObject(Hash(content)));
  ASSERT_GE(fd, 0);
  // The plugin thread waits for a request: the notice goes out alone and
  // the manager has to skip it to find its reply.
  plugin_->SendDetach();
  EXPECT_EQ(static_cast<int64_t>(content.size()), mgr_->GetSize(fd));
  EXPECT_EQ(0, mgr_->Close(fd));
}

TEST_F(T_ExternalCacheManager, CreatePluginErrors) {
  struct Case {
    const char *locator;
    const char *error;
  } cases[] = {
      {"foo=bar", "Invalid locator: foo=bar"},
      {"tcp=127.0.0.1", "Invalid locator: tcp=127.0.0.1"},
      {"unix", "Invalid locator: unix"},
      {"unix=/nonexistent/kelvo_plugin.socket",
       "Failed to connect to external cache manager"},
  };
  for (const Case &c : cases) {
    std::unique_ptr<ExternalCacheManager::PluginHandle> handle(
        ExternalCacheManager::CreatePlugin(c.locator,
                                           std::vector<std::string>()));
    EXPECT_FALSE(handle->IsValid()) << c.locator;
    EXPECT_EQ(c.error, handle->error_msg()) << c.locator;
  }
  // A plugin that cannot start, reports failure on its ready pipe, or ends
  // without a word: no further attempt, no valid handle.
  const std::vector<std::vector<std::string> > cmd_lines = {
      {"/nonexistent/kelvo_plugin"},
      {"/bin/bash", "-c", "printf F >&$__KELVO_CACHE_EXTERNAL_PIPE_READY__"},
      {"/bin/bash", "-c", "exit 0"},
  };
  for (const std::vector<std::string> &cmd_line : cmd_lines) {
    std::unique_ptr<ExternalCacheManager::PluginHandle> handle(
        ExternalCacheManager::CreatePlugin("unix=/nonexistent/p.socket",
                                           cmd_line));
    EXPECT_FALSE(handle->IsValid()) << cmd_line.back();
    EXPECT_EQ("Failed to connect to external cache manager",
              handle->error_msg());
  }
}

TEST_F(T_ExternalCacheManager, QuotaForwarding) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  ExternalQuotaManager *quota = ExternalQuotaManager::Create(mgr_.get());
  ASSERT_TRUE(mgr_->AcquireQuotaManager(quota));
  EXPECT_TRUE(quota->HasCapability(QuotaManager::kCapShrink));
  EXPECT_EQ(1000U, quota->GetCapacity());
  EXPECT_EQ(300U, quota->GetSize());
  EXPECT_EQ(100U, quota->GetSizePinned());
  EXPECT_TRUE(quota->Cleanup(500));
  EXPECT_FALSE(quota->Cleanup(0));  // a partial shrink is no success
  EXPECT_TRUE(quota->Pin(Hash("c"), 1, "c", true));
  EXPECT_FALSE(quota->Pin(Hash("r"), 1, "r", false));

  const std::vector<std::string> expected = {"0/0", "0/1", "0/2", "0/3",
                                             "0/4"};
  EXPECT_EQ(expected, quota->List());
  EXPECT_EQ("1/4", quota->ListCatalogs().back());
  const std::vector<std::string> pinned = {"0/0", "0/2", "0/4", "1/0",
                                           "1/2", "1/4", "2/0", "2/2",
                                           "2/4"};
  EXPECT_EQ(pinned, quota->ListPinned());
}

TEST_F(T_ExternalCacheManager, QuotaWithoutCapabilities) {
  Start(kObjectSize, kelvo::CAP_REFCOUNT);
  ASSERT_TRUE(mgr_.get() != NULL);
  ExternalQuotaManager *quota = ExternalQuotaManager::Create(mgr_.get());
  mgr_->AcquireQuotaManager(quota);
  EXPECT_EQ(uint64_t(-1), quota->GetCapacity());
  EXPECT_EQ(0U, quota->GetSize());
  EXPECT_FALSE(quota->Cleanup(0));
  EXPECT_TRUE(quota->List().empty());
  EXPECT_TRUE(quota->ListPinned().empty());
  EXPECT_TRUE(quota->HasCapability(QuotaManager::kCapListeners));
  EXPECT_FALSE(quota->HasCapability(QuotaManager::kCapList));
}

TEST_F(T_ExternalCacheManager, DetachWithFullBackChannel) {
  Start(kObjectSize, kelvo::CAP_ALL_V2);
  ASSERT_TRUE(mgr_.get() != NULL);
  ExternalQuotaManager *quota = ExternalQuotaManager::Create(mgr_.get());
  mgr_->AcquireQuotaManager(quota);
  int channel_idle[2];
  int channel_full[2];
  quota->RegisterBackChannel(channel_idle, "idle");
  quota->RegisterBackChannel(channel_full, "full");
  // Nobody reads the second channel: fill it up.
  const int flags = fcntl(channel_full[1], F_GETFL);
  ASSERT_NE(0, flags & O_NONBLOCK);
  char junk[4096] = {0};
  while (write(channel_full[1], junk, sizeof(junk)) > 0) {
  }
  const std::string content = "object";
  ASSERT_EQ(0, Commit(content));
  const int fd = mgr_->Open(CacheManager::LabeledObject(Hash(content)));
  ASSERT_GE(fd, 0);
  mgr_->Spawn();
  plugin_->SendDetach();
  // The reader passed the notice on and still serves replies.
  EXPECT_EQ(static_cast<int64_t>(content.size()), mgr_->GetSize(fd));
  char notice = 0;
  EXPECT_EQ(1, read(channel_idle[0], &notice, 1));
  EXPECT_EQ('R', notice);
  EXPECT_EQ(0, mgr_->Close(fd));
  quota->UnregisterBackChannel(channel_idle, "idle");
  quota->UnregisterBackChannel(channel_full, "full");
  // The id is free again.
  quota->RegisterBackChannel(channel_idle, "idle");
  quota->UnregisterBackChannel(channel_idle, "idle");
}
