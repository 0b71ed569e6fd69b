#ifndef KELVO_MANIFEST_FETCH_H_
#define KELVO_MANIFEST_FETCH_H_

#include <stdint.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/manifest_ensemble.h"

namespace download {
class DownloadManager;
}
namespace signature {
class SignatureManager;
}

namespace manifest {

enum Failures {
  kFailOk = 0,
  kFailLoad,
  kFailIncomplete,
  kFailNameMismatch,
  kFailRootMismatch,
  kFailOutdated,
  kFailBadCertificate,
  kFailBadSignature,
  kFailBadWhitelist,
  kFailInvalidCertificate,
  kFailUnknown,

  kFailNumEntries
};

const char *Code2Ascii(const Failures error);

// Downloads base_url + "/.kelvopublished" and establishes that it can be
// trusted: it names the repository and the root path, is not older than
// minimum_timestamp, is signed by its certificate, and the repository's
// whitelist lists that certificate.  An empty base_url uses the download
// manager's current host.  Most failures are tried once more on the next
// host.  The signature manager holds the master keys and the blacklist.
//
// base_catalog is the root catalog the caller already has; a manifest that
// names it is verified all the same, since its time stamp and revision are
// taken over by the caller.
Failures Fetch(const std::string &base_url, const std::string &repository_name,
               const uint64_t minimum_timestamp,
               const shash::Any *base_catalog,
               signature::SignatureManager *signature_manager,
               download::DownloadManager *download_manager,
               ManifestEnsemble *ensemble);

// The same checks on a manifest in memory; the bytes are copied.
Failures Verify(const unsigned char *manifest_data, const unsigned manifest_size,
                const std::string &base_url,
                const std::string &repository_name,
                const uint64_t minimum_timestamp,
                const shash::Any *base_catalog,
                signature::SignatureManager *signature_manager,
                download::DownloadManager *download_manager,
                ManifestEnsemble *ensemble);

}  // namespace manifest

#endif  // KELVO_MANIFEST_FETCH_H_
