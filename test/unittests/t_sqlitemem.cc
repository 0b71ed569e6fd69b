/*
 * Checks the memory manager that serves SQLite's lookaside buffers and heap blocks out of arenas.
 * The fixture creates the singleton before a test and destroys it afterwards, so a test begins
 * with fresh arenas. The tests climb from a single lookaside arena, through the manager's growing
 * and shrinking arena lists and its allocation callbacks, to real database connections and a full
 * swap of SQLite's global allocator. Several of them read the manager's arena lists directly,
 * because the number of arenas shows whether memory was reused or given back.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo/malloc_arena.h"
#include "kelvo/prng.h"
#include "kelvo/sql.h"
#include "kelvo/sqlitemem.h"
#include "kelvo/util/posix.h"

namespace {

// Fisher-Yates over a copy, driven by the given generator.
template <typename T>
std::vector<T> ShuffleCopy(const std::vector<T> &input, Prng *prng) {
  std::vector<T> result(input);
  const size_t n = result.size();
  // Writing the bound as i + 1 < n keeps an empty input out of the loop; n - 1 would wrap around
  // for an unsigned zero. With n = 4 and i = 1, j falls in 1 to 3, so positions already settled
  // are not touched again.
  for (size_t i = 0; i + 1 < n; ++i) {
    const size_t j = i + prng->Next(n - i);
    std::swap(result[i], result[j]);
  }
  return result;
}

// The smallest database type: just the properties table.
class PlainDatabase : public sqlite::Database<PlainDatabase> {
  // The constructor is protected, so the base class needs friendship to build the object in its
  // inherited Create and Open.
  friend class sqlite::Database<PlainDatabase>;

 public:
  static const float kLatestSchema;
  static const unsigned kLatestSchemaRevision;

  // These hooks report success without doing anything, which leaves the schema exactly as the base
  // class made it.
  bool CreateEmptyDatabase() { return true; }
  bool CheckSchemaCompatibility() { return true; }
  bool LiveSchemaUpgradeIfNecessary() { return true; }
  bool CompactDatabase() const { return true; }

 protected:
  PlainDatabase(const std::string &filename, const OpenMode open_mode)
      : sqlite::Database<PlainDatabase>(filename, open_mode) {}
};

const float PlainDatabase::kLatestSchema = 1.0;
const unsigned PlainDatabase::kLatestSchemaRevision = 1;

}  // anonymous namespace

class T_Sqlitemem : public ::testing::Test {
 protected:
  T_Sqlitemem() : mem_mgr_(NULL) {}

  virtual void SetUp() {
    // An instance still alive here would mean that an earlier test leaked it, and its arenas would
    // distort the counts below.
    EXPECT_FALSE(SqliteMemoryManager::HasInstance());
    mem_mgr_ = SqliteMemoryManager::GetInstance();
    ASSERT_TRUE(SqliteMemoryManager::HasInstance());
  }

  virtual void TearDown() {
    // Must also cope with a singleton that is already gone, since GlobalArenas destroys it in its
    // last round.
    SqliteMemoryManager::CleanupInstance();
    EXPECT_FALSE(SqliteMemoryManager::HasInstance());
  }

  SqliteMemoryManager *mem_mgr_;
};

TEST_F(T_Sqlitemem, LookasideBufferArena) {
  typedef SqliteMemoryManager::LookasideBufferArena Arena;
  const unsigned N = Arena::kBuffersPerArena;
  Arena la_arena;
  EXPECT_TRUE(la_arena.IsEmpty());

  char *buffer = static_cast<char *>(la_arena.GetBuffer());
  EXPECT_TRUE(buffer != NULL);
  EXPECT_TRUE(la_arena.Contains(buffer));
  // A fresh arena hands out its first buffer, so this pointer is also the start of the arena. The
  // four probes pin down a half-open range: start - 1 and start + kArenaSize are outside, start +
  // kArenaSize - 1 is inside, even though it is not the start of a buffer.
  EXPECT_FALSE(la_arena.Contains(buffer - 1));
  EXPECT_FALSE(la_arena.Contains(buffer + Arena::kArenaSize));
  EXPECT_TRUE(la_arena.Contains(buffer + Arena::kArenaSize - 1));
  EXPECT_FALSE(la_arena.Contains(NULL));
  EXPECT_FALSE(la_arena.IsEmpty());
  la_arena.PutBuffer(buffer);
  EXPECT_TRUE(la_arena.IsEmpty());

  void *buffer_multi[N];
  for (unsigned i = 0; i < N; ++i) {
    buffer_multi[i] = la_arena.GetBuffer();
    EXPECT_TRUE(buffer_multi[i] != NULL);
    EXPECT_TRUE(la_arena.Contains(buffer_multi[i]));
    // Lowest free index first, so the buffers lie back to back.
    EXPECT_EQ(buffer + i * Arena::kBufferSize, buffer_multi[i]);
  }
  EXPECT_FALSE(la_arena.IsEmpty());
  // A full arena answers with null. Adding another arena is the manager's job, as the
  // LookasideBuffer test shows.
  EXPECT_TRUE(la_arena.GetBuffer() == NULL);

  Prng prng;
  // Seeded from the clock, so the order of release differs between runs.
  prng.InitLocaltime();
  std::vector<unsigned> bufferids;
  for (unsigned i = 0; i < N; ++i) bufferids.push_back(i);
  bufferids = ShuffleCopy(bufferids, &prng);

  // Punches holes at random positions, then refills them. The new pointers go into the same slots
  // of buffer_multi, although a slot may now hold a different buffer than before. The null that
  // follows shows that exactly the N / 2 freed buffers were available again.
  for (unsigned i = 0; i < N / 2; ++i)
    la_arena.PutBuffer(buffer_multi[bufferids[i]]);
  for (unsigned i = 0; i < N / 2; ++i) {
    buffer_multi[bufferids[i]] = la_arena.GetBuffer();
    EXPECT_TRUE(buffer_multi[bufferids[i]] != NULL);
    EXPECT_TRUE(la_arena.Contains(buffer_multi[bufferids[i]]));
  }
  EXPECT_TRUE(la_arena.GetBuffer() == NULL);

  for (unsigned i = 0; i < N; ++i)
    la_arena.PutBuffer(buffer_multi[bufferids[i]]);
  EXPECT_TRUE(la_arena.IsEmpty());
}

TEST_F(T_Sqlitemem, LookasideBuffer) {
  const unsigned N = SqliteMemoryManager::LookasideBufferArena::kBuffersPerArena;
  void *buffer_multi[N + 1];
  for (unsigned i = 0; i < N; ++i) {
    buffer_multi[i] = mem_mgr_->GetLookasideBuffer();
    EXPECT_TRUE(buffer_multi[i] != NULL);
  }
  EXPECT_EQ(1u, mem_mgr_->lookaside_buffer_arenas_.size());

  // One buffer more than an arena holds, which forces a second arena.
  buffer_multi[N] = mem_mgr_->GetLookasideBuffer();
  EXPECT_TRUE(buffer_multi[N] != NULL);
  EXPECT_EQ(2u, mem_mgr_->lookaside_buffer_arenas_.size());

  // The first N buffers fill the first arena. Returning the last of them empties it, and it is
  // dropped because the second arena is still there. The remaining arena is kept even when it
  // becomes empty, so the count stays at one.
  for (unsigned i = 0; i < N; ++i) mem_mgr_->PutLookasideBuffer(buffer_multi[i]);
  EXPECT_EQ(1u, mem_mgr_->lookaside_buffer_arenas_.size());
  mem_mgr_->PutLookasideBuffer(buffer_multi[N]);
  EXPECT_EQ(1u, mem_mgr_->lookaside_buffer_arenas_.size());

  // A buffer that no arena handed out is refused.
  char foreign[16];
  EXPECT_THROW(mem_mgr_->PutLookasideBuffer(foreign), std::runtime_error);
}

TEST_F(T_Sqlitemem, Malloc) {
  EXPECT_EQ(1u, mem_mgr_->malloc_arenas_.size());
  void *p[4];
  // Four blocks of 2 MB do not fit into one arena. Freeing p[3] alone brings the count back to
  // one, so the other three share the surviving arena, which then outlives its last block.
  for (unsigned i = 0; i < 4; ++i) p[i] = mem_mgr_->GetMemory(2 * 1024 * 1024);
  EXPECT_EQ(2u, mem_mgr_->malloc_arenas_.size());
  mem_mgr_->PutMemory(p[3]);
  EXPECT_EQ(1u, mem_mgr_->malloc_arenas_.size());
  for (int i = 2; i >= 0; --i) mem_mgr_->PutMemory(p[i]);
  EXPECT_EQ(1u, mem_mgr_->malloc_arenas_.size());
}

TEST_F(T_Sqlitemem, Realloc) {
  unsigned char pattern_one_1kb[1016];
  memset(pattern_one_1kb, 0xFF, sizeof(pattern_one_1kb));
  // Swaps in an arena prefilled with 0xFF, so that bytes the allocator has not written can be
  // recognised. This has to come before the first GetMemory, since blocks from the deleted arena
  // would dangle.
  delete mem_mgr_->malloc_arenas_[0];
  mem_mgr_->malloc_arenas_[0] =
      MallocArena::CreateInitialized(SqliteMemoryManager::kArenaSize, 0xFF);

  void *p1 = mem_mgr_->GetMemory(1024);
  ASSERT_TRUE(p1 != NULL);
  // A block may be up to 8 bytes larger than requested.
  EXPECT_GE(mem_mgr_->GetMemorySize(p1), 1024);
  EXPECT_LE(mem_mgr_->GetMemorySize(p1), 1032);
  EXPECT_EQ(0, memcmp(p1, pattern_one_1kb, sizeof(pattern_one_1kb)));

  void *p2 = mem_mgr_->GetMemory(1024);
  ASSERT_TRUE(p2 != NULL);
  EXPECT_GE(mem_mgr_->GetMemorySize(p2), 1024);
  EXPECT_LE(mem_mgr_->GetMemorySize(p2), 1032);
  EXPECT_EQ(0, memcmp(p2, pattern_one_1kb, sizeof(pattern_one_1kb)));

  memset(p1, 0, 1024);
  memset(p2, 0, 1024);
  EXPECT_EQ(0, memcmp(p1, p2, 1024));

  // p1 still holds 1024 zeros and serves as the reference: the old contents must have moved along,
  // while the added part still shows the 0xFF fill.
  p2 = SqliteMemoryManager::xRealloc(p2, 2048);
  ASSERT_TRUE(p2 != NULL);
  EXPECT_EQ(0, memcmp(p2, p1, 1024));
  EXPECT_EQ(0, memcmp(static_cast<char *>(p2) + 1024, pattern_one_1kb,
                      sizeof(pattern_one_1kb)));

  // Blocks never shrink.
  EXPECT_EQ(p2, SqliteMemoryManager::xRealloc(p2, 16));
}

TEST_F(T_Sqlitemem, ReallocStress) {
  Prng prng;
  // A fixed seed makes the sequence of sizes repeatable. Blocks start with 100 to 149 bytes and
  // are reallocated to 150 to 159, so the new size always exceeds the one first requested.
  // Shuffling scatters the freed blocks over the arenas.
  prng.InitSeed(42);
  std::vector<void *> ptrs;
  for (unsigned i = 0; i < 20000; ++i) {
    void *p = mem_mgr_->GetMemory(100 + prng.Next(50));
    ASSERT_TRUE(p != NULL);
    ptrs.push_back(p);
  }
  ptrs = ShuffleCopy(ptrs, &prng);
  for (unsigned i = 0; i < ptrs.size(); ++i) {
    void *p = SqliteMemoryManager::xRealloc(ptrs[i], 150 + prng.Next(10));
    ASSERT_TRUE(p != NULL);
  }
}

TEST_F(T_Sqlitemem, OversizedRequest) {
  const int kArenaSize = SqliteMemoryManager::kArenaSize;
  // Nothing an arena can hold: a null result, and no arena left behind.
  EXPECT_TRUE(SqliteMemoryManager::xMalloc(kArenaSize) == NULL);
  EXPECT_TRUE(mem_mgr_->GetMemory(0) == NULL);
  EXPECT_EQ(1u, mem_mgr_->malloc_arenas_.size());

  char *p = static_cast<char *>(SqliteMemoryManager::xMalloc(64));
  ASSERT_TRUE(p != NULL);
  memset(p, 'x', 64);
  // The old block survives a failed reallocation.
  EXPECT_TRUE(SqliteMemoryManager::xRealloc(p, kArenaSize) == NULL);
  EXPECT_EQ(1u, mem_mgr_->malloc_arenas_.size());
  EXPECT_EQ(std::string(64, 'x'), std::string(p, 64));
  SqliteMemoryManager::xFree(p);

  // Sizes go up to the next multiple of 8: 8 stays 8, 9 becomes 16 and 1025 becomes 1032.
  const struct {
    int size;
    int rounded;
  } cases[] = {{1, 8}, {7, 8}, {8, 8}, {9, 16}, {1024, 1024}, {1025, 1032}};
  for (const auto &c : cases)
    EXPECT_EQ(c.rounded, SqliteMemoryManager::xRoundup(c.size)) << c.size;
}

TEST_F(T_Sqlitemem, ReadOnlyConnection) {
  const std::string sandbox = "./kelvo_ut_sqlitemem";
  ASSERT_TRUE(MkdirDeep(sandbox, 0700, true));
  const std::string dbp = sandbox + "/db";
  PlainDatabase *db = PlainDatabase::Create(dbp);
  ASSERT_TRUE(db != NULL);
  delete db;
  // This pointer stays valid for the whole test because the manager keeps its last lookaside
  // arena.
  SqliteMemoryManager::LookasideBufferArena *arena =
      mem_mgr_->lookaside_buffer_arenas_[0];

  // Only read-only connections take a lookaside buffer.
  db = PlainDatabase::Open(dbp, PlainDatabase::kOpenReadWrite);
  ASSERT_TRUE(db != NULL);
  EXPECT_TRUE(arena->IsEmpty());
  delete db;

  PlainDatabase *db1 = PlainDatabase::Open(dbp, PlainDatabase::kOpenReadOnly);
  ASSERT_TRUE(db1 != NULL);
  EXPECT_FALSE(arena->IsEmpty());
  PlainDatabase *db2 = PlainDatabase::Open(dbp, PlainDatabase::kOpenReadOnly);
  ASSERT_TRUE(db2 != NULL);
  // Runs a lookup on this connection, so there is schema and statement memory for the statistics
  // to report.
  EXPECT_TRUE(db2->HasProperty(PlainDatabase::kSchemaVersionKey));

  sqlite::MemStatistics stats;
  db2->GetMemStatistics(&stats);
  EXPECT_GE(stats.lookaside_slots_used, 0);
  EXPECT_LE(stats.lookaside_slots_max,
            static_cast<int>(SqliteMemoryManager::kLookasideSlotsPerDb));
  EXPECT_GE(stats.page_cache_used, 0);
  EXPECT_GT(stats.schema_used, 0);
  EXPECT_GT(stats.stmt_used, 0);

  // Each connection gives back its own buffer.
  delete db1;
  EXPECT_FALSE(arena->IsEmpty());
  delete db2;
  EXPECT_TRUE(arena->IsEmpty());
  EXPECT_TRUE(RemoveTree(sandbox));
}

// Installing the arenas, using SQLite through them and restoring SQLite's own
// allocator works more than once in a process.
TEST_F(T_Sqlitemem, GlobalArenas) {
  for (unsigned round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The first round uses the instance from SetUp; later rounds need a new one because the
    // previous round destroyed it.
    if (!SqliteMemoryManager::HasInstance())
      mem_mgr_ = SqliteMemoryManager::GetInstance();
    // SQLite accepts a new global memory configuration only while it is shut down.
    ASSERT_EQ(SQLITE_OK, sqlite3_shutdown());
    mem_mgr_->AssignGlobalArenas();
    // The second call is deliberate: assigning twice must not change the outcome.
    mem_mgr_->AssignGlobalArenas();

    sqlite3 *db = NULL;
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    ASSERT_EQ(SQLITE_OK, sqlite3_exec(db,
                                      "CREATE TABLE t (x TEXT);"
                                      "INSERT INTO t VALUES (hex(randomblob(3000)));"
                                      "INSERT INTO t SELECT x FROM t;",
                                      NULL, NULL, NULL));
    EXPECT_FALSE(mem_mgr_->malloc_arenas_[0]->IsEmpty());
    // SQLite still accounts for its memory.
    EXPECT_GT(sqlite3_memory_used(), 0);
    EXPECT_EQ(SQLITE_OK, sqlite3_close(db));

    // The order matters: SQLite has to release what it holds in the arenas before the manager
    // frees them.
    ASSERT_EQ(SQLITE_OK, sqlite3_shutdown());
    SqliteMemoryManager::CleanupInstance();
    mem_mgr_ = NULL;

    // Back on SQLite's own allocator.
    ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
    EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t (x);", NULL, NULL,
                                      NULL));
    EXPECT_EQ(SQLITE_OK, sqlite3_close(db));
  }
}
