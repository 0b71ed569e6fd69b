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

typedef std::pair<uint64_t, uint64_t> PathKey;

struct Row {
  PathKey key;
  PathKey parent;
  uint32_t linkcount;
  unsigned mode;
  unsigned flags;
  std::string name;
  bool reached;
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
  bool operator()(const unsigned a, const PathKey &parent) const {
    return (*rows_)[a].parent < parent;
  }
  bool operator()(const PathKey &parent, const unsigned b) const {
    return parent < (*rows_)[b].parent;
  }
  const std::vector<Row> *rows_;
};

PathKey KeyOf(const std::string &path) {
  return shash::Md5(path.data(), path.length()).ToIntPair();
}

PathKey RetrieveKey(const sqlite::Sql &sql, const int idx_high,
                    const int idx_low) {
  return PathKey(static_cast<uint64_t>(sql.RetrieveInt64(idx_high)),
                 static_cast<uint64_t>(sql.RetrieveInt64(idx_low)));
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
  return static_cast<double>(database.schema_version()) >= 2.1 - 0.0005;
}

bool ReadRows(const catalog::CatalogDatabase &database,
              std::vector<Row> *rows, std::string *error) {
  const bool linkcounts = HasLinkcounts(database);
  sqlite::Sql sql(database.sqlite_db(),
                  std::string("SELECT md5path_1, md5path_2, parent_1, "
                              "parent_2, ") +
                      (linkcounts ? "hardlinks" : "1") +
                      ", mode, flags, name FROM catalog;");
  while (sql.FetchRow()) {
    Row row;
    row.key = RetrieveKey(sql, 0, 1);
    row.parent = RetrieveKey(sql, 2, 3);
    row.linkcount =
        static_cast<uint32_t>(static_cast<uint64_t>(sql.RetrieveInt64(4)));
    row.mode = static_cast<unsigned>(sql.RetrieveInt(5));
    row.flags = static_cast<unsigned>(sql.RetrieveInt(6));
    row.name = RetrieveName(sql, 7);
    row.reached = false;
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
  if (sql.GetLastError() != SQLITE_DONE) {
    *error = "its entries cannot be read: " + sql.GetLastErrorMsg();
    return false;
  }
  return true;
}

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

bool CheckCatalogEntries(const catalog::Catalog &catalog,
                         catalog::Catalog::NestedCatalogList *nested,
                         std::string *error) {
  const catalog::CatalogDatabase &database = catalog.database();
  const bool linkcounts = HasLinkcounts(database);
  const std::string root_path = catalog.root_prefix().ToString();

  std::vector<Row> rows;
  if (!ReadRows(database, &rows, error)) return false;

  std::vector<unsigned> order(rows.size());
  for (unsigned i = 0; i < rows.size(); ++i) order[i] = i;
  const ByParentAndName by_parent(rows);
  std::sort(order.begin(), order.end(), by_parent);

  // The root entry is the one row the walk below starts from rather than
  // reaches.
  const PathKey root_key = KeyOf(root_path);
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
      if ((i != children.first) && (rows[*(i - 1)].name == child.name)) {
        *error = "'" + child.name + "' is listed twice in " + dir_path;
        return false;
      }
      const std::string path = dir_path + "/" + child.name;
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
      if (child.flags & catalog::SqlDirent::kFlagDirNestedMountpoint)
        mountpoints.insert(path);
      if (!S_ISDIR(child.mode)) continue;
      ++num_subdirs;
      // What lies below a mountpoint is another catalog's.
      if (!IsMountpoint(child)) directories.push_back(std::make_pair(*i, path));
    }
    if (linkcounts && (rows[dir].linkcount != 2 + num_subdirs)) {
      *error = "directory " + (dir_path.empty() ? "/" : dir_path) +
               " has link count " + StringifyUint(rows[dir].linkcount) +
               " for " + StringifyUint(num_subdirs) + " sub-directories";
      return false;
    }
  }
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

}  // namespace receiver
