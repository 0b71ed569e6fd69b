#ifndef KELVO_INGESTION_PIPELINE_H_
#define KELVO_INGESTION_PIPELINE_H_

#include <stdint.h>

#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/ingestion/item.h"
#include "kelvo/ingestion/item_mem.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/upload_spooler_result.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/tube.h"

// Stores files through an upload facility it does not own: read, chunk,
// compress, hash, write and register stages, each a group of threads.
// One SpoolerResult per file reaches the listeners; a source that cannot
// be read in full gives a result with its errno as the return code.
class IngestionPipeline : public Observable<upload::SpoolerResult> {
 public:
  static const uint64_t kMaxPipelineMem = 1024 * 1024 * 1024;
  static const unsigned kMaxFilesInFlight = 8000;
  static const unsigned kNforkRegister = 1;
  static const unsigned kNforkWrite = 1;
  static const unsigned kNforkHash = 2;
  static const unsigned kNforkCompress = 4;
  static const unsigned kNforkChunk = 1;
  static const unsigned kNforkRead = 8;

  IngestionPipeline(upload::AbstractUploader *uploader,
                    const upload::SpoolerDefinition &spooler_definition);
  ~IngestionPipeline();

  void Spawn();
  // Takes the source; blocks while the maximum of files is in flight.
  void Process(IngestionSource *source, bool allow_chunking,
               shash::Suffix hash_suffix = shash::kSuffixNone);
  // Returns once every result of the files submitted so far is delivered.
  void WaitFor();

  void OnFileProcessed(const upload::SpoolerResult &spooler_result);

  // The readers' memory brake, from _KELVO_SERVER_PIPELINE_MB or the
  // machine's memory.
  static void GetWatermarks(uint64_t *low, uint64_t *high);

 private:
  const zlib::Algorithms compression_algorithm_;
  const shash::Algorithms hash_algorithm_;
  const bool generate_legacy_bulk_chunks_;
  const bool chunking_enabled_;
  const size_t minimal_chunk_size_;
  const size_t average_chunk_size_;
  const size_t maximal_chunk_size_;

  bool spawned_;
  upload::AbstractUploader *uploader_;
  // Used only for their sizes
  Tube<FileItem> tube_ctr_inflight_pre_;
  Tube<FileItem> tube_ctr_inflight_post_;

  Tube<FileItem> tube_input_;

  TubeConsumerGroup<FileItem> tasks_read_;

  TubeGroup<BlockItem> tubes_chunk_;
  TubeConsumerGroup<BlockItem> tasks_chunk_;

  TubeGroup<BlockItem> tubes_compress_;
  TubeConsumerGroup<BlockItem> tasks_compress_;

  TubeGroup<BlockItem> tubes_hash_;
  TubeConsumerGroup<BlockItem> tasks_hash_;

  TubeGroup<BlockItem> tubes_write_;
  TubeConsumerGroup<BlockItem> tasks_write_;

  TubeGroup<FileItem> tubes_register_;
  TubeConsumerGroup<FileItem> tasks_register_;

  ItemAllocator item_allocator_;
};


// The hash is null (algorithm kAny) for a file that could not be read.
struct ScrubbingResult {
  ScrubbingResult() {}
  ScrubbingResult(const std::string &p, const shash::Any &h)
      : path(p), hash(h) {}
  std::string path;
  shash::Any hash;
};


class TaskScrubbingCallback : public TubeConsumer<BlockItem>,
                              public Observable<ScrubbingResult> {
 public:
  TaskScrubbingCallback(Tube<BlockItem> *tube_in,
                        Tube<FileItem> *tube_counter)
      : TubeConsumer<BlockItem>(tube_in), tube_counter_(tube_counter) {}

 protected:
  virtual void Process(BlockItem *input_block);

 private:
  Tube<FileItem> *tube_counter_;
};


// Computes the content hash of whole files without compressing or storing
// anything.
class ScrubbingPipeline : public Observable<ScrubbingResult> {
 public:
  static const uint64_t kMemLowWatermark = 384 * 1024 * 1024;
  static const uint64_t kMemHighWatermark = 512 * 1024 * 1024;
  static const unsigned kMaxFilesInFlight = 8000;
  static const unsigned kNforkScrubbingCallback = 1;
  static const unsigned kNforkHash = 2;
  static const unsigned kNforkChunk = 1;
  static const unsigned kNforkRead = 8;

  ScrubbingPipeline();
  ~ScrubbingPipeline();

  void Spawn();
  void Process(IngestionSource *source, shash::Algorithms hash_algorithm,
               shash::Suffix hash_suffix);
  void WaitFor();

  void OnFileProcessed(const ScrubbingResult &scrubbing_result);

 private:
  bool spawned_;
  Tube<FileItem> tube_input_;
  Tube<FileItem> tube_counter_;

  TubeConsumerGroup<FileItem> tasks_read_;

  TubeGroup<BlockItem> tubes_chunk_;
  TubeConsumerGroup<BlockItem> tasks_chunk_;

  TubeGroup<BlockItem> tubes_hash_;
  TubeConsumerGroup<BlockItem> tasks_hash_;

  TubeGroup<BlockItem> tubes_scrubbing_callback_;
  TubeConsumerGroup<BlockItem> tasks_scrubbing_callback_;

  ItemAllocator item_allocator_;
};

#endif  // KELVO_INGESTION_PIPELINE_H_
