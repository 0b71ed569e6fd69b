#include "kelvo/publish/repository_env.h"

#include <sys/capability.h>
#include <sys/prctl.h>

#include <string>

#include "kelvo/publish/except.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/posix.h"

namespace publish {

std::string Env::GetEnterSessionDir() {
  const std::string marker = GetSystemPaths()->enter_marker;
  if (!SymlinkExists(marker)) return "";
  return ResolvePath(marker);
}

void Env::DropCapabilities() {
  // A process that had capabilities is not dumpable, so no core files and
  // no ptrace; without them it may be again.
  if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
    throw EPublish("cannot clear dumpable state");

  cap_t caps = cap_get_proc();
  if (caps == NULL) throw EPublish("cannot clear process capabilities");
  const bool cleared = (cap_clear(caps) == 0) && (cap_set_proc(caps) == 0);
  cap_free(caps);
  if (!cleared) throw EPublish("cannot clear process capabilities");
}

}  // namespace publish
