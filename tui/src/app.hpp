// The terminal application's record: everything the UI thread knows between
// two key presses. One App lives for the whole run; the event loop drives it,
// the key handlers and the pop-ups change it, render() draws it.
//
//   App app = App::make(std::move(config));      // as start-up builds it
//   app.conn.sync_session_orders();                    // after events were applied
//   auto rows = sorted_orders(app.conn.session_orders); // newest first
//
// Only the UI thread touches an App. The connect thread talks to it through
// `connect_rx`, the back end's stream threads through `conn.event_rx`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "background.hpp"
#include "broker.hpp"
#include "broker_worker.hpp"
#include "channel.hpp"
#include "config/config.hpp"
#include "error.hpp"
#include "events.hpp"
#include "order_logger.hpp"
#include "send_guards.hpp"
#include "session_orders.hpp"
#include "state.hpp"
#include "term/table.hpp"

namespace quillterm {

// Which handler receives key presses.
enum class Mode : std::uint8_t {
  Normal = 0,         // the main view
  OrderEntry = 1,     // the order-entry pop-up
  SwitchAccount = 2,  // the account pop-up
  Config = 3,         // the configuration pop-up
};

// The order-entry pop-up's fields.
struct OrderEntry {
  // Focus positions of `field`.
  static constexpr int kSymbol = 0;
  static constexpr int kQuantity = 1;
  static constexpr int kPrice = 2;
  static constexpr int kSide = 3;
  static constexpr int kType = 4;
  static constexpr int kTif = 5;

  std::string symbol;
  std::string quantity;
  std::string price;
  std::string message;  // the pop-up's own status line
  bool is_sell = false;
  bool is_market = false;
  bool gtc = false;  // false: DAY
  int field = kSymbol;
  // Set once the trader types or deletes in the price field: from then on the
  // price is theirs and no quote refills it.
  bool price_typed = false;

  friend bool operator==(const OrderEntry&, const OrderEntry&) = default;
};

// The configuration pop-up's fields, as texts being edited.
struct ConfigEditor {
  // Focus positions of `field`.
  static constexpr int kBroker = 0;
  static constexpr int kUrl = 1;
  static constexpr int kUsername = 2;
  static constexpr int kPassword = 3;
  static constexpr int kGateway = 4;
  static constexpr int kClientId = 5;
  static constexpr int kAccount = 6;
  static constexpr int kAllowLive = 7;
  static constexpr int kDebugLog = 8;

  std::string url;
  std::string username;
  std::string password;
  std::string gateway;
  std::string client_id;  // digits only when typed
  std::string account_id;
  std::string debug_log;
  std::string error;  // the pop-up's error line
  bool is_ibkr = false;
  bool allow_live = false;
  int field = kBroker;

  // The editor for `config`, with the user name and password read from the
  // key store (both empty when that fails; the failure is not shown).
  static ConfigEditor from_config(const Config& config);

  friend bool operator==(const ConfigEditor&, const ConfigEditor&) = default;
};

// The one value a connect thread sends back.
using ConnectResult = Result<BrokerSession>;

// Everything that belongs to one connection, from the connect that built it to
// the disconnect, loss or quit that ends it. A connect replaces the whole
// record, a disconnect drops it; nothing of one connection is left over for
// the next.
//
// A lost connection keeps its record closed (no handle, no receiver, no order
// log) so that its last positions and orders stay on screen until the next
// connect replaces them.
struct Connection {
  std::shared_ptr<const BrokerHandle> handle;  // null before a connect and once it ended
  std::optional<Receiver<BrokerEvent>> event_rx;
  std::optional<OrderLogger> order_logger;
  std::optional<order_logger::Done> order_log;  // its thread, watched on after close()
  std::string broker_name;                      // "dxtrade" or "ibkr" once connected
  AppState state = AppState::make();
  SessionOrders session_orders;  // every order of the current account seen since the connect
  SendGuards guards;             // closes and cancels sent and not yet seen through
  std::optional<std::string> active_symbol;
  term::TableState positions_table;
  term::TableState orders_table;           // rows as sorted_orders lists them
  std::optional<std::string> log_trouble;  // the order log's trouble as last seen: LOG STOPPED
  // The calls the UI thread does not wait for (the quote subscription, a second look at the
  // order history); none when its thread could not be started, and those calls are then made
  // on the UI thread.
  std::optional<BrokerWorker> worker;
  // An order, close or cancel of this connection got no answer: the order history is asked
  // again once the link answers, so that the table shows what became of it.
  bool recheck_orders = false;
  // The trader's account switch, from the key until the state shows that account: the handle
  // trades under it from the key on, while the screen still shows the account left.
  std::optional<std::string> switch_asked;
  // Set while the handle could not follow the state's current account: the whole text that
  // refuses a send. Cleared by the next change of account that it can follow.
  std::optional<std::string> account_refusal;

  // Copies the state's orders into session_orders (latest version per key),
  // except orders that name another account than the state's current one.
  // The table and the guards are the account's that the state shows: when
  // its current account has changed since the last copy (a switch event, an
  // accounts list naming another), both are emptied first. Emptying them at
  // the switch key instead would let the old account's orders back in, as
  // the state holds them until the broker confirms the switch.
  //
  // Copying the same orders into the same table again changes nothing, so
  // this is skipped while neither the state's orders nor the table changed
  // since the last copy. When the orders were last patched from the version
  // copied last, into a table that has not changed since, only the patched
  // positions are copied: that comes to the same, as the list they follow
  // had no two orders of the same key.
  void sync_session_orders();

  // What the two selections are on: the key of the selected order, and the
  // selected position with the keys of the whole list. Taken before rows
  // move (events applied, a refresh, a new connection's lists) and put back
  // by follow() afterwards, so that a selection stays on its order or
  // position rather than on its row number.
  struct Marks {
    std::optional<std::string> order;
    std::vector<std::string> positions;   // keys of the list as it was
    std::optional<std::size_t> position;  // the selected row of that list
  };
  Marks mark_selections() const;
  // Moves each selection to where its order or position is listed now; when
  // it is gone, to the nearest of its old neighbours still listed, else it
  // keeps its row (within the list).
  void follow(const Marks& marks);

  // The account the handle trades under follows the state's current one: called after every
  // event that may change the current account, with the account that was current before it.
  // A change that the trader's switch asked for has moved the handle already; any other is the
  // platform's, and the handle is told of it. Returns what the status line is to say: nothing
  // when the account is the one it was, and for the trader's own switch.
  std::optional<std::string> follow_account(const std::optional<std::string>& was);
  // Why an order, close or cancel must not go out now, as the text to show; nothing when the
  // handle trades under the account on screen.
  std::optional<std::string> send_refusal() const;

  // Ends the link: stops the worker, disconnects the handle (which ends the calls still
  // waiting on the link), asks the order log to write what it was handed and end, and drops
  // the event receiver. What the record shows
  // (state, orders, selections) stays. Closing a closed record does nothing.
  void close();

 private:
  // The revisions of state.orders and session_orders after the last copy.
  std::uint64_t synced_orders_ = 0;
  std::uint64_t synced_table_ = 0;
  // The state's current account id at the last copy; unset before the first.
  std::optional<std::optional<std::string>> synced_account_;
};

struct App {
  // Every thread and order log the program started, for the quit to wait on. First, so that
  // it goes last.
  Background background;
  Connection conn;  // the current connection, or the last one's view, or empty
  std::optional<Receiver<ConnectResult>> connect_rx;
  // How a disconnect (and so the quit) ends the running connect's waits; none before the
  // first connect.
  std::stop_source connect_stop{std::nostopstate};
  Config config;  // never holds the user name or password
  OrderEntry order_entry;
  std::string status;
  ConfigEditor config_editor;
  std::uint64_t refresh_ms = 100;
  std::size_t account_index = 0;  // cursor of the account pop-up
  // The account that was current when the link was lost: the reconnect returns to it rather
  // than to the configured one, which decides only a connect that follows no loss. Cleared
  // once a connect is adopted, and by a disconnect.
  std::optional<std::string> resume_account;
  bool connecting = false;
  bool orders_focus = false;
  Mode mode = Mode::Normal;

  // What the last order, close or cancel key came to: the status it set, and the same in
  // brief. A lost connection reported while that status still stands is shown beside it in
  // brief, so that the loss never hides what became of the key.
  struct Outcome {
    std::string status;
    std::string brief;
  };
  std::optional<Outcome> outcome;
  // Sets the status to a key's outcome.
  void tell_outcome(std::string status, std::string brief);

  // Draws one frame of the screen as it stands, at once. The event loop, which owns the
  // terminal, sets it while it runs; unset, nothing is drawn.
  std::function<void()> draw_frame;
  // Where the text of a wait was shown.
  enum class WaitShown : std::uint8_t { Status, OrderEntry };
  // Set by before_wait; the event loop takes it once the key's call has returned, and deals
  // with the keys typed during the wait.
  std::optional<WaitShown> waited;
  // An order, close or cancel is about to wait for its answer on the UI thread, where nothing
  // is drawn until it returns: says what is being sent (in the order entry's message line while
  // it is open, else on the status line) and draws one frame with it.
  void before_wait(std::string sending);

  // The record as start-up builds it: the configuration moved in, the poll
  // time from its tui table and the configuration editor filled from it
  // (which reads the key store).
  static App make(Config config);
};

// Subscribes the symbol's quotes off the UI thread (through the connection's worker, which
// reports a failure on the status line); without a worker, here, its result ignored.
void subscribe_quotes(const App& app, const std::string& symbol);

// An order list goes to the state and to the order log, which packs a copy of its own: the
// list as it came when the state took it by what changed (or did not take it), else the list
// the state now holds. What is left over, the list itself or the one it replaced, is freed off the
// UI thread: with a day of orders pushed again for each change, the turn then costs as much as the
// change. The caller syncs the session table.
void take_orders(App& app, BrokerEvent::Orders& e);

}  // namespace quillterm
