// The whole program with a day of orders from a fake IB Gateway: 10,000 open
// orders at connect and again at a refresh, and a quit right after the
// refresh. Everything the refresh handed to the order log is in the file, and
// the quit leaves no "orders not written" line.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <string>

#include "tests/e2e/e2e_support.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;

constexpr int kOrders = 10'000;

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

  e2e::IbkrProgram run({.gateway_address = gw.address(), .refresh_ms = std::nullopt});
  auto& ui = run.ui;
  ASSERT_TRUE(e2e::press_connect(ui, "Orders (10000)", std::chrono::seconds(30)));

  ui.send("r");
  ASSERT_TRUE(ui.wait_for("Refreshed", std::chrono::seconds(30))) << ui.last_screen();
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(std::chrono::seconds(15)), 0) << ui.screen();

  // The refresh's list is one hand-over, written in one transaction: every
  // order of it is there.
  EXPECT_EQ(e2e::query_number(e2e::order_log_path(run.home.path()),
                              "SELECT count(DISTINCT order_id) FROM orders"),
            kOrders);
  const std::string err = quillterm::testing::read_file(run.home.path() / "stderr.log");
  EXPECT_EQ(err.find("not written"), std::string::npos) << err;
  EXPECT_EQ(err.find("order log:"), std::string::npos) << err;
}

// Another program holds the order log's file locked for the whole run: the header says LOG
// STOPPED whatever the status line says next, and the quit counts each order once, however
// often it was handed over (at the connect and at the refresh; these orders have no version).
TEST(EndToEndOrderLog, ALockedFileIsShownWhileItLastsAndItsOrdersCountedOnce) {
  fake::FakeTwsGateway gw;
  e2e::serve_one_account(gw, {"7001", "7002", "7003"});
  e2e::IbkrProgram run({.gateway_address = gw.address(), .refresh_ms = std::nullopt});
  const auto path = e2e::order_log_path(run.home.path());
  std::filesystem::create_directories(path.parent_path());
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(other, "PRAGMA journal_mode=WAL; BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
      SQLITE_OK);

  auto& ui = run.ui;
  ASSERT_TRUE(e2e::press_connect(ui, "Orders (3)", std::chrono::seconds(30)));
  ASSERT_TRUE(ui.wait_for("LOG STOPPED", std::chrono::seconds(30))) << ui.last_screen();
  EXPECT_TRUE(ui.wait_for("Order log stopped: ")) << ui.last_screen();
  ui.send("r");
  ASSERT_TRUE(ui.wait_for("Refreshed", std::chrono::seconds(30))) << ui.last_screen();
  EXPECT_NE(ui.last_screen().find("LOG STOPPED"), std::string::npos) << ui.last_screen();
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(std::chrono::seconds(15)), 0) << ui.screen();
  sqlite3_close(other);

  const std::string err = quillterm::testing::read_file(run.home.path() / "stderr.log");
  EXPECT_NE(err.find("order log: 3 orders not written"), std::string::npos) << err;
}

}  // namespace
}  // namespace quillterm
