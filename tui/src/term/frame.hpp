#pragma once
// Frame: what a draw callback receives, the area of the whole terminal and the
// buffer of the frame being drawn.
//
//   terminal.draw([&](term::Frame& f) {
//     auto rows = term::Layout::vertical({...}).split(f.area());
//     f.render_widget(term::Paragraph(status_line), rows[0]);
//     f.render_stateful_widget(positions_table, rows[3], app.positions_table);
//   });
//
// A widget is any value with `render(Rect, Buffer&) const`; a stateful widget
// has `render(Rect, Buffer&, State&) const`. The area handed to a widget is
// clipped to the frame first, so no widget draws outside the screen.

#include "term/buffer.hpp"
#include "term/rect.hpp"

namespace quillterm::term {

class Frame {
 public:
  explicit Frame(Buffer& buf) : buf_(&buf) {}

  Rect area() const { return buf_->area(); }
  Buffer& buffer() { return *buf_; }

  template <class Widget>
  void render_widget(const Widget& widget, Rect area) {
    widget.render(area.intersection(buf_->area()), *buf_);
  }
  template <class Widget, class State>
  void render_stateful_widget(const Widget& widget, Rect area, State& state) {
    widget.render(area.intersection(buf_->area()), *buf_, state);
  }

 private:
  Buffer* buf_;
};

}  // namespace quillterm::term
