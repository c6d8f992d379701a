/*
 * Keeps the terminal's connection state in step with what the platform reports. follow_account and
 * send_refusal decide whether orders may go out under the current account; sync_session_orders
 * copies the platform's orders into the session table; mark_selections, called before a refresh,
 * and follow, called after it, keep the selected order and position. take_orders applies an orders
 * event and logs what was taken.
 */
#include "app.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <utility>

namespace quillterm {

ConfigEditor ConfigEditor::from_config(const Config& config) {
  ConfigEditor e;
  // Stored credentials fill the editor; optional settings left unset become empty text.
  if (auto creds = config::load_credentials()) {
    e.username = std::move(creds->first);
    e.password = std::move(creds->second);
  }
  e.url = config.broker.base_url;
  e.gateway = config.broker.gateway_address.value_or("");
  if (config.broker.client_id) e.client_id = fmt::format("{}", *config.broker.client_id);
  e.account_id = config.account.id.value_or("");
  e.debug_log = config.tui.debug_log.value_or("");
  e.is_ibkr = config.broker.broker_type == BrokerType::ibkr;
  e.allow_live = config.account.allow_live;
  return e;
}

void Connection::close() {
  if (worker) {
    worker->stop();
    worker.reset();
  }
  // The worker stops before the handle is disconnected; exchange leaves handle null first, so a
  // second close disconnects nothing.
  if (auto h = std::exchange(handle, nullptr)) h->disconnect();
  if (order_logger) {
    (void)order_logger->shutdown();
    order_logger.reset();
  }
  event_rx.reset();
}

std::optional<std::string> Connection::follow_account(const std::optional<std::string>& was) {
  const std::optional<Account>& now = state.current_account;
  // Nothing changed: the same id as before, or no account before and none now.
  if (was ? now && now->id == *was : !now) return std::nullopt;
  if (!now) {
    // The screen names no account any more: nothing may go out under the one the handle has.
    switch_asked.reset();
    account_refusal = "Not sent — the platform names no current account";
    return std::string("The platform names no current account — orders refused");
  }
  if (switch_asked && *switch_asked == now->id) {
    switch_asked.reset();
    account_refusal.reset();
    return std::nullopt;
  }
  // Another account than the one asked for: the platform's word is the last.
  switch_asked.reset();
  // Without a handle nothing is moved, and account_refusal stays as it was.
  if (!handle) return std::nullopt;
  // If the handle will not follow the platform's account, send_refusal reports the reason until a
  // later change clears account_refusal.
  if (auto r = handle->follow_account(*now); !r) {
    account_refusal =
        fmt::format("Not sent — orders refused under account {}: {}", now->id, r.error());
    return fmt::format("Account switched to {} on the platform — orders refused: {}", now->id,
                       r.error());
  }
  account_refusal.reset();
  return fmt::format("Account switched to {} on the platform", now->id);
}

std::optional<std::string> Connection::send_refusal() const {
  // A pending switch blocks sends only while the current account is not yet the one asked for.
  if (account_refusal) return account_refusal;
  if (switch_asked && state.current_account_id() != switch_asked)
    return fmt::format("Not sent — the switch to {} is not confirmed yet", *switch_asked);
  return std::nullopt;
}

void subscribe_quotes(const App& app, const std::string& symbol) {
  // Without a worker the handle subscribes directly and its result is dropped; with neither,
  // nothing happens.
  if (app.conn.worker)
    app.conn.worker->subscribe_quotes(symbol);
  else if (app.conn.handle)
    (void)app.conn.handle->subscribe_quotes({symbol});
}

void App::tell_outcome(std::string text, std::string brief) {
  status = text;
  outcome = Outcome{std::move(text), std::move(brief)};
}

void App::before_wait(std::string sending) {
  if (mode == Mode::OrderEntry) {
    order_entry.message = std::move(sending);
    waited = WaitShown::OrderEntry;
  } else {
    status = std::move(sending);
    waited = WaitShown::Status;
  }
  if (draw_frame) draw_frame();
}

namespace {

// What a position is known by from one list to the next: its own code, else
// the code of its key, else its symbol; empty when it has none of them.
std::string position_key(const Position& p) {
  if (p.uid) return *p.uid;
  if (p.positionKey && p.positionKey->positionCode) return *p.positionKey->positionCode;
  return p.symbol.value_or("");
}

// The row of the nth position (from 0) known by `key`, else of its last one.
std::optional<std::size_t> position_row(const std::vector<Position>& list, const std::string& key,
                                        std::size_t nth = 0) {
  std::optional<std::size_t> row;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (position_key(list[i]) != key) continue;
    row = i;
    // nth counts down at each match, and with fewer matches row keeps the last one: keys A,B,A,A
    // with nth 5 give row 3, with nth 1 row 2.
    if (nth-- == 0) break;
  }
  return row;
}

}  // namespace

void Connection::sync_session_orders() {
  std::optional<std::string> account = state.current_account_id();
  // On a change of account, the table and guards of the old account are dropped.
  if (synced_account_ && *synced_account_ != account) {
    session_orders.clear();
    guards.clear();
  }
  synced_account_ = std::move(account);
  // Neither the state's orders nor the table changed since the last sync.
  if (state.orders_revision == synced_orders_ && session_orders.revision() == synced_table_) return;
  auto take = [&](const Order& o) {
    const std::string* key = order_key(o);
    // Orders without a key, or belonging to another account, are left out.
    if (key == nullptr || key->empty()) return;
    if (o.account && !state.is_current_account(*o.account)) return;
    session_orders.put(*key, o);
  };
  const AppState::OrdersPatch& patch = state.orders_patch;
  // A patch is used only when it starts at the revision last synced and the table is untouched
  // since; otherwise every order is taken again.
  if (patch.from != 0 && patch.from == synced_orders_ &&
      session_orders.revision() == synced_table_) {
    for (std::uint32_t i : patch.at) take(state.orders[i]);
  } else {
    for (const Order& o : state.orders) take(o);
  }
  synced_orders_ = state.orders_revision;
  synced_table_ = session_orders.revision();
}

Connection::Marks Connection::mark_selections() const {
  Marks m;
  // The order is remembered by key, and the position by its index together with the keys of the
  // whole list, since rows move when the lists change.
  if (orders_table.selected) {
    const auto& rows = session_orders.rows();
    if (*orders_table.selected < rows.size()) m.order = rows.key(*orders_table.selected);
  }
  const auto& positions = state.positions;
  if (positions_table.selected && *positions_table.selected < positions.size()) {
    m.position = *positions_table.selected;
    m.positions.reserve(positions.size());
    for (const Position& p : positions) m.positions.push_back(position_key(p));
  }
  return m;
}

void Connection::follow(const Marks& marks) {
  if (marks.order) {
    if (auto row = session_orders.row_of(*marks.order)) orders_table.selected = *row;
  }
  // A position known by nothing keeps its row.
  if (marks.position && !marks.positions[*marks.position].empty()) {
    const std::size_t was = *marks.position;
    const auto& now = state.positions;
    const std::string& key = marks.positions[was];
    // Of positions known by the same key, the one that came as many before.
    const auto nth = static_cast<std::size_t>(std::count(
        marks.positions.begin(), marks.positions.begin() + static_cast<std::ptrdiff_t>(was), key));
    // Example: old keys A,B,A,C with row 2 selected give nth 1; a new list B,A,C has no second A,
    // so the last A at row 1 is chosen; a new list B,C has no A, so the next old neighbour, C, is
    // found at row 1.
    std::optional<std::size_t> row = position_row(now, key, nth);
    // Gone: the nearest old neighbour that is still there, the next one first.
    for (std::size_t d = 1; !row && (was + d < marks.positions.size() || d <= was); ++d) {
      if (was + d < marks.positions.size()) row = position_row(now, marks.positions[was + d]);
      if (!row && d <= was) row = position_row(now, marks.positions[was - d]);
    }
    if (row) positions_table.selected = *row;
  }
}

App App::make(Config config) {
  App app;
  app.refresh_ms = config.tui.refresh_ms;
  app.config_editor = ConfigEditor::from_config(config);
  app.config = std::move(config);
  return app;
}

void take_orders(App& app, BrokerEvent::Orders& e) {
  Connection& conn = app.conn;
  using Taken = AppState::OrdersTaken;
  const Taken taken = conn.state.apply_orders(e);
  if (conn.order_logger) {
    // Logs what the state took: the event's orders when patched or dropped, the whole list when
    // replaced, and the account's pending list when parked.
    switch (taken) {
      case Taken::Patched:
      case Taken::Dropped:
        conn.order_logger->log_orders(e.account_id, e.orders);
        break;
      case Taken::Replaced:
        conn.order_logger->log_orders(e.account_id, conn.state.orders);
        break;
      case Taken::Parked:
        if (auto it = conn.state.pending_orders.find(e.account_id);
            it != conn.state.pending_orders.end())
          conn.order_logger->log_orders(e.account_id, it->second);
        break;
    }
  }
  app.background.release(std::move(e.orders));
}

}  // namespace quillterm
