/*
 * Bookkeeping that ties inodes to paths, directory entries and open file content. InodeTracker
 * combines a reference count per inode, a map from inode to path hash and a PathMap, whose
 * PathStore keeps a path as a name plus the hash of its parent. DentryTracker queues names with an
 * expiry time, which a background thread can prune. PageCacheTracker decides on open whether
 * cached pages may be kept, and StatStore holds the stat data of its open files. Each tracker has
 * its own mutex; a copy takes over the content but gets a new mutex.
 */
#include "kelvo/glue_buffer.h"

#include <errno.h>
#include <inttypes.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "kelvo/util/exception.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/mutex.h"
#include "kelvo/util/platform_linux.h"
#include "kelvo/util/posix_pipe.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace glue {

namespace {

// Initial capacity 21 of every table.
const uint32_t kExpectedTableSize = 16;

shash::Md5 EmptyMd5Key() { return shash::Md5(shash::AsciiPtr("!")); }

shash::Md5 Md5OfPath(const PathString &path) {
  return shash::Md5(path.GetChars(), path.GetLength());
}

// Splits at the last "/". A path without one counts as a name below the
// root, so that walking up always ends at the root.
void SplitPathString(const PathString &path, PathString *parent,
                     NameString *name) {
  // For "/a/b" the loop stops at pos 3: the parent is the first two characters, "/a", and the name
  // is "b". "/a" gives an empty parent, which is the root.
  const char *chars = path.GetChars();
  const unsigned length = path.GetLength();
  unsigned pos = length;
  while (pos > 0 && chars[pos - 1] != '/') --pos;
  if (pos == 0) {
    parent->Assign("", 0);
    name->Assign(chars, length);
    return;
  }
  parent->Assign(chars, pos - 1);
  name->Assign(chars + pos, length - pos);
}

pthread_mutex_t *NewMutex() {
  pthread_mutex_t *lock =
      static_cast<pthread_mutex_t *>(smalloc(sizeof(pthread_mutex_t)));
  int retval = pthread_mutex_init(lock, NULL);
  assert(retval == 0);
  (void)retval;
  return lock;
}

void DeleteMutex(pthread_mutex_t *lock) {
  pthread_mutex_destroy(lock);
  free(lock);
}

}  // anonymous namespace

const unsigned InodeTracker::kVersion;
const unsigned DentryTracker::kVersion;
// std::max() in DentryTracker::CopyFrom() binds this constant to a reference, which before C++17
// requires a definition outside the class.
const size_t DentryTracker::kInitialQueueSize;
const unsigned PageCacheTracker::kVersion;
const int PageCacheTracker::kBitDirectIo;


//------------------------------------------------------------------------------


StringRef StringRef::Place(const uint16_t length, const char *str,
                           void *addr) {
  StringRef result;
  char *dst = static_cast<char *>(addr);
  // The length precedes the characters as two bytes and there is no terminator, so "abc" takes 5
  // bytes. memcpy() is used because addr can be odd, where a direct uint16_t store would be
  // misaligned.
  memcpy(dst, &length, sizeof(length));
  if (length > 0) memcpy(dst + sizeof(length), str, length);
  result.length_ = dst;
  return result;
}


StringHeap::StringHeap() : bins_(16) { Init(kMinBinSize); }

StringHeap::StringHeap(const uint64_t minimum_size) : bins_(16) {
  Init(minimum_size);
}

void StringHeap::Init(const uint64_t minimum_size) {
  size_ = 0;
  used_ = 0;
  bin_size_ = 0;
  bin_used_ = 0;
  uint64_t bin_size = kMinBinSize;
  while (bin_size < minimum_size) bin_size *= 2;
  AddBin(bin_size);
}

StringHeap::~StringHeap() {
  for (size_t i = 0; i < bins_.size(); ++i) smunmap(bins_.At(i));
}

void StringHeap::AddBin(const uint64_t size) {
  void *bin = smmap(size);
  bins_.PushBack(bin);
  bin_size_ = size;
  bin_used_ = 0;
}

// Appends to the last bin and opens one twice as large if the string does not fit. Stored strings
// are not moved, so a StringRef stays usable as long as the heap lives.
StringRef StringHeap::AddString(const uint16_t length, const char *str) {
  const uint64_t needed = static_cast<uint64_t>(length) + sizeof(uint16_t);
  if (bin_size_ - bin_used_ < needed) {
    // The unused tail is given up and counts in size_ but not in used_. With 4 bytes left, a
    // 5-character name needs 7: size_ grows by 4 and then 7, used_ by 7 only.
    size_ += bin_size_ - bin_used_;
    AddBin(2 * bin_size_);
  }
  char *addr = static_cast<char *>(bins_.At(bins_.size() - 1)) + bin_used_;
  StringRef result = StringRef::Place(length, str, addr);
  size_ += needed;
  used_ += needed;
  bin_used_ += needed;
  return result;
}

// Only the accounting changes; the bytes are not reused. Copying the PathStore gets rid of them,
// since just the live names go into the new heap.
void StringHeap::RemoveString(const StringRef str_ref) {
  const uint64_t bytes =
      static_cast<uint64_t>(str_ref.length()) + sizeof(uint16_t);
  assert(used_ >= bytes);
  used_ -= bytes;
}

double StringHeap::GetUsage() const {
  if (size_ == 0) return 1.0;
  return static_cast<double>(used_) / static_cast<double>(size_);
}

// Each bin is twice as large as the one before, so the sizes follow from the last one: bins of B,
// 2B and 4B are added up as 4B, 2B and B.
uint64_t StringHeap::GetSizeAlloc() const {
  uint64_t result = 0;
  uint64_t bin_size = bin_size_;
  for (size_t i = 0; i < bins_.size(); ++i) {
    result += bin_size;
    bin_size /= 2;
  }
  return result;
}


//------------------------------------------------------------------------------


PathStore::PathStore() : string_heap_(new StringHeap()) {
  map_.Init(kExpectedTableSize, EmptyMd5Key(), hasher_md5);
}

PathStore::~PathStore() { delete string_heap_; }

PathStore::PathStore(const PathStore &other) : string_heap_(NULL) {
  map_.Init(kExpectedTableSize, EmptyMd5Key(), hasher_md5);
  CopyFrom(other);
}

PathStore &PathStore::operator=(const PathStore &other) {
  if (&other == this) return *this;
  CopyFrom(other);
  return *this;
}

// Must not be called with the object itself, because clearing map_ would destroy the source;
// operator= checks for that.
void PathStore::CopyFrom(const PathStore &other) {
  map_.Clear();
  map_.CopyFrom(other.map_);

  // The names still point into the other heap; a compact copy of them
  // goes into a new one.
  StringHeap *new_heap = new StringHeap(other.string_heap_->used());
  shash::Md5 *keys = map_.keys();
  PathInfo *values = map_.values();
  const shash::Md5 empty = map_.empty_key();
  for (uint32_t i = 0; i < map_.capacity(); ++i) {
    if (keys[i] == empty) continue;
    values[i].name =
        new_heap->AddString(values[i].name.length(), values[i].name.data());
  }
  delete string_heap_;
  string_heap_ = new_heap;
}

// Each entry below the root holds one reference on its parent, while a repeated Insert() raises
// only the count of the entry itself. In an empty store, "/a/b" creates entries for "/a/b", "/a"
// and the root; "/a/c" then adds its own entry and one reference on "/a", and the root stays as it
// was.
void PathStore::Insert(const shash::Md5 &md5path, const PathString &path) {
  PathInfo info;
  if (map_.Lookup(md5path, &info)) {
    info.refcnt++;
    map_.Insert(md5path, info);
    return;
  }

  PathInfo new_entry;
  // The root ends the recursion. Its parent stays null, which is how AppendPath() and Erase()
  // recognise it.
  if (path.IsEmpty()) {
    new_entry.name = string_heap_->AddString(0, "");
  } else {
    PathString parent_path;
    NameString name;
    SplitPathString(path, &parent_path, &name);
    new_entry.parent = Md5OfPath(parent_path);
    Insert(new_entry.parent, parent_path);
    // Kernel names are at most 255 bytes; the length field holds 16 bits.
    assert(name.GetLength() <= 0xFFFF);
    new_entry.name = string_heap_->AddString(
        static_cast<uint16_t>(name.GetLength()), name.GetChars());
  }
  map_.Insert(md5path, new_entry);
}

bool PathStore::Lookup(const shash::Md5 &md5path, PathString *path) {
  if (!map_.Contains(md5path)) return false;
  path->Clear();
  AppendPath(md5path, path);
  return true;
}

// Rebuilds the path from the root down.
void PathStore::AppendPath(const shash::Md5 &md5path, PathString *path) {
  PathInfo info;
  bool retval = map_.Lookup(md5path, &info);
  assert(retval);
  (void)retval;
  // The root contributes nothing, so it yields an empty path, and "/a/b" is put together as "/a"
  // and then "/b".
  if (info.parent.IsNull()) return;
  AppendPath(info.parent, path);
  path->Append("/", 1);
  path->Append(info.name.data(), info.name.length());
}

// Undoes one Insert(). With the last reference the entry goes, and so does its reference on the
// parent, which can remove a chain of directories that nothing else uses. An unknown hash is
// ignored.
void PathStore::Erase(const shash::Md5 &md5path) {
  PathInfo info;
  if (!map_.Lookup(md5path, &info)) return;
  assert(info.refcnt > 0);
  info.refcnt--;
  if (info.refcnt > 0) {
    map_.Insert(md5path, info);
    return;
  }
  string_heap_->RemoveString(info.name);
  map_.Erase(md5path);
  if (!info.parent.IsNull()) Erase(info.parent);
}

void PathStore::Clear() {
  map_.Clear();
  delete string_heap_;
  string_heap_ = new StringHeap();
}

// The cursor is a slot index, so the map must not change during an iteration: inserts and erasures
// can move entries. The order is that of the table, and a child can come before its parent.
bool PathStore::Next(Cursor *cursor, shash::Md5 *parent, StringRef *name) {
  const shash::Md5 empty = map_.empty_key();
  shash::Md5 *keys = map_.keys();
  const uint32_t capacity = map_.capacity();
  while (cursor->idx < capacity && keys[cursor->idx] == empty) cursor->idx++;
  if (cursor->idx >= capacity) return false;
  const PathInfo &info = map_.values()[cursor->idx];
  *parent = info.parent;
  *name = info.name;
  cursor->idx++;
  return true;
}


//------------------------------------------------------------------------------


PathMap::PathMap() {
  map_.Init(kExpectedTableSize, EmptyMd5Key(), hasher_md5);
}

// An unknown path yields 0, so 0 cannot serve as a real inode.
uint64_t PathMap::LookupInodeByPath(const PathString &path) {
  uint64_t inode = 0;
  map_.Lookup(Md5OfPath(path), &inode);
  return inode;
}

uint64_t PathMap::LookupInodeByMd5Path(const shash::Md5 &md5path) {
  uint64_t inode = 0;
  map_.Lookup(md5path, &inode);
  return inode;
}

// A known path keeps its inode; Replace() is there to change it. path_store_ gets one reference
// per entry of map_, which matches the single release in Erase().
shash::Md5 PathMap::Insert(const PathString &path, const uint64_t inode) {
  const shash::Md5 md5path = Md5OfPath(path);
  if (!map_.Contains(md5path)) {
    path_store_.Insert(md5path, path);
    map_.Insert(md5path, inode);
  }
  return md5path;
}

void PathMap::Erase(const shash::Md5 &md5path) {
  if (!map_.Contains(md5path)) return;
  path_store_.Erase(md5path);
  map_.Erase(md5path);
}

void PathMap::Replace(const shash::Md5 &md5path, const uint64_t new_inode) {
  if (map_.Contains(md5path)) map_.Insert(md5path, new_inode);
}

void PathMap::Clear() {
  map_.Clear();
  path_store_.Clear();
}

void PathMap::CopyFrom(const PathMap &other) {
  map_.Clear();
  map_.CopyFrom(other.map_);
  path_store_ = other.path_store_;
}


InodeExMap::InodeExMap() {
  map_.Init(kExpectedTableSize, InodeEx(), hasher_inode_ex);
}

void InodeExMap::CopyFrom(const InodeExMap &other) {
  map_.Clear();
  map_.CopyFrom(other.map_);
}


// Inode 0 is the key of the free slots and cannot be counted.
InodeReferences::InodeReferences() {
  map_.Init(kExpectedTableSize, 0, hasher_inode);
}

// Returns true if the inode had no references before. A stored count of 0, which a call with by =
// 0 can leave, is treated like a missing entry.
bool InodeReferences::Get(const uint64_t inode, const uint32_t by) {
  uint32_t refcounter = 0;
  const bool found = map_.Lookup(inode, &refcounter);
  const bool new_inode = !found || (refcounter == 0);
  map_.Insert(inode, refcounter + by);
  return new_inode;
}

// Returns true once the count is used up and the entry erased. From 3, a release of 2 leaves 1 and
// returns false; a further release of 1 returns true.
bool InodeReferences::Put(const uint64_t inode, const uint32_t by) {
  uint32_t refcounter = 0;
  if (!map_.Lookup(inode, &refcounter)) {
    LogKelvo(kLogGlueBuffer, kLogDebug,
             "release of untracked inode %" PRIu64, inode);
    return false;
  }
  if (refcounter > by) {
    map_.Insert(inode, refcounter - by);
    return false;
  }
  map_.Erase(inode);
  return true;
}

// Adds the old count to what new_inode already has, so 2 and 3 become 5. The old entry is erased
// before new_inode is looked up; this way replacing an inode by itself keeps the count instead of
// doubling it.
void InodeReferences::Replace(const uint64_t old_inode,
                              const uint64_t new_inode) {
  uint32_t refcounter = 0;
  if (!map_.Lookup(old_inode, &refcounter)) return;
  map_.Erase(old_inode);
  uint32_t existing = 0;
  map_.Lookup(new_inode, &existing);
  map_.Insert(new_inode, existing + refcounter);
}

bool InodeReferences::Next(Cursor *cursor, uint64_t *inode) {
  const uint64_t empty = map_.empty_key();
  uint64_t *keys = map_.keys();
  const uint32_t capacity = map_.capacity();
  while (cursor->idx < capacity && keys[cursor->idx] == empty) cursor->idx++;
  if (cursor->idx >= capacity) return false;
  *inode = keys[cursor->idx];
  cursor->idx++;
  return true;
}

void InodeReferences::CopyFrom(const InodeReferences &other) {
  map_.Clear();
  map_.CopyFrom(other.map_);
}


//------------------------------------------------------------------------------


std::string InodeTracker::Statistics::Print() const {
  return "inserts: " + StringifyInt(num_inserts) +
         "  removes: " + StringifyInt(num_removes) +
         "  references: " + StringifyInt(num_references) +
         "  hits(inode): " + StringifyInt(num_hits_inode) +
         "  hits(path): " + StringifyInt(num_hits_path) +
         "  misses(path): " + StringifyInt(num_misses_path);
}

InodeTracker::InodeTracker() : version_(kVersion) { InitLock(); }

InodeTracker::InodeTracker(const InodeTracker &other) : version_(kVersion) {
  InitLock();
  CopyFrom(other);
}

InodeTracker &InodeTracker::operator=(const InodeTracker &other) {
  if (&other == this) return *this;
  Lock();
  CopyFrom(other);
  Unlock();
  return *this;
}

InodeTracker::~InodeTracker() { DeleteMutex(lock_); }

void InodeTracker::InitLock() { lock_ = NewMutex(); }

void InodeTracker::CopyFrom(const InodeTracker &other) {
  assert(other.version_ == kVersion);
  version_ = kVersion;
  path_map_.CopyFrom(other.path_map_);
  inode_ex_map_.CopyFrom(other.inode_ex_map_);
  inode_references_.CopyFrom(other.inode_references_);
  statistics_ = other.statistics_;
}

void InodeTracker::Lock() const {
  int retval = pthread_mutex_lock(lock_);
  assert(retval == 0);
  (void)retval;
}

void InodeTracker::Unlock() const {
  int retval = pthread_mutex_unlock(lock_);
  assert(retval == 0);
  (void)retval;
}

// Count, path and inode entry change under one lock, so that a lookup does not meet a
// half-registered inode. If the path already belongs to another inode, path_map_ keeps that one,
// while inode_ex_map_ still leads from the new inode to the path.
void InodeTracker::VfsGetBy(const InodeEx inode_ex, const uint32_t by,
                            const PathString &path) {
  const uint64_t inode = inode_ex.GetInode();
  Lock();
  const bool is_new_inode = inode_references_.Get(inode, by);
  const shash::Md5 md5path = path_map_.Insert(path, inode);
  inode_ex_map_.Insert(inode_ex, md5path);
  Unlock();

  atomic_xadd64(&statistics_.num_references, by);
  if (is_new_inode) atomic_inc64(&statistics_.num_inserts);
}

// Takes no lock, so the tracker's lock must already be held. Returns true if the last reference
// went and the inode was removed.
bool InodeTracker::VfsPutRaii::VfsPut(const uint64_t inode,
                                      const uint32_t by) {
  const bool removed = tracker_->inode_references_.Put(inode, by);
  if (!removed) return false;

  InodeEx inode_ex(inode, InodeEx::kUnknownType);
  shash::Md5 md5path;
  if (tracker_->inode_ex_map_.LookupMd5Path(&inode_ex, &md5path)) {
    tracker_->inode_ex_map_.Erase(inode);
    // The path may meanwhile belong to another inode (replaced inodes);
    // then that inode keeps it.
    if (tracker_->path_map_.LookupInodeByMd5Path(md5path) == inode)
      tracker_->path_map_.Erase(md5path);
  }
  atomic_inc64(&tracker_->statistics_.num_removes);
  return true;
}

bool InodeTracker::FindPath(InodeEx *inode_ex, PathString *path) {
  Lock();
  shash::Md5 md5path;
  bool found = inode_ex_map_.LookupMd5Path(inode_ex, &md5path);
  if (found) {
    found = path_map_.LookupPath(md5path, path);
    assert(found);
  }
  Unlock();

  if (found)
    atomic_inc64(&statistics_.num_hits_path);
  else
    atomic_inc64(&statistics_.num_misses_path);
  return found;
}

// Returns 0 for an untracked path; unlike in FindPath(), such a miss is not counted.
uint64_t InodeTracker::FindInode(const PathString &path) {
  Lock();
  const uint64_t inode = path_map_.LookupInodeByPath(path);
  Unlock();
  if (inode != 0) atomic_inc64(&statistics_.num_hits_inode);
  return inode;
}

// Resolves the inode and its parent under one lock, so that both answers belong to the same state.
// *parent_ino is 0 for the root, and also if the parent directory is known only as part of a path
// and has no inode in path_map_.
bool InodeTracker::FindDentry(uint64_t ino, uint64_t *parent_ino,
                              NameString *name) {
  PathString path;
  PathString parent_path;
  InodeEx inode_ex(ino, InodeEx::kUnknownType);
  shash::Md5 md5path;

  Lock();
  bool found = inode_ex_map_.LookupMd5Path(&inode_ex, &md5path);
  if (found) {
    found = path_map_.LookupPath(md5path, &path);
    assert(found);
    if (path.IsEmpty()) {
      // The root has no parent
      name->Clear();
      *parent_ino = 0;
    } else {
      SplitPathString(path, &parent_path, name);
      *parent_ino = path_map_.LookupInodeByPath(parent_path);
    }
  }
  Unlock();
  return found;
}

// Moves path, count and inode entry to new_inode in one step; an untracked old_inode changes
// nothing. The path keeps its hash, so the paths below it still find their parent.
void InodeTracker::ReplaceInode(uint64_t old_inode,
                                const InodeEx &new_inode) {
  InodeEx old_inode_ex(old_inode, InodeEx::kUnknownType);
  shash::Md5 md5path;
  Lock();
  if (inode_ex_map_.LookupMd5Path(&old_inode_ex, &md5path)) {
    inode_ex_map_.Erase(old_inode);
    path_map_.Replace(md5path, new_inode.GetInode());
    inode_references_.Replace(old_inode, new_inode.GetInode());
    inode_ex_map_.Insert(new_inode, md5path);
  }
  Unlock();
}

// Goes through the path store, which also holds parent directories that were not inserted
// themselves. *inode_parent is 0 if the parent has no known inode. Takes no lock, so the tracker
// must stay unchanged until the enumeration is over.
bool InodeTracker::NextEntry(Cursor *cursor, uint64_t *inode_parent,
                             NameString *name) {
  shash::Md5 parent_md5;
  StringRef name_ref;
  if (!path_map_.path_store()->Next(&cursor->csr_paths, &parent_md5,
                                    &name_ref)) {
    return false;
  }
  if (parent_md5.IsNull())
    *inode_parent = 0;
  else
    *inode_parent = path_map_.LookupInodeByMd5Path(parent_md5);
  name->Assign(name_ref.data(), name_ref.length());
  return true;
}


//------------------------------------------------------------------------------


std::string DentryTracker::Statistics::Print() const {
  return "inserts: " + StringifyInt(num_insert) +
         "  removes: " + StringifyInt(num_remove) +
         "  prunes: " + StringifyInt(num_prune);
}

DentryTracker::DentryTracker()
    : version_(kVersion),
      is_active_(true),
      entries_(new BigQueue<Entry>(kInitialQueueSize)),
      cleaning_interval_ms_(-1) {
  pipe_terminate_[0] = pipe_terminate_[1] = -1;
  InitLock();
}

// A copy gets no cleaner of its own.
DentryTracker::DentryTracker(const DentryTracker &other)
    : version_(kVersion),
      is_active_(true),
      entries_(new BigQueue<Entry>(kInitialQueueSize)),
      cleaning_interval_ms_(-1) {
  pipe_terminate_[0] = pipe_terminate_[1] = -1;
  InitLock();
  CopyFrom(other);
}

DentryTracker &DentryTracker::operator=(const DentryTracker &other) {
  if (&other == this) return *this;
  MutexLockGuard guard(*lock_);
  CopyFrom(other);
  return *this;
}

DentryTracker::~DentryTracker() {
  if (pipe_terminate_[1] >= 0) {
    char c = 'T';
    // This byte ends MainCleaner(). The join must come before the pipe, the mutex and the queue
    // are released, since the thread uses all three. Without a cleaner the pipe ends are still -1.
    WritePipe(pipe_terminate_[1], &c, 1);
    pthread_join(thread_cleaner_, NULL);
    ClosePipe(pipe_terminate_);
  }
  DeleteMutex(lock_);
  delete entries_;
}

void DentryTracker::InitLock() { lock_ = NewMutex(); }

void DentryTracker::CopyFrom(const DentryTracker &other) {
  assert(other.version_ == kVersion);
  version_ = kVersion;
  statistics_ = other.statistics_;
  is_active_ = other.is_active_;
  if (&other == this) return;

  delete entries_;
  entries_ = new BigQueue<Entry>(
      std::max(kInitialQueueSize, other.entries_->size()));
  Entry *head = NULL;
  other.entries_->Peek(&head);
  for (size_t i = 0; i < other.entries_->size(); ++i)
    entries_->PushBack(head[i]);
}

// Entries queue up in call order, which is also the order of expiry as long as the timeout stays
// the same. With a timeout of 0 there is nothing to track.
void DentryTracker::Add(const uint64_t inode_parent, const char *name,
                        uint64_t timeout_s) {
  if (!is_active_) return;
  if (timeout_s == 0) return;

  const uint64_t now = platform_monotonic_time();
  MutexLockGuard guard(*lock_);
  entries_->PushBack(Entry(now + timeout_s, inode_parent, name));
  statistics_.num_insert++;
  DoPrune(now);
}

// Expects the lock to be held. Stops at the first entry that has not expired, so a shorter-lived
// one behind it has to wait. An entry added at 100 for 60 seconds expires at 160: a prune at 160
// keeps it, one at 161 removes it.
void DentryTracker::DoPrune(uint64_t now) {
  Entry *head = NULL;
  while (entries_->Peek(&head)) {
    if (head->expiry >= now) break;
    entries_->PopFront();
    statistics_.num_remove++;
  }
  statistics_.num_prune++;
}

void DentryTracker::Prune() {
  MutexLockGuard guard(*lock_);
  DoPrune(platform_monotonic_time());
}

// Hands the entries to a new tracker owned by the caller and goes on with an empty queue. Copying
// with the lock held works because the copy constructor does not lock its source. The copy is made
// before num_remove rises, so only this object counts the entries as removed.
DentryTracker *DentryTracker::Move() {
  MutexLockGuard guard(*lock_);
  DentryTracker *result = new DentryTracker(*this);
  statistics_.num_remove += entries_->size();
  delete entries_;
  entries_ = new BigQueue<Entry>(kInitialQueueSize);
  return result;
}

// Returns with the lock held, so EndEnumerate() must follow even if the loop ends early. Until
// then the enumerating thread must not call Add() or Prune(), which take the same lock. For an
// empty queue head stays NULL, which NextEntry() treats as the end.
DentryTracker::Cursor DentryTracker::BeginEnumerate() {
  int retval = pthread_mutex_lock(lock_);
  assert(retval == 0);
  (void)retval;
  Entry *head = NULL;
  entries_->Peek(&head);
  return Cursor(head);
}

bool DentryTracker::NextEntry(Cursor *cursor, uint64_t *inode_parent,
                              NameString *name) {
  if (cursor->head == NULL) return false;
  if (cursor->pos >= entries_->size()) return false;
  const Entry &entry = cursor->head[cursor->pos];
  *inode_parent = entry.inode_parent;
  *name = entry.name;
  cursor->pos++;
  return true;
}

void DentryTracker::EndEnumerate(Cursor * /* cursor */) {
  int retval = pthread_mutex_unlock(lock_);
  assert(retval == 0);
  (void)retval;
}

DentryTracker::Statistics DentryTracker::GetStatistics() {
  MutexLockGuard guard(*lock_);
  return statistics_;
}

// Can be used once per tracker. An interval of 0 becomes a timeout of -1, with which poll() waits
// for the termination byte alone. Interval and pipe are set before the thread starts because it
// reads both.
void DentryTracker::SpawnCleaner(unsigned interval_s) {
  assert(pipe_terminate_[0] == -1);
  cleaning_interval_ms_ =
      (interval_s == 0) ? -1 : static_cast<int>(interval_s * 1000);
  MakePipe(pipe_terminate_);
  int retval = pthread_create(&thread_cleaner_, NULL, MainCleaner, this);
  assert(retval == 0);
  (void)retval;
}

void *DentryTracker::MainCleaner(void *data) {
  DentryTracker *tracker = static_cast<DentryTracker *>(data);
  const int interval_ms = tracker->cleaning_interval_ms_;
  int timeout_ms = interval_ms;
  uint64_t deadline = platform_monotonic_time() + timeout_ms / 1000;

  struct pollfd watch_term;
  watch_term.fd = tracker->pipe_terminate_[0];
  watch_term.events = POLLIN | POLLPRI;
  while (true) {
    watch_term.revents = 0;
    const int retval = poll(&watch_term, 1, timeout_ms);
    if (retval < 0) {
      if (errno == EINTR) {
        // After a signal only the rest of the interval is waited for: with a deadline of 160 and a
        // signal at 130, that is 30 * 1000 ms. Starting over each time would let frequent signals
        // put off pruning. A timeout of -1 stays unlimited.
        if (timeout_ms >= 0) {
          const uint64_t now = platform_monotonic_time();
          timeout_ms = (now > deadline)
                           ? 0
                           : static_cast<int>((deadline - now) * 1000);
        }
        continue;
      }
      abort();
    }

    if (retval == 0) {
      tracker->Prune();
      timeout_ms = interval_ms;
      deadline = platform_monotonic_time() + timeout_ms / 1000;
      continue;
    }

    char c = 0;
    ReadPipe(tracker->pipe_terminate_[0], &c, 1);
    assert(c == 'T');
    break;
  }
  return NULL;
}


//------------------------------------------------------------------------------


int32_t StatStore::Add(const struct stat &info) {
  assert(store_.size() < (1LU << 31));
  const int32_t index = static_cast<int32_t>(store_.size());
  store_.PushBack(info);
  return index;
}

// Keeps the store dense by moving the last element into the gap and returns its inode, so that the
// caller can correct the index. With inodes 10, 20 and 30, Erase(0) puts 30 into slot 0 and
// returns 30; Erase(2) drops 30 itself and returns 30 as well.
uint64_t StatStore::Erase(int32_t index) {
  assert(index >= 0 && static_cast<size_t>(index) < store_.size());
  const struct stat info_back = store_.At(store_.size() - 1);
  store_.Replace(index, info_back);
  store_.SetSize(store_.size() - 1);
  store_.ShrinkIfOversized();
  return info_back.st_ino;
}


//------------------------------------------------------------------------------


PageCacheTracker::EvictRaii::EvictRaii(PageCacheTracker *t) : tracker_(t) {
  int retval = pthread_mutex_lock(tracker_->lock_);
  assert(retval == 0);
  (void)retval;
}

PageCacheTracker::EvictRaii::~EvictRaii() {
  int retval = pthread_mutex_unlock(tracker_->lock_);
  assert(retval == 0);
  (void)retval;
}

// The object already holds the lock. Must come after the last Close() of the inode, which asserts
// that the entry still exists.
void PageCacheTracker::EvictRaii::Evict(uint64_t inode) {
  if (!tracker_->is_active_) return;
  if (tracker_->map_.Erase(inode)) tracker_->statistics_.n_remove++;
}

PageCacheTracker::PageCacheTracker() : version_(kVersion), is_active_(true) {
  map_.Init(kExpectedTableSize, 0, hasher_inode);
  InitLock();
}

PageCacheTracker::PageCacheTracker(const PageCacheTracker &other)
    : version_(kVersion), is_active_(true) {
  map_.Init(kExpectedTableSize, 0, hasher_inode);
  InitLock();
  CopyFrom(other);
}

PageCacheTracker &PageCacheTracker::operator=(const PageCacheTracker &other) {
  if (&other == this) return *this;
  MutexLockGuard guard(*lock_);
  CopyFrom(other);
  return *this;
}

PageCacheTracker::~PageCacheTracker() { DeleteMutex(lock_); }

void PageCacheTracker::InitLock() { lock_ = NewMutex(); }

void PageCacheTracker::CopyFrom(const PageCacheTracker &other) {
  assert(other.version_ == kVersion);
  version_ = kVersion;
  is_active_ = other.is_active_;
  statistics_ = other.statistics_;
  map_.Clear();
  map_.CopyFrom(other.map_);
  stat_store_ = other.stat_store_;
}

// The size of nopen is the number of counted handles; it is negative while the content is in the
// phase that began with a flush, and 0 when the file is closed but its hash remembered. Opening
// and closing A leaves 0; opening B then flushes and gives -1, a second B gives -2, and an A
// opened now bypasses the cache.
PageCacheTracker::OpenDirectives PageCacheTracker::Open(
    uint64_t inode, const shash::Any &hash, const struct stat &info) {
  // StatStore::Erase() reports a moved element by its st_ino, and Close() looks that number up in
  // map_, so the two must agree.
  assert(inode == info.st_ino);
  if (!is_active_) return OpenDirectives();

  MutexLockGuard guard(*lock_);
  Entry entry;
  const bool found = map_.Lookup(inode, &entry);
  OpenDirectives directives;
  if (!found) {
    entry.nopen = 1;
    entry.hash = hash;
    entry.idx_stat = stat_store_.Add(info);
    statistics_.n_insert++;
    statistics_.n_open_cached++;
    directives = OpenDirectives(true, false);
  } else if (entry.hash == hash) {
    if (entry.nopen < 0) {
      // Still in the generation that started by flushing the cache
      entry.nopen--;
      statistics_.n_open_flush++;
      directives = OpenDirectives(false, false);
    } else {
      if (entry.nopen == 0) entry.idx_stat = stat_store_.Add(info);
      entry.nopen++;
      statistics_.n_open_cached++;
      directives = OpenDirectives(true, false);
    }
  } else {
    if (entry.nopen != 0) {
      // Other content is still open: this copy bypasses the page cache
      statistics_.n_open_direct++;
      // The entry stays untouched and this handle is not counted. It must not be passed to
      // Close(), which would take one from the count of the other content.
      return OpenDirectives(true, true);
    }
    entry.hash = hash;
    entry.idx_stat = stat_store_.Add(info);
    entry.nopen = -1;
    statistics_.n_open_flush++;
    directives = OpenDirectives(false, false);
  }
  map_.Insert(inode, entry);
  return directives;
}

PageCacheTracker::OpenDirectives PageCacheTracker::OpenDirect() {
  if (is_active_) {
    MutexLockGuard guard(*lock_);
    statistics_.n_open_direct++;
  }
  return OpenDirectives(true, true);
}

void PageCacheTracker::Close(uint64_t inode) {
  if (!is_active_) return;

  MutexLockGuard guard(*lock_);
  Entry entry;
  const bool found = map_.Lookup(inode, &entry);
  assert(found);
  assert(entry.nopen != 0);
  (void)found;

  const int32_t old_open = entry.nopen;
  // The first close ends the flush phase, after which opens of the same content may keep the
  // cache. From -2 the count becomes 2 and then 1.
  if (entry.nopen < 0) entry.nopen = -entry.nopen;
  entry.nopen--;
  // With the last handle the stat data goes, but the map entry stays with its hash, so that
  // reopening the same content can keep the cached pages.
  if (entry.nopen == 0) {
    if (entry.idx_stat < 0) {
      PANIC(kLogKelvo, kLogDebug | kLogSyslogErr,
            "page cache tracker: missing stat entry! Entry info: inode %lu  "
            "-  open counter %d  -  hash %s",
            static_cast<unsigned long>(inode), old_open,  // NOLINT
            entry.hash.ToString().c_str());
    }
    const uint64_t moved = stat_store_.Erase(entry.idx_stat);
    // Another inode's stat data now sits in the freed slot, so that inode's entry must point
    // there. If both inodes are equal, the erased element was the last one and no index changes.
    if (moved != inode) {
      Entry entry_moved;
      if (!map_.Lookup(moved, &entry_moved)) {
        PANIC(kLogKelvo, kLogDebug | kLogSyslogErr,
              "invalid inode in page cache tracker: inode %lu, replacing %lu",
              static_cast<unsigned long>(moved),   // NOLINT
              static_cast<unsigned long>(inode));  // NOLINT
      }
      entry_moved.idx_stat = entry.idx_stat;
      map_.Insert(moved, entry_moved);
    }
    entry.idx_stat = -1;
  }
  map_.Insert(inode, entry);
}

// Describes the content that the entry tracks; a handle with other content that bypasses the cache
// does not show up here. info may be NULL, hash may not.
bool PageCacheTracker::GetInfoIfOpen(uint64_t inode, shash::Any *hash,
                                     struct stat *info) {
  MutexLockGuard guard(*lock_);
  Entry entry;
  if (!map_.Lookup(inode, &entry)) return false;
  if (entry.nopen == 0) return false;
  assert(entry.idx_stat >= 0);
  *hash = entry.hash;
  if (info != NULL) *info = stat_store_.Get(entry.idx_stat);
  return true;
}

PageCacheTracker::Statistics PageCacheTracker::GetStatistics() {
  MutexLockGuard guard(*lock_);
  return statistics_;
}

}  // namespace glue
