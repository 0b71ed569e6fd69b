// Storing many small objects into a local s3rver, compared with Debian's
// awscli in the same run. Both read the same files from disk: ours as stream
// commits through the S3 facility (16 connections, V4, path-style bucket,
// and the uploader's default of a HEAD before every PUT), the peer as
// "aws s3 cp --recursive" with 16 concurrent requests. Start-up (our
// uploader's construction, awscli's process start) is inside both timers; a
// second row takes it out of both (awscli's measured as a copy of an empty
// folder). A third row runs ours with KELVO_S3_PEEK_BEFORE_PUT=off. The runs
// take turns in every round, in an order that rotates; best of three, each
// into its own prefix; every object that landed is compared with its file.
// Goal: ours, as configured by default, at least the peer's rate with
// start-up included; exits 1 when missed, 2 when the benchmark could not run.
//   bench_s3_upload [number of objects (2000)]

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_util.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/network/s3fanout.h"
#include "kelvo/prng.h"
#include "kelvo/upload_facility.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/string.h"
#include "test/common/s3fanout_fixtures.h"

using bench::Now;

namespace {

const unsigned kObjectSize = 4096;
const unsigned kRounds = 3;

// Seconds of one run and of its start-up part (until the first byte could
// be sent), or negative on failure.
struct RunTime {
  RunTime() : total(-1), startup(0) {}
  double total;
  double startup;
};

// Where s3rver keeps the object of key in the bucket below data_dir.
std::string StoredPath(const std::string &data_dir, const std::string &key) {
  const size_t slash = key.rfind('/');
  return data_dir + "/benchbucket/" + key.substr(0, slash + 1) +
         key.substr(slash + 1) + "._S3rver_object";
}

// Number of objects whose stored bytes differ from what was sent.
unsigned CountMissing(const std::string &data_dir,
                      const std::vector<std::string> &keys,
                      const std::vector<std::string> &objects) {
  unsigned missing = 0;
  for (unsigned i = 0; i < keys.size(); ++i) {
    const int fd = open(StoredPath(data_dir, keys[i]).c_str(), O_RDONLY);
    std::string stored;
    if ((fd < 0) || !SafeReadToString(fd, &stored) || (stored != objects[i]))
      ++missing;
    if (fd >= 0) close(fd);
  }
  return missing;
}

// Ours: the uploader is constructed, reads the files from disk and streams
// them, all inside the timer, as awscli starts and reads them. peek is the
// value of KELVO_S3_PEEK_BEFORE_PUT, or NULL to leave it to the default.
RunTime RunOurs(const std::string &scratch, const S3rver &server,
                const std::string &prefix, const char *peek,
                unsigned num_objects, std::vector<std::string> *keys) {
  RunTime result;
  const std::string key_file = scratch + "/s3-" + prefix + ".conf";
  const std::string content =
      "KELVO_S3_HOST=127.0.0.1\n"
      "KELVO_S3_PORT=" + StringifyInt(server.port()) + "\n"
      "KELVO_S3_ACCESS_KEY=" + S3rver::kAccessKey + "\n"
      "KELVO_S3_SECRET_KEY=" + S3rver::kSecretKey + "\n"
      "KELVO_S3_BUCKET=benchbucket\n"
      "KELVO_S3_DNS_BUCKETS=false\n"
      "KELVO_S3_REGION=us-east-1\n"
      "KELVO_S3_MAX_NUMBER_OF_PARALLEL_CONNECTIONS=16\n" +
      ((peek == NULL) ? std::string()
                      : "KELVO_S3_PEEK_BEFORE_PUT=" + std::string(peek) + "\n");
  if (!SafeWriteToFile(content, key_file, 0600)) return result;

  // The buffers belong to us until the upload has finished.
  std::vector<std::string> contents(num_objects);
  const double start = Now();
  upload::AbstractUploader *uploader =
      upload::AbstractUploader::Construct(upload::SpoolerDefinition(
          "S3," + scratch + "/tmp," + prefix + "@" + key_file, shash::kSha1));
  if (uploader == NULL) return result;
  result.startup = Now() - start;
  bool read_all = true;
  keys->clear();
  for (unsigned i = 0; i < num_objects; ++i) {
    const int fd =
        open((scratch + "/objects/" + StringifyInt(i)).c_str(), O_RDONLY);
    if ((fd < 0) || !SafeReadToString(fd, &contents[i])) read_all = false;
    if (fd >= 0) close(fd);
    if (!read_all) break;
    upload::UploadStreamHandle *handle = uploader->InitStreamedUpload(NULL);
    uploader->ScheduleUpload(handle, upload::AbstractUploader::UploadBuffer(
                                         contents[i].size(), contents[i].data()));
    shash::Any hash(shash::kSha1);
    shash::HashString(contents[i], &hash);
    uploader->ScheduleCommit(handle, hash);
    keys->push_back(prefix + "/data/" + hash.MakePath());
  }
  uploader->WaitForUpload();
  const unsigned errors = uploader->GetNumberOfErrors();
  uploader->TearDown();
  delete uploader;
  const double elapsed = Now() - start;
  if (!read_all || (errors > 0)) {
    fprintf(stderr, "ours: %u failed uploads%s\n", errors,
            read_all ? "" : ", unreadable objects");
    return result;
  }
  result.total = elapsed;
  return result;
}

// "aws s3 cp --recursive" of the folder below scratch, start-up included;
// seconds or negative.
double RunPeer(const std::string &scratch, const S3rver &server,
               const std::string &folder, const std::string &prefix) {
  const std::string command =
      "AWS_CONFIG_FILE=" + scratch + "/aws.conf"
      " AWS_SHARED_CREDENTIALS_FILE=/dev/null"
      " AWS_ACCESS_KEY_ID=" + S3rver::kAccessKey +
      " AWS_SECRET_ACCESS_KEY=" + S3rver::kSecretKey +
      " AWS_DEFAULT_REGION=us-east-1"
      " exec /usr/bin/aws s3 cp --recursive --quiet --only-show-errors"
      " --endpoint-url http://" + server.host_port() + " " + scratch + "/" +
      folder + " s3://benchbucket/" + prefix + "/ > " + scratch +
      "/aws.log 2>&1";
  const double start = Now();
  const int rc = system(command.c_str());
  const double elapsed = Now() - start;
  if (rc != 0) {
    fprintf(stderr, "awscli failed (%d), see %s/aws.log\n", rc,
            scratch.c_str());
    return -1;
  }
  return elapsed;
}

}  // anonymous namespace

int main(int argc, char **argv) {
  const unsigned num_objects = (argc > 1) ? String2Uint64(argv[1]) : 2000;
  if (!FileExists("/usr/bin/aws")) {
    fprintf(stderr, "awscli is not installed (scripts/setup installs it)\n");
    return 2;
  }
  bench::PrintLoad("at start");
  const std::string scratch = CreateTempDir(bench::ScratchRoot("s3"));
  if (scratch.empty() || !MkdirDeep(scratch + "/tmp", 0700) ||
      !MkdirDeep(scratch + "/objects", 0700) ||
      !MkdirDeep(scratch + "/empty", 0700)) {
    fprintf(stderr, "cannot create the scratch directory\n");
    return 2;
  }
  SafeWriteToFile(
      "[default]\ns3 =\n  max_concurrent_requests = 16\n"
      "  addressing_style = path\n",
      scratch + "/aws.conf", 0600);

  std::vector<std::string> objects;
  std::vector<std::string> peer_names;
  Prng prng;
  prng.InitSeed(42);
  for (unsigned i = 0; i < num_objects; ++i) {
    std::string object(kObjectSize, '\0');
    for (unsigned j = 0; j < kObjectSize; ++j)
      object[j] = static_cast<char>(prng.Next(256));
    objects.push_back(object);
    peer_names.push_back(StringifyInt(i));
    SafeWriteToFile(object, scratch + "/objects/" + StringifyInt(i), 0600);
  }

  S3rver server;
  std::string error;
  const std::string data_dir = scratch + "/data";
  if (!server.Start(data_dir, &error)) {
    fprintf(stderr, "s3rver: %s\n", error.c_str());
    RemoveTree(scratch);
    return 2;
  }
  if (!CreateS3rverBucket(server, "benchbucket")) {
    fprintf(stderr, "cannot create the bucket\n");
    RemoveTree(scratch);
    return 2;
  }

  // Our two configurations and the peer take turns, the first of a round
  // rotating; each run writes into its own prefix and what landed there is
  // compared with the files afterwards.
  enum { kOursDefault, kPeer, kOursNoPeek, kNumRuns };
  const char *const kPeek[kNumRuns] = {NULL, NULL, "off"};
  const char *const kNames[kNumRuns] = {"ours", "peer", "nopeek"};
  double best[kNumRuns] = {1e9, 1e9, 1e9};
  double best_ours_startup = 1e9, best_peer_startup = 1e9;
  bool failed = false;
  for (unsigned r = 0; r < kRounds && !failed; ++r) {
    double seconds[kNumRuns] = {-1, -1, -1};
    for (unsigned turn = 0; turn < kNumRuns; ++turn) {
      const unsigned which = (r + turn) % kNumRuns;
      const std::string prefix = kNames[which] + StringifyInt(r);
      std::vector<std::string> keys;
      if (which == kPeer) {
        seconds[which] = RunPeer(scratch, server, "objects", prefix);
        for (unsigned i = 0; i < num_objects; ++i)
          keys.push_back(prefix + "/" + peer_names[i]);
      } else {
        const RunTime t = RunOurs(scratch, server, prefix, kPeek[which],
                                  num_objects, &keys);
        seconds[which] = t.total;
        if ((t.total > 0) && (which == kOursDefault))
          best_ours_startup = std::min(best_ours_startup, t.startup);
      }
      if (seconds[which] > 0) {
        const unsigned missing = CountMissing(data_dir, keys, objects);
        if (missing > 0) {
          fprintf(stderr, "%s: %u objects missing or wrong\n", kNames[which],
                  missing);
          seconds[which] = -1;
        }
      }
    }
    // awscli's start-up and listing alone: a copy of an empty folder.
    const double startup =
        RunPeer(scratch, server, "empty", "empty" + StringifyInt(r));
    if ((seconds[kOursDefault] < 0) || (seconds[kPeer] < 0) ||
        (seconds[kOursNoPeek] < 0) || (startup < 0)) {
      failed = true;
      break;
    }
    printf("round %u: ours %.2f s, ours without HEAD %.2f s, awscli %.2f s "
           "(its start-up alone %.2f s)\n",
           r, seconds[kOursDefault], seconds[kOursNoPeek], seconds[kPeer],
           startup);
    for (unsigned i = 0; i < kNumRuns; ++i)
      best[i] = std::min(best[i], seconds[i]);
    best_peer_startup = std::min(best_peer_startup, startup);
  }

  server.Stop();
  RemoveTree(scratch);
  if (failed) return 2;

  bool ok = true;
  printf("%u objects of %u bytes, read from disk by both; best of %u:\n",
         num_objects, kObjectSize, kRounds);
  bench::Report("start-up included", num_objects / best[kOursDefault],
                num_objects / best[kPeer], "obj/s", 1.0, &ok);
  bench::Report("start-up excluded (no goal)",
                num_objects / (best[kOursDefault] - best_ours_startup),
                num_objects / (best[kPeer] - best_peer_startup), "obj/s", 0,
                &ok);
  bench::Report("peek off, start-up incl. (no goal)",
                num_objects / best[kOursNoPeek], num_objects / best[kPeer],
                "obj/s", 0, &ok);
  bench::PrintLoad("at end");
  return ok ? 0 : 1;
}
