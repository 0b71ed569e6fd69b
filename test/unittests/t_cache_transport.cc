/*
 * Checks the framing of messages on a stream socket: what SendFrame writes, what RecvFrame
 * accepts, and how hashes and object types are translated. A frame is a four-byte header with
 * version, attachment flag and a 24-bit length, followed by the payload; with an attachment, the
 * payload begins with a two-byte length of the message. Good frames go from one CacheTransport to
 * another over a socket pair, while malformed ones are built by hand. Where a peer could block,
 * the tests send from a thread or child process, or close the writing end.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/cache_plugin/cache_transport.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/util/posix_pipe.h"
#include "test/common/resource_probe.h"

class T_CacheTransport : public ::testing::Test {
 protected:
  virtual void SetUp() {
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds_));
  }
  virtual void TearDown() {
    if (fds_[0] >= 0) close(fds_[0]);
    if (fds_[1] >= 0) close(fds_[1]);
  }

  // Writes raw bytes to the receiving end's peer.
  void Inject(const std::string &bytes) {
    ASSERT_TRUE(SafeWrite(fds_[0], bytes.data(), bytes.size()));
  }

  // The length is written lowest byte first: 300 is 0x12C and becomes 0x2C, 0x01, 0x00. Bits above
  // the 24th are lost, so larger lengths cannot be expressed.
  static std::string Header(unsigned char first, uint32_t len) {
    std::string h(4, '\0');
    h[0] = first;
    h[1] = len & 0xFF;
    h[2] = (len >> 8) & 0xFF;
    h[3] = (len >> 16) & 0xFF;
    return h;
  }

  // Serializes the envelope that travels on the wire, not the bare quit message. The malformed
  // frames use it as a valid core, so that they fail for the header and not for the content.
  static std::string SerializedQuit() {
    kelvo::MsgRpc rpc;
    rpc.mutable_msg_quit()->set_session_id(42);
    return rpc.SerializeAsString();
  }

  int fds_[2];
};

TEST_F(T_CacheTransport, RoundTripWithAttachment) {
  CacheTransport sender(fds_[0]);
  CacheTransport receiver(fds_[1]);
  kelvo::MsgReadReply reply;
  reply.set_req_id(7);
  reply.set_status(kelvo::STATUS_OK);
  // sizeof counts the terminating zero, so 17 bytes are attached.
  char data[] = "attachment bytes";
  CacheTransport::Frame out(&reply);
  out.set_attachment(data, sizeof(data));
  sender.SendFrame(&out);

  char buf[64];
  CacheTransport::Frame in;
  // The size given here is the capacity for receiving. Afterwards att_size() is the received
  // length, 17, which is why the frame is reset to the full capacity before it is used again.
  in.set_attachment(buf, sizeof(buf));
  ASSERT_TRUE(receiver.RecvFrame(&in));
  EXPECT_FALSE(in.IsMsgOutOfBand());
  // Has to end the test on a mismatch, because the cast below does not check the message type.
  ASSERT_EQ("kelvo.MsgReadReply", in.GetMsgTyped()->GetTypeName());
  kelvo::MsgReadReply *got =
      reinterpret_cast<kelvo::MsgReadReply *>(in.GetMsgTyped());
  EXPECT_EQ(7U, got->req_id());
  ASSERT_EQ(sizeof(data), in.att_size());
  EXPECT_EQ(0, memcmp(buf, data, sizeof(data)));

  // The caller's message survives the frame and the next receive.
  in.Reset(sizeof(buf));
  out.Reset(0);
  EXPECT_EQ(7U, reply.req_id());

  // An out-of-band notice is recognised as such.
  kelvo::MsgDetach detach;
  CacheTransport::Frame detach_frame(&detach);
  sender.SendFrame(&detach_frame);
  ASSERT_TRUE(receiver.RecvFrame(&in));
  EXPECT_TRUE(in.IsMsgOutOfBand());
}

TEST_F(T_CacheTransport, EmptyAttachmentAndMerge) {
  CacheTransport sender(fds_[0]);
  CacheTransport receiver(fds_[1]);
  kelvo::MsgQuit quit;
  quit.set_session_id(3);
  char empty[1];
  CacheTransport::Frame out(&quit);
  out.set_attachment(empty, 0);
  sender.SendFrame(&out);

  unsigned char first = 0;
  // Peeking leaves the byte in the socket; RecvFrame below still needs the complete header.
  ASSERT_EQ(1, recv(fds_[1], &first, 1, MSG_PEEK));
  // Version 1 without the 0x80 bit: an attachment of size 0 is sent as a frame with no attachment
  // at all.
  EXPECT_EQ(0x01, first);

  char buf[100];
  CacheTransport::Frame in;
  in.set_attachment(buf, sizeof(buf));
  ASSERT_TRUE(receiver.RecvFrame(&in));
  EXPECT_EQ(0U, in.att_size());

  char buf2[100];
  CacheTransport::Frame merged;
  merged.set_attachment(buf2, sizeof(buf2));
  // The merged frame keeps its own buffer and takes over message and attachment size, so the 100
  // set above becomes 0.
  merged.MergeFrom(in);
  EXPECT_EQ(0U, merged.att_size());
  EXPECT_EQ(3U, reinterpret_cast<kelvo::MsgQuit *>(merged.GetMsgTyped())
                    ->session_id());
}

TEST_F(T_CacheTransport, MalformedFrames) {
  const std::string quit = SerializedQuit();
  std::string inner(2, '\0');
  inner[0] = quit.size() + 1;  // one byte more than the payload holds
  // The cases go from the header inwards. A flagged payload of 1 byte cannot even hold the
  // two-byte message length, the short header has 2 of its 4 bytes, and the short payload
  // announces 50 bytes but brings only the quit message.
  struct Case {
    const char *what;
    std::string bytes;
  } cases[] = {
      {"wrong version", Header(0x02, quit.size()) + quit},
      {"wrong version with attachment", Header(0x82, quit.size()) + quit},
      {"length 0", Header(0x01, 0)},
      {"attachment flag with length 1", Header(0x81, 1) + "x"},
      {"inner length past the payload",
       Header(0x81, quit.size() + 2) + inner + quit},
      {"unparsable envelope", Header(0x01, 3) + "\xff\xff\xff"},
      {"short header", std::string("\x01\x05", 2)},
      {"short payload", Header(0x01, 50) + quit},
  };
  for (const Case &c : cases) {
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    ASSERT_TRUE(SafeWrite(fds[0], c.bytes.data(), c.bytes.size()));
    // Closing the writing end turns missing bytes into an end of stream. Without it the two short
    // cases would wait forever.
    close(fds[0]);
    CacheTransport receiver(fds[1]);
    char buf[16];
    CacheTransport::Frame in;
    in.set_attachment(buf, sizeof(buf));
    EXPECT_FALSE(receiver.RecvFrame(&in)) << c.what;
    close(fds[1]);
  }
}

// A store request without its object id, carrying a large description:
// the parse fails after the description was taken in. Any client of the
// plugin's socket can send a run of them; none may keep its message.
TEST_F(T_CacheTransport, RefusedFramesFreeWhatTheyParsed) {
  kelvo::MsgRpc rpc;
  kelvo::MsgStoreReq *store = rpc.mutable_msg_store_req();
  store->set_session_id(1);
  store->set_req_id(2);
  store->set_part_nr(1);
  store->set_last_part(true);
  store->set_description(std::string(1024 * 1024, 'd'));
  // The ordinary serializer insists on required fields, and the object id is left out here on
  // purpose.
  const std::string payload = rpc.SerializePartialAsString();
  const std::string frame = Header(0x01, payload.size()) + payload;
  const unsigned kNumFrames = 200;

  // 200 frames of 1 MiB do not fit into the socket buffer, so a sender in the same thread would
  // block before the first receive.
  std::thread sender([this, &frame]() {
    for (unsigned i = 0; i < kNumFrames; ++i)
      if (!SafeWrite(fds_[0], frame.data(), frame.size())) return;
  });
  CacheTransport receiver(fds_[1]);
  char buf[16];
  // Taken after the payload and the frame were built, so these large strings are part of both
  // measurements.
  const uint64_t heap_before = HeapBytesInUse();
  unsigned refused = 0;
  for (unsigned i = 0; i < kNumFrames; ++i) {
    // A new frame for each round, so that whatever is still allocated after the loop was not
    // released by the refused frame.
    CacheTransport::Frame in;
    in.set_attachment(buf, sizeof(buf));
    if (!receiver.RecvFrame(&in)) refused++;
  }
  const uint64_t heap_after = HeapBytesInUse();
  sender.join();
  EXPECT_EQ(kNumFrames, refused);
  // 200 MiB if every frame kept its description.
  EXPECT_LT(heap_after, heap_before + 16 * 1024 * 1024)
      << heap_before << " -> " << heap_after;
}

TEST_F(T_CacheTransport, AttachmentBeyondCapacity) {
  CacheTransport sender(fds_[0]);
  CacheTransport receiver(fds_[1]);
  kelvo::MsgQuit quit;
  quit.set_session_id(1);
  std::vector<char> data(200, 'a');
  CacheTransport::Frame out(&quit);
  out.set_attachment(data.data(), data.size());
  sender.SendFrame(&out);
  char buf[100];
  CacheTransport::Frame in;
  in.set_attachment(buf, sizeof(buf));
  EXPECT_FALSE(receiver.RecvFrame(&in));

  // A header that announces more than message plus capacity is refused
  // before its payload is read: the payload stays in the socket.
  const uint32_t announced = 2 + 65535 + sizeof(buf) + 1;
  // A new pair, because the refused frame may have left bytes behind in the fixture's sockets.
  int fds[2];
  ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
  const std::string h = Header(0x81, announced) + "payload";
  ASSERT_TRUE(SafeWrite(fds[0], h.data(), h.size()));
  CacheTransport announced_receiver(fds[1]);
  CacheTransport::Frame in2;
  in2.set_attachment(buf, sizeof(buf));
  EXPECT_FALSE(announced_receiver.RecvFrame(&in2));
  char rest[16];
  // All 7 bytes of "payload" are still there, so only the header was consumed. MSG_DONTWAIT makes
  // the check fail instead of hang if they were not.
  EXPECT_EQ(7, recv(fds[1], rest, sizeof(rest), MSG_DONTWAIT));
  close(fds[0]);
  close(fds[1]);
}

TEST_F(T_CacheTransport, OversizedFrameRefusedAtSend) {
  kelvo::MsgQuit quit;
  quit.set_session_id(1);
  // 1 << 24 is 16777216, one more than 24 bits can hold, so the attachment alone is already too
  // large.
  std::vector<char> data((1 << 24), 'b');  // payload past the 24-bit field
  {
    CacheTransport sender(fds_[0]);
    CacheTransport::Frame out(&quit);
    out.set_attachment(data.data(), data.size());
    EXPECT_THROW(sender.SendFrame(&out), std::runtime_error);
  }
  {
    // With this flag the same frame is dropped quietly, where the default is to throw.
    CacheTransport sender(fds_[0], CacheTransport::kFlagSendIgnoreFailure);
    CacheTransport::Frame out(&quit);
    out.set_attachment(data.data(), data.size());
    sender.SendFrame(&out);
  }
  // Nothing of either frame reached the peer.
  char b;
  // The sending end is still open, so an empty socket gives -1 with EAGAIN and not the 0 of a
  // closed stream.
  EXPECT_EQ(-1, recv(fds_[1], &b, 1, MSG_DONTWAIT));
  EXPECT_EQ(EAGAIN, errno);
}

TEST_F(T_CacheTransport, HeapBufferFrame) {
  // 262145 payload bytes take the heap path; compare with a stack-sized one.
  kelvo::MsgQuit quit;
  quit.set_session_id(9);
  const size_t msg_size = quit.ByteSizeLong() + 2;
  for (size_t payload : {size_t(262144), size_t(262145)}) {
    std::vector<char> data(payload - msg_size);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
    std::vector<char> buf(data.size());
    int fds[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, fds));
    CacheTransport sender(fds[0]);
    CacheTransport receiver(fds[1]);
    CacheTransport::Frame out(&quit);
    out.set_attachment(data.data(), data.size());
    // The socket buffer may be smaller than the frame: send from a child.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      sender.SendFrame(&out);
      // Leaves the child without running the fixture's cleanup or the rest of the test program,
      // which belong to the parent.
      _exit(0);
    }
    CacheTransport::Frame in;
    in.set_attachment(buf.data(), buf.size());
    EXPECT_TRUE(receiver.RecvFrame(&in)) << payload;
    EXPECT_EQ(data.size(), in.att_size());
    EXPECT_TRUE(data == buf) << payload;
    EXPECT_EQ(9U,
              reinterpret_cast<kelvo::MsgQuit *>(in.GetMsgTyped())->session_id());
    int status;
    // Collects the child, which can finish once its frame has been read in full.
    waitpid(pid, &status, 0);
    close(fds[0]);
    close(fds[1]);
  }
}

TEST_F(T_CacheTransport, NonBlockingShortSendShutsDown) {
  // Far smaller than the 200000-byte attachment, so a send that may not wait is bound to be cut
  // short.
  int sndbuf = 4096;
  ASSERT_EQ(0, setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &sndbuf,
                          sizeof(sndbuf)));
  CacheTransport sender(fds_[0], CacheTransport::kFlagSendNonBlocking |
                                     CacheTransport::kFlagSendIgnoreFailure);
  kelvo::MsgQuit quit;
  quit.set_session_id(1);
  std::vector<char> data(200000, 'c');
  CacheTransport::Frame out(&quit);
  out.set_attachment(data.data(), data.size());
  sender.SendFrame(&out);
  char peek;
  // Shows that part of the frame did go out. If nothing had been sent, the refusal below would not
  // prove anything about a cut frame.
  ASSERT_EQ(1, recv(fds_[1], &peek, 1, MSG_PEEK | MSG_DONTWAIT));
  // The cut frame is followed by the end of the stream, not by more data.
  std::vector<char> buf(data.size());
  CacheTransport receiver(fds_[1]);
  CacheTransport::Frame in;
  in.set_attachment(buf.data(), buf.size());
  // The test has not closed fds_[0], so the end of the stream can only come from the sender
  // shutting the socket down. Otherwise this call would wait for the rest.
  EXPECT_FALSE(receiver.RecvFrame(&in));
}

TEST_F(T_CacheTransport, HashesAndObjectTypes) {
  struct HashCase {
    kelvo::EnumHashAlgorithm algorithm;
    unsigned digest_size;
    bool ok;
  } hash_cases[] = {
      {kelvo::HASH_SHA1, 20, true},      {kelvo::HASH_RIPEMD160, 20, true},
      {kelvo::HASH_SHAKE128, 20, true},  {kelvo::HASH_UNKNOWN, 20, false},
      {kelvo::HASH_SHA1, 16, false},     {kelvo::HASH_SHA1, 21, false},
  };
  for (const HashCase &c : hash_cases) {
    kelvo::MsgHash msg_hash;
    msg_hash.set_algorithm(c.algorithm);
    msg_hash.set_digest(std::string(c.digest_size, '\x5a'));
    // Starts with a different algorithm and a suffix: parsing has to replace the first and leave
    // the second, which the wire message does not carry.
    shash::Any hash(shash::kMd5, shash::kSuffixCatalog);
    EXPECT_EQ(c.ok, CacheTransport::ParseMsgHash(msg_hash, &hash))
        << c.algorithm << "/" << c.digest_size;
    if (c.ok) {
      EXPECT_EQ(shash::kSuffixCatalog, hash.suffix);
      // Index 19 is the last of the 20 digest bytes, so the digest was copied to its end.
      EXPECT_EQ(0x5a, hash.digest[19]);
      kelvo::MsgHash back;
      CacheTransport::FillMsgHash(hash, &back);
      EXPECT_EQ(c.algorithm, back.algorithm());
      EXPECT_EQ(msg_hash.digest(), back.digest());
    }
  }
  kelvo::MsgHash md5_out;
  // MD5 has no counterpart among the wire algorithms, so filling the message throws.
  EXPECT_THROW(CacheTransport::FillMsgHash(shash::Any(shash::kMd5), &md5_out),
               std::runtime_error);

  // The translation loses information, hence separate fields for what goes in and what comes back.
  // Volatile wins over catalog when both are set, and a pinned object travels as a regular one, so
  // its flag comes back as 0.
  struct TypeCase {
    int flags;
    kelvo::EnumObjectType wire;
    int parsed;
  } type_cases[] = {
      {0, kelvo::OBJECT_REGULAR, 0},
      {CacheManager::kLabelCatalog, kelvo::OBJECT_CATALOG,
       CacheManager::kLabelCatalog},
      {CacheManager::kLabelCatalog | CacheManager::kLabelVolatile,
       kelvo::OBJECT_VOLATILE, CacheManager::kLabelVolatile},
      {CacheManager::kLabelPinned, kelvo::OBJECT_REGULAR, 0},
  };
  for (const TypeCase &c : type_cases) {
    kelvo::EnumObjectType wire;
    CacheTransport::FillObjectType(c.flags, &wire);
    EXPECT_EQ(c.wire, wire) << c.flags;
    // Starts at a value that no case expects, so a 0 must have been written by the parser.
    int flags = -1;
    EXPECT_TRUE(CacheTransport::ParseObjectType(wire, &flags));
    EXPECT_EQ(c.parsed, flags);
  }
  int flags = 0;
  // A number outside the known object types is refused, not taken for a regular object.
  EXPECT_FALSE(CacheTransport::ParseObjectType(
      static_cast<kelvo::EnumObjectType>(3), &flags));
}
