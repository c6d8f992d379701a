// The event loop and the keys against the real back ends, served by the fake gateway and the
// fake platform on 127.0.0.1: an IBKR account switch, a refresh after TWS went, a lost
// connection and the reconnect, and a DXtrade refresh and lost stream (a new DXtrade connect
// is the DXtrade connect tests' business: it needs the key store).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "connect.hpp"
#include "dxtrade/handle.hpp"
#include "dxtrade/http.hpp"
#include "dxtrade/streamer.hpp"
#include "dxtrade/ws.hpp"
#include "event_loop.hpp"
#include "ibkr/handle.hpp"
#include "keys.hpp"
#include "popups.hpp"
#include "support/app_end.hpp"
#include "support/turn_until.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using term::Key;
using term::KeyCode;
using term::KeyEvent;

KeyEvent ch(char32_t c) {
  return {KeyCode::Char(c), term::Modifiers::None};
}
KeyEvent key(Key k) {
  return {KeyCode(k), term::Modifiers::None};
}

using quillterm::testing::turn_until;

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// Rows of the order log for one order id, as "account" texts.
std::vector<std::string> logged_accounts(const std::filesystem::path& db_path,
                                         const std::string& order_id) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT account_id FROM orders WHERE order_id = ?1", -1, &st,
                           nullptr) == SQLITE_OK) {
      sqlite3_bind_text(st, 1, order_id.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW)
        out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

// A gateway with two paper accounts, each holding one position and its own figures; a placed
// order is answered with its open order and status.
struct TwoAccountGateway {
  TwoAccountGateway() {
    gw.set_accounts("DU111,DU222");
    gw.on(61, [](fake::FakeTwsSession& s, const fake::TwsFields&) {
      wm::PositionSpec a;
      a.account = "DU111";
      a.symbol = "AAPL";
      wm::PositionSpec b;
      b.account = "DU222";
      b.symbol = "MSFT";
      b.conId = "272093";
      s.send(wm::position(a));
      s.send(wm::position(b));
      s.send(wm::position_end());
    });
    gw.on(16,
          [](fake::FakeTwsSession& s, const fake::TwsFields&) { s.send(wm::open_order_end()); });
    gw.on(62, [](fake::FakeTwsSession& s, const fake::TwsFields& f) {
      int id = std::stoi(f.at(2));
      s.send(wm::account_summary(id, "DU111", "NetLiquidation", "1000", "USD"));
      s.send(wm::account_summary(id, "DU222", "NetLiquidation", "2000", "USD"));
      s.send(wm::account_summary_end(id));
    });
    gw.on(3, [](fake::FakeTwsSession& s, const fake::TwsFields& f) {
      wm::OpenOrderSpec o;
      o.orderId = f.at(1);
      o.symbol = f.at(3);
      o.account = f.at(23);
      s.send(wm::open_order(o));
      wm::OrderStatusSpec st;
      st.orderId = f.at(1);
      s.send(wm::order_status(st));
    });
  }
  fake::FakeTwsGateway gw;
};

struct BrokerFlow : ::testing::Test {
  quillterm::testing::TempDir home;
  quillterm::testing::ScopedEnv env{"HOME", home.path().c_str()};
  // The back ends' diagnostic lines stay out of the test output.
  quillterm::testing::StderrCapture diagnostics;
  App app;
  quillterm::testing::AppEnd end_app{app};

  void use_ibkr(const std::string& address, int client_id) {
    app.config.broker.broker_type = BrokerType::ibkr;
    app.config.broker.gateway_address = address;
    app.config.broker.client_id = client_id;
  }
  bool connect() {
    normal_key(app, ch(U'c'));
    return turn_until(
               app, [&] { return app.conn.handle != nullptr || !app.connecting; }, 10s) &&
           app.conn.handle != nullptr;
  }
  std::string header_account() const {
    return app.conn.state.current_account ? app.conn.state.current_account->id : "";
  }
};

TEST_F(BrokerFlow, IbkrAccountSwitchShowsTheNewAccountAndItsOrdersOnce) {
  TwoAccountGateway g;
  use_ibkr(g.gw.address(), 301);
  ASSERT_TRUE(connect()) << app.status;
  EXPECT_EQ(header_account(), "DU111");
  ASSERT_EQ(app.conn.state.positions.size(), 1u);
  EXPECT_EQ(app.conn.state.positions[0].symbol, "AAPL");

  normal_key(app, ch(U'a'));
  ASSERT_EQ(app.mode, Mode::SwitchAccount);
  handle_popup_key(app, key(Key::Down));
  auto t0 = Clock::now();
  handle_popup_key(app, key(Key::Enter));
  EXPECT_EQ(app.status, "Switching to DU222");
  ASSERT_TRUE(turn_until(app, [&] {
    return header_account() == "DU222" && app.conn.state.positions.size() == 1 &&
           app.conn.state.positions[0].symbol == "MSFT" && app.conn.state.metrics &&
           app.conn.state.metrics->netLiquidation == 2000.0;
  }));
  EXPECT_LT(Clock::now() - t0, 1s) << "header, positions and figures of the new account";
  auto moved = g.gw.wait_for(92, 1, 2s);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->at(2), "DU222") << "the P&L subscription follows";

  // An order placed now goes out for the new account, reaches the table and the log once.
  auto placed = app.conn.handle->place_order("TSLA", "BUY", 1, "LIMIT", 10.0, {}, "DAY", {}, {});
  ASSERT_TRUE(placed) << placed.error().to_string();
  auto request = g.gw.wait_for(3);
  ASSERT_TRUE(request);
  const std::string id = request->at(1);
  EXPECT_EQ(request->at(23), "DU222");
  ASSERT_TRUE(turn_until(app, [&] { return app.conn.session_orders.count(id) == 1; }));
  EXPECT_EQ(app.conn.session_orders.size(), 1u);
  // Each update of the order is a row of the log (open order, then status); every one of them
  // under the account the order was placed for.
  auto db = home.path() / ".local/share/quillterm/orders.db";
  ASSERT_TRUE(turn_until(app, [&] { return logged_accounts(db, id).size() == 2; }));
  for (const auto& account : logged_accounts(db, id)) EXPECT_EQ(account, "DU222");

  do_disconnect(app);
}

// Quote plus offset as the hotkeys compute it, on TWS's wire: the shortest decimal of the
// price meant (10.04 + 0.01 is 10.049999999999999 in binary), never its binary noise.
TEST_F(BrokerFlow, IbkrHotkeyPricesGoOutAsTheDecimalMeant) {
  TwoAccountGateway g;
  use_ibkr(g.gw.address(), 501);
  app.config.hotkeys = {HotkeyBinding{"e", "limit_buy", 2.0, 0.01}};
  ASSERT_TRUE(connect()) << app.status;
  app.conn.active_symbol = "AAPL";
  const std::pair<double, const char*> cases[] = {{10.04, "10.05"}, {26.8, "26.81"}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& [ask, sent] = cases[i];
    SCOPED_TRACE(sent);
    app.conn.state.quotes["AAPL"] = PriceQuote{.ask = ask, .symbol = "AAPL"};
    normal_key(app, ch(U'e'));
    auto request = g.gw.wait_for(3, i);
    ASSERT_TRUE(request) << app.status;
    EXPECT_EQ(request->at(3), "AAPL");
    EXPECT_EQ(request->at(17), "2");   // totalQuantity
    EXPECT_EQ(request->at(19), sent);  // lmtPrice
    EXPECT_TRUE(starts_with(app.status, fmt::format("Buy AAPL ×2 @ {} → Order ", sent)))
        << app.status;
  }
  do_disconnect(app);
}

TEST_F(BrokerFlow, IbkrOrdersStayWithTheirOwnAccountOnScreenAndInTheLog) {
  TwoAccountGateway g;
  // Order 7 works in DU111 and order 8 in DU222; placed orders are only recorded, so that the
  // test sends their answer when it likes.
  g.gw.on(16, [](fake::FakeTwsSession& s, const fake::TwsFields&) {
    for (auto [id, account] : {std::pair{"7", "DU111"}, std::pair{"8", "DU222"}}) {
      wm::OpenOrderSpec o;
      o.orderId = id;
      o.account = account;
      s.send(wm::open_order(o));
      wm::OrderStatusSpec st;
      st.orderId = id;
      s.send(wm::order_status(st));
    }
    s.send(wm::open_order_end());
  });
  g.gw.on(3, [](fake::FakeTwsSession&, const fake::TwsFields&) {});
  use_ibkr(g.gw.address(), 601);
  ASSERT_TRUE(connect()) << app.status;
  auto session = g.gw.wait_session();
  auto shown = [&] {
    std::vector<std::string> ids;
    for (const auto& [key, order] : app.conn.session_orders) ids.push_back(key);
    return ids;
  };
  EXPECT_EQ(shown(), (std::vector<std::string>{"7"})) << "the connect shows DU111's own";

  // BUY AAPL 3 @ 99 under DU111, answered only after the switch to DU222.
  ASSERT_TRUE(app.conn.handle->place_order("AAPL", "BUY", 3, "LIMIT", 99.0, {}, "DAY", {}, {}));
  auto request = g.gw.wait_for(3);
  ASSERT_TRUE(request);
  const std::string id = request->at(1);
  auto switch_to = [&](std::size_t index, const std::string& account) {
    normal_key(app, ch(U'a'));
    app.account_index = index;
    handle_popup_key(app, key(Key::Enter));
    return turn_until(app, [&] { return header_account() == account; });
  };
  ASSERT_TRUE(switch_to(1, "DU222"));
  ASSERT_TRUE(turn_until(app, [&] { return shown() == std::vector<std::string>{"8"}; }))
      << "DU222's working order at once";
  wm::OpenOrderSpec late;
  late.orderId = id;
  late.account = "DU111";
  late.totalQuantity = "3";
  late.lmtPrice = "99";
  session->send(wm::open_order(late));
  for (const char* status : {"Submitted", "Filled"}) {
    wm::OrderStatusSpec st;
    st.orderId = id;
    st.status = status;
    session->send(wm::order_status(st));
  }
  auto db = home.path() / ".local/share/quillterm/orders.db";
  ASSERT_TRUE(turn_until(app, [&] { return logged_accounts(db, id).size() == 3; }));
  for (const auto& account : logged_accounts(db, id)) EXPECT_EQ(account, "DU111");
  EXPECT_EQ(shown(), (std::vector<std::string>{"8"})) << "DU111's order stays off DU222's table";

  // r answers for both accounts: the screen keeps DU222's, the log gets each under its own.
  normal_key(app, ch(U'r'));
  EXPECT_EQ(app.status, "Refreshed");
  EXPECT_EQ(shown(), (std::vector<std::string>{"8"}));
  // Order 8's rows: the switch's, the refresh's, then its open order and status again from the
  // stream, which hears the refresh's replies too.
  ASSERT_TRUE(turn_until(app, [&] {
    return !logged_accounts(db, "7").empty() && logged_accounts(db, "8").size() == 4;
  }));
  for (const auto& account : logged_accounts(db, "7")) EXPECT_EQ(account, "DU111");
  for (const auto& account : logged_accounts(db, "8")) EXPECT_EQ(account, "DU222");

  // Back on DU111: its orders, the filled one included, without a refresh.
  ASSERT_TRUE(switch_to(0, "DU111"));
  ASSERT_TRUE(turn_until(app, [&] { return app.conn.session_orders.size() == 2; }));
  EXPECT_EQ(app.conn.session_orders.count("7"), 1u);
  ASSERT_EQ(app.conn.session_orders.count(id), 1u);
  EXPECT_EQ(app.conn.session_orders.at(id).status, "FILLED");
  do_disconnect(app);
}

// What TWS says about an order beside its status (here the warning that it waits for the
// market to open) is read on the status line and written to standard error.
TEST_F(BrokerFlow, IbkrAWarningAboutAnOrderReachesTheStatusLineAndStandardError) {
  TwoAccountGateway g;
  const std::string warning =
      "Order Message: BUY 2 AAPL NASDAQ.NMS Warning: your order will not be placed at the "
      "exchange until 2026-12-16 09:30:00 US/Eastern";
  g.gw.on(3, [&](fake::FakeTwsSession& s, const fake::TwsFields& f) {
    s.send(wm::error(std::stoi(f.at(1)), 399, warning));
  });
  use_ibkr(g.gw.address(), 701);
  app.config.hotkeys = {HotkeyBinding{"e", "limit_buy", 2.0, 0.01}};
  ASSERT_TRUE(connect()) << app.status;
  app.conn.active_symbol = "AAPL";
  app.conn.state.quotes["AAPL"] = PriceQuote{.ask = 10.0, .symbol = "AAPL"};
  normal_key(app, ch(U'e'));
  auto request = g.gw.wait_for(3);
  ASSERT_TRUE(request) << app.status;
  const std::string id = request->at(1);
  EXPECT_TRUE(turn_until(app, [&] { return app.status == "Order " + id + ": " + warning; }))
      << app.status;
  EXPECT_TRUE(diagnostics.wait_line("[ibkr] Order " + id + ": TWS error 399: " + warning));
  do_disconnect(app);
}

// Quit while a background thread waits on TWS (the P&L thread's account summary, which never
// comes): the connection's end ends that wait, and quit is done well inside its bounded wait.
TEST_F(BrokerFlow, IbkrQuitWhileARequestIsOutstandingEndsWellInsideItsWait) {
  TwoAccountGateway g;
  std::atomic<int> summaries{0};
  g.gw.on(62, [&](fake::FakeTwsSession& s, const fake::TwsFields& f) {
    if (summaries++ > 0) return;  // the connect's snapshot only
    s.send(wm::account_summary_end(std::stoi(f.at(2))));
  });
  use_ibkr(g.gw.address(), 801);
  ASSERT_TRUE(connect()) << app.status;
  auto session = g.gw.wait_session();
  auto pnl = g.gw.wait_for(92);
  ASSERT_TRUE(pnl);
  session->send(wm::pnl(std::stoi(pnl->at(1)), "1", "2", "3"));
  ASSERT_TRUE(g.gw.wait_for(62, 1)) << "the P&L thread asks for the summary";

  order_logger::QuitReport report;
  auto t0 = Clock::now();
  quit(app, report);
  const auto took = Clock::now() - t0;
  EXPECT_LT(took, 1s) << "not the whole " << order_logger::kQuitWait.count() << " ms";
  EXPECT_FALSE(app.background.running());
  EXPECT_TRUE(session->ended()) << "the socket is closed by then";
}

TEST_F(BrokerFlow, IbkrGatewayClosingTheSocket) {
  TwoAccountGateway g;
  use_ibkr(g.gw.address(), 401);
  ASSERT_TRUE(connect()) << app.status;
  auto session = g.gw.wait_session();
  const int first_id = session->client_id();
  ASSERT_EQ(app.conn.state.positions.size(), 1u);

  // TWS goes; a refresh before the loop has noticed is an error, and the rows stay.
  session->close();
  auto client = std::static_pointer_cast<const ibkr::IbkrHandle>(app.conn.handle)->client();
  ASSERT_TRUE(client);
  auto gone_at = Clock::now();
  while ((*client)->is_connected() && Clock::now() - gone_at < 2s) std::this_thread::sleep_for(1ms);
  client->reset();
  normal_key(app, ch(U'r'));
  EXPECT_TRUE(starts_with(app.status, "Refresh error: ")) << app.status;
  EXPECT_NE(app.status.find("connection closed by TWS"), std::string::npos) << app.status;
  EXPECT_EQ(app.conn.state.positions.size(), 1u);

  ASSERT_TRUE(turn_until(app, [&] {
    return starts_with(app.status, "Connection lost — press c to reconnect");
  })) << app.status;
  EXPECT_LT(Clock::now() - gone_at, 1s);
  EXPECT_EQ(app.status, "Connection lost — press c to reconnect (connection closed by TWS)");
  EXPECT_FALSE(app.conn.handle);
  EXPECT_EQ(app.conn.state.positions.size(), 1u) << "the last rows stay on screen";

  // c connects again at once, with the next client id.
  ASSERT_TRUE(connect()) << app.status;
  EXPECT_EQ(app.status, "Connected to ibkr — account DU111");
  auto second = g.gw.wait_session();
  EXPECT_NE(second, session);
  EXPECT_EQ(second->client_id(), first_id + 1);
  do_disconnect(app);
}

// The account the trader had switched to when TWS went is the one the reconnect returns to,
// not the configured one; a connect after a disconnect is the configured one's again.
TEST_F(BrokerFlow, IbkrReconnectAfterALossReturnsToTheAccountCurrentThen) {
  TwoAccountGateway g;
  use_ibkr(g.gw.address(), 701);
  app.config.account.id = "DU111";
  ASSERT_TRUE(connect()) << app.status;
  EXPECT_EQ(app.status, "Connected to ibkr — account DU111");
  normal_key(app, ch(U'a'));
  handle_popup_key(app, key(Key::Down));
  handle_popup_key(app, key(Key::Enter));
  ASSERT_TRUE(turn_until(app, [&] { return header_account() == "DU222"; }));

  g.gw.wait_session()->close();
  ASSERT_TRUE(turn_until(app, [&] { return !app.conn.handle; })) << app.status;
  ASSERT_TRUE(starts_with(app.status, "Connection lost")) << app.status;
  ASSERT_TRUE(connect()) << app.status;
  EXPECT_EQ(app.status, "Connected to ibkr — account DU222");
  EXPECT_EQ(header_account(), "DU222");
  ASSERT_EQ(app.conn.state.positions.size(), 1u);
  EXPECT_EQ(app.conn.state.positions[0].symbol, "MSFT");
  // The next order goes out for that account.
  ASSERT_TRUE(app.conn.handle->place_order("TSLA", "BUY", 1, "LIMIT", 10.0, {}, "DAY", {}, {}));
  auto request = g.gw.wait_for(3);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->at(23), "DU222");

  normal_key(app, ch(U'd'));
  ASSERT_TRUE(connect()) << app.status;
  EXPECT_EQ(app.status, "Connected to ibkr — account DU111");
  do_disconnect(app);
}

// ---- DXtrade ----

std::string envelope(std::string_view type, std::string_view body, std::string_view account) {
  return fmt::format(R"({{"type":"{}","accountId":{},"body":{}}})", type, account, body);
}
std::string tracked(std::string_view text) {
  return fmt::format("{}|{}", text.size(), text);
}

// A DXtrade session as the connect leaves it, over a real WebSocket to the fake platform.
ConnectResult dx_session(const std::string& base_url) {
  auto req = dxtrade::ws::build_upgrade_request(base_url, "SID=abc");
  if (!req) return std::unexpected(Error::websocket("request"));
  auto socket = dxtrade::ws::Socket::connect(*req);
  if (!socket) return std::unexpected(Error::websocket("connect"));
  auto agent = dxtrade::HttpAgent::create({.timeout = 1500ms});
  if (!agent) return std::unexpected(agent.error());
  auto stream_end = std::make_shared<dxtrade::StreamEnd>();
  auto handle = std::make_shared<dxtrade::DxTradeHandle>(dxtrade::DxTradeHandle::Fields{
      .base_url = base_url,
      .csrf_token = "tok",
      .tracking_id = "trk",
      .default_stock_route = std::nullopt,
      .agent = std::move(*agent),
      .cookie_jar = {},
      .current_account = "ACC1",
      .allow_live = false,
      .stream_end = stream_end,
  });
  AppState state = AppState::make();
  state.apply({BrokerEvent::Accounts{{Account{.id = "ACC1"}}, Account{.id = "ACC1"}}});
  return BrokerSession{std::move(state), std::move(handle),
                       std::make_unique<dxtrade::DxTradeStreamer>(std::move(*socket), stream_end)};
}

// Hands a DXtrade session over the platform's WebSocket to the app, as a finished connect.
void deliver_dx_session(App& app, const testing::FakeDxTradeHttp& platform) {
  app.config.broker.broker_type = BrokerType::dxtrade;
  app.config.broker.base_url = platform.base_url();
  auto [tx, rx] = make_channel<ConnectResult>();
  tx.send(dx_session(platform.base_url()));
  app.connecting = true;
  app.connect_rx = std::move(rx);
}

TEST_F(BrokerFlow, DxtradeRefreshKeepsThePositionsAndAClosedStreamIsALostConnection) {
  testing::FakeDxTradeHttp platform;
  platform.ws().script({.steps = {testing::FakeWsStep::text(tracked(envelope(
                            "POSITIONS",
                            R"([{"uid":"u1","accountId":"ACC1","symbol":"AAPL","quantity":5},)"
                            R"({"uid":"u2","accountId":"ACC1","symbol":"MSFT","quantity":-2}])",
                            R"("ACC1")")))}});
  deliver_dx_session(app, platform);
  ASSERT_TRUE(turn_until(app, [&] { return app.conn.state.positions.size() == 2; })) << app.status;
  EXPECT_EQ(app.status, "Connected to dxtrade — account ACC1");

  platform.route("POST", "/api/orders/historyToOrders", testing::FakeHttpResponse::json(200, "{}"));
  normal_key(app, ch(U'r'));
  EXPECT_EQ(app.status, "Refreshed");
  EXPECT_EQ(app.conn.state.positions.size(), 2u) << "no positions fetch: the list stays";

  platform.route("POST", "/api/orders/historyToOrders",
                 testing::FakeHttpResponse::text(503, "maintenance"));
  normal_key(app, ch(U'r'));
  EXPECT_THAT(app.status, ::testing::StartsWith("Refresh error: order history: HTTP error: HTTP "
                                                "503 from " +
                                                platform.base_url()));
  EXPECT_EQ(app.conn.state.positions.size(), 2u);

  auto t0 = Clock::now();
  platform.ws().push(0, testing::FakeWsStep::close(4001, "session expired"));
  ASSERT_TRUE(turn_until(app, [&] { return !app.conn.handle; }));
  EXPECT_LT(Clock::now() - t0, 1s);
  EXPECT_EQ(app.status,
            "Connection lost — press c to reconnect (stream closed by the platform, code 4001: "
            "session expired)");
  EXPECT_EQ(app.conn.state.positions.size(), 2u);
  EXPECT_FALSE(app.conn.order_logger);
}

// x twice on a position, and twice on an order, before the platform has said anything new of
// them: one close and one cancel reach the platform. Once the position's update is in, x
// closes again.
TEST_F(BrokerFlow, DxtradeSecondCloseAndCancelStayOffTheWire) {
  testing::FakeDxTradeHttp platform;
  platform.ws().script(
      {.steps = {
           testing::FakeWsStep::text(tracked(envelope(
               "POSITIONS", R"([{"uid":"u1","accountId":"ACC1","symbol":"AAPL","quantity":100}])",
               R"("ACC1")"))),
           testing::FakeWsStep::text(
               tracked(envelope("ORDERS",
                                R"([{"orderId":"O-7","orderChainId":"O-7","instrument":"AAPL",)"
                                R"("status":"WORKING","transactionTime":"2026-01-01T10:00:00Z"}])",
                                R"("ACC1")")))}});
  platform.route("POST", "/api/positions/close", testing::FakeHttpResponse::json(200, "{}"));
  platform.route("DELETE", "/api/orders/cancel", testing::FakeHttpResponse::json(200, "{}"));
  deliver_dx_session(app, platform);
  ASSERT_TRUE(turn_until(app, [&] {
    return app.conn.state.positions.size() == 1 && app.conn.session_orders.size() == 1;
  })) << app.status;

  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Closing AAPL");
  process_turn(app);
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Close of AAPL already sent");
  EXPECT_EQ(platform.requests_to("/api/positions/close").size(), 1u);

  normal_key(app, key(Key::Tab));
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Cancelling O-7");
  process_turn(app);
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Cancel of O-7 already sent");
  auto cancels = platform.requests_to("/api/orders/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].target, "/api/orders/cancel?accountId=ACC1&orderChainId=O-7");

  // The platform's word on the position: x closes what is left.
  platform.ws().push(
      0, testing::FakeWsStep::text(tracked(envelope(
             "POSITIONS", R"([{"uid":"u1","accountId":"ACC1","symbol":"AAPL","quantity":60}])",
             R"("ACC1")"))));
  ASSERT_TRUE(turn_until(app, [&] { return app.conn.state.positions.at(0).quantity == 60.0; }));
  normal_key(app, key(Key::Tab));
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Closing AAPL");
  EXPECT_EQ(platform.requests_to("/api/positions/close").size(), 2u);
  do_disconnect(app);
}

// A close that the platform read and then reset the connection on may have been carried out:
// the screen says so, a second x sends no second close (two would turn +100 into -100), and
// the day's orders are asked for again.
TEST_F(BrokerFlow, DxtradeACloseResetAfterItWentOutGoesOutOnce) {
  testing::FakeDxTradeHttp platform;
  platform.ws().script(
      {.steps = {testing::FakeWsStep::text(tracked(envelope(
           "POSITIONS", R"([{"uid":"u1","accountId":"ACC1","symbol":"AAPL","quantity":100}])",
           R"("ACC1")")))}});
  testing::FakeHttpResponse reset;
  reset.reset = true;
  platform.route("POST", "/api/positions/close", reset);
  platform.route("POST", "/api/orders/historyToOrders", testing::FakeHttpResponse::json(200, "{}"));
  deliver_dx_session(app, platform);
  ASSERT_TRUE(turn_until(app, [&] { return app.conn.state.positions.size() == 1; })) << app.status;
  platform.clear_requests();

  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status,
            "Close AAPL: no answer from the platform — the order may have been placed; check "
            "Orders before sending again");
  process_turn(app);
  normal_key(app, ch(U'x'));
  EXPECT_EQ(app.status, "Close of AAPL already sent — no answer yet; check Orders");
  EXPECT_EQ(platform.requests_to("/api/positions/close").size(), 1u);
  EXPECT_TRUE(turn_until(app, [&] {
    return !platform.requests_to("/api/orders/historyToOrders").empty();
  })) << app.status;
  do_disconnect(app);
}

// The same on the DXtrade platform's order body, hotkey and pop-up alike; a price the trader
// typed goes out as typed.
TEST_F(BrokerFlow, DxtradeOrderBodiesCarryThePriceMeant) {
  testing::FakeDxTradeHttp platform;
  platform.ws().script(
      {.steps = {testing::FakeWsStep::text(tracked(envelope(
           "POSITIONS", R"([{"uid":"u1","accountId":"ACC1","symbol":"AAPL","quantity":5}])",
           R"("ACC1")")))}});
  platform.route("POST", "/api/prospectiveMetrics/orders/single",
                 testing::FakeHttpResponse::json(200, "{}"));
  platform.route("POST", "/api/orders/single",
                 testing::FakeHttpResponse::json(200, R"({"orderId":"O-1"})"));
  app.config.hotkeys = {HotkeyBinding{"e", "limit_buy", 3.0, 0.01}};
  deliver_dx_session(app, platform);
  ASSERT_TRUE(turn_until(app, [&] { return app.conn.state.positions.size() == 1; })) << app.status;
  app.conn.active_symbol = "AAPL";

  auto body_field = [](const std::string& body, const std::string& key) {
    const auto at = body.find("\"" + key + "\":");
    if (at == std::string::npos) return std::string("(none)");
    const auto from = at + key.size() + 3;
    return body.substr(from, body.find_first_of(",}", from) - from);
  };
  const std::pair<double, const char*> cases[] = {{10.04, "10.05"}, {26.8, "26.81"}};
  for (const auto& [ask, sent] : cases) {
    SCOPED_TRACE(sent);
    platform.clear_requests();
    app.conn.state.quotes["AAPL"] = PriceQuote{.ask = ask, .symbol = "AAPL"};
    normal_key(app, ch(U'e'));
    auto orders = platform.requests_to("/api/orders/single");
    ASSERT_EQ(orders.size(), 1u) << app.status;
    EXPECT_EQ(body_field(orders[0].body, "limitPrice"), sent);
    EXPECT_EQ(body_field(orders[0].body, "quantity"), "3");
    EXPECT_EQ(app.status, fmt::format(R"(Buy AAPL ×3 @ {} → {{"orderId":"O-1"}})", sent));
  }

  // The pop-up: the quote's price, then one the trader typed over it.
  app.conn.state.quotes["AAPL"] = PriceQuote{.ask = 26.8, .symbol = "AAPL"};
  normal_key(app, ch(U'b'));
  ASSERT_EQ(app.mode, Mode::OrderEntry);
  EXPECT_EQ(app.order_entry.price, "26.80");
  for (char32_t c : std::u32string_view(U"12\t"))
    handle_popup_key(app, c == U'\t' ? key(Key::Tab) : ch(c));
  platform.clear_requests();
  handle_popup_key(app, key(Key::Enter));
  auto orders = platform.requests_to("/api/orders/single");
  ASSERT_EQ(orders.size(), 1u) << app.order_entry.message;
  EXPECT_EQ(body_field(orders[0].body, "limitPrice"), "26.8");
  EXPECT_EQ(body_field(orders[0].body, "quantity"), "12");

  for (int i = 0; i < 5; ++i) handle_popup_key(app, key(Key::Backspace));
  for (char32_t c : std::u32string_view(U"149.1815")) handle_popup_key(app, ch(c));
  platform.clear_requests();
  handle_popup_key(app, key(Key::Enter));
  orders = platform.requests_to("/api/orders/single");
  ASSERT_EQ(orders.size(), 1u) << app.order_entry.message;
  EXPECT_EQ(body_field(orders[0].body, "limitPrice"), "149.1815");
  do_disconnect(app);
}

}  // namespace
}  // namespace quillterm
