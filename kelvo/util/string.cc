#include "kelvo/util/string.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <cassert>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char *kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; }

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool EqualRange(const char *a, const char *b, size_t n, bool ignore_case) {
  if (!ignore_case) return memcmp(a, b, n) == 0;
  for (size_t i = 0; i < n; ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

std::string FormatTm(const struct tm &tm, const char *format) {
  char buffer[64];
  const size_t len = strftime(buffer, sizeof(buffer), format, &tm);
  return std::string(buffer, len);
}

const char kB64Std[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kB64Url[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Base64Encode(const std::string &data, const char *alphabet) {
  std::string result;
  result.reserve(((data.size() + 2) / 3) * 4);
  const unsigned char *in =
      reinterpret_cast<const unsigned char *>(data.data());
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (in[i] << 16) | (in[i + 1] << 8) | in[i + 2];
    result.push_back(alphabet[(v >> 18) & 0x3F]);
    result.push_back(alphabet[(v >> 12) & 0x3F]);
    result.push_back(alphabet[(v >> 6) & 0x3F]);
    result.push_back(alphabet[v & 0x3F]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = in[i] << 16;
    if (rest == 2) v |= in[i + 1] << 8;
    result.push_back(alphabet[(v >> 18) & 0x3F]);
    result.push_back(alphabet[(v >> 12) & 0x3F]);
    result.push_back((rest == 2) ? alphabet[(v >> 6) & 0x3F] : '=');
    result.push_back('=');
  }
  return result;
}

// -1 for characters of neither alphabet.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

}  // anonymous namespace

std::string StringifyBool(const bool value) { return value ? "yes" : "no"; }

std::string StringifyInt(const int64_t value) {
  char buffer[48];
  snprintf(buffer, sizeof(buffer), "%" PRId64, value);
  return std::string(buffer);
}

std::string StringifyUint(const uint64_t value) {
  char buffer[48];
  snprintf(buffer, sizeof(buffer), "%" PRIu64, value);
  return std::string(buffer);
}

std::string StringifyByteAsHex(const unsigned char value) {
  char buffer[3];
  snprintf(buffer, sizeof(buffer), "%02x", value);
  return std::string(buffer);
}

std::string StringifyDouble(const double value) {
  if (std::isinf(value)) return "inf";
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%.03f", value);
  return std::string(buffer);
}

std::string StringifyTime(const time_t seconds, const bool utc) {
  struct tm timestamp;
  if (utc) {
    gmtime_r(&seconds, &timestamp);
  } else {
    localtime_r(&seconds, &timestamp);
  }
  return FormatTm(timestamp, "%-d %b %Y %H:%M:%S");
}

std::string StringifyLocalTime(const time_t seconds) {
  struct tm timestamp;
  localtime_r(&seconds, &timestamp);
  return FormatTm(timestamp, "%-d %b %Y %H:%M:%S %Z");
}

std::string StringifyTimeval(const timeval value) {
  const int64_t msec = static_cast<int64_t>(value.tv_sec) * 1000 +
                       static_cast<int64_t>(value.tv_usec) / 1000;
  const int64_t rest = static_cast<int64_t>(value.tv_usec) % 1000;
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%" PRId64 ".%03d", msec,
           static_cast<int>(rest < 0 ? -rest : rest));
  return std::string(buffer);
}

std::string RfcTimestamp() {
  // Names from our own tables: an HTTP date never follows the locale.
  const time_t now = time(NULL);
  struct tm timestamp;
  gmtime_r(&now, &timestamp);
  char buffer[64];
  snprintf(buffer, sizeof(buffer), "%s, %02d %s %04d %02d:%02d:%02d GMT",
           kWeekdays[timestamp.tm_wday], timestamp.tm_mday,
           kMonths[timestamp.tm_mon], timestamp.tm_year + 1900,
           timestamp.tm_hour, timestamp.tm_min, timestamp.tm_sec);
  return std::string(buffer);
}

std::string IsoTimestamp() {
  const time_t now = time(NULL);
  struct tm timestamp;
  gmtime_r(&now, &timestamp);
  char buffer[96];
  snprintf(buffer, sizeof(buffer), "%04d%02d%02dT%02d%02d%02dZ",
           timestamp.tm_year + 1900, timestamp.tm_mon + 1, timestamp.tm_mday,
           timestamp.tm_hour, timestamp.tm_min, timestamp.tm_sec);
  return std::string(buffer);
}

std::string WhitelistTimestamp(time_t when) {
  struct tm timestamp;
  gmtime_r(&when, &timestamp);
  char buffer[96];
  snprintf(buffer, sizeof(buffer), "%04d%02d%02d%02d%02d%02d",
           timestamp.tm_year + 1900, timestamp.tm_mon + 1, timestamp.tm_mday,
           timestamp.tm_hour, timestamp.tm_min, timestamp.tm_sec);
  return std::string(buffer);
}

std::string GetGMTimestamp(const std::string &format) {
  const time_t now = time(NULL);
  struct tm timestamp;
  gmtime_r(&now, &timestamp);
  char buffer[128];
  const size_t length =
      strftime(buffer, sizeof(buffer), format.c_str(), &timestamp);
  return std::string(buffer, length);
}

time_t IsoTimestamp2UtcTime(const std::string &iso8601) {
  // "YYYY-MM-DDThh:mm:ssZ"; positions of the separators are fixed
  const char *kPattern = "dddd-dd-ddTdd:dd:ddZ";
  if (iso8601.size() != strlen(kPattern)) return 0;
  for (unsigned i = 0; i < iso8601.size(); ++i) {
    if (kPattern[i] == 'd') {
      if (!IsDigit(iso8601[i])) return 0;
    } else if (iso8601[i] != kPattern[i]) {
      return 0;
    }
  }
  struct tm tm_wl;
  memset(&tm_wl, 0, sizeof(tm_wl));
  tm_wl.tm_year = atoi(iso8601.substr(0, 4).c_str()) - 1900;
  tm_wl.tm_mon = atoi(iso8601.substr(5, 2).c_str()) - 1;
  tm_wl.tm_mday = atoi(iso8601.substr(8, 2).c_str());
  tm_wl.tm_hour = atoi(iso8601.substr(11, 2).c_str());
  tm_wl.tm_min = atoi(iso8601.substr(14, 2).c_str());
  tm_wl.tm_sec = atoi(iso8601.substr(17, 2).c_str());
  if (tm_wl.tm_mon > 11 || tm_wl.tm_mday < 1 || tm_wl.tm_mday > 31 ||
      tm_wl.tm_hour > 23 || tm_wl.tm_min > 59 || tm_wl.tm_sec > 60) {
    return 0;
  }
  const time_t result = timegm(&tm_wl);
  if (result < 0) return 0;
  return result;
}

int64_t String2Int64(const std::string &value) {
  return strtoll(value.c_str(), NULL, 10);
}

uint64_t String2Uint64(const std::string &value) {
  return strtoull(value.c_str(), NULL, 10);
}

bool String2Uint64Parse(const std::string &value, uint64_t *result) {
  const char *begin = value.c_str();
  const bool negative = (begin[0] == '-');
  const char *digits = negative ? begin + 1 : begin;
  if (!IsDigit(digits[0])) return false;
  for (const char *p = digits; *p != '\0'; ++p) {
    if (!IsDigit(*p)) return false;
  }
  if (static_cast<size_t>(strlen(begin)) != value.size()) return false;
  errno = 0;
  const uint64_t parsed = strtoull(digits, NULL, 10);
  if (errno == ERANGE) return false;
  if (negative && parsed != 0) return false;
  if (result) *result = parsed;
  return true;
}

void String2Uint64Pair(const std::string &value, uint64_t *a, uint64_t *b) {
  const char *p = value.c_str();
  if (!IsDigit(*p)) return;
  char *end;
  *a = strtoull(p, &end, 10);
  if (*end != ' ') return;
  ++end;
  if (!IsDigit(*end)) return;
  *b = strtoull(end, NULL, 10);
}

bool HasPrefix(const std::string &str, const std::string &prefix,
               const bool ignore_case) {
  if (prefix.size() > str.size()) return false;
  return EqualRange(str.data(), prefix.data(), prefix.size(), ignore_case);
}

bool HasSuffix(const std::string &str, const std::string &suffix,
               const bool ignore_case) {
  if (suffix.size() > str.size()) return false;
  return EqualRange(str.data() + str.size() - suffix.size(), suffix.data(),
                    suffix.size(), ignore_case);
}

bool IsHttpUrl(const std::string &path) {
  return HasPrefix(path, "http://", true) || HasPrefix(path, "https://", true);
}

std::vector<std::string> SplitString(const std::string &str, char delim) {
  return SplitStringBounded(0, str, delim);
}

std::vector<std::string> SplitStringBounded(unsigned max_chunks,
                                            const std::string &str,
                                            char delim) {
  // max_chunks of 0 means no bound
  std::vector<std::string> result;
  std::string::size_type start = 0;
  while (true) {
    if (max_chunks > 0 && result.size() + 1 >= max_chunks) break;
    const std::string::size_type pos = str.find(delim, start);
    if (pos == std::string::npos) break;
    result.push_back(str.substr(start, pos - start));
    start = pos + 1;
  }
  result.push_back(str.substr(start));
  return result;
}

std::vector<std::string> SplitStringMultiChar(const std::string &str,
                                              const std::string &delim) {
  std::vector<std::string> result;
  if (delim.empty()) {
    result.push_back(str);
    return result;
  }
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type pos = str.find(delim, start);
    if (pos == std::string::npos) break;
    result.push_back(str.substr(start, pos - start));
    start = pos + delim.size();
  }
  result.push_back(str.substr(start));
  return result;
}

std::string JoinStrings(const std::vector<std::string> &strings,
                        const std::string &joint) {
  std::string result;
  for (unsigned i = 0; i < strings.size(); ++i) {
    if (i > 0) result += joint;
    result += strings[i];
  }
  return result;
}

std::string ReplaceAll(const std::string &haystack, const std::string &needle,
                       const std::string &replace_by) {
  if (needle.empty()) return haystack;
  std::string result;
  std::string::size_type start = 0;
  while (true) {
    const std::string::size_type pos = haystack.find(needle, start);
    if (pos == std::string::npos) break;
    result.append(haystack, start, pos - start);
    result += replace_by;
    start = pos + needle.size();
  }
  result.append(haystack, start, std::string::npos);
  return result;
}

static bool IsBlank(char c, bool trim_newline) {
  return c == ' ' || c == '\t' || (trim_newline && (c == '\n' || c == '\r'));
}

std::string ShellQuote(const std::string &text) {
  std::string result = "'";
  for (unsigned i = 0; i < text.length(); ++i) {
    if (text[i] == '\'')
      result += "'\\''";
    else
      result.push_back(text[i]);
  }
  return result + "'";
}

bool IsShellIdentifier(const std::string &name) {
  if (name.empty()) return false;
  for (unsigned i = 0; i < name.length(); ++i) {
    const char c = name[i];
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string Trim(const std::string &raw, bool trim_newline) {
  std::string::size_type begin = 0;
  while (begin < raw.size() && IsBlank(raw[begin], trim_newline)) ++begin;
  std::string::size_type end = raw.size();
  while (end > begin && IsBlank(raw[end - 1], trim_newline)) --end;
  return raw.substr(begin, end - begin);
}

std::string TrimString(const std::string &path, const std::string &to_trim,
                       const int trim_mode) {
  std::string::size_type begin = 0;
  std::string::size_type end = path.size();
  if (trim_mode & kTrimLeading) {
    begin = path.find_first_not_of(to_trim);
    if (begin == std::string::npos) return "";
  }
  if (trim_mode & kTrimTrailing) {
    const std::string::size_type last = path.find_last_not_of(to_trim);
    if (last == std::string::npos) return "";
    end = last + 1;
  }
  if (end <= begin) return "";
  return path.substr(begin, end - begin);
}

std::string ToUpper(const std::string &mixed_case) {
  std::string result(mixed_case);
  for (unsigned i = 0; i < result.size(); ++i) {
    if (result[i] >= 'a' && result[i] <= 'z') result[i] -= 'a' - 'A';
  }
  return result;
}

std::string GetLineMem(const char *text, const int text_size) {
  int pos = 0;
  while (pos < text_size && text[pos] != '\n') ++pos;
  return std::string(text, pos);
}

bool GetLineFile(FILE *f, std::string *line) {
  assert(f != NULL);
  line->clear();
  int c;
  bool got_any = false;
  while ((c = fgetc(f)) != EOF) {
    got_any = true;
    if (c == '\n') break;
    line->push_back(static_cast<char>(c));
  }
  return got_any;
}

bool GetLineFd(const int fd, std::string *line) {
  line->clear();
  bool got_any = false;
  char c;
  while (true) {
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n != 1) break;
    got_any = true;
    if (c == '\n') break;
    line->push_back(c);
  }
  return got_any;
}

std::string Tail(const std::string &source, const unsigned num_lines) {
  if (source.empty() || num_lines == 0) return "";
  // A final line end closes the last line, it does not open a new one.
  std::string::size_type pos = source.size() - 1;
  if (source[pos] == '\n') {
    if (pos == 0) return source;
    --pos;
  }
  unsigned found = 0;
  while (true) {
    if (source[pos] == '\n') {
      if (++found == num_lines) return source.substr(pos + 1);
    }
    if (pos == 0) break;
    --pos;
  }
  return source;
}

void ParseKeyvalMem(const unsigned char *buffer, const unsigned buffer_size,
                    std::map<char, std::string> *content) {
  const char *text = reinterpret_cast<const char *>(buffer);
  unsigned pos = 0;
  while (pos < buffer_size) {
    const std::string line = GetLineMem(text + pos, buffer_size - pos);
    pos += line.size() + 1;
    if (line == "--") return;
    if (line.empty()) continue;
    const char key = line[0];
    const std::string value = line.substr(1);
    if (key == 'Z' && content->count(key) > 0) {
      (*content)[key] += "|" + value;
    } else {
      (*content)[key] = value;
    }
  }
}

bool ParseKeyvalPath(const std::string &filename,
                     std::map<char, std::string> *content) {
  const int fd = open(filename.c_str(), O_RDONLY);
  if (fd < 0) return false;
  std::string data;
  char buffer[4096];
  while (true) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    data.append(buffer, n);
  }
  close(fd);
  if (data.empty()) return false;
  ParseKeyvalMem(reinterpret_cast<const unsigned char *>(data.data()),
                 data.size(), content);
  return true;
}

std::string Base64(const std::string &data) {
  return Base64Encode(data, kB64Std);
}

std::string Base64Url(const std::string &data) {
  return Base64Encode(data, kB64Url);
}

bool Debase64(const std::string &data, std::string *decoded) {
  if (data.size() % 4 != 0) return false;
  std::string result;
  result.reserve(data.size() / 4 * 3);
  for (size_t i = 0; i < data.size(); i += 4) {
    const bool last = (i + 4 == data.size());
    int pad = 0;
    if (last && data[i + 3] == '=') pad = (data[i + 2] == '=') ? 2 : 1;
    uint32_t v = 0;
    for (int j = 0; j < 4; ++j) {
      int digit = 0;
      if (j < 4 - pad) {
        digit = Base64Value(data[i + j]);
        if (digit < 0) return false;
      }
      v = (v << 6) | digit;
    }
    result.push_back(static_cast<char>((v >> 16) & 0xFF));
    if (pad < 2) result.push_back(static_cast<char>((v >> 8) & 0xFF));
    if (pad < 1) result.push_back(static_cast<char>(v & 0xFF));
  }
  *decoded = result;
  return true;
}
