/*
 * Draws a paragraph: it clips to the buffer, lays the style over it, draws the optional block and
 * shrinks to its inner area, then draws one line per row until the rows run out.
 */
#include "term/paragraph.hpp"

#include "term/buffer.hpp"

namespace quillterm::term {

void Paragraph::render(Rect area, Buffer& buf) const {
  Rect a = area.intersection(buf.area());
  if (a.is_empty()) return;
  buf.set_style(a, style_);
  if (block_) {
    block_->render(a, buf);
    a = block_->inner(a);
  }
  for (std::size_t i = 0; i < lines_.size() && i < a.height; ++i) {
    lines_[i].render(a.row(static_cast<std::uint16_t>(i)), buf, alignment_);
  }
}

}  // namespace quillterm::term
