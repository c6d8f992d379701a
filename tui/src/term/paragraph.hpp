#pragma once
// Paragraph: lines of styled spans, one per row, optionally inside a block.
//
//   term::Paragraph({term::Line({term::Span("  Equity ", label), term::Span("--", strong)}),
//                    term::Line("  Day RPL ", label)})
//       .block(term::Block::bordered().border_style(gray))
//       .render(area, buf);                         // or frame.render_widget(...)
//   term::Paragraph(term::Line("v0.9.147 ", dim)).alignment(term::Alignment::Right)
//
// Lines are not wrapped: a line wider than the area is cut at its edge, and
// lines below the area are not drawn. A line's own alignment wins over the
// paragraph's. The paragraph style is laid over the whole area first.

#include <utility>
#include <vector>

#include "term/block.hpp"
#include "term/text.hpp"

namespace quillterm::term {

class Paragraph {
 public:
  Paragraph(std::vector<Line> lines) : lines_(std::move(lines)) {}
  Paragraph(Line line) { lines_.push_back(std::move(line)); }
  Paragraph(std::initializer_list<Line> lines) : lines_(lines) {}

  Paragraph& block(Block b) & {
    block_ = std::move(b);
    return *this;
  }
  Paragraph&& block(Block b) && { return std::move(block(std::move(b))); }
  Paragraph& style(Style s) & {
    style_ = s;
    return *this;
  }
  Paragraph&& style(Style s) && { return std::move(style(s)); }
  Paragraph& alignment(Alignment a) & {
    alignment_ = a;
    return *this;
  }
  Paragraph&& alignment(Alignment a) && { return std::move(alignment(a)); }

  void render(Rect area, Buffer& buf) const;

 private:
  std::vector<Line> lines_;
  std::optional<Block> block_;
  Style style_;
  Alignment alignment_ = Alignment::Left;
};

}  // namespace quillterm::term
