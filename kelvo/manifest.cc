/*
 * Converts a repository manifest between its key-letter text and a Manifest object, and keeps the
 * small breadcrumb file that remembers a root catalog. Reading goes from memory or a file into a
 * map of key letters, which Load turns into an object or rejects with NULL. Writing goes through
 * ExportString, whose lines use the same letters, so a key added on one side is needed on the
 * other too. StampPublication has to run before the export for its time to reach the text.
 * Breadcrumbs take their hash, time and revision from a manifest and are read back without one.
 */
#include "kelvo/manifest.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

namespace manifest {

namespace {

// Upper limit for what ReadBreadcrumb takes from the file; bytes beyond it are ignored.
const unsigned kMaxBreadcrumbSize = 164;
const uint32_t kDefaultTtl = 240;

// Shared by Breadcrumb::Export and ReadBreadcrumb, so that the writer and the reader agree on the
// file name.
std::string BreadcrumbPath(const std::string &directory,
                           const std::string &fqrn) {
  return directory + "/kelvochecksum." + fqrn;
}

// The optional hash of a key; the null hash when absent or unreadable.
shash::Any OptionalHash(const std::map<char, std::string> &content,
                        const char key, const shash::Suffix suffix) {
  std::map<char, std::string>::const_iterator i = content.find(key);
  if (i == content.end()) return shash::Any();
  return shash::MkFromHexPtr(shash::HexPtr(i->second), suffix);
}

// Returns a pointer into the map, valid only as long as the entry stays there. NULL means the key
// is absent, which keeps it distinct from a key with an empty value.
const std::string *FindKey(const std::map<char, std::string> &content,
                           const char key) {
  std::map<char, std::string>::const_iterator i = content.find(key);
  return (i == content.end()) ? NULL : &i->second;
}

std::string YesNo(const bool value) { return value ? "yes" : "no"; }

// Writes all of the text; false on a short or failed write.
bool WriteAll(FILE *f, const std::string &text) {
  return fwrite(text.data(), 1, text.length(), f) == text.length();
}

}  // anonymous namespace

// Cuts first at 'T', then at 'R', which works because hex digits contain neither letter. A tail of
// "T100R7" gives timestamp 100 and revision 7; with "T100" alone the revision stays 0. An empty
// string leaves the hash null, so IsValid rejects the result.
Breadcrumb::Breadcrumb(const std::string &from_string)
    : timestamp(0), revision(0) {
  if (from_string.empty()) return;
  const std::vector<std::string> pieces = SplitString(from_string, 'T');
  catalog_hash =
      shash::MkFromHexPtr(shash::HexPtr(pieces[0]), shash::kSuffixCatalog);
  if (pieces.size() < 2) return;
  const std::vector<std::string> numbers = SplitString(pieces[1], 'R');
  timestamp = String2Uint64(numbers[0]);
  if (numbers.size() > 1) revision = String2Uint64(numbers[1]);
}

std::string Breadcrumb::ToString() const {
  return catalog_hash.ToString() + "T" + StringifyUint(timestamp) + "R" +
         StringifyUint(revision);
}

bool Breadcrumb::IsValid() const {
  // Revision 0 is accepted; only kInvalidRevision, which the default constructor sets, marks a
  // missing one. A timestamp of 0 counts as not set.
  return !catalog_hash.IsNull() && (timestamp > 0) &&
         (revision != kInvalidRevision);
}

bool Breadcrumb::Export(const std::string &fqrn, const std::string &directory,
                        const int mode) const {
  const std::string path = BreadcrumbPath(MakeCanonicalPath(directory), fqrn);
  std::string tmp_path;
  FILE *f = CreateTempFile(path, mode, "w", &tmp_path);
  if (f == NULL) return false;
  const bool written = WriteAll(f, ToString());
  // Buffered bytes may reach the disk only in fclose, so its result counts as much as that of the
  // write. It runs even after a failed write, so the stream is closed on every path.
  const bool closed = (fclose(f) == 0);
  if (!written || !closed) {
    unlink(tmp_path.c_str());
    return false;
  }
  // Readers see either the previous breadcrumb or the complete new one, since the final name is
  // touched only here.
  if (rename(tmp_path.c_str(), path.c_str()) != 0) {
    unlink(tmp_path.c_str());
    return false;
  }
  return true;
}

// Starts a new manifest from the plain root path, which is stored only as its MD5 hash. The hashes
// not passed in stay null and the publication time 0, so ExportString leaves their lines out until
// a setter or StampPublication fills them.
Manifest::Manifest(const shash::Any &catalog_hash, const uint64_t catalog_size,
                   const std::string &root_path)
    : catalog_hash_(catalog_hash),
      catalog_size_(catalog_size),
      root_path_(shash::Md5(shash::AsciiPtr(root_path))),
      ttl_(kDefaultTtl),
      revision_(0),
      publish_timestamp_(0),
      garbage_collectable_(false),
      has_alt_catalog_path_(false) {}

Manifest::Manifest(const shash::Any &catalog_hash, const uint64_t catalog_size,
                   const shash::Md5 &root_path, const uint32_t ttl,
                   const uint64_t revision,
                   const shash::Any &micro_catalog_hash,
                   const std::string &repository_name,
                   const shash::Any &certificate, const shash::Any &history,
                   const uint64_t publish_timestamp,
                   const bool garbage_collectable,
                   const bool has_alt_catalog_path,
                   const shash::Any &meta_info, const shash::Any &reflog_hash)
    : catalog_hash_(catalog_hash),
      catalog_size_(catalog_size),
      root_path_(root_path),
      ttl_(ttl),
      revision_(revision),
      micro_catalog_hash_(micro_catalog_hash),
      repository_name_(repository_name),
      certificate_(certificate),
      history_(history),
      publish_timestamp_(publish_timestamp),
      garbage_collectable_(garbage_collectable),
      has_alt_catalog_path_(has_alt_catalog_path),
      meta_info_(meta_info),
      reflog_hash_(reflog_hash) {}

// The buffer is only parsed here and is not kept by the manifest. Input without the required keys
// ends as NULL in Load; otherwise the caller owns the returned object.
Manifest *Manifest::LoadMem(const unsigned char *buffer,
                            const unsigned length) {
  std::map<char, std::string> content;
  ParseKeyvalMem(buffer, length, &content);
  return Load(content);
}

Manifest *Manifest::LoadFile(const std::string &from_path) {
  std::map<char, std::string> content;
  if (!ParseKeyvalPath(from_path, &content)) return NULL;
  return Load(content);
}

// A required value that does not parse counts as missing: a manifest with a
// null root catalog or an unreadable root path must not be used.
Manifest *Manifest::Load(const std::map<char, std::string> &content) {
  const std::string *catalog_text = FindKey(content, 'C');
  const std::string *root_text = FindKey(content, 'R');
  const std::string *ttl_text = FindKey(content, 'D');
  const std::string *revision_text = FindKey(content, 'S');
  if ((catalog_text == NULL) || (root_text == NULL) || (ttl_text == NULL) ||
      (revision_text == NULL)) {
    return NULL;
  }

  const shash::Any catalog_hash =
      shash::MkFromHexPtr(shash::HexPtr(*catalog_text), shash::kSuffixCatalog);
  if (catalog_hash.IsNull()) return NULL;
  // An MD5 digest has 16 bytes, so the root path needs 32 hex characters. Shorter text is refused
  // before the substr, and anything after the first 32 characters is cut off.
  const unsigned kMd5Chars = 2 * shash::kDigestSizes[shash::kMd5];
  if (root_text->length() < kMd5Chars) return NULL;
  const std::string root_hex = root_text->substr(0, kMd5Chars);
  shash::Any root_any = shash::MkFromHexPtr(shash::HexPtr(root_hex));
  // Text that did not parse as MD5 must be stopped here, before CastToMd5 relies on the algorithm.
  if (root_any.algorithm != shash::kMd5) return NULL;
  const shash::Md5 root_path = root_any.CastToMd5();

  const uint32_t ttl = static_cast<uint32_t>(String2Uint64(*ttl_text));
  const uint64_t revision = String2Uint64(*revision_text);

  // From here on the keys are optional. An absent size or timestamp becomes 0 and an absent name
  // the empty string. The two flags are true only for the exact text "yes", so any other spelling
  // reads as false.
  const std::string *size_text = FindKey(content, 'B');
  const uint64_t catalog_size =
      (size_text == NULL) ? 0 : String2Uint64(*size_text);
  const std::string *name_text = FindKey(content, 'N');
  const std::string repository_name = (name_text == NULL) ? "" : *name_text;
  const std::string *timestamp_text = FindKey(content, 'T');
  const uint64_t publish_timestamp =
      (timestamp_text == NULL) ? 0 : String2Uint64(*timestamp_text);
  const std::string *gc_text = FindKey(content, 'G');
  const bool garbage_collectable = (gc_text != NULL) && (*gc_text == "yes");
  const std::string *alt_text = FindKey(content, 'A');
  const bool has_alt_catalog_path = (alt_text != NULL) && (*alt_text == "yes");

  return new Manifest(
      catalog_hash, catalog_size, root_path, ttl, revision,
      OptionalHash(content, 'L', shash::kSuffixMicroCatalog), repository_name,
      OptionalHash(content, 'X', shash::kSuffixCertificate),
      OptionalHash(content, 'H', shash::kSuffixHistory), publish_timestamp,
      garbage_collectable, has_alt_catalog_path,
      OptionalHash(content, 'M', shash::kSuffixMetainfo),
      OptionalHash(content, 'Y', shash::kSuffixNone));
}

void Manifest::StampPublication(const uint64_t not_before) {
  const time_t now = time(NULL);
  // A failing clock, for which time returns -1, counts as 0 and leaves the decision to the two
  // lower bounds. The result is the largest of the three: with a clock at 100, not_before 150 and
  // a carried time of 120, the stamp is 150.
  uint64_t stamp = (now > 0) ? static_cast<uint64_t>(now) : 0;
  if (stamp < not_before) stamp = not_before;
  if (stamp < publish_timestamp_) stamp = publish_timestamp_;
  publish_timestamp_ = stamp;
}

// Writes one line per key, the letter directly followed by the value. The first seven keys are
// always present; the others are left out when null, empty or 0, which is just what Load assumes
// for an absent key. A manifest therefore survives the round trip without placeholder values.
std::string Manifest::ExportString() const {
  std::string text = "C" + catalog_hash_.ToString() + "\n" + "B" +
                     StringifyUint(catalog_size_) + "\n" + "R" +
                     root_path_.ToString() + "\n" + "D" +
                     StringifyUint(ttl_) + "\n" + "S" +
                     StringifyUint(revision_) + "\n" + "G" +
                     YesNo(garbage_collectable_) + "\n" + "A" +
                     YesNo(has_alt_catalog_path_) + "\n";
  if (!micro_catalog_hash_.IsNull())
    text += "L" + micro_catalog_hash_.ToString() + "\n";
  if (!repository_name_.empty()) text += "N" + repository_name_ + "\n";
  if (!certificate_.IsNull()) text += "X" + certificate_.ToString() + "\n";
  if (!history_.IsNull()) text += "H" + history_.ToString() + "\n";
  if (publish_timestamp_ > 0)
    text += "T" + StringifyUint(publish_timestamp_) + "\n";
  if (!meta_info_.IsNull()) text += "M" + meta_info_.ToString() + "\n";
  if (!reflog_hash_.IsNull()) text += "Y" + reflog_hash_.ToString() + "\n";
  return text;
}

// Writes in place, unlike Breadcrumb::Export: opening with "w" empties an existing file at once,
// and a failure after that leaves no file at this path.
bool Manifest::Export(const std::string &path) const {
  FILE *f = fopen(path.c_str(), "w");
  if (f == NULL) return false;
  const bool written = WriteAll(f, ExportString());
  const bool closed = (fclose(f) == 0);
  if (!written || !closed) {
    unlink(path.c_str());
    return false;
  }
  return true;
}

// A manifest that was never stamped has time 0, and the breadcrumb written from it fails IsValid
// when read back.
bool Manifest::ExportBreadcrumb(const std::string &directory,
                                const int mode) const {
  return Breadcrumb(catalog_hash_, publish_timestamp_, revision_)
      .Export(repository_name_, directory, mode);
}

Breadcrumb Manifest::ReadBreadcrumb(const std::string &repo_name,
                                    const std::string &directory) {
  // The default breadcrumb is invalid and is returned as it is when the file cannot be opened,
  // cannot be read or is empty. Callers must therefore ask IsValid instead of expecting an error.
  Breadcrumb breadcrumb;
  const std::string path = BreadcrumbPath(directory, repo_name);
  const int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return breadcrumb;
  char buffer[kMaxBreadcrumbSize];
  ssize_t nbytes;
  // A read interrupted by a signal before any data arrived is repeated; other errors end the loop.
  do {
    nbytes = read(fd, buffer, sizeof(buffer));
  } while ((nbytes < 0) && (errno == EINTR));
  close(fd);
  // The buffer has no terminating zero, so the string is built with the explicit length.
  if (nbytes > 0) breadcrumb = Breadcrumb(std::string(buffer, nbytes));
  return breadcrumb;
}

// The alternative path is used without the "data/" prefix. CheckManifest appends the result to the
// base URL to download the certificate.
std::string Manifest::MakeCertificatePath() const {
  return has_alt_catalog_path_ ? certificate_.MakeAlternativePath()
                               : "data/" + certificate_.MakePath();
}

}  // namespace manifest
