#ifndef KELVO_INGESTION_TASK_UTIL_H_
#define KELVO_INGESTION_TASK_UTIL_H_

#include <stdint.h>

#include "kelvo/murmur.h"

// The stages' maps from stream tag to per-stream state.
static inline uint32_t hasher_int64t(const int64_t &value) {
  return MurmurHash2(&value, sizeof(value), 0x07387a4f);
}

#endif  // KELVO_INGESTION_TASK_UTIL_H_
