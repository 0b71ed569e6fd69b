#ifndef KELVO_INGESTION_TASK_COMPRESS_H_
#define KELVO_INGESTION_TASK_COMPRESS_H_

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

 protected:
  virtual void Process(BlockItem *input_block);

 private:
  BlockItem *NewOutputBlock(int64_t tag, FileItem *file_item,
                            ChunkItem *chunk_item);

  TubeGroup<BlockItem> *tubes_out_;
  ItemAllocator *allocator_;
  // An object's partly filled output block, between its input blocks
  SmallHashDynamic<int64_t, BlockItem *> tag_map_;
};

#endif  // KELVO_INGESTION_TASK_COMPRESS_H_
