#ifndef KELVO_MANIFEST_ENSEMBLE_H_
#define KELVO_MANIFEST_ENSEMBLE_H_

namespace manifest {

// A manifest with the certificate and whitelist that vouch for it, as a
// loader fetched them. Loaders derive their own kinds, hence the virtual
// destructor.
class ManifestEnsemble {
 public:
  ManifestEnsemble() {}
  virtual ~ManifestEnsemble() {}

 private:
  ManifestEnsemble(const ManifestEnsemble &other);
  ManifestEnsemble &operator=(const ManifestEnsemble &other);
};

}  // namespace manifest

#endif  // KELVO_MANIFEST_ENSEMBLE_H_
