/*
 * Checks the widget layer by rendering blocks, paragraphs, lines, tables and the clear widget into
 * Buffers and comparing the result with expected buffers. Expected buffers start unstyled from
 * with_lines and get their colours through set_style; style_border paints the four edges of a
 * bordered block. render_in_frame and expect_nothing_outside together check that a widget drawn
 * into a small area of a dotted 10 by 6 buffer leaves every other cell alone. The table tests also
 * check how rendering changes the TableState it is given.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/block.hpp"
#include "term/buffer.hpp"
#include "term/clear.hpp"
#include "term/frame.hpp"
#include "term/paragraph.hpp"
#include "term/table.hpp"
#include "tui/tests/term/term_test_support.hpp"

namespace quillterm::term {
namespace {

const Style kCyan = Style().fg(Color::Cyan);
const Style kGray = Style().fg(Color::Gray);
const Style kStrong = Style().fg(Color::White).bold();
const Style kHeader = Style().fg(Color::Yellow).bold();
const Style kSelected = Style().fg(Color::White).bg(Color::Blue).bold();

// Styles every border cell of `area` in an expected buffer.
void style_border(Buffer& buf, Rect area, Style s) {
  buf.set_style(Rect{area.x, area.y, area.width, 1}, s);
  // bottom() - 1 and right() - 1 are the last row and column inside the area; the arithmetic
  // promotes to int, hence the casts back to the coordinate type.
  buf.set_style(Rect{area.x, static_cast<std::uint16_t>(area.bottom() - 1), area.width, 1}, s);
  buf.set_style(Rect{area.x, area.y, 1, area.height}, s);
  buf.set_style(Rect{static_cast<std::uint16_t>(area.right() - 1), area.y, 1, area.height}, s);
}

// Renders into the middle of a larger buffer filled with dots and returns it,
// so that a test can see whether anything was drawn outside the area.
template <class Render>
Buffer render_in_frame(Rect area, Render&& render) {
  // Every rectangle in kSmallAreas starts at (2, 2) and is at most 3 by 3, so each fits well
  // inside this 10 by 6 buffer with dots on all sides.
  Buffer buf(Rect{0, 0, 10, 6});
  for (std::uint16_t y = 0; y < 6; ++y) buf.set_string(0, y, "..........", Style{});
  render(area, buf);
  return buf;
}

void expect_nothing_outside(const Buffer& buf, Rect area) {
  for (std::uint16_t y = 0; y < buf.area().height; ++y) {
    for (std::uint16_t x = 0; x < buf.area().width; ++x) {
      // Inside the area a widget may draw anything; every cell outside it must still hold the dot
      // that render_in_frame put there.
      if (area.contains(x, y)) continue;
      EXPECT_EQ(buf.cell(x, y).symbol, ".") << "drawn outside at " << x << "," << y;
    }
  }
}

// Areas every widget must take quietly: empty, one cell, one row, one column.
const Rect kSmallAreas[] = {{2, 2, 0, 0}, {2, 2, 0, 3}, {2, 2, 1, 1}, {2, 2, 2, 1},
                            {2, 2, 1, 2}, {2, 2, 2, 2}, {2, 2, 3, 3}};

TEST(BlockRender, DrawsBordersWithTheTitleInTheBorderStyle) {
  Buffer buf(Rect{0, 0, 12, 3});
  auto block = Block::bordered().border_style(kCyan).title(" Orders ");
  block.render(buf.area(), buf);

  Buffer expected = Buffer::with_lines({
      // clang-format off
      "┌ Orders ──┐",
      "│          │",
      "└──────────┘",
      // clang-format on
  });
  style_border(expected, expected.area(), kCyan);
  EXPECT_EQ(buf, expected);
  // The border takes one cell on each side, so 12 by 3 leaves an inner area of 10 by 1 starting at
  // (1, 1).
  EXPECT_EQ(block.inner(buf.area()), (Rect{1, 1, 10, 1}));
}

TEST(BlockRender, CutsTheTitleBeforeTheCornerAndTakesTitleStyleOverBorderStyle) {
  Buffer buf(Rect{0, 0, 6, 2});
  Block::bordered()
      .border_style(kGray)
      .title(Line(" Orders ", Style().fg(Color::Red)))
      .render(buf.area(), buf);
  // The corners take columns 0 and 5, which leaves four cells for " Orders ", so it is cut to "
  // Ord".
  EXPECT_EQ(buf.lines(), (std::vector<std::string>{"┌ Ord┐", "└────┘"}));
  // Cell 2 holds the title's 'O' and is red from the title's own style; the corner at cell 5 keeps
  // the gray border style.
  EXPECT_EQ(buf.cell(2, 0).fg, Color::Red);
  EXPECT_EQ(buf.cell(5, 0).fg, Color::Gray);
}

TEST(BlockRender, WithoutBordersATitleTakesTheTopRow) {
  Buffer buf(Rect{0, 0, 6, 3});
  auto block = Block().title("Title");
  block.render(buf.area(), buf);
  EXPECT_EQ(buf.lines(), (std::vector<std::string>{"Title ", "      ", "      "}));
  // With no border the title row is the only thing taken, so the inner area starts one row down at
  // full width.
  EXPECT_EQ(block.inner(buf.area()), (Rect{0, 1, 6, 2}));
  EXPECT_EQ(Block().inner(buf.area()), buf.area());
}

TEST(WidgetsInSmallAreas, DrawNothingOutsideAndDoNotCrash) {
  for (Rect area : kSmallAreas) {
    SCOPED_TRACE(::testing::PrintToString(area));
    expect_nothing_outside(
        render_in_frame(
            area, [](Rect a, Buffer& b) { Block::bordered().title(" Long title ").render(a, b); }),
        area);
    expect_nothing_outside(
        render_in_frame(area,
                        [](Rect a, Buffer& b) {
                          Paragraph({Line("a long line"), Line("another"), Line("third")})
                              .block(Block::bordered())
                              .alignment(Alignment::Right)
                              .render(a, b);
                        }),
        area);
    expect_nothing_outside(
        render_in_frame(area,
                        [](Rect a, Buffer& b) {
                          // A selection and offset past the two rows, so clamping also runs in
                          // areas too small to show anything.
                          TableState state{3, 9};
                          Table({Row({"a", "b"}), Row({"c", "d"})},
                                {Constraint::Percentage(50), Constraint::Percentage(50)})
                              .header(Row({"h1", "h2"}))
                              .block(Block::bordered())
                              .render(a, b, state);
                        }),
        area);
    expect_nothing_outside(render_in_frame(area, [](Rect a, Buffer& b) { Clear{}.render(a, b); }),
                           area);
  }
}

TEST(ParagraphRender, DrawsStyledSpansInsideItsBlock) {
  Buffer buf(Rect{0, 0, 16, 4});
  Paragraph({Line({Span("  Equity ", kGray), Span("--", kStrong)}), Line("  Day RPL ", kGray)})
      .block(Block::bordered().border_style(kGray))
      .render(buf.area(), buf);

  Buffer expected = Buffer::with_lines({
      // clang-format off
      "┌──────────────┐",
      "│  Equity --   │",
      "│  Day RPL     │",
      "└──────────────┘",
      // clang-format on
  });
  style_border(expected, expected.area(), kGray);
  // "  Equity " is 9 cells, from column 1 to 9; the strong "--" then takes columns 10 and 11. The
  // cells after them keep the default style.
  expected.set_style(Rect{1, 1, 9, 1}, kGray);
  expected.set_style(Rect{10, 1, 2, 1}, kStrong);
  // The second line is one gray span of 10 cells; its style does not reach the rest of the row.
  expected.set_style(Rect{1, 2, 10, 1}, kGray);
  EXPECT_EQ(buf, expected);
}

TEST(ParagraphRender, AlignsAndCutsLines) {
  struct Case {
    const char* name;
    Line line;
    Alignment paragraph_alignment;
    std::string expected;
  };
  // Each case draws into 5 cells. For "ab" centred, the 3 spare cells split 1 before and 2 after;
  // for "abcdefgh" centred, the 3 extra cells are cut 1 from the start and 2 from the end, giving
  // "bcdef".
  const Case cases[] = {
      {"left", Line("ab"), Alignment::Left, "ab   "},
      {"right", Line("ab"), Alignment::Right, "   ab"},
      {"center", Line("ab"), Alignment::Center, " ab  "},
      {"the line's alignment wins", Line("ab").left_aligned(), Alignment::Right, "ab   "},
      {"too wide, left: the start shows", Line("abcdefgh"), Alignment::Left, "abcde"},
      {"too wide, right: the end shows", Line("abcdefgh"), Alignment::Right, "defgh"},
      {"too wide, center: both ends cut", Line("abcdefgh"), Alignment::Center, "bcdef"},
      {"cut through a wide character", Line("株株株"), Alignment::Right, " 株株"},
      {"spans continue across styles", Line({Span("ab", kGray), Span("cd", kStrong)}),
       Alignment::Right, " abcd"},
  };
  for (const auto& c : cases) {
    Buffer buf(Rect{0, 0, 5, 1});
    Paragraph(c.line).alignment(c.paragraph_alignment).render(buf.area(), buf);
    EXPECT_EQ(buf.lines(), std::vector<std::string>{c.expected}) << c.name;
  }
}

TEST(ParagraphRender, LaysItsStyleOverTheWholeAreaAndDrawsOnlyTheRowsThatFit) {
  Buffer buf(Rect{0, 0, 4, 2});
  // Three lines meet only two rows, so "c" is never drawn. The paragraph's background covers all 4
  // by 2 cells, blanks included.
  Paragraph({Line("a"), Line("b"), Line("c")})
      .style(Style().bg(Color::DarkGray))
      .render(buf.area(), buf);
  Buffer expected = Buffer::with_lines({"a   ", "b   "});
  expected.set_style(expected.area(), Style().bg(Color::DarkGray));
  EXPECT_EQ(buf, expected);
}

// The footer draws a status text and then, on the same row, a right-aligned
// version text; the second must not wipe the first.
TEST(LineRender, RightAlignedLineDrawnOverAnotherKeepsItsText) {
  Buffer buf(Rect{0, 0, 20, 1});
  Frame frame(buf);
  const Style status = Style().fg(Color::White).bg(Color::DarkGray);
  frame.render_widget(Paragraph(Line({Span(" Refreshed ", status), Span("  q:quit", kGray)})),
                      buf.area());
  frame.render_widget(Line("v1 ", Style().fg(Color::DarkGray)).right_aligned(), buf.area());

  // The two status spans fill cells 0 to 18. The version text "v1 " aligned right takes cells 17
  // to 19, so only "it" of "quit" is overwritten.
  EXPECT_EQ(buf.lines(), std::vector<std::string>{" Refreshed   q:quv1 "});
  EXPECT_EQ(buf.cell(0, 0).bg, Color::DarkGray);
  // Cell 13 is the 'q' of "  q:quit" and keeps that span's gray.
  EXPECT_EQ(buf.cell(13, 0).fg, Color::Gray);
  EXPECT_EQ(buf.cell(17, 0).fg, Color::DarkGray);
}

TEST(TableRender, DrawsHeaderRowsPercentColumnsAndTheSelectedRow) {
  Buffer buf(Rect{0, 0, 24, 6});
  std::vector<Row> rows;
  rows.push_back(Row({Line("AAPL", Style().fg(Color::Cyan).bold()),
                      Line("10.0", Style().fg(Color::Green).bold()), Line("--")}));
  rows.push_back(Row({"MSFT", "-5.0", "12.00"}).styled(kGray));
  TableState state;
  state.select(1);
  Table(std::move(rows),
        {Constraint::Percentage(40), Constraint::Percentage(30), Constraint::Percentage(30)})
      .header(Row({"Symbol", "Qty", "Cost"}).styled(kHeader))
      .block(Block::bordered().border_style(kCyan).title(" Positions (2) "))
      .row_highlight_style(kSelected)
      .render(buf.area(), buf, state);

  // 22 inner columns less two gaps: 8, 6 and 6 cells.
  Buffer expected = Buffer::with_lines({
      // clang-format off
      "┌ Positions (2) ───────┐",
      "│Symbol   Qty    Cost  │",
      "│AAPL     10.0   --    │",
      "│MSFT     -5.0   12.00 │",
      "│                      │",
      "└──────────────────────┘",
      // clang-format on
  });
  style_border(expected, expected.area(), kCyan);
  // The header's row style covers all 22 inner cells, gaps and padding included, not only the
  // header text.
  expected.set_style(Rect{1, 1, 22, 1}, kHeader);
  expected.set_style(Rect{1, 2, 4, 1}, Style().fg(Color::Cyan).bold());
  // Only the four cells of "10.0", starting at column 10, take that line's green.
  expected.set_style(Rect{10, 2, 4, 1}, Style().fg(Color::Green).bold());
  expected.set_style(Rect{1, 3, 22, 1}, kSelected);  // over the row's gray, gaps included
  EXPECT_EQ(buf, expected);
  // Selection 1 already lies in the visible rows, so the offset stays 0.
  EXPECT_EQ(state, (TableState{1, 0}));
}

TEST(TableRender, CellsAreCutAtTheirColumn) {
  Buffer buf(Rect{0, 0, 9, 1});
  // Two columns of 4 cells plus one gap take cells 0 to 8. "ABCDEFGHIJ" is cut to its first 4
  // cells, and "xyz" starts at cell 5.
  Table({Row({"ABCDEFGHIJ", "xyz"})}, {Constraint::Length(4), Constraint::Length(4)})
      .render(buf.area(), buf);
  EXPECT_EQ(buf.lines(), std::vector<std::string>{"ABCD xyz "});
}

TEST(TableState, ScrollsToKeepTheSelectedRowVisibleAndClampsStaleSelections) {
  auto make_rows = [](int n) {
    std::vector<Row> rows;
    for (int i = 0; i < n; ++i) rows.push_back(Row({Line("r" + std::to_string(i))}));
    return rows;
  };
  // A header and three visible rows.
  auto draw = [&](int n, TableState& state) {
    // Row 0 holds the header, which leaves rows 1 to 3 for data. The three visible rows are joined
    // into one string, 3 cells each.
    Buffer buf(Rect{0, 0, 3, 4});
    Table(make_rows(n), {Constraint::Percentage(100)})
        .header(Row({"h"}))
        .render(buf.area(), buf, state);
    auto lines = buf.lines();
    return lines[1] + lines[2] + lines[3];
  };
  struct Step {
    const char* name;
    int rows;
    TableState before;
    TableState after;
    std::string shown;
  };
  // Selection 5 below rows 0 to 2 moves the offset to 5 - 3 + 1 = 3. When only 4 rows remain,
  // selection 9 is clamped to 3, and the offset to 3 - 2 = 1.
  const Step steps[] = {
      {"below the view: scrolled just enough", 10, {5, 0}, {5, 3}, "r3 r4 r5 "},
      {"above the view: scrolled up to it", 10, {1, 3}, {1, 1}, "r1 r2 r3 "},
      {"the last row", 10, {9, 1}, {9, 7}, "r7 r8 r9 "},
      {"rows gone: selection to the last row", 4, {9, 7}, {3, 1}, "r1 r2 r3 "},
      {"no rows: no selection", 0, {3, 1}, {std::nullopt, 0}, "         "},
      {"no selection: offset kept within the rows",
       10,
       {std::nullopt, 8},
       {std::nullopt, 7},
       "r7 r8 r9 "},
      {"fewer rows than the view: from the top",
       2,
       {std::nullopt, 5},
       {std::nullopt, 0},
       "r0 r1    "},
  };
  for (const auto& s : steps) {
    TableState state = s.before;
    EXPECT_EQ(draw(s.rows, state), s.shown) << s.name;
    EXPECT_EQ(state, s.after) << s.name;
  }
}

TEST(ClearRender, ResetsTheAreaAndNothingElse) {
  Buffer buf = Buffer::with_lines({"abcdef", "株cdef"});
  buf.set_style(buf.area(), Style().fg(Color::Red).bg(Color::Blue));
  // The cleared rectangle covers columns 1 to 3 on both rows. On the second row that is the right
  // half of 株 (columns 0 and 1), plus "cd".
  Clear{}.render(Rect{1, 0, 3, 2}, buf);

  Buffer expected = Buffer::with_lines({"a   ef", "    ef"});
  // Outside the cleared rectangle, cell 0 of the first row and columns 4 and 5 of both rows keep
  // their red on blue.
  expected.set_style(Rect{0, 0, 1, 1}, Style().fg(Color::Red).bg(Color::Blue));
  expected.set_style(Rect{4, 0, 2, 2}, Style().fg(Color::Red).bg(Color::Blue));
  // Clearing the second half of the wide character blanks its first half too,
  // which keeps its colours.
  expected.set_style(Rect{0, 1, 1, 1}, Style().fg(Color::Red).bg(Color::Blue));
  EXPECT_EQ(buf, expected);
}

}  // namespace
}  // namespace quillterm::term
