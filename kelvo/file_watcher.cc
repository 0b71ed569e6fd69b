/*
 * Runs a background thread that watches files and keeps one handler per path. Handlers are
 * registered first, then Spawn hands the map to the thread, and Stop ends the thread and deletes
 * the handlers. One pipe carries the quit byte to the thread, the other its ready byte back. Files
 * that cannot be watched yet are kept as pending filters and retried with growing delays.
 */
#include "kelvo/file_watcher.h"

#include <unistd.h>

#include <cassert>

#include "kelvo/backoff.h"
#include "kelvo/file_watcher_inotify.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix_pipe.h"

namespace file_watcher {

// Constants initialised inside the class still need these definitions where they are bound to a
// reference.
const unsigned FileWatcher::kInitialDelay;
const unsigned FileWatcher::kMaxDelay;
const unsigned FileWatcher::kResetDelay;

FileWatcher *FileWatcher::Create() { return new FileWatcherInotify(); }

FileWatcher::FileWatcher() : thread_(), started_(false) {
  control_pipe_to_back_[0] = control_pipe_to_back_[1] = -1;
  control_pipe_to_front_[0] = control_pipe_to_front_[1] = -1;
}

FileWatcher::~FileWatcher() {
  // The thread uses the handler map, so it has to end before the handlers are deleted.
  Stop();
  DeleteHandlers();
  ClearRecords();
}

void FileWatcher::DeleteHandlers() {
  for (HandlerMap::iterator i = handler_map_.begin(); i != handler_map_.end();
       ++i) {
    delete i->second;
  }
  handler_map_.clear();
}

// Takes ownership of the handler even when it returns false, as it is deleted then. A handler may
// be registered under one path only, because DeleteHandlers deletes it once per entry.
bool FileWatcher::RegisterHandler(const std::string &file_path,
                                  EventHandler *handler) {
  if (started_) {
    // The handler map belongs to the running thread now
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "FileWatcher - handler for %s registered while running, ignored",
             file_path.c_str());
    delete handler;
    return false;
  }
  HandlerMap::iterator existing = handler_map_.find(file_path);
  if (existing != handler_map_.end() && existing->second != handler)
    delete existing->second;
  handler_map_[file_path] = handler;
  return true;
}

bool FileWatcher::Spawn() {
  if (started_) return false;
  MakePipe(control_pipe_to_back_);
  MakePipe(control_pipe_to_front_);
  const int retval = pthread_create(&thread_, NULL, BackgroundThread, this);
  assert(retval == 0);
  char ready = 0;
  // Blocks until the event loop reports that it is up; a RunEventLoop that never writes 's' would
  // hang Spawn.
  ReadPipe(control_pipe_to_front_[0], &ready, 1);
  assert(ready == 's');
  started_ = true;
  return true;
}

// Must not be called from the event thread, which would then join itself. Since the handlers are
// deleted, they have to be registered anew before another Spawn.
void FileWatcher::Stop() {
  if (!started_) return;
  // The thread reads the quit byte only between events
  for (HandlerMap::iterator i = handler_map_.begin(); i != handler_map_.end();
       ++i) {
    // Called on the stopping thread while the event thread may be inside the same handler, so
    // RequestStop has to cope with that.
    i->second->RequestStop();
  }
  WritePipe(control_pipe_to_back_[1], "q", 1);
  const int retval = pthread_join(thread_, NULL);
  assert(retval == 0);
  ClosePipe(control_pipe_to_back_);
  ClosePipe(control_pipe_to_front_);
  DeleteHandlers();
  started_ = false;
}

void *FileWatcher::BackgroundThread(void *data) {
  FileWatcher *watcher = reinterpret_cast<FileWatcher *>(data);
  watcher->RunEventLoop(watcher->handler_map_,
                        watcher->control_pipe_to_back_[0],
                        watcher->control_pipe_to_front_[1]);
  return NULL;
}

void FileWatcher::RegisterFilter(const std::string &file_path,
                                 EventHandler *handler) {
  const int wd = TryRegisterFilter(file_path);
  if (wd >= 0) {
    watch_records_[wd] = WatchRecord(file_path, handler);
    return;
  }
  PendingFilter pending;
  pending.file_path = file_path;
  pending.handler = handler;
  // The pending entry is copied around as a plain struct, so the throttle is freed by hand, either
  // after a successful retry or in ClearRecords.
  pending.throttle =
      new BackoffThrottle(kInitialDelay, kMaxDelay, kResetDelay);
  pending.due_ms = platform_monotonic_time_ns() / 1000000 +
                   pending.throttle->NextDelay();
  pending_filters_.push_back(pending);
}

// Returns the milliseconds until the next attempt, 0 if one is already due, or -1 if nothing is
// pending. At 5000 ms, with entries due at 5200 and 6000, the result is 200.
int FileWatcher::RetryPendingFilters() {
  const uint64_t now_ms = platform_monotonic_time_ns() / 1000000;
  uint64_t next_due = 0;
  for (unsigned i = 0; i < pending_filters_.size();) {
    PendingFilter *pending = &pending_filters_[i];
    if (pending->due_ms <= now_ms) {
      const int wd = TryRegisterFilter(pending->file_path);
      if (wd >= 0) {
        watch_records_[wd] = WatchRecord(pending->file_path, pending->handler);
        delete pending->throttle;
        pending_filters_.erase(pending_filters_.begin() + i);
        // Erasing moved the next entry to position i, so the index stays.
        continue;
      }
      pending->due_ms = now_ms + pending->throttle->NextDelay();
    }
    if (next_due == 0 || pending->due_ms < next_due) next_due = pending->due_ms;
    ++i;
  }
  if (pending_filters_.empty()) return -1;
  return (next_due <= now_ms) ? 0 : static_cast<int>(next_due - now_ms);
}

// Frees only the throttles; the handlers named in the records belong to handler_map_.
void FileWatcher::ClearRecords() {
  watch_records_.clear();
  for (unsigned i = 0; i < pending_filters_.size(); ++i)
    delete pending_filters_[i].throttle;
  pending_filters_.clear();
}

}  // namespace file_watcher
