/*
 * Checks that typed values and raw bytes pass through a Pipe unchanged, and that a closed peer is
 * reported. The fixture gives each test a new pipe. Writing and reading happen in the same thread,
 * so a test has to write first, and only as much as the pipe can buffer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <csignal>

#include <cstring>
#include <stdexcept>

#include "kelvo/util/pipe.h"

class T_Pipe : public ::testing::Test {
 protected:
  struct Foo {
    Foo() : integer(42), character('T'), floating_point(13.37) {}
    // The EXPECT lines name the field that differs; the result lets the caller fail as well.
    // Comparing the double exactly is fine, since its bytes are only carried over.
    bool Check(const Foo &other) const {
      EXPECT_EQ(integer, other.integer);
      EXPECT_EQ(character, other.character);
      EXPECT_EQ(floating_point, other.floating_point);
      return (integer == other.integer) && (character == other.character) &&
             (floating_point == other.floating_point);
    }
    int integer;
    char character;
    double floating_point;
  };

  struct TestEnum {
    enum MyEnum {
      kFirstChoice = 0,
      kSecondChoice,
      kThirdChoice,
      kNthChoice,
    };
  };

  void SetUp() {
    // F_GETFD fails on a descriptor that isn't open, so this tests each end without moving data.
    ASSERT_GE(fcntl(pipe.GetReadFd(), F_GETFD), 0)
        << "Failed to create pipe (read end)";
    ASSERT_GE(fcntl(pipe.GetWriteFd(), F_GETFD), 0)
        << "Failed to create pipe (write end)";
  }
  void TearDown() { pipe.Close(); }

  Pipe<kPipeTest> pipe;
};

TEST_F(T_Pipe, Create) {
  EXPECT_NE(pipe.GetReadFd(), pipe.GetWriteFd());
}

TEST_F(T_Pipe, WriteTemplate) {
  const int integer = 100;
  Foo foobar;
  const char character = 'a';
  EXPECT_TRUE(pipe.Write(integer));
  EXPECT_TRUE(pipe.Write(character));
  EXPECT_TRUE(pipe.Write(foobar));
  EXPECT_TRUE(pipe.Write(&foobar));
}

TEST_F(T_Pipe, ReadTemplate) {
  const int integer = 100;
  const char character = 'a';
  Foo foobar;
  const TestEnum::MyEnum optional = TestEnum::kThirdChoice;
  EXPECT_TRUE(pipe.Write(integer));
  EXPECT_TRUE(pipe.Write(character));
  EXPECT_TRUE(pipe.Write(foobar));
  EXPECT_TRUE(pipe.Write(optional));

  int res_integer;
  char res_character;
  Foo res_foobar;
  // The constructor already sets the values that are sent; without clearing them, a read that did
  // nothing would pass.
  res_foobar.integer = 0;
  res_foobar.floating_point = 0.0;
  TestEnum::MyEnum res_optional;
  // Reads must follow the order of the writes, as a pipe keeps no types or boundaries.
  EXPECT_TRUE(pipe.TryRead(&res_integer));
  EXPECT_TRUE(pipe.TryRead(&res_character));
  EXPECT_TRUE(pipe.TryRead(&res_foobar));
  EXPECT_TRUE(pipe.TryRead(&res_optional));
  EXPECT_EQ(integer, res_integer) << "Failed to retrieve integer";
  EXPECT_EQ(character, res_character) << "Failed to retrieve character";
  EXPECT_TRUE(foobar.Check(res_foobar)) << "Failed to retrieve structure";
  EXPECT_EQ(optional, res_optional) << "Failed to retrieve enum value";

  // With the writer gone, the reader sees end of file: TryRead says so,
  // Read stops with a panic.
  pipe.CloseWriteFd();
  EXPECT_FALSE(pipe.TryRead(&res_integer));
  char buffer[8];
  EXPECT_THROW(pipe.Read(buffer, sizeof(buffer)), std::runtime_error);
}

TEST_F(T_Pipe, WriteRaw) {
  const char *text = "This is just POD...";
  // 19 characters and the terminating zero.
  EXPECT_TRUE(pipe.Write(text, 20));
}

TEST_F(T_Pipe, ReadRaw) {
  const char *text = "This is just POD...";
  EXPECT_TRUE(pipe.Write(text, 20));
  char buffer[100];
  EXPECT_TRUE(pipe.Read(buffer, 20));
  EXPECT_EQ(0, strncmp(buffer, text, 20)) << "Data did not match";

  // A write to a pipe nobody reads is a panic, not a silent loss.
  pipe.CloseReadFd();
  // By default SIGPIPE would kill the process before the write could return an error. The handler
  // is process-wide, hence it is restored below.
  const sighandler_t previous = signal(SIGPIPE, SIG_IGN);
  EXPECT_THROW(pipe.Write(text, 20), std::runtime_error);
  signal(SIGPIPE, previous);
}
