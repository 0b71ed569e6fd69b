/*
 * Supplies the bytes of a file from a descriptor, from memory or from the current entry of a tar
 * stream. A file source must be opened before it is read, while the other two are ready once
 * constructed. Closing matters most for the tar source, as it is what lets the sleeping tar reader
 * go on.
 */
#include "kelvo/ingestion/ingestion_source.h"

#include <archive.h>
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cstring>

#include "kelvo/util/logging.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/wait_signal.h"

bool FileIngestionSource::Open() {
  const int fd = open(path_.c_str(), O_RDONLY);
  if (fd < 0) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Err: Impossible to open the file: %s (%d)\n %s", path_.c_str(),
             errno, strerror(errno));
    return false;
  }
  fd_ = fd;
  return true;
}

ssize_t FileIngestionSource::Read(void *buffer, size_t nbyte) {
  assert(fd_ >= 0);
  const ssize_t read = SafeRead(fd_, buffer, nbyte);
  if (read < 0) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to read the file: %s (%d)\n %s",
             path_.c_str(), errno, strerror(errno));
  }
  return read;
}

bool FileIngestionSource::Close() {
  // Makes a second Close harmless, which the destructor relies on after an explicit one.
  if (fd_ == -1) return true;
  (void)posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
  const int retval = close(fd_);
  // Cleared even if close failed, so that the destructor cannot close a number that meanwhile
  // belongs to another file.
  fd_ = -1;
  return retval == 0;
}

bool FileIngestionSource::GetSize(uint64_t *size) {
  if (stat_obtained_) {
    *size = stat_.st_size;
    return true;
  }
  // The first call needs an open descriptor; later ones are answered from stat_, even after Close.
  if (fstat(fd_, &stat_) != 0) return false;
  stat_obtained_ = true;
  *size = stat_.st_size;
  return true;
}


ssize_t MemoryIngestionSource::Read(void *buffer, size_t nbyte) {
  const uint64_t remaining = size_ - pos_;
  const size_t nbytes = (remaining < nbyte) ? static_cast<size_t>(remaining)
                                            : nbyte;
  // The test matters for empty sources: memcpy must not be given a null pointer, even for zero
  // bytes.
  if (nbytes > 0) memcpy(buffer, data_ + pos_, nbytes);
  pos_ += nbytes;
  return static_cast<ssize_t>(nbytes);
}


TarIngestionSource::TarIngestionSource(const std::string &path,
                                       struct archive *archive,
                                       const uint64_t size,
                                       Signal *read_archive_signal)
    : path_(path),
      archive_(archive),
      size_(size),
      read_archive_signal_(read_archive_signal) {
  assert(read_archive_signal_->IsSleeping());
}

ssize_t TarIngestionSource::Read(void *buffer, size_t nbyte) {
  const ssize_t read = archive_read_data(archive_, buffer, nbyte);
  if (read < 0) {
    // libarchive keeps its own error number; copying it lets callers look at errno as they would
    // after a failed file read.
    errno = archive_errno(archive_);
    LogKelvo(kLogKelvo, kLogStderr,
             "failed to read data from the tar entry: %s (%d)\n %s",
             path_.c_str(), errno, archive_error_string(archive_));
  }
  return read;
}

bool TarIngestionSource::Close() {
  // From here on the archive belongs to the tar reader again, so Read must not follow. The
  // destructor does not do this, so Close has to be called.
  read_archive_signal_->Wakeup();
  return true;
}
