// The three stream threads of IbkrStreamer against the fake gateway: the events they send and
// how each of them ends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/handle.hpp"
#include "ibkr/streamer.hpp"
#include "ibkr_fixture.hpp"
#include "tests/fakes/stall_proxy.hpp"

using namespace ibkr_test;
namespace ibkr = quillterm::ibkr;
using quillterm::BrokerEvent;
using quillterm::Receiver;
using quillterm::RecvStatus;

namespace {

// A connection as ibkr::connect leaves it, with the streamer started. `serve_more` replaces
// some of the gateway's answers before anything is asked; through `proxy`, when given, the
// link can be stalled.
struct Rig {
  explicit Rig(std::chrono::milliseconds poll_step, tws::Options options = fast_options(),
               const std::function<void(fake::FakeTwsGateway&)>& serve_more = nullptr,
               bool via_proxy = false) {
    snap.serve(gw);
    if (serve_more) serve_more(gw);
    if (via_proxy) {
      proxy.emplace(gw.port());
      auto c = tws::Client::connect(proxy->address(), 42, options);
      EXPECT_TRUE(c) << (c ? "" : c.error().message);
      if (c) client = *c;
    } else {
      client = connect_client(gw, options);
    }
    if (!client) return;
    auto updates = client->subscribe_order_updates();
    auto pnl = client->subscribe_pnl("DU1234567", "");
    EXPECT_TRUE(updates && pnl);
    if (!updates || !pnl) return;
    auto request = gw.wait_for(92);
    EXPECT_TRUE(request);
    if (!request) return;
    pnl_id = field_int(*request, 1);
    session = gw.wait_session();
    handle = std::make_shared<ibkr::IbkrHandle>(std::make_shared<std::atomic<bool>>(false), client,
                                                "DU1234567");
    ibkr::IbkrStreamer streamer(std::move(*updates), std::move(*pnl), handle, {}, poll_step);
    auto started = std::move(streamer).start();
    EXPECT_TRUE(started);
    if (!started) return;
    events = std::move(started->events);
    started->thread.detach();
    client.reset();  // the handle holds it, as after a connect
  }

  bool ok() const { return handle != nullptr; }

  // The next event of the kind wanted, passing over others.
  template <class V>
  std::optional<V> next(std::chrono::milliseconds timeout = 3s) {
    return next_event<V>(events, timeout);
  }

  bool all_exited(const StderrCapture& tap, std::chrono::milliseconds timeout = 5s) const {
    return tap.wait_line(kPollingExit, timeout) && tap.wait_line(kOrdersExit, timeout) &&
           tap.wait_line(kPnlExit, timeout);
  }

  fake::FakeTwsGateway gw;
  std::optional<quillterm::testing::StallProxy> proxy;
  Snapshot snap;
  std::shared_ptr<tws::Client> client;
  std::shared_ptr<fake::FakeTwsSession> session;
  std::shared_ptr<ibkr::IbkrHandle> handle;
  Receiver<BrokerEvent> events;
  int pnl_id = 0;
};

}  // namespace

TEST(IbkrStreams, PositionPollingSendsTheCurrentAccountsPositions) {
  StderrCapture tap;
  Rig rig(10ms);  // a poll every 100 ms
  ASSERT_TRUE(rig.ok());
  auto first = rig.next<BrokerEvent::Positions>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->account_id, "DU1234567");
  EXPECT_TRUE(first->positions.empty()) << "an account without positions still gets its list";

  {
    std::lock_guard lk(rig.snap.mu);
    wm::PositionSpec mine;
    wm::PositionSpec other;
    other.account = "DU999";
    other.symbol = "MSFT";
    rig.snap.positions = {mine, other};
  }
  ASSERT_TRUE(rig.handle->switch_account("DU999"));
  // The poll that may already be running can still be for the old account.
  std::optional<BrokerEvent::Positions> after;
  for (int i = 0; i < 3 && (!after || after->account_id != "DU999"); ++i) {
    after = rig.next<BrokerEvent::Positions>();
  }
  ASSERT_TRUE(after);
  EXPECT_EQ(after->account_id, "DU999");
  ASSERT_EQ(after->positions.size(), 1u);
  EXPECT_EQ(after->positions[0].symbol, "MSFT");

  rig.handle->disconnect();
  EXPECT_TRUE(rig.all_exited(tap));
}

TEST(IbkrStreams, OrderStreamKeepsTheLatestRecordAndStatusPerOrder) {
  StderrCapture tap;
  Rig rig(1s);  // no poll within this test
  ASSERT_TRUE(rig.ok());
  auto& s = *rig.session;

  s.send(order_status("5", "PreSubmitted"));  // no order known yet: nothing sent
  s.send({"11", "1", "an execution"});        // not an order or status: nothing
  s.send(open_order("5", "DU1234567", "Submitted"));
  auto e1 = rig.next<BrokerEvent::Orders>();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->account_id, "DU1234567");
  ASSERT_EQ(e1->orders.size(), 1u);
  EXPECT_EQ(e1->orders[0].orderId, "5");
  EXPECT_EQ(e1->orders[0].status, "PENDING") << "the stored status, not the order state";

  s.send(order_status("5", "Filled", "10"));  // replaces the stored one
  auto e2 = rig.next<BrokerEvent::Orders>();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->orders[0].status, "FILLED");
  EXPECT_EQ(e2->orders[0].filledQuantity, 10.0);

  s.send(open_order("5", "DU1234567", "Submitted"));  // the newer status goes with it
  auto e3 = rig.next<BrokerEvent::Orders>();
  ASSERT_TRUE(e3);
  EXPECT_EQ(e3->orders[0].status, "FILLED");

  // Another account's order is sent under its own account, whichever is current.
  s.send(open_order("6", "DU777", "PreSubmitted"));
  auto e4 = rig.next<BrokerEvent::Orders>();
  ASSERT_TRUE(e4);
  EXPECT_EQ(e4->account_id, "DU777");
  EXPECT_EQ(e4->orders[0].account, "DU777");
  EXPECT_EQ(e4->orders[0].status, "PENDING") << "from the order state: no status stored";
  EXPECT_EQ(e4->orders[0].filledQuantity, std::nullopt);

  // An error on the subscription does not end the thread.
  auto broken = open_order("7", "DU1234567", "Submitted");
  broken.resize(40);
  s.send(broken);
  s.send(open_order("8", "DU1234567", "Submitted"));
  auto e5 = rig.next<BrokerEvent::Orders>();
  ASSERT_TRUE(e5);
  EXPECT_EQ(e5->orders[0].orderId, "8");

  // A burst is taken back to back, not one update per idle pause.
  constexpr int kBurst = 100;
  std::string burst;
  for (int i = 0; i < kBurst; ++i) burst += fake::tws_frame(order_status("5", "Filled"));
  auto t0 = Clock::now();
  s.send_raw(burst);
  int got = 0;
  while (got < kBurst && rig.next<BrokerEvent::Orders>()) ++got;
  EXPECT_EQ(got, kBurst);
  EXPECT_LT(Clock::now() - t0, 5s) << "pausing after each update would take 10 s";

  rig.handle->disconnect();
  EXPECT_TRUE(rig.all_exited(tap));
}

// TWS's errors and warnings about one order are passed on as they are, with the order's id;
// those about the whole connection or about one of our own requests are not the trader's.
TEST(IbkrStreams, TwsMessagesAboutAnOrderAreToldWithItsId) {
  StderrCapture tap;
  Rig rig(1s);
  ASSERT_TRUE(rig.ok());
  auto& s = *rig.session;
  const std::string warning =
      "Order Message: BUY 10 AAPL NASDAQ.NMS Warning: your order will not be placed at the "
      "exchange until 2026-12-16 09:30:00 US/Eastern";
  s.send(wm::error(-1, 2104, "Market data farm connection is OK:usfarm"));
  s.send(wm::error(-1, 1100, "Connectivity between IB and Trader Workstation has been lost."));
  s.send(wm::error(tws::kFirstRequestId + 3, 322, "Error processing request"));
  s.send(wm::error(1001, 399, warning));
  s.send(wm::error(1002, 201, "Order rejected - reason:Insufficient buying power"));

  std::vector<BrokerEvent::OrderMessage> said;
  for (int i = 0; i < 2; ++i) {
    auto m = rig.next<BrokerEvent::OrderMessage>();
    ASSERT_TRUE(m);
    said.push_back(*m);
  }
  EXPECT_EQ(said[0].order_id, "1001") << "nothing for the notices before it";
  EXPECT_EQ(said[0].text, warning);
  EXPECT_EQ(said[1].order_id, "1002");
  EXPECT_EQ(said[1].text, "Order rejected - reason:Insufficient buying power");
  EXPECT_EQ(tap.count("[ibkr] Order 1001: TWS error 399: " + warning), 1u);
  EXPECT_EQ(tap.count("[ibkr] Order 1002: TWS error 201: Order rejected - reason:Insufficient "
                      "buying power"),
            1u);
  EXPECT_EQ(tap.text().find("2104"), std::string::npos);
  EXPECT_EQ(tap.text().find("322"), std::string::npos);

  // The order's status still comes as before beside its messages.
  s.send(open_order("1001", "DU1234567", "PreSubmitted"));
  auto orders = rig.next<BrokerEvent::Orders>();
  ASSERT_TRUE(orders);
  EXPECT_EQ(orders->orders[0].orderId, "1001");

  rig.handle->disconnect();
  EXPECT_TRUE(rig.all_exited(tap));
}

TEST(IbkrStreams, PnlUpdatesCombineWithAFreshAccountSummary) {
  StderrCapture tap;
  Rig rig(1s);
  ASSERT_TRUE(rig.ok());
  {
    std::lock_guard lk(rig.snap.mu);
    rig.snap.summary = {{"DU1234567", "NetLiquidation", "1000", "USD"},
                        {"DU1234567", "AvailableFunds", "900", "USD"},
                        {"DU1234567", "EquityWithLoanValue", "950", "USD"},
                        {"DU1234567", "InitMarginReq", "10", "USD"},
                        {"DU1234567", "MaintMarginReq", "8", "USD"},
                        {"DU1234567", "TotalCashValue", "700", "USD"},
                        {"DU1234567", "BuyingPower", "4000", "USD"},
                        {"DU1234567", "UnrealizedPnL", "-99", "USD"},  // not used here
                        {"DU1234567", "RealizedPnL", "-98", "USD"}};
  }
  auto& s = *rig.session;
  s.send(wm::pnl(rig.pnl_id, "12.5", "-3.25", "4"));
  auto e1 = rig.next<BrokerEvent::AccountMetrics>();
  ASSERT_TRUE(e1);
  EXPECT_EQ(e1->account_id, "DU1234567");
  quillterm::AccountMetrics want;
  want.availableFunds = 900;
  want.openPl = -3.25;
  want.equity = 950;
  want.initialMargin = 10;
  want.maintenanceMargin = 8;
  want.netLiquidation = 1000;
  want.cashWithoutLoan = 700;
  want.stockBuyingPower = 4000;
  want.dayClosedPl = 4;
  want.dayNetPl = 12.5;
  EXPECT_EQ(e1->metrics, want);
  EXPECT_EQ(rig.gw.received(62).size(), 1u) << "one summary per update";

  // Without a summary (the last one's figures stay) and without the optional figures.
  {
    std::lock_guard lk(rig.snap.mu);
    rig.snap.summary.clear();
  }
  s.send(wm::pnl(rig.pnl_id, "-1.5", "", ""));
  auto e2 = rig.next<BrokerEvent::AccountMetrics>();
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->account_id, "DU1234567");
  quillterm::AccountMetrics bare = want;
  bare.openPl.reset();
  bare.dayClosedPl = 0.0;
  bare.dayNetPl = -1.5;
  EXPECT_EQ(e2->metrics, bare);
  EXPECT_TRUE(rig.gw.wait_for(62, 1));

  rig.handle->disconnect();
  EXPECT_TRUE(rig.all_exited(tap));
}

TEST(IbkrStreams, AnAccountSwitchIsToldAndTheNewAccountsDataFollowAtOnce) {
  StderrCapture tap;
  Rig rig(1s);  // the next regular poll would come only after ten seconds
  ASSERT_TRUE(rig.ok());
  {
    std::lock_guard lk(rig.snap.mu);
    wm::PositionSpec theirs;
    theirs.account = "DU999";
    theirs.symbol = "MSFT";
    rig.snap.positions = {wm::PositionSpec{}, theirs};
    rig.snap.summary = {{"DU999", "NetLiquidation", "5000", "USD"},
                        {"DU1234567", "NetLiquidation", "1000", "USD"}};
  }
  auto t0 = Clock::now();
  ASSERT_TRUE(rig.handle->switch_account("DU999"));

  // In this order: the switch, then the new account's positions and figures.
  std::vector<BrokerEvent> got;
  auto deadline = t0 + 1s;
  auto have = [&](auto kind) {
    for (auto& e : got)
      if (e.get_if<decltype(kind)>()) return true;
    return false;
  };
  while (Clock::now() < deadline &&
         !(have(BrokerEvent::Positions{}) && have(BrokerEvent::AccountMetrics{}))) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto next = rig.events.recv_timeout(left);
    if (next.status != RecvStatus::Value) break;
    got.push_back(std::move(*next.value));
  }
  ASSERT_GE(got.size(), 3u) << "within a second of the switch";
  auto* switched = got[0].get_if<BrokerEvent::AccountSwitched>();
  ASSERT_TRUE(switched);
  EXPECT_EQ(switched->account_id, "DU999");
  for (auto& e : got) {
    if (auto* p = e.get_if<BrokerEvent::Positions>()) {
      EXPECT_EQ(p->account_id, "DU999");
      ASSERT_EQ(p->positions.size(), 1u);
      EXPECT_EQ(p->positions[0].symbol, "MSFT");
    }
    if (auto* m = e.get_if<BrokerEvent::AccountMetrics>()) {
      EXPECT_EQ(m->account_id, "DU999");
      EXPECT_EQ(m->metrics.netLiquidation, 5000.0);
    }
  }

  // The P&L subscription moves: cancelPnL for the old one, then reqPnL for the new account.
  auto cancel = rig.gw.wait_for(93, 0, 1s);
  auto moved = rig.gw.wait_for(92, 1, 1s);
  ASSERT_TRUE(cancel && moved);
  EXPECT_LT(Clock::now() - t0, 1500ms);
  EXPECT_EQ(field_int(*cancel, 1), rig.pnl_id);
  EXPECT_EQ(moved->at(2), "DU999");
  std::size_t cancel_at = 0, moved_at = 0;
  auto all = rig.gw.received();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i].at(0) == "93") cancel_at = i;
    if (all[i].at(0) == "92") moved_at = i;
  }
  EXPECT_LT(cancel_at, moved_at);
  rig.session->send(wm::pnl(field_int(*moved, 1), "7", "1", "2"));
  auto figures = rig.next<BrokerEvent::AccountMetrics>();
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->account_id, "DU999");
  EXPECT_EQ(figures->metrics.dayNetPl, 7.0);

  rig.handle->disconnect();
  EXPECT_TRUE(rig.all_exited(tap));
}

TEST(IbkrStreams, DisconnectEndsEveryThreadPromptly) {
  StderrCapture tap;
  Rig rig(1s);  // the real step: the polling thread looks at the flag once a second
  ASSERT_TRUE(rig.ok());
  std::this_thread::sleep_for(50ms);  // all three running
  auto t0 = Clock::now();
  rig.handle->disconnect();
  EXPECT_TRUE(tap.wait_line(kOrdersExit, 2s));
  EXPECT_TRUE(tap.wait_line(kPnlExit, 2s)) << "the released client closed the connection";
  EXPECT_TRUE(tap.wait_line(kPollingExit, 3s));
  EXPECT_LT(Clock::now() - t0, 3s);
  // Every sender is gone once the threads are.
  auto end = rig.events.recv_timeout(2s);
  EXPECT_EQ(end.status, RecvStatus::Closed);
  EXPECT_TRUE(eventually([&] { return rig.session->ended(); }));
  for (const auto& line : {kPollingExit, kOrdersExit, kPnlExit}) {
    EXPECT_EQ(tap.count(line), 1u) << line;
  }
}

// The requests the threads wait on when the link ends: the poll's reqPositions and the P&L
// thread's account summary, neither ever answered. Ended by a disconnect or by the loss the
// keep-alive declares, every wait ends at once with the connection, each thread ends, and the
// old session hears nothing more, neither a cancel nor a keep-alive's reqCurrentTime.
TEST(IbkrStreams, TheLinksEndEndsTheRequestsTheThreadsWaitOn) {
  enum class End { Disconnect, Loss };
  for (End end : {End::Disconnect, End::Loss}) {
    SCOPED_TRACE(end == End::Disconnect ? "disconnect" : "loss");
    StderrCapture tap;
    auto options = fast_options();
    options.request_timeout = 20s;  // far beyond the waits this allows
    options.keepalive_quiet = 300ms;
    options.keepalive_answer = 300ms;
    Rig rig(
        10ms, options,
        [](fake::FakeTwsGateway& gw) {
          gw.on(61, [](fake::FakeTwsSession&, const Fields&) {});
          gw.on(62, [](fake::FakeTwsSession&, const Fields&) {});
        },
        /*via_proxy=*/true);
    ASSERT_TRUE(rig.ok());
    ASSERT_TRUE(rig.gw.wait_for(61)) << "the poll waits";
    rig.session->send(wm::pnl(rig.pnl_id, "1", "2", "3"));
    ASSERT_TRUE(rig.gw.wait_for(62)) << "the P&L thread waits";
    EXPECT_EQ(tap.count(kPollingExit) + tap.count(kPnlExit), 0u);

    const auto heard = rig.gw.received().size();
    const auto t0 = Clock::now();
    if (end == End::Disconnect)
      rig.handle->disconnect();
    else
      rig.proxy->stall();
    EXPECT_TRUE(rig.all_exited(tap, 3s));
    const auto allowed = end == End::Disconnect ? 1s : 600ms + 1s;
    EXPECT_LT(Clock::now() - t0, allowed);
    if (end == End::Loss) {
      EXPECT_EQ(rig.handle->connection_lost_reason(), "TWS stopped answering");
      rig.proxy->resume();  // what was held back, were anything held, now reaches the gateway
    }
    EXPECT_TRUE(eventually([&] { return rig.session->ended(); }, allowed)) << "socket closed";
    // The channel closes with the threads, and the P&L update cut short sent no figures.
    while (true) {
      auto got = rig.events.recv_timeout(2s);
      ASSERT_NE(got.status, RecvStatus::Empty);
      if (got.status == RecvStatus::Closed) break;
      EXPECT_FALSE(got.value->is<BrokerEvent::AccountMetrics>());
    }
    auto after = rig.gw.received();
    after.erase(after.begin(), after.begin() + static_cast<std::ptrdiff_t>(heard));
    // A loss is found by the one probe that got no answer; after that, and after a disconnect,
    // nothing goes out.
    const std::vector<Fields> expected =
        end == End::Loss ? std::vector<Fields>{{"49", "1"}} : std::vector<Fields>{};
    EXPECT_EQ(after, expected) << "nothing more sent on the old session";
  }
}

TEST(IbkrStreams, AfterDisconnectAPnlUpdateSendsNothing) {
  StderrCapture tap;
  Rig rig(1s);
  ASSERT_TRUE(rig.ok());
  // Someone still holds the client; the connection closes all the same.
  auto held = rig.handle->client();
  ASSERT_TRUE(held);
  rig.handle->disconnect();
  rig.session->send(wm::pnl(rig.pnl_id, "1", "2", "3"));
  EXPECT_TRUE(tap.wait_line(kPnlExit));
  EXPECT_TRUE(tap.wait_line(kOrdersExit));
  EXPECT_TRUE(tap.wait_line(kPollingExit));
  EXPECT_FALSE(rig.next<BrokerEvent::AccountMetrics>(200ms));
  EXPECT_TRUE(rig.gw.received(62).empty()) << "no summary asked for";
  held->reset();
  EXPECT_TRUE(eventually([&] { return rig.session->ended(); }));
}

TEST(IbkrStreams, ThreadsEndWhenTheReceiverIsGone) {
  StderrCapture tap;
  Rig rig(10ms);
  ASSERT_TRUE(rig.ok());
  ASSERT_TRUE(rig.next<BrokerEvent::Positions>());
  { auto gone = std::move(rig.events); }

  // Polling finds out at its next poll, the other two at their next event; polling ends
  // last, once it has joined them.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(tap.count(kOrdersExit), 0u);
  EXPECT_EQ(tap.count(kPnlExit), 0u);
  EXPECT_EQ(tap.count(kPollingExit), 0u);
  rig.session->send(open_order("5", "DU1234567", "Submitted"));
  rig.session->send(wm::pnl(rig.pnl_id, "1", "2", "3"));
  EXPECT_TRUE(tap.wait_line(kOrdersExit, 2s));
  EXPECT_TRUE(tap.wait_line(kPnlExit, 2s));
  EXPECT_TRUE(tap.wait_line(kPollingExit, 2s));
  // Released while the connection lasts, the P&L subscription is cancelled at TWS.
  auto cancel = rig.gw.wait_for(93);
  ASSERT_TRUE(cancel);
  EXPECT_EQ(field_int(*cancel, 1), rig.pnl_id);
  EXPECT_TRUE((*rig.handle->client())->is_connected()) << "the connection itself stays";
}

TEST(IbkrStreams, ThreadsEndWhenTheConnectionDrops) {
  StderrCapture tap;
  Rig rig(1s);
  ASSERT_TRUE(rig.ok());
  EXPECT_EQ(rig.handle->connection_lost_reason(), std::nullopt) << "while it is up";
  auto t0 = Clock::now();
  rig.session->close();
  EXPECT_TRUE(rig.all_exited(tap, 3s));
  EXPECT_LT(Clock::now() - t0, 1s) << "the polling thread need not wait for its next poll";
  EXPECT_EQ(rig.handle->connection_lost_reason(), "connection closed by TWS");
  // With every thread gone the channel closes (after any event sent before the drop).
  auto got = rig.events.recv_timeout(2s);
  for (int i = 0; i < 10 && got.status == RecvStatus::Value; ++i) {
    got = rig.events.recv_timeout(2s);
  }
  EXPECT_EQ(got.status, RecvStatus::Closed);
  for (const auto& line : {kPollingExit, kOrdersExit, kPnlExit}) {
    EXPECT_EQ(tap.count(line), 1u) << line;
  }
}
