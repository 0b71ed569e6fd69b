#ifndef KELVO_PUBLISH_REPOSITORY_SESSION_H_
#define KELVO_PUBLISH_REPOSITORY_SESSION_H_

#include <string>

#include "kelvo/publish/repository.h"
#include "kelvo/util/single_copy.h"

namespace publish {

// The lease of a publisher on one repository path at the gateway. The
// token file records the lease for later processes; a session of a storage
// that is not a gateway always holds a lease and never sends anything.
class Publisher::Session : ::SingleCopy {
 public:
  struct Settings {
    Settings() : llvl(0) {}
    std::string service_endpoint;  // e.g. http://host:port/api/v1
    std::string repo_path;         // fqrn + "/" + lease path
    std::string gw_key_path;
    std::string token_path;
    int llvl;                      // added to the masks of our log lines
  };

  explicit Session(const Settings &settings);
  Session(const SettingsPublisher &settings_publisher, int llvl);
  // Without keep-alive the lease is dropped; a failure of that drop is
  // logged and the token file stays for a later drop.
  ~Session();

  void SetKeepAlive(bool value) { keep_alive_ = value; }
  void Acquire();
  void Drop();
  // The gateway ends a lease when it is committed: only the token file is
  // left to remove, and a later Acquire asks for a new lease.
  void ForgetLease();

  bool has_lease() const { return has_lease_; }
  std::string token_path() const { return settings_.token_path; }

 private:
  Settings settings_;
  bool keep_alive_;
  bool has_lease_;
};

}  // namespace publish

#endif  // KELVO_PUBLISH_REPOSITORY_SESSION_H_
