/*
 * Checks where log messages end up: the micro syslog file and its rotated copy, the three custom
 * files, the in-memory buffer, an alternative log function and stderr. These settings are global
 * to the process, and the fixture shuts logging down before it deletes the temporary directory.
 * Calls that must abort run inside EXPECT_DEATH, which executes them in a child process, so the
 * state of the parent stays as it was.
 */
#include <gtest/gtest.h>

#include <cassert>
#include <cstdio>
#include <string>
#include <vector>

#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

class T_Logging : public ::testing::Test {
 protected:
  virtual void SetUp() {
    tmp_path_ = CreateTempDir("./kelvo_ut_logging");
    EXPECT_FALSE(tmp_path_.empty());
  }

  virtual void TearDown() {
    LogShutdown();
    if (!tmp_path_.empty()) RemoveTree(tmp_path_);
  }

  // Looks at one line at a time, so a needle cannot span a line break. The file must exist,
  // because the assert stops the test program otherwise.
  bool SearchInFile(const std::string &path, const std::string &needle) {
    FILE *f = fopen(path.c_str(), "r");
    assert(f != NULL);
    std::string line;
    bool found = false;
    while (GetLineFile(f, &line)) {
      if (line.find(needle) != std::string::npos) {
        found = true;
        break;
      }
    }
    fclose(f);
    return found;
  }

  std::string tmp_path_;
};

TEST_F(T_Logging, MicroSyslog) {
  EXPECT_DEATH(SetLogMicroSyslog("/no/such/path"), ".*");

  const std::string usyslog = tmp_path_ + "/usyslog";
  SetLogMicroSyslog(usyslog);
  EXPECT_EQ(usyslog, GetLogMicroSyslog());
  EXPECT_TRUE(FileExists(usyslog));
  EXPECT_TRUE(FileExists(usyslog + ".1"));

  LogKelvo(kLogKelvo, kLogSyslog, "Line1");
  EXPECT_TRUE(SearchInFile(usyslog, "Line1"));
  EXPECT_FALSE(SearchInFile(usyslog + ".1", "Line1"));

  SetLogSyslogPrefix("prefix");
  LogKelvo(kLogKelvo, kLogSyslog, "Line2");
  EXPECT_TRUE(SearchInFile(usyslog, "(prefix) Line2"));
  SetLogSyslogPrefix("");
  LogKelvo(kLogKelvo, kLogSyslog, "Line3");
  EXPECT_TRUE(SearchInFile(usyslog, "Line3"));
  EXPECT_FALSE(SearchInFile(usyslog, "(prefix) Line3"));

  LogKelvo(kLogKelvo, kLogSyslogWarn, "Warning");
  EXPECT_TRUE(SearchInFile(usyslog, "Warning"));
  LogKelvo(kLogKelvo, kLogSyslogErr, "Error");
  EXPECT_TRUE(SearchInFile(usyslog, "Error"));

  SetLogMicroSyslog("");
  EXPECT_EQ("", GetLogMicroSyslog());
  LogKelvo(kLogKelvo, kLogSyslog, "Nirvana");
  EXPECT_FALSE(SearchInFile(usyslog, "Nirvana"));
}

TEST_F(T_Logging, MicroSyslogRotateSlow) {
  const std::string usyslog = tmp_path_ + "/usyslog";
  SetLogMicroSyslog(usyslog);
  SetLogMicroSyslogMaxSize(4000);
  EXPECT_TRUE(FileExists(usyslog));
  EXPECT_TRUE(FileExists(usyslog + ".1"));

  for (unsigned i = 0; i < 1000; ++i)
    LogKelvo(kLogKelvo, kLogSyslog, "Line");

  EXPECT_TRUE(SearchInFile(usyslog, "Line"));
  // New lines go to the main file, so finding one in the .1 file proves that at least one rotation
  // took place.
  EXPECT_TRUE(SearchInFile(usyslog + ".1", "Line"));
  EXPECT_GT(GetFileSize(usyslog), 0);
  EXPECT_LT(GetFileSize(usyslog), 4100);
  EXPECT_GT(GetFileSize(usyslog + ".1"), 0);
  EXPECT_LT(GetFileSize(usyslog + ".1"), 4100);
}

// Reopening an existing micro syslog appends to it and counts what is
// already there towards the rotation size.
TEST_F(T_Logging, MicroSyslogReopen) {
  const std::string usyslog = tmp_path_ + "/usyslog";
  SetLogMicroSyslog(usyslog);
  LogKelvo(kLogKelvo, kLogSyslog, "First");
  SetLogMicroSyslog(usyslog);
  LogKelvo(kLogKelvo, kLogSyslog, "Second");
  EXPECT_TRUE(SearchInFile(usyslog, "First"));
  EXPECT_TRUE(SearchInFile(usyslog, "Second"));

  const int64_t size = GetFileSize(usyslog);
  // The limit leaves room for one more byte. Third needs more than that, so First and Second must
  // move to the .1 file before Third is written to a fresh one. If reopening started counting at
  // zero, Third would still land next to them.
  SetLogMicroSyslogMaxSize(static_cast<unsigned>(size) + 1);
  SetLogMicroSyslog(usyslog);
  LogKelvo(kLogKelvo, kLogSyslog, "Third");
  EXPECT_TRUE(SearchInFile(usyslog, "Third"));
  EXPECT_FALSE(SearchInFile(usyslog, "First"));
  EXPECT_TRUE(SearchInFile(usyslog + ".1", "First"));
  EXPECT_TRUE(SearchInFile(usyslog + ".1", "Second"));
  // The limit is global, so the tiny value is replaced before the test ends.
  SetLogMicroSyslogMaxSize(500 * 1024);
}

TEST_F(T_Logging, Custom) {
  // A custom slot has no default target: logging to it before SetLogCustomFile aborts the process.
  EXPECT_DEATH(LogKelvo(kLogKelvo, kLogCustom0, "Line"), ".*");
  EXPECT_DEATH(LogKelvo(kLogKelvo, kLogCustom1, "Line"), ".*");
  EXPECT_DEATH(LogKelvo(kLogKelvo, kLogCustom2, "Line"), ".*");
  EXPECT_DEATH(SetLogCustomFile(0, tmp_path_ + "/no/such/path"), ".*");

  SetLogCustomFile(0, tmp_path_ + "/custom.0");
  SetLogCustomFile(1, tmp_path_ + "/custom.1");
  SetLogCustomFile(2, tmp_path_ + "/custom.2");
  // Slots run from 0 to 2, so index 3 is refused although the directory exists.
  EXPECT_DEATH(SetLogCustomFile(3, tmp_path_ + "/custom.3"), ".*");

  LogKelvo(kLogKelvo, kLogCustom0, "Line0");
  LogKelvo(kLogKelvo, kLogCustom1, "Line1");
  LogKelvo(kLogKelvo, kLogCustom2, "Line2");
  for (unsigned i = 0; i < 3; ++i) {
    const std::string path = tmp_path_ + "/custom." + StringifyInt(i);
    for (unsigned j = 0; j < 3; ++j) {
      EXPECT_EQ(i == j, SearchInFile(path, "Line" + StringifyInt(j)))
          << path << " / Line" << j;
    }
  }

  SetLogSyslogPrefix("prefix");
  LogKelvo(kLogKelvo, kLogCustom0, "Line");
  EXPECT_TRUE(SearchInFile(tmp_path_ + "/custom.0", "(prefix) Line"));
  SetLogSyslogPrefix("");

  LogShutdown();
  // LogShutdown forgets the custom files, so slot 0 aborts as it did at the start. TearDown calls
  // LogShutdown once more, so it has to tolerate repeated calls.
  EXPECT_DEATH(LogKelvo(kLogKelvo, kLogCustom0, "Line"), ".*");
}

TEST_F(T_Logging, Buffer) {
  ClearLogBuffer();
  EXPECT_TRUE(GetLogBuffer().empty());

  LogKelvo(kLogKelvo, kLogSensitive, "test line");
  EXPECT_TRUE(GetLogBuffer().empty());
  LogKelvo(kLogKelvo, kLogSensitive | kLogSyslog, "test line");
  EXPECT_TRUE(GetLogBuffer().empty());

  LogKelvo(kLogKelvo, 0, "test line");
  std::vector<LogBufferEntry> buffer = GetLogBuffer();
  ASSERT_EQ(1U, buffer.size());
  EXPECT_EQ("test line", buffer[0].message);
  EXPECT_EQ(kLogKelvo, buffer[0].source);
  EXPECT_EQ(0, buffer[0].mask);

  for (int i = 0; i < 5000; ++i) LogKelvo(kLogKelvo, 0, "%d", i);
  buffer = GetLogBuffer();
  ASSERT_EQ(10U, buffer.size());
  // The buffer keeps the last 10 messages, newest first: index 0 holds 4999 and index 9 holds
  // 4990.
  for (unsigned i = 0; i < buffer.size(); ++i)
    EXPECT_EQ(4999 - static_cast<int>(i), String2Int64(buffer[i].message));
}

namespace {
// The log function is a plain function pointer without a context argument, so the target vector is
// passed through this global. It must be set while CaptureLog is installed, because CaptureLog
// dereferences it unchecked.
std::vector<std::string> *g_captured = NULL;
void CaptureLog(const LogSource, const int, const char *msg) {
  g_captured->push_back(msg);
}
}  // anonymous namespace

// A mask of kLogDebug alone produces nothing; with any other bit the
// message goes out.
TEST_F(T_Logging, DebugOnlyAndAltLogFunc) {
  std::vector<std::string> captured;
  g_captured = &captured;
  ClearLogBuffer();
  SetAltLogFunc(CaptureLog);
  LogKelvo(kLogKelvo, kLogDebug, "debug %d", 1);
  LogKelvo(kLogKelvo, kLogDebug | kLogStdout, "debug %d", 2);
  LogKelvo(kLogKelvo, kLogStderr, "%s-%d", "plain", 3);
  // Uninstalls the function before g_captured is cleared; the next message then reaches only the
  // buffer.
  SetAltLogFunc(NULL);
  LogKelvo(kLogKelvo, 0, "after");
  g_captured = NULL;

  ASSERT_EQ(2U, captured.size());
  EXPECT_EQ("debug 2", captured[0]);
  EXPECT_EQ("plain-3", captured[1]);
  const std::vector<LogBufferEntry> buffer = GetLogBuffer();
  // Messages handed to the alternative function are buffered as well, while the first one, with
  // kLogDebug alone, reached neither place.
  ASSERT_EQ(3U, buffer.size());
  EXPECT_EQ("after", buffer[0].message);
  EXPECT_EQ("plain-3", buffer[1].message);
  EXPECT_EQ("debug 2", buffer[2].message);
}

// Levels above the verbosity stay off the terminal; kLogNone always does.
TEST_F(T_Logging, VerbosityAndFlags) {
  ::testing::internal::CaptureStderr();
  LogKelvo(kLogKelvo, kLogStderr | kLogVerbose, "hidden");
  LogKelvo(kLogKelvo, kLogStderr, "shown");
  LogKelvo(kLogKelvo, kLogStderr | kLogNone, "quiet");
  SetLogVerbosity(kLogVerbose);
  LogKelvo(kLogKelvo, kLogStderr | kLogVerbose, "verbose");
  SetLogVerbosity(kLogNormal);
  LogKelvo(kLogKelvo, kLogStderr | kLogShowSource, "with source");
  LogKelvo(kLogKelvo, kLogStderr | kLogNoLinebreak, "no");
  LogKelvo(kLogKelvo, kLogStderr, " break");
  const std::string output = ::testing::internal::GetCapturedStderr();
  // The messages "hidden" and "verbose" use the same mask, so only the raised verbosity lets the
  // second one through. The last line is made of two messages, since kLogNoLinebreak lets " break"
  // continue after "no".
  EXPECT_EQ("shown\nverbose\n[kelvo] with source\nno break\n", output);
}
