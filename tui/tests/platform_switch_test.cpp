// A switch of account that the DXtrade platform makes itself (the same user switching in a web
// window) reaches this terminal only on the stream. The orders, closes and cancels that follow
// go out under the account the screen then shows, or are refused while the handle cannot trade
// there; the trader's own switch keeps its own word. Driven through the event loop's turns and
// the keys, with the real DXtrade handle and stream against the fake platform on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "connect.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/streamer.hpp"
#include "dxtrade/ws.hpp"
#include "event_loop.hpp"
#include "keys.hpp"
#include "popups.hpp"
#include "support/app_end.hpp"
#include "support/turn_until.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using term::Key;
using term::KeyCode;
using term::KeyEvent;
using testing::FakeHttpRequest;
using testing::FakeHttpResponse;
using testing::FakeWsStep;
using ::testing::StartsWith;

KeyEvent ch(char32_t c) {
  return {KeyCode::Char(c), term::Modifiers::None};
}
KeyEvent key(Key k) {
  return {KeyCode(k), term::Modifiers::None};
}

// One stream message as the platform frames it: "len|text".
FakeWsStep message(std::string_view type, const json& body, std::string_view account) {
  const std::string text = json{{"type", type}, {"accountId", account}, {"body", body}}.dump();
  return FakeWsStep::text(fmt::format("{}|{}", text.size(), text));
}

json account_json(const std::string& id, bool paper) {
  return {{"id", id}, {"accountCode", id}, {"paperMoney", paper}};
}
const std::vector<std::pair<std::string, bool>> kAccounts = {
    {"1001", true}, {"1002", true}, {"LIVE1", false}};

// What the platform sends of an account: its SPY position and one working order.
std::vector<FakeWsStep> account_lists(const std::string& id) {
  return {
      message("POSITIONS",
              json::array(
                  {{{"uid", "P-" + id}, {"accountId", id}, {"symbol", "SPY"}, {"quantity", 100}}}),
              id),
      message("ORDERS",
              json::array({{{"orderId", "O-" + id},
                            {"orderChainId", "O-" + id},
                            {"instrument", "SPY"},
                            {"status", "WORKING"},
                            {"transactionTime", "2026-01-01T10:00:00Z"}}}),
              id)};
}

json accounts_body(const std::optional<std::string>& current) {
  json body = {{"availableAccounts", json::array()}};
  for (const auto& [a, paper] : kAccounts) {
    body["availableAccounts"].push_back(account_json(a, paper));
    if (a == current) body["currentAccount"] = account_json(a, paper);
  }
  return body;
}

// The stream of a switch to `id`, as the platform sends it whoever asked for it; without
// `announced`, only the accounts list names the new current account.
std::vector<FakeWsStep> switch_messages(const std::string& id, bool announced = true) {
  std::vector<FakeWsStep> steps;
  if (announced) steps.push_back(message("ACCOUNT_SWITCHED", {{"accountId", id}}, id));
  steps.push_back(message("ACCOUNTS", accounts_body(id), id));
  for (auto& s : account_lists(id)) steps.push_back(std::move(s));
  return steps;
}

struct PlatformSwitch : ::testing::Test {
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env{"HOME", home.path().c_str()};
  quillterm::testing::StderrCapture diagnostics;  // the handle's "[order]" lines
  testing::FakeDxTradeHttp platform;
  App app;
  quillterm::testing::AppEnd end_app{app};

  void SetUp() override {
    for (const char* path : {"/api/prospectiveMetrics/orders/single", "/api/positions/close",
                             "/api/accounts/switch", "/api/orders/historyToOrders"})
      platform.route("POST", path, FakeHttpResponse::json(200, "{}"));
    platform.route("POST", "/api/orders/single",
                   FakeHttpResponse::json(200, R"({"orderId":"N-1"})"));
    platform.route("DELETE", "/api/orders/cancel", FakeHttpResponse::json(200, "{}"));
    for (const char* path : {"/api/instruments/subscribeInstrumentSymbols", "/api/marketdata"})
      platform.route("PUT", path, FakeHttpResponse::json(200, "{}"));
    platform.ws().script({.steps = account_lists("1001")});
    app.config.broker.broker_type = BrokerType::dxtrade;
    app.config.broker.base_url = platform.base_url();
    app.config.hotkeys = {HotkeyBinding{"Shift+!", "limit_buy", 1.0, std::nullopt}};

    // The session as the connect leaves it on 1001: the handle's account and the state's.
    auto req = dxtrade::ws::build_upgrade_request(platform.base_url(), "SID=abc");
    ASSERT_TRUE(req);
    auto socket = dxtrade::ws::Socket::connect(*req);
    ASSERT_TRUE(socket);
    auto agent = dxtrade::HttpAgent::create({.timeout = 1500ms});
    ASSERT_TRUE(agent);
    auto stream_end = std::make_shared<dxtrade::StreamEnd>();
    auto handle = std::make_shared<dxtrade::DxTradeHandle>(dxtrade::DxTradeHandle::Fields{
        .base_url = platform.base_url(),
        .csrf_token = "tok",
        .tracking_id = "trk",
        .agent = std::move(*agent),
        .current_account = "1001",
        .allow_live = false,
        .stream_end = stream_end,
    });
    AppState state = AppState::make();
    std::vector<Account> accounts;
    for (const auto& [id, paper] : kAccounts) accounts.push_back({.id = id, .paperMoney = paper});
    state.apply({BrokerEvent::Accounts{accounts, accounts[0]}});
    auto [tx, rx] = make_channel<ConnectResult>();
    tx.send(
        BrokerSession{std::move(state), std::move(handle),
                      std::make_unique<dxtrade::DxTradeStreamer>(std::move(*socket), stream_end)});
    app.connecting = true;
    app.connect_rx = std::move(rx);
    ASSERT_TRUE(shows("1001")) << app.status;
  }

  // Turns the loop until the state's account is `id` and its lists are in.
  bool shows(const std::string& id) {
    auto done = [&] {
      return app.conn.state.current_account_id() == id && app.conn.state.positions.size() == 1 &&
             app.conn.state.positions[0].uid == "P-" + id && app.conn.session_orders.size() == 1;
    };
    return quillterm::testing::turn_until(app, done);
  }
  bool turn_until_status(const std::string& text) {
    return quillterm::testing::turn_until(app, [&] { return app.status == text; });
  }
  void platform_switches_to(const std::string& id, bool announced = true) {
    for (auto& step : switch_messages(id, announced)) platform.ws().push(0, std::move(step));
  }

  // The order keys, each as the trader presses it.
  void hotkey_buy() {
    app.conn.state.quotes["SPY"] = PriceQuote{.bid = 410.49, .ask = 410.51, .symbol = "SPY"};
    app.conn.active_symbol = "SPY";
    normal_key(app, ch(U'!'));
  }
  void x_on_position() {
    app.orders_focus = false;
    normal_key(app, ch(U'x'));
  }
  void x_on_order() {
    app.orders_focus = true;
    normal_key(app, ch(U'x'));
    app.orders_focus = false;
  }
  void order_entry_enter() {
    app.conn.state.quotes["SPY"] = PriceQuote{.bid = 410.49, .ask = 410.51, .symbol = "SPY"};
    normal_key(app, ch(U'b'));
    ASSERT_EQ(app.mode, Mode::OrderEntry) << app.status;
    handle_popup_key(app, ch(U'1'));
    handle_popup_key(app, key(Key::Enter));
    handle_popup_key(app, key(Key::Esc));
  }

  // The account each request that reached the platform since the last look went out under:
  // "path account".
  std::vector<std::string> sent() {
    std::vector<std::string> out;
    for (const FakeHttpRequest& r : platform.requests()) {
      if (r.path == "/api/positions/close")
        out.push_back(r.path + " " + json::parse(r.body)["positionKey"].value("accountId", "-"));
      else if (r.path == "/api/orders/cancel")
        out.push_back(r.path + " " + r.query);
      else if (r.path.ends_with("/orders/single"))
        out.push_back(r.path + " " + json::parse(r.body).value("accountId", "-"));
    }
    platform.clear_requests();
    return out;
  }
};

TEST_F(PlatformSwitch, TheNextOrdersGoOutUnderTheAccountThePlatformSwitchedTo) {
  struct Case {
    const char* name;
    std::string to;
    bool announced;
  };
  for (const Case& c : {Case{"ACCOUNT_SWITCHED, then the lists", "1002", true},
                        Case{"an accounts list naming another current one", "1001", false}}) {
    SCOPED_TRACE(c.name);
    platform_switches_to(c.to, c.announced);
    ASSERT_TRUE(shows(c.to));
    EXPECT_EQ(app.status, fmt::format("Account switched to {} on the platform", c.to));
    sent();

    hotkey_buy();
    EXPECT_THAT(app.status, StartsWith("Buy SPY ×1 @ 410.51 → "));
    x_on_position();
    EXPECT_EQ(app.status, "Closing SPY");
    x_on_order();
    EXPECT_EQ(app.status, "Cancelling O-" + c.to);
    const std::string& a = c.to;
    EXPECT_EQ(sent(), (std::vector<std::string>{
                          "/api/prospectiveMetrics/orders/single " + a,
                          "/api/orders/single " + a,
                          "/api/positions/close " + a,
                          "/api/orders/cancel accountId=" + a + "&orderChainId=O-" + a,
                      }));
  }
}

// The handle may not trade on a live account, nor under none: each order key says why it
// sends nothing, until the platform switches to an account it can trade on.
TEST_F(PlatformSwitch, OrderKeysAreRefusedWhileTheHandleCannotFollow) {
  platform_switches_to("LIVE1");
  ASSERT_TRUE(shows("LIVE1"));
  EXPECT_THAT(app.status, StartsWith("Account switched to LIVE1 on the platform — orders "
                                     "refused: live account guard: account LIVE1"));
  sent();

  const std::string refused = app.conn.send_refusal().value_or("(none)");
  EXPECT_THAT(refused, StartsWith("Not sent — orders refused under account LIVE1: live account "
                                  "guard: account LIVE1 is not a paper account"));
  const std::vector<std::pair<const char*, std::function<void()>>> keys = {
      {"hotkey", [&] { hotkey_buy(); }},
      {"x on the position", [&] { x_on_position(); }},
      {"x on the order", [&] { x_on_order(); }},
  };
  for (const auto& [name, press] : keys) {
    SCOPED_TRACE(name);
    app.status.clear();
    press();
    EXPECT_EQ(app.status, refused);
    EXPECT_EQ(sent(), std::vector<std::string>{});
  }
  order_entry_enter();
  EXPECT_EQ(app.order_entry.message, refused);
  EXPECT_EQ(sent(), std::vector<std::string>{});

  // An accounts list that names no current account: the screen names none, nothing goes out.
  platform.ws().push(0, message("ACCOUNTS", accounts_body(std::nullopt), ""));
  ASSERT_TRUE(turn_until_status("The platform names no current account — orders refused"))
      << app.status;
  hotkey_buy();
  EXPECT_EQ(app.status, "Not sent — the platform names no current account");
  EXPECT_EQ(sent(), std::vector<std::string>{});

  platform_switches_to("1002");
  ASSERT_TRUE(shows("1002"));
  EXPECT_EQ(app.status, "Account switched to 1002 on the platform");
  hotkey_buy();
  x_on_position();
  EXPECT_EQ(sent(),
            (std::vector<std::string>{"/api/prospectiveMetrics/orders/single 1002",
                                      "/api/orders/single 1002", "/api/positions/close 1002"}));
}

// The trader's switch moves the handle at the key, the screen only once the platform confirms
// it: meanwhile nothing goes out, and the confirmation is not told as the platform's doing.
TEST_F(PlatformSwitch, TheTradersOwnSwitchHoldsOrdersUntilConfirmedAndKeepsItsStatus) {
  normal_key(app, ch(U'a'));
  handle_popup_key(app, key(Key::Down));
  handle_popup_key(app, key(Key::Enter));
  ASSERT_EQ(app.status, "Switching to 1002");
  ASSERT_EQ(platform.requests_to("/api/accounts/switch").size(), 1u);
  sent();

  hotkey_buy();
  EXPECT_EQ(app.status, "Not sent — the switch to 1002 is not confirmed yet");
  x_on_position();
  EXPECT_EQ(app.status, "Not sent — the switch to 1002 is not confirmed yet");
  EXPECT_EQ(sent(), std::vector<std::string>{}) << "1001 on screen, 1002 on the wire";

  // The status as the switch left it: the confirmation must not replace it.
  app.status = "Switching to 1002";
  platform_switches_to("1002");
  ASSERT_TRUE(shows("1002"));
  EXPECT_EQ(app.status, "Switching to 1002");
  hotkey_buy();
  x_on_order();
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        "/api/prospectiveMetrics/orders/single 1002",
                        "/api/orders/single 1002",
                        "/api/orders/cancel accountId=1002&orderChainId=O-1002",
                    }));
}

}  // namespace
}  // namespace quillterm
