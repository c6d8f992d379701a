// The wire codec without sockets: framing, value reading and writing, request layouts.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ibkr/tws/requests.hpp"
#include "ibkr/tws/wire.hpp"
#include "tws_test_data.hpp"

namespace tws = quillterm::ibkr::tws;
namespace wire = quillterm::ibkr::tws::wire;
namespace req = quillterm::ibkr::tws::req;

namespace {

// Builds raw bytes from ints, so expected frames can hold zeros and values above 0x7F.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// The fields of one encoded frame (after checking its length prefix).
std::vector<std::string> fields_of(const std::string& frame) {
  EXPECT_GE(frame.size(), 4u);
  // The prefix is a big-endian 32-bit count of payload bytes. For example, 0,0,0,6 gives 6, which
  // must equal the frame size minus four.
  auto len = (static_cast<unsigned char>(frame[0]) << 24) |
             (static_cast<unsigned char>(frame[1]) << 16) |
             (static_cast<unsigned char>(frame[2]) << 8) | static_cast<unsigned char>(frame[3]);
  EXPECT_EQ(static_cast<std::size_t>(len), frame.size() - 4);
  std::vector<std::string> out;
  std::string cur;
  // Splits on NUL. Each field must end in NUL, so leftover text in cur at the end means the
  // payload was cut short.
  for (std::size_t i = 4; i < frame.size(); ++i) {
    if (frame[i] == '\0') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(frame[i]);
    }
  }
  EXPECT_TRUE(cur.empty()) << "payload must end with NUL";
  return out;
}

// A refused request fails the test and prints the builder's stated problem before the frame is
// checked.
std::vector<std::string> fields_of(const req::Encoded& e) {
  EXPECT_TRUE(e.ok()) << e.problem;
  return fields_of(e.frame);
}

}  // namespace

TEST(TwsWire, OpeningAnnouncesVersions100To193) {
  // The opening is compared byte for byte, including the raw bytes that precede the readable text.
  EXPECT_EQ(wire::opening(), bytes({0x41, 0x50, 0x49, 0x00, 0x00, 0x00, 0x00, 0x09, 0x76, 0x31,
                                    0x30, 0x30, 0x2E, 0x2E, 0x31, 0x39, 0x33}));
}

TEST(TwsWire, BuilderWritesLengthPrefixAndNulTerminatedFields) {
  wire::MessageBuilder b;
  b.integer(8).integer(1).integer(1);
  // Three one-character fields with their NULs make 6 payload bytes, hence the 0,0,0,6 prefix.
  // field_count counts fields, not bytes.
  EXPECT_EQ(b.frame(), bytes({0, 0, 0, 6, '8', 0, '1', 0, '1', 0}));
  EXPECT_EQ(b.field_count(), 3u);
}

TEST(TwsWire, RealsAreShortestFixedDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  // Values are written without exponents or trailing zeros. For example, 1e16 becomes 17 digits,
  // 0.00001 stays fixed-point, and -0.0 loses its sign.
  for (const Case& c : std::vector<Case>{{150.25, "150.25"},
                                         {0.01, "0.01"},
                                         {100, "100"},
                                         {0.5, "0.5"},
                                         {12.25, "12.25"},
                                         {0.00001, "0.00001"},
                                         {-3.5, "-3.5"},
                                         {-0.0, "0"},
                                         {1234567.89, "1234567.89"},
                                         {1e16, "10000000000000000"}}) {
    wire::MessageBuilder b;
    b.real(c.value);
    ASSERT_TRUE(b.ok());
    std::string expected = std::string(c.text) + '\0';
    EXPECT_EQ(b.frame().substr(4), expected) << c.text;
  }
  wire::MessageBuilder absent;
  // An absent value becomes an empty field: a lone NUL, so the prefix says 1.
  absent.real(std::optional<double>{});
  EXPECT_EQ(absent.frame(), bytes({0, 0, 0, 1, 0}));
}

TEST(TwsWire, BuilderRefusesWhatWouldCorruptTheFrame) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Any NUL would split the field, and bytes outside printable ASCII are refused. The refused ones
  // include the two UTF-8 bytes of ü, a tab and a newline, while punctuation, a space and the
  // empty string are accepted.
  for (const Case& c : std::vector<Case>{{"AAPL", true},
                                         {"STP LMT", true},
                                         {"~!@#$%^&*()", true},
                                         {"", true},
                                         {std::string("A\0B", 3), false},
                                         {"M\xc3\xbcller", false},
                                         {"tab\there", false},
                                         {"line\n", false}}) {
    wire::MessageBuilder b;
    b.text(c.text);
    EXPECT_EQ(b.ok(), c.ok) << c.text;
  }
  wire::MessageBuilder nan;
  // NaN and infinity have no fixed-decimal form, so real refuses them.
  nan.real(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(nan.ok());
  wire::MessageBuilder inf;
  inf.real(std::numeric_limits<double>::infinity());
  EXPECT_FALSE(inf.ok());
}

TEST(TwsWire, SplitterHandlesSplitAndJoinedFrames) {
  std::string a = bytes({0, 0, 0, 2, '9', 0});
  std::string b = bytes({0, 0, 0, 4, '6', '2', 0, 0});
  // The stream holds 6 + 8 + 4 = 18 bytes, in three frames.
  std::string c = bytes({0, 0, 0, 0});  // an empty payload is still a frame
  std::string stream = a + b + c;

  // One byte at a time.
  wire::FrameSplitter split;
  std::vector<std::string> got;
  for (char ch : stream) {
    // Draining after every byte shows that a frame comes out only once its full payload has
    // arrived, and that the zero-length frame comes out as soon as its prefix is complete.
    split.feed(std::string_view(&ch, 1));
    while (auto p = split.next()) got.emplace_back(*p);
  }
  // Payloads keep their NULs: the second one has two fields, "62" and an empty one.
  EXPECT_EQ(got, (std::vector<std::string>{std::string("9\0", 2), std::string("62\0\0", 4), ""}));
  EXPECT_EQ(split.buffered(), 0u);

  // All in one read.
  wire::FrameSplitter once;
  once.feed(stream);
  got.clear();
  while (auto p = once.next()) got.emplace_back(*p);
  EXPECT_EQ(got.size(), 3u);
  EXPECT_FALSE(once.broken());
}

TEST(TwsWire, SplitterTreatsLengthsOver16MiBAsBrokenForGood) {
  wire::FrameSplitter ok;
  // 0x00FFFFFF is 16777215 bytes, which is allowed. With one payload byte present, next() simply
  // waits.
  ok.feed(bytes({0x00, 0xFF, 0xFF, 0xFF, '1'}));  // the largest allowed length: wait for more
  EXPECT_FALSE(ok.next());
  EXPECT_FALSE(ok.broken());

  wire::FrameSplitter bad;
  // The first frame is complete and still delivered. The next prefix, 0x01000000, is 16777216,
  // exactly 16 MiB, and is rejected.
  bad.feed(bytes({0, 0, 0, 2, '9', 0, 0x01, 0x00, 0x00, 0x00, 'x'}));
  auto first = bad.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, std::string("9\0", 2));
  EXPECT_FALSE(bad.next());
  EXPECT_TRUE(bad.broken());
  EXPECT_EQ(bad.broken_length(), 0x01000000u);
  // Once broken, the splitter discards later input. Buffered stays 0 and no frame comes out even
  // though these bytes are valid.
  bad.feed(bytes({0, 0, 0, 2, '9', 0}));
  EXPECT_FALSE(bad.next()) << "nothing is read after the stream broke";
  EXPECT_EQ(bad.buffered(), 0u);
}

TEST(TwsWire, FieldReaderValueRules) {
  std::string payload;
  for (const char* f :
       {"42", "", "-7", "2147483647", "1.0E-4", "1.7976931348623157E308", "Infinity", "", "-12.5",
        "9223372036854775807", "1", "0", "", "123456789012"}) {
    payload += f;
    payload.push_back('\0');
  }
  payload += "trailing-without-nul";
  // The reader is given 14 fields, indexed 0 to 13. The trailing text has no NUL, so it is not a
  // field.
  wire::FieldReader r(payload);
  EXPECT_EQ(r.i32(), 42);
  // Values are read by rule. An empty i32 reads as 0, and 2147483647 is "none" for optional_i32.
  // Max double reads as NaN for real, "Infinity" parses to infinity, and the maximum 64-bit value
  // reads as NaN for decimal. An empty boolean is false.
  EXPECT_EQ(r.i32(), 0);  // empty
  EXPECT_EQ(r.i32(), -7);
  EXPECT_EQ(r.optional_i32(), std::nullopt);  // 2147483647
  EXPECT_DOUBLE_EQ(r.real(), 1.0e-4);
  EXPECT_TRUE(std::isnan(r.real()));  // max double
  EXPECT_EQ(r.optional_real(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(r.optional_real(), std::nullopt);  // empty
  EXPECT_EQ(r.decimal(), -12.5);
  EXPECT_TRUE(std::isnan(r.decimal()));  // 9223372036854775807
  EXPECT_TRUE(r.boolean());
  EXPECT_FALSE(r.boolean());
  EXPECT_FALSE(r.boolean());  // empty
  EXPECT_EQ(r.i64(), 123456789012LL);
  EXPECT_FALSE(r.failed());
  EXPECT_TRUE(r.at_end()) << "bytes after the last NUL are not a field";
  (void)r.next();
  EXPECT_TRUE(r.failed());
  // A read past the end fails. Errors count fields from zero, so after indexes 0 to 13 the missing
  // one is field 14.
  EXPECT_EQ(r.error(), "field 14: missing");
}

TEST(TwsWire, FieldReaderFailsOnValuesThatDoNotParse) {
  struct Case {
    std::string field;
    int kind;  // 0 i32, 1 real, 2 decimal, 3 boolean, 4 i64
  };
  // These are rejected: trailing letters, a leading plus, a value past the 32-bit range, a leading
  // space, two dots, letters where a decimal is expected, "yes" as a boolean, and 2^63 as i64.
  // Each failure names field 0, the only field.
  for (const Case& c : std::vector<Case>{{"12x", 0},
                                         {"+5", 0},
                                         {"99999999999", 0},
                                         {" 1", 0},
                                         {"1.5.5", 1},
                                         {"abc", 2},
                                         {"yes", 3},
                                         {"9223372036854775808", 4}}) {
    std::string payload = c.field + '\0';
    wire::FieldReader r(payload);
    switch (c.kind) {
      case 0:
        (void)r.i32();
        break;
      case 1:
        (void)r.real();
        break;
      case 2:
        (void)r.decimal();
        break;
      case 3:
        (void)r.boolean();
        break;
      case 4:
        (void)r.i64();
        break;
    }
    EXPECT_TRUE(r.failed()) << c.field;
    EXPECT_NE(r.error().find("field 0"), std::string::npos) << r.error();
  }
}

TEST(TwsWire, UnicodeEscapesDecodeToUtf8) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Escapes become UTF-8. A surrogate pair combines into one four-byte character. A lone
  // surrogate, a non-hex digit or an escape with fewer than four digits is left as written.
  for (const Case& c : std::vector<Case>{
           {"plain", "plain"},
           {"Soci\\u00e9t\\u00e9 G\\u00e9n\\u00e9rale",
            "Soci\xc3\xa9t\xc3\xa9 G\xc3\xa9n\xc3\xa9rale"},
           {"\\u4e2d\\u6587", "\xe4\xb8\xad\xe6\x96\x87"},
           {"\\ud83d\\ude00!", "\xf0\x9f\x98\x80!"},
           {"lone \\ud800 stays", "lone \\ud800 stays"},
           {"bad \\u12G4", "bad \\u12G4"},
           {"short \\u12", "short \\u12"},
       }) {
    EXPECT_EQ(wire::unescape_unicode(c.in), c.out) << c.in;
  }
}

TEST(TwsRequests, SimpleRequestLayouts) {
  using V = std::vector<std::string>;
  EXPECT_EQ(fields_of(req::start_api(0)), (V{"71", "2", "0", ""}));
  EXPECT_EQ(fields_of(req::start_api(2001)), (V{"71", "2", "2001", ""}));
  EXPECT_EQ(fields_of(req::managed_accounts()), (V{"17", "1"}));
  EXPECT_EQ(fields_of(req::positions()), (V{"61", "1"}));
  EXPECT_EQ(fields_of(req::cancel_positions()), (V{"64", "1"}));
  EXPECT_EQ(fields_of(req::all_open_orders()), (V{"16", "1"}));
  EXPECT_EQ(fields_of(req::account_summary(9001, "All", "NetLiquidation,BuyingPower")),
            (V{"62", "1", "9001", "All", "NetLiquidation,BuyingPower"}));
  EXPECT_EQ(fields_of(req::cancel_account_summary(9001)), (V{"63", "1", "9001"}));
  EXPECT_EQ(fields_of(req::pnl(9002, "DU1234567", "")), (V{"92", "9002", "DU1234567", ""}));
  EXPECT_EQ(fields_of(req::cancel_pnl(9002)), (V{"93", "9002"}));
  EXPECT_EQ(fields_of(req::matching_symbols(9003, "apple")), (V{"81", "9003", "apple"}));
  // Besides the id, cancel_order sends two empty fields and 2147483647.
  EXPECT_EQ(fields_of(req::cancel_order(1001)), (V{"4", "1001", "", "", "2147483647"}));

  tws::Contract aapl;
  aapl.symbol = "AAPL";
  aapl.secType = "STK";
  aapl.exchange = "SMART";
  aapl.currency = "USD";
  // Fields the contract leaves unset go out as empty strings, and the id is written as "0".
  EXPECT_EQ(fields_of(req::contract_details(9004, aapl)),
            (V{"9", "8", "9004", "0", "AAPL", "STK", "", "", "", "", "SMART", "", "USD", "", "",
               "0", "", "", ""}));
  // Non-ASCII text makes the whole request refused rather than sent.
  EXPECT_FALSE(req::matching_symbols(1, "M\xc3\xbcller").ok());
}

TEST(TwsRequests, PlaceOrderMatchesTheOfficialLayoutFieldByField) {
  tws::Contract c;
  c.symbol = "AAPL";
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  tws::Order lmt;
  lmt.action = "BUY";
  lmt.totalQuantity = 100;
  lmt.orderType = "LMT";
  lmt.lmtPrice = 150.25;
  lmt.tif = "DAY";
  // The asserted 118 fields fix the layout size, so a field added or dropped anywhere shows up as
  // a mismatch.
  auto expected = tws_test::official_lmt_order();
  ASSERT_EQ(expected.size(), 118u);
  EXPECT_EQ(fields_of(req::place_order(1001, c, lmt)), expected);

  tws::Order mkt;
  mkt.action = "SELL";
  mkt.totalQuantity = 100;
  mkt.orderType = "MKT";
  mkt.tif = "DAY";
  // A market order differs from the limit baseline only in id, action, type and an empty limit
  // price at index 19.
  expected[1] = "1002";
  expected[16] = "SELL";
  expected[18] = "MKT";
  expected[19] = "";
  EXPECT_EQ(fields_of(req::place_order(1002, c, mkt)), expected);

  // The record's own fields land where they belong; the order id is the one given.
  tws::Order full = lmt;
  // The orderId inside the record is ignored; the frame carries the 1003 passed to place_order.
  full.orderId = 55;  // not sent
  full.account = "DU1234567";
  full.orderRef = "ref-1";
  full.outsideRth = true;
  full.tif = "GTD";
  full.goodTillDate = "20250131 16:00:00 US/Eastern";
  full.auxPrice = 149.5;
  full.totalQuantity = 0.5;
  auto f = fields_of(req::place_order(1003, c, full));
  ASSERT_EQ(f.size(), 118u);
  EXPECT_EQ(f[1], "1003");
  EXPECT_EQ(f[17], "0.5");
  EXPECT_EQ(f[20], "149.5");
  EXPECT_EQ(f[21], "GTD");
  EXPECT_EQ(f[23], "DU1234567");
  EXPECT_EQ(f[26], "ref-1");
  // Index 27 is "1" in the baseline too. Index 33 is "0" in the baseline and becomes "1" only
  // through outsideRth, the one flag set here.
  EXPECT_EQ(f[27], "1");
  EXPECT_EQ(f[33], "1");
  EXPECT_EQ(f[38], "20250131 16:00:00 US/Eastern");
}

TEST(TwsRequests, OrdersThatNeedFieldGroupsWeDoNotWriteAreRefused) {
  tws::Contract stock;
  stock.symbol = "AAPL";
  stock.secType = "STK";
  stock.exchange = "SMART";
  stock.currency = "USD";
  tws::Order base;
  base.action = "BUY";
  base.totalQuantity = 1;
  base.orderType = "LMT";
  base.lmtPrice = 1;
  base.tif = "DAY";
  // An empty string means the order is supported; any refusal comes back as a non-empty reason.
  EXPECT_EQ(req::unsupported_order(stock, base), "");

  struct Case {
    const char* what;
    tws::Contract c;
    tws::Order o;
  };
  std::vector<Case> cases;
  cases.push_back({"BAG", stock, base});
  cases.back().c.secType = "BAG";
  for (const char* t : {"PEG BENCH", "PEG BEST", "PEG MID"}) {
    cases.push_back({t, stock, base});
    cases.back().o.orderType = t;
  }
  cases.push_back({"IBKRATS", stock, base});
  cases.back().c.exchange = "IBKRATS";
  cases.push_back({"NaN quantity", stock, base});
  cases.back().o.totalQuantity = std::numeric_limits<double>::quiet_NaN();
  cases.push_back({"infinite price", stock, base});
  cases.back().o.lmtPrice = std::numeric_limits<double>::infinity();
  for (const auto& c : cases) {
    // Each refused case must also make place_order not ok, so no frame is produced for an order
    // that unsupported_order rejects.
    EXPECT_NE(req::unsupported_order(c.c, c.o), "") << c.what;
    EXPECT_FALSE(req::place_order(1, c.c, c.o).ok()) << c.what;
  }
  tws::Order nul = base;
  // The account is five bytes with a NUL in the middle, which place_order must refuse.
  nul.account = std::string("DU1\0x", 5);
  EXPECT_FALSE(req::place_order(1, stock, nul).ok()) << "a NUL would shift every later field";
}
