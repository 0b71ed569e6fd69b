#ifndef KELVO_CACHE_RAM_H_
#define KELVO_CACHE_RAM_H_

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "kelvo/cache.h"
#include "kelvo/fd_table.h"
#include "kelvo/kvstore.h"
#include "kelvo/statistics.h"

// Keeps all objects in process memory: regular objects in one key-value
// store, volatile ones (evicted first) in another.  A transaction collects
// the object in a growing buffer and copies it into a store at commit,
// evicting unreferenced objects when the memory budget would be exceeded.
// Open, catalog and pinned objects hold a reference and stay.
class RamCacheManager : public CacheManager {
  friend class T_RamCacheManager;

 public:
  struct Counters {
    perf::Counter *n_getsize;
    perf::Counter *n_close;
    perf::Counter *n_pread;
    perf::Counter *n_dup;
    perf::Counter *n_readahead;
    perf::Counter *n_starttxn;
    perf::Counter *n_write;
    perf::Counter *n_reset;
    perf::Counter *n_aborttxn;
    perf::Counter *n_committxn;
    perf::Counter *n_enfile;
    perf::Counter *n_openregular;
    perf::Counter *n_openvolatile;
    perf::Counter *n_openmiss;
    perf::Counter *n_realloc;
    perf::Counter *n_overrun;
    perf::Counter *n_full;

    explicit Counters(perf::StatisticsTemplate statistics);
  };

  RamCacheManager(uint64_t max_size, unsigned max_entries,
                  MemoryKvStore::MemoryAllocator alloc,
                  perf::StatisticsTemplate statistics);
  virtual ~RamCacheManager();

  virtual CacheManagerIds id() { return kRamCacheManager; }
  virtual std::string Describe();
  virtual bool AcquireQuotaManager(QuotaManager *quota_mgr);

  virtual int Open(const LabeledObject &object);
  virtual int64_t GetSize(int fd);
  virtual int Close(int fd);
  virtual int64_t Pread(int fd, void *buf, uint64_t size, uint64_t offset);
  virtual int Dup(int fd);
  virtual int Readahead(int fd);

  virtual uint32_t SizeOfTxn() { return sizeof(Transaction); }
  virtual int StartTxn(const shash::Any &id, uint64_t size, void *txn);
  virtual int CtrlTxn(const Label &label, const int flags, void *txn);
  virtual int64_t Write(const void *buf, uint64_t size, void *txn);
  virtual int Reset(void *txn);
  virtual int AbortTxn(void *txn);
  virtual int OpenFromTxn(void *txn);
  virtual int CommitTxn(void *txn);

  virtual void Spawn() {}

 protected:
  // Under the write lock
  virtual int DoOpen(const shash::Any &id);

 private:
  // The null hash: a free descriptor slot
  static const shash::Any kInvalidHandle;

  struct ReadOnlyHandle {
    ReadOnlyHandle() : handle(), is_volatile(false) {}
    ReadOnlyHandle(const shash::Any &h, bool v) : handle(h), is_volatile(v) {}
    bool operator==(const ReadOnlyHandle &other) const {
      return (handle == other.handle) && (is_volatile == other.is_volatile);
    }
    bool operator!=(const ReadOnlyHandle &other) const {
      return !(*this == other);
    }
    shash::Any handle;
    bool is_volatile;
  };

  // buffer.size is the allocated size, pos the bytes written
  struct Transaction {
    Transaction() : expected_size(0), pos(0) {}
    MemoryBuffer buffer;
    uint64_t expected_size;
    uint64_t pos;
    std::string description;
  };

  int AddFd(const ReadOnlyHandle &handle);
  MemoryKvStore *GetStore(const ReadOnlyHandle &fd) {
    return fd.is_volatile ? &volatile_entries_ : &regular_entries_;
  }
  // Under the write lock
  int CommitToKvStore(Transaction *transaction);
  // Frees the buffer and destroys the record
  void EndTxn(Transaction *transaction);

  uint64_t max_size_;
  FdTable<ReadOnlyHandle> fd_table_;
  pthread_rwlock_t rwlock_;
  MemoryKvStore regular_entries_;
  MemoryKvStore volatile_entries_;
  Counters counters_;
};

#endif  // KELVO_CACHE_RAM_H_
