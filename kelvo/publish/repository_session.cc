/*
 * Takes, keeps and gives back the lease that lets a publisher write to a path behind a gateway.
 * Acquire posts a signed request and stores the token from the JSON reply in the token file; Drop
 * reads that file again, sends a signed DELETE and removes it. The file is what carries a lease
 * from one process to the next, while has_lease_ mirrors it in memory. For storage that is not a
 * gateway, has_lease_ is set and the endpoint stays empty, which turns these calls into no-ops.
 */
#include "kelvo/publish/repository_session.h"

#include <curl/curl.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <string>

#include "kelvo/gateway_util.h"
#include "kelvo/json_document.h"
#include "kelvo/publish/except.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/zidevezori_lease_curl.h"

namespace publish {

namespace {

// Sends one signed lease request and collects the whole reply. The HTTP
// status is not looked at: the reply body tells what happened.
CURLcode MakeRequest(const std::string &method, const std::string &url,
                     const gateway::GatewayKey &key,
                     const std::string &signed_text, const std::string &body,
                     CurlBuffer *reply) {
  // Callers choose what is signed: Acquire signs the request body, Drop, which sends no body,
  // signs the token.
  CURL *h_curl = PrepareLeaseCurl(method);
  assert(h_curl != NULL);

  const std::string header =
      "Authorization: " + key.id() + " " + SignRequest(key.secret(),
                                                       signed_text);
  struct curl_slist *headers = curl_slist_append(NULL, header.c_str());
  curl_easy_setopt(h_curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h_curl, CURLOPT_URL, url.c_str());
  if (!body.empty()) {
    curl_easy_setopt(h_curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(body.length()));
    // Curl does not copy this buffer, so body has to stay alive until curl_easy_perform returns;
    // the caller's reference ensures that.
    curl_easy_setopt(h_curl, CURLOPT_POSTFIELDS, body.c_str());
  }
  curl_easy_setopt(h_curl, CURLOPT_WRITEFUNCTION, RecvLeaseReply);
  curl_easy_setopt(h_curl, CURLOPT_WRITEDATA, reply);

  const CURLcode ret = curl_easy_perform(h_curl);
  curl_easy_cleanup(h_curl);
  // The header list is still the caller's after the transfer and may be freed only once the handle
  // no longer uses it.
  curl_slist_free_all(headers);
  return ret;
}

// Turns an unusable key into an exception, so callers can sign with the result without testing it.
gateway::GatewayKey ReadKey(const std::string &path) {
  const gateway::GatewayKey key = gateway::ReadGatewayKey(path);
  if (!key.IsValid()) {
    throw EPublish("cannot read gateway key: " + path,
                   EPublish::kFailGatewayKey);
  }
  return key;
}

// The "status" member of a reply; false for anything that is not a JSON
// object with such a string.
bool GetStatus(const JsonDocument *reply, std::string *status) {
  return (reply != NULL) && reply->IsValid() &&
         JsonDocument::GetFromJSON(reply->root(), "status", status);
}

// Dereferences reply without a test, so call it only after GetStatus has returned true for the
// same reply. The fallback also covers a member that is there but cannot be read as a string.
std::string GetMember(const JsonDocument *reply, const std::string &name,
                      const std::string &fallback) {
  std::string value;
  if (!JsonDocument::GetFromJSON(reply->root(), name, &value)) return fallback;
  return value;
}

}  // anonymous namespace

// settings_ is declared before has_lease_ and so is already copied when the token file is looked
// up. Keep-alive starts out false even if a token exists: unless SetKeepAlive is called, the
// destructor drops that lease.
Publisher::Session::Session(const Settings &settings)
    : settings_(settings),
      keep_alive_(false),
      has_lease_(FileExists(settings_.token_path)) {}

Publisher::Session::Session(const SettingsPublisher &settings_publisher,
                            int llvl)
    : keep_alive_(false), has_lease_(false) {
  if (settings_publisher.storage().type() !=
      upload::SpoolerDefinition::Gateway) {
    // With has_lease_ set, Acquire returns at once; with the endpoint left empty, Drop and
    // ForgetLease do too.
    has_lease_ = true;
    return;
  }
  settings_.service_endpoint = settings_publisher.storage().endpoint();
  settings_.repo_path = settings_publisher.fqrn() + "/" +
                        settings_publisher.transaction().lease_path();
  settings_.gw_key_path = settings_publisher.keychain().gw_key_path();
  settings_.token_path =
      settings_publisher.transaction().spool_area().gw_session_token();
  settings_.llvl = llvl;
  // A token file found here stems from an earlier process, and its lease must outlive this object.
  // Without one both flags are false, so a lease acquired later is dropped by the destructor
  // unless SetKeepAlive(true) is called, as Publisher::Transaction does.
  has_lease_ = keep_alive_ = FileExists(settings_.token_path);
}

// The exception must be caught here, since one that leaves a destructor ends the process.
Publisher::Session::~Session() {
  if (keep_alive_) return;
  try {
    Drop();
  } catch (const EPublish &e) {
    LogKelvo(kLogKelvo, settings_.llvl | kLogStderr,
             "cannot drop the lease on %s: %s (the token stays in %s)",
             settings_.repo_path.c_str(), e.msg().c_str(),
             settings_.token_path.c_str());
  }
}

// Returns only with a lease held. A busy path has its own failure code, kFailLeaseBusy, because
// TransactionRetry waits and tries again on that one alone among the lease errors.
void Publisher::Session::Acquire() {
  if (has_lease_) return;

  const gateway::GatewayKey key = ReadKey(settings_.gw_key_path);
  const std::string body =
      MakeAcquireRequestBody(settings_.repo_path, GetHostname());
  CurlBuffer reply;
  const CURLcode ret = MakeRequest("POST",
                                   settings_.service_endpoint + "/leases",
                                   key, body, body, &reply);
  if (ret != CURLE_OK) {
    LogKelvo(kLogUploadGateway, settings_.llvl | kLogStderr,
             "Make lease acquire request failed: %d. Reply: %s", ret,
             reply.data.c_str());
    throw EPublish("cannot acquire lease", EPublish::kFailLeaseHttp);
  }

  const int llvl_out = settings_.llvl | kLogStdout;
  UniquePtr<JsonDocument> json(JsonDocument::Create(reply.data));
  std::string status;
  std::string token;
  bool busy = false;
  bool leased = false;
  if (GetStatus(json.weak_ref(), &status)) {
    if (status == "ok") {
      LogKelvo(kLogKelvo, llvl_out, "Gateway reply: ok");
      // An "ok" without a readable session_token does not count as a lease and ends in
      // kFailLeaseBody below.
      leased = JsonDocument::GetFromJSON(json->root(), "session_token",
                                         &token);
    } else if (status == "path_busy") {
      LogKelvo(kLogKelvo, llvl_out, "Path busy. Time remaining = %s",
               GetMember(json.weak_ref(), "time_remaining", "UNKNOWN").c_str());
      busy = true;
    } else if (status == "error") {
      LogKelvo(kLogKelvo, llvl_out, "Error: '%s'",
               GetMember(json.weak_ref(), "reason", "").c_str());
    } else {
      LogKelvo(kLogKelvo, llvl_out, "Unknown reply. Status: %s",
               status.c_str());
    }
  }

  if (leased) {
    has_lease_ = true;
    // Mode 0600 keeps the token to its owner: together with the key it is what Drop needs to end
    // the lease.
    if (!SafeWriteToFile(token, settings_.token_path, 0600)) {
      throw EPublish("cannot write session token: " + settings_.token_path);
    }
    return;
  }
  if (busy) throw EPublish("lease path busy", EPublish::kFailLeaseBusy);
  throw EPublish("cannot parse session token", EPublish::kFailLeaseBody);
}

// Does nothing without a lease, so it may be called after a failed Acquire. The token file is
// removed only when the gateway has answered "ok"; on earlier errors both the file and has_lease_
// stay, and the drop can be repeated.
void Publisher::Session::Drop() {
  if (!has_lease_ || settings_.service_endpoint.empty()) return;

  std::string token;
  const int fd = open(settings_.token_path.c_str(), O_RDONLY);
  // The descriptor is tested first, so a failed open never reaches the read, and the close below
  // runs whether or not the read worked.
  const bool token_read = (fd >= 0) && SafeReadToString(fd, &token);
  if (fd >= 0) close(fd);
  if (!token_read) {
    throw EPublish("cannot read session token: " + settings_.token_path,
                   EPublish::kFailGatewayKey);
  }

  const gateway::GatewayKey key = ReadKey(settings_.gw_key_path);
  CurlBuffer reply;
  const CURLcode ret =
      MakeRequest("DELETE", settings_.service_endpoint + "/leases/" + token,
                  key, token, "", &reply);
  if (ret != CURLE_OK) {
    LogKelvo(kLogUploadGateway, settings_.llvl | kLogStderr,
             "Make lease drop request failed: %d. Reply: '%s'", ret,
             reply.data.c_str());
    throw EPublish("cannot drop lease", EPublish::kFailLeaseHttp);
  }

  const int llvl_out = settings_.llvl | kLogStdout;
  UniquePtr<JsonDocument> json(JsonDocument::Create(reply.data));
  std::string status;
  bool dropped = false;
  if (GetStatus(json.weak_ref(), &status)) {
    if (status == "ok") {
      LogKelvo(kLogKelvo, llvl_out, "Gateway reply: ok");
      dropped = true;
    } else if (status == "invalid_token") {
      LogKelvo(kLogKelvo, llvl_out, "Error: invalid session token");
    } else if (status == "error") {
      LogKelvo(kLogKelvo, llvl_out, "Error from gateway: '%s'",
               GetMember(json.weak_ref(), "reason", "").c_str());
    } else {
      LogKelvo(kLogKelvo, llvl_out, "Unknown reply. Status: %s",
               status.c_str());
    }
  }
  if (!dropped) {
    throw EPublish("gateway doesn't recognize the lease or cannot drop it",
                   EPublish::kFailLeaseBody);
  }

  // Cleared before the unlink: the gateway has already ended the lease, so a failure to delete the
  // file must not lead to a second request.
  has_lease_ = false;
  if (unlink(settings_.token_path.c_str()) != 0) {
    throw EPublish("cannot delete session token " + settings_.token_path);
  }
}

void Publisher::Session::ForgetLease() {
  if (!has_lease_ || settings_.service_endpoint.empty()) return;
  has_lease_ = false;
  // A token file that is already gone is fine here, as its absence is the goal.
  if (unlink(settings_.token_path.c_str()) != 0 && errno != ENOENT) {
    throw EPublish("cannot delete session token " + settings_.token_path);
  }
}

}  // namespace publish
