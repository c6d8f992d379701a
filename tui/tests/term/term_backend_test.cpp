// The backend's bytes are fed into libvterm, a real terminal emulator, and the
// emulated screen is compared with the frame that was drawn.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>
#include <vterm.h>

#include <random>
#include <string>
#include <vector>

#include "term/backend.hpp"
#include "term/block.hpp"
#include "term/paragraph.hpp"
#include "term/terminal.hpp"
#include "tui/tests/term/term_test_support.hpp"

namespace quillterm::term {
namespace {

// Index 0 is the default colour and indexes 1 to 16 follow the sixteen palette entries in order,
// because colour() turns a libvterm palette index idx into kAllColors[1 + idx]: index 1, for
// example, gives kAllColors[2], Red.
constexpr Color kAllColors[] = {
    Color::Reset,     Color::Black,      Color::Red,         Color::Green,     Color::Yellow,
    Color::Blue,      Color::Magenta,    Color::Cyan,        Color::Gray,      Color::DarkGray,
    Color::LightRed,  Color::LightGreen, Color::LightYellow, Color::LightBlue, Color::LightMagenta,
    Color::LightCyan, Color::White,
};

// Encodes one cell's code points as UTF-8. It stops at the first zero or after
// VTERM_MAX_CHARS_PER_CELL code points. A cell with no characters reads as a single space, so
// blank cells take part in the line comparison as spaces.
std::string utf8(const uint32_t* chars) {
  std::string s;
  // The branch is chosen by the code point's size: below 0x80 gives one byte, below 0x800 two,
  // below 0x10000 three, and anything higher four. For example, ● (U+25CF) falls in the three-byte
  // branch.
  for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && chars[i] != 0; ++i) {
    uint32_t c = chars[i];
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xc0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      s += static_cast<char>(0xe0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      s += static_cast<char>(0xf0 | (c >> 18));
      s += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      s += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return s.empty() ? " " : s;
}

// One libvterm terminal.
class Emulator {
 public:
  // UTF-8 input mode makes the backend's multibyte characters decode as single characters. The
  // screen reset puts every cell in its default state before the first feed.
  Emulator(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~Emulator() { vterm_free(vt_); }
  Emulator(const Emulator&) = delete;
  Emulator& operator=(const Emulator&) = delete;

  // Bytes are interpreted as a terminal would interpret them: escape sequences move the cursor and
  // set attributes, and the rest lands in cells.
  void feed(std::string_view bytes) { vterm_input_write(vt_, bytes.data(), bytes.size()); }
  // Must be called together with the backend's set_size so the emulated screen has the same shape
  // as the frames drawn after a size change.
  void resize(int rows, int cols) { vterm_set_size(vt_, rows, cols); }

  // What one emulated cell shows, in the same terms as color_name and Cell, so it can be compared
  // field by field with the drawn frame.
  struct Seen {
    std::string text;
    std::string fg;  // colour names, or "rgb" for anything outside the palette
    std::string bg;
    bool bold = false;
    bool continuation = false;
  };

  // libvterm takes the position as row then column, so x and y are swapped here. A cell whose
  // first character is (uint32_t)-1 is the right half of a wide character. It gets empty text so
  // that lines() yields the wide character only once.
  Seen at(int x, int y) const {
    VTermScreenCell cell;
    vterm_screen_get_cell(screen_, VTermPos{y, x}, &cell);
    Seen s;
    s.continuation = cell.chars[0] == static_cast<uint32_t>(-1);
    s.text = s.continuation ? "" : utf8(cell.chars);
    s.fg = colour(cell.fg, true);
    s.bg = colour(cell.bg, false);
    s.bold = cell.attrs.bold;
    return s;
  }

  // The size is passed in rather than taken from the emulator, so callers read exactly the frame's
  // area.
  std::vector<std::string> lines(int rows, int cols) const {
    std::vector<std::string> out;
    for (int y = 0; y < rows; ++y) {
      std::string row;
      for (int x = 0; x < cols; ++x) row += at(x, y).text;
      out.push_back(row);
    }
    return out;
  }

 private:
  // Default colours map to "Reset". Anything that is not a palette index from 0 to 15 maps to
  // "rgb", which matches no name color_name gives, so an unexpected RGB or 256-colour code fails
  // the comparison.
  static std::string colour(const VTermColor& c, bool foreground) {
    if (foreground ? VTERM_COLOR_IS_DEFAULT_FG(&c) : VTERM_COLOR_IS_DEFAULT_BG(&c)) {
      return "Reset";
    }
    if (!VTERM_COLOR_IS_INDEXED(&c) || c.indexed.idx > 15) return "rgb";
    return std::string(color_name(kAllColors[1 + c.indexed.idx]));
  }

  VTerm* vt_;
  VTermScreen* screen_;
};

// The emulated screen shows exactly the frame: characters, colours and bold.
void expect_screen_shows(const Emulator& emu, const Buffer& frame) {
  // The whole text is checked first, in one comparison, so a misplaced character shows as a line
  // difference before any cell check.
  EXPECT_EQ(emu.lines(frame.area().height, frame.area().width), frame.lines());
  for (std::uint16_t y = 0; y < frame.area().height; ++y) {
    for (std::uint16_t x = 0; x < frame.area().width; ++x) {
      const Cell& want = frame.cell(x, y);
      // The right half of a wide character is skipped because its attributes belong to the left
      // half.
      if (want.is_continuation()) continue;
      Emulator::Seen seen = emu.at(x, y);
      // An ASSERT returns only from this helper at the first wrong cell. Callers that loop must
      // check for the fatal failure themselves.
      ASSERT_EQ(seen.fg, color_name(want.fg)) << "fg at " << x << "," << y;
      ASSERT_EQ(seen.bg, color_name(want.bg)) << "bg at " << x << "," << y;
      ASSERT_EQ(seen.bold, want.bold()) << "bold at " << x << "," << y;
    }
  }
}

// Content starts at x=1 inside the border. On row 1, "  Equity " covers x 1–9, the equity value
// starts at x 10 and "+1.50" covers x 23–27. On row 2, ● is at x 2 and 株 takes x 4–5. The tests
// below read exactly these cells.
void draw_account_box(Frame& f, const std::string& equity, Color pl_colour) {
  const Style label = Style().fg(Color::Gray);
  Paragraph({Line({Span("  Equity ", label), Span(equity, Style().fg(Color::White).bold()),
                   Span("  P&L ", label), Span("+1.50", Style().fg(pl_colour).bold())}),
             Line({Span(" ● 株 ½ — ↑↓ ", Style().fg(Color::Black).bg(Color::Cyan))})})
      .block(Block::bordered().border_style(Style().fg(Color::Gray)).title(" Account "))
      .render(f.area(), f.buffer());
}

// The first frame is fed whole into a fresh emulator. Then a second frame that changes only the
// equity digits and the P&L colour is fed on top of it, so the diff alone must bring the screen up
// to date.
TEST(TerminalOnEmulator, FirstFrameAndAChangeShowOnTheScreen) {
  TestBackend backend(Size{30, 4});
  Terminal terminal(backend);
  Emulator emu(4, 30);

  ASSERT_TRUE(terminal.draw([](Frame& f) { draw_account_box(f, "1234.00", Color::Green); }));
  const std::string first = backend.take_output();
  emu.feed(first);
  expect_screen_shows(emu, terminal.last_frame());
  EXPECT_EQ(emu.at(2, 1).text, " ");
  EXPECT_EQ(emu.at(3, 1).text, "E");
  EXPECT_EQ(emu.at(3, 1).fg, "Gray");
  EXPECT_EQ(emu.at(11, 1).fg, "White");
  EXPECT_TRUE(emu.at(11, 1).bold);
  EXPECT_EQ(emu.at(2, 2).text, "●");
  EXPECT_EQ(emu.at(2, 2).bg, "Cyan");
  EXPECT_EQ(emu.at(4, 2).text, "株");
  EXPECT_TRUE(emu.at(5, 2).continuation);

  ASSERT_TRUE(terminal.draw([](Frame& f) { draw_account_box(f, "1299.50", Color::Red); }));
  const std::string second = backend.take_output();
  // A full repaint of the box would be far longer. Staying under 40 bytes shows that only the
  // changed cells and their moves were written.
  EXPECT_LT(second.size(), 40u) << "only the changed cells are written";
  emu.feed(second);
  expect_screen_shows(emu, terminal.last_frame());
  EXPECT_EQ(emu.at(26, 1).fg, "Red");
}

TEST(TerminalOnEmulator, AnUnchangedFrameWritesNothingAtAll) {
  TestBackend backend(Size{30, 4});
  Terminal terminal(backend);
  auto frame = [](Frame& f) { draw_account_box(f, "1234.00", Color::Green); };
  ASSERT_TRUE(terminal.draw(frame));
  // Write calls are counted before the output is taken, so the second draw is shown to make no
  // write call at all, not even an empty one.
  const std::size_t writes = backend.writes();
  backend.take_output();
  ASSERT_TRUE(terminal.draw(frame));
  EXPECT_EQ(terminal.last_write_size(), 0u);
  EXPECT_EQ(backend.writes(), writes);
  EXPECT_EQ(backend.output(), "");
}

TEST(TerminalOnEmulator, ASizeChangeClearsAndRepaintsEverything) {
  TestBackend backend(Size{30, 4});
  Terminal terminal(backend);
  Emulator emu(4, 30);
  auto frame = [](Frame& f) { draw_account_box(f, "1234.00", Color::Green); };
  ASSERT_TRUE(terminal.draw(frame));
  emu.feed(backend.take_output());

  // The backend and the emulator are resized together. The next draw must begin with an attribute
  // reset and a full clear (the first 8 bytes) and repaint the new 24×5 area.
  backend.set_size(Size{24, 5});
  emu.resize(5, 24);
  ASSERT_TRUE(terminal.draw(frame));
  const std::string bytes = backend.take_output();
  EXPECT_EQ(bytes.substr(0, 8), "\x1b[0m\x1b[2J");
  EXPECT_EQ(terminal.area(), (Rect{0, 0, 24, 5}));
  emu.feed(bytes);
  expect_screen_shows(emu, terminal.last_frame());

  // clear() makes the next frame paint every cell again.
  ASSERT_TRUE(terminal.clear());
  ASSERT_TRUE(terminal.draw(frame));
  // A fresh, blank emulator is used, so this passes only if the frame after clear() paints every
  // cell on its own, without relying on earlier output.
  Emulator fresh(5, 24);
  fresh.feed(backend.take_output());
  expect_screen_shows(fresh, terminal.last_frame());
}

// Row 0 writes each colour as a foreground and row 1 as a background, with black text so the
// foreground stays fixed. Together they cover all 17 entries, including Reset.
TEST(TerminalOnEmulator, EveryColourReachesTheScreenAsItsPaletteEntry) {
  TestBackend backend(Size{17, 2});
  Terminal terminal(backend);
  ASSERT_TRUE(terminal.draw([](Frame& f) {
    for (std::uint16_t i = 0; i < 17; ++i) {
      f.buffer().set_string(i, 0, "f", Style().fg(kAllColors[i]));
      f.buffer().set_string(i, 1, "b", Style().bg(kAllColors[i]).fg(Color::Black));
    }
  }));
  Emulator emu(2, 17);
  emu.feed(backend.take_output());
  for (std::uint16_t i = 0; i < 17; ++i) {
    EXPECT_EQ(emu.at(i, 0).fg, color_name(kAllColors[i]));
    EXPECT_EQ(emu.at(i, 1).bg, color_name(kAllColors[i]));
  }
}

// Exact bytes: cursor moves and attribute changes are kept to what differs.
TEST(TerminalBytes, WritesMinimalMovesAndAttributeChanges) {
  // Each case starts from a blank first frame, so only the cells it draws differ. Expected cursor
  // positions are 1-based row;column: set_string(4, 2) gives "\x1b[3;5H".
  struct Case {
    const char* name;
    void (*draw)(Buffer&);
    std::string_view bytes;
  };
  const Case cases[] = {
      {"one cell", [](Buffer& b) { b.set_string(4, 2, "x", Style{}); }, "\x1b[3;5Hx"},
      {"a run is written without moves", [](Buffer& b) { b.set_string(2, 1, "abc", Style{}); },
       "\x1b[2;3Habc"},
      {"a short gap on the same row: its cells written again",
       [](Buffer& b) {
         // The three blank cells between a and b cost 3 bytes written again, against 4 for a
         // forward move such as "\x1b[3C", so they are rewritten.
         b.set_string(1, 0, "a", Style{});
         b.set_string(5, 0, "b", Style{});
       },
       "\x1b[1;2Ha   b"},
      {"a longer gap: forward move",
       [](Buffer& b) {
         // Here the gap is five cells, longer than the 4-byte "\x1b[5C" move.
         b.set_string(1, 0, "a", Style{});
         b.set_string(7, 0, "b", Style{});
       },
       "\x1b[1;2Ha\x1b[5Cb"},
      {"a gap that would need two colour changes: moving is shorter",
       [](Buffer& b) {
         // Rewriting the two plain gap cells would need a reset and then red again, so the forward
         // move is the shorter choice.
         b.set_string(0, 0, "a", Style().fg(Color::Red));
         b.set_string(3, 0, "b", Style().fg(Color::Red));
       },
       "\x1b[1;1H\x1b[31ma\x1b[2Cb\x1b[0m"},
      {"next row: absolute move",
       [](Buffer& b) {
         b.set_string(1, 0, "a", Style{});
         b.set_string(1, 1, "b", Style{});
       },
       "\x1b[1;2Ha\x1b[2;2Hb"},
      {"one style for a run, reset at the end",
       [](Buffer& b) { b.set_string(0, 0, "ab", Style().fg(Color::Blue)); },
       "\x1b[1;1H\x1b[34mab\x1b[0m"},
      {"only the colour that changes",
       [](Buffer& b) {
         b.set_string(0, 0, "a", Style().fg(Color::Red).bold());
         b.set_string(1, 0, "b", Style().fg(Color::Green).bold());
       },
       "\x1b[1;1H\x1b[1;31ma\x1b[32mb\x1b[0m"},
      {"bold off alone",
       [](Buffer& b) {
         b.set_string(0, 0, "a", Style().fg(Color::Red).bold());
         b.set_string(1, 0, "b", Style().fg(Color::Red));
       },
       "\x1b[1;1H\x1b[1;31ma\x1b[22mb\x1b[0m"},
      {"back to the defaults: a plain reset",
       [](Buffer& b) {
         b.set_string(0, 0, "a", Style().fg(Color::White).bg(Color::Blue).bold());
         b.set_string(1, 0, "b", Style{});
       },
       "\x1b[1;1H\x1b[1;97;44ma\x1b[0mb"},
      {"after a wide character the cursor is placed again",
       [](Buffer& b) { b.set_string(0, 0, "株x", Style{}); }, "\x1b[1;1H株\x1b[1;3Hx"},
      {"one-cell characters beyond ASCII need no move",
       [](Buffer& b) { b.set_string(0, 0, "─●", Style{}); }, "\x1b[1;1H─●"},
  };
  // Each case gets its own backend and terminal, so no case's output depends on what an earlier
  // case left behind.
  for (const auto& c : cases) {
    TestBackend backend(Size{10, 3});
    Terminal terminal(backend);
    // The first draw of a terminal always emits the reset and clear, even for an empty frame.
    ASSERT_TRUE(terminal.draw([](Frame&) {}));  // the clear and a blank frame
    EXPECT_EQ(backend.take_output(), "\x1b[0m\x1b[2J");
    ASSERT_TRUE(terminal.draw([&](Frame& f) { c.draw(f.buffer()); }));
    EXPECT_EQ(backend.take_output(), c.bytes) << c.name;
  }
}

// Unchanged cells between two changes: written again only when that is
// shorter than the move, counting the attribute changes they need.
TEST(TerminalBytes, AGapIsWrittenOnlyWhenShorterThanTheMove) {
  // The gap cell holds "r" in both frames and only its two neighbours change. Whether "r" is
  // rewritten depends on its style.
  struct Case {
    const char* name;
    Style gap;
    std::string_view bytes;
  };
  // With a plain gap, writing "r" (1 byte) beats "\x1b[1C" (4 bytes). With a red gap, rewriting it
  // would also need two colour changes, so the cursor moves over it instead.
  const Case cases[] = {
      {"plain", Style{}, "\x1b[1;1HXrY"},
      {"another colour", Style().fg(Color::Red), "\x1b[1;1HX\x1b[1CY"},
  };
  for (const auto& c : cases) {
    TestBackend backend(Size{10, 1});
    Terminal terminal(backend);
    auto frame = [&](const char* a, const char* b) {
      return [&c, a, b](Frame& f) {
        f.buffer().set_string(0, 0, a, Style{});
        f.buffer().set_string(1, 0, "r", c.gap);
        f.buffer().set_string(2, 0, b, Style{});
      };
    };
    ASSERT_TRUE(terminal.draw(frame("x", "y")));
    backend.take_output();
    ASSERT_TRUE(terminal.draw(frame("X", "Y")));
    EXPECT_EQ(backend.take_output(), c.bytes) << c.name;
  }
}

// An explicit clear() before the first draw still yields a single clear sequence, not two.
TEST(TerminalBytes, TheScreenIsClearedOnceAtStart) {
  TestBackend backend(Size{10, 2});
  Terminal terminal(backend);
  ASSERT_TRUE(terminal.clear());
  ASSERT_TRUE(terminal.draw([](Frame& f) { f.buffer().set_string(0, 0, "a", Style{}); }));
  EXPECT_EQ(backend.take_output(), "\x1b[0m\x1b[2J\x1b[1;1Ha");
}

// Random frames with random styles and wide characters, drawn one after the
// other: after every frame the emulated screen equals the frame.
TEST(TerminalOnEmulator, ManyRandomFramesKeepTheScreenInStep) {
  // The fixed seed makes every run draw the same 300 frames, so a failing round can be reproduced
  // by its number.
  std::mt19937 rng(7);
  const char* words[] = {"a", "bc", "株", "●", "xyz", "½", "字字", "—", " ", "│"};
  std::uniform_int_distribution<int> word(0, 9);
  std::uniform_int_distribution<int> colour(0, 16);
  std::uniform_int_distribution<int> coin(0, 3);
  TestBackend backend(Size{20, 6});
  Terminal terminal(backend);
  Emulator emu(6, 20);
  for (int round = 0; round < 300; ++round) {
    // Rounds 49, 99 and so on resize both sides. Round 49, for example, gives width 10 + 49 % 13 =
    // 20 and height 3 + 49 % 4 = 4. Widths stay from 10 to 22 and heights from 3 to 6.
    if (round % 50 == 49) {
      Size s{static_cast<std::uint16_t>(10 + round % 13),
             static_cast<std::uint16_t>(3 + round % 4)};
      backend.set_size(s);
      emu.resize(s.height, s.width);
    }
    ASSERT_TRUE(terminal.draw([&](Frame& f) {
      for (int n = 0; n < 12; ++n) {
        // The ranges are built from the current area, so after a resize every string starts inside
        // the smaller frame.
        std::uniform_int_distribution<int> x(0, f.area().width - 1);
        std::uniform_int_distribution<int> y(0, f.area().height - 1);
        // colour draws 0 to 16, the whole of kAllColors. Each coin toss of 0 has a one-in-four
        // chance of adding a background or bold.
        Style s = Style().fg(kAllColors[colour(rng)]);
        if (coin(rng) == 0) s = s.bg(kAllColors[colour(rng)]);
        if (coin(rng) == 0) s = s.bold();
        f.buffer().set_string(static_cast<std::uint16_t>(x(rng)),
                              static_cast<std::uint16_t>(y(rng)), words[word(rng)], s);
      }
    }));
    emu.feed(backend.take_output());
    SCOPED_TRACE("round " + std::to_string(round));
    expect_screen_shows(emu, terminal.last_frame());
    // The ASSERTs in expect_screen_shows return only from the helper, so the test stops here
    // instead of piling up failures over the remaining rounds.
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A backend whose writes fail, to see what the terminal does next.
class FailingBackend final : public Backend {
 public:
  bool fail = true;
  std::string written;
  // A fixed size, so the only failure the terminal meets is the write.
  Result<Size> size() override { return Size{10, 2}; }
  Result<void> write(std::string_view bytes) override {
    // EIO gives the message text that the test below expects after the "write to terminal"
    // context.
    if (fail) return std::unexpected(Error{"write to terminal", EIO});
    written.append(bytes);
    return {};
  }
};

// After a failed write the terminal cannot know what reached the screen. The next successful draw
// must start with the reset and clear and repaint everything.
TEST(TerminalErrors, AFailedWriteIsReportedAndTheNextFrameRepaintsEverything) {
  FailingBackend backend;
  Terminal terminal(backend);
  auto frame = [](Frame& f) { f.buffer().set_string(0, 0, "abc", Style{}); };
  auto r = terminal.draw(frame);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write to terminal: Input/output error");

  backend.fail = false;
  ASSERT_TRUE(terminal.draw(frame));
  EXPECT_EQ(backend.written, "\x1b[0m\x1b[2J\x1b[1;1Habc");
}

class Pty : public ::testing::Test {
 protected:
  // The 24×80 winsize is set at creation, so the backend's size query on the slave has a known
  // answer.
  void SetUp() override {
    winsize ws{};
    ws.ws_row = 24;
    ws.ws_col = 80;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    // Raw, so that the bytes arrive at the master as they were written.
    termios t{};
    ::tcgetattr(slave, &t);
    ::cfmakeraw(&t);
    ::tcsetattr(slave, TCSANOW, &t);
  }
  void TearDown() override {
    ::close(master);
    ::close(slave);
  }
  // Reads until nothing arrives for 100 ms or read reports end or error. Everything written before
  // the call is collected, without blocking forever.
  std::string read_master() {
    std::string out;
    char buf[4096];
    pollfd p{master, POLLIN, 0};
    while (::poll(&p, 1, 100) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
  int master = -1;
  int slave = -1;
};

// Size is compared as width then height: the pty's 80 columns and 24 rows.
TEST_F(Pty, FdBackendTakesTheTerminalSizeAndDrawsOnIt) {
  FdBackend backend(slave);
  auto size = backend.size();
  ASSERT_TRUE(size);
  EXPECT_EQ(*size, (Size{80, 24}));

  Terminal terminal(backend);
  ASSERT_TRUE(terminal.draw([](Frame& f) { draw_account_box(f, "1234.00", Color::Green); }));
  Emulator emu(24, 80);
  emu.feed(read_master());
  expect_screen_shows(emu, terminal.last_frame());
}

// A pipe is not a terminal, so the window-size ioctl fails with ENOTTY. The draw fails too, since
// the terminal needs a size before it can draw.
TEST(FdBackendErrors, ASizeQueryOnSomethingElseThanATerminalFails) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  FdBackend backend(fds[1]);
  auto size = backend.size();
  ASSERT_FALSE(size);
  EXPECT_EQ(size.error().message(),
            "terminal size (ioctl TIOCGWINSZ): Inappropriate ioctl for device");
  Terminal terminal(backend);
  EXPECT_FALSE(terminal.draw([](Frame&) {}));
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace quillterm::term
