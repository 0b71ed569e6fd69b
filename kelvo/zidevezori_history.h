/*
 * Declares a shared base for the tag commands and five commands built on it: edit, list, info,
 * rollback and emptying the recycle bin. Each command gives its name, description and options
 * through overrides and does its work in Main. The state of one run sits in an Environment, which
 * InitializeEnvironment returns and the publishing and tag-changing helpers take by pointer. The
 * fetching helpers take a URL, hash and path instead, so they do not depend on an Environment.
 */
#ifndef KELVO_ZIDEVEZORI_HISTORY_H_
#define KELVO_ZIDEVEZORI_HISTORY_H_

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/history.h"
#include "kelvo/manifest.h"
#include "kelvo/upload.h"
#include "kelvo/util/concurrency.h"
#include "kelvo/util/file_guard.h"
#include "kelvo/util/pointer.h"
#include "kelvo/zidevezori_command.h"

namespace catalog {
// Forward declarations are enough here because catalogs appear only as pointers. Code that calls
// into or deletes one needs the full definition, since deleting an incomplete class type does not
// run its destructor properly.
class Catalog;
class WritableCatalog;
}

namespace zidevezori {

// What the tag commands share: their common options, the set-up of one run
// (manifest, history database, spooler, temporary files) and the upload of
// a changed root catalog and history database into the unsigned manifest.
class CommandTag : public Command {
 public:
  static const char *const kHeadTagDescription;          // "current HEAD"
  static const char *const kPreviousHeadTagDescription;  // "default undo target"

  typedef std::vector<history::History::Tag> TagList;
  typedef std::vector<history::History::Branch> BranchList;

  // Everything one run works on; released in reverse order.  In a
  // read-write run the manifest file goes with it unless the new history
  // was published.
  struct Environment {
    // Sets just the two strings; the guards and pointers start default-constructed and are filled
    // in later. The parameters share the members' names: in each initializer the name outside the
    // parentheses is the member, the one inside is the parameter.
    Environment(const std::string &repository_url,
                const std::string &tmp_path)
        : repository_url(repository_url), tmp_path(tmp_path) {}

    // The const strings rule out assigning one Environment to another, so a run keeps a single
    // object and hands it around by pointer.
    const std::string repository_url;
    const std::string tmp_path;
    // Declared ahead of the other guard and the pointers, so it is destroyed after them: the
    // manifest file is still guarded while the spooler and the history are released.
    UnlinkGuard manifest_path;
    UniquePtr<manifest::Manifest> manifest;
    UniquePtr<manifest::Manifest> previous_manifest;
    UniquePtr<history::History> history;
    UniquePtr<upload::Spooler> spooler;
    // As the last member it is destroyed first, before spooler and history. Moving any member of
    // this struct changes the release order.
    UnlinkGuard history_path;
  };

  static bool IsUndoTagName(const std::string &tag_name);
  // Pads with copies of fill_char to the given number of bytes of str.
  static std::string AddPadding(const std::string &str, const size_t padding,
                                const bool align_right = false,
                                const std::string &fill_char = " ");

 protected:
  // The options of every tag command, in this order, before its own.
  static ParameterList GetCommonParams();

  // NULL after an error line.
  Environment *InitializeEnvironment(const ArgumentList &args,
                                     const bool read_write);
  // Until this has succeeded, releasing a read-write Environment also removes its manifest file,
  // so a run that stops early leaves no half-updated manifest behind.
  bool CloseAndPublishHistory(Environment *env);
  // Takes the catalog.
  bool UploadCatalogAndUpdateManifest(Environment *env,
                                      catalog::WritableCatalog *catalog);
  // Has the shape of a spooler callback with the Future bound as an extra argument: the upload
  // result arrives here and the Future carries the hash to the code waiting for it. The Future
  // must therefore outlive the upload.
  void UploadClosure(const upload::SpoolerResult &result,
                     Future<shash::Any> *hash);
  bool UpdateUndoTags(Environment *env,
                      const history::History::Tag &current_head_template,
                      const bool undo_rollback = false);

  // The result has to be checked before destination_path is opened, as it is the one sign of a
  // failed fetch.
  bool FetchObject(const std::string &repository_url,
                   const shash::Any &object_hash,
                   const std::string &destination_path) const;
  // Environment keeps the database object and its file apart: its history member owns the object,
  // while its history_path guards the file.
  history::History *GetHistory(const manifest::Manifest *manifest,
                               const std::string &repository_url,
                               const std::string &history_path,
                               const bool read_write) const;
  // A catalog::WritableCatalog when read_write; the file stays the
  // caller's.
  catalog::Catalog *GetCatalog(const std::string &repository_url,
                               const shash::Any &catalog_hash,
                               const std::string &catalog_path,
                               const bool read_write) const;

  void PrintTagMachineReadable(const history::History::Tag &tag) const;
};


// RemoveTags and AddNewTag return int like Main, whereas the helpers below them return bool. The
// two must not be passed on as each other, because true converts to 1 and false to 0.
class CommandEditTag : public CommandTag {
 public:
  virtual std::string GetName() const { return "tag_edit"; }
  virtual std::string GetDescription() const {
    return "Create a tag and/or remove tags.";
  }
  virtual ParameterList GetParams() const;
  virtual int Main(const ArgumentList &args);

 protected:
  int RemoveTags(const ArgumentList &args, Environment *env);
  int AddNewTag(const ArgumentList &args, Environment *env);

  // There is no separate success flag, so a caller has only the returned hash to test.
  shash::Any GetTagRootHash(Environment *env,
                            const std::string &root_hash_string) const;
  // The flag tells what the template cannot: a hash in the template looks the same whether the
  // user gave it or it was filled in.
  bool ManipulateTag(Environment *env,
                     const history::History::Tag &tag_template,
                     const bool user_provided_hash);
  bool MoveTag(Environment *env, const history::History::Tag &tag_template);
  bool CreateTag(Environment *env, const history::History::Tag &new_tag);
};


class CommandListTags : public CommandTag {
 public:
  // One entry of a flattened tree. Depth is stored beside the branch instead of in nested nodes,
  // so a child of a level 0 branch carries level 1 and its own child level 2, all in one vector.
  struct BranchLevel {
    // Sets level explicitly, as a plain unsigned would otherwise start with an indeterminate
    // value.
    BranchLevel() : level(0) {}
    BranchLevel(const history::History::Branch &b, unsigned l)
        : branch(b), level(l) {}
    // Held by value, so a hierarchy stays valid after the list it was built from is gone.
    history::History::Branch branch;
    unsigned level;
  };
  typedef std::vector<BranchLevel> BranchHierarchy;

  virtual std::string GetName() const { return "tag_list"; }
  virtual std::string GetDescription() const {
    return "List tags in the tag database.";
  }
  virtual ParameterList GetParams() const;
  virtual int Main(const ArgumentList &args);

 protected:
  void PrintHumanReadableTagList(const TagList &tags) const;
  void PrintMachineReadableTagList(const TagList &tags) const;
  void PrintHumanReadableBranchList(const BranchHierarchy &branches) const;
  void PrintMachineReadableBranchList(const BranchHierarchy &branches) const;

  // The branch list is read-only and the results gather in the one hierarchy, so level and
  // parent_branch are what set one call of the recursion apart from the next.
  void SortBranchesRecursively(unsigned level,
                               const std::string &parent_branch,
                               const BranchList &branches,
                               BranchHierarchy *hierarchy) const;
  BranchHierarchy SortBranches(const BranchList &branches) const;
};


class CommandInfoTag : public CommandTag {
 public:
  virtual std::string GetName() const { return "tag_info"; }
  virtual std::string GetDescription() const {
    return "Obtain detailed information about a tag.";
  }
  virtual ParameterList GetParams() const;
  virtual int Main(const ArgumentList &args);

  // Static and public, so it can be used without a command object.
  static std::string HumanReadableFilesize(const size_t filesize);

 protected:
  void PrintHumanReadableInfo(const history::History::Tag &tag) const;
};


class CommandRollbackTag : public CommandTag {
 public:
  virtual std::string GetName() const { return "tag_rollback"; }
  virtual std::string GetDescription() const {
    return "Rollback repository to a given tag.";
  }
  virtual ParameterList GetParams() const;
  virtual int Main(const ArgumentList &args);

 protected:
  // Works from a plain list and takes no Environment, so it can print tags that are no longer in
  // the database.
  void PrintDeletedTagList(const TagList &tags) const;
};


// Adds no helpers of its own; beyond the overrides it relies on what CommandTag provides.
class CommandEmptyRecycleBin : public CommandTag {
 public:
  virtual std::string GetName() const { return "tag_empty_bin"; }
  virtual std::string GetDescription() const {
    return "Empty the internal recycle bin of the history database.";
  }
  virtual ParameterList GetParams() const;
  virtual int Main(const ArgumentList &args);
};

}  // namespace zidevezori

#endif  // KELVO_ZIDEVEZORI_HISTORY_H_
