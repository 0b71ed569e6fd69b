/*
 * Decides whether the rows of one catalog form a single consistent directory tree that the output
 * catalogs can store. All entries are decoded into memory first and checked one by one, then a
 * breadth-first walk from the root entry recomputes each path and compares it with the stored
 * hash. What the walk does not reach is refused, and the nested catalog rows must match the
 * mountpoints it met. The first violation ends the check with a message in the error string. The
 * functions that give the reason and wording for an unstorable entry or chunk list stand apart
 * from the walk, so that other callers can report the same refusal.
 */
#include "kelvo/receiver/catalog_entry_check.h"

#include <inttypes.h>
#include <stdint.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <set>
#include <utility>
#include <vector>

#include "kelvo/catalog_diff_tool.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/shortstring.h"
#include "kelvo/sql.h"
#include "kelvo/util/string.h"

namespace receiver {

namespace {

// An MD5 path hash as two integers, which gives cheap comparison and ordering; both stored hashes
// and those computed from path strings are brought into this form.
typedef std::pair<uint64_t, uint64_t> PathKey;

// One decoded catalog entry plus the walk's mark. The verdicts are taken while the SQL row is
// current, because the statement is gone by the time the walk runs.
struct Row {
  PathKey key;
  PathKey parent;
  uint32_t linkcount;
  unsigned mode;
  unsigned flags;
  std::string name;
  // Set once, when the walk accepts the row; it keeps a row from being visited twice and exposes
  // rows outside the tree.
  bool reached;
  // Why the output catalogs can't store it; NULL when they can.
  const char *unstorable;
  // A regular file or link whose content lies in chunk rows.
  bool chunked;
  uint64_t size;
  shash::Algorithms hash_algorithm;
};

// Every entry of the catalog, with the columns the readers decode entries
// from.
class SqlAllEntries : public catalog::SqlLookup {
 public:
  // The texts are composed on first use and kept for the life of the process; each instance only
  // picks the one that suits its database.
  explicit SqlAllEntries(const catalog::CatalogDatabase &database) {
    static const std::string *texts = [] {
      std::string *t = new std::string[4];
      ComposeTexts("SELECT @DB_FIELDS@ FROM catalog;", t);
      return t;
    }();
    DeferredInit(database.sqlite_db(), ChooseText(database, texts));
  }
};

// Rows of one directory lie side by side, in name order.
struct ByParentAndName {
  explicit ByParentAndName(const std::vector<Row> &rows) : rows_(&rows) {}
  bool operator()(const unsigned a, const unsigned b) const {
    const Row &ra = (*rows_)[a];
    const Row &rb = (*rows_)[b];
    if (ra.parent != rb.parent) return ra.parent < rb.parent;
    return ra.name < rb.name;
  }
  // This overload and the next compare an index with a bare parent key, one in each argument
  // order, because std::equal_range needs both. They agree with the sort order since the parent is
  // its leading criterion.
  bool operator()(const unsigned a, const PathKey &parent) const {
    return (*rows_)[a].parent < parent;
  }
  bool operator()(const PathKey &parent, const unsigned b) const {
    return parent < (*rows_)[b].parent;
  }
  // A pointer rather than a reference keeps the comparator assignable; the vector must outlive it.
  const std::vector<Row> *rows_;
};

PathKey KeyOf(const std::string &path) {
  return shash::Md5(path.data(), path.length()).ToIntPair();
}

// The whole column, NUL bytes included: a name is what the catalog holds,
// not what a C string of it shows.
std::string RetrieveName(const sqlite::Sql &sql, const int idx) {
  const unsigned char *text = sql.RetrieveText(idx);
  if (text == NULL) return std::string();
  const int length = sql.RetrieveBytes(idx);
  return std::string(reinterpret_cast<const char *>(text),
                     (length > 0) ? static_cast<size_t>(length) : 0);
}

bool IsPathComponent(const std::string &name) {
  return catalog_diff::IsPathComponent(
      NameString(name.data(), static_cast<unsigned>(name.length())));
}

bool IsMountpoint(const Row &row) {
  return (row.flags & catalog::SqlDirent::kFlagDirNestedMountpoint) ||
         (row.flags & catalog::SqlDirent::kFlagDirBindMountpoint);
}

// Old schemas have no link counts: readers take 1 for every entry.
bool HasLinkcounts(const catalog::CatalogDatabase &database) {
  // The margin lets a 2.1 held with rounding error, such as 2.0999999, still count as 2.1.
  return static_cast<double>(database.schema_version()) >= 2.1 - 0.0005;
}

// The entries as the readers see them: what the output catalogs refuse in a
// listed directory is told from the same decoded entry.
bool ReadRows(const catalog::Catalog &catalog, std::vector<Row> *rows,
              std::string *error) {
  SqlAllEntries sql(catalog.database());
  while (sql.FetchRow()) {
    const catalog::DirectoryEntry entry = sql.GetDirent(&catalog, false);
    Row row;
    row.key = sql.GetPathHash().ToIntPair();
    row.parent = sql.GetParentPathHash().ToIntPair();
    row.linkcount = entry.linkcount();
    // The column numbers here follow the order of the field list in the SELECT, so they have to
    // change together with it.
    row.mode = static_cast<unsigned>(sql.RetrieveInt(3));
    row.flags = static_cast<unsigned>(sql.RetrieveInt(5));
    row.name = RetrieveName(sql, 6);
    row.reached = false;
    row.unstorable = UnstorableReason(entry);
    row.chunked =
        (entry.IsRegular() || entry.IsLink()) && entry.IsChunkedFile();
    row.size = entry.size();
    row.hash_algorithm = entry.hash_algorithm();
    if (row.linkcount == 0) {
      *error = "entry '" + row.name + "' has link count 0";
      return false;
    }
    if (!IsPathComponent(row.name)) {
      *error = "entry '" + row.name + "' has a name that is no path component";
      return false;
    }
    rows->push_back(row);
  }
  // FetchRow returns false both at the end and on failure; without this test a read error would
  // pass for a shorter catalog.
  if (sql.GetLastError() != SQLITE_DONE) {
    *error = "its entries cannot be read: " + sql.GetLastErrorMsg();
    return false;
  }
  return true;
}

// Appends to nested as it reads, so a failure can leave some rows behind in it.
bool ReadNestedRows(const catalog::CatalogDatabase &database,
                    catalog::Catalog::NestedCatalogList *nested,
                    std::string *error) {
  sqlite::Sql sql(database.sqlite_db(),
                  "SELECT path, sha1 FROM nested_catalogs;");
  while (sql.FetchRow()) {
    catalog::Catalog::NestedCatalog row;
    const std::string path = RetrieveName(sql, 0);
    row.mountpoint.Assign(path.data(), static_cast<unsigned>(path.length()));
    const std::string hex = RetrieveName(sql, 1);
    if (!hex.empty()) {
      row.hash = shash::MkFromHexPtr(shash::HexPtr(hex), shash::kSuffixCatalog);
    }
    if (row.hash.IsNull()) {
      *error = "its nested catalog row " + path + " has no hash";
      return false;
    }
    nested->push_back(row);
  }
  if (sql.GetLastError() != SQLITE_DONE) {
    *error = "its nested catalog rows cannot be read: " + sql.GetLastErrorMsg();
    return false;
  }
  return true;
}

}  // anonymous namespace

// On success nested holds the catalog's nested rows. It should arrive empty, since entries already
// in it would be matched against the mountpoints too. After false its content is not meaningful.
bool CheckCatalogEntries(const catalog::Catalog &catalog,
                         catalog::Catalog::NestedCatalogList *nested,
                         std::string *error) {
  const catalog::CatalogDatabase &database = catalog.database();
  const bool linkcounts = HasLinkcounts(database);
  const std::string root_path = catalog.root_prefix().ToString();

  std::vector<Row> rows;
  if (!ReadRows(catalog, &rows, error)) return false;

  // Indices are sorted instead of rows, so the row numbers kept in root and in the queue stay
  // valid.
  std::vector<unsigned> order(rows.size());
  for (unsigned i = 0; i < rows.size(); ++i) order[i] = i;
  const ByParentAndName by_parent(rows);
  std::sort(order.begin(), order.end(), by_parent);

  // The root entry is the one row the walk below starts from rather than
  // reaches.
  const PathKey root_key = KeyOf(root_path);
  // The row count serves as "not found yet", which also makes a second match recognizable as a
  // duplicate.
  unsigned root = rows.size();
  for (unsigned i = 0; i < rows.size(); ++i) {
    if (rows[i].key != root_key) continue;
    if (root != rows.size()) {
      *error = "it holds two entries at its root " + root_path;
      return false;
    }
    root = i;
  }
  if (root == rows.size()) {
    *error = "it has no entry at its root " + root_path;
    return false;
  }
  rows[root].reached = true;
  unsigned num_reached = 1;

  // A root entry that is no directory holds nothing; the caller refuses it.
  std::set<std::string> mountpoints;
  std::deque<std::pair<unsigned, std::string> > directories;
  if (S_ISDIR(rows[root].mode))
    directories.push_back(std::make_pair(root, root_path));
  while (!directories.empty()) {
    const unsigned dir = directories.front().first;
    const std::string dir_path = directories.front().second;
    directories.pop_front();

    const std::pair<std::vector<unsigned>::const_iterator,
                    std::vector<unsigned>::const_iterator>
        children = std::equal_range(order.begin(), order.end(), rows[dir].key,
                                    by_parent);
    uint64_t num_subdirs = 0;
    for (std::vector<unsigned>::const_iterator i = children.first;
         i != children.second; ++i) {
      Row &child = rows[*i];
      if (child.reached) continue;  // the root, listed below itself
      // Equal names are neighbours after the sort, so looking one back is enough: in a, b, b the
      // third is caught by the second.
      if ((i != children.first) && (rows[*(i - 1)].name == child.name)) {
        *error = "'" + child.name + "' is listed twice in " + dir_path;
        return false;
      }
      const std::string path = dir_path + "/" + child.name;
      // Parent hash and name must lead to the entry's own hash: "bar" listed in "/foo" has to
      // carry the MD5 of "/foo/bar".
      if (child.key != KeyOf(path)) {
        *error = "entry " + path + " is not stored at its path";
        return false;
      }
      child.reached = true;
      ++num_reached;
      if (IsMountpoint(child) && !S_ISDIR(child.mode)) {
        *error = "the mountpoint " + path + " is no directory";
        return false;
      }
      // As the walk refuses it in a listed directory, by the path it
      // reports (no leading "/").
      if (child.unstorable != NULL) {
        *error = UnstorableMessage(path.substr(1), child.unstorable);
        return false;
      }
      // Chunk rows are looked up only for entries that need them, one list at a time.
      if (child.chunked) {
        FileChunkList chunks;
        catalog.ListMd5PathChunks(shash::Md5(child.key.first, child.key.second),
                                  child.hash_algorithm, &chunks);
        const char *reason = UnstorableChunksReason(child.size, chunks);
        if (reason != NULL) {
          *error = UnstorableMessage(path.substr(1), reason);
          return false;
        }
      }
      // Only nested mountpoints are noted here. A bind mountpoint is not descended into either,
      // but needs no nested row, and a row naming one is refused.
      if (child.flags & catalog::SqlDirent::kFlagDirNestedMountpoint)
        mountpoints.insert(path);
      if (!S_ISDIR(child.mode)) continue;
      // Counted before the mountpoint test, because a mountpoint is still a sub-directory of its
      // parent.
      ++num_subdirs;
      // What lies below a mountpoint is another catalog's.
      if (!IsMountpoint(child)) directories.push_back(std::make_pair(*i, path));
    }
    // Two links for the directory itself plus one for each sub-directory: with three of them the
    // count must be 5.
    if (linkcounts && (rows[dir].linkcount != 2 + num_subdirs)) {
      *error = "directory " + (dir_path.empty() ? "/" : dir_path) +
               " has link count " + StringifyUint(rows[dir].linkcount) +
               " for " + StringifyUint(num_subdirs) + " sub-directories";
      return false;
    }
  }
  // Rows stay unreached if their parent is missing, is no directory or is a mountpoint, whose
  // content must not be stored in this catalog.
  if (num_reached != rows.size()) {
    for (unsigned i = 0; i < rows.size(); ++i) {
      if (rows[i].reached) continue;
      *error = "entry '" + rows[i].name + "' lies outside its tree at " +
               (root_path.empty() ? "/" : root_path);
      return false;
    }
  }

  if (!ReadNestedRows(database, nested, error)) return false;
  for (unsigned i = 0; i < nested->size(); ++i) {
    const std::string path = (*nested)[i].mountpoint.ToString();
    // Erasing each match makes a second row for the same mountpoint fail as well, and leaves
    // behind just the mountpoints that have no row.
    if (mountpoints.erase(path) == 0) {
      *error = "its nested catalog row " + path + " names no mountpoint of it";
      return false;
    }
  }
  if (!mountpoints.empty()) {
    *error = "its mountpoint " + *mountpoints.begin() +
             " has no nested catalog row";
    return false;
  }
  return true;
}

// Returns a string literal, so the pointer may be stored without ownership; the first reason that
// applies wins.
const char *UnstorableReason(const catalog::DirectoryEntry &entry) {
  const shash::Any &checksum = entry.checksum();
  // An entry without checksum and chunks, such as a directory, may leave the algorithm unset.
  if ((checksum.algorithm == shash::kAny) &&
      (!checksum.IsNull() || entry.IsChunkedFile())) {
    return "unknown hash algorithm";
  }
  // A chunked file may lack a hash of its whole content, as its data is described by the chunk
  // rows.
  if (entry.IsRegular() && !entry.IsChunkedFile() && checksum.IsNull())
    return "no content hash";
  if (!entry.IsRegular() && entry.IsExternalFile())
    return "external flag on a non-regular file";
  if (entry.linkcount() == 0) return "link count 0";
  return NULL;
}

// Requires the chunks to follow each other from offset 0 without gap or overlap. For size 10,
// (0,4) and (4,6) pass, while (0,4) and (5,5) fail at the second chunk because end is 4.
const char *UnstorableChunksReason(const uint64_t size,
                                   const FileChunkList &chunks) {
  // Tested separately, since for size 0 an empty list would otherwise count as full coverage.
  if (chunks.IsEmpty()) return "chunked file without chunks";
  // In offset order; end never passes size, so nothing overflows.
  uint64_t end = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const FileChunk &chunk = *chunks.AtPtr(i);
    if ((chunk.offset() < 0) ||
        (static_cast<uint64_t>(chunk.offset()) != end) ||
        (chunk.size() > size - end)) {
      return "chunks that do not cover its size";
    }
    end += chunk.size();
  }
  // Catches a missing tail, such as chunks that stop at 8 of 10 bytes.
  return (end == size) ? NULL : "chunks that do not cover its size";
}

std::string UnstorableMessage(const std::string &path, const char *reason) {
  return "entry " + path + " cannot be stored (" + reason + ")";
}

}  // namespace receiver
