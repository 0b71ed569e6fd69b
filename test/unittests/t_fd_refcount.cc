#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/fd_refcount.h"
#include "kelvo/murmur.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/testutil.h"

namespace {

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

}  // anonymous namespace

// One script of operations per row; each step checks a result and whether
// the descriptors of both objects are still open afterwards.
TEST(T_FdRefcountMgr, Operations) {
  enum Op { kOpen1, kOpen2, kOpenMissing, kDup1, kClose1, kClose2,
            kCloseSystem, kDupSystem };
  struct Step {
    Op op;
    int expect;  // 1: the descriptor of object 1, 2: of object 2, 0: zero,
                 // -1: minus one, 3: any other new descriptor
    bool open1_after;
  };
  const struct {
    const char *name;
    Step steps[6];
    unsigned n;
  } cases[] = {
      {"same id twice, same descriptor, two closes",
       {{kOpen1, 1, true}, {kOpen1, 1, true}, {kClose1, 0, true},
        {kClose1, 0, false}}, 4},
      {"dup of a counted descriptor is the descriptor",
       {{kOpen1, 1, true}, {kDup1, 1, true}, {kClose1, 0, true},
        {kClose1, 0, false}}, 4},
      {"dup of an unknown descriptor is a new one",
       {{kDupSystem, 3, false}}, 1},
      {"close of an unknown descriptor closes it",
       {{kCloseSystem, 0, false}}, 1},
      {"missing path",
       {{kOpenMissing, -1, false}, {kOpen1, 1, true}, {kClose1, 0, false}},
       3},
      {"two objects count apart",
       {{kOpen1, 1, true}, {kOpen2, 2, true}, {kClose2, 0, true},
        {kClose1, 0, false}}, 4},
  };

  shash::Any id1(shash::kSha1);
  shash::Any id2(shash::kSha1);
  id1.digest[5] = 1;
  id2.digest[5] = 2;
  const unsigned used_fds = GetNoUsedFds();
  for (unsigned c = 0; c < sizeof(cases) / sizeof(cases[0]); ++c) {
    FdRefcountMgr mgr;
    int fd1 = -1;
    int fd2 = -1;
    for (unsigned s = 0; s < cases[c].n; ++s) {
      const Step &step = cases[c].steps[s];
      int result = 0;
      int other = -1;
      switch (step.op) {
        case kOpen1: result = mgr.Open(id1, "/dev/null"); break;
        case kOpen2: result = mgr.Open(id2, "/dev/zero"); break;
        case kOpenMissing: result = mgr.Open(id1, "/no/such/file"); break;
        case kDup1: result = mgr.Dup(fd1); break;
        case kClose1: result = mgr.Close(fd1); break;
        case kClose2: result = mgr.Close(fd2); break;
        case kCloseSystem:
          other = open("/dev/null", O_RDONLY);
          result = mgr.Close(other);
          EXPECT_FALSE(IsOpen(other)) << cases[c].name;
          break;
        case kDupSystem:
          other = open("/dev/null", O_RDONLY);
          result = mgr.Dup(other);
          EXPECT_NE(other, result) << cases[c].name;
          EXPECT_TRUE(IsOpen(result)) << cases[c].name;
          close(other);
          close(result);
          result = 3;
          break;
      }
      if ((step.op == kOpen1) && (fd1 < 0)) fd1 = result;
      if ((step.op == kOpen2) && (fd2 < 0)) fd2 = result;
      switch (step.expect) {
        case 1: EXPECT_EQ(fd1, result) << cases[c].name << " " << s; break;
        case 2: EXPECT_EQ(fd2, result) << cases[c].name << " " << s; break;
        default:
          EXPECT_EQ(step.expect, result) << cases[c].name << " " << s;
      }
      if (fd1 >= 0) {
        EXPECT_EQ(step.open1_after, IsOpen(fd1)) << cases[c].name << " " << s;
      }
    }
    // Nothing is remembered of closed or failed descriptors
    EXPECT_EQ(0U, mgr.GetFdMapPtr()->size()) << cases[c].name;
    EXPECT_EQ(0U, mgr.GetRefcountMapPtr()->size()) << cases[c].name;
  }
  EXPECT_EQ(used_fds, GetNoUsedFds());
}

TEST(T_FdRefcountMgr, Clone) {
  shash::Any id(shash::kSha1);
  id.digest[3] = 7;
  FdRefcountMgr mgr;
  const int fd = mgr.Open(id, "/dev/null");
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fd, mgr.Open(id, "/dev/null"));
  UniquePtr<FdRefcountMgr> clone(mgr.Clone());
  // Closing in the original does not change the clone's count
  EXPECT_EQ(0, mgr.Close(fd));
  EXPECT_EQ(0, mgr.Close(fd));
  EXPECT_EQ(0U, mgr.GetFdMapPtr()->size());
  EXPECT_EQ(1U, clone->GetFdMapPtr()->size());

  // Descriptors are shared, not duplicated: reopen so the clone has a live
  // one again, then hand the tables back
  const int fd_again = open("/dev/null", O_RDONLY);
  ASSERT_EQ(fd, fd_again);
  mgr.AssignFrom(clone.weak_ref());
  mgr.AssignFrom(&mgr);
  EXPECT_EQ(fd, mgr.Open(id, "/dev/zero"));
  EXPECT_EQ(0, mgr.Close(fd));
  EXPECT_EQ(0, mgr.Close(fd));
  EXPECT_EQ(0, mgr.Close(fd));
  EXPECT_FALSE(IsOpen(fd));
}

namespace {

struct RaceArgs {
  FdRefcountMgr *mgr;
  shash::Any held;  // kept open by the test thread throughout
  int held_fd;
  shash::Any shared;  // opened and closed by every thread
  unsigned mismatches;
  unsigned failures;
};

void *OpenCloseLoop(void *data) {
  RaceArgs *args = static_cast<RaceArgs *>(data);
  for (unsigned i = 0; i < 2000; ++i) {
    const int fd = args->mgr->Open(args->held, "/dev/null");
    if (fd != args->held_fd) args->mismatches++;
    if (args->mgr->Close(fd) != 0) args->failures++;
    const int fd_shared = args->mgr->Open(args->shared, "/dev/zero");
    if (fd_shared < 0) {
      args->failures++;
      continue;
    }
    if (args->mgr->Close(fd_shared) != 0) args->failures++;
  }
  return NULL;
}

}  // anonymous namespace

// Threads opening and closing the same objects: an open object keeps its one
// descriptor, and descriptors opened in a race are not leaked.
TEST(T_FdRefcountMgr, ConcurrentOpenClose) {
  const unsigned used_fds = GetNoUsedFds();
  FdRefcountMgr mgr;
  const unsigned kThreads = 8;
  RaceArgs args[kThreads];
  shash::Any held(shash::kSha1);
  held.digest[1] = 1;
  shash::Any shared(shash::kSha1);
  shared.digest[1] = 2;
  const int held_fd = mgr.Open(held, "/dev/null");
  ASSERT_GE(held_fd, 0);
  pthread_t threads[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    args[i].mgr = &mgr;
    args[i].held = held;
    args[i].held_fd = held_fd;
    args[i].shared = shared;
    args[i].mismatches = 0;
    args[i].failures = 0;
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, OpenCloseLoop, &args[i]));
  }
  for (unsigned i = 0; i < kThreads; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_EQ(0U, args[i].mismatches) << "thread " << i;
    EXPECT_EQ(0U, args[i].failures) << "thread " << i;
  }
  EXPECT_EQ(1U, mgr.GetFdMapPtr()->size());
  EXPECT_EQ(0, mgr.Close(held_fd));
  EXPECT_FALSE(IsOpen(held_fd));
  EXPECT_EQ(0U, mgr.GetFdMapPtr()->size());
  EXPECT_EQ(0U, mgr.GetRefcountMapPtr()->size());
  EXPECT_EQ(used_fds, GetNoUsedFds());
}

namespace {

// Objects in files of their own; the file of the last one is missing.
struct ObjectFiles {
  std::vector<shash::Any> ids;
  std::vector<std::string> paths;
  std::vector<std::string> contents;
};

struct ReaderArgs {
  FdRefcountMgr *mgr;
  const ObjectFiles *objects;
  unsigned seed;
  unsigned wrong;     // descriptors that read another object's bytes
  unsigned failures;  // unexpected results
  unsigned missing;   // failed opens of the missing object
};

// Every third open is of the object all threads share, the others of a
// random one; each object is opened once more while it is open, and some
// descriptors are duplicated before they are read.
void *ReadObjects(void *data) {
  ReaderArgs *args = static_cast<ReaderArgs *>(data);
  const ObjectFiles &objects = *args->objects;
  const unsigned n = objects.ids.size();
  unsigned state = args->seed;
  char buf[64];
  for (unsigned i = 0; i < 3000; ++i) {
    state = state * 1103515245u + 12345u;
    const unsigned k = (i % 3 == 0) ? 0 : (state >> 8) % n;
    errno = 0;
    const int fd = args->mgr->Open(objects.ids[k], objects.paths[k]);
    if (k == n - 1) {
      if ((fd == -1) && (errno == ENOENT)) {
        args->missing++;
      } else {
        args->failures++;
      }
      continue;
    }
    if (fd < 0) {
      args->failures++;
      continue;
    }
    // While it is open, the object has this one descriptor
    const int fd_again = args->mgr->Open(objects.ids[k], objects.paths[k]);
    if (fd_again != fd) args->failures++;
    if ((fd_again >= 0) && (args->mgr->Close(fd_again) != 0)) args->failures++;
    const bool dup = ((state >> 20) % 4) == 0;
    if (dup && (args->mgr->Dup(fd) != fd)) args->failures++;
    const ssize_t nbytes = pread(fd, buf, sizeof(buf), 0);
    if ((nbytes < 0) ||
        (std::string(buf, nbytes) != objects.contents[k])) {
      args->wrong++;
    }
    if (dup && (args->mgr->Close(fd) != 0)) args->failures++;
    if (args->mgr->Close(fd) != 0) args->failures++;
  }
  return NULL;
}

}  // anonymous namespace

// Threads opening the same object and many different ones, spread over the
// manager's shards, read each object's own bytes; a missing object among
// them fails with its error alone; nothing stays open afterwards.
TEST(T_FdRefcountMgr, ConcurrentObjects) {
  const std::string dir = CreateTempDir("./kelvo_ut_fd_refcount");
  ASSERT_FALSE(dir.empty());
  ObjectFiles objects;
  const unsigned kObjects = 64;
  for (unsigned i = 0; i < kObjects; ++i) {
    shash::Any id(shash::kSha1);
    const std::string content = "object " + StringifyUint(i);
    shash::HashString(content, &id);
    objects.ids.push_back(id);
    objects.paths.push_back(dir + "/" + id.ToString());
    objects.contents.push_back(content);
    if (i + 1 < kObjects) {
      ASSERT_TRUE(SafeWriteToFile(content, objects.paths.back(), 0600));
    }
  }

  const unsigned used_fds = GetNoUsedFds();
  FdRefcountMgr mgr;
  const unsigned kThreads = 8;
  ReaderArgs args[kThreads];
  pthread_t threads[kThreads];
  for (unsigned i = 0; i < kThreads; ++i) {
    ReaderArgs a = {&mgr, &objects, 31 * i + 7, 0, 0, 0};
    args[i] = a;
    ASSERT_EQ(0, pthread_create(&threads[i], NULL, ReadObjects, &args[i]));
  }
  unsigned missing = 0;
  for (unsigned i = 0; i < kThreads; ++i) {
    pthread_join(threads[i], NULL);
    EXPECT_EQ(0U, args[i].wrong) << "thread " << i;
    EXPECT_EQ(0U, args[i].failures) << "thread " << i;
    missing += args[i].missing;
  }
  EXPECT_LT(0U, missing);
  EXPECT_EQ(0U, mgr.GetFdMapPtr()->size());
  EXPECT_EQ(0U, mgr.GetRefcountMapPtr()->size());
  EXPECT_EQ(used_fds, GetNoUsedFds());
  EXPECT_TRUE(RemoveTree(dir));
}

// An object that is open keeps being shared by its descriptor when its file
// is gone from the cache, also in a manager that took over the tables of
// another; once closed, it is opened from its file again.
TEST(T_FdRefcountMgr, SharesObjectWhoseFileIsGone) {
  const std::string dir = CreateTempDir("./kelvo_ut_fd_refcount");
  ASSERT_FALSE(dir.empty());
  enum Takeover { kSame, kClone, kAssign };
  const struct {
    Takeover takeover;
    const char *name;
  } cases[] = {{kSame, "same manager"}, {kClone, "clone"},
               {kAssign, "tables assigned"}};
  const unsigned used_fds = GetNoUsedFds();
  for (const auto &c : cases) {
    const std::string path = dir + "/object";
    ASSERT_TRUE(SafeWriteToFile("content", path, 0600));
    shash::Any id(shash::kSha1);
    shash::HashString(c.name, &id);
    FdRefcountMgr mgr;
    const int fd = mgr.Open(id, path);
    ASSERT_GE(fd, 0) << c.name;
    FdRefcountMgr *user = &mgr;
    UniquePtr<FdRefcountMgr> other;
    if (c.takeover == kClone) {
      other = mgr.Clone();
      user = other.weak_ref();
    } else if (c.takeover == kAssign) {
      other = new FdRefcountMgr();
      other->AssignFrom(&mgr);
      user = other.weak_ref();
    }
    ASSERT_EQ(0, unlink(path.c_str()));
    EXPECT_EQ(fd, user->Open(id, path)) << c.name;
    EXPECT_EQ(0, user->Close(fd)) << c.name;
    EXPECT_TRUE(IsOpen(fd)) << c.name;
    EXPECT_EQ(0, user->Close(fd)) << c.name;
    EXPECT_FALSE(IsOpen(fd)) << c.name;
    EXPECT_EQ(-1, user->Open(id, path)) << c.name;
    EXPECT_EQ(ENOENT, errno) << c.name;
  }
  EXPECT_EQ(used_fds, GetNoUsedFds());
  EXPECT_TRUE(RemoveTree(dir));
}

namespace {

uint32_t HashFdForTest(const int &fd) {
  return MurmurHash2(&fd, sizeof(fd), 0x07387a4f);
}

uint32_t HashIdForTest(const shash::Any &id) {
  uint32_t result;
  memcpy(&result, id.digest + 4, sizeof(result));
  return result;
}

// Puts the descriptor limit back as it was.
class RlimitGuard {
 public:
  RlimitGuard() : ok_(getrlimit(RLIMIT_NOFILE, &saved_) == 0) {}
  ~RlimitGuard() {
    if (ok_) setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // Whether descriptor number fd can be used, raising the soft limit if
  // need be.
  bool Allow(int fd) {
    if (!ok_) return false;
    if (saved_.rlim_cur > static_cast<rlim_t>(fd)) return true;
    if (saved_.rlim_max <= static_cast<rlim_t>(fd)) return false;
    struct rlimit raised = saved_;
    raised.rlim_cur = fd + 1;
    return setrlimit(RLIMIT_NOFILE, &raised) == 0;
  }

 private:
  struct rlimit saved_;
  bool ok_;
};

}  // anonymous namespace

// Handed-over tables with a descriptor far above the usual numbers: it is
// shared, duplicated and closed like any other.
TEST(T_FdRefcountMgr, HighDescriptor) {
  const int kHighFd = 16384 + 7;
  RlimitGuard limit;
  if (!limit.Allow(kHighFd)) GTEST_SKIP() << "descriptor limit too low";
  const int fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  const int high_fd = dup2(fd, kHighFd);
  close(fd);
  ASSERT_EQ(kHighFd, high_fd);

  shash::Any id(shash::kSha1);
  id.digest[4] = 9;
  SmallHashDynamic<int, FdRefcountMgr::FdRefcountInfo> map_refcount;
  SmallHashDynamic<shash::Any, int> map_fd;
  map_refcount.Init(16, -1, HashFdForTest);
  map_fd.Init(16, shash::Any(), HashIdForTest);
  FdRefcountMgr::FdRefcountInfo info;
  info.refcount = 1;
  info.id = id;
  map_refcount.Insert(kHighFd, info);
  map_fd.Insert(id, kHighFd);

  {
    FdRefcountMgr mgr(map_refcount, map_fd);
    EXPECT_EQ(kHighFd, mgr.Open(id, "/dev/zero"));
    EXPECT_EQ(kHighFd, mgr.Dup(kHighFd));
    EXPECT_EQ(0, mgr.Close(kHighFd));
    EXPECT_EQ(0, mgr.Close(kHighFd));
    EXPECT_TRUE(IsOpen(kHighFd));
    EXPECT_EQ(0, mgr.Close(kHighFd));
    EXPECT_FALSE(IsOpen(kHighFd));
    EXPECT_EQ(0U, mgr.GetFdMapPtr()->size());
  }
  if (IsOpen(kHighFd)) close(kHighFd);
}
