// Decoding stream envelopes into DxTradeMessage: every type text, the body
// records, the order fix-ups, the order-rejection rule and the failure rule.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "dxtrade/types/message.hpp"
#include "fuzz/dx_body_fuzz_harness.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::dxtrade::types {
namespace {

using Msg = DxTradeMessage;

// Parses the whole envelope text with decode_envelope, then moves it into a DxTradeMessage. A
// parse failure is recorded as a test failure with the envelope and the parser's message. The
// function still returns, so the caller's own checks run and fail on the placeholder rather than
// stopping the test.
Msg decode(const std::string& envelope) {
  auto env = decode_envelope(envelope);
  EXPECT_TRUE(env.has_value()) << envelope << ": " << (env ? "" : env.error().message);
  // The placeholder is an Unknown with a null body, so any get_if for a real variant in the caller
  // returns null and its ASSERT reports the wrong variant.
  if (!env) return Msg{Msg::Unknown{"<bad test envelope>", nullptr}};
  return std::move(*env).into_message();
}

// All three arguments are spliced in as raw JSON, so a text account must carry its own quotes
// ("\"ACC\"") while 12345 stays a number. The doubled braces are fmt escapes for literal braces.
// For example, decode("ORDERS","[]") builds {"type":"ORDERS","accountId":null,"body":[]}.
Msg decode(std::string_view type, std::string_view body, std::string_view account = "null") {
  return decode(fmt::format(R"({{"type":"{}","accountId":{},"body":{}}})", type, account, body));
}

// Variant indices, in declaration order.
enum Kind : size_t {
  // Each value must equal the index of its alternative in the message variant, because the tests
  // compare value.index() against these. Reordering the variant without reordering this list
  // breaks every index check. kUnknown, last here, is the fallback alternative.
  kAccounts,
  kAccountSwitched,
  kAccountMetrics,
  kOrders,
  kPositions,
  kInstruments,
  kQuote,
  kTrade,
  kSummary,
  kShortLocateDestinations,
  kShortLocateUpdate,
  kShortLocateOrders,
  kDefaultRoutes,
  kUserSettings,
  kLadder,
  kTimeAndSale,
  kOrderRejection,
  kUnknown
};

// Each row names a type text, a body that must decode to the variant at index `good`, and a body
// that must fall back to Unknown with the type text and body kept.
struct TypeCase {
  const char* type;
  const char* good_body;
  Kind good;
  const char* failing_body;  // must give Unknown with the envelope unchanged
};

// One good and one failing body for every type text the decoder knows.
const TypeCase kTypes[] = {
    {"ACCOUNTS", R"({"currentAccount":{"id":"A1"},"availableAccounts":[{"id":"A1"}]})", kAccounts,
     R"({"availableAccounts":[{"accountCode":"no id"}]})"},
    {"ACCOUNT_METRICS", R"({"allMetrics":{"equity":1000.5}})", kAccountMetrics,
     R"({"allMetrics":{"equity":"1000.5"}})"},
    {"ORDERS", R"([{"orderId":1}])", kOrders, R"({"orderId":1})"},
    {"ORDERS", "[]", kOrders, R"([{"orderId":1},{"version":2.5}])"},
    {"POSITIONS", R"([{"uid":"u1","quantity":5}])", kPositions, R"([{"quantity":"5"}])"},
    {"QUOTE", R"([{"symbol":"AAPL","bid":1}])", kQuote, R"([{"symbol":"A","date":1.5}])"},
    {"TRADE", R"([{"symbol":"AAPL","last":1}])", kTrade, R"([{"symbol":"A","volume":1.5}])"},
    {"SUMMARY", R"([{"symbol":"AAPL","dayHigh":5,"openInterest":7}])", kSummary,
     R"([{"symbol":"A","dayHigh":"5"}])"},
    {"SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["D1"]})", kShortLocateDestinations,
     R"({"destinationCodes":null})"},
    {"SHORT_LOCATE_ORDER", R"([{"orderId":42}])", kShortLocateOrders, R"([{"orderId":"42"}])"},
    {"SHORT_LOCATE_UPDATE", R"({"id":"7"})", kShortLocateUpdate, R"({"id":7})"},
    {"SHORT_LOCATE_QUOTE", R"({"id":"7"})", kShortLocateUpdate, R"({"symbol":"no id"})"},
    {"SHORT_LOCATE_STATUS", R"({"id":"7"})", kShortLocateUpdate, R"([])"},
    {"SHORT_LOCATE_REQUEST", R"({"requestId":"7"})", kShortLocateUpdate, "null"},
    {"INSTRUMENTS", R"([{"id":1,"symbol":"AAPL"}])", kInstruments, R"([{"symbol":5}])"},
    {"KSDQ_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":"SMART"}}})",
     kDefaultRoutes, R"({"defaultRoutes":{"A1":{"STOCK":5}}})"},
    {"KSDQ_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{}})", kDefaultRoutes, R"({})"},
    {"USER_SETTINGS", R"({"settings":{"k":"v"}})", kUserSettings, R"({"settings":{"k":5}})"},
    {"USER_SETTINGS", R"({"settings":{}})", kUserSettings, R"([])"},
    {"LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"}}])", kLadder,
     R"([{"orderBookSymbol":{"symbol":"A"}}])"},
    {"TIME_AND_SALE", R"([{"symbol":"A","list":[]}])", kTimeAndSale, R"([{"list":[]}])"},
    {"MESSAGE",
     R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED","rejectReason":"r"}}])",
     kOrderRejection, R"({"messageCategory":"TRADE_LOG"})"},
    // a repeated field key inside the body is seen through the envelope
    {"ORDERS", R"([{"orderId":1,"instruments":{"A":1,"A":2}}])", kOrders,
     R"([{"orderId":1,"orderId":2}])"},
    {"ACCOUNTS", R"({"availableAccounts":[]})", kAccounts,
     R"({"availableAccounts":[],"availableAccounts":[]})"},
};

// For every row, the good body, sent with a text envelope account, must land on its expected
// variant. The failing body must give an Unknown that keeps the exact type text and a body equal,
// as parsed JSON, to the text sent. The MESSAGE row's good body is a rejection, which prints to
// stderr, so stderr is captured for the whole loop.
TEST(DxMessage, EveryTypeDecodesAGoodBodyAndFailsToUnknownUnchanged) {
  testing::StderrCapture quiet;  // the rejection case writes its line
  for (const auto& c : kTypes) {
    SCOPED_TRACE(fmt::format("{} {}", c.type, c.good_body));
    EXPECT_EQ(decode(c.type, c.good_body, R"("ACC")").value.index(), c.good);

    // This trace stacks on the first one, so a failure in the second half names both the type and
    // the failing body.
    SCOPED_TRACE(fmt::format("failing {}", c.failing_body));
    Msg bad = decode(c.type, c.failing_body, R"("ACC")");
    auto* u = bad.get_if<Msg::Unknown>();
    ASSERT_NE(u, nullptr) << "variant " << bad.value.index();
    EXPECT_EQ(u->message_type, c.type);
    // Comparing parsed JSON rather than text makes spacing in the row irrelevant; only the value
    // must be kept.
    EXPECT_EQ(u->body, Json::parse(c.failing_body));
  }
}

// Type texts must match exactly. Lower or mixed case, a leading or trailing space, the empty text,
// an unknown word and a prefix of the SHORT_LOCATE_* family all give Unknown, even though the body
// is a valid orders body.
TEST(DxMessage, TypeTextsAreMatchedExactly) {
  for (const char* type : {"orders", "ORDERS ", " ORDERS", "Orders", "", "PING", "SHORT_LOCATE"}) {
    SCOPED_TRACE(type);
    // No account argument, so the envelope account is JSON null here.
    Msg m = decode(type, R"([{"orderId":1}])");
    auto* u = m.get_if<Msg::Unknown>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->message_type, type);
    EXPECT_EQ(u->body, Json::parse(R"([{"orderId":1}])"));
  }
}

// Account ids are kept as raw JSON values, so a text id "A1" and a numeric id 2 both survive as
// given. The current account is optional and its flags are read as written.
TEST(DxMessage, Accounts) {
  Msg m = decode("ACCOUNTS",
                 R"({"currentAccount":{"id":2,"paperMoney":true},
                     "availableAccounts":[{"id":"A1","currency":"USD"},{"id":2}]})");
  auto* a = m.get_if<Msg::Accounts>();
  ASSERT_NE(a, nullptr);
  ASSERT_EQ(a->accounts.size(), 2u);
  EXPECT_EQ(a->accounts[0].id, Json("A1"));
  EXPECT_EQ(a->accounts[0].currency, "USD");
  EXPECT_EQ(a->accounts[1].id, Json(2));
  ASSERT_TRUE(a->current.has_value());
  EXPECT_EQ(a->current->paperMoney, true);

  // Each body is paired with the number of available accounts it should give. Both the object form
  // and the positional [current, available] form are accepted. The object form may omit either
  // field; the positional form may drop the list, which then reads as empty, so [null] gives 0
  // accounts and [null,[{"id":1}]] gives 1.
  const std::pair<const char*, size_t> forms[] = {
      {R"({})", 0},
      {R"({"currentAccount":null})", 0},
      {R"([null])", 0},
      {R"([null,[{"id":1}]])", 1},
  };
  // In every one of these forms the current account is absent, whether it was missing, null or a
  // null first element.
  for (const auto& [body, n] : forms) {
    SCOPED_TRACE(body);
    Msg f = decode("ACCOUNTS", body);
    ASSERT_TRUE(f.is<Msg::Accounts>());
    EXPECT_FALSE(f.get_if<Msg::Accounts>()->current.has_value());
    EXPECT_EQ(f.get_if<Msg::Accounts>()->accounts.size(), n);
  }
  // the positional form needs its current account, if only as null
  auto empty = json::decode_text<AccountsBody>("[]");
  // Decoding the record directly shows the positional form's length rule: zero elements is an
  // error naming the struct and its two elements. Through the envelope, such a body would become
  // Unknown.
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message,
            "invalid length 0, expected struct AccountsBody with 2 elements");
  // An explicit null list is a failure that turns the whole body into Unknown, unlike a missing
  // list, which reads as empty.
  EXPECT_TRUE(decode("ACCOUNTS", R"({"availableAccounts":null})").is<Msg::Unknown>());
}

// Only a text accountId inside the body is taken. A number, a null, a missing field, a positional
// array and a null body all still give AccountSwitched, never Unknown, with an empty id. The
// envelope's "ENV" account is never used as a fallback.
TEST(DxMessage, AccountSwitchedTakesOnlyATextId) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"accountId":"A1"})", "A1"},
      {R"({"accountId":77})", ""},
      {R"({"accountId":null})", ""},
      {R"({})", ""},
      {R"(["A1"])", ""},
      {"null", ""},
  };
  for (const auto& [body, id] : cases) {
    SCOPED_TRACE(body);
    Msg m = decode("ACCOUNT_SWITCHED", body, R"("ENV")");
    auto* s = m.get_if<Msg::AccountSwitched>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->account_id, id);
  }
}

TEST(DxMessage, AccountMetrics) {
  // The numeric envelope account 12345 becomes the text "12345" in account_id.
  Msg m = decode("ACCOUNT_METRICS", R"({"allMetrics":{"equity":10,"openPl":-2.5}})", "12345");
  auto* a = m.get_if<Msg::AccountMetrics>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->account_id, "12345");
  EXPECT_EQ(a->metrics.equity, 10.0);
  EXPECT_EQ(a->metrics.openPl, -2.5);
  // Metric fields not present in the body stay empty rather than zero.
  EXPECT_FALSE(a->metrics.availableFunds.has_value());

  // Without an allMetrics object, whether null, missing, or a positional null, the body fails and
  // the message is Unknown. The failing row in kTypes shows that a metric sent as text fails too.
  for (const char* body : {R"({"allMetrics":null})", R"({})", R"([null])"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(decode("ACCOUNT_METRICS", body).is<Msg::Unknown>());
  }
}

// One case of the order fill rules: an order object, the envelope account as raw JSON, and the
// expected values of the filled-in fields.
struct FixUpCase {
  const char* name;
  const char* order;
  const char* account;  // envelope account value (JSON)
  Order expected;       // only the fields the fix-ups touch are compared
};

// Builds an Order with only the six fields the fill rules can set; every other field keeps its
// default and is never compared.
Order fixed(std::optional<std::string> account, std::optional<std::string> instrument,
            std::optional<std::string> side, std::optional<std::string> tif,
            std::optional<std::string> issue, std::optional<std::string> transaction) {
  Order o;
  o.account = std::move(account);
  o.instrument = std::move(instrument);
  o.side = std::move(side);
  o.tif = std::move(tif);
  o.issueTime = std::move(issue);
  o.transactionTime = std::move(transaction);
  return o;
}

// Rules shown by the cases. The envelope account fills an order without one: a number becomes its
// text, while null and the empty text leave it empty. The instrument comes from the first key of
// an `instruments` object. That is AAPL, even though MSFT is written first, so key order is the
// parsed object's, not the text's. Side is SELL for a negative numeric quantity and BUY for zero
// or positive. tif is copied from timeInForce. Any value the order already has is kept.
TEST(DxMessage, OrderFixUps) {
  const std::nullopt_t no = std::nullopt;
  const FixUpCase cases[] = {
      {"numeric envelope id", R"({})", "12345", fixed("12345", no, no, no, no, no)},
      {"text envelope id", R"({})", R"("ACC")", fixed("ACC", no, no, no, no, no)},
      {"null envelope id", R"({})", "null", fixed(no, no, no, no, no, no)},
      {"empty envelope id", R"({})", R"("")", fixed(no, no, no, no, no, no)},
      {"own account kept", R"({"account":"MINE"})", R"("ACC")", fixed("MINE", no, no, no, no, no)},
      {"first instrument key", R"({"instruments":{"MSFT":{},"AAPL":{}}})", "null",
       fixed(no, "AAPL", no, no, no, no)},
      {"own instrument kept", R"({"instrument":"IBM","instruments":{"AAPL":1}})", "null",
       fixed(no, "IBM", no, no, no, no)},
      {"instruments not an object", R"({"instruments":["AAPL"]})", "null",
       fixed(no, no, no, no, no, no)},
      {"instruments empty", R"({"instruments":{}})", "null", fixed(no, no, no, no, no, no)},
      {"negative quantity", R"({"quantity":-5})", "null", fixed(no, no, "SELL", no, no, no)},
      {"zero quantity", R"({"quantity":0})", "null", fixed(no, no, "BUY", no, no, no)},
      {"positive quantity", R"({"quantity":2.5})", "null", fixed(no, no, "BUY", no, no, no)},
      {"quantity as text is absent", R"({"quantity":"NaN"})", "null",
       fixed(no, no, no, no, no, no)},
      {"own side kept", R"({"side":"BUY","quantity":-5})", "null",
       fixed(no, no, "BUY", no, no, no)},
      {"tif from timeInForce", R"({"timeInForce":"GTC"})", "null",
       fixed(no, no, no, "GTC", no, no)},
      {"own tif kept", R"({"tif":"DAY","timeInForce":"GTC"})", "null",
       fixed(no, no, no, "DAY", no, no)},
      {"times", R"({"createdTime":1700000000999,"modifiedTime":1})", "null",
       fixed(no, no, no, no, "2023-11-14T22:13:20Z", "1970-01-01T00:00:00Z")},
      {"last fill before modified", R"({"modifiedTime":1,"lastFillTime":1700000000000})", "null",
       fixed(no, no, no, no, no, "2023-11-14T22:13:20Z")},
      {"own times kept",
       R"({"issueTime":"I","transactionTime":"T","createdTime":1,"lastFillTime":1})", "null",
       fixed(no, no, no, no, "I", "T")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is wrapped as a one-element array, the shape an ORDERS body must have.
    Msg m = decode("ORDERS", fmt::format("[{}]", c.order), c.account);
    auto* o = m.get_if<Msg::Orders>();
    ASSERT_NE(o, nullptr);
    ASSERT_EQ(o->orders.size(), 1u);
    const Order& got = o->orders[0];
    EXPECT_EQ(got.account, c.expected.account);
    EXPECT_EQ(got.instrument, c.expected.instrument);
    EXPECT_EQ(got.side, c.expected.side);
    EXPECT_EQ(got.tif, c.expected.tif);
    EXPECT_EQ(got.issueTime, c.expected.issueTime);
    EXPECT_EQ(got.transactionTime, c.expected.transactionTime);
  }
}

TEST(DxMessage, OrdersAndPositionsCarryTheEnvelopeAccount) {
  // The envelope account, a number here, becomes the message's account_id text. The order with its
  // own account "X" keeps it, the other is filled with "12345", and a numeric orderId 2 becomes
  // the text "2".
  Msg orders = decode("ORDERS", R"([{"orderId":"O1","account":"X"},{"orderId":2}])", "12345");
  auto* o = orders.get_if<Msg::Orders>();
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->account_id, "12345");
  ASSERT_EQ(o->orders.size(), 2u);
  EXPECT_EQ(o->orders[0].orderId, "O1");
  EXPECT_EQ(o->orders[0].account, "X");
  EXPECT_EQ(o->orders[1].orderId, "2");
  EXPECT_EQ(o->orders[1].account, "12345");

  // With a null envelope account, account_id is the empty text rather than a failure.
  Msg none = decode("ORDERS", "[]");
  ASSERT_TRUE(none.is<Msg::Orders>());
  EXPECT_EQ(none.get_if<Msg::Orders>()->account_id, "");

  // Positions record the envelope account on the message but never overwrite a position's own
  // accountId.
  Msg positions = decode("POSITIONS", R"([{"uid":"u1","accountId":"P","quantity":-3}])", R"("A")");
  auto* p = positions.get_if<Msg::Positions>();
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->account_id, "A");
  ASSERT_EQ(p->positions.size(), 1u);
  EXPECT_EQ(p->positions[0].accountId, "P");  // unchanged
  EXPECT_EQ(p->positions[0].quantity, -3.0);
}

TEST(DxMessage, QuotesAndTrades) {
  // The quote list mixes an object record, a record without a symbol, and a positional record.
  // Expected PriceQuote values are positional: the first two slots take bid and ask, the third
  // takes markPrice, the fourth takes date, and the last takes the symbol.
  Msg q = decode("QUOTE", R"([{"symbol":"AAPL","bid":1.5,"ask":1.6,"markPrice":1.55,"date":7},
                               {"bid":9},
                               ["MSFT",null,2]])");
  auto* quote = q.get_if<Msg::Quote>();
  ASSERT_NE(quote, nullptr);
  // Only two quotes come out: the symbol-less {"bid":9} is dropped. The positional ["MSFT",null,2]
  // reads as symbol, bid, ask, giving ask 2.0 and no bid.
  ASSERT_EQ(quote->quotes.size(), 2u);
  EXPECT_EQ(quote->quotes[0], (PriceQuote{1.5, 1.6, 1.55, 7, std::nullopt, "AAPL"}));
  EXPECT_EQ(quote->quotes[1],
            (PriceQuote{std::nullopt, 2.0, std::nullopt, std::nullopt, std::nullopt, "MSFT"}));

  // When no record has a symbol, the result is still a Quote message, just with an empty list, not
  // Unknown.
  Msg nameless = decode("QUOTE", R"([{"bid":1},{"ask":2}])");
  ASSERT_TRUE(nameless.is<Msg::Quote>());
  EXPECT_TRUE(nameless.get_if<Msg::Quote>()->quotes.empty());

  Msg t = decode("TRADE", R"([{"symbol":"AAPL","last":189.5,"volume":1000,"quantity":5,
                               "time":8,"lastDirection":1},{"last":1}])");
  auto* trade = t.get_if<Msg::Trade>();
  ASSERT_NE(trade, nullptr);
  ASSERT_EQ(trade->quotes.size(), 1u);
  // For trades, last goes to the third slot, time to the fourth and volume to the fifth. quantity
  // and lastDirection are not carried, and the symbol-less second record is dropped.
  EXPECT_EQ(trade->quotes[0], (PriceQuote{std::nullopt, std::nullopt, 189.5, 8, 1000, "AAPL"}));

  // A summary record with a symbol and a day range still yields no quote, so the list is empty
  // while the variant is Summary.
  Msg s = decode("SUMMARY", R"([{"symbol":"AAPL","dayHigh":5,"dayLow":4}])");
  ASSERT_TRUE(s.is<Msg::Summary>());
  EXPECT_TRUE(s.get_if<Msg::Summary>()->quotes.empty());
}

TEST(DxMessage, ShortLocates) {
  // Destination codes keep their sent order; a missing field gives an empty list. The kTypes row
  // shows that an explicit null fails.
  Msg dest = decode("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["D2","D1"]})");
  ASSERT_TRUE(dest.is<Msg::ShortLocateDestinations>());
  EXPECT_EQ(dest.get_if<Msg::ShortLocateDestinations>()->codes,
            (std::vector<std::string>{"D2", "D1"}));
  Msg no_dest = decode("SHORT_LOCATE_DESTINATIONS", "{}");
  ASSERT_TRUE(no_dest.is<Msg::ShortLocateDestinations>());
  EXPECT_TRUE(no_dest.get_if<Msg::ShortLocateDestinations>()->codes.empty());

  // A numeric orderId becomes the text id "1", and the state text EXPIRED maps to
  // ShortLocateStatus::Expired.
  Msg orders = decode("SHORT_LOCATE_ORDER", R"([{"orderId":1,"state":"EXPIRED"},{"orderId":2}])");
  auto* o = orders.get_if<Msg::ShortLocateOrders>();
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->requests.size(), 2u);
  EXPECT_EQ(o->requests[0].id, "1");
  EXPECT_EQ(o->requests[0].status, ShortLocateStatus::Expired);
  EXPECT_EQ(o->requests[1].id, "2");

  // the four update types give the same request
  const char* body = R"({"id":"S1","symbol":"XYZ","status":"QUOTED","rate":0.1,"quantity":10,
                         "createdTime":0})";
  // The first decoded request is stored, and each later type's request must equal it in full, not
  // just in id and status.
  std::optional<ShortLocateRequest> first;
  for (const char* type : {"SHORT_LOCATE_UPDATE", "SHORT_LOCATE_QUOTE", "SHORT_LOCATE_STATUS",
                           "SHORT_LOCATE_REQUEST"}) {
    SCOPED_TRACE(type);
    Msg m = decode(type, body);
    auto* u = m.get_if<Msg::ShortLocateUpdate>();
    ASSERT_NE(u, nullptr);
    EXPECT_EQ(u->request.id, "S1");
    EXPECT_EQ(u->request.status, ShortLocateStatus::Quoted);
    if (first)
      EXPECT_EQ(u->request, *first);
    else
      first = u->request;
  }
}

TEST(DxMessage, RoutesAndSettings) {
  // Routes map account to product to route. The object form with defaultRoutes and the positional
  // one-element array must decode to the same map, including the account A2 with no routes.
  RouteMap expected{{"A1", {{"STOCK", "SMART"}, {"OPTION", "CBOE"}}}, {"A2", {}}};
  for (const char* body : {R"({"defaultRoutes":{"A1":{"STOCK":"SMART","OPTION":"CBOE"},"A2":{}}})",
                           R"([{"A1":{"STOCK":"SMART","OPTION":"CBOE"},"A2":{}}])"}) {
    SCOPED_TRACE(body);
    Msg m = decode("KSDQ_DEFAULT_BROKERAGE_ROUTING", body);
    ASSERT_TRUE(m.is<Msg::DefaultRoutes>());
    EXPECT_EQ(m.get_if<Msg::DefaultRoutes>()->routes, expected);
  }
  // An empty object, an empty array, a route given as text instead of a map, and a null map all
  // turn the message into Unknown.
  for (const char* body :
       {R"({})", R"([])", R"({"defaultRoutes":{"A1":"SMART"}})", R"({"defaultRoutes":null})"})
    EXPECT_TRUE(decode("KSDQ_DEFAULT_BROKERAGE_ROUTING", body).is<Msg::Unknown>()) << body;
  // Direct decoding shows the positional form needs its single element; the error names the struct
  // and one element.
  auto short_array = json::decode_text<DefaultRoutesBody>("[]");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error().message,
            "invalid length 0, expected struct DefaultRoutesBody with 1 element");

  // Extra fields such as "other" are ignored. Settings land in a std::map, so comparing against a
  // map sorted by key holds whatever order the body used.
  Msg s = decode("USER_SETTINGS", R"({"settings":{"b":"2","a":"1"},"other":5})");
  ASSERT_TRUE(s.is<Msg::UserSettings>());
  EXPECT_EQ(s.get_if<Msg::UserSettings>()->settings,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
  Msg empty = decode("USER_SETTINGS", R"({"settings":{}})");
  ASSERT_TRUE(empty.is<Msg::UserSettings>());
  EXPECT_TRUE(empty.get_if<Msg::UserSettings>()->settings.empty());
  // Unlike the account list, settings is a required field: missing it is an error naming the
  // field.
  auto missing = json::decode_text<UserSettingsBody>("{}");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `settings`");
  auto short_settings = json::decode_text<UserSettingsBody>("[]");
  ASSERT_FALSE(short_settings.has_value());
  EXPECT_EQ(short_settings.error().message,
            "invalid length 0, expected struct UserSettingsBody with 1 element");
}

// Decoding keeps every ladder book, including ones whose model filter is not ORDER; the filtering
// by model happens later. Each time-and-sale symbol keeps its own list of prints.
TEST(DxMessage, LadderAndTimeAndSaleKeepTheirRecords) {
  Msg l = decode("LADDER", R"([{"orderBookSymbol":{"symbol":"A","modelFilter":"ORDER"},
                                "bids":[{"price":1,"size":2}]},
                               {"orderBookSymbol":{"symbol":"A","modelFilter":"COMPOSITE_REGIONAL"}}])");
  auto* ladder = l.get_if<Msg::Ladder>();
  ASSERT_NE(ladder, nullptr);
  ASSERT_EQ(ladder->books.size(), 2u);  // selection happens when turning into events
  EXPECT_EQ(ladder->books[1].orderBookSymbol.modelFilter, "COMPOSITE_REGIONAL");

  Msg t = decode("TIME_AND_SALE", R"([{"symbol":"A","list":[{"time":1,"price":2,"size":3}]}])");
  auto* tas = t.get_if<Msg::TimeAndSale>();
  ASSERT_NE(tas, nullptr);
  ASSERT_EQ(tas->symbols.size(), 1u);
  EXPECT_EQ(tas->symbols[0].list.size(), 1u);

  // Ladder records must be objects. A positional orderBookSymbol with positional bid levels fails,
  // and the message becomes Unknown.
  EXPECT_TRUE(decode("LADDER", R"([{"orderBookSymbol":["A","ORDER"],"bids":[[1,10.5]]}])")
                  .is<Msg::Unknown>());
}

// Both arguments are raw JSON, so a test can send a non-text category such as 7 or a parameters
// value that is not an object.
std::string rejection_entry(const char* category, const char* params) {
  return fmt::format(R"({{"messageCategory":{},"parametersTO":{}}})", category, params);
}

// The rule shown by the cases: the body must be an array. Elements are scanned in order, and the
// first one that qualifies wins. It must have messageCategory equal to the text TRADE_LOG, an
// object parametersTO, an orderStatus of REJECTED and a non-empty text rejectReason. The code is
// orderKey if it is text, else orderCode if it is text, else empty. A missing symbol gives the
// empty text. If no element qualifies, the message is Unknown.
TEST(DxMessage, OrderRejectionRule) {
  const std::string rejected_no_reason = rejection_entry(
      R"("TRADE_LOG")", R"({"orderStatus":"REJECTED","rejectReason":"","symbol":"A"})");
  const std::string rejected = rejection_entry(
      R"("TRADE_LOG")", R"({"orderStatus":"REJECTED","rejectReason":"No funds","symbol":"B",)"
                        R"("orderKey":"K2","orderCode":"C2"})");
  struct Case {
    const char* name;
    std::string body;
    // An expected OrderRejection lists code, symbol and reason in that order; nullopt means the
    // message must stay Unknown.
    std::optional<Msg::OrderRejection> expected;  // none: Unknown
  };
  const Case cases[] = {
      {"first with a reason wins", fmt::format("[{},{}]", rejected_no_reason, rejected),
       Msg::OrderRejection{"K2", "B", "No funds"}},
      {"later elements not looked at",
       fmt::format("[{},{}]", rejected,
                   rejection_entry(R"("TRADE_LOG")",
                                   R"({"orderStatus":"REJECTED","rejectReason":"other"})")),
       Msg::OrderRejection{"K2", "B", "No funds"}},
      {"orderCode when orderKey is no text",
       fmt::format("[{}]", rejection_entry(R"("TRADE_LOG")",
                                           R"({"orderStatus":"REJECTED","rejectReason":"r",)"
                                           R"("orderKey":5,"orderCode":"C1","symbol":"S"})")),
       Msg::OrderRejection{"C1", "S", "r"}},
      {"no code at all",
       fmt::format("[{}]", rejection_entry(R"("TRADE_LOG")",
                                           R"({"orderStatus":"REJECTED","rejectReason":"r",)"
                                           R"("orderCode":null})")),
       Msg::OrderRejection{"", "", "r"}},
      {"other categories, other statuses and odd elements skipped",
       fmt::format(
           "[5,\"x\",null,{},{},{},{},{},{},{}]",
           rejection_entry(R"("ORDER_LOG")", R"({"orderStatus":"REJECTED","rejectReason":"r"})"),
           rejection_entry("7", R"({"orderStatus":"REJECTED","rejectReason":"r"})"),
           R"({"messageCategory":"TRADE_LOG"})", rejection_entry(R"("TRADE_LOG")", R"("REJECTED")"),
           rejection_entry(R"("TRADE_LOG")", R"({"orderStatus":"FILLED","rejectReason":"r"})"),
           rejection_entry(R"("TRADE_LOG")", R"({"orderStatus":"REJECTED","rejectReason":5})"),
           rejection_entry(R"("TRADE_LOG")",
                           R"({"orderStatus":"REJECTED","rejectReason":"last"})")),
       Msg::OrderRejection{"", "", "last"}},
      {"all of another category",
       fmt::format("[{}]", rejection_entry(R"("ORDER_LOG")",
                                           R"({"orderStatus":"REJECTED","rejectReason":"r"})")),
       std::nullopt},
      {"only empty reasons", fmt::format("[{}]", rejected_no_reason), std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"object body", rejected, std::nullopt},
      {"null body", "null", std::nullopt},
  };
  // Each decoded rejection must print exactly one stderr line. Five cases expect a rejection, so
  // five newlines must appear in the captured text.
  testing::StderrCapture cap;
  size_t rejections = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Msg m = decode("MESSAGE", c.body);
    // A bool adds as 0 or 1, so this counts the expected rejections.
    rejections += c.expected.has_value();
    if (c.expected) {
      auto* r = m.get_if<Msg::OrderRejection>();
      ASSERT_NE(r, nullptr) << "variant " << m.value.index();
      EXPECT_EQ(r->code, c.expected->code);
      EXPECT_EQ(r->symbol, c.expected->symbol);
      EXPECT_EQ(r->reason, c.expected->reason);
    } else {
      auto* u = m.get_if<Msg::Unknown>();
      ASSERT_NE(u, nullptr) << "variant " << m.value.index();
      EXPECT_EQ(u->message_type, "MESSAGE");
      // The failure keeps the body as sent, so it can still be handled as an Unknown MESSAGE.
      EXPECT_EQ(u->body, Json::parse(c.body));
    }
  }
  // one line per rejection, whatever the debug switch says
  std::string err = cap.finish();
  EXPECT_EQ(static_cast<size_t>(std::count(err.begin(), err.end(), '\n')), rejections) << err;
  // For the case that picks the "No funds" entry, the printed line carries its symbol and reason.
  EXPECT_NE(err.find("[ws] ORDER REJECTED: symbol=B reason=No funds\n"), std::string::npos) << err;
}

// Returns the decoder's error text, or "<decoded>" on success, so an unexpected success shows up
// as a readable text mismatch.
template <class T>
std::string error_of(std::string_view text) {
  auto r = json::decode_text<T>(text);
  return r ? std::string("<decoded>") : r.error().message;
}

// A wrong JSON type for any body record gives an error naming that record's struct. A positional
// QuoteWire with six elements is too long, and a repeated field key is rejected by name.
TEST(DxMessage, BodyRecordsNameThemselvesInTypeErrors) {
  EXPECT_EQ(error_of<AccountsBody>("1"), "invalid type: integer `1`, expected struct AccountsBody");
  EXPECT_EQ(error_of<AccountMetricsBody>("1"),
            "invalid type: integer `1`, expected struct AccountMetricsBody");
  EXPECT_EQ(error_of<QuoteWire>("1"), "invalid type: integer `1`, expected struct QuoteWire");
  EXPECT_EQ(error_of<TradeWire>("1"), "invalid type: integer `1`, expected struct TradeWire");
  EXPECT_EQ(error_of<SummaryWire>("1"), "invalid type: integer `1`, expected struct SummaryWire");
  EXPECT_EQ(error_of<ShortLocateDestinationsBody>("1"),
            "invalid type: integer `1`, expected struct ShortLocateDestinationsBody");
  EXPECT_EQ(error_of<UserSettingsBody>("1"),
            "invalid type: integer `1`, expected struct UserSettingsBody");
  EXPECT_EQ(error_of<DefaultRoutesBody>("1"),
            "invalid type: integer `1`, expected struct DefaultRoutesBody");
  EXPECT_EQ(error_of<QuoteWire>("[1,2,3,4,5,6]"),
            "invalid length 6, expected fewer elements in array");
  EXPECT_EQ(error_of<QuoteWire>(R"({"symbol":"A","symbol":"B"})"), "duplicate field `symbol`");
}

// Orders decoded from the stream are written to the order log as JSON, and that
// JSON reads back to the order (the fields the log keeps). The bodies are edge
// cases of the decoding and what fuzzing the bodies kept.
TEST(DxMessage, OrdersLogJsonReadsBackToTheOrder) {
  // Each body must decode through the envelope as orders, and must then pass the body fuzz harness
  // unchanged. The last body uses objects and arrays where ids are expected, so it also covers ids
  // that are not text or numbers.
  const std::string_view bodies[] = {
      // Every field the log keeps, and the three times it does not.
      R"([{"account":"A","orderId":"7","orderCode":"c","version":2,"clientOrderId":"x",)"
      R"("actionCode":"NEW","legCount":1,"type":"LIMIT","instrument":"AAPL","status":"WORKING",)"
      R"("finalStatus":false,"side":"BUY","tif":"GTC","legs":[{"instrument":"AAPL",)"
      R"("positionEffect":"OPEN","price":1.25,"legRatio":1,"quantity":10,"filledQuantity":0,)"
      R"("remainingQuantity":10,"averagePrice":null}],"issueTime":"2024-01-02T03:04:05Z",)"
      R"("transactionTime":"t","orderChainId":9,"quantity":10,"limitPrice":1.25,)"
      R"("averagePrice":0,"filledQuantity":0,"remainingQuantity":10,"rejectReason":null,)"
      R"("timeInForce":"GTC","createdTime":1,"modifiedTime":2,"lastFillTime":3}])",
      // Positional, with ids given as numbers.
      R"([["A",1,"c",2,"x","NEW",1,"MARKET","MSFT","FILLED",true,"SELL","DAY",null,null,null,)"
      R"(1.5e300,1e3,null,2.5,1e3,0]])",
      // Fields the fix-ups fill: instrument, side, tif, the two times.
      R"([{"orderId":1,"quantity":-5,"timeInForce":"DAY","instruments":{"MSFT":{},"AAPL":{}},)"
      R"("createdTime":1700000000999,"lastFillTime":-1}])",
      // Numbers at the edges: the largest double, negative zero, the smallest
      // subnormal, the 64-bit integer limits.
      R"([{"quantity":-1.7976931348623157e308,"limitPrice":-0.0,"averagePrice":5e-324,)"
      R"("legs":[{"price":-1e-300,"legRatio":1.7976931348623157e308}],)"
      R"("version":9223372036854775807,"legCount":-9223372036854775808}])",
      // Texts with escapes, control characters and characters beyond the BMP; ids given
      // as objects and arrays.
      R"([{"instrument":"\u00e9\ud83d\ude00\u0000\u001f\"\\/","orderId":{"b":[1,{"a":null}]},)"
      R"("orderChainId":[-0.0,1E2,"x"],"rejectReason":"\t\r\n"}])",
  };
  for (std::string_view body : bodies) {
    SCOPED_TRACE(body);
    Msg m = decode("ORDERS", body, R"("ACC")");
    // Every body here must reach the Orders variant; Unknown would mean the edge case broke
    // decoding itself.
    ASSERT_EQ(m.value.index(), kOrders);
    ASSERT_FALSE(m.get_if<Msg::Orders>()->orders.empty());
    // Adding a char to a std::string yields a string whose first byte is zero, and size() counts
    // that byte. The harness gets the body prefixed by one zero byte.
    std::string input = '\0' + std::string(body);
    // The harness is given raw bytes. The test treats an empty returned text as passing, and any
    // other text is printed as the failure.
    EXPECT_EQ(dx_body_fuzz::run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()),
              "");
  }
}

}  // namespace
}  // namespace quillterm::dxtrade::types
