/*
 * Combines two cache managers into one, with a fast path through the upper layer and the lower
 * layer as fallback. Open copies an object found only in the lower layer into the upper one and
 * returns an upper descriptor. New objects are written to both layers in step, unless the lower
 * one is read-only, with both transaction records placed in a single caller-supplied memory block.
 * Quota management is left to the upper layer.
 */
#include "kelvo/cache_tiered.h"

#include <alloca.h>
#include <errno.h>

#include <algorithm>
#include <cassert>
#include <cstddef>
#include <vector>

#include "kelvo/quota.h"
#include "kelvo/util/logging.h"

// Takes ownership of both caches, which the destructor deletes. The quota manager made by the base
// class is dropped in favour of the upper layer's, which stays owned there.
TieredCacheManager *TieredCacheManager::Create(CacheManager *upper_cache,
                                               CacheManager *lower_cache) {
  TieredCacheManager *cache_mgr =
      new TieredCacheManager(upper_cache, lower_cache);
  delete cache_mgr->quota_mgr_;
  cache_mgr->quota_mgr_ = upper_cache->quota_mgr();
  return cache_mgr;
}

TieredCacheManager::~TieredCacheManager() {
  // The quota manager belongs to the upper layer
  quota_mgr_ = NULL;
  delete upper_;
  delete lower_;
}

std::string TieredCacheManager::Describe() {
  return "Tiered Cache\n  - upper layer: " + upper_->Describe() +
         "  - lower layer: " + lower_->Describe();
}

// The pointer is read back whatever the result, so quota_mgr_ always matches what the upper layer
// uses.
bool TieredCacheManager::AcquireQuotaManager(QuotaManager *quota_mgr) {
  const bool result = upper_->AcquireQuotaManager(quota_mgr);
  quota_mgr_ = upper_->quota_mgr();
  return result;
}

// Only -ENOENT from the upper layer leads to the lower one; other errors are returned as they are.
// Any failure while copying up is reported as -ENOENT, so the caller sees a plain miss.
int TieredCacheManager::Open(const LabeledObject &object) {
  int fd = upper_->Open(object);
  if (fd != -ENOENT) return fd;

  const int fd2 = lower_->Open(object);
  if (fd2 < 0) return -ENOENT;

  const int64_t size = lower_->GetSize(fd2);
  if (size < 0) {
    lower_->Close(fd2);
    return -ENOENT;
  }

  // Sized for the upper layer alone, since the copy writes nothing to the lower one. The memory
  // lives until Open returns, and the transaction is finished by then.
  void *txn = alloca(upper_->SizeOfTxn());
  if (upper_->StartTxn(object.id, size, txn) < 0) {
    lower_->Close(fd2);
    return -ENOENT;
  }
  upper_->CtrlTxn(object.label, 0, txn);

  std::vector<unsigned char> buffer(kCopyBufferSize);
  uint64_t remaining = size;
  uint64_t offset = 0;
  while (remaining > 0) {
    const uint64_t nbytes = std::min(remaining, kCopyBufferSize);
    const int64_t nread = lower_->Pread(fd2, &buffer[0], nbytes, offset);
    // A short read counts as a failure too: the object would otherwise be committed with wrong
    // content.
    if ((nread < 0) || (static_cast<uint64_t>(nread) != nbytes) ||
        (upper_->Write(&buffer[0], nbytes, txn) < 0)) {
      LogKelvo(kLogCache, kLogDebug, "failed to copy %s up",
               object.id.ToString().c_str());
      lower_->Close(fd2);
      upper_->AbortTxn(txn);
      return -ENOENT;
    }
    offset += nbytes;
    remaining -= nbytes;
  }
  lower_->Close(fd2);

  // The descriptor has to be taken while the transaction is still open, because CommitTxn ends it.
  // If the commit then fails, the descriptor must be closed again.
  fd = upper_->OpenFromTxn(txn);
  if (fd < 0) {
    upper_->AbortTxn(txn);
    return -ENOENT;
  }
  if (upper_->CommitTxn(txn) < 0) {
    upper_->Close(fd);
    return -ENOENT;
  }
  return fd;
}

// Rounds the upper record's size up to the strictest alignment, so the lower record behind it is
// aligned as well. With an alignment of 16, a size of 100 gives (100 + 15) / 16 * 16 = 112, while
// 96 stays 96.
uint32_t TieredCacheManager::LowerTxnOffset() {
  const uint32_t kAlign = alignof(std::max_align_t);
  return (upper_->SizeOfTxn() + kAlign - 1) / kAlign * kAlign;
}

uint32_t TieredCacheManager::SizeOfTxn() {
  return LowerTxnOffset() + lower_->SizeOfTxn();
}

// Either both layers have an open transaction afterwards or none: if the lower layer fails to
// start, the upper one is aborted.
int TieredCacheManager::StartTxn(const shash::Any &id, uint64_t size,
                                 void *txn) {
  const int upper_result = upper_->StartTxn(id, size, txn);
  if (lower_readonly_ || (upper_result < 0)) return upper_result;

  const int lower_result = lower_->StartTxn(id, size, LowerTxn(txn));
  if (lower_result < 0) upper_->AbortTxn(txn);
  return lower_result;
}

int TieredCacheManager::CtrlTxn(const Label &label, const int flags,
                                void *txn) {
  const int upper_result = upper_->CtrlTxn(label, flags, txn);
  if (lower_readonly_) return upper_result;
  return lower_->CtrlTxn(label, flags, LowerTxn(txn));
}

// An upper failure stops the write before the lower layer sees the data. Otherwise the lower
// layer's result is returned.
int64_t TieredCacheManager::Write(const void *buf, uint64_t size, void *txn) {
  const int64_t upper_result = upper_->Write(buf, size, txn);
  if (lower_readonly_ || (upper_result < 0)) return upper_result;
  return lower_->Write(buf, size, LowerTxn(txn));
}

// The lower layer is reset even if the upper one failed, so that neither keeps old data; the upper
// error takes precedence in the result.
int TieredCacheManager::Reset(void *txn) {
  const int upper_result = upper_->Reset(txn);
  if (lower_readonly_) return upper_result;
  const int lower_result = lower_->Reset(LowerTxn(txn));
  return (upper_result < 0) ? upper_result : lower_result;
}

// Aborts the lower transaction even after an upper error, since its resources would otherwise stay
// in use.
int TieredCacheManager::AbortTxn(void *txn) {
  const int upper_result = upper_->AbortTxn(txn);
  if (lower_readonly_) return upper_result;
  const int lower_result = lower_->AbortTxn(LowerTxn(txn));
  return (upper_result < 0) ? upper_result : lower_result;
}

// The commits are independent: a failed upper commit does not hold back the lower one, so after an
// error one layer may still have the object.
int TieredCacheManager::CommitTxn(void *txn) {
  const int upper_result = upper_->CommitTxn(txn);
  if (lower_readonly_) return upper_result;
  const int lower_result = lower_->CommitTxn(LowerTxn(txn));
  return (upper_result < 0) ? upper_result : lower_result;
}

void TieredCacheManager::Spawn() {
  upper_->Spawn();
  lower_->Spawn();
}

// The lower layer is asked only if the upper one has no valid breadcrumb.
manifest::Breadcrumb TieredCacheManager::LoadBreadcrumb(
    const std::string &fqrn) {
  const manifest::Breadcrumb breadcrumb = upper_->LoadBreadcrumb(fqrn);
  if (breadcrumb.IsValid()) return breadcrumb;
  return lower_->LoadBreadcrumb(fqrn);
}

// Writes to both layers before combining the results, so an upper failure does not skip the lower
// layer.
bool TieredCacheManager::StoreBreadcrumb(const manifest::Manifest &manifest) {
  const bool upper_result = upper_->StoreBreadcrumb(manifest);
  if (lower_readonly_) return upper_result;
  const bool lower_result = lower_->StoreBreadcrumb(manifest);
  return upper_result && lower_result;
}

void *TieredCacheManager::DoSaveState() {
  SavedState *state = new SavedState();
  state->state_upper = upper_->SaveState(-1);
  state->state_lower = lower_->SaveState(-1);
  return state;
}

// Open hands out upper descriptors, so the root descriptor comes from the upper layer. The lower
// layer must report -1, meaning that it has no root descriptor to restore.
int TieredCacheManager::DoRestoreState(void *data) {
  SavedState *state = reinterpret_cast<SavedState *>(data);
  const int new_root_fd = upper_->RestoreState(-1, state->state_upper);
  const int retval = lower_->RestoreState(-1, state->state_lower);
  assert(retval == -1);
  (void)retval;
  return new_root_fd;
}

// Each part is released by the layer that saved it, before the record holding the pointers is
// deleted.
bool TieredCacheManager::DoFreeState(void *data) {
  SavedState *state = reinterpret_cast<SavedState *>(data);
  upper_->FreeState(-1, state->state_upper);
  lower_->FreeState(-1, state->state_lower);
  delete state;
  return true;
}
