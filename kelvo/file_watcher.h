#ifndef KELVO_FILE_WATCHER_H_
#define KELVO_FILE_WATCHER_H_

// What a file watcher reports about a watched file, and the interface of the
// objects it reports to.

#include <string>

namespace file_watcher {

enum Event {
  kModified = 0,
  kRenamed,
  kAttributes,
  kHardlinked,
  kDeleted,
  kIgnored,
  kInvalid,
};

class EventHandler {
 public:
  virtual ~EventHandler() {}
  // *clear_handler is preset to true; setting it to false keeps the path
  // watched after it was deleted. The result is not looked at.
  virtual bool Handle(const std::string &file_path, Event event,
                      bool *clear_handler) = 0;
};

}  // namespace file_watcher

#endif  // KELVO_FILE_WATCHER_H_
