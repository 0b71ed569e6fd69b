#ifndef KELVO_MANIFEST_ENSEMBLE_H_
#define KELVO_MANIFEST_ENSEMBLE_H_

#include "kelvo/crypto/hash.h"

namespace manifest {

class Manifest;

// A manifest with the certificate and whitelist that vouch for it, as a
// loader fetched them, raw bytes included so that a client can keep them
// and verify again later.  Loaders derive their own kinds, hence the
// virtual destructor.
class ManifestEnsemble {
 public:
  ManifestEnsemble();
  virtual ~ManifestEnsemble();
  // A subclass may fill cert_buf and cert_size from a local store before
  // the network is asked.
  virtual void FetchCertificate(const shash::Any & /* hash */) {}

  // Deletes the manifest and frees the buffers; everything null and 0.
  void Clear();

  Manifest *manifest;
  unsigned char *raw_manifest_buf;
  unsigned raw_manifest_size;
  unsigned char *cert_buf;
  unsigned cert_size;
  unsigned char *whitelist_buf;
  unsigned whitelist_size;
  unsigned char *whitelist_pkcs7_buf;
  unsigned whitelist_pkcs7_size;

 private:
  ManifestEnsemble(const ManifestEnsemble &other);
  ManifestEnsemble &operator=(const ManifestEnsemble &other);
};

}  // namespace manifest

#endif  // KELVO_MANIFEST_ENSEMBLE_H_
