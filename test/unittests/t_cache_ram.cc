/*
 * Exercises the in-memory cache manager, mostly through a fixture whose cache holds 64 bytes and
 * 1024 descriptors. An object normally goes through StartTxn, Write and CommitTxn in memory that
 * the caller provides, and is then reached through Open, Pread and Close; OpenFromTxn gives a
 * descriptor before the commit. Four 16-byte objects fill the budget exactly, so a fifth shows
 * which entry is given up, and why open or pinned entries stay. Tests that need other sizes or
 * their own statistics build a separate cache.
 */
#include <alloca.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/cache.h"
#include "kelvo/cache_ram.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/kvstore.h"
#include "kelvo/prng.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"

namespace {

// Filled by CollectLog and read by DeprecationWarning. Being global, the list outlives a single
// test, so a test must clear it before installing the collector.
std::vector<std::string> g_log;
int g_log_mask = 0;

// Messages from other log sources are dropped, so the test can demand an exact message count. Just
// the mask of the latest cache message is kept.
void CollectLog(const LogSource source, const int mask, const char *msg) {
  if (source == kLogCache) {
    g_log.push_back(msg);
    g_log_mask = mask;
  }
}

}  // anonymous namespace

// A quarter of the fixture's 64-byte budget. The eviction tests depend on this ratio: 4 * 16 = 64
// fits, 5 * 16 = 80 does not.
static const int64_t alloc_size = 16;

class T_RamCacheManager : public ::testing::Test {
 public:
  T_RamCacheManager()
      : ramcache_(64, 1024, MemoryKvStore::kMallocLibc,
                  perf::StatisticsTemplate("test", &statistics_)) {
    // This makes a_ the same id as Object(1), so a test that mixes the two is dealing with one
    // object.
    a_.digest[1] = 1;
    memset(buf_, 42, sizeof(buf_));
  }

 protected:
  // Object k is a_ with digest byte 1 set to k
  shash::Any Object(unsigned k) {
    // Works on a copy, so a_ stays as it is. The digest element is one byte wide, so k has to stay
    // below 256 for the ids to differ.
    shash::Any id = a_;
    id.digest[1] = k;
    return id;
  }
  // The descriptor is handed to the caller. If it is not closed, the object stays referenced and
  // cannot be evicted for the rest of the test.
  int OpenObject(unsigned k) {
    return ramcache_.Open(CacheManager::LabeledObject(Object(k)));
  }
  // Asks the regular store directly, so an object committed with the volatile label is not what
  // this looks at.
  int64_t RefcountOf(const shash::Any &id) {
    return ramcache_.regular_entries_.GetRefcount(id);
  }
  // Takes the cache as an argument because UnknownSize measures its own instance and not the
  // fixture's.
  static size_t RegularUsed(RamCacheManager *ramcache) {
    return ramcache->regular_entries_.GetUsed();
  }

  // Five objects started and written, each in its own transaction; the
  // label (if any) goes to transaction label_txn
  void StartFive(int flags, unsigned label_txn) {
    for (unsigned k = 1; k <= 5; ++k) {
      // The division rounds down and the extra element makes up for it. If Aligned took 32 bytes
      // and the record 40, 40 / 32 + 1 = 2 elements give 64 bytes. Vectors are used because the
      // transactions must outlive this function, which alloca memory would not.
      txn_storage_[k].resize(ramcache_.SizeOfTxn() / sizeof(Aligned) + 1);
      txn_[k] = &txn_storage_[k][0];
      EXPECT_EQ(0, ramcache_.StartTxn(Object(k), alloc_size, txn_[k]));
    }
    // The label has to reach the transaction before its commit, because the commit decides by it
    // where and how the object is kept.
    if (flags != 0) {
      CacheManager::Label label;
      label.flags = flags;
      ramcache_.CtrlTxn(label, 0, txn_[label_txn]);
    }
    // All five transactions now hold 80 bytes together, more than the budget of 64. That is
    // allowed: the room is needed when an object enters the store, not while it is being written.
    for (unsigned k = 1; k <= 5; ++k)
      EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn_[k]));
  }
  // Commits in rising order, which makes object 1 the oldest entry and so the first candidate when
  // object 5 needs room.
  void CommitAll() {
    for (unsigned k = 1; k <= 5; ++k)
      EXPECT_EQ(0, ramcache_.CommitTxn(txn_[k])) << k;
  }

  // The record's type is known only to the cache, so its memory gets the strictest standard
  // alignment.
  typedef std::max_align_t Aligned;
  std::vector<Aligned> txn_storage_[6];
  void *txn_[6];

  // Must stay declared before ramcache_, which receives its address in the constructor. Members
  // are destroyed in reverse order, so the counters also outlive the cache.
  perf::Statistics statistics_;
  shash::Any a_;
  RamCacheManager ramcache_;
  unsigned char buf_[alloc_size];
};


TEST_F(T_RamCacheManager, TransactionCommit) {
  void *txn = alloca(ramcache_.SizeOfTxn());
  EXPECT_EQ(0, ramcache_.StartTxn(a_, alloc_size, txn));
  EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn));
  EXPECT_EQ(0, ramcache_.CommitTxn(txn));
  // Both the 64-byte budget and the 16 bytes stored are far below a megabyte, hence the 0.
  EXPECT_EQ("Internal in-memory cache manager (size 0MB)\n",
            ramcache_.Describe());
}

TEST_F(T_RamCacheManager, TransactionReset) {
  void *txn = alloca(ramcache_.SizeOfTxn());
  EXPECT_EQ(0, ramcache_.StartTxn(a_, alloc_size, txn));
  EXPECT_EQ(4, ramcache_.Write(buf_, 4, txn));
  EXPECT_EQ(0, ramcache_.Reset(txn));
  // Succeeds only if Reset dropped the first 4 bytes: 4 + 16 = 20 would exceed the announced 16
  // and be refused.
  EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn));
  EXPECT_EQ(0, ramcache_.CommitTxn(txn));
}

TEST_F(T_RamCacheManager, TransactionWrite) {
  void *txn = alloca(ramcache_.SizeOfTxn());
  memset(buf_ + alloc_size / 2, 24, alloc_size / 2);
  std::vector<unsigned char> data(buf_, buf_ + alloc_size);
  // Twice the announced size, so that the 16-byte write starting at offset 8 below reads from
  // valid memory.
  data.resize(2 * alloc_size, 24);
  EXPECT_EQ(0, ramcache_.StartTxn(a_, alloc_size, txn));
  EXPECT_EQ(alloc_size / 2, ramcache_.Write(&data[0], alloc_size / 2, txn));
  // 8 bytes are already in and 8 + 16 = 24 is more than the announced 16. The write is refused as
  // a whole: had it filled up the remaining 8 bytes, the object would be complete and the open
  // below would succeed.
  EXPECT_EQ(-EFBIG,
            ramcache_.Write(&data[alloc_size / 2], alloc_size, txn));
  // Fewer bytes than announced: a broken object, nothing stored, neither by
  // the open nor by the commit
  EXPECT_EQ(-EIO, ramcache_.OpenFromTxn(txn));
  EXPECT_EQ(-ENOENT, ramcache_.Open(CacheManager::LabeledObject(a_)));
  EXPECT_EQ(-EIO, ramcache_.CommitTxn(txn));
  EXPECT_EQ(-ENOENT, ramcache_.Open(CacheManager::LabeledObject(a_)));
}

TEST_F(T_RamCacheManager, DeprecationWarning) {
  g_log.clear();
  SetAltLogFunc(CollectLog);
  {
    // The inner scope destroys the cache while the collector is still installed, so a message
    // logged on destruction would be counted too.
    perf::Statistics statistics;
    RamCacheManager ramcache(1024, 128, MemoryKvStore::kMallocLibc,
                             perf::StatisticsTemplate("w", &statistics));
  }
  SetAltLogFunc(NULL);
  // An assertion that ends the test, because g_log[0] must not be read from an empty list.
  ASSERT_EQ(1U, g_log.size());
  EXPECT_EQ("DEPRECATION WARNING: The RAM cache manager is depcreated and "
            "will be removed from future releases.", g_log[0]);
  EXPECT_EQ(kLogDebug | kLogSyslogWarn, g_log_mask);
}

TEST_F(T_RamCacheManager, UnknownSize) {
  // The object is the bytes written, not the buffer that held them
  perf::Statistics statistics;
  RamCacheManager ramcache(1024 * 1024, 128, MemoryKvStore::kMallocLibc,
                           perf::StatisticsTemplate("big", &statistics));
  void *txn = alloca(ramcache.SizeOfTxn());
  const unsigned sizes[] = {13, 5000};
  for (unsigned i = 0; i < sizeof(sizes) / sizeof(sizes[0]); ++i) {
    std::vector<unsigned char> data(sizes[i]);
    // With a modulus of 251 the pattern does not repeat in step with powers of two: byte 256 is 5,
    // not 0. A block copied to the wrong place therefore shows.
    for (unsigned j = 0; j < data.size(); ++j) data[j] = j % 251;
    EXPECT_EQ(0, ramcache.StartTxn(Object(i + 1), CacheManager::kSizeUnknown,
                                txn));
    // In two pieces, so that a grown buffer must keep the first
    EXPECT_EQ(7, ramcache.Write(&data[0], 7, txn));
    EXPECT_EQ(static_cast<int64_t>(sizes[i] - 7),
              ramcache.Write(&data[7], sizes[i] - 7, txn));
    EXPECT_EQ(0, ramcache.CommitTxn(txn));
    const int fd =
        ramcache.Open(CacheManager::LabeledObject(Object(i + 1)));
    EXPECT_GE(fd, 0);
    EXPECT_EQ(static_cast<int64_t>(sizes[i]), ramcache.GetSize(fd));
    // Ten bytes more than the object, so the read has to stop at the object's end: asking for 23
    // bytes returns 13.
    std::vector<unsigned char> out(sizes[i] + 10);
    EXPECT_EQ(static_cast<int64_t>(sizes[i]),
              ramcache.Pread(fd, &out[0], out.size(), 0));
    out.resize(sizes[i]);
    EXPECT_EQ(data, out);
    EXPECT_EQ(0, ramcache.Close(fd));
  }
  EXPECT_EQ(13U + 5000U, RegularUsed(&ramcache));
}

TEST_F(T_RamCacheManager, Read) {
  void *txn = alloca(ramcache_.SizeOfTxn());
  unsigned char out[alloc_size];
  EXPECT_EQ(0, ramcache_.StartTxn(a_, alloc_size, txn));
  EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn));
  EXPECT_EQ(0, ramcache_.CommitTxn(txn));
  const int fd = ramcache_.Open(CacheManager::LabeledObject(a_));
  EXPECT_GE(fd, 0);
  EXPECT_EQ(alloc_size, ramcache_.Pread(fd, out, alloc_size, 0));
  EXPECT_EQ(0, memcmp(buf_, out, alloc_size));
  EXPECT_EQ(0, ramcache_.Readahead(fd));
  EXPECT_EQ(0, ramcache_.Close(fd));
  EXPECT_EQ(-EBADF, ramcache_.Close(fd));
  EXPECT_EQ(-EBADF, ramcache_.Pread(fd, out, alloc_size, 0));
  EXPECT_EQ(-EBADF, ramcache_.Readahead(fd));
  EXPECT_EQ(-ENOENT, OpenObject(9));
  // Only the open of object 9 counts as a miss; the calls refused with -EBADF leave the counter
  // alone.
  EXPECT_EQ(1, statistics_.Lookup("test.n_openmiss")->Get());
}

TEST_F(T_RamCacheManager, OpenFromTxn) {
  void *txn = alloca(ramcache_.SizeOfTxn());
  EXPECT_EQ(0, ramcache_.StartTxn(a_, alloc_size, txn));
  EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn));
  const int fd = ramcache_.OpenFromTxn(txn);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(alloc_size, ramcache_.GetSize(fd));
  EXPECT_EQ(0, ramcache_.Close(fd));
  EXPECT_EQ(0, ramcache_.AbortTxn(txn));
  // The object was stored by the open
  EXPECT_GE(ramcache_.Open(CacheManager::LabeledObject(a_)), 0);
}

TEST_F(T_RamCacheManager, OpenFromTxnThenCommit) {
  // Objects 1-3 and object 4 fill the budget exactly; committing object 4
  // after opening it from the transaction replaces it, evicting nothing
  void *txn = alloca(ramcache_.SizeOfTxn());
  for (unsigned k = 1; k <= 3; ++k) {
    EXPECT_EQ(0, ramcache_.StartTxn(Object(k), alloc_size, txn));
    EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn));
    EXPECT_EQ(0, ramcache_.CommitTxn(txn));
  }
  CacheManager::Label label;
  label.flags = CacheManager::kLabelPinned;
  EXPECT_EQ(0, ramcache_.StartTxn(Object(4), alloc_size, txn));
  ramcache_.CtrlTxn(label, 0, txn);
  EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn));
  const int fd = ramcache_.OpenFromTxn(txn);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, ramcache_.CommitTxn(txn));
  // If the commit added object 4 a second time, 80 bytes would be needed and one of objects 1 to 3
  // would have to go.
  EXPECT_EQ(0, statistics_.Lookup("test.n_overrun")->Get());
  for (unsigned k = 1; k <= 3; ++k) {
    const int fd_k = OpenObject(k);
    EXPECT_GE(fd_k, 0) << k;
    EXPECT_EQ(0, ramcache_.Close(fd_k));
  }
  // The pin and the open: two references, and the replace kept them
  EXPECT_EQ(2, RefcountOf(Object(4)));
  EXPECT_EQ(0, ramcache_.Close(fd));
  EXPECT_EQ(1, RefcountOf(Object(4)));
}

TEST_F(T_RamCacheManager, Dup) {
  void *txn = alloca(ramcache_.SizeOfTxn());
  int fd = 0;
  EXPECT_EQ(0, ramcache_.StartTxn(a_, alloc_size, txn));
  EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn));
  // Descriptor 0 is in range but not open yet, so it is refused like any closed one.
  EXPECT_EQ(-EBADF, ramcache_.Dup(fd));
  fd = ramcache_.OpenFromTxn(txn);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(alloc_size, ramcache_.GetSize(fd));
  const int dupfd = ramcache_.Dup(fd);
  EXPECT_GE(dupfd, 0);
  // Each descriptor holds its own reference, so the duplicate stays usable after the original is
  // closed.
  EXPECT_EQ(0, ramcache_.Close(fd));
  EXPECT_EQ(alloc_size, ramcache_.GetSize(dupfd));
  EXPECT_EQ(0, ramcache_.Close(dupfd));
  EXPECT_EQ(0, RefcountOf(a_));
  EXPECT_EQ(0, ramcache_.AbortTxn(txn));
}

// The fifth commit needs 16 bytes and evicts just the oldest object, so object 2 is still there.
TEST_F(T_RamCacheManager, Eviction) {
  StartFive(0, 0);
  CommitAll();
  EXPECT_EQ(-ENOENT, OpenObject(1));
  EXPECT_GE(OpenObject(2), 0);
}

TEST_F(T_RamCacheManager, OpenEntries) {
  StartFive(0, 0);
  for (unsigned k = 1; k <= 4; ++k)
    EXPECT_GE(ramcache_.OpenFromTxn(txn_[k]), 0);
  // Four open objects take up the full 64 bytes and none of them may be evicted. The transaction
  // survives the failed open and still has to be aborted.
  EXPECT_LT(ramcache_.OpenFromTxn(txn_[5]), 0);
  EXPECT_EQ(0, ramcache_.AbortTxn(txn_[5]));
  for (unsigned k = 1; k <= 4; ++k) EXPECT_EQ(0, ramcache_.AbortTxn(txn_[k]));
}

// Object 1 would be the oldest and first to go, but the pin counts as a reference, so object 2 is
// evicted in its place.
TEST_F(T_RamCacheManager, PinnedEntry) {
  StartFive(CacheManager::kLabelPinned, 1);
  CommitAll();
  EXPECT_GE(OpenObject(1), 0);
  EXPECT_EQ(-ENOENT, OpenObject(2));
}

// The volatile object 4 is given up ahead of the regular ones, although objects 1 to 3 are older.
TEST_F(T_RamCacheManager, VolatileEntry) {
  StartFive(CacheManager::kLabelVolatile, 4);
  CommitAll();
  EXPECT_GE(OpenObject(1), 0);
  EXPECT_EQ(-ENOENT, OpenObject(4));
  EXPECT_EQ(1, statistics_.Lookup("test.n_openregular")->Get());
}

TEST_F(T_RamCacheManager, LargeCommit) {
  void *txn1 = alloca(ramcache_.SizeOfTxn());
  void *txn2 = alloca(ramcache_.SizeOfTxn());
  void *txn3 = alloca(ramcache_.SizeOfTxn());
  unsigned char large[4 * alloc_size];
  memset(large, 7, sizeof(large));
  EXPECT_EQ(0, ramcache_.StartTxn(Object(1), alloc_size, txn1));
  EXPECT_EQ(0, ramcache_.StartTxn(Object(2), alloc_size, txn2));
  // Object 3 takes 4 * 16 = 64 bytes, the whole budget, so it can be committed only when nothing
  // else has to stay.
  EXPECT_EQ(0, ramcache_.StartTxn(Object(3), 4 * alloc_size, txn3));
  EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn1));
  EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn2));
  EXPECT_EQ(4 * alloc_size, ramcache_.Write(large, 4 * alloc_size, txn3));
  EXPECT_EQ(0, ramcache_.CommitTxn(txn1));
  const int fd = ramcache_.OpenFromTxn(txn2);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, ramcache_.CommitTxn(txn2));
  // Object 1 can go, object 2 is open: not enough room
  EXPECT_EQ(-ENOSPC, ramcache_.CommitTxn(txn3));
  // A commit that fails for lack of room does not bring back what it evicted on the way.
  EXPECT_EQ(-ENOENT, OpenObject(1));
  EXPECT_EQ(0, ramcache_.Close(fd));

  // The failed commit does not leave a transaction to retry, so the object is started and written
  // again in the same memory.
  EXPECT_EQ(0, ramcache_.StartTxn(Object(3), 4 * alloc_size, txn3));
  EXPECT_EQ(4 * alloc_size, ramcache_.Write(large, 4 * alloc_size, txn3));
  EXPECT_EQ(0, ramcache_.CommitTxn(txn3));
  EXPECT_EQ(-ENOENT, OpenObject(2));
  unsigned char out[4 * alloc_size];
  const int fd3 = OpenObject(3);
  EXPECT_EQ(4 * alloc_size, ramcache_.Pread(fd3, out, sizeof(out), 0));
  EXPECT_EQ(0, memcmp(large, out, sizeof(out)));

  // More than the whole budget is refused before anything is allocated
  EXPECT_EQ(-ENOSPC, ramcache_.StartTxn(Object(5), 4 * alloc_size + 1, txn1));
}

TEST_F(T_RamCacheManager, OpenClose) {
  void *txn = alloca(ramcache_.SizeOfTxn());
  Prng prng;
  prng.InitLocaltime();
  // Must match the descriptor limit given in the fixture's constructor, so that the next Dup after
  // filling the list fails with -ENFILE.
  std::vector<int> fds(1024);
  EXPECT_EQ(0, ramcache_.StartTxn(a_, alloc_size, txn));
  EXPECT_EQ(alloc_size, ramcache_.Write(buf_, alloc_size, txn));
  fds[0] = ramcache_.OpenFromTxn(txn);
  EXPECT_GE(fds[0], 0);
  EXPECT_EQ(0, ramcache_.CommitTxn(txn));
  for (unsigned i = 1; i < 1024; ++i) {
    fds[i] = ramcache_.Dup(fds[0]);
    EXPECT_GE(fds[i], 0);
  }
  EXPECT_EQ(-ENFILE, ramcache_.Dup(fds[0]));
  // Each round frees one place in a full table and takes it again at once, so a place lost on the
  // way would soon make Dup fail.
  for (unsigned i = 0; i < 10000; ++i) {
    const unsigned j = prng.Next(1024);
    EXPECT_EQ(0, ramcache_.Close(fds[j]));
    const int adj = (j == 0) ? 1023 : j - 1;
    fds[j] = ramcache_.Dup(adj);
    EXPECT_GE(fds[j], 0);
  }
  for (unsigned i = 0; i < 1024; ++i) EXPECT_EQ(0, ramcache_.Close(fds[i]));
  // All 1024 references are gone, so neither Close nor Dup miscounted over the 10000 rounds.
  EXPECT_EQ(0, RefcountOf(a_));
}
