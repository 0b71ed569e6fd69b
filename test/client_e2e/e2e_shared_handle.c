/*
 * One handle of a chunked file read by eight threads at once through a
 * program that knows only the client library's header and
 * libkelvo_client.so: every read of a random range must return exactly the
 * bytes of that range of the source file.
 *
 * Usage: e2e_shared_handle URL PROXY PUBKEY CACHE_DIR FQRN SOURCE PATH
 *   PATH is the chunked file in the repository, SOURCE its content.
 */

#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>

#include "kelvo/libkelvo.h"

#define NUM_THREADS 8
#define NUM_READS 1500
#define MAX_READ (256 * 1024)

static kelvo_context *ctx;
static int fd;
static char *source;
static size_t source_size;

struct outcome {
  unsigned seed;
  unsigned wrong;   /* success with other bytes */
  unsigned short_;  /* fewer bytes than the range holds */
  unsigned failed;  /* -1 */
  int first_errno;
};

static void *reader(void *arg) {
  struct outcome *out = (struct outcome *)arg;
  char *buf = malloc(MAX_READ);
  unsigned i;
  if (buf == NULL) {
    ++out->failed;
    return NULL;
  }
  for (i = 0; i < NUM_READS; ++i) {
    /* Offsets up to a little past the end, sizes from 1 byte to MAX_READ,
     * so that reads start and end inside chunks and across their borders. */
    const size_t off = (size_t)rand_r(&out->seed) % (source_size + 64);
    const size_t size = 1 + (size_t)rand_r(&out->seed) % MAX_READ;
    const size_t expected =
        (off >= source_size) ? 0
        : (size < source_size - off) ? size : source_size - off;
    const ssize_t n = kelvo_pread(ctx, fd, buf, size, (off_t)off);
    if (n < 0) {
      if (out->failed++ == 0) out->first_errno = errno;
    } else if ((size_t)n != expected) {
      ++out->short_;
    } else if (memcmp(buf, source + off, expected) != 0) {
      ++out->wrong;
    }
  }
  free(buf);
  return NULL;
}

static int load_source(const char *path) {
  FILE *f = fopen(path, "rb");
  struct stat info;
  if (f == NULL || stat(path, &info) != 0) {
    if (f != NULL) fclose(f);
    return 0;
  }
  source_size = (size_t)info.st_size;
  source = malloc(source_size + 1);
  if (source == NULL || fread(source, 1, source_size, f) != source_size) {
    fclose(f);
    return 0;
  }
  fclose(f);
  return 1;
}

static void log_stderr(const char *msg) { fprintf(stderr, "libkelvo: %s\n", msg); }

int main(int argc, char **argv) {
  kelvo_option_map *opts;
  struct kelvo_attr *attr;
  pthread_t threads[NUM_THREADS];
  struct outcome outcomes[NUM_THREADS];
  unsigned wrong = 0, short_ = 0, failed = 0;
  int ok = 0;
  int i;

  if (argc != 8) {
    fprintf(stderr,
            "usage: e2e_shared_handle URL PROXY PUBKEY CACHE_DIR FQRN SOURCE "
            "PATH\n");
    return 2;
  }
  if (!load_source(argv[6])) {
    fprintf(stderr, "e2e_shared_handle: cannot read %s\n", argv[6]);
    return 2;
  }

  kelvo_set_log_fn(log_stderr);
  opts = kelvo_options_init();
  kelvo_options_set(opts, "KELVO_SERVER_URL", argv[1]);
  kelvo_options_set(opts, "KELVO_HTTP_PROXY", argv[2]);
  kelvo_options_set(opts, "KELVO_PUBLIC_KEY", argv[3]);
  kelvo_options_set(opts, "KELVO_CACHE_DIR", argv[4]);
  if (kelvo_init_v2(opts) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_shared_handle: initialisation failed\n");
    kelvo_options_fini(opts);
    return 1;
  }
  if (kelvo_attach_repo_v2(argv[5], opts, &ctx) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_shared_handle: attach failed\n");
    kelvo_fini();
    kelvo_options_fini(opts);
    return 1;
  }
  kelvo_enable_threaded(ctx);

  /* Only a file of several chunks shows anything. */
  attr = kelvo_attr_init();
  if (kelvo_stat_attr(ctx, argv[7], attr) != 0 || attr->dtro_nchunks < 2 ||
      (size_t)attr->st_size != source_size) {
    fprintf(stderr, "e2e_shared_handle: %s is not a chunked copy of %s\n",
            argv[7], argv[6]);
  } else if ((fd = kelvo_open(ctx, argv[7])) < 0) {
    fprintf(stderr, "e2e_shared_handle: cannot open %s (errno %d)\n", argv[7],
            errno);
  } else {
    for (i = 0; i < NUM_THREADS; ++i) {
      memset(&outcomes[i], 0, sizeof(outcomes[i]));
      outcomes[i].seed = 7919u * (unsigned)(i + 1);
      pthread_create(&threads[i], NULL, reader, &outcomes[i]);
    }
    for (i = 0; i < NUM_THREADS; ++i) {
      pthread_join(threads[i], NULL);
      wrong += outcomes[i].wrong;
      short_ += outcomes[i].short_;
      failed += outcomes[i].failed;
      if (outcomes[i].failed > 0)
        fprintf(stderr, "e2e_shared_handle: thread %d: first failure errno %d\n",
                i, outcomes[i].first_errno);
    }
    ok = (wrong == 0) && (short_ == 0) && (failed == 0);
    printf("e2e_shared_handle: %d threads, %d reads of one handle of %s "
           "(%d chunks): %u wrong, %u short, %u failed: %s\n",
           NUM_THREADS, NUM_THREADS * NUM_READS, argv[7], attr->dtro_nchunks,
           wrong, short_, failed, ok ? "ok" : "FAILED");
    if (kelvo_close(ctx, fd) != 0) {
      fprintf(stderr, "e2e_shared_handle: close failed\n");
      ok = 0;
    }
  }
  kelvo_attr_free(attr);
  kelvo_detach_repo(ctx);
  kelvo_fini();
  kelvo_options_fini(opts);
  free(source);
  return ok ? 0 : 1;
}
