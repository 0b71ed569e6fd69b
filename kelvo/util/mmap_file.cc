#include "kelvo/util/mmap_file.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>

#include "kelvo/util/logging.h"

MemoryMappedFile::MemoryMappedFile(const std::string &file_path)
    : file_path_(file_path),
      file_descriptor_(-1),
      mapped_file_(NULL),
      mapped_size_(0),
      mapped_(false) {}

MemoryMappedFile::~MemoryMappedFile() {
  if (IsMapped()) Unmap();
}

bool MemoryMappedFile::Map() {
  assert(!mapped_);

  const int fd = open(file_path_.c_str(), O_RDONLY);
  if (fd < 0) {
    LogKelvo(kLogUtility, kLogDebug, "failed to open %s (%d)",
             file_path_.c_str(), errno);
    return false;
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    LogKelvo(kLogUtility, kLogDebug, "failed to fstat %s (%d)",
             file_path_.c_str(), errno);
    close(fd);
    return false;
  }

  void *mapping = NULL;
  // mmap refuses a length of 0; an empty file maps to no memory
  if (info.st_size > 0) {
    mapping = mmap(NULL, info.st_size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (mapping == MAP_FAILED) {
      LogKelvo(kLogUtility, kLogDebug, "failed to mmap %s (%d)",
               file_path_.c_str(), errno);
      close(fd);
      return false;
    }
  }

  file_descriptor_ = fd;
  mapped_file_ = static_cast<unsigned char *>(mapping);
  mapped_size_ = info.st_size;
  mapped_ = true;
  return true;
}

void MemoryMappedFile::Unmap() {
  assert(mapped_);

  if (mapped_file_ != NULL) {
    const int retval = munmap(mapped_file_, mapped_size_);
    assert(retval == 0);
    (void)retval;
  }
  close(file_descriptor_);
  file_descriptor_ = -1;
  mapped_file_ = NULL;
  mapped_size_ = 0;
  mapped_ = false;
}
