// The whole program against the fake DXtrade platform, over https and wss
// with a CA made for the run (and once over plain http and ws): credentials
// moved from the configuration file into the real key store, connect,
// snapshot and quote on screen, a quote-priced hotkey order, a market order
// from the order-entry pop-up, cancel and close, account switching with the
// live-account refusal, disconnect and reconnect, quit, and the order log.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "config/config.hpp"
#include "tests/e2e/e2e_dxtrade_platform.hpp"
#include "tests/e2e/e2e_support.hpp"
#include "tests/fakes/fake_dxtrade_http.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"
#include "tests/fakes/stall_proxy.hpp"
#include "tests/fakes/test_certs.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/test_keyring.hpp"

namespace quillterm {
namespace {

using quillterm::testing::read_file;
using quillterm::testing::ScopedEnv;
using quillterm::testing::TestCredentials;

using namespace std::chrono_literals;
using e2e::Platform;
using e2e::TmuxDriver;
using quillterm::testing::FakeDxTradeHttp;
using quillterm::testing::FakeHttpRequest;
using quillterm::testing::FakeHttpResponse;
using quillterm::testing::FakeWsStep;
using ::testing::HasSubstr;
using ::testing::Not;

std::set<std::string> order_ids_in(const std::filesystem::path& db_path) {
  std::set<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT order_id FROM orders", -1, &st, nullptr) == SQLITE_OK)
      while (sqlite3_step(st) == SQLITE_ROW)
        if (auto* t = sqlite3_column_text(st, 0)) out.emplace(reinterpret_cast<const char*>(t));
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

struct Transport {
  const char* name;
  bool tls;
};

void PrintTo(const Transport& t, std::ostream* os) {
  *os << t.name;
}

class EndToEndDxTrade : public ::testing::TestWithParam<Transport> {};

TEST_P(EndToEndDxTrade, AWholeTradingSession) {
  TestCredentials keyring;
  testing::TempDir home;
  // A throw-away CA that only this run trusts, through SSL_CERT_FILE.
  testing::TestCa ca("quillterm e2e CA");
  const auto ca_file = home.path() / "ca.pem";
  testing::write_file(ca_file, ca.cert_pem());
  ScopedEnv cert_file("SSL_CERT_FILE", GetParam().tls ? ca_file.c_str() : nullptr);
  std::optional<FakeDxTradeHttp> fake_storage;
  if (GetParam().tls)
    fake_storage.emplace(ca.issue({.dns = {"localhost"}, .ips = {"127.0.0.1"}}));
  else
    fake_storage.emplace();
  FakeDxTradeHttp& fake = *fake_storage;
  ASSERT_EQ(fake.base_url().starts_with("https://"), GetParam().tls);
  Platform platform(fake);
  platform.script_snapshot();
  platform.script_snapshot();

  const auto cfg = home.path() / "config.toml";
  e2e::write_dxtrade_config(cfg, fake.base_url());

  const auto debug_log = home.path() / "debug.log";
  TmuxDriver ui(home.path(), "-c " + e2e::shell_quote(cfg.string()) + " --debug-log " +
                                 e2e::shell_quote(debug_log.string()));
  ASSERT_TRUE(ui.started());
  ASSERT_TRUE(ui.wait_for("c:connect")) << ui.last_screen();

  // The credentials went into the key store and out of the file.
  EXPECT_EQ(keyring.stored("username"), "alice");
  EXPECT_EQ(keyring.stored("password"), "s3cret");
  const std::string rewritten = read_file(cfg);
  EXPECT_THAT(rewritten, Not(HasSubstr("s3cret")));
  EXPECT_THAT(rewritten, Not(HasSubstr("username")));
  EXPECT_THAT(rewritten, HasSubstr(fake.base_url()));

  // Connect: the login carries the stored credentials; the snapshot shows.
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to dxtrade", 30s)) << ui.last_screen();
  auto logins = platform.requests("/api/auth/login");
  ASSERT_EQ(logins.size(), 1u);
  EXPECT_EQ(logins[0].body, R"({"password":"s3cret","username":"alice"})");
  EXPECT_TRUE(ui.wait_for("AAPL")) << ui.last_screen();
  EXPECT_TRUE(ui.wait_for("MSFT")) << ui.last_screen();
  EXPECT_TRUE(ui.wait_for("PAPER1")) << ui.last_screen();

  // The first position becomes the active symbol; its quote arrives.
  ui.send("j");
  ASSERT_TRUE(ui.wait_for("Ask 187.25")) << ui.last_screen();
  EXPECT_THAT(ui.last_screen(), HasSubstr("Bid 187.20"));

  // Hotkey Shift+! buys one at the ask.
  ui.send("!", true);
  // The outcome, with the platform's answer: "Sending Buy AAPL ×1 @ 187.25…" shows before it.
  ASSERT_TRUE(ui.wait_for("Buy AAPL ×1 @ 187.25 → ")) << ui.last_screen();
  auto orders = platform.requests("/api/orders/single");
  ASSERT_EQ(orders.size(), 1u);
  auto hotkey = nlohmann::json::parse(orders[0].body);
  EXPECT_EQ(hotkey["orderType"], "LIMIT");
  EXPECT_EQ(hotkey["orderSide"], "BUY");
  EXPECT_EQ(hotkey["limitPrice"], 187.25);
  EXPECT_EQ(hotkey["quantity"], 1);
  EXPECT_EQ(hotkey["accountId"], "PAPER1");
  EXPECT_EQ(hotkey["timeInForce"], "DAY");
  EXPECT_EQ(hotkey["additionalParameters"]["DXBRO_ROUTING"], "SMART");

  // The order-entry pop-up: symbol from the selection, quantity 3, MARKET.
  ui.send("b");
  ASSERT_TRUE(ui.wait_for("LIMIT")) << ui.last_screen();
  ui.send("3", true);
  for (int i = 0; i < 3; ++i) ui.send("Tab");  // quantity -> price -> side -> type
  ui.send("Space");
  ui.send("Enter");
  ASSERT_TRUE(ui.wait_for("Sent: {\"orderId\":\"O3\"}")) << ui.last_screen();
  orders = platform.requests("/api/orders/single");
  ASSERT_EQ(orders.size(), 2u);
  auto market = nlohmann::json::parse(orders[1].body);
  EXPECT_EQ(market["orderType"], "MARKET");
  EXPECT_EQ(market["orderSide"], "BUY");
  EXPECT_EQ(market["quantity"], 3);
  EXPECT_EQ(market["legs"][0]["symbol"], "AAPL");
  EXPECT_FALSE(market.contains("limitPrice"));
  ui.send("Escape");

  // x on the position closes it.
  ui.send("x");
  ASSERT_TRUE(ui.wait_for("Closing AAPL")) << ui.last_screen();
  auto closes = platform.requests("/api/positions/close");
  ASSERT_EQ(closes.size(), 1u);
  auto close = nlohmann::json::parse(closes[0].body);
  EXPECT_EQ(close["positionKey"]["positionCode"], "POS-AAPL");
  EXPECT_EQ(close["positionKey"]["symbol"], "AAPL");
  EXPECT_EQ(close["positionKey"]["accountId"], "PAPER1");

  // Tab to the orders; x cancels the selected (newest) one.
  ui.send("Tab");
  ui.send("x");
  ASSERT_TRUE(ui.wait_for("Cancelling O")) << ui.last_screen();
  auto cancels = platform.requests("/api/orders/cancel");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_THAT(cancels[0].query, ::testing::MatchesRegex("accountId=PAPER1&orderChainId=O[123]"));
  ui.send("Tab");

  // Account switching: the other paper account is taken, the live one refused.
  ui.send("a");
  ASSERT_TRUE(ui.wait_for("LIVE1")) << ui.last_screen();
  ui.send("Down");
  ui.send("Enter");
  ASSERT_TRUE(ui.wait_for("Switching to PAPER2")) << ui.last_screen();
  auto switches = platform.requests("/api/accounts/switch");
  ASSERT_EQ(switches.size(), 2u) << "one by the connect, one by the pop-up";
  EXPECT_EQ(switches[1].query, "accountId=PAPER2");
  ui.send("a");
  ASSERT_TRUE(ui.wait_for("LIVE1")) << ui.last_screen();
  ui.send("Down");
  ui.send("Down");
  ui.send("Enter");
  ASSERT_TRUE(ui.wait_for("Blocked: LIVE1 is a live account")) << ui.last_screen();
  EXPECT_EQ(platform.requests("/api/accounts/switch").size(), 2u);
  ui.send("Escape");

  // Disconnect and connect again: a second login and stream.
  ui.send("d");
  ASSERT_TRUE(ui.wait_for("Disconnected")) << ui.last_screen();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to dxtrade", 30s)) << ui.last_screen();
  EXPECT_EQ(platform.requests("/api/auth/login").size(), 2u);
  EXPECT_EQ(fake.ws().count(), 2u);

  // The snapshot's heartbeats went with the connect's own reads, and the quote that the
  // selection asks for comes at once: the stream is quiet when q comes. Its thread must end
  // at once all the same, and the program by its normal way out, not by the fallback for
  // threads that outlive the quit's wait.
  std::this_thread::sleep_for(1s);
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
  EXPECT_TRUE(fake.ws().wait_until([](const auto& c) { return c[1].client_closed; }, 5s))
      << "the stream thread closed its stream before the program ended";
  EXPECT_THAT(read_file(debug_log), HasSubstr("disconnecting"));
  EXPECT_THAT(read_file(debug_log), Not(HasSubstr("threads still running")));
  const auto logged = order_ids_in(home.path() / ".local/share/quillterm/orders.db");
  for (const char* id : {"O1", "O2", "O3"}) EXPECT_TRUE(logged.contains(id)) << id;
  EXPECT_THAT(read_file(home.path() / "stderr.log"), HasSubstr("[order] POST"));
}

// A link that stops carrying anything, without an error on either end: the program finds out
// by itself, says so, and connects again once the link is back.
TEST(EndToEndDxTradeStall, AStalledLinkIsReportedLostWithinTwentyFiveSeconds) {
  TestCredentials keyring;
  testing::TempDir home;
  FakeDxTradeHttp fake;
  Platform platform(fake);
  platform.script_snapshot();
  platform.script_snapshot();
  quillterm::testing::StallProxy proxy(fake.port());

  const auto cfg = home.path() / "config.toml";
  e2e::write_dxtrade_config(cfg, proxy.base_url());
  TmuxDriver ui(home.path(), "-c " + e2e::shell_quote(cfg.string()));
  ASSERT_TRUE(ui.started());
  ASSERT_TRUE(ui.wait_for("c:connect")) << ui.last_screen();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to dxtrade", 30s)) << ui.last_screen();
  // The quote subscription goes out before the stall, so that no key waits on the link.
  ui.send("j");
  ASSERT_TRUE(ui.wait_for("Ask 187.25")) << ui.last_screen();

  proxy.stall();
  ASSERT_TRUE(
      ui.wait_for("Connection lost — press c to reconnect (the platform stopped answering)", 25s))
      << ui.last_screen();
  EXPECT_THAT(ui.last_screen(), HasSubstr("DISCONNECTED"));
  EXPECT_THAT(ui.last_screen(), HasSubstr("AAPL")) << "the last known rows stay";

  proxy.resume();
  ui.send("c");
  ASSERT_TRUE(ui.wait_for("Connected to dxtrade", 30s)) << ui.last_screen();
  ui.send("q");
  EXPECT_EQ(ui.wait_exit(), 0) << ui.screen();
}

INSTANTIATE_TEST_SUITE_P(Transports, EndToEndDxTrade,
                         ::testing::Values(Transport{"https_wss", true},
                                           Transport{"http_ws", false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillterm
