#include <gtest/gtest.h>

#include <string>

#include "kelvo/upload_spooler_definition.h"

namespace upload {

TEST(T_Spooler, DefinitionStrings) {
  struct Row {
    const char *definition;
    bool valid;
    SpoolerDefinition::DriverType driver;
    const char *temporary_path;
    const char *configuration;
  };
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
    if (!rows[i].valid) continue;
    EXPECT_EQ(rows[i].temporary_path, sd.temporary_path);
    EXPECT_EQ(rows[i].configuration, sd.spooler_configuration);
    EXPECT_EQ(std::string(rows[i].definition).substr(
                  0, std::string(rows[i].definition).find(',')),
              SpoolerDefinition::kDriverNames[sd.driver_type]);
    EXPECT_EQ(512u, sd.number_of_concurrent_uploads);
    EXPECT_EQ(1u, sd.num_upload_tasks);
  }
  EXPECT_STREQ("unknown",
               SpoolerDefinition::kDriverNames[SpoolerDefinition::Unknown]);
}

TEST(T_Spooler, DefinitionChunkSizes) {
  const std::string definition = "local,/tmp/spool,/srv/repo";
  const uint64_t kMiB = 1024 * 1024;
  struct Row {
    bool chunking;
    uint64_t min, avg, max;
    bool valid;
  };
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

TEST(T_Spooler, DefinitionDefaultCompression) {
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

}  // namespace upload
