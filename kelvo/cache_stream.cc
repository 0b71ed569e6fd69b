/*
 * Implements a cache manager that answers from a backing cache where it can and downloads objects
 * on demand otherwise. Each descriptor is an entry in a table that either wraps a descriptor of
 * the backing cache or remembers an object's hash and label. GetSize and Pread on the second kind
 * go through Stream, which looks in the in-memory ring first and then downloads the object through
 * a StreamingSink that copies out the requested window. The descriptor table has one mutex and the
 * ring with its index another; neither is held during a download.
 */
#include "kelvo/cache_stream.h"

#include <errno.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/client_ctx.h"
#include "kelvo/network/jobinfo.h"
#include "kelvo/quota.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/smalloc.h"

StreamingCacheManager::Counters::Counters(perf::StatisticsTemplate statistics) {
  sz_transferred_bytes = statistics.RegisterTemplated(
      "sz_transferred_bytes",
      "Number of bytes downloaded by the streaming cache manager");
  sz_transfer_ms = statistics.RegisterTemplated(
      "sz_transfer_ms",
      "Time spent downloading data by the streaming cache manager");
  n_downloads = statistics.RegisterTemplated(
      "n_downloads", "Number of objects requested remotely");
  n_buffer_hits = statistics.RegisterTemplated(
      "n_buffer_hits", "Number of requests served from the buffer");
  n_buffer_evicts = statistics.RegisterTemplated(
      "n_buffer_evicts", "Number of objects evicted from the buffer");
  n_buffer_objects = statistics.RegisterTemplated(
      "n_buffer_objects", "Number of objects in the buffer");
  n_buffer_obstacles = statistics.RegisterTemplated(
      "n_buffer_obstacles",
      "Number of objects that could not be stored in the buffer "
      "(e.g., too large)");
}

// Advances pos_ by the whole chunk even if nothing is copied, so that pos_ ends up as the size of
// the object. Bytes outside the window are dropped but still count as written.
int64_t StreamingCacheManager::StreamingSink::Write(const void *buf,
                                                    uint64_t sz) {
  const uint64_t old_pos = pos_;
  // The copy never grows past the size it was made for; a longer object is
  // still streamed into the window but not buffered.
  if ((object_ != NULL) && (old_pos < object_size_)) {
    // With object_size_ 100 and chunks of 60 bytes, the first call copies 60 bytes and the second
    // min(60, 40) = 40.
    const uint64_t n = std::min(sz, object_size_ - old_pos);
    memcpy(object_ + old_pos, buf, n);
  }
  pos_ += sz;

  if (window_buf_ != NULL) {
    const uint64_t window_end = window_offset_ + window_size_;
    if ((pos_ >= window_offset_) && (old_pos < window_end)) {
      // Copies the overlap of this chunk, [old_pos, pos_), with the window. For a window of 50
      // bytes at offset 100 and chunks of 60, the first chunk ends at 60 and is skipped; the
      // second covers 60 to 120 and gives 20 bytes, from buf + 40 to the window's start; the third
      // gives 120 to 150, stored at window position 20.
      const uint64_t from = std::max(old_pos, window_offset_);
      const uint64_t to = std::min(pos_, window_end);
      memcpy(static_cast<unsigned char *>(window_buf_) +
                 (from - window_offset_),
             static_cast<const unsigned char *>(buf) + (from - old_pos),
             to - from);
    }
  }
  return static_cast<int64_t>(sz);
}

// Uses four digest bytes as they are: a digest is already evenly spread and needs no mixing. The
// memcpy avoids an unaligned read.
uint32_t StreamingCacheManager::hasher_any(const shash::Any &key) {
  uint32_t word;
  memcpy(&word, key.digest + 4, sizeof(word));
  return word;
}

// The mutex lives on the heap, so the destructor has to both destroy and free it.
static pthread_mutex_t *NewStreamingMutex() {
  pthread_mutex_t *m =
      static_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  const int retval = pthread_mutex_init(m, NULL);
  assert(retval == 0);
  (void)retval;
  return m;
}

// Takes ownership of cache_mgr. The download managers are only borrowed and may be NULL; Stream
// then fails with -EIO for objects that are not in the ring.
StreamingCacheManager::StreamingCacheManager(
    unsigned max_open_fds, CacheManager *cache_mgr,
    download::DownloadManager *regular_download_mgr,
    download::DownloadManager *external_download_mgr, size_t buffer_size,
    perf::Statistics *statistics)
    : cache_mgr_(cache_mgr),
      regular_download_mgr_(regular_download_mgr),
      external_download_mgr_(external_download_mgr),
      lock_fd_table_(NewStreamingMutex()),
      fd_table_(new FdTable<FdInfo>(max_open_fds, FdInfo())),
      buffer_(new RingBuffer(buffer_size)),
      largest_buffered_object_(
          buffer_size > sizeof(size_t) ? buffer_size - sizeof(size_t) : 0),
      lock_buffer_(NewStreamingMutex()),
      counters_(new Counters(
          perf::StatisticsTemplate("streaming_cache_mgr", statistics))) {
  buffered_objects_.Init(16, shash::Any(), hasher_any);
  // Replaces the quota manager set up by the base class with the one of the backing cache, which
  // does the actual storing. From here on the pointer is borrowed.
  delete quota_mgr_;
  quota_mgr_ = cache_mgr_->quota_mgr();
}

StreamingCacheManager::~StreamingCacheManager() {
  pthread_mutex_destroy(lock_buffer_);
  free(lock_buffer_);
  pthread_mutex_destroy(lock_fd_table_);
  free(lock_fd_table_);
  quota_mgr_ = NULL;  // belongs to the backing cache
}

std::string StreamingCacheManager::Describe() {
  return "Streaming shim, underlying cache manager:\n" +
         cache_mgr_->Describe();
}

// Reads the pointer back from the backing cache after a successful change, because the one taken
// in the constructor may be outdated. On failure quota_mgr_ stays as it was.
bool StreamingCacheManager::AcquireQuotaManager(QuotaManager *quota_mgr) {
  const bool result = cache_mgr_->AcquireQuotaManager(quota_mgr);
  if (result) quota_mgr_ = cache_mgr_->quota_mgr();
  return result;
}

// Returns a copy, so that callers can go on without the lock even if another thread closes fd
// meanwhile. Callers check IsValid() to detect a descriptor that is not open.
StreamingCacheManager::FdInfo StreamingCacheManager::GetFdInfo(int fd) {
  pthread_mutex_lock(lock_fd_table_);
  const FdInfo info = fd_table_->GetHandle(fd);
  pthread_mutex_unlock(lock_fd_table_);
  return info;
}

int StreamingCacheManager::OpenFdInfo(const FdInfo &info) {
  pthread_mutex_lock(lock_fd_table_);
  const int fd = fd_table_->OpenFd(info);
  pthread_mutex_unlock(lock_fd_table_);
  return fd;
}

// Passes a negative value on as the error code, so the result of a backing Open, Dup or
// OpenFromTxn can be handed in unchecked.
int StreamingCacheManager::WrapBackingFd(int fd_in_cache_mgr) {
  if (fd_in_cache_mgr < 0) return fd_in_cache_mgr;
  return OpenFdInfo(FdInfo(fd_in_cache_mgr));
}

// Registers a descriptor that is already open in the backing cache. There is no error check as in
// WrapBackingFd, so the argument must not be negative.
int StreamingCacheManager::PlantFd(int fd_in_cache_mgr) {
  return OpenFdInfo(FdInfo(fd_in_cache_mgr));
}

// Ownership of the backing cache passes to the caller. Afterwards cache_mgr_ is empty, and methods
// that forward to it must not be called.
CacheManager *StreamingCacheManager::MoveOutBackingCacheMgr(int *root_fd) {
  *root_fd = fd_table_->GetHandle(0).fd_in_cache_mgr;
  return cache_mgr_.Release();
}

// Only a miss in the backing cache leads to streaming; other errors are returned unchanged.
// Catalogs, pinned objects and certificates keep their -ENOENT and are never streamed. No download
// happens here, so an object that cannot be fetched shows up as -EIO in a later GetSize or Pread.
int StreamingCacheManager::Open(const LabeledObject &object) {
  const int fd_in_cache_mgr = cache_mgr_->Open(object);
  if (fd_in_cache_mgr >= 0) return WrapBackingFd(fd_in_cache_mgr);
  if (fd_in_cache_mgr != -ENOENT) return fd_in_cache_mgr;
  if (object.label.IsCatalog() || object.label.IsPinned() ||
      object.label.IsCertificate()) {
    return -ENOENT;
  }
  return OpenFdInfo(FdInfo(object));
}

int StreamingCacheManager::OpenFromTxn(void *txn) {
  return WrapBackingFd(cache_mgr_->OpenFromTxn(txn));
}

// Copies the part of the object that falls into [offset, offset + size) to buf and returns the
// size of the whole object, not the number of bytes copied. Pread derives its result from that;
// GetSize passes an empty window.
int64_t StreamingCacheManager::Stream(const FdInfo &info, void *buf,
                                      uint64_t size, uint64_t offset) {
  const size_t kHashRecord = sizeof(shash::Any);

  pthread_mutex_lock(lock_buffer_);
  uint64_t handle;
  // A ring entry is the hash record followed by the content, hence the subtraction for the size
  // and the shift of the read offset by kHashRecord.
  if (buffered_objects_.Lookup(info.object_id, &handle)) {
    counters_->n_buffer_hits->Inc();
    const uint64_t object_size =
        buffer_->GetObjectSize(handle) - kHashRecord;
    if ((size > 0) && (offset < object_size)) {
      const uint64_t n = std::min(size, object_size - offset);
      buffer_->CopySlice(handle, n, kHashRecord + offset, buf);
    }
    pthread_mutex_unlock(lock_buffer_);
    return static_cast<int64_t>(object_size);
  }
  pthread_mutex_unlock(lock_buffer_);

  // A damaged catalog entry may name an object by the null hash or by one of
  // no known algorithm: nothing a download could be checked against.
  if (!info.object_id.IsValid()) return -EIO;

  unsigned char *copy = NULL;
  const uint64_t label_size = info.label.size;
  // The hash record takes up ring space too, so it counts towards the limit. An object without a
  // copy is still downloaded for the caller, but the next read has to download it again.
  if ((label_size == kSizeUnknown) ||
      (label_size + kHashRecord > largest_buffered_object_)) {
    counters_->n_buffer_obstacles->Inc();
  } else {
    copy = static_cast<unsigned char *>(smalloc(label_size + kHashRecord));
  }

  StreamingSink sink(buf, size, offset,
                     copy == NULL ? NULL : copy + kHashRecord,
                     copy == NULL ? 0 : label_size);
  std::string url;
  if (info.label.IsExternal()) {
    url = info.label.path;
  } else {
    url = "/data/" + info.object_id.MakePathExplicit(1, 2, info.object_id.suffix);
  }
  // The job gets pointers to url, the object hash, the label's path and the sink, so all of them
  // must outlive Fetch().
  download::JobInfo job(&url, info.label.zip_algorithm == zlib::kZlibDefault,
                        true, &info.object_id, &sink);
  job.SetExtraInfo(&info.label.path);
  job.SetRangeOffset(info.label.range_offset);
  job.SetRangeSize(static_cast<off_t>(info.label.size));
  ClientCtx *ctx = ClientCtx::GetInstance();
  if (ctx->IsSet()) {
    ctx->Get(job.GetUidPtr(), job.GetGidPtr(), job.GetPidPtr(),
             job.GetInterruptCuePtr());
  }

  download::DownloadManager *download_mgr = info.label.IsExternal()
                                                ? external_download_mgr_
                                                : regular_download_mgr_;
  // The mount point that owned the manager is gone
  if (download_mgr == NULL) {
    free(copy);
    return -EIO;
  }
  // Time, count and bytes are recorded before the result is checked, so failed downloads are
  // included. The division truncates: 1,999,999 ns count as 1 ms.
  const uint64_t t_start = platform_monotonic_time_ns();
  const download::Failures result = download_mgr->Fetch(&job);
  const uint64_t t_end = platform_monotonic_time_ns();
  counters_->sz_transfer_ms->Xadd((t_end - t_start) / 1000000);
  counters_->n_downloads->Inc();
  counters_->sz_transferred_bytes->Xadd(sink.GetNBytesStreamed());

  if (result != download::kFailOk) {
    free(copy);
    return -EIO;
  }

  // Only an object that is exactly as large as its label says is buffered:
  // anything else would put a truncated or partly unwritten copy into the
  // ring.
  if ((copy != NULL) && (sink.GetNBytesStreamed() != label_size)) {
    counters_->n_buffer_obstacles->Inc();
    free(copy);
    copy = NULL;
  }

  if (copy != NULL) {
    // The hash in front of the content lets the eviction below find the index key from the ring
    // entry alone.
    memcpy(copy, &info.object_id, kHashRecord);
    const size_t entry_size = label_size + kHashRecord;
    pthread_mutex_lock(lock_buffer_);
    // Ends at the latest with an empty ring, because entries above largest_buffered_object_ were
    // turned away before the download.
    while (!buffer_->HasSpaceFor(entry_size)) {
      // The removed entry can still be read as long as nothing new is pushed, so its hash must be
      // copied out before PushFront() reuses the space.
      const RingBuffer::ObjectHandle_t deleted = buffer_->RemoveBack();
      shash::Any evicted;
      buffer_->CopySlice(deleted, kHashRecord, 0, &evicted);
      buffered_objects_.Erase(evicted);
      counters_->n_buffer_evicts->Inc();
      counters_->n_buffer_objects->Xadd(-1);
    }
    const RingBuffer::ObjectHandle_t new_handle =
        buffer_->PushFront(copy, entry_size);
    buffered_objects_.Insert(info.object_id, new_handle);
    counters_->n_buffer_objects->Inc();
    pthread_mutex_unlock(lock_buffer_);
    free(copy);
  }

  return static_cast<int64_t>(sink.GetNBytesStreamed());
}

// For a streamed object that is not in the ring this downloads the entire object just to count its
// bytes.
int64_t StreamingCacheManager::GetSize(int fd) {
  const FdInfo info = GetFdInfo(fd);
  if (!info.IsValid()) return -EBADF;
  if (info.fd_in_cache_mgr >= 0) return cache_mgr_->GetSize(info.fd_in_cache_mgr);
  return Stream(info, NULL, 0, 0);
}

// Turns the object size returned by Stream into a byte count. For an object of 1000 bytes, reading
// 200 at offset 900 returns 100, and offset 1000 or beyond returns 0.
int64_t StreamingCacheManager::Pread(int fd, void *buf, uint64_t size,
                                     uint64_t offset) {
  const FdInfo info = GetFdInfo(fd);
  if (!info.IsValid()) return -EBADF;
  if (info.fd_in_cache_mgr >= 0)
    return cache_mgr_->Pread(info.fd_in_cache_mgr, buf, size, offset);

  const int64_t res = Stream(info, buf, size, offset);
  if (res < 0) return res;
  const uint64_t object_size = static_cast<uint64_t>(res);
  if (object_size < offset) return 0;
  if (offset + size < object_size) return static_cast<int64_t>(size);
  return static_cast<int64_t>(object_size - offset);
}

// A backing descriptor is duplicated in the backing cache too, so that each table entry can close
// its own. A streamed entry holds no outside resource and is simply copied.
int StreamingCacheManager::Dup(int fd) {
  const FdInfo info = GetFdInfo(fd);
  if (!info.IsValid()) return -EBADF;
  if (info.fd_in_cache_mgr >= 0)
    return WrapBackingFd(cache_mgr_->Dup(info.fd_in_cache_mgr));
  return OpenFdInfo(info);
}

// Lookup and removal share one critical section, so two threads closing the same fd cannot both
// get a valid entry and close the backing descriptor twice.
int StreamingCacheManager::Close(int fd) {
  FdInfo info;
  pthread_mutex_lock(lock_fd_table_);
  info = fd_table_->GetHandle(fd);
  if (!info.IsValid()) {
    pthread_mutex_unlock(lock_fd_table_);
    return -EBADF;
  }
  fd_table_->CloseFd(fd);
  pthread_mutex_unlock(lock_fd_table_);
  if (info.fd_in_cache_mgr < 0) return 0;
  return cache_mgr_->Close(info.fd_in_cache_mgr);
}

// Does nothing for streamed objects and reports success.
int StreamingCacheManager::Readahead(int fd) {
  const FdInfo info = GetFdInfo(fd);
  if (!info.IsValid()) return -EBADF;
  if (info.fd_in_cache_mgr < 0) return 0;
  return cache_mgr_->Readahead(info.fd_in_cache_mgr);
}

// Clones the table without taking lock_fd_table_, so no other thread may open or close descriptors
// meanwhile. The ring is not part of the state.
void *StreamingCacheManager::DoSaveState() {
  SavedState *state = new SavedState();
  state->fd_table = fd_table_->Clone();
  state->state_backing_cachemgr = cache_mgr_->SaveState(-1);
  return state;
}

// Descriptor 0 must be read before AssignFrom() replaces the table. If it was valid, it is entered
// again in the restored table and its new number returned; otherwise the result is -1.
int StreamingCacheManager::DoRestoreState(void *data) {
  SavedState *state = reinterpret_cast<SavedState *>(data);
  FdInfo handle_root = fd_table_->GetHandle(0);
  const int new_backing_root_fd =
      cache_mgr_->RestoreState(-1, state->state_backing_cachemgr);
  fd_table_->AssignFrom(*state->fd_table);
  if (!handle_root.IsValid()) return -1;
  // The backing cache may have moved its root descriptor during its own restore, so the wrapped
  // number has to follow.
  if (new_backing_root_fd >= 0) handle_root.fd_in_cache_mgr = new_backing_root_fd;
  const int new_root_fd = fd_table_->OpenFd(handle_root);
  assert(new_root_fd >= 0);
  return new_root_fd;
}

// The backing state goes back to the cache that created it; the cloned table and the record belong
// to this class.
bool StreamingCacheManager::DoFreeState(void *data) {
  SavedState *state = reinterpret_cast<SavedState *>(data);
  cache_mgr_->FreeState(-1, state->state_backing_cachemgr);
  delete state->fd_table;
  delete state;
  return true;
}
