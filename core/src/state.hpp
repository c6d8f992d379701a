// What the system knows about the broker at one moment. It changes only by
// folding broker events into it with apply().
//
//   AppState s = AppState::make();
//   s.apply(BrokerEvent{BrokerEvent::Accounts{{acc}, acc}});
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "events.hpp"
#include "types.hpp"

namespace quillterm {

// A number never handed out before in this process (thread-safe). Revisions
// drawn from it tell apart any two contents, even of different objects.
std::uint64_t fresh_revision();

struct AppState {
  std::optional<AccountMetrics> metrics;
  std::vector<Account> accounts;
  std::vector<Position> positions;
  std::vector<Order> orders;
  std::vector<Instrument> instruments;
  std::string status = "Disconnected";
  std::vector<std::string> short_locate_destinations;
  std::vector<ShortLocateRequest> short_locates;
  std::optional<Account> current_account;
  std::unordered_map<std::string, PriceQuote> quotes;
  std::unordered_map<std::string, AccountMetrics> metrics_by_account;
  std::map<std::string, std::map<std::string, std::string>> default_routes;
  std::map<std::string, std::string> user_settings;
  std::unordered_map<std::string, std::vector<Position>> pending_positions;
  std::unordered_map<std::string, std::vector<Order>> pending_orders;
  bool connected = false;
  // Changes whenever `orders` may have changed, so that what is derived from
  // them (the session table, its sorted listing) is redone only then. apply()
  // takes a new one for every event that can touch the orders; code that
  // changes `orders` directly calls orders_changed().
  std::uint64_t orders_revision = fresh_revision();
  // The stamp (OrdersChange::list) of the sender's list that `orders` is, as
  // long as nothing else changed them; 0 otherwise.
  std::uint64_t orders_stamp = 0;
  // When the last change of `orders` was an Orders event taken by what
  // changed (see apply_orders): the revision the orders had before, and the
  // positions it changed or added, ascending. `from` is 0 otherwise.
  struct OrdersPatch {
    std::uint64_t from = 0;
    std::vector<std::uint32_t> at;
  };
  OrdersPatch orders_patch;

  // AppState::new: the empty state ("Disconnected", nothing known).
  static AppState make() { return AppState{}; }

  void apply(BrokerEvent event);
  void orders_changed() {
    orders_revision = fresh_revision();
    orders_stamp = 0;
    orders_patch.from = 0;
  }

  // What apply_orders did with an event's list.
  enum class OrdersTaken {
    Patched,   // the current orders were that list's base: only its changes were copied
    Replaced,  // it became the current orders
    Parked,    // kept for its account until the accounts are known
    Dropped,   // another account's
  };
  // Applies an Orders event as apply() does. What is left in `e.orders`, for
  // the caller to keep or to free where it costs the least: when Patched or
  // Dropped, the event's list as it came; when Replaced, the list it replaced;
  // when Parked, nothing.
  OrdersTaken apply_orders(BrokerEvent::Orders& e);

  // True for an empty id, when no current account is set, or for the current id.
  bool is_current_account(std::string_view account_id) const;
  std::optional<std::string> current_account_id() const;
  // Whether the user set a default stock route for the current account.
  bool has_user_route() const;
};

// One account's part of a list of orders.
struct AccountOrders {
  std::string account_id;
  std::vector<Order> orders;
};

// A list that holds several accounts' orders (as IBKR answers for all of them), cut into one
// list per account for BrokerEvent::Orders, so that each order reaches the state and the order
// log under its own account. `own` (the current account) comes first, also when none of the
// orders are its own, so that applying the parts always replaces its list; an order that names
// no account counts as its. The other accounts follow in the order they first appear, and each
// part keeps the orders' order.
std::vector<AccountOrders> split_orders_by_account(std::vector<Order> orders,
                                                   const std::string& own);

}  // namespace quillterm
