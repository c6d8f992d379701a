// The event reducer: parking per account, account changes, the metrics cache,
// quote merging, upserts and order rejections.
#include <gtest/gtest.h>

#include "state.hpp"

namespace quillterm {
namespace {

// Only the id is set, since the reducer tests compare accounts by id.
Account acc(std::string id) {
  return Account{.id = std::move(id)};
}

// The defaults give a WORKING AAPL order with no order code, so each test overrides only the
// fields its case depends on.
Order order(std::string id, std::string instrument = "AAPL", std::string status = "WORKING",
            std::optional<std::string> code = std::nullopt) {
  Order o;
  o.orderId = std::move(id);
  o.instrument = std::move(instrument);
  o.status = std::move(status);
  o.orderCode = std::move(code);
  return o;
}

Position position(std::string uid, std::optional<std::string> instrument_id = std::nullopt) {
  Position p;
  p.uid = std::move(uid);
  // The key is set only when an instrument id is given, so position("p5") has no key and gets no
  // symbol lookup.
  if (instrument_id) p.positionKey = PositionKey{.instrumentId = instrument_id, .positionCode = {}};
  return p;
}

AccountMetrics figures(double equity) {
  AccountMetrics m;
  m.equity = equity;
  return m;
}

// Sends one Accounts event. With current empty, the event names no current account.
void accounts(AppState& s, std::vector<std::string> ids, std::optional<std::string> current) {
  std::vector<Account> list;
  for (auto& id : ids) list.push_back(acc(id));
  std::optional<Account> cur;
  if (current) cur = acc(*current);
  s.apply({BrokerEvent::Accounts{std::move(list), std::move(cur)}});
}

std::vector<std::string> order_ids(const AppState& s) {
  std::vector<std::string> ids;
  // An order without an id shows as "?" so the comparison still works.
  for (const auto& o : s.orders) ids.push_back(o.orderId.value_or("?"));
  return ids;
}

TEST(AppState, NewStateIsEmptyAndDisconnected) {
  // make() starts with status "Disconnected". Other tests use the default constructor where the
  // status does not matter.
  AppState s = AppState::make();
  EXPECT_EQ(s.status, "Disconnected");
  EXPECT_FALSE(s.connected);
  EXPECT_FALSE(s.current_account);
  EXPECT_FALSE(s.metrics);
  EXPECT_TRUE(s.orders.empty());
  EXPECT_FALSE(s.current_account_id());
}

// B's lists arrive before any account list and are parked in the pending maps. The Accounts event
// moves them in only if B becomes current, and it empties both pending maps in every case. For
// example, with current A, B's o1 is dropped and orders stays empty.
TEST(AppState, ParkedListsFollowTheAccountThatBecomesCurrent) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::vector<std::string> expected_orders;
    size_t expected_positions;
  };
  const Case cases[] = {
      {"parked account becomes current", "B", {"o1"}, 1},
      {"another account becomes current", "A", {}, 0},
      {"no current account named", std::nullopt, {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s;
    s.apply({BrokerEvent::Orders{"B", {order("o1")}}});
    s.apply({BrokerEvent::Positions{"B", {position("p1")}}});
    EXPECT_TRUE(s.orders.empty());
    ASSERT_EQ(s.pending_orders.count("B"), 1u);
    accounts(s, {"A", "B"}, c.current);
    EXPECT_EQ(order_ids(s), c.expected_orders);
    EXPECT_EQ(s.positions.size(), c.expected_positions);
    EXPECT_TRUE(s.pending_orders.empty());
    EXPECT_TRUE(s.pending_positions.empty());
  }
}

// A parked list is replaced, not appended to: o1 is gone and only o2 and o3 arrive when B becomes
// current.
TEST(AppState, LaterParkedListReplacesEarlierOne) {
  AppState s;
  s.apply({BrokerEvent::Orders{"B", {order("o1")}}});
  s.apply({BrokerEvent::Orders{"B", {order("o2"), order("o3")}}});
  accounts(s, {"B"}, "B");
  EXPECT_EQ(order_ids(s), (std::vector<std::string>{"o2", "o3"}));
}

// An Orders list replaces s.orders when its id is the current account or empty, even with no
// current account. A list for another account is dropped without parking, so "old" survives and
// pending stays empty.
TEST(AppState, ListsForCurrentEmptyOrOtherAccount) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string list_account;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"current account", "A", "A", {"new"}},
      {"empty id with current account", "A", "", {"new"}},
      {"empty id without current account", std::nullopt, "", {"new"}},
      {"other account dropped", "A", "B", {"old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s;
    if (c.current) accounts(s, {*c.current}, c.current);
    s.orders = {order("old")};
    s.apply({BrokerEvent::Orders{c.list_account, {order("new")}}});
    EXPECT_EQ(order_ids(s), c.expected);
    EXPECT_TRUE(s.pending_orders.empty());
  }
}

// A position takes its symbol from the first instrument with a matching id. An unknown id or an
// instrument without a symbol leaves the symbol unset, and a symbol already on the position is
// kept.
TEST(AppState, PositionsGetSymbolsFromInstruments) {
  AppState s;
  Instrument i42;
  i42.id = "42";
  i42.symbol = "MSFT";
  Instrument i42b = i42;
  i42b.symbol = "SECOND";
  Instrument nosym;
  nosym.id = "7";
  s.apply({BrokerEvent::Instruments{{i42, nosym}}});
  s.instruments.push_back(i42b);  // a later duplicate id must not win
  accounts(s, {"A"}, "A");
  Position named = position("p4", "42");
  named.symbol = "KEEP";
  s.apply({BrokerEvent::Positions{
      "A",
      {position("p1", "42"), position("p2", "99"), position("p3", "7"), named, position("p5")}}});
  ASSERT_EQ(s.positions.size(), 5u);
  EXPECT_EQ(s.positions[0].symbol, "MSFT");
  EXPECT_FALSE(s.positions[1].symbol);
  EXPECT_FALSE(s.positions[2].symbol);
  EXPECT_EQ(s.positions[3].symbol, "KEEP");
  EXPECT_FALSE(s.positions[4].symbol);

  // The same fill-in for parked positions applied at the account event.
  AppState t;
  t.apply({BrokerEvent::Instruments{{i42}}});
  t.apply({BrokerEvent::Positions{"B", {position("p1", "42")}}});
  accounts(t, {"B"}, "B");
  ASSERT_EQ(t.positions.size(), 1u);
  EXPECT_EQ(t.positions[0].symbol, "MSFT");
}

// An Accounts event naming the same current account keeps orders, positions and metrics. It still
// replaces the account list and the current account's details, here the EUR currency.
TEST(AppState, AccountsEventKeepsListsForSameAccountAndClearsForNew) {
  AppState s;
  accounts(s, {"A", "B"}, "A");
  // The figures are also cached under A, which is why switching back to A below restores equity
  // 100.
  s.apply({BrokerEvent::AccountMetrics{figures(100), "A"}});
  s.apply({BrokerEvent::Orders{"A", {order("o1")}}});
  s.apply({BrokerEvent::Positions{"A", {position("p1")}}});

  Account renamed = acc("A");
  renamed.currency = "EUR";
  s.apply({BrokerEvent::Accounts{{renamed}, renamed}});
  EXPECT_EQ(order_ids(s), std::vector<std::string>{"o1"});
  EXPECT_EQ(s.positions.size(), 1u);
  ASSERT_TRUE(s.metrics);
  EXPECT_EQ(s.current_account->currency, "EUR");
  EXPECT_EQ(s.accounts.size(), 1u);

  // A different account: lists emptied, figures from the cache (none for B).
  accounts(s, {"A", "B"}, "B");
  EXPECT_TRUE(s.orders.empty());
  EXPECT_TRUE(s.positions.empty());
  EXPECT_FALSE(s.metrics);
  // Back to A: the cached figures return.
  accounts(s, {"A", "B"}, "A");
  ASSERT_TRUE(s.metrics);
  EXPECT_EQ(s.metrics->equity, 100);
}

TEST(AppState, AccountSwitched) {
  AppState s;
  accounts(s, {"A", "B"}, "A");
  s.apply({BrokerEvent::Orders{"A", {order("o1")}}});
  s.apply({BrokerEvent::AccountMetrics{figures(5), "B"}});
  // Set directly, bypassing the cache, so the same-id switch below shows that metrics come only
  // from the cache.
  s.metrics = figures(1);

  // Unknown id: nothing changes.
  s.apply({BrokerEvent::AccountSwitched{"Z"}});
  EXPECT_EQ(s.current_account_id(), "A");
  EXPECT_EQ(order_ids(s), std::vector<std::string>{"o1"});
  ASSERT_TRUE(s.metrics);

  // Same id without cached figures: metrics cleared, lists kept.
  s.apply({BrokerEvent::AccountSwitched{"A"}});
  // Switching to the already current A looks up A in the cache, finds nothing and clears the
  // figures, yet keeps the lists.
  EXPECT_FALSE(s.metrics);
  EXPECT_EQ(order_ids(s), std::vector<std::string>{"o1"});

  // Another id: lists emptied, cached figures adopted.
  s.apply({BrokerEvent::AccountSwitched{"B"}});
  EXPECT_EQ(s.current_account_id(), "B");
  EXPECT_TRUE(s.orders.empty());
  ASSERT_TRUE(s.metrics);
  EXPECT_EQ(s.metrics->equity, 5);
}

// Figures become current when their id matches the current account, is empty, or no account is
// current. They are cached only under a non-empty id. For example, B's figures with A current go
// to the cache alone: metrics stay unset and the cache size is 1.
TEST(AppState, MetricsCacheAndCurrentFigures) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string metrics_account;
    bool becomes_current;
    bool cached;
  };
  const Case cases[] = {
      {"current account", "A", "A", true, true},
      {"other account only cached", "A", "B", false, true},
      {"empty id with current", "A", "", true, false},
      {"empty id without current", std::nullopt, "", true, false},
      {"any id without current", std::nullopt, "B", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s;
    if (c.current) accounts(s, {*c.current}, c.current);
    s.apply({BrokerEvent::AccountMetrics{figures(42), c.metrics_account}});
    EXPECT_EQ(s.metrics.has_value(), c.becomes_current);
    EXPECT_EQ(s.metrics_by_account.size(), c.cached ? 1u : 0u);
  }
}

// A field present in an update overwrites the stored one, and an absent field keeps it. q2 has no
// bid, so 1.0 stays, and its volume 300 is added. The first quote for Y creates an entry with only
// last set.
TEST(AppState, PriceUpdatesMergeFieldByField) {
  AppState s;
  PriceQuote q1{.bid = 1.0, .ask = 2.0, .last = {}, .time = 10, .volume = {}, .symbol = "X"};
  s.apply({BrokerEvent::PriceUpdate{q1}});
  PriceQuote q2{.bid = {}, .ask = {}, .last = 1.5, .time = {}, .volume = 300, .symbol = "X"};
  s.apply({BrokerEvent::PriceUpdate{q2}});
  const PriceQuote& q = s.quotes.at("X");
  EXPECT_EQ(q.symbol, "X");
  EXPECT_EQ(q.bid, 1.0);
  EXPECT_EQ(q.ask, 2.0);
  EXPECT_EQ(q.last, 1.5);
  EXPECT_EQ(q.time, 10);
  EXPECT_EQ(q.volume, 300);

  s.apply({BrokerEvent::PriceUpdate{
      PriceQuote{.bid = {}, .ask = {}, .last = 9.0, .time = {}, .volume = {}, .symbol = "Y"}}});
  EXPECT_EQ(s.quotes.at("Y").symbol, "Y");
  EXPECT_FALSE(s.quotes.at("Y").bid);
}

TEST(AppState, InstrumentsAndShortLocatesAreUpserted) {
  AppState s;
  Instrument a;
  a.symbol = "A";
  a.id = "1";
  Instrument none1, none2;
  none1.id = "n1";
  none2.id = "n2";
  s.apply({BrokerEvent::Instruments{{a, none1}}});
  Instrument a2 = a;
  a2.id = "2";
  // After the second batch the list holds exactly a2 then none2. Neither a, which shares symbol
  // "A" with a2, nor none1 remains beside them.
  s.apply({BrokerEvent::Instruments{{a2, none2}}});
  ASSERT_EQ(s.instruments.size(), 2u);
  EXPECT_EQ(s.instruments[0].id, "2");
  EXPECT_EQ(s.instruments[1].id, "n2");

  ShortLocateRequest r{.id = "r1",
                       .symbol = "X",
                       .destination = "D",
                       .createdAt = "t",
                       .quote = {},
                       .quantity = 100,
                       .status = ShortLocateStatus::Pending};
  s.apply({BrokerEvent::ShortLocateUpdate{r}});
  r.status = ShortLocateStatus::Quoted;
  // Short locates are matched by id: the second update turns r1 into Quoted in place, and r2 is
  // appended as a second entry.
  s.apply({BrokerEvent::ShortLocateUpdate{r}});
  r.id = "r2";
  s.apply({BrokerEvent::ShortLocateUpdate{r}});
  ASSERT_EQ(s.short_locates.size(), 2u);
  EXPECT_EQ(s.short_locates[0].status, ShortLocateStatus::Quoted);
}

// A code marks orders whose orderCode or orderId equals it, whatever their status. A symbol marks
// only REJECTED orders with exactly that instrument. In "both rules at once", code "3" marks order
// 2 and XYZ marks order 1, while order 0 is WORKING and stays unmarked.
TEST(AppState, OrderRejectionMarksMatchingOrders) {
  struct Case {
    const char* name;
    std::string code, symbol;
    std::vector<bool> marked;  // per order below
  };
  // Orders: 0 id=1 code=C1 WORKING XYZ; 1 id=2 REJECTED XYZ; 2 id=3 REJECTED ABC; 3 id=C1 WORKING
  // ABC
  const Case cases[] = {
      {"by code matches orderCode and orderId, any status", "C1", "", {true, false, false, true}},
      {"by symbol only rejected orders of that symbol", "", "XYZ", {false, true, false, false}},
      {"both rules at once", "3", "XYZ", {false, true, true, false}},
      {"empty code and symbol mark nothing", "", "", {false, false, false, false}},
      {"symbol is case-sensitive", "", "xyz", {false, false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s;
    s.orders = {order("1", "XYZ", "WORKING", "C1"), order("2", "XYZ", "REJECTED"),
                order("3", "ABC", "REJECTED"), order("C1", "ABC", "WORKING")};
    // A parked order with id C1 checks that pending lists are never searched for rejections.
    s.pending_orders["P"] = {order("C1")};
    s.apply({BrokerEvent::OrderRejection{c.code, c.symbol, "too big"}});
    for (size_t i = 0; i < c.marked.size(); ++i)
      EXPECT_EQ(s.orders[i].rejectReason.has_value(), c.marked[i]) << "order " << i;
    EXPECT_FALSE(s.pending_orders["P"][0].rejectReason);
  }
}

TEST(AppState, RoutesSettingsDestinationsAndInertEvents) {
  AppState s;
  s.apply({BrokerEvent::DefaultRoutes{{{"A", {{"STOCK", "R1"}}}}}});
  s.apply({BrokerEvent::UserSettings{{{"DEFAULT_ORDER_ROUTE_A STOCK", "R2"}}}});
  s.apply({BrokerEvent::ShortLocateDestinations{{"D1", "D2"}}});
  // The user setting for the same account and type does not change default_routes, which still
  // holds R1.
  EXPECT_EQ(s.default_routes.at("A").at("STOCK"), "R1");
  EXPECT_EQ(s.short_locate_destinations.size(), 2u);

  // A copy taken before the inert events lets the checks below show that Idle, Ladder and
  // TimeAndSale leave settings, orders and quotes as they were.
  AppState before = s;
  s.apply({BrokerEvent::Idle{}});
  s.apply({BrokerEvent::Ladder{"X", {LadderLevel{1.0, 2, {}}}, {}}});
  s.apply({BrokerEvent::TimeAndSale{"X", "Q", 1, 2.0, 3.0}});
  EXPECT_EQ(s.user_settings, before.user_settings);
  EXPECT_EQ(s.orders, before.orders);
  EXPECT_EQ(s.quotes.size(), before.quotes.size());
}

// True only when a setting key equals "DEFAULT_ORDER_ROUTE_", then the current account id, a blank
// and "STOCK", compared case-sensitively. With no current account it is false.
TEST(AppState, HasUserRoute) {
  struct Case {
    const char* name;
    std::optional<std::string> current;
    std::string key;
    bool expected;
  };
  const Case cases[] = {
      {"no current account", std::nullopt, "DEFAULT_ORDER_ROUTE_123 STOCK", false},
      {"exact key", "123", "DEFAULT_ORDER_ROUTE_123 STOCK", true},
      {"no blank", "123", "DEFAULT_ORDER_ROUTE_123STOCK", false},
      {"other case", "123", "DEFAULT_ORDER_ROUTE_123 stock", false},
      {"other account", "123", "DEFAULT_ORDER_ROUTE_124 STOCK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppState s;
    if (c.current) accounts(s, {*c.current}, c.current);
    s.apply({BrokerEvent::UserSettings{{{c.key, "ROUTE"}}}});
    EXPECT_EQ(s.has_user_route(), c.expected);
  }
}

TEST(AppState, IsCurrentAccount) {
  AppState s;
  // With no current account, any id counts as current. Once A is current, an empty id still
  // counts, but the match is otherwise exact and case-sensitive.
  EXPECT_TRUE(s.is_current_account("X"));
  accounts(s, {"A"}, "A");
  EXPECT_TRUE(s.is_current_account(""));
  EXPECT_TRUE(s.is_current_account("A"));
  EXPECT_FALSE(s.is_current_account("a"));
}

TEST(AppState, AnAllAccountsListSplitsIntoOneListPerAccount) {
  auto of = [](std::string id, std::optional<std::string> account) {
    Order o = order(std::move(id));
    o.account = std::move(account);
    return o;
  };
  auto parts = split_orders_by_account(
      {of("1", "B"), of("2", "A"), of("3", std::nullopt), of("4", "B"), of("5", "")}, "A");
  ASSERT_EQ(parts.size(), 2u);
  // The current account's part comes first. Orders with no account or an empty account join it,
  // and each part keeps the input order.
  EXPECT_EQ(parts[0].account_id, "A") << "the current account first";
  EXPECT_EQ(parts[1].account_id, "B");
  auto ids = [](const std::vector<Order>& list) {
    std::vector<std::string> out;
    for (const auto& o : list) out.push_back(*o.orderId);
    return out;
  };
  EXPECT_EQ(ids(parts[0].orders), (std::vector<std::string>{"2", "3", "5"}))
      << "orders without an account count as the current one's";
  EXPECT_EQ(ids(parts[1].orders), (std::vector<std::string>{"1", "4"}));

  // Applied part by part, the state keeps the current account's, and an answer without any
  // of them empties its list.
  AppState s = AppState::make();
  accounts(s, {"A", "B"}, "A");
  for (auto& part : parts) s.apply({BrokerEvent::Orders{part.account_id, part.orders}});
  EXPECT_EQ(order_ids(s), (std::vector<std::string>{"2", "3", "5"}));
  // Even with only B's orders, the split yields two parts, including an empty one for A. Applying
  // that empty part clears the current list.
  auto others = split_orders_by_account({of("6", "B")}, "A");
  ASSERT_EQ(others.size(), 2u);
  for (auto& part : others) s.apply({BrokerEvent::Orders{part.account_id, part.orders}});
  EXPECT_TRUE(s.orders.empty());
}

}  // namespace
}  // namespace quillterm
