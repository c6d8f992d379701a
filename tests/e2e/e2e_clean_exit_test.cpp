// The whole program, connected to a fake IB Gateway and streaming, then quit: it must end
// promptly with status 0 and without a word from a sanitizer. The sanitizer builds run this
// test with their own program, so a thread that outlived the quit and ran into the teardown of
// the libraries, or raced with it, shows here as a report on standard error.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>

#include "tests/e2e/e2e_support.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;
using e2e::TmuxDriver;

// Orders in the order log, each counted once however often it was logged.
int count_orders(const std::filesystem::path& db_path) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(DISTINCT order_id) FROM orders", -1, &st, nullptr) ==
            SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

wm::OpenOrderSpec open_order(std::string id) {
  wm::OpenOrderSpec o;
  o.account = "DU111";
  o.symbol = "TSLA";
  o.orderId = std::move(id);
  return o;
}

TEST(EndToEndCleanExit, QuitWhileStreamingEndsWithoutAReport) {
  fake::FakeTwsGateway gw;
  gw.set_accounts("DU111");
  gw.on(61, [](fake::FakeTwsSession& s, const fake::TwsFields&) {
    wm::PositionSpec p;
    p.account = "DU111";
    p.symbol = "AAPL";
    p.position = "10";
    s.send(wm::position(p));
    s.send(wm::position_end());
  });
  gw.on(16, [](fake::FakeTwsSession& s, const fake::TwsFields&) {
    s.send(wm::open_order(open_order("7")));
    s.send(wm::open_order(open_order("8")));
    s.send(wm::open_order_end());
  });
  gw.on(62, [](fake::FakeTwsSession& s, const fake::TwsFields& f) {
    int id = std::stoi(f.at(2));
    s.send(wm::account_summary(id, "DU111", "NetLiquidation", "100000.00", "USD"));
    s.send(wm::account_summary_end(id));
  });

  testing::TempDir home;
  auto cfg = home.path() / "config.toml";
  std::ofstream(cfg) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
                     << "gateway_address = \"" << gw.address() << "\"\nclient_id = 7\n"
                     << "[tui]\nrefresh_ms = 50\n";

  TmuxDriver ui(home.path(), "-c " + e2e::shell_quote(cfg.string()));
  ASSERT_TRUE(ui.started());
  ASSERT_TRUE(ui.wait_for("c:connect", std::chrono::seconds(30))) << ui.last_screen();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to ibkr", std::chrono::seconds(30))) << ui.last_screen();
  ASSERT_TRUE(ui.wait_for("TSLA", std::chrono::seconds(30))) << ui.last_screen();

  // The stream runs: order updates and P&L while the program is up.
  auto session = gw.wait_session();
  ASSERT_TRUE(session);
  auto pnl = gw.wait_for(92, 0, std::chrono::seconds(30));
  ASSERT_TRUE(pnl);
  for (int i = 0; i < 20; ++i) {
    session->send(wm::open_order(open_order(std::to_string(100 + i))));
    session->send(wm::pnl(std::stoi(pnl->at(1)), "1", "2", "3"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(ui.wait_for("Orders (22)", std::chrono::seconds(30))) << ui.last_screen();

  ui.send("q");
  // The quit's own wait is two seconds; a sanitized program takes longer for the rest.
  EXPECT_EQ(ui.wait_exit(std::chrono::seconds(60)), 0);
  const std::string err = testing::read_file(home.path() / "stderr.log");
  for (const char* report : {"Sanitizer", "runtime error", "WARNING:"})
    EXPECT_EQ(err.find(report), std::string::npos) << err;
  // The connect's orders and the streamed ones reached the order log before the end.
  EXPECT_EQ(count_orders(home.path() / ".local/share/quillterm/orders.db"), 22);
}

}  // namespace
}  // namespace quillterm
