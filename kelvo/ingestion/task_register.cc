/*
 * Closes the ingestion of a file: it checks that hash and pieces agree, tells the listeners the
 * outcome and deletes the item. A file with a read error takes a shorter way through the same
 * steps. Either way the item belongs to this stage and is gone when Process returns.
 */
#include "kelvo/ingestion/task_register.h"

#include <cassert>

#include "kelvo/util/logging.h"

void TaskRegister::Process(FileItem *file_item) {
  assert(file_item != NULL);
  assert(!file_item->path().empty());

  if (file_item->read_error() != 0) {
    // Whatever was stored of it is not the file: no hash, no pieces.
    tube_ctr_inflight_pre_->PopFront();
    NotifyListeners(upload::SpoolerResult(
        file_item->read_error(), file_item->path(), shash::Any(shash::kAny),
        FileChunkList(), file_item->compression_algorithm()));
    delete file_item;
    tube_ctr_inflight_post_->PopFront();
    return;
  }

  assert(!file_item->has_legacy_bulk_chunk() ||
         !file_item->bulk_hash().IsNull());
  assert(file_item->nchunks_in_fly() == 0);
  // Together with the next assertion this leaves two shapes: no pieces and a bulk hash, or at
  // least two pieces with or without a bulk hash.
  assert((file_item->GetNumChunks() > 1) || !file_item->bulk_hash().IsNull());
  assert(file_item->GetNumChunks() != 1);
  assert(file_item->hash_suffix() == file_item->bulk_hash().suffix);
  assert(file_item->bulk_hash().algorithm == file_item->hash_algorithm());

  LogKelvo(kLogSpooler, kLogStdout | kLogShowSource | kLogVerbose,
           "File '%s' processed (bulk hash: %s suffix: %c)",
           file_item->path().c_str(),
           file_item->bulk_hash().ToString().c_str(),
           file_item->hash_suffix());

  tube_ctr_inflight_pre_->PopFront();

  NotifyListeners(upload::SpoolerResult(
      0, file_item->path(), file_item->bulk_hash(), file_item->GetChunks(),
      file_item->compression_algorithm()));

  // The result above is built from the item's fields, so the item has to last until then.
  delete file_item;
  tube_ctr_inflight_post_->PopFront();
}
