// The two wire forms of short-locate requests on the DXtrade stream and their
// conversion into the shared ShortLocateRequest.
//
//   SHORT_LOCATE_ORDER carries a list of ShortLocateOrderWire;
//   SHORT_LOCATE_UPDATE / _QUOTE / _STATUS / _REQUEST carry one ShortLocateUpdateBody.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "json.hpp"
#include "types.hpp"

namespace quillterm::dxtrade::types {

// One element of a SHORT_LOCATE_ORDER body. Only "orderId" is required and
// only "rejectReason" may be null.
struct ShortLocateOrderWire {
  std::int64_t orderId = 0;
  std::string accountId;
  std::string accountCode;
  std::int64_t createdTime = 0;  // epoch ms
  std::string state;
  std::string symbol;
  std::int64_t requestedQuantity = 0;
  std::int64_t offerQuantity = 0;
  std::int64_t filledQuantity = 0;
  double offerPrice = 0;
  double fillPrice = 0;
  double totalPrice = 0;
  std::string provider;
  std::int64_t expiresIn = 0;  // epoch ms of the expiry
  std::optional<std::string> rejectReason;

  // Never fails; a creation time of zero or below becomes the current time.
  ShortLocateRequest into_request() &&;

  friend bool operator==(const ShortLocateOrderWire&, const ShortLocateOrderWire&) = default;
};

// The body of the four short-locate update messages; every field optional.
struct ShortLocateUpdateBody {
  std::optional<std::string> id;
  std::optional<std::string> requestId;
  std::optional<std::string> symbol;
  std::optional<std::int64_t> requestedQuantity;
  std::optional<std::int64_t> quantity;
  std::optional<std::string> destination;
  std::optional<std::string> status;
  std::optional<std::int64_t> availableQuantity;
  std::optional<double> rate;
  std::optional<double> ratePerShare;
  std::optional<double> totalCost;
  std::optional<std::string> expiresAt;
  std::optional<std::int64_t> expirationTime;  // epoch ms
  std::optional<std::int64_t> createdTime;     // epoch ms
  std::optional<std::string> message;

  // Nothing when the body names no request ("id" and "requestId" both absent).
  std::optional<ShortLocateRequest> into_request() &&;

  friend bool operator==(const ShortLocateUpdateBody&, const ShortLocateUpdateBody&) = default;
};

// The two status vocabularies (exact, case-sensitive; anything else is Pending).
ShortLocateStatus order_state_status(std::string_view state);
ShortLocateStatus update_status(std::string_view status);

}  // namespace quillterm::dxtrade::types

namespace quillterm::json {

template <>
struct Decoder<dxtrade::types::ShortLocateOrderWire> {
  static JResult<dxtrade::types::ShortLocateOrderWire> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<dxtrade::types::ShortLocateUpdateBody> {
  static JResult<dxtrade::types::ShortLocateUpdateBody> decode(const Json& v, const Ctx& ctx);
};

}  // namespace quillterm::json
