/*
 * Builds, signs and sends the gateway's lease requests as blocking libcurl transfers. Both senders
 * get a handle from PrepareLeaseCurl, add an Authorization header made of the key id and a
 * signature, and let RecvLeaseReply gather the reply in the caller's CurlBuffer. Acquiring leaves
 * that reply for the caller to interpret, while ending a lease also checks its status here. Each
 * handle serves one request and is freed before the sender returns.
 */
#include "kelvo/zidevezori_lease_curl.h"

#include <curl/curl.h>

#include "kelvo/crypto/hash.h"
#include "kelvo/gateway_util.h"
#include "kelvo/json_document.h"
#include "kelvo/json_document_write.h"
#include "kelvo/network/ssl.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"

namespace {

// Only the value is escaped, so the key must be a plain literal. For example, path and repo/a give
// "path" : "repo/a", with a space on both sides of the colon.
std::string MakeMember(const std::string &key, const std::string &value) {
  return "\"" + key + "\" : \"" + JsonStringGenerator::Escape(value) + "\"";
}

}  // anonymous namespace

size_t RecvLeaseReply(void *buffer, size_t size, size_t nmemb, void *userp) {
  CurlBuffer *my_buffer = static_cast<CurlBuffer *>(userp);
  // libcurl takes any return value other than the byte count it passed as an error. For an empty
  // piece that count is 0, so returning 0 here does not abort the transfer.
  if (size * nmemb < 1) return 0;
  my_buffer->data.append(static_cast<char *>(buffer), size * nmemb);
  return my_buffer->data.size() ? size * nmemb : 0;
}

CURL *PrepareLeaseCurl(const std::string &method) {
  const char *user_agent_string = "kelvo/2.13.0";

  CURL *h_curl = curl_easy_init();
  if (h_curl == NULL) return NULL;

  curl_easy_setopt(h_curl, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h_curl, CURLOPT_USERAGENT, user_agent_string);
  curl_easy_setopt(h_curl, CURLOPT_MAXREDIRS, 50L);
  // Replaces only the verb in the request line. Whether a body is sent depends on the POST options
  // the callers set. libcurl copies the string, so method need not outlive this call.
  curl_easy_setopt(h_curl, CURLOPT_CUSTOMREQUEST, method.c_str());

  SslCertificateStore cs;
  cs.UseSystemCertificatePath();
  cs.ApplySslCertificatePath(h_curl);
  return h_curl;
}


std::string SignRequest(const std::string &secret, const std::string &text) {
  shash::Any hmac(shash::kSha1);
  shash::HmacString(secret, text, &hmac);
  // The 20-byte digest becomes 40 hex digits, and Base64 runs over those digits, giving 56
  // characters. Encoding the raw bytes would give 28 and a different signature.
  return Base64(hmac.ToString(false));
}

std::string MakeAcquireRequestBody(const std::string &lease_path,
                                   const std::string &hostname) {
  // The version is sent as a JSON string, not a number, because MakeMember quotes each value.
  return "{" + MakeMember("path", lease_path) + ", " +
         MakeMember("api_version", StringifyInt(gateway::APIVersion())) +
         ", " + MakeMember("hostname", hostname) + "}";
}

bool MakeAcquireRequest(const std::string &key_id, const std::string &secret,
                        const std::string &lease_path,
                        const std::string &repo_service_url,
                        CurlBuffer *buffer) {
  CURL *h_curl = PrepareLeaseCurl("POST");
  if (h_curl == NULL) return false;

  // Built once, then both signed and sent: the signature covers these exact bytes, so any later
  // change to the body would no longer match it. libcurl does not copy CURLOPT_POSTFIELDS, so the
  // string must also live until the transfer ends.
  const std::string payload = MakeAcquireRequestBody(lease_path,
                                                     GetHostname());
  const std::string header_str =
      "Authorization: " + key_id + " " + SignRequest(secret, payload);
  struct curl_slist *auth_header = curl_slist_append(NULL, header_str.c_str());
  // No "100-continue" round trip before the body.
  auth_header = curl_slist_append(auth_header, "Expect:");
  const std::string url = repo_service_url + "/leases";

  curl_easy_setopt(h_curl, CURLOPT_HTTPHEADER, auth_header);
  curl_easy_setopt(h_curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h_curl, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(payload.length()));
  curl_easy_setopt(h_curl, CURLOPT_POSTFIELDS, payload.c_str());
  curl_easy_setopt(h_curl, CURLOPT_WRITEFUNCTION, RecvLeaseReply);
  curl_easy_setopt(h_curl, CURLOPT_WRITEDATA, buffer);

  const CURLcode ret = curl_easy_perform(h_curl);
  if (ret) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "Make lease acquire request failed: %d. Reply: %s", ret,
             buffer->data.c_str());
  }

  // The header list is not copied by libcurl either, so it is freed only after the handle that
  // refers to it.
  curl_easy_cleanup(h_curl);
  curl_slist_free_all(auth_header);
  // An HTTP error status such as 404 still counts as CURLE_OK, because CURLOPT_FAILONERROR is not
  // set on the handle.
  return ret == CURLE_OK;
}

bool MakeEndRequest(const std::string &method, const std::string &key_id,
                    const std::string &secret,
                    const std::string &session_token,
                    const std::string &repo_service_url,
                    const std::string &request_payload, CurlBuffer *reply) {
  CURL *h_curl = PrepareLeaseCurl(method);
  if (h_curl == NULL) return false;

  // Here the signature covers the session token, which is also the last part of the URL, whereas
  // an acquire request signs its body.
  const std::string header_str =
      "Authorization: " + key_id + " " + SignRequest(secret, session_token);
  struct curl_slist *auth_header = curl_slist_append(NULL, header_str.c_str());
  // No "100-continue" round trip before the body.
  auth_header = curl_slist_append(auth_header, "Expect:");
  const std::string url = repo_service_url + "/leases/" + session_token;

  curl_easy_setopt(h_curl, CURLOPT_HTTPHEADER, auth_header);
  curl_easy_setopt(h_curl, CURLOPT_URL, url.c_str());
  if (request_payload.empty()) {
    curl_easy_setopt(h_curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(0));
  } else {
    curl_easy_setopt(h_curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request_payload.length()));
    curl_easy_setopt(h_curl, CURLOPT_POSTFIELDS, request_payload.c_str());
  }
  curl_easy_setopt(h_curl, CURLOPT_WRITEFUNCTION, RecvLeaseReply);
  curl_easy_setopt(h_curl, CURLOPT_WRITEDATA, reply);

  const CURLcode ret = curl_easy_perform(h_curl);
  if (ret) {
    LogKelvo(kLogUploadGateway, kLogStderr,
             "Lease end request - curl_easy_perform failed: %d", ret);
  }

  curl_easy_cleanup(h_curl);
  curl_slist_free_all(auth_header);

  // The callback appends, so reply must be empty on entry; older text in front would be parsed
  // along with the new reply.
  UniquePtr<JsonDocument> reply_json(JsonDocument::Create(reply->data));
  std::string status;
  if (reply_json.IsValid() &&
      JsonDocument::GetFromJSON(reply_json->root(), "status", &status) &&
      status == "ok") {
    // A failed transfer may still have delivered a complete "ok" body, so the transfer result has
    // the last word.
    return ret == CURLE_OK;
  }
  LogKelvo(kLogUploadGateway, kLogStderr, "Lease end request - error reply: %s",
           reply->data.c_str());
  return false;
}
