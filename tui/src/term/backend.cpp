#include "term/backend.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace quillterm::term {

int sgr_foreground(Color c) {
  switch (c) {
    case Color::Reset:
      return 39;
    case Color::Black:
      return 30;
    case Color::Red:
      return 31;
    case Color::Green:
      return 32;
    case Color::Yellow:
      return 33;
    case Color::Blue:
      return 34;
    case Color::Magenta:
      return 35;
    case Color::Cyan:
      return 36;
    case Color::Gray:
      return 37;
    case Color::DarkGray:
      return 90;
    case Color::LightRed:
      return 91;
    case Color::LightGreen:
      return 92;
    case Color::LightYellow:
      return 93;
    case Color::LightBlue:
      return 94;
    case Color::LightMagenta:
      return 95;
    case Color::LightCyan:
      return 96;
    case Color::White:
      return 97;
  }
  return 39;
}

namespace {

struct Pen {
  Color fg = Color::Reset;
  Color bg = Color::Reset;
  bool bold = false;
  bool is_default() const { return fg == Color::Reset && bg == Color::Reset && !bold; }
};

void append_int(std::string& out, unsigned v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}

// Moves the pen to the cell's attributes with one SGR sequence naming only
// what changes (or a plain reset when the cell is in the default style).
void set_pen(Pen& pen, const Cell& c, std::string& out) {
  Pen want{c.fg, c.bg, c.bold()};
  if (want.fg == pen.fg && want.bg == pen.bg && want.bold == pen.bold) return;
  if (want.is_default()) {
    out += "\x1b[0m";
    pen = want;
    return;
  }
  out += "\x1b[";
  bool first = true;
  auto param = [&](unsigned v) {
    if (!first) out += ';';
    append_int(out, v);
    first = false;
  };
  if (want.bold != pen.bold) param(want.bold ? 1 : 22);
  if (want.fg != pen.fg) param(static_cast<unsigned>(sgr_foreground(want.fg)));
  if (want.bg != pen.bg) param(static_cast<unsigned>(sgr_foreground(want.bg) + 10));
  out += 'm';
  pen = want;
}

bool single_code_point(std::string_view s) {
  std::size_t pos = 0;
  detail::next_code_point(s, pos);
  return pos == s.size();
}

unsigned digits(unsigned v) {
  unsigned n = 1;
  while (v >= 10) v /= 10, ++n;
  return n;
}

}  // namespace

namespace {

// The cursor move from column `cx` to (x, y), given that the cursor is known
// to be at (cx, y) when `same_row` (a forward CUF is then often shorter than
// an absolute CUP).
void append_move(std::string& out, bool same_row, unsigned cx, unsigned x, unsigned y) {
  if (same_row && x > cx && 3 + digits(x - cx) < 4 + digits(y + 1u) + digits(x + 1u)) {
    out += "\x1b[";
    append_int(out, x - cx);
    out += 'C';
  } else {
    out += "\x1b[";
    append_int(out, y + 1u);
    out += ';';
    append_int(out, x + 1u);
    out += 'H';
  }
}

bool one_column(const Cell& c) {
  const std::string& sym = c.symbol;
  if (sym.size() == 1) return true;
  return !sym.empty() && display_width(sym) == 1 && single_code_point(sym);
}

// The bytes that take the pen to `cell`'s attributes.
std::size_t pen_cost(Pen pen, const Cell& cell, std::string& scratch) {
  scratch.clear();
  set_pen(pen, cell, scratch);
  return scratch.size();
}

// Writing the unchanged cells [from, to) of row `y` again, when that costs
// fewer bytes than moving over them: appends them to `out`, moves `pen` along
// and returns true. `move_cost` is what the move and the pen change after it
// would cost; `next` is the changed cell that follows the gap.
bool fill_gap(const Buffer& frame, unsigned from, unsigned to, unsigned y, const Cell& next,
              std::size_t move_cost, Pen& pen, std::string& out, std::string& scratch) {
  std::string fill;
  Pen p = pen;
  for (unsigned x = from; x < to; ++x) {
    const Cell& c = frame.cell(static_cast<std::uint16_t>(x), static_cast<std::uint16_t>(y));
    if (!one_column(c)) return false;
    set_pen(p, c, fill);
    fill += c.symbol;
    if (fill.size() >= move_cost) return false;
  }
  if (fill.size() + pen_cost(p, next, scratch) >= move_cost) return false;
  out += fill;
  pen = p;
  return true;
}

}  // namespace

void encode_updates(const Buffer& frame, const std::vector<CellUpdate>& updates, std::string& out) {
  Pen pen;
  bool cursor_known = false;  // nothing is assumed about the cursor between frames
  unsigned cx = 0;
  unsigned cy = 0;
  std::string move;
  std::string scratch;
  for (const CellUpdate& u : updates) {
    if (!cursor_known || cy != u.y || cx != u.x) {
      const bool same_row = cursor_known && cy == u.y;
      move.clear();
      append_move(move, same_row, cx, u.x, u.y);
      // A short gap of unchanged cells (a blank between two changed words)
      // is often cheaper to write again than to jump: ESC[1C alone is four
      // bytes for one cell.
      const bool filled =
          same_row && u.x > cx &&
          fill_gap(frame, cx, u.x, u.y, *u.cell, move.size() + pen_cost(pen, *u.cell, scratch), pen,
                   out, scratch);
      if (!filled) out += move;
    }
    set_pen(pen, *u.cell, out);
    out += u.cell->symbol;
    const std::string& sym = u.cell->symbol;
    cx = u.x + (sym.size() == 1 ? 1u : static_cast<unsigned>(display_width(sym)));
    cy = u.y;
    // Terminals disagree about the width of some wide characters and of
    // combined ones; placing the next cell afresh keeps one disagreement from
    // shifting the rest of the row.
    cursor_known = sym.size() == 1 || (cx == u.x + 1u && single_code_point(sym));
  }
  if (!pen.is_default()) out += "\x1b[0m";
}

Result<Size> FdBackend::size() {
  winsize ws{};
  if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) {
    return std::unexpected(Error::from_errno("terminal size (ioctl TIOCGWINSZ)"));
  }
  return Size{ws.ws_col, ws.ws_row};
}

Result<void> FdBackend::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        // A non-blocking descriptor: wait until the terminal takes more.
        pollfd p{fd_, POLLOUT, 0};
        if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
          return std::unexpected(Error::from_errno("write to terminal (poll)"));
        }
        continue;
      }
      return std::unexpected(Error::from_errno("write to terminal"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> TestBackend::write(std::string_view bytes) {
  output_.append(bytes);
  ++writes_;
  return {};
}

}  // namespace quillterm::term
