#ifndef KELVO_UTIL_STRING_H_
#define KELVO_UTIL_STRING_H_

#include <stdint.h>
#include <stdio.h>
#include <sys/time.h>
#include <time.h>

#include <map>
#include <string>
#include <vector>

// Numbers and booleans to text
std::string StringifyBool(const bool value);
std::string StringifyInt(const int64_t value);
std::string StringifyUint(const uint64_t value);
std::string StringifyByteAsHex(const unsigned char value);
// Fixed notation with three decimals; "inf" for infinity.
std::string StringifyDouble(const double value);

// Time stamps. StringifyTime: "%-d %b %Y %H:%M:%S", in UTC when utc is set,
// else local time; StringifyLocalTime adds the zone abbreviation.
std::string StringifyTime(const time_t seconds, const bool utc);
std::string StringifyLocalTime(const time_t seconds);
// Milliseconds with three decimals; microseconds above a second carry over.
std::string StringifyTimeval(const timeval value);
// The current time as an HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT").
std::string RfcTimestamp();
// The current UTC time in ISO 8601 basic form, "20060102T150405Z".
std::string IsoTimestamp();
// Fourteen digits in UTC, "YYYYMMDDhhmmss".
std::string WhitelistTimestamp(time_t when);
// The current UTC time in the strftime format given.
std::string GetGMTimestamp(const std::string &format = "%Y-%m-%d %H:%M:%S");
// Reads "YYYY-MM-DDThh:mm:ssZ" as UTC; 0 for anything else and for times
// before the epoch.
time_t IsoTimestamp2UtcTime(const std::string &iso8601);

// Text to numbers. The lenient forms read the leading decimal number and
// ignore the rest; values beyond the type's range saturate.
int64_t String2Int64(const std::string &value);
uint64_t String2Uint64(const std::string &value);
// True only when the whole text is one unsigned decimal number ("-0" is 0).
bool String2Uint64Parse(const std::string &value, uint64_t *result);
// Two decimal numbers separated by a blank. The first number is stored when
// present; the second only when the text really continues with a blank and
// a number.
void String2Uint64Pair(const std::string &value, uint64_t *a, uint64_t *b);

// Predicates
bool HasPrefix(const std::string &str, const std::string &prefix,
               const bool ignore_case);
bool HasSuffix(const std::string &str, const std::string &suffix,
               const bool ignore_case);
// "http://" or "https://" in any case.
bool IsHttpUrl(const std::string &path);

// Splitting and joining. Empty pieces are kept; there is at least one.
std::vector<std::string> SplitString(const std::string &str, char delim);
// At most max_chunks pieces; the last one holds the rest of the text.
std::vector<std::string> SplitStringBounded(unsigned max_chunks,
                                            const std::string &str,
                                            char delim);
// Cuts at every non-overlapping occurrence of the whole delimiter.
std::vector<std::string> SplitStringMultiChar(const std::string &str,
                                              const std::string &delim);
std::string JoinStrings(const std::vector<std::string> &strings,
                        const std::string &joint);
std::string ReplaceAll(const std::string &haystack, const std::string &needle,
                       const std::string &replace_by);

// Removes leading and trailing blanks (spaces and tabs); with trim_newline
// also line ends.
std::string Trim(const std::string &raw, bool trim_newline = false);

const int kTrimNone = 0;
const int kTrimLeading = 1;
const int kTrimTrailing = 2;
const int kTrimAll = 3;
// Removes every character of to_trim from the ends that trim_mode selects.
std::string TrimString(const std::string &path, const std::string &to_trim,
                       const int trim_mode = kTrimAll);

std::string ToUpper(const std::string &mixed_case);

// Shell words. ShellQuote gives one single-quoted word that the shell reads
// back as exactly this text; IsShellIdentifier accepts the names of shell
// variables and functions (a letter or "_", then letters, digits or "_").
std::string ShellQuote(const std::string &text);
bool IsShellIdentifier(const std::string &name);

// Lines. A line ends at '\n', which is not part of the result.
std::string GetLineMem(const char *text, const int text_size);
// False at the end of the input, with the line emptied. A null stream is a
// caller error that stops the program.
bool GetLineFile(FILE *f, std::string *line);
// Reads byte by byte so that the descriptor stays right behind the line.
bool GetLineFd(const int fd, std::string *line);
// The last num_lines lines, with their line ends.
std::string Tail(const std::string &source, const unsigned num_lines);

// Key-value blocks: one line per entry, the key is the first character and
// the value the rest; a "--" line ends the block. Repeated 'Z' lines are
// joined with "|", any other repeated key keeps its last value.
void ParseKeyvalMem(const unsigned char *buffer, const unsigned buffer_size,
                    std::map<char, std::string> *content);
// False when the file can't be read or is empty.
bool ParseKeyvalPath(const std::string &filename,
                     std::map<char, std::string> *content);

// RFC 4648 Base64: the standard alphabet and the URL-safe one, both with
// "=" padding. Debase64 takes either alphabet and replaces *decoded.
std::string Base64(const std::string &data);
std::string Base64Url(const std::string &data);
bool Debase64(const std::string &data, std::string *decoded);

#endif  // KELVO_UTIL_STRING_H_
