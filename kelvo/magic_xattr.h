/*
 * Keeps one long-lived object per attribute name and lends it to one reader at a time. The
 * manager's GetLocked finds the object by name and returns it locked and bound to a path and
 * entry. The holder then runs the prepare step, which can decline, and reads pages through
 * GetValue. Releasing it, normally through the RAII wrapper, lets the next reader in. Because
 * path, entry, pages and subclass fields all live in the shared object, the lock has to span the
 * whole sequence. Subclasses differ in flavor and in which of the two value steps they override.
 */
#ifndef KELVO_MAGIC_XATTR_H_
#define KELVO_MAGIC_XATTR_H_

// Read-only extended attributes whose values come from the state of the
// client: repository name, revision, hosts, counters, an entry's hash and
// chunks.  Long values are cut into pages that are read one at a time.

#include <pthread.h>
#include <sys/types.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/backoff.h"
#include "kelvo/catalog_counters.h"
#include "kelvo/crypto/hash.h"
#include "kelvo/directory_entry.h"
#include "kelvo/shortstring.h"
#include "kelvo/util/single_copy.h"

class MagicXattrManager;
class MountPoint;

// Returned by GetXattrFlavor, so code that holds only a base pointer can tell the kinds apart
// without knowing the concrete class.
enum MagicXattrFlavor {
  kXattrBase = 0,
  kXattrWithHash,
  kXattrRegular,
  kXattrExternal,
  kXattrSymlink,
  kXattrAuthz,
};

enum MagicXattrMode {
  kXattrMachineMode = 0,
  kXattrHumanMode,
};

// One attribute.  GetLocked of the manager locks it and binds it to a path
// and an entry; the holder prepares the value, reads it and releases it.
class BaseMagicXattr : SingleCopy {
  // Lock and Release are private, so outside these two friends a bare pointer from GetLocked can
  // only be given back by handing it to a wrapper.
  friend class MagicXattrManager;
  friend class MagicXattrRAIIWrapper;

 public:
  // With this limit a text of 100000 characters needs at least three pages: 40000, 40000 and
  // 20000.
  static const unsigned kMaxCharsPerPage = 40000;

  BaseMagicXattr();
  // Classes that derive directly from the base and do not override this, such as FqrnMagicXattr,
  // report kXattrBase.
  virtual MagicXattrFlavor GetXattrFlavor() { return kXattrBase; }
  virtual ~BaseMagicXattr();

  // Writes the flag without taking access_mutex_, so it belongs in the setup phase, before threads
  // share the object.
  void MarkProtected() { is_protected_ = true; }
  // False for a protected attribute and a group that may not read it.
  bool PrepareValueFencedProtected(gid_t gid);
  // False when the attribute has no value for the bound entry.
  virtual bool PrepareValueFenced() { return true; }
  // (has a value, text); page -1 asks for the number of pages.
  std::pair<bool, std::string> GetValue(int32_t requested_page,
                                        const MagicXattrMode mode);

 protected:
  // Fills result_pages_.
  virtual void FinalizeValue() {}

  // The way from an attribute to the client's state leads through mount_point() of this manager.
  // The constructor takes no manager, so the pointer has to be supplied before a value step relies
  // on it.
  MagicXattrManager *xattr_mgr_;
  PathString path_;
  // Only a pointer, so the entry has to stay alive for as long as the attribute is held.
  catalog::DirectoryEntry *dirent_;
  // One string per page. The next reader of the same attribute reuses this vector, so pages must
  // be fetched before Release.
  std::vector<std::string> result_pages_;

 private:
  // The mutex has to come before the binding; otherwise a second reader would replace the path and
  // entry under the current holder.
  void Lock(const PathString &path, catalog::DirectoryEntry *dirent);
  void Release();

  // One mutex per attribute: readers of the same name wait for each other, readers of different
  // names do not.
  pthread_mutex_t access_mutex_;
  bool is_protected_;
};

// Holds one locked attribute and releases it when it goes.
class MagicXattrRAIIWrapper : SingleCopy {
 public:
  MagicXattrRAIIWrapper() : ptr_(NULL) {}
  // Locks the attribute and binds it.
  MagicXattrRAIIWrapper(BaseMagicXattr *ptr, const PathString &path,
                        catalog::DirectoryEntry *dirent);
  // Takes over an attribute that GetLocked already locked.
  explicit MagicXattrRAIIWrapper(BaseMagicXattr *ptr) : ptr_(ptr) {}
  ~MagicXattrRAIIWrapper() {
    // NULL covers three cases: a default-constructed wrapper, an unknown name passed on from
    // GetLocked, and a pointer given away by Move.
    if (ptr_ != NULL) ptr_->Release();
  }
  bool IsNull() const { return ptr_ == NULL; }
  // Does not test for NULL; check IsNull first when the name may be unknown.
  BaseMagicXattr *operator->() const { return ptr_; }
  // Gives the pointer away without releasing it. The attribute stays locked until the caller puts
  // the result into another wrapper, while this one becomes null and its destructor does nothing.
  BaseMagicXattr *Move() {
    BaseMagicXattr *result = ptr_;
    ptr_ = NULL;
    return result;
  }

 private:
  BaseMagicXattr *ptr_;
};

// The four classes from here on only fix the flavor for their subclasses. The override is private,
// yet calls through a BaseMagicXattr pointer reach it, since access is checked against the static
// type.
class WithHashMagicXattr : public BaseMagicXattr {
  virtual MagicXattrFlavor GetXattrFlavor() { return kXattrWithHash; }
};
class RegularMagicXattr : public BaseMagicXattr {
  virtual MagicXattrFlavor GetXattrFlavor() { return kXattrRegular; }
};
class ExternalMagicXattr : public BaseMagicXattr {
  virtual MagicXattrFlavor GetXattrFlavor() { return kXattrExternal; }
};
class SymlinkMagicXattr : public BaseMagicXattr {
  virtual MagicXattrFlavor GetXattrFlavor() { return kXattrSymlink; }
};

// The class declares no lock for its name table, so registration has to be finished before several
// threads look up names.
class MagicXattrManager : SingleCopy {
 public:
  enum EVisibility {
    kVisibilityAlways = 0,
    kVisibilityNever,
    kVisibilityRootOnly,
  };

  MagicXattrManager(MountPoint *mount_point, EVisibility visibility,
                    const std::set<std::string> &protected_xattrs,
                    const std::set<gid_t> &privileged_xattr_gids);
  ~MagicXattrManager();

  // Names for a listing, each followed by a zero byte.
  std::string GetListString(catalog::DirectoryEntry *dirent);
  // Null for an unknown name; otherwise locked and bound.
  BaseMagicXattr *GetLocked(const std::string &name, PathString path,
                            catalog::DirectoryEntry *dirent);
  void Register(const std::string &name, BaseMagicXattr *magic_xattr);
  // Comes after the last Register: the check runs once, here, and cannot cover names added later.
  void Freeze() {
    is_frozen_ = true;
    SanityCheckProtectedXattrs();
  }
  bool IsPrivilegedGid(gid_t gid) const;

  EVisibility visibility() const { return visibility_; }
  const std::set<gid_t> &privileged_xattr_gids() const {
    return privileged_xattr_gids_;
  }
  MountPoint *mount_point() { return mount_point_; }
  bool is_frozen() const { return is_frozen_; }

 private:
  void SanityCheckProtectedXattrs();

  std::map<std::string, BaseMagicXattr *> xattr_list_;
  MountPoint *mount_point_;
  EVisibility visibility_;
  std::set<std::string> protected_xattrs_;
  std::set<gid_t> privileged_xattr_gids_;
  bool is_frozen_;
};

//------------------------------------------------------------------------------
// The attributes

class AuthzMagicXattr : public BaseMagicXattr {
  virtual MagicXattrFlavor GetXattrFlavor() { return kXattrAuthz; }
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
};

// Neither value step takes arguments, so whatever PrepareValueFenced finds for FinalizeValue has
// to travel in fields like these.
class CatalogCountersMagicXattr : public BaseMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  std::string subcatalog_path_;
  shash::Any hash_;
  catalog::Counters counters_;
};

class ChunkListMagicXattr : public RegularMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  // The object outlives a single read, so strings from an earlier reader are still here when the
  // next one starts.
  std::vector<std::string> chunk_list_;
};

class ChunksMagicXattr : public RegularMagicXattr {
 public:
  // A plain integer has no default value of its own, unlike the string, hash and vector fields of
  // other attributes.
  ChunksMagicXattr() : n_chunks_(0) {}

 private:
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  uint64_t n_chunks_;
};

class CompressionMagicXattr : public RegularMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
};

class DirectIoMagicXattr : public RegularMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
};

// Has the regular flavor despite its name; in this header only ExternalURLMagicXattr carries the
// external one.
class ExternalFileMagicXattr : public RegularMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
};

// Without its own PrepareValueFenced the inherited one returns true, so this attribute has a value
// whatever entry is bound. The same holds for the other classes that override only FinalizeValue.
class ExternalHostMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class ExternalTimeoutMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class ExternalURLMagicXattr : public ExternalMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
};

class FqrnMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class HashMagicXattr : public WithHashMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
};

class HitrateMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class HostMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class HostListMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class LHashMagicXattr : public WithHashMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
};

class LogBufferXattr : public BaseMagicXattr {
 public:
  // Nine lines of this length fit into one page (9 * 4096 = 36864); ten make 40960 and exceed
  // 40000.
  static const unsigned kMaxLogLine = 4096;
  LogBufferXattr();

 private:
  virtual void FinalizeValue();
  // Part of the shared object, so its state carries over from one read to the next and is common
  // to all readers.
  BackoffThrottle throttle_;
};

class NCleanup24MagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class NClgMagicXattr : public BaseMagicXattr {
 public:
  NClgMagicXattr() : n_catalogs_(0) {}

 private:
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  int32_t n_catalogs_;
};

class NDirOpenMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class NDownloadMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class NIOErrMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class NOpenMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class ProxyMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class ProxyListMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class ProxyListExternalMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class PubkeysMagicXattr : public BaseMagicXattr {
  // The tests named here can reach pubkeys_ and both private value steps, so a change to those
  // affects them too.
  friend class T_MagicXattr_MultiPageMachineModeXattr_Test;
  friend class T_MagicXattr_MultiPageHumanModeXattr_Test;

 private:
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  std::vector<std::string> pubkeys_;
};

class RawlinkMagicXattr : public SymlinkMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
};

class RepoCountersMagicXattr : public BaseMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  catalog::Counters counters_;
};

class RepoMetainfoMagicXattr : public BaseMagicXattr {
 public:
  // Larger than a page: a text of 65536 characters needs at least two, 40000 and 25536.
  static const uint64_t kMaxMetainfoLength = 65536;

 private:
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  shash::Any metainfo_hash_;
  std::string error_reason_;
};

class RevisionMagicXattr : public BaseMagicXattr {
 public:
  RevisionMagicXattr() : revision_(0) {}

 private:
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  uint64_t revision_;
};

class RootHashMagicXattr : public BaseMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  shash::Any root_hash_;
};

class RxMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class SpeedMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class TagMagicXattr : public BaseMagicXattr {
  virtual bool PrepareValueFenced();
  virtual void FinalizeValue();
  std::string tag_;
};

class TimeoutMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class TimeoutDirectMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class TimestampLastIOErrMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class UsedFdMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

class UsedDirPMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

// The pattern for a simple attribute: derive from the base, fill result_pages_ in FinalizeValue,
// and register the object under its name before Freeze.
class VersionMagicXattr : public BaseMagicXattr {
  virtual void FinalizeValue();
};

#endif  // KELVO_MAGIC_XATTR_H_
