/*
 * Brings up and takes down the two long-lived parts of a client: the process-wide FileSystem, with
 * logging, counters, SQLite, workspace and cache manager, and a MountPoint with signatures,
 * downloads, catalogs and lookup tables. Create() of either class builds the object step by step
 * from option values and returns it even if a step fails, so callers must check the boot status
 * before use. Later steps get pointers to the results of earlier ones, hence order matters. The
 * destructors cope with half-built objects, since pointer members start as NULL. A MountPoint
 * borrows the cache manager, so its FileSystem must outlive it.
 */
#include "kelvo/mountpoint.h"

#include <errno.h>
#include <fcntl.h>
#include <google/protobuf/stubs/common.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "kelvo/authz/authz_curl.h"
#include "kelvo/authz/authz_fetch.h"
#include "kelvo/authz/authz_session.h"
#include "kelvo/backoff.h"
#include "kelvo/cache.h"
#include "kelvo/cache_extern.h"
#include "kelvo/cache_posix.h"
#include "kelvo/cache_ram.h"
#include "kelvo/cache_stream.h"
#include "kelvo/cache_tiered.h"
#include "kelvo/catalog_mgr_client.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/chunk_tables.h"
#include "kelvo/client_ctx.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/fetch.h"
#include "kelvo/file_watcher.h"
#include "kelvo/glue_buffer.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/kvstore.h"
#include "kelvo/lru_md.h"
#include "kelvo/magic_xattr.h"
#include "kelvo/manifest_ensemble.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/network/download.h"
#include "kelvo/options.h"
#include "kelvo/quota.h"
#include "kelvo/quota_external.h"
#include "kelvo/quota_posix.h"
#include "kelvo/resolv_conf_event_handler.h"
#include "kelvo/sanitizer.h"
#include "kelvo/sqlite_setup.h"
#include "kelvo/sqlitevfs.h"
#include "kelvo/statistics.h"
#include "kelvo/telemetry_aggregator.h"
#include "kelvo/tracer.h"
#include "kelvo/uid_map.h"
#include "kelvo/util/file_lock.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "kelvo/util/uuid.h"
#include "kelvo/wpad.h"

// Effective user and group id of the process, filled in by the FileSystem constructor; both read
// as 0 until then.
uid_t g_uid = 0;
gid_t g_gid = 0;

// Guards the single instance: the constructor asserts that it is false and sets it, the destructor
// clears it as its last step. Much of what FileSystem sets up is global to the process (SQLite,
// log settings, the read-only file layer), so two live instances would overwrite each other's
// state.
bool FileSystem::g_alive = false;
// Options of this instance are read under their plain names, while any other instance has its name
// spliced into the key; see MkCacheParm(). Its type is fixed to posix in SetupCacheMgr().
const char *FileSystem::kDefaultCacheMgrInstance = "default";
const char *FileSystem::kDefaultCacheBase = "/var/lib/kelvo";

void FileSystem::IoErrorInfo::Reset() {
  if (counter_ != NULL) counter_->Set(0);
  timestamp_last_ = 0;
}

// The count and the time stamp are updated in two separate steps, so a concurrent reader may see
// the new count together with the old time. Before CreateStatistics() has set a counter, only the
// time stamp is kept and count() reports 0.
void FileSystem::IoErrorInfo::AddIoError() {
  if (counter_ != NULL) counter_->Inc();
  timestamp_last_ = time(NULL);
}

int64_t FileSystem::IoErrorInfo::count() const {
  return (counter_ == NULL) ? 0 : counter_->Get();
}

FileSystem::FileSystem(const FileSystemInfo &fs_info)
    : name_(fs_info.name),
      exe_path_(fs_info.exe_path),
      type_(fs_info.type),
      options_mgr_(fs_info.options_mgr),
      wait_workspace_(fs_info.wait_workspace),
      foreground_(fs_info.foreground),
      n_fs_open_(NULL),
      n_fs_dir_open_(NULL),
      n_fs_lookup_(NULL),
      n_fs_lookup_negative_(NULL),
      n_fs_stat_(NULL),
      n_fs_stat_stale_(NULL),
      n_fs_statfs_(NULL),
      n_fs_statfs_cached_(NULL),
      n_fs_read_(NULL),
      n_fs_readlink_(NULL),
      n_fs_forget_(NULL),
      n_fs_inode_replace_(NULL),
      no_open_files_(NULL),
      no_open_dirs_(NULL),
      n_eio_total_(NULL),
      n_eio_01_(NULL),
      n_eio_02_(NULL),
      n_eio_03_(NULL),
      n_eio_04_(NULL),
      n_eio_05_(NULL),
      n_eio_06_(NULL),
      n_eio_07_(NULL),
      n_eio_08_(NULL),
      n_emfile_(NULL),
      statistics_(NULL),
      hist_fs_lookup_(NULL),
      hist_fs_forget_(NULL),
      hist_fs_forget_multi_(NULL),
      hist_fs_getattr_(NULL),
      hist_fs_readlink_(NULL),
      hist_fs_opendir_(NULL),
      hist_fs_releasedir_(NULL),
      hist_fs_readdir_(NULL),
      hist_fs_open_(NULL),
      hist_fs_read_(NULL),
      hist_fs_release_(NULL),
      fd_workspace_lock_(-1),
      found_previous_crash_(false),
      nfs_mode_(kNfsNone),
      cache_mgr_(NULL),
      uuid_cache_(NULL),
      nfs_maps_(NULL),
      has_custom_sqlitevfs_(false),
      sqlite_setup_(NULL),
      sqlite_temp_dir_(NULL) {
  // A second FileSystem can be created only after the first one has been deleted, even if the
  // first one failed to boot.
  assert(!g_alive);
  g_alive = true;
  g_uid = geteuid();
  g_gid = getegid();

  // The key goes through MkCacheParm() so that the other spelling of the option for the default
  // instance is honored as well. The flag is a global of the catalog code that is only ever
  // switched on here, so it stays on for later file systems of the same process.
  std::string optarg;
  if (options_mgr_->GetValue(
          MkCacheParm("KELVO_CACHE_SERVER_MODE", kDefaultCacheMgrInstance),
          &optarg) &&
      options_mgr_->IsOn(optarg)) {
    catalog::g_raw_symlinks = true;
  }
}

// Never returns NULL: a failing step leaves its reason in the object and the half-built object is
// handed out, so the caller can read the error and must still delete it. Success is marked only at
// the end by kFailOk. Logging comes first to make the following steps able to report, and the
// workspace precedes everything that stores files in it.
FileSystem *FileSystem::Create(const FileSystemInfo &fs_info) {
  FileSystem *file_system = new FileSystem(fs_info);

  SetupGlobalEnvironmentParams();

  std::string error;
  if (!SetupLoggingStandalone(file_system->options_mgr_, file_system->name_,
                              &error)) {
    file_system->Fail(loader::kFailOptions, error);
    return file_system;
  }
  // Counters have to exist before SQLite, the cache manager and the file layer, because the latter
  // two are given statistics_ and the I/O error counter is wired up here.
  file_system->CreateStatistics();
  if (!file_system->SetupSqlite()) return file_system;
  if (!file_system->DetermineNfsMode()) return file_system;
  if (!file_system->SetupWorkspace()) return file_system;

  // SQLite frees the string itself at shutdown only when it allocated it.
  // A directory that the program chose stays.
  if (sqlite3_temp_directory == NULL) {
    // SQLite requires this string to come from sqlite3_malloc(), as it may free it by itself. One
    // byte is added for the terminating zero: in the fuse module workspace_ is "." by now, which
    // makes a length of 2. The pointer is remembered so that the destructor can tell whether the
    // setting is still ours.
    const size_t len = file_system->workspace_.length() + 1;
    sqlite3_temp_directory = static_cast<char *>(sqlite3_malloc(len));
    snprintf(sqlite3_temp_directory, len, "%s",
             file_system->workspace_.c_str());
    file_system->sqlite_temp_dir_ = sqlite3_temp_directory;
  }

  // Needs the workspace to be locked and, for fuse, to be the current directory, since the posix
  // settings replace a cache path equal to the workspace by ".".
  if (!file_system->TriageCacheMgr()) return file_system;
  file_system->SetupUuid();

  // Catalogs are opened through the layer by its name; the default layer
  // stays SQLite's, for the other databases of the process.
  const bool retval = sqlite::RegisterVfsRdOnly(
      file_system->cache_mgr_, file_system->statistics_,
      sqlite::kVfsOptNone);
  assert(retval);
  // Set only after the registration, so that the destructor of a file system that failed earlier
  // doesn't unregister a layer it never registered.
  file_system->has_custom_sqlitevfs_ = true;

  ClientCtx::GetInstance();

  file_system->boot_status_ = loader::kFailOk;
  return file_system;
}

// Runs for fully and for partly built objects alike. Users go before what they use: the file layer
// before the cache manager it was given, the cache manager before the SQLite teardown and the
// counters. MountPoint objects must be gone by then, because their destructor still asks for the
// cache manager.
FileSystem::~FileSystem() {
  ClientCtx::CleanupInstance();

  // The layer holds a pointer to cache_mgr_, so it has to disappear before that object is deleted
  // below.
  if (has_custom_sqlitevfs_) sqlite::UnregisterVfsRdOnly();

  delete uuid_cache_;
  uuid_cache_ = NULL;
  // nfs_maps_ is never built in this program
  delete cache_mgr_;
  cache_mgr_ = NULL;

  // The program may have set its own meanwhile, freeing ours.
  if ((sqlite_temp_dir_ != NULL) &&
      (sqlite3_temp_directory == sqlite_temp_dir_)) {
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = NULL;
  }

  // For fuse this path is relative to the workspace, so it resolves correctly only while the
  // current directory set by SetupCwd() is unchanged. Removing the sentinel is what marks a
  // regular exit; if it stays behind, the next start reports a crash.
  if (!path_crash_guard_.empty()) unlink(path_crash_guard_.c_str());
  // The name is removed while the lock is still held. The other way round, another process could
  // take the lock in between and then lose its lock file to this unlink. An empty path means that
  // the lock was never ours.
  if (!path_workspace_lock_.empty()) unlink(path_workspace_lock_.c_str());
  if (fd_workspace_lock_ >= 0) UnlockFile(fd_workspace_lock_);

  // Comes after the file layer and the cache manager are gone and after the temporary directory
  // string was released with sqlite3_free().
  TearDownSqlite();

  delete hist_fs_lookup_;
  delete hist_fs_forget_multi_;
  delete hist_fs_forget_;
  delete hist_fs_getattr_;
  delete hist_fs_readlink_;
  delete hist_fs_opendir_;
  delete hist_fs_releasedir_;
  delete hist_fs_readdir_;
  delete hist_fs_open_;
  delete hist_fs_read_;
  delete hist_fs_release_;
  delete statistics_;

  SetLogSyslogPrefix("");
  SetLogMicroSyslog("");

  // Protocol buffers can't be used any more in this process after this call, which frees the
  // global objects of the library.
  google::protobuf::ShutdownProtobufLibrary();

  // Must stay the last step: from here on the assertion in the constructor lets a new instance in.
  g_alive = false;
}

// Overwrites a value inherited from the environment, so that KELVO_ARCH always describes the
// running machine. Harmless to repeat, which happens because both Create() and
// SetupLoggingStandalone() call it.
void FileSystem::SetupGlobalEnvironmentParams() {
  setenv("KELVO_ARCH", GetArch().c_str(), 1 /* overwrite */);
}

// Usable without a FileSystem object, which is why it sets the environment by itself. The private
// log is probed before any log setting is changed, so on failure the former settings stay in
// effect. The error pointer may be NULL if the caller only wants the result.
bool FileSystem::SetupLoggingStandalone(OptionsManager *options_mgr,
                                        const std::string &prefix,
                                        std::string *error) {
  SetupGlobalEnvironmentParams();

  std::string optarg;
  // The util library ends the process on a private log file it can't open;
  // a library user must get an error instead, so the file is tried first.
  std::string usyslog;
  const bool has_usyslog = options_mgr->GetValue("KELVO_USYSLOG", &usyslog);
  if (has_usyslog && !usyslog.empty()) {
    // Both the log and its ".1" sibling are opened for appending and created if missing, which
    // leaves existing content alone. If the second one fails, an empty first file may remain.
    const std::string paths[] = {usyslog, usyslog + ".1"};
    for (unsigned i = 0; i < 2; ++i) {
      // The mode 0600 applies only if the file is created here; O_APPEND without O_TRUNC keeps
      // what a previous run has logged.
      const int fd = open(paths[i].c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (error != NULL) {
          *error = "could not open micro syslog " + paths[i] + " (" +
                   StringifyInt(errno) + ")";
        }
        return false;
      }
      close(fd);
    }
  }

  if (options_mgr->GetValue("KELVO_SYSLOG_LEVEL", &optarg))
    SetLogSyslogLevel(static_cast<int>(String2Uint64(optarg)));
  if (options_mgr->GetValue("KELVO_SYSLOG_FACILITY", &optarg))
    SetLogSyslogFacility(static_cast<int>(String2Int64(optarg)));
  if (has_usyslog) SetLogMicroSyslog(usyslog);

  std::string log_prefix = prefix;
  // An explicitly configured prefix wins over the one passed by the caller, which is the file
  // system name when called from Create().
  if (options_mgr->GetValue("KELVO_SYSLOG_PREFIX", &optarg))
    log_prefix = optarg;
  SetLogSyslogPrefix(log_prefix);
  return true;
}

// Creates the counter registry and keeps the returned pointers for quick access in the file system
// calls. The individual counters are not deleted in the destructor, they go with statistics_.
// Names must be unique within the registry, and each MountPoint forks this registry for its own
// counters.
void FileSystem::CreateStatistics() {
  statistics_ = new perf::Statistics();

  // The string classes keep no counters of their own in this build; the
  // names are registered so that every listing of the counters has them.
  statistics_->Register("pathstring.n_instances", "Number of instances");
  statistics_->Register("pathstring.n_overflows", "Number of overflows");
  statistics_->Register("namestring.n_instances", "Number of instances");
  statistics_->Register("namestring.n_overflows", "Number of overflows");
  statistics_->Register("linkstring.n_instances", "Number of instances");
  statistics_->Register("linkstring.n_overflows", "Number of overflows");

  n_fs_open_ = statistics_->Register("kelvo.n_fs_open",
                                     "Overall number of file open operations");
  n_fs_dir_open_ = statistics_->Register(
      "kelvo.n_fs_dir_open", "Overall number of directory open operations");
  n_fs_lookup_ = statistics_->Register("kelvo.n_fs_lookup", "Number of lookups");
  n_fs_lookup_negative_ = statistics_->Register("kelvo.n_fs_lookup_negative",
                                                "Number of negative lookups");
  n_fs_stat_ = statistics_->Register("kelvo.n_fs_stat", "Number of stats");
  n_fs_stat_stale_ = statistics_->Register(
      "kelvo.n_fs_stat_stale",
      "Number of stats for stale (open, meanwhile changed) regular files");
  n_fs_statfs_ = statistics_->Register("kelvo.n_fs_statfs",
                                       "Overall number of statsfs calls");
  n_fs_statfs_cached_ = statistics_->Register(
      "kelvo.n_fs_statfs_cached",
      "Number of statsfs calls that accessed the cached statfs info");
  n_fs_read_ = statistics_->Register("kelvo.n_fs_read", "Number of files read");
  n_fs_readlink_ =
      statistics_->Register("kelvo.n_fs_readlink", "Number of links read");
  n_fs_forget_ =
      statistics_->Register("kelvo.n_fs_forget", "Number of inode forgets");
  n_fs_inode_replace_ = statistics_->Register(
      "kelvo.n_fs_inode_replace",
      "Number of stale inodes that got replaced by an up-to-date version");
  no_open_files_ = statistics_->Register("kelvo.no_open_files",
                                         "Number of currently opened files");
  no_open_dirs_ = statistics_->Register(
      "kelvo.no_open_dirs", "Number of currently opened directories");
  // From here on AddIoError() counts in a registered counter; until now it had only recorded the
  // time of the error.
  io_error_info_.SetCounter(
      statistics_->Register("kelvo.n_io_error", "Number of I/O errors"));

  // This is a counter of its own and not computed from eio.01 to eio.08, so code that raises one
  // of those has to raise the total as well. A new counter of this family also belongs into the
  // list in ResetErrorCounters().
  n_eio_total_ = statistics_->Register(
      "eio.total",
      "EIO returned to calling process. Sum of individual eio counters");
  n_eio_01_ = statistics_->Register(
      "eio.01", "EIO returned by kelvo:kelvo_lookup() - lookup failed");
  n_eio_02_ = statistics_->Register(
      "eio.02",
      "EIO returned by kelvo:ReplyNegative() - KELVO-specific metadata not "
      "found");
  n_eio_03_ = statistics_->Register(
      "eio.03",
      "EIO returned by kelvo:kelvo_opendir() - failed to open directory ");
  n_eio_04_ = statistics_->Register(
      "eio.04",
      "EIO returned by kelvo:kelvo_open() - chunked file does not have any "
      "chunks");
  n_eio_05_ = statistics_->Register(
      "eio.05", "EIO returned by kelvo:kelvo_read() - failed to fetch chunk");
  n_eio_06_ = statistics_->Register(
      "eio.06", "EIO returned by kelvo:kelvo_open() - failed to open file");
  n_eio_07_ = statistics_->Register(
      "eio.07", "EIO returned by kelvo:kelvo_read() - failed to read chunk");
  n_eio_08_ = statistics_->Register(
      "eio.08", "EIO returned by kelvo:kelvo_read() - failed to read file");
  n_emfile_ = statistics_->Register(
      "eio.emfile",
      "EMFILE returned by kelvo:kelvo_read(): too many open files");

  // The histograms are created whether or not instrumentation is on, so the pointers are usable in
  // both cases. Only the timers are switched by KELVO_INSTRUMENT_FUSE. Each object made here needs
  // its delete in the destructor.
  const unsigned kNumBins = 30;
  hist_fs_lookup_ = new Log2Histogram(kNumBins);
  hist_fs_forget_ = new Log2Histogram(kNumBins);
  hist_fs_forget_multi_ = new Log2Histogram(kNumBins);
  hist_fs_getattr_ = new Log2Histogram(kNumBins);
  hist_fs_readlink_ = new Log2Histogram(kNumBins);
  hist_fs_opendir_ = new Log2Histogram(kNumBins);
  hist_fs_releasedir_ = new Log2Histogram(kNumBins);
  hist_fs_readdir_ = new Log2Histogram(kNumBins);
  hist_fs_open_ = new Log2Histogram(kNumBins);
  hist_fs_read_ = new Log2Histogram(kNumBins);
  hist_fs_release_ = new Log2Histogram(kNumBins);

  std::string optarg;
  if (options_mgr_->GetValue("KELVO_INSTRUMENT_FUSE", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    // A global switch that is only turned on here; it isn't cleared when this file system goes
    // away.
    HighPrecisionTimer::g_is_enabled = true;
  }
}

// SqliteSetup decides whether the client configures SQLite for itself and
// gives the program's configuration back.  The client's catalogs are opened
// through its file layer by name; the default layer stays the program's.
bool FileSystem::SetupSqlite() {
  // Stored in the member before Setup() runs, so that after a failed setup the destructor still
  // gets to TearDown() and gives back whatever had been changed.
  sqlite_setup_ = new SqliteSetup();
  std::string error;
  if (!sqlite_setup_->Setup(type_ == kFsFuse, FileSystem::LogSqliteError,
                            &error)) {
    Fail(loader::kFailUnknown, error);
    return false;
  }
  return true;
}

// After the client's own connections are gone.
void FileSystem::TearDownSqlite() {
  // NULL if the boot ended before SetupSqlite(). Resetting the member at the end makes a second
  // call do nothing.
  if (sqlite_setup_ == NULL) return;
  sqlite_setup_->TearDown();
  delete sqlite_setup_;
  sqlite_setup_ = NULL;
}

// Has the form of SQLite's error log callback, which may be invoked from within any SQLite call
// and therefore must not use SQLite itself. Only conditions that point to a broken file, a lack of
// resources or wrong use are logged; expected ones such as a changed schema or a violated
// constraint are dropped.
void FileSystem::LogSqliteError(void * /* user_data */,
                                int sqlite_extended_error,
                                const char *message) {
  // Extended codes carry the primary code in their low byte. SQLITE_IOERR_READ is 266 or 0x10a,
  // and masking leaves 10, which is SQLITE_IOERR. Without the mask, extended codes would all fall
  // into the default branch.
  const int primary = sqlite_extended_error & 0xff;
  switch (primary) {
    case SQLITE_INTERNAL:
    case SQLITE_PERM:
    case SQLITE_NOMEM:
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_MISUSE:
    case SQLITE_FORMAT:
    case SQLITE_NOTADB:
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr, "SQlite3: %s (%d)",
               message, sqlite_extended_error);
      break;
    default:
      break;
  }
}

// Collects the NFS options as bit flags. KELVO_NFS_SHARED is a directory and not a switch, and it
// counts only if KELVO_NFS_SOURCE is on. The library variant rejects any NFS mode, so the check
// has to follow after the flags are known.
bool FileSystem::DetermineNfsMode() {
  std::string optarg;
  if (options_mgr_->GetValue("KELVO_NFS_SOURCE", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    nfs_mode_ |= kNfsMaps;
    if (options_mgr_->GetValue("KELVO_NFS_SHARED", &optarg)) {
      nfs_mode_ |= kNfsMapsHa;
      nfs_maps_dir_ = optarg;
    }
  }
  if ((type_ == kFsLibrary) && (nfs_mode_ != kNfsNone)) {
    Fail(loader::kFailOptions,
         "Failure: libkelvo does not support NFS export.");
    return false;
  }
  return true;
}

// Makes different spellings of a base directory equal, so that "/data/kelvo/" and "/data/kelvo"
// lead to the same workspace. Used for the workspace and the cache path alike, which are later
// compared as strings. The length check keeps a lone "/" from becoming empty.
static std::string StripTrailingSlashes(const std::string &path) {
  std::string result = MakeCanonicalPath(path);
  while ((result.length() > 1) && (result[result.length() - 1] == '/'))
    result.erase(result.length() - 1);
  return result;
}

// Later options replace earlier ones: the base directory plus "/shared" or the file system name,
// then KELVO_CACHE_DIR, then KELVO_WORKSPACE. With base /data and name repo the result is
// /data/repo. The steps at the end build on each other: lock the directory, enter it, and only
// then look at the crash sentinel.
bool FileSystem::SetupWorkspace() {
  std::string optarg;
  workspace_ = kDefaultCacheBase;
  if (options_mgr_->GetValue("KELVO_CACHE_BASE", &optarg))
    workspace_ = StripTrailingSlashes(optarg);
  if (options_mgr_->GetValue("KELVO_SHARED_CACHE", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    workspace_ += "/shared";
  } else {
    workspace_ += "/" + name_;
  }
  if (options_mgr_->GetValue("KELVO_CACHE_DIR", &optarg)) {
    // The conflict is reported even if KELVO_WORKSPACE would decide the workspace in the end,
    // because the posix cache settings depend on the same two options.
    if (options_mgr_->IsDefined("KELVO_CACHE_BASE")) {
      Fail(loader::kFailOptions,
           "'KELVO_CACHE_BASE' and 'KELVO_CACHE_DIR' are mutually exclusive");
      return false;
    }
    workspace_ = optarg;
  }
  if (options_mgr_->GetValue("KELVO_WORKSPACE", &optarg)) workspace_ = optarg;
  // Kept apart because SetupCwd() turns workspace_ into "." for fuse.
  // DeterminePosixCacheSettings() compares against this full path to detect that cache and
  // workspace are the same directory.
  workspace_fullpath_ = workspace_;

  if (!MkdirDeep(workspace_, 0770, false)) {
    Fail(loader::kFailCacheDir,
         "cannot create workspace directory " + workspace_);
    return false;
  }

  if (!LockWorkspace()) return false;
  if (!SetupCwd()) return false;
  if (!SetupCrashGuard()) return false;
  return true;
}

// Takes the lock "lock.<name>" in the workspace, so only processes with the same file system name
// exclude each other. The path is cleared on every failure, since the destructor removes the file
// whenever the path is set. It is built before SetupCwd() and thus doesn't use the "." form.
bool FileSystem::LockWorkspace() {
  path_workspace_lock_ = workspace_ + "/lock." + name_;
  fd_workspace_lock_ = TryLockFile(path_workspace_lock_);
  if (fd_workspace_lock_ >= 0) return true;

  // A result of -2 means that somebody else holds the lock, other negative values are real errors.
  // Only in the first case does waiting make sense.
  if (fd_workspace_lock_ == -2) {
    if (!wait_workspace_) {
      // The lock file belongs to the other holder: leave it alone.
      path_workspace_lock_.clear();
      Fail(loader::kFailLockWorkspace,
           "another process holds the workspace " + workspace_);
      return false;
    }
    // Blocks until the holder lets go, which is what wait_workspace_ asks for. A failure falls
    // through to the error handling below.
    fd_workspace_lock_ = LockFile(path_workspace_lock_);
    if (fd_workspace_lock_ >= 0) return true;
  }

  // Saved at once, as clearing the path and building the message could change errno.
  const int error = errno;
  path_workspace_lock_.clear();
  Fail(loader::kFailCacheDir,
       "could not acquire workspace lock (" + StringifyInt(error) + ")");
  return false;
}

// Only the fuse module owns its process and may change the current directory. In a library this
// would break relative paths of the host program, so there workspace_ keeps its configured value.
// From here on, fuse paths built from workspace_ start with "./".
bool FileSystem::SetupCwd() {
  if (type_ != kFsFuse) return true;
  if (chdir(workspace_.c_str()) != 0) {
    Fail(loader::kFailCacheDir, "workspace " + workspace_ + " is unavailable");
    return false;
  }
  workspace_ = ".";
  return true;
}

// Leaves the file "running.<name>" in the workspace for as long as the file system is up. Finding
// it at start means that the last run didn't get to its destructor or to TearDown2ReadOnly(). The
// workspace lock must be held here, otherwise the sentinel of a live process would be taken for a
// crash.
bool FileSystem::SetupCrashGuard() {
  const std::string path = workspace_ + "/running." + name_;
  if (FileExists(path)) {
    // Passed on to the exclusive quota manager in SetupPosixQuotaMgr(); the shared one isn't told.
    found_previous_crash_ = true;
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
             "looks like kelvo has been crashed previously");
  }
  const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    Fail(loader::kFailCacheDir,
         "could not open running sentinel (" + StringifyInt(errno) + ")");
    return false;
  }
  close(fd);
  // Set only once the file exists. The destructor and TearDown2ReadOnly() take a non-empty path as
  // the order to remove it.
  path_crash_guard_ = path;
  return true;
}

// The uuid kept in the workspace is later used for the proxy templates of the download manager. A
// workspace file that can't be read or written costs no more than a warning: a second attempt does
// without that file, and only its failure ends the process.
void FileSystem::SetupUuid() {
  uuid_cache_ = kelvo::Uuid::Create(workspace_ + "/uuid");
  if (uuid_cache_ == NULL) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
             "failed to load/store %s/uuid", workspace_.c_str());
    uuid_cache_ = kelvo::Uuid::Create("");
    assert(uuid_cache_ != NULL);
  }
}

// Gives up writing to the workspace while the file system goes on serving. Only a cache manager
// whose own id is posix is switched; one wrapped by a streaming or tiered manager reports a
// different id and is passed over.
void FileSystem::TearDown2ReadOnly() {
  if ((cache_mgr_ != NULL) && (cache_mgr_->id() == kPosixCacheManager)) {
    static_cast<PosixCacheManager *>(cache_mgr_)->TearDown2ReadOnly();
  }
  if (!path_crash_guard_.empty()) {
    unlink(path_crash_guard_.c_str());
    // Clearing the path keeps the destructor from removing a sentinel that another process may
    // have created in the meantime. From now on an abrupt end no longer looks like a crash.
    path_crash_guard_.clear();
  }
  LogKelvo(kLogCache, kLogSyslog, "switch to read-only cache mode");
  SetLogMicroSyslog("");
}

// Open catalogs are addressed by file descriptor in the read-only SQLite layer. If a descriptor
// changes its number, the layer has to be told, or it would go on reading from the old one.
void FileSystem::RemapCatalogFd(int from, int to) {
  sqlite::RegisterFdMapping(from, to);
}

// The member and the SQLite layer hold the same pointer and have to be switched together. The
// previous manager isn't deleted here, while the new one is deleted by the destructor. Fetchers
// that already exist got their pointer when they were created and are not touched.
void FileSystem::ReplaceCacheManager(CacheManager *new_cache_mgr) {
  cache_mgr_ = new_cache_mgr;
  sqlite::ReplaceCacheManager(new_cache_mgr);
}

void FileSystem::ResetErrorCounters() {
  io_error_info_.Reset();
  perf::Counter *counters[] = {n_eio_total_, n_eio_01_, n_eio_02_, n_eio_03_,
                               n_eio_04_,    n_eio_05_, n_eio_06_, n_eio_07_,
                               n_eio_08_,    n_emfile_};
  // The pointers are NULL until CreateStatistics() has run, hence the check.
  for (unsigned i = 0; i < sizeof(counters) / sizeof(counters[0]); ++i) {
    if (counters[i] != NULL) counters[i]->Set(0);
  }
}

//------------------------------------------------------------------------------
// Cache-manager selection

std::string FileSystem::MkCacheParm(const std::string &generic_parameter,
                                    const std::string &instance) {
  // Maps a generic option name to the name for one cache instance by inserting the instance behind
  // the 12 characters of the prefix. KELVO_CACHE_TYPE for the instance ssd becomes
  // KELVO_CACHE_ssd_TYPE. Generic names that lack the prefix are a programming error and trip the
  // assertion below.
  const std::string kPrefix = "KELVO_CACHE_";
  assert(HasPrefix(generic_parameter, kPrefix, false));

  // The default instance uses the generic name as it is. If that isn't defined, four options fall
  // back to another name: KELVO_CACHE_QUOTA_LIMIT, for example, is then read as KELVO_QUOTA_LIMIT.
  // If both are set, the generic name wins. The returned name may itself be undefined, so callers
  // must check GetValue().
  if (instance == kDefaultCacheMgrInstance) {
    // Older names of four keys of the default instance
    if (!options_mgr_->IsDefined(generic_parameter)) {
      if (generic_parameter == "KELVO_CACHE_SHARED")
        return "KELVO_SHARED_CACHE";
      if (generic_parameter == "KELVO_CACHE_ALIEN") return "KELVO_ALIEN_CACHE";
      if (generic_parameter == "KELVO_CACHE_SERVER_MODE")
        return "KELVO_SERVER_CACHE_MODE";
      if (generic_parameter == "KELVO_CACHE_QUOTA_LIMIT")
        return "KELVO_QUOTA_LIMIT";
    }
    return generic_parameter;
  }
  return kPrefix + instance + "_" + generic_parameter.substr(kPrefix.length());
}

// Instance names become part of option names in MkCacheParm(), so they are limited to characters
// that can occur in those.
bool FileSystem::CheckInstanceName(const std::string &instance) {
  if (instance.length() > 24) return false;
  const sanitizer::CacheInstanceSanitizer instance_sanitizer;
  if (!instance_sanitizer.IsValid(instance)) {
    Fail(loader::kFailCacheDir,
         "invalid instance name (" + instance + "), " +
             "only characters a-z, A-Z, 0-9, _ are allowed");
    return false;
  }
  return true;
}

// Selects the primary cache instance and builds it, including the layers below it. If streaming is
// on, the result is wrapped, and cache_mgr_->id() then reports the streaming type, which is what
// MountPoint checks to hand over its download managers.
bool FileSystem::TriageCacheMgr() {
  cache_mgr_instance_ = kDefaultCacheMgrInstance;
  std::string instance;
  if (options_mgr_->GetValue("KELVO_CACHE_PRIMARY", &instance) &&
      !instance.empty()) {
    if (!CheckInstanceName(instance)) return false;
    cache_mgr_instance_ = instance;
  }

  cache_mgr_ = SetupCacheMgr(cache_mgr_instance_);
  if (cache_mgr_ == NULL) return false;

  std::string optarg;
  if (options_mgr_->GetValue("KELVO_STREAMING_CACHE", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    unsigned nfiles = kDefaultNfiles;
    if (options_mgr_->GetValue("KELVO_NFILES", &optarg))
      nfiles = static_cast<unsigned>(String2Uint64(optarg));
    // The default is 64 MiB, or 67108864 bytes. The option is taken as a plain number without
    // scaling, unlike the quota limit and the memory cache size, which are multiplied by 1024 *
    // 1024.
    size_t buffer_size = 64 * 1024 * 1024;
    if (options_mgr_->GetValue("KELVO_STREAMING_CACHE_BUFFER_SIZE", &optarg))
      buffer_size = String2Uint64(optarg);
    // The mount point hands over its download managers later.
    cache_mgr_ = new StreamingCacheManager(nfiles, cache_mgr_, NULL, NULL,
                                           buffer_size, statistics_);
  }
  return true;
}

// Creates the manager for one instance and is called again by the tiered type for its two layers.
// Returns NULL after a failure has been recorded, so callers up the chain only clean up and pass
// the NULL on.
CacheManager *FileSystem::SetupCacheMgr(const std::string &instance) {
  // Names are entered before the instance is built and never taken out, which ends a definition
  // that refers back to itself: a tiered instance t with t as its lower layer stops at the second
  // visit. Using one instance for both layers is refused the same way.
  if (constructed_instances_.find(instance) != constructed_instances_.end()) {
    Fail(loader::kFailCacheDir, "circular cache definition: " + instance);
    return NULL;
  }
  constructed_instances_.insert(instance);

  std::string instance_type;
  // The default instance is always posix, whatever KELVO_CACHE_TYPE says. Other instances have to
  // name their type; without one the empty type matches none of the cases below and ends in the
  // error.
  if (instance == kDefaultCacheMgrInstance) {
    instance_type = "posix";
  } else {
    options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_TYPE", instance),
                           &instance_type);
  }
  if (instance_type == "posix") return SetupPosixCacheMgr(instance);
  if (instance_type == "ram") return SetupRamCacheMgr(instance);
  if (instance_type == "tiered") return SetupTieredCacheMgr(instance);
  if (instance_type == "external") return SetupExternalCacheMgr(instance);
  Fail(loader::kFailCacheDir,
       "invalid cache manager type for '" + instance + "':" + instance_type);
  return NULL;
}

// Only collects option values, including contradictory ones; CheckPosixCacheSettings() judges them
// afterwards. The order of the blocks sets the precedence for the cache path: base directory, then
// KELVO_CACHE_DIR, then the alien cache. Requires SetupWorkspace() to have run, for the comparison
// with workspace_fullpath_.
FileSystem::PosixCacheSettings FileSystem::DeterminePosixCacheSettings(
    const std::string &instance) {
  std::string optarg;
  PosixCacheSettings settings;

  if (options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_REFCOUNT", instance),
                             &optarg) &&
      options_mgr_->IsOff(optarg)) {
    settings.do_refcount = false;
  }
  if (options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_SHARED", instance),
                             &optarg) &&
      options_mgr_->IsOn(optarg)) {
    settings.is_shared = true;
  }
  if (options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_SERVER_MODE", instance),
                             &optarg) &&
      options_mgr_->IsOn(optarg)) {
    settings.avoid_rename = true;
  }

  // Without an option only fuse mounts get a limit; the library starts at 0, which means
  // unmanaged.
  settings.quota_limit = (type_ == kFsFuse) ? kDefaultQuotaLimit : 0;
  if (options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_QUOTA_LIMIT", instance),
                             &optarg)) {
    // The option counts in MiB: 4000 becomes 4194304000 bytes. Zero and negative values make the
    // cache unmanaged, as is_managed requires a limit above 0.
    settings.quota_limit = String2Int64(optarg) * 1024 * 1024;
  }
  settings.is_managed = settings.quota_limit > 0;

  settings.cache_path = kDefaultCacheBase;
  if (options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_BASE", instance),
                             &optarg)) {
    settings.cache_path = StripTrailingSlashes(optarg);
    // The two _defined flags record where the path came from, since the path alone no longer tells
    // whether base and directory were both given.
    settings.cache_base_defined = true;
  }
  if (settings.is_shared) {
    settings.cache_path += "/shared";
  } else {
    settings.cache_path += "/" + name_;
  }

  if (options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_DIR", instance),
                             &optarg)) {
    settings.cache_dir_defined = true;
    settings.cache_path = optarg;
  }
  if (options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_ALIEN", instance),
                             &optarg)) {
    settings.is_alien = true;
    settings.cache_path = optarg;
  }
  // The process works inside its workspace
  if ((type_ == kFsFuse) && (settings.cache_path == workspace_fullpath_))
    settings.cache_path = ".";

  // Without an own setting the workspace is the cache directory, already in its "." form if that
  // was substituted. An instance-specific workspace goes before the global KELVO_WORKSPACE.
  settings.workspace = settings.cache_path;
  if (options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_WORKSPACE", instance),
                             &optarg)) {
    settings.workspace = optarg;
  } else if (options_mgr_->GetValue("KELVO_WORKSPACE", &optarg)) {
    settings.workspace = optarg;
  }
  return settings;
}

// Rejects combinations that can't work together. The quota limit may stem from the default instead
// of an option, so an alien cache in a fuse mount can require setting the limit to 0 explicitly.
// The library accepts neither a shared nor a managed cache.
bool FileSystem::CheckPosixCacheSettings(const PosixCacheSettings &settings) {
  if (settings.is_alien && settings.is_shared) {
    Fail(loader::kFailOptions,
         "Failure: shared local disk cache and alien cache mutually "
         "exclusive. Please turn off shared local disk cache.");
    return false;
  }
  if (settings.is_alien && settings.is_managed) {
    Fail(loader::kFailOptions,
         "Failure: quota management and alien cache mutually exclusive. "
         "Please turn off quota limit.");
    return false;
  }
  if ((type_ == kFsLibrary) && (settings.is_shared || settings.is_managed)) {
    Fail(loader::kFailOptions,
         "Failure: libkelvo supports only unmanaged exclusive cache or alien "
         "cache.");
    return false;
  }
  if (settings.cache_base_defined && settings.cache_dir_defined) {
    Fail(loader::kFailOptions,
         "'KELVO_CACHE_BASE' and 'KELVO_CACHE_DIR' are mutually exclusive");
    return false;
  }
  return true;
}

// Checks the settings before anything is created on disk. The returned manager belongs to the
// caller; a failing quota setup deletes it here, so no half-configured cache gets out.
CacheManager *FileSystem::SetupPosixCacheMgr(const std::string &instance) {
  const PosixCacheSettings settings = DeterminePosixCacheSettings(instance);
  if (!CheckPosixCacheSettings(settings)) return NULL;

  PosixCacheManager *cache_mgr = PosixCacheManager::Create(
      settings.cache_path, settings.is_alien,
      settings.avoid_rename ? PosixCacheManager::kRenameLink
                            : PosixCacheManager::kRenameNormal,
      settings.do_refcount);
  if (cache_mgr == NULL) {
    Fail(loader::kFailCacheDir, "Failed to setup posix cache '" + instance +
                                    "' in " + settings.cache_path + ": " +
                                    strerror(errno));
    return NULL;
  }

  // Sentinel file for future use; an alien cache may be read-only for us
  CreateFile(settings.cache_path + "/.kelvocache", 0600, settings.is_alien);

  // An unmanaged cache is left with the quota manager that the cache manager brings along; nothing
  // limits its size from here.
  if (settings.is_managed) {
    if (!SetupPosixQuotaMgr(settings, cache_mgr)) {
      delete cache_mgr;
      return NULL;
    }
  }
  return cache_mgr;
}

// Creates the quota manager for the given cache and hands it over in the last step. Until then
// this method owns it and has to delete it when failing; on failure the cache manager stays with
// the caller.
bool FileSystem::SetupPosixQuotaMgr(const PosixCacheSettings &settings,
                                    CacheManager *cache_mgr) {
  assert(settings.quota_limit >= 0);
  // Cleaning shrinks the cache to half of its limit, so it isn't needed again right after a few
  // new files. A limit of 4000 MiB gives a threshold of 2000 MiB.
  const int64_t quota_threshold = settings.quota_limit / 2;
  std::string cache_workspace;
  // Cache directory and workspace are merged into a single string for the quota manager, with ':'
  // having a special meaning in it. A path that contains this character can't be expressed and is
  // refused.
  if (!PosixQuotaManager::MakeCacheWorkspace(
          settings.cache_path, settings.workspace, &cache_workspace)) {
    Fail(loader::kFailOptions,
         "a managed cache can't use a cache directory or workspace with ':' "
         "in its path (" + settings.cache_path + ", " + settings.workspace +
             ")");
    return false;
  }
  if (settings.cache_path != settings.workspace) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslog,
             "using workspace %s to protect cache database in %s",
             settings.workspace.c_str(), settings.cache_path.c_str());
  }

  PosixQuotaManager *quota_mgr;
  if (settings.is_shared) {
    quota_mgr = PosixQuotaManager::CreateShared(
        exe_path_, cache_workspace, settings.quota_limit, quota_threshold,
        foreground_);
    if (quota_mgr == NULL) {
      Fail(loader::kFailQuota, "Failed to initialize shared lru cache");
      return false;
    }
  } else {
    // Only this process uses the cache database, so the result of SetupCrashGuard() is passed
    // along as a sign that the database may not match the directory.
    quota_mgr = PosixQuotaManager::Create(cache_workspace, settings.quota_limit,
                                          quota_threshold,
                                          found_previous_crash_);
    if (quota_mgr == NULL) {
      Fail(loader::kFailQuota, "Failed to initialize lru cache");
      return false;
    }
  }

  // Happens, for instance, if the limit was lowered since the last run. The cleanup is done before
  // the manager is attached, so the mount doesn't start above its limit.
  if (quota_mgr->GetSize() > quota_mgr->GetCapacity()) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslog,
             "cache is already beyond quota size "
             "(size: %ld, capacity: %ld), cleaning up",
             static_cast<int64_t>(quota_mgr->GetSize()),
             static_cast<int64_t>(quota_mgr->GetCapacity()));
    if (!quota_mgr->Cleanup(quota_threshold)) {
      delete quota_mgr;
      Fail(loader::kFailQuota, "Failed to clean up cache");
      return false;
    }
  }

  // Ownership moves to the cache manager here, therefore no path after this line deletes
  // quota_mgr.
  const bool retval = cache_mgr->AcquireQuotaManager(quota_mgr);
  assert(retval);
  return true;
}

// Builds a cache that lives in memory only. Size and allocator are read per instance, whereas the
// number of open files comes from the global KELVO_NFILES.
CacheManager *FileSystem::SetupRamCacheMgr(const std::string &instance) {
  std::string optarg;
  unsigned nfiles = kDefaultNfiles;
  if (options_mgr_->GetValue("KELVO_NFILES", &optarg))
    nfiles = static_cast<unsigned>(String2Uint64(optarg));

  uint64_t ram_size;
  const std::string key_size = MkCacheParm("KELVO_CACHE_SIZE", instance);
  if (options_mgr_->GetValue(key_size, &optarg)) {
    if (HasSuffix(optarg, "%", false)) {
      // Multiplying before dividing keeps the precision of the integer arithmetic. For "10%" on a
      // machine with 8 GiB this gives 858993459 bytes, which the rounding below raises to
      // 858993464.
      ram_size = platform_memsize() * String2Uint64(optarg) / 100;
    } else {
      ram_size = String2Uint64(optarg) * 1024 * 1024;
    }
  } else {
    // Without an option one part in 32 of the memory is used: 256 MiB out of 8 GiB. With 1 GiB of
    // memory it would be 32 MiB, which the lower bound then lifts to 40 MiB.
    ram_size = platform_memsize() / 32;
  }
  const uint64_t kMinRamSize = 40 * 1024 * 1024;
  if (ram_size < kMinRamSize) {
    ram_size = kMinRamSize;
  } else {
    // Rounds up to the next multiple of 8 by adding 7 and clearing the low three bits. The minimum
    // above is a multiple of 8 already and needs no rounding.
    ram_size = (ram_size + 7) & ~static_cast<uint64_t>(7);
  }

  MemoryKvStore::MemoryAllocator alloc = MemoryKvStore::kMallocHeap;
  const std::string key_malloc = MkCacheParm("KELVO_CACHE_MALLOC", instance);
  if (options_mgr_->GetValue(key_malloc, &optarg)) {
    if (optarg == "libc") {
      alloc = MemoryKvStore::kMallocLibc;
    } else if (optarg != "heap") {
      // An unknown allocator name is an error instead of falling back to the default. Nothing has
      // been allocated at this point, so there is nothing to clean up.
      Fail(loader::kFailOptions,
           "Failure: unknown malloc " + key_malloc + "=" + optarg);
      return NULL;
    }
  }

  // The instance name is part of the counter names, so that two memory caches in a tiered setup
  // don't register the same counters.
  RamCacheManager *cache_mgr = new RamCacheManager(
      ram_size, nfiles, alloc,
      perf::StatisticsTemplate("cache." + instance, statistics_));
  cache_mgr->AcquireQuotaManager(new NoopQuotaManager());
  return cache_mgr;
}

// Builds the upper and the lower layer through SetupCacheMgr(), which may nest further tiered
// instances. For an instance t the layers are named by KELVO_CACHE_t_UPPER and
// KELVO_CACHE_t_LOWER. A layer that already exists has to be deleted on every failure after it.
CacheManager *FileSystem::SetupTieredCacheMgr(const std::string &instance) {
  std::string optarg;
  const std::string key_upper = MkCacheParm("KELVO_CACHE_UPPER", instance);
  if (!options_mgr_->GetValue(key_upper, &optarg)) {
    Fail(loader::kFailOptions, key_upper + " missing");
    return NULL;
  }
  CacheManager *upper = SetupCacheMgr(optarg);
  if (upper == NULL) return NULL;

  const std::string key_lower = MkCacheParm("KELVO_CACHE_LOWER", instance);
  if (!options_mgr_->GetValue(key_lower, &optarg)) {
    delete upper;
    Fail(loader::kFailOptions, key_lower + " missing");
    return NULL;
  }
  CacheManager *lower = SetupCacheMgr(optarg);
  // The reason was already recorded by the nested call; a second Fail() would only hide it behind
  // a less precise message.
  if (lower == NULL) {
    delete upper;
    return NULL;
  }

  // On success the tiered manager takes over both layers and only it is returned. On failure the
  // layers are still owned here and are deleted one by one.
  TieredCacheManager *tiered = TieredCacheManager::Create(upper, lower);
  if (tiered == NULL) {
    delete upper;
    delete lower;
    Fail(loader::kFailCacheDir,
         "Failed to setup tiered cache manager " + instance);
    return NULL;
  }
  if (options_mgr_->GetValue(
          MkCacheParm("KELVO_CACHE_LOWER_READONLY", instance), &optarg) &&
      options_mgr_->IsOn(optarg)) {
    tiered->SetLowerReadOnly();
  }
  return tiered;
}

// Connects to a cache plugin. The locator says where it is reached and is mandatory, the command
// line is optional and split at commas into program and arguments, so a comma can't be part of an
// argument.
CacheManager *FileSystem::SetupExternalCacheMgr(const std::string &instance) {
  std::string optarg;
  unsigned nfiles = kDefaultNfiles;
  if (options_mgr_->GetValue("KELVO_NFILES", &optarg))
    nfiles = static_cast<unsigned>(String2Uint64(optarg));
  std::vector<std::string> cmd_line;
  if (options_mgr_->GetValue(MkCacheParm("KELVO_CACHE_CMDLINE", instance),
                             &optarg)) {
    cmd_line = SplitString(optarg, ',');
  }

  const std::string key_locator = MkCacheParm("KELVO_CACHE_LOCATOR", instance);
  if (!options_mgr_->GetValue(key_locator, &optarg)) {
    Fail(loader::kFailCacheDir, key_locator + " missing");
    return NULL;
  }

  ExternalCacheManager::PluginHandle *plugin_handle =
      ExternalCacheManager::CreatePlugin(optarg, cmd_line);
  // The handle itself is returned even if the plugin couldn't be reached; failure shows in
  // IsValid() and the reason is read before the handle is deleted.
  if (!plugin_handle->IsValid()) {
    Fail(loader::kFailCacheDir, plugin_handle->error_msg());
    delete plugin_handle;
    return NULL;
  }
  ExternalCacheManager *cache_mgr = ExternalCacheManager::Create(
      plugin_handle->fd_connection(), nfiles, name_ + ":" + instance);
  // The handle was needed only to obtain the connection, so it goes before the result is looked
  // at, which covers success and failure with one statement.
  delete plugin_handle;
  if (cache_mgr == NULL) {
    Fail(loader::kFailCacheDir,
         "failed to create external cache manager for " + instance);
    return NULL;
  }
  // The quota is managed by the plugin, so the quota manager is built on top of the very cache
  // manager that then takes it over.
  cache_mgr->AcquireQuotaManager(ExternalQuotaManager::Create(cache_mgr));
  return cache_mgr;
}

//------------------------------------------------------------------------------
// Mount point

const char *MountPoint::kDefaultAuthzSearchPath = "/usr/libexec/kelvo/authz";
const char *MountPoint::kDefaultBlacklist = "/etc/kelvo/blacklist";

// The mutex is created in raw memory from smalloc(), which aborts instead of returning NULL. The
// destructor must therefore destroy it first and release it with free(), not with delete.
StatfsCache::StatfsCache(uint64_t cache_timeout)
    : lock_(NULL), expiry_deadline_(0), cache_timeout_(cache_timeout) {
  memset(&info_, 0, sizeof(info_));
  lock_ = reinterpret_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  const int retval = pthread_mutex_init(lock_, NULL);
  assert(retval == 0);
}

StatfsCache::~StatfsCache() {
  pthread_mutex_destroy(lock_);
  free(lock_);
}

// Does only what can't fail; the parts are built in Create(). All of them start as NULL so that
// the destructor can run after any step. The mutex is initialized here and not later, because the
// destructor destroys it unconditionally. The default talk socket lies in the current directory,
// which for fuse is the workspace.
MountPoint::MountPoint(const std::string &fqrn, FileSystem *file_system,
                       OptionsManager *options_mgr)
    : fqrn_(fqrn),
      uuid_(kelvo::Uuid::Create("")),
      file_system_(file_system),
      options_mgr_(options_mgr),
      statistics_(NULL),
      telemetry_aggr_(NULL),
      authz_fetcher_(NULL),
      authz_session_mgr_(NULL),
      authz_attachment_(NULL),
      backoff_throttle_(NULL),
      signature_mgr_(NULL),
      download_mgr_(NULL),
      external_download_mgr_(NULL),
      fetcher_(NULL),
      external_fetcher_(NULL),
      inode_annotation_(NULL),
      catalog_mgr_(NULL),
      chunk_tables_(NULL),
      simple_chunk_tables_(NULL),
      inode_cache_(NULL),
      path_cache_(NULL),
      md5path_cache_(NULL),
      tracer_(NULL),
      inode_tracker_(NULL),
      dentry_tracker_(NULL),
      page_cache_tracker_(NULL),
      magic_xattr_mgr_(NULL),
      statfs_cache_(NULL),
      resolv_conf_watcher_(NULL),
      max_ttl_sec_(kDefaultMaxTtlSec),
      kcache_timeout_sec_(static_cast<double>(kDefaultKCacheTtlSec)),
      fixed_catalog_(false),
      enforce_acls_(false),
      cache_symlinks_(false),
      fuse_expire_entry_(false),
      has_membership_req_(false),
      talk_socket_path_(std::string("./kelvo_io.") + fqrn),
      talk_socket_uid_(0),
      talk_socket_gid_(0) {
  const int retval = pthread_mutex_init(&lock_max_ttl_, NULL);
  assert(retval == 0);
}

// Returns an object in any case, with the reason recorded if a step failed; the caller checks the
// status and deletes it. The file system must have booted, as its cache manager is used without a
// check. Authorization comes before the download managers, which get its attachment, and
// signatures before the catalogs they verify.
MountPoint *MountPoint::Create(const std::string &fqrn,
                               FileSystem *file_system,
                               OptionsManager *options_mgr) {
  // Without options of its own the mount point shares those of the file system.
  if (options_mgr == NULL) options_mgr = file_system->options_mgr();
  MountPoint *mountpoint = new MountPoint(fqrn, file_system, options_mgr);

  mountpoint->CreateStatistics();
  mountpoint->CreateAuthz();
  mountpoint->backoff_throttle_ = new BackoffThrottle(
      BackoffThrottle::kDefaultInitDelay, BackoffThrottle::kDefaultMaxDelay,
      BackoffThrottle::kDefaultResetAfter);

  if (!mountpoint->CreateSignatureManager()) return mountpoint;
  if (!mountpoint->CheckBlacklists()) return mountpoint;
  if (!mountpoint->CreateDownloadManagers()) return mountpoint;
  CacheManager *cache_mgr = file_system->cache_mgr();
  // A streaming cache loads data by itself but was created without download managers, since those
  // belong to the mount point. They have to be set before the fetchers and catalogs make the first
  // use of the cache.
  if (cache_mgr->id() == kStreamingCacheManager) {
    StreamingCacheManager *streaming_cache_mgr =
        static_cast<StreamingCacheManager *>(cache_mgr);
    streaming_cache_mgr->SetRegularDownloadManager(mountpoint->download_mgr_);
    streaming_cache_mgr->SetExternalDownloadManager(
        mountpoint->external_download_mgr_);
  }
  mountpoint->CreateResolvConfWatcher();
  mountpoint->CreateFetchers();
  if (!mountpoint->CreateCatalogManager()) return mountpoint;
  if (!mountpoint->CreateTracer()) return mountpoint;
  // Needs the loaded root catalog, which is where the membership requirement is read from.
  mountpoint->ReEvaluateAuthz();
  mountpoint->CreateTables();
  if (!mountpoint->SetupBehavior()) return mountpoint;

  mountpoint->boot_status_ = loader::kFailOk;
  return mountpoint;
}

MountPoint::~MountPoint() {
  // These run threads or hand out values that read the parts deleted below.
  delete telemetry_aggr_;
  telemetry_aggr_ = NULL;
  // Its handler holds both download managers, so it has to be stopped before they are deleted. The
  // object itself is deleted further down.
  if (resolv_conf_watcher_ != NULL) resolv_conf_watcher_->Stop();
  delete magic_xattr_mgr_;
  magic_xattr_mgr_ = NULL;

  pthread_mutex_destroy(&lock_max_ttl_);

  delete page_cache_tracker_;
  delete dentry_tracker_;
  delete inode_tracker_;
  delete tracer_;

  delete md5path_cache_;
  delete path_cache_;
  delete inode_cache_;
  delete simple_chunk_tables_;
  delete chunk_tables_;

  // The catalog manager was given the fetcher, the signature manager and the annotation, so it
  // goes before all of them. The fetchers in turn go before the download managers they use.
  delete catalog_mgr_;
  delete inode_annotation_;
  delete external_fetcher_;
  delete fetcher_;

  // The file system outlives this mount point; its streaming cache must not
  // keep our download managers.
  CacheManager *cache_mgr = file_system_->cache_mgr();
  if ((cache_mgr != NULL) && (cache_mgr->id() == kStreamingCacheManager)) {
    StreamingCacheManager *streaming_cache_mgr =
        static_cast<StreamingCacheManager *>(cache_mgr);
    // The file system has a single streaming cache, which by now may have been given the managers
    // of another mount point. Comparing the pointers makes sure that only our own are taken out.
    if ((download_mgr_ != NULL) &&
        (streaming_cache_mgr->regular_download_mgr() == download_mgr_)) {
      streaming_cache_mgr->SetRegularDownloadManager(NULL);
    }
    if ((external_download_mgr_ != NULL) &&
        (streaming_cache_mgr->external_download_mgr() ==
         external_download_mgr_)) {
      streaming_cache_mgr->SetExternalDownloadManager(NULL);
    }
  }
  delete external_download_mgr_;
  delete download_mgr_;

  if (signature_mgr_ != NULL) {
    signature_mgr_->Fini();
    delete signature_mgr_;
  }

  delete resolv_conf_watcher_;
  delete backoff_throttle_;
  // The three authorization objects were stacked on each other by CreateAuthz() and are taken down
  // in the reverse order. The attachment must also outlast the download manager it was set on.
  delete authz_attachment_;
  delete authz_session_mgr_;
  delete authz_fetcher_;
  // Deleted late, as the download managers, fetchers, catalogs and caches above were all created
  // with counters from this registry.
  delete statistics_;
  delete uuid_;
  delete statfs_cache_;
}

void MountPoint::CreateStatistics() {
  // A fork of the file system's registry, so mount points can register counters of the same name
  // without clashing.
  statistics_ = file_system_->statistics()->Fork();
  // The trackers counted below are created by CreateTables() for fuse only, so a library mount
  // point doesn't list them.
  if (file_system_->type() != FileSystem::kFsFuse) return;

  statistics_->Register("inode_tracker.n_insert",
                        "overall number of accessed inodes");
  statistics_->Register("inode_tracker.n_remove",
                        "overall number of evicted inodes");
  statistics_->Register("inode_tracker.no_reference",
                        "currently active inodes");
  statistics_->Register("inode_tracker.n_hit_inode",
                        "overall number of inode lookups");
  statistics_->Register("inode_tracker.n_hit_path",
                        "overall number of successful path lookups");
  statistics_->Register("inode_tracker.n_miss_path",
                        "overall number of unsuccessful path lookups");
  statistics_->Register("dentry_tracker.n_insert",
                        "overall number of added negative cache entries");
  statistics_->Register("dentry_tracker.n_remove",
                        "overall number of evicted negative cache entries");
  statistics_->Register("dentry_tracker.n_prune",
                        "overall number of prune calls");
  statistics_->Register("page_cache_tracker.n_insert",
                        "overall number of added page cache entries");
  statistics_->Register("page_cache_tracker.n_remove",
                        "overall number of evicted page cache entries");
  statistics_->Register("page_cache_tracker.n_open_direct",
                        "overall number of direct I/O open calls");
  statistics_->Register(
      "page_cache_tracker.n_open_flush",
      "overall number of open calls where the file's page cache gets flushed");
  statistics_->Register(
      "page_cache_tracker.n_open_cached",
      "overall number of open calls where the file's page cache is reused");
}

// Stacks three objects: the fetcher that asks a helper program, the session manager that uses the
// fetcher, and the attachment that connects the sessions to the download manager. An empty helper
// name is allowed here, the search path is passed along for that purpose.
void MountPoint::CreateAuthz() {
  std::string optarg;
  std::string authz_helper;
  if (options_mgr_->GetValue("KELVO_AUTHZ_HELPER", &optarg))
    authz_helper = optarg;
  std::string authz_search_path(kDefaultAuthzSearchPath);
  if (options_mgr_->GetValue("KELVO_AUTHZ_SEARCH_PATH", &optarg))
    authz_search_path = optarg;

  authz_fetcher_ = new AuthzExternalFetcher(fqrn_, authz_helper,
                                            authz_search_path, options_mgr_);
  authz_session_mgr_ =
      AuthzSessionManager::Create(authz_fetcher_, statistics_);
  assert(authz_session_mgr_ != NULL);
  authz_attachment_ = new AuthzAttachment(authz_session_mgr_);
}

bool MountPoint::CreateSignatureManager() {
  std::string optarg;
  signature_mgr_ = new signature::SignatureManager();
  signature_mgr_->Init();

  // The keys are a list of files separated by ':'. An explicit KELVO_PUBLIC_KEY replaces the
  // directory scan altogether, so KELVO_KEYS_DIR has no effect then.
  std::string public_keys;
  if (options_mgr_->GetValue("KELVO_PUBLIC_KEY", &optarg)) {
    public_keys = optarg;
  } else {
    std::string keys_dir = "/etc/kelvo/keys";
    if (options_mgr_->GetValue("KELVO_KEYS_DIR", &optarg)) keys_dir = optarg;
    public_keys = JoinStrings(FindFilesBySuffix(keys_dir, ".pub"), ":");
  }

  if (!signature_mgr_->LoadPublicRsaKeys(public_keys)) {
    Fail(loader::kFailSignature, "failed to load public key(s)");
    return false;
  }
  // An empty list that the signature manager accepted is only worth a warning at this point; the
  // check comes second so that a real load error is reported first.
  if (public_keys.empty()) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn, "no public key loaded");
  }
  return true;
}

// Loads the local blacklist and the one from the config repository, if there is one. Missing files
// are skipped, but a file that exists and can't be loaded fails the mount. Both paths are
// remembered even if the files are missing, so that ReloadBlacklists() notices files that show up
// later.
bool MountPoint::CheckBlacklists() {
  blacklist_paths_.clear();
  std::string blacklist;
  if (!options_mgr_->GetValue("KELVO_BLACKLIST", &blacklist))
    blacklist = kDefaultBlacklist;
  blacklist_paths_.push_back(blacklist);

  // Tells whether something has been loaded already. The first file replaces the list in the
  // signature manager, a second one has to be added to it, or it would wipe out the local entries.
  bool append = false;
  if (FileExists(blacklist)) {
    if (!signature_mgr_->LoadBlacklist(blacklist, false)) {
      Fail(loader::kFailSignature, "failed to load blacklist " + blacklist);
      return false;
    }
    append = true;
  }

  std::string config_repository_path;
  if (options_mgr_->HasConfigRepository(fqrn_, &config_repository_path)) {
    // The name is appended without a separator, so the path of the config repository has to end
    // with a slash.
    blacklist = config_repository_path + "blacklist";
    blacklist_paths_.push_back(blacklist);
    if (FileExists(blacklist)) {
      if (!signature_mgr_->LoadBlacklist(blacklist, append)) {
        Fail(loader::kFailSignature,
             "failed to load blacklist from config repository");
        return false;
      }
    }
  }
  return true;
}

// Reads the files from CheckBlacklists() again, in the same order. The first existing one replaces
// the list, which drops entries that were removed meanwhile, and the following ones are added. If
// no file exists, nothing is loaded and the current list stays.
bool MountPoint::ReloadBlacklists() {
  bool append = false;
  for (unsigned i = 0; i < blacklist_paths_.size(); ++i) {
    const std::string blacklist = blacklist_paths_[i];
    if (!FileExists(blacklist)) continue;
    if (!signature_mgr_->LoadBlacklist(blacklist, append)) return false;
    append = true;
  }
  return true;
}

// Distinguishes files of several mount points in one workspace. File system main and repository
// repo.example.org give ".main-repo.example.org", which is appended to names such as the one for
// the stored proxies.
std::string MountPoint::GetUniqFileSuffix() {
  return "." + file_system_->name() + "-" + fqrn_;
}

// Configures the regular download manager and derives the external one from it at the end. Hosts,
// DNS and timeouts come first because discovering the proxies may already need downloads. The host
// chain is cut only after it has been sorted by distance.
bool MountPoint::CreateDownloadManagers() {
  std::string optarg;
  download_mgr_ = new download::DownloadManager(
      kDefaultNumConnections,
      perf::StatisticsTemplate("download", statistics_), "standard");
  download_mgr_->SetCredentialsAttachment(authz_attachment_);

  if (options_mgr_->GetValue("KELVO_PROXY_SHARDING_POLICY", &optarg) &&
      (optarg == "EXTERNAL")) {
    download_mgr_->SetShardingPolicy(download::kShardingPolicyExternal);
    download_mgr_->SetFqrn(fqrn_);
  }
  if (options_mgr_->GetValue("KELVO_FAILOVER_INDEFINITELY", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    download_mgr_->SetFailoverIndefinitely();
  }

  // A metalink address takes the place of a fixed server list, so KELVO_SERVER_URL is ignored if
  // both are set. Redirects are needed because the metalink server answers by pointing to the
  // actual hosts.
  if (options_mgr_->GetValue("KELVO_METALINK_URL", &optarg)) {
    download_mgr_->SetMetalinkChain(optarg);
    download_mgr_->SetHostChain("");
    download_mgr_->EnableRedirects();
  } else if (options_mgr_->GetValue("KELVO_SERVER_URL", &optarg)) {
    download_mgr_->SetHostChain(optarg);
  }

  if (options_mgr_->GetValue("_KELVO_DEVEL_IGNORE_SIGNATURE_FAILURES",
                             &optarg) &&
      options_mgr_->IsOn(optarg)) {
    download_mgr_->EnableIgnoreSignatureFailures();
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
             "Development option: Activate ignore signature failures during "
             "download. DO NOT USE IN PRODUCTION");
  }

  SetupDnsTuning(download_mgr_);
  SetupHttpTuning();

  std::string forced_proxy_template;
  if (options_mgr_->GetValue("KELVO_PROXY_TEMPLATE", &optarg))
    forced_proxy_template = optarg;
  download_mgr_->SetProxyTemplates(file_system_->uuid_cache()->uuid(),
                                   forced_proxy_template);

  std::string proxies;
  if (options_mgr_->GetValue("KELVO_HTTP_PROXY", &optarg)) proxies = optarg;
  proxies = download::ResolveProxyDescription(
      proxies, file_system_->workspace() + "/proxies" + GetUniqFileSuffix(),
      download_mgr_);
  // Without any usable proxy setting the mount fails; a direct connection has to be asked for
  // explicitly and is never assumed for the regular manager.
  if (proxies.empty()) {
    Fail(loader::kFailWpad, "failed to discover HTTP proxy servers");
    return false;
  }
  std::string fallback_proxies;
  if (options_mgr_->GetValue("KELVO_FALLBACK_PROXY", &optarg))
    fallback_proxies = optarg;
  download_mgr_->SetProxyChain(proxies, fallback_proxies,
                               download::DownloadManager::kSetProxyBoth);

  bool do_geosort = false;
  if (options_mgr_->GetValue("KELVO_USE_GEOAPI", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    download_mgr_->ProbeGeo();
    do_geosort = true;
  }
  // Has to follow ProbeGeo(): hosts are dropped from the end of the chain, so with sorting in
  // place the remote ones go first.
  TruncateHostChain(download_mgr_, "KELVO_MAX_SERVERS");

  if (options_mgr_->GetValue("KELVO_USE_SSL_SYSTEM_CA", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    download_mgr_->UseSystemCertificatePath();
  }
  if (options_mgr_->GetValue("KELVO_PROXY_SHARD", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    download_mgr_->ShardProxies();
  }
  if (options_mgr_->GetValue("KELVO_HTTP_TRACING", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    download_mgr_->EnableHTTPTracing();
    SetupHttpTracingHeaders();
  }

  // Comes last since it clones download_mgr_ and reads its timeouts, and so depends on the tuning
  // above.
  return SetupExternalDownloadMgr(do_geosort);
}

// Parses "key:value" pairs separated by '|' into additional request headers. From "job: 42 |
// my-id: 7" the first pair becomes "X-KELVO-job: 42" and the second is skipped, because '-' isn't
// alphanumeric. Bad pairs are logged and don't fail the mount, since tracing is only an aid.
void MountPoint::SetupHttpTracingHeaders() {
  std::string optarg;
  if (!options_mgr_->GetValue("KELVO_HTTP_TRACING_HEADERS", &optarg)) return;
  // The limit applies to the whole option. With 1001 characters no header is added at all, rather
  // than some of them.
  if (optarg.size() > 1000) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "KELVO_HTTP_TRACING_HEADERS too large ( max 1000 chars, given %ld "
             ")",
             static_cast<long>(optarg.size()));  // NOLINT
    return;
  }
  const sanitizer::AlphaNumSanitizer sanitizer;
  const std::vector<std::string> tokens = SplitString(optarg, '|');
  for (unsigned i = 0; i < tokens.size(); ++i) {
    const std::string token = Trim(tokens[i]);
    const std::vector<std::string> key_val = SplitString(token, ':');
    // A value can't contain a colon: "time:12:30" splits into three parts and is skipped.
    if (key_val.size() != 2) {
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
               "Http tracing header: Skipping current token part of "
               "KELVO_HTTP_TRACING_HEADERS! Invalid <key:value> pair. "
               "Token: %s",
               token.c_str());
      continue;
    }
    const std::string key = Trim(key_val[0]);
    if (!sanitizer.IsValid(key)) {
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
               "Http tracing header: Skipping current token part of "
               "KELVO_HTTP_TRACING_HEADERS! Invalid key. Only alphanumeric "
               "keys are allowed (a-z, A-Z, 0-9). Token: %s",
               token.c_str());
      continue;
    }
    download_mgr_->AddHTTPTracingHeader("X-KELVO-" + key + ": " +
                                        Trim(key_val[1]));
  }
}

// Keeps the first hosts of the chain, so 3 out of 5 leaves the first three. An unset option or 0
// means no limit. The chain is set again only if it really gets shorter.
void MountPoint::TruncateHostChain(download::DownloadManager *manager,
                                   const std::string &key) {
  std::string optarg;
  if (!options_mgr_->GetValue(key, &optarg)) return;
  const uint64_t max_servers = String2Uint64(optarg);
  if (max_servers == 0) return;
  std::vector<std::string> host_chain;
  manager->GetHostInfo(&host_chain, NULL, NULL);
  if (max_servers < host_chain.size()) {
    host_chain.resize(max_servers);
    manager->SetHostChain(host_chain);
  }
}

// Sets up the manager for external data as a clone with its own timeouts, hosts and proxies. It
// doesn't take over the proxies of the regular one: without KELVO_EXTERNAL_HTTP_PROXY it connects
// directly.
bool MountPoint::SetupExternalDownloadMgr(bool dogeosort) {
  std::string optarg;
  external_download_mgr_ = download_mgr_->Clone(
      perf::StatisticsTemplate("download-external", statistics_), "external");

  unsigned timeout;
  unsigned timeout_direct;
  // The regular timeouts are the defaults, and each of the two external options replaces just one
  // of them.
  download_mgr_->GetTimeout(&timeout, &timeout_direct);
  if (options_mgr_->GetValue("KELVO_EXTERNAL_TIMEOUT", &optarg))
    timeout = static_cast<unsigned>(String2Uint64(optarg));
  if (options_mgr_->GetValue("KELVO_EXTERNAL_TIMEOUT_DIRECT", &optarg))
    timeout_direct = static_cast<unsigned>(String2Uint64(optarg));
  external_download_mgr_->SetTimeout(timeout, timeout_direct);

  if (options_mgr_->GetValue("KELVO_EXTERNAL_METALINK", &optarg)) {
    external_download_mgr_->SetMetalinkChain(optarg);
    external_download_mgr_->SetHostChain("");
    external_download_mgr_->EnableRedirects();
  } else if (options_mgr_->GetValue("KELVO_EXTERNAL_URL", &optarg)) {
    external_download_mgr_->SetHostChain(optarg);
    if (dogeosort) {
      std::vector<std::string> host_chain;
      external_download_mgr_->GetHostInfo(&host_chain, NULL, NULL);
      // The regular manager does the sorting on a copy of the external hosts, and the sorted list
      // is then written back. A metalink setup skips this, as the hosts aren't known beforehand.
      download_mgr_->GeoSortServers(&host_chain);
      external_download_mgr_->SetHostChain(host_chain);
    }
  } else {
    external_download_mgr_->SetHostChain("");
  }
  TruncateHostChain(external_download_mgr_, "KELVO_EXTERNAL_MAX_SERVERS");

  std::string proxies = "DIRECT";
  if (options_mgr_->GetValue("KELVO_EXTERNAL_HTTP_PROXY", &optarg)) {
    proxies = download::ResolveProxyDescription(
        optarg,
        file_system_->workspace() + "/proxies-external" + GetUniqFileSuffix(),
        external_download_mgr_);
    if (proxies.empty()) {
      Fail(loader::kFailWpad, "failed to discover external HTTP proxy servers");
      return false;
    }
  }
  std::string fallback_proxies;
  if (options_mgr_->GetValue("KELVO_EXTERNAL_FALLBACK_PROXY", &optarg))
    fallback_proxies = optarg;
  external_download_mgr_->SetProxyChain(
      proxies, fallback_proxies, download::DownloadManager::kSetProxyBoth);
  return true;
}

void MountPoint::SetupDnsTuning(download::DownloadManager *manager) {
  std::string optarg;
  unsigned dns_timeout_ms = download::DownloadManager::kDnsDefaultTimeoutMs;
  unsigned dns_retries = download::DownloadManager::kDnsDefaultRetries;
  // The option is in seconds and the manager expects milliseconds: 3 becomes 3000.
  if (options_mgr_->GetValue("KELVO_DNS_TIMEOUT", &optarg))
    dns_timeout_ms = static_cast<unsigned>(String2Uint64(optarg)) * 1000;
  if (options_mgr_->GetValue("KELVO_DNS_RETRIES", &optarg))
    dns_retries = static_cast<unsigned>(String2Uint64(optarg));
  manager->SetDnsParameters(dns_retries, dns_timeout_ms);

  // Limits how long a resolved name is kept, by default between one minute and one day, whatever
  // the name server says.
  unsigned dns_min_ttl = 60;
  unsigned dns_max_ttl = 86400;
  if (options_mgr_->GetValue("KELVO_DNS_MIN_TTL", &optarg))
    dns_min_ttl = static_cast<unsigned>(String2Uint64(optarg));
  if (options_mgr_->GetValue("KELVO_DNS_MAX_TTL", &optarg))
    dns_max_ttl = static_cast<unsigned>(String2Uint64(optarg));
  manager->SetDnsTtlLimits(dns_min_ttl, dns_max_ttl);

  if (options_mgr_->GetValue("KELVO_DNS_SERVER", &optarg))
    manager->SetDnsServer(optarg);

  if (options_mgr_->GetValue("KELVO_IPFAMILY_PREFER", &optarg)) {
    // Only 4 and 6 state a preference; other values are ignored and leave the manager's default in
    // place.
    switch (String2Int64(optarg)) {
      case 4:
        manager->SetIpPreference(dns::kIpPreferV4);
        break;
      case 6:
        manager->SetIpPreference(dns::kIpPreferV6);
        break;
      default:
        break;
    }
  }
  if (options_mgr_->GetValue("KELVO_MAX_IPADDR_PER_PROXY", &optarg))
    manager->SetMaxIpaddrPerProxy(static_cast<unsigned>(String2Uint64(optarg)));
}

// Works on download_mgr_ only. The external manager is cloned afterwards and gets its timeouts
// from there.
void MountPoint::SetupHttpTuning() {
  std::string optarg;
  unsigned timeout = kDefaultTimeoutSec;
  unsigned timeout_direct = kDefaultTimeoutSec;
  if (options_mgr_->GetValue("KELVO_TIMEOUT", &optarg))
    timeout = static_cast<unsigned>(String2Uint64(optarg));
  if (options_mgr_->GetValue("KELVO_TIMEOUT_DIRECT", &optarg))
    timeout_direct = static_cast<unsigned>(String2Uint64(optarg));
  download_mgr_->SetTimeout(timeout, timeout_direct);

  unsigned max_retries = kDefaultRetries;
  unsigned backoff_init = kDefaultBackoffInitMs;
  unsigned backoff_max = kDefaultBackoffMaxMs;
  if (options_mgr_->GetValue("KELVO_MAX_RETRIES", &optarg))
    max_retries = static_cast<unsigned>(String2Uint64(optarg));
  // Both backoff options are given in seconds and converted, while the built-in defaults are
  // already in milliseconds.
  if (options_mgr_->GetValue("KELVO_BACKOFF_INIT", &optarg))
    backoff_init = static_cast<unsigned>(String2Uint64(optarg)) * 1000;
  if (options_mgr_->GetValue("KELVO_BACKOFF_MAX", &optarg))
    backoff_max = static_cast<unsigned>(String2Uint64(optarg)) * 1000;
  download_mgr_->SetRetryParameters(max_retries, backoff_init, backoff_max);

  if (options_mgr_->GetValue("KELVO_LOW_SPEED_LIMIT", &optarg))
    download_mgr_->SetLowSpeedLimit(static_cast<unsigned>(String2Uint64(optarg)));
  // The proxy delay serves as the default for the metalink delay too. The separate metalink option
  // is read after it, so that it can override this value; swapping the two blocks would make it
  // ineffective.
  if (options_mgr_->GetValue("KELVO_PROXY_RESET_AFTER", &optarg)) {
    const unsigned delay = static_cast<unsigned>(String2Uint64(optarg));
    download_mgr_->SetProxyGroupResetDelay(delay);
    download_mgr_->SetMetalinkResetDelay(delay);
  }
  if (options_mgr_->GetValue("KELVO_METALINK_RESET_AFTER", &optarg)) {
    download_mgr_->SetMetalinkResetDelay(
        static_cast<unsigned>(String2Uint64(optarg)));
  }
  if (options_mgr_->GetValue("KELVO_HOST_RESET_AFTER", &optarg)) {
    download_mgr_->SetHostResetDelay(
        static_cast<unsigned>(String2Uint64(optarg)));
  }
  if (options_mgr_->GetValue("KELVO_FOLLOW_REDIRECTS", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    download_mgr_->EnableRedirects();
  }
  if (options_mgr_->GetValue("KELVO_SEND_INFO_HEADER", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    download_mgr_->EnableInfoHeader();
  }
}

// Follows changes of the name servers, for example when a laptop moves to another network. Both
// download managers have to exist, as the handler keeps pointers to them. The watcher is only
// prepared here and not started. If it can't be created, the mount goes on without it.
void MountPoint::CreateResolvConfWatcher() {
  std::string optarg;
  if (!options_mgr_->GetValue("KELVO_DNS_ROAMING", &optarg) ||
      !options_mgr_->IsOn(optarg)) {
    return;
  }
  resolv_conf_watcher_ = file_watcher::FileWatcher::Create();
  if (resolv_conf_watcher_ != NULL) {
    resolv_conf_watcher_->RegisterHandler(
        "/etc/resolv.conf",
        new ResolvConfEventHandler(download_mgr_, external_download_mgr_));
  }
}

// Both fetchers fill the same cache and share one backoff throttle, so failures of either slow
// down both. They differ in the download manager and in the prefix of their counters.
void MountPoint::CreateFetchers() {
  fetcher_ = new kelvo::Fetcher(file_system_->cache_mgr(), download_mgr_,
                                backoff_throttle_,
                                perf::StatisticsTemplate("fetch", statistics_));
  external_fetcher_ = new kelvo::Fetcher(
      file_system_->cache_mgr(), external_download_mgr_, backoff_throttle_,
      perf::StatisticsTemplate("fetch-external", statistics_));
}

// Called before the first catalog is loaded. The annotation object is created for the library too,
// but only fuse attaches it to the catalog manager; the destructor deletes it in both cases.
void MountPoint::SetupInodeAnnotation() {
  std::string optarg;
  if (file_system_->IsNfsSource()) {
    inode_annotation_ = new catalog::InodeNfsGenerationAnnotation();
  } else {
    inode_annotation_ = new catalog::InodeGenerationAnnotation();
  }
  if (options_mgr_->GetValue("KELVO_INITIAL_GENERATION", &optarg))
    inode_annotation_->IncGeneration(String2Uint64(optarg));
  if (file_system_->type() == FileSystem::kFsFuse)
    catalog_mgr_->SetInodeAnnotation(inode_annotation_);
}

// Reads the maps that translate user and group ids, and fails the mount on a map that can't be
// parsed, since files would otherwise show wrong owners. Maps that aren't configured are passed on
// empty.
bool MountPoint::SetupOwnerMaps() {
  std::string optarg;
  OwnerMap uid_map;
  OwnerMap gid_map;
  if (options_mgr_->GetValue("KELVO_UID_MAP", &optarg)) {
    if (!uid_map.Read(optarg)) {
      Fail(loader::kFailOptions, "failed to parse uid map " + optarg);
      return false;
    }
  }
  if (options_mgr_->GetValue("KELVO_GID_MAP", &optarg)) {
    if (!gid_map.Read(optarg)) {
      Fail(loader::kFailOptions, "failed to parse gid map " + optarg);
      return false;
    }
  }
  catalog_mgr_->SetOwnerMaps(uid_map, gid_map);

  if (options_mgr_->GetValue("KELVO_CLAIM_OWNERSHIP", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    // This flag and the next are globals of the catalog code. They are only switched on here and
    // so apply to every mount point in the process.
    catalog::g_claim_ownership = true;
  }
  if (options_mgr_->GetValue("KELVO_WORLD_READABLE", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    catalog::g_world_readable = true;
  }
  return true;
}

// Creates the catalog manager and loads the root catalog. Annotation and owner maps are set before
// loading, so that the first entries read are already translated. A null root hash means the
// newest revision, any other one pins the mount to it.
bool MountPoint::CreateCatalogManager() {
  std::string optarg;
  catalog_mgr_ = new catalog::ClientCatalogManager(
      fqrn_, fetcher_, signature_mgr_, statistics_,
      file_system_->workspace());

  SetupInodeAnnotation();
  if (!SetupOwnerMaps()) return false;

  shash::Any root_hash;
  if (!DetermineRootHash(&root_hash)) return false;

  bool retval;
  if (root_hash.IsNull()) {
    retval = catalog_mgr_->Init();
  } else {
    // Tells the rest of the client not to look for newer revisions, which would undo the choice of
    // a specific one.
    fixed_catalog_ = true;
    const bool alt_root_path =
        options_mgr_->GetValue("KELVO_ALT_ROOT_PATH", &optarg) &&
        options_mgr_->IsOn(optarg);
    retval = catalog_mgr_->InitFixed(root_hash, alt_root_path);
  }
  if (!retval) {
    Fail(loader::kFailCatalog, "Failed to initialize root file catalog");
    return false;
  }

  // Can be checked only now, because the revision number is known after the root catalog has been
  // loaded.
  if (catalog_mgr_->IsRevisionBlacklisted()) {
    Fail(loader::kFailRevisionBlacklisted, "repository revision blacklisted");
    return false;
  }

  if (options_mgr_->GetValue("KELVO_AUTO_UPDATE", &optarg) &&
      options_mgr_->IsOff(optarg)) {
    // Without automatic updates even a mount that started with the newest revision stays on the
    // one it has loaded.
    fixed_catalog_ = true;
  }

  if (options_mgr_->GetValue("KELVO_CATALOG_WATERMARK", &optarg)) {
    catalog_mgr_->SetCatalogWatermark(
        static_cast<unsigned>(String2Uint64(optarg)));
  } else {
    unsigned soft_limit;
    unsigned hard_limit;
    if (GetLimitNoFile(&soft_limit, &hard_limit))
      catalog_mgr_->SetCatalogWatermark(soft_limit / 4);
  }
  return true;
}

// Finds the root catalog to mount from three options in this order: a hash, a tag name, a date.
// The first one defined decides and the others are ignored. If none is set, the hash stays null,
// which CreateCatalogManager() takes as the newest revision. False means that a choice was made
// but couldn't be resolved.
bool MountPoint::DetermineRootHash(shash::Any *root_hash) {
  std::string optarg;
  if (options_mgr_->GetValue("KELVO_ROOT_HASH", &optarg)) {
    *root_hash = shash::MkFromHexPtr(shash::HexPtr(optarg),
                                     shash::kSuffixCatalog);
    // A typo must not silently mount the newest revision instead.
    if (!optarg.empty() && root_hash->IsNull()) {
      Fail(loader::kFailOptions, "invalid KELVO_ROOT_HASH: " + optarg);
      return false;
    }
    return true;
  }

  if (!options_mgr_->IsDefined("KELVO_REPOSITORY_TAG") &&
      !options_mgr_->IsDefined("KELVO_REPOSITORY_DATE")) {
    return true;
  }

  std::string history_path;
  if (!FetchHistory(&history_path)) return false;

  // The path isn't a file name but a reference to an open descriptor from the cache. The database
  // object must be deleted on each way out of this method.
  history::SqliteHistory *tag_db = history::SqliteHistory::Open(history_path);
  if (tag_db == NULL) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslog,
             "failed to open history database (%s)", history_path.c_str());
    Fail(loader::kFailHistory, "failed to open history database");
    return false;
  }

  history::History::Tag tag;
  bool retval;
  if (options_mgr_->GetValue("KELVO_REPOSITORY_TAG", &repository_tag_)) {
    // A tag given by name is stored in repository_tag_ directly; in the date branch the member
    // receives the name of the tag that was found.
    retval = tag_db->GetByName(repository_tag_, &tag);
    if (!retval) {
      delete tag_db;
      Fail(loader::kFailHistory, "no such tag: " + repository_tag_);
      return false;
    }
  } else {
    // The result needs no check, as one of the two options is known to be defined and it isn't the
    // tag.
    options_mgr_->GetValue("KELVO_REPOSITORY_DATE", &optarg);
    const time_t repository_utctime = IsoTimestamp2UtcTime(optarg);
    // Zero stands for a text that couldn't be parsed. The first second of 1970 has the same value
    // and is therefore refused as well.
    if (repository_utctime == 0) {
      delete tag_db;
      Fail(loader::kFailHistory,
           "invalid timestamp in KELVO_REPOSITORY_DATE: " + optarg +
               ". Use YYYY-MM-DDTHH:MM:SSZ");
      return false;
    }
    // Looks for the state that was current at that time, which is the latest tag not newer than
    // the date. A date before the first tag has no such state and fails.
    retval = tag_db->GetByDate(repository_utctime, &tag);
    if (!retval) {
      delete tag_db;
      Fail(loader::kFailHistory,
           "no repository state as early as utc timestamp " +
               StringifyTime(repository_utctime, true));
      return false;
    }
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslog,
             "time stamp %s UTC resolved to tag '%s'",
             StringifyTime(repository_utctime, true).c_str(),
             tag.name.c_str());
    repository_tag_ = tag.name;
  }
  delete tag_db;
  // A tag without a readable root catalog must not mount the newest
  // revision in its place.
  if (!tag.root_hash.IsValid()) {
    Fail(loader::kFailHistory,
         "tag '" + repository_tag_ + "' names no valid root catalog");
    return false;
  }
  *root_hash = tag.root_hash;
  return true;
}

// Loads the database of named tags into the cache and returns a reference to it. The hash of the
// database comes from the verified manifest, so the path of trust runs from the repository's
// signature to the tags. No lower bound for the time stamp is given, as no catalog is loaded yet.
bool MountPoint::FetchHistory(std::string *history_path) {
  manifest::ManifestEnsemble ensemble;
  const manifest::Failures retval_mf = manifest::Fetch(
      "", fqrn_, 0, NULL, signature_mgr_, download_mgr_, &ensemble);
  if (retval_mf != manifest::kFailOk) {
    Fail(loader::kFailHistory, "Failed to fetch manifest");
    return false;
  }
  const shash::Any history_hash = ensemble.manifest->history();
  // A repository without tags has no history database, so a tag or date can't be resolved.
  if (history_hash.IsNull()) {
    Fail(loader::kFailHistory, "No history");
    return false;
  }

  CacheManager::Label label;
  label.flags = CacheManager::kLabelHistory;
  label.path = fqrn_;
  label.size = CacheManager::kSizeUnknown;
  label.zip_algorithm = zlib::kZlibDefault;
  label.range_offset = -1;
  const int fd = fetcher_->Fetch(CacheManager::LabeledObject(history_hash,
                                                             label));
  // Negative results are negated error codes; -5 is reported as 5.
  if (fd < 0) {
    Fail(loader::kFailHistory, "failed to download history: " +
                                   StringifyInt(-fd));
    return false;
  }
  *history_path = "@" + StringifyInt(fd);
  return true;
}

// The tracer object is created in any case, so that callers needn't check for NULL, but it records
// only after Activate(). Trace files are limited to fuse; asking for one elsewhere fails the
// mount.
bool MountPoint::CreateTracer() {
  std::string optarg;
  tracer_ = new Tracer();
  if (!options_mgr_->GetValue("KELVO_TRACEFILE", &optarg)) return true;
  if (file_system_->type() != FileSystem::kFsFuse) {
    Fail(loader::kFailOptions, "tracer is only supported in the fuse module");
    return false;
  }
  const std::string tracefile = optarg;
  uint64_t tracebuffer_size = kTracerBufferSize;
  uint64_t tracebuffer_threshold = kTracerFlushThreshold;
  if (options_mgr_->GetValue("KELVO_TRACEBUFFER", &optarg))
    tracebuffer_size = String2Uint64(optarg);
  if (options_mgr_->GetValue("KELVO_TRACEBUFFER_THRESHOLD", &optarg))
    tracebuffer_threshold = String2Uint64(optarg);
  // The tracer asserts on these; a bad setting fails the mount instead
  if ((tracebuffer_size <= 1) || (tracebuffer_size > INT_MAX)) {
    Fail(loader::kFailOptions,
         "invalid KELVO_TRACEBUFFER: " + StringifyUint(tracebuffer_size) +
             " (must be between 2 and " + StringifyInt(INT_MAX) + ")");
    return false;
  }
  // The threshold is the fill level at which writing starts, so it has to be reached before the
  // buffer is full. With a buffer of 8192 entries 8191 is the highest value accepted.
  if (tracebuffer_threshold >= tracebuffer_size) {
    Fail(loader::kFailOptions,
         "invalid KELVO_TRACEBUFFER_THRESHOLD: " +
             StringifyUint(tracebuffer_threshold) +
             " (must be below KELVO_TRACEBUFFER " +
             StringifyUint(tracebuffer_size) + ")");
    return false;
  }
  tracer_->Activate(static_cast<int>(tracebuffer_size),
                    static_cast<int>(tracebuffer_threshold), tracefile);
  return true;
}

// Reads the membership requirement from the catalog and compares it with the previous one. Only a
// change clears the session cache, whose decisions were made for the old requirement; otherwise
// users would have to be checked again for nothing. It has to be called again when a new root
// catalog is in place.
void MountPoint::ReEvaluateAuthz() {
  const std::string old_membership_req = membership_req_;
  has_membership_req_ = catalog_mgr_->GetVOMSAuthz(&membership_req_);
  if (membership_req_ != old_membership_req) {
    authz_session_mgr_->ClearSessionCache();
    authz_attachment_->set_membership(membership_req_);
  }
}

// Creates the lookup caches and trackers. The library needs only a path cache and simple chunk
// tables and leaves the remaining members NULL, so code shared by both types must not rely on
// them.
void MountPoint::CreateTables() {
  if (file_system_->type() != FileSystem::kFsFuse) {
    md5path_cache_ = new lru::Md5PathCache(kLibPathCacheSize, statistics_);
    simple_chunk_tables_ = new SimpleChunkTables();
    return;
  }

  chunk_tables_ = new ChunkTables();

  std::string optarg;
  uint64_t mem_cache_size = kDefaultMemcacheSize;
  if (options_mgr_->GetValue("KELVO_MEMCACHE_SIZE", &optarg))
    mem_cache_size = String2Uint64(optarg) * 1024 * 1024;

  // One unit: seven path-hash entries, one inode entry and one path entry
  const unsigned kSizeOfUnit = 2993;
  // With 16 MiB of memory there are 16777216 / 2993 = 5605 units. Clearing the low six bits rounds
  // this down to 5568 slots, which is 87 times 64. A setting of 0 ends up at the minimum of 128
  // slots.
  const unsigned num_units = static_cast<unsigned>(mem_cache_size /
                                                   kSizeOfUnit);
  // LRU caches need a multiple of 64 slots, and at least 128
  const unsigned kMinSlots = 128;
  const unsigned slots = std::max(kMinSlots, num_units & ~63u);
  // The factor is applied before rounding, so this cache isn't simply a multiple of the rounded
  // slot number above.
  const unsigned md5_slots =
      std::max(kMinSlots, (kInodeCacheFactor * num_units) & ~63u);
  inode_cache_ = new lru::InodeCache(slots, statistics_);
  path_cache_ = new lru::PathCache(slots, statistics_);
  md5path_cache_ = new lru::Md5PathCache(md5_slots, statistics_);

  inode_tracker_ = new glue::InodeTracker();
  dentry_tracker_ = new glue::DentryTracker();
  page_cache_tracker_ = new glue::PageCacheTracker();
  if (file_system_->IsNfsSource()) page_cache_tracker_->Disable();
}

// Applies the remaining options. The catalog manager, tables and counters exist by now, which
// matters for the attribute manager and the telemetry, both of which are given this mount point.
bool MountPoint::SetupBehavior() {
  std::string optarg;

  if (options_mgr_->GetValue("KELVO_MAX_TTL", &optarg))
    SetMaxTtlMn(static_cast<unsigned>(String2Uint64(optarg)));

  if (options_mgr_->GetValue("KELVO_KCACHE_TIMEOUT", &optarg)) {
    const int64_t kcache_timeout = String2Int64(optarg);
    // Negative settings are taken as 0, which turns caching in the kernel off.
    kcache_timeout_sec_ =
        (kcache_timeout < 0) ? 0.0 : static_cast<double>(kcache_timeout);
  }

  uint64_t statfs_cache_timeout = 0;
  if (options_mgr_->GetValue("KELVO_STATFS_CACHE_TIMEOUT", &optarg))
    statfs_cache_timeout = String2Uint64(optarg);
  statfs_cache_ = new StatfsCache(statfs_cache_timeout);

  // Two options set the visibility and the second one wins. KELVO_HIDE_MAGIC_XATTRS can only
  // choose between never and always; a value that is neither on nor off keeps the default. An
  // unknown word in KELVO_MAGIC_XATTRS_VISIBILITY is logged and leaves the result of the first
  // option in place.
  MagicXattrManager::EVisibility xattr_visibility =
      MagicXattrManager::kVisibilityRootOnly;
  if (options_mgr_->GetValue("KELVO_HIDE_MAGIC_XATTRS", &optarg)) {
    if (options_mgr_->IsOn(optarg)) {
      xattr_visibility = MagicXattrManager::kVisibilityNever;
    } else if (options_mgr_->IsOff(optarg)) {
      xattr_visibility = MagicXattrManager::kVisibilityAlways;
    }
  }
  if (options_mgr_->GetValue("KELVO_MAGIC_XATTRS_VISIBILITY", &optarg)) {
    const std::string visibility = ToUpper(optarg);
    if (visibility == "ROOTONLY") {
      xattr_visibility = MagicXattrManager::kVisibilityRootOnly;
    } else if (visibility == "NEVER") {
      xattr_visibility = MagicXattrManager::kVisibilityNever;
    } else if (visibility == "ALWAYS") {
      xattr_visibility = MagicXattrManager::kVisibilityAlways;
    } else {
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
               "unsupported setting: KELVO_MAGIC_XATTRS_VISIBILITY=%s",
               optarg.c_str());
    }
  }

  // Group ids and attribute names are comma-separated lists with blanks allowed around the
  // entries. The attribute list is read second because it can add a group to the set.
  std::set<gid_t> privileged_gids;
  if (options_mgr_->GetValue("KELVO_XATTR_PRIVILEGED_GIDS", &optarg)) {
    const std::vector<std::string> tokens = SplitString(optarg, ',');
    for (unsigned i = 0; i < tokens.size(); ++i) {
      privileged_gids.insert(
          static_cast<gid_t>(String2Uint64(Trim(tokens[i]))));
    }
  }
  std::set<std::string> protected_xattrs;
  if (options_mgr_->GetValue("KELVO_XATTR_PROTECTED_XATTRS", &optarg)) {
    const std::vector<std::string> tokens = SplitString(optarg, ',');
    for (unsigned i = 0; i < tokens.size(); ++i)
      protected_xattrs.insert(Trim(tokens[i]));
    // root's group may always read protected attributes
    privileged_gids.insert(0);
  }
  magic_xattr_mgr_ = new MagicXattrManager(this, xattr_visibility,
                                           protected_xattrs, privileged_gids);

  if (options_mgr_->GetValue("KELVO_ENFORCE_ACLS", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    enforce_acls_ = true;
  }
  if (options_mgr_->GetValue("KELVO_CACHE_SYMLINKS", &optarg) &&
      options_mgr_->IsOn(optarg)) {
    cache_symlinks_ = true;
  }

  if (options_mgr_->GetValue("KELVO_TALK_SOCKET", &optarg))
    talk_socket_path_ = optarg;
  if (options_mgr_->GetValue("KELVO_TALK_OWNER", &optarg)) {
    // Sets both the user and the group from one account name. Without the option the socket
    // belongs to root, the value 0 from the constructor.
    if (!GetUidOf(optarg, &talk_socket_uid_, &talk_socket_gid_)) {
      Fail(loader::kFailOptions,
           "unknown owner of kelvo_talk socket: " + optarg);
      return false;
    }
  }

  // Needs the switch and a rate; without a rate telemetry stays off. The order of the conditions
  // matters, since optarg holds the switch first and the rate afterwards, which the body relies
  // on.
  if (options_mgr_->GetValue("KELVO_TELEMETRY_SEND", &optarg) &&
      options_mgr_->IsOn(optarg) &&
      options_mgr_->GetValue("KELVO_TELEMETRY_RATE", &optarg)) {
    // Rates below the minimum are raised to it, so that a mistyped small number doesn't flood the
    // receiver.
    const int rate = std::max(kMinimumTelemetrySendRateSec,
                              static_cast<int>(String2Int64(optarg)));
    telemetry_aggr_ = perf::TelemetryAggregator::Create(
        statistics_, rate, options_mgr_, this, fqrn_, perf::kTelemetryInflux);
    LogKelvo(kLogTelemetry, kLogDebug | kLogSyslog,
             "Enable telemetry to report every %d seconds", rate);
  }
  return true;
}

// Takes minutes and stores seconds. The value 0 lifts the limit, see GetEffectiveTtlSec(). The
// lock is needed because the setting can be changed while the mount is in use.
void MountPoint::SetMaxTtlMn(unsigned value_minutes) {
  MutexLockGuard lock_guard(lock_max_ttl_);
  max_ttl_sec_ = value_minutes * 60;
}

unsigned MountPoint::GetMaxTtlMn() {
  MutexLockGuard lock_guard(lock_max_ttl_);
  return max_ttl_sec_ / 60;
}

// The lifetime from the catalog, capped by the configured maximum. A catalog lifetime of 240
// seconds and a maximum of one minute give 60; with a maximum of 0 the result is 240.
unsigned MountPoint::GetEffectiveTtlSec() {
  unsigned max_ttl;
  {
    // The value is copied in a block of its own, so that the lock is released before the catalog
    // manager is called and isn't held while that one waits for its own locks.
    MutexLockGuard lock_guard(lock_max_ttl_);
    max_ttl = max_ttl_sec_;
  }
  const unsigned catalog_ttl = static_cast<unsigned>(catalog_mgr_->GetTTL());
  return (max_ttl == 0) ? catalog_ttl : std::min(catalog_ttl, max_ttl);
}
