/*
 * Runs the upload spooler against a local directory and checks the parsing of its definition
 * strings, the results it reports and the objects it stores. The fixture builds a scratch tree and
 * connects each spooler to a recorder, whose callback gathers results under a lock. Tests queue
 * sources, then wait for the upload or destroy the spooler, and only then read the recorder, since
 * results arrive asynchronously and in no fixed order. Further tests cover chunking limits, the
 * pipeline's memory setting and failed construction.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/prng.h"
#include "kelvo/upload.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace upload {

namespace {

// Collects the results, which arrive on the pipeline's threads.
class ResultRecorder {
 public:
  ResultRecorder() { pthread_mutex_init(&lock_, NULL); }
  ~ResultRecorder() { pthread_mutex_destroy(&lock_); }
  void OnResult(const SpoolerResult &result) {
    MutexLockGuard guard(lock_);
    results.push_back(result);
  }
  // Returns a copy made under the lock, so the caller can walk through it while further results
  // arrive.
  std::vector<SpoolerResult> Get() {
    MutexLockGuard guard(lock_);
    return results;
  }

 private:
  std::vector<SpoolerResult> results;
  pthread_mutex_t lock_;
};

}  // anonymous namespace


class T_Spooler : public ::testing::Test {
 protected:
  virtual void SetUp() {
    base_ = GetCurrentWorkingDirectory() + "/kelvo_ut_spooler";
    tmp_dir_ = base_ + "/tmp";
    dest_dir_ = base_ + "/dest";
    ASSERT_TRUE(MkdirDeep(tmp_dir_, 0700));
    ASSERT_TRUE(MkdirDeep(dest_dir_, 0700));
  }
  virtual void TearDown() { RemoveTree(base_); }

  // The caller owns the returned spooler. ASSERT macros need a void function, so a failed
  // construction is recorded with EXPECT and the NULL check guards the calls that follow.
  Spooler *NewSpooler() {
    // Chunking is on, with a minimum of 512000, an average of 1024000 and a maximum of 2048000
    // bytes.
    SpoolerDefinition sd("local," + tmp_dir_ + "," + dest_dir_, shash::kSha1,
                         zlib::kZlibDefault, false, true, 512000, 1024000,
                         2048000);
    Spooler *spooler = Spooler::Construct(sd);
    EXPECT_TRUE(spooler != NULL);
    if (spooler != NULL) {
      EXPECT_TRUE(spooler->Create());
      spooler->RegisterListener(&ResultRecorder::OnResult, &recorder_);
    }
    return spooler;
  }

  std::string WriteFile(const std::string &name, const std::string &content) {
    const std::string path = base_ + "/" + name;
    EXPECT_TRUE(SafeWriteToFile(content, path, 0600));
    return path;
  }

  std::string base_;
  std::string tmp_dir_;
  std::string dest_dir_;
  // Spoolers keep a pointer to this recorder, so it has to outlive them; they are destroyed within
  // the test body, before the fixture.
  ResultRecorder recorder_;
};


TEST_F(T_Spooler, DefinitionStrings) {
  struct Row {
    const char *definition;
    bool valid;
    SpoolerDefinition::DriverType driver;
    const char *temporary_path;
    const char *configuration;
  };
  // A definition needs exactly three comma-separated fields and a driver name in the right case:
  // "S3" is accepted, "s3" is not. The last two fields may be empty, as "local,," shows.
  const Row rows[] = {
      {"local,/tmp/spool,/srv/repo", true, SpoolerDefinition::Local,
       "/tmp/spool", "/srv/repo"},
      {"S3,/tmp/spool,alias@/etc/s3.conf", true, SpoolerDefinition::S3,
       "/tmp/spool", "alias@/etc/s3.conf"},
      {"gw,/tmp/spool,http://127.0.0.1:4929/api/v1", true,
       SpoolerDefinition::Gateway, "/tmp/spool",
       "http://127.0.0.1:4929/api/v1"},
      {"mock,/tmp/a,/tmp/b", true, SpoolerDefinition::Mock, "/tmp/a",
       "/tmp/b"},
      {"local,,", true, SpoolerDefinition::Local, "", ""},
      {"local,/tmp/spool", false, SpoolerDefinition::Unknown, "", ""},
      {"local,/tmp/spool,/srv/repo,extra", false, SpoolerDefinition::Unknown,
       "", ""},
      {"", false, SpoolerDefinition::Unknown, "", ""},
      {"LOCAL,/tmp/spool,/srv/repo", false, SpoolerDefinition::Unknown, "",
       ""},
      {"s3,/tmp/spool,/srv/repo", false, SpoolerDefinition::Unknown, "", ""},
      {"unknown,/tmp/spool,/srv/repo", false, SpoolerDefinition::Unknown, "",
       ""},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(rows[i].definition);
    SpoolerDefinition sd(rows[i].definition, shash::kSha1);
    EXPECT_EQ(rows[i].valid, sd.IsValid());
    EXPECT_EQ(rows[i].driver, sd.driver_type);
    // For a rejected string only the validity and the Unknown driver type are checked.
    if (!rows[i].valid) continue;
    EXPECT_EQ(rows[i].temporary_path, sd.temporary_path);
    EXPECT_EQ(rows[i].configuration, sd.spooler_configuration);
    // The text before the first comma must equal the name stored at the driver's enum value, so
    // the name table and the enumerators have to stay in the same order.
    EXPECT_EQ(std::string(rows[i].definition).substr(
                  0, std::string(rows[i].definition).find(',')),
              SpoolerDefinition::kDriverNames[sd.driver_type]);
    // Neither value was passed to the constructor, so these are the defaults.
    EXPECT_EQ(512u, sd.number_of_concurrent_uploads);
    EXPECT_EQ(1u, sd.num_upload_tasks);
  }
  EXPECT_STREQ("unknown",
               SpoolerDefinition::kDriverNames[SpoolerDefinition::Unknown]);
}

TEST_F(T_Spooler, DefinitionChunkSizes) {
  const std::string definition = "local,/tmp/spool,/srv/repo";
  const uint64_t kMiB = 1024 * 1024;
  struct Row {
    bool chunking;
    uint64_t min, avg, max;
    bool valid;
  };
  // With chunking on, the sizes must rise strictly: 4, 8, 16 MiB pass, while 4, 4, 16 and 4, 16,
  // 16 fail. With chunking off they are not checked, so 4, 4, 16 and even all zeros pass.
  const Row rows[] = {
      {true, 4 * kMiB, 8 * kMiB, 16 * kMiB, true},
      {true, 4 * kMiB, 4 * kMiB, 16 * kMiB, false},
      {true, 4 * kMiB, 16 * kMiB, 16 * kMiB, false},
      {true, 16 * kMiB, 8 * kMiB, 4 * kMiB, false},
      {false, 4 * kMiB, 4 * kMiB, 16 * kMiB, true},
      {false, 0, 0, 0, true},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    SCOPED_TRACE(i);
    SpoolerDefinition sd(definition, shash::kSha1, zlib::kZlibDefault, false,
                         rows[i].chunking, rows[i].min, rows[i].avg,
                         rows[i].max);
    EXPECT_EQ(rows[i].valid, sd.IsValid());
  }
}

TEST_F(T_Spooler, DefinitionDefaultCompression) {
  // The sizes 1, 2, 3 are tiny but strictly rising, and every setting differs from the copy's new
  // compression, so a field lost in copying would show.
  SpoolerDefinition sd("local,/tmp/spool,/srv/repo", shash::kShake128,
                       zlib::kNoCompression, true, true, 1, 2, 3);
  SpoolerDefinition dup = sd.Dup2DefaultCompression();
  EXPECT_EQ(zlib::kZlibDefault, dup.compression_alg);
  EXPECT_EQ(zlib::kNoCompression, sd.compression_alg);
  EXPECT_EQ(shash::kShake128, dup.hash_algorithm);
  EXPECT_EQ("/srv/repo", dup.spooler_configuration);
  EXPECT_TRUE(dup.generate_legacy_bulk_chunks);
  EXPECT_EQ(2u, dup.avg_file_chunk_size);
}


TEST_F(T_Spooler, ProcessCatalogAndManifest) {
  UniquePtr<Spooler> spooler(NewSpooler());
  ASSERT_TRUE(spooler.IsValid());
  EXPECT_EQ("Local", spooler->backend_name());
  EXPECT_EQ(SpoolerDefinition::Local, spooler->GetDriverType());

  const std::string file = WriteFile("file", "some file content");
  const std::string catalog = WriteFile("catalog", "catalog content");
  const std::string manifest = WriteFile("manifest", "manifest content");
  spooler->Process(new FileIngestionSource(file));
  spooler->ProcessCatalog(catalog);
  spooler->UploadManifest(manifest);
  // Without this wait the recorder might hold fewer than three results.
  spooler->WaitForUpload();

  std::vector<SpoolerResult> results = recorder_.Get();
  ASSERT_EQ(3u, results.size());
  bool seen_file = false, seen_catalog = false, seen_manifest = false;
  // Results are matched by local path, because their order depends on which upload finishes first.
  for (unsigned i = 0; i < results.size(); ++i) {
    const SpoolerResult &r = results[i];
    EXPECT_EQ(0, r.return_code);
    EXPECT_FALSE(r.IsChunked());
    // The manifest is not stored under its hash: its result carries a null hash, and the file
    // appears under a fixed name, checked at the end.
    if (r.local_path == manifest) {
      seen_manifest = true;
      EXPECT_TRUE(r.content_hash.IsNull());
      continue;
    }
    // The path made from the hash includes the suffix, which is why a catalog's object name ends
    // in 'C'.
    const std::string object = "data/" + r.content_hash.MakePath();
    EXPECT_TRUE(spooler->Peek(object)) << object;
    // The stored object is the compressed file
    std::string decompressed_path = base_ + "/decompressed";
    ASSERT_TRUE(zlib::DecompressPath2Path(dest_dir_ + "/" + object,
                                          decompressed_path));
    // Compares the unpacked object with the source file by hashing both, independently of the hash
    // the spooler reported.
    shash::Any hash(shash::kSha1);
    ASSERT_TRUE(shash::HashFile(decompressed_path, &hash));
    shash::Any expected(shash::kSha1);
    ASSERT_TRUE(shash::HashFile(r.local_path, &expected));
    EXPECT_EQ(expected, hash);
    if (r.local_path == file) {
      seen_file = true;
      EXPECT_EQ(shash::kSuffixNone, r.content_hash.suffix);
    }
    if (r.local_path == catalog) {
      seen_catalog = true;
      EXPECT_EQ(shash::kSuffixCatalog, r.content_hash.suffix);
      EXPECT_EQ('C', object[object.size() - 1]);
    }
  }
  EXPECT_TRUE(seen_file && seen_catalog && seen_manifest);
  EXPECT_TRUE(FileExists(dest_dir_ + "/.kelvopublished"));
  EXPECT_EQ(0u, spooler->GetNumberOfErrors());
}


TEST_F(T_Spooler, ChunkingRefusedGivesNoChunkList) {
  std::string big;
  Prng prng;
  prng.InitSeed(7);
  // 3 MiB is 3145728 bytes, above the maximum chunk size of 2048000, so the file can't fit into
  // one chunk. The fixed seed makes the content repeatable.
  for (unsigned i = 0; i < 3 * 1024 * 1024; ++i)
    big.push_back(static_cast<char>(prng.Next(256)));
  const std::string path = WriteFile("big", big);
  UniquePtr<Spooler> spooler(NewSpooler());
  ASSERT_TRUE(spooler.IsValid());
  // The second argument says whether this file may be chunked; the same file is sent once with
  // each setting.
  spooler->Process(new FileIngestionSource(path), false);
  spooler->Process(new FileIngestionSource(path), true);
  spooler->WaitForUpload();
  std::vector<SpoolerResult> results = recorder_.Get();
  ASSERT_EQ(2u, results.size());
  // Both results name the same local path, so the test counts chunked results instead of telling
  // the two apart.
  unsigned chunked = 0;
  for (unsigned i = 0; i < results.size(); ++i)
    chunked += results[i].IsChunked() ? 1 : 0;
  EXPECT_EQ(1u, chunked);
}


TEST_F(T_Spooler, DestructionDeliversEverything) {
  const unsigned kNumFiles = 500;
  std::vector<std::string> paths;
  for (unsigned i = 0; i < kNumFiles; ++i)
    paths.push_back(WriteFile("f" + StringifyInt(i), "content " +
                                                         StringifyInt(i)));
  {
    // The spooler lives only in this block, so its destructor has finished before the recorder is
    // read.
    UniquePtr<Spooler> spooler(NewSpooler());
    ASSERT_TRUE(spooler.IsValid());
    for (unsigned i = 0; i < kNumFiles; ++i)
      spooler->Process(new FileIngestionSource(paths[i]));
    // no WaitForUpload: the destructor must finish the work
  }
  std::vector<SpoolerResult> results = recorder_.Get();
  ASSERT_EQ(kNumFiles, results.size());
  for (unsigned i = 0; i < results.size(); ++i) {
    EXPECT_EQ(0, results[i].return_code);
    EXPECT_TRUE(FileExists(dest_dir_ + "/data/" +
                           results[i].content_hash.MakePath()));
  }
}


TEST_F(T_Spooler, PipelineMemoryVariable) {
  const char *old_value = getenv("_KELVO_SERVER_PIPELINE_MB");
  // Copied at once, because the setenv calls below may invalidate the pointer from getenv. From
  // then on old_value is only compared with NULL.
  const std::string saved = old_value ? old_value : "";
  // Zero, text and a negative number are unusable limits, yet the watermarks must still satisfy 0
  // < low < high.
  const char *values[] = {"0", "abc", "-5", "64"};
  for (unsigned i = 0; i < sizeof(values) / sizeof(values[0]); ++i) {
    SCOPED_TRACE(values[i]);
    setenv("_KELVO_SERVER_PIPELINE_MB", values[i], 1);
    uint64_t low = 0, high = 0;
    IngestionPipeline::GetWatermarks(&low, &high);
    EXPECT_GT(low, 0u);
    EXPECT_GT(high, low);
    if (std::string(values[i]) == "64") {
      // 64 MiB is 67108864 bytes. The low mark is two thirds of that, rounded down to 44739242.
      EXPECT_EQ(64u * 1024 * 1024, high);
      EXPECT_EQ(44739242u, low);
    }
  }

  // Runs a real upload under the zero setting, to show that the pipeline still completes and does
  // not stall on an empty memory budget.
  setenv("_KELVO_SERVER_PIPELINE_MB", "0", 1);
  {
    UniquePtr<Spooler> spooler(NewSpooler());
    ASSERT_TRUE(spooler.IsValid());
    spooler->Process(new FileIngestionSource(WriteFile("a", "abc")));
    spooler->WaitForUpload();
  }
  if (old_value == NULL)
    unsetenv("_KELVO_SERVER_PIPELINE_MB");
  else
    setenv("_KELVO_SERVER_PIPELINE_MB", saved.c_str(), 1);
  // Fatal on purpose, since the next line indexes the first result.
  ASSERT_EQ(1u, recorder_.Get().size());
  EXPECT_EQ(0, recorder_.Get()[0].return_code);
}


// Construct reports an unhandled driver by returning NULL. The second part deletes a spooler that
// NewSpooler has already created and connected but that has no work queued.
TEST_F(T_Spooler, ConstructionFailures) {
  // No facility handles the mock driver unless a test registers one
  EXPECT_TRUE(Spooler::Construct(SpoolerDefinition(
                  "mock," + tmp_dir_ + "," + dest_dir_, shash::kSha1)) == NULL);
  // Destruction right after construction does not wait for anything
  delete NewSpooler();
}

}  // namespace upload
