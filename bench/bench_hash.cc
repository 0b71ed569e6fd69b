// Throughput of the incremental hashing API against OpenSSL's own EVP
// digests, as one stream of small updates.  Not part of any test run:
//   scripts/bench hash [MiB]

#include <openssl/evp.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kelvo/crypto/hash.h"

namespace {

// CPU time of this thread: on a shared machine, time spent waiting for a
// core is nobody's speed.
double Now() {
  struct timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec * 1e-9;
}

const EVP_MD *EvpOf(const shash::Algorithms algorithm) {
  switch (algorithm) {
    case shash::kMd5: return EVP_md5();
    case shash::kSha1: return EVP_sha1();
    case shash::kRmd160: return EVP_ripemd160();
    case shash::kShake128: return EVP_shake128();
    default: return NULL;
  }
}

// Seconds for one stream of total bytes in pieces of piece bytes.
double TimeOurs(const shash::Algorithms algorithm, const unsigned char *data,
                const size_t piece, const size_t total,
                shash::Any *result) {
  alignas(16) unsigned char buffer[shash::kMaxContextSize];
  shash::ContextPtr context(algorithm, buffer);
  const double start = Now();
  shash::Init(context);
  for (size_t done = 0; done < total; done += piece)
    shash::Update(data, piece, context);
  shash::Final(context, result);
  return Now() - start;
}

double TimeEvp(const shash::Algorithms algorithm, const unsigned char *data,
               const size_t piece, const size_t total, shash::Any *result) {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  unsigned char out[64];
  const double start = Now();
  EVP_DigestInit_ex(ctx, EvpOf(algorithm), NULL);
  for (size_t done = 0; done < total; done += piece)
    EVP_DigestUpdate(ctx, data, piece);
  if (algorithm == shash::kShake128)
    EVP_DigestFinalXOF(ctx, out, 20);
  else
    EVP_DigestFinal_ex(ctx, out, NULL);
  const double elapsed = Now() - start;
  EVP_MD_CTX_free(ctx);
  *result = shash::Any(algorithm, out);
  return elapsed;
}

}  // anonymous namespace

int main(int argc, char **argv) {
  const size_t mib = (argc > 1) ? strtoul(argv[1], NULL, 10) : 512;
  const size_t total = mib << 20;
  const unsigned kRounds = 5;
  std::vector<unsigned char> data(1024);
  for (unsigned i = 0; i < data.size(); ++i) data[i] = (i * 131 + 7) & 0xff;

  const shash::Algorithms algorithms[] = {shash::kMd5, shash::kSha1,
                                          shash::kRmd160, shash::kShake128};
  const char *names[] = {"md5", "sha1", "rmd160", "shake128"};
  const size_t pieces[] = {64, 1024};
  printf("%-9s %6s %12s %12s %7s\n", "algorithm", "piece", "ours MB/s",
         "openssl MB/s", "ratio");
  int status = 0;
  for (unsigned a = 0; a < 4; ++a) {
    for (size_t piece : pieces) {
      // Best of several rounds, alternating, so that a busy neighbour on
      // the machine hurts both sides alike.
      double best_ours = 1e9;
      double best_evp = 1e9;
      shash::Any ours(algorithms[a]);
      shash::Any evp(algorithms[a]);
      for (unsigned r = 0; r < kRounds; ++r) {
        const double t_ours =
            TimeOurs(algorithms[a], data.data(), piece, total, &ours);
        const double t_evp =
            TimeEvp(algorithms[a], data.data(), piece, total, &evp);
        if (t_ours < best_ours) best_ours = t_ours;
        if (t_evp < best_evp) best_evp = t_evp;
      }
      if (ours != evp) {
        printf("%s: digests differ\n", names[a]);
        status = 1;
      }
      const double mb = total / 1e6;
      printf("%-9s %6zu %12.1f %12.1f %7.2f\n", names[a], piece,
             mb / best_ours, mb / best_evp, best_evp / best_ours);
    }
  }
  return status;
}
