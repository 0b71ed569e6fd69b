#ifndef TEST_UNITTESTS_C_S3_FRONT_H_
#define TEST_UNITTESTS_C_S3_FRONT_H_

#include <pthread.h>

#include <string>
#include <vector>

#include "kelvo/util/single_copy.h"
#include "test/unittests/c_http_server.h"

// In front of an S3 server on 127.0.0.1 (the tests' local S3 server): a
// request that matches a rule gets the rule's status instead, every other
// request goes on to the server, and its reply comes back as it came.
// The front listens on a fixed port: tests that start it belong inside the
// network namespace of run_unit_tests.
class S3Front : SingleCopy {
 public:
  static const int kPort = 4981;
  // A rule with status 0 answers nothing for this long, then closes the
  // connection without even a status line.
  static const unsigned kSilenceMs = 2500;

  explicit S3Front(int server_port);
  ~S3Front();
  bool Start();

  // Requests of the method whose path is path_end, or ends in "/" and
  // path_end, are answered with the status and an empty body; a rule for
  // the same method and path end is replaced. The first rule that matches
  // applies. An object is named by its key (the bucket's name in front of
  // it or not); a bucket addressed by name is created with a PUT of "/".
  void Answer(const std::string &method, const std::string &path_end,
              int status);
  void ClearRules();
  // How many requests the rules answered so far.
  unsigned num_answered();

 private:
  struct Rule {
    std::string method;
    std::string path_end;
    int status;
  };

  static HTTPResponse Handle(const HTTPRequest &req, void *data);

  const int server_port_;
  pthread_mutex_t lock_;
  std::vector<Rule> rules_;
  unsigned num_answered_;
  MockHTTPServer http_;
};

#endif  // TEST_UNITTESTS_C_S3_FRONT_H_
