// Atmosphere frames into messages (length prefixes, tracking ids, malformed
// parts) and messages into broker events.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <random>

#include "dxtrade/types/frame.hpp"

namespace quillterm::dxtrade::types {
namespace {

using Msg = DxTradeMessage;

// UTF-16 code units of a valid UTF-8 text, as the platform counts message lengths.
size_t utf16_length(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n += c >= 0xF0 ? 2 : 1;
  return n;
}

// "len|text", the way message-size tracking sends one message.
std::string tracked(std::string_view text) {
  // For example, tracked("ab") is "2|ab". For kWide the prefix is smaller than its byte size,
  // since the two bytes of é count 1 and the four bytes of the emoji count 2.
  return fmt::format("{}|{}", utf16_length(text), text);
}

// describe indexes this list with m.value.index(), so its order has to follow the order of the
// alternatives in the message variant.
const char* const kVariantNames[] = {"Accounts",
                                     "AccountSwitched",
                                     "AccountMetrics",
                                     "Orders",
                                     "Positions",
                                     "Instruments",
                                     "Quote",
                                     "Trade",
                                     "Summary",
                                     "ShortLocateDestinations",
                                     "ShortLocateUpdate",
                                     "ShortLocateOrders",
                                     "DefaultRoutes",
                                     "UserSettings",
                                     "Ladder",
                                     "TimeAndSale",
                                     "OrderRejection",
                                     "Unknown"};

// "Quote", or "Unknown(QUOTE)" for an unknown message.
std::string describe(const Msg& m) {
  // Unknown is checked first so its original type string shows, letting rows tell "Unknown(QUOTE)"
  // from "Unknown(NOPE)".
  if (auto* u = m.get_if<Msg::Unknown>()) return fmt::format("Unknown({})", u->message_type);
  return kVariantNames[m.value.index()];
}

// Gives one name per message in frame order. Rows compare the whole vector, so both count and
// order are checked.
std::vector<std::string> describe(const AtmosphereFrame& f) {
  std::vector<std::string> out;
  for (const auto& m : f.messages) out.push_back(describe(m));
  return out;
}

// An envelope without accountId; kOrders below carries one. Neither holds a '|', so both survive a
// plain split at bars.
const std::string kQuote = R"({"type":"QUOTE","body":[{"symbol":"AAPL","bid":1.5}]})";
const std::string kOrders = R"({"type":"ORDERS","accountId":"A1","body":[]})";
// The rejection reason contains '|'. A split at every bar cuts this text apart, and only a correct
// length prefix keeps it whole.
const std::string kPiped =
    R"({"type":"MESSAGE","body":[{"messageCategory":"TRADE_LOG","parametersTO":)"
    R"({"orderStatus":"REJECTED","rejectReason":"price | limit","symbol":"AAPL"}}]})";
// Both ids have the tracking-id shape: 36 characters, all hex digits or dashes.
const std::string kUuid = "0123abcd-4567-89ef-ABCD-0123456789ab";
const std::string kUuid2 = "ffffffff-ffff-ffff-ffff-ffffffffffff";
// Non-ASCII text: 'é' is one code unit, the emoji two, and a '|' inside.
const std::string kWide =
    "{\"type\":\"MESSAGE\",\"body\":[{\"messageCategory\":\"TRADE_LOG\",\"parametersTO\":"
    "{\"orderStatus\":\"REJECTED\",\"rejectReason\":\"r\xC3\xA9jet | \xF0\x9F\x98\x80\"}}]}";

// messages holds the expected describe() names. An empty tracking_id means no part may be taken as
// the tracking id.
struct FrameCase {
  const char* name;
  std::string frame;
  std::vector<std::string> messages;
  std::optional<std::string> tracking_id;
};

TEST(DxFrame, PartsPrefixesAndTrackingIds) {
  using V = std::vector<std::string>;
  // The final 'g' makes this part neither an id nor JSON, so the frame yields nothing.
  const std::string bad_hex = "0123abcd-4567-89ef-ABCD-0123456789ag";
  // The rows show the following rules. A prefix that does not fit is ignored and the text still
  // splits at bars, but a bar inside a JSON string then loses that message (the kPiped rows). Only
  // a count in UTF-16 units keeps such text whole; a count in bytes does not. Only the first
  // id-shaped part becomes the tracking id, and a later one is handled as an envelope and dropped.
  const FrameCase cases[] = {
      {"tracked envelope", tracked(kQuote), V{"Quote"}, {}},
      {"prefix that does not match still splits", "5|" + kQuote, V{"Quote"}, {}},
      {"prefix longer than the frame", "999|" + kQuote, V{"Quote"}, {}},
      {"zero prefix", "0|" + kQuote, V{"Quote"}, {}},
      {"envelope alone", kQuote, V{"Quote"}, {}},
      {"only a prefix", "123", V{}, {}},
      {"only a prefix and its bar", "123|", V{}, {}},
      {"empty frame", "", V{}, {}},
      {"two bars", "||", V{}, {}},
      {"bars around an envelope", "|" + kQuote + "|", V{"Quote"}, {}},
      {"blank before digits is no prefix", " 12|" + kQuote, V{"Quote"}, {}},
      {"two envelopes split by a bar", kQuote + "|" + kOrders, V{"Quote", "Orders"}, {}},
      {"back to back tracked", tracked(kQuote) + tracked(kOrders), V{"Quote", "Orders"}, {}},
      {"tracked text with a bar", tracked(kPiped), V{"OrderRejection"}, {}},
      {"tracked, bars inside, back to back",
       tracked(kPiped) + tracked(kQuote) + tracked(kPiped),
       V{"OrderRejection", "Quote", "OrderRejection"},
       {}},
      {"bar inside untracked text loses it", kPiped, V{}, {}},
      {"bar inside text under a wrong prefix loses it", "7|" + kPiped, V{}, {}},
      {"length counted in UTF-16 units",
       tracked(kWide) + tracked(kWide),
       V{"OrderRejection", "OrderRejection"},
       {}},
      {"length counted in bytes is not believed",
       fmt::format("{}|{}", kWide.size(), kWide),
       V{},
       {}},
      {"prefix, tracking id", "36|" + kUuid, V{}, kUuid},
      {"wrong prefix, tracking id", "99|" + kUuid, V{}, kUuid},
      {"tracking id, then envelope", kUuid + "|" + kQuote, V{"Quote"}, kUuid},
      {"second id is an envelope", kUuid + "|" + kUuid2, V{}, kUuid},
      {"tracked protocol parts", tracked(kUuid + "|60000|X") + "|" + tracked(kQuote), V{"Quote"},
       kUuid},
      {"a 'g' is no hex digit", bad_hex, V{}, {}},
      {"35 characters", kUuid.substr(1), V{}, {}},
      {"37 characters", kUuid + "a", V{}, {}},
      {"dashes anywhere", std::string(36, '-') + "|" + kUuid, V{}, std::string(36, '-')},
      {"array envelope of a type alone", R"(["QUOTE"])", V{"Unknown(QUOTE)"}, {}},
      {"array envelope of four", R"(["QUOTE",null,[],1])", V{}, {}},
      {"keys in any order and an extra key",
       R"({"body":[],"extra":{"a":1},"accountId":7,"type":"POSITIONS"})",
       V{"Positions"},
       {}},
      {"no type", R"({"body":[]})", V{}, {}},
      {"numeric type", R"({"type":5,"body":[]})", V{}, {}},
      {"envelope then garbage in one part", kQuote + " x", V{}, {}},
      {"envelope then white space", kQuote + " \n", V{"Quote"}, {}},
      {"unknown type", R"({"type":"HEARTBEAT"})", V{"Unknown(HEARTBEAT)"}, {}},
      {"prefix ending inside a surrogate pair", "3|ab\xF0\x9F\x98\x80|" + kQuote, V{"Quote"}, {}},
      {"digits beyond any length", std::string(30, '9') + "|" + kQuote, V{"Quote"}, {}},
      {"prefix covering two envelopes splits them",
       R"(|36|["NOPE"]|{"type":"ORDERS","body":[]}|x)",
       V{"Unknown(NOPE)", "Orders"},
       {}},
      {"prefix covering an envelope and junk keeps the envelope",
       "10|" + kQuote + "|ab",
       V{"Quote"},
       {}},
  };
  // Each row is parsed on its own. The optional tracking_id is compared as a whole, so absent and
  // present differ.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}: {}", c.name, c.frame));
    AtmosphereFrame f = parse_atmosphere_frame(c.frame);
    EXPECT_EQ(describe(f), c.messages);
    EXPECT_EQ(f.tracking_id, c.tracking_id);
  }
}

// The split at every '|' that the platform's framing would allow without
// length prefixes: what it decodes is the least a frame must give.
std::vector<std::string> plain_split(std::string_view frame) {
  // Serves as the reference split. It cuts at every bar, skips empty and all-digit parts, takes
  // the first id-shaped part as the tracking id and decodes the rest as envelopes. It ignores
  // prefixes, so it loses any message with a bar inside.
  std::vector<std::string> out;
  bool have_id = false;
  size_t pos = 0;
  for (;;) {
    size_t bar = frame.find('|', pos);
    // When bar is npos, npos is passed as the count, which takes the rest of the frame.
    std::string_view p = frame.substr(pos, bar == std::string_view::npos ? bar : bar - pos);
    // Skips any all-digit part as a prefix, including a protocol value such as "60000".
    bool digits = !p.empty() && p.find_first_not_of("0123456789") == std::string_view::npos;
    bool id = p.size() == 36 && p.find_first_not_of("0123456789abcdefABCDEF-") == p.npos;
    if (!p.empty() && !digits) {
      // A second id-shaped part falls through to decode_envelope, matching the "second id is an
      // envelope" row.
      if (id && !have_id)
        have_id = true;
      else if (auto env = decode_envelope(p))
        out.push_back(describe(std::move(*env).into_message()));
    }
    // A trailing bar leaves an empty last part, which the !p.empty() check skips before returning.
    if (bar == std::string_view::npos) return out;
    pos = bar + 1;
  }
}

TEST(DxFrame, FindsEveryMessageThePlainSplitFinds) {
  // Random frames of envelopes (some with '|' inside), tracking ids, junk,
  // and prefixes that are right, wrong or happen to fit other text.
  const std::vector<std::string> pieces = {
      kQuote, kOrders, kPiped,  kWide, R"(["NOPE"])", R"(["T",null,[]])", kUuid, kUuid2, "x", "{",
      "]",    " ",     "60000", ""};
  // Uses a fixed seed, so every run draws the same 20000 frames and a failure reproduces. The
  // assertion also prints the frame.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 20000; ++round) {
    std::string frame;
    int n = 1 + static_cast<int>(rng() % 7);
    std::string pending;
    // Draws 1 to 7 pieces; each is followed by a bar when rng() % 3 is nonzero (two times in
    // three), so pieces often run together with no separator.
    for (int i = 0; i < n; ++i) pending += pieces[rng() % pieces.size()] + (rng() % 3 ? "|" : "");
    // Prefixes: the length of what follows, of a random stretch of it, or any number.
    size_t pos = 0;
    while (pos < pending.size()) {
      // take ranges from 1 to min(80, remaining), so no stretch is empty and the loop always
      // advances.
      size_t take = 1 + rng() % std::min<size_t>(80, pending.size() - pos);
      // Cases 0 and 1 each happen one time in four: a correct UTF-16 prefix for the stretch, or a
      // random number 0..59. Half the time there is no prefix.
      switch (rng() % 4) {
        case 0:
          // take counts bytes, so a stretch can end inside one of kWide's multi-byte characters.
          // The prefix then counts only the lead bytes it holds, and it may fit text that is not a
          // whole message.
          frame += fmt::format("{}|", utf16_length(pending.substr(pos, take)));
          break;
        case 1:
          frame += fmt::format("{}|", rng() % 60);
          break;
        default:
          break;
      }
      frame += pending.substr(pos, take);
      pos += take;
    }
    auto plain = plain_split(frame);
    auto ours = describe(parse_atmosphere_frame(frame));
    // Every message of the plain split, in order, among ours.
    size_t k = 0;
    for (size_t j = 0; j < ours.size() && k < plain.size(); ++j)
      if (ours[j] == plain[k]) ++k;
    ASSERT_EQ(k, plain.size()) << "frame: " << frame;
  }
}

TEST(DxFrame, TrackedMessageKeepsItsWholeText) {
  // kWide tests the UTF-16 count across é and the emoji. Both reasons must keep their '|' and the
  // bytes around it exactly.
  AtmosphereFrame f = parse_atmosphere_frame(tracked(kWide) + tracked(kPiped));
  ASSERT_EQ(f.messages.size(), 2u);
  auto* wide = f.messages[0].get_if<Msg::OrderRejection>();
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->reason, "r\xC3\xA9jet | \xF0\x9F\x98\x80");
  auto* piped = f.messages[1].get_if<Msg::OrderRejection>();
  ASSERT_NE(piped, nullptr);
  EXPECT_EQ(piped->reason, "price | limit");
}

TEST(DxFrame, HostileFramesAreDroppedWithoutHarm) {
  // Covers a megabyte of bars, deep nesting, a 65536-digit prefix, out-of-range numbers, invalid
  // UTF-8 and an embedded NUL. That last string is built with length 14 so the '\0' stays in it. A
  // frame may yield no messages at all; any that does come out must be Unknown and produce no
  // events.
  const std::string hostile[] = {
      std::string(1 << 20, '|'),
      std::string(1 << 20, '['),
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(1 << 16, '9') + "|",
      "1e999999",
      R"({"type":"QUOTE","body":[{"symbol":"A","bid":1e400}]})",
      R"({"type":"QUOTE","body":[{"symbol":"A","date":99999999999999999999999}]})",
      "{\"type\":\"Q\xFF\xFE\",\"body\":null}",
      "5|\xF0\x9F\x98|\xC3",
      std::string("{\"type\":\"A\0B\"}", 14),
  };
  for (const auto& frame : hostile) {
    // Traces only the first 40 bytes, since frames run to a megabyte.
    SCOPED_TRACE(frame.substr(0, 40));
    AtmosphereFrame f = parse_atmosphere_frame(frame);
    for (auto& m : f.messages) {
      // Whatever came through decodes into nothing that a broker would act on.
      EXPECT_TRUE(m.is<Msg::Unknown>()) << describe(m);
      EXPECT_TRUE(std::move(m).into_broker_events().empty());
    }
  }
  // A repeated prefix that never fits must not be re-counted from every bar.
  std::string many;
  // Builds 50000 repeats, 450000 bytes. Each 99999 prefix reaches deep into later parts, and "abc"
  // is no envelope, so the frame must yield nothing.
  for (int i = 0; i < 50000; ++i) many += "99999|abc";
  EXPECT_TRUE(parse_atmosphere_frame(many).messages.empty());
}

TEST(DxFrame, CharacterCountsNeverSplitASequence) {
  const std::string mixed = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a é 😀 z
  // Gives a as 1 byte, é as 2, the emoji as 4 and z as 1: 4 characters in 8 bytes. utf8_prefix
  // keeps whole characters only, and a count beyond the end returns the whole string.
  EXPECT_EQ(utf8_char_count(mixed), 4u);
  EXPECT_EQ(utf8_prefix(mixed, 0), "");
  EXPECT_EQ(utf8_prefix(mixed, 1), "a");
  EXPECT_EQ(utf8_prefix(mixed, 2), "a\xC3\xA9");
  EXPECT_EQ(utf8_prefix(mixed, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_prefix(mixed, 99), mixed);
  // a byte that starts no sequence is a character of its own
  const std::string broken = "\xF0\x9F\x98x\xFFy";
  // The four-byte lead F0 9F 98 is cut short by 'x', so each of its bytes counts on its own, and
  // so does 0xFF: 6 bytes, 6 characters. A prefix of 4 is therefore the first four bytes.
  EXPECT_EQ(utf8_char_count(broken), 6u);
  EXPECT_EQ(utf8_prefix(broken, 4), "\xF0\x9F\x98x");
}

// ---- messages into events ----

std::vector<BrokerEvent> events_of(const std::string& frame) {
  std::vector<BrokerEvent> out;
  // Flattens the events of every message in frame order.
  for (auto& m : parse_atmosphere_frame(frame).messages)
    for (auto& ev : std::move(m).into_broker_events()) out.push_back(std::move(ev));
  return out;
}

std::string envelope(std::string_view type, std::string_view body,
                     std::string_view account = "null") {
  // Uses the same shape as env in the diagnostics table but wrapped with tracked, so envelopes can
  // be concatenated without bars and bodies holding bars survive.
  return tracked(fmt::format(R"({{"type":"{}","accountId":{},"body":{}}})", type, account, body));
}

TEST(DxEvents, AccountsAreNormalised) {
  auto evs = events_of(envelope("ACCOUNTS", R"({"currentAccount":{"id":12345,"paperMoney":true},
                      "availableAccounts":[{"id":12345},{"id":null,"accountCode":"C"},{"id":"A3"}]})"));
  ASSERT_EQ(evs.size(), 1u);
  auto* a = evs[0].get_if<BrokerEvent::Accounts>();
  ASSERT_NE(a, nullptr);
  // Ids become strings: numeric 12345 gives "12345", and a string id is kept.
  ASSERT_EQ(a->accounts.size(), 3u);
  EXPECT_EQ(a->accounts[0].id, "12345");
  // A null id becomes an empty string, whereas a missing id key, as below, fails the whole
  // message.
  EXPECT_EQ(a->accounts[1].id, "");
  EXPECT_EQ(a->accounts[1].accountCode, "C");
  EXPECT_EQ(a->accounts[2].id, "A3");
  ASSERT_TRUE(a->current.has_value());
  EXPECT_EQ(a->current->id, "12345");
  EXPECT_EQ(a->current->paperMoney, true);

  auto none = events_of(envelope("ACCOUNTS", R"({"availableAccounts":[]})"));
  ASSERT_EQ(none.size(), 1u);
  // Without currentAccount, current stays empty, but the Accounts event is still produced.
  EXPECT_FALSE(none[0].get_if<BrokerEvent::Accounts>()->current.has_value());
  // an account without an id spoils the message: no events at all
  EXPECT_TRUE(
      events_of(envelope("ACCOUNTS", R"({"availableAccounts":[{"accountCode":"C"}]})")).empty());
}

TEST(DxEvents, OneEventPerListMessageEvenWhenEmpty) {
  auto evs = events_of(
      envelope("ORDERS", "[]", R"("A1")") + envelope("POSITIONS", "[]", "9") +
      envelope("INSTRUMENTS", "[]") + envelope("ACCOUNT_SWITCHED", R"({"accountId":"A2"})") +
      envelope("ACCOUNT_METRICS", R"({"allMetrics":{"equity":5}})", R"("A1")") +
      envelope("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":["D"]})") +
      envelope("KSDQ_DEFAULT_BROKERAGE_ROUTING", R"({"defaultRoutes":{"A1":{"STOCK":"SMART"}}})") +
      envelope("USER_SETTINGS", R"({"settings":{"k":"v"}})"));
  // Eight envelopes give eight events in the same order, empty lists included.
  ASSERT_EQ(evs.size(), 8u);
  ASSERT_TRUE(evs[0].is<BrokerEvent::Orders>());
  EXPECT_EQ(evs[0].get_if<BrokerEvent::Orders>()->account_id, "A1");
  EXPECT_TRUE(evs[0].get_if<BrokerEvent::Orders>()->orders.empty());
  ASSERT_TRUE(evs[1].is<BrokerEvent::Positions>());
  // A numeric envelope accountId 9 arrives as the string "9", and a quoted "A1" as A1.
  EXPECT_EQ(evs[1].get_if<BrokerEvent::Positions>()->account_id, "9");
  ASSERT_TRUE(evs[2].is<BrokerEvent::Instruments>());
  ASSERT_TRUE(evs[3].is<BrokerEvent::AccountSwitched>());
  EXPECT_EQ(evs[3].get_if<BrokerEvent::AccountSwitched>()->account_id, "A2");
  ASSERT_TRUE(evs[4].is<BrokerEvent::AccountMetrics>());
  EXPECT_EQ(evs[4].get_if<BrokerEvent::AccountMetrics>()->account_id, "A1");
  EXPECT_EQ(evs[4].get_if<BrokerEvent::AccountMetrics>()->metrics.equity, 5.0);
  ASSERT_TRUE(evs[5].is<BrokerEvent::ShortLocateDestinations>());
  EXPECT_EQ(evs[5].get_if<BrokerEvent::ShortLocateDestinations>()->destinations,
            std::vector<std::string>{"D"});
  ASSERT_TRUE(evs[6].is<BrokerEvent::DefaultRoutes>());
  EXPECT_EQ(evs[6].get_if<BrokerEvent::DefaultRoutes>()->routes.at("A1").at("STOCK"), "SMART");
  ASSERT_TRUE(evs[7].is<BrokerEvent::UserSettings>());
  EXPECT_EQ(evs[7].get_if<BrokerEvent::UserSettings>()->settings.at("k"), "v");
}

TEST(DxEvents, QuotesBecomeOnePriceUpdateEach) {
  auto evs = events_of(
      envelope("QUOTE", R"([{"symbol":"A","bid":1},{"symbol":"B","ask":2},{"symbol":"C"}])") +
      envelope("QUOTE", "[]") + envelope("TRADE", R"([{"symbol":"D","last":3,"volume":4}])") +
      envelope("SUMMARY", R"([{"symbol":"E","dayHigh":1}])"));
  std::vector<std::string> symbols;
  for (const auto& ev : evs) {
    auto* p = ev.get_if<BrokerEvent::PriceUpdate>();
    ASSERT_NE(p, nullptr);
    symbols.push_back(p->quote.symbol);
  }
  // C carries no prices yet still gives an update, and the empty QUOTE gives none. Every event
  // must be a PriceUpdate and only four symbols appear, so the SUMMARY envelope yields no event
  // here.
  EXPECT_EQ(symbols, (std::vector<std::string>{"A", "B", "C", "D"}));
  EXPECT_EQ(evs[3].get_if<BrokerEvent::PriceUpdate>()->quote.volume, 4);
}

TEST(DxEvents, ShortLocates) {
  auto evs = events_of(envelope("SHORT_LOCATE_ORDER", R"([{"orderId":1},{"orderId":2}])") +
                       envelope("SHORT_LOCATE_ORDER", "[]") +
                       envelope("SHORT_LOCATE_STATUS", R"({"id":"S","status":"EXPIRED"})"));
  // Each SHORT_LOCATE_ORDER element becomes its own update and the empty list adds none: 2 + 0 + 1
  // = 3.
  ASSERT_EQ(evs.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& ev : evs) {
    auto* u = ev.get_if<BrokerEvent::ShortLocateUpdate>();
    ASSERT_NE(u, nullptr);
    ids.push_back(u->request.id);
  }
  // Numeric orderIds come through as the string ids "1" and "2".
  EXPECT_EQ(ids, (std::vector<std::string>{"1", "2", "S"}));
  EXPECT_EQ(evs[2].get_if<BrokerEvent::ShortLocateUpdate>()->request.status,
            ShortLocateStatus::Expired);
}

TEST(DxEvents, LadderKeepsOnlyTheOrderBook) {
  auto evs = events_of(envelope("LADDER", R"([
      {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"COMPOSITE_REGIONAL"},"bids":[[1,1]]},
      {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"ORDER"},
       "bids":[{"price":189.5,"size":300,
                "marketMakerTOs":[{"exchangeCode":"NSDQ","size":200},{"exchangeCode":"ARCA"}]},
               {"price":189.4,"size":100}],
       "asks":[{"price":189.6,"size":50}]},
      {"orderBookSymbol":{"symbol":"AAPL","modelFilter":"order"}}])"));
  // Of the three entries, only one event results: the entry with modelFilter "ORDER". The
  // COMPOSITE_REGIONAL entry and the lowercase "order" entry add nothing.
  ASSERT_EQ(evs.size(), 1u);
  auto* l = evs[0].get_if<BrokerEvent::Ladder>();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->symbol, "AAPL");
  using Ex = std::vector<std::pair<std::string, std::int64_t>>;
  // A market maker without a size is kept with 0, and a level without marketMakerTOs has an empty
  // list.
  EXPECT_EQ(l->bids, (std::vector<LadderLevel>{{189.5, 300, Ex{{"NSDQ", 200}, {"ARCA", 0}}},
                                               {189.4, 100, Ex{}}}));
  EXPECT_EQ(l->asks, (std::vector<LadderLevel>{{189.6, 50, Ex{}}}));

  // An empty LADDER list gives no event.
  EXPECT_TRUE(events_of(envelope("LADDER", "[]")).empty());
  // Array-shaped symbol and a fractional size fail to decode, as in the diagnostics "ladder
  // failure" row, so no event comes out.
  EXPECT_TRUE(
      events_of(envelope("LADDER", R"([{"orderBookSymbol":["A","ORDER"],"bids":[[1,10.5]]}])"))
          .empty());
}

TEST(DxEvents, TimeAndSaleGivesOneEventPerPrint) {
  auto evs = events_of(envelope("TIME_AND_SALE", R"([
      {"symbol":"AAPL","list":[{"time":1,"exchangeCode":"Q","price":10,"size":1,"type":"T"},
                               {"time":2,"price":11,"size":2.5}]},
      {"symbol":"MSFT","list":[{"time":3,"exchangeCode":null,"price":20,"size":3},
                               {"time":4,"exchangeCode":"N","price":21,"size":4},
                               {"time":5,"exchangeCode":"P","price":22,"size":5}]},
      {"symbol":"IBM","list":[]}])"));
  // Two AAPL prints plus three MSFT prints give five events, and IBM's empty list adds none.
  ASSERT_EQ(evs.size(), 5u);
  std::vector<std::string> got;
  for (const auto& ev : evs) {
    auto* t = ev.get_if<BrokerEvent::TimeAndSale>();
    ASSERT_NE(t, nullptr);
    got.push_back(
        fmt::format("{} {} {} {} {}", t->symbol, t->exchange, t->time, t->price, t->size));
  }
  // A missing or null exchange code becomes an empty string, hence the double spaces. A fractional
  // size such as 2.5 is kept.
  EXPECT_EQ(got, (std::vector<std::string>{"AAPL Q 1 10 1", "AAPL  2 11 2.5", "MSFT  3 20 3",
                                           "MSFT N 4 21 4", "MSFT P 5 22 5"}));
}

TEST(DxEvents, RejectionAndUnknown) {
  auto evs = events_of(tracked(kPiped) + envelope("HEARTBEAT", "{}") +
                       envelope("MESSAGE", R"([{"messageCategory":"OTHER"}])"));
  // Only the kPiped rejection yields an event. The unknown HEARTBEAT and a MESSAGE of another
  // category give none.
  ASSERT_EQ(evs.size(), 1u);
  auto* r = evs[0].get_if<BrokerEvent::OrderRejection>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->symbol, "AAPL");
  EXPECT_EQ(r->reason, "price | limit");
  // A rejection with no code carries an empty string.
  EXPECT_EQ(r->code, "");
}

}  // namespace
}  // namespace quillterm::dxtrade::types
