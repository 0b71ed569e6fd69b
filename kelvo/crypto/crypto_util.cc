#include "kelvo/crypto/crypto_util.h"

#include <openssl/rand.h>

#include <cassert>

namespace crypto {

void InitRng() {
  // OpenSSL seeds itself from the operating system; polling here makes a
  // missing entropy source fail at start rather than at the first key.
  int retval = RAND_poll();
  assert(retval == 1);
  (void)retval;
}

void SetupLibcryptoMt() {}

void CleanupLibcryptoMt() {}

}  // namespace crypto
