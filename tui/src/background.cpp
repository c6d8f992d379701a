#include "background.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <system_error>

namespace quillterm {

namespace {

// How often the joiner looks for threads that have ended while some are still running.
constexpr std::chrono::milliseconds kLook{50};

// `t` has been joined through its handle, which std::thread does not know: neither join() nor
// its destructor may run on it now. Its storage is taken over without running the destructor,
// which would only look at the id it holds.
void forget(std::thread&& t) {
  alignas(std::thread) static thread_local unsigned char grave[sizeof(std::thread)];
  ::new (static_cast<void*>(grave)) std::thread(std::move(t));
}

}  // namespace

struct Background::State {
  std::mutex mu;
  std::condition_variable cv;
  std::list<std::thread> waiting;           // guarded by mu
  std::size_t kept = 0;                     // guarded by mu
  std::size_t joined = 0;                   // guarded by mu
  bool closing = false;                     // guarded by mu: no more threads come
  std::vector<std::vector<Order>> garbage;  // guarded by mu: lists to free
  std::thread joiner;                       // UI thread only

  // Joins each thread as soon as it has ended, whatever the order they were kept in: one that
  // ended and is never joined would still be a thread the process leaves behind.
  void run() {
    std::unique_lock lk(mu);
    while (true) {
      if (!garbage.empty()) {
        auto lists = std::move(garbage);
        garbage.clear();
        lk.unlock();
        lists.clear();
        lk.lock();
        continue;
      }
      for (auto it = waiting.begin(); it != waiting.end();) {
        if (::pthread_tryjoin_np(it->native_handle(), nullptr) == 0) {
          forget(std::move(*it));
          it = waiting.erase(it);
          ++joined;
          cv.notify_all();
        } else {
          ++it;
        }
      }
      if (waiting.empty()) {
        if (closing) return;
        if (!garbage.empty()) continue;
        cv.wait(lk);
      } else {
        cv.wait_for(lk, kLook);
      }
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

bool Background::start_joiner() {
  if (s_) return true;
  auto s = std::make_shared<State>();
  try {
    // The joiner holds the state too: it may outlive this object (see the destructor).
    s->joiner = std::thread([s] { s->run(); });
  } catch (const std::system_error&) {
    return false;
  }
  s_ = std::move(s);
  return true;
}

void Background::keep(std::thread t) {
  if (!t.joinable()) return;
  if (!start_joiner()) {
    t.detach();
    return;
  }
  {
    std::lock_guard lk(s_->mu);
    s_->waiting.push_back(std::move(t));
    ++s_->kept;
  }
  s_->cv.notify_all();
}

void Background::release(std::vector<Order> list) {
  // Below this a list costs less to free than to hand over.
  constexpr std::size_t kFreedElsewhere = 256;
  if (list.size() < kFreedElsewhere || !start_joiner()) return;
  try {
    std::lock_guard lk(s_->mu);
    s_->garbage.push_back(std::move(list));
  } catch (const std::bad_alloc&) {
    return;  // freed here after all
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
