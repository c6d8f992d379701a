#pragma once
// Internal: splitting text into the units that fill one terminal cell each.

#include <cstddef>
#include <string_view>

namespace quillterm::term::detail {

// A printable code point with the zero-width marks that follow it.
struct Grapheme {
  std::string_view text;  // into the source text, or a static U+FFFD
  int width = 1;          // 1 or 2 columns
};

// A cell symbol holds at most this many bytes; further combining marks are dropped.
inline constexpr std::size_t kMaxSymbolBytes = 32;

// The next grapheme of `s` from `pos`, skipping control characters and marks
// that have no base; false at the end. Malformed UTF-8 gives U+FFFD.
bool next_grapheme(std::string_view s, std::size_t& pos, Grapheme& g);

}  // namespace quillterm::term::detail
