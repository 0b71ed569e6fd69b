#ifndef KELVO_NETWORK_SSL_H_
#define KELVO_NETWORK_SSL_H_

#include <curl/curl.h>

#include <string>

// Where libcurl finds the certificate authorities for HTTPS servers.
class SslCertificateStore {
 public:
  SslCertificateStore();

  bool ApplySslCertificatePath(CURL *handle) const;
  std::string GetCaPath() const { return ca_path_; }
  std::string GetCaBundle() const { return ca_bundle_; }
  // Picks the first system directory that holds certificates.
  void UseSystemCertificatePath();

 private:
  std::string ca_path_;
  std::string ca_bundle_;
};

#endif  // KELVO_NETWORK_SSL_H_
