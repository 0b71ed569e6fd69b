#ifndef KELVO_TELEMETRY_AGGREGATOR_INFLUX_H_
#define KELVO_TELEMETRY_AGGREGATOR_INFLUX_H_

#include <map>
#include <string>

#include "kelvo/telemetry_aggregator.h"

struct addrinfo;

class T_MountPoint;

namespace perf {

// Sends the counters as InfluxDB line protocol in one UDP datagram per
// period: absolute values, then the differences to the previous period.
class TelemetryAggregatorInflux : public TelemetryAggregator {
  friend class T_TelemetryAggregator_EmptyCounters_Test;
  friend class T_TelemetryAggregator_ExtraFields_Tags_Test;
  friend class T_TelemetryAggregator_UpdateCounters_WithExtraFields_Tags_Test;
  friend class T_TelemetryAggregator_PushMetrics_Test;
  friend class ::T_MountPoint;

 public:
  TelemetryAggregatorInflux(Statistics *statistics, int send_rate_sec,
                            OptionsManager *options_mgr,
                            MountPoint *mount_point, const std::string &fqrn);
  virtual ~TelemetryAggregatorInflux();

 protected:
  virtual void PushMetrics();

 private:
  int OpenSocket();
  std::string MakePayload();
  std::string MakeDeltaPayload();
  std::string MakeHeader(const std::string &suffix);

  std::map<std::string, int64_t> old_counters_;
  std::string influx_host_;
  int influx_port_;
  std::string influx_metric_name_;
  std::string influx_extra_fields_;
  std::string influx_extra_tags_;
  int socket_fd_;
  struct addrinfo *res_;
};

}  // namespace perf

#endif  // KELVO_TELEMETRY_AGGREGATOR_INFLUX_H_
