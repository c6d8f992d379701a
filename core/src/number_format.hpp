// Shortest round-trip text of a double, in the two notations the system writes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillterm {

// JSON numbers: shortest digits that read back as the same double; plain notation
// with at least one fractional digit for 1e-5 <= |v| < 1e16 (and for 0), else
// exponent notation without a plus sign: 150 -> "150.0", 1e16 -> "1e16",
// 1.5e-7 -> "1.5e-7". Not finite -> "null".
std::string json_number(double v);
void append_json_number(std::string& out, double v);

// The debug form of a float: same digits, plain for 1e-4 <= |v| < 1e16,
// exponent form otherwise ("1e-5"); "NaN", "inf", "-inf" for the others.
std::string debug_number(double v);

// A quantity as the trader is told it was sent: its shortest decimal in plain
// notation, a whole number without fractional digits (49.5 -> "49.5",
// 100 -> "100", 0.00001 -> "0.00001"), never cut to a whole number; "NaN",
// "inf", "-inf" for values that are not finite.
std::string quantity_text(double v);

// Prices the program works out itself. A sum such as 10.04 + 0.01 is
// 10.049999999999999 in binary; sent like that, it is below the price meant
// and off any cent tick. These give the decimal price meant and the double
// nearest it, whose shortest text is that decimal again ("10.05").

// Digits after the point in the shortest text of v: 10.05 -> 2, 0.25 -> 2,
// 150 -> 0, 1e-7 -> 7. 0 for values that are not finite.
int fraction_digits(double v);

// v rounded to `decimals` digits after the point, then, when `tick` is a finite
// step above 0, to the nearest multiple of it (halves away from zero). The
// result is the double nearest that decimal. A value too large or too fine to
// be worked in 36 decimal digits comes back unchanged, as does one that is not
// finite.
double round_price(double v, int decimals, std::optional<double> tick = std::nullopt);

// A price for the screen: its shortest decimal, with at least two digits
// after the point: 10.05 -> "10.05", 523.5 -> "523.50", 10.125 -> "10.125".
std::string price_text(double v);

// A figure of the screen's tables: with `decimals` digits after the point
// when that text reads back as v, else the shortest decimal that does, so
// that what the trader reads is what the order carries: 150.25 -> "150.25"
// and 300.005 -> "300.005" with 2 decimals, 0.25 -> "0.25" and 100 -> "100.0"
// with 1. Plain notation always; "nan", "inf", "-inf" for the others.
std::string figure_text(double v, int decimals);

// The number a trader typed, read only when its double carries that decimal
// exactly: "150.25", "3." and "0.5" are read, while "9007199254740993" (it
// would go out as ...992) and "0.10000000000000000001" are not. Accepts an
// optional sign, digits with an optional point, and an optional exponent.
std::optional<double> exact_decimal(std::string_view text);

}  // namespace quillterm
