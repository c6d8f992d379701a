// The application record's order helpers: session-order keys, the newest-first
// listing, the realised P&L pass and the New York day bounds.
#include <date/date.h>
#include <date/tz.h>
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app.hpp"
#include "session_orders.hpp"
#include "support/listing_oracle.hpp"

namespace quillterm {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Builds an order carrying only the two ids and the status, the three fields that the session
// table's keying and these checks read; every other field keeps its default.
Order keyed(std::optional<std::string> chain, std::optional<std::string> id,
            std::optional<std::string> status = std::nullopt) {
  Order o;
  o.orderChainId = std::move(chain);
  o.orderId = std::move(id);
  o.status = std::move(status);
  return o;
}

// Each case syncs its orders one per call, then compares the table's (key, status) pairs, with "-"
// for an absent status. The expectations set the keying rule. A present chain id is the key even
// when empty, and an empty key drops the order rather than falling back to the order id. Only
// without a chain id does the order id serve. A later order under an existing key replaces the
// stored one.
TEST(SessionOrders, KeysAndUpdates) {
  struct Case {
    const char* name;
    std::vector<Order> batches;                               // synced one at a time
    std::vector<std::pair<std::string, std::string>> expect;  // key -> status
  };
  // In the last case the chain id "C1" and the order id "C1" name one key, so the third order
  // replaces the first: chain ids and order ids share a single key space.
  const std::vector<Case> cases = {
      {"chain id wins over order id", {keyed("C1", "O1", "NEW")}, {{"C1", "NEW"}}},
      {"update of a chain replaces it",
       {keyed("C1", "O1", "NEW"), keyed("C1", "O2", "FILLED")},
       {{"C1", "FILLED"}}},
      {"order id when no chain id", {keyed(std::nullopt, "O7", "NEW")}, {{"O7", "NEW"}}},
      {"empty chain id is the key even with an order id: skipped", {keyed("", "O8", "NEW")}, {}},
      {"empty order id without a chain id: skipped", {keyed(std::nullopt, "", "NEW")}, {}},
      {"no id at all: skipped", {keyed(std::nullopt, std::nullopt, "NEW")}, {}},
      {"distinct keys are kept apart",
       {keyed("C1", std::nullopt, "NEW"), keyed(std::nullopt, "C2", "NEW"),
        keyed(std::nullopt, "C1", "CANCELLED")},
       {{"C1", "CANCELLED"}, {"C2", "NEW"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionOrders table;
    // Wrapping each order in its own vector makes it a separate sync call, so the second order of
    // a case is an update to a table that already holds the first.
    for (const Order& o : c.batches) sync_session_orders(table, std::vector<Order>{o});
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [k, o] : table) got.emplace_back(k, o.status.value_or("-"));
    std::sort(got.begin(), got.end());  // the table keeps no order of its own
    EXPECT_EQ(got, c.expect);
  }
}

// The second apply carries only C2, yet C1 stays in session_orders with its old status: syncing
// adds and replaces but never drops a key that has left the broker's state.
TEST(SessionOrders, OrdersThatLeaveTheStateStayListed) {
  App app;
  app.conn.state.apply(
      {BrokerEvent::Orders{"", {keyed("C1", "1", "NEW"), keyed("C2", "2", "NEW")}}});
  // The session table follows the state only through this call, so it runs after each apply.
  app.conn.sync_session_orders();
  // e.g. a refresh after a fill
  app.conn.state.apply({BrokerEvent::Orders{"", {keyed("C2", "2", "FILLED")}}});
  app.conn.sync_session_orders();
  ASSERT_EQ(app.conn.session_orders.size(), 2u);
  EXPECT_EQ(app.conn.session_orders.at("C1").status, "NEW");
  EXPECT_EQ(app.conn.session_orders.at("C2").status, "FILLED");
}

// Builds an order keyed by chain id alone with its two timestamps, for the listing-order test.
Order timed(std::string key, std::optional<std::string> tx, std::optional<std::string> issue) {
  Order o = keyed(std::move(key), std::nullopt);
  o.transactionTime = std::move(tx);
  o.issueTime = std::move(issue);
  return o;
}

TEST(SessionOrders, SortedNewestFirstByTransactionThenIssueTime) {
  SessionOrders table;
  // Each order ranks by its transaction time, else its issue time, else the empty string, newest
  // first. A ranks at 10:00 despite its 15:00 issue time. D at 14:07:09 comes first. B and E tie
  // at 12:00 and go by key, B then E. A follows, and C, with neither time, is last.
  std::vector<Order> orders = {
      timed("A", "2024-03-05T10:00:00Z", "2024-03-05T15:00:00Z"),  // tx wins over issue
      timed("B", std::nullopt, "2024-03-05T12:00:00Z"),
      timed("C", std::nullopt, std::nullopt),  // "" sorts last
      timed("D", "2024-03-05T14:07:09Z", std::nullopt),
      timed("E", "2024-03-05T12:00:00Z", std::nullopt),  // ties with B: by key
  };
  sync_session_orders(table, orders);
  std::vector<std::string> keys;
  // Every order here was built with a chain id, so the dereference always has a value to read.
  for (const Order& o : sorted_orders(table)) keys.push_back(*o.orderChainId);
  EXPECT_EQ(keys, (std::vector<std::string>{"D", "B", "E", "A", "C"}));

  // The pointer listing is the same order, pointing into the table.
  auto refs = sorted_order_refs(table);
  // The refs are addresses of the table's own elements, not copies, so they compare equal to
  // table.at of the same key.
  ASSERT_EQ(refs.size(), 5u);
  EXPECT_EQ(refs[0], &table.at("D"));
  EXPECT_EQ(refs[4], &table.at("C"));
}

// Only exact upper-case matches of the six statuses count as final, including both spellings of
// cancelled. Lower case, a trailing space, the empty string and no status at all do not.
TEST(SessionOrders, FinalStatuses) {
  for (const char* s : {"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"})
    EXPECT_TRUE(is_final_status(std::string(s))) << s;
  for (const char* s : {"filled", "NEW", "PARTIALLY_FILLED", "", "FILLED "})
    EXPECT_FALSE(is_final_status(std::string(s))) << s;
  EXPECT_FALSE(is_final_status(std::nullopt));
}

// --- realised P&L ------------------------------------------------------------

struct Fill {
  std::string key;
  std::string instrument;
  const char* effect;  // first leg's positionEffect, or nullptr for no legs
  std::string side;
  std::string status;
  // Opening sells appear with negative quantities in some cases and positive ones in others, and
  // the expectations hold either way; being optional lets a case leave it unset.
  std::optional<double> filled;
  std::optional<double> avg;
  // Becomes the transaction time, which orders the fills for matching.
  std::string time;
};

// Builds an order keyed by chain id, with a single leg only when an effect is given, so a nullptr
// effect yields an order with no legs at all.
Order fill_order(const Fill& f) {
  Order o;
  o.orderChainId = f.key;
  o.instrument = f.instrument;
  if (f.effect) {
    OrderLeg leg;
    leg.positionEffect = f.effect;
    o.legs = std::vector<OrderLeg>{leg};
  }
  o.side = f.side;
  o.status = f.status;
  o.filledQuantity = f.filled;
  o.averagePrice = f.avg;
  o.transactionTime = f.time;
  return o;
}

// Closes are matched first in, first out against earlier opening fills of the same instrument and
// the opposite side. In the first case the sell of 120 at 12 takes all 100 at 10 (gain 200) and 20
// of the 50 at 11 (gain 20), giving 220. In the second, the next sell of 30 at 10 takes the 30
// left at 11, giving -30. A closing buy gains when it pays less than the opening sell received:
// (10 − 9) × 10 = 10.
TEST(RealisedPnl, FifoMatching) {
  struct Case {
    const char* name;
    std::vector<Fill> fills;
    std::vector<std::pair<std::string, double>> expect;  // key -> P&L, nothing else
  };
  // A close whose earlier opposite fills are used up gets 0.0, as c2 does in the fifth case, while
  // a close with no such earlier fill at all gets no value. A cancelled order still opens its
  // filled part. NEW and PARTIALLY_FILLED orders take no part. Orders without legs, with a zero or
  // absent fill, or without an average price are skipped, so in the last case c1 sells 5 at 12 but
  // matches only o4's 2 at 10, giving 4.
  const std::vector<Case> cases = {
      {"partial match over two open fills",
       {{"o1", "AAPL", "OPENING", "BUY", "FILLED", 100, 10.0, "2024-01-01T10:00:00Z"},
        {"o2", "AAPL", "OPENING", "BUY", "FILLED", 50, 11.0, "2024-01-01T10:01:00Z"},
        {"c1", "AAPL", "CLOSING", "SELL", "FILLED", 120, 12.0, "2024-01-01T10:02:00Z"}},
       {{"c1", 220.0}}},
      {"the rest of a partly used open fill serves the next close",
       {{"o1", "AAPL", "OPENING", "BUY", "FILLED", 100, 10.0, "2024-01-01T10:00:00Z"},
        {"o2", "AAPL", "OPENING", "BUY", "FILLED", 50, 11.0, "2024-01-01T10:01:00Z"},
        {"c1", "AAPL", "CLOSING", "SELL", "FILLED", 120, 12.0, "2024-01-01T10:02:00Z"},
        {"c2", "AAPL", "CLOSING", "SELL", "FILLED", 30, 10.0, "2024-01-01T10:03:00Z"}},
       {{"c1", 220.0}, {"c2", -30.0}}},
      {"closing buy against a higher opening sell gains",
       {{"o1", "MSFT", "OPENING", "SELL", "FILLED", -10, 10.0, "2024-01-01T10:00:00Z"},
        {"c1", "MSFT", "CLOSING", "BUY", "FILLED", 10, 9.0, "2024-01-01T10:01:00Z"}},
       {{"c1", 10.0}}},
      {"closing buy against a lower opening sell loses",
       {{"o1", "MSFT", "OPENING", "SELL", "FILLED", 10, 8.0, "2024-01-01T10:00:00Z"},
        {"c1", "MSFT", "CLOSING", "BUY", "FILLED", 10, 9.0, "2024-01-01T10:01:00Z"}},
       {{"c1", -10.0}}},
      {"close larger than the open fills gets the matched part",
       {{"o1", "AAPL", "OPENING", "BUY", "FILLED", 5, 10.0, "2024-01-01T10:00:00Z"},
        {"c1", "AAPL", "CLOSING", "SELL", "FILLED", 8, 11.0, "2024-01-01T10:01:00Z"},
        {"c2", "AAPL", "CLOSING", "SELL", "FILLED", 8, 11.0, "2024-01-01T10:02:00Z"}},
       {{"c1", 5.0}, {"c2", 0.0}}},
      {"a cancelled opening order with a partial fill opens its filled part",
       {{"o1", "AAPL", "OPENING", "BUY", "CANCELLED", 3, 10.0, "2024-01-01T10:00:00Z"},
        {"c1", "AAPL", "CLOSING", "SELL", "FILLED", 3, 12.0, "2024-01-01T10:01:00Z"}},
       {{"c1", 6.0}}},
      {"live orders neither open nor close",
       {{"o1", "AAPL", "OPENING", "BUY", "NEW", 3, 10.0, "2024-01-01T10:00:00Z"},
        {"o2", "AAPL", "OPENING", "BUY", "FILLED", 1, 10.0, "2024-01-01T10:00:30Z"},
        {"c1", "AAPL", "CLOSING", "SELL", "PARTIALLY_FILLED", 3, 12.0, "2024-01-01T10:01:00Z"}},
       {}},
      {"instruments are matched separately",
       {{"o1", "AAPL", "OPENING", "BUY", "FILLED", 1, 10.0, "2024-01-01T10:00:00Z"},
        {"c1", "MSFT", "CLOSING", "SELL", "FILLED", 1, 12.0, "2024-01-01T10:01:00Z"}},
       {}},
      {"a close older than every open fill matches nothing",
       {{"c1", "AAPL", "CLOSING", "SELL", "FILLED", 1, 12.0, "2024-01-01T09:00:00Z"},
        {"o1", "AAPL", "OPENING", "BUY", "FILLED", 1, 10.0, "2024-01-01T10:00:00Z"},
        {"c2", "AAPL", "CLOSING", "SELL", "FILLED", 1, 12.0, "2024-01-01T11:00:00Z"}},
       {{"c2", 2.0}}},
      {"a fill opened after a close leaves its P&L alone",
       {{"o1", "AAPL", "OPENING", "BUY", "FILLED", 5, 10.0, "2024-01-01T10:00:00Z"},
        {"c1", "AAPL", "CLOSING", "SELL", "FILLED", 10, 9.0, "2024-01-01T10:01:00Z"},
        {"o2", "AAPL", "OPENING", "BUY", "FILLED", 5, 20.0, "2024-01-01T10:02:00Z"}},
       {{"c1", -5.0}}},
      {"a closing sell takes only opening buys",
       {{"o1", "AAPL", "OPENING", "SELL", "FILLED", -10, 15.0, "2024-01-01T10:00:00Z"},
        {"o2", "AAPL", "OPENING", "BUY", "FILLED", 10, 10.0, "2024-01-01T10:01:00Z"},
        {"c1", "AAPL", "CLOSING", "SELL", "FILLED", 10, 11.0, "2024-01-01T10:02:00Z"}},
       {{"c1", 10.0}}},
      {"a closing buy takes only opening sells",
       {{"o1", "AAPL", "OPENING", "BUY", "FILLED", 5, 10.0, "2024-01-01T10:00:00Z"},
        {"o2", "AAPL", "OPENING", "SELL", "FILLED", -5, 20.0, "2024-01-01T10:01:00Z"},
        {"c1", "AAPL", "CLOSING", "BUY", "FILLED", 5, 18.0, "2024-01-01T10:02:00Z"},
        {"c2", "AAPL", "CLOSING", "SELL", "FILLED", 5, 12.0, "2024-01-01T10:03:00Z"}},
       {{"c1", 10.0}, {"c2", 10.0}}},
      {"open fills of the close's own side only: no P&L",
       {{"o1", "AAPL", "OPENING", "SELL", "FILLED", -5, 10.0, "2024-01-01T10:00:00Z"},
        {"c1", "AAPL", "CLOSING", "SELL", "FILLED", 5, 12.0, "2024-01-01T10:01:00Z"}},
       {}},
      {"no legs, no average price or zero fill: ignored",
       {{"o1", "AAPL", nullptr, "BUY", "FILLED", 1, 10.0, "2024-01-01T10:00:00Z"},
        {"o2", "AAPL", "OPENING", "BUY", "FILLED", 0, 10.0, "2024-01-01T10:00:01Z"},
        {"o3", "AAPL", "OPENING", "BUY", "FILLED", 1, std::nullopt, "2024-01-01T10:00:02Z"},
        {"o4", "AAPL", "OPENING", "BUY", "FILLED", 2, 10.0, "2024-01-01T10:00:03Z"},
        {"c0", "AAPL", "CLOSING", "SELL", "FILLED", std::nullopt, 12.0, "2024-01-01T10:00:04Z"},
        {"c1", "AAPL", "CLOSING", "SELL", "FILLED", 5, 12.0, "2024-01-01T10:01:00Z"}},
       {{"c1", 4.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Order> orders;
    for (const Fill& f : c.fills) orders.push_back(fill_order(f));
    // Hand them over newest first, as the orders table lists them, and in
    // the order given (which needs a sort): both give the same result.
    std::vector<const Order*> newest_first;
    // The cases list their fills oldest first, so walking them backwards gives the table's
    // newest-first order.
    for (auto it = orders.rbegin(); it != orders.rend(); ++it) newest_first.push_back(&*it);
    std::vector<const Order*> as_given;
    for (const Order& o : orders) as_given.push_back(&o);
    // realised_pnl must give the same values whichever of the two row orders it receives; the
    // second order needs its own sort by time.
    for (const auto* rows : {&newest_first, &as_given}) {
      auto pnl = realised_pnl(*rows);
      // The result holds one optional per input row, aligned by index, so pnl[i] belongs to
      // rows[i].
      ASSERT_EQ(pnl.size(), rows->size());
      std::vector<std::pair<std::string, double>> got;
      for (std::size_t i = 0; i < pnl.size(); ++i)
        if (pnl[i]) got.emplace_back(*(*rows)[i]->orderChainId, *pnl[i]);
      std::sort(got.begin(), got.end());
      auto want = c.expect;
      std::sort(want.begin(), want.end());
      ASSERT_EQ(got.size(), want.size());
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first);
        // A tolerance rather than exact equality, since the sums run through floating-point
        // products.
        EXPECT_NEAR(got[i].second, want[i].second, 1e-9) << got[i].first;
      }
    }
    // The table's kept P&L gives the same values.
    SessionOrders table;
    // All of the case's orders go in as one batch, and expect_listing_afresh then checks the
    // table's kept listing and P&L against values worked out afresh.
    sync_session_orders(table, orders);
    testing::expect_listing_afresh(table);
  }
}

TEST(RealisedPnl, EqualTimesKeepTheTableOrder) {
  // Two opening fills at the same second: the table lists "a" before "b", so
  // "a" is the older open fill and the close is matched against it first.
  SessionOrders table;
  sync_session_orders(
      table,
      std::vector<Order>{
          fill_order({"b", "AAPL", "OPENING", "BUY", "FILLED", 1, 20.0, "2024-01-01T10:00:00Z"}),
          fill_order({"a", "AAPL", "OPENING", "BUY", "FILLED", 1, 10.0, "2024-01-01T10:00:00Z"}),
          fill_order({"c", "AAPL", "CLOSING", "SELL", "FILLED", 1, 15.0, "2024-01-01T10:05:00Z"}),
          fill_order({"d", "AAPL", "CLOSING", "SELL", "FILLED", 1, 15.0, "2024-01-01T10:05:00Z"}),
      });
  auto rows = sorted_order_refs(table);
  std::vector<std::string> keys;
  for (const Order* o : rows) keys.push_back(*o->orderChainId);
  // Equal times are broken by key ascending, so c precedes d and a precedes b even though the list
  // is newest first.
  EXPECT_EQ(keys, (std::vector<std::string>{"c", "d", "a", "b"}));
  // Within equal times the matching treats the row listed first as the older one, which is why c,
  // not d, meets a's fill at 10.
  auto pnl = realised_pnl(rows);
  ASSERT_EQ(pnl.size(), 4u);
  EXPECT_EQ(pnl[0], 5.0);   // c, the older close, takes a's fill at 10
  EXPECT_EQ(pnl[1], -5.0);  // d takes b's at 20
  EXPECT_EQ(pnl[2], std::nullopt);
  EXPECT_EQ(pnl[3], std::nullopt);
  // The table's kept P&L for each row must agree with a fresh realised_pnl over its own listing.
  for (std::size_t i = 0; i < pnl.size(); ++i) EXPECT_EQ(table.rows().pnl(i), pnl[i]) << i;
}

// --- the kept listing ---------------------------------------------------------

// Orders of a small world (few instruments, few distinct times, so that
// ties, moves and fills of the same instrument are common) changed in
// batches of every size the table handles differently: one at a time, a few,
// many, most of the table. After each batch the kept listing and P&L must be
// those worked out afresh.
TEST(SessionOrders, KeptListingIsTheFreshOneAfterEveryChange) {
  // A fixed seed makes every run draw the same sequence of orders and batches, so a failure
  // reproduces.
  std::mt19937 rng(20240305);
  // Options listed twice, such as FILLED and OPENING below, are drawn twice as often.
  auto pick = [&](auto const& options) { return options[rng() % options.size()]; };
  const std::vector<std::optional<std::string>> times = {
      "2024-01-01T10:00:00Z",           "2024-01-01T10:00:01Z",
      "2024-01-01T10:00:02Z",
      "2024-01-01T10:00:00.500000001Z",  // longer than the 24 bytes held as words
      "2024-01-01T10:00:00.500000002Z", std::nullopt};
  // Both an empty and an absent instrument are drawn, alongside three named ones.
  const std::vector<std::optional<std::string>> instruments = {"AAPL", "MSFT", "IBM", "",
                                                               std::nullopt};
  const std::vector<std::optional<std::string>> statuses = {"FILLED", "FILLED", "CANCELLED", "NEW",
                                                            std::nullopt};
  const std::vector<const char*> effects = {"OPENING", "OPENING", "CLOSING", "CLOSING", nullptr};
  // A negative, a zero and an absent fill let the P&L pass meet the orders it skips.
  const std::vector<std::optional<double>> filled = {1, 2, 5, -3, 0, std::nullopt};
  // Keys have three zero-padded digits, so k000 to k299 sort the same way as strings and as
  // numbers.
  auto random_order = [&](std::size_t key) {
    Order o;
    o.orderChainId = fmt::format("k{:03}", key);
    o.instrument = pick(instruments);
    o.status = pick(statuses);
    if (const char* effect = pick(effects)) {
      OrderLeg leg;
      leg.positionEffect = effect;
      o.legs = std::vector<OrderLeg>{leg};
    }
    o.side = rng() % 2 ? "BUY" : "SELL";
    o.filledQuantity = pick(filled);
    // About one order in five gets no average price; the rest get one of seven whole prices from
    // 10 to 16.
    if (rng() % 5 != 0) o.averagePrice = 10.0 + static_cast<double>(rng() % 7);
    // Half the orders are dated by transaction time and half by issue time, so the listing's
    // fallback is exercised.
    if (rng() % 2)
      o.transactionTime = pick(times);
    else
      o.issueTime = pick(times);
    return o;
  };

  constexpr std::size_t kKeys = 300;
  SessionOrders table;
  // Batch sizes run from one up to the whole key space, and each runs four rounds against the same
  // table, which keeps growing and changing.
  for (std::size_t batch : {1u, 1u, 5u, 20u, 300u, 1u, 3u, 8u, 9u, 200u, 1u, 2u, 40u, 1u}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(fmt::format("batch of {}, round {}", batch, round));
      std::vector<Order> orders;
      for (std::size_t i = 0; i < batch; ++i) {
        const std::size_t key = rng() % kKeys;
        const std::string name = fmt::format("k{:03}", key);
        // A key not yet stored, and one time in three any key, gets a freshly drawn order;
        // otherwise a stored order is copied and one field is changed.
        if (!table.count(name) || rng() % 3 == 0) {
          orders.push_back(random_order(key));
          continue;
        }
        // A new version of a stored order with one thing changed, as most
        // updates are: what the P&L reads, where it is listed, or neither.
        Order o = table.at(name);
        // Six equally likely edits: status, fill, average price, instrument, transaction time or
        // limit price.
        switch (rng() % 6) {
          case 0:
            o.status = pick(statuses);
            break;
          case 1:
            o.filledQuantity = pick(filled);
            break;
          case 2:
            o.averagePrice = 10.0 + static_cast<double>(rng() % 7);
            break;
          case 3:
            o.instrument = pick(instruments);
            break;
          case 4:
            // On an order dated only by issue time this adds a transaction time, which then
            // outranks the issue time and can move the order.
            o.transactionTime = pick(times);
            break;
          default:
            o.limitPrice = static_cast<double>(rng() % 100);
            break;
        }
        orders.push_back(std::move(o));
      }
      // The whole batch goes through a single sync call, so the batch size sets how many rows
      // change at once.
      sync_session_orders(table, orders);
      testing::expect_listing_afresh(table);
      const auto& rows = table.rows();
      // row_of inverts the listing: each row's key maps back to that row's index.
      for (std::size_t i = 0; i < rows.size(); ++i) ASSERT_EQ(table.row_of(rows.key(i)), i);
      EXPECT_EQ(table.row_of("no such key"), std::nullopt);
    }
  }

  // Changed in place, copied and moved: each keeps its listing to itself.
  table["k007"].transactionTime = "2099-01-01T00:00:00Z";
  // The 2099 time is newer than any time drawn, so k007 goes first, which shows that an edit made
  // through operator[] is reflected in the listing.
  EXPECT_EQ(table.rows().key(0), "k007");
  SessionOrders copy = table;
  // Moving k007 back in the original after the copy leaves the copy's listing unchanged, with k007
  // still first.
  table["k007"].transactionTime = "1999-01-01T00:00:00Z";
  testing::expect_listing_afresh(table);
  testing::expect_listing_afresh(copy);
  EXPECT_EQ(copy.rows().key(0), "k007");
  SessionOrders moved = std::move(copy);
  testing::expect_listing_afresh(moved);
  EXPECT_EQ(moved.rows().key(0), "k007");
  // The moved-from table is left with an empty listing.
  EXPECT_TRUE(copy.rows().empty());
  // Copy-assigning from the table brings over its current listing, in which k007 is no longer
  // first.
  moved = table;
  testing::expect_listing_afresh(moved);
  EXPECT_NE(moved.rows().key(0), "k007");
  // Clearing empties both the listing and the key-to-row lookup.
  table.clear();
  EXPECT_TRUE(table.rows().empty());
  EXPECT_EQ(table.row_of("k007"), std::nullopt);
}

// --- today's bounds in New York ------------------------------------------------

std::chrono::system_clock::time_point utc(date::year_month_day d, hours h, minutes m = minutes{0}) {
  // A UTC instant built from a calendar day plus hours and minutes.
  return date::sys_days{d} + h + m;
}

std::int64_t ms(std::chrono::system_clock::time_point t) {
  // Milliseconds since the epoch, the unit today_order_range_ms returns.
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// The range runs from the New York midnight of now's local date up to now. EST is five hours
// behind UTC and EDT four, so that midnight falls at 05:00 or 04:00 UTC. At 03:00 UTC on 15
// January it is 22:00 on the 14th in New York, so the start is 05:00 UTC on the 14th. On both
// switch days the clocks change at 02:00 local, after midnight, so midnight keeps the previous
// day's offset.
TEST(TodayOrderRange, NewYorkMidnight) {
  using namespace date::literals;
  const date::time_zone* ny = date::locate_zone("America/New_York");
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    std::chrono::system_clock::time_point from;
  };
  const std::vector<Case> cases = {
      {"winter, 03:00 UTC is still the previous New York day", utc(2024_y / 1 / 15, hours{3}),
       utc(2024_y / 1 / 14, hours{5})},
      {"winter afternoon", utc(2024_y / 1 / 15, hours{18}), utc(2024_y / 1 / 15, hours{5})},
      {"summer", utc(2024_y / 7 / 4, hours{15}), utc(2024_y / 7 / 4, hours{4})},
      {"summer, the first instant of the day", utc(2024_y / 7 / 4, hours{4}),
       utc(2024_y / 7 / 4, hours{4})},
      {"summer, the last minute of the previous day", utc(2024_y / 7 / 4, hours{3}, minutes{59}),
       utc(2024_y / 7 / 3, hours{4})},
      {"spring switch day: midnight was still EST", utc(2024_y / 3 / 10, hours{12}),
       utc(2024_y / 3 / 10, hours{5})},
      {"autumn switch day: midnight was still EDT", utc(2024_y / 11 / 3, hours{20}),
       utc(2024_y / 11 / 3, hours{4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [from, to] = today_order_range_ms(c.now, ny);
    EXPECT_EQ(to, ms(c.now));
    EXPECT_EQ(from, ms(c.from));
  }
}

TEST(TodayOrderRange, MidnightThatDoesNotExistOrOccursTwice) {
  using namespace date::literals;
  // Havana switches at midnight, which New York never does.
  const date::time_zone* havana = date::locate_zone("America/Havana");
  {
    SCOPED_TRACE("spring: 00:00 is skipped, so the window is 18 hours");
    auto now = utc(2024_y / 3 / 10, hours{12});
    auto [from, to] = today_order_range_ms(now, havana);
    EXPECT_EQ(to, ms(now));
    // A midnight that does not exist yields the same 18-hour window before now as having no zone
    // at all.
    EXPECT_EQ(from, to - 18LL * 3600 * 1000);
  }
  {
    SCOPED_TRACE("autumn: 00:00 occurs twice, the earlier (CDT) one counts");
    auto now = utc(2024_y / 11 / 3, hours{12});
    auto [from, to] = today_order_range_ms(now, havana);
    EXPECT_EQ(from, ms(utc(2024_y / 11 / 3, hours{4})));
  }
  {
    SCOPED_TRACE("no zone at all");
    auto now = utc(2024_y / 7 / 4, hours{15});
    // With a null zone the start is 18 hours before now.
    auto [from, to] = today_order_range_ms(now, nullptr);
    EXPECT_EQ(from, to - 18LL * 3600 * 1000);
  }
}

// The no-argument form reads the system clock, so its end must fall between the two clock reads
// taken around the call.
TEST(TodayOrderRange, NowIsTheClockAndFromIsAtMostADayEarlier) {
  const auto before = ms(std::chrono::system_clock::now());
  auto [from, to] = today_order_range_ms();
  const auto after = ms(std::chrono::system_clock::now());
  EXPECT_GE(to, before);
  EXPECT_LE(to, after);
  EXPECT_LE(from, to);
  // The bound is 25 hours rather than 24, which leaves room for a local day lengthened when clocks
  // fall back.
  EXPECT_GT(from, to - 25LL * 3600 * 1000);
}

}  // namespace
}  // namespace quillterm
