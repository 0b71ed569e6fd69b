#ifndef KELVO_RECEIVER_REACTOR_H_
#define KELVO_RECEIVER_REACTOR_H_

#include <stdint.h>

#include <map>
#include <string>

#include "kelvo/statistics.h"

class JsonDocument;

namespace receiver {

class CommitProcessor;
class PayloadProcessor;

// The receiver's request loop: request frames arrive on one descriptor,
// replies leave on the other, one request at a time.
class Reactor {
 public:
  enum Request {
    kQuit = 0,
    kEcho,
    kGenerateToken,
    kGetTokenId,
    kCheckToken,
    kSubmitPayload,
    kCommit,
    kError,
    // Only test builds act on it; elsewhere it is an unknown id.
    kTestCrash,
  };

  // No real body comes near this; a larger announced length is refused
  // before anything is allocated for it.
  static const int32_t kMaxFrameLength = 16 * 1024 * 1024;

  static Request ReadRequest(int fd, std::string *data);
  static bool WriteRequest(int fd, Request req, const std::string &data);
  static bool ReadReply(int fd, std::string *data);
  static bool WriteReply(int fd, const std::string &data);

  static bool ExtractStatsFromReq(JsonDocument *req, perf::Statistics *stats,
                                  std::string *start_time);

  Reactor(int fdin, int fdout);
  virtual ~Reactor();

  // True when the loop ended on kQuit.
  bool Run();

  // Performs one request and writes its reply; false when the loop must end.
  // A request whose handling panics is answered with an error and the loop
  // goes on, unless a payload may be left half-read.
  bool HandleRequest(Request req, const std::string &data);

 protected:
  // False when the request can't be used, or leaves the input out of step.
  virtual bool HandleGenerateToken(const std::string &req, std::string *reply);
  virtual bool HandleGetTokenId(const std::string &req, std::string *reply);
  virtual bool HandleCheckToken(const std::string &req, std::string *reply);
  virtual bool HandleSubmitPayload(int fdin, const std::string &req,
                                   std::string *reply);
  virtual bool HandleCommit(const std::string &req, std::string *reply);

  // The caller owns the result.
  virtual PayloadProcessor *MakePayloadProcessor();
  virtual CommitProcessor *MakeCommitProcessor();

 private:
  bool DispatchRequest(Request req, const std::string &data);

  int fdin_;
  int fdout_;
  std::map<std::string, perf::Statistics *> statistics_map_;
};

}  // namespace receiver

#endif  // KELVO_RECEIVER_REACTOR_H_
