#ifndef KELVO_INGESTION_TASK_HASH_H_
#define KELVO_INGESTION_TASK_HASH_H_

#include "kelvo/ingestion/item.h"
#include "kelvo/util/tube.h"

// Hashes each object's (compressed) bytes; the stop block finalises the
// object's content hash. Blocks pass on unchanged.
class TaskHash : public TubeConsumer<BlockItem> {
 public:
  TaskHash(Tube<BlockItem> *tube_in, TubeGroup<BlockItem> *tubes_out)
      : TubeConsumer<BlockItem>(tube_in), tubes_out_(tubes_out) {}

 protected:
  virtual void Process(BlockItem *input_block);

 private:
  TubeGroup<BlockItem> *tubes_out_;
};

#endif  // KELVO_INGESTION_TASK_HASH_H_
