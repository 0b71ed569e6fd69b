/*
 * Checks how FuseInvalidator answers eviction requests, read off two process-wide counters of
 * kernel notifications and the state of a request's Handle. A typical test fills the inode and
 * dentry trackers, queues a request and polls its handle until the worker thread has answered; the
 * counters are read after that. The fixture also writes to the invalidator's termination flag and
 * channel pointer, which lets the tests reach early exit and the case of no channel without a
 * mounted file system.
 */
#include <gtest/gtest.h>

#include "kelvo/fuse_evict.h"
#include "kelvo/fuse_notify.h"
#include "kelvo/glue_buffer.h"
#include "kelvo/shortstring.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/wait.h"

namespace {

// A hung invalidator fails the test instead of blocking the run.
bool WaitDone(const FuseInvalidator::Handle &handle) {
  return test_wait::WaitUntil([&handle] { return handle.IsDone(); });
}

}  // anonymous namespace

class T_FuseInvalidator : public ::testing::Test {
 protected:
  virtual void SetUp() {
    // The counters are process-wide; each test counts from zero.
    fuse_lowlevel_notify_inval_inode_cnt = 0;
    fuse_lowlevel_notify_inval_entry_cnt = 0;
    invalidator_ =
        new FuseInvalidator(&inode_tracker_, &dentry_tracker_, NULL, true);
    invalidator_->Spawn();
  }

  // The invalidator was given pointers to the trackers, so it is destroyed here, while those
  // members still exist.
  virtual void TearDown() { delete invalidator_; }

  static bool spawned(FuseInvalidator *invalidator) {
    return invalidator->spawned_;
  }
  // Raises the flag without joining the worker. The thread still answers the next request but cuts
  // it short, after one batch of notifications in InvalidateOps.
  static void Terminate(FuseInvalidator *invalidator) {
    atomic_write32(&invalidator->terminated_, 1);
  }
  // The address stands in for a FUSE channel; it is only passed on.
  void ConnectChannel(FuseInvalidator *invalidator) {
    // The invalidator gets the address of this member, not its value, so the fixture has to
    // outlive an invalidator connected here.
    fake_channel_ = this;
    invalidator->fuse_channel_or_session_ = &fake_channel_;
  }
  static void DisconnectChannel(FuseInvalidator *invalidator) {
    invalidator->fuse_channel_or_session_ = NULL;
  }

  void AddInodes() {
    inode_tracker_.VfsGetBy(glue::InodeEx(1, glue::InodeEx::kDirectory), 1,
                            PathString(""));
    // With the directory above this makes 1024 inodes, the number that a full pass adds to the
    // inode counter.
    for (unsigned i = 2; i <= 1024; ++i) {
      inode_tracker_.VfsGetBy(glue::InodeEx(i, glue::InodeEx::kRegular), 1,
                              PathString("/" + StringifyInt(i)));
    }
  }

  void AddDentries() {
    for (unsigned i = 0; i < 1024; ++i) dentry_tracker_.Add(i, "404", 100000);
  }

  glue::InodeTracker inode_tracker_;
  glue::DentryTracker dentry_tracker_;
  FuseInvalidator *invalidator_;
  void *fake_channel_;
};


TEST_F(T_FuseInvalidator, StartStop) {
  // Destruction has to work both without a worker thread and with one that never got a request.
  FuseInvalidator *idle_invalidator =
      new FuseInvalidator(&inode_tracker_, &dentry_tracker_, NULL, true);
  EXPECT_FALSE(spawned(idle_invalidator));
  delete idle_invalidator;

  FuseInvalidator *noop_invalidator =
      new FuseInvalidator(&inode_tracker_, &dentry_tracker_, NULL, true);
  noop_invalidator->Spawn();
  EXPECT_TRUE(spawned(noop_invalidator));
  delete noop_invalidator;
  EXPECT_TRUE(FuseInvalidator::HasFuseNotifyInval());
}


TEST_F(T_FuseInvalidator, InvalidateTimeout) {
  FuseInvalidator::Handle handle(0);
  EXPECT_FALSE(handle.IsDone());
  invalidator_->InvalidateInodes(&handle);
  EXPECT_TRUE(WaitDone(handle));
  handle.WaitFor();  // returns at once for a done handle

  Terminate(invalidator_);
  // A time-out this long cannot run out during the test, so a quick answer is owed to the
  // termination flag. The limit below is five seconds in nanoseconds.
  FuseInvalidator::Handle handle2(1000000);
  EXPECT_FALSE(handle2.IsDone());
  const uint64_t start = platform_monotonic_time_ns();
  invalidator_->InvalidateInodes(&handle2);
  EXPECT_TRUE(WaitDone(handle2));
  EXPECT_LT(platform_monotonic_time_ns() - start, 5000000000ULL);
  // Without a channel nothing reaches the kernel
  EXPECT_EQ(0U, fuse_lowlevel_notify_inval_inode_cnt);
}


// Without a channel a request waits out its time-out plus the margin.
TEST_F(T_FuseInvalidator, InvalidateTimeoutSlow) {
  AddInodes();
  FuseInvalidator::Handle handle(1);
  const uint64_t start = platform_monotonic_time_ns();
  invalidator_->InvalidateInodes(&handle);
  // Halfway through the one-second time-out the request must still be pending.
  SafeSleepMs(500);
  EXPECT_FALSE(handle.IsDone());
  EXPECT_TRUE(WaitDone(handle));
  const uint64_t elapsed_ms = (platform_monotonic_time_ns() - start) / 1000000;
  // Whole-second clock: between one and three seconds
  EXPECT_GE(elapsed_ms, 1000U);
  EXPECT_LE(elapsed_ms, 3500U);
  EXPECT_EQ(0U, fuse_lowlevel_notify_inval_inode_cnt);
}


TEST_F(T_FuseInvalidator, InvalidateOps) {
  ConnectChannel(invalidator_);
  AddInodes();
  AddDentries();

  // A time-out of zero has run out at once but is looked at after kCheckTimeoutFreqOps inodes, so
  // exactly one batch goes out. It does not cut the dentries short: all 1024 are notified.
  FuseInvalidator::Handle handle(0);
  EXPECT_FALSE(handle.IsDone());
  invalidator_->InvalidateInodes(&handle);
  EXPECT_TRUE(WaitDone(handle));
  EXPECT_EQ(FuseInvalidator::kCheckTimeoutFreqOps,
            fuse_lowlevel_notify_inval_inode_cnt);
  EXPECT_EQ(1024U, fuse_lowlevel_notify_inval_entry_cnt);

  // With time to spare all 1024 inodes follow. The entry counter stays put because the first
  // request used up the tracked dentries.
  FuseInvalidator::Handle handle2(1000000);
  EXPECT_FALSE(handle2.IsDone());
  invalidator_->InvalidateInodes(&handle2);
  EXPECT_TRUE(WaitDone(handle2));
  EXPECT_EQ(FuseInvalidator::kCheckTimeoutFreqOps + 1024,
            fuse_lowlevel_notify_inval_inode_cnt);
  EXPECT_EQ(1024U, fuse_lowlevel_notify_inval_entry_cnt);

  // Fresh dentries let the termination flag show in both loops: each stops after one batch, which
  // adds kCheckTimeoutFreqOps to either counter.
  AddDentries();
  Terminate(invalidator_);
  handle2.Reset();
  EXPECT_FALSE(handle2.IsDone());
  invalidator_->InvalidateInodes(&handle2);
  EXPECT_TRUE(WaitDone(handle2));
  EXPECT_EQ(2 * FuseInvalidator::kCheckTimeoutFreqOps + 1024,
            fuse_lowlevel_notify_inval_inode_cnt);
  EXPECT_EQ(FuseInvalidator::kCheckTimeoutFreqOps + 1024,
            fuse_lowlevel_notify_inval_entry_cnt);
}


// With notifications switched off the invalidator only waits, even with a
// channel.
TEST_F(T_FuseInvalidator, NotifyDisabled) {
  // Replaces the fixture's invalidator, so TearDown deletes the new one. The switch is read back
  // through a static method and thus applies to the class, not to one object.
  delete invalidator_;
  invalidator_ =
      new FuseInvalidator(&inode_tracker_, &dentry_tracker_, NULL, false);
  EXPECT_FALSE(FuseInvalidator::HasFuseNotifyInval());
  ConnectChannel(invalidator_);
  invalidator_->Spawn();
  AddInodes();
  FuseInvalidator::Handle handle(0);
  invalidator_->InvalidateInodes(&handle);
  EXPECT_TRUE(WaitDone(handle));
  EXPECT_EQ(0U, fuse_lowlevel_notify_inval_inode_cnt);
}


TEST_F(T_FuseInvalidator, InvalidateDentry) {
  // Queued before the thread runs, so duplicates meet in the queue
  FuseInvalidator *invalidator =
      new FuseInvalidator(&inode_tracker_, &dentry_tracker_, NULL, true);
  ConnectChannel(invalidator);
  invalidator->InvalidateDentry(1, NameString("a", 1));
  invalidator->InvalidateDentry(1, NameString("a", 1));
  invalidator->InvalidateDentry(1, NameString("b", 1));
  invalidator->InvalidateDentry(2, NameString("a", 1));
  invalidator->InvalidateDentry(1, NameString("ab", 2));
  // Queued last, so once it is done the dentry requests before it have been handled. Five went in
  // and (1, "a") came twice, which leaves four notifications.
  FuseInvalidator::Handle handle(0);
  invalidator->InvalidateInodes(&handle);
  invalidator->Spawn();
  EXPECT_TRUE(WaitDone(handle));
  EXPECT_EQ(4U, fuse_lowlevel_notify_inval_entry_cnt);

  // Without a channel the request is dropped
  DisconnectChannel(invalidator);
  invalidator->InvalidateDentry(3, NameString("c", 1));
  FuseInvalidator::Handle handle2(0);
  invalidator->InvalidateInodes(&handle2);
  EXPECT_TRUE(WaitDone(handle2));
  EXPECT_EQ(4U, fuse_lowlevel_notify_inval_entry_cnt);
  delete invalidator;

  // Requests still queued at destruction are dropped without leaking
  invalidator =
      new FuseInvalidator(&inode_tracker_, &dentry_tracker_, NULL, true);
  invalidator->InvalidateDentry(5, NameString("x", 1));
  delete invalidator;
  EXPECT_EQ(4U, fuse_lowlevel_notify_inval_entry_cnt);
}
