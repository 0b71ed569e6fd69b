/*
 * Keeps named 64-bit counters and, separately, counts events in time bins. The registry maps names
 * to reference-counted records under a mutex, while callers hold on to the Counter pointer and
 * update it with atomics alone, so counting takes no lock. Forked registries share the records,
 * and the last registry to go frees them. The total of a spread counter is a base value plus the
 * sum of its slots, and reads, Set and Xadd have to combine the two. The recorders are rings of
 * bins addressed by timestamp, which their callers must serialise.
 */
#include "kelvo/statistics.h"

#include <sched.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>

#include "kelvo/json_document_write.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace perf {

// The slots stay with their owner, as each counter deletes its own; their sum goes into the base
// value of the copy. The cast is needed because Get is not const.
Counter::Counter(const Counter &other) : slots_(NULL) {
  atomic_init64(&counter_);
  atomic_write64(&counter_, const_cast<Counter &>(other).Get());
}

// Goes through Set so that a spread target keeps its slots and still arrives at the other's total.
Counter &Counter::operator=(const Counter &other) {
  if (&other != this) Set(const_cast<Counter &>(other).Get());
  return *this;
}

Counter::~Counter() { delete[] slots_.load(std::memory_order_acquire); }

int64_t Counter::SumSlots(Slot *slots) {
  int64_t sum = 0;
  for (unsigned i = 0; i < kNumSlots; ++i)
    sum += slots[i].value.load(std::memory_order_relaxed);
  return sum;
}

void Counter::AddToSlot(Slot *slots, int64_t delta) {
  // Threads on one CPU do not run at once, so a slot is mostly touched by
  // one core; a thread that moved in between only costs a shared line.
  const int cpu = sched_getcpu();
  // A negative CPU number means that the call failed, and slot 0 serves then. CPUs can share a
  // slot, as 2 and 18 both map to slot 2, so the addition has to be atomic.
  const unsigned index = (cpu < 0) ? 0 : static_cast<unsigned>(cpu) % kNumSlots;
  slots[index].value.fetch_add(delta, std::memory_order_relaxed);
}

// With 7 in the slots, Set(10) stores a base of 3 and Get returns 10. The slots are not cleared,
// so an addition that lands in one meanwhile is kept.
void Counter::Set(const int64_t val) {
  Slot *slots = slots_.load(std::memory_order_acquire);
  // What the slots hold counts on top of the base value.
  atomic_write64(&counter_, (slots == NULL) ? val : val - SumSlots(slots));
}

// The delta goes to the base even when the counter is spread. With a base of 3 and 7 in the slots,
// Xadd(5) raises the base to 8 and returns 10.
int64_t Counter::Xadd(const int64_t delta) {
  Slot *slots = slots_.load(std::memory_order_acquire);
  if (slots == NULL) return atomic_xadd64(&counter_, delta);
  return atomic_xadd64(&counter_, delta) + SumSlots(slots);
}

// The slots start at zero and the base keeps its value, so the total does not change. If two
// threads race, the exchange installs one array and the loser deletes its own. An installed array
// stays until the destructor, so other threads can use the pointer without a lock.
void Counter::Spread() {
  if (slots_.load(std::memory_order_acquire) != NULL) return;
  Slot *slots = new Slot[kNumSlots];
  Slot *expected = NULL;
  if (!slots_.compare_exchange_strong(expected, slots,
                                      std::memory_order_acq_rel)) {
    delete[] slots;
  }
}

std::string Counter::Print() { return StringifyInt(Get()); }
// Integer division cuts off the rest: 1999 prints as 1.
std::string Counter::PrintK() { return StringifyInt(Get() / 1000); }
std::string Counter::PrintKi() { return StringifyInt(Get() / 1024); }
std::string Counter::PrintM() { return StringifyInt(Get() / (1000 * 1000)); }
std::string Counter::PrintMi() { return StringifyInt(Get() / (1024 * 1024)); }

// Divides as doubles, so 1 over 4 gives 0.25. A divider of zero does not trap but yields infinity
// or NaN.
std::string Counter::PrintRatio(Counter divider) {
  const double enumerator = static_cast<double>(Get());
  const double denominator = static_cast<double>(divider.Get());
  return StringifyDouble(enumerator / denominator);
}

Statistics::Statistics() {
  lock_ = static_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  int retval = pthread_mutex_init(lock_, NULL);
  assert(retval == 0);
  (void)retval;
}

Statistics::~Statistics() {
  for (std::map<std::string, CounterInfo *>::iterator i = counters_.begin(),
                                                      i_end = counters_.end();
       i != i_end; ++i) {
    // atomic_xadd32 returns the count before the subtraction, so 1 means that no other registry
    // holds the record.
    if (atomic_xadd32(&i->second->refcnt, -1) == 1) delete i->second;
  }
  pthread_mutex_destroy(lock_);
  free(lock_);
}

// Copies the map but not the records: both registries see the same counters, while a name
// registered later in one is unknown to the other. The extra reference per record lets either
// registry be deleted first.
Statistics *Statistics::Fork() {
  Statistics *result = new Statistics();
  MutexLockGuard lock_guard(lock_);
  for (std::map<std::string, CounterInfo *>::iterator i = counters_.begin(),
                                                      i_end = counters_.end();
       i != i_end; ++i) {
    atomic_inc32(&i->second->refcnt);
  }
  result->counters_ = counters_;
  return result;
}

// The name must be new. The pointer stays valid after the lock is released because the record is
// its own heap object, which later insertions into the map do not move.
Counter *Statistics::Register(const std::string &name,
                              const std::string &desc) {
  MutexLockGuard lock_guard(lock_);
  assert(counters_.find(name) == counters_.end());
  CounterInfo *counter_info = new CounterInfo(desc);
  counters_[name] = counter_info;
  return &counter_info->counter;
}

Counter *Statistics::Lookup(const std::string &name) const {
  MutexLockGuard lock_guard(lock_);
  std::map<std::string, CounterInfo *>::const_iterator i = counters_.find(name);
  if (i == counters_.end()) return NULL;
  return &i->second->counter;
}

// An unknown name gives the same empty string as a counter with an empty description.
std::string Statistics::LookupDesc(const std::string &name) {
  MutexLockGuard lock_guard(lock_);
  std::map<std::string, CounterInfo *>::const_iterator i = counters_.find(name);
  if (i == counters_.end()) return "";
  return i->second->desc;
}

std::string Statistics::PrintList(const PrintOptions print_options) {
  std::string result;
  if (print_options == kPrintHeader) result += "Name|Value|Description\n";

  MutexLockGuard lock_guard(lock_);
  for (std::map<std::string, CounterInfo *>::const_iterator
           i = counters_.begin(),
           i_end = counters_.end();
       i != i_end; ++i) {
    result += i->first + "|" + i->second->counter.Print() + "|" +
              i->second->desc + "\n";
  }
  return result;
}

// Builds one object per name prefix and relies on the map's sorting to bring names with the same
// prefix together. Given cache.n_hit, cache.n_miss and sqlite.n_read, the third name makes the
// loop write out "cache" with two members; "sqlite" is written after the loop.
std::string Statistics::PrintJSON() {
  MutexLockGuard lock_guard(lock_);

  JsonStringGenerator json_statistics;
  JsonStringGenerator json_statistics_namespace;
  std::string last_namespace = "";
  for (std::map<std::string, CounterInfo *>::const_iterator
           i = counters_.begin(),
           i_end = counters_.end();
       i != i_end; ++i) {
    std::vector<std::string> tokens = SplitString(i->first, '.');
    const std::string current_namespace = tokens[0];

    if (current_namespace != last_namespace) {
      if (last_namespace != "") {
        json_statistics.AddJsonObject(last_namespace,
                                      json_statistics_namespace.GenerateString());
      }
      // An empty last_namespace means that no group is open, so a name without a dot does not lead
      // to an empty object.
      json_statistics_namespace.Clear();
      last_namespace = "";
    }
    if (tokens.size() < 2) {
      // A name without a dot has no namespace: it becomes a plain member.
      json_statistics.Add(i->first, i->second->counter.Get());
      continue;
    }
    json_statistics_namespace.Add(tokens[1], i->second->counter.Get());
    last_namespace = current_namespace;
  }
  if (last_namespace != "") {
    json_statistics.AddJsonObject(last_namespace,
                                  json_statistics_namespace.GenerateString());
  }
  return json_statistics.GenerateString();
}

// The lock fixes the set of names, not the values: other threads go on counting, so a value may be
// newer than the timestamp. Entries that the output map already has under other names are kept.
void Statistics::SnapshotCounters(std::map<std::string, int64_t> *counters,
                                  uint64_t *timestamp_ns) {
  MutexLockGuard lock_guard(lock_);
  const timespec now = platform_time_with_clock(CLOCK_REALTIME);
  *timestamp_ns = static_cast<uint64_t>(now.tv_sec) * 1000000000ULL +
                  static_cast<uint64_t>(now.tv_nsec);
  for (std::map<std::string, CounterInfo *>::const_iterator
           i = counters_.begin(),
           i_end = counters_.end();
       i != i_end; ++i) {
    (*counters)[i->first] = i->second->counter.Get();
  }
}

Counter *StatisticsTemplate::RegisterTemplated(const std::string &name_minor,
                                               const std::string &desc) {
  return statistics_->Register(name_major_ + "." + name_minor, desc);
}

// A counter that exists keeps its value and its description; desc matters only for a new one.
Counter *StatisticsTemplate::RegisterOrLookupTemplated(
    const std::string &name_minor, const std::string &desc) {
  Counter *result = statistics_->Lookup(name_major_ + "." + name_minor);
  if (result == NULL) return RegisterTemplated(name_minor, desc);
  return result;
}

// A second set over the same registry (the next sync of one publisher)
// counts on in the first set's counters.
FsCounters::FsCounters(StatisticsTemplate statistics) {
  n_files_added = statistics.RegisterOrLookupTemplated(
      "n_files_added", "Number of files added");
  n_files_removed = statistics.RegisterOrLookupTemplated(
      "n_files_removed", "Number of files removed");
  n_files_changed = statistics.RegisterOrLookupTemplated(
      "n_files_changed", "Number of files changed");
  n_directories_added = statistics.RegisterOrLookupTemplated(
      "n_directories_added", "Number of directories added");
  n_directories_removed = statistics.RegisterOrLookupTemplated(
      "n_directories_removed", "Number of directories removed");
  n_directories_changed = statistics.RegisterOrLookupTemplated(
      "n_directories_changed", "Number of directories changed");
  n_symlinks_added = statistics.RegisterOrLookupTemplated(
      "n_symlinks_added", "Number of symlinks added");
  n_symlinks_removed = statistics.RegisterOrLookupTemplated(
      "n_symlinks_removed", "Number of symlinks removed");
  n_symlinks_changed = statistics.RegisterOrLookupTemplated(
      "n_symlinks_changed", "Number of symlinks changed");
  sz_added_bytes = statistics.RegisterOrLookupTemplated(
      "sz_added_bytes", "Number of bytes added");
  sz_removed_bytes = statistics.RegisterOrLookupTemplated(
      "sz_removed_bytes", "Number of bytes removed");
}

// Rounds the capacity up to whole bins: 10 seconds at a resolution of 4 become 12 seconds in 3
// bins. capacity_s() reports the rounded value, which MultiRecorder compares with.
Recorder::Recorder(uint32_t resolution_s, uint32_t capacity_s)
    : last_timestamp_(0), capacity_s_(capacity_s), resolution_s_(resolution_s) {
  assert((resolution_s > 0) && (capacity_s > resolution_s));
  const bool has_remainder = (capacity_s_ % resolution_s_) != 0;
  if (has_remainder) {
    capacity_s_ += resolution_s_ - (capacity_s_ % resolution_s_);
  }
  no_bins_ = capacity_s_ / resolution_s_;
  bins_.assign(no_bins_, 0);
}

void Recorder::Tick() { TickAt(platform_monotonic_time()); }

// Time is cut into absolute bin numbers, and the remainder by no_bins_ is the place in the ring.
// The ring covers the bin of last_timestamp_ and the no_bins_ - 1 bins before it.
void Recorder::TickAt(uint64_t timestamp) {
  const uint64_t bin_abs = timestamp / resolution_s_;
  const uint64_t last_bin_abs = last_timestamp_ / resolution_s_;

  // With 3 bins and the last tick in bin 10, an event in bin 8 counts, but one in bin 7 is dropped
  // because bin 10 now uses its place. last_timestamp_ stays, so the ring does not move back.
  if (bin_abs < last_bin_abs) {
    // An event in the past: counted if its bin is still in the ring.
    if (last_bin_abs - bin_abs < no_bins_) bins_[bin_abs % no_bins_]++;
    return;
  }

  if (bin_abs == last_bin_abs) {
    bins_[bin_abs % no_bins_]++;
  } else {
    // Clear the bins skipped over, at most one turn of the ring.
    const uint64_t max_bin_abs =
        (bin_abs < last_bin_abs + no_bins_ + 1) ? bin_abs
                                                : last_bin_abs + no_bins_ + 1;
    // With 3 bins and the last tick in bin 10, a tick in bin 12 clears bin 11. A tick in bin 20
    // stops at 14 and clears 11, 12 and 13, which is the whole ring.
    for (uint64_t i = last_bin_abs + 1; i < max_bin_abs; ++i)
      bins_[i % no_bins_] = 0;
    // Assigned rather than incremented, as the place may still hold the count of an earlier turn.
    bins_[bin_abs % no_bins_] = 1;
  }
  last_timestamp_ = timestamp;
}

// Counts whole bins, so the span can reach back further than asked. At a resolution of 10, with
// now at 105 and a span of 30, the sum starts with bin 7 and includes events from second 70 on.
uint64_t Recorder::GetNoTicks(uint32_t retrospect_s) const {
  const uint64_t now = platform_monotonic_time();
  uint64_t retrospect = retrospect_s;
  // Keeps the unsigned subtraction below from wrapping around.
  if (retrospect > now) retrospect = now;

  const uint64_t last_bin_abs = last_timestamp_ / resolution_s_;
  const uint64_t past_bin_abs = (now - retrospect) / resolution_s_;
  const uint64_t first_bin_abs =
      (last_bin_abs < no_bins_) ? 0 : last_bin_abs - (no_bins_ - 1);
  const uint64_t lower = (past_bin_abs > first_bin_abs) ? past_bin_abs
                                                        : first_bin_abs;
  uint64_t result = 0;
  // If the last tick lies before the span, lower exceeds last_bin_abs and the result is 0.
  for (uint64_t i = lower; i <= last_bin_abs; ++i) result += bins_[i % no_bins_];
  return result;
}

// Add recorders in order of growing capacity, because GetNoTicks takes the first one that covers
// the span.
void MultiRecorder::AddRecorder(uint32_t resolution_s, uint32_t capacity_s) {
  recorders_.push_back(Recorder(resolution_s, capacity_s));
}

// Reads the clock once, so that the recorders file the event under the same second.
void MultiRecorder::Tick() { TickAt(platform_monotonic_time()); }

void MultiRecorder::TickAt(uint64_t timestamp) {
  for (unsigned i = 0; i < recorders_.size(); ++i)
    recorders_[i].TickAt(timestamp);
}

// With capacities of 60 and 3600, a span of 300 goes to the second recorder. So does 7200, which
// then counts only what that ring still holds. Without recorders the result is 0.
uint64_t MultiRecorder::GetNoTicks(uint32_t retrospect_s) const {
  const unsigned N = recorders_.size();
  for (unsigned i = 0; i < N; ++i) {
    if ((recorders_[i].capacity_s() >= retrospect_s) || (i == N - 1))
      return recorders_[i].GetNoTicks(retrospect_s);
  }
  return 0;
}

}  // namespace perf
