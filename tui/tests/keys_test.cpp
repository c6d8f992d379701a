// The normal view's keys and the hotkeys, against a recording broker.
#include <gtest/gtest.h>

#include <cmath>

#include "debug_log.hpp"
#include "keys.hpp"
#include "popups.hpp"
#include "support/recording_broker.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

using term::Key;
using term::KeyCode;
using term::KeyEvent;
using term::Modifiers;
using testing::RecordingBroker;

// Builds a character key press. Modifiers default to none, so ch(U'!') is a bare '!' with no
// Shift; the hotkey cases below need both that form and the one with Shift.
KeyEvent ch(char32_t c, Modifiers m = Modifiers::None) {
  return {KeyCode::Char(c), m};
}
// Builds a press of a named key such as Tab, Enter or an arrow.
KeyEvent key(Key k, Modifiers m = Modifiers::None) {
  return {KeyCode(k), m};
}

// Builds a Position with a symbol, an optional quantity and a uid. The uid defaults to "P1", so
// tests pass "P2" or "P9" when two rows must count as different positions, for example when
// another AAPL position takes the first one's place.
Position pos(std::string symbol, std::optional<double> qty, std::string uid = "P1") {
  Position p;
  p.symbol = std::move(symbol);
  p.quantity = qty;
  p.uid = std::move(uid);
  return p;
}

// Each test gets a fresh App that is already connected: SetUp installs the recording broker as the
// connection handle and loads the default hotkeys. Tests that swap in a new RecordingBroker read
// calls from that new one. The member `broker` still points at the first broker unless a test
// assigns it again.
struct Fixture : ::testing::Test {
  App app;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();

  void SetUp() override {
    app.config.hotkeys = config::default_hotkeys();
    app.conn.handle = broker;
  }
  // Puts in or replaces the quote for one symbol in the connection state. The hotkey prices are
  // read from this quote.
  void quote(std::string sym, std::optional<double> bid, std::optional<double> ask,
             std::optional<double> last) {
    app.conn.state.quotes[sym] = PriceQuote{.bid = bid, .ask = ask, .last = last, .symbol = sym};
  }
  // Stores an AAPL order in session_orders under `key`, and that key is also its chain id. Calling
  // it again with the same key replaces the entry. The tests do this to make the same version of
  // an order arrive a second time, or a newer version.
  void add_order(std::string key, std::string time, std::optional<std::string> status = {}) {
    Order o;
    o.orderChainId = key;
    o.transactionTime = time;
    o.status = status;
    o.instrument = "AAPL";
    app.conn.session_orders[key] = o;
  }
};

using NormalKeys = Fixture;

// normal_key returns true when the key should quit. Lower q quits with or without Ctrl; a shifted
// Q does not.
TEST_F(NormalKeys, QuitOnlyOnLowerQ) {
  EXPECT_TRUE(normal_key(app, ch(U'q')));
  EXPECT_TRUE(normal_key(app, ch(U'q', Modifiers::Ctrl)));
  EXPECT_FALSE(normal_key(app, ch(U'Q', Modifiers::Shift)));
}

// The fixture starts connected, so Ctrl+c is refused. d asks the broker to disconnect exactly once
// and drops the handle. A second d then finds no handle and only reports it.
TEST_F(NormalKeys, ConnectAndDisconnectGuards) {
  // Connected: c refuses.
  EXPECT_FALSE(normal_key(app, ch(U'c', Modifiers::Ctrl)));
  EXPECT_EQ(app.status, "Already connected — press d to disconnect");
  // d takes the connection down.
  normal_key(app, ch(U'd'));
  EXPECT_EQ(app.status, "Disconnected");
  EXPECT_FALSE(app.conn.handle);
  EXPECT_EQ(broker->ops(), std::vector<std::string>{"disconnect"});
  // Not connected any more: d says so.
  normal_key(app, ch(U'd'));
  EXPECT_EQ(app.status, "Not connected");
}

// Covers three rows. Run one goes none, then 1 on j, 2 on Down, and wraps to 0 on j. Run two goes
// none, then the last row 2 on k, then 1 and 0, and wraps back to 2.
TEST_F(NormalKeys, SelectionMovesAndWraps) {
  app.conn.state.positions = {pos("A", 1), pos("B", 1), pos("C", 1)};
  struct Step {
    KeyEvent key;
    std::optional<std::size_t> expected;
  };
  // From no selection Down selects row 1 and Up the last row.
  const std::vector<std::vector<Step>> runs = {
      {{ch(U'j'), 1}, {key(Key::Down), 2}, {ch(U'j'), 0}},
      {{ch(U'k'), 2}, {key(Key::Up), 1}, {ch(U'k'), 0}, {ch(U'k'), 2}},
  };
  // Each run clears the selection first, so its first step always checks the rule for moving from
  // no selection.
  for (const auto& run : runs) {
    app.conn.positions_table.select(std::nullopt);
    for (const auto& s : run) {
      normal_key(app, s.key);
      EXPECT_EQ(app.conn.positions_table.selected, s.expected);
    }
  }
  // One row: Down from nothing selects row 0; no rows: nothing moves.
  app.conn.state.positions = {pos("A", 1)};
  // With one row, Down from nothing selects row 0 and not row 1, which would be out of range. With
  // no rows the selection stays empty.
  app.conn.positions_table.select(std::nullopt);
  normal_key(app, ch(U'j'));
  EXPECT_EQ(app.conn.positions_table.selected, 0u);
  app.conn.state.positions.clear();
  app.conn.positions_table.select(std::nullopt);
  normal_key(app, ch(U'j'));
  EXPECT_FALSE(app.conn.positions_table.selected);
}

// Tab flips orders_focus and selects row 0 of the table that gains focus, if that table has rows.
// The positions table is empty here, so it is left unselected.
TEST_F(NormalKeys, TabSelectsFirstRowOfTheTableReceivingFocus) {
  add_order("O1", "2026-01-01T10:00:00Z");
  normal_key(app, key(Key::Tab));
  EXPECT_TRUE(app.orders_focus);
  EXPECT_EQ(app.conn.orders_table.selected, 0u);
  normal_key(app, key(Key::Tab));
  EXPECT_FALSE(app.orders_focus);
  EXPECT_FALSE(app.conn.positions_table.selected);  // no positions: stays unselected
}

// Each case checks one cancel against the status it expects and whether cancel_order went out.
// Only upper-case final words block a cancel: "filled" in lower case still sends. An order's
// account must match the current account "ACC", and an empty account string counts as naming no
// account.
TEST_F(NormalKeys, CancelSelectedOrder) {
  struct Case {
    const char* name;
    std::optional<std::string> status;
    std::string chain_id;
    std::string expected_status;
    bool sent;
    std::optional<std::string> account = std::nullopt;
  };
  const Case cases[] = {
      {"open order", "WORKING", "C1", "Cancelling C1", true},
      {"no status counts as open", std::nullopt, "C1", "Cancelling C1", true},
      {"filled", "FILLED", "C1", "Order already FILLED", false},
      {"canceled spelling", "CANCELED", "C1", "Order already CANCELED", false},
      {"lower case is not final", "filled", "C1", "Cancelling C1", true},
      {"empty chain id", "WORKING", "", "No order ID", false},
      {"the current account's order", "WORKING", "C1", "Cancelling C1", true, "ACC"},
      {"another account's order", "WORKING", "C1",
       "Order of account OTHER — not the current account, not cancelled", false, "OTHER"},
      {"an order naming no account", "NEW", "C1", "Cancelling C1", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<RecordingBroker>();
    app.conn.handle = b;
    // Each case uses chain id "C1", so without this clear the guard left by the previous case's
    // sent cancel would hold the next one back.
    app.conn.guards.clear();  // each case is a first cancel
    app.orders_focus = true;
    app.conn.session_orders.clear();
    Order o;
    o.orderChainId = c.chain_id;
    o.orderId = "ID9";
    o.status = c.status;
    o.account = c.account;
    app.conn.session_orders["k"] = o;
    // Sets the current account that both the account check and the cancel's first argument come
    // from.
    app.conn.state.current_account = Account{.id = "ACC"};
    normal_key(app, ch(U'x'));
    EXPECT_EQ(app.status, c.expected_status);
    EXPECT_EQ(b->calls_to("cancel_order").size(), c.sent ? 1u : 0u);
    if (c.sent) {
      // The cancel sends the current account id and then the chain id "C1". It does not send the
      // order id "ID9".
      EXPECT_EQ(b->calls_to("cancel_order")[0], (RecordingBroker::Args{"ACC", "C1"}));
    }
  }
  // With nothing listed, x asks for a selection. After that, the fixture broker's cancel fails,
  // and the error text is prefixed with "Cancel error: ". Order "Z" has no status, so it counts as
  // open and the request does go out.
  app.conn.session_orders.clear();
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "No order selected — use ↑↓ to select");
  broker->cancel_answer = std::unexpected(Error::http("boom"));
  app.conn.handle = broker;
  add_order("Z", "t");
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Cancel error: HTTP error: boom");
}

// Row 0 has only a positionKey. Its positionCode "PK" serves as both the symbol and the key in the
// close call. Row 1 has an empty symbol and is refused. A selection of 5 points past the two rows
// and reads as no selection.
TEST_F(NormalKeys, ClosePositionWithFallbacks) {
  Position keyed;
  keyed.positionKey = PositionKey{.instrumentId = "1", .positionCode = "PK"};
  app.conn.state.positions = {keyed, pos("", 1)};
  // With nothing selected, x acts on row 0.
  normal_key(app, ch(U'x'));  // no selection: row 0, symbol from the key's code
  EXPECT_EQ(app.status, "Closing PK");
  EXPECT_EQ(broker->calls_to("close_position")[0], (RecordingBroker::Args{"PK", "PK"}));
  app.conn.positions_table.select(1);
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "No symbol for position");
  app.conn.positions_table.select(5);
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "No position selected — use ↑↓ to select");
}

// Until the broker's next word on a position or an order, the screen shows it
// as it was: a second x, or a close hotkey, would send the same request again.
TEST_F(NormalKeys, ASecondCloseOrCancelWaitsForTheUpdate) {
  // Two positions with distinct uids, so the guard on AAPL can be shown to leave MSFT free.
  app.conn.state.positions = {pos("AAPL", 100), pos("MSFT", 5, "P2")};
  app.conn.active_symbol = "AAPL";
  quote("AAPL", 99.0, 101.0, 100.0);
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Closing AAPL");
  // After AAPL's close, three keys are all held by the same guard: x, the Shift+X close hotkey and
  // the Shift+C close-half hotkey. Close half would have gone out as a place_order, and none did.
  for (const KeyEvent& again : {ch(U'x'), ch(U'X', Modifiers::Shift), ch(U'C', Modifiers::Shift)}) {
    app.status.clear();
    normal_key(app, again);
    EXPECT_EQ(app.status, "Close of AAPL already sent");
  }
  EXPECT_EQ(broker->calls_to("close_position").size(), 1u);
  EXPECT_TRUE(broker->calls_to("place_order").empty()) << "close half waits too";

  // Another position is not held up; the same list again is no news of AAPL.
  app.conn.positions_table.select(1);
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Closing MSFT");
  app.conn.positions_table.select(0);
  // Assigns an equal list, with AAPL still at 100 and uid P1. That is not news of AAPL, so the
  // guard holds.
  app.conn.state.positions = {pos("AAPL", 100), pos("MSFT", 5, "P2")};
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Close of AAPL already sent");
  // The position changed: a new close may go.
  app.conn.state.positions = {pos("AAPL", 40), pos("MSFT", 5, "P2")};
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Closing AAPL");
  EXPECT_EQ(broker->calls_to("close_position").size(), 3u);

  // Switches focus to the orders table to repeat the check for cancels on chain C1.
  app.orders_focus = true;
  add_order("C1", "2026-01-01T10:00:00Z", "WORKING");
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Cancelling C1");
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Cancel of C1 already sent");
  add_order("C1", "2026-01-01T10:00:00Z", "WORKING");  // the same version again
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Cancel of C1 already sent");
  // A status on the way is no sign that the cancel is done: a second one would go out behind it.
  add_order("C1", "2026-01-01T10:00:01Z", "PENDINGCANCEL");
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Cancel of C1 already sent");
  EXPECT_EQ(broker->calls_to("cancel_order").size(), 1u);
}

// A request the broker refused went nowhere and may be tried again at once; one
// that got no answer may have gone through, and is held like a sent one.
TEST_F(NormalKeys, ARefusedCloseOrCancelMayBeRetriedOneWithoutAnswerMayNot) {
  // The refused case uses a plain HTTP error; the no-answer case wraps one in Error::no_answer.
  // Each case presses x twice on the position and then twice on the order. A refused request
  // leaves no guard, so both calls go out. A request with no answer is held after one.
  app.conn.state.positions = {pos("AAPL", 100)};
  add_order("C1", "2026-01-01T10:00:00Z", "WORKING");
  struct Case {
    const char* name;
    Error error;
    bool held;
  };
  const Case cases[] = {
      {"refused", Error::http("HTTP 400"), false},
      {"no answer", Error::no_answer(Error::http("timed out")), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the guards so that whatever one case leaves behind cannot hold the next case's first
    // close or cancel.
    app.conn.guards.clear();
    auto b = std::make_shared<RecordingBroker>();
    b->close_answer = std::unexpected(c.error);
    b->cancel_answer = std::unexpected(c.error);
    app.conn.handle = b;
    // Only the status after each second x is kept, so `second` ends with two entries: the
    // position's first, then the order's.
    std::vector<std::string> second;  // the status after the second x, position then order
    for (bool orders : {false, true}) {
      app.orders_focus = orders;
      normal_key(app, ch(U'x'));
      normal_key(app, ch(U'x'));
      second.push_back(app.status);
    }
    EXPECT_EQ(b->calls_to("close_position").size(), c.held ? 1u : 2u);
    EXPECT_EQ(b->calls_to("cancel_order").size(), c.held ? 1u : 2u);
    // The refusal keeps telling that the first one's outcome is unknown.
    const std::vector<std::string> expected =
        c.held
            ? std::vector<std::string>{"Close of AAPL already sent — no answer yet; check Orders",
                                       "Cancel of C1 already sent — no answer yet; check Orders"}
            : std::vector<std::string>{fmt::format("Close error: {}", c.error.to_string()),
                                       fmt::format("Cancel error: {}", c.error.to_string())};
    EXPECT_EQ(second, expected);
  }
}

// A guard ends on what only the request's effect brings, or kHold after its outcome; other news
// of the position or the order (a poll's new average cost, a PendingCancel) does not end it.
TEST(SendGuards, EndOnTheEffectOrTimeNotOnOtherNews) {
  using namespace std::chrono_literals;
  // SendGuards is driven with explicit time points built from t0, so the hold time is tested
  // without sleeping.
  const auto t0 = SendGuards::Clock::now();
  Position aapl = pos("AAPL", 100);
  // A cost basis is set so that the "a new average cost" case really changes a field that does not
  // end the guard.
  aapl.costBasis = 10.0;
  const Position msft = pos("MSFT", 5, "P2");
  const std::vector<Position> sent_with = {aapl, msft};
  // Copies aapl, lets `change` edit the copy, and returns it next to the unchanged msft.
  auto with = [&](auto change) {
    Position p = aapl;
    change(p);
    return std::vector<Position>{p, msft};
  };
  struct CloseCase {
    const char* name;
    std::vector<Position> now;
    std::chrono::milliseconds after;
    bool held;
  };
  // The list of positions at check time, how long after the send, and whether the guard still
  // holds. It holds at 4999 ms and has lapsed at 5 s, which pins kHold between the two. Changes to
  // cost, margin or time do not end it; changes to quantity, presence or uid do.
  const CloseCase closes[] = {
      {"the same list", sent_with, 4999ms, true},
      {"a new average cost", with([](Position& p) { p.costBasis = 10.5; }), 1ms, true},
      {"a new margin rate and time", with([](Position& p) {
         p.marginRate = 0.25;
         p.modifiedTime = 17;
       }),
       1ms, true},
      {"another position changed", {aapl, pos("MSFT", 1, "P2")}, 1ms, true},
      {"another position of the name came", {aapl, msft, pos("AAPL", 3, "P9")}, 1ms, true},
      {"its quantity changed", with([](Position& p) { p.quantity = 40; }), 1ms, false},
      {"its quantity is gone", with([](Position& p) { p.quantity.reset(); }), 1ms, false},
      {"it is gone", {msft}, 1ms, false},
      {"another position in its place", {pos("AAPL", 100, "P9"), msft}, 1ms, false},
      {"kHold after the outcome", sent_with, 5s, false},
  };
  for (const CloseCase& c : closes) {
    SCOPED_TRACE(c.name);
    // Each case runs with an answered and an unanswered send. A held result must hand back the
    // same unanswered flag it was recorded with.
    for (bool unanswered : {false, true}) {
      SendGuards guards;
      guards.close_sent("AAPL", sent_with, unanswered, t0);
      auto held = guards.close_pending("AAPL", c.now, t0 + c.after);
      ASSERT_EQ(held.has_value(), c.held);
      if (held) {
        EXPECT_EQ(held->unanswered, unanswered);
      }
      // A guard is kept per symbol: MSFT was never sent, so it is never held.
      EXPECT_FALSE(guards.close_pending("MSFT", sent_with, t0 + 1ms)) << "only the name sent";
      // Once ended, the same list again does not bring it back.
      if (!c.held) {
        EXPECT_FALSE(guards.close_pending("AAPL", sent_with, t0 + 2ms));
      }
    }
  }

  // The order as it stood when the cancel went out.
  Order working;
  working.orderChainId = "C1";
  working.status = "WORKING";
  working.transactionTime = "2026-01-01T10:00:00Z";
  // Copies the working order with a new status and time, to stand for a later version of it in the
  // list.
  auto as = [&](const char* status, const char* time) {
    Order o = working;
    o.status = status;
    o.transactionTime = time;
    return std::optional<Order>(o);
  };
  struct CancelCase {
    const char* name;
    std::optional<Order> now;  // its entry in the list, none when it left
    std::chrono::milliseconds after;
    bool held;
  };
  // PENDINGCANCEL, and a partial fill that leaves the order WORKING, both keep the guard.
  // CANCELLED, FILLED or the order leaving the list end it, and so does reaching 5 s.
  const CancelCase cancels[] = {
      {"listed as it was", working, 4999ms, true},
      {"PendingCancel", as("PENDINGCANCEL", "2026-01-01T10:00:01Z"), 1ms, true},
      {"partly filled, still working",
       [&] {
         auto o = as("WORKING", "2026-01-01T10:00:02Z");
         o->filledQuantity = 3;
         return o;
       }(),
       1ms, true},
      {"cancelled", as("CANCELLED", "2026-01-01T10:00:03Z"), 1ms, false},
      {"filled", as("FILLED", "2026-01-01T10:00:03Z"), 1ms, false},
      {"it left the list", std::nullopt, 1ms, false},
      {"kHold after the outcome", as("PENDINGCANCEL", "2026-01-01T10:00:01Z"), 5s, false},
  };
  for (const CancelCase& c : cancels) {
    SCOPED_TRACE(c.name);
    for (bool unanswered : {false, true}) {
      SendGuards guards;
      guards.cancel_sent("C1", unanswered, t0);
      // Passes nullptr when the case has the order gone from the list. Otherwise it passes a
      // pointer to the case's copy of the order.
      auto held = guards.cancel_pending("C1", c.now ? &*c.now : nullptr, t0 + c.after);
      ASSERT_EQ(held.has_value(), c.held);
      if (held) {
        EXPECT_EQ(held->unanswered, unanswered);
      }
      // Guards are kept per chain id, so C2 is free.
      EXPECT_FALSE(guards.cancel_pending("C2", &working, t0 + 1ms)) << "only the order sent";
      if (!c.held) {
        EXPECT_FALSE(guards.cancel_pending("C1", &working, t0 + 2ms));
      }
    }
  }

  // clear() forgets both kinds.
  SendGuards guards;
  // Sets one guard of each kind so that clear() can be shown to drop both.
  guards.close_sent("AAPL", sent_with, false, t0);
  guards.cancel_sent("C1", false, t0);
  guards.clear();
  EXPECT_FALSE(guards.close_pending("AAPL", sent_with, t0 + 1ms));
  EXPECT_FALSE(guards.cancel_pending("C1", &working, t0 + 1ms));
}

// Refresh asks for positions, then orders, then order history, in that order. The fetched order
// lands in session_orders under its orderId "77". A failed orders fetch is reported as "Refresh
// error: " followed by the error's text.
TEST_F(NormalKeys, RefreshAppliesPositionsAndOrdersThenAsksForHistory) {
  app.conn.state.current_account = Account{.id = "ACC"};
  broker->positions_answer = std::vector<Position>{pos("MSFT", 3)};
  Order o;
  o.orderId = "77";
  broker->orders_answer = std::vector<Order>{o};
  normal_key(app, ch(U'r'));
  EXPECT_EQ(app.status, "Refreshed");
  EXPECT_EQ(app.conn.state.positions.size(), 1u);
  EXPECT_EQ(app.conn.session_orders.count("77"), 1u);
  EXPECT_EQ(broker->ops(),
            (std::vector<std::string>{"get_positions", "get_orders", "request_order_history"}));

  broker->orders_answer = std::unexpected(Error::config("down"));
  normal_key(app, ch(U'r'));
  EXPECT_EQ(app.status, "Refresh error: config error: down");
}

// When only the history request fails, the status names it with an "order history: " prefix, but
// the positions and orders already fetched stay applied.
TEST_F(NormalKeys, RefreshSaysSoWhenTheOrderHistoryRequestFailsAndKeepsWhatItFetched) {
  app.conn.state.current_account = Account{.id = "ACC"};
  broker->positions_answer = std::vector<Position>{pos("MSFT", 3)};
  Order o;
  o.orderId = "77";
  broker->orders_answer = std::vector<Order>{o};
  broker->history_answer = std::unexpected(Error::http("timed out"));
  normal_key(app, ch(U'r'));
  EXPECT_EQ(app.status, "Refresh error: order history: HTTP error: timed out");
  EXPECT_EQ(app.conn.state.positions.size(), 1u);
  EXPECT_EQ(app.conn.session_orders.count("77"), 1u);
}

// A default-built Listing means the back end does not fetch that list, and the old rows stay. An
// empty vector means it fetched nothing, and the list is emptied. A failed positions fetch keeps
// both lists, even though the orders answer was empty.
TEST_F(NormalKeys, RefreshKeepsAListTheBackEndDoesNotFetchAndEmptiesAFetchedEmptyOne) {
  app.conn.state.current_account = Account{.id = "ACC"};
  Order o;
  o.orderId = "5";
  struct Case {
    Result<Listing<Position>> positions;
    Result<Listing<Order>> orders;
    std::size_t positions_left;
    std::size_t orders_left;
  };
  const Case cases[] = {
      {Listing<Position>{}, Listing<Order>{}, 2, 1},                         // none offered
      {std::vector<Position>{}, Listing<Order>{}, 0, 1},                     // ran, empty
      {Listing<Position>{}, std::vector<Order>{}, 2, 0},                     // ran, empty
      {std::unexpected(Error::config("gone")), std::vector<Order>{}, 2, 1},  // failed
  };
  // Each case starts again from two positions and one order, so the counts left show exactly what
  // that refresh did.
  for (const Case& c : cases) {
    app.conn.state.positions = {pos("AAPL", 1), pos("MSFT", 2)};
    app.conn.state.orders = {o};
    broker->positions_answer = c.positions;
    broker->orders_answer = c.orders;
    normal_key(app, ch(U'r'));
    EXPECT_EQ(app.status, c.positions ? "Refreshed" : "Refresh error: config error: gone");
    EXPECT_EQ(app.conn.state.positions.size(), c.positions_left);
    EXPECT_EQ(app.conn.state.orders.size(), c.orders_left);
  }
  // Without an orders fetch the history request still goes out.
  EXPECT_EQ(broker->calls_to("request_order_history").size(), 3u);
}

// Without a handle, a, r and x all say "Not connected". With a handle and no accounts, a says so.
// With accounts A and B and B current, a opens the account switcher with B's index 1 chosen.
TEST_F(NormalKeys, NotConnectedTexts) {
  app.conn.handle = nullptr;
  for (char32_t c : {U'a', U'r', U'x'}) {
    app.status.clear();
    normal_key(app, ch(c));
    EXPECT_EQ(app.status, "Not connected");
  }
  app.conn.handle = broker;
  normal_key(app, ch(U'a'));
  EXPECT_EQ(app.status, "No accounts available");
  app.conn.state.accounts = {Account{.id = "A"}, Account{.id = "B"}};
  app.conn.state.current_account = Account{.id = "B"};
  normal_key(app, ch(U'a'));
  EXPECT_EQ(app.mode, Mode::SwitchAccount);
  EXPECT_EQ(app.account_index, 1u);
}

// parse_hotkey and hotkey_matches together: a text that does not parse counts as no match.
// "Shift+!" matches '!' with or without Shift, but "!" only matches without it. Ctrl+e does not
// match Ctrl+Alt+e. An unknown word such as "Meta" is dropped.
TEST(HotkeyParsing, KeyTextsAndMatching) {
  struct Case {
    const char* text;
    KeyEvent press;
    bool matches;
  };
  const Case cases[] = {
      {"Shift+!", ch(U'!'), true},
      {"Shift+!", ch(U'!', Modifiers::Shift), true},
      {"!", ch(U'!', Modifiers::Shift), false},
      {"!", ch(U'!'), true},
      {"Ctrl+e", ch(U'e', Modifiers::Ctrl | Modifiers::Alt), false},
      {"Ctrl+e", ch(U'e', Modifiers::Ctrl), true},
      {"Ctrl+Alt+e", ch(U'e', Modifiers::Ctrl | Modifiers::Alt), true},
      {"Meta+e", ch(U'e'), true},  // unknown modifier word ignored
      {"Space", ch(U' '), true},
      {"Enter", key(Key::Enter), true},
      {"F5", key(Key::F), false},
      {"é", ch(U'é'), false},
      {"Shift+", ch(U'+'), false},
      {"", ch(U' '), false},
      {"C", ch(U'C', Modifiers::Shift), false},
      {"Shift+C", ch(U'C', Modifiers::Shift), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_hotkey(c.text);
    EXPECT_EQ(parsed.has_value() && hotkey_matches(*parsed, c.press), c.matches);
  }
}

// An ignored modifier word is named at start-up, with the key the binding then
// fires on; bindings whose words are all known, or that name no key, say nothing.
TEST(HotkeyParsing, IgnoredModifierWordsAreNamed) {
  // Every binding is a limit_sell of 1 with offset 0.05; only the key text varies. The default
  // bindings give no notes. Of the five bindings, "Shift+!" and "Atl+F5" give none, and the rest
  // give one note each, in input order.
  auto binding = [](const char* key) { return HotkeyBinding{key, "limit_sell", 1.0, 0.05}; };
  EXPECT_EQ(ignored_modifier_notes(config::default_hotkeys()), std::vector<std::string>{});
  const std::vector<std::string> want = {
      "config: hotkey 'Atl+1': unknown modifier 'Atl' — it fires on the plain key '1'",
      "config: hotkey 'Ctrl+Meta+Shift+e': unknown modifier 'Meta' — it fires on 'Ctrl+Shift+e'",
      "config: hotkey '+x': unknown modifier '' — it fires on the plain key 'x'"};
  EXPECT_EQ(ignored_modifier_notes({binding("Atl+1"), binding("Shift+!"), binding("Atl+F5"),
                                    binding("Ctrl+Meta+Shift+e"), binding("+x")}),
            want);
}

using Hotkeys = Fixture;

// The 'e' binding sells 2 at the bid plus 0.05, or at the last price when there is no bid: 10
// gives 10.05, and 9.5 gives 9.55. The argument slots checked are the side, the order type, the
// price and the time in force. Only the leading characters of the price are compared.
TEST_F(Hotkeys, LimitSellPricedFromBidOrLastPlusOffset) {
  app.config.hotkeys = {HotkeyBinding{"e", "limit_sell", 2.0, 0.05}};
  app.conn.active_symbol = "AAPL";
  struct Case {
    std::optional<double> bid, last;
    std::string price;
  };
  const Case cases[] = {{10.0, std::nullopt, "10.05"}, {std::nullopt, 9.5, "9.55"}};
  for (const auto& c : cases) {
    // A fresh broker for each case, so the call list has one entry and the broker's answer reads
    // "order-1" each time.
    broker = std::make_shared<RecordingBroker>();
    app.conn.handle = broker;
    quote("AAPL", c.bid, std::nullopt, c.last);
    normal_key(app, ch(U'e'));
    auto calls = broker->calls_to("place_order");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][1], "SELL");
    EXPECT_EQ(calls[0][3], "LIMIT");
    EXPECT_EQ(calls[0][4].substr(0, c.price.size()), c.price);
    EXPECT_EQ(calls[0][6], "DAY");
    EXPECT_EQ(app.status, "Sell AAPL ×2 @ " + c.price + " → order-1");
  }
  // With no quote at all, the hotkey names the symbol and asks for a refresh.
  app.conn.state.quotes.clear();
  normal_key(app, ch(U'e'));
  EXPECT_EQ(app.status, "No quote for AAPL — press r");
}

// The debug line writes the quantity as the shortest plain decimal that reads
// back as the same number, never in exponent form.
TEST_F(Hotkeys, DebugLineQuantitiesArePlainDecimals) {
  // A limit_buy with no offset is priced at the ask of 10, shown as 10.00. The quantity text is
  // what the test checks: 1e-5 becomes "0.00001" and 1e20 is written out in full, with no
  // exponent.
  quillterm::testing::TempDir dir;
  const auto log = dir.path() / "debug.log";
  init_debug_log(log.string());
  app.conn.active_symbol = "AAPL";
  quote("AAPL", 9.0, 10.0, std::nullopt);
  const std::pair<double, const char*> cases[] = {
      {0.00001, "0.00001"}, {1e20, "100000000000000000000"}, {2.5, "2.5"}, {100, "100"},
      {0.1, "0.1"},
  };
  std::string want;
  for (const auto& [qty, text] : cases) {
    app.config.hotkeys = {HotkeyBinding{"e", "limit_buy", qty, {}}};
    normal_key(app, ch(U'e'));
    want += fmt::format("hotkey limit_buy AAPL x{} @ 10.00\n", text);
  }
  EXPECT_EQ(quillterm::testing::read_file(log), want);
}

// Quote plus offset carries binary noise (10.04 + 0.01 is 10.049999999999999):
// what goes out, and what the status and the debug line show, is the price
// meant, on the instrument's tick when the state knows it.
TEST_F(Hotkeys, ComputedPricesAreTheDecimalMeantOnTheTick) {
  // Buys price from the ask and sells from the bid. 10.04+0.01 goes out as "10.05", 26.8+0.01 as
  // "26.81" and 149.13+0.05 as "149.18". With a 0.25 tick, 100.13 becomes 100.25. With a 0.005
  // tick, 10.121+0.006 becomes 10.125. An ask of 5 goes out as "5" but shows as 5.00.
  quillterm::testing::TempDir dir;
  const auto log = dir.path() / "debug.log";
  init_debug_log(log.string());
  struct Case {
    const char* action;
    double bid, ask;
    std::optional<double> offset, tick;
    std::string sent, status;
  };
  const Case cases[] = {
      {"limit_buy", 10.03, 10.04, 0.01, {}, "10.05", "Buy AAPL ×1 @ 10.05 → order-1"},
      {"limit_buy", 26.7, 26.8, 0.01, {}, "26.81", "Buy AAPL ×1 @ 26.81 → order-1"},
      {"limit_sell", 149.13, 149.2, 0.05, {}, "149.18", "Sell AAPL ×1 @ 149.18 → order-1"},
      {"limit_buy", 100.0, 100.13, {}, 0.25, "100.25", "Buy AAPL ×1 @ 100.25 → order-1"},
      {"limit_sell", 10.121, 10.2, 0.006, 0.005, "10.125", "Sell AAPL ×1 @ 10.125 → order-1"},
      {"limit_buy", 5.0, 5.0, {}, {}, "5", "Buy AAPL ×1 @ 5.00 → order-1"},
  };
  std::string want_log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sent);
    broker = std::make_shared<RecordingBroker>();
    app.conn.handle = broker;
    app.config.hotkeys = {HotkeyBinding{"e", c.action, {}, c.offset}};
    app.conn.state.instruments = {Instrument{.symbol = "AAPL", .priceIncrement = c.tick}};
    quote("AAPL", c.bid, c.ask, std::nullopt);
    app.conn.active_symbol = "AAPL";
    normal_key(app, ch(U'e'));
    auto calls = broker->calls_to("place_order");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][4], c.sent);
    EXPECT_EQ(app.status, c.status);
    // Takes the price from the status text, between "@ " and the next space, so the debug line
    // must show the same text as the status.
    const std::string shown = c.status.substr(c.status.find('@') + 2);
    want_log += fmt::format("hotkey {} AAPL x1 @ {}\n", c.action, shown.substr(0, shown.find(' ')));
  }
  // Close-half is priced the same way.
  broker = std::make_shared<RecordingBroker>();
  app.conn.handle = broker;
  app.config.hotkeys = config::default_hotkeys();
  // A short of 7 makes close half a BUY of 3.5 at the ask. On the 0.05 tick, 101.03 goes out as
  // 101.05.
  app.conn.state.positions = {pos("AAPL", -7)};
  app.conn.state.instruments = {Instrument{.symbol = "AAPL", .priceIncrement = 0.05}};
  quote("AAPL", 101.0, 101.03, std::nullopt);
  normal_key(app, ch(U'C', Modifiers::Shift));
  ASSERT_EQ(broker->calls_to("place_order").size(), 1u);
  EXPECT_EQ(broker->calls_to("place_order")[0][4], "101.05");
  EXPECT_EQ(app.status, "Close ½ AAPL ×3.5 @ 101.05 → order-1");
  want_log += "hotkey close_half AAPL x3.5 @ 101.05\n";
  EXPECT_EQ(quillterm::testing::read_file(log), want_log);
}

// Both bindings fire with the same bad quantity. Negatives, zero, -0.0, NaN and -inf all read
// "above 0", and only +inf reads "finite". replace(7, 7, ...) swaps the seven-character "Shift+!"
// that follows "Hotkey " for "Alt+1".
TEST_F(Hotkeys, QuantityMustBeAFiniteNumberAboveZero) {
  app.conn.active_symbol = "AAPL";
  quote("AAPL", 9.0, 10.0, std::nullopt);
  struct Case {
    double qty;
    const char* status;
  };
  const Case cases[] = {
      {-3, "Hotkey Shift+!: quantity must be above 0"},
      {0, "Hotkey Shift+!: quantity must be above 0"},
      {-0.0, "Hotkey Shift+!: quantity must be above 0"},
      {std::nan(""), "Hotkey Shift+!: quantity must be above 0"},
      {-HUGE_VAL, "Hotkey Shift+!: quantity must be above 0"},
      {HUGE_VAL, "Hotkey Shift+!: quantity must be a finite number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.qty);
    app.config.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", c.qty, {}},
                          HotkeyBinding{"Alt+1", "limit_sell", c.qty, {}}};
    normal_key(app, ch(U'!'));
    EXPECT_EQ(app.status, c.status);
    normal_key(app, ch(U'1', Modifiers::Alt));
    EXPECT_EQ(app.status, std::string(c.status).replace(7, 7, "Alt+1"));
  }
  EXPECT_TRUE(broker->calls_to("place_order").empty());
  // Unset is 1, and a fraction above 0 goes out as configured.
  app.config.hotkeys = {HotkeyBinding{"e", "limit_buy", {}, {}},
                        HotkeyBinding{"f", "limit_buy", 0.5, {}}};
  // An unset quantity sends "1", and 0.5 goes out as "0.5". The status must show ×0.5 and not a
  // value rounded down to 0.
  normal_key(app, ch(U'e'));
  normal_key(app, ch(U'f'));
  auto calls = broker->calls_to("place_order");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][2], "1");
  EXPECT_EQ(calls[1][2], "0.5");
  EXPECT_EQ(app.status, "Buy AAPL ×0.5 @ 10.00 → order-1") << "not ×0";
}

// A quote-priced limit at or below 0 never goes out: a negative offset past a
// small quote, or a tick that rounds a few cents down to 0.
TEST_F(Hotkeys, NoLimitAtOrBelowZero) {
  // Each case is a limit price from a quote plus an offset, optionally put on a tick, and checks
  // whether it goes out. 0.03-0.05 is -0.02, and the 0.05 tick moves it to 0.00. 0.02-0.02 is 0.
  // 0.02-0.5 shows as -0.50. 0.04-0.01 goes out as 0.05 on the tick, and 0.07-0.05 goes out as
  // 0.02.
  struct Case {
    const char* name;
    const char* action;
    std::optional<double> bid, ask, offset, tick, position;
    const char* sent;  // the limit sent, or nullptr for none
    std::string status;
  };
  const std::string refused = " is not above 0 — order not sent";
  const Case cases[] = {
      {"sell below 0",
       "limit_sell",
       0.03,
       0.04,
       -0.05,
       {},
       {},
       nullptr,
       "Hotkey e: price -0.02" + refused},
      {"sell onto 0 by the tick",
       "limit_sell",
       0.03,
       0.04,
       -0.05,
       0.05,
       {},
       nullptr,
       "Hotkey e: price 0.00" + refused},
      {"buy at 0",
       "limit_buy",
       0.01,
       0.02,
       -0.02,
       {},
       {},
       nullptr,
       "Hotkey e: price 0.00" + refused},
      {"buy below 0",
       "limit_buy",
       0.01,
       0.02,
       -0.5,
       0.05,
       {},
       nullptr,
       "Hotkey e: price -0.50" + refused},
      {"buy just above 0 on the tick",
       "limit_buy",
       0.01,
       0.04,
       -0.01,
       0.05,
       {},
       "0.05",
       "Buy AAPL ×1 @ 0.05 → order-1"},
      {"sell just above 0",
       "limit_sell",
       0.07,
       0.08,
       -0.05,
       {},
       {},
       "0.02",
       "Sell AAPL ×1 @ 0.02 → order-1"},
      {"close half of a long at a bid of 0",
       "close_half",
       0.0,
       0.01,
       {},
       {},
       10,
       nullptr,
       "Hotkey e: price 0.00" + refused},
      {"close half of a short, the ask rounded to 0",
       "close_half",
       0.01,
       0.02,
       {},
       0.05,
       -10,
       nullptr,
       "Hotkey e: price 0.00" + refused},
      {"close half of a short above 0",
       "close_half",
       0.01,
       0.03,
       {},
       0.05,
       -10,
       "0.05",
       "Close ½ AAPL ×5 @ 0.05 → order-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    broker = std::make_shared<RecordingBroker>();
    app.conn.handle = broker;
    app.config.hotkeys = {HotkeyBinding{"e", c.action, {}, c.offset}};
    app.conn.state.instruments = {Instrument{.symbol = "AAPL", .priceIncrement = c.tick}};
    app.conn.state.positions.clear();
    // Only the close-half cases set a position. A long of 10 sells at the bid and a short of -10
    // buys at the ask; with the 0.05 tick, an ask of 0.02 becomes 0.00 and one of 0.03 becomes
    // 0.05.
    if (c.position) app.conn.state.positions = {pos("AAPL", c.position)};
    quote("AAPL", c.bid, c.ask, std::nullopt);
    app.conn.active_symbol = "AAPL";
    normal_key(app, ch(U'e'));
    auto calls = broker->calls_to("place_order");
    if (c.sent) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0][4], c.sent);
    } else {
      EXPECT_TRUE(calls.empty());
    }
    EXPECT_EQ(app.status, c.status);
  }
}

// Close half's side comes from the sign of the position. -7 buys 3.5 at the ask of 101, and 99
// sells 49.5 at the bid of 99. A position of 1, of 0.4 or with no quantity sends 1.
TEST_F(Hotkeys, CloseHalfSidesAndQuantities) {
  struct Case {
    std::optional<double> qty;
    std::string side, sent_qty, status;
  };
  const Case cases[] = {
      {-7, "BUY", "3.5", "Close ½ AAPL ×3.5 @ 101.00 → order-1"},
      {99, "SELL", "49.5", "Close ½ AAPL ×49.5 @ 99.00 → order-1"},
      {1, "SELL", "1", "Close ½ AAPL ×1 @ 99.00 → order-1"},
      {0.4, "SELL", "1", "Close ½ AAPL ×1 @ 99.00 → order-1"},
      {std::nullopt, "SELL", "1", "Close ½ AAPL ×1 @ 99.00 → order-1"},
  };
  quillterm::testing::TempDir dir;
  const auto log = dir.path() / "debug.log";
  init_debug_log(log.string());
  std::string want_log;
  for (const auto& c : cases) {
    broker = std::make_shared<RecordingBroker>();
    app.conn.handle = broker;
    app.conn.state.positions = {pos("AAPL", c.qty)};
    quote("AAPL", 99.0, 101.0, 100.0);
    app.conn.active_symbol = "AAPL";
    normal_key(app, ch(U'C', Modifiers::Shift));  // default binding Shift+C
    auto calls = broker->calls_to("place_order");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][1], c.side);
    EXPECT_EQ(calls[0][2], c.sent_qty);
    EXPECT_EQ(app.status, c.status);
    // The expected log line uses the quantity that went out ("1" for a position of 0.4) and the
    // ask or bid picked by side.
    want_log +=
        fmt::format("hotkey close_half AAPL x{} @ {}.00\n", c.sent_qty, c.side == "BUY" ? 101 : 99);
  }
  // The status and the debug line say the quantity that went out.
  EXPECT_EQ(quillterm::testing::read_file(log), want_log);
  // With no AAPL position, close half sends nothing and names the symbol.
  app.conn.state.positions.clear();
  normal_key(app, ch(U'C', Modifiers::Shift));
  EXPECT_EQ(app.status, "No open position in AAPL");
}

// Both bindings are on 'e', and the first one, "bogus", wins over limit_buy. A missing active
// symbol is reported before the action name is looked at.
TEST_F(Hotkeys, FirstBindingWinsAndActiveSymbolComesFirst) {
  app.config.hotkeys = {HotkeyBinding{"e", "bogus", {}, {}},
                        HotkeyBinding{"e", "limit_buy", {}, {}}};
  normal_key(app, ch(U'e'));
  EXPECT_EQ(app.status, "No active symbol — navigate to a position or order first");
  app.conn.active_symbol = "AAPL";
  normal_key(app, ch(U'e'));
  EXPECT_EQ(app.status, "Unknown hotkey action: bogus");
  EXPECT_TRUE(broker->calls_to("place_order").empty());

  // Without a handle hotkeys do nothing at all.
  app.conn.handle = nullptr;
  app.status = "before";
  normal_key(app, ch(U'e'));
  EXPECT_EQ(app.status, "before");
}

// What each order, close or cancel key says of its request: done, refused, or of unknown
// outcome when it got no answer. An unknown outcome never reads as an error or a success, and
// it asks for a second look at the order history.
TEST_F(Hotkeys, EveryOrderKeyTellsWhatBecameOfItsRequest) {
  // `late` wraps an HTTP timeout in no_answer; `refused` is a bare HTTP error. Every broker answer
  // fails with the case's error. Each press must make one request, and recheck_orders is set only
  // when there was no answer.
  const Error late = Error::no_answer(Error::http("error sending request: Operation timed out"));
  const Error refused = Error::http("HTTP 400 from x: no");
  enum class Answer { Late, Refused };
  struct Case {
    const char* name;
    bool orders_focus;
    KeyEvent press;
    Answer answer;
    std::string status;
  } cases[] = {
      {"buy, no answer", false, ch(U'!', Modifiers::Shift), Answer::Late,
       "Buy: no answer from the platform — the order may have been placed; check Orders before "
       "sending again"},
      {"buy, refused", false, ch(U'!', Modifiers::Shift), Answer::Refused,
       "Buy error: HTTP error: HTTP 400 from x: no"},
      {"sell, no answer", false, ch(U'1', Modifiers::Alt), Answer::Late,
       "Sell: no answer from the platform — the order may have been placed; check Orders before "
       "sending again"},
      {"close half, no answer", false, ch(U'C', Modifiers::Shift), Answer::Late,
       "Close ½: no answer from the platform — the order may have been placed; check Orders "
       "before sending again"},
      {"close hotkey, no answer", false, ch(U'X', Modifiers::Shift), Answer::Late,
       "Close AAPL: no answer from the platform — the order may have been placed; check Orders "
       "before sending again"},
      {"x on the position, no answer", false, ch(U'x'), Answer::Late,
       "Close AAPL: no answer from the platform — the order may have been placed; check Orders "
       "before sending again"},
      {"x on the position, refused", false, ch(U'x'), Answer::Refused,
       "Close error: HTTP error: HTTP 400 from x: no"},
      {"x on the order, no answer", true, ch(U'x'), Answer::Late,
       "Cancel of C7: no answer — it may have been cancelled; check Orders"},
      {"x on the order, refused", true, ch(U'x'), Answer::Refused,
       "Cancel error: HTTP error: HTTP 400 from x: no"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<RecordingBroker>();
    const Error& e = c.answer == Answer::Late ? late : refused;
    b->place_answer = std::unexpected(e);
    b->close_answer = std::unexpected(e);
    b->cancel_answer = std::unexpected(e);
    app.conn.handle = b;
    // Reset for each case so that the previous case's close or cancel does not hold this one back.
    app.conn.guards = {};  // each case is a first close or cancel
    app.conn.recheck_orders = false;
    app.conn.active_symbol = "AAPL";
    app.conn.state.positions = {pos("AAPL", 4)};
    quote("AAPL", 10.0, 10.5, std::nullopt);
    app.conn.session_orders.clear();
    add_order("C7", "t", "WORKING");
    app.orders_focus = c.orders_focus;
    normal_key(app, c.press);
    EXPECT_EQ(app.status, c.status);
    EXPECT_EQ(b->calls().size(), 1u) << "one request";
    EXPECT_EQ(app.conn.recheck_orders, c.answer == Answer::Late);
  }
}

// The wait for the broker draws nothing: every order, close and cancel key says what it sends
// and draws it before the request goes out. A key refused before sending draws nothing and
// waits for nothing.
TEST_F(Hotkeys, EveryOrderKeyDrawsWhatItSendsBeforeItWaits) {
  // draw_frame records the status and the broker's call count each time a frame is drawn. Each key
  // must draw exactly one "Sending …" frame while no call has gone out yet, then end with the
  // outcome and with waited set to WaitShown::Status.
  struct Case {
    const char* name;
    bool orders_focus;
    KeyEvent press;
    std::string sending;
    std::string outcome;
  } cases[] = {
      {"buy", false, ch(U'!', Modifiers::Shift), "Sending Buy AAPL ×1 @ 10.50…",
       "Buy AAPL ×1 @ 10.50 → order-1"},
      {"sell", false, ch(U'2', Modifiers::Alt), "Sending Sell AAPL ×2 @ 10.05…",
       "Sell AAPL ×2 @ 10.05 → order-1"},
      {"close half", false, ch(U'C', Modifiers::Shift), "Sending Close ½ AAPL ×2 @ 10.00…",
       "Close ½ AAPL ×2 @ 10.00 → order-1"},
      {"close hotkey", false, ch(U'X', Modifiers::Shift), "Sending close of AAPL…", "Closing AAPL"},
      {"x on the position", false, ch(U'x'), "Sending close of AAPL…", "Closing AAPL"},
      {"x on the order", true, ch(U'x'), "Sending cancel of C7…", "Cancelling C7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<RecordingBroker>();
    app.conn.handle = b;
    app.conn.guards = {};
    app.conn.active_symbol = "AAPL";
    app.conn.state.positions = {pos("AAPL", 4)};
    quote("AAPL", 10.0, 10.5, std::nullopt);
    app.conn.session_orders.clear();
    add_order("C7", "t", "WORKING");
    app.orders_focus = c.orders_focus;
    app.waited.reset();
    std::vector<std::string> frames;
    // Starts at 99 so that the "drawn before the request" check also fails if no frame is drawn at
    // all.
    std::size_t calls_before_frame = 99;
    app.draw_frame = [&] {
      frames.push_back(app.status);
      calls_before_frame = b->calls().size();
    };
    normal_key(app, c.press);
    EXPECT_EQ(frames, std::vector<std::string>{c.sending});
    EXPECT_EQ(calls_before_frame, 0u) << "drawn before the request";
    EXPECT_EQ(b->calls().size(), 1u);
    EXPECT_EQ(app.status, c.outcome);
    EXPECT_EQ(app.waited, App::WaitShown::Status);
  }

  // A buy with no quote is refused before sending. x on C7 finds the last case's cancel guard,
  // which is not reset here. Neither press draws a frame or sets waited.
  std::vector<std::string> frames;
  app.draw_frame = [&] { frames.push_back(app.status); };
  app.waited.reset();
  app.conn.state.quotes.clear();
  normal_key(app, ch(U'!', Modifiers::Shift));
  EXPECT_EQ(app.status, "No quote for AAPL — press r");
  normal_key(app, ch(U'x'));  // the cancel above is still on its way
  EXPECT_EQ(app.status, "Cancel of C7 already sent");
  EXPECT_TRUE(frames.empty());
  EXPECT_FALSE(app.waited);
}

// Which keys of the normal view would send an order, a close or a cancel: `x` (with any
// modifier, as it fires so) and the keys bound to a hotkey while connected; a binding on a
// fixed key never fires, so its key sends nothing.
TEST_F(Hotkeys, TheKeysThatWouldSend) {
  // Adds 'j', which never fires as a hotkey, and Ctrl+e bound to an unknown action, which still
  // counts as a key that sends.
  app.config.hotkeys.push_back(HotkeyBinding{"j", "limit_buy", {}, {}});
  app.config.hotkeys.push_back(HotkeyBinding{"Ctrl+e", "bogus", {}, {}});
  struct Case {
    KeyEvent press;
    bool sends;
    bool sends_unconnected;
  } cases[] = {
      {ch(U'x'), true, true},
      {ch(U'x', Modifiers::Ctrl), true, true},
      {ch(U'!', Modifiers::Shift), true, false},
      {ch(U'!'), true, false},
      {ch(U'1', Modifiers::Alt), true, false},
      {ch(U'C', Modifiers::Shift), true, false},
      {ch(U'X', Modifiers::Shift), true, false},
      {ch(U'e', Modifiers::Ctrl), true, false},
      {ch(U'e'), false, false},
      {ch(U'1'), false, false},
      {ch(U'j'), false, false},
      {ch(U'q'), false, false},
      {ch(U'b'), false, false},
      {ch(U'r'), false, false},
      {ch(U'c', Modifiers::Ctrl), false, false},
      {key(Key::Enter), false, false},
      {key(Key::Tab), false, false},
      {key(Key::Esc), false, false},
      {key(Key::Down), false, false},
  };
  // Each key is asked twice: once with a handle and once without. x sends either way, bound
  // hotkeys only while connected, and plain navigation and other keys never.
  for (const auto& c : cases) {
    SCOPED_TRACE(term::to_string(c.press));
    app.conn.handle = broker;
    EXPECT_EQ(normal_key_sends(app, c.press), c.sends);
    app.conn.handle = nullptr;
    EXPECT_EQ(normal_key_sends(app, c.press), c.sends_unconnected);
  }
}

// While the link is quiet the quote on screen may be long gone: the hotkeys that price from it
// refuse, naming the silence; one that prices nothing, and the order entry, still send.
TEST_F(Hotkeys, QuotePricedHotkeysRefuseOnAQuietLink) {
  // A quiet link of 12 makes the three quote-priced hotkeys refuse, with the seconds in the
  // status. The Shift+X close and the order entry, which carries its own price of 10.40, still go
  // out.
  broker->quiet = 12;
  app.conn.active_symbol = "AAPL";
  app.conn.state.positions = {pos("AAPL", 4)};
  quote("AAPL", 10.0, 10.5, std::nullopt);
  struct Case {
    KeyEvent press;
    std::string key_text;
  } refused[] = {{ch(U'!', Modifiers::Shift), "Shift+!"},
                 {ch(U'2', Modifiers::Alt), "Alt+2"},
                 {ch(U'C', Modifiers::Shift), "Shift+C"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.key_text);
    normal_key(app, c.press);
    EXPECT_EQ(app.status,
              "Hotkey " + c.key_text + ": no data from the platform for 12 s — order not sent");
  }
  EXPECT_TRUE(broker->calls_to("place_order").empty());

  normal_key(app, ch(U'X', Modifiers::Shift));
  EXPECT_EQ(app.status, "Closing AAPL");
  // Opens the entry form and fills quantity and price. With the tif field focused, Enter sends the
  // order.
  open_order_entry(app, false);
  app.order_entry.quantity = "3";
  app.order_entry.price = "10.40";
  app.order_entry.field = OrderEntry::kTif;
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.order_entry.message, "Sent: order-1");
  EXPECT_EQ(broker->calls_to("place_order").size(), 1u);

  // The order entry tells an unknown outcome as the hotkeys do.
  broker->place_answer = std::unexpected(Error::no_answer(Error::http("timed out")));
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.order_entry.message,
            "Buy: no answer from the platform — the order may have been placed; check Orders "
            "before sending again");
  EXPECT_EQ(app.status, app.order_entry.message);
  EXPECT_TRUE(app.conn.recheck_orders);
}

// The third argument picks the side: false reads the bid, true the ask, and a missing ask falls
// back to last, so 5 + 0.5 gives 5.5. A bid of 0 is still used. The symbol lookup is exact, so "x"
// finds nothing.
TEST(LimitPrice, BaseAndOffset) {
  App app;
  app.conn.state.quotes["X"] = PriceQuote{.bid = 0.0, .ask = {}, .last = 5.0, .symbol = "X"};
  EXPECT_EQ(get_limit_price(app, "X", false, std::nullopt), 0.0);  // a bid of 0 is used
  EXPECT_EQ(get_limit_price(app, "X", true, 0.5), 5.5);            // no ask: last
  EXPECT_EQ(get_limit_price(app, "x", true, std::nullopt), std::nullopt);
}

// No instruments give no tick. Among several instruments for X, the first match's 0.25 wins. An
// increment that is zero, negative, NaN or infinite gives no tick.
TEST(LimitPrice, TickOfTheFirstInstrumentOfTheSymbol) {
  AppState st;
  EXPECT_EQ(price_tick(st, "X"), std::nullopt);
  st.instruments = {Instrument{.symbol = "Y", .priceIncrement = 0.5},
                    Instrument{.symbol = "X", .priceIncrement = 0.25},
                    Instrument{.symbol = "X", .priceIncrement = 0.5}};
  EXPECT_EQ(price_tick(st, "X"), 0.25);
  for (double bad : {0.0, -0.01, std::nan(""), HUGE_VAL}) {
    st.instruments = {Instrument{.symbol = "X", .priceIncrement = bad}};
    EXPECT_EQ(price_tick(st, "X"), std::nullopt) << bad;
  }
}

}  // namespace
}  // namespace quillterm
