#ifndef TEST_UNITTESTS_PUBLISH_RECEIVER_GATEWAY_H_
#define TEST_UNITTESTS_PUBLISH_RECEIVER_GATEWAY_H_

#include <pthread.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo/publish/settings.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/single_copy.h"
#include "test/common/process_state_check.h"
#include "test/common/receiver_testutil.h"
#include "test/unittests/c_http_server.h"

namespace publish {

// A repository gateway on 127.0.0.1 in front of the project's receiver: it
// speaks the lease and payload protocol to publishers, and hands tokens,
// payloads and commits to a receiver request loop on its own thread, as
// the gateway service does. The receiver's configuration, keys and spool
// files are those of the repository that the settings describe (local
// storage, published before); they live below the sandbox while the object
// exists.
class ReceiverGateway : SingleCopy {
 public:
  ReceiverGateway(int port, const SettingsPublisher &repository);
  ~ReceiverGateway();

  // False when the receiver's files, its thread or the server could not be
  // set up.
  bool IsValid() const { return valid_; }
  // "METHOD path" of every request, in order.
  std::vector<std::string> requests();
  // Leases handed out and not yet committed or dropped.
  size_t open_leases();
  // The n-th payload from now on (1: the next one) is answered as the
  // receiver answers a pack it cannot take, and does not reach it; the
  // others pass as before.
  void RefusePayload(unsigned n);

 private:
  static HTTPResponse Handle(const HTTPRequest &request, void *data);
  static void *RunReceiver(void *data);
  bool SetUpReceiver(const SettingsPublisher &repository);
  // One request to the receiver, followed by extra bytes on the same pipe;
  // the reply's body, empty when the receiver did not answer.
  std::string AskReceiver(int request, const std::string &body,
                          const std::string &extra);
  std::string Acquire(const HTTPRequest &request);
  std::string SubmitPayload(const HTTPRequest &request);
  std::string Commit(const std::string &token, const HTTPRequest &request);
  std::string Drop(const std::string &token);

  // The first member, so that it restores last: the receiver's options
  // manager exports what it parses to the environment of the process.
  ProcessStateGuard process_state_guard_;
  ReceiverRoots roots_;
  int to_receiver_[2];
  int from_receiver_[2];
  pthread_t receiver_thread_;
  bool receiver_running_;
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  // token -> lease path
  std::map<std::string, std::string> leases_;
  std::vector<std::string> requests_;
  // Payloads to let through before the refused one, plus one; 0: none.
  unsigned refuse_countdown_ = 0;
  UniquePtr<MockHTTPServer> server_;
  bool valid_;
};

}  // namespace publish

#endif  // TEST_UNITTESTS_PUBLISH_RECEIVER_GATEWAY_H_
