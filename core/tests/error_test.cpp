// Display texts of every Error variant.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "error.hpp"
#include "json.hpp"

namespace quillterm {
namespace {

// Each case pairs a built error with its exact display text. The kind prefix is put in front of
// the message as it stands, and an empty message leaves only the prefix and its space. The live
// account guard prints paperMoney as None, Some(false) or Some(true), and the account text goes in
// unescaped.
TEST(ErrorDisplay, EveryVariant) {
  const struct {
    Error error;
    const char* text;
  } cases[] = {
      {Error::config("missing key"), "config error: missing key"},
      {Error::login("bad password"), "login failed: bad password"},
      {Error::http("HTTP 503 from https://h/api: "), "HTTP error: HTTP 503 from https://h/api: "},
      {Error::websocket("Connection closed normally"),
       "WebSocket error: Connection closed normally"},
      {Error::json(JsonError{"duplicate field `orderId`"}),
       "JSON error: duplicate field `orderId`"},
      {Error::io(IoError::from_errno(ENOENT)), "IO error: No such file or directory"},
      {Error::io(IoError::other("stream ended")), "IO error: stream ended"},
      {Error::config(""), "config error: "},
      {Error::live_account_guard("U123", std::nullopt),
       "live account guard: account U123 is not a paper account (paperMoney=None). Set "
       "allow_live = true to trade on live accounts."},
      {Error::live_account_guard("U123", false),
       "live account guard: account U123 is not a paper account (paperMoney=Some(false)). Set "
       "allow_live = true to trade on live accounts."},
      {Error::live_account_guard("U\"1", true),
       "live account guard: account U\"1 is not a paper account (paperMoney=Some(true)). Set "
       "allow_live = true to trade on live accounts."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The fmt formatter must give the same text as to_string, so both ways of showing an error
    // agree.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(ErrorDisplay, CarriedErrorsStayUnchanged) {
  // The input stops partway through an array, so the parse fails and gives a JsonError to carry.
  auto parsed = json::parse("[1,");
  ASSERT_FALSE(parsed);
  Error e = Error::json(parsed.error());
  ASSERT_TRUE(e.is<Error::Json>());
  // The JSON variant adds only its prefix to the parser's own message and does not reword it.
  EXPECT_EQ(e.to_string(), "JSON error: " + parsed.error().message);

  Error io = Error::io(IoError::from_errno(EACCES));
  ASSERT_TRUE(io.is<Error::Io>());
  // The test reaches into the variant to check that the errno was kept as the matching std::errc,
  // not just turned into text.
  const auto& carried = std::get<Error::Io>(io.value).error;
  EXPECT_EQ(carried.code, std::errc::permission_denied);
  EXPECT_EQ(io.to_string(), "IO error: Permission denied");
}

}  // namespace
}  // namespace quillterm
