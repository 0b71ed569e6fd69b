#ifndef KELVO_TELEMETRY_AGGREGATOR_H_
#define KELVO_TELEMETRY_AGGREGATOR_H_

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <string>

#include "kelvo/util/single_copy.h"

class MountPoint;
class T_MountPoint;
class OptionsManager;

namespace perf {

class Statistics;

enum TelemetrySelector {
  kTelemetryInflux = 0,
};

// Sends the counters of a repository periodically from its own thread.
class TelemetryAggregator : SingleCopy {
  friend class T_TelemetryAggregator_EmptyCounters_Test;
  friend class T_TelemetryAggregator_FailCreate_Test;
  friend class T_TelemetryAggregator_ExtraFields_Tags_Test;
  friend class T_TelemetryAggregator_UpdateCounters_WithExtraFields_Tags_Test;
  friend class T_TelemetryAggregator_PushMetrics_Test;
  friend class ::T_MountPoint;

 public:
  // An unstarted aggregator, or NULL if the selected kind can't be set up.
  static TelemetryAggregator *Create(Statistics *statistics,
                                     int send_rate_sec,
                                     OptionsManager *options_mgr,
                                     MountPoint *mount_point,
                                     const std::string &fqrn,
                                     const TelemetrySelector type);
  virtual ~TelemetryAggregator();
  void Spawn();

 protected:
  TelemetryAggregator(Statistics *statistics, int send_rate_sec,
                      MountPoint *mount_point, const std::string &fqrn)
      : statistics_(statistics),
        send_rate_sec_(send_rate_sec),
        mount_point_(mount_point),
        thread_telemetry_(),
        fqrn_(fqrn),
        is_zombie_(true),
        timestamp_(0) {
    pipe_terminate_[0] = pipe_terminate_[1] = -1;
  }

  virtual void PushMetrics() = 0;
  void ManuallyUpdateSelectedCounters();
  // Ends and joins the sending thread. Every derived destructor calls it
  // first: the thread calls PushMetrics, which must not run on a half
  // destroyed object.
  void StopTelemetryThread();

  Statistics *statistics_;
  const int send_rate_sec_;
  MountPoint *mount_point_;
  int pipe_terminate_[2];
  pthread_t thread_telemetry_;
  std::string fqrn_;
  bool is_zombie_;
  uint64_t timestamp_;  // nanoseconds since the epoch
  std::map<std::string, int64_t> counters_;

 private:
  static void *MainTelemetry(void *data);
};

}  // namespace perf

#endif  // KELVO_TELEMETRY_AGGREGATOR_H_
