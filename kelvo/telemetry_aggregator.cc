#include "kelvo/telemetry_aggregator.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <cassert>

#include "kelvo/statistics.h"
#include "kelvo/telemetry_aggregator_influx.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix_pipe.h"

namespace perf {

TelemetryAggregator *TelemetryAggregator::Create(Statistics *statistics,
                                                 int send_rate_sec,
                                                 OptionsManager *options_mgr,
                                                 MountPoint *mount_point,
                                                 const std::string &fqrn,
                                                 const TelemetrySelector type) {
  if (type != kTelemetryInflux) return NULL;
  TelemetryAggregatorInflux *aggregator = new TelemetryAggregatorInflux(
      statistics, send_rate_sec, options_mgr, mount_point, fqrn);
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

void TelemetryAggregator::StopTelemetryThread() {
  if (pipe_terminate_[1] < 0) return;
  char t = 'T';
  WritePipe(pipe_terminate_[1], &t, 1);
  pthread_join(thread_telemetry_, NULL);
  ClosePipe(pipe_terminate_);
  pipe_terminate_[0] = pipe_terminate_[1] = -1;
}

void TelemetryAggregator::Spawn() {
  assert(pipe_terminate_[0] == -1);
  assert(send_rate_sec_ > 0);
  MakePipe(pipe_terminate_);
  const int retval =
      pthread_create(&thread_telemetry_, NULL, MainTelemetry, this);
  assert(retval == 0);
  LogKelvo(kLogTelemetry, kLogDebug, "Spawning of telemetry thread.");
}

void TelemetryAggregator::ManuallyUpdateSelectedCounters() {
  // Without a mount point there are no trackers whose figures would be
  // copied into the counters.
  if (mount_point_ == NULL) return;
}

void *TelemetryAggregator::MainTelemetry(void *data) {
  TelemetryAggregator *telemetry = reinterpret_cast<TelemetryAggregator *>(data);
  Statistics *statistics = telemetry->statistics_;

  struct pollfd watch_term;
  watch_term.fd = telemetry->pipe_terminate_[0];
  watch_term.events = POLLIN | POLLPRI;
  const uint64_t rate_ms =
      static_cast<uint64_t>(telemetry->send_rate_sec_) * 1000;
  uint64_t deadline_ms = platform_monotonic_time_ns() / 1000000 + rate_ms;
  int timeout_ms = static_cast<int>(rate_ms);
  while (true) {
    watch_term.revents = 0;
    const int retval = poll(&watch_term, 1, timeout_ms);
    if (retval < 0) {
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
      deadline_ms = platform_monotonic_time_ns() / 1000000 + rate_ms;
      timeout_ms = static_cast<int>(rate_ms);
      continue;
    }

    char c = 0;
    ReadPipe(telemetry->pipe_terminate_[0], &c, 1);
    assert(c == 'T');
    break;
  }
  LogKelvo(kLogTelemetry, kLogDebug, "Stopping telemetry thread");
  return NULL;
}

}  // namespace perf
