/*
 * Follows a repository through its revisions while several threads call
 * kelvo_remount at once and others read, through the client library alone.
 * The revisions come from make_e2e_repo (e2e_revisions.h, the remounted
 * repository); the main thread serves one manifest after the other.
 *
 * Usage: e2e_remount URL PROXY PUBKEY CACHE_DIR FQRN STEPS SERVED
 *
 * - Every kelvo_remount returns 0, and when it has returned the revision
 *   and /stamp are at least those of the manifest served before the call.
 * - The readers stat, list, read links and read whole files; whatever they
 *   get belongs to one of the revisions, and /stamp never goes back.
 * - Once the last manifest is served every remounting thread calls
 *   kelvo_remount once more; then every path answers from the last revision.
 * Exit code 0 when all of that held. A hang ends by SIGALRM after
 * TIME_LIMIT_S seconds: the check then prints, for every thread, the call it
 * is in (or was in last) with its path and for how long, and exits with 3.
 */
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "kelvo/libkelvo.h"

#define MAX_STEPS 32
#define MAX_ENTRIES 64
#define NUM_READERS 8
#define NUM_REMOUNTERS 4
/* Between two served manifests */
#define SERVE_INTERVAL_MS 150
#define TIME_LIMIT_S 60

struct entry {
  char type; /* f, d, l, m (marker of a nested catalog), x (absent) */
  char path[128];
  size_t size;
  char target[64];
};

struct step {
  unsigned long long revision;
  char manifest[512];
  struct entry entries[MAX_ENTRIES];
  int num_entries;
};

static struct step steps[MAX_STEPS + 1]; /* steps[1] is the first */
static int num_steps;
static kelvo_context *ctx;
static int served_step;   /* atomic */
static int last_served;   /* atomic: the last manifest is served */
static int stop_readers;  /* atomic */
static int failures;      /* atomic */
static unsigned long remounts; /* atomic */

static int load_int(int *p) { return __atomic_load_n(p, __ATOMIC_SEQ_CST); }
static void store_int(int *p, int v) {
  __atomic_store_n(p, v, __ATOMIC_SEQ_CST);
}

/* What a thread is doing, for the report of the alarm: the library call (or
 * the main thread's step) it is in, or was in last, its path and since when.
 * The thread writes its own, the alarm handler reads them all. */
struct doing {
  const char *who;
  int index;
  const char *call; /* atomic; a static text, NULL before the first */
  int inside;       /* atomic: the call has not returned */
  int ended;        /* atomic: the thread has ended */
  long since;       /* atomic: monotonic milliseconds */
  char path[128];
};
#define NUM_DOINGS (1 + NUM_READERS + NUM_REMOUNTERS)
static struct doing doings[NUM_DOINGS];
static __thread struct doing *my_doing;

static long now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long)ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

static void track(int slot, const char *who, int index) {
  doings[slot].who = who;
  doings[slot].index = index;
  my_doing = &doings[slot];
}

/* Before the call, with its path or NULL */
static void doing(const char *call, const char *path) {
  struct doing *d = my_doing;
  size_t i = 0;
  if (d == NULL) return;
  __atomic_store_n(&d->inside, 0, __ATOMIC_SEQ_CST);
  if (path != NULL) {
    for (; path[i] != '\0' && i + 1 < sizeof(d->path); ++i)
      __atomic_store_n(&d->path[i], path[i], __ATOMIC_RELAXED);
  }
  __atomic_store_n(&d->path[i], '\0', __ATOMIC_RELAXED);
  __atomic_store_n(&d->call, call, __ATOMIC_SEQ_CST);
  __atomic_store_n(&d->since, now_ms(), __ATOMIC_SEQ_CST);
  __atomic_store_n(&d->inside, 1, __ATOMIC_SEQ_CST);
}

/* After the call returned */
static void done(void) {
  struct doing *d = my_doing;
  if (d == NULL) return;
  __atomic_store_n(&d->since, now_ms(), __ATOMIC_SEQ_CST);
  __atomic_store_n(&d->inside, 0, __ATOMIC_SEQ_CST);
}

static void ended(void) {
  if (my_doing != NULL) __atomic_store_n(&my_doing->ended, 1, __ATOMIC_SEQ_CST);
}

/* Async-signal-safe writes of a text and a number */
static void say(const char *text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  if (write(STDERR_FILENO, text, n) < 0) return;
}
static void say_number(long v) {
  char buf[24];
  int i = (int)sizeof(buf);
  const int negative = v < 0;
  unsigned long u = negative ? 0UL - (unsigned long)v : (unsigned long)v;
  buf[--i] = '\0';
  do {
    buf[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (negative) buf[--i] = '-';
  say(buf + i);
}

static void on_alarm(int sig) {
  const long now = now_ms();
  int i;
  (void)sig;
  say("e2e_remount: no end after ");
  say_number(TIME_LIMIT_S);
  say(" s; what each thread waits for:\n");
  for (i = 0; i < NUM_DOINGS; ++i) {
    const struct doing *d = &doings[i];
    const char *call = __atomic_load_n(&d->call, __ATOMIC_SEQ_CST);
    const int inside = __atomic_load_n(&d->inside, __ATOMIC_SEQ_CST);
    const long since = __atomic_load_n(&d->since, __ATOMIC_SEQ_CST);
    char path[sizeof(d->path)];
    size_t j;
    if (d->who == NULL) continue;
    for (j = 0; j + 1 < sizeof(path); ++j) {
      path[j] = __atomic_load_n(&d->path[j], __ATOMIC_RELAXED);
      if (path[j] == '\0') break;
    }
    path[j] = '\0';
    say("  ");
    say(d->who);
    say(" ");
    say_number(d->index);
    if (__atomic_load_n(&d->ended, __ATOMIC_SEQ_CST)) {
      say(": ended\n");
      continue;
    }
    if (call == NULL) {
      say(": not started\n");
      continue;
    }
    say(inside ? ": in " : ": between calls, the last ");
    say(call);
    if (path[0] != '\0') {
      say(" ");
      say(path);
    }
    say(inside ? " for " : ", which returned ");
    say_number(now - since);
    say(inside ? " ms\n" : " ms ago\n");
  }
  _exit(3);
}

static void failed(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
static void failed(const char *fmt, ...) {
  const int saved_errno = errno;
  va_list args;
  va_start(args, fmt);
  fprintf(stderr, "e2e_remount: ");
  vfprintf(stderr, fmt, args);
  fprintf(stderr, " (errno %d)\n", saved_errno);
  va_end(args);
  __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST);
}

static void sleep_ms(unsigned ms) {
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (long)(ms % 1000) * 1000000L;
  nanosleep(&ts, NULL);
}

static int load_list(const char *path, struct step *s) {
  FILE *list = fopen(path, "r");
  char line[512];
  if (list == NULL) return 0;
  s->num_entries = 0;
  while (fgets(line, sizeof(line), list) != NULL) {
    struct entry *e = &s->entries[s->num_entries];
    char type;
    if (sscanf(line, " %c", &type) != 1 || type == 'c') continue;
    if (s->num_entries == MAX_ENTRIES) break;
    e->target[0] = '\0';
    if (sscanf(line, " %c %127s %zu %63s", &e->type, e->path, &e->size,
               e->target) < 3)
      break;
    ++s->num_entries;
  }
  fclose(list);
  return s->num_entries > 0;
}

static int load_steps(const char *path) {
  FILE *f = fopen(path, "r");
  char list[512];
  int step;
  unsigned long long revision;
  char manifest[512];
  if (f == NULL) return 0;
  num_steps = 0;
  while (fscanf(f, " %llu %d %511s %511s", &revision, &step, manifest,
                list) == 4) {
    if (step != num_steps + 1 || step > MAX_STEPS) break;
    steps[step].revision = revision;
    strcpy(steps[step].manifest, manifest);
    if (!load_list(list, &steps[step])) break;
    num_steps = step;
  }
  fclose(f);
  return num_steps >= 2;
}

/* The entry of path in step s, or NULL */
static const struct entry *find(int s, const char *path) {
  int i;
  for (i = 0; i < steps[s].num_entries; ++i) {
    if (strcmp(steps[s].entries[i].path, path) == 0)
      return &steps[s].entries[i];
  }
  return NULL;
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
  return ok && rename(tmp, served) == 0;
}

/* The step that /stamp names, or 0 */
static int read_stamp(void) {
  char target[64];
  int step;
  int result;
  doing("kelvo_readlink", "/stamp");
  result = kelvo_readlink(ctx, "/stamp", target, sizeof(target));
  done();
  if (result != 0) return 0;
  if (sscanf(target, "step-%d", &step) != 1) return 0;
  return (step >= 1 && step <= num_steps) ? step : 0;
}

/* Reads the file whole; its bytes must be those of one revision's file. */
static int check_file(const char *path, int must_exist, int at_step) {
  char buf[2048];
  char kpath[160];
  char header[200];
  int fd;
  ssize_t n;
  size_t size = 0;
  size_t i, hlen;
  int step;
  const struct entry *e;
  snprintf(kpath, sizeof(kpath), "/%s", path);
  doing("kelvo_open", kpath);
  fd = kelvo_open(ctx, kpath);
  done();
  if (fd < 0) {
    if (must_exist || errno != ENOENT) {
      failed("open %s: %d", kpath, fd);
      return 0;
    }
    return 1;
  }
  doing("kelvo_pread", kpath);
  while (size < sizeof(buf) &&
         (n = kelvo_pread(ctx, fd, buf + size, sizeof(buf) - size,
                          (off_t)size)) > 0)
    size += (size_t)n;
  doing("kelvo_close", kpath);
  kelvo_close(ctx, fd);
  done();
  if (size >= sizeof(buf) || sscanf(buf, "step %d ", &step) != 1 ||
      step < 1 || step > num_steps || (at_step != 0 && step != at_step)) {
    failed("%s: no revision's content (%zu bytes, step %d wanted)", kpath,
           size, at_step);
    return 0;
  }
  e = find(step, path);
  hlen = (size_t)snprintf(header, sizeof(header), "step %d %s\n", step, path);
  if (e == NULL || e->type != 'f' || e->size != size ||
      memcmp(buf, header, hlen < size ? hlen : size) != 0) {
    failed("%s: not the file of its revision (%zu bytes, step %d)", kpath,
           size, step);
    return 0;
  }
  for (i = hlen; i < size; ++i) {
    if (buf[i] != (char)('a' + (i - hlen + (size_t)step) % 26)) {
      failed("%s: bad byte at %zu of step %d", kpath, i, step);
      return 0;
    }
  }
  return 1;
}

/* Every name of the listing is a child of the directory in some revision,
 * or in the given one; then every child of that one must be there too. */
static int check_listing(const char *dir, int at_step) {
  char kpath[160];
  char **list = NULL;
  size_t buflen = 0;
  size_t n;
  int s, i, ok = 1;
  size_t dlen = strlen(dir);
  snprintf(kpath, sizeof(kpath), "/%s", dir);
  doing("kelvo_listdir", kpath);
  if (kelvo_listdir(ctx, kpath, &list, &buflen) != 0) {
    done();
    failed("listdir %s", kpath);
    return 0;
  }
  done();
  for (n = 0; list[n] != NULL; ++n) {
    char child[200];
    int known = 0;
    if (strcmp(list[n], ".") == 0 || strcmp(list[n], "..") == 0) continue;
    snprintf(child, sizeof(child), "%s%s%s", dir, dlen ? "/" : "", list[n]);
    for (s = at_step ? at_step : 1; s <= (at_step ? at_step : num_steps); ++s) {
      const struct entry *e = find(s, child);
      if (e != NULL && e->type != 'x') known = 1;
    }
    if (!known) {
      failed("listing of %s holds %s", kpath, child);
      ok = 0;
    }
  }
  if (at_step != 0) {
    /* As many as the revision has below dir */
    size_t expected = 0;
    for (i = 0; i < steps[at_step].num_entries; ++i) {
      const struct entry *e = &steps[at_step].entries[i];
      const char *rest = e->path + dlen + (dlen ? 1 : 0);
      if (e->type == 'x') continue;
      if (dlen && (strncmp(e->path, dir, dlen) != 0 || e->path[dlen] != '/'))
        continue;
      if (strchr(rest, '/') == NULL) ++expected;
    }
    /* list holds "." and ".." besides (".." not for the root) */
    if (n != expected + (dlen ? 2 : 1)) {
      failed("listing of %s: %zu names, %zu and the dots expected", kpath, n,
             expected);
      ok = 0;
    }
  }
  kelvo_list_free(list);
  return ok;
}

/* The path as the given step has it; step 0: as any of the revisions. */
static int check_path(const struct entry *e, int at_step) {
  struct stat st;
  char kpath[160];
  int result;
  snprintf(kpath, sizeof(kpath), "/%s", e->path);
  errno = 0;
  switch (e->type) {
    case 'f':
      return check_file(e->path, at_step != 0 || strncmp(e->path, "only-", 5),
                        at_step);
    case 'd':
      doing("kelvo_stat", kpath);
      result = kelvo_stat(ctx, kpath, &st);
      done();
      if (result != 0 || !S_ISDIR(st.st_mode)) {
        failed("stat %s", kpath);
        return 0;
      }
      return check_listing(e->path, at_step);
    case 'm':
      doing("kelvo_lstat", kpath);
      result = kelvo_lstat(ctx, kpath, &st);
      done();
      if (result != 0 || !S_ISREG(st.st_mode)) {
        failed("lstat %s", kpath);
        return 0;
      }
      return 1;
    case 'l': {
      const int stamp = read_stamp();
      if (stamp == 0 || (at_step != 0 && stamp != at_step)) {
        failed("%s names step %d, %d expected", kpath, stamp, at_step);
        return 0;
      }
      return 1;
    }
    case 'x':
      doing("kelvo_lstat", kpath);
      result = kelvo_lstat(ctx, kpath, &st);
      done();
      if (result == 0 || errno != ENOENT) {
        failed("%s is there", kpath);
        return 0;
      }
      return 1;
    default:
      return 0;
  }
}

static void *reader_main(void *arg) {
  unsigned seed = (unsigned)(size_t)arg;
  const struct step *last = &steps[num_steps];
  int last_stamp = 0;
  track((int)seed, "reader", (int)seed);
  while (!load_int(&stop_readers)) {
    /* A path of the last list, which names every path of all revisions */
    const struct entry *e = &last->entries[rand_r(&seed) % last->num_entries];
    struct entry any = *e;
    if (any.type == 'x') any.type = 'f'; /* an only-<n> */
    check_path(&any, 0);
    if ((rand_r(&seed) % 4) == 0) {
      const int stamp = read_stamp();
      if (stamp < last_stamp) {
        failed("/stamp went back from step %d to %d", last_stamp, stamp);
      }
      if (stamp > last_stamp) last_stamp = stamp;
    }
  }
  ended();
  return NULL;
}

static void *remounter_main(void *arg) {
  unsigned seed = (unsigned)(size_t)arg;
  int final_round = 0;
  track(1 + NUM_READERS + (int)seed - 100, "remounter", (int)seed - 100);
  while (!final_round) {
    int before;
    int result;
    unsigned long long revision;
    int stamp;
    final_round = load_int(&last_served);
    before = load_int(&served_step);
    doing("kelvo_remount", NULL);
    result = kelvo_remount(ctx);
    done();
    __atomic_add_fetch(&remounts, 1, __ATOMIC_SEQ_CST);
    doing("kelvo_get_revision", NULL);
    revision = kelvo_get_revision(ctx);
    done();
    stamp = read_stamp();
    if (result != 0) failed("remount gave %d at step %d", result, before);
    if (revision < steps[before].revision || stamp < before) {
      failed("remount returned at revision %llu, /stamp at step %d, while "
             "step %d was served before it",
             revision, stamp, before);
    }
    if (final_round && (revision != steps[num_steps].revision ||
                        stamp != num_steps)) {
      failed("the last remount left revision %llu, /stamp at step %d",
             revision, stamp);
    }
    if (!final_round) sleep_ms(rand_r(&seed) % 11);
  }
  ended();
  return NULL;
}

static void log_stderr(const char *msg) {
  fprintf(stderr, "libkelvo: %s\n", msg);
}

int main(int argc, char **argv) {
  kelvo_option_map *opts;
  pthread_t readers[NUM_READERS];
  pthread_t remounters[NUM_REMOUNTERS];
  int i, s;

  if (argc != 8) {
    fprintf(stderr,
            "usage: e2e_remount URL PROXY PUBKEY CACHE_DIR FQRN STEPS "
            "SERVED_MANIFEST\n");
    return 2;
  }
  if (!load_steps(argv[6])) {
    fprintf(stderr, "e2e_remount: cannot read the steps in %s\n", argv[6]);
    return 2;
  }
  {
    struct sigaction sa;
    memset(&sa, 0, sizeof(sa));
    sa.sa_handler = on_alarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, NULL);
  }
  track(0, "main", 0);
  alarm(TIME_LIMIT_S);
  if (!serve(steps[1].manifest, argv[7])) {
    fprintf(stderr, "e2e_remount: cannot serve %s\n", steps[1].manifest);
    return 1;
  }
  kelvo_set_log_fn(log_stderr);
  opts = kelvo_options_init();
  kelvo_options_set(opts, "KELVO_SERVER_URL", argv[1]);
  kelvo_options_set(opts, "KELVO_HTTP_PROXY", argv[2]);
  kelvo_options_set(opts, "KELVO_PUBLIC_KEY", argv[3]);
  kelvo_options_set(opts, "KELVO_CACHE_DIR", argv[4]);
  doing("kelvo_init_v2 and kelvo_attach_repo_v2", argv[5]);
  if (kelvo_init_v2(opts) != LIBKELVO_ERR_OK ||
      kelvo_attach_repo_v2(argv[5], opts, &ctx) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_remount: cannot attach %s\n", argv[5]);
    return 1;
  }
  if (kelvo_get_revision(ctx) != steps[1].revision) {
    fprintf(stderr, "e2e_remount: attached at revision %llu\n",
            (unsigned long long)kelvo_get_revision(ctx));
    return 1;
  }
  store_int(&served_step, 1);
  kelvo_enable_threaded(ctx);
  for (i = 0; i < NUM_READERS; ++i)
    pthread_create(&readers[i], NULL, reader_main, (void *)(size_t)(i + 1));
  for (i = 0; i < NUM_REMOUNTERS; ++i) {
    pthread_create(&remounters[i], NULL, remounter_main,
                   (void *)(size_t)(100 + i));
  }
  for (s = 2; s <= num_steps; ++s) {
    doing("waiting to serve", steps[s].manifest);
    sleep_ms(SERVE_INTERVAL_MS);
    if (!serve(steps[s].manifest, argv[7])) {
      fprintf(stderr, "e2e_remount: cannot serve %s\n", steps[s].manifest);
      __atomic_add_fetch(&failures, 1, __ATOMIC_SEQ_CST);
    }
    store_int(&served_step, s);
  }
  sleep_ms(SERVE_INTERVAL_MS);
  store_int(&last_served, 1);
  doing("pthread_join of the remounters", NULL);
  for (i = 0; i < NUM_REMOUNTERS; ++i) pthread_join(remounters[i], NULL);
  store_int(&stop_readers, 1);
  doing("pthread_join of the readers", NULL);
  for (i = 0; i < NUM_READERS; ++i) pthread_join(readers[i], NULL);
  done();
  printf("e2e_remount: %d revisions, %lu remounts from %d threads beside %d "
         "readers\n",
         num_steps, remounts, NUM_REMOUNTERS, NUM_READERS);

  /* Every path answers from the last revision */
  if (kelvo_get_revision(ctx) != steps[num_steps].revision) {
    fprintf(stderr, "e2e_remount: revision %llu at the end\n",
            (unsigned long long)kelvo_get_revision(ctx));
    ++failures;
  }
  check_listing("", num_steps);
  for (i = 0; i < steps[num_steps].num_entries; ++i)
    check_path(&steps[num_steps].entries[i], num_steps);

  kelvo_detach_repo(ctx);
  kelvo_fini();
  kelvo_options_fini(opts);
  printf("e2e_remount: %s\n", failures ? "FAILED" : "passed");
  return failures ? 1 : 0;
}
