/*
 * Maps back-end names to file system paths and carries metadata between stat results, kelvo_attr
 * records and files. CopyStatToAttr reads towards the record, PosixSetMeta writes the record back
 * to a path, and HashMeta condenses part of it into a hash. The functions share no state and log
 * nothing: those that can fail say so in their return value.
 */
#include "kelvo/shrinkwrap/posix/helpers.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvo/libkelvo.h"
#include "kelvo/xattr.h"

std::string BuildPath(const struct fs_traversal_context *ctx,
                      const char *dir) {
  std::string result = ctx->base;
  result += ctx->repo;
  // An empty dir gets the slash too, so the result then ends in "/".
  if (dir[0] != '/') result += "/";
  result += dir;
  return result;
}

std::string BuildHiddenPath(const struct fs_traversal_context *ctx,
                            const char *ident) {
  // Nothing is put between the two parts: either data ends in a slash or ident begins with one.
  std::string result = ctx->data;
  result += ident;
  return result;
}

shash::Any HashMeta(const struct kelvo_attr *stat_info) {
  // With the set-user-id, set-group-id and sticky bits: a plain file must
  // not be linked to the object of a privileged one of the same content.
  // For every other file the bytes are those of the permission bits alone.
  const uint32_t mode = stat_info->st_mode & 07777;
  const uint32_t uid = stat_info->st_uid;
  const uint32_t gid = stat_info->st_gid;
  unsigned char *xattrs = NULL;
  unsigned xattrs_size = 0;
  if (stat_info->dtro_xattrs != NULL) {
    const std::vector<std::string> blacklist(1, "security.selinux");
    static_cast<XattrList *>(stat_info->dtro_xattrs)
        ->Serialize(&xattrs, &xattrs_size, &blacklist);
  }
  // Mode, uid and gid start at offsets 0, 5 and 10, which leaves bytes 4, 9 and 14 zero as
  // separators; the attributes follow from 15. Changing this layout changes the hash of the same
  // metadata.
  std::vector<unsigned char> buffer(15 + xattrs_size, 0);
  memcpy(&buffer[0], &mode, 4);
  memcpy(&buffer[5], &uid, 4);
  memcpy(&buffer[10], &gid, 4);
  if (xattrs_size > 0) memcpy(&buffer[15], xattrs, xattrs_size);
  free(xattrs);
  shash::Any meta_hash(shash::kMd5);
  shash::HashMem(&buffer[0], buffer.size(), &meta_hash);
  return meta_hash;
}

// Fields not assigned here, such as dtro_xattrs, keep their value, so the caller has to initialize
// them.
void CopyStatToAttr(const struct stat &info, struct kelvo_attr *stat_result) {
  stat_result->st_dev = info.st_dev;
  stat_result->st_ino = info.st_ino;
  stat_result->st_mode = info.st_mode;
  stat_result->st_nlink = info.st_nlink;
  stat_result->st_uid = info.st_uid;
  stat_result->st_gid = info.st_gid;
  stat_result->st_rdev = info.st_rdev;
  stat_result->st_size = info.st_size;
  stat_result->mtime = info.st_mtime;
}

int PosixSetMeta(const char *path, const struct kelvo_attr *stat_info,
                 bool set_permissions) {
  if (set_permissions) {
    // The owner first: a change of owner clears the set-user-id and
    // set-group-id bits, even for root and even to the same owner.
    if (chown(path, stat_info->st_uid, stat_info->st_gid) != 0) return -1;
    if (chmod(path, stat_info->st_mode) != 0) return -1;
    if (stat_info->dtro_xattrs != NULL) {
      const XattrList *xattrs =
          static_cast<const XattrList *>(stat_info->dtro_xattrs);
      const std::vector<std::string> keys = xattrs->ListKeys();
      for (unsigned i = 0; i < keys.size(); ++i) {
        std::string value;
        xattrs->Get(keys[i], &value);
        // Flag 0 creates the attribute or replaces its value. A failure returns at once and leaves
        // the earlier changes in place.
        if (lsetxattr(path, keys[i].c_str(), value.data(), value.length(),
                      0) != 0) {
          return -1;
        }
      }
    }
  }
  struct timeval times[2];
  times[0].tv_sec = stat_info->mtime;
  times[0].tv_usec = 0;
  times[1] = times[0];
  // lutimes stamps a symbolic link itself, not its target.
  if (lutimes(path, times) != 0) return -1;
  return 0;
}

// On failure mtimes is not written, so check the result before using it.
bool BackupMtimes(const std::string &path, struct utimbuf *mtimes) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  mtimes->actime = info.st_mtime;
  mtimes->modtime = info.st_mtime;
  return true;
}
