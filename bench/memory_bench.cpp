// Resident memory of the terminal with a day of DXtrade orders, the way they
// reach it: one large ORDERS frame decoded on a stream thread, the events
// drained by the event loop's turn (the order log gets its copy and writes
// it to a real file), the session table and the screen built.
//
//   BM_TenThousandOrdersFromOneFrame   the frame decoded on a thread of the
//                                      benchmark's own
//   BM_DxtradeStreamTenThousandOrders  the frame read from the fake platform's
//                                      WebSocket by the real stream thread
//                                      of a connection the event loop adopted
//
// Each repetition runs in a fresh process (the platform's side in another),
// with the allocator set up as the program sets it. Reported (MB of resident
// memory, from /proc/self/statm):
//   rss_start     before the frame
//   rss_decoded   once the stream thread has decoded the frame and handed
//                 the events over (the thread lives on, as it does while
//                 the stream is open); the first benchmark only
//   rss_settled   after the turn, the draw and the order log's write: what
//                 the program keeps with these orders. The goal is under
//                 60 MB with 10,000 orders.
// and frame_MB, the size of the frame's text.
#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app.hpp"
#include "bench/dx_orders.hpp"
#include "connect.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/streamer.hpp"
#include "dxtrade/types/frame.hpp"
#include "dxtrade/ws.hpp"
#include "event_loop.hpp"
#include "malloc_tuning.hpp"
#include "render.hpp"
#include "term/backend.hpp"
#include "term/terminal.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"
#include "tests/support/capture.hpp"

namespace {

using namespace quillterm;
using namespace std::chrono_literals;
using Figures = std::vector<std::pair<std::string, double>>;
using Measured = std::expected<Figures, std::string>;

double rss_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6;
}

std::string orders_frame(int n) {
  std::string body;
  for (int i = 0; i < n; ++i) {
    if (i) body += ',';
    body += quillterm::bench::dx_order_json(i, "default:ACC-1234");
  }
  std::string env = R"({"type":"ORDERS","accountId":"default:ACC-1234","body":[)" + body + "]}";
  return fmt::format("{}|{}", env.size(), env);  // ASCII: bytes are code units
}

// The measurements a fresh process runs, by name; it is this program again,
// started with "--measure NAME ARG..." (see main).
Measured measure(const std::vector<std::string>& args);

// Runs measure(args) in a fresh process of this program and reports its
// figures as counters. A fresh process, not a fork: a child would count the
// pages it shares with this one (the platform's side, earlier repetitions).
void in_fresh_process(benchmark::State& state, const std::vector<std::string>& args) {
  int out[2];
  if (::pipe(out) != 0) {
    state.SkipWithError("pipe failed");
    return;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    state.SkipWithError("fork failed");
    return;
  }
  if (pid == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::close(out[1]);
    // The back ends' diagnostic lines stay out of the benchmark's output.
    if (FILE* null = std::fopen("/dev/null", "w")) ::dup2(::fileno(null), STDERR_FILENO);
    std::vector<std::string> all = {"memory_bench", "--measure"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string reply;
  char buf[4096];
  ssize_t got;
  while ((got = ::read(out[0], buf, sizeof buf)) > 0)
    reply.append(buf, static_cast<std::size_t>(got));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (reply.empty() || reply.starts_with("error ")) {
    const std::string why = reply.empty() ? std::string("the measuring process failed")
                                          : reply.substr(6, reply.size() - 7);
    state.SkipWithError(why.c_str());
    return;
  }
  std::size_t at = 0;
  while (at < reply.size()) {
    const std::size_t nl = reply.find('\n', at);
    const std::string line = reply.substr(at, nl - at);
    at = nl + 1;
    const std::size_t sp = line.find(' ');
    state.counters[line.substr(0, sp)] = std::stod(line.substr(sp + 1));
  }
}

// Turns the loop, drawing as the program does, until `done` holds.
bool turn_until(App& app, term::Terminal& terminal, term::TestBackend& backend,
                const std::function<bool()>& done, std::chrono::seconds timeout = 60s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    process_turn(app);
    (void)terminal.draw([&](term::Frame& f) { render(f, app); });
    backend.take_output();
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

Measured frame_decoded(int n) {
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env("HOME", home.path().c_str());
  std::string text = orders_frame(n);
  const double frame_mb = static_cast<double>(text.size()) / 1e6;
  const double start = rss_mb();

  App app;
  app.conn.state.current_account = Account{.id = "default:ACC-1234"};
  app.conn.state.accounts = {*app.conn.state.current_account};
  auto [tx, rx] = make_channel<BrokerEvent>();
  app.conn.event_rx = std::move(rx);
  auto logger = OrderLogger::start();
  if (!logger) return std::unexpected(logger.error());
  app.conn.order_logger = *logger;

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
  auto done = app.conn.order_logger->done();
  while (done.unwritten() > 0) std::this_thread::sleep_for(5ms);
  process_turn(app);
  (void)terminal.draw([&](term::Frame& f) { render(f, app); });
  const double settled = rss_mb();
  const bool all = app.conn.session_orders.size() == static_cast<std::size_t>(n);

  {
    std::lock_guard lk(mu);
    stop = true;
  }
  cv.notify_all();
  stream.join();
  if (!all) return std::unexpected("the orders did not all reach the session table");
  return Figures{{"frame_MB", frame_mb},
                 {"rss_start", start},
                 {"rss_decoded", decoded},
                 {"rss_settled", settled}};
}

void BM_TenThousandOrdersFromOneFrame(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) in_fresh_process(state, {"frame", std::to_string(n)});
}
BENCHMARK(BM_TenThousandOrdersFromOneFrame)
    ->Arg(10'000)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

// The connection as the connect leaves it: a real WebSocket to the platform
// at `base_url` and its stream thread, adopted by the event loop.
Measured stream_adopted(const std::string& base_url, int n) {
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env("HOME", home.path().c_str());
  const double start = rss_mb();

  auto req = dxtrade::ws::build_upgrade_request(base_url, "SID=bench");
  if (!req) return std::unexpected("no upgrade request");
  auto socket = dxtrade::ws::Socket::connect(*req);
  if (!socket) return std::unexpected("the WebSocket did not connect");
  auto agent = dxtrade::HttpAgent::create({.timeout = 1500ms});
  if (!agent) return std::unexpected(agent.error().to_string());
  const std::string account = "default:ACC-1234";
  auto handle = std::make_shared<dxtrade::DxTradeHandle>(dxtrade::DxTradeHandle::Fields{
      .base_url = base_url,
      .csrf_token = "tok",
      .tracking_id = "trk",
      .default_stock_route = std::nullopt,
      .agent = std::move(*agent),
      .cookie_jar = {},
      .current_account = account,
      .allow_live = false,
  });
  AppState state = AppState::make();
  state.apply({BrokerEvent::Accounts{{Account{.id = account}}, Account{.id = account}}});

  App app;
  app.config.broker.broker_type = BrokerType::dxtrade;
  app.config.broker.base_url = base_url;
  auto [tx, rx] = make_channel<ConnectResult>();
  tx.send(BrokerSession{std::move(state), std::move(handle),
                        std::make_unique<dxtrade::DxTradeStreamer>(std::move(*socket))});
  app.connecting = true;
  app.connect_rx = std::move(rx);

  term::TestBackend backend(term::Size{200, 60});
  term::Terminal terminal(backend);
  const auto all = static_cast<std::size_t>(n);
  if (!turn_until(app, terminal, backend, [&] { return app.conn.session_orders.size() == all; }))
    return std::unexpected(fmt::format("{} of {} orders reached the session table ({})",
                                       app.conn.session_orders.size(), n, app.status));
  if (!app.conn.order_logger) return std::unexpected("no order log");
  auto done = app.conn.order_logger->done();
  if (!turn_until(app, terminal, backend, [&] { return done.unwritten() == 0; }))
    return std::unexpected("the order log did not write the orders");
  // A few turns more, as the idle program goes on drawing.
  for (int i = 0; i < 20; ++i) turn_until(app, terminal, backend, [] { return true; });
  const double settled = rss_mb();
  (void)do_disconnect(app);
  return Figures{{"rss_start", start}, {"rss_settled", settled}};
}

void BM_DxtradeStreamTenThousandOrders(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::string frame = orders_frame(n);
    state.counters["frame_MB"] = static_cast<double>(frame.size()) / 1e6;
    quillterm::testing::FakeDxTradeHttp platform;
    platform.ws().script({.steps = {quillterm::testing::FakeWsStep::text(std::move(frame))}});
    in_fresh_process(state, {"stream", std::to_string(n), platform.base_url()});
  }
}
BENCHMARK(BM_DxtradeStreamTenThousandOrders)
    ->Arg(10'000)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

Measured measure(const std::vector<std::string>& args) {
  if (args.size() == 2 && args[0] == "frame") return frame_decoded(std::stoi(args[1]));
  if (args.size() == 3 && args[0] == "stream") return stream_adopted(args[2], std::stoi(args[1]));
  return std::unexpected("unknown measurement");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string_view(argv[1]) == "--measure") {
    // The program's own set-up comes first, as in its main.
    tune_malloc();
    Measured m = measure(std::vector<std::string>(argv + 2, argv + argc));
    if (m)
      for (const auto& [name, value] : *m) std::printf("%s %.17g\n", name.c_str(), value);
    else
      std::printf("error %s\n", m.error().c_str());
    std::fflush(stdout);
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
