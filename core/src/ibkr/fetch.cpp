/*
 * Turns TWS replies into the app's positions, orders and account figures. Each public fetch sends
 * one request on the client and passes the reply's rows to positions_of or orders_of, which do the
 * mapping. The plain fetches log a failure and return an empty result. The checked ones return an
 * Error::Config instead, and also refuse a reply that was interrupted or cut.
 * fetch_open_order_snapshot also fills the snapshot's known-orders table from the same pass over
 * the reply.
 */
#include "ibkr/fetch.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <variant>

#include "diag.hpp"
#include "ibkr/mapping.hpp"

namespace quillterm::ibkr {

// Passed as-is to account_summary. UnrealizedPnL and RealizedPnL, read below, are not in this
// list, so they fill only when the reply carries rows under those tags.
const std::string_view ACCOUNT_SUMMARY_TAGS =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,"
    "SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

namespace {

// The uid joins account and conId, e.g. "DU1" and 265598 give "DU1-265598". The cost uses the
// absolute size, so a short of -100 at 1.5 costs 150 while quantity keeps its sign.
Position position_from_row(const tws::Position& row) {
  Position p;
  std::string con_id = std::to_string(row.contract.conId);
  p.uid = fmt::format("{}-{}", row.account, con_id);
  p.accountId = row.account;
  p.positionKey = PositionKey{con_id, row.contract.symbol};
  p.quantity = row.position;
  p.cost = std::abs(row.position) * row.avgCost;
  p.costBasis = row.avgCost;
  p.symbol = row.contract.symbol;
  return p;
}

std::vector<Position> positions_of(const std::vector<tws::Position>& rows,
                                   const std::string& account_id) {
  // Latest row per contract first, flat ones dropped after: a position closed by a later row
  // is gone, not shown with its older size.
  std::vector<const tws::Position*> latest;
  // Maps each conId to its slot in `latest`. A contract keeps the position of its first row while
  // later rows replace the pointer. For example, rows A(100), B(50), A(0) give latest [A(0),
  // B(50)] and output [B].
  std::map<int, std::size_t> at;
  for (const tws::Position& row : rows) {
    if (row.account != account_id) continue;
    auto [it, fresh] = at.try_emplace(row.contract.conId, latest.size());
    if (fresh)
      latest.push_back(&row);
    else
      latest[it->second] = &row;
  }
  std::vector<Position> out;
  out.reserve(latest.size());
  for (const tws::Position* row : latest) {
    if (row->position != 0) out.push_back(position_from_row(*row));
  }
  return out;
}

// A status reaches an Order only when it arrives before that order's OpenOrder. Items
// Status(7,Submitted), Open(7), Status(7,Filled) give an Order 7 marked Submitted, while known[7]
// holds Filled. Two OpenOrders with one id give two Orders.
std::vector<Order> orders_of(const std::vector<tws::OpenOrderItem>& items,
                             types::KnownOrders* known = nullptr) {
  std::map<int, types::OrderStatusFields> statuses;
  std::map<int, types::KnownOrder> latest;
  std::vector<Order> out;
  // Sized once: an Order is most of a kilobyte, and doubling a day's list as it grows would
  // hold up to three times what it ends with.
  out.reserve(static_cast<std::size_t>(std::ranges::count_if(
      items, [](const auto& item) { return std::holds_alternative<tws::OpenOrder>(item); })));
  for (const auto& item : items) {
    if (const auto* s = std::get_if<tws::OrderStatus>(&item)) {
      auto fields = types::OrderStatusFields::of(*s);
      // operator[] creates the entry, so `known` can hold an id with a status but no open record.
      if (known) latest[s->orderId].status = fields;
      statuses.insert_or_assign(s->orderId, std::move(fields));
    } else if (const auto* o = std::get_if<tws::OpenOrder>(&item)) {
      std::optional<types::OrderStatusFields> status;
      if (auto it = statuses.find(o->orderId); it != statuses.end()) status = it->second;
      auto fields = types::OpenOrderFields::of(*o);
      out.push_back(types::order_from_ibkr(fields, status));
      if (known) latest[o->orderId].open = std::move(fields);
    }
  }
  // Walks the map, so `known` comes out in ascending order id.
  if (known) {
    known->reserve(latest.size());
    for (auto& [id, order] : latest) known->emplace_back(id, std::move(order));
  }
  return out;
}

}  // namespace

// An interrupted reply still returns the rows it got; only a request that could not be made gives
// the empty list.
std::vector<Position> fetch_positions(tws::Client& client, const std::string& account_id) {
  auto reply = client.positions();
  if (!reply) {
    diag::line(fmt::format("[ibkr] failed to fetch positions: {}", reply.error().message));
    return {};
  }
  return positions_of(reply->items, account_id);
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
  auto reply = client.all_open_orders();
  if (!reply) {
    diag::line(fmt::format("[ibkr] failed to fetch open orders: {}", reply.error().message));
    return {};
  }
  return orders_of(reply->items);
}

OpenOrderSnapshot fetch_open_order_snapshot(tws::Client& client) {
  auto reply = client.all_open_orders();
  if (!reply) {
    diag::line(fmt::format("[ibkr] failed to fetch open orders: {}", reply.error().message));
    // Default snapshot: no orders, an empty table and no cut.
    return {};
  }
  OpenOrderSnapshot out;
  out.orders = orders_of(reply->items, &out.known);
  out.cut_at = reply->cut_at;
  return out;
}

Result<std::vector<Position>> fetch_positions_checked(
    tws::Client& client, const std::string& account_id,
    std::optional<std::chrono::milliseconds> limit) {
  auto reply = client.positions(limit);
  if (!reply) {
    diag::line(fmt::format("[ibkr] failed to fetch positions: {}", reply.error().message));
    return std::unexpected(
        Error::config(fmt::format("Failed to fetch positions: {}", reply.error().message)));
  }
  // The request worked but the reply stopped early, so a partial list is reported as a failure
  // rather than shown.
  if (reply->interrupted) {
    return std::unexpected(
        Error::config(fmt::format("Failed to fetch positions: {}", reply->interrupted->message)));
  }
  return positions_of(reply->items, account_id);
}

Result<std::vector<Order>> fetch_open_orders_checked(
    tws::Client& client, std::optional<std::chrono::milliseconds> limit) {
  auto reply = client.all_open_orders(limit);
  if (!reply) {
    diag::line(fmt::format("[ibkr] failed to fetch open orders: {}", reply.error().message));
    return std::unexpected(
        Error::config(fmt::format("Failed to fetch open orders: {}", reply.error().message)));
  }
  // A cut list would show the orders past it as gone: the list on screen stays instead.
  if (reply->cut_at) {
    return std::unexpected(
        Error::config(fmt::format("open orders: more than {} orders", *reply->cut_at)));
  }
  // Checked after the cut, so a list that was both cut and interrupted reports the cut.
  if (reply->interrupted) {
    return std::unexpected(
        Error::config(fmt::format("Failed to fetch open orders: {}", reply->interrupted->message)));
  }
  return orders_of(reply->items);
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account_id) {
  // The summary is asked for every account of the group "All" and filtered to `account_id` below.
  auto reply = client.account_summary("All", ACCOUNT_SUMMARY_TAGS);
  if (!reply) return std::nullopt;
  // The ledger rows come once per currency; the last one received for a tag wins.
  std::map<std::string, double> values;
  for (const tws::AccountSummaryRow& row : reply->items) {
    if (row.account != account_id) continue;
    // Values parse_float rejects are skipped, so a tag holding only text never enters `values`.
    if (auto v = types::parse_float(row.value)) values.insert_or_assign(row.tag, *v);
  }
  // No numbers for this account counts as no summary.
  if (values.empty()) return std::nullopt;
  auto get = [&](const char* tag) -> std::optional<double> {
    if (auto it = values.find(tag); it != values.end()) return it->second;
    return std::nullopt;
  };
  // Tags absent from the reply leave their fields empty; dayNetPl is never set here.
  AccountMetrics m;
  m.availableFunds = get("AvailableFunds");
  m.openPl = get("UnrealizedPnL");
  m.equity = get("EquityWithLoanValue");
  m.initialMargin = get("InitMarginReq");
  m.maintenanceMargin = get("MaintMarginReq");
  m.netLiquidation = get("NetLiquidation");
  m.cashWithoutLoan = get("TotalCashValue");
  m.stockBuyingPower = get("BuyingPower");
  m.dayClosedPl = get("RealizedPnL");
  return m;
}

}  // namespace quillterm::ibkr
