#ifndef KELVO_RECEIVER_COMMIT_PROCESSOR_H_
#define KELVO_RECEIVER_COMMIT_PROCESSOR_H_

#include <stdint.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/repository_tag.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"

namespace receiver {

// Turns the catalogs a publisher committed under its lease into a new
// signed revision of the repository: merge, tag, sign, then record the
// publish statistics.
class CommitProcessor {
 public:
  enum Result { kSuccess = 0, kError, kMergeFailure, kMissingReflog };

  CommitProcessor();
  virtual ~CommitProcessor();

  void SetStatistics(perf::Statistics *st, const std::string &start_time);

  Result Process(const std::string &lease_path, const shash::Any &old_root_hash,
                 const shash::Any &new_root_hash, const RepositoryTag &tag,
                 uint64_t *final_revision);

  int GetNumErrors() const { return num_errors_; }

 private:
  int num_errors_;
  perf::Statistics *statistics_;
  std::string start_time_;
  // Holds the counters when no statistics were set.
  UniquePtr<perf::Statistics> own_statistics_;
};

}  // namespace receiver

#endif  // KELVO_RECEIVER_COMMIT_PROCESSOR_H_
