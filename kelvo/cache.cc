/*
 * Builds whole-object operations on primitives such as Open, Pread and StartTxn: hashing an open
 * object, copying objects between cache and memory, and pinning. It also wraps the saving,
 * restoring and releasing of the open files table. SaveState allocates a State that RestoreState
 * reads without releasing, so FreeState has to come last. Failed reads and writes are reported to
 * the caller, while failures in the state functions abort the process.
 */
#include "kelvo/cache.h"

#include <alloca.h>
#include <errno.h>

#include <cassert>
#include <cstdlib>

#include "kelvo/quota.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/socket.h"

const uint64_t CacheManager::kSizeUnknown = uint64_t(-1);

// The first matching flag wins, so an object labelled both catalog and chunked is described as a
// catalog.
std::string CacheManager::Label::GetDescription() const {
  if (flags & kLabelCatalog) return "file catalog at " + path;
  if (flags & kLabelCertificate) return "certificate for " + path;
  if (flags & kLabelMetainfo) return "metainfo for " + path;
  if (flags & kLabelHistory) return "tag database for " + path;
  if (flags & kLabelChunked) return "Part of " + path;
  return path;
}

CacheManager::CacheManager() : quota_mgr_(new NoopQuotaManager()) {}

CacheManager::~CacheManager() { delete quota_mgr_; }

manifest::Breadcrumb CacheManager::LoadBreadcrumb(
    const std::string & /* fqrn */) {
  return manifest::Breadcrumb();
}

bool CacheManager::StoreBreadcrumb(const manifest::Manifest & /* manifest */) {
  return false;
}

// Hashes the zlib-compressed form of the content, not the plain bytes; the compressed output
// itself is discarded. The algorithm in id has to be set on entry, and the digest is written on
// success only.
int CacheManager::ChecksumFd(int fd, shash::Any *id) {
  shash::ContextPtr hash_context(id->algorithm);
  hash_context.buffer = alloca(hash_context.size);
  shash::Init(hash_context);

  z_stream strm;
  zlib::CompressInit(&strm);
  zlib::StreamStates retval;

  const unsigned kBlockSize = 4096;
  unsigned char buf[kBlockSize];
  uint64_t pos = 0;
  bool eof;

  do {
    const int64_t nbytes = Pread(fd, buf, kBlockSize, pos);
    if (nbytes < 0) {
      zlib::CompressFini(&strm);
      return static_cast<int>(nbytes);
    }
    pos += nbytes;
    // A short read marks the end. An object of 8192 bytes takes reads of 4096, 4096 and 0 bytes,
    // and the empty last one still has to pass through zlib to finish the stream.
    eof = nbytes < static_cast<int64_t>(kBlockSize);
    retval = zlib::CompressZStream2Null(buf, nbytes, eof, &strm,
                                        &hash_context);
    if (retval == zlib::kStreamDataError) {
      zlib::CompressFini(&strm);
      return -EINVAL;
    }
  } while (!eof);

  zlib::CompressFini(&strm);
  if (retval != zlib::kStreamEnd) return -EINVAL;
  shash::Final(hash_context, id);
  return 0;
}

bool CacheManager::CommitFromMem(const LabeledObject &object,
                                 const unsigned char *buffer,
                                 const uint64_t size) {
  // The transaction lives in this stack frame, so it has to be committed or aborted before the
  // function returns.
  void *txn = alloca(SizeOfTxn());
  const int fd = StartTxn(object.id, size, txn);
  if (fd < 0) return false;
  CtrlTxn(object.label, 0, txn);
  const int64_t retval = Write(buffer, size, txn);
  if ((retval < 0) || (static_cast<uint64_t>(retval) != size)) {
    AbortTxn(txn);
    return false;
  }
  return CommitTxn(txn) == 0;
}

// On success the caller has to free the buffer. An empty object succeeds with a NULL buffer and
// size 0.
bool CacheManager::Open2Mem(const LabeledObject &object,
                            unsigned char **buffer, uint64_t *size) {
  *size = 0;
  *buffer = NULL;

  const int fd = Open(object);
  if (fd < 0) return false;

  const int64_t s = GetSize(fd);
  if (s < 0) {
    // A cache that cannot tell the size (a plugin's I/O error, say) fails
    // the read; it must not end the client.
    Close(fd);
    return false;
  }
  *size = static_cast<uint64_t>(s);

  int64_t retval = 0;
  if (*size > 0) {
    *buffer = static_cast<unsigned char *>(smalloc(*size));
    retval = Pread(fd, *buffer, *size, 0);
  }
  Close(fd);

  // Fewer bytes than the announced size count as a failure, so a partly filled buffer is not
  // handed out.
  if ((retval < 0) || (static_cast<uint64_t>(retval) != *size)) {
    free(*buffer);
    *buffer = NULL;
    *size = 0;
    return false;
  }
  return true;
}

int CacheManager::OpenPinned(const LabeledObject &object) {
  const int fd = Open(object);
  if (fd < 0) return fd;
  const int64_t size = GetSize(fd);
  if (size < 0) {
    Close(fd);
    return static_cast<int>(size);
  }
  // The object is opened first because the quota manager needs its size. A refused pin closes it
  // again and is reported as -ENOSPC.
  const bool retval = quota_mgr_->Pin(object.id, static_cast<uint64_t>(size),
                                      object.label.GetDescription(),
                                      object.label.IsCatalog());
  if (!retval) {
    Close(fd);
    return -ENOSPC;
  }
  return fd;
}

namespace {

void SendProgress(const int fd_progress, const std::string &msg) {
  if (fd_progress >= 0) SendMsg2Socket(fd_progress, msg);
}

}  // anonymous namespace

void *CacheManager::SaveState(const int fd_progress) {
  SendProgress(fd_progress, "Saving open files table\n");
  State *state = new State();
  state->manager_type = id();
  state->concrete_state = DoSaveState();
  if (state->concrete_state == NULL) {
    SendProgress(fd_progress,
                 "  *** This cache manager does not support saving state!\n");
    abort();
  }
  return state;
}

int CacheManager::RestoreState(const int fd_progress, void *data) {
  SendProgress(fd_progress, "Restoring open files table... ");
  State *state = reinterpret_cast<State *>(data);
  if (state->version != kStateVersion) {
    SendProgress(fd_progress, "unsupported state version!\n");
    abort();
  }
  if (state->manager_type != id()) {
    SendProgress(fd_progress, "switching cache manager unsupported!\n");
    abort();
  }
  const int new_root_fd = DoRestoreState(state->concrete_state);
  // A result of -1 is passed on to the caller like a descriptor; lower values are failures.
  if (new_root_fd < -1) {
    SendProgress(fd_progress, "FAILED!\n");
    abort();
  }
  SendProgress(fd_progress, "done\n");
  return new_root_fd;
}

void CacheManager::FreeState(const int fd_progress, void *data) {
  SendProgress(fd_progress, "Releasing saved open files table\n");
  State *state = reinterpret_cast<State *>(data);
  assert(state->version == kStateVersion);
  assert(state->manager_type == id());
  const bool retval = DoFreeState(state->concrete_state);
  if (!retval) {
    SendProgress(fd_progress, "   *** Releasing open files table failed!\n");
    abort();
  }
  // This releases just the wrapper, after DoFreeState has handled the concrete state inside it.
  delete state;
}
