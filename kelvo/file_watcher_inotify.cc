/*
 * Turns inotify events on single files into handler calls, all on the watcher's background thread.
 * RunEventLoop opens the inotify descriptor, registers the paths, signals on the write pipe and
 * then alternates between due retries and poll. What it reads goes to DispatchEvents, which finds
 * path and handler by watch descriptor in watch_records_. The descriptor is open only while the
 * loop runs, so TryRegisterFilter depends on being called from within it.
 */
#include "kelvo/file_watcher_inotify.h"

#include <errno.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "kelvo/util/logging.h"
#include "kelvo/util/posix_pipe.h"

namespace file_watcher {

FileWatcherInotify::FileWatcherInotify() : inotify_fd_(-1) {}

int FileWatcherInotify::TryRegisterFilter(const std::string &file_path) {
  // DispatchEvents translates exactly these four flags; another flag needs a branch there, or its
  // events end as kInvalid and are dropped.
  return inotify_add_watch(
      inotify_fd_, file_path.c_str(),
      IN_MOVE_SELF | IN_DELETE_SELF | IN_CLOSE_WRITE | IN_ATTRIB);
}

bool FileWatcherInotify::RunEventLoop(const HandlerMap &handler_map,
                                      int read_pipe, int write_pipe) {
  inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  assert(inotify_fd_ >= 0);
  for (HandlerMap::const_iterator i = handler_map.begin();
       i != handler_map.end(); ++i) {
    RegisterFilter(i->first, i->second);
  }
  // Sent even if some paths could not be watched: the signal means one attempt per path, not
  // success.
  WritePipe(write_pipe, "s", 1);

  bool result = true;
  struct pollfd poll_set[2];
  poll_set[0].fd = read_pipe;
  poll_set[0].events = POLLIN | POLLHUP;
  poll_set[1].fd = inotify_fd_;
  poll_set[1].events = POLLIN;
  while (true) {
    // Paths still to be watched are retried between the events
    const int timeout_ms = RetryPendingFilters();
    poll_set[0].revents = poll_set[1].revents = 0;
    const int ready = poll(poll_set, 2, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      LogKelvo(kLogKelvo, kLogSyslogErr,
               "FileWatcherInotify - Could not poll events. Errno: %d", errno);
      result = false;
      break;
    }
    if (ready == 0) continue;

    if (poll_set[0].revents & POLLIN) {
      char quit;
      ReadPipe(read_pipe, &quit, 1);
      break;
    }
    if (poll_set[0].revents & (POLLHUP | POLLERR)) break;

    if (poll_set[1].revents & POLLIN) {
      char buffer[4113]
          __attribute__((aligned(__alignof__(struct inotify_event))));
      const ssize_t len = read(inotify_fd_, buffer, sizeof(buffer));
      if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (len <= 0) {
        LogKelvo(kLogKelvo, kLogSyslogErr,
                 "FileWatcherInotify - Could not read events. Errno: %d",
                 errno);
        result = false;
        break;
      }
      DispatchEvents(buffer, static_cast<size_t>(len));
    }
  }

  ClearRecords();
  close(inotify_fd_);
  inotify_fd_ = -1;
  return result;
}

void FileWatcherInotify::DispatchEvents(const char *buffer, size_t length) {
  size_t offset = 0;
  while (offset + sizeof(struct inotify_event) <= length) {
    struct inotify_event event;
    memcpy(&event, buffer + offset, sizeof(event));
    // Advance before the lookup, so that each continue below moves on. event.len counts the name
    // bytes behind the fixed 16-byte header: with len 0, offset goes from 0 to 16.
    offset += sizeof(struct inotify_event) + event.len;

    std::map<int, WatchRecord>::iterator record =
        watch_records_.find(event.wd);
    // After a deletion the kernel also sends IN_IGNORED for the same descriptor; the record is
    // erased by then and the event ends here.
    if (record == watch_records_.end()) continue;

    Event kind = kInvalid;
    if (event.mask & IN_DELETE_SELF) {
      kind = kDeleted;
    } else if (event.mask & IN_CLOSE_WRITE) {
      kind = kModified;
    } else if (event.mask & IN_MOVE_SELF) {
      kind = kRenamed;
    } else if (event.mask & IN_ATTRIB) {
      kind = kAttributes;
    } else if (event.mask & IN_IGNORED) {
      kind = kIgnored;
    }
    if (kind == kIgnored || kind == kInvalid) continue;

    // The record may go away below; the handler gets its own copy
    const WatchRecord watch = record->second;
    bool clear_handler = true;
    watch.handler_->Handle(watch.file_path_, kind, &clear_handler);
    if (kind == kDeleted) {
      watch_records_.erase(event.wd);
      // The kernel dropped the watch together with the file, so keeping the path takes a new
      // registration, which is retried while the file is missing.
      if (!clear_handler) RegisterFilter(watch.file_path_, watch.handler_);
    }
  }
}

}  // namespace file_watcher
