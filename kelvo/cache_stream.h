/*
 * Declares a cache manager that puts streaming in front of a backing cache it owns. Transactions
 * and breadcrumbs are forwarded to the backing cache, while open objects are tracked in a separate
 * descriptor table whose entries are either backing descriptors or streamed objects. Reads of
 * streamed objects go through the private Stream method, which uses the nested sink for downloads
 * and the ring for repeated reads. Since descriptors are numbered by this class, a backing
 * descriptor has to be wrapped before it is returned to a caller.
 */
#ifndef KELVO_CACHE_STREAM_H_
#define KELVO_CACHE_STREAM_H_

#include <pthread.h>
#include <stdint.h>

#include <string>

#include "kelvo/cache.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/fd_table.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/ring_buffer.h"
#include "kelvo/smallhash.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"

// Serves what the backing cache holds from it and streams everything else
// from the repository on each read, without storing it on disk. The last
// streamed objects of known size are kept in an in-memory ring.
class StreamingCacheManager : public CacheManager {
 public:
  // In bytes: 64 * 1024 * 1024, or 64 MiB. Content, hash records and the ring's size tags share
  // this space.
  static const size_t kDefaultBufferSize = 67108864;

  // n_buffer_objects is a level that drops again on eviction; the other counters only add up.
  struct Counters {
    perf::Counter *sz_transferred_bytes;
    perf::Counter *sz_transfer_ms;
    perf::Counter *n_downloads;
    perf::Counter *n_buffer_hits;
    perf::Counter *n_buffer_evicts;
    perf::Counter *n_buffer_objects;
    perf::Counter *n_buffer_obstacles;

    explicit Counters(perf::StatisticsTemplate statistics);
  };

  StreamingCacheManager(unsigned max_open_fds, CacheManager *cache_mgr,
                        download::DownloadManager *regular_download_mgr,
                        download::DownloadManager *external_download_mgr,
                        size_t buffer_size, perf::Statistics *statistics);
  virtual ~StreamingCacheManager();

  // The manager is borrowed and must stay alive while it is set. The pointer is written without a
  // lock, so change it only while no read is running.
  void SetRegularDownloadManager(download::DownloadManager *download_mgr) {
    regular_download_mgr_ = download_mgr;
  }
  void SetExternalDownloadManager(download::DownloadManager *download_mgr) {
    external_download_mgr_ = download_mgr;
  }
  download::DownloadManager *regular_download_mgr() const {
    return regular_download_mgr_;
  }
  download::DownloadManager *external_download_mgr() const {
    return external_download_mgr_;
  }
  const Counters &counters() const { return *counters_; }

  // Gives up the backing cache; the backing descriptor of this manager's
  // descriptor 0 goes to *root_fd.
  CacheManager *MoveOutBackingCacheMgr(int *root_fd);
  int PlantFd(int fd_in_cache_mgr);

  virtual CacheManagerIds id() { return kStreamingCacheManager; }
  virtual std::string Describe();
  virtual bool AcquireQuotaManager(QuotaManager *quota_mgr);

  virtual int Open(const LabeledObject &object);
  virtual int64_t GetSize(int fd);
  virtual int Close(int fd);
  virtual int64_t Pread(int fd, void *buf, uint64_t size, uint64_t offset);
  virtual int Dup(int fd);
  virtual int Readahead(int fd);

  // The caller's transaction memory is used by the backing cache directly, hence its size. Written
  // objects end up in the backing cache; the ring is filled by downloads alone.
  virtual uint32_t SizeOfTxn() { return cache_mgr_->SizeOfTxn(); }
  virtual int StartTxn(const shash::Any &id, uint64_t size, void *txn) {
    return cache_mgr_->StartTxn(id, size, txn);
  }
  virtual int CtrlTxn(const Label &label, const int flags, void *txn) {
    return cache_mgr_->CtrlTxn(label, flags, txn);
  }
  virtual int64_t Write(const void *buf, uint64_t size, void *txn) {
    return cache_mgr_->Write(buf, size, txn);
  }
  virtual int Reset(void *txn) { return cache_mgr_->Reset(txn); }
  virtual int AbortTxn(void *txn) { return cache_mgr_->AbortTxn(txn); }
  // Cannot simply forward like its neighbours: the backing descriptor has to be entered in this
  // manager's table first.
  virtual int OpenFromTxn(void *txn);
  virtual int CommitTxn(void *txn) { return cache_mgr_->CommitTxn(txn); }
  virtual void Spawn() { cache_mgr_->Spawn(); }

  virtual manifest::Breadcrumb LoadBreadcrumb(const std::string &fqrn) {
    return cache_mgr_->LoadBreadcrumb(fqrn);
  }
  virtual bool StoreBreadcrumb(const manifest::Manifest &manifest) {
    return cache_mgr_->StoreBreadcrumb(manifest);
  }

 protected:
  virtual void *DoSaveState();
  virtual int DoRestoreState(void *data);
  virtual bool DoFreeState(void *data);

 private:
  // One open descriptor in one of three states: wrapping a backing descriptor (fd_in_cache_mgr >=
  // 0), streamed (-1 and a hash that is not null), or free (-1 and the null hash).
  struct FdInfo {
    FdInfo() : fd_in_cache_mgr(-1) {}
    explicit FdInfo(int fd) : fd_in_cache_mgr(fd) {}
    explicit FdInfo(const LabeledObject &object)
        : fd_in_cache_mgr(-1), object_id(object.id), label(object.label) {}

    // Leaves out the label, so two streamed entries with the same hash are equal even if their
    // labels differ.
    bool operator==(const FdInfo &other) const {
      return (fd_in_cache_mgr == other.fd_in_cache_mgr) &&
             (object_id == other.object_id);
    }
    bool operator!=(const FdInfo &other) const { return !(*this == other); }
    bool IsValid() const {
      return (fd_in_cache_mgr >= 0) || !object_id.IsNull();
    }

    int32_t fd_in_cache_mgr;
    shash::Any object_id;
    // Set for streamed entries only; it supplies the size, path, compression and range of the
    // download.
    CacheManager::Label label;
  };

  // Owned by whoever holds the saved state until DoFreeState releases the table clone, the backing
  // state and the record itself.
  struct SavedState {
    SavedState() : version(0), fd_table(NULL), state_backing_cachemgr(NULL) {}
    unsigned int version;
    FdTable<FdInfo> *fd_table;
    void *state_backing_cachemgr;
  };

  // Receives a download: keeps the bytes that fall into the caller's window
  // and, if given, a full copy of at most object_size bytes.
  class StreamingSink : public kelvo::Sink {
   public:
    // Both buffers belong to the caller and must hold size and object_size bytes. Either may be
    // NULL: without buf no window is copied, without object no full copy is made.
    StreamingSink(void *buf, uint64_t size, uint64_t offset,
                  unsigned char *object, uint64_t object_size)
        : Sink(false),
          pos_(0),
          window_buf_(buf),
          window_size_(size),
          window_offset_(offset),
          object_(object),
          object_size_(object_size) {}
    virtual ~StreamingSink() {}
    virtual int64_t Write(const void *buf, uint64_t sz);
    // Rewinds to the start, so that a repeated download overwrites the window and the copy and
    // counts its bytes from zero.
    virtual int Reset() {
      pos_ = 0;
      return 0;
    }
    virtual int Purge() { return Reset(); }
    // A missing window buffer is acceptable only if no bytes are requested, as in GetSize.
    virtual bool IsValid() {
      return (window_buf_ != NULL) || (window_size_ == 0);
    }
    virtual int Flush() { return 0; }
    // Accepts any size, because the sink never allocates: Write clips to the two buffers it was
    // given.
    virtual bool Reserve(size_t) { return true; }
    virtual bool RequiresReserve() { return false; }
    virtual std::string Describe() {
      return std::string("Streaming sink that is ") +
             (IsValid() ? "valid" : "invalid");
    }
    // Counts since the last Reset, including bytes that were not copied anywhere. After a
    // successful download this is the object's size.
    uint64_t GetNBytesStreamed() const { return pos_; }

   private:
    uint64_t pos_;
    void *window_buf_;
    uint64_t window_size_;
    uint64_t window_offset_;
    unsigned char *object_;
    uint64_t object_size_;
  };

  static uint32_t hasher_any(const shash::Any &key);

  FdInfo GetFdInfo(int fd);
  int OpenFdInfo(const FdInfo &info);
  int WrapBackingFd(int fd_in_cache_mgr);
  // The return value is the full object size or -EIO.
  int64_t Stream(const FdInfo &info, void *buf, uint64_t size,
                 uint64_t offset);

  UniquePtr<CacheManager> cache_mgr_;
  download::DownloadManager *regular_download_mgr_;
  download::DownloadManager *external_download_mgr_;
  // Guards fd_table_ when descriptors are opened, looked up or closed.
  pthread_mutex_t *lock_fd_table_;
  UniquePtr<FdTable<FdInfo> > fd_table_;
  UniquePtr<RingBuffer> buffer_;
  // The ring's own size tag is not available to objects.
  uint64_t largest_buffered_object_;
  // Maps an object's hash to its handle in buffer_. An entry must go when its ring object is
  // evicted, or the handle would point at overwritten data.
  SmallHashDynamic<shash::Any, uint64_t> buffered_objects_;
  // Guards buffer_ and buffered_objects_ together, as a handle is valid only while both agree.
  pthread_mutex_t *lock_buffer_;
  UniquePtr<Counters> counters_;
};

#endif  // KELVO_CACHE_STREAM_H_
