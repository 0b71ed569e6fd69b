/*
 * Reads a whole repository through the client library and compares every
 * byte with the sources: stat, listings and reads with varied buffer sizes
 * and offsets, first from one thread, then from eight threads.
 *
 * Usage: e2e_reader [-C DIR] URL PROXY PUBKEY CACHE_DIR FQRN SOURCES_DIR LIST
 * With -C it changes to DIR once the library is loaded, before it is
 * initialised: a library found through a relative path must not depend on
 * the working directory it was loaded from. Paths given after it should
 * then be absolute.
 * Exit code 0 when everything matched.
 */
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelvo/libkelvo.h"

#define MAX_ENTRIES 64
#define NUM_THREADS 8

struct entry {
  char type;
  char path[512];
  size_t size;
  char target[512];
};

static struct entry entries[MAX_ENTRIES];
static int num_entries;
static const char *sources_dir;
static kelvo_context *ctx;

static void fail(const char *what, const char *path) {
  fprintf(stderr, "e2e_reader: %s: %s (errno %d)\n", what, path, errno);
}

static char *read_source(const char *path, size_t size) {
  char name[1024];
  FILE *f;
  char *data = malloc(size + 1);
  snprintf(name, sizeof(name), "%s/%s", sources_dir, path);
  f = fopen(name, "rb");
  if (f == NULL || data == NULL || fread(data, 1, size, f) != size) {
    fail("cannot read source", name);
    if (f != NULL) fclose(f);
    free(data);
    return NULL;
  }
  fclose(f);
  return data;
}

/* Reads the file in pieces of buf_size from offset start on, then one piece
 * past its end; every byte is compared with the source. */
static int check_read(const struct entry *e, const char *source,
                      size_t buf_size, size_t start) {
  char *buf = malloc(buf_size);
  size_t off;
  ssize_t n;
  int fd = kelvo_open(ctx, e->path);
  int ok = 1;
  if (fd < 0 || buf == NULL) {
    fail("open", e->path);
    free(buf);
    return 0;
  }
  for (off = start; off < e->size; off += (size_t)n) {
    size_t expected = e->size - off < buf_size ? e->size - off : buf_size;
    n = kelvo_pread(ctx, fd, buf, buf_size, (off_t)off);
    if (n != (ssize_t)expected || memcmp(buf, source + off, expected) != 0) {
      fprintf(stderr, "e2e_reader: %s: bad read of %zu at %zu: %zd\n",
              e->path, buf_size, off, n);
      ok = 0;
      break;
    }
  }
  if (ok && kelvo_pread(ctx, fd, buf, buf_size, (off_t)e->size) != 0) {
    fail("read past the end", e->path);
    ok = 0;
  }
  if (kelvo_close(ctx, fd) != 0) {
    fail("close", e->path);
    ok = 0;
  }
  free(buf);
  return ok;
}

static int check_entry(const struct entry *e, unsigned variant) {
  struct stat st;
  static const size_t buf_sizes[] = {1, 7, 4096, 65536, 1000003, 8388608};
  static const size_t starts[] = {0, 1, 4095, 4194321};
  char *source;
  int ok = 1;
  unsigned i;

  if (kelvo_lstat(ctx, e->path, &st) != 0) {
    fail("lstat", e->path);
    return 0;
  }
  if (e->type == 'd') return S_ISDIR(st.st_mode);
  if (e->type == 'm') return S_ISREG(st.st_mode);
  if (e->type == 'l') {
    char target[512];
    struct stat target_st;
    if (!S_ISLNK(st.st_mode) ||
        kelvo_readlink(ctx, e->path, target, sizeof(target)) != 0 ||
        strcmp(target, e->target) != 0 ||
        kelvo_stat(ctx, e->path, &target_st) != 0 ||
        !S_ISREG(target_st.st_mode)) {
      fail("link", e->path);
      return 0;
    }
    return 1;
  }
  if (!S_ISREG(st.st_mode) || (size_t)st.st_size != e->size) {
    fail("stat", e->path);
    return 0;
  }
  source = read_source(e->path, e->size);
  if (source == NULL) return 0;
  for (i = 0; i < 3 && ok; ++i) {
    size_t buf_size = buf_sizes[(variant + i * 2) % 6];
    size_t start = starts[(variant + i) % 4];
    if (buf_size == 1 && e->size > 65536) buf_size = 65536 + 1;
    if (start > e->size) start = e->size / 2;
    ok = check_read(e, source, buf_size, start);
  }
  free(source);
  return ok;
}

static int check_listing(const char *dir) {
  char **list = NULL;
  size_t buflen = 0;
  char **p;
  int i;
  int listed = 0;
  int expected = 0;
  size_t dir_len = strlen(dir);
  if (kelvo_listdir(ctx, dir_len == 0 ? "/" : dir, &list, &buflen) != 0) {
    fail("listdir", dir);
    return 0;
  }
  for (p = list; *p != NULL; ++p) {
    if (strcmp(*p, ".") == 0 || strcmp(*p, "..") == 0) continue;
    ++listed;
  }
  for (i = 0; i < num_entries; ++i) {
    const char *path = entries[i].path;
    const char *slash = strrchr(path, '/');
    size_t parent_len = slash == NULL ? 0 : (size_t)(slash - path);
    if (parent_len == dir_len && strncmp(path, dir, dir_len) == 0) {
      const char *name = slash == NULL ? path : slash + 1;
      int found = 0;
      for (p = list; *p != NULL; ++p) found |= strcmp(*p, name) == 0;
      if (!found) fail("not listed", path);
      expected += found;
      if (!found) listed = -1;
    }
  }
  if (listed != expected) {
    for (p = list; *p != NULL; ++p) fprintf(stderr, "e2e_reader: %s lists %s\n", dir, *p);
    fail("listing differs", dir);
  }
  kelvo_list_free(list);
  return listed == expected;
}

static int check_all(unsigned variant) {
  int i;
  int ok = check_listing("");
  for (i = 0; i < num_entries; ++i) {
    if (!check_entry(&entries[i], variant + (unsigned)i)) ok = 0;
    if (entries[i].type == 'd' && !check_listing(entries[i].path)) ok = 0;
  }
  return ok;
}

static void *thread_main(void *arg) {
  unsigned variant = (unsigned)(size_t)arg;
  return (void *)(size_t)check_all(variant);
}

static void log_stderr(const char *msg) { fprintf(stderr, "libkelvo: %s\n", msg); }

int main(int argc, char **argv) {
  kelvo_option_map *opts;
  FILE *list;
  pthread_t threads[NUM_THREADS];
  int ok;
  int i;

  if (argc == 10 && strcmp(argv[1], "-C") == 0) {
    if (chdir(argv[2]) != 0) {
      fail("cannot change to", argv[2]);
      return 2;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc != 8) {
    fprintf(stderr,
            "usage: e2e_reader [-C DIR] URL PROXY PUBKEY CACHE_DIR FQRN "
            "SOURCES_DIR LIST\n");
    return 2;
  }
  sources_dir = argv[6];
  list = fopen(argv[7], "r");
  if (list == NULL) return 2;
  while (num_entries < MAX_ENTRIES) {
    struct entry *e = &entries[num_entries];
    e->target[0] = '\0';
    if (fscanf(list, " %c %511s %zu", &e->type, e->path, &e->size) != 3) break;
    if (e->type == 'l' && fscanf(list, " %511s", e->target) != 1) break;
    ++num_entries;
  }
  fclose(list);

  kelvo_set_log_fn(log_stderr);
  opts = kelvo_options_init();
  kelvo_options_set(opts, "KELVO_SERVER_URL", argv[1]);
  kelvo_options_set(opts, "KELVO_HTTP_PROXY", argv[2]);
  kelvo_options_set(opts, "KELVO_PUBLIC_KEY", argv[3]);
  kelvo_options_set(opts, "KELVO_CACHE_DIR", argv[4]);
  if (kelvo_init_v2(opts) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_reader: initialisation failed\n");
    return 1;
  }
  if (kelvo_attach_repo_v2(argv[5], opts, &ctx) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_reader: attach failed\n");
    kelvo_fini();
    return 1;
  }

  ok = check_all(0);
  printf("e2e_reader: one thread: %s\n", ok ? "ok" : "FAILED");

  kelvo_enable_threaded(ctx);
  for (i = 0; i < NUM_THREADS; ++i)
    pthread_create(&threads[i], NULL, thread_main, (void *)(size_t)(i + 1));
  for (i = 0; i < NUM_THREADS; ++i) {
    void *result;
    pthread_join(threads[i], &result);
    if (result == NULL) ok = 0;
  }
  printf("e2e_reader: %d threads: %s\n", NUM_THREADS, ok ? "ok" : "FAILED");

  kelvo_detach_repo(ctx);
  kelvo_fini();
  kelvo_options_fini(opts);
  return ok ? 0 : 1;
}
