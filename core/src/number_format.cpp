#include "number_format.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace quillterm {
namespace {

// Writes |v| (finite, non-zero) with the shortest digits, choosing plain or
// exponent notation by the decimal exponent bounds [lo, 16).
void append_shortest(std::string& out, double v, int lo_exp) {
  if (v == 0.0) {
    out += std::signbit(v) ? "-0.0" : "0.0";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  // sci looks like "-1.2345e+07" or "5e-07".
  bool neg = sci.front() == '-';
  if (neg) sci.remove_prefix(1);
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (neg) out += '-';
  if (exp >= lo_exp && exp < 16) {
    int n = static_cast<int>(digits.size());
    if (exp >= 0) {
      // Integer part is digits[0..exp], padded with zeros.
      if (n <= exp + 1) {
        out += digits;
        out.append(static_cast<size_t>(exp + 1 - n), '0');
        out += ".0";
      } else {
        out.append(digits, 0, static_cast<size_t>(exp + 1));
        out += '.';
        out.append(digits, static_cast<size_t>(exp + 1));
      }
    } else {
      out += "0.";
      out.append(static_cast<size_t>(-exp - 1), '0');
      out += digits;
    }
  } else {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exp);
  }
}

}  // namespace

void append_json_number(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  append_shortest(out, v, -5);
}

std::string json_number(double v) {
  std::string s;
  append_json_number(s, v);
  return s;
}

std::string debug_number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  std::string s;
  append_shortest(s, v, -4);
  return s;
}

}  // namespace quillterm
