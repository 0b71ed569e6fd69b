/*
 * Checks that AssertOrLog returns true for a nonzero condition and dies on zero.
 */
#include <gtest/gtest.h>

#include "kelvo/util/exception.h"

TEST(T_AssertOrLog, Assert) {
  EXPECT_TRUE(AssertOrLog(1, kLogKelvo, kLogDebug, "%s", "not shown"));
  EXPECT_DEATH(AssertOrLog(0, kLogKelvo, kLogDebug, ""), "Assertion");
}
