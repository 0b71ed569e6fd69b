#ifndef KELVO_WATCHDOG_H_
#define KELVO_WATCHDOG_H_

#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>

#include "kelvo/util/pipe.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

// Guards a process against dying silently on a fatal signal: a separate
// watchdog process attaches a debugger to the crashed process, collects
// the stack traces of all threads, kills it and writes a crash report.
class Watchdog : SingleCopy {
 public:
  typedef void (*FnOnCrash)(void);

  struct ControlFlow {
    enum Flags {
      kProduceStacktrace = 0,
      kQuit,
      kSupervise,
      kUnknown,
    };
  };

  struct CrashData {
    CrashData() : signal(0), sys_errno(0), pid(0) {}
    int32_t signal;
    int32_t sys_errno;
    int32_t pid;
  };

  static const unsigned kSignalHandlerStacksize = 2 * 1024 * 1024;
  static const unsigned kMaxBacktrace = 64;
  // How long a crashed process waits to be killed by its watchdog before it
  // gives up and ends itself.
  static const unsigned kGiveUpWaitMs = 30 * 1000;

  // Forks the watchdog process; at most one watchdog per process.
  static Watchdog *Create(FnOnCrash on_crash);
  // The watchdog process, or our own pid without a watchdog.
  static pid_t GetPid();
  ~Watchdog();
  // Installs the crash handlers. crash_dump_path (may be empty) collects
  // the reports.
  void Spawn(const std::string &crash_dump_path);
  // Shortens (or lengthens) the wait of kGiveUpWaitMs; before Spawn.
  void SetGiveUpWait(unsigned wait_ms) { give_up_wait_ms_ = wait_ms; }

 private:
  typedef std::map<int, struct sigaction> SigactionMap;

  // What the handler of an unexpected signal passes on to be logged.
  struct SignalNote {
    int32_t signal;
    int32_t pid;
    int32_t uid;
  };

  explicit Watchdog(FnOnCrash on_crash);
  static Watchdog *Me() { return instance_; }
  void Fork();
  bool WaitForSupervisee();
  void Supervise();
  static SigactionMap SetSignalHandlers(const SigactionMap &signal_handlers);
  static void *MainWatchdogListener(void *data);
  static void SendTrace(int sig, siginfo_t *siginfo, void *context);
  static void ReportSignalAndContinue(int sig, siginfo_t *siginfo,
                                      void *context);
  // In the watchdog process: reads exactly nbytes from the supervisee and
  // meanwhile logs the signals that arrived.
  bool ReadFromSupervisee(void *buf, size_t nbytes);
  void LogNotedSignals();
  std::string ReportStacktrace();
  std::string GenerateStackTrace(pid_t pid);
  static std::string ReadUntilGdbPrompt(int fd_pipe);
  void LogEmergency(std::string msg);

  static Watchdog *instance_;

  bool spawned_;
  std::string crash_dump_path_;
  std::string exe_path_;
  pid_t watchdog_pid_;
  UniquePtr<Pipe<kPipeWatchdog> > pipe_watchdog_;
  UniquePtr<Pipe<kPipeWatchdogSupervisor> > pipe_listener_;
  UniquePtr<Pipe<kPipeThreadTerminator> > pipe_terminate_;
  pthread_t thread_listener_;
  FnOnCrash on_crash_;
  platform_spinlock lock_handler_;
  stack_t sighandler_stack_;
  SigactionMap old_signal_handlers_;
  // In the supervisee: where the crash handler writes that it gave up
  // waiting for the watchdog, our private log file when there is one (the
  // system log can't be reached from a signal handler); -1 means standard
  // error.
  int fd_give_up_;
  unsigned give_up_wait_ms_;
  // In the watchdog process: the handler of unexpected signals writes a
  // SignalNote into this pipe (both ends non-blocking) and nothing else, so
  // that a signal that arrives while the watchdog allocates or logs cannot
  // deadlock it; the line is logged where the watchdog reads its pipe.
  int pipe_signals_[2];
};

#endif  // KELVO_WATCHDOG_H_
