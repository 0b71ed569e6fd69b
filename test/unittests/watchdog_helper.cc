// A fresh process for the watchdog tests: the test runner's own watchdog
// must stay untouched, and a process has at most one.
//   watchdog_helper quit              prints the watchdog pid, then ends it
//   watchdog_helper signals           signals the watchdog, prints whether
//                                     it still runs
//   watchdog_helper crash <dump>      arms the watchdog and crashes
//   watchdog_helper crash2 <dump>     the same, in two threads at once
//   watchdog_helper wait <dump>       arms the watchdog and waits

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/watchdog.h"

namespace {

pthread_barrier_t g_barrier;

void Crash() {
  volatile int *null_ptr = NULL;
  *null_ptr = 1;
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

}  // anonymous namespace

int main(int argc, char **argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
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
    // Create returns before the watchdog has its handlers in place.
    if (!WaitForHandler(watchdog_pid, SIGTERM)) {
      printf("no handler\n");
      delete watchdog;
      return 5;
    }
    kill(watchdog_pid, SIGTERM);
    kill(watchdog_pid, SIGINT);
    usleep(300 * 1000);
    char state = '?';
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(watchdog_pid));
    FILE *f = fopen(path, "r");
    if (f != NULL) {
      char buf[512];
      const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
      buf[n] = '\0';
      fclose(f);
      const char *end = strrchr(buf, ')');
      if (end != NULL && end[1] == ' ') state = end[2];
    }
    printf("%c\n", state);
    delete watchdog;
    return 0;
  }
  if (argc < 3) return 2;
  watchdog->Spawn(argv[2]);
  if (mode == "crash") {
    Crash();
  } else if (mode == "crash2") {
    pthread_barrier_init(&g_barrier, NULL, 2);
    pthread_t thread;
    pthread_create(&thread, NULL, MainCrash, NULL);
    pthread_barrier_wait(&g_barrier);
    Crash();
  } else if (mode == "wait") {
    sleep(60);
  }
  return 4;
}
