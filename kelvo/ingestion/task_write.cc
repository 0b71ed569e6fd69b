/*
 * Turns a stream of blocks into stored objects. Process opens an upload stream when a chunk has
 * none yet, schedules its data blocks and commits on the stop block. The two callbacks report back
 * from the uploader, free the block or chunk they were bound to and end in PANIC if the upload
 * failed.
 */
#include "kelvo/ingestion/task_write.h"

#include <cassert>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"

void TaskWrite::OnBlockComplete(const upload::UploaderResults &results,
                                BlockItem *input_block) {
  if (results.return_code != 0) {
    PANIC(kLogSpooler, kLogStderr, "block upload failed (code: %d)",
          results.return_code);
  }
  // Data blocks are deleted here and not in Process, so that their data stays in place until the
  // upload has reported back.
  delete input_block;
}

void TaskWrite::OnChunkComplete(const upload::UploaderResults &results,
                                ChunkItem *chunk_item) {
  if (results.return_code != 0) {
    PANIC(kLogSpooler, kLogStderr, "chunk upload failed (code: %d)",
          results.return_code);
  }

  // Fetched first because the chunk, which holds the way to its file, is deleted before the file
  // is tested for completeness.
  FileItem *file_item = chunk_item->file_item();
  file_item->RegisterChunk(FileChunk(*chunk_item->hash_ptr(),
                                     chunk_item->offset(),
                                     chunk_item->size()));
  delete chunk_item;

  // After the dispatch the file belongs to the register stage, which deletes it, so nothing may
  // touch it here.
  if (file_item->IsProcessed()) tubes_out_->DispatchAny(file_item);
}

void TaskWrite::Process(BlockItem *input_block) {
  ChunkItem *chunk_item = input_block->chunk_item();

  upload::UploadStreamHandle *handle = chunk_item->upload_handle();
  if (handle == NULL) {
    handle = uploader_->InitStreamedUpload(
        upload::AbstractUploader::MakeClosure(&TaskWrite::OnChunkComplete,
                                              this, chunk_item));
    // Without a stream the object cannot be stored, and a publish that
    // lacks one of its objects is broken.
    if (handle == NULL) {
      PANIC(kLogSpooler, kLogStderr,
            "failed to open an upload stream for %s",
            chunk_item->file_item()->path().c_str());
    }
    chunk_item->set_upload_handle(handle);
  }

  switch (input_block->type()) {
    case BlockItem::kBlockData:
      uploader_->ScheduleUpload(
          handle,
          upload::AbstractUploader::UploadBuffer(input_block->size(),
                                                 input_block->data()),
          upload::AbstractUploader::MakeClosure(&TaskWrite::OnBlockComplete,
                                                this, input_block));
      return;
    case BlockItem::kBlockStop:
      // Has to come before the commit: once that is scheduled, OnChunkComplete may delete the
      // chunk from another thread.
      if (chunk_item->IsSolePiece()) chunk_item->MakeBulkChunk();
      uploader_->ScheduleCommit(handle, *chunk_item->hash_ptr());
      delete input_block;
      return;
    default:
      PANIC(kLogSpooler, kLogStderr, "invalid block type %d",
            input_block->type());
  }
}
