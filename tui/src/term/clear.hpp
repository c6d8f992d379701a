#pragma once
// Clear: resets an area to blanks in the terminal's default colours, so that a
// pop-up drawn over the screen shows nothing of what lies beneath it.
//
//   term::Rect popup = ...;
//   frame.render_widget(term::Clear{}, popup);
//   frame.render_widget(term::Block::bordered().title(" Order Entry "), popup);

#include "term/rect.hpp"

namespace quillterm::term {

class Buffer;

struct Clear {
  void render(Rect area, Buffer& buf) const;
};

}  // namespace quillterm::term
