#include "dxtrade/stream_end.hpp"

namespace quillterm::dxtrade {

void StreamEnd::lost(std::string reason) {
  std::lock_guard lk(mutex_);
  if (!disconnected_ && !reason_) reason_ = std::move(reason);
}

void StreamEnd::disconnected() {
  std::function<void()> wake;
  {
    std::lock_guard lk(mutex_);
    disconnected_ = true;
    reason_.reset();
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

}  // namespace quillterm::dxtrade
