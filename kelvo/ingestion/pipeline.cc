/*
 * Wires up two multi-threaded pipelines that pass the blocks of files from stage to stage through
 * tubes, one storing files through an uploader, the other only hashing them. The constructors
 * create and connect the tasks, Spawn starts their threads, Process submits a file and WaitFor
 * blocks until the submitted files are done. A file in flight is tracked by an entry in a counter
 * tube, made before the readers can see the file. Results come back from the listeners of the last
 * stage to those of the pipeline.
 */
#include "kelvo/ingestion/pipeline.h"

#include <stdlib.h>
#include <unistd.h>

#include <cassert>

#include "kelvo/ingestion/task_chunk.h"
#include "kelvo/ingestion/task_compress.h"
#include "kelvo/ingestion/task_hash.h"
#include "kelvo/ingestion/task_read.h"
#include "kelvo/ingestion/task_register.h"
#include "kelvo/ingestion/task_write.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"

namespace {

// More threads per stage only pay off on large machines.
unsigned GetForkFactor() {
  // The division steps the factor up every 8 cores: 15 cores give 1, 16 give 2 and 64 give 8. It
  // multiplies the kNfork constant of a stage, so at 16 cores the ingestion pipeline has 8
  // compress tasks and 16 readers.
  const unsigned nproc = GetNumberOfCpuCores();
  return (nproc < 16) ? 1 : nproc / 8;
}

// The stages that both pipelines share.
void BuildHashStage(unsigned n, TubeGroup<BlockItem> *tubes,
                    TubeConsumerGroup<BlockItem> *tasks,
                    TubeGroup<BlockItem> *tubes_out) {
  // Each task reads from a tube of its own. An object is hashed block by block, so its blocks must
  // all go to the same task, in order.
  for (unsigned i = 0; i < n; ++i) {
    Tube<BlockItem> *t = new Tube<BlockItem>();
    tubes->TakeTube(t);
    tasks->TakeConsumer(new TaskHash(t, tubes_out));
  }
  tubes->Activate();
}

void BuildChunkStage(unsigned n, TubeGroup<BlockItem> *tubes,
                     TubeConsumerGroup<BlockItem> *tasks,
                     TubeGroup<BlockItem> *tubes_out,
                     ItemAllocator *allocator) {
  for (unsigned i = 0; i < n; ++i) {
    Tube<BlockItem> *t = new Tube<BlockItem>();
    tubes->TakeTube(t);
    tasks->TakeConsumer(new TaskChunk(t, tubes_out, allocator));
  }
  tubes->Activate();
}

// The readers share one input tube, unlike the tasks of the other stages: a reader handles a whole
// file by itself, so any free one can take the next.
void BuildReadStage(unsigned n, Tube<FileItem> *tube_input,
                    TubeConsumerGroup<FileItem> *tasks,
                    TubeGroup<BlockItem> *tubes_out, ItemAllocator *allocator,
                    uint64_t low, uint64_t high) {
  for (unsigned i = 0; i < n; ++i) {
    TaskRead *task_read = new TaskRead(tube_input, tubes_out, allocator);
    task_read->SetWatermarks(low, high);
    tasks->TakeConsumer(task_read);
  }
}

}  // anonymous namespace


IngestionPipeline::IngestionPipeline(
    upload::AbstractUploader *uploader,
    const upload::SpoolerDefinition &spooler_definition)
    : compression_algorithm_(spooler_definition.compression_alg),
      hash_algorithm_(spooler_definition.hash_algorithm),
      generate_legacy_bulk_chunks_(
          spooler_definition.generate_legacy_bulk_chunks),
      chunking_enabled_(spooler_definition.use_file_chunking),
      minimal_chunk_size_(spooler_definition.min_file_chunk_size),
      average_chunk_size_(spooler_definition.avg_file_chunk_size),
      maximal_chunk_size_(spooler_definition.max_file_chunk_size),
      spawned_(false),
      uploader_(uploader),
      tube_ctr_inflight_pre_(kMaxFilesInFlight) {
  // The stages are built from the last to the first, so a task is handed an output group that
  // already has its tubes and is active.
  const unsigned nfork_base = GetForkFactor();

  for (unsigned i = 0; i < nfork_base * kNforkRegister; ++i) {
    Tube<FileItem> *tube = new Tube<FileItem>();
    tubes_register_.TakeTube(tube);
    TaskRegister *task = new TaskRegister(tube, &tube_ctr_inflight_pre_,
                                          &tube_ctr_inflight_post_);
    task->RegisterListener(&IngestionPipeline::OnFileProcessed, this);
    tasks_register_.TakeConsumer(task);
  }
  tubes_register_.Activate();

  for (unsigned i = 0; i < nfork_base * kNforkWrite; ++i) {
    Tube<BlockItem> *t = new Tube<BlockItem>();
    tubes_write_.TakeTube(t);
    tasks_write_.TakeConsumer(new TaskWrite(t, &tubes_register_, uploader_));
  }
  tubes_write_.Activate();

  BuildHashStage(nfork_base * kNforkHash, &tubes_hash_, &tasks_hash_,
                 &tubes_write_);

  for (unsigned i = 0; i < nfork_base * kNforkCompress; ++i) {
    Tube<BlockItem> *t = new Tube<BlockItem>();
    tubes_compress_.TakeTube(t);
    tasks_compress_.TakeConsumer(
        new TaskCompress(t, &tubes_hash_, &item_allocator_));
  }
  tubes_compress_.Activate();

  BuildChunkStage(nfork_base * kNforkChunk, &tubes_chunk_, &tasks_chunk_,
                  &tubes_compress_, &item_allocator_);

  uint64_t low, high;
  GetWatermarks(&low, &high);
  BuildReadStage(nfork_base * kNforkRead, &tube_input_, &tasks_read_,
                 &tubes_chunk_, &item_allocator_, low, high);
}

void IngestionPipeline::GetWatermarks(uint64_t *low, uint64_t *high) {
  uint64_t high_watermark = 0;
  const char *env = getenv("_KELVO_SERVER_PIPELINE_MB");
  if (env != NULL) {
    uint64_t mb = 0;
    // 0 or garbage would give the readers no room at all
    if (String2Uint64Parse(env, &mb) && (mb > 0) && (mb < (uint64_t(1) << 44))) {
      // mb is below 2^44, so the product stays below 2^64. A setting of 300 gives a high mark of
      // 314572800 bytes and a low mark of 209715200.
      high_watermark = mb * 1024 * 1024;
    } else {
      LogKelvo(kLogSpooler, kLogStderr | kLogSyslogWarn,
               "ignoring _KELVO_SERVER_PIPELINE_MB='%s', not a positive "
               "number of MB",
               env);
    }
  }
  // Also reached when the variable held an unusable value, as the mark is then still 0.
  if (high_watermark == 0) {
    const uint64_t memsize = platform_memsize();
    // The limit is one byte short of 5 GiB. From 5 GiB on the high mark is fixed at 1 GiB, which
    // is a fifth of 5 GiB, so there is no jump. With 4 GiB it is 858993459 bytes and the low mark
    // 572662306.
    high_watermark = (memsize > 0x13fffffffULL) ? kMaxPipelineMem : memsize / 5;
  }
  *high = high_watermark;
  *low = (high_watermark * 2) / 3;
}

IngestionPipeline::~IngestionPipeline() {
  // Without Spawn there are no threads to end, and none that could finish a file WaitFor waits
  // for.
  if (spawned_) {
    // Work still in the stages would otherwise be lost with them.
    WaitFor();
    // Producers end before their consumers, so no stage hands work to one that is gone.
    tasks_read_.Terminate();
    tasks_chunk_.Terminate();
    tasks_compress_.Terminate();
    tasks_hash_.Terminate();
    tasks_write_.Terminate();
    tasks_register_.Terminate();
  }
}

void IngestionPipeline::OnFileProcessed(
    const upload::SpoolerResult &spooler_result) {
  NotifyListeners(spooler_result);
}

void IngestionPipeline::Process(IngestionSource *source, bool allow_chunking,
                                shash::Suffix hash_suffix) {
  FileItem *file_item = new FileItem(
      source, minimal_chunk_size_, average_chunk_size_, maximal_chunk_size_,
      compression_algorithm_, hash_algorithm_, hash_suffix,
      allow_chunking && chunking_enabled_, generate_legacy_bulk_chunks_);
  // Both counters take the file before the input tube does, because a reader can start on it at
  // once. The second one is limited to 8000 entries and can make the caller wait; by then the file
  // already counts for WaitFor. After the last call the file belongs to the stages, so file_item
  // must not be used any more.
  tube_ctr_inflight_post_.EnqueueBack(file_item);
  tube_ctr_inflight_pre_.EnqueueBack(file_item);
  tube_input_.EnqueueBack(file_item);
}

void IngestionPipeline::Spawn() {
  // Consumers start before their producers.
  tasks_register_.Spawn();
  tasks_write_.Spawn();
  tasks_hash_.Spawn();
  tasks_compress_.Spawn();
  tasks_chunk_.Spawn();
  tasks_read_.Spawn();
  spawned_ = true;
}

void IngestionPipeline::WaitFor() { tube_ctr_inflight_post_.Wait(); }


//------------------------------------------------------------------------------


void TaskScrubbingCallback::Process(BlockItem *input_block) {
  // Data blocks were hashed by the stage before and are dropped here; only the stop block leads to
  // a result. Pieces would give several results per file, hence the check for a bulk chunk.
  FileItem *file_item = input_block->file_item();
  ChunkItem *chunk_item = input_block->chunk_item();
  assert(file_item != NULL);
  assert(!file_item->path().empty());
  assert(chunk_item != NULL);
  assert(chunk_item->is_bulk_chunk());

  switch (input_block->type()) {
    case BlockItem::kBlockData:
      delete input_block;
      break;
    case BlockItem::kBlockStop:
      // A file with a read error has a hash here too, of the bytes read up to the error, so
      // read_error decides what is reported.
      assert(!chunk_item->hash_ptr()->IsNull());
      // The hash of a file that could not be read in full is none.
      NotifyListeners(ScrubbingResult(
          file_item->path(), (file_item->read_error() != 0)
                                 ? shash::Any(shash::kAny)
                                 : *chunk_item->hash_ptr()));
      delete input_block;
      delete chunk_item;
      delete file_item;
      // Popped after the listeners have run, so WaitFor does not return before the result is
      // delivered. The front entry may stand for another file: only the number of entries matters,
      // and their pointers may be stale.
      tube_counter_->PopFront();
      break;
    default:
      PANIC(kLogKelvo, kLogStderr, "invalid block type %d",
            input_block->type());
  }
}


ScrubbingPipeline::ScrubbingPipeline()
    : spawned_(false), tube_counter_(kMaxFilesInFlight) {
  const unsigned nfork_base = GetForkFactor();

  for (unsigned i = 0; i < nfork_base * kNforkScrubbingCallback; ++i) {
    Tube<BlockItem> *tube = new Tube<BlockItem>();
    tubes_scrubbing_callback_.TakeTube(tube);
    TaskScrubbingCallback *task =
        new TaskScrubbingCallback(tube, &tube_counter_);
    task->RegisterListener(&ScrubbingPipeline::OnFileProcessed, this);
    tasks_scrubbing_callback_.TakeConsumer(task);
  }
  tubes_scrubbing_callback_.Activate();

  BuildHashStage(nfork_base * kNforkHash, &tubes_hash_, &tasks_hash_,
                 &tubes_scrubbing_callback_);
  // There is no compress stage in between, so the hash covers the plain file content.
  BuildChunkStage(nfork_base * kNforkChunk, &tubes_chunk_, &tasks_chunk_,
                  &tubes_hash_, &item_allocator_);
  BuildReadStage(nfork_base * kNforkRead, &tube_input_, &tasks_read_,
                 &tubes_chunk_, &item_allocator_, kMemLowWatermark,
                 kMemHighWatermark);
}

ScrubbingPipeline::~ScrubbingPipeline() {
  if (spawned_) {
    WaitFor();
    tasks_read_.Terminate();
    tasks_chunk_.Terminate();
    tasks_hash_.Terminate();
    tasks_scrubbing_callback_.Terminate();
  }
}

void ScrubbingPipeline::Spawn() {
  tasks_scrubbing_callback_.Spawn();
  tasks_hash_.Spawn();
  tasks_chunk_.Spawn();
  tasks_read_.Spawn();
  spawned_ = true;
}

void ScrubbingPipeline::Process(IngestionSource *source,
                                shash::Algorithms hash_algorithm,
                                shash::Suffix hash_suffix) {
  // With chunking off, the chunk stage makes a single bulk chunk, as the callback asserts, and no
  // cut sizes are needed.
  FileItem *file_item =
      new FileItem(source, 0, 0, 0, zlib::kNoCompression, hash_algorithm,
                   hash_suffix, false, true);
  // Counted first, as the callback pops an entry once the file is done.
  tube_counter_.EnqueueBack(file_item);
  tube_input_.EnqueueBack(file_item);
}

void ScrubbingPipeline::WaitFor() { tube_counter_.Wait(); }

void ScrubbingPipeline::OnFileProcessed(
    const ScrubbingResult &scrubbing_result) {
  NotifyListeners(scrubbing_result);
}
