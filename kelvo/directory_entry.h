/*
 * Value types for file-system objects: a base with the stat-like properties, and a derived entry
 * that adds catalog state such as nesting, chunking and hardlink groups. Most base fields have no
 * public setter; the befriended classes fill them directly, and other code reads them through
 * accessors. The file type bits in mode_ steer that reading, since they decide whether size_ is a
 * byte count, a device number or ignored. Comparison yields a bit set, and equality means that
 * this set is empty.
 */
#ifndef KELVO_DIRECTORY_ENTRY_H_
#define KELVO_DIRECTORY_ENTRY_H_

#include <stdint.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cassert>
#include <cstring>
#include <string>
#include <vector>

#include "kelvo/bigvector.h"
#include "kelvo/compression/compression.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/shortstring.h"

namespace catalog {

typedef uint64_t inode_t;

// A negative entry is a marker that carries no file properties of its own; test for it before
// using the other accessors.
enum SpecialDirents {
  kDirentNormal = 0,
  kDirentNegative,
};

// Builders of entries from catalog rows, files and test descriptions write
// the fields directly.
class DirectoryEntryTestFactory;
class SqlDirent;
class SqlLookup;
class SqlDirentWrite;
class SqlDirentTouch;
class Catalog;
class WritableCatalog;
class WritableCatalogManager;
class VirtualCatalog;
}  // namespace catalog
namespace publish {
// The qualified friend declaration below needs this class declared first, hence the short detour
// out of namespace catalog.
class SyncItem;
}
namespace catalog {

// What any part of the system may know about a file-system object.
class DirectoryEntryBase {
  friend class DirectoryEntryTestFactory;
  friend class SqlDirent;
  friend class SqlLookup;
  friend class SqlDirentWrite;
  friend class SqlDirentTouch;
  friend class Catalog;
  friend class WritableCatalog;
  friend class WritableCatalogManager;
  friend class VirtualCatalog;
  friend class publish::SyncItem;

 public:
  static constexpr inode_t kInvalidInode = 0;

  // Bit set of the properties in which two entries differ.
  typedef uint32_t Differences;
  // One bit per property, combined with | and tested with &. A file whose size and mtime both
  // changed yields 0x04 | 0x10 = 0x14. A new flag needs an unused bit.
  static constexpr Differences kDiffNone = 0x00000;
  static constexpr Differences kDiffName = 0x00001;
  static constexpr Differences kDiffLinkcount = 0x00002;
  static constexpr Differences kDiffSize = 0x00004;
  static constexpr Differences kDiffMode = 0x00008;
  static constexpr Differences kDiffMtime = 0x00010;
  static constexpr Differences kDiffSymlink = 0x00020;
  static constexpr Differences kDiffChecksum = 0x00040;
  // This bit, like those for nested catalogs, chunks, external files, bind mountpoints, hidden
  // entries and direct I/O, is set by DirectoryEntry::CompareTo alone; comparing two bases never
  // reports it.
  static constexpr Differences kDiffHardlinkGroup = 0x00080;
  static constexpr Differences kDiffNestedCatalogFlags = 0x00100;
  static constexpr Differences kDiffChunkedFlag = 0x00200;
  static constexpr Differences kDiffXattrFlag = 0x00400;
  static constexpr Differences kDiffExternalFlag = 0x00800;
  static constexpr Differences kDiffBindMountpointFlag = 0x01000;
  static constexpr Differences kDiffHiddenFlag = 0x02000;
  static constexpr Differences kDiffDirectIoFlag = 0x04000;
  static constexpr Differences kDiffUid = 0x08000;
  static constexpr Differences kDiffGid = 0x10000;

  // With mode 0 all the type tests below are false until a builder sets the mode. The nanoseconds
  // start at -1, meaning unknown, and the link count at 1, which meets the rule that set_linkcount
  // asserts.
  DirectoryEntryBase()
      : inode_(kInvalidInode),
        mode_(0),
        uid_(0),
        gid_(0),
        size_(0),
        mtime_(0),
        mtime_ns_(-1),
        linkcount_(1),
        has_xattrs_(false),
        is_external_file_(false),
        is_direct_io_(false),
        compression_algorithm_(zlib::kZlibDefault) {}

  bool IsRegular() const { return S_ISREG(mode_); }
  bool IsLink() const { return S_ISLNK(mode_); }
  bool IsDirectory() const { return S_ISDIR(mode_); }
  bool IsFifo() const { return S_ISFIFO(mode_); }
  bool IsSocket() const { return S_ISSOCK(mode_); }
  bool IsCharDev() const { return S_ISCHR(mode_); }
  bool IsBlockDev() const { return S_ISBLK(mode_); }
  bool IsSpecial() const {
    return IsFifo() || IsSocket() || IsCharDev() || IsBlockDev();
  }
  bool IsExternalFile() const { return is_external_file_; }
  bool IsDirectIo() const { return is_direct_io_; }
  bool HasXattrs() const { return has_xattrs_; }
  // Zero counts as a known value; negative numbers mean that only whole seconds are recorded.
  bool HasMtimeNs() const { return mtime_ns_ >= 0; }

  inode_t inode() const { return inode_; }
  uint32_t linkcount() const { return linkcount_; }
  NameString name() const { return name_; }
  LinkString symlink() const { return symlink_; }
  time_t mtime() const { return mtime_; }
  int32_t mtime_ns() const { return mtime_ns_; }
  unsigned int mode() const { return mode_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  shash::Any checksum() const { return checksum_; }
  // Points into this entry, so it must not outlive it; checksum() returns a copy instead.
  const shash::Any *checksum_ptr() const { return &checksum_; }
  shash::Algorithms hash_algorithm() const { return checksum_.algorithm; }
  zlib::Algorithms compression_algorithm() const {
    return compression_algorithm_;
  }
  // Link targets count their length, devices hold their number in size_.
  uint64_t size() const {
    // The stored size_ is ignored for links: a target "../lib" gives 6 whatever the field holds.
    if (IsLink()) return symlink().GetLength();
    // Without this check the device number would show up as a file length.
    if (IsBlockDev() || IsCharDev()) return 0;
    return size_;
  }
  dev_t rdev() const {
    // The inverse of size(): size_ is read as a device number here. Other file types get the
    // constant 1, which also ends up in st_rdev.
    if (IsBlockDev() || IsCharDev()) return static_cast<dev_t>(size_);
    return 1;
  }

  void set_inode(const inode_t inode) { inode_ = inode; }
  void set_linkcount(const uint32_t linkcount) {
    // Zero is refused, but only in builds with assertions enabled; the befriended classes can
    // bypass the check by writing the field.
    assert(linkcount > 0);
    linkcount_ = linkcount;
  }
  void set_symlink(const LinkString &symlink) { symlink_ = symlink; }
  void set_has_xattrs(const bool has_xattrs) { has_xattrs_ = has_xattrs; }

  // Parent, "/", name; the parent is taken as it is.
  std::string GetFullPath(const std::string &parent_directory) const;
  struct stat GetStatStructure() const;

  // Ignores the inode and the compression algorithm, so entries that differ only there are equal.
  // Not virtual: called through a base reference, it leaves out the catalog flags even if both
  // objects are full entries.
  Differences CompareTo(const DirectoryEntryBase &other) const;
  bool operator==(const DirectoryEntryBase &other) const {
    return CompareTo(other) == kDiffNone;
  }
  bool operator!=(const DirectoryEntryBase &other) const {
    return !(*this == other);
  }

 protected:
  inode_t inode_;
  NameString name_;
  unsigned int mode_;
  uid_t uid_;
  gid_t gid_;
  // Interpret it only together with mode_; size() and rdev() do so.
  uint64_t size_;
  time_t mtime_;
  int32_t mtime_ns_;
  LinkString symlink_;
  uint32_t linkcount_;
  bool has_xattrs_;
  shash::Any checksum_;
  bool is_external_file_;
  bool is_direct_io_;
  zlib::Algorithms compression_algorithm_;
};

// The base plus what only a catalog knows about an entry.
class DirectoryEntry : public DirectoryEntryBase {
  // Friendship is not inherited, so the list is repeated for the private fields here.
  // publish::SyncItem is not on it and can write the base fields only.
  friend class DirectoryEntryTestFactory;
  friend class SqlDirent;
  friend class SqlLookup;
  friend class SqlDirentWrite;
  friend class SqlDirentTouch;
  friend class Catalog;
  friend class WritableCatalog;
  friend class WritableCatalogManager;
  friend class VirtualCatalog;

 public:
  DirectoryEntry()
      : hardlink_group_(0),
        is_nested_catalog_root_(false),
        is_nested_catalog_mountpoint_(false),
        is_bind_mountpoint_(false),
        is_chunked_file_(false),
        is_hidden_(false),
        is_negative_(false) {}

  // Lifts a plain entry into a catalog entry: the properties are copied and the catalog state
  // starts at its defaults, to be filled in with the setters. Explicit, so that this loss of
  // information about nesting or chunks cannot happen by silent conversion.
  explicit DirectoryEntry(const DirectoryEntryBase &base)
      : DirectoryEntryBase(base),
        hardlink_group_(0),
        is_nested_catalog_root_(false),
        is_nested_catalog_mountpoint_(false),
        is_bind_mountpoint_(false),
        is_chunked_file_(false),
        is_hidden_(false),
        is_negative_(false) {}

  // The base part stays at its defaults, so a negative entry has mode 0 and is neither file nor
  // directory.
  explicit DirectoryEntry(const SpecialDirents special)
      : hardlink_group_(0),
        is_nested_catalog_root_(false),
        is_nested_catalog_mountpoint_(false),
        is_bind_mountpoint_(false),
        is_chunked_file_(false),
        is_hidden_(false),
        is_negative_(special == kDirentNegative) {}

  SpecialDirents GetSpecial() const {
    return is_negative_ ? kDirentNegative : kDirentNormal;
  }
  bool IsNegative() const { return is_negative_; }
  bool IsNestedCatalogRoot() const { return is_nested_catalog_root_; }
  bool IsNestedCatalogMountpoint() const {
    return is_nested_catalog_mountpoint_;
  }
  bool IsBindMountpoint() const { return is_bind_mountpoint_; }
  bool IsChunkedFile() const { return is_chunked_file_; }
  bool IsHidden() const { return is_hidden_; }
  uint32_t hardlink_group() const { return hardlink_group_; }

  void set_hardlink_group(const uint32_t group) { hardlink_group_ = group; }
  void set_is_nested_catalog_mountpoint(const bool val) {
    is_nested_catalog_mountpoint_ = val;
  }
  void set_is_nested_catalog_root(const bool val) {
    is_nested_catalog_root_ = val;
  }
  void set_is_bind_mountpoint(const bool val) { is_bind_mountpoint_ = val; }
  void set_is_chunked_file(const bool val) { is_chunked_file_ = val; }
  void set_is_hidden(const bool val) { is_hidden_ = val; }

  // Hides the base version, so two full entries are compared with their catalog flags, and the
  // operators below follow suit.
  Differences CompareTo(const DirectoryEntry &other) const;
  bool operator==(const DirectoryEntry &other) const {
    return CompareTo(other) == kDiffNone;
  }
  bool operator!=(const DirectoryEntry &other) const {
    return !(*this == other);
  }

 private:
  uint32_t hardlink_group_;
  bool is_nested_catalog_root_;
  bool is_nested_catalog_mountpoint_;
  bool is_bind_mountpoint_;
  bool is_chunked_file_;
  bool is_hidden_;
  // Has no setter: the constructor argument decides it.
  bool is_negative_;
};

// Name and stat record, for listings that need nothing else.
struct StatEntry {
  NameString name;
  struct stat info;

  // Zeroes the record, as struct stat has no constructor that would initialise it.
  StatEntry() { memset(&info, 0, sizeof(info)); }
  StatEntry(const NameString &n, const struct stat &i) : name(n), info(i) {}
};

typedef std::vector<DirectoryEntry> DirectoryEntryList;
// Stores bases by value: a DirectoryEntry put in here is cut down to its base part and loses its
// catalog flags.
typedef std::vector<DirectoryEntryBase> DirectoryEntryBaseList;
typedef BigVector<StatEntry> StatEntryList;

}  // namespace catalog

#endif  // KELVO_DIRECTORY_ENTRY_H_
