#include <gtest/gtest.h>
#include <pthread.h>
#include <strings.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/json_document.h"
#include "kelvo/pack.h"
#include "kelvo/repository_tag.h"
#include "kelvo/session_context.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/string.h"
#include "kelvo/zidevezori_lease_curl.h"
#include "test/common/log_capture.h"
#include "test/unittests/c_http_server.h"

namespace upload {

namespace {

const int kGatewayPort = 4929;
const char kApiUrl[] = "http://127.0.0.1:4929/api/v1";

// Records every request and answers with a fixed reply.
class RecordingGateway {
 public:
  explicit RecordingGateway(const std::string &reply)
      : reply_(reply), server_(kGatewayPort) {
    pthread_mutex_init(&lock_, NULL);
    server_.SetResponseCallback(Handle, this);
    started_ = server_.Start();
  }
  ~RecordingGateway() {
    server_.Stop();
    pthread_mutex_destroy(&lock_);
  }
  bool started() const { return started_; }
  std::vector<HTTPRequest> requests() {
    pthread_mutex_lock(&lock_);
    std::vector<HTTPRequest> result = requests_;
    pthread_mutex_unlock(&lock_);
    return result;
  }

 private:
  static HTTPResponse Handle(const HTTPRequest &req, void *data) {
    RecordingGateway *self = static_cast<RecordingGateway *>(data);
    pthread_mutex_lock(&self->lock_);
    self->requests_.push_back(req);
    pthread_mutex_unlock(&self->lock_);
    HTTPResponse response;
    response.AddHeader("Content-Type", "application/json");
    response.body = self->reply_;
    return response;
  }

  std::string reply_;
  MockHTTPServer server_;
  pthread_mutex_t lock_;
  std::vector<HTTPRequest> requests_;
  bool started_;
};

std::string Header(const HTTPRequest &req, const std::string &key) {
  for (unsigned i = 0; i < req.headers.size(); ++i) {
    if (strcasecmp(req.headers[i].first.c_str(), key.c_str()) == 0)
      return req.headers[i].second;
  }
  return "<none>";
}

struct ObjectCollector {
  void OnEvent(const ObjectPackBuild::Event &event) {
    objects[event.id.ToString()].append(
        static_cast<const char *>(event.buf), event.buf_size);
  }
  std::map<std::string, std::string> objects;
};

// Decodes one payload request: checks its framing and signature and returns
// the objects it carries.
std::map<std::string, std::string> DecodePayload(const HTTPRequest &req,
                                                 const std::string &token) {
  std::map<std::string, std::string> none;
  EXPECT_EQ("POST", req.method);
  EXPECT_EQ("/api/v1/payloads", req.path);
  EXPECT_EQ("<none>", Header(req, "Expect"));
  const uint64_t json_size = String2Uint64(Header(req, "Message-Size"));
  if (json_size == 0 || json_size > req.body.size()) {
    ADD_FAILURE() << "bad Message-Size";
    return none;
  }
  const std::string json = req.body.substr(0, json_size);
  EXPECT_EQ("keyid " + SignRequest("secret", json),
            Header(req, "Authorization"));

  UniquePtr<JsonDocument> doc(JsonDocument::Create(json));
  if (!doc.IsValid()) {
    ADD_FAILURE() << json;
    return none;
  }
  std::string sent_token, digest_str, header_size;
  EXPECT_TRUE(
      JsonDocument::GetFromJSON(doc->root(), "session_token", &sent_token));
  EXPECT_EQ(token, sent_token);
  EXPECT_TRUE(
      JsonDocument::GetFromJSON(doc->root(), "payload_digest", &digest_str));
  EXPECT_TRUE(
      JsonDocument::GetFromJSON(doc->root(), "header_size", &header_size));

  const shash::Any digest =
      shash::MkFromHexPtr(shash::HexPtr(digest_str), shash::kSuffixNone);
  ObjectPackConsumer consumer(digest, String2Uint64(header_size));
  ObjectCollector collector;
  consumer.RegisterListener(&ObjectCollector::OnEvent, &collector);
  const std::string pack = req.body.substr(json_size);
  const ObjectPackBuild::State state = consumer.ConsumeNext(
      pack.size(), reinterpret_cast<const unsigned char *>(pack.data()));
  EXPECT_EQ(ObjectPackBuild::kStateDone, state);
  return collector.objects;
}

}  // anonymous namespace


// Counts the packs instead of sending them; the real upload thread and its
// bounded job queue run underneath.
class SessionContextMocked : public SessionContext {
 public:
  SessionContextMocked()
      : num_jobs_dispatched_(0), num_jobs_finished_(0), num_objects_sent_(0) {}

  int num_jobs_dispatched_;  // only the test's thread
  std::atomic<int> num_jobs_finished_;
  std::atomic<int> num_objects_sent_;

 protected:
  virtual bool Commit(const std::string & /* old_root_hash */,
                      const std::string & /* new_root_hash */,
                      const RepositoryTag & /* tag */) {
    return true;
  }
  virtual Future<bool> *DispatchObjectPack(ObjectPack *pack) {
    Future<bool> *result = SessionContext::DispatchObjectPack(pack);
    ++num_jobs_dispatched_;
    return result;
  }
  virtual bool DoUpload(const UploadJob *job) {
    num_objects_sent_ += static_cast<int>(job->pack->GetNoObjects());
    ++num_jobs_finished_;
    return true;
  }
};

class T_SessionContext : public ::testing::Test {
 protected:
  // Fills a bucket with size bytes derived from seed; its id in *id.
  ObjectPack::BucketHandle FilledBucket(SessionContext *ctx, unsigned size,
                                        char seed, shash::Any *id,
                                        std::string *content) {
    ObjectPack::BucketHandle bucket = ctx->NewBucket();
    *content = std::string(size, seed);
    ObjectPack::AddToBucket(content->data(), content->size(), bucket);
    *id = shash::Any(shash::kSha1);
    shash::HashString(*content, id);
    return bucket;
  }
};

TEST_F(T_SessionContext, PayloadsAndCommitOnTheWire) {
  RecordingGateway gateway("{\"status\": \"ok\"}");
  ASSERT_TRUE(gateway.started());

  std::map<std::string, std::string> expected;
  {
    SessionContext ctx;
    ASSERT_TRUE(ctx.Initialize(kApiUrl, "token-1", "keyid", "secret", 5000, 1));
    for (unsigned i = 0; i < 2; ++i) {
      shash::Any id;
      std::string content;
      ObjectPack::BucketHandle bucket =
          FilledBucket(&ctx, 4096, static_cast<char>('a' + i), &id, &content);
      EXPECT_TRUE(ctx.CommitBucket(ObjectPack::kCas, id, bucket));
      expected[id.ToString()] = content;
    }
    RepositoryTag tag("release", "first release");
    EXPECT_TRUE(ctx.Finalize(true, "oldroot", "newroot", tag));
    EXPECT_EQ(ctx.bytes_committed(), ctx.bytes_dispatched());
  }

  const std::vector<HTTPRequest> requests = gateway.requests();
  ASSERT_EQ(3u, requests.size());
  std::map<std::string, std::string> received;
  for (unsigned i = 0; i < 2; ++i) {
    const std::map<std::string, std::string> objects =
        DecodePayload(requests[i], "token-1");
    EXPECT_EQ(1u, objects.size());
    received.insert(objects.begin(), objects.end());
  }
  EXPECT_EQ(expected, received);

  const HTTPRequest &commit = requests[2];
  EXPECT_EQ("POST", commit.method);
  EXPECT_EQ("/api/v1/leases/token-1", commit.path);
  EXPECT_EQ("<none>", Header(commit, "Expect"));
  UniquePtr<JsonDocument> doc(JsonDocument::Create(commit.body));
  ASSERT_TRUE(doc.IsValid()) << commit.body;
  std::string value;
  EXPECT_TRUE(JsonDocument::GetFromJSON(doc->root(), "old_root_hash", &value));
  EXPECT_EQ("oldroot", value);
  EXPECT_TRUE(JsonDocument::GetFromJSON(doc->root(), "new_root_hash", &value));
  EXPECT_EQ("newroot", value);
  EXPECT_TRUE(JsonDocument::GetFromJSON(doc->root(), "tag_name", &value));
  EXPECT_EQ("release", value);
  EXPECT_TRUE(
      JsonDocument::GetFromJSON(doc->root(), "tag_description", &value));
  EXPECT_EQ("first release", value);
  int channel = -1;
  EXPECT_TRUE(JsonDocument::GetFromJSON(doc->root(), "tag_channel", &channel));
  EXPECT_EQ(0, channel);
}

TEST_F(T_SessionContext, CommitRefusedOrIncomplete) {
  RecordingGateway gateway("{\"status\": \"error\"}");
  ASSERT_TRUE(gateway.started());
  SessionContext ctx;
  // Nothing to send: only the commit reaches the gateway, which refuses it.
  ASSERT_TRUE(ctx.Initialize(kApiUrl, "token", "keyid", "secret"));
  EXPECT_FALSE(ctx.Finalize(true, "old", "new", RepositoryTag()));
  EXPECT_FALSE(ctx.initialized());
  EXPECT_EQ(1u, gateway.requests().size());

  // Empty root hashes are refused before anything is sent.
  ASSERT_TRUE(ctx.Initialize(kApiUrl, "token", "keyid", "secret"));
  EXPECT_FALSE(ctx.Finalize(true, "", "new", RepositoryTag()));
  EXPECT_EQ(1u, gateway.requests().size());
  EXPECT_TRUE(ctx.Finalize(false, "", "", RepositoryTag()));
}

// A refused payload fails the session where it is finalised, and the
// lease is not committed over objects the gateway does not hold.
TEST_F(T_SessionContext, RefusedPayloadFailsTheSession) {
  // Captured from before the gateway's and the upload thread start: the log
  // function is not to be swapped while another thread logs.
  LogCapture log;
  RecordingGateway gateway("{\"status\": \"error\"}");
  ASSERT_TRUE(gateway.started());
  SessionContext ctx;
  ASSERT_TRUE(ctx.Initialize(kApiUrl, "token", "keyid", "secret"));
  shash::Any id;
  std::string content;
  ObjectPack::BucketHandle bucket = FilledBucket(&ctx, 100, 'x', &id, &content);
  EXPECT_TRUE(ctx.CommitBucket(ObjectPack::kCas, id, bucket, "", true));
  EXPECT_FALSE(ctx.Finalize(true, "old", "new", RepositoryTag()));
  EXPECT_TRUE(log.Contains(
      kLogUploadGateway, "SessionContext: could not submit payload. Aborting."));
  EXPECT_FALSE(ctx.initialized());
  const std::vector<HTTPRequest> requests = gateway.requests();
  ASSERT_EQ(1u, requests.size());
  EXPECT_EQ("/api/v1/payloads", requests[0].path);
}

TEST_F(T_SessionContext, DiscardedBucketAndDestructionWhileOpen) {
  RecordingGateway gateway("{\"status\": \"ok\"}");
  ASSERT_TRUE(gateway.started());
  {
    SessionContext ctx;
    // The token is sent escaped: it cannot add members to the payload.
    ASSERT_TRUE(ctx.Initialize(kApiUrl, "tok\"en", "keyid", "secret"));
    shash::Any id;
    std::string content;
    ObjectPack::BucketHandle withdrawn =
        FilledBucket(&ctx, 10, 'w', &id, &content);
    ctx.DiscardBucket(withdrawn);
    ObjectPack::BucketHandle bucket = FilledBucket(&ctx, 10, 'k', &id, &content);
    EXPECT_TRUE(ctx.CommitBucket(ObjectPack::kCas, id, bucket, "", true));
    // A second pack stays open; the context goes away without Finalize.
    ObjectPack::BucketHandle open_bucket =
        FilledBucket(&ctx, 10, 'o', &id, &content);
    EXPECT_TRUE(ctx.CommitBucket(ObjectPack::kCas, id, open_bucket));
  }
  // The dispatched pack went out, holding only the committed bucket; the
  // open pack and the commit did not.
  const std::vector<HTTPRequest> requests = gateway.requests();
  ASSERT_EQ(1u, requests.size());
  const std::map<std::string, std::string> objects = DecodePayload(requests[0], "tok\"en");
  ASSERT_EQ(1u, objects.size());
  EXPECT_EQ(std::string(10, 'k'), objects.begin()->second);
}


// How committed buckets are grouped into packs and when packs leave: a
// pack takes objects while they fit its limit (four of 4096 bytes fit into
// 20000, one into 5000); an overflowing commit moves the open buckets into
// a new pack and sends the old one; a forced commit sends the pack at once;
// Finalize sends what is left and waits for every upload.
TEST_F(T_SessionContext, PackGroupingAndDispatch) {
  enum Order { kInTurn, kAllOpenThenCommit };
  enum Force { kForceNone, kForceLast, kForceEach };
  struct Row {
    const char *name;
    uint64_t max_pack_size;
    uint64_t max_queue_size;
    unsigned num_objects;
    Order order;
    Force force;
    int dispatched_before_finalize;  // -1: not checked
    int packs_after_finalize;
  };
  const Row rows[] = {
      {"BasicLifeCycle", ObjectPack::kDefaultLimit, 10, 1, kInTurn,
       kForceLast, 1, 1},
      {"MultipleFiles", 20000, 10, 10, kInTurn, kForceNone, 2, 3},
      // Every dispatch waits for the upload thread to take the last job.
      {"MultipleFilesQueueSizeOne", 5000, 1, 10, kInTurn, kForceNone, 9,
       10},
      // The forced last commit leaves no pack open for Finalize.
      {"MultipleFilesForcedDispatchLast", 20000, 10, 10, kInTurn,
       kForceLast, 3, 3},
      {"MultipleFilesForcedDispatchEach", 20000, 10, 10, kInTurn,
       kForceEach, 10, 10},
      // Buckets opened before the first commit follow into the next pack.
      {"FirstAddAllThenCommit", 20000, 10, 10, kAllOpenThenCommit,
       kForceNone, -1, 3},
      // Larger than the limit: accepted, alone in a pack of its own.
      {"EncounterFileWhichIsLargerThanExpected", 4000, 10, 1, kInTurn,
       kForceLast, -1, 1},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    SessionContextMocked ctx;
    EXPECT_TRUE(ctx.Initialize("http://gateway.invalid:4929/api/v1",
                               "/qtwz/kv/mrx/yonduq_blaxe", "some_key_id",
                               "mock_hidden", row.max_pack_size,
                               row.max_queue_size));
    EXPECT_EQ(0, ctx.num_jobs_dispatched_);
    EXPECT_EQ(0, ctx.num_jobs_finished_);

    std::vector<ObjectPack::BucketHandle> handles;
    for (unsigned i = 0; i < row.num_objects; ++i) {
      ObjectPack::BucketHandle handle = ctx.NewBucket();
      const std::vector<char> zeros(4096, 0);
      ObjectPack::AddToBucket(&zeros[0], zeros.size(), handle);
      handles.push_back(handle);
      if (row.order == kAllOpenThenCommit) continue;
      const bool force = (row.force == kForceEach) ||
                         (row.force == kForceLast && i + 1 == row.num_objects);
      EXPECT_TRUE(ctx.CommitBucket(ObjectPack::kCas, shash::Any(shash::kSha1),
                                   handle, "", force));
    }
    if (row.order == kAllOpenThenCommit) {
      for (unsigned i = 0; i < handles.size(); ++i) {
        EXPECT_TRUE(ctx.CommitBucket(ObjectPack::kCas,
                                     shash::Any(shash::kSha1), handles[i]));
      }
    }
    if (row.dispatched_before_finalize >= 0)
      EXPECT_EQ(row.dispatched_before_finalize, ctx.num_jobs_dispatched_);

    EXPECT_TRUE(ctx.Finalize(true, "fake/old_root_hash", "fake/new_root_hash",
                             RepositoryTag("tag_name", "")));
    EXPECT_EQ(row.packs_after_finalize, ctx.num_jobs_dispatched_);
    EXPECT_EQ(row.packs_after_finalize, ctx.num_jobs_finished_);
    // No object is lost or sent twice on the way.
    EXPECT_EQ(static_cast<int>(row.num_objects), ctx.num_objects_sent_);
    EXPECT_EQ(ctx.bytes_committed(), ctx.bytes_dispatched());
  }
}

// The HTTP body reader streams the JSON message, then the pack's wire form,
// filling every buffer while bytes remain.
TEST_F(T_SessionContext, CurlUploadCallback) {
  ObjectPack pack(10000);
  ObjectPack::BucketHandle hd = pack.NewBucket();
  const std::vector<unsigned char> buffer(4096, 0);
  ObjectPack::AddToBucket(&buffer[0], buffer.size(), hd);
  shash::Any hash(shash::kSha1);
  shash::HashMem(&buffer[0], buffer.size(), &hash);
  pack.CommitBucket(ObjectPack::kCas, hash, hd, "");

  ObjectPackProducer serializer(&pack);
  const std::string message = "FAKE JSON MESSAGE";
  const size_t payload_size =
      message.size() + serializer.GetHeaderSize() + pack.size();
  EXPECT_EQ(63u, serializer.GetHeaderSize());

  ObjectPackProducer serializer2(&pack);
  std::string text1 = message;
  std::vector<unsigned char> piece(4096);
  unsigned produced;
  while ((produced = serializer2.ProduceNext(piece.size(), &piece[0])) > 0)
    text1.append(reinterpret_cast<char *>(&piece[0]), produced);

  CurlSendPayload payload;
  payload.json_message = &message;
  payload.pack_serializer = &serializer;
  payload.index = 0;
  std::string output;
  std::vector<size_t> returned;
  char out[1024];
  while (true) {
    const size_t n = SendCB(out, 1024, 1, &payload);
    returned.push_back(n);
    output.append(out, n);
    if (n == 0) break;
  }
  EXPECT_EQ(text1, output);
  EXPECT_EQ(payload_size, output.size());
  const size_t expected_returns[] = {1024, 1024, 1024, 1024, 80, 0};
  EXPECT_EQ(std::vector<size_t>(expected_returns, expected_returns + 6),
            returned);
}

}  // namespace upload
