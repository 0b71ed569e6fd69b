#ifndef KELVO_STATISTICS_H_
#define KELVO_STATISTICS_H_

#include <pthread.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo/util/atomic.h"
#include "kelvo/util/single_copy.h"

namespace perf {

// A 64-bit counter that is only touched atomically.
class Counter {
 public:
  Counter() { atomic_init64(&counter_); }
  void Inc() { atomic_inc64(&counter_); }
  void Dec() { atomic_dec64(&counter_); }
  int64_t Get() { return atomic_read64(&counter_); }
  void Set(const int64_t val) { atomic_write64(&counter_, val); }
  // Returns the value before the addition.
  int64_t Xadd(const int64_t delta) { return atomic_xadd64(&counter_, delta); }

  std::string Print();
  std::string PrintK();
  std::string PrintKi();
  std::string PrintM();
  std::string PrintMi();
  std::string PrintRatio(Counter divider);
  std::string ToString() { return Print(); }

 private:
  atomic_int64 counter_;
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
