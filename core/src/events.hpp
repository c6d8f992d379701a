// Everything a back end reports after the connect, one event at a time.
//
//   BrokerEvent ev{BrokerEvent::Orders{"ACC1", {order}}};
//   if (auto* o = std::get_if<BrokerEvent::Orders>(&ev.value)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "types.hpp"

namespace quillterm {

struct LadderLevel {
  double price = 0;
  std::int64_t size = 0;
  std::vector<std::pair<std::string, std::int64_t>> exchanges;  // exchange code, size

  friend bool operator==(const LadderLevel&, const LadderLevel&) = default;
};

// How an order list follows the one its sender sent before for the same
// account, told by an OrdersStamper (orders_stamper.hpp) on the sender's
// thread, so that a receiver holding that earlier list can take only what
// changed instead of comparing every order itself.
struct OrdersChange {
  std::uint64_t list = 0;  // this list's stamp: unique in the process, never 0
  // The stamp of the list this one follows, or 0 when it follows none in the
  // way below. When set: that list had no two orders of the same key, this
  // list is at least `base_size` long, and at every position below
  // `base_size` not in `changed` it holds an equal order; at the positions in
  // `changed` (ascending) the order differs but keeps its key.
  std::uint64_t base = 0;
  std::size_t base_size = 0;
  std::vector<std::uint32_t> changed;

  friend bool operator==(const OrdersChange&, const OrdersChange&) = default;
};

struct BrokerEvent {
  struct Accounts {
    std::vector<Account> accounts;
    std::optional<Account> current;
  };
  struct AccountSwitched {
    std::string account_id;
  };
  struct AccountMetrics {
    quillterm::AccountMetrics metrics;
    std::string account_id;
  };
  struct Orders {
    std::string account_id;
    std::vector<Order> orders;
    std::optional<OrdersChange> change;  // from a stamping sender
  };
  struct Positions {
    std::string account_id;
    std::vector<Position> positions;
  };
  struct Instruments {
    std::vector<Instrument> instruments;
  };
  struct PriceUpdate {
    PriceQuote quote;
  };
  struct ShortLocateDestinations {
    std::vector<std::string> destinations;
  };
  struct ShortLocateUpdate {
    ShortLocateRequest request;
  };
  struct OrderRejection {
    std::string code;
    std::string symbol;
    std::string reason;
  };
  // What the broker says about one order beside its status (a warning, an error), for the
  // trader to read.
  struct OrderMessage {
    std::string order_id;
    std::string text;
  };
  struct Ladder {
    std::string symbol;
    std::vector<LadderLevel> bids;
    std::vector<LadderLevel> asks;
  };
  struct TimeAndSale {
    std::string symbol;
    std::string exchange;
    std::int64_t time = 0;  // as the platform sends it
    double price = 0;
    double size = 0;
  };
  // account id -> instrument type -> route
  struct DefaultRoutes {
    std::map<std::string, std::map<std::string, std::string>> routes;
  };
  struct UserSettings {
    std::map<std::string, std::string> settings;
  };
  struct Idle {};

  std::variant<Accounts, AccountSwitched, AccountMetrics, Orders, Positions, Instruments,
               PriceUpdate, ShortLocateDestinations, ShortLocateUpdate, OrderRejection,
               OrderMessage, Ladder, TimeAndSale, DefaultRoutes, UserSettings, Idle>
      value;

  template <class V>
  const V* get_if() const {
    return std::get_if<V>(&value);
  }
  template <class V>
  bool is() const {
    return std::holds_alternative<V>(value);
  }
};

}  // namespace quillterm
