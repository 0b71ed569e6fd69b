/*
 * A program with SQLite databases of its own that uses the client library
 * beside them: its connections and its files must not notice the client.
 *
 * Usage: e2e_sqlite MODE URL PUBKEY CACHE_DIR FQRN SOURCES_DIR LIST DB_DIR
 * MODE "early": a database of the program is open before the library is
 *   initialised; while a repository is attached the program opens and writes
 *   a second one and closes the first; after kelvo_fini it reads both.
 * MODE "late": the library comes first; the program opens its database while
 *   the repository is attached and keeps using it after kelvo_fini.
 * MODE "single": the program runs SQLite in single-thread mode, which the
 *   library cannot share: kelvo_init_v2 refuses and says why, the program's
 *   database goes on working.
 * The modes below configure SQLite before kelvo_init_v2, with no connection
 * open, the usual order for a program:
 * MODE "single-unused": single-thread mode; kelvo_init_v2 refuses it too.
 * MODE "layer": a default file layer and a page cache of the program's own;
 *   both stay the program's while attached and after kelvo_fini, and its
 *   databases are opened through them.
 * MODE "limits": hard and soft heap limits; the library lowers neither and
 *   they read the same after kelvo_fini.
 * MODE "uncounted": memory counting turned off and a database open before
 *   kelvo_init_v2; SQLite must then count as in use and the database keeps
 *   working through kelvo_fini.
 * MODE "log": a log callback of the program and a database open before
 *   kelvo_init_v2; the callback still hears the program's messages while
 *   attached and after kelvo_fini.
 * MODE "temp": SQLite's temporary directory given by the program, before
 *   kelvo_init_v2 or while attached, as a string of its own or one of
 *   SQLite's heap; the same string stays there through kelvo_fini. Each case
 *   runs in a process of its own.
 * Whatever the mode, the heap limits after kelvo_fini are those the program
 * had before kelvo_init_v2, and while attached the client has a soft limit
 * of its own when the program set none.
 * Every regular file of LIST is read through the library and compared with
 * SOURCES_DIR. Exit code 0 when every call succeeded.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include "kelvo/libkelvo.h"

static char default_vfs[64];

static int fail_db(const char *what, sqlite3 *db) {
  fprintf(stderr, "e2e_sqlite: %s: %s\n", what,
          db == NULL ? "no connection" : sqlite3_errmsg(db));
  return 0;
}

static int exec_sql(sqlite3 *db, const char *sql) {
  if (sqlite3_exec(db, sql, NULL, NULL, NULL) != SQLITE_OK)
    return fail_db(sql, db);
  return 1;
}

/* The rows of table t joined by ",", compared with expected. */
static int check_rows(sqlite3 *db, const char *expected) {
  sqlite3_stmt *stmt = NULL;
  char rows[256] = "";
  int rc;
  if (sqlite3_prepare_v2(db, "SELECT x FROM t ORDER BY rowid;", -1, &stmt,
                         NULL) != SQLITE_OK)
    return fail_db("prepare", db);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    if (rows[0] != '\0') strncat(rows, ",", sizeof(rows) - strlen(rows) - 1);
    strncat(rows, (const char *)sqlite3_column_text(stmt, 0),
            sizeof(rows) - strlen(rows) - 1);
  }
  sqlite3_finalize(stmt);
  if (rc != SQLITE_DONE) return fail_db("select", db);
  if (strcmp(rows, expected) != 0) {
    fprintf(stderr, "e2e_sqlite: rows '%s', expected '%s'\n", rows, expected);
    return 0;
  }
  return 1;
}

static sqlite3 *open_db(const char *dir, const char *name) {
  char path[1024];
  sqlite3 *db = NULL;
  snprintf(path, sizeof(path), "%s/%s", dir, name);
  if (sqlite3_open(path, &db) != SQLITE_OK) {
    fail_db(path, db);
    sqlite3_close(db);
    return NULL;
  }
  return db;
}

/* A new database of the program, created, filled, read and closed. */
static int use_new_db(const char *dir, const char *name) {
  sqlite3 *db = open_db(dir, name);
  int ok = db != NULL &&
           exec_sql(db,
                    "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a');") &&
           check_rows(db, "a");
  if (db != NULL && sqlite3_close(db) != SQLITE_OK) ok = fail_db("close", db);
  return ok;
}

/* The database is served by the file layer that was SQLite's default before
 * the library came, and a second connection sees its locks. */
static int check_usual_layer(const char *dir, const char *name, sqlite3 *db) {
  char *vfs_name = NULL;
  sqlite3 *other;
  int ok = 1;
  int rc;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_VFSNAME, &vfs_name) !=
          SQLITE_OK ||
      vfs_name == NULL || strcmp(vfs_name, default_vfs) != 0) {
    fprintf(stderr, "e2e_sqlite: %s is served by '%s', not by '%s'\n", name,
            vfs_name == NULL ? "?" : vfs_name, default_vfs);
    ok = 0;
  }
  sqlite3_free(vfs_name);
  other = open_db(dir, name);
  if (other == NULL) return 0;
  if (!exec_sql(db, "BEGIN EXCLUSIVE;")) ok = 0;
  rc = sqlite3_exec(other, "INSERT INTO t VALUES ('intruder');", NULL, NULL,
                    NULL);
  if (rc != SQLITE_BUSY) {
    fprintf(stderr, "e2e_sqlite: a write beside an exclusive lock on %s: %d\n",
            name, rc);
    ok = 0;
  }
  if (!exec_sql(db, "COMMIT;")) ok = 0;
  if (sqlite3_close(other) != SQLITE_OK) ok = fail_db("close", other);
  return ok;
}

/* Whether the client looked files up: then it has limited its own use. */
static int repository_read;

/* Every regular file of the list, read whole through the library. */
static int read_repository(kelvo_context *ctx, const char *sources,
                           const char *list_path) {
  FILE *list = fopen(list_path, "r");
  char type;
  char path[512];
  char target[512];
  size_t size;
  int files = 0;
  int ok = 1;
  if (list == NULL) {
    fprintf(stderr, "e2e_sqlite: cannot read %s\n", list_path);
    return 0;
  }
  while (ok && fscanf(list, " %c %511s %zu", &type, path, &size) == 3) {
    char name[1024];
    char *expected = malloc(size + 1);
    char *actual = malloc(size + 1);
    char full[520];
    struct stat st;
    FILE *f;
    int fd;
    if (type == 'l' && fscanf(list, " %511s", target) != 1) ok = 0;
    if (type != 'f' || expected == NULL || actual == NULL) {
      if (type == 'f') ok = 0;
      free(expected);
      free(actual);
      continue;
    }
    snprintf(name, sizeof(name), "%s/%s", sources, path);
    snprintf(full, sizeof(full), "/%s", path);
    f = fopen(name, "rb");
    ok = f != NULL && fread(expected, 1, size, f) == size;
    if (f != NULL) fclose(f);
    if (!ok) fprintf(stderr, "e2e_sqlite: cannot read source %s\n", name);
    if (ok && (kelvo_stat(ctx, full, &st) != 0 || (size_t)st.st_size != size)) {
      fprintf(stderr, "e2e_sqlite: stat %s (errno %d)\n", full, errno);
      ok = 0;
    }
    fd = ok ? kelvo_open(ctx, full) : -1;
    if (ok && fd < 0) {
      fprintf(stderr, "e2e_sqlite: open %s (errno %d)\n", full, errno);
      ok = 0;
    }
    if (ok) {
      if (kelvo_pread(ctx, fd, actual, size + 1, 0) != (ssize_t)size ||
          memcmp(actual, expected, size) != 0) {
        fprintf(stderr, "e2e_sqlite: %s reads wrong\n", full);
        ok = 0;
      }
      if (kelvo_close(ctx, fd) != 0) ok = 0;
    }
    free(expected);
    free(actual);
    files += ok;
  }
  fclose(list);
  if (files == 0) ok = 0;
  repository_read = 1;
  printf("e2e_sqlite: %d files read: %s\n", files, ok ? "ok" : "FAILED");
  return ok;
}

static int logged_single_thread;

static void log_stderr(const char *msg) {
  fprintf(stderr, "libkelvo: %s\n", msg);
  if (strstr(msg, "single-thread") != NULL) logged_single_thread = 1;
}

static kelvo_option_map *make_options(char **argv) {
  kelvo_option_map *opts = kelvo_options_init();
  kelvo_options_set(opts, "KELVO_SERVER_URL", argv[2]);
  kelvo_options_set(opts, "KELVO_HTTP_PROXY", "DIRECT");
  kelvo_options_set(opts, "KELVO_PUBLIC_KEY", argv[3]);
  kelvo_options_set(opts, "KELVO_CACHE_DIR", argv[4]);
  return opts;
}

static int check_limits(sqlite3_int64 hard, sqlite3_int64 soft,
                        const char *when) {
  const sqlite3_int64 hard_now = sqlite3_hard_heap_limit64(-1);
  const sqlite3_int64 soft_now = sqlite3_soft_heap_limit64(-1);
  if (hard_now == hard && soft_now == soft) return 1;
  fprintf(stderr,
          "e2e_sqlite: %s heap limits hard %lld soft %lld, expected %lld "
          "%lld\n",
          when, (long long)hard_now, (long long)soft_now, (long long)hard,
          (long long)soft);
  return 0;
}

/* The program's heap limits as kelvo_init_v2 finds them. */
static sqlite3_int64 program_hard_limit;
static sqlite3_int64 program_soft_limit;

static kelvo_option_map *start_client(char **argv, kelvo_context **ctx) {
  kelvo_option_map *opts = make_options(argv);
  program_hard_limit = sqlite3_hard_heap_limit64(-1);
  program_soft_limit = sqlite3_soft_heap_limit64(-1);
  if (kelvo_init_v2(opts) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_sqlite: initialisation failed\n");
    kelvo_options_fini(opts);
    return NULL;
  }
  if (kelvo_attach_repo_v2(argv[5], opts, ctx) != LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_sqlite: attach failed\n");
    kelvo_fini();
    kelvo_options_fini(opts);
    return NULL;
  }
  return opts;
}

/* After the reads of a repository: the client limited its own use where
 * the program set no soft limit, and kelvo_fini gives the program's limits
 * back, none for none. */
static int stop_client(kelvo_option_map *opts, kelvo_context *ctx) {
  int ok = 1;
  if (repository_read && program_soft_limit == 0 &&
      sqlite3_soft_heap_limit64(-1) == 0) {
    fprintf(stderr, "e2e_sqlite: no soft heap limit while attached\n");
    ok = 0;
  }
  kelvo_detach_repo(ctx);
  kelvo_fini();
  kelvo_options_fini(opts);
  return check_limits(program_hard_limit, program_soft_limit,
                      "after kelvo_fini") &&
         ok;
}

/* A database of the program that is open before the library is initialised
 * and closed while a repository is attached. */
static int run_early(char **argv) {
  const char *dir = argv[8];
  kelvo_option_map *opts;
  kelvo_context *ctx = NULL;
  sqlite3 *first = open_db(dir, "first.db");
  sqlite3 *second;
  int ok;
  if (first == NULL ||
      !exec_sql(first, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a');"))
    return 0;

  opts = start_client(argv, &ctx);
  if (opts == NULL) return 0;
  ok = read_repository(ctx, argv[6], argv[7]);
  second = open_db(dir, "second.db");
  ok = ok && second != NULL &&
       exec_sql(second,
                "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('c');") &&
       check_usual_layer(dir, "second.db", second) && check_rows(second, "c");
  ok = ok && exec_sql(first, "INSERT INTO t VALUES ('b');") &&
       check_rows(first, "a,b");
  if (sqlite3_close(first) != SQLITE_OK) ok = fail_db("close first", first);
  ok = ok && read_repository(ctx, argv[6], argv[7]);
  ok = stop_client(opts, ctx) && ok;

  first = open_db(dir, "first.db");
  ok = ok && first != NULL && check_rows(first, "a,b") && second != NULL &&
       exec_sql(second, "INSERT INTO t VALUES ('d');") &&
       check_rows(second, "c,d");
  if (first != NULL && sqlite3_close(first) != SQLITE_OK)
    ok = fail_db("close first", first);
  if (second != NULL && sqlite3_close(second) != SQLITE_OK)
    ok = fail_db("close second", second);
  return ok;
}

/* A database that the program opens while a repository is attached and keeps
 * using after kelvo_fini. */
static int run_late(char **argv) {
  const char *dir = argv[8];
  kelvo_context *ctx = NULL;
  kelvo_option_map *opts = start_client(argv, &ctx);
  sqlite3 *db;
  int ok;
  if (opts == NULL) return 0;
  ok = read_repository(ctx, argv[6], argv[7]);
  db = open_db(dir, "late.db");
  ok = ok && db != NULL &&
       exec_sql(db, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a');") &&
       check_usual_layer(dir, "late.db", db);
  ok = ok && read_repository(ctx, argv[6], argv[7]);
  ok = stop_client(opts, ctx) && ok;

  ok = ok && db != NULL && exec_sql(db, "INSERT INTO t VALUES ('b');") &&
       check_rows(db, "a,b");
  if (db != NULL && sqlite3_close(db) != SQLITE_OK) ok = fail_db("close", db);
  db = open_db(dir, "late.db");
  ok = ok && db != NULL && check_rows(db, "a,b");
  if (db != NULL && sqlite3_close(db) != SQLITE_OK) ok = fail_db("close", db);
  return ok;
}

/* SQLite in single-thread mode with a connection open: no initialisation. */
static int run_single(char **argv) {
  const char *dir = argv[8];
  kelvo_option_map *opts;
  sqlite3 *db;
  int ok = 1;
  /* Configuration needs SQLite shut down; looking up the layer started it. */
  if (sqlite3_shutdown() != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK) {
    fprintf(stderr, "e2e_sqlite: SQLite refuses single-thread mode\n");
    return 0;
  }
  db = open_db(dir, "single.db");
  if (db == NULL ||
      !exec_sql(db, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a');"))
    return 0;
  opts = make_options(argv);
  if (kelvo_init_v2(opts) == LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_sqlite: initialised beside single-thread SQLite\n");
    kelvo_fini();
    ok = 0;
  } else if (!logged_single_thread) {
    fprintf(stderr, "e2e_sqlite: the refusal does not name the reason\n");
    ok = 0;
  }
  kelvo_options_fini(opts);
  ok = exec_sql(db, "INSERT INTO t VALUES ('b');") && check_rows(db, "a,b") &&
       ok;
  if (sqlite3_close(db) != SQLITE_OK) ok = fail_db("close", db);
  return ok;
}

/* SQLite set to single-thread mode before anything is open: the library's
 * threads would share connections without mutexes, so it refuses. */
static int run_single_unused(char **argv) {
  kelvo_option_map *opts;
  kelvo_errors rc;
  int ok = 1;
  if (sqlite3_shutdown() != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_SINGLETHREAD) != SQLITE_OK) {
    fprintf(stderr, "e2e_sqlite: SQLite refuses single-thread mode\n");
    return 0;
  }
  opts = make_options(argv);
  rc = kelvo_init_v2(opts);
  if (rc == LIBKELVO_ERR_OK) {
    fprintf(stderr, "e2e_sqlite: initialised beside single-thread SQLite\n");
    kelvo_fini();
    ok = 0;
  } else if (rc != LIBKELVO_ERR_UNKNOWN || !logged_single_thread) {
    fprintf(stderr, "e2e_sqlite: refused with %d, reason logged: %d\n", rc,
            logged_single_thread);
    ok = 0;
  }
  kelvo_options_fini(opts);
  return use_new_db(argv[8], "single-unused.db") && ok;
}

/* The program's own file layer and page cache: SQLite's built-in ones with a
 * count of the databases opened and the caches created through them. */
static sqlite3_vfs *base_vfs;
static sqlite3_vfs own_vfs;
static int own_vfs_opens;
static sqlite3_pcache_methods2 base_pcache;
static sqlite3_pcache_methods2 own_pcache;
static int own_pcache_creates;

static int own_vfs_open(sqlite3_vfs *vfs, const char *name, sqlite3_file *file,
                        int flags, int *out_flags) {
  (void)vfs;
  if (flags & SQLITE_OPEN_MAIN_DB) ++own_vfs_opens;
  return base_vfs->xOpen(base_vfs, name, file, flags, out_flags);
}

static sqlite3_pcache *own_pcache_create(int page_size, int extra_size,
                                         int purgeable) {
  ++own_pcache_creates;
  return base_pcache.xCreate(page_size, extra_size, purgeable);
}

static int check_own_default(const char *when) {
  sqlite3_vfs *vfs = sqlite3_vfs_find(NULL);
  if (vfs == &own_vfs) return 1;
  fprintf(stderr, "e2e_sqlite: %s the default file layer is '%s'\n", when,
          vfs == NULL ? "none" : vfs->zName);
  return 0;
}

/* A new database of the program: opened through its own layer and with a
 * page cache of its own module. */
static int check_own_layers(const char *dir, const char *name,
                            const char *when) {
  const int opens = own_vfs_opens;
  const int creates = own_pcache_creates;
  if (!use_new_db(dir, name)) return 0;
  if (own_vfs_opens == opens + 1 && own_pcache_creates > creates) return 1;
  fprintf(stderr,
          "e2e_sqlite: %s %s took %d opens of the program's layer and %d "
          "page caches of its module\n",
          when, name, own_vfs_opens - opens, own_pcache_creates - creates);
  return 0;
}

static int run_layer(char **argv) {
  const char *dir = argv[8];
  kelvo_context *ctx = NULL;
  kelvo_option_map *opts;
  sqlite3_pcache_methods2 pcache;
  int ok;
  /* A page cache module is taken only while SQLite is shut down. */
  if (sqlite3_shutdown() != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &base_pcache) != SQLITE_OK)
    return 0;
  own_pcache = base_pcache;
  own_pcache.xCreate = own_pcache_create;
  if (sqlite3_config(SQLITE_CONFIG_PCACHE2, &own_pcache) != SQLITE_OK) return 0;
  base_vfs = sqlite3_vfs_find(NULL);
  if (base_vfs == NULL) return 0;
  own_vfs = *base_vfs;
  own_vfs.pNext = NULL;
  own_vfs.zName = "e2e-own";
  own_vfs.xOpen = own_vfs_open;
  if (sqlite3_vfs_register(&own_vfs, 1) != SQLITE_OK || !check_own_default(""))
    return 0;

  opts = start_client(argv, &ctx);
  if (opts == NULL) return 0;
  ok = check_own_default("after kelvo_init_v2") &&
       read_repository(ctx, argv[6], argv[7]) &&
       check_own_default("while attached") &&
       check_own_layers(dir, "attached.db", "while attached");
  ok = stop_client(opts, ctx) && ok;
  ok = ok && check_own_default("after kelvo_fini") &&
       check_own_layers(dir, "after.db", "after kelvo_fini");

  /* Nothing is open now; the module reads back only while shut down. */
  if (ok && (sqlite3_shutdown() != SQLITE_OK ||
             sqlite3_config(SQLITE_CONFIG_GETPCACHE2, &pcache) != SQLITE_OK ||
             pcache.xCreate != own_pcache_create)) {
    fprintf(stderr, "e2e_sqlite: the page cache module is not the program's\n");
    ok = 0;
  }
  return ok;
}

static int run_limits(char **argv) {
  const sqlite3_int64 hard = 64 * 1024 * 1024;
  const sqlite3_int64 soft = 32 * 1024 * 1024;
  kelvo_context *ctx = NULL;
  kelvo_option_map *opts;
  int ok;
  sqlite3_hard_heap_limit64(hard);
  sqlite3_soft_heap_limit64(soft);
  if (!check_limits(hard, soft, "before kelvo_init_v2")) return 0;

  opts = start_client(argv, &ctx);
  if (opts == NULL) return 0;
  /* The look-ups of the reads are where the library limits its own use. */
  ok = check_limits(hard, soft, "after kelvo_init_v2") &&
       read_repository(ctx, argv[6], argv[7]) &&
       check_limits(hard, soft, "while attached");
  ok = stop_client(opts, ctx) && ok;
  return ok && use_new_db(argv[8], "limits.db");
}

/* Without memory counting SQLite cannot tell that the program's connection
 * holds memory: the library must not take SQLite over under it. */
static int run_uncounted(char **argv) {
  const char *dir = argv[8];
  kelvo_context *ctx = NULL;
  kelvo_option_map *opts;
  sqlite3_stmt *count = NULL;
  sqlite3 *db;
  int ok;
  if (sqlite3_shutdown() != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK)
    return 0;
  db = open_db(dir, "uncounted.db");
  if (db == NULL ||
      !exec_sql(db, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a');"))
    return 0;

  opts = start_client(argv, &ctx);
  if (opts == NULL) return 0;
  /* Pages and a statement that the connection takes while the library is
   * there and gives back after kelvo_fini. */
  ok = read_repository(ctx, argv[6], argv[7]) &&
       exec_sql(db,
                "INSERT INTO t VALUES ('b');"
                "CREATE TABLE big (x BLOB);"
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n"
                " WHERE i < 200) INSERT INTO big SELECT randomblob(4000) FROM n;") &&
       check_rows(db, "a,b") &&
       sqlite3_prepare_v2(db, "SELECT count(*) FROM big;", -1, &count,
                          NULL) == SQLITE_OK &&
       read_repository(ctx, argv[6], argv[7]);
  ok = stop_client(opts, ctx) && ok;
  if (ok && (sqlite3_step(count) != SQLITE_ROW ||
             sqlite3_column_int(count, 0) != 200)) {
    ok = fail_db("count after kelvo_fini", db);
  }
  sqlite3_finalize(count);
  ok = ok && exec_sql(db, "INSERT INTO t VALUES ('c'); DELETE FROM big;") &&
       check_rows(db, "a,b,c");
  if (sqlite3_close(db) != SQLITE_OK) ok = fail_db("close", db);
  db = open_db(dir, "uncounted.db");
  ok = ok && db != NULL && check_rows(db, "a,b,c");
  if (db != NULL && sqlite3_close(db) != SQLITE_OK) ok = fail_db("close", db);
  return ok;
}

/* The program's log callback, which counts the program's own messages. */
static const char kProbe[] = "e2e_sqlite probe";
static int probes_heard;

static void program_log(void *user_data, int error_code, const char *msg) {
  (void)user_data;
  (void)error_code;
  if (strcmp(msg, kProbe) == 0) ++probes_heard;
}

static int check_program_log(const char *when) {
  const int heard = probes_heard;
  sqlite3_log(SQLITE_NOTICE, kProbe);
  if (probes_heard == heard + 1) return 1;
  fprintf(stderr, "e2e_sqlite: %s the program's log callback hears nothing\n",
          when);
  return 0;
}

/* SQLite is in use by the program's database: the library must leave its
 * configuration, the log callback among it, as it is. */
static int run_log(char **argv) {
  const char *dir = argv[8];
  kelvo_context *ctx = NULL;
  kelvo_option_map *opts;
  sqlite3 *db;
  int ok;
  if (sqlite3_shutdown() != SQLITE_OK ||
      sqlite3_config(SQLITE_CONFIG_LOG, program_log, NULL) != SQLITE_OK)
    return 0;
  db = open_db(dir, "log.db");
  if (db == NULL ||
      !exec_sql(db, "CREATE TABLE t (x TEXT); INSERT INTO t VALUES ('a');") ||
      !check_program_log("with a database open"))
    return 0;

  opts = start_client(argv, &ctx);
  if (opts == NULL) return 0;
  ok = check_program_log("after kelvo_init_v2") &&
       read_repository(ctx, argv[6], argv[7]) &&
       check_program_log("while attached") &&
       exec_sql(db, "INSERT INTO t VALUES ('b');");
  ok = stop_client(opts, ctx) && ok;
  ok = ok && check_program_log("after kelvo_fini") &&
       exec_sql(db, "INSERT INTO t VALUES ('c');") && check_rows(db, "a,b,c");
  if (sqlite3_close(db) != SQLITE_OK) ok = fail_db("close", db);
  return ok && check_program_log("after the database closed");
}

/* SQLite's temporary directory as the program gives it. A string of the
 * program's own is how SQLite's documentation sets it, before SQLite is
 * used, and leaves SQLite unused; one of SQLite's heap (which SQLite counts
 * as in use) replaces and frees the string there, as the temp_store_directory
 * pragma does. The program's string stays there, the same pointer with the
 * same text, while attached and after kelvo_fini. */
static const struct {
  const char *name;
  int while_attached; /* given while attached, else before kelvo_init_v2 */
  int from_heap;      /* from sqlite3_mprintf, else the program's own */
} kTempCases[] = {
    {"own string before kelvo_init_v2", 0, 0},
    {"SQLite's heap before kelvo_init_v2", 0, 1},
    {"own string while attached", 1, 0},
    {"SQLite's heap while attached", 1, 1},
};

static char temp_dir_text[1024];

static char *give_temp_dir(int from_heap) {
  char *dir = from_heap ? sqlite3_mprintf("%s", temp_dir_text) : temp_dir_text;
  if (dir == NULL) return NULL;
  sqlite3_free(sqlite3_temp_directory);
  sqlite3_temp_directory = dir;
  return dir;
}

static int check_temp_dir(const char *dir, const char *when) {
  /* Another string may be gone already: only the program's is read. */
  if (sqlite3_temp_directory == dir && strcmp(dir, temp_dir_text) == 0)
    return 1;
  fprintf(stderr, "e2e_sqlite: %s SQLite's temporary directory is %s\n", when,
          sqlite3_temp_directory == NULL ? "none"
          : sqlite3_temp_directory == dir ? "the program's string, changed"
                                          : "another string");
  return 0;
}

static int run_temp_case(char **argv, unsigned i) {
  const int attached = kTempCases[i].while_attached;
  kelvo_context *ctx = NULL;
  kelvo_option_map *opts;
  char *dir = NULL;
  char name[32];
  int ok;
  if (!attached && (dir = give_temp_dir(kTempCases[i].from_heap)) == NULL)
    return 0;
  opts = start_client(argv, &ctx);
  if (opts == NULL) return 0;
  ok = (attached || check_temp_dir(dir, "after kelvo_init_v2")) &&
       read_repository(ctx, argv[6], argv[7]);
  if (ok && attached) {
    dir = give_temp_dir(kTempCases[i].from_heap);
    ok = dir != NULL;
  }
  ok = ok && check_temp_dir(dir, "while attached") &&
       read_repository(ctx, argv[6], argv[7]) &&
       check_temp_dir(dir, "while attached");
  ok = stop_client(opts, ctx) && ok;
  snprintf(name, sizeof(name), "temp-%u.db", i);
  ok = ok && check_temp_dir(dir, "after kelvo_fini") &&
       use_new_db(argv[8], name) && check_temp_dir(dir, "after kelvo_fini");
  if (ok && kTempCases[i].from_heap) {
    sqlite3_free(dir);
    sqlite3_temp_directory = NULL;
  }
  return ok;
}

static int run_temp(char **argv) {
  unsigned i;
  int ok = 1;
  snprintf(temp_dir_text, sizeof(temp_dir_text), "%s", argv[8]);
  for (i = 0; i < sizeof(kTempCases) / sizeof(kTempCases[0]); ++i) {
    int status = -1;
    pid_t pid;
    fflush(NULL);
    pid = fork();
    if (pid == 0) {
      const int passed = run_temp_case(argv, i);
      fflush(NULL);
      _exit(passed ? 0 : 1);
    }
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      fprintf(stderr, "e2e_sqlite: temporary directory, %s: FAILED (%d)\n",
              kTempCases[i].name, status);
      ok = 0;
    }
  }
  return ok;
}

static const struct {
  const char *name;
  int (*run)(char **argv);
} kModes[] = {
    {"early", run_early},          {"late", run_late},
    {"single", run_single},        {"single-unused", run_single_unused},
    {"layer", run_layer},          {"limits", run_limits},
    {"uncounted", run_uncounted},  {"log", run_log},
    {"temp", run_temp},
};

int main(int argc, char **argv) {
  sqlite3_vfs *vfs;
  int (*run)(char **argv) = NULL;
  unsigned i;
  int ok;
  for (i = 0; argc == 9 && i < sizeof(kModes) / sizeof(kModes[0]); ++i) {
    if (strcmp(argv[1], kModes[i].name) == 0) run = kModes[i].run;
  }
  if (run == NULL) {
    fprintf(stderr,
            "usage: e2e_sqlite early|late|single|single-unused|layer|limits|"
            "uncounted|log|temp URL PUBKEY CACHE_DIR FQRN SOURCES_DIR LIST "
            "DB_DIR\n");
    return 2;
  }
  /* What was said comes out before a crash. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  vfs = sqlite3_vfs_find(NULL);
  if (vfs == NULL) return 2;
  snprintf(default_vfs, sizeof(default_vfs), "%s", vfs->zName);
  kelvo_set_log_fn(log_stderr);
  ok = run(argv);
  printf("e2e_sqlite: %s: %s\n", argv[1], ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
