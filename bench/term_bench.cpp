// The terminal layer drawing the program's own screen (render) on 200x60, with
// positions, orders, a quote line and the default hotkeys.
//
// Reported per frame ("bytes" is what the terminal is sent):
//   UnchangedFrame       bytes = 0 (an unchanged frame writes nothing); the time
//                        is render + diff of the whole screen.
//   ChangedQuote         the active symbol's bid moving 10.01 <-> 10.02: the
//                        price text keeps its width.
//   ChangedQuoteWidth    the bid moving 9.99 <-> 10.00: the price text grows
//                        and shrinks by a column, so the rest of the quote
//                        line moves.
//   FullRepaint          a frame drawn onto a cleared screen.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>
#include <vector>

#include "app.hpp"
#include "render.hpp"
#include "term/term.hpp"

namespace {

using namespace quillterm;

constexpr term::Size kScreen{200, 60};

App trading_app() {
  App app;
  app.conn.broker_name = "dxtrade";
  app.config.hotkeys = config::default_hotkeys();
  app.conn.state.current_account = Account{.id = "A1", .accountCode = "ACC1", .paperMoney = true};
  app.conn.state.accounts = {*app.conn.state.current_account, Account{.id = "A2"}};
  app.conn.state.metrics = AccountMetrics{.openPl = -12.5, .equity = 100000, .dayClosedPl = 250};
  for (int s = 0; s < 12; ++s) {
    Position p;
    p.symbol = fmt::format("SYM{:02}", s);
    p.quantity = (s % 3 == 0) ? -100 : 100;
    p.cost = 1000 + s;
    p.costBasis = 10 + s * 0.1;
    app.conn.state.positions.push_back(p);
  }
  std::vector<Order> orders;
  for (int i = 0; i < 40; ++i) {
    Order o;
    o.orderChainId = fmt::format("chain-{}", i);
    o.instrument = fmt::format("SYM{:02}", i % 12);
    o.side = i % 2 ? "SELL" : "BUY";
    o.type = "LIMIT";
    o.status = i % 5 ? "FILLED" : "WORKING";
    o.quantity = 100;
    o.limitPrice = 10 + i * 0.01;
    o.transactionTime = fmt::format("2024-03-05T14:{:02}:{:02}Z", i / 60, i % 60);
    orders.push_back(std::move(o));
  }
  sync_session_orders(app.conn.session_orders, orders);
  app.conn.positions_table.select(3);
  app.conn.active_symbol = "SYM03";
  app.conn.state.quotes["SYM03"] =
      PriceQuote{.bid = 10.01, .ask = 10.03, .last = 10.02, .symbol = "SYM03"};
  app.status = "Connected to dxtrade";
  return app;
}

struct Fixture {
  App app = trading_app();
  term::TestBackend backend{kScreen};
  term::Terminal terminal{backend};

  bool draw() {
    auto r = terminal.draw([&](term::Frame& f) { render(f, app); });
    backend.take_output();
    return r.has_value();
  }
  void set_bid(double bid) { app.conn.state.quotes["SYM03"].bid = bid; }
};

void UnchangedFrame(benchmark::State& state) {
  Fixture fx;
  fx.draw();
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!fx.draw()) state.SkipWithError("draw failed");
    bytes += fx.terminal.last_write_size();
  }
  if (bytes != 0) state.SkipWithError("an unchanged frame wrote bytes");
  state.counters["bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(UnchangedFrame)->Unit(benchmark::kMicrosecond);

// Frames alternate between the two bids; each frame's bytes are counted.
void changed_quote(benchmark::State& state, double a, double b) {
  Fixture fx;
  fx.set_bid(a);
  fx.draw();
  std::size_t bytes = 0;
  std::size_t frame = 1;
  for (auto _ : state) {
    fx.set_bid(frame++ % 2 ? b : a);
    if (!fx.draw()) state.SkipWithError("draw failed");
    bytes += fx.terminal.last_write_size();
  }
  state.counters["bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void ChangedQuote(benchmark::State& state) {
  changed_quote(state, 10.01, 10.02);
}
BENCHMARK(ChangedQuote)->Unit(benchmark::kMicrosecond);

void ChangedQuoteWidth(benchmark::State& state) {
  changed_quote(state, 9.99, 10.00);
}
BENCHMARK(ChangedQuoteWidth)->Unit(benchmark::kMicrosecond);

void FullRepaint(benchmark::State& state) {
  Fixture fx;
  std::size_t bytes = 0;
  for (auto _ : state) {
    if (!fx.terminal.clear()) state.SkipWithError("clear failed");
    if (!fx.draw()) state.SkipWithError("draw failed");
    bytes += fx.terminal.last_write_size();
  }
  state.counters["bytes"] =
      benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(FullRepaint)->Unit(benchmark::kMicrosecond);

}  // namespace
