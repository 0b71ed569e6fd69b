/*
 * Deletes the flagged files of a store's two-level data directories once the data directory holds
 * the last hard link to them. RunGarbageCollection splits the first-level directories among the
 * workers and waits for them; each worker walks its share and checks every entry's inode against
 * the flagged map. The workers share that map, guarded by one mutex, and a failure flag that makes
 * them all stop early.
 */
#include "kelvo/shrinkwrap/posix/garbage_collector.h"

#include <dirent.h>
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelvo/shrinkwrap/posix/helpers.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"

namespace {

// Collects one data directory; false when the store is damaged.
bool CollectDirectory(const posix_gc_thread *gc, const std::string &dir_path,
                      int64_t *files_removed, int64_t *bytes_removed) {
  fs_traversal_posix_context *posix_ctx =
      static_cast<fs_traversal_posix_context *>(gc->ctx->ctx);
  DIR *dir = opendir(dir_path.c_str());
  if (dir == NULL) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Garbage collection: cannot open data directory '%s' "
             "(errno: %d)",
             dir_path.c_str(), errno);
    return false;
  }
  struct dirent *de;
  while ((de = readdir(dir)) != NULL) {
    if (gc->failed->load()) break;
    bool flagged;
    {
      // Other workers erase from the map while this one searches it, so even the lookup needs the
      // lock; it is released before any file system call.
      std::lock_guard<std::mutex> guard(*gc->flagged_lock);
      std::map<uint64_t, bool>::const_iterator i =
          posix_ctx->gc_flagged.find(de->d_ino);
      flagged = (i != posix_ctx->gc_flagged.end()) && i->second;
    }
    if (!flagged) continue;
    const std::string path = dir_path + de->d_name;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0) {
      LogKelvo(kLogKelvo, kLogStderr,
               "Garbage collection: cannot stat '%s' (errno: %d)",
               path.c_str(), errno);
      closedir(dir);
      return false;
    }
    // A count above 1 means the file is still linked from elsewhere. It stays flagged, so a later
    // run can examine it again.
    if (info.st_nlink != 1) continue;
    if (unlink(path.c_str()) != 0) {
      LogKelvo(kLogKelvo, kLogStderr,
               "Garbage collection: cannot delete '%s' (errno: %d)",
               path.c_str(), errno);
      closedir(dir);
      return false;
    }
    (*files_removed)++;
    *bytes_removed += info.st_size;
    // The file system may give the freed inode number to a new file, which a leftover entry would
    // mark as flagged.
    std::lock_guard<std::mutex> guard(*gc->flagged_lock);
    posix_ctx->gc_flagged.erase(info.st_ino);
  }
  closedir(dir);
  return true;
}

}  // anonymous namespace

void *PosixGcMainWorker(void *data) {
  posix_gc_thread *gc = static_cast<posix_gc_thread *>(data);
  int64_t files_removed = 0;
  int64_t bytes_removed = 0;
  // Striding by the number of workers gives each directory to exactly one of them: of 4 workers,
  // number 1 takes 01, 05, 09 and so on up to fd. Workers numbered above 255 find nothing to do.
  for (unsigned i = gc->thread_num; i <= 0xff && !gc->failed->load();
       i += gc->thread_total) {
    for (unsigned j = 0; j <= 0xff && !gc->failed->load(); ++j) {
      char dir_name[8];
      snprintf(dir_name, sizeof(dir_name), "/%02x/%02x/", i, j);
      if (!CollectDirectory(gc, std::string(gc->ctx->data) + dir_name,
                            &files_removed, &bytes_removed)) {
        gc->failed->store(true);
      }
    }
  }
  // The totals are kept locally and added once, also after a failure, so files deleted before the
  // stop are still counted.
  gc->stat->Lookup("Files removed")->Xadd(files_removed);
  gc->stat->Lookup("Bytes removed")->Xadd(bytes_removed);
  return NULL;
}

int RunGarbageCollection(struct fs_traversal_context *ctx) {
  fs_traversal_posix_context *posix_ctx =
      static_cast<fs_traversal_posix_context *>(ctx->ctx);
  const int num_threads = posix_ctx->num_threads;
  perf::Statistics *stat = new perf::Statistics();
  stat->Register("Files removed",
                 "Number of deduplicated files removed by Garbage Collector");
  stat->Register("Bytes removed", "Sum of sizes of removed files");

  std::mutex flagged_lock;
  std::atomic<bool> failed(false);
  if (num_threads < 2) {
    posix_gc_thread gc = {ctx, stat, 1, 0, &flagged_lock, &failed};
    PosixGcMainWorker(&gc);
  } else {
    // Sized up front because each thread keeps a pointer to its element, which must not move.
    std::vector<posix_gc_thread> workers(num_threads);
    std::vector<pthread_t> threads(num_threads);
    for (int i = 0; i < num_threads; ++i) {
      posix_gc_thread gc = {ctx, stat, static_cast<unsigned>(num_threads),
                            static_cast<unsigned>(i), &flagged_lock, &failed};
      workers[i] = gc;
    }
    int started = 0;
    for (; started < num_threads; ++started) {
      const int retval = pthread_create(&threads[started], NULL,
                                        PosixGcMainWorker, &workers[started]);
      if (retval != 0) {
        // The workers already running stop at their next entry.
        LogKelvo(kLogKelvo, kLogStderr,
                 "Failed to start garbage collection worker (error: %d)",
                 retval);
        failed.store(true);
        break;
      }
    }
    // Joins only the threads that did start, and must come before the return, since they use the
    // mutex, the flag and the vectors on this stack frame.
    for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  }
  LogKelvo(kLogKelvo, kLogStdout, "%s",
           stat->PrintList(perf::Statistics::kPrintHeader).c_str());
  delete stat;
  return failed.load() ? -1 : 0;
}
