#ifndef KELVO_UTIL_STRING_H_
#define KELVO_UTIL_STRING_H_

#include <stdint.h>

#include <string>
#include <vector>

std::string StringifyInt(const int64_t value);
int64_t String2Int64(const std::string &value);
uint64_t String2Uint64(const std::string &value);

std::vector<std::string> SplitString(const std::string &str, char delim);

// Removes leading and trailing blanks (spaces and tabs); with trim_newline
// also line ends.
std::string Trim(const std::string &raw, bool trim_newline = false);

#endif  // KELVO_UTIL_STRING_H_
