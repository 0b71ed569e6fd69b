#ifndef KELVO_STATISTICS_H_
#define KELVO_STATISTICS_H_

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <map>
#include <string>
#include <vector>

#include "kelvo/util/atomic.h"
#include "kelvo/util/single_copy.h"

namespace perf {

// A 64-bit counter that is only touched atomically.
//
// A counter that many threads bump all the time can be spread (Spread):
// updates then go to one of several slots, chosen by the CPU the thread runs
// on, each on its own cache line, and reads sum the slots.  Every reader
// still sees the exact total; only Xadd's "value before" is no longer one
// atomic step with the addition when other threads update at the same time.
class Counter {
 public:
  Counter() : slots_(NULL) { atomic_init64(&counter_); }
  // A copy holds the other's total and is not spread.
  Counter(const Counter &other);
  Counter &operator=(const Counter &other);
  ~Counter();

  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  int64_t Get() {
    Slot *slots = slots_.load(std::memory_order_acquire);
    const int64_t value = atomic_read64(&counter_);
    return (slots == NULL) ? value : value + SumSlots(slots);
  }
  void Set(const int64_t val);
  // Returns the value before the addition.
  int64_t Xadd(const int64_t delta);

  // Before or while the counter is in use; it stays spread.
  void Spread();
  bool IsSpread() const {
    return slots_.load(std::memory_order_acquire) != NULL;
  }

  std::string Print();
  std::string PrintK();
  std::string PrintKi();
  std::string PrintM();
  std::string PrintMi();
  std::string PrintRatio(Counter divider);
  std::string ToString() { return Print(); }

 private:
  static const unsigned kNumSlots = 16;
  struct alignas(64) Slot {
    Slot() : value(0) {}
    std::atomic<int64_t> value;
  };

  static int64_t SumSlots(Slot *slots);
  static void AddToSlot(Slot *slots, int64_t delta);

  void Add(const int64_t delta) {
    Slot *slots = slots_.load(std::memory_order_acquire);
    if (slots == NULL) {
      (void)atomic_xadd64(&counter_, delta);
    } else {
      AddToSlot(slots, delta);
    }
  }

  atomic_int64 counter_;
  std::atomic<Slot *> slots_;
};

// A thread-safe registry of named counters. Counter pointers stay valid as
// long as any registry holding them (see Fork) lives.
class Statistics : SingleCopy {
 public:
  enum PrintOptions {
    kPrintSimple = 0,
    kPrintHeader,
  };

  Statistics();
  ~Statistics();

  Statistics *Fork();
  Counter *Register(const std::string &name, const std::string &desc);
  Counter *Lookup(const std::string &name) const;
  std::string LookupDesc(const std::string &name);
  std::string PrintList(const PrintOptions print_options);
  std::string PrintJSON();
  void SnapshotCounters(std::map<std::string, int64_t> *counters,
                        uint64_t *timestamp_ns);

 private:
  struct CounterInfo {
    explicit CounterInfo(const std::string &d) : desc(d) {
      atomic_init32(&refcnt);
      atomic_inc32(&refcnt);
    }
    atomic_int32 refcnt;
    Counter counter;
    std::string desc;
  };

  std::map<std::string, CounterInfo *> counters_;
  mutable pthread_mutex_t *lock_;
};

// Registers counters under a dotted name prefix.
class StatisticsTemplate {
 public:
  StatisticsTemplate(const std::string &name_major, Statistics *statistics)
      : name_major_(name_major), statistics_(statistics) {}
  StatisticsTemplate(const std::string &name_sub,
                     const StatisticsTemplate &statistics)
      : name_major_(statistics.name_major_ + "." + name_sub),
        statistics_(statistics.statistics_) {}

  Counter *RegisterTemplated(const std::string &name_minor,
                             const std::string &desc);
  // Not atomic as a whole: two threads must not register one new name.
  Counter *RegisterOrLookupTemplated(const std::string &name_minor,
                                     const std::string &desc);
  Statistics *statistics() { return statistics_; }

 private:
  std::string name_major_;
  Statistics *statistics_;
};

// The file system change counters of the publisher.
struct FsCounters {
  explicit FsCounters(StatisticsTemplate statistics);

  Counter *n_files_added;
  Counter *n_files_removed;
  Counter *n_files_changed;
  Counter *n_directories_added;
  Counter *n_directories_removed;
  Counter *n_directories_changed;
  Counter *n_symlinks_added;
  Counter *n_symlinks_removed;
  Counter *n_symlinks_changed;
  Counter *sz_added_bytes;
  Counter *sz_removed_bytes;
};

// Counts events in bins of resolution_s seconds over capacity_s seconds.
// Not thread-safe: callers serialise.
class Recorder {
 public:
  Recorder(uint32_t resolution_s, uint32_t capacity_s);

  void Tick();
  void TickAt(uint64_t timestamp);
  uint64_t GetNoTicks(uint32_t retrospect_s) const;

  uint32_t capacity_s() const { return capacity_s_; }
  uint32_t resolution_s() const { return resolution_s_; }

 private:
  std::vector<uint32_t> bins_;
  uint64_t last_timestamp_;
  uint32_t capacity_s_;
  uint32_t resolution_s_;
  unsigned no_bins_;
};

// Recorders of growing capacity; a query goes to the narrowest one that
// covers it.
class MultiRecorder {
 public:
  void AddRecorder(uint32_t resolution_s, uint32_t capacity_s);
  void Tick();
  void TickAt(uint64_t timestamp);
  uint64_t GetNoTicks(uint32_t retrospect_s) const;

 private:
  std::vector<Recorder> recorders_;
};

}  // namespace perf

#endif  // KELVO_STATISTICS_H_
