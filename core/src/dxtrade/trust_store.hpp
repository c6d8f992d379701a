// The certificates both halves of a DXtrade connection trust: libcurl for the
// HTTPS requests and OpenSSL under the WebSocket for "wss". One definition, so
// that a platform trusted by one half is trusted by the other.
//
//   TrustStore store = trust_store();   // read when a connection is set up
//   // store.ca_file: a PEM bundle; store.ca_dir: a hashed certificate directory
//
// By default that is the system's store as this machine's OpenSSL names it
// (on Debian /etc/ssl/certs/ca-certificates.crt and /etc/ssl/certs, kept
// current by the ca-certificates package). SSL_CERT_FILE names another bundle
// and SSL_CERT_DIR another directory (several joined by ':'), each replacing
// its own half, as for OpenSSL's own tools.
#pragma once

#include <optional>
#include <string>

#include "error.hpp"

namespace quillterm::dxtrade {

struct TrustStore {
  std::optional<std::string> ca_file;
  std::optional<std::string> ca_dir;
};

// Reads the environment each time. A default location that does not exist is
// left out; one named in the environment is kept, so that a wrong name fails
// loudly instead of quietly trusting less.
TrustStore trust_store();

}  // namespace quillterm::dxtrade
