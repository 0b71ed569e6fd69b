#ifndef KELVO_PUBLISH_REPOSITORY_ENV_H_
#define KELVO_PUBLISH_REPOSITORY_ENV_H_

#include <string>

namespace publish {

// What the publisher needs to know about the process it runs in.
class Env {
 public:
  // The root of the enter session this process runs in (the resolved
  // target of the session marker), or "" outside of one.
  static std::string GetEnterSessionDir();
  // Clears every capability of the process and makes it dumpable again.
  static void DropCapabilities();
};

}  // namespace publish

#endif  // KELVO_PUBLISH_REPOSITORY_ENV_H_
