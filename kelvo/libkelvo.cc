// The exported functions of the client library.

#include "kelvo/libkelvo.h"

#include <errno.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/libkelvo_int.h"
#include "kelvo/options.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/xattr.h"

// On 64-bit x86 Linux the members before the pointers take 88 bytes and the five pointers 40,
// which makes 128. A change of size stops the build instead of shifting what existing callers
// read.
static_assert(sizeof(struct kelvo_attr) == 128,
              "the attribute record's layout is part of the interface");

namespace {

// Process-wide, not per context; the message's source and mask are dropped before the call.
void (*ext_log_fn)(const char *msg) = NULL;

void libkelvo_log_fn(const LogSource /* source */, const int /* mask */,
                     const char *msg) {
  if (ext_log_fn != NULL) ext_log_fn(msg);
}

// Follows every symbolic link of path; -1 with errno set on failure.
int expand_path(LibContext *ctx, const char *path,
                std::string *expanded_path) {
  const int retval = ctx->ExpandPath(path, expanded_path);
  if (retval != 0) {
    errno = -retval;
    return -1;
  }
  return 0;
}

// Follows the links of the parent only: the final name stays as it is.
int expand_ppath(LibContext *ctx, const char *path,
                 std::string *expanded_path) {
  const std::string p_path = GetParentPath(path);
  const std::string fname = GetFileName(path);
  if (p_path.empty()) {
    // A bare name is taken from the root, as the full expansion does.
    *expanded_path = path;
    // "foo" becomes "/foo"; an empty path and one that already starts with a slash stay unchanged.
    if (path[0] != '\0' && path[0] != '/') *expanded_path = "/" + *expanded_path;
    return 0;
  }
  const int retval = expand_path(ctx, p_path.c_str(), expanded_path);
  if (retval != 0) return retval;
  *expanded_path += "/";
  *expanded_path += fname;
  return 0;
}

// -1 with errno for a negative operation result.
int ErrnoResult(const int retval) {
  if (retval < 0) {
    errno = -retval;
    return -1;
  }
  return retval;
}

}  // anonymous namespace

extern "C" {

kelvo_errors kelvo_init_v2(kelvo_option_map *opts) {
  const loader::Failures result = LibGlobals::Initialize(opts);
  if (result != loader::kFailOk) {
    // Initialize asserts that no instance exists, so a failed one has to go before another attempt
    // can be made.
    LibGlobals::CleanupInstance();
    return static_cast<kelvo_errors>(result);
  }
  return LIBKELVO_ERR_OK;
}

void kelvo_fini() { LibGlobals::CleanupInstance(); }

void kelvo_set_log_fn(void (*log_fn)(const char *msg)) {
  ext_log_fn = log_fn;
  if (log_fn == NULL) {
    SetAltLogFunc(NULL);
  } else {
    SetAltLogFunc(libkelvo_log_fn);
  }
}

kelvo_errors kelvo_attach_repo_v2(const char *fqrn, kelvo_option_map *opts,
                                  kelvo_context **ctx) {
  assert(ctx != NULL);
  // This changes the caller's handle: its template manager is replaced by one for fqrn, before
  // Create reads the options.
  opts->SwitchTemplateManager(new DefaultOptionsTemplateManager(fqrn));
  *ctx = LibContext::Create(fqrn, opts);
  assert(*ctx != NULL);
  const loader::Failures result = (*ctx)->mount_point()->boot_status();
  if (result != loader::kFailOk) {
    // The error text belongs to the mount point, which goes with the context, so it is logged
    // before the delete. The caller then gets a null context and has nothing to detach.
    LogKelvo(kLogKelvo, kLogStderr, "Attaching %s failed: %s (%d)", fqrn,
             (*ctx)->mount_point()->boot_error().c_str(), result);
    delete *ctx;
    *ctx = NULL;
  }
  return static_cast<kelvo_errors>(result);
}

void kelvo_detach_repo(kelvo_context *ctx) { delete ctx; }

// Attach leaves opts with the caller while the mount point goes on using it, for example to
// resolve absolute link targets. The context's destructor deletes the manager set here, so the
// caller must not release it afterwards.
void kelvo_adopt_options(kelvo_context *ctx, kelvo_option_map *opts) {
  ctx->set_options_mgr(opts);
}

void kelvo_enable_threaded(kelvo_context *ctx) { ctx->EnableMultiThreaded(); }

// Gives 0 or -1 but, unlike the path operations, sets no errno of its own.
int kelvo_remount(kelvo_context *ctx) {
  assert(ctx != NULL);
  return ctx->Remount();
}

uint64_t kelvo_get_revision(kelvo_context *ctx) {
  assert(ctx != NULL);
  return ctx->GetRevision();
}

char *kelvo_statistics_format(kelvo_context *ctx) {
  assert(ctx != NULL);
  const std::string stats = ctx->mount_point()->statistics()->PrintList(
      perf::Statistics::kPrintHeader);
  char *result = strdup(stats.c_str());
  assert(result != NULL);
  return result;
}

// No expansion is needed here: OpenFollowingLinks resolves the links itself and reuses the entry
// it found on the way.
int kelvo_open(kelvo_context *ctx, const char *path) {
  return ErrnoResult(ctx->OpenFollowingLinks(path));
}

ssize_t kelvo_pread(kelvo_context *ctx, int fd, void *buf, size_t size,
                    off_t off) {
  const int64_t nbytes = ctx->Pread(fd, buf, size, off);
  // ErrnoResult takes an int and would cut a count of 2 GiB or more, so the 64-bit result is
  // handled here.
  if (nbytes < 0) {
    errno = static_cast<int>(-nbytes);
    return -1;
  }
  return nbytes;
}

int kelvo_close(kelvo_context *ctx, int fd) {
  return ErrnoResult(ctx->Close(fd));
}

// Links in the parent are followed, but not the last name, which is the link to be read. The
// target is cut to size - 1 bytes and terminated, so a size of 4 turns "abcdef" into "abc";
// success is 0, not a length.
int kelvo_readlink(kelvo_context *ctx, const char *path, char *buf,
                   size_t size) {
  std::string lpath;
  if (expand_ppath(ctx, path, &lpath) < 0) return -1;
  return ErrnoResult(ctx->Readlink(lpath.c_str(), buf, size));
}

int kelvo_stat(kelvo_context *ctx, const char *path, struct stat *st) {
  std::string lpath;
  if (expand_path(ctx, path, &lpath) < 0) return -1;
  return ErrnoResult(ctx->GetAttr(lpath.c_str(), st));
}

// Differs from kelvo_stat in the last name: a link there is described itself, not its target.
int kelvo_lstat(kelvo_context *ctx, const char *path, struct stat *st) {
  std::string ppath;
  if (expand_ppath(ctx, path, &ppath) < 0) return -1;
  return ErrnoResult(ctx->GetAttr(ppath.c_str(), st));
}

int kelvo_stat_attr(kelvo_context *ctx, const char *path,
                    struct kelvo_attr *attr) {
  std::string ppath;
  if (expand_ppath(ctx, path, &ppath) < 0) return -1;
  return ErrnoResult(ctx->GetExtAttr(ppath.c_str(), attr));
}

int kelvo_listdir(kelvo_context *ctx, const char *path, char ***buf,
                  size_t *buflen) {
  std::string lpath;
  if (expand_path(ctx, path, &lpath) < 0) return -1;
  // The count is not handed out; the caller reads up to the closing null. The list starts with "."
  // and, except for the root, "..".
  size_t listlen = 0;
  return ErrnoResult(ctx->ListDirectory(lpath.c_str(), buf, &listlen, buflen,
                                        true));
}

int kelvo_listdir_contents(kelvo_context *ctx, const char *path, char ***buf,
                           size_t *listlen, size_t *buflen) {
  std::string lpath;
  if (expand_path(ctx, path, &lpath) < 0) return -1;
  return ErrnoResult(ctx->ListDirectory(lpath.c_str(), buf, listlen, buflen,
                                        false));
}

// The array holds records, not string pointers, so kelvo_list_free does not fit. Every name is a
// separate heap copy that the caller frees besides the array.
int kelvo_listdir_stat(kelvo_context *ctx, const char *path,
                       kelvo_stat_t **buf, size_t *listlen, size_t *buflen) {
  std::string lpath;
  if (expand_path(ctx, path, &lpath) < 0) return -1;
  return ErrnoResult(
      ctx->ListDirectoryStat(lpath.c_str(), buf, listlen, buflen));
}

int kelvo_stat_nc(kelvo_context *ctx, const char *path,
                  struct kelvo_nc_attr *nc_attr) {
  std::string lpath;
  if (expand_path(ctx, path, &lpath) < 0) return -1;
  return ErrnoResult(ctx->GetNestedCatalogAttr(lpath.c_str(), nc_attr));
}

int kelvo_list_nc(kelvo_context *ctx, const char *path, char ***buf,
                  size_t *buflen) {
  std::string lpath;
  if (expand_path(ctx, path, &lpath) < 0) return -1;
  return ErrnoResult(ctx->ListNestedCatalogs(lpath.c_str(), buf, buflen));
}

// The zeroed memory leaves the pointers null, so a record that was never filled can still be
// released.
struct kelvo_attr *kelvo_attr_init() {
  struct kelvo_attr *attr =
      static_cast<struct kelvo_attr *>(calloc(1, sizeof(struct kelvo_attr)));
  assert(attr != NULL);
  attr->version = 1;
  attr->size = sizeof(struct kelvo_attr);
  return attr;
}

void kelvo_attr_free(struct kelvo_attr *attr) {
  if (attr == NULL) return;
  free(attr->dtro_checksum);
  free(attr->dtro_symlink);
  free(attr->dtro_name);
  free(attr->dtro_parent);
  // The list was made with new and is kept behind a void pointer, so delete needs its real type
  // back; the strings come from strdup and go through free.
  delete static_cast<XattrList *>(attr->dtro_xattrs);
  free(attr);
}

struct kelvo_nc_attr *kelvo_nc_attr_init() {
  struct kelvo_nc_attr *nc_attr = static_cast<struct kelvo_nc_attr *>(
      calloc(1, sizeof(struct kelvo_nc_attr)));
  assert(nc_attr != NULL);
  return nc_attr;
}

void kelvo_nc_attr_free(struct kelvo_nc_attr *nc_attr) {
  if (nc_attr == NULL) return;
  free(nc_attr->mountpoint);
  free(nc_attr->hash);
  free(nc_attr);
}

void kelvo_list_free(char **buf) {
  if (buf == NULL) return;
  // The closing null alone marks the end, so the list must come back as it was handed out.
  for (char **entry = buf; *entry != NULL; ++entry) free(*entry);
  free(buf);
}

}  // extern "C"
