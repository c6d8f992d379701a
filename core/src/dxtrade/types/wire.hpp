// Records of the DXtrade stream as they come off the wire: the envelope of every
// message, the account record of ACCOUNTS, and the depth-ladder and
// time-and-sale records. They are decoded by the JSON layer's record rules
// (object or positional array, unknown keys skipped, a field key given twice or
// a value of the wrong kind fails the record).
//
//   auto env = decode_envelope(R"({"type":"QUOTE","body":[...]})");
//   if (env) DxTradeMessage msg = std::move(*env).into_message();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
#include "types.hpp"

namespace quillterm::dxtrade::types {

using json::Json;

struct DxTradeMessage;

// One stream message: its type text, the account value and the body, each as
// the platform sent it (account and body default to JSON null).
struct WsEnvelope {
  std::string type;
  Json accountId;
  Json body;
  // Keys that objects inside `body` repeat, recorded while the envelope was
  // parsed; the body's objects stay at the addresses the table knows as long
  // as they are moved, never copied. Null when nothing was repeated.
  std::shared_ptr<const json::DupTable> dups;

  json::Ctx ctx() const { return json::Ctx{dups.get()}; }

  // Decodes the body by the type text; never fails (see message.hpp).
  DxTradeMessage into_message() &&;
};

// Parses one JSON text as an envelope: an object with "type", "accountId" and
// "body", or an array of one to three elements in that order. Only white space
// may follow it. The error is the JSON reader's text.
json::JResult<WsEnvelope> decode_envelope(std::string_view text);

// One trading account of an ACCOUNTS message.
struct DxTradeAccount {
  Json id;  // required; null stays null
  std::optional<std::string> accountCode;
  std::optional<bool> paperMoney;
  std::optional<std::string> cashType;
  std::optional<std::vector<std::string>> tradeAssetTypes;
  std::optional<std::string> currency;

  // The shared account record; the id becomes text by value_to_string.
  Account into_normalized() &&;

  friend bool operator==(const DxTradeAccount&, const DxTradeAccount&) = default;
};

struct LadderExchangeWire {
  std::string exchangeCode;  // required
  std::int64_t size = 0;

  friend bool operator==(const LadderExchangeWire&, const LadderExchangeWire&) = default;
};

struct LadderLevelWire {
  double price = 0;       // required
  std::int64_t size = 0;  // required
  std::vector<LadderExchangeWire> marketMakerTOs;

  friend bool operator==(const LadderLevelWire&, const LadderLevelWire&) = default;
};

struct LadderSymbolWire {
  std::string symbol;       // required
  std::string modelFilter;  // required

  friend bool operator==(const LadderSymbolWire&, const LadderSymbolWire&) = default;
};

struct LadderBookWire {
  LadderSymbolWire orderBookSymbol;  // required
  std::vector<LadderLevelWire> bids;
  std::vector<LadderLevelWire> asks;

  friend bool operator==(const LadderBookWire&, const LadderBookWire&) = default;
};

struct TimeAndSaleEntryWire {
  std::int64_t time = 0;  // required
  std::optional<std::string> exchangeCode;
  double price = 0;  // required
  double size = 0;   // required
  std::optional<std::string> type;

  friend bool operator==(const TimeAndSaleEntryWire&, const TimeAndSaleEntryWire&) = default;
};

struct TimeAndSaleSymbolWire {
  std::string symbol;  // required
  std::vector<TimeAndSaleEntryWire> list;

  friend bool operator==(const TimeAndSaleSymbolWire&, const TimeAndSaleSymbolWire&) = default;
};

// A JSON value as text: null gives "", a string its text, anything else its
// compact JSON text (42 gives "42").
std::string value_to_string(const Json& v);

}  // namespace quillterm::dxtrade::types

namespace quillterm::json {

template <>
struct Decoder<dxtrade::types::DxTradeAccount> {
  static JResult<dxtrade::types::DxTradeAccount> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<dxtrade::types::LadderExchangeWire> {
  static JResult<dxtrade::types::LadderExchangeWire> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<dxtrade::types::LadderLevelWire> {
  static JResult<dxtrade::types::LadderLevelWire> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<dxtrade::types::LadderSymbolWire> {
  static JResult<dxtrade::types::LadderSymbolWire> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<dxtrade::types::LadderBookWire> {
  static JResult<dxtrade::types::LadderBookWire> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<dxtrade::types::TimeAndSaleEntryWire> {
  static JResult<dxtrade::types::TimeAndSaleEntryWire> decode(const Json& v, const Ctx& ctx);
};
template <>
struct Decoder<dxtrade::types::TimeAndSaleSymbolWire> {
  static JResult<dxtrade::types::TimeAndSaleSymbolWire> decode(const Json& v, const Ctx& ctx);
};

}  // namespace quillterm::json
