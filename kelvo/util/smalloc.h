#ifndef KELVO_UTIL_SMALLOC_H_
#define KELVO_UTIL_SMALLOC_H_

// Allocation that never reports a failure to its caller: running out of
// memory stops the program through a failed assertion.

#include <stdint.h>
#include <stdlib.h>
#include <sys/mman.h>

#include <cassert>
#include <limits>

static inline void *smalloc(size_t size) {
  void *mem = malloc(size);
  assert((mem || (size == 0)) && "Out Of Memory");
  return mem;
}

static inline void *srealloc(void *ptr, size_t size) {
  void *mem = realloc(ptr, size);
  assert((mem || (size == 0)) && "Out Of Memory");
  return mem;
}

static inline void *scalloc(size_t count, size_t size) {
  void *mem = calloc(count, size);
  assert((mem || ((count * size) == 0)) && "Out Of Memory");
  return mem;
}

// Written into the header of every smmap block.
const uint64_t kMemMarker = 0xAAAAAAAA;

// A mapping with a 16-byte header: a marker and the number of pages, so that
// smunmap needs only the block.
static inline void *smmap(size_t size) {
  assert(size > 0);
  assert(size < std::numeric_limits<size_t>::max() - 4096);
  const uint64_t pages = (size + 2 * sizeof(uint64_t) + 4095) / 4096;
  uint64_t *mem = static_cast<uint64_t *>(
      mmap(NULL, pages * 4096, PROT_READ | PROT_WRITE,
           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  assert((mem != MAP_FAILED) && "Out Of Memory");
  mem[0] = kMemMarker;
  mem[1] = pages;
  return mem + 2;
}

static inline void smunmap(void *mem) {
  // A null block has no header to read; stop before touching address -16.
  assert(mem != NULL);
  uint64_t *area = static_cast<uint64_t *>(mem) - 2;
  const uint64_t pages = area[1];
  int retval = munmap(area, pages * 4096);
  assert((retval == 0) && "Invalid umnmap");
  (void)retval;
}

// A mapping without header; the caller keeps the size.
static inline void *sxmmap(size_t size) {
  void *mem = mmap(NULL, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  assert((mem != MAP_FAILED) && "Out Of Memory");
  return mem;
}

static inline void sxunmap(void *mem, size_t size) {
  int retval = munmap(mem, size);
  assert((retval == 0) && "Invalid umnmap");
  (void)retval;
}

// A block of size bytes aligned to its own size: map twice as much and give
// back what lies outside the aligned window.
static inline void *sxmmap_align(size_t size) {
  assert((size % (2 * 1024 * 1024)) == 0);
  char *base = static_cast<char *>(sxmmap(2 * size));
  const uintptr_t tail = reinterpret_cast<uintptr_t>(base) % size;
  sxunmap(base, size - tail);
  if (tail != 0) sxunmap(base + 2 * size - tail, tail);
  return base + size - tail;
}

#endif  // KELVO_UTIL_SMALLOC_H_
