// Writes the repository of the client library's end-to-end check: a signed
// repository of random files from 0 bytes to 24 MiB (one of them chunked),
// symbolic links and a nested catalog, plus the sources to compare with.
//
// Usage: make_e2e_repo DIR
// DIR/<repository name>/ is the repository, DIR/sources/ holds the files as
// they must read back and DIR/sources.txt one line per entry:
// "<type> <path> <size>" with type f (file), d (directory), m (the marker of
// a nested catalog, only listed) or l (link, then the target follows the
// size). DIR/follow/ holds the revisions of a second repository for the
// reader to follow, DIR/remount/ those of a third one that several threads
// remount (e2e_revisions.h).

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "test/client_e2e/e2e_revisions.h"
#include "test/common/catalog_test_tool.h"
#include "test/common/repo_contents.h"

namespace {

const unsigned kRemountedRevisions = 20;

struct Entry {
  char type;
  std::string parent;
  std::string name;
  size_t size;
  std::string target;
  bool chunked;
};

std::string FullPath(const Entry &e) {
  return (e.parent.empty() ? "" : e.parent + "/") + e.name;
}

}  // anonymous namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  if (chdir(dir.c_str()) != 0 || !MkdirDeep("sources", 0755)) {
    fprintf(stderr, "cannot use %s\n", dir.c_str());
    return 1;
  }

  const size_t kMiB = 1024 * 1024;
  const Entry entries[] = {
    {'d', "", "dir", 4096, "", false},
    {'d', "dir", "nested", 4096, "", false},
    {'d', "", "emptydir", 4096, "", false},
    {'f', "", "empty", 0, "", false},
    {'f', "", "one", 1, "", false},
    {'f', "", "small", 1000, "", false},
    {'f', "dir", "page", 4096, "", false},
    {'f', "dir", "odd", 65537, "", false},
    {'f', "dir/nested", "mib", kMiB, "", false},
    {'f', "dir/nested", "five", 5 * kMiB + 3, "", false},
    {'f', "", "large", 24 * kMiB, "", false},
    {'f', "dir", "chunked", 24 * kMiB - 5, "", true},
    {'l', "", "link_small", 0, "small", false},
    {'l', "dir", "link_up", 0, "../large", false},
    {'l', "dir/nested", "link_chunked", 0, "../chunked", false},
  };
  const unsigned n = sizeof(entries) / sizeof(entries[0]);

  CatalogTestTool tester(CatalogTestTool::kRepoName);
  if (!tester.Init()) {
    fprintf(stderr, "cannot create the repository\n");
    return 1;
  }
  RepoContents contents(&tester);
  DirSpec spec;
  FILE *list = fopen("sources.txt", "w");
  if (list == NULL) return 1;
  bool ok = true;
  for (unsigned i = 0; i < n && ok; ++i) {
    const Entry &e = entries[i];
    const std::string path = FullPath(e);
    if (e.type == 'd') {
      ok = spec.AddDirectory(e.name, e.parent, e.size) &&
           MkdirDeep("sources/" + path, 0755);
      fprintf(list, "d %s 0\n", path.c_str());
    } else if (e.type == 'l') {
      ok = spec.LinkFile(e.name, e.parent, e.target, e.target.size());
      fprintf(list, "l %s %zu %s\n", path.c_str(), e.target.size(),
              e.target.c_str());
    } else {
      const std::string data = RandomContent(e.size, i + 1);
      ok = SafeWriteToFile(data, "sources/" + path, 0644) &&
           (e.chunked ? contents.AddChunkedFile(e.name, e.parent, data,
                                                4 * kMiB + 17, true)
                      : contents.AddFile(&spec, e.name, e.parent, data));
      fprintf(list, "f %s %zu\n", path.c_str(), e.size);
    }
  }
  fclose(list);
  ok = ok && spec.AddNestedCatalog("dir/nested") && contents.Apply(spec);
  if (!ok) {
    fprintf(stderr, "cannot fill the repository\n");
    return 1;
  }
  // The marker of the nested catalog is listed like any file.
  list = fopen("sources.txt", "a");
  if (list == NULL) return 1;
  fprintf(list, "m dir/nested/.kelvocatalog 0\n");
  fclose(list);
  tester.UpdateManifest();
  if (!MakeFollowedRepository(dir)) {
    fprintf(stderr, "cannot publish the followed repository\n");
    return 1;
  }
  if (!MakeRemountedRepository(dir, kRemountedRevisions)) {
    fprintf(stderr, "cannot publish the remounted repository\n");
    return 1;
  }
  printf("%s\n", CatalogTestTool::kRepoName);
  return 0;
}
