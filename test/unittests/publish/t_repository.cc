#include <gtest/gtest.h>

#include <string>

#include "kelvo/publish/repository.h"
#include "kelvo/util/pointer.h"
#include "test/unittests/publish/publisher_fixture.h"

namespace publish {

class T_Repository : public ::testing::Test {};

TEST_F(T_Repository, MasterReplica) {
  UniquePtr<Publisher> publisher(GetTestPublisher());
  EXPECT_FALSE(publisher->IsMasterReplica());
  publisher->MarkReplicatible(true);
  EXPECT_TRUE(publisher->IsMasterReplica());
  publisher->MarkReplicatible(false);
  EXPECT_FALSE(publisher->IsMasterReplica());
  UniquePtr<Repository> repository(GetRepositoryFromPublisher(*publisher));
  EXPECT_EQ("{}", repository->meta_info());
}

}  // namespace publish
