// Resident memory of the running program with a day of orders: the real
// quillterm-tui in tmux, each repetition a fresh process.
//
// IBKR, against the fake IB Gateway with 10,000 open orders: the program
// connects (the snapshot's list), then refreshes (the refresh's list, and
// every order again through the order stream), and the order log writes them.
//
// Reported (MB, from /proc/<pid>/status of the program):
//   rss_idle       VmRSS of the program started, not connected
//   rss_connected  VmRSS once the connect's orders are on the screen
//   rss_refreshed  VmRSS once the refresh settled (the order log has written
//                  and the screen shows the orders): the goal is under 60 MB
//   rss_peak       VmHWM, the most it was resident at any moment
// With Arg(1) every open order comes with an orderStatus message, as TWS
// sends them; with Arg(0) the open orders alone (the end-to-end test's set-up).
//
// DXtrade, against the fake platform over http and ws, whose snapshot has
// the 10,000 orders in one ORDERS message (6.5 MB of text): the program
// logs in with credentials from the key store (the user's own entries are
// set aside for the run and put back), connects, and shows them.
//   rss_idle, rss_connected (once the orders are on the screen and the
//   program has turned on for two seconds), rss_peak as above.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <fmt/core.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/dx_orders.hpp"
#include "config/keystore.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/test_keyring.hpp"

namespace {

using quillterm::testing::TestCredentials;

using namespace quillterm;
namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;

constexpr int kOrders = 10'000;

// The pane runs `sh -c "env ... quillterm-tui ...; ..."`: the program is the
// shell's first child.
pid_t child_of(pid_t parent) {
  std::ifstream in("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                   "/children");
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// A "Vm...:   1234 kB" line of /proc/<pid>/status, in MB; -1 when missing.
double status_mb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) != 0) continue;
    std::istringstream rest(line.substr(field.size() + 1));
    double kb = 0;
    rest >> kb;
    return kb * 1024.0 / 1e6;
  }
  return -1;
}

long logged_orders(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  long n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(DISTINCT order_id) FROM orders", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

void BM_IbkrProgramTenThousandOrders(benchmark::State& state) {
  const bool with_status = state.range(0) != 0;
  quillterm::testing::ScopedEnv bin("QT_BINARY_DIR", QT_BINARY_DIR);
  for (auto _ : state) {
    fake::FakeTwsGateway gw;
    gw.set_accounts("DU111");
    std::string batch;  // every open order (and its status) and the end, in one write
    for (int i = 0; i < kOrders; ++i) {
      wm::OpenOrderSpec o;
      o.account = "DU111";
      o.symbol = "SYM" + std::to_string(i % 50);
      o.orderId = std::to_string(100000 + i);
      o.permId = std::to_string(500000 + i);
      batch += fake::tws_frame(wm::open_order(o));
      if (with_status) {
        wm::OrderStatusSpec s;
        s.orderId = o.orderId;
        s.permId = o.permId;
        s.remaining = o.totalQuantity;
        batch += fake::tws_frame(wm::order_status(s));
      }
    }
    batch += fake::tws_frame(wm::open_order_end());
    gw.on(16, [&batch](fake::FakeTwsSession& s, const fake::TwsFields&) { s.send_raw(batch); });
    gw.on(61, [](fake::FakeTwsSession& s, const fake::TwsFields&) { s.send(wm::position_end()); });
    gw.on(62, [](fake::FakeTwsSession& s, const fake::TwsFields& f) {
      s.send(wm::account_summary_end(std::stoi(f.at(2))));
    });

    quillterm::testing::TempDir home;
    auto cfg = home.path() / "config.toml";
    std::ofstream(cfg) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
                       << "gateway_address = \"" << gw.address() << "\"\nclient_id = 7\n";

    e2e::TmuxDriver ui(home.path(), "-c " + e2e::shell_quote(cfg.string()));
    if (!ui.started() || !ui.wait_for("c:connect")) {
      state.SkipWithError("the program did not start");
      return;
    }
    const pid_t pid = child_of(ui.pane_pid());
    const double idle = status_mb(pid, "VmRSS");
    ui.send("c");
    if (!ui.wait_for("Orders (10000)", std::chrono::seconds(60))) {
      state.SkipWithError("the connect's orders did not show");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double connected = status_mb(pid, "VmRSS");

    ui.send("r");
    if (!ui.wait_for("Refreshed", std::chrono::seconds(60))) {
      state.SkipWithError("the refresh did not finish");
      return;
    }
    const auto db = home.path() / ".local/share/quillterm/orders.db";
    // The order stream hands the refresh's orders over one by one after the
    // list itself; they are settled once the order log is idle, the file no
    // longer changes.
    auto wal = db;
    wal += "-wal";
    std::uintmax_t last = 0;
    int still = 0;
    for (int i = 0; i < 300 && still < 4; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      std::error_code a, b;
      const std::uintmax_t db_size = std::filesystem::file_size(db, a);
      const std::uintmax_t wal_size = std::filesystem::file_size(wal, b);
      const std::uintmax_t now = (a ? 0 : db_size) + (b ? 0 : wal_size);
      still = now == last ? still + 1 : 0;
      last = now;
    }
    const double refreshed = status_mb(pid, "VmRSS");
    const double peak = status_mb(pid, "VmHWM");
    if (logged_orders(db) != kOrders)
      state.SkipWithError("the order log does not have every order");
    ui.send("q");
    ui.wait_exit(std::chrono::seconds(15));

    state.counters["rss_idle"] = idle;
    state.counters["rss_connected"] = connected;
    state.counters["rss_refreshed"] = refreshed;
    state.counters["rss_peak"] = peak;
  }
}
// One iteration a repetition: each is a fresh program.
BENCHMARK(BM_IbkrProgramTenThousandOrders)
    ->ArgName("with_status")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond);

std::string tracked(const std::string& text) {
  return fmt::format("{}|{}", text.size(), text);
}

void BM_DxtradeProgramTenThousandOrders(benchmark::State& state) {
  using quillterm::testing::FakeHttpResponse;
  using quillterm::testing::FakeWsStep;
  quillterm::testing::ScopedEnv bin("QT_BINARY_DIR", QT_BINARY_DIR);
  TestCredentials keyring;
  std::string orders;
  for (int i = 0; i < kOrders; ++i) {
    if (i) orders += ',';
    orders += quillterm::bench::dx_order_json(i, "PAPER1");
  }
  const std::string accounts =
      R"({"currentAccount":{"id":"PAPER1","accountCode":"PAPER1","paperMoney":true},)"
      R"("availableAccounts":[{"id":"PAPER1","accountCode":"PAPER1","paperMoney":true}]})";
  const std::string snapshot =
      "aaaaaaaa-0000-0000-0000-00000000b0b0|" +
      tracked(R"({"type":"ACCOUNTS","accountId":"PAPER1","body":)" + accounts + "}") +
      tracked(R"({"type":"ORDERS","accountId":"PAPER1","body":[)" + orders + "]}");
  for (auto _ : state) {
    quillterm::testing::FakeDxTradeHttp fake;
    fake.route("GET", "/",
               FakeHttpResponse::html(
                   200, R"(<html><head><meta name="csrf" content="tok-bench"></head></html>)")
                   .header("Set-Cookie", "SID=page; Path=/"));
    fake.route("POST", "/api/auth/login",
               FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":true}})")
                   .header("Set-Cookie", "AUTH=ok; Path=/"));
    for (const char* path : {"/api/accounts/switch", "/api/orders/historyToOrders"})
      fake.route("POST", path, FakeHttpResponse::json(200, "{}"));
    for (const char* path :
         {"/api/users/settings", "/api/instruments/subscribeInstrumentSymbols", "/api/marketdata"})
      fake.route("PUT", path, FakeHttpResponse::json(200, "{}"));
    // The snapshot, then the heartbeats of a live stream.
    std::vector<FakeWsStep> steps = {FakeWsStep::text(snapshot)};
    for (int i = 0; i < 20; ++i) {
      steps.push_back(FakeWsStep::wait(std::chrono::milliseconds(500)));
      steps.push_back(FakeWsStep::text(tracked("X")));
    }
    fake.ws().script({.steps = std::move(steps)});
    state.counters["frame_MB"] = static_cast<double>(snapshot.size()) / 1e6;

    quillterm::testing::TempDir home;
    auto cfg = home.path() / "config.toml";
    std::ofstream(cfg) << "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"" << fake.base_url()
                       << "\"\nusername = \"bench\"\npassword = \"bench-pass\"\n"
                       << "[account]\nallow_live = false\n";

    e2e::TmuxDriver ui(home.path(), "-c " + e2e::shell_quote(cfg.string()));
    if (!ui.started() || !ui.wait_for("c:connect")) {
      state.SkipWithError("the program did not start");
      return;
    }
    const pid_t pid = child_of(ui.pane_pid());
    const double idle = status_mb(pid, "VmRSS");
    ui.send("c");
    if (!ui.wait_for("Orders (10000)", std::chrono::seconds(60))) {
      state.SkipWithError("the snapshot's orders did not show");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double connected = status_mb(pid, "VmRSS");
    const double peak = status_mb(pid, "VmHWM");
    ui.send("q");
    ui.wait_exit(std::chrono::seconds(15));

    state.counters["rss_idle"] = idle;
    state.counters["rss_connected"] = connected;
    state.counters["rss_peak"] = peak;
  }
}
BENCHMARK(BM_DxtradeProgramTenThousandOrders)
    ->Iterations(1)
    ->Repetitions(5)
    ->Unit(benchmark::kSecond);

}  // namespace
