/*
 * Turns the gateway's JSON replies into LeaseReply values and prints the outcome for the user.
 * Both parsers first go through ParseStatus, then branch on the status text; a malformed reply or
 * an unknown status ends as a failure. Only the acquire parser can report a busy path or hand out
 * a session token.
 */
#include "kelvo/zidevezori_lease_json.h"

#include "kelvo/json_document.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"

namespace {

// The reply as a JSON object and its "status"; false when it is neither.
bool ParseStatus(const CurlBuffer &buffer, UniquePtr<JsonDocument> *reply,
                 std::string *status) {
  if (buffer.data.empty()) return false;
  *reply = JsonDocument::Create(buffer.data);
  // Valid JSON is not enough: an array such as [1] has a root but no members to look up. The
  // document goes back to the caller because later lookups need its root.
  if (!reply->IsValid() || (*reply)->root() == NULL ||
      (*reply)->root()->type != JSON_OBJECT) {
    return false;
  }
  return JsonDocument::GetFromJSON((*reply)->root(), "status", status);
}

// Prints nothing when the reply has no readable reason; the callers return failure either way.
void LogErrorReason(const JsonDocument &reply) {
  std::string reason;
  if (JsonDocument::GetFromJSON(reply.root(), "reason", &reason)) {
    LogKelvo(kLogKelvo, kLogStdout, "Error: %s", reason.c_str());
  }
}

}  // anonymous namespace

LeaseReply ParseAcquireReply(const CurlBuffer &buffer,
                             std::string *session_token) {
  if (session_token == NULL) return kLeaseReplyFailure;

  UniquePtr<JsonDocument> reply;
  std::string status;
  if (!ParseStatus(buffer, &reply, &status)) return kLeaseReplyFailure;

  if (status == "ok") {
    LogKelvo(kLogKelvo, kLogStdout, "Gateway reply: ok");
    std::string token;
    // Read into a local first, so the caller's session_token changes only on success. An "ok"
    // without a token is a failure, as the lease could not be used.
    if (!JsonDocument::GetFromJSON(reply->root(), "session_token", &token))
      return kLeaseReplyFailure;
    *session_token = token;
    return kLeaseReplySuccess;
  }

  if (status == "path_busy") {
    int time_remaining = 0;
    // A busy reply must say how long: with time_remaining 30 it prints "30 s" and returns busy,
    // without the field it counts as a failure.
    if (!JsonDocument::GetFromJSON(reply->root(), "time_remaining",
                                   &time_remaining)) {
      return kLeaseReplyFailure;
    }
    LogKelvo(kLogKelvo, kLogStdout, "Path busy. Time remaining = %d s",
             time_remaining);
    return kLeaseReplyBusy;
  }

  if (status == "error") {
    LogErrorReason(*reply);
    return kLeaseReplyFailure;
  }

  LogKelvo(kLogKelvo, kLogStdout, "Unknown reply. Status: %s",
           status.c_str());
  return kLeaseReplyFailure;
}

// Has two outcomes, success or failure; a "path_busy" status has no branch here and falls through
// to the unknown reply.
LeaseReply ParseDropReply(const CurlBuffer &buffer) {
  UniquePtr<JsonDocument> reply;
  std::string status;
  if (!ParseStatus(buffer, &reply, &status)) return kLeaseReplyFailure;

  if (status == "ok") {
    LogKelvo(kLogKelvo, kLogStdout, "Gateway reply: ok");
    return kLeaseReplySuccess;
  }
  if (status == "invalid_token") {
    LogKelvo(kLogKelvo, kLogStdout, "Error: invalid session token");
    return kLeaseReplyFailure;
  }
  if (status == "error") {
    LogErrorReason(*reply);
    return kLeaseReplyFailure;
  }

  LogKelvo(kLogKelvo, kLogStdout, "Unknown reply. Status: %s",
           status.c_str());
  return kLeaseReplyFailure;
}
