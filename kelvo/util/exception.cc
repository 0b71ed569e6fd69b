/*
 * Turns an unrecoverable error into one text, logs it and throws it as std::runtime_error. One
 * form builds its message printf-style and logs to the given mask; the other takes the message as
 * is and logs to stderr and syslog.
 */
#include "kelvo/util/exception.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Compose(const char *coordinates, const char *msg) {
  std::string text = (coordinates != NULL) ? coordinates : "PANIC";
  text += "\n";
  if (msg != NULL) text += msg;
  return text;
}

}  // anonymous namespace

void Panic(const char *coordinates, const LogSource source, const int mask,
           const char *format, ...) {
  char *msg = NULL;
  if (format != NULL) {
    va_list args;
    va_start(args, format);
    // On failure the content of msg is undefined; NULL makes Compose leave it out and free() do
    // nothing.
    if (vasprintf(&msg, format, args) < 0) msg = NULL;
    va_end(args);
  }
  const std::string text = Compose(coordinates, msg);
  free(msg);
  // Passed as an argument, since the text may contain percent signs.
  LogKelvo(source, mask, "%s", text.c_str());
  throw std::runtime_error(text);
}

void Panic(const char *coordinates, const LogSource source, const char *msg) {
  const std::string text = Compose(coordinates, msg);
  LogKelvo(source, kLogStderr | kLogSyslogErr, "%s", text.c_str());
  throw std::runtime_error(text);
}
