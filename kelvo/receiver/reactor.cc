/*
 * Serves length-prefixed requests from one descriptor and answers on another until a quit request
 * or an unusable one ends the loop. Run reads a frame, HandleRequest turns panics into error
 * replies, and DispatchRequest picks a handler, which fills a reply string for DispatchRequest to
 * write. The handlers here keep nothing from one request to the next, so what must stay right
 * between requests is the position in the input: a request has to consume exactly its own bytes. A
 * payload submission needs the most care, because its pack follows the frame on the same
 * descriptor and is read by the payload processor.
 */
#include "kelvo/receiver/reactor.h"

#include <stdint.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/json_document.h"
#include "kelvo/json_document_write.h"
#include "kelvo/receiver/commit_processor.h"
#include "kelvo/receiver/payload_processor.h"
#include "kelvo/receiver/session_token.h"
#include "kelvo/repository_tag.h"
#include "kelvo/upload_facility.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"

namespace receiver {

namespace {

// Reads exactly length bytes or fails. The range check has to come before the buffer is made,
// since a negative length would turn into a huge vector size. A length of zero succeeds without
// touching data, so a caller that reuses its string must clear it first.
bool ReadFramed(int fd, int32_t length, std::string *data) {
  if (length < 0 || length > Reactor::kMaxFrameLength) return false;
  if (length == 0) return true;
  std::vector<char> buffer(length);
  if (SafeRead(fd, buffer.data(), length) != length) return false;
  data->assign(buffer.data(), length);
  return true;
}

// One write per frame, so that a frame never interleaves with another.
bool WriteFramed(int fd, const void *prefix, size_t prefix_size,
                 const std::string &data) {
  // Mirrors the limit in ReadFramed: a body of exactly 16 MiB passes, one byte more is refused
  // before anything is written. The callers have already narrowed the size to int32_t for the
  // prefix, and this check keeps a size that did not fit from being sent.
  if (data.size() > static_cast<size_t>(Reactor::kMaxFrameLength))
    return false;
  // A request has a prefix of 8 bytes, so a body of 10 bytes makes a frame of 18; an empty reply
  // is just its 4-byte length.
  std::vector<char> frame(prefix_size + data.size());
  memcpy(frame.data(), prefix, prefix_size);
  if (!data.empty())
    memcpy(frame.data() + prefix_size, data.data(), data.size());
  return SafeWrite(fd, frame.data(), frame.size());
}

// Returns NULL both for text that does not parse and for a root that is not an object, such as an
// array, so callers need one test and FindField can rely on an object. The caller owns the
// document and must keep it for as long as it uses fields found in it.
JsonDocument *ParseRequest(const std::string &req) {
  JsonDocument *doc = JsonDocument::Create(req);
  if (doc != NULL && doc->root()->type != JSON_OBJECT) {
    delete doc;
    return NULL;
  }
  return doc;
}

// The expected type goes along with the name because callers read string_value or int_value
// without looking at the type again. They treat NULL as a missing field.
const JSON *FindField(const JsonDocument *doc, const char *name,
                      json_type type) {
  return JsonDocument::SearchInObject(doc->root(), name, type);
}

}  // anonymous namespace

// A request is an id, a body length and the body, with both numbers as raw int32_t values, so the
// two ends must share the same byte order. A closed or short input comes back as kError, which
// ends the loop.
Reactor::Request Reactor::ReadRequest(int fd, std::string *data) {
  int32_t req_id = 0;
  if (SafeRead(fd, &req_id, sizeof(req_id)) !=
      static_cast<ssize_t>(sizeof(req_id))) {
    return kError;
  }
  int32_t msg_size = 0;
  const bool size_read = SafeRead(fd, &msg_size, sizeof(msg_size)) ==
                         static_cast<ssize_t>(sizeof(msg_size));
  // The body of a frame with the id kError stays unread, which does no harm because the loop stops
  // at kError.
  if (req_id == kError || !size_read) return kError;
  // No body, for a length of zero or below; an oversized one is refused.
  if (msg_size > kMaxFrameLength) return kError;
  // The body is consumed before the id is judged, so that an unknown request still leaves the
  // input at the start of the next frame.
  if (msg_size > 0 && !ReadFramed(fd, msg_size, data)) return kError;
  // An id from the peer becomes a Request only when it names one: any other
  // id reads as the one past the known set, which the loop ignores.
  if (req_id < kQuit || req_id > kTestCrash)
    return static_cast<Request>(kTestCrash + 1);
  // For example, 5 becomes kSubmitPayload, while 42 and -1 both become 9 above, which has no case
  // of its own in DispatchRequest.
  return static_cast<Request>(req_id);
}

bool Reactor::WriteRequest(int fd, Request req, const std::string &data) {
  // Same order as in ReadRequest: first the id, then the length. An echo without a body is sent as
  // 1, 0.
  const int32_t header[2] = {static_cast<int32_t>(req),
                             static_cast<int32_t>(data.size())};
  return WriteFramed(fd, header, sizeof(header), data);
}

bool Reactor::ReadReply(int fd, std::string *data) {
  int32_t msg_size = 0;
  if (SafeRead(fd, &msg_size, sizeof(msg_size)) !=
      static_cast<ssize_t>(sizeof(msg_size))) {
    return false;
  }
  // ReadFramed leaves the string alone for an empty reply; without this, the previous reply in a
  // reused string would pass for the new one.
  data->clear();
  // A negative length fails here, whereas ReadRequest takes it as a request without a body.
  return ReadFramed(fd, msg_size, data);
}

bool Reactor::WriteReply(int fd, const std::string &data) {
  const int32_t msg_size = static_cast<int32_t>(data.size());
  return WriteFramed(fd, &msg_size, sizeof(msg_size), data);
}

// Adds the counts found under statistics.publish to stats and fetches the start time, which sits
// one level higher, under statistics. It is all or nothing: every field is looked up before the
// first Xadd, so a false return has added no count and has left start_time as it was.
bool Reactor::ExtractStatsFromReq(JsonDocument *req, perf::Statistics *stats,
                                  std::string *start_time) {
  upload::UploadCounters counters(perf::StatisticsTemplate("publish", stats));

  const JSON *statistics =
      JsonDocument::SearchInObject(req->root(), "statistics", JSON_OBJECT);
  if (statistics == NULL) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "Could not find 'statistics' field in request");
    return false;
  }
  const JSON *publish =
      JsonDocument::SearchInObject(statistics, "publish", JSON_OBJECT);
  if (publish == NULL) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "Could not find 'statistics.publish' field in request");
    return false;
  }

  const JSON *n_chunks_added =
      JsonDocument::SearchInObject(publish, "n_chunks_added", JSON_INT);
  const JSON *n_chunks_duplicated =
      JsonDocument::SearchInObject(publish, "n_chunks_duplicated", JSON_INT);
  const JSON *n_catalogs_added =
      JsonDocument::SearchInObject(publish, "n_catalogs_added", JSON_INT);
  const JSON *sz_uploaded_bytes =
      JsonDocument::SearchInObject(publish, "sz_uploaded_bytes", JSON_INT);
  const JSON *sz_uploaded_catalog_bytes = JsonDocument::SearchInObject(
      publish, "sz_uploaded_catalog_bytes", JSON_INT);
  const JSON *start_time_json =
      JsonDocument::SearchInObject(statistics, "start_time", JSON_STRING);
  if (n_chunks_added == NULL || n_chunks_duplicated == NULL ||
      n_catalogs_added == NULL || sz_uploaded_bytes == NULL ||
      sz_uploaded_catalog_bytes == NULL || start_time_json == NULL) {
    return false;
  }

  // Xadd adds and does not set: a counter at 3 and a request with 4 give 7. HandleCommit passes a
  // fresh statistics object, so there the result is the request's own number.
  counters.n_chunks_added->Xadd(n_chunks_added->int_value);
  counters.n_chunks_duplicated->Xadd(n_chunks_duplicated->int_value);
  counters.n_catalogs_added->Xadd(n_catalogs_added->int_value);
  counters.sz_uploaded_bytes->Xadd(sz_uploaded_bytes->int_value);
  counters.sz_uploaded_catalog_bytes->Xadd(
      sz_uploaded_catalog_bytes->int_value);
  *start_time = start_time_json->string_value;
  return true;
}

Reactor::Reactor(int fdin, int fdout) : fdin_(fdin), fdout_(fdout) {}

Reactor::~Reactor() {}

// True needs a kQuit whose reply could be written. An input that closes without kQuit reads as
// kError, gets no reply and makes this return false.
bool Reactor::Run() {
  std::string msg_body;
  Request req;
  do {
    // ReadRequest does not touch the string when a request has no body, so without this the body
    // of the previous request would be handled again.
    msg_body.clear();
    req = ReadRequest(fdin_, &msg_body);
    if (!HandleRequest(req, msg_body)) {
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "Reactor: could not handle request %d. Exiting", req);
      return false;
    }
  } while (req != kQuit);
  return true;
}

bool Reactor::HandleRequest(Request req, const std::string &data) {
  // Stopping the program is what this request is for.
  if (req == kTestCrash) return DispatchRequest(req, data);
  // Other kinds of exception, such as std::bad_alloc, are not caught here and leave Run as well.
  try {
    return DispatchRequest(req, data);
  } catch (const std::runtime_error &e) {
    // A panic below a handler comes from what the request brought (its
    // catalogs, its pack): that request fails, the receiver stays up.
    LogKelvo(kLogReceiver, kLogSyslogErr, "Reactor: request %d failed: %s",
             req, e.what());
    // The token, payload and commit handlers only fill a string that is written after they return.
    // A panic inside one has therefore sent nothing yet, and this error is the single reply to the
    // request.
    JsonStringGenerator reply_json;
    reply_json.Add("status", "error");
    reply_json.Add("reason", std::string("runtime error: ") + e.what());
    const bool written = WriteReply(fdout_, reply_json.GenerateString());
    // The rest of a half-read pack would be taken for the next request.
    return written && (req != kSubmitPayload);
  }
}

// Quit and echo answer at once, while the handlers share the write at the end. Two paths send no
// reply: kError, which ends the loop, and an unknown id, which lets it go on.
bool Reactor::DispatchRequest(Request req, const std::string &data) {
  std::string reply;
  bool ok = true;
  switch (req) {
    case kQuit:
      return WriteReply(fdout_, "ok");
    case kEcho:
      return WriteReply(fdout_, std::string("PID: ") + StringifyUint(getpid()));
    case kGenerateToken:
      ok = HandleGenerateToken(data, &reply);
      break;
    case kGetTokenId:
      ok = HandleGetTokenId(data, &reply);
      break;
    case kCheckToken:
      ok = HandleCheckToken(data, &reply);
      break;
    case kSubmitPayload:
      ok = HandleSubmitPayload(fdin_, data, &reply);
      break;
    case kCommit:
      ok = HandleCommit(data, &reply);
      break;
    case kError:
      LogKelvo(kLogReceiver, kLogSyslogErr,
               "Reactor: unknown command received.");
      return false;
#ifdef KELVO_TEST_BUILD
    case kTestCrash:
      PANIC(kLogReceiver, kLogSyslogErr,
            "Crash for test purposes. Should never happen in production "
            "environment.");
#endif
    default:
      // Unknown requests have no body of meaning and get no reply.
      return true;
  }
  // Written even if the handler failed. A handler that gave up early has left the reply empty, so
  // the peer receives a frame of length 0 instead of waiting, and the false result then ends the
  // loop.
  const bool written = WriteReply(fdout_, reply);
  return ok && written;
}

// The reply carries token, id and secret but no status field, unlike the replies of the other
// handlers. On failure it stays empty and the loop ends.
bool Reactor::HandleGenerateToken(const std::string &req, std::string *reply) {
  if (reply == NULL) {
    PANIC(kLogReceiver, kLogSyslogErr,
          "HandleGenerateToken: Invalid reply pointer.");
  }
  UniquePtr<JsonDocument> req_json(ParseRequest(req));
  if (!req_json.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleGenerateToken: Invalid JSON request.");
    return false;
  }
  const JSON *key_id = FindField(req_json.weak_ref(), "key_id", JSON_STRING);
  const JSON *path = FindField(req_json.weak_ref(), "path", JSON_STRING);
  const JSON *max_lease_time =
      FindField(req_json.weak_ref(), "max_lease_time", JSON_INT);
  // A negative lease time must stop here because GenerateSessionToken takes an unsigned number: -1
  // would arrive as 2^64 - 1.
  if (key_id == NULL || path == NULL || max_lease_time == NULL ||
      max_lease_time->int_value < 0) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleGenerateToken: Missing fields in request.");
    return false;
  }

  std::string session_token, public_token_id, token_secret;
  if (!GenerateSessionToken(key_id->string_value, path->string_value,
                            max_lease_time->int_value, &session_token,
                            &public_token_id, &token_secret)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleGenerateToken: Could not generate session token.");
    return false;
  }

  JsonStringGenerator reply_json;
  reply_json.Add("token", session_token);
  reply_json.Add("id", public_token_id);
  reply_json.Add("secret", token_secret);
  *reply = reply_json.GenerateString();
  return true;
}

// The body is the token text itself, not JSON. The id is read without the secret, so "ok" means
// that the outer layer of the token is readable, not that the token is valid; HandleCheckToken
// decides that. A bad token is a normal answer and does not end the loop.
bool Reactor::HandleGetTokenId(const std::string &req, std::string *reply) {
  if (reply == NULL) {
    PANIC(kLogReceiver, kLogSyslogErr,
          "HandleGetTokenId: Invalid reply pointer.");
  }
  std::string token_id;
  JsonStringGenerator reply_json;
  if (!GetTokenPublicId(req, &token_id)) {
    reply_json.Add("status", "error");
    reply_json.Add("reason", "invalid_token");
  } else {
    reply_json.Add("status", "ok");
    reply_json.Add("id", token_id);
  }
  *reply = reply_json.GenerateString();
  return true;
}

// An invalid or expired token is a proper answer and returns true. False is kept for a body that
// is not a JSON object or lacks one of the two fields.
bool Reactor::HandleCheckToken(const std::string &req, std::string *reply) {
  if (reply == NULL) {
    PANIC(kLogReceiver, kLogSyslogErr,
          "HandleCheckToken: Invalid reply pointer.");
  }
  UniquePtr<JsonDocument> req_json(ParseRequest(req));
  if (!req_json.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleCheckToken: Invalid JSON request.");
    return false;
  }
  const JSON *token = FindField(req_json.weak_ref(), "token", JSON_STRING);
  const JSON *secret = FindField(req_json.weak_ref(), "secret", JSON_STRING);
  if (token == NULL || secret == NULL) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleCheckToken: Missing fields in request.");
    return false;
  }

  std::string path;
  JsonStringGenerator reply_json;
  // CheckToken fills path for kValid alone, so the other cases must not report it.
  const TokenCheckResult ret =
      CheckToken(token->string_value, secret->string_value, &path);
  switch (ret) {
    case kValid:
      reply_json.Add("status", "ok");
      reply_json.Add("path", path);
      break;
    case kInvalid:
      reply_json.Add("status", "error");
      reply_json.Add("reason", "invalid_token");
      break;
    case kExpired:
      reply_json.Add("status", "error");
      reply_json.Add("reason", "expired_token");
      break;
    default:
      PANIC(kLogReceiver, kLogSyslogErr,
            "HandleCheckToken: Unknown value received. Exiting.");
  }
  *reply = reply_json.GenerateString();
  return true;
}

// The body describes a pack whose bytes come next on fdin. The early returns leave those bytes
// unread, so they have to be false: the loop must not look for a frame in the middle of a pack.
bool Reactor::HandleSubmitPayload(int fdin, const std::string &req,
                                  std::string *reply) {
  if (reply == NULL) {
    PANIC(kLogReceiver, kLogSyslogErr,
          "HandleSubmitPayload: Invalid reply pointer.");
  }
  UniquePtr<JsonDocument> req_json(ParseRequest(req));
  if (!req_json.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleSubmitPayload: Invalid JSON request.");
    return false;
  }
  const JSON *path = FindField(req_json.weak_ref(), "path", JSON_STRING);
  const JSON *digest = FindField(req_json.weak_ref(), "digest", JSON_STRING);
  const JSON *header_size =
      FindField(req_json.weak_ref(), "header_size", JSON_INT);
  // The size is cast to uint64_t below, where a negative value would wrap around to an enormous
  // header size.
  if (path == NULL || digest == NULL || header_size == NULL ||
      header_size->int_value < 0) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleSubmitPayload: Missing fields in request.");
    return false;
  }

  // Declared before the processor, which is given its address, so that it is destroyed after the
  // processor.
  perf::Statistics statistics;
  UniquePtr<PayloadProcessor> proc(MakePayloadProcessor());
  proc->SetStatistics(&statistics);
  const PayloadProcessor::Result res =
      proc->Process(fdin, digest->string_value, path->string_value,
                    static_cast<uint64_t>(header_size->int_value));

  JsonStringGenerator reply_json;
  // The status tells how the payload fared, not whether the loop may go on. A path violation in a
  // pack that was read to its end is reported, and the next request is still served.
  switch (res) {
    case PayloadProcessor::kSuccess:
      reply_json.Add("status", "ok");
      break;
    case PayloadProcessor::kPathViolation:
      reply_json.Add("status", "error");
      reply_json.Add("reason", "path_violation");
      break;
    case PayloadProcessor::kUploaderError:
      reply_json.Add("status", "error");
      reply_json.Add("reason", "uploader_error");
      break;
    case PayloadProcessor::kOtherError:
      reply_json.Add("status", "error");
      reply_json.Add("reason", "other_error");
      break;
    default:
      PANIC(kLogReceiver, kLogSyslogErr,
            "HandleSubmitPayload: Unknown value of PayloadProcessor::Result "
            "encountered.");
  }
  // Printed after Process has returned, and sent for a failed payload as well as for a stored one.
  reply_json.AddJsonObject("statistics", statistics.PrintJSON());
  *reply = reply_json.GenerateString();

  // Bytes of an unread or half-read pack would be taken for the next
  // request: the peer is answered, then the loop ends.
  if (!proc->input_in_step()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleSubmitPayload: the payload did not end with its pack.");
    return false;
  }
  return true;
}

// Nothing follows the body of a commit on the input, so a commit that fails leaves the next frame
// readable. Such a failure is reported with a status and returns true; a missing lease path or
// root hash returns false.
bool Reactor::HandleCommit(const std::string &req, std::string *reply) {
  if (reply == NULL) {
    PANIC(kLogReceiver, kLogSyslogErr, "HandleCommit: Invalid reply pointer.");
  }
  UniquePtr<JsonDocument> req_json(ParseRequest(req));
  if (!req_json.IsValid()) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleCommit: Invalid JSON request.");
    return false;
  }
  const JSON *lease_path =
      FindField(req_json.weak_ref(), "lease_path", JSON_STRING);
  const JSON *old_root_hash =
      FindField(req_json.weak_ref(), "old_root_hash", JSON_STRING);
  const JSON *new_root_hash =
      FindField(req_json.weak_ref(), "new_root_hash", JSON_STRING);
  if (lease_path == NULL || old_root_hash == NULL || new_root_hash == NULL) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleCommit: Missing fields in request.");
    return false;
  }
  // Without a tag name one is generated; without a description it is empty.
  const JSON *tag_name =
      FindField(req_json.weak_ref(), "tag_name", JSON_STRING);
  const JSON *tag_description =
      FindField(req_json.weak_ref(), "tag_description", JSON_STRING);

  perf::Statistics statistics;
  std::string start_time;
  // Missing statistics do not stop the commit: it goes ahead with an empty start time and without
  // counts from the request.
  if (!ExtractStatsFromReq(req_json.weak_ref(), &statistics, &start_time)) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleCommit: Could not extract statistics counters from "
             "request");
  }

  JsonStringGenerator reply_json;
  const std::string old_root_text(old_root_hash->string_value);
  const std::string new_root_text(new_root_hash->string_value);
  const shash::Any old_root =
      shash::MkFromSuffixedHexPtr(shash::HexPtr(old_root_text));
  const shash::Any new_root =
      shash::MkFromSuffixedHexPtr(shash::HexPtr(new_root_text));
  // kAny marks a text that did not give a usable hash. It is turned away before a commit processor
  // is made, with a reply and without ending the loop.
  if (old_root.algorithm == shash::kAny || new_root.algorithm == shash::kAny) {
    LogKelvo(kLogReceiver, kLogSyslogErr,
             "HandleCommit: invalid root hash in request.");
    reply_json.Add("status", "error");
    reply_json.Add("reason", "miscellaneous");
    *reply = reply_json.GenerateString();
    return true;
  }

  UniquePtr<CommitProcessor> proc(MakeCommitProcessor());
  proc->SetStatistics(&statistics, start_time);
  const RepositoryTag repo_tag(
      (tag_name != NULL) ? tag_name->string_value : "",
      (tag_description != NULL) ? tag_description->string_value : "");
  uint64_t final_revision = 0;
  const CommitProcessor::Result res =
      proc->Process(lease_path->string_value, old_root, new_root, repo_tag,
                    &final_revision);

  switch (res) {
    case CommitProcessor::kSuccess:
      reply_json.Add("status", "ok");
      reply_json.Add("final_revision", static_cast<int64_t>(final_revision));
      break;
    // Shares its reason with the unreadable root hash above, so the peer cannot tell the two apart
    // from the reply.
    case CommitProcessor::kError:
      reply_json.Add("status", "error");
      reply_json.Add("reason", "miscellaneous");
      break;
    case CommitProcessor::kMergeFailure:
      reply_json.Add("status", "error");
      reply_json.Add("reason", "merge_error");
      break;
    case CommitProcessor::kMissingReflog:
      reply_json.Add("status", "error");
      reply_json.Add("reason", "missing_reflog");
      break;
    default:
      PANIC(kLogReceiver, kLogSyslogErr,
            "Unknown value of CommitProcessor::Result encountered.");
  }
  *reply = reply_json.GenerateString();
  return true;
}

// Virtual so that a derived class can supply its own processor. It must come from new, because
// HandleSubmitPayload hands it to a UniquePtr.
PayloadProcessor *Reactor::MakePayloadProcessor() {
  return new PayloadProcessor();
}

CommitProcessor *Reactor::MakeCommitProcessor() {
  return new CommitProcessor();
}

}  // namespace receiver
