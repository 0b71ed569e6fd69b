#include "kelvo/util/raii_temp_dir.h"

#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"

RaiiTempDir *RaiiTempDir::Create(const std::string &prefix) {
  const std::string path = CreateTempDir(prefix);
  if (path.empty()) return NULL;
  return new RaiiTempDir(path);
}

RaiiTempDir::RaiiTempDir(const std::string &path) : dir_(path) {}

RaiiTempDir::~RaiiTempDir() {
  if (!RemoveTree(dir_)) {
    LogKelvo(kLogUtility, kLogDebug, "failed to remove temporary directory %s",
             dir_.c_str());
  }
}
