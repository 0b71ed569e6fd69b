#include "bench/bench_util.h"

#include <stdlib.h>
#include <time.h>

#include <cstdio>

namespace bench {

double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

std::string ScratchRoot(const std::string &name) {
  const char *scratch = getenv("KELVO_TEST_SCRATCH");
  return std::string((scratch != NULL) ? scratch : "/tmp") + "/kelvo_bench_" +
         name;
}

void Report(const std::string &name, double ours, double peer,
            const char *unit, double goal, bool *ok) {
  const double ratio = ours / peer;
  const bool met = ratio >= goal;
  printf("%-34s ours %9.1f %-5s  peer %9.1f %-5s  ours/peer %.2f (goal %.2f) %s\n",
         name.c_str(), ours, unit, peer, unit, ratio, goal,
         met ? "ok" : "MISSED");
  fflush(stdout);
  if (!met) *ok = false;
}

}  // namespace bench
