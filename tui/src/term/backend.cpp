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

void encode_updates(const std::vector<CellUpdate>& updates, std::string& out) {
  Pen pen;
  bool cursor_known = false;  // nothing is assumed about the cursor between frames
  unsigned cx = 0;
  unsigned cy = 0;
  for (const CellUpdate& u : updates) {
    if (!cursor_known || cy != u.y || cx != u.x) {
      // A forward move on the same row (CUF) is shorter than an absolute one.
      if (cursor_known && cy == u.y && u.x > cx &&
          3 + digits(u.x - cx) < 4 + digits(u.y + 1u) + digits(u.x + 1u)) {
        out += "\x1b[";
        append_int(out, u.x - cx);
        out += 'C';
      } else {
        out += "\x1b[";
        append_int(out, u.y + 1u);
        out += ';';
        append_int(out, u.x + 1u);
        out += 'H';
      }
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
