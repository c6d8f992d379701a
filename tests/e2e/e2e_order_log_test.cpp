// The whole program with a day of orders from a fake IB Gateway: 10,000 open
// orders at connect and again at a refresh, and a quit right after the
// refresh. Everything the refresh handed to the order log is in the file, and
// the quit leaves no "orders not written" line.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quillterm
