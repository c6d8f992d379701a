#include "keys.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "connect.hpp"
#include "debug_log.hpp"
#include "number_format.hpp"
#include "popups.hpp"
#include "session_orders.hpp"

namespace quillterm {

namespace {

using term::Key;
using term::KeyCode;
using term::KeyEvent;
using term::Modifiers;

std::size_t row_count(const App& app) {
  return app.orders_focus ? app.conn.session_orders.size() : app.conn.state.positions.size();
}

term::TableState& focused_table(App& app) {
  return app.orders_focus ? app.conn.orders_table : app.conn.positions_table;
}

void move_down(App& app) {
  std::size_t n = row_count(app);
  if (n == 0) return;
  auto& t = focused_table(app);
  std::size_t cur = t.selected.value_or(0);
  t.select((cur + 1) % n);
}

void move_up(App& app) {
  std::size_t n = row_count(app);
  if (n == 0) return;
  auto& t = focused_table(app);
  std::size_t cur = t.selected.value_or(0);
  t.select(cur == 0 ? n - 1 : cur - 1);
}

void switch_focus(App& app) {
  bool to_orders = !app.orders_focus;
  auto& target = to_orders ? app.conn.orders_table : app.conn.positions_table;
  std::size_t n = to_orders ? app.conn.session_orders.size() : app.conn.state.positions.size();
  if (!target.selected && n > 0) target.select(0);
  app.orders_focus = to_orders;
}

void open_accounts(App& app) {
  if (!app.conn.handle) {
    app.status = "Not connected";
    return;
  }
  const auto& accounts = app.conn.state.accounts;
  if (accounts.empty()) {
    app.status = "No accounts available";
    return;
  }
  if (app.conn.state.current_account) {
    app.account_index = 0;
    for (std::size_t i = 0; i < accounts.size(); ++i) {
      if (accounts[i].id == app.conn.state.current_account->id) {
        app.account_index = i;
        break;
      }
    }
  }
  app.mode = Mode::SwitchAccount;
}

void refresh(App& app) {
  if (!app.conn.handle) {
    app.status = "Not connected";
    return;
  }
  std::string account_id = app.conn.state.current_account_id().value_or("");
  // A back end without a fetch gives no list: what is on screen stays, and only a fetch that
  // ran replaces it (an empty answer then empties the list).
  // The fresh lists move rows; the selections stay on what they are on.
  const Connection::Marks marks = app.conn.mark_selections();
  auto positions = app.conn.handle->get_positions();
  if (!positions) {
    app.status = fmt::format("Refresh error: {}", positions.error());
    return;
  }
  if (*positions) {
    app.conn.state.apply({BrokerEvent::Positions{account_id, std::move(**positions)}});
    app.conn.follow(marks);
  }
  auto orders = app.conn.handle->get_orders();
  if (!orders) {
    app.status = fmt::format("Refresh error: {}", orders.error());
    return;
  }
  if (*orders) {
    // The answer may hold other accounts' orders: each is logged under its own account, and
    // the state keeps the current account's.
    for (AccountOrders& part : split_orders_by_account(std::move(**orders), account_id)) {
      BrokerEvent::Orders e{std::move(part.account_id), std::move(part.orders)};
      take_orders(app, e);
    }
    app.conn.sync_session_orders();
    app.conn.follow(marks);
  }
  // The day's orders come back on the stream; a request that failed brings none, and
  // "Refreshed" would say the list is complete. What was fetched above stays applied.
  auto [from, to] = today_order_range_ms();
  if (auto r = app.conn.handle->request_order_history(from, to); !r) {
    debug_log::linef("request_order_history failed: {}", r.error());
    app.status = fmt::format("Refresh error: order history: {}", r.error());
    return;
  }
  app.status = "Refreshed";
}

// The outcome of an order or close request, `what` naming it ("Buy", "Close ½", "Close AAPL").
// One that got no answer may have been placed: the trader is told to look before sending it
// again, and the order history is asked again once the link answers.
void tell_order_outcome(App& app, const std::string& what, const Result<std::string>& r,
                        const std::string& done, std::string_view error_prefix) {
  if (r) {
    app.tell_outcome(done, done);
  } else if (r.error().unanswered) {
    app.conn.recheck_orders = true;
    app.tell_outcome(fmt::format("{}: no answer from the platform — the order may have been "
                                 "placed; check Orders before sending again",
                                 what),
                     fmt::format("{} may have been placed — check Orders", what));
  } else {
    app.tell_outcome(fmt::format("{} error: {}", error_prefix, r.error()),
                     fmt::format("{} not sent", what));
  }
}

// A hotkey prices its order from the last quote; while the link is quiet that quote may be
// long gone, and the order is refused rather than sent at a price of the past.
bool refused_for_quiet_link(App& app, const HotkeyBinding& b) {
  const std::optional<std::int64_t> quiet = app.conn.handle->quiet_seconds();
  if (!quiet) return false;
  const std::string text =
      fmt::format("Hotkey {}: no data from the platform for {} s — order not sent", b.key, *quiet);
  app.tell_outcome(text, text);
  return true;
}

// The refusal of a second close or cancel. When the first got no answer its outcome is still
// unknown, and the refusal must not hide that behind "already sent".
std::string already_sent(const std::string& what, const SendGuards::Held& held) {
  if (held.unanswered) return fmt::format("{} already sent — no answer yet; check Orders", what);
  return fmt::format("{} already sent", what);
}

// Nothing goes out under an account the screen does not show: while the handle's account
// has not caught up with the state's, an order, close or cancel key is refused.
bool refused_for_account(App& app) {
  if (!app.conn.handle) return false;
  const std::optional<std::string> text = app.conn.send_refusal();
  if (!text) return false;
  app.tell_outcome(*text, *text);
  return true;
}

void cancel_selected_order(App& app) {
  if (!app.conn.handle) {
    app.status = "Not connected";
    return;
  }
  auto rows = sorted_order_refs(app.conn.session_orders);
  std::size_t row = app.conn.orders_table.selected.value_or(0);
  if (row >= rows.size()) {
    app.status = "No order selected — use ↑↓ to select";
    return;
  }
  const Order& o = *rows[row];
  if (is_final_status(o.status)) {
    app.status = fmt::format("Order already {}", *o.status);
    return;
  }
  // A cancel goes out under the current account, and on IBKR it ends the order by its id
  // whatever account it is of.
  if (o.account && !app.conn.state.is_current_account(*o.account)) {
    app.status =
        fmt::format("Order of account {} — not the current account, not cancelled", *o.account);
    return;
  }
  std::string account_id = app.conn.state.current_account_id().value_or("");
  const std::optional<std::string>& id = o.orderChainId ? o.orderChainId : o.orderId;
  if (!id || id->empty()) {
    app.status = "No order ID";
    return;
  }
  std::string order_id = *id;
  if (auto held = app.conn.guards.cancel_pending(order_id, &o, SendGuards::Clock::now())) {
    app.status = already_sent(fmt::format("Cancel of {}", order_id), *held);
    return;
  }
  app.before_wait(fmt::format("Sending cancel of {}…", order_id));
  auto r = app.conn.handle->cancel_order(account_id, order_id);
  // A request without an answer may have gone through as well. The hold counts from the
  // outcome, not the press: a cancel that waited out its time still leaves the broker time for
  // its word.
  if (r || r.error().unanswered)
    app.conn.guards.cancel_sent(order_id, !r, SendGuards::Clock::now());
  if (r) {
    const std::string text = fmt::format("Cancelling {}", order_id);
    app.tell_outcome(text, text);
  } else if (r.error().unanswered) {
    app.conn.recheck_orders = true;
    const std::string text =
        fmt::format("Cancel of {}: no answer — it may have been cancelled; check Orders", order_id);
    app.tell_outcome(text, text);
  } else {
    app.tell_outcome(fmt::format("Cancel error: {}", r.error()),
                     fmt::format("Cancel of {} not sent", order_id));
  }
}

// The position's own code, else the code of its key, else the empty text.
std::string position_code(const Position& p) {
  if (p.uid) return *p.uid;
  if (p.positionKey && p.positionKey->positionCode) return *p.positionKey->positionCode;
  return {};
}

// While a close of the symbol is on its way, another one is refused: the position on screen
// is still the one the first close was for.
bool close_refused(App& app, const std::string& symbol) {
  auto held =
      app.conn.guards.close_pending(symbol, app.conn.state.positions, SendGuards::Clock::now());
  if (!held) return false;
  app.status = already_sent(fmt::format("Close of {}", symbol), *held);
  return true;
}

// A close that went out (or may have: no answer came) holds off the next one.
template <class T>
void close_went_out(App& app, const std::string& symbol, const Result<T>& r) {
  if (r || r.error().unanswered)
    app.conn.guards.close_sent(symbol, app.conn.state.positions, !r, SendGuards::Clock::now());
}

void close_selected_position(App& app) {
  if (!app.conn.handle) {
    app.status = "Not connected";
    return;
  }
  std::size_t row = app.conn.positions_table.selected.value_or(0);
  if (row >= app.conn.state.positions.size()) {
    app.status = "No position selected — use ↑↓ to select";
    return;
  }
  const Position& p = app.conn.state.positions[row];
  std::optional<std::string> symbol = p.symbol;
  if (!symbol && p.positionKey) symbol = p.positionKey->positionCode;
  if (!symbol || symbol->empty()) {
    app.status = "No symbol for position";
    return;
  }
  std::string sym = *symbol;
  if (close_refused(app, sym)) return;
  app.before_wait(fmt::format("Sending close of {}…", sym));
  auto r = app.conn.handle->close_position(position_code(p), sym);
  close_went_out(app, sym, r);
  tell_order_outcome(app, fmt::format("Close {}", sym), r, fmt::format("Closing {}", sym), "Close");
}

const Position* position_in(const App& app, const std::string& symbol) {
  for (const auto& p : app.conn.state.positions)
    if (p.symbol && *p.symbol == symbol) return &p;
  return nullptr;
}

// The binding's quantity, when it can go out as configured: a finite number
// above 0. Otherwise the press is refused, naming the binding, and nothing is
// sent (a negative quantity would otherwise buy its absolute value).
std::optional<double> hotkey_quantity(App& app, const HotkeyBinding& b) {
  const double qty = b.quantity.value_or(1.0);
  if (std::isfinite(qty) && qty > 0) return qty;
  app.status = fmt::format("Hotkey {}: quantity must be {}", b.key,
                           std::isinf(qty) && qty > 0 ? "a finite number" : "above 0");
  return std::nullopt;
}

// A quote-priced limit goes out only above 0: an offset larger than a small quote, or a tick
// that rounds a few cents down to nothing, would otherwise send a price that the order-entry
// pop-up refuses to send.
bool price_above_zero(App& app, const HotkeyBinding& b, double price) {
  if (price > 0) return true;
  app.status = fmt::format("Hotkey {}: price {} is not above 0 — order not sent", b.key,
                           price_text(price == 0 ? 0.0 : price));  // no "-0.00"
  return false;
}

void limit_order(App& app, const HotkeyBinding& b, const std::string& symbol, bool buy) {
  const auto qty = hotkey_quantity(app, b);
  if (!qty) return;
  if (refused_for_quiet_link(app, b)) return;
  auto price = get_limit_price(app, symbol, buy, b.price_offset);
  if (!price) {
    app.status = fmt::format("No quote for {} — press r", symbol);
    return;
  }
  if (!price_above_zero(app, b, *price)) return;
  debug_log::linef("hotkey {} {} x{} @ {}", buy ? "limit_buy" : "limit_sell", symbol,
                   quantity_text(*qty), price_text(*price));
  app.before_wait(fmt::format("Sending {} {} ×{} @ {}…", buy ? "Buy" : "Sell", symbol,
                              quantity_text(*qty), price_text(*price)));
  auto r = app.conn.handle->place_order(symbol, buy ? "BUY" : "SELL", *qty, "LIMIT", *price,
                                        std::nullopt, "DAY", std::nullopt, std::nullopt);
  const std::string what = buy ? "Buy" : "Sell";
  tell_order_outcome(app, what, r,
                     r ? fmt::format("{} {} ×{} @ {} → {}", what, symbol, quantity_text(*qty),
                                     price_text(*price), *r)
                       : std::string(),
                     what);
}

void close_half(App& app, const HotkeyBinding& b, const std::string& symbol) {
  const Position* p = position_in(app, symbol);
  if (!p) {
    app.status = fmt::format("No open position in {}", symbol);
    return;
  }
  if (close_refused(app, symbol)) return;
  if (refused_for_quiet_link(app, b)) return;
  double q = p->quantity.value_or(0.0);
  double qty = std::max(std::fabs(q) * 0.5, 1.0);
  bool buy = q < 0;
  auto price = get_limit_price(app, symbol, buy, std::nullopt);
  if (!price) {
    app.status = fmt::format("No quote for {} — press r", symbol);
    return;
  }
  if (!price_above_zero(app, b, *price)) return;
  debug_log::linef("hotkey close_half {} x{} @ {}", symbol, quantity_text(qty), price_text(*price));
  app.before_wait(
      fmt::format("Sending Close ½ {} ×{} @ {}…", symbol, quantity_text(qty), price_text(*price)));
  auto r = app.conn.handle->place_order(symbol, buy ? "BUY" : "SELL", qty, "LIMIT", *price,
                                        std::nullopt, "DAY", std::nullopt, std::nullopt);
  close_went_out(app, symbol, r);
  tell_order_outcome(app, "Close ½", r,
                     r ? fmt::format("Close ½ {} ×{} @ {} → {}", symbol, quantity_text(qty),
                                     price_text(*price), *r)
                       : std::string(),
                     "Close ½");
}

void close_position_hotkey(App& app, const std::string& symbol) {
  const Position* p = position_in(app, symbol);
  if (!p) {
    app.status = fmt::format("No open position in {}", symbol);
    return;
  }
  if (close_refused(app, symbol)) return;
  debug_log::linef("hotkey close_position {}", symbol);
  app.before_wait(fmt::format("Sending close of {}…", symbol));
  auto r = app.conn.handle->close_position(position_code(*p), symbol);
  close_went_out(app, symbol, r);
  tell_order_outcome(app, fmt::format("Close {}", symbol), r, fmt::format("Closing {}", symbol),
                     "Close");
}

void run_hotkeys(App& app, const KeyEvent& key) {
  if (!app.conn.handle) return;
  const HotkeyBinding* found = nullptr;
  for (const auto& b : app.config.hotkeys) {
    auto parsed = parse_hotkey(b.key);
    if (parsed && hotkey_matches(*parsed, key)) {
      found = &b;
      break;
    }
  }
  if (!found) return;
  if (!app.conn.active_symbol) {
    app.status = "No active symbol — navigate to a position or order first";
    return;
  }
  // Copies: the broker calls below may not keep references into App alive.
  const HotkeyBinding b = *found;
  const std::string symbol = *app.conn.active_symbol;
  if (refused_for_account(app)) return;
  if (b.action == "limit_buy")
    limit_order(app, b, symbol, true);
  else if (b.action == "limit_sell")
    limit_order(app, b, symbol, false);
  else if (b.action == "close_half")
    close_half(app, b, symbol);
  else if (b.action == "close_position")
    close_position_hotkey(app, symbol);
  else
    app.status = fmt::format("Unknown hotkey action: {}", b.action);
}

}  // namespace

std::optional<double> price_tick(const AppState& state, std::string_view symbol) {
  for (const Instrument& inst : state.instruments) {
    if (inst.symbol != symbol) continue;
    if (inst.priceIncrement && std::isfinite(*inst.priceIncrement) && *inst.priceIncrement > 0)
      return inst.priceIncrement;
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<double> get_limit_price(const App& app, std::string_view symbol, bool is_buy,
                                      std::optional<double> offset) {
  auto it = app.conn.state.quotes.find(std::string(symbol));
  if (it == app.conn.state.quotes.end()) return std::nullopt;
  const PriceQuote& q = it->second;
  std::optional<double> base = is_buy ? (q.ask ? q.ask : q.last) : (q.bid ? q.bid : q.last);
  if (!base) return std::nullopt;
  int decimals = fraction_digits(*base);
  if (offset) decimals = std::max(decimals, fraction_digits(*offset));
  return round_price(offset ? *base + *offset : *base, decimals,
                     price_tick(app.conn.state, symbol));
}

namespace {

// A binding's key text cut at every "+": the modifier words, then the key name.
std::vector<std::string_view> key_text_parts(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    if (plus == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, plus - start));
    start = plus + 1;
  }
}

Modifiers modifier_named(std::string_view word) {
  if (word == "Shift") return Modifiers::Shift;
  if (word == "Ctrl") return Modifiers::Ctrl;
  if (word == "Alt") return Modifiers::Alt;
  return Modifiers::None;
}

}  // namespace

std::optional<KeyEvent> parse_hotkey(std::string_view text) {
  const auto parts = key_text_parts(text);
  Modifiers mods = Modifiers::None;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) mods |= modifier_named(parts[i]);
  std::string_view name = parts.back();
  KeyCode code;
  if (name.size() == 1 && static_cast<unsigned char>(name[0]) < 0x80) {
    code = KeyCode::Char(static_cast<char32_t>(name[0]));
  } else if (name == "Enter") {
    code = Key::Enter;
  } else if (name == "Esc") {
    code = Key::Esc;
  } else if (name == "Tab") {
    code = Key::Tab;
  } else if (name == "Backspace") {
    code = Key::Backspace;
  } else if (name == "Up") {
    code = Key::Up;
  } else if (name == "Down") {
    code = Key::Down;
  } else if (name == "Left") {
    code = Key::Left;
  } else if (name == "Right") {
    code = Key::Right;
  } else if (name == "Space") {
    code = KeyCode::Char(U' ');
  } else {
    return std::nullopt;
  }
  return KeyEvent{code, mods};
}

std::vector<std::string> ignored_modifier_notes(const std::vector<HotkeyBinding>& hotkeys) {
  std::vector<std::string> lines;
  for (const auto& b : hotkeys) {
    // A binding that names no key never fires: what it would fire on is moot.
    if (!parse_hotkey(b.key)) continue;
    const auto parts = key_text_parts(b.key);
    std::string fires;  // the key text as the binding acts on it
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      if (modifier_named(parts[i]) != Modifiers::None) fires += fmt::format("{}+", parts[i]);
    fires += parts.back();
    const std::string on = fires.size() == parts.back().size()
                               ? fmt::format("the plain key '{}'", fires)
                               : fmt::format("'{}'", fires);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      if (modifier_named(parts[i]) == Modifiers::None)
        lines.push_back(fmt::format("config: hotkey '{}': unknown modifier '{}' — it fires on {}",
                                    b.key, parts[i], on));
  }
  return lines;
}

bool hotkey_matches(const KeyEvent& binding, const KeyEvent& press) {
  if (binding.code != press.code) return false;
  return binding.mods == press.mods || binding.mods == (press.mods | Modifiers::Shift);
}

bool normal_key_sends(const App& app, const KeyEvent& key) {
  const KeyCode& c = key.code;
  if (c.is_char(U'x')) return true;
  // The other fixed keys of normal_key, which never reach the hotkeys.
  if (c.key == Key::Char) {
    if (std::u32string_view(U"qcdabsrjk").find(c.ch) != std::u32string_view::npos) return false;
  } else if (c.key == Key::Down || c.key == Key::Up || c.key == Key::Tab || c.key == Key::Esc) {
    return false;
  }
  if (!app.conn.handle) return false;
  for (const auto& b : app.config.hotkeys)
    if (auto parsed = parse_hotkey(b.key); parsed && hotkey_matches(*parsed, key)) return true;
  return false;
}

bool normal_key(App& app, const KeyEvent& key) {
  const KeyCode& c = key.code;
  if (c.key == Key::Char) {
    switch (c.ch) {
      case U'q':
        return true;
      case U'c':
        if (app.conn.handle || app.connecting)
          app.status = "Already connected — press d to disconnect";
        else
          start_connect(app);
        return false;
      case U'd':
        if (app.conn.handle || app.connecting)
          do_disconnect(app);
        else
          app.status = "Not connected";
        return false;
      case U'a':
        open_accounts(app);
        return false;
      case U'b':
        open_order_entry(app, false);
        return false;
      case U's':
        open_order_entry(app, true);
        return false;
      case U'r':
        refresh(app);
        return false;
      case U'x':
        if (refused_for_account(app)) return false;
        if (app.orders_focus)
          cancel_selected_order(app);
        else
          close_selected_position(app);
        return false;
      case U'j':
        move_down(app);
        return false;
      case U'k':
        move_up(app);
        return false;
      default:
        break;
    }
  } else if (c.key == Key::Down) {
    move_down(app);
    return false;
  } else if (c.key == Key::Up) {
    move_up(app);
    return false;
  } else if (c.key == Key::Tab) {
    switch_focus(app);
    return false;
  } else if (c.key == Key::Esc) {
    app.config_editor = ConfigEditor::from_config(app.config);
    app.mode = Mode::Config;
    return false;
  }
  run_hotkeys(app, key);
  return false;
}

}  // namespace quillterm
