#ifndef KELVO_CRYPTO_CRYPTO_UTIL_H_
#define KELVO_CRYPTO_CRYPTO_UTIL_H_

namespace crypto {

// Seeds the random generator of the crypto library; call once at start.
void InitRng();

// Make the crypto library safe for use from several threads, and undo it.
// OpenSSL 3 locks internally, so both only mark the place where callers
// rely on it.
void SetupLibcryptoMt();
void CleanupLibcryptoMt();

}  // namespace crypto

#endif  // KELVO_CRYPTO_CRYPTO_UTIL_H_
