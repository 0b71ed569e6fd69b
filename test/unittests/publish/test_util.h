#ifndef TEST_UNITTESTS_PUBLISH_TEST_UTIL_H_
#define TEST_UNITTESTS_PUBLISH_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "kelvo/publish/except.h"
#include "kelvo/publish/settings.h"

namespace publish {

// Restores an environment variable (or its absence).
class EnvGuard {
 public:
  explicit EnvGuard(const std::string &name) : name_(name) {
    const char *value = getenv(name.c_str());
    was_set_ = (value != NULL);
    if (was_set_) value_ = value;
  }
  ~EnvGuard() {
    if (was_set_) {
      setenv(name_.c_str(), value_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  bool was_set_;
  std::string value_;
};

// Restores the process-wide system paths when it goes out of scope, so a
// test can point single entries elsewhere.
class SystemPathsGuard {
 public:
  SystemPathsGuard() : saved_(*GetSystemPaths()) {}
  ~SystemPathsGuard() { *GetSystemPaths() = saved_; }

 private:
  SystemPaths saved_;
};

// The message of the EPublish that f throws, "" when it throws nothing.
// Every refusal checked this way is of the unspecified kind.
template <typename F>
std::string RefusalOf(F f) {
  try {
    f();
  } catch (const EPublish &e) {
    EXPECT_EQ(EPublish::kFailUnspecified, e.failure()) << e.msg();
    return e.msg();
  }
  return "";
}

}  // namespace publish

#endif  // TEST_UNITTESTS_PUBLISH_TEST_UTIL_H_
