/*
 * Tests splitting a rectangle into segments from a list of Length, Min and Percentage constraints,
 * along one axis, with optional spacing between them. A helper draws a one-row horizontal split as
 * letters, so each case's expected string shows which cells each segment took. The case table also
 * checks that every constraint yields exactly one rect. Further tests trace a full-screen layout
 * with nested splits, check that the area's origin is kept, and sweep extreme sizes to confirm
 * that segments stay inside the area and in order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "term/layout.hpp"
#include "tui/tests/term/term_test_support.hpp"

namespace quillterm::term {
namespace {

using C = Constraint;

// Fills each segment of a horizontal split of a 1-row area `width` cells wide
// with a, b, c, ...; cells of no segment stay blank.
std::string letters(const Layout& layout, std::uint16_t width) {
  // The row starts blank so that cells no segment covers show as spaces. The checks below return a
  // message instead of the row, so a bad split fails the string comparison with a readable reason.
  std::string row(width, ' ');
  auto rects = layout.split(Rect{0, 0, width, 1});
  for (std::size_t i = 0; i < rects.size(); ++i) {
    for (std::uint16_t x = rects[i].x; x < rects[i].right(); ++x) {
      // Catches a segment whose cells reach past the end of the area.
      if (x >= width) return "segment outside the area";
      if (row[x] != ' ') return "segments overlap";
      // Segment i gets letter 'a' + i, so the third rect is drawn with 'c'.
      row[x] = static_cast<char>('a' + i);
    }
  }
  return row;
}

struct SplitCase {
  const char* name;
  std::vector<Constraint> constraints;
  std::uint16_t width;
  std::string expected;
  // Defaults to 0 so that most cases need not list it.
  std::uint16_t spacing = 0;
};

TEST(LayoutSplit, SizesEachConstraintKindAtZeroUnderflowExactAndOverflow) {
  const SplitCase cases[] = {
      {"length zero", {C::Length(0)}, 1, " "},
      {"length into nothing", {C::Length(1)}, 0, ""},
      {"length exact", {C::Length(1)}, 1, "a"},
      {"length larger than area", {C::Length(2)}, 1, "a"},
      {"length smaller: packed at the start", {C::Length(1)}, 2, "a "},
      {"two lengths cut at the end", {C::Length(2), C::Length(2)}, 3, "aab"},
      {"second length left empty", {C::Length(2), C::Length(2)}, 2, "aa"},
      {"min grows", {C::Min(0)}, 3, "aaa"},
      {"min larger than area", {C::Min(2)}, 1, "a"},
      {"min takes the rest between lengths", {C::Length(1), C::Min(1), C::Length(1)}, 5, "abbbc"},
      {"two mins share, first gets the odd cell", {C::Min(1), C::Min(1)}, 5, "aaabb"},
      {"min cut when lengths use the space", {C::Length(3), C::Min(2)}, 4, "aaab"},
      {"percentage zero", {C::Percentage(0)}, 3, "   "},
      {"percentage half of odd rounds half up", {C::Percentage(50)}, 3, "aa "},
      {"percentage whole", {C::Percentage(100)}, 3, "aaa"},
      {"percentage above 100 counts as 100", {C::Percentage(200)}, 3, "aaa"},
      {"40/60 fill exactly", {C::Percentage(40), C::Percentage(60)}, 17, "aaaaaaabbbbbbbbbb"},
      {"50/50 of odd: largest fraction, first on tie",
       {C::Percentage(50), C::Percentage(50)},
       5,
       "aaabb"},
      {"33/33/34", {C::Percentage(33), C::Percentage(33), C::Percentage(34)}, 10, "aaabbbcccc"},
      {"percentages below 100 leave the end empty",
       {C::Percentage(25), C::Percentage(25)},
       10,
       "aaabb     "},
      {"min takes what percentages leave", {C::Percentage(50), C::Min(0)}, 6, "aaabbb"},
      {"spacing between percentages", {C::Percentage(50), C::Percentage(50)}, 7, "aaa bbb", 1},
      {"spacing larger than the area", {C::Length(1), C::Length(1)}, 1, "a", 3},
      {"spacing with min", {C::Length(2), C::Min(0), C::Length(1)}, 8, "aa bbb c", 1},
  };
  for (const auto& c : cases) {
    Layout layout = Layout::horizontal(c.constraints).spacing(c.spacing);
    EXPECT_EQ(letters(layout, c.width), c.expected) << c.name;
    // An empty segment still counts; "second length left empty" must still yield two rects.
    EXPECT_EQ(layout.split(Rect{0, 0, c.width, 1}).size(), c.constraints.size()) << c.name;
  }
}

TEST(LayoutSplit, ScreenRowsGiveTheTablesTheRestAndCutTheFooterWhenTooShort) {
  auto screen =
      Layout::vertical({C::Length(1), C::Length(4), C::Length(1), C::Min(6), C::Length(1)});
  // Worked: of 24 rows the lengths take 1+4+1+1 = 7, so Min(6) gets the remaining 17 starting at
  // y=6, and the footer lands at y=23.
  auto rows = screen.split(Rect{0, 0, 80, 24});
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0], (Rect{0, 0, 80, 1}));
  EXPECT_EQ(rows[1], (Rect{0, 1, 80, 4}));
  EXPECT_EQ(rows[2], (Rect{0, 5, 80, 1}));
  EXPECT_EQ(rows[3], (Rect{0, 6, 80, 17}));
  EXPECT_EQ(rows[4], (Rect{0, 23, 80, 1}));

  // 40% and 60% of 17 are 6.8 and 10.2. The floors 6 and 10 leave one row over, which goes to the
  // larger fraction, giving 7 and 10.
  auto tables = Layout::vertical({C::Percentage(40), C::Percentage(60)}).split(rows[3]);
  EXPECT_EQ(tables[0], (Rect{0, 6, 80, 7}));
  EXPECT_EQ(tables[1], (Rect{0, 13, 80, 10}));

  // With 10 rows, the three rows above take 6, Min(6) shrinks to 4, and the footer is left at y=10
  // with height 0.
  rows = screen.split(Rect{0, 0, 80, 10});
  EXPECT_EQ(rows[3], (Rect{0, 6, 80, 4}));
  EXPECT_EQ(rows[4], (Rect{0, 10, 80, 0}));
}

TEST(LayoutSplit, KeepsTheAreaOrigin) {
  // Worked: the first column spans x 5..6, and Min(0) takes the remaining 4 cells from x=7.
  auto cols = Layout::horizontal({C::Length(2), C::Min(0)}).split(Rect{5, 7, 6, 3});
  EXPECT_EQ(cols[0], (Rect{5, 7, 2, 3}));
  EXPECT_EQ(cols[1], (Rect{7, 7, 4, 3}));
}

// Whatever the sizes asked and the area, every segment lies inside the area,
// in order, without overlap.
TEST(LayoutSplit, NeverReachesOutsideTheArea) {
  // Sets that ask far more than any area can hold, next to a set that asks for nothing at all.
  const std::vector<std::vector<Constraint>> sets = {
      {C::Length(5), C::Min(3), C::Percentage(70)},
      {C::Percentage(100), C::Percentage(100), C::Length(65535)},
      {C::Min(65535), C::Min(65535)},
      {C::Length(0), C::Percentage(0), C::Min(0)},
  };
  for (const auto& set : sets) {
    for (std::uint16_t spacing : {0, 1, 4}) {
      // The largest size is 65535 - 10 so that area.x (10) plus size still fits in uint16 and
      // right() cannot wrap.
      for (std::uint16_t size : {0, 1, 2, 7, 13, 100, 65535 - 10}) {
        Rect area{10, 10, size, 3};
        auto rects = Layout::horizontal(set).spacing(spacing).split(area);
        ASSERT_EQ(rects.size(), set.size());
        // Tracks the previous segment's right edge, so each rect must start at or after it; this
        // proves order and no overlap.
        std::uint16_t next = area.x;
        for (const Rect& r : rects) {
          EXPECT_GE(r.x, next) << "size " << size << " spacing " << spacing;
          EXPECT_LE(r.right(), area.right()) << "size " << size << " spacing " << spacing;
          EXPECT_EQ(r.y, area.y);
          EXPECT_EQ(r.height, area.height);
          next = r.right();
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillterm::term
