// The threads the program starts beside the UI thread (connects, order logs, the back ends'
// stream threads), kept until they end instead of detached, so that the program can end after
// them: quit tells every connection to stop and then waits here, against one deadline, for all
// of them, whichever connection started them.
//
//   app.background.keep(std::move(thread));          // in place of thread.detach()
//   OrderLogger::start(keep, app.background.order_ledger());   // one count for the quit
//   if (!app.background.wait_until(deadline)) ...    // some thread still runs
//
// Each thread handed over is joined as soon as it has ended (by a watcher that sleeps in its
// join, itself joined by a thread of ours), so that neither the UI thread nor the quit's wait
// ever blocks on a join without a deadline, and no thread that has ended is left unjoined
// behind one that still runs. Nothing here wakes on a timer: between a thread's end, a list to
// free and the owner's going, these threads sleep. The joiner also frees the large order
// lists the UI thread is done with: a day of orders takes milliseconds to free.
// Used from the UI thread only.
//
//   app.background.release(std::move(old_list));     // freed on the joiner's thread
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "order_logger.hpp"
#include "types.hpp"

namespace quillterm {

class Background {
 public:
  Background() = default;
  Background(Background&&) noexcept = default;  // not while a Turn lives
  Background& operator=(Background&&) = delete;
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;
  // Does not wait: threads still running are left to the joiner, which ends after them.
  ~Background();

  // Takes `t` to be joined once it ends; an empty thread is ignored. When no joiner can be
  // started the thread is detached, as it was before there was one.
  void keep(std::thread t);
  // Frees `list` on the joiner's thread when it is large, here otherwise (and when no
  // joiner can be started).
  void release(std::vector<Order> list);

  // While a Turn lives (the UI thread's turn: events applied, the screen drawn), the joiner
  // frees nothing: it frees a list a small piece at a time and waits between pieces for the
  // turn to end. A day of orders is a hundred thousand blocks, each freed under the lock of
  // the allocator's arena that made it, the arena whose blocks the turn frees too (the events
  // and what came with them); the turn should not queue behind them.
  class Turn {
   public:
    explicit Turn(Background& bg);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    Background& bg_;
  };
  [[nodiscard]] Turn turn() { return Turn(*this); }
  // What became of the orders handed to every order log the program started: one ledger,
  // so that an order version two logs failed to write counts once, and not at all once one
  // of them wrote it.
  const std::shared_ptr<order_logger::Ledger>& order_ledger() const { return ledger_; }

  // Waits until every kept thread has ended and been joined, or the deadline has passed.
  // True when none is left.
  bool wait_until(std::chrono::steady_clock::time_point deadline) const;
  // True while a kept thread has not been joined.
  bool running() const;
  // Order versions handed to any of the order logs and not written (yet).
  std::size_t unwritten() const { return order_logger::not_written(*ledger_); }

 private:
  struct State;
  // The joiner's state, made (and the joiner started) when first needed; false when it
  // cannot be.
  bool start_joiner();
  std::shared_ptr<State> s_;  // made with the first kept thread or released list
  bool in_turn_ = false;
  bool garbage_in_turn_ = false;  // a list was released in the turn that runs
  std::shared_ptr<order_logger::Ledger> ledger_ = order_logger::make_ledger();
};

}  // namespace quillterm
