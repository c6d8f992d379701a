// The refresh key against a gateway that keeps its socket open but answers nothing: the screen
// is held a few seconds at most, then the time-out is shown. Takes seconds: labelled slow.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "connect.hpp"
#include "event_loop.hpp"
#include "keys.hpp"
#include "support/app_end.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(RefreshTimeout, ASilentGatewayHoldsTheRefreshAtMostFiveSeconds) {
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env{"HOME", home.path().c_str()};
  quillterm::testing::StderrCapture diagnostics;

  struct Case {
    bool positions_answered;  // after the connect
    std::string error;        // the status after "Refresh error: config error: "
  };
  const Case cases[] = {
      {false, "Failed to fetch positions: timed out: TWS sent no positionEnd within 2.5 s"},
      {true, "Failed to fetch open orders: timed out: TWS sent no openOrderEnd within 2.5 s"},
  };
  for (const Case& c : cases) {
    std::atomic<bool> silent{false};  // outlives the gateway, whose handlers read it
    fake::FakeTwsGateway gw;
    gw.on(61, [&](fake::FakeTwsSession& s, const fake::TwsFields&) {
      if (silent && !c.positions_answered) return;
      wm::PositionSpec p;
      s.send(wm::position(p));
      s.send(wm::position_end());
    });
    gw.on(16, [&](fake::FakeTwsSession& s, const fake::TwsFields&) {
      if (!silent) s.send(wm::open_order_end());
    });
    gw.on(62, [&](fake::FakeTwsSession& s, const fake::TwsFields& f) {
      if (!silent) s.send(wm::account_summary_end(std::stoi(f.at(2))));
    });

    App app;
    quillterm::testing::AppEnd end_app{app};
    app.config.broker.broker_type = BrokerType::ibkr;
    app.config.broker.gateway_address = gw.address();
    start_connect(app);
    auto deadline = Clock::now() + 10s;
    while (!app.conn.handle && app.connecting && Clock::now() < deadline) {
      process_turn(app);
      std::this_thread::sleep_for(5ms);
    }
    ASSERT_TRUE(app.conn.handle) << app.status;
    ASSERT_EQ(app.conn.state.positions.size(), 1u);

    silent = true;
    auto t0 = Clock::now();
    normal_key(app, {term::KeyCode::Char(U'r'), term::Modifiers::None});
    auto took = Clock::now() - t0;
    EXPECT_LE(took, 5s) << "both fetches together";
    EXPECT_GE(took, 2s) << "each fetch still gets its time";
    EXPECT_EQ(app.status, "Refresh error: config error: " + c.error);
    EXPECT_EQ(app.conn.state.positions.size(), 1u) << "the rows on screen stay";
    do_disconnect(app);
  }
}

}  // namespace
}  // namespace quillterm
