// The connect and the stream with the platform's real waits, and without the
// debug switch: the snapshot's 3 s after ACCOUNTS and 12 s without it, the
// 2 s pause and 2 s drain of the account switch, the half second after the
// settings frame, the stream thread's Idle after 5 s of silence, and that
// only the lines meant for every run reach standard error.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/tests/dxtrade/dx_connect_support.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/streamer.hpp"
#include "dxtrade/ws.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::dxtrade {
namespace {

using namespace stream_support;
using namespace connect_support;
using quillterm::testing::StderrCapture;
using ::testing::ElementsAre;

const bool kDebugOff = [] { return ::unsetenv("QUILLTERM_DEBUG") == 0; }();

TEST(ConnectSlow, RealWaitsOfTheSnapshotSwitchAndSettingsThenIdleAfterFiveSeconds) {
  ASSERT_TRUE(kDebugOff);
  KeyringCredentials creds;
  FakeDxTradeHttp fake;
  serve_login_and_switch(fake);
  // Frames every half second for 5 s keep the reads short, so that phase 2
  // ends near its deadline; the last ones arrive during the drain.
  auto steps =
      texts({accounts_frame("A1", "true", {account_json("A1", "true")}), orders_frame("A1", "O1")});
  for (int i = 1; i <= 10; ++i) {
    steps.push_back(FakeWsStep::wait(std::chrono::milliseconds(500)));
    steps.push_back(FakeWsStep::text(quote_frame("Q" + std::to_string(i), i)));
  }
  fake.ws().script({.steps = steps});

  StderrCapture cap;
  auto start = Clock::now();
  auto s = detail::connect(make_config(fake.base_url(), "A1", false),
                           {.keyring_service = creds.service()});
  const double took = ms_since(start);
  std::string err = cap.finish();
  ASSERT_TRUE(s) << s.error();

  // 3 s of phase 2, 2 s pause, 2 s drain, 0.5 s after the settings frame;
  // the reads of 15 s and 500 ms may each run on a little past a deadline.
  EXPECT_GE(took, 7500);
  EXPECT_LT(took, 7500 + 2500);
  ASSERT_EQ(fake.ws().connection(0).received.size(), 1u);
  EXPECT_EQ(s->state.orders.size(), 1u);
  EXPECT_EQ(s->state.quotes.size(), 10u) << "the snapshot and the drain read them all";

  EXPECT_THAT(lines_of(err),
              ElementsAre("[connect] Account switch: target=A1, current=Some(\"A1\"), "
                          "needs_new_ws=false",
                          "[connect] Pre-drain short locate: 0 destinations, 0 requests",
                          "[connect] Post-drain short locate: 0 destinations, 0 requests",
                          "[connect] Final short locate: 0 destinations, 0 requests"))
      << "no debug line without the switch";

  auto started = std::move(*s->streamer).start();
  ASSERT_TRUE(started) << started.error();
  started->thread.detach();
  auto idle_from = Clock::now();
  auto ev = started->events.recv_timeout(std::chrono::milliseconds(15000));
  ASSERT_EQ(ev.status, RecvStatus::Value);
  EXPECT_TRUE(ev.value->is<BrokerEvent::Idle>());
  EXPECT_GE(ms_since(idle_from), 4900);
  EXPECT_LT(ms_since(idle_from), 8000);
}

TEST(ConnectSlow, SnapshotWithoutAccountsEndsAfterTwelveSeconds) {
  // A frame every second keeps the reads short, so the phase ends close to
  // its deadline.
  FakeDxTradeHttp fake;
  std::vector<FakeWsStep> steps;
  for (int i = 0; i < 16; ++i) {
    steps.push_back(FakeWsStep::wait(std::chrono::milliseconds(1000)));
    steps.push_back(FakeWsStep::text(quote_frame("AAPL", i)));
  }
  fake.ws().script({.steps = steps});
  auto start = Clock::now();
  auto h = ws::handshake(fake.base_url(), "");
  const double took = ms_since(start);
  ASSERT_TRUE(h) << h.error();
  EXPECT_GE(took, 12000);
  EXPECT_LT(took, 14500);
  EXPECT_EQ(h->state.current_account_id(), std::nullopt);
  EXPECT_GE(h->state.quotes.size(), 1u);
}

}  // namespace
}  // namespace quillterm::dxtrade
