// Closes and cancels that were sent and whose effect the screen has not shown yet. Until the
// broker's next word on the position or the order arrives, the screen still shows it as it
// was, and a second x (or close hotkey) would send the same request again: a +100 position
// closed twice ends at -100.
//
//   SendGuards guards;
//   if (guards.close_pending("AAPL", state.positions, now)) refuse();
//   ... close_position(...) ...;  guards.close_sent("AAPL", state.positions, now);
//   if (guards.cancel_pending("ord-7", table_entry_or_null, now)) refuse();
//   ... cancel_order(...) ...;    guards.cancel_sent("ord-7", order_as_listed, now);
//
// A guard ends when the position or order it is for has changed from what it was when the
// request went out (a new version, or gone), or kHold after it went out, whichever comes
// first. Only the UI thread uses it.
#pragma once

#include <chrono>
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

  // The name a position is closed by: its symbol, else the code of its key; empty when it
  // has neither.
  static std::string_view position_name(const Position& p);

  // Whether a close of `symbol` went out less than kHold before `now` and the positions of
  // that name in `positions` are still as they were then.
  bool close_pending(std::string_view symbol, const std::vector<Position>& positions,
                     Clock::time_point now);
  // A close of `symbol` went out at `now`, while `positions` were the account's.
  void close_sent(std::string_view symbol, const std::vector<Position>& positions,
                  Clock::time_point now);

  // Whether a cancel of `order_id` went out less than kHold before `now` and the order is still
  // listed as it was then (`listed`: its entry now, null when it is gone).
  bool cancel_pending(std::string_view order_id, const Order* listed, Clock::time_point now);
  // A cancel of `order_id` went out at `now`, while the order was listed as `listed`.
  void cancel_sent(std::string_view order_id, const Order& listed, Clock::time_point now);

  // Everything forgotten: the account they were for is no longer the one shown.
  void clear();

 private:
  struct Close {
    std::string symbol;
    std::vector<Position> seen;  // the positions of that name when it went out
    Clock::time_point at;
  };
  struct Cancel {
    std::string order_id;
    Order seen;
    Clock::time_point at;
  };
  void expire(Clock::time_point now);

  std::vector<Close> closes_;
  std::vector<Cancel> cancels_;
};

}  // namespace quillterm
