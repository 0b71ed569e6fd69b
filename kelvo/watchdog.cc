/*
 * Lets a separate process watch this one and report its crash with a stack trace. Create forks the
 * watchdog, which waits for messages on pipe_watchdog_; Spawn installs the crash handlers, starts
 * a listener thread and sends kSupervise with the dump path. On a crash, SendTrace writes
 * kProduceStacktrace and the crash data into the same pipe, and the watchdog runs gdb on the
 * process, kills it and logs the result. pipe_listener_ carries no data: its hang-up tells the
 * listener thread that the watchdog is gone. Both sides must keep to the same order and sizes of
 * messages.
 */
#include "kelvo/watchdog.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

#ifndef KELVO_VERSION
#define KELVO_VERSION "0.1.0"
#endif

namespace {

// Spawn points these at SendTrace in the supervisee; the destructor sets them back to the default
// action.
const int g_crash_signals[] = {SIGQUIT, SIGILL, SIGABRT, SIGFPE,
                               SIGSEGV, SIGBUS, SIGPIPE, SIGXFSZ};
// The watchdog process notes these and carries on. SIGPIPE isn't among them because
// WaitForSupervisee ignores it separately.
const int g_suppressed_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL, SIGABRT,
                                    SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,
                                    SIGUSR2, SIGTERM, SIGXCPU, SIGXFSZ};
const unsigned kNumCrashSignals =
    sizeof(g_crash_signals) / sizeof(g_crash_signals[0]);
const unsigned kNumSuppressedSignals =
    sizeof(g_suppressed_signals) / sizeof(g_suppressed_signals[0]);

// Flags travel as 4-byte integers whatever the size of the enum.
typedef int32_t FlagWire;

// A write that survives a reader that is gone: the SIGPIPE it raises is
// taken back instead of ending the process.
bool WriteNoSigpipe(int fd, const void *buf, size_t nbyte) {
  sigset_t sigpipe, old_mask;
  sigemptyset(&sigpipe);
  sigaddset(&sigpipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &sigpipe, &old_mask);
  const bool retval = SafeWrite(fd, buf, nbyte);
  if (!retval && errno == EPIPE) {
    const struct timespec no_wait = {0, 0};
    // While blocked, the signal stays pending for this thread; left there, it would be delivered
    // as soon as the old mask is restored.
    sigtimedwait(&sigpipe, NULL, &no_wait);
  }
  pthread_sigmask(SIG_SETMASK, &old_mask, NULL);
  return retval;
}

// Only async-signal-safe calls: used from the crash handler.
bool RawWrite(int fd, const void *buf, size_t nbyte) {
  const char *p = static_cast<const char *>(buf);
  while (nbyte > 0) {
    const ssize_t n = write(fd, p, nbyte);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write may take only part of the data; the loop goes on with the rest.
    p += n;
    nbyte -= n;
  }
  return true;
}

}  // anonymous namespace

// Set from Create until the end of the destructor. After the fork, the watchdog process has its
// own copy of the pointer and the object.
Watchdog *Watchdog::instance_ = NULL;

Watchdog *Watchdog::Create(FnOnCrash on_crash) {
  assert(instance_ == NULL);
  instance_ = new Watchdog(on_crash);
  // Returns in the supervisee only: the intermediate child and the watchdog both leave through
  // _exit.
  instance_->Fork();
  return instance_;
}

pid_t Watchdog::GetPid() {
  if (instance_ != NULL) return instance_->watchdog_pid_;
  return getpid();
}

Watchdog::Watchdog(FnOnCrash on_crash)
    : spawned_(false),
      exe_path_(platform_getexepath()),
      watchdog_pid_(0),
      on_crash_(on_crash),
      fd_give_up_(-1),
      give_up_wait_ms_(kGiveUpWaitMs) {
  // The value -1 marks the pipe as not yet opened; ReportSignalAndContinue and LogNotedSignals
  // test for it.
  pipe_signals_[0] = pipe_signals_[1] = -1;
  const int retval = platform_spinlock_init(&lock_handler_, 0);
  assert(retval == 0);
  (void)retval;
  memset(&sighandler_stack_, 0, sizeof(sighandler_stack_));
  memset(&thread_listener_, 0, sizeof(thread_listener_));
}

Watchdog::~Watchdog() {
  if (spawned_) {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = SIG_DFL;
    for (unsigned i = 0; i < kNumCrashSignals; ++i)
      sigaction(g_crash_signals[i], &sa, NULL);
    // Crash handlers run on this stack, so it is freed only after they are reset and the stack is
    // disabled. sigaltstack acts on the calling thread, so this has to be the thread that called
    // Spawn.
    stack_t disable;
    memset(&disable, 0, sizeof(disable));
    disable.ss_flags = SS_DISABLE;
    sigaltstack(&disable, NULL);
    free(sighandler_stack_.ss_sp);
    sighandler_stack_.ss_sp = NULL;
    if (fd_give_up_ >= 0) close(fd_give_up_);
    fd_give_up_ = -1;

    // The listener has to end before the watchdog is told to quit. Otherwise the watchdog's
    // orderly exit would hang up pipe_listener_, and the listener would abort the process.
    pipe_terminate_->Write<FlagWire>(ControlFlow::kQuit);
    pthread_join(thread_listener_, NULL);
    pipe_terminate_->Close();
  }

  const FlagWire quit = ControlFlow::kQuit;
  // With SIGPIPE at its default action, a plain write to a watchdog that has already ended would
  // end this process too.
  WriteNoSigpipe(pipe_watchdog_->GetWriteFd(), &quit, sizeof(quit));
  pipe_watchdog_->CloseWriteFd();
  pipe_listener_->CloseReadFd();

  platform_spinlock_destroy(&lock_handler_);
  instance_ = NULL;
}

void Watchdog::Fork() {
  // The fork below returns the PID of the intermediate child, so the watchdog has to send its own
  // PID through this pipe.
  Pipe<kPipeWatchdogPid> pipe_pid;
  pipe_watchdog_ = new Pipe<kPipeWatchdog>();
  pipe_listener_ = new Pipe<kPipeWatchdogSupervisor>();

  const pid_t pid = fork();
  if (pid < 0) PANIC(kLogMonitor, NULL);

  if (pid > 0) {
    // Supervisee
    pipe_watchdog_->CloseReadFd();
    // Each side closes the ends it doesn't use. If the supervisee kept this one, the listener
    // would see no hang-up when the watchdog dies; in the same way, the watchdog gives up the
    // write end of pipe_watchdog_ to see the supervisee's end.
    pipe_listener_->CloseWriteFd();
    pipe_pid.CloseWriteFd();
    int status;
    pid_t retval;
    do {
      retval = waitpid(pid, &status, 0);
    } while (retval < 0 && errno == EINTR);
    // The intermediate child exits with 1 when its own fork fails, and then there is no watchdog
    // to send a PID.
    if (retval != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      PANIC(kLogMonitor, NULL);
    pid_t watchdog_pid;
    ReadPipe(pipe_pid.GetReadFd(), &watchdog_pid, sizeof(watchdog_pid));
    watchdog_pid_ = watchdog_pid;
    pipe_pid.CloseReadFd();
    return;
  }

  // Intermediate child: a double fork re-parents the watchdog process.
  const pid_t watchdog = fork();
  if (watchdog < 0) _exit(1);
  if (watchdog > 0) _exit(0);

  // Watchdog process. Nothing may escape from here into the copy of the
  // supervisee's stack.
  try {
    pipe_watchdog_->CloseWriteFd();
    Daemonize();
    // Taken after Daemonize, so that the PID sent is that of the process that goes on to
    // supervise.
    const pid_t me = getpid();
    WritePipe(pipe_pid.GetWriteFd(), &me, sizeof(me));
    pipe_pid.Close();

    const std::string usyslog = GetLogMicroSyslog();
    // Logging is detached before CloseAllFildes, so that it doesn't go on with a descriptor closed
    // under it, and is set up again afterwards.
    SetLogMicroSyslog("");
    closelog();
    std::set<int> preserve;
    preserve.insert(0);
    preserve.insert(1);
    preserve.insert(2);
    // Besides the standard streams, only these two pipe ends are needed. pipe_signals_ is opened
    // later, in WaitForSupervisee, and so needs no entry here.
    preserve.insert(pipe_watchdog_->GetReadFd());
    preserve.insert(pipe_listener_->GetWriteFd());
    CloseAllFildes(preserve);
    if (!usyslog.empty()) SetLogMicroSyslog(usyslog);

    if (WaitForSupervisee()) Supervise();
    // Picks up notes that arrived after the last poll in ReadFromSupervisee.
    LogNotedSignals();
    pipe_watchdog_->CloseReadFd();
    pipe_listener_->CloseWriteFd();
  } catch (...) {
    _exit(1);
  }
  // exit() would run atexit handlers and flush stdio buffers that were copied from the supervisee.
  _exit(0);
}

// Sets up the watchdog's signal handling, then reads what Spawn sends: the flag, an 8-byte path
// length and the path. False means that supervision doesn't start, because of a quit, a closed
// pipe, a malformed message or a directory that can't be entered.
bool Watchdog::WaitForSupervisee() {
  // With SIGPIPE ignored, writing to a gdb that has already exited fails with EPIPE instead of
  // ending the watchdog.
  const sighandler_t rv_sig = signal(SIGPIPE, SIG_IGN);
  assert(rv_sig != SIG_ERR);
  (void)rv_sig;
  // Opened before the handlers that write to it are installed. Non-blocking, so that a full pipe
  // can't hold up the handler and an empty one can't hold up LogNotedSignals.
  if (pipe2(pipe_signals_, O_NONBLOCK | O_CLOEXEC) != 0)
    PANIC(kLogMonitor, NULL);
  SigactionMap sigactions;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = ReportSignalAndContinue;
  sa.sa_flags = SA_SIGINFO;
  sigfillset(&sa.sa_mask);
  for (unsigned i = 0; i < kNumSuppressedSignals; ++i)
    sigactions[g_suppressed_signals[i]] = sa;
  SetSignalHandlers(sigactions);

  FlagWire flag = ControlFlow::kUnknown;
  if (!ReadFromSupervisee(&flag, sizeof(flag))) return false;
  switch (flag) {
    case ControlFlow::kQuit:
      return false;
    case ControlFlow::kSupervise:
      break;
    default:
      LogEmergency("Internal error: invalid control flow");
      return false;
  }

  uint64_t path_size = 0;
  if (!ReadFromSupervisee(&path_size, sizeof(path_size))) return false;
  if (path_size > 0) {
    // Bounds the allocation below to 1 MiB, whatever length was received.
    if (path_size > 1024 * 1024) return false;
    std::vector<char> buf(path_size);
    if (!ReadFromSupervisee(buf.data(), path_size)) return false;
    const std::string path(buf.data(), path_size);
    // A bare name stays in the current directory, "/name" means the root.
    if (path.find('/') != std::string::npos) {
      std::string dir = GetParentPath(path);
      if (dir.empty()) dir = "/";
      if (chdir(dir.c_str()) != 0) {
        // crash_dump_path_ is still empty here, so this message goes to the log only.
        LogEmergency("Cannot change to crash dump directory: " + path);
        return false;
      }
    }
    // Only the file name is kept, relative to the directory just entered: "/var/crash/k.log" leads
    // to "/var/crash" as working directory and "k.log" as the name that LogEmergency opens.
    crash_dump_path_ = GetFileName(path);
  }
  return true;
}

void Watchdog::Supervise() {
  FlagWire flag = ControlFlow::kUnknown;
  // The pipe ends without a flag when the supervisee dies without running its crash handler, for
  // example through SIGKILL. The kQuit sent by the destructor tells an orderly end from that.
  if (!ReadFromSupervisee(&flag, sizeof(flag))) {
    LogEmergency("watchdog: unexpected termination (" + StringifyInt(flag) +
                 ")");
    if (on_crash_) on_crash_();
    return;
  }
  switch (flag) {
    case ControlFlow::kProduceStacktrace:
      LogEmergency(ReportStacktrace());
      // Runs in the watchdog process after the attempt to kill the supervisee. It sees memory as
      // copied at the fork, not the supervisee's state at the crash.
      if (on_crash_) on_crash_();
      break;
    case ControlFlow::kQuit:
      break;
    default:
      LogEmergency("watchdog: unexpected error");
      break;
  }
}

// Installs the given actions and returns the previous ones in the same form, so that the result
// can be passed back in to undo the change, as MainWatchdogListener does. A failing sigaction
// panics.
Watchdog::SigactionMap Watchdog::SetSignalHandlers(
    const SigactionMap &signal_handlers) {
  SigactionMap old_signal_handlers;
  for (SigactionMap::const_iterator i = signal_handlers.begin();
       i != signal_handlers.end(); ++i) {
    struct sigaction old_sa;
    memset(&old_sa, 0, sizeof(old_sa));
    if (sigaction(i->first, &i->second, &old_sa) != 0)
      PANIC(kLogMonitor, NULL);
    old_signal_handlers[i->first] = old_sa;
  }
  return old_signal_handlers;
}

void Watchdog::Spawn(const std::string &crash_dump_path) {
  // Under the Yama security module a process may have to name the tracer it accepts; this also
  // covers the tracer's descendants, such as the gdb it starts. A kernel without Yama answers
  // EINVAL, which needs no warning.
  if (prctl(PR_SET_PTRACER, watchdog_pid_, 0, 0, 0) != 0 && errno != EINVAL) {
    LogKelvo(kLogMonitor, kLogSyslogWarn,
             "failed to allow ptrace() for watchdog (PID: %d). "
             "Post crash stacktrace might not work",
             static_cast<int>(watchdog_pid_));
  }

  // Opened now: the crash handler can't open files.
  const std::string usyslog = GetLogMicroSyslog();
  if (!usyslog.empty())
    fd_give_up_ = open(usyslog.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);

  sighandler_stack_.ss_sp = smalloc(kSignalHandlerStacksize);
  sighandler_stack_.ss_size = kSignalHandlerStacksize;
  sighandler_stack_.ss_flags = 0;
  // A stack overflow leaves no room for a handler on the normal stack. The setting holds for the
  // calling thread only; other threads run the handler on their own stack unless they set up
  // another.
  if (sigaltstack(&sighandler_stack_, NULL) != 0)
    PANIC(kLogMonitor, NULL);

  SigactionMap signal_handlers;
  struct sigaction sa;
  memset(&sa, 0, sizeof(sa));
  sa.sa_sigaction = SendTrace;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigfillset(&sa.sa_mask);
  for (unsigned i = 0; i < kNumCrashSignals; ++i)
    signal_handlers[g_crash_signals[i]] = sa;
  old_signal_handlers_ = SetSignalHandlers(signal_handlers);

  pipe_terminate_ = new Pipe<kPipeThreadTerminator>();
  // The listener uses pipe_terminate_ and old_signal_handlers_, so both are ready before it
  // starts.
  const int retval =
      pthread_create(&thread_listener_, NULL, MainWatchdogListener, this);
  assert(retval == 0);
  (void)retval;

  pipe_watchdog_->Write<FlagWire>(ControlFlow::kSupervise);
  const uint64_t path_size = crash_dump_path.size();
  // The length is sent even when it is 0, because WaitForSupervisee always reads it after
  // kSupervise; 0 means no crash dump file.
  pipe_watchdog_->Write(path_size);
  if (path_size > 0)
    pipe_watchdog_->Write(crash_dump_path.data(), crash_dump_path.size());
  spawned_ = true;
}

void *Watchdog::MainWatchdogListener(void *data) {
  Watchdog *watchdog = static_cast<Watchdog *>(data);
  struct pollfd watch_fds[2];
  watch_fds[0].fd = watchdog->pipe_listener_->GetReadFd();
  watch_fds[0].events = 0;  // only errors and hang-ups are of interest
  watch_fds[0].revents = 0;
  watch_fds[1].fd = watchdog->pipe_terminate_->GetReadFd();
  watch_fds[1].events = POLLIN | POLLPRI;
  watch_fds[1].revents = 0;
  while (true) {
    if (poll(watch_fds, 2, -1) < 0) continue;
    // Checked before the watchdog's pipe, so that a requested shutdown wins when both have events.
    if (watch_fds[1].revents) break;
    if (watch_fds[0].revents) {
      // A panic can't travel out of a thread: stopping is the point.
      try {
        if ((watch_fds[0].revents & POLLERR) ||
            (watch_fds[0].revents & POLLHUP) ||
            (watch_fds[0].revents & POLLNVAL)) {
          LogKelvo(kLogMonitor, kLogSyslogErr,
                   "watchdog disappeared, disabling stack trace reporting "
                   "(revents: %d / %d|%d|%d)",
                   watch_fds[0].revents, POLLERR, POLLHUP, POLLNVAL);
          // An abort raises SIGABRT. With SendTrace still installed, that would ask a watchdog
          // that no longer exists for a stack trace.
          SetSignalHandlers(watchdog->old_signal_handlers_);
          PANIC(kLogMonitor, kLogStderr | kLogSyslogErr,
                "watchdog disappeared, aborting");
        }
        PANIC(kLogMonitor, NULL);
      } catch (...) {
        abort();
      }
    }
  }
  return NULL;
}

void Watchdog::SendTrace(int sig, siginfo_t * /* siginfo */,
                         void * /* context */) {
  Watchdog *watchdog = Me();
  const int saved_errno = errno;
  if (watchdog == NULL) _exit(1);

  // Only the first crashing thread reports; the others wait to be killed.
  if (platform_spinlock_trylock(&watchdog->lock_handler_) != 0) {
    while (true) {
      const struct timespec wait = {1, 0};
      nanosleep(&wait, NULL);
    }
  }

  SigactionMap::const_iterator old = watchdog->old_signal_handlers_.find(sig);
  if (old != watchdog->old_signal_handlers_.end())
    sigaction(SIGQUIT, &old->second, NULL);

  const FlagWire flag = ControlFlow::kProduceStacktrace;
  CrashData crash_data;
  crash_data.signal = sig;
  crash_data.sys_errno = saved_errno;
  crash_data.pid = getpid();
  const int fd = watchdog->pipe_watchdog_->GetWriteFd();
  // Supervise reads the flag first and ReportStacktrace the crash data after it. All signals that
  // can be blocked are blocked in this handler, so a vanished watchdog shows up as a failed write
  // and not as SIGPIPE.
  if (!RawWrite(fd, &flag, sizeof(flag)) ||
      !RawWrite(fd, &crash_data, sizeof(crash_data))) {
    _exit(1);
  }

  // The watchdog kills us once it has the stack traces.
  for (unsigned waited = 0; waited < watchdog->give_up_wait_ms_;
       waited += 100) {
    const struct timespec wait = {0, 100 * 1000 * 1000};
    nanosleep(&wait, NULL);
  }
  // The logger allocates and locks, which a signal handler must not: the
  // line is written as it is.
  static const char kGiveUp[] = "stack trace generation failed\n";
  // Spawn leaves fd_give_up_ at -1 when no micro syslog is set or it can't be opened; standard
  // error then takes the line.
  const int fd_log = (watchdog->fd_give_up_ >= 0) ? watchdog->fd_give_up_
                                                  : STDERR_FILENO;
  RawWrite(fd_log, kGiveUp, sizeof(kGiveUp) - 1);
  _exit(1);
}

// Only async-signal-safe work: the note goes into a pipe in one write (far
// below PIPE_BUF), or is dropped when the pipe is full.
void Watchdog::ReportSignalAndContinue(int sig, siginfo_t *siginfo,
                                       void * /* context */) {
  const int saved_errno = errno;
  Watchdog *watchdog = Me();
  if ((watchdog != NULL) && (watchdog->pipe_signals_[1] >= 0)) {
    SignalNote note;
    note.signal = sig;
    note.pid = static_cast<int32_t>(siginfo->si_pid);
    note.uid = static_cast<int32_t>(siginfo->si_uid);
    const ssize_t written =
        write(watchdog->pipe_signals_[1], &note, sizeof(note));
    (void)written;
  }
  // The interrupted code may be about to test errno, as ReadFromSupervisee does after poll and
  // read, and the write above may have changed it.
  errno = saved_errno;
}

// A bounded batch per call: signals that keep coming must not hold the
// watchdog in here.  Notes that find the pipe full are dropped.
void Watchdog::LogNotedSignals() {
  if (pipe_signals_[0] < 0) return;
  SignalNote notes[256];
  ssize_t n;
  do {
    n = read(pipe_signals_[0], notes, sizeof(notes));
  } while ((n < 0) && (errno == EINTR));
  // On an empty pipe n is -1, and the signed division gives 0, so nothing is logged. Without the
  // cast the division would be unsigned and the bound huge.
  for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof(SignalNote)); ++i) {
    LogKelvo(kLogMonitor, kLogSyslogErr,
             "watchdog: received unexpected signal %d from PID %d / UID %d",
             notes[i].signal, notes[i].pid, notes[i].uid);
  }
}

// Returns true only when all nbytes have arrived; an end of file or an error gives false, even
// after part of the data. Polling the signal pipe as well lets the notes be logged outside the
// handler during a long wait.
bool Watchdog::ReadFromSupervisee(void *buf, size_t nbytes) {
  const int fd = pipe_watchdog_->GetReadFd();
  char *dst = static_cast<char *>(buf);
  size_t total = 0;
  while (total < nbytes) {
    struct pollfd fds[2];
    fds[0].fd = fd;
    fds[0].events = POLLIN | POLLPRI;
    fds[0].revents = 0;
    fds[1].fd = pipe_signals_[0];
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) LogNotedSignals();
    // Data, an error or the supervisee's hang-up; the read below tells
    // which of them it is.
    if (fds[0].revents == 0) continue;
    const ssize_t n = read(fd, dst + total, nbytes - total);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of file: no process holds the write end open any longer.
    if (n == 0) return false;
    total += n;
  }
  return true;
}

std::string Watchdog::ReportStacktrace() {
  CrashData crash_data;
  if (!ReadFromSupervisee(&crash_data, sizeof(crash_data)))
    return "failed to read crash data (" + StringifyInt(errno) + ")";

  std::string debug = "--\n";
  debug += "Signal: " + StringifyInt(crash_data.signal);
  debug += ", errno: " + StringifyInt(crash_data.sys_errno);
  debug += ", version: " + std::string(KELVO_VERSION);
  debug += ", PID: " + StringifyInt(crash_data.pid) + "\n";
  debug += "Executable path: " + exe_path_ + "\n";
  debug += GenerateStackTrace(crash_data.pid);

  // The crashed process is still waiting in SendTrace, which keeps it alive for gdb; it may be
  // killed only after the trace is complete. ESRCH means that it is already gone, for instance
  // because its waiting time ran out.
  if (kill(crash_data.pid, SIGKILL) != 0) {
    debug += "Failed to kill kelvo client! (";
    switch (errno) {
      case ESRCH: debug += "no such process"; break;
      case EINVAL: debug += "invalid signal"; break;
      case EPERM: debug += "permission denied"; break;
      default: debug += "unknown error " + StringifyInt(errno);
    }
    debug += ")\n\n";
  }
  return debug;
}

std::string Watchdog::GenerateStackTrace(pid_t pid) {
  std::string result;
  const uid_t uid = geteuid();
  const gid_t gid = getegid();
  // Root is regained just for starting gdb, which needs the right to attach to the process. When
  // that fails, gdb is started with the current IDs.
  const bool regained = SwitchCredentials(0, getgid(), true);
  if (!regained)
    result += "failed to re-gain root permissions... still give it a try\n";

  int fd_stdin, fd_stdout, fd_stderr;
  std::vector<std::string> argv;
  argv.push_back("-p");
  argv.push_back(StringifyInt(pid));
  pid_t gdb_pid = 0;
  const bool retval = ExecuteBinary(&fd_stdin, &fd_stdout, &fd_stderr, "gdb",
                                    argv, false, &gdb_pid);
  assert(retval);
  (void)retval;
  // Nothing has to be undone when the switch failed, or when the effective IDs were already 0 and
  // getgid().
  if (regained && (uid != 0 || gid != getgid()))
    SwitchCredentials(uid, gid, true);

  // Discards the output up to the first prompt, so that the result holds only the answer to the
  // commands below.
  ReadUntilGdbPrompt(fd_stdout);

  const std::string commands = "thread apply all bt\nquit\n";
  // A short write doesn't set errno; clearing it keeps an old error number out of the message.
  errno = 0;
  const ssize_t nbytes = write(fd_stdin, commands.data(), commands.length());
  if (nbytes < 0 || static_cast<size_t>(nbytes) != commands.length()) {
    result += "failed to start gdb/lldb (" + StringifyInt(nbytes) +
              " bytes written, errno " + StringifyInt(errno) + ")\n";
    close(fd_stdin);
    close(fd_stdout);
    close(fd_stderr);
    return result;
  }

  // Collects the backtraces up to the next prompt, or to the end of the output if gdb closes it
  // first.
  result += ReadUntilGdbPrompt(fd_stdout) + "\n\n";

  // gdb may still be running with its stderr open, where a blocking read would hang. This way the
  // loop takes what is there and stops.
  Block2Nonblock(fd_stderr);
  std::string error_output;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd_stderr, buf, sizeof(buf))) > 0) error_output.append(buf, n);
  if (!error_output.empty())
    result += "\nError output:\n" + error_output + "\n";

  close(fd_stdin);
  close(fd_stdout);
  close(fd_stderr);

  bool exited = false;
  // Gives gdb about 15 seconds, checking once a second. ECHILD counts as exited, since there is no
  // child left to wait for.
  for (unsigned i = 0; i < 15 && !exited; ++i) {
    int status;
    const pid_t r = waitpid(gdb_pid, &status, WNOHANG);
    if (r == gdb_pid || (r < 0 && errno == ECHILD)) {
      exited = true;
      break;
    }
    sleep(1);
  }
  if (!exited) {
    result += "gdb did not exit as expected. sending SIGKILL... ";
    result += (kill(gdb_pid, SIGKILL) == 0) ? "okay\n" : "failed\n";
    int status;
    // After SIGKILL this waits for the end of gdb and reaps it, so that no zombie remains.
    waitpid(gdb_pid, &status, 0);
  }
  return result;
}

// Returns the text read, including the prompt if it was found; end of file or a read error ends it
// early. Reading single bytes leaves whatever follows the prompt in the pipe for the next call.
std::string Watchdog::ReadUntilGdbPrompt(int fd_pipe) {
  static const std::string kGdbPrompt = "\n(gdb) ";
  std::string result;
  char c;
  while (true) {
    const ssize_t n = read(fd_pipe, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    result.push_back(c);
    // Compares the last seven characters with the prompt. Its leading newline keeps "(gdb) " in
    // the middle of a line from matching.
    if (result.size() >= kGdbPrompt.size() &&
        result.compare(result.size() - kGdbPrompt.size(), kGdbPrompt.size(),
                       kGdbPrompt) == 0) {
      break;
    }
  }
  return result;
}

void Watchdog::LogEmergency(std::string msg) {
  if (!crash_dump_path_.empty()) {
    // Append mode keeps earlier reports in the file.
    FILE *fp = fopen(crash_dump_path_.c_str(), "a");
    if (fp != NULL) {
      const time_t now = time(NULL);
      char stamp[64];
      // ctime_r needs room for at least 26 bytes and ends its text with a newline, which closes
      // the entry in the file.
      msg += "\nTimestamp: " + std::string(ctime_r(&now, stamp));
      if (fwrite(msg.data(), 1, msg.length(), fp) != msg.length()) {
        msg += " (failed to report into crash dump file " + crash_dump_path_ +
               ")";
      } else {
        // Added after the write, so this note appears in the log but not in the file itself.
        msg += "\n Crash logged also on file: " + crash_dump_path_ + "\n";
      }
      fclose(fp);
    } else {
      msg += " (failed to open crash dump file " + crash_dump_path_ + ")";
    }
  }
  LogKelvo(kLogMonitor, kLogSyslogErr, "%s", msg.c_str());
}
