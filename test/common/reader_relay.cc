/*
 * Keeps a lock under overlapping readers and measures whether a writer still gets through.
 * WriterGetsIn starts the readers, waits for ten entries, runs the writer and then stops the
 * relay. Hold finds its relay through the thread-local current_, which ReaderMain sets. The
 * counter and both flags change under mutex_, and each change is announced on cond_.
 */
#include "test/common/reader_relay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>

namespace {

const unsigned kReaders = 3;
// Entries seen before the writer starts: every reader has taken turns.
const uint64_t kEntriesRunning = 10;
const std::chrono::milliseconds kPatience(500);
// Only a failing test waits that long
const std::chrono::seconds kBound(60);

}  // anonymous namespace

thread_local ReaderRelay *ReaderRelay::current_ = NULL;

ReaderRelay::ReaderRelay(const std::function<void()> &read)
    : read_(read), entries_(0), stopping_(false), written_(false) {}

ReaderRelay::~ReaderRelay() { Stop(); }

void ReaderRelay::Hold() {
  ReaderRelay *self = current_;
  if (self == NULL) return;
  std::unique_lock<std::mutex> lock(self->mutex_);
  // Entries are numbered: reader 4 waits until entry 5 arrives, the relay stops or the patience
  // runs out.
  const uint64_t mine = ++self->entries_;
  self->cond_.notify_all();
  self->cond_.wait_for(lock, kPatience, [&] {
    return self->stopping_ || (self->entries_ > mine);
  });
}

void ReaderRelay::ReaderMain() {
  current_ = this;
  while (true) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) break;
    }
    try {
      read_();
    } catch (const std::exception &e) {
      ADD_FAILURE() << "a reader threw: " << e.what();
      break;
    }
  }
  current_ = NULL;
}

bool ReaderRelay::WriterGetsIn(const std::function<void()> &write) {
  for (unsigned i = 0; i < kReaders; ++i)
    readers_.push_back(std::thread(&ReaderRelay::ReaderMain, this));
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, kBound,
                        [&] { return entries_ >= kEntriesRunning; })) {
      // Stop locks mutex_ itself, so it has to be released first.
      lock.unlock();
      ADD_FAILURE() << "the readers never took turns";
      Stop();
      return false;
    }
  }

  std::thread writer([&] {
    try {
      write();
    } catch (const std::exception &e) {
      ADD_FAILURE() << "the writer threw: " << e.what();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    written_ = true;
    cond_.notify_all();
  });
  bool in_time;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    in_time = cond_.wait_for(lock, kBound, [&] { return written_; });
  }
  // Stopping the readers lets a starved writer finish and be joined. in_time keeps the verdict
  // from before.
  Stop();
  {
    // Without readers a writer that still waits waits for good: its thread
    // cannot be joined, and the run ends here.
    std::unique_lock<std::mutex> lock(mutex_);
    if (!cond_.wait_for(lock, kBound, [&] { return written_; })) {
      ADD_FAILURE() << "the writer still waits after the readers ended";
      fflush(NULL);
      abort();
    }
  }
  writer.join();
  return in_time;
}

void ReaderRelay::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    cond_.notify_all();
  }
  // Joined without mutex_, which readers need in order to leave Hold. Clearing the list lets the
  // destructor call Stop again.
  for (unsigned i = 0; i < readers_.size(); ++i) readers_[i].join();
  readers_.clear();
}
