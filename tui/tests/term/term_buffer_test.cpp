#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "term/buffer.hpp"
#include "tui/tests/term/term_test_support.hpp"

namespace quillterm::term {
namespace {

TEST(DisplayWidth, CountsTheCellsEachTextTakes) {
  struct Case {
    const char* text;
    std::size_t width;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      // Characters the screen draws: all one cell wide.
      {"●", 1},
      {"▌", 1},
      {"—", 1},
      {"↑↓", 2},
      {"×", 1},
      {"½", 1},
      {"│┌┐└┘─", 6},
      {"…", 1},
      {"·", 1},
      {"→", 1},
      // Wide: ideographs, full-width forms, emoji.
      {"株", 2},
      {"ＡＢ", 4},
      {"😀", 2},
      // Combining marks add no cell; control characters are never drawn.
      {"e\xcc\x81", 1},
      {"a\tb\x1b", 2},
      {"\x7f\xc2\x9b", 0},
      // Malformed UTF-8 is drawn as U+FFFD, one cell per bad byte.
      {"\xff\xfe", 2},
      {"\xe6\xa0", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_width(c.text), c.width) << '"' << c.text << '"';
  }
}

TEST(BufferSetString, ClipsAtTheEdgesAndReportsWhereItStopped) {
  Buffer buf(Rect{0, 0, 5, 2});
  EXPECT_EQ(buf.set_string(1, 0, "abcdef", Style{}), 5);
  EXPECT_EQ(buf.set_stringn(0, 1, "xyz", 2, Style{}), 2);
  EXPECT_EQ(buf.set_string(3, 5, "below", Style{}), 3);  // outside: nothing written
  EXPECT_EQ(buf, Buffer::with_lines({" abcd", "xy   "}));
}

TEST(BufferSetString, StartingLeftOfAnOffsetBufferDropsTheHiddenPart) {
  Buffer buf(Rect{2, 0, 4, 1});
  buf.set_string(0, 0, "abcdef", Style{});
  EXPECT_EQ(buf.lines(), std::vector<std::string>{"cdef"});
}

TEST(BufferSetString, PatchesStyleOntoTheCells) {
  Buffer buf(Rect{0, 0, 3, 1});
  buf.set_style(buf.area(), Style().fg(Color::Cyan).bg(Color::Blue));
  buf.set_string(0, 0, "ab", Style().fg(Color::Red).bold());
  EXPECT_EQ(buf.cell(0, 0).fg, Color::Red);
  EXPECT_EQ(buf.cell(0, 0).bg, Color::Blue);  // unset in the text's style: kept
  EXPECT_TRUE(buf.cell(1, 0).bold());
  EXPECT_EQ(buf.cell(2, 0).fg, Color::Cyan);
  EXPECT_FALSE(buf.cell(2, 0).bold());
  buf.set_string(0, 0, "a", Style().not_bold());
  EXPECT_FALSE(buf.cell(0, 0).bold());
}

TEST(BufferSetString, DropsControlCharactersSoTextCannotDriveTheTerminal) {
  Buffer buf(Rect{0, 0, 8, 1});
  buf.set_string(0, 0,
                 "a\x1b[2Jb\r\n\xc2\x9b"
                 "c",
                 Style{});
  EXPECT_EQ(buf.lines(), std::vector<std::string>{"a[2Jbc  "});
}

TEST(BufferSetString, KeepsCombiningMarksWithTheirBase) {
  Buffer buf(Rect{0, 0, 3, 1});
  buf.set_string(0, 0, "e\xcc\x81x", Style{});
  EXPECT_EQ(buf.cell(0, 0).symbol, "e\xcc\x81");
  EXPECT_EQ(buf.cell(1, 0).symbol, "x");
}

TEST(BufferWideCharacters, TakeTwoCellsAndAreNeverLeftHalfDrawn) {
  // A wide character fills its cell and marks the next as its continuation.
  Buffer buf(Rect{0, 0, 5, 1});
  EXPECT_EQ(buf.set_string(0, 0, "株a", Style{}), 3);
  EXPECT_EQ(buf.cell(0, 0).symbol, "株");
  EXPECT_TRUE(buf.cell(1, 0).is_continuation());
  EXPECT_EQ(buf.lines(), std::vector<std::string>{"株a  "});

  // Overwriting its second half blanks the first.
  buf.set_string(1, 0, "b", Style{});
  EXPECT_EQ(buf.lines(), std::vector<std::string>{" ba  "});

  // Overwriting its first half with a narrow character blanks the second.
  buf.set_string(0, 0, "株", Style{});
  buf.set_string(0, 0, "c", Style{});
  EXPECT_EQ(buf.lines(), std::vector<std::string>{"c a  "});

  // A wide character over the second half of another blanks that one's first half.
  buf.set_string(2, 0, "株", Style{});
  buf.set_string(3, 0, "字", Style{});
  EXPECT_EQ(buf.lines(), std::vector<std::string>{"c  字"});

  // One that does not fit at the right edge is left out.
  Buffer edge(Rect{0, 0, 3, 1});
  EXPECT_EQ(edge.set_string(0, 0, "ab株", Style{}), 2);
  EXPECT_EQ(edge.lines(), std::vector<std::string>{"ab "});
}

TEST(BufferResetCell, BlanksTheWholeWideCharacter) {
  Buffer buf(Rect{0, 0, 4, 1});
  buf.set_string(1, 0, "株", Style().fg(Color::Red));
  buf.reset_cell(2, 0);
  EXPECT_EQ(buf.lines(), std::vector<std::string>{"    "});
  EXPECT_EQ(buf.cell(2, 0), Cell{});
}

TEST(BufferCell, OutsideTheAreaThrowsNamingThePosition) {
  Buffer buf(Rect{2, 3, 4, 5});
  EXPECT_EQ(buf.cell(2, 3).symbol, " ");
  try {
    (void)buf.cell(6, 3);
    FAIL() << "no exception";
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "cell (6, 3) is outside the buffer area 4x5+2+3");
  }
  EXPECT_THROW((void)buf.cell_mut(2, 8), std::out_of_range);
}

TEST(BufferDiff, ListsOnlyChangedCellsAndCoversWideCharactersCorrectly) {
  auto updates = [](const Buffer& next, const Buffer& prev) {
    std::vector<CellUpdate> out;
    next.diff(prev, out);
    std::vector<std::string> seen;
    for (const auto& u : out) seen.push_back(fmt::format("{},{}:{}", u.x, u.y, u.cell->symbol));
    return seen;
  };
  using V = std::vector<std::string>;
  Buffer a = Buffer::with_lines({"abcd", "efgh"});
  EXPECT_EQ(updates(a, a), V{});

  Buffer b = a;
  b.set_string(1, 1, "X", Style{});
  b.set_style(Rect{3, 0, 1, 1}, Style().bold());  // a style change alone counts
  EXPECT_EQ(updates(b, a), (V{"3,0:d", "1,1:X"}));

  // Narrow to wide: only the wide character is written; it covers the next cell.
  Buffer wide = a;
  wide.set_string(0, 0, "株", Style{});
  EXPECT_EQ(updates(wide, a), (V{"0,0:株"}));

  // Wide to narrow: both cells it covered are written again.
  EXPECT_EQ(updates(a, wide), (V{"0,0:a", "1,0:b"}));
}

TEST(BufferDebugString, ShowsLinesAndStyleRuns) {
  Buffer buf = Buffer::with_lines({"ab", "cd"});
  buf.set_style(Rect{1, 0, 1, 1}, Style().fg(Color::Red).bold());
  EXPECT_EQ(buf.debug_string(),
            "Buffer {\n"
            "    area: Rect { x: 0, y: 0, width: 2, height: 2 },\n"
            "    content: [\n"
            "        \"ab\",\n"
            "        \"cd\",\n"
            "    ],\n"
            "    styles: [\n"
            "        x: 0, y: 0, fg: Reset, bg: Reset, modifier: NONE,\n"
            "        x: 1, y: 0, fg: Red, bg: Reset, modifier: BOLD,\n"
            "        x: 0, y: 1, fg: Reset, bg: Reset, modifier: NONE,\n"
            "    ]\n"
            "}");
}

}  // namespace
}  // namespace quillterm::term
