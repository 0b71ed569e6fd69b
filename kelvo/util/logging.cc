#include "kelvo/util/logging.h"

#include <pthread.h>
#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>

namespace {

pthread_mutex_t lock_stdout = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t lock_buffer = PTHREAD_MUTEX_INITIALIZER;
void (*alt_log_func)(const LogSource, const int, const char *) = NULL;
std::deque<LogBufferEntry> *log_buffer = NULL;
const unsigned kLogBufferSize = 10;
int syslog_level = LOG_NOTICE;
int syslog_facility = LOG_USER;
std::string *syslog_prefix = NULL;

void Buffer(LogSource source, int mask, const char *msg) {
  if (mask & kLogSensitive) return;
  pthread_mutex_lock(&lock_buffer);
  if (log_buffer == NULL) log_buffer = new std::deque<LogBufferEntry>();
  log_buffer->push_front(LogBufferEntry(source, mask, msg));
  while (log_buffer->size() > kLogBufferSize) log_buffer->pop_back();
  pthread_mutex_unlock(&lock_buffer);
}

void WriteStream(FILE *stream, int mask, const char *msg) {
  pthread_mutex_lock(&lock_stdout);
  fputs(msg, stream);
  if (!(mask & kLogNoLinebreak)) fputc('\n', stream);
  fflush(stream);
  pthread_mutex_unlock(&lock_stdout);
}

}  // anonymous namespace

void LogKelvo(const LogSource source, const int mask, const char *format,
              ...) {
  // Debug output is compiled out of this build.
  if ((mask & ~kLogDebug) == 0) return;

  char *msg = NULL;
  va_list args;
  va_start(args, format);
  if (vasprintf(&msg, format, args) < 0) msg = NULL;
  va_end(args);
  if (msg == NULL) return;

  if (alt_log_func != NULL) {
    alt_log_func(source, mask, msg);
    free(msg);
    return;
  }
  if (mask & kLogStdout) WriteStream(stdout, mask, msg);
  if (mask & kLogStderr) WriteStream(stderr, mask, msg);
  if (mask & (kLogSyslog | kLogSyslogWarn | kLogSyslogErr)) {
    int level = syslog_level;
    if (mask & kLogSyslogWarn) level = LOG_WARNING;
    if (mask & kLogSyslogErr) level = LOG_ERR;
    if (syslog_prefix != NULL && !syslog_prefix->empty())
      syslog(syslog_facility | level, "(%s) %s", syslog_prefix->c_str(), msg);
    else
      syslog(syslog_facility | level, "%s", msg);
  }
  Buffer(source, mask, msg);
  free(msg);
}

void SetAltLogFunc(void (*fn)(const LogSource source, const int mask,
                              const char *msg)) {
  alt_log_func = fn;
}

void SetLogSyslogLevel(const int level) { syslog_level = level; }
int GetLogSyslogLevel() { return syslog_level; }
void SetLogSyslogFacility(const int facility) { syslog_facility = facility; }
int GetLogSyslogFacility() { return syslog_facility; }
void SetLogSyslogPrefix(const std::string &prefix) {
  delete syslog_prefix;
  syslog_prefix = new std::string(prefix);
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

void LogShutdown() {}
