// A fake DXtrade platform, HTTP side: an HTTP/1.1 server on 127.0.0.1 (plain
// TCP, keep-alive) that answers scripted routes and records every request it
// receives, headers in wire order (duplicates kept) and bodies included.
//
//   FakeDxTradeHttp fake;                                   // listens at once
//   fake.route("POST", "/api/auth/login",
//              FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":true}})")
//                  .header("Set-Cookie", "SID=abc; Path=/"));
//   fake.route("GET", "/api/x", [](const FakeHttpRequest& r) { return FakeHttpResponse::text(200,
//   r.body); });
//   ... fake.base_url() ...                                 // "http://127.0.0.1:PORT"
//   auto reqs = fake.requests_to("/api/auth/login");
//
// Routes match the method and the path (the target before "?") exactly; a
// later route for the same method and path replaces the earlier one. Requests
// without a route get 404. Handlers run on the server's own thread.
//
// In its https + wss mode (constructed with a certificate) the same server sits
// behind a TLS listener on 127.0.0.1 (fake_tls_front.hpp): base_url() is then
// "https://127.0.0.1:PORT" and the stream "wss://...", and use_identity()
// changes the certificate for the handshakes that follow, so that a test can
// let the login pass and the WebSocket fail.
//
// The server runs on one Boost.Asio io_context thread with one coroutine per
// connection (fake_dxtrade_http.cpp). WebSocket upgrades of a path ending in
// "/client/connector" go to the WebSocket side, scripted through ws()
// (fake_dxtrade_ws.hpp); other upgrade requests are routed like any request.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillterm::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

class FakeDxTradeWs;
struct TestCertificate;

struct FakeHttpRequest {
  std::string method;
  std::string target;   // path and query as sent
  std::string path;     // before "?"
  std::string query;    // after "?", undecoded
  FakeHeaders headers;  // names as sent, in wire order
  std::string body;

  // Every value of the header (any letter case), in wire order.
  std::vector<std::string> header_values(std::string_view name) const;
  // The first value, if any.
  std::optional<std::string> header(std::string_view name) const;
  // The query split at "&" and then at the first "=", undecoded.
  FakeHeaders query_params() const;
};

struct FakeHttpResponse {
  int status = 200;
  FakeHeaders headers;  // sent in this order; Content-Length is added
  std::string body;
  bool gzip = false;                        // send the body gzip-encoded
  std::chrono::milliseconds delay{0};       // wait before answering
  std::chrono::milliseconds body_delay{0};  // wait between the headers and the body
  // Announce the whole body but send only this many bytes of it, then close.
  std::optional<std::size_t> cut_body_after;
  // Close the connection without answering at all.
  bool no_answer = false;
  // Reset the connection (a close with a zero linger time, which sends RST) without answering.
  bool reset = false;

  static FakeHttpResponse text(int status, std::string body);
  static FakeHttpResponse json(int status, std::string body);
  static FakeHttpResponse html(int status, std::string body);
  // A redirect to `location` (status 302 unless given).
  static FakeHttpResponse redirect(std::string location, int status = 302);
  FakeHttpResponse& header(std::string name, std::string value);
};

class FakeDxTradeHttp {
 public:
  using Handler = std::function<FakeHttpResponse(const FakeHttpRequest&)>;

  FakeDxTradeHttp();
  // https + wss: TLS with this certificate in front of the same server.
  explicit FakeDxTradeHttp(const TestCertificate& identity);
  ~FakeDxTradeHttp();
  FakeDxTradeHttp(const FakeDxTradeHttp&) = delete;
  FakeDxTradeHttp& operator=(const FakeDxTradeHttp&) = delete;

  // The port that base_url() names (the TLS listener's in https mode).
  std::uint16_t port() const;
  std::string base_url() const;
  // https mode: later TLS handshakes present this certificate.
  void use_identity(const TestCertificate& identity);

  void route(std::string method, std::string path, FakeHttpResponse response);
  void route(std::string method, std::string path, Handler handler);

  std::vector<FakeHttpRequest> requests() const;
  std::vector<FakeHttpRequest> requests_to(std::string_view path) const;
  void clear_requests();
  // TCP connections accepted so far.
  std::size_t connections() const;

  // The WebSocket side: scripts for the upgrades and what the client sent.
  FakeDxTradeWs& ws();

  // Stops listening and drops every connection; the destructor calls it.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A base URL where nothing listens (a port just bound and released).
std::string unreachable_base_url();

}  // namespace quillterm::testing
