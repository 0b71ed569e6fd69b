#ifndef KELVO_UTIL_RAII_TEMP_DIR_H_
#define KELVO_UTIL_RAII_TEMP_DIR_H_

#include <string>

#include "kelvo/util/single_copy.h"

// Owns a new unique directory and removes its tree on destruction; a
// directory that someone else removed already is fine.
class RaiiTempDir : SingleCopy {
 public:
  // Null when the directory can't be created.
  static RaiiTempDir *Create(const std::string &prefix);
  ~RaiiTempDir();

  std::string dir() const { return dir_; }

 private:
  explicit RaiiTempDir(const std::string &path);

  std::string dir_;
};

#endif  // KELVO_UTIL_RAII_TEMP_DIR_H_
