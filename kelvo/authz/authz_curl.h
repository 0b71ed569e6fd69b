#ifndef KELVO_AUTHZ_AUTHZ_CURL_H_
#define KELVO_AUTHZ_AUTHZ_CURL_H_

#include <curl/curl.h>
#include <sys/types.h>

#include <string>

#include "kelvo/network/download.h"

class AuthzSessionManager;

// Puts the credential of the process behind a download on its HTTPS
// transfer: an X.509 proxy becomes the TLS client certificate, a bearer
// token the Authorization header.
class AuthzAttachment : public download::CredentialsAttachment {
 public:
  explicit AuthzAttachment(AuthzSessionManager *authz_session_manager);
  virtual ~AuthzAttachment() {}

  // *info_data keeps the credential of the transfer until it is released.
  virtual bool ConfigureCurlHandle(CURL *curl_handle, pid_t pid,
                                   void **info_data);
  virtual void ReleaseCurlHandle(CURL *curl_handle, void *info_data);

  void set_membership(const std::string &membership) {
    membership_ = membership;
  }

 private:
  static CURLcode CallbackSslCtx(CURL *curl, void *sslctx, void *parm);
  static void LogOpenSSLErrors(const char *top_message);
  bool ConfigureX509(CURL *curl_handle, const void *pem, unsigned size,
                     void **info_data);
  bool ConfigureBearer(CURL *curl_handle, const void *token, unsigned size,
                       void **info_data);

  static bool ssl_strings_loaded_;

  AuthzSessionManager *authz_session_manager_;
  std::string membership_;
};

#endif  // KELVO_AUTHZ_AUTHZ_CURL_H_
