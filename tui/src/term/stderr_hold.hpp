#pragma once
// StderrHold: keeps what is written to standard error off the screen while
// the full-screen view owns the terminal, and writes it out once the terminal
// is back to normal.
//
//   auto hold = term::StderrHold::start();   // nothing happens unless fd 2 is a terminal
//   auto guard = term::TerminalGuard::enter(STDIN_FILENO, STDOUT_FILENO);
//   ... each turn: hold.trim();
//   guard->restore();                        // the held lines follow the restore
//
// While held, fd 2 is an unlinked temporary file (in $TMPDIR, else or when
// that fails in /tmp), opened for appending, so that every write of every
// thread lands whole at its end without anybody having to know. Only the last
// `keep` bytes are kept: trim() hands back the disk space in front of them by
// punching a hole, which the writers never notice, and the replay starts at
// the first whole line of those bytes. A directory that is missing, not
// writable or full is passed over; when none will do, fd 2 is a pipe that
// nobody reads until the replay, a buffer in memory of at most 1 MiB whose
// writes never block (a write that does not fit fails at once). Standard
// error is never left on the screen while a hold is active.
//
// Lines that could not be held (a full disk, a file-size limit, a full pipe)
// are counted by note_lost_stderr_line(), which the writers call; after the
// replay, "N diagnostic lines were lost" says how many.
//
// release_held_stderr() writes the kept text to the real standard error and
// points fd 2 back at it. It is async-signal-safe (fstat, lseek, read, write,
// dup2, close), so that every way out of TerminalGuard calls it right after
// the terminal has been restored: restore(), its destructor, std::terminate,
// exit() and the signals it handles. The hold's destructor calls it too.
// Lines written while the replay runs are written after it, in order.
// One hold may be active at a time in a process.

#include <cstddef>
#include <string>
#include <vector>

namespace quillterm::term {

class StderrHold {
 public:
  static constexpr std::size_t kKeep = std::size_t{8} << 20;  // 8 MiB

  // Holds fd 2 when it is a terminal; otherwise (redirected standard error)
  // the returned hold does nothing and standard error stays as it is.
  static StderrHold start(std::size_t keep = kKeep);
  // The same with the directories to try for the file, in order, in place of
  // $TMPDIR and /tmp; none left means the buffer in memory.
  static StderrHold start(std::size_t keep, const std::vector<std::string>& dirs);

  StderrHold(StderrHold&& other) noexcept : owns_(other.owns_) { other.owns_ = false; }
  StderrHold& operator=(StderrHold&&) = delete;
  StderrHold(const StderrHold&) = delete;
  StderrHold& operator=(const StderrHold&) = delete;
  ~StderrHold();

  // Whether this hold owns fd 2 (until the held text is released).
  bool active() const;
  // Whether the held text is in memory (no directory would take the file).
  bool in_memory() const;

  // Gives back the disk space of what lies before the last `keep` bytes;
  // cheap when there is nothing to do (one fstat). Call it now and then from
  // the thread that owns the hold.
  void trim();

 private:
  StderrHold() = default;
  bool owns_ = false;
};

// Writes the held text to the real standard error and ends the hold; does
// nothing when no hold is active. Async-signal-safe.
void release_held_stderr() noexcept;

// Counts one line that a writer could not write whole to standard error,
// while a hold is active. Any thread; async-signal-safe.
void note_lost_stderr_line() noexcept;

}  // namespace quillterm::term
