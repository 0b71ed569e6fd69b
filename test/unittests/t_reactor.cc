/*
 * Drives a Reactor through its framed request and reply protocol and checks both the answers and
 * whether the loop survives them. Many tests run the reactor on its own thread between two pipes:
 * they send a request, read the reply, and then either quit or expect the reply pipe to be closed.
 * Others read frames from regular files or call HandleRequest directly. A submitted pack follows
 * its request on the same pipe without a frame, so much here turns on whether the stream is still
 * in step afterwards.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "kelvo/json_document.h"
#include "kelvo/json_document_write.h"
#include "kelvo/pack.h"
#include "kelvo/receiver/commit_processor.h"
#include "kelvo/receiver/payload_processor.h"
#include "kelvo/receiver/reactor.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/receiver_testutil.h"
#include "test/common/wait.h"

using receiver::Reactor;

namespace {

// Parses and drops the objects; no storage is involved.
class MockedPayloadProcessor : public receiver::PayloadProcessor {
 public:
  virtual void ConsumerEventCallback(const ObjectPackBuild::Event & /*ev*/) {}

 protected:
  virtual Result Initialize() { return kSuccess; }
  virtual Result Finalize() { return kSuccess; }
};

// Swaps in the mocked payload processor unless real payloads are asked for, and counts the commit
// processors made, which tells a test whether a commit request got as far as actual work.
class MockedReactor : public Reactor {
 public:
  MockedReactor(int fdin, int fdout, bool real_payloads)
      : Reactor(fdin, fdout),
        real_payloads_(real_payloads),
        num_commit_processors_(0) {}

  int num_commit_processors() const { return num_commit_processors_; }

 protected:
  virtual receiver::PayloadProcessor *MakePayloadProcessor() {
    if (real_payloads_) return Reactor::MakePayloadProcessor();
    return new MockedPayloadProcessor();
  }
  virtual receiver::CommitProcessor *MakeCommitProcessor() {
    // Only counted here: the processor itself is still the one the base class makes.
    ++num_commit_processors_;
    return Reactor::MakeCommitProcessor();
  }

 private:
  bool real_payloads_;
  int num_commit_processors_;
};

// A reactor on its own thread, between two pipes. The destructor first
// closes the request pipe's write end, so that a reactor still waiting for a
// request sees the end of the stream, and joins only a thread that was
// started.
class ReactorThread {
 public:
  explicit ReactorThread(bool real_payloads = false)
      : ready_(1, 1),
        real_payloads_(real_payloads),
        started_(false),
        joined_(false),
        run_result_(false),
        num_commit_processors_(0) {
    // -1 marks an end that isn't open, so the destructor and CloseRequests know what to leave
    // alone if Start failed early or was not called.
    to_reactor_[0] = to_reactor_[1] = -1;
    from_reactor_[0] = from_reactor_[1] = -1;
  }

  ~ReactorThread() {
    CloseRequests();
    // The join has to come before the read ends are closed: until Run returns, the reactor thread
    // still reads from to_reactor_[0], and a late reply would find from_reactor_[0] without a
    // reader.
    Join();
    if (to_reactor_[0] >= 0) close(to_reactor_[0]);
    if (from_reactor_[0] >= 0) close(from_reactor_[0]);
  }

  // Sets started_ only after pthread_create succeeded, so Join never waits for a thread that
  // doesn't exist. On success the returned value is the true that MainReactor puts into ready_.
  bool Start() {
    if (pipe(to_reactor_) != 0 || pipe(from_reactor_) != 0) return false;
    if (pthread_create(&thread_, NULL, MainReactor, this) != 0) return false;
    started_ = true;
    return ready_.Dequeue();
  }

  bool Send(Reactor::Request req, const std::string &body) {
    return Reactor::WriteRequest(to_reactor_[1], req, body);
  }
  // For bytes that Send can't produce: the pack after a kSubmitPayload request, or a frame built
  // by hand with an odd id or length.
  bool SendRaw(const std::string &bytes) {
    return SafeWrite(to_reactor_[1], bytes.data(), bytes.size());
  }
  bool Receive(std::string *reply) {
    return Reactor::ReadReply(from_reactor_[0], reply);
  }
  // Not used for kSubmitPayload, where the pack bytes have to go out between the request and the
  // reply.
  bool Exchange(Reactor::Request req, const std::string &body,
                std::string *reply) {
    return Send(req, body) && Receive(reply);
  }

  // Whether the reactor ended (closed its reply pipe) within the timeout,
  // with no further reply.
  bool EndsWithoutReply(int timeout_ms = test_wait::kMustHappenMs) {
    struct pollfd pfd;
    pfd.fd = from_reactor_[0];
    pfd.events = POLLIN;
    // A closed write end wakes poll as well and counts as 1, so this fails just on a timeout (0)
    // or an error (-1).
    if (poll(&pfd, 1, timeout_ms) != 1) return false;
    char c;
    // read gives 0 at the end of the stream, which comes once MainReactor has closed
    // from_reactor_[1]. The first byte of a surplus reply would give 1 and thus false.
    return read(from_reactor_[0], &c, 1) == 0;
  }

  // Ends the request stream. The reset to -1 makes a second call do nothing, such as the
  // destructor's after a test has already called it; otherwise it could close a descriptor number
  // that is in use again elsewhere.
  void CloseRequests() {
    if (to_reactor_[1] >= 0) close(to_reactor_[1]);
    to_reactor_[1] = -1;
  }

  // The result of Run.
  bool Join() {
    // Tests call Join themselves and the destructor calls it again; joined_ is needed because
    // joining the same thread twice is undefined.
    if (started_ && !joined_) {
      pthread_join(thread_, NULL);
      joined_ = true;
    }
    // The reactor thread writes run_result_ without a lock, and the join is what makes it visible
    // here. For a thread that was never started this is the initial false.
    return run_result_;
  }

  // Meaningful after Join: until Run has returned, this is still the initial 0.
  int num_commit_processors() const { return num_commit_processors_; }

 private:
  // Body of the reactor thread. pthread_create takes a plain function, so the object comes in
  // through data and must outlive the thread, which the join in the destructor ensures.
  static void *MainReactor(void *data) {
    ReactorThread *self = static_cast<ReactorThread *>(data);
    self->ready_.Enqueue(true);
    MockedReactor reactor(self->to_reactor_[0], self->from_reactor_[1],
                          self->real_payloads_);
    self->run_result_ = reactor.Run();
    // Copied out because the reactor is a local of this function and is gone by the time a test
    // asks for the count.
    self->num_commit_processors_ = reactor.num_commit_processors();
    // The request pipe's read end stays open until the destructor: a test
    // may still be writing bytes the reactor refused to read, and writing
    // to a pipe without reader would raise SIGPIPE.
    close(self->from_reactor_[1]);
    return NULL;
  }

  FifoChannel<bool> ready_;
  bool real_payloads_;
  pthread_t thread_;
  bool started_;
  bool joined_;
  bool run_result_;
  int num_commit_processors_;
  int to_reactor_[2];
  int from_reactor_[2];
};

// Builds a request frame: id and length as two int32_t in the machine's own byte order, 8 bytes
// together, then the body. The length is taken as given and not derived from body, so tests can
// build frames that announce more than they carry, or a negative length.
std::string Frame(int32_t id, int32_t length, const std::string &body) {
  std::string frame(reinterpret_cast<const char *>(&id), sizeof(id));
  frame.append(reinterpret_cast<const char *>(&length), sizeof(length));
  return frame + body;
}

// A field that isn't found as a string reads as "<missing>", so an assertion prints that instead
// of the test dereferencing NULL. doc itself must not be NULL, which is why callers check IsValid
// first.
std::string GetString(const JsonDocument *doc, const std::string &key) {
  const JSON *field =
      JsonDocument::SearchInObject(doc->root(), key, JSON_STRING);
  return (field == NULL) ? "<missing>" : field->string_value;
}

// The digest is passed apart from wire so that a test can announce one that doesn't belong to the
// pack. It is put into the JSON as is, without escaping.
std::string SubmitRequest(const PackWire &wire, const std::string &digest) {
  return "{\"path\":\"some_path\",\"digest\":\"" + digest +
         "\",\"header_size\":" + StringifyInt(wire.header_size) + "}";
}

PackWire ZeroPack() {
  std::vector<PackWire::Object> objects;
  objects.push_back(PackWire::Object(ObjectPack::kCas, std::string(4096, 0)));
  return PackWire(objects);
}

}  // anonymous namespace

class T_Reactor : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to use pipes that
  // were not opened. The fixture is built anew for each test, and a loop ended by one test doesn't
  // affect the next.
  virtual void SetUp() { ASSERT_TRUE(reactor_.Start()); }

  ReactorThread reactor_;
};

TEST_F(T_Reactor, kEcho_kQuit) {
  std::string reply;
  ASSERT_TRUE(reactor_.Exchange(Reactor::kEcho, "Hey", &reply));
  // The reactor is a thread of this process, so it reports the test's own pid. The body "Hey"
  // doesn't come back.
  ASSERT_EQ("PID: " + StringifyInt(getpid()), reply);
  ASSERT_TRUE(reactor_.Exchange(Reactor::kQuit, "", &reply));
  ASSERT_EQ("ok", reply);
  ASSERT_TRUE(reactor_.EndsWithoutReply());
  // Run returns true after kQuit and false when broken input stopped the loop; the tests tell the
  // two endings apart by this value.
  ASSERT_TRUE(reactor_.Join());
}

TEST_F(T_Reactor, kGenerateToken_kQuit) {
  std::string reply;
  ASSERT_TRUE(reactor_.Exchange(
      Reactor::kGenerateToken,
      "{\"key_id\":\"some_key\",\"path\":\"some_path\",\"max_lease_time\":10}",
      &reply));
  UniquePtr<JsonDocument> json(JsonDocument::Create(reply));
  ASSERT_TRUE(json.IsValid());
  reply.clear();
  ASSERT_TRUE(reactor_.Exchange(Reactor::kQuit, "", &reply));
  ASSERT_EQ("ok", reply);
}

// Takes one token through a session on a single reactor: it is generated, mapped back to its id,
// and checked with the right and with a wrong secret. The payload that follows names only path,
// digest and header size, not the token.
TEST_F(T_Reactor, FullCycle) {
  const std::string key_id = "some_key";
  const std::string path = "some_path";
  std::string reply;
  ASSERT_TRUE(reactor_.Exchange(Reactor::kGenerateToken,
                                "{\"key_id\":\"" + key_id + "\",\"path\":\"" +
                                    path + "\",\"max_lease_time\":10}",
                                &reply));
  UniquePtr<JsonDocument> token_reply(JsonDocument::Create(reply));
  ASSERT_TRUE(token_reply.IsValid());
  const std::string session_token = GetString(token_reply.weak_ref(), "token");
  const std::string public_id = GetString(token_reply.weak_ref(), "id");
  const std::string secret = GetString(token_reply.weak_ref(), "secret");
  ASSERT_NE("<missing>", session_token);
  // The id is the key id and the path joined without a separator, here "some_keysome_path".
  ASSERT_EQ(key_id + path, public_id);
  ASSERT_NE("<missing>", secret);

  ASSERT_TRUE(reactor_.Exchange(Reactor::kGetTokenId, session_token, &reply));
  UniquePtr<JsonDocument> id_reply(JsonDocument::Create(reply));
  ASSERT_TRUE(id_reply.IsValid());
  ASSERT_EQ("ok", GetString(id_reply.weak_ref(), "status"));
  ASSERT_EQ(public_id, GetString(id_reply.weak_ref(), "id"));

  JsonStringGenerator check_request;
  check_request.Add("token", session_token);
  check_request.Add("secret", secret);
  ASSERT_TRUE(reactor_.Exchange(Reactor::kCheckToken,
                                check_request.GenerateString(), &reply));
  UniquePtr<JsonDocument> check_reply(JsonDocument::Create(reply));
  ASSERT_TRUE(check_reply.IsValid());
  ASSERT_EQ("some_path", GetString(check_reply.weak_ref(), "path"));

  // a token checked with another token's secret
  JsonStringGenerator wrong_secret;
  wrong_secret.Add("token", session_token);
  // Valid Base64 of 32 bytes, so it is the value of the secret that is wrong and not its encoding.
  wrong_secret.Add("secret", Base64(std::string(32, 'k')));
  ASSERT_TRUE(reactor_.Exchange(Reactor::kCheckToken,
                                wrong_secret.GenerateString(), &reply));
  UniquePtr<JsonDocument> wrong_reply(JsonDocument::Create(reply));
  ASSERT_TRUE(wrong_reply.IsValid());
  // A refused token is an ordinary answer: the same loop goes on to take the payload below.
  ASSERT_EQ("invalid_token", GetString(wrong_reply.weak_ref(), "reason"));

  const PackWire wire = ZeroPack();
  // Pins the wire format: a 63-byte header plus the object's 4096 bytes make 4159.
  ASSERT_EQ(63U, wire.header_size);
  ASSERT_EQ(4159U, wire.bytes.size());
  // Three separate steps: the frame announces the digest and the header size, the pack follows
  // unframed, and the reply is read last.
  ASSERT_TRUE(reactor_.Send(Reactor::kSubmitPayload,
                            SubmitRequest(wire, wire.digest)));
  ASSERT_TRUE(reactor_.SendRaw(wire.bytes));
  ASSERT_TRUE(reactor_.Receive(&reply));
  UniquePtr<JsonDocument> submit_reply(JsonDocument::Create(reply));
  ASSERT_TRUE(submit_reply.IsValid());
  ASSERT_EQ("ok", GetString(submit_reply.weak_ref(), "status"));

  ASSERT_TRUE(reactor_.Exchange(Reactor::kQuit, "", &reply));
  ASSERT_EQ("ok", reply);
  ASSERT_TRUE(reactor_.Join());
}

TEST_F(T_Reactor, UnknownIdIsIgnored) {
  std::string reply;
  // No reply may come for this id, or it would be read below in place of the "ok". The body has to
  // be consumed too, since "whatever" would otherwise be taken for the next header.
  ASSERT_TRUE(reactor_.Send(static_cast<Reactor::Request>(9), "whatever"));
  ASSERT_TRUE(reactor_.Exchange(Reactor::kQuit, "", &reply));
  ASSERT_EQ("ok", reply);
  ASSERT_TRUE(reactor_.Join());
}

// Ids a peer may send that name no request: each reads as the one past the
// known set and is ignored like it, and the loop stays in step.
TEST_F(T_Reactor, IdsOutsideTheKnownSetAreIgnored) {
  const int32_t ids[] = {9, 1000, -1, INT32_MAX, INT32_MIN};
  const std::string path = GetCurrentWorkingDirectory() + "/reactor_ids";
  for (unsigned i = 0; i < sizeof(ids) / sizeof(ids[0]); ++i) {
    SCOPED_TRACE(ids[i]);
    // Each id is tried twice: from a file, where the return value of ReadRequest can be seen, and
    // then through the pipe of the running loop.
    ASSERT_TRUE(SafeWriteToFile(Frame(ids[i], 4, "body"), path, 0600));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    std::string body;
    EXPECT_EQ(static_cast<int>(Reactor::kTestCrash) + 1,
              static_cast<int>(Reactor::ReadRequest(fd, &body)));
    close(fd);

    std::string reply;
    ASSERT_TRUE(reactor_.SendRaw(Frame(ids[i], 4, "body")));
    // The unknown id gets no reply, so the next one to arrive must belong to this echo.
    ASSERT_TRUE(reactor_.Exchange(Reactor::kEcho, "", &reply));
    EXPECT_EQ("PID: " + StringifyInt(getpid()), reply);
  }
  unlink(path.c_str());
  std::string reply;
  ASSERT_TRUE(reactor_.Exchange(Reactor::kQuit, "", &reply));
  ASSERT_EQ("ok", reply);
  ASSERT_TRUE(reactor_.Join());
}

// Each input leaves the reactor unable to go on: it stops by itself, without
// waiting for the test to close the pipe.
TEST(T_ReactorBrokenInput, EndsTheLoop) {
  // The frames contain zero bytes from their small integers, so they are held as std::string; a C
  // string would be cut at the first of them.
  const struct {
    const char *name;
    std::string bytes;
  } cases[] = {
      {"error id", Frame(Reactor::kError, 0, "")},
      {"length above the bound",
       Frame(Reactor::kEcho, Reactor::kMaxFrameLength + 1, "")},
      {"bad JSON", Frame(Reactor::kCheckToken, 3, "{{{")},
      {"missing fields", Frame(Reactor::kGenerateToken, 2, "{}")},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].name);
    // A new reactor for each case, as each case ends its loop.
    ReactorThread reactor;
    ASSERT_TRUE(reactor.Start());
    ASSERT_TRUE(reactor.SendRaw(cases[i].bytes));
    std::string reply;
    // a rejected request is answered with an empty reply, a broken frame
    // not at all
    if (std::string(cases[i].name).find("JSON") != std::string::npos ||
        std::string(cases[i].name).find("fields") != std::string::npos) {
      ASSERT_TRUE(reactor.Receive(&reply));
      // An empty reply is still a frame, one with length 0, so Receive succeeds. A pipe closed
      // without a reply would make it fail.
      EXPECT_EQ("", reply);
    }
    // The request pipe is still open here. A reactor that waited for more input, such as the body
    // announced by the frame above the bound, would run into the timeout.
    EXPECT_TRUE(reactor.EndsWithoutReply());
    EXPECT_FALSE(reactor.Join());
  }

  // The stream ends inside a frame: in the header, or in the body.
  const std::string truncated[] = {Frame(Reactor::kEcho, 10, "abc"),
                                   Frame(Reactor::kEcho, 10, "").substr(0, 6)};
  // The first input is 11 bytes: a whole 8-byte header announcing 10 bytes, then only 3 of them.
  // The second is cut to 6 bytes, in the middle of the length field.
  for (unsigned i = 0; i < 2; ++i) {
    ReactorThread reactor;
    ASSERT_TRUE(reactor.Start());
    ASSERT_TRUE(reactor.SendRaw(truncated[i]));
    // Without this the reactor would go on waiting for the missing bytes, since a read from a pipe
    // sees the end only when the write end is closed.
    reactor.CloseRequests();
    EXPECT_TRUE(reactor.EndsWithoutReply());
    EXPECT_FALSE(reactor.Join());
  }
}

TEST_F(T_Reactor, InvalidDigestEndsTheLoop) {
  const PackWire wire = ZeroPack();
  std::string reply;
  ASSERT_TRUE(reactor_.Send(Reactor::kSubmitPayload,
                            SubmitRequest(wire, "not-a-digest")));
  // Nobody reads these bytes. The write still succeeds, because the read end stays open until the
  // destructor and 4159 bytes fit into the usual pipe buffer.
  ASSERT_TRUE(reactor_.SendRaw(wire.bytes));
  ASSERT_TRUE(reactor_.Receive(&reply));
  UniquePtr<JsonDocument> json(JsonDocument::Create(reply));
  ASSERT_TRUE(json.IsValid());
  EXPECT_EQ("error", GetString(json.weak_ref(), "status"));
  EXPECT_EQ("other_error", GetString(json.weak_ref(), "reason"));
  // The pack bytes were not read: they must not be taken for a request.
  EXPECT_TRUE(reactor_.EndsWithoutReply());
  EXPECT_FALSE(reactor_.Join());
}

TEST_F(T_Reactor, CorruptPackEndsTheLoop) {
  const PackWire wire = ZeroPack();
  std::string corrupt = wire.bytes;
  corrupt[1] = '9';  // "V9": the header no longer has its digest
  std::string reply;
  // The announced digest is that of the intact pack, so the request itself is in order and the
  // mismatch appears only once the header arrives.
  ASSERT_TRUE(reactor_.Send(Reactor::kSubmitPayload,
                            SubmitRequest(wire, wire.digest)));
  ASSERT_TRUE(reactor_.SendRaw(corrupt));
  ASSERT_TRUE(reactor_.Receive(&reply));
  // (the mocked storage decides the status)
  UniquePtr<JsonDocument> json(JsonDocument::Create(reply));
  ASSERT_TRUE(json.IsValid());
  EXPECT_NE("<missing>", GetString(json.weak_ref(), "status"));
  // As with an invalid digest, part of the pack may still be in the pipe, so the loop must not
  // look for another request there.
  EXPECT_TRUE(reactor_.EndsWithoutReply());
  EXPECT_FALSE(reactor_.Join());
}

// With the real processor: objects that don't match their hash are refused,
// but the pack was read to its end and the next request is understood.
TEST(T_ReactorRealPayload, HashMismatchKeepsTheLoop) {
  ReceiverRoots roots("reactor_payload");
  ASSERT_TRUE(roots.IsValid());
  const std::string tmp = roots.root() + "/tmp";
  const std::string storage = roots.root() + "/storage";
  ASSERT_TRUE(MkdirDeep(tmp, 0700));
  ASSERT_TRUE(MkdirDeep(storage, 0700));
  // Has the form "local,<temporary directory>,<storage directory>". The uploader here and the
  // server settings below share it, so both mean the same storage.
  const std::string upstream = "local," + tmp + "," + storage;
  UniquePtr<upload::AbstractUploader> uploader(
      upload::AbstractUploader::Construct(
          upload::SpoolerDefinition(upstream, shash::kSha1)));
  ASSERT_TRUE(uploader.IsValid());
  // This uploader serves only to prepare the storage and is torn down before the reactor starts.
  ASSERT_TRUE(uploader->Create());
  uploader->TearDown();
  // The same name as the path in SubmitRequest, so that these settings belong to the repository
  // the payload names.
  ASSERT_TRUE(roots.WriteServerConf(
      "some_path",
      ReceiverRoots::CompleteSettings("file://" + storage, upstream)));

  std::vector<PackWire::Object> objects;
  objects.push_back(PackWire::Object(ObjectPack::kCas, "content"));
  // Replaces the object's id before the pack is built from it. Header and digest thus agree with
  // each other, and only the content "content" doesn't match the id it is sent under.
  shash::HashString("other content", &objects[0].id);
  const PackWire wire(objects);

  ReactorThread reactor(true);
  ASSERT_TRUE(reactor.Start());
  std::string reply;
  ASSERT_TRUE(reactor.Send(Reactor::kSubmitPayload,
                           SubmitRequest(wire, wire.digest)));
  ASSERT_TRUE(reactor.SendRaw(wire.bytes));
  ASSERT_TRUE(reactor.Receive(&reply));
  UniquePtr<JsonDocument> json(JsonDocument::Create(reply));
  ASSERT_TRUE(json.IsValid());
  EXPECT_EQ("other_error", GetString(json.weak_ref(), "reason"));
  // A refused payload still reports its statistics.
  EXPECT_TRUE(JsonDocument::SearchInObject(json->root(), "statistics",
                                           JSON_OBJECT) != NULL);
  // An "ok" here shows that no pack bytes were left over in the pipe to be mistaken for a frame.
  ASSERT_TRUE(reactor.Exchange(Reactor::kQuit, "", &reply));
  EXPECT_EQ("ok", reply);
  EXPECT_TRUE(reactor.Join());
  // The object must not have been stored under the hash it falsely claimed.
  EXPECT_FALSE(FileExists(storage + "/data/" + objects[0].id.MakePath()));
}

TEST_F(T_Reactor, CommitWithUnparsableHash) {
  // 40 hex digits, the length of a SHA-1 hash. It becomes the new root hash, with a "C" appended,
  // so that only the old root hash is unusable.
  const std::string good = std::string(40, 'a');
  // For example, "xyz" isn't hexadecimal, while "abcd" is but has 4 digits instead of 40. One
  // reactor answers all of them, so a refused commit doesn't end the loop.
  const char *bad_hashes[] = {"", "xyz", "abcd"};
  for (unsigned i = 0; i < 3; ++i) {
    SCOPED_TRACE(bad_hashes[i]);
    std::string reply;
    ASSERT_TRUE(reactor_.Exchange(
        Reactor::kCommit,
        std::string("{\"lease_path\":\"repo.org/dir\",\"old_root_hash\":\"") +
            bad_hashes[i] + "\",\"new_root_hash\":\"" + good + "C\"}",
        &reply));
    UniquePtr<JsonDocument> json(JsonDocument::Create(reply));
    ASSERT_TRUE(json.IsValid());
    EXPECT_EQ("error", GetString(json.weak_ref(), "status"));
    EXPECT_EQ("miscellaneous", GetString(json.weak_ref(), "reason"));
  }
  std::string reply;
  ASSERT_TRUE(reactor_.Exchange(Reactor::kQuit, "", &reply));
  EXPECT_TRUE(reactor_.Join());
  // refused before any commit work began
  EXPECT_EQ(0, reactor_.num_commit_processors());
}

TEST(T_ReactorFrames, ReadReplyBounds) {
  // A file takes the place of the pipe: it holds a body of the maximum length without a reader on
  // the other side, and a body that is too short ends in end-of-file instead of a blocked read.
  const std::string path = GetCurrentWorkingDirectory() + "/reactor_frames";
  const struct {
    int32_t length;
    size_t body_size;
    bool expected;
  } cases[] = {
      {-1, 0, false},
      {Reactor::kMaxFrameLength + 1, Reactor::kMaxFrameLength + 1, false},
      {Reactor::kMaxFrameLength, Reactor::kMaxFrameLength, true},
      {5, 3, false},
      {0, 0, true},
  };
  // A length of exactly kMaxFrameLength is accepted, one more is refused even though the body is
  // there. With 5 announced and 3 present the read falls short; 0 is a valid empty reply, and -1
  // is refused.
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].length);
    // A reply frame has no id, just the length and the body, so Frame can't be used here.
    std::string content(reinterpret_cast<const char *>(&cases[i].length),
                        sizeof(int32_t));
    content.append(cases[i].body_size, 'b');
    ASSERT_TRUE(SafeWriteToFile(content, path, 0600));
    const int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // Old content that must not survive: for length 0 the size has to be 0 afterwards, not the 8
    // of "previous".
    std::string reply = "previous";
    EXPECT_EQ(cases[i].expected, Reactor::ReadReply(fd, &reply));
    if (cases[i].expected) EXPECT_EQ(cases[i].body_size, reply.size());
    close(fd);
  }
  unlink(path.c_str());
}

TEST(T_ReactorFrames, ReadRequestBounds) {
  const std::string path = GetCurrentWorkingDirectory() + "/reactor_requests";
  // The body is present in full, so kError can only come from the length and not from a short
  // read.
  std::string content = Frame(Reactor::kEcho, Reactor::kMaxFrameLength + 1,
                              std::string(Reactor::kMaxFrameLength + 1, 'b'));
  ASSERT_TRUE(SafeWriteToFile(content, path, 0600));
  int fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string body;
  EXPECT_EQ(Reactor::kError, Reactor::ReadRequest(fd, &body));
  close(fd);

  // no body for a length of zero or below
  content = Frame(Reactor::kEcho, -5, "") + Frame(Reactor::kQuit, 0, "");
  // Two frames in a row: reading kQuit correctly after the first shows that its length of -5 left
  // the position right at the next header.
  ASSERT_TRUE(SafeWriteToFile(content, path, 0600));
  fd = open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // Unlike ReadReply, which refuses a negative length, ReadRequest takes it as a request without a
  // body.
  EXPECT_EQ(Reactor::kEcho, Reactor::ReadRequest(fd, &body));
  EXPECT_EQ("", body);
  EXPECT_EQ(Reactor::kQuit, Reactor::ReadRequest(fd, &body));
  close(fd);
  unlink(path.c_str());
}

namespace {

// Stands for whatever panics below a handler: a token request, and the
// storage of a payload before its pack was read.
class PanickingPayloadProcessor : public receiver::PayloadProcessor {
 protected:
  virtual Result Initialize() {
    // PANIC doesn't return, so no Result has to follow it.
    PANIC(kLogReceiver, kLogSyslogErr, "storage gone");
  }
};

// Panics in two places: directly in a handler, and in the processor that the base class uses to
// handle a payload.
class PanickingReactor : public Reactor {
 public:
  PanickingReactor(int fdin, int fdout) : Reactor(fdin, fdout) {}

 protected:
  virtual bool HandleGenerateToken(const std::string & /*req*/,
                                   std::string * /*reply*/) {
    PANIC(kLogReceiver, kLogSyslogErr, "storage gone");
  }
  virtual receiver::PayloadProcessor *MakePayloadProcessor() {
    return new PanickingPayloadProcessor();
  }
};

}  // anonymous namespace

// The request that panicked is answered with the error. The loop goes on,
// unless the rest of a pack may still be waiting on the input.
TEST(T_ReactorPanic, PanicIsAnswered) {
  const PackWire wire = ZeroPack();
  // goes_on is the value HandleRequest should return, that is, whether the loop may read another
  // request.
  const struct {
    Reactor::Request req;
    std::string body;
    bool goes_on;
  } cases[] = {
      {Reactor::kGenerateToken,
       "{\"key_id\":\"k\",\"path\":\"p\",\"max_lease_time\":10}", true},
      {Reactor::kSubmitPayload, SubmitRequest(wire, wire.digest), false},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].req);
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // Every reply is written before HandleRequest returns: a missing one
    // fails the read instead of blocking it.
    ASSERT_EQ(0, fcntl(fds[0], F_SETFL, O_NONBLOCK));
    // Input and output are the two ends of one pipe, so the test reads the replies from fds[0].
    // This works because HandleRequest gets the request as arguments and these cases take nothing
    // from the input; the pack itself is not sent.
    PanickingReactor reactor(fds[0], fds[1]);
    // Starts as the opposite of the expected value. If HandleRequest throws, the assignment
    // doesn't happen and the comparison below fails too.
    bool goes_on = !cases[i].goes_on;
    EXPECT_NO_THROW(goes_on = reactor.HandleRequest(cases[i].req,
                                                    cases[i].body));
    EXPECT_EQ(cases[i].goes_on, goes_on);
    std::string reply;
    EXPECT_TRUE(Reactor::ReadReply(fds[0], &reply));
    UniquePtr<JsonDocument> json(JsonDocument::Create(reply));
    EXPECT_TRUE(json.IsValid()) << reply;
    if (json.IsValid()) {
      EXPECT_EQ("error", GetString(json.weak_ref(), "status"));
      const std::string reason = GetString(json.weak_ref(), "reason");
      // Pins the prefix and the message given to PANIC, but not the text that stands between them.
      EXPECT_TRUE(HasPrefix(reason, "runtime error: ", false)) << reason;
      EXPECT_NE(std::string::npos, reason.find("storage gone")) << reason;
    }
    // Only a reactor whose loop goes on may be used again; the echo shows that it still answers
    // after the panic.
    if (goes_on) {
      EXPECT_TRUE(reactor.HandleRequest(Reactor::kEcho, ""));
      ASSERT_TRUE(Reactor::ReadReply(fds[0], &reply));
      EXPECT_TRUE(HasPrefix(reply, "PID: ", false));
    }
    close(fds[0]);
    close(fds[1]);
  }
}

TEST(T_ReactorCrash, TestCrashRequest) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  // HandleRequest runs on the test's own thread, where EXPECT_THROW can catch what it throws.
  Reactor reactor(fds[0], fds[1]);
#ifdef KELVO_TEST_BUILD
  // This exception leaves HandleRequest, whereas a panic is turned into an error reply. Without
  // KELVO_TEST_BUILD the request has no such effect, and the true below lets the loop go on.
  EXPECT_THROW(reactor.HandleRequest(Reactor::kTestCrash, ""),
               std::runtime_error);
#else
  EXPECT_TRUE(reactor.HandleRequest(Reactor::kTestCrash, ""));
#endif
  close(fds[0]);
  close(fds[1]);
}
