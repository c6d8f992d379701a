// The mapping of TWS records into the shared records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/handle.hpp"
#include "ibkr/mapping.hpp"

namespace tws = quillterm::ibkr::tws;
namespace types = quillterm::ibkr::types;
using quillterm::Order;

namespace {

// Builds a GTC limit buy for 100 AAPL at 150.25 in state PreSubmitted. The tests below change one
// part of it at a time.
tws::OpenOrder open_order() {
  tws::OpenOrder o;
  o.orderId = 1001;
  o.contract.symbol = "AAPL";
  o.order.action = "BUY";
  o.order.orderType = "LMT";
  o.order.totalQuantity = 100;
  o.order.lmtPrice = 150.25;
  o.order.tif = "GTC";
  o.order.account = "DU1234567";
  o.orderState.status = "PreSubmitted";
  return o;
}

// The order id is fixed at 1001, matching open_order(), so the status applies to that order.
tws::OrderStatus status(std::string text, double filled, double remaining, double avg) {
  tws::OrderStatus s;
  s.orderId = 1001;
  s.status = std::move(text);
  s.filled = filled;
  s.remaining = remaining;
  s.avgFillPrice = avg;
  return s;
}

}  // namespace

// Without a status, the order state's text gives the status: PreSubmitted maps to PENDING. The id
// also serves as the chain id, and the tif fills both tif and timeInForce.
TEST(IbkrOrderMapping, OpenOrderWithAndWithoutStatus) {
  Order expected;
  expected.account = "DU1234567";
  expected.orderId = "1001";
  expected.orderChainId = "1001";
  expected.type = "LIMIT";
  expected.instrument = "AAPL";
  expected.status = "PENDING";
  expected.side = "BUY";
  expected.tif = "GTC";
  expected.timeInForce = "GTC";
  expected.quantity = 100;
  expected.limitPrice = 150.25;
  EXPECT_EQ(types::order_from_ibkr(open_order(), std::nullopt), expected)
      << "without a status: the order state's text, no fill figures";

  // With a status, its text overrides the order state, and its filled, remaining and average
  // figures are copied in.
  expected.status = "FILLED";
  expected.filledQuantity = 40;
  expected.remainingQuantity = 60;
  expected.averagePrice = 150.1;
  EXPECT_EQ(types::order_from_ibkr(open_order(), status("Filled", 40, 60, 150.1)), expected);

  // No fill yet: the zero filled quantity is a figure, the zero average is not.
  auto unfilled = types::order_from_ibkr(open_order(), status("Submitted", 0, 100, 0));
  EXPECT_EQ(unfilled.status, "WORKING");
  EXPECT_EQ(unfilled.filledQuantity, 0.0);
  EXPECT_EQ(unfilled.remainingQuantity, 100.0);
  EXPECT_EQ(unfilled.averagePrice, std::nullopt);
  for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(types::order_from_ibkr(open_order(), status("Submitted", 0, 100, bad)).averagePrice,
              std::nullopt)
        << bad;
  }

  // Everything TWS does not give us stays absent, also with a status.
  auto full = types::order_from_ibkr(open_order(), status("Filled", 100, 0, 150));
  EXPECT_FALSE(full.orderCode || full.version || full.clientOrderId || full.actionCode ||
               full.legCount || full.finalStatus || full.legs || full.issueTime ||
               full.transactionTime || full.rejectReason || full.instruments || full.createdTime ||
               full.modifiedTime || full.lastFillTime);
}

// Order types MKT, LMT, STP and "STP LMT" are renamed; any other type passes through unchanged.
// Only an exact "BUY" stays BUY. DAY, IOC and GTD are kept, while OPG, FOK, DTC, AUC and lowercase
// gtc become DAY. The limit passes through, including 0.0, and a negative id is kept with its
// sign.
TEST(IbkrOrderMapping, FieldTables) {
  struct Case {
    const char* order_type;
    const char* action;
    const char* tif;
    int id;
    std::optional<double> limit;
    std::string type, side, tif_out, id_out;
  };
  const std::vector<Case> cases = {
      {"MKT", "SELL", "DAY", 1, std::nullopt, "MARKET", "SELL", "DAY", "1"},
      {"LMT", "SSHORT", "IOC", 2, 1.5, "LIMIT", "SELL", "IOC", "2"},
      {"STP", "SLONG", "GTD", 3, std::nullopt, "STOP", "SELL", "GTD", "3"},
      {"STP LMT", "BUY", "OPG", -4, 2.5, "STOP_LIMIT", "BUY", "DAY", "-4"},
      {"TRAIL", "BUY", "FOK", 5, std::nullopt, "TRAIL", "BUY", "DAY", "5"},
      {"mkt", "buy", "DTC", 6, std::nullopt, "mkt", "SELL", "DAY", "6"},
      {"", "BUY", "AUC", 7, std::nullopt, "", "BUY", "DAY", "7"},
      {"LMT", "BUY", "gtc", 8, 0.0, "LIMIT", "BUY", "DAY", "8"},
  };
  for (const Case& c : cases) {
    tws::OpenOrder o = open_order();
    o.orderId = c.id;
    o.order.orderType = c.order_type;
    o.order.action = c.action;
    o.order.tif = c.tif;
    o.order.lmtPrice = c.limit;
    o.order.account = "";
    auto m = types::order_from_ibkr(o, std::nullopt);
    EXPECT_EQ(m.type, c.type) << c.order_type;
    EXPECT_EQ(m.side, c.side) << c.action;
    EXPECT_EQ(m.tif, c.tif_out) << c.tif;
    EXPECT_EQ(m.timeInForce, c.tif_out) << c.tif;
    EXPECT_EQ(m.orderId, c.id_out);
    EXPECT_EQ(m.orderChainId, c.id_out);
    EXPECT_EQ(m.limitPrice, c.limit) << c.order_type;
    EXPECT_EQ(m.account, std::optional<std::string>("")) << "an empty account is still present";
  }
}

// The table is matched by exact case. Anything it does not match is upper-cased with full,
// locale-free Unicode rules when the text is valid UTF-8, and with ASCII letters only when it is
// not. Spaces are kept.
TEST(IbkrOrderMapping, StatusNormalisation) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ApiPending", "PENDING"},
      {"PendingSubmit", "PENDING"},
      {"PreSubmitted", "PENDING"},
      {"Submitted", "WORKING"},
      {"Filled", "FILLED"},
      {"Cancelled", "CANCELLED"},
      {"ApiCancelled", "CANCELLED"},
      {"Inactive", "REJECTED"},
      {"PendingCancel", "PENDINGCANCEL"},
      {"filled", "FILLED"},      // by upper-casing, not by the table
      {"inactive", "INACTIVE"},  // the table is case-sensitive
      {"submitted ", "SUBMITTED "},
      {"", ""},
      {"Straße", "STRASSE"},  // full Unicode upper-casing lengthens
      {"état ǆ", "ÉTAT Ǆ"},
      {"ﬁlled", "FILLED"},       // a ligature
      {"istanbul", "ISTANBUL"},  // no Turkish dotted capital I: the rules are locale-free
      {std::string("bad\xff"), std::string("BAD\xff")},  // not UTF-8: ASCII letters only
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(types::normalize_order_status(in), out) << in;
  }
}

// An account is paper only if its id begins with an exact "DU". The currency is always USD.
TEST(IbkrAccountMapping, PaperAccountsBeginWithDU) {
  struct Case {
    std::string id;
    bool paper;
  };
  for (const Case& c : std::vector<Case>{{"DU1234567", true},
                                         {"DU", true},
                                         {"U1234567", false},
                                         {"du1234567", false},
                                         {"XDU1", false},
                                         {"", false}}) {
    quillterm::Account a = types::account_from_ibkr(c.id);
    EXPECT_EQ(a.id, c.id);
    EXPECT_EQ(a.accountCode, c.id);
    EXPECT_EQ(a.currency, "USD");
    EXPECT_EQ(a.paperMoney, c.paper) << c.id;
    EXPECT_EQ(a.cashType, std::nullopt);
    EXPECT_EQ(a.tradeAssetTypes, std::nullopt);
  }
}

// The whole text must be a number: one optional sign, decimals with an exponent, inf/infinity or
// nan. Overflow gives infinity and underflow gives 0. Whitespace, commas, hex and doubled signs
// are refused.
TEST(IbkrNumbers, WholeTextMustBeANumber) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"100523.45", 100523.45},
      {"-12.5", -12.5},
      {"+3", 3.0},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"inf", inf},
      {"-infinity", -inf},
      {"1e999", inf},
      {"1e-999", 0.0},
      {"", std::nullopt},
      {"INDIVIDUAL", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1,000", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"0x10", std::nullopt},
      {"-", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(types::parse_float(text), want) << '"' << text << '"';
  }
  // NaN is checked separately because it never compares equal to itself, so an equality test would
  // always fail.
  auto nan = types::parse_float("nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

// Codes are matched by exact case. Anything else becomes Other("…") with quotes, backslashes and
// newlines escaped: A"B\C followed by a newline becomes Other("A\"B\\C\n").
TEST(IbkrSecurityTypes, NamesAndOthers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"STK", "Stock"},          {"OPT", "Option"},
      {"FUT", "Future"},         {"IND", "Index"},
      {"FOP", "FuturesOption"},  {"CASH", "ForexPair"},
      {"BAG", "Spread"},         {"WAR", "Warrant"},
      {"BOND", "Bond"},          {"CMDTY", "Commodity"},
      {"NEWS", "News"},          {"FUND", "MutualFund"},
      {"CRYPTO", "Crypto"},      {"CFD", "CFD"},
      {"stk", "Other(\"stk\")"}, {"IOPT", "Other(\"IOPT\")"},
      {"", "Other(\"\")"},       {"A\"B\\C\n", "Other(\"A\\\"B\\\\C\\n\")"},
  };
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(quillterm::ibkr::security_type_name(code), name) << code;
  }
}
