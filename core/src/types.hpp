// The records every part exchanges: orders, positions, instruments, accounts,
// account figures, quotes, symbol searches and short locates. Plain values;
// fields of broker records keep the broker's camelCase JSON keys and stand in
// declaration order, which is also their positional JSON order.
//
// Decoding from JSON: types_json.hpp. Encoding an Order for the order log:
// types::order_to_log_json.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json_value.hpp"

namespace quillterm {

struct OrderLeg {
  std::optional<std::string> instrument;
  std::optional<std::string> positionEffect;
  std::optional<double> price;              // nan-float
  std::optional<double> legRatio;           // nan-float
  std::optional<double> quantity;           // nan-float
  std::optional<double> filledQuantity;     // nan-float
  std::optional<double> remainingQuantity;  // nan-float
  std::optional<double> averagePrice;       // nan-float

  friend bool operator==(const OrderLeg&, const OrderLeg&) = default;
};

struct Order {
  std::optional<std::string> account;
  std::optional<std::string> orderId;  // id-text
  std::optional<std::string> orderCode;
  std::optional<std::int64_t> version;
  std::optional<std::string> clientOrderId;
  std::optional<std::string> actionCode;
  std::optional<std::int64_t> legCount;
  std::optional<std::string> type;
  std::optional<std::string> instrument;
  std::optional<std::string> status;
  std::optional<bool> finalStatus;
  std::optional<std::string> side;
  std::optional<std::string> tif;
  std::optional<std::vector<OrderLeg>> legs;
  std::optional<std::string> issueTime;
  std::optional<std::string> transactionTime;
  std::optional<std::string> orderChainId;  // id-text
  std::optional<double> quantity;           // nan-float
  std::optional<double> limitPrice;         // nan-float
  std::optional<double> averagePrice;       // nan-float
  std::optional<double> filledQuantity;     // nan-float
  std::optional<double> remainingQuantity;  // nan-float
  std::optional<std::string> rejectReason;
  std::optional<std::string> timeInForce;
  std::optional<JsonValue> instruments;  // never written to the order log
  std::optional<std::int64_t> createdTime;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::int64_t> lastFillTime;

  friend bool operator==(const Order&, const Order&) = default;
};

// The key an order is tracked under from version to version: its orderChainId
// when present (even when that is the empty text), else its orderId; null when
// neither is present. An empty key counts as no key wherever a key is needed.
inline const std::string* order_key(const Order& o) {
  if (o.orderChainId) return &*o.orderChainId;
  if (o.orderId) return &*o.orderId;
  return nullptr;
}

struct PositionKey {
  std::optional<std::string> instrumentId;  // id-text
  std::optional<std::string> positionCode;

  friend bool operator==(const PositionKey&, const PositionKey&) = default;
};

struct Position {
  std::optional<std::string> uid;
  std::optional<std::string> accountId;
  std::optional<PositionKey> positionKey;
  std::optional<double> quantity;  // negative for a short position
  std::optional<double> cost;
  std::optional<double> costBasis;
  std::optional<double> openCost;
  std::optional<double> marginRate;
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> modifiedTime;
  std::optional<std::string> userLogin;
  std::optional<JsonValue> takeProfit;
  std::optional<JsonValue> stopLoss;
  std::optional<std::string> symbol;

  friend bool operator==(const Position&, const Position&) = default;
};

struct Instrument {
  std::optional<std::string> id;  // id-text
  std::optional<std::string> symbol;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> subtype;
  std::optional<std::string> currency;
  std::optional<std::int32_t> currencyPrecision;
  std::optional<std::int32_t> precision;
  std::optional<double> pipsSize;
  std::optional<double> quantityIncrement;
  std::optional<std::int32_t> quantityPrecision;
  std::optional<double> priceIncrement;
  std::optional<double> lotSize;
  std::optional<double> multiplier;
  std::optional<bool> open;
  std::optional<std::string> tradingHours;
  std::optional<std::map<std::string, std::string>> additionalFields;

  friend bool operator==(const Instrument&, const Instrument&) = default;
};

struct AccountMetrics {
  std::optional<double> availableFunds;
  std::optional<double> openPl;
  std::optional<double> equity;
  std::optional<double> initialMargin;
  std::optional<double> maintenanceMargin;
  std::optional<double> netLiquidation;
  std::optional<double> cashWithoutLoan;
  std::optional<double> stockBuyingPower;
  std::optional<double> settledFunds;
  std::optional<double> dayClosedPl;
  std::optional<double> dayNetPl;
  std::optional<double> dayOpenPl;

  friend bool operator==(const AccountMetrics&, const AccountMetrics&) = default;
};

// Built in code by the back ends, never decoded from JSON as such.
struct Account {
  std::string id;
  std::optional<std::string> accountCode;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;
  std::optional<bool> paperMoney;  // absent when the broker does not say

  friend bool operator==(const Account&, const Account&) = default;
};

struct PriceQuote {
  std::optional<double> bid;
  std::optional<double> ask;
  std::optional<double> last;  // last or mark price
  std::optional<std::int64_t> time;
  std::optional<std::int64_t> volume;
  std::string symbol;

  friend bool operator==(const PriceQuote&, const PriceQuote&) = default;
};

struct SymbolSuggest {
  std::optional<std::string> id;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  std::optional<double> tickSize;

  friend bool operator==(const SymbolSuggest&, const SymbolSuggest&) = default;
};

enum class ShortLocateStatus { Pending, Quoted, Accepted, Declined, Expired, Failed };

// "Pending", "Quoted", ...
std::string_view to_string(ShortLocateStatus s);

struct ShortLocateQuote {
  std::string expiresAt;
  std::int64_t quantity = 0;
  double rate = 0;
  double totalCost = 0;

  friend bool operator==(const ShortLocateQuote&, const ShortLocateQuote&) = default;
};

struct ShortLocateRequest {
  std::string id;
  std::string symbol;
  std::string destination;
  std::string createdAt;
  std::optional<ShortLocateQuote> quote;
  std::int64_t quantity = 0;
  ShortLocateStatus status = ShortLocateStatus::Pending;

  friend bool operator==(const ShortLocateRequest&, const ShortLocateRequest&) = default;
};

namespace types {

// "%Y-%m-%dT%H:%M:%SZ" in UTC, milliseconds dropped; the empty text for a
// negative time that is not a whole second or a day outside the date range.
std::string epoch_ms_to_iso(std::int64_t ms);

// Compact JSON of fields 0 to 23 of an Order, in field order, every key written.
std::string order_to_log_json(const Order& o);

}  // namespace types
}  // namespace quillterm
