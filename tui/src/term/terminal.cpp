#include "term/terminal.hpp"

namespace quillterm::term {

namespace {
// Default attributes first, so that the cleared screen has the default background.
constexpr std::string_view kClearScreen = "\x1b[0m\x1b[2J";
}  // namespace

Result<void> Terminal::draw(const std::function<void(Frame&)>& render) {
  auto size = backend_.size();
  if (!size) return std::unexpected(size.error());

  out_.clear();
  const Rect area{0, 0, size->width, size->height};
  if (area != previous().area() || repaint_) {
    // The screen is cleared, so the previous frame is a blank one of the new size.
    current().resize(area);
    previous().resize(area);
    out_ += kClearScreen;
    repaint_ = false;
  }

  current().reset();
  Frame frame(current());
  render(frame);

  current().diff(previous(), updates_);
  encode_updates(current(), updates_, out_);
  last_write_size_ = out_.size();
  if (!out_.empty()) {
    if (auto r = backend_.write(out_); !r) {
      // Part of the frame may have reached the screen.
      repaint_ = true;
      current_ = 1 - current_;
      return r;
    }
  }
  current_ = 1 - current_;
  return {};
}

Result<void> Terminal::clear() {
  // The size is taken here so that the next draw knows the screen it finds is
  // this blank one of that size, and does not clear it a second time.
  auto size = backend_.size();
  if (!size) return std::unexpected(size.error());
  const Rect area{0, 0, size->width, size->height};
  current().resize(area);
  previous().resize(area);
  auto r = backend_.write(kClearScreen);
  repaint_ = !r.has_value();
  return r;
}

}  // namespace quillterm::term
