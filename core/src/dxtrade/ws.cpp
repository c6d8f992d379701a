#include "dxtrade/ws.hpp"

#include <fmt/core.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <variant>

#include "dxtrade/trust_store.hpp"
#include "dxtrade/ws_request.hpp"

namespace quillterm::dxtrade::ws {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;

using detail::iequals;
using detail::parse_url;
using detail::valid_header_value;

namespace {

// The largest message we accept; the platform's snapshots are well below it.
constexpr std::size_t kMaxMessage = 64 * 1024 * 1024;
// How long a write may take before the connection counts as dead.
constexpr milliseconds kWriteTimeout{30000};
// How long close() waits for the peer to answer its close frame.
constexpr milliseconds kCloseWait{1000};

enum class Stage { Connect, Tls, Upgrade, Stream };

bool is_ssl_error(const beast::error_code& ec) {
  return ec.category() == net::error::get_ssl_category() ||
         ec.category() == ssl::error::get_stream_category();
}

// A Beast, Asio or OpenSSL failure in the client's own terms.
WsError map_error(const beast::error_code& ec, Stage stage) {
  using K = WsError::Kind;
  if (ec == websocket::error::closed) return WsError::of(K::ConnectionClosed);
  if (ec.category() == beast::error_code(websocket::error::closed).category()) {
    switch (static_cast<websocket::error>(ec.value())) {
      case websocket::error::buffer_overflow:
      case websocket::error::message_too_big:
        return WsError::of(K::Capacity, ec.message());
      case websocket::error::bad_frame_payload:
      case websocket::error::bad_close_payload:
        return WsError::of(K::Utf8);
      default:
        return WsError::of(K::Protocol, ec.message());
    }
  }
  if (is_ssl_error(ec)) return WsError::of(K::Tls, ec.message());
  if (stage == Stage::Tls && ec == net::error::eof) return WsError::of(K::Tls, ec.message());
  if (ec.category() == beast::error_code(beast::http::error::end_of_stream).category()) {
    if (ec == beast::http::error::end_of_stream)
      return WsError::io("connection closed before the upgrade was answered");
    return WsError::of(K::HttpFormat, ec.message());
  }
  if (stage == Stage::Stream && ec == net::error::eof)
    return WsError::of(K::Protocol, "Connection reset without closing handshake");
  return WsError::io(ec.message());
}

using PlainWs = websocket::stream<tcp::socket>;
using TlsWs = websocket::stream<ssl::stream<tcp::socket>>;

}  // namespace

std::string WsError::to_string() const {
  switch (kind) {
    case Kind::ConnectionClosed:
      return "Connection closed normally";
    case Kind::AlreadyClosed:
      return "Trying to work with closed connection";
    case Kind::Io:
      return fmt::format("IO error: {}", detail);
    case Kind::Tls:
      return fmt::format("TLS error: {}", detail);
    case Kind::Capacity:
      return fmt::format("Space limit exceeded: {}", detail);
    case Kind::Protocol:
      return fmt::format("WebSocket protocol error: {}", detail);
    case Kind::WriteBufferFull:
      return "Write buffer is full";
    case Kind::Utf8:
      return "UTF-8 encoding error";
    case Kind::AttackAttempt:
      return "Attack attempt detected";
    case Kind::Url:
      return fmt::format("URL error: {}", detail);
    case Kind::Http:
      return fmt::format("HTTP error: {}", status);
    case Kind::HttpFormat:
      return fmt::format("HTTP format error: {}", detail);
  }
  return detail;
}

Error error_from(const WsError& e) {
  return Error::websocket(e.to_string());
}

// ---- the socket ----

struct Socket::Impl {
  // Declared first so that it goes last: the streams below deregister from it.
  net::io_context ioc{1};
  std::optional<ssl::context> tls;
  std::variant<std::monostate, PlainWs, TlsWs> ws;
  HeaderList sent;
  std::optional<milliseconds> read_timeout;

  // The one read that may be in flight, and its result until read() hands it out. The
  // message is read into this buffer, checked as UTF-8 there by Beast as it comes and handed
  // out as a view of it; the next read empties it but keeps its capacity, so that a stream of
  // day-sized order lists does not grow (and fault in) a buffer of megabytes for each one.
  beast::flat_buffer rbuf;
  bool reading = false;
  bool read_done = false;
  beast::error_code read_ec;
  bool read_text = false;
  // A ping or pong that arrived while read() waited.
  std::optional<websocket::frame_type> control;
  // When bytes last arrived, for other threads to read; and how much of the pending frame
  // had arrived when we last looked (the read appends each piece to rbuf as it comes).
  std::shared_ptr<std::atomic<Clock::rep>> last_bytes =
      std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
  std::size_t seen_bytes = 0;

  enum class State { Open, Closed, Failed };
  State state = State::Open;
  // The peer's close frame, once a read has returned it, and the text of its reason.
  std::optional<WsMessage> peer_close;
  std::string close_reason;

  // What waker() holds of this socket: other threads reach the io_context only through it and
  // under its lock, and the destructor cuts it before anything here goes.
  struct WakeLink {
    std::mutex mutex;
    Impl* impl = nullptr;  // guarded by mutex; none once the socket is gone
  };
  std::shared_ptr<WakeLink> wake_link = std::make_shared<WakeLink>();
  // Set by the handler a waker posts; like every other field, only touched on the thread that
  // runs the io_context, so a read's wait sees it without a lock of its own.
  bool woken = false;

  // Posted rather than done here: the reading thread owns every part of the stream, and the
  // io_context is the one part that other threads may hand work to. The posted handler ends
  // a run_one() that waits; one that nothing waited for runs with a later one, harmless.
  static std::function<void()> wake_through(std::shared_ptr<WakeLink> link) {
    return [link = std::move(link)] {
      std::lock_guard lock(link->mutex);
      if (Impl* s = link->impl) net::post(s->ioc, [s] { s->woken = true; });
    };
  }

  Impl() { wake_link->impl = this; }
  ~Impl() {
    {
      std::lock_guard lock(wake_link->mutex);
      wake_link->impl = nullptr;
    }
    abort();
  }

  template <class F>
  decltype(auto) with_ws(F&& f) {
    if (auto* p = std::get_if<PlainWs>(&ws)) return f(*p);
    return f(std::get<TlsWs>(ws));
  }

  tcp::socket* lowest() {
    if (auto* p = std::get_if<PlainWs>(&ws)) return &beast::get_lowest_layer(*p);
    if (auto* t = std::get_if<TlsWs>(&ws)) return &beast::get_lowest_layer(*t);
    return nullptr;
  }

  // Runs handlers on this thread until done() or the deadline has passed.
  template <class Done>
  bool run_until(Done done, std::optional<Clock::time_point> deadline) {
    while (!done()) {
      if (deadline && Clock::now() >= *deadline) return false;
      ioc.restart();
      std::size_t n = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
      if (n == 0 && !deadline) return done();  // nothing left that could finish it
    }
    return true;
  }

  // Drops the TCP connection and lets every pending operation finish (aborted).
  void abort() {
    if (tcp::socket* s = lowest()) {
      beast::error_code ignored;
      s->close(ignored);
    }
    ioc.restart();
    while (ioc.poll() > 0) {
    }
    reading = false;
    read_done = false;
  }

  void start_read() {
    rbuf.consume(rbuf.size());  // the message handed out last is done with
    seen_bytes = 0;
    reading = true;
    read_done = false;
    with_ws([this](auto& s) {
      s.async_read(rbuf, [this](beast::error_code ec, std::size_t) {
        read_ec = ec;
        read_text = with_ws([](auto& st) { return st.got_text(); });
        read_done = true;
      });
    });
  }

  WsResult<WsMessage> read() {
    if (state != State::Open) return std::unexpected(WsError::of(WsError::Kind::AlreadyClosed));
    if (!reading) start_read();
    control.reset();
    std::optional<Clock::time_point> deadline;
    if (read_timeout) deadline = Clock::now() + *read_timeout;
    run_until(
        [this] {
          note_bytes();
          return read_done || control.has_value() || woken;
        },
        deadline);
    woken = false;
    if (read_done) return finish_read();
    if (control) {
      WsMessage m{
          *control == websocket::frame_type::ping ? WsMessage::Kind::Ping : WsMessage::Kind::Pong,
          {}};
      control.reset();
      return m;
    }
    return std::unexpected(WsError::io("read timed out", true));
  }

  // Called between the handlers a read runs: anything that came in since the last look
  // (a piece of the frame, a whole frame, a ping or pong) is heard now.
  void note_bytes() {
    if (rbuf.size() != seen_bytes || read_done || control) {
      seen_bytes = rbuf.size();
      last_bytes->store(Clock::now().time_since_epoch().count(), std::memory_order_release);
    }
  }

  WsResult<WsMessage> finish_read() {
    reading = false;
    read_done = false;
    if (!read_ec) {
      const auto bytes = rbuf.cdata();
      return WsMessage{read_text ? WsMessage::Kind::Text : WsMessage::Kind::Binary,
                       std::string_view(static_cast<const char*>(bytes.data()), bytes.size())};
    }
    if (read_ec == websocket::error::closed) {
      // Beast has answered the close frame and shut the connection down.
      state = State::Closed;
      auto code = with_ws([this](auto& s) {
        close_reason = s.reason().reason.c_str();
        return static_cast<std::uint16_t>(s.reason().code);
      });
      abort();
      peer_close = WsMessage{WsMessage::Kind::Close, close_reason, code};
      return *peer_close;
    }
    state = State::Failed;
    WsError e = map_error(read_ec, Stage::Stream);
    abort();
    return std::unexpected(std::move(e));
  }

  // A read that completed with an error means the connection is gone, even
  // before read() has reported it.
  bool peer_gone() const { return read_done && read_ec; }

  // Runs one operation of the writing side (a text frame, a ping) beside the pending read.
  template <class Start>
  WsResult<void> write_op(Start start, milliseconds limit, const char* timeout_text) {
    if (state != State::Open || peer_gone())
      return std::unexpected(WsError::of(WsError::Kind::AlreadyClosed));
    bool done = false;
    beast::error_code ec;
    start([&](beast::error_code e) {
      ec = e;
      done = true;
    });
    if (!run_until([&] { return done; }, Clock::now() + limit)) {
      state = State::Failed;
      abort();
      return std::unexpected(WsError::io(timeout_text));
    }
    if (!ec) return {};
    // The platform's close, or the failure the read met, is what happened to the connection;
    // the write only failed after it. The next read() reports it.
    if (peer_gone()) return std::unexpected(WsError::of(WsError::Kind::AlreadyClosed));
    bool open = with_ws([](auto& s) { return s.is_open(); });
    if (ec == net::error::operation_aborted && !open)
      return std::unexpected(WsError::of(WsError::Kind::AlreadyClosed));
    state = State::Failed;
    WsError e = map_error(ec, Stage::Stream);
    abort();
    return std::unexpected(std::move(e));
  }

  WsResult<void> write_text(std::string_view text) {
    return write_op(
        [&](auto handler) {
          with_ws([&](auto& s) {
            s.text(true);
            s.async_write(net::buffer(text.data(), text.size()),
                          [handler](beast::error_code e, std::size_t) { handler(e); });
          });
        },
        kWriteTimeout, "write timed out");
  }

  WsResult<void> ping(milliseconds timeout) {
    return write_op([&](auto handler) { with_ws([&](auto& s) { s.async_ping({}, handler); }); },
                    timeout, "ping timed out");
  }

  WsResult<void> close() {
    if (state != State::Open || peer_gone()) {
      state = State::Closed;
      abort();
      return std::unexpected(WsError::of(WsError::Kind::AlreadyClosed));
    }
    bool done = false;
    beast::error_code ec;
    with_ws([&](auto& s) {
      s.async_close(websocket::close_reason(), [&](beast::error_code e) {
        ec = e;
        done = true;
      });
    });
    // Wait for the peer's answer (a pending read receives it), but not long.
    run_until([&] { return done && (!reading || read_done); }, Clock::now() + kCloseWait);
    state = State::Closed;
    abort();
    if (done && ec && ec != websocket::error::closed && ec != net::error::operation_aborted)
      return std::unexpected(map_error(ec, Stage::Stream));
    return {};
  }
};

Socket::Socket() = default;
Socket::Socket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Socket::Socket(Socket&&) noexcept = default;
Socket& Socket::operator=(Socket&&) noexcept = default;
Socket::~Socket() = default;

void Socket::set_read_timeout(std::optional<milliseconds> timeout) {
  if (impl_) impl_->read_timeout = timeout;
}

WsResult<WsMessage> Socket::read() {
  if (!impl_) return std::unexpected(WsError::of(WsError::Kind::AlreadyClosed));
  return impl_->read();
}

WsResult<void> Socket::write_text(std::string_view text) {
  if (!impl_) return std::unexpected(WsError::of(WsError::Kind::AlreadyClosed));
  return impl_->write_text(text);
}

WsResult<void> Socket::ping(milliseconds timeout) {
  if (!impl_) return std::unexpected(WsError::of(WsError::Kind::AlreadyClosed));
  return impl_->ping(timeout);
}

std::optional<WsMessage> Socket::peer_close() const {
  return impl_ ? impl_->peer_close : std::nullopt;
}

WsResult<void> Socket::close() {
  if (!impl_) return std::unexpected(WsError::of(WsError::Kind::AlreadyClosed));
  return impl_->close();
}

bool Socket::is_open() const {
  return impl_ && impl_->state == Impl::State::Open && !impl_->peer_gone();
}

std::shared_ptr<const std::atomic<Clock::rep>> Socket::last_bytes() const {
  if (!impl_) return std::make_shared<std::atomic<Clock::rep>>(Clock::rep{0});
  return impl_->last_bytes;
}

const HeaderList& Socket::sent_headers() const {
  static const HeaderList kNone;
  return impl_ ? impl_->sent : kNone;
}

std::function<void()> Socket::waker() const {
  if (!impl_) return [] {};
  return Impl::wake_through(impl_->wake_link);
}

void set_read_timeout(Socket& socket, milliseconds timeout) {
  socket.set_read_timeout(timeout);
}

WsResult<Socket> Socket::connect(const UpgradeRequest& request, milliseconds timeout,
                                 std::stop_token stop) {
  using K = WsError::Kind;
  auto url = parse_url(request.url);
  if (!url) return std::unexpected(WsError::of(K::Url, url.error().text));
  for (const auto& [name, value] : request.headers)
    if (!valid_header_value(value) || !valid_header_value(name) || name.empty())
      return std::unexpected(WsError::of(K::HttpFormat, "invalid HTTP header"));

  auto impl = std::make_unique<Impl>();
  Impl& s = *impl;
  const auto deadline = Clock::now() + timeout;
  const auto timed_out = [] { return WsError::io("connecting timed out"); };
  const auto cancelled = [] { return WsError::io(std::string(kCancelled)); };
  if (stop.stop_requested()) return std::unexpected(cancelled());
  // A stop wakes the step that waits (nothing else wakes this socket before it is handed
  // out), and the step gives up. Goes before the socket does: the wake holds only its link.
  std::stop_callback wake(stop, Impl::wake_through(s.wake_link));

  // Name lookup.
  tcp::resolver resolver(s.ioc);
  tcp::resolver::results_type endpoints;
  bool done = false;
  beast::error_code ec;
  resolver.async_resolve(url->host, url->port,
                         [&](beast::error_code e, tcp::resolver::results_type r) {
                           ec = e;
                           endpoints = std::move(r);
                           done = true;
                         });
  if (!s.run_until([&] { return done || s.woken; }, deadline) || !done) {
    resolver.cancel();
    s.run_until([&] { return done; }, std::nullopt);
    return std::unexpected(s.woken ? cancelled() : timed_out());
  }
  if (ec) return std::unexpected(map_error(ec, Stage::Connect));

  if (url->tls) {
    s.tls.emplace(ssl::context::tls_client);
    // The store the HTTP half trusts (trust_store.hpp), not OpenSSL's own
    // defaults, so that both halves agree on which platforms they accept.
    const TrustStore store = trust_store();
    if (!SSL_CTX_load_verify_locations(s.tls->native_handle(),
                                       store.ca_file ? store.ca_file->c_str() : nullptr,
                                       store.ca_dir ? store.ca_dir->c_str() : nullptr) &&
        (store.ca_file || store.ca_dir))
      return std::unexpected(WsError::of(
          K::Tls, fmt::format("cannot read the trusted certificates (CAfile: {} CApath: {})",
                              store.ca_file.value_or("none"), store.ca_dir.value_or("none"))));
    ERR_clear_error();
    s.tls->set_verify_mode(ssl::verify_peer);
    s.ws.emplace<TlsWs>(s.ioc, *s.tls);
  } else {
    s.ws.emplace<PlainWs>(s.ioc);
  }

  // Runs one step; on the deadline the connection is dropped, which ends it.
  auto step = [&](Stage stage, auto&& start) -> WsResult<void> {
    done = false;
    ec = {};
    start();
    if (!s.run_until([&] { return done || s.woken; }, deadline)) {
      s.abort();
      return std::unexpected(timed_out());
    }
    if (s.woken) {
      s.abort();
      return std::unexpected(cancelled());
    }
    if (ec) return std::unexpected(map_error(ec, stage));
    return {};
  };

  if (auto r = step(Stage::Connect,
                    [&] {
                      net::async_connect(*s.lowest(), endpoints,
                                         [&](beast::error_code e, const tcp::endpoint&) {
                                           ec = e;
                                           done = true;
                                         });
                    });
      !r)
    return std::unexpected(r.error());

  if (auto* t = std::get_if<TlsWs>(&s.ws)) {
    auto& tls_stream = t->next_layer();
    beast::error_code addr_ec;
    net::ip::make_address(url->host, addr_ec);
    SSL* ssl_handle = tls_stream.native_handle();
    // SNI names hosts only; an address literal is checked against the
    // certificate's IP entries instead of its DNS names. OpenSSL checks the
    // name as part of the chain, so a mismatch fails the handshake with its
    // own reason.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_handle);
    const bool name_set = addr_ec
                              ? SSL_set_tlsext_host_name(ssl_handle, url->host.c_str()) == 1 &&
                                    X509_VERIFY_PARAM_set1_host(param, url->host.c_str(), 0) == 1
                              : X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str()) == 1;
    if (!name_set) return std::unexpected(WsError::of(K::Tls, "cannot set the server name"));
    if (auto r = step(Stage::Tls,
                      [&] {
                        tls_stream.async_handshake(ssl::stream_base::client,
                                                   [&](beast::error_code e) {
                                                     ec = e;
                                                     done = true;
                                                   });
                      });
        !r) {
      // "certificate verify failed" alone does not say what to mend.
      long verdict = SSL_get_verify_result(ssl_handle);
      WsError e = r.error();
      if (e.kind == K::Tls && verdict != X509_V_OK)
        e.detail += fmt::format(": {}", X509_verify_cert_error_string(verdict));
      return std::unexpected(std::move(e));
    }
  }

  // The upgrade carries exactly the caller's headers, in its order, and the
  // key Beast made (it checks the answer against that key).
  HeaderList headers = request.headers;
  std::erase_if(headers, [](const auto& h) { return iequals(h.first, "Sec-WebSocket-Key"); });
  std::string host_value = url->host;
  for (const auto& [name, value] : headers)
    if (iequals(name, "Host")) host_value = value;
  websocket::response_type response;
  auto upgraded = step(Stage::Upgrade, [&] {
    s.with_ws([&](auto& w) {
      w.read_message_max(kMaxMessage);
      w.set_option(websocket::stream_base::decorator([headers, &s](websocket::request_type& req) {
        std::string key(req[beast::http::field::sec_websocket_key]);
        req.clear();
        for (const auto& [name, value] : headers) req.insert(name, value);
        req.insert(beast::http::field::sec_websocket_key, key);
        s.sent = headers;
        s.sent.emplace_back("Sec-WebSocket-Key", key);
      }));
      w.async_handshake(response, host_value, url->target, [&](beast::error_code e) {
        ec = e;
        done = true;
      });
    });
  });
  if (!upgraded) {
    if (ec == websocket::error::upgrade_declined)
      return std::unexpected(WsError::http(static_cast<int>(response.result_int())));
    return std::unexpected(upgraded.error());
  }
  s.with_ws([&s](auto& w) {
    w.control_callback([&s](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) s.control = kind;
    });
  });
  return Socket(std::move(impl));
}

}  // namespace quillterm::dxtrade::ws
