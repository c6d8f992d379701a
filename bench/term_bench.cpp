// The terminal layer on a 200x60 screen of the trading view's shape: a status
// bar, a figures box, a quote line, a positions and an orders table, a footer.
//
// Reported per frame:
//   UnchangedFrame  bytes = 0 (an unchanged frame writes nothing); the time is
//                   render + diff of the whole screen.
//   ChangedRun      bytes for one changed run of 10 characters.
//   FullRepaint     bytes and time of a frame drawn onto a cleared screen.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "term/term.hpp"

namespace term = quillterm::term;
using term::Color;
using term::Constraint;
using term::Line;
using term::Span;
using term::Style;

namespace {

constexpr term::Size kScreen{200, 60};

const Style kLabel = Style().fg(Color::Gray);
const Style kDim = Style().fg(Color::DarkGray);
const Style kPlain = Style().fg(Color::White);
const Style kStrong = Style().fg(Color::White).bold();
const Style kHeader = Style().fg(Color::Yellow).bold();
const Style kSelected = Style().fg(Color::White).bg(Color::Blue).bold();

// `price` is drawn as a 10-character text in the quote line, so that two
// frames with different prices differ in exactly one run of 10 cells.
void draw_screen(term::Frame& f, const std::string& price, term::TableState& positions,
                 term::TableState& orders) {
  auto rows =
      term::Layout::vertical({Constraint::Length(1), Constraint::Length(4), Constraint::Length(1),
                              Constraint::Min(6), Constraint::Length(1)})
          .split(f.area());
  f.render_widget(term::Paragraph(Line(
                      {Span(" dxTrade ", Style().fg(Color::Black).bg(Color::Cyan).bold()),
                       Span("  ACC-1  PAPER  (3 accounts — a:switch)", kPlain), Span("  "),
                       Span(" CONNECTED ", Style().fg(Color::Black).bg(Color::Green).bold())})),
                  rows[0]);
  f.render_widget(
      term::Paragraph(
          {Line({Span("  Equity ", kLabel), Span("125000.00", kStrong), Span("     BP ", kLabel),
                 Span("250000.00", kStrong), Span("     Open P&L ", kLabel),
                 Span("-1234.50", Style().fg(Color::Red).bold())}),
           Line({Span("  Day RPL ", kLabel), Span("310.25", Style().fg(Color::Green).bold()),
                 Span("     Margin ", kLabel), Span("15000.00", kStrong)})})
          .block(term::Block::bordered().border_style(kLabel)),
      rows[1]);
  f.render_widget(
      term::Paragraph(Line({Span("  "), Span("AAPL", kStrong), Span("  "), Span("Bid ", kDim),
                            Span(price, Style().fg(Color::Green).bold()), Span("  │  ", kDim),
                            Span("S-!:buy×100", Style().fg(Color::Cyan))})),
      rows[2]);

  auto tables = term::Layout::vertical({Constraint::Percentage(40), Constraint::Percentage(60)})
                    .split(rows[3]);
  std::vector<term::Row> pos_rows;
  for (int i = 0; i < 30; ++i) {
    pos_rows.push_back(
        term::Row({Line(fmt::format("SYM{:03}", i), Style().fg(Color::White).bold()),
                   Line(fmt::format("{:.1f}", i * 10.0 - 100),
                        Style().fg(i < 10 ? Color::Red : Color::Green).bold()),
                   Line(fmt::format("{:.2f}", 100.0 + i), kPlain),
                   Line(fmt::format("{:.2f}", 1000.0 * i), kPlain), Line("x:close", kLabel)}));
  }
  f.render_stateful_widget(
      term::Table(std::move(pos_rows), {Constraint::Percentage(28), Constraint::Percentage(15),
                                        Constraint::Percentage(20), Constraint::Percentage(22),
                                        Constraint::Percentage(15)})
          .header(term::Row({"Symbol", "Qty", "Cost", "Cost Basis", ""}).styled(kHeader))
          .block(term::Block::bordered()
                     .border_style(Style().fg(Color::Cyan))
                     .title(" Positions (30) — Tab:switch "))
          .row_highlight_style(kSelected),
      tables[0], positions);

  std::vector<term::Row> order_rows;
  for (int i = 0; i < 60; ++i) {
    order_rows.push_back(
        term::Row({Line(fmt::format("SYM{:03}", i)), Line(i % 2 ? "BUY" : "SELL"), Line("LIMIT"),
                   Line("100.0"), Line(fmt::format("{:.2f}", 50.0 + i)), Line("--"), Line(""),
                   Line("FILLED"), Line("14:07:09"), Line("")})
            .styled(kLabel));
  }
  f.render_stateful_widget(
      term::Table(std::move(order_rows),
                  {Constraint::Percentage(10), Constraint::Percentage(7), Constraint::Percentage(7),
                   Constraint::Percentage(7), Constraint::Percentage(8), Constraint::Percentage(8),
                   Constraint::Percentage(9), Constraint::Percentage(12),
                   Constraint::Percentage(12), Constraint::Percentage(10)})
          .header(term::Row({"Symbol", "Side", "Type", "Qty", "Limit", "Fill", "P&L", "Status",
                             "Time", ""})
                      .styled(kHeader))
          .block(term::Block::bordered().border_style(kLabel).title(" Orders (60) "))
          .row_highlight_style(kSelected),
      tables[1], orders);

  f.render_widget(
      term::Paragraph(Line({Span(" Refreshed ", Style().fg(Color::White).bg(Color::DarkGray)),
                            Span("  ↑↓/jk:select  Tab:focus  q:quit", kLabel)})),
      rows[4]);
  f.render_widget(Line("v0.9.147 (0123abcd) ", kDim).right_aligned(), rows[4]);
}

struct Fixture {
  term::TestBackend backend{kScreen};
  term::Terminal terminal{backend};
  term::TableState positions{3, 0};
  term::TableState orders{5, 0};

  bool draw(const std::string& price) {
    auto r = terminal.draw([&](term::Frame& f) { draw_screen(f, price, positions, orders); });
    backend.take_output();
    return r.has_value();
  }
};

void UnchangedFrame(benchmark::State& state) {
  Fixture fx;
  fx.draw("0123.45678");
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!fx.draw("0123.45678")) state.SkipWithError("draw failed");
    bytes += fx.terminal.last_write_size();
  }
  if (bytes != 0) state.SkipWithError("an unchanged frame wrote bytes");
  state.counters["bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(UnchangedFrame)->Unit(benchmark::kMicrosecond);

void ChangedRun(benchmark::State& state) {
  Fixture fx;
  const std::string prices[2] = {"0123.45678", "98765.4321"};  // all 10 characters differ
  fx.draw(prices[0]);
  std::size_t bytes = 0;
  std::size_t frame = 1;
  for (auto _ : state) {
    if (!fx.draw(prices[frame++ % 2])) state.SkipWithError("draw failed");
    bytes += fx.terminal.last_write_size();
  }
  state.counters["bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(ChangedRun)->Unit(benchmark::kMicrosecond);

void FullRepaint(benchmark::State& state) {
  Fixture fx;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!fx.terminal.clear()) state.SkipWithError("clear failed");
    if (!fx.draw("0123.45678")) state.SkipWithError("draw failed");
    bytes += fx.terminal.last_write_size();
  }
  state.counters["bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(FullRepaint)->Unit(benchmark::kMicrosecond);

}  // namespace
