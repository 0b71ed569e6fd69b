#ifndef TEST_COMMON_LOG_CAPTURE_H_
#define TEST_COMMON_LOG_CAPTURE_H_

#include <pthread.h>

#include <string>
#include <vector>

#include "kelvo/util/logging.h"

// Takes every log message, of any thread, while it lives; one at a time.
class LogCapture {
 public:
  LogCapture() {
    Lock();
    Target() = &lines_;
    Unlock();
    SetAltLogFunc(Collect);
  }
  ~LogCapture() {
    SetAltLogFunc(NULL);
    Lock();
    Target() = NULL;
    Unlock();
  }

  bool Contains(const std::string &needle) const {
    Lock();
    bool found = false;
    for (unsigned i = 0; i < lines_.size() && !found; ++i)
      found = (lines_[i].find(needle) != std::string::npos);
    Unlock();
    return found;
  }

 private:
  static pthread_mutex_t *Mutex() {
    static pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    return &mutex;
  }
  static void Lock() { pthread_mutex_lock(Mutex()); }
  static void Unlock() { pthread_mutex_unlock(Mutex()); }
  static std::vector<std::string> *&Target() {
    static std::vector<std::string> *target = NULL;
    return target;
  }
  static void Collect(const LogSource /* source */, const int /* mask */,
                      const char *msg) {
    Lock();
    if (Target() != NULL) Target()->push_back(msg);
    Unlock();
  }

  std::vector<std::string> lines_;
};

#endif  // TEST_COMMON_LOG_CAPTURE_H_
