// One turn of the event loop without the terminal: adopting a connect result,
// draining events into the state and the order log, keeping selections valid
// and following the active symbol.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <latch>

#include "connect.hpp"
#include "event_loop.hpp"
#include "keys.hpp"
#include "orders_stamper.hpp"
#include "support/app_end.hpp"
#include "support/listing_oracle.hpp"
#include "support/recording_broker.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

using testing::RecordingBroker;

// A streamer whose start hands out a prepared event channel, or fails.
class FakeStreamer : public BrokerStreamer {
 public:
  explicit FakeStreamer(std::optional<Receiver<BrokerEvent>> rx) : rx_(std::move(rx)) {}
  Result<StreamStart> start() && override {
    if (!rx_) return std::unexpected(Error::websocket("Connection closed normally"));
    return StreamStart{std::move(*rx_), std::thread([] {})};
  }

 private:
  std::optional<Receiver<BrokerEvent>> rx_;
};

Order order(std::string id, std::optional<std::string> instrument, std::string time) {
  Order o;
  o.orderId = std::move(id);
  o.instrument = std::move(instrument);
  o.transactionTime = std::move(time);
  return o;
}

Position position(std::optional<std::string> symbol) {
  Position p;
  p.symbol = std::move(symbol);
  return p;
}

// Rows in the order log's table, -1 when there is no such table.
int logged_rows(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM orders", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      n = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

struct EventLoop : ::testing::Test {
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env{"HOME", home.path().c_str()};
  App app;
  quillterm::testing::AppEnd end_app{app};
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

  // Hands a connect result to the app as the connect thread would.
  void deliver(ConnectResult r) {
    auto [tx, rx] = make_channel<ConnectResult>();
    tx.send(std::move(r));
    app.connecting = true;
    app.connect_rx = std::move(rx);
  }
  BrokerSession session(std::optional<Receiver<BrokerEvent>> rx) {
    AppState s;
    s.accounts = {Account{.id = "ACC"}};
    s.current_account = Account{.id = "ACC"};
    return BrokerSession{std::move(s), broker, std::make_unique<FakeStreamer>(std::move(rx))};
  }
  std::filesystem::path db_path() const { return home.path() / ".local/share/quillterm/orders.db"; }
};

// A refresh_ms of 0 redraws as often as the loop can, not in a busy loop: each
// turn waits at least 1 ms for input, while the setting stays as written (and
// is saved so).
TEST(InputWait, IsTheRefreshButAtLeastOneMillisecond) {
  const std::pair<std::uint64_t, int> cases[] = {
      {0, 1},
      {1, 1},
      {100, 100},
      {std::numeric_limits<int>::max(), std::numeric_limits<int>::max()},
      {std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<int>::max()},
  };
  for (const auto& [refresh, wait] : cases) EXPECT_EQ(input_wait_ms(refresh), wait) << refresh;

  Config c;
  c.broker.base_url = "https://x";
  c.tui.refresh_ms = 0;
  App app = App::make(c);
  EXPECT_EQ(app.refresh_ms, 0u);
  EXPECT_EQ(app.config.tui.refresh_ms, 0u);
}

TEST_F(EventLoop, FailedConnectOnlyChangesTheStatus) {
  app.conn.state.status = "kept";
  deliver(std::unexpected(Error::login("bad password")));
  process_turn(app);
  EXPECT_EQ(app.status, "Connection failed: login failed: bad password");
  EXPECT_FALSE(app.connecting);
  EXPECT_FALSE(app.connect_rx);
  EXPECT_FALSE(app.conn.order_logger);
  EXPECT_EQ(app.conn.state.status, "kept");
}

TEST_F(EventLoop, ConnectThreadWithoutResult) {
  auto [tx, rx] = make_channel<ConnectResult>();
  app.connect_rx = std::move(rx);
  app.connecting = true;
  process_turn(app);
  EXPECT_EQ(app.status, "");  // still running
  { auto gone = std::move(tx); }
  process_turn(app);
  EXPECT_EQ(app.status, "Connection thread died");
  EXPECT_FALSE(app.connecting);
  EXPECT_FALSE(app.connect_rx);
}

TEST_F(EventLoop, ConnectedStatusNamesTheAccountWhenThereIsOne) {
  BrokerSession s = session(std::nullopt);
  s.state = AppState::make();
  auto [tx, rx] = make_channel<BrokerEvent>();
  s.streamer = std::make_unique<FakeStreamer>(std::move(rx));
  deliver(std::move(s));
  process_turn(app);
  EXPECT_EQ(app.status, "Connected to fake");
}

TEST_F(EventLoop, AdoptedSessionStreamsEventsIntoStateAndOrderLog) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  deliver(session(std::move(rx)));
  process_turn(app);
  EXPECT_EQ(app.status, "Connected to fake — account ACC");
  EXPECT_EQ(app.conn.broker_name, "fake");
  EXPECT_EQ(app.conn.handle, broker);
  ASSERT_TRUE(app.conn.order_logger);
  EXPECT_EQ(app.conn.state.current_account_id(), "ACC");

  tx.send({BrokerEvent::Orders{
      "ACC",
      {order("1", "AAPL", "2026-01-01T10:00:00Z"), order("2", "MSFT", "2026-01-01T11:00:00Z")}}});
  tx.send({BrokerEvent::Idle{}});
  process_turn(app);
  EXPECT_EQ(app.conn.state.orders.size(), 2u);
  EXPECT_EQ(app.conn.session_orders.size(), 2u);

  // Quit path: the order log gets a bounded time and then holds both rows.
  auto done = do_disconnect(app);
  ASSERT_TRUE(done);
  ASSERT_TRUE(done->wait(order_logger::kQuitWait));
  EXPECT_EQ(logged_rows(db_path()), 2);
  EXPECT_EQ(broker->ops().back(), "disconnect");
  EXPECT_EQ(app.status, "Disconnected");
}

TEST_F(EventLoop, WhatTheConnectHasToSayStandsBesideTheConnectedStatus) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  BrokerSession cut = session(std::move(rx));
  cut.notice = "Orders: first 1000000 shown";
  deliver(std::move(cut));
  process_turn(app);
  EXPECT_EQ(app.status, "Connected to fake — account ACC — Orders: first 1000000 shown");
  do_disconnect(app);
}

TEST_F(EventLoop, AStreamThatEndsWithoutADisconnectIsALostConnection) {
  for (std::optional<std::string> reason :
       {std::optional<std::string>("connection closed by TWS"), std::optional<std::string>()}) {
    broker = std::make_shared<RecordingBroker>();
    broker->lost_reason = reason;
    auto [tx, rx] = make_channel<BrokerEvent>();
    deliver(session(std::move(rx)));
    process_turn(app);
    ASSERT_TRUE(app.conn.handle);
    tx.send({BrokerEvent::Positions{"ACC", {position("AAPL")}}});
    tx.send({BrokerEvent::Orders{"ACC", {order("1", "AAPL", "2026-01-01T10:00:00Z")}}});
    process_turn(app);
    EXPECT_EQ(app.status, "Connected to fake — account ACC")
        << "an open stream that is quiet is no loss";
    { auto gone = std::move(tx); }
    process_turn(app);
    EXPECT_EQ(app.status, reason ? "Connection lost — press c to reconnect (" + *reason + ")"
                                 : "Connection lost — press c to reconnect");
    EXPECT_FALSE(app.conn.handle);
    EXPECT_FALSE(app.conn.event_rx);
    EXPECT_FALSE(app.conn.order_logger);
    EXPECT_EQ(broker->ops().back(), "disconnect");
    // What was on screen stays until a new connect replaces it.
    EXPECT_EQ(app.conn.state.positions.size(), 1u);
    EXPECT_EQ(app.conn.session_orders.size(), 1u);
    EXPECT_EQ(app.conn.state.current_account_id(), "ACC");
  }
  // The next connect's session replaces the kept rows.
  auto [tx, rx] = make_channel<BrokerEvent>();
  deliver(session(std::move(rx)));
  process_turn(app);
  EXPECT_EQ(app.status, "Connected to fake — account ACC");
  EXPECT_TRUE(app.conn.state.positions.empty());
  EXPECT_TRUE(app.conn.session_orders.empty());
}

TEST_F(EventLoop, StreamFailureKeepsStateButNoHandle) {
  deliver(session(std::nullopt));
  process_turn(app);
  EXPECT_EQ(app.status, "Stream failed: WebSocket error: Connection closed normally");
  EXPECT_FALSE(app.conn.handle);
  EXPECT_FALSE(app.conn.event_rx);
  EXPECT_EQ(app.conn.state.current_account_id(), "ACC");
  EXPECT_TRUE(app.conn.order_logger);
  EXPECT_EQ(broker.use_count(), 1);  // released, only the test holds it
}

TEST_F(EventLoop, SelectionsFollowShrinkingLists) {
  app.conn.state.positions.assign(5, position("A"));
  app.conn.positions_table.select(4);
  app.conn.state.positions.resize(2);
  process_turn(app);
  EXPECT_EQ(app.conn.positions_table.selected, 1u);
  app.conn.state.positions.clear();
  process_turn(app);
  EXPECT_FALSE(app.conn.positions_table.selected);
  EXPECT_EQ(app.conn.positions_table.offset, 0u);

  app.conn.state.accounts = {Account{.id = "A"}, Account{.id = "B"}};
  app.account_index = 7;
  process_turn(app);
  EXPECT_EQ(app.account_index, 1u);
}

TEST_F(EventLoop, ActiveSymbolFollowsSelectionAndSubscribesOnce) {
  app.conn.handle = broker;
  app.conn.state.orders = {order("1", "AAPL", "2026-01-01T12:00:00Z"),
                           order("2", std::nullopt, "2026-01-01T11:00:00Z")};
  app.orders_focus = true;
  app.conn.orders_table.select(0);  // newest first: AAPL
  process_turn(app);
  EXPECT_EQ(app.conn.active_symbol, "AAPL");
  process_turn(app);                // same symbol: no second subscription
  app.conn.orders_table.select(1);  // no instrument: AAPL stays
  process_turn(app);
  EXPECT_EQ(app.conn.active_symbol, "AAPL");
  EXPECT_EQ(broker->calls_to("subscribe_quotes"), (std::vector<RecordingBroker::Args>{{"AAPL"}}));

  app.orders_focus = false;
  app.conn.state.positions = {position("MSFT")};
  app.conn.positions_table.select(0);
  process_turn(app);
  EXPECT_EQ(app.conn.active_symbol, "MSFT");
  EXPECT_EQ(broker->calls_to("subscribe_quotes").size(), 2u);
}

// A back end that sends one event per order update (as the IBKR order stream
// does) may send several in one turn; each replaces the state's list, and
// each must reach the orders table.
TEST_F(EventLoop, EveryOrdersEventOfATurnReachesTheTable) {
  auto with_status = [](std::string id, std::string status, std::string time) {
    Order o = order(std::move(id), "AAPL", std::move(time));
    o.status = std::move(status);
    return o;
  };
  struct Case {
    const char* name;
    std::vector<Order> updates;                               // one event each, all in one turn
    std::vector<std::pair<std::string, std::string>> expect;  // id -> status, all rows
  };
  const std::vector<Case> cases = {
      {"two fills",
       {with_status("1", "FILLED", "2026-01-01T10:00:05Z"),
        with_status("2", "FILLED", "2026-01-01T10:00:06Z")},
       {{"1", "FILLED"}, {"2", "FILLED"}}},
      {"two new orders",
       {with_status("3", "NEW", "2026-01-01T10:00:05Z"),
        with_status("4", "NEW", "2026-01-01T10:00:06Z")},
       {{"1", "SUBMITTED"}, {"2", "SUBMITTED"}, {"3", "NEW"}, {"4", "NEW"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App app;
    auto [tx, rx] = make_channel<BrokerEvent>();
    app.conn.event_rx = std::move(rx);
    app.conn.state.accounts = {Account{.id = "ACC"}};
    app.conn.state.current_account = app.conn.state.accounts[0];
    tx.send({BrokerEvent::Orders{"ACC",
                                 {with_status("1", "SUBMITTED", "2026-01-01T10:00:00Z"),
                                  with_status("2", "SUBMITTED", "2026-01-01T10:00:01Z")}}});
    process_turn(app);
    for (const Order& o : c.updates) tx.send({BrokerEvent::Orders{"ACC", {o}}});
    process_turn(app);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [key, o] : app.conn.session_orders) got.emplace_back(key, *o.status);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.expect);
  }
}

// After a cancel the cancelled order is listed first; the selection goes
// with it, so that a second x does not cancel the order that took its row.
// A position that leaves takes the selection to its nearest neighbour.
TEST_F(EventLoop, SelectionsStayOnTheirOrderAndPosition) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  app.conn.event_rx = std::move(rx);
  app.conn.handle = broker;
  app.conn.state.accounts = {Account{.id = "ACC"}};
  app.conn.state.current_account = app.conn.state.accounts[0];
  auto working = [](std::string id, std::string time) {
    Order o = order(std::move(id), "AAPL", std::move(time));
    o.status = "WORKING";
    return o;
  };
  auto listed = [&] {
    std::vector<std::string> ids;
    const auto& rows = app.conn.session_orders.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) ids.push_back(*rows[i].orderId);
    return ids;
  };
  tx.send({BrokerEvent::Orders{
      "ACC",
      {working("900019", "2026-01-01T10:00:01Z"), working("900020", "2026-01-01T10:00:02Z"),
       working("900021", "2026-01-01T10:00:03Z")}}});
  process_turn(app);
  app.orders_focus = true;
  app.conn.orders_table.select(1);
  ASSERT_EQ(listed()[1], "900020");

  normal_key(app, term::KeyEvent{term::KeyCode::Char('x')});
  Order cancelled = working("900020", "2026-01-01T10:00:09Z");
  cancelled.status = "CANCELLED";
  tx.send({BrokerEvent::Orders{"ACC", {cancelled}}});
  process_turn(app);
  EXPECT_EQ(listed(), (std::vector<std::string>{"900020", "900021", "900019"}));
  EXPECT_EQ(app.conn.orders_table.selected, 0u);
  normal_key(app, term::KeyEvent{term::KeyCode::Char('x')});
  EXPECT_EQ(app.status, "Order already CANCELLED");
  EXPECT_EQ(broker->calls_to("cancel_order"),
            (std::vector<RecordingBroker::Args>{{"ACC", "900020"}}));

  // A newer order above it moves it down a row; the selection follows.
  tx.send({BrokerEvent::Orders{"ACC", {working("900022", "2026-01-01T10:00:10Z")}}});
  process_turn(app);
  EXPECT_EQ(app.conn.orders_table.selected, 1u);

  auto positions = [](std::vector<const char*> symbols) {
    std::vector<Position> list;
    for (const char* s : symbols) list.push_back(position(s));
    return BrokerEvent{BrokerEvent::Positions{"ACC", std::move(list)}};
  };
  app.orders_focus = false;
  tx.send(positions({"A", "B", "C", "D"}));
  process_turn(app);
  app.conn.positions_table.select(1);  // B
  tx.send(positions({"D", "C", "A", "B"}));
  process_turn(app);
  EXPECT_EQ(app.conn.positions_table.selected, 3u);
  tx.send(positions({"D", "C", "A"}));  // B closed: the row before it, as none came after
  process_turn(app);
  EXPECT_EQ(app.conn.positions_table.selected, 2u);
  app.conn.positions_table.select(1);  // C
  tx.send(positions({"A", "D"}));      // C closed: of D and A, the one after it
  process_turn(app);
  EXPECT_EQ(app.conn.positions_table.selected, 0u);
}

// The session table and its listing are redone only when the orders changed;
// whatever arrives, the table and the rows on screen must be those that
// copying and sorting on every turn gives.
TEST_F(EventLoop, KeptOrderListingEqualsOneRedoneEveryTurn) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  app.conn.event_rx = std::move(rx);
  app.conn.state.accounts = {Account{.id = "A"}, Account{.id = "B"}};
  app.conn.state.current_account = app.conn.state.accounts[0];

  auto fill = [](std::string id, std::string effect, std::string side, double avg,
                 std::string time) {
    Order o = order(std::move(id), "AAPL", std::move(time));
    o.orderChainId = o.orderId;
    o.status = "FILLED";
    o.side = std::move(side);
    o.averagePrice = avg;
    o.filledQuantity = 10;
    OrderLeg leg;
    leg.positionEffect = std::move(effect);
    o.legs = std::vector<OrderLeg>{leg};
    return o;
  };
  Order working = order("w1", "MSFT", "2026-01-01T10:00:05Z");
  working.orderChainId = "w1";
  working.orderCode = "code-w1";
  working.status = "REJECTED";

  SessionOrders redone;  // synced every turn, as before
  auto check = [&](const char* step) {
    SCOPED_TRACE(step);
    process_turn(app);
    sync_session_orders(redone, app.conn.state.orders);
    ASSERT_EQ(app.conn.session_orders.size(), redone.size());
    for (const auto& [key, o] : redone) EXPECT_EQ(app.conn.session_orders.at(key), o) << key;
    const testing::FreshListing want = testing::list_afresh(redone);
    const auto& got = app.conn.session_orders.rows();
    ASSERT_EQ(got.size(), want.rows.size());
    for (std::size_t i = 0; i < want.rows.size(); ++i) {
      EXPECT_EQ(got[i], *want.rows[i]) << "row " << i;
      EXPECT_EQ(got.pnl(i), want.pnl[i]) << "row " << i;
    }
  };

  tx.send({BrokerEvent::Orders{
      "A", {fill("o1", "OPENING", "BUY", 10, "2026-01-01T10:00:00Z"), working}}});
  check("first orders");
  tx.send({BrokerEvent::PriceUpdate{PriceQuote{.bid = 1, .symbol = "AAPL"}}});
  check("a quote changes nothing");
  tx.send({BrokerEvent::Orders{
      "A", {fill("c1", "CLOSING", "SELL", 12, "2026-01-01T10:00:09Z"), working}}});
  check("a closing fill gets its P&L");
  tx.send({BrokerEvent::OrderRejection{.code = "code-w1", .reason = "no funds"}});
  check("a rejection changes an order in place");
  app.conn.session_orders.clear();
  redone.clear();
  check("the table emptied while the state still holds orders");
  tx.send({BrokerEvent::AccountSwitched{"B"}});
  redone.clear();  // the table is the new account's from the switch on
  check("a switch to another account");
  tx.send({BrokerEvent::Orders{"B", {fill("o1", "OPENING", "BUY", 11, "2026-01-01T10:00:00Z")}}});
  check("an order of the same key again");

  // Whole lists again and again, stamped as the DXtrade stream stamps them: the
  // state and the table take each by what changed, which must come to the
  // same as taking it whole. `patched` says whether that path was taken.
  std::vector<Order> day = {fill("o1", "OPENING", "BUY", 10, "2026-01-01T10:00:00Z"),
                            fill("o2", "OPENING", "BUY", 12, "2026-01-01T10:00:01Z"),
                            fill("c2", "CLOSING", "SELL", 13, "2026-01-01T10:00:02Z"), working};
  OrdersStamper stamper;
  auto push = [&](const char* step, bool patched) {
    SCOPED_TRACE(step);
    tx.send({stamper.stamp("B", day)});
    check(step);
    EXPECT_EQ(app.conn.state.orders, day);
    EXPECT_EQ(app.conn.state.orders_patch.from != 0, patched);
  };
  push("a whole list", false);
  day[1].averagePrice = 9;
  push("the same list with one fill changed", true);
  push("the same list unchanged", true);
  day.push_back(fill("c3", "CLOSING", "SELL", 14, "2026-01-01T10:00:03Z"));
  push("one order more at the end", true);
  day[0].transactionTime = "2026-01-01T10:00:04Z";
  push("an order moved by its time", true);
  Order later = day[1];
  later.averagePrice = 11;
  day.push_back(later);
  push("two versions of one order in a list: the later one stays", true);
  day[1].averagePrice = 8;
  push("the earlier of the two changed: the later one still stays", false);
  day.pop_back();
  push("a shorter list: the earlier one is the only one", false);
  std::rotate(day.begin(), day.begin() + 1, day.end());
  push("the same orders in another order", false);
  day[0].status = "CANCELLED";
  push("and one of them changed there", true);
  tx.send({BrokerEvent::OrderRejection{.code = "code-w1", .reason = "no funds"}});
  check("a rejection changes the stamped list in place");
  for (Order& o : day)
    if (o.orderCode == "code-w1") o.rejectReason = "no funds";
  EXPECT_EQ(app.conn.state.orders, day);
  day[1].averagePrice = 7;
  push("a list after the state changed on its own is taken whole", false);
  tx.send({BrokerEvent::Orders{"B", {day[0]}}});
  check("a list from elsewhere");
  day[2].averagePrice = 6;
  push("the stamped one after it is taken whole", false);
  app.conn.session_orders.clear();
  redone.clear();
  day[2].averagePrice = 5;
  push("a table changed since is filled whole, though the state was patched", true);

  app.conn.state = AppState::make();  // a disconnect replaces the state
  app.conn.session_orders = SessionOrders{};
  redone.clear();
  check("a new state and table");
  EXPECT_TRUE(app.conn.session_orders.rows().empty());
}

// A list taken by what changed still reaches the order log whole, as does one for another
// account: orders without a version (as IBKR reports them) gain a row each time.
TEST_F(EventLoop, StampedListsReachTheOrderLogWhole) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  BrokerSession s = session(std::move(rx));
  s.state.accounts = {Account{.id = "A"}, Account{.id = "B"}};
  s.state.current_account = s.state.accounts[0];
  deliver(std::move(s));
  process_turn(app);
  std::vector<Order> day;
  for (int i = 0; i < 300; ++i)
    day.push_back(
        order(fmt::format("{}", i), "AAPL", fmt::format("2026-01-01T10:{:02}:00Z", i % 60)));
  OrdersStamper stamper;
  tx.send({stamper.stamp("A", day)});
  day[7].status = "FILLED";
  tx.send({stamper.stamp("A", day)});
  tx.send({stamper.stamp("A", day)});
  tx.send({stamper.stamp("B", day)});
  process_turn(app);
  EXPECT_NE(app.conn.state.orders_patch.from, 0u);  // the last list of A was patched in
  EXPECT_EQ(app.conn.state.orders, day);
  EXPECT_EQ(app.conn.session_orders.at("7").status, std::optional<std::string>("FILLED"));
  ASSERT_TRUE(app.conn.order_logger);
  ASSERT_TRUE(app.conn.order_logger->shutdown().wait(order_logger::kQuitWait));
  EXPECT_EQ(logged_rows(db_path()), 4 * 300);
}

// The connect's own orders are on screen from the first turn, so they are logged like any
// later list.
TEST_F(EventLoop, TheConnectsOrdersGoToTheOrderLog) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  BrokerSession s = session(std::move(rx));
  s.state.orders = {order("1", "AAPL", "2026-01-01T10:00:00Z"),
                    order("2", "MSFT", "2026-01-01T11:00:00Z")};
  deliver(std::move(s));
  process_turn(app);
  ASSERT_TRUE(app.conn.order_logger);
  ASSERT_TRUE(app.conn.order_logger->shutdown().wait(order_logger::kQuitWait));
  EXPECT_EQ(logged_rows(db_path()), 2);
}

// The order log's trouble is on the status line while it lasts, with the file's name.
TEST_F(EventLoop, OrderLogTroubleIsShownWhileItLasts) {
  std::ofstream(home.path() / ".local") << "not a directory";
  auto [tx, rx] = make_channel<BrokerEvent>();
  deliver(session(std::move(rx)));
  const std::string stopped = fmt::format(
      "Order log stopped: {}: Failed to create DB directory: Not a directory", db_path().string());
  auto turns_until = [&](const std::string& status) {
    for (int i = 0; i < 3000 && app.status != status; ++i) {
      process_turn(app);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return app.status;
  };
  EXPECT_EQ(turns_until(stopped), stopped);
  // Another word on the status line does not end it, nor does the reason changing meanwhile:
  // the header's marker stays, and the status line keeps the other word.
  app.status = "Refreshed";
  std::filesystem::remove(home.path() / ".local");
  std::filesystem::create_directories(db_path());  // a directory where the file should be
  tx.send({BrokerEvent::Orders{"ACC", {order("1", "AAPL", "2026-01-01T10:00:00Z")}}});
  const std::string unopenable = db_path().string() + ": Failed to open orders DB: ";
  for (int i = 0;
       i < 3000 && !(app.conn.log_trouble && app.conn.log_trouble->starts_with(unopenable)); ++i) {
    process_turn(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(app.conn.log_trouble.has_value());
  EXPECT_THAT(*app.conn.log_trouble, ::testing::StartsWith(unopenable));
  EXPECT_EQ(app.status, "Refreshed");
  // While the status line shows the trouble, it says when the trouble is over.
  app.status = "Order log stopped: " + *app.conn.log_trouble;
  std::filesystem::remove(db_path());
  EXPECT_EQ(turns_until("Order log writing again"), "Order log writing again");
  EXPECT_EQ(app.conn.log_trouble, std::nullopt);
  do_disconnect(app);
  EXPECT_EQ(app.background.unwritten(), 0u);
}

// The quote subscription that follows the selection runs beside the loop: a link that holds it
// holds no turn, a selection moved meanwhile is subscribed next (the one passed over is not),
// and what fails shows on the status line.
TEST_F(EventLoop, TheQuoteSubscriptionNeverHoldsATurnAndItsFailureIsShown) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  broker->on_subscribe = [released] { released.wait(); };
  broker->subscribe_answer = std::unexpected(Error::http("HTTP 503 from x: busy"));
  auto [tx, rx] = make_channel<BrokerEvent>();
  BrokerSession s = session(std::move(rx));
  s.state.positions = {position("AAPL"), position("MSFT"), position("TSLA")};
  deliver(std::move(s));
  process_turn(app);
  app.conn.positions_table.select(0);
  process_turn(app);
  ASSERT_EQ(broker->wait_for_calls("subscribe_quotes", 1).size(), 1u) << "AAPL's, held";
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t row : {1, 2}) {
    app.conn.positions_table.select(row);
    process_turn(app);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  EXPECT_EQ(app.conn.active_symbol, "TSLA");
  release.set_value();
  EXPECT_EQ(broker->wait_for_calls("subscribe_quotes", 2),
            (std::vector<RecordingBroker::Args>{{"AAPL"}, {"TSLA"}}));
  const std::string expected =
      "Quote subscription for TSLA failed: HTTP error: HTTP 503 from x: busy";
  for (int i = 0; i < 400 && app.status != expected; ++i) {
    process_turn(app);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(app.status, expected);
  do_disconnect(app);
}

// A key whose request ended with the link has just said what became of it; the loss that the
// next turn reports stands beside it, in brief. A status said since then is not carried over.
TEST_F(EventLoop, ALossRightAfterAKeysOutcomeIsShownBesideIt) {
  struct Case {
    const char* name;
    bool status_changed_since;
    bool typed_during_wait;
    std::string status;
  } cases[] = {
      {"loss after the key", false, false,
       "Connection lost — press c to reconnect (the platform stopped answering) · Buy not sent"},
      {"loss after the key and a key dropped beside it", false, true,
       "Connection lost — press c to reconnect (the platform stopped answering) · Buy not sent"},
      {"something said in between", true, false,
       "Connection lost — press c to reconnect (the platform stopped answering)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker = std::make_shared<RecordingBroker>();
    broker->lost_reason = "the platform stopped answering";
    broker->place_answer = std::unexpected(Error::http(
        "the platform did not answer the order check — order not sent (the connection ended)"));
    auto [tx, rx] = make_channel<BrokerEvent>();
    BrokerSession s = session(std::move(rx));
    s.state.positions = {position("AAPL")};
    s.state.quotes["AAPL"] = PriceQuote{.bid = 10.0, .ask = 10.5, .symbol = "AAPL"};
    deliver(std::move(s));
    app.config.hotkeys = config::default_hotkeys();
    process_turn(app);
    app.conn.positions_table.select(0);
    process_turn(app);
    { auto gone = std::move(tx); }  // the stream ends while the key's request waits
    normal_key(app, {term::KeyCode::Char(U'!'), term::Modifiers::Shift});
    EXPECT_THAT(app.status, ::testing::StartsWith("Buy error: HTTP error: the platform did not"));
    if (c.typed_during_wait) {
      handle_keys_typed_during_wait(app, {{term::KeyCode::Char(U'!'), term::Modifiers::Shift}});
      EXPECT_THAT(app.status, ::testing::EndsWith(" · 1 key typed during the wait dropped"));
    }
    if (c.status_changed_since) app.status = "Order log writing again";
    process_turn(app);
    EXPECT_FALSE(app.conn.handle);
    EXPECT_EQ(app.status, c.status);
    do_disconnect(app);
  }
}

// An order of unknown outcome: once the link answers, the order history is asked for again
// (beside the loop), so that the table shows what became of it. While the link is quiet the
// request would only wait for the loss.
TEST_F(EventLoop, AnUnknownOutcomeAsksForTheOrderHistoryOnceTheLinkAnswers) {
  broker->cancel_answer = std::unexpected(Error::no_answer(Error::http("timed out")));
  auto [tx, rx] = make_channel<BrokerEvent>();
  BrokerSession s = session(std::move(rx));
  s.state.orders = {order("7", "AAPL", "2026-01-01T10:00:00Z")};
  deliver(std::move(s));
  process_turn(app);
  app.orders_focus = true;
  app.conn.orders_table.select(0);
  broker->quiet = 21;
  normal_key(app, {term::KeyCode::Char(U'x'), term::Modifiers::None});
  EXPECT_EQ(app.status, "Cancel of 7: no answer — it may have been cancelled; check Orders");
  for (int i = 0; i < 10; ++i) process_turn(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(broker->calls_to("request_order_history").empty()) << "not on a quiet link";
  broker->quiet.reset();
  process_turn(app);
  EXPECT_EQ(broker->wait_for_calls("request_order_history", 1).size(), 1u);
  for (int i = 0; i < 10; ++i) process_turn(app);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(broker->calls_to("request_order_history").size(), 1u) << "once per unknown outcome";
  do_disconnect(app);
}

term::KeyEvent typed_key(char32_t c, term::Modifiers m = term::Modifiers::None) {
  return {term::KeyCode::Char(c), m};
}
term::KeyEvent typed_key(term::Key k) {
  return {term::KeyCode(k), term::Modifiers::None};
}

// Keys typed while a hotkey's order waited for its answer were typed before its outcome was on
// screen. Those that would send (a hotkey, `x`, Enter in the order entry), each judged in the
// mode it reaches, are dropped and counted beside the outcome; every other key acts as usual,
// a `q` included.
TEST_F(EventLoop, KeysTypedDuringAWaitSendNothingAndTheOthersAct) {
  using term::Key;
  using term::Modifiers;
  const term::KeyEvent bang = typed_key(U'!', Modifiers::Shift);
  const std::string bought = "Buy AAPL ×1 @ 10.50 → order-1";
  struct Case {
    const char* name;
    std::vector<term::KeyEvent> typed;
    bool quits;
    std::string status;
    Mode mode;
    std::size_t row;
  } cases[] = {
      {"a second hotkey, then a move",
       {bang, typed_key(U'j')},
       false,
       bought + " · 1 key typed during the wait dropped",
       Mode::Normal,
       1},
      {"every kind of sending key",
       {typed_key(U'x'), typed_key(U'X', Modifiers::Shift), typed_key(U'1', Modifiers::Alt),
        typed_key(U'C', Modifiers::Shift), typed_key(U'x', Modifiers::Ctrl)},
       false,
       bought + " · 5 keys typed during the wait dropped",
       Mode::Normal,
       0},
      {"b opens the entry, a quantity is typed, its Enter would send",
       {typed_key(U'b'), typed_key(U'5'), typed_key(Key::Enter)},
       false,
       bought + " · 1 key typed during the wait dropped",
       Mode::OrderEntry,
       0},
      {"nothing that sends", {typed_key(U'j'), typed_key(U'j')}, false, bought, Mode::Normal, 0},
      {"q still quits", {bang, typed_key(U'q'), typed_key(U'j')}, true, bought, Mode::Normal, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App a;
    auto b = std::make_shared<RecordingBroker>();
    a.conn.handle = b;
    a.config.hotkeys = config::default_hotkeys();
    a.conn.state.positions = {position("AAPL"), position("MSFT")};
    a.conn.state.quotes["AAPL"] = PriceQuote{.bid = 10.0, .ask = 10.5, .symbol = "AAPL"};
    a.conn.active_symbol = "AAPL";
    a.conn.positions_table.select(0);
    EXPECT_FALSE(normal_key(a, bang));
    ASSERT_EQ(a.status, bought);
    ASSERT_TRUE(a.waited);

    EXPECT_EQ(handle_keys_typed_during_wait(a, c.typed), c.quits);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.mode, c.mode);
    EXPECT_EQ(a.conn.positions_table.selected, c.row);
    EXPECT_EQ(b->calls_to("place_order").size(), 1u);
    EXPECT_TRUE(b->calls_to("close_position").empty());
    EXPECT_TRUE(b->calls_to("cancel_order").empty());
    EXPECT_FALSE(a.waited);
    if (c.mode == Mode::OrderEntry) {
      EXPECT_EQ(a.order_entry.quantity, "5") << "the typing acted";
      EXPECT_EQ(a.order_entry.message, "");
    }
  }
}

// The order entry's own wait: what was dropped is said in its line while it stays open, else on
// the status line; its other keys type as usual.
TEST_F(EventLoop, KeysTypedDuringTheOrderEntrysWaitAreCountedWhereItsOutcomeIs) {
  using term::Key;
  struct Case {
    const char* name;
    std::vector<term::KeyEvent> typed;
    std::string message;
    std::string status;
    Mode mode;
    std::string quantity;
  } cases[] = {
      {"Enter again, then more digits",
       {typed_key(Key::Enter), typed_key(U'0'), typed_key(Key::Enter)},
       "Sent: order-1 · 2 keys typed during the wait dropped",
       "kept",
       Mode::OrderEntry,
       "30"},
      {"Esc closes the entry, then x",
       {typed_key(Key::Esc), typed_key(U'x')},
       "Sent: order-1",
       "kept · 1 key typed during the wait dropped",
       Mode::Normal,
       "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    App a;
    auto b = std::make_shared<RecordingBroker>();
    a.conn.handle = b;
    a.conn.state.positions = {position("MSFT")};
    a.mode = Mode::OrderEntry;
    a.order_entry = {.symbol = "MSFT", .quantity = "3", .price = "410.51"};
    a.order_entry.field = OrderEntry::kQuantity;
    a.status = "kept";
    handle_key(a, typed_key(Key::Enter));
    ASSERT_EQ(a.order_entry.message, "Sent: order-1");
    EXPECT_FALSE(handle_keys_typed_during_wait(a, c.typed));
    EXPECT_EQ(a.order_entry.message, c.message);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.mode, c.mode);
    EXPECT_EQ(a.order_entry.quantity, c.quantity);
    EXPECT_EQ(b->calls_to("place_order").size(), 1u);
    EXPECT_TRUE(b->calls_to("close_position").empty());
  }
}

// After a loss the selection is still on a row, but the new connection's handle has
// subscribed nothing: the selected symbol's quotes must be asked for there.
TEST_F(EventLoop, ANewConnectionSubscribesTheSelectedSymbol) {
  auto [tx, rx] = make_channel<BrokerEvent>();
  BrokerSession first = session(std::move(rx));
  first.state.positions = {position("AAPL")};
  deliver(std::move(first));
  process_turn(app);
  app.conn.positions_table.select(0);
  process_turn(app);
  ASSERT_EQ(broker->wait_for_calls("subscribe_quotes", 1),
            (std::vector<RecordingBroker::Args>{{"AAPL"}}));
  { auto gone = std::move(tx); }
  process_turn(app);
  ASSERT_FALSE(app.conn.handle);

  auto second = std::make_shared<RecordingBroker>();
  broker = second;
  auto [tx2, rx2] = make_channel<BrokerEvent>();
  BrokerSession next = session(std::move(rx2));
  next.state.positions = {position("AAPL")};
  deliver(std::move(next));
  process_turn(app);
  EXPECT_EQ(app.conn.handle, second);
  EXPECT_EQ(second->wait_for_calls("subscribe_quotes", 1),
            (std::vector<RecordingBroker::Args>{{"AAPL"}}));
  EXPECT_EQ(app.conn.active_symbol, "AAPL");
}

// Runs `body`, then quits and ends as the program does; meant for the child of a death test.
template <class F>
[[noreturn]] void then_quit(App& app, F body, int status) {
  body();
  {
    order_logger::QuitReport report;
    quit(app, report);
  }
  end_if_threads_left(app, status);
  std::exit(status);
}

// The quit tests run their program in a child process of its own: "threadsafe" starts the test
// binary afresh and runs the test again up to the child's statement, so no thread or SQLite
// state of an earlier test is copied into it. The child takes the database directory from the
// parent through the environment.
class QuitInAChild : public EventLoop {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (const char* inherited = std::getenv("QT_QUIT_TEST_HOME")) {
      dir_ = inherited;
      // The child ends without unwinding: its own directory would stay behind.
      std::filesystem::remove_all(home.path());
    } else {
      dir_ = home.path();
    }
    keep_dir_.emplace("QT_QUIT_TEST_HOME", dir_.c_str());
    use_dir_.emplace("HOME", dir_.c_str());
  }
  std::filesystem::path db() const { return dir_ / ".local/share/quillterm/orders.db"; }

  // Connects and receives `n` orders in one list, as a connection's stream hands them over.
  Sender<BrokerEvent> connect_with_orders(int n) {
    auto [tx, rx] = make_channel<BrokerEvent>();
    deliver(session(std::move(rx)));
    process_turn(app);
    std::vector<Order> orders;
    for (int i = 0; i < n; ++i)
      orders.push_back(order(fmt::format("{}", i), "AAPL", "2026-01-01T10:00:00Z"));
    tx.send({BrokerEvent::Orders{"ACC", std::move(orders)}});
    process_turn(app);
    return std::move(tx);
  }

  std::filesystem::path dir_;
  std::optional<quillterm::testing::ScopedEnv> keep_dir_;
  std::optional<quillterm::testing::ScopedEnv> use_dir_;
};

// A day's worth; a sanitized Debug build writes too slowly for that within the quit's bounded
// wait, and the fault shows with fewer as well (none of them were written).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kQuitOrders = 2'000;
#else
constexpr int kQuitOrders = 20'000;
#endif

// Quit waits for every order log the program started, not only the current connection's:
// after `d` or a loss the log of the connection that went still has its queue to write.
TEST_F(QuitInAChild, AfterADisconnectEveryOrderIsWritten) {
  EXPECT_EXIT(
      then_quit(
          app,
          [&] {
            auto tx = connect_with_orders(kQuitOrders);
            normal_key(app, term::KeyEvent{term::KeyCode::Char(U'd'), term::Modifiers::None});
          },
          0),
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(logged_rows(db()), kQuitOrders);
}

TEST_F(QuitInAChild, AfterALostConnectionEveryOrderIsWritten) {
  EXPECT_EXIT(then_quit(
                  app,
                  [&] {
                    { auto tx = connect_with_orders(kQuitOrders); }
                    process_turn(app);
                    if (app.conn.handle) std::exit(3);  // not lost
                  },
                  0),
              ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(logged_rows(db()), kQuitOrders);
}

// A thread that does not end within the quit's wait does not hold the program up, and the
// process ends without running the teardown under it.
TEST_F(QuitInAChild, AThreadThatOutlivesTheWaitEndsWithTheProcess) {
  std::latch never(1);
  EXPECT_EXIT(then_quit(
                  app, [&] { app.background.keep(std::thread([&] { never.wait(); })); }, 7),
              ::testing::ExitedWithCode(7), "");
}

TEST(Background, JoinsWhatEndsAndLetsTheRestRunPastADeadline) {
  std::latch release(1);
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(50); };
  {
    Background bg;
    EXPECT_TRUE(bg.wait_until(soon()));
    bg.keep(std::thread([] {}));
    bg.keep(std::thread([&] { release.wait(); }));
    EXPECT_FALSE(bg.wait_until(soon()));
    EXPECT_TRUE(bg.running());
    release.count_down();
    EXPECT_TRUE(bg.wait_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));
    EXPECT_FALSE(bg.running());
  }
  // Going while a thread still runs does not wait for it; the thread is joined later.
  auto gate = std::make_shared<std::latch>(1);
  auto t0 = std::chrono::steady_clock::now();
  {
    Background bg;
    bg.keep(std::thread([gate] { gate->wait(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  gate->count_down();
}

}  // namespace
}  // namespace quillterm
