// How long the order-log thread takes to drain a queued backlog into a real
// SQLite file: the quit path waits at most order_logger::kQuitWait for it.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "order_logger.hpp"
#include "tests/support/capture.hpp"

namespace {

using namespace quillterm;

void BM_DrainQueuedOrders(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<Order> batch(50);
  for (auto& o : batch) {
    o.instrument = "AAPL";
    o.side = "BUY";
    o.type = "LIMIT";
    o.quantity = 100;
    o.limitPrice = 187.5;
  }
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env("HOME", home.path().c_str());
  long round = 0;
  for (auto _ : state) {
    auto lg = OrderLogger::start();
    if (!lg) {
      state.SkipWithError(lg.error().c_str());
      return;
    }
    for (int sent = 0; sent < n; sent += 50) {
      for (size_t i = 0; i < batch.size(); ++i) {
        batch[i].orderId = std::to_string(round) + "-" + std::to_string(sent + i);
        batch[i].version = 1;
      }
      lg->log_orders("ACC1", batch);
    }
    if (!lg->shutdown().wait(std::chrono::minutes(1))) {
      state.SkipWithError("logger did not finish");
      return;
    }
    ++round;
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_DrainQueuedOrders)->Arg(50)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
