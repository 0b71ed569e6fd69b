/*
 * These tests drive FileWatcher from the test thread while events are handled on the watcher's own
 * thread. A test writes a file, registers a handler for its path, calls Spawn, then rewrites or
 * unlinks the file. The handler counts the event in counters_ and then puts a token into channel_,
 * and the test waits for that token before it reads the count. Registration has to come before
 * Spawn, and Stop ends the thread. The last two tests use the resolver handler instead and judge
 * it by the DNS server of two download managers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "kelvo/file_watcher.h"
#include "kelvo/network/download.h"
#include "kelvo/resolv_conf_event_handler.h"
#include "kelvo/statistics.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/common/wait.h"

using file_watcher::Event;
using file_watcher::FileWatcher;

typedef std::map<Event, int> Counters;

// Handler whose results are visible to the test through borrowed pointers: the counters and the
// channel belong to the fixture and have to outlive it. The handler itself is handed over to the
// watcher at registration, so a test does not delete it.
class TestEventHandler : public file_watcher::EventHandler {
 public:
  typedef std::set<Event> EventMask;

  TestEventHandler(Counters *counters, FifoChannel<bool> *chan)
      : counters_(counters), chan_(chan), clear_(true), deleted_(NULL) {}
  virtual ~TestEventHandler() {
    if (deleted_ != NULL) *deleted_ = true;
  }

  void SetEventMask(const EventMask &mask) { mask_ = mask; }

  virtual bool Handle(const std::string & /* file_path */, Event event,
                      bool *clear_handler) {
    // An empty mask lets all events through. A filtered event leaves the counters, the channel and
    // *clear_handler as they were, so it cannot wake a waiting test.
    if (!mask_.empty() && mask_.count(event) == 0) return true;
    (*counters_)[event]++;
    *clear_handler = clear_.load();
    // The token goes in last. The test thread reads counters_ after taking the token out, and the
    // map has no lock of its own, so enqueuing before the increment would let the test see an old
    // count.
    chan_->Enqueue(true);
    return true;
  }

  EventMask mask_;
  Counters *counters_;
  FifoChannel<bool> *chan_;
  std::atomic<bool> clear_;  // set from the test thread between events
  // Stays NULL unless a test wants to observe the deletion. The flag it points to is a local of
  // the test, so the handler has to be freed before that local goes out of scope.
  bool *deleted_;  // set to true by the destructor
};

class T_FileWatcher : public ::testing::Test {
 protected:
  virtual void SetUp() {
    counters_.clear();
    channel_ = new FifoChannel<bool>(10, 1);
  }

  // A signal of the handler, or false after timeout_ms without one.
  bool WaitForSignal(unsigned timeout_ms) {
    // The cast comes before the multiplication because the product exceeds 32 bits quickly: 5000
    // ms is 5000000000 ns, above the unsigned limit of 4294967295.
    const uint64_t deadline =
        platform_monotonic_time_ns() + uint64_t(timeout_ms) * 1000000;
    // Polling the item count gives the wait a time limit. Tokens are taken out in this method
    // alone, so an item seen here is still there for Dequeue. One token is consumed per call, and
    // further events stay queued for the next call.
    while (channel_->GetItemCount() == 0) {
      if (platform_monotonic_time_ns() > deadline) return false;
      SafeSleepMs(10);
    }
    channel_->Dequeue();
    return true;
  }

  // Rewrites the file until the handler reports an event: a path that is
  // only watched after a retry misses the writes before that.
  bool WriteUntilSignal(const std::string &path, unsigned timeout_ms) {
    const uint64_t deadline =
        platform_monotonic_time_ns() + uint64_t(timeout_ms) * 1000000;
    while (platform_monotonic_time_ns() < deadline) {
      SafeWriteToFile("test", path, 0600);
      // Each round writes once and then listens for 200 ms, so several writes may precede the
      // signal. Callers therefore compare the modification count with "at least 1" and not with an
      // exact number.
      if (WaitForSignal(200)) return true;
    }
    return false;
  }

  TestEventHandler *NewHandler(const TestEventHandler::EventMask &mask,
                               bool clear) {
    // The handler gets a weak pointer, and channel_ keeps the ownership. The watchers are locals
    // of the test bodies and so are destroyed before the fixture's members.
    TestEventHandler *handler = new TestEventHandler(&counters_, channel_.weak_ref());
    handler->SetEventMask(mask);
    handler->clear_ = clear;
    return handler;
  }

  Counters counters_;
  UniquePtr<FifoChannel<bool> > channel_;
};


// Covers the life cycle without any event: the first Spawn succeeds, a second one on a running
// watcher is refused, and Stop frees the registered handler.
TEST_F(T_FileWatcher, NoEventStop) {
  const std::string path =
      GetCurrentWorkingDirectory() + "/file_watcher_test.txt";
  SafeWriteToFile("test", path, 0600);
  UniquePtr<FileWatcher> watcher(FileWatcher::Create());
  ASSERT_TRUE(watcher.IsValid());
  bool deleted = false;
  TestEventHandler *handler = NewHandler(TestEventHandler::EventMask(), true);
  handler->deleted_ = &deleted;
  EXPECT_TRUE(watcher->RegisterHandler(path, handler));
  EXPECT_TRUE(watcher->Spawn());
  EXPECT_FALSE(watcher->Spawn());
  watcher->Stop();
  EXPECT_TRUE(deleted);
  // Checking for an empty map works because no code before it looked up a counter with operator[],
  // which would have inserted a zero entry.
  EXPECT_TRUE(counters_.empty());
  // Stopped watchers start again
  EXPECT_TRUE(watcher->Spawn());
  watcher->Stop();
}


// One parameter set for the Events test. The two flags select both the actions carried out on the
// file and the events the handler lets through.
struct EventCase {
  const char *name;
  const char *file;
  bool modify;
  bool unlink;
};

class T_FileWatcherEvents : public T_FileWatcher,
                            public ::testing::WithParamInterface<EventCase> {};

TEST_P(T_FileWatcherEvents, Events) {
  const EventCase &c = GetParam();
  const std::string path = GetCurrentWorkingDirectory() + c.file;
  SafeWriteToFile("test", path, 0600);
  UniquePtr<FileWatcher> watcher(FileWatcher::Create());
  ASSERT_TRUE(watcher.IsValid());
  TestEventHandler::EventMask mask;
  if (c.modify) mask.insert(file_watcher::kModified);
  if (c.unlink) mask.insert(file_watcher::kDeleted);
  // With both actions the handler has to survive the first event, so it starts with clear_ false.
  // The flag is turned on after the modification has been signalled and before the unlink. Handle
  // loads clear_ before it enqueues, so that late store cannot affect the event already reported.
  TestEventHandler *handler = NewHandler(mask, !(c.modify && c.unlink));
  watcher->RegisterHandler(path, handler);
  EXPECT_TRUE(watcher->Spawn());

  if (c.modify) {
    SafeWriteToFile("test", path, 0600);
    EXPECT_TRUE(WaitForSignal(test_wait::kMustHappenMs));
    handler->clear_ = true;
    EXPECT_EQ(1, counters_[file_watcher::kModified]);
  }
  if (c.unlink) {
    unlink(path.c_str());
    EXPECT_TRUE(WaitForSignal(test_wait::kMustHappenMs));
    EXPECT_EQ(1, counters_[file_watcher::kDeleted]);
  }
  // Nothing else arrives
  EXPECT_FALSE(WaitForSignal(200));
  watcher->Stop();
  // Read after Stop, when no handler runs any more. For an event that did not occur, operator[]
  // creates the entry with 0, which is the expected value.
  EXPECT_EQ(c.modify ? 1 : 0, counters_[file_watcher::kModified]);
  EXPECT_EQ(c.unlink ? 1 : 0, counters_[file_watcher::kDeleted]);
}

const EventCase kEventCases[] = {
    {"ModifiedEvent", "/file_watcher_test.txt", true, false},
    {"DeletedEvent", "/file_watcher_test2.txt", false, true},
    {"ModifiedThenDeletedEvent", "/file_watcher_test.txt", true, true},
};

// GoogleTest appends this name to the test's name, so the names in the table have to be unique and
// free of spaces or punctuation. The first case runs as
// FileWatcher/T_FileWatcherEvents.Events/ModifiedEvent.
std::string EventCaseName(const ::testing::TestParamInfo<EventCase> &info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(FileWatcher, T_FileWatcherEvents,
                         ::testing::ValuesIn(kEventCases), EventCaseName);


TEST_F(T_FileWatcher, WatchAgainAfterDeletion) {
  const std::string path =
      GetCurrentWorkingDirectory() + "/file_watcher_test3.txt";
  SafeWriteToFile("test", path, 0600);
  UniquePtr<FileWatcher> watcher(FileWatcher::Create());
  TestEventHandler::EventMask mask;
  mask.insert(file_watcher::kModified);
  mask.insert(file_watcher::kDeleted);
  // Passing false keeps the handler registered after the deletion; otherwise nobody would be left
  // to report the writes to the re-created file.
  TestEventHandler *handler = NewHandler(mask, false);
  watcher->RegisterHandler(path, handler);
  ASSERT_TRUE(watcher->Spawn());

  unlink(path.c_str());
  EXPECT_TRUE(WaitForSignal(test_wait::kMustHappenMs));
  EXPECT_EQ(1, counters_[file_watcher::kDeleted]);
  // Re-created, the file is watched again after the back-off
  EXPECT_TRUE(WriteUntilSignal(path, test_wait::kMustHappenMs));
  EXPECT_GE(counters_[file_watcher::kModified], 1);
  watcher->Stop();
  unlink(path.c_str());
}


TEST_F(T_FileWatcher, MissingAtSpawn) {
  const std::string path =
      GetCurrentWorkingDirectory() + "/file_watcher_missing.txt";
  unlink(path.c_str());
  UniquePtr<FileWatcher> watcher(FileWatcher::Create());
  TestEventHandler::EventMask mask;
  mask.insert(file_watcher::kModified);
  watcher->RegisterHandler(path, NewHandler(mask, true));
  const uint64_t start = platform_monotonic_time_ns();
  ASSERT_TRUE(watcher->Spawn());
  // Spawn has to return within half a second although the file does not exist, so waiting for the
  // file must not happen in the caller.
  EXPECT_LT(platform_monotonic_time_ns() - start, 500ULL * 1000 * 1000);

  EXPECT_TRUE(WriteUntilSignal(path, test_wait::kMustHappenMs));
  EXPECT_GE(counters_[file_watcher::kModified], 1);
  watcher->Stop();
  unlink(path.c_str());
}


TEST_F(T_FileWatcher, StopWhileWaiting) {
  const std::string path =
      GetCurrentWorkingDirectory() + "/file_watcher_never.txt";
  unlink(path.c_str());
  UniquePtr<FileWatcher> watcher(FileWatcher::Create());
  watcher->RegisterHandler(path, NewHandler(TestEventHandler::EventMask(),
                                            true));
  ASSERT_TRUE(watcher->Spawn());
  // Long enough for the retries to be in their back-off
  SafeSleepMs(1500);
  const uint64_t start = platform_monotonic_time_ns();
  watcher->Stop();
  // The limit of one second is shorter than the sleep before it, and it covers the Stop call
  // alone.
  EXPECT_LT(platform_monotonic_time_ns() - start, 1000ULL * 1000 * 1000);
}


TEST_F(T_FileWatcher, RegisterAfterSpawn) {
  const std::string path =
      GetCurrentWorkingDirectory() + "/file_watcher_late.txt";
  SafeWriteToFile("test", path, 0600);
  UniquePtr<FileWatcher> watcher(FileWatcher::Create());
  ASSERT_TRUE(watcher->Spawn());
  bool deleted = false;
  TestEventHandler *handler = NewHandler(TestEventHandler::EventMask(), true);
  handler->deleted_ = &deleted;
  // A refused registration still takes the handler over and frees it, as the flag shows, so the
  // caller must not touch or delete the pointer after a false return.
  EXPECT_FALSE(watcher->RegisterHandler(path, handler));
  EXPECT_TRUE(deleted);
  SafeWriteToFile("test", path, 0600);
  EXPECT_FALSE(WaitForSignal(300));
  watcher->Stop();

  // Before Spawn a second handler for a path replaces (and frees) the first
  bool first_deleted = false;
  TestEventHandler *first = NewHandler(TestEventHandler::EventMask(), true);
  first->deleted_ = &first_deleted;
  EXPECT_TRUE(watcher->RegisterHandler(path, first));
  EXPECT_TRUE(watcher->RegisterHandler(
      path, NewHandler(TestEventHandler::EventMask(), true)));
  EXPECT_TRUE(first_deleted);
  unlink(path.c_str());
}


TEST_F(T_FileWatcher, ResolvConf) {
  const std::string path = GetCurrentWorkingDirectory() + "/resolv.conf.test";
  SafeWriteToFile("nameserver 127.0.0.5\n", path, 0600);
  perf::Statistics statistics;
  download::DownloadManager mgr(
      2, perf::StatisticsTemplate("watch", &statistics));
  download::DownloadManager external(
      2, perf::StatisticsTemplate("watch_ext", &statistics));
  const std::string before = mgr.GetDnsServer();

  // Declared after both managers, the watcher is destroyed before them, so the raw pointers kept
  // by its handler do not outlive their targets, even when an assertion leaves the test early.
  UniquePtr<FileWatcher> watcher(FileWatcher::Create());
  watcher->RegisterHandler(path, new ResolvConfEventHandler(&mgr, &external));
  ASSERT_TRUE(watcher->Spawn());
  EXPECT_EQ(before, mgr.GetDnsServer());

  SafeWriteToFile("# rewritten\nnameserver  127.0.0.8\n"
                  "nameserver 1:2:3:4:5:6:7:8\nnameserver 127.0.0.9\n",
                  path, 0600);
  // The handler sets one manager after the other: wait for both. The bound
  // is for a fault only, far above what any load makes of the wait.
  const uint64_t deadline = platform_monotonic_time_ns() + 120000000000ULL;
  while ((mgr.GetDnsServer() != "127.0.0.9" ||
          external.GetDnsServer() != "127.0.0.9") &&
         platform_monotonic_time_ns() < deadline) {
    SafeSleepMs(10);
  }
  EXPECT_EQ("127.0.0.9", mgr.GetDnsServer());
  EXPECT_EQ("127.0.0.9", external.GetDnsServer());
  watcher->Stop();
  unlink(path.c_str());
}


namespace {

// The resolver handler, telling when the watcher thread has entered it.
class EnteredResolvConfHandler : public ResolvConfEventHandler {
 public:
  EnteredResolvConfHandler(download::DownloadManager *mgr,
                           download::DownloadManager *external,
                           std::atomic<bool> *entered)
      : ResolvConfEventHandler(mgr, external), entered_(entered) {}
  virtual bool Handle(const std::string &file_path, file_watcher::Event event,
                      bool *clear_handler) {
    *entered_ = true;
    // The flag is set before this call because the inherited method may block until the file is
    // back; set afterwards, it would tell the test nothing about entry.
    return ResolvConfEventHandler::Handle(file_path, event, clear_handler);
  }

 private:
  std::atomic<bool> *entered_;
};

}  // anonymous namespace

// The resolver handler waits inside the watcher thread for a deleted file
// to come back; a stop request must end that wait.
TEST_F(T_FileWatcher, StopWhileResolverFileMissing) {
  const std::string path =
      GetCurrentWorkingDirectory() + "/resolv.conf.missing";
  SafeWriteToFile("nameserver 127.0.0.5\n", path, 0600);
  perf::Statistics statistics;
  download::DownloadManager mgr(
      2, perf::StatisticsTemplate("missing", &statistics));
  download::DownloadManager external(
      2, perf::StatisticsTemplate("missing_ext", &statistics));
  const std::string before = mgr.GetDnsServer();

  std::atomic<bool> entered(false);
  UniquePtr<FileWatcher> watcher(FileWatcher::Create());
  watcher->RegisterHandler(
      path, new EnteredResolvConfHandler(&mgr, &external, &entered));
  ASSERT_TRUE(watcher->Spawn());
  ASSERT_EQ(0, unlink(path.c_str()));
  // Once the thread is in the handler, the file is missing: it waits for it.
  ASSERT_TRUE(test_wait::WaitUntil([&entered] { return entered.load(); },
                                   test_wait::kMustHappenMs, 5))
      << "the deletion did not reach the handler";

  std::atomic<bool> stopped(false);
  const uint64_t start = platform_monotonic_time_ns();
  // Stop runs on a second thread so that a hanging Stop shows up as a failed expectation and does
  // not freeze the test.
  std::thread stopper([&watcher, &stopped]() {
    watcher->Stop();
    stopped = true;
  });
  // This has to be EXPECT and not ASSERT: a fatal failure would return here and destroy a joinable
  // std::thread, which terminates the process.
  EXPECT_TRUE(test_wait::WaitUntil([&stopped] { return stopped.load(); }))
      << "Stop still waits for the missing file";
  if (!stopped) {
    // Release the handler so that the thread can be joined
    SafeWriteToFile("# back\n", path, 0600);
  }
  stopper.join();
  EXPECT_LT(platform_monotonic_time_ns() - start, 1000ULL * 1000 * 1000);
  // The aborted wait found no name server
  EXPECT_EQ(before, mgr.GetDnsServer());
  // Holds on the release path as well, since the text written there is a comment line without a
  // name server.
  EXPECT_EQ(before, external.GetDnsServer());
  unlink(path.c_str());
}
