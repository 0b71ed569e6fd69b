// Whole-object reads in 64 KiB pieces through the cache managers, against
// the plain way of doing the same: open/pread/close of the POSIX cache's own
// files, and a hash map of byte vectors plus memcpy for the RAM cache.
//   scripts/bench cache [rounds]

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/cache_posix.h"
#include "kelvo/cache_ram.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/kvstore.h"
#include "kelvo/statistics.h"
#include "kelvo/util/posix.h"

namespace {

// Stores the same generated objects in a POSIX cache, a RAM cache and a hash map, then times
// reading them back and prints one throughput row per cache and object size. main fills the stores
// for a case before timing it, so the readers expect every object to exist and abort on a miss.
// Each reader adds the bytes it read to its caller's counter, and Compare checks with these sums
// that both sides did equal work before it rates them. The readers share one buffer of kPiece
// bytes, which bounds a single read.
const uint64_t kPiece = 64 * 1024;

// CPU time of this thread, system time included: on a shared machine, time
// spent waiting for a core is nobody's speed.
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

// Uses the leading sizeof(size_t) bytes of the digest as they are, since the ids are already
// random there. memcpy avoids reading the digest through a pointer of another type.
struct HashAny {
  size_t operator()(const shash::Any &id) const {
    size_t result;
    memcpy(&result, id.digest, sizeof(result));
    return result;
  }
};

struct Case {
  const char *name;
  unsigned count;
  uint64_t size;
};

// Seeds differ by 977 from id to id: tag 1 gives 1, 978, 1955. The tag also overwrites the last
// SHA-1 byte, so ids made with different tags can never collide in the caches.
std::vector<shash::Any> MakeIds(unsigned count, unsigned char tag) {
  std::vector<shash::Any> ids(count, shash::Any(shash::kSha1));
  for (unsigned i = 0; i < count; ++i) {
    ids[i].Randomize(i * 977 + tag);
    ids[i].digest[19] = tag;
  }
  return ids;
}

std::vector<unsigned char> MakeData(uint64_t size) {
  std::vector<unsigned char> data(size);
  // The i / 4096 term shifts the pattern from page to page: byte 0 is 0, while byte 4096 is 1.
  for (uint64_t i = 0; i < size; ++i) data[i] = (i * 131 + i / 4096) & 0xff;
  return data;
}

// Seconds for reading every object once through the cache manager
double TimeCache(CacheManager *cache, const std::vector<shash::Any> &ids,
                 unsigned char *buf, uint64_t *total) {
  const double start = Now();
  for (unsigned i = 0; i < ids.size(); ++i) {
    const int fd = cache->Open(CacheManager::LabeledObject(ids[i]));
    if (fd < 0) abort();
    uint64_t offset = 0;
    int64_t nbytes;
    // The end of an object shows only as a read of 0 bytes, so a 4 KiB object read in one piece
    // still costs two calls. TimeFiles pays the same extra call.
    while ((nbytes = cache->Pread(fd, buf, kPiece, offset)) > 0)
      offset += nbytes;
    if (nbytes < 0) abort();
    cache->Close(fd);
    *total += offset;
  }
  return Now() - start;
}

double TimeFiles(const std::vector<std::string> &paths, unsigned char *buf,
                 uint64_t *total) {
  const double start = Now();
  for (unsigned i = 0; i < paths.size(); ++i) {
    const int fd = open(paths[i].c_str(), O_RDONLY);
    if (fd < 0) abort();
    uint64_t offset = 0;
    ssize_t nbytes;
    while ((nbytes = pread(fd, buf, kPiece, offset)) > 0) offset += nbytes;
    if (nbytes < 0) abort();
    close(fd);
    *total += offset;
  }
  return Now() - start;
}

typedef std::unordered_map<shash::Any, std::vector<unsigned char>, HashAny>
    MemMap;

// The size is known from the vector, so unlike the other readers this one needs no final empty
// read: 1 MiB takes exactly 16 copies.
double TimeMap(const MemMap &map, const std::vector<shash::Any> &ids,
               unsigned char *buf, uint64_t *total) {
  const double start = Now();
  for (unsigned i = 0; i < ids.size(); ++i) {
    MemMap::const_iterator entry = map.find(ids[i]);
    if (entry == map.end()) abort();
    const uint64_t size = entry->second.size();
    for (uint64_t offset = 0; offset < size; offset += kPiece) {
      const uint64_t nbytes = std::min(kPiece, size - offset);
      memcpy(buf, &entry->second[offset], nbytes);
    }
    *total += size;
  }
  return Now() - start;
}

// The best of the rounds for each side, interleaved so that both see the
// same machine
template <typename OursT, typename PeerT>
bool Compare(const char *kind, const Case &c, unsigned rounds, double goal,
             OursT ours, PeerT peer) {
  double best_ours = 1e30, best_peer = 1e30;
  uint64_t bytes_ours = 0, bytes_peer = 0;
  for (unsigned r = 0; r < rounds; ++r) {
    // Who goes first alternates
    uint64_t total = 0;
    // Odd rounds run the peer first, even rounds ours. The readers add to total, so it has to be
    // zeroed between the two sides.
    if (r % 2) {
      best_peer = std::min(best_peer, peer(&total));
      bytes_peer = total;
      total = 0;
    }
    best_ours = std::min(best_ours, ours(&total));
    bytes_ours = total;
    if ((r % 2) == 0) {
      total = 0;
      best_peer = std::min(best_peer, peer(&total));
      bytes_peer = total;
    }
  }
  // Rates are comparable only for equal work, so a mismatch fails the row even when it has no
  // goal. The sums are those of the last round.
  if (bytes_ours != bytes_peer) {
    printf("%s %s: read %lu bytes, the peer %lu\n", kind, c.name, bytes_ours,
           bytes_peer);
    return false;
  }
  const double mb = bytes_ours / 1e6;
  const double rate_ours = mb / best_ours;
  const double rate_peer = mb / best_peer;
  // Both rates share the same byte count, so this equals best_peer / best_ours: 2.0 ms against the
  // peer's 1.9 ms gives 0.95.
  const double ratio = rate_ours / rate_peer;
  const bool met = (goal <= 0) || (ratio >= goal);
  char goal_text[32];
  if (goal > 0)
    snprintf(goal_text, sizeof(goal_text), ">= %.2f", goal);
  else
    snprintf(goal_text, sizeof(goal_text), "none");
  printf("%-6s %-12s %12.1f %12.1f %7.3f  %-8s %s\n", kind, c.name, rate_ours,
         rate_peer, ratio, goal_text, met ? "ok" : "MISSED");
  return met;
}

}  // anonymous namespace

int main(int argc, char **argv) {
  const unsigned rounds = (argc > 1) ? strtoul(argv[1], NULL, 10) : 25;
  const char *scratch = getenv("KELVO_TEST_SCRATCH");
  const std::string dir =
      CreateTempDir(std::string(scratch ? scratch : "/tmp") + "/bench_cache");
  if (dir.empty()) {
    fprintf(stderr, "cannot create a scratch directory\n");
    return 1;
  }

  const Case cases[] = {{"1000 x 4KiB", 1000, 4096},
                        {"100 x 1MiB", 100, 1024 * 1024}};
  PosixCacheManager *posix =
      PosixCacheManager::Create(dir + "/cache", false,
                                PosixCacheManager::kRenameNormal, true);
  // Declared before the RAM cache, which is handed a pointer to it, and therefore destroyed after
  // it.
  perf::Statistics statistics;
  RamCacheManager ram(256 * 1024 * 1024, 2048, MemoryKvStore::kMallocLibc,
                      perf::StatisticsTemplate("ram", &statistics));
  if (posix == NULL) {
    fprintf(stderr, "cannot create the cache in %s\n", dir.c_str());
    return 1;
  }

  std::vector<unsigned char> buf(kPiece);
  bool all_met = true;
  printf("%-6s %-12s %12s %12s %7s  %-8s\n", "cache", "objects", "ours MB/s",
         "peer MB/s", "ratio", "goal");
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const Case &c = cases[i];
    // The tags 1 and 2 keep the two cases apart, because both caches still hold the first case's
    // objects during the second.
    const std::vector<shash::Any> ids = MakeIds(c.count, i + 1);
    const std::vector<unsigned char> data = MakeData(c.size);
    std::vector<std::string> paths;
    MemMap map;
    for (unsigned j = 0; j < ids.size(); ++j) {
      const CacheManager::LabeledObject object(ids[j]);
      map[ids[j]] = data;
      if (!posix->CommitFromMem(object, &data[0], data.size()) ||
          !ram.CommitFromMem(object, &data[0], data.size())) {
        fprintf(stderr, "cannot store the objects of %s\n", c.name);
        return 1;
      }
      // The peer opens the very files that the POSIX cache has just committed.
      paths.push_back(dir + "/cache/" + ids[j].MakePathWithoutSuffix());
    }

    // Compare stands on the right of &=, so it runs and prints its row even after an earlier miss.
    all_met &= Compare(
        "posix", c, rounds, 0.9,
        [&](uint64_t *t) { return TimeCache(posix, ids, &buf[0], t); },
        [&](uint64_t *t) { return TimeFiles(paths, &buf[0], t); });
    // Only the 1 MiB case has a goal for the RAM cache; a goal of 0 makes the row informative.
    all_met &= Compare(
        "ram", c, rounds, (c.size >= 1024 * 1024) ? 0.9 : 0,
        [&](uint64_t *t) { return TimeCache(&ram, ids, &buf[0], t); },
        [&](uint64_t *t) { return TimeMap(map, ids, &buf[0], t); });
  }

  delete posix;
  RemoveTree(dir);
  return all_met ? 0 : 1;
}
