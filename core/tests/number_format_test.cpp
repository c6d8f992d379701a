// Prices the program works out (rounded to their decimals or their tick) and
// numbers the trader types (read only when carried exactly).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "number_format.hpp"

namespace quillterm {
namespace {

TEST(PriceRounding, SumsOfQuoteAndOffsetComeOutAsTheDecimalMeant) {
  // Sums that carry binary noise, rounded to the decimals of their two inputs.
  struct Case {
    double quote, offset;
    std::string text;
  };
  const Case cases[] = {
      {10.04, 0.01, "10.05"},   {26.8, 0.01, "26.81"},   {10.0, 0.05, "10.05"},
      {9.5, 0.05, "9.55"},      {199.99, 0.01, "200.0"}, {0.01, -0.05, "-0.04"},
      {0.1, 0.2, "0.3"},        {149.18, 0.0, "149.18"}, {1e20, 0.5, "1e20"},
      {10.125, 0.01, "10.135"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const double sum = c.quote + c.offset;
    const int decimals = std::max(fraction_digits(c.quote), fraction_digits(c.offset));
    EXPECT_EQ(json_number(round_price(sum, decimals)), c.text);
  }
  // The noise this removes is real: the plain sums are off the cent.
  EXPECT_EQ(json_number(10.04 + 0.01), "10.049999999999999");
  EXPECT_EQ(json_number(26.8 + 0.01), "26.810000000000002");
}

TEST(PriceRounding, ToTheNearestTick) {
  struct Case {
    double value;
    int decimals;
    double tick;
    std::string text;
  };
  const Case cases[] = {
      {10.04 + 0.01, 2, 0.01, "10.05"},
      {100.13, 2, 0.25, "100.25"},
      {100.12, 2, 0.25, "100.0"},
      {100.125, 3, 0.25, "100.25"},  // a half goes away from zero
      {-100.125, 3, 0.25, "-100.25"},
      {10.127, 3, 0.005, "10.125"},
      {10.128, 3, 0.005, "10.13"},
      {5.0, 0, 0.0001, "5.0"},
      {1234.5, 1, 5.0, "1235.0"},  // a whole-number tick
      {0.3, 1, 0.1, "0.3"},        // 3 x 0.1 is not 0.30000000000000004 here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(json_number(round_price(c.value, c.decimals, c.tick)), c.text);
  }
  // A tick that is no step leaves the rounding to the decimals.
  for (double bad : {0.0, -0.01, std::nan(""), HUGE_VAL})
    EXPECT_EQ(json_number(round_price(10.04 + 0.01, 2, bad)), "10.05") << bad;
}

TEST(PriceRounding, ValuesThatCannotBeWorkedComeBackUnchanged) {
  for (double v : {std::nan(""), HUGE_VAL, 1e300, 1e-300}) {
    const double r = round_price(v, 400);
    if (std::isnan(v))
      EXPECT_TRUE(std::isnan(r));
    else
      EXPECT_EQ(r, v);
  }
  EXPECT_EQ(round_price(1e-300, 2), 0.0) << "two decimals asked for: a real rounding";
}

TEST(PriceRounding, FractionDigitsAndScreenText) {
  EXPECT_EQ(fraction_digits(10.05), 2);
  EXPECT_EQ(fraction_digits(0.25), 2);
  EXPECT_EQ(fraction_digits(150.0), 0);
  EXPECT_EQ(fraction_digits(1e-7), 7);
  EXPECT_EQ(fraction_digits(10.04 + 0.01), 15);
  EXPECT_EQ(fraction_digits(std::nan("")), 0);

  const std::pair<double, const char*> texts[] = {{10.05, "10.05"},
                                                  {523.5, "523.50"},
                                                  {100.0, "100.00"},
                                                  {10.125, "10.125"},
                                                  {-0.5, "-0.50"},
                                                  {0.0, "0.00"},
                                                  {1e20, "100000000000000000000.00"}};
  for (const auto& [v, text] : texts) EXPECT_EQ(price_text(v), text);
}

// The tables' figures: the screen's decimals where they show the value, the
// value's own digits where they would round it.
TEST(FigureText, TheScreensDecimalsUnlessTheyRoundTheValue) {
  const struct {
    double v;
    int decimals;
    const char* text;
  } cases[] = {
      {150.25, 2, "150.25"},
      {300.0, 2, "300.00"},
      {300.005, 2, "300.005"},
      {-300.005, 2, "-300.005"},
      {0.1 + 0.2, 2, "0.30000000000000004"},
      {1e-7, 2, "0.0000001"},
      {-0.001, 2, "-0.001"},
      {-0.0, 2, "-0.00"},
      {1e20, 2, "100000000000000000000.00"},
      {1152921504606846976.0, 2, "1152921504606846976.00"},  // 2^60, beyond the shortest digits
      {100.0, 1, "100.0"},
      {1.05, 1, "1.05"},
      {0.25, 1, "0.25"},
      {1.5, 1, "1.5"},
      {2.0, 0, "2"},
      {2.5, 0, "2.5"},
      {std::nan(""), 2, "nan"},
      {-HUGE_VAL, 1, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(figure_text(c.v, c.decimals), c.text) << c.v;
}

TEST(TypedNumbers, ReadOnlyWhenCarriedExactly) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"150.25", 150.25},
      {"3.", 3.0},
      {".5", 0.5},
      {"0010.0500", 10.05},
      {"-2.5", -2.5},
      {"+7", 7.0},
      {"1e3", 1000.0},
      {"0", 0.0},
      {"0.000", 0.0},
      {"9007199254740992", 9007199254740992.0},  // 2^53
      {"9007199254740993", std::nullopt},        // would go out as ...992
      {"99999999999999999999999", std::nullopt},
      {"0.10000000000000000001", std::nullopt},
      {"1e400", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1..2", std::nullopt},
      {"1.2.3", std::nullopt},
      {"inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"1e", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(exact_decimal(c.text), c.value);
  }
}

}  // namespace
}  // namespace quillterm
