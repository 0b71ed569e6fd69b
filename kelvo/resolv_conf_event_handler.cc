/*
 * Reads name servers from a resolver configuration file and gives each of two download managers
 * the first one of its preferred address family. Handle collects the list once and applies it to
 * each manager separately, as their preferences may differ. An empty list, after a stop request or
 * when no line is usable, leaves their servers as they were.
 */
#include "kelvo/resolv_conf_event_handler.h"

#include <algorithm>
#include <cassert>
#include <cstdio>

#include "kelvo/backoff.h"
#include "kelvo/network/download.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

ResolvConfEventHandler::ResolvConfEventHandler(
    download::DownloadManager *download_manager,
    download::DownloadManager *external_download_manager)
    : download_manager_(download_manager),
      external_download_manager_(external_download_manager) {
  assert(download_manager_ != NULL);
  assert(external_download_manager_ != NULL);
}

// The kind of event plays no part, as the file is read afresh on each call. The call can block
// while the file is absent.
bool ResolvConfEventHandler::Handle(const std::string &file_path,
                                    file_watcher::Event /* event */,
                                    bool *clear_handler) {
  AddressList addresses;
  GetDnsAddresses(file_path, &addresses, stop_requested());
  if (!addresses.empty()) {
    SetDnsAddress(download_manager_, addresses);
    SetDnsAddress(external_download_manager_, addresses);
  }
  *clear_handler = false;
  return true;
}

void ResolvConfEventHandler::GetDnsAddresses(const std::string &resolv_file,
                                             AddressList *addresses,
                                             const std::atomic<bool> *abort) {
  // The file is replaced, not rewritten, by most tools: wait for the new one.
  // The delay is slept in short slices so that a stop request ends the wait.
  const unsigned kSliceMs = 50;
  BackoffThrottle throttle(100, 1000, 5000);
  FILE *f = fopen(resolv_file.c_str(), "r");
  while (f == NULL) {
    unsigned delay_ms = throttle.NextDelay();
    while (delay_ms > 0) {
      if ((abort != NULL) && abort->load()) return;
      // A delay of 120 ms is slept as 50, 50 and 20, with the stop flag checked before each slice.
      const unsigned slice_ms = std::min(delay_ms, kSliceMs);
      SafeSleepMs(slice_ms);
      delay_ms -= slice_ms;
    }
    // Catches a stop request that came during the last slice, before the file is tried again.
    if ((abort != NULL) && abort->load()) return;
    f = fopen(resolv_file.c_str(), "r");
  }

  std::string line;
  while (GetLineFile(f, &line)) {
    const std::vector<std::string> key_val = SplitString(line, ' ');
    if (key_val.size() != 2 || key_val[0] != "nameserver") continue;
    const std::string &address = key_val[1];
    // The number of parts decides the family: four between dots or eight between colons. Other
    // text is not added.
    if (SplitString(address, '.').size() == 4) {
      addresses->push_back(std::make_pair(4, address));
    } else if (SplitString(address, ':').size() == 8) {
      addresses->push_back(std::make_pair(6, address));
    }
  }
  fclose(f);
}

void ResolvConfEventHandler::SetDnsAddress(
    download::DownloadManager *download_manager,
    const AddressList &addresses) {
  // Any preference other than IPv6 selects IPv4. Without an address of that family the manager
  // keeps its current server.
  const int family =
      (download_manager->opt_ip_preference() == dns::kIpPreferV6) ? 6 : 4;
  for (unsigned i = 0; i < addresses.size(); ++i) {
    if (addresses[i].first != family) continue;
    download_manager->SetDnsServer(addresses[i].second);
    return;
  }
}
