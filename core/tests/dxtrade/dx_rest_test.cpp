// DxTradeHandle's broker operations against the fake platform: each call's
// method, path, query, headers and body as the fake recorded them, the JSON
// bodies' key order and number forms, the answers and errors, the diagnostic
// lines, and the account switch with its locks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>
#include <regex>
#include <string>
#include <thread>

#include "dxtrade/handle.hpp"
#include "dxtrade/rest_json.hpp"
#include "dxtrade/session.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/stall_proxy.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::dxtrade {
namespace {

using quillterm::testing::FakeDxTradeHttp;
using quillterm::testing::FakeHeaders;
using quillterm::testing::FakeHttpRequest;
using quillterm::testing::FakeHttpResponse;
using quillterm::testing::StderrCapture;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::Not;
using ::testing::StartsWith;

// The debug lines of the subscriptions, order history and short locates are
// part of what is checked here; the switch is read once per process, so it
// is set before any test runs.
const bool kDebugOn = [] {
  ::setenv("QUILLTERM_DEBUG", "1", 1);
  // The lambda runs while this file's globals are initialised, before the test runner starts, so
  // every handle in every test already sees the switch; the final setenv argument of 1 replaces
  // any value inherited from the environment.
  return true;
}();

// Splits captured stderr into lines without their newlines: "a\nb\n" gives {"a","b"} because the
// loop stops once pos passes the last newline, "a\n\nb" keeps an empty middle entry, and empty
// text gives an empty vector.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a newline still counts: nl moves to the end so substr takes the rest,
    // and pos then lands past size, ending the loop.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// A request's headers without the HTTP client's own ones and without Cookie
// headers (the agent's own store may add one; the jar's is checked apart).
FakeHeaders set_headers(const FakeHttpRequest& r) {
  FakeHeaders out;
  // Order and duplicates are kept, so comparing with rest_set checks the header sequence, not only
  // which names occur.
  for (const auto& [k, v] : r.headers)
    if (k != "Host" && k != "User-Agent" && k != "Content-Length" && k != "Cookie")
      out.emplace_back(k, v);
  return out;
}

// Each test gets its own fake and base. fake is declared before base, so base_url() runs on a
// constructed fake. Tests reassign base to a proxy or an unreachable address before make_handle,
// which copies whatever base holds at that moment.
class RestTest : public ::testing::Test {
 protected:
  FakeDxTradeHttp fake;
  std::string base = fake.base_url();

  // Builds a handle with a fresh agent using the given request time-out (1.5 s unless stated), a
  // jar holding only SID=abc, token "tok", tracking id "trk-1" and live trading off; passing
  // nullopt builds one without an account or a route.
  std::shared_ptr<DxTradeHandle> make_handle(
      std::optional<std::string> account = "ACC1", std::optional<std::string> route = "SMART",
      std::chrono::milliseconds timeout = std::chrono::milliseconds(1500),
      std::shared_ptr<StreamEnd> end = nullptr) {
    auto agent = HttpAgent::create({.timeout = timeout});
    EXPECT_TRUE(agent);
    auth::CookieJar jar;
    jar.merge_set_cookie("SID=abc");
    return std::make_shared<DxTradeHandle>(DxTradeHandle::Fields{
        .base_url = base,
        .csrf_token = "tok",
        .tracking_id = "trk-1",
        .default_stock_route = std::move(route),
        .agent = std::move(*agent),
        .cookie_jar = std::move(jar),
        .current_account = std::move(account),
        .allow_live = false,
        .stream_end = std::move(end),
    });
  }

  // The headers every REST call should carry, built by the same xhr_headers the handle uses but
  // with an empty cookie and any Cookie entry dropped, so it lines up with set_headers of a
  // recorded request.
  FakeHeaders rest_set() const {
    FakeHeaders h;
    for (auto& [k, v] : xhr_headers(XhrUse::Rest, base, "tok", "trk-1", ""))
      if (k != "Cookie") h.emplace_back(k, v);
    return h;
  }
};

// ---- headers ----

TEST_F(RestTest, AuthHeadersAreTheSixteenOfTheRestSetWithTheJarOfTheMoment) {
  auto h = make_handle();
  HeaderList got = h->auth_headers();
  // The cookie argument is the jar's header string at the moment of the call, which is why a
  // running switch can change what auth_headers returns.
  EXPECT_EQ(got, xhr_headers(XhrUse::Rest, base, "tok", "trk-1", "SID=abc"));
  EXPECT_EQ(got.size(), 16u);
}

// Routes exist only for calls whose success is asserted; the depth, time-and-sales and
// short-locate paths get none, and only the requests those calls send are checked.
TEST_F(RestTest, EveryOperationSendsTheRestHeadersAndTheJar) {
  fake.route("POST", "/api/prospectiveMetrics/orders/single", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/orders/single", FakeHttpResponse::json(200, "{}"));
  fake.route("DELETE", "/api/orders/cancel", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/positions/close", FakeHttpResponse::json(200, "{}"));
  fake.route("GET", "/api/suggest/multiasset", FakeHttpResponse::json(200, "{}"));
  fake.route("GET", "/api/instruments/info", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/orders/historyToOrders", FakeHttpResponse::json(200, "{}"));
  fake.route("PUT", "/api/instruments/subscribeInstrumentSymbols",
             FakeHttpResponse::json(200, "{}"));
  fake.route("PUT", "/api/marketdata", FakeHttpResponse::json(200, "{}"));
  auto h = make_handle();
  StderrCapture cap;
  ASSERT_TRUE(h->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}));
  ASSERT_TRUE(h->cancel_order("A1", "42"));
  ASSERT_TRUE(h->close_position("PC", "AAPL"));
  ASSERT_TRUE(h->search_symbol("AA"));
  ASSERT_TRUE(h->get_instrument_info("AAPL"));
  ASSERT_TRUE(h->subscribe_quotes({"AAPL"}));
  ASSERT_TRUE(h->subscribe_depth({"AAPL"}, {}));
  ASSERT_TRUE(h->subscribe_timeandsale({"AAPL"}, {}));
  ASSERT_TRUE(h->request_order_history(0, 1));
  (void)h->request_short_locate("AAPL", 1);
  (void)h->accept_short_locate("L");
  (void)h->decline_short_locate("L");
  cap.finish();
  auto reqs = fake.requests();
  // The count adds up as the pre-check and order (2), cancel, close, search and instrument info
  // (4), the quote subscription's instruments and marketdata requests (2), depth and
  // time-and-sales (2), history (1) and the three locate calls (3): 14.
  ASSERT_EQ(reqs.size(), 14u);
  for (const auto& r : reqs) {
    EXPECT_EQ(set_headers(r), rest_set()) << r.target;
    // Contains rather than equality: the agent may send a Cookie header of its own besides the
    // jar's, and only the jar's value matters here.
    EXPECT_THAT(r.header_values("Cookie"), ::testing::Contains("SID=abc")) << r.target;
  }
}

// ---- place_order ----

TEST_F(RestTest, PlaceOrderPostsThePreCheckThenTheOrderWithOnePayload) {
  // The answer gives only resultingBP, so the log shows 12.50 with two decimals, with
  // estimatedBPEffect as 0.0000 and PDT as false.
  fake.route("POST", "/api/prospectiveMetrics/orders/single",
             FakeHttpResponse::json(200, R"({"resultingBP":12.5})"));
  fake.route("POST", "/api/orders/single", FakeHttpResponse::json(200, R"({"orderId":"O-1"})"));
  auto h = make_handle();
  StderrCapture cap;
  auto r = h->place_order("AAPL", "BUY", 100, "LIMIT", 150.25, std::nullopt, "DAY", std::nullopt,
                          std::nullopt);
  std::string err = cap.finish();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, R"({"orderId":"O-1"})");

  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, "/api/prospectiveMetrics/orders/single");
  EXPECT_EQ(reqs[1].target, "/api/orders/single");
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[1].method, "POST");
  // Both requests carry the same bytes, so the requestId is drawn once per place_order, not once
  // per request.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  // Keys come out in alphabetical order at both levels (accountId before additionalParameters,
  // positionEffect before ratioQuantity). The route goes under DXBRO_ROUTING, and the requestId is
  // gwt-uid-, a number from 1000 to 9999, then the tracking id.
  EXPECT_THAT(
      reqs[1].body,
      MatchesRegex(R"(\{"accountId":"ACC1","additionalParameters":\{"DXBRO_ROUTING":"SMART"\},)"
                   R"("legs":\[\{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"\}\],)"
                   R"("limitPrice":150\.25,"orderSide":"BUY","orderType":"LIMIT","quantity":100,)"
                   R"("requestId":"gwt-uid-[1-9][0-9][0-9][0-9]-trk-1","timeInForce":"DAY"\})"));
  // The payload is logged before anything is sent, and each POST is announced before it goes out,
  // with the pre-check summary between them.
  EXPECT_THAT(
      lines(err),
      ElementsAre("[order] payload: " + reqs[1].body,
                  "[order] POST " + base + "/api/prospectiveMetrics/orders/single (pre-check)",
                  "[order] pre-check: resultingBP=12.50, estimatedBPEffect=0.0000, PDT=false",
                  "[order] POST " + base + "/api/orders/single (order)"));
}

TEST_F(RestTest, PreCheckOutcomesOnlyWriteALineAndTheOrderGoesOut) {
  // 600 single-byte characters, over the 500-character cut of a logged response.
  const std::string long_text(600, 'x');
  // 600 two-byte UTF-8 characters, 1200 bytes in all. The expected line keeps 1000 bytes, that is
  // 500 characters, so the cut counts characters and never splits one.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\xC3\xA9";
    return s;
  }();
  struct Case {
    FakeHttpResponse answer;
    std::string line;
  };
  const std::string pre_url = base + "/api/prospectiveMetrics/orders/single";
  // Worked forms: -1234.567 is logged as -1234.57 and 3.14159 as 3.1416. A non-numeric
  // estimatedBPEffect or a non-boolean PDT falls back to 0.0000 and false. A resultingBP that is
  // not a number, or a body that is not an object, is logged whole as the response instead. A 500
  // only logs and continues.
  std::vector<Case> cases = {
      {FakeHttpResponse::json(500, "boom"),
       "[order] pre-check failed (continuing): " + pre_url + ": status code 500"},
      {FakeHttpResponse::json(
           200,
           R"({"resultingBP":-1234.567,"estimatedBPEffect":3.14159,"metrics":{"potentialDayTrader":true}})"),
       "[order] pre-check: resultingBP=-1234.57, estimatedBPEffect=3.1416, PDT=true"},
      {FakeHttpResponse::json(
           200,
           R"({"resultingBP":7,"estimatedBPEffect":"2","metrics":{"potentialDayTrader":"yes"}})"),
       "[order] pre-check: resultingBP=7.00, estimatedBPEffect=0.0000, PDT=false"},
      {FakeHttpResponse::json(200, R"({"resultingBP":"12.5"})"),
       R"([order] pre-check response: {"resultingBP":"12.5"})"},
      {FakeHttpResponse::json(200, "[1,2]"), "[order] pre-check response: [1,2]"},
      {FakeHttpResponse::text(200, long_text),
       "[order] pre-check response: " + long_text.substr(0, 500)},
      {FakeHttpResponse::text(200, accented),
       "[order] pre-check response: " + accented.substr(0, 1000)},
  };
  // The order's answer body is handed back to the caller as it is, here the text "sent".
  fake.route("POST", "/api/orders/single", FakeHttpResponse::json(200, "sent"));
  auto h = make_handle();
  for (auto& c : cases) {
    fake.route("POST", "/api/prospectiveMetrics/orders/single", c.answer);
    // Cleared for each case so the order count below belongs to that case alone.
    fake.clear_requests();
    StderrCapture cap;
    auto r = h->place_order("AAPL", "SELL", 5, "MARKET", {}, {}, "DAY", {}, {});
    auto out = lines(cap.finish());
    ASSERT_TRUE(r) << c.line;
    EXPECT_EQ(*r, "sent");
    // Payload, pre-check POST, the outcome line, then the order POST: the outcome is always the
    // third line, at index 2.
    ASSERT_EQ(out.size(), 4u) << c.line;
    EXPECT_EQ(out[2], c.line);
    EXPECT_EQ(fake.requests_to("/api/orders/single").size(), 1u) << c.line;
  }
}

// Three ways the pre-check gets no usable answer: a link that holds every byte, an address with
// nothing listening, and a connection reset after the fake read the request.
TEST_F(RestTest, APreCheckWithoutAnswerSendsNoOrder) {
  fake.route("POST", "/api/orders/single", FakeHttpResponse::json(200, "sent"));
  quillterm::testing::StallProxy proxy(fake.port());
  FakeHttpResponse reset;
  reset.reset = true;
  struct Case {
    std::string name;
    std::string base;
    bool stall;
    FakeHttpResponse check;
  } cases[] = {
      {"a stalled link", proxy.base_url(), true, FakeHttpResponse::json(200, "{}")},
      {"no platform at all", quillterm::testing::unreachable_base_url(), false, {}},
      {"a reset after the check was read", fake.base_url(), false, reset},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("POST", "/api/prospectiveMetrics/orders/single", c.check);
    // Assigning base before make_handle points this case's handle at the case's address.
    base = c.base;
    auto h = make_handle();
    // The stall starts after the handle exists and before the call, so the pre-check stays in
    // flight until the handle's time-out.
    if (c.stall) proxy.stall();
    StderrCapture cap;
    const auto start = std::chrono::steady_clock::now();
    auto r = h->place_order("AAPL", "BUY", 1, "LIMIT", 187.25, {}, "DAY", {}, {});
    const auto took = std::chrono::steady_clock::now() - start;
    auto out = lines(cap.finish());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Http>());
    EXPECT_THAT(r.error().to_string(),
                StartsWith("HTTP error: the platform did not answer the order check — order not "
                           "sent ("));
    // 3000 ms is two time-outs of 1.5 s; staying under it shows the order was never attempted
    // after the failed check.
    EXPECT_LT(took, std::chrono::milliseconds(3000)) << "one request time-out (1.5 s), not two";
    // Payload, pre-check POST and the failure line only: no order POST is announced.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_THAT(out[2], StartsWith("[order] pre-check failed (order not sent): "));
    if (c.stall) {
      // The link comes back: what was held goes through, and still no order follows it.
      proxy.resume();
      // Gives the released bytes time to reach the fake, so the empty list below cannot come from
      // the request still being on its way.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    EXPECT_THAT(fake.requests_to("/api/orders/single"), IsEmpty());
  }
}

TEST_F(RestTest, PlaceOrderErrors) {
  fake.route("POST", "/api/prospectiveMetrics/orders/single", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/orders/single", FakeHttpResponse::text(400, "B"));
  auto h = make_handle();
  StderrCapture cap;
  auto r = h->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {});
  cap.finish();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Http>());
  // A refusal's error names the full URL and, after a colon, the body the platform sent.
  EXPECT_EQ(r.error().to_string(),
            fmt::format("HTTP error: HTTP 400 from {}/api/orders/single: B", base));
  EXPECT_FALSE(r.error().unanswered) << "the platform answered: no order";

  // A 200 answer whose 100-byte body stops after 5 bytes: the status arrived but the body did not,
  // so the outcome is unknown, reported as an Io error marked unanswered.
  FakeHttpResponse cut = FakeHttpResponse::json(200, std::string(100, 'o'));
  cut.cut_body_after = 5;
  fake.route("POST", "/api/orders/single", cut);
  StderrCapture cap2;
  auto unreadable = h->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {});
  cap2.finish();
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().is<Error::Io>()) << unreadable.error().to_string();
  EXPECT_TRUE(unreadable.error().unanswered) << "accepted or not, the body would have said";
}

// An order, close or cancel that went out and got no answer in its time may have been carried
// out: the error says so. One the platform refused, or that never left, is a plain error.
TEST_F(RestTest, AnOrderCloseOrCancelWithoutAnAnswerMayHaveBeenCarriedOut) {
  fake.route("POST", "/api/prospectiveMetrics/orders/single", FakeHttpResponse::json(200, "{}"));
  // late holds the whole answer for 2.5 s and ends as a time-out. late_body sends the status at
  // once but holds the body, and ends as a body that could not be read. Both run past the 1.5 s
  // limit, so both are marked unanswered.
  FakeHttpResponse late = FakeHttpResponse::json(200, R"({"orderId":"O9"})");
  late.delay = std::chrono::milliseconds(2500);  // past the handle's 1.5 s
  FakeHttpResponse late_body = late;
  late_body.delay = {};
  late_body.body_delay = std::chrono::milliseconds(2500);
  using Op = std::function<Result<std::string>(const DxTradeHandle&)>;
  const Op place = [](const DxTradeHandle& h) {
    return h.place_order("AAPL", "BUY", 1, "LIMIT", 187.25, {}, "DAY", {}, {});
  };
  const Op cancel = [](const DxTradeHandle& h) { return h.cancel_order("ACC1", "O9"); };
  const Op close = [](const DxTradeHandle& h) { return h.close_position("PC", "AAPL"); };
  struct Case {
    const char* name;
    std::string method, path;
    FakeHttpResponse answer;
    Op op;
    bool unanswered;
    const char* text;
  } cases[] = {
      {"order, no answer", "POST", "/api/orders/single", late, place, true, "Operation timed out"},
      {"order, status without its body", "POST", "/api/orders/single", late_body, place, true,
       "IO error: error decoding response body"},
      {"order refused", "POST", "/api/orders/single", FakeHttpResponse::text(400, "no"), place,
       false, "HTTP 400"},
      {"cancel, no answer", "DELETE", "/api/orders/cancel", late, cancel, true,
       "Operation timed out"},
      {"cancel refused", "DELETE", "/api/orders/cancel", FakeHttpResponse::text(404, "gone"),
       cancel, false, "HTTP 404"},
      {"close, no answer", "POST", "/api/positions/close", late, close, true,
       "Operation timed out"},
  };
  // One handle serves every case; each case only reroutes its path, so later cases run over
  // whatever connections the earlier ones left.
  auto h = make_handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route(c.method, c.path, c.answer);
    StderrCapture cap;
    auto r = c.op(*h);
    cap.finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().unanswered, c.unanswered) << r.error().to_string();
    EXPECT_THAT(r.error().to_string(), HasSubstr(c.text));
  }

  // Nothing listens at this address, so the cancel never leaves and is a plain error, not one of
  // unknown outcome.
  base = quillterm::testing::unreachable_base_url();
  auto nowhere = make_handle();
  auto refused = nowhere->cancel_order("ACC1", "O9");
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().unanswered) << "nothing went out: " << refused.error().to_string();
}

// The platform read the whole order, close or cancel, and then the connection ended without an
// answer, or a success status came with its body cut short: a platform or a load balancer that
// restarts does this. The outcome is unknown, and the request reached the platform once, also
// where it went over a connection that had carried an earlier request (libcurl would send it
// again on a fresh one). A refusal, its body whole or not, and a request that never reached the
// platform are plain errors.
TEST_F(RestTest, AnAnswerCutShortIsUnknownARefusalOrARequestThatNeverLeftIsAnError) {
  fake.route("POST", "/api/prospectiveMetrics/orders/single", FakeHttpResponse::json(200, "{}"));
  // The history route serves the used_connection cases, which send one answered request first so
  // the failing one travels over a connection that has already been used.
  fake.route("POST", "/api/orders/historyToOrders", FakeHttpResponse::json(200, "{}"));
  using Call = std::function<Result<std::string>(const DxTradeHandle&)>;
  const struct Op {
    const char* name;
    std::string method, path;
    Call call;
  } ops[] = {
      {"order", "POST", "/api/orders/single",
       [](const DxTradeHandle& h) {
         return h.place_order("AAPL", "BUY", 100, "LIMIT", 187.25, {}, "DAY", {}, {});
       }},
      {"close", "POST", "/api/positions/close",
       [](const DxTradeHandle& h) { return h.close_position("PC", "AAPL"); }},
      {"cancel", "DELETE", "/api/orders/cancel",
       [](const DxTradeHandle& h) { return h.cancel_order("ACC1", "O9"); }},
  };
  FakeHttpResponse reset;
  reset.reset = true;
  FakeHttpResponse closed;
  closed.no_answer = true;
  // A 200 whose body stops after 12 bytes; its full text would have said REJECTED, which is why a
  // cut success can only be unknown.
  FakeHttpResponse cut = FakeHttpResponse::json(200, R"({"orderId":"O9","status":"REJECTED"})");
  cut.cut_body_after = 12;
  // A refusal cut after 10 of its 100 bytes is still a refusal: the 400 status alone settles it.
  FakeHttpResponse cut_refusal = FakeHttpResponse::text(400, std::string(100, 'r'));
  cut_refusal.cut_body_after = 10;
  const struct Case {
    const char* name;
    FakeHttpResponse answer;
    bool used_connection;  // an answered request went over the connection first
    bool unanswered;
    const char* text;
  } cases[] = {
      {"reset", reset, false, true, "Recv failure: Connection reset by peer"},
      {"reset on a used connection", reset, true, true, "Recv failure: Connection reset by peer"},
      {"closed", closed, false, true, "Empty reply from server"},
      {"closed on a used connection", closed, true, true, "Empty reply from server"},
      {"a success with its body cut short", cut, false, true,
       "IO error: error decoding response body: transfer closed with"},
      {"a refusal with its whole body", FakeHttpResponse::text(400, "rejected"), true, false,
       ": rejected"},
      {"a refusal with its body cut short", cut_refusal, false, false, "HTTP error: HTTP 400"},
  };
  // 3 operations by 7 cases gives 21 runs, each on a new handle so one run's broken connection
  // cannot carry into the next.
  for (const Op& op : ops) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", op.name, c.name));
      fake.route(op.method, op.path, c.answer);
      auto h = make_handle();
      if (c.used_connection) {
        ASSERT_TRUE(h->request_order_history(0, 1));
      }
      // Clearing after the history request keeps the count below to the operation's own requests.
      fake.clear_requests();
      StderrCapture cap;
      auto r = op.call(*h);
      cap.finish();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().unanswered, c.unanswered) << r.error().to_string();
      EXPECT_THAT(r.error().to_string(), HasSubstr(c.text));
      // Anything sent a second time would have reached the fake by the time it answered.
      EXPECT_EQ(fake.requests_to(op.path).size(), 1u);
    }
  }

  // Nothing listens here, so each of the three operations fails at connect, and none of them
  // reached the platform.
  base = quillterm::testing::unreachable_base_url();
  auto nowhere = make_handle();
  for (const Op& op : ops) {
    SCOPED_TRACE(fmt::format("{}: refused", op.name));
    StderrCapture cap;
    auto r = op.call(*nowhere);
    cap.finish();
    ASSERT_FALSE(r);
    EXPECT_FALSE(r.error().unanswered) << "nothing went out: " << r.error().to_string();
    EXPECT_THAT(r.error().to_string(), HasSubstr("Couldn't connect to server"));
  }
}

// The link's end (the stream declaring it lost, a disconnect, the handle let go) ends every
// request that waits on it, long before its own time-out: an order or cancel that had gone
// out is then of unknown outcome; an order whose check got no answer was never sent; and
// nothing goes out afterwards.
TEST_F(RestTest, TheLinksEndEndsEveryRequestWaitingOnIt) {
  fake.route("POST", "/api/prospectiveMetrics/orders/single", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/orders/single", FakeHttpResponse::json(200, "{}"));
  fake.route("DELETE", "/api/orders/cancel", FakeHttpResponse::json(200, "{}"));
  fake.route("PUT", "/api/instruments/subscribeInstrumentSymbols",
             FakeHttpResponse::json(200, "{}"));
  fake.route("PUT", "/api/marketdata", FakeHttpResponse::json(200, "{}"));
  // Every request goes through the proxy, which each case stalls so the operation waits with no
  // answer until the end is signalled.
  quillterm::testing::StallProxy proxy(fake.port());
  base = proxy.base_url();

  enum class End { Lost, Disconnect };
  struct Case {
    const char* name;
    End end;
    std::function<Result<void>(const DxTradeHandle&)> op;
    bool unanswered;
  } cases[] = {
      {"an order's check, lost", End::Lost,
       [](const DxTradeHandle& h) -> Result<void> {
         auto r = h.place_order("AAPL", "BUY", 1, "LIMIT", 1.5, {}, "DAY", {}, {});
         if (!r) return std::unexpected(r.error());
         return ok();
       },
       false},
      {"a cancel, disconnected", End::Disconnect,
       [](const DxTradeHandle& h) -> Result<void> {
         auto r = h.cancel_order("ACC1", "O1");
         if (!r) return std::unexpected(r.error());
         return ok();
       },
       true},
      {"a quote subscription, lost", End::Lost,
       [](const DxTradeHandle& h) { return h.subscribe_quotes({"AAPL"}); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto end = std::make_shared<StreamEnd>();
    // A 30 s time-out, so only the link's end can finish the call within the 5 s wait below; the
    // StreamEnd is shared by the test and the handle.
    auto h = make_handle("ACC1", "SMART", std::chrono::milliseconds(30000), end);
    proxy.stall();
    StderrCapture cap;
    // The operation runs on another thread so this one can end the link while it waits; the 300 ms
    // sleep gives the request time to get under way.
    auto waiting = std::async(std::launch::async, [&] { return c.op(*h); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto ended = std::chrono::steady_clock::now();
    if (c.end == End::Lost)
      end->lost("the platform stopped answering");
    else
      h->disconnect();
    ASSERT_EQ(waiting.wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "not the request's own 30 s";
    auto r = waiting.get();
    const auto took = std::chrono::steady_clock::now() - ended;
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    ASSERT_FALSE(r);
    // The check that got no answer leaves the order unsent, hence false; the cancel and the
    // subscription had gone out, hence true.
    EXPECT_EQ(r.error().unanswered, c.unanswered) << r.error().to_string();
    EXPECT_THAT(r.error().to_string(), HasSubstr("the connection to the platform ended"));

    // Later requests fail at once and send nothing, also once the link would carry again.
    proxy.resume();
    // Resuming lets the link carry again and lets anything held reach the fake; clearing
    // afterwards keeps only what the handle sends from here on.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fake.clear_requests();
    auto later = h->cancel_order("ACC1", "O2");
    ASSERT_FALSE(later);
    EXPECT_FALSE(later.error().unanswered);
    EXPECT_FALSE(h->subscribe_quotes({"MSFT"}));
    cap.finish();
    // Waits so that any request sent despite the ended link would have arrived before the checks
    // below.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_THAT(fake.requests_to("/api/orders/cancel"), IsEmpty());
    EXPECT_THAT(fake.requests_to("/api/marketdata"), IsEmpty());
  }
  EXPECT_THAT(fake.requests_to("/api/orders/single"), IsEmpty()) << "no order behind the check";
  // At most one: the subscription request held by the stall may still land once the proxy resumes.
  EXPECT_LE(fake.requests_to("/api/instruments/subscribeInstrumentSymbols").size(), 1u)
      << "no second subscription request behind one without an answer";
}

TEST_F(RestTest, OrdersWithoutAccountOrRouteAndRequestIds) {
  fake.route("POST", "/api/prospectiveMetrics/orders/single", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/orders/single", FakeHttpResponse::json(200, "{}"));
  // Both the account and the route are nullopt.
  auto bare = make_handle(std::nullopt, std::nullopt);
  StderrCapture cap;
  ASSERT_TRUE(bare->place_order("X", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}));
  ASSERT_TRUE(bare->place_order("X", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}));
  cap.finish();
  auto orders = fake.requests_to("/api/orders/single");
  ASSERT_EQ(orders.size(), 2u);
  for (const auto& o : orders) {
    // accountId becomes an empty string rather than being left out, and the routing block
    // disappears with the route.
    EXPECT_THAT(o.body, StartsWith(R"({"accountId":"","legs":)"));
    EXPECT_THAT(o.body, Not(HasSubstr("additionalParameters")));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.body, m, std::regex(R"("requestId":"gwt-uid-(\d+)-trk-1")")));
    // The number after gwt-uid- must fall in 1000..9999 for every order.
    int n = std::stoi(m[1]);
    EXPECT_GE(n, 1000);
    EXPECT_LE(n, 9999);
  }
}

// ---- payload JSON ----

TEST(OrderPayload, KeyOrderNumberFormsAndOptionalKeys) {
  struct Case {
    std::string name;
    OrderParams p;
    std::vector<std::string> has;
    std::vector<std::string> lacks;
  };
  // base returns a fresh LIMIT buy of 100 AAPL at 150.25, DAY. with copies it and applies one
  // change, so each case differs from it in one or two fields.
  auto base = [] {
    return OrderParams{.symbol = "AAPL",
                       .side = "BUY",
                       .quantity = 100,
                       .order_type = "LIMIT",
                       .limit_price = 150.25,
                       .time_in_force = "DAY"};
  };
  auto with = [&](auto f) {
    OrderParams p = base();
    f(p);
    return p;
  };
  // Number forms fixed by the cases: a whole price keeps .0 (150 gives 150.0), while a whole
  // non-zero quantity has none (100). The side sets the sign: a SELL of 3 is -3 and a BUY of -3
  // becomes 3. Zero is 0.0 and a zero SELL is -0.0. NaN becomes null, and 1e300 is clamped to the
  // largest int64. Only upper-case SELL negates, and only exact upper-case type names keep their
  // prices.
  std::vector<Case> cases = {
      {"whole price",
       with([](OrderParams& p) { p.limit_price = 150; }),
       {R"("limitPrice":150.0,)", R"("quantity":100,)"}},
      {"float quantity still integer",
       with([](OrderParams& p) { p.quantity = 100.0; }),
       {R"("quantity":100,)"}},
      {"small price",
       with([](OrderParams& p) { p.limit_price = 0.001234; }),
       {R"("limitPrice":0.001234,)"}},
      {"huge price", with([](OrderParams& p) { p.limit_price = 1e16; }), {R"("limitPrice":1e16,)"}},
      {"tiny price",
       with([](OrderParams& p) { p.limit_price = 1.5e-7; }),
       {R"("limitPrice":1.5e-7,)"}},
      {"NaN price",
       with([](OrderParams& p) { p.limit_price = std::nan(""); }),
       {R"("limitPrice":null,)"}},
      {"sell",
       with([](OrderParams& p) { p.side = "SELL", p.quantity = 3; }),
       {R"("quantity":-3,)"}},
      {"fractional sell",
       with([](OrderParams& p) { p.side = "SELL", p.quantity = 2.5; }),
       {R"("quantity":-2.5,)"}},
      {"negative buy", with([](OrderParams& p) { p.quantity = -3; }), {R"("quantity":3,)"}},
      {"lower-case sell",
       with([](OrderParams& p) { p.side = "sell", p.quantity = 3; }),
       {R"("orderSide":"sell","orderType":"LIMIT","quantity":3,)"}},
      {"zero", with([](OrderParams& p) { p.quantity = 0; }), {R"("quantity":0.0,)"}},
      {"zero sell",
       with([](OrderParams& p) { p.side = "SELL", p.quantity = 0; }),
       {R"("quantity":-0.0,)"}},
      {"NaN quantity",
       with([](OrderParams& p) { p.quantity = std::nan(""); }),
       {R"("quantity":null,)"}},
      {"huge quantity",
       with([](OrderParams& p) { p.quantity = 1e300; }),
       {R"("quantity":9223372036854775807,)"}},
      {"market ignores limit",
       with([](OrderParams& p) { p.order_type = "MARKET"; }),
       {R"("orderType":"MARKET")"},
       {"limitPrice", "stopPrice"}},
      {"stop limit",
       with([](OrderParams& p) { p.order_type = "STOP_LIMIT", p.stop_price = 149; }),
       {R"("limitPrice":150.25,)", R"("stopPrice":149.0,"timeInForce")"}},
      {"stop market with only a limit",
       with([](OrderParams& p) { p.order_type = "STOP_MARKET"; }),
       {},
       {"limitPrice", "stopPrice"}},
      {"stop market",
       with([](OrderParams& p) { p.order_type = "STOP_MARKET", p.stop_price = 1; }),
       {R"("stopPrice":1.0,)"},
       {"limitPrice"}},
      {"lower-case limit",
       with([](OrderParams& p) { p.order_type = "limit"; }),
       {},
       {"limitPrice"}},
      {"instrument +42",
       with([](OrderParams& p) { p.instrument_id = "+42"; }),
       {R"("legs":[{"instrumentId":42,"positionEffect")"}},
      {"instrument -7",
       with([](OrderParams& p) { p.instrument_id = "-7"; }),
       {R"("instrumentId":-7,)"}},
      {"instrument min",
       with([](OrderParams& p) { p.instrument_id = "-9223372036854775808"; }),
       {R"("instrumentId":-9223372036854775808,)"}},
      {"instrument max",
       with([](OrderParams& p) { p.instrument_id = "9223372036854775807"; }),
       {R"("instrumentId":9223372036854775807,)"}},
      {"position effect",
       with([](OrderParams& p) { p.position_effect = "CLOSING"; }),
       {R"("positionEffect":"CLOSING")"}},
      {"empty position effect",
       with([](OrderParams& p) { p.position_effect = ""; }),
       {R"("positionEffect":"")"}},
      {"escaped symbol",
       with([](OrderParams& p) { p.symbol = "A\"B\\\n"; }),
       {R"("symbol":"A\"B\\\n")"}},
  };
  // An instrument id goes in only when the whole text is a signed 64-bit integer. An empty or
  // sign-only text, stray characters or spaces, a value one past either limit, a doubled sign or a
  // decimal all leave instrumentId out, while the leg keeps its other keys.
  for (std::string bad : {"", "+", "-", "4x2", " 42", "42 ", "9223372036854775808",
                          "-9223372036854775809", "++1", "1.0"})
    cases.push_back({"bad instrument id '" + bad + "'",
                     with([&](OrderParams& p) { p.instrument_id = bad; }),
                     {R"("legs":[{"positionEffect")"},
                     {"instrumentId"}});
  for (const auto& c : cases) {
    // No route is passed, so no case body has additionalParameters.
    std::string body = order_payload(c.p, "ACC", std::nullopt, "RID");
    for (const auto& s : c.has) EXPECT_THAT(body, HasSubstr(s)) << c.name;
    for (const auto& s : c.lacks) EXPECT_THAT(body, Not(HasSubstr(s))) << c.name;
  }
  // With a route given, quotes and backslashes in the account and the route are escaped as JSON
  // requires.
  EXPECT_EQ(order_payload(base(), "A\"1", std::string("R\\1"), "RID"),
            R"({"accountId":"A\"1","additionalParameters":{"DXBRO_ROUTING":"R\\1"},)"
            R"("legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],)"
            R"("limitPrice":150.25,"orderSide":"BUY","orderType":"LIMIT","quantity":100,)"
            R"("requestId":"RID","timeInForce":"DAY"})");
}

// The expected numbers pin the mapping from UUID bytes into the 1000..9999 range; uuid_text writes
// the bytes as lowercase hex in 8-4-4-4-12 groups.
TEST(RequestIds, NumberIsTheUuidModNineThousandPlusOneThousand) {
  UuidBytes zero{};
  UuidBytes ones;
  ones.fill(0xFF);
  UuidBytes mixed = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef,
                     0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(request_number(zero), 1000);
  EXPECT_EQ(request_number(ones), 8455);
  EXPECT_EQ(request_number(mixed), 5215);
  EXPECT_EQ(uuid_text(mixed), "01234567-89ab-cdef-0123-456789abcdef");
  UuidBytes u = new_uuid();
  // new_uuid sets the high nibble of byte 6 to 4 and the top two bits of byte 8 to binary 10.
  EXPECT_EQ(u[6] >> 4, 4) << "version 4";
  EXPECT_EQ(u[8] >> 6, 2) << "RFC 4122 variant";
  const std::regex close_id(
      R"(gwt-uid-[1-9]\d{3}-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})");
  // A close id is gwt-uid-, four digits, a dash and a version 4 UUID; each call draws a fresh one.
  std::string a = close_request_id(), b = close_request_id();
  EXPECT_TRUE(std::regex_match(a, close_id)) << a;
  EXPECT_TRUE(std::regex_match(b, close_id)) << b;
  // "gwt-uid-" is 8 characters, the number 4 more and the dash 1, so substr(13) is the UUID part,
  // which must differ between two calls even when the numbers match.
  EXPECT_NE(a.substr(13), b.substr(13));
  EXPECT_THAT(order_request_id("T"), MatchesRegex("gwt-uid-[1-9][0-9][0-9][0-9]-T"));
}

// ---- cancel and close ----

TEST_F(RestTest, CancelDeletesWithTheCallersAccountUnescaped) {
  fake.route("DELETE", "/api/orders/cancel", FakeHttpResponse::json(200, "cancelled"));
  auto h = make_handle();
  auto r = h->cancel_order("A1", "42");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "cancelled");
  ASSERT_TRUE(h->cancel_order("A&B", "7"));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "DELETE");
  // The query is built without escaping: "A&B" goes in raw, so the target reads
  // accountId=A&B&orderChainId=7.
  EXPECT_EQ(reqs[0].target, "/api/orders/cancel?accountId=A1&orderChainId=42");
  EXPECT_EQ(reqs[0].body, "");
  EXPECT_EQ(reqs[1].target, "/api/orders/cancel?accountId=A&B&orderChainId=7");

  // A 404 error keeps the full target with its query and the platform's body.
  fake.route("DELETE", "/api/orders/cancel", FakeHttpResponse::text(404, "unknown order"));
  auto missing = h->cancel_order("A1", "9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(
      missing.error().to_string(),
      fmt::format("HTTP error: HTTP 404 from {}/api/orders/cancel?accountId=A1&orderChainId=9: "
                  "unknown order",
                  base));
}

TEST_F(RestTest, ClosePositionBodyInFieldOrderLeavesOutAMissingAccount) {
  fake.route("POST", "/api/positions/close", FakeHttpResponse::json(200, "closing"));
  // The form of a version 4 UUID as it appears inside close request ids.
  const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}";
  auto h = make_handle();
  auto r = h->close_position("PC-1", "AAPL");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "closing");
  // Without an account, accountId is left out of positionKey rather than sent empty, unlike an
  // order's accountId.
  auto none = make_handle(std::nullopt);
  ASSERT_TRUE(none->close_position("PC-2", "MSFT"));
  auto reqs = fake.requests_to("/api/positions/close");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      reqs[0].body,
      std::regex(R"(\{"positionKey":\{"accountId":"ACC1","positionCode":"PC-1","symbol":"AAPL"\},)"
                 R"("requestId":"gwt-uid-[1-9]\d{3}-)" +
                 uuid + R"("\})")))
      << reqs[0].body;
  EXPECT_TRUE(std::regex_match(
      reqs[1].body, std::regex(R"(\{"positionKey":\{"positionCode":"PC-2","symbol":"MSFT"\},)"
                               R"("requestId":"gwt-uid-[1-9]\d{3}-)" +
                               uuid + R"("\})")))
      << reqs[1].body;
  EXPECT_THAT(reqs[0].header_values("Content-Type"),
              ElementsAre("application/json; charset=UTF-8"));
  // Fields left unset, here accountId and symbol, are omitted by to_json, and the quote in the
  // position code is escaped.
  types::ClosePositionRequest escaped{.positionKey = {.positionCode = "p\"c"}, .requestId = "r"};
  EXPECT_EQ(escaped.to_json(), R"({"positionKey":{"positionCode":"p\"c"},"requestId":"r"})");
}

// ---- search and instrument ----

TEST_F(RestTest, SearchSymbolQueryAndDecoding) {
  // result holds the expected suggestions, or nullopt where decoding must fail.
  struct Case {
    std::string name;
    std::string body;
    std::optional<std::vector<SymbolSuggest>> result;  // nullopt: fails
  };
  // Ids of any JSON type become text (77 gives "77", true gives "true", an array gives its JSON
  // text), null fields stay empty, unknown keys are skipped, and the array form fills id, name and
  // description by position. A null root or suggests list, a string tick size, a repeated key,
  // seven array elements or text after the value make the whole answer unreadable.
  std::vector<Case> cases = {
      {"empty object", "{}", std::vector<SymbolSuggest>{}},
      {"root without suggests", R"({"root":{"other":1}})", std::vector<SymbolSuggest>{}},
      {"empty suggests", R"({"root":{"suggests":[]}})", std::vector<SymbolSuggest>{}},
      {"full",
       R"({"root":{"suggests":[{"id":77,"name":"AAPL","description":"Apple","type":"STOCK",)"
       R"("exchange":"NASDAQ","tickSize":0.01,"extra":[1]},{"id":"X1"},{"id":null,"name":null},)"
       R"({"id":true},{"id":[1,{"a":2}]},{"tickSize":5}]}})",
       std::vector<SymbolSuggest>{
           {.id = "77",
            .name = "AAPL",
            .description = "Apple",
            .type = "STOCK",
            .exchange = "NASDAQ",
            .tickSize = 0.01},
           {.id = "X1"},
           {},
           {.id = "true"},
           {.id = R"([1,{"a":2}])"},
           {.tickSize = 5.0},
       }},
      {"array form", R"({"root":{"suggests":[["i1","N","D"]]}})",
       std::vector<SymbolSuggest>{{.id = "i1", .name = "N", .description = "D"}}},
      {"null root", R"({"root":null})", std::nullopt},
      {"null suggests", R"({"root":{"suggests":null}})", std::nullopt},
      {"string tick size", R"({"root":{"suggests":[{"name":"A"},{"tickSize":"0.01"}]}})",
       std::nullopt},
      {"repeated key", R"({"root":{"suggests":[{"name":"A","name":"B"}]}})", std::nullopt},
      {"too many elements", R"({"root":{"suggests":[[1,2,3,4,5,6,7]]}})", std::nullopt},
      {"trailing text", "{} x", std::nullopt},
      {"not JSON", "<html>", std::nullopt},
  };
  auto h = make_handle();
  for (const auto& c : cases) {
    fake.route("GET", "/api/suggest/multiasset", FakeHttpResponse::json(200, c.body));
    // The same handle and query serve every case; "BRK.B&x" shows the text goes into the query
    // unescaped.
    auto r = h->search_symbol("BRK.B&x");
    if (c.result) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.result) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is<Error::Io>()) << c.name;
      EXPECT_THAT(r.error().to_string(), StartsWith("IO error: Failed to read JSON: ")) << c.name;
      EXPECT_THAT(r.error().to_string(), ::testing::ContainsRegex("at line [0-9]+, column [0-9]+"))
          << c.name;
    }
  }
  auto reqs = fake.requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].method, "GET");
  // After the text, the query adds the fixed instrument types STOCK and ETF and groupBy=NONE.
  EXPECT_EQ(reqs[0].target,
            "/api/suggest/multiasset?text=BRK.B&x&instrumentTypes=STOCK&instrumentTypes=ETF&"
            "groupBy=NONE");

  // A non-success status is an Http error that carries the body, unlike unreadable JSON, which is
  // an Io error.
  fake.route("GET", "/api/suggest/multiasset", FakeHttpResponse::text(502, "gateway"));
  auto down = h->search_symbol("A");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is<Error::Http>());
  EXPECT_THAT(down.error().to_string(), HasSubstr(": gateway"));
}

TEST_F(RestTest, InstrumentInfoQueryAndDecoding) {
  fake.route("GET", "/api/instruments/info",
             FakeHttpResponse::json(200, R"({"id":3438,"symbol":"AAPL","lotSize":1,"open":true,)"
                                         R"("additionalFields":{"k":"v"},"unknown":{}})"));
  auto h = make_handle();
  auto r = h->get_instrument_info("AAPL");
  ASSERT_TRUE(r) << r.error().to_string();
  // A numeric id is kept as text, and the unknown key in the answer is ignored.
  EXPECT_EQ(r->id, "3438");
  EXPECT_EQ(r->symbol, "AAPL");
  EXPECT_EQ(r->lotSize, 1.0);
  EXPECT_EQ(r->open, true);
  EXPECT_EQ(r->additionalFields, (std::map<std::string, std::string>{{"k", "v"}}));
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // Besides the symbol, the query always carries timezoneOffset=-300 and withExDividends=true.
  EXPECT_EQ(reqs[0].target,
            "/api/instruments/info?symbol=AAPL&timezoneOffset=-300&withExDividends=true");

  // A fractional precision makes the answer unreadable and is reported like any other JSON fault.
  fake.route("GET", "/api/instruments/info", FakeHttpResponse::json(200, R"({"precision":1.5})"));
  auto bad = h->get_instrument_info("AAPL");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().to_string(), StartsWith("IO error: Failed to read JSON: "));
}

TEST_F(RestTest, JsonAnswersOfTheWrongShapeSayWhereTheFaultIs) {
  struct Case {
    const char* path;
    std::string body;
    std::string error;
  };
  // Positions are 1-based. In {"root":null the reader stops at column 12, the last letter of null.
  // In the duplicate-name case, column 44 is the brace closing that object. For a body spread over
  // several lines, the line is counted within the body.
  const Case cases[] = {
      {"/api/suggest/multiasset", R"({"root":null})",
       "invalid type: null, expected struct MultiAssetRoot at line 1, column 12"},
      {"/api/suggest/multiasset",
       "{\n  \"root\": {\"suggests\": [\n    {\"name\": \"A\"},\n    {\"tickSize\": \"0.01\"}]}\n}",
       "invalid type: string \"0.01\", expected f64 at line 4, column 23"},
      {"/api/suggest/multiasset", R"({"root":{"suggests":[{"name":"A","name":"B"}]}})",
       "duplicate field `name` at line 1, column 44"},
      {"/api/suggest/multiasset", R"({"root":{"suggests":[[1,2,3,4,5,6,7]]}})",
       "invalid length 7, expected fewer elements in array at line 1, column 36"},
      {"/api/suggest/multiasset", "<html>",
       "parse error at line 1, column 1: syntax error while parsing value - invalid literal; "
       "last read: '<'"},
      {"/api/instruments/info", R"({"symbol":"A","lotSize":"1"})",
       "invalid type: string \"1\", expected f64 at line 1, column 27"},
  };
  auto h = make_handle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake.route("GET", c.path, FakeHttpResponse::json(200, c.body));
    std::optional<Error> e;
    // Instrument paths go through get_instrument_info and the rest through search_symbol; the
    // error is kept so both are checked the same way.
    if (std::string_view(c.path) == "/api/instruments/info") {
      auto r = h->get_instrument_info("A");
      if (!r) e = r.error();
    } else {
      auto r = h->search_symbol("A");
      if (!r) e = r.error();
    }
    ASSERT_TRUE(e.has_value());
    EXPECT_TRUE(e->is<Error::Io>());
    EXPECT_THAT(e->to_string(), ::testing::EndsWith(c.error));
    EXPECT_THAT(e->to_string(), StartsWith("IO error: Failed to read JSON: "));
  }
}

// ---- account switch ----

TEST_F(RestTest, SwitchAccountChangesTheAccountOfLaterOrdersOnlyOnSuccess) {
  fake.route("POST", "/api/prospectiveMetrics/orders/single", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/orders/single", FakeHttpResponse::json(200, "{}"));
  // Set-Cookie on the switch answer replaces the jar's SID, and later requests carry the new one.
  fake.route("POST", "/api/accounts/switch",
             FakeHttpResponse::json(200, "{}").header("Set-Cookie", "SID=switched"));
  auto h = make_handle();
  ASSERT_TRUE(h->switch_account("ACC2"));
  EXPECT_EQ(h->current_account(), "ACC2");
  EXPECT_EQ(h->cookie_jar().to_header_string(), "SID=switched");
  auto sw = fake.requests_to("/api/accounts/switch");
  ASSERT_EQ(sw.size(), 1u);
  EXPECT_EQ(sw[0].target, "/api/accounts/switch?accountId=ACC2");
  // The switch request itself still carries the old cookie: the jar changes only after its answer.
  EXPECT_THAT(sw[0].header_values("Cookie"), ::testing::Contains("SID=abc"));

  // A switch the platform refuses still counts: the handle follows the caller.
  fake.route("POST", "/api/accounts/switch", FakeHttpResponse::text(403, "no"));
  // A refused switch writes one [auth] line with the status, the account and the body, and still
  // moves current_account.
  StderrCapture cap;
  ASSERT_TRUE(h->switch_account("ACC3"));
  EXPECT_EQ(cap.finish(), "[auth] switch_account got 403 for account ACC3: no\n");
  EXPECT_EQ(h->current_account(), "ACC3");

  // One without any answer fails and leaves the account as it was.
  FakeHttpResponse slow = FakeHttpResponse::json(200, "{}");
  // The 3 s delay exceeds the 1.5 s time-out; a switch without an answer returns an Http error,
  // and current_account keeps ACC3.
  slow.delay = std::chrono::seconds(3);
  fake.route("POST", "/api/accounts/switch", slow);
  auto failed = h->switch_account("ACC4");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().is<Error::Http>());
  EXPECT_EQ(h->current_account(), "ACC3");

  StderrCapture cap2;
  ASSERT_TRUE(h->place_order("AAPL", "BUY", 1, "MARKET", {}, {}, "DAY", {}, {}));
  cap2.finish();
  auto orders = fake.requests_to("/api/orders/single");
  ASSERT_EQ(orders.size(), 1u);
  // The refused switch moved the account and the failed one did not, so ACC3 is the account in the
  // order body.
  EXPECT_THAT(orders[0].body, StartsWith(R"({"accountId":"ACC3",)"));
}

// A switch the platform made (the stream told of it) moves what the handle sends with no
// request of its own; a live account is refused unless allow_live, and the account stays.
TEST_F(RestTest, FollowAccountMovesLaterOrdersClosesAndLocatesUnlessTheAccountIsLive) {
  fake.route("POST", "/api/prospectiveMetrics/orders/single", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/orders/single", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/positions/close", FakeHttpResponse::json(200, "{}"));
  fake.route("POST", "/api/shortlocate/issue", FakeHttpResponse::json(200, "{}"));
  // The account that each request of one order, one close and one locate carried.
  auto accounts_sent = [&](const DxTradeHandle& h) {
    // The order carries its account in the body and makes two requests, the close carries it in
    // positionKey, and the locate carries it in its query. One entry is made per recorded request,
    // in the order sent.
    fake.clear_requests();
    StderrCapture quiet;
    EXPECT_TRUE(h.place_order("SPY", "BUY", 1, "LIMIT", 410.5, {}, "DAY", {}, {}));
    EXPECT_TRUE(h.close_position("PC-1", "SPY"));
    EXPECT_TRUE(h.request_short_locate("SPY", 100));
    quiet.finish();
    std::vector<std::string> out;
    const std::regex in_body(R"#("accountId":"([^"]*)")#");
    const std::regex in_query("accountId=([^&]*)");
    std::smatch m;
    for (const auto& r : fake.requests()) {
      if (std::regex_search(r.body, m, in_body) || std::regex_search(r.query, m, in_query))
        out.push_back(fmt::format("{} {}", r.path, m[1].str()));
      else
        out.push_back(r.path + " (none)");
    }
    return out;
  };
  auto sent_under = [](const std::string& a) {
    return std::vector<std::string>{"/api/prospectiveMetrics/orders/single " + a,
                                    "/api/orders/single " + a, "/api/positions/close " + a,
                                    "/api/shortlocate/issue " + a};
  };

  auto h = make_handle("1001");
  // follow_account sends nothing: the account changes locally, as the empty switch list further
  // down shows.
  ASSERT_TRUE(h->follow_account(Account{.id = "1002", .paperMoney = true}));
  EXPECT_EQ(h->current_account(), "1002");
  EXPECT_EQ(accounts_sent(*h), sent_under("1002"));

  struct Case {
    const char* name;
    std::optional<bool> paper;
  };
  // A false paperMoney and a missing one are both refused with LiveAccountGuard.
  for (const Case& c : {Case{"live", false}, Case{"paper flag missing", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    auto refused = h->follow_account(Account{.id = "LIVE1", .paperMoney = c.paper});
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is<Error::LiveAccountGuard>()) << refused.error().to_string();
    EXPECT_EQ(h->current_account(), "1002");
  }
  EXPECT_EQ(accounts_sent(*h), sent_under("1002"));
  EXPECT_TRUE(fake.requests_to("/api/accounts/switch").empty());

  // With live trading allowed, the platform's live account is followed like any other.
  auto agent = HttpAgent::create({.timeout = std::chrono::milliseconds(1500)});
  ASSERT_TRUE(agent);
  // A handle built directly with allow_live set, and with no jar or route of its own.
  DxTradeHandle live(DxTradeHandle::Fields{.base_url = base,
                                           .csrf_token = "tok",
                                           .tracking_id = "trk-1",
                                           .agent = std::move(*agent),
                                           .current_account = "1001",
                                           .allow_live = true});
  ASSERT_TRUE(live.follow_account(Account{.id = "LIVE1", .paperMoney = false}));
  EXPECT_EQ(accounts_sent(live), sent_under("LIVE1"));
}

TEST_F(RestTest, HeaderListsWaitForARunningSwitchAndCarryItsCookies) {
  // The promise tells the test the switch request has reached the fake. The handler then holds its
  // answer for 300 ms, so auth_headers is called while the switch is still running.
  std::promise<void> arrived;
  auto arrived_future = arrived.get_future();
  fake.route("POST", "/api/accounts/switch", [&arrived](const FakeHttpRequest&) {
    arrived.set_value();
    FakeHttpResponse r = FakeHttpResponse::json(200, "{}").header("Set-Cookie", "SID=new");
    r.delay = std::chrono::milliseconds(300);
    return r;
  });
  auto h = make_handle();
  std::thread switcher([&] { EXPECT_TRUE(h->switch_account("ACC2")); });
  arrived_future.wait();  // the switch request is in flight, the jar locked
  // auth_headers waits for the running switch and so reads the jar after Set-Cookie was merged.
  HeaderList headers = h->auth_headers();
  switcher.join();
  // The Cookie header comes last in the list and carries SID=new, not the SID=abc held when the
  // call began.
  EXPECT_EQ(headers.back(), (std::pair<std::string, std::string>{"Cookie", "SID=new"}));
  // The account lock is free while the jar's is held: reading it never waited.
  EXPECT_EQ(h->current_account(), "ACC2");
}

// ---- subscriptions ----

TEST_F(RestTest, SubscriptionBodiesAndLines) {
  // Each path answers "ok " plus itself, so every logged response shows which request it belongs
  // to.
  for (auto path : {"/api/instruments/subscribeInstrumentSymbols", "/api/marketdata",
                    "/api/marketdepth", "/api/timeandsale"})
    fake.route("PUT", path, FakeHttpResponse::json(200, std::string("ok ") + path));
  auto h = make_handle();
  StderrCapture cap;
  ASSERT_TRUE(h->subscribe_quotes({"AAPL", "MSFT"}));
  // Depth asks for each symbol twice, with modelFilter ORDER and then COMPOSITE_REGIONAL, in the
  // order the symbols were given.
  ASSERT_TRUE(h->subscribe_depth({"A", "B"}, {}));
  ASSERT_TRUE(h->subscribe_timeandsale({"A"}, {"B", "C"}));
  // An empty quote list still sends both of its requests, with empty arrays.
  ASSERT_TRUE(h->subscribe_quotes({}));
  auto out = lines(cap.finish());
  auto reqs = fake.requests();
  // Quotes make two requests (instruments, then marketdata), depth and time-and-sales one each,
  // and the empty quote call two more: 6.
  ASSERT_EQ(reqs.size(), 6u);
  for (const auto& r : reqs) EXPECT_EQ(r.method, "PUT");
  const std::string instruments = R"({"instruments":["AAPL","MSFT"]})";
  const std::string quotes = R"({"symbolsToAdd":["AAPL","MSFT"],"symbolsToRemove":[]})";
  const std::string depth =
      R"({"symbolsToAdd":[{"modelFilter":"ORDER","symbol":"A"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"A"},)"
      R"({"modelFilter":"ORDER","symbol":"B"},{"modelFilter":"COMPOSITE_REGIONAL","symbol":"B"}],"symbolsToRemove":[]})";
  const std::string tas = R"({"symbolsToAdd":["A"],"symbolsToRemove":["B","C"]})";
  EXPECT_EQ(reqs[0].target, "/api/instruments/subscribeInstrumentSymbols");
  EXPECT_EQ(reqs[0].body, instruments);
  EXPECT_EQ(reqs[1].target, "/api/marketdata");
  EXPECT_EQ(reqs[1].body, quotes);
  EXPECT_EQ(reqs[2].target, "/api/marketdepth");
  EXPECT_EQ(reqs[2].body, depth);
  EXPECT_EQ(reqs[3].target, "/api/timeandsale");
  EXPECT_EQ(reqs[3].body, tas);
  EXPECT_EQ(reqs[4].body, R"({"instruments":[]})");
  EXPECT_EQ(reqs[5].body, R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
  // Two lines per request: the PUT with its body, then the response.
  ASSERT_EQ(out.size(), 12u);
  EXPECT_EQ(out[0], "[instruments] PUT " + base +
                        "/api/instruments/subscribeInstrumentSymbols body=" + instruments);
  EXPECT_EQ(out[1],
            "[instruments] subscribe response: ok /api/instruments/subscribeInstrumentSymbols");
  EXPECT_EQ(out[2], "[quotes] PUT " + base + "/api/marketdata body=" + quotes);
  EXPECT_EQ(out[3], "[quotes] marketdata subscribe response: ok /api/marketdata");
  EXPECT_EQ(out[4], "[depth] PUT " + base + "/api/marketdepth body=" + depth);
  EXPECT_EQ(out[5], "[depth] marketdepth subscribe response: ok /api/marketdepth");
  EXPECT_EQ(out[6], "[tas] PUT " + base + "/api/timeandsale body=" + tas);
  EXPECT_EQ(out[7], "[tas] timeandsale subscribe response: ok /api/timeandsale");
}

// Depth and time-and-sales have nobody to tell; the quote subscription reports its failure,
// which the screen shows, after both of its requests went out.
TEST_F(RestTest, QuoteSubscriptionsReportAFailureTheOthersNever) {
  // instruments fails with 500, marketdata answers with 700 characters, and depth fails with 503.
  fake.route("PUT", "/api/instruments/subscribeInstrumentSymbols",
             FakeHttpResponse::text(500, "x"));
  fake.route("PUT", "/api/marketdata", FakeHttpResponse::text(200, std::string(700, 'q')));
  fake.route("PUT", "/api/marketdepth", FakeHttpResponse::text(503, "busy"));
  auto h = make_handle();
  StderrCapture cap;
  auto quotes = h->subscribe_quotes({"AAPL"});
  ASSERT_FALSE(quotes);
  EXPECT_EQ(quotes.error().to_string(),
            "HTTP error: HTTP 500 from " + base + "/api/instruments/subscribeInstrumentSymbols: x");
  EXPECT_FALSE(quotes.error().unanswered) << "the platform answered";
  EXPECT_TRUE(h->subscribe_depth({"A", "B"}, {}));
  auto out = lines(cap.finish());
  // Four lines from quotes, since both of its requests went out, and two from depth, which
  // returned success despite its 503.
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[1], "[instruments] subscribe failed: " + base +
                        "/api/instruments/subscribeInstrumentSymbols: status code 500");
  // The logged response is cut to 500 characters.
  EXPECT_EQ(out[3], "[quotes] marketdata subscribe response: " + std::string(500, 'q'));
  EXPECT_EQ(out[5],
            "[depth] marketdepth subscribe failed: " + base + "/api/marketdepth: status code 503");
  EXPECT_EQ(fake.requests_to("/api/marketdata").size(), 1u) << "sent after the first one failed";

  // With nothing listening, quotes fail as never sent, while time-and-sales still reports success
  // and only logs its failure. That gives four lines from the quote requests and two from
  // time-and-sales.
  base = quillterm::testing::unreachable_base_url();
  auto gone = make_handle();
  StderrCapture cap2;
  auto refused = gone->subscribe_quotes({"AAPL"});
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().unanswered) << "nothing went out";
  EXPECT_TRUE(gone->subscribe_timeandsale({"A"}, {}));
  auto gone_lines = lines(cap2.finish());
  ASSERT_EQ(gone_lines.size(), 6u);
  EXPECT_THAT(gone_lines[5], StartsWith("[tas] timeandsale subscribe failed: "));
}

// ---- order history and short locates ----

TEST_F(RestTest, OrderHistoryPostsTheRangeAndReportsAFailedRequest) {
  fake.route("POST", "/api/orders/historyToOrders", FakeHttpResponse::json(200, "ignored"));
  auto h = make_handle();
  StderrCapture cap;
  // from and to go into the query as given, even a negative from, and the body stays empty.
  EXPECT_TRUE(h->request_order_history(-5, 1700000000000));
  auto out = lines(cap.finish());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/api/orders/historyToOrders?from=-5&to=1700000000000");
  EXPECT_EQ(reqs[0].body, "");
  // The answer body is not logged: success gives only "request accepted".
  EXPECT_THAT(out, ElementsAre("[orders] POST " + base +
                                   "/api/orders/historyToOrders?from=-5&to=1700000000000",
                               "[orders] historyToOrders request accepted"));

  // No order comes on the stream after a request that failed, so the caller is told.
  fake.route("POST", "/api/orders/historyToOrders", FakeHttpResponse::text(503, "later"));
  auto refused = h->request_order_history(0, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "HTTP error: HTTP 503 from " + base + "/api/orders/historyToOrders?from=0&to=1: later");

  // With no platform, the failure is an Http error, logged as the POST followed by a failed line.
  base = quillterm::testing::unreachable_base_url();
  auto gone = make_handle();
  StderrCapture cap2;
  auto unanswered = gone->request_order_history(0, 1);
  auto gone_lines = lines(cap2.finish());
  ASSERT_FALSE(unanswered);
  EXPECT_TRUE(unanswered.error().is<Error::Http>());
  ASSERT_EQ(gone_lines.size(), 2u);
  EXPECT_THAT(gone_lines[1], StartsWith("[orders] historyToOrders failed: "));
}

TEST_F(RestTest, ShortLocateRequestsAndTheirErrors) {
  fake.route("POST", "/api/shortlocate/issue", FakeHttpResponse::json(200, R"({"id":"L1"})"));
  fake.route("POST", "/api/shortlocate/accept", FakeHttpResponse::json(200, "a"));
  fake.route("POST", "/api/shortlocate/decline", FakeHttpResponse::json(200, "d"));
  auto h = make_handle();
  StderrCapture cap;
  EXPECT_TRUE(h->request_short_locate("AAPL", 300));
  EXPECT_TRUE(h->accept_short_locate("L1"));
  EXPECT_TRUE(h->decline_short_locate("L&2"));
  auto out = lines(cap.finish());
  auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // Query values go in unescaped. accept names the locate shortLocateOrderId and decline names it
  // locateId, both with the account.
  EXPECT_EQ(reqs[0].target, "/api/shortlocate/issue?accountId=ACC1&symbol=AAPL&quantity=300");
  EXPECT_EQ(reqs[1].target, "/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=L1");
  EXPECT_EQ(reqs[2].target, "/api/shortlocate/decline?accountId=ACC1&locateId=L&2");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.body, "");
  }
  // Only issue logs its answer; accept and decline log their POST with a tag in parentheses.
  EXPECT_THAT(out, ElementsAre("[sls] POST " + base + reqs[0].target,
                               R"([sls] issue response: {"id":"L1"})",
                               "[sls] POST " + base + reqs[1].target + " (accept)",
                               "[sls] POST " + base + reqs[2].target + " (decline)"));

  auto none = make_handle(std::nullopt);
  fake.clear_requests();
  // Without an account, accountId is sent empty, and a negative quantity passes through unchanged.
  ASSERT_TRUE(none->request_short_locate("X", -1));
  EXPECT_EQ(fake.requests()[0].target, "/api/shortlocate/issue?accountId=&symbol=X&quantity=-1");

  fake.route("POST", "/api/shortlocate/issue", FakeHttpResponse::text(500, "x"));
  fake.route("POST", "/api/shortlocate/accept", FakeHttpResponse::text(409, "x"));
  fake.route("POST", "/api/shortlocate/decline", FakeHttpResponse::text(410, "x"));
  StderrCapture cap2;
  auto issue = h->request_short_locate("AAPL", 1);
  auto accept = h->accept_short_locate("L1");
  auto decline = h->decline_short_locate("L1");
  auto fail_lines = lines(cap2.finish());
  ASSERT_FALSE(issue);
  ASSERT_FALSE(accept);
  ASSERT_FALSE(decline);
  // Locate failures name the operation, the full URL and the status, but not the body.
  EXPECT_EQ(issue.error().to_string(),
            "HTTP error: Short locate issue failed: " + base +
                "/api/shortlocate/issue?accountId=ACC1&symbol=AAPL&quantity=1: status code 500");
  EXPECT_EQ(accept.error().to_string(),
            "HTTP error: Short locate accept failed: " + base +
                "/api/shortlocate/accept?accountId=ACC1&shortLocateOrderId=L1: status code 409");
  EXPECT_EQ(decline.error().to_string(),
            "HTTP error: Short locate decline failed: " + base +
                "/api/shortlocate/decline?accountId=ACC1&locateId=L1: status code 410");
  // Each failing call writes its POST line and then a failed line, two per call.
  ASSERT_EQ(fail_lines.size(), 6u);
  EXPECT_THAT(fail_lines[1], StartsWith("[sls] issue failed: "));
  EXPECT_THAT(fail_lines[3], StartsWith("[sls] accept failed: "));
  EXPECT_THAT(fail_lines[5], StartsWith("[sls] decline failed: "));
}

TEST_F(RestTest, LocalOperationsAndDefaults) {
  auto h = make_handle();
  EXPECT_EQ(h->broker_name(), "dxtrade");
  // Both calls succeed, each with an empty optional, and send no request.
  auto positions = h->get_positions();
  auto orders = h->get_orders();
  ASSERT_TRUE(positions);
  ASSERT_TRUE(orders);
  // The lists come from the stream only: no fetch is offered.
  EXPECT_FALSE(positions->has_value());
  EXPECT_FALSE(orders->has_value());
  // disconnect on a handle that sent nothing also sends nothing.
  h->disconnect();
  EXPECT_THAT(fake.requests(), IsEmpty());
}

}  // namespace
}  // namespace quillterm::dxtrade
