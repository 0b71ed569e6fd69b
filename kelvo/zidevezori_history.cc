/*
 * Edits, lists, inspects and rolls back the named snapshots kept in a repository's history
 * database. Each command's Main builds an Environment, which holds the manifest, the opened
 * history and, for writing commands, an upload spooler. Writing commands change the local history
 * copy first and finish with CloseAndPublishHistory, which uploads it and exports a manifest
 * pointing to it. A rollback also uploads a new catalog before that, because the history then
 * records the new catalog's hash. An error before the export makes Main return 1 without a new
 * manifest.
 */
#include "kelvo/zidevezori_history.h"

#include <inttypes.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <set>

#include "kelvo/catalog.h"
#include "kelvo/catalog_rw.h"
#include "kelvo/catalog_sql.h"
#include "kelvo/history_sqlite.h"
#include "kelvo/upload_spooler_definition.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"
#include "kelvo/zidevezori_assistant.h"

namespace zidevezori {

namespace {

const int kLogProgress = kLogStdout | kLogShowSource | kLogVerbose;

// Gives an empty string both for an option that is absent and for one without a value. Where the
// difference matters, as for switches, callers ask HasArg instead.
std::string ArgValue(const ArgumentList &args, const char key) {
  const ArgumentList::const_iterator i = args.find(key);
  if (i == args.end() || !i->second) return "";
  return *i->second;
}

bool HasArg(const ArgumentList &args, const char key) {
  return args.find(key) != args.end();
}

}  // anonymous namespace

const char *const CommandTag::kHeadTagDescription = "current HEAD";
const char *const CommandTag::kPreviousHeadTagDescription =
    "default undo target";

ParameterList CommandTag::GetCommonParams() {
  ParameterList r;
  r.push_back(Parameter::Mandatory('w', "repository directory / url"));
  r.push_back(Parameter::Mandatory('t', "temporary scratch directory"));
  r.push_back(Parameter::Optional('p', "public key of the repository"));
  r.push_back(Parameter::Optional('f', "fully qualified repository name"));
  r.push_back(Parameter::Optional('r', "spooler definition string"));
  r.push_back(Parameter::Optional('m', "(unsigned) manifest file to edit"));
  r.push_back(Parameter::Optional('b', "mounted repository base hash"));
  r.push_back(
      Parameter::Optional('e', "hash algorithm to use (default SHA1)"));
  r.push_back(Parameter::Switch('L', "follow HTTP redirects"));
  r.push_back(Parameter::Optional('P', "session_token_file"));
  r.push_back(Parameter::Optional('@', "proxy url"));
  return r;
}

// Guards the two reserved names: RemoveTags and AddNewTag refuse them, so that UpdateUndoTags
// stays in charge of what they point to.
bool CommandTag::IsUndoTagName(const std::string &tag_name) {
  return (tag_name == kHeadTag) || (tag_name == kPreviousHeadTag);
}

// Extends str to `padding` columns by repeating fill_char, which may be a multi-byte string that
// counts as one column. "42" padded to 8 with a space and align_right gives six spaces and "42";
// an empty string padded to 4 with a box-drawing rule gives four rules. The text's own length is
// counted in bytes and must not exceed the padding, so callers compute the column maximum first.
std::string CommandTag::AddPadding(const std::string &str,
                                   const size_t padding,
                                   const bool align_right,
                                   const std::string &fill_char) {
  assert(str.size() <= padding);
  std::string fill;
  for (size_t i = str.size(); i < padding; ++i) fill += fill_char;
  return align_right ? (fill + str) : (str + fill);
}

// Checks the options, loads the manifest and opens the history, in that order, so that bad
// arguments are reported before anything is created or downloaded. The caller owns the result.
// Every failure prints its own message or relies on the one of the failing helper and returns
// NULL, with the partly filled environment released by its UniquePtr.
CommandTag::Environment *CommandTag::InitializeEnvironment(
    const ArgumentList &args, const bool read_write) {
  const std::string repo_url = MakeCanonicalPath(ArgValue(args, 'w'));
  const std::string tmp_path = MakeCanonicalPath(ArgValue(args, 't'));
  const std::string spl_definition = MakeCanonicalPath(ArgValue(args, 'r'));
  const std::string manifest_path = MakeCanonicalPath(ArgValue(args, 'm'));
  const std::string pubkey_path = MakeCanonicalPath(ArgValue(args, 'p'));
  const std::string repo_name = ArgValue(args, 'f');
  const std::string session_token_file = ArgValue(args, 'P');
  const shash::Algorithms hash_algorithm =
      HasArg(args, 'e') ? shash::ParseHashAlgorithm(ArgValue(args, 'e'))
                        : shash::kSha1;

  // kAny stands for an algorithm name that could not be parsed. Without -e the choice is SHA-1, so
  // this can't trigger by omission.
  if (hash_algorithm == shash::kAny) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to parse hash algorithm to use");
    return NULL;
  }
  // The two modes need different options: writing needs a place to upload to (-r) and a manifest
  // to edit (-m), while reading needs the key (-p) and the name (-f) to check a published
  // manifest. A writing command may omit the key, which is why the signature manager is tested
  // again further down.
  if (read_write && spl_definition.empty()) {
    LogKelvo(kLogKelvo, kLogStderr, "no upstream storage provided (-r)");
    return NULL;
  }
  if (!read_write && pubkey_path.empty()) {
    LogKelvo(kLogKelvo, kLogStderr, "no public key provided (-p)");
    return NULL;
  }
  if (read_write && manifest_path.empty()) {
    LogKelvo(kLogKelvo, kLogStderr, "no (unsigned) manifest provided (-m)");
    return NULL;
  }
  if (!read_write && repo_name.empty()) {
    LogKelvo(kLogKelvo, kLogStderr, "no repository name provided (-f)");
    return NULL;
  }
  if (HasPrefix(spl_definition, "gw", false) && session_token_file.empty()) {
    PrintError("Session token file has to be provided when upstream type "
               "is gw.");
    return NULL;
  }
  // A malformed base hash must not pass as "no base hash".
  shash::Any base_hash;
  if (HasArg(args, 'b')) {
    const std::string base_hash_text = ArgValue(args, 'b');
    const shash::HexPtr hex(base_hash_text);
    if (hex.IsValid())
      base_hash = shash::MkFromHexPtr(hex, shash::kSuffixCatalog);
    if (base_hash.IsNull()) {
      LogKelvo(kLogKelvo, kLogStderr, "malformed base hash '%s' (-b)",
               base_hash_text.c_str());
      return NULL;
    }
  }

  UniquePtr<Environment> env(new Environment(repo_url, tmp_path));
  // A listing never publishes, so it leaves the manifest file alone.
  env->manifest_path.Set(manifest_path);
  if (!read_write) env->manifest_path.Disable();
  // The temporary file is created up front with access for its owner only; the history is later
  // downloaded to or created at this same path.
  const std::string history_path = CreateTempPath(tmp_path + "/history", 0600);
  if (history_path.empty()) {
    LogKelvo(kLogKelvo, kLogStderr,
             "failed to create a temporary file in '%s'", tmp_path.c_str());
    return NULL;
  }
  env->history_path.Set(history_path);

  // Both managers must be ready before the manifest is loaded: fetching a published manifest needs
  // the downloads and the signature check.
  InitDownloadManager(HasArg(args, 'L'), ArgValue(args, '@'), 1);
  if (!pubkey_path.empty() && !InitSignatureManager(pubkey_path, "", ""))
    return NULL;

  // A manifest file that exists takes precedence over the published one. Since writing commands
  // must pass -m, they get here with true only if that file does not exist; a listing gets here
  // with true also when -m is left out.
  const bool need_published_manifest =
      manifest_path.empty() || !FileExists(manifest_path);
  if (need_published_manifest) {
    if (!signature_manager_.IsValid()) {
      LogKelvo(kLogKelvo, kLogStderr,
               "cannot verify the published manifest without a public "
               "key (-p)");
      return NULL;
    }
    env->manifest = FetchRemoteManifest(env->repository_url, repo_name,
                                        base_hash);
  } else {
    env->manifest = OpenLocalManifest(manifest_path);
  }
  if (!env->manifest.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to load manifest file");
    return NULL;
  }

  // A local manifest without a history hash, combined with a base hash, means that the history
  // reference has to be carried over from the published manifest. Without this step GetHistory
  // would see a null hash and start an empty database, and the existing tags would be missing from
  // the next published history.
  if (read_write && env->manifest->history().IsNull() && !base_hash.IsNull()) {
    if (!signature_manager_.IsValid()) {
      LogKelvo(kLogKelvo, kLogStderr,
               "cannot verify the previous manifest without a public "
               "key (-p)");
      return NULL;
    }
    env->previous_manifest =
        FetchRemoteManifest(env->repository_url, repo_name, base_hash);
    if (!env->previous_manifest.IsValid()) {
      LogKelvo(kLogKelvo, kLogStderr, "failed to load previous manifest");
      return NULL;
    }
    env->manifest->set_history(env->previous_manifest->history());
    // The name is carried over together with the hash because GetHistory compares the name stored
    // in the database with the one in the manifest.
    env->manifest->set_repository_name(
        env->previous_manifest->repository_name());
  }

  env->history = GetHistory(env->manifest.weak_ref(), env->repository_url,
                            env->history_path.path(), read_write);
  if (!env->history.IsValid()) return NULL;

  // Listings upload nothing, so they leave before the spooler is built and need no -r.
  if (!read_write) return env.Release();

  const upload::SpoolerDefinition sd(spl_definition, hash_algorithm,
                                     zlib::kZlibDefault, false, false, 0, 0,
                                     0, session_token_file, "");
  env->spooler = upload::Spooler::Construct(sd);
  if (!env->spooler.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to initialize upload spooler");
    return NULL;
  }
  return env.Release();
}

// Borrows the assistant for its download routine alone. That routine uses neither the manifest nor
// the scratch directory, so NULL and an empty path are enough here.
bool CommandTag::FetchObject(const std::string &repository_url,
                             const shash::Any &object_hash,
                             const std::string &destination_path) const {
  Assistant assistant(download_manager(), NULL, repository_url, "");
  return assistant.FetchObject(object_hash, destination_path);
}

// Opens the history named by the manifest at history_path, or creates an empty one there if the
// manifest names none. Unlike Assistant::GetHistory it does not tie the file to the returned
// object, because CloseAndPublishHistory destroys the object first and uploads the file
// afterwards.
history::History *CommandTag::GetHistory(const manifest::Manifest *manifest,
                                         const std::string &repository_url,
                                         const std::string &history_path,
                                         const bool read_write) const {
  const shash::Any &history_hash = manifest->history();
  if (history_hash.IsNull()) {
    history::History *history = history::SqliteHistory::Create(
        history_path, manifest->repository_name());
    if (history == NULL)
      LogKelvo(kLogKelvo, kLogStderr, "failed to create history database");
    return history;
  }

  if (!FetchObject(repository_url, history_hash, history_path)) return NULL;
  return Assistant::OpenFetchedHistory(history_path, history_hash, read_write,
                                       manifest->repository_name());
}

// Downloads a catalog to catalog_path and attaches it. The file is not handed to the returned
// object: AddNewTag and the rollback keep it under their own guard, and the rollback still uploads
// it after the catalog object is deleted. NULL means that the download or the attaching failed,
// and the callers print the message.
catalog::Catalog *CommandTag::GetCatalog(const std::string &repository_url,
                                         const shash::Any &catalog_hash,
                                         const std::string &catalog_path,
                                         const bool read_write) const {
  assert(shash::kSuffixCatalog == catalog_hash.suffix);
  if (!FetchObject(repository_url, catalog_hash, catalog_path)) return NULL;

  const std::string catalog_root_path = "";
  if (read_write) {
    return catalog::WritableCatalog::AttachFreely(catalog_root_path,
                                                  catalog_path, catalog_hash);
  }
  return catalog::Catalog::AttachFreely(catalog_root_path, catalog_path,
                                        catalog_hash);
}

// Passes the result of one upload to the thread waiting on the future. A null hash stands for
// failure, so both branches must call Set; otherwise the Get in the publishing methods would have
// nothing to return.
void CommandTag::UploadClosure(const upload::SpoolerResult &result,
                               Future<shash::Any> *hash) {
  assert(!result.IsChunked());
  if (result.return_code != 0) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to upload history database (%d)",
             result.return_code);
    hash->Set(shash::Any());
  } else {
    hash->Set(result.content_hash);
  }
}

// Uploads a changed catalog and makes the in-memory manifest describe it. Takes ownership of the
// catalog and deletes it whether or not the upload succeeds, so callers must not touch it
// afterwards. The manifest is not written to disk here; that is left to CloseAndPublishHistory.
bool CommandTag::UploadCatalogAndUpdateManifest(
    Environment *env, catalog::WritableCatalog *catalog) {
  assert(env->spooler.IsValid());

  // The path and the manifest fields are read from the catalog now, because the object is deleted
  // before the upload. Deleting it closes the database, so the spooler reads a file that is no
  // longer being worked on.
  const std::string catalog_path = catalog->database_path();
  env->manifest->set_ttl(catalog->GetTTL());
  env->manifest->set_revision(catalog->GetRevision());
  env->manifest->StampPublication(catalog->GetLastModified());
  delete catalog;

  Future<shash::Any> catalog_hash;
  // The listener is registered before the file is submitted, so the result can't be missed. It
  // holds a pointer to the local future and therefore has to be unregistered before this method
  // returns.
  upload::Spooler::CallbackPtr callback = env->spooler->RegisterListener(
      &CommandTag::UploadClosure, this, &catalog_hash);
  env->spooler->ProcessCatalog(catalog_path);
  env->spooler->WaitForUpload();
  const shash::Any new_catalog_hash = catalog_hash.Get();
  env->spooler->UnregisterListener(callback);

  if (new_catalog_hash.IsNull()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to upload catalog '%s'",
             catalog_path.c_str());
    return false;
  }

  // This is the size of the local database file, not of the object in storage. The file must still
  // exist at this point, although the catalog object is gone.
  const int64_t catalog_size = GetFileSize(catalog_path);
  assert(catalog_size > 0);
  env->manifest->set_catalog_size(catalog_size);
  env->manifest->set_catalog_hash(new_catalog_hash);
  LogKelvo(kLogKelvo, kLogProgress, "uploaded new catalog (%" PRId64
           " bytes) '%s'", catalog_size, new_catalog_hash.ToString().c_str());
  return true;
}

// The last step of a writing command: uploads the history database and exports the manifest that
// refers to it. It destroys env->history, so no history operation may follow, whether it returns
// true or false.
bool CommandTag::CloseAndPublishHistory(Environment *env) {
  assert(env->spooler.IsValid());

  // Links the new history to the one it replaces. The manifest must still hold the old hash here,
  // so this has to come before set_history below; for a newly created history that hash is null.
  if (!env->history->SetPreviousRevision(env->manifest->history())) {
    LogKelvo(kLogKelvo, kLogStderr,
             "failed to record the previous revision of the history");
    return false;
  }
  // Closes the database before its file is handed to the spooler, as otherwise the upload could
  // read a file that is still in use.
  env->history.Destroy();

  Future<shash::Any> history_hash;
  upload::Spooler::CallbackPtr callback = env->spooler->RegisterListener(
      &CommandTag::UploadClosure, this, &history_hash);
  env->spooler->ProcessHistory(env->history_path.path());
  env->spooler->WaitForUpload();
  const shash::Any new_history_hash = history_hash.Get();
  env->spooler->UnregisterListener(callback);

  // UploadClosure has already printed the error behind a null hash.
  if (new_history_hash.IsNull()) return false;

  // The manifest is changed and exported only after the history is in storage, so an exported
  // manifest does not point to a history that failed to upload.
  env->manifest->set_history(new_history_hash);
  if (!env->manifest->Export(env->manifest_path.path())) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to export the new manifest '%s'",
             env->manifest_path.path().c_str());
    return false;
  }

  // Disarmed only after a successful export, so that the new manifest file outlives the
  // environment. The returns above leave the guard armed.
  env->manifest_path.Disable();
  LogKelvo(kLogKelvo, kLogProgress,
           "exported manifest (%" PRIu64 ") with new history '%s'",
           env->manifest->revision(), new_history_hash.ToString().c_str());
  return true;
}

// Moves the two reserved tags on to a new head. With the head tag at revision 7, the previous tag
// at 6 and a new revision 8, a normal update leaves the head at 8 and the previous tag at 7. With
// undo_rollback the head also becomes 8, but no previous tag is written, so another anonymous
// rollback finds no target until a later update sets one.
bool CommandTag::UpdateUndoTags(
    Environment *env, const history::History::Tag &current_head_template,
    const bool undo_rollback) {
  assert(env->history.IsValid());

  history::History::Tag current_head;
  history::History::Tag current_old_head;

  // The previous tag goes first to free its name for the old head. Not having one is normal, for
  // example in a new history or after an anonymous rollback.
  if (!env->history->Exists(kPreviousHeadTag)) {
    LogKelvo(kLogKelvo, kLogProgress, "didn't find a previous HEAD tag");
  } else if (!env->history->Remove(kPreviousHeadTag)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to remove previous HEAD tag");
    return false;
  }

  // A missing head tag is no error either: there is then nothing to demote, and the insertion
  // below creates the first one.
  if (env->history->GetByName(kHeadTag, &current_old_head)) {
    if (!env->history->Remove(kHeadTag)) {
      LogKelvo(kLogKelvo, kLogStderr, "failed to remove current HEAD tag");
      return false;
    }
    if (!undo_rollback) {
      // The copy keeps the hash, size, revision and timestamp of the old head; just its name and
      // description change.
      history::History::Tag previous_head = current_old_head;
      previous_head.name = kPreviousHeadTag;
      previous_head.description = kPreviousHeadTagDescription;
      if (!env->history->Insert(previous_head)) {
        LogKelvo(kLogKelvo, kLogStderr, "failed to set previous HEAD tag");
        return false;
      }
    }
  }

  // The template may carry a user's tag name or a placeholder; both the name and the description
  // are replaced before the insertion.
  current_head = current_head_template;
  current_head.name = kHeadTag;
  current_head.description = kHeadTagDescription;
  if (!env->history->Insert(current_head)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to set new current HEAD");
    return false;
  }
  return true;
}

// Prints one tag per line with fields separated by spaces. An empty branch appears as "(default)"
// so that the number of fields before the description stays the same, and the description comes
// last because it may itself contain spaces.
void CommandTag::PrintTagMachineReadable(
    const history::History::Tag &tag) const {
  LogKelvo(kLogKelvo, kLogStdout, "%s %s %" PRIu64 " %" PRIu64 " %ld %s %s",
           tag.name.c_str(), tag.root_hash.ToString().c_str(), tag.size,
           tag.revision, static_cast<long>(tag.timestamp),  // NOLINT
           tag.branch.empty() ? "(default)" : tag.branch.c_str(),
           tag.description.c_str());
}

namespace {

// A history edit must leave a compact database behind; a failure is
// reported, never ignored.
bool CompactHistory(history::History *history) {
  if (history->Vacuum()) return true;
  LogKelvo(kLogKelvo, kLogStderr, "failed to compact the history database");
  return false;
}

}  // anonymous namespace

//------------------------------------------------------------------------------
// tag_edit

ParameterList CommandEditTag::GetParams() const {
  ParameterList r = GetCommonParams();
  r.push_back(Parameter::Optional('d', "space separated tags to be deleted"));
  r.push_back(Parameter::Optional('a', "name of the new tag"));
  r.push_back(Parameter::Optional('D', "description of the tag"));
  r.push_back(Parameter::Optional('B', "branch of the new tag"));
  r.push_back(Parameter::Optional('P', "predecessor branch"));
  r.push_back(Parameter::Optional('h', "root hash of the new tag"));
  r.push_back(Parameter::Switch('x', "maintain undo tags"));
  return r;
}

// Deletes before it adds, so one run can drop a tag and create it again under the same name: after
// `-d v1 -a v1` the name is free when AddNewTag looks it up. Both steps change the local history
// alone, and the first failure ends the command before anything is published.
int CommandEditTag::Main(const ArgumentList &args) {
  if (!HasArg(args, 'd') && !HasArg(args, 'a') && !HasArg(args, 'x')) {
    LogKelvo(kLogKelvo, kLogStderr, "nothing to do");
    return 1;
  }

  UniquePtr<Environment> env(InitializeEnvironment(args, true));
  if (!env.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to init environment");
    return 1;
  }

  int retval;
  if (HasArg(args, 'd')) {
    retval = RemoveTags(args, env.weak_ref());
    if (retval != 0) return retval;
  }
  if (HasArg(args, 'a') || HasArg(args, 'x')) {
    retval = AddNewTag(args, env.weak_ref());
    if (retval != 0) return retval;
  }

  return CloseAndPublishHistory(env.weak_ref()) ? 0 : 1;
}

// Works in passes: it refuses reserved names, then checks that the tags exist, and touches the
// database only if the whole list has passed. Returns 0 on success and 1 otherwise, like Main.
int CommandEditTag::RemoveTags(const ArgumentList &args, Environment *env) {
  const std::vector<std::string> condemned_tags =
      SplitString(ArgValue(args, 'd'), ' ');

  for (unsigned i = 0; i < condemned_tags.size(); ++i) {
    if (IsUndoTagName(condemned_tags[i])) {
      LogKelvo(kLogKelvo, kLogStderr,
               "undo tags are handled internally and cannot be deleted");
      return 1;
    }
  }

  // Counts the missing tags instead of stopping at the first, so that the user sees all the wrong
  // names in one run.
  unsigned missing = 0;
  for (unsigned i = 0; i < condemned_tags.size(); ++i) {
    if (!env->history->Exists(condemned_tags[i])) {
      LogKelvo(kLogKelvo, kLogStderr, "tag '%s' does not exist",
               condemned_tags[i].c_str());
      ++missing;
    }
  }
  if (missing > 0) return 1;

  // The removals and the pruning of branches left without use form one transaction, so they are
  // committed together.
  env->history->BeginTransaction();
  for (unsigned i = 0; i < condemned_tags.size(); ++i) {
    history::History::Tag tag;
    // A name listed twice is gone already.
    if (!env->history->GetByName(condemned_tags[i], &tag)) continue;
    LogKelvo(kLogKelvo, kLogStdout, "deleting '%s' (%s)",
             condemned_tags[i].c_str(), tag.root_hash.ToString().c_str());
    if (!env->history->Remove(condemned_tags[i])) {
      LogKelvo(kLogKelvo, kLogStderr, "failed to remove tag '%s' from history",
               condemned_tags[i].c_str());
      return 1;
    }
  }

  if (!env->history->PruneBranches()) {
    LogKelvo(kLogKelvo, kLogStderr,
             "failed to prune unused branches from history");
    return 1;
  }
  // SQLite refuses to vacuum inside a transaction, so the commit has to come before the
  // compaction.
  env->history->CommitTransaction();
  return CompactHistory(env->history.weak_ref()) ? 0 : 1;
}

// Creates or moves the tag named by -a and, with -x, updates the reserved tags, all from one
// template filled from the catalog. Without -a the catalog is still loaded, since the reserved
// tags need its revision and timestamp.
int CommandEditTag::AddNewTag(const ArgumentList &args, Environment *env) {
  const std::string tag_name = ArgValue(args, 'a');
  const std::string tag_description = ArgValue(args, 'D');
  const bool undo_tags = HasArg(args, 'x');
  const std::string root_hash_string = ArgValue(args, 'h');
  const std::string branch_name = ArgValue(args, 'B');
  const std::string previous_branch_name = ArgValue(args, 'P');

  // A space would break up the name in the space separated list of -d and in the machine readable
  // output.
  if (tag_name.find(' ') != std::string::npos) {
    LogKelvo(kLogKelvo, kLogStderr, "tag names must not contain spaces");
    return 1;
  }
  if (IsUndoTagName(tag_name)) {
    LogKelvo(kLogKelvo, kLogStderr, "undo tags are managed internally");
    return 1;
  }
  // An empty name is accepted when only the reserved tags are to be updated.
  if (tag_name.empty() && !undo_tags) {
    LogKelvo(kLogKelvo, kLogStderr, "no tag name provided (-a)");
    return 1;
  }

  const shash::Any root_hash = GetTagRootHash(env, root_hash_string);
  if (root_hash.IsNull()) return 1;

  const std::string catalog_path = CreateTempPath(env->tmp_path + "/catalog",
                                                  0600);
  if (catalog_path.empty()) {
    LogKelvo(kLogKelvo, kLogStderr,
             "failed to create a temporary file in '%s'",
             env->tmp_path.c_str());
    return 1;
  }
  // Declared before the catalog, so it is destroyed after it: on an early return the database is
  // closed first and its file removed second.
  const UnlinkGuard catalog_guard(catalog_path);
  UniquePtr<catalog::Catalog> catalog(
      GetCatalog(env->repository_url, root_hash, catalog_path, false));
  if (!catalog.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "catalog with hash '%s' does not exist",
             root_hash.ToString().c_str());
    return 1;
  }
  // A nonempty prefix marks a nested catalog, which covers a subtree. A tag stands for a whole
  // repository snapshot and so needs the root.
  if (!catalog->root_prefix().IsEmpty()) {
    LogKelvo(kLogKelvo, kLogStderr,
             "cannot tag catalog '%s' that is not a root catalog.",
             root_hash.ToString().c_str());
    return 1;
  }

  history::History::Tag tag_template;
  // A placeholder that does not reach the history: it is replaced either by the name from -a just
  // below or by the head tag's name in UpdateUndoTags.
  tag_template.name = "<template>";
  tag_template.root_hash = root_hash;
  const int64_t catalog_size = GetFileSize(catalog_path);
  // The tag's size is unsigned, so a negative result is stored as 0; an unchecked -1 would turn
  // into 18446744073709551615.
  tag_template.size = (catalog_size > 0) ? catalog_size : 0;
  tag_template.revision = catalog->GetRevision();
  tag_template.timestamp = catalog->GetLastModified();
  tag_template.branch = branch_name;
  tag_template.description = tag_description;
  catalog.Destroy();

  if (!tag_name.empty()) {
    tag_template.name = tag_name;
    // The branch is recorded before the tag that refers to it. A new branch starts at the revision
    // of its first tag and hangs below the branch given as its predecessor; for a branch that
    // exists already, the predecessor is not used.
    if (!env->history->ExistsBranch(tag_template.branch)) {
      const history::History::Branch branch(
          tag_template.branch, previous_branch_name, tag_template.revision);
      if (!env->history->InsertBranch(branch)) {
        LogKelvo(kLogKelvo, kLogStderr, "cannot insert branch '%s'",
                 tag_template.branch.c_str());
        return 1;
      }
    }
    // Whether -h was given decides later if an existing tag may be moved; the hash itself can't
    // tell, because the head's hash has been filled in by default.
    const bool user_provided_hash = !root_hash_string.empty();
    if (!ManipulateTag(env, tag_template, user_provided_hash)) return 1;
  }

  if (undo_tags)
    return UpdateUndoTags(env, tag_template) ? 0 : 1;
  return 0;
}

// Without a hash from the user, the tag goes to the catalog in the current manifest. A hash that
// can't be parsed is reported here and returned as null, which the caller treats as failure.
shash::Any CommandEditTag::GetTagRootHash(
    Environment *env, const std::string &root_hash_string) const {
  shash::Any root_hash;
  if (root_hash_string.empty()) {
    LogKelvo(kLogKelvo, kLogProgress,
             "no catalog hash provided, using hashof current HEAD catalog "
             "(%s)",
             env->manifest->catalog_hash().ToString().c_str());
    return env->manifest->catalog_hash();
  }
  const shash::HexPtr hex(root_hash_string);
  if (hex.IsValid())
    root_hash = shash::MkFromHexPtr(hex, shash::kSuffixCatalog);
  if (root_hash.IsNull()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to read provided catalog hash '%s'",
             root_hash_string.c_str());
  }
  return root_hash;
}

// A free name leads to a new tag. A name in use is moved only if the user gave a hash explicitly;
// otherwise the default head hash could silently shift an existing tag, so the user is asked to
// repeat the command with -h.
bool CommandEditTag::ManipulateTag(Environment *env,
                                   const history::History::Tag &tag_template,
                                   const bool user_provided_hash) {
  const std::string &tag_name = tag_template.name;
  if (!env->history->Exists(tag_name)) return CreateTag(env, tag_template);
  if (user_provided_hash) return MoveTag(env, tag_template);
  LogKelvo(kLogKelvo, kLogStderr,
           "a tag with the name '%s' already exists. Do you want to move it? "
           "(-h <root hash>)",
           tag_name.c_str());
  return false;
}

// Replaces a tag by removing it and inserting it again under the same name. Moving a tag to the
// hash it already has counts as an error, so the command then publishes nothing.
bool CommandEditTag::MoveTag(Environment *env,
                             const history::History::Tag &tag_template) {
  const std::string &tag_name = tag_template.name;
  history::History::Tag old_tag;
  if (!env->history->GetByName(tag_name, &old_tag)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to retrieve tag '%s' for moving",
             tag_name.c_str());
    return false;
  }
  if (tag_template.root_hash == old_tag.root_hash) {
    LogKelvo(kLogKelvo, kLogStderr, "tag '%s' already points to '%s'",
             tag_name.c_str(), old_tag.root_hash.ToString().c_str());
    return false;
  }

  history::History::Tag new_tag = tag_template;
  // The old description survives unless a new one is given. The branch is kept in any case, so a
  // move changes the snapshot of a tag but not its branch.
  if (new_tag.description.empty()) new_tag.description = old_tag.description;
  new_tag.branch = old_tag.branch;

  if (!env->history->Remove(tag_name)) {
    LogKelvo(kLogKelvo, kLogStderr, "removing old tag '%s' before move failed",
             tag_name.c_str());
    return false;
  }
  if (!env->history->PruneBranches()) {
    LogKelvo(kLogKelvo, kLogStderr, "could not prune unused branches");
    return false;
  }
  if (!CompactHistory(env->history.weak_ref())) return false;

  LogKelvo(kLogKelvo, kLogStdout, "moving tag '%s' from '%s' to '%s'",
           tag_name.c_str(), old_tag.root_hash.ToString().c_str(),
           tag_template.root_hash.ToString().c_str());
  return CreateTag(env, new_tag);
}

bool CommandEditTag::CreateTag(Environment *env,
                               const history::History::Tag &new_tag) {
  if (!env->history->Insert(new_tag)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to insert new tag '%s'",
             new_tag.name.c_str());
    return false;
  }
  return true;
}

//------------------------------------------------------------------------------
// tag_list

ParameterList CommandListTags::GetParams() const {
  ParameterList r = GetCommonParams();
  r.push_back(Parameter::Switch('x', "machine readable output"));
  r.push_back(Parameter::Switch('B', "print branch hierarchy"));
  return r;
}

// Draws the tags as a table in two passes: the first finds the width of each column, the second
// prints. The rows are printed from the end of the list to its start, while the machine readable
// form keeps the order of the list.
void CommandListTags::PrintHumanReadableTagList(const TagList &tags) const {
  const std::string name_label = "Name";
  const std::string rev_label = "Revision";
  const std::string time_label = "Timestamp";
  const std::string branch_label = "Branch";
  const std::string desc_label = "Description";

  // The widths start from the labels, so the header fits even if the values are shorter or there
  // are no tags.
  size_t max_name_len = name_label.size();
  size_t max_rev_len = rev_label.size();
  size_t max_time_len = time_label.size();
  size_t max_branch_len = branch_label.size();
  for (TagList::const_iterator i = tags.begin(); i != tags.end(); ++i) {
    max_name_len = std::max(max_name_len, i->name.size());
    max_rev_len = std::max(max_rev_len, StringifyInt(i->revision).size());
    // The time is measured with the same call that formats it below. If the two differed, a row
    // could be longer than its column and the assertion in AddPadding would fail.
    max_time_len =
        std::max(max_time_len, StringifyTime(i->timestamp, true).size());
    max_branch_len = std::max(max_branch_len, i->branch.size());
  }

  LogKelvo(kLogKelvo, kLogStdout, "%s \u2502 %s \u2502 %s \u2502 %s \u2502 %s",
           AddPadding(name_label, max_name_len).c_str(),
           AddPadding(rev_label, max_rev_len).c_str(),
           AddPadding(time_label, max_time_len).c_str(),
           AddPadding(branch_label, max_branch_len).c_str(),
           desc_label.c_str());
  const std::string kRule = "\u2500";
  // Each junction in the rule is three columns wide, the same as a separator with its two spaces,
  // which keeps the lines aligned. The last column has no computed width, so its rule simply runs
  // one column past the label.
  LogKelvo(kLogKelvo, kLogStdout,
           "%s\u2500\u253C\u2500%s\u2500\u253C\u2500%s\u2500\u253C\u2500%s"
           "\u2500\u253C\u2500%s",
           AddPadding("", max_name_len, false, kRule).c_str(),
           AddPadding("", max_rev_len, false, kRule).c_str(),
           AddPadding("", max_time_len, false, kRule).c_str(),
           AddPadding("", max_branch_len, false, kRule).c_str(),
           AddPadding("", desc_label.size() + 1, false, kRule).c_str());

  for (TagList::const_reverse_iterator i = tags.rbegin(); i != tags.rend();
       ++i) {
    LogKelvo(kLogKelvo, kLogStdout,
             "%s \u2502 %s \u2502 %s \u2502 %s \u2502 %s",
             AddPadding(i->name, max_name_len).c_str(),
             AddPadding(StringifyInt(i->revision), max_rev_len, true).c_str(),
             AddPadding(StringifyTime(i->timestamp, true), max_time_len)
                 .c_str(),
             AddPadding(i->branch, max_branch_len).c_str(),
             i->description.c_str());
  }

  LogKelvo(kLogKelvo, kLogStdout,
           "%s\u2500\u2534\u2500%s\u2500\u2534\u2500%s\u2500\u2534\u2500%s"
           "\u2500\u2534\u2500%s",
           AddPadding("", max_name_len, false, kRule).c_str(),
           AddPadding("", max_rev_len, false, kRule).c_str(),
           AddPadding("", max_time_len, false, kRule).c_str(),
           AddPadding("", max_branch_len, false, kRule).c_str(),
           AddPadding("", desc_label.size() + 1, false, kRule).c_str());
  LogKelvo(kLogKelvo, kLogStdout, "listing contains %zu tags", tags.size());
}

void CommandListTags::PrintMachineReadableTagList(const TagList &tags) const {
  for (TagList::const_iterator i = tags.begin(); i != tags.end(); ++i)
    PrintTagMachineReadable(*i);
}

// Relies on the depth-first order made by SortBranches, which puts a branch directly above its
// children. A branch at level 2 gets one vertical bar for the outer level and then a tee in front
// of its name; level 0 has neither.
void CommandListTags::PrintHumanReadableBranchList(
    const BranchHierarchy &branches) const {
  for (unsigned i = 0; i < branches.size(); ++i) {
    for (unsigned l = 0; l < branches[i].level; ++l) {
      LogKelvo(kLogKelvo, kLogStdout | kLogNoLinebreak, "%s",
               ((l + 1) == branches[i].level) ? "\u251C " : "\u2502 ");
    }
    LogKelvo(kLogKelvo, kLogStdout, "%s @%" PRIu64,
             branches[i].branch.branch.c_str(),
             branches[i].branch.initial_revision);
  }
}

// States the level as a number and also indents by it, so a branch "dev" at level 2 that started
// at revision 7 appears as "[2]", three spaces and "dev @7".
void CommandListTags::PrintMachineReadableBranchList(
    const BranchHierarchy &branches) const {
  for (unsigned i = 0; i < branches.size(); ++i) {
    LogKelvo(kLogKelvo, kLogStdout, "[%u] %s%s @%" PRIu64, branches[i].level,
             AddPadding("", branches[i].level, false, " ").c_str(),
             branches[i].branch.branch.c_str(),
             branches[i].branch.initial_revision);
  }
}

// Appends the children of parent_branch to the hierarchy, each followed at once by its own
// descendants one level deeper. For branches a and b below the default branch and c below a, the
// order is a, c, b with levels 1, 2, 1.
void CommandListTags::SortBranchesRecursively(
    unsigned level, const std::string &parent_branch,
    const BranchList &branches, BranchHierarchy *hierarchy) const {
  for (unsigned i = 0; i < branches.size(); ++i) {
    // The default branch has an empty name, which is also what the top call passes as the parent.
    // Without this skip, an entry with an empty name and an empty parent would recurse into itself
    // without end.
    if (branches[i].branch.empty()) continue;
    if (branches[i].parent == parent_branch) {
      hierarchy->push_back(BranchLevel(branches[i], level));
      SortBranchesRecursively(level + 1, branches[i].branch, branches,
                              hierarchy);
    }
  }
}

CommandListTags::BranchHierarchy CommandListTags::SortBranches(
    const BranchList &branches) const {
  BranchHierarchy hierarchy;
  // The root entry is made up for display under the name "(default)". Its children are looked up
  // by the empty name, since that is how the default branch is stored.
  hierarchy.push_back(
      BranchLevel(history::History::Branch("(default)", "", 0), 0));
  SortBranchesRecursively(1, "", branches, &hierarchy);
  return hierarchy;
}

// -B chooses branches over tags, and -x chooses the output format for either. Nothing is
// published, so the environment is opened for reading and has no spooler.
int CommandListTags::Main(const ArgumentList &args) {
  UniquePtr<Environment> env(InitializeEnvironment(args, false));
  if (!env.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to init environment");
    return 1;
  }

  if (HasArg(args, 'B')) {
    BranchList branch_list;
    if (!env->history->ListBranches(&branch_list)) {
      LogKelvo(kLogKelvo, kLogStderr,
               "failed to list branches in history database");
      return 1;
    }
    const BranchHierarchy hierarchy = SortBranches(branch_list);
    if (HasArg(args, 'x'))
      PrintMachineReadableBranchList(hierarchy);
    else
      PrintHumanReadableBranchList(hierarchy);
    return 0;
  }

  TagList tags;
  if (!env->history->List(&tags)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to list tags in history database");
    return 1;
  }
  if (HasArg(args, 'x'))
    PrintMachineReadableTagList(tags);
  else
    PrintHumanReadableTagList(tags);
  return 0;
}

//------------------------------------------------------------------------------
// tag_info

ParameterList CommandInfoTag::GetParams() const {
  ParameterList r = GetCommonParams();
  r.push_back(Parameter::Mandatory('n', "name of the tag to be inspected"));
  r.push_back(Parameter::Switch('x', "machine readable output"));
  return r;
}

std::string CommandInfoTag::HumanReadableFilesize(const size_t filesize) {
  const size_t kiB = 1024;
  const size_t MiB = kiB * 1024;
  const size_t GiB = MiB * 1024;
  if (filesize > GiB)
    return StringifyDouble(static_cast<double>(filesize) / GiB) + " GiB";
  if (filesize > MiB)
    return StringifyDouble(static_cast<double>(filesize) / MiB) + " MiB";
  if (filesize > kiB)
    return StringifyDouble(static_cast<double>(filesize) / kiB) + " kiB";
  return StringifyInt(filesize) + " Byte";
}

// The description comes last and without a label. An empty branch is printed as it is, unlike in
// the machine readable form.
void CommandInfoTag::PrintHumanReadableInfo(
    const history::History::Tag &tag) const {
  LogKelvo(kLogKelvo, kLogStdout,
           "Name:         %s\n"
           "Revision:     %" PRIu64 "\n"
           "Timestamp:    %s\n"
           "Branch:       %s\n"
           "Root Hash:    %s\n"
           "Catalog Size: %s\n"
           "%s",
           tag.name.c_str(), tag.revision,
           StringifyTime(tag.timestamp, true).c_str(), tag.branch.c_str(),
           tag.root_hash.ToString().c_str(),
           HumanReadableFilesize(tag.size).c_str(), tag.description.c_str());
}

int CommandInfoTag::Main(const ArgumentList &args) {
  const std::string tag_name = ArgValue(args, 'n');
  UniquePtr<Environment> env(InitializeEnvironment(args, false));
  if (!env.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to init environment");
    return 1;
  }

  history::History::Tag tag;
  if (!env->history->GetByName(tag_name, &tag)) {
    LogKelvo(kLogKelvo, kLogStderr, "tag '%s' does not exist",
             tag_name.c_str());
    return 1;
  }
  if (HasArg(args, 'x'))
    PrintTagMachineReadable(tag);
  else
    PrintHumanReadableInfo(tag);
  return 0;
}

//------------------------------------------------------------------------------
// tag_rollback

ParameterList CommandRollbackTag::GetParams() const {
  ParameterList r = GetCommonParams();
  r.push_back(Parameter::Optional('n', "name of the tag to be republished"));
  return r;
}

// Publishes the content of an older snapshot again as a new revision, so that revision numbers
// keep rising. With the head at 12 and the target tag at 5, the result is revision 13 with the
// files of 5 and the catalog of 12 as its predecessor. Without -n the target is the previous head,
// which works once until the reserved tags are updated again.
int CommandRollbackTag::Main(const ArgumentList &args) {
  const bool undo_rollback = !HasArg(args, 'n');
  const std::string tag_name =
      undo_rollback ? std::string(kPreviousHeadTag) : ArgValue(args, 'n');

  UniquePtr<Environment> env(InitializeEnvironment(args, true));
  if (!env.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to init environment");
    return 1;
  }

  history::History::Tag target_tag;
  if (!env->history->GetByName(tag_name, &target_tag)) {
    if (undo_rollback) {
      LogKelvo(kLogKelvo, kLogStderr,
               "only one anonymous rollback supported - perhaps you want to "
               "provide a tag name?");
    } else {
      LogKelvo(kLogKelvo, kLogStderr, "tag '%s' does not exist",
               tag_name.c_str());
    }
    return 1;
  }

  if (!target_tag.branch.empty()) {
    LogKelvo(kLogKelvo, kLogStderr,
             "rollback is only supported on the default branch");
    return 1;
  }

  // The list has to be taken before the history is rolled back, since those tags are gone
  // afterwards. It is printed at the very end, once the new state has been published.
  TagList affected_tags;
  if (!env->history->ListTagsAffectedByRollback(tag_name, &affected_tags)) {
    LogKelvo(kLogKelvo, kLogStderr,
             "failed to list condemned tags prior to rollback to '%s'",
             tag_name.c_str());
    return 1;
  }

  // The target must lie strictly before the head: a newer one cannot be returned to, and the head
  // itself would give a new revision with nothing rolled back.
  const uint64_t current_revision = env->manifest->revision();
  if (target_tag.revision > current_revision) {
    LogKelvo(kLogKelvo, kLogStderr,
             "tag '%s' (revision %" PRIu64 ") is newer than the current "
             "head (%" PRIu64 ")",
             tag_name.c_str(), target_tag.revision, current_revision);
    return 1;
  }
  if (target_tag.revision == current_revision) {
    LogKelvo(kLogKelvo, kLogStderr, "not rolling back to current head (%" PRIu64
             ")", current_revision);
    return 1;
  }

  const std::string catalog_path = CreateTempPath(env->tmp_path + "/catalog",
                                                  0600);
  if (catalog_path.empty()) {
    LogKelvo(kLogKelvo, kLogStderr,
             "failed to create a temporary file in '%s'",
             env->tmp_path.c_str());
    return 1;
  }
  // Keeps the file until Main returns, as the upload reads it after the catalog object has been
  // deleted.
  const UnlinkGuard catalog_guard(catalog_path);
  // The cast also maps a NULL from a failed download to NULL, so a single check below covers both
  // cases.
  catalog::WritableCatalog *catalog = dynamic_cast<catalog::WritableCatalog *>(
      GetCatalog(env->repository_url, target_tag.root_hash, catalog_path,
                 true));
  if (catalog == NULL) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to open catalog with hash '%s'",
             target_tag.root_hash.ToString().c_str());
    return 1;
  }

  const float kLatest = catalog::CatalogDatabase::kLatestSupportedSchema;
  // Schema versions are floating point numbers, so a small margin keeps rounding from making an
  // equal version look older. With a latest schema of 2.5 the limit is 2.4995: 2.4999 passes and
  // 2.4 is refused.
  if (catalog->schema() < kLatest - 0.0005f) {
    LogKelvo(kLogKelvo, kLogStderr,
             "not rolling back to outdated and incompatible catalog schema "
             "(%.1f < %.1f)",
             catalog->schema(), kLatest);
    delete catalog;
    return 1;
  }

  // Turns the old catalog into the successor of the current head. The manifest still names the
  // head's catalog at this point, which makes its hash the right predecessor; after the upload it
  // would be the new catalog's own hash.
  catalog->Transaction();
  catalog->UpdateLastModified();
  catalog->SetRevision(current_revision + 1);
  catalog->SetPreviousRevision(env->manifest->catalog_hash());
  catalog->Commit();

  // Ownership of the catalog passes on here, so the error path has no delete, unlike the schema
  // check above.
  if (!UploadCatalogAndUpdateManifest(env.weak_ref(), catalog)) {
    LogKelvo(kLogKelvo, kLogStderr, "catalog upload failed");
    return 1;
  }

  // The target tag follows its content to the new revision: name, branch and description stay, and
  // the rest comes from the manifest that the upload has just updated. In the example above, the
  // tag moves from revision 5 to 13.
  history::History::Tag updated_target_tag = target_tag;
  updated_target_tag.root_hash = env->manifest->catalog_hash();
  updated_target_tag.size = env->manifest->catalog_size();
  updated_target_tag.revision = env->manifest->revision();
  updated_target_tag.timestamp = env->manifest->publish_timestamp();
  if (!env->history->Rollback(updated_target_tag)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to rollback history to '%s'",
             tag_name.c_str());
    return 1;
  }
  if (!CompactHistory(env->history.weak_ref())) return 1;

  // Runs after the rollback so that the head tag points to the new revision. For an anonymous
  // rollback the flag prevents the abandoned head from becoming the next undo target.
  if (!UpdateUndoTags(env.weak_ref(), updated_target_tag, undo_rollback)) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to update magic undo tags");
    return 1;
  }

  if (!CloseAndPublishHistory(env.weak_ref())) return 1;

  PrintDeletedTagList(affected_tags);
  return 0;
}

// The first pass finds the longest name so that the hashes line up in the second; an empty list
// prints nothing.
void CommandRollbackTag::PrintDeletedTagList(const TagList &tags) const {
  size_t longest_name = 0;
  for (TagList::const_iterator i = tags.begin(); i != tags.end(); ++i)
    longest_name = std::max(longest_name, i->name.size());
  for (TagList::const_iterator i = tags.begin(); i != tags.end(); ++i) {
    LogKelvo(kLogKelvo, kLogStdout, "removed tag %s (%s)",
             AddPadding(i->name, longest_name).c_str(),
             i->root_hash.ToString().c_str());
  }
}

//------------------------------------------------------------------------------
// tag_empty_bin

ParameterList CommandEmptyRecycleBin::GetParams() const {
  return GetCommonParams();
}

// Emptying the bin changes the history database, so the result has to be published like a tag
// edit, with a new history object and a new manifest. The catalog in the manifest stays as it is.
int CommandEmptyRecycleBin::Main(const ArgumentList &args) {
  UniquePtr<Environment> env(InitializeEnvironment(args, true));
  if (!env.IsValid()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to init environment");
    return 1;
  }
  if (!env->history->EmptyRecycleBin()) {
    LogKelvo(kLogKelvo, kLogStderr, "failed to empty recycle bin");
    return 1;
  }
  return CloseAndPublishHistory(env.weak_ref()) ? 0 : 1;
}

}  // namespace zidevezori
