/*
 * Queues invalidation requests from any number of callers and works them off one by one on a
 * single thread. InvalidateInodes and InvalidateDentry put commands into channel_; after Spawn,
 * MainInvalidator takes them out, and DoInvalidateInodes marks the request's handle as done. An
 * inode request covers all inodes in the inode tracker as well as the entries in the dentry
 * tracker, while a dentry request covers one name. The destructor sets terminated_ to shorten
 * running work and then joins the thread.
 */
#include "kelvo/fuse_evict.h"

#include <inttypes.h>

#include <cassert>
#include <cstring>
#include <vector>

#include "kelvo/fuse_notify.h"
#include "kelvo/glue_buffer.h"
#include "kelvo/mountpoint.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/smalloc.h"

// The header only declares these constants; before C++17, uses that need their address also
// require a definition here.
const unsigned FuseInvalidator::kTimeoutSafetyMarginSec;
const unsigned FuseInvalidator::kCheckTimeoutFreqMs;
const unsigned FuseInvalidator::kCheckTimeoutFreqOps;
bool FuseInvalidator::g_fuse_notify_invalidation_ = true;

// A non-zero timeout gets the margin on top: 5 becomes 6 seconds. Zero stays zero, so that such a
// request does not wait at all when there is no kernel to notify.
FuseInvalidator::Handle::Handle(unsigned timeout_s)
    : timeout_s_((timeout_s == 0) ? 0 : (timeout_s + kTimeoutSafetyMarginSec)) {
  status_ = static_cast<atomic_int32 *>(smalloc(sizeof(atomic_int32)));
  atomic_init32(status_);
}

FuseInvalidator::Handle::~Handle() { free(status_); }

void FuseInvalidator::Handle::WaitFor() {
  while (!IsDone()) SafeSleepMs(kCheckTimeoutFreqMs);
}


//------------------------------------------------------------------------------


FuseInvalidator::FuseInvalidator(MountPoint *mount_point,
                                 void **fuse_channel_or_session,
                                 bool fuse_notify_invalidation)
    : mount_point_(mount_point),
      inode_tracker_(mount_point->inode_tracker()),
      dentry_tracker_(mount_point->dentry_tracker()),
      fuse_channel_or_session_(fuse_channel_or_session),
      spawned_(false),
      evict_list_(new BigVector<uint64_t>(16)),
      warned_no_dentry_support_(false) {
  // Static, hence shared by all instances: the one constructed last decides for the others too.
  g_fuse_notify_invalidation_ = fuse_notify_invalidation;
  atomic_init32(&terminated_);
}

FuseInvalidator::FuseInvalidator(glue::InodeTracker *inode_tracker,
                                 glue::DentryTracker *dentry_tracker,
                                 void **fuse_channel_or_session,
                                 bool fuse_notify_invalidation)
    : mount_point_(NULL),
      inode_tracker_(inode_tracker),
      dentry_tracker_(dentry_tracker),
      fuse_channel_or_session_(fuse_channel_or_session),
      spawned_(false),
      evict_list_(new BigVector<uint64_t>(16)),
      warned_no_dentry_support_(false) {
  g_fuse_notify_invalidation_ = fuse_notify_invalidation;
  atomic_init32(&terminated_);
}

FuseInvalidator::~FuseInvalidator() {
  // Set before the quit command is queued, so a long inode request ahead of it stops at its next
  // check instead of delaying the join.
  atomic_cas32(&terminated_, 0, 1);
  if (spawned_) {
    channel_.PushBack(new QuitCommand());
    pthread_join(thread_invalidator_, NULL);
  }
  // Only after the join, since the thread fills and replaces the list.
  delete evict_list_;
  // Requests still queued are dropped unprocessed.
  std::vector<Command *> *queued = channel_.StartEnqueueing();
  for (size_t i = 0; i < queued->size(); ++i) delete (*queued)[i];
  queued->clear();
  channel_.AbortEnqueueing();
}

void FuseInvalidator::Spawn() {
  int retval =
      pthread_create(&thread_invalidator_, NULL, MainInvalidator, this);
  assert(retval == 0);
  (void)retval;
  spawned_ = true;
}

// The handle stays with the caller and must live until it is done. Call Reset before using it
// again, or IsDone still reports the previous request.
void FuseInvalidator::InvalidateInodes(Handle *handle) {
  assert(handle != NULL);
  InvalInodesCommand *command = new InvalInodesCommand();
  command->handle = handle;
  channel_.PushBack(command);
}

// Searches the queue and appends within one enqueueing step, so that two callers cannot both miss
// each other's request. A request the thread has already taken out is not found and the name is
// queued again. Both ways out must finish the step, by abort or by commit.
void FuseInvalidator::InvalidateDentry(uint64_t parent_ino,
                                       const NameString &name) {
  std::vector<Command *> *items = channel_.StartEnqueueing();
  for (size_t i = 0; i < items->size(); ++i) {
    InvalDentryCommand *queued = dynamic_cast<InvalDentryCommand *>((*items)[i]);
    if (queued == NULL) continue;
    if (queued->parent_ino == parent_ino && queued->name == name) {
      channel_.AbortEnqueueing();
      return;
    }
  }
  InvalDentryCommand *command = new InvalDentryCommand();
  command->parent_ino = parent_ino;
  command->name = name;
  items->push_back(command);
  channel_.CommitEnqueueing();
}

// Owns each command it takes out and deletes it on every branch. Commands queued before the quit
// command are still handled.
void *FuseInvalidator::MainInvalidator(void *data) {
  FuseInvalidator *invalidator = static_cast<FuseInvalidator *>(data);
  while (true) {
    Command *command = invalidator->channel_.PopFront();

    if (dynamic_cast<QuitCommand *>(command) != NULL) {
      delete command;
      break;
    }

    InvalDentryCommand *inval_dentry_command =
        dynamic_cast<InvalDentryCommand *>(command);
    if (inval_dentry_command != NULL) {
      if (invalidator->fuse_channel_or_session_ == NULL) {
        if (!invalidator->warned_no_dentry_support_) {
          LogKelvo(kLogKelvo, kLogSyslogWarn,
                   "missing fuse support for dentry invalidation (%" PRIu64
                   "/%s)",
                   inval_dentry_command->parent_ino,
                   inval_dentry_command->name.ToString().c_str());
          // Only this thread uses the flag, so it needs no lock.
          invalidator->warned_no_dentry_support_ = true;
        }
      } else {
        fuse_lowlevel_notify_inval_entry(
            *invalidator->fuse_channel_or_session_,
            inval_dentry_command->parent_ino,
            inval_dentry_command->name.GetChars(),
            inval_dentry_command->name.GetLength());
      }
      delete command;
      continue;
    }

    InvalInodesCommand *inval_inodes_command =
        dynamic_cast<InvalInodesCommand *>(command);
    assert(inval_inodes_command);
    Handle *handle = inval_inodes_command->handle;
    // The handle was copied out first, as the command is gone before the work starts.
    delete command;
    invalidator->DoInvalidateInodes(handle);
  }
  return NULL;
}

// Runs on the invalidator thread. Without a channel, or with notification switched off, it sleeps
// until the deadline and leaves the trackers alone; termination ends the sleep early and still
// marks the handle done.
void FuseInvalidator::DoInvalidateInodes(Handle *handle) {
  const uint64_t deadline = platform_monotonic_time() + handle->timeout_s_;

  if ((fuse_channel_or_session_ == NULL) || !g_fuse_notify_invalidation_) {
    // Nothing to tell the kernel: let its caches time out instead.
    while (platform_monotonic_time() < deadline) {
      SafeSleepMs(kCheckTimeoutFreqMs);
      if (IsTerminated()) break;
    }
    handle->SetDone();
    return;
  }

  // The inodes are copied under the lock and the kernel is notified after it is released, so other
  // users of the tracker wait only for the copying.
  inode_tracker_->Lock();
  glue::InodeTracker::Cursor cursor = inode_tracker_->BeginEnumerate();
  uint64_t inode;
  while (inode_tracker_->NextInode(&cursor, &inode))
    evict_list_->PushBack(inode);
  inode_tracker_->EndEnumerate(&cursor);
  inode_tracker_->Unlock();

  unsigned num_ops = 0;
  for (size_t i = 0; i < evict_list_->size(); ++i) {
    fuse_lowlevel_notify_inval_inode(*fuse_channel_or_session_,
                                     evict_list_->At(i), 0, 0);
    // Clock and termination flag are read once per 256 calls to keep the loop cheap. With timeout
    // 0 and 300 inodes, the first check ends the loop after 256.
    if ((++num_ops % kCheckTimeoutFreqOps) == 0) {
      if (platform_monotonic_time() >= deadline) break;
      if (IsTerminated()) break;
    }
  }

  // The entries leave the live tracker in one step and are invalidated
  // from the copy, so that lookups are not held up meanwhile.
  dentry_tracker_->Prune();
  glue::DentryTracker *dentries_copy = dentry_tracker_->Move();
  glue::DentryTracker::Cursor dentry_cursor = dentries_copy->BeginEnumerate();
  uint64_t parent_ino;
  NameString name;
  num_ops = 0;
  while (dentries_copy->NextEntry(&dentry_cursor, &parent_ino, &name)) {
    fuse_lowlevel_notify_inval_entry(*fuse_channel_or_session_, parent_ino,
                                     name.GetChars(), name.GetLength());
    if ((++num_ops % kCheckTimeoutFreqOps) == 0) {
      if (IsTerminated()) break;
    }
  }
  dentries_copy->EndEnumerate(&dentry_cursor);
  delete dentries_copy;

  // The requester may destroy the handle from here on, so nothing below may use it.
  handle->SetDone();
  // A fresh list frees the memory and keeps the next request from repeating these inodes.
  delete evict_list_;
  evict_list_ = new BigVector<uint64_t>(16);
}
