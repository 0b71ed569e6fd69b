#ifndef KELVO_UTIL_EXCEPTION_H_
#define KELVO_UTIL_EXCEPTION_H_

#include <cassert>
#include <stdexcept>
#include <string>

#include "kelvo/util/logging.h"

class EKelvoException : public std::runtime_error {
 public:
  explicit EKelvoException(const std::string &what_arg)
      : std::runtime_error(what_arg) {}
};

#define KELVO_STRINGIFY_ARG(x) #x
#define KELVO_STRINGIFY_LINE(x) KELVO_STRINGIFY_ARG(x)
// The location text of a panic: "PANIC: ", the source file, " : ", the line.
#define kPanicCoordinates ("PANIC: " __FILE__ " : " KELVO_STRINGIFY_LINE(__LINE__))
#define PANIC(...) Panic(kPanicCoordinates, __VA_ARGS__)

// Never return. In our (test) builds they throw std::runtime_error so that
// callers and tests can observe the unrecoverable situation.
[[noreturn]] void Panic(const char *coordinates, const LogSource source,
                        const int mask, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
[[noreturn]] void Panic(const char *coordinates, const LogSource source,
                        const char *msg);

// Stops the program when the condition is zero; format and mask are kept for
// a build that logs instead.
static inline bool __attribute__((used))
AssertOrLog(int t, const LogSource, const int, const char *, ...) {
  assert(t);
  return true;
}

#endif  // KELVO_UTIL_EXCEPTION_H_
