#include "test/common/nginx_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <set>

#include "kelvo/util/posix.h"
#include "kelvo/util/process.h"
#include "kelvo/util/socket.h"
#include "kelvo/util/string.h"
#include "test/common/wait.h"

namespace {

// Starts command_line with standard input, output and error on /dev/null.
bool Launch(const std::vector<std::string> &command_line, pid_t *pid) {
  int null_fds[3];
  for (int i = 0; i < 3; ++i) {
    null_fds[i] = open("/dev/null", O_RDWR);
    if (null_fds[i] < 0) {
      for (int j = 0; j < i; ++j) close(null_fds[j]);
      return false;
    }
  }
  std::map<int, int> map_fildes;
  for (int i = 0; i < 3; ++i) map_fildes[null_fds[i]] = i;
  const bool ok = ManagedExec(command_line, std::set<int>(), map_fildes,
                              false /* drop_credentials */,
                              false /* clear_env */, false /* double_fork */,
                              pid);
  for (int i = 0; i < 3; ++i) close(null_fds[i]);
  return ok;
}

// True once the pid file names pid: nginx writes it after it has opened
// the listening sockets of every server block.
bool PidFileNames(const std::string &path, pid_t pid) {
  FILE *f = fopen(path.c_str(), "r");
  if (f == NULL) return false;
  std::string line;
  const bool has_line = GetLineFile(f, &line);
  fclose(f);
  uint64_t value;
  return has_line && String2Uint64Parse(line, &value) &&
         (value == static_cast<uint64_t>(pid));
}

int WaitExit(pid_t pid) {
  int status;
  pid_t r;
  do {
    r = waitpid(pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // anonymous namespace

NginxServer::NginxServer(const std::string &work_dir, int port)
    : work_dir_(GetAbsolutePath(work_dir)),
      docroot_(work_dir_ + "/docroot"),
      port_(port),
      pid_(-1) {
  MkdirDeep(docroot_, 0700, true);
  MkdirDeep(work_dir_ + "/tmp", 0700, true);
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::FindNginx() {
  const char *candidates[] = {"/usr/sbin/nginx", "/usr/bin/nginx"};
  for (unsigned i = 0; i < 2; ++i) {
    if (FileExists(candidates[i])) return candidates[i];
  }
  return "";
}

std::string NginxServer::base_url() const {
  return "https://127.0.0.1:" + StringifyInt(port_);
}

bool NginxServer::RunTool(const std::vector<std::string> &command_line) {
  pid_t pid;
  if (!Launch(command_line, &pid)) return false;
  return WaitExit(pid) == 0;
}

bool NginxServer::MakeCertificates() {
  if (FileExists(work_dir_ + "/server.crt")) return true;
  const std::string ext = work_dir_ + "/server.ext";
  if (!SafeWriteToFile("subjectAltName=IP:127.0.0.1\n"
                       "basicConstraints=CA:FALSE\n",
                       ext, 0600)) {
    return false;
  }
  const std::string d = work_dir_ + "/";
  // Small elliptic-curve keys: quick to make, enough for a test.
  const std::vector<std::string> make_ca = {
      "openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "ca.key",
      "-out", d + "ca.crt", "-days", "2", "-subj", "/CN=Kelvo Test CA"};
  const std::vector<std::string> make_request = {
      "openssl", "req", "-newkey", "ec", "-pkeyopt",
      "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "server.key",
      "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"};
  const std::vector<std::string> sign = {
      "openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt",
      "-CAkey", d + "ca.key", "-CAcreateserial", "-out", d + "server.crt",
      "-days", "2", "-extfile", ext};
  return RunTool(make_ca) && RunTool(make_request) && RunTool(sign);
}

bool NginxServer::WriteConfig(unsigned worker_processes) {
  const std::string tmp = work_dir_ + "/tmp";
  std::string conf;
  // The workers must read files below the test's 0700 sandbox.
  if (geteuid() == 0) conf += "user root;\n";
  conf += "worker_processes " + StringifyUint(worker_processes) + ";\n";
  conf += "daemon off;\n";
  conf += "pid " + work_dir_ + "/nginx.pid;\n";
  conf += "error_log " + work_dir_ + "/error.log;\n";
  conf += "events { worker_connections 1024; }\n";
  conf += "http {\n";
  conf += "  access_log off;\n";
  conf += "  default_type application/octet-stream;\n";
  conf += "  sendfile on;\n";
  conf += "  keepalive_requests 100000;\n";
  conf += "  client_body_temp_path " + tmp + "/body;\n";
  conf += "  proxy_temp_path " + tmp + "/proxy;\n";
  conf += "  fastcgi_temp_path " + tmp + "/fastcgi;\n";
  conf += "  uwsgi_temp_path " + tmp + "/uwsgi;\n";
  conf += "  scgi_temp_path " + tmp + "/scgi;\n";
  conf += "  server {\n";
  conf += "    listen 127.0.0.1:" + StringifyInt(port_) + " ssl http2;\n";
  conf += "    ssl_certificate " + work_dir_ + "/server.crt;\n";
  conf += "    ssl_certificate_key " + work_dir_ + "/server.key;\n";
  conf += "    root " + docroot_ + ";\n";
  conf += "  }\n";
  conf += extra_http_config_;
  conf += "}\n";
  return SafeWriteToFile(conf, work_dir_ + "/nginx.conf", 0600);
}

bool NginxServer::Start(unsigned worker_processes) {
  if (pid_ > 0) return false;
  const std::string nginx = FindNginx();
  if (nginx.empty() || !MakeCertificates()) return false;
  if (!WriteConfig(worker_processes)) return false;

  // A pid file of an nginx that was killed before it could remove it would
  // pass for ours.
  const std::string pid_file = work_dir_ + "/nginx.pid";
  unlink(pid_file.c_str());

  std::vector<std::string> command_line;
  command_line.push_back(nginx);
  command_line.push_back("-p");
  command_line.push_back(work_dir_);
  command_line.push_back("-c");
  command_line.push_back(work_dir_ + "/nginx.conf");
  command_line.push_back("-e");
  command_line.push_back(work_dir_ + "/error.log");
  pid_t pid;
  if (!Launch(command_line, &pid)) return false;
  pid_ = pid;

  // The default server taking connections is not enough: nginx opens its
  // listening sockets one after the other, and a busy machine can hold it
  // up before the sockets of further server blocks exist. Its pid file comes
  // after all of them.
  const test_wait::Deadline deadline(test_wait::kProgramStartMs);
  while (!deadline.Passed()) {
    if (PidFileNames(pid_file, pid_)) {
      const int fd = ConnectTcpEndpoint("127.0.0.1", port_);
      if (fd >= 0) {
        close(fd);
        return true;
      }
    }
    int status;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;  // nginx gave up, e.g. the port is taken
      return false;
    }
    usleep(10000);
  }
  Stop();
  return false;
}

bool NginxServer::Stop() {
  if (pid_ <= 0) return false;
  kill(pid_, SIGTERM);
  WaitExit(pid_);
  pid_ = -1;
  return true;
}
