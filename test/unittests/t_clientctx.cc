#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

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
