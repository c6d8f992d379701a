// The whole program with a connect that hangs (a DXtrade login page that never comes, a TWS
// that never answers the API opening): d shows "Disconnected" at once and lets go of the
// platform's sockets, the connect's late end never reaches the screen, and q during such a
// connect ends the program at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/e2e/e2e_dxtrade_platform.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/holding_proxy.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/test_keyring.hpp"

namespace quillterm {
namespace {

using namespace std::chrono_literals;
using e2e::TmuxDriver;
using quillterm::testing::FakeDxTradeHttp;
using quillterm::testing::HoldingProxy;
using quillterm::testing::TestCredentials;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

// After d: the status says so at once, and keeps saying so once the connect has ended.
void expect_disconnected(TmuxDriver& ui) {
  EXPECT_TRUE(ui.wait_for("Disconnected", 2s)) << ui.last_screen();
  std::this_thread::sleep_for(1s);
  const std::string screen = ui.screen();
  EXPECT_THAT(screen, HasSubstr("Disconnected"));
  EXPECT_THAT(screen, Not(HasSubstr("Connection failed")));
}

// q while a connect hangs: the program ends well within its two-second wait for threads.
void expect_quick_quit(TmuxDriver& ui) {
  const auto pressed = Clock::now();
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(10s), 0) << ui.screen();
  EXPECT_LT(Clock::now() - pressed, 1s);
}

TEST(EndToEndConnectEnd, DAndQEndADxTradeConnectWaitingForItsLoginPage) {
  TestCredentials keyring;
  testing::TempDir home;
  FakeDxTradeHttp fake;
  e2e::Platform platform{fake};
  HoldingProxy proxy(fake.port(), "GET / HTTP/1.1");
  const auto cfg = home.path() / "config.toml";
  e2e::write_dxtrade_config(cfg, proxy.base_url());
  TmuxDriver ui(home.path(), "-c " + e2e::shell_quote(cfg.string()));

  ASSERT_TRUE(e2e::press_connect(ui, "Connecting to dxTrade"));
  ASSERT_TRUE(proxy.wait_held(10s));
  ui.send("d");
  expect_disconnected(ui);
  EXPECT_TRUE(proxy.wait_closed(2s)) << proxy.open() << " socket(s) still open to the platform";

  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connecting to dxTrade")) << ui.last_screen();
  ASSERT_TRUE(proxy.wait_held(10s, 2));
  expect_quick_quit(ui);
  EXPECT_TRUE(fake.requests_to("/api/auth/login").empty()) << "the login never went out";
}

TEST(EndToEndConnectEnd, DAndQEndAnIbkrConnectWaitingForTheHandshake) {
  fakes::FakeTwsGateway gw;
  gw.on_opening([](fakes::FakeTwsSession&, const std::string&) {});  // never answered
  e2e::IbkrProgram run({.gateway_address = gw.address()});
  TmuxDriver& ui = run.ui;

  ASSERT_TRUE(e2e::press_connect(ui, "Connecting to IBKR"));
  auto first = gw.wait_session(10s);
  ASSERT_TRUE(first);
  ASSERT_TRUE(e2e::eventually([&] { return !gw.openings().empty(); }));
  ui.send("d");
  expect_disconnected(ui);
  EXPECT_TRUE(e2e::eventually([&] { return first->ended(); }, 2s))
      << "the connection to TWS is still open";

  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connecting to IBKR")) << ui.last_screen();
  ASSERT_TRUE(e2e::eventually([&] { return gw.openings().size() == 2; }));
  expect_quick_quit(ui);
}

}  // namespace
}  // namespace quillterm
