/*
 * Runs an IngestionPipeline over sandbox files and in-memory buffers, then checks which content
 * hashes reach a mock uploader and what listeners are told. The fixture owns the uploader and
 * supplies the reference hashes, while pipelines are local to the code that uses them.
 * Table-driven cases pass through RunRows, TestProcessFiles and CheckHashes; the remaining tests
 * drive a pipeline directly. A pipeline is spawned first, then fed through Process, and its
 * results are read only after WaitFor. Listener output lands in static fields, which SetUp resets
 * before each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/file_chunk.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/ingestion/pipeline.h"
#include "kelvo/prng.h"
#include "kelvo/upload_spooler_result.h"
#include "kelvo/util/atomic.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"
#include "test/common/file_sandbox.h"
#include "test/unittests/c_mock_uploader.h"

namespace {

#include "test/unittests/ingestion_reference_data.inc"

// The listeners are static functions with no object behind them, so whatever they observe has to
// live in static fields. Those fields outlast a single test, which is why Reset exists.
struct CallbackTest {
  static atomic_int64 counter;
  static shash::Any result_content_hash;
  static std::string result_local_path;
  static FileChunkList result_chunk_list;

  static void Reset() {
    atomic_init64(&counter);
    result_content_hash = shash::Any(shash::kAny);
    result_local_path.clear();
    result_chunk_list = FileChunkList();
  }

  // Overwrites the result of the previous call, so the fields describe the last file reported. The
  // tests that register it process one file and wait before they read the fields.
  static void CallbackFn(const upload::SpoolerResult &result) {
    EXPECT_EQ(0, result.return_code);
    result_content_hash = result.content_hash;
    result_local_path = result.local_path;
    // Start from an empty list, or the chunks of an earlier file would be mixed with those of this
    // one.
    result_chunk_list = FileChunkList();
    for (unsigned i = 0; i < result.file_chunks.size(); ++i)
      result_chunk_list.PushBack(result.file_chunks.At(i));
  }

  // Keeps nothing but a tally. The atomic increment means that no call is lost should listeners
  // run concurrently.
  static void CallbackCount(const upload::SpoolerResult &result) {
    EXPECT_EQ(0, result.return_code);
    atomic_inc64(&counter);
  }
};
atomic_int64 CallbackTest::counter = 0;
shash::Any CallbackTest::result_content_hash;
std::string CallbackTest::result_local_path;
FileChunkList CallbackTest::result_chunk_list;

}  // anonymous namespace


class T_IngestionStress : public FileSandbox {
 protected:
  typedef std::pair<std::string, shash::Suffix> ExpectedHash;
  typedef std::vector<ExpectedHash> ExpectedHashes;

  // The uploader stays NULL until SetUp has built it, which lets TearDown tell whether there is
  // anything to delete.
  T_IngestionStress()
      : FileSandbox(AbstractMockUploader<IngestionMockUploader>::sandbox_path()),
        uploader_(NULL) {}

  // A failed assertion leaves SetUp before the sandbox is created, and the test body is then
  // skipped.
  virtual void SetUp() {
    CallbackTest::Reset();
    uploader_ = AbstractMockUploader<IngestionMockUploader>::MockConstruct();
    ASSERT_TRUE(uploader_ != NULL);
    CreateSandbox(AbstractMockUploader<IngestionMockUploader>::sandbox_tmp_dir());
  }

  // GoogleTest calls this even after a fatal failure in SetUp, hence the NULL check. Pipelines are
  // locals of the test bodies and helpers, so they are gone before the uploader they point to is
  // deleted.
  virtual void TearDown() {
    RemoveSandbox(AbstractMockUploader<IngestionMockUploader>::sandbox_tmp_dir());
    if (uploader_ != NULL) {
      uploader_->TearDown();
      delete uploader_;
    }
  }

  // Whole-file objects are expected without a suffix by default. Tests that pass another suffix to
  // Process build their ExpectedHash by hand.
  static ExpectedHash Bulk(const char *hex) {
    return ExpectedHash(hex, shash::kSuffixNone);
  }

  ExpectedHash GetEmptyFileBulkHash() {
    return Bulk("e8ec3d88b62ebf526e4e5a4ff6162a3aa48a6b78");
  }
  ExpectedHash GetSmallFileBulkHash() {
    return Bulk("7935fe23e1f9959b176999d63f6b8ccacc7c6eff");
  }
  ExpectedHash GetSmallZeroFileBulkHash() {
    return Bulk("b05b2dd3d5336b9ef1e4ce01b70bc40a9b676754");
  }
  ExpectedHash GetBigFileBulkHash() {
    return Bulk("32f526af5fb573ee70925b108310447529d9b9eb");
  }
  // Five chunks, a number that ChunkListTilesTheFile repeats as a literal. If the chunk boundaries
  // change, both places need an update.
  ExpectedHashes GetBigFileChunkHashes() {
    const char *hashes[] = {"b1ed4a3c29df719de4e29d8afe0e16f968226a8e",
                            "fdc1bc2795cac33e9ff61f0c1c5f1815498362f6",
                            "b928e5935b6a35278a81f9f859b13d3e83d88052",
                            "bbd189584d78de0ad603ef5a7de3f770ab0bf3f8",
                            "c8b7e7c3595244afe1cd946e4fd90ecbea34967f"};
    return Chunks(hashes, sizeof(hashes) / sizeof(hashes[0]));
  }
  ExpectedHash GetBigZeroFileBulkHash() {
    return Bulk("7bda09b8a07d28b293ff67a32b763d8c86d78a5c");
  }
  // CheckHashes compares sets, so a digest is listed once no matter how many chunks of the file
  // share it.
  ExpectedHashes GetBigZeroFileChunkHashes() {
    const char *hashes[] = {"9a3cc4a3dd5f68bbd3a959359f213fda59b8c319",
                            "e5cb4b67a2f23f95ac6b55f2a9a265520abdcf77"};
    return Chunks(hashes, 2);
  }
  ExpectedHash GetHugeFileBulkHash() {
    return Bulk("40a3de440ed2684253ca119cde8884144e7aaa1c");
  }
  // The sizeof division yields the element count only as long as kHugeFileChunkHashes is an array
  // and not a pointer.
  ExpectedHashes GetHugeFileChunkHashes() {
    return Chunks(kHugeFileChunkHashes, sizeof(kHugeFileChunkHashes) /
                                            sizeof(kHugeFileChunkHashes[0]));
  }
  ExpectedHash GetHugeZeroFileBulkHash() {
    return Bulk("e80663bfedae90ad6a7b841ac915cb29223f8256");
  }
  // The first digest is the same as in the big zero file, while the second one differs.
  ExpectedHashes GetHugeZeroFileChunkHashes() {
    const char *hashes[] = {"9a3cc4a3dd5f68bbd3a959359f213fda59b8c319",
                            "f62536cf1fa2b38fcaf2d181a6d595feca0cd100"};
    return Chunks(hashes, 2);
  }

  // Tags every digest with the partial suffix, which marks a piece of a file as opposed to a whole
  // file. The strings are copied, so callers may pass local arrays.
  static ExpectedHashes Chunks(const char *const *hashes, unsigned n) {
    ExpectedHashes result;
    for (unsigned i = 0; i < n; ++i)
      result.push_back(ExpectedHash(hashes[i], shash::kSuffixPartial));
    return result;
  }

  static void AppendVectorToVector(const ExpectedHashes &appendee,
                                   ExpectedHashes *target) {
    target->insert(target->end(), appendee.begin(), appendee.end());
  }

  // Uses a fresh pipeline per call but the shared uploader, so the caller has to clear old results
  // first. The bulk flag is part of the spooler definition and holds for the whole pipeline,
  // whereas chunking is passed along with each file.
  void TestProcessFiles(const std::vector<std::string> &file_paths,
                        const ExpectedHashes &reference_hashes,
                        bool generate_legacy_bulk_hashes, bool use_chunking) {
    upload::SpoolerDefinition sd =
        MockSpoolerDefinition(generate_legacy_bulk_hashes);
    IngestionPipeline pipeline(uploader_, sd);
    pipeline.Spawn();
    for (unsigned i = 0; i < file_paths.size(); ++i) {
      pipeline.Process(new FileIngestionSource(file_paths[i]), use_chunking,
                       shash::kSuffixNone);
    }
    // Blocks until the queued files are done; reading the results earlier could miss objects.
    pipeline.WaitFor();
    CheckHashes(uploader_->results, reference_hashes);
  }

  // Passes if the results and the references hold the same distinct digests. The set sizes must
  // match and every result must be among the references, which together rule out both missing and
  // surplus objects. Order and repetitions do not matter: a file processed twice still needs its
  // digests listed once.
  void CheckHashes(const std::vector<IngestionMockUploader::Result> &results,
                   const ExpectedHashes &reference_hashes) {
    std::set<std::string> reference_set;
    for (unsigned i = 0; i < reference_hashes.size(); ++i)
      reference_set.insert(reference_hashes[i].first);
    std::set<std::string> result_set;
    for (unsigned i = 0; i < results.size(); ++i)
      result_set.insert(results[i].computed_hash.ToString());
    EXPECT_EQ(reference_set.size(), result_set.size())
        << "number of generated chunks did not match";

    std::vector<shash::Any> references;
    for (unsigned i = 0; i < reference_hashes.size(); ++i) {
      references.push_back(
          shash::Any(shash::kSha1, shash::HexPtr(reference_hashes[i].first),
                     reference_hashes[i].second));
    }
    for (unsigned i = 0; i < results.size(); ++i) {
      const shash::Any &computed = results[i].computed_hash;
      bool found = false;
      for (unsigned j = 0; j < references.size(); ++j) {
        // The suffix is checked separately from the digest, so a wrong suffix is reported as such
        // and not as an unknown hash. The search stops at the first match, so a digest should
        // appear in the references with one suffix only.
        if (references[j] == computed) {
          EXPECT_EQ(references[j].suffix, computed.suffix)
              << "hash suffix does not fit";
          found = true;
          break;
        }
      }
      EXPECT_TRUE(found) << "did not find generated hash "
                         << computed.ToString() << " in the provided "
                         << "reference hashes";
    }
  }

  // One table entry: the input files, the two switches handed to TestProcessFiles and the objects
  // expected from all files together. The name shows up in failure messages through SCOPED_TRACE.
  struct FileRow {
    const char *name;
    std::vector<std::string> files;
    bool bulk;
    bool chunking;
    ExpectedHashes references;
  };

  // Clears the uploader before each row; otherwise the objects of earlier rows would count as
  // surplus in CheckHashes.
  void RunRows(const std::vector<FileRow> &rows) {
    for (unsigned i = 0; i < rows.size(); ++i) {
      SCOPED_TRACE(rows[i].name);
      uploader_->ClearResults();
      TestProcessFiles(rows[i].files, rows[i].references, rows[i].bulk,
                       rows[i].chunking);
    }
  }

  // The two flags are neighbours of the same type, so swapping them still compiles. Bulk comes
  // first: "big only chunks" passes false, true and "big without chunks" passes true, false.
  static FileRow Row(const char *name, const std::vector<std::string> &files,
                     bool bulk, bool chunking, const ExpectedHashes &refs) {
    FileRow row;
    row.name = name;
    row.files = files;
    row.bulk = bulk;
    row.chunking = chunking;
    row.references = refs;
    return row;
  }

  static std::vector<std::string> One(const std::string &path) {
    return std::vector<std::string>(1, path);
  }
  static ExpectedHashes Refs(const ExpectedHash &bulk) {
    return ExpectedHashes(1, bulk);
  }
  static ExpectedHashes Refs(const ExpectedHashes &chunks) { return chunks; }
  // Works on a copy of the chunk list and adds the whole-file hash at the end; the position is
  // irrelevant to CheckHashes.
  static ExpectedHashes Refs(const ExpectedHashes &chunks,
                             const ExpectedHash &bulk) {
    ExpectedHashes result = chunks;
    result.push_back(bulk);
    return result;
  }

  // Owned by the fixture; pipelines receive the bare pointer and have to be destroyed before
  // TearDown.
  IngestionMockUploader *uploader_;
};


// Which objects a file yields: small files only their whole-file object;
// larger ones their chunks ('P'), plus the whole-file object when bulk
// objects are asked for or chunking is refused.
TEST_F(T_IngestionStress, ProcessFiles) {
  std::vector<FileRow> rows;
  rows.push_back(Row("empty", One(GetEmptyFile()), true, true,
                     Refs(GetEmptyFileBulkHash())));
  rows.push_back(Row("small", One(GetSmallFile()), true, true,
                     Refs(GetSmallFileBulkHash())));
  rows.push_back(Row("small zero", One(GetSmallZeroFile()), true, true,
                     Refs(GetSmallZeroFileBulkHash())));
  // Bulk objects are not requested here, yet the expected object is the same as in the "small"
  // row, because a file that is not split has to be stored whole.
  rows.push_back(Row("small forced bulk", One(GetSmallFile()), false, true,
                     Refs(GetSmallFileBulkHash())));
  // Six distinct objects: five chunks plus the whole file.
  rows.push_back(Row("big", One(GetBigFile()), true, true,
                     Refs(GetBigFileChunkHashes(), GetBigFileBulkHash())));
  rows.push_back(
      Row("big zero", One(GetBigZeroFile()), true, true,
          Refs(GetBigZeroFileChunkHashes(), GetBigZeroFileBulkHash())));
  rows.push_back(Row("big forced bulk", One(GetBigFile()), false, false,
                     Refs(GetBigFileBulkHash())));
  // Five objects and no sixth one. An unrequested whole-file object would fail both the size
  // comparison and the lookup.
  rows.push_back(Row("big only chunks", One(GetBigFile()), false, true,
                     Refs(GetBigFileChunkHashes())));
  rows.push_back(Row("big without chunks", One(GetBigFile()), true, false,
                     Refs(GetBigFileBulkHash())));
  RunRows(rows);
}


TEST_F(T_IngestionStress, ProcessFilesSlow) {
  std::vector<FileRow> rows;
  rows.push_back(Row("huge", One(GetHugeFile()), true, true,
                     Refs(GetHugeFileChunkHashes(), GetHugeFileBulkHash())));
  rows.push_back(
      Row("huge zero", One(GetHugeZeroFile()), true, true,
          Refs(GetHugeZeroFileChunkHashes(), GetHugeZeroFileBulkHash())));

  // Seven inputs but four distinct files, as the small, big and huge ones occur twice. The
  // references below name each file's objects once because repeated digests collapse in the sets.
  std::vector<std::string> multiple;
  multiple.push_back(GetSmallFile());
  multiple.push_back(GetEmptyFile());
  multiple.push_back(GetBigFile());
  multiple.push_back(GetHugeFile());
  multiple.push_back(GetHugeFile());
  multiple.push_back(GetSmallFile());
  multiple.push_back(GetBigFile());
  ExpectedHashes multiple_refs;
  multiple_refs.push_back(GetSmallFileBulkHash());
  multiple_refs.push_back(GetEmptyFileBulkHash());
  multiple_refs.push_back(GetBigFileBulkHash());
  AppendVectorToVector(GetBigFileChunkHashes(), &multiple_refs);
  multiple_refs.push_back(GetHugeFileBulkHash());
  AppendVectorToVector(GetHugeFileChunkHashes(), &multiple_refs);
  rows.push_back(Row("multiple", multiple, true, true, multiple_refs));

  // Again seven inputs with repetitions, the huge file three times. With chunking off, just four
  // whole-file digests remain.
  std::vector<std::string> unchunked;
  unchunked.push_back(GetEmptyFile());
  unchunked.push_back(GetHugeFile());
  unchunked.push_back(GetBigFile());
  unchunked.push_back(GetHugeFile());
  unchunked.push_back(GetHugeFile());
  unchunked.push_back(GetSmallFile());
  unchunked.push_back(GetBigFile());
  ExpectedHashes unchunked_refs;
  unchunked_refs.push_back(GetEmptyFileBulkHash());
  unchunked_refs.push_back(GetHugeFileBulkHash());
  unchunked_refs.push_back(GetBigFileBulkHash());
  unchunked_refs.push_back(GetSmallFileBulkHash());
  rows.push_back(Row("multiple without chunking", unchunked, true, false,
                     unchunked_refs));
  RunRows(rows);
}


// Feeds a single pipeline in three waves to show that it accepts more work after WaitFor. Results
// are cleared between waves so that each check sees only its own objects.
TEST_F(T_IngestionStress, ProcessMultipleFilesInSeparateWavesSlow) {
  IngestionPipeline pipeline(uploader_, MockSpoolerDefinition(true));
  pipeline.Spawn();

  pipeline.Process(new FileIngestionSource(GetEmptyFile()), true,
                   shash::kSuffixNone);
  pipeline.WaitFor();
  CheckHashes(uploader_->results, Refs(GetEmptyFileBulkHash()));
  uploader_->ClearResults();

  pipeline.Process(new FileIngestionSource(GetEmptyFile()), true,
                   shash::kSuffixNone);
  pipeline.Process(new FileIngestionSource(GetSmallFile()), true,
                   shash::kSuffixNone);
  pipeline.Process(new FileIngestionSource(GetBigFile()), true,
                   shash::kSuffixNone);
  // Chunking is switched off for this one file while its neighbours in the same wave keep it on.
  pipeline.Process(new FileIngestionSource(GetHugeFile()), false,
                   shash::kSuffixCatalog);
  ExpectedHashes refs;
  refs.push_back(GetEmptyFileBulkHash());
  refs.push_back(GetSmallFileBulkHash());
  refs.push_back(GetBigFileBulkHash());
  AppendVectorToVector(GetBigFileChunkHashes(), &refs);
  // Same digest as in GetHugeFileBulkHash: the suffix passed to Process labels the object but does
  // not change its hash. The wave yields nine distinct objects: four whole files and five chunks
  // of the big file.
  refs.push_back(ExpectedHash("40a3de440ed2684253ca119cde8884144e7aaa1c",
                              shash::kSuffixCatalog));
  pipeline.WaitFor();
  CheckHashes(uploader_->results, refs);
  uploader_->ClearResults();

  pipeline.Process(new FileIngestionSource(GetSmallFile()), true,
                   shash::kSuffixCertificate);
  pipeline.WaitFor();
  CheckHashes(uploader_->results,
              Refs(ExpectedHash("7935fe23e1f9959b176999d63f6b8ccacc7c6eff",
                                shash::kSuffixCertificate)));
  uploader_->ClearResults();
}


// Checks what a listener learns about a file: its path, its whole-file hash with the requested
// suffix, and its chunks. The small file must report zero chunks, the big one as many as there are
// reference hashes.
TEST_F(T_IngestionStress, ProcessingCallbacks) {
  struct Case {
    std::string path;
    shash::Suffix suffix;
    const char *bulk_hash;
    unsigned nchunks;
  };
  const Case cases[] = {
      {GetSmallFile(), shash::kSuffixHistory,
       "7935fe23e1f9959b176999d63f6b8ccacc7c6eff", 0},
      {GetBigFile(), shash::kSuffixCatalog,
       "32f526af5fb573ee70925b108310447529d9b9eb",
       static_cast<unsigned>(GetBigFileChunkHashes().size())},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].path);
    IngestionPipeline pipeline(uploader_, MockSpoolerDefinition(true));
    pipeline.Spawn();
    // Registered before the first Process call so that the file's result cannot slip by unheard.
    pipeline.RegisterListener(&CallbackTest::CallbackFn);
    pipeline.Process(new FileIngestionSource(cases[i].path), true,
                     cases[i].suffix);
    pipeline.WaitFor();
    // The reference is built without a suffix, so this line compares the digest and the next one
    // the suffix.
    EXPECT_EQ(shash::Any(shash::kSha1, shash::HexPtr(cases[i].bulk_hash)),
              CallbackTest::result_content_hash);
    EXPECT_EQ(cases[i].suffix, CallbackTest::result_content_hash.suffix);
    EXPECT_EQ(cases[i].path, CallbackTest::result_local_path);
    EXPECT_EQ(cases[i].nchunks, CallbackTest::result_chunk_list.size());
  }
}


TEST_F(T_IngestionStress, ChunkListTilesTheFile) {
  // Without bulk objects a chunked file is known only by its pieces
  IngestionPipeline pipeline(uploader_, MockSpoolerDefinition(false));
  pipeline.Spawn();
  pipeline.RegisterListener(&CallbackTest::CallbackFn);
  pipeline.Process(new FileIngestionSource(GetBigFile()), true,
                   shash::kSuffixNone);
  pipeline.WaitFor();
  // No whole-file object was requested, so the reported content hash has to be null.
  EXPECT_TRUE(CallbackTest::result_content_hash.IsNull());
  const FileChunkList &chunks = CallbackTest::result_chunk_list;
  // Fatal on a mismatch, since the range checks below would say little about a wrong number of
  // chunks.
  ASSERT_EQ(5u, chunks.size());
  std::vector<std::pair<off_t, size_t> > ranges;
  for (unsigned i = 0; i < chunks.size(); ++i) {
    ranges.push_back(std::make_pair(chunks.At(i).offset(), chunks.At(i).size()));
    EXPECT_EQ(shash::kSuffixPartial, chunks.At(i).content_hash().suffix);
  }
  // Pairs sort by offset first, so the check does not depend on the order in which chunks were
  // reported.
  std::sort(ranges.begin(), ranges.end());
  off_t expected_offset = 0;
  for (unsigned i = 0; i < ranges.size(); ++i) {
    // Each chunk must begin where the previous one ended, starting at 0. A gap makes the actual
    // offset larger than expected, an overlap makes it smaller.
    EXPECT_EQ(expected_offset, ranges[i].first);
    expected_offset += ranges[i].second;
  }
  // The last chunk has to end at 4096 * 1024 = 4194304 bytes, so no tail is missing.
  EXPECT_EQ(4096 * 1024, expected_offset);
}


// Pushes 250000 small in-memory files through one pipeline and checks that each is reported
// exactly once in total count. Only 100 distinct buffers back them, so each buffer is used 2500
// times and memory use for the input stays low.
TEST_F(T_IngestionStress, RealWorldSlow) {
  const unsigned S = 100;
  const unsigned T = 12;
  const unsigned mean = 4192;
  const unsigned N = 250000;

  Prng prng;
  // A fixed seed gives the same sizes and contents on every run.
  prng.InitSeed(42);
  std::vector<unsigned char *> buffers;
  std::vector<unsigned> sizes;
  for (unsigned i = 0; i < S; ++i) {
    uint32_t sum = 0;
    // Averaging 12 draws bounded by 2 * 4192 = 8384 makes sizes cluster around 4192 instead of
    // spreading evenly over the range.
    for (unsigned j = 0; j < T; ++j) sum += prng.Next(2 * mean);
    const unsigned size = sum / T;
    // An average of zero is possible, so at least one byte is allocated to get a real pointer; the
    // recorded size remains 0.
    unsigned char *buffer =
        reinterpret_cast<unsigned char *>(smalloc(size > 0 ? size : 1));
    for (unsigned j = 0; j < size; ++j) buffer[j] = prng.Next(256);
    buffers.push_back(buffer);
    sizes.push_back(size);
  }

  // This test looks at the callback count alone and never reads the uploader's results.
  uploader_->keep_results = false;
  IngestionPipeline pipeline(uploader_, MockSpoolerDefinition(false));
  pipeline.Spawn();
  pipeline.RegisterListener(&CallbackTest::CallbackCount);
  for (unsigned i = 0; i < N; ++i) {
    pipeline.Process(new MemoryIngestionSource(StringifyInt(i),
                                               buffers[i % S], sizes[i % S]),
                     true, shash::kSuffixNone);
  }
  pipeline.WaitFor();
  EXPECT_EQ(static_cast<int64_t>(N), atomic_read64(&CallbackTest::counter));
  // The sources were given these buffers by pointer, so they are freed only after WaitFor has
  // returned.
  for (unsigned i = 0; i < S; ++i) free(buffers[i]);
}
