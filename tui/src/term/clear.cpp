/*
 * Blanks each cell of the area that lies inside the buffer through reset_cell, so wide characters
 * cut at its edge stay whole.
 */
#include "term/clear.hpp"

#include "term/buffer.hpp"

namespace quillterm::term {

void Clear::render(Rect area, Buffer& buf) const {
  Rect a = area.intersection(buf.area());
  for (std::uint16_t y = a.y; y < a.bottom(); ++y) {
    for (std::uint16_t x = a.x; x < a.right(); ++x) buf.reset_cell(x, y);
  }
}

}  // namespace quillterm::term
