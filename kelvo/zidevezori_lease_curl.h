#ifndef KELVO_ZIDEVEZORI_LEASE_CURL_H_
#define KELVO_ZIDEVEZORI_LEASE_CURL_H_

#include <curl/curl.h>

#include <string>

// Collects the body of a reply.
struct CurlBuffer {
  std::string data;
};

// A libcurl handle for one lease request with the given method: no progress
// meter, our user agent, at most 50 redirects and the system's certificate
// authorities. NULL when libcurl cannot make one.
CURL *PrepareLeaseCurl(const std::string &method);

// libcurl write callback that appends each piece of a reply to the
// CurlBuffer given as user data.
size_t RecvLeaseReply(void *buffer, size_t size, size_t nmemb, void *userp);

// Acquires a lease on lease_path ("repository/sub/path") at the gateway
// whose API root is repo_service_url. True when the transfer succeeded,
// whatever the reply says; the reply is left in buffer.
bool MakeAcquireRequest(const std::string &key_id, const std::string &secret,
                        const std::string &lease_path,
                        const std::string &repo_service_url,
                        CurlBuffer *buffer);

// Ends the lease of session_token ("POST" commits); an empty payload sends
// no body. True only when the transfer succeeded and the reply is "ok".
bool MakeEndRequest(const std::string &method, const std::string &key_id,
                    const std::string &secret,
                    const std::string &session_token,
                    const std::string &repo_service_url,
                    const std::string &request_payload, CurlBuffer *reply);

// The body of a lease acquire request: "path", "api_version" and "hostname"
// in this order, in the gateway's fixed layout. Values are JSON-escaped so
// that no lease path can add or change a member.
std::string MakeAcquireRequestBody(const std::string &lease_path,
                                   const std::string &hostname);

// Base64 of the lower-case hex HMAC-SHA-1 of text under the secret.
std::string SignRequest(const std::string &secret, const std::string &text);

#endif  // KELVO_ZIDEVEZORI_LEASE_CURL_H_
