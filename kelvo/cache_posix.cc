/*
 * Keeps objects as files named by their hash and adds new ones through transactions. StartTxn
 * builds the record in memory from the caller and creates a temporary file, Write fills that file
 * through a small buffer, and CommitTxn checks the size, settles the quota and moves the file to
 * its final path. A started transaction must end in one CommitTxn or AbortTxn, because these
 * destroy the record and lower the count that TearDown2ReadOnly waits for. Opened objects are
 * plain descriptors, managed by fd_mgr_ when do_refcount_ is set and by the system calls
 * otherwise.
 */
#include "kelvo/cache_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/quota.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/smalloc.h"

namespace {

// The read-only switch waits here, and a waiting thread may be cancelled.
// Forced unwinding passes the address sanitizer's stack bookkeeping by, so
// this frame keeps no redzones that it could leave poisoned on the stack.
__attribute__((noinline, no_sanitize_address)) void WaitMs(unsigned ms) {
  // tv_nsec has to stay below one billion, so whole seconds are split off: 1500 ms becomes 1 s and
  // 500,000,000 ns.
  struct timespec wait_for;
  wait_for.tv_sec = ms / 1000;
  wait_for.tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  // An interrupted nanosleep stores the remaining time in wait_for, so the retry sleeps only for
  // what is left.
  while ((nanosleep(&wait_for, &wait_for) != 0) && (errno == EINTR)) {
  }
}

}  // anonymous namespace

// Returns NULL if the directory cannot be set up. The requested workaround is stored before
// InitCacheDirectory runs, because that call may replace it for an alien cache.
PosixCacheManager *PosixCacheManager::Create(
    const std::string &cache_path, const bool alien_cache,
    const RenameWorkarounds rename_workaround, const bool do_refcount) {
  UniquePtr<PosixCacheManager> cache_manager(
      new PosixCacheManager(cache_path, alien_cache, do_refcount));
  cache_manager->rename_workaround_ = rename_workaround;
  if (!cache_manager->InitCacheDirectory(cache_path)) return NULL;
  return cache_manager.Release();
}

// The template lies below the cache directory because a rename cannot cross file systems, and ends
// in the six X characters that mkstemp replaces. fd_mgr_ is created even without reference
// counting, so that DoRestoreState can fill it.
PosixCacheManager::PosixCacheManager(const std::string &cache_path,
                                     const bool alien_cache,
                                     const bool do_refcount)
    : cache_path_(cache_path),
      txn_template_path_(cache_path_ + "/txn/fetchXXXXXX"),
      alien_cache_(alien_cache),
      rename_workaround_(kRenameNormal),
      cache_mode_(kCacheReadWrite),
      reports_correct_filesize_(true),
      is_tmpfs_(false),
      do_refcount_(do_refcount),
      fd_mgr_(new FdRefcountMgr()) {
  atomic_init32(&no_inflight_txns_);
}

bool PosixCacheManager::InitCacheDirectory(const std::string &cache_path) {
  const FileSystemInfo fs_info = GetFileSystemInfo(cache_path);
  if (fs_info.type == kFsTypeTmpfs) is_tmpfs_ = true;

  if (alien_cache_) {
    if (!MakeCacheDirectories(cache_path, 0770)) return false;
    LogKelvo(kLogCache, kLogDebug | kLogSyslog,
             "Cache directory structure created.");
    // The detected file system wins over the workaround given to Create; on the others the
    // caller's choice stays.
    switch (fs_info.type) {
      case kFsTypeNFS:
        rename_workaround_ = kRenameLink;
        LogKelvo(kLogCache, kLogDebug | kLogSyslog, "Alien cache is on NFS.");
        break;
      case kFsTypeBeeGFS:
        rename_workaround_ = kRenameSamedir;
        LogKelvo(kLogCache, kLogDebug | kLogSyslog,
                 "Alien cache is on BeeGFS.");
        break;
      default:
        break;
    }
  } else {
    if (!MakeCacheDirectories(cache_path, 0700)) return false;
  }

  if (FileExists(cache_path + "/kelvocatalog.cache")) {
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "Not mounting on kelvo 2.0.X cache");
    return false;
  }
  return true;
}

std::string PosixCacheManager::Describe() {
  if (do_refcount_) {
    return "Refcounting Posix cache manager(cache directory: " + cache_path_ +
           ")\n";
  }
  return "Posix cache manager (cache directory: " + cache_path_ + ")\n";
}

// Takes ownership of the new manager and deletes the one held before. On NULL nothing changes.
bool PosixCacheManager::AcquireQuotaManager(QuotaManager *quota_mgr) {
  if (quota_mgr == NULL) return false;
  delete quota_mgr_;
  quota_mgr_ = quota_mgr;
  return true;
}

// "<cache>/ab/cdef...": the hex digits and algorithm identifier of the
// object without its suffix, the first two digits as a directory.
bool PosixCacheManager::WritePathInCache(const shash::Any &id, char *buf,
                                         unsigned size) const {
  const unsigned prefix = cache_path_.length() + 1;
  // Room is needed for the prefix, the slash behind the two directory digits, the longest hex form
  // and the terminator. The check comes first, so a failed call leaves buf untouched.
  if (prefix + 1 + shash::kMaxHexSize + 1 > size) return false;
  memcpy(buf, cache_path_.data(), cache_path_.length());
  buf[prefix - 1] = '/';
  // The digits go in one place after the slash; the first two move in front
  // of it.
  const unsigned length = id.WriteHex(buf + prefix + 1);
  // With the cache path "/c", prefix is 3 and the digits "abcd" start at index 4. Moving "a" to 3
  // and "b" to 4 frees index 5 for the slash, which gives "/c/ab/cd" without moving the other
  // digits.
  buf[prefix] = buf[prefix + 1];
  buf[prefix + 1] = buf[prefix + 2];
  buf[prefix + 2] = '/';
  buf[prefix + 1 + length] = '\0';
  return true;
}

std::string PosixCacheManager::GetPathInCache(const shash::Any &id) {
  // This is exactly the size that WritePathInCache asks for, so the assertion holds for a cache
  // path of any length.
  std::vector<char> buf(cache_path_.length() + 2 + shash::kMaxHexSize + 1);
  const bool written = WritePathInCache(id, &buf[0], buf.size());
  assert(written);
  (void)written;
  return std::string(&buf[0]);
}

int PosixCacheManager::Open(const LabeledObject &object) {
  char buf[kPathBufSize];
  std::string long_path;
  const char *path = buf;
  if (!WritePathInCache(object.id, buf, sizeof(buf))) {
    // path points into long_path from here on, so the string must live until the open is done.
    long_path = GetPathInCache(object.id);
    path = long_path.c_str();
  }
  const int fd = do_refcount_ ? fd_mgr_->Open(object.id, path)
                              : open(path, O_RDONLY);
  if (fd < 0) return -errno;
  quota_mgr_->Touch(object.id);
  return fd;
}

int64_t PosixCacheManager::GetSize(int fd) {
  struct stat info;
  if (fstat(fd, &info) != 0) return -errno;
  return info.st_size;
}

int PosixCacheManager::Close(int fd) {
  // A descriptor has to go back the way it came: one handed out by fd_mgr_ must be closed and
  // duplicated there too, or its reference count would be wrong.
  const int retval = do_refcount_ ? fd_mgr_->Close(fd) : close(fd);
  if (retval != 0) return -errno;
  return 0;
}

// Restarts a read that a signal interrupted. The result can be less than size near the end of the
// file and is 0 at or behind it.
int64_t PosixCacheManager::Pread(int fd, void *buf, uint64_t size,
                                 uint64_t offset) {
  int64_t result;
  do {
    errno = 0;
    result = pread(fd, buf, size, offset);
  } while ((result == -1) && (errno == EINTR));
  if (result < 0) return -errno;
  return result;
}

int PosixCacheManager::Dup(int fd) {
  const int retval = do_refcount_ ? fd_mgr_->Dup(fd) : dup(fd);
  if (retval < 0) return -errno;
  return retval;
}

// Reads the file once and drops the bytes, which leaves them in the kernel's page cache; on tmpfs
// they are in memory anyway. A file of 10000 bytes takes reads of 4096, 4096 and 1808, and the
// short one ends the loop.
int PosixCacheManager::Readahead(int fd) {
  if (is_tmpfs_) return 0;
  const unsigned kBlockSize = 4096;
  unsigned char buf[kBlockSize];
  uint64_t pos = 0;
  int64_t nbytes;
  do {
    nbytes = Pread(fd, buf, kBlockSize, pos);
    pos += (nbytes > 0) ? nbytes : 0;
  } while (nbytes == kBlockSize);
  return (nbytes < 0) ? static_cast<int>(nbytes) : 0;
}

int PosixCacheManager::Rename(const char *oldpath, const char *newpath) {
  int result;
  if (rename_workaround_ != kRenameLink) {
    result = rename(oldpath, newpath);
    if (result < 0) return -errno;
    return 0;
  }

  result = link(oldpath, newpath);
  // An existing target counts as success: the name is the object's hash, so another client has
  // already stored the same object. The temporary name is removed either way.
  if ((result < 0) && (errno != EEXIST)) return -errno;
  result = unlink(oldpath);
  if (result < 0) return -errno;
  return 0;
}

int PosixCacheManager::StartTxn(const shash::Any &id, uint64_t size,
                                void *txn) {
  // Counted before the mode is checked, while TearDown2ReadOnly sets the mode before it reads the
  // count. Checking first would let a transaction slip in after the count was seen as zero. Each
  // failing exit below has to take the count back.
  atomic_inc32(&no_inflight_txns_);
  if (cache_mode_ == kCacheReadOnly) {
    atomic_dec32(&no_inflight_txns_);
    return -EROFS;
  }

  if (size != kSizeUnknown) {
    if (size > quota_mgr_->GetMaxFileSize()) {
      LogKelvo(kLogCache, kLogDebug,
               "file too big for lru cache (%lu requested but only %lu bytes "
               "free)",
               size, quota_mgr_->GetMaxFileSize());
      atomic_dec32(&no_inflight_txns_);
      return -ENOSPC;
    }

    if (size > kBigFile) {
      const uint64_t cache_size = quota_mgr_->GetSize();
      const uint64_t cache_capacity = quota_mgr_->GetCapacity();
      // An unlimited quota reports the free disk space as its capacity: a
      // nearly full disk is no reason to end the client.
      if (cache_capacity < size) {
        atomic_dec32(&no_inflight_txns_);
        return -ENOSPC;
      }
      if ((cache_size + size) > cache_capacity) {
        // Cleans down to half the capacity, or further if the object needs it. With a capacity of
        // 1000 MB, an object of 100 MB leaves at most 500 MB in the cache and one of 600 MB leaves
        // 400 MB. The capacity check above keeps the unsigned subtraction from wrapping.
        const uint64_t leave_size =
            std::min(cache_capacity / 2, cache_capacity - size);
        quota_mgr_->Cleanup(leave_size);
      }
    }
  }

  // The record is built in the caller's memory, which must hold SizeOfTxn() bytes. Nothing frees
  // it, so EndTxn has to run the destructor by hand.
  Transaction *transaction = new (txn) Transaction(id, GetPathInCache(id));

  std::string template_path;
  if (rename_workaround_ == kRenameSamedir) {
    // Puts the temporary file next to its target, so that the later rename stays within one
    // directory.
    template_path = transaction->final_path + "XXXXXX";
  } else {
    template_path = txn_template_path_;
  }
  // mkstemp writes the chosen name into its argument, so it needs a writable, terminated copy of
  // the template.
  std::vector<char> template_buf(template_path.begin(), template_path.end());
  template_buf.push_back('\0');
  const int fd = mkstemp(&template_buf[0]);
  if (fd < 0) {
    // Saved first, because destroying the record may change errno.
    const int saved_errno = errno;
    EndTxn(transaction);
    return -saved_errno;
  }

  transaction->tmp_path = &template_buf[0];
  transaction->fd = fd;
  transaction->expected_size = size;
  return fd;
}

// The label is only stored here and takes effect in CommitTxn, so it has to be set before the
// commit.
int PosixCacheManager::CtrlTxn(const Label &label, const int /* flags */,
                               void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  transaction->label = label;
  return 0;
}

// Writes out the buffer and empties it on success. If the file takes 1000 of 4096 bytes, the other
// 3096 move to the front and the result is -EIO; file and buffer together still hold each byte
// once and in order.
int PosixCacheManager::Flush(Transaction *transaction) {
  if (transaction->buf_pos == 0) return 0;
  const ssize_t written =
      write(transaction->fd, transaction->buffer, transaction->buf_pos);
  if (written < 0) return -errno;
  if (static_cast<uint32_t>(written) != transaction->buf_pos) {
    transaction->buf_pos -= written;
    memmove(transaction->buffer, transaction->buffer + written,
            transaction->buf_pos);
    return -EIO;
  }
  transaction->buf_pos = 0;
  return 0;
}

int64_t PosixCacheManager::Write(const void *buf, uint64_t size, void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);

  // Checked before a byte is taken, so a write beyond the announced size leaves the transaction as
  // it was.
  if (transaction->expected_size != kSizeUnknown) {
    if (transaction->size + size > transaction->expected_size) {
      LogKelvo(kLogCache, kLogDebug,
               "Transaction size (%lu) > expected size (%lu)",
               transaction->size + size, transaction->expected_size);
      return -EFBIG;
    }
  }

  uint64_t written = 0;
  const unsigned char *read_pos = reinterpret_cast<const unsigned char *>(buf);
  while (written < size) {
    if (transaction->buf_pos == kTxnBufSize) {
      const int retval = Flush(transaction);
      if (retval != 0) {
        // The bytes taken before the failed flush are in the file or the buffer, so they count
        // towards the size.
        transaction->size += written;
        return retval;
      }
    }
    const uint64_t remaining = size - written;
    // Only with an empty buffer, as earlier bytes must reach the file first. Of 10000 bytes, 8192
    // are written directly and the last 1808 go to the buffer.
    if ((transaction->buf_pos == 0) && (remaining >= kTxnBufSize)) {
      // Whole buffers go to the file in one call rather than one by one.
      // If the file takes less, the rest of the buffer it stopped in is
      // kept as a flush would keep it, and the error is returned.
      const uint64_t nblocks = remaining - (remaining % kTxnBufSize);
      const ssize_t nbytes = write(transaction->fd, read_pos, nblocks);
      if ((nbytes < 0) && (errno == EINTR)) continue;
      if (static_cast<uint64_t>(nbytes) == nblocks) {
        written += nblocks;
        read_pos += nblocks;
        continue;
      }
      if (nbytes < 0) {
        // Nothing written: the first buffer's worth stays buffered.
        const int result = -errno;
        memcpy(transaction->buffer, read_pos, kTxnBufSize);
        transaction->buf_pos = kTxnBufSize;
        transaction->size += written + kTxnBufSize;
        return result;
      }
      // If the file takes 5000 of 8192 bytes, it stopped in the second buffer: block_end is 8192,
      // 3192 bytes stay buffered and the size grows by 8192.
      const uint64_t block_end = (nbytes / kTxnBufSize + 1) * kTxnBufSize;
      memcpy(transaction->buffer, read_pos + nbytes, block_end - nbytes);
      transaction->buf_pos = block_end - nbytes;
      transaction->size += written + block_end;
      return -EIO;
    }
    const uint64_t space_in_buffer = kTxnBufSize - transaction->buf_pos;
    const uint64_t batch_size = std::min(remaining, space_in_buffer);
    memcpy(transaction->buffer + transaction->buf_pos, read_pos, batch_size);
    transaction->buf_pos += batch_size;
    written += batch_size;
    read_pos += batch_size;
  }
  transaction->size += written;
  return written;
}

int PosixCacheManager::Reset(void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  transaction->buf_pos = 0;
  transaction->size = 0;
  // Truncating does not move the file offset. Without the seek, the next write would land at the
  // old position and leave a gap of zeros before it.
  int retval = lseek(transaction->fd, 0, SEEK_SET);
  if (retval < 0) return -errno;
  retval = ftruncate(transaction->fd, 0);
  if (retval < 0) return -errno;
  return 0;
}

// The count drops last. TearDown2ReadOnly deletes the quota manager once it reads zero, so a
// transaction must be done with quota_mgr_ before it calls this.
void PosixCacheManager::EndTxn(Transaction *transaction) {
  transaction->~Transaction();
  atomic_dec32(&no_inflight_txns_);
}

int PosixCacheManager::AbortTxn(void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  LogKelvo(kLogCache, kLogDebug, "abort %s", transaction->tmp_path.c_str());
  close(transaction->fd);
  const int retval = unlink(transaction->tmp_path.c_str());
  const int saved_errno = errno;
  EndTxn(transaction);
  if (retval < 0) return -saved_errno;
  return 0;
}

// Flushes first, so that a reader sees all bytes written so far. The transaction stays open, and
// the descriptor remains usable after the commit because it refers to the file and not to its
// temporary name.
int PosixCacheManager::OpenFromTxn(void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  const int retval = Flush(transaction);
  if (retval < 0) return retval;
  const int fd = do_refcount_
                     ? fd_mgr_->Open(transaction->id, transaction->tmp_path)
                     : open(transaction->tmp_path.c_str(), O_RDONLY);
  if (fd < 0) return -errno;
  return fd;
}

// Ends the transaction on every path, also on failure, so the caller must not abort it afterwards.
int PosixCacheManager::CommitTxn(void *txn) {
  Transaction *transaction = reinterpret_cast<Transaction *>(txn);
  int result = Flush(transaction);
  close(transaction->fd);
  if (result < 0) {
    unlink(transaction->tmp_path.c_str());
    EndTxn(transaction);
    return result;
  }

  // Only an empty object may be exempt, and only where the file system
  // cannot be trusted with sizes
  if ((transaction->expected_size != kSizeUnknown) &&
      (transaction->size != transaction->expected_size) &&
      (reports_correct_filesize_ || (transaction->size != 0))) {
    LogKelvo(kLogCache, kLogDebug | kLogSyslogErr,
             "size check failure for %s, expected %lu, got %lu",
             transaction->id.ToString().c_str(), transaction->expected_size,
             transaction->size);
    // A file of the wrong size never reaches its final path; its bytes are copied aside before it
    // is deleted.
    CopyPath2Path(transaction->tmp_path,
                  cache_path_ + "/quarantaine/" + transaction->id.ToString());
    unlink(transaction->tmp_path.c_str());
    EndTxn(transaction);
    return -EIO;
  }

  const bool pin = transaction->label.IsCatalog() ||
                   transaction->label.IsPinned();
  if (pin) {
    // Pinning can be refused, so it happens before the object becomes visible. Other objects are
    // registered only after the rename worked.
    const bool retval = quota_mgr_->Pin(
        transaction->id, transaction->size,
        transaction->label.GetDescription(), transaction->label.IsCatalog());
    if (!retval) {
      LogKelvo(kLogCache, kLogDebug, "commit failed: cannot pin %s",
               transaction->id.ToString().c_str());
      unlink(transaction->tmp_path.c_str());
      EndTxn(transaction);
      return -ENOSPC;
    }
  }

  if (alien_cache_) {
    // mkstemp creates files with access for the owner only, but the other clients of an alien
    // cache need it through the group.
    const int retval = chmod(transaction->tmp_path.c_str(), 0660);
    assert(retval == 0);
    (void)retval;
  }

  result = Rename(transaction->tmp_path.c_str(),
                  transaction->final_path.c_str());
  if (result < 0) {
    LogKelvo(kLogCache, kLogDebug, "commit failed: %s", strerror(-result));
    unlink(transaction->tmp_path.c_str());
    // Takes back the pin from above, as there is no file for it.
    if (pin) quota_mgr_->Remove(transaction->id);
  } else if (!pin) {
    if (transaction->label.flags & kLabelVolatile) {
      quota_mgr_->InsertVolatile(transaction->id, transaction->size,
                                 transaction->label.GetDescription());
    } else {
      quota_mgr_->Insert(transaction->id, transaction->size,
                         transaction->label.GetDescription());
    }
  }
  EndTxn(transaction);
  return result;
}

manifest::Breadcrumb PosixCacheManager::LoadBreadcrumb(
    const std::string &fqrn) {
  return manifest::Manifest::ReadBreadcrumb(fqrn, cache_path_);
}

bool PosixCacheManager::StoreBreadcrumb(const manifest::Manifest &manifest) {
  return manifest.ExportBreadcrumb(cache_path_, 0600);
}

bool PosixCacheManager::StoreBreadcrumb(
    const std::string &fqrn, const manifest::Breadcrumb &breadcrumb) {
  return breadcrumb.Export(fqrn, cache_path_, 0600);
}

void PosixCacheManager::TearDown2ReadOnly() {
  // The order matters: first refuse new transactions, then wait for the running ones, which still
  // use the quota manager, and only then replace it.
  cache_mode_ = kCacheReadOnly;
  // No lock is held here and nothing on the way is noexcept: a thread
  // cancelled in the sleep must unwind cleanly.
  while (atomic_read32(&no_inflight_txns_) != 0) WaitMs(50);

  QuotaManager *old_manager = quota_mgr_;
  quota_mgr_ = new NoopQuotaManager();
  delete old_manager;
}

// The result must be released with DoFreeState. The first byte tells the two forms apart: a
// SavedState with a copy of the descriptor table, or a single byte without one.
void *PosixCacheManager::DoSaveState() {
  if (do_refcount_) {
    SavedState *state = new SavedState();
    state->fd_mgr = fd_mgr_->Clone();
    return state;
  }
  char *c = reinterpret_cast<char *>(smalloc(sizeof(char)));
  *c = kMagicNoRefcount;
  return c;
}

int PosixCacheManager::DoRestoreState(void *data) {
  assert(data);
  char *c = reinterpret_cast<char *>(data);
  assert(*c == kMagicNoRefcount || *c == kMagicRefcount);
  if (*c == kMagicRefcount) {
    // The state keeps ownership of its table, since only a weak reference is passed on;
    // DoFreeState deletes it later.
    SavedState *state = reinterpret_cast<SavedState *>(data);
    fd_mgr_->AssignFrom(state->fd_mgr.weak_ref());
    do_refcount_ = true;
  }
  return -1;
}

bool PosixCacheManager::DoFreeState(void *data) {
  assert(data);
  char *c = reinterpret_cast<char *>(data);
  // Each form is released the way DoSaveState allocated it: delete for the object made with new,
  // free for the single byte.
  if (*c == kMagicRefcount) {
    delete reinterpret_cast<SavedState *>(data);
    return true;
  }
  free(data);
  return true;
}
