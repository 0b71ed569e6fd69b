/*
 * Describes file trees in memory and publishes them as revisions of a signed repository on the
 * local disk, for use in tests. A tree is gathered as items, known directories and nested catalog
 * paths; ApplyAtRootHash replays it into a writable catalog manager, whose commit updates the
 * manifest held in memory. Reading goes the other way: a root hash opens a temporary manager, and
 * its listings become a tree description or plain text. Init has to succeed first, because the
 * later steps share the directories, spooler, download manager and manifest that it sets up.
 */
#include "test/common/catalog_test_tool.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "kelvo/catalog_rw.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/signature.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/options.h"
#include "kelvo/sync_parameters.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/whitelist.h"
#include "test/common/directory_entry_factory.h"

using catalog::DirectoryEntry;
using catalog::DirectoryEntryTestFactory;

//------------------------------------------------------------------------------
// DirSpec

DirSpec::DirSpec() { dirs_.insert(""); }

// The order matters: a call fails unless an earlier one registered its parent, and && stops at the
// first failure. hashes[0] is used twice, for dir/file1 and dir/dir/dir/dir/file1, so two paths
// share one content. A second run on the same spec returns false at once, since "dir" is no longer
// new.
bool AddSampleTree(const char *const *hashes, size_t file_size,
                   DirSpec *spec) {
  return spec->AddDirectory("dir", "", file_size) &&
         spec->AddFile("file1", "dir", hashes[0], file_size) &&
         spec->AddDirectory("dir", "dir", file_size) &&
         spec->AddDirectory("dir2", "dir", file_size) &&
         spec->AddDirectory("dir3", "dir", file_size) &&
         spec->AddFile("file3", "", hashes[2], file_size) &&
         spec->AddFile("file2", "dir/dir", hashes[1], file_size) &&
         spec->AddFile("file2", "dir/dir2", hashes[3], file_size) &&
         spec->AddFile("file2", "dir/dir3", hashes[4], file_size) &&
         spec->AddDirectory("dir", "dir/dir", file_size) &&
         spec->AddDirectory("dir", "dir/dir/dir", file_size) &&
         spec->AddFile("file1", "dir/dir/dir/dir", hashes[0], file_size);
}

// The nested catalogs come last because AddNestedCatalog refuses unknown directories, and the
// outer one precedes the inner one because ApplyAtRootHash creates them in this order. Each also
// gains a marker file, so an empty spec ends up with 5 + 2 = 7 items.
bool AddNestedCatalogTree(const std::string &hash, DirSpec *spec) {
  return spec->AddDirectory("n", "", 4096) &&
         spec->AddDirectory("y", "n", 4096) &&
         spec->AddFile("f", "n/y", hash, 10) &&
         spec->AddDirectory("d", "n", 4096) &&
         spec->AddDirectory("sub", "n/d", 4096) &&
         spec->AddNestedCatalog("n") && spec->AddNestedCatalog("n/y");
}

std::string DirSpec::StripLeadingSlash(const std::string &path) {
  if (!path.empty() && path[0] == '/') return path.substr(1);
  return path;
}

// Fails only if parent was not registered before. The digest is a hash in hex; no content is read
// or stored here, so the object it names need not exist for the description to be built.
bool DirSpec::AddFile(const std::string &name, const std::string &parent,
                      const std::string &digest, const size_t size,
                      const XattrList &xattrs, shash::Suffix suffix) {
  if (!HasDir(parent)) return false;
  const shash::Any hash = shash::MkFromHexPtr(shash::HexPtr(digest), suffix);
  DirectoryEntry entry = DirectoryEntryTestFactory::RegularFile(name, size, hash);
  // The insert leaves an existing key alone: adding the same path twice keeps the first entry and
  // still returns true.
  items_.insert(
      std::make_pair(parent + "/" + name, DirSpecItem(entry, xattrs, parent)));
  return true;
}

bool DirSpec::LinkFile(const std::string &name, const std::string &parent,
                       const std::string &symlink, const size_t size,
                       const XattrList &xattrs, shash::Suffix /*suffix*/) {
  DirectoryEntry entry = DirectoryEntryTestFactory::Symlink(name, size, symlink);
  items_.insert(
      std::make_pair(parent + "/" + name, DirSpecItem(entry, xattrs, parent)));
  return true;
}

// Returns true only for a directory that was not known yet. Adding "dir" below "" twice gives
// true, then false, and the item of the first call stays.
bool DirSpec::AddDirectory(const std::string &name, const std::string &parent,
                           const size_t size) {
  if (!HasDir(parent)) return false;
  const bool is_new = AddDir(name, parent);
  DirectoryEntry entry =
      DirectoryEntryTestFactory::Directory(name, size, shash::Any(), false);
  items_.insert(std::make_pair(parent + "/" + name,
                               DirSpecItem(entry, XattrList(), parent)));
  return is_new;
}

bool DirSpec::AddNestedCatalog(const std::string &name) {
  if (!HasDir(StripLeadingSlash(name))) return false;
  // The path is kept as given, because RemoveItemRec later compares it with item keys and
  // ApplyAtRootHash passes it on unchanged.
  nested_catalogs_.push_back(name);
  // The marker is an ordinary item of size 0, so it counts in NumItems and is published like other
  // files; for "n" its key is "n/.kelvocatalog".
  AddFile(".kelvocatalog", name, "0000000000000000000000000000000000000001", 0);
  return true;
}

bool DirSpec::AddDirectoryEntry(const DirectoryEntry &entry,
                                const XattrList &xattrs,
                                const std::string &parent) {
  if (!HasDir(parent)) return false;
  bool result = true;
  // Directories must also enter dirs_, or later entries that name them as parent would be refused.
  // A known directory makes the result false, while a file yields true even if its key exists.
  if (entry.IsDirectory()) result = AddDir(entry.name().ToString(), parent);
  items_.insert(std::make_pair(parent + "/" + entry.name().ToString(),
                               DirSpecItem(entry, xattrs, parent)));
  return result;
}

// Tries the exact key first, then the path without its leading slash. "/file3" is itself a key, as
// its parent is the root, while "/dir/file1" is found as "dir/file1" on the second try. The
// pointer refers into the map and holds until that item is removed.
const DirSpecItem *DirSpec::Item(const std::string &full_path) const {
  ItemList::const_iterator it = items_.find(full_path);
  if (it != items_.end()) return &it->second;
  if (!full_path.empty() && full_path[0] == '/') {
    it = items_.find(full_path.substr(1));
    if (it != items_.end()) return &it->second;
  }
  return NULL;
}

// Replaces the fields of an existing item and ignores an unknown path. The key and the set of
// directories stay as they are, so an item with another name or parent does not move in the tree.
void DirSpec::SetItem(const DirSpecItem &item, const std::string &full_path) {
  ItemList::iterator it = items_.find(full_path);
  if (it == items_.end()) return;
  it->second.entry_ = item.entry_;
  it->second.xattrs_ = item.xattrs_;
  it->second.parent_ = item.parent_;
}

void DirSpec::RemoveItemRec(const std::string &full_path) {
  const std::string path = StripLeadingSlash(full_path);

  // Collecting and erasing are separate passes: a child is found through the parent_ of items
  // still in the map, and no iterator is held across an erase. For "dir/dir" of AddSampleTree the
  // first pass gathers five keys: the directory itself, its file2, the two directories below it
  // and the innermost file1.
  std::vector<std::string> to_remove;
  std::vector<std::string> pending;
  pending.push_back(path);
  while (!pending.empty()) {
    const std::string current = pending.back();
    pending.pop_back();
    ItemList::const_iterator it = items_.find(current);
    if (it == items_.end()) continue;
    to_remove.push_back(current);
    if (!it->second.entry_.IsDirectory()) continue;
    // Scans the whole map for each directory, matching the stored parent instead of a key prefix;
    // thus "dir/dir2" is not mistaken for a child of "dir/dir".
    for (ItemList::const_iterator i = items_.begin(); i != items_.end(); ++i) {
      if (i->second.parent_ == current) pending.push_back(i->first);
    }
  }

  for (unsigned i = 0; i < to_remove.size(); ++i) {
    ItemList::iterator it = items_.find(to_remove[i]);
    if (it == items_.end()) continue;
    if (it->second.entry_.IsDirectory()) RmDir(to_remove[i]);
    items_.erase(it);
    // A path left in this list would make ApplyAtRootHash request a nested catalog for a directory
    // that the tree no longer has.
    nested_catalogs_.erase(std::remove(nested_catalogs_.begin(),
                                       nested_catalogs_.end(), to_remove[i]),
                           nested_catalogs_.end());
  }
}

// The set keeps the paths sorted, so the root, the empty string, comes first.
std::vector<std::string> DirSpec::GetDirs() const {
  return std::vector<std::string>(dirs_.begin(), dirs_.end());
}

// Expects a path without a leading slash. The root is present from construction on, which lets the
// first entries use "" as their parent.
bool DirSpec::HasDir(const std::string &name) const {
  return dirs_.find(name) != dirs_.end();
}

// For a parent of "" this builds "/name"; the overload for a whole path strips the slash, so that
// dirs_ holds "name".
bool DirSpec::AddDir(const std::string &name, const std::string &parent) {
  return AddDir(parent + "/" + name);
}

bool DirSpec::RmDir(const std::string &name, const std::string &parent) {
  return RmDir(parent + "/" + name);
}

bool DirSpec::AddDir(const std::string &path) {
  return dirs_.insert(StripLeadingSlash(path)).second;
}

// Touches only the set of directories. Items below the path remain, and RemoveItemRec erases those
// itself.
bool DirSpec::RmDir(const std::string &path) {
  return dirs_.erase(StripLeadingSlash(path)) > 0;
}

// Reports whether path is a known directory, with or without a leading slash, and records nothing;
// AddNestedCatalog does the recording.
bool DirSpec::AddNC(const std::string &path) const {
  return HasDir(StripLeadingSlash(path));
}

// Writes one line per item in key order and replaces the old content of *out, which makes two
// trees comparable as text.
void DirSpec::ToString(std::string *out) const {
  std::string result;
  for (ItemList::const_iterator it = items_.begin(); it != items_.end(); ++it) {
    const DirectoryEntry &entry = it->second.entry_;
    if (entry.IsRegular()) {
      result += "F ";
    } else if (entry.IsDirectory()) {
      result += "D ";
    } else if (entry.IsLink()) {
      result += "S ";
    }
    std::string parent = it->second.parent_;
    // Gives each line an absolute path: parent "dir" becomes "/dir" and yields "/dir/file1", while
    // the empty parent stays empty and yields "/file3".
    if (!parent.empty() && parent[0] != '/') parent = "/" + parent;
    result += parent + "/" + entry.name().ToString();
    if (entry.IsLink()) result += " -> " + entry.symlink().ToString();
    result += "\n";
  }
  *out = result;
}

//------------------------------------------------------------------------------
// CatalogTestTool

const char *const CatalogTestTool::kRepoName = "repo.test.io";

CatalogTestTool::CatalogTestTool(const std::string &name) : name_(name) {}

// The catalog manager goes first, since it was built with plain pointers to the spooler and the
// statistics. The repository directory stays on disk.
CatalogTestTool::~CatalogTestTool() {
  history_.clear();
  catalog_mgr_.Destroy();
  spooler_.Destroy();
  manifest_.Destroy();
  statistics_.Destroy();
}

// Valid only while a manager is open, that is after ApplyAtRootHash or Apply has created one and
// before DestroyCatalogManager. The tool keeps ownership.
catalog::WritableCatalogManager *CatalogTestTool::catalog_mgr() {
  assert(catalog_mgr_.IsValid());
  return catalog_mgr_.weak_ref();
}

void CatalogTestTool::DestroyCatalogManager() { catalog_mgr_.Destroy(); }

// The steps depend on each other: the keys precede the whitelist, the spooler precedes the first
// root catalog, and the history needs that catalog's hash. The first failure ends the setup with
// false.
bool CatalogTestTool::Init() {
  if (!InitDownloadManager(true, "", 1)) return false;

  stratum0_ = GetCurrentWorkingDirectory() + "/" + name_;
  // A directory left by an earlier run starts afresh.
  if (DirectoryExists(stratum0_)) RemoveTree(stratum0_);
  if (!MkdirDeep(stratum0_ + "/data", 0777, true)) return false;
  if (!MakeCacheDirectories(stratum0_ + "/data", 0777)) return false;
  temp_dir_ = stratum0_ + "/data/txn";

  shash::Any certificate_hash;
  // ASSERT_TRUE and its kin return from the enclosing function and so demand a void one. Failure
  // is therefore reported through the hash, which stays null unless the helper reaches its end.
  CreateKeys(&certificate_hash);
  if (certificate_hash.IsNull()) return false;
  CreateWhitelist();

  spooler_ = CreateSpooler("local," + temp_dir_ + "," + stratum0_);
  if (!spooler_.IsValid()) return false;

  manifest_ = CreateRepository(spooler_.weak_ref());
  if (!manifest_.IsValid()) return false;

  shash::Any history_hash;
  CreateHistory(manifest_->catalog_hash(), &history_hash);
  if (history_hash.IsNull()) return false;

  // All fields are set before CreateManifest, which exports and signs the text; a later change
  // would not reach the published file until UpdateManifest.
  manifest_->set_certificate(certificate_hash);
  manifest_->set_history(history_hash);
  manifest_->set_repository_name(kRepoName);
  manifest_->set_publish_timestamp(static_cast<uint32_t>(time(NULL)));
  CreateManifest(stratum0_, manifest_.weak_ref());

  // The first entry is the revision that Apply builds on, so it must be in place before any call
  // of Apply.
  history_.clear();
  history_.push_back(std::make_pair("initial", manifest_->catalog_hash()));
  return true;
}

void CatalogTestTool::CreateKeys(shash::Any *certificate_hash) {
  *certificate_hash = shash::Any();
  ASSERT_TRUE(InitSignatureManager(""));
  signature::SignatureManager *sign_mgr = signature_manager();
  sign_mgr->GenerateMasterKeyPair();
  sign_mgr->GenerateCertificate(kRepoName);

  const std::string certificate = sign_mgr->GetCertificate();
  const struct {
    const char *file;
    std::string content;
  } files[] = {
      {"testrepo.pub", sign_mgr->GetActivePubkeys()},
      {"testrepo.masterkey", sign_mgr->GetPrivateMasterKey()},
      {"testrepo.crt", certificate},
      {"testrepo.key", sign_mgr->GetPrivateKey()},
  };
  // Empty content counts as a failure, so that a key that could not be produced is noticed here
  // and not when a later step loads the file.
  for (unsigned i = 0; i < sizeof(files) / sizeof(files[0]); ++i) {
    ASSERT_FALSE(files[i].content.empty()) << files[i].file;
    ASSERT_TRUE(SafeWriteToFile(files[i].content,
                                stratum0_ + "/" + files[i].file, 0600))
        << files[i].file;
  }
  public_key_ = stratum0_ + "/testrepo.pub";

  // The certificate exists twice: as a plain file, which CreateManifest loads, and as an object in
  // the store, whose hash the manifest carries.
  const shash::Any hash =
      CompressAndStore(stratum0_ + "/testrepo.crt", shash::kSuffixCertificate);
  ASSERT_FALSE(hash.IsNull());
  *certificate_hash = hash;
}

// Relies on the signature manager that CreateKeys has set up, so it must run after it.
void CatalogTestTool::CreateWhitelist() {
  // Far ahead, so that no test run ever sees it expire.
  const int kValidityDays = 100 * 365;
  const std::string whitelist = whitelist::Whitelist::CreateString(
      kRepoName, kValidityDays, shash::kSha1, signature_manager());
  ASSERT_FALSE(whitelist.empty());
  EXPECT_TRUE(
      SafeWriteToFile(whitelist, stratum0_ + "/.kelvowhitelist", 0600));
}

// The caller owns the result. The hash algorithm is the one CompressAndStoreObject uses, so
// uploaded objects and those stored directly are named alike.
upload::Spooler *CatalogTestTool::CreateSpooler(const std::string &definition) {
  const upload::SpoolerDefinition spooler_definition(
      definition, shash::kSha1, zlib::kZlibDefault, false, true,
      SyncParameters::kDefaultMinFileChunkSize,
      SyncParameters::kDefaultAvgFileChunkSize,
      SyncParameters::kDefaultMaxFileChunkSize, "dummy_token", "dummy_key");
  return upload::Spooler::Construct(spooler_definition);
}

manifest::Manifest *CatalogTestTool::CreateRepository(
    upload::Spooler *spooler) {
  manifest::Manifest *manifest = catalog::WritableCatalogManager::
      CreateRepository(temp_dir_, false, "", spooler);
  // A manifest alone does not prove success, as the spooler counts its errors separately. With any
  // error the manifest is deleted, which leaves the caller a single failure value to test.
  if ((manifest != NULL) && (spooler->GetNumberOfErrors() > 0)) {
    delete manifest;
    return NULL;
  }
  return manifest;
}

void CatalogTestTool::CreateHistory(const shash::Any &root_hash,
                                    shash::Any *history_hash) {
  *history_hash = shash::Any();
  const std::string history_path =
      CreateTempPath(stratum0_ + "/history", 0600);
  ASSERT_FALSE(history_path.empty());
  {
    // The inner scope closes the database before the file is compressed; otherwise the stored
    // object could miss data that is not yet written out.
    UniquePtr<history::SqliteHistory> history(
        history::SqliteHistory::Create(history_path, kRepoName));
    ASSERT_TRUE(history.IsValid());
    const history::History::Tag tag("snapshot", root_hash, 0, 0, time(NULL),
                                    "", "");
    ASSERT_TRUE(history->Insert(tag));
  }
  const shash::Any hash = CompressAndStore(history_path, shash::kSuffixHistory);
  ASSERT_FALSE(hash.IsNull());
  *history_hash = hash;
}

// Loads key and certificate from the files below repo_path into a signature manager of its own, so
// it needs no state of the tool, only a directory in which CreateKeys has left both files.
void CatalogTestTool::CreateManifest(const std::string &repo_path,
                                     manifest::Manifest *manifest) {
  signature::SignatureManager signature_manager;
  signature_manager.Init();
  ASSERT_TRUE(signature_manager.LoadCertificatePath(repo_path + "/testrepo.crt"));
  ASSERT_TRUE(
      signature_manager.LoadPrivateKeyPath(repo_path + "/testrepo.key", ""));
  // A certificate that does not belong to the private key would yield a manifest whose signature
  // cannot be verified.
  ASSERT_TRUE(signature_manager.KeysMatch());

  std::string text = manifest->ExportString();
  shash::Any hash(manifest->catalog_hash().algorithm);
  // The hash covers the exported text only, so it must be taken before the separator is appended.
  // The file then reads: exported text, "--", the hash in hex, and the raw signature.
  shash::HashString(text, &hash);
  const std::string hash_text = hash.ToString();
  text += "--\n" + hash_text + "\n";

  unsigned char *signature = NULL;
  unsigned signature_size = 0;
  // What gets signed is the printed hash, not its binary form and not the manifest text.
  const bool signed_ok = signature_manager.Sign(
      reinterpret_cast<const unsigned char *>(hash_text.data()),
      hash_text.length(), &signature, &signature_size);
  // Runs before the assertion, which would otherwise leave the function without this cleanup.
  signature_manager.Fini();
  ASSERT_TRUE(signed_ok);
  // The signature is binary and may contain zero bytes, hence the explicit length.
  text += std::string(reinterpret_cast<char *>(signature), signature_size);
  free(signature);

  ASSERT_TRUE(SafeWriteToFile(text, repo_path + "/.kelvopublished", 0600));
}

// Apply changes the manifest in memory; this call signs it and writes it to .kelvopublished, where
// readers of the repository find it.
void CatalogTestTool::UpdateManifest() {
  // Published now, as a publisher would: the catalogs committed since Init
  // may carry a later modification time, and a manifest older than its root
  // catalog is refused by clients as outdated.
  manifest_->set_publish_timestamp(static_cast<uint32_t>(time(NULL)));
  CreateManifest(stratum0_, manifest_.weak_ref());
}

// The caller owns the manager and must keep statistics alive as long as it. Catalogs are read
// through a file URL and written through the shared spooler, so Init must have run. Returns NULL
// if the root catalog cannot be set up.
catalog::WritableCatalogManager *CatalogTestTool::CreateCatalogMgr(
    const shash::Any &root_hash, perf::Statistics *statistics) {
  catalog::WritableCatalogManager *catalog_mgr =
      new catalog::WritableCatalogManager(
          root_hash, "file://" + stratum0_, temp_dir_, spooler_.weak_ref(),
          download_manager(), false, 0, 0, 0, statistics, false,
          SyncParameters::kDefaultMaxWeight, SyncParameters::kDefaultMinWeight,
          "");
  if (!catalog_mgr->Init()) {
    delete catalog_mgr;
    return NULL;
  }
  return catalog_mgr;
}

// Builds on the initial revision, not on the latest one, so spec must describe the whole tree.
// After Apply("a") and Apply("b") the history is initial, a, b, and b contains nothing of a. A
// failed call adds no history entry.
bool CatalogTestTool::Apply(const std::string &id, const DirSpec &spec) {
  if (!ApplyAtRootHash(history_.front().second, spec)) return false;
  history_.push_back(std::make_pair(id, manifest_->catalog_hash()));
  return true;
}

bool CatalogTestTool::ApplyAtRootHash(const shash::Any &root_hash,
                                      const DirSpec &spec) {
  // The old manager must go before its statistics are replaced, as it still points to them.
  catalog_mgr_.Destroy();
  statistics_ = new perf::Statistics();
  catalog_mgr_ = CreateCatalogMgr(root_hash, statistics_.weak_ref());
  if (!catalog_mgr_.IsValid()) return false;

  // Map order brings directories before their content: "dir/dir" is a prefix of "dir/dir/file2",
  // and "/dir" sorts before "dir/file1" because a slash precedes letters and digits.
  for (DirSpec::ItemList::const_iterator it = spec.items().begin();
       it != spec.items().end(); ++it) {
    const DirectoryEntry &entry = it->second.entry_;
    // A bit test, not a comparison of file types, so symlinks take this branch too: 0120000 &
    // 0100000 is 0100000. A directory, 0040000, gives 0 and goes on to the next test.
    if ((entry.mode() & S_IFREG) == S_IFREG) {
      catalog_mgr_->AddFile(entry, it->second.xattrs_, it->second.parent_);
    } else if (entry.IsDirectory()) {
      catalog_mgr_->AddDirectory(entry, it->second.xattrs_, it->second.parent_);
    }
  }
  // Nested catalogs are split off only after all entries are in place, since their directories
  // must exist by then.
  for (unsigned i = 0; i < spec.nested_catalogs().size(); ++i)
    catalog_mgr_->CreateNestedCatalog(spec.nested_catalogs()[i]);

  // The commit records the new root hash in manifest_, from which Apply reads it. The manager
  // stays open for catalog_mgr().
  return catalog_mgr_->Commit(false, 0, manifest_.weak_ref());
}

// Walks the tree depth first and adds to what spec already holds. Marker files arrive as plain
// items, but the list of nested catalogs is not filled, so applying the result again creates none.
bool CatalogTestTool::ExportDirSpec(const std::string &path,
                                    catalog::WritableCatalogManager *mgr,
                                    DirSpec *spec) {
  catalog::DirectoryEntryList listing;
  if (!mgr->Listing(PathString(path), &listing, true)) return false;
  for (unsigned i = 0; i < listing.size(); ++i) {
    const DirectoryEntry &entry = listing[i];
    const std::string entry_path = path + "/" + entry.name().ToString();
    XattrList xattrs;
    if (entry.HasXattrs()) mgr->LookupXattrs(PathString(entry_path), &xattrs);
    // The manager's paths start with a slash, while DirSpec knows directories without one: "/dir"
    // becomes "dir", and the root stays empty.
    const std::string parent = (!path.empty() && path[0] == '/')
                                   ? path.substr(1)
                                   : path;
    // The directory has to be added before the recursion, because its children are refused while
    // their parent is unknown.
    spec->AddDirectoryEntry(entry, xattrs, parent);
    if (entry.IsDirectory() && !ExportDirSpec(entry_path, mgr, spec))
      return false;
  }
  return true;
}

bool CatalogTestTool::DirSpecAtRootHash(const shash::Any &root_hash,
                                        DirSpec *spec) {
  // Declared before the manager and thus destroyed after it. This temporary pair leaves the
  // manager opened by ApplyAtRootHash untouched. If false is returned, spec may hold part of the
  // tree.
  perf::Statistics statistics;
  UniquePtr<catalog::WritableCatalogManager> mgr(
      CreateCatalogMgr(root_hash, &statistics));
  if (!mgr.IsValid()) return false;
  return ExportDirSpec("", mgr.weak_ref(), spec);
}

bool CatalogTestTool::FindEntry(const shash::Any &root_hash,
                                const std::string &path,
                                DirectoryEntry *entry) {
  perf::Statistics statistics;
  UniquePtr<catalog::WritableCatalogManager> mgr(
      CreateCatalogMgr(root_hash, &statistics));
  if (mgr.IsValid() && mgr->LookupPath(path, catalog::kLookupDefault, entry))
    return true;
  fprintf(stderr, "catalog for directory '%s' cannot be found\n",
          path.c_str());
  return false;
}

namespace {

bool DescribeRawTree(catalog::WritableCatalogManager *mgr,
                     const std::string &path, std::string *out) {
  catalog::DirectoryEntryList listing;
  if (!mgr->Listing(PathString(path), &listing, false)) return false;
  // Sorting by name makes the text independent of the listing's order, so equal trees give equal
  // strings.
  std::map<std::string, DirectoryEntry> sorted;
  for (unsigned i = 0; i < listing.size(); ++i)
    sorted[listing[i].name().ToString()] = listing[i];
  for (std::map<std::string, DirectoryEntry>::const_iterator it =
           sorted.begin();
       it != sorted.end(); ++it) {
    const DirectoryEntry &entry = it->second;
    const std::string entry_path = path + "/" + it->first;
    XattrList xattrs;
    if (entry.HasXattrs()) mgr->LookupXattrs(PathString(entry_path), &xattrs);
    const std::vector<std::string> keys = xattrs.ListKeys();
    std::string xattr_text;
    for (unsigned i = 0; i < keys.size(); ++i) {
      std::string value;
      xattrs.Get(keys[i], &value);
      xattr_text += " " + keys[i] + "=" + value;
    }
    // Room enough: a 32-bit value has at most 11 octal digits plus the terminating zero. A
    // directory with permissions 0755 prints as 40755.
    char mode[16];
    snprintf(mode, sizeof(mode), "%o", entry.mode());
    *out += entry_path + " mode=" + mode +
            " size=" + StringifyInt(entry.size()) +
            " mtime=" + StringifyInt(entry.mtime()) +
            " links=" + StringifyInt(entry.linkcount()) +
            " hash=" + entry.checksum().ToString() +
            (entry.IsLink() ? " -> " + entry.symlink().ToString() : "") +
            (entry.IsHidden() ? " hidden" : "") +
            (entry.IsChunkedFile() ? " chunked" : "") +
            (entry.IsNestedCatalogMountpoint() ? " nested" : "") +
            xattr_text + "\n";
    // A directory's own line comes before those of its content. On failure *out keeps the lines
    // written so far, which RawTreeAtRootHash drops in favour of its message.
    if (entry.IsDirectory() && !DescribeRawTree(mgr, entry_path, out))
      return false;
  }
  return true;
}

}  // anonymous namespace

std::string CatalogTestTool::RawTreeAtRootHash(const shash::Any &root_hash) {
  perf::Statistics statistics;
  UniquePtr<catalog::WritableCatalogManager> mgr(
      CreateCatalogMgr(root_hash, &statistics));
  std::string result;
  if (!mgr.IsValid() || !DescribeRawTree(mgr.weak_ref(), "", &result))
    return "<cannot read the tree of " + root_hash.ToString() + ">";
  return result;
}

bool CatalogTestTool::LookupNestedCatalogHash(const shash::Any &root_hash,
                                              const std::string &path,
                                              char **hash) {
  perf::Statistics statistics;
  UniquePtr<catalog::WritableCatalogManager> mgr(
      CreateCatalogMgr(root_hash, &statistics));
  if (mgr.IsValid()) {
    DirectoryEntry entry;
    mgr->LookupPath(path, catalog::kLookupDefault, &entry);
    const shash::Any nested_hash = mgr->GetNestedCatalogHash(PathString(path));
    // Only this hash decides the outcome; the result of the lookup above is not consulted. *hash
    // is set on success alone, so callers must not free it after false.
    if (!nested_hash.IsNull()) {
      *hash = strdup(nested_hash.ToString().c_str());
      return true;
    }
  }
  fprintf(stderr, "nested catalog for directory '%s' cannot be found\n",
          path.c_str());
  return false;
}

namespace {

// The object hash of the store below storage, inflated to path.
bool InflateStoredObject(const std::string &storage, const shash::Any &hash,
                         const std::string &path) {
  // Uses the same path rule as CompressAndStoreObject, so whatever that function stored can be
  // found again by its hash.
  return zlib::DecompressPath2Path(storage + "/data/" + hash.MakePath(), path);
}

}  // anonymous namespace

bool CatalogTestTool::InflateCatalog(const shash::Any &hash,
                                     const std::string &path) {
  return InflateStoredObject(stratum0_, hash, path);
}

shash::Any CatalogTestTool::StoreEditedCatalog(
    const shash::Any &catalog_hash,
    const std::function<void(catalog::WritableCatalog *)> &edit) {
  // The name is fixed, so only one edit can be under way at a time, and the callback must not call
  // StoreEditedCatalog itself.
  const std::string path = temp_dir_ + "/edited.db";
  if (!InflateCatalog(catalog_hash, path)) return shash::Any();
  {
    // This scope ends the catalog's life before the file is compressed, so the stored object has
    // the committed state. The callback must not keep the pointer.
    UniquePtr<catalog::WritableCatalog> catalog(
        catalog::WritableCatalog::AttachFreely("", path, catalog_hash));
    if (!catalog.IsValid()) {
      unlink(path.c_str());
      return shash::Any();
    }
    edit(catalog.weak_ref());
    catalog->Commit();
  }
  const shash::Any result = CompressAndStore(path, shash::kSuffixCatalog);
  // Runs whether or not storing succeeded, which frees the fixed name for the next edit.
  unlink(path.c_str());
  return result;
}

shash::Any CatalogTestTool::CompressAndStore(const std::string &path,
                                             shash::Suffix suffix) {
  return CompressAndStoreObject(stratum0_, path, suffix);
}

// The copy gets a hash of its own and the original object stays. Nothing refers to the copy until
// a caller uses the returned hash, as EditNestedCatalog does for its root.
shash::Any CatalogTestTool::EditCatalog(const shash::Any &catalog_hash,
                                        const std::string &sql) {
  return EditStoredCatalog(stratum0_, catalog_hash, sql);
}

shash::Any CatalogTestTool::EditNestedCatalog(const shash::Any &root_hash,
                                              const std::string &mountpoint,
                                              const std::string &sql) {
  char *hex = NULL;
  if (!LookupNestedCatalogHash(root_hash, mountpoint, &hex))
    return shash::Any();
  // The lookup returns text, so the hash is rebuilt here with the catalog suffix before it can
  // serve to find the object.
  const shash::Any nested = shash::MkFromHexPtr(
      shash::HexPtr(std::string(hex)), shash::kSuffixCatalog);
  free(hex);
  const shash::Any edited = EditCatalog(nested, sql);
  if (edited.IsNull()) return shash::Any();
  // Changing the nested catalog changes its hash, so the root must be edited as well. If root R
  // lists H1 and the edited copy is H2, the result is a new root that lists H2, while R and H1
  // remain readable. The mountpoint must match the stored path exactly, as an UPDATE that hits no
  // row still succeeds.
  return EditCatalog(root_hash, "UPDATE nested_catalogs SET sha1 = '" +
                                    edited.ToString() + "' WHERE path = '" +
                                    mountpoint + "';");
}

shash::Any CompressAndStoreObject(const std::string &storage,
                                  const std::string &path,
                                  shash::Suffix suffix) {
  // Compressed next to the source and then renamed, so no half-written object appears under its
  // final name. The path must be on the same file system as storage, because rename does not cross
  // that border. The source file is left for the caller to remove.
  const std::string compressed = path + ".compressed";
  // Fixes the algorithm and the suffix beforehand; the compression fills in the digest, from which
  // the object path is derived.
  shash::Any hash(shash::kSha1, suffix);
  if (!zlib::CompressPath2Path(path, compressed, &hash)) return shash::Any();
  const std::string object_path = storage + "/data/" + hash.MakePath();
  if (rename(compressed.c_str(), object_path.c_str()) != 0) {
    unlink(compressed.c_str());
    return shash::Any();
  }
  return hash;
}

shash::Any EditStoredCatalog(const std::string &storage,
                             const shash::Any &catalog_hash,
                             const std::string &sql) {
  // A fresh name for each call, unlike the fixed one in StoreEditedCatalog.
  const std::string db_path = CreateTempPath(storage + "/edited", 0600);
  if (db_path.empty()) return shash::Any();
  shash::Any result;
  if (InflateStoredObject(storage, catalog_hash, db_path)) {
    sqlite3 *db = NULL;
    bool edited = false;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, NULL) ==
        SQLITE_OK) {
      char *error = NULL;
      // Runs all statements in sql and stops at the first error. In that case nothing is stored,
      // even if earlier statements took effect in the temporary file.
      edited = sqlite3_exec(db, sql.c_str(), NULL, NULL, &error) == SQLITE_OK;
      if (!edited) fprintf(stderr, "cannot edit catalog: %s\n", error);
      // Without an error the pointer is still NULL, which sqlite3_free ignores.
      sqlite3_free(error);
    }
    // Needed even after a failed open, which can still leave a handle behind. It also has to come
    // before the compression, so that the file is complete.
    sqlite3_close(db);
    if (edited) {
      result =
          CompressAndStoreObject(storage, db_path, shash::kSuffixCatalog);
    }
  }
  unlink(db_path.c_str());
  return result;
}

// On entry *repo_path is a name relative to the working directory. On failure it keeps that value,
// no option is set, and the test records the error.
void CreateMiniRepository(OptionsManager *options_mgr, std::string *repo_path) {
  CatalogTestTool tester(*repo_path);
  const bool initialized = tester.Init();
  EXPECT_TRUE(initialized) << "tester.Init()";
  if (!initialized || (tester.manifest() == NULL)) return;
  *repo_path = tester.repo_name();
  // The options can outlive the tool: they refer to files that its destructor leaves on disk. The
  // path has already been made absolute, which the file URL and the key path below depend on.
  options_mgr->SetValue("KELVO_ROOT_HASH",
                        tester.manifest()->catalog_hash().ToString());
  options_mgr->SetValue("KELVO_SERVER_URL", "file://" + *repo_path);
  options_mgr->SetValue("KELVO_HTTP_PROXY", "DIRECT");
  options_mgr->SetValue("KELVO_PUBLIC_KEY", *repo_path + "/testrepo.pub");
}
