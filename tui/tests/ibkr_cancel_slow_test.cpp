// x twice on a working IBKR order whose cancel TWS takes its time over: PendingCancel at once,
// Cancelled only after the cancel's own ten-second wait has run out. The first x waits that out
// and says the outcome is unknown; the second, pressed once the first has returned and the
// PendingCancel is on screen, sends nothing and still says so. Takes over twelve seconds:
// labelled slow.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "connect.hpp"
#include "event_loop.hpp"
#include "keys.hpp"
#include "support/app_end.hpp"
#include "support/turn_until.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCancelOrder = 4;  // the cancelOrder request's message id

term::KeyEvent ch(char32_t c) {
  return {term::KeyCode::Char(c), term::Modifiers::None};
}

using quillterm::testing::turn_until;

TEST(IbkrCancel, APendingCancelHoldsTheSecondXOffTheWire) {
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env{"HOME", home.path().c_str()};
  quillterm::testing::StderrCapture diagnostics;

  fake::FakeTwsGateway gw;
  gw.on(61, [](fake::FakeTwsSession& s, const fake::TwsFields&) { s.send(wm::position_end()); });
  // Order 1002 works in the account.
  gw.on(16, [](fake::FakeTwsSession& s, const fake::TwsFields&) {
    wm::OpenOrderSpec o;
    o.orderId = "1002";
    s.send(wm::open_order(o));
    wm::OrderStatusSpec st;
    st.orderId = "1002";
    s.send(wm::order_status(st));
    s.send(wm::open_order_end());
  });
  gw.on(62, [](fake::FakeTwsSession& s, const fake::TwsFields& f) {
    s.send(wm::account_summary_end(std::stoi(f.at(2))));
  });
  auto status = [](const char* text) {
    wm::OrderStatusSpec st;
    st.orderId = "1002";
    st.status = text;
    return wm::order_status(st);
  };
  gw.on(kCancelOrder,
        [&](fake::FakeTwsSession& s, const fake::TwsFields&) { s.send(status("PendingCancel")); });

  App app;
  quillterm::testing::AppEnd end_app{app};
  app.config.broker.broker_type = BrokerType::ibkr;
  app.config.broker.gateway_address = gw.address();
  app.config.broker.client_id = 931;
  normal_key(app, ch(U'c'));
  ASSERT_TRUE(turn_until(
      app, [&] { return app.conn.handle != nullptr || !app.connecting; }, 10s));
  ASSERT_TRUE(app.conn.handle) << app.status;
  auto shown_status = [&]() -> std::string {
    const SessionOrders& shown = app.conn.session_orders;
    return shown.count("1002") ? shown.at("1002").status.value_or("") : "";
  };
  ASSERT_TRUE(turn_until(app, [&] { return shown_status() == "WORKING"; })) << shown_status();
  auto session = gw.wait_session();
  ASSERT_TRUE(session);
  app.orders_focus = true;

  const auto pressed = Clock::now();
  normal_key(app, ch(U'x'));
  EXPECT_GE(Clock::now() - pressed, 9s) << "PendingCancel does not end the cancel's wait";
  EXPECT_EQ(app.status, "Cancel of 1002: no answer — it may have been cancelled; check Orders");
  ASSERT_EQ(gw.received(kCancelOrder).size(), 1u);

  // What came during the wait is applied, and the second x is pressed, as the event loop would.
  ASSERT_TRUE(turn_until(app, [&] { return shown_status() == "PENDINGCANCEL"; })) << shown_status();
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Cancel of 1002 already sent — no answer yet; check Orders");

  // TWS's word at last, twelve seconds after the cancel: the order is done, and x says so.
  std::this_thread::sleep_until(pressed + 12s);
  session->send(status("Cancelled"));
  ASSERT_TRUE(turn_until(app, [&] { return shown_status() == "CANCELLED"; })) << shown_status();
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Order already CANCELLED");
  EXPECT_EQ(gw.received(kCancelOrder).size(), 1u) << "one cancel on the wire";
}

}  // namespace
}  // namespace quillterm
