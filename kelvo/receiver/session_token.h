#ifndef KELVO_RECEIVER_SESSION_TOKEN_H_
#define KELVO_RECEIVER_SESSION_TOKEN_H_

#include <stdint.h>

#include <string>

namespace receiver {

enum TokenCheckResult {
  kValid = 0,
  kInvalid,
  kExpired,
};

// A token for a lease on path, valid for max_lease_time seconds from now on
// this machine. The token shows the public id (key id followed by the path);
// the path and expiry travel encrypted and authenticated under the returned
// secret, so only its holder can check the token and nobody can alter it.
bool GenerateSessionToken(const std::string &key_id, const std::string &path,
                          uint64_t max_lease_time, std::string *session_token,
                          std::string *public_token_id,
                          std::string *token_secret);

// The public id of a token; nothing is decrypted or checked.
bool GetTokenPublicId(const std::string &token, std::string *public_id);

// Verifies the token with its secret; for kValid the lease path is stored.
TokenCheckResult CheckToken(const std::string &token,
                            const std::string &secret,
                            std::string *lease_path);

}  // namespace receiver

#endif  // KELVO_RECEIVER_SESSION_TOKEN_H_
