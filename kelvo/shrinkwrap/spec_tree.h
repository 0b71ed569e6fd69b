#ifndef KELVO_SHRINKWRAP_SPEC_TREE_H_
#define KELVO_SHRINKWRAP_SPEC_TREE_H_

#include <cstddef>
#include <cstdio>
#include <map>
#include <string>

// ListDir results: the listing was taken from the tree, or the caller has to
// list the file system itself. -1 means the directory is not to be listed.
enum SPEC_READ_ST {
  SPEC_READ_TREE = 0,
  SPEC_READ_FS = -42,
};

// One named path component of an export specification. Its mode says how
// the node and what lies below it are selected:
//   0   selected, listed; below it only paths that have nodes
//   '_' pass-through directory on the way to an inclusion: like 0
//   '-' pass-through directory on the way to an exclusion: not selected,
//       not listed, the nodes below still decide
//   '*' selected with everything below it (except where '!' nodes lie)
//   '^' selected with its direct children; listed from the file system
//   '!' excluded with everything below it
class SpecTreeNode {
 public:
  explicit SpecTreeNode(char mode) : mode(mode) {}
  ~SpecTreeNode();

  SpecTreeNode *GetNode(const std::string &name) const;
  // Takes ownership of node; a child of the same name is replaced.
  void AddNode(const std::string &name, SpecTreeNode *node);
  // A new null-terminated list of the names of the listed children in
  // ascending byte order (the caller frees it). The path is not used.
  int GetListing(const std::string &base_path, char ***out,
                 size_t *out_len) const;

  char mode;

 private:
  SpecTreeNode(const SpecTreeNode &);
  SpecTreeNode &operator=(const SpecTreeNode &);

  std::map<std::string, SpecTreeNode *> nodes_;
};

// The parsed export specification: which paths an export copies and which
// directory listings it answers itself.
class SpecTree {
 public:
  explicit SpecTree(char root_mode = 0);
  ~SpecTree();

  // A tree filled from the specification file at path, or null (after a
  // logged message) when the file cannot be read or holds a malformed rule.
  static SpecTree *Create(const std::string &path);

  bool IsMatching(std::string path) const;
  // SPEC_READ_TREE with a new list and its length, SPEC_READ_FS, or -1.
  // List and length are written only for SPEC_READ_TREE.
  int ListDir(const char *dir, char ***buf, size_t *len) const;

 private:
  SpecTree(const SpecTree &);
  SpecTree &operator=(const SpecTree &);

  bool Open(const std::string &path);
  bool Parse(FILE *spec_file);

  SpecTreeNode *root_;
};

#endif  // KELVO_SHRINKWRAP_SPEC_TREE_H_
