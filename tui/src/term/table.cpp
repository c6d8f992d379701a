/*
 * Draws a table into a buffer, using a TableState that keeps the selection and scroll offset from
 * one frame to the next. Render validates the selection against the row count, paints the table
 * style and the optional block, and splits the inner width into column rectangles once. It then
 * draws the header and the visible slice of rows, and patches the highlight over the selected row.
 */
#include "term/table.hpp"

#include <algorithm>

#include "term/buffer.hpp"

namespace quillterm::term {

void TableState::clamp(std::size_t rows) {
  if (rows == 0) {
    selected.reset();
  } else if (selected && *selected >= rows) {
    selected = rows - 1;
  }
}

void TableState::scroll_into_view(std::size_t rows, std::size_t visible) {
  clamp(rows);
  // Pulls the offset back so that the last row can sit at the bottom: with 10 rows, 4 visible and
  // offset 8, the offset becomes 6.
  offset = rows > visible ? std::min(offset, rows - visible) : 0;
  if (selected && visible > 0) {
    const std::size_t sel = *selected;
    if (sel < offset) {
      offset = sel;
    } else if (sel >= offset + visible) {
      // With sel 9 and 4 visible, the offset becomes 6, showing rows 6 to 9.
      offset = sel + 1 - visible;
    }
  }
}

void Table::render(Rect area, Buffer& buf) const {
  // A fresh state has no selection and offset 0.
  TableState state;
  render(area, buf, state);
}

void Table::render(Rect area, Buffer& buf, TableState& state) const {
  // The selection is kept valid even when nothing can be drawn.
  state.clamp(rows_.size());

  Rect a = area.intersection(buf.area());
  if (a.is_empty()) return;
  buf.set_style(a, style_);
  if (block_) {
    block_->render(a, buf);
    a = block_->inner(a);
  }
  if (a.is_empty()) return;

  const std::vector<Rect> columns =
      Layout::horizontal(widths_).spacing(spacing_).split(Rect{a.x, a.y, a.width, 1});

  std::uint16_t y = a.y;
  if (header_) {
    render_row(*header_, Rect{a.x, y, a.width, 1}, columns, buf);
    ++y;
  }
  // The header's row has already been taken off. This count may be zero, and then no rows are
  // drawn.
  const std::size_t visible = static_cast<std::size_t>(a.bottom() - y);

  state.scroll_into_view(rows_.size(), visible);
  const std::size_t offset = state.offset;

  for (std::size_t i = offset; i < rows_.size() && i < offset + visible; ++i, ++y) {
    Rect row{a.x, y, a.width, 1};
    render_row(rows_[i], row, columns, buf);
    if (state.selected == i) buf.set_style(row, highlight_);
  }
}

void Table::render_row(const Row& row, Rect area, const std::vector<Rect>& columns,
                       Buffer& buf) const {
  buf.set_style(area, row.style);
  // Cells past the last column are not drawn.
  for (std::size_t j = 0; j < row.cells.size() && j < columns.size(); ++j) {
    row.cells[j].render(Rect{columns[j].x, area.y, columns[j].width, 1}, buf);
  }
}

}  // namespace quillterm::term
