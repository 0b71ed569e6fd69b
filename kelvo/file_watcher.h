#ifndef KELVO_FILE_WATCHER_H_
#define KELVO_FILE_WATCHER_H_

// What a file watcher reports about a watched file, and the interface of the
// objects it reports to.

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "kelvo/util/single_copy.h"

class BackoffThrottle;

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
  EventHandler() : stop_requested_(false) {}
  virtual ~EventHandler() {}
  // *clear_handler is preset to true; setting it to false keeps the path
  // watched after it was deleted. The result is not looked at.
  virtual bool Handle(const std::string &file_path, Event event,
                      bool *clear_handler) = 0;

  // Set by the watcher's Stop before it joins its thread: a handler that
  // waits inside Handle (for a missing file, say) must give up then, or
  // Stop would never return.
  void RequestStop() { stop_requested_ = true; }
  const std::atomic<bool> *stop_requested() const { return &stop_requested_; }

 private:
  std::atomic<bool> stop_requested_;
};

// Watches single files from a background thread and hands their events to
// the handler registered for each path.
class FileWatcher : SingleCopy {
 public:
  // Milliseconds of the back-off between attempts to watch a path that
  // cannot be watched yet.
  static const unsigned kInitialDelay = 1000;
  static const unsigned kMaxDelay = 10000;
  static const unsigned kResetDelay = 50000;

  // The watcher of this platform, owned by the caller.
  static FileWatcher *Create();

  FileWatcher();
  virtual ~FileWatcher();

  // Only before Spawn. The watcher owns the handler from the call on: it
  // deletes it in Stop, when a later registration replaces it, or at once
  // when the watcher runs already (then the result is false).
  bool RegisterHandler(const std::string &file_path, EventHandler *handler);
  // False if started already. Returns after one attempt to watch every
  // path; paths that can't be watched yet are retried in the background.
  bool Spawn();
  void Stop();

 protected:
  typedef std::map<std::string, EventHandler *> HandlerMap;

  struct WatchRecord {
    WatchRecord() : handler_(NULL) {}
    WatchRecord(const std::string &path, EventHandler *handler)
        : file_path_(path), handler_(handler) {}
    std::string file_path_;
    EventHandler *handler_;  // not owned
  };

  // Runs on the background thread until "q" or a hang-up arrives on
  // read_pipe; writes "s" to write_pipe once every path was tried.
  virtual bool RunEventLoop(const HandlerMap &handler_map, int read_pipe,
                            int write_pipe) = 0;
  // A watch descriptor, or a negative value if the path can't be watched.
  virtual int TryRegisterFilter(const std::string &file_path) = 0;

  // One attempt; a path that can't be watched is queued for retries.
  void RegisterFilter(const std::string &file_path, EventHandler *handler);
  // Retries the queued paths that are due; the poll time-out in ms until
  // the next one is (-1: none queued).
  int RetryPendingFilters();
  void ClearRecords();

  std::map<int, WatchRecord> watch_records_;

 private:
  struct PendingFilter {
    std::string file_path;
    EventHandler *handler;
    uint64_t due_ms;
    BackoffThrottle *throttle;
  };

  static void *BackgroundThread(void *data);
  void DeleteHandlers();

  HandlerMap handler_map_;
  std::vector<PendingFilter> pending_filters_;
  int control_pipe_to_back_[2];
  int control_pipe_to_front_[2];
  pthread_t thread_;
  bool started_;
};

}  // namespace file_watcher

#endif  // KELVO_FILE_WATCHER_H_
