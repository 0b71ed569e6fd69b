#ifndef KELVO_SHRINKWRAP_POSIX_GARBAGE_COLLECTOR_H_
#define KELVO_SHRINKWRAP_POSIX_GARBAGE_COLLECTOR_H_

#include <atomic>
#include <mutex>

#include "kelvo/shrinkwrap/fs_traversal_interface.h"

namespace perf {
class Statistics;
}

// One collector worker: the top-level data directories whose number leaves
// the remainder thread_num when divided by thread_total.
struct posix_gc_thread {
  struct fs_traversal_context *ctx;
  perf::Statistics *stat;
  unsigned thread_total;
  unsigned thread_num;
  // Guards the flagged map shared by all workers.
  std::mutex *flagged_lock;
  // Set by the first worker that finds the store damaged; all stop then.
  std::atomic<bool> *failed;
};

void *PosixGcMainWorker(void *data);

// Deletes the flagged data objects that no tree path links any more. 0, or
// -1 after a logged message when the store is damaged (nothing more is
// deleted then).
int RunGarbageCollection(struct fs_traversal_context *ctx);

#endif  // KELVO_SHRINKWRAP_POSIX_GARBAGE_COLLECTOR_H_
