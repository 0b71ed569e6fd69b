/*
 * Declares the two objects that a client builds at start-up and the status they report. A
 * FileSystem comes first; MountPoint::Create then takes a pointer to it, and destruction goes the
 * other way round. Both inherit BootFactory, whose status starts as a failure code, and both
 * record trouble through a private Fail of their own. Because Create hands back an object even
 * when set-up stopped early, a caller tests IsValid before it uses the getters. Many getters
 * return pointers to types that are only forward declared here, so callers include the matching
 * headers themselves.
 */
#ifndef KELVO_MOUNTPOINT_H_
#define KELVO_MOUNTPOINT_H_

// The client's set-up: FileSystem is the part that exists once per process,
// MountPoint the part that exists once per mounted repository.  Neither
// throws from set-up: each step leaves a loader::Failures code and a text,
// and the caller checks IsValid().

#include <pthread.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/util/algorithm.h"
#include "kelvo/util/single_copy.h"

// Declarations suffice because the classes below hold and return these objects by pointer. Code
// that calls into one of them, or deletes one, has to include its full header, since a delete
// through an incomplete type can't run the destructor properly.
class AuthzAttachment;
class AuthzFetcher;
class AuthzSessionManager;
class BackoffThrottle;
class CacheManager;
class ChunkTables;
class MagicXattrManager;
class OptionsManager;
class SimpleChunkTables;
class SqliteSetup;
class Tracer;
namespace catalog {
class ClientCatalogManager;
class InodeAnnotation;
}  // namespace catalog
namespace download {
class DownloadManager;
}
namespace file_watcher {
class FileWatcher;
}
namespace glue {
class DentryTracker;
class InodeTracker;
class PageCacheTracker;
}  // namespace glue
namespace kelvo {
class Fetcher;
class Uuid;
}  // namespace kelvo
namespace lru {
class InodeCache;
class Md5PathCache;
class PathCache;
}  // namespace lru
namespace perf {
class Counter;
class Statistics;
class TelemetryAggregator;
}  // namespace perf
namespace signature {
class SignatureManager;
}

namespace loader {

// The set-up status of the client.  The numbers are part of the client
// library's interface; codes the set-up here does not use belong to the
// process that serves a kernel mount.
enum Failures {
  // The values follow from the order: kFailOk is 0, kFailOptions 2, kFailQuota 12 and
  // kFailRevisionBlacklisted 25. A code inserted in the middle would renumber those after it for
  // callers built against the old numbers, so a new one belongs directly above kFailNumEntries.
  kFailOk = 0,
  kFailUnknown,
  kFailOptions,
  kFailPermission,
  kFailMount,
  kFailLoaderTalk,
  kFailFuseLoop,
  kFailLoadLibrary,
  kFailIncompatibleVersions,
  kFailCacheDir,
  kFailPeers,
  kFailNfsMaps,
  kFailQuota,
  kFailMonitor,
  kFailTalk,
  kFailSignature,
  kFailCatalog,
  kFailMaintenanceMode,
  kFailSaveState,
  kFailRestoreState,
  kFailOtherMount,
  kFailDoubleMount,
  kFailHistory,
  kFailWpad,
  kFailLockWorkspace,
  kFailRevisionBlacklisted,

  // Works out to 26, the number of codes above it, and is not itself a status.
  kFailNumEntries
};

}  // namespace loader

// The set-up status and text shared by FileSystem and MountPoint.
class BootFactory {
 public:
  // Starting from kFailUnknown rather than kFailOk keeps an object invalid until its set-up has
  // declared success. A step that stops without naming a reason still shows up as a failure.
  BootFactory() : boot_status_(loader::kFailUnknown) {}
  bool IsValid() const { return boot_status_ == loader::kFailOk; }
  loader::Failures boot_status() const { return boot_status_; }
  // Returned by value, so a caller can fetch the text, delete the failed object and report the
  // reason afterwards.
  std::string boot_error() const { return boot_error_; }

 protected:
  loader::Failures boot_status_;
  std::string boot_error_;
};

// Effective uid and gid of the process, read when the file system is built.
extern uid_t g_uid;
extern gid_t g_gid;

// Holds the process-wide half of the set-up: the workspace, the SQLite configuration, the cache
// manager and the statistics of file system calls. The constructor is private, so callers go
// through Create. The cache manager can be exchanged later by ReplaceCacheManager; ask cache_mgr()
// again after such a change instead of keeping the old pointer.
class FileSystem : SingleCopy, public BootFactory {
  friend class T_MountPoint;

 public:
  enum Type {
    kFsFuse = 0,
    kFsLibrary,
  };

  // Input for FileSystem::Create. The defaults describe a FUSE client with both flags off; name
  // and exe_path start empty and options_mgr starts NULL, so the caller fills them in. The options
  // manager stays reachable through options_mgr(), hence it has to outlive the file system.
  struct FileSystemInfo {
    FileSystemInfo()
        : type(kFsFuse),
          options_mgr(NULL),
          wait_workspace(false),
          foreground(false) {}
    std::string name;
    std::string exe_path;
    Type type;
    OptionsManager *options_mgr;  // not owned
    bool wait_workspace;
    bool foreground;
  };

  // The count and the time of the last I/O error seen by the file system.
  class IoErrorInfo {
   public:
    // A fresh object has no counter and a time of 0, which stands for no error so far. The counter
    // is attached later with SetCounter and is only borrowed: this class has no destructor that
    // would free it.
    IoErrorInfo() : counter_(NULL), timestamp_last_(0) {}
    void Reset();
    void AddIoError();
    void SetCounter(perf::Counter *c) { counter_ = c; }
    int64_t count() const;
    time_t timestamp_last() const { return timestamp_last_; }

   private:
    perf::Counter *counter_;
    time_t timestamp_last_;
  };

  // Carries the decisions about one POSIX cache instance between the set-up steps:
  // DeterminePosixCacheSettings returns it, CheckPosixCacheSettings and SetupPosixQuotaMgr take it
  // read-only. Since the check gets the complete struct, it can judge combinations of flags and
  // not just single ones.
  struct PosixCacheSettings {
    PosixCacheSettings()
        : is_shared(false),
          is_alien(false),
          is_managed(false),
          avoid_rename(false),
          cache_base_defined(false),
          cache_dir_defined(false),
          quota_limit(0),
          do_refcount(true) {}
    bool is_shared;
    bool is_alien;
    bool is_managed;
    bool avoid_rename;
    bool cache_base_defined;
    bool cache_dir_defined;
    int64_t quota_limit;  // bytes; 0 or less: no quota manager
    bool do_refcount;
    std::string cache_path;
    std::string workspace;
  };

  // Bit masks that IsNfsSource and IsHaNfsSource test one by one. A mode of 0x03 makes both return
  // true, 0x01 just the first. With 0x02 alone IsNfsSource would be false, so kNfsMapsHa makes
  // sense only on top of kNfsMaps.
  static constexpr unsigned kNfsNone = 0x00;
  static constexpr unsigned kNfsMaps = 0x01;
  static constexpr unsigned kNfsMapsHa = 0x02;
  // The product is computed in int before it is widened. 1073741824 fits below the int limit of
  // 2147483647, but another factor of 2 would overflow, so a larger default needs a 64-bit first
  // operand. PosixCacheSettings::quota_limit is signed instead, because zero and negative limits
  // have a meaning there.
  static constexpr uint64_t kDefaultQuotaLimit = 1024 * 1024 * 1024;
  static constexpr unsigned kDefaultNfiles = 8192;
  static const char *kDefaultCacheMgrInstance;
  static const char *kDefaultCacheBase;

  // Static, so it is one flag for the whole process and tells nothing about a particular object.
  static bool g_alive;

  // Always a file system; the caller checks IsValid and owns the result.
  static FileSystem *Create(const FileSystemInfo &fs_info);
  ~FileSystem();

  // The logging set-up without a file system.  False, with *error set, when
  // the private log file can't be opened: nothing has been changed then.
  static bool SetupLoggingStandalone(OptionsManager *options_mgr,
                                     const std::string &prefix,
                                     std::string *error);
  static void SetupGlobalEnvironmentParams();

  // Reports success without doing anything, so a caller can keep this step in its sequence;
  // nfs_maps_ is not touched.
  bool SetupNfsMaps() { return true; }
  void TearDown2ReadOnly();
  void RemapCatalogFd(int from, int to);
  // The old cache manager is not freed here.
  void ReplaceCacheManager(CacheManager *new_cache_mgr);
  void ResetErrorCounters();
  // Has the signature that SQLite expects of an error log callback: a user pointer, the extended
  // error code and the message. It is static because SQLite calls a plain function and knows no
  // FileSystem; any object it needs has to arrive through user_data.
  static void LogSqliteError(void *user_data, int sqlite_extended_error,
                             const char *message);

  Type type() const { return type_; }
  const std::string &name() const { return name_; }
  const std::string &exe_path() const { return exe_path_; }
  OptionsManager *options_mgr() { return options_mgr_; }
  perf::Statistics *statistics() { return statistics_; }
  CacheManager *cache_mgr() { return cache_mgr_; }
  std::string cache_mgr_instance() const { return cache_mgr_instance_; }
  const std::string &workspace() const { return workspace_; }
  const std::string &workspace_fullpath() const { return workspace_fullpath_; }
  kelvo::Uuid *uuid_cache() { return uuid_cache_; }
  bool found_previous_crash() const { return found_previous_crash_; }
  bool IsNfsSource() const { return nfs_mode_ & kNfsMaps; }
  bool IsHaNfsSource() const { return nfs_mode_ & kNfsMapsHa; }
  // Points at a member of this object, so it must not be deleted and ends with the file system.
  IoErrorInfo *io_error_info() { return &io_error_info_; }
  const std::string &mountpoint() const { return mountpoint_; }
  void set_mountpoint(const std::string &m) { mountpoint_ = m; }

  // The counter getters hand out the objects and not numbers, so whoever adds to a counter and
  // whoever reads it through the same getter work on the same one.
  perf::Counter *n_fs_open() { return n_fs_open_; }
  perf::Counter *n_fs_dir_open() { return n_fs_dir_open_; }
  perf::Counter *n_fs_lookup() { return n_fs_lookup_; }
  perf::Counter *n_fs_lookup_negative() { return n_fs_lookup_negative_; }
  perf::Counter *n_fs_stat() { return n_fs_stat_; }
  perf::Counter *n_fs_stat_stale() { return n_fs_stat_stale_; }
  perf::Counter *n_fs_statfs() { return n_fs_statfs_; }
  perf::Counter *n_fs_statfs_cached() { return n_fs_statfs_cached_; }
  perf::Counter *n_fs_read() { return n_fs_read_; }
  perf::Counter *n_fs_readlink() { return n_fs_readlink_; }
  perf::Counter *n_fs_forget() { return n_fs_forget_; }
  perf::Counter *n_fs_inode_replace() { return n_fs_inode_replace_; }
  perf::Counter *no_open_files() { return no_open_files_; }
  perf::Counter *no_open_dirs() { return no_open_dirs_; }
  perf::Counter *n_eio_total() { return n_eio_total_; }
  perf::Counter *n_eio_01() { return n_eio_01_; }
  perf::Counter *n_eio_02() { return n_eio_02_; }
  perf::Counter *n_eio_03() { return n_eio_03_; }
  perf::Counter *n_eio_04() { return n_eio_04_; }
  perf::Counter *n_eio_05() { return n_eio_05_; }
  perf::Counter *n_eio_06() { return n_eio_06_; }
  perf::Counter *n_eio_07() { return n_eio_07_; }
  perf::Counter *n_eio_08() { return n_eio_08_; }
  perf::Counter *n_emfile() { return n_emfile_; }

  Log2Histogram *hist_fs_lookup() { return hist_fs_lookup_; }
  Log2Histogram *hist_fs_forget() { return hist_fs_forget_; }
  Log2Histogram *hist_fs_forget_multi() { return hist_fs_forget_multi_; }
  Log2Histogram *hist_fs_getattr() { return hist_fs_getattr_; }
  Log2Histogram *hist_fs_readlink() { return hist_fs_readlink_; }
  Log2Histogram *hist_fs_opendir() { return hist_fs_opendir_; }
  Log2Histogram *hist_fs_releasedir() { return hist_fs_releasedir_; }
  Log2Histogram *hist_fs_readdir() { return hist_fs_readdir_; }
  Log2Histogram *hist_fs_open() { return hist_fs_open_; }
  Log2Histogram *hist_fs_read() { return hist_fs_read_; }
  Log2Histogram *hist_fs_release() { return hist_fs_release_; }

 private:
  explicit FileSystem(const FileSystemInfo &fs_info);

  // The steps that return bool let the set-up stop at a failure, while CreateStatistics and
  // SetupUuid give nothing to test. SQLite has a teardown method of its own because its
  // configuration belongs to the process and would otherwise outlast this object.
  void CreateStatistics();
  bool SetupSqlite();
  void TearDownSqlite();
  bool DetermineNfsMode();
  bool SetupWorkspace();
  bool LockWorkspace();
  bool SetupCwd();
  bool SetupCrashGuard();
  void SetupUuid();

  bool TriageCacheMgr();
  CacheManager *SetupCacheMgr(const std::string &instance);
  std::string MkCacheParm(const std::string &generic_parameter,
                          const std::string &instance);
  bool CheckInstanceName(const std::string &instance);
  PosixCacheSettings DeterminePosixCacheSettings(const std::string &instance);
  bool CheckPosixCacheSettings(const PosixCacheSettings &settings);
  CacheManager *SetupPosixCacheMgr(const std::string &instance);
  CacheManager *SetupRamCacheMgr(const std::string &instance);
  CacheManager *SetupTieredCacheMgr(const std::string &instance);
  CacheManager *SetupExternalCacheMgr(const std::string &instance);
  bool SetupPosixQuotaMgr(const PosixCacheSettings &settings,
                          CacheManager *cache_mgr);

  // Only records the failure. It neither throws nor ends the calling step, so the step still has
  // to return by itself. A second call overwrites the code and text of the first, and passing
  // kFailOk would make IsValid true.
  void Fail(loader::Failures status, const std::string &error) {
    boot_status_ = status;
    boot_error_ = error;
  }

  std::string name_;
  std::string exe_path_;
  Type type_;
  OptionsManager *options_mgr_;
  bool wait_workspace_;
  bool foreground_;

  perf::Counter *n_fs_open_;
  perf::Counter *n_fs_dir_open_;
  perf::Counter *n_fs_lookup_;
  perf::Counter *n_fs_lookup_negative_;
  perf::Counter *n_fs_stat_;
  perf::Counter *n_fs_stat_stale_;
  perf::Counter *n_fs_statfs_;
  perf::Counter *n_fs_statfs_cached_;
  perf::Counter *n_fs_read_;
  perf::Counter *n_fs_readlink_;
  perf::Counter *n_fs_forget_;
  perf::Counter *n_fs_inode_replace_;
  perf::Counter *no_open_files_;
  perf::Counter *no_open_dirs_;
  perf::Counter *n_eio_total_;
  perf::Counter *n_eio_01_;
  perf::Counter *n_eio_02_;
  perf::Counter *n_eio_03_;
  perf::Counter *n_eio_04_;
  perf::Counter *n_eio_05_;
  perf::Counter *n_eio_06_;
  perf::Counter *n_eio_07_;
  perf::Counter *n_eio_08_;
  perf::Counter *n_emfile_;
  IoErrorInfo io_error_info_;

  perf::Statistics *statistics_;

  Log2Histogram *hist_fs_lookup_;
  Log2Histogram *hist_fs_forget_;
  Log2Histogram *hist_fs_forget_multi_;
  Log2Histogram *hist_fs_getattr_;
  Log2Histogram *hist_fs_readlink_;
  Log2Histogram *hist_fs_opendir_;
  Log2Histogram *hist_fs_releasedir_;
  Log2Histogram *hist_fs_readdir_;
  Log2Histogram *hist_fs_open_;
  Log2Histogram *hist_fs_read_;
  Log2Histogram *hist_fs_release_;

  std::string workspace_;
  std::string workspace_fullpath_;
  int fd_workspace_lock_;
  std::string path_workspace_lock_;
  std::string path_crash_guard_;
  bool found_previous_crash_;
  std::string mountpoint_;
  std::string cache_mgr_instance_;
  // Being a set, it holds a name once however often it is inserted.
  std::set<std::string> constructed_instances_;
  std::string nfs_maps_dir_;
  // A combination of the kNfs masks and not an enumeration, so test single bits instead of
  // comparing the whole value.
  unsigned nfs_mode_;
  CacheManager *cache_mgr_;
  kelvo::Uuid *uuid_cache_;
  void *nfs_maps_;  // NFS inode maps are not part of this build
  bool has_custom_sqlitevfs_;
  // What the client changed in SQLite's process-wide configuration.
  SqliteSetup *sqlite_setup_;
  // SQLite's temporary directory when the client set it, else NULL.
  char *sqlite_temp_dir_;
};

// The statfs answer of a mount, kept for a configurable time.
class StatfsCache : SingleCopy {
 public:
  explicit StatfsCache(uint64_t cache_timeout);
  ~StatfsCache();
  // The getters take no lock themselves. A caller holds lock() from comparing the deadline until
  // both the deadline and info have been read or renewed; otherwise another thread could see a new
  // deadline together with old figures.
  uint64_t *expiry_deadline() { return &expiry_deadline_; }
  // Has no setter, in contrast to the deadline and info, which callers change through the pointers
  // they get.
  const uint64_t &cache_timeout() const { return cache_timeout_; }
  struct statvfs *info() { return &info_; }
  pthread_mutex_t *lock() { return lock_; }

 private:
  pthread_mutex_t *lock_;
  uint64_t expiry_deadline_;
  uint64_t cache_timeout_;
  struct statvfs info_;
};

// Holds what belongs to one repository: download and signature managers, fetchers, catalogs,
// caches, trackers and the switches for its behavior. It builds on a FileSystem that it merely
// points to. Its status is separate from that of the file system, so both have to be checked.
class MountPoint : SingleCopy, public BootFactory {
  friend class T_MountPoint;

 public:
  static constexpr unsigned kShortTermTTL = 180;
  static constexpr int kIndefiniteDeadline = -1;
  static constexpr unsigned kDefaultMaxTtlSec = 0;
  static constexpr unsigned kDefaultKCacheTtlSec = 60;
  static constexpr unsigned kLibPathCacheSize = 32000;
  static constexpr unsigned kInodeCacheFactor = 7;
  static constexpr unsigned kDefaultMemcacheSize = 16 * 1024 * 1024;
  static constexpr unsigned kDefaultNumConnections = 16;
  static constexpr unsigned kDefaultTimeoutSec = 5;
  static constexpr unsigned kDefaultRetries = 1;
  // Milliseconds, so the pair stands for 2 and 10 seconds. When one is changed, the initial value
  // has to stay at or below the maximum.
  static constexpr unsigned kDefaultBackoffInitMs = 2000;
  static constexpr unsigned kDefaultBackoffMaxMs = 10000;
  static constexpr unsigned kTracerBufferSize = 8192;
  // Lies 1192 below kTracerBufferSize (8192 - 7000). Keep it below the buffer size, so that
  // flushing can begin while there is still room.
  static constexpr unsigned kTracerFlushThreshold = 7000;
  static constexpr int kDefaultTelemetrySendRateSec = 300;
  static constexpr int kMinimumTelemetrySendRateSec = 5;
  static const char *kDefaultAuthzSearchPath;
  static const char *kDefaultBlacklist;

  // A null options manager means the file system's.  Always a mount point;
  // the caller owns it and destroys it before the file system.
  static MountPoint *Create(const std::string &fqrn, FileSystem *file_system,
                            OptionsManager *options_mgr = NULL);
  ~MountPoint();

  bool ReloadBlacklists();
  // A one-way switch: the public interface offers nothing to turn symlink caching on again. It
  // writes a plain bool without a lock, so call it before other threads look at cache_symlinks().
  void DisableCacheSymlinks() { cache_symlinks_ = false; }
  void EnableFuseExpireEntry() { fuse_expire_entry_ = true; }
  std::string GetUniqFileSuffix();
  void ReEvaluateAuthz();

  unsigned GetEffectiveTtlSec();
  // The limit is asked for and set in minutes, while max_ttl_sec_ and GetEffectiveTtlSec speak of
  // seconds. Five minutes correspond to 300, so mixing up the two is off by a factor of 60.
  unsigned GetMaxTtlMn();
  void SetMaxTtlMn(unsigned value_minutes);

  const std::string &fqrn() const { return fqrn_; }
  kelvo::Uuid *uuid() { return uuid_; }
  FileSystem *file_system() { return file_system_; }
  // May differ from file_system()->options_mgr(), because Create accepts a manager for this mount
  // alone. Code that looks up a setting of the repository should ask here.
  OptionsManager *options_mgr() { return options_mgr_; }
  perf::Statistics *statistics() { return statistics_; }
  perf::TelemetryAggregator *telemetry_aggr() { return telemetry_aggr_; }
  AuthzFetcher *authz_fetcher() { return authz_fetcher_; }
  AuthzSessionManager *authz_session_mgr() { return authz_session_mgr_; }
  AuthzAttachment *authz_attachment() { return authz_attachment_; }
  BackoffThrottle *backoff_throttle() { return backoff_throttle_; }
  signature::SignatureManager *signature_mgr() { return signature_mgr_; }
  download::DownloadManager *download_mgr() { return download_mgr_; }
  download::DownloadManager *external_download_mgr() {
    return external_download_mgr_;
  }
  kelvo::Fetcher *fetcher() { return fetcher_; }
  kelvo::Fetcher *external_fetcher() { return external_fetcher_; }
  catalog::InodeAnnotation *inode_annotation() { return inode_annotation_; }
  catalog::ClientCatalogManager *catalog_mgr() { return catalog_mgr_; }
  ChunkTables *chunk_tables() { return chunk_tables_; }
  SimpleChunkTables *simple_chunk_tables() { return simple_chunk_tables_; }
  lru::InodeCache *inode_cache() { return inode_cache_; }
  lru::PathCache *path_cache() { return path_cache_; }
  lru::Md5PathCache *md5path_cache() { return md5path_cache_; }
  Tracer *tracer() { return tracer_; }
  glue::InodeTracker *inode_tracker() { return inode_tracker_; }
  glue::DentryTracker *dentry_tracker() { return dentry_tracker_; }
  glue::PageCacheTracker *page_cache_tracker() { return page_cache_tracker_; }
  MagicXattrManager *magic_xattr_mgr() { return magic_xattr_mgr_; }
  StatfsCache *statfs_cache() { return statfs_cache_; }
  file_watcher::FileWatcher *resolv_conf_watcher() {
    return resolv_conf_watcher_;
  }

  double kcache_timeout_sec() const { return kcache_timeout_sec_; }
  bool fixed_catalog() const { return fixed_catalog_; }
  bool enforce_acls() const { return enforce_acls_; }
  bool cache_symlinks() const { return cache_symlinks_; }
  bool fuse_expire_entry() const { return fuse_expire_entry_; }
  const std::string &repository_tag() const { return repository_tag_; }
  // A reference into the mount point. A caller that needs the list to stay the same across
  // ReloadBlacklists takes a copy.
  const std::vector<std::string> &blacklist_paths() const {
    return blacklist_paths_;
  }
  const std::string &membership_req() const { return membership_req_; }
  // Ask this before membership_req(), since an empty string alone can't tell a missing requirement
  // from an empty one.
  bool has_membership_req() const { return has_membership_req_; }
  const std::string &talk_socket_path() const { return talk_socket_path_; }
  uid_t talk_socket_uid() const { return talk_socket_uid_; }
  gid_t talk_socket_gid() const { return talk_socket_gid_; }

 private:
  MountPoint(const std::string &fqrn, FileSystem *file_system,
             OptionsManager *options_mgr);

  void CreateStatistics();
  void CreateAuthz();
  bool CreateSignatureManager();
  bool CheckBlacklists();
  bool CreateDownloadManagers();
  bool SetupExternalDownloadMgr(bool dogeosort);
  // Takes the manager as an argument, as TruncateHostChain does, so the same step can serve the
  // regular and the external download manager, which are separate objects.
  void SetupDnsTuning(download::DownloadManager *manager);
  void SetupHttpTuning();
  void SetupHttpTracingHeaders();
  void CreateResolvConfWatcher();
  void CreateFetchers();
  bool CreateCatalogManager();
  // The hash comes back through the pointer and the bool tells whether that worked, so *root_hash
  // counts only after true. FetchHistory passes its path back the same way.
  bool DetermineRootHash(shash::Any *root_hash);
  bool FetchHistory(std::string *history_path);
  void SetupInodeAnnotation();
  bool SetupOwnerMaps();
  bool CreateTracer();
  void CreateTables();
  bool SetupBehavior();
  void TruncateHostChain(download::DownloadManager *manager,
                         const std::string &key);

  // Works like FileSystem::Fail but on the mount point's own status; a failed mount leaves the
  // status of the file system as it was.
  void Fail(loader::Failures status, const std::string &error) {
    boot_status_ = status;
    boot_error_ = error;
  }

  std::string fqrn_;
  kelvo::Uuid *uuid_;
  // Borrowed, and it has to stay valid until this object's destructor is done.
  FileSystem *file_system_;
  OptionsManager *options_mgr_;

  perf::Statistics *statistics_;
  perf::TelemetryAggregator *telemetry_aggr_;
  AuthzFetcher *authz_fetcher_;
  AuthzSessionManager *authz_session_mgr_;
  AuthzAttachment *authz_attachment_;
  BackoffThrottle *backoff_throttle_;
  signature::SignatureManager *signature_mgr_;
  download::DownloadManager *download_mgr_;
  download::DownloadManager *external_download_mgr_;
  kelvo::Fetcher *fetcher_;
  kelvo::Fetcher *external_fetcher_;
  catalog::InodeAnnotation *inode_annotation_;
  catalog::ClientCatalogManager *catalog_mgr_;
  ChunkTables *chunk_tables_;
  SimpleChunkTables *simple_chunk_tables_;
  lru::InodeCache *inode_cache_;
  lru::PathCache *path_cache_;
  lru::Md5PathCache *md5path_cache_;
  Tracer *tracer_;
  glue::InodeTracker *inode_tracker_;
  glue::DentryTracker *dentry_tracker_;
  glue::PageCacheTracker *page_cache_tracker_;
  MagicXattrManager *magic_xattr_mgr_;
  StatfsCache *statfs_cache_;
  file_watcher::FileWatcher *resolv_conf_watcher_;

  unsigned max_ttl_sec_;
  // Goes with max_ttl_sec_, which SetMaxTtlMn can change while other threads ask for the limit.
  pthread_mutex_t lock_max_ttl_;
  double kcache_timeout_sec_;
  bool fixed_catalog_;
  bool enforce_acls_;
  bool cache_symlinks_;
  bool fuse_expire_entry_;
  std::string repository_tag_;
  std::vector<std::string> blacklist_paths_;
  std::string membership_req_;
  bool has_membership_req_;
  std::string talk_socket_path_;
  uid_t talk_socket_uid_;
  gid_t talk_socket_gid_;
};

#endif  // KELVO_MOUNTPOINT_H_
