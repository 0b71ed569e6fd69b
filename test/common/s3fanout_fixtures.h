#ifndef TEST_COMMON_S3FANOUT_FIXTURES_H_
#define TEST_COMMON_S3FANOUT_FIXTURES_H_

#include <sys/types.h>

#include <string>

#include "kelvo/network/s3fanout.h"

// An upload job over a committed in-memory buffer holding body.
s3fanout::JobInfo *MakeS3Job(const std::string &object_key,
                             const std::string &body,
                             s3fanout::JobInfo::RequestType request);

// Pushes the job into the spawned manager and waits for its completion;
// returns the completed job (the same one).
s3fanout::JobInfo *RunS3Job(s3fanout::S3FanoutManager *manager,
                            s3fanout::JobInfo *info);

// A local S3-compatible server (s3rver from test/s3rver/node_modules) on
// 127.0.0.1 with a port the system picks. It accepts every well-formed
// signature of its one access key, kAccessKey/kSecretKey, and refuses
// other access keys.
class S3rver {
 public:
  static const char *kAccessKey;
  static const char *kSecretKey;

  // Where the node package lives; empty when it has not been installed.
  static std::string PackageDir();

  S3rver() : pid_(0), port_(0) {}
  ~S3rver() { Stop(); }

  // Keeps its objects below data_dir; false (with a reason in *error) if
  // the server did not come up within a few seconds. With a service
  // endpoint E, requests to "<bucket>.s3.E" address the bucket by name
  // (DNS-style buckets); path-style requests work either way.
  bool Start(const std::string &data_dir, std::string *error,
             const std::string &service_endpoint = "");
  // Kills the server by its pid and waits for it.
  void Stop();

  int port() const { return port_; }
  std::string host_port() const;

 private:
  pid_t pid_;
  int port_;
  std::string log_path_;
};

// Creates a bucket on the server with path-style addressing; true on success.
bool CreateS3rverBucket(const S3rver &server, const std::string &bucket);

#endif  // TEST_COMMON_S3FANOUT_FIXTURES_H_
