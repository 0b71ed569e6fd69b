#include "kelvo/util/string.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

std::string StringifyInt(const int64_t value) {
  char buffer[48];
  snprintf(buffer, sizeof(buffer), "%" PRId64, value);
  return std::string(buffer);
}

int64_t String2Int64(const std::string &value) {
  int64_t result;
  if (sscanf(value.c_str(), "%" PRId64, &result) != 1) return 0;
  return result;
}

uint64_t String2Uint64(const std::string &value) {
  uint64_t result;
  if (sscanf(value.c_str(), "%" PRIu64, &result) != 1) return 0;
  return result;
}

std::vector<std::string> SplitString(const std::string &str, char delim) {
  std::vector<std::string> result;
  std::string::size_type start = 0;
  while (true) {
    std::string::size_type pos = str.find(delim, start);
    if (pos == std::string::npos) {
      result.push_back(str.substr(start));
      return result;
    }
    result.push_back(str.substr(start, pos - start));
    start = pos + 1;
  }
}

static bool IsBlank(char c, bool trim_newline) {
  return c == ' ' || c == '\t' ||
         (trim_newline && (c == '\n' || c == '\r'));
}

std::string Trim(const std::string &raw, bool trim_newline) {
  std::string::size_type begin = 0;
  while (begin < raw.size() && IsBlank(raw[begin], trim_newline)) ++begin;
  std::string::size_type end = raw.size();
  while (end > begin && IsBlank(raw[end - 1], trim_newline)) --end;
  return raw.substr(begin, end - begin);
}
