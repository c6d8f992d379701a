// The TWS API records this client sends and receives, with the broker's field names.
//
// Number conventions of the decoded records (what TWS writes is described beside each kind):
// - quantities (position, totalQuantity, filled, remaining, ...) are doubles, NaN when TWS sent
//   one of its "unset" markers (empty, 2147483647, 9223372036854775807, the max double);
// - plain doubles read an empty field as 0 and the max-double "unset" marker as NaN;
// - std::optional<double> fields are absent for an empty field or the max-double marker;
// - permId is 64-bit.
// This header is free of the client's error types so that the wire codec, which uses it, can be
// built on its own (the fuzz target does).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillterm::ibkr::tws {

struct Contract {
  int conId = 0;
  std::string symbol;
  std::string secType;
  std::string lastTradeDateOrContractMonth;
  std::optional<double> strike;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primaryExchange;
  std::string currency;
  std::string localSymbol;
  std::string tradingClass;
  std::string secIdType;
  std::string secId;
  // Filled by matching-symbol replies only (the company name there).
  std::string description;
  std::string issuerId;
};

// The order fields this client reads from openOrder and sends in placeOrder. Every placeOrder
// field not listed here is sent with the official client's default.
struct Order {
  int orderId = 0;
  int clientId = 0;
  std::int64_t permId = 0;
  int parentId = 0;
  std::string action;  // BUY, SELL, SSHORT
  double totalQuantity = 0;
  std::string orderType;  // MKT, LMT, STP, STP LMT, ...
  std::optional<double> lmtPrice;
  std::optional<double> auxPrice;
  std::string tif;  // DAY, GTC, IOC, GTD, OPG, FOK, DTC, AUC
  std::string ocaGroup;
  std::string account;  // empty = the only or default account
  std::string openClose;
  std::string orderRef;
  bool outsideRth = false;
  bool hidden = false;
  std::string goodAfterTime;
  std::string goodTillDate;
  std::string modelCode;
};

struct OrderState {
  std::string status;  // PreSubmitted, Submitted, Cancelled, Filled, ...
  std::optional<double> commission;
  std::optional<double> minCommission;
  std::optional<double> maxCommission;
  std::string commissionCurrency;
  std::string warningText;
};

// One openOrder message.
struct OpenOrder {
  int orderId = 0;
  Contract contract;
  Order order;
  OrderState orderState;
};

// One orderStatus message.
struct OrderStatus {
  int orderId = 0;
  std::string status;
  double filled = 0;
  double remaining = 0;
  double avgFillPrice = 0;
  std::int64_t permId = 0;
  int parentId = 0;
  double lastFillPrice = 0;
  int clientId = 0;
  std::string whyHeld;
  double mktCapPrice = 0;
};

// One position message.
struct Position {
  std::string account;
  Contract contract;
  double position = 0;  // negative for short
  double avgCost = 0;
};

// One accountSummary message.
struct AccountSummaryRow {
  std::string account;
  std::string tag;
  std::string value;  // text: most tags carry numbers, some (AccountType) words
  std::string currency;
};

// One pnl message.
struct Pnl {
  double dailyPnL = 0;  // NaN while TWS has no figure yet
  std::optional<double> unrealizedPnL;
  std::optional<double> realizedPnL;
};

// One entry of a symbolSamples message.
struct ContractDescription {
  Contract contract;  // conId, symbol, secType, primaryExchange, currency, description, issuerId
  std::vector<std::string> derivativeSecTypes;
};

// One contractDetails message (non-bond layout).
struct ContractDetails {
  Contract contract;
  std::string lastTradeDate;
  std::string marketName;
  double minTick = 0;
  std::string orderTypes;
  std::string validExchanges;
  int priceMagnifier = 0;
  int underConId = 0;
  std::string longName;
  std::string contractMonth;
  std::string industry;
  std::string category;
  std::string subcategory;
  std::string timeZoneId;
  // Sessions such as "20250102:0930-20250102:1600" or "20250104:CLOSED", in the order sent.
  std::vector<std::string> tradingHours;
  std::vector<std::string> liquidHours;
  std::string evRule;
  double evMultiplier = 0;
  std::vector<std::pair<std::string, std::string>> secIdList;
  int aggGroup = 0;
  std::string underSymbol;
  std::string underSecType;
  std::string marketRuleIds;
  std::string realExpirationDate;
  std::string stockType;
  double minSize = 0;
  double sizeIncrement = 0;
  double suggestedSizeIncrement = 0;
};

// How an error message from TWS is to be taken.
enum class NoticeKind {
  Info,          // farm connection OK and similar (2104, 2106, 2158, ...)
  Connectivity,  // TWS lost or regained its link (1100-1102, 1300, broken farms)
  Warning,       // about an order that goes on (399, 2109, 2137, 10167, 10349)
  Error,         // the request or order with that id failed; unknown codes too
};

// One error message (message id 4): errors, warnings and notices alike.
struct Notice {
  int id = -1;  // request id, order id, or -1 for the whole connection
  int code = 0;
  std::string message;
  std::string advancedOrderRejectJson;
  NoticeKind kind = NoticeKind::Error;
};

NoticeKind classify_notice(int id, int code);

// A message of the order flow that this client passes on undecoded (execution details and
// commission reports): its message id and payload as received.
struct RawMessage {
  int messageId = 0;
  std::string payload;
};

}  // namespace quillterm::ibkr::tws
