// JSON decoding of the shared records (object and positional array forms).
//
//   auto orders = json::decode<std::vector<Order>>(doc->root(), doc->ctx());
#pragma once

#include "json.hpp"
#include "types.hpp"

namespace quillterm::json {

template <>
struct Decoder<OrderLeg> {
  static JResult<OrderLeg> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<Order> {
  static JResult<Order> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<PositionKey> {
  static JResult<PositionKey> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<Position> {
  static JResult<Position> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<Instrument> {
  static JResult<Instrument> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<AccountMetrics> {
  static JResult<AccountMetrics> decode(const Json& v, const Ctx& ctx);
};

}  // namespace quillterm::json

namespace quillterm::types {

// The field helpers under their own names.
using json::nan_as_none;
using json::string_or_number;

// Encoding side of the helpers: a finite value as a number, else null; a text
// as a JSON string, absent as null.
void append_nan_as_none(std::string& out, const std::optional<double>& v);
void append_string_or_number(std::string& out, const std::optional<std::string>& v);

}  // namespace quillterm::types
