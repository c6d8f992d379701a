/*
 * Turns one stream text into a WsEnvelope and defines the JSON decoders for the account, ladder
 * and time-and-sale records. decode_envelope parses the text, take_envelope moves the type,
 * account and body out of the parsed root, and only then is the document's duplicate-key table
 * handed to the envelope, so that decoding the body later can still see repeated keys. Each record
 * decoder builds one static RecordSpec on its first call and reuses it on every later call; a
 * trailing true marks a field as required.
 */
#include "dxtrade/types/wire.hpp"

namespace quillterm::dxtrade::types {

namespace {

// The expected-kind text in the error when the root is neither an object nor an array.
constexpr std::string_view kEnvelope = "struct WsEnvelope";

// Moves the text out of the value instead of copying it; the caller's value is left moved-from, so
// it must not be read again.
json::JResult<std::string> envelope_type(Json& v) {
  if (!v.is_string()) return std::unexpected(json::invalid_type(v, "a string"));
  return std::move(v.get_ref<std::string&>());
}

// Takes the fields out of a parsed envelope. The account and body values are
// moved, not copied, so that their objects keep the addresses under which the
// duplicate-key table knows them.
json::JResult<WsEnvelope> take_envelope(Json& root, const json::Ctx& ctx) {
  WsEnvelope env;
  if (root.is_object()) {
    auto& obj = root.get_ref<Json::object_t&>();
    Json* type = nullptr;
    // Keys other than type, accountId and body are skipped without a duplicate check.
    for (auto& [key, val] : obj) {
      Json* slot;
      // The type value is only remembered here and converted after the loop, so a repeated key
      // fails the envelope before a type of the wrong kind is reported.
      if (key == "type")
        slot = nullptr, type = &val;
      else if (key == "accountId")
        slot = &env.accountId;
      else if (key == "body")
        slot = &env.body;
      else
        continue;
      // Checked before the move, so a body key given twice fails the whole envelope rather than
      // keeping one of its values.
      if (ctx.is_dup(root, key)) return std::unexpected(json::duplicate_field(key));
      if (slot != nullptr) *slot = std::move(val);
    }
    // A missing type fails even when body is present; a missing accountId or body stays JSON null.
    if (type == nullptr) return std::unexpected(json::missing_field("type"));
    auto t = envelope_type(*type);
    if (!t) return std::unexpected(std::move(t.error()));
    env.type = std::move(*t);
    return env;
  }
  if (root.is_array()) {
    auto& arr = root.get_ref<Json::array_t&>();
    // Positional form: ["T"] leaves account and body null, ["T", a] leaves body null, and four or
    // more elements fail.
    if (arr.empty())
      return std::unexpected(json::invalid_length(0, "struct WsEnvelope with 3 elements"));
    if (arr.size() > 3)
      return std::unexpected(json::invalid_length(arr.size(), "fewer elements in array"));
    auto t = envelope_type(arr[0]);
    if (!t) return std::unexpected(std::move(t.error()));
    env.type = std::move(*t);
    if (arr.size() > 1) env.accountId = std::move(arr[1]);
    if (arr.size() > 2) env.body = std::move(arr[2]);
    return env;
  }
  return std::unexpected(json::invalid_type(root, kEnvelope));
}

}  // namespace

json::JResult<WsEnvelope> decode_envelope(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto env = take_envelope(doc->root(), doc->ctx());
  // The table moves to the envelope only on success; on failure it is dropped together with the
  // document.
  if (env) env->dups = doc->release_dups();
  return env;
}

std::string value_to_string(const Json& v) {
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  // Any other kind comes back as its JSON text: true gives "true" and [1,2] gives "[1,2]".
  return json::write_compact(v);
}

// Callable only on an rvalue; the optional text fields are moved out, so the source keeps
// moved-from values, while paperMoney is copied.
Account DxTradeAccount::into_normalized() && {
  Account a;
  // The id goes through value_to_string rather than being moved, so a null id gives "" and a
  // numeric id 7 gives "7".
  a.id = value_to_string(id);
  a.accountCode = std::move(accountCode);
  a.cashType = std::move(cashType);
  a.tradeAssetTypes = std::move(tradeAssetTypes);
  a.currency = std::move(currency);
  a.paperMoney = paperMoney;
  return a;
}

}  // namespace quillterm::dxtrade::types

namespace quillterm::json {

using namespace quillterm::dxtrade::types;

JResult<DxTradeAccount> Decoder<DxTradeAccount>::decode(const Json& v, const Ctx& ctx) {
  using A = DxTradeAccount;
  // A function-local static, so it is built once and then shared by every call, from any thread.
  static const RecordSpec<A> spec("struct DxTradeAccount",
                                  {
                                      field("id", &A::id, /*required=*/true),
                                      field("accountCode", &A::accountCode),
                                      field("paperMoney", &A::paperMoney),
                                      field("cashType", &A::cashType),
                                      field("tradeAssetTypes", &A::tradeAssetTypes),
                                      field("currency", &A::currency),
                                  });
  return spec.decode(v, ctx);
}

JResult<LadderExchangeWire> Decoder<LadderExchangeWire>::decode(const Json& v, const Ctx& ctx) {
  using E = LadderExchangeWire;
  static const RecordSpec<E> spec("struct LadderExchangeWire",
                                  {
                                      field("exchangeCode", &E::exchangeCode, true),
                                      field("size", &E::size),
                                  });
  return spec.decode(v, ctx);
}

JResult<LadderLevelWire> Decoder<LadderLevelWire>::decode(const Json& v, const Ctx& ctx) {
  using L = LadderLevelWire;
  // Both price and size are required here, while marketMakerTOs is not.
  static const RecordSpec<L> spec("struct LadderLevelWire",
                                  {
                                      field("price", &L::price, true),
                                      field("size", &L::size, true),
                                      field("marketMakerTOs", &L::marketMakerTOs),
                                  });
  return spec.decode(v, ctx);
}

JResult<LadderSymbolWire> Decoder<LadderSymbolWire>::decode(const Json& v, const Ctx& ctx) {
  using S = LadderSymbolWire;
  static const RecordSpec<S> spec("struct LadderSymbolWire",
                                  {
                                      field("symbol", &S::symbol, true),
                                      field("modelFilter", &S::modelFilter, true),
                                  });
  return spec.decode(v, ctx);
}

JResult<LadderBookWire> Decoder<LadderBookWire>::decode(const Json& v, const Ctx& ctx) {
  using B = LadderBookWire;
  static const RecordSpec<B> spec("struct LadderBookWire",
                                  {
                                      field("orderBookSymbol", &B::orderBookSymbol, true),
                                      field("bids", &B::bids),
                                      field("asks", &B::asks),
                                  });
  return spec.decode(v, ctx);
}

JResult<TimeAndSaleEntryWire> Decoder<TimeAndSaleEntryWire>::decode(const Json& v, const Ctx& ctx) {
  using T = TimeAndSaleEntryWire;
  // time, price and size are required here; exchangeCode and type are optional.
  static const RecordSpec<T> spec("struct TimeAndSaleEntryWire",
                                  {
                                      field("time", &T::time, true),
                                      field("exchangeCode", &T::exchangeCode),
                                      field("price", &T::price, true),
                                      field("size", &T::size, true),
                                      field("type", &T::type),
                                  });
  return spec.decode(v, ctx);
}

JResult<TimeAndSaleSymbolWire> Decoder<TimeAndSaleSymbolWire>::decode(const Json& v,
                                                                      const Ctx& ctx) {
  using S = TimeAndSaleSymbolWire;
  static const RecordSpec<S> spec("struct TimeAndSaleSymbolWire",
                                  {
                                      field("symbol", &S::symbol, true),
                                      field("list", &S::list),
                                  });
  return spec.decode(v, ctx);
}

}  // namespace quillterm::json
