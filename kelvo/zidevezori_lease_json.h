#ifndef KELVO_ZIDEVEZORI_LEASE_JSON_H_
#define KELVO_ZIDEVEZORI_LEASE_JSON_H_

#include <string>

#include "kelvo/zidevezori_lease_curl.h"

enum LeaseReply {
  kLeaseReplySuccess = 0,
  kLeaseReplyBusy,
  kLeaseReplyFailure,
};

// Reads the gateway's reply to a lease acquisition; on success the session
// token is stored.
LeaseReply ParseAcquireReply(const CurlBuffer &buffer,
                             std::string *session_token);

// Reads the gateway's reply to the end of a lease.
LeaseReply ParseDropReply(const CurlBuffer &buffer);

#endif  // KELVO_ZIDEVEZORI_LEASE_JSON_H_
