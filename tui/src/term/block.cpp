/*
 * Draws a Block into a Buffer and gives the area left for its contents. render clips the area to
 * the buffer, draws the edges and then the corners over their ends, then the title on the top row;
 * inner removes one cell on every side with borders, or only the top row for a title without
 * borders.
 */
#include "term/block.hpp"

#include "term/buffer.hpp"

namespace quillterm::term {

Rect Block::inner(Rect area) const {
  if (borders_ == Borders::All) return area.inner(1);
  if (title_ && area.height > 0) {
    return Rect{area.x, static_cast<std::uint16_t>(area.y + 1), area.width,
                static_cast<std::uint16_t>(area.height - 1)};
  }
  return area;
}

void Block::render(Rect area, Buffer& buf) const {
  Rect a = area.intersection(buf.area());
  if (a.is_empty()) return;
  if (borders_ == Borders::All) {
    const std::uint16_t right = static_cast<std::uint16_t>(a.right() - 1);
    const std::uint16_t bottom = static_cast<std::uint16_t>(a.bottom() - 1);
    for (std::uint16_t x = a.x; x <= right; ++x) {
      buf.put(x, a.y, "─", 1, border_style_);
      buf.put(x, bottom, "─", 1, border_style_);
    }
    for (std::uint16_t y = a.y; y <= bottom; ++y) {
      buf.put(a.x, y, "│", 1, border_style_);
      buf.put(right, y, "│", 1, border_style_);
    }
    buf.put(a.x, a.y, "┌", 1, border_style_);
    buf.put(right, a.y, "┐", 1, border_style_);
    buf.put(a.x, bottom, "└", 1, border_style_);
    buf.put(right, bottom, "┘", 1, border_style_);
  }
  if (title_) {
    Rect row{a.x, a.y, a.width, 1};
    // With borders the title keeps off both corners; a width of 2 or less gives it an empty row,
    // so no title is drawn.
    if (borders_ == Borders::All)
      row = a.width > 2 ? Rect{static_cast<std::uint16_t>(a.x + 1), a.y,
                               static_cast<std::uint16_t>(a.width - 2), 1}
                        : Rect{a.x, a.y, 0, 0};
    title_->render(row, buf);
  }
}

}  // namespace quillterm::term
