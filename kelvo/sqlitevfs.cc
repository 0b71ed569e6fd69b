/*
 * Lets SQLite read databases out of the cache manager through a table of callbacks registered as a
 * VFS. Open turns a name such as "@42" into a descriptor, asks for the object's size and stores
 * both in the per-file record; reads and closes then go through that record to the cache manager.
 * The open files share one VfsRdOnly record with the manager and the counters, so exchanging the
 * manager there redirects them together, while two parallel vectors hold the descriptor
 * renumbering that goes with it. Registration comes first, and unregistration only after the files
 * are closed, since it frees the shared record.
 */
#include "kelvo/sqlitevfs.h"

#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/smalloc.h"

namespace sqlite {

const char *const kVfsRdOnlyName = "kelvo-readonly";

namespace {

// Pending renumberings: entry i of one vector belongs to entry i of the other, so both must change
// together. NULL while the layer is not registered.
std::vector<int> *fd_from_ = NULL;
std::vector<int> *fd_to_ = NULL;

// The layer's data, reached through the VFS record's pAppData.
struct VfsRdOnly {
  VfsRdOnly()
      : cache_mgr(NULL),
        n_access(NULL),
        no_open(NULL),
        n_rand(NULL),
        sz_rand(NULL),
        n_read(NULL),
        sz_read(NULL),
        n_sleep(NULL),
        sz_sleep(NULL),
        n_time(NULL) {}
  CacheManager *cache_mgr;
  perf::Counter *n_access;
  perf::Counter *no_open;
  perf::Counter *n_rand;
  perf::Counter *sz_rand;
  perf::Counter *n_read;
  perf::Counter *sz_read;
  perf::Counter *n_sleep;
  perf::Counter *sz_sleep;
  perf::Counter *n_time;
};

// The per-file record that SQLite allocates for the layer.
struct VfsRdOnlyFile {
  // Must stay the first member: SQLite passes sqlite3_file pointers, which the callbacks cast back
  // to the whole record.
  sqlite3_file base;
  VfsRdOnly *vfs_rdonly;
  int fd;
  // Taken once at open; size queries are answered from it without asking the cache manager, which
  // fits a layer that refuses writes.
  uint64_t size;
};

// Moves the file to its new descriptor if a mapping waits for it. With the pair 5 to 9 pending, a
// file on 5 continues on 9, and the pair is erased from both vectors so that it cannot catch a
// later file on 5. The erase shifts the entries behind it, which is harmless because the search
// ends there.
void ApplyFdMap(VfsRdOnlyFile *p) {
  if (fd_from_ == NULL) return;
  for (unsigned i = 0; i < fd_from_->size(); ++i) {
    if ((*fd_from_)[i] == p->fd) {
      p->fd = (*fd_to_)[i];
      fd_from_->erase(fd_from_->begin() + i);
      fd_to_->erase(fd_to_->begin() + i);
      return;
    }
  }
}

int VfsRdOnlyClose(sqlite3_file *pFile) {
  VfsRdOnlyFile *p = reinterpret_cast<VfsRdOnlyFile *>(pFile);
  // A file may be closed without any read since the manager was replaced, so the renumbering has
  // to be applied here too.
  ApplyFdMap(p);
  const int retval = p->vfs_rdonly->cache_mgr->Close(p->fd);
  if (retval != 0) return SQLITE_IOERR_CLOSE;
  p->vfs_rdonly->no_open->Dec();
  return SQLITE_OK;
}

// A short read is padded with zeros, as SQLite expects.
int VfsRdOnlyRead(sqlite3_file *pFile, void *zBuf, int iAmt,
                  sqlite_int64 iOfst) {
  VfsRdOnlyFile *p = reinterpret_cast<VfsRdOnlyFile *>(pFile);
  ApplyFdMap(p);
  const int64_t got =
      p->vfs_rdonly->cache_mgr->Pread(p->fd, zBuf, iAmt, iOfst);
  p->vfs_rdonly->n_read->Inc();
  if (got == iAmt) {
    p->vfs_rdonly->sz_read->Xadd(iAmt);
    return SQLITE_OK;
  }
  // A failed read must leave before the byte counter and memset see a negative count. When 1000 of
  // 4096 bytes arrive, sz_read grows by 1000 and the 3096 bytes from offset 1000 on are zeroed.
  if (got < 0) return SQLITE_IOERR_READ;
  p->vfs_rdonly->sz_read->Xadd(got);
  memset(static_cast<char *>(zBuf) + got, 0, iAmt - got);
  return SQLITE_IOERR_SHORT_READ;
}

int VfsRdOnlyWrite(sqlite3_file * /* pFile */, const void * /* zBuf */,
                   int /* iAmt */, sqlite_int64 /* iOfst */) {
  return SQLITE_READONLY;
}

int VfsRdOnlyTruncate(sqlite3_file * /* pFile */, sqlite_int64 /* size */) {
  return SQLITE_READONLY;
}

int VfsRdOnlySync(sqlite3_file * /* pFile */, int /* flags */) {
  return SQLITE_OK;
}

int VfsRdOnlyFileSize(sqlite3_file *pFile, sqlite_int64 *pSize) {
  VfsRdOnlyFile *p = reinterpret_cast<VfsRdOnlyFile *>(pFile);
  *pSize = p->size;
  return SQLITE_OK;
}

// Grants any lock level without bookkeeping: writes are refused in this layer, and readers need
// not exclude each other.
int VfsRdOnlyLock(sqlite3_file * /* pFile */, int /* lock */) {
  return SQLITE_OK;
}

int VfsRdOnlyUnlock(sqlite3_file * /* pFile */, int /* lock */) {
  return SQLITE_OK;
}

int VfsRdOnlyCheckReservedLock(sqlite3_file * /* pFile */, int *pResOut) {
  *pResOut = 0;
  return SQLITE_OK;
}

// SQLITE_NOTFOUND tells SQLite that the operation is not implemented here, which it accepts,
// unlike a real error.
int VfsRdOnlyFileControl(sqlite3_file * /* pFile */, int /* op */,
                         void * /* pArg */) {
  return SQLITE_NOTFOUND;
}

int VfsRdOnlySectorSize(sqlite3_file * /* pFile */) { return 4096; }

int VfsRdOnlyDeviceCharacteristics(sqlite3_file * /* pFile */) { return 0; }

const sqlite3_io_methods kIoMethods = {
    1,  // no shared memory, no memory mapping
    VfsRdOnlyClose,
    VfsRdOnlyRead,
    VfsRdOnlyWrite,
    VfsRdOnlyTruncate,
    VfsRdOnlySync,
    VfsRdOnlyFileSize,
    VfsRdOnlyLock,
    VfsRdOnlyUnlock,
    VfsRdOnlyCheckReservedLock,
    VfsRdOnlyFileControl,
    VfsRdOnlySectorSize,
    VfsRdOnlyDeviceCharacteristics,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
};

// "@" and a whole decimal number that fits an int; anything else (a prefix
// that merely parses as a number, say) could name another object.
bool ParseDescriptor(const char *zName, int *fd) {
  // SQLite passes a NULL name for temporary files; it is refused here, as is a bare "@".
  if ((zName == NULL) || (zName[0] != '@') || (zName[1] == '\0'))
    return false;
  int64_t value = 0;
  for (const char *c = zName + 1; *c != '\0'; ++c) {
    if ((*c < '0') || (*c > '9')) return false;
    value = value * 10 + (*c - '0');
    // Tested after each digit, so value cannot overflow 64 bits however long the name is. With a
    // 32-bit int, "@2147483647" passes and "@2147483648" fails.
    if (value > INT_MAX) return false;
  }
  *fd = static_cast<int>(value);
  return true;
}

// SQLite calls xClose whenever pMethods is set, even after a failed open. The pointer is therefore
// set only once size and readahead have succeeded, and the error paths in between close the
// descriptor themselves.
int VfsRdOnlyOpen(sqlite3_vfs *vfs, const char *zName, sqlite3_file *pFile,
                  int flags, int *pOutFlags) {
  VfsRdOnlyFile *p = reinterpret_cast<VfsRdOnlyFile *>(pFile);
  // A failed open leaves nothing for SQLite to close
  p->base.pMethods = NULL;
  p->vfs_rdonly = reinterpret_cast<VfsRdOnly *>(vfs->pAppData);
  p->fd = -1;
  p->size = 0;

  // Refused before the name is parsed, so the layer has not yet taken over a descriptor that it
  // would have to close.
  if (flags & (SQLITE_OPEN_READWRITE | SQLITE_OPEN_EXCLUSIVE |
               SQLITE_OPEN_DELETEONCLOSE)) {
    return SQLITE_IOERR;
  }

  int fd;
  if (!ParseDescriptor(zName, &fd)) return SQLITE_IOERR;

  // From here on the layer owns the descriptor
  CacheManager *cache_mgr = p->vfs_rdonly->cache_mgr;
  const int64_t size = cache_mgr->GetSize(fd);
  if (size < 0) {
    LogKelvo(kLogSql, kLogDebug, "failed to get size of %s", zName);
    cache_mgr->Close(fd);
    return SQLITE_IOERR_FSTAT;
  }
  if (cache_mgr->Readahead(fd) != 0) {
    LogKelvo(kLogSql, kLogDebug, "failed to read ahead %s", zName);
    cache_mgr->Close(fd);
    return SQLITE_IOERR;
  }

  p->fd = fd;
  p->size = static_cast<uint64_t>(size);
  if (pOutFlags) *pOutFlags = flags;
  p->base.pMethods = &kIoMethods;
  p->vfs_rdonly->no_open->Inc();
  return SQLITE_OK;
}

int VfsRdOnlyDelete(sqlite3_vfs * /* vfs */, const char * /* zName */,
                    int /* syncDir */) {
  return SQLITE_IOERR_DELETE;
}

bool HasSuffix(const char *name, const char *suffix) {
  const size_t name_len = strlen(name);
  const size_t suffix_len = strlen(suffix);
  if (name_len < suffix_len) return false;
  return strcmp(name + name_len - suffix_len, suffix) == 0;
}

// Answers no to every question: nothing is writable, and no file exists beside the database, so
// SQLite finds no journal or log to recover from. Probes for those two suffixes and for write
// permission leave n_access unchanged.
int VfsRdOnlyAccess(sqlite3_vfs *vfs, const char *zPath, int flags,
                    int *pResOut) {
  *pResOut = 0;
  if (flags == SQLITE_ACCESS_READWRITE) return SQLITE_OK;
  if ((zPath != NULL) &&
      (HasSuffix(zPath, "-wal") || HasSuffix(zPath, "-journal"))) {
    return SQLITE_OK;
  }
  reinterpret_cast<VfsRdOnly *>(vfs->pAppData)->n_access->Inc();
  return SQLITE_OK;
}

// Copies the name as it is. Resolving "@42" against the working directory would give a path that
// ParseDescriptor rejects.
int VfsRdOnlyFullPathname(sqlite3_vfs * /* vfs */, const char *zPath,
                          int nOut, char *zOut) {
  zOut[nOut - 1] = '\0';
  sqlite3_snprintf(nOut, zOut, "%s", zPath);
  return SQLITE_OK;
}

int VfsRdOnlyRandomness(sqlite3_vfs *vfs, int nBuf, char *zBuf) {
  VfsRdOnly *vfs_rdonly = reinterpret_cast<VfsRdOnly *>(vfs->pAppData);
  vfs_rdonly->n_rand->Inc();
  if (nBuf <= 0) return 0;
  // Gives defined content to bytes that the fallback below does not reach. With an 8-byte time_t
  // and a 4-byte pid_t it copies 12 bytes, so for a request of 56 the other 44 stay zero and 12 is
  // returned.
  memset(zBuf, 0, nBuf);
  const pid_t pid = getpid();
  int delivered;
  const int fd = open("/dev/urandom", O_RDONLY);
  if (fd < 0) {
    // Time and process id, as far as they fit the buffer
    const time_t now = time(NULL);
    unsigned char seed[sizeof(now) + sizeof(pid)];
    memcpy(seed, &now, sizeof(now));
    memcpy(seed + sizeof(now), &pid, sizeof(pid));
    delivered = std::min(nBuf, static_cast<int>(sizeof(seed)));
    memcpy(zBuf, seed, delivered);
  } else {
    // A signal can interrupt the read before any data arrives; only that case is repeated.
    while ((read(fd, zBuf, nBuf) == -1) && (errno == EINTR)) {
    }
    close(fd);
    delivered = nBuf;
  }
  vfs_rdonly->sz_rand->Xadd(delivered);
  return delivered;
}

// Without descriptors, select is a plain timeout. tv_usec must stay below one million, hence the
// split: 2500000 becomes 2 seconds and 500000 microseconds. The counter receives the requested
// time, not a measured one.
int VfsRdOnlySleep(sqlite3_vfs *vfs, int microseconds) {
  struct timeval wait_for;
  wait_for.tv_sec = microseconds / 1000000;
  wait_for.tv_usec = microseconds % 1000000;
  select(0, NULL, NULL, NULL, &wait_for);
  VfsRdOnly *vfs_rdonly = reinterpret_cast<VfsRdOnly *>(vfs->pAppData);
  vfs_rdonly->n_sleep->Inc();
  vfs_rdonly->sz_sleep->Xadd(microseconds);
  return microseconds;
}

// Milliseconds since the Julian epoch
int VfsRdOnlyCurrentTimeInt64(sqlite3_vfs *vfs, sqlite3_int64 *piNow) {
  // The Unix epoch is Julian day 2440587.5. Ten times that, multiplied by a tenth of a day in
  // milliseconds, gives 210866760000000 in integer arithmetic; the cast makes the product 64 bits
  // wide.
  static const sqlite3_int64 kUnixEpoch = 24405875 * (sqlite3_int64)8640000;
  struct timeval timeval;
  if (gettimeofday(&timeval, NULL) != 0) return SQLITE_ERROR;
  *piNow = kUnixEpoch + 1000 * (sqlite3_int64)timeval.tv_sec +
           timeval.tv_usec / 1000;
  reinterpret_cast<VfsRdOnly *>(vfs->pAppData)->n_time->Inc();
  return SQLITE_OK;
}

// The same clock in days, so the Unix epoch itself yields 2440587.5. When the clock cannot be
// read, i is still 0 and the error code is passed on.
int VfsRdOnlyCurrentTime(sqlite3_vfs *vfs, double *prNow) {
  sqlite3_int64 i = 0;
  const int rc = VfsRdOnlyCurrentTimeInt64(vfs, &i);
  *prNow = i / 86400000.0;
  return rc;
}

int VfsRdOnlyGetLastError(sqlite3_vfs * /* vfs */, int /* nBuf */,
                          char * /* zBuf */) {
  return 0;
}

}  // anonymous namespace

// The manager and the statistics are borrowed and must outlive the layer. The statistics must not
// yet hold the names used below, because Register asserts that a name is new and unregistering the
// layer does not remove them.
bool RegisterVfsRdOnly(CacheManager *cache_mgr, perf::Statistics *statistics,
                       const VfsOptions options) {
  fd_from_ = new std::vector<int>();
  fd_to_ = new std::vector<int>();

  sqlite3_vfs *vfs =
      reinterpret_cast<sqlite3_vfs *>(smalloc(sizeof(sqlite3_vfs)));
  memset(vfs, 0, sizeof(sqlite3_vfs));
  VfsRdOnly *vfs_rdonly = new VfsRdOnly();

  vfs->iVersion = 2;
  vfs->szOsFile = sizeof(VfsRdOnlyFile);
  vfs->mxPathname = 4096;
  vfs->zName = kVfsRdOnlyName;
  vfs->pAppData = vfs_rdonly;
  vfs->xOpen = VfsRdOnlyOpen;
  vfs->xDelete = VfsRdOnlyDelete;
  vfs->xAccess = VfsRdOnlyAccess;
  vfs->xFullPathname = VfsRdOnlyFullPathname;
  vfs->xDlOpen = NULL;
  vfs->xDlError = NULL;
  vfs->xDlSym = NULL;
  vfs->xDlClose = NULL;
  vfs->xRandomness = VfsRdOnlyRandomness;
  vfs->xSleep = VfsRdOnlySleep;
  vfs->xCurrentTime = VfsRdOnlyCurrentTime;
  vfs->xGetLastError = VfsRdOnlyGetLastError;
  vfs->xCurrentTimeInt64 = VfsRdOnlyCurrentTimeInt64;

  const int retval = sqlite3_vfs_register(vfs, options == kVfsOptDefault);
  if (retval != SQLITE_OK) {
    free(vfs);
    delete vfs_rdonly;
    delete fd_from_;
    delete fd_to_;
    fd_from_ = NULL;
    fd_to_ = NULL;
    return false;
  }

  // Filled in only after SQLite has accepted the layer, so a failed registration leaves no counter
  // names behind to collide with the next attempt. No file may be opened through the layer before
  // this function returns.
  vfs_rdonly->cache_mgr = cache_mgr;
  vfs_rdonly->n_access =
      statistics->Register("sqlite.n_access", "overall number of access() calls");
  vfs_rdonly->no_open =
      statistics->Register("sqlite.no_open", "currently open sqlite files");
  vfs_rdonly->n_rand =
      statistics->Register("sqlite.n_rand", "overall number of random() calls");
  vfs_rdonly->sz_rand =
      statistics->Register("sqlite.sz_rand", "overall number of random bytes");
  vfs_rdonly->n_read =
      statistics->Register("sqlite.n_read", "overall number of read() calls");
  vfs_rdonly->sz_read =
      statistics->Register("sqlite.sz_read", "overall bytes read()");
  vfs_rdonly->n_sleep =
      statistics->Register("sqlite.n_sleep", "overall number of sleep() calls");
  vfs_rdonly->sz_sleep =
      statistics->Register("sqlite.sz_sleep", "overall microseconds slept");
  vfs_rdonly->n_time =
      statistics->Register("sqlite.n_time", "overall number of time() calls");
  return true;
}

// Frees the records only once SQLite has dropped the layer. Files still open would point to the
// deleted VfsRdOnly, so they must be closed before. Returns false when the layer is not
// registered.
bool UnregisterVfsRdOnly() {
  sqlite3_vfs *vfs = sqlite3_vfs_find(kVfsRdOnlyName);
  if (vfs == NULL) return false;
  if (sqlite3_vfs_unregister(vfs) != SQLITE_OK) return false;

  delete reinterpret_cast<VfsRdOnly *>(vfs->pAppData);
  free(vfs);
  delete fd_from_;
  delete fd_to_;
  fd_from_ = NULL;
  fd_to_ = NULL;
  return true;
}

// Open files point to the shared record, not to the manager, so their next read or close already
// reaches the new one. Descriptors that differ there need a RegisterFdMapping call each.
void ReplaceCacheManager(CacheManager *new_cache_mgr) {
  sqlite3_vfs *vfs = sqlite3_vfs_find(kVfsRdOnlyName);
  if (vfs == NULL) return;
  reinterpret_cast<VfsRdOnly *>(vfs->pAppData)->cache_mgr = new_cache_mgr;
}

// Without a registered layer there is no file to renumber, and the pair is dropped.
void RegisterFdMapping(int from, int to) {
  if (fd_from_ == NULL) return;
  fd_from_->push_back(from);
  fd_to_->push_back(to);
}

}  // namespace sqlite
