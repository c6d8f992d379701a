// Closes and cancels that were sent and whose effect the screen has not shown yet. Until the
// broker's next word on the position or the order arrives, the screen still shows it as it
// was, and a second x (or close hotkey) would send the same request again: a +100 position
// closed twice ends at -100.
//
//   SendGuards guards;
//   if (auto held = guards.close_pending("AAPL", state.positions, now)) refuse(held->unanswered);
//   auto r = close_position(...);
//   if (r || r.error().unanswered)  // a refused one went nowhere and may be sent again
//     guards.close_sent("AAPL", state.positions, /*unanswered=*/!r, now_after_the_call);
//   if (auto held = guards.cancel_pending("ord-7", table_entry_or_null, now)) refuse(...);
//   auto r = cancel_order(...);
//   if (r || r.error().unanswered) guards.cancel_sent("ord-7", !r, now_after_the_call);
//
// A guard ends on what only the request's effect can bring, or kHold after the request's
// outcome (the call's return), whichever comes first:
//   - a close: a position of that name it was for is gone, or its quantity changed. Other
//     fields move on their own (a poll that re-sends the position with a new average cost, a
//     new margin rate) and say nothing of the close;
//   - a cancel: the order reached a final status, or left the list. A status on the way
//     (PendingCancel) says that the cancel is being worked on, not that it is done: a second
//     one then would go out behind it.
// Only the UI thread uses it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "types.hpp"

namespace quillterm {

class SendGuards {
 public:
  using Clock = std::chrono::steady_clock;
  // Long enough for a broker's answer to come back, short enough that a request whose answer
  // never shows does not lock the position or the order for long.
  static constexpr std::chrono::seconds kHold{5};

  // What is known of the request that holds off another one.
  struct Held {
    bool unanswered = false;  // it got no answer: it may or may not have been carried out
  };

  // The name a position is closed by: its symbol, else the code of its key; empty when it
  // has neither.
  static std::string_view position_name(const Position& p);

  // The close of `symbol` that holds off another one, when one does: its outcome came less
  // than kHold before `now`, and every position of that name it was for is still in
  // `positions` with the quantity it had.
  std::optional<Held> close_pending(std::string_view symbol, const std::vector<Position>& positions,
                                    Clock::time_point now);
  // The outcome of a close of `symbol` came at `now` (`unanswered`: none came), while
  // `positions` were the account's.
  void close_sent(std::string_view symbol, const std::vector<Position>& positions, bool unanswered,
                  Clock::time_point now);

  // The cancel of `order_id` that holds off another one, when one does: its outcome came less
  // than kHold before `now`, and the order is still listed (`listed`: its entry now, null when
  // it is gone) without a final status.
  std::optional<Held> cancel_pending(std::string_view order_id, const Order* listed,
                                     Clock::time_point now);
  // The outcome of a cancel of `order_id` came at `now` (`unanswered`: none came).
  void cancel_sent(std::string_view order_id, bool unanswered, Clock::time_point now);

  // Everything forgotten: the account they were for is no longer the one shown.
  void clear();

 private:
  struct Seen {
    std::string key;  // the position's own code, else its key's, else empty
    std::optional<double> quantity;
  };
  struct Close {
    std::string symbol;
    std::vector<Seen> seen;  // the positions of that name when it went out
    Held held;
    Clock::time_point at;
  };
  struct Cancel {
    std::string order_id;
    Held held;
    Clock::time_point at;
  };
  void expire(Clock::time_point now);

  std::vector<Close> closes_;
  std::vector<Cancel> cancels_;
};

}  // namespace quillterm
