/*
 * Describes one path of a publication by what is found for it in the read-only repository, in the
 * scratch area and in their union. Stat results are fetched on first use and kept, and the types
 * derived from them are cached, with kItemUnknown for "not known yet". SyncItemNative can read
 * marker files while it is built; a graft file then supplies size, checksum and chunks.
 * CreateBasicCatalogDirent later merges these values with the union's stat data into a catalog
 * entry. MarkAsWhiteout changes the item's name and types to those of the deleted entry, so paths
 * obtained before it no longer match.
 */
#include "kelvo/sync_item.h"

#include <errno.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <vector>

#include "kelvo/ingestion/ingestion_source.h"
#include "kelvo/sync_union.h"
#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/string.h"

namespace publish {

namespace {

const char kGraftPrefix[] = ".kelvograft-";
// kGraftPrefix is an array, not a pointer, so sizeof counts its characters: 13 with the
// terminating zero, 12 without.
const size_t kGraftPrefixLength = sizeof(kGraftPrefix) - 1;
const int kGraftLogMask = kLogNormal | kLogShowSource | kLogStdout;

// Closes the graft file however its reading ends (a bad compression name
// panics).
class FileCloser {
 public:
  explicit FileCloser(FILE *f) : f_(f) {}
  ~FileCloser() { fclose(f_); }

 private:
  FileCloser(const FileCloser &);
  FileCloser &operator=(const FileCloser &);
  FILE *f_;
};

}  // anonymous namespace

// The assertion just proves that lstat was tried: obtained is set after a failure too, so
// error_code has to be looked at separately.
SyncItemType SyncItem::EntryStat::GetSyncItemType() const {
  assert(obtained);
  if (S_ISREG(stat.st_mode)) return kItemFile;
  if (S_ISFIFO(stat.st_mode)) return kItemFifo;
  if (S_ISCHR(stat.st_mode)) return kItemCharacterDevice;
  if (S_ISDIR(stat.st_mode)) return kItemDir;
  if (S_ISLNK(stat.st_mode)) return kItemSymlink;
  if (S_ISSOCK(stat.st_mode)) return kItemSocket;
  if (S_ISBLK(stat.st_mode)) return kItemBlockDevice;
  return kItemUnknown;
}

SyncItem::SyncItem(const std::string &relative_parent_path,
                   const std::string &filename, const SyncUnion *union_engine,
                   const SyncItemType entry_type)
    : rdonly_type_(kItemUnknown),
      graft_size_(-1),
      content_hash_(shash::kAny),
      scratch_type_(entry_type),
      filename_(filename),
      union_engine_(union_engine),
      whiteout_(false),
      opaque_(false),
      masked_hardlink_(false),
      has_catalog_marker_(false),
      valid_graft_(false),
      graft_marker_present_(false),
      external_data_(false),
      direct_io_(false),
      relative_parent_path_(relative_parent_path),
      graft_chunklist_(NULL),
      compression_algorithm_(zlib::kZlibDefault),
      has_compression_algorithm_(false) {}

SyncItem::~SyncItem() { delete graft_chunklist_; }

bool SyncItem::WasType(const SyncItemType expected_type) const {
  // kItemUnknown doubles as "not looked up yet". A missing entry is cached as kItemNew, so it is
  // not looked up again.
  if (rdonly_type_ == kItemUnknown) rdonly_type_ = GetRdOnlyFiletype();
  return rdonly_type_ == expected_type;
}

SyncItemType SyncItem::GetRdOnlyFiletype() const {
  StatRdOnly();
  // ENOTDIR means that a parent is no directory there: "a/b" is new if the repository still has a
  // regular file named "a".
  if ((rdonly_stat_.error_code == ENOENT) ||
      (rdonly_stat_.error_code == ENOTDIR)) {
    return kItemNew;
  }
  return GetGenericFiletype(rdonly_stat_);
}

// Unlike in the read-only variant, a missing path gives kItemUnknown here, because being new is a
// statement about the repository and not about the union.
SyncItemType SyncItem::GetUnionFiletype() const {
  StatUnion();
  if ((union_stat_.error_code == ENOENT) ||
      (union_stat_.error_code == ENOTDIR)) {
    return kItemUnknown;
  }
  return GetGenericFiletype(union_stat_);
}

SyncItemType SyncItem::GetGenericFiletype(const EntryStat &stat) const {
  const SyncItemType type = stat.GetSyncItemType();
  if (type == kItemUnknown) {
    PANIC(kLogKelvo, kLogStderr,
          "[WARNING] '%s' has an unsupported file type (st_mode: %d errno: %d)",
          GetRelativePath().c_str(), static_cast<int>(stat.stat.st_mode),
          stat.error_code);
  }
  return type;
}

void SyncItem::StatGeneric(const std::string &path, EntryStat *info,
                           const bool refresh) {
  // A failed lstat64 is remembered like a successful one, so a path that appears later is seen
  // only with refresh. Links are not followed: a symlink is described itself, not its target.
  if (info->obtained && !refresh) return;
  const int retval = lstat64(path.c_str(), &info->stat);
  info->error_code = (retval != 0) ? errno : 0;
  info->obtained = true;
}

uint64_t SyncItem::GetRdOnlyLinkcount() const {
  StatRdOnly();
  return rdonly_stat_.stat.st_nlink;
}

uint64_t SyncItem::GetRdOnlyInode() const {
  StatRdOnly();
  return rdonly_stat_.stat.st_ino;
}

int64_t SyncItem::GetRdOnlySize() const {
  StatRdOnly();
  return rdonly_stat_.stat.st_size;
}

uint64_t SyncItem::GetUnionLinkcount() const {
  StatUnion();
  return union_stat_.stat.st_nlink;
}

uint64_t SyncItem::GetUnionInode() const {
  StatUnion();
  return union_stat_.stat.st_ino;
}

int64_t SyncItem::GetScratchSize() const {
  StatScratch(false);
  return scratch_stat_.stat.st_size;
}

unsigned int SyncItem::GetRdevMajor() const {
  assert(IsSpecialFile());
  StatUnion(true);
  return major(union_stat_.stat.st_rdev);
}

unsigned int SyncItem::GetRdevMinor() const {
  assert(IsSpecialFile());
  StatUnion(true);
  return minor(union_stat_.stat.st_rdev);
}

// A masked hard link counts as a single file whatever its link count is; CreateBasicCatalogDirent
// follows the same rule and stores 1.
bool SyncItem::HasHardlinks() const {
  // Nothing to count links on for entries that only exist in a stream.
  if (masked_hardlink_ || !HasUnionFile()) return false;
  return GetUnionLinkcount() > 1;
}

// The result has no added slash at either end: "a/b" and "c" give "a/b/c", an empty parent gives
// "c", and an item with both parts empty gives an empty string.
std::string SyncItem::GetRelativePath() const {
  if (relative_parent_path_.empty()) return filename_;
  if (filename_.empty()) return relative_parent_path_;
  return relative_parent_path_ + "/" + filename_;
}

namespace {
std::string JoinBase(const std::string &base, const std::string &relative) {
  return relative.empty() ? base : (base + "/" + relative);
}
}  // anonymous namespace

std::string SyncItem::GetRdOnlyPath() const {
  return JoinBase(union_engine_->rdonly_path(), GetRelativePath());
}

std::string SyncItem::GetUnionPath() const {
  return JoinBase(union_engine_->union_path(), GetRelativePath());
}

std::string SyncItem::GetScratchPath() const {
  return JoinBase(union_engine_->scratch_path(), GetRelativePath());
}

// "sw" and "lib.so" give "sw/.kelvograft-lib.so" below the scratch path: the graft file sits
// beside the file it describes.
std::string SyncItem::GetGraftMarkerPath() const {
  std::string relative;
  if (relative_parent_path_.empty()) {
    relative = kGraftPrefix + filename_;
  } else if (filename_.empty()) {
    relative = relative_parent_path_;
  } else {
    relative = relative_parent_path_ + "/" + kGraftPrefix + filename_;
  }
  return union_engine_->scratch_path() + "/" + relative;
}

void SyncItem::MarkAsWhiteout(const std::string &actual_filename) {
  // The order matters: scratch is read while filename_ is still the name of the whiteout entry,
  // the repository after the switch to the name of the deleted one. The refresh discards a stat
  // taken under the old name.
  StatScratch(true);
  whiteout_ = true;
  filename_ = actual_filename;
  StatRdOnly(true);
  // The error code is tested first because GetRdOnlyFiletype() would call a missing entry new,
  // whereas a whiteout for something absent has to end up as unknown and cause the warning.
  const SyncItemType deleted_type =
      (rdonly_stat_.error_code != 0) ? kItemUnknown : GetRdOnlyFiletype();
  rdonly_type_ = deleted_type;
  // If the deleted entry was found, the cached type now describes that entry and not the whiteout
  // lying in scratch.
  scratch_type_ = deleted_type;
  if (deleted_type == kItemUnknown) {
    PrintWarning("'" + GetRelativePath() +
                 "' should be deleted, but was not found in repository.");
  }
}

void SyncItem::MarkAsOpaqueDirectory() {
  assert(IsDirectory());
  opaque_ = true;
}

catalog::DirectoryEntryBase SyncItem::EmptyDirent() {
  return catalog::DirectoryEntryBase();
}

void SyncItem::SetDirentName(const std::string &name,
                             catalog::DirectoryEntryBase *dirent) {
  dirent->name_.Assign(name.data(), name.length());
}

void SyncItem::FillDirentFromItem(catalog::DirectoryEntryBase *dirent) const {
  dirent->checksum_ = content_hash_;
  dirent->is_external_file_ = external_data_;
  dirent->compression_algorithm_ = compression_algorithm_;
  SetDirentName(filename_, dirent);
}

void SyncItem::SetDirentStat(const platform_stat64 &info,
                             const bool enable_mtime_ns,
                             catalog::DirectoryEntryBase *dirent) {
  dirent->mode_ = info.st_mode;
  dirent->uid_ = info.st_uid;
  dirent->gid_ = info.st_gid;
  // This is a first value: SetDirentSize and SetDirentDevice write the same field, so they have to
  // come after this method.
  dirent->size_ = info.st_size;
  dirent->mtime_ = info.st_mtime;
  if (enable_mtime_ns) dirent->mtime_ns_ = info.st_mtim.tv_nsec;
}

void SyncItem::SetDirentSymlink(const std::string &target,
                                catalog::DirectoryEntryBase *dirent) {
  dirent->symlink_.Assign(target.data(), target.length());
}

void SyncItem::SetDirentDevice(const dev_t rdev,
                               catalog::DirectoryEntryBase *dirent) {
  // A device has no length of its own, so the size field carries its device number.
  dirent->size_ = makedev(major(rdev), minor(rdev));
}

void SyncItem::SetDirentSize(const uint64_t size,
                             catalog::DirectoryEntryBase *dirent) {
  dirent->size_ = size;
}

void SyncItem::SetDirentDirectIo(const bool direct_io,
                                 catalog::DirectoryEntryBase *dirent) {
  dirent->is_direct_io_ = direct_io;
}

void SyncItem::SetDirentLinkcount(const uint32_t linkcount,
                                  catalog::DirectoryEntryBase *dirent) {
  dirent->linkcount_ = linkcount;
}

void SyncItem::CheckMarkerFiles() {
  if (IsRegularFile()) {
    CheckGraft();
  } else if (IsDirectory()) {
    CheckCatalogMarker();
  }
}

void SyncItem::CheckCatalogMarker() {
  const std::string path = GetUnionPath() + "/.kelvocatalog";
  EntryStat marker;
  StatGeneric(path, &marker, false);
  if (marker.error_code != 0) {
    has_catalog_marker_ = false;
    return;
  }
  // As links are not followed, a symlink named ".kelvocatalog" ends in the panic as well, even if
  // it points to a regular file.
  if (marker.GetSyncItemType() != kItemFile) {
    PANIC(kLogKelvo, kLogStderr, "Error: '%s' is not a regular file.",
          path.c_str());
  }
  has_catalog_marker_ = true;
}

void SyncItem::CheckGraft() {
  valid_graft_ = false;
  bool found_checksum = false;
  std::vector<uint64_t> chunk_offsets;
  std::vector<shash::Any> chunk_checksums;

  const std::string graft_path = GetGraftMarkerPath();
  FILE *fp = fopen(graft_path.c_str(), "r");
  if (fp == NULL) {
    // A name close to the length limit leaves no room for the prefix: no
    // graft file can exist for it.
    if ((errno != ENOENT) && (errno != ENOTDIR) && (errno != ENAMETOOLONG)) {
      LogKelvo(kLogFsTraversal, kGraftLogMask,
               "Unable to open graft file (%s): %s (errno=%d)",
               graft_path.c_str(), strerror(errno), errno);
    }
    return;
  }
  FileCloser closer(fp);
  // Stays true if the contents turn out to be invalid, so a broken graft file can be told from a
  // missing one. valid_graft_ starts as true and is cleared by the checks that follow.
  graft_marker_present_ = true;
  valid_graft_ = true;

  std::string line;
  errno = 0;
  while (GetLineFile(fp, &line)) {
    line = Trim(line, true);
    if (line.empty() || (line[0] == '#')) continue;
    // Spaces around key and value are dropped, so "size = 42" reads like "size=42". Unknown keys
    // are ignored.
    const std::vector<std::string> pieces = SplitStringBounded(2, line, '=');
    if (pieces.size() < 2) {
      // No value to read: the line is skipped.
      LogKelvo(kLogFsTraversal, kGraftLogMask,
               "Invalid line in graft file: %s", line.c_str());
      continue;
    }
    const std::string key = Trim(pieces[0], true);
    const std::string value = Trim(pieces[1], true);
    if (key == "size") {
      uint64_t size;
      // On failure graft_size_ keeps its value, which is -1 if no size came before, and the check
      // after the loop then rejects the graft. Numbers beyond the int64_t range turn negative and
      // are rejected in the same way.
      if (String2Uint64Parse(value, &size)) {
        graft_size_ = static_cast<int64_t>(size);
      } else {
        LogKelvo(kLogFsTraversal, kGraftLogMask,
                 "Failed to parse value of %s to integer: %s (errno=%d)",
                 line.c_str(), strerror(errno), errno);
      }
    } else if (key == "checksum") {
      const shash::HexPtr hex(value);
      if (hex.IsValid()) {
        content_hash_ = shash::MkFromHexPtr(hex);
        found_checksum = true;
      } else {
        LogKelvo(kLogFsTraversal, kGraftLogMask, "Invalid checksum value: %s.",
                 value.c_str());
      }
    } else if (key == "chunk_offsets") {
      // Offsets and chunk checksums may come in either order, as they are paired by position after
      // the loop. A bad element ends its own list; later lines are still read, but the graft
      // remains invalid.
      const std::vector<std::string> offsets = SplitString(value, ',');
      for (unsigned i = 0; i < offsets.size(); ++i) {
        uint64_t offset;
        if (!String2Uint64Parse(offsets[i], &offset)) {
          LogKelvo(kLogFsTraversal, kGraftLogMask, "Invalid chunk offset: %s.",
                   offsets[i].c_str());
          valid_graft_ = false;
          break;
        }
        chunk_offsets.push_back(offset);
      }
    } else if (key == "chunk_checksums") {
      const std::vector<std::string> checksums = SplitString(value, ',');
      for (unsigned i = 0; i < checksums.size(); ++i) {
        const shash::HexPtr hex(checksums[i]);
        if (!hex.IsValid()) {
          LogKelvo(kLogFsTraversal, kGraftLogMask,
                   "Invalid chunk checksum value: %s.", checksums[i].c_str());
          valid_graft_ = false;
          break;
        }
        chunk_checksums.push_back(shash::MkFromHexPtr(hex));
      }
    } else if (key == "compression") {
      SetCompressionAlgorithm(zlib::ParseCompressionAlgorithm(value));
    }
    errno = 0;
  }
  // The loop also ends on a read error. It is logged, and what was read up to then still goes
  // through the checks below.
  if (ferror(fp)) {
    LogKelvo(kLogFsTraversal, kGraftLogMask,
             "Unable to read from catalog marker (%s): %s (errno=%d)",
             graft_path.c_str(), strerror(errno), errno);
  }

  // Size 0 is allowed, for an empty file without chunks. Equal list lengths matter because the
  // code below uses the same index for both; 3 offsets with 2 checksums make the graft invalid.
  if (!valid_graft_ || (graft_size_ < 0) || !found_checksum ||
      (chunk_offsets.size() != chunk_checksums.size())) {
    valid_graft_ = false;
    return;
  }
  if (chunk_offsets.empty()) return;

  // The list is filled even if a check below fails, so valid_graft_ decides and not the existence
  // of the list.
  graft_chunklist_ = new FileChunkList(chunk_offsets.size());
  if (chunk_offsets[0] != 0) {
    LogKelvo(kLogFsTraversal, kGraftLogMask,
             "First chunk offset must be 0 (in graft marker %s).",
             graft_path.c_str());
    valid_graft_ = false;
  }
  unsigned last = 0;
  // A chunk's length follows from the next offset, so round i adds chunk i - 1 and the last chunk
  // is added after the loop. Size 100 with offsets 0, 40 and 70 gives lengths 40 and 30 here, then
  // 100 - 70 = 30.
  for (unsigned i = 1; i < chunk_offsets.size(); ++i) {
    if (chunk_offsets[i] <= chunk_offsets[i - 1]) {
      LogKelvo(kLogFsTraversal, kGraftLogMask,
               "Chunk offsets must be sorted in strictly increasing order (in "
               "graft marker %s).",
               graft_path.c_str());
      valid_graft_ = false;
      break;
    }
    graft_chunklist_->PushBack(
        FileChunk(chunk_checksums[i - 1], chunk_offsets[i - 1],
                  chunk_offsets[i] - chunk_offsets[i - 1]));
    last = i;
  }
  const uint64_t last_offset = chunk_offsets[last];
  // The last chunk needs at least one byte: size 70 with last offset 70 is refused. graft_size_ is
  // not negative at this point, so the cast keeps its value.
  if (last_offset >= static_cast<uint64_t>(graft_size_)) {
    LogKelvo(kLogFsTraversal, kGraftLogMask,
             "Last offset must be strictly less than total file size (in "
             "graft marker %s).",
             graft_path.c_str());
    valid_graft_ = false;
  }
  graft_chunklist_->PushBack(FileChunk(chunk_checksums[last], last_offset,
                                       graft_size_ - last_offset));
}


SyncItemNative::SyncItemNative(const std::string &relative_parent_path,
                               const std::string &filename,
                               const SyncUnion *union_engine,
                               const SyncItemType entry_type)
    : SyncItem(relative_parent_path, filename, union_engine, entry_type) {
  CheckMarkerFiles();
}

SyncItemNative::SyncItemNative(const std::string &relative_parent_path,
                               const std::string &filename,
                               const SyncUnion *union_engine,
                               const SyncItemType entry_type,
                               const bool check_markers)
    : SyncItem(relative_parent_path, filename, union_engine, entry_type) {
  // Without the check the item reports no catalog marker and no graft, even if such files exist.
  if (check_markers) CheckMarkerFiles();
}

catalog::DirectoryEntryBase SyncItemNative::CreateBasicCatalogDirent(
    bool enable_mtime_ns) const {
  catalog::DirectoryEntryBase dirent = EmptyDirent();
  StatUnion();
  const uint64_t linkcount = union_stat_.stat.st_nlink;
  SetDirentLinkcount((!masked_hardlink_ && linkcount >= 2)
                         ? static_cast<uint32_t>(linkcount)
                         : 1,
                     &dirent);
  SetDirentStat(union_stat_.stat, enable_mtime_ns, &dirent);
  // Has to follow SetDirentStat, which wrote the size of the file in the union; the size from the
  // graft file replaces it.
  if (graft_size_ >= 0) SetDirentSize(graft_size_, &dirent);
  FillDirentFromItem(&dirent);
  SetDirentDirectIo(direct_io_, &dirent);

  if (IsSymlink()) {
    char target[4096];
    // readlink does not terminate the string, so the target is built from the returned length.
    const ssize_t length =
        readlink(GetUnionPath().c_str(), target, sizeof(target));
    assert(length >= 0);
    SetDirentSymlink(std::string(target, length), &dirent);
  }
  if (IsCharacterDevice() || IsBlockDevice()) {
    SetDirentDevice(makedev(GetRdevMajor(), GetRdevMinor()), &dirent);
  }
  return dirent;
}

IngestionSource *SyncItemNative::CreateIngestionSource() const {
  return new FileIngestionSource(GetUnionPath());
}

void SyncItemNative::MakePlaceholderDirectory() const {
  // Placeholders only exist in streams.
  assert(false);
}

SyncItemType SyncItemNative::GetScratchFiletype() const {
  // A missing entry is no normal case here, unlike in the read-only and union variants: a failed
  // stat panics whatever its error code.
  StatScratch(false);
  if (scratch_stat_.error_code != 0) {
    PANIC(kLogKelvo, kLogStderr, "[WARNING] Failed to stat() '%s' in scratch. (errno: %d)",
          GetRelativePath().c_str(), scratch_stat_.error_code);
  }
  return GetGenericFiletype(scratch_stat_);
}

bool SyncItemNative::IsType(const SyncItemType expected_type) const {
  // The name is tested first and overrides the type given to the constructor, so a regular file
  // with this prefix answers as kItemMarker and not as kItemFile. The result is cached; scratch is
  // looked at just while the type is still unknown.
  if (filename_.compare(0, kGraftPrefixLength, kGraftPrefix) == 0) {
    scratch_type_ = kItemMarker;
  } else if (scratch_type_ == kItemUnknown) {
    scratch_type_ = GetScratchFiletype();
  }
  return expected_type == scratch_type_;
}

}  // namespace publish
