// The pop-ups over the main view: the account list, the configuration editor and order entry.
#include <fmt/core.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render.hpp"
#include "render_parts.hpp"
#include "term/block.hpp"
#include "term/clear.hpp"
#include "term/layout.hpp"
#include "term/paragraph.hpp"

namespace quillterm {

using namespace render_parts;

namespace {

// Code points of a UTF-8 text (malformed bytes count one each, as drawn).
std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  // The loop relies on next_code_point moving pos past one code point per call; n counts the
  // calls.
  for (std::size_t pos = 0; pos < s.size(); ++n) term::detail::next_code_point(s, pos);
  return n;
}

// `s` left-aligned in `width` characters (longer texts stay whole).
std::string pad_right(std::string_view s, std::size_t width) {
  std::string out(s);
  // Counting code points rather than bytes keeps columns even: "ÄB" is 3 bytes but 2 characters,
  // so padding it to 8 adds 6 blanks, not 5.
  std::size_t n = char_count(s);
  if (n < width) out.append(width - n, ' ');
  return out;
}

// Strips trailing blanks, tabs and line breaks; render_order_entry_popup uses it to put the cursor
// right after the text, without the padding.
std::string_view trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' ||
                        s.back() == '\r' || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

// Clears `r` and draws the pop-up's box; returns the inside.
Rect popup_frame(term::Frame& frame, Rect r, const char* title) {
  // Blanks the cells first so the main view under the pop-up does not show through where the box
  // draws nothing.
  frame.render_widget(term::Clear{}, r);
  term::Block box =
      term::Block::bordered().border_style(Style().fg(Color::Cyan)).title(Line(title));
  frame.render_widget(box, r);
  // The inside is taken from `r` clipped to the screen, so it never reaches past the frame; on a
  // tiny terminal it can be empty.
  return box.inner(r.intersection(frame.area()));
}

// Two choices side by side: the chosen one highlighted, the other white while
// its field has the focus and dark gray otherwise.
void append_choice(std::vector<Span>& spans, const char* left, const char* right, bool right_chosen,
                   bool focused) {
  // Example: right_chosen false with focus gives the left word in kChosen and the right in plain
  // white.
  const Style other = Style().fg(focused ? Color::White : Color::DarkGray);
  spans.emplace_back(left, right_chosen ? other : kChosen);
  spans.emplace_back(" | ", kDim);
  spans.emplace_back(right, right_chosen ? kChosen : other);
}

}  // namespace

namespace render_parts {

void render_account_popup(term::Frame& frame, const App& app) {
  const Rect area = frame.area();
  const auto& accounts = app.conn.state.accounts;
  // Accounts plus two borders, one blank row and the key line: 3 accounts make a box 7 rows tall
  // whose inside has rows 0-2 for accounts, row 3 blank and row 4 for keys. A short screen caps
  // it.
  const std::size_t want_height = std::min<std::size_t>(accounts.size() + 4, area.height);
  Rect r = screen::popup_rect(std::min<std::uint16_t>(area.width, 50),
                              static_cast<std::uint16_t>(want_height), area);
  Rect inner = popup_frame(frame, r, " Switch Account ");
  // The key line goes on row height - 1, which needs at least one row.
  if (inner.is_empty()) return;

  // Leaves the last row for the keys; accounts past the room are not drawn.
  const std::size_t n = std::min<std::size_t>(accounts.size(), inner.height - 1u);
  // Null when no account is current; then no row gets the dot.
  const std::string* current =
      app.conn.state.current_account ? &app.conn.state.current_account->id : nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    const Account& a = accounts[i];
    const bool is_current = current && *current == a.id;
    const bool selected = i == app.account_index;
    Style style = selected ? Style().fg(Color::Black).bg(Color::Cyan) : Style().fg(Color::White);
    if (selected || is_current) style = style.bold();
    std::string text = fmt::format("{}{} · {} · {}", is_current ? "● " : "  ", a.id,
                                   account_code(a), paper_text(a));
    frame.render_widget(Line(std::move(text), style), inner.row(static_cast<std::uint16_t>(i)));
  }
  frame.render_widget(Line(" ↑↓:select  Enter:switch  Esc:cancel", kLabel),
                      inner.row(static_cast<std::uint16_t>(inner.height - 1)));
}

void render_config_popup(term::Frame& frame, const App& app) {
  const Rect area = frame.area();
  // 16 rows fit the 12 lines built below plus the two borders in either broker mode.
  Rect r = screen::popup_rect(std::min<std::uint16_t>(area.width, 66), 16, area);
  Rect inner = popup_frame(frame, r, " Configuration ");
  const ConfigEditor& e = app.config_editor;
  using screen::render_config_editor;

  std::vector<Line> lines;
  lines.reserve(12);
  lines.emplace_back();
  {
    std::vector<Span> s{Span("  Broker    ", kLabel)};
    append_choice(s, " dxTrade ", " IBKR ", e.is_ibkr, e.field == ConfigEditor::kBroker);
    s.emplace_back("   ←→/Space:toggle", kLabel);
    lines.emplace_back(std::move(s));
  }
  lines.emplace_back();
  // Both branches add three lines, so the rows below stay put when the broker is toggled.
  if (e.is_ibkr) {
    lines.push_back(Line({Span("  Gateway   ", kLabel),
                          render_config_editor(e, ConfigEditor::kGateway, e.gateway)}));
    lines.push_back(Line({Span("  Client ID ", kLabel),
                          render_config_editor(e, ConfigEditor::kClientId, e.client_id)}));
    lines.emplace_back();
  } else {
    lines.push_back(
        Line({Span("  URL       ", kLabel), render_config_editor(e, ConfigEditor::kUrl, e.url)}));
    lines.push_back(Line({Span("  Username  ", kLabel),
                          render_config_editor(e, ConfigEditor::kUsername, e.username)}));
    // The password shows as one asterisk per byte of its text, so the cursor still follows its
    // length.
    lines.push_back(Line(
        {Span("  Password  ", kLabel),
         render_config_editor(e, ConfigEditor::kPassword, std::string(e.password.size(), '*'))}));
  }
  lines.emplace_back();
  lines.push_back(Line({Span("  Account   ", kLabel),
                        render_config_editor(e, ConfigEditor::kAccount, e.account_id),
                        Span("  optional", kDim)}));
  {
    std::vector<Span> s{Span("  Allow live", kLabel)};
    append_choice(s, " No  ", " Yes", e.allow_live, e.field == ConfigEditor::kAllowLive);
    lines.emplace_back(std::move(s));
  }
  lines.push_back(Line({Span("  Debug log ", kLabel),
                        render_config_editor(e, ConfigEditor::kDebugLog, e.debug_log),
                        Span("  empty = off", kDim)}));
  lines.emplace_back();
  // An error takes the place of the key help on the last line.
  if (!e.error.empty()) {
    lines.emplace_back(fmt::format("  {}", e.error), kStrong);
  } else {
    lines.emplace_back("  Tab:next field   Enter:save   Esc:cancel", kLabel);
  }
  frame.render_widget(term::Paragraph(std::move(lines)), inner);
}

void render_order_entry_popup(term::Frame& frame, const App& app) {
  const Rect area = frame.area();
  // Leaves two columns on each side, capped at 86; a screen under 4 columns wide gives width 0.
  const std::uint16_t width = std::min<std::uint16_t>(area.width >= 4 ? area.width - 4 : 0, 86);
  Rect r = screen::popup_rect(width, 8, area);
  Rect inner = popup_frame(frame, r, " Order Entry ");
  // An 8-row box has 6 rows inside; rows 1 and 5 are left empty as spacing.
  const auto rows =
      term::Layout::vertical({Constraint::Length(1), Constraint::Length(1), Constraint::Length(1),
                              Constraint::Length(1), Constraint::Length(1), Constraint::Length(1)})
          .split(inner);
  const OrderEntry& oe = app.order_entry;

  // Row 0: the symbol's quote.
  if (oe.symbol.empty()) {
    frame.render_widget(Line("  type a symbol, then Tab to Qty", kLabel), rows[0]);
  } else {
    std::vector<Span> s{Span("  "), Span(oe.symbol, Style().fg(Color::Cyan).bold())};
    // The quote is looked up by the symbol exactly as typed.
    if (auto it = app.conn.state.quotes.find(oe.symbol); it != app.conn.state.quotes.end()) {
      s.emplace_back("  ");
      append_quote(s, it->second, kLabel, true);
    } else {
      s.emplace_back("  no quote yet", kLabel);
    }
    frame.render_widget(Line(std::move(s)), rows[0]);
  }

  // Row 2: the three text fields.
  auto field = [&](int index, const std::string& text, std::size_t width) {
    std::string padded = pad_right(text, width);
    // The focused field drops its padding (and any trailing blanks typed) so the cursor sits right
    // after the text; spans to its right then move left while it has focus.
    if (oe.field == index) return Span(fmt::format("{}▌", trim_end(padded)), kCursor);
    return Span(std::move(padded), kPlain);
  };
  frame.render_widget(Line({Span("  Symbol ", kLabel), field(OrderEntry::kSymbol, oe.symbol, 12),
                            Span("   Qty ", kLabel), field(OrderEntry::kQuantity, oe.quantity, 8),
                            Span("   Price ", kLabel), field(OrderEntry::kPrice, oe.price, 10)}),
                      rows[2]);

  // Row 3: the toggles and the send button.
  auto word = [&](const char* text, bool chosen, Style chosen_style, int toggle) {
    if (chosen) return Span(text, chosen_style);
    // An unchosen word turns white when oe.field equals the toggle index passed in, gray
    // otherwise.
    return Span(text, Style().fg(oe.field == toggle ? Color::White : Color::Gray));
  };
  const Style black = Style().fg(Color::Black).bold();
  frame.render_widget(
      Line({Span("  Side ", kLabel), word(" BUY ", !oe.is_sell, black.bg(Color::Green), 3),
            Span("|", kLabel), word(" SELL ", oe.is_sell, black.bg(Color::Red), 3),
            Span("    Type ", kLabel), word(" LIMIT ", !oe.is_market, black.bg(Color::Yellow), 4),
            Span("|", kLabel), word(" MARKET ", oe.is_market, black.bg(Color::Yellow), 4),
            Span("    TIF ", kLabel), word(" DAY ", !oe.gtc, black.bg(Color::Blue), 5),
            Span("|", kLabel), word(" GTC ", oe.gtc, black.bg(Color::Blue), 5), Span("    "),
            Span(" SEND ", kChosen)}),
      rows[3]);

  // Row 4: the outcome of the last send, or the keys.
  if (!oe.message.empty()) {
    // one_line keeps a message of several lines on this single row.
    frame.render_widget(Line(fmt::format("  {}", one_line(oe.message)), kStrong), rows[4]);
  } else {
    frame.render_widget(Line("  Tab:next field   ←→ Space:toggle   Enter:send   Esc:back", kLabel),
                        rows[4]);
  }
}

}  // namespace render_parts

namespace screen {

Rect popup_rect(std::uint16_t width, std::uint16_t height, Rect area) {
  const std::uint16_t w = std::min(width, area.width);
  const std::uint16_t h = std::min(height, area.height);
  // Since w and h never exceed the area, the differences are never negative; example: width 81, w
  // 50 gives x = area.x + 15.
  return Rect{static_cast<std::uint16_t>(area.x + (area.width - w) / 2),
              static_cast<std::uint16_t>(area.y + (area.height - h) / 2), w, h};
}

term::Span render_config_editor(const ConfigEditor& editor, int field, std::string_view text) {
  // The focused value is drawn unpadded so the cursor follows it; others are padded to 42 so the
  // trailing hints line up, and longer ones stay whole.
  if (editor.field == field) return Span(fmt::format("{}▌", text), kCursor);
  return Span(pad_right(text, 42), kPlain);
}

}  // namespace screen
}  // namespace quillterm
