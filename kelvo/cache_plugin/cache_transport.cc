/*
 * Moves protobuf messages, each with an optional block of raw attachment bytes, over a connected
 * descriptor. On the way out, SendFrame wraps the typed message in the MsgRpc envelope, serialises
 * it and passes it to SendData, which adds the length headers and writes the frame. On the way in,
 * RecvFrame checks the lengths, parses the envelope and leaves the typed message to be looked up
 * on demand. A Frame serves both directions, and owns_msg_typed_ decides whether Reset frees the
 * message or only detaches it. The other helpers translate hashes and object labels to and from
 * their wire form.
 */
#include "kelvo/cache_plugin/cache_transport.h"

#include <alloca.h>
#include <errno.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix_pipe.h"

const char *CacheTransport::kEnvReadyNotifyFd =
    "__KELVO_CACHE_EXTERNAL_PIPE_READY__";

// One row per message type: type name, envelope case, and accessors that
// place a caller's message into the envelope and take it out again.
#define KELVO_CACHE_MSG_TABLE(X)                   \
  X(MsgRefcountReq, msg_refcount_req)              \
  X(MsgRefcountReply, msg_refcount_reply)          \
  X(MsgReadReq, msg_read_req)                      \
  X(MsgReadReply, msg_read_reply)                  \
  X(MsgObjectInfoReq, msg_object_info_req)         \
  X(MsgObjectInfoReply, msg_object_info_reply)     \
  X(MsgStoreReq, msg_store_req)                    \
  X(MsgStoreAbortReq, msg_store_abort_req)         \
  X(MsgStoreReply, msg_store_reply)                \
  X(MsgHandshake, msg_handshake)                   \
  X(MsgHandshakeAck, msg_handshake_ack)            \
  X(MsgQuit, msg_quit)                             \
  X(MsgInfoReq, msg_info_req)                      \
  X(MsgInfoReply, msg_info_reply)                  \
  X(MsgShrinkReq, msg_shrink_req)                  \
  X(MsgShrinkReply, msg_shrink_reply)              \
  X(MsgListReq, msg_list_req)                      \
  X(MsgListReply, msg_list_reply)                  \
  X(MsgDetach, msg_detach)                         \
  X(MsgIoctl, msg_ioctl)                           \
  X(MsgBreadcrumbStoreReq, msg_breadcrumb_store_req) \
  X(MsgBreadcrumbLoadReq, msg_breadcrumb_load_req) \
  X(MsgBreadcrumbReply, msg_breadcrumb_reply)

// An empty frame to receive or merge into. With att_size_ at 0 it has no room for attachment
// bytes, so RecvFrame refuses a frame that brings some until a buffer and its size are set.
CacheTransport::Frame::Frame()
    : owns_msg_typed_(false),
      msg_typed_(NULL),
      attachment_(NULL),
      att_size_(0),
      is_wrapped_(false),
      is_msg_out_of_band_(false) {}

// Borrows the message: owns_msg_typed_ stays false, so the caller keeps ownership and must keep
// the message alive while the frame uses it.
CacheTransport::Frame::Frame(google::protobuf::MessageLite *m)
    : owns_msg_typed_(false),
      msg_typed_(m),
      attachment_(NULL),
      att_size_(0),
      is_wrapped_(false),
      is_msg_out_of_band_(false) {}

// Reset has to run before the envelope member is destroyed, because the envelope would otherwise
// delete a borrowed message it holds.
CacheTransport::Frame::~Frame() { Reset(0); }

// Wraps on first use and returns the same envelope afterwards. Needs a typed message, so on a
// received frame GetMsgTyped has to come first.
kelvo::MsgRpc *CacheTransport::Frame::GetMsgRpc() {
  assert(msg_typed_ != NULL);
  if (!is_wrapped_) WrapMsg();
  return &msg_rpc_;
}

// The result of unwrapping points into the envelope, so it is valid only until the frame is reset
// or destroyed. A frame built around a caller's message returns that message.
google::protobuf::MessageLite *CacheTransport::Frame::GetMsgTyped() {
  assert(msg_rpc_.IsInitialized());
  if (msg_typed_ == NULL) UnwrapMsg();
  return msg_typed_;
}

bool CacheTransport::Frame::IsMsgOutOfBand() {
  assert(msg_rpc_.IsInitialized());
  if (msg_typed_ == NULL) UnwrapMsg();
  return is_msg_out_of_band_;
}

bool CacheTransport::Frame::ParseMsgRpc(void *buffer, uint32_t size) {
  const bool retval = msg_rpc_.ParseFromArray(buffer, size);
  if (!retval) {
    // A failed parse can leave a partly parsed message in the envelope; it
    // belongs to nobody but the envelope, which frees it here (a later
    // Reset would only detach it).
    msg_rpc_.Clear();
    return false;
  }
  // An envelope that holds none of the known messages cannot be unwrapped.
  if (msg_rpc_.message_type_case() == kelvo::MsgRpc::MESSAGE_TYPE_NOT_SET) {
    msg_rpc_.Clear();
    return false;
  }
  // The typed message is taken from the envelope when it is asked for.
  owns_msg_typed_ = true;
  return true;
}

// Makes a deep copy of the envelope, so this frame owns its message independently of the other
// one. On entry att_size_ is the capacity of the attachment buffer, afterwards the length of the
// copied data: capacity 4096 and 100 incoming bytes leave 100.
void CacheTransport::Frame::MergeFrom(const Frame &other) {
  msg_rpc_.CheckTypeAndMergeFrom(other.msg_rpc_);
  owns_msg_typed_ = true;
  if (other.att_size_ > 0) {
    assert(att_size_ >= other.att_size_);
    memcpy(attachment_, other.attachment_, other.att_size_);
  }
  att_size_ = other.att_size_;
}

// Takes a borrowed message out of the envelope without deleting it. The returned pointer is
// dropped on purpose since the caller still has it; doing this to an owned message would leak it.
// An empty envelope is left as it is.
void CacheTransport::Frame::ReleaseMsgTyped() {
  switch (msg_rpc_.message_type_case()) {
#define KELVO_RELEASE_CASE(type, field)           \
  case kelvo::MsgRpc::k##type: {                  \
    kelvo::type *released = msg_rpc_.release_##field(); \
    (void)released;                               \
    break;                                        \
  }
    KELVO_CACHE_MSG_TABLE(KELVO_RELEASE_CASE)
#undef KELVO_RELEASE_CASE
    default:
      break;
  }
}

// Picks the envelope field by the message's type name and stores the pointer there without
// copying. The envelope then behaves as owner, which is why Reset releases a borrowed message
// before clearing.
void CacheTransport::Frame::WrapMsg() {
  const std::string type_name = msg_typed_->GetTypeName();
// The string literals join, so the row for MsgReadReq compares with "kelvo.MsgReadReq". That match
// is what makes the static_cast valid.
#define KELVO_WRAP_CASE(type, field)                                  \
  if (type_name == "kelvo." #type) {                                  \
    msg_rpc_.set_allocated_##field(static_cast<kelvo::type *>(msg_typed_)); \
    is_msg_out_of_band_ = (type_name == "kelvo.MsgDetach");           \
    is_wrapped_ = true;                                               \
    return;                                                           \
  }
  // A matching row returns from the function, so getting past the table means the type has no row
  // in it.
  KELVO_CACHE_MSG_TABLE(KELVO_WRAP_CASE)
#undef KELVO_WRAP_CASE
  PANIC(kLogCache, kLogSyslogErr | kLogDebug, "%s", "");
}

// Points msg_typed_ at the message inside the envelope; nothing is copied. For received frames
// ParseMsgRpc has already turned away an envelope with no message set.
void CacheTransport::Frame::UnwrapMsg() {
  switch (msg_rpc_.message_type_case()) {
#define KELVO_UNWRAP_CASE(type, field)                 \
  case kelvo::MsgRpc::k##type:                         \
    msg_typed_ = msg_rpc_.mutable_##field();           \
    is_msg_out_of_band_ = (kelvo::MsgRpc::k##type ==   \
                           kelvo::MsgRpc::kMsgDetach); \
    break;
    KELVO_CACHE_MSG_TABLE(KELVO_UNWRAP_CASE)
#undef KELVO_UNWRAP_CASE
    default:
      PANIC(kLogCache, kLogSyslogErr | kLogDebug, "%s", "");
  }
  is_wrapped_ = true;
}

// Makes the frame ready for reuse. Receiving overwrites att_size_ with the actual length, so the
// caller passes the buffer's capacity again: after 100 bytes arrived in a 65536 byte buffer,
// Reset(65536) restores the full room. The attachment pointer itself is kept.
void CacheTransport::Frame::Reset(uint32_t original_att_size) {
  msg_typed_ = NULL;
  att_size_ = original_att_size;
  is_wrapped_ = false;
  is_msg_out_of_band_ = false;
  // Has to precede Clear, which deletes whatever message the envelope still holds.
  if (!owns_msg_typed_) ReleaseMsgTyped();
  msg_rpc_.Clear();
  owns_msg_typed_ = false;
}

// Without flags, writes go through SafeWriteV and a failed send ends in PANIC.
CacheTransport::CacheTransport(int fd_connection)
    : fd_connection_(fd_connection), flags_(0) {
  assert(fd_connection_ >= 0);
}

CacheTransport::CacheTransport(int fd_connection, uint32_t flags)
    : fd_connection_(fd_connection), flags_(flags) {
  assert(fd_connection_ >= 0);
}

// Puts the algorithm and exactly as many digest bytes as it defines into the message. An unknown
// algorithm here comes from local data and ends in PANIC, while ParseMsgHash, which reads the
// peer's data, just returns false.
void CacheTransport::FillMsgHash(const shash::Any &hash,
                                 kelvo::MsgHash *msg_hash) {
  switch (hash.algorithm) {
    case shash::kSha1:
      msg_hash->set_algorithm(kelvo::HASH_SHA1);
      break;
    case shash::kRmd160:
      msg_hash->set_algorithm(kelvo::HASH_RIPEMD160);
      break;
    case shash::kShake128:
      msg_hash->set_algorithm(kelvo::HASH_SHAKE128);
      break;
    default:
      PANIC(kLogCache, kLogSyslogErr | kLogDebug, "%s", "");
  }
  msg_hash->set_digest(hash.digest, shash::kDigestSizes[hash.algorithm]);
}

// On false, hash may already carry the new algorithm with its old digest, so callers must not use
// it.
bool CacheTransport::ParseMsgHash(const kelvo::MsgHash &msg_hash,
                                  shash::Any *hash) {
  switch (msg_hash.algorithm()) {
    case kelvo::HASH_SHA1:
      hash->algorithm = shash::kSha1;
      break;
    case kelvo::HASH_RIPEMD160:
      hash->algorithm = shash::kRmd160;
      break;
    case kelvo::HASH_SHAKE128:
      hash->algorithm = shash::kShake128;
      break;
    default:
      return false;
  }
  const unsigned digest_size = shash::kDigestSizes[hash->algorithm];
  // The length must match exactly before the copy: a shorter digest would be read past its end,
  // and a longer one would be cut to a different hash.
  if (msg_hash.digest().length() != digest_size) return false;
  memcpy(hash->digest, msg_hash.digest().data(), digest_size);
  return true;
}

void CacheTransport::FillObjectType(int object_flags,
                                    kelvo::EnumObjectType *wire_type) {
  *wire_type = kelvo::OBJECT_REGULAR;
  if (object_flags & CacheManager::kLabelCatalog)
    *wire_type = kelvo::OBJECT_CATALOG;
  // Tested last, so an object labelled both catalog and volatile is sent as volatile. The wire
  // type holds a single value, and other labels are not transmitted.
  if (object_flags & CacheManager::kLabelVolatile)
    *wire_type = kelvo::OBJECT_VOLATILE;
}

// Yields at most one label. For an unknown wire type object_flags is left untouched.
bool CacheTransport::ParseObjectType(kelvo::EnumObjectType wire_type,
                                     int *object_flags) {
  switch (wire_type) {
    case kelvo::OBJECT_REGULAR:
      *object_flags = 0;
      return true;
    case kelvo::OBJECT_CATALOG:
      *object_flags = CacheManager::kLabelCatalog;
      return true;
    case kelvo::OBJECT_VOLATILE:
      *object_flags = CacheManager::kLabelVolatile;
      return true;
    default:
      return false;
  }
}

void CacheTransport::SendFrame(Frame *frame) {
  kelvo::MsgRpc *msg_rpc = frame->GetMsgRpc();
  // ByteSizeLong also caches the sizes of nested messages, which the serialisation below relies
  // on; the message must not change in between.
  const int32_t size = static_cast<int32_t>(msg_rpc->ByteSizeLong());
  assert(size > 0);
  // A message that does not fit the frame is refused below; keep the buffer
  // on the stack only for sizes a frame can carry.
  std::vector<unsigned char> heap_buffer;
  unsigned char *buffer;
  if (static_cast<uint32_t>(size) <= kMaxStackAlloc) {
    // Memory from alloca lasts until the function returns, not just to the end of this block, so
    // it is still valid in SendData. The vector is declared outside the branches for the same
    // reason.
    buffer = reinterpret_cast<unsigned char *>(alloca(size));
  } else {
    heap_buffer.resize(size);
    buffer = heap_buffer.data();
  }
  const bool retval = msg_rpc->SerializeWithCachedSizesToArray(buffer) !=
                      NULL;
  assert(retval);
  SendData(buffer, size, frame->attachment(), frame->att_size());
}

// With kFlagSendIgnoreFailure set, this returns quietly and the sender reports false to its
// caller; otherwise a failed send is fatal.
void CacheTransport::SendFailed(int err) {
  if (flags_ & kFlagSendIgnoreFailure) return;
  PANIC(kLogCache, kLogSyslogErr | kLogDebug,
        "failed to write to external cache transport (%d), aborting", err);
}

// Writes header, message and, if there is an attachment, an inner header before the message and
// the attachment after it. The attachment's size is not sent; the receiver gets it by subtraction.
bool CacheTransport::SendData(void *message, uint32_t msg_size,
                              void *attachment, uint32_t att_size) {
  // Added up in 64 bits because two large 32-bit sizes could wrap to a small sum and pass the
  // limit check. The outer header is not counted, the inner one is.
  const uint64_t total_size =
      static_cast<uint64_t>(msg_size) +
      ((att_size > 0) ? (static_cast<uint64_t>(att_size) + kInnerHeaderSize)
                      : 0);
  assert(total_size > 0);
  // A length that does not fit the header would wrap and desynchronise the
  // stream: such a frame is never written.
  if ((total_size > kMaxFramePayload) ||
      ((att_size > 0) && (msg_size > kMaxInnerMsgSize))) {
    // No system call has failed at this point, so errno says nothing and the error code is given
    // explicitly.
    SendFailed(EMSGSIZE);
    return false;
  }

  unsigned char header[kHeaderSize];
  // Version and attachment flag share the first byte; RecvHeader masks the flag out before
  // comparing the version.
  header[0] = kWireProtocolVersion | ((att_size > 0) ? kFlagHasAttachment : 0);
  // The length goes out in three bytes, lowest first: 70000 is 0x011170 and becomes 0x70, 0x11,
  // 0x01.
  header[1] = total_size & 0xFF;
  header[2] = (total_size >> 8) & 0xFF;
  header[3] = (total_size >> 16) & 0xFF;
  unsigned char inner_header[kInnerHeaderSize];
  // Tells the receiver where the message ends and the attachment begins, lowest byte first: 300
  // becomes 0x2C, 0x01.
  inner_header[0] = msg_size & 0xFF;
  inner_header[1] = (msg_size >> 8) & 0xFF;

  // Two entries are used without an attachment and four with one. Their order is the order on the
  // wire.
  struct iovec iov[4];
  unsigned iovcnt = 0;
  iov[iovcnt].iov_base = header;
  iov[iovcnt++].iov_len = kHeaderSize;
  if (att_size > 0) {
    iov[iovcnt].iov_base = inner_header;
    iov[iovcnt++].iov_len = kInnerHeaderSize;
  }
  iov[iovcnt].iov_base = message;
  iov[iovcnt++].iov_len = msg_size;
  if (att_size > 0) {
    iov[iovcnt].iov_base = attachment;
    iov[iovcnt++].iov_len = att_size;
  }

  if (flags_ & kFlagSendNonBlocking) return SendNonBlocking(iov, iovcnt);
  if (!SafeWriteV(fd_connection_, iov, iovcnt)) {
    SendFailed(errno);
    return false;
  }
  return true;
}

bool CacheTransport::SendNonBlocking(struct iovec *iov, unsigned iovcnt) {
  assert(iovcnt > 0);
  size_t total_size = 0;
  for (unsigned i = 0; i < iovcnt; ++i) total_size += iov[i].iov_len;
  // The pieces are joined so that a single send call covers the whole frame and its result shows
  // directly whether the frame was cut.
  unsigned char *buffer =
      reinterpret_cast<unsigned char *>(alloca(total_size));
  size_t pos = 0;
  for (unsigned i = 0; i < iovcnt; ++i) {
    memcpy(buffer + pos, iov[i].iov_base, iov[i].iov_len);
    pos += iov[i].iov_len;
  }
  // MSG_DONTWAIT makes a full socket buffer an immediate error instead of a wait. MSG_NOSIGNAL
  // turns writing to a closed peer into an error code instead of SIGPIPE.
  const ssize_t retval =
      send(fd_connection_, buffer, total_size, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (retval < 0) {
    assert(errno != EMSGSIZE);
    SendFailed(errno);
    return false;
  }
  if (static_cast<size_t>(retval) < total_size) {
    // The rest of the frame is not sent; a cut frame would make the peer
    // read garbage, so the connection ends here.
    shutdown(fd_connection_, SHUT_RDWR);
    return false;
  }
  return true;
}

// Returns false for a short read as well as for a header that breaks the format. The outputs are
// meaningful only on true.
bool CacheTransport::RecvHeader(uint32_t *size, bool *has_attachment) {
  unsigned char header[kHeaderSize];
  const ssize_t nbytes = SafeRead(fd_connection_, header, kHeaderSize);
  if ((nbytes < 0) || (static_cast<unsigned>(nbytes) != kHeaderSize))
    return false;
  // With the attachment bit cleared, the byte must equal the version exactly, so a different
  // version or any other set bit is refused.
  if ((header[0] & ~kFlagHasAttachment) != kWireProtocolVersion) return false;
  *has_attachment = header[0] & kFlagHasAttachment;
  *size = header[1] + (header[2] << 8) + (header[3] << 16);
  // An empty frame is refused too, since even the smallest envelope takes some bytes.
  return (*size > 0) && (*size <= kMaxMsgSize);
}

// On entry the frame's att_size is the room in its attachment buffer, on success the number of
// bytes received. False does not tell a closed connection from a malformed frame, and it may leave
// part of the frame unread, so the next read would not start at a header.
bool CacheTransport::RecvFrame(Frame *frame) {
  uint32_t size;
  bool has_attachment;
  if (!RecvHeader(&size, &has_attachment)) return false;
  // Refuse an announced attachment that cannot fit before reading or
  // allocating anything for it.
  if (has_attachment && (static_cast<uint64_t>(size) >
                         static_cast<uint64_t>(kInnerHeaderSize) +
                             kMaxInnerMsgSize + frame->att_size())) {
    return false;
  }

  std::vector<unsigned char> heap_buffer;
  unsigned char *buffer;
  if (size <= kMaxStackAlloc) {
    buffer = reinterpret_cast<unsigned char *>(alloca(size));
  } else {
    heap_buffer.resize(size);
    buffer = heap_buffer.data();
  }

  const ssize_t nbytes = SafeRead(fd_connection_, buffer, size);
  if ((nbytes < 0) || (static_cast<uint32_t>(nbytes) != size)) return false;

  uint32_t msg_offset = 0;
  uint32_t msg_size = size;
  if (has_attachment) {
    // The two length bytes can only be read if the body is at least that long.
    if (size < kInnerHeaderSize) return false;
    msg_offset = kInnerHeaderSize;
    msg_size = buffer[0] + (buffer[1] << 8);
    // Keeps the parser inside the buffer: a body of 50 bytes claiming a 300 byte message is
    // refused. It also keeps the subtraction for the attachment size from wrapping below zero.
    if (msg_size + kInnerHeaderSize > size) return false;
  }
  // Parsing copies the fields into the envelope, so the buffer may go away when this function
  // returns.
  if (!frame->ParseMsgRpc(buffer + msg_offset, msg_size)) return false;

  if (has_attachment) {
    const uint32_t att_size = size - kInnerHeaderSize - msg_size;
    // The earlier check had to allow for the largest possible message; now that the real message
    // size is known, the attachment is measured against the actual room.
    if (att_size > frame->att_size()) return false;
    // Skips the copy for an empty attachment, where the frame may have no buffer at all.
    if (att_size > 0) {
      memcpy(frame->attachment(), buffer + kInnerHeaderSize + msg_size,
             att_size);
    }
    frame->set_att_size(att_size);
  } else {
    // Also replaces the capacity, so a reused frame needs Reset with the buffer size before it can
    // take another attachment.
    frame->set_att_size(0);
  }
  return true;
}
