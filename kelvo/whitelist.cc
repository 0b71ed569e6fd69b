/*
 * Loads a signed list of certificate fingerprints and decides whether the certificate held by the
 * signature manager may sign. LoadUrl and LoadMem first Reset the object, then fill the buffers,
 * run ParseWhitelist and end in VerifyWhitelist, which sets status_ to kStAvailable; a load that
 * fails leaves it at kStNone. The expiry queries and VerifyLoadedCertificate assert that status,
 * so a successful load must come first. The flags derived from the text choose between RSA and
 * PKCS#7 verification. The two buffers are owned, the managers only pointed to.
 */
#include "kelvo/whitelist.h"

#include <cassert>
#include <cstdlib>
#include <cstring>

#include "kelvo/crypto/signature.h"
#include "kelvo/network/download.h"
#include "kelvo/network/sink.h"
#include "kelvo/util/logging.h"
#include "kelvo/util/smalloc.h"
#include "kelvo/util/string.h"

namespace whitelist {

namespace {

// Of the 14 characters, the parser reads year (4), month, day and hour (2 each) and ignores the
// last four. The expiry line is one longer because a letter precedes its time stamp.
const unsigned kTimestampLength = 14;
const unsigned kExpiryLineLength = 15;
const char kPkcs7Marker[] = "Vpkcs7";
const char kCaChainMarker[] = "Wcachain";
const char kPkcs7SignerPrefix[] = "kelvo:";

// The line that starts at pos, without its line feed; empty past the end.
std::string LineAt(const unsigned char *buffer, const unsigned size,
                   const unsigned pos) {
  // The parser steps over a line feed that the last line may lack, so pos can exceed size, and
  // size - pos would then wrap around. The check also keeps a null buffer of size 0 from being
  // read.
  if (pos >= size) return "";
  return GetLineMem(reinterpret_cast<const char *>(buffer) + pos, size - pos);
}

// Allocates with the malloc family because Reset and the callers of CopyBuffers release the result
// with free.
unsigned char *CopyBuffer(const unsigned char *buffer, const unsigned size) {
  if ((buffer == NULL) || (size == 0)) return NULL;
  unsigned char *copy = static_cast<unsigned char *>(smalloc(size));
  memcpy(copy, buffer, size);
  return copy;
}

}  // anonymous namespace

// The indices follow the order of Failures, so a new failure code needs its text at the same
// position. The returned pointers refer to string literals and stay valid after the local array is
// gone.
const char *Code2Ascii(const Failures error) {
  const char *texts[kFailNumEntries + 1];
  texts[0] = "OK";
  texts[1] = "failed to download whitelist";
  texts[2] = "empty whitelist";
  texts[3] = "malformed whitelist";
  texts[4] = "repository name mismatch on whitelist";
  texts[5] = "expired whitelist";
  texts[6] = "invalid whitelist signature";
  texts[7] = "failed to download whitelist (pkcs7)";
  texts[8] = "empty whitelist (pkcs7)";
  texts[9] = "malformed whitelist (pkcs7)";
  texts[10] = "invalid whitelist signer (pkcs7)";
  texts[11] = "invalid whitelist (pkcs7)";
  texts[12] = "failed to verify CA chain";
  texts[13] = "certificate not on whitelist";
  texts[14] = "certificate blacklisted";
  texts[15] = "no text";
  const int index = static_cast<int>(error);
  if ((index < 0) || (index > kFailNumEntries)) return "no text";
  return texts[error];
}

Whitelist::Whitelist()
    : download_manager_(NULL),
      signature_manager_(NULL),
      plain_buf_(NULL),
      pkcs7_buf_(NULL) {
  // Reset frees both buffers, which is why the constructors set the pointers to NULL beforehand.
  Reset();
}

Whitelist::Whitelist(const std::string &fqrn,
                     download::DownloadManager *download_manager,
                     signature::SignatureManager *signature_manager)
    : fqrn_(fqrn),
      download_manager_(download_manager),
      signature_manager_(signature_manager),
      plain_buf_(NULL),
      pkcs7_buf_(NULL) {
  Reset();
}

Whitelist::Whitelist(const Whitelist &other)
    : plain_buf_(NULL), pkcs7_buf_(NULL) {
  CopyFrom(other);
}

Whitelist &Whitelist::operator=(const Whitelist &other) {
  // Without this check, a self-assignment would free the buffers in Reset and then copy from the
  // emptied object.
  if (&other == this) return *this;
  Reset();
  CopyFrom(other);
  return *this;
}

Whitelist::~Whitelist() { Reset(); }

// Overwrites the buffer pointers without freeing them, so the target must be newly constructed or
// Reset. The text and envelope are duplicated, while both objects use the same managers.
void Whitelist::CopyFrom(const Whitelist &other) {
  fqrn_ = other.fqrn_;
  download_manager_ = other.download_manager_;
  signature_manager_ = other.signature_manager_;
  status_ = other.status_;
  fingerprints_ = other.fingerprints_;
  expires_ = other.expires_;
  verification_flags_ = other.verification_flags_;
  other.CopyBuffers(&plain_size_, &plain_buf_, &pkcs7_size_, &pkcs7_buf_);
}

// Leaves fqrn_ and the managers alone: VerifyWhitelist resets in mid-verification and still needs
// the name for its second parse.
void Whitelist::Reset() {
  status_ = kStNone;
  fingerprints_.clear();
  expires_ = 0;
  verification_flags_ = 0;
  free(plain_buf_);
  free(pkcs7_buf_);
  plain_buf_ = NULL;
  pkcs7_buf_ = NULL;
  plain_size_ = 0;
  pkcs7_size_ = 0;
}

void Whitelist::CopyBuffers(unsigned *plain_size, unsigned char **plain_buf,
                            unsigned *pkcs7_size,
                            unsigned char **pkcs7_buf) const {
  *plain_buf = CopyBuffer(plain_buf_, plain_size_);
  *plain_size = (*plain_buf == NULL) ? 0 : plain_size_;
  *pkcs7_buf = CopyBuffer(pkcs7_buf_, pkcs7_size_);
  *pkcs7_size = (*pkcs7_buf == NULL) ? 0 : pkcs7_size_;
}

// Does not look at status_, so after a failed verification it still returns the text that was
// loaded.
std::string Whitelist::ExportString() const {
  if (plain_buf_ == NULL) return "";
  return std::string(reinterpret_cast<const char *>(plain_buf_), plain_size_);
}

time_t Whitelist::expires() const {
  assert(status_ == kStAvailable);
  return expires_;
}

bool Whitelist::IsExpired() const {
  assert(status_ == kStAvailable);
  return expires_ < time(NULL);
}

// Compares from the year downwards, and the first field that differs decides. With an expiry hour
// of 12 on the same day, 11:59 is before it and 12:00 is not. A time that cannot be converted
// counts as not before, hence as expired.
bool Whitelist::IsBefore(time_t now, const struct tm &t_whitelist) {
  struct tm t_local;
  if (gmtime_r(&now, &t_local) == NULL) return false;
  const int now_fields[] = {t_local.tm_year, t_local.tm_mon, t_local.tm_mday,
                            t_local.tm_hour};
  const int expiry_fields[] = {t_whitelist.tm_year, t_whitelist.tm_mon,
                               t_whitelist.tm_mday, t_whitelist.tm_hour};
  for (unsigned i = 0; i < 4; ++i) {
    if (now_fields[i] < expiry_fields[i]) return true;
    if (now_fields[i] > expiry_fields[i]) return false;
  }
  return false;
}

// Fills fingerprints_, expires_ and the flags from the text without checking any signature. It
// appends to fingerprints_ and does not clear it, so callers Reset first. The flags are set last
// and stay 0 when parsing fails.
Failures Whitelist::ParseWhitelist(const unsigned char *whitelist,
                                   const unsigned whitelist_size) {
  const time_t local_timestamp = time(NULL);
  unsigned pos = 0;

  // Creation time stamp: only its length is checked
  if (LineAt(whitelist, whitelist_size, pos).length() != kTimestampLength)
    return kFailMalformed;
  // Each step adds one for the line feed: the expiry line starts at 15 and the name line at 15 +
  // 16 = 31.
  pos += kTimestampLength + 1;

  const std::string expiry_line = LineAt(whitelist, whitelist_size, pos);
  if (expiry_line.length() != kExpiryLineLength) return kFailMalformed;
  struct tm tm_wl;
  // Minutes and seconds stay zero, so expires_ falls on a full hour. struct tm counts years from
  // 1900 and months from 0, hence the subtractions below: month "02" becomes 1.
  memset(&tm_wl, 0, sizeof(tm_wl));
  tm_wl.tm_year = static_cast<int>(String2Uint64(expiry_line.substr(1, 4))) -
                  1900;
  tm_wl.tm_mon = static_cast<int>(String2Uint64(expiry_line.substr(5, 2))) - 1;
  tm_wl.tm_mday = static_cast<int>(String2Uint64(expiry_line.substr(7, 2)));
  tm_wl.tm_hour = static_cast<int>(String2Uint64(expiry_line.substr(9, 2)));
  if (!IsBefore(local_timestamp, tm_wl)) {
    LogKelvo(kLogSignature, kLogDebug | kLogSyslogErr,
             "whitelist lifetime verification failed, expired");
    return kFailExpired;
  }
  expires_ = timegm(&tm_wl);
  pos += kExpiryLineLength + 1;

  const std::string name_line = LineAt(whitelist, whitelist_size, pos);
  if (!fqrn_.empty() && (name_line != "N" + fqrn_)) return kFailNameMismatch;
  pos += name_line.length() + 1;

  bool verify_pkcs7 = false;
  bool verify_cachain = false;
  if (LineAt(whitelist, whitelist_size, pos) == kPkcs7Marker) {
    verify_pkcs7 = true;
    pos += strlen(kPkcs7Marker) + 1;
  }
  // The markers are recognized in this order only; a PKCS#7 marker after the CA chain marker would
  // be handled as a fingerprint line.
  if (LineAt(whitelist, whitelist_size, pos) == kCaChainMarker) {
    verify_cachain = true;
    pos += strlen(kCaChainMarker) + 1;
  }

  // Ends at the "--" line or at the end of the buffer. An empty line still advances pos by one, so
  // the loop terminates. Lines that yield a null hash are skipped.
  while (pos < whitelist_size) {
    const std::string line = LineAt(whitelist, whitelist_size, pos);
    if (line == "--") break;
    const shash::Any fingerprint =
        signature::SignatureManager::MkFromFingerprint(line);
    if (!fingerprint.IsNull()) fingerprints_.push_back(fingerprint);
    pos += line.length() + 1;
  }

  // Exactly one of the RSA and PKCS#7 flags is set, so a parsed text never reaches VerifyWhitelist
  // with flags of 0. The CA chain flag is only recorded here and acts in VerifyLoadedCertificate.
  verification_flags_ = verify_pkcs7 ? kFlagVerifyPkcs7 : kFlagVerifyRsa;
  if (verify_cachain) verification_flags_ |= kFlagVerifyCaChain;
  return kFailOk;
}

Failures Whitelist::VerifyWhitelist() {
  assert(verification_flags_ != 0);
  if (verification_flags_ & kFlagVerifyRsa) {
    if (!signature_manager_->VerifyLetter(plain_buf_, plain_size_, true))
      return kFailBadSignature;
  }

  if (verification_flags_ & kFlagVerifyPkcs7) {
    unsigned char *extracted = NULL;
    unsigned extracted_size = 0;
    std::vector<std::string> alt_uris;
    if (!signature_manager_->VerifyPkcs7(pkcs7_buf_, pkcs7_size_, &extracted,
                                         &extracted_size, &alt_uris)) {
      return kFailBadPkcs7;
    }
    // A valid envelope is not enough: one of the signer's alternative URIs must equal this string
    // exactly, which ties the envelope to the repository.
    const std::string expected_signer = kPkcs7SignerPrefix + fqrn_;
    bool signer_found = false;
    for (unsigned i = 0; i < alt_uris.size(); ++i) {
      if (alt_uris[i] == expected_signer) {
        signer_found = true;
        break;
      }
    }
    if (!signer_found) {
      free(extracted);
      return kFailBadSignaturePkcs7;
    }
    // From here on only the verified embedded text counts
    Reset();
    // Replaces what was read from the separately downloaded plain text, including expiry and
    // flags. Any failure in this second parse, even an expired list or a wrong name, is reported
    // as kFailMalformedPkcs7.
    const Failures parsed = ParseWhitelist(extracted, extracted_size);
    free(extracted);
    if (parsed != kFailOk) return kFailMalformedPkcs7;
  }

  status_ = kStAvailable;
  return kFailOk;
}

// Downloads url into memory; the caller owns *buffer afterwards.  The
// download failure itself is only logged.
bool Whitelist::Download(const std::string &url, const bool probe_hosts,
                         unsigned char **buffer, unsigned *size) {
  kelvo::MemSink sink;
  download::JobInfo job(&url, false, probe_hosts, NULL, &sink);
  const download::Failures result = download_manager_->Fetch(&job);
  if (result != download::kFailOk) {
    LogKelvo(kLogSignature, kLogDebug, "failed to download %s (%d - %s)",
             url.c_str(), result, download::Code2Ascii(result));
    return false;
  }
  *size = sink.pos();
  *buffer = (*size > 0) ? sink.data() : NULL;
  // The sink gives up its memory, which now belongs to *buffer. An empty download yields NULL and
  // leaves the sink in charge.
  if (*size > 0) sink.Release();
  return true;
}

Failures Whitelist::LoadUrl(const std::string &base_url) {
  Reset();
  // An empty base URL downloads from the download manager's current host
  const bool probe_hosts = base_url.empty();
  if (!Download(base_url + "/.kelvowhitelist", probe_hosts, &plain_buf_,
                &plain_size_)) {
    return kFailLoad;
  }
  if (plain_size_ == 0) return kFailEmpty;
  const Failures parsed = ParseWhitelist(plain_buf_, plain_size_);
  if (parsed != kFailOk) return parsed;

  // The plain text has to be parsed first, since only its marker line tells whether an envelope
  // must be fetched.
  if (verification_flags_ & kFlagVerifyPkcs7) {
    if (!Download(base_url + "/.kelvowhitelist.pkcs7", probe_hosts,
                  &pkcs7_buf_, &pkcs7_size_)) {
      return kFailLoadPkcs7;
    }
    if (pkcs7_size_ == 0) return kFailEmptyPkcs7;
  }
  return VerifyWhitelist();
}

// An empty string is reported as kFailMalformed, because the first line fails the length check;
// LoadUrl returns kFailEmpty for an empty download.
Failures Whitelist::LoadMem(const std::string &whitelist) {
  Reset();
  plain_size_ = whitelist.length();
  plain_buf_ = CopyBuffer(
      reinterpret_cast<const unsigned char *>(whitelist.data()), plain_size_);
  if (plain_buf_ == NULL) plain_size_ = 0;
  const Failures parsed = ParseWhitelist(plain_buf_, plain_size_);
  if (parsed != kFailOk) return parsed;
  // No envelope can come with a text in memory
  if (verification_flags_ & kFlagVerifyPkcs7) return kFailLoadPkcs7;
  return VerifyWhitelist();
}

// The blacklist comes first, so a revoked certificate is refused even if the whitelist names it.
// The expiry is not considered here; IsExpired answers that.
Failures Whitelist::VerifyLoadedCertificate() const {
  assert(status_ == kStAvailable);

  const std::vector<std::string> blacklist = signature_manager_->GetBlacklist();
  for (unsigned i = 0; i < blacklist.size(); ++i) {
    const shash::Any revoked =
        signature::SignatureManager::MkFromFingerprint(blacklist[i]);
    if (revoked.IsNull()) continue;
    // The certificate is hashed anew with the algorithm of each entry, so a list may mix
    // algorithms.
    if (signature_manager_->HashCertificate(revoked.algorithm) == revoked)
      return kFailBlacklisted;
  }

  for (unsigned i = 0; i < fingerprints_.size(); ++i) {
    if (signature_manager_->HashCertificate(fingerprints_[i].algorithm) !=
        fingerprints_[i]) {
      continue;
    }
    // The first matching fingerprint decides: if the CA chain fails, later entries are not tried.
    if ((verification_flags_ & kFlagVerifyCaChain) &&
        !signature_manager_->VerifyCaChain()) {
      return kFailBadCaChain;
    }
    return kFailOk;
  }
  return kFailNotListed;
}

std::string Whitelist::CreateString(
    const std::string &fqrn, int validity_days,
    shash::Algorithms hash_algorithm,
    signature::SignatureManager *signature_manager) {
  const std::string fingerprint =
      signature_manager->FingerprintCertificate(hash_algorithm);
  const time_t now = time(NULL);
  // The cast comes before the multiplication because 24856 days already make 2147558400 seconds,
  // more than a 32-bit int holds.
  const time_t expiry = now + static_cast<time_t>(validity_days) * 86400;
  std::string text = WhitelistTimestamp(now) + "\n" + "E" +
                     WhitelistTimestamp(expiry) + "\n" + "N" + fqrn + "\n" +
                     fingerprint + "\n";

  // The hash covers everything before the "--" line, so it must be taken before that line is
  // appended. The RSA signature is then made over the printed hash, not over the text itself.
  shash::Any hash(hash_algorithm);
  shash::HashString(text, &hash);
  const std::string hash_text = hash.ToString();
  text += "--\n" + hash_text + "\n";

  unsigned char *signature = NULL;
  unsigned signature_size = 0;
  const bool signed_ok = signature_manager->SignRsa(
      reinterpret_cast<const unsigned char *>(hash_text.data()),
      hash_text.length(), &signature, &signature_size);
  assert(signed_ok);
  (void)signed_ok;
  // Appended by length, so that zero bytes in the signature do not cut it short.
  text += std::string(reinterpret_cast<char *>(signature), signature_size);
  free(signature);
  return text;
}

}  // namespace whitelist
