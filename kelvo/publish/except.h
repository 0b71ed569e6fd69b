#ifndef KELVO_PUBLISH_EXCEPT_H_
#define KELVO_PUBLISH_EXCEPT_H_

#include <stdexcept>
#include <string>

namespace publish {

// The one exception type of the publish library. Callers decide on the kind
// of failure, never on the text. what() carries the message followed by the
// stack of the throwing thread; msg() the message alone.
class EPublish : public std::runtime_error {
 public:
  // The numbers are fixed: callers and tests compare them.
  enum EFailures {
    kFailUnspecified = 0,
    kFailInput,
    kFailInvocation,
    kFailPermission,
    kFailTransactionState,
    kFailGatewayKey,
    kFailLeaseHttp,
    kFailLeaseBody,
    kFailLeaseBusy,
    kFailLeaseNoEntry,
    kFailLeaseNoDir,
    kFailRepositoryNotFound,
    kFailRepositoryType,
    kFailLayoutRevision,
    kFailWhitelistExpired,
    kFailMissingDependency,
  };

  // The largest number of stack frames recorded.
  static const unsigned kMaxBacktrace = 64;

  explicit EPublish(const std::string &what,
                    EFailures failure = kFailUnspecified);
  virtual ~EPublish() throw();

  EFailures failure() const { return failure_; }
  std::string msg() const { return msg_holder_.what(); }

 private:
  static std::string GetStacktrace();

  EFailures failure_;
  // Plain message without the trace; a runtime_error shares its text between
  // copies, so copying an EPublish cannot fail.
  std::runtime_error msg_holder_;
};

}  // namespace publish

#endif  // KELVO_PUBLISH_EXCEPT_H_
