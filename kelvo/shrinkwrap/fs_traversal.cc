/*
 * Makes a destination tree match a source tree, both reached through tables of function pointers.
 * SyncInit sets up the run, starts the copy workers and drives SyncFull, which takes directories
 * off a stack and merges the sorted listings of both sides entry by entry. File data is stored
 * under identifiers, apart from the tree paths linked to it; new data is copied either in the
 * traversal thread or by workers fed through a pipe. The workers hand results back under a lock,
 * and the traversal thread undoes failed copies. The state is global, so runs must not overlap.
 */
#include "kelvo/shrinkwrap/fs_traversal.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "kelvo/libkelvo.h"
#include "kelvo/shrinkwrap/fs_traversal_libkelvo.h"
#include "kelvo/shrinkwrap/posix/interface.h"
#include "kelvo/shrinkwrap/spec_tree.h"
#include "kelvo/statistics.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"

// Byte order of two list entries, for qsort.
static int strcmp_list(const void *a, const void *b) {
  // qsort passes pointers to the elements, so each argument is a pointer to a char pointer. The
  // order has to agree with robust_strcmp, or the merge in SyncDirectory would take entries
  // present on both sides for missing ones.
  return strcmp(*static_cast<char *const *>(a),
                *static_cast<char *const *>(b));
}

namespace shrinkwrap {

namespace {

// The largest piece a file is copied in.
const size_t kCopyBufferSize = 1024 * 1024;

// A directory still to synchronise.
struct RecDir {
  // Keeps its own copy of the path, because callers pass strings that getNext frees when it moves
  // on.
  RecDir(const char *dir, bool recursive)
      : dir(strdup(dir)), recursive(recursive) {}
  ~RecDir() { free(dir); }

  char *dir;
  bool recursive;

 private:
  // Private, so that no two objects end up freeing the same string.
  RecDir(const RecDir &);
  RecDir &operator=(const RecDir &);
};

// One copy job. It travels through the job pipe by value in a single write
// far below PIPE_BUF, so a worker always reads whole jobs. The strings are
// heap copies owned by the job; entry and size let a failed copy be undone.
struct FileCopy {
  char *src;      // source identifier
  char *dest;     // destination identifier
  char *entry;    // the tree path linked to the destination's data object
  uint64_t size;  // byte count the copy has to deliver
};

// Workers::Stop sends a zeroed job, one for each started worker. Jobs that handle_file queues
// carry both identifiers.
bool IsTerminateJob(const FileCopy &job) {
  return job.src == NULL && job.dest == NULL;
}

// Shared by all workers of a run. They call the copy functions of src_fs and dest_fs at the same
// time as each other and as the traversal thread, so a back end has to bear concurrent calls.
struct MainWorkerContext {
  struct fs_traversal *src_fs;
  struct fs_traversal *dest_fs;
  perf::Statistics *pstats;
  int parallel;
};

struct MainWorkerSpecificContext {
  MainWorkerContext *mwc;
  int num_thread;
};

// A worker's finished job, handed back to the traversal thread.
struct CopyResult {
  // A std::string must not be built from NULL, so a missing entry becomes an empty one. The
  // strings are copied, which lets the worker free its job afterwards.
  CopyResult(const char *dest, const char *entry, uint64_t size, bool ok)
      : dest(dest), entry(entry ? entry : ""), size(size), ok(ok) {}
  std::string dest;
  std::string entry;
  uint64_t size;
  bool ok;
};

// What getNext found. kNextFailed comes up for the source side only; a destination entry without a
// stat is passed over.
enum NextResult {
  kNextEntry,
  kNextEnd,
  kNextFailed,
};

// 0 means that handle_file copies in the calling thread and that no job pipe is in use.
uint32_t num_parallel_ = 0;
uint64_t stat_update_period_ = 0;
// Read end, then write end; both are -1 while no workers exist.
int pipe_chunks[2] = {-1, -1};
// Held by a worker while it reads a job, so that the bytes of one job cannot be split between two
// workers.
pthread_mutex_t lock_pipe = PTHREAD_MUTEX_INITIALIZER;
// Jobs queued but not yet finished. The traversal thread counts up and the workers count down;
// SyncInit waits for 0 before it stops them.
atomic_int64 copy_queue = 0;
// Used as a stack. It owns its elements: SyncFull deletes each one it takes off, and SyncInit
// deletes what a failed run leaves behind.
std::vector<RecDir *> dirs_;
// Null stands for the default tree that selects every path.
SpecTree *spec_tree_ = NULL;

pthread_mutex_t lock_results = PTHREAD_MUTEX_INITIALIZER;
std::vector<CopyResult> copy_results_;  // guarded by lock_results
// Traversal thread only: destination identifiers whose copy is queued or
// running, with every tree path linked to them meanwhile. Such a path sees
// the data only once the copy is complete, and has to go when it fails.
std::map<std::string, std::vector<std::string> > pending_links_;
bool copies_failed_ = false;

// Creates the default tree on first use. There is no lock, as only the traversal thread gets here;
// the workers must not call it.
SpecTree *ActiveSpecTree() {
  if (spec_tree_ == NULL) spec_tree_ = new SpecTree('*');
  return spec_tree_;
}

void ResetSpecTree() {
  delete spec_tree_;
  spec_tree_ = NULL;
}

// The name has to be one that GetSyncStatTemplate registers, since the result of the lookup is
// used without a check.
void AddCounter(perf::Statistics *pstats, const char *name, int64_t value) {
  pstats->Lookup(name)->Xadd(value);
}

void PrintStatistics(perf::Statistics *pstats,
                     perf::Statistics::PrintOptions options) {
  LogKelvo(kLogKelvo, kLogStdout, "%s", pstats->PrintList(options).c_str());
}

// A listed name must be one path component: anything else would let the
// source make the export act outside the directory being merged.
bool IsValidName(const char *name) {
  return name != NULL && name[0] != '\0' && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0 && strchr(name, '/') == NULL;
}

// Collects one whole job even if read is interrupted or returns fewer bytes. False at the end of
// the pipe or on an error, which makes the worker leave its loop.
bool ReadJob(int fd, FileCopy *job) {
  char *buf = reinterpret_cast<char *>(job);
  size_t done = 0;
  while (done < sizeof(*job)) {
    const ssize_t n = read(fd, buf + done, sizeof(*job) - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

void WriteJob(const FileCopy &job) {
  WritePipe(pipe_chunks[1], &job, sizeof(job));
}

// Removes an object whose copy did not complete. A failure here is only logged, because the
// callers already count the copy as failed. An object that is already gone is fine, and errno is
// cleared so that a later message does not show this error.
void RemoveData(struct fs_traversal *dest, const char *identifier) {
  if (dest->remove_data == NULL) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Cannot remove the incomplete data object %s", identifier);
    return;
  }
  if (dest->remove_data(dest->context_, identifier) != 0 && errno != ENOENT) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Failed to remove the incomplete data object %s : %d : %s",
             identifier, errno, strerror(errno));
  }
  errno = 0;
}

// Takes the workers' finished jobs. A complete data object needs no more
// tracking; an incomplete one is removed with every tree path linked to it
// in this run, so that no later run deduplicates onto it.
void CollectCopyResults(struct fs_traversal *dest) {
  std::vector<CopyResult> results;
  {
    // The lock is held just for the swap. The unlinking and removing below can be slow, and
    // workers can go on reporting meanwhile.
    MutexLockGuard guard(&lock_results);
    results.swap(copy_results_);
  }
  for (unsigned i = 0; i < results.size(); ++i) {
    std::map<std::string, std::vector<std::string> >::iterator links =
        pending_links_.find(results[i].dest);
    if (results[i].ok) {
      if (links != pending_links_.end()) pending_links_.erase(links);
      continue;
    }
    // Remembered for the end of the run: by now the traversal has long moved on from the entry, so
    // SyncInit turns this into its return value.
    copies_failed_ = true;
    LogKelvo(kLogKelvo, kLogStderr, "Failed to copy %s->%s (%lu bytes)",
             results[i].entry.c_str(), results[i].dest.c_str(),
             static_cast<unsigned long>(results[i].size));
    // The paths go before the data object, so that no tree path from this run is left pointing at
    // an object that has been removed.
    if (links != pending_links_.end()) {
      for (unsigned j = 0; j < links->second.size(); ++j) {
        const char *path = links->second[j].c_str();
        if (dest->do_unlink(dest->context_, path) != 0 && errno != ENOENT) {
          LogKelvo(kLogKelvo, kLogStderr, "Failed to unlink file %s", path);
        }
      }
      pending_links_.erase(links);
    }
    RemoveData(dest, results[i].dest.c_str());
  }
}

}  // anonymous namespace

static void add_dir_for_sync(const char *dir, bool recursive) {
  dirs_.push_back(new RecDir(dir, recursive));
}

// Joins with exactly one added slash where needed: "" and "a" give "/a", "/" and "a" give "/a",
// "/x" and "a" give "/x/a". The caller frees the result.
static char *get_full_path(const char *dir, const char *name) {
  const size_t dir_len = strlen(dir);
  // A base given as "/" must not double the separator.
  const bool has_slash = dir_len > 0 && dir[dir_len - 1] == '/';
  std::string result(dir);
  if (!has_slash) result += "/";
  result += name;
  return strdup(result.c_str());
}

// A side that has run out, given as NULL, sorts after every name. With the source at its end the
// result is 1 and the destination entry is removed; with the destination at its end it is -1 and
// the source entry is created. When both are NULL it is 1 as well, so SyncDirectory tests for that
// first.
static int robust_strcmp(const char *src, const char *dest) {
  if (src == NULL) return 1;
  if (dest == NULL) return -1;
  return strcmp(src, dest);
}

// The sorted source listing of dir. False when the back end could not list
// it or a name in it is no single path component; a directory that the
// specification does not list gives an empty listing.
static bool list_src_dir(struct fs_traversal *src, const char *dir,
                         char ***list, size_t *len) {
  *list = NULL;
  *len = 0;
  // A listing taken from the specification is used in the order ListDir delivers, and the merge
  // needs that to be strcmp order. Only a listing read from the file system is sorted below.
  const int res = ActiveSpecTree()->ListDir(dir, list, len);
  if (res == SPEC_READ_FS) {
    src->list_dir(src->context_, dir, list, len);
    // A NULL list means failure here, so a back end has to return a non-NULL list for an empty
    // directory too. Taking a failure for an empty listing would make the merge delete the
    // directory's content in the destination.
    if (*list == NULL) {
      *len = 0;
      LogKelvo(kLogKelvo, kLogStderr, "Failed to list directory %s", dir);
      return false;
    }
    qsort(*list, *len, sizeof(char *), strcmp_list);
  } else if (res != SPEC_READ_TREE) {
    *list = NULL;
    *len = 0;
    return true;
  }
  for (size_t i = 0; i < *len; ++i) {
    // Checked before the merge starts, so that one bad name stops the directory before anything in
    // it is changed.
    if (!IsValidName((*list)[i])) {
      LogKelvo(kLogKelvo, kLogStderr, "Invalid name '%s' in directory %s",
               (*list)[i] ? (*list)[i] : "(null)", dir);
      kelvo_list_free(*list);
      *list = NULL;
      *len = 0;
      return false;
    }
  }
  return true;
}

// Replaces the record with a fresh one, so that no field of the previous entry, such as a checksum
// or link target, survives into this one. The old record is freed, and pointers into it become
// invalid.
static bool updateStat(struct fs_traversal *fs, const char *entry,
                       struct kelvo_attr **record, bool get_hash) {
  kelvo_attr_free(*record);
  *record = kelvo_attr_init();
  errno = 0;
  return fs->get_stat(fs->context_, entry, *record, get_hash) == 0;
}

// Moves one side of the merge to its next usable entry. The cursor starts at -1 and is raised
// first; the previous path is freed and the new one stays valid until the next call. At the end
// *entry is NULL, which is what SyncDirectory tests, and *record still describes an older entry.
static NextResult getNext(struct fs_traversal *fs, const char *dir,
                          char **list, size_t len, char **entry,
                          ssize_t *cursor, struct kelvo_attr **record,
                          bool get_hash, bool is_source,
                          perf::Statistics *pstats) {
  while (true) {
    ++(*cursor);
    free(*entry);
    *entry = NULL;
    if (list == NULL || static_cast<size_t>(*cursor) >= len ||
        list[*cursor] == NULL) {
      return kNextEnd;
    }
    *entry = get_full_path(dir, list[*cursor]);
    // A deselected source entry is treated as absent, so a copy of it left in the destination by
    // an earlier run gets removed by the merge.
    if (is_source && !ActiveSpecTree()->IsMatching(*entry)) continue;
    if (!updateStat(fs, *entry, record, get_hash)) {
      // Skipping a source entry would remove its copy from the destination
      // as if it had gone from the source.
      if (is_source) {
        LogKelvo(kLogKelvo, kLogStderr, "Failed to stat %s : %d : %s",
                 *entry, errno, strerror(errno));
        return kNextFailed;
      }
      // A destination entry that cannot be read is left out of the merge. If the source has that
      // name, it is then handled as a new entry.
      continue;
    }
    if (is_source) {
      AddCounter(pstats, "entriesSrc", 1);
      const mode_t mode = (*record)->st_mode;
      if (S_ISREG(mode)) {
        AddCounter(pstats, "cntFile", 1);
        AddCounter(pstats, "cntByte", (*record)->st_size);
      } else if (S_ISDIR(mode)) {
        AddCounter(pstats, "cntDir", 1);
      } else if (S_ISLNK(mode)) {
        AddCounter(pstats, "cntSymlink", 1);
      }
    } else {
      AddCounter(pstats, "entriesDest", 1);
    }
    return kNextEntry;
  }
}

static bool SameString(const char *a, const char *b) {
  if (a == NULL || b == NULL) return a == b;
  return strcmp(a, b) == 0;
}

// Decides whether an entry can be left as it is. Symlinks are compared by target, without mode and
// owner. For regular files a source checksum is held against the destination's; if the destination
// record has none, its back end is asked whether its file matches the source record. A back end
// without that function counts as a mismatch, which leads to the file being handled again.
static bool kelvo_attr_cmp(const struct kelvo_attr *src,
                           const struct kelvo_attr *dest,
                           struct fs_traversal *dest_fs) {
  if (src == NULL || dest == NULL) return false;
  if (src->version != dest->version || src->size != dest->size) return false;
  if (S_ISLNK(src->st_mode)) {
    if (!S_ISLNK(dest->st_mode)) return false;
    if (src->dtro_symlink == NULL ||
        !SameString(src->dtro_symlink, dest->dtro_symlink)) {
      return false;
    }
  } else {
    if (src->st_mode != dest->st_mode || src->st_uid != dest->st_uid ||
        src->st_gid != dest->st_gid) {
      return false;
    }
    if (S_ISREG(src->st_mode) && src->dtro_checksum != NULL) {
      if (dest->dtro_checksum != NULL) {
        if (strcmp(src->dtro_checksum, dest->dtro_checksum) != 0)
          return false;
      } else if (dest_fs->is_hash_consistent == NULL ||
                 !dest_fs->is_hash_consistent(dest_fs->context_, src)) {
        return false;
      }
    }
  }
  return SameString(src->dtro_name, dest->dtro_name);
}

// Copies one data object between the back ends and succeeds only if exactly size bytes arrived and
// both sides closed without error. Runs in a worker or in the traversal thread, so it must not
// touch the traversal state. On failure a partial object may remain, which the caller has to
// remove.
static bool copyFile(struct fs_traversal *src, const char *src_name,
                     struct fs_traversal *dest, const char *dest_name,
                     uint64_t size, perf::Statistics *pstats) {
  bool result = true;
  void *src_handle = src->get_handle(src->context_, src_name);
  void *dest_handle = dest->get_handle(dest->context_, dest_name);
  errno = 0;
  if (src_handle == NULL || src->do_fopen(src_handle, fs_open_read) != 0) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed open src : %s : %d : %s\n",
             src_name, errno, strerror(errno));
    result = false;
  } else if (dest_handle == NULL ||
             dest->do_fopen(dest_handle, fs_open_write) != 0) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed open dest : %s : %d : %s\n",
             dest_name, errno, strerror(errno));
    result = false;
  } else {
    // Every read through a source costs a round through its file system:
    // a buffer one larger than the file takes a small file in one read, a
    // short one, which ends the copy.
    const size_t buffer_size = static_cast<size_t>(
        std::min(size + 1, static_cast<uint64_t>(kCopyBufferSize)));
    std::vector<char> buffer_space(buffer_size);
    char *buffer = &buffer_space[0];
    uint64_t bytes = 0;
    while (true) {
      size_t nread = 0;
      // A count larger than the buffer is taken as a read error, since the write below would
      // otherwise run past the buffer.
      if (src->do_fread(src_handle, buffer, buffer_size, &nread) != 0 ||
          nread > buffer_size) {
        LogKelvo(kLogKelvo, kLogStderr, "Read failed : %d %s\n", errno,
                 strerror(errno));
        result = false;
        break;
      }
      if (nread > 0 && dest->do_fwrite(dest_handle, buffer, nread) != 0) {
        LogKelvo(kLogKelvo, kLogStderr, "Write failed : %d %s\n", errno,
                 strerror(errno));
        result = false;
        break;
      }
      bytes += nread;
      // A short read ends the copy. A 10-byte file gets an 11-byte buffer and is done after one
      // read of 10. A file of 3000000 bytes takes reads of 1048576, 1048576 and 902848. A file of
      // exactly 1048576 bytes fills the buffer once and needs a second read that returns 0.
      if (nread < buffer_size) break;
    }
    AddCounter(pstats, "dataBytes", bytes);
    if (src->do_fclose(src_handle) != 0) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed close src : %s : %d : %s\n",
               src_name, errno, strerror(errno));
      result = false;
    }
    // Closed even after a failed read or write. An error at this point fails the copy, as buffered
    // data may be written out only on closing.
    if (dest->do_fclose(dest_handle) != 0) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed close dest : %s : %d : %s\n",
               dest_name, errno, strerror(errno));
      result = false;
    }
    // Catches a source that shrank or grew since its stat. If 10 bytes were announced and 15 are
    // there, reads of 11 and 4 give 15, and the copy fails with EIO.
    if (result && bytes != size) {
      LogKelvo(kLogKelvo, kLogStderr, "Copied %lu of %lu bytes of %s\n",
               static_cast<unsigned long>(bytes),
               static_cast<unsigned long>(size), src_name);
      errno = EIO;
      result = false;
    }
  }
  // Freeing the handles could overwrite errno, which handle_file prints in its own message.
  const int saved_errno = errno;
  if (src_handle != NULL) src->do_ffree(src_handle);
  if (dest_handle != NULL) dest->do_ffree(dest_handle);
  errno = saved_errno;
  return result;
}

// Thread function of a copy worker: takes jobs until a terminate job arrives or the pipe fails,
// and reports each copy through copy_results_. It leaves the undoing of a failed copy to
// CollectCopyResults, because pending_links_ belongs to the traversal thread.
static void *MainWorker(void *data) {
  MainWorkerSpecificContext *sc =
      static_cast<MainWorkerSpecificContext *>(data);
  MainWorkerContext *mwc = sc->mwc;
  while (true) {
    FileCopy job;
    bool got_job;
    {
      // Released before the copy starts, so the workers take turns at the pipe but copy in
      // parallel.
      MutexLockGuard guard(&lock_pipe);
      got_job = ReadJob(pipe_chunks[0], &job);
    }
    if (!got_job || IsTerminateJob(job)) break;
    if (job.src != NULL && job.dest != NULL) {
      bool ok = false;
      // An exception that left the thread function would end the whole process. Running out of
      // memory for the buffer, for example, becomes a failed copy instead.
      try {
        ok = copyFile(mwc->src_fs, job.src, mwc->dest_fs, job.dest, job.size,
                      mwc->pstats);
      } catch (const std::exception &e) {
        LogKelvo(kLogKelvo, kLogStderr, "Copy of %s stopped: %s", job.src,
                 e.what());
      }
      if (!ok) {
        LogKelvo(kLogKelvo, kLogStderr, "File %s failed to copy\n", job.src);
      }
      // Reported before the job counts as done: once copy_queue is 0, every
      // result is there for the traversal thread.
      MutexLockGuard guard(&lock_results);
      copy_results_.push_back(CopyResult(job.dest, job.entry, job.size, ok));
    }
    // The job's strings were allocated by handle_file and passed on through the pipe, so the
    // worker is the one to free them.
    free(job.src);
    free(job.dest);
    free(job.entry);
    atomic_dec64(&copy_queue);
  }
  return NULL;
}

// Brings a regular file into the destination: finds the data object for its content, fills the
// object if it is new, then links the tree path to it. With workers the link is made while the
// copy may still be running, which is why the path is recorded in pending_links_. False fails the
// directory and with it the run.
static bool handle_file(struct fs_traversal *src, struct kelvo_attr *src_st,
                        struct fs_traversal *dest,
                        struct kelvo_attr * /* dest_st */, const char *entry,
                        perf::Statistics *pstats) {
  // Done before touch, so that an object whose copy is already known to have failed is gone by
  // then and this file starts a new copy instead of being linked to it.
  if (num_parallel_ > 0) CollectCopyResults(dest);
  // The destination's data objects are found by content, so without a hash there is nothing to
  // identify the object by.
  if (src_st->dtro_checksum == NULL) {
    LogKelvo(kLogKelvo, kLogStderr, "File %s has no content hash", entry);
    return false;
  }
  char *dest_data = dest->get_identifier(dest->context_, src_st);
  if (dest_data == NULL) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to get the identifier of %s",
             entry);
    return false;
  }
  const uint64_t size = src_st->st_size;
  errno = 0;
  const int touched = dest->touch(dest->context_, src_st);
  // Success means that the object did not exist and has just been created without its data, so it
  // has to be filled now. EEXIST means that another file with this content got there first, in
  // this run or an earlier one.
  if (touched == 0) {
    AddCounter(pstats, "dataFiles", 1);
    char *src_data = src->get_identifier(src->context_, src_st);
    bool copied = true;
    if (src_data == NULL) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to get the identifier of %s",
               entry);
      copied = false;
    } else if (num_parallel_ > 0) {
      FileCopy job;
      // The job gets its own copies, because src_data, dest_data and entry are freed in this
      // thread while the job may still be waiting.
      job.src = strdup(src_data);
      job.dest = strdup(dest_data);
      job.entry = strdup(entry);
      job.size = size;
      // Creates an empty list, which marks the object as incomplete for the code after do_link
      // below.
      pending_links_[dest_data];
      // Counted before the job is written; a fast worker could otherwise count down first and take
      // the queue below 0.
      atomic_inc64(&copy_queue);
      WriteJob(job);
    } else if (!copyFile(src, src_data, dest, dest_data, size, pstats)) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to copy %s->%s : %d : %s",
               entry, dest_data, errno, strerror(errno));
      errno = 0;
      copied = false;
    }
    free(src_data);
    if (!copied) {
      // The touched object must not stay behind without its full data, or the next file with this
      // content would find it and skip the copy.
      RemoveData(dest, dest_data);
      free(dest_data);
      return false;
    }
  } else if (errno == EEXIST) {
    AddCounter(pstats, "dataFilesDeduped", 1);
    AddCounter(pstats, "dataBytesDeduped", size);
  } else {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to touch %s->%s : %d : %s", entry,
             dest_data, errno, strerror(errno));
    errno = 0;
    free(dest_data);
    return false;
  }

  if (dest->do_link(dest->context_, entry, dest_data) != 0) {
    LogKelvo(kLogKelvo, kLogStderr, "Failed to link %s->%s : %d : %s", entry,
             dest_data, errno, strerror(errno));
    errno = 0;
    free(dest_data);
    return false;
  }
  // Finds an entry for a copy queued just now and for a deduplicated file whose object is still
  // being filled. If /a and /b have the same content, /a queues the copy and /b gets EEXIST; the
  // list becomes /a, /b, and a failed copy unlinks both.
  std::map<std::string, std::vector<std::string> >::iterator links =
      pending_links_.find(dest_data);
  if (links != pending_links_.end()) links->second.push_back(entry);
  free(dest_data);
  return true;
}

// Creates the directory, or updates the metadata if it exists. The added write bit stays in the
// destination: a source mode of 0555 is stored as 0755, so the comparison in a later run sees a
// difference and comes through here again.
static bool handle_dir(struct fs_traversal * /* src */,
                       struct kelvo_attr *src_st, struct fs_traversal *dest,
                       struct kelvo_attr * /* dest_st */, const char *entry) {
  // The export must always be able to write into its directories.
  src_st->st_mode |= S_IWUSR;
  errno = 0;
  if (dest->do_mkdir(dest->context_, entry, src_st) == 0) return true;
  if (errno == EEXIST) {
    errno = 0;
    if (dest->set_meta(dest->context_, entry, src_st) != 0) {
      LogKelvo(kLogKelvo, kLogStderr, "Traversal failed to set_meta %s",
               entry);
      return false;
    }
    return true;
  }
  LogKelvo(kLogKelvo, kLogStderr, "Traversal failed to mkdir %s : %d : %s",
           entry, errno, strerror(errno));
  return false;
}

// An entry the export cannot handle fails its directory.
static bool UnknownFileType(mode_t mode, const char *side, const char *entry) {
  LogKelvo(kLogKelvo, kLogStderr,
           "Encountered unknown file type '%d' for %s file %s",
           static_cast<int>(mode & S_IFMT), side, entry);
  return false;
}

// Makes the destination entry match the source entry of the same or a
// smaller name (cmp <= 0).
static bool SyncSourceEntry(const char *entry, struct kelvo_attr *src_st,
                            struct kelvo_attr *dest_st, int cmp,
                            struct fs_traversal *src,
                            struct fs_traversal *dest, bool recursive,
                            perf::Statistics *pstats) {
  // dest_st describes this entry only if cmp is 0; otherwise it belongs to another name and must
  // not be looked at. If the destination record carries a checksum, its back end also has to
  // confirm it before the entry is left alone.
  if (cmp == 0 && kelvo_attr_cmp(src_st, dest_st, dest) &&
      (dest_st->dtro_checksum == NULL ||
       (dest->is_hash_consistent != NULL &&
        dest->is_hash_consistent(dest->context_, dest_st)))) {
    // Equal attributes of a directory say nothing about its content, so it is still visited.
    if (S_ISDIR(src_st->st_mode) && recursive)
      add_dir_for_sync(entry, true);
    return true;
  }
  const mode_t mode = src_st->st_mode;
  if (S_ISREG(mode)) {
    return handle_file(src, src_st, dest, dest_st, entry, pstats);
  }
  if (S_ISDIR(mode)) {
    if (!handle_dir(src, src_st, dest, dest_st, entry)) return false;
    // Added after the directory has been made, so it exists by the time its entries are created.
    if (recursive) add_dir_for_sync(entry, true);
    return true;
  }
  if (S_ISLNK(mode)) {
    errno = 0;
    if (src_st->dtro_symlink == NULL ||
        dest->do_symlink(dest->context_, entry, src_st->dtro_symlink,
                         src_st) != 0) {
      LogKelvo(kLogKelvo, kLogStderr,
               "Traversal failed to symlink %s->%s : %d : %s", entry,
               src_st->dtro_symlink ? src_st->dtro_symlink : "(null)", errno,
               strerror(errno));
      return false;
    }
    return true;
  }
  // A named pipe has no content to export. It is left out without failing the directory, unlike
  // sockets and devices, which end up in UnknownFileType.
  if (S_ISFIFO(mode)) {
    LogKelvo(kLogKelvo, kLogStderr, "Skipping pipe: %s", entry);
    return true;
  }
  return UnknownFileType(mode, "source", entry);
}

// Declared ahead because RemoveDestEntry and SyncDirectory call each other to empty a directory.
static bool SyncDirectory(const char *dir, struct fs_traversal *src,
                          struct fs_traversal *dest, bool recursive,
                          bool from_source, perf::Statistics *pstats);

// Removes a destination entry that has no source counterpart.
static bool RemoveDestEntry(const char *entry, struct kelvo_attr *dest_st,
                            struct fs_traversal *src,
                            struct fs_traversal *dest,
                            perf::Statistics *pstats) {
  const mode_t mode = dest_st->st_mode;
  if (S_ISREG(mode) || S_ISLNK(mode)) {
    if (dest->do_unlink(dest->context_, entry) != 0) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to unlink file %s", entry);
      return false;
    }
    return true;
  }
  if (S_ISDIR(mode)) {
    // Emptied without asking the source: whatever it holds at that path,
    // the specification or the listing has deselected it.
    if (!SyncDirectory(entry, src, dest, true, false, pstats)) return false;
    if (dest->do_rmdir(dest->context_, entry) != 0) {
      LogKelvo(kLogKelvo, kLogStderr, "Failed to remove directory %s", entry);
      return false;
    }
    return true;
  }
  return UnknownFileType(mode, "destination", entry);
}

// Merges the two sorted listings of one directory. With a, c in the source and b, c in the
// destination, a is smaller than b and is created, then b is smaller than c and is removed, then c
// is compared with c. Both paths share the prefix dir, so comparing full paths gives the order of
// the names. Source subdirectories are only put on the stack, not entered. Stops at the first
// failure and leaves the rest of the directory as it is.
static bool SyncDirectory(const char *dir, struct fs_traversal *src,
                          struct fs_traversal *dest, bool recursive,
                          bool from_source, perf::Statistics *pstats) {
  char **src_list = NULL;
  size_t src_len = 0;
  if (from_source && !list_src_dir(src, dir, &src_list, &src_len))
    return false;
  char **dest_list = NULL;
  size_t dest_len = 0;
  dest->list_dir(dest->context_, dir, &dest_list, &dest_len);
  // A destination that gives no list counts as empty, so the source entries are all handled as
  // new.
  if (dest_list == NULL) dest_len = 0;
  if (dest_len > 0) qsort(dest_list, dest_len, sizeof(char *), strcmp_list);

  ssize_t src_cursor = -1;
  ssize_t dest_cursor = -1;
  char *src_entry = NULL;
  char *dest_entry = NULL;
  struct kelvo_attr *src_st = kelvo_attr_init();
  struct kelvo_attr *dest_st = kelvo_attr_init();
  // 0 makes the first round fetch an entry from both sides, just as after a match.
  int cmp = 0;
  bool advance_src = true;
  bool result = true;
  while (true) {
    if (advance_src) {
      if (getNext(src, dir, src_list, src_len, &src_entry, &src_cursor,
                  &src_st, true, true, pstats) == kNextFailed) {
        result = false;
        break;
      }
      if (cmp == 0) {
        getNext(dest, dir, dest_list, dest_len, &dest_entry, &dest_cursor,
                &dest_st, false, false, pstats);
      } else {
        AddCounter(pstats, "entriesDest", 1);
      }
    }
    if (src_entry == NULL && dest_entry == NULL) break;
    cmp = robust_strcmp(src_entry, dest_entry);
    if (cmp <= 0) {
      if (!SyncSourceEntry(src_entry, src_st, dest_st, cmp, src, dest,
                           recursive, pstats)) {
        result = false;
        break;
      }
      // The next round always fetches a source entry, but a destination entry only if the names
      // matched. After cmp < 0 the current destination entry still waits for its counterpart.
      advance_src = true;
    } else {
      if (!RemoveDestEntry(dest_entry, dest_st, src, dest, pstats)) {
        result = false;
        break;
      }
      // Moves the destination alone; the source entry is kept and compared with the new one.
      getNext(dest, dir, dest_list, dest_len, &dest_entry, &dest_cursor,
              &dest_st, false, false, pstats);
      advance_src = false;
    }
  }

  // Reached on success and failure alike, so the loop has to leave by break, not by return.
  kelvo_list_free(src_list);
  kelvo_list_free(dest_list);
  free(src_entry);
  free(dest_entry);
  kelvo_attr_free(src_st);
  kelvo_attr_free(dest_st);
  return result;
}

// Handles a single directory. With recursive set its subdirectories are left in dirs_, and they
// are not synchronised until SyncFull takes them.
bool Sync(const char *dir, struct fs_traversal *src, struct fs_traversal *dest,
          bool recursive, perf::Statistics *pstats) {
  return SyncDirectory(dir, src, dest, recursive, true, pstats);
}

// Works through the stack until it is empty, latest directory first, so a subtree is finished
// before its siblings and the call depth does not grow with the source tree. Without a prepared
// directory it starts at the root. After a failure the remaining directories stay in dirs_ for the
// caller to clear.
bool SyncFull(struct fs_traversal *src, struct fs_traversal *dest,
              perf::Statistics *pstats, uint64_t last_print_time) {
  if (dirs_.empty()) add_dir_for_sync("", true);
  while (!dirs_.empty()) {
    RecDir *next = dirs_.back();
    dirs_.pop_back();
    if (!Sync(next->dir, src, dest, next->recursive, pstats)) {
      LogKelvo(kLogKelvo, kLogStderr, "File %s failed to copy\n", next->dir);
      delete next;
      return false;
    }
    // A period of 0 turns off the progress output during the traversal.
    if (stat_update_period_ > 0 &&
        platform_monotonic_time() - last_print_time > stat_update_period_) {
      PrintStatistics(pstats, perf::Statistics::kPrintSimple);
      last_print_time = platform_monotonic_time();
    }
    delete next;
  }
  return true;
}

namespace {

// The copy workers of one SyncInit.
class Workers {
 public:
  // Both vectors get their final size here. The threads are handed pointers into contexts_ and to
  // shared_, so the vectors must not grow and the object has to outlive the threads: Stop must run
  // before it is deleted.
  Workers(struct fs_traversal *src, struct fs_traversal *dest,
          perf::Statistics *pstats, unsigned count)
      : threads_(count), contexts_(count), started_(0), pipe_open_(false) {
    shared_.src_fs = src;
    shared_.dest_fs = dest;
    shared_.pstats = pstats;
    shared_.parallel = count;
  }

  // False, with the started ones stopped again, when a thread cannot start.
  bool Start() {
    MakePipe(pipe_chunks);
    pipe_open_ = true;
    LogKelvo(kLogKelvo, kLogStdout, "Starting %u workers",
             static_cast<unsigned>(threads_.size()));
    for (unsigned i = 0; i < threads_.size(); ++i) {
      contexts_[i].mwc = &shared_;
      contexts_[i].num_thread = i;
      const int retval =
          pthread_create(&threads_[i], NULL, MainWorker, &contexts_[i]);
      if (retval != 0) {
        LogKelvo(kLogKelvo, kLogStderr, "Failed to start worker %u : %d : %s",
                 i, retval, strerror(retval));
        Stop();
        return false;
      }
      // Counts only threads that really run, so that Stop sends and joins exactly that many.
      ++started_;
    }
    return true;
  }

  void Stop() {
    // Makes a second call harmless: after a failed Start the workers are already stopped, and
    // SyncInit still calls Stop.
    if (!pipe_open_) return;
    LogKelvo(kLogKelvo, kLogStdout, "Stopping %u workers", started_);
    FileCopy terminate;
    memset(&terminate, 0, sizeof(terminate));
    // One terminate job for each worker, since a worker leaves after reading a single one. They
    // queue up behind any copy jobs still in the pipe.
    for (unsigned i = 0; i < started_; ++i) WriteJob(terminate);
    for (unsigned i = 0; i < started_; ++i) {
      const int retval = pthread_join(threads_[i], NULL);
      if (retval != 0) {
        LogKelvo(kLogKelvo, kLogStderr, "Failed to join worker %u : %d : %s",
                 i, retval, strerror(retval));
      }
    }
    started_ = 0;
    // Closed only after the joins, as a worker may still be reading from it.
    ClosePipe(pipe_chunks);
    pipe_chunks[0] = pipe_chunks[1] = -1;
    pipe_open_ = false;
  }

 private:
  MainWorkerContext shared_;
  std::vector<pthread_t> threads_;
  std::vector<MainWorkerSpecificContext> contexts_;
  unsigned started_;
  bool pipe_open_;
};

}  // anonymous namespace

// Runs a whole synchronisation from base, or from the root if base is NULL, and returns 0 on
// success and 1 on failure. After the setup every outcome takes the same way down: wait for the
// queue, stop the workers, take the last results, clear the global state.
int SyncInit(struct fs_traversal *src, struct fs_traversal *dest,
             const char *base, const char *spec, uint64_t parallel,
             uint64_t stat_period) {
  num_parallel_ = parallel;
  stat_update_period_ = stat_period;
  perf::Statistics *pstats = GetSyncStatTemplate();
  atomic_write64(&copy_queue, 0);
  copies_failed_ = false;
  pending_links_.clear();

  Workers *workers = NULL;
  bool result = true;
  if (num_parallel_ > 0) {
    workers = new Workers(src, dest, pstats, num_parallel_);
    if (!workers->Start()) result = false;
  }

  if (result && spec != NULL) {
    SpecTree *tree = SpecTree::Create(spec);
    if (tree == NULL) {
      result = false;
    } else {
      // The old tree is dropped only once the new one has been read. From here spec_tree_ owns it.
      ResetSpecTree();
      spec_tree_ = tree;
    }
  }

  if (result) {
    add_dir_for_sync(base != NULL ? base : "", true);
    result = SyncFull(src, dest, pstats, 0);
  }

  uint64_t last_print_time = 0;
  // Also waited for after a failed traversal: queued copies may belong to paths already linked,
  // and their results decide which of those have to go.
  while (atomic_read64(&copy_queue) != 0) {
    if (platform_monotonic_time() - last_print_time > stat_update_period_) {
      PrintStatistics(pstats, perf::Statistics::kPrintSimple);
      last_print_time = platform_monotonic_time();
    }
    CollectCopyResults(dest);
    SafeSleepMs(100);
  }
  if (workers != NULL) {
    workers->Stop();
    delete workers;
  }
  // Without workers a later SyncFull must copy in its own thread.
  num_parallel_ = 0;
  // Takes results that came in after the last round of the loop above. The workers are joined by
  // now, so none can follow, and copies_failed_ is final.
  CollectCopyResults(dest);
  if (copies_failed_) result = false;
  pending_links_.clear();
  // A failed run leaves directories pending; the next run starts afresh.
  for (unsigned i = 0; i < dirs_.size(); ++i) delete dirs_[i];
  dirs_.clear();

  PrintStatistics(pstats, perf::Statistics::kPrintHeader);
  // The workers add to these counters while copying, so they have to be joined before this point.
  delete pstats;
  ResetSpecTree();
  return result ? 0 : 1;
}

// Returns the back end's result, or 0 if it has no garbage collector.
int GarbageCollect(struct fs_traversal *fs) {
  LogKelvo(kLogKelvo, kLogStdout, "Performing garbage collection...");
  const uint64_t start_time = platform_monotonic_time();
  int retval = 0;
  if (fs->garbage_collector != NULL)
    retval = fs->garbage_collector(fs->context_);
  LogKelvo(kLogKelvo, kLogStdout, "Garbage collection took %lu seconds.",
           static_cast<unsigned long>(platform_monotonic_time() - start_time));
  return retval;
}

// The caller owns the result; SyncInit deletes it at the end of its run. A new counter has to be
// registered here before AddCounter may use its name.
perf::Statistics *GetSyncStatTemplate() {
  perf::Statistics *result = new perf::Statistics();
  result->Register("cntFile", "Number of files from source repository");
  result->Register("cntDir", "Number of directories from source repository");
  result->Register("cntSymlink", "Number of symlinks from source repository");
  result->Register("cntByte", "Byte count of projected repository");
  result->Register("entriesSrc",
                   "Number of file system entries processed in the source");
  result->Register(
      "entriesDest",
      "Number of file system entries processed in the destination");
  result->Register(
      "dataFiles",
      "Number of data files transferred from source to destination");
  result->Register("dataBytes", "Bytes transferred from source to destination");
  result->Register("dataFilesDeduped",
                   "Number of files not copied due to deduplication");
  result->Register("dataBytesDeduped",
                   "Number of bytes not copied due to deduplication");
  return result;
}

// The name has to match exactly. NULL and unknown names are logged and give NULL, which the caller
// has to check for.
struct fs_traversal *FindInterface(const char *type) {
  if (type != NULL && strcmp(type, "posix") == 0) return posix_get_interface();
  if (type != NULL && strcmp(type, "kelvo") == 0)
    return libkelvo_get_interface();
  LogKelvo(kLogKelvo, kLogStderr, "Unknown File System Interface : %s",
           type != NULL ? type : "(null)");
  return NULL;
}

}  // namespace shrinkwrap
