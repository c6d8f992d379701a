// The screen and the event loop's turn with a day of orders.
//
//   BM_RenderFrame10kOrders      render() into a buffer, 10,000 session orders.
//   BM_TerminalDraw10kOrders     the same through the diffing terminal.
//   BM_Turn10kOrders/<case>      one loop turn as run_tui runs it: process_turn
//                                (events drained and applied, session orders,
//                                selections, active symbol) and the draw, with
//                                10,000 orders in the state and the session
//                                table; <case> is what arrives per turn:
//                                0 nothing (an idle screen), 1 a quote of the
//                                active symbol, 2 an event with one changed
//                                order, 3 the whole list again with one order
//                                changed, stamped as the DXtrade stream thread
//                                stamps it. The goal is under 0.5 ms for each.
//   BM_Turn100kOrders/<case>     the same with 100,000 orders. The goal is
//                                under 2 ms for case 2 and under 20 ms for 3.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app.hpp"
#include "event_loop.hpp"
#include "orders_stamper.hpp"
#include "render.hpp"
#include "term/backend.hpp"
#include "term/buffer.hpp"
#include "term/frame.hpp"
#include "term/terminal.hpp"

namespace {

using namespace quillterm;

// A day of trading: 10,000 orders over 50 symbols, opening buys followed by
// closing sells, most of them final, a few still working.
App busy_app(std::size_t orders) {
  App app;
  app.conn.broker_name = "dxtrade";
  app.config.hotkeys = config::default_hotkeys();
  app.conn.state.current_account = Account{.id = "A1", .accountCode = "ACC1", .paperMoney = true};
  app.conn.state.accounts = {*app.conn.state.current_account, Account{.id = "A2"}};
  app.conn.state.metrics = AccountMetrics{.openPl = -12.5, .equity = 100000, .dayClosedPl = 250};
  for (int s = 0; s < 50; ++s) {
    Position p;
    p.symbol = fmt::format("SYM{:02}", s);
    p.quantity = (s % 3 == 0) ? -100 : 100;
    p.cost = 1000 + s;
    p.costBasis = 10 + s * 0.1;
    app.conn.state.positions.push_back(p);
  }
  app.conn.active_symbol = "SYM07";
  app.conn.state.quotes["SYM07"] =
      PriceQuote{.bid = 10, .ask = 10.02, .last = 10.01, .symbol = "SYM07"};

  std::vector<Order> list;
  list.reserve(orders);
  for (std::size_t i = 0; i < orders; ++i) {
    Order o;
    o.orderId = fmt::format("{}", 100000 + i);
    o.orderChainId = fmt::format("chain-{}", 100000 + i);
    o.instrument = fmt::format("SYM{:02}", i % 50);
    const bool closing = (i / 50) % 2 == 1;
    o.side = closing ? "SELL" : "BUY";
    o.type = "LIMIT";
    o.status = (i % 97 == 0) ? "NEW" : "FILLED";
    o.quantity = 100;
    o.filledQuantity = 100;
    o.averagePrice = 10.0 + static_cast<double>(i % 13) * 0.05;
    o.limitPrice = o.averagePrice;
    OrderLeg leg;
    leg.positionEffect = closing ? "CLOSING" : "OPENING";
    o.legs = std::vector<OrderLeg>{leg};
    const std::size_t sec = 9 * 3600 + 30 * 60 + i * 2;
    o.transactionTime =
        fmt::format("2024-03-05T{:02}:{:02}:{:02}Z", sec / 3600, (sec / 60) % 60, sec % 60);
    list.push_back(std::move(o));
  }
  app.conn.state.orders = list;
  sync_session_orders(app.conn.session_orders, list);
  app.orders_focus = true;
  app.conn.orders_table.selected = 5000;  // deep in the list: the window scrolls there
  app.status = "Refreshed";
  return app;
}

void BM_RenderFrame10kOrders(benchmark::State& state) {
  App app = busy_app(10'000);
  term::Buffer buf(term::Rect{0, 0, 200, 60});
  for (auto _ : state) {
    buf.reset();
    term::Frame frame(buf);
    render(frame, app);
    benchmark::DoNotOptimize(buf);
  }
  state.SetLabel("200x60, 10,000 orders");
}
BENCHMARK(BM_RenderFrame10kOrders)->Unit(benchmark::kMicrosecond);

// The same frame through the double-buffered terminal, diffing and encoding
// included, with the status text changing every frame.
void BM_TerminalDraw10kOrders(benchmark::State& state) {
  App app = busy_app(10'000);
  term::TestBackend backend(term::Size{200, 60});
  term::Terminal terminal(backend);
  std::size_t n = 0;
  for (auto _ : state) {
    app.status = fmt::format("Refreshed {}", n++ % 10);
    auto r = terminal.draw([&](term::Frame& f) { render(f, app); });
    if (!r) state.SkipWithError("draw failed");
    backend.take_output();
  }
}
BENCHMARK(BM_TerminalDraw10kOrders)->Unit(benchmark::kMicrosecond);

// One loop turn over a day of `orders` orders; the case is what arrives in
// the turn.
enum class TurnCase : int { Idle = 0, Quote = 1, OneOrder = 2, WholeList = 3 };

void turn_bench(benchmark::State& state, std::size_t orders) {
  App app = busy_app(orders);
  auto [tx, rx] = make_channel<BrokerEvent>();
  app.conn.event_rx = std::move(rx);
  term::TestBackend backend(term::Size{200, 60});
  term::Terminal terminal(backend);
  const auto kind = static_cast<TurnCase>(state.range(0));
  // The oldest order, an opening buy: its status going back and forth moves
  // an open fill in and out of its instrument's P&L.
  const std::vector<Order> day = app.conn.state.orders;
  const std::size_t changed = 0;
  Order update = day[changed];
  // The whole list comes as the DXtrade stream thread sends it: stamped there
  // against the one it sent before, the day's list the turn took once.
  OrdersStamper stamper;
  if (kind == TurnCase::WholeList) {
    tx.send(BrokerEvent{stamper.stamp("A1", day)});
    process_turn(app);
  }
  std::size_t n = 0;
  for (auto _ : state) {
    ++n;
    update.status = n % 2 ? "WORKING" : "FILLED";
    switch (kind) {
      case TurnCase::Idle:
        break;
      case TurnCase::Quote:
        tx.send(BrokerEvent{BrokerEvent::PriceUpdate{
            PriceQuote{.bid = 10.0 + static_cast<double>(n % 7) * 0.01, .symbol = "SYM07"}}});
        break;
      case TurnCase::OneOrder:
        tx.send(BrokerEvent{BrokerEvent::Orders{"A1", std::vector<Order>{update}}});
        break;
      case TurnCase::WholeList: {
        // Decoding and stamping the list is the stream thread's work, not the turn's, and
        // its memory is that thread's: it is made on a thread of its own.
        state.PauseTiming();
        std::optional<BrokerEvent> pushed;
        std::thread([&] {
          std::vector<Order> list = day;
          list[changed] = update;
          pushed.emplace(stamper.stamp("A1", std::move(list)));
        }).join();
        state.ResumeTiming();
        tx.send(std::move(*pushed));
        break;
      }
    }
    {
      auto turn = app.background.turn();  // as run_tui marks it
      process_turn(app);
      auto r = terminal.draw([&](term::Frame& f) { render(f, app); });
      if (!r) state.SkipWithError("draw failed");
    }
    backend.take_output();
  }
  static constexpr const char* kLabels[] = {"idle", "a quote", "one order changed",
                                            "the whole list pushed, one order changed"};
  state.SetLabel(kLabels[static_cast<int>(kind)]);
}

void BM_Turn10kOrders(benchmark::State& state) {
  turn_bench(state, 10'000);
}
void BM_Turn100kOrders(benchmark::State& state) {
  turn_bench(state, 100'000);
}
BENCHMARK(BM_Turn10kOrders)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Turn100kOrders)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The pop-up path: the account list over the same screen.
void BM_RenderAccountPopup10kOrders(benchmark::State& state) {
  App app = busy_app(10'000);
  app.mode = Mode::SwitchAccount;
  term::Buffer buf(term::Rect{0, 0, 200, 60});
  for (auto _ : state) {
    buf.reset();
    term::Frame frame(buf);
    render(frame, app);
    benchmark::DoNotOptimize(buf);
  }
}
BENCHMARK(BM_RenderAccountPopup10kOrders)->Unit(benchmark::kMicrosecond);

}  // namespace
