#pragma once
// Styled text: spans, lines, alignment and display widths.
//
//   using term::Span, term::Line, term::Style, term::Color;
//   Line status{{Span(" dxTrade ", badge), Span("  press c to connect", plain)}};
//   Line version = Line("v0.9.147 ", dim).right_aligned();
//   frame.render_widget(version, footer_area);   // a Line is itself a widget
//   std::size_t w = term::display_width("↑↓ 株");   // 5: the ideograph takes two cells
//
// A span is a text in one style. A line is spans drawn left to right, with a
// style beneath them all (patched under each span's own) and an optional
// alignment; a line wider than its area is cut at the area's edge (at the left
// edge when right-aligned, so the end of the text stays visible).
//
// Display width follows the C library's Unicode tables (the C.UTF-8 locale,
// whatever the process locale is): combining marks take no cell, East Asian
// wide and full-width characters and emoji take two, everything else one.
// Control characters are never drawn (they could drive the terminal), so they
// have no width either.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "term/rect.hpp"
#include "term/style.hpp"

namespace quillterm::term {

class Buffer;

enum class Alignment : std::uint8_t { Left, Center, Right };

// Columns taken by one code point: 0, 1 or 2. Control characters give 0.
int char_width(char32_t c);
// True for C0 controls, DEL and C1 controls.
constexpr bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7f && c < 0xa0);
}
// Columns taken by a UTF-8 text, as Buffer::set_string would draw it.
std::size_t display_width(std::string_view text);

namespace detail {
// Decodes the code point at `pos` and advances `pos` past it. A malformed or
// truncated sequence yields U+FFFD and advances by one byte, so that any byte
// string can be drawn.
char32_t next_code_point(std::string_view s, std::size_t& pos);
}  // namespace detail

struct Span {
  std::string content;
  Style style;

  Span() = default;
  Span(std::string text, Style s = {}) : content(std::move(text)), style(s) {}
  Span(const char* text, Style s = {}) : content(text), style(s) {}

  std::size_t width() const { return display_width(content); }
  bool operator==(const Span&) const = default;
};

struct Line {
  std::vector<Span> spans;
  Style style;  // beneath every span, and over the whole row of the area drawn into
  std::optional<Alignment> alignment;  // unset: the containing widget decides (left)

  Line() = default;
  Line(std::string text, Style s = {}) { spans.emplace_back(std::move(text), s); }
  Line(const char* text, Style s = {}) { spans.emplace_back(text, s); }
  Line(std::vector<Span> s) : spans(std::move(s)) {}
  Line(std::initializer_list<Span> s) : spans(s) {}

  Line aligned(Alignment a) const {
    Line l = *this;
    l.alignment = a;
    return l;
  }
  Line left_aligned() const { return aligned(Alignment::Left); }
  Line centered() const { return aligned(Alignment::Center); }
  Line right_aligned() const { return aligned(Alignment::Right); }
  Line styled(Style s) const {
    Line l = *this;
    l.style = s;
    return l;
  }

  std::size_t width() const;
  bool operator==(const Line&) const = default;

  // Draws the line on the first row of `area`, aligned by `alignment` or, when
  // unset, by `fallback`.
  void render(Rect area, Buffer& buf, Alignment fallback) const;
  void render(Rect area, Buffer& buf) const { render(area, buf, Alignment::Left); }
};

}  // namespace quillterm::term
