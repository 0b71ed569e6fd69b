/*
 * Runs each object's blocks through a compressor and collects the output in blocks that are sent
 * on when full. Between two input blocks, the compressor stays with the ChunkItem and the partly
 * filled output block in a map under the object's tag. The stop block flushes both, returns the
 * compressor to a small idle list and is followed by a new stop block for the next stage.
 */
#include "kelvo/ingestion/task_compress.h"

#include <cassert>

#include "kelvo/ingestion/task_util.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"

TaskCompress::TaskCompress(Tube<BlockItem> *tube_in,
                           TubeGroup<BlockItem> *tubes_out,
                           ItemAllocator *allocator)
    : TubeConsumer<BlockItem>(tube_in),
      tubes_out_(tubes_out),
      allocator_(allocator) {
  tag_map_.Init(16, -1, hasher_int64t);
}

TaskCompress::~TaskCompress() {
  for (unsigned i = 0; i < idle_.size(); ++i) delete idle_[i].second;
}

zlib::Compressor *TaskCompress::AcquireCompressor(ChunkItem *chunk_item) {
  // Later blocks must find the compressor of the first one, as it holds the state of the stream. A
  // new object takes the most recently returned one of its algorithm, if there is one.
  if (!chunk_item->HasCompressor()) {
    const zlib::Algorithms algorithm =
        chunk_item->file_item()->compression_algorithm();
    for (unsigned i = idle_.size(); i > 0; --i) {
      if (idle_[i - 1].first != algorithm) continue;
      chunk_item->AdoptCompressor(idle_[i - 1].second);
      idle_.erase(idle_.begin() + (i - 1));
      break;
    }
  }
  return chunk_item->GetCompressor();
}

void TaskCompress::RecycleCompressor(ChunkItem *chunk_item) {
  const zlib::Algorithms algorithm =
      chunk_item->file_item()->compression_algorithm();
  // Called after the final Deflate but before the stop block is sent, while the chunk is still in
  // this stage's hands.
  zlib::Compressor *compressor = chunk_item->TakeCompressor();
  if (compressor == NULL) return;
  if (idle_.size() >= kMaxIdleCompressors) {
    delete compressor;
    return;
  }
  compressor->Reset();
  idle_.push_back(std::make_pair(algorithm, compressor));
}

BlockItem *TaskCompress::NewOutputBlock(int64_t tag, FileItem *file_item,
                                        ChunkItem *chunk_item) {
  BlockItem *b = NewStreamBlock(tag, allocator_, file_item, chunk_item);
  b->MakeData(kCompressedBlockSize);
  return b;
}

void TaskCompress::Process(BlockItem *input_block) {
  assert(input_block->chunk_item() != NULL);
  FileItem *file_item = input_block->file_item();
  ChunkItem *chunk_item = input_block->chunk_item();
  const int64_t tag = input_block->tag();

  zlib::Compressor *compressor = AcquireCompressor(chunk_item);
  const bool flush = input_block->type() == BlockItem::kBlockStop;
  if (!flush && (input_block->type() != BlockItem::kBlockData)) {
    PANIC(kLogKelvo, kLogStderr, "invalid block type %d",
          input_block->type());
  }

  BlockItem *output_block = NULL;
  if (!tag_map_.Lookup(tag, &output_block)) {
    output_block = NewOutputBlock(tag, file_item, chunk_item);
    tag_map_.Insert(tag, output_block);
  }

  unsigned char *input_data = input_block->data();
  size_t remaining_in_input = input_block->size();
  bool done = false;
  // The body runs at least once, since a stop block brings no input but the compressor may still
  // hold output.
  do {
    assert(!output_block->IsFull());
    unsigned char *output_data = output_block->data() + output_block->size();
    size_t output_space = output_block->capacity() - output_block->size();
    done = compressor->Deflate(flush, &input_data, &remaining_in_input,
                               &output_data, &output_space);
    // Deflate has replaced the free space in output_space by the number of bytes written. With
    // 8000 bytes in the block it can write up to 192, which fills the block.
    output_block->set_size(output_block->size() + output_space);
    if (output_block->IsFull()) {
      tubes_out_->Dispatch(output_block);
      output_block = NewOutputBlock(tag, file_item, chunk_item);
      tag_map_.Insert(tag, output_block);
    }
  } while ((remaining_in_input > 0) || (flush && !done));

  if (flush) {
    RecycleCompressor(chunk_item);
    // The block is empty if the last output exactly filled the one before.
    if (output_block->size() > 0)
      tubes_out_->Dispatch(output_block);
    else
      delete output_block;
    tag_map_.Erase(tag);

    BlockItem *stop_block =
        NewStreamBlock(tag, allocator_, file_item, chunk_item);
    stop_block->MakeStop();
    tubes_out_->Dispatch(stop_block);
  }

  delete input_block;
}
