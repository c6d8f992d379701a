// Shortest round-trip text of a double, in the two notations the system writes.
#pragma once

#include <string>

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

}  // namespace quillterm
