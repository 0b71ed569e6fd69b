/*
 * Exercises AuthzSessionManager against a scripted fetcher that takes the place of a real
 * credential helper. The fixture builds a manager over that fetcher and a fresh statistics object;
 * a test sets the next_* fields, calls the manager and compares the result with the fetch count
 * and the counters. A lookup has two steps: a pid is resolved to a process key and a session key,
 * then the session key and a membership lead to a cached or newly fetched answer. Expiry is driven
 * by handing chosen times to the sweep methods, so nothing has to wait. The pid tests also fork
 * real processes.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "kelvo/authz/authz_fetch.h"
#include "kelvo/authz/authz_session.h"
#include "kelvo/statistics.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/smalloc.h"

// Answers with whatever the next_* fields hold at the time of the call and ignores the query. A
// test can therefore change the scripted answer between two lookups and tell from the result, or
// from n_fetch, whether the manager asked again or used its cache.
class TestAuthzFetcher : public AuthzFetcher {
 public:
  TestAuthzFetcher()
      : next_ttl(0), next_status(kAuthzUnknown), copy_token(false),
        n_fetch(0) {}
  virtual ~TestAuthzFetcher() {}
  virtual AuthzStatus Fetch(const QueryInfo & /* query_info */,
                            AuthzToken *authz_token, unsigned *ttl) {
    ++n_fetch;
    *ttl = next_ttl;
    // Without copy_token each answer carries the same data pointer as next_token. With it, the
    // struct from DeepCopy is deleted but its bytes are not, since the pointer to them has just
    // been handed to the caller through authz_token.
    if (copy_token) {
      // Every answer with its own bytes, as the helper client hands them out
      AuthzToken *copy = next_token.DeepCopy();
      *authz_token = *copy;
      delete copy;
    } else {
      *authz_token = next_token;
    }
    return next_status;
  }

  unsigned next_ttl;
  AuthzToken next_token;
  AuthzStatus next_status;
  bool copy_token;
  unsigned n_fetch;
};

class T_AuthzSession : public ::testing::Test {
 protected:
  // The manager is given pointers to two members of the fixture. TearDown deletes it before those
  // members are destroyed, so the pointers stay valid for its whole life, its destructor included.
  virtual void SetUp() {
    authz_session_mgr_ =
        AuthzSessionManager::Create(&authz_fetcher_, &statistics_);
  }
  virtual void TearDown() { delete authz_session_mgr_; }

  // The lookup result is dereferenced without a check, so name has to be a registered counter.
  int64_t Counter(const std::string &name) {
    return statistics_.Lookup(name)->Get();
  }

  AuthzSessionManager *authz_session_mgr_;
  TestAuthzFetcher authz_fetcher_;
  perf::Statistics statistics_;
};


TEST_F(T_AuthzSession, GetPidInfo) {
  AuthzSessionManager::PidKey pid_key;
  EXPECT_FALSE(authz_session_mgr_->GetPidInfo(-1, &pid_key));
  EXPECT_TRUE(authz_session_mgr_->GetPidInfo(getpid(), &pid_key));
  EXPECT_EQ(getpid(), pid_key.pid);
  EXPECT_EQ(getuid(), pid_key.uid);
  EXPECT_EQ(getgid(), pid_key.gid);
  EXPECT_EQ(getsid(0), pid_key.sid);
  // GetPidInfo reads the process but gives it no lifetime. A nonzero deadline comes with
  // LookupSessionKey, which caches the entry.
  EXPECT_EQ(0U, pid_key.deadline);

  AuthzSessionManager::PidKey init_pid_key;
  EXPECT_TRUE(authz_session_mgr_->GetPidInfo(1, &init_pid_key));
  EXPECT_EQ(1, init_pid_key.pid);
  EXPECT_EQ(0U, init_pid_key.deadline);
  // Init started before any other process in its namespace, so its birthday can at most be equal.
  EXPECT_GE(pid_key.pid_bday, init_pid_key.pid_bday);
}


// The rest of the runner must stay outside the new pid namespace (pid 1
// has its own signal rules), so a child unshares and forks the pid 1.
TEST_F(T_AuthzSession, GetPidInfoInitNamespace) {
  if (getuid() != 0) GTEST_SKIP() << "needs root for a pid namespace";
  // Exit codes carry the outcome up through two forks: 10 to 17 name a failed step in check(), 20
  // to 23 a failure of the scaffolding, and 0 means success. The children leave with _exit so that
  // they never run the fixture teardown or the rest of the test runner.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // CLONE_NEWPID does not move the caller, only the children it forks afterwards. This is why a
    // second fork is needed to get a pid 1. CLONE_NEWNS gives the mounts below a namespace of
    // their own.
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(20);
    const pid_t init = fork();
    if (init < 0) _exit(21);
    if (init == 0) {
      // pid 1 of the new namespace; the exit code names the failed check
      AuthzSessionManager *manager = authz_session_mgr_;
      auto check = [manager]() -> int {
        // The session inherited over fork has its leader outside the namespace and would show as
        // 0. A new session makes this process its own leader, so setsid returns its pid, 1.
        if (setsid() != 1) return 10;
        // Mount events may propagate to the parent namespace. Making the whole tree private first
        // keeps the new /proc from covering the one the host uses.
        if (mount(NULL, "/", NULL, MS_REC | MS_PRIVATE, NULL) != 0) return 11;
        // The inherited /proc still describes the outer pid namespace, where pid 1 is a different
        // process.
        if (mount("proc", "/proc", "proc", 0, NULL) != 0) return 12;
        AuthzSessionManager::PidKey init_pid_key;
        if (!manager->GetPidInfo(1, &init_pid_key)) return 13;
        if (init_pid_key.pid != 1) return 14;
        if (init_pid_key.sid != 1) return 15;
        if (init_pid_key.deadline != 0) return 16;
        if (init_pid_key.uid != getuid()) return 17;
        return 0;
      };
      _exit(check());
    }
    int status;
    if (waitpid(init, &status, 0) != init) _exit(22);
    // Passes the code of the inner process on unchanged; 23 stands for an end by signal, which has
    // no exit code.
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 23);
  }
  int status;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
}


// A process name holding blanks and a closing parenthesis must not shift
// the fields: with a naive parse this process would claim session 1.
TEST_F(T_AuthzSession, GetPidInfoOddName) {
  // The pipe holds the parent back until the child has both its own session and its odd name.
  // Otherwise the lookup could read the state from before setsid.
  int pipe_ready[2];
  ASSERT_EQ(0, pipe(pipe_ready));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setsid();
    // The stat line then reads "pid (x) R 1 1 1) ...". A parser that stops at the first closing
    // parenthesis would take R as the state and 1 as parent, process group and session. The name
    // has 10 characters and fits the kernel's limit of 15.
    prctl(PR_SET_NAME, "x) R 1 1 1", 0, 0, 0);
    char c = 'r';
    if (write(pipe_ready[1], &c, 1) != 1) _exit(1);
    while (true) pause();
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 instead of
  // blocking forever.
  close(pipe_ready[1]);
  char c;
  ASSERT_EQ(1, read(pipe_ready[0], &c, 1));
  close(pipe_ready[0]);

  AuthzSessionManager::PidKey pid_key;
  AuthzSessionManager::SessionKey session_key;
  EXPECT_TRUE(
      authz_session_mgr_->LookupSessionKey(child, &pid_key, &session_key));
  EXPECT_EQ(child, pid_key.pid);
  EXPECT_EQ(child, pid_key.sid);
  // The child leads its own session, so process and session key must agree in both id and
  // birthday.
  EXPECT_EQ(child, session_key.sid);
  EXPECT_EQ(pid_key.pid_bday, session_key.sid_bday);
  EXPECT_GT(pid_key.pid_bday, 0U);

  // The child pauses in an endless loop, so it has to be killed, and then reaped to leave no
  // zombie.
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
}


TEST_F(T_AuthzSession, LookupSessionKey) {
  // Taken before the lookup, so the lower bound on the deadline holds even if the clock advances
  // in between.
  const uint64_t now = platform_monotonic_time();
  EXPECT_EQ(0U, authz_session_mgr_->pid2session_.size());
  AuthzSessionManager::PidKey pid_key;
  AuthzSessionManager::SessionKey session_key;
  EXPECT_FALSE(
      authz_session_mgr_->LookupSessionKey(-1, &pid_key, &session_key));
  EXPECT_TRUE(
      authz_session_mgr_->LookupSessionKey(getpid(), &pid_key, &session_key));
  EXPECT_EQ(getpid(), pid_key.pid);
  EXPECT_EQ(getsid(0), pid_key.sid);
  EXPECT_EQ(getuid(), pid_key.uid);
  EXPECT_EQ(getgid(), pid_key.gid);
  // A session whose leader lies outside our pid namespace shows as 0 and
  // is accounted to init
  const pid_t leader = (getsid(0) == 0) ? 1 : getsid(0);
  EXPECT_EQ(leader, session_key.sid);
  const uint64_t deadline = pid_key.deadline;
  // The failed lookup of -1 left nothing behind, and a session leader that is another process gets
  // no entry of its own.
  EXPECT_EQ(1U, authz_session_mgr_->pid2session_.size());
  EXPECT_EQ(1, Counter("authz.no_pid"));

  // A hit is answered from the cache and adds nothing
  AuthzSessionManager::SessionKey again;
  EXPECT_TRUE(authz_session_mgr_->LookupSessionKey(getpid(), &pid_key, &again));
  EXPECT_TRUE(again == session_key);
  EXPECT_EQ(1, Counter("authz.no_pid"));

  // The entry expires at its deadline, not a second before
  EXPECT_GE(deadline, now + 120);
  authz_session_mgr_->SweepPids(deadline - 1);
  EXPECT_EQ(1U, authz_session_mgr_->pid2session_.size());
  authz_session_mgr_->SweepPids(deadline);
  EXPECT_EQ(0U, authz_session_mgr_->pid2session_.size());
  EXPECT_EQ(0, Counter("authz.no_pid"));
}


TEST_F(T_AuthzSession, LookupAuthzData) {
  authz_fetcher_.next_ttl = 1000;
  authz_fetcher_.next_status = kAuthzOk;

  AuthzSessionManager::SessionKey session_key;
  session_key.sid = 0;
  AuthzSessionManager::PidKey pid_key;
  pid_key.pid = 0;
  AuthzData authz_data;

  // The first answer binds the session to membership "A". Later calls are served from that entry:
  // "A" is still granted although the fetcher would now say not found, and "B" is refused without
  // a fetch.
  EXPECT_TRUE(authz_session_mgr_->LookupAuthzData(pid_key, session_key, "A",
                                                  &authz_data));
  EXPECT_EQ("A", authz_data.membership);
  EXPECT_EQ(kAuthzOk, authz_data.status);
  EXPECT_LE(platform_monotonic_time() + authz_fetcher_.next_ttl,
            authz_data.deadline);

  authz_fetcher_.next_status = kAuthzNotFound;
  EXPECT_TRUE(authz_session_mgr_->LookupAuthzData(pid_key, session_key, "A",
                                                  &authz_data));
  EXPECT_FALSE(authz_session_mgr_->LookupAuthzData(pid_key, session_key, "B",
                                                   &authz_data));
  EXPECT_EQ(1U, authz_fetcher_.n_fetch);

  session_key.sid = 1;
  pid_key.pid = 1;
  // A new session key misses the cache and fetches the denial. The repeat is refused from the
  // cache although the fetcher would now grant it.
  EXPECT_FALSE(authz_session_mgr_->LookupAuthzData(pid_key, session_key, "A",
                                                   &authz_data));
  authz_fetcher_.next_status = kAuthzOk;
  EXPECT_FALSE(authz_session_mgr_->LookupAuthzData(pid_key, session_key, "A",
                                                   &authz_data));
  EXPECT_EQ(2U, authz_fetcher_.n_fetch);
  EXPECT_EQ(2, Counter("authz.n_fetch"));
  // Grants are counted per lookup, not per fetch: "A" twice in the first session. The denials are
  // "B" in the first session and "A" twice in the second.
  EXPECT_EQ(2, Counter("authz.n_grant"));
  EXPECT_EQ(3, Counter("authz.n_deny"));

  // Both entries were fetched earlier with the same ttl, so this time lies at or past their
  // deadlines and the sweep removes them. The next lookup has to fetch again.
  authz_session_mgr_->SweepCreds(platform_monotonic_time() +
                                 authz_fetcher_.next_ttl);
  EXPECT_EQ(0, Counter("authz.no_session"));
  EXPECT_TRUE(authz_session_mgr_->LookupAuthzData(pid_key, session_key, "A",
                                                  &authz_data));
  EXPECT_EQ(3U, authz_fetcher_.n_fetch);
}


TEST_F(T_AuthzSession, IsMemberOf) {
  authz_fetcher_.next_status = kAuthzOk;
  authz_fetcher_.next_ttl = 1000;
  EXPECT_TRUE(authz_session_mgr_->IsMemberOf(1, "A"));
  EXPECT_FALSE(authz_session_mgr_->IsMemberOf(1, "B"));
  EXPECT_EQ(1U, authz_fetcher_.n_fetch);
  // A process that does not exist is refused without asking the helper
  EXPECT_FALSE(authz_session_mgr_->IsMemberOf(-1, "A"));
  EXPECT_EQ(1U, authz_fetcher_.n_fetch);

  // A denial is cached as well
  authz_session_mgr_->ClearSessionCache();
  authz_fetcher_.next_status = kAuthzNotMember;
  EXPECT_FALSE(authz_session_mgr_->IsMemberOf(1, "A"));
  // GetTokenCopy goes through the same cached answer and gives NULL on a denial, so both calls
  // together cost one fetch.
  EXPECT_TRUE(authz_session_mgr_->GetTokenCopy(1, "A") == NULL);
  EXPECT_EQ(2U, authz_fetcher_.n_fetch);
}


TEST_F(T_AuthzSession, ClearSessionCache) {
  EXPECT_EQ(0, Counter("authz.no_session"));
  authz_fetcher_.next_ttl = 1000;
  authz_fetcher_.next_status = kAuthzOk;
  EXPECT_TRUE(authz_session_mgr_->IsMemberOf(1, "A"));
  EXPECT_FALSE(authz_session_mgr_->IsMemberOf(1, "B"));
  EXPECT_EQ(1, Counter("authz.no_session"));
  authz_session_mgr_->ClearSessionCache();
  EXPECT_EQ(0, Counter("authz.no_session"));
  // The order of the questions is swapped on purpose. With the old binding to "A" gone, "B" comes
  // first and is granted, and now "A" is the one refused.
  EXPECT_TRUE(authz_session_mgr_->IsMemberOf(1, "B"));
  EXPECT_FALSE(authz_session_mgr_->IsMemberOf(1, "A"));
  EXPECT_EQ(1, Counter("authz.no_session"));
}


TEST_F(T_AuthzSession, GetTokenCopy) {
  authz_fetcher_.next_status = kAuthzOk;
  authz_fetcher_.next_ttl = 0;
  authz_fetcher_.next_token.type = kTokenX509;
  authz_fetcher_.next_token.size = 1;
  authz_fetcher_.next_token.data = smalloc(1);
  // Kept so that the byte can be changed in place between the two calls.
  unsigned char *byte =
      static_cast<unsigned char *>(authz_fetcher_.next_token.data);
  *byte = 'X';

  UniquePtr<AuthzToken> tokenX(authz_session_mgr_->GetTokenCopy(1, "A"));
  ASSERT_TRUE(tokenX.IsValid());
  EXPECT_EQ(kTokenX509, tokenX->type);
  EXPECT_EQ(1U, tokenX->size);
  // Same content at a different address: the caller receives its own buffer, not the fetcher's.
  EXPECT_NE(authz_fetcher_.next_token.data, tokenX->data);
  EXPECT_EQ('X', *static_cast<unsigned char *>(tokenX->data));
  // UniquePtr deletes the AuthzToken struct only; the bytes behind data have to be freed
  // separately.
  free(tokenX->data);

  *byte = 'Y';
  UniquePtr<AuthzToken> tokenY(authz_session_mgr_->GetTokenCopy(1, "A"));
  ASSERT_TRUE(tokenY.IsValid());
  EXPECT_EQ(kTokenX509, tokenY->type);
  EXPECT_EQ(1U, tokenY->size);
  EXPECT_EQ('Y', *static_cast<unsigned char *>(tokenY->data));
  free(tokenY->data);

  EXPECT_TRUE(authz_session_mgr_->GetTokenCopy(-1, "A") == NULL);
}


// Every cached credential is freed once it leaves the cache; the address
// sanitizer build reports what is not.
TEST_F(T_AuthzSession, TokensLeaveCache) {
  // Cached tokens are freed one by one, so each needs bytes of its own. A shared pointer would be
  // freed repeatedly, and here it would even point into a std::string.
  authz_fetcher_.copy_token = true;
  authz_fetcher_.next_status = kAuthzOk;
  authz_fetcher_.next_ttl = 1000;
  const std::string bearer = "bearer";
  authz_fetcher_.next_token.type = kTokenBearer;
  authz_fetcher_.next_token.size = bearer.size();
  authz_fetcher_.next_token.data = const_cast<char *>(bearer.data());

  AuthzSessionManager::PidKey pid_key;
  AuthzSessionManager::SessionKey session_key;
  // The process key stays the same while the session id changes, so 40 entries show that the cache
  // tells sessions apart by the session key.
  for (int sid = 100; sid < 140; ++sid) {
    session_key.sid = sid;
    AuthzData data;
    EXPECT_TRUE(authz_session_mgr_->LookupAuthzData(pid_key, session_key,
                                                    "A", &data));
  }
  EXPECT_EQ(40, Counter("authz.no_session"));

  // Swept entries, a cleared cache and the entries left at destruction
  authz_session_mgr_->SweepCreds(platform_monotonic_time() + 1000);
  EXPECT_EQ(0, Counter("authz.no_session"));
  UniquePtr<AuthzToken> copy(authz_session_mgr_->GetTokenCopy(1, "A"));
  ASSERT_TRUE(copy.IsValid());
  EXPECT_EQ(bearer, std::string(static_cast<char *>(copy->data), copy->size));
  free(copy->data);
  authz_session_mgr_->ClearSessionCache();
  for (int sid = 100; sid < 105; ++sid) {
    session_key.sid = sid;
    AuthzData data;
    EXPECT_TRUE(authz_session_mgr_->LookupAuthzData(pid_key, session_key,
                                                    "A", &data));
  }
  EXPECT_EQ(5, Counter("authz.no_session"));
  // The fetcher outlives the local string, so the borrowed pointer is dropped before bearer is
  // destroyed.
  authz_fetcher_.next_token.data = NULL;
}
