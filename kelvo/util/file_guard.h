#ifndef KELVO_UTIL_FILE_GUARD_H_
#define KELVO_UTIL_FILE_GUARD_H_

#include <unistd.h>

#include <cstdio>
#include <string>

#include "kelvo/util/single_copy.h"

// Closes a stdio stream when leaving the scope.
class FileGuard : SingleCopy {
 public:
  FileGuard() : file_(NULL) {}
  explicit FileGuard(FILE *file) : file_(file) {}
  ~FileGuard() {
    if (file_ != NULL) fclose(file_);
  }
  FILE *file() const { return file_; }

 private:
  FILE *file_;
};

// Closes a file descriptor when leaving the scope.
class FdGuard : SingleCopy {
 public:
  FdGuard() : fd_(-1) {}
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Removes a file when leaving the scope, unless disabled.
class UnlinkGuard : SingleCopy {
 public:
  enum InitialState {
    kEnabled = 0,
    kDisabled = 1,
  };

  UnlinkGuard() : enabled_(false) {}
  explicit UnlinkGuard(const std::string &path,
                       InitialState state = kEnabled)
      : path_(path), enabled_(state == kEnabled) {}
  ~UnlinkGuard() {
    if (enabled_) unlink(path_.c_str());
  }

  void Set(const std::string &path) {
    path_ = path;
    enabled_ = true;
  }
  void Enable() { enabled_ = true; }
  void Disable() { enabled_ = false; }
  bool IsEnabled() const { return enabled_; }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  bool enabled_;
};

#endif  // KELVO_UTIL_FILE_GUARD_H_
