#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <vector>

#include "kelvo/client_ctx.h"

namespace {

class TestInterruptCue : public InterruptCue {
 public:
  virtual ~TestInterruptCue() {}
  virtual bool IsCanceled() { return true; }
};

struct Values {
  uid_t uid;
  gid_t gid;
  pid_t pid;
  InterruptCue *ic;
};

Values GetValues() {
  Values v;
  ClientCtx::GetInstance()->Get(&v.uid, &v.gid, &v.pid, &v.ic);
  return v;
}

void ExpectValues(uid_t uid, gid_t gid, pid_t pid, const Values &v) {
  EXPECT_EQ(uid, v.uid);
  EXPECT_EQ(gid, v.gid);
  EXPECT_EQ(pid, v.pid);
}

void ExpectUnset() {
  EXPECT_FALSE(ClientCtx::GetInstance()->IsSet());
  const Values v = GetValues();
  ExpectValues(uid_t(-1), gid_t(-1), -1, v);
  EXPECT_EQ(NULL, v.ic);
}

void *SetAndExit(void *) {
  TestInterruptCue ic;
  ClientCtx::GetInstance()->Set(7, 8, 9, &ic);
  ClientCtx::GetInstance()->Unset();
  return NULL;
}

struct FirstUseArgs {
  pthread_barrier_t *start;
  pthread_barrier_t *all_set;
  uid_t id;
  ClientCtx *instance;
  bool kept;  // the thread still saw its own values after all had set theirs
};

// Asks for the instance together with the other threads, sets its own
// values on it and reads them back once every thread has set its own.
void *FirstUse(void *data) {
  FirstUseArgs *args = static_cast<FirstUseArgs *>(data);
  pthread_barrier_wait(args->start);
  args->instance = ClientCtx::GetInstance();
  args->instance->Set(args->id, args->id + 1, args->id + 2, NULL);
  pthread_barrier_wait(args->all_set);
  const Values v = GetValues();
  args->kept = (v.uid == args->id) && (v.gid == args->id + 1) &&
               (v.pid == static_cast<pid_t>(args->id + 2));
  ClientCtx::GetInstance()->Unset();
  return NULL;
}

}  // anonymous namespace

TEST(T_ClientCtx, GetInstance) {
  TestInterruptCue ic;
  ClientCtx::CleanupInstance();
  EXPECT_FALSE(ClientCtx::GetInstance()->IsSet());
  ClientCtx::GetInstance()->Set(1, 2, 3, &ic);
  EXPECT_TRUE(ClientCtx::GetInstance()->IsSet());
  ClientCtx::CleanupInstance();
  EXPECT_FALSE(ClientCtx::GetInstance()->IsSet());
  ClientCtx::CleanupInstance();
}

TEST(T_ClientCtx, GetSet) {
  TestInterruptCue ic;
  ClientCtx *ctx = ClientCtx::GetInstance();
  ExpectUnset();

  const unsigned sets[][3] = {{1, 2, 3}, {5, 6, 7}};
  for (unsigned i = 0; i < 2; ++i) {
    ctx->Set(sets[i][0], sets[i][1], sets[i][2], &ic);
    EXPECT_TRUE(ctx->IsSet());
    const Values v = GetValues();
    ExpectValues(sets[i][0], sets[i][1], sets[i][2], v);
    ASSERT_TRUE(v.ic != NULL);
    EXPECT_TRUE(v.ic->IsCanceled());
  }
  ctx->Unset();
  ExpectUnset();
  ctx->Set(10, 11, 12, &ic);
  EXPECT_TRUE(ctx->IsSet());
  ExpectValues(10, 11, 12, GetValues());
  ClientCtx::CleanupInstance();
}

TEST(T_ClientCtx, Guard) {
  TestInterruptCue ic;
  {
    ClientCtxGuard guard(1, 2, 3, &ic);
    EXPECT_TRUE(ClientCtx::GetInstance()->IsSet());
    const Values v = GetValues();
    ExpectValues(1, 2, 3, v);
    EXPECT_TRUE(v.ic->IsCanceled());
  }
  EXPECT_FALSE(ClientCtx::GetInstance()->IsSet());

  InterruptCue plain_ic;
  ClientCtx::GetInstance()->Set(4, 5, 6, &plain_ic);
  {
    ClientCtxGuard guard(7, 8, 9, &ic);
    const Values v = GetValues();
    ExpectValues(7, 8, 9, v);
    EXPECT_TRUE(v.ic->IsCanceled());
  }
  EXPECT_TRUE(ClientCtx::GetInstance()->IsSet());
  const Values v = GetValues();
  ExpectValues(4, 5, 6, v);
  EXPECT_FALSE(v.ic->IsCanceled());
  ClientCtx::CleanupInstance();
}

// Threads that ask for the instance for the first time at once all get the
// same one, and what each sets there stays its own.
TEST(T_ClientCtx, ConcurrentFirstUse) {
  const unsigned kThreads = 16;
  const unsigned kRounds = 50;
  pthread_barrier_t start, all_set;
  ASSERT_EQ(0, pthread_barrier_init(&start, NULL, kThreads));
  ASSERT_EQ(0, pthread_barrier_init(&all_set, NULL, kThreads));
  for (unsigned round = 0; round < kRounds; ++round) {
    ClientCtx::CleanupInstance();
    std::vector<FirstUseArgs> args(kThreads);
    std::vector<pthread_t> threads(kThreads);
    for (unsigned i = 0; i < kThreads; ++i) {
      const FirstUseArgs a = {&start, &all_set, 100 + 10 * i, NULL, false};
      args[i] = a;
      ASSERT_EQ(0, pthread_create(&threads[i], NULL, FirstUse, &args[i]));
    }
    for (unsigned i = 0; i < kThreads; ++i)
      ASSERT_EQ(0, pthread_join(threads[i], NULL));
    for (unsigned i = 0; i < kThreads; ++i) {
      EXPECT_EQ(args[0].instance, args[i].instance)
          << "round " << round << ", thread " << i;
      EXPECT_TRUE(args[i].kept) << "round " << round << ", thread " << i;
    }
    EXPECT_EQ(args[0].instance, ClientCtx::GetInstance());
    if (::testing::Test::HasFailure()) break;
  }
  ClientCtx::CleanupInstance();
  pthread_barrier_destroy(&start);
  pthread_barrier_destroy(&all_set);
}

// The values are per thread, and a thread that ends takes its record along.
TEST(T_ClientCtx, PerThread) {
  TestInterruptCue ic;
  ClientCtx::GetInstance()->Set(1, 2, 3, &ic);
  pthread_t thread;
  ASSERT_EQ(0, pthread_create(&thread, NULL, SetAndExit, NULL));
  ASSERT_EQ(0, pthread_join(thread, NULL));
  ExpectValues(1, 2, 3, GetValues());
  ClientCtx::CleanupInstance();
}

// On behalf of this process the ids are the process's own, whenever they
// are asked for; explicit values set in between win, and the guards put
// back what was there.
TEST(T_ClientCtx, ThisProcess) {
  TestInterruptCue ic;
  {
    ClientCtxGuard guard(&ic);
    EXPECT_TRUE(ClientCtx::GetInstance()->IsSet());
    Values v = GetValues();
    ExpectValues(geteuid(), getegid(), getpid(), v);
    EXPECT_EQ(&ic, v.ic);
    {
      ClientCtxGuard inner(7, 8, 9, NULL);
      ExpectValues(7, 8, 9, GetValues());
    }
    v = GetValues();
    ExpectValues(geteuid(), getegid(), getpid(), v);
    EXPECT_EQ(&ic, v.ic);
    ClientCtx::GetInstance()->Set(1, 2, 3, NULL);
    ExpectValues(1, 2, 3, GetValues());
    ClientCtx::GetInstance()->SetThisProcess(&ic);
  }
  ExpectUnset();
  ClientCtx::CleanupInstance();
}
