#pragma once
// Shared by the terminal-layer tests: readable failure output for buffers and keys.

#include <ostream>

#include "term/buffer.hpp"
#include "term/keys.hpp"

namespace quillterm::term {

// GoogleTest prints a Buffer as its picture and style runs.
inline void PrintTo(const Buffer& buf, std::ostream* os) {
  *os << "\n" << buf.debug_string();
}
inline void PrintTo(const KeyEvent& ev, std::ostream* os) {
  *os << to_string(ev);
}
inline void PrintTo(const Rect& r, std::ostream* os) {
  *os << "Rect{" << r.x << ", " << r.y << ", " << r.width << ", " << r.height << "}";
}

}  // namespace quillterm::term
