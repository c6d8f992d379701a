#include "background.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <new>
#include <system_error>
#include <utility>

namespace quillterm {

namespace {
constexpr int kJoinerNice = 10;
}  // namespace

struct Background::State {
  // A kept thread and the watcher that joins it.
  struct Kept {
    std::thread thread;
    std::thread watcher;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::list<Kept> watching;  // guarded by mu: threads that may still run
  std::list<Kept> ended;     // guarded by mu: joined, their watchers for the joiner to join
  std::size_t kept = 0;      // guarded by mu
  std::size_t joined = 0;    // guarded by mu
  bool closing = false;      // guarded by mu: no more threads come
  std::vector<std::vector<Order>> garbage;  // guarded by mu: lists to free
  std::thread joiner;                       // UI thread only
  // The UI thread's turn runs; the joiner waits for its end (under mu, told by the UI thread
  // through cv) while it says so in `waits_for_turn`. Each sees the other's flag: both are
  // sequentially consistent.
  std::atomic<bool> turn_running{false};
  std::atomic<bool> waits_for_turn{false};

  // Frees the list's orders a few at a time from its end, none while a turn runs.
  void free_in_pieces(std::vector<Order>& list) {
    constexpr std::size_t kPiece = 64;
    while (!list.empty()) {
      if (turn_running.load()) {
        std::unique_lock lk(mu);
        waits_for_turn.store(true);
        cv.wait(lk, [&] { return !turn_running.load() || closing; });
        waits_for_turn.store(false);
      }
      const std::size_t n = std::min(kPiece, list.size());
      list.erase(list.end() - static_cast<std::ptrdiff_t>(n), list.end());
    }
    std::vector<Order>().swap(list);
  }

  // Sleeps until there is something to do: a watcher saw its thread end, a list came to be
  // freed, or the owner went. Nothing here wakes on a timer.
  void run() {
    std::unique_lock lk(mu);
    while (true) {
      cv.wait(lk,
              [&] { return !garbage.empty() || !ended.empty() || (closing && joined == kept); });
      if (!garbage.empty()) {
        auto lists = std::move(garbage);
        garbage.clear();
        lk.unlock();
        for (auto& list : lists) free_in_pieces(list);
        lists.clear();
        lk.lock();
        continue;
      }
      if (!ended.empty()) {
        std::list<Kept> watchers;
        watchers.splice(watchers.end(), ended);
        lk.unlock();
        // Each has joined its thread and only returns now: these joins are short.
        for (auto& w : watchers) w.watcher.join();
        lk.lock();
        joined += watchers.size();
        cv.notify_all();
        continue;
      }
      return;  // closing, every thread joined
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
  s->turn_running.store(in_turn_);
  try {
    // The joiner holds the state too: it may outlive this object (see the destructor).
    s->joiner = std::thread([s] {
      ::pthread_setname_np(::pthread_self(), "bg-joiner");
      // Nothing here is urgent: woken by the UI thread (or by a lock the UI thread lets go),
      // the joiner should not take that thread's CPU from it. A thread's nice value is its own
      // on Linux; a refusal leaves the default.
      (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kJoinerNice);
      s->run();
    });
  } catch (const std::system_error&) {
    return false;
  }
  s_ = std::move(s);
  return true;
}

Background::Turn::Turn(Background& bg) : bg_(bg) {
  bg_.in_turn_ = true;
  if (bg_.s_) bg_.s_->turn_running.store(true);
}

Background::Turn::~Turn() {
  bg_.in_turn_ = false;
  if (!bg_.s_) return;
  State& s = *bg_.s_;
  s.turn_running.store(false);
  if (s.waits_for_turn.load() || std::exchange(bg_.garbage_in_turn_, false)) {
    std::lock_guard lk(s.mu);
    s.cv.notify_all();
  }
}

void Background::keep(std::thread t) {
  if (!t.joinable()) return;
  if (!start_joiner()) {
    t.detach();
    return;
  }
  // Linux cannot wait for the first of several threads to end, so each kept thread gets a
  // watcher that sleeps in its join and then hands itself to the joiner: threads are joined as
  // each ends, in whatever order, and nobody looks on a timer.
  std::unique_lock lk(s_->mu);
  std::list<State::Kept>::iterator at;
  try {
    at = s_->watching.emplace(s_->watching.end());
  } catch (const std::bad_alloc&) {
    t.detach();
    return;
  }
  at->thread = std::move(t);
  try {
    // The watcher takes the lock before it moves its entry, and keep() holds it until the
    // entry is complete.
    at->watcher = std::thread([s = s_, at] {
      ::pthread_setname_np(::pthread_self(), "bg-watch");
      at->thread.join();
      std::lock_guard lk(s->mu);
      s->ended.splice(s->ended.end(), s->watching, at);
      s->cv.notify_all();
    });
  } catch (const std::system_error&) {
    at->thread.detach();
    s_->watching.erase(at);
    return;
  }
  ++s_->kept;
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
  // Woken in a turn, the joiner would only take the CPU from the turn to find that it must
  // wait: the turn's end wakes it.
  if (in_turn_)
    garbage_in_turn_ = true;
  else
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

}  // namespace quillterm
