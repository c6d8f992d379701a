// Short-locate wire records and their conversion into ShortLocateRequest.
#include <gtest/gtest.h>

#include <chrono>

#include "dxtrade/types/short_locate.hpp"

namespace quillterm::dxtrade::types {
namespace {

std::string now_text() {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return quillterm::types::epoch_ms_to_iso(ms);
}

// ISO texts of one format compare like the times they stand for.
void expect_now(const std::string& t, const std::string& before, const std::string& after) {
  // Checking the length first keeps a text in another format from passing the string comparisons
  // below by chance.
  EXPECT_EQ(t.size(), 20u) << t;
  EXPECT_LE(before, t);
  EXPECT_LE(t, after);
}

ShortLocateOrderWire order_wire(const char* text) {
  auto w = json::decode_text<ShortLocateOrderWire>(text);
  // On failure the decoder's message is printed and a default-built record is returned, so the
  // test records the failure and goes on running.
  EXPECT_TRUE(w.has_value()) << text << ": " << (w ? "" : w.error().message);
  return w ? *w : ShortLocateOrderWire{};
}

ShortLocateUpdateBody update_body(const char* text) {
  auto b = json::decode_text<ShortLocateUpdateBody>(text);
  EXPECT_TRUE(b.has_value()) << text << ": " << (b ? "" : b.error().message);
  return b ? *b : ShortLocateUpdateBody{};
}

// expiresIn holds an absolute epoch time in milliseconds, 600000 ms after createdTime; the first
// test expects it as the quote's expiresAt, ten minutes after createdAt.
constexpr const char* kOffer =
    R"({"orderId":42,"state":"LOCATE_OFFER_RECEIVED","symbol":"XYZ","provider":"P1",)"
    R"("requestedQuantity":100,"offerQuantity":100,"offerPrice":0.05,"totalPrice":5.0,)"
    R"("createdTime":1700000000000,"expiresIn":1700000600000,"rejectReason":null})";

TEST(DxShortLocate, OrderFormWithAnOffer) {
  ShortLocateRequest r = order_wire(kOffer).into_request();
  EXPECT_EQ(r.id, "42");
  EXPECT_EQ(r.status, ShortLocateStatus::Quoted);
  EXPECT_EQ(r.symbol, "XYZ");
  EXPECT_EQ(r.destination, "P1");
  EXPECT_EQ(r.quantity, 100);
  EXPECT_EQ(r.createdAt, "2023-11-14T22:13:20Z");
  ASSERT_TRUE(r.quote.has_value());
  // The quote fields are, in order, expiry text, offered quantity, price per share and total
  // price.
  EXPECT_EQ(*r.quote, (ShortLocateQuote{"2023-11-14T22:23:20Z", 100, 0.05, 5.0}));
}

TEST(DxShortLocate, OrderFormOfferAndTimeRules) {
  auto w = order_wire(kOffer);
  // An offer quantity of zero or below leaves the request without a quote.
  w.offerQuantity = 0;
  // A fresh copy is converted each time, so `w` itself can still be edited and reused.
  EXPECT_FALSE(ShortLocateOrderWire(w).into_request().quote.has_value());
  w.offerQuantity = -3;
  EXPECT_FALSE(ShortLocateOrderWire(w).into_request().quote.has_value());

  w = order_wire(kOffer);
  // A zero expiry still yields a quote, but its expiresAt is empty text.
  w.expiresIn = 0;
  auto no_expiry = ShortLocateOrderWire(w).into_request();
  ASSERT_TRUE(no_expiry.quote.has_value());
  EXPECT_EQ(no_expiry.quote->expiresAt, "");

  // The id is the decimal text of orderId, with its sign kept.
  w.orderId = -17;
  EXPECT_EQ(ShortLocateOrderWire(w).into_request().id, "-17");

  // A createdTime of zero or below is replaced by the current time, so the result has to fall
  // between two readings taken around the call.
  for (std::int64_t created : {0, -1000}) {
    w.createdTime = created;
    auto before = now_text();
    auto r = ShortLocateOrderWire(w).into_request();
    expect_now(r.createdAt, before, now_text());
  }
  auto before = now_text();
  // Only orderId is required; every other field takes its default.
  auto minimal = order_wire(R"({"orderId":1})").into_request();
  expect_now(minimal.createdAt, before, now_text());
  // Field order is id, symbol, destination, createdAt, quote, quantity, status; createdAt is
  // copied from the result because it is the current time.
  EXPECT_EQ(minimal, (ShortLocateRequest{"1", "", "", minimal.createdAt, std::nullopt, 0,
                                         ShortLocateStatus::Pending}));
}

TEST(DxShortLocate, OrderFormDecodingRules) {
  // positional, with trailing fields left out
  auto w = order_wire(R"([9,"A","C",1700000000000,"EXPIRED","Q"])");
  // Array elements fill fields in declared order, so the fifth element lands in state, the sixth
  // in symbol, and fields after them keep their defaults.
  EXPECT_EQ(w.orderId, 9);
  EXPECT_EQ(w.state, "EXPIRED");
  EXPECT_EQ(w.symbol, "Q");
  EXPECT_EQ(w.requestedQuantity, 0);

  // Each input is paired with the decoder's exact message: strings, nulls and fractions are never
  // coerced, orderId is required, and an empty array fails because its first element is missing.
  const std::pair<const char*, const char*> failing[] = {
      {R"({"orderId":"42"})", R"(invalid type: string "42", expected i64)"},
      {R"({"state":"X"})", "missing field `orderId`"},
      {R"({"orderId":1,"offerPrice":null})", "invalid type: null, expected f64"},
      {R"({"orderId":1,"symbol":null})", "invalid type: null, expected a string"},
      {R"({"orderId":1,"offerQuantity":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {"[]", "invalid length 0, expected struct ShortLocateOrderWire with 15 elements"},
      {"5", "invalid type: integer `5`, expected struct ShortLocateOrderWire"},
  };
  for (const auto& [text, error] : failing) {
    SCOPED_TRACE(text);
    auto r = json::decode_text<ShortLocateOrderWire>(text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, error);
  }
}

TEST(DxShortLocate, OrderStateTable) {
  // States match only when the text is exactly the same, and any other text maps to Pending; this
  // form has no state that maps to Declined.
  const std::pair<const char*, ShortLocateStatus> rows[] = {
      {"PRICE_INQUIRED", ShortLocateStatus::Pending},
      {"LOCATE_OFFER_RECEIVED", ShortLocateStatus::Quoted},
      {"LOCATE_OFFER_ACCEPTED", ShortLocateStatus::Accepted},
      {"LOCATE_FILLED", ShortLocateStatus::Accepted},
      {"REJECTED", ShortLocateStatus::Failed},
      {"EXPIRED", ShortLocateStatus::Expired},
      {"locate_filled", ShortLocateStatus::Pending},  // exact comparison
      {"DECLINED", ShortLocateStatus::Pending},       // this form never declines
      {"", ShortLocateStatus::Pending},
  };
  for (const auto& [state, status] : rows) {
    SCOPED_TRACE(state);
    // A default-built record with only state set is enough to convert.
    ShortLocateOrderWire w;
    w.state = state;
    EXPECT_EQ(std::move(w).into_request().status, status);
  }
}

TEST(DxShortLocate, UpdateFormIdsAndDefaults) {
  auto before = now_text();
  // This form's conversion can fail, so it returns a value that may be empty.
  auto r = update_body(R"({"requestId":"R9"})").into_request();
  ASSERT_TRUE(r.has_value());
  expect_now(r->createdAt, before, now_text());
  EXPECT_EQ(*r, (ShortLocateRequest{"R9", "", "", r->createdAt, std::nullopt, 0,
                                    ShortLocateStatus::Pending}));

  // When both are present, id wins over requestId.
  auto both = update_body(R"({"id":"I1","requestId":"R1"})").into_request();
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ(both->id, "I1");

  // With no id and no requestId, or with both null, there is no request at all.
  EXPECT_FALSE(update_body(R"({"symbol":"XYZ","rate":0.5})").into_request().has_value());
  EXPECT_FALSE(update_body(R"({"id":null,"requestId":null})").into_request().has_value());
}

TEST(DxShortLocate, UpdateFormQuote) {
  struct Case {
    const char* body;
    std::int64_t quantity;
    std::optional<ShortLocateQuote> quote;
  };
  // ratePerShare wins over rate, and availableQuantity over quantity for the offered count; the
  // total is price times offered count unless totalCost is given, e.g. 0.25 × 300 = 75 and 0.5 ×
  // 100 = 50, while totalCost 1.0 overrides 50.
  const Case cases[] = {
      {R"({"id":"7","rate":0.25,"quantity":300})", 300, ShortLocateQuote{"", 300, 0.25, 75.0}},
      {R"({"id":"7","ratePerShare":0.5,"rate":0.25,"availableQuantity":100,"quantity":300})", 300,
       ShortLocateQuote{"", 100, 0.5, 50.0}},
      {R"({"id":"7","ratePerShare":0.5,"rate":0.25,"availableQuantity":100,"quantity":300,)"
       R"("totalCost":1.0})",
       300, ShortLocateQuote{"", 100, 0.5, 1.0}},
      // requestedQuantity wins over quantity; the offer is only the available count
      {R"({"id":"7","requestedQuantity":50,"quantity":300,"availableQuantity":40})", 50,
       ShortLocateQuote{"", 40, 0.0, 0.0}},
      {R"({"id":"7","rate":1,"expiresAt":"soon","expirationTime":1700000000000})", 0,
       ShortLocateQuote{"soon", 0, 1.0, 0.0}},
      {R"({"id":"7","rate":1,"expirationTime":1700000000000})", 0,
       ShortLocateQuote{"2023-11-14T22:13:20Z", 0, 1.0, 0.0}},
      // totalCost and expiry alone make no offer
      {R"({"id":"7","totalCost":3.0,"expiresAt":"x","quantity":5})", 5, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = update_body(c.body).into_request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->quantity, c.quantity);
    EXPECT_EQ(r->quote, c.quote);
  }
}

// Unlike the order form, no current-time fallback applies here: 0 gives the epoch, -1 gives empty
// text, and the 999 ms are dropped to a whole second.
TEST(DxShortLocate, UpdateFormTakesAnyCreationTimeAsSent) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id":"1","createdTime":0})", "1970-01-01T00:00:00Z"},
      {R"({"id":"1","createdTime":-1})", ""},
      {R"({"id":"1","createdTime":1700000000999})", "2023-11-14T22:13:20Z"},
  };
  for (const auto& [body, created] : cases) {
    SCOPED_TRACE(body);
    auto r = update_body(body).into_request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->createdAt, created);
  }
}

TEST(DxShortLocate, UpdateStatusTable) {
  // Several wire names map to each status, and matching is exact: lowercase text and the order
  // form's names fall back to Pending.
  const std::pair<const char*, ShortLocateStatus> rows[] = {
      {"PENDING", ShortLocateStatus::Pending},
      {"SUBMITTED", ShortLocateStatus::Pending},
      {"PROCESSING", ShortLocateStatus::Pending},
      {"QUOTED", ShortLocateStatus::Quoted},
      {"OFFER", ShortLocateStatus::Quoted},
      {"AVAILABLE", ShortLocateStatus::Quoted},
      {"ACCEPTED", ShortLocateStatus::Accepted},
      {"FILLED", ShortLocateStatus::Accepted},
      {"CONFIRMED", ShortLocateStatus::Accepted},
      {"DECLINED", ShortLocateStatus::Declined},
      {"REJECTED_BY_USER", ShortLocateStatus::Declined},
      {"EXPIRED", ShortLocateStatus::Expired},
      {"TIMEOUT", ShortLocateStatus::Expired},
      {"FAILED", ShortLocateStatus::Failed},
      {"REJECTED", ShortLocateStatus::Failed},
      {"ERROR", ShortLocateStatus::Failed},
      {"quoted", ShortLocateStatus::Pending},
      {"", ShortLocateStatus::Pending},
      {"LOCATE_FILLED", ShortLocateStatus::Pending},
  };
  for (const auto& [text, status] : rows) {
    SCOPED_TRACE(text);
    ShortLocateUpdateBody b;
    b.id = "1";
    b.status = text;
    auto r = std::move(b).into_request();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, status);
  }
  // A missing status also gives Pending.
  ShortLocateUpdateBody absent;
  absent.id = "1";
  EXPECT_EQ(std::move(absent).into_request()->status, ShortLocateStatus::Pending);
}

TEST(DxShortLocate, UpdateFormDecodingRules) {
  // Positional elements fill id, requestId, symbol and requestedQuantity in that order; null
  // leaves an optional empty.
  auto positional = update_body(R"(["I", null, "XYZ", 10])");
  EXPECT_EQ(positional.id, "I");
  EXPECT_FALSE(positional.requestId.has_value());
  EXPECT_EQ(positional.symbol, "XYZ");
  EXPECT_EQ(positional.requestedQuantity, 10);

  // The decoder rejects a numeric id, a string rate, a fractional quantity, a repeated key, a bare
  // string and an array of 16 elements.
  for (const char* text :
       {R"({"id":7})", R"({"id":"1","rate":"0.5"})", R"({"id":"1","quantity":2.5})",
        R"({"id":"1","id":"2"})", R"("x")", R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16])"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(json::decode_text<ShortLocateUpdateBody>(text).has_value());
  }
  auto wrong = json::decode_text<ShortLocateUpdateBody>("true");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message,
            "invalid type: boolean `true`, expected struct ShortLocateUpdateBody");
}

}  // namespace
}  // namespace quillterm::dxtrade::types
