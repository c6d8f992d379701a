/*
 * Converts the platform's two short-locate record forms into ShortLocateRequest and defines their
 * JSON decoders. ShortLocateOrderWire, the list form, and ShortLocateUpdateBody, the single-update
 * form, each consume themselves through into_request. Each maps its state text to
 * ShortLocateStatus with its own table and stamps the current time when it has no usable creation
 * time. A state text missing from either table falls back to Pending.
 */
#include "dxtrade/types/short_locate.hpp"

#include <chrono>

namespace quillterm::dxtrade::types {

namespace {

// The current UTC time as the time texts are written, whole seconds.
std::string now_iso() {
  auto now = std::chrono::system_clock::now();
  // The time since the epoch is counted in milliseconds, the unit epoch_ms_to_iso takes.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return quillterm::types::epoch_ms_to_iso(static_cast<std::int64_t>(ms));
}

}  // namespace

// Table for the list form: LOCATE_FILLED maps to Accepted, and any text not listed maps to
// Pending.
ShortLocateStatus order_state_status(std::string_view state) {
  if (state == "PRICE_INQUIRED") return ShortLocateStatus::Pending;
  if (state == "LOCATE_OFFER_RECEIVED") return ShortLocateStatus::Quoted;
  if (state == "LOCATE_OFFER_ACCEPTED" || state == "LOCATE_FILLED")
    return ShortLocateStatus::Accepted;
  if (state == "REJECTED") return ShortLocateStatus::Failed;
  if (state == "EXPIRED") return ShortLocateStatus::Expired;
  return ShortLocateStatus::Pending;
}

// Wider table for the update form, where several spellings share one status; Declined can only
// come from this table, and REJECTED maps to Failed here as it does in the list table.
ShortLocateStatus update_status(std::string_view s) {
  if (s == "PENDING" || s == "SUBMITTED" || s == "PROCESSING") return ShortLocateStatus::Pending;
  if (s == "QUOTED" || s == "OFFER" || s == "AVAILABLE") return ShortLocateStatus::Quoted;
  if (s == "ACCEPTED" || s == "FILLED" || s == "CONFIRMED") return ShortLocateStatus::Accepted;
  if (s == "DECLINED" || s == "REJECTED_BY_USER") return ShortLocateStatus::Declined;
  if (s == "EXPIRED" || s == "TIMEOUT") return ShortLocateStatus::Expired;
  if (s == "FAILED" || s == "REJECTED" || s == "ERROR") return ShortLocateStatus::Failed;
  return ShortLocateStatus::Pending;
}

ShortLocateRequest ShortLocateOrderWire::into_request() && {
  ShortLocateRequest r;
  // The numeric orderId becomes the text id, so 42 becomes "42".
  r.id = std::to_string(orderId);
  r.symbol = std::move(symbol);
  r.destination = std::move(provider);
  // The platform sends 0 for "not yet stamped"; the request was made just now.
  r.createdAt = createdTime > 0 ? quillterm::types::epoch_ms_to_iso(createdTime) : now_iso();
  // A quote is built only for a positive offer quantity, so offerQuantity 0 leaves the request
  // without a quote even when offerPrice is set.
  if (offerQuantity > 0) {
    ShortLocateQuote q;
    // expiresIn is formatted as an epoch-ms time; a value of zero or below leaves expiresAt empty.
    q.expiresAt = expiresIn > 0 ? quillterm::types::epoch_ms_to_iso(expiresIn) : std::string();
    q.quantity = offerQuantity;
    q.rate = offerPrice;
    q.totalCost = totalPrice;
    r.quote = std::move(q);
  }
  r.quantity = requestedQuantity;
  r.status = order_state_status(state);
  return r;
}

std::optional<ShortLocateRequest> ShortLocateUpdateBody::into_request() && {
  ShortLocateRequest r;
  // id wins over requestId; with neither there is no request, and short_locate_update() then
  // reports the message as Unknown.
  if (id)
    r.id = std::move(*id);
  else if (requestId)
    r.id = std::move(*requestId);
  else
    return std::nullopt;
  r.symbol = symbol.value_or("");
  r.destination = destination.value_or("");
  // requestedQuantity wins over quantity, and with neither the quantity is 0.
  r.quantity = requestedQuantity ? *requestedQuantity : quantity.value_or(0);
  r.status = status ? update_status(*status) : ShortLocateStatus::Pending;
  // Any one of the three fields is enough for a quote. For example, rate 0.05 with
  // requestedQuantity 200 and no other quote fields gives quantity 200 and totalCost 200 × 0.05 =
  // 10.0; ratePerShare, when present, beats rate.
  if (availableQuantity || rate || ratePerShare) {
    ShortLocateQuote q;
    q.rate = ratePerShare ? *ratePerShare : rate.value_or(0.0);
    q.quantity = availableQuantity ? *availableQuantity : r.quantity;
    q.totalCost = totalCost ? *totalCost : static_cast<double>(q.quantity) * q.rate;
    // An expiresAt text sent as is wins over formatting expirationTime; with neither, expiresAt
    // keeps its default.
    if (expiresAt)
      q.expiresAt = std::move(*expiresAt);
    else if (expirationTime)
      q.expiresAt = quillterm::types::epoch_ms_to_iso(*expirationTime);
    r.quote = std::move(q);
  }
  // Unlike the order form, any creation time the body names is taken as sent.
  r.createdAt = createdTime ? quillterm::types::epoch_ms_to_iso(*createdTime) : now_iso();
  return r;
}

}  // namespace quillterm::dxtrade::types

namespace quillterm::json {

using namespace quillterm::dxtrade::types;

// orderId is the only required key here, so a record without it fails to decode and the failure
// reaches short_locate_orders().
JResult<ShortLocateOrderWire> Decoder<ShortLocateOrderWire>::decode(const Json& v, const Ctx& ctx) {
  using W = ShortLocateOrderWire;
  static const RecordSpec<W> spec("struct ShortLocateOrderWire",
                                  {
                                      field("orderId", &W::orderId, /*required=*/true),
                                      field("accountId", &W::accountId),
                                      field("accountCode", &W::accountCode),
                                      field("createdTime", &W::createdTime),
                                      field("state", &W::state),
                                      field("symbol", &W::symbol),
                                      field("requestedQuantity", &W::requestedQuantity),
                                      field("offerQuantity", &W::offerQuantity),
                                      field("filledQuantity", &W::filledQuantity),
                                      field("offerPrice", &W::offerPrice),
                                      field("fillPrice", &W::fillPrice),
                                      field("totalPrice", &W::totalPrice),
                                      field("provider", &W::provider),
                                      field("expiresIn", &W::expiresIn),
                                      field("rejectReason", &W::rejectReason),
                                  });
  return spec.decode(v, ctx);
}

JResult<ShortLocateUpdateBody> Decoder<ShortLocateUpdateBody>::decode(const Json& v,
                                                                      const Ctx& ctx) {
  using B = ShortLocateUpdateBody;
  // No key is required here; whether the body has an id is checked later by into_request.
  static const RecordSpec<B> spec("struct ShortLocateUpdateBody",
                                  {
                                      field("id", &B::id),
                                      field("requestId", &B::requestId),
                                      field("symbol", &B::symbol),
                                      field("requestedQuantity", &B::requestedQuantity),
                                      field("quantity", &B::quantity),
                                      field("destination", &B::destination),
                                      field("status", &B::status),
                                      field("availableQuantity", &B::availableQuantity),
                                      field("rate", &B::rate),
                                      field("ratePerShare", &B::ratePerShare),
                                      field("totalCost", &B::totalCost),
                                      field("expiresAt", &B::expiresAt),
                                      field("expirationTime", &B::expirationTime),
                                      field("createdTime", &B::createdTime),
                                      field("message", &B::message),
                                  });
  return spec.decode(v, ctx);
}

}  // namespace quillterm::json
