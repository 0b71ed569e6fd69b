#ifndef KELVO_CRYPTO_KECCAK_H_
#define KELVO_CRYPTO_KECCAK_H_

// SHAKE-128 (FIPS 202) whose whole state lives in one caller-owned struct,
// so that it fits the fixed context buffers of shash::Init/Update/Final.

#include <stdint.h>

namespace keccak {

const unsigned kShake128Rate = 168;

struct Shake128Context {
  uint64_t state[25];
  // Bytes absorbed into the current block, below kShake128Rate.
  uint64_t position;
  // Callers size their buffers by shash::kMaxContextSize; the reserve keeps
  // the layout at that size so it can grow without touching any caller.
  unsigned char reserved[48];
};

void Shake128Init(Shake128Context *ctx);
void Shake128Update(Shake128Context *ctx, const unsigned char *data,
                    uint64_t length);
// Pads the message and squeezes out the first length bytes (at most one
// block); the context is spent afterwards.
void Shake128Final(Shake128Context *ctx, unsigned char *out, unsigned length);

// The Keccak-f[1600] permutation on 25 little-endian lanes.
void KeccakF1600(uint64_t state[25]);

}  // namespace keccak

#endif  // KELVO_CRYPTO_KECCAK_H_
