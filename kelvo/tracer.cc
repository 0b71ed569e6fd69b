#include "kelvo/tracer.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/string.h"

namespace {

// An absolute deadline ms milliseconds from now, as the timed waits of
// condition variables want it.
timespec GetTimespecRel(const int64_t ms) {
  timeval now;
  gettimeofday(&now, NULL);
  int64_t nsecs = now.tv_usec * 1000 + (ms % 1000) * 1000 * 1000;
  int carry = 0;
  if (nsecs >= 1000 * 1000 * 1000) {
    carry = 1;
    nsecs -= 1000 * 1000 * 1000;
  }
  timespec result;
  result.tv_sec = now.tv_sec + ms / 1000 + carry;
  result.tv_nsec = nsecs;
  return result;
}

}  // anonymous namespace

Tracer::Tracer()
    : active_(false),
      spawned_(false),
      file_(NULL),
      write_failed_(false),
      buffer_size_(0),
      flush_threshold_(0),
      ring_buffer_(NULL),
      commit_buffer_(NULL),
      thread_flush_() {
  atomic_init64(&seq_no_);
  atomic_init64(&flushed_);
  atomic_init32(&terminate_flush_thread_);
  atomic_init32(&flush_immediately_);
}

Tracer::~Tracer() {
  if (ring_buffer_ == NULL) return;  // never activated

  if (spawned_) {
    DoTrace(kEventStop, PathString("Tracer"), "Destroying trace buffer...");
    atomic_inc32(&terminate_flush_thread_);
    {
      MutexLockGuard guard(&sig_flush_mutex_);
      const int retval = pthread_cond_signal(&sig_flush_);
      assert(retval == 0);
    }
    const int retval = pthread_join(thread_flush_, NULL);
    assert(retval == 0);
  }

  pthread_cond_destroy(&sig_continue_trace_);
  pthread_mutex_destroy(&sig_continue_trace_mutex_);
  pthread_cond_destroy(&sig_flush_);
  pthread_mutex_destroy(&sig_flush_mutex_);
  delete[] ring_buffer_;
  delete[] commit_buffer_;
}

void Tracer::Activate(const int buffer_size, const int flush_threshold,
                      const std::string &trace_file) {
  assert(ring_buffer_ == NULL);
  trace_file_ = trace_file;
  buffer_size_ = buffer_size;
  flush_threshold_ = flush_threshold;
  assert(buffer_size_ > 1 && flush_threshold_>= 0 &&
         flush_threshold_ < buffer_size_);

  ring_buffer_ = new BufferEntry[buffer_size_];
  commit_buffer_ = new atomic_int32[buffer_size_];
  for (int i = 0; i < buffer_size_; ++i) atomic_init32(&commit_buffer_[i]);

  int retval;
  retval = pthread_cond_init(&sig_flush_, NULL);
  assert(retval == 0);
  retval = pthread_mutex_init(&sig_flush_mutex_, NULL);
  assert(retval == 0);
  retval = pthread_cond_init(&sig_continue_trace_, NULL);
  assert(retval == 0);
  retval = pthread_mutex_init(&sig_continue_trace_mutex_, NULL);
  assert(retval == 0);

  active_ = true;
}

void Tracer::Spawn() {
  if (!active_ || spawned_) return;

  // The path comes from the configuration: a file we can't open turns
  // tracing off instead of taking the mount down.
  const int fd = open(trace_file_.c_str(),
                      O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd >= 0) file_ = fdopen(fd, "a");
  if (file_ == NULL) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "Could not open trace file %s (%d), tracing disabled",
             trace_file_.c_str(), errno);
    if (fd >= 0) close(fd);
    active_ = false;
    return;
  }

  const int retval = pthread_create(&thread_flush_, NULL, MainFlush, this);
  assert(retval == 0);
  spawned_ = true;
  DoTrace(kEventStart, PathString("Tracer"), "Trace buffer created");
}

void Tracer::WaitOn(pthread_cond_t *cond, pthread_mutex_t *mutex,
                    unsigned ms) {
  const timespec deadline = GetTimespecRel(ms);
  const int retval = pthread_cond_timedwait(cond, mutex, &deadline);
  assert(retval == ETIMEDOUT || retval == 0);
}

int64_t Tracer::DoTrace(const int event, const PathString &path,
                        const std::string &msg) {
  const int64_t my_seq_no = atomic_xadd64(&seq_no_, 1);
  timeval now;
  gettimeofday(&now, NULL);
  const int pos = static_cast<int>(my_seq_no % buffer_size_);

  while (my_seq_no - atomic_read64(&flushed_) >= buffer_size_) {
    // With many producers the wake-up at the threshold can be missed; a
    // full ring asks the flush thread for a batch. The flush thread holds
    // the mutex whenever it is not waiting, so a busy mutex means it is
    // awake already (and a blocking lock here could starve it).
    if (pthread_mutex_trylock(&sig_flush_mutex_) == 0) {
      pthread_cond_signal(&sig_flush_);
      pthread_mutex_unlock(&sig_flush_mutex_);
    }
    MutexLockGuard guard(&sig_continue_trace_mutex_);
    WaitOn(&sig_continue_trace_, &sig_continue_trace_mutex_, kWaitSpaceMs);
  }

  ring_buffer_[pos].time_stamp = now;
  ring_buffer_[pos].code = event;
  ring_buffer_[pos].path = path;
  ring_buffer_[pos].msg = msg;
  atomic_inc32(&commit_buffer_[pos]);

  if (my_seq_no - atomic_read64(&flushed_) == flush_threshold_) {
    MutexLockGuard guard(&sig_flush_mutex_);
    const int retval = pthread_cond_signal(&sig_flush_);
    assert((retval == 0) && "Could not signal flush thread");
  }
  return my_seq_no;
}

void Tracer::Flush() {
  // Without the flush thread nothing would ever write the record
  if (!active_ || !spawned_) return;

  const int64_t my_seq_no =
      DoTrace(kEventFlush, PathString("Tracer"), "flushed ring buffer");
  while (atomic_read64(&flushed_) <= my_seq_no) {
    atomic_cas32(&flush_immediately_, 0, 1);
    {
      MutexLockGuard guard(&sig_flush_mutex_);
      const int retval = pthread_cond_signal(&sig_flush_);
      assert(retval == 0);
    }
    MutexLockGuard guard(&sig_continue_trace_mutex_);
    if (atomic_read64(&flushed_) > my_seq_no) break;
    WaitOn(&sig_continue_trace_, &sig_continue_trace_mutex_, kWaitFlushedMs);
  }
}

std::string Tracer::EscapeField(const std::string &field) {
  std::string result = "\"";
  for (unsigned i = 0; i < field.length(); ++i) {
    if (field[i] == '"') result.push_back('"');
    result.push_back(field[i]);
  }
  result.push_back('"');
  return result;
}

void Tracer::WriteEntry(const BufferEntry &entry) {
  const std::string line = EscapeField(StringifyTimeval(entry.time_stamp)) +
                           "," + EscapeField(StringifyInt(entry.code)) + "," +
                           EscapeField(entry.path.ToString()) + "," +
                           EscapeField(entry.msg) + "\r\n";
  if (fputs(line.c_str(), file_) < 0 && !write_failed_) {
    // A full disk must not stop the mount; the records are dropped
    write_failed_ = true;
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "failed to write to trace file %s (%d), records are lost",
             trace_file_.c_str(), errno);
  }
}

void *Tracer::MainFlush(void *data) {
  Tracer *tracer = reinterpret_cast<Tracer *>(data);
  MutexLockGuard guard(&tracer->sig_flush_mutex_);

  while (true) {
    while ((atomic_read32(&tracer->terminate_flush_thread_) == 0) &&
           (atomic_read32(&tracer->flush_immediately_) == 0) &&
           (atomic_read64(&tracer->seq_no_) -
                atomic_read64(&tracer->flushed_) <=
            tracer->flush_threshold_)) {
      tracer->WaitOn(&tracer->sig_flush_, &tracer->sig_flush_mutex_,
                     kWaitFlushMs);
    }

    const int64_t base = atomic_read64(&tracer->flushed_);
    int64_t nwritten = 0;
    while (nwritten <= tracer->flush_threshold_) {
      const int pos =
          static_cast<int>((base + nwritten) % tracer->buffer_size_);
      if (atomic_read32(&tracer->commit_buffer_[pos]) != 1) break;
      tracer->WriteEntry(tracer->ring_buffer_[pos]);
      atomic_dec32(&tracer->commit_buffer_[pos]);
      ++nwritten;
    }
    if (fflush(tracer->file_) != 0 && !tracer->write_failed_) {
      tracer->write_failed_ = true;
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
               "failed to write to trace file %s (%d), records are lost",
               tracer->trace_file_.c_str(), errno);
    }
    atomic_xadd64(&tracer->flushed_, nwritten);
    atomic_cas32(&tracer->flush_immediately_, 1, 0);
    {
      MutexLockGuard guard_continue(&tracer->sig_continue_trace_mutex_);
      const int retval = pthread_cond_broadcast(&tracer->sig_continue_trace_);
      assert(retval == 0);
    }

    if ((atomic_read32(&tracer->terminate_flush_thread_) != 0) &&
        (atomic_read64(&tracer->flushed_) ==
         atomic_read64(&tracer->seq_no_))) {
      break;
    }
  }

  fclose(tracer->file_);
  tracer->file_ = NULL;
  return NULL;
}
