/*
 * Builds the JSON bodies and request ids of DXtrade REST calls and decodes the instrument-suggest
 * answers. Ids take their number, and for closes their text, from fresh random UUIDs. Order and
 * subscription bodies are built as Json objects and written compactly, while a close request is
 * written by hand. Each decoder builds its field table once, on its first call, and reuses it.
 */
#include "dxtrade/rest_json.hpp"

#include <fmt/core.h>
#include <uuid/uuid.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace quillterm::dxtrade {

// Sixteen random bytes from libuuid, copied as they are into the library's own byte array.
UuidBytes new_uuid() {
  uuid_t u;
  uuid_generate_random(u);
  UuidBytes out;
  std::memcpy(out.data(), u, out.size());
  return out;
}

std::string uuid_text(const UuidBytes& u) {
  uuid_t raw;
  std::memcpy(raw, u.data(), u.size());
  // uuid_unparse_lower writes 36 characters and a NUL, so the buffer needs 37 and the text keeps
  // 36.
  char buf[37];
  uuid_unparse_lower(raw, buf);
  return std::string(buf, 36);
}

// Reads the bytes as one unsigned number, first byte most significant, and maps it into
// 1000..9999: a value of 9000 gives 1000, and 8999 gives 9999.
int request_number(const UuidBytes& u) {
  unsigned __int128 v = 0;
  for (unsigned char b : u) v = (v << 8) | b;
  return 1000 + static_cast<int>(v % 9000);
}

// For example, number 4321 and tracking id "abc" give "gwt-uid-4321-abc".
std::string order_request_id(std::string_view tracking_id) {
  return fmt::format("gwt-uid-{}-{}", request_number(new_uuid()), tracking_id);
}

std::string close_request_id() {
  // Two separate UUIDs are drawn: one for the number, one for the text after it.
  int n = request_number(new_uuid());
  return fmt::format("gwt-uid-{}-{}", n, uuid_text(new_uuid()));
}

// Accepts an optional sign followed only by decimal digits. The empty text, a lone sign, any other
// character or a value outside int64 gives nullopt.
std::optional<std::int64_t> parse_instrument_id(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate as a negative number: its range reaches INT64_MIN.
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  std::int64_t acc = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Rejects the digit when acc * 10 - d would fall below INT64_MIN. "-9223372036854775808"
    // passes; "9223372036854775808" reaches acc == kMin and is refused below, since its negation
    // does not fit.
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (negative) return acc;
  if (acc == kMin) return std::nullopt;
  return -acc;
}

// The sign comes from `side` alone: only "SELL" is negative. A whole nonzero value (infinities
// too) becomes an int64 with saturation, so 2.0 SELL gives -2. A fraction stays a double (1.5 BUY
// gives 1.5), zero stays a double, and NaN becomes null.
json::Json signed_quantity(double quantity, std::string_view side) {
  double q = std::fabs(quantity);
  if (side == "SELL") q = -q;
  if (quantity != 0 && q == std::floor(q)) {
    // Saturating, as a float-to-integer conversion that cannot overflow.
    constexpr double kTwo63 = 9223372036854775808.0;
    std::int64_t i;
    if (q >= kTwo63)
      i = std::numeric_limits<std::int64_t>::max();
    else if (q < -kTwo63)
      i = std::numeric_limits<std::int64_t>::min();
    else
      i = static_cast<std::int64_t>(q);
    return json::Json(i);
  }
  if (std::isnan(q)) return json::Json(nullptr);
  return json::Json(q);
}

std::string order_payload(const OrderParams& p, std::string_view account_id,
                          const std::optional<std::string>& default_stock_route,
                          std::string_view request_id) {
  json::Json leg = json::Json::object();
  // An instrument id that does not parse is left out rather than failing the payload.
  if (p.instrument_id)
    if (auto id = parse_instrument_id(*p.instrument_id)) leg["instrumentId"] = *id;
  leg["positionEffect"] = p.position_effect.value_or("OPENING");
  leg["ratioQuantity"] = 1;
  leg["symbol"] = p.symbol;

  json::Json o = json::Json::object();
  o["accountId"] = std::string(account_id);
  if (default_stock_route)
    o["additionalParameters"] = json::Json{{"DXBRO_ROUTING", *default_stock_route}};
  o["legs"] = json::Json::array({std::move(leg)});
  // A limit price goes out only for LIMIT and STOP_LIMIT, and a stop price only for STOP_MARKET
  // and STOP_LIMIT. A price given for another type is dropped.
  if ((p.order_type == "LIMIT" || p.order_type == "STOP_LIMIT") && p.limit_price)
    o["limitPrice"] = *p.limit_price;
  o["orderSide"] = p.side;
  o["orderType"] = p.order_type;
  o["quantity"] = signed_quantity(p.quantity, p.side);
  o["requestId"] = std::string(request_id);
  if ((p.order_type == "STOP_MARKET" || p.order_type == "STOP_LIMIT") && p.stop_price)
    o["stopPrice"] = *p.stop_price;
  o["timeInForce"] = p.time_in_force;
  // nlohmann's objects keep their keys in ascending byte order.
  return json::write_compact(o);
}

namespace {

json::Json symbol_array(const std::vector<std::string>& symbols) {
  json::Json a = json::Json::array();
  for (const auto& s : symbols) a.push_back(s);
  return a;
}

// Each symbol yields two entries, ORDER and COMPOSITE_REGIONAL, for adding and removing alike.
json::Json depth_entries(const std::vector<std::string>& symbols) {
  json::Json a = json::Json::array();
  for (const auto& s : symbols) {
    a.push_back(json::Json{{"modelFilter", "ORDER"}, {"symbol", s}});
    a.push_back(json::Json{{"modelFilter", "COMPOSITE_REGIONAL"}, {"symbol", s}});
  }
  return a;
}

}  // namespace

std::string instrument_subscription_body(const std::vector<std::string>& symbols) {
  json::Json o = json::Json::object();
  o["instruments"] = symbol_array(symbols);
  return json::write_compact(o);
}

std::string market_data_body(const std::vector<std::string>& symbols) {
  json::Json o = json::Json::object();
  o["symbolsToAdd"] = symbol_array(symbols);
  // This body only ever adds symbols; the removal list is always empty.
  o["symbolsToRemove"] = json::Json::array();
  return json::write_compact(o);
}

std::string market_depth_body(const std::vector<std::string>& add,
                              const std::vector<std::string>& remove) {
  json::Json o = json::Json::object();
  o["symbolsToAdd"] = depth_entries(add);
  o["symbolsToRemove"] = depth_entries(remove);
  return json::write_compact(o);
}

std::string time_and_sales_body(const std::vector<std::string>& add,
                                const std::vector<std::string>& remove) {
  json::Json o = json::Json::object();
  o["symbolsToAdd"] = symbol_array(add);
  o["symbolsToRemove"] = symbol_array(remove);
  return json::write_compact(o);
}

}  // namespace quillterm::dxtrade

namespace quillterm::dxtrade::types {

// Written by hand: keys keep this fixed order, and absent members are skipped without stray
// commas. With none set, the result is {"positionKey":{},"requestId":"..."}.
std::string ClosePositionRequest::to_json() const {
  std::string out = "{\"positionKey\":{";
  bool first = true;
  auto member = [&](std::string_view key, const std::optional<std::string>& v) {
    if (!v) return;
    if (!first) out += ',';
    first = false;
    json::append_string(out, key);
    out += ':';
    json::append_string(out, *v);
  };
  member("accountId", positionKey.accountId);
  member("positionCode", positionKey.positionCode);
  member("symbol", positionKey.symbol);
  out += "},\"requestId\":";
  json::append_string(out, requestId);
  out += '}';
  return out;
}

}  // namespace quillterm::dxtrade::types

namespace quillterm::json {

using dxtrade::types::DxTradeSuggest;
using dxtrade::types::MultiAssetRoot;
using dxtrade::types::MultiAssetSuggestResponse;

JResult<DxTradeSuggest> Decoder<DxTradeSuggest>::decode(const Json& v, const Ctx& ctx) {
  using S = DxTradeSuggest;
  // Built on the first call and reused after it; the name text labels the record in decode errors.
  static const RecordSpec<S> spec("struct DxTradeSuggest",
                                  {
                                      field("id", &S::id),
                                      field("name", &S::name),
                                      field("description", &S::description),
                                      field("type", &S::type),
                                      field("exchange", &S::exchange),
                                      field("tickSize", &S::tickSize),
                                  });
  return spec.decode(v, ctx);
}

JResult<MultiAssetRoot> Decoder<MultiAssetRoot>::decode(const Json& v, const Ctx& ctx) {
  static const RecordSpec<MultiAssetRoot> spec("struct MultiAssetRoot",
                                               {field("suggests", &MultiAssetRoot::suggests)});
  return spec.decode(v, ctx);
}

JResult<MultiAssetSuggestResponse> Decoder<MultiAssetSuggestResponse>::decode(const Json& v,
                                                                              const Ctx& ctx) {
  static const RecordSpec<MultiAssetSuggestResponse> spec(
      "struct MultiAssetSuggestResponse", {field("root", &MultiAssetSuggestResponse::root)});
  return spec.decode(v, ctx);
}

}  // namespace quillterm::json
