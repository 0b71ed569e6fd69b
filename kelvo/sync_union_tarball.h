#ifndef KELVO_SYNC_UNION_TARBALL_H_
#define KELVO_SYNC_UNION_TARBALL_H_

#include <sys/types.h>

#include <list>
#include <map>
#include <set>
#include <string>

#include "kelvo/sync_union.h"
#include "kelvo/util/pointer.h"

struct archive;
struct archive_entry;
class Signal;

namespace publish {

// Imports a tar stream (a file, or standard input for "-") below a base
// directory of the repository: deletes the listed paths first, makes up
// missing parent directories, places nested catalogs where the archive has
// ".kelvocatalog" files and turns tar hard links into catalog clones after
// the upload. The stream has no scratch area and no union view.
class SyncUnionTarball : public SyncUnion {
 public:
  static const size_t kBlockSize = 16384;

  SyncUnionTarball(AbstractSyncMediator *mediator,
                   const std::string &rdonly_path,
                   const std::string &tarball_path,
                   const std::string &base_directory, const uid_t uid,
                   const gid_t gid, const std::string &to_delete,
                   const bool create_catalog_on_root,
                   const std::string &path_delimiter = ":");
  virtual ~SyncUnionTarball();

  // False when the archive cannot be opened; the engine is then not
  // registered.
  virtual bool Initialize();
  virtual void Traverse();
  virtual void PostUpload();
  virtual std::string UnwindWhiteoutFilename(SharedPtr<SyncItem> entry) const;
  virtual bool IsOpaqueDirectory(SharedPtr<SyncItem> directory) const;
  virtual bool IsWhiteoutEntry(SharedPtr<SyncItem> entry) const;

  // Drops one leading "./" or, failing that, one leading "/".
  static std::string SanitizePath(const std::string &path);

 private:
  void CreateDirectories(const std::string &target);
  void ProcessArchiveEntry(struct archive_entry *entry);
  // Below the base directory, without empty, "." or ".." components.
  static bool IsContainedPath(const std::string &path,
                              const bool allow_trailing_slash);
  std::string PrefixBaseDirectory(const std::string &path) const;
  // The first of the directories on the way to path (path included) that
  // is something else in this archive or in the read-only branch; empty
  // if there is none. The read-only branch is looked at one component at a
  // time from the top, so no lookup passes through a symbolic link there.
  std::string FindNonDirectory(const std::string &path);
  // Whether a hard link entry for a path that the archive named before
  // leaves it as it is: a link to itself (onto a file, a link or a special
  // file, not a directory), or the same link as before.
  bool RepeatsEarlierEntry(const std::string &complete_path,
                           const std::string &link_target);
  // Refuses a second entry for one path unless both are directories, and
  // an entry that is no directory where earlier entries lie below it.
  void CheckNewName(const std::string &archive_name,
                    const std::string &complete_path, bool is_directory);

  struct archive *src;
  const std::string tarball_path_;
  const std::string base_directory_;
  const uid_t uid_;
  const gid_t gid_;
  const std::string to_delete_;
  const bool create_catalog_on_root_;
  const std::string path_delimiter_;

  std::set<std::string> know_directories_;
  // Every path the archive names, and whether it is a directory there.
  std::map<std::string, bool> archive_entries_;
  // The target of every hard link entry, by the link's complete path.
  std::map<std::string, std::string> link_targets_;
  // Paths that FindNonDirectory found to be directories (or absent) in
  // the read-only branch and in the archive.
  std::set<std::string> checked_directories_;
  std::set<std::string> to_create_catalog_dirs_;
  std::map<std::string, SharedPtr<SyncItem> > dirs_;
  std::map<std::string, std::list<std::string> > hardlinks_;
  UniquePtr<Signal> read_archive_signal_;
  struct archive_entry *entry_;
};

}  // namespace publish

#endif  // KELVO_SYNC_UNION_TARBALL_H_
