#pragma once
// Layout: splits a rectangle into rows or columns by constraints. A pure
// function of the area and the constraints.
//
//   using term::Constraint;
//   auto rows = term::Layout::vertical({Constraint::Length(1), Constraint::Min(6),
//                                       Constraint::Length(1)})
//                   .split(frame.area());          // rows[0], rows[1], rows[2]
//   auto halves = term::Layout::vertical({Constraint::Percentage(40),
//                                         Constraint::Percentage(60)}).split(rows[1]);
//   auto cols = term::Layout::horizontal({Constraint::Percentage(50),
//                                         Constraint::Percentage(50)})
//                   .spacing(1).split(area);       // one blank column between them
//
// How sizes are found:
//   1. Length(n) asks for n cells, Min(n) for n, Percentage(p) for p % of the
//      space left after the gaps (p above 100 counts as 100), rounded down; the
//      cells lost to rounding go back to the percentages with the largest
//      fractions, as far as their exact sum allows, so 40 % + 60 % always fill
//      the whole space.
//   2. Space still left over goes to the Min segments, shared evenly (the first
//      ones get one more when it does not divide); without any Min it stays
//      empty after the last segment.
//   3. Segments are packed from the start. When the space is too small for
//      what they ask, the first ones get their full size and the last ones are
//      cut short or left empty; no segment ever reaches outside the area.
// The result always has one rectangle per constraint.

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "term/rect.hpp"

namespace quillterm::term {

struct Constraint {
  enum class Kind : std::uint8_t { Length, Min, Percentage };
  Kind kind = Kind::Length;
  std::uint16_t value = 0;

  static constexpr Constraint Length(std::uint16_t n) { return {Kind::Length, n}; }
  static constexpr Constraint Min(std::uint16_t n) { return {Kind::Min, n}; }
  static constexpr Constraint Percentage(std::uint16_t p) { return {Kind::Percentage, p}; }

  constexpr bool operator==(const Constraint&) const = default;
};

enum class Direction : std::uint8_t { Vertical, Horizontal };

class Layout {
 public:
  Layout(Direction direction, std::vector<Constraint> constraints)
      : direction_(direction), constraints_(std::move(constraints)) {}
  static Layout vertical(std::vector<Constraint> constraints) {
    return Layout(Direction::Vertical, std::move(constraints));
  }
  static Layout horizontal(std::vector<Constraint> constraints) {
    return Layout(Direction::Horizontal, std::move(constraints));
  }

  // Blank cells between neighbouring segments (taken before the percentages).
  Layout spacing(std::uint16_t cells) const {
    Layout l = *this;
    l.spacing_ = cells;
    return l;
  }

  std::vector<Rect> split(Rect area) const;

 private:
  Direction direction_;
  std::vector<Constraint> constraints_;
  std::uint16_t spacing_ = 0;
};

}  // namespace quillterm::term
