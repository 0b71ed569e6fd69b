/*
 * Compares the signing code for AWS V2, AWS V4 and Azure with precomputed reference values. The
 * managers here are never started: tests call the header builders directly with a fixed time, so a
 * signature depends on nothing but the configuration, the job and that time. Expected headers are
 * built as a list and compared whole, which also fixes their number and order. The constants below
 * must stay in step with the included vectors, because a change to a signed input changes the
 * signature.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kelvo/network/s3fanout.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/string.h"
#include "test/common/s3fanout_fixtures.h"

namespace s3fanout {

namespace {

// Declared ahead of the include, whose table is read through these two fields.
struct SigningVector {
  const char *name;
  const char *value;
};

#include "test/unittests/s3fanout_signing_vectors.inc"

// The request parameters the vectors were made with
// (make_s3fanout_vectors.py).
const char *kAccessKey = "AKIDKELVOEXAMPLE";
const char *kSecretKey = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYKELVOKEY";
const char *kRegion = "eu-central-1";
const char *kBucket = "testbucket";
const char *kHost = "s3.kelvo.test";
// Contains slashes and a tilde, which the UriEncode rows show unchanged when slashes are not
// encoded.
const char *kKey = "data/ab/cdef0123~x";
const char *kBody = "Hello, World! Uploaded by the fan-out.\n";

// A linear search by name. An unknown name marks the test as failed and yields an empty string, so
// the test goes on to its comparison.
std::string Vector(const std::string &name) {
  for (unsigned i = 0; i < sizeof(kSigningVectors) / sizeof(kSigningVectors[0]);
       ++i) {
    if (name == kSigningVectors[i].name) return kSigningVectors[i].value;
  }
  ADD_FAILURE() << "no signing vector " << name;
  return "";
}

// The reference signer separates the parts of a V4 authorization with
// ", "; on the wire both forms are the same header.
std::string CompactV4(const std::string &authorization) {
  // For example "Credential=a, SignedHeaders=b" becomes "Credential=a,SignedHeaders=b".
  return ReplaceAll(authorization, ", ", ",");
}

std::string HexOf(const std::string &raw) {
  static const char kHex[] = "0123456789abcdef";
  std::string result;
  for (unsigned i = 0; i < raw.size(); ++i) {
    // Unsigned, since a byte such as 0xC3 could be negative as a plain char and c >> 4 would then
    // index before the table. As it is, 0xC3 gives "c3".
    const unsigned char c = raw[i];
    result.push_back(kHex[c >> 4]);
    result.push_back(kHex[c & 0x0F]);
  }
  return result;
}

}  // anonymous namespace

class T_S3FanoutSigning : public ::testing::Test {
 protected:
  static S3FanoutManager::S3Config AwsConfig(AuthzMethods method) {
    S3FanoutManager::S3Config config;
    config.access_key = kAccessKey;
    config.secret_key = kSecretKey;
    config.hostname_port = kHost;
    config.authz_method = method;
    config.region = kRegion;
    config.bucket = kBucket;
    config.dns_buckets = false;
    config.x_amz_acl = "public-read";
    return config;
  }

  // The key is a parameter so that a test can also pass one that does not decode.
  static S3FanoutManager::S3Config AzureConfig(const std::string &key) {
    S3FanoutManager::S3Config config;
    config.access_key = "kelvoaccount";
    config.secret_key = key;
    config.hostname_port = "kelvoaccount.blob.kelvo.test";
    config.authz_method = kAuthzAzure;
    config.bucket = "testcontainer";
    config.dns_buckets = false;
    return config;
  }

  // Counts how often a V4 key was really derived, which the returned key itself cannot show.
  static unsigned SigningKeyComputations(const S3FanoutManager &m) {
    return m.num_signing_key_computations_;
  }
};

TEST_F(T_S3FanoutSigning, UriEncode) {
  struct Row {
    std::string input;
    bool encode_slash;
    std::string expected;
  };
  // Escaping works byte by byte with uppercase digits, so the two bytes C3 A4 become "%C3%A4". The
  // flag matters for slashes: a/b/c stays as it is or becomes "a%2Fb%2Fc".
  const Row rows[] = {
    {"AZaz09-._~", false, "AZaz09-._~"},
    {"a/b/c", false, "a/b/c"},
    {"a/b/c", true, "a%2Fb%2Fc"},
    {"a b", false, "a%20b"},
    {"\xC3\xA4", false, "%C3%A4"},
    {"%+=&?", true, "%25%2B%3D%26%3F"},
    {"", true, ""},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    EXPECT_EQ(rows[i].expected, S3FanoutManager::GetUriEncode(
                                    rows[i].input, rows[i].encode_slash))
        << "row " << i;
  }
}

TEST_F(T_S3FanoutSigning, AwsV2) {
  S3FanoutManager put_manager(AwsConfig(kAuthzAwsV2));
  // No manager takes over this job, so the test owns it.
  UniquePtr<JobInfo> put(MakeS3Job(kKey, kBody, JobInfo::kReqPutCas));
  std::vector<std::string> headers;
  ASSERT_TRUE(put_manager.MkV2Authz(*put, kSigningTimeD1Rfc, &headers));
  std::vector<std::string> expected;
  expected.push_back("Authorization: " + Vector("v2_put_acl_authorization"));
  expected.push_back(std::string("Date: ") + kSigningTimeD1Rfc);
  expected.push_back("X-Amz-Acl: public-read");
  expected.push_back("Content-MD5: " + Vector("v2_put_acl_content_md5"));
  expected.push_back("Content-Type: application/octet-stream");
  EXPECT_EQ(expected, headers);

  // The body was hashed in place: an upload still reads all of it.
  char readback[128];
  // The buffer has room for 128 bytes and the body has 39, so the count also shows that nothing
  // follows the body.
  EXPECT_EQ(static_cast<int64_t>(strlen(kBody)),
            put->origin->Read(readback, sizeof(readback)));
  EXPECT_EQ(std::string(kBody), std::string(readback, strlen(kBody)));

  S3FanoutManager::S3Config no_acl = AwsConfig(kAuthzAwsV2);
  no_acl.x_amz_acl = "";
  S3FanoutManager head_manager(no_acl);
  UniquePtr<JobInfo> head(MakeS3Job(kKey, "", JobInfo::kReqHeadOnly));
  // Emptied so that the comparison sees nothing but the headers of the second call.
  headers.clear();
  ASSERT_TRUE(head_manager.MkV2Authz(*head, kSigningTimeD1Rfc, &headers));
  expected.clear();
  expected.push_back("Authorization: " + Vector("v2_head_authorization"));
  expected.push_back(std::string("Date: ") + kSigningTimeD1Rfc);
  // An empty ACL still yields a header line without a value. The HEAD job has neither a
  // Content-MD5 nor a Content-Type line.
  expected.push_back("X-Amz-Acl: ");
  EXPECT_EQ(expected, headers);
}

TEST_F(T_S3FanoutSigning, AwsV4) {
  // The vector field is a name stem: "_content_sha256" and "_authorization" are appended to look
  // up the two expected values.
  struct Row {
    std::string vector;
    std::string hostname_port;
    std::string protocol;
    bool dns_buckets;
    std::string acl;
    JobInfo::RequestType request;
    std::string timestamp;
    std::string content_type;
  };
  const Row rows[] = {
    // A port other than 80 and 443 is part of the signed host.
    {"v4_put_port9000", std::string(kHost) + ":9000", "http", false,
     "public-read", JobInfo::kReqPutCas, kSigningTimeD1Iso,
     "application/octet-stream"},
    // The HTTPS port is not, and a HEAD signs the hash of nothing.
    {"v4_head_port443", std::string(kHost) + ":443", "https", false,
     "public-read", JobInfo::kReqHeadOnly, kSigningTimeD1Iso, ""},
    // No ACL: neither a signed header nor a canonical line; the bucket
    // is in the host name, not in the path.
    {"v4_put_noacl", kHost, "http", true, "", JobInfo::kReqPutHtml,
     kSigningTimeD2Iso, "text/html"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    const Row &row = rows[i];
    S3FanoutManager::S3Config config = AwsConfig(kAuthzAwsV4);
    config.hostname_port = row.hostname_port;
    config.protocol = row.protocol;
    config.dns_buckets = row.dns_buckets;
    config.x_amz_acl = row.acl;
    S3FanoutManager manager(config);
    UniquePtr<JobInfo> job(MakeS3Job(
        kKey, (row.request == JobInfo::kReqHeadOnly) ? "" : kBody,
        row.request));

    std::vector<std::string> headers;
    ASSERT_TRUE(manager.MkV4Authz(*job, row.timestamp, &headers));
    std::vector<std::string> expected;
    // Without a content type the whole line is missing, unlike the ACL line below, which stays
    // with an empty value.
    if (!row.content_type.empty())
      expected.push_back("Content-Type: " + row.content_type);
    expected.push_back("X-Amz-Acl: " + row.acl);
    expected.push_back("X-Amz-Content-Sha256: " +
                       Vector(row.vector + "_content_sha256"));
    expected.push_back("X-Amz-Date: " + row.timestamp);
    // The reference value is compacted before the comparison; the manager writes its parts without
    // the blank.
    expected.push_back("Authorization: " +
                       CompactV4(Vector(row.vector + "_authorization")));
    EXPECT_EQ(expected, headers) << row.vector;
  }
}

TEST_F(T_S3FanoutSigning, AwsV4SigningKeyAcrossDates) {
  S3FanoutManager manager(AwsConfig(kAuthzAwsV4));
  // The first eight characters of the timestamp are the date, the part of the time that a V4 key
  // is derived from.
  const std::string d1 = std::string(kSigningTimeD1Iso).substr(0, 8);
  const std::string d2 = std::string(kSigningTimeD2Iso).substr(0, 8);

  EXPECT_EQ(Vector("v4_signing_key_d1"), HexOf(manager.GetAwsV4SigningKey(d1)));
  EXPECT_EQ(Vector("v4_signing_key_d1"), HexOf(manager.GetAwsV4SigningKey(d1)));
  // Two calls, one derivation: the second call for the same date was served from the cache.
  EXPECT_EQ(1u, SigningKeyComputations(manager));
  EXPECT_EQ(Vector("v4_signing_key_d2"), HexOf(manager.GetAwsV4SigningKey(d2)));
  // Back to the first date: the one cached key is that of the second.
  EXPECT_EQ(Vector("v4_signing_key_d1"), HexOf(manager.GetAwsV4SigningKey(d1)));
  // The derivations were d1, d2 and d1 again, which makes three; the repeated d1 call at the start
  // added none.
  EXPECT_EQ(3u, SigningKeyComputations(manager));

  // Two requests on one date share the key.
  UniquePtr<JobInfo> job(MakeS3Job(kKey, kBody, JobInfo::kReqPutCas));
  std::vector<std::string> headers;
  ASSERT_TRUE(manager.MkV4Authz(*job, kSigningTimeD1Iso, &headers));
  ASSERT_TRUE(manager.MkV4Authz(*job, kSigningTimeD1Iso, &headers));
  // The cached key is still that of d1, so signing twice with a d1 timestamp leaves the count at
  // three.
  EXPECT_EQ(3u, SigningKeyComputations(manager));
}

TEST_F(T_S3FanoutSigning, Azure) {
  S3FanoutManager manager(AzureConfig(kAzureKey));
  struct Row {
    JobInfo::RequestType request;
    std::string body;
    std::string vector;
  };
  // Neither row expects a content type or checksum line; both expect the same four headers in the
  // same order, the blob type even for a HEAD.
  const Row rows[] = {
    {JobInfo::kReqPutCas, "abcde", "azure_put_authorization"},
    {JobInfo::kReqHeadOnly, "", "azure_head_authorization"},
  };
  for (unsigned i = 0; i < sizeof(rows) / sizeof(rows[0]); ++i) {
    UniquePtr<JobInfo> job(MakeS3Job(kKey, rows[i].body, rows[i].request));
    std::vector<std::string> headers;
    ASSERT_TRUE(manager.MkAzureAuthz(*job, kSigningTimeD1Rfc, &headers));
    std::vector<std::string> expected;
    expected.push_back(std::string("x-ms-date: ") + kSigningTimeD1Rfc);
    expected.push_back("x-ms-version: 2011-08-18");
    expected.push_back("Authorization: " + Vector(rows[i].vector));
    expected.push_back("x-ms-blob-type: BlockBlob");
    EXPECT_EQ(expected, headers) << rows[i].vector;
  }

  // An asterisk is not a base64 character, so no key can be decoded from this.
  S3FanoutManager bad_key(AzureConfig("not*base64"));
  UniquePtr<JobInfo> job(MakeS3Job(kKey, "abcde", JobInfo::kReqPutCas));
  std::vector<std::string> headers;
  // Failure is reported by the return value; what the header list holds then is not checked.
  EXPECT_FALSE(bad_key.MkAzureAuthz(*job, kSigningTimeD1Rfc, &headers));
}

}  // namespace s3fanout
