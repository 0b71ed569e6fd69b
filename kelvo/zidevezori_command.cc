/*
 * Defines the two reserved tag names shared by the tag commands.
 */
#include "kelvo/zidevezori_command.h"

namespace zidevezori {

const char *const kHeadTag = "trunk";
const char *const kPreviousHeadTag = "trunk-previous";

}  // namespace zidevezori
