#ifndef KELVO_UTIL_MMAP_FILE_H_
#define KELVO_UTIL_MMAP_FILE_H_

#include <stddef.h>

#include <string>

#include "kelvo/util/single_copy.h"

// A read-only mapping of one whole file. Unmapping a file that is not
// mapped is a caller error and stops the program.
class MemoryMappedFile : SingleCopy {
 public:
  explicit MemoryMappedFile(const std::string &file_path);
  ~MemoryMappedFile();

  bool Map();
  void Unmap();

  unsigned char *buffer() const { return mapped_file_; }
  size_t size() const { return mapped_size_; }
  std::string file_path() const { return file_path_; }
  bool IsMapped() const { return mapped_; }

 private:
  const std::string file_path_;
  int file_descriptor_;
  unsigned char *mapped_file_;
  size_t mapped_size_;
  bool mapped_;
};

#endif  // KELVO_UTIL_MMAP_FILE_H_
