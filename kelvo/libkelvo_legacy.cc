// Legacy option strings and their conversion into options handles.

#include "kelvo/libkelvo_legacy.h"

#include <cassert>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/libkelvo.h"
#include "kelvo/libkelvo_int.h"
#include "kelvo/options.h"
#include "kelvo/util/string.h"

namespace {

const char *kDefaultPublicKey = "/etc/kelvo/keys/default.pub";

// Pairs keep the order of the string and repeats are not merged; parse_options applies them in
// turn, so with cachedir=/a,cachedir=/b the second value stays.
typedef std::vector<std::pair<std::string, std::string> > OptionList;

// Splits at unescaped commas; the first unescaped "=" of an option separates
// its name from its value.  A trailing lone backslash is dropped.
OptionList SplitOptions(const char *options) {
  OptionList result;
  std::string name;
  std::string value;
  bool in_value = false;
  for (const char *c = options; *c != '\0'; ++c) {
    // Escapes are taken before the separator tests, so an escaped comma or equals sign lands in
    // the text as a plain character. As an example, a\,b=c=d,e gives the name "a,b" with the value
    // "c=d", then the name "e" with an empty value: the second equals sign finds in_value set and
    // is kept.
    if (*c == '\\') {
      ++c;
      // Without this break the loop's own increment would step past the terminator and read beyond
      // the string.
      if (*c == '\0') break;
      (in_value ? value : name).push_back(*c);
    } else if (*c == ',') {
      // Leading, doubled and trailing commas add nothing, and neither does a lone equals sign. An
      // option such as =x is kept with an empty name, which set_option then rejects as unknown.
      if (!name.empty() || !value.empty())
        result.push_back(std::make_pair(name, value));
      name.clear();
      value.clear();
      in_value = false;
    } else if (*c == '=' && !in_value) {
      in_value = true;
    } else {
      (in_value ? value : name).push_back(*c);
    }
  }
  if (!name.empty() || !value.empty())
    result.push_back(std::make_pair(name, value));
  return result;
}

// Reads a whole number with scanf's conversion; nothing may follow it.
template <typename T>
bool ScanWhole(const char *value, const char *format, T *result) {
  int consumed = 0;
  T number;
  // The format must end in %n, which stores the number of characters read but does not count as a
  // conversion, so 1 means that the number itself was read. For 12k, consumed is 2 and value[2] is
  // k, so the value is refused; an empty value already fails here.
  if (sscanf(value, format, &number, &consumed) != 1) return false;
  if (value[consumed] != '\0') return false;
  *result = number;
  return true;
}

}  // anonymous namespace

// Presence alone switches a flag on, and no value can switch it off: alien_cache and alien_cache=
// both set it, while alien_cache=no fails and leaves the variable as it was.
int kelvo_option_flag(const char *name, const char *value, bool *var) {
  if (*value != '\0') {
    fprintf(stderr, "Option %s=%s contains a value when none was expected.\n",
            name, value);
    return -1;
  }
  *var = true;
  return 0;
}

int kelvo_option_unsigned(const char *name, const char *value, unsigned *var) {
  if (!ScanWhole(value, "%u%n", var)) {
    fprintf(stderr, "Invalid unsigned integer value for %s=%s\n", name, value);
    return -1;
  }
  return 0;
}

int kelvo_option_int(const char *name, const char *value, int *var) {
  if (!ScanWhole(value, "%d%n", var)) {
    fprintf(stderr, "Invalid integer value for %s=%s\n", name, value);
    return -1;
  }
  return 0;
}

// Takes the empty value too and cannot fail. The checks in verify_sanity test with empty(), so
// logfile= counts there as not given.
int kelvo_option_string(const char * /* name */, const char *value,
                        std::string *var) {
  *var = value;
  return 0;
}

// The starting values double as marks for options that were not given: verify_sanity reads a
// negative nofiles or level and a max_open_files of 0 that way. Changing one here means changing
// the matching test there.
kelvo_global_options::kelvo_global_options()
    : change_to_cache_directory(false),
      alien_cache(false),
      syslog_level(-1),
      log_syslog_level(-1),
      nofiles(-1),
      max_open_files(0),
      quota_limit(0),
      quota_threshold(0),
      rebuild_cachedb(false) {}

// Each alias is stored in a member of its own, so the order of the two in the string does not
// matter and verify_sanity can still see both. A malformed value returns -1 from its reader, an
// unknown name -7.
int kelvo_global_options::set_option(const char *name, const char *value) {
  const std::string n = name;
  if (n == "alien_cache") return kelvo_option_flag(name, value, &alien_cache);
  if (n == "alien_cachedir")
    return kelvo_option_string(name, value, &alien_cachedir);
  if (n == "cache_directory")
    return kelvo_option_string(name, value, &cache_directory);
  if (n == "cachedir") return kelvo_option_string(name, value, &cachedir);
  if (n == "lock_directory")
    return kelvo_option_string(name, value, &lock_directory);
  if (n == "change_to_cache_directory")
    return kelvo_option_flag(name, value, &change_to_cache_directory);
  if (n == "logfile") return kelvo_option_string(name, value, &logfile);
  if (n == "log_file") return kelvo_option_string(name, value, &log_file);
  if (n == "log_prefix") return kelvo_option_string(name, value, &log_prefix);
  if (n == "log_syslog_level")
    return kelvo_option_int(name, value, &log_syslog_level);
  if (n == "syslog_level") return kelvo_option_int(name, value, &syslog_level);
  if (n == "max_open_files")
    return kelvo_option_int(name, value, &max_open_files);
  if (n == "nofiles") return kelvo_option_int(name, value, &nofiles);
  if (n == "quota_limit")
    return kelvo_option_unsigned(name, value, &quota_limit);
  if (n == "quota_threshold")
    return kelvo_option_unsigned(name, value, &quota_threshold);
  if (n == "rebuild_cachedb")
    return kelvo_option_flag(name, value, &rebuild_cachedb);
  fprintf(stderr, "Unknown global option: %s\n", name);
  return -7;
}

// Must run after the last option is set, since it compares final values. Afterwards
// max_open_files, log_syslog_level, log_file and cache_directory hold the result, and those are
// the members kelvo_options_init_legacy reads.
int kelvo_global_options::verify_sanity() {
  if (nofiles >= 0) {
    // With nofiles=512 alone, max_open_files becomes 512; adding max_open_files=512 passes too,
    // but max_open_files=1024 is a conflict. nofiles=0 counts as given, so it also conflicts with
    // 1024.
    if (max_open_files != 0 && max_open_files != nofiles) return -7;
    max_open_files = nofiles;
  }
  if (syslog_level >= 0) {
    if (log_syslog_level > 0 && log_syslog_level != syslog_level) return -7;
    log_syslog_level = syslog_level;
  } else if (log_syslog_level < 0) {
    log_syslog_level = 3;
  }
  if (!logfile.empty()) {
    if (!log_file.empty() && log_file != logfile) return -7;
    log_file = logfile;
  }
  if (!cachedir.empty()) {
    if (!cache_directory.empty() && cache_directory != cachedir) return -7;
    cache_directory = cachedir;
  }
  return 0;
}

kelvo_repo_options::kelvo_repo_options()
    : timeout(2),
      timeout_direct(2),
      pubkey(kDefaultPublicKey),
      allow_unsigned(false) {}

int kelvo_repo_options::set_option(const char *name, const char *value) {
  const std::string n = name;
  if (n == "allow_unsigned")
    return kelvo_option_flag(name, value, &allow_unsigned);
  if (n == "blacklist") return kelvo_option_string(name, value, &blacklist);
  if (n == "deep_mount") return kelvo_option_string(name, value, &deep_mount);
  if (n == "fallback_proxies")
    return kelvo_option_string(name, value, &fallback_proxies);
  if (n == "mountpoint") return kelvo_option_string(name, value, &mountpoint);
  if (n == "proxies") return kelvo_option_string(name, value, &proxies);
  if (n == "pubkey") return kelvo_option_string(name, value, &pubkey);
  if (n == "repo_name") return kelvo_option_string(name, value, &repo_name);
  if (n == "timeout") return kelvo_option_unsigned(name, value, &timeout);
  if (n == "timeout_direct")
    return kelvo_option_unsigned(name, value, &timeout_direct);
  if (n == "tracefile") return kelvo_option_string(name, value, &tracefile);
  if (n == "url") return kelvo_option_string(name, value, &url);
  fprintf(stderr, "Unknown repo option: %s\n", name);
  return -1;
}

namespace {

// The two overloads let the one parse_options template end with a check for the global options
// alone. The pointer type picks the overload at compile time.
int FinishParse(kelvo_global_options *options) {
  return options->verify_sanity();
}
int FinishParse(kelvo_repo_options * /* options */) { return 0; }

}  // anonymous namespace

template <class DerivedT>
int kelvo_options<DerivedT>::parse_options(const char *options) {
  const OptionList list = SplitOptions(options);
  for (unsigned i = 0; i < list.size(); ++i) {
    const int retval =
        this->set_option(list[i].first.c_str(), list[i].second.c_str());
    // Options before the failing one stay set and verify_sanity is not run, so after a nonzero
    // code the object is only fit to be discarded.
    if (retval != 0) return retval;
  }
  return FinishParse(static_cast<DerivedT *>(this));
}

// The body of parse_options is not in the header, so other source files can link only to the
// instances made here. A further option set needs its own line and a FinishParse overload.
template class kelvo_options<kelvo_global_options>;
template class kelvo_options<kelvo_repo_options>;

// Nothing ties this text to the code: the names repeat the comparisons in the set_option methods,
// the defaults repeat the constructors and verify_sanity. A change there has to be made here as
// well.
void usage() {
  fprintf(stderr,
    "Kelvo client library, version 2.13.0\n"
    "Reads repositories over HTTP without mounting them.\n"
    "These option strings are kept for older programs; new programs use\n"
    "options handles.\n"
    "\n"
    "Options are given as option1,option2,...; within an option, \",\" and\n"
    "\"\\\" must be preceded by \"\\\".\n"
    "\n"
    "There are global options, taken by kelvo_init, and repository options,\n"
    "taken by kelvo_attach_repo.\n"
    "\n"
    "Global options:\n"
    "  cache_directory/cachedir=DIR  Where to keep the disk cache\n"
    "  change_to_cache_directory     Change into the cache directory\n"
    "  alien_cache                   Treat the cache directory as an alien "
    "cache\n"
    "  alien_cachedir=DIR            An explicit alien cache directory\n"
    "  lock_directory=DIR            Directory for the per-instance lock "
    "files;\n"
    "                                on a file system with POSIX locks, "
    "different\n"
    "                                from the alien cache; defaults to "
    "cache_directory\n"
    "  (log_)syslog_level=LEVEL      1 debug, 2 info, 3 notice (default "
    "notice)\n"
    "  log_prefix                    Prefix of syslog messages\n"
    "  log_file/logfile              Log everything to a file\n"
    "  nofiles/max_open_files        Soft limit of open files\n"
    "\n"
    "Repository options:\n"
    "  repo_name=REPO_NAME           Unique name of the repository\n"
    "  url=REPOSITORY_URL            Server URLs separated by \";\"\n"
    "  timeout=SECONDS               Network time-out with proxy (default "
    "2)\n"
    "  timeout_direct=SECONDS        Network time-out without proxy "
    "(default 2)\n"
    "  proxies=HTTP_PROXIES          Proxy list: groups separated by \";\", "
    "members by \"|\"\n"
    "  fallback_proxies=PROXIES      Proxies used when the list above "
    "fails\n"
    "  tracefile=FILE                Trace file\n"
    "  pubkey=PEMFILE                Public RSA key that verifies the "
    "whitelist signature\n"
    "  allow_unsigned                Accept unsigned catalogs\n"
    "  deep_mount=PREFIX             Path prefix when a nested catalog is "
    "the root\n"
    "  mountpoint=PATH               Path of the repository's root\n"
    "  blacklist=FILE                Local blacklist of certificates, taking\n"
    "                                precedence over the whitelist\n");
}

extern "C" {

kelvo_option_map *kelvo_options_init_legacy(const char *legacy_options) {
  kelvo_options<kelvo_global_options> global_opts;
  if (global_opts.parse_options(legacy_options) != 0) {
    fprintf(stderr, "Invalid KELVO global options: %s.\n", legacy_options);
    usage();
    return NULL;
  }

  // Created only after the string has parsed, so the early return above has no handle to release.
  // The caller owns the handle that is returned.
  kelvo_option_map *opts = kelvo_options_init();
  kelvo_options_set(opts, "KELVO_CACHE_DIR",
                    global_opts.cache_directory.c_str());
  if (!global_opts.lock_directory.empty()) {
    kelvo_options_set(opts, "KELVO_WORKSPACE",
                      global_opts.lock_directory.c_str());
  }
  if (global_opts.alien_cache) {
    kelvo_options_set(opts, "KELVO_ALIEN_CACHE",
                      global_opts.cache_directory.c_str());
  }
  // Written after the alien_cache setting, so when both options are given the explicit directory
  // is the last value set for the key.
  if (!global_opts.alien_cachedir.empty()) {
    kelvo_options_set(opts, "KELVO_ALIEN_CACHE",
                      global_opts.alien_cachedir.c_str());
  }
  kelvo_options_set(opts, "KELVO_SYSLOG_LEVEL",
                    StringifyInt(global_opts.log_syslog_level).c_str());
  if (!global_opts.log_prefix.empty()) {
    kelvo_options_set(opts, "KELVO_SYSLOG_PREFIX",
                      global_opts.log_prefix.c_str());
  }
  if (!global_opts.log_file.empty()) {
    kelvo_options_set(opts, "KELVO_DEBUGLOG", global_opts.log_file.c_str());
  }
  if (global_opts.max_open_files > 0) {
    kelvo_options_set(opts, "KELVO_NFILES",
                      StringifyInt(global_opts.max_open_files).c_str());
  }
  return opts;
}

kelvo_option_map *kelvo_options_clone_legacy(kelvo_option_map *opts,
                                             const char *legacy_options) {
  kelvo_options<kelvo_repo_options> repo_opts;
  if (repo_opts.parse_options(legacy_options) != 0) return NULL;
  if (repo_opts.url.empty()) return NULL;

  kelvo_option_map *result = kelvo_options_clone(opts);
  result->SwitchTemplateManager(
      new DefaultOptionsTemplateManager(repo_opts.repo_name));
  kelvo_options_set(result, "KELVO_FQRN", repo_opts.repo_name.c_str());
  // The time-outs, the fallback proxies and the public key are written even when the string does
  // not name them. A value that the clone took over from opts is thus replaced, for instance by
  // the default of 2 seconds.
  kelvo_options_set(result, "KELVO_TIMEOUT",
                    StringifyUint(repo_opts.timeout).c_str());
  kelvo_options_set(result, "KELVO_TIMEOUT_DIRECT",
                    StringifyUint(repo_opts.timeout_direct).c_str());
  kelvo_options_set(result, "KELVO_SERVER_URL", repo_opts.url.c_str());
  // Three sources in order: the proxies of the string, else a value already defined in the clone,
  // else DIRECT.
  if (!repo_opts.proxies.empty()) {
    kelvo_options_set(result, "KELVO_HTTP_PROXY", repo_opts.proxies.c_str());
  } else if (!result->IsDefined("KELVO_HTTP_PROXY")) {
    kelvo_options_set(result, "KELVO_HTTP_PROXY", "DIRECT");
  }
  kelvo_options_set(result, "KELVO_FALLBACK_PROXY",
                    repo_opts.fallback_proxies.c_str());
  kelvo_options_set(result, "KELVO_PUBLIC_KEY", repo_opts.pubkey.c_str());
  if (!repo_opts.blacklist.empty()) {
    kelvo_options_set(result, "KELVO_BLACKLIST", repo_opts.blacklist.c_str());
  }
  return result;
}

// The older, smaller set of result codes of kelvo_init.
static int LegacyInitResult(const loader::Failures result) {
  // Several causes share a code: signature, catalog and WPAD failures all give -5, and whatever is
  // not listed gives -10. kelvo_init also returns -7 when the string itself is refused.
  switch (result) {
    case loader::kFailOk: return 0;
    case loader::kFailPermission: return -1;
    case loader::kFailCacheDir: return -2;
    case loader::kFailLockWorkspace: return -4;
    case loader::kFailSignature:
    case loader::kFailCatalog:
    case loader::kFailWpad: return -5;
    case loader::kFailQuota: return -6;
    case loader::kFailOptions: return -7;
    default: return -10;
  }
}

int kelvo_init(const char *options) {
  kelvo_option_map *opts = kelvo_options_init_legacy(options);
  if (opts == NULL) return -7;

  const loader::Failures result = LibGlobals::Initialize(opts);
  // The handle goes to the instance before the result is checked, so this happens after a failed
  // start too, and it has to precede CleanupInstance. Nothing in this function frees the handle
  // itself.
  LibGlobals::GetInstance()->set_options_mgr(opts);
  if (result != loader::kFailOk) LibGlobals::CleanupInstance();
  return LegacyInitResult(result);
}

kelvo_context *kelvo_attach_repo(const char *options) {
  kelvo_option_map *base = kelvo_options_init();
  kelvo_option_map *opts = kelvo_options_clone_legacy(base, options);
  kelvo_options_fini(base);
  if (opts == NULL) {
    fprintf(stderr, "Invalid KELVO options: %s.\n", options);
    usage();
    return NULL;
  }

  std::string fqrn;
  const bool retval = opts->GetValue("KELVO_FQRN", &fqrn);
  assert(retval);
  LibContext *ctx = LibContext::Create(fqrn, opts);
  assert(ctx != NULL);
  // A failed mount shows in the boot status, not as a null pointer. The context is deleted before
  // the options it was created with, and the options are freed here by hand because
  // set_options_mgr has not been called yet.
  if (ctx->mount_point()->boot_status() != loader::kFailOk) {
    delete ctx;
    kelvo_options_fini(opts);
    return NULL;
  }
  ctx->set_options_mgr(opts);
  return ctx;
}

}  // extern "C"
