// How fast the order-log thread writes into a real SQLite file (the system's
// temporary directory, with SQLite's default flushing): the quit path waits at
// most order_logger::kQuitWait for what it was handed. The goal is at least
// 50,000 orders a second.
//
//   BM_DrainQueuedOrders/N/H   N orders queued in hand-overs of H orders, then
//                              Shutdown; timed from the logger's start (open,
//                              WAL, table) to the thread's end: a quit right
//                              after a busy stream (H = 1, 50) or a refresh
//                              (H = N).
//   BM_OneHandOverAtATime/H    hand-overs of H orders that each wait for the
//                              previous one to be written: one commit each,
//                              the slowest a live session can make the log go.
#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "order_logger.hpp"
#include "tests/support/capture.hpp"

namespace {

using namespace quillterm;
using namespace std::chrono_literals;

// An order with every field a DXtrade order carries, so that the JSON text
// and the bound values are of the real size.
Order full_order(long round, std::size_t i) {
  Order o;
  o.account = "default:ACC-1234";
  o.orderId = fmt::format("{}-{}", round, i);
  o.orderCode = fmt::format("dxt-ord-{}", i);
  o.orderChainId = fmt::format("chain-{}-{}", round, i);
  o.version = 3;
  o.type = "LIMIT";
  o.instrument = "AAPL";
  o.status = i % 3 == 0 ? "FILLED" : "WORKING";
  o.finalStatus = i % 3 == 0;
  o.side = i % 2 ? "BUY" : "SELL";
  o.tif = "DAY";
  OrderLeg leg;
  leg.instrument = "AAPL";
  leg.positionEffect = "OPENING";
  leg.price = 187.5;
  o.legs = std::vector<OrderLeg>{leg};
  o.issueTime = "2024-03-05T14:30:00Z";
  o.transactionTime = "2024-03-05T14:30:01Z";
  o.quantity = 100;
  o.limitPrice = 187.5;
  o.averagePrice = 187.49;
  o.filledQuantity = i % 3 == 0 ? 100 : 0;
  o.remainingQuantity = i % 3 == 0 ? 0 : 100;
  return o;
}

void BM_DrainQueuedOrders(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto per = static_cast<std::size_t>(state.range(1));
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env("HOME", home.path().c_str());
  long round = 0;
  std::vector<std::vector<Order>> lists;
  for (auto _ : state) {
    state.PauseTiming();
    lists.clear();
    for (std::size_t sent = 0; sent < n; sent += per) {
      std::vector<Order> l;
      for (std::size_t i = sent; i < std::min(n, sent + per); ++i)
        l.push_back(full_order(round, i));
      lists.push_back(std::move(l));
    }
    state.ResumeTiming();
    auto lg = OrderLogger::start();
    if (!lg) {
      state.SkipWithError(lg.error().c_str());
      return;
    }
    for (const auto& l : lists) lg->log_orders("ACC1", l);
    if (!lg->shutdown().wait(std::chrono::minutes(1))) {
      state.SkipWithError("logger did not finish");
      return;
    }
    ++round;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * n));
}
BENCHMARK(BM_DrainQueuedOrders)
    ->Args({10'000, 1})
    ->Args({10'000, 50})
    ->Args({10'000, 10'000})
    ->Args({100'000, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_OneHandOverAtATime(benchmark::State& state) {
  const auto per = static_cast<std::size_t>(state.range(0));
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env("HOME", home.path().c_str());
  auto lg = OrderLogger::start();
  if (!lg) {
    state.SkipWithError(lg.error().c_str());
    return;
  }
  auto done = lg->done();
  long round = 0;
  for (auto _ : state) {
    std::vector<Order> l;
    for (std::size_t i = 0; i < per; ++i) l.push_back(full_order(round, i));
    lg->log_orders("ACC1", l);
    while (done.unwritten() > 0) std::this_thread::sleep_for(20us);
    ++round;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per));
  lg->shutdown().wait(std::chrono::minutes(1));
}
BENCHMARK(BM_OneHandOverAtATime)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
