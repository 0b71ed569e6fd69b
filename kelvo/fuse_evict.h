#ifndef KELVO_FUSE_EVICT_H_
#define KELVO_FUSE_EVICT_H_

// Makes the kernel forget the inodes and negative entries it cached from a
// mount, on a thread of its own and within a time budget.

#include <pthread.h>
#include <stdint.h>

#include "kelvo/bigvector.h"
#include "kelvo/shortstring.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/single_copy.h"

class MountPoint;
namespace glue {
class InodeTracker;
class DentryTracker;
}  // namespace glue

class FuseInvalidator : SingleCopy {
  friend class T_FuseInvalidator;

 public:
  // Waited on by the requester of an inode invalidation.
  class Handle : SingleCopy {
    friend class FuseInvalidator;

   public:
    explicit Handle(unsigned timeout_s);
    ~Handle();
    bool IsDone() const { return atomic_read32(status_) == 1; }
    // Sleeps in steps of 100 ms until done.
    void WaitFor();
    void Reset() { atomic_write32(status_, 0); }

   private:
    void SetDone() { atomic_cas32(status_, 0, 1); }

    unsigned timeout_s_;
    atomic_int32 *status_;
  };

  static const unsigned kTimeoutSafetyMarginSec = 1;
  static const unsigned kCheckTimeoutFreqMs = 100;
  static const unsigned kCheckTimeoutFreqOps = 256;

  // Takes the trackers of the mount point.
  FuseInvalidator(MountPoint *mount_point, void **fuse_channel_or_session,
                  bool fuse_notify_invalidation);
  // fuse_channel_or_session: where the FUSE channel or session pointer is
  // (or will be) stored; null when there is no kernel connection.
  FuseInvalidator(glue::InodeTracker *inode_tracker,
                  glue::DentryTracker *dentry_tracker,
                  void **fuse_channel_or_session,
                  bool fuse_notify_invalidation);
  ~FuseInvalidator();

  void Spawn();
  void InvalidateInodes(Handle *handle);
  // Not queued again while an identical request waits.
  void InvalidateDentry(uint64_t parent_ino, const NameString &name);

  static bool HasFuseNotifyInval() { return g_fuse_notify_invalidation_; }

 private:
  struct Command {
    virtual ~Command() {}
  };
  struct QuitCommand : public Command {};
  struct InvalInodesCommand : public Command {
    InvalInodesCommand() : handle(NULL) {}
    Handle *handle;
  };
  struct InvalDentryCommand : public Command {
    InvalDentryCommand() : parent_ino(0) {}
    uint64_t parent_ino;
    NameString name;
  };

  static bool g_fuse_notify_invalidation_;
  static void *MainInvalidator(void *data);

  void DoInvalidateInodes(Handle *handle);
  bool IsTerminated() { return atomic_read32(&terminated_) == 1; }

  MountPoint *mount_point_;
  glue::InodeTracker *inode_tracker_;
  glue::DentryTracker *dentry_tracker_;
  void **fuse_channel_or_session_;
  bool spawned_;
  Channel<Command> channel_;
  pthread_t thread_invalidator_;
  atomic_int32 terminated_;
  BigVector<uint64_t> *evict_list_;
  bool warned_no_dentry_support_;
};

#endif  // KELVO_FUSE_EVICT_H_
