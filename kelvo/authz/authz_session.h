#ifndef KELVO_AUTHZ_AUTHZ_SESSION_H_
#define KELVO_AUTHZ_AUTHZ_SESSION_H_

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "kelvo/authz/authz.h"
#include "kelvo/smallhash.h"
#include "kelvo/util/single_copy.h"

class AuthzFetcher;
namespace perf {
class Counter;
class Statistics;
}

// One cached decision of the authorization helper for a session.
struct AuthzData {
  AuthzData() : deadline(0), status(kAuthzUnknown) {}
  AuthzToken token;
  uint64_t deadline;  // monotonic seconds
  std::string membership;  // empty unless granted
  AuthzStatus status;
};

// Caches decisions per login session: all processes of a session (same
// session id, same start time of the session leader) share one decision
// and one credential.
class AuthzSessionManager : SingleCopy {
  friend class T_AuthzSession_GetPidInfo_Test;
  friend class T_AuthzSession_GetPidInfoInitNamespace_Test;
  friend class T_AuthzSession_GetPidInfoOddName_Test;
  friend class T_AuthzSession_LookupSessionKey_Test;
  friend class T_AuthzSession_LookupAuthzData_Test;
  friend class T_AuthzSession_TokensLeaveCache_Test;

 public:
  static AuthzSessionManager *Create(AuthzFetcher *authz_fetcher,
                                     perf::Statistics *statistics);
  ~AuthzSessionManager();

  bool IsMemberOf(const pid_t pid, const std::string &membership);
  // A copy that the caller owns, or NULL if the process is no member.
  AuthzToken *GetTokenCopy(const pid_t pid, const std::string &membership);
  void ClearSessionCache();

 private:
  struct PidKey {
    PidKey()
        : pid(-1), uid(-1), gid(-1), sid(-1), pid_bday(0), deadline(0) {}
    bool operator==(const PidKey &other) const {
      return (pid == other.pid) && (pid_bday == other.pid_bday);
    }
    bool operator!=(const PidKey &other) const { return !(*this == other); }
    pid_t pid;
    uid_t uid;
    gid_t gid;
    pid_t sid;
    uint64_t pid_bday;  // start time in clock ticks since boot
    uint64_t deadline;  // monotonic seconds
  };

  struct SessionKey {
    SessionKey() : sid(-1), sid_bday(0) {}
    bool operator==(const SessionKey &other) const {
      return (sid == other.sid) && (sid_bday == other.sid_bday);
    }
    bool operator!=(const SessionKey &other) const {
      return !(*this == other);
    }
    pid_t sid;
    uint64_t sid_bday;
  };

  static const unsigned kSweepInterval = 5;  // seconds
  static const unsigned kPidLifetime = 120;  // seconds

  static uint32_t HashPidKey(const PidKey &key);
  static uint32_t HashSessionKey(const SessionKey &key);

  AuthzSessionManager();
  bool GetPidInfo(pid_t pid, PidKey *pid_key);
  bool LookupSessionKey(pid_t pid, PidKey *pid_key, SessionKey *session_key);
  bool LookupAuthzData(const PidKey &pid_key, const SessionKey &session_key,
                       const std::string &membership, AuthzData *authz_data);
  // As above; a grant also leaves a deep copy of the cached token in
  // *token_copy, taken while the entry can't leave the cache.
  bool LookupAuthzData(const PidKey &pid_key, const SessionKey &session_key,
                       const std::string &membership, AuthzData *authz_data,
                       AuthzToken **token_copy);
  void MaySweepPids();
  void MaySweepCreds();
  void SweepPids(uint64_t now);
  void SweepCreds(uint64_t now);
  void ClearCreds();

  SmallHashDynamic<PidKey, SessionKey> pid2session_;
  pthread_mutex_t lock_pid2session_;
  uint64_t deadline_sweep_pids_;

  SmallHashDynamic<SessionKey, AuthzData> session2cred_;
  pthread_mutex_t lock_session2cred_;
  uint64_t deadline_sweep_creds_;

  AuthzFetcher *authz_fetcher_;

  perf::Counter *no_pid_;
  perf::Counter *no_session_;
  perf::Counter *n_fetch_;
  perf::Counter *n_grant_;
  perf::Counter *n_deny_;
};

#endif  // KELVO_AUTHZ_AUTHZ_SESSION_H_
