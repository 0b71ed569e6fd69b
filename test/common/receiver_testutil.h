#ifndef TEST_COMMON_RECEIVER_TESTUTIL_H_
#define TEST_COMMON_RECEIVER_TESTUTIL_H_

#include <string>
#include <utility>
#include <vector>

#include "kelvo/crypto/hash.h"
#include "kelvo/pack.h"

// Moves the receiver's system directories (repository configurations, keys,
// spool) below a fresh directory of the test sandbox for the lifetime of
// the object, and removes that directory again.
class ReceiverRoots {
 public:
  typedef std::vector<std::pair<std::string, std::string> > Settings;

  explicit ReceiverRoots(const std::string &name);
  ~ReceiverRoots();

  bool IsValid() const { return valid_; }
  const std::string &root() const { return root_; }

  // Writes KEY=VALUE lines as the repository's server.conf.
  bool WriteServerConf(const std::string &repo_name,
                       const Settings &settings) const;

  // Every key a receiver requires, for a repository at stratum0 whose
  // objects go through the given spooler definition.
  static Settings CompleteSettings(const std::string &stratum0,
                                   const std::string &upstream);
  static Settings Without(const Settings &settings, const std::string &key);

 private:
  std::string root_;
  bool valid_;
};

// The wire form of an object pack as a publisher sends it as a payload.
struct PackWire {
  struct Object {
    Object(ObjectPack::BucketContentType type, const std::string &content,
           const std::string &name = "")
        : type(type), content(content), name(name), id(shash::kSha1) {
      shash::HashString(content, &id);
    }
    ObjectPack::BucketContentType type;
    std::string content;
    std::string name;
    // The hash the pack announces; the content's own unless changed.
    shash::Any id;
  };

  explicit PackWire(const std::vector<Object> &objects);

  std::string bytes;
  // Hex text of the header digest, without suffix.
  std::string digest;
  unsigned header_size;
};

#endif  // TEST_COMMON_RECEIVER_TESTUTIL_H_
