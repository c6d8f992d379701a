// The configuration file: reading every rule of the schema from real files,
// the default path, and writing the fixed layout back.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <toml++/toml.h>

#include "config/config.hpp"
#include "config/toml_text.hpp"
#include "tests/support/capture.hpp"

namespace quillterm {
namespace {

using quillterm::testing::read_file;
using quillterm::testing::ScopedEnv;
using quillterm::testing::TempDir;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Fixture for tests that go through a real file. Each TEST_F builds a new fixture object, so every
// test gets its own TempDir and files from one test never reach another. load() writes the text
// and reads it back, so the exact bytes, including NULs and invalid UTF-8, reach Config::from_toml
// unchanged.
class ConfigFile : public ::testing::Test {
 protected:
  // Writes the text into a file and reads it back the way start-up does.
  Result<Config> load(std::string_view text) {
    // The name is fixed, so each load in a test overwrites the previous text rather than adding a
    // file. The case loops below depend on this to run many texts in one directory.
    fs::path p = dir.path() / "config.toml";
    {
      // Binary mode keeps "\r\n" and stray bytes as written. trunc drops any longer earlier text,
      // so the reader sees only this case's text.
      std::ofstream out(p, std::ios::binary | std::ios::trunc);
      // Writing a string_view writes its full length, so an embedded NUL, as in the table-header
      // case, stays in the file.
      out << text;
    }
    // The stream is closed at the end of the block above before read_file opens the path. Reading
    // inside the block could see unflushed, partial text.
    return Config::from_toml(read_file(p));
  }

  // std::get throws std::bad_variant_access if the error holds another alternative. The failure
  // loops assert is<Error::Config>() first, so a wrong kind fails an assertion instead of
  // throwing.
  static std::string message(const Error& e) { return std::get<Error::Config>(e.value).message; }

  TempDir dir;
};

// The smallest Config a file can yield. base_url is the only value without a default, and a file
// with no hotkeys key gets default_hotkeys(), as MinimalFileTakesEveryDefault shows. AcceptedForms
// edits a copy of this, so each lambda names only what differs.
Config minimal() {
  Config c;
  c.broker.base_url = "https://x";
  c.hotkeys = config::default_hotkeys();
  return c;
}

// ---- reading ---------------------------------------------------------------

TEST_F(ConfigFile, MinimalFileTakesEveryDefault) {
  // Only the required base_url is given; every other field must come out as its default.
  auto c = load("[broker]\nbase_url = \"https://x\"\n");
  // ASSERT ends the test on failure, so the dereferences below never touch an error result. The
  // streamed to_string shows why the read failed.
  ASSERT_TRUE(c) << c.error().to_string();
  // dxtrade is the broker when broker_type is absent. The base_url check in
  // ADxtradeBaseUrlMustNameHttpsOrHttp therefore applies to files that name no broker.
  EXPECT_EQ(c->broker.broker_type, BrokerType::dxtrade);
  EXPECT_EQ(c->broker.base_url, "https://x");
  // Absent connection keys leave these optionals unset, not holding empty strings.
  EXPECT_FALSE(c->broker.gateway_address || c->broker.client_id || c->broker.username ||
               c->broker.password);
  // Comparing with a value-initialised AccountConfig checks every field at once. The two lines
  // after it single out id and allow_live, so a failure points at the one that differs.
  EXPECT_EQ(c->account, AccountConfig{});
  EXPECT_FALSE(c->account.id);
  EXPECT_FALSE(c->account.allow_live);
  // 100 ms is the refresh default. The writer emits it even when unchanged, as
  // SaveLeavesOutUnsetOptionalValues shows.
  EXPECT_EQ(c->tui.refresh_ms, 100u);
  EXPECT_FALSE(c->tui.debug_log);
  // No theme key leaves theme unset. That differs from an empty string, which the round-trip test
  // writes and reads back as set.
  EXPECT_FALSE(c->theme);
  // A file without a hotkeys key gets the default bindings. An explicit empty array gives none
  // (see AcceptedForms).
  EXPECT_EQ(c->hotkeys, config::default_hotkeys());
}

TEST(DefaultHotkeys, AreTheSixStandardKeysFreshOnEveryCall) {
  // Field order is key, action, quantity, price_offset, the same order the positional form of the
  // file uses. Only the two sell bindings carry an offset; the close actions carry neither number.
  std::vector<HotkeyBinding> expected = {
      {"Shift+!", "limit_buy", 1.0, std::nullopt},
      {"Shift+@", "limit_buy", 2.0, std::nullopt},
      {"Alt+1", "limit_sell", 1.0, 0.05},
      {"Alt+2", "limit_sell", 2.0, 0.05},
      {"Shift+C", "close_half", std::nullopt, std::nullopt},
      {"Shift+X", "close_position", std::nullopt, std::nullopt},
  };
  auto first = config::default_hotkeys();
  EXPECT_EQ(first, expected);
  // Changing both an element and the length of the returned vector, then calling again, shows each
  // call builds a new list. A caller's edits can never leak into the defaults.
  first[0].quantity = 99.0;
  first.pop_back();
  EXPECT_EQ(config::default_hotkeys(), expected);
}

// One accepted file text and the change it makes to minimal(). The expected Config is built whole,
// so EXPECT_EQ also catches fields a case does not mention.
struct ReadCase {
  const char* name;
  const char* text;
  // Receives its own copy of minimal(). A lambda that does nothing means the text must read
  // exactly as minimal().
  std::function<void(Config&)> expect;  // applied to minimal()
};

TEST_F(ConfigFile, AcceptedForms) {
  // broker_type accepts three forms for the same unit variant: a string, a one-key inline table
  // whose value is an empty table or empty array, and a [broker.broker_type.<variant>] header. The
  // header case expects dxtrade, so its lambda leaves minimal() untouched.
  const ReadCase cases[] = {
      {"ibkr", "[broker]\nbroker_type = \"ibkr\"\nbase_url = \"https://x\"\n",
       [](Config& c) { c.broker.broker_type = BrokerType::ibkr; }},
      {"enum as one-key table", "[broker]\nbroker_type = { ibkr = {} }\nbase_url = \"https://x\"\n",
       [](Config& c) { c.broker.broker_type = BrokerType::ibkr; }},
      {"enum as one-key table with array",
       "[broker]\nbroker_type = { ibkr = [] }\nbase_url = \"https://x\"\n",
       [](Config& c) { c.broker.broker_type = BrokerType::ibkr; }},
      {"enum table header", "[broker]\nbase_url = \"https://x\"\n[broker.broker_type.dxtrade]\n",
       [](Config&) {}},
      {"every broker key",
       "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://x\"\n"
       "gateway_address = \"10.0.0.1:4001\"\nclient_id = -7\nusername = \"alice\"\n"
       "password = \"p@ss\"\n",
       [](Config& c) {
         c.broker.gateway_address = "10.0.0.1:4001";
         // client_id is a signed 32-bit value, so -7 is kept as it stands. The next two cases pin
         // both ends of that range; one past either end is refused in RefusedFilesNameWhatIsWrong.
         c.broker.client_id = -7;
         c.broker.username = "alice";
         c.broker.password = "p@ss";
       }},
      {"client_id lowest", "[broker]\nbase_url = \"https://x\"\nclient_id = -2147483648\n",
       [](Config& c) { c.broker.client_id = std::numeric_limits<std::int32_t>::min(); }},
      {"client_id highest", "[broker]\nbase_url = \"https://x\"\nclient_id = 2147483647\n",
       [](Config& c) { c.broker.client_id = std::numeric_limits<std::int32_t>::max(); }},
      {"account and tui tables",
       "theme = \"dark\"\n[broker]\nbase_url = \"https://x\"\n[account]\nid = \"ACC-1\"\n"
       "allow_live = true\n[tui]\nrefresh_ms = 0\ndebug_log = \"~/q.log\"\n",
       [](Config& c) {
         // theme is a top-level key and must stand before the first table header. Otherwise TOML
         // would place it inside that table.
         c.theme = "dark";
         // The aggregate order is id, then allow_live.
         c.account = {"ACC-1", true};
         // refresh_ms 0 is accepted, so the bound is zero or more, not one. debug_log is kept
         // exactly as written: the reader does not expand "~".
         c.tui = {0, "~/q.log"};
       }},
      {"key missing from a present table takes its default",
       "[broker]\nbase_url = \"https://x\"\n[account]\nid = \"A\"\n[tui]\ndebug_log = \"d\"\n",
       [](Config& c) {
         // allow_live and refresh_ms are absent from tables that are present. They keep their
         // defaults, so a partial table does not reset its other fields.
         c.account.id = "A";
         c.tui.debug_log = "d";
       }},
      {"unknown keys ignored everywhere",
       "colour = 3\n[broker]\nbase_url = \"https://x\"\nport = 1\n[account]\nnick = \"n\"\n"
       "[extra]\na = 1\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nnote = [1, 2]\n",
       [](Config& c) {
         // The binding's unknown note key is dropped. The one binding replaces the default list
         // entirely; nothing is merged with it.
         c.hotkeys = {{"k", "a", std::nullopt, std::nullopt}};
       }},
      {"empty hotkeys array means none", "hotkeys = []\n[broker]\nbase_url = \"https://x\"\n",
       [](Config& c) { c.hotkeys.clear(); }},
      {"array of tables keeps order, integers become floats",
       "[broker]\nbase_url = \"https://x\"\n"
       "[[hotkeys]]\nkey = \"F2\"\naction = \"limit_sell\"\nquantity = 2\nprice_offset = -1\n"
       "[[hotkeys]]\nkey = \"F1\"\naction = \"close_half\"\n",
       [](Config& c) {
         // The integers 2 and -1 are read as doubles 2.0 and -1.0. Bindings keep file order, F2
         // before F1, with no sorting by key.
         c.hotkeys = {{"F2", "limit_sell", 2.0, -1.0}, {"F1", "close_half", {}, {}}};
       }},
      {"inline array of inline tables",
       "hotkeys = [ { key = \"F1\", action = \"limit_buy\", quantity = 0.5 },"
       " { key = \"F2\", action = \"x\", price_offset = 0.25 } ]\n"
       "[broker]\nbase_url = \"https://x\"\n",
       [](Config& c) {
         // Inline tables follow the same rules. A binding may set price_offset without quantity,
         // and each unset field stays nullopt.
         c.hotkeys = {{"F1", "limit_buy", 0.5, {}}, {"F2", "x", {}, 0.25}};
       }},
      {"positional records",
       "broker = [\"ibkr\", \"\", \"127.0.0.1:4002\", 7]\naccount = [\"U1\", true]\n"
       "tui = [250, \"/tmp/d.log\"]\n"
       "hotkeys = [[\"Alt+1\", \"limit_sell\", 1, 0.05], [\"Alt+9\", \"close_position\"]]\n",
       [](Config& c) {
         // The positional broker array maps in order onto broker_type, base_url, gateway_address,
         // client_id, username and password. The empty base_url is accepted here because the
         // broker is ibkr.
         c.broker = {BrokerType::ibkr, "", "127.0.0.1:4002", 7, {}, {}};
         // account and tui arrays map by position onto (id, allow_live) and (refresh_ms,
         // debug_log).
         c.account = {"U1", true};
         c.tui = {250, "/tmp/d.log"};
         // The second record stops after action, so its quantity and price_offset stay unset.
         c.hotkeys = {{"Alt+1", "limit_sell", 1.0, 0.05}, {"Alt+9", "close_position", {}, {}}};
       }},
      {"positional trailing values left out, extras ignored",
       "broker = [{ ibkr = {} }, \"u\"]\naccount = []\ntui = []\n"
       "hotkeys = [[\"k\", \"a\", 1, 2, \"extra\", 99]]\n",
       [](Config& c) {
         // Only type and base_url are required in a positional broker; a one-element array is
         // refused in RefusedFilesNameWhatIsWrong. Empty account and tui arrays keep every
         // default.
         c.broker = {BrokerType::ibkr, "u", {}, {}, {}, {}};
         // The values past the four binding fields ("extra", 99) are dropped without error.
         c.hotkeys = {{"k", "a", 1.0, 2.0}};
       }},
      {"positional broker beyond its six fields",
       "broker = [\"dxtrade\", \"https://x\", \"g\", 1, \"u\", \"p\", \"ignored\"]\n",
       [](Config& c) { c.broker = {BrokerType::dxtrade, "https://x", "g", 1, "u", "p"}; }},
  };
  // All cases reuse the fixture's one config.toml, each overwriting the last.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = load(tc.text);
    // ASSERT ends the whole test at the first unreadable case, so later cases are not run until it
    // reads.
    ASSERT_TRUE(got) << got.error().to_string();
    Config want = minimal();
    tc.expect(want);
    // Whole-Config equality: a case that changes one field too many or too few fails here.
    EXPECT_EQ(*got, want);
  }
}

// One refused text and the exact message expected. Matching the whole text pins the wording, the
// key path and the position together.
struct FailCase {
  const char* name;
  const char* text;
  // Columns are 1-based and point at the offending value. Example: "broker_type = " is 14
  // characters, so its value begins at column 15, the column every broker_type refusal gives.
  const char* message;  // the whole reader text
};

// A misspelt section or key is still no error, but it is named, with its
// line, so that a setting that does nothing does not pass unseen.
TEST_F(ConfigFile, UnknownSectionsAndKeysAreNamedAndStillRead) {
  // The list starts non-empty to show from_toml replaces its contents. If it appended, the stale
  // entry would come first and ElementsAre would fail.
  std::vector<std::string> ignored{"left over from before"};
  // Called directly rather than through load so the second argument, the list of ignored names,
  // can be passed.
  auto got = Config::from_toml(
      "colour = 1\n"
      "[broker]\nbase_url = \"https://u\"\n"
      "[acount]\nid = \"A1\"\n"
      "[account]\nid = \"A2\"\nallow_lve = true\n\"odd\\u001bkey\" = 1\n"
      "[tui.colours]\nx = 1\n"
      "[[hotkeys]]\nkey = \"Shift+!\"\naction = \"limit_buy\"\nqty = 3\n"
      "[[hotkey]]\nkey = \"1\"\n",
      &ignored);
  // Unknown names never fail the read; they are only reported.
  ASSERT_TRUE(got) << got.error().to_string();
  // The misspelt [acount] table is skipped whole, so id comes only from the correctly spelt
  // [account].
  EXPECT_EQ(got->account.id, "A2");
  // allow_lve does not reach allow_live, which keeps its default false. This is the silent no-op
  // the report exists to expose.
  EXPECT_FALSE(got->account.allow_live);
  // The misspelt [[hotkey]] table is skipped, so only the single [[hotkeys]] binding remains. It
  // replaces the six defaults.
  ASSERT_EQ(got->hotkeys.size(), 1u);
  // Reports are in file order, each with the line of its name. An unknown top-level table is a
  // "section", an unknown name inside a known table a "key". Bindings are named by index
  // (hotkeys[0].qty). The control character in the quoted key is shown as an escape, not raw.
  EXPECT_THAT(ignored, ::testing::ElementsAre(
                           "config: unknown key colour (line 1) ignored",
                           "config: unknown section acount (line 4) ignored",
                           "config: unknown key account.allow_lve (line 8) ignored",
                           "config: unknown key account.\"odd\\u001Bkey\" (line 9) ignored",
                           "config: unknown section tui.colours (line 10) ignored",
                           "config: unknown key hotkeys[0].qty (line 15) ignored",
                           "config: unknown section hotkey (line 16) ignored"));

  // The positional form has no keys to misspell; a clean file names nothing.
  got =
      Config::from_toml("broker = [\"dxtrade\", \"https://u\"]\n[tui]\nrefresh_ms = 5\n", &ignored);
  // ignored still holds seven entries from the first call, so this also checks that a later call
  // empties it.
  ASSERT_TRUE(got) << got.error().to_string();
  // Positional arrays carry no names to check, and refresh_ms under [tui] is known, so the list
  // comes back empty.
  EXPECT_THAT(ignored, ::testing::IsEmpty());
}

TEST_F(ConfigFile, RefusedFilesNameWhatIsWrong) {
  const FailCase cases[] = {
      {"empty file", "", "missing field `broker` in struct Config"},
      {"no base_url", "[broker]\nbroker_type = \"ibkr\"\n",
       "missing field `base_url` in struct BrokerConfig for key `broker` at line 1, column 1"},
      {"binding without key", "[broker]\nbase_url = \"u\"\n[[hotkeys]]\naction = \"limit_buy\"\n",
       "missing field `key` in struct HotkeyBinding for key `hotkeys[0]` at line 3, column 1"},
      {"binding without action",
       "hotkeys = [{ key = \"F1\", action = \"a\" }, { key = \"F2\" }]\n[broker]\nbase_url = "
       "\"u\"\n",
       "missing field `action` in struct HotkeyBinding for key `hotkeys[1]` at line 1, column 42"},
      {"upper-case enum", "[broker]\nbroker_type = \"IBKR\"\nbase_url = \"u\"\n",
       "unknown variant \"IBKR\", expected \"dxtrade\" or \"ibkr\" for key `broker.broker_type` at "
       "line 2, column 15"},
      {"enum table naming no variant", "[broker]\nbroker_type = { tws = {} }\nbase_url = \"u\"\n",
       "unknown variant \"tws\", expected \"dxtrade\" or \"ibkr\" for key `broker.broker_type` at "
       "line 2, column 15"},
      {"enum table with two keys",
       "[broker]\nbroker_type = { ibkr = {}, dxtrade = {} }\nbase_url = \"u\"\n",
       "invalid value: a table with 2 keys, expected enum BrokerType as a table with exactly one "
       "key for key `broker.broker_type` at line 2, column 15"},
      {"enum table with a value", "[broker]\nbroker_type = { ibkr = 1 }\nbase_url = \"u\"\n",
       "invalid type: integer, expected an empty table or array (a unit variant) for key "
       "`broker.broker_type.ibkr` at line 2, column 24"},
      {"enum of wrong kind", "[broker]\nbroker_type = 1\nbase_url = \"u\"\n",
       "invalid type: integer, expected enum BrokerType for key `broker.broker_type` at line 2, "
       "column 15"},
      {"client_id above 32 bits", "[broker]\nbase_url = \"u\"\nclient_id = 2147483648\n",
       "invalid value: integer 2147483648, expected a signed 32-bit integer for key "
       "`broker.client_id` at line 3, column 13"},
      {"client_id below 32 bits", "[broker]\nbase_url = \"u\"\nclient_id = -2147483649\n",
       "invalid value: integer -2147483649, expected a signed 32-bit integer for key "
       "`broker.client_id` at line 3, column 13"},
      {"client_id as float", "[broker]\nbase_url = \"u\"\nclient_id = 7.0\n",
       "invalid type: float, expected an integer for key `broker.client_id` at line 3, column 13"},
      {"client_id as text", "[broker]\nbase_url = \"u\"\nclient_id = \"7\"\n",
       "invalid type: string, expected an integer for key `broker.client_id` at line 3, column 13"},
      {"negative refresh_ms", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = -1\n",
       "invalid value: integer -1, expected an integer of zero or more for key `tui.refresh_ms` at "
       "line 4, column 14"},
      {"fractional refresh_ms", "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 1.5\n",
       "invalid type: float, expected an integer for key `tui.refresh_ms` at line 4, column 14"},
      {"allow_live as text", "[broker]\nbase_url = \"u\"\n[account]\nallow_live = \"yes\"\n",
       "invalid type: string, expected a boolean for key `account.allow_live` at line 4, column "
       "14"},
      {"quantity as text",
       "[broker]\nbase_url = \"u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\nquantity = \"1\"\n",
       "invalid type: string, expected a number for key `hotkeys[0].quantity` at line 6, column "
       "12"},
      {"base_url as number", "[broker]\nbase_url = 5\n",
       "invalid type: integer, expected a string for key `broker.base_url` at line 2, column 12"},
      {"theme as number", "theme = 1\n[broker]\nbase_url = \"u\"\n",
       "invalid type: integer, expected a string for key `theme` at line 1, column 9"},
      {"account id as number", "[broker]\nbase_url = \"u\"\n[account]\nid = 12\n",
       "invalid type: integer, expected a string for key `account.id` at line 4, column 6"},
      {"hotkeys as a table", "[broker]\nbase_url = \"u\"\n[hotkeys]\nkey = \"k\"\n",
       "invalid type: table, expected a sequence of struct HotkeyBinding for key `hotkeys` at line "
       "3, column 1"},
      {"binding of wrong kind", "hotkeys = [1]\n[broker]\nbase_url = \"u\"\n",
       "invalid type: integer, expected struct HotkeyBinding for key `hotkeys[0]` at line 1, "
       "column 12"},
      {"broker as text", "broker = \"dxtrade\"\n",
       "invalid type: string, expected struct BrokerConfig for key `broker` at line 1, column 10"},
      {"tui as number", "tui = 5\n[broker]\nbase_url = \"u\"\n",
       "invalid type: integer, expected struct TuiConfig for key `tui` at line 1, column 7"},
      {"positional broker too short", "broker = [\"ibkr\"]\n",
       "invalid length 1, expected struct BrokerConfig with 6 elements for key `broker` at line 1, "
       "column 10"},
      {"positional binding too short", "broker = [\"ibkr\", \"\"]\nhotkeys = [[\"Alt+1\"]]\n",
       "invalid length 1, expected struct HotkeyBinding with 4 elements for key `hotkeys[0]` at "
       "line 2, column 12"},
      {"positional value of wrong kind", "broker = [\"ibkr\", \"\"]\ntui = [-5]\n",
       "invalid value: integer -5, expected an integer of zero or more for key `tui[0]` at line 2, "
       "column 8"},
  };
  // Same shape as the AcceptedForms loop, with the fixture's file overwritten per case.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = load(tc.text);
    // ASSERT, so the error accessors below are only reached on a failed read.
    ASSERT_FALSE(got);
    // Every refusal here is a config error. Checking the kind first keeps message() from throwing
    // on another alternative.
    ASSERT_TRUE(got.error().is<Error::Config>());
    EXPECT_EQ(message(got.error()), tc.message);
  }
}

// The DXtrade login goes out only over a scheme the file names: without one the HTTP client
// would take plain http. Interactive Brokers never reads base_url, so its file may hold anything
// there (the configuration pop-up writes it empty).
TEST_F(ConfigFile, ADxtradeBaseUrlMustNameHttpsOrHttp) {
  // The check applies whenever the broker is dxtrade, including when broker_type is left out. The
  // scheme compares without case (HTTPS, Http pass), but "://" must follow it ("https:dx.example"
  // fails). A leading blank is refused, so nothing is trimmed.
  const struct {
    std::string text;
    // The positional case reports key broker[1] at column 22: "broker = [" takes 10 columns and
    // "\"dxtrade\", " 11 more, so the URL string starts at 22.
    std::optional<std::string> refusal;  // the whole reader text; none when the file reads
  } cases[] = {
      {"[broker]\nbase_url = \"127.0.0.1:45030/trade\"\n",
       "base_url must begin with https:// or http:// — got \"127.0.0.1:45030/trade\" for key "
       "`broker.base_url` at line 2, column 12"},
      {"[broker]\nbase_url = \"ftp://dx.example\"\n",
       "base_url must begin with https:// or http:// — got \"ftp://dx.example\" for key "
       "`broker.base_url` at line 2, column 12"},
      {"[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"\"\n",
       "base_url must begin with https:// or http:// — got \"\" for key `broker.base_url` at "
       "line 3, column 12"},
      {"[broker]\nbase_url = \" https://dx.example\"\n",
       "base_url must begin with https:// or http:// — got \" https://dx.example\" for key "
       "`broker.base_url` at line 2, column 12"},
      {"[broker]\nbase_url = \"https:dx.example\"\n",
       "base_url must begin with https:// or http:// — got \"https:dx.example\" for key "
       "`broker.base_url` at line 2, column 12"},
      {"broker = [\"dxtrade\", \"dx.example\"]\n",
       "base_url must begin with https:// or http:// — got \"dx.example\" for key `broker[1]` at "
       "line 1, column 22"},
      {"[broker]\nbase_url = \"https://dx.example/trade\"\n", std::nullopt},
      {"[broker]\nbase_url = \"http://127.0.0.1:45030/trade\"\n", std::nullopt},
      {"[broker]\nbase_url = \"HTTPS://dx.example\"\n", std::nullopt},
      {"[broker]\nbase_url = \"Http://127.0.0.1:45030\"\n", std::nullopt},
      {"[broker]\nbroker_type = \"ibkr\"\nbase_url = \"\"\n", std::nullopt},
      {"[broker]\nbroker_type = \"ibkr\"\nbase_url = \"127.0.0.1:45030\"\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = load(c.text);
    // Accepted texts only need to read here; their values are checked in other tests.
    if (!c.refusal) {
      EXPECT_TRUE(got) << got.error().to_string();
      continue;
    }
    // ASSERT, so message() is only called on a failed read.
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is<Error::Config>());
    EXPECT_EQ(message(got.error()), *c.refusal);
  }
}

// toml++ 3.3 reaches undefined behaviour on a character its white-space table
// has no entry for (U+0359, accented letters, ...) where white space may stand
// outside strings or after a backslash in a multi-line string, breaks an assumption on a table
// header that starts no key (a NUL byte), and trims its own non-ASCII white space after a
// line-ending backslash: such texts are refused before it reads them. The cases are what fuzzing
// the reader found, cut down.
TEST_F(ConfigFile, TextsTheTomlReaderCannotTakeAreRefusedFirst) {
  using namespace std::string_view_literals;
  // Each case is a text refused before toml++ sees it, with the message expected. text is a
  // string_view built with the sv suffix so the embedded NUL in the header case is kept; a const
  // char* would end at it.
  const struct {
    const char* name;
    std::string_view text;
    const char* message;
  } cases[] = {
      {"U+0359 after a value", "theme = \"t\"\xcd\x99\n[broker]\nbase_url = \"u\"\n"sv,
       "unexpected character '\xcd\x99' (U+0359) outside a string or comment at line 1, column "
       "12"},
      {"an accented letter as a key", "[broker]\nbase_url = \"u\"\n\xc3\xa9 = 1\n"sv,
       "unexpected character '\xc3\xa9' (U+00E9) outside a string or comment at line 3, column 1"},
      {"a quote inside a number is no string",
       "[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 1'\xc3\xa9'\n"sv,
       "unexpected character '\xc3\xa9' (U+00E9) outside a string or comment at line 4, column "
       "16"},
      {"nor inside the time of a date-time", "theme = 1979-05-27 07:32:00'\xc3\xa9'\n"sv,
       "unexpected character '\xc3\xa9' (U+00E9) outside a string or comment at line 1, column "
       "29"},
      {"U+3000 as white space", "theme\xe3\x80\x80= \"t\"\n"sv,
       "unexpected character '\xe3\x80\x80' (U+3000) outside a string or comment at line 1, "
       "column 6"},
      {"a byte that is no UTF-8", "theme = \"t\" \xff\n"sv,
       "unexpected byte 0xFF outside a string or comment at line 1, column 13"},
      {"U+00A0 after a line-ending backslash", "theme = \"\"\"a\\\n  \xc2\xa0\"\"\"\n"sv,
       "a line-ending backslash in a multi-line string cannot be followed by '\xc2\xa0' (U+00A0) "
       "(write the character as a \\u escape) at line 2, column 3"},
      {"U+3000 after a backslash, blanks and line ends",
       "theme = \"\"\"a\\ \r\n\n\t\xe3\x80\x80"
       "b\"\"\"\n"sv,
       "a line-ending backslash in a multi-line string cannot be followed by '\xe3\x80\x80' "
       "(U+3000) (write the character as a \\u escape) at line 3, column 2"},
      // Right after a backslash, or after blanks on its line, toml++ asks
      // whether the character is white space; for these it has no answer.
      {"U+FEBF right after a backslash", "\"\"\"\\\xef\xba\xbf"sv,
       "a line-ending backslash in a multi-line string cannot be followed by '\xef\xba\xbf' "
       "(U+FEBF) (write the character as a \\u escape) at line 1, column 5"},
      {"U+00E9 right after a backslash", "theme = \"\"\"\\\xc3\xa9\"\"\"\n"sv,
       "a line-ending backslash in a multi-line string cannot be followed by '\xc3\xa9' "
       "(U+00E9) (write the character as a \\u escape) at line 1, column 13"},
      {"U+0359 after a backslash and blanks", "theme = \"\"\"a\\ \t\xcd\x99\"\"\"\n"sv,
       "a line-ending backslash in a multi-line string cannot be followed by '\xcd\x99' "
       "(U+0359) (write the character as a \\u escape) at line 1, column 16"},
      {"U+FEEF after an escaped backslash", "theme = \"\"\"\n\\\\\\\xef\xbb\xaf\"\"\"\n"sv,
       "a line-ending backslash in a multi-line string cannot be followed by '\xef\xbb\xaf' "
       "(U+FEEF) (write the character as a \\u escape) at line 2, column 4"},
      {"U+FEF7 after a backslash on the line after a line-ending one",
       "theme = \"\"\"a\\\n  \\\xef\xbb\xb7\"\"\"\n"sv,
       "a line-ending backslash in a multi-line string cannot be followed by '\xef\xbb\xb7' "
       "(U+FEF7) (write the character as a \\u escape) at line 2, column 4"},
      {"a NUL byte starting a table header", "[broker]\nbase_url = \"u\"\n[\0tui]\n"sv,
       "Error while parsing key: expected bare key starting character or string delimiter, saw "
       "'\\u0000' at line 3, column 2"},
      {"an array-of-tables header starting with no key", "[[ =]]\n"sv,
       "Error while parsing key: expected bare key starting character or string delimiter, saw "
       "'=' at line 1, column 4"},
      {"a header starting with an accented letter", "[\xc3\xa9]\n"sv,
       "Error while parsing key: expected bare key starting character or string delimiter, saw "
       "'\xc3\xa9' (U+00E9) at line 1, column 2"},
  };
  // Same checks as RefusedFilesNameWhatIsWrong. load keeps every byte, so each text reaches the
  // check exactly as written.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = load(tc.text);
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().is<Error::Config>());
    EXPECT_EQ(message(got.error()), tc.message);
  }
}

// The check leaves alone what toml++ reads safely: any character in strings
// and comments, a byte order mark, and blanks before a table header.
TEST_F(ConfigFile, NonAsciiTextInStringsAndCommentsReads) {
  // Each pair is a text and the theme it must produce. In the third, the line-ending backslash
  // drops the newline and indentation, so "é\\\n   xé" becomes "éxé". In the fourth, "\\\\" is one
  // literal backslash and "\\\"" a quote, so the é between them is not after an escaping
  // backslash.
  const std::pair<const char*, const char*> cases[] = {
      {"theme = \"caf\xc3\xa9 \xcd\x99\" # \xc3\xa9\xcd\x99\n[broker]\nbase_url = \"https://u\"\n",
       "caf\xc3\xa9 \xcd\x99"},
      {"theme = '\xc3\xa9\\'\n[broker]\nbase_url = \"https://u\"\n", "\xc3\xa9\\"},
      {"theme = \"\"\"\n\xc3\xa9\\\n   x\xc3\xa9\"\"\"\n[broker]\nbase_url = \"https://u\"\n",
       "\xc3\xa9x\xc3\xa9"},
      {"theme = \"\"\"\\\\\xc3\xa9\\\"\xc3\xa9\"\"\"\n[broker]\nbase_url = \"https://u\"\n",
       "\\\xc3\xa9\"\xc3\xa9"},
      // After a line-ending backslash, what TOML keeps: CJK, Hangul, Arabic,
      // Devanagari, an emoji, the euro sign, U+2028, U+0359.
      {"theme = \"\"\"\\\n  \xe4\xb8\xad\\\n\xed\x95\x9c\\ \n\xd8\xb9\\\r\n\xe0\xa4\xb9\\\n"
       "\xf0\x9f\x98\x80\\\n\xe2\x82\xac\\\n\xe2\x80\xa8\\\n\xcd\x99\"\"\"\n[broker]\nbase_url = "
       "\"https://u\"\n",
       "\xe4\xb8\xad\xed\x95\x9c\xd8\xb9\xe0\xa4\xb9\xf0\x9f\x98\x80\xe2\x82\xac\xe2\x80\xa8\xcd"
       "\x99"},
      // There too the characters toml++ cannot classify (U+00E9, U+FEBF,
      // U+2C5E), which reach it as escapes.
      {"theme = \"\"\"\\\n "
       "\xc3\xa9\xc3\xa9\\\n\n\t\xef\xba\xbf\\\n\xe2\xb1\x9e\"\"\"\n[broker]\nbase_url = "
       "\"https://u\"\n",
       "\xc3\xa9\xc3\xa9\xef\xba\xbf\xe2\xb1\x9e"},
      {"theme = '''\xc3\xa9\\\n \xc3\xa9'''\n[broker]\nbase_url = \"https://u\"\n",
       "\xc3\xa9\\\n \xc3\xa9"},
      {"\xef\xbb\xbftheme = \"t\"\n  [ \"\xc3\xa9\" ]\n[broker]\nbase_url = \"https://u\"\n", "t"},
      {"theme = \"t\"\n[broker]\nbase_url = \"https://u\"\n\"\xc3\xa9\" = [\"\xc3\xa9\", { k = "
       "'\xc3\xa9' "
       "}]\n",
       "t"},
  };
  // A failure shows the raw text, since these cases carry no names.
  for (const auto& [text, theme] : cases) {
    SCOPED_TRACE(text);
    auto got = load(text);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(got->theme, theme);
  }
}

// UTF-8 encoding of one scalar value for the exhaustive test below. The caller passes values up to
// 0x10FFFF and skips surrogates. Example: U+00E9 is below 0x800, so it takes two bytes,
// 0xC0|(0xE9>>6)=0xC3 and 0x80|(0xE9&0x3F)=0xA9.
std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    // The lead byte of a two-byte form carries the top five of eleven bits; the continuation byte
    // carries the low six.
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    // Three bytes for U+0800 to U+FFFF: the lead carries the top four bits, each continuation six.
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    // Four bytes from U+10000 on: the lead carries the top three bits of 21.
    s += static_cast<char>(0xF0 | (c >> 18));
    s += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Every Unicode scalar value beyond ASCII after a backslash in a multi-line
// string, read by the packaged toml++ itself and compared with what TOML makes
// of it (only blanks, tabs and line ends are trimmed after a line-ending
// backslash; no other character may follow a backslash): what the check in
// front of the reader hands over reads as TOML reads it, and it refuses no
// text that TOML reads and toml++ reads right.
TEST(TomlReader, AfterABackslashWhatReachesTheReaderReadsAsTomlSaysAndNothingGoodIsRefused) {
  // Each context puts the character at a different spot around a backslash in a multi-line basic
  // string. The expected value is want_before + character + want_after.
  const struct {
    const char* name;
    std::string before, after;
    // nullopt means TOML refuses every text in this context, so the only correct outcome is a
    // parse error.
    std::optional<std::string> want_before, want_after;  // the value around the character
  } contexts[] = {
      {"on the next line", "k = \"\"\"a\\\n", "\"\"\"\n", "a", ""},
      {"after blanks and indentation", "k = \"\"\"a\\ \t\r\n  ", "b\"\"\"\n", "a", "b"},
      // Not a line-ending backslash for TOML: the character is no blank, so
      // the backslash escapes a blank, which is an error.
      {"on the backslash's own line", "k = \"\"\"a\\ ", "\nb\"\"\"\n", std::nullopt, std::nullopt},
      {"right after the backslash", "k = \"\"\"a\\", "\"\"\"\n", std::nullopt, std::nullopt},
  };
  // Each context scans the whole range on its own, so a failure names the context through
  // SCOPED_TRACE.
  for (const auto& ctx : contexts) {
    SCOPED_TRACE(ctx.name);
    // True when toml++ reads the text other than TOML prescribes. Where TOML refuses, any
    // successful parse counts. Elsewhere, a missing k or a value other than before + ch + after
    // counts.
    const auto misread = [&](const std::string& text, const std::string& ch) {
      try {
        auto table = toml::parse(text);
        auto got = table["k"].value<std::string>();
        // ch is always the original character, so a text the check rewrote must still decode to
        // the character the file held.
        return !ctx.want_before || !got || *got != *ctx.want_before + ch + *ctx.want_after;
      } catch (const toml::parse_error&) {
        // A parse error is right only where TOML refuses too.
        return ctx.want_before.has_value();
      }
    };
    std::vector<std::string> disagreements;
    // Only reported alongside a failure, to show how much of the range the check turns away.
    std::size_t refused = 0;
    for (char32_t c = 0x80; c <= 0x10FFFF; ++c) {
      // Surrogates are not scalar values and have no UTF-8 form.
      if (c >= 0xD800 && c <= 0xDFFF) continue;
      const std::string ch = utf8(c);
      const std::string text = ctx.before + ch + ctx.after;
      // Returns the text to hand to toml++, possibly rewritten, or nothing when the text is
      // refused.
      auto handed = config::detail::toml_reader_text(text);
      // Both entry points must agree: a text is refused exactly when toml_parser_hazard reports
      // it.
      EXPECT_EQ(handed.has_value(), !config::detail::toml_parser_hazard(text));
      std::string_view wrong;
      // The first fault: the check let the text through, but toml++ reads the handed text wrong.
      if (handed && misread(*handed, ch))
        wrong = "let through, yet read wrong";
      else if (!handed && ctx.want_before && !misread(text, ch))
        wrong = "refused, yet TOML reads it and so does toml++";
      // bool adds as 0 or 1.
      refused += !handed;
      // At most 20 entries are kept, so a broad failure still prints a readable list. "{:04X}"
      // gives at least four upper-case hex digits, e.g. U+00E9.
      if (!wrong.empty() && disagreements.size() < 20)
        disagreements.push_back(fmt::format("U+{:04X} {}", static_cast<std::uint32_t>(c), wrong));
    }
    EXPECT_THAT(disagreements, ::testing::IsEmpty()) << refused << " characters refused";
  }
}

// Only the "line N, column" part is pinned: these messages come from the reader, and their wording
// and exact column are left open.
TEST_F(ConfigFile, SyntaxErrorsCarryTheReadersPosition) {
  const std::pair<const char*, const char*> cases[] = {
      {"[broker\nbase_url = \"u\"\n", "at line 1, column "},
      {"[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n", "at line 3, column "},
      {"[broker]\nbase_url = \"unterminated\n", "at line 2, column "},
      {"[broker]\nbase_url = \"u\"\n[tui]\nrefresh_ms = 99999999999999999999\n",
       "at line 4, column "},
      // An escape the reader does not know, reported by the reader itself.
      {"theme = \"\"\"\\q\"\"\"\n", "at line 1, column "},
      {"theme = \"\"\"\\\xe4\xb8\xad\"\"\"\n", "at line 1, column "},
      // Past characters handed over as escapes, the lines stay the file's.
      {"theme = \"\"\"\\\n\xc3\xa9\"\"\"\n[broker]\nbase_url = \"u\"\nbase_url = \"v\"\n",
       "at line 5, column "},
      // Assertions of toml++'s own in a debug build, read by the packaged library as errors.
      {"theme = [}\n", "at line 1, column "},
      {"theme = [1,\n}\n", "at line 2, column "},
      {"theme = 1979-05-27T:\n", "at line 1, column "},
  };
  for (const auto& [text, where] : cases) {
    SCOPED_TRACE(text);
    auto got = load(text);
    ASSERT_FALSE(got);
    // HasSubstr, since only the line number is fixed.
    EXPECT_THAT(message(got.error()), HasSubstr(where));
  }
}

// A mistyped password is reported by key and type alone. Its value never appears in the message,
// even when that value would be the secret written without quotes.
TEST_F(ConfigFile, MistypedSecretsAreNotEchoed) {
  auto got = load("[broker]\nbase_url = \"u\"\nusername = \"alice\"\npassword = 918273645\n");
  ASSERT_FALSE(got);
  // The exact text shows only the key path and position; the number 918273645 is absent.
  EXPECT_EQ(message(got.error()),
            "invalid type: integer, expected a string for key `broker.password` at line 4, "
            "column 12");
  // In the positional form the password is the sixth element. Whatever that message says, it must
  // not contain the number.
  got = load("broker = [\"dxtrade\", \"u\", \"g\", 1, \"alice\", 918273645]\n");
  ASSERT_FALSE(got);
  EXPECT_THAT(message(got.error()), Not(HasSubstr("918273645")));
}

// ---- the default path ------------------------------------------------------

TEST(DefaultConfigPath, FollowsHome) {
  {
    // The default path is $HOME/.config/quillterm/config.toml.
    ScopedEnv home("HOME", "/home/trader");
    auto p = config::default_config_path();
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->string(), "/home/trader/.config/quillterm/config.toml");
  }
  {
    // An empty HOME is not an error. It yields a relative path, which resolves against the working
    // directory when used.
    ScopedEnv home("HOME", "");
    auto p = config::default_config_path();
    ASSERT_TRUE(p) << p.error().to_string();
    EXPECT_EQ(p->string(), ".config/quillterm/config.toml");
    EXPECT_TRUE(p->is_relative());
  }
  // An unset HOME (nullptr) and one holding a byte that cannot occur in UTF-8 both fail, with the
  // same message. The empty HOME above does not.
  for (const char* bad : {static_cast<const char*>(nullptr), "/home/\xff"}) {
    ScopedEnv home("HOME", bad);
    auto p = config::default_config_path();
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().to_string(), "config error: Cannot determine home directory");
  }
}

// ---- writing -------------------------------------------------------------

Config full() {
  // Every field is set, credentials included. The save tests can then show that username and
  // password are left out while everything else appears in kFullText.
  Config c;
  // base_url is set though the broker is ibkr, and the writer keeps it.
  c.broker = {BrokerType::ibkr, "https://dx.example/", "127.0.0.1:4002", 7, "alice", "s3cret"};
  c.account = {"U123", true};
  c.tui = {250, "~/quillterm-debug.log"};
  // The whole-number quantities show the writer's ".0", which keeps them floats on the next read.
  c.hotkeys = {{"Shift+!", "limit_buy", 2.0, std::nullopt},
               {"Alt+1", "limit_sell", 1.0, 0.05},
               {"Shift+X", "close_position", std::nullopt, std::nullopt}};
  c.theme = "dark";
  return c;
}

// The exact text save() writes for full(): theme first, then [broker], [account] and [tui], then
// one [[hotkeys]] table per binding, with a blank line between tables. Unset options and both
// credentials are absent. Several tests compare against this, so a layout change must be made here
// too.
constexpr char kFullText[] = R"(theme = "dark"

[broker]
broker_type = "ibkr"
base_url = "https://dx.example/"
gateway_address = "127.0.0.1:4002"
client_id = 7

[account]
id = "U123"
allow_live = true

[tui]
refresh_ms = 250
debug_log = "~/quillterm-debug.log"

[[hotkeys]]
key = "Shift+!"
action = "limit_buy"
quantity = 2.0

[[hotkeys]]
key = "Alt+1"
action = "limit_sell"
quantity = 1.0
price_offset = 0.05

[[hotkeys]]
key = "Shift+X"
action = "close_position"
)";

TEST_F(ConfigFile, SaveWritesTheFixedLayoutWithoutCredentials) {
  // A longer earlier file, with comments: its whole content is replaced.
  fs::path p = dir.path() / "config.toml";
  // The earlier file is longer than the new text, so a write that did not truncate would leave
  // trailing '#' lines and the equality below would fail.
  std::ofstream(p) << "# my notes\n" << std::string(4000, '#') << "\n";
  ASSERT_TRUE(full().save(p));
  std::string text = read_file(p);
  EXPECT_EQ(text, kFullText);
  // Both credentials set in full() stay out of the written file.
  EXPECT_THAT(text, Not(HasSubstr("alice")));
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
}

// broker_type, allow_live and refresh_ms are written even at their defaults. Unset options (id,
// theme, gateway_address, client_id, debug_log, a binding's numbers) are left out entirely.
TEST_F(ConfigFile, SaveLeavesOutUnsetOptionalValues) {
  Config c;
  c.broker.base_url = "https://x";
  c.hotkeys = {{"F1", "close_half", std::nullopt, std::nullopt}};
  fs::path p = dir.path() / "config.toml";
  // save takes the path as a string here, as an fs::path elsewhere and as an optional in
  // SaveWithoutPathUsesTheDefaultFile.
  ASSERT_TRUE(c.save(p.string()));
  EXPECT_EQ(read_file(p),
            "[broker]\nbroker_type = \"dxtrade\"\nbase_url = \"https://x\"\n\n"
            "[account]\nallow_live = false\n\n[tui]\nrefresh_ms = 100\n\n"
            "[[hotkeys]]\nkey = \"F1\"\naction = \"close_half\"\n");
}

// An empty list must be written explicitly. Leaving the key out would read back as the six default
// bindings.
TEST_F(ConfigFile, EmptyHotkeysSurviveWritingAndReadingAgain) {
  auto c = load("theme = \"t\"\nhotkeys = []\n[broker]\nbase_url = \"https://x\"\n");
  ASSERT_TRUE(c) << c.error().to_string();
  ASSERT_TRUE(c->hotkeys.empty());
  fs::path p = dir.path() / "again.toml";
  ASSERT_TRUE(c->save(p));
  // "hotkeys = []" stands before the first header, next to theme. After [tui] it would belong to
  // that table.
  EXPECT_EQ(read_file(p),
            "hotkeys = []\ntheme = \"t\"\n\n[broker]\nbroker_type = \"dxtrade\"\n"
            "base_url = \"https://x\"\n\n[account]\nallow_live = false\n\n[tui]\n"
            "refresh_ms = 100\n");
  auto again = Config::from_toml(read_file(p));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->hotkeys.empty());
  // Equality of the whole Config, not just the empty list, so theme and defaults survive too.
  EXPECT_EQ(*again, *c);
}

TEST_F(ConfigFile, IntegerQuantityIsWrittenBackAsFloat) {
  auto c = load(
      "[broker]\nbase_url = \"https://u\"\n[[hotkeys]]\nkey = \"k\"\naction = \"a\"\n"
      "quantity = 2\nprice_offset = -3\n");
  ASSERT_TRUE(c) << c.error().to_string();
  fs::path p = dir.path() / "out.toml";
  ASSERT_TRUE(c->save(p));
  // Integers read into doubles come back as 2.0 and -3.0, so the file's types change on the first
  // save.
  EXPECT_THAT(read_file(p), HasSubstr("quantity = 2.0\nprice_offset = -3.0\n"));
}

TEST_F(ConfigFile, WrittenFilesReadBackToTheSameConfig) {
  std::vector<std::pair<const char*, Config>> cases;
  // save drops credentials, so they are cleared first; otherwise the read-back Config could never
  // equal this one.
  Config no_creds = full();
  no_creds.broker.username.reset();
  no_creds.broker.password.reset();
  cases.emplace_back("full", no_creds);
  cases.emplace_back("minimal", minimal());
  Config tricky = minimal();
  // Quotes and backslashes must be escaped in TOML basic strings to round-trip.
  tricky.broker.base_url = "https://h/\"q\"\\back\\slash";
  // Tab, newline, carriage return, backspace, form feed and the other control bytes, DEL included,
  // must each be escaped and read back exactly.
  tricky.broker.gateway_address = "tab\there\nnew\rline\b\f\x01\x1f\x7f";
  // Non-ASCII text, including a four-byte character, is written and read back unchanged.
  tricky.account.id = "ÄÖÜ € 𝄞";
  // An empty theme is set, not unset, and must stay set.
  tricky.theme = "";
  // INT64_MAX is the largest refresh_ms the writer takes, since TOML integers are signed 64-bit.
  // One more is refused in UnwritableValuesFailBeforeTheFileIsTouched.
  tricky.tui.refresh_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  tricky.broker.client_id = std::numeric_limits<std::int32_t>::min();
  // Values that need many digits (1e16, 1.5e-7, 123456789.123456789), negative zero, infinity, the
  // smallest subnormal and the most negative finite double. Each must be printed so that it reads
  // back equal.
  tricky.hotkeys = {
      {"Ctrl+\"", "limit_buy", 0.1, 1e16},
      {"k", "a", 1.5e-7, -0.0},
      {"k", "a", 123456789.123456789, std::numeric_limits<double>::infinity()},
      {"k", "a", 5e-324, -std::numeric_limits<double>::max()},
  };
  cases.emplace_back("escapes, unicode and extreme numbers", tricky);

  // Every case writes the same round.toml, so after the loop it holds the last case, tricky.
  for (const auto& [name, cfg] : cases) {
    SCOPED_TRACE(name);
    fs::path p = dir.path() / "round.toml";
    ASSERT_TRUE(cfg.save(p));
    auto back = Config::from_toml(read_file(p));
    // The file is printed on failure to show what the writer produced.
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << read_file(p);
    EXPECT_EQ(*back, cfg) << read_file(p);
  }
  // -0.0 == 0.0, so check the sign survived on its own.
  auto back = Config::from_toml(read_file(dir.path() / "round.toml"));
  ASSERT_TRUE(back);
  EXPECT_TRUE(std::signbit(*back->hotkeys[1].price_offset));
}

// NaN never equals itself, so a round-trip EXPECT_EQ cannot check it. The test looks for TOML's
// nan spelling and uses isnan instead.
TEST_F(ConfigFile, NotANumberIsWrittenAsTomlNan) {
  Config c = minimal();
  c.hotkeys = {{"k", "a", std::numeric_limits<double>::quiet_NaN(), std::nullopt}};
  fs::path p = dir.path() / "nan.toml";
  ASSERT_TRUE(c.save(p));
  EXPECT_THAT(read_file(p), HasSubstr("quantity = nan\n"));
  auto back = Config::from_toml(read_file(p));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_TRUE(std::isnan(*back->hotkeys[0].quantity));
}

TEST_F(ConfigFile, SaveCreatesMissingDirectories) {
  // Three levels of missing directories above the file.
  fs::path p = dir.path() / "a" / "b" / "c" / "config.toml";
  ASSERT_TRUE(minimal().save(p));
  auto back = Config::from_toml(read_file(p));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, minimal());
}

TEST_F(ConfigFile, SaveWithoutPathUsesTheDefaultFile) {
  // No path and an empty path both mean the default file under HOME.
  for (std::optional<fs::path> path : {std::optional<fs::path>{}, std::optional<fs::path>{""}}) {
    // HOME points at the test's own directory, so the default file lands inside it.
    ScopedEnv home("HOME", dir.path().c_str());
    // Removing .config before each pass makes the second pass create the file anew rather than
    // find the first pass's.
    fs::remove_all(dir.path() / ".config");
    ASSERT_TRUE(minimal().save(path));
    EXPECT_TRUE(fs::is_regular_file(dir.path() / ".config" / "quillterm" / "config.toml"));
  }
  // With HOME unset, save() with no argument fails with the same message default_config_path
  // gives.
  ScopedEnv home("HOME", nullptr);
  auto r = minimal().save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "config error: Cannot determine home directory");
}

TEST_F(ConfigFile, SaveFailuresCarryTheirTexts) {
  // A plain file where a directory should be.
  fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "x";
  // The directory blocker/sub cannot be made because blocker is a regular file. Only the prefix is
  // pinned, since the trailing OS text varies.
  auto r = minimal().save(blocker / "sub" / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(),
              StartsWith(fmt::format("config error: Failed to create config directory {}: ",
                                     (blocker / "sub").string())));

  // The target itself is a directory.
  fs::path target = dir.path() / "is-a-dir";
  fs::create_directory(target);
  // A directory at the target path gives the write error with the OS text "Is a directory".
  r = minimal().save(target);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("config error: Failed to write {}: Is a directory", target.string()));
}

// Files in the directory besides the ones named: a save must leave no
// temporary file behind.
std::vector<std::string> entries(const fs::path& dir) {
  // directory_iterator gives no order and leaves out "." and "..". Sorting makes the comparison
  // with an expected list stable.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Moves a file's modification time `by` into the past.
void age(const fs::path& p, std::chrono::seconds by) {
  // Pushes a file past the one-minute age the save treats as stale; 61 seconds is just beyond it.
  fs::last_write_time(p, fs::file_time_type::clock::now() - by);
}

// Keeps the permission, setuid, setgid and sticky bits (07777) and drops the file-type bits, so
// the result compares with 0600 or 0644. EXPECT rather than ASSERT because ASSERT cannot be used
// in a function that returns a value.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST_F(ConfigFile, AFailedWriteLeavesTheOldFileWholeAndNoTemporaryFile) {
  // A disk that fills up half-way through the write: the file-size limit makes
  // write(2) fail with EFBIG once the new file reaches 64 bytes, for root too.
  fs::path p = dir.path() / "config.toml";
  // The first save leaves an old file longer than the 64-byte limit, so a new text written over it
  // in place would show up cut short.
  ASSERT_TRUE(minimal().save(p));
  const std::string before = read_file(p);
  ASSERT_GT(before.size(), 64u);

  // The pipe carries the child's result back: an assertion failing in the child would not reach
  // the parent's test result.
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  // The file-size limit is set in a child so it never binds the test process itself.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    ::signal(SIGXFSZ, SIG_IGN);
    // The signal was ignored just above, so the process survives the limit and save sees the
    // failure as an error.
    rlimit small{64, 64};
    // Exit code 2 marks a failed setrlimit; the parent accepts only 0.
    if (::setrlimit(RLIMIT_FSIZE, &small) != 0) ::_exit(2);
    // full()'s text is well over 64 bytes, so the write must fail partway.
    auto r = full().save(p);
    std::string text = r ? "saved" : r.error().to_string();
    (void)!::write(out[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  // Reads until EOF, which comes when the child exits. The parent closed its own write end first;
  // otherwise read would never return 0.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A clean exit shows the child finished its save and sent a result.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // The message names the target path and the OS text for EFBIG.
  EXPECT_EQ(text, fmt::format("config error: Failed to write {}: File too large", p.string()));
  // The old text is intact, so the partial write went to another file, not the target.
  EXPECT_EQ(read_file(p), before);
  // That partial temporary was removed.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});

  // A rename that fails (the target is a directory) cleans up too.
  fs::path sub = dir.path() / "sub";
  // A non-empty directory at the target name makes the final rename fail after the new text is
  // already written.
  fs::create_directories(sub / "config.toml" / "inside");
  auto r = minimal().save(sub / "config.toml");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), StartsWith(fmt::format("config error: Failed to write {}: ",
                                                            (sub / "config.toml").string())));
  // The directory at the target survives untouched.
  EXPECT_TRUE(fs::is_directory(sub / "config.toml" / "inside"));
  // No temporary is left beside it.
  EXPECT_EQ(entries(sub), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFile, AProcessKilledDuringSavesLeavesTheOldFileOrTheNewOne) {
  fs::path p = dir.path() / "config.toml";
  Config a = minimal();
  Config b = full();
  b.broker.username.reset();
  b.broker.password.reset();
  ASSERT_TRUE(a.save(p));
  // Ten kills at growing delays, 3 ms to 66 ms (3 + 7 × 9), to land at different steps of a save.
  for (int attempt = 0; attempt < 10; ++attempt) {
    SCOPED_TRACE(attempt);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The child saves b and a alternately until killed. SIGKILL gives it no chance to clean up.
      for (int i = 0;; ++i) (void)(i % 2 ? a : b).save(p);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * attempt));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Whenever the kill lands, the file holds one whole config, never a blend or a truncated text.
    auto back = Config::from_toml(read_file(p));
    ASSERT_TRUE(back) << back.error().to_string() << "\n" << read_file(p);
    EXPECT_TRUE(*back == a || *back == b);
  }
  // What the killed saves left behind goes with the next save, once stale.
  for (const auto& name : entries(dir.path()))
    if (name != "config.toml") age(dir.path() / name, std::chrono::seconds(61));
  ASSERT_TRUE(a.save(p));
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.toml"});
}

TEST_F(ConfigFile, SaveKeepsTheModeOfTheOldFileAndMakesNewFilesPrivate) {
  // Whatever the umask says: a new file names accounts and is the user's alone.
  mode_t old_mask = ::umask(022);
  fs::path fresh = dir.path() / "new.toml";
  ASSERT_TRUE(minimal().save(fresh));
  EXPECT_EQ(mode_of(fresh), 0600);

  fs::path shared = dir.path() / "shared.toml";
  std::ofstream(shared) << "x";
  ASSERT_EQ(::chmod(shared.c_str(), 0644), 0);
  ::umask(077);
  ASSERT_TRUE(minimal().save(shared));
  EXPECT_EQ(mode_of(shared), 0644);
  ::umask(old_mask);

  // A symbolic link stays one; the file it points at gets the new text.
  fs::path real = dir.path() / "real.toml";
  fs::path link = dir.path() / "link.toml";
  std::ofstream(real) << "old";
  // A relative link target, resolved against the link's own directory.
  fs::create_symlink(real.filename(), link);
  // Saving through the link writes its target; the link is not replaced by a regular file.
  ASSERT_TRUE(full().save(link));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(real), kFullText);
}

TEST_F(ConfigFile, ALinkToAFileNotThereYetGetsItsTargetMade) {
  // Dotfiles kept in a repository of their own, linked before the first save.
  // "@" stands for the directory of the links.
  const struct {
    const char* name;
    // Pairs of link name and the target written into the link. A leading "@" is swapped for this
    // case's TempDir path, which makes the link absolute.
    std::vector<std::pair<std::string, std::string>> links;  // link -> what it names
    std::string target;                                      // the file the save writes
  } cases[] = {
      {"relative, into a directory not made yet",
       {{"config.toml", "dots/q/config.toml"}},
       "dots/q/config.toml"},
      {"a chain of two links", {{"config.toml", "mid.toml"}, {"mid.toml", "end.toml"}}, "end.toml"},
      {"absolute", {{"config.toml", "@/abs/c.toml"}}, "abs/c.toml"},
  };
  // Each case has its own TempDir because link names repeat between cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    for (auto [link, to] : c.links) {
      if (to.starts_with("@")) to = d.path().string() + to.substr(1);
      fs::create_symlink(fs::path(to), d.path() / link);
    }
    // A save through a dangling link creates the file at the end of the chain, including
    // directories not made yet (dots/q).
    ASSERT_TRUE(full().save(d.path() / "config.toml"));
    // Every link in a chain stays a link.
    for (const auto& [link, to] : c.links) EXPECT_TRUE(fs::is_symlink(d.path() / link)) << link;
    EXPECT_EQ(read_file(d.path() / c.target), kFullText);
    // A target created this way is new, so it is private like any new file.
    EXPECT_EQ(mode_of(d.path() / c.target), 0600);
  }

  // Links that end nowhere are refused, and nothing is written.
  fs::create_symlink("b.toml", dir.path() / "a.toml");
  fs::create_symlink("a.toml", dir.path() / "b.toml");
  // The two links name each other, so there is no end to follow.
  auto r = full().save(dir.path() / "a.toml");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            fmt::format("config error: Failed to write {}: Too many levels of symbolic links",
                        (dir.path() / "a.toml").string()));
  // Nothing is written: no temporary and no file at either name.
  EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"a.toml", "b.toml"}));
}

TEST_F(ConfigFile, ASaveRemovesTheStaleTemporariesOfKilledSaves) {
  const fs::path p = dir.path() / "config.toml";
  ASSERT_TRUE(minimal().save(p));
  // A leftover is removed only when its name is the target's name plus ".tmp-" and exactly six
  // letters or digits, and it is more than a minute old. tmp-abc (three), tmp-abc1234 (seven) and
  // tmp-ab.c12 (a dot) do not match.
  const struct {
    const char* name;
    bool stale;  // older than a minute
    bool removed;
  } cases[] = {
      {"config.toml.tmp-a1B2c3", true, true},   {"config.toml.tmp-ZZZZZZ", true, true},
      {"config.toml.tmp-q9q9q9", false, false},  // perhaps a save running in another process
      {"config.toml.tmp-abc", true, false},      // not a name the save makes
      {"config.toml.tmp-abc1234", true, false}, {"config.toml.tmp-ab.c12", true, false},
      {"other.toml.tmp-a1B2c3", true, false},  // another file's
      {"config.toml.bak", true, false},
  };
  for (const auto& c : cases) {
    std::ofstream(dir.path() / c.name) << "leftover";
    // Only the stale cases are aged; the fresh one keeps the current time.
    if (c.stale) age(dir.path() / c.name, std::chrono::seconds(61));
  }
  // Neither a directory nor a link of that pattern is touched.
  fs::create_directory(dir.path() / "config.toml.tmp-dir000");
  // Aged well past the limit, so only its being a directory keeps it.
  age(dir.path() / "config.toml.tmp-dir000", std::chrono::seconds(120));
  // Its target, config.toml.bak, is among the cases expected to remain, so the save neither
  // deletes the link nor follows it to delete the target.
  fs::create_symlink("config.toml.bak", dir.path() / "config.toml.tmp-lnk000");

  ASSERT_TRUE(full().save(p));
  EXPECT_EQ(read_file(p), kFullText);
  // Each case is checked against its removed flag, so both over- and under-removal fail.
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir.path() / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir.path() / "config.toml.tmp-dir000"));
  EXPECT_TRUE(fs::is_symlink(dir.path() / "config.toml.tmp-lnk000"));

  // Beside the file a link names, not beside the link.
  fs::create_directory(dir.path() / "real");
  std::ofstream(dir.path() / "real" / "c.toml.tmp-x1x1x1") << "leftover";
  age(dir.path() / "real" / "c.toml.tmp-x1x1x1", std::chrono::seconds(61));
  fs::create_symlink("real/c.toml", dir.path() / "c.toml");
  ASSERT_TRUE(full().save(dir.path() / "c.toml"));
  // The stale temporary in real/ is gone and the saved file remains.
  EXPECT_EQ(entries(dir.path() / "real"), std::vector<std::string>{"c.toml"});
}

TEST_F(ConfigFile, UnwritableValuesFailBeforeTheFileIsTouched) {
  fs::path p = dir.path() / "keep.toml";
  std::ofstream(p) << "precious\n";

  Config big = minimal();
  // INT64_MAX + 1 has no TOML integer form, so serialising fails. The message names the field.
  big.tui.refresh_ms = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  auto r = big.save(p);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().to_string(), StartsWith("config error: Failed to serialize config: "));
  EXPECT_THAT(r.error().to_string(), HasSubstr("refresh_ms"));

  Config bad_text = minimal();
  // Two bytes, "A" and 0xFF. The explicit length keeps the string exactly those bytes.
  bad_text.account.id = std::string("A\xff", 2);
  r = bad_text.save(p);
  ASSERT_FALSE(r);
  // The message names the key path and no raw bytes.
  EXPECT_EQ(r.error().to_string(),
            "config error: Failed to serialize config: `account.id` is not valid UTF-8");

  // Both refusals come before any write, so the old text stays.
  EXPECT_EQ(read_file(p), "precious\n");
}

// ---- the example file ------------------------------------------------------

TEST(ConfigExample, ReadsAndCoversBothBrokersAndTheDefaultKeys) {
  const char* src = std::getenv("QT_SOURCE_DIR");
  // QT_SOURCE_DIR must be set for the test run; ASSERT_NE stops the test before a null path is
  // built.
  ASSERT_NE(src, nullptr);
  std::string text = read_file(fs::path(src) / "config.example.toml");
  ASSERT_FALSE(text.empty());
  auto c = Config::from_toml(text);
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->broker.broker_type, BrokerType::dxtrade);
  EXPECT_FALSE(c->broker.base_url.empty());
  // The example's bindings must equal default_hotkeys, so the two change together.
  EXPECT_EQ(c->hotkeys, config::default_hotkeys());
  EXPECT_EQ(c->tui.refresh_ms, 100u);
  EXPECT_FALSE(c->account.allow_live);

  // The commented Interactive Brokers table is a working [broker] table once
  // uncommented.
  std::string ibkr;
  std::istringstream lines(text);
  bool in_block = false;
  for (std::string line; std::getline(lines, line);) {
    // The block starts at the exact line "# [broker]". From there each line that starts with "# "
    // is taken with those two characters removed.
    if (line == "# [broker]") in_block = true;
    if (!in_block) continue;
    // The first line without the "# " prefix, including a blank one, ends the block, so the
    // example must keep that block unbroken.
    if (!line.starts_with("# ")) break;
    ibkr += line.substr(2) + "\n";
  }
  // The uncommented block alone must read as a complete file, since broker is the only required
  // table.
  auto b = Config::from_toml(ibkr);
  ASSERT_TRUE(b) << b.error().to_string() << "\n" << ibkr;
  // An ibkr block may leave base_url empty. The block sets gateway_address and client_id and no
  // credentials.
  EXPECT_EQ(b->broker, (BrokerConfig{BrokerType::ibkr, "", "127.0.0.1:4002", 2001, {}, {}}));
}

}  // namespace
}  // namespace quillterm
