/*
 * Replaces both kernel notifications by atomic counting: a call ignores its arguments, adds one to
 * its own global counter and returns -1, a result the invalidator does not examine.
 */
#include "kelvo/fuse_notify.h"

#include "kelvo/util/atomic.h"

uint32_t fuse_lowlevel_notify_inval_inode_cnt = 0;
uint32_t fuse_lowlevel_notify_inval_entry_cnt = 0;

// The invalidator thread calls these while tests read the counters.
int fuse_lowlevel_notify_inval_inode(void *, fuse_ino_t, off_t, off_t) {
  __sync_fetch_and_add(&fuse_lowlevel_notify_inval_inode_cnt, 1);
  return -1;
}

int fuse_lowlevel_notify_inval_entry(void *, fuse_ino_t, const char *,
                                     size_t) {
  __sync_fetch_and_add(&fuse_lowlevel_notify_inval_entry_cnt, 1);
  return -1;
}
