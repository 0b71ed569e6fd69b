/*
 * Sends a snapshot of the statistics at a regular interval from a separate thread. Create returns
 * only an object that was set up completely; Spawn then opens a pipe and starts the thread, which
 * sleeps in poll on it. A timeout means that a round is due, and a byte in the pipe means stop.
 * Each round refreshes the tracker counters, takes the snapshot into counters_ and timestamp_ and
 * calls the derived class's PushMetrics, all on the sending thread and without a lock on those
 * members.
 */
#include "kelvo/telemetry_aggregator.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cassert>

#include "kelvo/glue_buffer.h"
#include "kelvo/mountpoint.h"
#include "kelvo/statistics.h"
#include "kelvo/telemetry_aggregator_influx.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix_pipe.h"

namespace perf {

// The caller owns the result and still has to call Spawn.
TelemetryAggregator *TelemetryAggregator::Create(Statistics *statistics,
                                                 int send_rate_sec,
                                                 OptionsManager *options_mgr,
                                                 MountPoint *mount_point,
                                                 const std::string &fqrn,
                                                 const TelemetrySelector type) {
  if (type != kTelemetryInflux) return NULL;
  TelemetryAggregatorInflux *aggregator = new TelemetryAggregatorInflux(
      statistics, send_rate_sec, options_mgr, mount_point, fqrn);
  // The base constructor sets the flag, and the derived one clears it only after its last step
  // succeeded, so an early return there is noticed here.
  if (aggregator->is_zombie_) {
    LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogErr,
             "Requested telemetry will NOT be used. It was not constructed "
             "correctly.");
    delete aggregator;
    return NULL;
  }
  return aggregator;
}

TelemetryAggregator::~TelemetryAggregator() { StopTelemetryThread(); }

// The write end of the pipe doubles as the sign that a thread was started. The derived destructor
// stops the thread first, and the second call from the base destructor then finds -1 and does
// nothing; the same holds for an object that was never spawned.
void TelemetryAggregator::StopTelemetryThread() {
  if (pipe_terminate_[1] < 0) return;
  char t = 'T';
  // This also works if the thread has already ended after a poll error: the read end is still
  // open, so the byte stays in the pipe and the join returns at once.
  WritePipe(pipe_terminate_[1], &t, 1);
  pthread_join(thread_telemetry_, NULL);
  ClosePipe(pipe_terminate_);
  pipe_terminate_[0] = pipe_terminate_[1] = -1;
}

// May run again only after StopTelemetryThread has reset the pipe. A rate of zero would turn the
// poll timeout into zero and make the thread send without a pause.
void TelemetryAggregator::Spawn() {
  assert(pipe_terminate_[0] == -1);
  assert(send_rate_sec_ > 0);
  // The pipe must exist before the thread does, as the thread picks up the read end when it
  // starts.
  MakePipe(pipe_terminate_);
  const int retval =
      pthread_create(&thread_telemetry_, NULL, MainTelemetry, this);
  assert(retval == 0);
  LogKelvo(kLogTelemetry, kLogDebug, "Spawning of telemetry thread.");
}

namespace {

// Overwrites the value instead of adding to it, because the trackers keep running totals;
// repeating it every round counts nothing twice. Names that are not registered are skipped.
void SetCounter(Statistics *statistics, const std::string &name,
                int64_t value) {
  Counter *counter = statistics->Lookup(name);
  if (counter != NULL) counter->Set(value);
}

}  // anonymous namespace

// Has to run before the snapshot of the same round, or the tracker figures sent would be one
// interval old.
void TelemetryAggregator::ManuallyUpdateSelectedCounters() {
  // Without a mount point there are no trackers whose figures would be
  // copied into the counters.
  if (mount_point_ == NULL) return;

  // A library mount has no trackers (and registers none of these counters).
  glue::InodeTracker *inode_tracker = mount_point_->inode_tracker();
  if (inode_tracker != NULL) {
    glue::InodeTracker::Statistics stats = inode_tracker->GetStatistics();
    SetCounter(statistics_, "inode_tracker.n_insert",
               atomic_read64(&stats.num_inserts));
    SetCounter(statistics_, "inode_tracker.n_remove",
               atomic_read64(&stats.num_removes));
    SetCounter(statistics_, "inode_tracker.no_reference",
               atomic_read64(&stats.num_references));
    SetCounter(statistics_, "inode_tracker.n_hit_inode",
               atomic_read64(&stats.num_hits_inode));
    SetCounter(statistics_, "inode_tracker.n_hit_path",
               atomic_read64(&stats.num_hits_path));
    SetCounter(statistics_, "inode_tracker.n_miss_path",
               atomic_read64(&stats.num_misses_path));
  }
  glue::DentryTracker *dentry_tracker = mount_point_->dentry_tracker();
  if (dentry_tracker != NULL) {
    const glue::DentryTracker::Statistics stats =
        dentry_tracker->GetStatistics();
    SetCounter(statistics_, "dentry_tracker.n_insert", stats.num_insert);
    SetCounter(statistics_, "dentry_tracker.n_remove", stats.num_remove);
    SetCounter(statistics_, "dentry_tracker.n_prune", stats.num_prune);
  }
  glue::PageCacheTracker *page_cache_tracker =
      mount_point_->page_cache_tracker();
  if (page_cache_tracker != NULL) {
    const glue::PageCacheTracker::Statistics stats =
        page_cache_tracker->GetStatistics();
    SetCounter(statistics_, "page_cache_tracker.n_insert",
               static_cast<int64_t>(stats.n_insert));
    SetCounter(statistics_, "page_cache_tracker.n_remove",
               static_cast<int64_t>(stats.n_remove));
    SetCounter(statistics_, "page_cache_tracker.n_open_direct",
               static_cast<int64_t>(stats.n_open_direct));
    SetCounter(statistics_, "page_cache_tracker.n_open_flush",
               static_cast<int64_t>(stats.n_open_flush));
    SetCounter(statistics_, "page_cache_tracker.n_open_cached",
               static_cast<int64_t>(stats.n_open_cached));
  }
}

void *TelemetryAggregator::MainTelemetry(void *data) {
  TelemetryAggregator *telemetry = reinterpret_cast<TelemetryAggregator *>(data);
  Statistics *statistics = telemetry->statistics_;

  struct pollfd watch_term;
  watch_term.fd = telemetry->pipe_terminate_[0];
  watch_term.events = POLLIN | POLLPRI;
  const uint64_t rate_ms =
      static_cast<uint64_t>(telemetry->send_rate_sec_) * 1000;
  // The deadline uses the monotonic clock, so setting the system time neither delays nor hastens a
  // round.
  uint64_t deadline_ms = platform_monotonic_time_ns() / 1000000 + rate_ms;
  int timeout_ms = static_cast<int>(rate_ms);
  while (true) {
    watch_term.revents = 0;
    const int retval = poll(&watch_term, 1, timeout_ms);
    if (retval < 0) {
      // A signal must not restart the full interval, or frequent signals could put off sending
      // forever. With a rate of 10 seconds and a signal after 4, the next timeout is 6000 ms; past
      // the deadline it is 0 and the round runs at once.
      if (errno == EINTR) {
        const uint64_t now_ms = platform_monotonic_time_ns() / 1000000;
        timeout_ms = (now_ms >= deadline_ms)
                         ? 0
                         : static_cast<int>(deadline_ms - now_ms);
        continue;
      }
      // Nothing can be done about it on this thread; telemetry ends.
      LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogErr,
               "Error in telemetry thread. Poll returned %d", errno);
      break;
    }

    if (retval == 0) {
      telemetry->ManuallyUpdateSelectedCounters();
      statistics->SnapshotCounters(&telemetry->counters_,
                                   &telemetry->timestamp_);
      telemetry->PushMetrics();
      // The next interval starts after the push, so a slow push shifts later rounds instead of
      // causing a burst to catch up.
      deadline_ms = platform_monotonic_time_ns() / 1000000 + rate_ms;
      timeout_ms = static_cast<int>(rate_ms);
      continue;
    }

    char c = 0;
    // StopTelemetryThread is the only writer in this class, and 'T' is the only byte it sends.
    ReadPipe(telemetry->pipe_terminate_[0], &c, 1);
    assert(c == 'T');
    break;
  }
  LogKelvo(kLogTelemetry, kLogDebug, "Stopping telemetry thread");
  return NULL;
}

}  // namespace perf
