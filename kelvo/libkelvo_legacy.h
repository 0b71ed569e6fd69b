#ifndef KELVO_LIBKELVO_LEGACY_H_
#define KELVO_LIBKELVO_LEGACY_H_

// The older configuration of the client library: one comma-separated option
// string for the process and one per repository.  Within an option, a
// backslash makes the next character literal.

#include <string>

// Set by kelvo_init's string.
struct kelvo_global_options {
  kelvo_global_options();
  int set_option(const char *name, const char *value);
  // Reconciles the alias pairs; -7 on a conflict.
  int verify_sanity();

  std::string cache_directory;
  std::string cachedir;  // alias of cache_directory
  std::string alien_cachedir;
  std::string lock_directory;
  bool change_to_cache_directory;
  bool alien_cache;
  int syslog_level;  // alias of log_syslog_level; -1 when not given
  int log_syslog_level;
  std::string log_prefix;
  std::string logfile;  // alias of log_file
  std::string log_file;
  int nofiles;  // alias of max_open_files; -1 when not given
  int max_open_files;
  unsigned quota_limit;
  unsigned quota_threshold;
  bool rebuild_cachedb;
};

// Set by kelvo_attach_repo's string.
struct kelvo_repo_options {
  kelvo_repo_options();
  int set_option(const char *name, const char *value);

  unsigned timeout;
  unsigned timeout_direct;
  std::string url;
  std::string external_url;
  std::string proxies;
  std::string fallback_proxies;
  std::string tracefile;
  std::string pubkey;
  std::string deep_mount;
  std::string blacklist;
  std::string repo_name;
  std::string root_hash;
  std::string mountpoint;
  bool allow_unsigned;
};

template <class DerivedT>
class kelvo_options : public DerivedT {
 public:
  // 0 or the code of the first option that cannot be set.
  int parse_options(const char *options);
};

// Value readers: 0, or -1 and one line on standard error.
int kelvo_option_flag(const char *name, const char *value, bool *var);
int kelvo_option_unsigned(const char *name, const char *value, unsigned *var);
int kelvo_option_int(const char *name, const char *value, int *var);
int kelvo_option_string(const char *name, const char *value, std::string *var);

// Summary of both option sets, on standard error.
void usage();

#endif  // KELVO_LIBKELVO_LEGACY_H_
