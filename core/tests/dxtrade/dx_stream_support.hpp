// Stream frames and small helpers shared by the WebSocket and connect tests.
#pragma once

#include <fmt/core.h>

#include <chrono>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "tests/fakes/fake_dxtrade_ws.hpp"

namespace quillterm {
// Lets test messages show an Error by its display text.
inline std::ostream& operator<<(std::ostream& out, const Error& e) {
  // Writing to_string() lets gtest print an Error as readable text in failure messages.
  return out << e.to_string();
}
}  // namespace quillterm

namespace quillterm::dxtrade::stream_support {

using namespace std::chrono_literals;
using quillterm::testing::FakeWsConnection;
using quillterm::testing::FakeWsScript;
using quillterm::testing::FakeWsStep;
using Clock = std::chrono::steady_clock;

// One envelope; `account` is JSON ("null", "\"A1\"").
inline std::string envelope(std::string_view type, std::string_view body,
                            std::string_view account = "null") {
  // Doubled braces are fmt's escape for literal braces; `account` and `body` go in unquoted, so
  // callers must pass valid JSON.
  return fmt::format(R"({{"type":"{}","accountId":{},"body":{}}})", type, account, body);
}

// "len|text": one message with its length prefix (ASCII texts only here).
inline std::string tracked(std::string_view text) {
  // The prefix is size(), a count of bytes, which equals the character count only for ASCII; "abc"
  // becomes "3|abc".
  return fmt::format("{}|{}", text.size(), text);
}

// Tracking ids: 36 characters of hexadecimal digits and dashes.
inline const std::string kTidA = "aaaaaaaa-0000-0000-0000-000000000001";
inline const std::string kTidB = "bbbbbbbb-0000-0000-0000-000000000002";
inline const std::string kTidC = "cccccccc-0000-0000-0000-000000000003";
inline const std::string kTidD = "dddddddd-0000-0000-0000-000000000004";

// An account object; paper: "true", "false" or "" for none.
inline std::string account_json(std::string_view id, std::string_view paper) {
  // Empty `paper` leaves out the paperMoney key; any other value is inserted raw as a JSON
  // literal.
  if (paper.empty()) return fmt::format(R"({{"id":"{}"}})", id);
  return fmt::format(R"({{"id":"{}","paperMoney":{}}})", id, paper);
}

// ACCOUNTS naming `current` (none when empty) among `available`.
inline std::string accounts_frame(std::string_view current, std::string_view current_paper,
                                  const std::vector<std::string>& available) {
  // Entries in `available` are already JSON objects, such as account_json output, and are joined
  // with commas.
  std::string list;
  for (const auto& a : available) {
    if (!list.empty()) list += ",";
    list += a;
  }
  // With empty `current`, the currentAccount key is left out altogether.
  std::string body = current.empty()
                         ? fmt::format(R"({{"availableAccounts":[{}]}})", list)
                         : fmt::format(R"({{"currentAccount":{},"availableAccounts":[{}]}})",
                                       account_json(current, current_paper), list);
  return tracked(envelope("ACCOUNTS", body));
}

inline std::string orders_frame(std::string_view account, std::string_view order_id) {
  // The account is wrapped in quotes to make a JSON string for accountId, and the order id is sent
  // as a string.
  return tracked(envelope("ORDERS", fmt::format(R"([{{"orderId":"{}"}}])", order_id),
                          fmt::format(R"("{}")", account)));
}

inline std::string destinations_frame(const std::vector<std::string>& codes) {
  std::string list;
  // Each code is quoted with no escaping, so {"A","B"} yields "A","B".
  for (const auto& c : codes) list += (list.empty() ? "\"" : ",\"") + c + "\"";
  return tracked(
      envelope("SHORT_LOCATE_DESTINATIONS", fmt::format(R"({{"destinationCodes":[{}]}})", list)));
}

inline std::string locate_frame(std::string_view id) {
  // The symbol is always XYZ; only the id varies.
  return tracked(
      envelope("SHORT_LOCATE_UPDATE", fmt::format(R"({{"id":"{}","symbol":"XYZ"}})", id)));
}

// KSDQ_DEFAULT_BROKERAGE_ROUTING with one STOCK route for one account.
inline std::string routes_frame(std::string_view account, std::string_view route) {
  // The route is nested under the account id and the STOCK key.
  return tracked(
      envelope("KSDQ_DEFAULT_BROKERAGE_ROUTING",
               fmt::format(R"({{"defaultRoutes":{{"{}":{{"STOCK":"{}"}}}}}})", account, route)));
}

inline std::string settings_frame(std::string_view key, std::string_view value) {
  return tracked(
      envelope("USER_SETTINGS", fmt::format(R"({{"settings":{{"{}":"{}"}}}})", key, value)));
}

// The bid uses fmt's default double formatting inside a one-element array.
inline std::string quote_frame(std::string_view symbol, double bid) {
  return tracked(envelope("QUOTE", fmt::format(R"([{{"symbol":"{}","bid":{}}}])", symbol, bid)));
}

inline std::vector<FakeWsStep> texts(const std::vector<std::string>& frames) {
  std::vector<FakeWsStep> out;
  // Each frame becomes its own text step, in the given order.
  for (const auto& f : frames) out.push_back(FakeWsStep::text(f));
  return out;
}

inline bool connection_ended(const quillterm::testing::FakeDxTradeWs& ws, std::size_t i,
                             std::chrono::milliseconds timeout) {
  // Waits until a connection at index `i` exists and has ended, and returns whatever wait_until
  // reports.
  return ws.wait_until(
      [i](const std::vector<FakeWsConnection>& c) { return c.size() > i && c[i].ended; }, timeout);
}

// Fractional milliseconds on the steady clock, for timing checks that need finer steps than whole
// milliseconds.
inline double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace quillterm::dxtrade::stream_support
