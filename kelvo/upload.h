#ifndef KELVO_UPLOAD_H_
#define KELVO_UPLOAD_H_

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/ingestion/pipeline.h"
#include "kelvo/repository_tag.h"
#include "kelvo/statistics.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/upload_spooler_result.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/pointer.h"

namespace upload {

// The publisher's storage facade: content-addressed storage of files
// through the ingestion pipeline, plain copies to fixed names, and
// pass-through operations of the upload facility it owns. Listeners get one
// SpoolerResult per processed or uploaded file, from the pipeline's or the
// facility's threads.
class Spooler : public Observable<SpoolerResult> {
 public:
  // NULL when no facility handles the definition.
  static Spooler *Construct(const SpoolerDefinition &spooler_definition,
                            perf::StatisticsTemplate *statistics = NULL);
  virtual ~Spooler();

  std::string backend_name() const;
  bool Create();

  // Takes the source.
  void Process(IngestionSource *source, const bool allow_chunking = true);
  void ProcessCatalog(const std::string &local_path);
  void ProcessHistory(const std::string &local_path);
  void ProcessCertificate(const std::string &local_path);
  void ProcessCertificate(IngestionSource *source);
  void ProcessMetainfo(const std::string &local_path);
  void ProcessMetainfo(IngestionSource *source);

  // Copies the file to the remote name, uncompressed.
  void Upload(const std::string &local_path, const std::string &remote_path);
  // Takes the source.
  void Upload(const std::string &remote_path, IngestionSource *source);
  void UploadManifest(const std::string &local_path);
  void UploadReflog(const std::string &local_path);

  void RemoveAsync(const std::string &file_to_delete);
  bool Peek(const std::string &path) const;
  AbstractUploader::ProbeResult Probe(const std::string &path,
                                      std::string *reason) const;
  bool Mkdir(const std::string &path);
  bool PlaceBootstrappingShortcut(const shash::Any &object) const;

  // Waits for the pipeline, then for the facility.
  void WaitForUpload() const;
  bool FinalizeSession(bool commit, const std::string &old_root_hash = "",
                       const std::string &new_root_hash = "",
                       const RepositoryTag &tag = RepositoryTag()) const;
  unsigned int GetNumberOfErrors() const;

  shash::Algorithms GetHashAlgorithm() const {
    return spooler_definition_.hash_algorithm;
  }
  SpoolerDefinition::DriverType GetDriverType() const {
    return spooler_definition_.driver_type;
  }
  const SpoolerDefinition &spooler_definition() const {
    return spooler_definition_;
  }

 protected:
  void ProcessingCallback(const SpoolerResult &data);
  void UploadingCallback(const UploaderResults &data);

 private:
  explicit Spooler(const SpoolerDefinition &spooler_definition);
  bool Initialize(perf::StatisticsTemplate *statistics);

  const SpoolerDefinition spooler_definition_;
  UniquePtr<IngestionPipeline> ingestion_pipeline_;
  UniquePtr<AbstractUploader> uploader_;
};

}  // namespace upload

#endif  // KELVO_UPLOAD_H_
