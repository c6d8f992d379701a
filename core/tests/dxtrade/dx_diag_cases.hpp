// Frames and the standard-error lines their decoding writes, shared by the two
// test programs that run with the debug switch on and off (the switch is read
// once per process).
#pragma once

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>
#include <vector>

#include "diag.hpp"
#include "dxtrade/types/frame.hpp"
#include "tests/support/capture.hpp"

namespace quillterm::dxtrade::types::diag_cases {

// One row of the table: a frame given to parse_atmosphere_frame, and the exact standard-error text
// expected once every message it yields is turned into broker events. That text is split by
// whether it depends on the debug switch.
struct DiagCase {
  // Passed to SCOPED_TRACE, so a failing comparison names its row.
  std::string name;
  // Raw frame text, used unchanged. It may hold several parts joined by '|', length prefixes and
  // tracking ids.
  std::string frame;
  // Compared whole, so line order and each trailing '\n' matter. An empty string means the frame
  // must print nothing.
  std::string debug_lines;   // written only with the switch on
  // Only the "rejection" row fills this. Every other row leaves it empty, so with the switch off
  // nearly every row expects no output at all.
  std::string always_lines;  // written whatever the switch says
};

// Returns n copies of s back to back, or an empty string for n = 0. For example,
// repeat("\xC3\xA9", 250) is 250 characters in 500 bytes, which lets rows check that cuts and
// counts work in characters rather than bytes.
inline std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Inserts account and body verbatim as JSON, so a string account must bring its own quotes
// (R"("A1")"), while the default gives a JSON null. The doubled braces are fmt escapes for literal
// '{' and '}'.
inline std::string env(std::string_view type, std::string_view body,
                       std::string_view account = "null") {
  return fmt::format(R"({{"type":"{}","accountId":{},"body":{}}})", type, account, body);
}

// The account is printed as its raw JSON token: "A1" keeps its quotes, 12345 stays bare, and the
// default prints null.
inline std::string got(std::string_view type, std::string_view account = "null") {
  return fmt::format("[ws] Got message type={} accountId={}\n", type, account);
}

// Obtains the expected error wording by running the same json::parse on the text, so the table
// does not hard-code the reader's message. If the text ever parsed, "<parsed>" would land in the
// expected line and the row would fail.
inline std::string reader_error(std::string_view text) {
  auto r = json::parse(text);
  return r ? std::string("<parsed>") : r.error().message;
}

// Builds a fresh table on each call. check_lines calls it once per run.
inline std::vector<DiagCase> cases() {
  const std::string e_acute = "\xC3\xA9";        // one character, two bytes
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character, four bytes
  // Takes 250 characters in 500 bytes, beyond the 200-character cut of a non-JSON part. The
  // expected "(250 chars)" shows the count is in characters.
  const std::string long_text = repeat(e_acute, 250);
  // An opening brace plus 399 two-byte characters: 400 characters that do not parse. The raw echo
  // is cut to 300 characters, i.e. the brace and 299 characters, which is 1 + 299 * 2 = 599 bytes,
  // hence the substr.
  const std::string long_object = "{" + repeat(e_acute, 399);
  // Holds 300 four-byte characters in quotes, 302 characters in all. The 200-character cut keeps
  // the opening quote and 199 whole emoji and never splits one.
  const std::string wide_body = "\"" + repeat(emoji, 300) + "\"";
  // MESSAGE body whose single TRADE_LOG entry with status REJECTED produces the one line expected
  // even with the switch off.
  const std::string rejection =
      R"([{"messageCategory":"TRADE_LOG","parametersTO":{"orderStatus":"REJECTED",)"
      R"("rejectReason":"Not enough buying power","symbol":"AAPL"}}])";

  // Across rows, echoed bodies come back with object keys in ascending order ({"b":1,"a":[true]}
  // prints as {"a":[true],"b":1}). A body that fails to decode prints its failure line and then an
  // Unhandled line, and list-like types print a raw body line first. In a frame holding two ids,
  // only the second is reported as a non-JSON part. The last row shows that length prefixes, the
  // first tracking id and empty parts print nothing.
  return {
      {"decoded envelope", env("QUOTE", "[]", R"("A1")"), got("QUOTE", R"("A1")"), ""},
      {"numeric account id", env("QUOTE", "[]", "12345"), got("QUOTE", "12345"), ""},
      {"unknown type", env("HEARTBEAT", R"({"b":1,"a":[true]})"),
       got("HEARTBEAT") + "[ws] Unhandled message type=HEARTBEAT body={\"a\":[true],\"b\":1}\n",
       ""},
      {"unhandled body cut to 200 characters", env("PING", wide_body),
       got("PING") + "[ws] Unhandled message type=PING body=\"" + repeat(emoji, 199) + "\n", ""},
      {"non-JSON part", "hello|", "[ws] Non-JSON frame part (5 chars): hello\n", ""},
      {"second tracking id",
       "0123abcd-4567-89ef-ABCD-0123456789ab|ffffffff-ffff-ffff-ffff-ffffffffffff",
       "[ws] Non-JSON frame part (36 chars): ffffffff-ffff-ffff-ffff-ffffffffffff\n", ""},
      {"non-JSON part cut to 200 characters", long_text,
       "[ws] Non-JSON frame part (250 chars): " + repeat(e_acute, 200) + "\n", ""},
      {"failed envelope", R"({"body":1})",
       "[ws] Failed to parse envelope: missing field `type` | raw: {\"body\":1}\n", ""},
      {"failed envelope cut to 300 characters", long_object,
       "[ws] Failed to parse envelope: " + reader_error(long_object) +
           " | raw: " + long_object.substr(0, 1 + 299 * 2) + "\n",
       ""},
      {"account switched", env("ACCOUNT_SWITCHED", R"({"accountId":"A7"})"),
       got("ACCOUNT_SWITCHED") + "[ws] ACCOUNT_SWITCHED to A7\n", ""},
      {"orders raw body, keys ascending", env("ORDERS", R"([{"orderId":1,"account":"X"}])"),
       got("ORDERS") + "[ws] ORDERS raw body: [{\"account\":\"X\",\"orderId\":1}]\n", ""},
      {"orders raw body then failure", env("ORDERS", R"({"orderId":1})"),
       got("ORDERS") + "[ws] ORDERS raw body: {\"orderId\":1}\n" +
           "[ws] Failed to parse ORDERS body: invalid type: map, expected a sequence\n" +
           "[ws] Unhandled message type=ORDERS body={\"orderId\":1}\n",
       ""},
      {"positions raw body", env("POSITIONS", "[]"),
       got("POSITIONS") + "[ws] POSITIONS raw body: []\n", ""},
      {"positions failure", env("POSITIONS", R"([{"quantity":"5"}])"),
       got("POSITIONS") + "[ws] POSITIONS raw body: [{\"quantity\":\"5\"}]\n" +
           "[ws] Failed to parse POSITIONS body: invalid type: string \"5\", expected f64\n" +
           "[ws] Unhandled message type=POSITIONS body=[{\"quantity\":\"5\"}]\n",
       ""},
      {"short locate order raw body", env("SHORT_LOCATE_ORDER", "[]"),
       got("SHORT_LOCATE_ORDER") + "[ws] SHORT_LOCATE_ORDER raw body: []\n", ""},
      {"short locate order failure", env("SHORT_LOCATE_ORDER", "[[]]"),
       got("SHORT_LOCATE_ORDER") + "[ws] SHORT_LOCATE_ORDER raw body: [[]]\n" +
           "[ws] Failed to parse SHORT_LOCATE_ORDER body: invalid length 0, expected struct "
           "ShortLocateOrderWire with 15 elements\n" +
           "[ws] Unhandled message type=SHORT_LOCATE_ORDER body=[[]]\n",
       ""},
      {"short locate update names its type", env("SHORT_LOCATE_QUOTE", R"({"id":"1"})"),
       got("SHORT_LOCATE_QUOTE") + "[ws] SHORT_LOCATE_QUOTE raw body: {\"id\":\"1\"}\n", ""},
      {"short locate update failure", env("SHORT_LOCATE_STATUS", R"({"id":1})"),
       got("SHORT_LOCATE_STATUS") + "[ws] SHORT_LOCATE_STATUS raw body: {\"id\":1}\n" +
           "[ws] Failed to parse SHORT_LOCATE_STATUS body: invalid type: integer `1`, expected "
           "a string\n" +
           "[ws] Unhandled message type=SHORT_LOCATE_STATUS body={\"id\":1}\n",
       ""},
      {"short locate update without id", env("SHORT_LOCATE_REQUEST", R"({"symbol":"X"})"),
       got("SHORT_LOCATE_REQUEST") + "[ws] SHORT_LOCATE_REQUEST raw body: {\"symbol\":\"X\"}\n" +
           "[ws] Failed to convert SHORT_LOCATE_REQUEST body to ShortLocateRequest\n" +
           "[ws] Unhandled message type=SHORT_LOCATE_REQUEST body={\"symbol\":\"X\"}\n",
       ""},
      {"default routes",
       env("KSDQ_DEFAULT_BROKERAGE_ROUTING",
           R"({"defaultRoutes":{"A\"1":{"STOCK":"SMART","OPTION":"CBOE"}}})"),
       got("KSDQ_DEFAULT_BROKERAGE_ROUTING") +
           "[ws] DEFAULT_ROUTES: {\"A\\\"1\": {\"OPTION\": \"CBOE\", \"STOCK\": \"SMART\"}}\n",
       ""},
      {"default routes failure", env("KSDQ_DEFAULT_BROKERAGE_ROUTING", "{}"),
       got("KSDQ_DEFAULT_BROKERAGE_ROUTING") +
           "[ws] Failed to parse KSDQ_DEFAULT_BROKERAGE_ROUTING: missing field `defaultRoutes`\n" +
           "[ws] Unhandled message type=KSDQ_DEFAULT_BROKERAGE_ROUTING body={}\n",
       ""},
      {"user settings", env("USER_SETTINGS", R"({"settings":{}})"),
       got("USER_SETTINGS") + "[ws] USER_SETTINGS: 0 keys\n", ""},
      {"user settings failure", env("USER_SETTINGS", R"({"settings":{"k":1}})"),
       got("USER_SETTINGS") +
           "[ws] Failed to parse USER_SETTINGS: invalid type: integer `1`, expected a string\n" +
           "[ws] Unhandled message type=USER_SETTINGS body={\"settings\":{\"k\":1}}\n",
       ""},
      {"accounts failure", env("ACCOUNTS", R"({"availableAccounts":[{}]})"),
       got("ACCOUNTS") + "[ws] Failed to parse ACCOUNTS body: missing field `id`\n" +
           "[ws] Unhandled message type=ACCOUNTS body={\"availableAccounts\":[{}]}\n",
       ""},
      {"account metrics failure", env("ACCOUNT_METRICS", R"({"allMetrics":{"equity":"1"}})"),
       got("ACCOUNT_METRICS") +
           "[ws] Failed to parse ACCOUNT_METRICS body: invalid type: string \"1\", expected f64\n" +
           "[ws] Unhandled message type=ACCOUNT_METRICS body={\"allMetrics\":{\"equity\":\"1\"}}\n",
       ""},
      {"account metrics without figures: no failure line",
       env("ACCOUNT_METRICS", R"({"allMetrics":null})"),
       got("ACCOUNT_METRICS") +
           "[ws] Unhandled message type=ACCOUNT_METRICS body={\"allMetrics\":null}\n",
       ""},
      {"quote failure", env("QUOTE", R"([{"date":1.5}])"),
       got("QUOTE") +
           "[ws] Failed to parse QUOTE body: invalid type: floating point `1.5`, expected i64\n" +
           "[ws] Unhandled message type=QUOTE body=[{\"date\":1.5}]\n",
       ""},
      {"trade failure", env("TRADE", R"({})"),
       got("TRADE") + "[ws] Failed to parse TRADE body: invalid type: map, expected a sequence\n" +
           "[ws] Unhandled message type=TRADE body={}\n",
       ""},
      {"summary failure", env("SUMMARY", "null"),
       got("SUMMARY") +
           "[ws] Failed to parse SUMMARY body: invalid type: null, expected a sequence\n" +
           "[ws] Unhandled message type=SUMMARY body=null\n",
       ""},
      {"destinations failure", env("SHORT_LOCATE_DESTINATIONS", R"({"destinationCodes":[1]})"),
       got("SHORT_LOCATE_DESTINATIONS") +
           "[ws] Failed to parse SHORT_LOCATE_DESTINATIONS body: invalid type: integer `1`, "
           "expected a string\n" +
           "[ws] Unhandled message type=SHORT_LOCATE_DESTINATIONS "
           "body={\"destinationCodes\":[1]}\n",
       ""},
      {"instruments failure", env("INSTRUMENTS", R"([{"open":1}])"),
       got("INSTRUMENTS") +
           "[ws] Failed to parse INSTRUMENTS body: invalid type: integer `1`, expected a "
           "boolean\n" +
           "[ws] Unhandled message type=INSTRUMENTS body=[{\"open\":1}]\n",
       ""},
      {"ladder failure", env("LADDER", R"([{"orderBookSymbol":["A","ORDER"],"bids":[[1,10.5]]}])"),
       got("LADDER") +
           "[ws] Failed to parse LADDER body: invalid type: floating point `10.5`, expected i64\n" +
           "[ws] Unhandled message type=LADDER body=[{\"bids\":[[1,10.5]],\"orderBookSymbol\":"
           "[\"A\",\"ORDER\"]}]\n",
       ""},
      {"time and sale failure", env("TIME_AND_SALE", R"([{"list":[]}])"),
       got("TIME_AND_SALE") + "[ws] Failed to parse TIME_AND_SALE body: missing field `symbol`\n" +
           "[ws] Unhandled message type=TIME_AND_SALE body=[{\"list\":[]}]\n",
       ""},
      {"rejection", env("MESSAGE", rejection), got("MESSAGE"),
       "[ws] ORDER REJECTED: symbol=AAPL reason=Not enough buying power\n"},
      {"message without a rejection", env("MESSAGE", R"({"x":1})"),
       got("MESSAGE") + "[ws] Unhandled message type=MESSAGE body={\"x\":1}\n", ""},
      {"nothing for prefixes, ids and empty parts", "36|0123abcd-4567-89ef-ABCD-0123456789ab||12|",
       "", ""},
  };
}

// Decodes every frame through to broker events and compares what reached
// standard error.
inline void check_lines(bool debug_on) {
  // Runs each row under its own capture, so text from one frame cannot spill into the next row's
  // comparison.
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    testing::StderrCapture cap;
    // Calls into_broker_events so that anything written while messages are converted is captured
    // too. The events themselves are discarded.
    for (auto& m : parse_atmosphere_frame(c.frame).messages)
      (void)std::move(m).into_broker_events();
    std::string err = cap.finish();
    // Places the debug lines first. Plain concatenation works only because the one always-line is
    // the last line its frame writes.
    if (debug_on) {
      // In these cases the always-line is the last line of its frame.
      EXPECT_EQ(err, c.debug_lines + c.always_lines);
    } else {
      // With the switch off, every debug-only line must vanish.
      EXPECT_EQ(err, c.always_lines);
    }
  }
}

}  // namespace quillterm::dxtrade::types::diag_cases
