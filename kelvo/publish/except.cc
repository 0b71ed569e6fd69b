#include "kelvo/publish/except.h"

#include <execinfo.h>
#include <cstdio>
#include <cstdlib>

namespace publish {

const unsigned EPublish::kMaxBacktrace;

EPublish::EPublish(const std::string &what, EFailures failure)
    : std::runtime_error(what + "\n\nStacktrace:\n" + GetStacktrace()),
      failure_(failure),
      msg_holder_(what) {}

EPublish::~EPublish() throw() {}

std::string EPublish::GetStacktrace() {
  void *addresses[kMaxBacktrace];
  const int size = backtrace(addresses, kMaxBacktrace);
  char **symbols = backtrace_symbols(addresses, size);
  std::string result;
  for (int i = 0; i < size; ++i) {
    if (symbols != NULL) {
      result += symbols[i];
    } else {
      // Without symbol translation (out of memory) the bare addresses still
      // let a reader resolve the frames offline.
      char buf[32];
      snprintf(buf, sizeof(buf), "[%p]", addresses[i]);
      result += buf;
    }
    result += "\n";
  }
  free(symbols);
  return result;
}

}  // namespace publish
