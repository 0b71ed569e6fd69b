/*
 * Unit tests for the ingestion stages, run first one stage at a time and then as complete
 * pipelines. A stage test puts items into an input tube, lets one consumer thread work on them,
 * and pops the results on the test thread, so the order of the output can be checked exactly.
 * Blocks carry a tag, a file item and mostly a chunk item; a stop block ends the sequence of
 * blocks for its object. Since a stage test runs without its neighbours, it sets by hand the
 * sizes, flags and hashes that the other stages would have supplied. The fixture shares one block
 * allocator and one mock uploader, and compares the bytes held by blocks with zero before and
 * after each test. The last tests feed sources that break or misreport their size through the
 * whole pipeline.
 */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/ingestion/item.h"
#include "kelvo/ingestion/item_mem.h"
#include "kelvo/ingestion/pipeline.h"
#include "kelvo/ingestion/task_chunk.h"
#include "kelvo/ingestion/task_compress.h"
#include "kelvo/ingestion/task_hash.h"
#include "kelvo/ingestion/task_read.h"
#include "kelvo/ingestion/task_write.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/tube.h"
#include "test/common/wait.h"
#include "test/unittests/c_mock_uploader.h"

namespace {

// The value -1 is reserved for the quit beacon, so a real item must not use it as its summand. The
// sum is static because the consumers run on many threads and add to one total.
struct DummyItem {
  explicit DummyItem(int s) : summand(s) {}
  static DummyItem *CreateQuitBeacon() { return new DummyItem(-1); }
  bool IsQuitBeacon() { return summand == -1; }

  int summand;
  static atomic_int32 sum;
};
atomic_int32 DummyItem::sum = 0;

class TestTask : public TubeConsumer<DummyItem> {
 public:
  explicit TestTask(Tube<DummyItem> *tube) : TubeConsumer<DummyItem>(tube) {}

  static atomic_int32 cnt_terminate;
  static atomic_int32 cnt_process;

 protected:
  // The item is not deleted here. That lets a test queue the same stack object thousands of times.
  // The counters are static and shared by 32 threads, hence the atomic operations.
  virtual void Process(DummyItem *item) {
    atomic_xadd32(&DummyItem::sum, item->summand);
    atomic_inc32(&cnt_process);
  }
  virtual void OnTerminate() { atomic_inc32(&cnt_terminate); }
};
atomic_int32 TestTask::cnt_terminate = 0;
atomic_int32 TestTask::cnt_process = 0;

// One stage on one thread: the test feeds tube_in and pops tube_out.
template <class InT, class OutT>
struct SingleStage {
  // The output tube is handed to the group, which the stage under test dispatches to. The raw
  // pointer is kept just for popping, and the destructor does not delete it.
  SingleStage() : tube_out(new Tube<OutT>()) {
    tubes_out.TakeTube(tube_out);
    tubes_out.Activate();
  }
  // A test may have terminated the group itself to check that no more output comes, so an inactive
  // group is left alone. The thread has to end here, before the members and with them the tubes
  // are destroyed.
  ~SingleStage() {
    if (group.is_active()) group.Terminate();
  }
  // Exactly one consumer is added before spawning. A second one would let blocks overtake each
  // other and break the tests that compare the output in order.
  void Start(TubeConsumer<InT> *task) {
    group.TakeConsumer(task);
    group.Spawn();
  }

  Tube<InT> tube_in;
  TubeGroup<OutT> tubes_out;
  Tube<OutT> *tube_out;
  TubeConsumerGroup<InT> group;
};

const uint64_t kMiB = 1024 * 1024;

// The defaults give chunks of 4 to 16 MiB, so the small test files stay below the minimum. Tests
// that want cuts pass their own limits. The caller owns the returned item.
FileItem *NewFileItem(const std::string &path, uint64_t min = 4 * kMiB,
                      uint64_t avg = 8 * kMiB, uint64_t max = 16 * kMiB,
                      bool legacy_bulk = false) {
  return new FileItem(new FileIngestionSource(path), min, avg, max,
                      zlib::kZlibDefault, shash::kSha1, shash::kSuffixNone,
                      true, legacy_bulk);
}

// The chunk stays unset for input to the chunk stage, which attaches chunk items of its own. The
// block has no content yet: the caller still has to make it a data or a stop block before queueing
// it.
BlockItem *NewBlock(int64_t tag, ItemAllocator *allocator, FileItem *file,
                    ChunkItem *chunk = NULL) {
  BlockItem *b = new BlockItem(tag, allocator);
  b->SetFileItem(file);
  if (chunk != NULL) b->SetChunkItem(chunk);
  return b;
}

struct FnFileProcessed {
  FnFileProcessed() { atomic_init64(&ncall); }
  void OnFileProcessed(const upload::SpoolerResult & /* result */) {
    atomic_inc64(&ncall);
  }
  atomic_int64 ncall;
};

// The result is a plain field without a lock, so it suits a test with a single file that reads it
// after waiting for the pipeline.
struct FnFileHashed {
  FnFileHashed() { atomic_init64(&ncall); }
  void OnFileProcessed(const ScrubbingResult &result) {
    last_result = result;
    atomic_inc64(&ncall);
  }
  ScrubbingResult last_result;
  atomic_int64 ncall;
};

}  // anonymous namespace


class T_Ingestion : public ::testing::Test {
 protected:
  static const unsigned kNumTasks = 32;

  // The null pointer lets TearDown skip the uploader if SetUp did not get as far as creating it.
  T_Ingestion() : uploader_(NULL) {}

  virtual void SetUp() {
    // These counters are static and outlive a test. Without the reset, the totals of one dummy
    // item test would be added to those of the next one in the same process.
    atomic_init32(&DummyItem::sum);
    atomic_init32(&TestTask::cnt_terminate);
    atomic_init32(&TestTask::cnt_process);
    // The consumers are handed over here but not started. Just the dummy item tests spawn them,
    // which is why TearDown asks whether the group is active.
    for (unsigned i = 0; i < kNumTasks; ++i)
      task_group_.TakeConsumer(new TestTask(&tube_));
    uploader_ = AbstractMockUploader<IngestionMockUploader>::MockConstruct();
    ASSERT_TRUE(uploader_ != NULL);
    // The byte count is shared by all block items, not kept per allocator. Together with the same
    // check in TearDown it finds data blocks that neither a test nor a stage has deleted.
    EXPECT_EQ(0u, BlockItem::managed_bytes());
  }

  virtual void TearDown() {
    if (task_group_.is_active()) task_group_.Terminate();
    if (uploader_ != NULL) {
      uploader_->TearDown();
      delete uploader_;
    }
    EXPECT_EQ(0u, BlockItem::managed_bytes());
  }

  // Summands 1, 2 and 3, each queued `repeat` times, through the 32
  // consumers that share one tube; each consumer ends on one quit beacon.
  void RunDummyItems(const unsigned repeat) {
    task_group_.Spawn();
    EXPECT_EQ(0, atomic_read32(&TestTask::cnt_terminate));
    EXPECT_EQ(0, atomic_read32(&TestTask::cnt_process));
    EXPECT_EQ(0, atomic_read32(&DummyItem::sum));
    // The tube holds pointers to these stack objects, so the function must not return before the
    // consumers are finished with them.
    DummyItem a(1), b(2), c(3);
    for (unsigned i = 0; i < repeat; ++i) {
      tube_.EnqueueBack(&a);
      tube_.EnqueueBack(&b);
      tube_.EnqueueBack(&c);
    }
    tube_.Wait();
    // The totals are compared after termination. An item that has left the tube may still be in
    // Process, so an empty tube alone would not prove that the sum is final.
    task_group_.Terminate();
    EXPECT_EQ(static_cast<int>(kNumTasks),
              atomic_read32(&TestTask::cnt_terminate));
    // One round adds 1 + 2 + 3 = 6 in three calls. With 10000 rounds that makes a sum of 60000
    // from 30000 calls.
    EXPECT_EQ(static_cast<int>(6 * repeat), atomic_read32(&DummyItem::sum));
    EXPECT_EQ(static_cast<int>(3 * repeat),
              atomic_read32(&TestTask::cnt_process));
  }

  Tube<DummyItem> tube_;
  TubeConsumerGroup<DummyItem> task_group_;
  IngestionMockUploader *uploader_;
  ItemAllocator allocator_;
};


// Three items for 32 consumers leave most of them without work, yet each one has to receive its
// beacon and terminate.
TEST_F(T_Ingestion, TaskBasic) {
  RunDummyItems(1);
}


// One item queued many times is processed once per entry.
TEST_F(T_Ingestion, TaskStress) {
  RunDummyItems(10000);
}


// Checks what the reader makes of an empty file, a file smaller than a block and a file of exactly
// ten blocks: data blocks in file order, then one stop block.
TEST_F(T_Ingestion, TaskRead) {
  SingleStage<FileItem, BlockItem> stage;
  stage.Start(new TaskRead(&stage.tube_in, &stage.tubes_out, &allocator_));

  UniquePtr<FileItem> file_null(NewFileItem("/dev/null"));
  EXPECT_TRUE(file_null->may_have_chunks());
  // The unique pointer keeps ownership of the file item, so the reader merely borrows it. The
  // blocks that come out, in contrast, are deleted by the test.
  stage.tube_in.EnqueueBack(file_null.weak_ref());
  BlockItem *item_stop = stage.tube_out->PopFront();
  // The reader fills in the size and withdraws the permission to chunk, which was still true when
  // the item was created: 0 bytes are below the 4 MiB minimum. Both are set by the time the stop
  // block arrives.
  EXPECT_EQ(0u, file_null->size());
  EXPECT_FALSE(file_null->may_have_chunks());
  EXPECT_EQ(BlockItem::kBlockStop, item_stop->type());
  EXPECT_EQ(file_null.weak_ref(), item_stop->file_item());
  delete item_stop;

  ASSERT_TRUE(SafeWriteToFile("abc", "./abc", 0600));
  UniquePtr<FileItem> file_abc(NewFileItem("./abc"));
  stage.tube_in.EnqueueBack(file_abc.weak_ref());
  BlockItem *item_data = stage.tube_out->PopFront();
  // The size is already known when the first data block comes out; later stages need not wait for
  // the stop block to learn it.
  EXPECT_EQ(3u, file_abc->size());
  EXPECT_EQ(BlockItem::kBlockData, item_data->type());
  EXPECT_EQ("abc", std::string(reinterpret_cast<char *>(item_data->data()),
                               item_data->size()));
  delete item_data;
  item_stop = stage.tube_out->PopFront();
  EXPECT_EQ(BlockItem::kBlockStop, item_stop->type());
  delete item_stop;
  unlink("./abc");

  // A size that is a multiple of the block size gives no empty data block
  const int fd = open("./large", O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GT(fd, 0);
  unsigned char buf[TaskRead::kBlockSize];
  for (unsigned i = 0; i < 10; ++i) {
    memset(buf, i, sizeof(buf));
    EXPECT_TRUE(SafeWrite(fd, buf, sizeof(buf)));
  }
  close(fd);
  // Ten blocks of 16384 bytes make 163840 bytes. The minimum lies one byte below that, so this
  // file keeps its permission to be chunked, unlike the two before it.
  UniquePtr<FileItem> file_large(
      NewFileItem("./large", 163839, 163840, 163841));
  stage.tube_in.EnqueueBack(file_large.weak_ref());
  for (unsigned i = 0; i < 10; ++i) {
    BlockItem *b = stage.tube_out->PopFront();
    if (i == 0) {
      EXPECT_GT(BlockItem::managed_bytes(), 0u);
    }
    EXPECT_EQ(BlockItem::kBlockData, b->type());
    ASSERT_EQ(TaskRead::kBlockSize, b->size());
    // The file was written with block number i filled with the value i, so the comparison also
    // detects blocks that arrive in the wrong order.
    memset(buf, i, sizeof(buf));
    EXPECT_EQ(0, memcmp(buf, b->data(), b->size()));
    delete b;
  }
  EXPECT_EQ(163840u, file_large->size());
  EXPECT_TRUE(file_large->may_have_chunks());
  item_stop = stage.tube_out->PopFront();
  EXPECT_EQ(BlockItem::kBlockStop, item_stop->type());
  delete item_stop;
  unlink("./large");
}


// Checks that the reader stops producing while too many block bytes are in use, and goes on once
// they are released.
TEST_F(T_Ingestion, TaskReadThrottle) {
  SingleStage<FileItem, BlockItem> stage;
  TaskRead *task_read =
      new TaskRead(&stage.tube_in, &stage.tubes_out, &allocator_);
  // Set before the thread starts. The marks are so low that the 3 bytes of the first file exceed
  // both of them, while an empty allocator is below both.
  task_read->SetWatermarks(1, 2);
  stage.Start(task_read);
  EXPECT_EQ(0, task_read->n_block());

  ASSERT_TRUE(SafeWriteToFile("abc", "./abc", 0600));
  UniquePtr<FileItem> file_abc(NewFileItem("./abc"));
  UniquePtr<FileItem> file_null(NewFileItem("/dev/null"));
  stage.tube_in.EnqueueBack(file_abc.weak_ref());
  stage.tube_in.EnqueueBack(file_null.weak_ref());

  BlockItem *item_data = stage.tube_out->PopFront();
  EXPECT_EQ(BlockItem::kBlockData, item_data->type());
  BlockItem *item_stop = stage.tube_out->PopFront();
  EXPECT_EQ(BlockItem::kBlockStop, item_stop->type());
  // The reader waits with the second file while we hold 3 bytes
  EXPECT_TRUE(test_wait::WaitUntil(
      [&task_read] { return task_read->n_block() >= 1; }));
  EXPECT_EQ(1, task_read->n_block());
  EXPECT_TRUE(stage.tube_out->IsEmpty());
  // Deleting the data block releases its 3 bytes and wakes the reader. If the block were kept
  // until after the next pop, that pop would wait forever.
  delete item_data;
  delete item_stop;
  unlink("./abc");

  item_stop = stage.tube_out->PopFront();
  EXPECT_EQ(BlockItem::kBlockStop, item_stop->type());
  EXPECT_EQ(file_null.weak_ref(), item_stop->file_item());
  delete item_stop;
}


// Sends empty files, which consist of a stop block alone, through the chunk stage. What comes out
// depends on the file item: one piece, one bulk object, or both.
TEST_F(T_Ingestion, TaskChunkDispatch) {
  SingleStage<BlockItem, BlockItem> stage;
  stage.Start(new TaskChunk(&stage.tube_in, &stage.tubes_out, &allocator_));

  UniquePtr<FileItem> file_null(NewFileItem("/dev/null"));
  // The reader would normally set the size; it is not part of this test.
  file_null->set_size(0);
  EXPECT_FALSE(file_null->is_fully_chunked());
  EXPECT_EQ(0, file_null->nchunks_in_fly());

  BlockItem *b = NewBlock(1, &allocator_, file_null.weak_ref());
  b->MakeStop();
  stage.tube_in.EnqueueBack(b);
  BlockItem *item_stop = stage.tube_out->PopFront();
  EXPECT_TRUE(stage.tube_out->IsEmpty());
  EXPECT_EQ(BlockItem::kBlockStop, item_stop->type());
  // The stage gives its output new tags instead of passing on the input tag, here 1. They start at
  // 2 << 28 = 536870912, far away from the small tags used for the input.
  EXPECT_GE(item_stop->tag(), 2 << 28);
  EXPECT_EQ(file_null.weak_ref(), item_stop->file_item());
  ASSERT_TRUE(item_stop->chunk_item() != NULL);
  EXPECT_EQ(file_null.weak_ref(), item_stop->chunk_item()->file_item());
  EXPECT_EQ(0u, item_stop->chunk_item()->size());
  EXPECT_FALSE(item_stop->chunk_item()->is_bulk_chunk());
  // A file that may be chunked but yields a single piece is marked as such. The write stage can
  // then store it as the whole file, as TaskWriteNull shows.
  EXPECT_TRUE(item_stop->chunk_item()->IsSolePiece());
  EXPECT_EQ(shash::kSuffixPartial, item_stop->chunk_item()->hash_ptr()->suffix);
  EXPECT_TRUE(file_null->is_fully_chunked());
  EXPECT_EQ(1, file_null->nchunks_in_fly());
  // Without a write stage behind it, the chunk item is left to the test. It goes first because it
  // is reached through the block.
  delete item_stop->chunk_item();
  delete item_stop;

  // Not to be chunked: only the bulk object, with the file's suffix
  file_null->set_may_have_chunks(false);
  b = NewBlock(2, &allocator_, file_null.weak_ref());
  b->MakeStop();
  stage.tube_in.EnqueueBack(b);
  item_stop = stage.tube_out->PopFront();
  EXPECT_EQ(0u, item_stop->chunk_item()->size());
  EXPECT_TRUE(item_stop->chunk_item()->is_bulk_chunk());
  EXPECT_FALSE(item_stop->chunk_item()->IsSolePiece());
  EXPECT_EQ(shash::kSuffixNone, item_stop->chunk_item()->hash_ptr()->suffix);
  delete item_stop->chunk_item();
  delete item_stop;

  // Legacy bulk chunk: the piece comes first, then the bulk object
  UniquePtr<FileItem> file_null_legacy(
      NewFileItem("/dev/null", 1024, 2048, 4096, true));
  file_null_legacy->set_size(0);
  b = NewBlock(3, &allocator_, file_null_legacy.weak_ref());
  b->MakeStop();
  stage.tube_in.EnqueueBack(b);
  BlockItem *item_stop_chunk = stage.tube_out->PopFront();
  EXPECT_FALSE(item_stop_chunk->chunk_item()->is_bulk_chunk());
  EXPECT_TRUE(item_stop_chunk->chunk_item()->IsSolePiece());
  delete item_stop_chunk->chunk_item();
  delete item_stop_chunk;
  BlockItem *item_stop_bulk = stage.tube_out->PopFront();
  EXPECT_TRUE(item_stop_bulk->chunk_item()->is_bulk_chunk());
  EXPECT_FALSE(item_stop_bulk->chunk_item()->IsSolePiece());
  EXPECT_TRUE(file_null_legacy->is_fully_chunked());
  // The piece and the bulk object have separate chunk items and both count as in flight. Nothing
  // in this test takes them off the count again.
  EXPECT_EQ(2, file_null_legacy->nchunks_in_fly());
  delete item_stop_bulk->chunk_item();
  delete item_stop_bulk;
}


// Cuts 10000 blocks of 16384 bytes, 163840000 bytes in total, and checks that the chunks respect
// the size limits and cover the file without gaps. The file is never opened; the blocks are made
// here.
TEST_F(T_Ingestion, TaskChunk) {
  SingleStage<BlockItem, BlockItem> stage;
  stage.Start(new TaskChunk(&stage.tube_in, &stage.tubes_out, &allocator_));

  UniquePtr<FileItem> file_large(NewFileItem("./large", 32768, 65536, 131072));
  EXPECT_FALSE(file_large->is_fully_chunked());
  const unsigned kNblocks = 10000;
  const uint64_t size = uint64_t(kNblocks) * 16384;
  unsigned char buf[16384];
  for (unsigned i = 0; i < kNblocks; ++i) {
    memset(buf, i % 256, sizeof(buf));
    BlockItem *b = NewBlock(1, &allocator_, file_large.weak_ref());
    b->MakeDataCopy(buf, sizeof(buf));
    stage.tube_in.EnqueueBack(b);
  }
  BlockItem *b_stop = NewBlock(1, &allocator_, file_large.weak_ref());
  b_stop->MakeStop();
  stage.tube_in.EnqueueBack(b_stop);

  // The value -1 means that the next block opens a new chunk. Otherwise it holds the tag of the
  // current chunk, which its remaining blocks must share.
  int64_t tag = -1;
  uint64_t consumed = 0;
  uint64_t chunk_size = 0;
  uint64_t last_offset = 0;
  int64_t n_recv_blocks = 0;
  // The loop ends with the last data byte, so the stop block of the final chunk is still in the
  // tube and is popped below. Its size is not compared with the limits, because the rest of a file
  // may be shorter than the minimum.
  while (consumed < size) {
    BlockItem *b = stage.tube_out->PopFront();
    EXPECT_FALSE(b->chunk_item()->is_bulk_chunk());
    EXPECT_FALSE(b->chunk_item()->IsSolePiece());
    if (tag == -1) {
      tag = b->tag();
      // This counts chunks rather than blocks: it goes up just for the first block of a tag.
      n_recv_blocks++;
    } else {
      EXPECT_EQ(tag, b->tag());
    }
    if (b->size() == 0) {
      EXPECT_EQ(BlockItem::kBlockStop, b->type());
      EXPECT_GE(chunk_size, 32768u);
      EXPECT_LE(chunk_size, 131072u);
      // Chunks must follow each other seamlessly. If the first one has 65536 bytes at offset 0,
      // then 65536 bytes have been consumed at its stop block, and the next offset has to be
      // 65536.
      EXPECT_EQ(consumed, last_offset + chunk_size);
      EXPECT_EQ(chunk_size, b->chunk_item()->size());
      // The blocks of a chunk all point to the same chunk item, so it can be deleted no earlier
      // than at the stop block.
      delete b->chunk_item();
      tag = -1;
      chunk_size = 0;
    } else {
      EXPECT_EQ(BlockItem::kBlockData, b->type());
      chunk_size += b->size();
      last_offset = b->chunk_item()->offset();
    }
    consumed += b->size();
    delete b;
  }
  BlockItem *b = stage.tube_out->PopFront();
  EXPECT_EQ(BlockItem::kBlockStop, b->type());
  delete b->chunk_item();
  delete b;

  EXPECT_EQ(0u, stage.tube_out->size());
  EXPECT_EQ(size, consumed);
  EXPECT_TRUE(file_large->is_fully_chunked());
  EXPECT_EQ(n_recv_blocks, file_large->nchunks_in_fly());
}


// Uses constant data, in which the chunker finds no place to cut before the maximum. 8192 bytes
// with a maximum of 4096 therefore give exactly two chunks.
TEST_F(T_Ingestion, TaskChunkCornerCases) {
  SingleStage<BlockItem, BlockItem> stage;
  stage.Start(new TaskChunk(&stage.tube_in, &stage.tubes_out, &allocator_));

  UniquePtr<FileItem> file_large(NewFileItem("./large", 1024, 2048, 4096));
  file_large->set_size(8192);
  unsigned char zeros[512];
  memset(zeros, 0, sizeof(zeros));
  for (unsigned i = 0; i < 8192 / 512; ++i) {
    BlockItem *b = NewBlock(1, &allocator_, file_large.weak_ref());
    b->MakeDataCopy(zeros, sizeof(zeros));
    stage.tube_in.EnqueueBack(b);
  }
  BlockItem *b_stop = NewBlock(1, &allocator_, file_large.weak_ref());
  b_stop->MakeStop();
  stage.tube_in.EnqueueBack(b_stop);

  // Cuts at the maximum fall on block boundaries: nothing is split
  for (unsigned c = 0; c < 2; ++c) {
    ChunkItem *chunk_item = NULL;
    // One chunk takes 8192 / 1024 = 8 blocks of 512 bytes, which is 4096 bytes.
    for (unsigned i = 0; i < 8192 / 1024; ++i) {
      BlockItem *b = stage.tube_out->PopFront();
      EXPECT_FALSE(b->chunk_item()->is_bulk_chunk());
      EXPECT_EQ(BlockItem::kBlockData, b->type());
      EXPECT_EQ(512u, b->size());
      if (chunk_item == NULL) chunk_item = b->chunk_item();
      EXPECT_EQ(chunk_item, b->chunk_item());
      delete b;
    }
    BlockItem *b = stage.tube_out->PopFront();
    EXPECT_EQ(BlockItem::kBlockStop, b->type());
    EXPECT_EQ(4096u, chunk_item->size());
    delete b;
    delete chunk_item;
  }
  // The file ends exactly at a cut. This must not open a third, empty chunk.
  EXPECT_TRUE(stage.tube_out->IsEmpty());
  EXPECT_TRUE(file_large->is_fully_chunked());
  EXPECT_EQ(2, file_large->nchunks_in_fly());
}


// An empty object still produces output: compressing nothing gives a short but non-empty zlib
// stream, so a data block has to come before the stop block.
TEST_F(T_Ingestion, TaskCompressNull) {
  SingleStage<BlockItem, BlockItem> stage;
  stage.Start(
      new TaskCompress(&stage.tube_in, &stage.tubes_out, &allocator_));

  UniquePtr<FileItem> file_null(NewFileItem("/dev/null"));
  ChunkItem chunk_null(file_null.weak_ref(), 0);
  BlockItem *b = NewBlock(1, &allocator_, file_null.weak_ref(), &chunk_null);
  b->MakeStop();
  stage.tube_in.EnqueueBack(b);

  void *ptr_zlib_null = NULL;
  uint64_t sz_zlib_null = 0;
  EXPECT_TRUE(zlib::CompressMem2Mem(NULL, 0, &ptr_zlib_null, &sz_zlib_null));
  BlockItem *item_data = stage.tube_out->PopFront();
  EXPECT_EQ(BlockItem::kBlockData, item_data->type());
  // The sizes have to match before the bytes are compared, or the comparison could read past the
  // shorter buffer; hence the assertion.
  ASSERT_EQ(sz_zlib_null, item_data->size());
  EXPECT_EQ(0, memcmp(item_data->data(), ptr_zlib_null, sz_zlib_null));
  // The compress stage keeps the tag, file and chunk of its input, unlike the chunk stage, which
  // assigns new tags.
  EXPECT_EQ(1, item_data->tag());
  EXPECT_EQ(file_null.weak_ref(), item_data->file_item());
  EXPECT_EQ(&chunk_null, item_data->chunk_item());
  free(ptr_zlib_null);
  delete item_data;

  BlockItem *item_stop = stage.tube_out->PopFront();
  EXPECT_EQ(BlockItem::kBlockStop, item_stop->type());
  EXPECT_EQ(1, item_stop->tag());
  EXPECT_EQ(file_null.weak_ref(), item_stop->file_item());
  EXPECT_EQ(&chunk_null, item_stop->chunk_item());
  delete item_stop;
  // Once the thread has ended nothing more can arrive, so the empty tube is a final result and not
  // a matter of timing.
  stage.group.Terminate();
  EXPECT_EQ(0u, stage.tube_out->size());
}


TEST_F(T_Ingestion, TaskCompress) {
  SingleStage<BlockItem, BlockItem> stage;
  stage.Start(
      new TaskCompress(&stage.tube_in, &stage.tubes_out, &allocator_));

  const uint64_t size = 16 * kMiB;
  const unsigned block_size = 32768;
  ASSERT_EQ(0u, size % block_size);
  // Collects the same bytes in one piece as input for the reference compression. It is never
  // queued, so its tag does not matter.
  BlockItem block_raw(42, &allocator_);
  block_raw.MakeData(size);

  UniquePtr<FileItem> file_large(NewFileItem("./large"));
  ChunkItem chunk_large(file_large.weak_ref(), 0);
  unsigned char buf[block_size];
  for (unsigned i = 0; i < size / block_size; ++i) {
    buf[0] = i % 256;
    // Each byte depends on its predecessor and on the block number, so the blocks differ. Block 0
    // starts with 0, 1, 2, 3 and block 1 with 1, 2, 4, 7.
    for (unsigned j = 1; j < block_size; ++j)
      buf[j] = (j + i * buf[j - 1]) % 256;
    BlockItem *b =
        NewBlock(1, &allocator_, file_large.weak_ref(), &chunk_large);
    b->MakeDataCopy(buf, block_size);
    // The copy is taken before the block is queued. After that the block belongs to the stage,
    // which may already have deleted it.
    EXPECT_EQ(block_size, block_raw.Write(b->data(), b->size()));
    stage.tube_in.EnqueueBack(b);
  }
  EXPECT_EQ(size, block_raw.size());
  BlockItem *b_stop =
      NewBlock(1, &allocator_, file_large.weak_ref(), &chunk_large);
  b_stop->MakeStop();
  stage.tube_in.EnqueueBack(b_stop);

  void *ptr_zlib_large = NULL;
  uint64_t sz_zlib_large = 0;
  // The stage sees the data in 512 blocks, the reference in a single call. Both must yield the
  // same bytes, so block borders may leave no trace in the stream.
  ASSERT_TRUE(zlib::CompressMem2Mem(block_raw.data(), block_raw.size(),
                                    &ptr_zlib_large, &sz_zlib_large));
  unsigned char *ptr_read_large =
      reinterpret_cast<unsigned char *>(smalloc(sz_zlib_large));
  uint64_t read_pos = 0;
  BlockItem *b;
  while (true) {
    b = stage.tube_out->PopFront();
    EXPECT_EQ(1, b->tag());
    EXPECT_EQ(file_large.weak_ref(), b->file_item());
    EXPECT_EQ(&chunk_large, b->chunk_item());
    // Leaves the loop with the stop block still in b, which is checked and deleted below.
    if (b->type() != BlockItem::kBlockData) break;
    // The target buffer has just the size of the reference, so surplus output has to end the test
    // before it is copied.
    ASSERT_LE(read_pos + b->size(), sz_zlib_large);
    memcpy(ptr_read_large + read_pos, b->data(), b->size());
    read_pos += b->size();
    delete b;
  }
  EXPECT_EQ(BlockItem::kBlockStop, b->type());
  delete b;
  EXPECT_EQ(0u, stage.tube_out->size());
  EXPECT_EQ(sz_zlib_large, read_pos);
  EXPECT_EQ(0, memcmp(ptr_read_large, ptr_zlib_large, sz_zlib_large));
  free(ptr_zlib_large);
  free(ptr_read_large);
}


// One compress task, objects after and beside each other, of both
// algorithms: whatever the task did with the compressors of earlier
// objects, each object's bytes are those of a compressor of its own.
TEST_F(T_Ingestion, TaskCompressObjectsInTurn) {
  SingleStage<BlockItem, BlockItem> stage;
  stage.Start(
      new TaskCompress(&stage.tube_in, &stage.tubes_out, &allocator_));

  struct Object {
    zlib::Algorithms algorithm;
    unsigned size;
    bool random;
  };
  // The entries are used in pairs: 0 with 1, 2 with 3 and so on. They mix large with tiny or empty
  // objects and cover an empty one for both algorithms, as well as one that fills a single piece
  // exactly.
  const Object objects[] = {
      {zlib::kZlibDefault, 300000, true},  {zlib::kZlibDefault, 0, false},
      {zlib::kZlibDefault, 1, false},      {zlib::kNoCompression, 20000, true},
      {zlib::kZlibDefault, 16384, false},  {zlib::kZlibDefault, 70000, true},
      {zlib::kNoCompression, 0, false},    {zlib::kZlibDefault, 50000, false},
      {zlib::kZlibDefault, 100000, true},  {zlib::kZlibDefault, 3, false},
  };
  const unsigned kNumObjects = sizeof(objects) / sizeof(objects[0]);
  // An object of 70000 bytes is sent as four full pieces and one of 4464 bytes, followed by the
  // stop block.
  const unsigned kPiece = 16384;

  std::vector<std::string> inputs;
  std::vector<FileItem *> files;
  std::vector<ChunkItem *> chunks;
  // The fixed seed gives the same data in every run. The unsigned arithmetic below wraps around by
  // definition. Objects that are not random repeat the letters a to g and compress well.
  unsigned seed = 7;
  for (unsigned i = 0; i < kNumObjects; ++i) {
    std::string data;
    for (unsigned j = 0; j < objects[i].size; ++j) {
      seed = seed * 1103515245 + 12345;
      data.push_back(objects[i].random ? static_cast<char>(seed >> 16)
                                       : static_cast<char>('a' + (j % 7)));
    }
    inputs.push_back(data);
    // The algorithm is what matters in these file items. The source is a filler, because no read
    // stage is there to open it.
    files.push_back(new FileItem(new FileIngestionSource("/dev/null"), 0, 0,
                                 0, objects[i].algorithm, shash::kSha1,
                                 shash::kSuffixNone, false, false));
    chunks.push_back(new ChunkItem(files[i], 0));
  }

  // The objects go in pairs whose pieces alternate, so that one object
  // starts while another is open and the next pair finds finished ones.
  for (unsigned first = 0; first < kNumObjects; first += 2) {
    std::vector<unsigned> offsets(2, 0);
    bool open[2] = {true, first + 1 < kNumObjects};
    while (open[0] || open[1]) {
      for (unsigned k = 0; k < 2; ++k) {
        if (!open[k]) continue;
        const unsigned i = first + k;
        BlockItem *b = NewBlock(i + 1, &allocator_, files[i], chunks[i]);
        const unsigned left = inputs[i].size() - offsets[k];
        // Reached one round after the last piece, or in the first round for an empty object, which
        // thus consists of a stop block alone.
        if (left == 0) {
          b->MakeStop();
          open[k] = false;
        } else {
          const unsigned n = std::min(left, kPiece);
          b->MakeDataCopy(
              reinterpret_cast<const unsigned char *>(inputs[i].data()) +
                  offsets[k],
              n);
          offsets[k] += n;
        }
        stage.tube_in.EnqueueBack(b);
      }
    }
  }

  std::map<int64_t, std::string> outputs;
  unsigned stopped = 0;
  // Counts stop blocks instead of looking for an empty tube, which could also mean that the worker
  // is still busy. Since objects overlap, the output is sorted by tag.
  while (stopped < kNumObjects) {
    BlockItem *b = stage.tube_out->PopFront();
    if (b->type() == BlockItem::kBlockStop) {
      ++stopped;
    } else {
      outputs[b->tag()].append(reinterpret_cast<char *>(b->data()),
                               b->size());
    }
    delete b;
  }
  // The worker has to be gone before the chunk and file items that its blocks pointed to are
  // deleted.
  stage.group.Terminate();

  for (unsigned i = 0; i < kNumObjects; ++i) {
    std::string expected = inputs[i];
    if (objects[i].algorithm == zlib::kZlibDefault) {
      void *compressed = NULL;
      uint64_t compressed_size = 0;
      ASSERT_TRUE(zlib::CompressMem2Mem(inputs[i].data(), inputs[i].size(),
                                        &compressed, &compressed_size));
      expected.assign(static_cast<char *>(compressed), compressed_size);
      free(compressed);
    }
    // Tags start at 1, hence the shift. Looking up a tag without data creates an empty string,
    // which is what the uncompressed empty object should give.
    EXPECT_EQ(expected, outputs[i + 1]) << "object " << i;
    delete chunks[i];
    delete files[i];
  }
}


// The hash stage passes on the very blocks it receives, which the pointer comparisons check. That
// is why they can live on the stack here, whereas the compress tests hand over heap blocks.
TEST_F(T_Ingestion, TaskHash) {
  SingleStage<BlockItem, BlockItem> stage;
  stage.Start(new TaskHash(&stage.tube_in, &stage.tubes_out));

  UniquePtr<FileItem> file_null(NewFileItem("/dev/null"));
  ChunkItem chunk_null(file_null.weak_ref(), 0);
  BlockItem b1(1, &allocator_);
  b1.SetFileItem(file_null.weak_ref());
  b1.SetChunkItem(&chunk_null);
  b1.MakeStop();
  stage.tube_in.EnqueueBack(&b1);
  EXPECT_EQ(&b1, stage.tube_out->PopFront());
  // This is the SHA-1 of empty input. The digest is complete in the chunk item by the time the
  // stop block leaves the stage.
  EXPECT_EQ("da39a3ee5e6b4b0d3255bfef95601890afd80709",
            chunk_null.hash_ptr()->ToString());
  EXPECT_EQ(0u, stage.tube_out->size());

  ASSERT_TRUE(SafeWriteToFile("abc", "./abc", 0600));
  UniquePtr<FileItem> file_abc(NewFileItem("./abc"));
  ChunkItem chunk_abc(file_abc.weak_ref(), 0);
  const std::string str_abc = "abc";
  BlockItem b2_a(2, &allocator_);
  b2_a.SetFileItem(file_abc.weak_ref());
  b2_a.SetChunkItem(&chunk_abc);
  b2_a.MakeDataCopy(reinterpret_cast<const unsigned char *>(str_abc.data()),
                    str_abc.size());
  BlockItem b2_b(2, &allocator_);
  b2_b.SetFileItem(file_abc.weak_ref());
  b2_b.SetChunkItem(&chunk_abc);
  b2_b.MakeStop();
  stage.tube_in.EnqueueBack(&b2_a);
  stage.tube_in.EnqueueBack(&b2_b);
  EXPECT_EQ(&b2_a, stage.tube_out->PopFront());
  EXPECT_EQ(&b2_b, stage.tube_out->PopFront());
  EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d",
            chunk_abc.hash_ptr()->ToString());
  EXPECT_EQ(0u, stage.tube_out->size());
  unlink("./abc");
}


// An empty file with a single piece: the write stage uploads it and makes the hash of the piece
// the bulk hash of the file, so that no chunk list remains.
TEST_F(T_Ingestion, TaskWriteNull) {
  SingleStage<BlockItem, FileItem> stage;
  stage.Start(new TaskWrite(&stage.tube_in, &stage.tubes_out, uploader_));

  UniquePtr<FileItem> file_null(NewFileItem("/dev/null"));
  file_null->set_size(0);
  file_null->set_is_fully_chunked();
  // Allocated on the heap because the chunk item is handed over to the write stage; the test does
  // not delete it. There is no hash stage either, so the digest is filled in by hand.
  ChunkItem *chunk_null = new ChunkItem(file_null.weak_ref(), 0);
  shash::Any hash_empty(shash::kSha1, shash::kSuffixPartial);
  shash::HashString("", &hash_empty);
  *chunk_null->hash_ptr() = hash_empty;
  BlockItem *b = NewBlock(1, &allocator_, file_null.weak_ref(), chunk_null);
  b->MakeStop();
  stage.tube_in.EnqueueBack(b);

  FileItem *file_processed = stage.tube_out->PopFront();
  EXPECT_EQ(file_null.weak_ref(), file_processed);
  EXPECT_EQ(0u, file_null->GetNumChunks());
  EXPECT_EQ(hash_empty, file_null->bulk_hash());
  // The results of the mock uploader are read only after it has finished its uploads.
  uploader_->WaitForUpload();
  ASSERT_EQ(1u, uploader_->results.size());
  EXPECT_EQ(hash_empty, uploader_->results[0].computed_hash);
}


// Writes 32 chunks of 1 MiB, each in 1024 blocks of 1024 bytes. The file item must come out when
// the last of them is stored.
TEST_F(T_Ingestion, TaskWriteLarge) {
  SingleStage<BlockItem, FileItem> stage;
  stage.Start(new TaskWrite(&stage.tube_in, &stage.tubes_out, uploader_));

  const unsigned nchunks = 32;
  const uint64_t chunk_size = kMiB;
  const unsigned block_size = 1024;
  ASSERT_EQ(0u, chunk_size % block_size);
  UniquePtr<FileItem> file_large(NewFileItem("./large"));
  file_large->set_size(nchunks * chunk_size);

  unsigned char *zeros =
      reinterpret_cast<unsigned char *>(scalloc(chunk_size, 1));
  shash::Any hash_zeros(shash::kSha1, shash::kSuffixPartial);
  // The chunks have identical content, so one digest serves them all. It must be in the chunk item
  // before the stop block is queued.
  shash::HashMem(zeros, chunk_size, &hash_zeros);
  for (unsigned i = 0; i < nchunks; ++i) {
    ChunkItem *chunk = new ChunkItem(file_large.weak_ref(), i * chunk_size);
    chunk->set_size(chunk_size);
    for (unsigned j = 0; j < chunk_size / block_size; ++j) {
      BlockItem *b = NewBlock(i, &allocator_, file_large.weak_ref(), chunk);
      b->MakeDataCopy(zeros, block_size);
      stage.tube_in.EnqueueBack(b);
    }
    *chunk->hash_ptr() = hash_zeros;
    // The mark has to be set before the last stop block is queued. Set later, it would race with
    // the write stage, which might complete the last chunk while the file still looks unfinished.
    if (i == nchunks - 1) file_large->set_is_fully_chunked();
    BlockItem *b_stop = NewBlock(i, &allocator_, file_large.weak_ref(), chunk);
    b_stop->MakeStop();
    stage.tube_in.EnqueueBack(b_stop);
  }
  free(zeros);

  FileItem *file_processed = stage.tube_out->PopFront();
  EXPECT_EQ(file_large.weak_ref(), file_processed);
  EXPECT_EQ(nchunks, file_large->GetNumChunks());
  uploader_->WaitForUpload();
  EXPECT_EQ(nchunks, uploader_->results.size());
  // A file stored in several chunks has no bulk object here, so its bulk hash keeps the initial
  // value.
  EXPECT_EQ(shash::Any(shash::kSha1), file_large->bulk_hash());
}


// Sends an empty file through the complete pipeline, first uncompressed and then with zlib, and
// compares the hash of the uploaded object.
TEST_F(T_Ingestion, PipelineNull) {
  upload::SpoolerDefinition spooler_definition = MockSpoolerDefinition(true);
  spooler_definition.compression_alg = zlib::kNoCompression;

  FnFileProcessed fn_processed;
  UniquePtr<IngestionPipeline> pipeline_straight(
      new IngestionPipeline(uploader_, spooler_definition));
  pipeline_straight->RegisterListener(&FnFileProcessed::OnFileProcessed,
                                      &fn_processed);
  pipeline_straight->Spawn();
  // The source is passed as a bare new object and never deleted here: the pipeline takes it over.
  pipeline_straight->Process(new FileIngestionSource("/dev/null"), true,
                             shash::kSuffixNone);
  pipeline_straight->WaitFor();
  EXPECT_EQ(1, atomic_read64(&fn_processed.ncall));
  ASSERT_EQ(1u, uploader_->results.size());
  shash::Any hash_null(spooler_definition.hash_algorithm);
  shash::HashString("", &hash_null);
  EXPECT_EQ(hash_null, uploader_->results[0].computed_hash);

  // Both pipelines use the same uploader. Without clearing, the result of the first would still be
  // there and the check for a single result would fail.
  uploader_->ClearResults();
  spooler_definition.compression_alg = zlib::kZlibDefault;
  spooler_definition.hash_algorithm = shash::kShake128;
  UniquePtr<IngestionPipeline> pipeline_compress(
      new IngestionPipeline(uploader_, spooler_definition));
  pipeline_compress->Spawn();
  pipeline_compress->Process(new FileIngestionSource("/dev/null"), true,
                             shash::kSuffixNone);
  pipeline_compress->WaitFor();
  ASSERT_EQ(1u, uploader_->results.size());
  void *compressed_null = NULL;
  uint64_t sz_compressed_null = 0;
  EXPECT_TRUE(zlib::CompressMem2Mem(NULL, 0, &compressed_null,
                                    &sz_compressed_null));
  // The object hash is computed over the compressed bytes. The expected value is therefore the
  // digest of the zlib stream of empty input, not that of the empty string.
  shash::Any hash_compressed_null(shash::kShake128);
  shash::HashMem(reinterpret_cast<unsigned char *>(compressed_null),
                 sz_compressed_null, &hash_compressed_null);
  free(compressed_null);
  EXPECT_EQ(hash_compressed_null, uploader_->results[0].computed_hash);
}


// Scrubbing reports the hash of the content as it is, without storing anything; the uploader must
// stay untouched.
TEST_F(T_Ingestion, Scrubbing) {
  FnFileHashed fn_hashed;
  UniquePtr<ScrubbingPipeline> pipeline(new ScrubbingPipeline());
  pipeline->RegisterListener(&FnFileHashed::OnFileProcessed, &fn_hashed);
  pipeline->Spawn();

  shash::Any null_hash(shash::kShake128);
  shash::HashString("", &null_hash);
  pipeline->Process(new FileIngestionSource("/dev/null"), shash::kShake128,
                    shash::kSuffixNone);
  pipeline->WaitFor();
  EXPECT_EQ(1, atomic_read64(&fn_hashed.ncall));
  EXPECT_EQ("/dev/null", fn_hashed.last_result.path);
  EXPECT_EQ(null_hash, fn_hashed.last_result.hash);
  EXPECT_TRUE(uploader_->results.empty());
}


TEST_F(T_Ingestion, AllocatorGivesArenasBack) {
  // A separate allocator is used so that blocks from the fixture do not affect the arena count.
  ItemAllocator allocator;
  // Each of these fills most of an arena
  const unsigned kLarge = ItemAllocator::kArenaSize / 2 + 1;
  std::vector<void *> blocks;
  for (unsigned i = 0; i < 3; ++i) blocks.push_back(allocator.Malloc(kLarge));
  EXPECT_EQ(3u, allocator.GetNumArenas());
  // The small block fits beside one of the large ones. The next expectation also requires that it
  // is not placed with blocks[1], whose arena must vanish as soon as that block is freed.
  void *small = allocator.Malloc(64);
  EXPECT_EQ(3u, allocator.GetNumArenas());
  allocator.Free(blocks[1]);
  EXPECT_EQ(2u, allocator.GetNumArenas());
  allocator.Free(small);
  allocator.Free(blocks[0]);
  allocator.Free(blocks[2]);
  // Two of the three arenas are empty now and gone except for the one kept in reserve, so the
  // count stops at 1 and not at 0.
  EXPECT_EQ(1u, allocator.GetNumArenas());
  // The last arena stays and serves again
  void *again = allocator.Malloc(kLarge);
  EXPECT_TRUE(again != NULL);
  EXPECT_EQ(1u, allocator.GetNumArenas());
  allocator.Free(again);
}


TEST_F(T_Ingestion, MemorySource) {
  const unsigned char data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  MemoryIngestionSource source("mem", data, sizeof(data));
  EXPECT_FALSE(source.IsRealFile());
  EXPECT_TRUE(source.Open());
  unsigned char buf[4];
  // Ten bytes read through a buffer of four arrive as 4, 4 and 2. After that the source keeps
  // answering 0 instead of failing or starting again.
  const ssize_t expected[] = {4, 4, 2, 0, 0};
  unsigned pos = 0;
  for (unsigned i = 0; i < sizeof(expected) / sizeof(expected[0]); ++i) {
    const ssize_t nbytes = source.Read(buf, sizeof(buf));
    EXPECT_EQ(expected[i], nbytes);
    // A negative count would turn into a huge length in memcmp, so the comparison needs a positive
    // one.
    if (nbytes > 0) {
      EXPECT_EQ(0, memcmp(data + pos, buf, nbytes));
    }
    pos += (nbytes > 0) ? nbytes : 0;
  }

  // 4 GiB and more keep their size
  const uint64_t huge = (uint64_t(1) << 32) + 10;
  // Cut to 32 bits, this size would become 10. Just the size is requested and nothing is read,
  // because the array behind it has only ten bytes.
  MemoryIngestionSource huge_source("huge", data, huge);
  uint64_t size = 0;
  EXPECT_TRUE(huge_source.GetSize(&size));
  EXPECT_EQ(huge, size);
}


TEST_F(T_Ingestion, FileSourceSizeAndClose) {
  ASSERT_TRUE(SafeWriteToFile("abc", "./abc", 0600));
  FileIngestionSource source("./abc");
  ASSERT_TRUE(source.Open());
  uint64_t size = 0;
  EXPECT_TRUE(source.GetSize(&size));
  EXPECT_EQ(3u, size);
  ASSERT_TRUE(SafeWriteToFile("abcdef", "./abc", 0600));
  EXPECT_TRUE(source.GetSize(&size));
  // The file has 6 bytes by now, but the open source stays with its first answer. The pipeline can
  // thus compare what it reads with a fixed size.
  EXPECT_EQ(3u, size);
  EXPECT_TRUE(source.Close());
  // Closing twice is allowed and succeeds both times.
  EXPECT_TRUE(source.Close());
  unlink("./abc");

  FileIngestionSource missing("./does_not_exist");
  EXPECT_FALSE(missing.Open());
}


namespace {

// Announces `size` bytes and gives `good` bytes of 'x', then fails with
// EIO (fail) or ends (!fail).
class BrokenSource : public IngestionSource {
 public:
  BrokenSource(const std::string &path, uint64_t size, uint64_t good,
               bool fail)
      : path_(path), size_(size), good_(good), fail_(fail), pos_(0) {}
  virtual std::string GetPath() const { return path_; }
  virtual bool IsRealFile() const { return false; }
  virtual bool Open() { return true; }
  // The good bytes are handed out first, and the end or the error comes with the following call.
  // With 11 good bytes and a large buffer, the first call returns 11 and the second 0 or -1.
  virtual ssize_t Read(void *buffer, size_t nbyte) {
    if (pos_ == good_) {
      if (!fail_) return 0;
      // Set right before the return, because the pipeline is expected to report this value as the
      // return code.
      errno = EIO;
      return -1;
    }
    // The template argument is spelled out because size_t and uint64_t need not be the same type.
    // The result cannot exceed nbyte, so it fits into size_t.
    const size_t n = std::min<uint64_t>(nbyte, good_ - pos_);
    memset(buffer, 'x', n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  virtual bool Close() { return true; }
  // Reports the announced size no matter how many bytes Read will give; the two numbers are
  // independent so that a test can make them disagree.
  virtual bool GetSize(uint64_t *size) {
    *size = size_;
    return true;
  }

 private:
  const std::string path_;
  const uint64_t size_;
  const uint64_t good_;
  const bool fail_;
  uint64_t pos_;
};

// Callbacks change a map here, which needs a lock where the other listeners get by with an atomic
// counter. Results are stored by path, so the sources of one run need distinct paths.
struct FnCollectResults {
  void OnFileProcessed(const upload::SpoolerResult &result) {
    MutexLockGuard guard(&lock);
    results[result.local_path] = result;
  }
  FnCollectResults() { pthread_mutex_init(&lock, NULL); }
  ~FnCollectResults() { pthread_mutex_destroy(&lock); }
  pthread_mutex_t lock;
  std::map<std::string, upload::SpoolerResult> results;
};

}  // anonymous namespace

// A source that cannot be read in full is a failed result, with the
// pipeline going on; before, the read stage stopped the process.
TEST_F(T_Ingestion, PipelineReadFailures) {
  // This is 5 * 16384 + 17 = 81937 bytes: several full blocks and a short last one.
  const uint64_t kBig = 5 * TaskRead::kBlockSize + 17;
  struct Row {
    const char *path;
    uint64_t size;  // announced
    uint64_t good;  // given before the end or the error
    bool fail;
    int return_code;
  };
  // The rows fail before the first byte, after three blocks have already gone downstream, or
  // without any read error because the length is wrong by a byte or a block. A wrong length has to
  // be reported as EIO too. The two sound rows must not suffer from the failures queued before
  // them.
  const Row rows[] = {
      {"fails_at_once", kBig, 0, true, EIO},
      {"fails_midway", kBig, 3 * TaskRead::kBlockSize, true, EIO},
      {"shrinks", kBig, kBig - 1, false, EIO},
      {"grows", 10, 11, false, EIO},
      {"grows_by_a_block", kBig, kBig + TaskRead::kBlockSize, false, EIO},
      {"sound", kBig, kBig, false, 0},
      {"sound_empty", 0, 0, false, 0},
  };
  const unsigned nrows = sizeof(rows) / sizeof(rows[0]);

  // Chunked and whole, so that both ways of cutting see the short stream.
  for (unsigned chunking = 0; chunking < 2; ++chunking) {
    SCOPED_TRACE(chunking);
    upload::SpoolerDefinition definition = MockSpoolerDefinition(true);
    definition.use_file_chunking = (chunking == 1);
    // The limits are 16384, 32768 and 65536 bytes. With chunking on, the 81937 bytes exceed the
    // maximum and have to be cut, while the sources of 10 and 0 bytes stay below the minimum.
    definition.min_file_chunk_size = TaskRead::kBlockSize;
    definition.avg_file_chunk_size = 2 * TaskRead::kBlockSize;
    definition.max_file_chunk_size = 4 * TaskRead::kBlockSize;
    FnCollectResults collect;
    UniquePtr<IngestionPipeline> pipeline(
        new IngestionPipeline(uploader_, definition));
    pipeline->RegisterListener(&FnCollectResults::OnFileProcessed, &collect);
    pipeline->Spawn();
    for (unsigned i = 0; i < nrows; ++i) {
      pipeline->Process(new BrokenSource(rows[i].path, rows[i].size,
                                         rows[i].good, rows[i].fail),
                        true);
    }
    // This one fails on opening and not on reading, so the error code is that of the missing file.
    pipeline->Process(new FileIngestionSource("./does_not_exist"), true);
    pipeline->WaitFor();

    // Seven rows and the missing file make eight results. The test has to end here if one is
    // absent, since the lookups below would silently create an empty entry for it.
    ASSERT_EQ(nrows + 1, collect.results.size());
    EXPECT_EQ(ENOENT, collect.results["./does_not_exist"].return_code);
    EXPECT_TRUE(collect.results["./does_not_exist"].content_hash.IsNull());
    for (unsigned i = 0; i < nrows; ++i) {
      const upload::SpoolerResult &result = collect.results[rows[i].path];
      EXPECT_EQ(rows[i].return_code, result.return_code) << rows[i].path;
      // A failed file must have neither a content hash nor chunks, so a caller cannot mistake a
      // partly uploaded file for a usable one. A sound file must have at least one of the two.
      EXPECT_EQ(rows[i].return_code != 0,
                result.content_hash.IsNull() && !result.IsChunked())
          << rows[i].path;
    }
    // The pipeline goes before the results are cleared, so that none of its stages can still use
    // the uploader when the next round starts.
    pipeline.Destroy();
    uploader_->ClearResults();
  }
}
