// One fuzz input through the decoding of a DXtrade ORDERS or POSITIONS body, with the
// properties the order log relies on checked. Shared by the libFuzzer target and the
// regression test that replays what fuzzing found.
//
// Input layout: the first byte picks the message type (even: ORDERS, odd: POSITIONS), the
// rest is the body's JSON text, decoded as the stream decodes it (records, the fix-ups of an
// order, broker events). Every decoded order is written as the order log writes it, and that
// JSON must parse, decode as an Order, and give back the fields the log keeps (all but
// `instruments` and the three epoch times).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dxtrade/types/message.hpp"
#include "json.hpp"
#include "types_json.hpp"

namespace dx_body_fuzz {

namespace types = quillterm::dxtrade::types;
using quillterm::Order;

// The order as its log JSON keeps it.
inline Order as_logged(Order o) {
  o.instruments.reset();
  o.createdTime.reset();
  o.modifiedTime.reset();
  o.lastFillTime.reset();
  return o;
}

// Empty when the order's log JSON reads back, else what broke.
inline std::string check_log_json(const Order& o) {
  std::string log = quillterm::types::order_to_log_json(o);
  auto doc = quillterm::json::parse(log);
  if (!doc) return "an order's log JSON does not parse: " + doc.error().message + "\n" + log;
  auto back = quillterm::json::decode<Order>(doc->root(), doc->ctx());
  if (!back) return "an order's log JSON does not decode: " + back.error().message + "\n" + log;
  if (*back != as_logged(o)) return "an order's log JSON decodes to another order\n" + log;
  return {};
}

// Empty when every property holds, else what broke.
inline std::string run(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return {};
  const bool orders = (data[0] & 1) == 0;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);

  auto doc = quillterm::json::parse(body);
  if (!doc) return {};
  types::WsEnvelope env;
  env.type = orders ? "ORDERS" : "POSITIONS";
  env.accountId = "ACC-1";
  env.dups = doc->release_dups();
  env.body = std::move(doc->root());

  types::DxTradeMessage msg = std::move(env).into_message();
  if (const auto* m = msg.get_if<types::DxTradeMessage::Orders>()) {
    if (!orders) return "a POSITIONS body gave orders";
    for (const auto& o : m->orders) {
      if (auto problem = check_log_json(o); !problem.empty()) return problem;
    }
  } else if (msg.get_if<types::DxTradeMessage::Positions>()) {
    if (orders) return "an ORDERS body gave positions";
  } else if (!msg.is<types::DxTradeMessage::Unknown>()) {
    return "a body that does not decode is not an unknown message";
  }
  (void)std::move(msg).into_broker_events();
  return {};
}

}  // namespace dx_body_fuzz
