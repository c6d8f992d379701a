#include "term/input.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quillterm::term {

namespace {

int ms_until(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point t) {
  if (t <= now) return 0;
  // Rounded up, so that a wait never ends just before its time and spins.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
  return static_cast<int>(std::min<long long>((us + 999) / 1000, 1 << 30));
}

}  // namespace

Result<std::optional<KeyEvent>> Input::poll_event(std::uint64_t timeout_ms) {
  auto take = [&]() -> std::optional<KeyEvent> {
    for (const KeyEvent& ev : scratch_) queue_.push_back(ev);
    scratch_.clear();
    if (queue_.empty()) return std::nullopt;
    KeyEvent ev = queue_.front();
    queue_.pop_front();
    return ev;
  };
  if (auto ev = take()) return ev;

  // A year is as good as for ever, and keeps the time arithmetic in range.
  constexpr std::uint64_t kLongest = 365ull * 24 * 3600 * 1000;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::min(timeout_ms, kLongest));
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point wake = deadline;
    if (auto hold = decoder_.flush_after()) {
      // A partial sequence whose next byte did not come in time is resolved.
      const Clock::time_point due = last_byte_ + *hold;
      if (now >= due) {
        decoder_.flush(scratch_);
        if (auto ev = take()) return ev;
        continue;
      }
      wake = std::min(wake, due);
    }

    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, ms_until(now, wake));
    if (r < 0) {
      if (errno == EINTR) return std::nullopt;
      return std::unexpected(Error::from_errno("wait for terminal input (poll)"));
    }
    if (r > 0) {
      char bytes[4096];
      const ssize_t n = ::read(fd_, bytes, sizeof bytes);
      if (n < 0 && errno != EINTR && errno != EAGAIN) {
        return std::unexpected(Error::from_errno("read terminal input"));
      }
      if (n == 0) return std::unexpected(Error{"read terminal input: end of input", 0});
      if (n > 0) {
        last_byte_ = Clock::now();
        decoder_.feed(std::string_view(bytes, static_cast<std::size_t>(n)), scratch_);
        if (auto ev = take()) return ev;
      }
    }
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

Result<std::vector<KeyEvent>> Input::take_waiting() {
  std::vector<KeyEvent> keys;
  for (;;) {
    // A held partial sequence resolves within its own wait: Alt with a key whose second byte
    // is on its way stays one key rather than an Esc now and a bare key later.
    const auto hold = decoder_.flush_after();
    auto ev = poll_event(hold ? static_cast<std::uint64_t>(hold->count()) : 0);
    if (!ev) return std::unexpected(ev.error());
    if (!*ev) {
      // The wait may end just as the held bytes fall due, or a signal may end it early: the
      // next look resolves them. Each look ends by then, so this ends once no byte is held.
      if (!decoder_.flush_after()) return keys;
      continue;
    }
    keys.push_back(**ev);
  }
}

}  // namespace quillterm::term
