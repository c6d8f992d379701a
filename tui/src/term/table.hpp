#pragma once
// Table: a header row and rows of styled cells in columns sized by constraints,
// with a selected row that stays in view.
//
//   std::vector<term::Row> rows;
//   rows.push_back(term::Row({term::Line("AAPL", cyan_bold), term::Line("10.0", green_bold)}));
//   rows.push_back(term::Row({"MSFT", "-5.0"}).styled(label));  // the row's base style
//   term::Table table(std::move(rows), {term::Constraint::Percentage(60),
//                                       term::Constraint::Percentage(40)});
//   table.header(term::Row({"Symbol", "Qty"}).styled(header))
//       .block(term::Block::bordered().title(" Positions (2) "))
//       .row_highlight_style(term::Style().fg(Color::White).bg(Color::Blue).bold());
//   frame.render_stateful_widget(table, area, app.positions_table);  // a TableState
//
// Columns are laid out by Layout::horizontal(widths).spacing(column_spacing)
// over the width inside the block, so percentages share what the one-column
// gaps leave. Styles layer: table style, then the row's style over the whole
// row, then each cell's line. The selected row gets the highlight style patched
// over everything drawn in it, across the full width.
//
// TableState keeps what outlives a frame: the selected row (optional) and the
// scroll offset. Rendering clamps a selection past the last row to the last
// row, clears it when there are no rows, and moves the offset as little as
// needed to keep the selected row visible (never scrolled further than the
// rows can fill).

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "term/block.hpp"
#include "term/layout.hpp"
#include "term/text.hpp"

namespace quillterm::term {

struct Row {
  std::vector<Line> cells;
  Style style;

  Row() = default;
  Row(std::vector<Line> c) : cells(std::move(c)) {}
  Row(std::initializer_list<Line> c) : cells(c) {}

  Row styled(Style s) && {
    style = s;
    return std::move(*this);
  }
  Row styled(Style s) const& {
    Row r = *this;
    r.style = s;
    return r;
  }
};

struct TableState {
  std::optional<std::size_t> selected;
  std::size_t offset = 0;

  void select(std::optional<std::size_t> row) {
    selected = row;
    if (!row) offset = 0;
  }
  // Keeps the selection within `rows` rows: past the last row it becomes the
  // last, and without rows there is none.
  void clamp(std::size_t rows);
  // With the selection clamped, moves the offset as little as needed to show
  // the selected row in `visible` rows, and never past the point where the
  // last row sits at the bottom.
  void scroll_into_view(std::size_t rows, std::size_t visible);
  bool operator==(const TableState&) const = default;
};

class Table {
 public:
  Table(std::vector<Row> rows, std::vector<Constraint> widths)
      : rows_(std::move(rows)), widths_(std::move(widths)) {}

  Table& header(Row h) & {
    header_ = std::move(h);
    return *this;
  }
  Table&& header(Row h) && { return std::move(header(std::move(h))); }
  Table& block(Block b) & {
    block_ = std::move(b);
    return *this;
  }
  Table&& block(Block b) && { return std::move(block(std::move(b))); }
  Table& style(Style s) & {
    style_ = s;
    return *this;
  }
  Table&& style(Style s) && { return std::move(style(s)); }
  Table& row_highlight_style(Style s) & {
    highlight_ = s;
    return *this;
  }
  Table&& row_highlight_style(Style s) && { return std::move(row_highlight_style(s)); }
  Table& column_spacing(std::uint16_t n) & {
    spacing_ = n;
    return *this;
  }
  Table&& column_spacing(std::uint16_t n) && { return std::move(column_spacing(n)); }

  // Without a selection (offset 0).
  void render(Rect area, Buffer& buf) const;
  void render(Rect area, Buffer& buf, TableState& state) const;

 private:
  void render_row(const Row& row, Rect area, const std::vector<Rect>& columns, Buffer& buf) const;

  std::vector<Row> rows_;
  std::vector<Constraint> widths_;
  std::optional<Row> header_;
  std::optional<Block> block_;
  Style style_;
  Style highlight_;
  std::uint16_t spacing_ = 1;
};

}  // namespace quillterm::term
