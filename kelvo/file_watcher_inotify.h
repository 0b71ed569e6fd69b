#ifndef KELVO_FILE_WATCHER_INOTIFY_H_
#define KELVO_FILE_WATCHER_INOTIFY_H_

#include <string>

#include "kelvo/file_watcher.h"

namespace file_watcher {

class FileWatcherInotify : public FileWatcher {
 public:
  FileWatcherInotify();
  virtual ~FileWatcherInotify() {}

 protected:
  virtual bool RunEventLoop(const HandlerMap &handler_map, int read_pipe,
                            int write_pipe);
  virtual int TryRegisterFilter(const std::string &file_path);

 private:
  // Calls the handlers of the events in one read of the inotify descriptor.
  void DispatchEvents(const char *buffer, size_t length);

  int inotify_fd_;
};

}  // namespace file_watcher

#endif  // KELVO_FILE_WATCHER_INOTIFY_H_
