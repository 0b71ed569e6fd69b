#include "kelvo/util/file_backed_buffer.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/util/exception.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/smalloc.h"

FileBackedBuffer *FileBackedBuffer::Create(uint64_t in_memory_threshold,
                                           const std::string &tmp_dir) {
  return new FileBackedBuffer(in_memory_threshold, tmp_dir);
}

FileBackedBuffer::FileBackedBuffer(uint64_t in_memory_threshold,
                                   const std::string &tmp_dir)
    : in_memory_threshold_(in_memory_threshold),
      tmp_dir_(tmp_dir),
      state_(kWriteState),
      mode_(kMemoryMode),
      size_(0),
      buf_(NULL),
      buf_capacity_(0),
      pos_(0),
      fp_(NULL),
      mmapped_(NULL) {}

FileBackedBuffer::~FileBackedBuffer() {
  free(buf_);
  if (fp_ != NULL) fclose(fp_);
  if (mmapped_ != NULL) {
    if (mmapped_->IsMapped()) mmapped_->Unmap();
    delete mmapped_;
  }
  if (!file_path_.empty()) unlink(file_path_.c_str());
}

void FileBackedBuffer::Append(const void *source, uint64_t len) {
  assert(state_ == kWriteState);
  if (len == 0) return;

  if (mode_ == kMemoryMode && size_ + len > in_memory_threshold_)
    SwitchToFileMode();

  if (mode_ == kFileMode) {
    WriteToFile(source, len);
  } else {
    if (size_ + len > buf_capacity_) {
      const uint64_t new_capacity = std::max(size_ + len, 2 * buf_capacity_);
      buf_ = static_cast<unsigned char *>(srealloc(buf_, new_capacity));
      buf_capacity_ = new_capacity;
    }
    memcpy(buf_ + size_, source, len);
  }
  size_ += len;
}

void FileBackedBuffer::SwitchToFileMode() {
  const std::string prefix = (!tmp_dir_.empty() &&
                              tmp_dir_[tmp_dir_.size() - 1] == '/')
                                 ? tmp_dir_ + "fbb"
                                 : tmp_dir_ + "/fbb";
  fp_ = CreateTempFile(prefix, 0600, "w", &file_path_);
  if (fp_ == NULL) {
    PANIC(kLogUtility, kLogStderr,
          "failed to create temporary file in %s (errno: %d)",
          tmp_dir_.c_str(), errno);
  }
  mode_ = kFileMode;
  WriteToFile(buf_, size_);
  free(buf_);
  buf_ = NULL;
  buf_capacity_ = 0;
}

void FileBackedBuffer::WriteToFile(const void *source, uint64_t len) {
  if (len == 0) return;
  if (fwrite(source, 1, len, fp_) != len) {
    PANIC(kLogUtility, kLogStderr, "failed to write to %s (errno: %d)",
          file_path_.c_str(), errno);
  }
}

void FileBackedBuffer::Commit() {
  assert(state_ == kWriteState);
  if (mode_ == kFileMode) {
    const int retval = fclose(fp_);
    fp_ = NULL;
    if (retval != 0) {
      PANIC(kLogUtility, kLogStderr, "failed to write to %s (errno: %d)",
            file_path_.c_str(), errno);
    }
    mmapped_ = new MemoryMappedFile(file_path_);
    if (!mmapped_->Map()) {
      PANIC(kLogUtility, kLogStderr, "failed to map %s",
            file_path_.c_str());
    }
  }
  state_ = kReadState;
  pos_ = 0;
}

int64_t FileBackedBuffer::Data(void **ptr, int64_t len, uint64_t offset) {
  assert(state_ == kReadState);
  if (len <= 0 || offset >= size_) {
    *ptr = NULL;
    return 0;
  }
  const uint64_t available =
      std::min(static_cast<uint64_t>(len), size_ - offset);
  unsigned char *base =
      (mode_ == kMemoryMode) ? buf_ : mmapped_->buffer();
  *ptr = base + offset;
  return available;
}

int64_t FileBackedBuffer::Read(void *ptr, int64_t len) {
  void *source;
  const int64_t bytes = Data(&source, len, pos_);
  if (bytes > 0) memcpy(ptr, source, bytes);
  pos_ += bytes;
  return bytes;
}

void FileBackedBuffer::Rewind() {
  assert(state_ == kReadState);
  pos_ = 0;
}
