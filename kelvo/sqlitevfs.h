#ifndef KELVO_SQLITEVFS_H_
#define KELVO_SQLITEVFS_H_

class CacheManager;
namespace perf {
class Statistics;
}

// A read-only SQLite file layer over the cache manager: the file name "@"
// followed by a decimal cache-manager descriptor opens that object, every
// read goes to the cache manager's Pread, and whatever would write, lock or
// journal is refused or answered with a constant.  It is registered beside
// SQLite's own layers, so that other databases of the process keep those.
namespace sqlite {

// The layer's name, for sqlite3_open_v2.
extern const char *const kVfsRdOnlyName;

enum VfsOptions {
  kVfsOptNone = 0,
  // Becomes SQLite's default file layer
  kVfsOptDefault,
};

bool RegisterVfsRdOnly(CacheManager *cache_mgr, perf::Statistics *statistics,
                       const VfsOptions options);
bool UnregisterVfsRdOnly();
void ReplaceCacheManager(CacheManager *new_cache_mgr);
// The next read or close of a file on descriptor from continues on to;
// each mapping is used once.  Only while no file of the layer is in use.
void RegisterFdMapping(int from, int to);

}  // namespace sqlite

#endif  // KELVO_SQLITEVFS_H_
