// The impossible requests below are deliberate.
#pragma GCC diagnostic ignored "-Walloc-size-larger-than="
#pragma GCC diagnostic ignored "-Wuse-after-free"

#include <gtest/gtest.h>

#include <stdint.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/util/pointer.h"
#include "kelvo/util/smalloc.h"

namespace {
const size_t kSmallAllocation = 1024;
const size_t kBigAllocation = 18446744073709551615ULL;

// What a failed allocation must stop with: the assertion of smalloc, not
// whatever else ends the process first.
const char kOutOfMemory[] = "Out Of Memory";

// Death tests run in a fresh copy of this program. A sanitizer's allocator
// stops that copy on an impossible request itself, before smalloc sees
// NULL, unless it is told to return NULL: this tells the copy so through
// the sanitizers' options and puts the environment back afterwards.
class ChildAllocatorReturnsNull {
 public:
  ChildAllocatorReturnsNull() {
    for (unsigned i = 0; i < kNumVariables; ++i) {
      const char *value = getenv(kVariables[i]);
      had_[i] = (value != NULL);
      old_[i] = had_[i] ? value : "";
      const std::string options =
          (had_[i] && *value != '\0') ? old_[i] + ":" : std::string();
      setenv(kVariables[i], (options + "allocator_may_return_null=1").c_str(),
             1);
    }
  }
  ~ChildAllocatorReturnsNull() {
    for (unsigned i = 0; i < kNumVariables; ++i) {
      if (had_[i])
        setenv(kVariables[i], old_[i].c_str(), 1);
      else
        unsetenv(kVariables[i]);
    }
  }

 private:
  static const unsigned kNumVariables = 2;
  static const char *const kVariables[kNumVariables];
  bool had_[kNumVariables];
  std::string old_[kNumVariables];
};
const char *const ChildAllocatorReturnsNull::kVariables[] = {"ASAN_OPTIONS",
                                                             "TSAN_OPTIONS"};
}  // anonymous namespace

TEST(T_Smalloc, SmallAlloc) {
  void *mem = smalloc(kSmallAllocation);
  EXPECT_NE(static_cast<void *>(NULL), mem);
  free(mem);
}

TEST(T_Smalloc, BigAlloc) {
  ChildAllocatorReturnsNull child_options;
  void *mem = NULL;
  EXPECT_DEATH(mem = smalloc(kBigAllocation), kOutOfMemory);
  EXPECT_EQ(static_cast<void *>(NULL), mem);
}

TEST(T_Smalloc, SmallRealloc) {
  void *mem = smalloc(1024);
  memset(mem, 'x', 1024);
  mem = srealloc(mem, 2048);
  ASSERT_NE(static_cast<void *>(NULL), mem);
  EXPECT_EQ('x', static_cast<char *>(mem)[1023]);
  mem = srealloc(mem, 512);
  ASSERT_NE(static_cast<void *>(NULL), mem);
  EXPECT_EQ('x', static_cast<char *>(mem)[511]);
  free(mem);
}

TEST(T_Smalloc, BigRealloc) {
  ChildAllocatorReturnsNull child_options;
  UniquePtr<void> mem(smalloc(1024));
  EXPECT_DEATH(mem = srealloc(mem.weak_ref(), kBigAllocation), kOutOfMemory);
  EXPECT_NE(static_cast<void *>(NULL), mem.weak_ref());
}

TEST(T_Smalloc, SmallCalloc) {
  unsigned char *mem = static_cast<unsigned char *>(scalloc(1024, 1));
  ASSERT_NE(static_cast<unsigned char *>(NULL), mem);
  for (unsigned i = 0; i < 1024; ++i) ASSERT_EQ(0, mem[i]) << i;
  free(mem);
}

TEST(T_Smalloc, BigCalloc) {
  ChildAllocatorReturnsNull child_options;
  void *mem = NULL;
  size_t size = 1;
  EXPECT_DEATH(mem = scalloc(kBigAllocation, size), kOutOfMemory);
  EXPECT_EQ(static_cast<void *>(NULL), mem);
}

TEST(T_Smalloc, SmallMmap) {
  void *mem = smmap(kSmallAllocation);
  ASSERT_NE(MAP_FAILED, mem);
  memset(mem, 0xFF, kSmallAllocation);
  uint64_t *details = static_cast<uint64_t *>(mem);
  EXPECT_EQ(1U, *(details - 1));
  EXPECT_EQ(0xAAAAAAAA, *(details - 2));
  EXPECT_EQ(kMemMarker, *(details - 2));
  smunmap(mem);
  EXPECT_NE(MAP_FAILED, mem);

  // The 16-byte header counts against the first page.
  const struct {
    size_t size;
    uint64_t pages;
  } cases[] = {
    {1, 1}, {4080, 1}, {4081, 2}, {8176, 2}, {8177, 3}, {1024 * 1024, 257},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    unsigned char *block = static_cast<unsigned char *>(smmap(cases[i].size));
    EXPECT_EQ(cases[i].pages, *(reinterpret_cast<uint64_t *>(block) - 1))
        << cases[i].size;
    block[0] = 1;
    block[cases[i].size - 1] = 1;
    smunmap(block);
  }
}

TEST(T_Smalloc, BigMmap) {
  void *mem = NULL;
  EXPECT_DEATH(mem = smmap(kBigAllocation - 8192), ".*Out Of Memory.*");
  EXPECT_DEATH(smunmap(mem), ".*");
  EXPECT_DEATH(smmap(0), "size > 0");
  EXPECT_DEATH(smmap(kBigAllocation - 4096), "size < std::numeric_limits");
}

TEST(T_Smalloc, Xmmap) {
  char *mem = static_cast<char *>(sxmmap(1));
  ASSERT_TRUE(mem != NULL);
  mem[0] = 'k';
  sxunmap(mem, 1);

  mem = static_cast<char *>(sxmmap(8192));
  ASSERT_TRUE(mem != NULL);
  memset(mem, 'k', 8192);
  sxunmap(mem, 8192);
}

TEST(T_Smalloc, XmmapAlign) {
  const size_t kMiB2 = 2 * 1024 * 1024;
  for (unsigned i = 0; i < 25; ++i) {
    for (size_t size = kMiB2; size <= 8 * kMiB2; size += kMiB2) {
      void *p = sxmmap_align(size);
      ASSERT_EQ(0U, uintptr_t(p) % size);
      memset(p, 0, size);
      sxunmap(p, size);
    }
  }
  EXPECT_DEATH(sxmmap_align(kMiB2 + 4096), "2 \\* 1024 \\* 1024");
}

// A request for zero bytes is no shortage of memory, whatever the C library
// returns for it: glibc's realloc to zero bytes frees and returns NULL.
TEST(T_Smalloc, Null) {
  EXPECT_EXIT(
      {
        free(smalloc(0));
        free(scalloc(0, 1));
        free(scalloc(1, 0));
        free(srealloc(NULL, 0));
        void *mem = smalloc(kSmallAllocation);
        free(srealloc(mem, 0));
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}
