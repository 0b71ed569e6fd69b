#ifndef TEST_UNITTESTS_PUBLISH_SYNC_UTIL_H_
#define TEST_UNITTESTS_PUBLISH_SYNC_UTIL_H_

#include <map>
#include <set>
#include <string>

#include "kelvo/diff_listener.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/settings.h"

namespace publish {

// Records what a diff reports: "+path", "-path" and "~path".
class RecordingDiffListener : public DiffListener {
 public:
  RecordingDiffListener() : n_init(0), n_stats(0) {}
  virtual void OnInit(const history::History::Tag &from_tag,
                      const history::History::Tag &to_tag) {
    n_init++;
    from = from_tag;
    to = to_tag;
  }
  virtual void OnStats(const catalog::DeltaCounters &d) {
    n_stats++;
    delta = d;
  }
  virtual void OnAdd(const std::string &path,
                     const catalog::DirectoryEntry & /* entry */) {
    changes.insert("+" + path);
  }
  virtual void OnRemove(const std::string &path,
                        const catalog::DirectoryEntry & /* entry */) {
    changes.insert("-" + path);
  }
  virtual void OnModify(const std::string &path,
                        const catalog::DirectoryEntry & /* from */,
                        const catalog::DirectoryEntry & /* to */) {
    changes.insert("~" + path);
  }

  int n_init;
  int n_stats;
  history::History::Tag from;
  history::History::Tag to;
  catalog::DeltaCounters delta;
  std::set<std::string> changes;
};

// Settings of a new test repository (created here) whose publisher syncs
// without any mount: aufs rules, and the union view is the scratch area
// itself over an empty read-only directory. Every sync therefore adds what
// the scratch area holds.
SettingsPublisher MakePlainSyncSettings();

// Writes the files (repository path -> content; parents are made) into the
// scratch area, publishes them in one transaction and empties the scratch
// area again. The paths must be new to the repository.
void PublishPlainFiles(Publisher *publisher,
                       const std::map<std::string, std::string> &files);

// The differences between two root catalogs, read through a repository
// opened afresh on the publisher's storage.
std::set<std::string> DiffRoots(const Publisher &publisher,
                                const shash::Any &from, const shash::Any &to);

}  // namespace publish

#endif  // TEST_UNITTESTS_PUBLISH_SYNC_UTIL_H_
