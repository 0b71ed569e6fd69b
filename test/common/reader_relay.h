#ifndef TEST_COMMON_READER_RELAY_H_
#define TEST_COMMON_READER_RELAY_H_

#include <stdint.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// Readers of a shared lock that never leave it free while they run.  Each
// reader thread calls read in a loop; read takes the lock and, while it
// holds it, calls Hold, which returns once another reader has entered after
// this one.  A lock that lets a waiting writer in before new readers
// keeps that successor out: the holder then leaves after the patience and
// the writer gets in.  With a lock that prefers readers the writer waits
// until the relay stops.
class ReaderRelay {
 public:
  explicit ReaderRelay(const std::function<void()> &read);
  ~ReaderRelay();

  // On a reader thread of a relay, waits for the next reader to enter, at
  // most the patience; elsewhere returns at once.
  static void Hold();

  // Starts the readers, waits until the relay runs and then runs write in
  // a thread of its own.  Once write ended, or after a bound only a failing
  // test reaches, the relay stops and every thread is joined.  Whether the
  // relay ran and write ended within the bound.  Once per relay.
  bool WriterGetsIn(const std::function<void()> &write);

 private:
  void ReaderMain();
  void Stop();

  const std::function<void()> read_;
  std::vector<std::thread> readers_;
  // Under mutex_
  std::mutex mutex_;
  std::condition_variable cond_;
  uint64_t entries_;
  bool stopping_;
  bool written_;

  static thread_local ReaderRelay *current_;
};

#endif  // TEST_COMMON_READER_RELAY_H_
