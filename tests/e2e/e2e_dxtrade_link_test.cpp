// The whole program against the fake DXtrade platform over a link that fails it: through a
// proxy that stops forwarding (a dropped Wi-Fi link), and against a platform that answers an
// order late. No key waits past the loss, and every outcome is told as it is.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "tests/e2e/e2e_dxtrade_platform.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/fakes/stall_proxy.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/test_keyring.hpp"

namespace quillterm {
namespace {

using namespace std::chrono_literals;
using e2e::Platform;
using e2e::TmuxDriver;
using quillterm::testing::FakeDxTradeHttp;
using quillterm::testing::TestCredentials;
using ::testing::HasSubstr;
using ::testing::Not;

// The program over the stall proxy, with the tests' credentials.
struct StalledRun {
  TestCredentials keyring;
  testing::TempDir home;
  FakeDxTradeHttp fake;
  Platform platform{fake};
  quillterm::testing::StallProxy proxy{fake.port()};
  std::optional<TmuxDriver> ui;

  explicit StalledRun(bool msft) {
    platform.script_snapshot(msft);
    platform.script_snapshot(msft);
    const auto cfg = home.path() / "config.toml";
    e2e::write_dxtrade_config(cfg, proxy.base_url());
    ui.emplace(home.path(), "-c " + e2e::shell_quote(cfg.string()));
  }
};

// On a stalled link no key waits for it: moving the selection subscribes the new symbol's
// quotes beside the loop, the order entry opens at once, and the header says how long the
// link has been quiet until the loss is reported. A hotkey pressed then waits no longer than
// the loss, and its outcome stands beside it: nothing was sent, and nothing goes out once the
// link carries again.
TEST(EndToEndDxTradeStall, NoKeyWaitsOnAStalledLinkAndAHotkeysOutcomeStandsBesideTheLoss) {
  StalledRun run(true);
  TmuxDriver& ui = *run.ui;
  ASSERT_TRUE(ui.started());
  ASSERT_TRUE(ui.wait_for("c:connect")) << ui.last_screen();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to dxtrade", 30s)) << ui.last_screen();
  ui.send("j");  // from no selection: the second row, MSFT
  ASSERT_TRUE(ui.wait_for("  MSFT  no quote")) << ui.last_screen();
  ui.send("j");  // AAPL, whose quote the platform sends
  ASSERT_TRUE(ui.wait_for("Ask 187.25")) << ui.last_screen();

  run.proxy.stall();
  const auto stalled = std::chrono::steady_clock::now();
  ui.send("k");  // onto MSFT: its subscription waits on the link, the screen does not
  EXPECT_TRUE(ui.wait_for("  MSFT  no quote", 2s)) << ui.last_screen();
  ui.send("b");
  EXPECT_TRUE(ui.wait_for("Order Entry", 2s)) << ui.last_screen();
  ui.send("Escape");
  EXPECT_TRUE(ui.wait_for("CONNECTED · no data for 1", 15s)) << ui.last_screen();
  ASSERT_TRUE(
      ui.wait_for("Connection lost — press c to reconnect (the platform stopped answering)", 25s))
      << ui.last_screen();
  EXPECT_LT(std::chrono::steady_clock::now() - stalled, 25s);

  run.proxy.resume();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to dxtrade", 30s)) << ui.last_screen();
  ui.send("j");  // back onto AAPL, whose quote the new connection asks for
  ASSERT_TRUE(ui.wait_for("Ask 187.25")) << ui.last_screen();

  run.proxy.stall();
  const auto stalled_again = std::chrono::steady_clock::now();
  ui.send("!", true);  // Shift+!: the order's check waits on the stalled link
  ASSERT_TRUE(
      ui.wait_for("Connection lost — press c to reconnect (the platform stopped "
                  "answering) · Buy not sent",
                  25s))
      << ui.last_screen();
  EXPECT_LT(std::chrono::steady_clock::now() - stalled_again, 25s);
  run.proxy.resume();
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(run.platform.requests("/api/orders/single").empty()) << "no order once it carries";
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
}

// A day's orders in one message of several megabytes, on a link so slow that the message takes
// longer than the keep-alive's twenty seconds: the link carries bytes all along and stays
// connected, without a word of silence, until the whole list is on screen.
TEST(EndToEndDxTradeSlow, AMessageOfMegabytesOverTwentyFiveSecondsStaysConnected) {
  StalledRun run(false);
  TmuxDriver& ui = *run.ui;
  ASSERT_TRUE(ui.started());
  ASSERT_TRUE(ui.wait_for("c:connect")) << ui.last_screen();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to dxtrade", 30s)) << ui.last_screen();
  ASSERT_TRUE(ui.wait_for("Orders (1)")) << ui.last_screen();

  run.proxy.throttle(100 * 1024);
  const auto start = std::chrono::steady_clock::now();
  run.platform.push_many_orders(10000, 160);  // some 2.5 MB: 25 s at 100 KB a second
  bool whole = false;
  while (!whole && std::chrono::steady_clock::now() - start < 60s) {
    whole = ui.wait_for("Orders (10001)", 500ms);
    const std::string& screen = ui.last_screen();
    const bool connected = screen.find("  CONNECTED\n") != std::string::npos;
    ASSERT_TRUE(connected && screen.find("Connection lost") == std::string::npos)
        << "after " << (std::chrono::steady_clock::now() - start) / 1s << " s:\n"
        << screen;
  }
  EXPECT_TRUE(whole) << ui.last_screen();
  EXPECT_GT(std::chrono::steady_clock::now() - start, 22s) << "the link was that slow";
  run.proxy.throttle(0);
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
}

// An order request the platform answers only after the program's thirty seconds: the order
// may have been placed, and the screen says so rather than calling it an error; the order
// history asked for again brings the order into the table.
TEST(EndToEndDxTradeLate, AnOrderAnsweredLateMayHaveBeenPlacedAndShowsInTheTable) {
  TestCredentials keyring;
  testing::TempDir home;
  FakeDxTradeHttp fake;
  Platform platform(fake);
  platform.script_snapshot();
  platform.answer_orders_late(40s);
  const auto cfg = home.path() / "config.toml";
  e2e::write_dxtrade_config(cfg, fake.base_url());
  TmuxDriver ui(home.path(), "-c " + e2e::shell_quote(cfg.string()));
  ASSERT_TRUE(ui.started());
  ASSERT_TRUE(ui.wait_for("c:connect")) << ui.last_screen();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to dxtrade", 30s)) << ui.last_screen();
  ui.send("j");
  ASSERT_TRUE(ui.wait_for("Ask 187.25")) << ui.last_screen();
  ASSERT_TRUE(ui.wait_for("Orders (1)")) << ui.last_screen();

  ui.send("!", true);
  ASSERT_TRUE(
      ui.wait_for("Buy: no answer from the platform — the order may have been placed; "
                  "check Orders before sending again",
                  40s))
      << ui.last_screen();
  EXPECT_THAT(ui.last_screen(), Not(HasSubstr("Buy error")));
  EXPECT_TRUE(ui.wait_for("Orders (2)", 20s)) << ui.last_screen();
  EXPECT_EQ(platform.requests("/api/orders/single").size(), 1u) << "sent once";
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
}

// An order request the platform holds for a minute while its stream stays alive. The screen
// shows the order being sent at once, not only once the wait is over; a second `!` pressed
// during the wait sends nothing when the first gives up, and the status counts it beside the
// unknown outcome.
TEST(EndToEndDxTradeLate, ASecondOrderKeyPressedDuringTheWaitSendsNothing) {
  TestCredentials keyring;
  testing::TempDir home;
  FakeDxTradeHttp fake;
  Platform platform(fake);
  platform.script_snapshot();
  platform.answer_orders_late(60s);
  const auto cfg = home.path() / "config.toml";
  e2e::write_dxtrade_config(cfg, fake.base_url());
  TmuxDriver ui(home.path(), "-c " + e2e::shell_quote(cfg.string()));
  ASSERT_TRUE(ui.started());
  ASSERT_TRUE(ui.wait_for("c:connect")) << ui.last_screen();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to dxtrade", 30s)) << ui.last_screen();
  ui.send("j");
  ASSERT_TRUE(ui.wait_for("Ask 187.25")) << ui.last_screen();
  ASSERT_TRUE(ui.wait_for("Orders (1)")) << ui.last_screen();

  const auto pressed = std::chrono::steady_clock::now();
  ui.send("!", true);
  EXPECT_TRUE(ui.wait_for("Sending Buy AAPL ×1 @ 187.25…", 1s)) << ui.last_screen();
  std::this_thread::sleep_until(pressed + 3s);
  ASSERT_EQ(platform.requests("/api/orders/single").size(), 1u) << "the first order is held";
  ui.send("!", true);
  ASSERT_TRUE(
      ui.wait_for("Buy: no answer from the platform — the order may have been placed; check "
                  "Orders before sending again · 1 key typed during the wait dropped",
                  40s))
      << ui.last_screen();
  EXPECT_TRUE(ui.wait_for("Orders (2)", 20s)) << ui.last_screen();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(platform.requests("/api/orders/single").size(), 1u) << "one order";
  EXPECT_EQ(platform.requests("/api/prospectiveMetrics/orders/single").size(), 1u)
      << "one pre-check";
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
}

}  // namespace
}  // namespace quillterm
