#ifndef KELVO_QUOTA_POSIX_H_
#define KELVO_QUOTA_POSIX_H_

#include <pthread.h>
#include <stdint.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "gtest/gtest_prod.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/quota.h"
#include "kelvo/statistics.h"

struct sqlite3;
struct sqlite3_stmt;

// Keeps the LRU order, sizes and pins of the objects of a POSIX cache in an
// SQLite database in the cache directory.  Every change goes through one
// command server that reads fixed-size records from a pipe: a thread of
// this process (Create + Spawn) or a cache-manager process shared by all
// clients of the cache directory (CreateShared).
class PosixQuotaManager : public QuotaManager {
  FRIEND_TEST(T_QuotaManager, BindReturnPipe);
  FRIEND_TEST(T_QuotaManager, Cleanup);
  FRIEND_TEST(T_QuotaManager, Contains);
  FRIEND_TEST(T_QuotaManager, InitDatabase);
  FRIEND_TEST(T_QuotaManager, MakeReturnPipe);
  FRIEND_TEST(T_QuotaManager, RefusedCommands);
  friend class T_QuotaManager;

 public:
  static PosixQuotaManager *Create(const std::string &cache_workspace,
                                   const uint64_t limit,
                                   const uint64_t cleanup_threshold,
                                   const bool rebuild_database);
  static PosixQuotaManager *CreateShared(const std::string &exe_path,
                                         const std::string &cache_workspace,
                                         const uint64_t limit,
                                         const uint64_t cleanup_threshold,
                                         bool foreground);
  // Main function of the shared cache-manager process.
  static int MainCacheManager(int argc, char **argv);
  // The cache workspace argument of Create and CreateShared (and of the
  // shared process): both directories joined by ":", or one of them if they
  // are the same. False if a directory holds ":" itself, which the split
  // would take apart at the wrong place.
  static bool MakeCacheWorkspace(const std::string &cache_dir,
                                 const std::string &workspace_dir,
                                 std::string *cache_workspace);

  virtual ~PosixQuotaManager();
  virtual bool HasCapability(Capabilities capability);

  virtual void Insert(const shash::Any &any_hash, const uint64_t size,
                      const std::string &description);
  virtual void InsertVolatile(const shash::Any &any_hash, const uint64_t size,
                              const std::string &description);
  virtual bool Pin(const shash::Any &hash, const uint64_t size,
                   const std::string &description, const bool is_catalog);
  virtual void Unpin(const shash::Any &hash);
  virtual void Touch(const shash::Any &hash);
  virtual void Remove(const shash::Any &file);
  virtual bool Cleanup(const uint64_t leave_size);

  virtual std::vector<std::string> List();
  virtual std::vector<std::string> ListPinned();
  virtual std::vector<std::string> ListCatalogs();
  virtual std::vector<std::string> ListVolatile();
  virtual uint64_t GetMaxFileSize();
  virtual uint64_t GetCapacity();
  virtual uint64_t GetSize();
  virtual uint64_t GetSizePinned();
  virtual bool SetLimit(uint64_t size);
  virtual uint64_t GetCleanupRate(uint64_t period_s);

  virtual void Spawn();
  virtual pid_t GetPid();
  virtual uint32_t GetProtocolRevision();

  virtual void RegisterBackChannel(int back_channel[2],
                                   const std::string &channel_id);
  virtual void UnregisterBackChannel(int back_channel[2],
                                     const std::string &channel_id);

 private:
  struct EvictCandidate {
    EvictCandidate() : size(0), acseq(0) {}
    EvictCandidate(const shash::Any &h, const uint64_t s, const uint64_t a)
        : size(s), acseq(a), hash(h) {}
    uint64_t size;
    uint64_t acseq;
    shash::Any hash;
  };

  enum FileTypes {
    kFileRegular = 0,
    kFileCatalog,
  };

  enum CommandType : int32_t {
    kTouch = 0,
    kInsert,
    kReserve,
    kPin,
    kUnpin,
    kRemove,
    kCleanup,
    kList,
    kListPinned,
    kListCatalogs,
    kStatus,
    kLimits,
    kPid,
    kPinRegular,
    kRegisterBackChannel,
    kUnregisterBackChannel,
    kGetProtocolRevision,
    kInsertVolatile,
    kListVolatile,
    kCleanupRate,
    kSetLimit,
  };

  // The command record, exchanged as raw memory between processes of the
  // same build.  The top three bits of size carry the hash algorithm - 1.
  struct LruCommand {
    CommandType command_type;
    uint64_t size;
    int return_pipe;
    unsigned char digest[shash::kMaxDigestSize];
    uint16_t desc_length;

    LruCommand()
        : command_type(static_cast<CommandType>(0)),
          size(0),
          return_pipe(-1),
          desc_length(0) {
      memset(digest, 0, shash::kMaxDigestSize);
    }
    // False (and nothing stored) for an algorithm the record can't carry.
    bool StoreHash(const shash::Any &hash);
    shash::Any RetrieveHash() const;
    uint64_t GetSize() const { return size & kSizeMask; }
    unsigned GetAlgorithmBits() const {
      return static_cast<unsigned>(size >> kAlgorithmShift);
    }
  };

  static const uint32_t kLockFileMagicNumber = 142857;
  static const unsigned kSqliteMemPerThread = 2 * 1024 * 1024;
  static const unsigned kCommandBufferSize = 32;
  static const unsigned kEvictBatchSize = 1000;
  static const unsigned kMaxDescription = 512 - sizeof(LruCommand);
  static const unsigned kHighPinWatermark = 75;
  static const uint64_t kVolatileFlag = 1ULL << 63;
  static const unsigned kAlgorithmShift = 61;
  static const uint64_t kSizeMask = (1ULL << kAlgorithmShift) - 1;
  static const unsigned kMaxCommandType = kSetLimit;

  PosixQuotaManager(const uint64_t limit, const uint64_t cleanup_threshold,
                    const std::string &cache_workspace);

  static void ParseDirectories(const std::string cache_workspace,
                               std::string *cache_dir,
                               std::string *workspace_dir);
  static void *MainCommandServer(void *data);

  bool InitDatabase(const bool rebuild_database);
  bool RebuildDatabase();
  void CloseDatabase();
  bool Contains(const std::string &hash_str);
  bool DoCleanup(const uint64_t leave_size);
  bool EmptyTrash(const std::vector<std::string> &trash);
  void CheckHighPinWatermark();
  void CheckFreeSpace();
  bool ReadGauge();

  void MakeReturnPipe(int pipe[2]);
  int BindReturnPipe(int pipe_wronly);
  void UnbindReturnPipe(int pipe_wronly);
  void UnlinkReturnPipe(int pipe_wronly);
  void CloseReturnPipe(int pipe[2]);
  void CleanupPipes();
  void ManagedReadHalfPipe(int fd, void *buf, size_t nbyte);

  bool ValidateCommand(const LruCommand &cmd);
  bool ReadDescription(const LruCommand &cmd, char *buffer);
  void ProcessCommandBunch(const unsigned num, const LruCommand *commands,
                           const char *descriptions);
  bool DoPinInsert(const shash::Any &hash, const uint64_t size,
                   const std::string &description, const bool is_catalog);
  void DoInsert(const shash::Any &hash, const uint64_t size,
                const std::string &description, const CommandType command_type);
  std::vector<std::string> DoList(const CommandType list_command);
  void GetSharedStatus(uint64_t *gauge, uint64_t *pinned);
  bool SetSharedLimit(uint64_t limit);
  void GetLimits(uint64_t *limit, uint64_t *cleanup_threshold);
  void SendCommand(const LruCommand &cmd);
  // Sends cmd with a fresh reply pipe and reads nbyte of answer
  void Ask(LruCommand *cmd, void *reply, size_t nbyte);
  void AskPair(const CommandType type, uint64_t *first, uint64_t *second);
  std::string ObjectPath(const shash::Any &hash) const;

  bool shared_;
  bool spawned_;
  uint64_t limit_;
  uint64_t cleanup_threshold_;
  uint64_t gauge_;
  uint64_t pinned_;
  uint64_t seq_;
  std::string cache_dir_;
  std::string workspace_dir_;
  std::map<shash::Any, uint64_t> pinned_chunks_;
  int pipe_lru_[2];
  pthread_t thread_lru_;
  int fd_lock_cachedb_;
  bool async_delete_;
  pid_t cachemgr_pid_;
  perf::MultiRecorder cleanup_recorder_;

  sqlite3 *database_;
  sqlite3_stmt *stmt_touch_;
  sqlite3_stmt *stmt_unpin_;
  sqlite3_stmt *stmt_block_;
  sqlite3_stmt *stmt_unblock_;
  sqlite3_stmt *stmt_new_;
  sqlite3_stmt *stmt_lru_;
  sqlite3_stmt *stmt_size_;
  sqlite3_stmt *stmt_rm_;
  sqlite3_stmt *stmt_rm_batch_;
  sqlite3_stmt *stmt_list_;
  sqlite3_stmt *stmt_list_pinned_;
  sqlite3_stmt *stmt_list_catalogs_;
  sqlite3_stmt *stmt_list_volatile_;

  bool initialized_;
};

#endif  // KELVO_QUOTA_POSIX_H_
