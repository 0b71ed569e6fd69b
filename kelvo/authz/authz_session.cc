/*
 * Decides whether a process has a membership and hands out its token, asking the helper when the
 * session has no cached decision. A query first resolves the pid through /proc to a session key,
 * remembered in pid2session_, then looks that key up in session2cred_ and calls the fetcher on a
 * miss. Each map has its own mutex, and the two are not held together. The credential cache owns
 * the token bytes of its entries and frees them when an entry is swept, cleared or replaced.
 */
#include "kelvo/authz/authz_session.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvo/authz/authz_fetch.h"
#include "kelvo/murmur.h"
#include "kelvo/statistics.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/platform_linux.h"

namespace {

const uint32_t kHashSeed = 0x07387a4f;

// The values are packed into 12 bytes instead of hashing a key struct, whose padding bytes are
// undefined and could give equal keys different hashes.
uint32_t HashIdAndBday(const pid_t id, const uint64_t bday) {
  unsigned char buf[sizeof(bday) + sizeof(id)];
  memcpy(buf, &bday, sizeof(bday));
  memcpy(buf + sizeof(bday), &id, sizeof(id));
  return MurmurHash2(buf, sizeof(buf), kHashSeed);
}

}  // anonymous namespace

uint32_t AuthzSessionManager::HashPidKey(const PidKey &key) {
  return HashIdAndBday(key.pid, key.pid_bday);
}

uint32_t AuthzSessionManager::HashSessionKey(const SessionKey &key) {
  return HashIdAndBday(key.sid, key.sid_bday);
}

AuthzSessionManager::AuthzSessionManager()
    : deadline_sweep_pids_(0),
      deadline_sweep_creds_(0),
      authz_fetcher_(NULL),
      no_pid_(NULL),
      no_session_(NULL),
      n_fetch_(NULL),
      n_grant_(NULL),
      n_deny_(NULL) {
  int retval = pthread_mutex_init(&lock_pid2session_, NULL);
  assert(retval == 0);
  retval = pthread_mutex_init(&lock_session2cred_, NULL);
  assert(retval == 0);

  // A default-constructed key marks a free slot in both tables, which is why the scans below
  // compare with one. Its id of -1 can't belong to a real process.
  pid2session_.Init(16, PidKey(), HashPidKey);
  session2cred_.Init(16, SessionKey(), HashSessionKey);
}

// The destructor doesn't delete the fetcher, so it stays with the caller and has to outlive the
// manager.
AuthzSessionManager *AuthzSessionManager::Create(AuthzFetcher *authz_fetcher,
                                                 perf::Statistics *statistics) {
  assert(statistics != NULL);
  AuthzSessionManager *manager = new AuthzSessionManager();
  manager->authz_fetcher_ = authz_fetcher;
  manager->no_pid_ = statistics->Register("authz.no_pid", "cached pids");
  manager->no_session_ =
      statistics->Register("authz.no_session", "cached sessions");
  manager->n_fetch_ = statistics->Register(
      "authz.n_fetch", "overall number of authz helper invocations");
  manager->n_grant_ = statistics->Register(
      "authz.n_grant", "overall number of granted membership queries");
  manager->n_deny_ = statistics->Register(
      "authz.n_deny", "overall number of denied membership queries");
  return manager;
}

AuthzSessionManager::~AuthzSessionManager() {
  int retval = pthread_mutex_destroy(&lock_session2cred_);
  assert(retval == 0);
  retval = pthread_mutex_destroy(&lock_pid2session_);
  assert(retval == 0);

  SessionKey empty_key;
  for (unsigned i = 0; i < session2cred_.capacity(); ++i) {
    if (session2cred_.keys()[i] != empty_key)
      free(session2cred_.values()[i].token.data);
  }
}

// Drops the decisions and their tokens but keeps the pid mappings, which stay correct when a
// decision is withdrawn.
void AuthzSessionManager::ClearSessionCache() {
  MutexLockGuard guard(&lock_session2cred_);
  ClearCreds();
}

// Called with lock_session2cred_ held.
void AuthzSessionManager::ClearCreds() {
  SessionKey empty_key;
  for (unsigned i = 0; i < session2cred_.capacity(); ++i) {
    if (session2cred_.keys()[i] != empty_key) {
      free(session2cred_.values()[i].token.data);
      session2cred_.values()[i].token.data = NULL;
    }
  }
  session2cred_.Clear();
  no_session_->Set(0);
}

bool AuthzSessionManager::GetPidInfo(pid_t pid, PidKey *pid_key) {
  assert(pid_key != NULL);
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(pid));
  const int fd = open(path, O_RDONLY);
  if (fd < 0) {
    LogKelvo(kLogAuthz, kLogDebug | kLogSyslogWarn,
             "Authorization for session %d disappeared", pid);
    return false;
  }

  struct stat info;
  if (fstat(fd, &info) != 0) {
    close(fd);
    return false;
  }
  pid_key->uid = info.st_uid;
  pid_key->gid = info.st_gid;

  // The stat line is short; its process name is at most 16 characters
  char buf[1024];
  size_t nbytes = 0;
  while (nbytes < sizeof(buf) - 1) {
    const ssize_t n = read(fd, buf + nbytes, sizeof(buf) - 1 - nbytes);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    nbytes += static_cast<size_t>(n);
  }
  close(fd);
  buf[nbytes] = '\0';

  // The process name may hold blanks and parentheses itself: the fields
  // that follow it are only found after its last closing parenthesis.
  const char *name_end = strrchr(buf, ')');
  int sid = -1;
  unsigned long long bday = 0;  // NOLINT(runtime/int)
  int nfields = 0;
  if (name_end != NULL) {
    // Session id and start time are the sixth and twenty-second fields of the stat line.
    // Suppressed conversions don't count, so a full parse yields 2. For "42 (a) b) S 1 42 40"
    // parsing begins before the S and sid becomes 40.
    nfields = sscanf(name_end + 1,
                     " %*c %*d %*d %d %*d %*d %*u %*u %*u %*u %*u %*u %*u "
                     "%*d %*d %*d %*d %*d %*d %llu",
                     &sid, &bday);
  }
  if (nfields != 2) {
    if (errno == 0) errno = EINVAL;
    return false;
  }
  pid_key->sid = sid;
  pid_key->pid_bday = bday;
  pid_key->pid = pid;
  return true;
}

// The key is read from /proc even if the mapping is cached: its start time keeps a recycled pid
// from matching the entry of its predecessor, and a fetch needs its uid and gid. Fails if the
// process or its session leader can't be read.
bool AuthzSessionManager::LookupSessionKey(pid_t pid, PidKey *pid_key,
                                           SessionKey *session_key) {
  assert(pid_key != NULL);
  assert(session_key != NULL);
  if (!GetPidInfo(pid, pid_key)) return false;

  {
    MutexLockGuard guard(&lock_pid2session_);
    const bool found = pid2session_.Lookup(*pid_key, session_key);
    MaySweepPids();
    if (found) return true;
  }

  PidKey sid_key;
  // Session id 0 has no entry in /proc, so process 1 takes the place of the leader. The leader's
  // start time becomes part of the session key, which gives a later session with the same number
  // its own decision.
  const pid_t leader = (pid_key->sid == 0) ? 1 : pid_key->sid;
  if (!GetPidInfo(leader, &sid_key)) return false;
  session_key->sid = sid_key.pid;
  session_key->sid_bday = sid_key.pid_bday;

  MutexLockGuard guard(&lock_pid2session_);
  pid_key->deadline = platform_monotonic_time() + kPidLifetime;
  // The lock was released while /proc was read, so another thread may have added this pid already;
  // it must not be counted twice.
  if (!pid2session_.Contains(*pid_key)) no_pid_->Inc();
  pid2session_.Insert(*pid_key, *session_key);
  return true;
}

bool AuthzSessionManager::LookupAuthzData(const PidKey &pid_key,
                                          const SessionKey &session_key,
                                          const std::string &membership,
                                          AuthzData *authz_data) {
  return LookupAuthzData(pid_key, session_key, membership, authz_data, NULL);
}

// On return authz_data->token can point to bytes owned by the cache, which another thread may free
// once the lock is released. A token that outlives the call has to come from token_copy.
bool AuthzSessionManager::LookupAuthzData(const PidKey &pid_key,
                                          const SessionKey &session_key,
                                          const std::string &membership,
                                          AuthzData *authz_data,
                                          AuthzToken **token_copy) {
  assert(authz_data != NULL);
  {
    MutexLockGuard guard(&lock_session2cred_);
    MaySweepCreds();
    if (session2cred_.Lookup(session_key, authz_data)) {
      // A session holds one decision: after a grant for membership A, a query for B is denied
      // without asking the helper for as long as the entry is cached.
      const bool granted = (authz_data->status == kAuthzOk) &&
                           (authz_data->membership == membership);
      if (granted) {
        n_grant_->Inc();
        if (token_copy != NULL) *token_copy = authz_data->token.DeepCopy();
      } else {
        n_deny_->Inc();
      }
      return granted;
    }
  }

  // The fetcher serialises itself; no lock of ours is held while it runs
  n_fetch_->Inc();
  unsigned ttl;
  authz_data->status = authz_fetcher_->Fetch(
      AuthzFetcher::QueryInfo(pid_key.pid, pid_key.uid, pid_key.gid,
                              membership),
      &authz_data->token, &ttl);
  // The clock is read after the fetch, so the helper's running time doesn't shorten the ttl: an
  // answer at second 1000 with a ttl of 120 expires at 1120.
  authz_data->deadline = platform_monotonic_time() + ttl;
  const bool granted = (authz_data->status == kAuthzOk);
  if (granted) authz_data->membership = membership;

  {
    MutexLockGuard guard(&lock_session2cred_);
    AuthzData previous;
    // The insert below overwrites the cached pointer to the older token, so its bytes are freed
    // first. A replaced session is not counted again.
    if (session2cred_.Lookup(session_key, &previous)) {
      // Another thread fetched for the same session meanwhile; ours wins
      if (previous.token.data != authz_data->token.data)
        free(previous.token.data);
    } else {
      no_session_->Inc();
    }
    session2cred_.Insert(session_key, *authz_data);
    if (granted && (token_copy != NULL))
      *token_copy = authz_data->token.DeepCopy();
  }
  if (granted)
    n_grant_->Inc();
  else
    n_deny_->Inc();
  return granted;
}

bool AuthzSessionManager::IsMemberOf(const pid_t pid,
                                     const std::string &membership) {
  PidKey pid_key;
  SessionKey session_key;
  if (!LookupSessionKey(pid, &pid_key, &session_key)) return false;
  AuthzData authz_data;
  return LookupAuthzData(pid_key, session_key, membership, &authz_data);
}

AuthzToken *AuthzSessionManager::GetTokenCopy(const pid_t pid,
                                              const std::string &membership) {
  PidKey pid_key;
  SessionKey session_key;
  if (!LookupSessionKey(pid, &pid_key, &session_key)) return NULL;
  AuthzData authz_data;
  AuthzToken *token_copy = NULL;
  if (!LookupAuthzData(pid_key, session_key, membership, &authz_data,
                       &token_copy)) {
    return NULL;
  }
  return token_copy;
}

// Called with lock_pid2session_ held.
void AuthzSessionManager::MaySweepPids() {
  const uint64_t now = platform_monotonic_time();
  if (now < deadline_sweep_pids_) return;
  SweepPids(now);
  deadline_sweep_pids_ = now + kSweepInterval;
}

// Called with lock_session2cred_ held.
void AuthzSessionManager::MaySweepCreds() {
  // Expiry takes effect at a sweep, not at the deadline itself. After a sweep at second 100, an
  // entry that expires at 101 still answers until the first lookup at 105 or later.
  const uint64_t now = platform_monotonic_time();
  if (now < deadline_sweep_creds_) return;
  SweepCreds(now);
  deadline_sweep_creds_ = now + kSweepInterval;
}

void AuthzSessionManager::SweepPids(uint64_t now) {
  // Erasing moves entries around, so the expired keys are collected first
  std::vector<PidKey> expired;
  PidKey empty_key;
  for (unsigned i = 0; i < pid2session_.capacity(); ++i) {
    const PidKey &key = pid2session_.keys()[i];
    if ((key != empty_key) && (key.deadline <= now)) expired.push_back(key);
  }
  for (unsigned i = 0; i < expired.size(); ++i) {
    pid2session_.Erase(expired[i]);
    no_pid_->Dec();
  }
}

void AuthzSessionManager::SweepCreds(uint64_t now) {
  std::vector<SessionKey> expired;
  SessionKey empty_key;
  for (unsigned i = 0; i < session2cred_.capacity(); ++i) {
    const SessionKey &key = session2cred_.keys()[i];
    AuthzData *data = &session2cred_.values()[i];
    if ((key != empty_key) && (data->deadline <= now)) {
      // The bytes are freed while the slot index is still valid; the erase below works by key and
      // may move other values.
      free(data->token.data);
      data->token.data = NULL;
      expired.push_back(key);
    }
  }
  for (unsigned i = 0; i < expired.size(); ++i) {
    session2cred_.Erase(expired[i]);
    no_session_->Dec();
  }
}
