// A fresh process for the watchdog tests: the test runner's own watchdog
// must stay untouched, and a process has at most one.
//   watchdog_helper quit              prints the watchdog pid, then ends it
//   watchdog_helper signals <log> [<dump>]
//                                     arms the watchdog when a dump is
//                                     named, prints the watchdog pid once
//                                     it handles signals (and supervises),
//                                     then ends it when standard input ends
//   watchdog_helper storm <dump> <log>
//                                     arms the watchdog, starts a process
//                                     that keeps signalling it, prints both
//                                     pids and crashes
//   watchdog_helper giveup <dump> <log>
//                                     arms the watchdog, stops it (SIGSTOP)
//                                     so that it never reports, prints its
//                                     pid and crashes; the crash handler
//                                     gives up after half a second
//   watchdog_helper crash <dump>      arms the watchdog and crashes
//   watchdog_helper crash2 <dump>     the same, in two threads at once
//   watchdog_helper wait <dump>       arms the watchdog and waits

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/util/logging.h"
#include "kelvo/watchdog.h"

namespace {

pthread_barrier_t g_barrier;

// A segmentation fault of the calling thread. A store through a null
// pointer would be undefined behaviour, which the undefined behaviour
// sanitizer reports and ends the process for before any signal; this way
// the watchdog's handler gets the signal in every build. Neither inlined
// nor left by a tail call: the report must show this function.
__attribute__((noinline)) void Crash() {
  if (pthread_kill(pthread_self(), SIGSEGV) != 0) abort();
}

// Idle threads that make the crash report long: a backtrace of each.
void *MainIdle(void *) {
  while (true) pause();
  return NULL;
}

void *MainCrash(void *) {
  pthread_barrier_wait(&g_barrier);
  Crash();
  return NULL;
}

// Polls the caught-signals mask of the process; a loaded machine may need a
// while before the watchdog has closed its descriptors and set its handlers.
bool WaitForHandler(pid_t pid, int sig) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
  for (unsigned i = 0; i < 6000; ++i) {
    FILE *f = fopen(path, "r");
    if (f == NULL) return false;
    char line[256];
    unsigned long long caught = 0;
    while (fgets(line, sizeof(line), f) != NULL) {
      if (strncmp(line, "SigCgt:", 7) == 0) caught = strtoull(line + 7, NULL, 16);
    }
    fclose(f);
    if (caught & (1ULL << (sig - 1))) return true;
    usleep(10 * 1000);
  }
  return false;
}

// Waits until the watchdog process has changed into the directory of the
// crash dump, the last step before it supervises.
bool WaitForDumpDirectory(pid_t pid, const std::string &dump) {
  char dir[PATH_MAX];
  const std::string parent = dump.substr(0, dump.rfind('/'));
  if (realpath(parent.c_str(), dir) == NULL) return false;
  char link[64];
  snprintf(link, sizeof(link), "/proc/%d/cwd", static_cast<int>(pid));
  for (unsigned i = 0; i < 6000; ++i) {
    char cwd[PATH_MAX];
    const ssize_t n = readlink(link, cwd, sizeof(cwd) - 1);
    if (n < 0) return false;
    cwd[n] = '\0';
    if (strcmp(cwd, dir) == 0) return true;
    usleep(10 * 1000);
  }
  return false;
}

// Until the process has stopped on a signal, for at most a minute.
bool WaitForStopped(pid_t pid) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  for (unsigned i = 0; i < 6000; ++i) {
    FILE *f = fopen(path, "r");
    if (f == NULL) return false;
    char line[512];
    const bool has_line = fgets(line, sizeof(line), f) != NULL;
    fclose(f);
    const char *end_comm = has_line ? strrchr(line, ')') : NULL;
    if ((end_comm != NULL) && (end_comm[1] == ' ') && (end_comm[2] == 'T'))
      return true;
    usleep(10 * 1000);
  }
  return false;
}

// Signals the watchdog over and over, as long as it exists, for at most
// 300 seconds. Its output goes nowhere, so that the reader of ours sees the
// end of it when we end.
void StormSignals(pid_t watchdog_pid) {
  const int null_fd = open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    dup2(null_fd, 1);
    dup2(null_fd, 2);
  }
  const int signals[] = {SIGUSR1, SIGUSR2, SIGHUP, SIGTERM, SIGINT};
  const time_t deadline = time(NULL) + 300;
  for (unsigned i = 0; time(NULL) < deadline; ++i) {
    if (kill(watchdog_pid, signals[i % 5]) != 0) break;
    // Often enough to come during any write of the watchdog's, seldom
    // enough to leave it the time for its work
    usleep(50);
  }
  _exit(0);
}

}  // anonymous namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  // The watchdog process logs into the same file
  if (mode == "signals" && argc >= 3) SetLogMicroSyslog(argv[2]);
  if (mode == "giveup" && argc >= 4) SetLogMicroSyslog(argv[3]);
  if (mode == "storm" && argc >= 4) {
    // Room for every signal line next to the report, without rotation
    SetLogMicroSyslogMaxSize(256 * 1024 * 1024);
    SetLogMicroSyslog(argv[3]);
  }
  Watchdog *watchdog = Watchdog::Create(NULL);
  if (watchdog == NULL) return 3;

  if (mode == "quit") {
    printf("%d %d\n", static_cast<int>(Watchdog::GetPid()),
           static_cast<int>(getpid()));
    delete watchdog;
    printf("%d\n", static_cast<int>(Watchdog::GetPid()));
    return 0;
  }
  if (mode == "signals") {
    const pid_t watchdog_pid = Watchdog::GetPid();
    if (argc >= 4) {
      watchdog->Spawn(argv[3]);
      if (!WaitForDumpDirectory(watchdog_pid, argv[3])) {
        printf("not supervising\n");
        delete watchdog;
        return 5;
      }
    }
    // Create returns before the watchdog has its handlers in place.
    if (!WaitForHandler(watchdog_pid, SIGTERM)) {
      printf("no handler\n");
      delete watchdog;
      return 5;
    }
    printf("%d\n", static_cast<int>(watchdog_pid));
    fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    delete watchdog;
    return 0;
  }
  if (argc < 3) return 2;
  if (mode == "giveup") watchdog->SetGiveUpWait(500);
  watchdog->Spawn(argv[2]);
  if (mode == "giveup") {
    // Named first: the test ends the stopped watchdog whatever happens.
    const pid_t watchdog_pid = Watchdog::GetPid();
    printf("%d\n", static_cast<int>(watchdog_pid));
    fflush(stdout);
    if ((kill(watchdog_pid, SIGSTOP) != 0) || !WaitForStopped(watchdog_pid))
      return 5;
    Crash();
  } else if (mode == "crash") {
    Crash();
  } else if (mode == "crash2") {
    pthread_barrier_init(&g_barrier, NULL, 2);
    pthread_t thread;
    pthread_create(&thread, NULL, MainCrash, NULL);
    pthread_barrier_wait(&g_barrier);
    Crash();
  } else if (mode == "storm") {
    const pid_t watchdog_pid = Watchdog::GetPid();
    if (!WaitForHandler(watchdog_pid, SIGUSR1)) return 5;
    const pid_t storm = fork();
    if (storm == 0) StormSignals(watchdog_pid);
    printf("%d %d\n", static_cast<int>(watchdog_pid), static_cast<int>(storm));
    fflush(stdout);
    if (storm < 0) return 6;
    for (unsigned i = 0; i < 32; ++i) {
      pthread_t idle;
      pthread_create(&idle, NULL, MainIdle, NULL);
    }
    usleep(200 * 1000);
    Crash();
  } else if (mode == "wait") {
    sleep(60);
  }
  return 4;
}
