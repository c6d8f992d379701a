#pragma once
// Rect: a rectangle of terminal cells, the unit of all screen geometry.
//
//   term::Rect area{0, 0, 80, 24};
//   term::Rect inside = area.inner(1);          // 1..78 x 1..22
//   term::Rect box = area.intersection(other);  // never larger than either
//
// Every operation saturates: nothing underflows, and a rectangle whose right or
// bottom edge would pass 65535 is shrunk to fit. Zero-sized rectangles are normal
// values; widgets draw nothing into them.

#include <algorithm>
#include <cstdint>

namespace quillterm::term {

struct Rect {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;

  constexpr Rect() = default;
  constexpr Rect(std::uint16_t x_, std::uint16_t y_, std::uint16_t w, std::uint16_t h)
      : x(x_),
        y(y_),
        width(static_cast<std::uint16_t>(std::min<unsigned>(w, 0xffffu - x_))),
        height(static_cast<std::uint16_t>(std::min<unsigned>(h, 0xffffu - y_))) {}

  constexpr std::uint16_t left() const { return x; }
  constexpr std::uint16_t top() const { return y; }
  // One past the last column / row.
  constexpr std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  constexpr std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  constexpr std::uint32_t area() const { return std::uint32_t{width} * height; }
  constexpr bool is_empty() const { return width == 0 || height == 0; }

  constexpr bool contains(std::uint16_t px, std::uint16_t py) const {
    return px >= x && px < right() && py >= y && py < bottom();
  }

  // The rectangle shrunk by `margin` cells on every side (empty when too small).
  constexpr Rect inner(std::uint16_t margin) const {
    unsigned twice = 2u * margin;
    if (width < twice || height < twice) {
      return Rect{x, y, 0, 0};
    }
    return Rect{static_cast<std::uint16_t>(x + margin), static_cast<std::uint16_t>(y + margin),
                static_cast<std::uint16_t>(width - twice),
                static_cast<std::uint16_t>(height - twice)};
  }

  // The overlap of two rectangles; an empty rectangle at a clamped origin when
  // they do not overlap.
  constexpr Rect intersection(const Rect& o) const {
    std::uint16_t x1 = std::max(x, o.x);
    std::uint16_t y1 = std::max(y, o.y);
    std::uint16_t x2 = std::min(right(), o.right());
    std::uint16_t y2 = std::min(bottom(), o.bottom());
    return Rect{x1, y1, static_cast<std::uint16_t>(x2 > x1 ? x2 - x1 : 0),
                static_cast<std::uint16_t>(y2 > y1 ? y2 - y1 : 0)};
  }

  // Row `i` of this rectangle as a rectangle of height 1 (empty past the bottom).
  constexpr Rect row(std::uint16_t i) const {
    if (i >= height) return Rect{x, bottom(), width, 0};
    return Rect{x, static_cast<std::uint16_t>(y + i), width, 1};
  }

  constexpr bool operator==(const Rect&) const = default;
};

}  // namespace quillterm::term
