/*
 * Byte sinks over a memory block, a stdio stream and a path. MemSink appends at pos_ and enlarges
 * its block on demand; FileSink works on a stream it may or may not own; PathSink opens a file
 * itself and passes its calls to an inner FileSink that owns the stream. The ownership flag
 * decides whether a sink may free, grow or close what it holds, so it has to be tested before it
 * is overwritten.
 */
#include "kelvo/network/sink.h"

#include <errno.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace kelvo {

const size_t MemSink::kMaxMemSize;

MemSink::MemSink()
    : Sink(true), size_(0), pos_(0), data_(NULL), max_size_(kMaxMemSize) {}

MemSink::MemSink(size_t size)
    : Sink(true), size_(size), pos_(0), data_(NULL), max_size_(kMaxMemSize) {
  data_ = static_cast<unsigned char *>(smalloc(size));
}

int64_t MemSink::Write(const void *buf, uint64_t sz) {
  if (pos_ + sz > size_) {
    // A server that announces no length must not make us run out of memory.
    if (!is_owner_ || (pos_ + sz > max_size_)) return -ENOSPC;
    // Doubling keeps the number of copies low; a write that reaches the double or passes it gets
    // its end plus one. With size_ 100 and pos_ 90, 50 bytes give 200, while 150 bytes need 240
    // and give 241.
    size_t new_size = (size_ * 2 > pos_ + sz) ? size_ * 2 : pos_ + sz + 1;
    if (new_size > max_size_) new_size = max_size_;
    data_ = static_cast<unsigned char *>(srealloc(data_, new_size));
    size_ = new_size;
  }
  if (sz > 0) memcpy(data_ + pos_, buf, sz);
  pos_ += sz;
  return static_cast<int64_t>(sz);
}

// A borrowed block stays in place with its size and is overwritten from the start; an owned one is
// freed, so the next write allocates afresh.
int MemSink::Reset() {
  if (is_owner_) {
    free(data_);
    data_ = NULL;
    size_ = 0;
  }
  pos_ = 0;
  return 0;
}

bool MemSink::IsValid() {
  if (size_ > 0) return data_ != NULL;
  return (data_ == NULL) && (pos_ == 0);
}

bool MemSink::Reserve(size_t size) {
  if (size <= size_) {
    pos_ = 0;
    return true;
  }
  if (!is_owner_ || (size > max_size_)) return false;
  free(data_);
  data_ = static_cast<unsigned char *>(smalloc(size));
  size_ = size;
  pos_ = 0;
  return true;
}

std::string MemSink::Describe() {
  return "Memory sink with size: " + StringifyInt(size_) +
         " - current pos: " + StringifyInt(pos_);
}

void MemSink::Adopt(size_t size, size_t pos, unsigned char *data,
                    bool is_owner) {
  assert(size >= pos);
  // Runs while is_owner_ still describes the old block; after the next line it could free a
  // borrowed block or leak an owned one.
  FreeData();
  is_owner_ = is_owner;
  size_ = size;
  pos_ = pos;
  data_ = data;
}

void MemSink::FreeData() {
  if (is_owner_) {
    free(data_);
    data_ = NULL;
  }
}

FileSink::~FileSink() {
  if (is_owner_ && (file_ != NULL)) fclose(file_);
}

// Without a stream (the path could not be opened, or the sink was purged)
// there is nothing to write, flush or truncate.
int64_t FileSink::Write(const void *buf, uint64_t sz) {
  if (file_ == NULL) return -EBADF;
  const size_t written = fwrite(buf, 1, sz, file_);
  if (ferror(file_) != 0) return -EIO;
  return static_cast<int64_t>(written);
}

int FileSink::Reset() {
  if (file_ == NULL) return -EBADF;
  // Flushing first keeps buffered bytes from reaching the file after the cut. Truncation leaves
  // the stream position alone, so freopen follows to bring it back to 0.
  if ((fflush(file_) != 0) || (ftruncate(fileno(file_), 0) != 0))
    return -errno;
  FILE *reopened = freopen(NULL, "w", file_);
  if (reopened == NULL) {
    // freopen closed the stream: the sink has nothing left to write to.
    const int saved_errno = errno;
    file_ = NULL;
    return -saved_errno;
  }
  if (reopened != file_) return -EIO;
  return 0;
}

int FileSink::Purge() {
  if (is_owner_ && (file_ != NULL)) {
    const int retval = fclose(file_);
    file_ = NULL;
    return (retval == 0) ? 0 : -errno;
  }
  if (file_ == NULL) return 0;
  return Reset();
}

int FileSink::Flush() {
  if (file_ == NULL) return -EBADF;
  return (fflush(file_) == 0) ? 0 : -errno;
}

std::string FileSink::Describe() {
  return std::string("File sink with ") +
         ((file_ != NULL) ? " valid file pointer" : " invalid file pointer");
}

void FileSink::Adopt(FILE *file, bool is_owner) {
  if (is_owner_ && (file_ != NULL)) fclose(file_);
  is_owner_ = is_owner;
  file_ = file;
}

PathSink::PathSink(const std::string &destination_path)
    : Sink(true), file_(NULL), path_(destination_path) {
  file_ = fopen(destination_path.c_str(), "w");
  sink_ = new FileSink(file_, true);
}

int PathSink::Purge() {
  // A file that this sink could not open is not ours to remove.
  const bool opened = (file_ != NULL);
  const int retval = sink_->Purge();
  // The inner sink has closed the stream, so this copy is cleared too; a second Purge then finds
  // opened false and does not unlink the path again.
  file_ = NULL;
  if (!opened) return retval;
  const int unlink_retval = unlink(path_.c_str());
  if (retval != 0) return retval;
  return unlink_retval;
}

std::string PathSink::Describe() {
  return "Path sink for path " + path_ + " and " +
         (IsValid() ? " valid file pointer" : " invalid file pointer");
}

}  // namespace kelvo
