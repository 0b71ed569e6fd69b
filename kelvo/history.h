/*
 * Declares an abstract interface whose operations are all pure virtual, so a concrete class
 * supplies the storage and the transactions. Queries deliver results through output pointers, and
 * mutating calls mostly report through a bool, so callers check the return value before relying on
 * either. Tag and Branch are plain value types that carry records across this boundary and bring
 * their own orderings for sorting. The base class itself stores just the repository name, which
 * derived classes set.
 */
#ifndef KELVO_HISTORY_H_
#define KELVO_HISTORY_H_

#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "kelvo/crypto/hash.h"

namespace history {

// Named snapshots of a repository ("tags"), the branches they lie on and the
// legacy recycle bin of hashes. Implemented over the history database file
// and, for tests, in memory.
class History {
 public:
  struct Tag {
    // The integers are zeroed explicitly because they would otherwise be indeterminate; the other
    // members have their own default constructors.
    Tag() : size(0), revision(0), timestamp(0) {}
    Tag(const std::string &n, const shash::Any &h, const uint64_t s,
        const uint64_t r, const time_t t, const std::string &d,
        const std::string &b)
        : name(n), root_hash(h), size(s), revision(r), timestamp(t),
          description(d), branch(b) {}

    // Chronological: by time stamp, ties broken by revision.
    bool operator<(const Tag &other) const {
      // Tags (timestamp 100, revision 7) and (100, 8) sort in that order, while (99, 9) precedes
      // both. Name and hash play no part, so two tags with equal timestamp and revision are
      // equivalent here even if operator== tells them apart; an ordered set would keep just one.
      if (timestamp == other.timestamp) return revision < other.revision;
      return timestamp < other.timestamp;
    }
    bool operator>(const Tag &other) const { return other < *this; }
    bool operator==(const Tag &other) const {
      return (name == other.name) && (root_hash == other.root_hash) &&
             (size == other.size) && (revision == other.revision) &&
             (timestamp == other.timestamp) &&
             (description == other.description) && (branch == other.branch);
    }

    std::string name;
    shash::Any root_hash;
    uint64_t size;
    uint64_t revision;
    time_t timestamp;
    std::string description;
    // The empty name is the trunk.
    std::string branch;
  };

  struct Branch {
    Branch() : initial_revision(0) {}
    Branch(const std::string &b, const std::string &p, const uint64_t r)
        : branch(b), parent(p), initial_revision(r) {}
    bool operator==(const Branch &other) const {
      return (branch == other.branch) && (parent == other.parent) &&
             (initial_revision == other.initial_revision);
    }
    // Orders by name alone, so an ordered set holds one branch per name, whatever the parent or
    // initial revision.
    bool operator<(const Branch &other) const { return branch < other.branch; }

    std::string branch;
    // Empty for the trunk and for branches forked from the trunk.
    std::string parent;
    uint64_t initial_revision;
  };

  virtual ~History() {}

  virtual bool IsWritable() const = 0;
  virtual unsigned GetNumberOfTags() const = 0;
  // Const, like CommitTransaction, so it can be called through a const History.
  virtual bool BeginTransaction() const = 0;
  virtual bool CommitTransaction() const = 0;

  virtual bool SetPreviousRevision(const shash::Any &history_hash) = 0;
  virtual shash::Any previous_revision() const = 0;

  virtual bool Insert(const Tag &tag) = 0;
  virtual bool Remove(const std::string &name) = 0;
  virtual bool Exists(const std::string &name) const = 0;
  virtual bool GetByName(const std::string &name, Tag *tag) const = 0;
  virtual bool GetByDate(const time_t timestamp, Tag *tag) const = 0;
  virtual bool List(std::vector<Tag> *tags) const = 0;

  virtual bool GetBranchHead(const std::string &branch_name,
                             Tag *tag) const = 0;
  virtual bool ExistsBranch(const std::string &branch_name) const = 0;
  virtual bool InsertBranch(const Branch &branch) = 0;
  virtual bool PruneBranches() = 0;
  virtual bool ListBranches(std::vector<Branch> *branches) const = 0;

  virtual bool ListRecycleBin(std::vector<shash::Any> *hashes) const = 0;
  virtual bool EmptyRecycleBin() = 0;

  virtual bool Rollback(const Tag &updated_target_tag) = 0;
  virtual bool ListTagsAffectedByRollback(const std::string &target_tag_name,
                                          std::vector<Tag> *tags) const = 0;

  virtual bool GetHashes(std::vector<shash::Any> *hashes) const = 0;

  virtual void TakeDatabaseFileOwnership() = 0;
  virtual void DropDatabaseFileOwnership() = 0;
  virtual bool OwnsDatabaseFile() const = 0;
  virtual bool Vacuum() = 0;

  // The reference stays valid only as long as this object, and its content changes with
  // set_fqrn(). Empty until a derived class sets it.
  const std::string &fqrn() const { return fqrn_; }

 protected:
  void set_fqrn(const std::string &fqrn) { fqrn_ = fqrn; }

 private:
  std::string fqrn_;
};

}  // namespace history

#endif  // KELVO_HISTORY_H_
