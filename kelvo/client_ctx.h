#ifndef KELVO_CLIENT_CTX_H_
#define KELVO_CLIENT_CTX_H_

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <vector>

#include "kelvo/util/concurrency.h"
#include "kelvo/util/single_copy.h"

// On whose behalf a thread works: uid, gid and pid of the calling process and
// an optional cue that tells whether the caller gave up. Per thread; the
// singleton exists from the first GetInstance to CleanupInstance.
class ClientCtx : SingleCopy {
 public:
  struct ThreadLocalStorage {
    ThreadLocalStorage(uid_t u, gid_t g, pid_t p, InterruptCue *ic)
        : uid(u), gid(g), pid(p), interrupt_cue(ic), is_set(true),
          this_process(false) {}
    uid_t uid;
    gid_t gid;
    pid_t pid;
    InterruptCue *interrupt_cue;
    bool is_set;
    // On behalf of this process itself: the ids are read when asked for.
    bool this_process;
  };

  static ClientCtx *GetInstance();
  static void CleanupInstance();
  ~ClientCtx();

  void Set(uid_t uid, gid_t gid, pid_t pid, InterruptCue *ic);
  // Set for this process's effective uid and gid and its pid; the system is
  // asked for them only by Get, which few calls reach (a download does).
  void SetThisProcess(InterruptCue *ic);
  void Unset();
  void Get(uid_t *uid, gid_t *gid, pid_t *pid, InterruptCue **ic);
  bool IsSet();

 private:
  // Threads of a file system ask for the instance at any time, also for
  // the first time at once: the one that creates it does so under
  // creation_lock_, and every other one sees it complete.
  static std::atomic<ClientCtx *> instance_;
  static pthread_mutex_t creation_lock_;
  static void TlsDestructor(void *data);

  ClientCtx();

  pthread_key_t thread_local_storage_;
  pthread_mutex_t *lock_tls_blocks_;
  std::vector<ThreadLocalStorage *> tls_blocks_;
};

// Sets the client context for a scope and puts back what was there before.
class ClientCtxGuard : SingleCopy {
 public:
  ClientCtxGuard(uid_t uid, gid_t gid, pid_t pid, InterruptCue *ic);
  // On behalf of this process (see ClientCtx::SetThisProcess).
  explicit ClientCtxGuard(InterruptCue *ic);
  ~ClientCtxGuard();

 private:
  void SaveOld();

  bool set_on_construction_ = false;
  uid_t old_uid_ = static_cast<uid_t>(-1);
  gid_t old_gid_ = static_cast<gid_t>(-1);
  pid_t old_pid_ = -1;
  InterruptCue *old_interrupt_cue_ = NULL;
};

#endif  // KELVO_CLIENT_CTX_H_
