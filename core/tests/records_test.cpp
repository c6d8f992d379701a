// The shared records: decoding from JSON (object and positional forms,
// duplicates, kinds, nulls, lists), the three field helpers and the order-log
// encoding of an Order.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include "types.hpp"
#include "types_json.hpp"

namespace quillterm {

// Readable failures: an Order prints as its log JSON plus the fields the log leaves out.
void PrintTo(const Order& o, std::ostream* os) {
  *os << types::order_to_log_json(o)
      << " instruments=" << (o.instruments ? json::write_compact(o.instruments->get()) : "None")
      << " createdTime=" << (o.createdTime ? std::to_string(*o.createdTime) : "None");
}

namespace {

using json::Json;

// Decodes a T straight from JSON text, giving the record or the error.
template <class T>
json::JResult<T> dec(std::string_view text) {
  return json::decode_text<T>(text);
}

// Gives the error message, or "<decoded>" on success, so a table of expected messages shows an
// unexpected success as a readable mismatch.
template <class T>
std::string err(std::string_view text) {
  auto r = dec<T>(text);
  if (r) return "<decoded>";
  return r.error().message;
}

// Builds a JSON array of n nulls. For example, nulls(3) is "[null,null,null]" and nulls(0) is
// "[]". In array form this fills the first n fields with absent values.
std::string nulls(size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += i ? ",null" : "null";
  return s + "]";
}

// ---- Order, object form ----

struct OrderCase {
  const char* name;
  const char* text;
  // Compared with Order's own ==, and printed through PrintTo on failure.
  Order want;
};

// Keys are matched to fields, and unknown keys are skipped whatever they hold. orderId and
// orderChainId turn any non-null value into its compact text. quantity keeps only JSON numbers and
// leaves every other kind absent instead of failing.
TEST(OrderDecode, ObjectForm) {
  const OrderCase cases[] = {
      {"unknown keys are skipped, whatever they hold",
       R"({"account":"A1","zzz":{"x":[1,{"y":null}]},"orderId":"7","nope":null})",
       {.account = "A1", .orderId = "7"}},
      {"orderId number", R"({"orderId":123})", {.orderId = "123"}},
      {"orderId string", R"({"orderId":"123"})", {.orderId = "123"}},
      {"orderId boolean", R"({"orderId":true})", {.orderId = "true"}},
      {"orderId fraction", R"({"orderId":12.5})", {.orderId = "12.5"}},
      {"orderId array", R"({"orderId":[1, 2]})", {.orderId = "[1,2]"}},
      {"orderId null", R"({"orderId":null})", {}},
      {"orderChainId number", R"({"orderChainId":3438})", {.orderChainId = "3438"}},
      {"quantity string NaN", R"({"quantity":"NaN"})", {}},
      {"quantity string 5", R"({"quantity":"5"})", {}},
      {"quantity null", R"({"quantity":null})", {}},
      {"quantity boolean", R"({"quantity":true})", {}},
      {"quantity object", R"({"quantity":{}})", {}},
      {"quantity number 5", R"({"quantity":5})", {.quantity = 5.0}},
      {"quantity negative", R"({"quantity":-2.5})", {.quantity = -2.5}},
      {"integers",
       R"({"version":2,"legCount":-1,"createdTime":1700000000999})",
       {.version = 2, .legCount = -1, .createdTime = 1700000000999}},
      {"flag", R"({"finalStatus":false})", {.finalStatus = false}},
      {"every optional null",
       R"({"account":null,"version":null,"finalStatus":null,"legs":null,)"
       R"("instruments":null,"lastFillTime":null})",
       {}},
      {"empty legs", R"({"legs":[]})", {.legs = std::vector<OrderLeg>{}}},
      {"legs in both forms",
       R"({"legs":[{"instrument":"X","price":"NaN","quantity":3},["Y","CLOSING",1.5]]})",
       {.legs =
            std::vector<OrderLeg>{{.instrument = "X", .quantity = 3.0},
                                  {.instrument = "Y", .positionEffect = "CLOSING", .price = 1.5}}}},
      {"instruments kept as given",
       R"({"instruments":{"AAPL":{"k":[1,"v"]}}})",
       {.instruments = JsonValue(Json::parse(R"({"AAPL":{"k":[1,"v"]}})"))}},
      {"a key given twice that names no field", R"({"x":1,"x":2,"account":"A"})", {.account = "A"}},
      {"duplicates inside a skipped value", R"({"x":{"orderId":1,"orderId":2}})", {}},
      {"duplicates inside the free-form instruments value",
       R"({"instruments":{"AAPL":1,"AAPL":2}})",
       {.instruments = JsonValue(Json::parse(R"({"AAPL":2})"))}},
  };
  // Duplicates under unknown keys or inside the free-form instruments value are not errors;
  // instruments keeps the last value.
  for (const auto& c : cases) {
    auto r = dec<Order>(c.text);
    // Prints the decode error and stops before *r would be read from an error.
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// A field given twice is an error even when the first value is null, and inside a leg too.
// Integer, text and flag fields refuse other kinds. A leg in array form with nine elements has one
// more than its eight fields.
TEST(OrderDecode, ObjectFormErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"({"orderId":1,"orderId":2})", "duplicate field `orderId`"},
      {R"({"account":"A","account":"A"})", "duplicate field `account`"},
      {R"({"quantity":null,"quantity":1})", "duplicate field `quantity`"},
      {R"({"instruments":{},"instruments":{}})", "duplicate field `instruments`"},
      {R"({"legs":[{"price":1,"price":2}]})", "duplicate field `price`"},
      {R"({"version":2.5})", "invalid type: floating point `2.5`, expected i64"},
      {R"({"version":"2"})", "invalid type: string \"2\", expected i64"},
      {R"({"version":true})", "invalid type: boolean `true`, expected i64"},
      {R"({"createdTime":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"account":5})", "invalid type: integer `5`, expected a string"},
      {R"({"side":["BUY"]})", "invalid type: sequence, expected a string"},
      {R"({"finalStatus":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"finalStatus":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"legs":{}})", "invalid type: map, expected a sequence"},
      {R"({"legs":[5]})", "invalid type: integer `5`, expected struct OrderLeg"},
      {R"({"legs":[null]})", "invalid type: null, expected struct OrderLeg"},
      {R"({"legs":[{"instrument":1}]})", "invalid type: integer `1`, expected a string"},
      {R"({"legs":[[null,null,null,null,null,null,null,null,null]]})",
       "invalid length 9, expected fewer elements in array"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<Order>(c.text), c.error) << c.text;
}

// Array elements fill the fields in declaration order. null leaves a field absent, and a short
// array leaves the rest absent.
TEST(OrderDecode, ArrayForm) {
  const OrderCase cases[] = {
      {"two strings", R"(["A1","77"])", {.account = "A1", .orderId = "77"}},
      {"numeric id", R"(["A1",77])", {.account = "A1", .orderId = "77"}},
      {"empty array", "[]", {}},
      {"nulls leave fields absent", R"([null,null,"C",null])", {.orderCode = "C"}},
      {"legs at their place",
       R"([null,null,null,null,null,null,null,null,null,null,true,null,null,[["X"]]])",
       {.finalStatus = true, .legs = std::vector<OrderLeg>{{.instrument = "X"}}}},
  };
  for (const auto& c : cases) {
    auto r = dec<Order>(c.text);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // All 28 fields, the last one at its place.
  std::string full = nulls(27);
  full.insert(full.size() - 1, ",42");
  auto r = dec<Order>(full);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, Order{.lastFillTime = 42});

  // 29 elements is one past Order's 28 fields.
  EXPECT_EQ(err<Order>(nulls(29)), "invalid length 29, expected fewer elements in array");
  // Index 2 is orderCode, a text field; index 3 is version, an integer field.
  EXPECT_EQ(err<Order>(R"(["A1",null,5])"), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(err<Order>(R"([null,null,null,2.5])"),
            "invalid type: floating point `2.5`, expected i64");
}

// ---- every record: the two forms' bounds and the expecting text ----

template <class T>
void check_record_shape(const char* expecting, size_t fields) {
  SCOPED_TRACE(expecting);
  // An array of exactly `fields` nulls must decode to a default record, which confirms the field
  // count.
  auto full = dec<T>(nulls(fields));
  EXPECT_TRUE(full) << full.error().message;
  EXPECT_EQ(*full, T{});
  // One element more is refused with the length in the message.
  EXPECT_EQ(err<T>(nulls(fields + 1)),
            fmt::format("invalid length {}, expected fewer elements in array", fields + 1));
  // Every scalar kind is refused, with the record's own expecting text.
  EXPECT_EQ(err<T>("\"x\""), fmt::format("invalid type: string \"x\", expected {}", expecting));
  EXPECT_EQ(err<T>("5"), fmt::format("invalid type: integer `5`, expected {}", expecting));
  EXPECT_EQ(err<T>("2.5"),
            fmt::format("invalid type: floating point `2.5`, expected {}", expecting));
  EXPECT_EQ(err<T>("true"), fmt::format("invalid type: boolean `true`, expected {}", expecting));
  EXPECT_EQ(err<T>("null"), fmt::format("invalid type: null, expected {}", expecting));
  // An empty object sets nothing and gives the default record.
  auto empty = dec<T>("{}");
  EXPECT_TRUE(empty);
  EXPECT_EQ(*empty, T{});
}

TEST(RecordDecode, FieldCountsAndExpectingTexts) {
  check_record_shape<Order>("struct Order", 28);
  check_record_shape<OrderLeg>("struct OrderLeg", 8);
  check_record_shape<Position>("struct Position", 14);
  // PositionKey has only two fields, instrumentId then positionCode.
  check_record_shape<PositionKey>("struct PositionKey", 2);
  check_record_shape<Instrument>("struct Instrument", 17);
  check_record_shape<AccountMetrics>("struct AccountMetrics", 12);
}

// positionKey is a nested record, and its numeric instrumentId becomes the text "3438". The
// free-form takeProfit keeps the last of a repeated key, null leaves stopLoss absent, and "other"
// is skipped.
TEST(RecordDecode, Position) {
  auto r = dec<Position>(
      R"({"uid":"U1","accountId":"A","positionKey":{"instrumentId":3438,"positionCode":"P"},)"
      R"("quantity":-3,"cost":10.5,"time":1700000000000,"takeProfit":{"a":1,"a":2},)"
      R"("stopLoss":null,"symbol":"AAPL","other":[]})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Position{.uid = "U1",
                          .accountId = "A",
                          .positionKey = PositionKey{.instrumentId = "3438", .positionCode = "P"},
                          .quantity = -3.0,
                          .cost = 10.5,
                          .time = 1700000000000,
                          .takeProfit = JsonValue(Json::parse(R"({"a":2})")),
                          .symbol = "AAPL"}));

  // In array form the nested key may itself be an array. takeProfit 0 and stopLoss [] are kept as
  // JSON values rather than treated as absent.
  auto arr = dec<Position>(R"(["U1",null,[3438,"P"],1,2,3,4,5,6,7,"me",0,[],"S"])");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(*arr, (Position{.uid = "U1",
                            .positionKey = PositionKey{.instrumentId = "3438", .positionCode = "P"},
                            .quantity = 1.0,
                            .cost = 2.0,
                            .costBasis = 3.0,
                            .openCost = 4.0,
                            .marginRate = 5.0,
                            .time = 6,
                            .modifiedTime = 7,
                            .userLogin = "me",
                            .takeProfit = JsonValue(Json(0)),
                            .stopLoss = JsonValue(Json::array()),
                            .symbol = "S"}));

  // Plain floats here, not nan-floats: a string is an error.
  EXPECT_EQ(err<Position>(R"({"cost":"5"})"), "invalid type: string \"5\", expected f64");
  EXPECT_EQ(err<Position>(R"({"quantity":"NaN"})"), "invalid type: string \"NaN\", expected f64");
  // time is an integer field, as in Order.
  EXPECT_EQ(err<Position>(R"({"time":1.5})"), "invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(err<Position>(R"({"positionKey":"P"})"),
            "invalid type: string \"P\", expected struct PositionKey");
  // Duplicates inside the nested key record fail the whole Position.
  EXPECT_EQ(err<Position>(R"({"positionKey":{"positionCode":"a","positionCode":"b"}})"),
            "duplicate field `positionCode`");
}

// A numeric id and a string instrumentId both end up as the same text, so the two compare equal.
TEST(RecordDecode, InstrumentAndPositionKeyIdsCompareAsText) {
  auto inst = dec<Instrument>(R"({"id":3438,"symbol":"AAPL"})");
  auto key = dec<PositionKey>(R"({"instrumentId":"3438"})");
  ASSERT_TRUE(inst && key);
  EXPECT_EQ(inst->id, key->instrumentId);
}

// int32 fields accept negatives, and float fields take integers (pipsSize 1 becomes 1.0).
// additionalFields is a std::map, so the order keys are given in does not matter.
TEST(RecordDecode, Instrument) {
  auto r = dec<Instrument>(
      R"({"id":"7","symbol":"ES","currencyPrecision":2,"precision":-1,"pipsSize":1,)"
      R"("quantityPrecision":0,"priceIncrement":0.25,"lotSize":100,"multiplier":50.5,)"
      R"("open":true,"tradingHours":"9-5","additionalFields":{"b":"2","a":"1"}})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (Instrument{.id = "7",
                            .symbol = "ES",
                            .currencyPrecision = 2,
                            .precision = -1,
                            .pipsSize = 1.0,
                            .quantityPrecision = 0,
                            .priceIncrement = 0.25,
                            .lotSize = 100.0,
                            .multiplier = 50.5,
                            .open = true,
                            .tradingHours = "9-5",
                            .additionalFields =
                                std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}}));

  const struct {
    const char* text;
    const char* error;
  } errors[] = {
      {R"({"precision":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"precision":1.5})", "invalid type: floating point `1.5`, expected i32"},
      {R"({"open":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"lotSize":"100"})", "invalid type: string \"100\", expected f64"},
      {R"({"additionalFields":{"a":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"additionalFields":{"a":null}})", "invalid type: null, expected a string"},
      {R"({"additionalFields":["a"]})", "invalid type: sequence, expected a map"},
      {R"({"symbol":"A","symbol":"B"})", "duplicate field `symbol`"},
  };
  for (const auto& c : errors) EXPECT_EQ(err<Instrument>(c.text), c.error) << c.text;
}

TEST(RecordDecode, AccountMetrics) {
  // null leaves dayOpenPl absent, and integer 10 becomes 10.0.
  auto r = dec<AccountMetrics>(R"({"equity":10,"openPl":-1.5,"dayOpenPl":null})");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, (AccountMetrics{.openPl = -1.5, .equity = 10.0}));
  // Twelve numbers fill the twelve fields in order: the 1st is availableFunds, the 8th
  // stockBuyingPower and the 12th dayOpenPl.
  auto arr = dec<AccountMetrics>("[1,2,3,4,5,6,7,8,9,10,11,12]");
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->availableFunds, 1.0);
  EXPECT_EQ(arr->stockBuyingPower, 8.0);
  EXPECT_EQ(arr->dayOpenPl, 12.0);
  EXPECT_EQ(err<AccountMetrics>(R"({"equity":"10"})"), "invalid type: string \"10\", expected f64");
}

// ---- lists ----

TEST(RecordDecode, OneFailingElementFailsTheList) {
  // Elements may mix object form, array form and the empty object.
  auto ok = dec<std::vector<Order>>(R"([{"account":"a"},["b"],{}])");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(*ok, (std::vector<Order>{{.account = "a"}, {.account = "b"}, {}}));
  EXPECT_TRUE(dec<std::vector<Order>>("[]").value().empty());

  // One bad element fails the whole list, and the message is that element's own. A top level that
  // is not an array is refused as a sequence.
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {R"([{"version":1},{"version":2.5}])", "invalid type: floating point `2.5`, expected i64"},
      {R"([{"account":"a"},null])", "invalid type: null, expected struct Order"},
      {R"([{"orderId":1},{"orderId":1,"orderId":2}])", "duplicate field `orderId`"},
      {R"({"account":"a"})", "invalid type: map, expected a sequence"},
      {"null", "invalid type: null, expected a sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(err<std::vector<Order>>(c.text), c.error) << c.text;
  // Position lists behave the same way.
  EXPECT_EQ(err<std::vector<Position>>(R"([{"cost":1},{"cost":"2"}])"),
            "invalid type: string \"2\", expected f64");
}

TEST(RecordDecode, ARepeatedSkippedKeyDoesNotTaintLaterRecords) {
  // The first element repeats a key that names no field; the value it
  // displaces held duplicates of its own. The later elements are clean and
  // must decode, however the allocator reuses memory.
  for (int i = 0; i < 10; ++i) {
    // The first element gives "foo" twice, and the displaced value repeats orderId. The third
    // gives "bar" twice, and the displaced array holds an object repeating account.
    auto r = dec<std::vector<Order>>(
        R"([{"foo":{"orderId":1,"orderId":2},"foo":0},{"orderId":5},)"
        R"({"bar":[{"account":"a","account":"b"}],"bar":0},{"account":"x"},{"account":"y"}])");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->size(), 5u);
    // The clean element right after the first keeps its orderId.
    EXPECT_EQ((*r)[1].orderId, "5");
    EXPECT_EQ((*r)[4].account, "y");
  }
}

TEST(RecordDecode, AlreadyParsedDocumentFollowsTheSameRules) {
  // Parsed once by the checking reader, whose context records the repeated orderId.
  auto doc = json::parse(R"({"orders":[{"orderId":7,"orderId":8}],"one":{"orderId":7}})");
  ASSERT_TRUE(doc);
  // Passing the document's context lets decode see the duplicates the reader noted, so the list
  // fails just as decoding from text would.
  auto bad = json::decode<std::vector<Order>>(doc->root()["orders"], doc->ctx());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "duplicate field `orderId`");
  // A sibling object without repeats decodes from the same context.
  auto good = json::decode<Order>(doc->root()["one"], doc->ctx());
  ASSERT_TRUE(good);
  EXPECT_EQ(good->orderId, "7");
}

// ---- field helpers ----

TEST(FieldHelpers, NanAsNone) {
  // Only JSON numbers give a value; the string "NaN" and every other kind give none. Integers
  // beyond 2^53 round to the nearest double.
  const struct {
    const char* text;
    std::optional<double> want;
  } cases[] = {
      {"null", std::nullopt},
      {"5", 5.0},
      {"-2.5", -2.5},
      {"\"NaN\"", std::nullopt},
      {"\"5\"", std::nullopt},
      {"true", std::nullopt},
      {"[1]", std::nullopt},
      {"{\"a\":1}", std::nullopt},
      {"9007199254740993", 9007199254740992.0},
      {"18446744073709551615", 18446744073709551615.0},
  };
  for (const auto& c : cases) EXPECT_EQ(types::nan_as_none(Json::parse(c.text)), c.want) << c.text;

  // Writing goes the other way: none, NaN and the infinities become null, and every other value
  // uses the number text.
  const struct {
    std::optional<double> v;
    const char* out;
  } enc[] = {
      {std::nullopt, "null"}, {NAN, "null"},      {INFINITY, "null"}, {-INFINITY, "null"},
      {5.0, "5.0"},           {0.1, "0.1"},       {1e16, "1e16"},     {1.5e-7, "1.5e-7"},
      {-0.0, "-0.0"},         {150.25, "150.25"},
  };
  for (const auto& c : enc) {
    std::string out;
    // Appends to out, which starts empty, so out holds exactly the written text.
    types::append_nan_as_none(out, c.v);
    EXPECT_EQ(out, c.out);
  }
}

TEST(FieldHelpers, StringOrNumber) {
  // Strings are kept as given, the empty one included. Integers keep their digits, and floats use
  // the number text, so 12.50 gives 12.5 and 1e2 gives 100.0. Booleans become their words, arrays
  // and objects become compact JSON with sorted keys, and only null gives none.
  const struct {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"null", std::nullopt},
      {"\"abc\"", "abc"},
      {"\"\"", ""},
      {"\"123\"", "123"},
      {"3438", "3438"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"12.5", "12.5"},
      {"12.50", "12.5"},
      {"1e2", "100.0"},
      {"true", "true"},
      {"false", "false"},
      {"[1, 2]", "[1,2]"},
      {"{\"b\": 1, \"a\": \"x\"}", "{\"a\":\"x\",\"b\":1}"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(types::string_or_number(Json::parse(c.text)), c.want) << c.text;

  // Writing always gives a quoted JSON string with escapes, never a bare number.
  const struct {
    std::optional<std::string> v;
    const char* out;
  } enc[] = {{std::nullopt, "null"}, {"", "\"\""}, {"12", "\"12\""}, {"a\"\n", "\"a\\\"\\n\""}};
  for (const auto& c : enc) {
    std::string out;
    types::append_string_or_number(out, c.v);
    EXPECT_EQ(out, c.out);
  }
}

TEST(FieldHelpers, EpochMsToIso) {
  // Milliseconds are dropped for values at or above zero. From these rows, a negative value gives
  // text only when it is a whole number of seconds. Values outside the four-digit year range, the
  // int64 extremes included, give the empty string.
  const struct {
    std::int64_t ms;
    const char* iso;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {999, "1970-01-01T00:00:00Z"},
      {1'700'000'000'999, "2023-11-14T22:13:20Z"},  // dropped, not rounded
      {1'700'000'000'000, "2023-11-14T22:13:20Z"},
      {951'782'400'000, "2000-02-29T00:00:00Z"},
      {-1'000, "1969-12-31T23:59:59Z"},
      {-86'400'000, "1969-12-31T00:00:00Z"},
      {-86'401'000, "1969-12-30T23:59:59Z"},
      {-1, ""},
      {-999, ""},
      {-1'001, ""},
      {-86'400'001, ""},
      // The representable range keeps a four-digit year.
      {253'402'300'799'999, "9999-12-31T23:59:59Z"},
      {253'402'300'800'000, ""},
      {-62'167'219'200'000, "0000-01-01T00:00:00Z"},
      {-62'167'219'201'000, ""},
      {std::numeric_limits<std::int64_t>::max(), ""},
      {std::numeric_limits<std::int64_t>::min(), ""},
      {-9'223'372'036'854'775'000, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(types::epoch_ms_to_iso(c.ms), c.iso) << c.ms;
}

// ---- order-log encoding ----

TEST(OrderLogJson, EmptyOrderWritesEveryKeyAsNull) {
  // Keys come in Order field order with null for each absent field; instruments, createdTime,
  // modifiedTime and lastFillTime are not written.
  EXPECT_EQ(types::order_to_log_json(Order{}),
            R"({"account":null,"orderId":null,"orderCode":null,"version":null,)"
            R"("clientOrderId":null,"actionCode":null,"legCount":null,"type":null,)"
            R"("instrument":null,"status":null,"finalStatus":null,"side":null,"tif":null,)"
            R"("legs":null,"issueTime":null,"transactionTime":null,"orderChainId":null,)"
            R"("quantity":null,"limitPrice":null,"averagePrice":null,"filledQuantity":null,)"
            R"("remainingQuantity":null,"rejectReason":null,"timeInForce":null})");
}

// Sets every field. It uses a quote and a newline to test escaping, a NaN leg quantity and an
// infinite averagePrice that must become null, negative zero, exponent text and an unset leg
// averagePrice.
Order full_order() {
  return Order{
      .account = "A\"1",
      .orderId = "77",
      .orderCode = "C1",
      .version = 3,
      .clientOrderId = "cl\n",
      .actionCode = "NEW",
      .legCount = 1,
      .type = "LIMIT",
      .instrument = "AAPL",
      .status = "WORKING",
      .finalStatus = false,
      .side = "BUY",
      .tif = "DAY",
      .legs = std::vector<OrderLeg>{{.instrument = "AAPL",
                                     .positionEffect = "OPENING",
                                     .price = 150.0,
                                     .legRatio = 1.0,
                                     .quantity = NAN,
                                     .filledQuantity = 0.0,
                                     .remainingQuantity = 1e16}},
      .issueTime = "2023-11-14T22:13:20Z",
      .orderChainId = "9",
      .quantity = 1.5e-7,
      .limitPrice = 0.001234,
      .averagePrice = INFINITY,
      .filledQuantity = -0.0,
      .remainingQuantity = 100.0,
      .rejectReason = "",
      .timeInForce = "GTC",
      .instruments = JsonValue(Json::parse(R"({"AAPL":{}})")),
      .createdTime = 1,
      .modifiedTime = 2,
      .lastFillTime = 3,
  };
}

// Keys follow field order, not the byte order write_compact sorts into, and each leg writes its
// eight keys.
TEST(OrderLogJson, FullOrderInFieldOrder) {
  EXPECT_EQ(types::order_to_log_json(full_order()),
            R"({"account":"A\"1","orderId":"77","orderCode":"C1","version":3,)"
            R"("clientOrderId":"cl\n","actionCode":"NEW","legCount":1,"type":"LIMIT",)"
            R"("instrument":"AAPL","status":"WORKING","finalStatus":false,"side":"BUY",)"
            R"("tif":"DAY","legs":[{"instrument":"AAPL","positionEffect":"OPENING",)"
            R"("price":150.0,"legRatio":1.0,"quantity":null,"filledQuantity":0.0,)"
            R"("remainingQuantity":1e16,"averagePrice":null}],)"
            R"("issueTime":"2023-11-14T22:13:20Z","transactionTime":null,"orderChainId":"9",)"
            R"("quantity":1.5e-7,"limitPrice":0.001234,"averagePrice":null,)"
            R"("filledQuantity":-0.0,"remainingQuantity":100.0,"rejectReason":"",)"
            R"("timeInForce":"GTC"})");
}

// Absent legs write null, an empty list writes [], and each leg writes all its keys even when
// every one is absent.
TEST(OrderLogJson, LegsNullVersusEmpty) {
  Order o;
  EXPECT_NE(types::order_to_log_json(o).find(R"("legs":null,)"), std::string::npos);
  o.legs = std::vector<OrderLeg>{};
  EXPECT_NE(types::order_to_log_json(o).find(R"("legs":[],)"), std::string::npos);
  o.legs->push_back({});
  o.legs->push_back({.instrument = "B"});
  EXPECT_NE(types::order_to_log_json(o).find(
                R"("legs":[{"instrument":null,"positionEffect":null,"price":null,"legRatio":null,)"
                R"("quantity":null,"filledQuantity":null,"remainingQuantity":null,)"
                R"("averagePrice":null},{"instrument":"B",)"),
            std::string::npos);
}

TEST(OrderLogJson, ReadsBackAsTheSameOrder) {
  Order o = full_order();
  // What the log cannot carry: the fields it leaves out, and non-finite numbers.
  o.instruments.reset();
  o.createdTime.reset();
  o.modifiedTime.reset();
  o.lastFillTime.reset();
  o.averagePrice.reset();
  (*o.legs)[0].quantity.reset();
  // The smallest int64 must survive the text.
  o.version = std::numeric_limits<std::int64_t>::min();
  // A sum whose shortest text runs to seventeen digits must still read back as the same double.
  o.quantity = 0.1 + 0.2;
  auto back = dec<Order>(types::order_to_log_json(o));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, o);
  // -0.0 equals 0.0 under ==, so only signbit shows that the sign survived.
  EXPECT_TRUE(std::signbit(*back->filledQuantity));
}

}  // namespace
}  // namespace quillterm
