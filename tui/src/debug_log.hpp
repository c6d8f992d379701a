// The terminal application's own diagnostic lines go to one optional,
// process-wide file (never to standard error, which belongs to the core and
// the back ends).
//
//   init_debug_log("~/quillterm-debug.log");         // at start-up, or on save
//   debug_log::line("disconnecting");                 // the line feed is added
//   debug_log::linef("connected to {}", name);        // formats only when open
//
// A path that cannot be opened keeps the log that was open before, and the
// caller gets the reason to show; a failed write is dropped.
#pragma once

#include <fmt/core.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillterm {

// Opens `path` for appending (a leading "~/" means $HOME, or "." when HOME is
// unset or not valid UTF-8; missing directories are created; a new file gets
// mode 0666 less the umask) and makes it the debug log, closing the previous
// one. When the open fails nothing changes and the reason is returned (the
// system's words, e.g. "Permission denied"); nothing is printed here.
std::optional<std::string> init_debug_log(std::string_view path);

namespace debug_log {

// Writes `text` and a line feed as one write while the process-wide lock is
// held, so lines of different threads never interleave. Does nothing when no
// log is open.
void line(std::string_view text);

// True while a debug log is open; lets callers skip building a line.
bool is_open();

template <class... Args>
void linef(fmt::format_string<Args...> fmt, Args&&... args) {
  if (!is_open()) return;
  std::string text;
  try {
    text = fmt::format(fmt, std::forward<Args>(args)...);
  } catch (...) {
    return;  // a line that cannot be built is dropped like one that cannot be written
  }
  line(text);
}

// The path init_debug_log opens for `path` ("~/" expanded, nothing else).
std::string expand_path(std::string_view path);

}  // namespace debug_log

}  // namespace quillterm
