// Pieces the main view (render.cpp) and the pop-ups over it (render_popups.cpp) share: the
// screen's named styles, the account texts, the quote's pieces, and the pop-ups themselves,
// which render() draws over the main view. Only the screen's own files use this header;
// render.hpp is what the rest of the program sees.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app.hpp"
#include "term/frame.hpp"
#include "term/layout.hpp"
#include "term/rect.hpp"
#include "term/style.hpp"
#include "term/text.hpp"

namespace quillterm::render_parts {

// The terminal layer's names that both files draw with.
using term::Color;
using term::Constraint;
using term::Line;
using term::Rect;
using term::Span;
using term::Style;

// The screen's named styles.
inline constexpr Style kLabel = Style().fg(Color::Gray);
inline constexpr Style kDim = Style().fg(Color::DarkGray);
inline constexpr Style kPlain = Style().fg(Color::White);
inline constexpr Style kStrong = Style().fg(Color::White).bold();
inline constexpr Style kHeader = Style().fg(Color::Yellow).bold();
inline constexpr Style kBadge = Style().fg(Color::Black).bg(Color::Cyan).bold();
inline constexpr Style kSelectedRow = Style().fg(Color::White).bg(Color::Blue).bold();
inline constexpr Style kHotkey = Style().fg(Color::Cyan);
inline constexpr Style kCursor = Style().fg(Color::Black).bg(Color::White).bold();
inline constexpr Style kChosen = Style().fg(Color::Black).bg(Color::Cyan).bold();

inline const char* paper_text(const Account& a) {
  return a.paperMoney.value_or(false) ? "PAPER" : "LIVE";
}

inline const std::string& account_code(const Account& a) {
  return a.accountCode ? *a.accountCode : a.id;
}

// `text` as one screen line: each line break (\r\n, \n or \r, a run of them counting as one)
// becomes " · " and a tab a blank. The terminal layer never draws control characters, so a
// broker's message of several lines would otherwise read as words run together
// ("NASDAQ.NMSWarning"). Blanks beside a break go with it, and a break at either end leaves
// no separator.
std::string one_line(std::string_view text);

// "Bid 10.00  Ask 10.05  Last 10.02": the quote's parts that are known, labels in `label`, each
// followed by two blanks (or, when `separate`, two blanks between them).
void append_quote(std::vector<Span>& spans, const PriceQuote& q, Style label, bool separate);

// The pop-ups, each centred over the main view: the account list, the configuration editor
// and order entry.
void render_account_popup(term::Frame& frame, const App& app);
void render_config_popup(term::Frame& frame, const App& app);
void render_order_entry_popup(term::Frame& frame, const App& app);

}  // namespace quillterm::render_parts
