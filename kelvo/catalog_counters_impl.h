/*
 * Reading, writing and text output all loop over one map from counter names to fields, so they
 * handle a field once FillFieldsMap lists it. The maps hold pointers into the object: loading
 * writes through them, and they are usable only while the object lives. The database methods carry
 * on after a failed counter and report the failure at the end.
 */
#ifndef KELVO_CATALOG_COUNTERS_IMPL_H_
#define KELVO_CATALOG_COUNTERS_IMPL_H_

#include <map>
#include <string>

#include "kelvo/catalog_sql.h"
#include "kelvo/util/string.h"

namespace catalog {

template <typename FieldT>
typename TreeCountersBase<FieldT>::FieldsMap
TreeCountersBase<FieldT>::GetFieldsMap() const {
  FieldsMap map;
  self.FillFieldsMap("self_", &map);
  subtree.FillFieldsMap("subtree_", &map);
  return map;
}

// Builds the whole map for a single look-up, so use GetFieldsMap or GetValues when many counters
// are needed.
template <typename FieldT>
FieldT TreeCountersBase<FieldT>::Get(const std::string &key) const {
  const FieldsMap map = GetFieldsMap();
  typename FieldsMap::const_iterator i = map.find(key);
  if (i == map.end()) return FieldT(0);
  return *(i->second);
}

template <typename FieldT>
std::map<std::string, FieldT> TreeCountersBase<FieldT>::GetValues() const {
  FieldsMap map_self;
  FieldsMap map_subtree;
  self.FillFieldsMap("", &map_self);
  subtree.FillFieldsMap("", &map_subtree);

  std::map<std::string, FieldT> result;
  for (typename FieldsMap::const_iterator i = map_self.begin();
       i != map_self.end(); ++i) {
    // Both maps come from the same function and have the same keys; a key missing from the second
    // would give a null pointer here. With self_dir 2 and subtree_dir 5, "dir" becomes 7.
    result[i->first] = *(i->second) + *(map_subtree[i->first]);
  }
  return result;
}

template <typename FieldT>
std::string TreeCountersBase<FieldT>::GetCsvMap() const {
  const std::map<std::string, FieldT> values = GetValues();
  std::string result;
  for (typename std::map<std::string, FieldT>::const_iterator i =
           values.begin();
       i != values.end(); ++i) {
    result += i->first + "," + StringifyInt(i->second) + "\n";
  }
  return result;
}

template <typename FieldT>
void TreeCountersBase<FieldT>::SetZero() {
  self = Fields();
  subtree = Fields();
}

namespace {

// Counters that the revisions before the given legacy mode did not have.
inline bool MayBeMissing(const std::string &name,
                         const LegacyMode::Type legacy) {
  // The cases run from the most to the least tolerant, each adding its names to those of the cases
  // it falls into, so their order matters. With kNoExternals a missing self_external is excused,
  // but a missing self_xattr is not.
  switch (legacy) {
    case LegacyMode::kLegacy:
      return true;
    case LegacyMode::kNoXattrs:
      if ((name == "self_xattr") || (name == "subtree_xattr")) return true;
      // fall through
    case LegacyMode::kNoExternals:
      if ((name == "self_external") || (name == "subtree_external") ||
          (name == "self_external_file_size") ||
          (name == "subtree_external_file_size")) {
        return true;
      }
      // fall through
    case LegacyMode::kNoSpecials:
      return (name == "self_special") || (name == "subtree_special");
    default:
      return false;
  }
}

}  // anonymous namespace

template <typename FieldT>
bool TreeCountersBase<FieldT>::ReadFromDatabase(
    const CatalogDatabase &database, const LegacyMode::Type legacy) {
  bool retval = true;
  const FieldsMap map = GetFieldsMap();
  SqlListCounters sql_counters(database);

  // One scan of the table rather than a look-up per field: every catalog
  // open reads all counters.  A name stored twice counts with its first row.
  std::map<std::string, uint64_t> stored;
  if (sql_counters.HasTable()) {
    while (sql_counters.FetchRow())
      stored.insert(std::make_pair(sql_counters.GetName(),
                                   sql_counters.GetCounter()));
  }

  for (typename FieldsMap::const_iterator i = map.begin(); i != map.end();
       ++i) {
    // The map type points to const fields because const methods use it too; this method isn't
    // const, so it may write through the pointer.
    FieldT *field = const_cast<FieldT *>(i->second);
    // Files before the statistics table read every counter as 0.
    if (!sql_counters.HasTable()) {
      *field = FieldT(0);
      continue;
    }
    const std::map<std::string, uint64_t>::const_iterator found =
        stored.find(i->first);
    if (found != stored.end()) {
      *field = static_cast<FieldT>(found->second);
    } else if (MayBeMissing(i->first, legacy)) {
      *field = FieldT(0);
    } else {
      // The field keeps its former value and the loop goes on.
      retval = false;
    }
  }
  return retval;
}

// The stored values change relative to what is there, so writing the same delta twice counts it
// twice. Counters written before a failure stay changed, as nothing is undone here.
template <typename FieldT>
bool TreeCountersBase<FieldT>::WriteToDatabase(
    const CatalogDatabase &database) const {
  bool retval = true;
  const FieldsMap map = GetFieldsMap();
  SqlUpdateCounter sql_counter(database);

  for (typename FieldsMap::const_iterator i = map.begin(); i != map.end();
       ++i) {
    const bool current_retval =
        sql_counter.BindCounter(i->first) &&
        sql_counter.BindDelta(static_cast<int64_t>(*(i->second))) &&
        sql_counter.Execute();
    // Runs after a failed bind or execution too, so that the statement can be bound again for the
    // next counter.
    sql_counter.Reset();
    retval = retval && current_retval;
  }
  return retval;
}

template <typename FieldT>
bool TreeCountersBase<FieldT>::InsertIntoDatabase(
    const CatalogDatabase &database) const {
  bool retval = true;
  const FieldsMap map = GetFieldsMap();
  SqlCreateCounter sql_counter(database);

  for (typename FieldsMap::const_iterator i = map.begin(); i != map.end();
       ++i) {
    // The steps match WriteToDatabase, but the value is bound as an absolute one. Unsigned totals
    // up to 2^63 - 1 pass the signed cast unchanged.
    const bool current_retval =
        sql_counter.BindCounter(i->first) &&
        sql_counter.BindInitialValue(static_cast<int64_t>(*(i->second))) &&
        sql_counter.Execute();
    sql_counter.Reset();
    retval = retval && current_retval;
  }
  return retval;
}

}  // namespace catalog

#endif  // KELVO_CATALOG_COUNTERS_IMPL_H_
