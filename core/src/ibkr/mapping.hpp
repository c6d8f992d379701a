// Turning the TWS API records of our client into the shared records: orders, order statuses
// and accounts. Pure functions.
//
//   Order o = ibkr::types::order_from_ibkr(open_order, latest_status);   // status optional
//   Account a = ibkr::types::account_from_ibkr("DU1234567");             // a paper account
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ibkr/tws/records.hpp"
#include "types.hpp"

namespace quillterm::ibkr::types {

// What an Order is made of in an openOrder message, and nothing else of it. A whole record is
// about a kilobyte of mostly empty texts; the order stream keeps one of these for every order it
// has seen (to show the order again with each later status), a fifth of the size.
struct OpenOrderFields {
  int orderId = 0;
  std::string account;
  std::string symbol;
  std::string action;
  std::string orderType;
  std::string tif;
  std::string status;  // the order state's own text
  double totalQuantity = 0;
  std::optional<double> lmtPrice;

  static OpenOrderFields of(const tws::OpenOrder& open);
};

// What an Order takes from an orderStatus message.
struct OrderStatusFields {
  std::string status;
  double filled = 0;
  double remaining = 0;
  double avgFillPrice = 0;

  static OrderStatusFields of(const tws::OrderStatus& status);
};

// What the back end last heard of one order: its open-order record (which names its account)
// and its latest status, each when it has come.
struct KnownOrder {
  std::optional<OpenOrderFields> open;
  std::optional<OrderStatusFields> status;
};

// One order as the rest of the system sees it. With a status, the status text and the fill
// figures come from it; without, the status is the open order's own order-state text.
Order order_from_ibkr(const tws::OpenOrder& open, const std::optional<tws::OrderStatus>& status);
Order order_from_ibkr(const OpenOrderFields& open, const std::optional<OrderStatusFields>& status);

// Known orders by order id, ascending.
using KnownOrders = std::vector<std::pair<int, KnownOrder>>;

// TWS status words in our vocabulary ("Submitted" -> "WORKING"); unknown words upper-cased.
std::string normalize_order_status(std::string_view status);

// An account known only by its id; ids beginning "DU" are paper accounts.
Account account_from_ibkr(const std::string& account_id);

// A whole text as a floating-point number, as TWS writes them in account values and
// multipliers: an optional sign, digits with an optional fraction and exponent, or inf /
// infinity / nan; nothing before or after. Out-of-range magnitudes give infinity or zero.
std::optional<double> parse_float(std::string_view text);

}  // namespace quillterm::ibkr::types
