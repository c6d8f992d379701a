// The JSON layer on its own: the reader (what it refuses, the keys it notes as
// given twice), the field kinds, the compact writer and its number text.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "json.hpp"
#include "number_format.hpp"

namespace quillterm::json {
namespace {

using namespace std::string_literals;

// Builds depth copies of open, then inner, then depth copies of close. For example, nested(2, "[",
// "]") gives "[[0]]". With the opener "{\"a\":" each level adds one object, so the nesting depth
// equals depth.
std::string nested(int depth, const std::string& open, const std::string& close,
                   const std::string& inner = "0") {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += inner;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// ---- reader ----

struct ParseCase {
  // Streamed after each expectation, so a failing row of a table can be told from the others.
  const char* name;
  std::string text;
  // Whether parse must return a value for this text.
  bool ok;
};

// Only space, tab, CR and LF may surround the one value. Any second value, stray closer, other
// control character or NUL byte makes the text an error.
TEST(JsonParse, AcceptsOneValueWithOnlyWhiteSpaceAroundIt) {
  // The rows that end in s are std::string literals, so their NUL bytes stay in the text. Built
  // from a plain char pointer, "{}\0" would stop at the NUL and look like a valid "{}".
  const ParseCase cases[] = {
      {"object", "{}", true},
      {"white space both sides", " \t\r\n{\"a\":[1,2]} \t\r\n", true},
      {"scalar", "5", true},
      {"string", "\"x\"", true},
      {"trailing word", "{} x", false},
      {"second value", "1 2", false},
      {"two objects", "{}{}", false},
      {"extra close", "[1]]", false},
      {"form feed is not white space", "{}\f", false},
      {"vertical tab is not white space", "{}\v", false},
      {"NUL after the value", "{}\0"s, false},
      {"text after a NUL", "{} \0{\"a\":1}"s, false},
      {"NUL inside a string", "\"a\0b\""s, false},
      {"NUL inside an array", "[1\0]"s, false},
      {"empty text", "", false},
      {"only white space", "  \n ", false},
      {"leading zero", "01", false},
      {"NaN word", "NaN", false},
      {"trailing comma", "[1,]", false},
      {"single quotes", "{'a':1}", false},
      {"comment", "/*c*/1", false},
      {"float out of range", "1e400", false},
      {"unterminated string", "\"abc", false},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Reads error() only when parse really failed, so a wrongly accepted row gives one clear
    // failure and never reads an error that is not there.
    if (!c.ok && !r) {
      // Every refusal must carry some explanation, not an empty message.
      EXPECT_FALSE(r.error().message.empty()) << c.name;
    }
  }
}

TEST(JsonParse, RefusesInvalidUtf8) {
  const ParseCase cases[] = {
      {"valid two, three and four byte sequences", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
       true},
      {"escaped pair", R"("\ud83d\ude00")", true},
      {"byte FF", "\"\xFF\"", false},
      {"lone continuation byte", "\"\x80\"", false},
      {"overlong NUL", "\"\xC0\x80\"", false},
      {"encoded surrogate", "\"\xED\xA0\x80\"", false},
      {"above U+10FFFF", "\"\xF4\x90\x80\x80\"", false},
      {"truncated sequence", "\"\xE2\x82\"", false},
      {"invalid byte in a key", "{\"\xFE\":1}", false},
      {"lone surrogate escape", R"("\ud800")", false},
  };
  // Only acceptance is compared here; the messages for bad UTF-8 are not pinned.
  for (const auto& c : cases) EXPECT_EQ(parse(c.text).has_value(), c.ok) << c.name;
}

// Exactly kMaxDepth levels pass and one more fails, for arrays and for objects alike.
TEST(JsonParse, NestingIsLimitedWithoutCrashing) {
  EXPECT_TRUE(parse(nested(kMaxDepth, "[", "]")));
  EXPECT_TRUE(parse(nested(kMaxDepth, "{\"a\":", "}")));
  EXPECT_FALSE(parse(nested(kMaxDepth + 1, "[", "]")));
  EXPECT_FALSE(parse(nested(kMaxDepth + 1, "{\"a\":", "}")));
  // Far beyond any stack: refused, not a crash. Also unclosed.
  EXPECT_FALSE(parse(std::string(1'000'000, '[')));
  // Each level adds an object and an array, so this goes far past the limit while still being
  // properly closed. The message must name the recursion limit, which shows the depth check
  // refused it rather than some other rule.
  auto r = parse(nested(200'000, "{\"a\":[", "]}"));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("recursion limit"), std::string::npos) << r.error().message;
}

// Mixes every value kind, the largest unsigned and smallest signed 64-bit integers, and string
// escapes. The tree must equal the one the library's own Json::parse builds.
TEST(JsonParse, BuildsTheSameValueAsTheLibrary) {
  const std::string text =
      R"({"z":[1,-2,3.5,true,false,null,"s"],"a":{"b":{"c":[]}},"u":18446744073709551615,)"
      R"("n":-9223372036854775808,"e":"\u00e9\n"})";
  auto r = parse(text);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root(), Json::parse(text));
  // A text without repeated keys may leave the duplicate record unallocated (null) or empty; both
  // count as none noted.
  EXPECT_TRUE(r->ctx().dups == nullptr || r->ctx().dups->empty());
}

TEST(JsonParse, NotesKeysGivenTwicePerObject) {
  // The root repeats "a", "b" repeats "k", the first element of "c" repeats "x", and "d" holds "k"
  // only once.
  auto r = parse(R"({"a":1,"b":{"k":1,"k":2,"j":0},"a":3,"c":[{"x":1,"x":1}],"d":{"k":1}})");
  ASSERT_TRUE(r);
  const auto& root = r->root();
  auto ctx = r->ctx();
  EXPECT_EQ(root["a"], 3);  // the last value stays
  EXPECT_TRUE(ctx.is_dup(root, "a"));
  EXPECT_FALSE(ctx.is_dup(root, "b"));
  EXPECT_FALSE(ctx.is_dup(root, "k"));  // noted for its own object only
  EXPECT_TRUE(ctx.is_dup(root["b"], "k"));
  EXPECT_FALSE(ctx.is_dup(root["b"], "j"));
  EXPECT_TRUE(ctx.is_dup(root["c"][0], "x"));
  // A key repeated in another object ("b") does not mark the same key in "d".
  EXPECT_FALSE(ctx.is_dup(root["d"], "k"));
  EXPECT_FALSE(ctx.is_dup(root["c"], "x"));  // not an object
}

TEST(JsonParse, ValueDisplacedByARepeatedKeyLeavesNoDuplicatesBehind) {
  // The first "a" object had a repeated key and is replaced by the second;
  // the second must not inherit the first one's duplicates.
  for (int i = 0; i < 10; ++i) {
    // Repeating the parse gives the allocator chances to put a new object where a displaced one
    // lived. A note made for the displaced object must never show on its successor.
    auto r = parse(R"({"a":{"k":1,"k":2},"a":{"k":3},"b":[{"m":1,"m":2}],"b":[{"m":1}]})");
    ASSERT_TRUE(r);
    // The second "a" replaces the first.
    EXPECT_EQ(r->root()["a"], Json::parse(R"({"k":3})"));
    EXPECT_FALSE(r->ctx().is_dup(r->root()["a"], "k"));
    // The same holds one level deeper: the displaced "b" array held an object with a repeated "m";
    // the kept one has none.
    EXPECT_FALSE(r->ctx().is_dup(r->root()["b"][0], "m"));
    // The root still records "a" itself as given twice.
    EXPECT_TRUE(r->ctx().is_dup(r->root(), "a"));
  }
}

TEST(JsonParse, ErrorMessageDropsTheLibraryTag) {
  auto r = parse("[1,");
  ASSERT_FALSE(r);
  // The message must not begin with the library's bracketed tag, but it keeps the position text.
  EXPECT_NE(r.error().message.front(), '[') << r.error().message;
  EXPECT_NE(r.error().message.find("line 1"), std::string::npos) << r.error().message;
}

// ---- field kinds ----

TEST(JsonKinds, TextBooleanAndFloatAreStrict) {
  // Each reader accepts only its own kind. Messages name the kind found, give scalars in backticks
  // and strings in quotes, and end with what was expected.
  EXPECT_EQ(as_text(Json("x")).value(), "x");
  EXPECT_EQ(as_text(Json(1)).error().message, "invalid type: integer `1`, expected a string");
  EXPECT_EQ(as_bool(Json(true)).value(), true);
  EXPECT_EQ(as_bool(Json("true")).error().message,
            "invalid type: string \"true\", expected a boolean");
  EXPECT_EQ(as_bool(Json(0)).error().message, "invalid type: integer `0`, expected a boolean");
  // as_float also takes integer numbers.
  EXPECT_EQ(as_float(Json(2)).value(), 2.0);
  EXPECT_EQ(as_float(Json(2.5)).value(), 2.5);
  // Both sides round the largest uint64 to the same double, so the comparison holds although the
  // value is not exact.
  EXPECT_EQ(as_float(Json(18446744073709551615ull)).value(), 18446744073709551615.0);
  EXPECT_EQ(as_float(Json("5")).error().message, "invalid type: string \"5\", expected f64");
  EXPECT_EQ(as_float(Json(false)).error().message, "invalid type: boolean `false`, expected f64");
}

// as_integer takes only integer-typed numbers within int64. "2.0" and "1e3" are read as floats and
// refused even though they are whole. as_int32 also needs the int32 range.
TEST(JsonKinds, IntegersMustBeWholeAndFit) {
  struct Case {
    const char* text;
    bool i64_ok;
    std::int64_t i64;
    bool i32_ok;
  };
  const Case cases[] = {
      {"0", true, 0, true},
      {"-7", true, -7, true},
      {"2147483647", true, 2147483647, true},
      {"2147483648", true, 2147483648, false},
      {"-2147483648", true, -2147483648LL, true},
      {"-2147483649", true, -2147483649LL, false},
      {"9223372036854775807", true, std::numeric_limits<std::int64_t>::max(), false},
      {"-9223372036854775808", true, std::numeric_limits<std::int64_t>::min(), false},
      {"9223372036854775808", false, 0, false},
      {"2.5", false, 0, false},
      {"2.0", false, 0, false},
      {"1e3", false, 0, false},
      {"\"5\"", false, 0, false},
      {"true", false, 0, false},
      {"[]", false, 0, false},
  };
  for (const auto& c : cases) {
    // Reads with the library parser, since only the kind checks are under test here.
    Json v = Json::parse(c.text);
    auto i = as_integer(v);
    // ASSERT stops the loop on a mismatch, so *i is never read from an error.
    ASSERT_EQ(i.has_value(), c.i64_ok) << c.text;
    if (c.i64_ok) {
      EXPECT_EQ(*i, c.i64) << c.text;
    }
    auto j = as_int32(v);
    ASSERT_EQ(j.has_value(), c.i32_ok) << c.text;
    if (c.i32_ok) {
      // The int32 result widens for comparison against the int64 column.
      EXPECT_EQ(*j, c.i64) << c.text;
    }
  }
  // A float is a wrong kind ("invalid type"). An integer out of the i32 range is a wrong value
  // ("invalid value").
  EXPECT_EQ(as_integer(Json(2.5)).error().message,
            "invalid type: floating point `2.5`, expected i64");
  EXPECT_EQ(as_int32(Json::parse("2147483648")).error().message,
            "invalid value: integer `2147483648`, expected i32");
}

// ---- writer ----

TEST(JsonWrite, CompactWithKeysInAscendingByteOrder) {
  // Keys are added out of order. The writer sorts them by bytes at every level, so uppercase "Z"
  // comes before lowercase keys and a key whose first byte is 0x80 or above comes after all ASCII
  // keys.
  Json v = Json::object();
  v["b"] = 1;
  v["a"] = Json::array({1, -2, true, nullptr, "x"});
  v["\xC3\xA9"] = 0;  // é sorts after every ASCII key
  v["Z"] = Json::object({{"y", 150.0}, {"x", 1e16}});
  v["z"] = Json::array();
  v["e"] = Json::object();
  EXPECT_EQ(write_compact(v),
            R"({"Z":{"x":1e16,"y":150.0},"a":[1,-2,true,null,"x"],"b":1,"e":{},"z":[],)"
            "\"\xC3\xA9\":0}");
}

TEST(JsonWrite, IntegersAndUnusualFloats) {
  // Integers keep every digit. NaN and both infinities have no JSON form and become null. Negative
  // zero keeps its sign.
  EXPECT_EQ(write_compact(Json(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(write_compact(Json(18446744073709551615ull)), "18446744073709551615");
  EXPECT_EQ(write_compact(Json(std::nan(""))), "null");
  EXPECT_EQ(write_compact(Json(-INFINITY)), "null");
  EXPECT_EQ(write_compact(Json(-0.0)), "-0.0");
}

TEST(JsonWrite, StringEscapes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f"s + '\0', R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"\xC3\xA9\xF0\x9F\x98\x80", "\"\xC3\xA9\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_compact(Json(c.in)), c.out);
    // What we write reads back as the same text.
    EXPECT_EQ(Json::parse(c.out).get<std::string>(), c.in);
  }
}

// White space goes, keys are sorted, and 2.50 comes back as 2.5 because it is held as a float.
TEST(JsonWrite, ParsedTextComesBackCompact) {
  auto r = parse(" { \"b\" : [ 1 , 2.50 ] ,\n \"a\" : \"x\" } ");
  ASSERT_TRUE(r);
  EXPECT_EQ(write_compact(r->root()), R"({"a":"x","b":[1,2.5]})");
}

// ---- number text ----

TEST(JsonNumber, NotationByDecimalExponent) {
  // From these rows: magnitudes from 1e-5 up to below 1e16 are written in fixed notation with at
  // least one fraction digit. Others use the shortest digits with an exponent and no ".0".
  // 9007199254740993.0 is 2^53+1, which a double cannot hold, so the literal is already ...992.
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {150, "150.0"},
      {0.001234, "0.001234"},
      {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},
      {0, "0.0"},
      {-0.0, "-0.0"},
      {1, "1.0"},
      {-150.25, "-150.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e-5, "0.00001"},
      {-1.25e-5, "-0.0000125"},
      {9.99e-6, "9.99e-6"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1.5e16, "1.5e16"},
      {-2e16, "-2e16"},
      {123456789012.5, "123456789012.5"},
      {1.2345e20, "1.2345e20"},
      {1e100, "1e100"},
      {5e-324, "5e-324"},
      {DBL_MAX, "1.7976931348623157e308"},
      {-DBL_MIN, "-2.2250738585072014e-308"},
      {NAN, "null"},
      {INFINITY, "null"},
      {-INFINITY, "null"},
  };
  // Streams the value itself when its text differs.
  for (const auto& c : cases) EXPECT_EQ(json_number(c.v), c.text) << c.v;
}

TEST(JsonNumber, ReadsBackAsTheSameFloat) {
  // A fixed seed makes each run test the same values.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 200'000; ++i) {
    std::uint64_t bits = rng();
    double v;
    // Ensures the memcpy fills every byte of v.
    static_assert(sizeof v == sizeof bits);
    std::memcpy(&v, &bits, sizeof v);
    // Random bit patterns give subnormals and extreme exponents; NaN and infinity are skipped
    // because they are written as null.
    if (!std::isfinite(v)) continue;
    std::string s = json_number(v);
    double back = std::strtod(s.c_str(), nullptr);
    // memcmp compares bits, so -0.0 and 0.0 count as different and the sign must survive the round
    // trip.
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
    // And it is a JSON number the reader accepts.
    ASSERT_TRUE(parse(s)) << s;
  }
}

}  // namespace
}  // namespace quillterm::json
