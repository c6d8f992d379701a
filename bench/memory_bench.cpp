// Resident memory of the terminal with a day of orders, the way they reach
// it: one large DXtrade ORDERS frame decoded on a stream thread of its own,
// the events drained by the event loop's turn (the order log gets its copy
// and writes it to a real file), the session table and the screen built.
//
// Reported (MB of resident memory, from /proc/self/statm):
//   rss_start     before the frame
//   rss_decoded   once the stream thread has decoded the frame and handed
//                 the events over (the thread lives on, as it does while
//                 the stream is open)
//   rss_settled   after the turn, the draw and the order log's write: what
//                 the program keeps with these orders. The goal is under
//                 60 MB with 10,000 orders.
// and frame_MB, the size of the frame's text.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "app.hpp"
#include "dxtrade/types/frame.hpp"
#include "event_loop.hpp"
#include "render.hpp"
#include "term/backend.hpp"
#include "term/terminal.hpp"
#include "tests/support/capture.hpp"

namespace {

using namespace quillterm;

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// A DXtrade order as the platform sends it.
std::string order_json(int i) {
  return fmt::format(
      R"({{"account":"default:ACC-1234","orderId":{},"orderCode":"dxt-ord-{:06}","version":3,)"
      R"("clientOrderId":"c-88f1e2-{}","actionCode":"NEW","legCount":1,"type":"LIMIT",)"
      R"("status":"FILLED","finalStatus":true,)"
      R"("legs":[{{"instrument":"SYM{:02}","positionEffect":"{}","price":189.25,"legRatio":1,)"
      R"("quantity":100,"filledQuantity":100,"remainingQuantity":0,"averagePrice":189.2}}],)"
      R"("orderChainId":{},"quantity":100,"limitPrice":189.25,"averagePrice":189.2,)"
      R"("filledQuantity":100,"remainingQuantity":0,"timeInForce":"DAY",)"
      R"("instruments":{{"SYM{:02}":{{"symbol":"SYM{:02}","type":"STOCK"}}}},)"
      R"("createdTime":{},"modifiedTime":{},"rejectReason":null}})",
      123456789 + i, i, i, i % 50, (i / 50) % 2 ? "CLOSING" : "OPENING", 223456789 + i, i % 50,
      i % 50, 1700000000123LL + i * 1000, 1700000001456LL + i * 1000);
}

std::string orders_frame(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += order_json(i);
  }
  std::string env = R"({"type":"ORDERS","accountId":"default:ACC-1234","body":[)" + body + "]}";
  return fmt::format("{}|{}", env.size(), env);  // ASCII: bytes are code units
}

void BM_TenThousandOrdersFromOneFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env("HOME", home.path().c_str());
  for (auto _ : state) {
    std::string text = orders_frame(n);
    const double frame_mb = static_cast<double>(text.size()) / 1e6;
    const double start = rss_mb();

    App app;
    app.state.current_account = Account{.id = "default:ACC-1234"};
    app.state.accounts = {*app.state.current_account};
    auto [tx, rx] = make_channel<BrokerEvent>();
    app.event_rx = std::move(rx);
    auto logger = OrderLogger::start();
    if (!logger) {
      state.SkipWithError(logger.error().c_str());
      return;
    }
    app.order_logger = *logger;

    // The stream thread: decodes, hands over, then waits as if reading on.
    std::mutex mu;
    std::condition_variable cv;
    bool sent = false, stop = false;
    std::thread stream([&, text = std::move(text), tx = std::move(tx)]() mutable {
      auto frame = dxtrade::types::parse_atmosphere_frame(text);
      std::string().swap(text);  // the socket's buffer is reused for the next frame
      for (auto& m : frame.messages)
        for (auto& ev : std::move(m).into_broker_events()) tx.send(std::move(ev));
      frame = {};
      std::unique_lock lk(mu);
      sent = true;
      cv.notify_all();
      cv.wait(lk, [&] { return stop; });
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return sent; });
    }
    const double decoded = rss_mb();

    term::TestBackend backend(term::Size{200, 60});
    term::Terminal terminal(backend);
    process_turn(app);
    (void)terminal.draw([&](term::Frame& f) { render(f, app); });
    backend.take_output();
    auto done = app.order_logger->done();
    while (done.unwritten() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    process_turn(app);
    (void)terminal.draw([&](term::Frame& f) { render(f, app); });
    const double settled = rss_mb();
    if (app.session_orders.size() != static_cast<std::size_t>(n))
      state.SkipWithError("the orders did not all reach the session table");

    {
      std::lock_guard lk(mu);
      stop = true;
    }
    cv.notify_all();
    stream.join();
    state.counters["frame_MB"] = frame_mb;
    state.counters["rss_start"] = start;
    state.counters["rss_decoded"] = decoded;
    state.counters["rss_settled"] = settled;
  }
}
// One iteration: the figures are those of a fresh process.
BENCHMARK(BM_TenThousandOrdersFromOneFrame)
    ->Arg(10'000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
