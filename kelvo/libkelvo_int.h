#ifndef KELVO_LIBKELVO_INT_H_
#define KELVO_LIBKELVO_INT_H_

// The state behind the client library's C functions: LibGlobals is the
// process-wide part (the file system with its cache), LibContext one
// attached repository (its mount point).  Operations return 0 or a
// non-negative result, or a negative errno value.

#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <map>
#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/file_chunk.h"
#include "kelvo/libkelvo.h"
#include "kelvo/mountpoint.h"
#include "kelvo/shortstring.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/single_copy.h"

struct ChunkFd;
class OptionsManager;
namespace catalog {
class DirectoryEntry;
}

class LibGlobals : SingleCopy {
 public:
  static loader::Failures Initialize(OptionsManager *options_mgr);
  static LibGlobals *GetInstance();
  static void CleanupInstance();

  FileSystem *file_system() { return file_system_; }
  // Takes over the options handle of a legacy initialisation.
  void set_options_mgr(OptionsManager *value) { options_mgr_ = value; }

 private:
  LibGlobals();
  ~LibGlobals();

  OptionsManager *options_mgr_;
  FileSystem *file_system_;

  static LibGlobals *instance_;
};

class LibContext : SingleCopy {
 public:
  // Marks a handle as an index into the chunk tables; cache descriptors never
  // have this bit.
  static const int kFdChunked = 1 << 30;

  // Never null; the caller checks the mount point's boot status.
  static LibContext *Create(const std::string &fqrn,
                            OptionsManager *options_mgr);
  ~LibContext();

  MountPoint *mount_point() { return mount_point_; }
  // The context deletes the handle with itself.
  void set_options_mgr(OptionsManager *value) { options_mgr_ = value; }

  void EnableMultiThreaded();

  // Follows every symbolic link of the path, the final name's too, the way
  // the kernel resolves a path: the result names no link.  A relative path
  // is taken from the root.
  int ExpandPath(const char *path, std::string *expanded);
  // Opens what the path names once its links are followed.
  int OpenFollowingLinks(const char *path);

  int GetAttr(const char *c_path, struct stat *info);
  int Readlink(const char *path, char *buf, size_t size);
  int ListDirectory(const char *path, char ***buf, size_t *listlen,
                    size_t *buflen, bool self_reference);
  int ListDirectoryStat(const char *c_path, kelvo_stat_t **buf,
                        size_t *listlen, size_t *buflen);
  int Open(const char *c_path);
  int64_t Pread(int fd, void *buf, uint64_t size, uint64_t off);
  int Close(int fd);
  int GetExtAttr(const char *c_path, struct kelvo_attr *info);
  int GetNestedCatalogAttr(const char *c_path, struct kelvo_nc_attr *nc_attr);
  int ListNestedCatalogs(const char *path, char ***buf, size_t *buflen);
  int Remount();
  uint64_t GetRevision();

  // Where a look-up, a listing or a remount stands between its steps.
  enum Step {
    // The catalogs answered a look-up; the path cache has not learnt it.
    kStepLookupAnswered,
    // A listing found its directory; the directory is not listed yet.
    kStepListingLookedUp,
    // A remount knows the question for the newest root that serves it and
    // has not begun to wait for it.
    kStepRemountQueued,
    // A remount's question found a new root; the tree and the path cache
    // are as the remount left them, and listings are still kept out.
    kStepRemountSwapped,
    // A remount's question has its answer, the tree and the path cache are
    // as the answer left them; the callers it serves are not told yet.
    kStepRemountAnswered,
  };
  typedef void (*StepHook)(Step step, const char *path, void *data);
  // Test seam: hook, when not NULL, is called at every such step with the
  // path (the empty path for a remount) and data.  Set it while no other
  // thread uses the context.
  void SetStepHook(StepHook hook, void *data) {
    step_hook_ = hook;
    step_hook_data_ = data;
  }

 private:
  // Never reports cancellation: library calls are not interrupted.
  class NoInterruptCue : public InterruptCue {
   public:
    virtual bool IsCanceled() { return false; }
  };

  // A path whose digest is known already.
  struct PathDigest {
    const char *path;
    unsigned length;
    shash::Md5 md5;
  };

  // A caller's place among the remounts: the question that serves it and
  // the outcome it reads.  Defined with Remount.
  class RemountTicket;
  // The outcome of one question, kept until every caller it serves read it.
  struct RemountOutcome {
    RemountOutcome() : result(-1), callers(0) {}
    int result;
    unsigned callers;
  };

  LibContext();
  // One question for the newest root and what follows from its answer: the
  // remount, the dropped path cache, the authorization of the new root.
  // 0 when the tree is the newest the server has; -1, with the tree as it
  // was, when the server gave no usable answer or the newer root was not
  // mounted.
  int AskForNewestRoot();
  // The expansion behind ExpandPath, for a caller that holds the client
  // context.  depth counts the links followed so far.  *has_dirent tells
  // whether *dirent is the entry of *expanded, which is the case unless the
  // final name was "..".
  // hint, if not NULL, is a path the expansion may arrive at.
  int Expand(int depth, const char *path, unsigned length,
             const PathDigest *hint, PathString *expanded,
             catalog::DirectoryEntry *dirent, bool *has_dirent);
  // The part of an absolute link target inside the repository, or false
  // when the target points elsewhere.
  bool StripRepositoryPrefix(const char *target, unsigned length,
                             std::string *remainder);
  // Opens the entry found for path, for a caller that holds the client
  // context.
  int OpenEntry(const PathString &path, const catalog::DirectoryEntry &dirent);
  // The digest of path comes from hint when that is the same path.
  bool GetDirentForPath(const PathString &path,
                        catalog::DirectoryEntry *dirent,
                        const PathDigest *hint = NULL);
  void KelvoAttrFromDirent(const catalog::DirectoryEntry dirent,
                           struct kelvo_attr *attr);
  // The chunk list of a chunked entry; NULL when it has none.
  FileChunkList *ListChunks(const PathString &path,
                            const catalog::DirectoryEntry &dirent);

  // The descriptor of chunk chunk_idx that the slot of a chunked handle
  // holds, taken out of the slot, or -1 when it holds another or none.
  int TakeChunkFd(int chunk_handle, ChunkFd *slot, uint32_t chunk_idx);
  // Puts a chunk's descriptor into the slot, closing the one it held.
  void KeepChunkFd(int chunk_handle, ChunkFd *slot, int fd,
                   uint32_t chunk_idx);
  pthread_mutex_t *ChunkFdLock(int chunk_handle) {
    return &chunk_fd_locks_[static_cast<unsigned>(chunk_handle) %
                            kNumChunkFdLocks].mutex;
  }

  // Guards the ChunkFd of the chunked handles: a read takes the slot's
  // descriptor out while it uses it, so that no two threads share one.
  // Handles are small slot numbers: neighbours get locks of their own, each
  // on a cache line of its own.
  static const unsigned kNumChunkFdLocks = 64;
  struct alignas(64) PaddedMutex {
    pthread_mutex_t mutex;
  };

  OptionsManager *options_mgr_;
  MountPoint *mount_point_;
  NoInterruptCue default_interrupt_cue_;
  PaddedMutex chunk_fd_locks_[kNumChunkFdLocks];
  // Held exclusively by Remount while it swaps the tree and drops the path
  // cache, shared by a listing from the look-up of its directory to the end
  // of the listing: both steps see the same tree.
  pthread_rwlock_t remount_lock_;
  // Guards the count of the questions below.  One question at a time runs,
  // from the question for the newest root to the dropped path cache and the
  // authorization that follows the new root; a caller is served by the first
  // question that begins after the call began, together with everyone who
  // came while the question before it ran.  Questions are numbered from 1.
  pthread_mutex_t remount_mutex_;
  // Signalled when a question ends.
  pthread_cond_t remount_cond_;
  uint64_t remounts_begun_;
  // The questions up to this one have ended.  Below remounts_begun_ while
  // one runs.
  uint64_t remounts_ended_;
  // By question, for those whose callers have not all read the outcome.
  std::map<uint64_t, RemountOutcome> remount_outcomes_;
  StepHook step_hook_;
  void *step_hook_data_;
};

#endif  // KELVO_LIBKELVO_INT_H_
