/*
 * Builds publishers on throwaway repositories, each in its own temporary directory. One function
 * makes the settings, and the others create a repository from them or open an existing one. A
 * reader finds the publisher's repository through the same URL and keychain directory, so it sees
 * what was published.
 */
#include "test/unittests/publish/publisher_fixture.h"

#include <cassert>
#include <string>

#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/process.h"

namespace publish {

SettingsPublisher MakeTestPublisherSettings() {
  const std::string repo_dir =
      CreateTempDir(GetCurrentWorkingDirectory() + "/repo");
  assert(!repo_dir.empty());

  SettingsPublisher settings("sample.repo.test");
  settings.SetIsSilent(true);
  settings.SetOwner(GetUserName());
  settings.GetStorage()->MakeLocal(repo_dir + "/srv");
  settings.GetTransaction()->GetSpoolArea()->SetSpoolArea(repo_dir + "/spool");
  settings.GetTransaction()->GetSpoolArea()->SetUnionMount(repo_dir +
                                                           "/spool/union");
  settings.GetKeychain()->SetKeychainDir(repo_dir + "/keys");
  // Names the local storage directory from above, so published objects can be read back without a
  // web server.
  settings.SetUrl("file://" + repo_dir + "/srv");
  settings.GetTransaction()->SetLayoutRevision(
      Publisher::kRequiredLayoutRevision);
  return settings;
}

Publisher *GetTestPublisher() {
  return Publisher::Create(MakeTestPublisherSettings());
}

Repository *GetRepositoryFromPublisher(const Publisher &publisher) {
  SettingsRepository settings(publisher.settings().fqrn());
  settings.SetUrl(publisher.settings().url());
  settings.SetTmpDir(GetCurrentWorkingDirectory());
  settings.GetKeychain()->SetKeychainDir(
      publisher.settings().keychain().keychain_dir());
  return new Repository(settings, true);
}

Publisher *GetAdjustedTestPublisher(
    const std::function<void(SettingsPublisher *)> &adjust) {
  SettingsPublisher settings = MakeTestPublisherSettings();
  // The repository must exist before the second opening. It is created with the unadjusted
  // settings, so that adjust affects only the publisher returned.
  delete Publisher::Create(settings);
  adjust(&settings);
  return new Publisher(settings, true);
}

}  // namespace publish
