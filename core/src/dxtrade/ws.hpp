// The DXtrade stream: our WebSocket client (plain TCP for "ws://", TLS for
// "wss://"), the Atmosphere handshake that reads the initial snapshot, and the
// stream thread that turns every later frame into broker events.
//
//   auto h = ws::handshake(base_url, jar.to_header_string());   // Result<Handshake>
//   // h->state: the snapshot, "Connected"; h->tracking_id; h->socket
//   auto started = ws::stream(std::move(h->socket));            // Result<StreamStart>
//
// Reads have a time-out that only stops the waiting: the read itself stays
// pending on the socket, so a message that arrives after a time-out (even one
// whose first bytes came before it) is delivered whole by the next read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "broker.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/stream_end.hpp"
#include "dxtrade/timings.hpp"
#include "dxtrade/types/message.hpp"
#include "error.hpp"
#include "orders_stamper.hpp"
#include "state.hpp"

namespace quillterm::dxtrade::ws {

using std::chrono::milliseconds;

// The detail of the WsError of a connect or handshake that a stop ended.
inline constexpr std::string_view kCancelled = "cancelled";

// A failure of the WebSocket client, by kind, with the client's own text.
struct WsError {
  enum class Kind {
    ConnectionClosed,  // the close handshake completed
    AlreadyClosed,     // used after it was closed (by either side) or failed
    Io,                // the network: refused, reset, time-out, name lookup, ...
    Tls,
    Capacity,  // a message over the size limit
    Protocol,  // a WebSocket protocol violation, in the upgrade or on the stream
    WriteBufferFull,
    Utf8,           // a text message that is not valid UTF-8
    AttackAttempt,  // kept for the complete set of texts; our client never detects one
    Url,
    Http,        // the upgrade was answered with another status than 101
    HttpFormat,  // the answer to the upgrade is not HTTP
  };

  Kind kind = Kind::Io;
  std::string detail;      // the kind's own text (Io, Tls, Capacity, Protocol, Url, HttpFormat)
  int status = 0;          // Http: the status of the answer
  bool timed_out = false;  // Io: a read time-out (or a waker()); nothing is lost, the read goes on

  static WsError io(std::string detail, bool timed_out = false) {
    return {Kind::Io, std::move(detail), 0, timed_out};
  }
  static WsError of(Kind kind, std::string detail = {}) {
    return {kind, std::move(detail), 0, false};
  }
  static WsError http(int status) { return {Kind::Http, {}, status, false}; }

  // "Connection closed normally", "IO error: {}", "HTTP error: 403", ...
  std::string to_string() const;
};

// A WebSocket client failure as the library's Error: always Error::WebSocket
// with the client's own text.
Error error_from(const WsError& e);

template <class T>
using WsResult = std::expected<T, WsError>;

// One frame as a read returns it. Pings are answered by the client itself;
// they and pongs are only reported. A close frame from the peer is returned
// once (Close, with its reason text and code); the socket is closed from then on,
// and peer_close() keeps it.
//
// `data` is not a copy: a text or binary message is seen where the socket read
// it, in the one buffer it keeps (and reuses, capacity and all) for every
// message, so it stays valid only until the next operation on the socket. A
// close's reason stays valid as long as the socket.
struct WsMessage {
  enum class Kind { Text, Binary, Ping, Pong, Close };
  Kind kind = Kind::Text;
  std::string_view data;
  std::uint16_t close_code = 0;  // Close: the peer's code, 0 when it gave none
};

// What an upgrade sends: the URL ("ws://..." or "wss://...") and the request
// headers, exactly these and in this order (Host among them), followed by the
// Sec-WebSocket-Key that the client makes itself (a key given here is dropped:
// the client checks the answer against its own).
struct UpgradeRequest {
  std::string url;
  HeaderList headers;
};

// One open WebSocket connection. Move-only; used by one thread at a time.
class Socket {
 public:
  Socket();  // a socket that is not connected: every operation fails (AlreadyClosed)
  Socket(Socket&&) noexcept;
  Socket& operator=(Socket&&) noexcept;
  ~Socket();  // drops the connection without a close frame

  // Connects, for "wss" through TLS (the trust store of trust_store.hpp, SNI and host
  // name checked), and performs the upgrade. `timeout` bounds the whole of it; a stop ends
  // it at once, the connection dropped (WsError::Kind::Io, kCancelled).
  static constexpr milliseconds kConnectTimeout{30000};
  static WsResult<Socket> connect(const UpgradeRequest& request,
                                  milliseconds timeout = kConnectTimeout,
                                  std::stop_token stop = {});

  // The read time-out; none (the start) waits as long as it takes.
  void set_read_timeout(std::optional<milliseconds> timeout);
  // The next frame, or an error; a time-out is WsError::Kind::Io with
  // `timed_out` set and leaves the read pending for the next call.
  WsResult<WsMessage> read();
  // One text frame, written and flushed (at most 30 s).
  WsResult<void> write_text(std::string_view text);
  // A ping with an empty payload, written while a read may be pending; the peer's pong comes
  // back through read(). A ping that cannot be written within `timeout` drops the connection.
  // When the platform's close or a failed read came first, this fails with AlreadyClosed and
  // the next read() reports what happened.
  WsResult<void> ping(milliseconds timeout);
  // Sends a close frame without a code, waits a moment for the peer's answer
  // and drops the connection. Later operations fail with AlreadyClosed.
  WsResult<void> close();

  bool is_open() const;
  // The close frame the peer sent, once a read has returned it (a handshake may have read
  // it before the stream thread took the socket over).
  std::optional<WsMessage> peer_close() const;
  // The headers of the upgrade as they went out, with the key the client made.
  const HeaderList& sent_headers() const;
  // When the connection last received any bytes (steady-clock ticks): updated by read() as
  // each piece of a frame arrives, not only once the frame is whole, so that a large frame on
  // a slow link shows the link alive. Readable from any thread; the connect counts as heard.
  std::shared_ptr<const std::atomic<std::chrono::steady_clock::rep>> last_bytes() const;

  // How another thread cuts a read()'s wait short: calling the function makes the read that
  // waits, or else the next one, return at once as a time-out does (the read stays pending).
  // It may be called from any thread and at any time, also once the socket is gone, when it
  // does nothing.
  std::function<void()> waker() const;

 private:
  struct Impl;
  explicit Socket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Sets the socket's read time-out (cannot fail here).
void set_read_timeout(Socket& socket, milliseconds timeout);

// ---- the Atmosphere stream of the platform ----

// The base URL with every "https://" replaced by "wss://", then every
// "http://" by "ws://".
std::string websocket_base(std::string_view base_url);
// "{ws base}/client/connector?X-Atmosphere-tracking-id=0&...".
std::string connector_url(std::string_view base_url);
// The part of the base URL after its first "://" up to the next "/" (the whole
// base URL up to its first "/" when it has no "://").
std::string host_header(std::string_view base_url);

// The connector URL and the upgrade headers (Host, Cookie, Origin, Connection,
// Upgrade, Sec-WebSocket-Version; the key comes from the client). A URL or header value
// that a request cannot carry fails with Error::WebSocket "Failed to build WS
// request: {}".
Result<UpgradeRequest> build_upgrade_request(std::string_view base_url,
                                             std::string_view cookie_header);

// What a handshake yields.
struct Handshake {
  AppState state;           // the snapshot; status "Connected", connected
  std::string tracking_id;  // empty when none arrived
  Socket socket;
  // What the snapshot's order lists were stamped with: the stream goes on stamping with it,
  // so that the first whole list pushed again is taken by what changed, as every later one.
  OrdersStamper stamper;
};

// Turns the message into broker events and applies each to the state, in order.
// With a stamper, order lists are stamped by it first (as the stream thread stamps them).
void apply_message(AppState& state, types::DxTradeMessage message,
                   OrdersStamper* stamper = nullptr);

// Opens the stream and reads the initial snapshot: phase 1 until ACCOUNTS
// arrives (at most timings.phase1), then phase 2 for timings.phase2. A frame's
// tracking id replaces the kept one in phase 1 and fills an empty one in
// phase 2. Read errors and a close only end the snapshot; only building the
// request, connecting and the upgrade can fail (Error::WebSocket), and a stop, which
// ends any of it at once, the socket dropped (Error::WebSocket of the WsError kCancelled).
Result<Handshake> handshake(std::string_view base_url, std::string_view cookie_header,
                            const Timings& timings = {}, std::stop_token stop = {});

// How the stream thread finds out that a link which raises no error has stopped
// carrying anything (a dropped Wi-Fi, a stalled proxy): after `quiet` without any bytes it
// pings, and when no bytes at all come within `answer` after that, the link is lost.
struct KeepAlive {
  milliseconds quiet{10000};
  milliseconds answer{10000};
};

// The reason of a stream that ended because the platform did not answer its ping.
inline constexpr std::string_view kStoppedAnswering = "the platform stopped answering";

// Starts the stream thread, which owns the socket: every text frame's messages
// become events on the returned channel, a read time-out sends
// BrokerEvent::Idle, a close or read error ends the thread, and so does a send
// that finds the receiver gone (the socket is closed first). Any bytes received, a pong or
// a piece of a frame still arriving included, show the link alive; a quiet link is pinged as
// `keep_alive` says, and `end` is kept told of the ping and the bytes (quiet_seconds). The thread
// never reconnects. When the platform closed the stream, a read failed or the ping went
// unanswered, the thread tells `end` why before its channel closes (platform_close_reason,
// the display text of the read's Error::WebSocket, or kStoppedAnswering); a receiver that
// went away is no such reason. `end->disconnected()` ends the thread at once, from any thread:
// it wakes the read that waits, closes the socket and reports nothing. Fails only when no
// thread can be started (Error::Io).
Result<StreamStart> stream(Socket socket, milliseconds read_timeout = milliseconds(5000),
                           std::shared_ptr<StreamEnd> end = nullptr, KeepAlive keep_alive = {},
                           OrdersStamper stamper = {});

// The reason a stream ended by a close from the platform gives:
// "stream closed by the platform, code 1001: going away" (no code: the first part only).
std::string platform_close_reason(std::uint16_t code, std::string_view reason);

}  // namespace quillterm::dxtrade::ws
