/*
 * Finds the CA bundle and CA directory. For each one, OpenSSL's environment variable wins when it
 * is set and non-empty; otherwise OpenSSL's default path is used if stat finds it, and otherwise
 * nothing.
 */
#include "dxtrade/trust_store.hpp"

#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdlib>

namespace quillterm::dxtrade {

namespace {

std::optional<std::string> location(const char* env_name, const char* fallback) {
  if (const char* v = std::getenv(env_name); v != nullptr && *v != '\0') return std::string(v);
  struct stat st {};
  if (fallback != nullptr && ::stat(fallback, &st) == 0) return std::string(fallback);
  return std::nullopt;
}

}  // namespace

TrustStore trust_store() {
  return TrustStore{
      .ca_file = location(X509_get_default_cert_file_env(), X509_get_default_cert_file()),
      .ca_dir = location(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()),
  };
}

}  // namespace quillterm::dxtrade
