/*
 * Holds a frame's grid of styled cells, writes text into it and lists the cells that differ from
 * the previous frame. All text writing goes through write_text, which splits text into graphemes,
 * skips leading columns and clips at an end column, so set_stringn, set_line and Line::render clip
 * the same way. A width-2 symbol takes two cells, the second left with an empty symbol; put and
 * reset_cell blank any wide character they would split, and diff and debug_string pass over
 * continuation cells.
 */
#include "term/buffer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "term/detail/grapheme.hpp"

namespace quillterm::term {

namespace {

// Writes `text` from column x of row y, leaving out its first `skip` columns
// (decremented as they are consumed) and stopping before column `end`.
// Returns the column after the last one written.
std::uint16_t write_text(Buffer& buf, std::uint16_t x, std::uint16_t y, std::string_view text,
                         std::size_t& skip, std::uint16_t end, Style style) {
  std::size_t pos = 0;
  detail::Grapheme g;
  while (x < end && detail::next_grapheme(text, pos, g)) {
    auto w = static_cast<std::size_t>(g.width);
    // Skipped columns drop whole graphemes first. Example: skip 3 over "ab" and then a width-2
    // character drops a and b and leaves one visible column of the wide one, written as a blank.
    if (skip > 0) {
      if (w <= skip) {
        skip -= w;
        continue;
      }
      // Half of a wide character is cut off: its visible half becomes a blank.
      std::size_t visible = w - skip;
      skip = 0;
      for (; visible > 0 && x < end; --visible) buf.put(x++, y, " ", 1, style);
      continue;
    }
    // A wide character that would cross `end` is not written and the loop stops, so the returned
    // column can be one short of `end`.
    if (x + w > end) break;
    buf.put(x, y, g.text, g.width, style);
    x = static_cast<std::uint16_t>(x + w);
  }
  return x;
}

// x + w without wrapping around (max_width may be SIZE_MAX: "no limit").
std::size_t saturating_end(std::uint16_t x, std::size_t w) {
  // Example: x 10 with w SIZE_MAX gives SIZE_MAX instead of wrapping round to 9.
  return w > SIZE_MAX - x ? SIZE_MAX : x + w;
}

std::string modifier_name(Modifier m) {
  return contains(m, Modifier::Bold) ? "BOLD" : "NONE";
}

}  // namespace

Cell& Cell::set_style(const Style& s) {
  if (s.foreground) fg = *s.foreground;
  if (s.background) bg = *s.background;
  // Added modifiers go in before removed ones come out, so a modifier in both ends up cleared.
  modifier = (modifier | s.add_modifier) & ~s.sub_modifier;
  return *this;
}

Style Cell::style() const {
  return Style{fg, bg, modifier, Modifier::None};
}

Buffer::Buffer(Rect area) : area_(area), cells_(area.area()) {}

Buffer Buffer::with_lines(std::initializer_list<std::string_view> lines) {
  std::vector<std::string> v(lines.begin(), lines.end());
  return with_lines(v);
}

Buffer Buffer::with_lines(const std::vector<std::string>& lines) {
  std::size_t width = 0;
  for (const auto& l : lines) width = std::max(width, display_width(l));
  // The width is the widest line's display width; both sides are capped at 0xffff to fit uint16_t,
  // and cells past a shorter line stay at their defaults.
  Buffer buf(Rect{0, 0, static_cast<std::uint16_t>(std::min<std::size_t>(width, 0xffff)),
                  static_cast<std::uint16_t>(std::min<std::size_t>(lines.size(), 0xffff))});
  for (std::size_t i = 0; i < lines.size() && i < 0xffff; ++i) {
    buf.set_string(0, static_cast<std::uint16_t>(i), lines[i], Style{});
  }
  return buf;
}

const Cell& Buffer::cell(std::uint16_t x, std::uint16_t y) const {
  // cell_mut goes through this check too, so both throw for a cell outside the area.
  if (!area_.contains(x, y)) {
    throw std::out_of_range(fmt::format("cell ({}, {}) is outside the buffer area {}x{}+{}+{}", x,
                                        y, area_.width, area_.height, area_.x, area_.y));
  }
  return cells_[index(x, y)];
}

Cell& Buffer::cell_mut(std::uint16_t x, std::uint16_t y) {
  return const_cast<Cell&>(static_cast<const Buffer&>(*this).cell(x, y));
}

void Buffer::break_wide(std::uint16_t x, std::uint16_t y, int width) {
  std::size_t i = index(x, y);
  // Writing over the right half of a wide character blanks its left half, and a continuation just
  // past the new symbol loses its wide character. Example: a wide character at columns 4 and 5,
  // put over column 5, leaves a blank at 4. The x > area_.x test keeps i - 1 in the same row.
  if (cells_[i].is_continuation() && x > area_.x) cells_[i - 1].symbol = " ";
  unsigned after = x + static_cast<unsigned>(width);
  if (after < area_.right() && cells_[i + static_cast<std::size_t>(width)].is_continuation()) {
    cells_[i + static_cast<std::size_t>(width)].symbol = " ";
  }
}

void Buffer::put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width,
                 Style style) {
  // A width-2 symbol whose second column would fall outside the buffer is not written at all.
  if (!area_.contains(x, y) || (width == 2 && x + 1u >= area_.right())) return;
  break_wide(x, y, width);
  std::size_t i = index(x, y);
  cells_[i].symbol.assign(symbol);
  cells_[i].set_style(style);
  if (width == 2) {
    // The empty symbol marks the second column as belonging to the wide character before it.
    cells_[i + 1].symbol.clear();
    cells_[i + 1].set_style(style);
  }
}

std::uint16_t Buffer::set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                                  std::size_t max_width, Style style) {
  // A row outside the buffer or a start past its right edge writes nothing and returns x
  // unchanged.
  if (y < area_.y || y >= area_.bottom() || x >= area_.right()) return x;
  std::size_t end = std::min<std::size_t>(area_.right(), saturating_end(x, max_width));
  std::size_t skip = 0;
  // A start left of the buffer becomes columns to skip, so the text is clipped rather than shifted
  // right.
  if (x < area_.x) {
    skip = area_.x - x;
    x = area_.x;
  }
  if (end <= x) return x;
  return write_text(*this, x, y, text, skip, static_cast<std::uint16_t>(end), style);
}

std::uint16_t Buffer::set_span(std::uint16_t x, std::uint16_t y, const Span& span,
                               std::size_t max_width) {
  return set_stringn(x, y, span.content, max_width, span.style);
}

std::uint16_t Buffer::set_line(std::uint16_t x, std::uint16_t y, const Line& line,
                               std::size_t max_width) {
  const std::size_t end = saturating_end(x, max_width);
  for (const Span& span : line.spans) {
    if (x >= end) break;
    // Each span gets only the width left before `end`, with the line's style beneath its own.
    x = set_stringn(x, y, span.content, end - x, line.style.patch(span.style));
  }
  return x;
}

void Buffer::set_style(Rect area, Style style) {
  if (style == Style{}) return;  // the common case: rows and lines without a style of their own
  Rect a = area.intersection(area_);
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    for (std::uint16_t x = a.x; x < a.right(); ++x) cells_[index(x, y)].set_style(style);
  }
}

void Buffer::reset_cell(std::uint16_t x, std::uint16_t y) {
  if (!area_.contains(x, y)) return;
  break_wide(x, y, 1);
  cells_[index(x, y)].reset();
}

void Buffer::reset() {
  // Assigning in place keeps each symbol's storage; this runs for every frame.
  for (Cell& c : cells_) {
    c.symbol.assign(1, ' ');
    c.fg = Color::Reset;
    c.bg = Color::Reset;
    c.modifier = Modifier::None;
  }
}

void Buffer::resize(Rect area) {
  area_ = area;
  // Every cell goes back to a default Cell, so the previous content is not kept.
  cells_.assign(area.area(), Cell{});
}

void Buffer::diff(const Buffer& previous, std::vector<CellUpdate>& out) const {
  out.clear();
  // With a different area the previous buffer's indices no longer match, so every cell is listed
  // and previous.cells_ is never read.
  const bool same_area = previous.area_ == area_;
  std::size_t i = 0;
  for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
    for (std::uint16_t x = area_.x; x < area_.right(); ++x, ++i) {
      const Cell& c = cells_[i];
      // A continuation cell is drawn by the wide character to its left, so it is never listed.
      if (c.is_continuation()) continue;
      if (!same_area || c != previous.cells_[i]) out.push_back(CellUpdate{x, y, &c});
    }
  }
}

std::vector<std::string> Buffer::lines() const {
  std::vector<std::string> rows;
  rows.reserve(area_.height);
  std::size_t i = 0;
  // Rows and columns count from 0 here whatever area_.x and area_.y are; only the index walks
  // cells_.
  for (std::uint16_t y = 0; y < area_.height; ++y) {
    std::string row;
    for (std::uint16_t x = 0; x < area_.width; ++x, ++i) row += cells_[i].symbol;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string Buffer::debug_string() const {
  std::string out =
      fmt::format("Buffer {{\n    area: Rect {{ x: {}, y: {}, width: {}, height: {} }},\n", area_.x,
                  area_.y, area_.width, area_.height);
  out += "    content: [\n";
  for (const auto& row : lines()) out += fmt::format("        \"{}\",\n", row);
  out += "    ],\n    styles: [\n";
  // One entry wherever the style changes, reading row by row.
  Style last;
  bool first = true;
  std::size_t i = 0;
  for (std::uint16_t y = area_.y; y < area_.bottom(); ++y) {
    for (std::uint16_t x = area_.x; x < area_.right(); ++x, ++i) {
      const Cell& c = cells_[i];
      if (c.is_continuation()) continue;
      Style s = c.style();
      if (first || s != last) {
        out += fmt::format("        x: {}, y: {}, fg: {}, bg: {}, modifier: {},\n", x, y,
                           color_name(c.fg), color_name(c.bg), modifier_name(c.modifier));
        last = s;
        first = false;
      }
    }
  }
  out += "    ]\n}";
  return out;
}

void Line::render(Rect area, Buffer& buf, Alignment fallback) const {
  Rect a = area.intersection(buf.area());
  if (a.is_empty()) return;
  // The line's style covers the whole row of the area, also beyond the end of its text.
  buf.set_style(Rect{a.x, a.y, a.width, 1}, style);
  const std::size_t line_width = width();
  const std::size_t area_width = a.width;
  const Alignment align = alignment.value_or(fallback);
  std::size_t offset = 0;
  std::size_t skip = 0;
  // A line that fits is moved right by part of the spare columns; a longer one is cut by skipping
  // its excess from the left. Example: 10 columns centred in 4 gives an excess of 6, skips 3, and
  // shows columns 3 to 6.
  if (line_width <= area_width) {
    std::size_t spare = area_width - line_width;
    offset = align == Alignment::Center ? spare / 2 : align == Alignment::Right ? spare : 0;
  } else {
    std::size_t excess = line_width - area_width;
    skip = align == Alignment::Center ? excess / 2 : align == Alignment::Right ? excess : 0;
  }
  auto x = static_cast<std::uint16_t>(a.x + offset);
  for (const Span& span : spans) {
    if (x >= a.right()) break;
    // skip is shared across spans, so columns cut from the start can run over several spans.
    x = write_text(buf, x, a.y, span.content, skip, a.right(), style.patch(span.style));
  }
}

}  // namespace quillterm::term
