// ibkr::connect against the fake gateway: account choice, the live-account guard, the snapshot,
// the subscriptions it opens and the texts of its failures.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ibkr/connect.hpp"
#include "ibkr/handle.hpp"
#include "ibkr_fixture.hpp"

using namespace ibkr_test;
namespace ibkr = quillterm::ibkr;
using quillterm::BrokerSession;
using quillterm::Error;
using quillterm::Result;

namespace {

// Returns "(connected)" on success so every assertion message has text; on failure it returns the
// error's own rendering, which for config errors starts with "config error: ".
std::string error_text(const Result<BrokerSession>& r) {
  return r ? std::string("(connected)") : r.error().to_string();
}

// The client id the next connect will use with the given base.
int next_client_id(int base = 2001) {
  // Read just before each connect, because the test compares this value with the client id in the
  // log line and with the one the gateway session saw.
  return base + ibkr::CLIENT_ID_OFFSET.load();
}

// Keeps the state's order, so the comparisons below check the order of the accounts as well as
// which ones are present.
std::vector<std::string> account_ids(const quillterm::AppState& s) {
  std::vector<std::string> ids;
  for (const auto& a : s.accounts) ids.push_back(a.id);
  return ids;
}

}  // namespace

// Both accounts have a position, an open order and a NetLiquidation figure; only DU222's should
// reach the state, so DU111's 5 must not become the metric.
TEST(IbkrConnect, ChoosesTheConfiguredAccountAndLoadsTheSnapshot) {
  fake::FakeTwsGateway gw;
  gw.set_accounts("DU111,DU222");
  // The handlers read the rows under the mutex when each request comes, so rows set after serve
  // are still the ones sent.
  Snapshot snap;
  snap.serve(gw);
  wm::PositionSpec mine;
  mine.account = "DU222";
  wm::PositionSpec theirs;
  theirs.account = "DU111";
  snap.positions = {theirs, mine};
  wm::OpenOrderSpec o1;
  o1.orderId = "1";
  o1.account = "DU222";
  wm::OpenOrderSpec o2;
  o2.orderId = "2";
  o2.account = "DU111";
  snap.open_order_replies = {wm::open_order(o1), wm::open_order(o2)};
  snap.summary = {{"DU222", "NetLiquidation", "1000", "USD"},
                  {"DU111", "NetLiquidation", "5", "USD"}};

  auto cfg = ibkr_config(gw.address());
  cfg.account.id = "DU222";
  int id = next_client_id();
  StderrCapture tap;
  auto r = ibkr::connect(cfg);
  tap.restore();
  ASSERT_TRUE(r) << error_text(r);

  // Exact log text: the connecting line with the id computed above, then the success line carrying
  // the fake's server version 193.
  EXPECT_EQ(tap.text(), "[ibkr] connecting to " + gw.address() +
                            " with client_id=" + std::to_string(id) +
                            "\n[ibkr] connected successfully (server_version=193)\n");
  EXPECT_EQ(gw.wait_session()->client_id(), id);

  const quillterm::AppState& s = r->state;
  // The listed accounts stay in the order the gateway sent them, not with the chosen one first.
  EXPECT_EQ(account_ids(s), (std::vector<std::string>{"DU111", "DU222"}));
  ASSERT_TRUE(s.current_account);
  EXPECT_EQ(s.current_account->id, "DU222");
  // DU222 is reported as paper money; the live-account test below expects U1234567 not to be.
  EXPECT_EQ(s.current_account->paperMoney, true);
  ASSERT_EQ(s.positions.size(), 1u);
  EXPECT_EQ(s.positions[0].accountId, "DU222");
  ASSERT_EQ(s.orders.size(), 1u) << "the chosen account's open orders";
  EXPECT_EQ(s.orders[0].account, "DU222");
  ASSERT_TRUE(s.metrics);
  EXPECT_EQ(s.metrics->netLiquidation, 1000.0);
  EXPECT_EQ(s.metrics_by_account.count("DU222"), 1u);

  // The snapshot in its order, then the P&L subscription of the chosen account.
  auto pnl = gw.wait_for(92);
  ASSERT_TRUE(pnl);
  EXPECT_EQ((*pnl)[2], "DU222");
  EXPECT_EQ((*pnl)[3], "") << "empty model code";
  std::vector<std::string> order;
  for (const auto& f : gw.received()) order.push_back(f[0]);
  // Frame ids in arrival order: 71 opens the session, 17 asks for the accounts, 61 and 64 request
  // and cancel positions, 16 asks for open orders, 62 and 63 request and cancel the account
  // summary, and 92 subscribes to P&L.
  EXPECT_EQ(order, (std::vector<std::string>{"71", "17", "61", "64", "16", "62", "63", "92"}));

  EXPECT_EQ(r->handle->broker_name(), "ibkr");
  // The generic handle is cast to the IBKR one to reach its account, shutdown flag and client.
  auto* handle = dynamic_cast<const ibkr::IbkrHandle*>(r->handle.get());
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->current_account(), "DU222");
  EXPECT_FALSE(handle->shutdown_flag()->load());
  ASSERT_TRUE(handle->client());
  EXPECT_TRUE((*handle->client())->is_connected());
  EXPECT_NE(r->streamer, nullptr);
}

TEST(IbkrConnect, AnUnlistedAccountFallsBackToTheFirstAndAnEmptySnapshotAppliesNothing) {
  // Runs once with an account the gateway does not list and once with none configured; both must
  // land on DU111, the first listed.
  for (const std::optional<std::string>& wanted :
       {std::optional<std::string>("DU999"), std::optional<std::string>()}) {
    fake::FakeTwsGateway gw;
    gw.set_accounts("DU111,DU222");
    Snapshot snap;
    snap.serve(gw);
    auto cfg = ibkr_config(gw.address());
    cfg.account.id = wanted;
    StderrCapture tap;
    auto r = ibkr::connect(cfg);
    tap.restore();
    ASSERT_TRUE(r) << error_text(r);
    ASSERT_TRUE(r->state.current_account);
    EXPECT_EQ(r->state.current_account->id, "DU111");
    EXPECT_EQ(account_ids(r->state), (std::vector<std::string>{"DU111", "DU222"}));
    // The snapshot has no rows, so nothing is applied and the metrics stay unset rather than zero.
    EXPECT_TRUE(r->state.positions.empty());
    EXPECT_TRUE(r->state.orders.empty());
    EXPECT_FALSE(r->state.metrics);
    EXPECT_TRUE(r->state.metrics_by_account.empty());
    // The P&L subscription follows the fallback account.
    EXPECT_EQ(gw.wait_for(92)->at(2), "DU111");
  }
}

TEST(IbkrConnect, LiveAccountGuard) {
  {  // a live account without permission: refused before anything is fetched
    fake::FakeTwsGateway gw;
    gw.set_accounts("U1234567,DU222");
    Snapshot snap;
    snap.serve(gw);
    StderrCapture tap;
    // No account is configured, so the first listed account, the live U1234567, is chosen and the
    // guard refuses it.
    auto r = ibkr::connect(ibkr_config(gw.address()));
    tap.restore();
    ASSERT_FALSE(r);
    ASSERT_TRUE(r.error().is<Error::LiveAccountGuard>()) << error_text(r);
    const auto& guard = std::get<Error::LiveAccountGuard>(r.error().value);
    EXPECT_EQ(guard.account_id, "U1234567");
    EXPECT_EQ(guard.paper_money, false);
    // Polls for up to five seconds until the fake sees the session end.
    EXPECT_TRUE(eventually([&] { return gw.wait_session()->ended(); }))
        << "the connection is closed";
    // Not one positions, open orders, summary or P&L request reached the gateway.
    for (int id : {61, 16, 62, 92}) EXPECT_TRUE(gw.received(id).empty()) << id;
  }
  {  // the same account with allow_live
    fake::FakeTwsGateway gw;
    gw.set_accounts("U1234567");
    Snapshot snap;
    snap.serve(gw);
    auto cfg = ibkr_config(gw.address());
    // With allow_live the same live account connects, and it is still marked as not paper money.
    cfg.account.allow_live = true;
    StderrCapture tap;
    auto r = ibkr::connect(cfg);
    tap.restore();
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->state.current_account->paperMoney, false);
  }
}

TEST(IbkrConnect, ConnectFailuresCarryAHint) {
  const std::string rejected =
      " — TWS/Gateway may have rejected the connection (duplicate client_id, or handshake "
      "failed). Check that TWS is running and API connections are enabled.";
  const std::string not_running = " — is TWS/Gateway running and accepting API connections?";
  // TWS's text for a refused client id is part of the client's error, which lets each case
  // choose the words the hint looks for.
  auto refuse_with = [](std::string words) {
    return [words](fake::FakeTwsGateway& gw) {
      gw.on(71, [words](fake::FakeTwsSession& s, const Fields&) {
        s.send(wm::error(-1, 326, words));
        std::this_thread::sleep_for(50ms);
        s.close();
      });
    };
  };
  // Each case has a gateway script, a substring the message must contain, and the hint it must end
  // with, or an empty hint when none applies.
  struct Case {
    const char* name;
    std::function<void(fake::FakeTwsGateway&)> script;
    const char* error_contains;
    std::string hint;
  };
  // "connection reset" selects the rejected hint even when refusal words are also present;
  // "Connection refused" and "No connection" select the not-running one; the upper-case words
  // match neither; a server version of 176 is below the required 193.
  const std::vector<Case> cases = {
      {"closed during the handshake",
       [](fake::FakeTwsGateway& gw) {
         gw.on_opening([](fake::FakeTwsSession& s, const std::string&) { s.close(); });
       },
       "failed to fill whole buffer", rejected},
      {"reset during the handshake",
       [](fake::FakeTwsGateway& gw) {
         gw.on_opening([](fake::FakeTwsSession& s, const std::string&) { s.reset(); });
       },
       "connection reset", rejected},
      {"both kinds of words", refuse_with("connection reset; Connection refused"), "already in use",
       rejected},
      {"refused words", refuse_with("Connection refused by policy"), "already in use", not_running},
      {"no connection", refuse_with("No connection to the server"), "already in use", not_running},
      {"upper case", refuse_with("CONNECTION REFUSED"), "CONNECTION REFUSED)", ""},
      {"old server", [](fake::FakeTwsGateway& gw) { gw.set_server_version(176); },
       "TWS too old: server version 176, need 193", ""},
  };
  for (const Case& c : cases) {
    fake::FakeTwsGateway gw;
    // A fresh gateway per case, so one case's script never answers another's requests.
    c.script(gw);
    int id = next_client_id();
    StderrCapture tap;
    auto r = ibkr::connect(ibkr_config(gw.address()));
    tap.restore();
    ASSERT_FALSE(r) << c.name;
    ASSERT_TRUE(r.error().is<Error::Config>()) << c.name;
    const std::string& msg = std::get<Error::Config>(r.error().value).message;
    const std::string head = "Failed to connect to TWS/Gateway at " + gw.address() +
                             " (client_id=" + std::to_string(id) + "): ";
    // Every message starts with the address and the client id the attempt used.
    EXPECT_TRUE(msg.starts_with(head)) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.error_contains), std::string::npos) << c.name << ": " << msg;
    // The hint, or nothing: the text then ends with the client's own words.
    if (c.hint.empty()) {
      EXPECT_TRUE(msg.ends_with(c.error_contains)) << c.name << ": " << msg;
    } else {
      EXPECT_TRUE(msg.ends_with(c.hint)) << c.name << ": " << msg;
      // find returns the first match, so equality with the suffix position proves the hint appears
      // only once.
      EXPECT_EQ(msg.find(c.hint), msg.size() - c.hint.size()) << c.name << ": one hint only";
    }
    // Exactly one connecting line per attempt, so no failure leads to a retry that logs again.
    EXPECT_EQ(
        tap.count("[ibkr] connecting to " + gw.address() + " with client_id=" + std::to_string(id)),
        1u)
        << c.name;
  }

  // Nothing listening: the real refusal of the operating system.
  std::string address = "127.0.0.1:" + std::to_string(closed_port());
  StderrCapture tap;
  auto r = ibkr::connect(ibkr_config(address));
  tap.restore();
  ASSERT_FALSE(r);
  // find returning 0 means the text begins with the prefix.
  EXPECT_EQ(error_text(r).find("config error: Failed to connect to TWS/Gateway at " + address), 0u)
      << error_text(r);
  EXPECT_NE(error_text(r).find("Connection refused"), std::string::npos) << error_text(r);
  // The operating system's refusal contains "Connection refused", so it gets the not-running hint.
  EXPECT_TRUE(error_text(r).ends_with(not_running)) << error_text(r);
}

TEST(IbkrConnect, FailuresAfterTheHandshake) {
  struct Case {
    const char* name;
    std::function<void(fake::FakeTwsGateway&, Snapshot&)> script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"accounts refused",
       [](fake::FakeTwsGateway& gw, Snapshot&) {
         // Answers the managed-accounts request (17) with error 321 instead of a list.
         gw.on(17, [](fake::FakeTwsSession& s, const Fields&) {
           s.send(wm::error(-1, 321, "Error validating request"));
         });
       },
       "Failed to get managed accounts: TWS error 321: Error validating request"},
      {"no accounts", [](fake::FakeTwsGateway& gw, Snapshot&) { gw.set_accounts(" , ,"); },
       "No managed accounts returned by TWS"},
      {"gone before the streams",
       [](fake::FakeTwsGateway& gw, Snapshot&) {
         // The account summary is the last request before the order-update stream opens.
         gw.on(62, [](fake::FakeTwsSession& s, const Fields&) { s.close(); });
       },
       "Failed to start order update stream: connection closed by TWS"},
  };
  for (const Case& c : cases) {
    fake::FakeTwsGateway gw;
    Snapshot snap;
    snap.serve(gw);
    c.script(gw, snap);
    StderrCapture tap;
    auto r = ibkr::connect(ibkr_config(gw.address()));
    tap.restore();
    ASSERT_FALSE(r) << c.name;
    // The whole message is compared, so no hint is added after the handshake.
    EXPECT_EQ(error_text(r), "config error: " + c.message) << c.name;
    EXPECT_TRUE(eventually([&] { return gw.wait_session()->ended(); })) << c.name;
    // No case gets as far as the P&L subscription.
    EXPECT_TRUE(gw.received(92).empty()) << c.name;
  }
}
