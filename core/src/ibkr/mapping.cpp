#include "ibkr/mapping.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "diag.hpp"

namespace quillterm::ibkr::types {

namespace {

std::string order_type_name(const std::string& tws_type) {
  if (tws_type == "MKT") return "MARKET";
  if (tws_type == "LMT") return "LIMIT";
  if (tws_type == "STP") return "STOP";
  if (tws_type == "STP LMT") return "STOP_LIMIT";
  return tws_type;
}

// We only ever offer DAY, GTC and IOC; everything else TWS may report shows as DAY.
std::string time_in_force_name(const std::string& tif) {
  if (tif == "GTC" || tif == "IOC" || tif == "GTD") return tif;
  return "DAY";
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Full Unicode upper-casing (so "ß" becomes "SS"), with the root locale's rules so that the
// result never depends on the user's locale. Text that is not UTF-8 is upper-cased as ASCII.
std::string unicode_upper(std::string_view s) {
  bool ascii = true;
  for (unsigned char c : s) ascii = ascii && c < 0x80;
  if (ascii || !is_valid_utf8(s)) return ascii_upper(s);

  UErrorCode err = U_ZERO_ERROR;
  int32_t wide_len = 0;
  u_strFromUTF8(nullptr, 0, &wide_len, s.data(), static_cast<int32_t>(s.size()), &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return ascii_upper(s);
  std::vector<UChar> wide(static_cast<std::size_t>(wide_len) + 1);
  err = U_ZERO_ERROR;
  u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, s.data(),
                static_cast<int32_t>(s.size()), &err);
  if (U_FAILURE(err)) return ascii_upper(s);

  // Upper-casing can lengthen a text (ß -> SS, ŉ -> ʼN): ask for the size first.
  err = U_ZERO_ERROR;
  int32_t upper_len = u_strToUpper(nullptr, 0, wide.data(), wide_len, "", &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return ascii_upper(s);
  std::vector<UChar> upper(static_cast<std::size_t>(upper_len) + 1);
  err = U_ZERO_ERROR;
  u_strToUpper(upper.data(), static_cast<int32_t>(upper.size()), wide.data(), wide_len, "", &err);
  if (U_FAILURE(err)) return ascii_upper(s);

  int32_t out_len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &out_len, upper.data(), upper_len, &err);
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return ascii_upper(s);
  std::string out(static_cast<std::size_t>(out_len), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), out_len + 1, &out_len, upper.data(), upper_len, &err);
  // A full buffer without room for the terminator is reported as a warning, not a failure.
  if (U_FAILURE(err)) return ascii_upper(s);
  out.resize(static_cast<std::size_t>(out_len));
  return out;
}

}  // namespace

std::string normalize_order_status(std::string_view status) {
  if (status == "ApiPending" || status == "PendingSubmit" || status == "PreSubmitted") {
    return "PENDING";
  }
  if (status == "Submitted") return "WORKING";
  if (status == "Filled") return "FILLED";
  if (status == "Cancelled" || status == "ApiCancelled") return "CANCELLED";
  if (status == "Inactive") return "REJECTED";
  return unicode_upper(status);
}

OpenOrderFields OpenOrderFields::of(const tws::OpenOrder& open) {
  return OpenOrderFields{.orderId = open.orderId,
                         .account = open.order.account,
                         .symbol = open.contract.symbol,
                         .action = open.order.action,
                         .orderType = open.order.orderType,
                         .tif = open.order.tif,
                         .status = open.orderState.status,
                         .totalQuantity = open.order.totalQuantity,
                         .lmtPrice = open.order.lmtPrice};
}

OrderStatusFields OrderStatusFields::of(const tws::OrderStatus& status) {
  return OrderStatusFields{.status = status.status,
                           .filled = status.filled,
                           .remaining = status.remaining,
                           .avgFillPrice = status.avgFillPrice};
}

Order order_from_ibkr(const OpenOrderFields& open, const std::optional<OrderStatusFields>& status) {
  Order o;
  o.account = open.account;
  o.orderId = std::to_string(open.orderId);
  o.orderChainId = o.orderId;
  o.type = order_type_name(open.orderType);
  o.instrument = open.symbol;
  o.status = normalize_order_status(status ? status->status : open.status);
  o.side = open.action == "BUY" ? "BUY" : "SELL";
  o.tif = time_in_force_name(open.tif);
  o.timeInForce = o.tif;
  o.quantity = open.totalQuantity;
  o.limitPrice = open.lmtPrice;
  if (status) {
    o.filledQuantity = status->filled;
    o.remainingQuantity = status->remaining;
    // TWS reports 0 until the first fill; that is "no average yet", not a price.
    if (status->avgFillPrice > 0) o.averagePrice = status->avgFillPrice;
  }
  return o;
}

Order order_from_ibkr(const tws::OpenOrder& open, const std::optional<tws::OrderStatus>& status) {
  std::optional<OrderStatusFields> fields;
  if (status) fields = OrderStatusFields::of(*status);
  return order_from_ibkr(OpenOrderFields::of(open), fields);
}

std::optional<double> parse_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Well formed, just beyond a double: strtod gives the nearest it can (infinity or zero).
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

Account account_from_ibkr(const std::string& account_id) {
  Account a;
  a.id = account_id;
  a.accountCode = account_id;
  a.currency = "USD";
  a.paperMoney = account_id.starts_with("DU");
  return a;
}

}  // namespace quillterm::ibkr::types
