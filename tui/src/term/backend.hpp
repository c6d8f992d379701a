#pragma once
// Backends: where a Terminal's bytes go and where its size comes from, and the
// encoder that turns changed cells into escape sequences.
//
//   term::FdBackend out(STDOUT_FILENO);      // the real terminal
//   term::Terminal terminal(out);
//
//   term::TestBackend fake(term::Size{200, 60});   // tests and benchmarks
//   term::Terminal t(fake);
//   t.draw(render);
//   std::string bytes = fake.take_output();  // exactly what a terminal would get
//
// The encoder writes plain ECMA-48 / xterm sequences: CUP and CUF cursor moves
// (the shorter one, or the unchanged cells themselves when fewer bytes), SGR with the sixteen ANSI
// colours and bold, changing only the attributes that differ from the previous cell written, and an
// SGR reset at the end of a frame whose last cell was not in the default style.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/buffer.hpp"
#include "term/error.hpp"

namespace quillterm::term {

struct Size {
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  bool operator==(const Size&) const = default;
};

class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<Size> size() = 0;
  // Writes all of `bytes` to the terminal (one call per frame).
  virtual Result<void> write(std::string_view bytes) = 0;
};

// A terminal behind a file descriptor (standard output, a pseudo-terminal).
// Does not own the descriptor.
class FdBackend final : public Backend {
 public:
  explicit FdBackend(int fd) : fd_(fd) {}
  Result<Size> size() override;
  Result<void> write(std::string_view bytes) override;

 private:
  int fd_;
};

// A terminal of a fixed (settable) size that collects what is written.
class TestBackend final : public Backend {
 public:
  explicit TestBackend(Size size) : size_(size) {}
  void set_size(Size size) { size_ = size; }
  Result<Size> size() override { return size_; }
  Result<void> write(std::string_view bytes) override;

  const std::string& output() const { return output_; }
  std::string take_output() { return std::exchange(output_, std::string{}); }
  std::size_t writes() const { return writes_; }  // number of write calls

 private:
  Size size_;
  std::string output_;
  std::size_t writes_ = 0;
};

// Appends to `out` the bytes that draw `updates` (as Buffer::diff listed them
// from `frame`) on a terminal whose attributes are at their defaults, leaving
// them at their defaults again. Nothing is assumed about where the cursor
// starts, and a move to another row is always absolute, so the terminal's line
// wrapping never comes into play. A short gap between two changed cells of a
// row is written from `frame` when that takes fewer bytes than the move.
void encode_updates(const Buffer& frame, const std::vector<CellUpdate>& updates, std::string& out);

// The SGR parameter for a colour in the foreground (30-37, 90-97, 39); add 10
// for the background.
int sgr_foreground(Color c);

}  // namespace quillterm::term
