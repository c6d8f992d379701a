#include "event_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "connect.hpp"
#include "debug_log.hpp"
#include "keys.hpp"
#include "order_logger.hpp"
#include "popups.hpp"
#include "render.hpp"
#include "session_orders.hpp"
#include "term/backend.hpp"
#include "term/input.hpp"
#include "term/stderr_hold.hpp"
#include "term/terminal.hpp"
#include "term/tty.hpp"

namespace quillterm {

namespace {

void adopt(App& app, BrokerSession session) {
  app.broker_name = session.handle->broker_name();
  app.state = std::move(session.state);
  // Orders kept on screen from a connection that was lost belong to that connection.
  app.session_orders.clear();
  auto started = std::move(*session.streamer).start();
  session.streamer.reset();
  if (started) {
    app.handle = std::move(session.handle);
    app.event_rx = std::move(started->events);
    app.status = fmt::format("Connected to {}", app.broker_name);
    debug_log::linef("connected to {}", app.broker_name);
    if (started->thread.joinable()) started->thread.detach();
  } else {
    app.status = fmt::format("Stream failed: {}", started.error());
    debug_log::linef("stream failed: {}", started.error());
  }
  app.connecting = false;
  app.connect_rx.reset();
  if (auto logger = OrderLogger::start())
    app.order_logger = std::move(*logger);
  else
    debug_log::linef("order logger failed: {}", logger.error());
  // After a stream failure the handle is released here, not kept.
  session.handle.reset();
}

void take_connect_result(App& app) {
  if (!app.connect_rx) return;
  auto r = app.connect_rx->try_recv();
  switch (r.status) {
    case RecvStatus::Empty:
      return;
    case RecvStatus::Closed:
      app.status = "Connection thread died";
      app.connecting = false;
      app.connect_rx.reset();
      return;
    case RecvStatus::Value:
      break;
  }
  ConnectResult result = std::move(*r.value);
  if (!result) {
    app.status = fmt::format("Connection failed: {}", result.error());
    app.connecting = false;
    app.connect_rx.reset();
    debug_log::linef("connection failed: {}", result.error());
    return;
  }
  adopt(app, std::move(*result));
}

// The stream of the adopted connection ended while nobody disconnected: the broker is gone.
// The connection is taken down as a disconnect would, but what the screen shows stays, so
// that the trader sees the last known positions and orders until a new connect replaces them.
void connection_lost(App& app) {
  std::optional<std::string> reason =
      app.handle ? app.handle->connection_lost_reason() : std::nullopt;
  debug_log::linef("connection lost: {}", reason.value_or("the event stream ended"));
  if (auto handle = std::exchange(app.handle, nullptr)) handle->disconnect();
  if (app.order_logger) {
    (void)app.order_logger->shutdown();
    app.order_logger.reset();
  }
  app.event_rx.reset();
  app.status = reason ? fmt::format("Connection lost — press c to reconnect ({})", *reason)
                      : std::string("Connection lost — press c to reconnect");
}

void drain_events(App& app) {
  if (!app.event_rx) return;
  std::vector<BrokerEvent> events;
  bool ended = false;
  while (true) {
    auto r = app.event_rx->try_recv();
    if (r.status != RecvStatus::Value) {
      ended = r.status == RecvStatus::Closed;
      break;
    }
    events.push_back(std::move(*r.value));
  }
  for (auto& ev : events) {
    if (const auto* orders = ev.get_if<BrokerEvent::Orders>(); orders && app.order_logger)
      app.order_logger->log_orders(orders->account_id, orders->orders);
    app.state.apply(std::move(ev));
  }
  if (ended) connection_lost(app);
}

void keep_in_range(term::TableState& t, std::size_t n) {
  if (!t.selected || *t.selected < n) return;
  if (n == 0)
    t.select(std::nullopt);
  else
    t.selected = n - 1;
}

void follow_active_symbol(App& app) {
  const std::optional<std::string>* candidate = nullptr;
  if (app.orders_focus) {
    if (!app.orders_table.selected) return;
    const auto& rows = app.session_orders.rows().rows;
    std::size_t i = *app.orders_table.selected;
    if (i >= rows.size()) return;
    candidate = &rows[i]->instrument;
  } else {
    if (!app.positions_table.selected) return;
    std::size_t i = *app.positions_table.selected;
    if (i >= app.state.positions.size()) return;
    candidate = &app.state.positions[i].symbol;
  }
  if (!candidate->has_value()) return;
  const std::string& symbol = **candidate;
  if (app.active_symbol && *app.active_symbol == symbol) return;
  std::string next = symbol;
  debug_log::linef("active symbol → {}", next);
  if (app.handle) (void)app.handle->subscribe_quotes({next});
  app.active_symbol = std::move(next);
}

int poll_timeout(std::uint64_t refresh_ms) {
  return static_cast<int>(std::min<std::uint64_t>(refresh_ms, std::numeric_limits<int>::max()));
}

}  // namespace

void process_turn(App& app) {
  take_connect_result(app);
  drain_events(app);
  app.sync_session_orders();
  keep_in_range(app.positions_table, app.state.positions.size());
  keep_in_range(app.orders_table, app.session_orders.size());
  if (!app.state.accounts.empty() && app.account_index > app.state.accounts.size() - 1)
    app.account_index = app.state.accounts.size() - 1;
  follow_active_symbol(app);
}

term::Result<void> run_tui(App& app) {
  // While the full-screen view runs, the back ends' diagnostic lines must not
  // scribble over it: when standard error is the terminal they are held and
  // written out once the terminal is restored, whichever way it is left.
  auto held_stderr = term::StderrHold::start();
  auto guard = term::TerminalGuard::enter(STDIN_FILENO, STDOUT_FILENO);
  if (!guard) return std::unexpected(guard.error());
  // Speaks when run_tui returns: the quit path has restored the terminal (and
  // written out the held standard error) by then.
  order_logger::QuitReport log_report;
  term::FdBackend out(STDOUT_FILENO);
  term::Terminal terminal(out);
  if (auto r = terminal.clear(); !r) return r;
  term::Input input(STDIN_FILENO);

  while (true) {
    held_stderr.trim();
    process_turn(app);
    if (auto r = terminal.draw([&](term::Frame& f) { render(f, app); }); !r) return r;

    auto ev = input.poll_event(poll_timeout(app.refresh_ms));
    if (!ev) return std::unexpected(ev.error());
    if (!*ev) continue;
    const term::KeyEvent& key = **ev;
    if (app.mode != Mode::Normal) {
      handle_popup_key(app, key);
      continue;
    }
    if (!normal_key(app, key)) continue;

    // Quit: take the connection down, give the order log a bounded time to
    // write what it was handed, and put the terminal back.
    if (auto done = do_disconnect(app); done && !done->wait(order_logger::kQuitWait))
      log_report.set(std::move(*done));
    return guard->restore();
  }
}

}  // namespace quillterm
