/*
 * Stores for each thread on whose behalf it works, in a block reached through a pthread key. A
 * process-wide singleton owns the key and a list of all blocks, so that they can be freed either
 * at thread exit or with the singleton. ClientCtxGuard builds on this to switch the context for a
 * scope, and guards can be nested.
 */
#include "kelvo/client_ctx.h"

#include <unistd.h>

#include <cassert>

#include "kelvo/util/mutex.h"
#include "kelvo/util/smalloc.h"

std::atomic<ClientCtx *> ClientCtx::instance_(NULL);
// Static initialization makes the mutex usable before any ClientCtx exists.
pthread_mutex_t ClientCtx::creation_lock_ = PTHREAD_MUTEX_INITIALIZER;

ClientCtx::ClientCtx() {
  lock_tls_blocks_ =
      reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  int retval = pthread_mutex_init(lock_tls_blocks_, NULL);
  assert(retval == 0);
  retval = pthread_key_create(&thread_local_storage_, TlsDestructor);
  assert(retval == 0);
  (void)retval;
}

ClientCtx::~ClientCtx() {
  pthread_mutex_destroy(lock_tls_blocks_);
  free(lock_tls_blocks_);
  // Frees the blocks of threads still running too, so these must no longer use the context.
  // Deleting the key does not call TlsDestructor.
  for (unsigned i = 0; i < tls_blocks_.size(); ++i) delete tls_blocks_[i];
  int retval = pthread_key_delete(thread_local_storage_);
  assert(retval == 0);
  (void)retval;
}

ClientCtx *ClientCtx::GetInstance() {
  ClientCtx *instance = instance_.load(std::memory_order_acquire);
  if (instance != NULL) return instance;
  MutexLockGuard guard(&creation_lock_);
  // Another thread may have created the instance while this one waited. Relaxed order suffices
  // because the mutex already synchronizes.
  instance = instance_.load(std::memory_order_relaxed);
  if (instance == NULL) {
    instance = new ClientCtx();
    // Pairs with the acquire load above: whoever sees the pointer also sees the constructed
    // object.
    instance_.store(instance, std::memory_order_release);
  }
  return instance;
}

void ClientCtx::CleanupInstance() {
  MutexLockGuard guard(&creation_lock_);
  // The pointer is cleared before deletion, so a second call deletes NULL, which has no effect.
  delete instance_.exchange(NULL, std::memory_order_acq_rel);
}

void ClientCtx::Get(uid_t *uid, gid_t *gid, pid_t *pid, InterruptCue **ic) {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  // A thread that never set a context and one that unset it look the same to the caller: ids of -1
  // and no cue.
  if ((tls == NULL) || !tls->is_set) {
    *uid = -1;
    *gid = -1;
    *pid = -1;
    *ic = NULL;
  } else if (tls->this_process) {
    *uid = geteuid();
    *gid = getegid();
    *pid = getpid();
    *ic = tls->interrupt_cue;
  } else {
    *uid = tls->uid;
    *gid = tls->gid;
    *pid = tls->pid;
    *ic = tls->interrupt_cue;
  }
}

bool ClientCtx::IsSet() {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  return (tls != NULL) && tls->is_set;
}

void ClientCtx::Set(uid_t uid, gid_t gid, pid_t pid, InterruptCue *ic) {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  if (tls == NULL) {
    tls = new ThreadLocalStorage(uid, gid, pid, ic);
    int retval = pthread_setspecific(thread_local_storage_, tls);
    assert(retval == 0);
    (void)retval;
    // The list is shared by all threads and needs the lock, while a thread reaches its own block
    // without it.
    MutexLockGuard lock_guard(lock_tls_blocks_);
    tls_blocks_.push_back(tls);
  } else {
    tls->uid = uid;
    tls->gid = gid;
    tls->pid = pid;
    tls->interrupt_cue = ic;
    tls->is_set = true;
    // A block may be left over from SetThisProcess; without this reset Get would ignore the new
    // ids.
    tls->this_process = false;
  }
}

// Set makes sure that the block exists but clears this_process, so the flag can only be raised
// afterwards. The ids of -1 are not reported, as Get queries the system instead.
void ClientCtx::SetThisProcess(InterruptCue *ic) {
  Set(-1, -1, -1, ic);
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  tls->this_process = true;
}

// The block is kept for the next Set and freed at thread exit.
void ClientCtx::Unset() {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(
      pthread_getspecific(thread_local_storage_));
  if (tls != NULL) {
    tls->is_set = false;
    tls->this_process = false;
    tls->uid = -1;
    tls->gid = -1;
    tls->pid = -1;
    tls->interrupt_cue = NULL;
  }
}

// Runs in the exiting thread if it ever set a context. The block has to leave the list, or the
// ClientCtx destructor would delete it again.
void ClientCtx::TlsDestructor(void *data) {
  ThreadLocalStorage *tls = static_cast<ThreadLocalStorage *>(data);
  delete tls;
  ClientCtx *instance = instance_.load(std::memory_order_acquire);
  assert(instance);
  MutexLockGuard lock_guard(instance->lock_tls_blocks_);
  for (std::vector<ThreadLocalStorage *>::iterator i =
           instance->tls_blocks_.begin(),
           iEnd = instance->tls_blocks_.end();
       i != iEnd; ++i) {
    if (*i == tls) {
      instance->tls_blocks_.erase(i);
      break;
    }
  }
}

ClientCtxGuard::ClientCtxGuard(uid_t uid, gid_t gid, pid_t pid,
                               InterruptCue *ic) {
  SaveOld();
  ClientCtx::GetInstance()->Set(uid, gid, pid, ic);
}

ClientCtxGuard::ClientCtxGuard(InterruptCue *ic) {
  SaveOld();
  ClientCtx::GetInstance()->SetThisProcess(ic);
}

// Must run before the new context is set, otherwise the guard would save its own values.
void ClientCtxGuard::SaveOld() {
  ClientCtx *old_ctx = ClientCtx::GetInstance();
  assert(old_ctx);
  if (old_ctx->IsSet()) {
    set_on_construction_ = true;
    old_ctx->Get(&old_uid_, &old_gid_, &old_pid_, &old_interrupt_cue_);
  }
}

// Has to run on the thread that created the guard, since both calls act on the current thread's
// block.
ClientCtxGuard::~ClientCtxGuard() {
  ClientCtx *ctx = ClientCtx::GetInstance();
  if (set_on_construction_) {
    ctx->Set(old_uid_, old_gid_, old_pid_, old_interrupt_cue_);
  } else {
    ctx->Unset();
  }
}
