#ifndef TEST_COMMON_LOG_CAPTURE_H_
#define TEST_COMMON_LOG_CAPTURE_H_

#include <string>
#include <utility>
#include <vector>

#include "kelvo/util/logging.h"

// Collects every log message, from any thread, while it lives; the normal
// log channels are silent meanwhile. One at a time.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();

  std::vector<std::string> Messages(LogSource source) const;
  bool Contains(LogSource source, const std::string &needle) const;
  // In the messages of any source.
  bool Contains(const std::string &needle) const;
};

#endif  // TEST_COMMON_LOG_CAPTURE_H_
