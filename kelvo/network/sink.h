#ifndef KELVO_NETWORK_SINK_H_
#define KELVO_NETWORK_SINK_H_

#include <stdint.h>
#include <stdio.h>

#include <string>

#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"

namespace kelvo {

// Where downloads write. A sink that does not own its buffer or stream never
// frees, closes or deletes it.
class Sink : SingleCopy {
 public:
  virtual ~Sink() {}
  // Bytes taken, or a negative errno value.
  virtual int64_t Write(const void *buf, uint64_t sz) = 0;
  // Empties the sink so that writing starts again from the beginning.
  virtual int Reset() = 0;
  // Discards the content after a failed download.
  virtual int Purge() = 0;
  virtual bool IsValid() = 0;
  virtual int Flush() = 0;
  virtual bool Reserve(size_t size) = 0;
  // Whether the expected size must be passed to Reserve before writing.
  virtual bool RequiresReserve() = 0;
  virtual std::string Describe() = 0;

  void Release() { is_owner_ = false; }
  bool is_owner() const { return is_owner_; }

 protected:
  explicit Sink(bool is_owner) : is_owner_(is_owner) {}

  bool is_owner_;
};

class MemSink : public Sink {
 public:
  static const size_t kMaxMemSize = 1024ul * 1024ul;

  MemSink();
  explicit MemSink(size_t size);
  virtual ~MemSink() { FreeData(); }

  // An owning sink grows up to max_size_; a write that would pass it, or
  // that does not fit a non-owning sink, fails with -ENOSPC.
  virtual int64_t Write(const void *buf, uint64_t sz);
  virtual int Reset();
  virtual int Purge() { return Reset(); }
  virtual bool IsValid();
  virtual int Flush() { return 0; }
  virtual bool Reserve(size_t size);
  virtual bool RequiresReserve() { return true; }
  virtual std::string Describe();

  void Adopt(size_t size, size_t pos, unsigned char *data,
             bool is_owner = true);
  void FreeData();

  size_t size() const { return size_; }
  size_t pos() const { return pos_; }
  unsigned char *data() const { return data_; }

 private:
  size_t size_;
  size_t pos_;
  unsigned char *data_;
  const size_t max_size_;
};

class FileSink : public Sink {
 public:
  explicit FileSink(FILE *destination_file)
      : Sink(false), file_(destination_file) {}
  FileSink(FILE *destination_file, bool is_owner)
      : Sink(is_owner), file_(destination_file) {}
  virtual ~FileSink();

  virtual int64_t Write(const void *buf, uint64_t sz);
  virtual int Reset();
  virtual int Purge();
  virtual bool IsValid() { return file_ != NULL; }
  virtual int Flush();
  virtual bool Reserve(size_t /* size */) { return true; }
  virtual bool RequiresReserve() { return false; }
  virtual std::string Describe();

  void Adopt(FILE *file, bool is_owner = true);
  FILE *file() const { return file_; }

 private:
  FILE *file_;
};

class PathSink : public Sink {
 public:
  explicit PathSink(const std::string &destination_path);
  virtual ~PathSink() {}

  virtual int64_t Write(const void *buf, uint64_t sz) {
    return sink_->Write(buf, sz);
  }
  virtual int Reset() { return sink_->Reset(); }
  // Closes the file and removes it, if this sink created it.
  virtual int Purge();
  virtual bool IsValid() { return sink_->IsValid(); }
  virtual int Flush() { return sink_->Flush(); }
  virtual bool Reserve(size_t size) { return sink_->Reserve(size); }
  virtual bool RequiresReserve() { return sink_->RequiresReserve(); }
  virtual std::string Describe();

  const std::string &path() const { return path_; }

 private:
  FILE *file_;
  UniquePtr<FileSink> sink_;
  const std::string path_;
};

}  // namespace kelvo

#endif  // KELVO_NETWORK_SINK_H_
