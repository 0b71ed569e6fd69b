#ifndef KELVO_NETWORK_URL_H_
#define KELVO_NETWORK_URL_H_

#include <string>

// protocol "://" host ":" port path, split and rebuilt in normal form.
class Url {
 public:
  static const char *kDefaultProtocol;
  static const int kDefaultPort;

  // A new Url that the caller owns, or NULL for a text it rejects.
  static Url *Parse(const std::string &url,
                    const std::string &default_protocol = kDefaultProtocol,
                    int default_port = kDefaultPort);

  Url();
  Url(const std::string &protocol, const std::string &host,
      const std::string &path, int port);

  std::string protocol() const { return protocol_; }
  std::string host() const { return host_; }
  std::string path() const { return path_; }
  int port() const { return port_; }
  std::string address() const { return address_; }

 private:
  static bool ValidateHost(const std::string &host);

  std::string protocol_;
  std::string host_;
  std::string path_;
  int port_;
  std::string address_;
};

#endif  // KELVO_NETWORK_URL_H_
