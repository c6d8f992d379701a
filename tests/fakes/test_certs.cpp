/*
 * Builds certificates in memory with OpenSSL: make_cert fills in the fields and extensions shared
 * by the CA and its server certificates, the TestCa constructor signs its own certificate with a
 * fresh key, and issue() signs each server certificate with that same key. OpenSSL objects are
 * owned through the Key and Cert deleters, and every failing call throws std::runtime_error
 * through check().
 */
#include "tests/fakes/test_certs.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

namespace quillterm::testing {

namespace {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Key new_key() {
  Key k(EVP_EC_gen("P-256"));
  check(k != nullptr, "key generation");
  return k;
}

// The memory BIO's data is copied into the string before the BIO is freed, since the pointer from
// BIO_get_mem_data points into the BIO.
std::string pem_of(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  check(b && PEM_write_bio_X509(b, c) == 1, "writing a certificate");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

std::string pem_of(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  check(b && PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "writing a key");
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(b);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  check(ext != nullptr, "building an extension");
  check(X509_add_ext(cert, ext, -1) == 1, "adding an extension");
  X509_EXTENSION_free(ext);
}

// An unsigned certificate for `subject_key` named `cn`, issued by `issuer`
// (itself when null).
Cert make_cert(EVP_PKEY* subject_key, const std::string& cn, X509* issuer, long not_before_s,
               long not_after_s) {
  Cert c(X509_new());
  check(c != nullptr, "allocation");
  // The version value 2 means X.509 v3, which extensions need.
  X509_set_version(c.get(), 2);
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial number");
  // Clearing the top bit keeps the 16-byte serial a positive integer.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c.get())), "serial number");
  BN_free(bn);
  // Validity is given in seconds from now, negative for the past.
  X509_gmtime_adj(X509_getm_notBefore(c.get()), not_before_s);
  X509_gmtime_adj(X509_getm_notAfter(c.get()), not_after_s);
  X509_NAME* name = X509_get_subject_name(c.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509* iss = issuer ? issuer : c.get();
  check(X509_set_issuer_name(c.get(), X509_get_subject_name(iss)) == 1, "issuer name");
  check(X509_set_pubkey(c.get(), subject_key) == 1, "public key");
  // The subject key identifier goes on first: for a self-issued certificate the authority key
  // identifier is taken from it, and for an issued one from the CA's.
  add_ext(c.get(), iss, NID_subject_key_identifier, "hash");
  add_ext(c.get(), iss, NID_authority_key_identifier, "keyid:always");
  // Only a self-issued certificate is marked as a CA allowed to sign certificates.
  if (!issuer) {
    add_ext(c.get(), iss, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(c.get(), iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  }
  return c;
}

}  // namespace

struct TestCa::Impl {
  Key key;
  Cert cert;
  std::string pem;
};

TestCa::TestCa(const std::string& common_name) : impl_(std::make_unique<Impl>()) {
  impl_->key = new_key();
  impl_->cert = make_cert(impl_->key.get(), common_name, nullptr, -3600, 30L * 24 * 3600);
  check(X509_sign(impl_->cert.get(), impl_->key.get(), EVP_sha256()) > 0, "signing");
  impl_->pem = pem_of(impl_->cert.get());
}

TestCa::~TestCa() = default;

const std::string& TestCa::cert_pem() const {
  return impl_->pem;
}

std::string TestCa::hashed_name() const {
  char buf[16];
  // The hash is printed as eight hex digits with a .0 suffix: a hash of 0x1a2b3c gives 001a2b3c.0.
  std::snprintf(buf, sizeof buf, "%08lx.0", X509_subject_name_hash(impl_->cert.get()));
  return buf;
}

TestCertificate TestCa::issue(const CertificateSpec& spec) const {
  Key key = new_key();
  const long day = 24 * 3600;
  const std::string cn =
      spec.dns.empty() ? (spec.ips.empty() ? "server" : spec.ips[0]) : spec.dns[0];
  Cert c = make_cert(key.get(), cn, impl_->cert.get(), spec.expired ? -2 * day : -3600,
                     spec.expired ? -day : 30 * day);
  std::string san;
  for (const auto& d : spec.dns) san += (san.empty() ? "DNS:" : ",DNS:") + d;
  for (const auto& ip : spec.ips) san += (san.empty() ? "IP:" : ",IP:") + ip;
  if (!san.empty()) add_ext(c.get(), impl_->cert.get(), NID_subject_alt_name, san);
  add_ext(c.get(), impl_->cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  add_ext(c.get(), impl_->cert.get(), NID_ext_key_usage, "serverAuth");
  // Signed with the CA's key only after every extension is in place, since the signature covers
  // them.
  check(X509_sign(c.get(), impl_->key.get(), EVP_sha256()) > 0, "signing");
  return TestCertificate{pem_of(c.get()), pem_of(key.get())};
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // A failed open or write leaves the stream in a failed state, so this throws.
  check(static_cast<bool>(out), "writing a file");
}

}  // namespace quillterm::testing
