// The JSON of the DXtrade REST calls: request ids, the order payload, the
// close-position body, the subscription bodies and the symbol-search records.
//
// Bodies assembled key by key are written compact with their keys in
// ascending byte order (json::write_compact); the close-position body is
// written in the field order of its records.
//
//   OrderParams p{.symbol = "AAPL", .side = "BUY", .quantity = 100, .order_type = "LIMIT",
//                 .limit_price = 150.25, .time_in_force = "DAY"};
//   std::string body = order_payload(p, "ACC-1", "SMART", order_request_id(tracking_id));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "json_value.hpp"

namespace quillterm::dxtrade {

// ---- request ids ----

using UuidBytes = std::array<unsigned char, 16>;

// A fresh random version-4 UUID.
UuidBytes new_uuid();
// Hyphenated lower-case hexadecimal, 8-4-4-4-12 digits.
std::string uuid_text(const UuidBytes& u);
// 1000 + (the 16 bytes as one unsigned 128-bit integer, first byte most
// significant) mod 9000: always 1000..9999.
int request_number(const UuidBytes& u);
// "gwt-uid-{n}-{tracking_id}" for orders.
std::string order_request_id(std::string_view tracking_id);
// "gwt-uid-{n}-{uuid}" for position closes (two fresh UUIDs).
std::string close_request_id();

// ---- the order payload ----

struct OrderParams {
  std::string symbol;
  std::string side;
  double quantity = 0;
  std::string order_type;
  std::optional<double> limit_price;
  std::optional<double> stop_price;
  std::string time_in_force;
  std::optional<std::string> position_effect;
  std::optional<std::string> instrument_id;
};

// An instrument id that reads as a signed 64-bit decimal integer: an optional
// single "+" or "-", then digits only (at least one), within range.
std::optional<std::int64_t> parse_instrument_id(std::string_view s);

// The quantity as sent: the magnitude, negated for side "SELL" exactly; an
// integer when non-zero and whole (saturating at the int64 ends), else a float
// (0.0, -0.0 for a sell, null for NaN).
json::Json signed_quantity(double quantity, std::string_view side);

// The order payload of place_order (and its pre-check).
std::string order_payload(const OrderParams& p, std::string_view account_id,
                          const std::optional<std::string>& default_stock_route,
                          std::string_view request_id);

// ---- subscription bodies ----

std::string instrument_subscription_body(const std::vector<std::string>& symbols);
std::string market_data_body(const std::vector<std::string>& symbols);
std::string market_depth_body(const std::vector<std::string>& add,
                              const std::vector<std::string>& remove);
std::string time_and_sales_body(const std::vector<std::string>& add,
                                const std::vector<std::string>& remove);

}  // namespace quillterm::dxtrade

namespace quillterm::dxtrade::types {

// ---- close-position body (written in field order; absent fields left out) ----

struct ClosePositionKey {
  std::optional<std::string> accountId;
  std::optional<std::string> positionCode;
  std::optional<std::string> symbol;
};

struct ClosePositionRequest {
  ClosePositionKey positionKey;
  std::string requestId;

  std::string to_json() const;
};

// ---- symbol search ----

struct DxTradeSuggest {
  std::optional<JsonValue> id;  // any JSON value
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> type;
  std::optional<std::string> exchange;
  std::optional<double> tickSize;
};

struct MultiAssetRoot {
  std::vector<DxTradeSuggest> suggests;  // absent key: empty; null: an error
};

struct MultiAssetSuggestResponse {
  MultiAssetRoot root;  // absent key: an empty root; null: an error
};

}  // namespace quillterm::dxtrade::types

namespace quillterm::json {

template <>
struct Decoder<dxtrade::types::DxTradeSuggest> {
  static JResult<dxtrade::types::DxTradeSuggest> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<dxtrade::types::MultiAssetRoot> {
  static JResult<dxtrade::types::MultiAssetRoot> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<dxtrade::types::MultiAssetSuggestResponse> {
  static JResult<dxtrade::types::MultiAssetSuggestResponse> decode(const Json& v, const Ctx& ctx);
};

}  // namespace quillterm::json
