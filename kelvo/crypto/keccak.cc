/*
 * Computes SHAKE-128 over a 25-lane state kept in the caller's Shake128Context. Init zeroes it,
 * Update XORs message bytes into the first 168 bytes and permutes after each full block, and Final
 * pads, permutes once more and copies the output. How the message is split into Update calls does
 * not change the result. Whole blocks take a fast path that keeps the lanes in local variables,
 * while partial blocks go through the byte view of the state and KeccakF1600.
 */
#include "kelvo/crypto/keccak.h"

#include <cassert>
#include <cstring>

// Lanes are XORed straight from the input bytes; that is only the FIPS 202
// byte order on a little-endian machine.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "keccak lanes assume a little-endian host");

namespace keccak {

namespace {

// One constant per round, XORed only into output lane ba. Without them all rounds would be
// identical, so the order has to follow the round number.
const uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808AULL,
    0x8000000080008000ULL, 0x000000000000808BULL, 0x0000000080000001ULL,
    0x8000000080008081ULL, 0x8000000000008009ULL, 0x000000000000008AULL,
    0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000AULL,
    0x000000008000808BULL, 0x800000000000008BULL, 0x8000000000008089ULL,
    0x8000000000008003ULL, 0x8000000000008002ULL, 0x8000000000000080ULL,
    0x000000000000800AULL, 0x800000008000000AULL, 0x8000000080008081ULL,
    0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// Rotates left by 1 to 63 bits. A count of 0 would shift right by 64, which is undefined in C++;
// lane ba, whose rotation is zero, is therefore used without this call.
inline uint64_t Rol(const uint64_t x, const unsigned n) {
  return (x << n) | (x >> (64 - n));
}

// Input may start at any address, so the lane is copied with memcpy; reading through a cast
// pointer could be misaligned.
inline uint64_t Load64(const unsigned char *p) {
  uint64_t v;
  memcpy(&v, p, sizeof(v));
  return v;
}

// Lanes live in local variables named <row><column>: rows b g k m s (y = 0..4)
// and columns a e i o u (x = 0..4), so that the compiler keeps all 25 in
// registers; one round reads the I* lanes and writes the O* lanes, and two
// rounds swap the roles back.
#define KECCAK_ROUND(I, O, rc)                                   \
  do {                                                           \
    uint64_t Ca = I##ba ^ I##ga ^ I##ka ^ I##ma ^ I##sa;         \
    uint64_t Ce = I##be ^ I##ge ^ I##ke ^ I##me ^ I##se;         \
    uint64_t Ci = I##bi ^ I##gi ^ I##ki ^ I##mi ^ I##si;         \
    uint64_t Co = I##bo ^ I##go ^ I##ko ^ I##mo ^ I##so;         \
    uint64_t Cu = I##bu ^ I##gu ^ I##ku ^ I##mu ^ I##su;         \
    const uint64_t Da = Cu ^ Rol(Ce, 1);                         \
    const uint64_t De = Ca ^ Rol(Ci, 1);                         \
    const uint64_t Di = Ce ^ Rol(Co, 1);                         \
    const uint64_t Do = Ci ^ Rol(Cu, 1);                         \
    const uint64_t Du = Co ^ Rol(Ca, 1);                         \
                                                                 \
    Ca = I##ba ^ Da;                                             \
    Ce = Rol(I##ge ^ De, 44);                                    \
    Ci = Rol(I##ki ^ Di, 43);                                    \
    Co = Rol(I##mo ^ Do, 21);                                    \
    Cu = Rol(I##su ^ Du, 14);                                    \
    O##ba = Ca ^ ((~Ce) & Ci) ^ (rc);                            \
    O##be = Ce ^ ((~Ci) & Co);                                   \
    O##bi = Ci ^ ((~Co) & Cu);                                   \
    O##bo = Co ^ ((~Cu) & Ca);                                   \
    O##bu = Cu ^ ((~Ca) & Ce);                                   \
                                                                 \
    Ca = Rol(I##bo ^ Do, 28);                                    \
    Ce = Rol(I##gu ^ Du, 20);                                    \
    Ci = Rol(I##ka ^ Da, 3);                                     \
    Co = Rol(I##me ^ De, 45);                                    \
    Cu = Rol(I##si ^ Di, 61);                                    \
    O##ga = Ca ^ ((~Ce) & Ci);                                   \
    O##ge = Ce ^ ((~Ci) & Co);                                   \
    O##gi = Ci ^ ((~Co) & Cu);                                   \
    O##go = Co ^ ((~Cu) & Ca);                                   \
    O##gu = Cu ^ ((~Ca) & Ce);                                   \
                                                                 \
    Ca = Rol(I##be ^ De, 1);                                     \
    Ce = Rol(I##gi ^ Di, 6);                                     \
    Ci = Rol(I##ko ^ Do, 25);                                    \
    Co = Rol(I##mu ^ Du, 8);                                     \
    Cu = Rol(I##sa ^ Da, 18);                                    \
    O##ka = Ca ^ ((~Ce) & Ci);                                   \
    O##ke = Ce ^ ((~Ci) & Co);                                   \
    O##ki = Ci ^ ((~Co) & Cu);                                   \
    O##ko = Co ^ ((~Cu) & Ca);                                   \
    O##ku = Cu ^ ((~Ca) & Ce);                                   \
                                                                 \
    Ca = Rol(I##bu ^ Du, 27);                                    \
    Ce = Rol(I##ga ^ Da, 36);                                    \
    Ci = Rol(I##ke ^ De, 10);                                    \
    Co = Rol(I##mi ^ Di, 15);                                    \
    Cu = Rol(I##so ^ Do, 56);                                    \
    O##ma = Ca ^ ((~Ce) & Ci);                                   \
    O##me = Ce ^ ((~Ci) & Co);                                   \
    O##mi = Ci ^ ((~Co) & Cu);                                   \
    O##mo = Co ^ ((~Cu) & Ca);                                   \
    O##mu = Cu ^ ((~Ca) & Ce);                                   \
                                                                 \
    Ca = Rol(I##bi ^ Di, 62);                                    \
    Ce = Rol(I##go ^ Do, 55);                                    \
    Ci = Rol(I##ku ^ Du, 39);                                    \
    Co = Rol(I##ma ^ Da, 41);                                    \
    Cu = Rol(I##se ^ De, 2);                                     \
    O##sa = Ca ^ ((~Ce) & Ci);                                   \
    O##se = Ce ^ ((~Ci) & Co);                                   \
    O##si = Ci ^ ((~Co) & Cu);                                   \
    O##so = Co ^ ((~Cu) & Ca);                                   \
    O##su = Cu ^ ((~Ca) & Ce);                                   \
  } while (0)

// The prefix is pasted onto each lane name, so KECCAK_DECLARE(A) yields Aba to Asu. E needs no
// load because a round writes all its output lanes before the next one reads them.
#define KECCAK_DECLARE(P)                                                   \
  uint64_t P##ba, P##be, P##bi, P##bo, P##bu, P##ga, P##ge, P##gi, P##go,  \
      P##gu, P##ka, P##ke, P##ki, P##ko, P##ku, P##ma, P##me, P##mi, P##mo, \
      P##mu, P##sa, P##se, P##si, P##so, P##su

// Lane s[5 * y + x] maps to row y and column x: ki is row 2, column 2 and so comes from s[12].
// KECCAK_STORE has to use the same mapping.
#define KECCAK_LOAD(P, s)                                                 \
  do {                                                                    \
    P##ba = s[0]; P##be = s[1]; P##bi = s[2]; P##bo = s[3]; P##bu = s[4];      \
    P##ga = s[5]; P##ge = s[6]; P##gi = s[7]; P##go = s[8]; P##gu = s[9];      \
    P##ka = s[10]; P##ke = s[11]; P##ki = s[12]; P##ko = s[13];           \
    P##ku = s[14]; P##ma = s[15]; P##me = s[16]; P##mi = s[17];           \
    P##mo = s[18]; P##mu = s[19]; P##sa = s[20]; P##se = s[21];           \
    P##si = s[22]; P##so = s[23]; P##su = s[24];                          \
  } while (0)

#define KECCAK_STORE(P, s)                                                \
  do {                                                                    \
    s[0] = P##ba; s[1] = P##be; s[2] = P##bi; s[3] = P##bo; s[4] = P##bu;      \
    s[5] = P##ga; s[6] = P##ge; s[7] = P##gi; s[8] = P##go; s[9] = P##gu;      \
    s[10] = P##ka; s[11] = P##ke; s[12] = P##ki; s[13] = P##ko;           \
    s[14] = P##ku; s[15] = P##ma; s[16] = P##me; s[17] = P##mi;           \
    s[18] = P##mo; s[19] = P##mu; s[20] = P##sa; s[21] = P##se;           \
    s[22] = P##si; s[23] = P##so; s[24] = P##su;                          \
  } while (0)

// Works on lanes named A and E in the calling scope. Each pass runs one round from A to E and one
// back, so after 24 rounds the result is in A again; an odd round count would leave it in E.
#define KECCAK_PERMUTE()                              \
  do {                                                \
    for (unsigned round = 0; round < 24; round += 2) { \
      KECCAK_ROUND(A, E, kRoundConstants[round]);     \
      KECCAK_ROUND(E, A, kRoundConstants[round + 1]); \
    }                                                 \
  } while (0)

// XORs full 168-byte blocks into the state, permuting after each, with the
// state held in registers across blocks.
void AbsorbBlocks(uint64_t s[25], const unsigned char *data, uint64_t blocks) {
  KECCAK_DECLARE(A);
  KECCAK_DECLARE(E);
  KECCAK_LOAD(A, s);
  // The lanes stay in A from one block to the next, so load and store are paid once per call. The
  // caller must supply blocks * 168 readable bytes.
  for (; blocks > 0; --blocks, data += kShake128Rate) {
    // 21 lanes of 8 bytes make up the 168-byte rate. The last four lanes, se to su, are the
    // 32-byte capacity: input is not XORed into them, only the permutation changes them.
    Aba ^= Load64(data + 0 * 8);
    Abe ^= Load64(data + 1 * 8);
    Abi ^= Load64(data + 2 * 8);
    Abo ^= Load64(data + 3 * 8);
    Abu ^= Load64(data + 4 * 8);
    Aga ^= Load64(data + 5 * 8);
    Age ^= Load64(data + 6 * 8);
    Agi ^= Load64(data + 7 * 8);
    Ago ^= Load64(data + 8 * 8);
    Agu ^= Load64(data + 9 * 8);
    Aka ^= Load64(data + 10 * 8);
    Ake ^= Load64(data + 11 * 8);
    Aki ^= Load64(data + 12 * 8);
    Ako ^= Load64(data + 13 * 8);
    Aku ^= Load64(data + 14 * 8);
    Ama ^= Load64(data + 15 * 8);
    Ame ^= Load64(data + 16 * 8);
    Ami ^= Load64(data + 17 * 8);
    Amo ^= Load64(data + 18 * 8);
    Amu ^= Load64(data + 19 * 8);
    Asa ^= Load64(data + 20 * 8);
    KECCAK_PERMUTE();
  }
  KECCAK_STORE(A, s);
}

// dst may be any byte position inside the state.
inline void XorBytes(unsigned char *dst, const unsigned char *src,
                     unsigned n) {
  // Goes through memcpy since neither pointer has to be aligned. For n = 21 this loop runs twice
  // and leaves 5 bytes to the loop below.
  for (; n >= 8; n -= 8, dst += 8, src += 8) {
    uint64_t a, b;
    memcpy(&a, dst, 8);
    memcpy(&b, src, 8);
    a ^= b;
    memcpy(dst, &a, 8);
  }
  for (; n > 0; --n) *dst++ ^= *src++;
}

}  // anonymous namespace

void KeccakF1600(uint64_t s[25]) {
  KECCAK_DECLARE(A);
  KECCAK_DECLARE(E);
  KECCAK_LOAD(A, s);
  KECCAK_PERMUTE();
  KECCAK_STORE(A, s);
}

// Has to run before the first Update and again before a context is reused, because Update and
// Final build on whatever the state holds.
void Shake128Init(Shake128Context *ctx) {
  memset(ctx->state, 0, sizeof(ctx->state));
  ctx->position = 0;
}

void Shake128Update(Shake128Context *ctx, const unsigned char *data,
                    uint64_t length) {
  if (length == 0) return;
  unsigned char *bytes = reinterpret_cast<unsigned char *>(ctx->state);
  uint64_t pos = ctx->position;
  // A block left partly filled by an earlier call is completed first. With position 160 and 20 new
  // bytes, 8 fill the block, the state is permuted and the other 12 start the next block.
  if (pos > 0) {
    uint64_t n = kShake128Rate - pos;
    if (n > length) n = length;
    XorBytes(bytes + pos, data, static_cast<unsigned>(n));
    pos += n;
    data += n;
    length -= n;
    if (pos < kShake128Rate) {
      ctx->position = pos;
      return;
    }
    // A full block is permuted at once, so position is never left at 168. Final relies on this: it
    // pads at bytes[position], and index 168 would already lie in the capacity.
    KeccakF1600(ctx->state);
    pos = 0;
  }
  // The state is at a block boundary here, so whole blocks can be absorbed straight from data. 400
  // bytes give 2 blocks (336 bytes) and a rest of 64, which becomes the new position.
  const uint64_t blocks = length / kShake128Rate;
  if (blocks > 0) {
    AbsorbBlocks(ctx->state, data, blocks);
    data += blocks * kShake128Rate;
    length -= blocks * kShake128Rate;
  }
  if (length > 0) {
    XorBytes(bytes, data, static_cast<unsigned>(length));
    pos = length;
  }
  ctx->position = pos;
}

void Shake128Final(Shake128Context *ctx, unsigned char *out,
                   unsigned length) {
  // The output is taken after a single permutation, so no more than one rate block is available.
  assert(length <= kShake128Rate);
  unsigned char *bytes = reinterpret_cast<unsigned char *>(ctx->state);
  // Domain separation of SHAKE (1111) and the first bit of pad10*1.
  bytes[ctx->position] ^= 0x1F;
  // The closing padding bit sits in the last byte of the block. With position 167 both padding
  // bytes hit that byte and combine to 0x1F ^ 0x80 = 0x9F, which works only because they are XORed
  // in.
  bytes[kShake128Rate - 1] ^= 0x80;
  KeccakF1600(ctx->state);
  memcpy(out, bytes, length);
  // Only the position is reset; the state keeps its permuted contents, so a new message needs
  // Shake128Init first.
  ctx->position = 0;
}

}  // namespace keccak
