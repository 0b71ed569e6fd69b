#ifndef KELVO_WHITELIST_H_
#define KELVO_WHITELIST_H_

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"

namespace download {
class DownloadManager;
}
namespace signature {
class SignatureManager;
}

namespace whitelist {

enum Failures {
  kFailOk = 0,
  kFailLoad,
  kFailEmpty,
  kFailMalformed,
  kFailNameMismatch,
  kFailExpired,
  kFailBadSignature,
  kFailLoadPkcs7,
  kFailEmptyPkcs7,
  kFailMalformedPkcs7,
  kFailBadSignaturePkcs7,
  kFailBadPkcs7,
  kFailBadCaChain,
  kFailNotListed,
  kFailBlacklisted,

  kFailNumEntries
};

const char *Code2Ascii(const Failures error);

// The signed list ".kelvowhitelist" of the certificate fingerprints that may
// sign a repository's manifest, with its expiry.  Signed by the master key,
// or carried in a PKCS#7 envelope of a trusted certificate authority.
class Whitelist {
  friend class T_Whitelist_ParseWhitelist_Test;

 public:
  enum Status {
    kStNone = 0,
    kStAvailable,
  };

  static constexpr int kFlagVerifyRsa = 0x01;
  static constexpr int kFlagVerifyPkcs7 = 0x02;
  static constexpr int kFlagVerifyCaChain = 0x04;

  // An empty fqrn disables the name check.  Neither manager is owned.
  Whitelist(const std::string &fqrn, download::DownloadManager *download_manager,
            signature::SignatureManager *signature_manager);
  Whitelist(const Whitelist &other);
  Whitelist &operator=(const Whitelist &other);
  ~Whitelist();

  // A new signed whitelist text listing the manager's certificate.
  static std::string CreateString(const std::string &fqrn, int validity_days,
                                  shash::Algorithms hash_algorithm,
                                  signature::SignatureManager *signature_manager);

  // Downloads base_url + "/.kelvowhitelist" (and for the PKCS#7 variant the
  // envelope base_url + "/.kelvowhitelist.pkcs7") and verifies it.  An empty
  // base_url uses the download manager's current host.
  Failures LoadUrl(const std::string &base_url);
  Failures LoadMem(const std::string &whitelist);
  // Whether the certificate loaded into the signature manager may sign.
  Failures VerifyLoadedCertificate() const;

  std::string ExportString() const;
  // Fresh copies, owned by the caller; an empty buffer is given as null.
  void CopyBuffers(unsigned *plain_size, unsigned char **plain_buf,
                   unsigned *pkcs7_size, unsigned char **pkcs7_buf) const;

  time_t expires() const;
  bool IsExpired() const;
  Status status() const { return status_; }

  // Whether now lies strictly before the expiry, compared by year, month,
  // day and hour in UTC.
  static bool IsBefore(time_t now, const struct tm &t_whitelist);

 private:
  Whitelist();

  void Reset();
  void CopyFrom(const Whitelist &other);
  Failures ParseWhitelist(const unsigned char *whitelist,
                          const unsigned whitelist_size);
  Failures VerifyWhitelist();
  bool Download(const std::string &url, const bool probe_hosts,
                unsigned char **buffer, unsigned *size);

  std::string fqrn_;
  download::DownloadManager *download_manager_;
  signature::SignatureManager *signature_manager_;
  Status status_;
  std::vector<shash::Any> fingerprints_;
  time_t expires_;
  int verification_flags_;
  unsigned char *plain_buf_;
  unsigned plain_size_;
  unsigned char *pkcs7_buf_;
  unsigned pkcs7_size_;
};

}  // namespace whitelist

#endif  // KELVO_WHITELIST_H_
