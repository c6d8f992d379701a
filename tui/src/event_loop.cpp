#include "event_loop.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <utility>
#include <variant>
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
#include "trading_day.hpp"

namespace quillterm {

namespace {

// A finished connect becomes the current connection. Whatever the screen still shows of a
// connection that was lost belongs to that one and goes with it, except the trader's place in
// the lists. The active symbol does not carry over: the new handle has subscribed nothing, and
// the next turn's follow of the selection subscribes it there.
void adopt(App& app, BrokerSession session) {
  app.conn.close();
  Connection next;
  next.positions_table = app.conn.positions_table;
  next.orders_table = app.conn.orders_table;
  app.conn = std::move(next);
  Connection& conn = app.conn;
  conn.broker_name = session.handle->broker_name();
  conn.state = std::move(session.state);
  auto started = std::move(*session.streamer).start();
  session.streamer.reset();
  app.resume_account.reset();
  if (started) {
    conn.handle = std::move(session.handle);
    conn.event_rx = std::move(started->events);
    conn.worker =
        BrokerWorker::start(conn.handle, [&](std::thread t) { app.background.keep(std::move(t)); });
    // The account the next order goes to, which a reconnect may have chosen rather than the
    // configuration.
    app.status = fmt::format("Connected to {}", conn.broker_name);
    if (auto account = conn.state.current_account_id())
      app.status += fmt::format(" — account {}", *account);
    if (session.notice) app.status += fmt::format(" — {}", *session.notice);
    debug_log::linef("connected to {}", conn.broker_name);
    app.background.keep(std::move(started->thread));
  } else {
    app.status = fmt::format("Stream failed: {}", started.error());
    debug_log::linef("stream failed: {}", started.error());
  }
  app.connecting = false;
  app.connect_rx.reset();
  if (auto logger = OrderLogger::start([&](std::thread t) { app.background.keep(std::move(t)); },
                                       app.background.order_ledger())) {
    conn.order_log = logger->done();
    conn.order_logger = std::move(*logger);
    // The orders the connect brought are on screen from this turn on, so they are logged as
    // every later hand-off is.
    conn.order_logger->log_orders(conn.state.current_account_id().value_or(""), conn.state.orders);
  } else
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
      app.conn.handle ? app.conn.handle->connection_lost_reason() : std::nullopt;
  debug_log::linef("connection lost: {}", reason.value_or("the event stream ended"));
  app.resume_account = app.conn.state.current_account_id();
  app.conn.close();
  std::string text = reason ? fmt::format("Connection lost — press c to reconnect ({})", *reason)
                            : std::string("Connection lost — press c to reconnect");
  // A key that ended with the link (its request cut short by the loss) has just said what
  // became of it; the loss must not wipe that out.
  if (app.outcome && app.status == app.outcome->status)
    text = fmt::format("{} · {}", text, app.outcome->brief);
  app.outcome.reset();
  app.status = std::move(text);
}

void drain_events(App& app) {
  if (!app.conn.event_rx) return;
  std::vector<BrokerEvent> events;
  bool ended = false;
  while (true) {
    auto r = app.conn.event_rx->try_recv();
    if (r.status != RecvStatus::Value) {
      ended = r.status == RecvStatus::Closed;
      break;
    }
    events.push_back(std::move(*r.value));
  }
  for (auto& ev : events) {
    if (auto* said = std::get_if<BrokerEvent::OrderMessage>(&ev.value))
      app.status = fmt::format("Order {}: {}", said->order_id, said->text);
    if (auto* orders = std::get_if<BrokerEvent::Orders>(&ev.value)) {
      take_orders(app, *orders);
    } else {
      // Only these change the current account; the handle's follows it before the next key.
      std::optional<std::optional<std::string>> was;
      if (std::holds_alternative<BrokerEvent::Accounts>(ev.value) ||
          std::holds_alternative<BrokerEvent::AccountSwitched>(ev.value))
        was = app.conn.state.current_account_id();
      app.conn.state.apply(std::move(ev));
      if (was)
        if (auto said = app.conn.follow_account(*was)) app.status = std::move(*said);
    }
    // Each list replaces the state's last one: the table takes every list as it
    // comes, or of two one-order updates in a turn only the second would reach it.
    app.conn.sync_session_orders();
  }
  if (ended) connection_lost(app);
}

// The order log's trouble reaches the status line in the turn it starts, and the status says
// when it is over, unless something else has been said meanwhile; the header's marker shows
// it all the while (log_trouble). A log whose connection was lost is still writing what it
// was handed, and still watched.
void show_order_log_trouble(App& app) {
  if (!app.conn.order_log) return;
  std::optional<std::string> now = app.conn.order_log->trouble();
  if (now == app.conn.log_trouble) return;
  // A reason that changes from one try to the next (a full disk fails the set-up one time and
  // the write the next) updates the status line only while it still shows the trouble.
  const bool showing = app.conn.log_trouble &&
                       app.status == fmt::format("Order log stopped: {}", *app.conn.log_trouble);
  if (now && (!app.conn.log_trouble || showing))
    app.status = fmt::format("Order log stopped: {}", *now);
  else if (!now && showing)
    app.status = "Order log writing again";
  app.conn.log_trouble = std::move(now);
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
    if (!app.conn.orders_table.selected) return;
    const auto& rows = app.conn.session_orders.rows();
    std::size_t i = *app.conn.orders_table.selected;
    if (i >= rows.size()) return;
    candidate = &rows[i].instrument;
  } else {
    if (!app.conn.positions_table.selected) return;
    std::size_t i = *app.conn.positions_table.selected;
    if (i >= app.conn.state.positions.size()) return;
    candidate = &app.conn.state.positions[i].symbol;
  }
  if (!candidate->has_value()) return;
  const std::string& symbol = **candidate;
  if (app.conn.active_symbol && *app.conn.active_symbol == symbol) return;
  std::string next = symbol;
  debug_log::linef("active symbol → {}", next);
  subscribe_quotes(app, next);
  app.conn.active_symbol = std::move(next);
}

// What the worker has to say, and the second look at the order history that an order of
// unknown outcome asked for, once the link answers: a quiet link would only hold the request
// until it is lost, and the next connect's snapshot brings the orders anyway.
void tend_worker(App& app) {
  if (!app.conn.worker) return;
  for (std::string& text : app.conn.worker->take_failures()) app.status = std::move(text);
  if (app.conn.recheck_orders && app.conn.handle && !app.conn.handle->quiet_seconds()) {
    auto [from, to] = today_order_range_ms();
    app.conn.worker->request_order_history(from, to);
    app.conn.recheck_orders = false;
  }
}

}  // namespace

int input_wait_ms(std::uint64_t refresh_ms) {
  return static_cast<int>(
      std::clamp<std::uint64_t>(refresh_ms, 1, std::numeric_limits<int>::max()));
}

void process_turn(App& app) {
  // The selections stay on what they are on, whatever the turn moves; also
  // across a new connection, whose lists are mostly the same orders.
  const Connection::Marks marks = app.conn.mark_selections();
  take_connect_result(app);
  drain_events(app);
  show_order_log_trouble(app);
  tend_worker(app);
  app.conn.sync_session_orders();
  app.conn.follow(marks);
  keep_in_range(app.conn.positions_table, app.conn.state.positions.size());
  keep_in_range(app.conn.orders_table, app.conn.session_orders.size());
  if (!app.conn.state.accounts.empty() && app.account_index > app.conn.state.accounts.size() - 1)
    app.account_index = app.conn.state.accounts.size() - 1;
  follow_active_symbol(app);
}

bool handle_key(App& app, const term::KeyEvent& key) {
  if (app.mode == Mode::Normal) return normal_key(app, key);
  handle_popup_key(app, key);
  return false;
}

bool handle_keys_typed_during_wait(App& app, const std::vector<term::KeyEvent>& typed) {
  const std::optional<App::WaitShown> shown = std::exchange(app.waited, std::nullopt);
  std::size_t dropped = 0;
  bool quit = false;
  for (const term::KeyEvent& key : typed) {
    // Each key is judged in the mode it reaches: `b` then Enter opens the order entry, and the
    // Enter would send from there.
    const bool sends =
        app.mode == Mode::Normal ? normal_key_sends(app, key) : popup_key_sends(app, key);
    if (sends) {
      ++dropped;
      continue;
    }
    if (handle_key(app, key)) {
      quit = true;
      break;
    }
  }
  if (dropped == 0 || quit) return quit;
  const std::string note =
      fmt::format("{} {} typed during the wait dropped", dropped, dropped == 1 ? "key" : "keys");
  auto beside = [&](std::string& text) {
    text = text.empty() ? note : fmt::format("{} · {}", text, note);
  };
  // Beside the outcome: in the order entry's line while the entry that waited is still open,
  // else on the status line, where a loss reported next still finds the key's outcome.
  if (shown == App::WaitShown::OrderEntry && app.mode == Mode::OrderEntry) {
    beside(app.order_entry.message);
  } else {
    const bool outcome_shown = app.outcome && app.status == app.outcome->status;
    beside(app.status);
    if (outcome_shown) app.outcome->status = app.status;
  }
  return quit;
}

void quit(App& app, order_logger::QuitReport& report) {
  (void)do_disconnect(app);
  const auto deadline = std::chrono::steady_clock::now() + order_logger::kQuitWait;
  if (!app.background.wait_until(deadline))
    debug_log::line("quit: threads still running after the wait");
  report.add(app.background.order_ledger());
}

void end_if_threads_left(const App& app, int status) {
  if (!app.background.running()) return;
  // exit() would run the static destructors and tear OpenSSL, SQLite and libcurl down under a
  // thread that may still be inside them. Everything the program says has been written by now
  // (standard error and the debug log are unbuffered; the held lines are out).
  std::fflush(nullptr);
  ::_exit(status);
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
  // A key whose call waits draws what it is sending through this; a failure to draw is the next
  // turn's to report, as the terminal fails the same way then.
  app.draw_frame = [&] { (void)terminal.draw([&](term::Frame& f) { render(f, app); }); };
  struct Unhook {
    App& app;
    ~Unhook() { app.draw_frame = nullptr; }
  } unhook{app};

  while (true) {
    held_stderr.trim();
    {
      // What the turn is done with is freed while the loop waits for input.
      auto turn = app.background.turn();
      process_turn(app);
      if (auto r = terminal.draw([&](term::Frame& f) { render(f, app); }); !r) return r;
    }

    auto ev = input.poll_event(input_wait_ms(app.refresh_ms));
    if (!ev) return std::unexpected(ev.error());
    if (!*ev) continue;
    bool quit_now = handle_key(app, **ev);
    // What was typed while the key's call waited is looked at as soon as it returns.
    while (!quit_now && app.waited) {
      auto typed = input.take_waiting();
      if (!typed) return std::unexpected(typed.error());
      quit_now = handle_keys_typed_during_wait(app, *typed);
    }
    if (!quit_now) continue;

    quit(app, log_report);
    return guard->restore();
  }
}

}  // namespace quillterm
