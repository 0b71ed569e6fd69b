#ifndef KELVO_AUTHZ_AUTHZ_FETCH_H_
#define KELVO_AUTHZ_AUTHZ_FETCH_H_

#include <pthread.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "kelvo/authz/authz.h"
#include "kelvo/util/single_copy.h"

class OptionsManager;

// A source of authorization decisions.
class AuthzFetcher {
 public:
  struct QueryInfo {
    QueryInfo(const pid_t p, const uid_t u, const gid_t g,
              const std::string &m)
        : pid(p), uid(u), gid(g), membership(m) {}
    pid_t pid;
    uid_t uid;
    gid_t gid;
    std::string membership;
  };

  virtual ~AuthzFetcher() {}
  // On kAuthzOk the token's bytes belong to the caller; ttl is always set.
  virtual AuthzStatus Fetch(const QueryInfo &query_info,
                            AuthzToken *authz_token, unsigned *ttl) = 0;
};

enum AuthzExternalMsgIds {
  kAuthzMsgHandshake = 0,
  kAuthzMsgReady,
  kAuthzMsgVerify,
  kAuthzMsgPermit,
  kAuthzMsgQuit,
  kAuthzMsgInvalid,  // Keep last
};

// A message of the helper as parsed from its JSON text.
struct AuthzExternalMsg {
  AuthzExternalMsg() : msgid(kAuthzMsgInvalid), protocol_revision(0) {}
  AuthzExternalMsgIds msgid;
  int protocol_revision;
  struct {
    AuthzStatus status;
    AuthzToken token;
    uint32_t ttl;
  } permit;
};

// Asks an external helper process, one per mount, over two pipes. Each
// message is a frame of a 32-bit protocol version, a 32-bit length and a
// JSON text. On any protocol or I/O failure the helper is killed and no
// helper is started for kChildTimeout seconds.
class AuthzExternalFetcher : public AuthzFetcher, SingleCopy {
  friend class T_AuthzFetch_ExecHelper_Test;
  friend class T_AuthzFetch_ExecHelperSlow_Test;
  friend class T_AuthzFetch_ParseMsg_Test;
  friend class T_AuthzFetch_ParseMsgTokens_Test;
  friend class T_AuthzFetch_ParseMsgFailures_Test;
  friend class T_AuthzFetch_Handshake_Test;
  friend class T_AuthzFetch_HandshakeDebugLog_Test;
  friend class T_AuthzFetch_Fetch_Test;
  friend class T_AuthzFetch_FetchTokens_Test;
  friend class T_AuthzFetch_OversizedFrame_Test;
  friend class T_AuthzFetch_FetchAfterFailure_Test;
  friend class T_AuthzFetch_HelperProgram_Test;
  friend class T_AuthzFetch_InvalidSchema_Test;

 public:
  static const uint32_t kProtocolVersion = 1;
  // A frame body above this size is refused before anything is allocated.
  static const uint32_t kMaxMsgSize = 1024 * 1024;

  AuthzExternalFetcher(const std::string &fqrn, const std::string &progname,
                       const std::string &search_path,
                       OptionsManager *options_manager);
  // Talks to a helper that is taken to be running already.
  AuthzExternalFetcher(const std::string &fqrn, const int fd_send,
                       const int fd_recv);
  virtual ~AuthzExternalFetcher();

  virtual AuthzStatus Fetch(const QueryInfo &query_info,
                            AuthzToken *authz_token, unsigned *ttl);

  // "x509%/a/b%c" gives the schema "x509" and the pure membership "/a/b%c".
  static void StripAuthzSchema(const std::string &membership,
                               std::string *schema,
                               std::string *pure_membership);

 private:
  static const unsigned kChildTimeout = 5;  // seconds
  static const unsigned kMinTtl = 0;
  static const unsigned kDefaultTtl = 120;  // seconds
  static const unsigned kReadChunk = 4096;

  void InitLock();
  std::string FindHelper(const std::string &membership);
  bool ExecHelper();
  bool Handshake();
  bool Send(const std::string &msg);
  bool Recv(std::string *msg);
  bool ParseMsg(const std::string &json_msg,
                const AuthzExternalMsgIds expected_msgid,
                AuthzExternalMsg *binary_msg);
  bool ParsePermit(const struct json_value *json_authz,
                   AuthzExternalMsg *binary_msg);
  void EnterFailState();
  void ReapHelper();

  std::string fqrn_;
  std::string progname_;
  std::string search_path_;
  int fd_send_;
  int fd_recv_;
  pid_t pid_;
  bool fail_state_;
  uint64_t next_start_;
  OptionsManager *options_manager_;
  pthread_mutex_t lock_;
};

#endif  // KELVO_AUTHZ_AUTHZ_FETCH_H_
