#include <errno.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "kelvo/cache.h"
#include "kelvo/cache_posix.h"
#include "kelvo/cache_stream.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/network/download.h"
#include "kelvo/statistics.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"

class T_StreamingCacheManager : public ::testing::Test {
 public:
  T_StreamingCacheManager() : backing_cache_ref_(NULL) {}

 protected:
  virtual void SetUp() {
    // Comes first because the download manager and the streaming cache both keep a pointer to it
    // without owning it.
    statistics_ = new perf::Statistics();
    download_mgr_ = new download::DownloadManager(
        16, perf::StatisticsTemplate("download", statistics_.weak_ref()),
        "standard");
    // Makes the working directory act as the server, so the tests depend on the directory they are
    // started in.
    download_mgr_->SetHostChain("file://" + GetCurrentWorkingDirectory());
    backing_cache_ = PosixCacheManager::Create(
        "cache", true, PosixCacheManager::kRenameNormal, true);
    ASSERT_TRUE(backing_cache_.IsValid());
    // Has to be taken before Release below empties backing_cache_. From then on the streaming
    // cache owns the object, and this pointer is valid only as long as that cache lives.
    backing_cache_ref_ = backing_cache_.weak_ref();
    streaming_cache_ = new StreamingCacheManager(
        32, backing_cache_.Release(), download_mgr_.weak_ref(), NULL, 1000,
        statistics_.weak_ref());
    EXPECT_TRUE(MkdirDeep("data", 0700));
    EXPECT_TRUE(MakeCacheDirectories("data", 0700));
    demo_ = "Hello, World!";
    // Must be set before StageFile, since HashString takes the algorithm from the hash it fills
    // in.
    hash_demo_.algorithm = shash::kShake128;
    StageFile(demo_, &hash_demo_);
  }

  // Users go before what they use: the streaming cache holds pointers to the download manager and
  // the statistics, and the download manager to the statistics.
  virtual void TearDown() {
    streaming_cache_ = NULL;
    download_mgr_ = NULL;
    statistics_ = NULL;
  }

  // The hash is taken over the compressed bytes, and the path is derived from it, because that is
  // the form in which objects are served. The caller chooses the algorithm in hash and gets the
  // digest back.
  void StageFile(const std::string &content, shash::Any *hash) {
    void *zbuf = NULL;
    uint64_t zsize = 0;
    ASSERT_TRUE(zlib::CompressMem2Mem(content.data(), content.size(), &zbuf,
                                      &zsize));
    const std::string compressed(static_cast<char *>(zbuf), zsize);
    // CompressMem2Mem allocates the buffer and leaves it to the caller; the string above already
    // holds a copy.
    free(zbuf);
    shash::HashString(compressed, hash);
    EXPECT_TRUE(SafeWriteToFile(compressed, "data/" + hash->MakePath(), 0600));
  }

  const StreamingCacheManager::Counters &counters() {
    return streaming_cache_->counters();
  }

  UniquePtr<perf::Statistics> statistics_;
  UniquePtr<download::DownloadManager> download_mgr_;
  UniquePtr<PosixCacheManager> backing_cache_;
  UniquePtr<StreamingCacheManager> streaming_cache_;
  CacheManager *backing_cache_ref_;
  std::string demo_;
  shash::Any hash_demo_;
};

TEST_F(T_StreamingCacheManager, Basics) {
  CacheManager::LabeledObject labeled_obj(hash_demo_);
  // The size in the label is what lets the object enter the ring; UnknownSize runs the same steps
  // without it.
  labeled_obj.label.size = demo_.length();
  const int fd = streaming_cache_->Open(labeled_obj);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(0, counters().n_downloads->Get());

  // The size is found by downloading, even though the label already gives one. The same download
  // fills the ring.
  EXPECT_EQ(13, streaming_cache_->GetSize(fd));
  EXPECT_EQ(1, counters().n_downloads->Get());
  EXPECT_EQ(1, counters().n_buffer_objects->Get());
  // Counts the 13 bytes after decompression, not the length of the staged file.
  EXPECT_EQ(13, counters().sz_transferred_bytes->Get());

  char c = '\0';
  EXPECT_EQ(1, streaming_cache_->Pread(fd, &c, 1, 7));
  EXPECT_EQ('W', c);
  EXPECT_EQ(1, counters().n_buffer_hits->Get());
  EXPECT_EQ(1, counters().n_downloads->Get());

  // Windows at and past the end of the object, served from the ring
  char buf[16] = {0};
  // Only offsets 10 to 12 exist in the 13-byte object, so 3 of the 10 bytes come back. An offset
  // past the end, such as 20, gives 0 and no error.
  EXPECT_EQ(3, streaming_cache_->Pread(fd, buf, 10, 10));
  EXPECT_EQ("ld!", std::string(buf, 3));
  EXPECT_EQ(0, streaming_cache_->Pread(fd, buf, 4, 20));
  EXPECT_EQ(0, streaming_cache_->Readahead(fd));

  EXPECT_EQ(0, streaming_cache_->Close(fd));
  EXPECT_EQ(-EBADF, streaming_cache_->Close(fd));
  EXPECT_EQ(-EBADF, streaming_cache_->GetSize(fd));
  EXPECT_EQ(-ENOENT, backing_cache_ref_->Open(labeled_obj));
}

TEST_F(T_StreamingCacheManager, UnknownSize) {
  CacheManager::LabeledObject labeled_obj(hash_demo_);
  const int fd = streaming_cache_->Open(labeled_obj);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(13, streaming_cache_->GetSize(fd));
  EXPECT_EQ(1, counters().n_downloads->Get());
  // Without a size the object cannot be placed in the ring, which is counted as an obstacle.
  EXPECT_EQ(1, counters().n_buffer_obstacles->Get());
  EXPECT_EQ(13, counters().sz_transferred_bytes->Get());

  char c = '\0';
  EXPECT_EQ(1, streaming_cache_->Pread(fd, &c, 1, 7));
  EXPECT_EQ('W', c);
  // Nothing was buffered by GetSize, so even a one-byte read costs a full second download.
  EXPECT_EQ(2, counters().n_downloads->Get());
  EXPECT_EQ(0, streaming_cache_->Close(fd));
  EXPECT_EQ(-ENOENT, backing_cache_ref_->Open(labeled_obj));
}

// A label that gives the wrong size must neither overrun the copy nor put a
// truncated or half-filled copy into the ring: the object is still streamed
// correctly on every read.
TEST_F(T_StreamingCacheManager, WrongLabelSize) {
  // One size below and one above the real 13 bytes.
  const uint64_t sizes[] = {5, 20};
  for (const uint64_t label_size : sizes) {
    SCOPED_TRACE(label_size);
    CacheManager::LabeledObject labeled_obj(hash_demo_);
    labeled_obj.label.size = label_size;
    // Both rounds share the fixture's counters, so the downloads are compared with the value at
    // the start of the round.
    const int64_t downloads = counters().n_downloads->Get();
    const int fd = streaming_cache_->Open(labeled_obj);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(13, streaming_cache_->GetSize(fd));
    char buf[32] = {0};
    EXPECT_EQ(13, streaming_cache_->Pread(fd, buf, sizeof(buf), 0));
    EXPECT_EQ(demo_, std::string(buf, 13));
    // One download for GetSize and one for Pread, since the ring was not filled.
    EXPECT_EQ(downloads + 2, counters().n_downloads->Get());
    EXPECT_EQ(0, counters().n_buffer_objects->Get());
    EXPECT_EQ(0, counters().n_buffer_hits->Get());
    EXPECT_EQ(0, streaming_cache_->Close(fd));
  }
}

// An object named by a hash of no known algorithm, as a damaged catalog
// entry reads, is opened but never downloaded: reading it fails.
TEST_F(T_StreamingCacheManager, UnknownAlgorithmIsNotStreamed) {
  // The digest is that of the staged object, so the algorithm is all that sets this name apart.
  CacheManager::LabeledObject labeled_obj(
      shash::Any(shash::kAny, hash_demo_.digest));
  labeled_obj.label.size = demo_.length();
  const int fd = streaming_cache_->Open(labeled_obj);
  ASSERT_GE(fd, 0);
  char buf[16];
  EXPECT_EQ(-EIO, streaming_cache_->GetSize(fd));
  EXPECT_EQ(-EIO, streaming_cache_->Pread(fd, buf, sizeof(buf), 0));
  EXPECT_EQ(0, counters().n_downloads->Get());
  EXPECT_EQ(0, streaming_cache_->Close(fd));
}

// The object is staged and opens without these flags. With one of them, Open reports the miss of
// the backing cache, so that the caller has to fetch and store the object.
TEST_F(T_StreamingCacheManager, PinnedObjectsAreNotStreamed) {
  const int flags[] = {CacheManager::kLabelCatalog, CacheManager::kLabelPinned,
                       CacheManager::kLabelCertificate};
  for (const int flag : flags) {
    CacheManager::LabeledObject labeled_obj(hash_demo_);
    labeled_obj.label.flags = flag;
    EXPECT_EQ(-ENOENT, streaming_cache_->Open(labeled_obj)) << flag;
  }
}

// Objects evicted from the ring are streamed again; the newest stay buffered.
TEST_F(T_StreamingCacheManager, Eviction) {
  // With a digit appended each object has 301 bytes, and the byte at offset 300 tells which object
  // was read.
  const std::string content(300, 'a');
  shash::Any hashes[4];
  int fds[4];
  for (unsigned i = 0; i < 4; ++i) {
    hashes[i].algorithm = shash::kShake128;
    StageFile(content + static_cast<char>('0' + i), &hashes[i]);
    CacheManager::LabeledObject obj(hashes[i]);
    obj.label.size = 301;
    fds[i] = streaming_cache_->Open(obj);
    ASSERT_GE(fds[i], 0);
    // Asking for the size is what downloads the object and puts it into the ring; Open alone would
    // leave the ring empty.
    EXPECT_EQ(301, streaming_cache_->GetSize(fds[i]));
  }
  // Four entries of 301 bytes plus hash record and tag exceed 1000 bytes
  EXPECT_GE(counters().n_buffer_evicts->Get(), 1);
  // What was put in less what was evicted must be what is left, however many entries had to go.
  EXPECT_EQ(4 - counters().n_buffer_evicts->Get(),
            counters().n_buffer_objects->Get());
  char c = '\0';
  const int64_t downloads = counters().n_downloads->Get();
  EXPECT_EQ(1, streaming_cache_->Pread(fds[3], &c, 1, 300));
  EXPECT_EQ('3', c);
  EXPECT_EQ(downloads, counters().n_downloads->Get());
  // The descriptor of the evicted object 0 stays valid; reading through it just triggers another
  // download.
  EXPECT_EQ(1, streaming_cache_->Pread(fds[0], &c, 1, 300));
  EXPECT_EQ('0', c);
  EXPECT_EQ(downloads + 1, counters().n_downloads->Get());
  for (unsigned i = 0; i < 4; ++i) EXPECT_EQ(0, streaming_cache_->Close(fds[i]));
}
