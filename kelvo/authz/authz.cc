/*
 * Duplicates a token and its bytes; with size 0 the copy's data stays NULL, whatever the source
 * held.
 */
#include "kelvo/authz/authz.h"

#include <cstring>

#include "kelvo/util/smalloc.h"

AuthzToken *AuthzToken::DeepCopy() const {
  AuthzToken *result = new AuthzToken();
  result->type = type;
  result->size = size;
  if (size > 0) {
    result->data = smalloc(size);
    memcpy(result->data, data, size);
  }
  return result;
}
