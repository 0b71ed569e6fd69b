/*
 * Chooses the certificate directory and bundle file for HTTPS and hands them to libcurl handles.
 * The constructor takes both from the environment, with a fixed directory as fallback;
 * UseSystemCertificatePath can replace that choice by searching the system directories. Changes
 * reach a handle only through a later ApplySslCertificatePath call.
 */
#include "kelvo/network/ssl.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdlib>

#include "kelvo/util/string.h"

namespace {

std::string GetNonEmptyEnv(const char *name) {
  const char *value = getenv(name);
  return (value != NULL) ? value : "";
}

bool IsFileOrLink(const std::string &path) {
  struct stat info;
  // lstat looks at the link itself, so a symbolic link counts even if its target is missing.
  if (lstat(path.c_str(), &info) != 0) return false;
  return S_ISREG(info.st_mode) || S_ISLNK(info.st_mode);
}

// True when the directory holds a regular file or link named *.pem or *.crt.
bool HasCertificates(const std::string &directory) {
  DIR *dirp = opendir(directory.c_str());
  if (dirp == NULL) return false;
  bool found = false;
  struct dirent *entry;
  while (!found && (entry = readdir(dirp)) != NULL) {
    const std::string name = entry->d_name;
    if (!HasSuffix(name, ".pem", false) && !HasSuffix(name, ".crt", false))
      continue;
    found = IsFileOrLink(directory + "/" + name);
  }
  closedir(dirp);
  return found;
}

}  // anonymous namespace

SslCertificateStore::SslCertificateStore() {
  ca_path_ = GetNonEmptyEnv("X509_CERT_DIR");
  if (ca_path_.empty()) ca_path_ = "/etc/grid-security/certificates";
  ca_bundle_ = GetNonEmptyEnv("X509_CERT_BUNDLE");
}

bool SslCertificateStore::ApplySslCertificatePath(CURL *handle) const {
  CURLcode retval = curl_easy_setopt(handle, CURLOPT_CAPATH, ca_path_.c_str());
  if (retval != CURLE_OK) return false;
  // Without a bundle, CURLOPT_CAINFO is left untouched, so a value already set on the handle or
  // libcurl's default stays in force.
  if (!ca_bundle_.empty()) {
    retval = curl_easy_setopt(handle, CURLOPT_CAINFO, ca_bundle_.c_str());
    if (retval != CURLE_OK) return false;
  }
  return true;
}

void SslCertificateStore::UseSystemCertificatePath() {
  static const char *candidates[] = {
    "/etc/ssl/certs", "/etc/pki/tls/certs", "/etc/ssl", "/etc/pki/tls",
    "/etc/pki/ca-trust/extracted/pem", "/etc/ssl",
  };
  for (unsigned i = 0; i < sizeof(candidates) / sizeof(candidates[0]); ++i) {
    const std::string directory = candidates[i];
    if (!HasCertificates(directory)) continue;
    const std::string bundle = directory + "/ca-bundle.crt";
    // A bundle already set, for instance from the environment, wins over the one found here,
    // whereas ca_path_ is replaced in either case.
    if (ca_bundle_.empty() && IsFileOrLink(bundle)) ca_bundle_ = bundle;
    ca_path_ = directory;
    return;
  }
  ca_path_ = "/etc/ssl/certs";
}
