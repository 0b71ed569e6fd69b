/*
 * Publishes ordinary files without a union mount and compares the resulting root catalogs. The
 * settings make the scratch area double as the union view, files written there become a
 * transaction, and two root hashes taken around it can then be diffed.
 */
#include "test/unittests/publish/sync_util.h"

#include <cassert>
#include <map>
#include <set>
#include <string>

#include "kelvo/publish/repository.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "test/unittests/publish/publisher_fixture.h"

namespace publish {

SettingsPublisher MakePlainSyncSettings() {
  SettingsPublisher settings = MakeTestPublisherSettings();
  // Creates the repository on disk before the union settings are changed; a publisher is opened on
  // the returned settings later.
  delete Publisher::Create(settings);
  settings.GetTransaction()->SetUnionFsType("aufs");
  SettingsSpoolArea *spool_area = settings.GetTransaction()->GetSpoolArea();
  spool_area->SetUnionMount(spool_area->scratch_dir());
  return settings;
}

void PublishPlainFiles(Publisher *publisher,
                       const std::map<std::string, std::string> &files) {
  const std::string scratch =
      publisher->settings().transaction().spool_area().scratch_dir();
  for (std::map<std::string, std::string>::const_iterator i = files.begin();
       i != files.end(); ++i) {
    const std::string path = scratch + "/" + i->first;
    const bool made = MkdirDeep(GetParentPath(path), 0755, true) &&
                      SafeWriteToFile(i->second, path, 0644);
    assert(made);
  }
  publisher->Transaction();
  publisher->Sync();
  publisher->Publish();
  // Files left behind would be picked up again by the next sync. The directory itself is made anew
  // because the settings still point to it.
  const bool emptied =
      RemoveTree(scratch) && MkdirDeep(scratch, 0755, true);
  assert(emptied);
}

std::set<std::string> DiffRoots(const Publisher &publisher,
                                const shash::Any &from, const shash::Any &to) {
  UniquePtr<Repository> repository(GetRepositoryFromPublisher(publisher));
  RecordingDiffListener listener;
  // The leading symbol marks each argument as a root hash, so that it is not looked up as a tag
  // name.
  repository->Diff(std::string(1, Repository::kRawHashSymbol) +
                       from.ToString(false),
                   std::string(1, Repository::kRawHashSymbol) +
                       to.ToString(false),
                   &listener);
  return listener.changes;
}

}  // namespace publish
