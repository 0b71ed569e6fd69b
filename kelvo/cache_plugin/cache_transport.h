/**
 * Frames of the cache plugin protocol on one connected stream socket.
 */
#ifndef KELVO_CACHE_PLUGIN_CACHE_TRANSPORT_H_
#define KELVO_CACHE_PLUGIN_CACHE_TRANSPORT_H_

#include <stdint.h>
#include <sys/uio.h>

#include "kelvo/cache_plugin/cache.pb.h"
#include "kelvo/crypto/hash.h"

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

// Instance methods move whole frames over the one descriptor. The static Fill and Parse pairs
// translate hashes and object types to and from the wire types and need no connection.
class CacheTransport {
 public:
  static const char *kEnvReadyNotifyFd;
  static const char kReadyNotification = 'C';
  static const char kFailureNotification = 'F';
  static const unsigned char kWireProtocolVersion = 1;
  static const unsigned char kFlagHasAttachment = 0x80;
  static const uint32_t kMaxMsgSize = (1U << 25) - 1;
  // Three of these four bytes are the 24-bit length, which leaves one byte. Version 1 and the flag
  // 0x80 have no bit in common, so both fit in it as 0x81.
  static const unsigned kHeaderSize = 4;
  static const unsigned kInnerHeaderSize = 2;
  // The send flags are separate bits and can be combined with a bitwise or.
  static const uint32_t kFlagSendIgnoreFailure = 0x01;
  static const uint32_t kFlagSendNonBlocking = 0x02;
  static const uint32_t kMaxStackAlloc = 256 * 1024;
  // Largest payload the 24-bit length field of the header can carry.
  static const uint32_t kMaxFramePayload = (1U << 24) - 1;
  // Largest message in a frame with attachment (16-bit inner length).
  static const uint32_t kMaxInnerMsgSize = (1U << 16) - 1;

  // One message with its optional attachment of raw bytes.
  class Frame {
   public:
    Frame();
    explicit Frame(google::protobuf::MessageLite *m);
    ~Frame();
    kelvo::MsgRpc *GetMsgRpc();
    google::protobuf::MessageLite *GetMsgTyped();
    bool IsMsgOutOfBand();
    bool ParseMsgRpc(void *buffer, uint32_t size);
    void MergeFrom(const Frame &other);
    void Reset(uint32_t original_att_size);

    void *attachment() const { return attachment_; }
    uint32_t att_size() const { return att_size_; }
    // Keeps the pointer and size as given, without copying the bytes or freeing an attachment set
    // before. The buffer has to stay valid as long as the frame uses it.
    void set_attachment(void *attachment, uint32_t att_size) {
      attachment_ = attachment;
      att_size_ = att_size;
    }
    void set_att_size(uint32_t size) { att_size_ = size; }

   private:
    // Private, so other code cannot copy a frame: a memberwise copy would leave two frames with
    // the same raw message and attachment pointers.
    Frame(const Frame &);
    Frame &operator=(const Frame &);
    void WrapMsg();
    void UnwrapMsg();
    // Takes a caller-owned message back out of the envelope.
    void ReleaseMsgTyped();

    kelvo::MsgRpc msg_rpc_;
    bool owns_msg_typed_;
    google::protobuf::MessageLite *msg_typed_;
    void *attachment_;
    uint32_t att_size_;
    bool is_wrapped_;
    bool is_msg_out_of_band_;
  };

  explicit CacheTransport(int fd_connection);
  CacheTransport(int fd_connection, uint32_t flags);
  // Leaves the descriptor open; closing the connection is up to the code that passed it in.
  ~CacheTransport() {}

  void SendFrame(Frame *frame);
  bool RecvFrame(Frame *frame);

  static void FillMsgHash(const shash::Any &hash, kelvo::MsgHash *msg_hash);
  // Unlike the Fill direction this can fail, so check the result before using the output.
  static bool ParseMsgHash(const kelvo::MsgHash &msg_hash, shash::Any *hash);
  static void FillObjectType(int object_flags,
                             kelvo::EnumObjectType *wire_type);
  static bool ParseObjectType(kelvo::EnumObjectType wire_type,
                              int *object_flags);

  int fd_connection() const { return fd_connection_; }

 private:
  bool SendData(void *message, uint32_t msg_size, void *attachment = NULL,
                uint32_t att_size = 0);
  bool SendNonBlocking(struct iovec *iov, unsigned iovcnt);
  bool RecvHeader(uint32_t *size, bool *has_attachment);
  void SendFailed(int err);

  int fd_connection_;
  uint32_t flags_;
};

#endif  // KELVO_CACHE_PLUGIN_CACHE_TRANSPORT_H_
