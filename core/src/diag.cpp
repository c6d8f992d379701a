/*
 * Checks UTF-8 strictly, writes diagnostic lines to standard error, and caches the QUILLTERM_DEBUG
 * test once per module. line() builds the whole line first, then loops on write until every byte
 * is out. A write error other than EINTR calls the stored lost-line hook once and drops the rest
 * of the line.
 */
#include "diag.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace quillterm {

bool is_valid_utf8(std::string_view s) {
  size_t i = 0, n = s.size();
  while (i < n) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    char32_t cp;
    // The lead byte picks the sequence length and keeps its payload bits, e.g. 0xE2 gives len 3
    // and cp 2. A stray continuation byte or 0xF8 and up is rejected.
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A sequence cut short by the end of the text is invalid.
    if (i + len > n) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Catches overlong forms (0xC0 0x80 decodes to 0 with len 2), surrogates and values past
    // U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

namespace diag {

namespace {
// Atomic, so a hook set on one thread is seen by every writing thread without a lock.
std::atomic<LostLineHook> lost_line_hook{nullptr};
}  // namespace

void set_lost_line_hook(LostLineHook hook) {
  lost_line_hook.store(hook);
}

void line(std::string_view text) {
  std::string buf;
  buf.reserve(text.size() + 1);
  buf.append(text);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t w = ::write(STDERR_FILENO, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (LostLineHook hook = lost_line_hook.load()) hook();
      return;
    }
    // A short write moves past what was written and writes the remainder on the next turn.
    p += w;
    left -= static_cast<size_t>(w);
  }
}

bool debug_env_set() {
  const char* v = std::getenv("QUILLTERM_DEBUG");
  return v != nullptr && is_valid_utf8(v);
}

}  // namespace diag

namespace state {
bool debug_enabled() {
  // A function-local static is read once, with thread-safe initialisation. Later changes to the
  // environment are not seen.
  static const bool DEBUG = diag::debug_env_set();
  return DEBUG;
}
}  // namespace state

namespace dxtrade {
bool debug_enabled() {
  static const bool DEBUG = diag::debug_env_set();
  return DEBUG;
}
namespace ws {
bool debug_enabled() {
  static const bool DEBUG = diag::debug_env_set();
  return DEBUG;
}
}  // namespace ws
namespace types {
bool debug_enabled() {
  static const bool DEBUG = diag::debug_env_set();
  return DEBUG;
}
}  // namespace types
}  // namespace dxtrade

}  // namespace quillterm
