#ifndef KELVO_TRACER_H_
#define KELVO_TRACER_H_

#include <pthread.h>
#include <sys/time.h>

#include <cstdio>
#include <string>

#include "kelvo/shortstring.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/single_copy.h"

namespace tracer {
class T_Tracer_CountersPastInt32_Test;
class T_Tracer_WriteFailure_Test;
}

// Records file system events into a CSV trace file. Callers put records
// into a fixed-size ring buffer; a flush thread writes them out in batches.
// Inactive unless activated: then Trace returns at once.
class Tracer : SingleCopy {
  friend class tracer::T_Tracer_CountersPastInt32_Test;
  friend class tracer::T_Tracer_WriteFailure_Test;

 public:
  enum TraceEvents {
    kEventOpen = 1,
    kEventOpenDir,
    kEventReadlink,
    kEventLookup,
    kEventStatFs,
    kEventGetAttr,
    kEventListAttr,
    kEventGetXAttr,
  };

  Tracer();
  ~Tracer();
  void Activate(const int buffer_size, const int flush_threshold,
                const std::string &trace_file);
  // Opens the trace file and starts the flush thread. A file that can't be
  // opened is logged and leaves the tracer inactive.
  void Spawn();
  // Returns once every record made before the call is in the file.
  void Flush();
  inline void Trace(const int event, const PathString &path,
                    const std::string &msg) {
    if (active_) DoTrace(event, path, msg);
  }
  bool IsActive() const { return active_; }

 private:
  static const int kEventStart = -1;
  static const int kEventStop = -2;
  static const int kEventFlush = -3;
  static const unsigned kWaitFlushMs = 2000;
  static const unsigned kWaitSpaceMs = 25;
  static const unsigned kWaitFlushedMs = 250;

  struct BufferEntry {
    timeval time_stamp;
    int code;
    PathString path;
    std::string msg;
  };

  static void *MainFlush(void *data);
  static std::string EscapeField(const std::string &field);
  int64_t DoTrace(const int event, const PathString &path,
                  const std::string &msg);
  void WriteEntry(const BufferEntry &entry);
  void WaitOn(pthread_cond_t *cond, pthread_mutex_t *mutex, unsigned ms);

  bool active_;
  bool spawned_;
  std::string trace_file_;
  FILE *file_;
  bool write_failed_;
  int buffer_size_;
  int flush_threshold_;
  BufferEntry *ring_buffer_;
  atomic_int32 *commit_buffer_;
  pthread_t thread_flush_;
  pthread_cond_t sig_flush_;
  pthread_mutex_t sig_flush_mutex_;
  pthread_cond_t sig_continue_trace_;
  pthread_mutex_t sig_continue_trace_mutex_;
  // 64 bit: a long-lived mount makes far more than 2^31 records
  atomic_int64 seq_no_;
  atomic_int64 flushed_;
  atomic_int32 terminate_flush_thread_;
  atomic_int32 flush_immediately_;
};

#endif  // KELVO_TRACER_H_
