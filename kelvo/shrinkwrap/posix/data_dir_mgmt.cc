#include "kelvo/shrinkwrap/posix/data_dir_mgmt.h"

#include <errno.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>

#include "kelvo/shrinkwrap/posix/helpers.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace {

bool MakeDataDirectory(const std::string &path, mode_t mode, int depth) {
  if (depth == 1) {
    if (!MkdirDeep(path, mode, false)) goto failed;
    return true;
  }
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) goto failed;
  if (!DirectoryExists(path)) {
    errno = ENOTDIR;
    goto failed;
  }
  return true;
failed:
  LogKelvo(kLogKelvo, kLogStderr,
           "Failed to create data directory '%s' (errno: %d)", path.c_str(),
           errno);
  return false;
}

bool PosixCheckDirStructure(const std::string &cur_path, mode_t mode,
                            int depth) {
  if (!MakeDataDirectory(cur_path, mode, depth)) return false;
  if (depth <= 2) {
    const std::string last = cur_path + "/ff";
    if (DirectoryExists(last)) {
      // The last directory of this level exists: the level is complete.
      return PosixCheckDirStructure(last, mode, depth + 1);
    }
    for (unsigned i = 0; i <= 0xff; ++i) {
      char name[3];
      snprintf(name, sizeof(name), "%02x", i);
      if (!PosixCheckDirStructure(cur_path + "/" + name, mode, depth + 1))
        return false;
    }
    return true;
  }
  return true;
}

fs_traversal_posix_context *PosixContext(struct fs_traversal_context *ctx) {
  return static_cast<fs_traversal_posix_context *>(ctx->ctx);
}

}  // anonymous namespace

std::string GarbageDirectory(const struct fs_traversal_context *ctx) {
  return std::string(ctx->data) + "/.garbage";
}

std::string FlaggedListPath(const struct fs_traversal_context *ctx) {
  return GarbageDirectory(ctx) + "/flagged";
}

bool InitializeDataDirectory(struct fs_traversal_context *ctx) {
  return PosixCheckDirStructure(ctx->data, 0700, 1);
}

bool InitializeGarbageCollection(struct fs_traversal_context *ctx) {
  const std::string dir = GarbageDirectory(ctx);
  if (mkdir(dir.c_str(), 0700) != 0 &&
      !(errno == EEXIST && DirectoryExists(dir))) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to create garbage directory '%s' (errno: %d)",
             dir.c_str(), errno);
    return false;
  }
  const std::string path = FlaggedListPath(ctx);
  if (!FileExists(path)) return true;
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to open flagged list '%s' (errno: %d)", path.c_str(),
             errno);
    return false;
  }
  fs_traversal_posix_context *posix_ctx = PosixContext(ctx);
  uint64_t inode;
  size_t nread;
  while ((nread = fread(&inode, 1, sizeof(inode), f)) == sizeof(inode))
    posix_ctx->gc_flagged[inode] = true;
  const bool complete = (nread == 0) && feof(f) && !ferror(f);
  fclose(f);
  if (!complete) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Flagged list '%s' is damaged (not a sequence of 8-byte "
             "records)",
             path.c_str());
    return false;
  }
  return true;
}

bool FinalizeGarbageCollection(struct fs_traversal_context *ctx) {
  const std::string path = FlaggedListPath(ctx);
  std::string tmp_path;
  FILE *f = CreateTempFile(GarbageDirectory(ctx) + "/flagged.tmp", 0600,
                           "w", &tmp_path);
  if (f == NULL) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to save flagged list '%s' (errno: %d)", path.c_str(),
             errno);
    return false;
  }
  fs_traversal_posix_context *posix_ctx = PosixContext(ctx);
  bool ok = true;
  for (std::map<uint64_t, bool>::const_iterator i =
           posix_ctx->gc_flagged.begin();
       i != posix_ctx->gc_flagged.end(); ++i) {
    if (!i->second) continue;
    const uint64_t inode = i->first;
    if (fwrite(&inode, sizeof(inode), 1, f) != 1) {
      ok = false;
      break;
    }
  }
  if (fflush(f) != 0 || fsync(fileno(f)) != 0) ok = false;
  if (fclose(f) != 0) ok = false;
  if (ok && rename(tmp_path.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to save flagged list '%s' (errno: %d)", path.c_str(),
             errno);
    unlink(tmp_path.c_str());
  }
  return ok;
}
