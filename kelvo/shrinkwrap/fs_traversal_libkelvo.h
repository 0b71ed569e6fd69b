#ifndef KELVO_SHRINKWRAP_FS_TRAVERSAL_LIBKELVO_H_
#define KELVO_SHRINKWRAP_FS_TRAVERSAL_LIBKELVO_H_

/*
 * The export's source back end: a repository attached through the client
 * library, read only. Only the read operations of the table are provided.
 */

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "kelvo/libkelvo.h"
#include "kelvo/shrinkwrap/fs_traversal_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* One file of the repository, from get_handle to do_ffree. */
struct libkelvo_file_handle {
  char *path;
  int fd; /* -1 while no descriptor is open; 0 is a valid descriptor */
  off_t off;
  kelvo_context *ctx;
};

struct fs_traversal_context *libkelvo_initialize(const char *repo,
                                                 const char *base,
                                                 const char *data,
                                                 const char *config,
                                                 int num_threads);
void libkelvo_finalize(struct fs_traversal_context *ctx);
void libkelvo_list_dir(struct fs_traversal_context *ctx, const char *dir,
                       char ***buf, size_t *len);
int libkelvo_get_stat(struct fs_traversal_context *ctx, const char *path,
                      struct kelvo_attr *stat_result, bool get_hash);
char *libkelvo_get_identifier(struct fs_traversal_context *ctx,
                              const struct kelvo_attr *stat);
bool libkelvo_has_file(struct fs_traversal_context *ctx, const char *ident);
void *libkelvo_get_handle(struct fs_traversal_context *ctx,
                          const char *identifier);
int libkelvo_do_fopen(void *file_ctx, enum fs_open_type op_mode);
int libkelvo_do_fclose(void *file_ctx);
int libkelvo_do_fread(void *file_ctx, char *buff, size_t len,
                      size_t *read_len);
int libkelvo_do_fwrite(void *file_ctx, const char *buff, size_t len);
void libkelvo_do_ffree(void *file_ctx);

/* The client library's log messages go here: "(libkelvo) " and the
 * message on standard output. */
void libkelvo_sw_log(const char *msg);

/* A new table with this back end's operations and null in every other slot;
 * the caller owns it (delete). */
struct fs_traversal *libkelvo_get_interface();

#ifdef __cplusplus
}
#endif

#endif  /* KELVO_SHRINKWRAP_FS_TRAVERSAL_LIBKELVO_H_ */
