/*
 * Serves a plain directory as the source of an export and produces chosen failures on request.
 * Initializing creates a context whose private pointer holds the root path and the fault settings;
 * listing, stat and handle creation look tree paths up there. A handle takes a copy of the
 * settings that concern it when it is created, so opening and reading work without the context.
 * For one file the calls run in order: get the handle, open, read until no bytes come back, close,
 * free.
 */
#include "test/unittests/shrinkwrap/testutil_dir_source.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kelvo/crypto/hash.h"
#include "kelvo/libkelvo.h"
#include "kelvo/libkelvo_list.h"
#include "kelvo/shrinkwrap/posix/helpers.h"
#include "kelvo/util/posix.h"
#include "kelvo/xattr.h"

namespace {

struct DirSourceState {
  std::string root;
  DirSourceFaults faults;
};

struct DirSourceHandle {
  std::string path;
  // Null while the handle is closed, which lets close and free be called in either state.
  FILE *file;
  bool fail_read;
  // Bytes the handle still serves; the whole file unless cut short.
  uint64_t remaining;
  bool cut_short;
  // Wait still to be served; set to zero once it has been.
  unsigned delay_ms;
};

DirSourceState *State(struct fs_traversal_context *ctx) {
  return static_cast<DirSourceState *>(ctx->ctx);
}

// Joins without a separator, so a tree path needs its leading slash: root "/tmp/src" and path
// "/a/b" give "/tmp/src/a/b", while an empty path gives the root itself.
std::string FullPath(struct fs_traversal_context *ctx, const char *path) {
  return State(ctx)->root + path;
}

struct fs_traversal_context *dir_source_initialize(const char *repo,
                                                   const char * /* base */,
                                                   const char * /* data */,
                                                   const char * /* config */,
                                                   int /* num_threads */) {
  if (repo == NULL) return NULL;
  struct fs_traversal_context *ctx = new struct fs_traversal_context;
  memset(ctx, 0, sizeof(*ctx));
  ctx->version = 1;
  ctx->size = sizeof(*ctx);
  // The strings come from strdup and the structures from new; finalize pairs them with free and
  // delete, so both sides must change together.
  ctx->repo = strdup(repo);
  ctx->lib_version = strdup("test");
  DirSourceState *state = new DirSourceState;
  state->root = repo;
  ctx->ctx = state;
  return ctx;
}

void dir_source_finalize(struct fs_traversal_context *ctx) {
  free(ctx->repo);
  free(ctx->lib_version);
  delete State(ctx);
  delete ctx;
}

void dir_source_list_dir(struct fs_traversal_context *ctx, const char *dir,
                         char ***buf, size_t *len) {
  *buf = NULL;
  *len = 0;
  const DirSourceFaults &faults = State(ctx)->faults;
  if (faults.list.count(dir) > 0) return;
  DIR *d = opendir(FullPath(ctx, dir).c_str());
  if (d == NULL) return;
  // From here on the list is non-null, which tells an empty directory from one that could not be
  // read.
  size_t buf_len = 5;
  *buf = static_cast<char **>(malloc(buf_len * sizeof(char *)));
  AppendStringToList(NULL, buf, len, &buf_len);
  struct dirent *de;
  while ((de = readdir(d)) != NULL) {
    if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0)
      continue;
    AppendStringToList(de->d_name, buf, len, &buf_len);
  }
  closedir(d);
  // Extra names are appended without looking at the disk, so a later get_stat on one fails in
  // lstat unless such an entry exists.
  std::map<std::string, std::vector<std::string> >::const_iterator extra =
      faults.extra_names.find(dir);
  if (extra == faults.extra_names.end()) return;
  for (unsigned i = 0; i < extra->second.size(); ++i)
    AppendStringToList(extra->second[i].c_str(), buf, len, &buf_len);
}

int dir_source_get_stat(struct fs_traversal_context *ctx, const char *path,
                        struct kelvo_attr *stat_result, bool get_hash) {
  // Faults match the tree path exactly as passed in, not the full path, and are checked before
  // stat_result is touched.
  if (State(ctx)->faults.stat.count(path) > 0) {
    errno = EIO;
    return -1;
  }
  const std::string full_path = FullPath(ctx, path);
  struct stat info;
  // lstat does not follow symbolic links, so a link is reported as itself and its target is stored
  // further down.
  if (lstat(full_path.c_str(), &info) != 0) return -1;
  CopyStatToAttr(info, stat_result);
  if (S_ISREG(info.st_mode)) stat_result->dtro_nchunks = 1;
  if (get_hash && S_ISREG(info.st_mode)) {
    shash::Any hash(shash::kSha1);
    if (!shash::HashFile(full_path, &hash)) return -1;
    stat_result->dtro_checksum = strdup(hash.ToString().c_str());
  }
  if (S_ISLNK(info.st_mode)) {
    stat_result->dtro_symlink = strdup(ReadSymlink(full_path).c_str());
  }
  stat_result->dtro_parent = strdup(GetParentPath(path).c_str());
  stat_result->dtro_name = strdup(GetFileName(path).c_str());
  XattrList *xattrs = XattrList::CreateFromFile(full_path);
  if (xattrs == NULL) return -1;
  stat_result->dtro_xattrs = xattrs;
  return 0;
}

char *dir_source_get_identifier(struct fs_traversal_context * /* ctx */,
                                const struct kelvo_attr *stat) {
  // Parent "/a" and name "b" give "/a/b", and an empty parent gives "/b". The read faults are
  // looked up under this string.
  const std::string path =
      std::string(stat->dtro_parent) + "/" + stat->dtro_name;
  return strdup(path.c_str());
}

bool dir_source_has_file(struct fs_traversal_context *ctx, const char *ident) {
  return FileExists(FullPath(ctx, ident));
}

// Does not touch the disk, so a missing file shows up when the handle is opened. Later changes to
// the faults do not reach a handle that already exists.
void *dir_source_get_handle(struct fs_traversal_context *ctx,
                            const char *identifier) {
  const DirSourceFaults &faults = State(ctx)->faults;
  DirSourceHandle *handle = new DirSourceHandle;
  handle->path = FullPath(ctx, identifier);
  handle->file = NULL;
  handle->fail_read = faults.read.count(identifier) > 0;
  handle->cut_short = faults.short_read.count(identifier) > 0;
  handle->remaining = 0;
  handle->delay_ms = faults.fault_delay_ms;
  return handle;
}

int dir_source_do_fopen(void *file_ctx, enum fs_open_type op_mode) {
  DirSourceHandle *handle = static_cast<DirSourceHandle *>(file_ctx);
  const char *mode = "r";
  if (op_mode == fs_open_write) mode = "w";
  if (op_mode == fs_open_append) mode = "a";
  handle->file = fopen(handle->path.c_str(), mode);
  if (handle->file == NULL) return -1;
  struct stat info;
  if (fstat(fileno(handle->file), &info) != 0) return -1;
  // Each open starts the count afresh. When cut short, an 11-byte file serves 5 bytes and a 1-byte
  // file none.
  handle->remaining = info.st_size;
  if (handle->cut_short) handle->remaining /= 2;
  return 0;
}

int dir_source_do_fclose(void *file_ctx) {
  DirSourceHandle *handle = static_cast<DirSourceHandle *>(file_ctx);
  if (handle->file == NULL) return 0;
  const int result = fclose(handle->file);
  handle->file = NULL;
  // Buffered writes may fail as late as fclose, so its result has to be passed on.
  return (result == 0) ? 0 : -1;
}

int dir_source_do_fread(void *file_ctx, char *buff, size_t len,
                        size_t *read_len) {
  DirSourceHandle *handle = static_cast<DirSourceHandle *>(file_ctx);
  *read_len = 0;
  // The wait happens once per handle, on the first faulted read, however many reads follow;
  // reopening the handle does not bring it back.
  if ((handle->fail_read || handle->cut_short) && handle->delay_ms > 0) {
    SafeSleepMs(handle->delay_ms);
    handle->delay_ms = 0;
  }
  if (handle->fail_read) {
    errno = EIO;
    return -1;
  }
  // With 5 bytes remaining and a len of 4, successive reads deliver 4, 1 and 0 bytes, each
  // returning 0. The caller sees an ordinary end of file, not an error.
  const size_t wanted =
      std::min(len, static_cast<size_t>(handle->remaining));
  *read_len = fread(buff, 1, wanted, handle->file);
  handle->remaining -= *read_len;
  // Fewer bytes than wanted count as a failure only if the stream reports one; a file that shrank
  // after opening just ends early.
  if (*read_len < wanted && ferror(handle->file)) return -1;
  return 0;
}

int dir_source_do_fwrite(void *file_ctx, const char *buff, size_t len) {
  DirSourceHandle *handle = static_cast<DirSourceHandle *>(file_ctx);
  return (fwrite(buff, 1, len, handle->file) == len) ? 0 : -1;
}

// Closing first also covers a stream left open because fstat failed after a successful fopen.
void dir_source_do_ffree(void *file_ctx) {
  DirSourceHandle *handle = static_cast<DirSourceHandle *>(file_ctx);
  dir_source_do_fclose(handle);
  delete handle;
}

}  // anonymous namespace

struct fs_traversal *dir_source_get_interface() {
  struct fs_traversal *result = new struct fs_traversal;
  memset(result, 0, sizeof(*result));
  result->initialize = dir_source_initialize;
  result->finalize = dir_source_finalize;
  result->list_dir = dir_source_list_dir;
  result->get_stat = dir_source_get_stat;
  result->get_identifier = dir_source_get_identifier;
  result->has_file = dir_source_has_file;
  result->get_handle = dir_source_get_handle;
  result->do_fopen = dir_source_do_fopen;
  result->do_fclose = dir_source_do_fclose;
  result->do_fread = dir_source_do_fread;
  result->do_fwrite = dir_source_do_fwrite;
  result->do_ffree = dir_source_do_ffree;
  return result;
}

// The pointer leads into the context's own state, so it is valid from initialize until finalize.
// Listing and stat consult the settings on each call, reads only through the copy made in
// get_handle.
DirSourceFaults *DirSourceFaultsOf(struct fs_traversal_context *ctx) {
  return &State(ctx)->faults;
}
