// The texts that toml++ 3.3 cannot be handed safely.
//
// Its generated table of non-ASCII white space has holes (U+00A1 to U+0499, so
// U+0359 and every accented Latin letter, U+2C5E to U+3057 but for U+3000, and
// U+FB26 to U+FEFE): asking it about such a character reaches
// __builtin_unreachable, which it asks wherever white space may stand outside
// a string or comment. There no character beyond ASCII is valid anyway, so
// such a text is refused here, before toml++ sees it. And a table header whose
// first character can start no key ("[=]", a NUL byte) breaks an assumption of
// its key parser: an assertion in a debug build, an assumption the compiler
// may build on in an optimised one (the packaged library, built by GCC,
// happens to report the key error).
//
// Inside a multi-line basic string it asks the same question after a
// backslash: of the character right after it (is this a line-ending
// backslash?), of the first character after blanks on the backslash's line,
// and, past the line end, of the first character that is no blank or line
// end. In the first two places TOML takes nothing but a blank or a line end,
// so a character of the holes is refused there. In the third TOML keeps the
// character, and so would the packaged library, by the luck of how GCC built
// it; there such a character is handed over as its \u escape, which TOML reads
// as the same character and toml++ does not ask about. What the packaged
// library gets wrong in the third place are the twenty characters it takes
// for white space of its own (U+00A0, U+3000, ...): it trims those too, where
// TOML keeps them, so those are refused.
//
// The scan follows TOML's structure only as far as these checks need: strings
// (so that their content is left alone), comments, keys and values (a quote
// inside a number or date is no string), the nesting of arrays and inline
// tables (a "[" at the start of a line is a table header only outside them). Where a text is
// malformed in some other way, toml++ stops at that fault first, so the scan need not agree with it
// beyond that point.
#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "config/toml_text.hpp"

namespace quillterm::config::detail {
namespace {

// What toml++ 3.3 counts as horizontal white space beyond ASCII.
bool toml_reader_blank(char32_t c) {
  return c == 0xA0 || c == 0x1680 || c == 0x180E || (c >= 0x2000 && c <= 0x200B) || c == 0x202F ||
         c == 0x205F || c == 0x2060 || c == 0x3000 || c == 0xFEFF;
}

// The characters toml++ 3.3 cannot tell white space or not: those its table
// of non-ASCII white space has no entry for.
bool toml_reader_unclassifiable(char32_t c) {
  return (c >= 0xA1 && c <= 0x499) || (c >= 0x2C5E && c <= 0x3057 && c != 0x3000) ||
         (c >= 0xFB26 && c <= 0xFEFE);
}

// A character that the reader is to be handed as its \u escape.
struct Escape {
  std::size_t at;      // byte offset in the text
  std::size_t length;  // bytes of its UTF-8 sequence
  char32_t code_point;
};

class Scan {
 public:
  explicit Scan(std::string_view text) : s_(text) {}

  const std::vector<Escape>& escapes() const { return escapes_; }

  std::optional<std::string> run() {
    // A byte order mark is skipped by the reader.
    if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
    bool line_start = true;
    while (i_ < s_.size()) {
      unsigned char c = byte();
      if (line_start) {
        if (c == ' ' || c == '\t') {
          step();
          continue;
        }
        line_start = false;
        if (c == '[' && open_.empty()) {
          if (auto bad = header()) return bad;
          continue;
        }
      }
      if (c == '\n') {
        step();
        if (open_.empty()) {
          line_start = true;
          pos_ = Pos::key;
        }
      } else if (c == ' ' || c == '\t' || c == '\r') {
        step();
      } else if (c == '#') {
        comment();
      } else if (c >= 0x80) {
        return outside_string();
      } else if (c == ']' || c == '}') {
        if (!open_.empty()) open_.pop_back();
        pos_ = Pos::after_value;
        step();
      } else if (c == ',') {
        pos_ = !open_.empty() && open_.back() == '[' ? Pos::value : Pos::key;
        step();
      } else if (pos_ == Pos::key) {
        if (c == '"' || c == '\'') {
          if (auto bad = string(c)) return bad;
          continue;
        }
        if (c == '=') pos_ = Pos::value;
        step();
      } else if (pos_ == Pos::value && (c == '"' || c == '\'')) {
        if (auto bad = string(c)) return bad;
        pos_ = Pos::after_value;
      } else if (pos_ == Pos::value && (c == '[' || c == '{')) {
        open_.push_back(static_cast<char>(c));
        pos_ = c == '[' ? Pos::value : Pos::key;
        step();
      } else {
        // A number, date, time, boolean, or text the reader will refuse: it
        // reads on to the next value terminator, a quote being just another
        // character there. So does anything after a value on its line (a
        // date's time part after a space).
        if (auto bad = bare_value()) return bad;
        pos_ = Pos::after_value;
      }
    }
    return std::nullopt;
  }

 private:
  unsigned char byte() const { return static_cast<unsigned char>(s_[i_]); }
  unsigned char byte_at(std::size_t at) const {
    return at < s_.size() ? static_cast<unsigned char>(s_[at]) : 0;
  }
  bool at(std::string_view what) const { return s_.substr(i_).starts_with(what); }

  // Moves past one character (a whole UTF-8 sequence), keeping the line and
  // column the reader would report.
  void step() {
    if (byte() == '\n') {
      ++line_;
      column_ = 1;
      ++i_;
      return;
    }
    i_ += sequence_length(i_);
    ++column_;
  }

  // The length of the well-formed UTF-8 sequence at `at`, 1 for a stray byte.
  std::size_t sequence_length(std::size_t at) const {
    unsigned char b = byte_at(at);
    std::size_t n = b < 0x80                ? 1
                    : b >= 0xC2 && b < 0xE0 ? 2
                    : b >= 0xE0 && b < 0xF0 ? 3
                    : b >= 0xF0 && b < 0xF5 ? 4
                                            : 1;
    if (at + n > s_.size()) return 1;
    for (std::size_t k = 1; k < n; ++k)
      if ((byte_at(at + k) & 0xC0) != 0x80) return 1;
    return n;
  }

  // The character at the cursor as the reader's messages show it, with its
  // code point when it is not ASCII; a byte that starts no UTF-8 sequence as
  // that byte.
  std::string shown() const {
    unsigned char b = byte();
    if (b < 0x20 || b == 0x7F) return fmt::format("'\\u{:04X}'", b);
    std::size_t n = sequence_length(i_);
    if (b >= 0x80 && n == 1) return fmt::format("byte 0x{:02X}", b);
    std::string_view ch = s_.substr(i_, n);
    if (n == 1) return fmt::format("'{}'", ch);
    return fmt::format("'{}' (U+{:04X})", ch, static_cast<std::uint32_t>(code_point()));
  }

  // The code point at the cursor; a stray byte as itself.
  char32_t code_point() const {
    std::size_t n = sequence_length(i_);
    unsigned char b = byte();
    if (n == 1) return b;
    char32_t cp = b & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte_at(i_ + k) & 0x3F);
    return cp;
  }

  std::string where() const { return fmt::format(" at line {}, column {}", line_, column_); }

  std::optional<std::string> outside_string() const {
    std::string what = shown();
    if (what.front() == '\'') what.insert(0, "character ");
    return "unexpected " + what + " outside a string or comment" + where();
  }

  // "[" or "[[" at the start of a line, then blanks, then what must start a key.
  std::optional<std::string> header() {
    step();
    bool blank = skip_blanks();
    if (i_ < s_.size() && byte() == '[') {
      if (blank) return std::nullopt;  // "[ [": the reader refuses the gap itself
      step();
      skip_blanks();
    }
    if (i_ >= s_.size()) return std::nullopt;
    unsigned char c = byte();
    bool key_start = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                     c == '_' || c == '-' || c == '"' || c == '\'';
    // "[]" and "[ ]" the reader reports itself.
    if (key_start || c == ']') return std::nullopt;
    return "Error while parsing key: expected bare key starting character or string delimiter, "
           "saw " +
           shown() + where();
  }

  // From a character that starts no string to the next value terminator.
  std::optional<std::string> bare_value() {
    step();
    while (i_ < s_.size()) {
      unsigned char c = byte();
      if ((c >= '\t' && c <= '\r') || c == ' ' || c == ']' || c == '}' || c == ',' || c == '#')
        break;
      if (c >= 0x80) return outside_string();
      step();
    }
    return std::nullopt;
  }

  bool skip_blanks() {
    std::size_t from = i_;
    while (i_ < s_.size() && (byte() == ' ' || byte() == '\t')) step();
    return i_ != from;
  }

  void comment() {
    while (i_ < s_.size() && byte() != '\n') step();
  }

  // A string of any of the four kinds, from its opening quote to past its end
  // (or to the end of its line, for a one-line string the reader will refuse).
  std::optional<std::string> string(unsigned char quote) {
    const std::string_view triple = quote == '"' ? R"(""")" : "'''";
    if (at(triple)) {
      for (int k = 0; k < 3; ++k) step();
      return multi_line(quote, triple);
    }
    step();
    while (i_ < s_.size() && byte() != '\n') {
      unsigned char c = byte();
      step();
      if (c == quote) return std::nullopt;
      if (c == '\\' && quote == '"' && i_ < s_.size() && byte() != '\n') step();
    }
    return std::nullopt;
  }

  std::optional<std::string> multi_line(unsigned char quote, std::string_view triple) {
    while (i_ < s_.size()) {
      if (at(triple)) {
        for (int k = 0; k < 3; ++k) step();
        // Up to two more quotes still belong to the content.
        for (int k = 0; k < 2 && i_ < s_.size() && byte() == quote; ++k) step();
        return std::nullopt;
      }
      unsigned char c = byte();
      step();
      if (c != '\\' || quote != '"' || i_ >= s_.size()) continue;
      // A blank or line end after a backslash makes it a line-ending one: the
      // reader then trims up to the first character that is neither, and past
      // the line end trims that one too when it takes it for white space.
      const std::size_t from = i_;
      std::size_t after = i_;
      bool line_end = false;
      while (after < s_.size() &&
             (s_[after] == ' ' || s_[after] == '\t' || s_[after] == '\r' || s_[after] == '\n')) {
        if (s_[after] == '\n') line_end = true;
        ++after;
      }
      while (i_ < after) step();
      if (i_ >= s_.size()) continue;
      // A stray byte is no character the reader asks about: it refuses the
      // text for its encoding first.
      const bool decoded = sequence_length(i_) > 1;
      const char32_t cp = code_point();
      if ((line_end && toml_reader_blank(cp)) ||
          (!line_end && decoded && toml_reader_unclassifiable(cp)))
        return "a line-ending backslash in a multi-line string cannot be followed by " + shown() +
               " (write the character as a \\u escape)" + where();
      if (line_end && decoded && toml_reader_unclassifiable(cp))
        escapes_.push_back({i_, sequence_length(i_), cp});
      if (i_ < s_.size() && after == from) step();  // the escaped character
    }
    return std::nullopt;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  // What the reader expects next where no string is open: a key (at the start
  // of a line and in an inline table), a value (after "=", in an array), or
  // the end of a value.
  enum class Pos { key, value, after_value };
  Pos pos_ = Pos::key;
  // Arrays and inline tables open here, innermost last; the reader takes a "["
  // at the start of a line for a table header only when none is.
  std::string open_;
  std::size_t line_ = 1;
  std::size_t column_ = 1;
  std::vector<Escape> escapes_;
};

}  // namespace

std::expected<std::string, std::string> toml_reader_text(std::string_view text) {
  Scan scan(text);
  if (auto bad = scan.run()) return std::unexpected(std::move(*bad));
  std::string out;
  out.reserve(text.size() + 5 * scan.escapes().size());
  std::size_t done = 0;
  for (const auto& e : scan.escapes()) {
    out.append(text.substr(done, e.at - done));
    // Every character of the holes lies below U+10000.
    out += fmt::format("\\u{:04X}", static_cast<std::uint32_t>(e.code_point));
    done = e.at + e.length;
  }
  out.append(text.substr(done));
  return out;
}

std::optional<std::string> toml_parser_hazard(std::string_view text) {
  return Scan(text).run();
}

}  // namespace quillterm::config::detail
