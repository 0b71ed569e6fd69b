#ifndef KELVO_INGESTION_INGESTION_SOURCE_H_
#define KELVO_INGESTION_INGESTION_SOURCE_H_

#include <stdint.h>
#include <sys/stat.h>

#include <string>

#include "kelvo/util/single_copy.h"

struct archive;
class Signal;

// Where the bytes of one file come from. Read returns the number of bytes
// read, 0 at the end and a negative value on error.
class IngestionSource : SingleCopy {
 public:
  virtual ~IngestionSource() {}
  virtual std::string GetPath() const = 0;
  virtual bool IsRealFile() const = 0;
  virtual bool Open() = 0;
  virtual ssize_t Read(void *buffer, size_t nbyte) = 0;
  virtual bool Close() = 0;
  virtual bool GetSize(uint64_t *size) = 0;
};


class FileIngestionSource : public IngestionSource {
 public:
  explicit FileIngestionSource(const std::string &path)
      : path_(path), fd_(-1), stat_obtained_(false) {}
  virtual ~FileIngestionSource() { Close(); }

  virtual std::string GetPath() const { return path_; }
  virtual bool IsRealFile() const { return true; }
  virtual bool Open();
  virtual ssize_t Read(void *buffer, size_t nbyte);
  virtual bool Close();
  // Taken once; later changes of the file do not show.
  virtual bool GetSize(uint64_t *size);

 private:
  const std::string path_;
  int fd_;
  struct stat stat_;
  bool stat_obtained_;
};


// Reads from memory that it does not own. Size and position are 64 bits
// wide so that buffers of 4 GiB and more are read whole.
class MemoryIngestionSource : public IngestionSource {
 public:
  MemoryIngestionSource(const std::string &path, const unsigned char *data,
                        const uint64_t size)
      : path_(path), data_(data), size_(size), pos_(0) {}
  virtual ~MemoryIngestionSource() {}

  virtual std::string GetPath() const { return path_; }
  virtual bool IsRealFile() const { return false; }
  virtual bool Open() { return true; }
  virtual ssize_t Read(void *buffer, size_t nbyte);
  virtual bool Close() { return true; }
  virtual bool GetSize(uint64_t *size) {
    *size = size_;
    return true;
  }

 private:
  const std::string path_;
  const unsigned char *data_;
  uint64_t size_;
  uint64_t pos_;
};


// Owns a copy of the string; its path is "MEM".
class StringIngestionSource : public IngestionSource {
 public:
  explicit StringIngestionSource(const std::string &data)
      : data_(data),
        source_("MEM", reinterpret_cast<const unsigned char *>(data_.data()),
                data_.length()) {}
  // The same under a path of the caller's choice, by which spooler results
  // are told apart.
  StringIngestionSource(const std::string &data, const std::string &path)
      : data_(data),
        source_(path, reinterpret_cast<const unsigned char *>(data_.data()),
                data_.length()) {}
  virtual ~StringIngestionSource() {}

  virtual std::string GetPath() const { return source_.GetPath(); }
  virtual bool IsRealFile() const { return false; }
  virtual bool Open() { return source_.Open(); }
  virtual ssize_t Read(void *buffer, size_t nbyte) {
    return source_.Read(buffer, nbyte);
  }
  virtual bool Close() { return source_.Close(); }
  virtual bool GetSize(uint64_t *size) { return source_.GetSize(size); }

 private:
  const std::string data_;
  MemoryIngestionSource source_;
};


// The current entry of a tar stream. The tar reader sleeps on the signal
// while the entry's bytes are consumed; Close hands the archive back.
class TarIngestionSource : public IngestionSource {
 public:
  // The tar reader must be asleep on the signal: the archive is ours now.
  TarIngestionSource(const std::string &path, struct archive *archive,
                     const uint64_t size, Signal *read_archive_signal);
  virtual ~TarIngestionSource() {}

  virtual std::string GetPath() const { return path_; }
  virtual bool IsRealFile() const { return false; }
  virtual bool Open() { return true; }
  virtual ssize_t Read(void *buffer, size_t nbyte);
  virtual bool Close();
  virtual bool GetSize(uint64_t *size) {
    *size = size_;
    return true;
  }

 private:
  const std::string path_;
  struct archive *archive_;
  uint64_t size_;
  Signal *read_archive_signal_;
};

#endif  // KELVO_INGESTION_INGESTION_SOURCE_H_
