#ifndef KELVO_ZIDEVEZORI_LEASE_CURL_H_
#define KELVO_ZIDEVEZORI_LEASE_CURL_H_

#include <string>

// Collects the body of a reply.
struct CurlBuffer {
  std::string data;
};

// The body of a lease acquire request: "path", "api_version" and "hostname"
// in this order, in the gateway's fixed layout. Values are JSON-escaped so
// that no lease path can add or change a member.
std::string MakeAcquireRequestBody(const std::string &lease_path,
                                   const std::string &hostname);

#endif  // KELVO_ZIDEVEZORI_LEASE_CURL_H_
