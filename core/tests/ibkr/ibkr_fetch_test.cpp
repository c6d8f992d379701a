// The snapshot fetches over a real socket against the fake gateway.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "ibkr/connect.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr_fixture.hpp"

using namespace ibkr_test;
namespace ibkr = quillterm::ibkr;
using quillterm::Position;
using quillterm::PositionKey;

// Of six rows, the flat one, the other account's and the lower-case account's are dropped, so
// account matching is case-sensitive; AAPL, MSFT and the NaN row remain, in the order they came.
TEST(IbkrFetchPositions, OnlyTheAccountsOpenRowsInArrivalOrder) {
  fake::FakeTwsGateway gw;
  Snapshot snap;
  snap.serve(gw);
  wm::PositionSpec aapl;  // DU1234567, 265598, 100 @ 150.1234
  wm::PositionSpec flat = aapl;
  flat.symbol = "FLAT";
  flat.conId = "11";
  flat.position = "0";
  wm::PositionSpec other = aapl;
  other.account = "DU999";
  wm::PositionSpec lower = aapl;
  lower.account = "du1234567";
  wm::PositionSpec msft = aapl;
  msft.symbol = "MSFT";
  msft.conId = "272093";
  msft.position = "-100";
  msft.avgCost = "50";
  wm::PositionSpec unknown = aapl;
  unknown.symbol = "NAN";
  unknown.conId = "-7";
  unknown.position = "";  // TWS's "unset": a NaN quantity, which is kept
  snap.positions = {aapl, flat, other, lower, msft, unknown};

  // connect_client connects with client id 42 and three-second connect, request and cancel
  // timeouts, and gives null if that fails.
  auto client = connect_client(gw);
  StderrCapture tap;
  auto got = ibkr::fetch_positions(*client, "DU1234567");
  tap.restore();
  // A fetch that succeeds writes nothing to standard error.
  EXPECT_EQ(tap.text(), "");
  ASSERT_EQ(got.size(), 3u);

  Position want;
  // The uid is the account, a hyphen and the conId; conId -7 therefore gives "DU1234567--7" below.
  want.uid = "DU1234567-265598";
  want.accountId = "DU1234567";
  want.positionKey = PositionKey{"265598", "AAPL"};
  want.quantity = 100;
  // The cost is quantity times average cost: 100 × 150.1234 = 15012.34.
  want.cost = 100 * 150.1234;
  want.costBasis = 150.1234;
  want.symbol = "AAPL";
  EXPECT_EQ(got[0], want);

  EXPECT_EQ(got[1].uid, "DU1234567-272093");
  EXPECT_EQ(got[1].quantity, -100.0);
  // |-100| × 50 = 5000, while the quantity keeps its sign.
  EXPECT_EQ(got[1].cost, 5000.0) << "absolute quantity times average cost";
  EXPECT_EQ(got[1].costBasis, 50.0);

  EXPECT_EQ(got[2].uid, "DU1234567--7");
  ASSERT_TRUE(got[2].quantity);
  EXPECT_TRUE(std::isnan(*got[2].quantity));

  // The request, then the cancel of the subscription it opened.
  EXPECT_TRUE(gw.wait_for(64));
  EXPECT_EQ(gw.received(61).size(), 1u);
}

TEST(IbkrFetchPositions, FailuresGiveWhatCameOrNothing) {
  {  // an error part-way: the rows before it
    fake::FakeTwsGateway gw;
    // The error comes after the first row; the fetch stops there, so the second row and the end
    // marker are not counted.
    gw.on(61, [](fake::FakeTwsSession& s, const Fields&) {
      s.send(wm::position({}));
      s.send(wm::error(-1, 321, "Error validating request"));
      s.send(wm::position({}));
      s.send(wm::position_end());
    });
    auto client = connect_client(gw);
    StderrCapture tap;
    auto got = ibkr::fetch_positions(*client, "DU1234567");
    tap.restore();
    EXPECT_EQ(got.size(), 1u);
    EXPECT_EQ(tap.text(), "") << "an error while reading is silent";
  }
  {  // the connection closing part-way
    fake::FakeTwsGateway gw;
    gw.on(61, [](fake::FakeTwsSession& s, const Fields&) {
      s.send(wm::position({}));
      s.close();
    });
    auto client = connect_client(gw);
    // The close ends the reply after one row, and that row is returned.
    EXPECT_EQ(ibkr::fetch_positions(*client, "DU1234567").size(), 1u);

    // Now the request cannot be sent at all: one line and an empty list.
    StderrCapture tap;
    // The client is now disconnected, so sending the request fails; this path logs one line and
    // returns an empty list.
    auto got = ibkr::fetch_positions(*client, "DU1234567");
    tap.restore();
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(tap.text(),
              "[ibkr] failed to fetch positions: cannot send reqPositions: connection closed by "
              "TWS\n");
  }
}

// AAPL's later row raises it from 100 to 120, and MSFT's later zero row removes it.
TEST(IbkrFetchPositions, OneRowPerPositionTheLatestWinning) {
  fake::FakeTwsGateway gw;
  Snapshot snap;
  snap.serve(gw);
  wm::PositionSpec aapl;
  wm::PositionSpec msft = aapl;
  msft.symbol = "MSFT";
  msft.conId = "272093";
  wm::PositionSpec aapl_later = aapl;
  aapl_later.position = "120";
  wm::PositionSpec msft_closed = msft;
  msft_closed.position = "0";
  snap.positions = {aapl, msft, aapl_later, msft_closed};

  auto client = connect_client(gw);
  auto got = ibkr::fetch_positions(*client, "DU1234567");
  ASSERT_EQ(got.size(), 1u) << "a position closed by its later row is gone";
  EXPECT_EQ(got[0].uid, "DU1234567-265598");
  EXPECT_EQ(got[0].quantity, 120.0);
}

// A poll and a refresh at once: TWS sends a position change after the first fetch's end and
// before it reads that fetch's cancel, so the change lands at the head of the second fetch's
// reply, before the full list.
TEST(IbkrFetchPositions, OverlappingFetchesWithALateUpdateGiveOneRowPerPosition) {
  fake::FakeTwsGateway gw;
  // Counts the requests so that only the first reply is followed by the late change of 150.
  std::atomic<int> requests{0};
  gw.on(61, [&](fake::FakeTwsSession& s, const Fields&) {
    wm::PositionSpec p;
    s.send(wm::position(p));
    s.send(wm::position_end());
    if (requests++ == 0) {
      // The fake reads nothing while it answers: give the second fetch time to take the
      // slot and send its request, then the late change.
      std::this_thread::sleep_for(300ms);
      p.position = "150";
      s.send(wm::position(p));
    }
  });
  auto client = connect_client(gw);
  std::vector<Position> first;
  // The first fetch runs on its own thread; the second starts once a positions request has reached
  // the gateway.
  std::thread poll([&] { first = ibkr::fetch_positions(*client, "DU1234567"); });
  ASSERT_TRUE(gw.wait_for(61, 0));
  // The second fetch's reply begins with the late 150 and then carries the full list at 100; the
  // list must replace the change, not add a row beside it.
  auto second = ibkr::fetch_positions_checked(*client, "DU1234567");
  poll.join();
  ASSERT_EQ(first.size(), 1u);
  ASSERT_TRUE(second) << second.error().to_string();
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ((*second)[0].uid, "DU1234567-265598");
  EXPECT_EQ((*second)[0].quantity, 100.0) << "the full list came after the late change";
}

// The positions reply is cut by error 321 after one row; the checked form turns that into an error
// even though one row had arrived.
TEST(IbkrFetchChecked, AFetchThatFailsIsAnErrorNotAnEmptyList) {
  fake::FakeTwsGateway gw;
  gw.on(61, [](fake::FakeTwsSession& s, const Fields&) {
    s.send(wm::position({}));
    s.send(wm::error(-1, 321, "Error validating request"));
  });
  // Closing on the open-orders request (16) ends the connection, which is why the next positions
  // request cannot be sent.
  gw.on(16, [](fake::FakeTwsSession& s, const Fields&) { s.close(); });
  auto client = connect_client(gw);
  auto positions = ibkr::fetch_positions_checked(*client, "DU1234567");
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error().to_string(),
            "config error: Failed to fetch positions: TWS error 321: Error validating request");
  auto orders = ibkr::fetch_open_orders_checked(*client);
  ASSERT_FALSE(orders);
  EXPECT_EQ(orders.error().to_string(),
            "config error: Failed to fetch open orders: connection closed by TWS");

  // The request cannot go out: the error, and the standard-error line as before.
  StderrCapture tap;
  // With the request unsendable, the checked form returns the error and still writes the same
  // standard-error line as the unchecked one.
  positions = ibkr::fetch_positions_checked(*client, "DU1234567");
  tap.restore();
  ASSERT_FALSE(positions);
  EXPECT_EQ(positions.error().to_string(),
            "config error: Failed to fetch positions: cannot send reqPositions: connection closed "
            "by TWS");
  EXPECT_EQ(tap.text(),
            "[ibkr] failed to fetch positions: cannot send reqPositions: connection closed by "
            "TWS\n");
}

// Status frames seen before an order attach to it, and the latest replaces earlier ones; a status
// after an order changes only a later entry for that order; the informational error 2104 adds
// nothing.
TEST(IbkrFetchOpenOrders, EachOrderTakesTheLatestStatusSeenBeforeIt) {
  fake::FakeTwsGateway gw;
  Snapshot snap;
  snap.serve(gw);
  // Builds a status frame with remaining fixed at 10.
  auto status = [](const char* id, const char* text, const char* filled, const char* avg) {
    wm::OrderStatusSpec s;
    s.orderId = id;
    s.status = text;
    s.filled = filled;
    s.remaining = "10";
    s.avgFillPrice = avg;
    return wm::order_status(s);
  };
  auto order = [](const char* id, const char* account, const char* state) {
    wm::OpenOrderSpec o;
    o.orderId = id;
    o.account = account;
    o.status = state;
    return wm::open_order(o);
  };
  snap.open_order_replies = {
      status("1", "PreSubmitted", "0", "0"),
      status("1", "Submitted", "2", "139.5"),  // replaces the first
      order("1", "DU1234567", "PreSubmitted"),
      order("2", "DU999", "Submitted"),    // another account: kept
      status("2", "Filled", "10", "140"),  // after its order: does not change it
      order("2", "DU999", "Submitted"),    // repeated: a second entry, now with the status
      wm::error(-1, 2104, "Market data farm connection is OK:usfarm"),
  };
  auto client = connect_client(gw);
  auto got = ibkr::fetch_open_orders(*client);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].orderId, "1");
  // Order 1's own state is PreSubmitted, but the later Submitted status wins: WORKING, 2 filled at
  // 139.5.
  EXPECT_EQ(got[0].status, "WORKING");
  EXPECT_EQ(got[0].filledQuantity, 2.0);
  EXPECT_EQ(got[0].averagePrice, 139.5);
  EXPECT_EQ(got[1].orderId, "2");
  EXPECT_EQ(got[1].account, "DU999");
  EXPECT_EQ(got[1].status, "WORKING") << "from its order state";
  // No status for order 2 had arrived before its first entry, so that entry has no fill quantity.
  EXPECT_EQ(got[1].filledQuantity, std::nullopt);
  EXPECT_EQ(got[2].orderId, "2");
  EXPECT_EQ(got[2].status, "FILLED");
  EXPECT_EQ(got[2].averagePrice, 140.0);
  // The open-orders request went out exactly once, as the two fields "16" and "1".
  EXPECT_EQ(gw.received(16), (std::vector<Fields>{{"16", "1"}}));

  gw.wait_session()->close();
  // Waits until the client sees the close, so the next fetch fails at sending rather than part-way
  // through.
  ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
  StderrCapture tap;
  EXPECT_TRUE(ibkr::fetch_open_orders(*client).empty());
  tap.restore();
  EXPECT_EQ(tap.text(),
            "[ibkr] failed to fetch open orders: cannot send reqAllOpenOrders: connection closed "
            "by TWS\n");
}

TEST(IbkrFetchOpenOrders, TheLimitCountsOrdersAndACutIsAlwaysSaid) {
  fake::FakeTwsGateway gw;
  gw.set_accounts("DU1234567,DU2222222");
  Snapshot snap;
  snap.serve(gw);
  auto five_orders = [&] {
    std::lock_guard lk(snap.mu);
    snap.open_order_replies.clear();
    for (int i = 1; i <= 5; ++i) {
      wm::OpenOrderSpec o;
      o.orderId = std::to_string(i);
      // Odd ids go to DU1234567 and even ids to DU2222222; each order is followed by its status
      // frame.
      o.account = i % 2 ? "DU1234567" : "DU2222222";
      wm::OrderStatusSpec st;
      st.orderId = o.orderId;
      snap.open_order_replies.push_back(wm::open_order(o));
      snap.open_order_replies.push_back(wm::order_status(st));
    }
  };
  five_orders();
  auto options = fast_options();
  options.max_open_orders = 3;  // ten messages in the reply, five of them orders
  auto client = connect_client(gw, options);
  ASSERT_TRUE(client);

  auto cut = client->all_open_orders();
  ASSERT_TRUE(cut);
  // The cut comes at the third order, and since the reply was not interrupted, interrupted stays
  // unset.
  EXPECT_EQ(cut->cut_at, 3u);
  EXPECT_EQ(cut->interrupted, std::nullopt);
  std::vector<int> kept;
  for (const auto& item : cut->items)
    if (auto* o = std::get_if<tws::OpenOrder>(&item)) kept.push_back(o->orderId);
  EXPECT_EQ(kept, (std::vector<int>{1, 2, 3})) << "the first ones";

  // The rest of that reply was read to its end: the next fetch gets a reply of its own.
  {
    std::lock_guard lk(snap.mu);
    // Keeps the first four frames, order and status for orders 1 and 2, so items counts both kinds
    // of frame.
    snap.open_order_replies.resize(4);  // orders 1 and 2
  }
  auto whole = client->all_open_orders();
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->cut_at, std::nullopt);
  EXPECT_EQ(whole->items.size(), 4u);

  // The refresh's fetch calls a cut an error rather than show the orders past it as gone; the
  // connect keeps the first ones and says so.
  five_orders();
  // The checked form treats the cut as an error, so a refresh does not show orders 4 and 5 as
  // gone.
  auto refreshed = ibkr::fetch_open_orders_checked(*client);
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(refreshed.error().to_string(), "config error: open orders: more than 3 orders");

  StderrCapture tap;
  auto cfg = ibkr_config(gw.address());
  // ibkr_config sets no account, so the first listed, DU1234567, is chosen; of orders 1 to 3 it
  // owns 1 and 3.
  auto session = ibkr::connect(cfg, options);
  tap.restore();
  ASSERT_TRUE(session) << session.error().to_string();
  EXPECT_EQ(session->notice, "Orders: first 3 shown");
  EXPECT_EQ(tap.count("[ibkr] open orders: TWS reported more than 3 orders; the first 3 are shown"),
            1u)
      << tap.text();
  std::vector<std::string> shown;
  for (const auto& o : session->state.orders) shown.push_back(*o.orderId);
  EXPECT_EQ(shown, (std::vector<std::string>{"1", "3"})) << "the chosen account's of the first 3";
  session->handle->disconnect();

  // Messages beyond what that many orders bring are a peer gone wrong, named by the request.
  {
    std::lock_guard lk(snap.mu);
    // 3 * 4 + 10'001 = 10,013 status frames and no order at all, so the reply is rejected as too
    // large rather than cut.
    snap.open_order_replies.assign(3 * 4 + 10'001, wm::order_status({}));
  }
  auto flooded = ibkr::fetch_open_orders_checked(*client);
  ASSERT_FALSE(flooded);
  EXPECT_EQ(flooded.error().to_string(),
            "config error: Failed to fetch open orders: the reply to reqAllOpenOrders is too "
            "large");
}

// The later AvailableFunds wins, the last UnrealizedPnL wins whatever its currency, DU999's row
// and the non-numeric Cushion are ignored, and SettledCash is read but maps to no field.
TEST(IbkrFetchAccountSummary, RequestAndFieldMapping) {
  fake::FakeTwsGateway gw;
  Snapshot snap;
  snap.serve(gw);
  snap.summary = {
      {"DU1234567", "AccountType", "INDIVIDUAL", ""},
      {"DU1234567", "NetLiquidation", "100523.45", "USD"},
      {"DU1234567", "TotalCashValue", "50000", "USD"},
      {"DU1234567", "SettledCash", "49000", "USD"},  // stored, not mapped
      {"DU1234567", "BuyingPower", "400000", "USD"},
      {"DU1234567", "EquityWithLoanValue", "100000", "USD"},
      {"DU1234567", "InitMarginReq", "2000", "USD"},
      {"DU1234567", "MaintMarginReq", "1500", "USD"},
      {"DU1234567", "AvailableFunds", "1", "USD"},
      {"DU1234567", "AvailableFunds", "98000", "USD"},  // the later value wins
      {"DU1234567", "UnrealizedPnL", "12.5", "USD"},
      {"DU1234567", "UnrealizedPnL", "11.5", "BASE"},  // whatever the currency
      {"DU1234567", "RealizedPnL", "-3", "USD"},
      {"DU999", "NetLiquidation", "1", "USD"},  // another account
      {"DU1234567", "Cushion", "n/a", ""},
  };
  auto client = connect_client(gw);
  auto got = ibkr::fetch_account_summary(*client, "DU1234567");
  ASSERT_TRUE(got);
  quillterm::AccountMetrics want;
  want.availableFunds = 98000;
  want.openPl = 11.5;
  want.equity = 100000;
  want.initialMargin = 2000;
  want.maintenanceMargin = 1500;
  want.netLiquidation = 100523.45;
  want.cashWithoutLoan = 50000;
  want.stockBuyingPower = 400000;
  want.dayClosedPl = -3;
  EXPECT_EQ(*got, want);

  auto request = gw.wait_for(62);
  ASSERT_TRUE(request);
  // Fields: message id 62, then one further field, the request id, the group "All" and the tag
  // list.
  ASSERT_EQ(request->size(), 5u);
  EXPECT_EQ((*request)[3], "All");
  EXPECT_EQ((*request)[4],
            "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
            "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,"
            "RegTMargin,SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,"
            "FullInitMarginReq,FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,"
            "LookAheadNextChange,LookAheadInitMarginReq,LookAheadMaintMarginReq,"
            "LookAheadAvailableFunds,LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,"
            "Leverage,$LEDGER:ALL");
  // The cancel (63, version 1) carries the same request id as the request.
  EXPECT_EQ(gw.wait_for(63), (Fields{"63", "1", (*request)[2]}));

  // Only numbers count: an account with nothing but words has no figures.
  {
    std::lock_guard lk(snap.mu);
    snap.summary = {{"DU1234567", "AccountType", "INDIVIDUAL", ""},
                    {"DU999", "NetLiquidation", "1", "USD"}};
  }
  // Rows with no number for the account give no record at all.
  EXPECT_EQ(ibkr::fetch_account_summary(*client, "DU1234567"), std::nullopt);
  // A figure that is not mapped still makes a (blank) record.
  {
    std::lock_guard lk(snap.mu);
    snap.summary = {{"DU1234567", "SettledCash", "5", "USD"}};
  }
  // One numeric but unmapped figure gives a record whose fields are all unset.
  EXPECT_EQ(ibkr::fetch_account_summary(*client, "DU1234567"), quillterm::AccountMetrics{});
}

TEST(IbkrFetchAccountSummary, FailuresAreSilent) {
  fake::FakeTwsGateway gw;
  // Answers with one figure and then error 322 on the same request id.
  gw.on(62, [](fake::FakeTwsSession& s, const Fields& f) {
    int id = field_int(f, 2);
    s.send(wm::account_summary(id, "DU1234567", "NetLiquidation", "7", "USD"));
    s.send(wm::error(id, 322, "Maximum number of account summary requests exceeded"));
  });
  auto client = connect_client(gw);
  StderrCapture tap;
  auto partial = ibkr::fetch_account_summary(*client, "DU1234567");
  // The figure that came before the error is kept.
  ASSERT_TRUE(partial) << "what came before the error is used";
  EXPECT_EQ(partial->netLiquidation, 7.0);

  gw.wait_session()->close();
  ASSERT_TRUE(eventually([&] { return !client->is_connected(); }));
  // On a closed connection the fetch returns nothing, and, like the error above, writes nothing to
  // standard error.
  EXPECT_EQ(ibkr::fetch_account_summary(*client, "DU1234567"), std::nullopt);
  tap.restore();
  EXPECT_EQ(tap.text(), "");
}
