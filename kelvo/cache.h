#ifndef KELVO_CACHE_H_
#define KELVO_CACHE_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/util/single_copy.h"

class QuotaManager;

enum CacheManagerIds {
  kUnknownCacheManager = 0,
  kPosixCacheManager,
  kRamCacheManager,
  kTieredCacheManager,
  kExternalCacheManager,
  kStreamingCacheManager,
};

// The content-addressed object cache of the client.  Objects are opened
// read-only by hash and read through small integer handles; they are added
// through write transactions that become visible only when committed.
// Failures are negative errno values.
//
// A transaction lives in memory that the caller provides: SizeOfTxn bytes,
// aligned for any type (on the stack, typically, through alloca).  StartTxn
// constructs the kind's record there, AbortTxn and CommitTxn destroy it;
// CommitTxn ends the transaction whatever its result.
class CacheManager : SingleCopy {
  friend class T_CacheManager;

 public:
  static const uint64_t kSizeUnknown;
  static constexpr uint32_t kStateVersion = 0;

  static constexpr int kLabelCatalog = 0x01;
  static constexpr int kLabelPinned = 0x02;
  static constexpr int kLabelVolatile = 0x04;
  static constexpr int kLabelExternal = 0x08;
  static constexpr int kLabelChunked = 0x10;
  static constexpr int kLabelCertificate = 0x20;
  static constexpr int kLabelMetainfo = 0x40;
  static constexpr int kLabelHistory = 0x80;

  // What the cache needs to know about an object besides its hash.
  struct Label {
    Label()
        : flags(0),
          size(kSizeUnknown),
          zip_algorithm(zlib::kZlibDefault),
          range_offset(-1) {}

    bool IsCatalog() const { return flags & kLabelCatalog; }
    bool IsPinned() const { return flags & kLabelPinned; }
    bool IsExternal() const { return flags & kLabelExternal; }
    bool IsCertificate() const { return flags & kLabelCertificate; }

    // The description the quota manager keeps with the object.
    std::string GetDescription() const;

    int flags;
    uint64_t size;
    zlib::Algorithms zip_algorithm;
    off_t range_offset;
    std::string path;
  };

  struct LabeledObject {
    explicit LabeledObject(const shash::Any &id) : id(id), label() {}
    LabeledObject(const shash::Any &id, const Label &l) : id(id), label(l) {}

    shash::Any id;
    Label label;
  };

  // The open-handle tables of a manager carried across a reload.
  struct State : SingleCopy {
    State()
        : version(kStateVersion),
          manager_type(kUnknownCacheManager),
          concrete_state(NULL) {}

    unsigned version;
    CacheManagerIds manager_type;
    void *concrete_state;
  };

  virtual CacheManagerIds id() = 0;
  // One line ending in a newline
  virtual std::string Describe() = 0;
  // Takes ownership; the quota manager held before is released.
  virtual bool AcquireQuotaManager(QuotaManager *quota_mgr) = 0;

  virtual ~CacheManager();

  virtual int Open(const LabeledObject &object) = 0;
  virtual int64_t GetSize(int fd) = 0;
  virtual int Close(int fd) = 0;
  virtual int64_t Pread(int fd, void *buf, uint64_t size, uint64_t offset) = 0;
  virtual int Dup(int fd) = 0;
  virtual int Readahead(int fd) = 0;

  virtual uint32_t SizeOfTxn() = 0;
  virtual int StartTxn(const shash::Any &id, uint64_t size, void *txn) = 0;
  virtual int CtrlTxn(const Label &label, const int flags, void *txn) = 0;
  virtual int64_t Write(const void *buf, uint64_t size, void *txn) = 0;
  virtual int Reset(void *txn) = 0;
  virtual int AbortTxn(void *txn) = 0;
  virtual int OpenFromTxn(void *txn) = 0;
  virtual int CommitTxn(void *txn) = 0;

  virtual void Spawn() = 0;

  // The breadcrumb stored for the repository; an invalid one where the
  // kind keeps none.
  virtual manifest::Breadcrumb LoadBreadcrumb(const std::string &fqrn);
  virtual bool StoreBreadcrumb(const manifest::Manifest &manifest);

  // The hash of the object as the repository stores it (DEFLATE-compressed),
  // in the algorithm preset in *id.
  int ChecksumFd(int fd, shash::Any *id);
  bool CommitFromMem(const LabeledObject &object, const unsigned char *buffer,
                     const uint64_t size);
  // The caller frees *buffer; an empty object gives a null buffer.
  bool Open2Mem(const LabeledObject &object, unsigned char **buffer,
                uint64_t *size);
  int OpenPinned(const LabeledObject &object);

  // A State; ends the process when the kind cannot save state.
  void *SaveState(const int fd_progress);
  // The new root descriptor, or -1 when there is none.  An unusable state
  // ends the process.
  int RestoreState(const int fd_progress, void *state);
  void FreeState(const int fd_progress, void *state);

  QuotaManager *quota_mgr() { return quota_mgr_; }

 protected:
  CacheManager();

  // Null when the kind cannot save state.
  virtual void *DoSaveState() { return NULL; }
  // A new root descriptor (>= 0), -1 for none, below -1 for failure.
  virtual int DoRestoreState(void * /* data */) { return 0; }
  virtual bool DoFreeState(void * /* data */) { return false; }

  // Owned
  QuotaManager *quota_mgr_;
};

#endif  // KELVO_CACHE_H_
