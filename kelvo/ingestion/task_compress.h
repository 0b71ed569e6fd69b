#ifndef KELVO_INGESTION_TASK_COMPRESS_H_
#define KELVO_INGESTION_TASK_COMPRESS_H_

#include <utility>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/ingestion/item.h"
#include "kelvo/smallhash.h"
#include "kelvo/util/tube.h"

class ItemAllocator;

// Compresses each object's stream into output blocks of 8 KiB.
class TaskCompress : public TubeConsumer<BlockItem> {
 public:
  static const unsigned kCompressedBlockSize = 8192;

  TaskCompress(Tube<BlockItem> *tube_in, TubeGroup<BlockItem> *tubes_out,
               ItemAllocator *allocator);
  virtual ~TaskCompress();

 protected:
  virtual void Process(BlockItem *input_block);

 private:
  // Most objects are small, and setting up and tearing down a zlib stream
  // (some 256 KiB of state, fresh pages each time) is a noticeable share of
  // their work. A finished object's compressor is reset, which gives the
  // same bytes as a new one, and kept for the next object.
  static const unsigned kMaxIdleCompressors = 8;

  BlockItem *NewOutputBlock(int64_t tag, FileItem *file_item,
                            ChunkItem *chunk_item);
  zlib::Compressor *AcquireCompressor(ChunkItem *chunk_item);
  void RecycleCompressor(ChunkItem *chunk_item);

  TubeGroup<BlockItem> *tubes_out_;
  ItemAllocator *allocator_;
  // An object's partly filled output block, between its input blocks
  SmallHashDynamic<int64_t, BlockItem *> tag_map_;
  // Compressors at the start of a stream, used by this task's thread only
  std::vector<std::pair<zlib::Algorithms, zlib::Compressor *> > idle_;
};

#endif  // KELVO_INGESTION_TASK_COMPRESS_H_
