// Decoding of every message the client reads, from layouts built by the fake gateway's own
// writers (an independent reading of the same protocol notes).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ibkr/tws/messages.hpp"
#include "tests/fakes/fake_tws.hpp"
#include "tests/fakes/fake_tws_messages.hpp"

namespace tws = quillterm::ibkr::tws;
namespace msg = quillterm::ibkr::tws::msg;
namespace fake = quillterm::fakes;
namespace wm = quillterm::fakes::tws_msg;

namespace {

// msg::decode takes only the payload, so the helper drops the four-byte length prefix from the
// frame that the fake writer builds. What remains is the run of NUL-terminated fields.
msg::Incoming decode(const fake::TwsFields& fields) {
  return msg::decode(fake::tws_frame(fields).substr(4));
}

// Unwraps one expected alternative without ever throwing. A Malformed result records its reason,
// and any other wrong alternative records its variant index. Both paths return a
// default-constructed T, so the test's later checks fail on default values instead of aborting on
// bad_variant_access.
template <class T>
T decode_as(const fake::TwsFields& fields) {
  auto m = decode(fields);
  if (auto* bad = std::get_if<msg::Malformed>(&m)) {
    ADD_FAILURE() << "malformed: " << bad->reason;
    return T{};
  }
  EXPECT_TRUE(std::holds_alternative<T>(m)) << "variant index " << m.index();
  return std::holds_alternative<T>(m) ? std::get<T>(m) : T{};
}

}  // namespace

TEST(TwsMessages, ErrorMessagesAreClassified) {
  struct Case {
    int id;
    int code;
    tws::NoticeKind kind;
  };
  using K = tws::NoticeKind;
  // The same code can be classified differently depending on the id. Code 2104 is Info with id -1
  // but Error with id 9003. Codes with id 7 split between Warning and Error, and an unlisted code
  // such as 55555 falls to Error.
  for (const Case& c : std::vector<Case>{{-1, 2104, K::Info},
                                         {-1, 2106, K::Info},
                                         {-1, 2158, K::Info},
                                         {-1, 2150, K::Info},
                                         {-1, 2103, K::Connectivity},
                                         {-1, 2110, K::Connectivity},
                                         {-1, 1100, K::Connectivity},
                                         {-1, 1102, K::Connectivity},
                                         {-1, 1300, K::Connectivity},
                                         {-1, 326, K::Error},
                                         {7, 399, K::Warning},
                                         {7, 2109, K::Warning},
                                         {7, 2137, K::Warning},
                                         {7, 10349, K::Warning},
                                         {7, 201, K::Error},
                                         {7, 202, K::Error},
                                         {9003, 2104, K::Error},
                                         {-1, 55555, K::Error}}) {
    EXPECT_EQ(tws::classify_notice(c.id, c.code), c.kind) << c.id << " " << c.code;
  }

  auto n = decode_as<tws::Notice>(
      wm::error(1001, 201, "Order rejected - reason: Soci\\u00e9t\\u00e9", "{\"k\":\"v\"}"));
  EXPECT_EQ(n.id, 1001);
  EXPECT_EQ(n.code, 201);
  EXPECT_EQ(n.message, "Order rejected - reason: Soci\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(n.advancedOrderRejectJson, "{\"k\":\"v\"}");
  EXPECT_EQ(n.kind, tws::NoticeKind::Error);
  // A sender that leaves out the reject JSON still gets its error through.
  auto short_form = decode_as<tws::Notice>({"4", "2", "-1", "2104", "farm OK"});
  EXPECT_EQ(short_form.message, "farm OK");
  // The short form goes through the same classification as the table above: id -1 with code 2104
  // gives Info.
  EXPECT_EQ(short_form.kind, tws::NoticeKind::Info);
}

TEST(TwsMessages, SmallMessages) {
  EXPECT_EQ(decode_as<msg::NextValidId>(wm::next_valid_id(1001)).orderId, 1001);
  // The accounts list stays exactly as sent, trailing comma included; breaking it into accounts is
  // left to split_accounts, tested at the end of this file.
  EXPECT_EQ(decode_as<msg::ManagedAccounts>(wm::managed_accounts("U111,U222,")).accountsList,
            "U111,U222,");
  // The end markers carry no data of their own, so only the alternative they decode to is checked.
  EXPECT_TRUE(std::holds_alternative<msg::PositionEnd>(decode(wm::position_end())));
  EXPECT_TRUE(std::holds_alternative<msg::OpenOrderEnd>(decode(wm::open_order_end())));
  EXPECT_EQ(decode_as<msg::AccountSummaryEnd>(wm::account_summary_end(9001)).reqId, 9001);
  EXPECT_EQ(decode_as<msg::ContractDataEnd>(wm::contract_details_end(9004)).reqId, 9004);

  // Summary values stay text even when they look numeric, so "100523.45" comes back character for
  // character.
  auto a = decode_as<msg::AccountSummary>(
      wm::account_summary(9001, "DU1234567", "NetLiquidation", "100523.45", "USD"));
  EXPECT_EQ(a.reqId, 9001);
  EXPECT_EQ(a.row.account, "DU1234567");
  EXPECT_EQ(a.row.tag, "NetLiquidation");
  EXPECT_EQ(a.row.value, "100523.45");
  EXPECT_EQ(a.row.currency, "USD");

  auto p = decode_as<msg::PnlUpdate>(wm::pnl(9002, "123.45", "-67.89", "10.5"));
  EXPECT_EQ(p.reqId, 9002);
  EXPECT_EQ(p.pnl.dailyPnL, 123.45);
  EXPECT_EQ(p.pnl.unrealizedPnL, -67.89);
  EXPECT_EQ(p.pnl.realizedPnL, 10.5);
  // Absent values are handled differently per field. Max double in dailyPnL becomes NaN, but the
  // same text in unrealizedPnL becomes nullopt, and so does an empty realizedPnL.
  auto none = decode_as<msg::PnlUpdate>(
      wm::pnl(9002, "1.7976931348623157E308", "1.7976931348623157E308", ""));
  EXPECT_TRUE(std::isnan(none.pnl.dailyPnL));
  EXPECT_EQ(none.pnl.unrealizedPnL, std::nullopt);
  EXPECT_EQ(none.pnl.realizedPnL, std::nullopt);

  auto raw = decode({"11", "1", "x"});
  ASSERT_TRUE(std::holds_alternative<tws::RawMessage>(raw));
  EXPECT_EQ(std::get<tws::RawMessage>(raw).messageId, 11);
  EXPECT_EQ(std::get<msg::Unknown>(decode({"777", "1", "x"})).messageId, 777);
}

TEST(TwsMessages, PositionsAndStatuses) {
  // Only the position is overridden. The account, the AAPL contract fields and avgCost expected
  // below come from the spec's defaults.
  wm::PositionSpec spec;
  spec.position = "-12.5";
  auto p = decode_as<tws::Position>(wm::position(spec));
  EXPECT_EQ(p.account, "DU1234567");
  EXPECT_EQ(p.contract.conId, 265598);
  EXPECT_EQ(p.contract.symbol, "AAPL");
  EXPECT_EQ(p.contract.secType, "STK");
  EXPECT_EQ(p.contract.exchange, "NASDAQ");
  EXPECT_EQ(p.contract.currency, "USD");
  EXPECT_EQ(p.contract.tradingClass, "NMS");
  EXPECT_EQ(p.position, -12.5);
  EXPECT_EQ(p.avgCost, 150.1234);
  // Older position versions lack tradingClass (2) and avgCost (3).
  auto v1 = decode_as<tws::Position>(
      {"61", "1", "DU1", "1", "X", "STK", "", "0", "", "", "", "USD", "X", "5"});
  EXPECT_EQ(v1.position, 5);
  EXPECT_EQ(v1.avgCost, 0);

  wm::OrderStatusSpec st;
  st.status = "Filled";
  st.filled = "100";
  st.remaining = "0";
  st.avgFillPrice = "150.2";
  // The permId is larger than 2147483647, so it only survives decoding if it is read as a 64-bit
  // integer.
  st.permId = "9123456789012";
  st.whyHeld = "locate";
  auto s = decode_as<tws::OrderStatus>(wm::order_status(st));
  EXPECT_EQ(s.orderId, 1001);
  EXPECT_EQ(s.status, "Filled");
  EXPECT_EQ(s.filled, 100);
  EXPECT_EQ(s.remaining, 0);
  EXPECT_EQ(s.avgFillPrice, 150.2);
  EXPECT_EQ(s.permId, 9123456789012LL);
  EXPECT_EQ(s.whyHeld, "locate");
}

TEST(TwsMessages, PlainOpenOrderHas141FieldsAndDecodes) {
  wm::OpenOrderSpec spec;
  auto fields = wm::open_order(spec);
  // The asserted size keeps the drop indexes below in range; 140 is the last field of the 141.
  ASSERT_EQ(fields.size(), 141u);
  auto o = decode_as<tws::OpenOrder>(fields);
  EXPECT_EQ(o.orderId, 7);
  EXPECT_EQ(o.contract.conId, 265598);
  EXPECT_EQ(o.contract.symbol, "AAPL");
  EXPECT_EQ(o.contract.exchange, "SMART");
  EXPECT_EQ(o.order.action, "BUY");
  EXPECT_EQ(o.order.totalQuantity, 10);
  EXPECT_EQ(o.order.orderType, "LMT");
  EXPECT_EQ(o.order.lmtPrice, 140.0);
  EXPECT_EQ(o.order.auxPrice, 0.0);
  EXPECT_EQ(o.order.tif, "GTC");
  EXPECT_EQ(o.order.account, "DU1234567");
  EXPECT_EQ(o.order.orderRef, "old-7");
  EXPECT_EQ(o.order.permId, 987654321);
  EXPECT_EQ(o.orderState.status, "Submitted");
  // The default spec's order state carries no commission, which decodes to nullopt rather than to
  // a number.
  EXPECT_EQ(o.orderState.commission, std::nullopt);

  // A limit price of max double is "none"; so is an empty one.
  spec.lmtPrice = "1.7976931348623157E308";
  EXPECT_EQ(decode_as<tws::OpenOrder>(wm::open_order(spec)).order.lmtPrice, std::nullopt);
  spec.lmtPrice = "";
  EXPECT_EQ(decode_as<tws::OpenOrder>(wm::open_order(spec)).order.lmtPrice, std::nullopt);

  // One field less anywhere makes it unreadable rather than wrongly read.
  for (std::size_t drop : {1u, 40u, 93u, 140u}) {
    auto shorter = fields;
    // The cast is needed because iterator offsets are signed. Dropping index 1 shifts every later
    // field by one, and the decoder has to notice the shortfall instead of reading shifted values.
    shorter.erase(shorter.begin() + static_cast<long>(drop));
    EXPECT_TRUE(std::holds_alternative<msg::Malformed>(decode(shorter))) << drop;
  }
}

// Each case switches on one variable-length group. Status, warningText and account are read after
// the groups, so they only come back right if every group's fields were consumed exactly.
TEST(TwsMessages, OpenOrderLayoutGroupsAreWalked) {
  struct Case {
    const char* what;
    void (*set)(wm::OpenOrderSpec&);
  };
  const std::vector<Case> cases = {
      {"empty delta-neutral type", [](wm::OpenOrderSpec& s) { s.deltaNeutralOrderType = ""; }},
      {"combo legs", [](wm::OpenOrderSpec& s) { s.comboLegs = 2; }},
      {"order combo leg prices", [](wm::OpenOrderSpec& s) { s.orderComboLegPrices = 3; }},
      {"smart combo params", [](wm::OpenOrderSpec& s) { s.smartComboParams = 2; }},
      {"scale", [](wm::OpenOrderSpec& s) { s.scale = true; }},
      {"hedge", [](wm::OpenOrderSpec& s) { s.hedge = true; }},
      {"delta-neutral contract", [](wm::OpenOrderSpec& s) { s.deltaNeutralContract = true; }},
      {"algo without params", [](wm::OpenOrderSpec& s) { s.algoParams = 0; }},
      {"algo params", [](wm::OpenOrderSpec& s) { s.algoParams = 2; }},
      {"PEG BENCH", [](wm::OpenOrderSpec& s) { s.orderType = "PEG BENCH"; }},
      {"conditions", [](wm::OpenOrderSpec& s) { s.conditions = 2; }},
      {"everything",
       [](wm::OpenOrderSpec& s) {
         s.comboLegs = 1;
         s.orderComboLegPrices = 1;
         s.smartComboParams = 1;
         s.scale = s.hedge = s.deltaNeutralContract = true;
         s.algoParams = 1;
       }},
  };
  for (const Case& c : cases) {
    wm::OpenOrderSpec spec;
    spec.status = "PreSubmitted";
    spec.warningText = "after the groups";
    c.set(spec);
    auto o = decode_as<tws::OpenOrder>(wm::open_order(spec));
    EXPECT_EQ(o.orderState.status, "PreSubmitted") << c.what;
    EXPECT_EQ(o.orderState.warningText, "after the groups") << c.what;
    EXPECT_EQ(o.order.account, "DU1234567") << c.what;
  }
  wm::OpenOrderSpec negative;
  auto f = wm::open_order(negative);
  // A negative count must be rejected rather than read as zero legs.
  f[78] = "-1";  // comboLegsCount
  EXPECT_TRUE(std::holds_alternative<msg::Malformed>(decode(f)));
  // A count of 2147483647 has to end in Malformed once the fields run out, not in a loop over that
  // many legs.
  f[78] = "2147483647";  // far more legs than fields
  EXPECT_TRUE(std::holds_alternative<msg::Malformed>(decode(f)));
}

TEST(TwsMessages, SymbolSamplesOfTheFixture) {
  // Each description is eight fields plus one per derivative type: conId, symbol, secType,
  // primaryExchange, currency, a type count, the types, the description and one more field. The
  // first has a count of 5, giving 13 fields; the second has 0, giving 8. Two descriptions after
  // the id, reqId and count make 24 fields.
  auto s = decode_as<msg::SymbolSamples>(
      {"79",       "9003", "2",   "265598", "AAPL", "STK", "NASDAQ",    "USD",
       "5",        "CFD",  "OPT", "IOPT",   "WAR",  "BAG", "APPLE INC", "",
       "38708077", "AAPL", "STK", "MEXI",   "MXN",  "0",   "APPLE INC", ""});
  EXPECT_EQ(s.reqId, 9003);
  ASSERT_EQ(s.descriptions.size(), 2u);
  EXPECT_EQ(s.descriptions[0].contract.conId, 265598);
  EXPECT_EQ(s.descriptions[0].contract.primaryExchange, "NASDAQ");
  EXPECT_EQ(s.descriptions[0].contract.description, "APPLE INC");
  EXPECT_EQ(s.descriptions[0].derivativeSecTypes,
            (std::vector<std::string>{"CFD", "OPT", "IOPT", "WAR", "BAG"}));
  EXPECT_EQ(s.descriptions[1].contract.conId, 38708077);
  EXPECT_EQ(s.descriptions[1].contract.currency, "MXN");
  EXPECT_TRUE(s.descriptions[1].derivativeSecTypes.empty());

  // The count of a billion cannot be met by the two remaining fields. The reqId is read before the
  // count, so the Malformed result still carries 9003.
  auto huge = decode({"79", "9003", "1000000000", "1", "A"});
  ASSERT_TRUE(std::holds_alternative<msg::Malformed>(huge));
  EXPECT_EQ(std::get<msg::Malformed>(huge).reqId, 9003) << "the waiting request can be told";
}

TEST(TwsMessages, ContractDetailsWalkTheirVariableParts) {
  wm::ContractDetailsSpec spec;
  spec.longName = "Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale";
  auto plain = wm::contract_details(9004, spec);
  // 44 fields is the plain layout, with two trading sessions, two liquid sessions and one sec id.
  // The cases below grow the variable parts.
  ASSERT_EQ(plain.size(), 44u);
  auto d = decode_as<msg::ContractData>(plain);
  EXPECT_EQ(d.reqId, 9004);
  EXPECT_EQ(d.details.contract.conId, 265598);
  EXPECT_EQ(d.details.contract.symbol, "AAPL");
  EXPECT_EQ(d.details.contract.primaryExchange, "NASDAQ");
  EXPECT_EQ(d.details.contract.multiplier, "");
  EXPECT_EQ(d.details.minTick, 0.01);
  EXPECT_EQ(d.details.longName, "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale");
  EXPECT_EQ(d.details.timeZoneId, "US/Eastern");
  // Trading hours are one field split on ';' into sessions.
  EXPECT_EQ(d.details.tradingHours, (std::vector<std::string>{"20250102:0400-20250102:2000",
                                                              "20250103:0400-20250103:2000"}));
  EXPECT_EQ(d.details.liquidHours.size(), 2u);
  ASSERT_EQ(d.details.secIdList.size(), 1u);
  EXPECT_EQ(d.details.secIdList[0].second, "US0378331005");
  EXPECT_EQ(d.details.stockType, "COMMON");
  EXPECT_EQ(d.details.suggestedSizeIncrement, 100);

  wm::ContractDetailsSpec more = spec;
  more.secIds = {{"ISIN", "X"}, {"CUSIP", "Y"}, {"FIGI", "Z"}};
  more.ineligibilityReasons = {{"1", "reason"}};
  more.tradingHours = "20250104:CLOSED;;20250105:CLOSED";
  auto m = decode_as<msg::ContractData>(wm::contract_details(1, more));
  EXPECT_EQ(m.details.secIdList.size(), 3u);
  EXPECT_EQ(m.details.stockType, "COMMON");
  EXPECT_EQ(m.details.tradingHours,
            (std::vector<std::string>{"20250104:CLOSED", "20250105:CLOSED"}));

  wm::ContractDetailsSpec fund = spec;
  fund.secType = "FUND";
  // A FUND secType still decodes stockType the same way as a stock.
  auto f = decode_as<msg::ContractData>(wm::contract_details(2, fund));
  EXPECT_EQ(f.details.contract.secType, "FUND");
  EXPECT_EQ(f.details.stockType, "COMMON");

  // Dropping the last field yields Malformed that still names reqId 9004, read before the
  // shortfall.
  auto cut = plain;
  cut.pop_back();
  auto bad = decode(cut);
  ASSERT_TRUE(std::holds_alternative<msg::Malformed>(bad));
  EXPECT_EQ(std::get<msg::Malformed>(bad).reqId, 9004);
}

TEST(TwsMessages, UnreadableInputsNeverThrowAndSayWhy) {
  // The inputs are: an empty payload, one with no NUL, a non-numeric id, an empty id, and id 61
  // with nothing after it. The last literal is split as "5\0" "7\0" so that \07 is not read as a
  // single octal escape, giving four bytes. Each input must give Malformed with a non-empty
  // reason.
  for (std::string payload : {std::string(), std::string("x"), std::string("abc\0", 4),
                              std::string("\0", 1), std::string("61\0", 3),
                              std::string("5\0"
                                          "7\0",
                                          4)}) {
    auto m = msg::decode(payload);
    ASSERT_TRUE(std::holds_alternative<msg::Malformed>(m)) << payload;
    EXPECT_FALSE(std::get<msg::Malformed>(m).reason.empty());
  }
}

TEST(TwsMessages, AccountListsAndSessionsSplit) {
  using V = std::vector<std::string>;
  // Entries are trimmed of spaces and tabs, and empty entries are dropped. That is why ",," and ""
  // both give an empty list and a trailing comma adds nothing.
  EXPECT_EQ(msg::split_accounts("DU1234567"), (V{"DU1234567"}));
  EXPECT_EQ(msg::split_accounts("U111,U222,"), (V{"U111", "U222"}));
  EXPECT_EQ(msg::split_accounts(" U1 , ,U2\t"), (V{"U1", "U2"}));
  EXPECT_EQ(msg::split_accounts(",,"), V{});
  EXPECT_EQ(msg::split_accounts(""), V{});
  // Sessions drop the empty entry after a trailing ';'.
  EXPECT_EQ(msg::split_sessions("a;b;"), (V{"a", "b"}));
  EXPECT_EQ(msg::split_sessions(""), V{});
}
