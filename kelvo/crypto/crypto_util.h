#ifndef KELVO_CRYPTO_CRYPTO_UTIL_H_
#define KELVO_CRYPTO_CRYPTO_UTIL_H_

namespace crypto {

// Seeds the random generator of the crypto library; call once at start.
void InitRng();

}  // namespace crypto

#endif  // KELVO_CRYPTO_CRYPTO_UTIL_H_
