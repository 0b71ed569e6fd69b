#ifndef TEST_UNITTESTS_PUBLISH_PUBLISHER_FIXTURE_H_
#define TEST_UNITTESTS_PUBLISH_PUBLISHER_FIXTURE_H_

#include <functional>
#include <string>

#include "kelvo/publish/repository.h"
#include "kelvo/publish/settings.h"

namespace publish {

// The settings of a new test repository "sample.repo.test" in a fresh
// directory R below the working directory: silent, owned by the effective
// user, local storage in R/srv served as file://R/srv, spool area R/spool,
// keys in R/keys.
SettingsPublisher MakeTestPublisherSettings();

// A new repository made by Publisher::Create from MakeTestPublisherSettings;
// the caller owns the publisher.
Publisher *GetTestPublisher();

// The repository of the publisher opened for reading only; temporary files
// go to the working directory.
Repository *GetRepositoryFromPublisher(const Publisher &publisher);

// Creates a repository as GetTestPublisher does, lets adjust change a copy
// of its settings (union type, storage, lease path, managed, dry run,
// time-out, template, ...) and returns a publisher opened on that copy.
Publisher *GetAdjustedTestPublisher(
    const std::function<void(SettingsPublisher *)> &adjust);

}  // namespace publish

#endif  // TEST_UNITTESTS_PUBLISH_PUBLISHER_FIXTURE_H_
