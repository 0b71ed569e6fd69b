/*
 * Checks that Panic leaves by throwing std::runtime_error, with or without a message, and that the
 * exception text holds the place and the message.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "kelvo/util/exception.h"

TEST(T_Panic, Call) {
  EXPECT_THROW(Panic(kPanicCoordinates, kLogKelvo, kLogStderr, "unit test"),
               std::runtime_error);
  EXPECT_THROW(Panic(kPanicCoordinates, kLogKelvo, NULL), std::runtime_error);
}

// The exception carries where it was raised and the formatted message.
TEST(T_Panic, Message) {
  try {
    PANIC(kLogKelvo, kLogDebug, "value %d", 42);
    FAIL() << "PANIC returned";
  } catch (const std::runtime_error &e) {
    const std::string what = e.what();
    EXPECT_EQ(0U, what.find("PANIC: ")) << what;
    // The file name is matched literally, so renaming this source breaks the check.
    EXPECT_NE(std::string::npos, what.find("t_panic.cc : ")) << what;
    EXPECT_NE(std::string::npos, what.find("value 42")) << what;
  }
}
