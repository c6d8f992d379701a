#include "render.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "number_format.hpp"
#include "render_parts.hpp"
#include "session_orders.hpp"
#include "term/block.hpp"
#include "term/buffer.hpp"
#include "term/layout.hpp"
#include "term/paragraph.hpp"
#include "term/table.hpp"
#include "version.hpp"

namespace quillterm {

namespace render_parts {

std::string one_line(std::string_view text) {
  constexpr std::string_view kBreaks = "\r\n";
  constexpr std::string_view kBlanks = " \t";
  std::string out;
  out.reserve(text.size());
  bool broken = false;  // a break has been met since the last text
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t brk = std::min(text.find_first_of(kBreaks, pos), text.size());
    std::string_view part = text.substr(pos, brk - pos);
    if (pos > 0) part.remove_prefix(std::min(part.find_first_not_of(kBlanks), part.size()));
    if (brk < text.size()) part.remove_suffix(part.size() - (part.find_last_not_of(kBlanks) + 1));
    if (!part.empty()) {
      if (broken && !out.empty()) out += " · ";
      broken = false;
      for (char c : part) out += c == '\t' ? ' ' : c;
    }
    if (brk < text.size()) broken = true;
    pos = brk + 1;
  }
  return out;
}

}  // namespace render_parts

using namespace render_parts;

namespace {

std::string_view trim_start(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r' || s.front() == '\v' || s.front() == '\f'))
    s.remove_prefix(1);
  return s;
}

std::string two_decimals(double v) {
  return fmt::format("{:.2f}", v);
}

// --- tables that draw only what fits ------------------------------------------

struct Window {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Keeps `state` valid for `n` rows and scrolls it as the table itself does,
// to show the selected row in `visible` rows; returns the rows to draw.
Window scroll_window(term::TableState& state, std::size_t n, std::size_t visible) {
  state.scroll_into_view(n, visible);
  return {state.offset, std::min(n, state.offset + visible)};
}

// `text` cut to at most `width` columns, ending with "…" when it was cut.
std::string cut_with_ellipsis(std::string_view text, std::size_t width) {
  if (term::display_width(text) <= width) return std::string(text);
  if (width == 0) return {};
  std::string out;
  std::size_t used = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const auto w =
        static_cast<std::size_t>(term::char_width(term::detail::next_code_point(text, pos)));
    if (used + w > width - 1) break;
    used += w;
    out.append(text.substr(start, pos - start));
  }
  return out + "…";
}

// Which columns of a table hold figures (quantities, prices, P&L), and in
// which order the others give up room to them.
struct FigureColumns {
  std::vector<bool> figure;
  std::vector<std::size_t> give_way;  // text columns, the first gives way first
};

// Column widths for `rows`: the constraints' layout, except that a figure
// column narrower than its widest value takes the room it lacks, first from
// the space the layout leaves unused, then from what the text columns hold
// beyond their own texts, then from the text columns themselves (down to one
// cell, in give-way order). A figure cut at its column's edge would read as
// another number (523.5 for 523.54), and the rest of a text is not.
std::vector<Constraint> fit_columns(const std::vector<Constraint>& widths, std::uint16_t width,
                                    const term::Row& header, const std::vector<term::Row>& rows,
                                    const FigureColumns& columns) {
  constexpr std::uint16_t kSpacing = 1;  // the table's own gap between columns
  const std::size_t n = widths.size();
  std::vector<std::size_t> w(n);
  std::size_t used = 0;
  const auto laid = term::Layout::horizontal(widths).spacing(kSpacing).split(Rect{0, 0, width, 1});
  for (std::size_t j = 0; j < n; ++j) used += w[j] = laid[j].width;
  const std::size_t gaps = n > 1 ? (n - 1) * kSpacing : 0;
  std::size_t unused = width > used + gaps ? width - used - gaps : 0;

  // The widest text of each column: the values, and for text columns the header.
  std::vector<std::size_t> want(n, 0);
  for (const term::Row& r : rows)
    for (std::size_t j = 0; j < n && j < r.cells.size(); ++j)
      want[j] = std::max(want[j], r.cells[j].width());
  for (std::size_t j = 0; j < n && j < header.cells.size(); ++j)
    if (!columns.figure[j]) want[j] = std::max(want[j], header.cells[j].width());

  for (std::size_t j = 0; j < n; ++j) {
    if (!columns.figure[j] || want[j] <= w[j]) continue;
    std::size_t short_by = want[j] - w[j];
    auto take = [&](std::size_t& from, std::size_t amount) {
      amount = std::min(amount, short_by);
      from -= amount;
      w[j] += amount;
      short_by -= amount;
    };
    take(unused, unused);
    for (std::size_t k : columns.give_way)
      if (w[k] > want[k]) take(w[k], w[k] - want[k]);
    for (std::size_t k : columns.give_way)
      if (w[k] > 1) take(w[k], w[k] - 1);
  }
  std::vector<Constraint> out;
  out.reserve(n);
  for (std::size_t v : w) out.push_back(Constraint::Length(static_cast<std::uint16_t>(v)));
  return out;
}

// Figures that still do not fit end with "…", so that what shows cannot be
// taken for another, shorter number.
void mark_cut_figures(std::vector<term::Row>& rows, const std::vector<Constraint>& widths,
                      const FigureColumns& columns) {
  for (term::Row& r : rows) {
    for (std::size_t j = 0; j < r.cells.size() && j < widths.size(); ++j) {
      term::Line& cell = r.cells[j];
      if (!columns.figure[j] || cell.width() <= widths[j].value) continue;
      std::string text;
      for (const Span& sp : cell.spans) text += sp.content;
      const Style style = cell.spans.empty() ? Style() : cell.spans.front().style;
      cell.spans = {Span(cut_with_ellipsis(text, widths[j].value), style)};
    }
  }
}

// Draws `table_of(rows)` for the window of `n` rows that fits in `area`
// under a bordered block with a header row. `make_row(i)` builds row i.
template <class MakeRow>
void render_windowed_table(term::Frame& frame, Rect area, term::TableState& state, std::size_t n,
                           std::vector<Constraint> widths, term::Row header, term::Block block,
                           const FigureColumns& columns, MakeRow make_row) {
  Rect inner = block.inner(area.intersection(frame.area()));
  std::size_t visible = inner.height > 0 ? inner.height - 1u : 0u;
  Window w = scroll_window(state, n, visible);
  std::vector<term::Row> rows;
  rows.reserve(w.end - w.begin);
  for (std::size_t i = w.begin; i < w.end; ++i) rows.push_back(make_row(i));
  widths = fit_columns(widths, inner.width, header, rows, columns);
  mark_cut_figures(rows, widths, columns);

  term::TableState local;
  if (state.selected) local.selected = *state.selected - w.begin;
  term::Table table(std::move(rows), std::move(widths));
  table.header(std::move(header)).block(std::move(block)).row_highlight_style(kSelectedRow);
  frame.render_stateful_widget(table, area, local);
}

term::Block panel(std::string title, bool focused) {
  return term::Block::bordered()
      .border_style(Style().fg(focused ? Color::Cyan : Color::Gray))
      .title(Line(std::move(title)));
}

// --- the five rows -------------------------------------------------------------

void render_status_bar(term::Frame& frame, Rect area, const App& app) {
  std::string name;
  if (app.conn.handle) {
    name = app.conn.broker_name;
  } else {
    name = app.config.broker.broker_type == BrokerType::ibkr ? "IBKR" : "dxTrade";
  }
  std::vector<Span> spans;
  spans.emplace_back(fmt::format(" {} ", name), kBadge);

  const auto& st = app.conn.state;
  if (st.current_account) {
    const Account& acc = *st.current_account;
    std::string count;
    if (st.accounts.size() > 1)
      count = fmt::format("  ({} accounts — a:switch)", st.accounts.size());
    spans.emplace_back(fmt::format("  {}  {}{}", account_code(acc), paper_text(acc), count),
                       kPlain);
  } else if (!app.conn.handle) {
    spans.emplace_back("  press c to connect", kPlain);
  }
  spans.emplace_back("  ");
  if (app.connecting) {
    spans.emplace_back(" CONNECTING… ", Style().fg(Color::Black).bg(Color::Yellow).bold());
  } else if (!app.conn.handle) {
    spans.emplace_back(" DISCONNECTED ", Style().fg(Color::White).bg(Color::Red).bold());
  } else if (auto quiet = app.conn.handle->quiet_seconds()) {
    // The broker has not answered the keep-alive probe: the link may be gone, and the quotes
    // on screen are as old as the silence.
    spans.emplace_back(fmt::format(" CONNECTED · no data for {} s ", *quiet),
                       Style().fg(Color::Black).bg(Color::Yellow).bold());
  } else {
    spans.emplace_back(" CONNECTED ", Style().fg(Color::Black).bg(Color::Green).bold());
  }
  // The status line says why once; this stays while the log cannot write, whatever the status
  // line says next.
  if (app.conn.log_trouble) {
    spans.emplace_back("  ");
    spans.emplace_back(" LOG STOPPED ", Style().fg(Color::White).bg(Color::Red).bold());
  }
  frame.render_widget(Line(std::move(spans)), area);
}

void render_figures(term::Frame& frame, Rect area, const App& app) {
  const AccountMetrics none;
  const AccountMetrics& m = app.conn.state.metrics ? *app.conn.state.metrics : none;
  auto strong = [](std::optional<double> v) { return Span(screen::fmt_colored(v).text, kStrong); };
  auto signed_value = [](std::optional<double> v) {
    auto c = screen::fmt_colored(v);
    return Span(std::move(c.text), Style().fg(c.color).bold());
  };
  std::vector<Line> lines;
  lines.push_back(
      Line({Span("  Equity ", kLabel), strong(m.equity), Span("     BP ", kLabel),
            strong(m.stockBuyingPower), Span("     Open P&L ", kLabel), signed_value(m.openPl)}));
  lines.push_back(Line({Span("  Day RPL ", kLabel), signed_value(m.dayClosedPl),
                        Span("     Margin ", kLabel), strong(m.initialMargin)}));
  frame.render_widget(term::Paragraph(std::move(lines))
                          .block(term::Block::bordered().border_style(Style().fg(Color::Gray))),
                      area);
}

}  // namespace

namespace render_parts {

void append_quote(std::vector<Span>& spans, const PriceQuote& q, Style label, bool separate) {
  struct Part {
    const char* label;
    const std::optional<double>& value;
    Style style;
  };
  const Part parts[] = {{"Bid ", q.bid, Style().fg(Color::Green).bold()},
                        {"Ask ", q.ask, Style().fg(Color::Red).bold()},
                        {"Last ", q.last, kPlain}};
  bool first = true;
  for (const Part& p : parts) {
    if (!p.value) continue;
    if (separate && !first) spans.emplace_back("  ");
    spans.emplace_back(p.label, label);
    spans.emplace_back(two_decimals(*p.value), p.style);
    if (!separate) spans.emplace_back("  ");
    first = false;
  }
}

}  // namespace render_parts

namespace {

void render_quote_line(term::Frame& frame, Rect area, const App& app) {
  if (!app.conn.active_symbol) {
    frame.render_widget(
        Line("  navigate to a position or order — that symbol becomes active for hotkeys", kDim),
        area);
    return;
  }
  const std::string& symbol = *app.conn.active_symbol;
  std::vector<Span> spans;
  spans.emplace_back("  ");
  spans.emplace_back(symbol, kStrong);
  spans.emplace_back("  ");
  if (auto it = app.conn.state.quotes.find(symbol); it != app.conn.state.quotes.end()) {
    append_quote(spans, it->second, kDim, false);
  } else {
    spans.emplace_back("no quote", kDim);
    spans.emplace_back("  ");
  }
  const auto& hotkeys = app.config.hotkeys;
  if (!hotkeys.empty()) {
    spans.emplace_back("│  ", kDim);
    for (std::size_t i = 0; i < hotkeys.size(); ++i) {
      if (i > 0) spans.emplace_back("  ", kDim);
      spans.emplace_back(fmt::format("{}:{}", screen::shorten_key_text(hotkeys[i].key),
                                     screen::hotkey_label(hotkeys[i])),
                         kHotkey);
    }
  }
  frame.render_widget(Line(std::move(spans)), area);
}

void render_positions(term::Frame& frame, Rect area, App& app) {
  const auto& positions = app.conn.state.positions;
  const bool focused = !app.orders_focus;
  std::string title = focused ? fmt::format(" Positions ({}) — Tab:switch ", positions.size())
                              : fmt::format(" Positions ({}) ", positions.size());
  term::Row header = term::Row({"Symbol", "Qty", "Cost", "Cost Basis", ""}).styled(kHeader);
  render_windowed_table(
      frame, area, app.conn.positions_table, positions.size(),
      {Constraint::Percentage(28), Constraint::Percentage(15), Constraint::Percentage(20),
       Constraint::Percentage(22), Constraint::Percentage(15)},
      std::move(header), panel(std::move(title), focused),
      // Symbol, Qty, Cost, Cost Basis, the x:close hint.
      FigureColumns{{false, true, true, true, false}, {4, 0}}, [&](std::size_t i) {
        const Position& p = positions[i];
        std::string symbol = p.symbol ? *p.symbol
                             : (p.positionKey && p.positionKey->positionCode)
                                 ? *p.positionKey->positionCode
                                 : "?";
        const bool active = app.conn.active_symbol && *app.conn.active_symbol == symbol;
        const double qty = p.quantity.value_or(0.0);
        std::vector<Line> cells;
        cells.reserve(5);
        cells.emplace_back(std::move(symbol),
                           Style().fg(active ? Color::Cyan : Color::White).bold());
        cells.emplace_back(figure_text(qty, 1),
                           Style().fg(qty >= 0 ? Color::Green : Color::Red).bold());
        cells.emplace_back(screen::fmt(p.cost), kPlain);
        cells.emplace_back(screen::fmt(p.costBasis), kPlain);
        cells.emplace_back(qty != 0.0 && focused ? "x:close" : "", kLabel);
        return term::Row(std::move(cells));
      });
}

void render_orders(term::Frame& frame, Rect area, App& app) {
  const SessionOrders::Rows& rows = app.conn.session_orders.rows();
  const bool focused = app.orders_focus;
  std::string title = focused ? fmt::format(" Orders ({}) — Tab:switch ", rows.size())
                              : fmt::format(" Orders ({}) ", rows.size());
  term::Row header =
      term::Row({"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status", "Time", ""})
          .styled(kHeader);
  render_windowed_table(
      frame, area, app.conn.orders_table, rows.size(),
      {Constraint::Percentage(10), Constraint::Percentage(7), Constraint::Percentage(7),
       Constraint::Percentage(7), Constraint::Percentage(8), Constraint::Percentage(8),
       Constraint::Percentage(9), Constraint::Percentage(12), Constraint::Percentage(12),
       Constraint::Percentage(10)},
      std::move(header), panel(std::move(title), focused),
      // Symbol, Side, Type, Qty, Limit, Fill, P&L, Status, Time, the x:cancel hint.
      FigureColumns{{false, false, false, true, true, true, true, false, false, false},
                    {2, 8, 9, 7, 1, 0}},
      [&](std::size_t i) {
        const Order& o = rows[i];
        const bool final = is_final_status(o.status);
        std::string pnl_text;
        Color pnl_color = Color::Gray;
        if (const std::optional<double>& v = rows.pnl(i)) {
          pnl_text = *v >= 0 ? fmt::format("+{:.2f}", *v) : fmt::format("{:.2f}", *v);
          pnl_color = *v >= 0 ? Color::Green : Color::Red;
        }
        std::string_view time = order_time_key(o);
        if (!o.transactionTime && !o.issueTime) time = "--";
        const std::string& side = o.side ? *o.side : "?";

        const Style text = final ? Style() : kPlain;
        std::vector<Line> cells;
        cells.reserve(10);
        cells.emplace_back(o.instrument.value_or("?"), text);
        cells.emplace_back(
            side, final ? Style() : Style().fg(side == "BUY" ? Color::Green : Color::Red).bold());
        cells.emplace_back(o.type.value_or("?"), text);
        cells.emplace_back(figure_text(std::fabs(o.quantity.value_or(0.0)), 1), text);
        cells.emplace_back(screen::fmt(o.limitPrice), text);
        cells.emplace_back(screen::fmt(o.averagePrice), text);
        cells.emplace_back(std::move(pnl_text), final ? Style().fg(pnl_color) : Style());
        cells.emplace_back(o.status.value_or("?"), final ? Style() : Style().fg(Color::Cyan));
        cells.emplace_back(screen::short_time_text(time), text);
        cells.emplace_back(!final && focused ? "x:cancel" : "", kLabel);
        term::Row row(std::move(cells));
        // A final order is drawn whole in the label style; its cells add
        // only the P&L colour.
        if (final) row.style = kLabel;
        return row;
      });
}

// The key hints (separated by two blanks) that fit whole in `room` columns
// with a blank to spare, so that the version label after them never joins a
// cut hint ("Tav0.9.147").
std::string whole_hints(std::string_view hints, std::size_t room) {
  if (term::display_width(hints) <= room) return std::string(hints);
  std::size_t keep = 0;
  for (std::size_t at = hints.find("  "); at != std::string_view::npos;
       at = hints.find("  ", at + 2)) {
    if (term::display_width(hints.substr(0, at)) >= room) break;
    keep = at;
  }
  return std::string(hints.substr(0, keep));
}

void render_footer(term::Frame& frame, Rect area, const App& app) {
  std::string_view hint;
  if (app.conn.handle) {
    hint =
        " ↑↓/jk:select  Tab:focus  b:buy  s:sell  x:close/cancel  a:accounts  r:refresh  "
        "Esc:config  q:quit";
  } else if (app.connecting) {
    hint = " connecting…  q:quit";
  } else {
    hint = " c:connect  Esc:config  q:quit";
  }
  // The status is often the only place that says what went wrong: it is never
  // covered by the version label, and one too long for the row ends with "…"
  // so that it cannot pass for the whole text.
  std::vector<Span> spans;
  std::size_t used = 0;
  std::string hint_text(hint);
  if (!app.status.empty()) {
    std::string status = fmt::format(" {} ", one_line(app.status));
    if (term::display_width(status) > area.width) status = cut_with_ellipsis(status, area.width);
    used = term::display_width(status);
    spans.emplace_back(std::move(status), Style().fg(Color::White).bg(Color::DarkGray));
    hint_text = fmt::format("  {}", trim_start(hint));
  }
  const std::string version = fmt::format("v{} ", kVersionText);
  const std::size_t version_width = term::display_width(version);
  const bool show_version = used + version_width <= area.width;
  const std::size_t room = area.width - used - (show_version ? version_width : 0);
  spans.emplace_back(whole_hints(hint_text, room), kLabel);
  frame.render_widget(Line(std::move(spans)), area);
  if (show_version) frame.render_widget(Line(version, kDim).right_aligned(), area);
}

}  // namespace

void render(term::Frame& frame, App& app) {
  const auto rows =
      term::Layout::vertical({Constraint::Length(1), Constraint::Length(4), Constraint::Length(1),
                              Constraint::Min(6), Constraint::Length(1)})
          .split(frame.area());
  render_status_bar(frame, rows[0], app);
  render_figures(frame, rows[1], app);
  render_quote_line(frame, rows[2], app);
  const auto tables =
      term::Layout::vertical({Constraint::Percentage(40), Constraint::Percentage(60)})
          .split(rows[3]);
  render_positions(frame, tables[0], app);
  render_orders(frame, tables[1], app);
  render_footer(frame, rows[4], app);

  switch (app.mode) {
    case Mode::Normal:
      break;
    case Mode::OrderEntry:
      render_order_entry_popup(frame, app);
      break;
    case Mode::SwitchAccount:
      render_account_popup(frame, app);
      break;
    case Mode::Config:
      render_config_popup(frame, app);
      break;
  }
}

namespace screen {

ColoredText fmt_colored(std::optional<double> v) {
  if (!v) return {"--", Color::DarkGray};
  return {fmt::format("{:.2f}", *v), *v >= 0 ? Color::Green : Color::Red};
}

std::string fmt(std::optional<double> v) {
  return v ? figure_text(*v, 2) : "--";
}

std::string shorten_key_text(std::string_view key) {
  auto replace_all = [](std::string s, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(s.size());
    std::size_t pos = 0;
    for (std::size_t hit; (hit = s.find(from, pos)) != std::string::npos; pos = hit + from.size()) {
      out.append(s, pos, hit - pos);
      out.append(to);
    }
    out.append(s, pos);
    return out;
  };
  std::string s = replace_all(std::string(key), "Shift+", "S-");
  s = replace_all(std::move(s), "Alt+", "M-");
  return replace_all(std::move(s), "Ctrl+", "C-");
}

std::string hotkey_label(const HotkeyBinding& b) {
  // The quantity as it goes out: a label of "buy×0" for 0.5 would say otherwise.
  const std::string qty = quantity_text(b.quantity.value_or(1.0));
  if (b.action == "limit_buy") return fmt::format("buy×{}", qty);
  if (b.action == "limit_sell") return fmt::format("sell×{}", qty);
  if (b.action == "close_half") return "½close";
  if (b.action == "close_position") return "close";
  return b.action;
}

std::string short_time_text(std::string_view time) {
  // Byte positions of the code points, to cut by characters, not bytes.
  std::size_t pos = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t n = 0;
  while (pos < time.size()) {
    if (n == 11) start = pos;
    term::detail::next_code_point(time, pos);
    ++n;
    if (n == 19) end = pos;
  }
  if (n < 19) return std::string(time);
  return std::string(time.substr(start, end - start));
}

}  // namespace screen
}  // namespace quillterm
