/*
 * Abstract interface through which a comparison hands its consumer the two tags, the catalog
 * counter delta and the changed entries; a concrete listener must define all the callbacks.
 */
#ifndef KELVO_DIFF_LISTENER_H_
#define KELVO_DIFF_LISTENER_H_

#include <string>

#include "kelvo/catalog_counters.h"
#include "kelvo/directory_entry.h"
#include "kelvo/history.h"

namespace publish {

// Receives the differences between two states of a repository, one call
// per changed entry.
class DiffListener {
 public:
  // Virtual, so that deleting a listener through a DiffListener pointer runs the derived
  // destructor.
  virtual ~DiffListener() {}
  virtual void OnInit(const history::History::Tag &from_tag,
                      const history::History::Tag &to_tag) = 0;
  virtual void OnStats(const catalog::DeltaCounters &delta) = 0;
  virtual void OnAdd(const std::string &path,
                     const catalog::DirectoryEntry &entry) = 0;
  virtual void OnRemove(const std::string &path,
                        const catalog::DirectoryEntry &entry) = 0;
  // Gets both versions, so entry_from.CompareTo(entry_to) can tell which properties changed.
  virtual void OnModify(const std::string &path,
                        const catalog::DirectoryEntry &entry_from,
                        const catalog::DirectoryEntry &entry_to) = 0;
};

}  // namespace publish

#endif  // KELVO_DIFF_LISTENER_H_
