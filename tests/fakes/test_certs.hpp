// Throw-away certificates for TLS tests, made at run time with OpenSSL: a CA
// and server certificates it signs, valid, expired or for other names.
//
//   TestCa ca("quillterm test CA");
//   TestCertificate good = ca.issue({.dns = {"localhost"}, .ips = {"127.0.0.1"}});
//   TestCertificate old = ca.issue({.dns = {"localhost"}, .expired = true});
//   write_file(dir / "ca.pem", ca.cert_pem());   // for SSL_CERT_FILE
//
// Keys are P-256, signatures SHA-256; nothing touches the disk unless asked.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace quillterm::testing {

struct TestCertificate {
  std::string cert_pem;  // the server certificate
  std::string key_pem;   // its private key (PKCS#8)
};

struct CertificateSpec {
  std::vector<std::string> dns;  // subjectAltName DNS entries
  std::vector<std::string> ips;  // subjectAltName IP entries
  bool expired = false;          // valid from two days ago until yesterday
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const;
  // The file name OpenSSL looks for in a hashed certificate directory
  // ("{subject hash}.0"), for SSL_CERT_DIR.
  std::string hashed_name() const;
  // A server certificate signed by this CA; throws std::runtime_error when
  // OpenSSL fails.
  TestCertificate issue(const CertificateSpec& spec) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

void write_file(const std::filesystem::path& path, const std::string& text);

}  // namespace quillterm::testing
