#include "popups.hpp"

#include <fmt/core.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "debug_log.hpp"
#include "keys.hpp"
#include "number_format.hpp"
#include "session_orders.hpp"
#include "term/text.hpp"

namespace quillterm {

using term::Key;
using term::KeyEvent;
using term::Modifiers;

namespace {

// --- text editing --------------------------------------------------------------

void append_utf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    s.push_back(static_cast<char>(0xC0 | (c >> 6)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    s.push_back(static_cast<char>(0xE0 | (c >> 12)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x110000) {
    s.push_back(static_cast<char>(0xF0 | (c >> 18)));
    s.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    s.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Removes the last character (not byte) of `s`.
void pop_char(std::string& s) {
  if (s.empty()) return;
  std::size_t n = s.size() - 1;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.erase(n);
}

// The Unicode White_Space characters, so that a pasted no-break space around
// a symbol or a number is trimmed like a blank.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t pos = begin;
    if (!is_space(term::detail::next_code_point(s, pos))) break;
    begin = pos;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < s.size();) {
    if (!is_space(term::detail::next_code_point(s, pos))) end = pos;
  }
  return s.substr(begin, end - begin);
}

// Upper case with Unicode's full mapping ("straße" -> "STRASSE"), by the
// root locale's rules so that the user's locale never changes a symbol. A
// stray byte that is not UTF-8 stays as it was.
std::string to_upper(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto upper_run = [&out](std::string_view run) {
    bool ascii = true;
    for (unsigned char c : run) ascii = ascii && c < 0x80;
    if (ascii) {
      for (char c : run) out.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
      return;
    }
    icu::UnicodeString::fromUTF8(icu::StringPiece(run.data(), static_cast<int32_t>(run.size())))
        .toUpper(icu::Locale::getRoot())
        .toUTF8String(out);
  };
  std::size_t run = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const std::size_t start = pos;
    const char32_t c = term::detail::next_code_point(s, pos);
    if (c == 0xFFFD && pos - start == 1) {
      upper_run(s.substr(run, start - run));
      out.append(s.substr(start, 1));
      run = pos;
    }
  }
  upper_run(s.substr(run));
  return out;
}

// A decimal number after trimming (digits with an optional sign, fraction and
// exponent) whose double carries it exactly; nothing for anything else, so
// that a number typed goes out as typed or not at all.
std::optional<double> parse_float(std::string_view text) {
  return exact_decimal(trim(text));
}

// A signed 32-bit decimal integer with an optional sign; nothing when empty,
// malformed or out of range.
std::optional<std::int32_t> parse_i32(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return static_cast<std::int32_t>(v);
}

bool is_shift_tab(const KeyEvent& key) {
  return term::has(key.mods, Modifiers::Shift);
}

// --- order entry ---------------------------------------------------------------

// The quote price an order of this side would start from: bid for a sell,
// ask for a buy, else the last price; on the symbol's tick when it is known.
std::optional<double> quote_price(const App& app, const std::string& symbol, bool is_sell) {
  auto it = app.conn.state.quotes.find(symbol);
  if (it == app.conn.state.quotes.end()) return std::nullopt;
  const PriceQuote& q = it->second;
  const std::optional<double>& side = is_sell ? q.bid : q.ask;
  const std::optional<double> base = side ? side : q.last;
  if (!base) return std::nullopt;
  return round_price(*base, fraction_digits(*base), price_tick(app.conn.state, symbol));
}

// The price text a quote fills in, or the empty text without one.
std::string quote_price_text(const App& app, const std::string& symbol, bool is_sell) {
  auto p = quote_price(app, symbol, is_sell);
  return p ? price_text(*p) : std::string();
}

// Until the trader edits it, the price is the quote's, and it belongs to its
// symbol: a changed symbol replaces it by the new symbol's quote price (or
// empties it), and an empty one is filled once a quote is known. Once edited,
// it is the trader's and never refilled: a refill under their typing would
// send a price they never typed.
void follow_quote(App& app, const std::string& symbol_before) {
  OrderEntry& oe = app.order_entry;
  if (oe.price_typed) return;
  if (oe.symbol != symbol_before) {
    oe.price = oe.symbol.empty() ? std::string() : quote_price_text(app, oe.symbol, oe.is_sell);
  } else if (oe.price.empty() && !oe.symbol.empty()) {
    oe.price = quote_price_text(app, oe.symbol, oe.is_sell);
  }
}

std::string* oe_text(OrderEntry& oe) {
  switch (oe.field) {
    case OrderEntry::kSymbol:
      return &oe.symbol;
    case OrderEntry::kQuantity:
      return &oe.quantity;
    case OrderEntry::kPrice:
      return &oe.price;
    default:
      return nullptr;
  }
}

void send_order(App& app) {
  OrderEntry& oe = app.order_entry;
  if (!app.conn.handle) {
    oe.message = "Not connected";
    return;
  }
  if (auto refused = app.conn.send_refusal()) {
    oe.message = std::move(*refused);
    return;
  }
  const std::string symbol = to_upper(trim(oe.symbol));
  if (symbol.empty()) {
    oe.message = "Enter symbol";
    return;
  }
  // Only what goes out exactly as typed: a quantity beyond 2^53 (or with more
  // digits than a double holds) would reach the wire as another number.
  constexpr double kLargestExactWhole = 9007199254740992.0;  // 2^53
  const std::optional<double> qty = parse_float(oe.quantity);
  if (!qty || !(*qty > 0) || !(*qty <= kLargestExactWhole)) {
    oe.message = "Enter valid quantity";
    return;
  }
  std::optional<double> price;
  if (!oe.is_market) {
    price = parse_float(oe.price);
    if (!price || !(*price > 0)) {
      oe.message = "Enter valid price";
      return;
    }
  }
  app.before_wait(fmt::format("Sending {} {} ×{} {}…", oe.is_sell ? "Sell" : "Buy", symbol,
                              quantity_text(*qty),
                              price ? fmt::format("@ {}", price_text(*price)) : "at market"));
  auto r = app.conn.handle->place_order(symbol, oe.is_sell ? "SELL" : "BUY", *qty,
                                        oe.is_market ? "MARKET" : "LIMIT", price, std::nullopt,
                                        oe.gtc ? "GTC" : "DAY", std::nullopt, std::nullopt);
  if (r) {
    oe.message = fmt::format("Sent: {}", *r);
  } else if (r.error().unanswered) {
    // Its outcome is unknown: said in the pop-up and, whole, on the status line, and the
    // order history is asked again once the link answers.
    const std::string what = oe.is_sell ? "Sell" : "Buy";
    app.conn.recheck_orders = true;
    app.tell_outcome(fmt::format("{}: no answer from the platform — the order may have been "
                                 "placed; check Orders before sending again",
                                 what),
                     fmt::format("{} may have been placed — check Orders", what));
    oe.message = app.status;
  } else {
    oe.message = fmt::format("Error: {}", r.error());
  }
}

// --- account switch ------------------------------------------------------------

void switch_account(App& app) {
  const auto& accounts = app.conn.state.accounts;
  if (!app.conn.handle || app.account_index >= accounts.size()) return;
  const Account account = accounts[app.account_index];
  if (!app.config.account.allow_live && !account.paperMoney.value_or(false)) {
    app.status =
        fmt::format("Blocked: {} is a live account (enable allow_live to trade live)", account.id);
    return;
  }
  if (auto r = app.conn.handle->switch_account(account.id); !r) {
    app.status = fmt::format("Switch error: {}", r.error());
    app.mode = Mode::Normal;
    return;
  }
  // The orders table follows the state, which changes account when the broker says so.
  app.conn.switch_asked = account.id;
  app.status = fmt::format("Switching to {}", account.id);
  const auto [from, to] = today_order_range_ms();
  if (auto r = app.conn.handle->request_order_history(from, to); !r)
    debug_log::linef("request_order_history after switch failed: {}", r.error());
  app.mode = Mode::Normal;
}

// --- configuration -------------------------------------------------------------

std::string* cfg_text(ConfigEditor& e) {
  switch (e.field) {
    case ConfigEditor::kUrl:
      return &e.url;
    case ConfigEditor::kUsername:
      return &e.username;
    case ConfigEditor::kPassword:
      return &e.password;
    case ConfigEditor::kGateway:
      return &e.gateway;
    case ConfigEditor::kClientId:
      return &e.client_id;
    case ConfigEditor::kAccount:
      return &e.account_id;
    case ConfigEditor::kDebugLog:
      return &e.debug_log;
    default:
      return nullptr;
  }
}

// Tab visits 0, 1, 2, 3, 6, 7, 8 for DXtrade and 0, 4, 5, 6, 7, 8 for
// Interactive Brokers; Shift+Tab runs the same way back.
int next_cfg_field(int field, bool is_ibkr) {
  switch (field) {
    case 0:
      return is_ibkr ? 4 : 1;
    case 1:
      return 2;
    case 2:
      return 3;
    case 3:
      return 6;
    case 4:
      return 5;
    case 5:
      return 6;
    case 6:
      return 7;
    case 7:
      return 8;
    default:
      return 0;
  }
}

int previous_cfg_field(int field, bool is_ibkr) {
  switch (field) {
    case 0:
      return 8;
    case 8:
      return 7;
    case 7:
      return 6;
    case 6:
      return is_ibkr ? 5 : 3;
    case 5:
      return 4;
    case 3:
      return 2;
    case 2:
      return 1;
    default:  // 1 and 4
      return 0;
  }
}

void save_config(App& app) {
  ConfigEditor& e = app.config_editor;
  const std::string url(trim(e.url));
  const std::string gateway(trim(e.gateway));
  const std::string client_id(trim(e.client_id));
  const std::string account_id(trim(e.account_id));
  const std::string debug_log(trim(e.debug_log));
  Config& cfg = app.config;

  if (e.is_ibkr) {
    if (gateway.empty()) {
      e.error = "Gateway address is required";
      return;
    }
    cfg.broker.broker_type = BrokerType::ibkr;
    cfg.broker.gateway_address = gateway;
    cfg.broker.client_id = parse_i32(client_id);
    cfg.broker.base_url.clear();
  } else {
    if (url.empty()) {
      e.error = "URL is required";
      return;
    }
    // Refused before the key store or the file is touched: nothing of a refused save stays.
    if (auto fault = config::base_url_fault(url)) {
      e.error = std::move(*fault);
      return;
    }
    if (auto r = config::save_credentials(e.username, e.password); !r) {
      e.error = fmt::format("Keyring error: {}", r.error());
      return;
    }
    cfg.broker.broker_type = BrokerType::dxtrade;
    cfg.broker.base_url = url;
    cfg.broker.gateway_address.reset();
    cfg.broker.client_id.reset();
  }
  cfg.account.id = account_id.empty() ? std::nullopt : std::optional<std::string>(account_id);
  cfg.account.allow_live = e.allow_live;
  if (debug_log.empty()) {
    cfg.tui.debug_log.reset();  // an open debug log stays open
  } else {
    cfg.tui.debug_log = debug_log;
    // The outcome line is the save's; a log that does not open leaves the one before.
    (void)init_debug_log(debug_log);
  }

  // Always the default file: the editor saves the user's own configuration,
  // whatever file the command line named.
  if (auto r = cfg.save(); !r) {
    e.error = fmt::format("Save error: {}", r.error());
    return;
  }
  app.mode = Mode::Normal;
  app.status = app.conn.handle ? "Config saved — reconnect to apply" : "Config saved";
}

}  // namespace

void open_order_entry(App& app, bool is_sell) {
  if (!app.conn.handle) {
    app.status = "Not connected — press c to connect";
    return;
  }
  std::string symbol;
  if (app.orders_focus) {
    if (app.conn.orders_table.selected) {
      auto rows = sorted_order_refs(app.conn.session_orders);
      if (*app.conn.orders_table.selected < rows.size())
        symbol = rows[*app.conn.orders_table.selected]->instrument.value_or("");
    }
  } else if (app.conn.positions_table.selected) {
    const auto& positions = app.conn.state.positions;
    if (*app.conn.positions_table.selected < positions.size())
      symbol = positions[*app.conn.positions_table.selected].symbol.value_or("");
  }
  if (symbol.empty()) symbol = app.conn.active_symbol.value_or("");

  app.order_entry = OrderEntry{};
  app.order_entry.is_sell = is_sell;
  if (!symbol.empty()) {
    app.order_entry.symbol = symbol;
    app.order_entry.field = OrderEntry::kQuantity;
    app.order_entry.price = quote_price_text(app, symbol, is_sell);
    subscribe_quotes(app, symbol);
  }
  app.mode = Mode::OrderEntry;
}

void toggle_oe_field(App& app) {
  OrderEntry& oe = app.order_entry;
  switch (oe.field) {
    case OrderEntry::kSide:
      oe.is_sell = !oe.is_sell;
      break;
    case OrderEntry::kType:
      oe.is_market = !oe.is_market;
      break;
    case OrderEntry::kTif:
      oe.gtc = !oe.gtc;
      break;
    default:
      break;
  }
}

void toggle_cfg_field(App& app) {
  ConfigEditor& e = app.config_editor;
  if (e.field == ConfigEditor::kBroker) {
    e.is_ibkr = !e.is_ibkr;
  } else if (e.field == ConfigEditor::kAllowLive) {
    e.allow_live = !e.allow_live;
  }
}

namespace {

// What the numeric fields say of a key they do not take. Dropping the key
// without a word would turn "300,5" into 3005 and "-300" into 300, and the
// order would go out at a price never meant.
constexpr std::string_view kPriceRefused = "Price takes digits and one '.'";
constexpr std::string_view kQtyRefused = "Qty takes digits and one '.'";

bool number_field_takes(const std::string& text, char32_t c) {
  return (c >= U'0' && c <= U'9') || (c == U'.' && text.find('.') == std::string::npos);
}

}  // namespace

void handle_order_entry_key(App& app, const KeyEvent& key) {
  OrderEntry& oe = app.order_entry;
  const std::string symbol_before = oe.symbol;
  const bool toggle_field = oe.field >= OrderEntry::kSide && oe.field <= OrderEntry::kTif;
  // Whether the key did something: the next such key clears a refusal.
  bool accepted = true;
  switch (key.code.key) {
    case Key::Esc:
      app.mode = Mode::Normal;  // the texts stay for the next opening
      return;
    case Key::Enter:
      send_order(app);
      return;
    case Key::Tab:
      if (oe.field == OrderEntry::kSymbol && !oe.symbol.empty()) subscribe_quotes(app, oe.symbol);
      oe.field = is_shift_tab(key) ? (oe.field + 5) % 6 : (oe.field + 1) % 6;
      break;
    case Key::Left:
    case Key::Right:
      accepted = toggle_field;
      toggle_oe_field(app);
      break;
    case Key::Char: {
      const char32_t c = key.code.ch;
      if (toggle_field) {
        accepted = c == U' ';
        if (accepted) toggle_oe_field(app);
      } else if (oe.field == OrderEntry::kSymbol) {
        append_utf8(oe.symbol, c >= U'a' && c <= U'z' ? c - U'a' + U'A' : c);
      } else if (number_field_takes(*oe_text(oe), c)) {
        append_utf8(*oe_text(oe), c);
        if (oe.field == OrderEntry::kPrice) oe.price_typed = true;
      } else {
        accepted = false;
        oe.message = oe.field == OrderEntry::kPrice ? kPriceRefused : kQtyRefused;
      }
      break;
    }
    case Key::Backspace:
      accepted = !toggle_field;
      if (std::string* text = oe_text(oe)) pop_char(*text);
      if (oe.field == OrderEntry::kPrice) oe.price_typed = true;
      break;
    default:
      accepted = false;
      break;
  }
  if (accepted && (oe.message == kPriceRefused || oe.message == kQtyRefused)) oe.message.clear();
  follow_quote(app, symbol_before);
}

void handle_account_key(App& app, const KeyEvent& key) {
  const std::size_t n = app.conn.state.accounts.size();
  const auto& code = key.code;
  if (code.key == Key::Esc || code.is_char(U'q')) {
    app.mode = Mode::Normal;
  } else if (code.key == Key::Up || code.is_char(U'k')) {
    if (n > 0) app.account_index = app.account_index == 0 ? n - 1 : app.account_index - 1;
  } else if (code.key == Key::Down || code.is_char(U'j')) {
    if (n > 0) app.account_index = (app.account_index + 1) % n;
  } else if (code.key == Key::Enter) {
    switch_account(app);
  }
}

void handle_config_key(App& app, const KeyEvent& key) {
  ConfigEditor& e = app.config_editor;
  const bool toggle_field = e.field == ConfigEditor::kBroker || e.field == ConfigEditor::kAllowLive;
  switch (key.code.key) {
    case Key::Esc:
      app.mode = Mode::Normal;  // nothing saved; the next opening refills the editor
      break;
    case Key::Enter:
      save_config(app);
      break;
    case Key::Tab:
      e.field = is_shift_tab(key) ? previous_cfg_field(e.field, e.is_ibkr)
                                  : next_cfg_field(e.field, e.is_ibkr);
      e.error.clear();
      break;
    case Key::Left:
    case Key::Right:
      toggle_cfg_field(app);
      break;
    case Key::Char: {
      const char32_t c = key.code.ch;
      if (toggle_field) {
        if (c == U' ') toggle_cfg_field(app);
      } else if (e.field == ConfigEditor::kClientId) {
        if (c >= U'0' && c <= U'9') append_utf8(e.client_id, c);
      } else if (std::string* text = cfg_text(e)) {
        append_utf8(*text, c);
      }
      break;
    }
    case Key::Backspace:
      if (std::string* text = cfg_text(e)) pop_char(*text);
      break;
    default:
      break;
  }
}

bool popup_key_sends(const App& app, const KeyEvent& key) {
  return app.mode == Mode::OrderEntry && key.code == Key::Enter;
}

void handle_popup_key(App& app, const KeyEvent& key) {
  switch (app.mode) {
    case Mode::Normal:
      break;
    case Mode::OrderEntry:
      handle_order_entry_key(app, key);
      break;
    case Mode::SwitchAccount:
      handle_account_key(app, key);
      break;
    case Mode::Config:
      handle_config_key(app, key);
      break;
  }
}

}  // namespace quillterm
