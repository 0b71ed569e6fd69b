// Storing many small objects into a local s3rver, compared with Debian's
// awscli in the same run: ours as stream commits through the S3 facility
// (16 connections, V4, path-style bucket, no HEAD before the PUT), the peer
// as "aws s3 cp --recursive" with 16 concurrent requests, start-up included.
// Alternating rounds, best of two, each into its own prefix. Also prints
// ours with the HEAD before every PUT. Goal: ours at least the peer's rate;
// exits 1 when missed.
//   bench_s3_upload [number of objects (2000)]

#include <stdlib.h>
#include <sys/time.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/network/s3fanout.h"
#include "kelvo/prng.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/common/s3fanout_fixtures.h"

namespace {

const unsigned kObjectSize = 4096;
const unsigned kRounds = 2;

double Now() {
  struct timeval tv;
  gettimeofday(&tv, NULL);
  return tv.tv_sec + tv.tv_usec / 1e6;
}

// Objects per second, or a negative value on failure.
double RunOurs(const std::string &scratch, const S3rver &server,
               const std::string &prefix, bool peek,
               const std::vector<std::string> &objects) {
  const std::string key_file = scratch + "/s3-" + prefix + ".conf";
  const std::string content =
      "KELVO_S3_HOST=127.0.0.1\n"
      "KELVO_S3_PORT=" + StringifyInt(server.port()) + "\n"
      "KELVO_S3_ACCESS_KEY=" + S3rver::kAccessKey + "\n"
      "KELVO_S3_SECRET_KEY=" + S3rver::kSecretKey + "\n"
      "KELVO_S3_BUCKET=benchbucket\n"
      "KELVO_S3_DNS_BUCKETS=false\n"
      "KELVO_S3_REGION=us-east-1\n"
      "KELVO_S3_MAX_NUMBER_OF_PARALLEL_CONNECTIONS=16\n"
      "KELVO_S3_PEEK_BEFORE_PUT=" + std::string(peek ? "on" : "off") + "\n";
  if (!SafeWriteToFile(content, key_file, 0600)) return -1;
  upload::AbstractUploader *uploader =
      upload::AbstractUploader::Construct(upload::SpoolerDefinition(
          "S3," + scratch + "/tmp," + prefix + "@" + key_file, shash::kSha1));
  if (uploader == NULL) return -1;

  const double start = Now();
  for (unsigned i = 0; i < objects.size(); ++i) {
    upload::UploadStreamHandle *handle = uploader->InitStreamedUpload(NULL);
    uploader->ScheduleUpload(handle, upload::AbstractUploader::UploadBuffer(
                                         objects[i].size(), objects[i].data()));
    shash::Any hash(shash::kSha1);
    shash::HashString(objects[i], &hash);
    uploader->ScheduleCommit(handle, hash);
  }
  uploader->WaitForUpload();
  const double elapsed = Now() - start;
  const unsigned errors = uploader->GetNumberOfErrors();
  uploader->TearDown();
  delete uploader;
  if (errors > 0) {
    fprintf(stderr, "ours: %u failed uploads\n", errors);
    return -1;
  }
  return objects.size() / elapsed;
}

double RunPeer(const std::string &scratch, const S3rver &server,
               const std::string &prefix, unsigned num_objects) {
  const std::string command =
      "AWS_CONFIG_FILE=" + scratch + "/aws.conf"
      " AWS_SHARED_CREDENTIALS_FILE=/dev/null"
      " AWS_ACCESS_KEY_ID=" + S3rver::kAccessKey +
      " AWS_SECRET_ACCESS_KEY=" + S3rver::kSecretKey +
      " AWS_DEFAULT_REGION=us-east-1"
      " /usr/bin/aws s3 cp --recursive --quiet --only-show-errors"
      " --endpoint-url http://" + server.host_port() + " " + scratch +
      "/objects s3://benchbucket/" + prefix + "/ > " + scratch +
      "/aws.log 2>&1";
  const double start = Now();
  const int rc = system(command.c_str());
  const double elapsed = Now() - start;
  if (rc != 0) {
    fprintf(stderr, "awscli failed (%d), see %s/aws.log\n", rc,
            scratch.c_str());
    return -1;
  }
  return num_objects / elapsed;
}

}  // anonymous namespace

int main(int argc, char **argv) {
  const unsigned num_objects = (argc > 1) ? String2Uint64(argv[1]) : 2000;
  if (!FileExists("/usr/bin/aws")) {
    fprintf(stderr, "awscli is not installed (scripts/setup installs it)\n");
    return 1;
  }
  const std::string scratch = CreateTempDir("/tmp/kelvo_bench_s3");
  if (scratch.empty() || !MkdirDeep(scratch + "/tmp", 0700) ||
      !MkdirDeep(scratch + "/objects", 0700)) {
    fprintf(stderr, "cannot create the scratch directory\n");
    return 1;
  }
  SafeWriteToFile(
      "[default]\ns3 =\n  max_concurrent_requests = 16\n"
      "  addressing_style = path\n",
      scratch + "/aws.conf", 0600);

  std::vector<std::string> objects;
  Prng prng;
  prng.InitSeed(42);
  for (unsigned i = 0; i < num_objects; ++i) {
    std::string object(kObjectSize, '\0');
    for (unsigned j = 0; j < kObjectSize; ++j)
      object[j] = static_cast<char>(prng.Next(256));
    objects.push_back(object);
    SafeWriteToFile(object, scratch + "/objects/" + StringifyInt(i), 0600);
  }

  S3rver server;
  std::string error;
  if (!server.Start(scratch + "/data", &error)) {
    fprintf(stderr, "s3rver: %s\n", error.c_str());
    return 1;
  }
  if (!CreateS3rverBucket(server, "benchbucket")) {
    fprintf(stderr, "cannot create the bucket\n");
    return 1;
  }

  double best_ours = 0, best_peer = 0;
  for (unsigned r = 0; r < kRounds; ++r) {
    const double ours = RunOurs(scratch, server, "ours" + StringifyInt(r),
                                false, objects);
    const double peer =
        RunPeer(scratch, server, "peer" + StringifyInt(r), num_objects);
    if (ours < 0 || peer < 0) return 1;
    printf("round %u: ours %.0f objects/s, awscli %.0f objects/s\n", r, ours,
           peer);
    if (ours > best_ours) best_ours = ours;
    if (peer > best_peer) best_peer = peer;
  }
  const double peek = RunOurs(scratch, server, "peek", true, objects);

  server.Stop();
  RemoveTree(scratch);

  const double ratio = best_ours / best_peer;
  printf("%u objects of %u bytes: ours %.0f objects/s, awscli %.0f "
         "objects/s, ratio %.2f (goal >= 1.0); ours with HEAD before PUT "
         "%.0f objects/s\n",
         num_objects, kObjectSize, best_ours, best_peer, ratio, peek);
  return (ratio >= 1.0) ? 0 : 1;
}
