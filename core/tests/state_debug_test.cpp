// The reducer's "[state]" lines, with QUILLTERM_DEBUG set before the switch is
// first read in this process.
#include <gtest/gtest.h>

#include <cstdlib>

#include "state.hpp"
#include "tests/support/capture.hpp"

namespace {
// The comma expression sets the variable while this file's globals are initialized, before any
// test body runs. The tests below expect output with the value empty, so the variable being
// present is what counts. The trailing 0 only gives the initializer an int to store.
const int kDebugOn = (::setenv("QUILLTERM_DEBUG", "", 1), 0);
}

namespace quillterm {
namespace {

using testing::StderrCapture;

// Stderr is captured around exactly one apply call, so each expected string covers the lines of a
// single event and nothing from earlier steps.
std::string run(AppState& s, BrokerEvent ev) {
  StderrCapture cap;
  s.apply(std::move(ev));
  return cap.finish();
}

// All steps share one state, so their order matters: each step's lines depend on what the earlier
// events left behind.
TEST(AppStateDebug, LinesInTheirExactForm) {
  AppState s;
  AccountMetrics m;
  m.equity = 1500;
  m.openPl = -2.5;
  Instrument inst;
  inst.symbol = "AAPL";
  inst.additionalFields = std::map<std::string, std::string>{{"k", "v"}};
  Order rejected;
  rejected.orderCode = "C";

  struct Step {
    BrokerEvent event;
    std::string expected;
  };
  std::vector<Step> steps;
  // Orders for A arrive before any account list, so they are parked and print nothing. The next
  // step's "Applying 1 buffered orders" line comes from them.
  steps.push_back({{BrokerEvent::Orders{"A", {rejected}}}, ""});
  steps.push_back(
      {{BrokerEvent::Accounts{{Account{.id = "A"}, Account{.id = "B"}}, Account{.id = "A"}}},
       "[state] ACCOUNTS: old_current=None new_current=Some(\"A\") available=2\n"
       "[state] Account changed — metrics_cached=false\n"
       "[state] Applying 1 buffered orders for account A\n"});
  // Each optional metric prints as Some(value) or None. Here equity 1500 prints as 1500.0, and the
  // unset bp and dayRpl print None.
  steps.push_back({{BrokerEvent::AccountMetrics{m, "A"}},
                   "[state] ACCOUNT_METRICS accountId=\"A\" current=Some(\"A\") matches=true\n"
                   "[state] Metrics values: equity=Some(1500.0) bp=None openPl=Some(-2.5) "
                   "dayRpl=None\n"});
  // Q is not among the accounts A and B, so the second line reports it missing and A stays
  // current. The next step's old=Some("A") depends on that.
  steps.push_back({{BrokerEvent::AccountSwitched{"Q"}},
                   "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=Q\n"
                   "[state] ACCOUNT_SWITCHED: account Q not found in accounts list\n"});
  steps.push_back({{BrokerEvent::AccountSwitched{"B"}},
                   "[state] ACCOUNT_SWITCHED: old=Some(\"A\") new=B\n"
                   "[state] Switched to account B, same=false, metrics_cached=false\n"});
  steps.push_back(
      {{BrokerEvent::Instruments{{inst}}},
       "[state] INSTRUMENT sym=Some(\"AAPL\") additionalFields=Some({\"k\": \"v\"})\n"});
  // A last of 1e16 fixes how large values are printed, while bid 1.25 prints in plain form.
  steps.push_back(
      {{BrokerEvent::PriceUpdate{PriceQuote{
           .bid = 1.25, .ask = {}, .last = 1e16, .time = {}, .volume = {}, .symbol = "X"}}},
       "[state] PRICE_UPDATE symbol=X bid=Some(1.25) ask=None last=Some(1e16)\n"});
  // The second destination holds a double quote, which must appear escaped inside the printed
  // list.
  steps.push_back({{BrokerEvent::ShortLocateDestinations{{"D1", "D\"2"}}},
                   "[state] SHORT_LOCATE_DESTINATIONS: [\"D1\", \"D\\\"2\"]\n"});
  steps.push_back(
      {{BrokerEvent::ShortLocateUpdate{ShortLocateRequest{.id = "r",
                                                          .symbol = "X",
                                                          .destination = "",
                                                          .createdAt = "",
                                                          .quote = {},
                                                          .quantity = 1,
                                                          .status = ShortLocateStatus::Expired}}},
       "[state] SHORT_LOCATE_UPDATE: id=r symbol=X status=Expired\n"});
  steps.push_back({{BrokerEvent::OrderRejection{"C", "X", "no"}},
                   "[state] ORDER_REJECTION: code=C symbol=X reason=no\n"});
  steps.push_back({{BrokerEvent::DefaultRoutes{{{"A", {{"STOCK", "R"}}}}}},
                   "[state] DEFAULT_ROUTES: {\"A\": {\"STOCK\": \"R\"}}\n"});
  steps.push_back(
      {{BrokerEvent::UserSettings{{{"a", "1"}, {"b", "2"}}}}, "[state] USER_SETTINGS: 2 keys\n"});
  // B is current after the earlier switch, yet its positions print nothing, and neither does Idle.
  steps.push_back({{BrokerEvent::Positions{"B", {}}}, ""});
  steps.push_back({{BrokerEvent::Idle{}}, ""});

  // SCOPED_TRACE labels a failure with the expected text. Each event is moved out because every
  // step runs once.
  for (auto& step : steps) {
    SCOPED_TRACE(step.expected);
    EXPECT_EQ(run(s, std::move(step.event)), step.expected);
  }
}

// Two positions parked for B before any account list produce a single count line once B becomes
// current. find is used because the same event also prints other lines.
TEST(AppStateDebug, BufferedPositionsLine) {
  AppState s;
  s.apply({BrokerEvent::Positions{"B", {Position{}, Position{}}}});
  std::string out = run(s, {BrokerEvent::Accounts{{Account{.id = "B"}}, Account{.id = "B"}}});
  EXPECT_NE(out.find("[state] Applying 2 buffered positions for account B\n"), std::string::npos)
      << out;
}

}  // namespace
}  // namespace quillterm
