#ifndef KELVO_MANIFEST_H_
#define KELVO_MANIFEST_H_

#include <stdint.h>

#include <map>
#include <string>

#include "kelvo/crypto/hash.h"

namespace manifest {

// The client's note of the last root catalog it mounted for a repository,
// kept beside the cache as "kelvochecksum.<repository>".
struct Breadcrumb {
  static constexpr uint64_t kInvalidRevision = static_cast<uint64_t>(-1);

  Breadcrumb() : timestamp(0), revision(kInvalidRevision) {}
  Breadcrumb(const shash::Any &h, uint64_t t, uint64_t r)
      : catalog_hash(h), timestamp(t), revision(r) {}
  // Reads the text form of ToString; missing pieces stay null/0.
  explicit Breadcrumb(const std::string &from_string);

  // Atomically, through a temporary file and a rename.
  bool Export(const std::string &fqrn, const std::string &directory,
              const int mode) const;
  // "<hash>T<timestamp>R<revision>", without a line end.
  std::string ToString() const;
  bool IsValid() const;

  shash::Any catalog_hash;
  uint64_t timestamp;
  uint64_t revision;
};

// The repository's manifest ".kelvopublished": names the root catalog and
// the other top-level objects by content hash.
class Manifest {
 public:
  // Null when one of the keys C, R, D or S is missing or unreadable.
  static Manifest *LoadMem(const unsigned char *buffer, const unsigned length);
  static Manifest *LoadFile(const std::string &from_path);
  static Manifest *Load(const std::map<char, std::string> &content);

  Manifest(const shash::Any &catalog_hash, const uint64_t catalog_size,
           const std::string &root_path);
  Manifest(const shash::Any &catalog_hash, const uint64_t catalog_size,
           const shash::Md5 &root_path, const uint32_t ttl,
           const uint64_t revision, const shash::Any &micro_catalog_hash,
           const std::string &repository_name, const shash::Any &certificate,
           const shash::Any &history, const uint64_t publish_timestamp,
           const bool garbage_collectable, const bool has_alt_catalog_path,
           const shash::Any &meta_info, const shash::Any &reflog_hash);

  std::string ExportString() const;
  // A partly written file is removed.
  bool Export(const std::string &path) const;
  bool ExportBreadcrumb(const std::string &directory, const int mode) const;
  static Breadcrumb ReadBreadcrumb(const std::string &repo_name,
                                   const std::string &directory);

  // Relative to the repository root.
  std::string MakeCertificatePath() const;

  shash::Algorithms GetHashAlgorithm() const {
    return catalog_hash_.algorithm;
  }

  const shash::Any &catalog_hash() const { return catalog_hash_; }
  uint64_t catalog_size() const { return catalog_size_; }
  const shash::Md5 &root_path() const { return root_path_; }
  uint32_t ttl() const { return ttl_; }
  uint64_t revision() const { return revision_; }
  const shash::Any &micro_catalog_hash() const { return micro_catalog_hash_; }
  const std::string &repository_name() const { return repository_name_; }
  const shash::Any &certificate() const { return certificate_; }
  const shash::Any &history() const { return history_; }
  uint64_t publish_timestamp() const { return publish_timestamp_; }
  bool garbage_collectable() const { return garbage_collectable_; }
  bool has_alt_catalog_path() const { return has_alt_catalog_path_; }
  const shash::Any &meta_info() const { return meta_info_; }
  const shash::Any &reflog_hash() const { return reflog_hash_; }

  void set_catalog_hash(const shash::Any &v) { catalog_hash_ = v; }
  void set_catalog_size(const uint64_t v) { catalog_size_ = v; }
  void set_root_path(const shash::Md5 &v) { root_path_ = v; }
  void set_ttl(const uint32_t v) { ttl_ = v; }
  void set_revision(const uint64_t v) { revision_ = v; }
  void set_micro_catalog_hash(const shash::Any &v) { micro_catalog_hash_ = v; }
  void set_repository_name(const std::string &v) { repository_name_ = v; }
  void set_certificate(const shash::Any &v) { certificate_ = v; }
  void set_history(const shash::Any &v) { history_ = v; }
  void set_publish_timestamp(const uint64_t v) { publish_timestamp_ = v; }
  void set_garbage_collectability(const bool v) { garbage_collectable_ = v; }
  void set_has_alt_catalog_path(const bool v) { has_alt_catalog_path_ = v; }
  void set_meta_info(const shash::Any &v) { meta_info_ = v; }
  void set_reflog_hash(const shash::Any &v) { reflog_hash_ = v; }

  // Stamps the publication time of a manifest about to be stored: now, but
  // never below not_before (the root catalog's last-modified time) nor below
  // the time it carries already.  Clients refuse a manifest older than the
  // root catalog they have mounted, so a clock that went back must not hide
  // a new revision.
  void StampPublication(const uint64_t not_before);

 private:
  shash::Any catalog_hash_;
  uint64_t catalog_size_;
  shash::Md5 root_path_;
  uint32_t ttl_;
  uint64_t revision_;
  shash::Any micro_catalog_hash_;
  std::string repository_name_;
  shash::Any certificate_;
  shash::Any history_;
  uint64_t publish_timestamp_;
  bool garbage_collectable_;
  bool has_alt_catalog_path_;
  shash::Any meta_info_;
  shash::Any reflog_hash_;
};

}  // namespace manifest

#endif  // KELVO_MANIFEST_H_
