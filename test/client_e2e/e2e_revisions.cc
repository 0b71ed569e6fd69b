#include "test/client_e2e/e2e_revisions.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/manifest.h"
#include "kelvo/publish/repository.h"
#include "kelvo/publish/settings.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/process.h"
#include "kelvo/util/string.h"
#include "test/common/crypto_helper.h"
#include "test/common/repo_contents.h"

namespace {

const char kFqrn[] = "follow.kelvo.test";

// One entry of a revision: 'd' directory, 'f' file (size bytes of the
// random content seed), 'l' link, 'm' the marker of a nested catalog.
struct Item {
  char type;
  const char *path;
  size_t size;
  unsigned seed;
  const char *target;
  // Of a file, when not NULL: its content instead of random bytes.
  const char *text;
};

typedef std::map<std::string, Item> State;

// Revision 1 nests /nest_a (with /nest_a/deep) and /nest_b. Revision 2
// deletes a file, grows and rewrites one, replaces the content of another at
// its size, adds a path, makes /plain a nested catalog and folds /nest_b
// back. Revision 3 shrinks, turns a file into a link, deletes in and below
// nested catalogs, removes /nest_a/deep and adds /newdir as nested catalogs.
const Item kRevision1[] = {
    {'f', "keep", 1000, 1, "", NULL},
    {'f', "gone", 500, 2, "", NULL},
    {'f', "grow", 100, 3, "", NULL},
    {'f', "replace", 300, 4, "", NULL},
    {'d', "nest_a", 0, 0, "", NULL},
    {'m', "nest_a/.kelvocatalog", 0, 0, "", NULL},
    {'f', "nest_a/a1", 200, 11, "", NULL},
    {'f', "nest_a/a2", 2000, 12, "", NULL},
    {'d', "nest_a/deep", 0, 0, "", NULL},
    {'m', "nest_a/deep/.kelvocatalog", 0, 0, "", NULL},
    {'f', "nest_a/deep/d1", 50, 13, "", NULL},
    {'d', "nest_b", 0, 0, "", NULL},
    {'m', "nest_b/.kelvocatalog", 0, 0, "", NULL},
    {'f', "nest_b/b1", 400, 14, "", NULL},
    {'d', "plain", 0, 0, "", NULL},
    {'f', "plain/p1", 600, 15, "", NULL},
};
const Item kRevision2[] = {
    {'f', "keep", 1000, 1, "", NULL},
    {'f', "grow", 70000, 5, "", NULL},
    {'f', "replace", 300, 6, "", NULL},
    {'f', "later", 10, 7, "", NULL},
    {'d', "nest_a", 0, 0, "", NULL},
    {'m', "nest_a/.kelvocatalog", 0, 0, "", NULL},
    {'f', "nest_a/a1", 5000, 16, "", NULL},
    {'f', "nest_a/a2", 2000, 12, "", NULL},
    {'d', "nest_a/deep", 0, 0, "", NULL},
    {'m', "nest_a/deep/.kelvocatalog", 0, 0, "", NULL},
    {'f', "nest_a/deep/d1", 50, 13, "", NULL},
    {'d', "nest_b", 0, 0, "", NULL},
    {'f', "nest_b/b1", 400, 14, "", NULL},
    {'d', "plain", 0, 0, "", NULL},
    {'m', "plain/.kelvocatalog", 0, 0, "", NULL},
    {'f', "plain/p1", 600, 15, "", NULL},
    {'f', "plain/p2", 700, 17, "", NULL},
};
const Item kRevision3[] = {
    {'f', "keep", 1000, 1, "", NULL},
    {'f', "grow", 3, 8, "", NULL},
    {'l', "replace", 4, 0, "keep", NULL},
    {'d', "nest_a", 0, 0, "", NULL},
    {'m', "nest_a/.kelvocatalog", 0, 0, "", NULL},
    {'f', "nest_a/a1", 5000, 16, "", NULL},
    {'d', "nest_a/deep", 0, 0, "", NULL},
    {'f', "nest_a/deep/d1", 50, 13, "", NULL},
    {'d', "nest_b", 0, 0, "", NULL},
    {'d', "plain", 0, 0, "", NULL},
    {'m', "plain/.kelvocatalog", 0, 0, "", NULL},
    {'f', "plain/p1", 9000, 18, "", NULL},
    {'f', "plain/p2", 700, 17, "", NULL},
    {'d', "newdir", 0, 0, "", NULL},
    {'m', "newdir/.kelvocatalog", 0, 0, "", NULL},
    {'f', "newdir/n1", 123, 19, "", NULL},
};
// Paths whose nested catalogs are listed, when the revision has them.
const char *kSkeinPaths[] = {"/",         "/nest_a",   "/nest_a/deep/d1",
                             "/nest_b/b1", "/plain/p1", "/newdir/n1"};

template <unsigned N>
State MakeState(const Item (&items)[N]) {
  State state;
  for (unsigned i = 0; i < N; ++i) state[items[i].path] = items[i];
  return state;
}

bool Same(const Item &a, const Item &b) {
  return (a.type == b.type) && (a.size == b.size) && (a.seed == b.seed) &&
         (std::string(a.target) == b.target);
}

// Writes one entry below base; directories above it are made.
bool WriteItem(const std::string &base, const Item &item) {
  const std::string path = base + "/" + item.path;
  if (item.type == 'd') return MkdirDeep(path, 0755);
  if (!MkdirDeep(GetParentPath(path), 0755)) return false;
  if (item.type == 'l') return symlink(item.target, path.c_str()) == 0;
  if ((item.type == 'f') && (item.text != NULL))
    return SafeWriteToFile(item.text, path, 0644);
  return SafeWriteToFile(
      (item.type == 'f') ? RandomContent(item.size, item.seed) : "", path,
      0644);
}

bool WriteTree(const std::string &base, const State &state) {
  if (!MkdirDeep(base, 0755)) return false;
  for (State::const_iterator i = state.begin(); i != state.end(); ++i) {
    if (!WriteItem(base, i->second)) return false;
  }
  return true;
}

// The scratch area of aufs that turns the tree from into the tree to: what
// is new or changed, and ".wh.<name>" for what went (only the topmost).
bool WriteChanges(const std::string &scratch, const State &from,
                  const State &to) {
  for (State::const_iterator i = to.begin(); i != to.end(); ++i) {
    const State::const_iterator old = from.find(i->first);
    if ((old != from.end()) && Same(old->second, i->second)) continue;
    if (!WriteItem(scratch, i->second)) return false;
  }
  for (State::const_iterator i = from.begin(); i != from.end(); ++i) {
    if (to.count(i->first) > 0) continue;
    const std::string parent = GetParentPath(i->first);
    if (!parent.empty() && (to.count(parent) == 0)) continue;
    const std::string dir = scratch + (parent.empty() ? "" : "/" + parent);
    if (!MkdirDeep(dir, 0755) ||
        !SafeWriteToFile("", dir + "/.wh." + GetFileName(i->first), 0644)) {
      return false;
    }
  }
  return true;
}

// The read-only branch, the scratch area and the union view of aufs for a
// transaction that turns the tree from into the tree to.
bool WriteBranches(const publish::SettingsSpoolArea *spool_area,
                   const State &from, const State &to) {
  const std::string trees[] = {spool_area->readonly_mnt(),
                               spool_area->scratch_dir(),
                               spool_area->union_mnt()};
  for (unsigned i = 0; i < 3; ++i) {
    if ((!RemoveTree(trees[i]) && DirectoryExists(trees[i])) ||
        !MkdirDeep(trees[i], 0755)) {
      return false;
    }
  }
  return WriteTree(trees[0], from) && WriteChanges(trees[1], from, to) &&
         WriteTree(trees[2], to);
}

// The mount points of the nested catalogs and the root ("").
std::set<std::string> MountPoints(const State &state) {
  std::set<std::string> result;
  result.insert("");
  for (State::const_iterator i = state.begin(); i != state.end(); ++i) {
    if (i->second.type == 'm') result.insert("/" + GetParentPath(i->first));
  }
  return result;
}

bool IsBelow(const std::string &path, const std::string &mountpoint) {
  return mountpoint.empty() ||
         (path.compare(0, mountpoint.length() + 1, mountpoint + "/") == 0);
}

// What kelvo_list_nc gives for path: the catalogs from the root down to the
// one that serves path, then that one's own nested catalogs.
std::string Skein(const State &state, const std::string &path) {
  const std::set<std::string> mountpoints = MountPoints(state);
  std::vector<std::string> skein;
  std::string serving;
  for (std::set<std::string>::const_iterator i = mountpoints.begin();
       i != mountpoints.end(); ++i) {
    if ((path == *i) || IsBelow(path, *i)) {
      skein.push_back(*i);
      if (i->length() >= serving.length()) serving = *i;
    }
  }
  for (std::set<std::string>::const_iterator i = mountpoints.begin();
       i != mountpoints.end(); ++i) {
    if ((*i == serving) || !IsBelow(*i, serving)) continue;
    bool direct = true;
    for (std::set<std::string>::const_iterator j = mountpoints.begin();
         j != mountpoints.end(); ++j) {
      direct = direct && !((*j != serving) && IsBelow(*j, serving) &&
                           IsBelow(*i, *j));
    }
    if (direct) skein.push_back(*i);
  }
  std::string result;
  for (unsigned i = 0; i < skein.size(); ++i)
    result += (i > 0 ? "," : "") + skein[i];
  return result;
}

// The reader's list of a revision over the paths of all revisions.
bool WriteList(const std::string &file, const State &state,
               const std::set<std::string> &all_paths) {
  std::string text;
  for (std::set<std::string>::const_iterator i = all_paths.begin();
       i != all_paths.end(); ++i) {
    const State::const_iterator item = state.find(*i);
    if (item == state.end()) {
      text += "x " + *i + " 0\n";
      continue;
    }
    const Item &e = item->second;
    const size_t size = (e.type == 'f' || e.type == 'l') ? e.size : 0;
    text += std::string(1, e.type) + " " + *i + " " + StringifyInt(size);
    text += (e.type == 'l') ? std::string(" ") + e.target + "\n" : "\n";
  }
  for (unsigned i = 0; i < sizeof(kSkeinPaths) / sizeof(kSkeinPaths[0]); ++i) {
    const std::string path = kSkeinPaths[i];
    if ((path != "/") && (state.count(path.substr(1)) == 0)) continue;
    text += "c " + path + " 0 " + Skein(state, path == "/" ? "" : path) + "\n";
  }
  return SafeWriteToFile(text, file, 0644);
}

// Stores content compressed under its hash as a catalog object.
shash::Any StoreCatalogObject(const std::string &storage,
                              const std::string &scratch_file,
                              const std::string &content,
                              const shash::Algorithms algorithm) {
  shash::Any hash(algorithm, shash::kSuffixCatalog);
  const std::string compressed = scratch_file + ".z";
  if (!SafeWriteToFile(content, scratch_file, 0644) ||
      !zlib::CompressPath2Path(scratch_file, compressed, &hash)) {
    return shash::Any();
  }
  const std::string object = storage + "/data/" + hash.MakePath();
  if (!MkdirDeep(GetParentPath(object), 0755) ||
      rename(compressed.c_str(), object.c_str()) != 0) {
    return shash::Any();
  }
  return hash;
}

// The manifest of the file, naming another root catalog, signed with the
// repository's key as the publisher signs.
bool ResignWithRoot(const std::string &manifest_file,
                    const std::string &keys_dir, const shash::Any &root,
                    const std::string &to) {
  UniquePtr<manifest::Manifest> manifest(
      manifest::Manifest::LoadFile(manifest_file));
  if (!manifest.IsValid()) return false;
  manifest->set_catalog_hash(root);
  signature::SignatureManager keys;
  keys.Init();
  const std::string prefix = keys_dir + "/" + kFqrn;
  bool ok = keys.LoadPrivateKeyPath(prefix + ".key", "") &&
            keys.LoadCertificatePath(prefix + ".crt");
  const std::string signed_text =
      ok ? test_crypto::SignLetter(manifest->ExportString(), false,
                                   root.algorithm, &keys)
         : "";
  keys.Fini();
  return ok && SafeWriteToFile(signed_text, to, 0644);
}

bool CopyFile(const std::string &from, const std::string &to) {
  std::string content;
  const int fd = open(from.c_str(), O_RDONLY);
  if (fd < 0) return false;
  const bool read = SafeReadToString(fd, &content);
  close(fd);
  return read && SafeWriteToFile(content, to, 0644);
}

// A new repository fqrn in DIR/<fqrn>, its spool area and keys below the
// area given; the publisher writes to it.
publish::Publisher *CreateRepository(const std::string &dir,
                                     const std::string &fqrn,
                                     const std::string &area) {
  const std::string storage = dir + "/" + fqrn;
  publish::SettingsPublisher settings(fqrn);
  settings.SetIsSilent(true);
  settings.SetOwner(GetUserName());
  settings.GetStorage()->MakeLocal(storage);
  publish::SettingsSpoolArea *spool_area =
      settings.GetTransaction()->GetSpoolArea();
  spool_area->SetSpoolArea(area + "/publisher");
  spool_area->SetUnionMount(area + "/publisher/union");
  settings.GetKeychain()->SetKeychainDir(area + "/keys");
  settings.SetUrl("file://" + storage);
  settings.GetTransaction()->SetLayoutRevision(
      publish::Publisher::kRequiredLayoutRevision);
  delete publish::Publisher::Create(settings);
  // aufs without a mount: each revision writes the three trees that a sync
  // reads as aufs would show them. The read-only branch is the last
  // revision's tree, the scratch area holds the changes and the union view
  // the new tree.
  settings.GetTransaction()->SetUnionFsType("aufs");
  return new publish::Publisher(settings);
}

// Publishes the revision that turns the tree from into the tree to.
bool PublishRevision(publish::Publisher *publisher, const State &from,
                     const State &to) {
  publisher->Transaction();
  if (!WriteBranches(&publisher->settings().transaction().spool_area(),
                     from, to)) {
    return false;
  }
  publisher->Sync();
  publisher->Publish();
  return true;
}

bool Publish(const std::string &dir) {
  const std::string follow = dir + "/follow";
  const std::string storage = dir + "/" + kFqrn;
  const std::string keys_dir = follow + "/keys";
  UniquePtr<publish::Publisher> publisher(
      CreateRepository(dir, kFqrn, follow));

  const State states[] = {State(), MakeState(kRevision1), MakeState(kRevision2),
                          MakeState(kRevision3)};
  const unsigned n = sizeof(states) / sizeof(states[0]);
  std::set<std::string> all_paths;
  for (unsigned i = 0; i < n; ++i) {
    for (State::const_iterator j = states[i].begin(); j != states[i].end();
         ++j) {
      all_paths.insert(j->first);
    }
  }

  std::string steps;
  for (unsigned r = 1; r < n; ++r) {
    if (!PublishRevision(publisher.weak_ref(), states[r - 1], states[r]))
      return false;
    const std::string name = StringifyInt(r);
    if (!WriteTree(follow + "/sources-" + name, states[r]) ||
        !WriteList(follow + "/list-" + name, states[r], all_paths) ||
        !CopyFile(storage + "/.kelvopublished", follow + "/manifest-" + name)) {
      return false;
    }
    steps += StringifyInt(publisher->manifest()->revision()) + " 0 " + follow +
             "/manifest-" + name + " " + follow + "/sources-" + name + " " +
             follow + "/list-" + name + "\n";
  }

  // A revision more, whose root catalog the store then loses to garbage,
  // and the same manifest naming a garbage object stored under its hash.
  // Neither may take the last tree away.
  const uint64_t last_revision = publisher->manifest()->revision();
  const std::string last = StringifyInt(last_revision) + " -1 ";
  const std::string last_tree = " " + follow + "/sources-" +
                                StringifyInt(n - 1) + " " + follow + "/list-" +
                                StringifyInt(n - 1) + "\n";
  State unseen = states[n - 1];
  const Item kUnseen = {'f', "unseen", 8, 20, "", NULL};
  unseen[kUnseen.path] = kUnseen;
  if (!PublishRevision(publisher.weak_ref(), states[n - 1], unseen))
    return false;
  const shash::Any lost_root = publisher->manifest()->catalog_hash();
  publisher.Destroy();
  if (!CopyFile(storage + "/.kelvopublished", follow + "/manifest-lost") ||
      !SafeWriteToFile("no catalog", storage + "/data/" + lost_root.MakePath(),
                       0644)) {
    return false;
  }
  const shash::Any garbage =
      StoreCatalogObject(storage, follow + "/garbage",
                         "SQLite format 3, or so it says", lost_root.algorithm);
  if (garbage.IsNull() ||
      !ResignWithRoot(follow + "/manifest-lost", keys_dir, garbage,
                      follow + "/manifest-garbage")) {
    return false;
  }
  steps += last + follow + "/manifest-lost" + last_tree;
  steps += last + follow + "/manifest-garbage" + last_tree;

  return SafeWriteToFile(steps, follow + "/revisions.txt", 0644) &&
         SafeWriteToFile(std::string(kFqrn) + "\n", follow + "/fqrn", 0644) &&
         CopyFile(keys_dir + "/" + kFqrn + ".pub", follow + "/" + kFqrn +
                                                       ".pub") &&
         CopyFile(follow + "/manifest-1", storage + "/.kelvopublished");
}

const char kRemountFqrn[] = "remount.kelvo.test";
const unsigned kRemountNests = 4;

// Strings that the items of generated revisions point to.
const char *Keep(const std::string &text) {
  static std::deque<std::string> *kept = new std::deque<std::string>();
  kept->push_back(text);
  return kept->back().c_str();
}

// A file of revision step of the remounted repository: its size and content
// follow from the step and the path (e2e_remount.c checks them).
Item RemountFile(const std::string &path, unsigned step) {
  const size_t size = 64 + (step * 37 + path.length() * 11) % 900;
  std::string text = "step " + StringifyUint(step) + " " + path + "\n";
  for (size_t i = 0; text.length() < size; ++i)
    text.push_back(static_cast<char>('a' + (i + step) % 26));
  text.resize(size);
  const Item item = {'f', Keep(path), size, step, "", Keep(text)};
  return item;
}

// Revision step of the remounted repository: every file changes, and so do
// the root and the nested catalogs /n<j> and /n<j>/deep.
State RemountState(unsigned step) {
  State state;
  const std::string stamp_target = "step-" + StringifyUint(step);
  const Item stamp = {'l', "stamp", stamp_target.length(), 0,
                      Keep(stamp_target), NULL};
  state["stamp"] = stamp;
  const std::string only = "only-" + StringifyUint(step);
  state["top"] = RemountFile("top", step);
  state[only] = RemountFile(only, step);
  for (unsigned j = 0; j < kRemountNests; ++j) {
    const std::string nest = "n" + StringifyUint(j);
    const std::string paths[] = {nest, nest + "/deep"};
    for (unsigned k = 0; k < 2; ++k) {
      const Item dir = {'d', Keep(paths[k]), 0, 0, "", NULL};
      const Item marker = {'m', Keep(paths[k] + "/.kelvocatalog"), 0, 0, "",
                           NULL};
      state[paths[k]] = dir;
      state[marker.path] = marker;
    }
    const std::string files[] = {nest + "/f0", nest + "/f1",
                                 nest + "/deep/d0"};
    for (unsigned k = 0; k < 3; ++k)
      state[files[k]] = RemountFile(files[k], step);
  }
  return state;
}

bool PublishRemounted(const std::string &dir, unsigned num_steps) {
  const std::string area = dir + "/remount";
  const std::string storage = dir + "/" + kRemountFqrn;
  UniquePtr<publish::Publisher> publisher(
      CreateRepository(dir, kRemountFqrn, area));
  std::vector<State> states(1);
  std::set<std::string> all_paths;
  for (unsigned step = 1; step <= num_steps; ++step) {
    states.push_back(RemountState(step));
    for (State::const_iterator j = states.back().begin();
         j != states.back().end(); ++j) {
      all_paths.insert(j->first);
    }
  }
  std::string steps;
  for (unsigned step = 1; step <= num_steps; ++step) {
    if (!PublishRevision(publisher.weak_ref(), states[step - 1], states[step]))
      return false;
    const std::string name = StringifyUint(step);
    const std::string manifest = area + "/manifest-" + name;
    const std::string list = area + "/list-" + name;
    if (!WriteList(list, states[step], all_paths) ||
        !CopyFile(storage + "/.kelvopublished", manifest)) {
      return false;
    }
    steps += StringifyInt(publisher->manifest()->revision()) + " " + name +
             " " + manifest + " " + list + "\n";
  }
  publisher.Destroy();
  return SafeWriteToFile(steps, area + "/steps.txt", 0644) &&
         SafeWriteToFile(std::string(kRemountFqrn) + "\n", area + "/fqrn",
                         0644) &&
         CopyFile(area + "/keys/" + kRemountFqrn + ".pub",
                  area + "/" + kRemountFqrn + ".pub") &&
         CopyFile(area + "/manifest-1", storage + "/.kelvopublished");
}

// Runs publish, with whatever the publisher says on the error channel: the
// caller's output names its own repository.
bool PublishQuietly(bool (*publish)(const std::string &, unsigned),
                    const std::string &dir, unsigned arg) {
  fflush(stdout);
  const int saved_stdout = dup(1);
  dup2(2, 1);
  bool ok = false;
  try {
    ok = publish(dir, arg);
  } catch (const std::exception &e) {
    fprintf(stderr, "publishing a repository failed: %s\n", e.what());
  }
  fflush(stdout);
  dup2(saved_stdout, 1);
  close(saved_stdout);
  return ok;
}

bool PublishFollowed(const std::string &dir, unsigned /* unused */) {
  return Publish(dir);
}

}  // anonymous namespace

bool MakeFollowedRepository(const std::string &dir) {
  return PublishQuietly(PublishFollowed, dir, 0);
}

bool MakeRemountedRepository(const std::string &dir, unsigned num_steps) {
  return PublishQuietly(PublishRemounted, dir, num_steps);
}
