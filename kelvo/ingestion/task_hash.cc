/*
 * Feeds each block to the hash state in its ChunkItem, so an object's blocks must arrive in order.
 */
#include "kelvo/ingestion/task_hash.h"

#include <cassert>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"

void TaskHash::Process(BlockItem *input_block) {
  ChunkItem *chunk = input_block->chunk_item();
  assert(chunk != NULL);

  switch (input_block->type()) {
    case BlockItem::kBlockData:
      shash::Update(input_block->data(), input_block->size(),
                    chunk->hash_ctx());
      break;
    case BlockItem::kBlockStop:
      // Written before the block moves on, so the next stage finds the hash complete.
      shash::Final(chunk->hash_ctx(), chunk->hash_ptr());
      break;
    default:
      PANIC(kLogKelvo, kLogStderr, "invalid block type %d",
            input_block->type());
  }

  tubes_out_->Dispatch(input_block);
}
