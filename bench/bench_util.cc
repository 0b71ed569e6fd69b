/*
 * Gives benchmarks a clock, a way to run other programs, and printed comparisons with a peer.
 * RunQuiet() goes through RunToFile(), which waits for the child, so the child's processor time
 * then counts in the caller's RUSAGE_CHILDREN.
 */
#include "bench/bench_util.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

extern char **environ;

namespace bench {

// The monotonic clock ignores changes of the system time; only differences between two calls mean
// anything.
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

// Only standard output is redirected. The result is the exit status, or -1 if the program could
// not be started or was ended by a signal.
int RunToFile(const std::vector<std::string> &argv,
              const std::string &output) {
  std::vector<char *> args;
  for (unsigned i = 0; i < argv.size(); ++i)
    args.push_back(const_cast<char *>(argv[i].c_str()));
  args.push_back(NULL);
  pid_t pid;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  int retval = posix_spawnp(&pid, args[0], &actions, NULL, &args[0], environ);
  posix_spawn_file_actions_destroy(&actions);
  if (retval != 0) return -1;
  int status;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunQuiet(const std::vector<std::string> &argv) {
  return RunToFile(argv, "/dev/null");
}

// Needs at least one value. An even count yields the upper middle one: 1, 2, 3, 4 gives 3.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void PrintLoad(const char *when) {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) < 3) return;
  printf("load average %s: %.2f %.2f %.2f\n", when, load[0], load[1],
         load[2]);
  fflush(stdout);
}

void Report(const std::string &name, double ours, double peer,
            const char *unit, double goal, bool *ok) {
  const double ratio = ours / peer;
  const bool met = ratio >= goal;
  printf("%-34s ours %9.1f %-5s  peer %9.1f %-5s  ours/peer %.2f (goal %.2f) %s\n",
         name.c_str(), ours, unit, peer, unit, ratio, goal,
         met ? "ok" : "MISSED");
  fflush(stdout);
  // Never set to true here, so one flag can collect several reports; the caller starts it as true.
  if (!met) *ok = false;
}

}  // namespace bench
