/*
 * Runs upload jobs against a local s3rver process and controls the life of that process. Start
 * launches the server under node with its output in a log file, then polls that file for the port
 * the system picked. host_port and CreateS3rverBucket depend on that port, so they are useful only
 * after a successful Start. A pid_ of 0 means that there is no process to stop.
 */
#include "test/common/s3fanout_fixtures.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>
#include <vector>

#include "kelvo/util/file_backed_buffer.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "test/common/testutil.h"
#include "test/common/wait.h"

#ifndef KELVO_S3RVER_DIR
#error "KELVO_S3RVER_DIR must name test/s3rver"
#endif

s3fanout::JobInfo *MakeS3Job(const std::string &object_key,
                             const std::string &body,
                             s3fanout::JobInfo::RequestType request) {
  FileBackedBuffer *buffer = FileBackedBuffer::Create(64 * 1024);
  buffer->Append(body.data(), body.size());
  buffer->Commit();
  s3fanout::JobInfo *info = new s3fanout::JobInfo(object_key, NULL, buffer);
  info->request = request;
  return info;
}

// The manager hands back whichever job completes, so no other job may be in flight if the result
// is to be this one.
s3fanout::JobInfo *RunS3Job(s3fanout::S3FanoutManager *manager,
                            s3fanout::JobInfo *info) {
  manager->PushNewJob(info);
  return manager->PopCompletedJob();
}

const char *S3rver::kAccessKey = "S3RVER";
const char *S3rver::kSecretKey = "S3RVER";

// Looks for the script rather than the directory, because the directory can exist without the
// installed modules.
std::string S3rver::PackageDir() {
  const std::string dir = KELVO_S3RVER_DIR;
  if (!FileExists(dir + "/node_modules/s3rver/bin/s3rver.js")) return "";
  return dir;
}

std::string S3rver::host_port() const {
  return "127.0.0.1:" + StringifyInt(port_);
}

// Expects port_ to be 0, as the constructor and Stop leave it; a leftover number would end the
// wait for the announcement in the first round.
bool S3rver::Start(const std::string &data_dir, std::string *error,
                   const std::string &service_endpoint) {
  const std::string package = PackageDir();
  if (package.empty()) {
    *error = "s3rver is not installed (scripts/setup runs npm ci)";
    return false;
  }
  const std::string node = GetExecutablePath("node");
  if (node.empty()) {
    *error = "node is not on PATH";
    return false;
  }
  if (!MkdirDeep(data_dir, 0700, true)) {
    *error = "cannot create " + data_dir;
    return false;
  }

  // Its output goes to a file: a pipe nobody reads would stall the server
  // once it is full.
  log_path_ = data_dir + ".log";
  // Truncation matters: a port line left by an earlier server with the same data_dir would be
  // taken for the new one.
  const int fd_log =
      open(log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd_log < 0) {
    *error = "cannot create " + log_path_;
    return false;
  }
  std::vector<std::string> command_line;
  command_line.push_back(node);
  command_line.push_back(package + "/node_modules/s3rver/bin/s3rver.js");
  command_line.push_back("--directory");
  command_line.push_back(data_dir);
  command_line.push_back("--address");
  command_line.push_back("127.0.0.1");
  // Port 0 lets the system choose a free port, so servers running side by side do not collide.
  command_line.push_back("--port");
  command_line.push_back("0");
  command_line.push_back("--allow-mismatched-signatures");
  if (!service_endpoint.empty()) {
    command_line.push_back("--service-endpoint");
    command_line.push_back(service_endpoint);
  }
  // Maps descriptors of this process to those of the server: the log becomes its standard output
  // and /dev/null its standard input.
  std::map<int, int> map_fildes;
  map_fildes[fd_log] = 1;
  const int fd_null = open("/dev/null", O_RDONLY);
  map_fildes[fd_null] = 0;
  std::set<int> preserve;
  const bool started = ManagedExec(command_line, preserve, map_fildes,
                                   false, false, false, &pid_);
  close(fd_log);
  close(fd_null);
  if (!started) {
    pid_ = 0;
    *error = "cannot start " + node;
    return false;
  }

  // It announces "S3rver listening on 127.0.0.1:<port>". Node can take long
  // to start on a loaded machine; an early exit is noticed at once.
  const std::string marker = "listening on 127.0.0.1:";
  const test_wait::Deadline deadline(test_wait::kProgramStartMs);
  while (true) {
    // Opened again and read from the start in each round, since the server adds to the file in the
    // meantime.
    FILE *f = fopen(log_path_.c_str(), "r");
    std::string line;
    while ((f != NULL) && GetLineFile(f, &line)) {
      const std::string::size_type pos = line.find(marker);
      if (pos == std::string::npos) continue;
      port_ = static_cast<int>(
          String2Uint64(line.substr(pos + marker.length())));
    }
    if (f != NULL) fclose(f);
    if (port_ > 0) return true;
    int status;
    // Success here also reaps the process. Its pid may then be reused, so pid_ is cleared to keep
    // Stop from signalling a stranger.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = 0;
      *error = "s3rver exited early, see " + log_path_;
      return false;
    }
    // Checked after the log, so the file is read at least once.
    if (deadline.Passed()) break;
    SafeSleepMs(50);
  }
  *error = "s3rver did not report its port, see " + log_path_;
  Stop();
  return false;
}

void S3rver::Stop() {
  // Calling kill with pid 0 would signal the whole process group of the test. The check also makes
  // a second Stop harmless, such as the one from the destructor.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status;
  waitpid(pid_, &status, 0);
  pid_ = 0;
  port_ = 0;
}

bool CreateS3rverBucket(const S3rver &server, const std::string &bucket) {
  s3fanout::S3FanoutManager::S3Config config;
  config.access_key = S3rver::kAccessKey;
  config.secret_key = S3rver::kSecretKey;
  config.hostname_port = server.host_port();
  config.bucket = bucket;
  config.dns_buckets = false;
  config.pool_max_handles = 2;
  s3fanout::S3FanoutManager manager(config);
  manager.Spawn();
  // The request has no key and no body, as the bucket name comes from the configuration. Declared
  // after the manager, the job is deleted before the manager is destroyed.
  UniquePtr<s3fanout::JobInfo> done(RunS3Job(
      &manager, MakeS3Job("", "", s3fanout::JobInfo::kReqPutBucket)));
  return done->error_code == s3fanout::kFailOk;
}
