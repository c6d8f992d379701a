// The whole back end as the terminal application drives it, at its real pace: connect, start
// the streams, the first position poll ten seconds later, disconnect.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ibkr/connect.hpp"
#include "ibkr_fixture.hpp"

using namespace ibkr_test;
namespace ibkr = quillterm::ibkr;
using quillterm::BrokerEvent;
using quillterm::RecvStatus;

TEST(IbkrPollingSlow, FirstPollTenSecondsAfterStartThenDisconnect) {
  fake::FakeTwsGateway gw;
  Snapshot snap;
  snap.serve(gw);
  wm::PositionSpec p;
  snap.positions = {p};
  StderrCapture tap;
  auto session = ibkr::connect(ibkr_config(gw.address()));
  ASSERT_TRUE(session) << session.error().to_string();
  ASSERT_EQ(session->state.positions.size(), 1u) << "the snapshot at connect";
  ASSERT_EQ(gw.received(61).size(), 1u);

  auto started = std::move(*session->streamer).start();
  ASSERT_TRUE(started) << started.error().to_string();
  auto t0 = Clock::now();
  started->thread.detach();

  // The P&L stream works at once; the positions wait for their first poll.
  gw.wait_session()->send(wm::pnl(std::stoi(gw.wait_for(92)->at(1)), "5", "", ""));
  std::optional<BrokerEvent::Positions> polled;
  bool metrics = false;
  while (!polled && Clock::now() - t0 < 15s) {
    auto got = started->events.recv_timeout(1s);
    if (got.status == RecvStatus::Closed) break;
    if (got.status != RecvStatus::Value) continue;
    if (auto* e = got.value->get_if<BrokerEvent::Positions>()) polled = *e;
    if (got.value->is<BrokerEvent::AccountMetrics>()) metrics = true;
  }
  auto waited = Clock::now() - t0;
  ASSERT_TRUE(polled);
  EXPECT_TRUE(metrics);
  EXPECT_GE(waited, 9s);
  EXPECT_LT(waited, 13s);
  EXPECT_EQ(polled->account_id, "DU1234567");
  EXPECT_EQ(polled->positions.size(), 1u);
  EXPECT_EQ(gw.received(61).size(), 2u);

  session->handle->disconnect();
  EXPECT_TRUE(tap.wait_line(kOrdersExit, 3s));
  EXPECT_TRUE(tap.wait_line(kPnlExit, 3s));
  EXPECT_TRUE(tap.wait_line(kPollingExit, 3s));
  EXPECT_EQ(started->events.recv_timeout(2s).status, RecvStatus::Closed);
}
