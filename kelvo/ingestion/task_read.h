#ifndef KELVO_INGESTION_TASK_READ_H_
#define KELVO_INGESTION_TASK_READ_H_

#include <stdint.h>

#include "kelvo/ingestion/item.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/tube.h"

class ItemAllocator;

// Turns a file into a stream of data blocks that ends with a stop block.
class TaskRead : public TubeConsumer<FileItem> {
 public:
  static const unsigned kBlockSize = 16 * 1024;
  static const unsigned kThrottleInitMs = 50;
  static const unsigned kThrottleMaxMs = 500;
  static const unsigned kThrottleResetMs = 2000;

  TaskRead(Tube<FileItem> *tube_in, TubeGroup<BlockItem> *tubes_out,
           ItemAllocator *allocator)
      : TubeConsumer<FileItem>(tube_in),
        tubes_out_(tubes_out),
        allocator_(allocator),
        low_watermark_(0),
        high_watermark_(0) {
    atomic_init64(&n_block_);
  }

  // New files wait while the bytes held in blocks exceed the high mark,
  // until they fall to the low one.
  void SetWatermarks(uint64_t low, uint64_t high);

  int64_t n_block() { return atomic_read64(&n_block_); }

 protected:
  virtual void Process(FileItem *item);

 private:
  static atomic_int64 tag_seq_;

  TubeGroup<BlockItem> *tubes_out_;
  ItemAllocator *allocator_;
  uint64_t low_watermark_;
  uint64_t high_watermark_;
  atomic_int64 n_block_;
};

#endif  // KELVO_INGESTION_TASK_READ_H_
