#include "kelvo/util/logging.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

namespace {

const unsigned kLogBufferSize = 10;
const unsigned kDefaultMicroSyslogMaxSize = 500 * 1024;
const unsigned kNumCustomFiles = 3;
const int kLogLevelMask =
    kLogLevel0 | kLogNormal | kLogInform | kLogVerbose | kLogNone;

const char *kSourceNames[] = {
    "",           "cache",       "catalog",      "sql",
    "kelvo",      "hash",        "download",     "compress",
    "quota",      "talk",        "monitor",      "lru",
    "fuse",       "signature",   "fs_traversal", "catalog_traversal",
    "nfs_maps",   "publish",     "spooler",      "concurrency",
    "utility",    "glue_buffer", "history",      "unionfs",
    "pathspec",   "receiver",    "upload_s3",    "upload_gateway",
    "s3fanout",   "gc",          "dns",          "authz",
    "reflog",     "kvstore",     "telemetry",    "curl",
};

pthread_mutex_t lock_stdout = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t lock_buffer = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t lock_usyslog = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t lock_custom = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t lock_settings = PTHREAD_MUTEX_INITIALIZER;

void (*alt_log_func)(const LogSource, const int, const char *) = NULL;
std::deque<LogBufferEntry> *log_buffer = NULL;

int max_verbosity = kLogNormal;
int syslog_level = LOG_NOTICE;
int syslog_facility = LOG_USER;
bool syslog_show_pid = false;
// Heap strings: logging may run from static destructors of other objects.
std::string *syslog_prefix = NULL;
std::string *debug_file = NULL;

std::string *usyslog_path = NULL;
int usyslog_fd = -1;
uint64_t usyslog_size = 0;
unsigned usyslog_max_size = kDefaultMicroSyslogMaxSize;

int custom_fds[kNumCustomFiles] = {-1, -1, -1};

// Misuse of the log facility ends the process: a throwing Panic could be
// caught and the messages would be silently lost.
[[noreturn]] void Die(const char *format, ...)
    __attribute__((format(printf, 1, 2)));
void Die(const char *format, ...) {
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  fputc('\n', stderr);
  fflush(stderr);
  abort();
}

bool WriteAll(int fd, const std::string &text) {
  size_t pos = 0;
  while (pos < text.size()) {
    const ssize_t n = write(fd, text.data() + pos, text.size() - pos);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    pos += n;
  }
  return true;
}

std::string Prefix() {
  pthread_mutex_lock(&lock_settings);
  std::string result;
  if (syslog_prefix != NULL && !syslog_prefix->empty())
    result = "(" + *syslog_prefix + ") ";
  pthread_mutex_unlock(&lock_settings);
  return result;
}

// A time-stamped line for our own log files.
std::string FileLine(const char *msg) {
  char stamp[64];
  const time_t now = time(NULL);
  struct tm tm_now;
  localtime_r(&now, &tm_now);
  strftime(stamp, sizeof(stamp), "%b %d %H:%M:%S", &tm_now);
  return std::string(stamp) + " " + Prefix() + msg + "\n";
}

void Buffer(LogSource source, int mask, const char *msg) {
  if (mask & kLogSensitive) return;
  pthread_mutex_lock(&lock_buffer);
  if (log_buffer == NULL) log_buffer = new std::deque<LogBufferEntry>();
  log_buffer->push_front(LogBufferEntry(source, mask, msg));
  while (log_buffer->size() > kLogBufferSize) log_buffer->pop_back();
  pthread_mutex_unlock(&lock_buffer);
}

void WriteStream(FILE *stream, LogSource source, int mask, const char *msg) {
  pthread_mutex_lock(&lock_stdout);
  if ((mask & kLogShowSource) && source > 0 &&
      static_cast<unsigned>(source) <
          sizeof(kSourceNames) / sizeof(kSourceNames[0])) {
    fprintf(stream, "[%s] ", kSourceNames[source]);
  }
  fputs(msg, stream);
  if (!(mask & kLogNoLinebreak)) fputc('\n', stream);
  fflush(stream);
  pthread_mutex_unlock(&lock_stdout);
}

void CloseMicroSyslog() {
  if (usyslog_fd >= 0) close(usyslog_fd);
  usyslog_fd = -1;
  usyslog_size = 0;
  delete usyslog_path;
  usyslog_path = NULL;
}

// Rotation keeps exactly one predecessor, "<path>.1". Rotating before a
// write keeps every file within the size limit.
void WriteMicroSyslog(const char *msg) {
  const std::string line = FileLine(msg);
  pthread_mutex_lock(&lock_usyslog);
  if (usyslog_fd >= 0) {
    if (usyslog_size > 0 && usyslog_size + line.size() > usyslog_max_size) {
      const std::string rotated = *usyslog_path + ".1";
      close(usyslog_fd);
      usyslog_fd = -1;
      if (rename(usyslog_path->c_str(), rotated.c_str()) == 0) {
        usyslog_fd = open(usyslog_path->c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0600);
      } else {
        // Keep logging into the full file rather than losing messages.
        usyslog_fd = open(usyslog_path->c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      }
      usyslog_size = 0;
      if (usyslog_fd >= 0) {
        struct stat info;
        if (fstat(usyslog_fd, &info) == 0) usyslog_size = info.st_size;
      }
    }
    if (usyslog_fd >= 0 && WriteAll(usyslog_fd, line))
      usyslog_size += line.size();
  }
  pthread_mutex_unlock(&lock_usyslog);
}

bool MicroSyslogActive() {
  pthread_mutex_lock(&lock_usyslog);
  const bool result = (usyslog_fd >= 0);
  pthread_mutex_unlock(&lock_usyslog);
  return result;
}

void WriteCustom(unsigned id, const char *msg) {
  const std::string line = FileLine(msg);
  pthread_mutex_lock(&lock_custom);
  if (custom_fds[id] < 0) {
    pthread_mutex_unlock(&lock_custom);
    Die("log message to custom channel %u without a log file: %s", id, msg);
  }
  WriteAll(custom_fds[id], line);
  pthread_mutex_unlock(&lock_custom);
}

void WriteSyslog(int mask, const char *msg) {
  if (MicroSyslogActive()) {
    WriteMicroSyslog(msg);
    return;
  }
  pthread_mutex_lock(&lock_settings);
  int level = syslog_level;
  const int facility = syslog_facility;
  pthread_mutex_unlock(&lock_settings);
  if (mask & kLogSyslogWarn) level = LOG_WARNING;
  if (mask & kLogSyslogErr) level = LOG_ERR;
  const std::string prefix = Prefix();
  syslog(facility | level, "%s%s", prefix.c_str(), msg);
}

}  // anonymous namespace

void LogKelvo(const LogSource source, const int mask, const char *format,
              ...) {
  // Debug output is compiled out of this build.
  if (mask == kLogDebug) return;

  char *msg = NULL;
  va_list args;
  va_start(args, format);
  if (vasprintf(&msg, format, args) < 0) msg = NULL;
  va_end(args);
  if (msg == NULL) return;

  Buffer(source, mask, msg);

  if (alt_log_func != NULL) {
    alt_log_func(source, mask, msg);
    free(msg);
    return;
  }

  int level = mask & kLogLevelMask;
  if (level == 0) level = kLogNormal;
  if (level <= max_verbosity) {
    if (mask & kLogStdout) WriteStream(stdout, source, mask, msg);
    if (mask & kLogStderr) WriteStream(stderr, source, mask, msg);
  }
  if (mask & (kLogSyslog | kLogSyslogWarn | kLogSyslogErr))
    WriteSyslog(mask, msg);
  for (unsigned i = 0; i < kNumCustomFiles; ++i) {
    if (mask & (kLogCustom0 << i)) WriteCustom(i, msg);
  }
  free(msg);
}

void SetAltLogFunc(void (*fn)(const LogSource source, const int mask,
                              const char *msg)) {
  alt_log_func = fn;
}

// Levels as configured: 1 debug, 2 info, anything else notice.
void SetLogSyslogLevel(const int level) {
  int priority;
  switch (level) {
    case 1: priority = LOG_DEBUG; break;
    case 2: priority = LOG_INFO; break;
    default: priority = LOG_NOTICE; break;
  }
  pthread_mutex_lock(&lock_settings);
  syslog_level = priority;
  pthread_mutex_unlock(&lock_settings);
}

int GetLogSyslogLevel() {
  pthread_mutex_lock(&lock_settings);
  const int priority = syslog_level;
  pthread_mutex_unlock(&lock_settings);
  switch (priority) {
    case LOG_DEBUG: return 1;
    case LOG_INFO: return 2;
    default: return 3;
  }
}

// Facilities as configured: 0 to 7 are local0 to local7, else user.
void SetLogSyslogFacility(const int facility) {
  static const int kLocal[] = {LOG_LOCAL0, LOG_LOCAL1, LOG_LOCAL2,
                               LOG_LOCAL3, LOG_LOCAL4, LOG_LOCAL5,
                               LOG_LOCAL6, LOG_LOCAL7};
  pthread_mutex_lock(&lock_settings);
  syslog_facility =
      (facility >= 0 && facility <= 7) ? kLocal[facility] : LOG_USER;
  pthread_mutex_unlock(&lock_settings);
}

int GetLogSyslogFacility() {
  pthread_mutex_lock(&lock_settings);
  const int facility = syslog_facility;
  pthread_mutex_unlock(&lock_settings);
  for (int i = 0; i <= 7; ++i) {
    if (facility == LOG_LOCAL0 + (i << 3)) return i;
  }
  return -1;
}

void SetLogSyslogPrefix(const std::string &prefix) {
  pthread_mutex_lock(&lock_settings);
  delete syslog_prefix;
  syslog_prefix = prefix.empty() ? NULL : new std::string(prefix);
  pthread_mutex_unlock(&lock_settings);
}

void SetLogSyslogShowPID(bool flag) {
  pthread_mutex_lock(&lock_settings);
  syslog_show_pid = flag;
  const int facility = syslog_facility;
  pthread_mutex_unlock(&lock_settings);
  openlog(NULL, flag ? LOG_PID : 0, facility);
}

void SetLogVerbosity(const int max_level) {
  max_verbosity = max_level;
}

void SetLogMicroSyslog(const std::string &filename) {
  pthread_mutex_lock(&lock_usyslog);
  CloseMicroSyslog();
  if (filename.empty()) {
    pthread_mutex_unlock(&lock_usyslog);
    return;
  }
  const int fd =
      open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Die("could not open micro syslog %s (errno %d)", filename.c_str(), errno);
  }
  // The rotation file exists from the start, so readers always find both.
  const std::string rotated = filename + ".1";
  const int fd_rotated =
      open(rotated.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_rotated < 0) {
    Die("could not create micro syslog %s (errno %d)", rotated.c_str(),
        errno);
  }
  close(fd_rotated);
  struct stat info;
  usyslog_size = (fstat(fd, &info) == 0) ? info.st_size : 0;
  usyslog_fd = fd;
  usyslog_path = new std::string(filename);
  pthread_mutex_unlock(&lock_usyslog);
}

std::string GetLogMicroSyslog() {
  pthread_mutex_lock(&lock_usyslog);
  const std::string result = (usyslog_path != NULL) ? *usyslog_path : "";
  pthread_mutex_unlock(&lock_usyslog);
  return result;
}

void SetLogMicroSyslogMaxSize(unsigned bytes) {
  pthread_mutex_lock(&lock_usyslog);
  usyslog_max_size = bytes;
  pthread_mutex_unlock(&lock_usyslog);
}

void SetLogCustomFile(unsigned id, const std::string &filename) {
  if (id >= kNumCustomFiles) {
    Die("invalid custom log file id %u (valid: 0 to %u)", id,
        kNumCustomFiles - 1);
  }
  pthread_mutex_lock(&lock_custom);
  if (custom_fds[id] >= 0) close(custom_fds[id]);
  custom_fds[id] = -1;
  if (filename.empty()) {
    pthread_mutex_unlock(&lock_custom);
    return;
  }
  const int fd =
      open(filename.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Die("could not open custom log file %s (errno %d)", filename.c_str(),
        errno);
  }
  custom_fds[id] = fd;
  pthread_mutex_unlock(&lock_custom);
}

void SetLogDebugFile(const std::string &filename) {
  pthread_mutex_lock(&lock_settings);
  delete debug_file;
  debug_file = new std::string(filename);
  pthread_mutex_unlock(&lock_settings);
}

std::string GetLogDebugFile() {
  pthread_mutex_lock(&lock_settings);
  const std::string result = (debug_file != NULL) ? *debug_file : "";
  pthread_mutex_unlock(&lock_settings);
  return result;
}

std::vector<LogBufferEntry> GetLogBuffer() {
  pthread_mutex_lock(&lock_buffer);
  std::vector<LogBufferEntry> result;
  if (log_buffer != NULL)
    result.assign(log_buffer->begin(), log_buffer->end());
  pthread_mutex_unlock(&lock_buffer);
  return result;
}

void ClearLogBuffer() {
  pthread_mutex_lock(&lock_buffer);
  if (log_buffer != NULL) log_buffer->clear();
  pthread_mutex_unlock(&lock_buffer);
}

void LogShutdown() {
  pthread_mutex_lock(&lock_usyslog);
  CloseMicroSyslog();
  pthread_mutex_unlock(&lock_usyslog);
  pthread_mutex_lock(&lock_custom);
  for (unsigned i = 0; i < kNumCustomFiles; ++i) {
    if (custom_fds[i] >= 0) close(custom_fds[i]);
    custom_fds[i] = -1;
  }
  pthread_mutex_unlock(&lock_custom);
  closelog();
}

void PrintError(const std::string &message) {
  LogKelvo(kLogKelvo, kLogStderr, "[ERROR] %s",
           message.c_str());
}

void PrintWarning(const std::string &message) {
  LogKelvo(kLogKelvo, kLogStderr, "[WARNING] %s", message.c_str());
}
