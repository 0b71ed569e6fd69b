/*
 * Turns the block stream of each file into one stream per object: the whole file as a bulk chunk,
 * pieces cut at the marks of the file's chunk detector, or both. The state of a file stays in a
 * map under its input tag from the first block to the stop block, so its blocks must all reach the
 * same task, in order. Each output stream has its own tag and ends with a stop block.
 */
#include "kelvo/ingestion/task_chunk.h"

#include <cassert>

#include "kelvo/ingestion/task_util.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"

// Shared by all chunk tasks, hence atomic: the compress stage keeps state by tag, so no two
// objects may have the same one. The count starts at 536870912.
atomic_int64 TaskChunk::tag_seq_ = 2 << 28;

TaskChunk::TaskChunk(Tube<BlockItem> *tube_in, TubeGroup<BlockItem> *tubes_out,
                     ItemAllocator *allocator)
    : TubeConsumer<BlockItem>(tube_in),
      tubes_out_(tubes_out),
      allocator_(allocator) {
  tag_map_.Init(16, -1, hasher_int64t);
}

void TaskChunk::DispatchPieceData(const ChunkInfo &chunk_info,
                                  const unsigned char *data, uint64_t size) {
  // The caller keeps size above 0 and within one input block, so the cast loses nothing.
  BlockItem *block =
      NewStreamBlock(chunk_info.output_tag_chunk, allocator_,
                     chunk_info.next_chunk->file_item(), chunk_info.next_chunk);
  block->MakeDataCopy(data, static_cast<uint32_t>(size));
  tubes_out_->Dispatch(block);
}

void TaskChunk::DispatchPieceStop(const ChunkInfo &chunk_info) {
  BlockItem *block =
      NewStreamBlock(chunk_info.output_tag_chunk, allocator_,
                     chunk_info.next_chunk->file_item(), chunk_info.next_chunk);
  block->MakeStop();
  tubes_out_->Dispatch(block);
}

void TaskChunk::Process(BlockItem *input_block) {
  FileItem *file_item = input_block->file_item();
  const int64_t input_tag = input_block->tag();
  assert((file_item != NULL) && (input_tag >= 0));

  // A working copy of the map entry: changes to it are lost unless it is inserted again.
  ChunkInfo chunk_info;
  if (!tag_map_.Lookup(input_tag, &chunk_info)) {
    // First block of the file
    if (file_item->may_have_chunks()) {
      chunk_info.next_chunk = new ChunkItem(file_item, 0);
      chunk_info.output_tag_chunk = atomic_xadd64(&tag_seq_, 1);
      if (file_item->has_legacy_bulk_chunk())
        chunk_info.bulk_chunk = new ChunkItem(file_item, 0);
    } else {
      chunk_info.bulk_chunk = new ChunkItem(file_item, 0);
    }
    if (chunk_info.bulk_chunk != NULL) {
      chunk_info.bulk_chunk->MakeBulkChunk();
      // The bulk size is known from the start, that of a piece only at its cut.
      chunk_info.bulk_chunk->set_size(file_item->size());
      chunk_info.output_tag_bulk = atomic_xadd64(&tag_seq_, 1);
    }
    tag_map_.Insert(input_tag, chunk_info);
  }
  assert((chunk_info.next_chunk != NULL) || (chunk_info.bulk_chunk != NULL));

  BlockItem *output_block_bulk = NULL;
  if (chunk_info.bulk_chunk != NULL) {
    output_block_bulk = NewStreamBlock(chunk_info.output_tag_bulk, allocator_,
                                       file_item, chunk_info.bulk_chunk);
  }

  switch (input_block->type()) {
    case BlockItem::kBlockData:
      if (chunk_info.next_chunk == NULL) {
        // Bulk only: the bytes move on without a copy
        output_block_bulk->MakeDataMove(input_block);
        break;
      }
      if (chunk_info.bulk_chunk != NULL) {
        output_block_bulk->MakeDataCopy(input_block->data(),
                                        input_block->size());
      }
      {
        uint64_t offset_in_block = 0;
        uint64_t cut_mark;
        // Cut marks are file positions. With offset 16384 and a block of 16384 bytes, a mark at
        // 20000 lies 3616 bytes into the block. These bytes go to the current piece, the next
        // piece starts at 20000, and without a further mark it gets the remaining 12768 bytes.
        while ((cut_mark = file_item->chunk_detector()->FindNextCutMark(
                    input_block)) != 0) {
          const uint64_t cut_mark_in_block = cut_mark - chunk_info.offset;
          assert(cut_mark_in_block >= offset_in_block);
          assert(cut_mark_in_block <= input_block->size());
          const uint64_t tail_size = cut_mark_in_block - offset_in_block;

          if (tail_size > 0) {
            DispatchPieceData(chunk_info,
                              input_block->data() + offset_in_block,
                              tail_size);
          }

          // A cut exactly at the end of the file is left to the stop block
          if (cut_mark < file_item->size()) {
            // The size comes before the stop block, after which the later stages may finish with
            // the chunk. A piece started at the end of the file would have no bytes.
            chunk_info.next_chunk->set_size(cut_mark -
                                            chunk_info.next_chunk->offset());
            DispatchPieceStop(chunk_info);
            chunk_info.next_chunk = new ChunkItem(file_item, cut_mark);
            chunk_info.output_tag_chunk = atomic_xadd64(&tag_seq_, 1);
          }
          offset_in_block = cut_mark_in_block;
        }
        assert(offset_in_block <= input_block->size());
        const uint64_t remaining = input_block->size() - offset_in_block;
        if (remaining > 0) {
          DispatchPieceData(chunk_info, input_block->data() + offset_in_block,
                            remaining);
        }
        chunk_info.offset += input_block->size();
        input_block->Reset();
      }
      tag_map_.Insert(input_tag, chunk_info);
      break;

    case BlockItem::kBlockStop:
      // An empty file gets here with its first block, so its chunks were created just above.
      file_item->set_is_fully_chunked();
      if (output_block_bulk != NULL) output_block_bulk->MakeStop();
      if (chunk_info.next_chunk != NULL) {
        assert(file_item->size() >= chunk_info.next_chunk->offset());
        chunk_info.next_chunk->set_size(file_item->size() -
                                        chunk_info.next_chunk->offset());
        DispatchPieceStop(chunk_info);
      }
      tag_map_.Erase(input_tag);
      break;

    default:
      PANIC(kLogKelvo, kLogStderr, "invalid block type %d",
            input_block->type());
  }

  delete input_block;
  // Sent last, because once the final stop block is out the file may be finished and freed.
  if (output_block_bulk != NULL) tubes_out_->Dispatch(output_block_bulk);
}
