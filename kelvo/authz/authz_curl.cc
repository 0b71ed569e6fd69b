/*
 * Loads a process's X.509 or bearer credential into a curl handle and takes it out again
 * afterwards. ConfigureCurlHandle gets a copy of the token from the session manager and dispatches
 * on its type; the chosen method builds a state object and hands it out through *info_data,
 * wrapped in an AuthzToken record. X.509 certificates reach the connection later, when libcurl
 * calls CallbackSslCtx during TLS setup, so that state must outlive the transfer.
 * ReleaseCurlHandle then frees it and resets the credential options.
 */
#include "kelvo/authz/authz_curl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/authz/authz.h"
#include "kelvo/authz/authz_session.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/smalloc.h"

namespace {

// What a transfer with an X.509 credential keeps until it is released.
struct sslctx_info {
  sslctx_info() : chain(NULL), pkey(NULL) {}
  // Certificates in the order of the PEM text, the client's own at index 0; each entry holds its
  // own reference.
  STACK_OF(X509) *chain;
  EVP_PKEY *pkey;
};

// What a transfer with a bearer token keeps until it is released.
struct bearer_info {
  bearer_info() : token(NULL) {}
  char *token;  // zero-terminated
};

// Accepts a half-built object, as ConfigureX509 passes one on its error paths: chain and pkey may
// still be NULL. Popping the chain drops one reference per certificate, so a TLS context that took
// its own references is unaffected.
void FreeSslctxInfo(sslctx_info *info) {
  if (info == NULL) return;
  if (info->chain != NULL) sk_X509_pop_free(info->chain, X509_free);
  EVP_PKEY_free(info->pkey);
  delete info;
}

void FreeBearerInfo(bearer_info *info) {
  if (info == NULL) return;
  free(info->token);
  delete info;
}

// A credential must come with an unencrypted key: never ask for a
// passphrase (OpenSSL's default would prompt on the terminal).
int NoPassphrase(char * /* buf */, int /* size */, int /* rwflag */,
                 void * /* u */) {
  // A negative length tells OpenSSL that there is no passphrase, so decrypting the key fails
  // instead of waiting for input.
  return -1;
}

// For tokens with malloc'ed bytes in data. The records behind *info_data hold C++ objects there
// and must go through ReleaseCurlHandle instead.
void FreeToken(AuthzToken *token) {
  if (token == NULL) return;
  free(token->data);
  delete token;
}

}  // anonymous namespace

bool AuthzAttachment::ssl_strings_loaded_ = false;

AuthzAttachment::AuthzAttachment(AuthzSessionManager *authz_session_manager)
    : authz_session_manager_(authz_session_manager) {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS |
                       OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                   NULL);
  ssl_strings_loaded_ = true;
}

void AuthzAttachment::LogOpenSSLErrors(const char *top_message) {
  assert(ssl_strings_loaded_);
  LogKelvo(kLogAuthz, kLogSyslogWarn, "%s", top_message);
  char error_buf[1024];
  unsigned long next_err;  // NOLINT(runtime/int)
  // ERR_get_error removes the oldest entry from the thread's queue; emptying it keeps leftovers
  // from showing up under the next failure.
  while ((next_err = ERR_get_error()) != 0) {
    ERR_error_string_n(next_err, error_buf, sizeof(error_buf));
    LogKelvo(kLogAuthz, kLogSyslogErr, "%s", error_buf);
  }
}

// Runs inside libcurl while it prepares the TLS context of a connection; parm is what
// CURLOPT_SSL_CTX_DATA was set to. NULL means that the handle carries no X.509 credential, and the
// connection goes ahead without a client certificate.
CURLcode AuthzAttachment::CallbackSslCtx(CURL * /* curl */, void *sslctx,
                                         void *parm) {
  sslctx_info *info = reinterpret_cast<sslctx_info *>(parm);
  if (info == NULL) return CURLE_OK;

  SSL_CTX *ctx = reinterpret_cast<SSL_CTX *>(sslctx);
  if (info->chain == NULL || sk_X509_num(info->chain) == 0) {
    LogOpenSSLErrors("No certificate found in chain.");
    return CURLE_SSL_CERTPROBLEM;
  }
  X509 *cert = sk_X509_value(info->chain, 0);
  // The context takes its own references to certificate and key, so info keeps owning its
  // references until the release.
  if (!SSL_CTX_use_certificate(ctx, cert)) {
    LogOpenSSLErrors("Failed to set the user certificate in the SSL "
                     "connection");
    return CURLE_SSL_CERTPROBLEM;
  }
  if (!SSL_CTX_use_PrivateKey(ctx, info->pkey)) {
    LogOpenSSLErrors("Failed to set the private key in the SSL connection");
    return CURLE_SSL_CERTPROBLEM;
  }
  if (!SSL_CTX_check_private_key(ctx)) {
    LogOpenSSLErrors("Provided certificate and key do not match");
    return CURLE_SSL_CERTPROBLEM;
  }
  // With three certificates, 0 is the client's and 1 and 2 are sent as the extra chain. The
  // context takes ownership of an added certificate, hence the duplicate. A failure here is logged
  // and the loop goes on.
  for (int i = 1; i < sk_X509_num(info->chain); ++i) {
    X509 *extra = X509_dup(sk_X509_value(info->chain, i));
    if (extra == NULL || !SSL_CTX_add_extra_chain_cert(ctx, extra)) {
      LogOpenSSLErrors("Failed to add client cert to chain");
      X509_free(extra);
    }
  }
  return CURLE_OK;
}

// Returns true only if a credential was put on the handle. On entry *info_data must be NULL or the
// record of an earlier call that has not been released, because both configure methods read it to
// decide between reuse and a new record.
bool AuthzAttachment::ConfigureCurlHandle(CURL *curl_handle, pid_t pid,
                                          void **info_data) {
  assert(info_data);
  if (membership_.empty()) return false;

  // A handle that may carry a credential never shares a connection or a
  // TLS session with another process
  curl_easy_setopt(curl_handle, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(curl_handle, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(curl_handle, CURLOPT_SSL_SESSIONID_CACHE, 0L);

  AuthzToken *token = authz_session_manager_->GetTokenCopy(pid, membership_);
  if (token == NULL) {
    LogKelvo(kLogAuthz, kLogDebug, "no credentials for pid %d", pid);
    return false;
  }

  bool result = false;
  switch (token->type) {
    case kTokenX509:
      result = ConfigureX509(curl_handle, token->data, token->size, info_data);
      break;
    case kTokenBearer:
      result =
          ConfigureBearer(curl_handle, token->data, token->size, info_data);
      break;
    default:
      break;
  }
  // Both configure methods keep what they need in memory of their own, so the copy can go whether
  // they succeeded or not.
  FreeToken(token);
  return result;
}

bool AuthzAttachment::ConfigureX509(CURL *curl_handle, const void *pem,
                                    unsigned size, void **info_data) {
  // Cleared first, so that after a return with false the callback gets NULL and adds no
  // certificate.
  curl_easy_setopt(curl_handle, CURLOPT_SSL_CTX_DATA, NULL);
  if (*info_data != NULL) {
    // Configured before and not yet released: the same credential again
    AuthzToken *record = reinterpret_cast<AuthzToken *>(*info_data);
    if (record->type != kTokenX509) return false;
    curl_easy_setopt(curl_handle, CURLOPT_SSL_CTX_DATA, record->data);
    return true;
  }

  if (curl_easy_setopt(curl_handle, CURLOPT_SSL_CTX_FUNCTION,
                       CallbackSslCtx) != CURLE_OK) {
    LogKelvo(kLogAuthz, kLogSyslogErr,
             "Failed to set the TLS context callback");
    return false;
  }
  if (pem == NULL || size == 0) {
    LogKelvo(kLogAuthz, kLogSyslogErr,
             "Credential file did not contain any actual credentials.");
    return false;
  }

  sslctx_info *parm = new sslctx_info();
  parm->chain = sk_X509_new_null();
  if (parm->chain == NULL) {
    LogKelvo(kLogAuthz, kLogSyslogErr, "Failed to allocate new X509 chain.");
    FreeSslctxInfo(parm);
    return false;
  }

  BIO *bio_token = BIO_new_mem_buf(pem, static_cast<int>(size));
  assert(bio_token != NULL);
  STACK_OF(X509_INFO) *sk_info =
      PEM_X509_INFO_read_bio(bio_token, NULL, NoPassphrase, NULL);
  BIO_free(bio_token);
  if (sk_info == NULL) {
    LogOpenSSLErrors("Failed to load credential file.");
    FreeSslctxInfo(parm);
    return false;
  }

  for (int i = 0; i < sk_X509_INFO_num(sk_info); ++i) {
    X509_INFO *item = sk_X509_INFO_value(sk_info, i);
    if (item->x509 != NULL) {
      // sk_info is freed as a whole below; the extra reference keeps the certificate alive in the
      // chain. If the push fails, that reference is given back.
      int retval = X509_up_ref(item->x509);
      assert(retval == 1);
      if (sk_X509_push(parm->chain, item->x509) == 0) X509_free(item->x509);
    }
    if ((item->x_pkey != NULL) && (item->x_pkey->dec_pkey != NULL)) {
      int retval = EVP_PKEY_up_ref(item->x_pkey->dec_pkey);
      assert(retval == 1);
      // With several decrypted keys the last one wins: each replaces the reference held so far,
      // and freeing the initial NULL does nothing.
      EVP_PKEY_free(parm->pkey);
      parm->pkey = item->x_pkey->dec_pkey;
    }
  }
  sk_X509_INFO_pop_free(sk_info, X509_INFO_free);

  if (parm->pkey == NULL) {
    // The first BIO is consumed and freed, so the same bytes are wrapped again for a reader that
    // looks for a private key only.
    bio_token = BIO_new_mem_buf(pem, static_cast<int>(size));
    assert(bio_token != NULL);
    parm->pkey = PEM_read_bio_PrivateKey(bio_token, NULL, NoPassphrase, NULL);
    BIO_free(bio_token);
    if (parm->pkey == NULL) {
      LogOpenSSLErrors("credential did not contain a decrypted private key.");
      FreeSslctxInfo(parm);
      return false;
    }
  }

  if (sk_X509_num(parm->chain) == 0) {
    LogKelvo(kLogAuthz, kLogSyslogErr,
             "Credential file did not contain any actual credentials.");
    FreeSslctxInfo(parm);
    return false;
  }

  // The AuthzToken serves as a type tag here: data points to the sslctx_info, not to credential
  // bytes. ReleaseCurlHandle picks its cast by type.
  AuthzToken *record = new AuthzToken();
  record->type = kTokenX509;
  record->data = parm;
  record->size = 0;
  *info_data = record;
  curl_easy_setopt(curl_handle, CURLOPT_SSL_CTX_DATA, parm);
  return true;
}

bool AuthzAttachment::ConfigureBearer(CURL *curl_handle, const void *token,
                                      unsigned size, void **info_data) {
  const char *text = reinterpret_cast<const char *>(token);
  if (text == NULL || size == 0) return false;
  // The token ends up in a header line: it must not be able to end it
  for (unsigned i = 0; i < size; ++i) {
    if (text[i] == '\r' || text[i] == '\n' || text[i] == '\0') {
      LogKelvo(kLogAuthz, kLogSyslogErr,
               "bearer token with a line break or zero byte refused");
      return false;
    }
  }

  AuthzToken *record = reinterpret_cast<AuthzToken *>(*info_data);
  // Decides who cleans up on failure: a record made here is deleted again, while one from an
  // earlier call still belongs to the caller through *info_data.
  bool created = false;
  if (record == NULL) {
    record = new AuthzToken();
    record->type = kTokenBearer;
    record->data = new bearer_info();
    created = true;
  } else if (record->type != kTokenBearer) {
    return false;
  }
  bearer_info *bearer = reinterpret_cast<bearer_info *>(record->data);
  // On a repeated call the earlier string is replaced; libcurl holds its own copy of the option's
  // string, so the handle does not point into the freed one. A token of 3 bytes takes 4, the last
  // for the terminator.
  free(bearer->token);
  bearer->token = static_cast<char *>(smalloc(size + 1));
  memcpy(bearer->token, text, size);
  bearer->token[size] = '\0';

  // libcurl writes the Authorization line itself and leaves the job's own
  // header list (user agent, cache control, tracing) alone; a job that is
  // configured again still sends a single line.
  if ((curl_easy_setopt(curl_handle, CURLOPT_XOAUTH2_BEARER, bearer->token) !=
       CURLE_OK) ||
      (curl_easy_setopt(curl_handle, CURLOPT_HTTPAUTH, CURLAUTH_BEARER) !=
       CURLE_OK)) {
    LogKelvo(kLogAuthz, kLogSyslogErr, "Failed to set Oauth2 Bearer Token");
    curl_easy_setopt(curl_handle, CURLOPT_XOAUTH2_BEARER, NULL);
    if (created) {
      FreeBearerInfo(bearer);
      delete record;
    }
    return false;
  }
  *info_data = record;
  return true;
}

// Ends the life of info_data, which must not be used afterwards. The options are reset because a
// curl handle keeps them between transfers: the next one would otherwise send this token or pass a
// freed sslctx_info to the callback.
void AuthzAttachment::ReleaseCurlHandle(CURL *curl_handle, void *info_data) {
  assert(info_data);
  AuthzToken *record = reinterpret_cast<AuthzToken *>(info_data);
  if (record->type == kTokenBearer) {
    FreeBearerInfo(reinterpret_cast<bearer_info *>(record->data));
    curl_easy_setopt(curl_handle, CURLOPT_XOAUTH2_BEARER, NULL);
    curl_easy_setopt(curl_handle, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
  } else if (record->type == kTokenX509) {
    FreeSslctxInfo(reinterpret_cast<sslctx_info *>(record->data));
    curl_easy_setopt(curl_handle, CURLOPT_SSL_CTX_DATA, NULL);
  }
  delete record;
}
