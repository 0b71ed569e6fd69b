/*
 * Tests the read-only SQLite VFS that serves database files out of a cache manager, where a file
 * name is "@" followed by a cache descriptor. The fixture commits a small catalog into a POSIX
 * cache, registers the VFS and keeps a copy of the bytes for comparison. Some tests go through
 * SQLite itself, others call the VFS and file methods directly to see exact return codes. Two
 * threads run through them: who closes the descriptor, and what the "sqlite." counters record. The
 * VFS holds pointers to the cache manager and the statistics, so it is unregistered before they
 * are deleted.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/cache_posix.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/sql.h"
#include "kelvo/sqlitevfs.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/namespace.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/testutil.h"

namespace {

// Serves /dev/zero as every object; GetSize or Readahead can be made to
// fail, and closes are counted.
class FailingCache : public CacheManager {
 public:
  // By default both calls succeed; a test sets size_result or readahead_result to a negative errno
  // to make one of them fail.
  FailingCache() : size_result(1), readahead_result(0), n_close(0) {}
  virtual CacheManagerIds id() { return kUnknownCacheManager; }
  virtual std::string Describe() { return "failing\n"; }
  virtual bool AcquireQuotaManager(QuotaManager * /* quota_mgr */) {
    return false;
  }
  virtual int Open(const LabeledObject & /* object */) {
    // Hands out a real descriptor, so a test can ask the kernel whether it was closed.
    return open("/dev/zero", O_RDONLY);
  }
  virtual int64_t GetSize(int /* fd */) { return size_result; }
  virtual int Close(int fd) {
    ++n_close;
    return close(fd);
  }
  virtual int64_t Pread(int /* fd */, void * /* buf */, uint64_t /* size */,
                        uint64_t /* offset */) {
    return -EIO;
  }
  virtual int Dup(int /* fd */) { return -EBADF; }
  virtual int Readahead(int /* fd */) { return readahead_result; }
  virtual uint32_t SizeOfTxn() { return 0; }
  virtual int StartTxn(const shash::Any & /* id */, uint64_t /* size */,
                       void * /* txn */) {
    return -EROFS;
  }
  virtual int CtrlTxn(const Label & /* label */, const int /* flags */,
                      void * /* txn */) {
    return 0;
  }
  virtual int64_t Write(const void * /* buf */, uint64_t /* size */,
                        void * /* txn */) {
    return -EROFS;
  }
  virtual int Reset(void * /* txn */) { return -EROFS; }
  virtual int AbortTxn(void * /* txn */) { return -EROFS; }
  virtual int OpenFromTxn(void * /* txn */) { return -EROFS; }
  virtual int CommitTxn(void * /* txn */) { return -EROFS; }
  virtual void Spawn() {}

  int64_t size_result;
  int readahead_result;
  unsigned n_close;
};

}  // anonymous namespace


class T_SqliteVfs : public ::testing::Test {
 protected:
  T_SqliteVfs() : cache_mgr_(NULL), statistics_(NULL), file_size_(0) {}

  virtual void SetUp() {
    // Taken before anything is opened and compared at the very end of TearDown, so a descriptor
    // leaked by the test or by the VFS shows up as a difference.
    used_fds_ = GetNoUsedFds();
    sandbox_ = CreateTempDir("./kelvo_ut_sqlitevfs");
    ASSERT_FALSE(sandbox_.empty());

    // A catalog with a row of our own, committed into a cache
    const std::string catalog_path = sandbox_ + "/catalog.db";
    {
      // The inner scope closes the database before its file is read back below.
      UniquePtr<catalog::CatalogDatabase> db(
          catalog::CatalogDatabase::Create(catalog_path));
      ASSERT_TRUE(db.IsValid());
      ASSERT_TRUE(db->SetProperty("vfs_test", std::string("served")));
    }
    unsigned char *buffer;
    unsigned size;
    ASSERT_TRUE(CopyPath2Mem(catalog_path, &buffer, &size));
    file_size_ = size;
    // Keeps a copy of the file, against which the reads through the VFS are compared.
    contents_.assign(buffer, buffer + size);
    free(buffer);

    cache_mgr_ = PosixCacheManager::Create(sandbox_ + "/cache", false,
                                           PosixCacheManager::kRenameNormal,
                                           false);
    ASSERT_TRUE(cache_mgr_ != NULL);
    catalog_id_ = shash::Any(shash::kSha1, shash::kSuffixCatalog);
    // The id is just a random key for the cache; it is not the hash of the contents.
    catalog_id_.Randomize();
    ASSERT_TRUE(cache_mgr_->CommitFromMem(
        CacheManager::LabeledObject(catalog_id_), &contents_[0], size));

    statistics_ = new perf::Statistics();
    ASSERT_TRUE(sqlite::RegisterVfsRdOnly(cache_mgr_, statistics_,
                                          sqlite::kVfsOptNone));
    vfs_ = sqlite3_vfs_find("kelvo-readonly");
    ASSERT_TRUE(vfs_ != NULL);
  }

  virtual void TearDown() {
    // The result is ignored because the Registration test has already unregistered the VFS by the
    // time this runs.
    sqlite::UnregisterVfsRdOnly();
    delete statistics_;
    delete cache_mgr_;
    if (!sandbox_.empty()) RemoveTree(sandbox_);
    EXPECT_EQ(used_fds_, GetNoUsedFds());
  }

  int OpenCatalog() {
    return cache_mgr_->Open(CacheManager::LabeledObject(catalog_id_));
  }
  int64_t Counter(const std::string &name) {
    return statistics_->Lookup("sqlite." + name)->Get();
  }

  // The per-file record of the layer, as SQLite would allocate it
  struct File {
    // szOsFile is a size in bytes but is used here as a number of 64-bit words, so the buffer is
    // larger than needed and suitably aligned. It starts zeroed, hence pMethods is null until an
    // open sets it.
    explicit File(sqlite3_vfs *vfs) : data(vfs->szOsFile + 64, 0) {}
    sqlite3_file *get() { return reinterpret_cast<sqlite3_file *>(&data[0]); }
    std::vector<uint64_t> data;
  };
  // Calls the VFS without SQLite in between, so the return code and the state of the file record
  // can be checked as they are.
  int XOpen(const char *name, int flags, File *file) {
    int out_flags = 0;
    return vfs_->xOpen(vfs_, name, file->get(), flags, &out_flags);
  }

  PosixCacheManager *cache_mgr_;
  perf::Statistics *statistics_;
  sqlite3_vfs *vfs_;
  std::string sandbox_;
  shash::Any catalog_id_;
  std::vector<unsigned char> contents_;
  uint64_t file_size_;
  unsigned used_fds_;
};


TEST_F(T_SqliteVfs, QueryThroughLayer) {
  const int fd = OpenCatalog();
  ASSERT_GE(fd, 0);
  sqlite3 *db;
  const std::string name = "@" + StringifyInt(fd);
  ASSERT_EQ(SQLITE_OK, sqlite3_open_v2(name.c_str(), &db, SQLITE_OPEN_READONLY,
                                       "kelvo-readonly"));
  // no_open goes up with an open and down with a close, so it is back at zero once the connection
  // is gone.
  EXPECT_EQ(1, Counter("no_open"));
  {
    // The statements live in their own scope because sqlite3_close refuses with SQLITE_BUSY while
    // a prepared statement is still open.
    sqlite::Sql query(db, "SELECT value FROM properties WHERE key='vfs_test';");
    EXPECT_TRUE(query.FetchRow());
    EXPECT_EQ("served", query.RetrieveString(0));
    sqlite::Sql write(db, "INSERT INTO properties VALUES ('a', 'b');");
    EXPECT_FALSE(write.Execute());
  }
  EXPECT_EQ(SQLITE_OK, sqlite3_close(db));
  EXPECT_EQ(0, Counter("no_open"));
  EXPECT_GT(Counter("n_read"), 0);
  // The layer closed the descriptor with the file
  EXPECT_EQ(-EBADF, cache_mgr_->GetSize(fd));
}

TEST_F(T_SqliteVfs, DefaultLayer) {
  // The fixture registered the VFS under its own name only. It is registered again as the default,
  // with fresh statistics, and the old statistics may be deleted only after the VFS that uses them
  // is gone.
  ASSERT_TRUE(sqlite::UnregisterVfsRdOnly());
  delete statistics_;
  statistics_ = new perf::Statistics();
  ASSERT_TRUE(sqlite::RegisterVfsRdOnly(cache_mgr_, statistics_,
                                        sqlite::kVfsOptDefault));
  const int fd = OpenCatalog();
  ASSERT_GE(fd, 0);
  // No VFS is named here, so the "@" name can be resolved only if the default one is ours.
  UniquePtr<catalog::CatalogDatabase> db(catalog::CatalogDatabase::Open(
      "@" + StringifyInt(fd), catalog::CatalogDatabase::kOpenReadOnly));
  ASSERT_TRUE(db.IsValid());
  EXPECT_EQ("served", db->GetProperty<std::string>("vfs_test"));
  EXPECT_FLOAT_EQ(catalog::CatalogDatabase::kLatestSchema,
                  db->schema_version());
  // Closes the connection now, so that the counter can be checked before the end of the scope.
  db.Destroy();
  EXPECT_EQ(0, Counter("no_open"));
}

TEST_F(T_SqliteVfs, OpenRefused) {
  // Refused before the name is looked at, or for a name that is not a whole
  // descriptor number: nothing is closed
  const int fd = OpenCatalog();
  ASSERT_GE(fd, 0);
  const std::string good = "@" + StringifyInt(fd);
  const std::string trailing = "@" + StringifyInt(fd) + "x";
  // Thirteen more zeros push the number out of the range of an int: descriptor 7 would read as
  // 70000000000000.
  const std::string too_big = "@" + StringifyInt(fd) + "0000000000000";
  const struct {
    const char *name;
    int flags;
  } cases[] = {
      {good.c_str(), SQLITE_OPEN_READWRITE},
      {good.c_str(), SQLITE_OPEN_READONLY | SQLITE_OPEN_DELETEONCLOSE},
      {"@-1", SQLITE_OPEN_READONLY},
      {trailing.c_str(), SQLITE_OPEN_READONLY},
      {too_big.c_str(), SQLITE_OPEN_READONLY},
      {"@", SQLITE_OPEN_READONLY},
      {"", SQLITE_OPEN_READONLY},
      {"/etc/passwd", SQLITE_OPEN_READONLY},
      {NULL, SQLITE_OPEN_READONLY},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    File file(vfs_);
    EXPECT_EQ(SQLITE_IOERR, XOpen(cases[i].name, cases[i].flags, &file)) << i;
    // SQLite calls xClose on a failed open if pMethods is set, so it has to remain null.
    EXPECT_TRUE(file.get()->pMethods == NULL) << i;
    // The valid descriptor must have survived the refusal, which the correct size proves.
    EXPECT_EQ(static_cast<int64_t>(file_size_), cache_mgr_->GetSize(fd)) << i;
  }
  EXPECT_EQ(0, Counter("no_open"));
  EXPECT_EQ(0, cache_mgr_->Close(fd));
}

TEST_F(T_SqliteVfs, OpenFailsInCache) {
  // The parsed descriptor belongs to the layer: it is closed exactly once
  FailingCache failing;
  // The VFS now points to an object on the stack, so the real cache manager has to be put back
  // before the test returns.
  sqlite::ReplaceCacheManager(&failing);
  const struct {
    int64_t size_result;
    int readahead_result;
    int expected;
  } cases[] = {
      {-EIO, 0, SQLITE_IOERR_FSTAT},
      {10, -EIO, SQLITE_IOERR},
  };
  // The first case fails when asking for the size and reports SQLITE_IOERR_FSTAT. The second gets
  // a size of 10 and then fails in the readahead, which yields the plain SQLITE_IOERR.
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    failing.size_result = cases[i].size_result;
    failing.readahead_result = cases[i].readahead_result;
    failing.n_close = 0;
    const int fd = failing.Open(CacheManager::LabeledObject(catalog_id_));
    ASSERT_GE(fd, 0);
    File file(vfs_);
    EXPECT_EQ(cases[i].expected,
              XOpen(("@" + StringifyInt(fd)).c_str(), SQLITE_OPEN_READONLY,
                    &file)) << i;
    EXPECT_TRUE(file.get()->pMethods == NULL) << i;
    EXPECT_EQ(1U, failing.n_close) << i;
    // The count shows that Close was called once; fcntl confirms that the kernel no longer knows
    // the descriptor.
    EXPECT_EQ(-1, fcntl(fd, F_GETFD)) << i;
  }
  EXPECT_EQ(0, Counter("no_open"));
  sqlite::ReplaceCacheManager(cache_mgr_);
}

TEST_F(T_SqliteVfs, MethodTable) {
  const int fd = OpenCatalog();
  ASSERT_GE(fd, 0);
  File file(vfs_);
  ASSERT_EQ(SQLITE_OK, XOpen(("@" + StringifyInt(fd)).c_str(),
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB,
                             &file));
  const sqlite3_io_methods *methods = file.get()->pMethods;
  ASSERT_TRUE(methods != NULL);
  EXPECT_EQ(1, Counter("no_open"));

  sqlite3_int64 size;
  EXPECT_EQ(SQLITE_OK, methods->xFileSize(file.get(), &size));
  EXPECT_EQ(static_cast<sqlite3_int64>(file_size_), size);

  // A read past the end: what there is, then zeros
  std::vector<unsigned char> buf(4096, 0xff);
  // The read starts 100 bytes before the end and asks for 4096, so 100 bytes arrive and 3996 are
  // zeroed. sz_read counts the bytes delivered, not those requested: 100 after this read and 116
  // after the next one of 16.
  const int64_t sz_read = Counter("sz_read");
  EXPECT_EQ(SQLITE_IOERR_SHORT_READ,
            methods->xRead(file.get(), &buf[0], 4096, file_size_ - 100));
  EXPECT_EQ(0, memcmp(&buf[0], &contents_[file_size_ - 100], 100));
  EXPECT_EQ(std::vector<unsigned char>(3996, 0),
            std::vector<unsigned char>(buf.begin() + 100, buf.end()));
  EXPECT_EQ(sz_read + 100, Counter("sz_read"));
  EXPECT_EQ(SQLITE_OK, methods->xRead(file.get(), &buf[0], 16, 0));
  EXPECT_EQ(0, memcmp(&buf[0], &contents_[0], 16));
  EXPECT_EQ(sz_read + 116, Counter("sz_read"));

  EXPECT_EQ(SQLITE_READONLY, methods->xWrite(file.get(), &buf[0], 16, 0));
  EXPECT_EQ(SQLITE_READONLY, methods->xTruncate(file.get(), 0));
  // Starts at 1 so that the 0 below must have been written by the call.
  int reserved = 1;
  EXPECT_EQ(SQLITE_OK, methods->xCheckReservedLock(file.get(), &reserved));
  EXPECT_EQ(0, reserved);
  // SQLITE_NOTFOUND is how a VFS tells SQLite that it does not handle a file control.
  EXPECT_EQ(SQLITE_NOTFOUND,
            methods->xFileControl(file.get(), SQLITE_FCNTL_SIZE_HINT, NULL));
  EXPECT_EQ(4096, methods->xSectorSize(file.get()));

  EXPECT_EQ(SQLITE_OK, methods->xClose(file.get()));
  EXPECT_EQ(0, Counter("no_open"));
  // Deleting is refused in a read-only VFS, whatever the name.
  EXPECT_EQ(SQLITE_IOERR_DELETE, vfs_->xDelete(vfs_, "@1", 0));
}

TEST_F(T_SqliteVfs, FdMapping) {
  // Two files on one descriptor; the mapping moves only the first that
  // touches it
  const int fd_a = OpenCatalog();
  const int fd_b = OpenCatalog();
  ASSERT_NE(fd_a, fd_b);
  const std::string name = "@" + StringifyInt(fd_a);
  File file1(vfs_);
  File file2(vfs_);
  ASSERT_EQ(SQLITE_OK, XOpen(name.c_str(), SQLITE_OPEN_READONLY, &file1));
  ASSERT_EQ(SQLITE_OK, XOpen(name.c_str(), SQLITE_OPEN_READONLY, &file2));
  // Registered after both opens, so the files still hold fd_a at this point. The read through
  // file1 picks up the mapping and moves that file to fd_b.
  sqlite::RegisterFdMapping(fd_a, fd_b);
  unsigned char buf[16];
  EXPECT_EQ(SQLITE_OK, file1.get()->pMethods->xRead(file1.get(), buf, 16, 0));
  // Closes fd_b, not the descriptor from the name. file2 was not moved, so fd_a stays open until
  // file2 is closed.
  EXPECT_EQ(SQLITE_OK, file1.get()->pMethods->xClose(file1.get()));
  EXPECT_EQ(-EBADF, cache_mgr_->GetSize(fd_b));
  EXPECT_EQ(static_cast<int64_t>(file_size_), cache_mgr_->GetSize(fd_a));
  EXPECT_EQ(SQLITE_OK, file2.get()->pMethods->xClose(file2.get()));
  EXPECT_EQ(-EBADF, cache_mgr_->GetSize(fd_a));
  EXPECT_EQ(0, Counter("no_open"));
}

TEST_F(T_SqliteVfs, ConstantAnswers) {
  // The answer is "no such file" in each case; what differs is whether the call is counted. Names
  // ending in -journal or -wal and the READWRITE check are not counted. "catalog-journalx" shows
  // that the suffix has to be at the very end of the name.
  const struct {
    const char *name;
    int flags;
    int counted;
  } cases[] = {
      {"catalog-journal", SQLITE_ACCESS_EXISTS, 0},
      {"catalog-wal", SQLITE_ACCESS_READ, 0},
      {"catalog", SQLITE_ACCESS_READWRITE, 0},
      {"catalog", SQLITE_ACCESS_EXISTS, 1},
      {"catalog-journalx", SQLITE_ACCESS_READ, 1},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    const int64_t before = Counter("n_access");
    int result = 1;
    EXPECT_EQ(SQLITE_OK, vfs_->xAccess(vfs_, cases[i].name, cases[i].flags,
                                       &result)) << i;
    EXPECT_EQ(0, result) << i;
    EXPECT_EQ(before + cases[i].counted, Counter("n_access")) << i;
  }

  // Eight bytes hold seven characters and the terminator, so the longer name is cut to "@123456".
  char path[8];
  EXPECT_EQ(SQLITE_OK, vfs_->xFullPathname(vfs_, "@123456789", 8, path));
  EXPECT_STREQ("@123456", path);

  std::vector<char> random(256, 0);
  EXPECT_EQ(256, vfs_->xRandomness(vfs_, 256, &random[0]));
  EXPECT_EQ(1, Counter("n_rand"));
  EXPECT_EQ(256, Counter("sz_rand"));

  sqlite3_int64 now;
  EXPECT_EQ(SQLITE_OK, vfs_->xCurrentTimeInt64(vfs_, &now));
  // The Unix epoch as a Julian day in milliseconds, the unit of xCurrentTimeInt64: 2440587.5 days
  // times 86400000. The tolerance of two seconds covers time(), which drops the fraction of a
  // second.
  const sqlite3_int64 kUnixEpoch = 210866760000000LL;
  EXPECT_NEAR(kUnixEpoch + 1000LL * time(NULL), now, 2000);
  EXPECT_EQ(1, Counter("n_time"));

  // xSleep works in microseconds, so this waits one millisecond; sz_sleep is kept in the same
  // unit.
  EXPECT_EQ(1000, vfs_->xSleep(vfs_, 1000));
  EXPECT_EQ(1, Counter("n_sleep"));
  EXPECT_EQ(1000, Counter("sz_sleep"));
}

// Without /dev/urandom the time and the process id stand in. The device
// goes away in a child of our own: a private mount namespace with an empty
// tmpfs over /dev.
TEST_F(T_SqliteVfs, RandomnessWithoutDevice) {
  // Carries the child's findings to the parent as raw bytes through a pipe, so it holds plain data
  // and no pointers. Assertions that fail in the child would not reach the parent's test result,
  // hence the checks are made by the parent.
  struct Report {
    int setup_failed;
    int delivered;
    int urandom_visible;
    time_t before;
    time_t after;
    pid_t pid;
    int64_t n_rand;
    int64_t sz_rand;
    char buffer[256];
  };
  int pipe_report[2];
  MakePipe(pipe_report);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipe_report[0]);
    Report report;
    memset(&report, 0, sizeof(report));
    // Both steps need privileges that a test run may lack; the parent then skips the test instead
    // of failing it.
    if (!CreateMountNamespace() ||
        (mount("tmpfs", "/dev", "tmpfs", 0, NULL) != 0)) {
      report.setup_failed = 1;
    } else {
      report.urandom_visible = (access("/dev/urandom", F_OK) == 0);
      report.before = time(NULL);
      // A non-zero fill, so that the zeros expected behind the delivered bytes must come from the
      // call.
      memset(report.buffer, 0x5a, sizeof(report.buffer));
      report.delivered = vfs_->xRandomness(
          vfs_, static_cast<int>(sizeof(report.buffer)), report.buffer);
      // The clock is read before and after the call, so the parent can bracket the time stamp even
      // if a second passes in between.
      report.after = time(NULL);
      report.pid = getpid();
      report.n_rand = Counter("n_rand");
      report.sz_rand = Counter("sz_rand");
    }
    WritePipe(pipe_report[1], &report, sizeof(report));
    // Leaves without running TearDown or exit handlers, which would otherwise remove the sandbox
    // that the parent still uses.
    _exit(0);
  }
  // With the parent's write end closed, a child that dies early leads to an end of file rather
  // than an endless wait.
  close(pipe_report[1]);
  Report report;
  ReadPipe(pipe_report[0], &report, sizeof(report));
  close(pipe_report[0]);
  int status;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && (WEXITSTATUS(status) == 0));
  if (report.setup_failed)
    GTEST_SKIP() << "needs a private mount namespace and a tmpfs mount";

  ASSERT_FALSE(report.urandom_visible);
  // The time stamp comes first, then the process id: 8 + 4 = 12 bytes with a 64-bit time_t. The
  // rest of the buffer is zeroed, and sz_rand counts just the 12 delivered.
  EXPECT_EQ(12, report.delivered);
  time_t stamp;
  memcpy(&stamp, report.buffer, sizeof(stamp));
  EXPECT_GE(stamp, report.before);
  EXPECT_LE(stamp, report.after);
  pid_t pid;
  memcpy(&pid, report.buffer + sizeof(stamp), sizeof(pid));
  EXPECT_EQ(report.pid, pid);
  for (unsigned i = 12; i < sizeof(report.buffer); ++i)
    ASSERT_EQ(0, report.buffer[i]) << "byte " << i;
  EXPECT_EQ(1, report.n_rand);
  EXPECT_EQ(12, report.sz_rand);
  // The parent kept its device and its counters.
  EXPECT_EQ(0, Counter("n_rand"));
  EXPECT_EQ(0, access("/dev/urandom", F_OK));
}

TEST_F(T_SqliteVfs, Registration) {
  // The first call removes the registration made by SetUp; the second finds nothing and says so.
  EXPECT_TRUE(sqlite::UnregisterVfsRdOnly());
  EXPECT_FALSE(sqlite::UnregisterVfsRdOnly());
  EXPECT_TRUE(sqlite3_vfs_find("kelvo-readonly") == NULL);
  // Nothing is registered: a mapping or a new cache manager is ignored
  sqlite::RegisterFdMapping(1, 2);
  sqlite::ReplaceCacheManager(NULL);

  perf::Statistics statistics;
  EXPECT_TRUE(sqlite::RegisterVfsRdOnly(cache_mgr_, &statistics,
                                        sqlite::kVfsOptNone));
  EXPECT_EQ("currently open sqlite files",
            statistics.LookupDesc("sqlite.no_open"));
  // Has to happen inside the test, since the VFS would otherwise keep using the local statistics
  // object after its destruction.
  EXPECT_TRUE(sqlite::UnregisterVfsRdOnly());
}
