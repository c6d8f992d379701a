// Keys of the normal view and the configured hotkeys.
//
//   if (normal_key(app, key)) quit();   // true only for `q`
//
// Fixed one-letter keys connect (c), disconnect (d), refresh (r), open the
// pop-ups (a, b, s, Esc), move the selection (j/k, Down/Up, Tab) and cancel or
// close the selected row (x); every other key is offered to the hotkeys, which
// price limit orders from the quote or close positions at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "term/keys.hpp"

namespace quillterm {

// Handles one key press of the normal view; true when the program is to quit.
bool normal_key(App& app, const term::KeyEvent& key);

// The price tick of the symbol when the state knows one: the priceIncrement
// (above 0) of its instrument.
std::optional<double> price_tick(const AppState& state, std::string_view symbol);

// Limit price for a hotkey order: the ask (buy) or bid (sell) of the symbol's
// quote, else its last price, plus the offset when one is given; rounded to the
// symbol's tick when it is known, else to the decimals of the quote and the
// offset, so that what goes out is the price meant (10.05, not 10.0499...).
std::optional<double> get_limit_price(const App& app, std::string_view symbol, bool is_buy,
                                      std::optional<double> offset);

// A binding's key text read as a key press ("Shift+!", "Ctrl+e", "Space");
// nothing when it names no key.
std::optional<term::KeyEvent> parse_hotkey(std::string_view text);

// One line for each modifier word of the bindings that names no modifier and
// is therefore ignored: "config: hotkey 'Atl+1': unknown modifier 'Atl' — it
// fires on the plain key '1'". Bindings that name no key get none.
std::vector<std::string> ignored_modifier_notes(const std::vector<HotkeyBinding>& hotkeys);

// Whether a binding's parsed key matches a press: equal key codes, and the
// binding's modifiers equal to the pressed ones or to the pressed ones plus Shift.
bool hotkey_matches(const term::KeyEvent& binding, const term::KeyEvent& press);

// Whether the key, handled by normal_key now, would send an order, a close or a cancel: `x`,
// and a key bound to a hotkey while connected (whatever the binding then finds to do).
bool normal_key_sends(const App& app, const term::KeyEvent& key);

}  // namespace quillterm
