// The TLS side of the fake platform: a listener on 127.0.0.1 that completes
// the TLS handshake with a given certificate and relays the plain bytes to
// the fake's HTTP and WebSocket server. FakeDxTradeHttp runs one in its
// https + wss mode; tests do not use it directly.
#pragma once

#include <cstdint>
#include <memory>

#include "tests/fakes/test_certs.hpp"

namespace quillterm::testing {

class FakeTlsFront {
 public:
  FakeTlsFront(std::uint16_t backend_port, const TestCertificate& identity);
  ~FakeTlsFront();
  FakeTlsFront(const FakeTlsFront&) = delete;
  FakeTlsFront& operator=(const FakeTlsFront&) = delete;

  std::uint16_t port() const;
  // Handshakes that start from now on present this certificate.
  void use_identity(const TestCertificate& identity);
  // Stops listening and drops every connection; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quillterm::testing
