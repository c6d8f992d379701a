#pragma once
// Terminal: double-buffered drawing that writes only what changed.
//
//   term::FdBackend out(STDOUT_FILENO);
//   term::Terminal terminal(out);
//   if (auto r = terminal.clear(); !r) return r;
//   auto r = terminal.draw([&](term::Frame& f) { render(f, app); });
//   if (!r) return std::unexpected(r.error());   // a failed size query or write
//
// Each draw asks the backend for the terminal's size first; a new size clears
// the screen and repaints everything. The callback draws the whole frame into a
// blank buffer; the cells that differ from the previous frame are encoded and
// handed to the backend in a single write. An unchanged frame writes nothing.
// The backend must outlive the terminal.

#include <functional>
#include <string>
#include <vector>

#include "term/backend.hpp"
#include "term/buffer.hpp"
#include "term/error.hpp"
#include "term/frame.hpp"

namespace quillterm::term {

class Terminal {
 public:
  explicit Terminal(Backend& backend) : backend_(backend) {}

  Result<void> draw(const std::function<void(Frame&)>& render);
  // Clears the screen now, taking the terminal's size; the next draw paints
  // every cell of that size without clearing again.
  Result<void> clear();

  // The area of the last frame drawn (empty before the first).
  Rect area() const { return previous().area(); }
  // The last frame drawn, as the screen shows it.
  const Buffer& last_frame() const { return previous(); }
  // Bytes handed to the backend by the last draw.
  std::size_t last_write_size() const { return last_write_size_; }

 private:
  Buffer& current() { return buffers_[current_]; }
  const Buffer& previous() const { return buffers_[1 - current_]; }
  Buffer& previous() { return buffers_[1 - current_]; }

  Backend& backend_;
  Buffer buffers_[2];
  int current_ = 0;
  bool repaint_ = false;  // the screen's content is unknown: clear before the next frame
  std::vector<CellUpdate> updates_;
  std::string out_;
  std::size_t last_write_size_ = 0;
};

}  // namespace quillterm::term
