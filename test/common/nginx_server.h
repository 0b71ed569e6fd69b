#ifndef TEST_COMMON_NGINX_SERVER_H_
#define TEST_COMMON_NGINX_SERVER_H_

// A real HTTPS server for tests and benchmarks: Debian's nginx on
// 127.0.0.1, with a test CA and a server certificate (IP:127.0.0.1) made
// at run time by the openssl tool. Everything lives below one directory.

#include <sys/types.h>

#include <string>
#include <vector>

class NginxServer {
 public:
  static const int kDefaultPort = 8443;

  // work_dir holds the keys, the configuration, the logs and, below
  // "docroot", the served files.
  explicit NginxServer(const std::string &work_dir,
                       int port = kDefaultPort);
  ~NginxServer();

  // Makes the CA and the server certificate once; false when the openssl
  // tool fails.
  bool MakeCertificates();
  // Starts nginx and waits until every server block, the default one and
  // those of AddHttpConfig, accepts connections (at most 10 s).
  bool Start(unsigned worker_processes = 1);
  // Stops nginx by its pid and waits for it to exit.
  bool Stop();

  // More text for the http block (log formats, further server blocks);
  // used from the next Start on.
  void AddHttpConfig(const std::string &text) { extra_http_config_ += text; }

  bool running() const { return pid_ > 0; }
  const std::string &work_dir() const { return work_dir_; }
  int port() const { return port_; }
  const std::string &docroot() const { return docroot_; }
  std::string ca_bundle() const { return work_dir_ + "/ca.crt"; }
  std::string base_url() const;

  // Where the nginx binary is; empty when missing.
  static std::string FindNginx();
  // Runs a program (looked up in PATH) to its end, without a shell, with
  // its standard streams on /dev/null; true on exit code 0.
  static bool RunTool(const std::vector<std::string> &command_line);

 private:
  bool WriteConfig(unsigned worker_processes);

  std::string work_dir_;
  std::string docroot_;
  std::string extra_http_config_;
  int port_;
  pid_t pid_;
};

#endif  // TEST_COMMON_NGINX_SERVER_H_
