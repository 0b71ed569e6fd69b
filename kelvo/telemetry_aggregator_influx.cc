/*
 * Formats the counter snapshots in the Influx line protocol and sends them over UDP. The
 * constructor reads the options, resolves the host and opens the socket once, and clears
 * is_zombie_ only if all of that worked. PushMetrics runs on the base class's thread: it sends the
 * absolute values and, once an earlier snapshot exists, the changes since then. Delivery is best
 * effort, so a failed send is logged and not repeated.
 */
#include "kelvo/telemetry_aggregator_influx.h"

#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>

#include "kelvo/options.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace perf {

// Each early return leaves is_zombie_ set, and Create then deletes the object. The destructor must
// therefore cope with a missing socket and address list, which is why both start out as -1 and
// NULL.
TelemetryAggregatorInflux::TelemetryAggregatorInflux(
    Statistics *statistics, int send_rate_sec, OptionsManager *options_mgr,
    MountPoint *mount_point, const std::string &fqrn)
    : TelemetryAggregator(statistics, send_rate_sec, mount_point, fqrn),
      influx_port_(0),
      socket_fd_(-1),
      res_(NULL) {
  bool host_ok = false;
  bool port_ok = false;
  bool name_ok = false;
  std::string value;

  if (options_mgr->GetValue("KELVO_INFLUX_HOST", &value)) {
    if (value.size() > 1) {
      influx_host_ = value;
      host_ok = true;
    } else {
      LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogWarn,
               "No value given for KELVO_INFLUX_HOST");
    }
  }
  if (options_mgr->GetValue("KELVO_INFLUX_PORT", &value)) {
    uint64_t port = 0;
    // Text that is no number, 0 and 65536 are all refused, so the cast to int below cannot
    // overflow.
    if (String2Uint64Parse(value, &port) && (port >= 1) && (port <= 65535)) {
      influx_port_ = static_cast<int>(port);
      port_ok = true;
    } else {
      LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogWarn,
               "Invalid value for KELVO_INFLUX_PORT [%s]", value.c_str());
    }
  }
  if (options_mgr->GetValue("KELVO_INFLUX_METRIC_NAME", &value)) {
    influx_metric_name_ = value;
    name_ok = true;
  }
  // Tags and fields are optional and have no part in the check for mandatory variables.
  if (options_mgr->GetValue("KELVO_INFLUX_EXTRA_TAGS", &value))
    influx_extra_tags_ = value;
  if (options_mgr->GetValue("KELVO_INFLUX_EXTRA_FIELDS", &value))
    influx_extra_fields_ = value;

  if (!(host_ok && port_ok && name_ok)) {
    LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogWarn,
             "Not enabling influx metrics. Not all mandatory variables set: "
             "KELVO_INFLUX_METRIC_NAME, KELVO_INFLUX_HOST, KELVO_INFLUX_PORT");
    return;
  }

  const int retval = OpenSocket();
  if (retval != 0) {
    LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogErr,
             "Not enabling influx metrics. Error while open socket. %d",
             retval);
    return;
  }
  is_zombie_ = false;
}

TelemetryAggregatorInflux::~TelemetryAggregatorInflux() {
  // The thread uses the socket and the address list in PushMetrics, so it has to be joined before
  // either is released.
  StopTelemetryThread();
  if (socket_fd_ >= 0) close(socket_fd_);
  if (res_ != NULL) freeaddrinfo(res_);
}

// Returns 0 on success and another value on failure. Every failure leaves res_ NULL, so the
// destructor does not free the list a second time. On success the list is kept for the life of the
// object, because each push sends to its first address; the host name is not resolved again.
int TelemetryAggregatorInflux::OpenSocket() {
  const std::string port = StringifyInt(influx_port_);
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  // The address family has to match the IPv4 socket opened below.
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  const int retval =
      getaddrinfo(influx_host_.c_str(), port.c_str(), &hints, &res_);
  if (retval != 0 || res_ == NULL) {
    LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogErr,
             "Failed to resolve influx server [%s]. errno=%d",
             influx_host_.c_str(), errno);
    if (res_ != NULL) {
      freeaddrinfo(res_);
      res_ = NULL;
    }
    return 1;
  }

  socket_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_fd_ < 0) {
    LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogErr,
             "Failed to open socket");
    freeaddrinfo(res_);
    res_ = NULL;
    return 3;
  }
  return 0;
}

// The metric "m", the suffix "_delta", the repository "r1" and the extra tags "site=x" give
// "m_delta,repo=r1,site=x". The extra tags are inserted unchanged, so the option must already hold
// comma-separated key=value pairs.
std::string TelemetryAggregatorInflux::MakeHeader(const std::string &suffix) {
  std::string result = influx_metric_name_ + suffix + ",repo=" + fqrn_;
  if (!influx_extra_tags_.empty()) result += "," + influx_extra_tags_;
  return result;
}

// Counters at zero are left out: a=3, b=0 and c=5 become "a=3,c=5", followed by the extra fields
// and the timestamp.
std::string TelemetryAggregatorInflux::MakePayload() {
  std::string fields;
  for (std::map<std::string, int64_t>::const_iterator i = counters_.begin();
       i != counters_.end(); ++i) {
    if (i->second == 0) continue;
    if (!fields.empty()) fields += ",";
    fields += i->first + "=" + StringifyInt(i->second);
  }
  if (!influx_extra_fields_.empty()) {
    if (!fields.empty()) fields += ",";
    fields += influx_extra_fields_;
  }
  std::string result = MakeHeader("_absolute") + " ";
  if (!fields.empty()) result += fields + " ";
  return result + StringifyUint(timestamp_);
}

// A counter that went from 10 to 15 is written as 5, and one without an earlier value counts from
// 0. Whether a counter is left out depends on its current value, so one that stays at 10 is still
// sent, with a change of 0. The extra fields appear only in the absolute line.
std::string TelemetryAggregatorInflux::MakeDeltaPayload() {
  std::string fields;
  for (std::map<std::string, int64_t>::const_iterator i = counters_.begin();
       i != counters_.end(); ++i) {
    if (i->second == 0) continue;
    std::map<std::string, int64_t>::const_iterator old =
        old_counters_.find(i->first);
    const int64_t previous = (old == old_counters_.end()) ? 0 : old->second;
    if (!fields.empty()) fields += ",";
    fields += i->first + "=" + StringifyInt(i->second - previous);
  }
  std::string result = MakeHeader("_delta") + " ";
  if (!fields.empty()) result += fields + " ";
  return result + StringifyUint(timestamp_);
}

void TelemetryAggregatorInflux::PushMetrics() {
  std::string payload = MakePayload();
  // Both lines travel in one datagram, separated by a newline.
  if (!old_counters_.empty()) payload += "\n" + MakeDeltaPayload();
  payload += "\n";

  const ssize_t nbytes =
      sendto(socket_fd_, payload.data(), payload.size(), 0, res_->ai_addr,
             res_->ai_addrlen);
  if (nbytes < 0) {
    LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogErr,
             "Failed to send to influx. errno=%d", errno);
  } else if (static_cast<size_t>(nbytes) != payload.size()) {
    LogKelvo(kLogTelemetry, kLogDebug | kLogSyslogErr,
             "Incomplete send. Bytes transferred: %zd. Bytes expected %lu",
             nbytes, static_cast<unsigned long>(payload.size()));  // NOLINT
  }
  // Done after a failed send too, so the next delta always covers one round. The swap avoids
  // copying the map; counters_ holds the older values until the next snapshot.
  counters_.swap(old_counters_);
}

}  // namespace perf
