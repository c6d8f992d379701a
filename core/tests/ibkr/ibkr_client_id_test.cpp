// Client ids across the connects of one process. Its own program, so that its connects are the
// first of the process.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ibkr/connect.hpp"
#include "ibkr_fixture.hpp"

using namespace ibkr_test;
namespace ibkr = quillterm::ibkr;

TEST(IbkrClientId, EveryConnectUsesUpTheNextId) {
  // The offset counts the connects made so far in the process. It must start at 0 for the ids
  // expected below to hold.
  ASSERT_EQ(ibkr::CLIENT_ID_OFFSET.load(), 0) << "this program must connect nowhere else first";
  fake::FakeTwsGateway gw;
  Snapshot snap;
  snap.serve(gw);
  auto cfg = ibkr_config(gw.address());
  // This config points at a port nothing listens on, so its connect fails.
  auto unreachable = ibkr_config("127.0.0.1:" + std::to_string(closed_port()));

  StderrCapture tap;
  ASSERT_TRUE(ibkr::connect(cfg));           // 2001
  // A failed connect still moves the offset on, so the next success gets 2003 and not 2002.
  auto failed = ibkr::connect(unreachable);  // 2002, used up all the same
  ASSERT_FALSE(failed);
  ASSERT_TRUE(ibkr::connect(cfg));  // 2003
  // With a base of 7, the offset of 3 already used is added, giving 10, then 11 and 12.
  cfg.broker.client_id = 7;
  unreachable.broker.client_id = 7;
  ASSERT_TRUE(ibkr::connect(cfg));           // 7 + 3
  ASSERT_FALSE(ibkr::connect(unreachable));  // 7 + 4
  ASSERT_TRUE(ibkr::connect(cfg));           // 7 + 5
  tap.restore();

  EXPECT_NE(failed.error().to_string().find("(client_id=2002)"), std::string::npos)
      << failed.error().to_string();
  std::vector<int> seen;
  // Only connects that reach the gateway send request 71, and its field 2 holds the client id, so
  // 2002 and 11 are missing.
  for (const auto& f : gw.received(71)) seen.push_back(field_int(f, 2));
  EXPECT_EQ(seen, (std::vector<int>{2001, 2003, 10, 12}));
  // Every attempt, failed or not, logs its target address and id exactly once.
  for (int id : {2001, 2002, 2003, 10, 11, 12}) {
    EXPECT_EQ(
        tap.count(fmt::format(
            "[ibkr] connecting to {} with client_id={}",
            id == 2002 || id == 11 ? unreachable.broker.gateway_address.value() : gw.address(),
            id)),
        1u)
        << id;
  }
  // Six connects use up six ids.
  EXPECT_EQ(ibkr::CLIENT_ID_OFFSET.load(), 6);
}
