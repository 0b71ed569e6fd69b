#include "kelvo/shrinkwrap/fs_traversal_libkelvo.h"

#include <errno.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace {

// The client library version this back end was written against; recorded
// in the provenance of every export.
const unsigned kLibraryMajor = 2;
const unsigned kLibraryMinor = 13;
const unsigned kLibraryRevision = 31;

libkelvo_file_handle *FileHandle(void *file_ctx) {
  return static_cast<libkelvo_file_handle *>(file_ctx);
}

kelvo_context *KelvoContext(struct fs_traversal_context *ctx) {
  return static_cast<kelvo_context *>(ctx->ctx);
}

void FreeContext(struct fs_traversal_context *ctx) {
  free(ctx->repo);
  free(ctx->base);
  free(ctx->data);
  free(ctx->config);
  free(ctx->lib_version);
  delete ctx;
}

// Whether the handle holds a value for key.
bool HasOption(kelvo_option_map *opts, const char *key) {
  char *value = kelvo_options_get(opts, key);
  if (value == NULL) return false;
  kelvo_options_free(value);
  return true;
}

// A failed set-up step: the options handle and the context go.
struct fs_traversal_context *InitFailed(struct fs_traversal_context *ctx,
                                        kelvo_option_map *opts) {
  kelvo_options_fini(opts);
  FreeContext(ctx);
  return NULL;
}

}  // anonymous namespace

struct fs_traversal_context *libkelvo_initialize(const char *repo,
                                                 const char *base,
                                                 const char *data,
                                                 const char *config,
                                                 int /*num_threads*/) {
  if (repo == NULL || repo[0] == '\0') {
    LogKelvo(kLogKelvo, kLogStderr, "Repository name must be specified");
    return NULL;
  }

  struct fs_traversal_context *result = new struct fs_traversal_context();
  result->version = 1;
  result->size = sizeof(*result);
  result->repo = strdup(repo);
  result->lib_version =
      strdup((StringifyUint(kLibraryMajor) + "." +
              StringifyUint(kLibraryMinor) + ":" +
              StringifyUint(kLibraryRevision)).c_str());

  // Exported to the environment as well, as a mounted client would see them.
  kelvo_option_map *opts = kelvo_options_init_v2(1);

  const std::string config_list =
      (config != NULL) ? std::string(config) : std::string(repo) + ".config";
  result->config = strdup(config_list.c_str());
  const std::vector<std::string> config_files = SplitString(config_list, ':');
  for (unsigned i = 0; i < config_files.size(); ++i) {
    if (kelvo_options_parse(opts, config_files[i].c_str()) != 0) {
      LogKelvo(kLogKelvo, kLogStderr,
               "KELVO Options failed to parse from : %s",
               config_files[i].c_str());
      return InitFailed(result, opts);
    }
  }

  kelvo_options_set(opts, "KELVO_REPOSITORY_NAME", repo);
  if (base != NULL && !HasOption(opts, "KELVO_MOUNT_DIR")) {
    kelvo_options_set(opts, "KELVO_MOUNT_DIR", base);
    result->base = strdup(base);
  }
  if (data != NULL && !HasOption(opts, "KELVO_CACHE_BASE") &&
      !HasOption(opts, "KELVO_CACHE_DIR")) {
    kelvo_options_set(opts, "KELVO_CACHE_BASE", data);
    result->data = strdup(data);
  }

  if (kelvo_init_v2(opts) != LIBKELVO_ERR_OK) {
    LogKelvo(kLogKelvo, kLogStderr, "KELVO Initialization failed : %s", repo);
    return InitFailed(result, opts);
  }
  kelvo_set_log_fn(libkelvo_sw_log);

  kelvo_context *kelvo_ctx = NULL;
  if (kelvo_attach_repo_v2(repo, opts, &kelvo_ctx) != LIBKELVO_ERR_OK) {
    LogKelvo(kLogKelvo, kLogStderr, "KELVO Attach to %s failed", repo);
    kelvo_fini();
    return InitFailed(result, opts);
  }
  // The copy workers read through the one context at the same time.
  kelvo_enable_threaded(kelvo_ctx);
  result->ctx = kelvo_ctx;
  kelvo_adopt_options(kelvo_ctx, opts);
  return result;
}

void libkelvo_finalize(struct fs_traversal_context *ctx) {
  kelvo_detach_repo(KelvoContext(ctx));
  kelvo_fini();
  FreeContext(ctx);
}

void libkelvo_list_dir(struct fs_traversal_context *ctx, const char *dir,
                       char ***buf, size_t *len) {
  // Asking for the directory's catalog first has the catalog that holds it
  // loaded before it is listed.
  struct kelvo_nc_attr *nc_attr = kelvo_nc_attr_init();
  kelvo_stat_nc(KelvoContext(ctx), dir, nc_attr);
  kelvo_nc_attr_free(nc_attr);

  *buf = NULL;
  *len = 0;
  size_t capacity = 0;
  if (kelvo_listdir_contents(KelvoContext(ctx), dir, buf, len, &capacity) !=
      0) {
    // Hand out no list at all, so that the caller can tell a directory that
    // could not be listed from an empty one.
    const int saved_errno = errno;
    kelvo_list_free(*buf);
    *buf = NULL;
    *len = 0;
    errno = saved_errno;
  }
}

int libkelvo_get_stat(struct fs_traversal_context *ctx, const char *path,
                      struct kelvo_attr *stat_result, bool /*get_hash*/) {
  // The library always fills in the content hash of a regular file.
  return kelvo_stat_attr(KelvoContext(ctx), path, stat_result);
}

char *libkelvo_get_identifier(struct fs_traversal_context * /*ctx*/,
                              const struct kelvo_attr *stat) {
  const std::string identifier =
      std::string(stat->dtro_parent) + "/" + stat->dtro_name;
  return strdup(identifier.c_str());
}

bool libkelvo_has_file(struct fs_traversal_context *ctx, const char *ident) {
  struct kelvo_attr *attr = kelvo_attr_init();
  const int retval = kelvo_stat_attr(KelvoContext(ctx), ident, attr);
  kelvo_attr_free(attr);
  return retval == 0;
}

void *libkelvo_get_handle(struct fs_traversal_context *ctx,
                          const char *identifier) {
  libkelvo_file_handle *handle = new libkelvo_file_handle();
  handle->path = strdup(identifier);
  handle->fd = -1;
  handle->off = 0;
  handle->ctx = KelvoContext(ctx);
  return handle;
}

int libkelvo_do_fopen(void *file_ctx, enum fs_open_type /*op_mode*/) {
  // The repository is read-only: every mode opens for reading.
  libkelvo_file_handle *handle = FileHandle(file_ctx);
  handle->fd = kelvo_open(handle->ctx, handle->path);
  return (handle->fd == -1) ? -1 : 0;
}

int libkelvo_do_fclose(void *file_ctx) {
  libkelvo_file_handle *handle = FileHandle(file_ctx);
  if (kelvo_close(handle->ctx, handle->fd) != 0) return -1;
  handle->fd = -1;
  return 0;
}

int libkelvo_do_fread(void *file_ctx, char *buff, size_t len,
                      size_t *read_len) {
  libkelvo_file_handle *handle = FileHandle(file_ctx);
  const ssize_t nbytes =
      kelvo_pread(handle->ctx, handle->fd, buff, len, handle->off);
  if (nbytes < 0) return -1;
  *read_len = static_cast<size_t>(nbytes);
  handle->off += nbytes;
  return 0;
}

int libkelvo_do_fwrite(void * /*file_ctx*/, const char * /*buff*/,
                       size_t /*len*/) {
  errno = EROFS;
  return -1;
}

void libkelvo_do_ffree(void *file_ctx) {
  libkelvo_file_handle *handle = FileHandle(file_ctx);
  if (handle->fd >= 0) libkelvo_do_fclose(handle);
  free(handle->path);
  delete handle;
}

void libkelvo_sw_log(const char *msg) { printf("(libkelvo) %s\n", msg); }

struct fs_traversal *libkelvo_get_interface() {
  // Value-initialised: every operation not named here stays null.
  struct fs_traversal *result = new struct fs_traversal();
  result->initialize = libkelvo_initialize;
  result->finalize = libkelvo_finalize;
  result->list_dir = libkelvo_list_dir;
  result->get_stat = libkelvo_get_stat;
  result->get_identifier = libkelvo_get_identifier;
  result->has_file = libkelvo_has_file;
  result->get_handle = libkelvo_get_handle;
  result->do_fopen = libkelvo_do_fopen;
  result->do_fclose = libkelvo_do_fclose;
  result->do_fread = libkelvo_do_fread;
  result->do_fwrite = libkelvo_do_fwrite;
  result->do_ffree = libkelvo_do_ffree;
  return result;
}
