// The whole DXtrade connect against the fake platform, with shortened waits:
// credentials from the key store, login, handshake, account switch and drain,
// the re-opened stream and its short-locate merge, the live-account guard,
// the default stock route through the stream or REST, the handle it builds,
// the lines on standard error and every failure in turn.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/tests/dxtrade/dx_connect_support.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/streamer.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::dxtrade {
namespace {

using namespace stream_support;
using namespace connect_support;
using quillterm::testing::FakeHttpRequest;
using quillterm::testing::StderrCapture;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Every line is checked here, the debug ones included; the switch is read
// once per process, so it is set before any test runs.
const bool kDebugOn = [] { return ::setenv("QUILLTERM_DEBUG", "1", 1) == 0; }();

// Every wait of the connect cut to a fraction of a second, so that a whole connect against the
// fake ends quickly; a test that needs one wait longer copies these Timings and changes that one
// field, as the first test does with the drain.
ws::Timings quick() {
  ws::Timings t;
  t.snapshot_read_timeout = 100ms;
  t.phase1 = 1500ms;
  t.phase2 = 200ms;
  t.switch_pause = 100ms;
  t.drain_read_timeout = 50ms;
  t.drain = 400ms;
  t.settings_pause = 50ms;
  return t;
}

// The user-settings key under which the connect looks for account A1's stock route; the same
// string is the key inside the expected SAVE_USER_SETTINGS frames, and a key naming another
// account does not count for A1.
const std::string kSettingsKeyA1 = "DEFAULT_ORDER_ROUTE_A1 STOCK";

// Each test gets its own fake platform, with the page, login, switch and settings routed, and the
// credentials alice and s3cret stored under this process's key-store service, which the fixture
// removes again when it goes.
class ConnectTest : public ::testing::Test {
 protected:
  KeyringCredentials creds;
  FakeDxTradeHttp fake;

  void SetUp() override {
    // A failed setenv stops the test here rather than letting the debug lines silently drop out of
    // the checks below.
    ASSERT_TRUE(kDebugOn);
    serve_login_and_switch(fake);
  }

  // Connects to this fixture's fake with the given account and live flag; standard error is
  // captured for the whole connect and handed back only when err is given, so tests that check no
  // lines still keep it quiet.
  Result<BrokerSession> run(std::optional<std::string> account, bool allow_live,
                            std::string* err = nullptr, ws::Timings timings = quick()) {
    StderrCapture cap;
    auto r = detail::connect(make_config(fake.base_url(), std::move(account), allow_live),
                             {.keyring_service = creds.service(), .timings = timings});
    std::string text = cap.finish();
    if (err) *err = text;
    return r;
  }

  static const DxTradeHandle& handle_of(const BrokerSession& s) {
    // The session holds its handle by its base type; the reference cast throws std::bad_cast if
    // the connect built another kind of handle, which fails the test.
    return dynamic_cast<const DxTradeHandle&>(*s.handle);
  }
};

TEST_F(ConnectTest, ConfiguredAccountAlreadyCurrent) {
  // The drain's frame comes well after phase 2 (200 ms) and well inside the
  // drain (1.5 s after a 100 ms pause).
  fake.ws().script(
      {.steps = {
           FakeWsStep::text(kTidA + "|" +
                            accounts_frame("A1", "true", {account_json("A1", "true")})),
           FakeWsStep::text(orders_frame("A1", "O1") + routes_frame("A1", "ROUTE_A")),
           FakeWsStep::wait(700ms),
           FakeWsStep::text(kTidB + "|" + orders_frame("A1", "O2")),
       }});
  std::string err;
  ws::Timings t = quick();
  t.drain = 1500ms;
  // allow_live is false, yet the connect passes: the accounts frame marks A1 with paper flag
  // "true".
  auto s = run("A1", false, &err, t);
  ASSERT_TRUE(s) << s.error();

  // Credentials from the key store went into the login.
  auto logins = fake.requests_to("/api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  // The body's keys come in alphabetical order, password before username, so this check depends on
  // that exact serialization.
  EXPECT_EQ(logins[0].body, R"({"password":"s3cret","username":"alice"})");

  // The stream opened with the jar of the login page and login.
  ASSERT_EQ(fake.ws().count(), 1u) << "the account was current: no second stream";
  // The Cookie header lists the jar by name, AUTH before SID, although the page's SID cookie came
  // first.
  EXPECT_EQ(fake.ws().connection(0).upgrade.header("Cookie"), "AUTH=login; SID=page");

  // The switch went out although A1 was current.
  auto switches = fake.requests_to("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 1u);
  EXPECT_EQ(switches[0].query, "accountId=A1");
  // The token is the content of the csrf meta tag on kPage's login page.
  EXPECT_EQ(switches[0].header("X-CSRF-Token"), "tok-1");

  // The route went to the platform over the stream.
  ASSERT_TRUE(fake.ws().wait_until(
      [](const auto& c) { return !c.empty() && !c[0].received.empty(); }, 2000ms));
  auto frames = fake.ws().connection(0).received;
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].text);
  // No user setting for a stock route came on the stream, so the connect wrote the routes frame's
  // ROUTE_A under A1's key, as one text frame on the open stream.
  EXPECT_EQ(
      frames[0].data,
      R"({"body":{"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"ROUTE_A"}},"type":"SAVE_USER_SETTINGS"})");
  // The stream took the settings, so no REST call was made.
  EXPECT_THAT(fake.requests_to("/api/users/settings"), IsEmpty());

  // The state: snapshot plus drain; the drain's tracking id is not taken.
  const AppState& st = s->state;
  EXPECT_EQ(st.status, "Connected");
  EXPECT_TRUE(st.connected);
  EXPECT_EQ(st.current_account_id(), "A1");
  ASSERT_EQ(st.orders.size(), 1u);
  // One order, O2: the drain's orders frame took the place of the snapshot's O1 rather than adding
  // to it.
  EXPECT_EQ(st.orders[0].orderId, "O2");

  const DxTradeHandle& h = handle_of(*s);
  EXPECT_EQ(h.base_url(), fake.base_url());
  EXPECT_EQ(h.csrf_token(), "tok-1");
  EXPECT_EQ(h.tracking_id(), kTidA);
  EXPECT_EQ(h.default_stock_route(), "ROUTE_A");
  EXPECT_EQ(h.current_account(), "A1");
  EXPECT_FALSE(h.allow_live());
  EXPECT_EQ(h.broker_name(), "dxtrade");
  // The switch's ACC cookie joins the two from the login; the jar keys cookies by name.
  EXPECT_EQ(h.cookie_jar().cookies(),
            (std::map<std::string, std::string>{
                {"ACC", "switched"}, {"AUTH", "login"}, {"SID", "page"}}));

  // Only the connect lines and the stream's write line are kept, in order; with needs_new_ws=false
  // there is no saved or merged short-locate step between the pre-drain and final lines.
  EXPECT_THAT(
      tagged(err, {"[connect]", "[ws] Writing"}),
      ElementsAre("[connect] Account switch: target=A1, current=Some(\"A1\"), "
                  "needs_new_ws=false",
                  "[connect] Pre-drain short locate: 0 destinations, 0 requests",
                  "[connect] Post-drain short locate: 0 destinations, 0 requests",
                  "[connect] Final short locate: 0 destinations, 0 requests",
                  "[connect] default_stock_route=Some(\"ROUTE_A\") user_has_stock_route=false",
                  "[connect] USER_SETTINGS missing STOCK route — setting "
                  "DEFAULT_ORDER_ROUTE_A1 STOCK=ROUTE_A",
                  "[ws] Writing user settings: " + frames[0].data,
                  "[connect] Sent SAVE_USER_SETTINGS via WS for STOCK route"));

  // The streamer carries on with the same socket.
  auto started = std::move(*s->streamer).start();
  ASSERT_TRUE(started) << started.error();
  started->thread.detach();
  // The quote is pushed on connection 0, the socket the connect used, and arrives as a PriceUpdate
  // whose bid is 10.5.
  fake.ws().push(0, FakeWsStep::text(quote_frame("AAPL", 10.5)));
  auto ev = started->events.recv_timeout(5000ms);
  ASSERT_EQ(ev.status, RecvStatus::Value);
  ASSERT_TRUE(ev.value->is<BrokerEvent::PriceUpdate>());
  EXPECT_EQ(ev.value->get_if<BrokerEvent::PriceUpdate>()->quote.bid, 10.5);

  // The handle tells why the stream ended once it has, and after a disconnect nothing.
  EXPECT_EQ(h.connection_lost_reason(), std::nullopt);
  // A close of 1001 from the platform ends the event channel, and the reason then carries its code
  // and text; disconnect clears it.
  fake.ws().push(0, FakeWsStep::close(1001, "going away"));
  EXPECT_EQ(started->events.recv_timeout(5000ms).status, RecvStatus::Closed);
  EXPECT_EQ(h.connection_lost_reason(), "stream closed by the platform, code 1001: going away");
  h.disconnect();
  EXPECT_EQ(h.connection_lost_reason(), std::nullopt);
}

TEST_F(ConnectTest, AnotherConfiguredAccountReopensTheStreamAndKeepsShortLocates) {
  struct Case {
    std::string name;
    std::vector<std::string> new_destinations;
    std::vector<std::string> expected;
    // Whether the saved destinations from the first stream are merged in; they are only when the
    // new stream names none of its own.
    bool merged;
  } cases[] = {
      {"new stream without destinations", {}, {"D1", "D2", "D3"}, true},
      {"new stream with its own destination", {"N1"}, {"N1"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeHttp platform;
    serve_login_and_switch(platform);
    platform.ws().script(
        {.steps =
             texts({kTidA + "|" +
                        accounts_frame("A1", "true",
                                       {account_json("A1", "true"), account_json("B2", "true")}),
                    destinations_frame({"D1", "D2", "D3"}), locate_frame("L1")})});
    // The second script is for the stream opened after the switch, with B2 current and a new
    // tracking id.
    std::vector<std::string> second = {
        kTidC + "|" +
            accounts_frame("B2", "true", {account_json("A1", "true"), account_json("B2", "true")}),
        orders_frame("B2", "OB")};
    if (!c.new_destinations.empty()) second.push_back(destinations_frame(c.new_destinations));
    platform.ws().script({.steps = texts(second)});

    StderrCapture cap;
    auto s = detail::connect(make_config(platform.base_url(), "B2", false),
                             {.keyring_service = creds.service(), .timings = quick()});
    std::string err = cap.finish();
    ASSERT_TRUE(s) << s.error();

    ASSERT_EQ(platform.ws().count(), 2u);
    // Waits up to 2 s for the first stream to end; the connect closed it itself and sent no close
    // code.
    ASSERT_TRUE(connection_ended(platform.ws(), 0, 2000ms));
    auto old_stream = platform.ws().connection(0);
    EXPECT_TRUE(old_stream.client_closed);
    EXPECT_EQ(old_stream.close_code, std::nullopt) << "closed without a code";
    EXPECT_EQ(platform.ws().connection(1).upgrade.header("Cookie"),
              "ACC=switched; AUTH=login; SID=page")
        << "the new stream opens with the switch's cookies";

    const AppState& st = s->state;
    EXPECT_EQ(st.current_account_id(), "B2");
    ASSERT_EQ(st.orders.size(), 1u);
    EXPECT_EQ(st.orders[0].orderId, "OB");
    // Case one: the new stream names no destinations, so the saved D1, D2, D3 fill the list; case
    // two: its own N1 stands and the saved three are dropped.
    EXPECT_EQ(st.short_locate_destinations, c.expected);
    ASSERT_EQ(st.short_locates.size(), 1u);
    // The saved locate request L1 is merged in both cases.
    EXPECT_EQ(st.short_locates[0].id, "L1");
    EXPECT_EQ(handle_of(*s).tracking_id(), kTidC) << "the last handshake's";
    EXPECT_EQ(handle_of(*s).current_account(), "B2");

    std::vector<std::string> expected = {
        "[connect] Account switch: target=B2, current=Some(\"A1\"), needs_new_ws=true",
        "[connect] Pre-drain short locate: 3 destinations, 1 requests",
        "[connect] Post-drain short locate: 3 destinations, 1 requests",
        "[connect] Saved 3 destinations and 1 locates before new WS",
        fmt::format("[connect] New WS handshake: {} destinations, 0 requests",
                    c.new_destinations.size()),
    };
    if (c.merged)
      expected.push_back("[connect] Merging 3 saved short locate destinations from pre-switch WS");
    expected.push_back("[connect] Merging 1 saved short locate requests from pre-switch WS");
    expected.push_back(fmt::format("[connect] Final short locate: {} destinations, 1 requests",
                                   c.expected.size()));
    auto got = tagged(err, {"[connect]"});
    // Later connect lines (the route lines) follow these, so the captured list is cut to the
    // expected length before the comparison.
    ASSERT_GE(got.size(), expected.size());
    got.resize(expected.size());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(ConnectTest, NoAccountAtAllIsRefusedUnlessLiveIsAllowed) {
  // One script for each run below: an accounts frame naming no account and no paper flag, then a
  // close.
  for (int i = 0; i < 2; ++i)
    fake.ws().script(
        {.steps = {FakeWsStep::text(accounts_frame("", "", {})), FakeWsStep::close()}});
  std::string err;
  auto refused = run(std::nullopt, false, &err);
  ASSERT_FALSE(refused);
  ASSERT_TRUE(refused.error().is<Error::LiveAccountGuard>());
  // With no account the guard names it "unknown", and the missing flag shows as None.
  EXPECT_EQ(refused.error().to_string(),
            "live account guard: account unknown is not a paper account (paperMoney=None). Set "
            "allow_live = true to trade on live accounts.");

  auto allowed = run(std::nullopt, true, &err);
  ASSERT_TRUE(allowed) << allowed.error();
  EXPECT_THAT(fake.requests_to("/api/accounts/switch"), IsEmpty());
  EXPECT_THAT(fake.requests_to("/api/users/settings"), IsEmpty());
  // Connection 1 is the second run's stream; with no account there is no route key and no settings
  // frame.
  EXPECT_TRUE(fake.ws().connection(1).received.empty()) << "no settings frame";
  EXPECT_EQ(allowed->state.current_account_id(), std::nullopt);
  EXPECT_EQ(handle_of(*allowed).current_account(), std::nullopt);
  EXPECT_EQ(handle_of(*allowed).default_stock_route(), std::nullopt);
  EXPECT_TRUE(handle_of(*allowed).allow_live());
  EXPECT_THAT(tagged(err, {"[connect]"}),
              ElementsAre("[connect] default_stock_route=None user_has_stock_route=false"));
}

TEST_F(ConnectTest, LiveAccountGuardNamesTheAccountAndItsFlag) {
  struct Case {
    std::string paper;
    std::optional<bool> flag;
    std::string shown;
  } cases[] = {{"", std::nullopt, "None"}, {"false", false, "Some(false)"}};
  for (const auto& c : cases) {
    fake.ws().script(
        {.steps = {FakeWsStep::text(accounts_frame("A7", c.paper, {})), FakeWsStep::close()}});
    auto r = run(std::nullopt, false);
    ASSERT_FALSE(r);
    auto* guard = std::get_if<Error::LiveAccountGuard>(&r.error().value);
    ASSERT_NE(guard, nullptr);
    EXPECT_EQ(guard->account_id, "A7");
    EXPECT_EQ(guard->paper_money, c.flag);
    EXPECT_THAT(r.error().to_string(), HasSubstr("(paperMoney=" + c.shown + ")"));
  }
  // The same accounts pass when live trading is allowed.
  fake.ws().script(
      {.steps = {FakeWsStep::text(accounts_frame("A1", "false", {})), FakeWsStep::close()}});
  EXPECT_TRUE(run(std::nullopt, true));
}

TEST_F(ConnectTest, DefaultStockRouteFromRoutesAndUserSettings) {
  struct Case {
    std::string name;
    std::vector<std::string> frames;
    std::optional<std::string> frame_sent;  // the settings frame's value, if one is sent
    std::optional<std::string> route;       // the handle's
  } cases[] = {
      {"user route set, default route known",
       {routes_frame("A1", "ROUTE_A"), settings_frame(kSettingsKeyA1, "MINE")},
       std::nullopt,
       "ROUTE_A"},
      {"user route set, no default routes",
       {settings_frame(kSettingsKeyA1, "MINE")},
       std::nullopt,
       std::nullopt},
      {"nothing known", {}, "SMART", "SMART"},
      {"a user setting of another account does not count",
       {settings_frame("DEFAULT_ORDER_ROUTE_B2 STOCK", "X")},
       "SMART",
       "SMART"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeHttp platform;
    serve_login_and_switch(platform);
    auto frames = c.frames;
    // The accounts frame goes first, so each case makes A1 the current paper account.
    frames.insert(frames.begin(), accounts_frame("A1", "true", {}));
    platform.ws().script({.steps = texts(frames)});
    StderrCapture cap;
    auto s = detail::connect(make_config(platform.base_url(), std::nullopt, false),
                             {.keyring_service = creds.service(), .timings = quick()});
    cap.finish();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(handle_of(*s).default_stock_route(), c.route);
    if (c.frame_sent) {
      ASSERT_TRUE(platform.ws().wait_until(
          [](const auto& cs) { return !cs.empty() && !cs[0].received.empty(); }, 2000ms));
      EXPECT_EQ(
          platform.ws().connection(0).received[0].data,
          fmt::format(R"({{"body":{{"settings":{{"{}":"{}"}}}},"type":"SAVE_USER_SETTINGS"}})",
                      kSettingsKeyA1, *c.frame_sent));
    } else {
      EXPECT_TRUE(platform.ws().connection(0).received.empty());
    }
  }
}

TEST_F(ConnectTest, SettingsGoThroughRestWhenTheStreamIsClosed) {
  const std::string body = R"({"settings":{"DEFAULT_ORDER_ROUTE_A1 STOCK":"SMART"}})";
  struct Case {
    std::string name;
    FakeHttpResponse answer;
    std::string line;
  } cases[] = {
      {"REST takes them",
       FakeHttpResponse::json(200, R"({"saved":true})").header("Set-Cookie", "REST=1"),
       R"([connect] userSettings REST response: {"saved":true})"},
      {"REST refuses too", FakeHttpResponse::text(500, "boom"),
       "[connect] WARNING: Could not set default stock route via REST: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeHttp platform;
    serve_login_and_switch(platform);
    platform.route("PUT", "/api/users/settings", c.answer);
    // The stream closes right after the accounts, so the settings write over it fails and the
    // connect falls back to a PUT over REST; in both cases the handle keeps SMART.
    platform.ws().script({.steps = {FakeWsStep::text(accounts_frame("A1", "true", {})),
                                    FakeWsStep::close(1000, "session moved")}});
    StderrCapture cap;
    auto s = detail::connect(make_config(platform.base_url(), "A1", false),
                             {.keyring_service = creds.service(), .timings = quick()});
    std::string err = cap.finish();
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(handle_of(*s).default_stock_route(), "SMART");
    EXPECT_FALSE(handle_of(*s).cookie_jar().cookies().contains("REST"))
        << "the fallback's cookies are not kept";

    auto puts = platform.requests_to("/api/users/settings");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body, body);
    quillterm::testing::FakeHeaders own;
    std::vector<std::string> cookies;
    // Cookie headers are set aside and the usual client headers ignored, leaving exactly the two
    // headers the connect sets, in this order.
    for (const auto& [k, v] : puts[0].headers) {
      if (k == "Cookie")
        cookies.push_back(v);
      else if (k != "Host" && k != "User-Agent" && k != "Content-Length" && k != "Accept" &&
               k != "Accept-Encoding")
        own.emplace_back(k, v);
    }
    EXPECT_THAT(own, ElementsAre(Pair("Content-Type", "application/json; charset=UTF-8"),
                                 Pair("X-CSRF-Token", "tok-1")));
    // Contains, because the request may carry more than one Cookie header.
    EXPECT_THAT(cookies, Contains("ACC=switched; AUTH=login; SID=page"));

    auto lines =
        tagged(err, {"[connect] WS settings", "[connect] userSettings", "[connect] WARNING"});
    ASSERT_EQ(lines.size(), 2u) << err;
    EXPECT_EQ(lines[0],
              "[connect] WS settings write failed: WebSocket error: Trying to work with closed "
              "connection — trying REST fallback");
    // StartsWith, because the warning line goes on with the error that REST met.
    EXPECT_THAT(lines[1], ::testing::StartsWith(c.line));

    // The stream ends at once, with the close the platform sent as its reason rather than
    // what the write that came after it met.
    auto started = std::move(*s->streamer).start();
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(started->events.recv_timeout(5000ms).status, RecvStatus::Closed);
    started->thread.join();
    // The reason is the platform's own close frame, not the later failed write.
    EXPECT_EQ(handle_of(*s).connection_lost_reason(),
              "stream closed by the platform, code 1000: session moved");
  }
}

// Each case fails at a later step of the connect; exact marks the upgrade errors, whose whole text
// is known.
TEST_F(ConnectTest, FailuresInTheOrderTheyCanHappen) {
  const std::string accounts = accounts_frame("A1", "true", {account_json("A1", "true")});
  struct Case {
    std::string name;
    std::function<void(FakeDxTradeHttp&)> setup;
    std::optional<std::string> account;
    std::string text;  // prefix of the display text
    bool exact = false;
  } cases[] = {
      {"login refused",
       [](FakeDxTradeHttp& f) {
         f.route("POST", "/api/auth/login", FakeHttpResponse::json(401, R"({"error":"bad"})"));
       },
       std::nullopt, "HTTP error: HTTP 401 from "},
      {"login unsuccessful",
       [](FakeDxTradeHttp& f) {
         f.route("POST", "/api/auth/login",
                 FakeHttpResponse::json(200, R"({"loginInfoTO":{"successful":false}})"));
       },
       std::nullopt, "login failed: Login failed: "},
      {"upgrade refused",
       [](FakeDxTradeHttp& f) {
         f.ws().script(
             {.raw_reply = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n"});
       },
       std::nullopt, "WebSocket error: HTTP error: 503", true},
      {"account switch without response",
       [&](FakeDxTradeHttp& f) {
         f.ws().script({.steps = {FakeWsStep::text(accounts), FakeWsStep::close()}});
         // no_answer leaves the switch request unanswered, so the connect fails with an HTTP error
         // once the snapshot has named A1.
         FakeHttpResponse silent;
         silent.no_answer = true;
         f.route("POST", "/api/accounts/switch", silent);
       },
       std::nullopt, "HTTP error: "},
      {"second upgrade refused",
       [&](FakeDxTradeHttp& f) {
         f.ws().script({.steps = {FakeWsStep::text(accounts), FakeWsStep::close()}});
         // B2 is configured while A1 is current, so a second stream is needed, and this reply
         // refuses its upgrade.
         f.ws().script({.raw_reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"});
       },
       "B2", "WebSocket error: HTTP error: 403", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDxTradeHttp platform;
    serve_login_and_switch(platform);
    c.setup(platform);
    StderrCapture cap;
    auto r = detail::connect(make_config(platform.base_url(), c.account, false),
                             {.keyring_service = creds.service(), .timings = quick()});
    cap.finish();
    ASSERT_FALSE(r);
    if (c.exact)
      EXPECT_EQ(r.error().to_string(), c.text);
    else
      EXPECT_THAT(r.error().to_string(), ::testing::StartsWith(c.text));
  }
}

// Without a scheme of its own the login would go out as plain http: the connect refuses such a
// base_url before a byte reaches the platform, whatever built the configuration.
TEST_F(ConnectTest, ABaseUrlWithoutHttpsOrHttpIsRefusedBeforeAnythingIsSent) {
  const std::string host = fmt::format("127.0.0.1:{}", fake.port());
  for (const std::string& base : {host, "ftp://" + host, "ws://" + host}) {
    SCOPED_TRACE(base);
    auto r = detail::connect(make_config(base, "A1", true),
                             {.keyring_service = creds.service(), .timings = quick()});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is<Error::Config>());
    EXPECT_EQ(r.error().to_string(),
              fmt::format("config error: base_url must begin with https:// or http:// — got "
                          "\"{}/\"",
                          base));
  }
  // Neither a request nor even a TCP connection reached the fake.
  EXPECT_THAT(fake.requests(), IsEmpty());
  EXPECT_EQ(fake.connections(), 0u);
}

// A scheme's letter case carries no meaning: "HTTP://" is http, and what the platform sees
// (Origin, Referer, the stream's URL) carries it in lower case, as a browser sends it.
TEST_F(ConnectTest, AnUpperCaseSchemeConnectsAndGoesOutInLowerCase) {
  fake.ws().script(
      {.steps = {FakeWsStep::text(kTidA + "|" +
                                  accounts_frame("A1", "true", {account_json("A1", "true")}))}});
  const std::string lower = fake.base_url();
  ASSERT_TRUE(lower.starts_with("http://"));
  StderrCapture cap;
  auto s = detail::connect(make_config("HTTP://" + lower.substr(7), std::nullopt, false),
                           {.keyring_service = creds.service(), .timings = quick()});
  cap.finish();
  ASSERT_TRUE(s) << s.error();
  auto logins = fake.requests_to("/api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].header("Origin"), lower);
  // Referer carries the trailing slash; Origin does not.
  EXPECT_EQ(logins[0].header("Referer"), lower + "/");
  ASSERT_EQ(fake.ws().count(), 1u);
  EXPECT_EQ(fake.ws().connection(0).upgrade.header("Origin"), lower);
  // The handle keeps the lower-case form, with make_config's slash dropped.
  EXPECT_EQ(handle_of(*s).base_url(), lower);
}

TEST(ConnectCredentials, MissingCredentialsFailBeforeAnythingIsSent) {
  // Nothing is stored under this service; the username is loaded first, so its failure is the one
  // reported.
  KeyringCredentials none(false);
  FakeDxTradeHttp fake;
  serve_login_and_switch(fake);
  auto r = detail::connect(make_config(fake.base_url(), "A1", false),
                           {.keyring_service = none.service(), .timings = quick()});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<Error::Config>());
  EXPECT_THAT(r.error().to_string(),
              ::testing::StartsWith("config error: Failed to load username from keyring: "));
  EXPECT_THAT(fake.requests(), IsEmpty());
}

}  // namespace
}  // namespace quillterm::dxtrade
