#include "dxtrade/stream_end.hpp"

namespace quillterm::dxtrade {

void StreamEnd::lost(std::string reason) {
  std::lock_guard lk(mutex_);
  if (!disconnected_ && !reason_) reason_ = std::move(reason);
}

void StreamEnd::disconnected() {
  std::lock_guard lk(mutex_);
  disconnected_ = true;
  reason_.reset();
}

std::optional<std::string> StreamEnd::reason() const {
  std::lock_guard lk(mutex_);
  return reason_;
}

}  // namespace quillterm::dxtrade
