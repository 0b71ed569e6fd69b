#ifndef TEST_UNITTESTS_PUBLISH_TEST_UTIL_H_
#define TEST_UNITTESTS_PUBLISH_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "kelvo/publish/except.h"
#include "kelvo/publish/settings.h"

namespace publish {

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
