#include "number_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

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

// Prices are worked as whole numbers of 10^-scale in 128 bits: 36 digits
// leave room for the scaling and the rounding without overflow.
using Wide = __int128;
constexpr int kWideDigits = 36;
constexpr int kMaxScale = 18;

Wide pow10(int n) {
  Wide p = 1;
  for (int i = 0; i < n; ++i) p *= 10;
  return p;
}

int digit_count(Wide v) {
  int n = 1;
  for (v = v < 0 ? -v : v; v >= 10; v /= 10) ++n;
  return n;
}

// A decimal text ("-10.05", "3") as a whole number of 10^-scale, where scale
// is the number of digits after its point; nothing when it has too many digits.
std::optional<Wide> scaled(std::string_view text) {
  bool neg = !text.empty() && text.front() == '-';
  if (neg) text.remove_prefix(1);
  Wide v = 0;
  int digits = 0;
  for (char c : text) {
    if (c == '.') continue;
    if (c < '0' || c > '9' || ++digits > kWideDigits) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// The double nearest value x 10^-scale: the decimal text read by from_chars,
// which rounds correctly.
double unscaled(Wide value, int scale) {
  bool neg = value < 0;
  Wide v = neg ? -value : value;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  } while (v > 0);
  if (static_cast<int>(digits.size()) <= scale)
    digits.insert(0, static_cast<std::size_t>(scale + 1) - digits.size(), '0');
  if (scale > 0) digits.insert(digits.size() - static_cast<std::size_t>(scale), 1, '.');
  if (neg) digits.insert(digits.begin(), '-');
  double out = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), out);
  return out;
}

// A decimal value as significant digits (no leading or trailing zeros) and
// the power of ten of the last one; zero has no digits.
struct Decimal {
  std::string digits;
  long exponent = 0;
  bool operator==(const Decimal&) const = default;
};

Decimal normalised(std::string digits, long exponent) {
  std::size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return {};
  digits.erase(0, first);
  while (digits.back() == '0') {
    digits.pop_back();
    ++exponent;
  }
  return {std::move(digits), exponent};
}

}  // namespace

int fraction_digits(double v) {
  if (!std::isfinite(v)) return 0;
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  auto point = text.find('.');
  return point == std::string_view::npos ? 0 : static_cast<int>(text.size() - point - 1);
}

double round_price(double v, int decimals, std::optional<double> tick) {
  if (!std::isfinite(v) || std::fabs(v) >= 1e30 || decimals < 0 || decimals > kMaxScale) return v;
  char buf[80];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) return v;
  auto value = scaled(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)));
  if (!value) return v;
  int scale = decimals;
  if (tick && std::isfinite(*tick) && *tick > 0) {
    const int tick_scale = fraction_digits(*tick);
    char tbuf[400];
    auto tr = std::to_chars(tbuf, tbuf + sizeof tbuf, *tick, std::chars_format::fixed);
    auto step = tick_scale <= kMaxScale
                    ? scaled(std::string_view(tbuf, static_cast<std::size_t>(tr.ptr - tbuf)))
                    : std::nullopt;
    const int common = std::max(scale, tick_scale);
    if (!step || *step == 0 || digit_count(*value) + common - scale > kWideDigits ||
        digit_count(*step) + common - tick_scale > kWideDigits)
      return v;
    const Wide x = *value * pow10(common - scale);
    const Wide t = *step * pow10(common - tick_scale);
    const Wide magnitude = x < 0 ? -x : x;
    const Wide steps = (magnitude + t / 2) / t;  // halves away from zero
    *value = (x < 0 ? -steps : steps) * t;
    scale = common;
  }
  return unscaled(*value, scale);
}

namespace {

// `text`, a plain decimal, with at least `decimals` digits after the point.
std::string with_decimals(std::string text, int decimals) {
  if (decimals <= 0) return text;
  if (text.find('.') == std::string::npos) text += '.';
  const auto have = static_cast<int>(text.size() - text.find('.') - 1);
  if (have < decimals) text.append(static_cast<std::size_t>(decimals - have), '0');
  return text;
}

}  // namespace

std::string price_text(double v) {
  std::string out = quantity_text(v);
  if (!std::isfinite(v)) return out;
  return with_decimals(std::move(out), 2);
}

std::string figure_text(double v, int decimals) {
  decimals = std::clamp(decimals, 0, 17);
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  std::string fixed(buf, r.ptr);
  if (!std::isfinite(v)) return fixed;
  double back = 0;
  auto [end, ec] = std::from_chars(fixed.data(), fixed.data() + fixed.size(), back);
  if (ec == std::errc{} && end == fixed.data() + fixed.size() && back == v) return fixed;
  return with_decimals(quantity_text(v), decimals);
}

std::optional<double> exact_decimal(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // Mantissa: digits, an optional point and digits, at least one digit.
  std::string digits;
  long fraction = 0;
  std::size_t i = 0;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      if (point) ++fraction;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits.empty()) return std::nullopt;
  long exponent = 0;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    ++i;
    bool exp_neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_neg = s[i++] == '-';
    if (i == s.size()) return std::nullopt;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      exponent = std::min(exponent * 10 + (s[i] - '0'), 100000000L);  // far past any double
    }
    if (exp_neg) exponent = -exponent;
  }
  const Decimal typed = normalised(digits, exponent - fraction);

  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc{} || r.ptr != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  if (neg) v = -v;

  Decimal carried;
  if (v != 0) {
    char buf[64];
    auto w = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(w.ptr - buf));
    const std::size_t e = sci.find('e');
    std::string sig;
    for (char c : sci.substr(0, e))
      if (c != '.') sig += c;
    const long exp10 = std::atol(std::string(sci.substr(e + 1)).c_str());
    carried = normalised(sig, exp10 - static_cast<long>(sig.size()) + 1);
  }
  if (!(typed == carried)) return std::nullopt;
  return v;
}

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

std::string quantity_text(double v) {
  if (!std::isfinite(v)) return debug_number(v);
  // The longest fixed text of a double: 309 digits before the point, or 324
  // after it, with sign and point.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

}  // namespace quillterm
