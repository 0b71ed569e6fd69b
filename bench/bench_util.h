#ifndef BENCH_BENCH_UTIL_H_
#define BENCH_BENCH_UTIL_H_

// What the benchmark programs share: a clock, the scratch folder, a thread
// runner and the line that compares ours with the peer.

#include <pthread.h>

#include <string>
#include <vector>

namespace bench {

// Seconds on the monotonic clock.
double Now();

// KELVO_TEST_SCRATCH (else /tmp) + "/kelvo_bench_" + name.
std::string ScratchRoot(const std::string &name);

// Prints "load average <when>: 1 5 15": the machine is shared, and a figure
// means little without the load it was taken at.
void PrintLoad(const char *when);

// Runs a program with its standard output sent to output (a path); its exit
// code or -1.
int RunToFile(const std::vector<std::string> &argv, const std::string &output);
// The same with the standard output sent to /dev/null.
int RunQuiet(const std::vector<std::string> &argv);

double Median(std::vector<double> values);

// Runs main once per job, each on its own thread, and returns the seconds
// until the last one ended.
template <typename JobT>
double RunThreads(std::vector<JobT> *jobs, void *(*main)(void *)) {
  std::vector<pthread_t> threads(jobs->size());
  const double start = Now();
  for (unsigned i = 0; i < jobs->size(); ++i)
    pthread_create(&threads[i], NULL, main, &(*jobs)[i]);
  for (unsigned i = 0; i < jobs->size(); ++i) pthread_join(threads[i], NULL);
  return Now() - start;
}

// Prints one case (rates of ours and of the peer, their ratio against the
// goal); a missed goal clears *ok.
void Report(const std::string &name, double ours, double peer,
            const char *unit, double goal, bool *ok);

}  // namespace bench

#endif  // BENCH_BENCH_UTIL_H_
