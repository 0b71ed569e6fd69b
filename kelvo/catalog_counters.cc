/*
 * Keeps what a catalog holds itself apart from what lies in the catalogs below it, and moves
 * counts between the two when catalogs change or merge. Changes gather in signed deltas, which are
 * then added to the unsigned totals.
 */
#include "kelvo/catalog_counters.h"

#include "kelvo/directory_entry.h"
#include "kelvo/util/exception.h"

namespace catalog {

void DeltaCounters::ApplyDelta(const DirectoryEntry &dirent, const int delta) {
  if (dirent.IsRegular()) {
    self.regular_files += delta;
    // The cast keeps the product signed and 64 bits wide: removing a 4096-byte file adds -4096.
    // Chunked and external files are included here, so their own counters are subsets of the
    // regular files.
    self.file_size += delta * static_cast<int64_t>(dirent.size());
    if (dirent.IsChunkedFile()) {
      self.chunked_files += delta;
      self.chunked_file_size += delta * static_cast<int64_t>(dirent.size());
    }
    if (dirent.IsExternalFile()) {
      self.externals += delta;
      self.external_file_size += delta * static_cast<int64_t>(dirent.size());
    }
  } else if (dirent.IsLink()) {
    self.symlinks += delta;
  } else if (dirent.IsSpecial()) {
    self.specials += delta;
  } else if (dirent.IsDirectory()) {
    self.directories += delta;
  } else {
    PANIC(kLogKelvo, NULL);
  }
  if (dirent.HasXattrs()) self.xattrs += delta;
}

// Children must be populated before their parent, or the parent passes on an incomplete subtree.
void DeltaCounters::PopulateToParent(DeltaCounters *parent) const {
  parent->subtree.Add(self);
  parent->subtree.Add(subtree);
}

void DeltaCounters::RemoveFromSubtree(const DeltaCounters &child) {
  subtree.Subtract(child.self);
  subtree.Subtract(child.subtree);
}

DeltaCounters Counters::Diff(const Counters &from, const Counters &to) {
  DeltaCounters result;
  result.self.Add(to.self);
  result.subtree.Add(to.subtree);
  result.self.Subtract(from.self);
  result.subtree.Subtract(from.subtree);
  return result;
}

// Negative deltas work on the unsigned totals by wrapping: 10 plus -3 gives 7. Applying Diff(from,
// to) to "from" yields "to".
void Counters::ApplyDelta(const DeltaCounters &delta) {
  self.Add(delta.self);
  subtree.Add(delta.subtree);
}

void Counters::AddAsSubtree(DeltaCounters *delta) const {
  delta->subtree.Add(self);
  delta->subtree.Add(subtree);
}

// Only this catalog's own entries change sides; what lies below it stays in the parent's subtree,
// so the parent's self plus subtree is unchanged.
void Counters::MergeIntoParent(DeltaCounters *parent_delta) const {
  parent_delta->self.Add(self);
  parent_delta->subtree.Subtract(self);
}

Counters_t Counters::GetSelfEntries() const {
  return self.regular_files + self.symlinks + self.specials + self.directories;
}

Counters_t Counters::GetSubtreeEntries() const {
  return subtree.regular_files + subtree.symlinks + subtree.specials +
         subtree.directories;
}

Counters_t Counters::GetAllEntries() const {
  return GetSelfEntries() + GetSubtreeEntries();
}

}  // namespace catalog
