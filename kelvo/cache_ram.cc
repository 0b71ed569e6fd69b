/*
 * Holds objects in two in-memory stores, one for volatile and one for all other objects, under a
 * joint size limit. A transaction collects its bytes in a heap buffer of its own, and
 * CommitToKvStore makes room and passes them to a store. Descriptors are entries of fd_table_, and
 * each holds a reference on its object. Calls that change the table or the stores take rwlock_ for
 * writing, lookups and reads share it, and Write, Reset and AbortTxn touch only the caller's
 * transaction and need no lock.
 */
#include "kelvo/cache_ram.h"

#include <errno.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kelvo/quota.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/string.h"

const shash::Any RamCacheManager::kInvalidHandle;

// The methods use the counters without a null check, so a new one has to be registered here.
RamCacheManager::Counters::Counters(perf::StatisticsTemplate statistics) {
  n_getsize = statistics.RegisterTemplated("n_getsize",
                                           "Number of GetSize calls");
  n_close = statistics.RegisterTemplated("n_close", "Number of Close calls");
  n_pread = statistics.RegisterTemplated("n_pread", "Number of Pread calls");
  n_dup = statistics.RegisterTemplated("n_dup", "Number of Dup calls");
  n_readahead = statistics.RegisterTemplated("n_readahead",
                                             "Number of ReadAhead calls");
  n_starttxn = statistics.RegisterTemplated("n_starttxn",
                                            "Number of StartTxn calls");
  n_write = statistics.RegisterTemplated("n_write", "Number of Write calls");
  n_reset = statistics.RegisterTemplated("n_reset", "Number of Reset calls");
  n_aborttxn = statistics.RegisterTemplated("n_aborttxn",
                                            "Number of AbortTxn calls");
  n_committxn = statistics.RegisterTemplated("n_committxn",
                                             "Number of Commit calls");
  n_enfile = statistics.RegisterTemplated(
      "n_enfile", "Number of times the limit on handles was reached");
  n_openregular = statistics.RegisterTemplated(
      "n_openregular", "Number of opens from the regular cache");
  n_openvolatile = statistics.RegisterTemplated(
      "n_openvolatile", "Number of opens from the volatile cache");
  n_openmiss = statistics.RegisterTemplated("n_openmiss",
                                            "Number of missed opens");
  n_realloc = statistics.RegisterTemplated("n_realloc", "Number of reallocs");
  n_overrun = statistics.RegisterTemplated("n_overrun",
                                           "Number of cache limit overruns");
  n_full = statistics.RegisterTemplated(
      "n_full", "Number of overruns that could not be resolved");
}

// Each store is given the full max_size; the limit on both together is kept by CommitToKvStore. A
// default ReadOnlyHandle stands for an invalid descriptor in the table.
RamCacheManager::RamCacheManager(uint64_t max_size, unsigned max_entries,
                                 MemoryKvStore::MemoryAllocator alloc,
                                 perf::StatisticsTemplate statistics)
    : max_size_(max_size),
      fd_table_(max_entries, ReadOnlyHandle()),
      regular_entries_(max_entries, alloc, max_size,
                       perf::StatisticsTemplate("kv.regular", statistics)),
      volatile_entries_(max_entries, alloc, max_size,
                        perf::StatisticsTemplate("kv.volatile", statistics)),
      counters_(statistics) {
  const int retval = pthread_rwlock_init(&rwlock_, NULL);
  assert(retval == 0);
  (void)retval;
  LogKelvo(kLogCache, kLogDebug | kLogSyslogWarn,
           "DEPRECATION WARNING: The RAM cache manager is depcreated and "
           "will be removed from future releases.");
}

RamCacheManager::~RamCacheManager() { pthread_rwlock_destroy(&rwlock_); }

std::string RamCacheManager::Describe() {
  return "Internal in-memory cache manager (size " +
         StringifyInt(max_size_ / (1024 * 1024)) + "MB)\n";
}

// Takes ownership and deletes the manager held before. The limit used here is max_size_, and no
// other method in these sources asks the quota manager.
bool RamCacheManager::AcquireQuotaManager(QuotaManager *quota_mgr) {
  assert(quota_mgr != NULL);
  delete quota_mgr_;
  quota_mgr_ = quota_mgr;
  return true;
}

int RamCacheManager::AddFd(const ReadOnlyHandle &handle) {
  const int result = fd_table_.OpenFd(handle);
  if (result == -ENFILE) counters_.n_enfile->Inc();
  return result;
}

int RamCacheManager::Open(const LabeledObject &object) {
  WriteLockGuard guard(rwlock_);
  return DoOpen(object.id);
}

// Needs rwlock_ held for writing. It takes no lock itself, because OpenFromTxn calls it with the
// lock already held and Open would lock a second time.
int RamCacheManager::DoOpen(const shash::Any &id) {
  bool is_volatile;
  if (regular_entries_.Contains(id)) {
    is_volatile = false;
  } else if (volatile_entries_.Contains(id)) {
    is_volatile = true;
  } else {
    counters_.n_openmiss->Inc();
    return -ENOENT;
  }
  const ReadOnlyHandle generic_handle(id, is_volatile);
  // The descriptor comes before the reference, so a full table leaves nothing to undo. The write
  // lock keeps the object in its store between the lookup and IncRef.
  const int fd = AddFd(generic_handle);
  if (fd < 0) return fd;
  if (is_volatile) {
    counters_.n_openvolatile->Inc();
  } else {
    counters_.n_openregular->Inc();
  }
  const bool retval = GetStore(generic_handle)->IncRef(id);
  assert(retval);
  (void)retval;
  return fd;
}

int64_t RamCacheManager::GetSize(int fd) {
  ReadLockGuard guard(rwlock_);
  const ReadOnlyHandle generic_handle = fd_table_.GetHandle(fd);
  if (generic_handle == ReadOnlyHandle()) return -EBADF;
  counters_.n_getsize->Inc();
  return GetStore(generic_handle)->GetSize(generic_handle.handle);
}

// Gives back the reference that came with the descriptor and then frees its slot.
int RamCacheManager::Close(int fd) {
  WriteLockGuard guard(rwlock_);
  const ReadOnlyHandle generic_handle = fd_table_.GetHandle(fd);
  if (generic_handle == ReadOnlyHandle()) return -EBADF;
  bool retval = GetStore(generic_handle)->Unref(generic_handle.handle);
  assert(retval);
  const int rc = fd_table_.CloseFd(fd);
  assert(rc == 0);
  (void)retval;
  (void)rc;
  counters_.n_close->Inc();
  return 0;
}

int64_t RamCacheManager::Pread(int fd, void *buf, uint64_t size,
                               uint64_t offset) {
  // Reads can share the lock, but a commit that might evict or replace the object has to wait.
  ReadLockGuard guard(rwlock_);
  const ReadOnlyHandle generic_handle = fd_table_.GetHandle(fd);
  if (generic_handle == ReadOnlyHandle()) return -EBADF;
  counters_.n_pread->Inc();
  return GetStore(generic_handle)
      ->Read(generic_handle.handle, buf, size, offset);
}

int RamCacheManager::Dup(int fd) {
  WriteLockGuard guard(rwlock_);
  const ReadOnlyHandle generic_handle = fd_table_.GetHandle(fd);
  if (generic_handle == ReadOnlyHandle()) return -EBADF;
  // The copy is a descriptor of its own with its own reference, so both have to be closed.
  const int new_fd = AddFd(generic_handle);
  if (new_fd < 0) return new_fd;
  const bool retval = GetStore(generic_handle)->IncRef(generic_handle.handle);
  assert(retval);
  (void)retval;
  counters_.n_dup->Inc();
  return new_fd;
}

// The data is in memory already, so only the descriptor is checked.
int RamCacheManager::Readahead(int fd) {
  ReadLockGuard guard(rwlock_);
  const ReadOnlyHandle generic_handle = fd_table_.GetHandle(fd);
  if (generic_handle == ReadOnlyHandle()) return -EBADF;
  counters_.n_readahead->Inc();
  return 0;
}

int RamCacheManager::StartTxn(const shash::Any &id, uint64_t size,
                              void *txn) {
  // Refused before anything is allocated: such an object could never be
  // committed
  if ((size != kSizeUnknown) && (size > max_size_)) return -ENOSPC;

  Transaction *transaction = new (txn) Transaction();
  transaction->buffer.id = id;
  transaction->expected_size = size;
  // buffer.size is the capacity, while pos counts the bytes written. A buffer for an unknown size
  // starts at 4096 bytes and grows in Write; one for an announced size is never enlarged.
  transaction->buffer.size = (size == kSizeUnknown) ? 4096 : size;
  transaction->buffer.address = malloc(transaction->buffer.size);
  // malloc(0) may return NULL, so for an announced empty object a null address is no error.
  if ((transaction->buffer.address == NULL) &&
      (transaction->buffer.size > 0)) {
    const int saved_errno = errno;
    transaction->~Transaction();
    return -saved_errno;
  }
  counters_.n_starttxn->Inc();
  return 0;
}

// The flags choose the store and the initial reference count at commit time, so they have to be
// set before that.
int RamCacheManager::CtrlTxn(const Label &label, const int /* flags */,
                             void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  transaction->description = label.GetDescription();
  transaction->buffer.object_flags = label.flags;
  return 0;
}

int64_t RamCacheManager::Write(const void *buf, uint64_t size, void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);

  assert(transaction->pos <= transaction->buffer.size);
  if (transaction->pos + size > transaction->buffer.size) {
    if (transaction->expected_size != kSizeUnknown) return -EFBIG;
    counters_.n_realloc->Inc();
    // Doubling keeps the number of reallocations low, and the maximum covers one large write. At
    // position 4000 of 4096, adding 1000 bytes gives 8192, and adding 10000 gives 14000.
    const uint64_t new_size =
        std::max(2 * transaction->buffer.size, transaction->pos + size);
    void *new_buf = realloc(transaction->buffer.address, new_size);
    // A failed realloc leaves the old block valid and still owned by the transaction, which can be
    // ended as usual.
    if (new_buf == NULL) return -EIO;
    transaction->buffer.address = new_buf;
    transaction->buffer.size = new_size;
  }

  // memcpy must not be given a null pointer even for zero bytes, and an empty buffer may have a
  // null address.
  if (size > 0) {
    memcpy(static_cast<char *>(transaction->buffer.address) + transaction->pos,
           buf, size);
  }
  transaction->pos += size;
  counters_.n_write->Inc();
  return size;
}

// Only the position goes back; the buffer keeps its capacity and is overwritten by the next
// writes.
int RamCacheManager::Reset(void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  transaction->pos = 0;
  counters_.n_reset->Inc();
  return 0;
}

// Frees the buffer and ends the record's lifetime. The memory of the record itself stays with the
// caller.
void RamCacheManager::EndTxn(Transaction *transaction) {
  free(transaction->buffer.address);
  transaction->buffer.address = NULL;
  transaction->~Transaction();
}

int RamCacheManager::AbortTxn(void *txn) {
  EndTxn(reinterpret_cast<Transaction *>(txn));
  counters_.n_aborttxn->Inc();
  return 0;
}

// Commits first, because a descriptor can only refer to an object in a store. The transaction is
// not ended by this and still needs a CommitTxn or AbortTxn.
int RamCacheManager::OpenFromTxn(void *txn) {
  WriteLockGuard guard(rwlock_);
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  const int64_t retval = CommitToKvStore(transaction);
  if (retval < 0) return retval;
  counters_.n_committxn->Inc();
  return DoOpen(transaction->buffer.id);
}

int RamCacheManager::CommitTxn(void *txn) {
  WriteLockGuard guard(rwlock_);
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  counters_.n_committxn->Inc();
  const int retval = CommitToKvStore(transaction);
  // The transaction ends whatever the result
  EndTxn(transaction);
  return retval;
}

// Needs rwlock_ held for writing. The buffer stays with the transaction, so this can run in
// OpenFromTxn and again in CommitTxn.
int RamCacheManager::CommitToKvStore(Transaction *transaction) {
  // The object is the bytes written; an announced size that was not met
  // means a broken object
  if ((transaction->expected_size != kSizeUnknown) &&
      (transaction->pos != transaction->expected_size)) {
    LogKelvo(kLogCache, kLogDebug,
             "size check failure for %s, expected %lu, got %lu",
             transaction->buffer.id.ToString().c_str(),
             transaction->expected_size, transaction->pos);
    return -EIO;
  }

  const int flags = transaction->buffer.object_flags;
  MemoryKvStore *store =
      (flags & kLabelVolatile) ? &volatile_entries_ : &regular_entries_;
  // Catalogs and pinned objects start with a reference that belongs to no descriptor, so closing
  // the last descriptor does not bring their count to zero.
  const unsigned refcount =
      (flags & (kLabelCatalog | kLabelPinned)) ? 1 : 0;
  const int64_t size = transaction->pos;
  const shash::Any &id = transaction->buffer.id;

  // Bytes over budget once the object is in, net of an entry under the same
  // id that the commit replaces
  const int64_t max_size = static_cast<int64_t>(max_size_);
  int64_t overrun = size + regular_entries_.GetUsed() +
                    volatile_entries_.GetUsed() - max_size;
  // With a limit of 100 MB, 95 MB in use and a new object of 10 MB, the overrun is 5 MB. If it
  // replaces an entry of 8 MB, the result is -3 MB and nothing is evicted.
  const int64_t replaced = store->GetSize(id);
  if (replaced > 0) overrun -= replaced;

  if (overrun > 0) {
    counters_.n_overrun->Inc();
    // Frees at least a quarter of the limit at once, so that the next commits need not evict
    // again. With a limit of 100 MB, 10 MB volatile, 85 MB regular and a new object of 10 MB, the
    // overrun of 5 MB becomes 25 MB. Volatile objects go first and give 10 MB, then the regular
    // store shrinks to 70 MB for the other 15 MB.
    overrun = std::max(overrun, max_size / 4);

    int64_t used_before = volatile_entries_.GetUsed();
    volatile_entries_.ShrinkTo(std::max(int64_t(0), used_before - overrun));
    // Subtracts what was really freed, since a store may not get down to the size asked for.
    overrun -= used_before - volatile_entries_.GetUsed();

    if (overrun > 0) {
      used_before = regular_entries_.GetUsed();
      regular_entries_.ShrinkTo(std::max(int64_t(0), used_before - overrun));
      overrun -= used_before - regular_entries_.GetUsed();
    }

    // An evicted entry of the same id no longer makes room when replaced
    const int64_t still_replaced = std::max(int64_t(0), store->GetSize(id));
    const int64_t final_excess = size + regular_entries_.GetUsed() +
                                 volatile_entries_.GetUsed() - max_size -
                                 still_replaced;
    if ((overrun > 0) || (final_excess > 0)) {
      counters_.n_full->Inc();
      return -ENOSPC;
    }
  }

  MemoryBuffer buf;
  buf.address = transaction->buffer.address;
  // The size is the number of bytes written, not the capacity: 5000 bytes may sit in a buffer of
  // 8192.
  buf.size = size;
  buf.refcount = refcount;
  buf.object_flags = flags;
  buf.id = id;
  const int rc = store->Commit(buf);
  if (rc < 0) {
    LogKelvo(kLogCache, kLogDebug, "commit of %s failed (%d)",
             id.ToString().c_str(), rc);
    return rc;
  }
  return 0;
}
