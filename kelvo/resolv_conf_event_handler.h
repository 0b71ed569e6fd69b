#ifndef KELVO_RESOLV_CONF_EVENT_HANDLER_H_
#define KELVO_RESOLV_CONF_EVENT_HANDLER_H_

// Points both download managers of a mount at the first suitable name
// server whenever the resolver configuration changes.

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/file_watcher.h"

namespace download {
class DownloadManager;
}

class ResolvConfEventHandler : public file_watcher::EventHandler {
 public:
  // Pairs of address family (4 or 6) and the address as written.
  typedef std::vector<std::pair<int, std::string> > AddressList;

  ResolvConfEventHandler(download::DownloadManager *download_manager,
                         download::DownloadManager *external_download_manager);
  virtual ~ResolvConfEventHandler() {}

  virtual bool Handle(const std::string &file_path,
                      file_watcher::Event event, bool *clear_handler);

  // Waits, with back-off, until the file can be opened, or until *abort
  // turns true (then no address is found).
  static void GetDnsAddresses(const std::string &resolv_file,
                              AddressList *addresses,
                              const std::atomic<bool> *abort = NULL);
  static void SetDnsAddress(download::DownloadManager *download_manager,
                            const AddressList &addresses);

 private:
  download::DownloadManager *download_manager_;
  download::DownloadManager *external_download_manager_;
};

#endif  // KELVO_RESOLV_CONF_EVENT_HANDLER_H_
