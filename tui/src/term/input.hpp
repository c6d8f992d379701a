#pragma once
// Input: waiting for key presses on the terminal.
//
//   term::Input input(STDIN_FILENO);
//   auto ev = input.poll_event(app.refresh_ms);   // Result<optional<KeyEvent>>
//   if (!ev) return std::unexpected(ev.error());   // the terminal failed or went away
//   if (*ev) handle_key(**ev);                     // else: no key in time
//
// poll_event waits at most `timeout_ms` for the next key press (0: only looks).
// Bytes are read as they come and decoded by a KeyDecoder; reports that are no
// key (mouse, focus, paste, ...) are dropped and the wait goes on. A lone ESC
// is reported once no further byte has followed for KeyDecoder::kEscWait; when
// the time-out ends first, a later call reports it. A signal that interrupts
// the wait ends it early with no key, so the caller redraws at once. End of
// input is an error: the terminal is gone.
//
//   auto typed = input.take_waiting();            // every key typed so far, at once
//
// take_waiting returns every key press already typed without waiting for more,
// except for a key whose bytes are still coming (ESC and the rest of its
// sequence): that one is waited for, no longer than its decoding allows.

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "term/error.hpp"
#include "term/keys.hpp"

namespace quillterm::term {

class Input {
 public:
  explicit Input(int fd) : fd_(fd) {}

  Result<std::optional<KeyEvent>> poll_event(std::uint64_t timeout_ms);
  Result<std::vector<KeyEvent>> take_waiting();

 private:
  using Clock = std::chrono::steady_clock;

  int fd_;
  KeyDecoder decoder_;
  std::deque<KeyEvent> queue_;
  std::vector<KeyEvent> scratch_;
  Clock::time_point last_byte_{};
};

}  // namespace quillterm::term
