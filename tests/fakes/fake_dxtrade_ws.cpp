/*
 * Serves the WebSocket side of the fake: each upgrade handed over by the HTTP server takes the
 * next queued script, registers a Conn in the shared State, and then either writes a raw reply or
 * accepts the upgrade and runs a reader and a writer coroutine side by side on the server thread.
 * The reader records the client's frames and close, and the writer carries out the connection's
 * pending steps, sleeping on a timer that push() or the reader cancels to wake it. Tests get
 * copies of the records under State::mu, and wait_until() blocks on the condition variable that
 * every record update notifies.
 */
#include "tests/fakes/fake_dxtrade_ws.hpp"

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "tests/fakes/fake_dxtrade_ws_serve.hpp"

namespace quillterm::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

namespace {
// Completion token that hands the error code back in a tuple instead of throwing, so every await
// below checks its own error.
constexpr auto kTuple = net::experimental::as_tuple(net::use_awaitable);
}

FakeWsStep FakeWsStep::text(std::string data) {
  return {Kind::Text, std::move(data)};
}
FakeWsStep FakeWsStep::binary(std::string data) {
  return {Kind::Binary, std::move(data)};
}
FakeWsStep FakeWsStep::fragment(std::string data, bool last) {
  FakeWsStep s{Kind::Fragment, std::move(data)};
  s.last = last;
  return s;
}
FakeWsStep FakeWsStep::ping(std::string payload) {
  return {Kind::Ping, std::move(payload)};
}
FakeWsStep FakeWsStep::wait(std::chrono::milliseconds duration) {
  FakeWsStep s{Kind::Wait};
  s.duration = duration;
  return s;
}
FakeWsStep FakeWsStep::close(std::uint16_t code, std::string reason) {
  FakeWsStep s{Kind::Close, std::move(reason)};
  s.close_code = code;
  return s;
}
FakeWsStep FakeWsStep::drop() {
  return {Kind::Drop};
}

// One connection as the server thread and the test see it.
struct Conn {
  // The record is what tests get copies of; pending holds the script's steps and pushed ones,
  // taken from the front by write_loop.
  FakeWsConnection record;         // guarded by State::mu
  std::deque<FakeWsStep> pending;  // guarded by State::mu
  // The writer's wake-up timer while its coroutine runs; server thread only.
  net::steady_timer* wake = nullptr;
  // push() posts the wake-up to this executor so that the timer is only touched on the server
  // thread.
  net::any_io_executor executor;
};

struct FakeDxTradeWs::State {
  mutable std::mutex mu;
  mutable std::condition_variable changed;
  // One script is taken per upgrade, in order; when none is left the upgrade gets a
  // default-constructed script.
  std::deque<FakeWsScript> scripts;
  // Index is the upgrade order used by push() and connection(); entries are never removed here, so
  // indices stay valid.
  std::vector<std::shared_ptr<Conn>> conns;

  // The caller must hold mu; each record is copied.
  std::vector<FakeWsConnection> snapshot() const {
    std::vector<FakeWsConnection> out;
    for (const auto& c : conns) out.push_back(c->record);
    return out;
  }
  // Applies f under the lock and notifies after releasing it, so every wait_until() re-checks its
  // predicate on the new state.
  template <class F>
  void update(const std::shared_ptr<Conn>& c, F&& f) {
    {
      std::lock_guard lock(mu);
      f(c->record);
    }
    changed.notify_all();
  }
};

FakeDxTradeWs::FakeDxTradeWs() : state_(std::make_shared<State>()) {}
FakeDxTradeWs::~FakeDxTradeWs() = default;

void FakeDxTradeWs::script(FakeWsScript script) {
  std::lock_guard lock(state_->mu);
  state_->scripts.push_back(std::move(script));
}

// An index without a connection is ignored. If the writer is busy with a step, it finds the new
// step on its next pass, so a cancel that finds no wait loses nothing.
void FakeDxTradeWs::push(std::size_t index, FakeWsStep step) {
  std::shared_ptr<Conn> c;
  {
    std::lock_guard lock(state_->mu);
    if (index >= state_->conns.size()) return;
    c = state_->conns[index];
    c->pending.push_back(std::move(step));
  }
  net::post(c->executor, [c] {
    if (c->wake) c->wake->cancel();
  });
}

std::size_t FakeDxTradeWs::count() const {
  std::lock_guard lock(state_->mu);
  return state_->conns.size();
}

FakeWsConnection FakeDxTradeWs::connection(std::size_t index) const {
  std::lock_guard lock(state_->mu);
  if (index >= state_->conns.size()) return {};
  return state_->conns[index]->record;
}

std::vector<FakeWsConnection> FakeDxTradeWs::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->snapshot();
}

bool FakeDxTradeWs::wait_until(
    const std::function<bool(const std::vector<FakeWsConnection>&)>& done,
    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  // The predicate runs on a fresh snapshot under the lock, first at once and again after each
  // notify; false means the timeout passed with it still false.
  return state_->changed.wait_for(lock, timeout, [&] { return done(state_->snapshot()); });
}

namespace detail {

namespace {

using Ws = websocket::stream<tcp::socket&>;

// Records the client's frames until the connection ends.
net::awaitable<void> read_loop(Ws& ws, FakeDxTradeWs::State& st, std::shared_ptr<Conn> c) {
  beast::flat_buffer buf;
  for (;;) {
    auto [ec, n] = co_await ws.async_read(buf, kTuple);
    if (ec) {
      // Only a close frame from the client counts as client_closed; any other read error just ends
      // the loop.
      if (ec == websocket::error::closed) {
        auto reason = ws.reason();
        st.update(c, [&](FakeWsConnection& r) {
          r.client_closed = true;
          if (reason.code != websocket::close_code::none)
            r.close_code = static_cast<std::uint16_t>(reason.code);
        });
      }
      break;
    }
    // got_text() tells whether the message just read was text or binary; the buffer is emptied so
    // the next message starts clean.
    FakeWsFrame f{ws.got_text(), beast::buffers_to_string(buf.data())};
    buf.consume(buf.size());
    st.update(c, [&](FakeWsConnection& r) { r.received.push_back(std::move(f)); });
  }
  // Marking ended and then cancelling the writer's timer lets write_loop see ended and return,
  // which completes the && in serve().
  st.update(c, [](FakeWsConnection& r) { r.ended = true; });
  {
    std::lock_guard lock(st.mu);
    if (c->wake) c->wake->cancel();
  }
}

// Carries out the script and whatever is pushed later, until the connection ends.
net::awaitable<void> write_loop(Ws& ws, tcp::socket& sock, FakeDxTradeWs::State& st,
                                std::shared_ptr<Conn> c) {
  // The timer is published in c->wake so push() and read_loop can cancel it; Unregister clears the
  // pointer when the coroutine frame unwinds, so nothing later reaches a destroyed timer.
  net::steady_timer wake(co_await net::this_coro::executor);
  c->wake = &wake;
  struct Unregister {
    Conn& c;
    ~Unregister() { c.wake = nullptr; }
  } unregister{*c};
  for (;;) {
    std::optional<FakeWsStep> step;
    bool ended;
    {
      std::lock_guard lock(st.mu);
      ended = c->record.ended;
      if (!c->pending.empty()) {
        step = std::move(c->pending.front());
        c->pending.pop_front();
      }
    }
    // Once the reader has ended, steps still pending are left undone.
    if (ended) co_return;
    if (!step) {
      // Waits with no deadline until cancelled; the cancellation error is ignored and the loop
      // checks again.
      wake.expires_at(net::steady_timer::time_point::max());
      co_await wake.async_wait(kTuple);
      continue;
    }
    beast::error_code ec;
    switch (step->kind) {
      case FakeWsStep::Kind::Text: {
        ws.text(true);
        auto [e, n] = co_await ws.async_write(net::buffer(step->data), kTuple);
        ec = e;
        break;
      }
      case FakeWsStep::Kind::Binary: {
        ws.binary(true);
        auto [e, n] = co_await ws.async_write(net::buffer(step->data), kTuple);
        ec = e;
        break;
      }
      case FakeWsStep::Kind::Fragment: {
        ws.text(true);
        // Sends one frame with fin set to last, so fragment("ab", false) then fragment("cd", true)
        // reach the client as the single text message "abcd".
        auto [e, n] = co_await ws.async_write_some(step->last, net::buffer(step->data), kTuple);
        ec = e;
        break;
      }
      case FakeWsStep::Kind::Ping: {
        // The payload is read as a C string, so it stops at its first NUL byte.
        auto [e] = co_await ws.async_ping(websocket::ping_data(step->data.c_str()), kTuple);
        ec = e;
        break;
      }
      case FakeWsStep::Kind::Wait: {
        // A separate timer, so push() cancelling wake does not cut the wait short.
        net::steady_timer t(co_await net::this_coro::executor, step->duration);
        co_await t.async_wait(kTuple);
        break;
      }
      case FakeWsStep::Kind::Close: {
        // The close takes over the reading: the client's answer completes it
        // (and aborts the pending read), so it is recorded here.
        auto [e] = co_await ws.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(step->close_code),
                                    step->data),
            kTuple);
        ec = e;
        // Success means the client answered with its own close frame, whose code is recorded here
        // because the pending read is aborted.
        if (!e) {
          auto reason = ws.reason();
          st.update(c, [&](FakeWsConnection& r) {
            r.client_closed = true;
            if (reason.code != websocket::close_code::none)
              r.close_code = static_cast<std::uint16_t>(reason.code);
          });
        }
        break;
      }
      case FakeWsStep::Kind::Drop: {
        beast::error_code ignored;
        // Closing the socket makes the pending read fail, so read_loop marks the connection ended
        // and the writer then returns.
        sock.shutdown(tcp::socket::shutdown_both, ignored);
        sock.close(ignored);
        break;
      }
    }
    // Counted for every step, failed ones included.
    st.update(c, [](FakeWsConnection& r) { ++r.steps_done; });
    // A failed send closes the socket so the reader ends as well; an error on a Close step leaves
    // the socket as it is.
    if (ec && step->kind != FakeWsStep::Kind::Close) {
      beast::error_code ignored;
      sock.close(ignored);
    }
  }
}

}  // namespace

net::awaitable<void> WsAccess::serve(FakeDxTradeWs& fake, tcp::socket& sock,
                                     beast::http::request<beast::http::string_body> request,
                                     FakeHttpRequest record) {
  FakeDxTradeWs::State& st = *fake.state_;
  // The default script has no raw reply and no steps: upgraded, silent, and open.
  FakeWsScript script;
  auto c = std::make_shared<Conn>();
  c->executor = co_await net::this_coro::executor;
  c->record.upgrade = std::move(record);
  {
    std::lock_guard lock(st.mu);
    if (!st.scripts.empty()) {
      script = std::move(st.scripts.front());
      st.scripts.pop_front();
    }
    c->pending.assign(script.steps.begin(), script.steps.end());
    // Registered before any reply, so count() and connection() also include upgrades that get a
    // raw reply or fail the handshake.
    st.conns.push_back(c);
  }
  st.changed.notify_all();

  beast::error_code ignored;
  // The raw bytes replace the handshake entirely; the script's steps are never carried out.
  if (script.raw_reply) {
    co_await net::async_write(sock, net::buffer(*script.raw_reply), kTuple);
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    st.update(c, [](FakeWsConnection& r) { r.ended = true; });
    co_return;
  }

  Ws ws(sock);
  // Accepts from the request already read by the HTTP side, so Beast builds the 101 answer from
  // its key.
  auto [ec] = co_await ws.async_accept(request, kTuple);
  if (ec) {
    st.update(c, [](FakeWsConnection& r) { r.ended = true; });
    co_return;
  }
  // Beast answers every ping with a pong, as a platform does; the pings are only counted.
  ws.control_callback([&st, c](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::ping) st.update(c, [](FakeWsConnection& r) { ++r.pings; });
  });
  using namespace net::experimental::awaitable_operators;
  // Waits for both loops: the reader ends on a close or error and wakes the writer, which returns
  // once it sees ended.
  co_await (read_loop(ws, st, c) && write_loop(ws, sock, st, c));
  sock.close(ignored);
}

}  // namespace detail

}  // namespace quillterm::testing
