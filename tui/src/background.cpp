#include "background.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>

namespace quillterm {

struct Background::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::thread> waiting;  // guarded by mu; joined front first
  std::size_t kept = 0;             // guarded by mu
  std::size_t joined = 0;           // guarded by mu
  bool closing = false;             // guarded by mu: no more threads come
  std::thread joiner;               // UI thread only

  void run() {
    std::unique_lock lk(mu);
    while (true) {
      cv.wait(lk, [&] { return !waiting.empty() || closing; });
      if (waiting.empty()) return;
      std::thread t = std::move(waiting.front());
      waiting.pop_front();
      lk.unlock();
      t.join();
      lk.lock();
      ++joined;
      cv.notify_all();
    }
  }
};

Background::~Background() {
  if (!s_) return;
  bool all_joined;
  {
    std::lock_guard lk(s_->mu);
    s_->closing = true;
    all_joined = s_->joined == s_->kept;
  }
  s_->cv.notify_all();
  if (!s_->joiner.joinable()) return;
  // With every thread joined the joiner is about to return; otherwise it goes on joining on
  // its own, holding the state, and ends after the last of them.
  if (all_joined)
    s_->joiner.join();
  else
    s_->joiner.detach();
}

void Background::keep(std::thread t) {
  if (!t.joinable()) return;
  if (!s_) {
    auto s = std::make_shared<State>();
    try {
      // The joiner holds the state too: it may outlive this object (see the destructor).
      s->joiner = std::thread([s] { s->run(); });
    } catch (const std::system_error&) {
      t.detach();
      return;
    }
    s_ = std::move(s);
  }
  {
    std::lock_guard lk(s_->mu);
    s_->waiting.push_back(std::move(t));
    ++s_->kept;
  }
  s_->cv.notify_all();
}

bool Background::wait_until(std::chrono::steady_clock::time_point deadline) const {
  if (!s_) return true;
  std::unique_lock lk(s_->mu);
  return s_->cv.wait_until(lk, deadline, [&] { return s_->joined == s_->kept; });
}

bool Background::running() const {
  if (!s_) return false;
  std::lock_guard lk(s_->mu);
  return s_->joined != s_->kept;
}

std::size_t Background::unwritten() const {
  std::size_t n = 0;
  for (const auto& d : logs_) n += d.unwritten();
  return n;
}

}  // namespace quillterm
