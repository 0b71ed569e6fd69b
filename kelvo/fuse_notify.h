#ifndef KELVO_FUSE_NOTIFY_H_
#define KELVO_FUSE_NOTIFY_H_

// The kernel-cache notification calls of the FUSE low-level interface. Our
// programs do not link FUSE: these stand-ins count their calls and fail.

#include <stdint.h>
#include <sys/types.h>

#include <cstddef>

typedef uint64_t fuse_ino_t;

extern uint32_t fuse_lowlevel_notify_inval_inode_cnt;
extern uint32_t fuse_lowlevel_notify_inval_entry_cnt;

int fuse_lowlevel_notify_inval_inode(void *channel_or_session, fuse_ino_t ino,
                                     off_t off, off_t len);
int fuse_lowlevel_notify_inval_entry(void *channel_or_session,
                                     fuse_ino_t parent, const char *name,
                                     size_t namelen);

#endif  // KELVO_FUSE_NOTIFY_H_
