#include "kelvo/ingestion/task_read.h"

#include <errno.h>
#include <inttypes.h>

#include <cassert>

#include "kelvo/backoff.h"
#include "kelvo/util/logging.h"

namespace {

// The errno of the failed call, or the fallback if the source set none.
int ErrorOr(const int fallback) { return (errno != 0) ? errno : fallback; }

}  // anonymous namespace

const unsigned TaskRead::kBlockSize;
atomic_int64 TaskRead::tag_seq_ = 0;

void TaskRead::SetWatermarks(uint64_t low, uint64_t high) {
  assert(high > low);
  assert(low > 0);
  low_watermark_ = low;
  high_watermark_ = high;
}

void TaskRead::Process(FileItem *item) {
  BackoffThrottle throttle(kThrottleInitMs, kThrottleMaxMs, kThrottleResetMs);
  if ((high_watermark_ > 0) && (BlockItem::managed_bytes() > high_watermark_)) {
    atomic_inc64(&n_block_);
    do {
      throttle.Throttle();
    } while (BlockItem::managed_bytes() > low_watermark_);
  }

  // A source that cannot be read in full fails its own upload, not the
  // process: the stream still ends with a stop block, so every stage lets
  // go of the file, and the register stage reports the error.
  int error = 0;
  uint64_t size = 0;
  errno = 0;
  if (!item->source()->Open()) {
    error = ErrorOr(EIO);
    LogKelvo(kLogKelvo, kLogStderr, "failed to open %s (%d)",
             item->path().c_str(), error);
  } else if (errno = 0, !item->source()->GetSize(&size)) {
    error = ErrorOr(EIO);
    size = 0;
    LogKelvo(kLogKelvo, kLogStderr, "failed to fstat %s (%d)",
             item->path().c_str(), error);
  }
  item->set_size(size);

  if (item->may_have_chunks()) {
    item->set_may_have_chunks(
        item->chunk_detector()->MightFindChunks(item->size()));
  }

  unsigned char buffer[kBlockSize];
  const int64_t tag = atomic_xadd64(&tag_seq_, 1);
  uint64_t nread = 0;
  unsigned cnt = 0;
  while (error == 0) {
    errno = 0;
    const ssize_t nbytes = item->source()->Read(buffer, kBlockSize);
    if (nbytes < 0) {
      error = ErrorOr(EIO);
      LogKelvo(kLogKelvo, kLogStderr, "failed to read %s (%d)",
               item->path().c_str(), error);
      break;
    }
    // The size is what the pieces are cut by: a file that shrinks or grows
    // while it is read has no consistent content.
    if ((nbytes == 0) ? (nread != size)
                      : (static_cast<uint64_t>(nbytes) > size - nread)) {
      error = EIO;
      LogKelvo(kLogKelvo, kLogStderr,
               "%s changed while it was read (size %" PRIu64 ")",
               item->path().c_str(), size);
      break;
    }
    if (nbytes == 0) break;
    nread += nbytes;

    BlockItem *block_item = new BlockItem(tag, allocator_);
    block_item->SetFileItem(item);
    block_item->MakeDataCopy(buffer, static_cast<uint32_t>(nbytes));
    tubes_out_->Dispatch(block_item);

    cnt++;
    if ((cnt % 32) == 0) {
      if ((high_watermark_ > 0) &&
          (BlockItem::managed_bytes() > high_watermark_)) {
        throttle.Throttle();
      }
    }
  }

  item->set_read_error(error);
  // Also hands a tar stream back to its engine after a failure.
  item->source()->Close();
  BlockItem *block_stop = new BlockItem(tag, allocator_);
  block_stop->SetFileItem(item);
  block_stop->MakeStop();
  tubes_out_->Dispatch(block_stop);
}
