// The debug form of values in diagnostic lines.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "debug_form.hpp"

namespace quillterm {
namespace {

using namespace std::string_literals;

TEST(DebugForm, Texts) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"", R"("")"},
      {"ACC1", R"("ACC1")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"it's", R"("it's")"},
      {"\n\r\t", R"("\n\r\t")"},
      {"\0"s, R"("\0")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x01\x7f", R"("\u{1}\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.in), c.out);
}

// Optionals print as None or Some(...), and lists use ", " between items. The {"b","2"},{"a","1"}
// case shows maps print in the map's sorted key order, and nested containers format recursively.
TEST(DebugForm, OptionalsListsAndMaps) {
  EXPECT_EQ(debug_form(std::optional<std::string>{}), "None");
  EXPECT_EQ(debug_form(std::optional<std::string>{"a\"b"}), R"(Some("a\"b"))");
  EXPECT_EQ(debug_form(std::optional<bool>{false}), "Some(false)");
  EXPECT_EQ(debug_form(std::optional<double>{2.0}), "Some(2.0)");
  EXPECT_EQ(debug_form(std::optional<std::int64_t>{-3}), "Some(-3)");
  EXPECT_EQ(debug_form(std::vector<std::string>{}), "[]");
  EXPECT_EQ(debug_form(std::vector<std::string>{"X", "Y"}), R"(["X", "Y"])");
  EXPECT_EQ(debug_form(std::map<std::string, std::string>{}), "{}");
  EXPECT_EQ(debug_form(std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}}),
            R"({"a": "1", "b": "2"})");
  EXPECT_EQ(debug_form(std::optional<std::map<std::string, std::string>>{{{"k", "v"}}}),
            R"(Some({"k": "v"}))");
  EXPECT_EQ(debug_form(std::map<std::string, std::map<std::string, std::string>>{
                {"ACC", {{"STOCK", "R1"}}}}),
            R"({"ACC": {"STOCK": "R1"}})");
}

// Plain decimals run from 0.0001 to 1e15, and whole values end in ".0". Outside that range,
// exponents have no "+" or leading zeros. Negative zero keeps its sign.
TEST(DebugForm, Floats) {
  const struct {
    double v;
    const char* out;
  } cases[] = {
      {0.0, "0.0"},       {-0.0, "-0.0"},     {1.0, "1.0"},
      {150.25, "150.25"}, {0.1, "0.1"},       {0.0001, "0.0001"},
      {0.00001, "1e-5"},  {1.5e-7, "1.5e-7"}, {1e15, "1000000000000000.0"},
      {1e16, "1e16"},     {1.5e16, "1.5e16"}, {-2.5e20, "-2.5e20"},
      {NAN, "NaN"},       {INFINITY, "inf"},  {-INFINITY, "-inf"},
  };
  // Streaming c.v names the failing input, since the cases carry no label.
  for (const auto& c : cases) EXPECT_EQ(debug_form(c.v), c.out) << c.v;
}

}  // namespace
}  // namespace quillterm
