// Stream wire records: the envelope's two forms, the account record, the
// depth-ladder and time-and-sale records, value_to_string.
#include <gtest/gtest.h>

#include "dxtrade/types/wire.hpp"

namespace quillterm::dxtrade::types {
namespace {

// Checks the readers of the stream's wire records: decode_envelope, json::decode_text for the
// account, ladder and time-and-sale records, the account's into_normalized, and value_to_string. A
// record reads either as an object keyed by field name in any order, unknown keys skipped, or as
// an array of its fields in order whose trailing fields may be left out; absent optional fields
// take empty or zero values. An absent required field, a value of the wrong JSON type, a repeated
// known key, too many array elements, or for the envelope anything but whitespace after it, makes
// the read fail. The tables pin the exact message of each failure.
struct EnvelopeCase {
  const char* text;
  bool ok;
  const char* type_or_error;  // the type when ok, else the reader's error text
  // Expected compact JSON of accountId and body; "null" is what a field left out prints as.
  const char* account = "null";
  const char* body = "null";
};

TEST(DxWire, EnvelopeAcceptsObjectAndArrayForms) {
  // In array form the fields go type, accountId, body: ["QUOTE","A9"] sets the account and leaves
  // body null, while an empty array or one of four elements fails.
  const EnvelopeCase cases[] = {
      {R"({"type":"QUOTE","accountId":"A1","body":[1]})", true, "QUOTE", R"("A1")", "[1]"},
      // any key order; a key that names no field is skipped, even given twice
      {R"({"body":{"k":1},"x":1,"x":[2],"accountId":5,"type":"T"})", true, "T", "5", R"({"k":1})"},
      {R"({"type":"T"})", true, "T"},
      {"  {\"type\":\"T\"} \r\n\t", true, "T"},
      {R"(["QUOTE"])", true, "QUOTE"},
      {R"(["QUOTE","A9"])", true, "QUOTE", R"("A9")"},
      {R"(["QUOTE",null,{"a":[]}])", true, "QUOTE", "null", R"({"a":[]})"},
      {R"({"accountId":1,"body":2})", false, "missing field `type`"},
      {R"({"type":5})", false, "invalid type: integer `5`, expected a string"},
      {R"({"type":null})", false, "invalid type: null, expected a string"},
      {R"({"type":"A","type":"B"})", false, "duplicate field `type`"},
      {R"({"type":"A","body":1,"body":2})", false, "duplicate field `body`"},
      {R"({"type":"A","accountId":1,"accountId":1})", false, "duplicate field `accountId`"},
      {"[]", false, "invalid length 0, expected struct WsEnvelope with 3 elements"},
      {R"(["A",1,2,3])", false, "invalid length 4, expected fewer elements in array"},
      {R"([5])", false, "invalid type: integer `5`, expected a string"},
      {R"("QUOTE")", false, R"(invalid type: string "QUOTE", expected struct WsEnvelope)"},
      {"null", false, "invalid type: null, expected struct WsEnvelope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto env = decode_envelope(c.text);
    // The failure message shows what came back: the type on success, the error text otherwise.
    ASSERT_EQ(env.has_value(), c.ok) << (env ? env->type : env.error().message);
    if (c.ok) {
      EXPECT_EQ(env->type, c.type_or_error);
      // write_compact gives text without spaces, so {"k":1} compares exactly.
      EXPECT_EQ(json::write_compact(env->accountId), c.account);
      EXPECT_EQ(json::write_compact(env->body), c.body);
    } else {
      EXPECT_EQ(env.error().message, c.type_or_error);
    }
  }
}

TEST(DxWire, EnvelopeFailsOnAnythingButWhitespaceAfterIt) {
  // A trailing character, a second object, a trailing comma, an unclosed object and empty input;
  // whitespace alone may follow, as a padded case in the table above shows.
  for (const char* text :
       {R"({"type":"T"}x)", R"({"type":"T"}{"type":"T"})", R"(["T"],)", R"({"type":"T")", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(decode_envelope(text).has_value());
  }
}

TEST(DxWire, EnvelopeKeepsDuplicateKeysOfItsBodyKnown) {
  // A repeated key inside the body is kept, not refused as a repeated envelope field is, and ctx()
  // remembers which object held it.
  auto env = decode_envelope(R"({"type":"X","body":{"a":{"k":1,"k":2}}})");
  ASSERT_TRUE(env.has_value());
  // inner is a reference into env->body, handed to is_dup with the key in question; "a" occurs
  // once in the body, so the second check is false.
  const Json& inner = env->body["a"];
  EXPECT_TRUE(env->ctx().is_dup(inner, "k"));
  EXPECT_FALSE(env->ctx().is_dup(env->body, "a"));
}

TEST(DxWire, AccountRecord) {
  // The id is held as raw Json, so a number passes as well as a string; "extra" names no field and
  // is skipped.
  auto full = json::decode_text<DxTradeAccount>(
      R"({"id":7,"accountCode":"C7","paperMoney":true,"cashType":"MARGIN",)"
      R"("tradeAssetTypes":["STOCK","OPTION"],"currency":"USD","extra":{}})");
  ASSERT_TRUE(full.has_value()) << full.error().message;
  EXPECT_EQ(full->id, Json(7));
  EXPECT_EQ(full->accountCode, "C7");
  EXPECT_EQ(full->paperMoney, true);
  EXPECT_EQ(full->cashType, "MARGIN");
  EXPECT_EQ(full->tradeAssetTypes, (std::vector<std::string>{"STOCK", "OPTION"}));
  EXPECT_EQ(full->currency, "USD");

  // Six positions in field order: id, accountCode, paperMoney, cashType, tradeAssetTypes,
  // currency.
  auto positional =
      json::decode_text<DxTradeAccount>(R"(["A1","C1",false,"CASH",["STOCK"],"EUR"])");
  ASSERT_TRUE(positional.has_value()) << positional.error().message;
  EXPECT_EQ(positional->id, Json("A1"));
  EXPECT_EQ(positional->paperMoney, false);
  EXPECT_EQ(positional->currency, "EUR");

  // An explicit null gives a null Json id but an empty optional paperMoney; the fields left out
  // are accepted.
  auto null_id = json::decode_text<DxTradeAccount>(R"({"id":null,"paperMoney":null})");
  ASSERT_TRUE(null_id.has_value());
  EXPECT_TRUE(null_id->id.is_null());
  EXPECT_FALSE(null_id->paperMoney.has_value());

  // A quoted "true" is no boolean, and a seventh element is one past the six fields.
  const std::pair<const char*, const char*> failing[] = {
      {R"({"accountCode":"C"})", "missing field `id`"},
      {"[]", "invalid length 0, expected struct DxTradeAccount with 6 elements"},
      {R"({"id":1,"paperMoney":"true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"id":1,"tradeAssetTypes":[1]})", "invalid type: integer `1`, expected a string"},
      {R"({"id":1,"id":2})", "duplicate field `id`"},
      {R"([1,null,null,null,null,null,null])",
       "invalid length 7, expected fewer elements in array"},
  };
  for (const auto& [text, error] : failing) {
    SCOPED_TRACE(text);
    auto r = json::decode_text<DxTradeAccount>(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, error);
  }
}

TEST(DxWire, AccountNormalisationTurnsTheIdIntoText) {
  // 12345 becomes "12345", null becomes empty text, a string keeps its content without quotes and
  // 1.5 becomes "1.5"; the other fields move across unchanged.
  const std::pair<Json, const char*> ids[] = {
      {Json(12345), "12345"}, {Json(nullptr), ""}, {Json("ACC-1"), "ACC-1"}, {Json(1.5), "1.5"}};
  for (const auto& [id, text] : ids) {
    DxTradeAccount a{id, "C", true, "CASH", std::vector<std::string>{"STOCK"}, "USD"};
    Account n = std::move(a).into_normalized();
    EXPECT_EQ(n.id, text);
    EXPECT_EQ(n.accountCode, "C");
    EXPECT_EQ(n.paperMoney, true);
    EXPECT_EQ(n.cashType, "CASH");
    EXPECT_EQ(n.tradeAssetTypes, (std::vector<std::string>{"STOCK"}));
    EXPECT_EQ(n.currency, "USD");
  }
  // Only the id set: every other normalised field stays empty.
  DxTradeAccount only_id;
  only_id.id = Json("X");
  Account bare = std::move(only_id).into_normalized();
  EXPECT_EQ(bare, (Account{"X", {}, {}, {}, {}, {}}));
}

TEST(DxWire, LadderRecords) {
  // Bids in object form, asks in array form with marketMakerTOs left out; a market maker without a
  // size gets 0.
  auto book = json::decode_text<LadderBookWire>(R"({
    "orderBookSymbol": {"symbol": "AAPL", "modelFilter": "ORDER"},
    "bids": [{"price": 10, "size": 5,
              "marketMakerTOs": [{"exchangeCode": "NSDQ", "size": 3}, {"exchangeCode": "ARCA"}]}],
    "asks": [[10.5, 7]]})");
  ASSERT_TRUE(book.has_value()) << book.error().message;
  EXPECT_EQ(book->orderBookSymbol, (LadderSymbolWire{"AAPL", "ORDER"}));
  ASSERT_EQ(book->bids.size(), 1u);
  EXPECT_EQ(book->bids[0].price, 10.0);  // an integer is taken where a float is held
  EXPECT_EQ(book->bids[0].marketMakerTOs,
            (std::vector<LadderExchangeWire>{{"NSDQ", 3}, {"ARCA", 0}}));
  ASSERT_EQ(book->asks.size(), 1u);
  EXPECT_EQ(book->asks[0], (LadderLevelWire{10.5, 7, {}}));

  // The symbol may be positional too; without bids or asks both lists come back empty.
  auto bare = json::decode_text<LadderBookWire>(R"({"orderBookSymbol":["MSFT","COMPOSITE"]})");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->bids.empty());
  EXPECT_TRUE(bare->asks.empty());

  // size must be an integer: 10.5 fails, and so does 1e1, read as a float and shown as `10.0`;
  // price takes integers but not null or a string, and asks null is not an empty list.
  const std::pair<const char*, const char*> failing[] = {
      {R"({"bids":[]})", "missing field `orderBookSymbol`"},
      {R"({"orderBookSymbol":{"symbol":"A"}})", "missing field `modelFilter`"},
      {R"({"orderBookSymbol":["A","ORDER"],"bids":[{"price":1,"size":10.5}]})",
       "invalid type: floating point `10.5`, expected i64"},
      {R"({"orderBookSymbol":["A","ORDER"],"bids":[{"price":1,"size":1e1}]})",
       "invalid type: floating point `10.0`, expected i64"},
      {R"({"orderBookSymbol":["A","ORDER"],"bids":[{"price":null,"size":1}]})",
       "invalid type: null, expected f64"},
      {R"({"orderBookSymbol":["A","ORDER"],"bids":[{"price":"1","size":1}]})",
       R"(invalid type: string "1", expected f64)"},
      {R"({"orderBookSymbol":["A","ORDER"],"asks":[{"size":1}]})", "missing field `price`"},
      {R"({"orderBookSymbol":["A","ORDER"],"asks":null})",
       "invalid type: null, expected a sequence"},
      {R"({"orderBookSymbol":["A","ORDER"],"asks":[[1,1,[{"size":2}]]]})",
       "missing field `exchangeCode`"},
  };
  for (const auto& [text, error] : failing) {
    SCOPED_TRACE(text);
    auto r = json::decode_text<LadderBookWire>(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, error);
  }
}

TEST(DxWire, TimeAndSaleRecords) {
  // Null exchangeCode and type give empty optionals; the second entry is positional, with an
  // integer price and a fractional size.
  auto s = json::decode_text<TimeAndSaleSymbolWire>(R"({"symbol":"AAPL","list":[
      {"time":1700000000000,"exchangeCode":null,"price":189.5,"size":100,"type":null},
      [1700000000001,"Q",189,2.5,"TRADE"]]})");
  ASSERT_TRUE(s.has_value()) << s.error().message;
  ASSERT_EQ(s->list.size(), 2u);
  EXPECT_EQ(s->list[0], (TimeAndSaleEntryWire{1700000000000, std::nullopt, 189.5, 100, {}}));
  EXPECT_EQ(s->list[1], (TimeAndSaleEntryWire{1700000000001, "Q", 189, 2.5, "TRADE"}));

  // Only the symbol, the list left out: the list is empty.
  auto empty = json::decode_text<TimeAndSaleSymbolWire>(R"(["MSFT"])");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->list.empty());

  // No symbol, a fractional time, a size left out or null, and a number for exchangeCode each
  // fail.
  for (const char* text :
       {R"({"list":[]})", R"({"symbol":"A","list":[{"time":1.5,"price":1,"size":1}]})",
        R"({"symbol":"A","list":[{"time":1,"price":1}]})",
        R"({"symbol":"A","list":[{"time":1,"price":1,"size":null}]})",
        R"({"symbol":"A","list":[{"time":1,"price":1,"size":1,"exchangeCode":5}]})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::decode_text<TimeAndSaleSymbolWire>(text).has_value());
  }
}

TEST(DxWire, ValueToString) {
  // Strings lose quotes and escapes, null gives empty text, integers keep every digit up to the
  // largest unsigned 64-bit value, and arrays and objects come out compact with object keys
  // sorted: b then a in, a then b out.
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},
      {R"("abc")", "abc"},
      {R"("")", ""},
      {R"("say \"hi\"")", R"(say "hi")"},
      {"42", "42"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"true", "true"},
      {"false", "false"},
      {R"([1, "a", null])", R"([1,"a",null])"},
      {R"({"b": 1, "a": {"c": 2}})", R"({"a":{"c":2},"b":1})"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(value_to_string(Json::parse(text)), expected);
  }
}

}  // namespace
}  // namespace quillterm::dxtrade::types
