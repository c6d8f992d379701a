/*
 * Finds where in the source text a value of a parsed document lies. find_path walks the parsed
 * tree comparing addresses and records the keys and indices leading to the value. A Scanner then
 * re-reads the original text, descend follows that path one step at a time, and skip moves past
 * the value itself. position_of turns the resulting byte offset into a line and column. The
 * scanner does not check syntax, so it relies on the text having already parsed.
 */
#include "json_locate.hpp"

#include <fmt/core.h>

#include <variant>
#include <vector>

namespace quillterm::json {

namespace {

using Step = std::variant<std::string, std::size_t>;  // an object key or an array index

// The path from `v` down to `at`, found by address.
bool find_path(const Json& v, const void* at, std::vector<Step>& path) {
  // Works because decoding errors store a pointer into this same tree, so identity rather than
  // equality finds the value.
  if (&v == at) return true;
  if (v.is_object()) {
    for (const auto& [k, child] : v.items()) {
      // A step is pushed before recursing and popped when that branch fails, so on success `path`
      // holds exactly the route from `v` to `at`.
      path.emplace_back(k);
      if (find_path(child, at, path)) return true;
      path.pop_back();
    }
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      path.emplace_back(i);
      if (find_path(v[i], at, path)) return true;
      path.pop_back();
    }
  }
  return false;
}

// A scanner over text that is known to be valid JSON.
class Scanner {
 public:
  explicit Scanner(std::string_view t) : t_(t) {}

  std::size_t pos() const { return i_; }
  void seek(std::size_t p) { i_ = p; }

  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r'))
      ++i_;
  }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  void take() { ++i_; }

  // A string at the current position, decoded; the position ends behind it.
  std::string string() {
    std::string out;
    ++i_;  // the opening quote
    // An escaped quote is consumed together with its backslash below, so only an unescaped quote
    // ends the loop.
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (c != '\\') {
        out += c;
        continue;
      }
      char e = t_[i_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          char32_t cp = hex4();
          if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(i_, 2) == "\\u") {
            i_ += 2;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4() - 0xDC00);
          }
          utf8(out, cp);
          break;
        }
        default:
          out += e;
      }
    }
    ++i_;  // the closing quote
    return out;
  }

  // Skips one value; the position ends behind it.
  void skip() {
    ws();
    char c = peek();
    if (c == '"') {
      (void)string();
    } else if (c == '{' || c == '[') {
      // Strings are skipped whole, so brackets inside them do not change the depth; the loop stops
      // just behind the bracket that closes the first one.
      int depth = 0;
      do {
        char d = peek();
        if (d == '"') {
          (void)string();
          continue;
        }
        if (d == '{' || d == '[') ++depth;
        if (d == '}' || d == ']') --depth;
        ++i_;
      } while (depth > 0 && i_ < t_.size());
    } else {
      // A number, true, false or null ends at a delimiter or at white space.
      while (i_ < t_.size() && t_[i_] != ',' && t_[i_] != '}' && t_[i_] != ']' && t_[i_] != ' ' &&
             t_[i_] != '\t' && t_[i_] != '\n' && t_[i_] != '\r')
        ++i_;
    }
  }

 private:
  char32_t hex4() {
    char32_t v = 0;
    for (int k = 0; k < 4 && i_ < t_.size(); ++k, ++i_) {
      char h = t_[i_];
      // OR-ing with 0x20 lowercases A–F, so both letter cases map to 10–15.
      v = v * 16 + static_cast<char32_t>(h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
    }
    return v;
  }
  static void utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

// Moves the scanner to the start of the value the step names. For a key
// given twice the document holds the later value, so the last match counts.
bool descend(Scanner& s, const Step& step) {
  s.ws();
  if (const auto* key = std::get_if<std::string>(&step)) {
    if (s.peek() != '{') return false;
    s.take();
    std::optional<std::size_t> found;
    for (;;) {
      s.ws();
      if (s.peek() != '"') break;
      std::string k = s.string();
      s.ws();
      s.take();  // ':'
      s.ws();
      if (k == *key) found = s.pos();
      s.skip();
      s.ws();
      if (s.peek() != ',') break;
      s.take();
    }
    if (!found) return false;
    s.seek(*found);
    return true;
  }
  if (s.peek() != '[') return false;
  s.take();
  // Skips n elements, each of which must be followed by a comma; a missing comma means the index
  // is past the end of the array.
  for (std::size_t n = std::get<std::size_t>(step); n > 0; --n) {
    s.skip();
    s.ws();
    if (s.peek() != ',') return false;
    s.take();
  }
  s.ws();
  return true;
}

TextPosition position_of(std::string_view text, std::size_t last) {
  TextPosition p;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < last && i < text.size(); ++i)
    if (text[i] == '\n') {
      ++p.line;
      line_start = i + 1;
    }
  p.column = last + 1 - line_start;
  return p;
}

}  // namespace

std::optional<TextPosition> locate(std::string_view text, const Json& root, const void* at) {
  std::vector<Step> path;
  if (at == nullptr || !find_path(root, at, path)) return std::nullopt;
  Scanner s(text);
  for (const auto& step : path)
    if (!descend(s, step)) return std::nullopt;
  // After the path has been followed, the scanner stands at the value's first character; skipping
  // it leaves the position one byte past the value's last character.
  s.skip();
  if (s.pos() == 0) return std::nullopt;
  return position_of(text, s.pos() - 1);
}

std::string with_position(const JsonError& e, std::string_view text, const Json& root) {
  auto p = locate(text, root, e.at);
  if (!p) {
    // When the value cannot be found, the error is placed at the last non-blank character, or at
    // offset 0 for blank text.
    std::size_t end = text.find_last_not_of(" \t\r\n");
    p = position_of(text, end == std::string_view::npos ? 0 : end);
  }
  return fmt::format("{} at line {}, column {}", e.message, p->line, p->column);
}

}  // namespace quillterm::json
