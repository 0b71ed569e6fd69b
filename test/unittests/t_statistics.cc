/*
 * Pins down the behavior of counters, the registry that names and owns them, name templates, and
 * time-windowed tick recorders. Values set through a counter pointer are read back through
 * registry lookups, text lists, JSON and snapshots, so both views must agree. Two tests run
 * threads against a shared counter and compare the final total with one computed by hand. The
 * recorder tests mix hand-picked seconds with the monotonic clock, which makes the expected counts
 * depend on how far a tick lies behind the newest one.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo/json_document.h"
#include "kelvo/statistics.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/string.h"

namespace perf {

TEST(T_Statistics, Counter) {
  Counter counter;
  EXPECT_EQ(0, counter.Get());
  counter.Set(1);
  EXPECT_EQ(1, counter.Get());
  counter.Inc();
  EXPECT_EQ(2, counter.Get());
  counter.Dec();
  EXPECT_EQ(1, counter.Get());
  // Xadd returns the value from before the addition: 1 comes back, and the counter then holds 0.
  EXPECT_EQ(1, counter.Xadd(-1));
  EXPECT_EQ(0, counter.Get());
  counter.Dec();
  EXPECT_EQ(-1, counter.Get());

  // 1048576 tells the decimal units from the binary ones: divided by 1024 it is exactly 1024,
  // divided by 1000 it is 1048.576, printed as 1048. Both mega forms give 1.
  counter.Set(1024 * 1024);
  EXPECT_EQ("1048576", counter.Print());
  EXPECT_EQ("1048576", counter.ToString());
  EXPECT_EQ("1024", counter.PrintKi());
  EXPECT_EQ("1048", counter.PrintK());
  EXPECT_EQ("1", counter.PrintM());
  EXPECT_EQ("1", counter.PrintMi());

  // A new counter is zero, so the first ratio has a zero divider and must print "inf". With 1024
  // as the divider, 1048576 / 1024 prints with three decimals.
  Counter counter2;
  EXPECT_EQ("inf", counter.PrintRatio(counter2));
  counter2.Set(1024);
  EXPECT_EQ("1024.000", counter.PrintRatio(counter2));

  // Scaled forms truncate toward zero.
  counter.Set(-1500);
  EXPECT_EQ("-1", counter.PrintK());
}

TEST(T_Statistics, Statistics) {
  Statistics statistics;
  Counter *counter = statistics.Register("test.counter", "a test counter");
  ASSERT_TRUE(counter != NULL);
  EXPECT_EQ(0, counter->Get());

  // Registering a name twice aborts the process. The death test runs the statement in a child
  // process, so the registry here is untouched and the lookups below still find the first counter.
  ASSERT_DEATH(statistics.Register("test.counter", "Name Clash"), ".*");

  EXPECT_EQ(0, statistics.Lookup("test.counter")->Get());
  EXPECT_EQ("a test counter", statistics.LookupDesc("test.counter"));
  // An unknown name is not an error: the counter lookup gives NULL and the description lookup an
  // empty string.
  EXPECT_EQ(NULL, statistics.Lookup("test.unknown"));
  EXPECT_EQ("", statistics.LookupDesc("test.unknown"));

  EXPECT_EQ("test.counter|0|a test counter\n",
            statistics.PrintList(Statistics::kPrintSimple));
  // Registered second but listed first, since the list is ordered by name and not by registration.
  statistics.Register("a.first", "sorts first")->Set(-7);
  EXPECT_EQ(
      "Name|Value|Description\n"
      "a.first|-7|sorts first\n"
      "test.counter|0|a test counter\n",
      statistics.PrintList(Statistics::kPrintHeader));
}

TEST(T_Statistics, Fork) {
  Statistics stat_father;

  Counter *cnt_father = stat_father.Register("father", "a test counter");
  cnt_father->Inc();
  EXPECT_EQ(1, stat_father.Lookup("father")->Get());

  // A fork shares the counters that exist at that moment instead of copying their values, so the
  // increment below shows on both sides.
  Statistics *stat_child = stat_father.Fork();
  EXPECT_EQ(1, stat_child->Lookup("father")->Get());
  cnt_father->Inc();
  EXPECT_EQ(2, stat_father.Lookup("father")->Get());
  EXPECT_EQ(2, stat_child->Lookup("father")->Get());

  // Counters registered after the fork belong to one side only. The same name can therefore be
  // used in both registries without a clash, and the father's increment leaves the child's counter
  // at 0.
  Counter *cnt_fork_father = stat_father.Register("fork", "a test counter");
  stat_child->Register("fork", "a test counter");
  cnt_fork_father->Inc();
  EXPECT_EQ(1, stat_father.Lookup("fork")->Get());
  EXPECT_EQ(0, stat_child->Lookup("fork")->Get());

  // Deleting the child must not free the counters that the father still uses.
  delete stat_child;
  EXPECT_EQ(2, stat_father.Lookup("father")->Get());
}

// Covers the opposite order of destruction to the test above: the parent goes first, and the
// counter pointer it handed out must stay valid until the last registry sharing it is gone.
TEST(T_Statistics, ForkOutlivesParent) {
  Statistics *stat_father = new Statistics();
  Counter *cnt = stat_father->Register("shared.value", "shared");
  Statistics *stat_child = stat_father->Fork();
  delete stat_father;
  // The counter is still owned by the child.
  cnt->Inc();
  EXPECT_EQ(cnt, stat_child->Lookup("shared.value"));
  EXPECT_EQ(1, stat_child->Lookup("shared.value")->Get());
  EXPECT_EQ("shared", stat_child->LookupDesc("shared.value"));
  delete stat_child;
}

namespace {

// One instance is shared by all hammer threads. They only read its fields, so it needs no lock,
// but it must live until the threads are joined.
struct HammerArgs {
  Counter *counter;
  Statistics *statistics;
  unsigned rounds;
};

// Each round adds 1 + 2 - 1 = 2 to the counter, which is the factor in the total that
// ConcurrentUpdates expects.
void *HammerCounter(void *data) {
  HammerArgs *args = static_cast<HammerArgs *>(data);
  for (unsigned i = 0; i < args->rounds; ++i) {
    args->counter->Inc();
    args->counter->Xadd(2);
    args->counter->Dec();
    // Registry operations meanwhile must neither block nor disturb counts.
    if (i % 1000 == 0) {
      // The fork is deleted at once, so shared counters gain and lose an owner while other threads
      // update them. With 100000 rounds this happens 100 times per thread.
      delete args->statistics->Fork();
      args->statistics->PrintList(Statistics::kPrintSimple);
    }
  }
  return NULL;
}

}  // anonymous namespace

TEST(T_Statistics, ConcurrentUpdates) {
  Statistics statistics;
  HammerArgs args;
  args.counter = statistics.Register("hammer.value", "concurrent updates");
  args.statistics = &statistics;
  args.rounds = 100000;
  const unsigned kThreads = 4;
  pthread_t threads[kThreads];
  for (unsigned i = 0; i < kThreads; ++i)
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, HammerCounter, &args));
  for (unsigned i = 0; i < kThreads; ++i) pthread_join(threads[i], NULL);
  // With 4 threads and 100000 rounds the total is 2 * 4 * 100000 = 800000. A single lost update
  // would make it differ.
  EXPECT_EQ(static_cast<int64_t>(2 * kThreads * args.rounds),
            statistics.Lookup("hammer.value")->Get());
}

namespace {

// Every thread gets its own instance, because each writes short_reads without a lock. The test
// reads that field only after joining the thread.
struct SpreadArgs {
  Counter *counter;
  int cpu;  // pinned to it, or -1
  unsigned rounds;
  unsigned short_reads;  // totals below what the thread itself had added
};

void *HammerSpread(void *data) {
  SpreadArgs *args = static_cast<SpreadArgs *>(data);
  if (args->cpu >= 0) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(args->cpu, &cpus);
    pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
  }
  // The thread's own net contribution, kept outside the shared counter as the lower bound for the
  // reads below.
  int64_t added = 0;
  for (unsigned i = 0; i < args->rounds; ++i) {
    args->counter->Inc();
    args->counter->Inc();
    args->counter->Dec();
    added += 1;
    // Adds 3 in rounds 0, 1000, 2000 and so on. Round 0 counts too, which is why the expected
    // total rounds the number of such rounds up.
    if ((i % 1000) == 0) {
      args->counter->Xadd(3);
      added += 3;
    }
    // Readers see a total, never less than what this thread added so far.
    // The other threads never take away more than they added, but one that
    // moves to another CPU between its increments and its decrement may
    // show the decrement alone: the counter's starting value covers that.
    if ((i % 4096) == 0 && args->counter->Get() < added) ++args->short_reads;
  }
  return NULL;
}

}  // anonymous namespace

// A spread counter gives the same values as a plain one: what it held
// before it was spread, updates from threads on every CPU, Set, Xadd and
// copies, and through the registry.
TEST(T_Statistics, SpreadCounter) {
  Statistics statistics;
  Counter *counter = statistics.Register("spread.value", "spread updates");
  counter->Set(40);
  counter->Inc();
  // Spreading keeps the value, here 40 + 1 = 41, and spreading again changes nothing.
  counter->Spread();
  EXPECT_TRUE(counter->IsSpread());
  EXPECT_EQ(41, counter->Get());
  counter->Spread();
  EXPECT_EQ(41, counter->Get());
  counter->Dec();
  // On a spread counter Xadd also returns the total from before the addition: 41 - 1 = 40 comes
  // back, and 42 is the new total.
  EXPECT_EQ(40, counter->Xadd(2));
  EXPECT_EQ(42, counter->Get());
  // Set replaces the whole total, whatever the earlier updates left in the separate slots.
  counter->Set(7);
  EXPECT_EQ(7, counter->Get());
  counter->Inc();
  // A copy takes the total, 7 + 1 = 8, but not the spreading, so it is an independent plain
  // counter.
  Counter copy(*counter);
  EXPECT_FALSE(copy.IsSpread());
  EXPECT_EQ(8, copy.Get());
  Counter assigned;
  assigned = *counter;
  EXPECT_EQ(8, assigned.Get());
  // The divider is passed by value, spread or not
  Counter four;
  four.Set(4);
  EXPECT_EQ("2.000", counter->PrintRatio(four));
  four.Spread();
  EXPECT_EQ("2.000", counter->PrintRatio(four));

  // One thread per CPU this test may use, each pinned to it, so that every
  // slot a CPU picks gets updates; and as many again left to migrate.
  cpu_set_t allowed;
  // Only CPUs in the process's own mask are used, since pinning to any other would fail. At most
  // 64 are taken to bound the number of threads.
  ASSERT_EQ(0, sched_getaffinity(0, sizeof(allowed), &allowed));
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 64; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  // Taken before the loop that follows, because that loop grows the vector. Comparing with
  // cpus.size() there would never end.
  const unsigned num_pinned = cpus.size();
  for (unsigned i = 0; i < num_pinned; ++i) cpus.push_back(-1);
  const unsigned kRounds = 20000;
  // Both vectors get their full size before the first thread starts, so the addresses passed to
  // the threads stay valid.
  std::vector<SpreadArgs> args(cpus.size());
  std::vector<pthread_t> threads(cpus.size());
  for (unsigned i = 0; i < cpus.size(); ++i) {
    SpreadArgs a = {counter, cpus[i], kRounds, 0};
    args[i] = a;
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, HammerSpread, &args[i]));
  }
  for (unsigned i = 0; i < threads.size(); ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_EQ(0U, args[i].short_reads) << "thread " << i;
  }
  // For 20000 rounds the Xadd branch runs (20000 + 999) / 1000 = 20 times, so a thread adds 20000
  // + 3 * 20 = 20060. The 8 is what the counter held before the threads started. With 4 usable
  // CPUs there are 8 threads, and the total is 8 + 8 * 20060 = 160488.
  const int64_t per_thread = kRounds + 3 * ((kRounds + 999) / 1000);
  const int64_t expected = 8 + per_thread * static_cast<int64_t>(cpus.size());
  EXPECT_EQ(expected, counter->Get());
  EXPECT_EQ(expected, statistics.Lookup("spread.value")->Get());
  EXPECT_EQ("spread.value|" + StringifyInt(expected) + "|spread updates\n",
            statistics.PrintList(Statistics::kPrintSimple));
}

TEST(T_Statistics, StatisticsTemplate) {
  Statistics statistics;
  StatisticsTemplate stat_template1("template1", &statistics);
  StatisticsTemplate stat_template2("template2", &statistics);
  // A template built from another one extends its prefix, so "value" registered here becomes
  // "template1.sub.value".
  StatisticsTemplate stat_sub("sub", stat_template1);

  Counter *cnt1 = stat_template1.RegisterTemplated("value", "a test counter");
  Counter *cnt2 = stat_template2.RegisterTemplated("value", "a test counter");
  Counter *cnt_sub = stat_sub.RegisterTemplated("value", "test");

  EXPECT_EQ(cnt1, statistics.Lookup("template1.value"));
  EXPECT_EQ(cnt2, statistics.Lookup("template2.value"));
  EXPECT_EQ(cnt_sub, statistics.Lookup("template1.sub.value"));

  // Unlike a plain registration, this accepts a name already in use and returns the existing
  // counter, even though the description differs.
  EXPECT_EQ(cnt1, stat_template1.RegisterOrLookupTemplated("value", "other"));
  Counter *cnt_new = stat_template1.RegisterOrLookupTemplated("fresh", "new");
  EXPECT_EQ(cnt_new, statistics.Lookup("template1.fresh"));
  EXPECT_EQ(&statistics, stat_sub.statistics());
}

TEST(T_Statistics, FsCounters) {
  Statistics statistics;
  // Building the struct registers its counters under the given prefix. The fields are pointers to
  // the registry's own counters, so a value set through a field shows up in a lookup.
  FsCounters counters(StatisticsTemplate("publish", &statistics));
  counters.sz_removed_bytes->Set(5);
  EXPECT_EQ(counters.n_files_added, statistics.Lookup("publish.n_files_added"));
  EXPECT_EQ(counters.n_symlinks_changed,
            statistics.Lookup("publish.n_symlinks_changed"));
  EXPECT_EQ(5, statistics.Lookup("publish.sz_removed_bytes")->Get());
  EXPECT_EQ("Number of directories removed",
            statistics.LookupDesc("publish.n_directories_removed"));
  EXPECT_EQ("Number of bytes added",
            statistics.LookupDesc("publish.sz_added_bytes"));
}

TEST(T_Statistics, SnapshotCounters) {
  Statistics statistics;
  statistics.Register("x.a", "a")->Set(3);
  statistics.Register("x.b", "b")->Set(-4);
  std::map<std::string, int64_t> snapshot;
  // An entry the registry does not know must survive, because a snapshot is merged into the map:
  // two counters and this one make three entries.
  snapshot["unrelated"] = 99;
  uint64_t timestamp_ns = 0;
  const uint64_t before = platform_time_with_clock(CLOCK_REALTIME).tv_sec;
  statistics.SnapshotCounters(&snapshot, &timestamp_ns);
  EXPECT_EQ(3u, snapshot.size());
  EXPECT_EQ(3, snapshot["x.a"]);
  EXPECT_EQ(-4, snapshot["x.b"]);
  EXPECT_EQ(99, snapshot["unrelated"]);
  // The timestamp is wall-clock time in nanoseconds. Cut down to seconds it may not lie before the
  // second read above, and five seconds of slack allow for a slow machine.
  EXPECT_GE(timestamp_ns / 1000000000ULL, before);
  EXPECT_LE(timestamp_ns / 1000000000ULL, before + 5);
}

TEST(T_Statistics, RecorderConstruct) {
  // Arguments are the resolution and the wanted capacity, both in seconds. The capacity is rounded
  // up to a multiple of the resolution: 9 or 6 at resolution 5 becomes 10, and 10 at resolution 3
  // becomes 12.
  Recorder recorder(5, 10);
  EXPECT_EQ(10U, recorder.capacity_s());
  Recorder recorder2(5, 9);
  EXPECT_EQ(10U, recorder2.capacity_s());
  Recorder recorder3(5, 6);
  EXPECT_EQ(10U, recorder3.capacity_s());
  Recorder recorder4(1, 10);
  EXPECT_EQ(10U, recorder4.capacity_s());
  Recorder recorder5(3, 10);
  EXPECT_EQ(12U, recorder5.capacity_s());
  EXPECT_EQ(3U, recorder5.resolution_s());
}

TEST(T_Statistics, RecorderTick) {
  Recorder recorder(1, 10);
  EXPECT_EQ(0U, recorder.GetNoTicks(0));
  EXPECT_EQ(0U, recorder.GetNoTicks(1));
  // The largest 32-bit period stands for everything that is still recorded.
  EXPECT_EQ(0U, recorder.GetNoTicks(uint32_t(-1)));
  recorder.Tick();
  // A tick may arrive late. Five seconds back is inside the ten-second window, so it counts in the
  // total but not in the last second.
  recorder.TickAt(platform_monotonic_time() - 5);
  EXPECT_EQ(1U, recorder.GetNoTicks(1));
  EXPECT_EQ(2U, recorder.GetNoTicks(uint32_t(-1)));
  // Too old: more than a window behind the last tick.
  recorder.TickAt(0);
  EXPECT_EQ(2U, recorder.GetNoTicks(uint32_t(-1)));

  Recorder recorder2(1, 10);
  // These ticks lie near the start of the monotonic clock and fill the window exactly. They remain
  // countable over the longest period until a current tick moves the window forward and drops all
  // ten.
  for (unsigned i = 0; i < 10; ++i) recorder2.TickAt(i);
  EXPECT_EQ(0U, recorder2.GetNoTicks(1));
  EXPECT_EQ(10U, recorder2.GetNoTicks(uint32_t(-1)));
  recorder2.Tick();
  EXPECT_EQ(1U, recorder2.GetNoTicks(uint32_t(-1)));

  Recorder recorder3(1, 10);
  // The same number of ticks, but starting at second 2, so that the window does not begin at a
  // multiple of the capacity.
  for (unsigned i = 2; i < 12; ++i) recorder3.TickAt(i);
  EXPECT_EQ(0U, recorder3.GetNoTicks(1));
  EXPECT_EQ(10U, recorder3.GetNoTicks(uint32_t(-1)));

  Recorder recorder4(2, 10);
  // Twenty ticks in two-second steps over a ten-second window: only seconds 12 to 21 are kept,
  // which is 10 ticks.
  for (unsigned i = 2; i < 22; ++i) recorder4.TickAt(i);
  EXPECT_EQ(0U, recorder4.GetNoTicks(1));
  EXPECT_EQ(10U, recorder4.GetNoTicks(uint32_t(-1)));

  Recorder recorder5(1, 10);
  for (unsigned i = 2; i < 12; ++i) recorder5.TickAt(i);
  // The jump from 11 to 14 moves the window to seconds 5 to 14. Seconds 5 to 11 keep 7 ticks, 12
  // and 13 must read as empty, and the new tick makes 8.
  recorder5.TickAt(14);
  EXPECT_EQ(8U, recorder5.GetNoTicks(uint32_t(-1)));
}

TEST(T_Statistics, MultiRecorder) {
  MultiRecorder recorder;
  // With no recorder added yet the tick goes nowhere, and the count is 0 instead of an error.
  recorder.Tick();
  EXPECT_EQ(0U, recorder.GetNoTicks(uint32_t(-1)));

  recorder.AddRecorder(1, 10);
  recorder.AddRecorder(2, 20);
  for (unsigned i = 2; i < 22; ++i) recorder.TickAt(i);
  // The ten-second recorder holds only the later half of the ticks, so 20 shows that the answer
  // came from the wider one.
  EXPECT_EQ(20U, recorder.GetNoTicks(uint32_t(-1)));
  recorder.Tick();
  EXPECT_EQ(1U, recorder.GetNoTicks(1));
  EXPECT_EQ(1U, recorder.GetNoTicks(uint32_t(-1)));
}

TEST(T_Statistics, MultiRecorderChoosesRecorder) {
  MultiRecorder recorder;
  recorder.AddRecorder(1, 10);
  recorder.AddRecorder(1, 100);
  const uint64_t now = platform_monotonic_time();
  // Thirty seconds ago only the wide recorder keeps; one second ago both.
  recorder.TickAt(now - 30);
  recorder.TickAt(now - 1);
  // A query goes to a recorder whose window covers the period: 5 fits the narrow one and sees one
  // tick, 50 needs the wide one and sees both. A period beyond every window, such as 1000, falls
  // back to the widest.
  EXPECT_EQ(1U, recorder.GetNoTicks(5));
  EXPECT_EQ(2U, recorder.GetNoTicks(50));
  EXPECT_EQ(2U, recorder.GetNoTicks(1000));
}

TEST(T_Statistics, GenerateCorrectJsonEvenWithoutInput) {
  Statistics stats;
  const std::string output = stats.PrintJSON();
  EXPECT_EQ("{}", output);
  UniquePtr<JsonDocument> json(JsonDocument::Create(output));
  ASSERT_TRUE(json.IsValid());
}

TEST(T_Statistics, GenerateJSONStatisticsTemplates) {
  Statistics stats;
  StatisticsTemplate stat_template1("template1", &stats);
  StatisticsTemplate stat_template2("template2", &stats);
  // No counter is ever registered through this template, so its name must not appear in the JSON
  // at all, not even as an empty object.
  StatisticsTemplate stat_template_empty("emptytemplate", &stats);

  Counter *cnt1 = stat_template1.RegisterTemplated("valueA", "test counter A");
  Counter *cnt2 = stat_template1.RegisterTemplated("valueB", "test counter B");
  Counter *cnt3 = stat_template2.RegisterTemplated("valueC", "test counter C");
  cnt1->Set(420);
  cnt2->Set(0);
  cnt3->Set(-42);

  const std::string json_observed = stats.PrintJSON();
  EXPECT_EQ(
      "{\"template1\":{\"valueA\":420,\"valueB\":0},"
      "\"template2\":{\"valueC\":-42}}",
      json_observed);
  UniquePtr<JsonDocument> json(JsonDocument::Create(json_observed));
  EXPECT_TRUE(json.IsValid());
}

TEST(T_Statistics, JsonWithNamesWithoutDot) {
  Statistics stats;
  // Names without a dot become plain members next to the namespace objects. With "ns" between the
  // two, the output must close the object and place the commas correctly when it changes from one
  // kind to the other.
  stats.Register("alone", "no namespace")->Set(1);
  stats.Register("ns.x", "x")->Set(2);
  stats.Register("zeta", "no namespace")->Set(3);
  EXPECT_EQ("{\"alone\":1,\"ns\":{\"x\":2},\"zeta\":3}", stats.PrintJSON());
}

}  // namespace perf
