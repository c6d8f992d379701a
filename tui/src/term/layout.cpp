/*
 * Computes Layout::split, turning the constraint list into one rectangle per constraint along the
 * chosen axis. It works in three passes: requested sizes with percentage rounding repaired,
 * leftover space handed to Min segments, then packing from the start with each length clamped at
 * the area's end. The gaps are taken out before percentages are measured.
 */
#include "term/layout.hpp"

#include <algorithm>
#include <numeric>

namespace quillterm::term {

std::vector<Rect> Layout::split(Rect area) const {
  const std::size_t n = constraints_.size();
  std::vector<Rect> out;
  out.reserve(n);
  if (n == 0) return out;

  const bool vertical = direction_ == Direction::Vertical;
  const unsigned total = vertical ? area.height : area.width;
  // The gaps are capped at the total so that space cannot underflow; for example, total 3 with
  // spacing 2 and three segments gives gaps 3, not 4.
  const unsigned gaps =
      std::min<unsigned>(total, unsigned{spacing_} * static_cast<unsigned>(n - 1));
  const unsigned space = total - gaps;

  // 1. What each segment asks for, percentages rounded down.
  std::vector<unsigned> size(n, 0);
  std::vector<unsigned> remainder(n, 0);  // in hundredths of a cell
  unsigned long percent_exact = 0;        // in hundredths of a cell
  unsigned long percent_floor = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const Constraint& c = constraints_[i];
    if (c.kind == Constraint::Kind::Percentage) {
      // Worked in hundredths of a cell: with space 7, 50 % gives scaled 350, size 3 and remainder
      // 50.
      unsigned long scaled = static_cast<unsigned long>(space) * std::min<unsigned>(c.value, 100);
      size[i] = static_cast<unsigned>(scaled / 100);
      remainder[i] = static_cast<unsigned>(scaled % 100);
      percent_exact += scaled;
      percent_floor += size[i];
    } else {
      size[i] = c.value;
    }
  }

  // The cells lost to rounding go to the largest fractions (the first on a tie).
  unsigned long target = (percent_exact + 50) / 100;
  // Target is the exact percentage sum rounded to nearest; for example, 50 % + 50 % of 7 gives
  // exact 700 and target 7, but floors 3 + 3 = 6, so the first segment (stable sort on a tie) gets
  // the one lost cell.
  if (target > percent_floor) {
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return remainder[a] > remainder[b]; });
    unsigned long give = target - percent_floor;
    for (std::size_t i : order) {
      if (give == 0) break;
      // Only percentage segments with a nonzero fraction take a returned cell.
      if (constraints_[i].kind != Constraint::Kind::Percentage || remainder[i] == 0) continue;
      ++size[i];
      --give;
    }
  }

  // 2. Space left over grows the Min segments.
  unsigned long asked = std::accumulate(size.begin(), size.end(), 0ul);
  std::size_t mins = static_cast<std::size_t>(
      std::count_if(constraints_.begin(), constraints_.end(),
                    [](const Constraint& c) { return c.kind == Constraint::Kind::Min; }));
  // For example, spare 5 over two Min segments gives 3 to the first and 2 to the second.
  if (asked < space && mins > 0) {
    unsigned long spare = space - asked;
    unsigned long each = spare / mins;
    unsigned long odd = spare % mins;
    for (std::size_t i = 0; i < n; ++i) {
      if (constraints_[i].kind != Constraint::Kind::Min) continue;
      size[i] += static_cast<unsigned>(each + (odd > 0 ? 1 : 0));
      if (odd > 0) --odd;
    }
  }

  // 3. Pack from the start, cutting at the end of the area.
  unsigned offset = 0;
  for (std::size_t i = 0; i < n; ++i) {
    // Offset never passes total, so this cannot underflow; segments after the area is used up get
    // length 0.
    unsigned len = std::min(size[i], total - offset);
    auto start = static_cast<std::uint16_t>((vertical ? area.y : area.x) + offset);
    if (vertical) {
      out.emplace_back(area.x, start, area.width, static_cast<std::uint16_t>(len));
    } else {
      out.emplace_back(start, area.y, static_cast<std::uint16_t>(len), area.height);
    }
    offset += len;
    // Spacing goes only between segments and is clamped at total.
    if (i + 1 < n) offset = std::min(total, offset + spacing_);
  }
  return out;
}

}  // namespace quillterm::term
