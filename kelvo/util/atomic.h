/*
 * Wraps the compiler's __sync builtins for 32-bit and 64-bit counters shared between threads. A
 * counter is set up with an init function before it is shared and then used through the other
 * functions; a write is built from a read and a compare-and-swap.
 */
#ifndef KELVO_UTIL_ATOMIC_H_
#define KELVO_UTIL_ATOMIC_H_

// Full-barrier atomic integers. Every operation but the init functions and
// MemoryFence is one locked read-modify-write, reads included.

#include <stdint.h>

typedef int32_t atomic_int32;
typedef int64_t atomic_int64;

// A plain store, so no other thread may be using the variable yet.
static inline void __attribute__((used)) atomic_init32(atomic_int32 *a) {
  *a = 0;
}
static inline void __attribute__((used)) atomic_init64(atomic_int64 *a) {
  *a = 0;
}

// Adding 0 yields the current value but counts as a write, so the pointer cannot be const and the
// memory must be writable.
static inline int32_t __attribute__((used)) atomic_read32(atomic_int32 *a) {
  return __sync_fetch_and_add(a, 0);
}
static inline int64_t __attribute__((used)) atomic_read64(atomic_int64 *a) {
  return __sync_fetch_and_add(a, 0);
}

// True when *a held cmp and was set to newval; on false *a is left unchanged.
static inline bool __attribute__((used))
atomic_cas32(atomic_int32 *a, int32_t cmp, int32_t newval) {
  return __sync_bool_compare_and_swap(a, cmp, newval);
}
static inline bool __attribute__((used))
atomic_cas64(atomic_int64 *a, int64_t cmp, int64_t newval) {
  return __sync_bool_compare_and_swap(a, cmp, newval);
}

// Retries until its own compare-and-swap wins, so a store is never lost.
static inline void __attribute__((used))
atomic_write32(atomic_int32 *a, int32_t value) {
  while (!atomic_cas32(a, atomic_read32(a), value)) {
  }
}
static inline void __attribute__((used))
atomic_write64(atomic_int64 *a, int64_t value) {
  while (!atomic_cas64(a, atomic_read64(a), value)) {
  }
}

static inline void __attribute__((used)) atomic_inc32(atomic_int32 *a) {
  (void)__sync_fetch_and_add(a, 1);
}
static inline void __attribute__((used)) atomic_inc64(atomic_int64 *a) {
  (void)__sync_fetch_and_add(a, 1);
}
static inline void __attribute__((used)) atomic_dec32(atomic_int32 *a) {
  (void)__sync_fetch_and_sub(a, 1);
}
static inline void __attribute__((used)) atomic_dec64(atomic_int64 *a) {
  (void)__sync_fetch_and_sub(a, 1);
}

// Return the value before the addition.
static inline int32_t __attribute__((used))
atomic_xadd32(atomic_int32 *a, int32_t offset) {
  // With *a at 5 and offset 3 this returns 5 and leaves 8.
  return __sync_fetch_and_add(a, offset);
}
static inline int64_t __attribute__((used))
atomic_xadd64(atomic_int64 *a, int64_t offset) {
  return __sync_fetch_and_add(a, offset);
}

// Compiler barrier only.
static inline void __attribute__((used)) MemoryFence() {
  // The memory clobber stops the compiler from moving memory accesses across this point or keeping
  // values in registers; the processor may still reorder.
  asm __volatile__("" : : : "memory");
}

#endif  // KELVO_UTIL_ATOMIC_H_
