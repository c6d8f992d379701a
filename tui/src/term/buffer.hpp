#pragma once
// Buffer: a rectangle of cells that widgets draw into and the backend diffs.
//
//   term::Buffer buf(term::Rect{0, 0, 20, 2});
//   buf.set_string(0, 0, "Equity ", label);
//   buf.set_line(7, 0, term::Line("1234.50", strong), 13);
//   buf.set_style(term::Rect{0, 1, 20, 1}, selected);
//   const term::Cell& c = buf.cell(0, 0);      // c.symbol == "E", c.fg == Color::Gray
//   std::vector<std::string> rows = buf.lines();  // {"Equity 1234.50      ", "      ..."}
//
// Coordinates are absolute (a buffer over Rect{5, 3, ...} starts at x = 5).
// Writing is clipped to the buffer and never fails. Text is split into cells by
// display width: a wide character fills its cell and marks the next one as its
// continuation (empty symbol); overwriting either half of a wide character
// blanks the other half, so the buffer never holds half a character. Control
// characters are dropped, so text from outside cannot drive the terminal.
// Writing text patches its style onto the cells (unset colours stay as they were).
//
// Tests: Buffer::with_lines({"┌──┐", "└──┘"}) builds an expected picture, and
// operator== compares area, symbols and styles; debug_string() prints quoted
// lines plus the style runs, for readable failures.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "term/rect.hpp"
#include "term/style.hpp"
#include "term/text.hpp"

namespace quillterm::term {

struct Cell {
  std::string symbol = " ";  // empty: the second column of the wide character to the left
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  Modifier modifier = Modifier::None;

  Cell& set_style(const Style& s);
  Style style() const;
  bool bold() const { return contains(modifier, Modifier::Bold); }
  bool is_continuation() const { return symbol.empty(); }
  void reset() { *this = Cell{}; }

  bool operator==(const Cell&) const = default;
};

// One cell that differs from the previous frame.
struct CellUpdate {
  std::uint16_t x;
  std::uint16_t y;
  const Cell* cell;
};

class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(Rect area);
  // A buffer at (0, 0) as wide as the widest line and one row per line, with
  // the lines' characters in the default style; rows are padded with blanks.
  static Buffer with_lines(std::initializer_list<std::string_view> lines);
  static Buffer with_lines(const std::vector<std::string>& lines);

  Rect area() const { return area_; }

  // The cell at an absolute position; std::out_of_range outside the area.
  const Cell& cell(std::uint16_t x, std::uint16_t y) const;
  Cell& cell_mut(std::uint16_t x, std::uint16_t y);

  // Draws `text` from (x, y) rightwards, at most `max_width` columns and never
  // past the buffer's right edge; a wide character that does not fit entirely
  // is left out. Returns the column after the last one written.
  std::uint16_t set_stringn(std::uint16_t x, std::uint16_t y, std::string_view text,
                            std::size_t max_width, Style style);
  std::uint16_t set_string(std::uint16_t x, std::uint16_t y, std::string_view text, Style style) {
    return set_stringn(x, y, text, SIZE_MAX, style);
  }
  std::uint16_t set_span(std::uint16_t x, std::uint16_t y, const Span& span, std::size_t max_width);
  // The line's spans from (x, y), each span's style patched over the line's.
  // Alignment is not applied here; Line::render aligns within an area.
  std::uint16_t set_line(std::uint16_t x, std::uint16_t y, const Line& line, std::size_t max_width);

  // Patches `style` onto every cell of `area` (clipped to the buffer).
  void set_style(Rect area, Style style);
  // Resets one cell to a blank in the default style (keeping wide characters whole).
  void reset_cell(std::uint16_t x, std::uint16_t y);
  // Every cell blank in the default style.
  void reset();
  // Takes a new area; all cells blank.
  void resize(Rect area);

  // The cells that differ from `previous`, row by row, left to right. Both
  // buffers must have the same area. The second column of a wide character is
  // never listed: writing the character covers it.
  void diff(const Buffer& previous, std::vector<CellUpdate>& out) const;

  // Each row as text (continuation cells contribute nothing, so a row's text is
  // as wide on screen as the buffer).
  std::vector<std::string> lines() const;
  std::string debug_string() const;

  bool operator==(const Buffer&) const = default;

  // Writes one grapheme of display width 1 or 2 at (x, y), which must fit.
  void put(std::uint16_t x, std::uint16_t y, std::string_view symbol, int width, Style style);

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const {
    return std::size_t{static_cast<std::uint16_t>(y - area_.y)} * area_.width + (x - area_.x);
  }
  void break_wide(std::uint16_t x, std::uint16_t y, int width);

  Rect area_;
  std::vector<Cell> cells_;
};

}  // namespace quillterm::term
