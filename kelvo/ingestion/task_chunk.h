#ifndef KELVO_INGESTION_TASK_CHUNK_H_
#define KELVO_INGESTION_TASK_CHUNK_H_

#include <stdint.h>

#include "kelvo/ingestion/item.h"
#include "kelvo/smallhash.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/tube.h"

class ItemAllocator;

// Decides whether a file is stored whole, in pieces or both, and splits its
// block stream into one stream per object.
class TaskChunk : public TubeConsumer<BlockItem> {
 public:
  TaskChunk(Tube<BlockItem> *tube_in, TubeGroup<BlockItem> *tubes_out,
            ItemAllocator *allocator);

 protected:
  virtual void Process(BlockItem *input_block);

 private:
  struct ChunkInfo {
    ChunkInfo()
        : offset(0),
          output_tag_chunk(-1),
          output_tag_bulk(-1),
          next_chunk(NULL),
          bulk_chunk(NULL) {}
    // File position of the next input block
    uint64_t offset;
    int64_t output_tag_chunk;
    int64_t output_tag_bulk;
    ChunkItem *next_chunk;
    ChunkItem *bulk_chunk;
  };

  // The current piece's stream gets a copy of the bytes, or its end.
  void DispatchPieceData(const ChunkInfo &chunk_info,
                         const unsigned char *data, uint64_t size);
  void DispatchPieceStop(const ChunkInfo &chunk_info);

  // Object tags start far above the file tags of the read stage.
  static atomic_int64 tag_seq_;

  TubeGroup<BlockItem> *tubes_out_;
  ItemAllocator *allocator_;
  SmallHashDynamic<int64_t, ChunkInfo> tag_map_;
};

#endif  // KELVO_INGESTION_TASK_CHUNK_H_
