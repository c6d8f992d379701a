// A connection with two paper accounts and orders in each, from ibkr::connect through the
// stream threads into the application state: every order and every figure belongs to its own
// account, whichever account the trader is on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ibkr/connect.hpp"
#include "ibkr/handle.hpp"
#include "ibkr_fixture.hpp"
#include "state.hpp"

using namespace ibkr_test;
namespace ibkr = quillterm::ibkr;
using quillterm::AppState;
using quillterm::BrokerEvent;
using quillterm::Receiver;
using quillterm::RecvStatus;

namespace {

const std::string kA = "DU1234567";
const std::string kB = "DU2222222";

std::vector<std::string> ids(const std::vector<quillterm::Order>& orders) {
  std::vector<std::string> out;
  for (const auto& o : orders) out.push_back(o.orderId.value_or("?"));
  return out;
}

// The fake gateway with the two accounts, ibkr::connect on the first and its stream started.
// Events are folded into the connect's state as the terminal does, and kept for the checks.
struct TwoAccounts {
  TwoAccounts() {
    gw.set_accounts(kA + "," + kB);
    snap.serve(gw);
    // reqPnL of a refused account gets TWS's 321.
    gw.on(92, [this](fake::FakeTwsSession& s, const Fields& f) {
      std::lock_guard lk(mu);
      if (refused.contains(f.at(2))) {
        s.send(wm::error(field_int(f, 1), 321,
                         "Error validating request.-'bW' : cause - PnL not available"));
      }
    });
  }

  // Connects on account A and starts the stream.
  void start() {
    auto cfg = ibkr_config(gw.address());
    cfg.account.id = kA;
    auto r = ibkr::connect(cfg, fast_options());
    ASSERT_TRUE(r) << r.error().to_string();
    session = gw.wait_session();
    state = std::move(r->state);
    handle = std::dynamic_pointer_cast<const ibkr::IbkrHandle>(r->handle);
    ASSERT_TRUE(handle);
    auto started = std::move(*r->streamer).start();
    ASSERT_TRUE(started);
    events = std::move(started->events);
    started->thread.detach();
  }

  // Takes the connection down and waits for its threads (their exit lines included): once every
  // thread has let go of its sender, the channel reports closed.
  ~TwoAccounts() {
    if (!handle) return;
    handle->disconnect();
    auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline && events.recv_timeout(100ms).status != RecvStatus::Closed) {
    }
  }

  // The next event (applied to the state) for which `want` holds, passing over others, which
  // are applied too.
  template <class V>
  std::optional<V> next(const std::function<bool(const V&)>& want = nullptr,
                        std::chrono::milliseconds timeout = 3s) {
    return next_event<V>(events, timeout, want, [this](BrokerEvent&& e) {
      seen.push_back(e);
      state.apply(std::move(e));
    });
  }

  std::optional<BrokerEvent::Orders> next_orders_of(const std::string& account) {
    return next<BrokerEvent::Orders>(
        [&](const BrokerEvent::Orders& e) { return e.account_id == account; });
  }

  std::optional<BrokerEvent::AccountMetrics> next_figures_of(const std::string& account) {
    return next<BrokerEvent::AccountMetrics>(
        [&](const BrokerEvent::AccountMetrics& e) { return e.account_id == account; });
  }

  // Switches and waits for the switch to reach the state.
  void switch_to(const std::string& account) {
    ASSERT_TRUE(handle->switch_account(account));
    ASSERT_TRUE(next<BrokerEvent::AccountSwitched>());
    ASSERT_EQ(state.current_account_id(), account);
  }

  // Applies whatever comes within `d`.
  void drain(std::chrono::milliseconds d) { (void)next<BrokerEvent::Idle>(nullptr, d); }

  void refuse(std::set<std::string> accounts) {
    std::lock_guard lk(mu);
    refused = std::move(accounts);
  }

  // The nth reqPnL: its account and request id.
  std::pair<std::string, int> pnl_request(std::size_t nth) {
    auto f = gw.wait_for(92, nth);
    EXPECT_TRUE(f) << "reqPnL #" << nth;
    if (!f) return {"", -1};
    return {f->at(2), field_int(*f, 1)};
  }

  fake::FakeTwsGateway gw;
  Snapshot snap;
  std::mutex mu;
  std::set<std::string> refused;  // guarded by mu
  std::shared_ptr<fake::FakeTwsSession> session;
  AppState state;
  std::shared_ptr<const ibkr::IbkrHandle> handle;
  Receiver<BrokerEvent> events;
  std::vector<BrokerEvent> seen;
};

}  // namespace

TEST(IbkrTwoAccounts, EveryOrderGoesOutUnderItsOwnAccount) {
  StderrCapture tap;
  TwoAccounts t;
  t.start();
  ASSERT_TRUE(t.handle);
  // An order sent under A whose answer comes only after the switch to B.
  t.switch_to(kB);
  t.session->send(open_order("9", kA, "PreSubmitted"));
  t.session->send(order_status("9", "Submitted"));
  t.session->send(order_status("9", "Filled", "3"));
  t.session->send(open_order("10", kB, "Submitted", "MSFT"));

  std::vector<BrokerEvent::Orders> got;
  while (got.size() < 4) {
    auto e =
        t.next<BrokerEvent::Orders>([](const BrokerEvent::Orders& e) { return !e.orders.empty(); });
    ASSERT_TRUE(e) << "after " << got.size() << " order events";
    got.push_back(std::move(*e));
  }
  const std::string want_accounts[] = {kA, kA, kA, kB};
  const char* want_status[] = {"PENDING", "WORKING", "FILLED", "WORKING"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].account_id, want_accounts[i]) << i;
    ASSERT_EQ(got[i].orders.size(), 1u);
    EXPECT_EQ(got[i].orders[0].account, want_accounts[i]) << i;
    EXPECT_EQ(got[i].orders[0].status, want_status[i]) << i;
  }
  EXPECT_EQ(ids(t.state.orders), (std::vector<std::string>{"10"}))
      << "the account left behind keeps its order";
}

TEST(IbkrTwoAccounts, TheConnectSnapshotKeepsTheChosenAccountsOrders) {
  TwoAccounts t;
  t.snap.open_order_replies = {open_order("7", kA, "Submitted"), order_status("7", "Submitted"),
                               open_order("8", kB, "Submitted"), open_order("11", kA, "Filled")};
  StderrCapture tap;
  auto cfg = ibkr_config(t.gw.address());
  auto r = ibkr::connect(cfg, fast_options());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->state.current_account_id(), kA);
  EXPECT_EQ(ids(r->state.orders), (std::vector<std::string>{"7", "11"}));
  for (const auto& o : r->state.orders) EXPECT_EQ(o.account, kA);
  EXPECT_EQ(r->notice, std::nullopt) << "nothing was cut";
  r->handle->disconnect();
}

TEST(IbkrTwoAccounts, ASwitchShowsTheNewAccountsKnownOrdersAtOnce) {
  StderrCapture tap;
  TwoAccounts t;
  t.snap.open_order_replies = {open_order("7", kA, "Submitted"), order_status("7", "Submitted"),
                               open_order("8", kB, "PreSubmitted")};
  t.start();
  ASSERT_TRUE(t.handle);
  ASSERT_EQ(ids(t.state.orders), (std::vector<std::string>{"7"}));

  // A -> B: B's order from the snapshot, straight after the switch.
  ASSERT_TRUE(t.handle->switch_account(kB));
  ASSERT_TRUE(t.next<BrokerEvent::AccountSwitched>());
  auto to_b = t.next<BrokerEvent::Orders>();
  ASSERT_TRUE(to_b) << "the first order event after the switch";
  EXPECT_EQ(to_b->account_id, kB);
  EXPECT_EQ(ids(to_b->orders), (std::vector<std::string>{"8"}));
  EXPECT_EQ(ids(t.state.orders), (std::vector<std::string>{"8"}));

  // Meanwhile A's order fills and A gets a new one: the table follows them.
  t.session->send(order_status("7", "Filled", "10"));
  t.session->send(open_order("12", kA, "Submitted"));
  ASSERT_TRUE(t.next_orders_of(kA));
  ASSERT_TRUE(t.next_orders_of(kA));

  // B -> A: A's orders as they stand now, without a refresh.
  auto t0 = Clock::now();
  ASSERT_TRUE(t.handle->switch_account(kA));
  ASSERT_TRUE(t.next<BrokerEvent::AccountSwitched>());
  auto to_a = t.next<BrokerEvent::Orders>();
  ASSERT_TRUE(to_a);
  EXPECT_LT(Clock::now() - t0, 500ms);
  EXPECT_EQ(to_a->account_id, kA);
  ASSERT_EQ(ids(to_a->orders), (std::vector<std::string>{"7", "12"}));
  EXPECT_EQ(to_a->orders[0].status, "FILLED");
  EXPECT_EQ(to_a->orders[1].status, "WORKING");
  EXPECT_EQ(ids(t.state.orders), (std::vector<std::string>{"7", "12"}));
}

TEST(IbkrTwoAccounts, ARefusedPnlIsThatAccountsAloneAndTheThreadGoesOn) {
  StderrCapture tap;
  TwoAccounts t;
  t.refuse({kB});
  t.snap.summary = {{kA, "NetLiquidation", "1000", "USD"}, {kB, "NetLiquidation", "2000", "USD"}};
  t.start();
  ASSERT_TRUE(t.handle);
  auto [first, a_id] = t.pnl_request(0);
  EXPECT_EQ(first, kA);
  t.session->send(wm::pnl(a_id, "5", "-2.5", "1.5"));
  auto a = t.next_figures_of(kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->metrics.openPl, -2.5);

  // B's request is refused: said on standard error, and B alone has no P&L.
  t.switch_to(kB);
  EXPECT_EQ(t.pnl_request(1).first, kB);
  EXPECT_TRUE(tap.wait_line(
      "[ibkr] P&L stream for " + kB +
      " ended: TWS error 321: Error validating request.-'bW' : cause - PnL not available"));
  t.drain(300ms);
  EXPECT_EQ(tap.count(kPnlExit), 0u) << "the thread goes on";
  ASSERT_TRUE(t.state.metrics);
  EXPECT_EQ(t.state.metrics->netLiquidation, 2000.0);
  EXPECT_EQ(t.state.metrics->openPl, std::nullopt);
  EXPECT_EQ(t.state.metrics->dayClosedPl, std::nullopt);
  EXPECT_EQ(t.state.metrics_by_account.at(kA).openPl, -2.5) << "A keeps its own";

  // Back on A: A is subscribed again and its updates come.
  t.switch_to(kA);
  auto [again, a_id2] = t.pnl_request(2);
  EXPECT_EQ(again, kA);
  t.session->send(wm::pnl(a_id2, "6", "-1", "2"));
  auto a2 = t.next<BrokerEvent::AccountMetrics>([](const BrokerEvent::AccountMetrics& e) {
    return e.account_id == kA && e.metrics.dayNetPl == 6.0;
  });
  ASSERT_TRUE(a2);
  EXPECT_EQ(a2->metrics.openPl, -1.0);
  ASSERT_TRUE(t.state.metrics);
  EXPECT_EQ(t.state.metrics->openPl, -1.0);

  // Switching to B again asks for B's P&L again.
  t.refuse({});
  t.switch_to(kB);
  auto [retry, b_id] = t.pnl_request(3);
  EXPECT_EQ(retry, kB);
  t.session->send(wm::pnl(b_id, "9", "4", ""));
  auto b = t.next<BrokerEvent::AccountMetrics>([](const BrokerEvent::AccountMetrics& e) {
    return e.account_id == kB && e.metrics.dayNetPl == 9.0;
  });
  ASSERT_TRUE(b);
  EXPECT_EQ(b->metrics.openPl, 4.0);
  EXPECT_EQ(b->metrics.netLiquidation, 2000.0);
  EXPECT_EQ(tap.count(kPnlExit), 0u);
}

TEST(IbkrTwoAccounts, SummaryAndPnlFiguresNeverBlankEachOther) {
  StderrCapture tap;
  TwoAccounts t;
  t.snap.summary = {{kA, "NetLiquidation", "1000", "USD"},
                    {kA, "UnrealizedPnL", "-99", "USD"},  // P&L figures come from P&L only
                    {kB, "NetLiquidation", "2000", "USD"}};
  t.start();
  ASSERT_TRUE(t.handle);
  ASSERT_TRUE(t.state.metrics);
  EXPECT_EQ(t.state.metrics->netLiquidation, 1000.0);
  EXPECT_EQ(t.state.metrics->openPl, std::nullopt);

  const int a_id = t.pnl_request(0).second;
  t.session->send(wm::pnl(a_id, "5", "-2.5", "1.5"));
  auto a = t.next_figures_of(kA);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->metrics.netLiquidation, 1000.0);
  EXPECT_EQ(a->metrics.openPl, -2.5);

  // A P&L update whose summary fails keeps the summary's figures.
  {
    std::lock_guard lk(t.snap.mu);
    t.snap.summary.clear();
  }
  t.session->send(wm::pnl(a_id, "6", "-3", "2"));
  auto kept = t.next_figures_of(kA);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->metrics.netLiquidation, 1000.0);
  EXPECT_EQ(kept->metrics.openPl, -3.0);

  // The summary sent after a switch carries the P&L figures last known for the account.
  {
    std::lock_guard lk(t.snap.mu);
    t.snap.summary = {{kA, "NetLiquidation", "1100", "USD"}, {kB, "NetLiquidation", "2000", "USD"}};
  }
  t.switch_to(kB);
  ASSERT_TRUE(t.next_figures_of(kB));
  t.switch_to(kA);
  auto back = t.next_figures_of(kA);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->metrics.netLiquidation, 1100.0);
  EXPECT_EQ(back->metrics.openPl, -3.0);
  EXPECT_EQ(back->metrics.dayClosedPl, 2.0);
  EXPECT_EQ(back->metrics.dayNetPl, 6.0);
  ASSERT_TRUE(t.state.metrics);
  EXPECT_EQ(t.state.metrics->openPl, -3.0);
}
