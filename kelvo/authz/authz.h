#ifndef KELVO_AUTHZ_AUTHZ_H_
#define KELVO_AUTHZ_AUTHZ_H_

#include <stdint.h>

#include <cstdlib>

enum AuthzStatus {
  kAuthzOk = 0,
  kAuthzNotFound,
  kAuthzInvalid,
  kAuthzNotMember,
  kAuthzNoHelper,
  kAuthzUnknown,
};

enum AuthzTokenType {
  kTokenUnknown = 0,
  kTokenX509,
  kTokenBearer,
};

// A credential as handed out by the authorization helper. A plain record:
// copying it copies the pointer, whoever holds the bytes frees them with
// free().
struct AuthzToken {
  AuthzToken() : type(kTokenUnknown), data(NULL), size(0) {}

  // A new token (the caller owns it) with its own copy of the bytes.
  AuthzToken *DeepCopy() const;

  AuthzTokenType type;
  void *data;
  uint32_t size;
};

#endif  // KELVO_AUTHZ_AUTHZ_H_
