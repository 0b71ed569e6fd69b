#ifndef KELVO_CACHE_POSIX_H_
#define KELVO_CACHE_POSIX_H_

#include <stdint.h>

#include <string>

#include "kelvo/cache.h"
#include "kelvo/fd_refcount.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/pointer.h"

// Every object is one plain file in a directory tree, named by its hash.  A
// transaction writes into a temporary file that the commit renames into
// place, so a half-written object is never visible.  An alien cache is a
// directory shared by several clients, possibly on NFS or BeeGFS.  With
// reference counting each object is opened at most once by the process.
class PosixCacheManager : public CacheManager {
  friend class T_CacheManager;

 public:
  enum CacheModes {
    kCacheReadWrite = 0,
    kCacheReadOnly,
  };

  enum RenameWorkarounds {
    kRenameNormal = 0,
    kRenameLink,
    kRenameSamedir,
  };

  // Objects announced larger than this make room before they are written.
  static constexpr uint64_t kBigFile = 25 * 1024 * 1024;
  // First byte of the saved state
  static constexpr char kMagicRefcount = 123;
  static constexpr char kMagicNoRefcount = 0;

  static PosixCacheManager *Create(
      const std::string &cache_path, const bool alien_cache,
      const RenameWorkarounds rename_workaround = kRenameNormal,
      const bool do_refcount = true);
  virtual ~PosixCacheManager() {}

  virtual CacheManagerIds id() { return kPosixCacheManager; }
  virtual std::string Describe();
  virtual bool AcquireQuotaManager(QuotaManager *quota_mgr);

  virtual int Open(const LabeledObject &object);
  virtual int64_t GetSize(int fd);
  virtual int Close(int fd);
  virtual int64_t Pread(int fd, void *buf, uint64_t size, uint64_t offset);
  virtual int Dup(int fd);
  virtual int Readahead(int fd);

  virtual uint32_t SizeOfTxn() { return sizeof(Transaction); }
  virtual int StartTxn(const shash::Any &id, uint64_t size, void *txn);
  virtual int CtrlTxn(const Label &label, const int flags, void *txn);
  virtual int64_t Write(const void *buf, uint64_t size, void *txn);
  virtual int Reset(void *txn);
  virtual int AbortTxn(void *txn);
  virtual int OpenFromTxn(void *txn);
  virtual int CommitTxn(void *txn);

  virtual void Spawn() {}

  virtual manifest::Breadcrumb LoadBreadcrumb(const std::string &fqrn);
  virtual bool StoreBreadcrumb(const manifest::Manifest &manifest);
  bool StoreBreadcrumb(const std::string &fqrn,
                       const manifest::Breadcrumb &breadcrumb);

  // Refuses new transactions for good and waits until the running ones
  // ended; then the quota manager is replaced by a no-op one.
  void TearDown2ReadOnly();
  CacheModes cache_mode() { return cache_mode_; }
  bool alien_cache() { return alien_cache_; }
  std::string cache_path() { return cache_path_; }
  bool is_tmpfs() { return is_tmpfs_; }
  bool do_refcount() const { return do_refcount_; }

 protected:
  virtual void *DoSaveState();
  virtual int DoRestoreState(void *data);
  virtual bool DoFreeState(void *data);

 private:
  static constexpr unsigned kTxnBufSize = 4096;
  // Opens build the object's path on the stack when the cache directory's
  // path leaves room for it, as it nearly always does.
  static constexpr unsigned kPathBufSize = 256;

  struct Transaction {
    Transaction(const shash::Any &id, const std::string &final_path)
        : buf_pos(0),
          size(0),
          expected_size(kSizeUnknown),
          fd(-1),
          label(),
          tmp_path(),
          final_path(final_path),
          id(id) {}

    unsigned char buffer[kTxnBufSize];
    uint32_t buf_pos;
    uint64_t size;
    uint64_t expected_size;
    int fd;
    Label label;
    std::string tmp_path;
    std::string final_path;
    shash::Any id;
  };

  struct SavedState {
    SavedState() : magic_number(kMagicRefcount), version(0), fd_mgr(NULL) {}
    // Must stay the first member: the state is told apart by its first byte
    char magic_number;
    unsigned int version;
    UniquePtr<FdRefcountMgr> fd_mgr;
  };

  PosixCacheManager(const std::string &cache_path, const bool alien_cache,
                    const bool do_refcount);
  bool InitCacheDirectory(const std::string &cache_path);
  std::string GetPathInCache(const shash::Any &id);
  // Writes the same path and a terminator to buf; false if that takes more
  // than size bytes.
  bool WritePathInCache(const shash::Any &id, char *buf, unsigned size) const;
  int Rename(const char *oldpath, const char *newpath);
  int Flush(Transaction *transaction);
  // Ends a transaction: the record is destroyed, the in-flight count drops
  void EndTxn(Transaction *transaction);

  std::string cache_path_;
  std::string txn_template_path_;
  bool alien_cache_;
  RenameWorkarounds rename_workaround_;
  CacheModes cache_mode_;
  atomic_int32 no_inflight_txns_;
  // When false, an empty transaction would be exempt from the size check
  bool reports_correct_filesize_;
  bool is_tmpfs_;
  bool do_refcount_;
  UniquePtr<FdRefcountMgr> fd_mgr_;
};

#endif  // KELVO_CACHE_POSIX_H_
