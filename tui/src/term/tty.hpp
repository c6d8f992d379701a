#pragma once
// TerminalGuard: puts the terminal into full-screen mode and promises to put
// it back.
//
//   auto guard = term::TerminalGuard::enter(STDIN_FILENO, STDOUT_FILENO);
//   if (!guard) return std::unexpected(guard.error());
//   ... draw and read keys ...
//   if (auto r = guard->restore(); !r) return r;   // the normal way out, errors reported
//
// enter() switches the input terminal to raw mode (no echo, no line editing, no
// signals from Ctrl+C, no output processing, bytes delivered one by one), then
// writes "\x1b[?1049h" (alternate screen) and "\x1b[?25l" (hidden cursor).
// Restoring brings back the terminal settings found at enter(), then writes
// "\x1b[0m" (default attributes), "\x1b[?1049l" (main screen) and "\x1b[?25h"
// (cursor shown). It happens exactly once, on whichever way out comes first:
//   - restore(), or the guard's destructor (a return or an exception through
//     the scope that holds it);
//   - std::terminate (an exception nobody catches), before the previous
//     terminate handler runs;
//   - exit();
//   - SIGTERM, SIGHUP, SIGINT or SIGQUIT, and the signals of a program that
//     failed (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT): the handler restores
//     the settings with tcsetattr(3) and writes the bytes with write(2) (both
//     async-signal-safe), puts back the signal's previous disposition and lets
//     the signal come again (raised anew, or, for a fault of the instruction
//     itself, by returning to it), so the process ends as it would have, with
//     the same status and core dump (a signal that was ignored at enter()
//     stays ignored).
// Right after each restore, standard error held by a StderrHold is written out
// (stderr_hold.hpp).
// One guard may be active at a time in a process.

#include <unistd.h>

#include <string_view>

#include "term/error.hpp"

namespace quillterm::term {

class TerminalGuard {
 public:
  static Result<TerminalGuard> enter(int in_fd = STDIN_FILENO, int out_fd = STDOUT_FILENO);

  TerminalGuard(TerminalGuard&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }
  TerminalGuard& operator=(TerminalGuard&&) = delete;
  TerminalGuard(const TerminalGuard&) = delete;
  TerminalGuard& operator=(const TerminalGuard&) = delete;
  ~TerminalGuard();

  // Restores now (once; later calls do nothing) and reports what failed.
  Result<void> restore();

  // The bytes written on the way in and on the way out.
  static constexpr std::string_view kEnterSequence = "\x1b[?1049h\x1b[?25l";
  static constexpr std::string_view kLeaveSequence = "\x1b[0m\x1b[?1049l\x1b[?25h";

 private:
  TerminalGuard() = default;
  bool owns_ = false;
};

}  // namespace quillterm::term
