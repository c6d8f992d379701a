// Diagnostic lines on standard error, and the QUILLTERM_DEBUG switches.
//
//   diag::line(fmt::format("[ibkr] connected to {}", addr));   // always
//   if (state::debug_enabled()) diag::line("[state] ...");      // with the switch
#pragma once

#include <string_view>

namespace quillterm {

namespace diag {
// Writes `text` plus a line feed to standard error with one write, so that
// lines of different threads never interleave.
void line(std::string_view text);

// Called, on the writing thread, for every line that line() could not write
// whole (a full disk, a file-size limit, a full pipe): whoever holds standard
// error counts them. Must be async-signal-safe and never block. None by default.
using LostLineHook = void (*)() noexcept;
void set_lost_line_hook(LostLineHook hook);

// True when QUILLTERM_DEBUG is set to valid UTF-8 (the empty value included).
// Reads the environment on every call; the switches below cache it.
bool debug_env_set();
}  // namespace diag

// Each module's switch is evaluated once, on its own first call.
namespace state {
bool debug_enabled();
}
namespace dxtrade {
bool debug_enabled();
namespace ws {
bool debug_enabled();
}
namespace types {
bool debug_enabled();
}
}  // namespace dxtrade

// Valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace quillterm
