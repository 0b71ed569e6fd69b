#ifndef KELVO_SHRINKWRAP_POSIX_HELPERS_H_
#define KELVO_SHRINKWRAP_POSIX_HELPERS_H_

#include <stdint.h>
#include <sys/stat.h>
#include <utime.h>

#include <map>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/shrinkwrap/fs_traversal_interface.h"

struct kelvo_attr;

// Private state of a POSIX back-end context.
struct fs_traversal_posix_context {
  fs_traversal_posix_context() : num_threads(0) {}
  int num_threads;
  // Inode numbers of data objects that lost their last tree link.
  std::map<uint64_t, bool> gc_flagged;
};

// The tree path of a back-end path.
std::string BuildPath(const struct fs_traversal_context *ctx,
                      const char *dir);
// The data path of an identifier.
std::string BuildHiddenPath(const struct fs_traversal_context *ctx,
                            const char *ident);

// MD5 of the permission bits, owner, group and extended attributes (without
// security.selinux) of a record.
shash::Any HashMeta(const struct kelvo_attr *stat_info);

// The fields of a record that a stat of the tree fills in.
void CopyStatToAttr(const struct stat &info, struct kelvo_attr *attr);

int PosixSetMeta(const char *path, const struct kelvo_attr *stat_info,
                 bool set_permissions = true);
// Both fields of mtimes get the path's modification time.
bool BackupMtimes(const std::string &path, struct utimbuf *mtimes);

#endif  // KELVO_SHRINKWRAP_POSIX_HELPERS_H_
