// Encoding of the requests this client sends, each in the exact field order TWS expects at
// server version 193.
#pragma once

#include <string>
#include <string_view>

#include "ibkr/tws/records.hpp"

namespace quillterm::ibkr::tws::req {

// Outgoing message ids.
enum : int {
  kPlaceOrder = 3,
  kCancelOrder = 4,
  kContractDetails = 9,
  kAllOpenOrders = 16,
  kManagedAccounts = 17,
  kCurrentTime = 49,
  kPositions = 61,
  kAccountSummary = 62,
  kCancelAccountSummary = 63,
  kCancelPositions = 64,
  kStartApi = 71,
  kMatchingSymbols = 81,
  kPnl = 92,
  kCancelPnl = 93,
};

// A request frame, or why it cannot be sent.
struct Encoded {
  std::string frame;
  std::string problem;
  bool ok() const { return problem.empty(); }
};

Encoded start_api(int client_id);
Encoded managed_accounts();
// reqCurrentTime: TWS answers with its clock, which makes it the one request that can tell a
// quiet connection from a dead one.
Encoded current_time();
Encoded positions();
Encoded cancel_positions();
Encoded all_open_orders();
Encoded account_summary(int req_id, std::string_view group, std::string_view tags);
Encoded cancel_account_summary(int req_id);
Encoded pnl(int req_id, std::string_view account, std::string_view model_code);
Encoded cancel_pnl(int req_id);
Encoded matching_symbols(int req_id, std::string_view pattern);
Encoded contract_details(int req_id, const Contract& contract);

// Why this contract and order cannot go out in the plain placeOrder layout (the one without
// combo legs, pegged-to-benchmark or IBKRATS fields), or empty when they can.
std::string unsupported_order(const Contract& contract, const Order& order);
// The Order's orderId, clientId and permId are not sent: the order id is `order_id`.
Encoded place_order(int order_id, const Contract& contract, const Order& order);
Encoded cancel_order(int order_id);

}  // namespace quillterm::ibkr::tws::req
