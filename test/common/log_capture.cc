/*
 * Redirects the program's log messages into one global vector of source and text pairs. The
 * constructor allocates the vector and installs Collect as the log function, and the destructor
 * undoes both. The query methods scan that vector under g_lock, because Collect may append to it
 * from another thread.
 */
#include "test/common/log_capture.h"

#include <pthread.h>

#include "kelvo/util/mutex.h"

namespace {

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::vector<std::pair<LogSource, std::string> > *g_messages = NULL;

void Collect(const LogSource source, const int /*mask*/, const char *msg) {
  MutexLockGuard guard(&g_lock);
  if (g_messages != NULL)
    g_messages->push_back(std::make_pair(source, std::string(msg)));
}

}  // anonymous namespace

LogCapture::LogCapture() {
  MutexLockGuard guard(&g_lock);
  g_messages = new std::vector<std::pair<LogSource, std::string> >();
  SetAltLogFunc(Collect);
}

LogCapture::~LogCapture() {
  // Collect is unhooked before the vector goes. A call that still waits for g_lock finds NULL
  // afterwards and drops its message.
  SetAltLogFunc(NULL);
  MutexLockGuard guard(&g_lock);
  delete g_messages;
  g_messages = NULL;
}

std::vector<std::string> LogCapture::Messages(LogSource source) const {
  MutexLockGuard guard(&g_lock);
  std::vector<std::string> result;
  for (unsigned i = 0; i < g_messages->size(); ++i) {
    if ((*g_messages)[i].first == source)
      result.push_back((*g_messages)[i].second);
  }
  return result;
}

bool LogCapture::Contains(LogSource source, const std::string &needle) const {
  // Messages locks g_lock itself, so this overload must not hold it: the mutex is not recursive.
  const std::vector<std::string> messages = Messages(source);
  for (unsigned i = 0; i < messages.size(); ++i) {
    if (messages[i].find(needle) != std::string::npos) return true;
  }
  return false;
}

bool LogCapture::Contains(const std::string &needle) const {
  MutexLockGuard guard(&g_lock);
  for (unsigned i = 0; i < g_messages->size(); ++i) {
    if ((*g_messages)[i].second.find(needle) != std::string::npos) return true;
  }
  return false;
}
