/*
 * Checks how a Manifest and the smaller Breadcrumb are written as text and read back. A manifest
 * is a list of lines, each a one-letter key followed by its value, and reading stops at a line of
 * two dashes; a breadcrumb packs hash, timestamp and revision into one string. The tests compare
 * exported text byte for byte, load it again, and feed the parsers incomplete or malformed input.
 * Files go to a directory that the fixture creates for each test and removes afterwards.
 */
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>

#include <string>

#include "kelvo/crypto/hash.h"
#include "kelvo/manifest.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace manifest {

class T_Manifest : public ::testing::Test {
 protected:
  virtual void SetUp() {
    tmp_path_ = CreateTempDir("./kelvo_ut_manifest");
    EXPECT_NE("", tmp_path_);
  }

  virtual void TearDown() {
    // The path is empty when SetUp could not create the directory; there is nothing to remove
    // then.
    if (tmp_path_ != "") RemoveTree(tmp_path_);
  }

  std::string tmp_path_;
};

namespace {

const char kCatalogHex[] = "0123456789abcdef0123456789abcdef01234567";
// The root path hash that a manifest built with an empty root path exports.
const char kEmptyPathMd5[] = "d41d8cd98f00b204e9800998ecf8427e";

// The caller owns the result and wraps it in a UniquePtr; a null pointer means the text was
// refused.
Manifest *LoadText(const std::string &text) {
  return Manifest::LoadMem(reinterpret_cast<const unsigned char *>(text.data()),
                           text.length());
}

// The four required lines with a valid value each.
std::string RequiredLines() {
  return std::string("C") + kCatalogHex + "\nR" + kEmptyPathMd5 +
         "\nD3600\nS7\n";
}

}  // anonymous namespace

TEST_F(T_Manifest, Breadcrumb) {
  EXPECT_FALSE(Breadcrumb().IsValid());
  // A breadcrumb is valid only with a non-null hash, a timestamp other than 0 and a revision other
  // than kInvalidRevision. With the random hash below, the checks break one of the other two
  // conditions at a time; revision 0 is accepted.
  EXPECT_FALSE(Breadcrumb(shash::Any(shash::kSha1), 0, 0).IsValid());
  EXPECT_FALSE(Breadcrumb(shash::Any(shash::kShake128), 1, 0).IsValid());

  shash::Any rnd_hash(shash::kRmd160);
  rnd_hash.Randomize();
  EXPECT_FALSE(Breadcrumb(rnd_hash, 0, 0).IsValid());
  EXPECT_FALSE(
      Breadcrumb(rnd_hash, 1, Breadcrumb::kInvalidRevision).IsValid());
  EXPECT_TRUE(Breadcrumb(rnd_hash, 1, 0).IsValid());

  // The text is a hash, T and a timestamp, then optionally R and a revision. The first seven rows
  // have no complete hash, and the last has a timestamp of 0.
  const struct {
    const char *text;
    bool valid;
  } cases[] = {
    {"", false},
    {"0", false},
    {"T", false},
    {"TTT", false},
    {"T0", false},
    {"T1", false},
    {"0T", false},
    {"0000000000000000000000000000000000000001T1", true},
    {"0000000000000000000000000000000000000001T1R10", true},
    {"0000000000000000000000000000000000000001T0", false},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    EXPECT_EQ(cases[i].valid, Breadcrumb(cases[i].text).IsValid())
        << "'" << cases[i].text << "'";
  }

  const Breadcrumb parsed("0000000000000000000000000000000000000001T1R10");
  EXPECT_EQ(shash::kSha1, parsed.catalog_hash.algorithm);
  // The suffix is not part of the text; parsing sets it, and ToString leaves it out again.
  EXPECT_EQ(shash::kSuffixCatalog, parsed.catalog_hash.suffix);
  EXPECT_EQ(1u, parsed.timestamp);
  EXPECT_EQ(10u, parsed.revision);
  EXPECT_EQ("0000000000000000000000000000000000000001T1R10", parsed.ToString());
  // Without an "R" piece the revision is 0, not the invalid one
  EXPECT_EQ(0u, Breadcrumb("0000000000000000000000000000000000000001T5")
                    .revision);
}

TEST_F(T_Manifest, ReadBreadcrumb) {
  EXPECT_FALSE(Manifest::ReadBreadcrumb("test", tmp_path_).IsValid());

  shash::Any rnd_hash(shash::kRmd160);
  rnd_hash.Randomize();
  // The stream stays open while ReadBreadcrumb reads the same path on its own. Each fflush makes
  // the text grow in the file: empty, hash, hash and T, and only with 42 a valid breadcrumb.
  // Without the flush the bytes could still sit in the stdio buffer.
  FILE *f = fopen((tmp_path_ + "/kelvochecksum.test").c_str(), "w");
  ASSERT_TRUE(f != NULL);
  EXPECT_FALSE(Manifest::ReadBreadcrumb("test", tmp_path_).IsValid());

  const std::string hash_text = rnd_hash.ToString();
  fwrite(hash_text.data(), 1, hash_text.length(), f);
  fflush(f);
  EXPECT_FALSE(Manifest::ReadBreadcrumb("test", tmp_path_).IsValid());
  fwrite("T", 1, 1, f);
  fflush(f);
  EXPECT_FALSE(Manifest::ReadBreadcrumb("test", tmp_path_).IsValid());
  fwrite("42", 2, 1, f);
  fflush(f);

  const Breadcrumb breadcrumb = Manifest::ReadBreadcrumb("test", tmp_path_);
  EXPECT_TRUE(breadcrumb.IsValid());
  EXPECT_EQ(rnd_hash, breadcrumb.catalog_hash);
  EXPECT_EQ(42u, breadcrumb.timestamp);
  fclose(f);
}

TEST_F(T_Manifest, ExportBreadcrumb) {
  shash::Any catalog_hash(shash::kShake128, shash::kSuffixCatalog);
  catalog_hash.Randomize();
  Manifest m(catalog_hash, 1024, "");
  m.set_repository_name("test.kelvo.example");
  m.set_publish_timestamp(1700000000);
  m.set_revision(13);

  // A trailing slash of the directory makes no difference
  ASSERT_TRUE(m.ExportBreadcrumb(tmp_path_ + "/", 0600));
  const std::string path = tmp_path_ + "/kelvochecksum.test.kelvo.example";
  struct stat info;
  ASSERT_EQ(0, stat(path.c_str(), &info));
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(0600u, info.st_mode & 0777);
  // Nothing but the final file is left in the directory
  std::vector<std::string> names;
  std::vector<mode_t> modes;
  ASSERT_TRUE(ListDirectory(tmp_path_, &names, &modes));
  EXPECT_EQ(1u, names.size());

  const Breadcrumb read =
      Manifest::ReadBreadcrumb("test.kelvo.example", tmp_path_);
  EXPECT_TRUE(read.IsValid());
  EXPECT_EQ(catalog_hash, read.catalog_hash);
  EXPECT_EQ(1700000000u, read.timestamp);
  EXPECT_EQ(13u, read.revision);

  // Another repository has no breadcrumb; an unwritable place fails
  EXPECT_FALSE(Manifest::ReadBreadcrumb("other", tmp_path_).IsValid());
  // Here path is a regular file, so nothing can be created below it, whatever the permissions of
  // the user running the test.
  EXPECT_FALSE(m.ExportBreadcrumb(path, 0600));
}

TEST_F(T_Manifest, ExportString) {
  const shash::Any catalog_hash(shash::kSha1, shash::HexPtr(kCatalogHex),
                                shash::kSuffixCatalog);
  Manifest m(catalog_hash, 0, "");
  // An unset name, a timestamp of 0 and null hashes produce no line, whereas B, D, S, G and A are
  // written even with their defaults, such as a ttl of 240.
  EXPECT_EQ(std::string("C") + kCatalogHex + "\nB0\nR" + kEmptyPathMd5 +
                "\nD240\nS0\nGno\nAno\n",
            m.ExportString());

  m.set_repository_name("test.kelvo.example");
  m.set_publish_timestamp(42);
  EXPECT_EQ(std::string("C") + kCatalogHex + "\nB0\nR" + kEmptyPathMd5 +
                "\nD240\nS0\nGno\nAno\nNtest.kelvo.example\nT42\n",
            m.ExportString());

  // Every key survives a round trip, in the fixed order
  shash::Any micro(shash::kSha1, shash::kSuffixMicroCatalog);
  shash::Any cert(shash::kSha1, shash::kSuffixCertificate);
  shash::Any history(shash::kSha1, shash::kSuffixHistory);
  shash::Any meta(shash::kSha1, shash::kSuffixMetainfo);
  shash::Any reflog(shash::kSha1);
  // Each hash gets its own seed, so a value exported under the wrong key shows up in the
  // comparison.
  micro.Randomize(1);
  cert.Randomize(2);
  history.Randomize(3);
  meta.Randomize(4);
  reflog.Randomize(5);
  // Among the plain values, 99 ends up in line B, 60 in D, 8 in S and 77 in T, and the two flags
  // in G and A.
  Manifest full(catalog_hash, 99, shash::Md5(shash::AsciiPtr("/sub")), 60, 8,
                micro, "test.kelvo.example", cert, history, 77, true, true,
                meta, reflog);
  const std::string text = full.ExportString();
  EXPECT_EQ(std::string("C") + kCatalogHex + "\nB99\nR" +
                shash::Md5(shash::AsciiPtr("/sub")).ToString() +
                "\nD60\nS8\nGyes\nAyes\nL" + micro.ToString() +
                "\nNtest.kelvo.example\nX" + cert.ToString() + "\nH" +
                history.ToString() + "\nT77\nM" + meta.ToString() + "\nY" +
                reflog.ToString() + "\n",
            text);
  UniquePtr<Manifest> loaded(LoadText(text));
  ASSERT_TRUE(loaded.IsValid());
  EXPECT_EQ(text, loaded->ExportString());
  // The text does not carry the suffixes, so loading has to derive each from the key of its line;
  // the Y hash gets none.
  EXPECT_EQ(shash::kSuffixCatalog, loaded->catalog_hash().suffix);
  EXPECT_EQ(shash::kSuffixMicroCatalog, loaded->micro_catalog_hash().suffix);
  EXPECT_EQ(shash::kSuffixCertificate, loaded->certificate().suffix);
  EXPECT_EQ(shash::kSuffixHistory, loaded->history().suffix);
  EXPECT_EQ(shash::kSuffixMetainfo, loaded->meta_info().suffix);
  EXPECT_EQ(shash::kSuffixNone, loaded->reflog_hash().suffix);
  EXPECT_EQ(shash::kSha1, loaded->GetHashAlgorithm());

  // Export writes the same text; an unwritable path fails
  ASSERT_TRUE(full.Export(tmp_path_ + "/manifest"));
  UniquePtr<Manifest> from_file(Manifest::LoadFile(tmp_path_ + "/manifest"));
  ASSERT_TRUE(from_file.IsValid());
  EXPECT_EQ(text, from_file->ExportString());
  EXPECT_FALSE(full.Export(tmp_path_ + "/manifest/below"));
  EXPECT_TRUE(Manifest::LoadFile(tmp_path_ + "/missing") == NULL);
}

// The stamp is now unless the root catalog or the manifest's own earlier
// stamp is later: a clock that went back must not make a new revision look
// older than the one clients hold.
TEST_F(T_Manifest, StampPublication) {
  // More than a day ahead, so the clock does not reach it during the test.
  const uint64_t kFuture = static_cast<uint64_t>(time(NULL)) + 100000;
  const struct {
    uint64_t carried;
    uint64_t not_before;
    uint64_t expected;  // 0: now
  } rows[] = {
      {0, 0, 0},
      {1, 1, 0},
      {0, kFuture, kFuture},
      {kFuture, 0, kFuture},
      {kFuture, kFuture + 5, kFuture + 5},
      {kFuture + 5, kFuture, kFuture + 5},
  };
  const shash::Any catalog_hash(shash::kSha1, shash::HexPtr(kCatalogHex),
                                shash::kSuffixCatalog);
  for (const auto &row : rows) {
    SCOPED_TRACE(StringifyUint(row.carried) + " / " +
                 StringifyUint(row.not_before));
    Manifest m(catalog_hash, 0, "");
    m.set_publish_timestamp(row.carried);
    // The clock may advance during the call, so any value between the two readings counts as now.
    const uint64_t before = static_cast<uint64_t>(time(NULL));
    m.StampPublication(row.not_before);
    const uint64_t after = static_cast<uint64_t>(time(NULL));
    if (row.expected == 0) {
      EXPECT_LE(before, m.publish_timestamp());
      EXPECT_GE(after, m.publish_timestamp());
    } else {
      // With a stamp in the future the larger of the two inputs wins: carried kFuture and
      // not_before kFuture + 5 give kFuture + 5.
      EXPECT_EQ(row.expected, m.publish_timestamp());
    }
  }
}

TEST_F(T_Manifest, Load) {
  const std::string required = RequiredLines();
  const std::string catalog_line = std::string("C") + kCatalogHex + "\n";
  const std::string root_line = std::string("R") + kEmptyPathMd5 + "\n";
  // The rows leave out or damage required lines. A key below the dashes counts as missing, since
  // reading stops there, and upper-case hex digits are refused. Text behind the 32 digits of R is
  // tolerated, so that row loads.
  const struct {
    const char *what;
    std::string text;
    bool loads;
  } cases[] = {
    {"required keys only", required, true},
    {"C missing", root_line + "D3600\nS7\n", false},
    {"R missing", catalog_line + "D3600\nS7\n", false},
    {"D missing", catalog_line + root_line + "S7\n", false},
    {"S missing", catalog_line + root_line + "D3600\n", false},
    {"C not a hash", "Cnot-a-hash\n" + root_line + "D3600\nS7\n", false},
    {"C upper case", "C" + ToUpper(kCatalogHex) + "\n" + root_line +
                         "D3600\nS7\n", false},
    {"C null", "C0000000000000000000000000000000000000000\n" + root_line +
                   "D3600\nS7\n", false},
    {"R too short", catalog_line + "Rd41d8cd98f00\nD3600\nS7\n", false},
    {"R not hex", catalog_line + "Rxyz1d8cd98f00b204e9800998ecf8427e\n"
                                 "D3600\nS7\n", false},
    {"R with trailing text", catalog_line + "R" + kEmptyPathMd5 +
                                 "-junk\nD3600\nS7\n", true},
    {"required key after the signature line",
     catalog_line + root_line + "D3600\n--\nS7\n", false},
    {"empty text", "", false},
  };
  for (unsigned i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    UniquePtr<Manifest> m(LoadText(cases[i].text));
    EXPECT_EQ(cases[i].loads, m.IsValid()) << cases[i].what;
  }

  UniquePtr<Manifest> m(LoadText(required));
  ASSERT_TRUE(m.IsValid());
  EXPECT_EQ(kCatalogHex, m->catalog_hash().ToString());
  EXPECT_EQ(kEmptyPathMd5, m->root_path().ToString());
  EXPECT_EQ(3600u, m->ttl());
  EXPECT_EQ(7u, m->revision());
  // From here on the keys are absent from the text: numbers fall back to 0, the name to an empty
  // string, flags to false and hashes to null.
  EXPECT_EQ(0u, m->catalog_size());
  EXPECT_EQ(0u, m->publish_timestamp());
  EXPECT_EQ("", m->repository_name());
  EXPECT_FALSE(m->garbage_collectable());
  EXPECT_FALSE(m->has_alt_catalog_path());
  EXPECT_TRUE(m->micro_catalog_hash().IsNull());
  EXPECT_TRUE(m->certificate().IsNull());
  EXPECT_TRUE(m->history().IsNull());
  EXPECT_TRUE(m->meta_info().IsNull());
  EXPECT_TRUE(m->reflog_hash().IsNull());

  // The signature trailer is not read; an unparsable optional hash is null
  UniquePtr<Manifest> signed_text(
      LoadText(required + "Xbroken\nGmaybe\n--\n" + kCatalogHex +
               "\nNsigned.after.dash\n"));
  ASSERT_TRUE(signed_text.IsValid());
  // The N line stands below the dashes, so the name stays unset. The G line holds neither yes nor
  // no, and the flag stays false.
  EXPECT_EQ("", signed_text->repository_name());
  EXPECT_TRUE(signed_text->certificate().IsNull());
  EXPECT_FALSE(signed_text->garbage_collectable());
}

TEST_F(T_Manifest, CertificatePath) {
  const shash::Any catalog_hash(shash::kSha1, shash::HexPtr(kCatalogHex),
                                shash::kSuffixCatalog);
  // Uses another algorithm than the catalog hash, which shows that the path takes it from the
  // certificate.
  const shash::Any cert(shash::kRmd160,
                        shash::HexPtr("ab23456789abcdef0123456789abcdef01234567"),
                        shash::kSuffixCertificate);
  Manifest m(catalog_hash, 0, "");
  m.set_certificate(cert);
  // The first two hex digits, ab, name the directory and the others the file, followed by the
  // algorithm and X for the certificate suffix.
  EXPECT_EQ("data/ab/23456789abcdef0123456789abcdef01234567-rmd160X",
            m.MakeCertificatePath());
  // The alternative path is a single name without data/ and without the split after two digits.
  m.set_has_alt_catalog_path(true);
  EXPECT_EQ(".kelvoalt-ab23456789abcdef0123456789abcdef01234567-rmd160X",
            m.MakeCertificatePath());
}

}  // namespace manifest
