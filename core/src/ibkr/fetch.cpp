#include "ibkr/fetch.hpp"

#include <fmt/core.h>

#include <cmath>
#include <map>
#include <variant>

#include "diag.hpp"
#include "ibkr/mapping.hpp"

namespace quillterm::ibkr {

const std::string_view ACCOUNT_SUMMARY_TAGS =
    "AccountType,NetLiquidation,TotalCashValue,SettledCash,AccruedCash,BuyingPower,"
    "EquityWithLoanValue,PreviousEquityWithLoanValue,GrossPositionValue,RegTEquity,RegTMargin,"
    "SMA,InitMarginReq,MaintMarginReq,AvailableFunds,ExcessLiquidity,Cushion,FullInitMarginReq,"
    "FullMaintMarginReq,FullAvailableFunds,FullExcessLiquidity,LookAheadNextChange,"
    "LookAheadInitMarginReq,LookAheadMaintMarginReq,LookAheadAvailableFunds,"
    "LookAheadExcessLiquidity,HighestSeverity,DayTradesRemaining,Leverage,$LEDGER:ALL";

std::vector<Position> fetch_positions(tws::Client& client, const std::string& account_id) {
  auto reply = client.positions();
  if (!reply) {
    diag::line(fmt::format("[ibkr] failed to fetch positions: {}", reply.error().message));
    return {};
  }
  std::vector<Position> out;
  for (const tws::Position& row : reply->items) {
    if (row.account != account_id || row.position == 0) continue;
    Position p;
    std::string con_id = std::to_string(row.contract.conId);
    p.uid = fmt::format("{}-{}", account_id, con_id);
    p.accountId = row.account;
    p.positionKey = PositionKey{con_id, row.contract.symbol};
    p.quantity = row.position;
    p.cost = std::abs(row.position) * row.avgCost;
    p.costBasis = row.avgCost;
    p.symbol = row.contract.symbol;
    out.push_back(std::move(p));
  }
  return out;
}

std::vector<Order> fetch_open_orders(tws::Client& client) {
  auto reply = client.all_open_orders();
  if (!reply) {
    diag::line(fmt::format("[ibkr] failed to fetch open orders: {}", reply.error().message));
    return {};
  }
  std::map<int, tws::OrderStatus> statuses;
  std::vector<Order> out;
  for (const auto& item : reply->items) {
    if (const auto* s = std::get_if<tws::OrderStatus>(&item)) {
      statuses.insert_or_assign(s->orderId, *s);
    } else if (const auto* o = std::get_if<tws::OpenOrder>(&item)) {
      std::optional<tws::OrderStatus> status;
      if (auto it = statuses.find(o->orderId); it != statuses.end()) status = it->second;
      out.push_back(types::order_from_ibkr(*o, status));
    }
  }
  return out;
}

std::optional<AccountMetrics> fetch_account_summary(tws::Client& client,
                                                    const std::string& account_id) {
  auto reply = client.account_summary("All", ACCOUNT_SUMMARY_TAGS);
  if (!reply) return std::nullopt;
  // The ledger rows come once per currency; the last one received for a tag wins.
  std::map<std::string, double> values;
  for (const tws::AccountSummaryRow& row : reply->items) {
    if (row.account != account_id) continue;
    if (auto v = types::parse_float(row.value)) values.insert_or_assign(row.tag, *v);
  }
  if (values.empty()) return std::nullopt;
  auto get = [&](const char* tag) -> std::optional<double> {
    if (auto it = values.find(tag); it != values.end()) return it->second;
    return std::nullopt;
  };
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
