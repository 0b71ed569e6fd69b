/*
 * Exercises the in-memory tables of namespace glue that tie inodes to paths, names, stat records
 * and cached content. The tests drive a tracker through a sequence of calls, then compare its
 * look-ups, enumeration and statistics with the expected state, so adding or dropping a call can
 * shift the expected counters. Enumeration runs from BeginEnumerate through the Next calls to
 * EndEnumerate; for the inode tracker it is bracketed by Lock and Unlock. Some tests reach outside
 * the process state with a forked child, a background cleaner or a file in the working directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/glue_buffer.h"
#include "kelvo/prng.h"
#include "kelvo/shortstring.h"
#include "kelvo/smallhash.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/wait.h"

namespace glue {

class T_GlueBuffer : public ::testing::Test {
 protected:
  virtual void SetUp() {}

  // Prunes as if the clock stood at now, so that expiry can be tested by passing a future time
  // instead of sleeping.
  static void DoPrune(DentryTracker *tracker, uint64_t now) {
    tracker->DoPrune(now);
  }

  static PathString Path(const std::string &path) { return PathString(path); }

  // Google Test builds a new fixture for each test, so every test starts with an empty tracker and
  // zeroed counters.
  InodeTracker inode_tracker_;
};

namespace {

// Every (parent, name) pair and every inode a tracker enumerates.
void EnumerateAll(InodeTracker *tracker,
                  std::set<std::pair<uint64_t, std::string> > *entries,
                  std::set<uint64_t> *inodes) {
  // The lock covers the whole walk, from the cursor's creation to its end. Entries and inodes are
  // walked separately on the same cursor. Results are added to the caller's sets, which must be
  // cleared before reuse, and duplicates collapse there.
  tracker->Lock();
  InodeTracker::Cursor cursor = tracker->BeginEnumerate();
  uint64_t parent = 0;
  NameString name;
  while (tracker->NextEntry(&cursor, &parent, &name))
    entries->insert(std::make_pair(parent, name.ToString()));
  uint64_t inode = 0;
  while (tracker->NextInode(&cursor, &inode)) inodes->insert(inode);
  tracker->EndEnumerate(&cursor);
  tracker->Unlock();
}

}  // anonymous namespace


TEST_F(T_GlueBuffer, InodeTracker) {
  uint64_t inode_parent = 0;
  uint64_t inode = 0;
  NameString name;

  inode_tracker_.Lock();
  InodeTracker::Cursor cursor = inode_tracker_.BeginEnumerate();
  EXPECT_FALSE(inode_tracker_.NextEntry(&cursor, &inode_parent, &name));
  // A cursor that has reached the end must stay there when asked again, not start over.
  EXPECT_FALSE(inode_tracker_.NextEntry(&cursor, &inode_parent, &name));
  EXPECT_FALSE(inode_tracker_.NextInode(&cursor, &inode));
  inode_tracker_.EndEnumerate(&cursor);
  inode_tracker_.Unlock();

  // The inode numbers are powers of two so that the loop below can OR them into a bitset: 1 | 2 |
  // 4 | 8 = 15 proves that each one was seen.
  inode_tracker_.VfsGet(InodeEx(1, InodeEx::kDirectory), Path(""));
  inode_tracker_.VfsGet(InodeEx(2, InodeEx::kDirectory), Path("/foo"));
  inode_tracker_.VfsGet(InodeEx(4, InodeEx::kRegular), Path("/foo/bar"));
  inode_tracker_.VfsGet(InodeEx(8, InodeEx::kSymlink), Path("/foo/bar/baz"));

  int bitset_entry = 0;
  int bitset_inode = 0;
  inode_tracker_.Lock();
  cursor = inode_tracker_.BeginEnumerate();
  // Four rounds for four records. The order is left open, and an entry and an inode from the same
  // round need not belong together, hence two separate switches.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(inode_tracker_.NextEntry(&cursor, &inode_parent, &name));
    EXPECT_TRUE(inode_tracker_.NextInode(&cursor, &inode));
    switch (inode_parent) {
      // The root is the record with parent inode 0 and an empty name. The other cases are the
      // inode of the parent directory, for example parent 2 (/foo) for the name "bar".
      case 0:
        EXPECT_TRUE(name.IsEmpty());
        bitset_entry |= 1;
        break;
      case 1:
        EXPECT_EQ("foo", name.ToString());
        bitset_entry |= 2;
        break;
      case 2:
        EXPECT_EQ("bar", name.ToString());
        bitset_entry |= 4;
        break;
      case 4:
        EXPECT_EQ("baz", name.ToString());
        bitset_entry |= 8;
        break;
      default:
        ADD_FAILURE() << "unexpected parent inode " << inode_parent;
    }
    switch (inode) {
      case 1:
      case 2:
      case 4:
      case 8:
        bitset_inode |= static_cast<int>(inode);
        break;
      default:
        ADD_FAILURE() << "unexpected inode " << inode;
    }
  }
  EXPECT_EQ(15, bitset_entry);
  EXPECT_EQ(15, bitset_inode);
  EXPECT_FALSE(inode_tracker_.NextEntry(&cursor, &inode_parent, &name));
  EXPECT_FALSE(inode_tracker_.NextInode(&cursor, &inode));
  inode_tracker_.EndEnumerate(&cursor);
  inode_tracker_.Unlock();

  // Inode 42 was never registered. For a known inode the result is the last path component and the
  // parent's inode.
  EXPECT_FALSE(inode_tracker_.FindDentry(42, &inode_parent, &name));
  EXPECT_TRUE(inode_tracker_.FindDentry(4, &inode_parent, &name));
  EXPECT_STREQ("bar", name.c_str());
  EXPECT_EQ(2U, inode_parent);
}


// References, release, look-ups and replacement keep the tables consistent.
TEST_F(T_GlueBuffer, InodeTrackerLifecycle) {
  inode_tracker_.VfsGet(InodeEx(1, InodeEx::kDirectory), Path(""));
  inode_tracker_.VfsGet(InodeEx(2, InodeEx::kDirectory), Path("/foo"));
  // Takes two references at once. With the VfsGet that follows, inode 3 holds three, which the
  // release block below gives back as 2 and then 1.
  inode_tracker_.VfsGetBy(InodeEx(3, InodeEx::kRegular), 2, Path("/foo/bar"));
  // A second reference of a known path does not make a second record
  inode_tracker_.VfsGet(InodeEx(3, InodeEx::kRegular), Path("/foo/bar"));

  // The look-up goes by inode number alone; on a hit the stored file type is written back into the
  // probe, here kRegular in place of kUnknownType.
  InodeEx probe(3, InodeEx::kUnknownType);
  PathString path;
  EXPECT_TRUE(inode_tracker_.FindPath(&probe, &path));
  EXPECT_EQ("/foo/bar", path.ToString());
  EXPECT_EQ(InodeEx::kRegular, probe.GetFileType());
  EXPECT_EQ(3U, inode_tracker_.FindInode(Path("/foo/bar")));
  EXPECT_EQ(1U, inode_tracker_.FindInode(Path("")));

  {
    InodeTracker::VfsPutRaii raii = inode_tracker_.GetVfsPutRaii();
    // VfsPut returns true only when it drops the last reference: 3 - 2 leaves one, so this is
    // false, and the next call takes the count to zero.
    EXPECT_FALSE(raii.VfsPut(3, 2));
    EXPECT_TRUE(raii.VfsPut(3, 1));
    // Releasing an inode that is gone is harmless
    EXPECT_FALSE(raii.VfsPut(3, 1));
    EXPECT_FALSE(raii.VfsPut(99, 1));
  }
  probe = InodeEx(3, InodeEx::kUnknownType);
  EXPECT_FALSE(inode_tracker_.FindPath(&probe, &path));
  // A path without a tracked inode gives 0.
  EXPECT_EQ(0U, inode_tracker_.FindInode(Path("/foo/bar")));

  std::set<std::pair<uint64_t, std::string> > entries;
  std::set<uint64_t> inodes;
  EnumerateAll(&inode_tracker_, &entries, &inodes);
  std::set<std::pair<uint64_t, std::string> > expected_entries;
  // The released file has vanished from both walks; the root and /foo are what is left.
  expected_entries.insert(std::make_pair(0, ""));
  expected_entries.insert(std::make_pair(1, "foo"));
  EXPECT_EQ(expected_entries, entries);
  EXPECT_EQ(2U, inodes.size());

  // A new inode number for /foo, as after a reload
  inode_tracker_.ReplaceInode(2, InodeEx(20, InodeEx::kDirectory));
  EXPECT_EQ(20U, inode_tracker_.FindInode(Path("/foo")));
  uint64_t parent = 0;
  NameString name;
  // The old number no longer resolves, while the name, the parent and the reference count have
  // moved to inode 20.
  EXPECT_FALSE(inode_tracker_.FindDentry(2, &parent, &name));
  EXPECT_TRUE(inode_tracker_.FindDentry(20, &parent, &name));
  EXPECT_EQ("foo", name.ToString());
  EXPECT_EQ(1U, parent);
  EXPECT_TRUE(inode_tracker_.FindDentry(1, &parent, &name));
  EXPECT_TRUE(name.IsEmpty());
  EXPECT_EQ(0U, parent);
  {
    InodeTracker::VfsPutRaii raii = inode_tracker_.GetVfsPutRaii();
    // A put on the replaced number finds nothing. /foo took a single reference as inode 2, so one
    // put on 20 is enough to release it.
    EXPECT_FALSE(raii.VfsPut(2, 1));
    EXPECT_TRUE(raii.VfsPut(20, 1));
    EXPECT_TRUE(raii.VfsPut(1, 1));
  }
  entries.clear();
  inodes.clear();
  EnumerateAll(&inode_tracker_, &entries, &inodes);
  EXPECT_TRUE(entries.empty());
  EXPECT_TRUE(inodes.empty());

  // Inserts are inodes 1, 2 and 3, and removes are the three puts that returned true; replacing an
  // inode counts as neither. References add up to 1 + 1 + 2 + 1 = 5. FindPath hit once and missed
  // once, and three of the four FindInode calls found an inode.
  InodeTracker::Statistics stats = inode_tracker_.GetStatistics();
  EXPECT_EQ(3, stats.num_inserts);
  EXPECT_EQ(3, stats.num_removes);
  EXPECT_EQ(5, stats.num_references);
  EXPECT_EQ(1, stats.num_hits_path);
  EXPECT_EQ(1, stats.num_misses_path);
  EXPECT_EQ(3, stats.num_hits_inode);
}


// A copy answers like the original and is independent of it.
TEST_F(T_GlueBuffer, InodeTrackerCopy) {
  inode_tracker_.VfsGet(InodeEx(1, InodeEx::kDirectory), Path(""));
  // Inodes 2 to 199 make 198 files, all below a "/dir" that is itself never registered.
  for (unsigned i = 2; i < 200; ++i) {
    inode_tracker_.VfsGet(InodeEx(i, InodeEx::kRegular),
                          Path("/dir/file" + StringifyInt(i)));
  }
  InodeTracker copy(inode_tracker_);
  {
    // Releases the files in the original only after the copy was made, so a copy that shared
    // tables with it would lose them too.
    InodeTracker::VfsPutRaii raii = inode_tracker_.GetVfsPutRaii();
    for (unsigned i = 2; i < 200; ++i) EXPECT_TRUE(raii.VfsPut(i, 1));
  }
  for (unsigned i = 2; i < 200; ++i) {
    InodeEx probe(i, InodeEx::kUnknownType);
    PathString path;
    EXPECT_TRUE(copy.FindPath(&probe, &path));
    EXPECT_EQ("/dir/file" + StringifyInt(i), path.ToString());
    EXPECT_EQ(InodeEx::kRegular, probe.GetFileType());
    EXPECT_FALSE(inode_tracker_.FindPath(&probe, &path));
  }
  // "/dir" has no inode of its own
  uint64_t parent = 42;
  NameString name;
  EXPECT_TRUE(copy.FindDentry(7, &parent, &name));
  EXPECT_EQ("file7", name.ToString());
  // The unregistered directory reports parent inode 0. Presetting parent to 42 makes sure that
  // this 0 was really written.
  EXPECT_EQ(0U, parent);

  InodeTracker assigned;
  // Checks the assignment operator, in addition to the copy constructor above.
  assigned = copy;
  std::set<std::pair<uint64_t, std::string> > entries;
  std::set<uint64_t> inodes;
  EnumerateAll(&assigned, &entries, &inodes);
  EXPECT_EQ(200U, entries.size());  // root, "dir" and 198 files
  // The root and 198 files. This is one less than the entries, because "dir" has a path record but
  // no inode.
  EXPECT_EQ(199U, inodes.size());
  EXPECT_EQ(copy.GetStatistics().num_inserts,
            assigned.GetStatistics().num_inserts);
}


TEST_F(T_GlueBuffer, PathStore) {
  PathStore store;
  const PathString path("/a/b");
  const shash::Md5 md5(path.GetChars(), path.GetLength());
  store.Insert(md5, path);
  // Inserting the same path again adds a reference to the record instead of a new record, so two
  // Erase calls are needed below.
  store.Insert(md5, path);
  EXPECT_EQ(3U, store.size());  // "", "/a", "/a/b"

  PathString result("garbage");
  EXPECT_TRUE(store.Lookup(md5, &result));
  EXPECT_EQ("/a/b", result.ToString());
  // The root is stored under the hash of the empty string and has an empty path.
  const shash::Md5 md5_root("", 0);
  EXPECT_TRUE(store.Lookup(md5_root, &result));
  EXPECT_TRUE(result.IsEmpty());
  EXPECT_FALSE(store.Lookup(shash::Md5("/a/c", 4), &result));

  // Drops the first of two references, so the path must still resolve; the second Erase removes
  // it.
  store.Erase(md5);
  EXPECT_TRUE(store.Lookup(md5, &result));
  store.Erase(md5);
  EXPECT_FALSE(store.Lookup(md5, &result));
  // The last record released its parents in turn
  EXPECT_EQ(0U, store.size());

  // Copies are compact: removed names are not carried over
  for (unsigned i = 0; i < 100; ++i) {
    PathString p("/x" + StringifyInt(i));
    store.Insert(shash::Md5(p.GetChars(), p.GetLength()), p);
  }
  for (unsigned i = 0; i < 90; ++i) {
    PathString p("/x" + StringifyInt(i));
    store.Erase(shash::Md5(p.GetChars(), p.GetLength()));
  }
  PathStore copy(store);
  EXPECT_EQ(store.string_heap()->used(), copy.string_heap()->used());
  // Ten names survive, 90 to 99, plus the root record they share as parent.
  EXPECT_EQ(11U, copy.size());
  for (unsigned i = 90; i < 100; ++i) {
    PathString p("/x" + StringifyInt(i));
    EXPECT_TRUE(copy.Lookup(shash::Md5(p.GetChars(), p.GetLength()), &result));
    EXPECT_EQ(p, result);
  }
}


TEST_F(T_GlueBuffer, DentryTracker) {
  const uint64_t kTimeoutNever = 100000;
  DentryTracker tracker;
  uint64_t parent_inode = 0;
  NameString name;

  DentryTracker::Cursor cursor = tracker.BeginEnumerate();
  EXPECT_FALSE(tracker.NextEntry(&cursor, &parent_inode, &name));
  tracker.EndEnumerate(&cursor);

  tracker.Add(1, "one", kTimeoutNever);
  tracker.Add(2, "two", kTimeoutNever);
  // A time-out of 0 means no caching in the kernel: nothing to track
  tracker.Add(3, "zero", 0);

  cursor = tracker.BeginEnumerate();
  EXPECT_TRUE(tracker.NextEntry(&cursor, &parent_inode, &name));
  EXPECT_EQ(1U, parent_inode);
  EXPECT_EQ("one", name.ToString());
  EXPECT_TRUE(tracker.NextEntry(&cursor, &parent_inode, &name));
  EXPECT_EQ(2U, parent_inode);
  EXPECT_EQ("two", name.ToString());
  EXPECT_FALSE(tracker.NextEntry(&cursor, &parent_inode, &name));
  tracker.EndEnumerate(&cursor);

  tracker.Disable();
  // Both entries were added with a time-out of 100000, so this point in time lies past their
  // expiry and the prune can empty the list.
  DoPrune(&tracker, platform_monotonic_time() + kTimeoutNever + 1);
  cursor = tracker.BeginEnumerate();
  EXPECT_FALSE(tracker.NextEntry(&cursor, &parent_inode, &name));
  tracker.EndEnumerate(&cursor);

  // A disabled tracker drops new entries, whatever their time-out.
  tracker.Add(4, "ignore_me", kTimeoutNever);
  cursor = tracker.BeginEnumerate();
  EXPECT_FALSE(tracker.NextEntry(&cursor, &parent_inode, &name));
  tracker.EndEnumerate(&cursor);

  DentryTracker::Statistics stats = tracker.GetStatistics();
  // "zero" and "ignore_me" were never tracked, so two inserts remain, both removed again.
  EXPECT_EQ(2, stats.num_insert);
  EXPECT_EQ(2, stats.num_remove);
  // The test asks for a single prune itself; the other two counted come from the tracker's own
  // calls.
  EXPECT_EQ(3, stats.num_prune);
}


// Pruning looks at the head only: a long-lived head keeps younger,
// shorter-lived entries.
TEST_F(T_GlueBuffer, DentryPruneOrder) {
  DentryTracker tracker;
  const uint64_t now = platform_monotonic_time();
  tracker.Add(1, "long", 1000);
  tracker.Add(2, "short", 10);
  // At now + 100 "short" is long expired, but "long" sits at the head and expires only around now
  // + 1000, so nothing is removed.
  DoPrune(&tracker, now + 100);
  EXPECT_EQ(0, tracker.GetStatistics().num_remove);
  // The head has now expired and goes first, which exposes "short" behind it. The 2 on top of 1000
  // allows for the clock moving on between reading now and adding the entry.
  DoPrune(&tracker, now + 1002);
  EXPECT_EQ(2, tracker.GetStatistics().num_remove);
}


TEST_F(T_GlueBuffer, DentryMove) {
  const uint64_t kTimeoutNever = 100000;
  DentryTracker tracker;
  tracker.Add(1, "one", kTimeoutNever);
  // Move hands its entries to a new tracker on the heap, which the caller has to delete.
  DentryTracker *dst = tracker.Move();

  uint64_t parent_inode = 0;
  NameString name;
  DentryTracker::Cursor cursor = tracker.BeginEnumerate();
  EXPECT_FALSE(tracker.NextEntry(&cursor, &parent_inode, &name));
  tracker.EndEnumerate(&cursor);
  // The entry that was moved away counts as removed in the source.
  EXPECT_EQ(1, tracker.GetStatistics().num_remove);

  cursor = dst->BeginEnumerate();
  EXPECT_TRUE(dst->NextEntry(&cursor, &parent_inode, &name));
  EXPECT_EQ(1U, parent_inode);
  EXPECT_EQ("one", name.ToString());
  EXPECT_FALSE(dst->NextEntry(&cursor, &parent_inode, &name));
  dst->EndEnumerate(&cursor);
  delete dst;

  // The source goes on working after the move
  tracker.Add(2, "two", kTimeoutNever);
  cursor = tracker.BeginEnumerate();
  EXPECT_TRUE(tracker.NextEntry(&cursor, &parent_inode, &name));
  EXPECT_EQ(2U, parent_inode);
  tracker.EndEnumerate(&cursor);
}


TEST_F(T_GlueBuffer, DentryCleanerSlow) {
  DentryTracker tracker;
  // Pruning an empty tracker must be harmless.
  tracker.Prune();
  tracker.Add(0, "one", 1);
  tracker.SpawnCleaner(1);
  // The cleaner runs on its own schedule, so the test polls the counter instead of assuming when
  // the entry goes. It never prunes after the Add itself; the removal comes from the tracker.
  EXPECT_TRUE(test_wait::WaitUntil(
      [&tracker] { return tracker.GetStatistics().num_remove >= 1; }));

  DentryTracker::Statistics stats = tracker.GetStatistics();
  EXPECT_GT(stats.num_prune, 0);
  EXPECT_EQ(1, stats.num_remove);
  EXPECT_EQ(1, stats.num_insert);

  uint64_t parent_inode = 0;
  NameString name;
  DentryTracker::Cursor cursor = tracker.BeginEnumerate();
  EXPECT_FALSE(tracker.NextEntry(&cursor, &parent_inode, &name));
  tracker.EndEnumerate(&cursor);
}


// The destructor stops a cleaner that sleeps for a long interval at once.
TEST_F(T_GlueBuffer, DentryCleanerStop) {
  const uint64_t start = platform_monotonic_time_ns();
  {
    DentryTracker tracker;
    tracker.SpawnCleaner(3600);
    DentryTracker never_cleaned;
    never_cleaned.SpawnCleaner(0);
  }
  // 2000000000 ns are 2 s, for both trackers together.
  EXPECT_LT(platform_monotonic_time_ns() - start, 2000000000ULL);
}


TEST_F(T_GlueBuffer, StringHeap) {
  // The initial size is rounded up to a power of two and is at least 131072. For example, 131073
  // no longer fits 2^17 and becomes 2^18 = 262144, and 262145 becomes 2^19 = 524288.
  struct {
    uint64_t minimum_size;
    uint64_t expected;
  } cases[] = {
      {1, 131072},
      {131072, 131072},
      {131073, 262144},
      {262145, 524288},
  };
  {
    StringHeap string_heap;
    EXPECT_EQ(131072U, string_heap.GetSizeAlloc());
  }
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    StringHeap string_heap(cases[i].minimum_size);
    EXPECT_EQ(cases[i].expected, string_heap.GetSizeAlloc())
        << "minimum size " << cases[i].minimum_size;
  }

  // Strings stay readable across bins; the unusable tail counts as used up
  {
    StringHeap string_heap;
    // 65535 is the largest length that fits 16 bits. The totals below show that each string takes
    // two bytes more than its length.
    const std::string big(65535, 'x');
    StringRef first = string_heap.AddString(big.length(), big.data());
    EXPECT_EQ(131072U, string_heap.GetSizeAlloc());
    StringRef second = string_heap.AddString(5, "hello");
    // After 65537 + 7 bytes the first bin has 65528 left, which is less than the 65537 needed. A
    // second bin of twice the size is added: 131072 + 262144 = 393216.
    StringRef third = string_heap.AddString(big.length(), big.data());
    EXPECT_EQ(393216U, string_heap.GetSizeAlloc());
    // References taken before the new bin was added must still point at valid data, so growing may
    // not move old strings.
    EXPECT_EQ(big, std::string(first.data(), first.length()));
    EXPECT_EQ("hello", std::string(second.data(), second.length()));
    EXPECT_EQ(big, std::string(third.data(), third.length()));
    EXPECT_EQ(2U * 65537U + 7U, string_heap.used());
    // Removing "hello" takes its 5 + 2 bytes off the used count; the allocated bins are not
    // reduced by it in this check.
    string_heap.RemoveString(second);
    EXPECT_EQ(2U * 65537U, string_heap.used());
    EXPECT_LT(string_heap.GetUsage(), 1.0);
  }

  // The 4 GiB bin only reserves address space; a child keeps it away from
  // this process and reports through its exit status.
  const uint64_t large_size = 2147483649ULL;
  pid_t child_pid = fork();
  ASSERT_GE(child_pid, 0);
  if (child_pid == 0) {
    // The child collects its result in a flag, since a failed expectation there would not be
    // recorded in the parent's test run. The inner scope destroys the heap before the exit.
    bool ok;
    {
      StringHeap string_heap(large_size);
      ok = (string_heap.GetSizeAlloc() == 4294967296ULL);
      StringRef ref = string_heap.AddString(3, "big");
      ok = ok && (std::string(ref.data(), ref.length()) == "big");
    }
    // _exit skips exit handlers and the flushing of stdio buffers, both of which the child
    // inherited from the test process.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(child_pid, waitpid(child_pid, &status, 0));
  // This is false if a signal ended the child, in which case the exit status below carries no
  // meaning.
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}


TEST_F(T_GlueBuffer, StatStore) {
  StatStore store;
  struct stat info;
  memset(&info, 0, sizeof(info));
  info.st_ino = 42;
  EXPECT_EQ(0, store.Add(info));
  // Erase returns the inode of the last record, which is the one that takes over the freed slot.
  // With a single record that is the erased record itself.
  EXPECT_EQ(42U, store.Erase(0));

  std::vector<int> indexes;
  for (unsigned i = 0; i < 1000; ++i) {
    info.st_ino = i;
    indexes.push_back(store.Add(info));
    EXPECT_EQ(static_cast<int>(i), indexes.back());
  }

  Prng prng;
  prng.InitLocaltime();
  std::set<uint64_t> inodes;
  // Here i is the number of records left, and the random index always lies below it.
  for (unsigned i = 1000; i > 0; --i) {
    const int32_t index = prng.Next(i);
    info = store.Get(index);
    inodes.insert(info.st_ino);
    // Example for the first round: erasing index 5 of 1000 moves record 999 into slot 5 and
    // returns inode 999. A caller that keeps indexes must then point that inode at the new slot.
    const uint64_t inode = store.Erase(index);
    EXPECT_LT(inode, 1000U);
    // If the last slot itself was erased, nothing has moved and there is no record left to read at
    // that index.
    if (static_cast<unsigned>(index) < i - 1) {
      info = store.Get(index);
      EXPECT_EQ(inode, info.st_ino);
    }
  }
  // Every inode was seen exactly once over 1000 rounds, so no move lost or doubled a record.
  EXPECT_EQ(1000U, inodes.size());
  EXPECT_EQ(0U, store.size());
}


TEST_F(T_GlueBuffer, PageCacheTrackerOff) {
  PageCacheTracker tracker;
  tracker.Disable();
  struct stat info;
  memset(&info, 0, sizeof(info));
  info.st_ino = 1;
  PageCacheTracker::OpenDirectives directives =
      tracker.Open(1, shash::Any(), info);
  EXPECT_FALSE(directives.keep_cache);
  EXPECT_FALSE(directives.direct_io);
  // Neither may end the process on a disabled tracker
  tracker.Close(2);
  tracker.GetEvictRaii().Evict(3);
  // The open on a disabled tracker left no record behind.
  EXPECT_EQ(0U, tracker.GetStatistics().n_insert);
}


TEST_F(T_GlueBuffer, PageCacheTrackerBasics) {
  PageCacheTracker tracker;
  struct stat info;
  memset(&info, 0, sizeof(info));
  info.st_ino = 1;
  shash::Any hashA(shash::kShake128);
  shash::HashString("A", &hashA);
  shash::Any hashB(shash::kShake128);
  shash::HashString("B", &hashB);

  struct {
    const char *step;
    const shash::Any *hash;
    int closes_before;
    bool keep_cache;
    bool direct_io;
  } steps[] = {
      {"first open", &hashA, 0, true, false},
      {"same content", &hashA, 0, true, false},
      {"other content while open", &hashB, 0, true, true},
  };
  // The first two opens share the cached pages. The third asks for other content while those pages
  // are in use, so it bypasses the cache with direct I/O and leaves the pages in place.
  for (unsigned i = 0; i < sizeof(steps) / sizeof(steps[0]); ++i) {
    PageCacheTracker::OpenDirectives d =
        tracker.Open(1, *steps[i].hash, info);
    EXPECT_EQ(steps[i].keep_cache, d.keep_cache) << steps[i].step;
    EXPECT_EQ(steps[i].direct_io, d.direct_io) << steps[i].step;
  }

  // EXPECT_DEATH runs its statement in a child process, so the tracker here keeps its state and
  // its counters.
  EXPECT_DEATH(tracker.Close(2), ".*");
  // Two closes match the two cached opens. The direct I/O open holds no reference of its own, so a
  // third Close has to end the process.
  tracker.Close(1);
  tracker.Close(1);
  EXPECT_DEATH(tracker.Close(1), ".*");

  // Continues with inode 1 known under the first hash but closed. A positive closes_before means
  // one Close before the open; a negative one closes both remaining opens and evicts the inode.
  struct {
    const char *step;
    const shash::Any *hash;
    int closes_before;
    bool keep_cache;
    bool direct_io;
  } steps2[] = {
      {"new content after all closes flushes", &hashB, 0, false, false},
      {"still flushing generation", &hashB, 0, false, false},
      {"after one close the cache is kept", &hashB, 1, true, false},
      {"evicted inode is new again", &hashA, -1, true, false},
  };
  for (unsigned i = 0; i < sizeof(steps2) / sizeof(steps2[0]); ++i) {
    if (steps2[i].closes_before > 0) {
      tracker.Close(1);
    } else if (steps2[i].closes_before < 0) {
      // Two opens are outstanding here: two flushing opens, minus one close, plus the cached open
      // of the previous step. Both are closed before the eviction.
      tracker.Close(1);
      tracker.Close(1);
      tracker.GetEvictRaii().Evict(1);
    }
    PageCacheTracker::OpenDirectives d =
        tracker.Open(1, *steps2[i].hash, info);
    EXPECT_EQ(steps2[i].keep_cache, d.keep_cache) << steps2[i].step;
    EXPECT_EQ(steps2[i].direct_io, d.direct_io) << steps2[i].step;
  }

  PageCacheTracker::Statistics stats = tracker.GetStatistics();
  // Inode 1 was inserted by its first open and again after the eviction, which is the single
  // remove. The seven opens split into one direct, two flushing and four cached.
  EXPECT_EQ(2U, stats.n_insert);
  EXPECT_EQ(1U, stats.n_remove);
  EXPECT_EQ(1U, stats.n_open_direct);
  EXPECT_EQ(2U, stats.n_open_flush);
  EXPECT_EQ(4U, stats.n_open_cached);

  // Takes no inode and changes only the direct counter, from 1 to 2.
  PageCacheTracker::OpenDirectives d = tracker.OpenDirect();
  EXPECT_TRUE(d.keep_cache);
  EXPECT_TRUE(d.direct_io);
  EXPECT_EQ(2U, tracker.GetStatistics().n_open_direct);
}


TEST_F(T_GlueBuffer, PageCacheTrackerStat) {
  PageCacheTracker tracker;
  struct stat info;
  memset(&info, 0, sizeof(info));
  info.st_ino = 42;
  shash::Any hash(shash::kShake128);
  shash::HashString("X", &hash);
  struct stat ress;
  shash::Any resh;

  // The look-up answers only while the inode is open; an inode never opened gives false.
  EXPECT_FALSE(tracker.GetInfoIfOpen(42, &resh, &ress));
  tracker.Open(42, hash, info);
  EXPECT_TRUE(tracker.GetInfoIfOpen(42, &resh, &ress));
  EXPECT_EQ(42U, ress.st_ino);
  EXPECT_EQ(hash, resh);
  tracker.Open(42, hash, info);
  // The stat output is optional, and NULL still yields the hash.
  EXPECT_TRUE(tracker.GetInfoIfOpen(42, &resh, NULL));
  EXPECT_EQ(hash, resh);
  // Two opens need two closes before the open record is gone.
  tracker.Close(42);
  tracker.Close(42);
  EXPECT_FALSE(tracker.GetInfoIfOpen(42, &resh, &ress));
}


// Closing an inode whose record is not the last moves the last inode's
// record into its slot; that inode must still find its own record.
TEST_F(T_GlueBuffer, PageCacheTrackerStatMove) {
  PageCacheTracker tracker;
  shash::Any hash(shash::kShake128);
  shash::HashString("X", &hash);
  struct stat info;
  memset(&info, 0, sizeof(info));
  for (uint64_t ino = 1; ino <= 3; ++ino) {
    info.st_ino = ino;
    // Sizes of 100, 200 and 300 make each record recognizable, so a wrong index would show up as a
    // wrong size.
    info.st_size = 100 * ino;
    tracker.Open(ino, hash, info);
  }
  tracker.Close(1);

  // Copied after the first move, so the copy has to carry over the changed index as well.
  PageCacheTracker copy(tracker);
  PageCacheTracker *trackers[] = {&tracker, &copy};
  for (unsigned t = 0; t < 2; ++t) {
    struct stat ress;
    shash::Any resh;
    EXPECT_FALSE(trackers[t]->GetInfoIfOpen(1, &resh, &ress));
    for (uint64_t ino = 2; ino <= 3; ++ino) {
      EXPECT_TRUE(trackers[t]->GetInfoIfOpen(ino, &resh, &ress));
      EXPECT_EQ(ino, ress.st_ino);
      EXPECT_EQ(static_cast<off_t>(100 * ino), ress.st_size);
    }
    // Inode 3 took over the slot of inode 1, so closing it moves the record of inode 2 in turn.
    // Closing in the original first also shows that the copy keeps its own records.
    trackers[t]->Close(3);
    EXPECT_TRUE(trackers[t]->GetInfoIfOpen(2, &resh, &ress));
    EXPECT_EQ(2U, ress.st_ino);
    trackers[t]->Close(2);
    EXPECT_FALSE(trackers[t]->GetInfoIfOpen(2, &resh, &ress));
  }
}


TEST_F(T_GlueBuffer, InodeEx) {
  InodeEx inode_ex;
  // The file type shares one 64-bit integer with the inode number, so it costs no extra memory.
  EXPECT_EQ(sizeof(uint64_t), sizeof(inode_ex));
  EXPECT_EQ(0U, inode_ex.GetInode());
  EXPECT_EQ(InodeEx::kUnknownType, inode_ex.GetFileType());
  // The hash depends on the inode number alone. Keys that differ only in type must land in the
  // same place for the look-ups below to work.
  EXPECT_EQ(hasher_inode(0), hasher_inode_ex(inode_ex));

  inode_ex = InodeEx(1, InodeEx::kRegular);
  EXPECT_EQ(1U, inode_ex.GetInode());
  EXPECT_EQ(InodeEx::kRegular, inode_ex.GetFileType());
  EXPECT_EQ(hasher_inode(1), hasher_inode_ex(inode_ex));

  // The inode number has the low 60 bits and the type the 4 bits above. The largest number, 2^60 -
  // 1, sets all of its bits and must still leave the type intact.
  const uint64_t largest_inode = (uint64_t(1) << 60) - 1;
  inode_ex = InodeEx(largest_inode, InodeEx::kBulkDev);
  EXPECT_EQ(largest_inode, inode_ex.GetInode());
  EXPECT_EQ(InodeEx::kBulkDev, inode_ex.GetFileType());
  EXPECT_EQ(hasher_inode(largest_inode), hasher_inode_ex(inode_ex));

  SmallHashDynamic<InodeEx, char> map;
  map.Init(16, InodeEx(), hasher_inode_ex);
  map.Insert(InodeEx(42, InodeEx::kRegular), 1);
  EXPECT_TRUE(map.Contains(InodeEx(42, InodeEx::kRegular)));
  EXPECT_TRUE(map.Contains(InodeEx(42, InodeEx::kSymlink)));
  EXPECT_FALSE(map.Contains(InodeEx(43, InodeEx::kRegular)));

  InodeEx probe(43, InodeEx::kUnknownType);
  char value = 0;
  EXPECT_FALSE(map.LookupEx(&probe, &value));
  probe = InodeEx(42, InodeEx::kUnknownType);
  // LookupEx copies the stored key over the probe, which is how a caller who knows only the number
  // learns the type.
  EXPECT_TRUE(map.LookupEx(&probe, &value));
  EXPECT_EQ(1, value);
  EXPECT_EQ(42U, probe.GetInode());
  EXPECT_EQ(InodeEx::kRegular, probe.GetFileType());

  // Same inode number, so this replaces the entry instead of adding one. The stored key is
  // replaced together with the value, and the type changes to kSymlink.
  map.Insert(InodeEx(42, InodeEx::kSymlink), 2);
  EXPECT_TRUE(map.Contains(InodeEx(42, InodeEx::kRegular)));
  EXPECT_TRUE(map.Contains(InodeEx(42, InodeEx::kSymlink)));
  EXPECT_FALSE(map.Contains(InodeEx(43, InodeEx::kRegular)));
  EXPECT_TRUE(map.LookupEx(&probe, &value));
  EXPECT_EQ(2, value);
  EXPECT_EQ(42U, probe.GetInode());
  EXPECT_EQ(InodeEx::kSymlink, probe.GetFileType());

  // 900 further entries go far beyond the 16 given to Init. The key of inode 42 must come through
  // with its type, not just its number.
  for (unsigned i = 100; i < 1000; ++i)
    map.Insert(InodeEx(i, InodeEx::kRegular), 0);
  probe = InodeEx(42, InodeEx::kUnknownType);
  EXPECT_TRUE(map.LookupEx(&probe, &value));
  EXPECT_EQ(2, value);
  EXPECT_EQ(42U, probe.GetInode());
  EXPECT_EQ(InodeEx::kSymlink, probe.GetFileType());
}


TEST_F(T_GlueBuffer, InodeExMode) {
  platform_stat64 info;
  EXPECT_EQ(0, platform_stat(".", &info));
  // This constructor takes the mode from stat and derives the file type from it.
  InodeEx inode_ex(42, info.st_mode);
  EXPECT_EQ(InodeEx::kDirectory, inode_ex.GetFileType());
  EXPECT_EQ(42U, inode_ex.GetInode());

  EXPECT_EQ(0, platform_stat("/", &info));
  EXPECT_TRUE(inode_ex.IsCompatibleFileType(info.st_mode));

  CreateFile("regular", 0644);
  EXPECT_EQ(0, platform_stat("regular", &info));
  EXPECT_FALSE(inode_ex.IsCompatibleFileType(info.st_mode));

  // An unknown type is accepted for the regular file that the directory type has just refused;
  // info still describes that file.
  inode_ex = InodeEx(42, InodeEx::kUnknownType);
  EXPECT_TRUE(inode_ex.IsCompatibleFileType(info.st_mode));

  // Every file type of a mode survives in the top bits
  const struct {
    mode_t mode;
    InodeEx::EFileType type;
  } modes[] = {
      {S_IFIFO | 0644, InodeEx::kFifo},     {S_IFCHR | 0644, InodeEx::kCharDev},
      {S_IFDIR | 0755, InodeEx::kDirectory}, {S_IFBLK | 0644, InodeEx::kBulkDev},
      {S_IFREG | 0644, InodeEx::kRegular},  {S_IFLNK | 0777, InodeEx::kSymlink},
      {S_IFSOCK | 0755, InodeEx::kSocket},
  };
  for (unsigned i = 0; i < sizeof(modes) / sizeof(modes[0]); ++i) {
    // Combines each type with the largest inode number, so any overlap between the two bit ranges
    // would change one of them.
    InodeEx typed((uint64_t(1) << 60) - 1, modes[i].mode);
    EXPECT_EQ(modes[i].type, typed.GetFileType()) << i;
    EXPECT_EQ((uint64_t(1) << 60) - 1, typed.GetInode()) << i;
    EXPECT_TRUE(typed.IsCompatibleFileType(modes[i].mode)) << i;
  }
  unlink("regular");
}

}  // namespace glue
