#ifndef KELVO_MURMUR_H_
#define KELVO_MURMUR_H_

#include <stdint.h>
#include <string.h>

// The published 32-bit MurmurHash2. Blocks are read in the machine's
// little-endian order, so the results match the reference values on the
// platforms we build for.
static inline uint32_t MurmurHash2(const void *key, int len, uint32_t seed) {
  const uint32_t m = 0x5bd1e995;
  const int r = 24;

  uint32_t h = seed ^ static_cast<uint32_t>(len);
  const unsigned char *data = static_cast<const unsigned char *>(key);

  while (len >= 4) {
    uint32_t k;
    // memcpy instead of a cast: keys need not be aligned
    memcpy(&k, data, sizeof(k));
    k *= m;
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
    data += 4;
    len -= 4;
  }

  switch (len) {
    case 3:
      h ^= static_cast<uint32_t>(data[2]) << 16;
      // fall through
    case 2:
      h ^= static_cast<uint32_t>(data[1]) << 8;
      // fall through
    case 1:
      h ^= data[0];
      h *= m;
  }

  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

#endif  // KELVO_MURMUR_H_
