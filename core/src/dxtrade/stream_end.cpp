#include "dxtrade/stream_end.hpp"

namespace quillterm::dxtrade {

void StreamEnd::lost(std::string reason) {
  std::lock_guard lk(mutex_);
  if (!disconnected_ && !reason_) reason_ = std::move(reason);
  ended_.store(true, std::memory_order_release);
}

void StreamEnd::disconnected() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mutex_);
    disconnected_ = true;
    reason_.reset();
    ended_.store(true, std::memory_order_release);
    wake = wake_;
  }
  // Outside the lock: the wake takes the socket's own lock, and nothing here needs to be held
  // across it. The thread looks at is_disconnected() after every wait, so a wake that comes
  // between its look and its next wait still ends that wait.
  if (wake) wake();
}

bool StreamEnd::is_disconnected() const {
  std::lock_guard lk(mutex_);
  return disconnected_;
}

void StreamEnd::on_disconnect(std::function<void()> wake) {
  std::lock_guard lk(mutex_);
  wake_ = std::move(wake);
}

std::optional<std::string> StreamEnd::reason() const {
  std::lock_guard lk(mutex_);
  return reason_;
}

void StreamEnd::watch_bytes(std::shared_ptr<const std::atomic<Clock::rep>> last_bytes) {
  std::lock_guard lk(mutex_);
  last_bytes_ = std::move(last_bytes);
}

void StreamEnd::pinged(std::optional<Clock::time_point> at) {
  std::lock_guard lk(mutex_);
  pinged_ = at;
}

std::optional<std::int64_t> StreamEnd::quiet_seconds(Clock::time_point now) const {
  std::lock_guard lk(mutex_);
  if (!pinged_ || !last_bytes_ || ended()) return std::nullopt;
  const Clock::time_point heard{Clock::duration(last_bytes_->load(std::memory_order_acquire))};
  // Bytes after the ping answer it, though the stream thread may not have looked yet.
  if (heard > *pinged_) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(now - heard).count();
}

}  // namespace quillterm::dxtrade
