#ifndef KELVO_CACHE_TIERED_H_
#define KELVO_CACHE_TIERED_H_

#include <stdint.h>

#include <string>

#include "kelvo/cache.h"

// Two cache managers: a fast upper layer that serves every read and a
// larger lower layer.  An object only the lower layer holds is copied up
// when it is opened.  New objects go to both layers unless the lower one is
// read-only.  The quota manager is the upper layer's.
class TieredCacheManager : public CacheManager {
  friend class T_TieredCacheManager;
  friend class T_MountPoint;

 public:
  // The unit of the copy-up
  static constexpr uint64_t kCopyBufferSize = 64 * 1024;

  // Takes ownership of both layers.
  static TieredCacheManager *Create(CacheManager *upper_cache,
                                    CacheManager *lower_cache);
  virtual ~TieredCacheManager();

  // From now on nothing is written to the lower layer.
  void SetLowerReadOnly() { lower_readonly_ = true; }

  virtual CacheManagerIds id() { return kTieredCacheManager; }
  virtual std::string Describe();
  virtual bool AcquireQuotaManager(QuotaManager *quota_mgr);

  virtual int Open(const LabeledObject &object);
  virtual int64_t GetSize(int fd) { return upper_->GetSize(fd); }
  virtual int Close(int fd) { return upper_->Close(fd); }
  virtual int64_t Pread(int fd, void *buf, uint64_t size, uint64_t offset) {
    return upper_->Pread(fd, buf, size, offset);
  }
  virtual int Dup(int fd) { return upper_->Dup(fd); }
  virtual int Readahead(int fd) { return upper_->Readahead(fd); }

  virtual uint32_t SizeOfTxn();
  virtual int StartTxn(const shash::Any &id, uint64_t size, void *txn);
  virtual int CtrlTxn(const Label &label, const int flags, void *txn);
  virtual int64_t Write(const void *buf, uint64_t size, void *txn);
  virtual int Reset(void *txn);
  virtual int AbortTxn(void *txn);
  virtual int OpenFromTxn(void *txn) { return upper_->OpenFromTxn(txn); }
  virtual int CommitTxn(void *txn);

  virtual void Spawn();

  virtual manifest::Breadcrumb LoadBreadcrumb(const std::string &fqrn);
  virtual bool StoreBreadcrumb(const manifest::Manifest &manifest);

 protected:
  virtual void *DoSaveState();
  virtual int DoRestoreState(void *data);
  virtual bool DoFreeState(void *data);

 private:
  struct SavedState {
    SavedState() : state_upper(NULL), state_lower(NULL) {}
    void *state_upper;
    void *state_lower;
  };

  TieredCacheManager(CacheManager *upper_cache, CacheManager *lower_cache)
      : upper_(upper_cache), lower_(lower_cache), lower_readonly_(false) {}
  // The lower layer's record starts behind the upper one's, aligned for any
  // type
  uint32_t LowerTxnOffset();
  void *LowerTxn(void *txn) {
    return static_cast<unsigned char *>(txn) + LowerTxnOffset();
  }

  CacheManager *upper_;
  CacheManager *lower_;
  bool lower_readonly_;
};

#endif  // KELVO_CACHE_TIERED_H_
