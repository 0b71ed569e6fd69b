/*
 * Checks that an EPublish carries its failure kind, its message and a stack trace, and that what()
 * joins message and trace in a fixed layout. Helpers that are not inlined throw from known depths;
 * GetFrames takes what() apart again, so the tests can look at single frames, at the cut of long
 * traces and at copies.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelvo/publish/except.h"
#include "kelvo/util/string.h"

namespace publish {

namespace {

void __attribute__((noinline)) Throw(const std::string &msg,
                                     EPublish::EFailures failure) {
  throw EPublish(msg, failure);
}

// Recursion that the compiler cannot turn into a loop.
int __attribute__((noinline)) ThrowAtDepth(int depth) {
  // The deepest call throws, so a start depth of n leaves n + 1 frames of this function on the
  // stack.
  if (depth == 0) throw EPublish("deep");
  const int result = ThrowAtDepth(depth - 1);
  asm volatile("");
  return result + 1;
}

// The frame lines of what(), after the message and the trace header.
std::vector<std::string> GetFrames(const EPublish &e) {
  const std::string header = e.msg() + "\n\nStacktrace:\n";
  const std::string what = e.what();
  EXPECT_EQ(header, what.substr(0, header.size()));
  const std::string trace = what.substr(header.size());
  EXPECT_FALSE(trace.empty());
  // The index needs a trace that is not empty; the line end checked here also yields the empty
  // last piece removed below.
  EXPECT_EQ('\n', trace[trace.size() - 1]);
  std::vector<std::string> frames = SplitString(trace, '\n');
  frames.pop_back();  // behind the final line end
  return frames;
}

}  // anonymous namespace

TEST(T_EPublish, KindMessageAndTrace) {
  struct Case {
    std::string msg;
    EPublish::EFailures failure;
  } cases[] = {
    {"x", EPublish::kFailLeaseBusy},
    {"", EPublish::kFailUnspecified},
    {"two\nlines", EPublish::kFailMissingDependency},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE("message '" + cases[i].msg + "'");
    try {
      Throw(cases[i].msg, cases[i].failure);
      ADD_FAILURE() << "no exception";
    } catch (const EPublish &e) {
      EXPECT_EQ(cases[i].failure, e.failure());
      EXPECT_EQ(cases[i].msg, e.msg());
      const std::vector<std::string> frames = GetFrames(e);
      EXPECT_GE(frames.size(), 1U);
      for (unsigned j = 0; j < frames.size(); ++j)
        EXPECT_FALSE(frames[j].empty()) << "frame " << j;
    }
  }
  // The numeric values are pinned, so inserting a kind ahead of these two shows up here.
  EXPECT_EQ(8, EPublish::kFailLeaseBusy);
  EXPECT_EQ(15, EPublish::kFailMissingDependency);
}

TEST(T_EPublish, TraceIsCut) {
  try {
    // Twice the limit makes the stack deeper than the trace may be, so the count must equal the
    // limit exactly.
    ThrowAtDepth(2 * EPublish::kMaxBacktrace);
    ADD_FAILURE() << "no exception";
  } catch (const EPublish &e) {
    EXPECT_EQ(EPublish::kMaxBacktrace, GetFrames(e).size());
  }
}

TEST(T_EPublish, CopyRethrown) {
  std::string original_what;
  try {
    try {
      Throw("busy", EPublish::kFailTransactionState);
    } catch (const EPublish &e) {
      original_what = e.what();
      // Naming e makes a new exception object of its static type. The trace has to be copied along
      // with it, not taken again at this place.
      throw e;  // a copy, not the original object
    }
  } catch (const std::runtime_error &e) {
    // The handler catches the base class, so the cast also shows that the copy is still an
    // EPublish and was not sliced.
    const EPublish *copy = dynamic_cast<const EPublish *>(&e);
    ASSERT_TRUE(copy != NULL);
    EXPECT_EQ(EPublish::kFailTransactionState, copy->failure());
    EXPECT_EQ("busy", copy->msg());
    EXPECT_EQ(original_what, std::string(e.what()));
  }
}

}  // namespace publish
