// The orders table and the send guards follow the state's current account, which changes
// when the broker says so: a DXtrade platform confirms a switch on its stream a turn or more
// after the key, and on IBKR an update of the old account may be queued ahead of the switch.
// Driven through the event loop's turns and the keys, with the recording broker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "event_loop.hpp"
#include "keys.hpp"
#include "popups.hpp"
#include "support/recording_broker.hpp"

namespace quillterm {
namespace {

using term::Key;
using term::KeyCode;
using term::KeyEvent;
using testing::RecordingBroker;

KeyEvent ch(char32_t c) {
  return {KeyCode::Char(c), term::Modifiers::None};
}
KeyEvent key(Key k) {
  return {KeyCode(k), term::Modifiers::None};
}

Order working(std::string id, std::string account, std::string time,
              std::string status = "WORKING") {
  Order o;
  o.orderChainId = std::move(id);
  o.account = std::move(account);
  o.instrument = "AAPL";
  o.status = std::move(status);
  o.transactionTime = std::move(time);
  return o;
}

struct AccountFollow : ::testing::Test {
  App app;
  std::shared_ptr<RecordingBroker> broker = std::make_shared<RecordingBroker>();
  std::optional<Sender<BrokerEvent>> tx;

  void SetUp() override {
    auto [s, r] = make_channel<BrokerEvent>();
    tx.emplace(std::move(s));
    app.conn.event_rx = std::move(r);
    app.conn.handle = broker;
    app.conn.state.accounts = {Account{.id = "A1", .paperMoney = true},
                               Account{.id = "A2", .paperMoney = true}};
    app.conn.state.current_account = app.conn.state.accounts[0];
  }
  void send(BrokerEvent e) { ASSERT_TRUE(tx->send(std::move(e))); }
  std::vector<std::string> listed() const {
    std::vector<std::string> keys;
    const auto& rows = app.conn.session_orders.rows();
    for (std::size_t i = 0; i < rows.size(); ++i) keys.push_back(rows.key(i));
    return keys;
  }
  // x on every row of the orders table.
  void cancel_every_row() {
    app.orders_focus = true;
    for (std::size_t i = 0; i < app.conn.session_orders.size(); ++i) {
      app.conn.orders_table.select(i);
      normal_key(app, ch(U'x'));
    }
  }
};

TEST_F(AccountFollow, TheSwitchedToAccountsTableHoldsOnlyItsOwnOrders) {
  struct Case {
    const char* name;
    // What reaches the stream after the key, turn by turn.
    std::vector<std::vector<BrokerEvent>> turns;
  };
  const std::vector<Account> both = {Account{.id = "A1", .paperMoney = true},
                                     Account{.id = "A2", .paperMoney = true}};
  const std::vector<Case> cases = {
      {"DXtrade: confirmed by an accounts list two turns later",
       {{BrokerEvent{BrokerEvent::Orders{
            "A1", {working("o1", "A1", "2026-01-01T10:00:05Z", "PARTIALLY_FILLED")}}}},
        {},
        {BrokerEvent{BrokerEvent::Accounts{both, both[1]}},
         BrokerEvent{BrokerEvent::Orders{"A2", {working("p1", "A2", "2026-01-01T09:00:00Z")}}}}}},
      {"IBKR: an update of the old account queued ahead of the switch",
       {{BrokerEvent{BrokerEvent::Orders{
             "A1", {working("o1", "A1", "2026-01-01T10:00:05Z", "PARTIALLY_FILLED")}}},
         BrokerEvent{BrokerEvent::AccountSwitched{"A2"}},
         BrokerEvent{BrokerEvent::Orders{"A2", {working("p1", "A2", "2026-01-01T09:00:00Z")}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.conn = Connection{};
    broker = std::make_shared<RecordingBroker>();
    SetUp();
    send({BrokerEvent::Orders{"A1",
                              {working("o1", "A1", "2026-01-01T10:00:00Z"),
                               working("o2", "A1", "2026-01-01T10:00:01Z")}}});
    process_turn(app);
    ASSERT_EQ(listed(), (std::vector<std::string>{"o2", "o1"}));

    normal_key(app, ch(U'a'));
    handle_popup_key(app, key(Key::Down));
    handle_popup_key(app, key(Key::Enter));
    ASSERT_EQ(broker->calls_to("switch_account"), std::vector<RecordingBroker::Args>{{"A2"}});
    for (const auto& turn : c.turns) {
      for (const BrokerEvent& e : turn) send(e);
      process_turn(app);
    }
    ASSERT_EQ(app.conn.state.current_account_id(), "A2");
    EXPECT_EQ(listed(), std::vector<std::string>{"p1"});
    cancel_every_row();
    EXPECT_EQ(broker->calls_to("cancel_order"), (std::vector<RecordingBroker::Args>{{"A2", "p1"}}))
        << "no cancel for the old account's orders";
  }
}

TEST_F(AccountFollow, AnotherAccountsOrdersNeverEnterTheTable) {
  // A list without an account replaces the current account's in the state, whatever its
  // orders say; those of another account stay off the table.
  send({BrokerEvent::Orders{
      "",
      {working("x1", "A2", "2026-01-01T10:00:00Z"), working("o1", "A1", "2026-01-01T10:00:01Z"),
       working("n1", "", "2026-01-01T10:00:02Z")}}});
  process_turn(app);
  EXPECT_EQ(listed(), (std::vector<std::string>{"n1", "o1"}));
  cancel_every_row();
  EXPECT_EQ(broker->calls_to("cancel_order"),
            (std::vector<RecordingBroker::Args>{{"A1", "n1"}, {"A1", "o1"}}));
}

// A close sent for the old account says nothing about the new account's position of the same
// name: its guard goes with the account.
TEST_F(AccountFollow, GuardsGoWithTheAccount) {
  Position aapl;
  aapl.symbol = "AAPL";
  aapl.quantity = 100;
  send({BrokerEvent::Positions{"A1", {aapl}}});
  process_turn(app);
  normal_key(app, ch(U'x'));
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Close of AAPL already sent");

  send({BrokerEvent::AccountSwitched{"A2"}});
  send({BrokerEvent::Positions{"A2", {aapl}}});
  process_turn(app);
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Closing AAPL");
  EXPECT_EQ(broker->calls_to("close_position").size(), 2u);
}

}  // namespace
}  // namespace quillterm
