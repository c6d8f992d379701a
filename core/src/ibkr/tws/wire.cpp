/*
 * Encodes and decodes the framed text protocol. opening() builds the handshake bytes.
 * MessageBuilder appends NUL-terminated fields and wraps them in a 4-byte big-endian length.
 * FrameSplitter cuts received bytes into payloads, and FieldReader turns one payload's fields, in
 * order, into typed values. All three keep their first problem: the builder keeps the first
 * refused field in problem_, the reader keeps its first failure in error_ and then returns only
 * zero or empty values, and the splitter stays broken after an oversized header. Payload views
 * from FrameSplitter::next point into its buffer, which feed() compacts and appends to.
 */
#include "ibkr/tws/wire.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace quillterm::ibkr::tws::wire {

namespace {

// Writes the most significant byte first, so 9 becomes 00 00 00 09.
void put_be32(std::string& out, std::uint32_t n) {
  out.push_back(static_cast<char>((n >> 24) & 0xFF));
  out.push_back(static_cast<char>((n >> 16) & 0xFF));
  out.push_back(static_cast<char>((n >> 8) & 0xFF));
  out.push_back(static_cast<char>(n & 0xFF));
}

std::uint32_t get_be32(const char* p) {
  // Going through unsigned char keeps bytes above 0x7F from sign-extending into the higher bits;
  // the bytes 00 00 01 02 read as 258.
  auto b = [p](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(p[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

template <class Int>
std::optional<Int> parse_int(std::string_view field) {
  Int value{};
  // from_chars takes no leading '+' or whitespace and fails on overflow, and requiring end to
  // reach the field's end refuses trailing text, so "12x" and, for int, "99999999999" both yield
  // nothing.
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc{} || end != field.data() + field.size()) return std::nullopt;
  return value;
}

bool is_max_double(double v) {
  // An exact comparison: the unset marker parses to precisely the largest double.
  return v == std::numeric_limits<double>::max();
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i], or -1.
long escape_at(std::string_view text, std::size_t i) {
  // All six characters must be in range: a backslash, 'u' and exactly four hex digits of either
  // case.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hex_value(text[k]);
    if (h < 0) return -1;
    unit = unit * 16 + h;
  }
  return unit;
}

// Uses the standard UTF-8 length for each range; for example, 0xE9 becomes 0xC3 0xA9.
void put_utf8(std::string& out, unsigned long cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::string opening() {
  // With kMinVersion 100 and kServerVersion 193 the range reads v100..193, nine bytes, so the
  // opening is 3 + 1 + 4 + 9 = 17 bytes.
  std::string range = "v" + std::to_string(kMinVersion) + ".." + std::to_string(kServerVersion);
  std::string out("API", 3);
  out.push_back('\0');
  put_be32(out, static_cast<std::uint32_t>(range.size()));
  out += range;
  return out;
}

bool is_printable_ascii(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

MessageBuilder& MessageBuilder::text(std::string_view value) {
  // Only the first problem is kept. fields_ is still the count before this field, so it is the
  // field's zero-based index, for example 2 for the third field. The field is written anyway, so
  // later field numbers stay right.
  if (!is_printable_ascii(value) && problem_.empty()) {
    problem_ = "field " + std::to_string(fields_) +
               " holds characters TWS cannot take (only printable ASCII is allowed)";
  }
  return literal(value);
}

MessageBuilder& MessageBuilder::integer(long long value) {
  return literal(std::to_string(value));
}

MessageBuilder& MessageBuilder::real(double value) {
  // NaN and the infinities are refused, and an empty field takes their place so the layout keeps
  // its field count.
  if (!std::isfinite(value)) {
    if (problem_.empty()) problem_ = "field " + std::to_string(fields_) + " is not a finite number";
    return empty();
  }
  if (value == 0) return literal("0");  // also for -0.0
  // Fixed notation, shortest digits that round-trip: "150.25", "0.0001", "100".
  char buf[400];
  // Fixed format without a precision gives the shortest digits that round-trip; 400 bytes hold
  // even the largest double's 309 integer digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc{}) {
    if (problem_.empty()) problem_ = "field " + std::to_string(fields_) + " cannot be written";
    return empty();
  }
  return literal(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

MessageBuilder& MessageBuilder::real(std::optional<double> value) {
  return value ? real(*value) : empty();
}

MessageBuilder& MessageBuilder::literal(std::string_view value) {
  // Every field, empty ones included, ends with a NUL.
  payload_.append(value);
  payload_.push_back('\0');
  ++fields_;
  return *this;
}

std::string MessageBuilder::frame() const {
  std::string out;
  out.reserve(payload_.size() + 4);
  // The length counts only the payload, not the four prefix bytes.
  put_be32(out, static_cast<std::uint32_t>(payload_.size()));
  out += payload_;
  return out;
}

void FrameSplitter::feed(std::string_view bytes) {
  // A broken stream ignores all further input.
  if (broken_) return;
  // Drop what was consumed once it is at least half the buffer, so that a large frame that
  // arrives in many small reads is not moved again and again.
  if (pos_ > 0 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(bytes);
}

std::optional<std::string_view> FrameSplitter::next() {
  if (broken_) return std::nullopt;
  // Fewer than the four header bytes have arrived so far, so it waits for more.
  if (buf_.size() - pos_ < 4) return std::nullopt;
  std::uint32_t len = get_be32(buf_.data() + pos_);
  // Gives up on the stream and frees its buffer instead of collecting bytes up to the claimed
  // length.
  if (len > kMaxPayload) {
    broken_ = true;
    broken_length_ = len;
    buf_.clear();
    buf_.shrink_to_fit();
    pos_ = 0;
    return std::nullopt;
  }
  // Subtracting 4 is safe after the check above. For example, 10 buffered bytes with a header of 8
  // need 12, so nothing is returned yet.
  if (buf_.size() - pos_ - 4 < len) return std::nullopt;
  std::string_view payload(buf_.data() + pos_ + 4, len);
  // The consumed bytes are dropped by the next feed(), which is why the view lives until then.
  pos_ += 4 + static_cast<std::size_t>(len);
  return payload;
}

std::string_view FieldReader::next() {
  // After the first failure every read yields an empty field.
  if (failed()) return {};
  auto nul = rest_.find('\0');
  if (nul == std::string_view::npos) {
    // No NUL left means the layout asked for more fields than the payload holds; index_ is not
    // advanced, so the error names the missing field.
    fail("missing");
    return {};
  }
  std::string_view field = rest_.substr(0, nul);
  rest_.remove_prefix(nul + 1);
  ++index_;
  return field;
}

std::string FieldReader::unescaped_text() {
  return unescape_unicode(next());
}

void FieldReader::skip(std::uint64_t count) {
  // Stops at the first missing field instead of recording the same failure count times.
  for (std::uint64_t i = 0; i < count && !failed(); ++i) next();
}

void FieldReader::fail(std::string why) {
  // Only the first failure is recorded, with the index current at that moment.
  if (error_.empty()) error_ = "field " + std::to_string(index_) + ": " + why;
}

int FieldReader::i32() {
  std::size_t at = index_;
  std::string_view f = next();
  // A failed read or an empty field gives 0 without adding an error.
  if (failed() || f.empty()) return 0;
  if (auto v = parse_int<int>(f)) return *v;
  // Rewinds so the error names the field that failed to parse, not the one after it; a bad field 3
  // reports field 3. The quoted text is cut to 32 bytes.
  index_ = at;
  fail("not a 32-bit integer: \"" + std::string(f.substr(0, 32)) + "\"");
  return 0;
}

std::int64_t FieldReader::i64() {
  std::size_t at = index_;
  std::string_view f = next();
  if (failed() || f.empty()) return 0;
  if (auto v = parse_int<std::int64_t>(f)) return *v;
  index_ = at;
  fail("not a 64-bit integer: \"" + std::string(f.substr(0, 32)) + "\"");
  return 0;
}

std::optional<int> FieldReader::optional_i32() {
  std::size_t at = index_;
  std::string_view f = next();
  // The unset marker must match exactly; any other number outside int range fails.
  if (failed() || f.empty() || f == kUnsetInt) return std::nullopt;
  if (auto v = parse_int<int>(f)) return *v;
  index_ = at;
  fail("not a 32-bit integer: \"" + std::string(f.substr(0, 32)) + "\"");
  return std::nullopt;
}

bool FieldReader::boolean() {
  std::size_t at = index_;
  std::string_view f = next();
  if (failed() || f.empty()) return false;
  // Parsed as long long, so any non-zero integer such as 2 or -1 is true.
  if (auto v = parse_int<long long>(f)) return *v != 0;
  index_ = at;
  fail("not a flag: \"" + std::string(f.substr(0, 32)) + "\"");
  return false;
}

std::optional<double> FieldReader::parse_real(std::string_view f) {
  double value = 0;
  // from_chars also reads inf, infinity and nan in any case, but takes no leading '+'.
  auto [end, ec] = std::from_chars(f.data(), f.data() + f.size(), value);
  if (ec == std::errc{} && end == f.data() + f.size()) return value;
  return std::nullopt;
}

double FieldReader::real() {
  std::size_t at = index_;
  std::string_view f = next();
  if (failed() || f.empty()) return 0;
  if (auto v = parse_real(f)) {
    // The max double is the unset marker, turned into NaN here.
    return is_max_double(*v) ? std::numeric_limits<double>::quiet_NaN() : *v;
  }
  index_ = at;
  fail("not a number: \"" + std::string(f.substr(0, 32)) + "\"");
  return 0;
}

std::optional<double> FieldReader::optional_real() {
  std::size_t at = index_;
  std::string_view f = next();
  if (failed() || f.empty()) return std::nullopt;
  if (auto v = parse_real(f)) {
    if (is_max_double(*v)) return std::nullopt;
    return *v;
  }
  index_ = at;
  fail("not a number: \"" + std::string(f.substr(0, 32)) + "\"");
  return std::nullopt;
}

double FieldReader::decimal() {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  std::size_t at = index_;
  std::string_view f = next();
  if (failed()) return 0;
  // Unlike real(), this reads an empty field as NaN, as it does the int and 64-bit max markers;
  // the max double also becomes NaN through parse_real.
  if (f.empty() || f == kUnsetInt || f == "9223372036854775807") return kNaN;
  if (auto v = parse_real(f)) return is_max_double(*v) ? kNaN : *v;
  index_ = at;
  fail("not a quantity: \"" + std::string(f.substr(0, 32)) + "\"");
  return 0;
}

std::string unescape_unicode(std::string_view text) {
  // Text with no escape at all is copied as it is.
  if (text.find("\\u") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    long unit = escape_at(text, i);
    if (unit < 0) {
      out.push_back(text[i++]);
      continue;
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      long low = escape_at(text, i + 6);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        put_utf8(out, 0x10000 + ((static_cast<unsigned long>(unit) - 0xD800) << 10) +
                          (static_cast<unsigned long>(low) - 0xDC00));
        i += 12;
        continue;
      }
    }
    // Also reached by a high surrogate with no low one after it; the next escape is then decoded
    // on its own.
    if (unit >= 0xD800 && unit <= 0xDFFF) {
      // A lone surrogate is no character: keep the escape as TWS wrote it.
      out.append(text.substr(i, 6));
    } else {
      put_utf8(out, static_cast<unsigned long>(unit));
    }
    i += 6;
  }
  return out;
}

}  // namespace quillterm::ibkr::tws::wire
