#ifndef TEST_CLIENT_E2E_E2E_REVISIONS_H_
#define TEST_CLIENT_E2E_E2E_REVISIONS_H_

#include <string>

// Publishes the repository whose revisions the end-to-end reader follows,
// through the publish library, into DIR/<name>/ (served beside the other
// repository). DIR/follow/ holds what the reader needs: "fqrn" (the name),
// the master key "<name>.pub", and "revisions.txt" with one line per step:
// "<revision> <remount result> <manifest> <sources> <list>". The first step
// is the revision to attach, each later one a manifest to serve, after which
// a remount gives the result (0 or -1) and the revision. Every list names
// every path of all revisions, as in the reader's other lists, with "x" for
// a path that the revision lacks and "c <path> 0 <list>" for the nested
// catalogs kelvo_list_nc gives for the path (comma-separated, the root as
// the empty name). The last two steps serve signed revisions whose root
// catalog is garbage: once damaged in the store, once stored intact under a
// manifest that names it. The served manifest is left at the first step.
bool MakeFollowedRepository(const std::string &dir);

// Publishes the repository that e2e_remount follows while several threads
// remount, with num_steps revisions, into DIR/<name>/. DIR/remount/ holds
// "fqrn", the master key "<name>.pub", and "steps.txt" with one line per
// revision: "<revision> <step> <manifest> <list>", the list as above over
// the paths of all revisions. In revision step every file reads
// "step <step> <path>\n" followed by the letters 'a' + (i + step) % 26 for
// i = 0, 1, ..., cut to its size; the link /stamp names "step-<step>"; the
// file /only-<step> is there in that revision only; /n0 to /n3 and their
// subdirectories "deep" are nested catalogs. The served manifest is left at
// the first revision.
bool MakeRemountedRepository(const std::string &dir, unsigned num_steps);

#endif  // TEST_CLIENT_E2E_E2E_REVISIONS_H_
