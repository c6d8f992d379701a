// The whole program with a day of orders from a fake IB Gateway: 10,000 open
// orders at connect and again at a refresh, and a quit right after the
// refresh. Everything the refresh handed to the order log is in the file, and
// the quit leaves no "orders not written" line.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "tests/e2e/e2e_support.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;
using e2e::TmuxDriver;

constexpr int kOrders = 10'000;

// One number of a query, -1 when the file or the query fails.
long query_number(const std::filesystem::path& db_path, const char* sql) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return -1;
  }
  sqlite3_stmt* st = nullptr;
  long n = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return n;
}

TEST(EndToEndOrderLog, TenThousandOrdersHandedOverJustBeforeQuitAreAllWritten) {
  fake::FakeTwsGateway gw;
  gw.set_accounts("DU111");
  std::string batch;  // every open order and the end, in one write
  for (int i = 0; i < kOrders; ++i) {
    wm::OpenOrderSpec o;
    o.account = "DU111";
    o.symbol = "SYM" + std::to_string(i % 50);
    o.orderId = std::to_string(100000 + i);
    o.permId = std::to_string(500000 + i);
    batch += fake::tws_frame(wm::open_order(o));
  }
  batch += fake::tws_frame(wm::open_order_end());
  gw.on(16, [&batch](fake::FakeTwsSession& s, const fake::TwsFields&) { s.send_raw(batch); });
  gw.on(61, [](fake::FakeTwsSession& s, const fake::TwsFields&) { s.send(wm::position_end()); });
  gw.on(62, [](fake::FakeTwsSession& s, const fake::TwsFields& f) {
    s.send(wm::account_summary_end(std::stoi(f.at(2))));
  });

  testing::TempDir home;
  auto cfg = home.path() / "config.toml";
  std::ofstream(cfg) << "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n"
                     << "gateway_address = \"" << gw.address() << "\"\nclient_id = 7\n";

  TmuxDriver ui(home.path(), "-c " + e2e::shell_quote(cfg.string()));
  ASSERT_TRUE(ui.started());
  ASSERT_TRUE(ui.wait_for("c:connect")) << ui.last_screen();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Orders (10000)", std::chrono::seconds(30))) << ui.last_screen();

  ui.send("r");
  ASSERT_TRUE(ui.wait_for("Refreshed", std::chrono::seconds(30))) << ui.last_screen();
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(std::chrono::seconds(15)), 0) << ui.screen();

  // The refresh's list is one hand-over, written in one transaction: every
  // order of it is there.
  const auto db = home.path() / ".local/share/quillterm/orders.db";
  EXPECT_EQ(query_number(db, "SELECT count(DISTINCT order_id) FROM orders"), kOrders);
  const std::string err = quillterm::testing::read_file(home.path() / "stderr.log");
  EXPECT_EQ(err.find("not written"), std::string::npos) << err;
  EXPECT_EQ(err.find("order log:"), std::string::npos) << err;
}

}  // namespace
}  // namespace quillterm
