#pragma once
// Colours and styles of terminal cells.
//
//   using term::Color;
//   term::Style selected = term::Style().fg(Color::White).bg(Color::Blue).bold();
//   term::Style label = term::Style().fg(Color::Gray);
//   term::Style both = label.patch(selected);  // selected's fields win where set
//
// A Style only says what it changes: an unset colour leaves the cell's colour as
// it is, so styles layer (block, then row, then cell). Color::Reset is the
// terminal's own default colour, which is what an untouched cell shows.
// Colours map to the sixteen-colour ANSI palette (Gray is ANSI 37, DarkGray 90,
// White 97), so the trader's terminal theme decides the exact shades.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillterm::term {

enum class Color : std::uint8_t {
  Reset,  // the terminal's default foreground or background
  Black,
  Red,
  Green,
  Yellow,
  Blue,
  Magenta,
  Cyan,
  Gray,
  DarkGray,
  LightRed,
  LightGreen,
  LightYellow,
  LightBlue,
  LightMagenta,
  LightCyan,
  White,
};

// "Red", "DarkGray", ...: the enumerator's name, for test output and diagnostics.
std::string_view color_name(Color c);

// Text attributes as a bit set. Bold is the only attribute the screen uses.
enum class Modifier : std::uint8_t {
  None = 0,
  Bold = 1 << 0,
};

constexpr Modifier operator|(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) | static_cast<std::uint8_t>(b));
}
constexpr Modifier operator&(Modifier a, Modifier b) {
  return static_cast<Modifier>(static_cast<std::uint8_t>(a) & static_cast<std::uint8_t>(b));
}
constexpr Modifier operator~(Modifier a) {
  return static_cast<Modifier>(~static_cast<std::uint8_t>(a));
}
constexpr bool contains(Modifier set, Modifier m) {
  return (set & m) == m;
}

struct Style {
  std::optional<Color> foreground;
  std::optional<Color> background;
  Modifier add_modifier = Modifier::None;  // switched on by this style
  Modifier sub_modifier = Modifier::None;  // switched off by this style

  constexpr Style fg(Color c) const {
    Style s = *this;
    s.foreground = c;
    return s;
  }
  constexpr Style bg(Color c) const {
    Style s = *this;
    s.background = c;
    return s;
  }
  constexpr Style add(Modifier m) const {
    Style s = *this;
    s.add_modifier = s.add_modifier | m;
    s.sub_modifier = s.sub_modifier & ~m;
    return s;
  }
  constexpr Style remove(Modifier m) const {
    Style s = *this;
    s.sub_modifier = s.sub_modifier | m;
    s.add_modifier = s.add_modifier & ~m;
    return s;
  }
  constexpr Style bold() const { return add(Modifier::Bold); }
  constexpr Style not_bold() const { return remove(Modifier::Bold); }

  // This style with `other` laid over it: other's colours where it sets them,
  // and its modifiers added or removed.
  constexpr Style patch(const Style& other) const {
    Style s = *this;
    if (other.foreground) s.foreground = other.foreground;
    if (other.background) s.background = other.background;
    s.add_modifier = (s.add_modifier & ~other.sub_modifier) | other.add_modifier;
    s.sub_modifier = (s.sub_modifier & ~other.add_modifier) | other.sub_modifier;
    return s;
  }

  constexpr bool operator==(const Style&) const = default;
};

}  // namespace quillterm::term
