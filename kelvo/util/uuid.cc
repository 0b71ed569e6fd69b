/*
 * Makes a random 16-byte identifier or reads one back from a text file, so that the same
 * identifier can outlive the process. Create starts from a zeroed object and hands it out only
 * after MakeRandom or Parse has filled it; its error paths return NULL. The text that uuid()
 * formats is also what Parse accepts, which lets a later run read what an earlier one wrote.
 */
#include "kelvo/util/uuid.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cassert>
#include <cstdio>
#include <cstring>

#include "kelvo/util/logging.h"
#include "kelvo/util/pointer.h"
#include "kelvo/util/string.h"

namespace kelvo {

namespace {

// Positions of the hyphens in "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
bool IsHyphenPosition(unsigned pos) {
  return pos == 8 || pos == 13 || pos == 18 || pos == 23;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // anonymous namespace

Uuid::Uuid() { memset(uuid_, 0, sizeof(uuid_)); }

Uuid *Uuid::Create(const std::string &store_path) {
  UniquePtr<Uuid> uuid(new Uuid());
  if (store_path.empty()) {
    uuid->MakeRandom();
    return uuid.Release();
  }

  FILE *f = fopen(store_path.c_str(), "r");
  if (f == NULL) {
    // Only a missing file leads to a new UUID. Another error, such as EACCES, gives NULL, so an
    // existing identity isn't replaced.
    if (errno != ENOENT) return NULL;
    // No stored UUID yet: make one and keep it
    uuid->MakeRandom();
    f = fopen(store_path.c_str(), "w");
    if (f == NULL) {
      LogKelvo(kLogUtility, kLogDebug, "failed to create UUID file %s (%d)",
               store_path.c_str(), errno);
      return NULL;
    }
    const std::string text = uuid->uuid() + "\n";
    const bool written = fwrite(text.data(), 1, text.size(), f) == text.size();
    if ((fclose(f) != 0) || !written) {
      LogKelvo(kLogUtility, kLogDebug, "failed to write UUID file %s (%d)",
               store_path.c_str(), errno);
      // A partly written file would fail Parse on later starts; once it is gone, the next call can
      // make a new one.
      unlink(store_path.c_str());
      return NULL;
    }
    return uuid.Release();
  }

  std::string line;
  const bool has_line = GetLineFile(f, &line);
  fclose(f);
  if (!has_line || !uuid->Parse(line)) {
    LogKelvo(kLogUtility, kLogDebug, "no valid UUID in %s", store_path.c_str());
    return NULL;
  }
  return uuid.Release();
}

std::string Uuid::CreateOneTime() {
  Uuid uuid;
  uuid.MakeRandom();
  return uuid.uuid();
}

void Uuid::MakeRandom() {
  size_t got = 0;
  while (got < sizeof(uuid_)) {
    const ssize_t n = getrandom(uuid_ + got, sizeof(uuid_) - got, 0);
    if (n < 0) {
      assert(errno == EINTR);
      continue;
    }
    // getrandom may deliver fewer bytes than asked for, so the loop goes on behind those already
    // filled.
    got += n;
  }
  // RFC 4122: version 4 (random), variant 10
  uuid_[6] = (uuid_[6] & 0x0F) | 0x40;
  // Keeps the low six bits and sets the top two to binary 10: 0xFF becomes 0xBF.
  uuid_[8] = (uuid_[8] & 0x3F) | 0x80;
}

bool Uuid::Parse(const std::string &text) {
  if (text.size() != 36) return false;
  unsigned char parsed[16];
  unsigned byte = 0;
  for (unsigned pos = 0; pos < text.size();) {
    if (IsHyphenPosition(pos)) {
      if (text[pos] != '-') return false;
      ++pos;
      continue;
    }
    const int high = HexValue(text[pos]);
    // The digit groups have even lengths and the text has 36 characters, so pos + 1 is at most 35.
    const int low = HexValue(text[pos + 1]);
    if (high < 0 || low < 0) return false;
    parsed[byte++] = static_cast<unsigned char>((high << 4) | low);
    pos += 2;
  }
  // Copied only once the whole text is valid; a failed parse leaves uuid_ as it was.
  memcpy(uuid_, parsed, sizeof(uuid_));
  return true;
}

std::string Uuid::uuid() const {
  std::string result;
  for (unsigned i = 0; i < sizeof(uuid_); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) result.push_back('-');
    result += StringifyByteAsHex(uuid_[i]);
  }
  return result;
}

}  // namespace kelvo
