/*
 * Runs the tracer against a temporary file and checks the lines it leaves there. A test activates
 * a tracer with a buffer size, a flush threshold and a path, then spawns it; records from the test
 * body or from several threads pass through a ring buffer into the file. Lines are counted after
 * Flush() or after the delete, since both get pending records written. A spawned tracer adds a
 * record at its start and one at its end, and each flush adds another, so these belong to the
 * expected counts.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <string>
#include <vector>

#include "kelvo/tracer.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/log_capture.h"

namespace tracer {

class T_Tracer : public ::testing::Test {
 protected:
  struct StartData {
    StartData() : tracer(NULL), iterations(0), flush_every(0), thread_id(0) {}
    Tracer *tracer;
    uint32_t iterations;
    uint32_t flush_every;
    uint32_t thread_id;
  };

  virtual void SetUp() {
    // The file exists from here on, so GetLines() can open it even if the tracer never writes to
    // it.
    trace_file_ = CreateTempPath("./kelvo_ut_tracer", 0600);
    EXPECT_FALSE(trace_file_.empty());
  }

  virtual void TearDown() { unlink(trace_file_.c_str()); }

  std::vector<std::string> GetLines() {
    FILE *f = fopen(trace_file_.c_str(), "r");
    assert(f != NULL);
    std::vector<std::string> lines;
    std::string line;
    while (GetLineFile(f, &line)) lines.push_back(line);
    fclose(f);
    return lines;
  }

  uint32_t GetNol() { return GetLines().size(); }

  static void *ThreadLog(void *data) {
    StartData *start_data = reinterpret_cast<StartData *>(data);
    for (uint32_t i = 0; i < start_data->iterations; ++i) {
      start_data->tracer->Trace(
          Tracer::kEventOpen,
          PathString(StringifyInt(start_data->thread_id)),
          "Multi-Thread test string containing quote chars: \"");
      // Zero switches flushing off and must be tested first, as it would be a division by zero. i
      // = 0 flushes too: 1000 iterations with flush_every 10 flush at 0, 10, ..., 990, which is
      // 100 times.
      if ((start_data->flush_every != 0) && (i % start_data->flush_every == 0))
        start_data->tracer->Flush();
    }
    return NULL;
  }

  void Start(int buffer_size, int flush_threshold) {
    tracer_ = new Tracer();
    tracer_->Activate(buffer_size, flush_threshold, trace_file_);
    tracer_->Spawn();
  }

  void TraceFromBody(unsigned events) {
    for (unsigned i = 0; i < events; ++i)
      tracer_->Trace(Tracer::kEventOpen, PathString("id"), "test string");
  }

  void RunThreads(unsigned nthreads, uint32_t iterations,
                  uint32_t flush_every) {
    // The limit is the size of pthreads_ and inits_.
    assert(nthreads <= 10);
    bool started[10];
    for (unsigned i = 0; i < nthreads; ++i) {
      inits_[i].tracer = tracer_;
      inits_[i].iterations = iterations;
      inits_[i].flush_every = flush_every;
      inits_[i].thread_id = i;
      started[i] =
          pthread_create(&pthreads_[i], NULL, ThreadLog, &inits_[i]) == 0;
      EXPECT_TRUE(started[i]);
    }
    // Only threads that were really created may be joined. Once all are back, inits_ can be reused
    // for the next cycle and the test can delete the tracer without a thread still using it.
    for (unsigned i = 0; i < nthreads; ++i) {
      if (started[i]) pthread_join(pthreads_[i], NULL);
    }
  }

  // Created by Start() or by the test itself. TearDown() does not delete it, because the tests
  // need the delete to complete the file before they read it.
  Tracer *tracer_;
  std::string trace_file_;
  pthread_t pthreads_[10];
  StartData inits_[10];
};


// Without Activate() the tracer has no file: tracing and flushing return without effect, and not
// even the start and end records appear.
TEST_F(T_Tracer, InitNull) {
  tracer_ = new Tracer();
  tracer_->Spawn();
  for (unsigned i = 0; i < 100; ++i)
    tracer_->Trace(Tracer::kEventOpen, PathString("id"), "Null");
  tracer_->Flush();
  EXPECT_FALSE(tracer_->IsActive());
  delete tracer_;
  EXPECT_EQ(0U, GetNol());
}


TEST_F(T_Tracer, CreateDestroy) {
  Start(5, 2);
  delete tracer_;
  const std::vector<std::string> lines = GetLines();
  ASSERT_EQ(2U, lines.size());
  // Records end in "\r\n"; the line reader strips only the newline, so the "\r" remains.
  EXPECT_NE(std::string::npos,
            lines[0].find(",\"-1\",\"Tracer\",\"Trace buffer created\"\r"));
  EXPECT_NE(std::string::npos,
            lines[1].find(",\"-2\",\"Tracer\","
                          "\"Destroying trace buffer...\"\r"));
}


TEST_F(T_Tracer, FileFormat) {
  Start(5, 2);
  tracer_->Trace(Tracer::kEventLookup, PathString("/a \"b\",c"),
                 "say \"hi\"");
  delete tracer_;
  const std::vector<std::string> lines = GetLines();
  ASSERT_EQ(3U, lines.size());
  // The traced record lies between the start record and the end record.
  const std::string &line = lines[1];
  ASSERT_GE(line.size(), 2U);
  EXPECT_EQ('\r', line[line.size() - 1]);
  // The line begins with a quote, so the first piece is empty and the second is the time stamp.
  const std::vector<std::string> fields = SplitString(line, '"');
  ASSERT_GE(fields.size(), 2U);
  const std::string stamp = fields[1];
  // Quotes inside a field are doubled, and the comma needs no escape because every field is
  // quoted.
  EXPECT_EQ("\"" + stamp + "\",\"4\",\"/a \"\"b\"\",c\",\"say \"\"hi\"\"\"\r",
            line);
  // Seconds with three decimals
  ASSERT_GT(stamp.size(), 4U);
  EXPECT_EQ('.', stamp[stamp.size() - 4]);
}


struct TracerCase {
  const char *name;
  int buffer_size;
  int flush_threshold;
  unsigned nthreads;  // 0: the test body traces
  unsigned cycles;
  uint32_t events;
  uint32_t flush_every;
  // Threads (the test body counts as one) times cycles times events, plus one for each flush, plus
  // the start and end records. FlushTen: 10 * 1000 + 10 * 100 + 2 = 11002.
  uint32_t expected_lines;
};

const TracerCase kTracerCases[] = {
    {"SingleThreaded", 2, 0, 0, 1, 100, 0, 102},
    {"SingleThreadedMany", 2048, 1024, 0, 1, 100000, 0, 100002},
    {"MultiThreadedTwo", 2, 0, 2, 1, 100, 0, 202},
    {"MultiThreadedThree", 2, 1, 3, 1, 100, 0, 302},
    {"MultiThreadedTen", 2048, 1024, 10, 1, 10000, 0, 100002},
    {"FlushTwo", 2, 0, 2, 1, 100, 1, 402},
    {"FlushThree", 2, 1, 3, 1, 100, 1, 602},
    {"FlushTen", 64, 32, 10, 1, 1000, 10, 11002},
};

// Tiny buffers against many events make the writers wait for room again and again; a record lost
// on the way would change the count. The separate prefix lets a test filter pick or skip these
// cases.
const TracerCase kTracerSlowCases[] = {
    {"SingleThreadedManySlow", 2, 1, 0, 1, 10000, 0, 10002},
    {"MultiThreadedTenSlow", 8, 6, 10, 1, 10000, 0, 100002},
    {"ThrashingTwoSlow", 2, 0, 2, 100, 100, 0, 20002},
    {"ThrashingThreeSlow", 2, 1, 3, 100, 100, 0, 30002},
};

class T_TracerLines : public T_Tracer,
                      public ::testing::WithParamInterface<TracerCase> {};

TEST_P(T_TracerLines, Records) {
  const TracerCase &c = GetParam();
  Start(c.buffer_size, c.flush_threshold);
  for (unsigned cycle = 0; cycle < c.cycles; ++cycle) {
    if (c.nthreads == 0)
      TraceFromBody(c.events);
    else
      RunThreads(c.nthreads, c.events, c.flush_every);
  }
  delete tracer_;
  EXPECT_EQ(c.expected_lines, GetNol());
}

// Becomes part of the test name, so names must be unique within a table and made of letters and
// digits.
std::string CaseName(const ::testing::TestParamInfo<TracerCase> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Tracer, T_TracerLines,
                         ::testing::ValuesIn(kTracerCases), CaseName);
INSTANTIATE_TEST_SUITE_P(TracerSlow, T_TracerLines,
                         ::testing::ValuesIn(kTracerSlowCases), CaseName);


TEST_F(T_Tracer, Flush) {
  Start(5, 2);
  tracer_->Flush();
  // Flush returns with its own record in the file
  const std::vector<std::string> lines = GetLines();
  // The start record and the flush record; the delete below adds the end record as the third.
  ASSERT_EQ(2U, lines.size());
  EXPECT_NE(std::string::npos,
            lines[1].find(",\"-3\",\"Tracer\",\"flushed ring buffer\""));
  delete tracer_;
  EXPECT_EQ(3U, GetNol());
}


TEST_F(T_Tracer, FlushWithoutSpawn) {
  // No flush thread: Flush must not wait for one
  tracer_ = new Tracer();
  tracer_->Activate(5, 2, trace_file_);
  tracer_->Flush();
  delete tracer_;
  // Only the flush thread writes to the file, so without it the start and end records are missing
  // as well.
  EXPECT_EQ(0U, GetNol());
}


// Counters start just below 2^31, where 32-bit ones turn negative
TEST_F(T_Tracer, CountersPastInt32) {
  tracer_ = new Tracer();
  tracer_->Activate(8, 2, trace_file_);
  const int64_t start = (int64_t(1) << 31) - 5;
  tracer_->seq_no_ = start;
  // Equal counters mean an empty ring. Both have to be moved together, and before Spawn(), while
  // no other thread uses them.
  tracer_->flushed_ = start;
  tracer_->Spawn();
  TraceFromBody(10);
  tracer_->Flush();
  // Start record, ten events and the flush record. They take the counters from 2147483643 to
  // 2147483655, past the 32-bit maximum of 2147483647.
  EXPECT_EQ(12U, GetNol());
  delete tracer_;
  EXPECT_EQ(13U, GetNol());
}


TEST_F(T_Tracer, FileMode) {
  const std::string path = trace_file_ + ".created";
  // With an empty umask the mode of the new file is exactly what the tracer asks for. The umask
  // applies to the whole process, so it is restored below.
  const mode_t saved_umask = umask(0);
  tracer_ = new Tracer();
  tracer_->Activate(5, 2, path);
  tracer_->Spawn();
  delete tracer_;
  umask(saved_umask);
  platform_stat64 info;
  ASSERT_EQ(0, platform_stat(path.c_str(), &info));
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
  EXPECT_EQ(0600U, info.st_mode & 07777);
  unlink(path.c_str());
}


TEST_F(T_Tracer, UnopenableFile) {
  // The parent of the trace file is a regular file
  tracer_ = new Tracer();
  tracer_->Activate(5, 2, trace_file_ + "/trace");
  // Activate() alone does not notice the bad path; the tracer turns inactive in Spawn(), and the
  // later calls must return without blocking.
  EXPECT_TRUE(tracer_->IsActive());
  tracer_->Spawn();
  EXPECT_FALSE(tracer_->IsActive());
  TraceFromBody(10);
  tracer_->Flush();
  delete tracer_;
  EXPECT_EQ(0U, GetNol());
}


TEST_F(T_Tracer, WriteFailure) {
  // Writes to /dev/full fail: records are dropped, nothing blocks, and the
  // failure is logged once, not once per record
  std::vector<std::string> messages;
  {
    LogCapture log;
    tracer_ = new Tracer();
    tracer_->Activate(4, 1, "/dev/full");
    tracer_->Spawn();
    ASSERT_TRUE(tracer_->IsActive());
    TraceFromBody(1000);
    tracer_->Flush();
    // Start record, the traced ones and the flush record all left the ring
    EXPECT_EQ(1002, atomic_read64(&tracer_->seq_no_));
    EXPECT_EQ(1002, atomic_read64(&tracer_->flushed_));
    EXPECT_TRUE(tracer_->IsActive());
    // Deleted while the log is still captured, so a message repeated during destruction would be
    // counted too.
    delete tracer_;
    messages = log.Messages(kLogKelvo);
  }
  unsigned failures = 0;
  for (unsigned i = 0; i < messages.size(); ++i) {
    if (messages[i].find("failed to write to trace file /dev/full") !=
        std::string::npos) {
      ++failures;
    }
  }
  EXPECT_EQ(1U, failures);
}

}  // namespace tracer
