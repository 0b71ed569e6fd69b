#include "kelvo/libkelvo_int.h"

#include <errno.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/catalog_counters.h"
#include "kelvo/catalog_mgr_client.h"
#include "kelvo/chunk_tables.h"
#include "kelvo/client_ctx.h"
#include "kelvo/crypto/crypto_util.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/fetch.h"
#include "kelvo/libkelvo_list.h"
#include "kelvo/lru_md.h"
#include "kelvo/manifest_fetch.h"
#include "kelvo/network/download.h"
#include "kelvo/options.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "kelvo/xattr.h"

namespace {

// Links followed in one chain of resolution before ELOOP.
const int kMaxLinkDepth = 1000;

char *StringCopy(const std::string &text) {
  char *result = strdup(text.c_str());
  assert(result != NULL);
  return result;
}

void FillStat(const catalog::DirectoryEntry &dirent, struct stat *info) {
  memset(info, 0, sizeof(*info));
  info->st_dev = 1;
  info->st_ino = dirent.inode();
  info->st_nlink = dirent.linkcount();
  info->st_mode = dirent.mode();
  info->st_uid = dirent.uid();
  info->st_gid = dirent.gid();
  info->st_rdev = dirent.rdev();
  info->st_size = dirent.size();
  info->st_blksize = 4096;
  info->st_blocks = 1 + dirent.size() / 512;
  info->st_atime = dirent.mtime();
  info->st_mtime = dirent.mtime();
  info->st_ctime = dirent.mtime();
  const long nsec = dirent.HasMtimeNs() ? dirent.mtime_ns() : 0;  // NOLINT
  info->st_atim.tv_nsec = nsec;
  info->st_mtim.tv_nsec = nsec;
  info->st_ctim.tv_nsec = nsec;
}

// The digests of the paths this thread looked up last.  The files of one
// directory are often opened in a row: comparing the directory's path costs
// less than computing its digest for every one of them.
class DigestMemo {
 public:
  DigestMemo() : next_(0) {
    for (unsigned i = 0; i < kSlots; ++i) slots_[i].length = 0;
  }

  shash::Md5 Get(const char *path, const unsigned length) {
    for (unsigned i = 0; i < kSlots; ++i) {
      const Slot &slot = slots_[i];
      if ((slot.length == length + 1) && (memcmp(slot.path, path, length) == 0))
        return slot.md5;
    }
    const shash::Md5 md5(path, length);
    if (length <= kMaxPath) {
      Slot *slot = &slots_[next_];
      memcpy(slot->path, path, length);
      slot->length = length + 1;
      slot->md5 = md5;
      next_ = (next_ + 1) % kSlots;
    }
    return md5;
  }

 private:
  static const unsigned kSlots = 4;
  static const unsigned kMaxPath = 104;
  struct Slot {
    unsigned length;  // of the path plus one; 0 for an empty slot
    char path[kMaxPath];
    shash::Md5 md5;
  };
  Slot slots_[kSlots];
  unsigned next_;
};

thread_local DigestMemo g_digest_memo;

// Whether the path names its entry as it is, unless a link is on the way:
// absolute, without empty names, "." or "..".
bool IsPlainPath(const char *path, const unsigned length) {
  if ((length < 2) || (path[0] != '/') || (path[length - 1] == '/'))
    return false;
  for (unsigned i = 1; i < length; ++i) {
    if ((path[i - 1] == '/') && ((path[i] == '/') || (path[i] == '.')))
      return false;
  }
  return true;
}

PathString MakePathString(const char *c_path) {
  PathString p;
  // The root is the empty path in the catalogs.
  if (strcmp(c_path, "/") != 0) p.Assign(c_path, strlen(c_path));
  return p;
}

}  // anonymous namespace

LibGlobals *LibGlobals::instance_ = NULL;

LibGlobals::LibGlobals() : options_mgr_(NULL), file_system_(NULL) {}

LibGlobals::~LibGlobals() {
  delete file_system_;
  delete options_mgr_;
  crypto::CleanupLibcryptoMt();
}

loader::Failures LibGlobals::Initialize(OptionsManager *options_mgr) {
  LogKelvo(kLogKelvo, kLogStdout, "LibKelvo version %d.%d, revision %d", 2, 13,
           31);
  assert(options_mgr != NULL);
  assert(instance_ == NULL);
  instance_ = new LibGlobals();
  crypto::SetupLibcryptoMt();

  FileSystem::FileSystemInfo fs_info;
  fs_info.name = "libkelvo";
  fs_info.type = FileSystem::kFsLibrary;
  fs_info.options_mgr = options_mgr;
  fs_info.wait_workspace = false;
  fs_info.foreground = false;
  instance_->file_system_ = FileSystem::Create(fs_info);

  loader::Failures result = instance_->file_system_->boot_status();
  std::string reason = instance_->file_system_->boot_error();
  std::string nfiles;
  if ((result == loader::kFailOk) &&
      options_mgr->GetValue("KELVO_NFILES", &nfiles)) {
    const unsigned limit = static_cast<unsigned>(String2Uint64(nfiles));
    if (SetLimitNoFile(limit) != 0) {
      result = loader::kFailPermission;
      reason = "Failed to set maximum number of open files to " + nfiles +
               ", insufficient permissions";
    }
  }
  // Both entry points, the legacy one too, say why.
  if (result != loader::kFailOk) {
    LogKelvo(kLogKelvo, kLogStderr, "Initialization failed: %s (%d)",
             reason.c_str(), result);
  }
  return result;
}

LibGlobals *LibGlobals::GetInstance() {
  assert(LibGlobals::instance_ != NULL);
  return LibGlobals::instance_;
}

void LibGlobals::CleanupInstance() {
  delete instance_;
  instance_ = NULL;
}


LibContext::LibContext()
    : options_mgr_(NULL),
      mount_point_(NULL),
      remounts_begun_(0),
      remounts_ended_(0),
      step_hook_(NULL),
      step_hook_data_(NULL) {
  for (unsigned i = 0; i < kNumChunkFdLocks; ++i) {
    const int retval = pthread_mutex_init(&chunk_fd_locks_[i].mutex, NULL);
    assert(retval == 0);
  }
  // Threads that list all the time must not keep a remount out.
  InitWriterPreferringRwlock(&remount_lock_);
  int retval = pthread_mutex_init(&remount_mutex_, NULL);
  assert(retval == 0);
  retval = pthread_cond_init(&remount_cond_, NULL);
  assert(retval == 0);
}

LibContext::~LibContext() {
  delete mount_point_;
  delete options_mgr_;
  pthread_rwlock_destroy(&remount_lock_);
  pthread_cond_destroy(&remount_cond_);
  pthread_mutex_destroy(&remount_mutex_);
  for (unsigned i = 0; i < kNumChunkFdLocks; ++i)
    pthread_mutex_destroy(&chunk_fd_locks_[i].mutex);
}

LibContext *LibContext::Create(const std::string &fqrn,
                               OptionsManager *options_mgr) {
  assert(options_mgr != NULL);
  LibContext *ctx = new LibContext();
  ctx->mount_point_ = MountPoint::Create(
      fqrn, LibGlobals::GetInstance()->file_system(), options_mgr);
  return ctx;
}

void LibContext::EnableMultiThreaded() {
  mount_point_->download_mgr()->Spawn();
}

bool LibContext::GetDirentForPath(const PathString &path,
                                  catalog::DirectoryEntry *dirent,
                                  const PathDigest *hint) {
  // The root is the empty path in the catalogs.
  const bool is_root = (path.GetLength() == 1) && (path.GetChars()[0] == '/');
  const unsigned length = is_root ? 0 : path.GetLength();
  const bool hinted = (hint != NULL) && (hint->length == length) &&
                      (memcmp(hint->path, path.GetChars(), length) == 0);
  const shash::Md5 md5 =
      hinted ? hint->md5 : g_digest_memo.Get(path.GetChars(), length);
  lru::Md5PathCache *md5path_cache = mount_point_->md5path_cache();
  if (md5path_cache->Lookup(md5, dirent, true)) return !dirent->IsNegative();

  // A remount that drops the cache after this point may have swapped the
  // tree under the look-up: then the answer is not cached.
  const uint64_t generation = md5path_cache->generation();
  const bool found = mount_point_->catalog_mgr()->LookupPath(
      is_root ? PathString() : path, catalog::kLookupDefault, dirent);
  if (step_hook_ != NULL)
    step_hook_(kStepLookupAnswered, path.c_str(), step_hook_data_);
  if (found) {
    md5path_cache->Insert(md5, *dirent, generation);
  } else if (dirent->IsNegative()) {
    md5path_cache->InsertNegative(md5, generation);
  }
  return found;
}

bool LibContext::StripRepositoryPrefix(const char *target,
                                       const unsigned length,
                                       std::string *remainder) {
  // Inside means below the mount directory and the repository name, as the
  // repository would appear when mounted.
  std::string mount_dir;
  OptionsManager *options_mgr = mount_point_->options_mgr();
  if (options_mgr == NULL || !options_mgr->GetValue("KELVO_MOUNT_DIR",
                                                    &mount_dir)) {
    return false;
  }
  const std::string prefix = mount_dir + "/" + mount_point_->fqrn();
  if ((length < prefix.length()) ||
      (memcmp(target, prefix.data(), prefix.length()) != 0)) {
    return false;
  }
  if ((length > prefix.length()) && (target[prefix.length()] != '/'))
    return false;
  remainder->assign(target + prefix.length(), length - prefix.length());
  if (remainder->empty()) *remainder = "/";
  return true;
}

int LibContext::Expand(const int depth, const char *path,
                       const unsigned length, const PathDigest *hint,
                       PathString *expanded, catalog::DirectoryEntry *dirent,
                       bool *has_dirent) {
  // The path splits at its last slash into a parent, expanded first, and a
  // final name; both are read in place.
  const char *slash =
      static_cast<const char *>(memrchr(path, '/', length));
  const unsigned parent_length = (slash == NULL) ? 0 : (slash - path);
  const char *name = (slash == NULL) ? path : (slash + 1);
  const unsigned name_length = length - (name - path);
  int retval;

  if ((name_length == 2) && (name[0] == '.') && (name[1] == '.')) {
    retval = Expand(depth, path, parent_length, hint, expanded, dirent,
                    has_dirent);
    if (retval != 0) return retval;
    // The root has no parent.
    if ((expanded->GetLength() == 1) && (expanded->GetChars()[0] == '/'))
      return -ENOENT;
    const char *chars = expanded->GetChars();
    const char *last = static_cast<const char *>(
        memrchr(chars, '/', expanded->GetLength()));
    expanded->Truncate((last == NULL) ? 0 : (last - chars));
    if (expanded->IsEmpty()) expanded->Assign("/", 1);
    *has_dirent = false;
    return 0;
  }

  if (parent_length > 0) {
    retval = Expand(depth, path, parent_length, hint, expanded, dirent,
                    has_dirent);
    if (retval != 0) return retval;
    // Names the parent itself, whose entry is at hand if the parent's is.
    if ((name_length == 1) && (name[0] == '.')) return 0;
  } else {
    expanded->Clear();
  }
  if (expanded->IsEmpty() ||
      (expanded->GetChars()[expanded->GetLength() - 1] != '/')) {
    expanded->Append("/", 1);
  }
  expanded->Append(name, name_length);

  // Each name looked up counts as a stat, each link followed as a readlink.
  mount_point_->file_system()->n_fs_stat()->Inc();
  *has_dirent = false;
  if (!GetDirentForPath(*expanded, dirent, hint)) return -ENOENT;
  if (!S_ISLNK(dirent->mode())) {
    *has_dirent = true;
    return 0;
  }

  if (depth > kMaxLinkDepth) return -ELOOP;
  mount_point_->file_system()->n_fs_readlink()->Inc();
  const LinkString target = dirent->symlink();
  // A target ends at its first zero byte, as a C string would.
  const unsigned target_length = static_cast<unsigned>(
      strnlen(target.GetChars(), target.GetLength()));
  std::string next;
  if ((target_length > 0) && (target.GetChars()[0] == '/')) {
    if (!StripRepositoryPrefix(target.GetChars(), target_length, &next))
      return -ENOENT;
  } else {
    // Relative to the directory that holds the link
    const char *chars = expanded->GetChars();
    const char *last = static_cast<const char *>(
        memrchr(chars, '/', expanded->GetLength()));
    next.reserve(expanded->GetLength() + 1 + target_length);
    next.assign(chars, (last == NULL) ? 0 : (last - chars));
    next.push_back('/');
    next.append(target.GetChars(), target_length);
  }
  return Expand(depth + 1, next.data(), next.length(), hint, expanded, dirent,
                has_dirent);
}

int LibContext::ExpandPath(const char *path, std::string *expanded) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  PathString result;
  catalog::DirectoryEntry dirent;
  bool has_dirent;
  const int retval =
      Expand(0, path, strlen(path), NULL, &result, &dirent, &has_dirent);
  if (retval == 0) expanded->assign(result.GetChars(), result.GetLength());
  return retval;
}

int LibContext::GetAttr(const char *c_path, struct stat *info) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  mount_point_->file_system()->n_fs_stat()->Inc();

  PathString p;
  p.Assign(c_path, strlen(c_path));
  catalog::DirectoryEntry dirent;
  if (!GetDirentForPath(p, &dirent)) return -ENOENT;
  FillStat(dirent, info);
  return 0;
}

int LibContext::Readlink(const char *c_path, char *buf, size_t size) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  mount_point_->file_system()->n_fs_readlink()->Inc();

  PathString p;
  p.Assign(c_path, strlen(c_path));
  catalog::DirectoryEntry dirent;
  if (!GetDirentForPath(p, &dirent)) return -ENOENT;
  if (!dirent.IsLink()) return -EINVAL;
  // Not even the terminator fits.
  if (size == 0) return -EINVAL;

  const LinkString target = dirent.symlink();
  const size_t len =
      std::min(static_cast<size_t>(target.GetLength()), size - 1);
  memcpy(buf, target.GetChars(), len);
  buf[len] = '\0';
  return 0;
}

int LibContext::ListDirectory(const char *c_path, char ***buf,
                              size_t *listlen, size_t *buflen,
                              bool self_reference) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  const PathString path = MakePathString(c_path);
  const ReadLockGuard remount_guard(&remount_lock_);
  catalog::DirectoryEntry d;
  if (!GetDirentForPath(path, &d)) return -ENOENT;
  if (!d.IsDirectory()) return -ENOTDIR;
  if (step_hook_ != NULL)
    step_hook_(kStepListingLookedUp, c_path, step_hook_data_);

  AppendStringToList(NULL, buf, listlen, buflen);
  if (self_reference) {
    AppendStringToList(".", buf, listlen, buflen);
    if (d.inode() != mount_point_->catalog_mgr()->GetRootInode())
      AppendStringToList("..", buf, listlen, buflen);
  }

  catalog::StatEntryList listing_from_catalog(16);
  if (!mount_point_->catalog_mgr()->ListingStat(path, &listing_from_catalog))
    return -EIO;
  for (size_t i = 0; i < listing_from_catalog.size(); ++i) {
    AppendStringToList(listing_from_catalog.AtPtr(i)->name.c_str(), buf,
                       listlen, buflen);
  }
  return 0;
}

int LibContext::ListDirectoryStat(const char *c_path, kelvo_stat_t **buf,
                                  size_t *listlen, size_t *buflen) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  const PathString path = MakePathString(c_path);
  const ReadLockGuard remount_guard(&remount_lock_);
  catalog::DirectoryEntry d;
  if (!GetDirentForPath(path, &d)) return -ENOENT;
  if (!d.IsDirectory()) return -ENOTDIR;
  if (step_hook_ != NULL)
    step_hook_(kStepListingLookedUp, c_path, step_hook_data_);

  catalog::StatEntryList listing_from_catalog(16);
  if (!mount_point_->catalog_mgr()->ListingStat(path, &listing_from_catalog))
    return -EIO;
  for (size_t i = 0; i < listing_from_catalog.size(); ++i) {
    const catalog::StatEntry *entry = listing_from_catalog.AtPtr(i);
    kelvo_stat_t st;
    st.name = StringCopy(entry->name.ToString());
    st.info = entry->info;
    AppendStatToList(st, buf, listlen, buflen);
  }
  return 0;
}

FileChunkList *LibContext::ListChunks(const PathString &path,
                                      const catalog::DirectoryEntry &dirent) {
  FileChunkList *chunks = new FileChunkList(16);
  const bool retval = mount_point_->catalog_mgr()->ListFileChunks(
      path, dirent.hash_algorithm(), chunks);
  if (!retval || chunks->IsEmpty()) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "file %s is marked as 'chunked', but no chunks found.",
             path.c_str());
    mount_point_->file_system()->io_error_info()->AddIoError();
    delete chunks;
    return NULL;
  }
  return chunks;
}

int LibContext::Open(const char *c_path) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  PathString path;
  path.Assign(c_path, strlen(c_path));
  catalog::DirectoryEntry dirent;
  if (!GetDirentForPath(path, &dirent)) return -ENOENT;
  return OpenEntry(path, dirent);
}

int LibContext::OpenFollowingLinks(const char *path) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  const unsigned length = strlen(path);
  // Mostly the path names the file as it is: its entry can be on its way
  // from memory while the directories above are checked.
  PathDigest hint;
  const bool is_plain = IsPlainPath(path, length);
  if (is_plain) {
    hint.path = path;
    hint.length = length;
    hint.md5 = shash::Md5(path, length);
    mount_point_->md5path_cache()->Prefetch(hint.md5);
  }
  PathString expanded;
  catalog::DirectoryEntry dirent;
  bool has_dirent;
  const int retval = Expand(0, path, length, is_plain ? &hint : NULL,
                            &expanded, &dirent, &has_dirent);
  if (retval != 0) return retval;
  // The expansion looked the final name up already, unless it was ".."
  if (!has_dirent && !GetDirentForPath(expanded, &dirent)) return -ENOENT;
  return OpenEntry(expanded, dirent);
}

int LibContext::OpenEntry(const PathString &path,
                          const catalog::DirectoryEntry &dirent) {
  // A directory has no content to fetch.
  if (dirent.IsDirectory()) return -EISDIR;
  if (dirent.IsChunkedFile()) {
    FileChunkList *chunks = ListChunks(path, dirent);
    if (chunks == NULL) return -EIO;
    const int fd = mount_point_->simple_chunk_tables()->Add(FileChunkReflist(
        chunks, path, dirent.compression_algorithm(),
        dirent.IsExternalFile()));
    return fd | kFdChunked;
  }

  CacheManager::Label label;
  label.path = path.ToString();
  label.size = dirent.size();
  label.zip_algorithm = dirent.compression_algorithm();
  label.range_offset = -1;
  label.flags = dirent.IsExternalFile() ? CacheManager::kLabelExternal : 0;
  kelvo::Fetcher *fetcher = dirent.IsExternalFile()
                                ? mount_point_->external_fetcher()
                                : mount_point_->fetcher();
  const int fd =
      fetcher->Fetch(CacheManager::LabeledObject(dirent.checksum(), label));
  mount_point_->file_system()->n_fs_open()->Inc();
  if (fd >= 0) return fd;

  LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
           "failed to open path: %s, CAS key %s, error code %d", path.c_str(),
           dirent.checksum().ToString().c_str(), errno);
  if (errno == EMFILE) return -EMFILE;
  mount_point_->file_system()->io_error_info()->AddIoError();
  return fd;
}

int64_t LibContext::Pread(int fd, void *buf, uint64_t size, uint64_t off) {
  CacheManager *cache_mgr = mount_point_->file_system()->cache_mgr();
  if ((fd & kFdChunked) == 0) return cache_mgr->Pread(fd, buf, size, off);

  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  const int chunk_handle = fd & ~kFdChunked;
  SimpleChunkTables::OpenChunks open_chunks =
      mount_point_->simple_chunk_tables()->Get(chunk_handle);
  FileChunkList *chunk_list = open_chunks.chunk_reflist.list;
  ChunkFd *chunk_fd = open_chunks.chunk_fd;
  if (chunk_list == NULL) return -EBADF;

  // At or past the end nothing is fetched: there is no chunk that holds it.
  const FileChunk *last = chunk_list->AtPtr(chunk_list->size() - 1);
  if (off >= last->offset() + last->size()) return 0;

  unsigned chunk_idx = open_chunks.chunk_reflist.FindChunkIdx(off);
  off -= chunk_list->AtPtr(chunk_idx)->offset();
  uint64_t nbytes = 0;
  do {
    const FileChunk *chunk = chunk_list->AtPtr(chunk_idx);
    // The slot's descriptor when it holds this chunk and no other thread
    // reads through it, otherwise one of this read's own.
    int fd_chunk = TakeChunkFd(chunk_handle, chunk_fd, chunk_idx);
    if (fd_chunk < 0) {
      CacheManager::Label label;
      label.path = open_chunks.chunk_reflist.path.ToString();
      label.size = chunk->size();
      label.zip_algorithm = open_chunks.chunk_reflist.compression_alg;
      label.flags |= CacheManager::kLabelChunked;
      kelvo::Fetcher *fetcher = mount_point_->fetcher();
      if (open_chunks.chunk_reflist.external_data) {
        label.flags |= CacheManager::kLabelExternal;
        label.range_offset = chunk->offset();
        fetcher = mount_point_->external_fetcher();
      }
      fd_chunk = fetcher->Fetch(
          CacheManager::LabeledObject(chunk->content_hash(), label));
      if (fd_chunk < 0) return -EIO;
    }

    const uint64_t bytes_to_read =
        std::min(size - nbytes, static_cast<uint64_t>(chunk->size()) - off);
    const int64_t bytes_fetched =
        cache_mgr->Pread(fd_chunk, static_cast<char *>(buf) + nbytes,
                         bytes_to_read, off);
    // The chunk read last stays open for the next read of the handle.
    KeepChunkFd(chunk_handle, chunk_fd, fd_chunk, chunk_idx);
    if (bytes_fetched < 0) {
      LogKelvo(kLogKelvo, kLogSyslogErr, "read err no %ld (%s)",
               static_cast<long>(bytes_fetched),  // NOLINT
               open_chunks.chunk_reflist.path.c_str());
      return bytes_fetched;
    }
    nbytes += bytes_fetched;
    chunk_idx++;
    off = 0;
  } while ((nbytes < size) && (chunk_idx < chunk_list->size()));
  return nbytes;
}

int LibContext::TakeChunkFd(const int chunk_handle, ChunkFd *slot,
                            const uint32_t chunk_idx) {
  const MutexLockGuard guard(ChunkFdLock(chunk_handle));
  if ((slot->fd == -1) || (slot->chunk_idx != chunk_idx)) return -1;
  const int fd = slot->fd;
  slot->fd = -1;
  return fd;
}

void LibContext::KeepChunkFd(const int chunk_handle, ChunkFd *slot,
                             const int fd, const uint32_t chunk_idx) {
  int replaced;
  {
    const MutexLockGuard guard(ChunkFdLock(chunk_handle));
    replaced = slot->fd;
    slot->fd = fd;
    slot->chunk_idx = chunk_idx;
  }
  if (replaced != -1) mount_point_->file_system()->cache_mgr()->Close(replaced);
}

int LibContext::Close(int fd) {
  if (fd & kFdChunked) {
    const int chunk_handle = fd & ~kFdChunked;
    SimpleChunkTables::OpenChunks open_chunks =
        mount_point_->simple_chunk_tables()->Get(chunk_handle);
    if (open_chunks.chunk_reflist.list == NULL) return -EBADF;
    int fd_chunk;
    {
      const MutexLockGuard guard(ChunkFdLock(chunk_handle));
      fd_chunk = open_chunks.chunk_fd->fd;
      open_chunks.chunk_fd->fd = -1;
    }
    if (fd_chunk != -1)
      mount_point_->file_system()->cache_mgr()->Close(fd_chunk);
    mount_point_->simple_chunk_tables()->Release(chunk_handle);
  } else {
    mount_point_->file_system()->cache_mgr()->Close(fd);
  }
  return 0;
}

void LibContext::KelvoAttrFromDirent(const catalog::DirectoryEntry dirent,
                                     struct kelvo_attr *attr) {
  attr->st_ino = dirent.inode();
  attr->st_mode = dirent.mode();
  attr->st_nlink = dirent.linkcount();
  attr->st_uid = dirent.uid();
  attr->st_gid = dirent.gid();
  attr->st_rdev = dirent.rdev();
  attr->st_size = dirent.size();
  attr->mtime = dirent.mtime();
  attr->dtro_checksum = StringCopy(dirent.checksum().ToString());
  attr->dtro_symlink = StringCopy(dirent.symlink().ToString());
  attr->dtro_name = StringCopy(dirent.name().ToString());
  attr->dtro_xattrs = NULL;
}

int LibContext::GetExtAttr(const char *c_path, struct kelvo_attr *info) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  PathString p;
  p.Assign(c_path, strlen(c_path));
  catalog::DirectoryEntry dirent;
  if (!GetDirentForPath(p, &dirent)) return -ENOENT;

  // Determine the chunk count before anything is allocated in the record, so
  // that a failure leaves nothing to release.
  int nchunks = dirent.IsRegular() ? 1 : 0;
  bool is_hash_artificial = false;
  shash::Any artificial_hash;
  if (dirent.IsChunkedFile()) {
    FileChunkList *chunks = ListChunks(p, dirent);
    if (chunks == NULL) return -EIO;
    nchunks = chunks->size();
    if (dirent.checksum().IsNull()) {
      FileChunkReflist chunks_reflist(chunks, p,
                                      dirent.compression_algorithm(),
                                      dirent.IsExternalFile());
      artificial_hash = chunks_reflist.HashChunkList();
      is_hash_artificial = true;
    }
    delete chunks;
  }

  KelvoAttrFromDirent(dirent, info);
  info->dtro_nchunks = nchunks;
  info->dtro_is_hash_artificial = is_hash_artificial ? 1 : 0;
  if (is_hash_artificial) {
    free(info->dtro_checksum);
    info->dtro_checksum = StringCopy(artificial_hash.ToString());
  }
  info->dtro_parent = StringCopy(GetParentPath(c_path));
  if (dirent.HasXattrs()) {
    XattrList *xattrs = new XattrList();
    mount_point_->catalog_mgr()->LookupXattrs(p, xattrs);
    info->dtro_xattrs = xattrs;
  }
  return 0;
}

int LibContext::GetNestedCatalogAttr(const char *c_path,
                                     struct kelvo_nc_attr *nc_attr) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  PathString p;
  p.Assign(c_path, strlen(c_path));

  PathString mountpoint;
  shash::Any hash;
  uint64_t size;
  if (!mount_point_->catalog_mgr()->LookupNested(p, &mountpoint, &hash, &size))
    return -ENOENT;

  std::string subcatalog_path;
  shash::Any tmp_hash;
  const catalog::Counters counters =
      mount_point_->catalog_mgr()->LookupCounters(p, &subcatalog_path,
                                                  &tmp_hash);
  std::map<std::string, catalog::Counters_t> values = counters.GetValues();

  nc_attr->mountpoint = StringCopy(mountpoint.ToString());
  nc_attr->hash = StringCopy(hash.ToString());
  nc_attr->size = size;
  nc_attr->ctr_regular = values["regular"];
  nc_attr->ctr_symlink = values["symlink"];
  nc_attr->ctr_special = values["special"];
  nc_attr->ctr_dir = values["dir"];
  nc_attr->ctr_nested = values["nested"];
  nc_attr->ctr_chunked = values["chunked"];
  nc_attr->ctr_chunks = values["chunks"];
  nc_attr->ctr_file_size = values["file_size"];
  nc_attr->ctr_chunked_size = values["chunked_size"];
  nc_attr->ctr_xattr = values["xattr"];
  nc_attr->ctr_external = values["external"];
  nc_attr->ctr_external_file_size = values["external_file_size"];
  return 0;
}

int LibContext::ListNestedCatalogs(const char *c_path, char ***buf,
                                   size_t *buflen) {
  const ClientCtxGuard ctxg(&default_interrupt_cue_);
  const PathString path = MakePathString(c_path);
  std::vector<PathString> skein;
  if (!mount_point_->catalog_mgr()->ListCatalogSkein(path, &skein))
    return -EIO;

  size_t listlen = 0;
  AppendStringToList(NULL, buf, &listlen, buflen);
  for (unsigned i = 0; i < skein.size(); ++i) {
    AppendStringToList(skein[i].c_str(), buf, &listlen, buflen);
  }
  return 0;
}

// Holds the context's remount mutex except where the caller lets it go,
// and gives the caller's place up on every way out of Remount: a question
// that ends in a throw fails the callers that wait for it instead of
// leaving them waiting.
class LibContext::RemountTicket : SingleCopy {
 public:
  // The question under way, if any, began before this call: the next one
  // serves it.
  explicit RemountTicket(LibContext *ctx)
      : ctx_(ctx), locked_(false), asking_(false) {
    Lock();
    question_ = ctx_->remounts_begun_ + 1;
    outcome_ = &ctx_->remount_outcomes_[question_];
    ++outcome_->callers;
  }

  ~RemountTicket() {
    if (!locked_) Lock();
    if (asking_) End(-1);
    if (--outcome_->callers == 0) ctx_->remount_outcomes_.erase(question_);
    Unlock();
  }

  void Lock() {
    const int retval = pthread_mutex_lock(&ctx_->remount_mutex_);
    assert(retval == 0);
    locked_ = true;
  }
  void Unlock() {
    locked_ = false;
    const int retval = pthread_mutex_unlock(&ctx_->remount_mutex_);
    assert(retval == 0);
  }

  bool answered() const { return ctx_->remounts_ended_ >= question_; }
  int result() const { return outcome_->result; }

  // Under the mutex: waits for the question under way to end, or, when none
  // runs, begins the caller's own question, which the caller then asks.
  bool WaitOrBegin() {
    if (ctx_->remounts_begun_ > ctx_->remounts_ended_) {
      const int retval =
          pthread_cond_wait(&ctx_->remount_cond_, &ctx_->remount_mutex_);
      assert(retval == 0);
      return false;
    }
    // Questions end in order and none runs: the last one begun is the one
    // before the caller's.
    assert(ctx_->remounts_begun_ + 1 == question_);
    ctx_->remounts_begun_ = question_;
    asking_ = true;
    return true;
  }

  // Under the mutex: the caller's question ended with result.
  void End(int result) {
    outcome_->result = result;
    ctx_->remounts_ended_ = question_;
    asking_ = false;
    const int retval = pthread_cond_broadcast(&ctx_->remount_cond_);
    assert(retval == 0);
  }

 private:
  LibContext *ctx_;
  bool locked_;
  bool asking_;
  uint64_t question_;
  RemountOutcome *outcome_;
};

int LibContext::Remount() {
  // Each caller that arrives while a question runs would otherwise ask one
  // more in its turn: with many callers one call would wait for all of
  // theirs.  The question that serves a caller begins after the call began,
  // so a caller returns 0 only once the tree is at least as new as the
  // server's revision when it called, and with the old paths dropped.
  RemountTicket ticket(this);
  if (step_hook_ != NULL) {
    ticket.Unlock();
    step_hook_(kStepRemountQueued, "", step_hook_data_);
    ticket.Lock();
  }
  while (!ticket.answered()) {
    if (!ticket.WaitOrBegin()) continue;
    ticket.Unlock();
    const int result = AskForNewestRoot();
    if (step_hook_ != NULL)
      step_hook_(kStepRemountAnswered, "", step_hook_data_);
    ticket.Lock();
    ticket.End(result);
  }
  return ticket.result();
}

int LibContext::AskForNewestRoot() {
  catalog::ClientCatalogManager *catalog_mgr = mount_point_->catalog_mgr();
  const catalog::LoadReturn retval = catalog_mgr->RemountDryrun();
  if (retval == catalog::kLoadUp2Date) {
    // The manager keeps the mounted root also when the server gave no
    // usable manifest; only a manifest it read and trusted, or one older
    // than the mounted root, says that nothing newer exists.  The outcome
    // is the dry run's: the context's questions run one at a time, and
    // nothing else of the context asks the manager for its root.
    const manifest::Failures fetched = catalog_mgr->last_manifest_failure();
    if ((fetched == manifest::kFailOk) || (fetched == manifest::kFailOutdated))
      return 0;
    return -1;
  }
  if (retval != catalog::kLoadNew) return -1;

  catalog::LoadReturn remount;
  {
    // No listing runs while the tree and the cache change.
    const WriteLockGuard remount_guard(&remount_lock_);
    remount = catalog_mgr->Remount();
    // The cached entries, and that a path was missing, are the old tree's:
    // every path must be looked up in the new catalogs. The context keeps
    // no other cache of paths or inodes.
    if (remount == catalog::kLoadNew) {
      mount_point_->md5path_cache()->Drop();
      if (step_hook_ != NULL)
        step_hook_(kStepRemountSwapped, "", step_hook_data_);
    }
  }
  // A remount that kept the mounted root did not mount the newer one the
  // dry run found: its own question got no usable answer, or the new root
  // did not fit or could not be attached.
  if (remount != catalog::kLoadNew) return -1;
  mount_point_->ReEvaluateAuthz();
  return 0;
}

uint64_t LibContext::GetRevision() {
  return mount_point_->catalog_mgr()->GetRevision();
}
