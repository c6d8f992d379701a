// The platform's stream over a connected socket: the handshake that collects the
// first snapshot, and the thread that turns later frames into broker events.
#include <fmt/core.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "dxtrade/types/frame.hpp"
#include "dxtrade/ws.hpp"
#include "orders_stamper.hpp"

namespace quillterm::dxtrade::ws {

using Clock = std::chrono::steady_clock;

void apply_message(AppState& state, types::DxTradeMessage message, OrdersStamper* stamper) {
  for (auto& event : std::move(message).into_broker_events()) {
    if (auto* o = std::get_if<BrokerEvent::Orders>(&event.value); o && stamper)
      event.value = stamper->stamp(std::move(o->account_id), std::move(o->orders));
    state.apply(std::move(event));
  }
}

Result<Handshake> handshake(std::string_view base_url, std::string_view cookie_header,
                            const Timings& timings, std::stop_token stop) {
  auto request = build_upgrade_request(base_url, cookie_header);
  if (!request) return std::unexpected(std::move(request.error()));
  auto socket = Socket::connect(*request, Socket::kConnectTimeout, stop);
  if (!socket) return std::unexpected(error_from(socket.error()));

  AppState state = AppState::make();
  OrdersStamper stamper;
  std::string tracking_id;
  socket->set_read_timeout(timings.snapshot_read_timeout);
  // A stop cuts the read that waits short, and the snapshot is given up.
  std::stop_callback wake(stop, socket->waker());
  // The deadlines are checked between reads: a read may run up to its
  // time-out past them.
  auto deadline = Clock::now() + timings.phase1;
  bool phase2 = false;
  while (Clock::now() < deadline) {
    if (stop.stop_requested())
      return std::unexpected(error_from(WsError::io(std::string(kCancelled))));
    auto msg = socket->read();
    if (!msg) {
      if (msg.error().timed_out) continue;
      break;  // the snapshot holds what came so far
    }
    if (msg->kind == WsMessage::Kind::Close) break;
    if (msg->kind != WsMessage::Kind::Text) continue;
    auto frame = types::parse_atmosphere_frame(msg->data);
    if (frame.tracking_id && (!phase2 || tracking_id.empty()))
      tracking_id = std::move(*frame.tracking_id);
    const bool accounts =
        std::any_of(frame.messages.begin(), frame.messages.end(),
                    [](const auto& m) { return m.template is<types::DxTradeMessage::Accounts>(); });
    for (auto& m : frame.messages) apply_message(state, std::move(m), &stamper);
    if (accounts && !phase2) {
      phase2 = true;
      deadline = Clock::now() + timings.phase2;
    }
  }
  if (stop.stop_requested())
    return std::unexpected(error_from(WsError::io(std::string(kCancelled))));
  state.status = "Connected";
  state.connected = true;
  return Handshake{std::move(state), std::move(tracking_id), std::move(*socket),
                   std::move(stamper)};
}

namespace {

// The thread records why the platform went before it returns, and so before its sender is
// dropped: the UI thread asks for the reason as soon as it sees the channel closed.
void run_stream(Socket& socket, const Sender<BrokerEvent>& events, StreamEnd* end,
                milliseconds read_timeout, KeepAlive keep_alive, OrdersStamper& stamper) {
  const auto lost = [end](std::string reason) {
    if (end) end->lost(std::move(reason));
  };
  // A read on a socket that is already closed: when the platform closed it (the connect's
  // last reads may have taken its close frame), that close is the reason, not our read.
  const auto read_failure = [&socket](const WsError& e) {
    if (auto close = socket.peer_close())
      return platform_close_reason(close->close_code, close->data);
    return error_from(e).to_string();
  };
  // The trader's disconnect (or the quit, or the handle let go) must not wait for the platform
  // to send something or for the read time-out: it wakes the read, and the thread ends at
  // the next look. Registered before the first look, so that no disconnect falls between.
  if (end) end->on_disconnect(socket.waker());
  const auto disconnected = [end] { return end && end->is_disconnected(); };
  // A half-open link raises no error: only an answer that does not come shows it. Heard
  // means bytes, not whole frames: a frame of megabytes on a slow link is alive while it
  // arrives, and the socket notes each piece of it.
  const auto bytes = socket.last_bytes();
  if (end) end->watch_bytes(bytes);
  const auto heard_at = [&bytes] {
    return Clock::time_point(Clock::duration(bytes->load(std::memory_order_acquire)));
  };
  auto last_heard = std::max(Clock::now(), heard_at());
  std::optional<Clock::time_point> pinged;
  const auto set_pinged = [&](std::optional<Clock::time_point> at) {
    pinged = at;
    if (end) end->pinged(at);
  };
  for (;;) {
    if (disconnected()) break;
    auto now = Clock::now();
    if (heard_at() > last_heard) {
      last_heard = heard_at();
      if (pinged && last_heard > *pinged) set_pinged(std::nullopt);
    }
    if (pinged && now >= *pinged + keep_alive.answer) {
      lost(std::string(kStoppedAnswering));
      break;
    }
    if (!pinged && now >= last_heard + keep_alive.quiet) {
      auto sent = socket.ping(keep_alive.answer);
      if (!sent && sent.error().kind != WsError::Kind::AlreadyClosed) {
        // A ping the link would not even take in the time of an answer is as unanswered as
        // one that got no pong.
        const bool stalled = Clock::now() - now >= keep_alive.answer;
        lost(stalled ? std::string(kStoppedAnswering) : error_from(sent.error()).to_string());
        break;
      }
      // AlreadyClosed: the read below reports what the platform did.
      set_pinged(now);
    }
    const auto next = pinged ? *pinged + keep_alive.answer : last_heard + keep_alive.quiet;
    socket.set_read_timeout(
        std::clamp(std::chrono::ceil<milliseconds>(next - now), milliseconds(0), read_timeout));
    auto msg = socket.read();
    // Whatever the read brought, after a disconnect nobody wants it.
    if (disconnected()) break;
    if (!msg) {
      if (msg.error().timed_out) {
        if (!events.send(BrokerEvent{BrokerEvent::Idle{}})) break;
        continue;
      }
      lost(read_failure(msg.error()));
      break;
    }
    last_heard = std::max(heard_at(), last_heard);
    if (pinged) set_pinged(std::nullopt);
    if (msg->kind == WsMessage::Kind::Close) {
      lost(platform_close_reason(msg->close_code, msg->data));
      break;
    }
    if (msg->kind != WsMessage::Kind::Text) continue;
    auto frame = types::parse_atmosphere_frame(msg->data);
    for (auto& m : frame.messages)
      for (auto& ev : std::move(m).into_broker_events()) {
        if (auto* o = std::get_if<BrokerEvent::Orders>(&ev.value))
          ev.value = stamper.stamp(std::move(o->account_id), std::move(o->orders));
        if (!events.send(std::move(ev))) {
          (void)socket.close();
          return;
        }
      }
  }
  (void)socket.close();
}

}  // namespace

std::string platform_close_reason(std::uint16_t code, std::string_view reason) {
  std::string out = "stream closed by the platform";
  if (code != 0) out += fmt::format(", code {}", code);
  if (!reason.empty()) out += fmt::format(": {}", reason);
  return out;
}

Result<StreamStart> stream(Socket socket, milliseconds read_timeout, std::shared_ptr<StreamEnd> end,
                           KeepAlive keep_alive, OrdersStamper stamper) {
  socket.set_read_timeout(read_timeout);
  auto channel = make_channel<BrokerEvent>();
  try {
    std::thread thread([socket = std::move(socket), events = std::move(channel.first),
                        end = std::move(end), read_timeout, keep_alive,
                        stamper = std::move(stamper)]() mutable {
      // A platform may push a whole list of orders again for every change in it.
      run_stream(socket, events, end.get(), read_timeout, keep_alive, stamper);
    });
    return StreamStart{std::move(channel.second), std::move(thread)};
  } catch (const std::system_error& e) {
    return std::unexpected(Error::io(IoError{e.code(), e.what()}));
  }
}
}  // namespace quillterm::dxtrade::ws
