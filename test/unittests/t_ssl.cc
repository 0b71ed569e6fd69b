/*
 * Checks how a certificate store picks its CA directory and bundle from X509_CERT_DIR and
 * X509_CERT_BUNDLE. The test builds a new store after each change of the environment, then lets
 * the second one search the system directories and apply the result to a curl handle. Guards put
 * both variables back afterwards.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "kelvo/network/ssl.h"

namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Keeps the name pointer, so the name must outlive the guard, but copies the value, which later
  // setenv calls may overwrite.
  explicit EnvGuard(const char *name) : name_(name), had_(false) {
    const char *value = getenv(name);
    if (value != NULL) {
      had_ = true;
      value_ = value;
    }
  }
  ~EnvGuard() {
    if (had_) {
      setenv(name_, value_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char *name_;
  bool had_;
  std::string value_;
};

}  // anonymous namespace

TEST(T_SslCertificateStore, Environment) {
  EnvGuard dir_guard("X509_CERT_DIR");
  EnvGuard bundle_guard("X509_CERT_BUNDLE");

  // An empty directory variable counts like an unset one.
  setenv("X509_CERT_DIR", "", 1);
  unsetenv("X509_CERT_BUNDLE");
  SslCertificateStore defaults;
  EXPECT_EQ("/etc/grid-security/certificates", defaults.GetCaPath());
  EXPECT_EQ("", defaults.GetCaBundle());

  setenv("X509_CERT_DIR", "/my/ca/dir", 1);
  setenv("X509_CERT_BUNDLE", "/my/bundle.pem", 1);
  SslCertificateStore configured;
  EXPECT_EQ("/my/ca/dir", configured.GetCaPath());
  EXPECT_EQ("/my/bundle.pem", configured.GetCaBundle());

  // A bundle given by the environment survives the system directory search.
  configured.UseSystemCertificatePath();
  EXPECT_EQ("/my/bundle.pem", configured.GetCaBundle());
  EXPECT_NE("/my/ca/dir", configured.GetCaPath());

  CURL *handle = curl_easy_init();
  ASSERT_TRUE(handle != NULL);
  EXPECT_TRUE(configured.ApplySslCertificatePath(handle));
  curl_easy_cleanup(handle);
}
