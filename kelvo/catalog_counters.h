#ifndef KELVO_CATALOG_COUNTERS_H_
#define KELVO_CATALOG_COUNTERS_H_

#include <stdint.h>

#include <map>
#include <string>

namespace catalog {

class CatalogDatabase;
class DirectoryEntry;

// Which counters an older catalog file may lack; those read as 0.
struct LegacyMode {
  enum Type {
    kNoLegacy = 0,
    kNoSpecials,
    kNoExternals,
    kNoXattrs,
    kLegacy,
  };
};

// The statistics of a catalog: its own entries ("self") and those of all
// catalogs nested below it ("subtree"), stored one row per counter.
template <typename FieldT>
class TreeCountersBase {
 public:
  typedef std::map<std::string, const FieldT *> FieldsMap;

  struct Fields {
    Fields()
        : regular_files(0),
          symlinks(0),
          specials(0),
          directories(0),
          nested_catalogs(0),
          chunked_files(0),
          file_chunks(0),
          file_size(0),
          chunked_file_size(0),
          xattrs(0),
          externals(0),
          external_file_size(0) {}

    // In the arithmetic of the receiver: unsigned fields wrap modulo 2^64.
    template <typename T>
    void Add(const T &other) {
      regular_files += other.regular_files;
      symlinks += other.symlinks;
      specials += other.specials;
      directories += other.directories;
      nested_catalogs += other.nested_catalogs;
      chunked_files += other.chunked_files;
      file_chunks += other.file_chunks;
      file_size += other.file_size;
      chunked_file_size += other.chunked_file_size;
      xattrs += other.xattrs;
      externals += other.externals;
      external_file_size += other.external_file_size;
    }
    template <typename T>
    void Subtract(const T &other) {
      regular_files -= other.regular_files;
      symlinks -= other.symlinks;
      specials -= other.specials;
      directories -= other.directories;
      nested_catalogs -= other.nested_catalogs;
      chunked_files -= other.chunked_files;
      file_chunks -= other.file_chunks;
      file_size -= other.file_size;
      chunked_file_size -= other.chunked_file_size;
      xattrs -= other.xattrs;
      externals -= other.externals;
      external_file_size -= other.external_file_size;
    }

    void FillFieldsMap(const std::string &prefix, FieldsMap *map) const {
      (*map)[prefix + "regular"] = &regular_files;
      (*map)[prefix + "symlink"] = &symlinks;
      (*map)[prefix + "special"] = &specials;
      (*map)[prefix + "dir"] = &directories;
      (*map)[prefix + "nested"] = &nested_catalogs;
      (*map)[prefix + "chunked"] = &chunked_files;
      (*map)[prefix + "chunks"] = &file_chunks;
      (*map)[prefix + "file_size"] = &file_size;
      (*map)[prefix + "chunked_size"] = &chunked_file_size;
      (*map)[prefix + "xattr"] = &xattrs;
      (*map)[prefix + "external"] = &externals;
      (*map)[prefix + "external_file_size"] = &external_file_size;
    }

    FieldT regular_files;
    FieldT symlinks;
    FieldT specials;
    FieldT directories;
    FieldT nested_catalogs;
    FieldT chunked_files;
    FieldT file_chunks;
    FieldT file_size;
    FieldT chunked_file_size;
    FieldT xattrs;
    FieldT externals;
    FieldT external_file_size;

  };

  TreeCountersBase() {}

  FieldsMap GetFieldsMap() const;
  // The value of a full counter name ("self_dir"); 0 for unknown names.
  FieldT Get(const std::string &key) const;
  // Self plus subtree by plain name ("dir").
  std::map<std::string, FieldT> GetValues() const;
  // "name,value\n" lines of GetValues in name order.
  std::string GetCsvMap() const;
  void SetZero();

  // A failure at one counter still reads or writes all others.
  bool ReadFromDatabase(const CatalogDatabase &database,
                        const LegacyMode::Type legacy = LegacyMode::kNoLegacy);
  // Adds every field to its stored counter.
  bool WriteToDatabase(const CatalogDatabase &database) const;
  // Stores every field, replacing existing counters.
  bool InsertIntoDatabase(const CatalogDatabase &database) const;

  Fields self;
  Fields subtree;
};

typedef uint64_t Counters_t;
typedef int64_t DeltaCounters_t;

class DeltaCounters : public TreeCountersBase<DeltaCounters_t> {
  friend class Counters;

 public:
  void Increment(const DirectoryEntry &dirent) { ApplyDelta(dirent, 1); }
  void Decrement(const DirectoryEntry &dirent) { ApplyDelta(dirent, -1); }
  // Changes the own counters by the entry's kind; nested catalogs and chunks
  // are counted by the code that adds them.
  void ApplyDelta(const DirectoryEntry &dirent, const int delta);
  // The parent's subtree takes up this catalog's own and subtree entries.
  void PopulateToParent(DeltaCounters *parent) const;
  void RemoveFromSubtree(const DeltaCounters &child);
};

class Counters : public TreeCountersBase<Counters_t> {
 public:
  static DeltaCounters Diff(const Counters &from, const Counters &to);

  void ApplyDelta(const DeltaCounters &delta);
  void AddAsSubtree(DeltaCounters *delta) const;
  void MergeIntoParent(DeltaCounters *parent_delta) const;
  Counters_t GetSelfEntries() const;
  Counters_t GetSubtreeEntries() const;
  Counters_t GetAllEntries() const;
};

}  // namespace catalog

#include "kelvo/catalog_counters_impl.h"

#endif  // KELVO_CATALOG_COUNTERS_H_
