/*
 * Tests PosixQuotaManager, which keeps track of a size-limited cache directory in a SQLite
 * database, against real directories. The fixture offers one manager that is spawned and one that
 * is not, plus 50002 distinct hashes. Commands go into a pipe, and calls such as List() or
 * GetSize() bring back answers, so many tests use them to see the effect of earlier commands. Some
 * tests go around the public interface with raw records and direct SQL, or run the manager as a
 * separate process. TearDown() checks that no FIFO and no file descriptor is left over.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kelvo/cache_posix.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/fs_traversal.h"
#include "kelvo/prng.h"
#include "kelvo/quota.h"
#include "kelvo/quota_posix.h"
#include "kelvo/util/algorithm.h"
#include "kelvo/util/file_lock.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/testutil.h"
#include "test/common/wait.h"

using namespace std;  // NOLINT

class CountPipeHelper {
 public:
  CountPipeHelper() : num_pipes_(0) {}
  void EncounterPipe(const string & /* parent_path */,
                     const string & /* name */) {
    num_pipes_++;
  }
  unsigned num_pipes() const { return num_pipes_; }

 private:
  unsigned num_pipes_;
};


class T_QuotaManager : public ::testing::Test {
 public:
  // NULL lets TearDown() delete both pointers even if an assertion ends SetUp() early.
  T_QuotaManager() : quota_mgr_(NULL), quota_mgr_not_spawned_(NULL) {}

 protected:
  virtual void SetUp() {
    // Taken before anything is opened; TearDown() compares the number again after everything is
    // closed.
    used_fds_ = GetNoUsedFds();
    // With the default action, a write to a back channel whose reader is gone would end the whole
    // test program.
    sigpipe_save_ = signal(SIGPIPE, SIG_IGN);

    tmp_path_ = CreateTempDir("./kelvo_ut_quota_manager");
    MkdirDeep(tmp_path_ + "/not_spawned", 0700);
    // Only the traces that Create() leaves in the directory matter, so the object is deleted at
    // once. RebuildDatabase shows that a bare directory is refused.
    delete PosixCacheManager::Create(tmp_path_, false, PosixCacheManager::kRenameNormal, true);
    delete PosixCacheManager::Create(tmp_path_ + "/not_spawned", false,
                                     PosixCacheManager::kRenameNormal, true);
    limit_ = 10 * 1024 * 1024;
    threshold_ = 5 * 1024 * 1024;
    quota_mgr_ = PosixQuotaManager::Create(tmp_path_, limit_, threshold_, false);
    ASSERT_TRUE(quota_mgr_ != NULL);
    quota_mgr_->Spawn();
    quota_mgr_not_spawned_ = PosixQuotaManager::Create(
        tmp_path_ + "/not_spawned", limit_, threshold_, false);
    ASSERT_TRUE(quota_mgr_not_spawned_ != NULL);

    // Number i sits in the first two digest bytes, so hashes_[0] is the null hash and all 50002
    // differ, as two bytes hold up to 65536 values.
    for (unsigned i = 0; i < 50002; ++i) {
      hashes_.push_back(shash::Any(shash::kSha1));
      EncodeInHash(i, &hashes_[i]);
    }
    prng_.InitLocaltime();
  }

  // Both managers go first, since their descriptors and FIFOs must be gone before the counts. A
  // test that deletes quota_mgr_ itself therefore has to set it to NULL or to a new manager.
  virtual void TearDown() {
    delete quota_mgr_not_spawned_;
    delete quota_mgr_;
    signal(SIGPIPE, sigpipe_save_);

    CountPipeHelper counter;
    FileSystemTraversal<CountPipeHelper> traverse(&counter, "", false);
    traverse.fn_new_fifo = &CountPipeHelper::EncounterPipe;
    traverse.Recurse(tmp_path_);
    EXPECT_EQ(0U, counter.num_pipes());

    if (!tmp_path_.empty()) RemoveTree(tmp_path_);
    EXPECT_EQ(used_fds_, GetNoUsedFds());
  }

  // Stores the low 16 bits with the high byte first: 50001 is 0xc351 and gives 0xc3 and 0x51. The
  // other digest bytes keep their values.
  void EncodeInHash(const int32_t value, shash::Any *hash) {
    hash->digest[0] = (value >> 8) & 0xff;
    hash->digest[1] = value & 0xff;
  }

  int32_t DecodeFromHash(const shash::Any &hash) {
    return hash.digest[0] * 256 + hash.digest[1];
  }

  // Pads to ten digits so that sorting as text equals sorting as numbers: 42 becomes 0000000042.
  // The largest uint32_t has ten digits, so nothing is too long.
  string StringifyIntLeadingZeros(const uint32_t value) {
    string result = StringifyInt(value);
    if (result.length() < 10) result = string(10 - result.length(), '0') + result;
    return result;
  }

  string PrintStringVector(const vector<string> &lines) {
    string result;
    for (unsigned i = 0; i < lines.size(); ++i) result += lines[i] + "\n";
    return result;
  }

  static string CacheDir(PosixQuotaManager *mgr) { return mgr->cache_dir_; }
  static string WorkspaceDir(PosixQuotaManager *mgr) {
    return mgr->workspace_dir_;
  }

  string SortedList(PosixQuotaManager *mgr) {
    vector<string> content = mgr->List();
    sort(content.begin(), content.end());
    return PrintStringVector(content);
  }

  // Access to the manager's internals for the fault tests below
  static void WriteRawCommand(PosixQuotaManager *mgr, const int32_t type,
                              const uint64_t size, const uint16_t desc_length,
                              const string &description) {
    // Takes type, size and desc_length unchecked, so a test can send records that are invalid on
    // purpose.
    PosixQuotaManager::LruCommand cmd;
    cmd.command_type = static_cast<PosixQuotaManager::CommandType>(type);
    cmd.size = size;
    cmd.desc_length = desc_length;
    string record(reinterpret_cast<const char *>(&cmd), sizeof(cmd));
    record += description;
    WritePipe(mgr->pipe_lru_[1], record.data(), record.length());
  }
  // Works on the manager's own database handle. The tests call it before Spawn(), while nobody
  // else uses that handle.
  static bool ExecSql(PosixQuotaManager *mgr, const string &sql) {
    return sqlite3_exec(mgr->database_, sql.c_str(), NULL, NULL, NULL) ==
           SQLITE_OK;
  }
  static bool AsyncDelete(PosixQuotaManager *mgr) { return mgr->async_delete_; }
  // The pointers lead into args, which must outlive the call. The closing NULL follows the argv
  // convention and is not part of the count.
  static int MainCacheManager(const vector<string> &args) {
    vector<char *> argv;
    for (unsigned i = 0; i < args.size(); ++i)
      argv.push_back(const_cast<char *>(args[i].c_str()));
    argv.push_back(NULL);
    return PosixQuotaManager::MainCacheManager(args.size(), argv.data());
  }

  // Waits until the shared cache-manager process of tmp_path_ has ended
  bool WaitForCacheManagerEnd() {
    // The lock stays held as long as the process lives, so getting it means the process has ended.
    // It is given back at once, or the next manager could not start and a descriptor would remain
    // open.
    return test_wait::WaitUntil([this] {
      const int fd = TryLockFile(tmp_path_ + "/lock_cachemgr.fifo");
      if (fd < 0) return false;
      UnlockFile(fd);
      return true;
    });
  }

  bool WaitForFileGone(const string &path) {
    return test_wait::WaitUntil([&path] { return !FileExists(path); });
  }

  // Starts the test program itself as the manager process, by way of /proc/self/exe, unless one is
  // already serving tmp_path_.
  PosixQuotaManager *CreateSharedClient() {
    return PosixQuotaManager::CreateShared("/proc/self/exe", tmp_path_, limit_,
                                           threshold_, true);
  }

  uint64_t limit_;
  uint64_t threshold_;
  PosixQuotaManager *quota_mgr_;
  PosixQuotaManager *quota_mgr_not_spawned_;
  string tmp_path_;
  unsigned used_fds_;
  sighandler_t sigpipe_save_;
  vector<shash::Any> hashes_;
  Prng prng_;
};


TEST_F(T_QuotaManager, BroadcastBackchannels) {
  quota_mgr_->BroadcastBackchannels("X");

  int channel1[2];
  int channel2[2];
  int channel3[2];
  quota_mgr_->RegisterBackChannel(channel1, "A");
  quota_mgr_->RegisterBackChannel(channel2, "B");
  quota_mgr_->RegisterBackChannel(channel3, "C");
  quota_mgr_->BroadcastBackchannels("X");
  char buf[3];
  ReadPipe(channel1[0], &buf[0], 1);
  ReadPipe(channel2[0], &buf[1], 1);
  ReadPipe(channel3[0], &buf[2], 1);
  EXPECT_EQ('X', buf[0]);
  EXPECT_EQ('X', buf[1]);
  EXPECT_EQ('X', buf[2]);

  // B stays registered without a reader; the failed write to it must not keep A and C from being
  // served.
  EXPECT_EQ(0, close(channel2[0]));
  quota_mgr_->BroadcastBackchannels("X");
  char buf2[2];
  ReadPipe(channel1[0], &buf2[0], 1);
  ReadPipe(channel3[0], &buf2[1], 1);
  EXPECT_EQ('X', buf2[0]);
  EXPECT_EQ('X', buf2[1]);

  quota_mgr_->UnregisterBackChannel(channel1, "A");
  // Waiting for the listing makes sure that the unregistration has been handled before the next
  // broadcast.
  quota_mgr_->List();
  quota_mgr_->BroadcastBackchannels("X");
  char buf3;
  ReadPipe(channel3[0], &buf3, 1);
  EXPECT_EQ('X', buf3);
  close(channel3[0]);
}


// Without sharing, the number is a descriptor of this process and comes back as it is. With
// sharing, it names a FIFO in the cache directory that has to be opened first.
TEST_F(T_QuotaManager, BindReturnPipe) {
  EXPECT_EQ(42, quota_mgr_->BindReturnPipe(42));

  // Set by hand to reach the shared code path without a second process; it is put back before
  // TearDown() destroys the manager.
  quota_mgr_->shared_ = true;
  int pipe_test[2];
  quota_mgr_->MakeReturnPipe(pipe_test);
  const int fd = quota_mgr_->BindReturnPipe(pipe_test[1]);
  EXPECT_GE(fd, 0);
  quota_mgr_->UnbindReturnPipe(fd);
  quota_mgr_->UnlinkReturnPipe(pipe_test[1]);
  close(pipe_test[0]);
  EXPECT_EQ(-1, quota_mgr_->BindReturnPipe(pipe_test[1]));

  // A number from another process that names no FIFO of ours
  CreateFile(tmp_path_ + "/pipe7", 0600, false);
  // -1 is no valid number, and pipe7 is a regular file, which must not be taken for a FIFO.
  const int refused[] = {-1, 7};
  for (unsigned i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
    EXPECT_EQ(-1, quota_mgr_->BindReturnPipe(refused[i])) << refused[i];
  }
  EXPECT_EQ(0, GetFileSize(tmp_path_ + "/pipe7"));
  quota_mgr_->shared_ = false;
}


// Pins 4000000 of the 5242880 bytes allowed for pinned objects, about 76 percent: low enough to
// succeed, high enough to send an R to the back channels.
TEST_F(T_QuotaManager, CheckHighPinWatermark) {
  int channel[2];
  quota_mgr_->RegisterBackChannel(channel, "A");
  EXPECT_TRUE(
      quota_mgr_->Pin(shash::Any(shash::kSha1), 4000000, "", false));
  char buf;
  ReadPipe(channel[0], &buf, 1);
  EXPECT_EQ('R', buf);
  quota_mgr_->UnregisterBackChannel(channel, "A");
}


TEST_F(T_QuotaManager, Cleanup) {
  const shash::Any hash_null(shash::kSha1);
  shash::Any hash_rnd(shash::kSha1);
  hash_rnd.Randomize();
  CreateFile(tmp_path_ + "/" + hash_null.MakePath(), 0600, false);
  CreateFile(tmp_path_ + "/" + hash_rnd.MakePath(), 0600, false);
  // Deletion has to be synchronous because the files are checked right after Cleanup().
  quota_mgr_->async_delete_ = false;

  quota_mgr_->Insert(hash_null, 1, "");
  quota_mgr_->Insert(hash_rnd, 1, "");
  EXPECT_EQ(0U, quota_mgr_->GetCleanupRate(60));
  // The argument is the size to shrink to. Two objects of size 1 already fit into 3 and 2, so
  // nothing goes and no cleanup is counted.
  EXPECT_TRUE(quota_mgr_->Cleanup(3));
  EXPECT_EQ(0U, quota_mgr_->GetCleanupRate(60));
  EXPECT_EQ(2U, quota_mgr_->GetSize());
  EXPECT_TRUE(quota_mgr_->Cleanup(2));
  EXPECT_EQ(0U, quota_mgr_->GetCleanupRate(60));
  EXPECT_EQ(2U, quota_mgr_->GetSize());
  EXPECT_TRUE(quota_mgr_->Cleanup(0));
  // Counts cleanup runs, not objects: two were removed in this one.
  EXPECT_EQ(1U, quota_mgr_->GetCleanupRate(60));
  EXPECT_EQ(0U, quota_mgr_->GetSize());
  EXPECT_FALSE(FileExists(tmp_path_ + "/" + hash_null.MakePath()));
  EXPECT_FALSE(FileExists(tmp_path_ + "/" + hash_rnd.MakePath()));

  quota_mgr_->Insert(hash_null, 1, "");
  EXPECT_TRUE(quota_mgr_->Pin(hash_rnd, 1, "", false));
  // The pinned object cannot go, so the target 0 is missed and 1 remains.
  EXPECT_FALSE(quota_mgr_->Cleanup(0));
  EXPECT_EQ(1U, quota_mgr_->GetSize());
}


// Inserts in random order but touches in ascending order, so only the touches decide what is
// oldest. With N = 50002, cleaning up to 25001 drops numbers 0 to 25000 and keeps 25001 to 50001.
TEST_F(T_QuotaManager, CleanupLru) {
  const unsigned N = hashes_.size();
  const vector<shash::Any> shuffled = Shuffle(hashes_, &prng_);
  for (unsigned i = 0; i < N; ++i) {
    quota_mgr_->Insert(shuffled[i], 1,
                       StringifyIntLeadingZeros(DecodeFromHash(shuffled[i])));
  }
  for (unsigned i = 0; i < N; ++i) quota_mgr_->Touch(hashes_[i]);
  EXPECT_TRUE(quota_mgr_->Cleanup(N / 2));
  vector<string> remaining = quota_mgr_->List();
  sort(remaining.begin(), remaining.end());
  ASSERT_EQ(N / 2, remaining.size());
  for (unsigned i = 0; i < remaining.size(); ++i)
    EXPECT_EQ(StringifyIntLeadingZeros(N / 2 + i), remaining[i]);
}


// The pinned object is the older one, yet it survives: shutting down must refresh pinned entries,
// so that after the restart, with the pin gone, the regular one is evicted first.
TEST_F(T_QuotaManager, CleanupTouchPinnedOnExit) {
  EXPECT_TRUE(quota_mgr_->Pin(hashes_[0], 1, "pinned", false));
  quota_mgr_->Insert(hashes_[1], 1, "regular");
  delete quota_mgr_;
  quota_mgr_ = PosixQuotaManager::Create(tmp_path_, limit_, threshold_, false);
  ASSERT_TRUE(quota_mgr_ != NULL);
  quota_mgr_->Spawn();
  EXPECT_TRUE(quota_mgr_->Cleanup(1));
  EXPECT_EQ(1U, quota_mgr_->GetSize());
  EXPECT_EQ("pinned\n", PrintStringVector(quota_mgr_->List()));
}


// Volatile objects go first even though they are the newest here.
TEST_F(T_QuotaManager, CleanupVolatile) {
  const unsigned N = hashes_.size();
  for (unsigned i = 0; i < N - 2; ++i)
    quota_mgr_->Insert(hashes_[i], 1, StringifyIntLeadingZeros(i));
  for (unsigned i = N - 2; i < N; ++i)
    quota_mgr_->InsertVolatile(hashes_[i], 1, StringifyIntLeadingZeros(i));

  EXPECT_TRUE(quota_mgr_->Cleanup(N - 1));
  vector<string> remaining = quota_mgr_->List();
  sort(remaining.begin(), remaining.end());
  ASSERT_EQ(N - 1, remaining.size());
  // One object had to go, and it was the older volatile one, number 50000. Numbers 0 to 49999 are
  // left, with 50001 behind them.
  for (unsigned i = 0; i < N - 2; ++i)
    EXPECT_EQ(StringifyIntLeadingZeros(i), remaining[i]);
  EXPECT_EQ(StringifyIntLeadingZeros(N - 1), remaining[N - 2]);

  EXPECT_TRUE(quota_mgr_->Cleanup(N / 2));
  remaining = quota_mgr_->List();
  sort(remaining.begin(), remaining.end());
  ASSERT_EQ(N / 2, remaining.size());
  // The last volatile object goes next, then the oldest 24999 regular ones. The remaining 25001
  // start at 24999, which is N / 2 - 2.
  for (unsigned i = 0; i < remaining.size(); ++i)
    EXPECT_EQ(StringifyIntLeadingZeros(N / 2 + i - 2), remaining[i]);
}


TEST_F(T_QuotaManager, CloseDatabase) {
  shash::Any hash_rnd(shash::kSha1);
  hash_rnd.Randomize();
  quota_mgr_->Insert(shash::Any(shash::kSha1), 1, "/a");
  EXPECT_TRUE(quota_mgr_->Pin(hash_rnd, 1, "/b", false));
  delete quota_mgr_;
  quota_mgr_ = PosixQuotaManager::Create(tmp_path_, limit_, threshold_, false);
  ASSERT_TRUE(quota_mgr_ != NULL);
  quota_mgr_->Spawn();
  EXPECT_EQ("/a\n/b\n", SortedList(quota_mgr_));
}


TEST_F(T_QuotaManager, Workspace) {
  const string workspace = "./kelvo_ut_quota_workspace";
  const string cache_workspace = tmp_path_ + ":" + workspace;
  ASSERT_TRUE(MkdirDeep(workspace, 0700));
  EXPECT_EQ(2U, FindFilesBySuffix(workspace, "").size());

  shash::Any hash_rnd(shash::kSha1);
  hash_rnd.Randomize();
  delete quota_mgr_;
  quota_mgr_ =
      PosixQuotaManager::Create(cache_workspace, limit_, threshold_, false);
  ASSERT_TRUE(quota_mgr_ != NULL);
  quota_mgr_->Spawn();
  quota_mgr_->Insert(shash::Any(shash::kSha1), 1, "/a");
  EXPECT_TRUE(quota_mgr_->Pin(hash_rnd, 1, "/b", false));
  delete quota_mgr_;
  quota_mgr_ =
      PosixQuotaManager::Create(cache_workspace, limit_, threshold_, false);
  ASSERT_TRUE(quota_mgr_ != NULL);
  quota_mgr_->Spawn();
  EXPECT_EQ("/a\n/b\n", SortedList(quota_mgr_));
  EXPECT_TRUE(FileExists(workspace + "/lock_cachedb"));
}


// The two directories travel as one string split at ":"; a directory that
// holds ":" itself is refused instead of being split at the wrong place.
TEST_F(T_QuotaManager, MakeCacheWorkspace) {
  struct Row {
    string cache_dir;
    string workspace_dir;
    bool accepted;
    string cache_workspace;
  };
  const string ws = tmp_path_ + "/ws";
  const Row rows[] = {
    {tmp_path_, tmp_path_, true, tmp_path_},
    {tmp_path_, ws, true, tmp_path_ + ":" + ws},
    {tmp_path_ + "/a:b", tmp_path_ + "/a:b", false, ""},
    {tmp_path_, ws + ":x", false, ""},
    {tmp_path_ + ":x", ws, false, ""},
  };
  ASSERT_TRUE(MkdirDeep(ws, 0700));
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].cache_dir + " | " + rows[i].workspace_dir);
    // A refusal must leave the output argument alone, which this marker makes visible.
    string cache_workspace = "untouched";
    EXPECT_EQ(rows[i].accepted,
              PosixQuotaManager::MakeCacheWorkspace(
                  rows[i].cache_dir, rows[i].workspace_dir, &cache_workspace));
    if (!rows[i].accepted) {
      EXPECT_EQ("untouched", cache_workspace);
      continue;
    }
    EXPECT_EQ(rows[i].cache_workspace, cache_workspace);
    // The manager finds both directories again
    delete quota_mgr_;
    quota_mgr_ =
        PosixQuotaManager::Create(cache_workspace, limit_, threshold_, false);
    ASSERT_TRUE(quota_mgr_ != NULL);
    EXPECT_EQ(rows[i].cache_dir, CacheDir(quota_mgr_));
    EXPECT_EQ(rows[i].workspace_dir, WorkspaceDir(quota_mgr_));
    EXPECT_TRUE(FileExists(rows[i].workspace_dir + "/lock_cachedb"));
  }
}


// Both random ids share their digest and differ only in the algorithm; the one that was never
// inserted must not be found.
TEST_F(T_QuotaManager, Contains) {
  shash::Any hash_rnd(shash::kSha1);
  hash_rnd.Randomize();
  shash::Any hash_rnd2(hash_rnd);
  hash_rnd2.algorithm = shash::kRmd160;
  quota_mgr_->Insert(shash::Any(shash::kSha1), 1, "/a");
  EXPECT_TRUE(quota_mgr_->Pin(hash_rnd, 1, "/b", false));
  quota_mgr_->List();
  EXPECT_TRUE(quota_mgr_->Contains(shash::Any(shash::kSha1).ToString()));
  EXPECT_TRUE(quota_mgr_->Contains(hash_rnd.ToString()));
  EXPECT_FALSE(quota_mgr_->Contains(hash_rnd2.ToString()));
}


TEST_F(T_QuotaManager, Create) {
  delete quota_mgr_;
  quota_mgr_ = NULL;
  // A threshold equal to the limit is refused; 10 and 5 pass once the directory exists.
  EXPECT_EQ(NULL, PosixQuotaManager::Create(tmp_path_, 5, 5, false));
  EXPECT_EQ(NULL, PosixQuotaManager::Create(tmp_path_ + "/noent", 5, 5, false));
  EXPECT_EQ(NULL, PosixQuotaManager::Create(tmp_path_ + "/noent", 10, 5, false));
  quota_mgr_ = PosixQuotaManager::Create(tmp_path_, 10, 5, false);
  EXPECT_TRUE(quota_mgr_ != NULL);
}


TEST_F(T_QuotaManager, CreateShared) {
  delete quota_mgr_;
  quota_mgr_ = NULL;
  EXPECT_EQ(NULL, PosixQuotaManager::CreateShared("", tmp_path_ + "/noent", 5,
                                                  5, false));
  EXPECT_EQ(NULL, PosixQuotaManager::CreateShared("", tmp_path_, 5, 5, true));
  EXPECT_EQ(0, unlink((tmp_path_ + "/cachemgr").c_str()));
  quota_mgr_ = PosixQuotaManager::Create(tmp_path_, 10, 5, false);
  EXPECT_TRUE(quota_mgr_ != NULL);
}


TEST_F(T_QuotaManager, InsertList) {
  EXPECT_EQ("", PrintStringVector(quota_mgr_->List()));
  EXPECT_EQ("", PrintStringVector(quota_mgr_->ListCatalogs()));
  EXPECT_EQ("", PrintStringVector(quota_mgr_->ListPinned()));
  EXPECT_EQ("", PrintStringVector(quota_mgr_->ListVolatile()));

  // The second round re-inserts and re-pins: nothing changes
  for (unsigned round = 0; round < 2; ++round) {
    quota_mgr_->Insert(hashes_[0], 0, "regular");
    quota_mgr_->InsertVolatile(hashes_[1], 0, "volatile");
    EXPECT_TRUE(quota_mgr_->Pin(hashes_[2], 0, "pinned", false));
    EXPECT_TRUE(quota_mgr_->Pin(hashes_[3], 1, "catalog", true));
    // Only the catalog has a size, and the second round must not add it again.
    EXPECT_EQ(1U, quota_mgr_->GetSize()) << round;
    // List() leaves catalogs out, while ListPinned() includes them.
    EXPECT_EQ("regular\nvolatile\npinned\n",
              PrintStringVector(quota_mgr_->List())) << round;
    EXPECT_EQ("catalog\n", PrintStringVector(quota_mgr_->ListCatalogs()));
    EXPECT_EQ("pinned\ncatalog\n", PrintStringVector(quota_mgr_->ListPinned()));
    EXPECT_EQ("volatile\n", PrintStringVector(quota_mgr_->ListVolatile()));
  }

  // Descriptions are cut to what a record can carry
  quota_mgr_->Insert(hashes_[4], 1, string(600, 'd'));
  // Three entries besides the catalog were listed before, so the long one is the fourth, at index
  // 3, cut from 600 to 464 characters.
  EXPECT_EQ(1U, quota_mgr_->List().size() - 3);
  EXPECT_EQ(string(464, 'd'), quota_mgr_->List()[3]);
}


TEST_F(T_QuotaManager, Getters) {
  EXPECT_EQ(QuotaManager::kProtocolRevision, quota_mgr_->GetProtocolRevision());
  EXPECT_EQ(getpid(), quota_mgr_->GetPid());
  EXPECT_EQ(0U, quota_mgr_->GetSize());
  EXPECT_EQ(0U, quota_mgr_->GetSizePinned());
  quota_mgr_->Insert(hashes_[0], 0, "");
  quota_mgr_->Insert(hashes_[1], 1, "");
  EXPECT_TRUE(quota_mgr_->Pin(hashes_[2], 1, "", false));
  EXPECT_EQ(2U, quota_mgr_->GetSize());
  EXPECT_EQ(1U, quota_mgr_->GetSizePinned());
  EXPECT_EQ(0U, quota_mgr_not_spawned_->GetCleanupRate(60));
}


TEST_F(T_QuotaManager, InitDatabase) {
  PosixQuotaManager *mgr = new PosixQuotaManager(2, 1, tmp_path_ + "/noent");
  EXPECT_FALSE(mgr->InitDatabase(false));
  EXPECT_TRUE(MkdirDeep(tmp_path_ + "/noent", 0700));
  EXPECT_FALSE(mgr->InitDatabase(false));
  const int fd =
      open((tmp_path_ + "/noent/cachedb").c_str(), O_CREAT | O_WRONLY, 0600);
  EXPECT_GE(fd, 0);
  close(fd);
  EXPECT_FALSE(mgr->InitDatabase(false));

  delete quota_mgr_;
  quota_mgr_ = NULL;
  mgr->cache_dir_ = tmp_path_;
  EXPECT_TRUE(mgr->InitDatabase(false));
  mgr->CloseDatabase();
  EXPECT_TRUE(mgr->InitDatabase(true));
  mgr->CloseDatabase();
  delete mgr;

  // Garbage in the database file: it is replaced by a new one
  EXPECT_TRUE(SafeWriteToFile(string(8192, 'g'), tmp_path_ + "/cachedb", 0600));
  quota_mgr_ = PosixQuotaManager::Create(tmp_path_, limit_, threshold_, false);
  ASSERT_TRUE(quota_mgr_ != NULL);
  quota_mgr_->Spawn();
  EXPECT_EQ("", PrintStringVector(quota_mgr_->List()));
}


// In shared mode the second element is a FIFO number, counted from 0, and not a descriptor. The
// first pipe still exists when the second is made, so that one gets 1.
TEST_F(T_QuotaManager, MakeReturnPipe) {
  quota_mgr_->shared_ = true;
  int mypipe[2];
  int myotherpipe[2];
  quota_mgr_->MakeReturnPipe(mypipe);
  EXPECT_EQ(0, mypipe[1]);
  EXPECT_GE(mypipe[0], 0);
  quota_mgr_->MakeReturnPipe(myotherpipe);
  EXPECT_EQ(1, myotherpipe[1]);
  EXPECT_GE(myotherpipe[0], 0);
  quota_mgr_->CloseReturnPipe(mypipe);
  quota_mgr_->CloseReturnPipe(myotherpipe);
  quota_mgr_->shared_ = false;
}


TEST_F(T_QuotaManager, PinUnpin) {
  PosixQuotaManager *mgr = quota_mgr_not_spawned_;
  EXPECT_FALSE(mgr->Pin(hashes_[0], 1000000000, "", false));
  EXPECT_TRUE(mgr->Pin(hashes_[0], threshold_, "x", false));
  // The same object again takes no further space; counted twice it would exceed the threshold.
  EXPECT_TRUE(mgr->Pin(hashes_[0], threshold_, "x", false));
  // The threshold is used up, so one more byte is refused.
  EXPECT_FALSE(mgr->Pin(hashes_[1], 1, "", false));
  mgr->Spawn();
  mgr->Insert(hashes_[1], threshold_, "y");
  EXPECT_EQ("x\ny\n", PrintStringVector(mgr->List()));
  EXPECT_EQ("x\n", PrintStringVector(mgr->ListPinned()));

  delete quota_mgr_not_spawned_;
  quota_mgr_not_spawned_ = PosixQuotaManager::Create(
      tmp_path_ + "/not_spawned", limit_, threshold_, false);
  ASSERT_TRUE(quota_mgr_not_spawned_ != NULL);
  mgr = quota_mgr_not_spawned_;
  EXPECT_TRUE(mgr->Pin(hashes_[2], 1, "z", false));
  mgr->Spawn();
  // x and y filled the limit of 10 MiB exactly, so the byte for z forces a cleanup. y goes,
  // because x was pinned at the shutdown and counts as more recent.
  EXPECT_EQ("x\nz\n", PrintStringVector(mgr->List()));
  // Pins do not survive a restart, so x is now an ordinary entry.
  EXPECT_EQ("z\n", PrintStringVector(mgr->ListPinned()));

  CreateFile(tmp_path_ + "/not_spawned/" + hashes_[2].MakePathExplicit(1, 2),
             0600, false);
  // z holds one byte of the threshold, so a pin of the full threshold is one byte too large until
  // z is unpinned.
  EXPECT_FALSE(mgr->Pin(hashes_[0], threshold_, "x", false));
  mgr->Unpin(hashes_[2]);
  EXPECT_EQ("x\nz\n", PrintStringVector(mgr->List()));
  EXPECT_TRUE(mgr->Pin(hashes_[0], threshold_, "x", false));
  const uint64_t size_before_unpin = mgr->GetSize();
  // No file exists for this hash, so unpinning drops the entry as well; z has a file and stayed in
  // the list.
  mgr->Unpin(hashes_[0]);
  const uint64_t size_after_unpin = mgr->GetSize();
  EXPECT_LT(size_after_unpin, size_before_unpin);
  EXPECT_EQ("z\n", PrintStringVector(mgr->List()));
}


TEST_F(T_QuotaManager, RebuildDatabase) {
  delete quota_mgr_;
  quota_mgr_ = NULL;
  EXPECT_TRUE(MkdirDeep(tmp_path_ + "/new", 0700));
  quota_mgr_ =
      PosixQuotaManager::Create(tmp_path_ + "/new", limit_, threshold_, true);
  // A bare directory is refused, unlike tmp_path_, where SetUp() has created a cache.
  EXPECT_EQ(NULL, quota_mgr_);
  quota_mgr_ = PosixQuotaManager::Create(tmp_path_, limit_, threshold_, true);
  ASSERT_TRUE(quota_mgr_ != NULL);
  quota_mgr_->Spawn();
  EXPECT_EQ(0U, quota_mgr_->GetSize());
  EXPECT_EQ("", PrintStringVector(quota_mgr_->List()));
  delete quota_mgr_;
  quota_mgr_ = NULL;

  const string path0 = tmp_path_ + "/" + hashes_[0].MakePath();
  const string path1 = tmp_path_ + "/" + hashes_[1].MakePath();
  CreateFile(path0, 0600, false);
  CreateFile(path1, 0600, false);
  const unsigned char buf = 'x';
  // Only path1 gets content. The rebuild deletes the empty file and records the other, which gives
  // the size 1.
  EXPECT_TRUE(CopyMem2Path(&buf, 1, path1));
  // Left-overs of an earlier eviction go, files that are no objects stay
  const string evicted = tmp_path_ + "/" + hashes_[2].MakePath() + ".evicted";
  // Two directory characters and 38 more have the length of a SHA-1 in hex; only the X characters
  // show that this is no object.
  const string temporary = tmp_path_ + "/00/" + string(32, 'a') + "XXXXXX";
  EXPECT_TRUE(SafeWriteToFile("abc", evicted, 0600));
  EXPECT_TRUE(SafeWriteToFile("abc", temporary, 0600));

  quota_mgr_ = PosixQuotaManager::Create(tmp_path_, limit_, threshold_, true);
  ASSERT_TRUE(quota_mgr_ != NULL);
  quota_mgr_->Spawn();
  EXPECT_EQ(1U, quota_mgr_->GetSize());
  EXPECT_EQ("unknown (automatic rebuild)\n",
            PrintStringVector(quota_mgr_->List()));
  EXPECT_FALSE(FileExists(path0));
  EXPECT_FALSE(FileExists(evicted));
  EXPECT_TRUE(FileExists(temporary));
}


TEST_F(T_QuotaManager, Remove) {
  quota_mgr_->Insert(hashes_[0], 1, "a");
  EXPECT_TRUE(quota_mgr_->Pin(hashes_[1], 1, "b", false));
  quota_mgr_->Remove(hashes_[2]);
  EXPECT_EQ(2U, quota_mgr_->GetSize());
  EXPECT_EQ("a\nb\n", PrintStringVector(quota_mgr_->List()));
  EXPECT_EQ("b\n", PrintStringVector(quota_mgr_->ListPinned()));
  quota_mgr_->Remove(hashes_[1]);
  EXPECT_EQ(1U, quota_mgr_->GetSize());
  EXPECT_EQ("a\n", PrintStringVector(quota_mgr_->List()));
  EXPECT_EQ("", PrintStringVector(quota_mgr_->ListPinned()));
  quota_mgr_->Remove(hashes_[0]);
  EXPECT_EQ(0U, quota_mgr_->GetSize());
  EXPECT_EQ("", PrintStringVector(quota_mgr_->List()));
  EXPECT_EQ("", PrintStringVector(quota_mgr_->ListPinned()));
}


TEST_F(T_QuotaManager, Spawn) {
  quota_mgr_->Spawn();
  quota_mgr_not_spawned_->Spawn();
  quota_mgr_not_spawned_->Spawn();
  quota_mgr_not_spawned_->Insert(hashes_[0], 1, "a");
  EXPECT_EQ("a\n", PrintStringVector(quota_mgr_not_spawned_->List()));
}


// b was inserted last, but the touch makes a the more recent, so b is evicted.
TEST_F(T_QuotaManager, Touch) {
  quota_mgr_->Insert(hashes_[0], 1, "a");
  quota_mgr_->Insert(hashes_[1], 1, "b");
  quota_mgr_->Touch(hashes_[0]);
  quota_mgr_->Cleanup(1);
  EXPECT_EQ("a\n", PrintStringVector(quota_mgr_->List()));
}


TEST_F(T_QuotaManager, SetLimit) {
  quota_mgr_->SetLimit(100);
  EXPECT_EQ(100U, quota_mgr_->GetCapacity());
}


// The second pin does not change the recorded size of 1, so removal must take off 1 and not 2.
// Otherwise the unsigned total would wrap around and the last pin would fail.
TEST_F(T_QuotaManager, RepinLargerThenRemove) {
  EXPECT_TRUE(quota_mgr_->Pin(hashes_[0], 1, "a", false));
  EXPECT_TRUE(quota_mgr_->Pin(hashes_[0], 2, "a", false));
  EXPECT_EQ(1U, quota_mgr_->GetSizePinned());
  quota_mgr_->Remove(hashes_[0]);
  EXPECT_EQ(0U, quota_mgr_->GetSizePinned());
  EXPECT_TRUE(quota_mgr_->Pin(hashes_[1], threshold_, "b", false));
}


TEST_F(T_QuotaManager, RefusedCommands) {
  struct RawCase {
    const char *name;
    int32_t type;
    uint64_t size;
    uint16_t desc_length;
    string description;
  };
  // Sets the three top bits, which leaves size 1 in the low part and an algorithm number that does
  // not exist.
  const uint64_t bad_algorithm = (7ULL << 61) | 1;
  const RawCase cases[] = {
      {"unknown type", 77, 1, 0, ""},
      {"overlong description", 1, 1, 600, string(600, 'a')},
      {"unknown algorithm", 1, bad_algorithm, 1, "x"},
      {"unknown algorithm, pin", 13, bad_algorithm, 1, "x"},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    WriteRawCommand(quota_mgr_, cases[i].type, cases[i].size,
                    cases[i].desc_length, cases[i].description);
    // The query follows the bad record through the same pipe, so it gets its answer only if the
    // record was skipped in full.
    EXPECT_EQ(0U, quota_mgr_->GetSize()) << cases[i].name;
    EXPECT_EQ("", PrintStringVector(quota_mgr_->List())) << cases[i].name;
  }

  // MD5 is a known algorithm, but the quota manager does not accept it: Insert() drops it without
  // a word and Pin() returns false, spawned or not.
  shash::Any md5_id(shash::kMd5);
  md5_id.Randomize();
  quota_mgr_->Insert(md5_id, 1, "md5");
  EXPECT_FALSE(quota_mgr_->Pin(md5_id, 1, "md5", false));
  EXPECT_FALSE(quota_mgr_not_spawned_->Pin(md5_id, 1, "md5", false));
  EXPECT_EQ(0U, quota_mgr_->GetSize());
  EXPECT_EQ(0U, quota_mgr_->GetSizePinned());
  EXPECT_EQ("", PrintStringVector(quota_mgr_->List()));

  // The stream stayed in step: the next record is read as one
  quota_mgr_->Insert(hashes_[0], 1, "ok");
  EXPECT_EQ(1U, quota_mgr_->GetSize());
  EXPECT_EQ("ok\n", PrintStringVector(quota_mgr_->List()));
}


TEST_F(T_QuotaManager, EvictionKeepsRefetchedObject) {
  // Without background deletion there would be no gap in which the object can come back.
  ASSERT_TRUE(AsyncDelete(quota_mgr_));
  const string path = tmp_path_ + "/" + hashes_[0].MakePath();
  EXPECT_TRUE(SafeWriteToFile("old", path, 0600));
  quota_mgr_->Insert(hashes_[0], 3, "a");
  // Moves the file to a name ending in .evicted before returning, so the old name is free for a
  // new copy.
  EXPECT_TRUE(quota_mgr_->Cleanup(0));
  EXPECT_FALSE(FileExists(path));

  // Fetched again before the background deletion ran
  EXPECT_TRUE(SafeWriteToFile("new", path, 0600));
  EXPECT_TRUE(WaitForFileGone(path + ".evicted"));
  EXPECT_TRUE(FileExists(path));
  EXPECT_EQ(3, GetFileSize(path));
}


TEST_F(T_QuotaManager, FullDisk) {
  PosixQuotaManager *mgr = quota_mgr_not_spawned_;
  // Caps the database at 12 pages, so that later inserts fail as on a full disk. It must come
  // before Spawn(), while the handle is unused by others.
  ASSERT_TRUE(ExecSql(mgr, "PRAGMA max_page_count=12;"));
  mgr->Spawn();
  const unsigned kNumInserts = 400;
  for (unsigned i = 0; i < kNumInserts; ++i) {
    const string desc = StringifyIntLeadingZeros(i) + string(454, 'd');
    mgr->Insert(hashes_[i], 1, desc);
  }
  const vector<string> listing = mgr->List();
  EXPECT_LT(listing.size(), kNumInserts);
  // Each object has size 1, so both numbers agree only if failed inserts were not added to the
  // total.
  EXPECT_EQ(listing.size(), mgr->GetSize());
  // Still serving
  EXPECT_EQ(QuotaManager::kProtocolRevision, mgr->GetProtocolRevision());
}


TEST_F(T_QuotaManager, MainCacheManagerArguments) {
  vector<string> two_args;
  two_args.push_back("/proc/self/exe");
  two_args.push_back("__cachemgr__");
  EXPECT_EQ(1, MainCacheManager(two_args));

  vector<string> args = two_args;
  args.push_back(tmp_path_);
  for (unsigned i = 3; i <= 9; ++i) args.push_back("1");
  args.push_back(":");
  const unsigned bad_positions[] = {3, 5, 9};
  const char *bad_values[] = {"-1", "x", ""};
  for (unsigned i = 0; i < 3; ++i) {
    vector<string> bad = args;
    bad[bad_positions[i]] = bad_values[i];
    EXPECT_EQ(1, MainCacheManager(bad)) << bad_positions[i];
  }
  // The arguments have to be refused before the manager leaves its marker in the directory.
  EXPECT_FALSE(FileExists(tmp_path_ + "/cachemgr.running"));
}


TEST_F(T_QuotaManager, SharedProcess) {
  delete quota_mgr_;
  quota_mgr_ = NULL;
  PosixQuotaManager *first = CreateSharedClient();
  ASSERT_TRUE(first != NULL);
  // Asks for twice the limits but joins the running process, so the capacity stays as the first
  // client set it.
  PosixQuotaManager *second = PosixQuotaManager::CreateShared(
      "/proc/self/exe", tmp_path_, 2 * limit_, 2 * threshold_, true);
  ASSERT_TRUE(second != NULL);
  EXPECT_EQ(limit_, second->GetCapacity());
  EXPECT_NE(getpid(), first->GetPid());
  EXPECT_EQ(first->GetPid(), second->GetPid());
  EXPECT_EQ(QuotaManager::kProtocolRevision, second->GetProtocolRevision());

  first->Insert(hashes_[0], 1, "a");
  second->Insert(hashes_[1], 1, "b");
  EXPECT_EQ("a\nb\n", SortedList(first));
  EXPECT_EQ("a\nb\n", SortedList(second));
  EXPECT_EQ(2U, second->GetSize());

  int channel[2];
  first->RegisterBackChannel(channel, "A");
  // A pin by one client must reach the back channel of the other.
  EXPECT_TRUE(second->Pin(hashes_[2], 4000000, "", false));
  char buf = 0;
  ReadPipe(channel[0], &buf, 1);
  EXPECT_EQ('R', buf);
  first->UnregisterBackChannel(channel, "A");
  first->List();

  // The process ends once its last client has gone, and takes its files along.
  delete first;
  delete second;
  EXPECT_TRUE(WaitForCacheManagerEnd());
  EXPECT_FALSE(FileExists(tmp_path_ + "/cachemgr"));
  EXPECT_FALSE(FileExists(tmp_path_ + "/cachemgr.protocol"));
  EXPECT_FALSE(FileExists(tmp_path_ + "/cachemgr.running"));

  PosixQuotaManager *restarted = CreateSharedClient();
  ASSERT_TRUE(restarted != NULL);
  EXPECT_EQ("a\nb\n", SortedList(restarted));
  delete restarted;
  EXPECT_TRUE(WaitForCacheManagerEnd());
}


TEST_F(T_QuotaManager, SharedProcessCrash) {
  delete quota_mgr_;
  quota_mgr_ = NULL;
  PosixQuotaManager *client = CreateSharedClient();
  ASSERT_TRUE(client != NULL);
  client->Insert(hashes_[0], 1, "known");
  EXPECT_EQ("known\n", SortedList(client));
  // An object the database does not know about yet
  EXPECT_TRUE(SafeWriteToFile("x", tmp_path_ + "/" + hashes_[1].MakePath(),
                              0600));
  const pid_t pid = client->GetPid();
  ASSERT_GT(pid, 0);
  ASSERT_NE(getpid(), pid);
  // SIGKILL cannot be caught, so no shutdown code runs and cachemgr.running stays behind. The lock
  // is released by the kernel.
  EXPECT_EQ(0, kill(pid, SIGKILL));
  EXPECT_TRUE(WaitForCacheManagerEnd());
  delete client;
  EXPECT_TRUE(FileExists(tmp_path_ + "/cachemgr.running"));

  client = CreateSharedClient();
  ASSERT_TRUE(client != NULL);
  // The leftover marker leads to a rebuild from the files. hashes_[0] never had a file and
  // disappears; hashes_[1] is found on disk but without its name.
  EXPECT_EQ("unknown (automatic rebuild)\n", SortedList(client));
  delete client;
  EXPECT_TRUE(WaitForCacheManagerEnd());
  EXPECT_FALSE(FileExists(tmp_path_ + "/cachemgr.running"));
}


TEST_F(T_QuotaManager, CleanupRowWithoutHash) {
  PosixQuotaManager *mgr = quota_mgr_not_spawned_;
  // The text of the broken row would parse to the null hash
  const string path_null = tmp_path_ + "/not_spawned/" + hashes_[0].MakePath();
  const string path_real = tmp_path_ + "/not_spawned/" + hashes_[1].MakePath();
  EXPECT_TRUE(SafeWriteToFile("x", path_null, 0600));
  EXPECT_TRUE(SafeWriteToFile("x", path_real, 0600));
  // The sequence number -5 puts the row before the real one, so Cleanup() meets it first.
  ASSERT_TRUE(ExecSql(mgr,
                      "INSERT INTO cache_catalog (sha1, size, acseq, path, "
                      "type, pinned) VALUES ('garbage', 0, -5, 'g', 0, 0);"));
  mgr->Spawn();
  mgr->Insert(hashes_[1], 1, "real");
  EXPECT_TRUE(mgr->Cleanup(0));
  EXPECT_EQ("", PrintStringVector(mgr->List()));
  // The file of hashes_[0], the null hash, must not fall victim to the broken row, while the real
  // entry is still evicted.
  EXPECT_TRUE(FileExists(path_null));
  EXPECT_FALSE(FileExists(path_real));
}
