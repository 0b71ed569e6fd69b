#ifndef KELVO_UTIL_NAMESPACE_H_
#define KELVO_UTIL_NAMESPACE_H_

#include <sys/types.h>

#include <string>

const int kNsFeatureMount = 0x01;
const int kNsFeaturePid = 0x02;
const int kNsFeatureUserAvailable = 0x04;
const int kNsFeatureUserEnabled = 0x08;

const mode_t kPrivateDirMode = 0700;

enum NamespaceFailures {
  kFailNsOk = 0,
  kFailNsUnsuppored,
  kFailNsUnshare,
  kFailNsMapUidOpen,
  kFailNsMapUidWrite,
  kFailNsSetgroupsOpen,
  kFailNsSetgroupsWrite,
  kFailNsMapGidOpen,
  kFailNsMapGidWrite,
};

// The namespace kinds this process may actually create (kNsFeature* bits).
int CheckNamespaceFeatures();
// Enters a new user namespace in which we are uid and gid.
NamespaceFailures CreateUserNamespace(uid_t map_uid_to, gid_t map_gid_to);
// Enters a new mount namespace whose mounts don't propagate back; the
// working directory stays.
bool CreateMountNamespace();
// Enters a new pid namespace and continues as its process 1, with a fresh
// /proc (needs a private mount namespace). The calling process stays
// outside as an anchor that ends with the exit status of process 1.
// *fd_parent yields the anchor's and process 1's outside pids (4 bytes
// each).
bool CreatePidNamespace(int *fd_parent);
bool BindMount(const std::string &from, const std::string &to);

#endif  // KELVO_UTIL_NAMESPACE_H_
