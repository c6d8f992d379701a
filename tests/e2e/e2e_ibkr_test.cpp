// The whole program against a fake IB Gateway: connect, see the snapshot,
// place an order from the order-entry pop-up, quit with the order log written;
// switch accounts, lose the connection and connect again.
#include <gtest/gtest.h>

#include "tests/e2e/e2e_support.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/fakes/stall_proxy.hpp"

namespace quillterm {
namespace {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;

// Opens the order entry, types a buy of 5 `symbol` at 12.5 and sends it.
::testing::AssertionResult buy_from_order_entry(e2e::TmuxDriver& ui, const std::string& symbol) {
  ui.send("b");
  if (!ui.wait_for("Symbol")) return ::testing::AssertionFailure() << ui.last_screen();
  ui.send(symbol, true);
  ui.send("Tab");
  ui.send("5", true);
  ui.send("Tab");
  ui.send("12.5", true);
  ui.send("Enter");
  return ::testing::AssertionSuccess();
}

TEST(EndToEndIbkr, ConnectShowSnapshotPlaceOrderAndQuit) {
  fake::FakeTwsGateway gw;
  e2e::serve_one_account(gw, {"7"});
  e2e::IbkrProgram run({.gateway_address = gw.address()});
  auto& ui = run.ui;
  ASSERT_TRUE(e2e::press_connect(ui));
  EXPECT_TRUE(ui.wait_for("AAPL")) << ui.last_screen();
  EXPECT_TRUE(ui.wait_for("TSLA")) << ui.last_screen();
  EXPECT_EQ(gw.wait_session()->client_id(), 7);

  // Order entry: symbol typed in lower case goes out upper-cased.
  ASSERT_TRUE(buy_from_order_entry(ui, "msft"));
  auto placed = gw.wait_for(3, 0, std::chrono::seconds(10));
  ASSERT_TRUE(placed) << ui.screen();
  bool has_symbol = false;
  for (const auto& f : *placed) has_symbol = has_symbol || f == "MSFT";
  EXPECT_TRUE(has_symbol);
  EXPECT_TRUE(ui.wait_for("Sent:")) << ui.last_screen();

  // A refresh hands the fetched orders to the order log; quitting right after
  // must not lose them.
  ui.send("Escape");
  ui.send("r");
  ASSERT_TRUE(ui.wait_for("Refreshed")) << ui.last_screen();
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
  EXPECT_GE(e2e::query_number(e2e::order_log_path(run.home.path()), "SELECT count(*) FROM orders"),
            1);
}

TEST(EndToEndIbkr, AccountSwitchChangesTheHeaderAndALostConnectionIsShown) {
  fake::FakeTwsGateway gw;
  gw.set_accounts("DU111,DU222");
  gw.on(61, [](fake::FakeTwsSession& s, const fake::TwsFields&) {
    wm::PositionSpec a;
    a.account = "DU111";
    a.symbol = "AAPL";
    wm::PositionSpec b;
    b.account = "DU222";
    b.symbol = "MSFT";
    b.conId = "272093";
    s.send(wm::position(a));
    s.send(wm::position(b));
    s.send(wm::position_end());
  });
  gw.on(16, [](fake::FakeTwsSession& s, const fake::TwsFields&) { s.send(wm::open_order_end()); });
  gw.on(62, [](fake::FakeTwsSession& s, const fake::TwsFields& f) {
    s.send(wm::account_summary_end(std::stoi(f.at(2))));
  });

  e2e::IbkrProgram run({.gateway_address = gw.address()});
  auto& ui = run.ui;
  ASSERT_TRUE(e2e::press_connect(ui));
  ASSERT_TRUE(ui.wait_for("DU111  PAPER")) << ui.last_screen();
  EXPECT_TRUE(ui.wait_for("AAPL")) << ui.last_screen();

  // The account pop-up: the second account, Enter; the header follows within a second.
  ui.send("a");
  ui.send("Down");
  ui.send("Enter");
  ASSERT_TRUE(ui.wait_for("DU222  PAPER", std::chrono::seconds(1))) << ui.last_screen();
  EXPECT_TRUE(ui.wait_for("MSFT")) << ui.last_screen();

  // TWS closes the socket: the screen says so, the rows stay, and c connects again.
  auto session = gw.wait_session();
  session->close();
  ASSERT_TRUE(ui.wait_for("Connection lost — press c to reconnect", std::chrono::seconds(1)))
      << ui.last_screen();
  EXPECT_NE(ui.last_screen().find("DISCONNECTED"), std::string::npos) << ui.last_screen();
  EXPECT_NE(ui.last_screen().find("MSFT"), std::string::npos) << ui.last_screen();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to ibkr")) << ui.last_screen();
  EXPECT_EQ(gw.wait_session()->client_id(), 8) << "the next client id";
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
}

// A link that stops carrying anything, without an error on either end: TWS is asked the time
// after ten quiet seconds, and when ten more pass without a word the connection is lost.
TEST(EndToEndIbkr, AStalledLinkIsReportedLostWithinTwentyFiveSeconds) {
  fake::FakeTwsGateway gw;
  e2e::serve_one_account(gw);
  quillterm::testing::StallProxy proxy(gw.port());
  e2e::IbkrProgram run({.gateway_address = proxy.address()});
  auto& ui = run.ui;
  ASSERT_TRUE(e2e::press_connect(ui));
  EXPECT_TRUE(ui.wait_for("AAPL")) << ui.last_screen();

  proxy.stall();
  ASSERT_TRUE(ui.wait_for("Connection lost — press c to reconnect (TWS stopped answering)",
                          std::chrono::seconds(25)))
      << ui.last_screen();
  EXPECT_NE(ui.last_screen().find("DISCONNECTED"), std::string::npos) << ui.last_screen();
  EXPECT_NE(ui.last_screen().find("AAPL"), std::string::npos) << "the last known rows stay";
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
}

// TWS's warning about an order it holds until the exchange opens, three lines as TWS writes
// it: on the status line while the program runs, its lines apart, and on standard error with
// its line breaks.
TEST(EndToEndIbkr, AWarningAboutAnOrderIsShownAndWrittenToStandardError) {
  fake::FakeTwsGateway gw;
  e2e::serve_one_account(gw);
  const std::string warning =
      "Order Message:\nBUY 5 MSFT NASDAQ.NMS\nWarning: your order will not be placed at the "
      "exchange until 09:30:00 US/Eastern";
  gw.on(3, [&](fake::FakeTwsSession& s, const fake::TwsFields& f) {
    s.send(wm::error(std::stoi(f.at(1)), 399, warning));
  });
  e2e::IbkrProgram run({.gateway_address = gw.address()});
  auto& ui = run.ui;
  ASSERT_TRUE(e2e::press_connect(ui));
  ASSERT_TRUE(buy_from_order_entry(ui, "MSFT"));
  auto placed = gw.wait_for(3, 0, std::chrono::seconds(10));
  ASSERT_TRUE(placed) << ui.screen();
  const std::string id = placed->at(1);
  ui.send("Escape");
  EXPECT_TRUE(ui.wait_for("Order " + id +
                          ": Order Message: · BUY 5 MSFT NASDAQ.NMS · Warning: your order will "
                          "not be placed at the exchange until 09:30:00 US/Eastern"))
      << ui.last_screen();
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
  EXPECT_NE(testing::read_file(run.home.path() / "stderr.log")
                .find("[ibkr] Order " + id + ": TWS error 399: " + warning),
            std::string::npos);
}

// A cancel sent into a dropped link: TWS never gets it, so the screen never says it is under
// way. The cancel's wait ends by its own limit, the header shows the link quiet while the
// keep-alive's question goes unanswered, and then the loss is told.
TEST(EndToEndIbkr, ACancelThroughAStalledLinkIsToldUnanswered) {
  fake::FakeTwsGateway gw;
  e2e::serve_one_account(gw, {"7"});
  quillterm::testing::StallProxy proxy(gw.port());
  e2e::IbkrProgram run({.gateway_address = proxy.address()});
  auto& ui = run.ui;
  ASSERT_TRUE(e2e::press_connect(ui));
  ASSERT_TRUE(ui.wait_for("TSLA")) << ui.last_screen();
  ui.send("Tab");

  proxy.stall();
  ui.send("x");
  ASSERT_TRUE(ui.wait_for("Cancel of 7: no answer — it may have been cancelled; check Orders",
                          std::chrono::seconds(15)))
      << ui.last_screen();
  EXPECT_EQ(ui.last_screen().find("Cancelling"), std::string::npos) << ui.last_screen();
  EXPECT_TRUE(ui.wait_for("CONNECTED · no data for", std::chrono::seconds(10))) << ui.last_screen();
  EXPECT_TRUE(ui.wait_for("Connection lost — press c to reconnect", std::chrono::seconds(15)))
      << ui.last_screen();
  EXPECT_TRUE(gw.received(4).empty()) << "the cancel never reached TWS";
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
  proxy.resume();
}

TEST(EndToEndIbkr, RefusedConnectionShowsTheErrorAndKeepsRunning) {
  e2e::IbkrProgram run(
      {.gateway_address = "127.0.0.1:1", .client_id = std::nullopt, .refresh_ms = std::nullopt});
  auto& ui = run.ui;
  ASSERT_TRUE(e2e::press_connect(ui, "Connection failed:"));
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0);
}

}  // namespace
}  // namespace quillterm
