#include "term/text.hpp"

#include <locale.h>
#include <wchar.h>

#include "term/detail/grapheme.hpp"

namespace quillterm::term {

namespace {

constexpr char32_t kReplacement = 0xfffd;

// Decodes one UTF-8 sequence; `ok` is false for malformed, overlong, surrogate
// or truncated input, in which case one byte is consumed.
char32_t decode(std::string_view s, std::size_t& pos, bool& ok) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  ok = true;
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  int len;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2, cp = b0 & 0x1f, min = 0x80;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3, cp = b0 & 0x0f, min = 0x800;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    ok = false;
    ++pos;
    return kReplacement;
  }
  if (pos + len > s.size()) {
    ok = false;
    ++pos;
    return kReplacement;
  }
  for (int i = 1; i < len; ++i) {
    unsigned char b = byte(pos + i);
    if ((b & 0xc0) != 0x80) {
      ok = false;
      ++pos;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    ok = false;
    ++pos;
    return kReplacement;
  }
  pos += len;
  return cp;
}

// Used only when the C.UTF-8 locale cannot be loaded: the common wide and
// zero-width ranges.
int fallback_width(char32_t c) {
  if ((c >= 0x300 && c <= 0x36f) || (c >= 0x200b && c <= 0x200f) || (c >= 0xfe00 && c <= 0xfe0f))
    return 0;
  if ((c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf && c != 0x303f) ||
      (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
      (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x1f300 && c <= 0x1f64f) ||
      (c >= 0x1f900 && c <= 0x1f9ff) || (c >= 0x20000 && c <= 0x3fffd))
    return 2;
  return 1;
}

// The C library's width of a printable character, -1 for characters it does
// not know as printable (unassigned code points, line separators, ...).
int library_width(char32_t c) {
  // The process locale may be "C", where wcwidth knows no character above
  // ASCII; C.UTF-8 ships with the C library itself.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  if (utf8 == locale_t{}) return fallback_width(c);
  locale_t old = uselocale(utf8);
  int w = wcwidth(static_cast<wchar_t>(c));
  uselocale(old);
  return w;
}

}  // namespace

namespace detail {

char32_t next_code_point(std::string_view s, std::size_t& pos) {
  bool ok;
  return decode(s, pos, ok);
}

bool next_grapheme(std::string_view s, std::size_t& pos, Grapheme& g) {
  static constexpr std::string_view kReplacementText = "\xef\xbf\xbd";
  while (pos < s.size()) {
    std::size_t start = pos;
    bool ok;
    char32_t cp = decode(s, pos, ok);
    if (ok && is_control(cp)) continue;  // never drawn
    int w = ok ? (cp < 0x7f ? 1 : library_width(cp)) : 1;
    if (w == 0) continue;  // a combining mark with nothing to combine with
    if (!ok || w < 0) {
      g.text = kReplacementText;
      g.width = 1;
    } else {
      g.text = s.substr(start, pos - start);
      g.width = w;
    }
    // Zero-width code points that follow belong to this cell.
    while (pos < s.size()) {
      std::size_t next = pos;
      bool next_ok;
      char32_t c = decode(s, next, next_ok);
      if (!next_ok || c < 0x300 || is_control(c) || library_width(c) != 0) break;
      if (ok && w > 0 && next - start <= kMaxSymbolBytes) g.text = s.substr(start, next - start);
      pos = next;
    }
    return true;
  }
  return false;
}

}  // namespace detail

int char_width(char32_t c) {
  if (c < 0x7f) return c >= 0x20 ? 1 : 0;
  if (is_control(c)) return 0;
  int w = library_width(c);
  return w < 0 ? 1 : w;  // drawn as U+FFFD
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  std::size_t pos = 0;
  detail::Grapheme g;
  while (detail::next_grapheme(text, pos, g)) width += static_cast<std::size_t>(g.width);
  return width;
}

std::size_t Line::width() const {
  std::size_t w = 0;
  for (const Span& s : spans) w += s.width();
  return w;
}

}  // namespace quillterm::term
