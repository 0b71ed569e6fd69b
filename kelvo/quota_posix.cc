/*
 * Books size, age and pin state of cached objects in an SQLite table and evicts the least recently
 * used ones when a byte limit is exceeded. Client methods write fixed-size commands into pipe_lru_
 * and read answers from a reply pipe. One server loop applies them, as a thread after Spawn or as
 * a separate process reached through a FIFO after CreateShared. It queues inserts, pins, unpins
 * and touches for a common transaction and answers the other commands directly. The table, gauge_,
 * pinned_ and pinned_chunks_ must agree, so the database is opened before the loop starts and
 * closed after it has ended.
 */
#include "kelvo/quota_posix.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <set>

#include "kelvo/util/exception.h"
#include "kelvo/util/file_lock.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "kelvo/watchdog.h"

namespace {

// Marks a file whose row was evicted but which is not deleted yet. EmptyTrash appends it when
// renaming, and RebuildDatabase unlinks files that still carry it.
const char *kEvictedSuffix = ".evicted";

// An object name in the cache tree: the hex digits of a digest (at least
// 40, so no MD5) with an optional algorithm id.
bool IsObjectHashText(const std::string &text) {
  // Two hex digits stand for one digest byte. A bare file name from the cache tree, 38 digits
  // without its two-digit directory, is too short and fails here.
  if (text.length() < 2 * shash::kDigestSizes[shash::kSha1]) return false;
  return shash::HexPtr(text).IsValid();
}

bool HasEvictedSuffix(const std::string &name) {
  const size_t n = strlen(kEvictedSuffix);
  // The strict comparison refuses a name that consists of the suffix alone. For "abc.evicted", 11
  // characters with a suffix of 8, the text is compared from index 3.
  return name.length() > n &&
         name.compare(name.length() - n, n, kEvictedSuffix) == 0;
}

// The numbers must agree with the CommandType values of the commands that are followed by
// description bytes in the pipe. If such a type were missing here, the server would read its
// description as the next command.
bool IsDescriptionType(int32_t type) {
  return type == 1 || type == 3 || type == 13 || type == 17;
}

// Selects the types whose algorithm bits ValidateCommand checks before the server rebuilds a hash
// from the command.
bool IsHashType(int32_t type) {
  return (type >= 0 && type <= 5) || type == 13 || type == 17;
}

}  // anonymous namespace


// Puts the digest into the command and the algorithm into the bits of size above kSizeMask. The
// low bits stay as they are, so the object size can be set before this call, as in DoInsert, or
// merged in afterwards, as in Pin. On false the command is unchanged and must not be sent.
bool PosixQuotaManager::LruCommand::StoreHash(const shash::Any &hash) {
  if (hash.algorithm != shash::kSha1 && hash.algorithm != shash::kRmd160 &&
      hash.algorithm != shash::kShake128 && hash.algorithm != shash::kAny) {
    return false;
  }
  memcpy(digest, hash.digest, hash.GetDigestSize());
  // The algorithm is stored minus one, so number 1 becomes 0, and RetrieveHash adds the one again.
  // Masking first clears algorithm bits left from an earlier use of the struct.
  size = (size & kSizeMask) |
         (static_cast<uint64_t>(hash.algorithm - 1) << kAlgorithmShift);
  return true;
}

// Reverses StoreHash. For commands from the pipe, ValidateCommand has to run first, because the
// cast accepts numbers that belong to no algorithm.
shash::Any PosixQuotaManager::LruCommand::RetrieveHash() const {
  const shash::Algorithms algorithm =
      static_cast<shash::Algorithms>(GetAlgorithmBits() + 1);
  return shash::Any(algorithm, digest);
}


// Leaves the object without pipes, database or lock. Create, CreateShared and MainCacheManager add
// what their mode needs, and initialized_ tells the destructor whether there is something to
// release.
PosixQuotaManager::PosixQuotaManager(const uint64_t limit,
                                     const uint64_t cleanup_threshold,
                                     const std::string &cache_workspace)
    : shared_(false),
      spawned_(false),
      limit_(limit),
      cleanup_threshold_(cleanup_threshold),
      gauge_(0),
      pinned_(0),
      seq_(0),
      fd_lock_cachedb_(-1),
      async_delete_(true),
      cachemgr_pid_(0),
      database_(NULL),
      stmt_touch_(NULL),
      stmt_unpin_(NULL),
      stmt_block_(NULL),
      stmt_unblock_(NULL),
      stmt_new_(NULL),
      stmt_lru_(NULL),
      stmt_size_(NULL),
      stmt_rm_(NULL),
      stmt_rm_batch_(NULL),
      stmt_list_(NULL),
      stmt_list_pinned_(NULL),
      stmt_list_catalogs_(NULL),
      stmt_list_volatile_(NULL),
      initialized_(false) {
  ParseDirectories(cache_workspace, &cache_dir_, &workspace_dir_);
  pipe_lru_[0] = pipe_lru_[1] = -1;
  // Four recorders of growing scale; the computed arguments are (60, 5400), (1200, 64800) and
  // (3600, 345600). DoCleanup ticks them and the kCleanupRate command reads them.
  cleanup_recorder_.AddRecorder(1, 90);
  cleanup_recorder_.AddRecorder(60, 90 * 60);
  cleanup_recorder_.AddRecorder(60 * 60 / 3, 18 * 60 * 60);
  cleanup_recorder_.AddRecorder(60 * 60, 96 * 60 * 60);
}


PosixQuotaManager::~PosixQuotaManager() {
  // Stays false on the failure paths of Create and CreateShared and in MainCacheManager, which
  // release their resources themselves.
  if (!initialized_) return;

  // A shared client owns nothing but its write end of the FIFO; the server loop and the database
  // belong to another process.
  if (shared_) {
    close(pipe_lru_[1]);
    return;
  }

  if (spawned_) {
    // One byte followed by the closed write end is less than a whole LruCommand, so the server
    // loop ends. The thread then still applies queued commands and touches pinned objects, which
    // needs the open database; hence the join before CloseDatabase.
    const char fin = 0;
    WritePipe(pipe_lru_[1], &fin, 1);
    close(pipe_lru_[1]);
    pthread_join(thread_lru_, NULL);
  } else {
    ClosePipe(pipe_lru_);
  }
  CloseDatabase();
}


// One token serves as both directories, two are the cache and the workspace in this order, and
// another count ends the process. "/a:/b" gives /a and /b, while "/a" gives /a twice.
void PosixQuotaManager::ParseDirectories(const std::string cache_workspace,
                                         std::string *cache_dir,
                                         std::string *workspace_dir) {
  const std::vector<std::string> dir_tokens(SplitString(cache_workspace, ':'));
  switch (dir_tokens.size()) {
    case 1:
      *cache_dir = *workspace_dir = dir_tokens[0];
      break;
    case 2:
      *cache_dir = dir_tokens[0];
      *workspace_dir = dir_tokens[1];
      break;
    default:
      PANIC(kLogKelvo, kLogSyslogErr, "invalid cache workspace %s",
            cache_workspace.c_str());
  }
}


// Builds the string that ParseDirectories takes apart. A colon inside a directory would be split
// in the wrong place, so it is refused and *cache_workspace stays untouched.
bool PosixQuotaManager::MakeCacheWorkspace(const std::string &cache_dir,
                                           const std::string &workspace_dir,
                                           std::string *cache_workspace) {
  if ((cache_dir.find(':') != std::string::npos) ||
      (workspace_dir.find(':') != std::string::npos)) {
    return false;
  }
  *cache_workspace = cache_dir;
  if (workspace_dir != cache_dir) *cache_workspace += ":" + workspace_dir;
  return true;
}


// Sets up a manager for use within this process. InitDatabase comes before CheckFreeSpace, which
// needs the gauge and the database file. The command pipe exists afterwards, but it has no reader
// until Spawn is called.
PosixQuotaManager *PosixQuotaManager::Create(const std::string &cache_workspace,
                                             const uint64_t limit,
                                             const uint64_t cleanup_threshold,
                                             const bool rebuild_database) {
  // Equal values are refused too, because GetMaxFileSize is the difference of the two and would be
  // 0. A limit of 0 fails for any threshold.
  if (cleanup_threshold >= limit) {
    LogKelvo(kLogQuota, kLogDebug,
             "invalid parameters: limit %lu, cleanup_threshold %lu", limit,
             cleanup_threshold);
    return NULL;
  }

  PosixQuotaManager *quota_manager =
      new PosixQuotaManager(limit, cleanup_threshold, cache_workspace);
  if (!quota_manager->InitDatabase(rebuild_database)) {
    delete quota_manager;
    return NULL;
  }
  quota_manager->CheckFreeSpace();
  MakePipe(quota_manager->pipe_lru_);
  quota_manager->protocol_revision_ = kProtocolRevision;
  quota_manager->initialized_ = true;
  return quota_manager;
}


// A repeated call does nothing. Once the thread runs, the database and the counters belong to it,
// which is why Pin, Cleanup, GetSize and SetLimit choose between direct access and a command by
// looking at spawned_.
void PosixQuotaManager::Spawn() {
  if (spawned_) return;
  if (pthread_create(&thread_lru_, NULL, MainCommandServer,
                     static_cast<void *>(this)) != 0) {
    PANIC(kLogQuota, kLogDebug, "could not create lru thread");
  }
  spawned_ = true;
}


bool PosixQuotaManager::HasCapability(Capabilities /* capability */) {
  return true;
}


std::string PosixQuotaManager::ObjectPath(const shash::Any &hash) const {
  return cache_dir_ + "/" + hash.MakePathWithoutSuffix();
}


//------------------------------------------------------------------------------
// Reply pipes


void PosixQuotaManager::MakeReturnPipe(int pipe[2]) {
  // Within one process the command can carry the descriptor itself. A descriptor means nothing in
  // another process, so in shared mode a named FIFO is created and its number is sent instead.
  if (!shared_) {
    MakePipe(pipe);
    return;
  }

  int i = 0;
  int retval;
  do {
    // Creating the FIFO also claims its name: mkfifo fails with EEXIST if the number is taken, so
    // two clients cannot end up with the same one. With pipe0 and pipe1 present, the result is
    // pipe2.
    retval = mkfifo((workspace_dir_ + "/pipe" + StringifyInt(i)).c_str(),
                    0600);
    if (retval == 0) break;
    if (errno != EEXIST) {
      PANIC(kLogQuota, kLogSyslogErr, "failed to create return pipe (%d)",
            errno);
    }
    ++i;
  } while (true);
  // This is the number in the FIFO name, not a descriptor. BindReturnPipe rebuilds the path from
  // it, and CloseReturnPipe unlinks that path.
  pipe[1] = i;

  // A blocking open would wait for a writer, but the server opens its end after it has received
  // the command, which is sent later. Blocking mode is restored below so that reads wait for the
  // reply.
  pipe[0] = open((workspace_dir_ + "/pipe" + StringifyInt(i)).c_str(),
                 O_RDONLY | O_NONBLOCK);
  assert(pipe[0] >= 0);
  Nonblock2Block(pipe[0]);
}


// Server side of MakeReturnPipe: turns the return_pipe field into a descriptor for writing. A
// negative result means that no reply can be delivered. Other results go back through
// UnbindReturnPipe, except for back channels, whose descriptor is kept.
int PosixQuotaManager::BindReturnPipe(int pipe_wronly) {
  if (!shared_) return pipe_wronly;

  if (pipe_wronly < 0) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "failed to bind return pipe (invalid number %d)", pipe_wronly);
    return -1;
  }
  // The FIFO name comes from another process: only an existing FIFO of
  // our workspace is accepted, never a link or a regular file.
  const int result =
      open((workspace_dir_ + "/pipe" + StringifyInt(pipe_wronly)).c_str(),
           O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
  // With O_NONBLOCK the open fails with ENXIO if nobody has the read end open, so a client that is
  // gone does not block the server.
  if (result < 0) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "failed to bind return pipe (%d)", errno);
    return result;
  }
  struct stat info;
  if (fstat(result, &info) != 0 || !S_ISFIFO(info.st_mode)) {
    close(result);
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "failed to bind return pipe (not a FIFO)");
    return -1;
  }
  Nonblock2Block(result);
  return result;
}


// Within one process the descriptor is the client's own, and its CloseReturnPipe closes both ends.
// Closing it here as well would close it twice.
void PosixQuotaManager::UnbindReturnPipe(int pipe_wronly) {
  if (shared_) close(pipe_wronly);
}


void PosixQuotaManager::UnlinkReturnPipe(int pipe_wronly) {
  if (shared_)
    unlink((workspace_dir_ + "/pipe" + StringifyInt(pipe_wronly)).c_str());
}


// In shared mode pipe[1] is a FIFO number. Passing it to close() would hit an unrelated descriptor
// with that number.
void PosixQuotaManager::CloseReturnPipe(int pipe[2]) {
  if (shared_) {
    close(pipe[0]);
    UnlinkReturnPipe(pipe[1]);
  } else {
    ClosePipe(pipe);
  }
}


// The cache manager runs this at start-up. The name prefix spares its command FIFO "cachemgr",
// which the starting client has already created by then, and lstat does not follow links.
void PosixQuotaManager::CleanupPipes() {
  DIR *dirp = opendir(workspace_dir_.c_str());
  assert(dirp != NULL);

  struct dirent *dent;
  bool found_leftovers = false;
  while ((dent = readdir(dirp)) != NULL) {
    const std::string name = dent->d_name;
    const std::string path = workspace_dir_ + "/" + name;
    struct stat info;
    const int retval = lstat(path.c_str(), &info);
    if (retval != 0) continue;
    if (S_ISFIFO(info.st_mode) && (name.substr(0, 4) == "pipe")) {
      if (!found_leftovers) {
        LogKelvo(kLogKelvo, kLogDebug | kLogSyslogWarn,
                 "removing left-over FIFOs from cache directory");
      }
      found_leftovers = true;
      unlink(path.c_str());
    }
  }
  closedir(dirp);
}


void PosixQuotaManager::ManagedReadHalfPipe(int fd, void *buf, size_t nbyte) {
  // With a known cache manager pid the read is tried in rounds of 1000 ms, and getpgid tells after
  // a failed round whether the process still exists. A server busy with a long cleanup is thus
  // waited for, while a dead one leads to the panic below. Without a pid, a failed read is final.
  const unsigned timeout_ms = cachemgr_pid_ ? 1000 : 0;
  bool result = false;
  do {
    result = ReadHalfPipe(fd, buf, nbyte, timeout_ms);
    // Retry as long as the cache manager is alive
    if (!result && (cachemgr_pid_ == 0 || getpgid(cachemgr_pid_) < 0)) break;
  } while (!result);
  if (!result) {
    PANIC(kLogQuota, kLogSyslogErr,
          "Error: quota manager could not read from cachemanager pipe");
  }
}


//------------------------------------------------------------------------------
// Client operations


void PosixQuotaManager::SendCommand(const LruCommand &cmd) {
  // The struct goes out as raw bytes, so client and server need the same LruCommand layout, also
  // when they are different processes.
  WritePipe(pipe_lru_[1], &cmd, sizeof(cmd));
}


void PosixQuotaManager::DoInsert(const shash::Any &hash, const uint64_t size,
                                 const std::string &description,
                                 const CommandType command_type) {
  const std::string hash_str = hash.ToString();
  LogKelvo(kLogQuota, kLogDebug, "insert into lru %s, path %s, method %d",
           hash_str.c_str(), description.c_str(), command_type);
  // Cut to the size of one description slot in the server, since ValidateCommand drops commands
  // that announce more.
  const unsigned desc_length = (description.length() > kMaxDescription)
                                   ? kMaxDescription
                                   : description.length();

  LruCommand cmd;
  cmd.command_type = command_type;
  cmd.size = size & kSizeMask;
  if (!cmd.StoreHash(hash)) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "refusing to record %s: unsupported hash algorithm",
             hash_str.c_str());
    return;
  }
  cmd.desc_length = desc_length;
  unsigned char buffer[sizeof(LruCommand) + kMaxDescription];
  memcpy(buffer, &cmd, sizeof(cmd));
  memcpy(buffer + sizeof(cmd), description.data(), desc_length);
  // Command and description leave together, so that nothing written by another thread or client
  // gets between them. Pipes guarantee this up to PIPE_BUF bytes, which the sum of both parts must
  // not exceed.
  WritePipe(pipe_lru_[1], buffer, sizeof(cmd) + desc_length);
}


void PosixQuotaManager::Insert(const shash::Any &any_hash, const uint64_t size,
                               const std::string &description) {
  DoInsert(any_hash, size, description, kInsert);
}


void PosixQuotaManager::InsertVolatile(const shash::Any &any_hash,
                                       const uint64_t size,
                                       const std::string &description) {
  DoInsert(any_hash, size, description, kInsertVolatile);
}


// With a running server this takes two commands: kReserve, which is answered and adds the size to
// the pinned total, and then an insert that stores the row as pinned, without a reply. False means
// that the pinned total would exceed cleanup_threshold_ or that the hash algorithm is not
// supported.
bool PosixQuotaManager::Pin(const shash::Any &hash, const uint64_t size,
                            const std::string &description,
                            const bool is_catalog) {
  assert((size > 0) || !is_catalog);

  const std::string hash_str = hash.ToString();
  LogKelvo(kLogQuota, kLogDebug, "pin into lru %s, path %s", hash_str.c_str(),
           description.c_str());

  LruCommand cmd;
  if (!cmd.StoreHash(hash)) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "refusing to pin %s: unsupported hash algorithm",
             hash_str.c_str());
    return false;
  }

  if (!spawned_) return DoPinInsert(hash, size, description, is_catalog);

  cmd.command_type = kReserve;
  // StoreHash has already placed the algorithm in the upper bits, so just the size part is
  // replaced.
  cmd.size = (cmd.size & ~kSizeMask) | (size & kSizeMask);
  bool result;
  Ask(&cmd, &result, sizeof(result));

  if (!result) return false;
  DoInsert(hash, size, description, is_catalog ? kPin : kPinRegular);
  return true;
}


// Used while the manager is not spawned: works on the database directly.
bool PosixQuotaManager::DoPinInsert(const shash::Any &hash, const uint64_t size,
                                    const std::string &description,
                                    const bool is_catalog) {
  const std::string hash_str = hash.ToString();
  // An object that is already pinned is neither checked nor counted again. For a new one the
  // threshold is the bound, because eviction skips pinned objects: with more than that pinned, a
  // cleanup down to the threshold could not succeed.
  if (pinned_chunks_.find(hash) == pinned_chunks_.end()) {
    if (pinned_ + size > cleanup_threshold_) {
      LogKelvo(kLogQuota, kLogDebug, "failed to insert %s (pinned), no space",
               hash_str.c_str());
      return false;
    } else {
      pinned_chunks_[hash] = size;
      pinned_ += size;
      CheckHighPinWatermark();
    }
  }
  const bool exists = Contains(hash_str);
  // A row that gets replaced is already part of gauge_, so room is made for new objects only. A
  // failed cleanup is logged and the object is recorded all the same, which can lift gauge_ above
  // limit_.
  if (!exists && (gauge_ + size > limit_)) {
    if (!DoCleanup(cleanup_threshold_)) {
      LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
               "could not clean up the cache before pinning %s",
               hash_str.c_str());
    }
  }

  // SQLITE_STATIC means that SQLite keeps the pointer and makes no copy, so the strings must live
  // until the statement has been stepped. The indexes follow the order in stmt_new_: hash, size,
  // sequence number, path, type, pinned.
  sqlite3_bind_text(stmt_new_, 1, hash_str.data(), hash_str.length(),
                    SQLITE_STATIC);
  sqlite3_bind_int64(stmt_new_, 2, size);
  sqlite3_bind_int64(stmt_new_, 3, seq_++);
  sqlite3_bind_text(stmt_new_, 4, description.data(), description.length(),
                    SQLITE_STATIC);
  sqlite3_bind_int64(stmt_new_, 5, is_catalog ? kFileCatalog : kFileRegular);
  sqlite3_bind_int64(stmt_new_, 6, 1);
  const int retval = sqlite3_step(stmt_new_);
  sqlite3_reset(stmt_new_);
  if ((retval != SQLITE_DONE) && (retval != SQLITE_OK)) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "failed to insert %s in cachedb, error %d", hash_str.c_str(),
             retval);
    // The reservation stays; the object is pinned but not accounted for
    return true;
  }
  if (!exists) gauge_ += size;
  return true;
}


void PosixQuotaManager::Unpin(const shash::Any &hash) {
  LogKelvo(kLogQuota, kLogDebug, "Unpin %s", hash.ToString().c_str());
  LruCommand cmd;
  cmd.command_type = kUnpin;
  if (!cmd.StoreHash(hash)) return;
  SendCommand(cmd);
}


// Gives the object a new sequence number and so moves it to the end of the eviction order. No
// reply is sent.
void PosixQuotaManager::Touch(const shash::Any &hash) {
  LruCommand cmd;
  cmd.command_type = kTouch;
  if (!cmd.StoreHash(hash)) return;
  SendCommand(cmd);
}


// The reply is awaited so that the server is done with the row before the file is unlinked. Unlike
// Cleanup, this has no direct path and needs a running server. A hash that StoreHash refuses
// cannot have been inserted either, so just the file is left to remove.
void PosixQuotaManager::Remove(const shash::Any &hash) {
  const std::string hash_str = hash.ToString();
  LruCommand cmd;
  if (cmd.StoreHash(hash)) {
    cmd.command_type = kRemove;
    bool success;
    Ask(&cmd, &success, sizeof(success));
  }
  unlink(ObjectPath(hash).c_str());
}


bool PosixQuotaManager::Cleanup(const uint64_t leave_size) {
  if (!spawned_) return DoCleanup(leave_size);

  LruCommand cmd;
  cmd.command_type = kCleanup;
  cmd.size = leave_size & kSizeMask;
  int32_t result = 0;
  Ask(&cmd, &result, sizeof(result));
  return result != 0;
}


std::vector<std::string> PosixQuotaManager::DoList(
    const CommandType list_command) {
  // Each row arrives as an int length followed by that many bytes, and a negative length ends the
  // list. A length of 0 has no bytes after it and adds no entry.
  std::vector<std::string> result;

  int pipe_list[2];
  MakeReturnPipe(pipe_list);
  char description_buffer[kMaxDescription];

  LruCommand cmd;
  cmd.command_type = list_command;
  cmd.return_pipe = pipe_list[1];
  SendCommand(cmd);

  int length;
  do {
    ManagedReadHalfPipe(pipe_list[0], &length, sizeof(length));
    if (length > 0) {
      // Rows written before descriptions were cut may be longer
      std::string entry;
      int remaining = length;
      while (remaining > 0) {
        // An entry one byte longer than the buffer takes two rounds: a full buffer, then a single
        // byte.
        const int chunk = std::min(remaining, static_cast<int>(kMaxDescription));
        ReadPipe(pipe_list[0], description_buffer, chunk);
        entry.append(description_buffer, chunk);
        remaining -= chunk;
      }
      result.push_back(entry);
    }
  } while (length >= 0);

  CloseReturnPipe(pipe_list);
  return result;
}


std::vector<std::string> PosixQuotaManager::List() { return DoList(kList); }

std::vector<std::string> PosixQuotaManager::ListPinned() {
  return DoList(kListPinned);
}

std::vector<std::string> PosixQuotaManager::ListCatalogs() {
  return DoList(kListCatalogs);
}

std::vector<std::string> PosixQuotaManager::ListVolatile() {
  return DoList(kListVolatile);
}


// The room that is left after a cleanup down to cleanup_threshold_. With a limit of 1000 and a
// threshold of 600, a file of up to 400 bytes fits.
uint64_t PosixQuotaManager::GetMaxFileSize() {
  return limit_ - cleanup_threshold_;
}


uint64_t PosixQuotaManager::GetCapacity() {
  // The all-ones value stands for no limit. Then the space available to ordinary users on the file
  // system of the current directory is returned: 1000 blocks of 4096 bytes give 4096000. If the
  // query fails, the all-ones value itself is the result.
  if (limit_ != uint64_t(-1)) return limit_;

  struct statfs info;
  if (statfs(".", &info) == 0) {
    return static_cast<uint64_t>(info.f_bavail) * info.f_bsize;
  }
  LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
           "failed to query file system info of cache (%d)", errno);
  return limit_;
}


// One round trip on a reply pipe of its own. The server sends no length, so nbyte must equal the
// size it writes for this command type. The other fields of cmd have to be set before the call.
void PosixQuotaManager::Ask(LruCommand *cmd, void *reply, size_t nbyte) {
  int pipe_reply[2];
  MakeReturnPipe(pipe_reply);
  cmd->return_pipe = pipe_reply[1];
  SendCommand(*cmd);
  ManagedReadHalfPipe(pipe_reply[0], reply, nbyte);
  CloseReturnPipe(pipe_reply);
}


// For commands that are answered with two uint64_t values. The server writes them one after the
// other, and the 16-byte read collects both.
void PosixQuotaManager::AskPair(const CommandType type, uint64_t *first,
                                uint64_t *second) {
  LruCommand cmd;
  cmd.command_type = type;
  uint64_t reply[2];
  Ask(&cmd, reply, sizeof(reply));
  *first = reply[0];
  *second = reply[1];
}


void PosixQuotaManager::GetSharedStatus(uint64_t *gauge, uint64_t *pinned) {
  AskPair(kStatus, gauge, pinned);
}


uint64_t PosixQuotaManager::GetSize() {
  // Without a server nothing changes gauge_ concurrently, so it is read directly. Later the server
  // owns the value, and in shared mode the client's copy is not kept up to date.
  if (!spawned_) return gauge_;
  uint64_t gauge, size_pinned;
  GetSharedStatus(&gauge, &size_pinned);
  return gauge;
}


uint64_t PosixQuotaManager::GetSizePinned() {
  if (!spawned_) return pinned_;
  uint64_t gauge, size_pinned;
  GetSharedStatus(&gauge, &size_pinned);
  return size_pinned;
}


void PosixQuotaManager::GetLimits(uint64_t *limit, uint64_t *cleanup_threshold) {
  AskPair(kLimits, limit, cleanup_threshold);
}


bool PosixQuotaManager::SetSharedLimit(uint64_t limit) {
  bool result = false;
  LruCommand cmd;
  cmd.command_type = kSetLimit;
  cmd.size = limit & kSizeMask;
  Ask(&cmd, &result, sizeof(result));
  return result;
}


// The threshold becomes half the limit, as in the server's kSetLimit branch: 1000 gives 500.
// Nothing is evicted here, so gauge_ may stay above the new limit until a later insert or cleanup.
bool PosixQuotaManager::SetLimit(uint64_t size) {
  if (spawned_) return SetSharedLimit(size);
  limit_ = size;
  cleanup_threshold_ = size / 2;
  LogKelvo(kLogQuota, kLogDebug | kLogSyslog,
           "Quota limit set to %lu / threshold %lu", limit_,
           cleanup_threshold_);
  return true;
}


uint64_t PosixQuotaManager::GetCleanupRate(uint64_t period_s) {
  // ValidateCommand drops unknown types without an answer, so a server that does not know the
  // command would leave this call waiting. The period travels in the size field of the command.
  if (!spawned_ || (protocol_revision_ < 2)) return 0;
  uint64_t cleanup_rate;
  LruCommand cmd;
  cmd.command_type = kCleanupRate;
  cmd.size = period_s & kSizeMask;
  Ask(&cmd, &cleanup_rate, sizeof(cleanup_rate));
  return cleanup_rate;
}


// Within one process this is the own pid. A shared client returns the remembered pid and asks the
// server while cachemgr_pid_ is 0, which CreateShared relies on when the lock file holds no pid.
pid_t PosixQuotaManager::GetPid() {
  if (!shared_ || !spawned_) return getpid();
  if (cachemgr_pid_) return cachemgr_pid_;

  pid_t result;
  int pipe_pid[2];
  MakeReturnPipe(pipe_pid);
  LruCommand cmd;
  cmd.command_type = kPid;
  cmd.return_pipe = pipe_pid[1];
  SendCommand(cmd);
  ReadPipe(pipe_pid[0], &result, sizeof(result));
  CloseReturnPipe(pipe_pid);
  return result;
}


uint32_t PosixQuotaManager::GetProtocolRevision() {
  LruCommand cmd;
  cmd.command_type = kGetProtocolRevision;
  uint32_t revision;
  Ask(&cmd, &revision, sizeof(revision));
  return revision;
}


// Leaves the server with the write end of a pipe that stays open after the call and later carries
// broadcasts, such as the "R" from CheckHighPinWatermark. Waiting for the 'S' makes sure that the
// channel is in the server's map on return.
void PosixQuotaManager::RegisterBackChannel(int back_channel[2],
                                            const std::string &channel_id) {
  if (protocol_revision_ == 0) {
    // Nothing will ever be written into this pipe
    MakePipe(back_channel);
    return;
  }
  MakeReturnPipe(back_channel);

  LruCommand cmd;
  cmd.command_type = kRegisterBackChannel;
  cmd.return_pipe = back_channel[1];
  // The MD5 digest turns an id of any length into a key that fits the digest field.
  // UnregisterBackChannel needs the same id to find the entry again.
  const shash::Md5 hash = shash::Md5(shash::AsciiPtr(channel_id));
  memcpy(cmd.digest, hash.digest, hash.GetDigestSize());
  SendCommand(cmd);

  char success;
  ManagedReadHalfPipe(back_channel[0], &success, sizeof(success));
  if (success != 'S') {
    PANIC(kLogQuota, kLogDebug, "failed to register quota back channel (%c)",
          success);
  }
}


void PosixQuotaManager::UnregisterBackChannel(int back_channel[2],
                                              const std::string &channel_id) {
  if (protocol_revision_ == 0) {
    ClosePipe(back_channel);
    return;
  }
  LruCommand cmd;
  cmd.command_type = kUnregisterBackChannel;
  const shash::Md5 hash = shash::Md5(shash::AsciiPtr(channel_id));
  memcpy(cmd.digest, hash.digest, hash.GetDigestSize());
  SendCommand(cmd);
  // The write end is closed by the server when it handles the command, and in shared mode the FIFO
  // was unlinked at registration, so the read end is all that remains.
  close(back_channel[0]);
}


//------------------------------------------------------------------------------
// LRU database


bool PosixQuotaManager::Contains(const std::string &hash_str) {
  bool result = false;
  sqlite3_bind_text(stmt_size_, 1, &hash_str[0], hash_str.length(),
                    SQLITE_STATIC);
  if (sqlite3_step(stmt_size_) == SQLITE_ROW) result = true;
  // stmt_size_ is shared with the remove and unpin branches of the server. A statement must be
  // reset before it can be bound again.
  sqlite3_reset(stmt_size_);
  LogKelvo(kLogQuota, kLogDebug, "contains %s returns %d", hash_str.c_str(),
           result);
  return result;
}


void PosixQuotaManager::CheckHighPinWatermark() {
  // kHighPinWatermark is a percentage: if it were 75, a threshold of 1000 would give 750. Callers
  // run this after each new reservation, so the warning and the broadcast repeat as long as the
  // total stays above the mark.
  const uint64_t watermark = kHighPinWatermark * cleanup_threshold_ / 100;
  if ((cleanup_threshold_ > 0) && (pinned_ > watermark)) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
             "high watermark of pinned files (%luM > %luM)", pinned_ / (1024 * 1024),
             watermark / (1024 * 1024));
    BroadcastBackchannels("R");
  }
}


void PosixQuotaManager::CheckFreeSpace() {
  if ((limit_ == 0) || (gauge_ >= limit_)) return;

  struct statvfs vfs_info;
  // statvfs needs an existing path, and the database file exists once InitDatabase has succeeded.
  const int retval = statvfs((cache_dir_ + "/cachedb").c_str(), &vfs_info);
  if (retval != 0) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
             "failed to query %s for free space (%d)", cache_dir_.c_str(),
             errno);
    return;
  }
  const int64_t free_space_byte =
      static_cast<int64_t>(vfs_info.f_bavail) * vfs_info.f_bsize;
  LogKelvo(kLogQuota, kLogDebug, "free space: %ld MB",
           free_space_byte / (1024 * 1024));

  // The amount by which the cache may still grow. For the all-ones limit it turns negative as a
  // signed number, -11 with a gauge of 10, and no warning follows.
  const int64_t required_byte = limit_ - gauge_;
  if (free_space_byte < required_byte) {
    LogKelvo(kLogQuota, kLogSyslogWarn,
             "too little free space on the file system hosting the cache, "
             "%ld MB available",
             free_space_byte / (1024 * 1024));
  }
}


// Statements are finalized first, because sqlite3_close refuses to close a connection that still
// has some. A newly added statement belongs in this array. The lock is released after the database
// is closed, so that the next owner of the lock finds it closed.
void PosixQuotaManager::CloseDatabase() {
  sqlite3_stmt **stmts[] = {
      &stmt_list_catalogs_, &stmt_list_pinned_, &stmt_list_volatile_,
      &stmt_list_,          &stmt_lru_,         &stmt_rm_,
      &stmt_rm_batch_,      &stmt_size_,        &stmt_touch_,
      &stmt_unpin_,         &stmt_block_,       &stmt_unblock_,
      &stmt_new_};
  for (unsigned i = 0; i < sizeof(stmts) / sizeof(stmts[0]); ++i) {
    if (*stmts[i]) sqlite3_finalize(*stmts[i]);
    *stmts[i] = NULL;
  }
  if (database_) sqlite3_close(database_);
  database_ = NULL;
  UnlockFile(fd_lock_cachedb_);
  fd_lock_cachedb_ = -1;
  pinned_chunks_.clear();
}


// Opens the database under a file lock, brings the table up to date, fills it from the cache
// directories if it is empty, and loads gauge_ and seq_. On success the lock is kept until
// CloseDatabase; on false the database is closed and the lock released.
bool PosixQuotaManager::InitDatabase(const bool rebuild_database) {
  std::string sql;
  sqlite3_stmt *stmt;

  fd_lock_cachedb_ = LockFile(workspace_dir_ + "/lock_cachedb");
  if (fd_lock_cachedb_ < 0) {
    LogKelvo(kLogQuota, kLogDebug, "failed to create cachedb lock");
    return false;
  }

  bool retry = false;
  const std::string db_file = cache_dir_ + "/cachedb";
  if (rebuild_database) {
    LogKelvo(kLogQuota, kLogDebug, "rebuild database, unlinking existing (%s)",
             db_file.c_str());
    // The journal has to go too: SQLite would take a left-over one for an interrupted transaction
    // and play it back into the new file.
    unlink(db_file.c_str());
    unlink((db_file + "-journal").c_str());
  }

init_recover:
  int err = sqlite3_open(db_file.c_str(), &database_);
  if (err != SQLITE_OK) {
    LogKelvo(kLogQuota, kLogDebug, "could not open cache database (%d)", err);
    goto init_database_fail;
  }
  // With synchronous=0 SQLite does not wait for the disk, so a system crash can damage the file;
  // its rows can be rebuilt from the cached files. The temporary table fscache serves
  // RebuildDatabase and vanishes with the connection.
  sql = "PRAGMA synchronous=0; PRAGMA locking_mode=EXCLUSIVE; "
        "PRAGMA auto_vacuum=1; "
        "CREATE TABLE IF NOT EXISTS cache_catalog (sha1 TEXT, size INTEGER, "
        "  acseq INTEGER, path TEXT, type INTEGER, pinned INTEGER, "
        "CONSTRAINT pk_cache_catalog PRIMARY KEY (sha1)); "
        "CREATE UNIQUE INDEX IF NOT EXISTS idx_cache_catalog_acseq "
        "  ON cache_catalog (acseq); "
        "CREATE TEMP TABLE fscache (sha1 TEXT, size INTEGER, actime INTEGER, "
        "CONSTRAINT pk_fscache PRIMARY KEY (sha1)); "
        "CREATE INDEX idx_fscache_actime ON fscache (actime); "
        "CREATE TABLE IF NOT EXISTS properties (key TEXT, value TEXT, "
        "  CONSTRAINT pk_properties PRIMARY KEY(key));";
  err = sqlite3_exec(database_, sql.c_str(), NULL, NULL, NULL);
  if (err != SQLITE_OK) {
    // A file that cannot be set up is deleted and created anew once. The flag stops the second
    // attempt from looping when the cause lies elsewhere, such as a full disk.
    if (!retry) {
      retry = true;
      sqlite3_close(database_);
      database_ = NULL;
      unlink(db_file.c_str());
      unlink((db_file + "-journal").c_str());
      LogKelvo(kLogQuota, kLogSyslogWarn, "LRU database corrupted, re-building");
      goto init_recover;
    }
    LogKelvo(kLogQuota, kLogDebug, "could not init cache database (failed: %s)",
             sql.c_str());
    goto init_database_fail;
  }

  // If this a new cache catalog, add type and pinned columns
  sql = "ALTER TABLE cache_catalog ADD type INTEGER; "
        "ALTER TABLE cache_catalog ADD pinned INTEGER";
  err = sqlite3_exec(database_, sql.c_str(), NULL, NULL, NULL);
  // The ALTER succeeds on a table that lacks the columns. If the CREATE above has just made them,
  // it fails as a duplicate and the UPDATE is skipped, so the types of existing rows are not
  // overwritten.
  if (err == SQLITE_OK) {
    sql = "UPDATE cache_catalog SET type=" + StringifyInt(kFileRegular) + ";";
    err = sqlite3_exec(database_, sql.c_str(), NULL, NULL, NULL);
    if (err != SQLITE_OK) {
      LogKelvo(kLogQuota, kLogDebug,
               "could not init cache database (failed: %s)", sql.c_str());
      goto init_database_fail;
    }
  }

  // Set pinned back
  sql = "UPDATE cache_catalog SET pinned=0;";
  // Reservations live in pinned_chunks_, which is empty at start, so flags from an earlier run
  // have nothing behind them.
  err = sqlite3_exec(database_, sql.c_str(), NULL, NULL, NULL);
  if (err != SQLITE_OK) {
    LogKelvo(kLogQuota, kLogDebug, "could not init cache database (failed: %s)",
             sql.c_str());
    goto init_database_fail;
  }

  // Set schema version
  sql = "INSERT OR REPLACE INTO properties (key, value) "
        "VALUES ('schema', '1.0')";
  err = sqlite3_exec(database_, sql.c_str(), NULL, NULL, NULL);
  if (err != SQLITE_OK) {
    LogKelvo(kLogQuota, kLogDebug, "could not init cache database (failed: %s)",
             sql.c_str());
    goto init_database_fail;
  }

  // If cache catalog is empty, recreate from file system
  sql = "SELECT count(*) FROM cache_catalog;";
  sqlite3_prepare_v2(database_, sql.c_str(), -1, &stmt, NULL);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    // A new or re-created table has no rows and is filled from the files. This also means that a
    // really empty cache is scanned at each start.
    if ((sqlite3_column_int64(stmt, 0)) == 0 || rebuild_database) {
      if (!RebuildDatabase()) {
        LogKelvo(kLogQuota, kLogDebug,
                 "could not build cache database from file system");
        sqlite3_finalize(stmt);
        goto init_database_fail;
      }
    }
    sqlite3_finalize(stmt);
  } else {
    LogKelvo(kLogQuota, kLogDebug, "could not select on cache catalog");
    sqlite3_finalize(stmt);
    goto init_database_fail;
  }

  // How many bytes do we already have in cache?
  sql = "SELECT sum(size) FROM cache_catalog;";
  sqlite3_prepare_v2(database_, sql.c_str(), -1, &stmt, NULL);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    // The sum over no rows is NULL, which sqlite3_column_int64 returns as 0.
    gauge_ = sqlite3_column_int64(stmt, 0);
  } else {
    LogKelvo(kLogQuota, kLogDebug, "could not determine cache size");
    sqlite3_finalize(stmt);
    goto init_database_fail;
  }
  sqlite3_finalize(stmt);

  // Highest seq-no?
  sql = "SELECT coalesce(max(acseq & (~(1<<63))), 0) FROM cache_catalog;";
  sqlite3_prepare_v2(database_, sql.c_str(), -1, &stmt, NULL);
  if (sqlite3_step(stmt) == SQLITE_ROW) {
    // The query strips the volatile bit, so a plain 7 and a volatile 9 lead to 10. The number must
    // be unused: acseq has a unique index, and INSERT OR REPLACE would delete another row that
    // holds the same value.
    seq_ = sqlite3_column_int64(stmt, 0) + 1;
  } else {
    LogKelvo(kLogQuota, kLogDebug, "could not determine highest seq-no");
    sqlite3_finalize(stmt);
    goto init_database_fail;
  }
  sqlite3_finalize(stmt);

  // Prepare touch, new, remove statements
  sqlite3_prepare_v2(database_,
                     "UPDATE cache_catalog SET acseq=:seq | (acseq&(1<<63)) "
                     "WHERE sha1=:sha1;",
                     -1, &stmt_touch_, NULL);
  sqlite3_prepare_v2(database_,
                     "UPDATE cache_catalog SET pinned=0 "
                     "WHERE sha1=:sha1;",
                     -1, &stmt_unpin_, NULL);
  // The pinned column has three states: 0 for free, 1 for pinned and 2 for a row that DoCleanup
  // protects. Rows in state 2 are left out by both the eviction query and the batch delete.
  sqlite3_prepare_v2(database_,
                     "UPDATE cache_catalog SET pinned=2 "
                     "WHERE sha1=:sha1;",
                     -1, &stmt_block_, NULL);
  sqlite3_prepare_v2(database_,
                     "UPDATE cache_catalog SET pinned=1 "
                     "WHERE pinned=2;",
                     -1, &stmt_unblock_, NULL);
  sqlite3_prepare_v2(database_,
                     "INSERT OR REPLACE INTO cache_catalog "
                     "(sha1, size, acseq, path, type, pinned) "
                     "VALUES (:sha1, :s, :seq, :p, :t, :pin);",
                     -1, &stmt_new_, NULL);
  sqlite3_prepare_v2(database_,
                     "SELECT size, pinned FROM cache_catalog WHERE sha1=:sha1;",
                     -1, &stmt_size_, NULL);
  sqlite3_prepare_v2(database_, "DELETE FROM cache_catalog WHERE sha1=:sha1;",
                     -1, &stmt_rm_, NULL);
  sqlite3_prepare_v2(database_,
                     "DELETE FROM cache_catalog WHERE acseq<=:a AND pinned<>2;",
                     -1, &stmt_rm_batch_, NULL);
  // Ascending order puts volatile rows first, because their top bit makes acseq negative. The
  // others follow, least recently used first. DoCleanup raises the lower bound :a from batch to
  // batch.
  sqlite3_prepare_v2(database_,
                     (std::string("SELECT sha1, size, acseq FROM cache_catalog "
                                  "WHERE pinned<>2 AND acseq>=:a "
                                  "ORDER BY acseq ASC "
                                  "LIMIT ") +
                      StringifyInt(kEvictBatchSize) + ";")
                         .c_str(),
                     -1, &stmt_lru_, NULL);
  sqlite3_prepare_v2(database_,
                     ("SELECT path FROM cache_catalog WHERE type=" +
                      StringifyInt(kFileRegular) + ";")
                         .c_str(),
                     -1, &stmt_list_, NULL);
  sqlite3_prepare_v2(database_,
                     "SELECT path FROM cache_catalog WHERE pinned<>0;", -1,
                     &stmt_list_pinned_, NULL);
  sqlite3_prepare_v2(database_,
                     "SELECT path FROM cache_catalog WHERE acseq < 0;", -1,
                     &stmt_list_volatile_, NULL);
  sqlite3_prepare_v2(database_,
                     ("SELECT path FROM cache_catalog WHERE type=" +
                      StringifyInt(kFileCatalog) + ";")
                         .c_str(),
                     -1, &stmt_list_catalogs_, NULL);
  return true;

// The jumps to this label come before the long-lived statements are prepared, so there are none to
// finalize.
init_database_fail:
  sqlite3_close(database_);
  database_ = NULL;
  UnlockFile(fd_lock_cachedb_);
  fd_lock_cachedb_ = -1;
  return false;
}


// Refills the table in two passes: the scan stores size and access time in fscache, then the rows
// are copied in order of access time, so that sequence numbers reflect age. Descriptions, the
// catalog type and volatile marks are lost, as they are not taken from the files. Locals stand at
// the top because a goto must not jump over initializations.
bool PosixQuotaManager::RebuildDatabase() {
  bool result = false;
  std::string sql;
  sqlite3_stmt *stmt_select = NULL;
  sqlite3_stmt *stmt_insert = NULL;
  int sqlerr;
  int seq = 0;
  char hex[4];
  struct stat info;
  struct dirent *d;
  DIR *dirp = NULL;
  std::string path;

  LogKelvo(kLogQuota, kLogSyslog | kLogDebug, "re-building cache database");

  // Empty cache catalog and fscache
  sql = "DELETE FROM cache_catalog; DELETE FROM fscache;";
  sqlerr = sqlite3_exec(database_, sql.c_str(), NULL, NULL, NULL);
  if (sqlerr != SQLITE_OK) {
    LogKelvo(kLogQuota, kLogDebug, "could not clear cache database");
    goto build_return;
  }

  gauge_ = 0;

  // Insert files from cache sub-directories 00 - ff
  sqlite3_prepare_v2(database_,
                     "INSERT INTO fscache (sha1, size, actime) "
                     "VALUES (:sha1, :s, :t);",
                     -1, &stmt_insert, NULL);

  for (int i = 0; i <= 0xff; i++) {
    snprintf(hex, sizeof(hex), "%02x", i);
    path = cache_dir_ + "/" + std::string(hex);
    // One missing sub-directory fails the whole rebuild. Skipping it would leave the files in it
    // out of the gauge and out of eviction.
    if ((dirp = opendir(path.c_str())) == NULL) {
      LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
               "failed to open directory %s (tmpwatch interfering?)",
               path.c_str());
      goto build_return;
    }
    while ((d = readdir(dirp)) != NULL) {
      const std::string name = d->d_name;
      const std::string file_path = path + "/" + name;
      if (stat(file_path.c_str(), &info) != 0) continue;
      if (!S_ISREG(info.st_mode)) continue;
      if (HasEvictedSuffix(name)) {
        // Evicted before the background deletion got to it
        unlink(file_path.c_str());
        continue;
      }
      // The directory supplies the first two digits and the file name the rest: "3f" and a name of
      // 38 digits make a 40-digit hash.
      const std::string hash_text = std::string(hex) + name;
      // Temporary and other foreign files are no objects
      if (!IsObjectHashText(hash_text)) continue;
      if (info.st_size == 0) {
        LogKelvo(kLogQuota, kLogSyslog | kLogDebug,
                 "removing empty file %s during automatic cache db rebuild",
                 file_path.c_str());
        unlink(file_path.c_str());
        continue;
      }

      sqlite3_bind_text(stmt_insert, 1, hash_text.data(), hash_text.length(),
                        SQLITE_TRANSIENT);
      sqlite3_bind_int64(stmt_insert, 2, info.st_size);
      sqlite3_bind_int64(stmt_insert, 3, info.st_atime);
      if (sqlite3_step(stmt_insert) != SQLITE_DONE) {
        LogKelvo(kLogQuota, kLogDebug, "could not insert into temp table");
        goto build_return;
      }
      sqlite3_reset(stmt_insert);

      gauge_ += info.st_size;
    }
    closedir(dirp);
    dirp = NULL;
  }
  // The variable is used again for the second statement, and build_return finalizes whatever is
  // not NULL.
  sqlite3_finalize(stmt_insert);
  stmt_insert = NULL;

  // Transfer from temp table in cache catalog
  sqlite3_prepare_v2(database_,
                     "SELECT sha1, size FROM fscache ORDER BY actime;", -1,
                     &stmt_select, NULL);
  sqlite3_prepare_v2(
      database_,
      "INSERT INTO cache_catalog (sha1, size, acseq, path, type, pinned) "
      "VALUES (:sha1, :s, :seq, 'unknown (automatic rebuild)', :t, 0);",
      -1, &stmt_insert, NULL);
  // Files last read at 10:05, 09:00 and 11:30 get the sequence numbers 1, 0 and 2, so the one
  // unused for longest is evicted first.
  while (sqlite3_step(stmt_select) == SQLITE_ROW) {
    const std::string hash = std::string(
        reinterpret_cast<const char *>(sqlite3_column_text(stmt_select, 0)));
    sqlite3_bind_text(stmt_insert, 1, &hash[0], hash.length(), SQLITE_STATIC);
    sqlite3_bind_int64(stmt_insert, 2, sqlite3_column_int64(stmt_select, 1));
    sqlite3_bind_int64(stmt_insert, 3, seq++);
    // Index 4 although type is the fifth column: the path is a literal in this statement and takes
    // no parameter.
    sqlite3_bind_int64(stmt_insert, 4, kFileRegular);

    sqlerr = sqlite3_step(stmt_insert);
    if (sqlerr != SQLITE_DONE) {
      LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
               "could not insert into cache catalog (%d - %s)", sqlerr,
               sqlite3_errstr(sqlerr));
      goto build_return;
    }
    sqlite3_reset(stmt_insert);
  }

  // Delete temporary table
  sql = "DELETE FROM fscache;";
  sqlerr = sqlite3_exec(database_, sql.c_str(), NULL, NULL, NULL);
  if (sqlerr != SQLITE_OK) {
    LogKelvo(kLogQuota, kLogDebug, "could not clear temporary table (%d)",
             sqlerr);
    goto build_return;
  }

  seq_ = seq;
  result = true;
  LogKelvo(kLogQuota, kLogDebug,
           "rebuilding finished, sequence %lu, gauge %lu", seq_, gauge_);

build_return:
  if (stmt_insert) sqlite3_finalize(stmt_insert);
  if (stmt_select) sqlite3_finalize(stmt_select);
  if (dirp) closedir(dirp);
  return result;
}


// Brings gauge_ back in line with the table after a failed statement, when the running additions
// and subtractions may no longer fit. If the query fails as well, the old value stays.
bool PosixQuotaManager::ReadGauge() {
  sqlite3_stmt *stmt = NULL;
  sqlite3_prepare_v2(database_,
                     "SELECT coalesce(sum(size), 0) FROM cache_catalog;", -1,
                     &stmt, NULL);
  bool result = false;
  if (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    gauge_ = sqlite3_column_int64(stmt, 0);
    result = true;
  }
  if (stmt) sqlite3_finalize(stmt);
  if (!result) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "could not determine cache size");
  }
  return result;
}


// Collects the oldest rows in batches until the gauge is low enough, deletes these rows with one
// statement and passes their files to EmptyTrash. The result is true if gauge_ is at most
// leave_size and no statement failed. It works directly on the database and belongs in the server,
// or in the caller before Spawn.
bool PosixQuotaManager::DoCleanup(const uint64_t leave_size) {
  if (gauge_ <= leave_size) return true;

  LogKelvo(kLogQuota, kLogSyslog | kLogDebug,
           "clean up cache until at most %lu KB is used", leave_size / 1024);
  LogKelvo(kLogQuota, kLogDebug, "gauge %lu", gauge_);
  // Counts cleanups that have something to do; the early return above leaves no tick.
  cleanup_recorder_.Tick();

  bool result;
  std::string hash_str;
  std::vector<std::string> trash;

  bool evicted_any = false;
  bool statement_failed = false;
  uint64_t last_acseq = 0;
  do {
    // The first batch starts at the lowest signed value and thus with volatile rows, later ones
    // behind the last evicted row. Rows are deleted after the loop, so with a fixed bound the same
    // ones would come back.
    sqlite3_reset(stmt_lru_);
    sqlite3_bind_int64(stmt_lru_, 1,
                       evicted_any ? static_cast<int64_t>(last_acseq + 1)
                                   : static_cast<int64_t>(kVolatileFlag));

    std::vector<EvictCandidate> candidates;
    std::vector<bool> is_object;
    candidates.reserve(kEvictBatchSize);
    // The batch is copied and the query reset before stmt_block_ changes the table that is being
    // read.
    while (sqlite3_step(stmt_lru_) == SQLITE_ROW) {
      const char *text =
          reinterpret_cast<const char *>(sqlite3_column_text(stmt_lru_, 0));
      hash_str = text ? text : "";
      const bool valid = IsObjectHashText(hash_str);
      const shash::Any hash =
          valid ? shash::MkFromHexPtr(shash::HexPtr(hash_str)) : shash::Any();
      candidates.push_back(EvictCandidate(hash,
                                          sqlite3_column_int64(stmt_lru_, 1),
                                          sqlite3_column_int64(stmt_lru_, 2)));
      is_object.push_back(valid);
    }
    sqlite3_reset(stmt_lru_);
    if (candidates.empty()) {
      LogKelvo(kLogQuota, kLogDebug, "no more entries to evict");
      break;
    }

    for (unsigned i = 0; i < candidates.size(); ++i) {
      // The reservation in pinned_chunks_ decides, not the pinned column. State 2 takes the row
      // out of the next query and protects it from the batch delete, which goes by a range of
      // sequence numbers.
      if (is_object[i] &&
          pinned_chunks_.find(candidates[i].hash) != pinned_chunks_.end()) {
        hash_str = candidates[i].hash.ToString();
        LogKelvo(kLogQuota, kLogDebug, "skipping pinned %s", hash_str.c_str());
        sqlite3_bind_text(stmt_block_, 1, &hash_str[0], hash_str.length(),
                          SQLITE_STATIC);
        const int retval = sqlite3_step(stmt_block_);
        sqlite3_reset(stmt_block_);
        if (retval != SQLITE_DONE && retval != SQLITE_OK) {
          LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
                   "failed to protect %s during cleanup (%d)", hash_str.c_str(),
                   retval);
          statement_failed = true;
          break;
        }
        continue;
      }
      // A row without a valid hash leaves the database, no file is touched
      if (is_object[i]) trash.push_back(ObjectPath(candidates[i].hash));
      // Take a gauge of 100, a leave_size of 50 and rows 1 (20 bytes, pinned), 2 (30 bytes) and 3
      // (40 bytes). Row 1 is protected, the gauge falls to 70 and then to 30, and last_acseq ends
      // at 3. The batch delete then removes rows 2 and 3.
      gauge_ -= candidates[i].size;
      last_acseq = candidates[i].acseq;
      evicted_any = true;
      if (gauge_ <= leave_size) break;
    }
  } while (!statement_failed && (gauge_ > leave_size));

  if (evicted_any) {
    // Rows up to last_acseq were either evicted or put into state 2, so the range covers just the
    // evicted ones.
    sqlite3_bind_int64(stmt_rm_batch_, 1, static_cast<int64_t>(last_acseq));
    int retval = sqlite3_step(stmt_rm_batch_);
    sqlite3_reset(stmt_rm_batch_);
    if (retval != SQLITE_DONE && retval != SQLITE_OK) {
      LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
               "failed to remove evicted entries from cachedb (%d)", retval);
      statement_failed = true;
    }
    // Turns protected rows back into ordinary pinned ones. This has to follow the delete, which
    // would otherwise take them along.
    retval = sqlite3_step(stmt_unblock_);
    sqlite3_reset(stmt_unblock_);
    if (retval != SQLITE_DONE && retval != SQLITE_OK) {
      LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
               "failed to release protected entries in cachedb (%d)", retval);
      statement_failed = true;
    }
  }
  if (statement_failed) {
    // What the database holds now is what counts
    ReadGauge();
    // Files of rows still in the database must stay
    if (!evicted_any || gauge_ > leave_size) trash.clear();
  }

  if (!EmptyTrash(trash)) return false;

  if (gauge_ > leave_size) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
             "request to clean until %lu, but effective gauge is %lu",
             leave_size, gauge_);
    result = false;
  } else {
    result = true;
  }
  return result && !statement_failed;
}


// Deletes the files directly or in a background process, which spares the server the wait for many
// unlinks. Failures of single files are not reported; the result is true on each path.
bool PosixQuotaManager::EmptyTrash(const std::vector<std::string> &trash) {
  if (trash.empty()) return true;

  if (!async_delete_) {
    for (unsigned i = 0; i < trash.size(); ++i) {
      LogKelvo(kLogQuota, kLogDebug, "unlink %s", trash[i].c_str());
      unlink(trash[i].c_str());
    }
    return true;
  }

  // The object names are freed at once, so that an object fetched again
  // before the background deletion runs keeps its new file.
  std::vector<std::string> evicted;
  evicted.reserve(trash.size());
  for (unsigned i = 0; i < trash.size(); ++i) {
    const std::string target = trash[i] + kEvictedSuffix;
    // ENOENT means that the file is already gone. After another error the file is deleted at once
    // under its own name.
    if (rename(trash[i].c_str(), target.c_str()) == 0) {
      evicted.push_back(target);
    } else if (errno != ENOENT) {
      unlink(trash[i].c_str());
    }
  }
  if (evicted.empty()) return true;

  // Everything the children need is prepared before the fork: they may
  // only call async-signal-safe functions.
  std::vector<const char *> paths;
  paths.reserve(evicted.size());
  for (unsigned i = 0; i < evicted.size(); ++i)
    paths.push_back(evicted[i].c_str());
  struct rlimit rl;
  // Bound for the loop that closes descriptors in the child. 1024 is used if the limit is unknown
  // or infinite, and higher limits are capped at 1048576.
  int max_fd = 1024;
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY)
    max_fd = static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));

  const pid_t pid = fork();
  if (pid < 0) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
             "could not fork for background deletion (%d), deleting now",
             errno);
    for (unsigned i = 0; i < evicted.size(); ++i) unlink(paths[i]);
    return true;
  }
  if (pid == 0) {
    // Inherited pipe ends would stay open as long as the background process lives, and the other
    // side would not see the end of the pipe. If the kernel lacks close_range, the loop closes the
    // descriptors one by one.
    if (syscall(SYS_close_range, 0U, ~0U, 0U) != 0) {
      for (int fd = 0; fd < max_fd; ++fd) close(fd);
    }
    // The child exits at once and is collected by waitpid below. The grandchild is then adopted by
    // another process, so it leaves no zombie here and the server does not wait for it. _exit
    // skips exit handlers and buffered output copied from the parent.
    const pid_t grandchild = fork();
    if (grandchild != 0) _exit(0);
    for (unsigned i = 0; i < paths.size(); ++i) unlink(paths[i]);
    _exit(0);
  }
  int status;
  // A signal can interrupt the wait with EINTR, in which case the child still has to be collected.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return true;
}


//------------------------------------------------------------------------------
// Command server


bool PosixQuotaManager::ValidateCommand(const LruCommand &cmd) {
  const int32_t type = cmd.command_type;
  if (type < 0 || static_cast<uint32_t>(type) > kMaxCommandType) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "dropping quota command of unknown type %d", type);
    return false;
  }
  // A longer description would run past its slot of kMaxDescription bytes in the server's buffer.
  if (IsDescriptionType(type) && cmd.desc_length > kMaxDescription) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "dropping quota command %d with a description of %u bytes", type,
             static_cast<unsigned>(cmd.desc_length));
    return false;
  }
  // The bits hold the algorithm minus one, so kAny - 1 is the highest value that RetrieveHash can
  // turn back.
  if (IsHashType(type) &&
      cmd.GetAlgorithmBits() > static_cast<unsigned>(shash::kAny - 1)) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "dropping quota command %d with unknown hash algorithm %u", type,
             cmd.GetAlgorithmBits());
    return false;
  }
  return true;
}


// False means that the pipe ended inside the description. The server stops then, as it cannot tell
// where another command would begin.
bool PosixQuotaManager::ReadDescription(const LruCommand &cmd, char *buffer) {
  if (cmd.desc_length == 0) return true;
  const ssize_t n = SafeRead(pipe_lru_[0], buffer, cmd.desc_length);
  return n == static_cast<ssize_t>(cmd.desc_length);
}


// Applies queued commands in the order of their arrival within one transaction. The description of
// commands[i] starts at i * kMaxDescription. Pins, inserts, unpins and touches are handled here; a
// failed command does not stop the ones after it. With num 0 the transaction is empty.
void PosixQuotaManager::ProcessCommandBunch(const unsigned num,
                                            const LruCommand *commands,
                                            const char *descriptions) {
  int retval = sqlite3_exec(database_, "BEGIN", NULL, NULL, NULL);
  if (retval != SQLITE_OK) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "failed to begin transaction on cachedb, error %d", retval);
  }

  // If BEGIN failed, each statement commits by itself. The commands are applied anyway, and the
  // gauge is read again at the end.
  bool any_failed = (retval != SQLITE_OK);
  for (unsigned i = 0; i < num; ++i) {
    const shash::Any hash = commands[i].RetrieveHash();
    const std::string hash_str = hash.ToString();
    const uint64_t size = commands[i].GetSize();
    LogKelvo(kLogQuota, kLogDebug, "processing %s (%d)", hash_str.c_str(),
             commands[i].command_type);

    bool exists;
    switch (commands[i].command_type) {
      case kPin:
      case kPinRegular:
      case kInsert:
      case kInsertVolatile: {
        // Asked before the row is written, since afterwards it would exist in either case. The
        // answer decides whether the size is added to gauge_.
        exists = Contains(hash_str);
        // With a limit of 1000, a threshold of 500 and a gauge of 990, a new file of 20 bytes
        // gives 1010 and starts a cleanup down to 500 or less. Cleaning to the threshold leaves
        // room for further inserts before the next cleanup.
        if (!exists && (gauge_ + size > limit_)) {
          LogKelvo(kLogQuota, kLogDebug, "over limit, gauge %lu, file size %lu",
                   gauge_, size);
          if (!DoCleanup(cleanup_threshold_)) {
            LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
                     "could not clean up the cache before inserting %s",
                     hash_str.c_str());
          }
        }
        // The flag sets the top bit, so number 5 is stored as -9223372036854775803 and sorts ahead
        // of the non-volatile rows.
        const uint64_t seq = (commands[i].command_type == kInsertVolatile)
                                 ? (seq_++ | kVolatileFlag)
                                 : seq_++;
        sqlite3_bind_text(stmt_new_, 1, &hash_str[0], hash_str.length(),
                          SQLITE_STATIC);
        sqlite3_bind_int64(stmt_new_, 2, commands[i].GetSize());
        sqlite3_bind_int64(stmt_new_, 3, static_cast<int64_t>(seq));
        // The slot holds no terminating zero, so the length must be passed along.
        sqlite3_bind_text(stmt_new_, 4, &descriptions[i * kMaxDescription],
                          commands[i].desc_length, SQLITE_STATIC);
        sqlite3_bind_int64(
            stmt_new_, 5,
            (commands[i].command_type == kPin) ? kFileCatalog : kFileRegular);
        sqlite3_bind_int64(stmt_new_, 6,
                           ((commands[i].command_type == kPin) ||
                            (commands[i].command_type == kPinRegular))
                               ? 1
                               : 0);
        retval = sqlite3_step(stmt_new_);
        sqlite3_reset(stmt_new_);
        if ((retval != SQLITE_DONE) && (retval != SQLITE_OK)) {
          LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
                   "failed to insert %s in cachedb, error %d", hash_str.c_str(),
                   retval);
          any_failed = true;
          // Leaves the switch, not the loop, and skips the increase of gauge_ for a row that was
          // not stored.
          break;
        }
        if (!exists) gauge_ += commands[i].GetSize();
        break;
      }
      case kUnpin:
        sqlite3_bind_text(stmt_unpin_, 1, &hash_str[0], hash_str.length(),
                          SQLITE_STATIC);
        retval = sqlite3_step(stmt_unpin_);
        sqlite3_reset(stmt_unpin_);
        if ((retval != SQLITE_DONE) && (retval != SQLITE_OK)) {
          LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
                   "failed to unpin %s in cachedb, error %d", hash_str.c_str(),
                   retval);
          any_failed = true;
        }
        break;
      case kTouch:
        // The statement keeps the top bit of the old number, so a touched volatile row gets a
        // newer number but remains volatile. A hash without a row matches nothing, which SQLite
        // reports as success.
        sqlite3_bind_int64(stmt_touch_, 1, seq_++);
        sqlite3_bind_text(stmt_touch_, 2, &hash_str[0], hash_str.length(),
                          SQLITE_STATIC);
        retval = sqlite3_step(stmt_touch_);
        sqlite3_reset(stmt_touch_);
        if ((retval != SQLITE_DONE) && (retval != SQLITE_OK)) {
          LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
                   "failed to update %s in cachedb, error %d",
                   hash_str.c_str(), retval);
          any_failed = true;
        }
        break;
      default:
        // Unknown types are dropped when they are read
        assert(false);
    }
  }

  // SQLite may have ended the transaction itself (e.g. on a full disk)
  if (!sqlite3_get_autocommit(database_)) {
    retval = sqlite3_exec(database_, "COMMIT", NULL, NULL, NULL);
    // After a failed COMMIT the transaction can still be open. It is rolled back, because the next
    // BEGIN would fail inside it.
    if (retval != SQLITE_OK) {
      LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
               "failed to commit to cachedb, error %d", retval);
      any_failed = true;
      if (!sqlite3_get_autocommit(database_))
        sqlite3_exec(database_, "ROLLBACK", NULL, NULL, NULL);
    }
  }
  // gauge_ may have counted changes that were undone, so the table is asked.
  if (any_failed) ReadGauge();
}


// The server loop, run as a thread by Spawn and called directly by MainCacheManager. Some commands
// are answered as soon as they are read, some wait in the queue, and the immediate ones are
// answered after the queue has been flushed. The loop ends when less than a whole command can be
// read.
void *PosixQuotaManager::MainCommandServer(void *data) {
  PosixQuotaManager *quota_mgr = static_cast<PosixQuotaManager *>(data);

  LogKelvo(kLogQuota, kLogDebug, "starting quota manager");
  sqlite3_soft_heap_limit(quota_mgr->kSqliteMemPerThread);

  LruCommand command_buffer[kCommandBufferSize];
  // One slot of kMaxDescription bytes for each place in command_buffer, matched by index.
  char *description_buffer = new char[kCommandBufferSize * kMaxDescription];
  unsigned num_commands = 0;

  while (true) {
    // The command is read into the next free place. Raising num_commands further down is what
    // queues it; after a continue the next command overwrites it.
    LruCommand *command = &command_buffer[num_commands];
    const ssize_t n =
        SafeRead(quota_mgr->pipe_lru_[0], command, sizeof(LruCommand));
    if (n != static_cast<ssize_t>(sizeof(LruCommand))) break;

    const int32_t type = command->command_type;
    if (!quota_mgr->ValidateCommand(*command)) {
      // Keep the stream in step: skip the description that follows
      if (IsDescriptionType(type)) {
        char skip[512];
        unsigned remaining = command->desc_length;
        bool ok = true;
        // Read in blocks of at most 512 bytes: a description of 1300 bytes takes reads of 512, 512
        // and 276.
        while (remaining > 0 && ok) {
          const unsigned chunk = std::min(remaining, 512U);
          ok = SafeRead(quota_mgr->pipe_lru_[0], skip, chunk) ==
               static_cast<ssize_t>(chunk);
          remaining -= chunk;
        }
        if (!ok) break;
      }
      continue;
    }

    const uint64_t size = command->GetSize();

    // Inserts and pins come with a description
    if (IsDescriptionType(type)) {
      if (!quota_mgr->ReadDescription(
              *command, &description_buffer[kMaxDescription * num_commands])) {
        break;
      }
    }

    // Commands that are answered at once
    if (type == kSetLimit) {
      const int return_pipe = quota_mgr->BindReturnPipe(command->return_pipe);
      if (return_pipe < 0) continue;
      // Takes effect ahead of the commands still in the queue, whose inserts are then checked
      // against the new limit.
      quota_mgr->limit_ = size;
      quota_mgr->cleanup_threshold_ = size / 2;
      LogKelvo(kLogQuota, kLogDebug | kLogSyslog,
               "Quota limit set to %lu / threshold %lu", quota_mgr->limit_,
               quota_mgr->cleanup_threshold_);
      const bool success = true;
      WritePipe(return_pipe, &success, sizeof(success));
      quota_mgr->UnbindReturnPipe(return_pipe);
      continue;
    }

    if (type == kCleanupRate) {
      const int return_pipe = quota_mgr->BindReturnPipe(command->return_pipe);
      if (return_pipe < 0) continue;
      const uint64_t period_s = size;
      const uint64_t rate = quota_mgr->cleanup_recorder_.GetNoTicks(period_s);
      WritePipe(return_pipe, &rate, sizeof(rate));
      quota_mgr->UnbindReturnPipe(return_pipe);
      continue;
    }

    if (type == kReserve) {
      const int return_pipe = quota_mgr->BindReturnPipe(command->return_pipe);
      if (return_pipe < 0) continue;
      const shash::Any hash = command->RetrieveHash();
      bool success = true;
      if (quota_mgr->pinned_chunks_.find(hash) ==
          quota_mgr->pinned_chunks_.end()) {
        // With a threshold of 100 and 80 bytes pinned, 30 more make 110 and are refused, while 20
        // more make exactly 100 and are accepted. An object that is already reserved gets true
        // without being counted again.
        if ((quota_mgr->pinned_ + size) > quota_mgr->cleanup_threshold_) {
          LogKelvo(kLogQuota, kLogDebug,
                   "failed to insert %s (pinned), no space",
                   hash.ToString().c_str());
          success = false;
        } else {
          quota_mgr->pinned_chunks_[hash] = size;
          quota_mgr->pinned_ += size;
          quota_mgr->CheckHighPinWatermark();
        }
      }
      WritePipe(return_pipe, &success, sizeof(success));
      quota_mgr->UnbindReturnPipe(return_pipe);
      continue;
    }

    if (type == kRegisterBackChannel) {
      const int pipe_wronly = quota_mgr->BindReturnPipe(command->return_pipe);
      if (pipe_wronly < 0) continue;
      // In shared mode both sides have the FIFO open by now, so the name is no longer needed and
      // its number becomes free for other replies.
      quota_mgr->UnlinkReturnPipe(command->return_pipe);
      // Writing to a full pipe then fails instead of blocking, so a client that does not read its
      // channel cannot stall the server.
      Block2Nonblock(pipe_wronly);
      shash::Md5 hash;
      memcpy(hash.digest, command->digest, hash.GetDigestSize());

      quota_mgr->LockBackChannels();
      std::map<shash::Md5, int>::const_iterator iter =
          quota_mgr->back_channels_.find(hash);
      if (iter != quota_mgr->back_channels_.end()) {
        LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
                 "closing left-over back channel %s", hash.ToString().c_str());
        // The entry is overwritten below, and the descriptor in it would otherwise stay open for
        // good.
        close(iter->second);
      }
      quota_mgr->back_channels_[hash] = pipe_wronly;
      quota_mgr->UnlockBackChannels();

      const char success = 'S';
      WritePipe(pipe_wronly, &success, sizeof(success));
      LogKelvo(kLogQuota, kLogDebug, "register back channel %s on fd %d",
               hash.ToString().c_str(), pipe_wronly);
      continue;
    }

    if (type == kUnregisterBackChannel) {
      shash::Md5 hash;
      memcpy(hash.digest, command->digest, hash.GetDigestSize());

      quota_mgr->LockBackChannels();
      std::map<shash::Md5, int>::iterator iter =
          quota_mgr->back_channels_.find(hash);
      if (iter != quota_mgr->back_channels_.end()) {
        LogKelvo(kLogQuota, kLogDebug, "closing back channel %s",
                 hash.ToString().c_str());
        // This is the write end from registration, within one process too, where the client leaves
        // it to the server and closes just its read end.
        close(iter->second);
        quota_mgr->back_channels_.erase(iter);
      } else {
        LogKelvo(kLogQuota, kLogDebug | kLogSyslogWarn,
                 "did not find back channel %s", hash.ToString().c_str());
      }
      quota_mgr->UnlockBackChannels();
      continue;
    }

    if (type == kGetProtocolRevision) {
      const int return_pipe = quota_mgr->BindReturnPipe(command->return_pipe);
      if (return_pipe < 0) continue;
      WritePipe(return_pipe, &QuotaManager::kProtocolRevision,
                sizeof(QuotaManager::kProtocolRevision));
      quota_mgr->UnbindReturnPipe(return_pipe);
      continue;
    }

    if (type == kUnpin) {
      // An unpin works in two halves: the reservation is given back now, and the flag in the row
      // is cleared when the queued command is applied.
      const shash::Any hash = command->RetrieveHash();
      std::map<shash::Any, uint64_t>::iterator iter =
          quota_mgr->pinned_chunks_.find(hash);
      if (iter != quota_mgr->pinned_chunks_.end()) {
        // Subtracts what the reservation added rather than the size in the row, so the pinned
        // total returns to its earlier value.
        quota_mgr->pinned_ -= iter->second;
        quota_mgr->pinned_chunks_.erase(iter);
      }
      // A pinned object whose file is gone leaves the cache now
      if (!FileExists(quota_mgr->ObjectPath(hash))) {
        const std::string hash_str = hash.ToString();
        sqlite3_stmt *stmt_size = quota_mgr->stmt_size_;
        sqlite3_bind_text(stmt_size, 1, &hash_str[0], hash_str.length(),
                          SQLITE_STATIC);
        if (sqlite3_step(stmt_size) == SQLITE_ROW) {
          const uint64_t row_size = sqlite3_column_int64(stmt_size, 0);
          sqlite3_bind_text(quota_mgr->stmt_rm_, 1, &hash_str[0],
                            hash_str.length(), SQLITE_STATIC);
          const int retval = sqlite3_step(quota_mgr->stmt_rm_);
          if ((retval == SQLITE_DONE) || (retval == SQLITE_OK)) {
            quota_mgr->gauge_ -= row_size;
          } else {
            LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
                     "failed to delete %s (%d)", hash_str.c_str(), retval);
          }
          sqlite3_reset(quota_mgr->stmt_rm_);
        }
        sqlite3_reset(stmt_size);
      }
    }

    // Immediate commands are answered after the queued ones are applied
    const bool immediate_command =
        (type == kCleanup) || (type == kList) || (type == kListPinned) ||
        (type == kListCatalogs) || (type == kListVolatile) ||
        (type == kRemove) || (type == kStatus) || (type == kLimits) ||
        (type == kPid);
    // An immediate command is not counted, so the flush below covers the queued ones before it.
    // Its own struct stays intact at command_buffer[num_commands] and is still used for the
    // answer.
    if (!immediate_command) num_commands++;

    if ((num_commands == kCommandBufferSize) || immediate_command) {
      quota_mgr->ProcessCommandBunch(num_commands, command_buffer,
                                     description_buffer);
      if (!immediate_command) num_commands = 0;
    }

    if (immediate_command) {
      // Process cleanup, listings
      const int return_pipe = quota_mgr->BindReturnPipe(command->return_pipe);
      if (return_pipe < 0) {
        // The queue was applied above. Without the reset its commands would be applied a second
        // time.
        num_commands = 0;
        continue;
      }

      int retval;
      sqlite3_stmt *this_stmt_list = NULL;
      switch (type) {
        // Size and pin flag are read before the row is deleted. A hash without a row counts as
        // success, as there is nothing left to remove. The file itself is unlinked by the client
        // in Remove.
        case kRemove: {
          const shash::Any hash = command->RetrieveHash();
          const std::string hash_str = hash.ToString();
          LogKelvo(kLogQuota, kLogDebug, "manually removing %s",
                   hash_str.c_str());
          bool success = false;

          sqlite3_bind_text(quota_mgr->stmt_size_, 1, &hash_str[0],
                            hash_str.length(), SQLITE_STATIC);
          if ((retval = sqlite3_step(quota_mgr->stmt_size_)) == SQLITE_ROW) {
            const uint64_t row_size =
                sqlite3_column_int64(quota_mgr->stmt_size_, 0);
            const uint64_t is_pinned =
                sqlite3_column_int64(quota_mgr->stmt_size_, 1);

            sqlite3_bind_text(quota_mgr->stmt_rm_, 1, &(hash_str[0]),
                              hash_str.length(), SQLITE_STATIC);
            retval = sqlite3_step(quota_mgr->stmt_rm_);
            if ((retval == SQLITE_DONE) || (retval == SQLITE_OK)) {
              success = true;
              quota_mgr->gauge_ -= row_size;
              if (is_pinned) {
                // The pinned total holds what the reservation added
                std::map<shash::Any, uint64_t>::iterator iter =
                    quota_mgr->pinned_chunks_.find(hash);
                if (iter != quota_mgr->pinned_chunks_.end()) {
                  quota_mgr->pinned_ -= iter->second;
                  quota_mgr->pinned_chunks_.erase(iter);
                }
              }
            } else {
              LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
                       "failed to delete %s (%d)", hash_str.c_str(), retval);
            }
            sqlite3_reset(quota_mgr->stmt_rm_);
          } else {
            // File does not exist
            success = true;
          }
          sqlite3_reset(quota_mgr->stmt_size_);

          WritePipe(return_pipe, &success, sizeof(success));
          break;
        }
        case kCleanup: {
          const int32_t cleanup_result = quota_mgr->DoCleanup(size) ? 1 : 0;
          WritePipe(return_pipe, &cleanup_result, sizeof(cleanup_result));
          break;
        }
        case kList:
          // Each label sets the statement if none is set yet, so the label that was entered
          // decides. kListPinned picks stmt_list_pinned_, and the two checks it falls through to
          // change nothing.
          if (!this_stmt_list) this_stmt_list = quota_mgr->stmt_list_;
          // fall through
        case kListPinned:
          if (!this_stmt_list) this_stmt_list = quota_mgr->stmt_list_pinned_;
          // fall through
        case kListCatalogs:
          if (!this_stmt_list) this_stmt_list = quota_mgr->stmt_list_catalogs_;
          // fall through
        case kListVolatile: {
          if (!this_stmt_list) this_stmt_list = quota_mgr->stmt_list_volatile_;

          // Pipe back the list, one by one
          std::string path;
          while (sqlite3_step(this_stmt_list) == SQLITE_ROW) {
            const char *text = reinterpret_cast<const char *>(
                sqlite3_column_text(this_stmt_list, 0));
            path = text ? std::string(text,
                                      sqlite3_column_bytes(this_stmt_list, 0))
                        : "(NULL)";
            // The length goes first, as DoList expects it. An empty path sends a 0 and no bytes.
            const int length = path.length();
            WritePipe(return_pipe, &length, sizeof(length));
            if (length > 0) WritePipe(return_pipe, &path[0], length);
          }
          sqlite3_reset(this_stmt_list);
          const int terminate = -1;
          WritePipe(return_pipe, &terminate, sizeof(terminate));
          break;
        }
        case kStatus:
          // Gauge first, then pinned total: AskPair hands the two values on in this order.
          WritePipe(return_pipe, &quota_mgr->gauge_, sizeof(quota_mgr->gauge_));
          WritePipe(return_pipe, &quota_mgr->pinned_,
                    sizeof(quota_mgr->pinned_));
          break;
        case kLimits:
          WritePipe(return_pipe, &quota_mgr->limit_, sizeof(quota_mgr->limit_));
          WritePipe(return_pipe, &quota_mgr->cleanup_threshold_,
                    sizeof(quota_mgr->cleanup_threshold_));
          break;
        case kPid: {
          const pid_t pid = getpid();
          WritePipe(return_pipe, &pid, sizeof(pid));
          break;
        }
        default:
          PANIC(kLogKelvo, kLogSyslogErr, "unknown quota command %d", type);
      }
      quota_mgr->UnbindReturnPipe(return_pipe);
      num_commands = 0;
    }
  }

  LogKelvo(kLogQuota, kLogDebug, "stopping cache manager (%d)", errno);
  close(quota_mgr->pipe_lru_[0]);
  // Commands still in the queue would be lost otherwise. The database must therefore stay open
  // until this function returns.
  quota_mgr->ProcessCommandBunch(num_commands, command_buffer,
                                 description_buffer);

  // Unpinned files become the most recently used ones
  for (std::map<shash::Any, uint64_t>::const_iterator
           i = quota_mgr->pinned_chunks_.begin(),
           iend = quota_mgr->pinned_chunks_.end();
       i != iend; ++i) {
    // Pinned objects carry the sequence number of their last insert or touch. A new one keeps them
    // from being the first to be evicted after the next start, when the pins are cleared. The
    // first place in the buffer is free again, as the queue has been applied.
    command_buffer[0].command_type = kTouch;
    command_buffer[0].size = 0;
    command_buffer[0].desc_length = 0;
    command_buffer[0].StoreHash(i->first);
    quota_mgr->ProcessCommandBunch(1, command_buffer, description_buffer);
  }

  delete[] description_buffer;
  return NULL;
}


//------------------------------------------------------------------------------
// Shared cache-manager process


PosixQuotaManager *PosixQuotaManager::CreateShared(
    const std::string &exe_path, const std::string &cache_workspace,
    const uint64_t limit, const uint64_t cleanup_threshold, bool foreground) {
  // Connects to a running cache manager or starts one, all while holding lock_cachemgr, which is
  // released on each way out. The returned object is a pure client: it opens no database, and
  // pipe_lru_[1] is the write end of the manager's FIFO. NULL is returned on failure.
  std::string cache_dir;
  std::string workspace_dir;
  ParseDirectories(cache_workspace, &cache_dir, &workspace_dir);

  // Only one client connects or starts a cache manager at a time
  const int fd_lockfile = LockFile(workspace_dir + "/lock_cachemgr");
  if (fd_lockfile < 0) {
    LogKelvo(kLogQuota, kLogDebug, "could not open lock file %s (%d)",
             (workspace_dir + "/lock_cachemgr").c_str(), errno);
    return NULL;
  }

  PosixQuotaManager *quota_mgr =
      new PosixQuotaManager(limit, cleanup_threshold, cache_workspace);
  quota_mgr->shared_ = true;
  quota_mgr->spawned_ = true;

  // Try to connect to pipe
  const std::string fifo_path = workspace_dir + "/cachemgr";
  LogKelvo(kLogQuota, kLogDebug, "trying to connect to existing pipe");
  // A non-blocking open for writing succeeds if some process has the FIFO open for reading, so
  // success shows that a manager is listening. Without a reader the error is ENXIO.
  quota_mgr->pipe_lru_[1] = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK);
  if (quota_mgr->pipe_lru_[1] >= 0) {
    const int fd_lockfile_rw =
        open((workspace_dir + "/lock_cachemgr").c_str(), O_RDWR, 0600);
    unsigned lockfile_magicnumber = 0;
    // The file holds the magic number followed by the pid, as written further down when a manager
    // is started. From an empty file both reads return 0 bytes, and the pid is then requested
    // through the pipe.
    const ssize_t result_mn =
        (fd_lockfile_rw < 0)
            ? -1
            : SafeRead(fd_lockfile_rw, &lockfile_magicnumber,
                       sizeof(lockfile_magicnumber));
    pid_t pid = 0;
    const ssize_t result =
        (fd_lockfile_rw < 0) ? -1
                             : SafeRead(fd_lockfile_rw, &pid, sizeof(pid));
    if (fd_lockfile_rw >= 0) close(fd_lockfile_rw);

    LogKelvo(kLogQuota, kLogDebug, "connected to existing cache manager pipe");
    if ((result_mn == sizeof(lockfile_magicnumber)) &&
        (lockfile_magicnumber == kLockFileMagicNumber) &&
        (result == sizeof(pid))) {
      quota_mgr->cachemgr_pid_ = pid;
    } else if (result == 0) {
      quota_mgr->cachemgr_pid_ = 0;
      Nonblock2Block(quota_mgr->pipe_lru_[1]);
      quota_mgr->cachemgr_pid_ = quota_mgr->GetPid();
    } else {
      LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
               "could not read cache manager pid from lockfile");
      UnlockFile(fd_lockfile);
      close(quota_mgr->pipe_lru_[1]);
      quota_mgr->pipe_lru_[1] = -1;
      delete quota_mgr;
      return NULL;
    }
    quota_mgr->initialized_ = true;
    Nonblock2Block(quota_mgr->pipe_lru_[1]);
    UnlockFile(fd_lockfile);
    // The limits of the running manager apply and replace the ones passed to this call.
    quota_mgr->GetLimits(&quota_mgr->limit_, &quota_mgr->cleanup_threshold_);
    LogKelvo(kLogQuota, kLogDebug, "received limit %lu, threshold %lu",
             quota_mgr->limit_, quota_mgr->cleanup_threshold_);
    // The manager creates this file at start-up. Without it the revision is not requested, since
    // an answer could not be expected.
    if (FileExists(workspace_dir + "/cachemgr.protocol")) {
      quota_mgr->protocol_revision_ = quota_mgr->GetProtocolRevision();
      LogKelvo(kLogQuota, kLogDebug, "connected protocol revision %u",
               quota_mgr->protocol_revision_);
    } else {
      LogKelvo(kLogQuota, kLogDebug, "connected to ancient cache manager");
    }
    return quota_mgr;
  }
  // Kept because the calls below may change errno.
  const int connect_error = errno;

  // Lock file: let existing cache manager finish first
  const int fd_lockfile_fifo = LockFile(workspace_dir + "/lock_cachemgr.fifo");
  if (fd_lockfile_fifo < 0) {
    LogKelvo(kLogQuota, kLogDebug, "could not open lock file %s (%d)",
             (workspace_dir + "/lock_cachemgr.fifo").c_str(), errno);
    UnlockFile(fd_lockfile);
    delete quota_mgr;
    return NULL;
  }
  // Taken just to wait: a manager that is shutting down holds this lock until its database is
  // closed and its FIFO removed. It is released at once because the new manager takes it itself.
  UnlockFile(fd_lockfile_fifo);

  if (connect_error == ENXIO) {
    LogKelvo(kLogQuota, kLogDebug, "left-over FIFO found, unlinking");
    unlink(fifo_path.c_str());
  }

  // Creating a new FIFO for the cache manager (to bind later)
  int retval = mkfifo(fifo_path.c_str(), 0600);
  if (retval != 0) {
    LogKelvo(kLogQuota, kLogDebug, "failed to create cache manager FIFO (%d)",
             errno);
    UnlockFile(fd_lockfile);
    delete quota_mgr;
    return NULL;
  }

  // Create new cache manager
  int pipe_boot[2];
  int pipe_handshake[2];
  // The two pipes put the start-up in order. Through pipe_boot the new process reports that it has
  // opened the FIFO for reading; through pipe_handshake this side reports that it is connected.
  MakePipe(pipe_boot);
  MakePipe(pipe_handshake);

  // The order is fixed by MainCacheManager, which reads the workspace as argv[2], the numbers as
  // argv[3] to argv[9] and the log file as argv[10].
  std::vector<std::string> command_line;
  command_line.push_back(exe_path);
  command_line.push_back("__cachemgr__");
  command_line.push_back(cache_workspace);
  command_line.push_back(StringifyInt(pipe_boot[1]));
  command_line.push_back(StringifyInt(pipe_handshake[0]));
  command_line.push_back(StringifyInt(limit));
  command_line.push_back(StringifyInt(cleanup_threshold));
  // do not daemonize this process, the caller detaches it
  command_line.push_back(StringifyInt(1));
  command_line.push_back(StringifyInt(GetLogSyslogLevel()));
  command_line.push_back(StringifyInt(GetLogSyslogFacility()));
  command_line.push_back(":" + GetLogMicroSyslog());

  std::set<int> preserve_filedes;
  preserve_filedes.insert(0);
  preserve_filedes.insert(1);
  preserve_filedes.insert(2);
  preserve_filedes.insert(pipe_boot[1]);
  preserve_filedes.insert(pipe_handshake[0]);

  pid_t new_cachemgr_pid;
  if (foreground) {
    retval = ManagedExec(command_line, preserve_filedes, std::map<int, int>(),
                         false, false, true, &new_cachemgr_pid);
  } else {
    retval = ExecAsDaemon(command_line, preserve_filedes, &new_cachemgr_pid);
  }
  if (!retval) {
    UnlockFile(fd_lockfile);
    ClosePipe(pipe_boot);
    ClosePipe(pipe_handshake);
    delete quota_mgr;
    LogKelvo(kLogQuota, kLogDebug, "failed to start cache manager");
    return NULL;
  }
  // Lets ManagedReadHalfPipe notice when the manager is gone while a reply is awaited.
  quota_mgr->cachemgr_pid_ = new_cachemgr_pid;

  // Remember the pid of the cache manager in the lock file
  const int fd_lockfile_rw = open((workspace_dir + "/lock_cachemgr").c_str(),
                                  O_RDWR | O_TRUNC, 0600);
  const unsigned magic_number = kLockFileMagicNumber;
  const bool result_mn =
      SafeWrite(fd_lockfile_rw, &magic_number, sizeof(magic_number));
  const bool result =
      SafeWrite(fd_lockfile_rw, &new_cachemgr_pid, sizeof(new_cachemgr_pid));
  if (!result || !result_mn) {
    PANIC(kLogQuota, kLogSyslogErr,
          "could not write cache manager pid to lockfile");
  }
  close(fd_lockfile_rw);

  // Wait for cache manager to be ready
  close(pipe_boot[1]);
  close(pipe_handshake[0]);
  char buf;
  // Returns 0 if the manager ends before it is ready. This works because the write end held here
  // was closed first; otherwise the read would wait forever.
  if (read(pipe_boot[0], &buf, 1) != 1) {
    UnlockFile(fd_lockfile);
    close(pipe_boot[0]);
    close(pipe_handshake[1]);
    delete quota_mgr;
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "cache manager did not start");
    return NULL;
  }
  close(pipe_boot[0]);

  // Connect write end
  quota_mgr->pipe_lru_[1] = open(fifo_path.c_str(), O_WRONLY | O_NONBLOCK);
  // The manager sent its byte after opening the FIFO for reading, so the non-blocking open finds a
  // reader.
  if (quota_mgr->pipe_lru_[1] < 0) {
    LogKelvo(kLogQuota, kLogDebug,
             "failed to connect to newly created FIFO (%d)", errno);
    close(pipe_handshake[1]);
    UnlockFile(fd_lockfile);
    delete quota_mgr;
    return NULL;
  }

  // Finalize handshake
  buf = 'C';
  // Must follow the connection to the FIFO: on this byte the manager begins to read commands, and
  // without a writer it would see the end of the pipe at once and stop.
  if (write(pipe_handshake[1], &buf, 1) != 1) {
    UnlockFile(fd_lockfile);
    close(pipe_handshake[1]);
    close(quota_mgr->pipe_lru_[1]);
    quota_mgr->pipe_lru_[1] = -1;
    LogKelvo(kLogQuota, kLogDebug, "could not finalize handshake");
    delete quota_mgr;
    return NULL;
  }
  close(pipe_handshake[1]);

  Nonblock2Block(quota_mgr->pipe_lru_[1]);
  LogKelvo(kLogQuota, kLogDebug, "connected to a new cache manager");
  quota_mgr->protocol_revision_ = kProtocolRevision;

  UnlockFile(fd_lockfile);

  // From here on the destructor closes the FIFO; the failure paths above do it by hand. GetLimits
  // then fetches the values the manager really uses.
  quota_mgr->initialized_ = true;
  quota_mgr->GetLimits(&quota_mgr->limit_, &quota_mgr->cleanup_threshold_);
  LogKelvo(kLogQuota, kLogDebug, "received limit %lu, threshold %lu",
           quota_mgr->limit_, quota_mgr->cleanup_threshold_);
  return quota_mgr;
}


// Main function of the process that CreateShared starts. It returns 0 after an orderly end and 1
// otherwise. initialized_ of shared_manager stays false, so the destructor releases nothing and
// each way out has to close the database itself.
int PosixQuotaManager::MainCacheManager(int argc, char **argv) {
  if (argc < 11) return 1;
  // Whole numbers only; the two descriptors are not negative
  uint64_t numbers[7];
  for (int i = 3; i <= 9; ++i) {
    std::string arg = argv[i];
    // An all-ones limit printed as a signed number arrives as "-1". The sign is cut off, "1"
    // passes the digit check, and the negated value becomes 18446744073709551615 again. Arguments
    // 3 and 4 are descriptors and may not be negative.
    const bool negative = !arg.empty() && arg[0] == '-';
    if (negative) {
      if (i <= 4) return 1;
      arg = arg.substr(1);
    }
    if (arg.empty() || arg.find_first_not_of("0123456789") != std::string::npos)
      return 1;
    numbers[i - 3] = negative ? static_cast<uint64_t>(-String2Int64(arg))
                              : String2Uint64(arg);
  }

  LogKelvo(kLogQuota, kLogDebug, "starting quota manager");
  int retval;

  PosixQuotaManager shared_manager(0, 0, "");
  shared_manager.shared_ = true;
  shared_manager.spawned_ = true;
  shared_manager.pinned_ = 0;

  // Process command line arguments
  ParseDirectories(std::string(argv[2]), &shared_manager.cache_dir_,
                   &shared_manager.workspace_dir_);
  const int pipe_boot = static_cast<int>(numbers[0]);
  const int pipe_handshake = static_cast<int>(numbers[1]);
  shared_manager.limit_ = numbers[2];
  shared_manager.cleanup_threshold_ = numbers[3];
  const int foreground = static_cast<int>(numbers[4]);
  const int syslog_level = static_cast<int>(numbers[5]);
  const int syslog_facility = static_cast<int>(numbers[6]);
  // The argument starts with a colon, so the file name ends up at index 1 behind an empty first
  // part. A lone colon leaves that part empty, and no log file is set.
  const std::vector<std::string> logfiles = SplitString(argv[10], ':');

  SetLogSyslogLevel(syslog_level);
  SetLogSyslogFacility(syslog_facility);
  if ((logfiles.size() > 1) && !logfiles[1].empty())
    SetLogMicroSyslog(logfiles[1]);

  if (!foreground) Daemonize();

  Watchdog *watchdog = Watchdog::Create(NULL);
  assert(watchdog != NULL);
  watchdog->Spawn("./stacktrace.cachemgr");

    // Held until the work is done. CreateShared waits on the same lock before it replaces the
    // FIFO.
    const int fd_lockfile_fifo =
      LockFile(shared_manager.workspace_dir_ + "/lock_cachemgr.fifo");
  if (fd_lockfile_fifo < 0) {
    LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
             "could not open lock file %s (%d)",
             (shared_manager.workspace_dir_ + "/lock_cachemgr.fifo").c_str(),
             errno);
    delete watchdog;
    return 1;
  }
  const std::string crash_guard = shared_manager.cache_dir_ +
                                  "/cachemgr.running";
  // The guard file is removed after the database was closed in order. Finding it at start means
  // that an earlier run did not get that far, so the table may not match the files and is built
  // anew.
  const bool rebuild = FileExists(crash_guard);
  retval = open(crash_guard.c_str(), O_RDONLY | O_CREAT, 0600);
  if (retval < 0) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "failed to create shared cache manager crash guard");
    UnlockFile(fd_lockfile_fifo);
    delete watchdog;
    return 1;
  }
  close(retval);

  // Redirect SQlite temp directory to workspace (global variable)
  const unsigned length = shared_manager.workspace_dir_.length();
  // SQLite requires memory from sqlite3_malloc for this variable, and it has to be set before a
  // connection is opened. The extra byte holds the terminating zero.
  char *temp_directory = static_cast<char *>(sqlite3_malloc(length + 1));
  snprintf(temp_directory, length + 1, "%s",
           shared_manager.workspace_dir_.c_str());
  sqlite3_temp_directory = temp_directory;

  // Cleanup leftover named pipes
  shared_manager.CleanupPipes();

  const std::string fifo_path = shared_manager.workspace_dir_ + "/cachemgr";
  const std::string protocol_path =
      shared_manager.workspace_dir_ + "/cachemgr.protocol";
  // Declared ahead of the jumps to fail, because a goto must not skip an initialization.
  int fd_protocol = -1;
  if (!shared_manager.InitDatabase(rebuild)) {
    UnlockFile(fd_lockfile_fifo);
    goto fail;
  }
  shared_manager.CheckFreeSpace();

  // Save protocol revision to file
  fd_protocol = open(protocol_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd_protocol < 0) {
    LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
             "failed to open protocol revision file (%d)", errno);
    shared_manager.CloseDatabase();
    UnlockFile(fd_lockfile_fifo);
    goto fail;
  } else {
    // Written before the FIFO is opened for reading, so a client that is able to connect finds the
    // file in place.
    const std::string revision = StringifyInt(kProtocolRevision);
    const int written = write(fd_protocol, revision.data(), revision.length());
    close(fd_protocol);
    if ((written < 0) || static_cast<unsigned>(written) != revision.length()) {
      LogKelvo(kLogKelvo, kLogDebug | kLogSyslogErr,
               "failed to write protocol revision (%d)", errno);
      shared_manager.CloseDatabase();
      UnlockFile(fd_lockfile_fifo);
      goto fail;
    }
  }

  // There is no writer yet. A blocking open would wait for the starting client, which is itself
  // waiting for the byte on pipe_boot.
  shared_manager.pipe_lru_[0] = open(fifo_path.c_str(), O_RDONLY | O_NONBLOCK);
  if (shared_manager.pipe_lru_[0] < 0) {
    LogKelvo(kLogQuota, kLogDebug, "failed to listen on FIFO %s (%d)",
             fifo_path.c_str(), errno);
    shared_manager.CloseDatabase();
    UnlockFile(fd_lockfile_fifo);
    goto fail;
  }
  Nonblock2Block(shared_manager.pipe_lru_[0]);
  LogKelvo(kLogQuota, kLogDebug, "shared cache manager listening");

  {
    char buf = 'C';
    WritePipe(pipe_boot, &buf, 1);
    close(pipe_boot);

    // Waits until the starting client has the FIFO open for writing. Without a writer the first
    // read in MainCommandServer would return the end of the pipe and the manager would stop
    // immediately.
    const ssize_t nread = SafeRead(pipe_handshake, &buf, 1);
    close(pipe_handshake);
    if (nread != 1) {
      // The starter is gone before connecting
      LogKelvo(kLogQuota, kLogDebug | kLogSyslogErr,
               "cache manager handshake failed");
      close(shared_manager.pipe_lru_[0]);
      unlink(fifo_path.c_str());
      unlink(protocol_path.c_str());
      shared_manager.CloseDatabase();
      unlink(crash_guard.c_str());
      UnlockFile(fd_lockfile_fifo);
      goto fail;
    }
    LogKelvo(kLogQuota, kLogDebug, "shared cache manager handshake done");
  }

  // Ensure that broken pipes from clients do not kill the cache manager
  signal(SIGPIPE, SIG_IGN);
  // Don't let Ctrl-C ungracefully kill interactive session
  signal(SIGINT, SIG_IGN);

  // Returns once the last client has closed its end of the FIFO, since a read then reports the end
  // of the pipe.
  MainCommandServer(&shared_manager);
  // The FIFO name goes first, so that no new client connects. The guard is removed after the
  // database is closed, and the lock comes last because a starting client waits on it before
  // creating a new FIFO.
  unlink(fifo_path.c_str());
  unlink(protocol_path.c_str());
  shared_manager.CloseDatabase();
  unlink(crash_guard.c_str());
  UnlockFile(fd_lockfile_fifo);

  if (sqlite3_temp_directory) {
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = NULL;
  }
  delete watchdog;
  return 0;

fail:
  // The database is closed on each path that leads here, so SQLite no longer uses the directory
  // name.
  if (sqlite3_temp_directory) {
    sqlite3_free(sqlite3_temp_directory);
    sqlite3_temp_directory = NULL;
  }
  delete watchdog;
  return 1;
}
