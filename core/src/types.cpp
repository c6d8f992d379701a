/*
 * Turns broker records into text and back: a short-locate status becomes its name, a millisecond
 * epoch becomes a UTC timestamp, an Order becomes a compact JSON line for the order log, and the
 * JSON decoders for the shared records are defined here. Encoding goes through small append
 * helpers that each write one value or null into a shared output string, so order_to_log_json and
 * leg_json only lay out keys and separators. Decoding builds one static RecordSpec per record type
 * on its first call and reuses it after that. The spec's field list, with nan_f and id_f marking
 * the members that need a special kind, decides how each member is read.
 */
#include "types.hpp"

#include <date/date.h>
#include <fmt/core.h>

#include <chrono>

#include "number_format.hpp"
#include "types_json.hpp"

namespace quillterm {

std::string_view to_string(ShortLocateStatus s) {
  switch (s) {
    case ShortLocateStatus::Pending:
      return "Pending";
    case ShortLocateStatus::Quoted:
      return "Quoted";
    case ShortLocateStatus::Accepted:
      return "Accepted";
    case ShortLocateStatus::Declined:
      return "Declined";
    case ShortLocateStatus::Expired:
      return "Expired";
    case ShortLocateStatus::Failed:
      return "Failed";
  }
  // Reached only for a value outside the six enumerators, such as one cast from an out-of-range
  // integer; it falls back to the first enumerator's name.
  return "Pending";
}

namespace types {

std::string epoch_ms_to_iso(std::int64_t ms) {
  std::int64_t secs = ms / 1000;  // truncates toward zero
  // rem is the millisecond part and carries the sign of ms; e.g. ms = -1500 gives secs = -1 and
  // rem = -500.
  std::int64_t rem = ms - secs * 1000;
  // A negative time with leftover milliseconds gives the empty text; a negative whole second such
  // as -2000 (rem 0) goes on.
  if (rem < 0) return {};
  // days and sod also truncate toward zero, so for a negative secs sod can be negative; e.g. secs
  // = -1 gives days 0 and sod -1.
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  // Borrow one day to bring sod into 0..86399: secs = -1 becomes day -1 at 86399, that is
  // 1969-12-31T23:59:59Z.
  if (sod < 0) {
    sod += 86400;
    days -= 1;
  }
  // Four-digit years only: the times handled are of the present era.
  constexpr std::int64_t kMinDay = -719528;  // 0000-01-01
  constexpr std::int64_t kMaxDay = 2932896;  // 9999-12-31
  // Outside this range the year would not fit the four digits put writes, so the empty text is
  // returned instead.
  if (days < kMinDay || days > kMaxDay) return {};
  // The date library converts the count of days since the epoch into a civil year, month and day.
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  // Written digit by digit: a day of orders has two of these per order, and a formatting
  // call costs as much as the rest of the order's decoding.
  std::string out = "0000-00-00T00:00:00Z";
  // Writes v in exactly width digits, right to left, padding with zeros; e.g. put(11, 2, 7) stores
  // '0' at 11 and '7' at 12. It handles no sign and drops digits beyond width, so each caller must
  // pass a value from 0 to 10^width - 1, which the checks above ensure.
  const auto put = [&out](std::size_t at, std::size_t width, std::int64_t v) {
    for (std::size_t i = at + width; i-- > at; v /= 10) out[i] = static_cast<char>('0' + v % 10);
  };
  // The template supplies the separators at offsets 4, 7, 10, 13, 16 and 19; each put fills only
  // one digit run between them.
  put(0, 4, static_cast<int>(ymd.year()));
  put(5, 2, static_cast<unsigned>(ymd.month()));
  put(8, 2, static_cast<unsigned>(ymd.day()));
  // sod is 0..86399 here, so the hour is 0..23 and the minute and second below stay within 0..59.
  put(11, 2, sod / 3600);
  put(14, 2, (sod / 60) % 60);
  put(17, 2, sod % 60);
  return out;
}

void append_nan_as_none(std::string& out, const std::optional<double>& v) {
  // Only presence is tested here; a present value is handed to append_json_number and an absent
  // one becomes the literal null.
  if (v)
    append_json_number(out, *v);
  else
    out += "null";
}

void append_string_or_number(std::string& out, const std::optional<std::string>& v) {
  // Present text is written as a JSON string through json::append_string, even when it holds only
  // digits; absent becomes null.
  if (v)
    json::append_string(out, *v);
  else
    out += "null";
}

namespace {

// Short local names for the append helpers, one per optional value type, so each field of the log
// JSON is a key literal followed by one call.
void text(std::string& out, const std::optional<std::string>& v) {
  append_string_or_number(out, v);
}
void integer(std::string& out, const std::optional<std::int64_t>& v) {
  // std::to_string writes the integer unquoted, e.g. -42 as -42; absent becomes null.
  if (v)
    out += std::to_string(*v);
  else
    out += "null";
}
void flag(std::string& out, const std::optional<bool>& v) {
  // Three outcomes: absent gives null, otherwise true or false.
  out += v ? (*v ? "true" : "false") : "null";
}

// Writes one leg as an object with every key present, in OrderLeg's declaration order; absent
// members become null rather than being left out.
void leg_json(std::string& out, const OrderLeg& l) {
  out += "{\"instrument\":";
  text(out, l.instrument);
  out += ",\"positionEffect\":";
  text(out, l.positionEffect);
  out += ",\"price\":";
  append_nan_as_none(out, l.price);
  out += ",\"legRatio\":";
  append_nan_as_none(out, l.legRatio);
  out += ",\"quantity\":";
  append_nan_as_none(out, l.quantity);
  out += ",\"filledQuantity\":";
  append_nan_as_none(out, l.filledQuantity);
  out += ",\"remainingQuantity\":";
  append_nan_as_none(out, l.remainingQuantity);
  out += ",\"averagePrice\":";
  append_nan_as_none(out, l.averagePrice);
  out += '}';
}

}  // namespace

std::string order_to_log_json(const Order& o) {
  std::string out;
  // Reserving up front cuts the reallocations while the two dozen keys and their values are
  // appended.
  out.reserve(512);
  out += "{\"account\":";
  text(out, o.account);
  out += ",\"orderId\":";
  text(out, o.orderId);
  out += ",\"orderCode\":";
  text(out, o.orderCode);
  out += ",\"version\":";
  integer(out, o.version);
  out += ",\"clientOrderId\":";
  text(out, o.clientOrderId);
  out += ",\"actionCode\":";
  text(out, o.actionCode);
  out += ",\"legCount\":";
  integer(out, o.legCount);
  out += ",\"type\":";
  text(out, o.type);
  out += ",\"instrument\":";
  text(out, o.instrument);
  out += ",\"status\":";
  text(out, o.status);
  out += ",\"finalStatus\":";
  flag(out, o.finalStatus);
  out += ",\"side\":";
  text(out, o.side);
  out += ",\"tif\":";
  text(out, o.tif);
  out += ",\"legs\":";
  // Absent legs give null while a present empty list gives [], so a reader can tell the two apart.
  if (!o.legs) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < o.legs->size(); ++i) {
      // A comma goes before each leg but the first, so two legs give [{...},{...}] with no
      // trailing comma.
      if (i) out += ',';
      leg_json(out, (*o.legs)[i]);
    }
    out += ']';
  }
  out += ",\"issueTime\":";
  text(out, o.issueTime);
  out += ",\"transactionTime\":";
  text(out, o.transactionTime);
  out += ",\"orderChainId\":";
  text(out, o.orderChainId);
  out += ",\"quantity\":";
  append_nan_as_none(out, o.quantity);
  out += ",\"limitPrice\":";
  append_nan_as_none(out, o.limitPrice);
  out += ",\"averagePrice\":";
  append_nan_as_none(out, o.averagePrice);
  out += ",\"filledQuantity\":";
  append_nan_as_none(out, o.filledQuantity);
  out += ",\"remainingQuantity\":";
  append_nan_as_none(out, o.remainingQuantity);
  out += ",\"rejectReason\":";
  text(out, o.rejectReason);
  out += ",\"timeInForce\":";
  text(out, o.timeInForce);
  // The object stops at timeInForce: instruments, createdTime, modifiedTime and lastFillTime are
  // decoded into Order but not written here.
  out += '}';
  return out;
}

}  // namespace types

namespace json {

namespace {
// Shorthand for field_with with nan_float_kind, used for each member the header marks nan-float.
template <class T, class M>
Field<T> nan_f(std::string_view key, M T::*m) {
  return field_with(key, m, nan_float_kind);
}
// Shorthand for field_with with id_text_kind, used for each member the header marks id-text.
template <class T, class M>
Field<T> id_f(std::string_view key, M T::*m) {
  return field_with(key, m, id_text_kind);
}
}  // namespace

JResult<OrderLeg> Decoder<OrderLeg>::decode(const Json& v, const Ctx& ctx) {
  using L = OrderLeg;
  // A function-local static, so the spec is built once on the first decode and shared by later
  // calls. Its entries follow OrderLeg's declaration order, which the header ties to the
  // positional JSON order, so a new member must be added at the matching place.
  static const RecordSpec<L> spec("struct OrderLeg",
                                  {
                                      field("instrument", &L::instrument),
                                      field("positionEffect", &L::positionEffect),
                                      nan_f("price", &L::price),
                                      nan_f("legRatio", &L::legRatio),
                                      nan_f("quantity", &L::quantity),
                                      nan_f("filledQuantity", &L::filledQuantity),
                                      nan_f("remainingQuantity", &L::remainingQuantity),
                                      nan_f("averagePrice", &L::averagePrice),
                                  });
  return spec.decode(v, ctx);
}

JResult<Order> Decoder<Order>::decode(const Json& v, const Ctx& ctx) {
  using O = Order;
  // Lists every Order member, including the four that order_to_log_json leaves out; orderId and
  // orderChainId take the id-text kind and the five quantities and prices take the nan-float kind.
  static const RecordSpec<O> spec("struct Order",
                                  {
                                      field("account", &O::account),
                                      id_f("orderId", &O::orderId),
                                      field("orderCode", &O::orderCode),
                                      field("version", &O::version),
                                      field("clientOrderId", &O::clientOrderId),
                                      field("actionCode", &O::actionCode),
                                      field("legCount", &O::legCount),
                                      field("type", &O::type),
                                      field("instrument", &O::instrument),
                                      field("status", &O::status),
                                      field("finalStatus", &O::finalStatus),
                                      field("side", &O::side),
                                      field("tif", &O::tif),
                                      field("legs", &O::legs),
                                      field("issueTime", &O::issueTime),
                                      field("transactionTime", &O::transactionTime),
                                      id_f("orderChainId", &O::orderChainId),
                                      nan_f("quantity", &O::quantity),
                                      nan_f("limitPrice", &O::limitPrice),
                                      nan_f("averagePrice", &O::averagePrice),
                                      nan_f("filledQuantity", &O::filledQuantity),
                                      nan_f("remainingQuantity", &O::remainingQuantity),
                                      field("rejectReason", &O::rejectReason),
                                      field("timeInForce", &O::timeInForce),
                                      field("instruments", &O::instruments),
                                      field("createdTime", &O::createdTime),
                                      field("modifiedTime", &O::modifiedTime),
                                      field("lastFillTime", &O::lastFillTime),
                                  });
  return spec.decode(v, ctx);
}

JResult<PositionKey> Decoder<PositionKey>::decode(const Json& v, const Ctx& ctx) {
  using K = PositionKey;
  // instrumentId is the only id-text member here; positionCode is read as a plain field.
  static const RecordSpec<K> spec("struct PositionKey", {
                                                            id_f("instrumentId", &K::instrumentId),
                                                            field("positionCode", &K::positionCode),
                                                        });
  return spec.decode(v, ctx);
}

JResult<Position> Decoder<Position>::decode(const Json& v, const Ctx& ctx) {
  using P = Position;
  // Every member here, doubles included, uses plain field, so none of them gets the nan-float
  // handling that Order's prices get.
  static const RecordSpec<P> spec("struct Position", {
                                                         field("uid", &P::uid),
                                                         field("accountId", &P::accountId),
                                                         field("positionKey", &P::positionKey),
                                                         field("quantity", &P::quantity),
                                                         field("cost", &P::cost),
                                                         field("costBasis", &P::costBasis),
                                                         field("openCost", &P::openCost),
                                                         field("marginRate", &P::marginRate),
                                                         field("time", &P::time),
                                                         field("modifiedTime", &P::modifiedTime),
                                                         field("userLogin", &P::userLogin),
                                                         field("takeProfit", &P::takeProfit),
                                                         field("stopLoss", &P::stopLoss),
                                                         field("symbol", &P::symbol),
                                                     });
  return spec.decode(v, ctx);
}

JResult<Instrument> Decoder<Instrument>::decode(const Json& v, const Ctx& ctx) {
  using I = Instrument;
  // Only id gets the id-text kind; the precision counts are int32 members and the increments and
  // sizes are doubles, all read through plain field.
  static const RecordSpec<I> spec("struct Instrument",
                                  {
                                      id_f("id", &I::id),
                                      field("symbol", &I::symbol),
                                      field("description", &I::description),
                                      field("type", &I::type),
                                      field("subtype", &I::subtype),
                                      field("currency", &I::currency),
                                      field("currencyPrecision", &I::currencyPrecision),
                                      field("precision", &I::precision),
                                      field("pipsSize", &I::pipsSize),
                                      field("quantityIncrement", &I::quantityIncrement),
                                      field("quantityPrecision", &I::quantityPrecision),
                                      field("priceIncrement", &I::priceIncrement),
                                      field("lotSize", &I::lotSize),
                                      field("multiplier", &I::multiplier),
                                      field("open", &I::open),
                                      field("tradingHours", &I::tradingHours),
                                      field("additionalFields", &I::additionalFields),
                                  });
  return spec.decode(v, ctx);
}

JResult<AccountMetrics> Decoder<AccountMetrics>::decode(const Json& v, const Ctx& ctx) {
  using M = AccountMetrics;
  // All twelve figures are optional doubles read through plain field, none with the nan-float
  // kind.
  static const RecordSpec<M> spec("struct AccountMetrics",
                                  {
                                      field("availableFunds", &M::availableFunds),
                                      field("openPl", &M::openPl),
                                      field("equity", &M::equity),
                                      field("initialMargin", &M::initialMargin),
                                      field("maintenanceMargin", &M::maintenanceMargin),
                                      field("netLiquidation", &M::netLiquidation),
                                      field("cashWithoutLoan", &M::cashWithoutLoan),
                                      field("stockBuyingPower", &M::stockBuyingPower),
                                      field("settledFunds", &M::settledFunds),
                                      field("dayClosedPl", &M::dayClosedPl),
                                      field("dayNetPl", &M::dayNetPl),
                                      field("dayOpenPl", &M::dayOpenPl),
                                  });
  return spec.decode(v, ctx);
}

}  // namespace json
}  // namespace quillterm
