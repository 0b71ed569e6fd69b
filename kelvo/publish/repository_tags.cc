/*
 * Adds and removes named tags in the history database of an open transaction. Each name is checked
 * before the database is touched for it, additions run before removals, and PushHistory is called
 * once at the end, so an exception on the way skips it.
 */
#include <string>
#include <vector>

#include "kelvo/history_sqlite.h"
#include "kelvo/publish/except.h"
#include "kelvo/publish/repository.h"
#include "kelvo/sanitizer.h"
#include "kelvo/zidevezori_command.h"

namespace publish {

void Publisher::CheckTagName(const std::string &name) {
  if (name.empty())
    throw EPublish("the empty string is not a valid tag name");
  // The head tags belong to the tag tools.
  if (name == std::string(zidevezori::kHeadTag))
    throw EPublish("'trunk' is not allowed as a custom tag name");
  if (name == std::string(zidevezori::kPreviousHeadTag))
    throw EPublish("'trunk-previous' is not allowed as a custom tag name");
  if (!sanitizer::TagSanitizer().IsValid(name))
    throw EPublish("invalid tag name: " + name);
}

void Publisher::EditTags(const std::vector<history::History::Tag> &add_tags,
                         const std::vector<std::string> &rm_tags) {
  if (!in_transaction_.IsSet())
    throw EPublish("cannot edit tags outside transaction");

  for (unsigned i = 0; i < add_tags.size(); ++i) {
    CheckTagName(add_tags[i].name);
    // A refused tag (its name is taken) must not look like a success.
    if (!history_->Insert(add_tags[i]))
      throw EPublish("cannot add tag " + add_tags[i].name);
  }

  // Removing a tag that does not exist is no error, but a reserved or malformed name is. Since
  // additions come first, a name in both lists ends up removed.
  for (unsigned i = 0; i < rm_tags.size(); ++i) {
    CheckTagName(rm_tags[i]);
    if (history_->Exists(rm_tags[i])) {
      if (!history_->Remove(rm_tags[i]))
        throw EPublish("cannot remove tag " + rm_tags[i]);
    }
  }

  PushHistory();
}

}  // namespace publish
