#include "tests/fakes/fake_dxtrade_http.hpp"

#include <fmt/core.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/crc.hpp>

#include <cctype>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "tests/fakes/fake_dxtrade_ws_serve.hpp"
#include "tests/fakes/fake_tls_front.hpp"

namespace quillterm::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// Awaiting with this token yields an (error_code, result) tuple instead of throwing, so a closed
// socket ends a session with `co_return` rather than an exception escaping a detached coroutine.
constexpr auto kTuple = net::experimental::as_tuple(net::use_awaitable);

// Compares header names without regard to ASCII case; the unsigned char cast keeps `tolower`
// defined for bytes above 127.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A gzip member made of stored (uncompressed) deflate blocks: valid for any
// decoder, and needs no compression library.
std::string gzip_stored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  // Stored blocks hold at most 65535 bytes each: 70,000 bytes become one non-final block of 65535
  // and a final one of 4465. The do-while writes one final empty block for empty data, so an empty
  // body is still a whole member.
  size_t pos = 0;
  do {
    size_t n = std::min<size_t>(65535, data.size() - pos);
    bool last = pos + n == data.size();
    // The first byte sets only the final-block bit; then LEN little-endian and its ones'
    // complement, which a decoder checks.
    out += static_cast<char>(last ? 1 : 0);
    out += static_cast<char>(n & 0xff);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(~n & 0xff);
    out += static_cast<char>((~n >> 8) & 0xff);
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  boost::crc_32_type crc;
  crc.process_bytes(data.data(), data.size());
  // The trailer is the CRC-32 of the uncompressed data and its size modulo 2^32, both written low
  // byte first.
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put32(crc.checksum());
  put32(static_cast<std::uint32_t>(data.size()));
  return out;
}

struct Route {
  std::string method;
  std::string path;
  FakeDxTradeHttp::Handler handler;
};

}  // namespace

// Collects every header whose name matches in any case, in the order received; `header` below
// returns only the first.
std::vector<std::string> FakeHttpRequest::header_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

std::optional<std::string> FakeHttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

// Splits on '&' and each part at its first '=', with no percent-decoding: "a=1&b&c=x=y" gives
// (a,1), (b,""), (c,"x=y"); "&&" gives empty pairs, and an empty query gives an empty list.
FakeHeaders FakeHttpRequest::query_params() const {
  FakeHeaders out;
  if (query.empty()) return out;
  size_t pos = 0;
  while (true) {
    size_t amp = query.find('&', pos);
    std::string_view part = std::string_view(query).substr(
        pos, amp == std::string::npos ? std::string::npos : amp - pos);
    size_t eq = part.find('=');
    if (eq == std::string_view::npos)
      out.emplace_back(std::string(part), std::string());
    else
      out.emplace_back(std::string(part.substr(0, eq)), std::string(part.substr(eq + 1)));
    if (amp == std::string::npos) break;
    pos = amp + 1;
  }
  return out;
}

// Each factory sets one Content-Type; Content-Length is added later by `serialize`.
FakeHttpResponse FakeHttpResponse::text(int status, std::string body) {
  FakeHttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return r;
}

FakeHttpResponse FakeHttpResponse::json(int status, std::string body) {
  FakeHttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

FakeHttpResponse FakeHttpResponse::html(int status, std::string body) {
  FakeHttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return r;
}

// A redirect carries no body, only the Location header.
FakeHttpResponse FakeHttpResponse::redirect(std::string location, int status) {
  FakeHttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// Appends without replacing, so duplicates are all sent; returns the response for chaining.
FakeHttpResponse& FakeHttpResponse::header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

// State shared between the test thread and the server thread; `mu` guards routes, requests,
// connections and stopped.
struct FakeDxTradeHttp::Impl {
  mutable std::mutex mu;
  std::vector<Route> routes;
  std::vector<FakeHttpRequest> requests;
  std::size_t connections = 0;
  bool stopped = false;
  // Open connections; touched only on the server thread (and by the frames'
  // destruction, which the io_context below performs, hence the order).
  std::set<tcp::socket*> live;
  FakeDxTradeWs ws;

  // Declared after the data above so that it goes first, taking the pending
  // coroutine frames with it; the acceptor belongs to it and goes before it.
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  std::uint16_t port = 0;
  std::thread thread;
  // https mode only; stopped before the server behind it.
  std::unique_ptr<FakeTlsFront> tls;

  // Searches from the newest route, so a later `route` for the same method and path wins without
  // removing the older one. The handler is returned by copy so it runs outside the lock; an empty
  // one means 404.
  FakeDxTradeHttp::Handler find(const std::string& method, const std::string& path) const {
    std::lock_guard lock(mu);
    for (auto it = routes.rbegin(); it != routes.rend(); ++it)
      if (it->method == method && it->path == path) return it->handler;
    return {};
  }

  // The status line and headers, and the body bytes to send after them.
  static std::pair<std::string, std::string> serialize(const FakeHttpResponse& r, bool keep_alive) {
    // Content-Length is taken from the whole (possibly gzipped) body before the cut, so a 100-byte
    // body cut at 40 announces 100 and sends 40.
    std::string body = r.gzip ? gzip_stored(r.body) : r.body;
    std::string head =
        fmt::format("HTTP/1.1 {} {}\r\n", r.status,
                    std::string_view(http::obsolete_reason(static_cast<http::status>(r.status))));
    for (const auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
    if (r.gzip) head += "Content-Encoding: gzip\r\n";
    head += fmt::format("Content-Length: {}\r\n", body.size());
    if (!keep_alive) head += "Connection: close\r\n";
    head += "\r\n";
    if (r.cut_body_after) body.resize(std::min(body.size(), *r.cut_body_after));
    return {std::move(head), std::move(body)};
  }

  net::awaitable<void> session(tcp::socket sock) {
    // Removes the socket from `live` however the frame ends, including destruction of a suspended
    // frame.
    struct Live {
      std::set<tcp::socket*>& set;
      tcp::socket* s;
      ~Live() { set.erase(s); }
    } registered{live, &sock};
    live.insert(&sock);
    beast::flat_buffer buf;
    for (;;) {
      // A fresh parser per request, since one parser reads one message; `buf` lives across
      // requests so bytes that arrive behind one request are kept for the next.
      http::request_parser<http::string_body> parser;
      // Raises beast's default body limit so large uploads are read whole.
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(sock, buf, parser, kTuple);
      if (ec) co_return;
      const auto& req = parser.get();

      FakeHttpRequest rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      auto q = rec.target.find('?');
      rec.path = rec.target.substr(0, q);
      if (q != std::string::npos) rec.query = rec.target.substr(q + 1);
      for (const auto& f : req)
        rec.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      rec.body = req.body();
      {
        std::lock_guard lock(mu);
        requests.push_back(rec);
      }
      if (beast::websocket::is_upgrade(req) && rec.path.ends_with("/client/connector")) {
        // The parsed upgrade request is handed over with the socket; after the websocket ends the
        // connection is not reused for HTTP.
        co_await detail::WsAccess::serve(ws, sock, parser.release(), std::move(rec));
        co_return;
      }

      auto handler = find(rec.method, rec.path);
      FakeHttpResponse resp =
          handler ? handler(rec) : FakeHttpResponse::text(404, "no route for " + rec.target);
      // The delay comes before any outcome, so it also postpones a reset or a silent close.
      if (resp.delay.count() > 0) {
        net::steady_timer timer(sock.get_executor(), resp.delay);
        co_await timer.async_wait(kTuple);
      }
      if (resp.reset) {
        beast::error_code ignored;
        // A zero linger makes close send a TCP reset instead of an orderly end.
        sock.set_option(net::socket_base::linger(true, 0), ignored);
        sock.close(ignored);
        co_return;
      }
      if (resp.no_answer) {
        beast::error_code ignored;
        // The client sees the connection end with no response at all.
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
      // A cut body forces a close, so the client meets end of stream instead of waiting for the
      // missing bytes.
      const bool keep_alive = req.keep_alive() && !resp.cut_body_after;
      auto [head, body] = serialize(resp, keep_alive);
      // With a body delay the head goes first, then the pause; clearing `head` makes the write
      // below send only the body.
      if (resp.body_delay.count() > 0) {
        auto [hec, hn] = co_await net::async_write(sock, net::buffer(head), kTuple);
        if (hec) co_return;
        net::steady_timer timer(sock.get_executor(), resp.body_delay);
        co_await timer.async_wait(kTuple);
        head.clear();
      }
      head += body;
      auto [wec, wn] = co_await net::async_write(sock, net::buffer(head), kTuple);
      // Otherwise the loop reads the next request on the same connection.
      if (wec || !keep_alive) {
        beast::error_code ignored;
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        co_return;
      }
    }
  }

  net::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTuple);
      // Fails once `stop` closes the acceptor, ending the loop.
      if (ec) co_return;
      {
        std::lock_guard lock(mu);
        // Counted on accept, so a connection that sends nothing still counts.
        ++connections;
      }
      net::co_spawn(ioc, session(std::move(sock)), net::detached);
    }
  }
};

// Listening is set up before the constructor returns, so `port()` is valid and early clients queue
// in the backlog. The thread holds a raw Impl pointer, which `stop` outlives by joining it.
FakeDxTradeHttp::FakeDxTradeHttp() : impl_(std::make_unique<Impl>()) {
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  net::co_spawn(impl_->ioc, impl_->accept_loop(), net::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->ioc.run(); });
}

FakeDxTradeHttp::FakeDxTradeHttp(const TestCertificate& identity) : FakeDxTradeHttp() {
  // The TLS front forwards to the plain port; `port` and `base_url` then report the front's port.
  impl_->tls = std::make_unique<FakeTlsFront>(impl_->port, identity);
}

FakeDxTradeHttp::~FakeDxTradeHttp() {
  stop();
}

void FakeDxTradeHttp::use_identity(const TestCertificate& identity) {
  if (impl_->tls) impl_->tls->use_identity(identity);
}

// Safe to call twice: the flag under the mutex makes later calls return at once.
void FakeDxTradeHttp::stop() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  if (impl_->tls) impl_->tls->stop();
  // Close the listener and every connection on the server thread, so that
  // clients see the platform go away at once, then end the thread.
  std::promise<void> closed;
  // `live` and the sockets are touched only on the server thread; waiting on the promise ensures
  // the closes ran before `ioc.stop` could leave the posted handler unrun.
  net::post(impl_->ioc, [impl = impl_.get(), &closed] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (auto* s : impl->live) s->close(ignored);
    closed.set_value();
  });
  closed.get_future().wait();
  impl_->ioc.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeDxTradeHttp::port() const {
  return impl_->tls ? impl_->tls->port() : impl_->port;
}

std::string FakeDxTradeHttp::base_url() const {
  return fmt::format("{}://127.0.0.1:{}", impl_->tls ? "https" : "http", port());
}

void FakeDxTradeHttp::route(std::string method, std::string path, FakeHttpResponse response) {
  // Each request gets its own copy of the fixed response.
  route(std::move(method), std::move(path),
        Handler([response = std::move(response)](const FakeHttpRequest&) { return response; }));
}

void FakeDxTradeHttp::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes.push_back(Route{std::move(method), std::move(path), std::move(handler)});
}

// A copy, so the caller may read it while the server keeps recording.
std::vector<FakeHttpRequest> FakeDxTradeHttp::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// Compares the path alone, the query having been split off when recorded.
std::vector<FakeHttpRequest> FakeDxTradeHttp::requests_to(std::string_view path) const {
  std::lock_guard lock(impl_->mu);
  std::vector<FakeHttpRequest> out;
  for (const auto& r : impl_->requests)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeDxTradeHttp::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

std::size_t FakeDxTradeHttp::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->connections;
}

FakeDxTradeWs& FakeDxTradeHttp::ws() {
  return impl_->ws;
}

// The port had a listener bound and then closed, so at return nothing here listens on it.
std::string unreachable_base_url() {
  net::io_context ioc;
  tcp::acceptor a(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  auto port = a.local_endpoint().port();
  a.close();
  return fmt::format("http://127.0.0.1:{}", port);
}

}  // namespace quillterm::testing
