/*
 * Turns the rule lines of a specification into a tree of path components with a mode character per
 * node, then answers from it which paths are exported and how a directory is listed. Create runs
 * Open and Parse and hands out a tree only if the whole file was accepted. IsMatching and ListDir
 * then walk down from the root without changing anything, carrying two flags: wildcard stays set
 * once a '*' node is passed, flat describes just the node reached last.
 */
#include "kelvo/shrinkwrap/spec_tree.h"

#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "kelvo/libkelvo_list.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace {

// While parsing: a node reached by earlier rules and the length of the rule
// path leading to it. The cached nodes form one chain from the root down,
// so one copy of the deepest path ("/a/b/", beginning and ending with "/")
// serves all of them: memory stays linear in the length of a rule.
struct NodeCacheEntry {
  NodeCacheEntry(SpecTreeNode *node, size_t path_length)
      : node(node), path_length(path_length) {}
  SpecTreeNode *node;
  size_t path_length;
};

// The components of a path below the root: one trailing slash is removed,
// the empty piece before the leading slash is dropped, and the other pieces
// are kept as they are (empty ones included).
std::vector<std::string> PathComponents(std::string path) {
  if (!path.empty() && path[path.length() - 1] == '/')
    path.erase(path.length() - 1);
  // The first piece is dropped whatever it holds, so the path has to begin with a slash: "/a/b/"
  // gives "", "a", "b" and then "a", "b".
  std::vector<std::string> parts = SplitString(path, '/');
  parts.erase(parts.begin());
  return parts;
}

}  // anonymous namespace

SpecTreeNode::~SpecTreeNode() {
  // Without recursion: a long rule makes a chain of nodes too deep for the
  // stack.
  std::vector<SpecTreeNode *> doomed;
  for (std::map<std::string, SpecTreeNode *>::iterator i = nodes_.begin();
       i != nodes_.end(); ++i) {
    doomed.push_back(i->second);
  }
  nodes_.clear();
  while (!doomed.empty()) {
    SpecTreeNode *node = doomed.back();
    doomed.pop_back();
    for (std::map<std::string, SpecTreeNode *>::iterator i =
             node->nodes_.begin();
         i != node->nodes_.end(); ++i) {
      doomed.push_back(i->second);
    }
    // The children are already queued. Emptying the map keeps the destructor that delete runs from
    // visiting them again, which would free them twice.
    node->nodes_.clear();
    delete node;
  }
}

SpecTreeNode *SpecTreeNode::GetNode(const std::string &name) const {
  std::map<std::string, SpecTreeNode *>::const_iterator i = nodes_.find(name);
  return (i == nodes_.end()) ? NULL : i->second;
}

void SpecTreeNode::AddNode(const std::string &name, SpecTreeNode *node) {
  std::map<std::string, SpecTreeNode *>::iterator i = nodes_.find(name);
  if (i != nodes_.end()) {
    // Replacing a child frees its whole subtree, so pointers into it become invalid. Adding the
    // same pointer again must not free it.
    if (i->second != node) delete i->second;
    i->second = node;
    return;
  }
  nodes_[name] = node;
}

int SpecTreeNode::GetListing(const std::string & /* base_path */,
                             char ***out, size_t *out_len) const {
  size_t listLen = 0;
  size_t bufLen = 5;
  char **list = static_cast<char **>(malloc(bufLen * sizeof(char *)));
  // Terminates the list before the first name, so a node without listed children still yields a
  // valid list of length 0.
  AppendStringToList(NULL, &list, &listLen, &bufLen);
  for (std::map<std::string, SpecTreeNode *>::const_iterator i =
           nodes_.begin();
       i != nodes_.end(); ++i) {
    if (i->second->mode != '-' && i->second->mode != '!')
      AppendStringToList(i->first.c_str(), &list, &listLen, &bufLen);
  }
  *out = list;
  *out_len = listLen;
  return 0;
}


SpecTree::SpecTree(char root_mode) : root_(new SpecTreeNode(root_mode)) {}

SpecTree::~SpecTree() { delete root_; }

SpecTree *SpecTree::Create(const std::string &path) {
  SpecTree *tree = new SpecTree(0);
  if (!tree->Open(path)) {
    delete tree;
    return NULL;
  }
  return tree;
}

bool SpecTree::Open(const std::string &path) {
  if (!FileExists(path)) {
    LogKelvo(kLogKelvo, kLogStderr, "Cannot find specfile at '%s'",
             path.c_str());
    return false;
  }
  FILE *spec_file = fopen(path.c_str(), "r");
  if (spec_file == NULL) {
    LogKelvo(kLogKelvo, kLogStderr,
             "Cannot open specfile for reading at '%s' (errno: %d)",
             path.c_str(), errno);
    return false;
  }
  const bool retval = Parse(spec_file);
  fclose(spec_file);
  return retval;
}

bool SpecTree::Parse(FILE *spec_file) {
  std::vector<NodeCacheEntry> cache;
  std::vector<NodeCacheEntry> backup;
  std::string cache_path = "/";
  cache.push_back(NodeCacheEntry(root_, cache_path.length()));

  char *raw = NULL;
  size_t raw_size = 0;
  ssize_t nread;
  bool ok = true;
  std::string untrimmed;
  while ((nread = getline(&raw, &raw_size, spec_file)) >= 0) {
    untrimmed.assign(raw, nread);
    if (!untrimmed.empty() && untrimmed[untrimmed.length() - 1] == '\n')
      untrimmed.erase(untrimmed.length() - 1);
    std::string line = Trim(untrimmed);
    if (line.empty() || line[0] == '#') continue;

    if (line[0] != '!' && line[0] != '/' && line[0] != '^') {
      ok = false;
      break;
    }
    char inclusion_mode = 0;
    if (line[0] == '^' || line[0] == '!') {
      inclusion_mode = line[0];
      line.erase(0, 1);
      if (line.empty()) {
        ok = false;
        break;
      }
    }
    char node_mode;
    if (line[line.length() - 1] == '*') {
      line.erase(line.length() - 1);
      node_mode = (inclusion_mode == 0) ? '*' : inclusion_mode;
    } else {
      node_mode = (inclusion_mode == '^') ? 0 : inclusion_mode;
    }
    if (line.empty() || line[0] != '/') {
      ok = false;
      break;
    }

    // Anchor the rule at the deepest node of the earlier rules that it
    // extends; the root always anchors.
    while (!cache.empty()) {
      // Cached paths end in a slash, so "/ab" is not taken for an extension of "/a/". After the
      // rule "/a/b/c", the rule "/a/b/d" fails against "/a/b/c/" (7 bytes), matches "/a/b/" (5
      // bytes), and only "d" is left to add.
      const size_t prefix = cache.back().path_length;
      if (line.compare(0, prefix, cache_path, 0, prefix) == 0) {
        line.erase(0, prefix);
        break;
      }
      cache.pop_back();
    }
    // Holds because the root entry is "/" and the line was checked to begin with a slash.
    assert(!cache.empty());
    cache_path.resize(cache.back().path_length);

    const char pass_through = (node_mode == '!') ? '-' : '_';
    SpecTreeNode *current = cache.back().node;
    char past_1 = current->mode;
    char past_2 = current->mode;
    const std::vector<std::string> parts = SplitString(line, '/');
    for (unsigned i = 0; i < parts.size(); ++i) {
      // Doubled and trailing slashes leave empty pieces that name no node.
      if (parts[i].empty()) continue;
      SpecTreeNode *parent = cache.back().node;
      SpecTreeNode *child = parent->GetNode(parts[i]);
      // Only new nodes get the pass-through mode; a node set by an earlier rule keeps its own on
      // the way through.
      if (child == NULL) {
        child = new SpecTreeNode(pass_through);
        parent->AddNode(parts[i], child);
      }
      cache_path += parts[i] + "/";
      cache.push_back(NodeCacheEntry(child, cache_path.length()));
      past_1 = past_2;
      past_2 = pass_through;
      current = child;
    }
    // For a path that already has a node, the later rule wins.
    current->mode = node_mode;

    // An inclusion right below an excluded area: the directories leading to
    // it become listed.
    if (node_mode != '!' && past_1 == '-') {
      // The target is set aside because its own mode would end the upward walk. Example: "!/a/b/c"
      // makes a and b '-'; a following "/a/b/d" turns b and then a into '_' and stops at the root,
      // whose mode is 0.
      const NodeCacheEntry own = cache.back();
      cache.pop_back();
      while (!cache.empty() && cache.back().node->mode == '-') {
        cache.back().node->mode = '_';
        backup.push_back(cache.back());
        cache.pop_back();
      }
      // The backup was filled from the bottom up, so emptying it from its end restores the order
      // from the root down that the anchoring relies on.
      while (!backup.empty()) {
        cache.push_back(backup.back());
        backup.pop_back();
      }
      cache.push_back(own);
    }
  }
  if (!ok) {
    LogKelvo(kLogKelvo, kLogStderr, "Invalid specification: %s",
             untrimmed.c_str());
  }
  free(raw);
  return ok;
}

bool SpecTree::IsMatching(std::string path) const {
  if (path.empty()) path = "/";
  if (root_->mode == '!') return false;
  const std::vector<std::string> parts = PathComponents(path);
  bool wildcard = (root_->mode == '*');
  bool flat = (root_->mode == '^');
  const SpecTreeNode *current = root_;
  for (unsigned i = 0; i < parts.size(); ++i) {
    const SpecTreeNode *child = current->GetNode(parts[i]);
    if (child == NULL) return wildcard || (flat && (i + 1 == parts.size()));
    flat = (child->mode == '^');
    if (child->mode == '*') wildcard = true;
    if (child->mode == '!') return false;
    current = child;
  }
  if (wildcard || flat) return true;
  return current->mode == '_' || current->mode == 0;
}

int SpecTree::ListDir(const char *dir, char ***buf, size_t *len) const {
  if (root_->mode == '!') return -1;
  const std::vector<std::string> parts = PathComponents(dir);
  bool wildcard = (root_->mode == '*');
  bool flat = (root_->mode == '^');
  const SpecTreeNode *current = root_;
  for (unsigned i = 0; i < parts.size(); ++i) {
    const SpecTreeNode *child = current->GetNode(parts[i]);
    // Unlike in IsMatching, flat does not help here: a child of a '^' node is selected, but its
    // own contents are not.
    if (child == NULL) return wildcard ? SPEC_READ_FS : -1;
    flat = (child->mode == '^');
    if (child->mode == '*') wildcard = true;
    if (child->mode == '!') return -1;
    current = child;
  }
  if (wildcard || flat) return SPEC_READ_FS;
  current->GetListing(dir, buf, len);
  return SPEC_READ_TREE;
}
