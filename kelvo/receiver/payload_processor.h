#ifndef KELVO_RECEIVER_PAYLOAD_PROCESSOR_H_
#define KELVO_RECEIVER_PAYLOAD_PROCESSOR_H_

#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/pack.h"
#include "kelvo/statistics.h"
#include "kelvo/upload_facility.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/raii_temp_dir.h"

namespace receiver {

// One object of a pack while its bytes arrive.
struct FileInfo {
  FileInfo();
  explicit FileInfo(const ObjectPackBuild::Event &event);
  FileInfo(const FileInfo &other);
  FileInfo &operator=(const FileInfo &other);

  // NULL for an object that is received but not stored.
  upload::UploadStreamHandle *handle;
  uint64_t total_size;
  uint64_t current_size;
  shash::ContextPtr hash_context;
  std::vector<unsigned char> hash_buffer;
};

// Unpacks one object pack from a descriptor into the repository's storage.
// Every object is checked against its content hash; only objects that match
// are committed, abandoned ones leave nothing behind.
class PayloadProcessor {
 public:
  enum Result { kSuccess = 0, kPathViolation, kUploaderError, kOtherError };

  PayloadProcessor();
  virtual ~PayloadProcessor();

  void SetStatistics(perf::Statistics *st);

  // Reads the pack whose header has the digest header_digest (hex, without
  // suffix) and header_size bytes from fdin.
  Result Process(int fdin, const std::string &header_digest,
                 const std::string &path, uint64_t header_size);

  // Whether the last Process read its pack exactly to the end: only then
  // does the next byte of the descriptor belong to the next request.
  bool input_in_step() const { return input_in_step_; }

  virtual void ConsumerEventCallback(const ObjectPackBuild::Event &event);
  void OnUploadJobComplete(const upload::UploaderResults &results,
                           void *buffer);

  int GetNumErrors() const { return num_errors_; }

 protected:
  // The repository's upload facility for one payload; replaceable so that
  // the unpacking can run without storage.
  virtual Result Initialize();
  virtual Result Finalize();

  std::map<shash::Any, FileInfo> pending_files_;
  std::string current_repo_;
  UniquePtr<upload::AbstractUploader> uploader_;
  UniquePtr<RaiiTempDir> temp_dir_;
  int num_errors_;
  UniquePtr<perf::StatisticsTemplate> statistics_;

 private:
  static const unsigned kReadBufferSize = 10 * 1024 * 1024;

  void AbandonPendingFiles();

  int num_path_violations_;
  bool input_in_step_;
};

}  // namespace receiver

#endif  // KELVO_RECEIVER_PAYLOAD_PROCESSOR_H_
