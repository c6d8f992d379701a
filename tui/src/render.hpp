// The screen: one full frame drawn from the App on every turn of the event loop.
//
//   terminal.draw([&](term::Frame& f) { render(f, app); });
//
// Top to bottom: status bar, account figures, quote and hotkey line, the
// positions table over the orders table, the footer; then the pop-up of the
// current mode on top. The orders' newest-first listing and realised P&L are
// kept by the session table between its changes; the tables build rows only
// for what fits on screen.
//
// render() changes nothing in the App but the two table selections, which it
// keeps within their row counts, and their scroll offsets, which it moves as
// little as needed to keep the selected row visible.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "config/config.hpp"
#include "term/frame.hpp"
#include "term/rect.hpp"
#include "term/style.hpp"
#include "term/text.hpp"

namespace quillterm {

// Draws the whole frame. Cannot fail; any terminal size works (a small one
// simply shows less).
void render(term::Frame& frame, App& app);

// Helpers of the screen, public for the key handlers and the tests.
namespace screen {

// A rectangle of min(width, area width) x min(height, area height), centred
// in `area` (rounded towards the top left).
term::Rect popup_rect(std::uint16_t width, std::uint16_t height, term::Rect area);

struct ColoredText {
  std::string text;
  term::Color color;
};
// "{:.2}" in green at or above 0, red below 0; "--" in dark gray when absent.
ColoredText fmt_colored(std::optional<double> v);
// A table's price or cost: "{:.2}" when that shows the value, else the
// shortest text that does (300.005), see figure_text; "--" when absent.
std::string fmt(std::optional<double> v);

// One value of the configuration pop-up: the focused field's text followed by
// a block cursor, black on white, bold; any other padded to 42 characters in
// the plain style.
term::Span render_config_editor(const ConfigEditor& editor, int field, std::string_view text);

// A hotkey's key text as the quote line shows it: "Shift+" -> "S-", then
// "Alt+" -> "M-", then "Ctrl+" -> "C-", every occurrence.
std::string shorten_key_text(std::string_view key);
// "buy×{}" / "sell×{}" with the quantity as sent (1 when unset), "½close",
// "close", or the action text itself.
std::string hotkey_label(const HotkeyBinding& binding);
// The time of day of an ISO time text (its characters 12 to 19) when the
// text has at least 19 characters, else the text whole.
std::string short_time_text(std::string_view time);

}  // namespace screen
}  // namespace quillterm
