/*
 * Reads a whole repository through the client library and compares every
 * byte with the sources: stat, listings and reads with varied buffer sizes
 * and offsets, first from one thread, then from eight threads.
 *
 * Usage: e2e_reader [-C DIR] URL PROXY PUBKEY CACHE_DIR FQRN SOURCES_DIR LIST
 *    or: e2e_reader --follow URL PROXY PUBKEY CACHE_DIR FQRN STEPS SERVED
 * The second form follows a repository through the revisions that STEPS
 * lists, serving each one's manifest at SERVED (see follow()).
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

/* A path that the revision lacks. */
static int check_absent(const struct entry *e) {
  struct stat st;
  errno = 0;
  if (kelvo_lstat(ctx, e->path, &st) == 0 || errno != ENOENT) {
    fail("present", e->path);
    return 0;
  }
  return 1;
}

static int compare_names(const void *a, const void *b) {
  return strcmp(*(char *const *)a, *(char *const *)b);
}

/* The names sorted and joined by commas into out. */
static void join_sorted(char **names, size_t n, char *out, size_t out_size) {
  size_t i;
  size_t len = 0;
  qsort(names, n, sizeof(names[0]), compare_names);
  out[0] = '\0';
  for (i = 0; i < n && len < out_size; ++i)
    len += (size_t)snprintf(out + len, out_size - len, "%s%s", i ? "," : "",
                            names[i]);
}

/* kelvo_list_nc of the path gives the comma-separated names in e->target, in
 * any order. */
static int check_nested(const struct entry *e) {
  char **list = NULL;
  size_t buflen = 0;
  char expected[512];
  char *names[64];
  char listed[1024];
  char wanted[1024];
  size_t n = 0;
  char *p;
  if (kelvo_list_nc(ctx, e->path, &list, &buflen) != 0) {
    fail("list_nc", e->path);
    return 0;
  }
  while (list[n] != NULL && n < 64) ++n;
  join_sorted(list, n, listed, sizeof(listed));
  kelvo_list_free(list);
  snprintf(expected, sizeof(expected), "%s", e->target);
  n = 0;
  names[n++] = expected;
  for (p = expected; *p != '\0' && n < 64; ++p) {
    if (*p != ',') continue;
    *p = '\0';
    names[n++] = p + 1;
  }
  join_sorted(names, n, wanted, sizeof(wanted));
  if (strcmp(listed, wanted) != 0) {
    fprintf(stderr, "e2e_reader: %s nests %s, expected %s\n", e->path, listed,
            wanted);
    return 0;
  }
  return 1;
}

static int check_entry(const struct entry *e, unsigned variant) {
  struct stat st;
  static const size_t buf_sizes[] = {1, 7, 4096, 65536, 1000003, 8388608};
  static const size_t starts[] = {0, 1, 4095, 4194321};
  char *source;
  int ok = 1;
  unsigned i;

  if (e->type == 'x') return check_absent(e);
  if (e->type == 'c') return check_nested(e);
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
    if (entries[i].type == 'x' || entries[i].type == 'c') continue;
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

/* Reads the entries of a list; a link's target and a nested catalog list
 * follow the size. */
static int load_list(const char *path) {
  FILE *list = fopen(path, "r");
  if (list == NULL) {
    fail("cannot open", path);
    return 0;
  }
  num_entries = 0;
  while (num_entries < MAX_ENTRIES) {
    struct entry *e = &entries[num_entries];
    e->target[0] = '\0';
    if (fscanf(list, " %c %511s %zu", &e->type, e->path, &e->size) != 3) break;
    if ((e->type == 'l' || e->type == 'c') &&
        fscanf(list, " %511s", e->target) != 1)
      break;
    ++num_entries;
  }
  fclose(list);
  return 1;
}

static void *thread_main(void *arg) {
  unsigned variant = (unsigned)(size_t)arg;
  return (void *)(size_t)check_all(variant);
}

static void log_stderr(const char *msg) { fprintf(stderr, "libkelvo: %s\n", msg); }

/* Initialises the library and attaches ctx with the URL, proxy, public key,
 * cache directory and repository name of argv[1] to argv[5]. */
static int attach(char **argv, kelvo_option_map *opts) {
  kelvo_options_set(opts, "KELVO_SERVER_URL", argv[1]);
  kelvo_options_set(opts, "KELVO_HTTP_PROXY", argv[2]);
  kelvo_options_set(opts, "KELVO_PUBLIC_KEY", argv[3]);
  kelvo_options_set(opts, "KELVO_CACHE_DIR", argv[4]);
  if (kelvo_init_v2(opts) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_reader: initialisation failed\n");
    return 0;
  }
  if (kelvo_attach_repo_v2(argv[5], opts, &ctx) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_reader: attach failed\n");
    kelvo_fini();
    return 0;
  }
  return 1;
}

/* Puts the manifest in the served place in one step. */
static int serve(const char *manifest, const char *served) {
  char tmp[1024];
  char buf[4096];
  size_t n;
  FILE *in = fopen(manifest, "rb");
  FILE *out;
  int ok = in != NULL;
  snprintf(tmp, sizeof(tmp), "%s.tmp", served);
  out = fopen(tmp, "wb");
  ok = ok && out != NULL;
  while (ok && (n = fread(buf, 1, sizeof(buf), in)) > 0)
    ok = fwrite(buf, 1, n, out) == n;
  if (in != NULL) fclose(in);
  if (out != NULL && fclose(out) != 0) ok = 0;
  ok = ok && rename(tmp, served) == 0;
  if (!ok) fail("cannot serve", manifest);
  return ok;
}

/* Follows a repository through its revisions: attached at the first step's
 * manifest, then each later one is served and kelvo_remount must give the
 * step's result and revision. Every path of every revision is looked up in
 * each step, so after a remount the paths read are all paths looked up
 * before it, present or not. */
static int follow(int argc, char **argv) {
  kelvo_option_map *opts = NULL;
  FILE *steps;
  char manifest[512], sources[512], list[512];
  unsigned long long revision;
  int expected;
  int step = 0;
  int ok = 1;

  /* The arguments after --follow, numbered as for the other form */
  --argc;
  ++argv;
  if (argc != 8) {
    fprintf(stderr,
            "usage: e2e_reader --follow URL PROXY PUBKEY CACHE_DIR FQRN STEPS "
            "SERVED_MANIFEST\n");
    return 2;
  }
  steps = fopen(argv[6], "r");
  if (steps == NULL) {
    fail("cannot open", argv[6]);
    return 2;
  }
  kelvo_set_log_fn(log_stderr);
  while (fscanf(steps, " %llu %d %511s %511s %511s", &revision, &expected,
                manifest, sources, list) == 5) {
    int step_ok = serve(manifest, argv[7]);
    if (step_ok && step == 0) {
      opts = kelvo_options_init();
      if (!attach(argv, opts)) {
        kelvo_options_fini(opts);
        fclose(steps);
        return 1;
      }
    } else if (step_ok) {
      int result = kelvo_remount(ctx);
      if (result != expected) {
        fprintf(stderr, "e2e_reader: remount to %s gave %d, expected %d\n",
                manifest, result, expected);
        step_ok = 0;
      }
    }
    if (step_ok && kelvo_get_revision(ctx) != revision) {
      fprintf(stderr, "e2e_reader: revision %llu, expected %llu\n",
              (unsigned long long)kelvo_get_revision(ctx), revision);
      step_ok = 0;
    }
    sources_dir = sources;
    if (step_ok) step_ok = load_list(list) && check_all((unsigned)step);
    printf("e2e_reader: step %d, revision %llu from %s: %s\n", step, revision,
           manifest, step_ok ? "ok" : "FAILED");
    if (!step_ok) ok = 0;
    if (ctx == NULL) break;
    ++step;
  }
  fclose(steps);
  if (step == 0) ok = 0;
  if (ctx != NULL) {
    kelvo_detach_repo(ctx);
    kelvo_fini();
  }
  if (opts != NULL) kelvo_options_fini(opts);
  return ok ? 0 : 1;
}

int main(int argc, char **argv) {
  kelvo_option_map *opts;
  pthread_t threads[NUM_THREADS];
  int ok;
  int i;

  if (argc > 1 && strcmp(argv[1], "--follow") == 0) return follow(argc, argv);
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
  if (!load_list(argv[7])) return 2;

  kelvo_set_log_fn(log_stderr);
  opts = kelvo_options_init();
  if (!attach(argv, opts)) return 1;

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
