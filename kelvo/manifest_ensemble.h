#ifndef KELVO_MANIFEST_ENSEMBLE_H_
#define KELVO_MANIFEST_ENSEMBLE_H_

namespace manifest {

// What a loader found next to a root catalog (manifest, certificate,
// whitelist); filled in by the manifest fetch code.
class ManifestEnsemble {
 public:
  virtual ~ManifestEnsemble() {}
};

}  // namespace manifest

#endif  // KELVO_MANIFEST_ENSEMBLE_H_
