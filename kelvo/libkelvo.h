/*
 * The client library: attach a repository and stat, list, open and read its
 * files without mounting it.  Plain C interface; everything the library hands
 * out is allocated by it and released by the caller with the matching release
 * function (kelvo_attr_free, kelvo_nc_attr_free, kelvo_list_free,
 * kelvo_options_free, free for statistics texts and stat lists).
 *
 * Path operations return 0 (or a handle or byte count) on success and -1 with
 * errno set on failure.  Initialisation and attach return kelvo_errors.
 */
#ifndef KELVO_LIBKELVO_H_
#define KELVO_LIBKELVO_H_

#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#ifdef __cplusplus
class LibContext;
class SimpleOptionsParser;
typedef LibContext kelvo_context;
typedef SimpleOptionsParser kelvo_option_map;
#else
/* Opaque handles: an attached repository and a set of KELVO_ options. */
typedef struct LibContext kelvo_context;
typedef struct SimpleOptionsParser kelvo_option_map;
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Results of initialisation and attach. */
typedef enum {
  LIBKELVO_ERR_OK = 0,
  LIBKELVO_ERR_UNKNOWN = 1,
  LIBKELVO_ERR_OPTIONS = 2,
  LIBKELVO_ERR_PERMISSION = 3,
  LIBKELVO_ERR_MOUNT = 4,
  LIBKELVO_ERR_LOADER_TALK = 5,
  LIBKELVO_ERR_FUSE_LOOP = 6,
  LIBKELVO_ERR_LOAD_LIBRARY = 7,
  LIBKELVO_ERR_INCOMPATIBLE_VERSIONS = 8,
  LIBKELVO_ERR_CACHE_DIR = 9,
  LIBKELVO_ERR_PEERS = 10,
  LIBKELVO_ERR_NFS_MAPS = 11,
  LIBKELVO_ERR_QUOTA = 12,
  LIBKELVO_ERR_MONITOR = 13,
  LIBKELVO_ERR_TALK = 14,
  LIBKELVO_ERR_SIGNATURE = 15,
  LIBKELVO_ERR_CATALOG = 16,
  LIBKELVO_ERR_MAINTENANCE_MODE = 17,
  LIBKELVO_ERR_SAVE_STATE = 18,
  LIBKELVO_ERR_RESTORE_STATE = 19,
  LIBKELVO_ERR_OTHER_MOUNT = 20,
  LIBKELVO_ERR_DOUBLE_MOUNT = 21,
  LIBKELVO_ERR_HISTORY = 22,
  LIBKELVO_ERR_WPAD = 23,
  LIBKELVO_ERR_LOCK_WORKSPACE = 24,
  LIBKELVO_ERR_REVISION_BLACKLISTED = 25
} kelvo_errors;

/* File attributes; made by kelvo_attr_init, filled by kelvo_stat_attr. */
struct kelvo_attr {
  unsigned int version; /* 1 */
  uint64_t size;        /* size of this record in bytes */
  dev_t st_dev;
  ino_t st_ino;
  mode_t st_mode;
  nlink_t st_nlink;
  uid_t st_uid;
  gid_t st_gid;
  dev_t st_rdev;
  off_t st_size;
  time_t mtime;
  /* 0 for non-regular files, 1 for unchunked files, else the chunk count */
  int dtro_nchunks;
  /* 1 when dtro_checksum was computed from the chunk list */
  int dtro_is_hash_artificial;
  char *dtro_checksum;
  char *dtro_symlink;
  char *dtro_parent;
  char *dtro_name;
  void *dtro_xattrs; /* an XattrList or NULL */
};

/* Attributes of the nested catalog that serves a path. */
struct kelvo_nc_attr {
  char *mountpoint; /* empty for the root catalog */
  char *hash;
  uint64_t size; /* 0 for the root catalog */
  /* each counter covers the catalog and its subtree */
  uint64_t ctr_regular;
  uint64_t ctr_symlink;
  uint64_t ctr_special;
  uint64_t ctr_dir;
  uint64_t ctr_nested;
  uint64_t ctr_chunked;
  uint64_t ctr_chunks;
  uint64_t ctr_file_size;
  uint64_t ctr_chunked_size;
  uint64_t ctr_xattr;
  uint64_t ctr_external;
  uint64_t ctr_external_file_size;
};

/* One element of kelvo_listdir_stat. */
typedef struct {
  char *name;
  struct stat info;
} kelvo_stat_t;

/* Process-wide state. */
kelvo_errors kelvo_init_v2(kelvo_option_map *opts);
int kelvo_init(const char *options);
void kelvo_fini(void);
void kelvo_set_log_fn(void (*log_fn)(const char *msg));

/* Repositories. */
kelvo_errors kelvo_attach_repo_v2(const char *fqrn, kelvo_option_map *opts,
                                  kelvo_context **ctx);
kelvo_context *kelvo_attach_repo(const char *options);
void kelvo_detach_repo(kelvo_context *ctx);
void kelvo_adopt_options(kelvo_context *ctx, kelvo_option_map *opts);
void kelvo_enable_threaded(kelvo_context *ctx);
int kelvo_remount(kelvo_context *ctx);
uint64_t kelvo_get_revision(kelvo_context *ctx);
char *kelvo_statistics_format(kelvo_context *ctx);

/* Records and lists. */
struct kelvo_attr *kelvo_attr_init(void);
void kelvo_attr_free(struct kelvo_attr *attr);
struct kelvo_nc_attr *kelvo_nc_attr_init(void);
void kelvo_nc_attr_free(struct kelvo_nc_attr *nc_attr);
void kelvo_list_free(char **buf);

/* Path operations. */
int kelvo_open(kelvo_context *ctx, const char *path);
ssize_t kelvo_pread(kelvo_context *ctx, int fd, void *buf, size_t size,
                    off_t off);
int kelvo_close(kelvo_context *ctx, int fd);
int kelvo_readlink(kelvo_context *ctx, const char *path, char *buf,
                   size_t size);
int kelvo_stat(kelvo_context *ctx, const char *path, struct stat *st);
int kelvo_lstat(kelvo_context *ctx, const char *path, struct stat *st);
int kelvo_stat_attr(kelvo_context *ctx, const char *path,
                    struct kelvo_attr *attr);
int kelvo_listdir(kelvo_context *ctx, const char *path, char ***buf,
                  size_t *buflen);
int kelvo_listdir_contents(kelvo_context *ctx, const char *path, char ***buf,
                           size_t *listlen, size_t *buflen);
int kelvo_listdir_stat(kelvo_context *ctx, const char *path,
                       kelvo_stat_t **buf, size_t *listlen, size_t *buflen);
int kelvo_stat_nc(kelvo_context *ctx, const char *path,
                  struct kelvo_nc_attr *nc_attr);
int kelvo_list_nc(kelvo_context *ctx, const char *path, char ***buf,
                  size_t *buflen);

/* Options handles. */
kelvo_option_map *kelvo_options_init(void);
kelvo_option_map *kelvo_options_init_v2(int taint_environ);
kelvo_option_map *kelvo_options_init_legacy(const char *legacy_options);
kelvo_option_map *kelvo_options_clone(kelvo_option_map *opts);
kelvo_option_map *kelvo_options_clone_legacy(kelvo_option_map *opts,
                                             const char *legacy_options);
void kelvo_options_fini(kelvo_option_map *opts);
void kelvo_options_free(char *value);
char *kelvo_options_dump(kelvo_option_map *opts);
char *kelvo_options_get(kelvo_option_map *opts, const char *key);
void kelvo_options_set(kelvo_option_map *opts, const char *key,
                       const char *value);
void kelvo_options_unset(kelvo_option_map *opts, const char *key);
int kelvo_options_parse(kelvo_option_map *opts, const char *path);
void kelvo_options_parse_default(kelvo_option_map *opts, const char *fqrn);

#ifdef __cplusplus
}
#endif

#endif /* KELVO_LIBKELVO_H_ */
