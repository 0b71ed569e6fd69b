/*
 * Declares the operations of the POSIX back end as plain functions with C linkage, so that they
 * can be entered in the table that posix_get_interface returns. The operations on the tree and the
 * data store take the traversal context that posix_initialize returns, while the stream operations
 * at the end take an opaque file pointer instead.
 */
#ifndef KELVO_SHRINKWRAP_POSIX_INTERFACE_H_
#define KELVO_SHRINKWRAP_POSIX_INTERFACE_H_

#include <stddef.h>

#include "kelvo/shrinkwrap/fs_traversal_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

struct fs_traversal_context *posix_initialize(const char *repo,
                                              const char *base,
                                              const char *data,
                                              const char *config,
                                              int num_threads);
void posix_finalize(struct fs_traversal_context *ctx);
void posix_archive_provenance(struct fs_traversal_context *src,
                              struct fs_traversal_context *dest);
// There is no return value: the list and its length come back through buf and len.
void posix_list_dir(struct fs_traversal_context *ctx, const char *dir,
                    char ***buf, size_t *len);
int posix_get_stat(struct fs_traversal_context *ctx, const char *path,
                   struct kelvo_attr *stat_result, bool get_hash);
bool posix_is_hash_consistent(struct fs_traversal_context *ctx,
                              const struct kelvo_attr *stat_info);
int posix_set_meta(struct fs_traversal_context *ctx, const char *path,
                   const struct kelvo_attr *stat_info);
char *posix_get_identifier(struct fs_traversal_context *ctx,
                           const struct kelvo_attr *stat);
bool posix_has_file(struct fs_traversal_context *ctx, const char *ident);
int posix_do_link(struct fs_traversal_context *ctx, const char *path,
                  const char *identifier);
int posix_do_unlink(struct fs_traversal_context *ctx, const char *path);
int posix_do_mkdir(struct fs_traversal_context *ctx, const char *path,
                   const struct kelvo_attr *stat_info);
int posix_do_rmdir(struct fs_traversal_context *ctx, const char *path);
// Gets neither a path nor an identifier, so the object has to be determined from the record.
int posix_touch(struct fs_traversal_context *ctx,
                const struct kelvo_attr *stat_info);
void *posix_get_handle(struct fs_traversal_context *ctx,
                       const char *identifier);
int posix_do_symlink(struct fs_traversal_context *ctx, const char *src,
                     const char *dest, const struct kelvo_attr *stat_info);
// The candidates are the inode numbers in the gc_flagged map, which belongs to the private state
// of the context.
int posix_garbage_collector(struct fs_traversal_context *ctx);
int posix_do_fopen(void *file_ctx, enum fs_open_type op_mode);
int posix_do_fclose(void *file_ctx);
// The byte count is reported through read_len, apart from the int result; posix_do_fwrite has no
// such parameter.
int posix_do_fread(void *file_ctx, char *buff, size_t len, size_t *read_len);
int posix_do_fwrite(void *file_ctx, const char *buff, size_t len);
void posix_do_ffree(void *file_ctx);

// A new table of all operations of this back end; the caller owns it.
struct fs_traversal *posix_get_interface();

#ifdef __cplusplus
}
#endif

#endif  // KELVO_SHRINKWRAP_POSIX_INTERFACE_H_
