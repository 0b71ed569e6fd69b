/*
 * Provides a scratch root directory with server.conf files for receiver tests, and object packs in
 * their wire form. ReceiverRoots creates the directory and hands it to StatisticsDatabase as root
 * prefix until it is destroyed. CompleteSettings and Without build the key lists that
 * WriteServerConf stores, with or without a given key. PackWire assembles a pack in memory and
 * keeps its header size and digest.
 */
#include "test/common/receiver_testutil.h"


#include "kelvo/statistics_database.h"
#include "kelvo/util/posix.h"
#include "kelvo/util/string.h"

ReceiverRoots::ReceiverRoots(const std::string &name)
    : root_(GetCurrentWorkingDirectory() + "/kelvo_ut_" + name), valid_(false) {
  // Clears what an earlier run with the same name may have left. valid_ then records whether the
  // directory could be made.
  RemoveTree(root_);
  valid_ = MkdirDeep(root_, 0700);
  StatisticsDatabase::SetRootPrefixForTesting(root_);
}

ReceiverRoots::~ReceiverRoots() {
  StatisticsDatabase::SetRootPrefixForTesting("");
  RemoveTree(root_);
}

bool ReceiverRoots::WriteServerConf(const std::string &repo_name,
                                    const Settings &settings) const {
  const std::string dir =
      StatisticsDatabase::RepositoryConfigDir() + "/" + repo_name;
  if (!MkdirDeep(dir, 0700)) return false;
  std::string content;
  for (unsigned i = 0; i < settings.size(); ++i)
    content += settings[i].first + "=" + settings[i].second + "\n";
  return SafeWriteToFile(content, dir + "/server.conf", 0600);
}

ReceiverRoots::Settings ReceiverRoots::CompleteSettings(
    const std::string &stratum0, const std::string &upstream) {
  Settings settings;
  settings.push_back(std::make_pair("KELVO_STRATUM0", stratum0));
  settings.push_back(std::make_pair("KELVO_UPSTREAM_STORAGE", upstream));
  settings.push_back(std::make_pair("KELVO_HASH_ALGORITHM", "sha1"));
  settings.push_back(std::make_pair("KELVO_USE_FILE_CHUNKING", "true"));
  // The chunk sizes are 4, 8 and 16 MiB, in rising order.
  settings.push_back(std::make_pair("KELVO_MIN_CHUNK_SIZE", "4194304"));
  settings.push_back(std::make_pair("KELVO_AVG_CHUNK_SIZE", "8388608"));
  settings.push_back(std::make_pair("KELVO_MAX_CHUNK_SIZE", "16777216"));
  settings.push_back(std::make_pair("KELVO_GARBAGE_COLLECTION", "false"));
  settings.push_back(std::make_pair("KELVO_AUTOCATALOGS", "false"));
  return settings;
}

ReceiverRoots::Settings ReceiverRoots::Without(const Settings &settings,
                                               const std::string &key) {
  // Drops every entry with this key and keeps the order of the others.
  Settings result;
  for (unsigned i = 0; i < settings.size(); ++i) {
    if (settings[i].first != key) result.push_back(settings[i]);
  }
  return result;
}

// Written as the producers write it; one pack may mix both kinds, which
// the producers never do but the wire form allows.
PackWire::PackWire(const std::vector<Object> &objects) : header_size(0) {
  uint64_t total_size = 0;
  std::string index;
  for (unsigned i = 0; i < objects.size(); ++i) {
    total_size += objects[i].content.size();
    const bool named = (objects[i].type == ObjectPack::kNamed);
    index += std::string(named ? "N " : "C ") + objects[i].id.ToString(true) +
             " " + StringifyUint(objects[i].content.size());
    // Encoding keeps blanks and line breaks in a name from splitting its index line.
    if (named) index += " " + Base64Url(objects[i].name);
    index += "\n";
  }
  // Two objects of 3 and 5 bytes give the lines "V2", "S8", "N2" and "--", then two index lines.
  const std::string header = "V2\nS" + StringifyUint(total_size) + "\nN" +
                             StringifyUint(objects.size()) + "\n--\n" + index;
  // The digest covers the header with its index, not the contents that follow.
  shash::Any header_digest(shash::kSha1);
  shash::HashString(header, &header_digest);
  digest = header_digest.ToString(false);
  header_size = header.size();
  bytes = header;
  // Contents follow without separators in index order: with sizes 3 and 5, the second starts at
  // header_size + 3.
  for (unsigned i = 0; i < objects.size(); ++i) bytes += objects[i].content;
}
