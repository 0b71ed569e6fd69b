#include "kelvo/catalog_counters.h"

namespace catalog {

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

void Counters::ApplyDelta(const DeltaCounters &delta) {
  self.Add(delta.self);
  subtree.Add(delta.subtree);
}

void Counters::AddAsSubtree(DeltaCounters *delta) const {
  delta->subtree.Add(self);
  delta->subtree.Add(subtree);
}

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
