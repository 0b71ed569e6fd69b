#ifndef KELVO_UTIL_FILE_BACKED_BUFFER_H_
#define KELVO_UTIL_FILE_BACKED_BUFFER_H_

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "kelvo/util/mmap_file.h"
#include "kelvo/util/single_copy.h"

// A buffer written once, then read. It stays in memory up to the threshold
// and moves into a temporary file in tmp_dir with the append that would
// take it past the threshold.
class FileBackedBuffer : SingleCopy {
  // The unit tests inspect the state directly.
  friend class T_FileBackedBuffer_SimpleWriteAndRead_Test;
  friend class T_FileBackedBuffer_EmptyWrite_Test;
  friend class T_FileBackedBuffer_EmptyBuffer_Test;
  friend class T_FileBackedBuffer_StraightToFile_Test;
  friend class T_FileBackedBuffer_OnlyInMemory_Test;
  friend class T_FileBackedBuffer_OutOfBoundsRead_Test;

 public:
  static FileBackedBuffer *Create(uint64_t in_memory_threshold,
                                  const std::string &tmp_dir = "/tmp/");
  ~FileBackedBuffer();

  // Only before Commit. Failing to write the temporary file panics: the
  // content can't be kept otherwise.
  void Append(const void *source, uint64_t len);
  // Ends writing; reading starts at the beginning.
  void Commit();

  // Points *ptr at up to len bytes from offset, without copying or moving
  // the read position; returns how many there are.
  int64_t Data(void **ptr, int64_t len, uint64_t offset);
  // Copies up to len bytes from the read position and advances it.
  int64_t Read(void *ptr, int64_t len);
  void Rewind();

  uint64_t GetSize() const { return size_; }

 private:
  enum State { kWriteState = 0, kReadState = 1 };
  enum Mode { kMemoryMode = 0, kFileMode = 1 };

  FileBackedBuffer(uint64_t in_memory_threshold, const std::string &tmp_dir);
  void SwitchToFileMode();
  void WriteToFile(const void *source, uint64_t len);

  const uint64_t in_memory_threshold_;
  const std::string tmp_dir_;
  State state_;
  Mode mode_;
  uint64_t size_;
  unsigned char *buf_;
  uint64_t buf_capacity_;
  uint64_t pos_;
  FILE *fp_;
  std::string file_path_;
  MemoryMappedFile *mmapped_;
};

#endif  // KELVO_UTIL_FILE_BACKED_BUFFER_H_
