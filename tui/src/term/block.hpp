#pragma once
// Block: a box around other widgets, with an optional title on its top border.
//
//   auto box = term::Block::bordered()
//                  .border_style(term::Style().fg(term::Color::Cyan))
//                  .title(" Orders (3) ");
//   frame.render_widget(box, area);
//   term::Rect content = box.inner(area);   // where the contents go
//
// Borders are plain line characters (┌─┐│└┘) on all four sides, or none. The
// title starts one column in from the left corner, is cut before the right
// corner, and takes the border style beneath its own. Without borders a title
// still takes the top row.

#include <optional>

#include "term/rect.hpp"
#include "term/style.hpp"
#include "term/text.hpp"

namespace quillterm::term {

class Buffer;

enum class Borders : std::uint8_t { None, All };

class Block {
 public:
  Block() = default;
  static Block bordered() { return Block().borders(Borders::All); }

  Block borders(Borders b) const {
    Block c = *this;
    c.borders_ = b;
    return c;
  }
  Block border_style(Style s) const {
    Block c = *this;
    c.border_style_ = s;
    return c;
  }
  Block title(Line t) const {
    Block c = *this;
    c.title_ = std::move(t);
    return c;
  }

  // The part of `area` inside the borders and below the title.
  Rect inner(Rect area) const;
  void render(Rect area, Buffer& buf) const;

 private:
  Borders borders_ = Borders::None;
  Style border_style_;
  std::optional<Line> title_;
};

}  // namespace quillterm::term
