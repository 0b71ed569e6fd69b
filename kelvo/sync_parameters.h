/*
 * Holds the settings of one sync run in a plain struct with public fields and no checks of its
 * own. The constructor gives every number, flag and pointer a starting value, so a caller assigns
 * only what differs. Apart from the union file system type, the strings start empty. Nothing here
 * ties fields together, so whoever fills the struct has to keep related values consistent.
 */
#ifndef KELVO_SYNC_PARAMETERS_H_
#define KELVO_SYNC_PARAMETERS_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/repository_tag.h"

namespace upload {
class Spooler;
}

// Everything one sync run is told by the publisher.
struct SyncParameters {
  static const unsigned kDefaultMaxWeight = 100000;
  static const unsigned kDefaultMinWeight = 1000;
  // The chunk sizes are in bytes and double from one to the next (4194304, 8388608, 16777216),
  // which keeps minimum below average below maximum.
  static const size_t kDefaultMinFileChunkSize = 4 * 1024 * 1024;
  static const size_t kDefaultAvgFileChunkSize = 8 * 1024 * 1024;
  static const size_t kDefaultMaxFileChunkSize = 16 * 1024 * 1024;
  // The constructor does not apply these three limits: the matching fields start at 0, so code
  // that wants the defaults has to assign them.
  static const unsigned kDefaultNestedKcatalogLimit = 500;
  static const unsigned kDefaultRootKcatalogLimit = 200;
  static const unsigned kDefaultFileMbyteLimit = 1024;

  SyncParameters()
      : spooler(NULL),
        union_fs_type("aufs"),
        print_changeset(false),
        dry_run(false),
        mucatalogs(false),
        use_file_chunking(false),
        generate_legacy_bulk_chunks(false),
        ignore_xdir_hardlinks(false),
        stop_for_catalog_tweaks(false),
        include_xattrs(false),
        enable_mtime_ns(false),
        external_data(false),
        direct_io(false),
        voms_authz(false),
        virtual_dir_actions(0),
        ignore_special_files(false),
        branched_catalog(false),
        compression_alg(zlib::kZlibDefault),
        enforce_limits(false),
        nested_kcatalog_limit(0),
        root_kcatalog_limit(0),
        file_mbyte_limit(0),
        min_file_chunk_size(kDefaultMinFileChunkSize),
        avg_file_chunk_size(kDefaultAvgFileChunkSize),
        max_file_chunk_size(kDefaultMaxFileChunkSize),
        manual_revision(0),
        ttl_seconds(0),
        max_concurrent_write_jobs(0),
        num_upload_tasks(1),
        is_balanced(false),
        max_weight(kDefaultMaxWeight),
        min_weight(kDefaultMinWeight),
        gid(-1),
        uid(-1) {}

  // A plain pointer that the struct never frees; copies of the struct share the same spooler. It
  // is NULL until someone sets it.
  upload::Spooler *spooler;
  std::string repo_name;
  std::string dir_union;
  std::string dir_scratch;
  std::string dir_rdonly;
  std::string dir_temp;
  shash::Any base_hash;
  std::string stratum0;
  std::string manifest_path;
  std::string spooler_definition;
  std::string union_fs_type;
  std::string public_keys;
  std::string authz_file;
  std::string tar_file;
  std::string base_directory;
  std::string to_delete;
  std::string cache_dir;
  bool print_changeset;
  bool dry_run;
  bool mucatalogs;
  bool use_file_chunking;
  bool generate_legacy_bulk_chunks;
  bool ignore_xdir_hardlinks;
  bool stop_for_catalog_tweaks;
  bool include_xattrs;
  bool enable_mtime_ns;
  bool external_data;
  bool direct_io;
  bool voms_authz;
  int virtual_dir_actions;  // bits of catalog::VirtualCatalog::kAction...
  bool ignore_special_files;
  bool branched_catalog;
  zlib::Algorithms compression_alg;
  bool enforce_limits;
  unsigned nested_kcatalog_limit;
  unsigned root_kcatalog_limit;
  unsigned file_mbyte_limit;
  size_t min_file_chunk_size;
  size_t avg_file_chunk_size;
  size_t max_file_chunk_size;
  uint64_t manual_revision;
  uint64_t ttl_seconds;
  uint64_t max_concurrent_write_jobs;
  unsigned num_upload_tasks;
  bool is_balanced;
  unsigned max_weight;
  unsigned min_weight;
  // gid_t and uid_t are unsigned on Linux, so the initial -1 is stored as 4294967295. Test for it
  // with a cast, as in gid == static_cast<gid_t>(-1); gid < 0 is never true.
  gid_t gid;
  uid_t uid;
  std::string session_token_file;
  std::string key_file;
  RepositoryTag repo_tag;
};

#endif  // KELVO_SYNC_PARAMETERS_H_
