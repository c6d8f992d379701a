// The order lists a stream stamps, and the state taking a stamped list by what
// changed: whatever the lists, the state must end with the list as sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>
#include <utility>

#include "orders_stamper.hpp"
#include "state.hpp"

namespace quillterm {
namespace {

Order order(std::string key, std::string status = "WORKING") {
  Order o;
  o.orderChainId = std::move(key);
  o.status = std::move(status);
  return o;
}

std::vector<Order> orders(std::initializer_list<const char*> keys) {
  std::vector<Order> out;
  for (const char* k : keys) out.push_back(order(k));
  return out;
}

// Each case stamps `before` and then `after` for one account and says what the
// second stamp must tell.
TEST(OrdersStamper, TellsHowAListFollowsTheOneBefore) {
  auto changed = [](std::vector<Order> v, std::size_t i) {
    v[i].status = "FILLED";
    return v;
  };
  const std::vector<Order> abc = orders({"a", "b", "c"});
  std::vector<Order> keyless = abc;
  keyless[1].orderChainId.reset();
  std::vector<Order> empty_key = keyless;  // the same order, its key now empty
  empty_key[1].orderChainId = "";
  empty_key[1].status = "FILLED";
  struct Case {
    const char* name;
    std::vector<Order> before, after;
    bool follows;
    std::vector<std::uint32_t> changed;
  };
  const Case cases[] = {
      {"the same list", abc, abc, true, {}},
      {"one order changed", abc, changed(abc, 1), true, {1}},
      {"two changed", abc, changed(changed(abc, 0), 2), true, {0, 2}},
      {"orders added at the end", abc, orders({"a", "b", "c", "d", "e"}), true, {}},
      {"an added order repeats a key", abc, orders({"a", "b", "c", "a"}), true, {}},
      {"from an empty list", {}, abc, true, {}},
      {"a shorter list", abc, orders({"a", "b"}), false, {}},
      {"an order in another place", abc, orders({"a", "c", "b"}), false, {}},
      {"an order lost its key", abc, keyless, false, {}},
      {"an empty key counts as none", keyless, empty_key, true, {1}},
      {"keyless orders that changed", keyless, changed(keyless, 1), true, {1}},
      {"the list before repeated a key", orders({"a", "a"}), orders({"a", "a"}), false, {}},
      {"the list before repeated an empty key", orders({"", ""}), orders({"", ""}), true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrdersStamper stamper;
    BrokerEvent::Orders first = stamper.stamp("A", c.before);
    BrokerEvent::Orders second = stamper.stamp("A", c.after);
    ASSERT_TRUE(first.change && second.change);
    EXPECT_EQ(first.change->base, 0u);
    EXPECT_NE(second.change->list, 0u);
    EXPECT_NE(second.change->list, first.change->list);
    EXPECT_EQ(second.orders, c.after);
    if (c.follows) {
      EXPECT_EQ(second.change->base, first.change->list);
      EXPECT_EQ(second.change->base_size, c.before.size());
      EXPECT_EQ(second.change->changed, c.changed);
    } else {
      EXPECT_EQ(second.change->base, 0u);
    }
  }
}

// The stamper keeps a digest of each order, not the order: a change in any one field, of the
// order, of a leg or inside its instruments, must still show as a change at its position.
TEST(OrdersStamper, SeesAChangeInEveryField) {
  Order base = order("k");
  base.legs = std::vector<OrderLeg>{OrderLeg{.instrument = "AAPL", .price = 1.5}};
  base.instruments = JsonValue(nlohmann::json::parse(R"([{"symbol":"AAPL","n":1}])"));
  using Change = void (*)(Order&);
  const std::pair<const char*, Change> cases[] = {
      {"account", [](Order& o) { o.account = "A"; }},
      {"orderId", [](Order& o) { o.orderId = "1"; }},
      {"orderCode", [](Order& o) { o.orderCode = "c"; }},
      {"version", [](Order& o) { o.version = 2; }},
      {"clientOrderId", [](Order& o) { o.clientOrderId = "x"; }},
      {"actionCode", [](Order& o) { o.actionCode = "x"; }},
      {"legCount", [](Order& o) { o.legCount = 1; }},
      {"type", [](Order& o) { o.type = "LIMIT"; }},
      {"instrument", [](Order& o) { o.instrument = "AAPL"; }},
      {"status", [](Order& o) { o.status = "FILLED"; }},
      {"finalStatus", [](Order& o) { o.finalStatus = false; }},
      {"side", [](Order& o) { o.side = "BUY"; }},
      {"tif", [](Order& o) { o.tif = "DAY"; }},
      {"issueTime", [](Order& o) { o.issueTime = "t"; }},
      {"transactionTime", [](Order& o) { o.transactionTime = "t"; }},
      {"quantity", [](Order& o) { o.quantity = 0.0; }},
      {"limitPrice", [](Order& o) { o.limitPrice = 1.0; }},
      {"averagePrice", [](Order& o) { o.averagePrice = 1.0; }},
      {"filledQuantity", [](Order& o) { o.filledQuantity = 1.0; }},
      {"remainingQuantity", [](Order& o) { o.remainingQuantity = 1.0; }},
      {"rejectReason", [](Order& o) { o.rejectReason = ""; }},
      {"timeInForce", [](Order& o) { o.timeInForce = "GTC"; }},
      {"createdTime", [](Order& o) { o.createdTime = 0; }},
      {"modifiedTime", [](Order& o) { o.modifiedTime = 0; }},
      {"lastFillTime", [](Order& o) { o.lastFillTime = 0; }},
      {"no legs", [](Order& o) { o.legs.reset(); }},
      {"a leg more", [](Order& o) { o.legs->push_back(o.legs->front()); }},
      {"a leg's price", [](Order& o) { (*o.legs)[0].price = 1.25; }},
      {"a leg's instrument moved to its effect",
       [](Order& o) {
         (*o.legs)[0].positionEffect = std::exchange((*o.legs)[0].instrument, std::nullopt);
       }},
      {"a leg's averagePrice", [](Order& o) { (*o.legs)[0].averagePrice = 0.0; }},
      {"a number inside instruments",
       [](Order& o) {
         o.instruments = JsonValue(nlohmann::json::parse(R"([{"symbol":"AAPL","n":2}])"));
       }},
      {"a key inside instruments",
       [](Order& o) {
         o.instruments = JsonValue(nlohmann::json::parse(R"([{"symbol":"AAPL","m":1}])"));
       }},
      {"a text the same but in another field",
       [](Order& o) {
         o.status = "WORK";
         o.side = "ING";
       }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Order after = base;
    change(after);
    ASSERT_NE(after, base);
    OrdersStamper stamper;
    const auto first = stamper.stamp("A", {order("j"), base});
    const auto second = stamper.stamp("A", {order("j"), after});
    EXPECT_EQ(second.change->base, first.change->list);
    EXPECT_EQ(second.change->changed, std::vector<std::uint32_t>{1});
  }
}

TEST(OrdersStamper, KeepsEachAccountApartAndRepeatedKeysEndTheChain) {
  OrdersStamper stamper;
  const auto a1 = stamper.stamp("A", orders({"a", "b"}));
  const auto b1 = stamper.stamp("B", orders({"x"}));
  const auto a2 = stamper.stamp("A", orders({"a", "b"}));
  const auto b2 = stamper.stamp("B", orders({"x", "y"}));
  EXPECT_EQ(a2.change->base, a1.change->list);
  EXPECT_EQ(b2.change->base, b1.change->list);
  // A key added twice: this list still follows, the next one cannot.
  const auto a3 = stamper.stamp("A", orders({"a", "b", "a"}));
  EXPECT_EQ(a3.change->base, a2.change->list);
  EXPECT_EQ(stamper.stamp("A", orders({"a", "b", "a"})).change->base, 0u);
  // Once the keys are apart again, the chain starts over.
  const auto a5 = stamper.stamp("A", orders({"a", "b"}));
  EXPECT_EQ(a5.change->base, 0u);
  EXPECT_EQ(stamper.stamp("A", orders({"a", "b"})).change->base, a5.change->list);
}

AppState with_account(std::string id) {
  AppState s;
  s.accounts = {Account{.id = id}, Account{.id = "other"}};
  s.current_account = s.accounts[0];
  return s;
}

// Random lists, each a few changes from the one before, some from elsewhere in
// between, some of another account: the state must hold the last current
// list exactly, and must have taken most of them by what changed.
TEST(AppStateStampedOrders, EndsWithEveryListAsSent) {
  std::mt19937 rng(7);
  AppState s = with_account("A");
  OrdersStamper stamper;
  std::vector<Order> day = orders({"k0", "k1", "k2"});
  int patched = 0;
  for (int step = 0; step < 2000; ++step) {
    SCOPED_TRACE(step);
    const int what = static_cast<int>(rng() % 10);
    if (what < 5) {
      day[rng() % day.size()].status = std::to_string(rng() % 5);
    } else if (what < 7) {
      day.push_back(order("k" + std::to_string(day.size())));
    } else if (what == 7 && day.size() > 2) {
      day.pop_back();
    } else if (what == 8) {
      // Not the stamper's: the state's list is then another one.
      s.apply({BrokerEvent::Orders{"A", {order("zz")}}});
      continue;
    } else {
      s.apply({stamper.stamp("other", orders({"o"}))});
      continue;
    }
    BrokerEvent::Orders e = stamper.stamp("A", day);
    const std::uint64_t revision = s.orders_revision;
    const auto taken = s.apply_orders(e);
    ASSERT_EQ(s.orders, day);
    EXPECT_NE(s.orders_revision, revision);
    if (taken == AppState::OrdersTaken::Patched) {
      ++patched;
      EXPECT_EQ(e.orders, day);  // left in the event
      EXPECT_EQ(s.orders_patch.from, revision);
    } else {
      ASSERT_EQ(taken, AppState::OrdersTaken::Replaced);
      EXPECT_EQ(s.orders_patch.from, 0u);
    }
  }
  EXPECT_GT(patched, 1000);
}

// What each way of taking a list leaves in the event, and what it does to the
// state's stamp.
TEST(AppStateStampedOrders, WhatIsLeftAndTheStamp) {
  OrdersStamper stamper;
  AppState s = with_account("A");
  s.orders = orders({"old"});
  auto first = stamper.stamp("A", orders({"a"}));
  EXPECT_EQ(s.apply_orders(first), AppState::OrdersTaken::Replaced);
  EXPECT_EQ(first.orders, orders({"old"}));  // the list it replaced
  EXPECT_EQ(s.orders_stamp, first.change->list);

  auto other = stamper.stamp("other", orders({"x"}));
  const std::uint64_t revision = s.orders_revision;
  EXPECT_EQ(s.apply_orders(other), AppState::OrdersTaken::Dropped);
  EXPECT_EQ(other.orders, orders({"x"}));
  EXPECT_EQ(s.orders_revision, revision);  // nothing changed
  EXPECT_EQ(s.orders_stamp, first.change->list);

  // A change of the orders by anyone else ends what the stamp says.
  s.orders[0].status = "CANCELLED";
  s.orders_changed();
  EXPECT_EQ(s.orders_stamp, 0u);
  auto second = stamper.stamp("A", orders({"a", "b"}));
  ASSERT_NE(second.change->base, 0u);
  EXPECT_EQ(s.apply_orders(second), AppState::OrdersTaken::Replaced);
  EXPECT_EQ(s.orders, orders({"a", "b"}));

  AppState fresh;  // no account yet: parked, whole
  auto parked = stamper.stamp("A", orders({"a", "b", "c"}));
  EXPECT_EQ(fresh.apply_orders(parked), AppState::OrdersTaken::Parked);
  EXPECT_EQ(fresh.pending_orders.at("A"), orders({"a", "b", "c"}));
}

}  // namespace
}  // namespace quillterm
